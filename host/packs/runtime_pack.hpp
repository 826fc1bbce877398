// Runtime packs: the catalog check of a pack's platform entry, one signed resumable download of its
// archive, and the front that fetches the catalog afresh for each of at most five attempts.
//
// An archive is accepted only when its length, SHA-256 digest and minisign signature (pre-hashed
// kind, checked while the bytes stream in) match the entry. An interrupted download stays as a
// partial file named by the archive's digest, locked while in use, and the next attempt resumes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/foundation/minisign.hpp"
#include "host/foundation/native_error.hpp"
#include "host/packs/pack_http.hpp"
#include "host/records/runtime_pack_catalog.hpp"

namespace quelby::packs {

inline constexpr std::string_view pack_platform_key = "windows-x86_64";
inline constexpr std::string_view linux_image_pack = "k2k-host-lume-linux-image";
inline constexpr std::uint64_t pack_size_limit = 8ull << 30;
inline constexpr std::uint64_t linux_image_size_limit = 64ull << 30;
inline constexpr std::string_view default_partial_prefix = ".k2k-host-";

// ---- catalog check --------------------------------------------------------------------------

// 1 to 128 characters, each an ASCII letter, digit, "-", "." or "_"; not "." or "..".
bool is_release_name(std::string_view text);
std::expected<records::PlatformManifest, std::string> verify_pack_catalog(std::string_view catalog,
                                                                          std::string_view base_url,
                                                                          std::string_view pack,
                                                                          std::string_view release,
                                                                          std::string_view platform);
std::expected<records::PlatformManifest, std::string> parse_pack_catalog(std::string_view catalog,
                                                                         std::string_view base_url,
                                                                         std::string_view pack);
std::expected<foundation::MinisignSignature, std::string> decode_pack_signature(std::string_view text);
// One-shot checks of small signed documents.
std::expected<void, std::string> verify_pack_signature(std::string_view bytes, std::string_view signature,
                                                       std::string_view public_key);
std::expected<void, std::string> verify_updater_signature(std::string_view bytes, std::string_view signature,
                                                          std::string_view public_key);
// The key line built into this program.
std::string runtime_pack_public_key();

// ---- one download attempt -------------------------------------------------------------------

struct PackDownloadError {
  enum class Kind { Retryable, Fatal, Local, Integrity };
  Kind kind = Kind::Fatal;
  foundation::NativeError message;
  // Integrity only: the attempt continued a partial file that already held data.
  bool resumed = false;
};

// A verified archive. It owns its file: the file is removed when the value is dropped.
class DownloadedPack {
 public:
  DownloadedPack(std::filesystem::path path, std::optional<std::uint64_t> sequence, nlohmann::json package);
  DownloadedPack(DownloadedPack&& other) noexcept;
  DownloadedPack& operator=(DownloadedPack&& other) noexcept;
  DownloadedPack(const DownloadedPack&) = delete;
  DownloadedPack& operator=(const DownloadedPack&) = delete;
  ~DownloadedPack();

  const std::filesystem::path& path() const { return path_; }
  const std::optional<std::uint64_t>& sequence() const { return sequence_; }
  const nlohmann::json& package() const { return package_; }

 private:
  std::filesystem::path path_;
  std::optional<std::uint64_t> sequence_;
  nlohmann::json package_;
};

void discard_downloaded_pack(const std::filesystem::path& path);

// (received, total); called on the downloading thread.
using ProgressCallback = std::shared_ptr<std::function<void(std::uint64_t, std::uint64_t)>>;
// (attempt about to start, maximum attempts, bytes kept on disk).
using RetryNotice = std::shared_ptr<std::function<void(std::uint32_t, std::uint32_t, std::uint64_t)>>;

std::filesystem::path partial_download_path(const std::filesystem::path& folder, std::string_view pack,
                                            std::string_view archive_sha256);
std::filesystem::path temp_download_path(const std::filesystem::path& folder, std::string_view pack);
std::optional<std::uint64_t> find_partial_download(const std::filesystem::path& folder, std::string_view pack,
                                                   std::string_view archive_sha256);
// Gives back the blocks that downloads of the pack in the folder, killed before they could, had
// reserved past their bytes (a download that runs keeps its own): before the free space there is
// judged. Never fails.
void release_abandoned_reservations(const std::filesystem::path& folder, std::string_view pack);
// Removes leftover partial files (of one pack, or of every pack without one); a file another
// download holds locked, or younger than `min_age`, stays. Never fails.
void remove_stale_partial_downloads(const std::filesystem::path& folder, std::optional<std::string_view> pack,
                                    const std::optional<std::filesystem::path>& keep,
                                    std::optional<std::chrono::seconds> min_age);
// "verify", "fetch_catalog" or "download".
std::string_view download_failure_stage(std::string_view text);
std::optional<std::uint64_t> catalog_sequence(std::string_view catalog);
void report_download_progress(const ProgressCallback& progress, std::uint64_t total, std::uint64_t received,
                              std::optional<std::uint64_t>& last_percent, bool force = false);

// Lets the owner of a download abandon it: while a scope is alive on the downloading thread, a stop
// requested on its token ends the download at its next step (a chunk, a second without one, a wait
// between attempts), and the download returns with its partial file closed and unlocked.
class DownloadStopScope {
 public:
  explicit DownloadStopScope(std::stop_token stop);
  ~DownloadStopScope();
  DownloadStopScope(const DownloadStopScope&) = delete;
  DownloadStopScope& operator=(const DownloadStopScope&) = delete;

 private:
  std::stop_token previous_;
};
bool download_stop_requested();
std::stop_token download_stop_token();

std::expected<DownloadedPack, PackDownloadError> download_runtime_pack(
    PackHttpClient& client, std::string_view base_url, std::string_view pack, std::string_view catalog,
    const std::optional<std::string>& release, const std::filesystem::path& download_folder,
    std::string_view public_key, const ProgressCallback& progress);

// ---- catalog fetch and retries --------------------------------------------------------------

inline constexpr std::uint32_t max_download_attempts = 5;
inline constexpr std::chrono::seconds download_retry_waits[] = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                               std::chrono::seconds(10), std::chrono::seconds(20)};
inline constexpr std::chrono::seconds download_connect_timeout{20};
inline constexpr std::chrono::seconds download_stall_timeout{120};
inline constexpr std::chrono::seconds catalog_release_timeout{20};
// One attempt may take this long plus the time the rest of the archive takes at the minimum
// average rate; a server slower than that (a trickle of bytes that never stalls) ends the attempt,
// and what arrived is kept for the next.
inline constexpr std::chrono::seconds download_deadline_grace{600};
inline constexpr std::uint64_t download_min_average_bytes_per_second = 64 * 1024;
// Downloads wait in a folder of the account's alone (its missing parents made so too); one that
// another account owns or may write to, or a link to one, is refused (permission_denied).
inline constexpr unsigned download_folder_mode = 0700;
std::error_code create_download_folder(const std::filesystem::path& folder);
// The deadline of an attempt that still has `remaining` bytes to fetch.
std::chrono::seconds download_attempt_limit(std::uint64_t remaining);

struct RuntimePackRelease {
  std::string release;
  std::optional<std::uint64_t> sequence;
  std::string archive_sha256;
  std::uint64_t archive_bytes = 0;
  bool operator==(const RuntimePackRelease&) const = default;
};

// "<base>/app-updates/<pack>/manifest", with "?version=<release>" (form-encoded) when given.
std::string pack_catalog_url(std::string_view base_url, std::string_view pack,
                             const std::optional<std::string>& release);

std::expected<RuntimePackRelease, std::string> fetch_runtime_pack_release(std::string_view base_url,
                                                                          const std::optional<std::string>& token,
                                                                          std::string_view pack);
// Waits between attempts on the process-wide clock.
std::expected<DownloadedPack, foundation::NativeError> download_runtime_pack_with_retries(
    std::string_view base_url, const std::optional<std::string>& token, std::string_view pack,
    const std::optional<std::string>& release, const std::filesystem::path& download_folder,
    std::string_view public_key, const ProgressCallback& progress, const RetryNotice& retry_notice);
std::expected<DownloadedPack, foundation::NativeError> fetch_runtime_pack(std::string_view base_url,
                                                                          const std::optional<std::string>& token,
                                                                          std::string_view pack,
                                                                          const std::optional<std::string>& release,
                                                                          const std::filesystem::path& download_folder);
// For a caller that words only this computer's own failures: a failure on this computer's disk
// keeps its words (in the owner's language), while one the network or the server caused, whose
// text may quote anything the server sent, is told only as "runtime-pack download unavailable".
std::expected<DownloadedPack, std::string> download_pack_telling_local_failures(
    std::string_view base_url, const std::optional<std::string>& token, std::string_view pack,
    const std::optional<std::string>& release, const std::filesystem::path& download_folder,
    std::string_view public_key, const ProgressCallback& progress);
// The same with this build's key.
std::expected<DownloadedPack, std::string> fetch_pack_catalog_and_download(
    std::string_view base_url, const std::optional<std::string>& token, std::string_view pack,
    const std::optional<std::string>& release, const std::filesystem::path& download_folder,
    const ProgressCallback& progress);

std::uint64_t largest_partial_download_size(const std::filesystem::path& folder, std::string_view pack);
bool is_partial_download_of(std::string_view pack, const std::filesystem::path& entry);

}  // namespace quelby::packs
