// The session report, the window and display lists and the permission answers.
#include <nlohmann/json.hpp>

#include "panestream-helper/commands.hpp"
#include "panestream-helper/enumerate.hpp"
#include "panestream-helper/output.hpp"
#include "panestream-helper/session_probes.hpp"
#include "platform/accounts.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/sessions.hpp"

namespace quelby::panestream {
namespace {

nlohmann::json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

}  // namespace

CommandResult handle_session(HelperState&, const nlohmann::json&) {
  const auto own = own_session_id();
  const std::uint32_t session = own.value_or(0);
  const auto desktop = input_desktop_name();
  const auto integrity = process_integrity(platform::this_process_id_as_proc_shows_it());
  const bool connected =
      session != 0 && platform::session_connect_state(session) == platform::ConnectState::active;
  write_line({{"type", "session"},
              {"session_id", session},
              {"console_session_id", platform::active_console_session_id()},
              {"interactive", session != 0},
              {"agent_screen", session_zero_agent_screen()},
              {"connected", connected},
              {"input_desktop", optional_json(desktop)},
              {"locked", session != 0 && is_secure_desktop(session, desktop)},
              {"user_sid", platform::current_account_sid()},
              {"integrity", integrity ? nlohmann::json(*integrity) : nlohmann::json()},
              {"ui_access", own_ui_access()}});
  return {};
}

CommandResult handle_list(HelperState& state, const nlohmann::json&) {
  Desktop& desktop = *current_desktop();
  nlohmann::json entries = list_windows(desktop);
  const std::uint32_t active = active_window_id(desktop, entries);
  write_line({{"type", "windows"}, {"windows", std::move(entries)}, {"active", active}});
  if (auto* watcher = dynamic_cast<SessionWatcherThread*>(state.session_watcher.get())) {
    std::lock_guard lock(watcher->state()->mutex);
    if (watcher->state()->last_reported != LockState::unknown) {
      write_screen_state(watcher->state()->last_reported == LockState::locked);
    }
  }
  return {};
}

CommandResult handle_list_displays(HelperState&, const nlohmann::json&) {
  write_line({{"type", "displays"}, {"displays", display_entries(enumerate_displays(*current_desktop()))}});
  return {};
}

// One answer for the three permission questions; none of them asks the owner anything.
static CommandResult permission_answer(std::string_view command) {
  const bool agent_screen = session_zero_agent_screen();
  const auto session = own_session_id();
  nlohmann::json answer = {{"type", "permission"}};
  if (!agent_screen && (!session || *session == 0)) {
    answer["granted"] = false;
    answer["locked"] = false;
    answer["reason"] = command == "watch_permission" ? "unsupported" : "not_interactive_session";
  } else {
    answer["locked"] = session_refusal().has_value();
    if (command == "axpermission") {
      answer["granted"] = true;
    } else if (command == "watch_permission") {
      answer["granted"] = false;
      answer["reason"] = "unsupported";
    } else if (agent_screen || current_desktop()->enum_display_monitors().size() > 0) {
      // Capture is supported wherever the desktop can be read.
      answer["granted"] = true;
    } else {
      answer["granted"] = false;
      answer["reason"] = "capture_unsupported";
    }
  }
  write_line(answer);
  return {};
}

CommandResult handle_permission(HelperState&, const nlohmann::json&) { return permission_answer("permission"); }
CommandResult handle_axpermission(HelperState&, const nlohmann::json&) { return permission_answer("axpermission"); }
CommandResult handle_watch_permission(HelperState&, const nlohmann::json&) {
  return permission_answer("watch_permission");
}

}  // namespace quelby::panestream
