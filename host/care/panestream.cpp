#include "host/care/panestream.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

#include "host/clients/daemon.hpp"
#include "host/clients/json_text.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/shown_detail.hpp"
#include "platform/error.hpp"
#include "platform/hex.hpp"
#include "platform/signer.hpp"

namespace quelby::care {
namespace {

using nlohmann::json;

bool is_true(const json& answer, std::string_view key) {
  if (!answer.is_object()) return false;
  auto it = answer.find(key);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> daemon_text(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  // A "detail" member hides "error", even when it is not a text.
  auto chosen = answer.find("detail");
  if (chosen == answer.end()) chosen = answer.find("error");
  if (chosen == answer.end() || !chosen->is_string()) return std::nullopt;
  // The daemon's own words, shown as what it reported: never as the Host's, nor with its controls.
  std::string shown = foundation::shown_detail(std::nullopt, {}, chosen->get<std::string>());
  if (shown.empty()) return std::nullopt;
  return shown;
}

std::string message(std::string_view key, std::string_view english) { return foundation::native_text(key, english); }

}  // namespace

records::PanestreamPermission permission_from_answer(const json& answer) {
  records::PanestreamPermission permission;
  permission.helper_present = is_true(answer, "available");
  permission.granted = is_true(answer, "screen");
  permission.input_granted = is_true(answer, "accessibility");
  if (answer.is_object()) {
    auto identity = answer.find("identity");
    if (identity != answer.end() && identity->is_string()) permission.identity = identity->get<std::string>();
  }
  auto text = daemon_text(answer);
  bool linux_session = permission.identity && permission.identity->starts_with("linux-");
  if (linux_session && text) {
    permission.detail = *text;
  } else if (linux_session) {
    permission.detail =
        message("native.panestream.linux_session_unavailable", "The Linux Host desktop session is unavailable.");
  } else if (permission.granted && permission.input_granted) {
    permission.detail = message("native.panestream.ready", "Screen sharing and control are ready.");
  } else if (permission.granted) {
    permission.detail = message("native.panestream.control_needs_approval",
                                "Screen viewing is ready. Mouse and keyboard control still needs macOS approval.");
  } else if (permission.helper_present) {
    permission.detail = message("native.panestream.sharing_needs_approval", "Screen sharing still needs macOS approval.");
  } else if (text) {
    permission.detail = *text;
  } else {
    permission.detail =
        message("native.panestream.publisher_unavailable", "The host desktop publisher is not available.");
  }
  return permission;
}

std::expected<records::PanestreamPermission, std::string> request_desktop_permission(
    const std::optional<std::string>& kind) {
  std::expected<json, std::string> answer;
  if (!kind) {
    answer = clients::desktop_permissions(false);
  } else if (*kind == "all") {
    answer = clients::desktop_permissions(true);
  } else if (*kind == "screen" || *kind == "accessibility" || *kind == "watch") {
    const std::string path = "/desktop/permissions/request-" + *kind;
    auto raw = clients::daemon_request("POST", path, std::string());
    if (!raw) return std::unexpected(raw.error());
    if (raw->status != 200) return std::unexpected(foundation::daemon_status_error(path, raw->status, raw->body));
    answer = clients::read_whole_json(raw->body);
  } else {
    return std::unexpected("desktop permission must be screen, accessibility or watch");
  }
  if (!answer) return std::unexpected(answer.error());
  return permission_from_answer(*answer);
}

std::expected<std::string, std::string> panestream_command(const std::optional<std::string>& kind) {
  auto permission = request_desktop_permission(kind);
  if (!permission) return std::unexpected(permission.error());
  return records::panestream_permission_to_json(*permission);
}

namespace {

namespace fs = std::filesystem;

// The whole file through one reusable buffer, from its start, never held whole.
std::expected<std::string, std::string> sha256_of(const platform::FileHandle& file, const fs::path& path,
                                                  std::vector<unsigned char>& buffer) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected("read " + path.string() + ": the SHA-256 digest could not be started");
  }
  off_t offset = 0;
  for (;;) {
    ssize_t got = ::pread(file.get(), buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("read " + path.string() + ": " + platform::last_os_error().text());
    if (got == 0) break;
    EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  std::array<std::uint8_t, 32> value{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), value.data(), &length);
  return platform::to_hex(value);
}

}  // namespace

std::expected<std::map<std::string, std::string>, std::string> sidecar_digests(
    const foundation::ExePathSource& exe_path) {
  std::map<std::string, std::string> digests;
  std::vector<unsigned char> buffer(sidecar_read_bytes);
  for (std::string_view name : sidecar_names) {
    auto exe = exe_path();
    if (!exe) return std::unexpected("Host executable: " + exe.error());
    if (!exe->has_parent_path()) return std::unexpected(std::string("Host executable has no folder"));
    // The delivered file keeps its name without an extension on this platform.
    const fs::path path = exe->parent_path() / name;
    std::error_code error;
    if (!fs::is_regular_file(fs::status(path, error))) {
      return std::unexpected(path.string() + " is missing from the Host install folder");
    }
    // One descriptor for the check and the digest: a file swapped in after the check is never hashed.
    auto file = platform::open_verified_sidecar(path);
    if (!file) return std::unexpected(file.error());
    auto digest = sha256_of(*file, path, buffer);
    if (!digest) return std::unexpected(digest.error());
    digests.emplace(name, std::move(*digest));
  }
  return digests;
}

}  // namespace quelby::care
