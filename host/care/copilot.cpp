#include "host/care/copilot.hpp"

#include <mutex>

#include "host/clients/daemon.hpp"
#include "host/clients/json_text.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"

namespace quelby::care {
namespace {

using nlohmann::json;

// The daemon's JSON written again compactly, members sorted by name.
CopilotAnswer rewritten(std::string_view body) {
  auto value = clients::read_whole_json(body);
  if (!value) return std::unexpected(value.error());
  return value->dump();
}

// A request whose success is a 200 answer with JSON; any other status is the daemon error for
// the request path.
CopilotAnswer json_request(std::string_view method, const std::string& path, std::optional<std::string> body) {
  auto answer = clients::daemon_request(method, path, body);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return std::unexpected(foundation::daemon_status_error(path, answer->status, answer->body));
  return rewritten(answer->body);
}

bool is_lesson_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '-';
}

}  // namespace

bool is_valid_lesson_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    if (!is_lesson_id_byte(c)) return false;
  }
  return true;
}

CopilotAnswer apprentice_run_status() {
  auto run = clients::get_apprentice_run(run_status_limit);
  if (!run) {
    return std::unexpected(foundation::native_text("native.procedure.controls_unavailable", "Procedure controls unavailable"));
  }
  if (!*run) return std::unexpected(run->error());
  return run->value().dump();
}

CopilotAnswer apprentice_run_action(std::string_view run, std::string_view revision, std::string_view action) {
  // Sorted members: action, implementations_reviewed, revision, run.
  json body = {{"action", action}, {"implementations_reviewed", true}, {"revision", revision}, {"run", run}};
  auto answer = clients::daemon_request("POST", "/apprentice/run", body.dump());
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected(foundation::native_text("native.procedure.changed", "Procedure changed or consent expired"));
  }
  auto value = json::parse(answer->body, nullptr, false);
  if (value.is_discarded()) {
    return std::unexpected(foundation::native_text("native.procedure.invalid_response", "Invalid procedure response"));
  }
  return value.dump();
}

CopilotAnswer apprentice_lessons() {
  const std::string path = "/apprentice/lessons";
  auto answer = clients::daemon_request("GET", path);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 503) {
    // The agent is not connected: an answer for the interface, not a failure.
    std::string error = "agent_not_connected";
    auto value = json::parse(answer->body, nullptr, false);
    if (value.is_object() && value.contains("error") && value["error"].is_string()) {
      error = value["error"].get<std::string>();
    }
    return json{{"connected", false}, {"error", error}, {"ok", false}}.dump();
  }
  if (answer->status != 200) return std::unexpected(foundation::daemon_status_error(path, answer->status, answer->body));
  return rewritten(answer->body);
}

CopilotAnswer apprentice_discard_lesson(std::string_view lesson_id) {
  if (!is_valid_lesson_id(lesson_id)) {
    return std::unexpected("lesson id must be 1 to 80 letters, digits, ':', '_' or '-'");
  }
  // The check leaves nothing in the id that would need escaping in a path.
  return json_request("POST", "/apprentice/lessons/" + std::string(lesson_id) + "/discard", std::string());
}

CopilotAnswer apprentice_forget() { return json_request("POST", "/apprentice/forget", std::string()); }

manifest::WindowDefinition copilot_window_definition() {
  manifest::WindowDefinition window;
  window.label = std::string(copilot_window_label);
  window.create_at_start = false;
  window.page = "index.html?apprentice=1";
  window.title = foundation::native_text("native.apprentice.window_title", "Procedure copilot");
  window.inner_size = {380, 280};
  window.resizable = true;
  window.always_on_top = true;
  window.always_on_bottom = false;
  window.visible = true;
  window.focused = true;
  return window;
}

CopilotAnswer apprentice_open_overlay(const CopilotWindowShell& shell) {
  // Two quick calls must not both find no window and both create one.
  static std::mutex opening;
  std::lock_guard lock(opening);
  const std::string label(copilot_window_label);
  if (shell.has_window(label)) {
    if (auto shown = shell.show_window(label); !shown) return std::unexpected(shown.error());
    return std::string("null");
  }
  if (auto created = shell.create_window(copilot_window_definition()); !created) {
    return std::unexpected(created.error());
  }
  return std::string("null");
}

}  // namespace quelby::care
