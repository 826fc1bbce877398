// The desktop application's signed self-updater: it reads the release manifest at one https
// endpoint, offers a release only when its version is newer than the running one, and downloads
// the release's file into memory, proving its minisign signature with the update key before the
// bytes leave it. Failures carry the kind the update check classifies them by.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelby::update {

// The manifest entry of this computer.
inline constexpr std::string_view updater_platform_key = "windows-x86_64";
inline constexpr std::string_view updater_target = "windows";
inline constexpr std::size_t manifest_size_limit = 1 << 20;
inline constexpr std::uint64_t download_size_limit = 1ull << 30;

struct UpdaterError {
  enum class Kind {
    empty_endpoints,
    unsupported_arch,
    unsupported_os,
    url_parse,
    request_build,
    invalid_header,
    insecure_transport,
    invalid_version,
    invalid_manifest,
    target_not_found,     // the manifest has no entry for this platform
    release_not_found,    // no valid release manifest could be fetched
    signature,            // the signature does not verify
    signature_encoding,   // the signature is neither a minisign text nor the base64 of one
    version_mismatch,     // signed for another version or file than the manifest announces
    missing_signed_version,
    http_status,          // an answer outside 2xx (with http_status)
    http_decode,          // a body that could not be decoded
    http_other,           // connection, time-out, redirect, size
    download_text,        // "Download request failed with status: ..."
    io,
    other,
  };
  Kind kind = Kind::other;
  std::string text;
  std::optional<std::uint16_t> http_status;
  // The address the text quotes, if any (scheme, host and port): it names where the request went
  // and says nothing of how it failed, so a port such as 40404 is no "404" answer.
  std::string address{};
};

struct UpdaterSettings {
  // The manifest address with the placeholders {{target}} and {{current_version}}.
  std::string endpoint;
  // Base64 of the minisign public-key file (or the bare key line).
  std::string pubkey;
  std::string current_version;
  std::vector<std::pair<std::string, std::string>> headers;
  // Certificate authorities to trust instead of the system's (tests).
  std::optional<std::filesystem::path> ca_file;
  // Refuse a signature whose trusted comment names no version. On by default: the installer is
  // staged without reading its own version, so only the signed "version:" keeps an older signed
  // release from being offered as a newer one.
  bool require_signed_version = true;
  // Limits of the manifest request.
  std::chrono::milliseconds manifest_connect_limit{30'000};
  std::chrono::milliseconds manifest_total_limit{120'000};
  // Limits of the download: a stalled server cannot hold an install for ever.
  std::chrono::milliseconds download_connect_limit{30'000};
  std::chrono::milliseconds download_total_limit{1'800'000};
  std::uint64_t download_limit = download_size_limit;
};

struct OfferedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// Called once per received chunk with the bytes so far and the announced size.
using ChunkObserver = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

class AppUpdater {
 public:
  // Checks the settings (endpoint https and a URL, header names and values, the key).
  static std::expected<AppUpdater, UpdaterError> build(UpdaterSettings settings);

  // The offered release, none when the manifest offers nothing newer.
  std::expected<std::optional<OfferedRelease>, UpdaterError> check() const;
  // The release's file, whole, after its signature verified.
  std::expected<std::string, UpdaterError> download(const OfferedRelease& release, const ChunkObserver& on_chunk) const;

  const UpdaterSettings& settings() const { return settings_; }
  // The endpoint with its placeholders filled.
  std::string request_url() const;

 private:
  explicit AppUpdater(UpdaterSettings settings) : settings_(std::move(settings)) {}
  UpdaterSettings settings_;
};

// The fields of a trusted comment ("timestamp:N\tfile:NAME\tversion:V"): the value of `name`.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);
// The name this platform's installer of `version` is signed under ("Quelby-Host_0.3.0_x64-setup.exe").
inline constexpr std::string_view updater_installer_architecture = "x64";
std::string installer_file_name(std::string_view version);

}  // namespace quelby::update
