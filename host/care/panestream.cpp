#include "host/care/panestream.hpp"

#include "host/clients/daemon.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"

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
  return chosen->get<std::string>();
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
    try {
      answer = json::parse(raw->body);
    } catch (const json::exception& error) {
      return std::unexpected(std::string(error.what()));
    }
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

}  // namespace quelby::care
