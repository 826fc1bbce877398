// An agent's input inside one granted window, and the rules that make it yield to the person at
// the computer: the activity record, the grant snapshot and its re-check, the foreground rule,
// where the agent's pointer may go and the terminal rule.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "panestream-helper/desktop.hpp"
#include "panestream-helper/injector.hpp"
#include "panestream-helper/input_actions.hpp"
#include "panestream-helper/key_map.hpp"

namespace quelby::panestream {

// The ticks of the helper's own last agent injection and of a person's last input.
struct ActivityState {
  std::mutex mutex;
  std::optional<std::uint32_t> injected_tick;
  std::optional<std::uint32_t> person_tick;
};
ActivityState& activity_state();
// Whether the raw-input watcher runs (it stamps last_input_mark for input of a person).
std::atomic<bool>& raw_watch_on();

// Sends an agent's events and records the tick, so that the idle rules discount them.
std::string send_agent_input(Injector& injector, const InputEvents& events);
bool refresh_person_activity(Injector& injector);
double person_idle_seconds(Injector& injector);

struct GrantSnapshot {
  WindowHandle window = 0;
  std::optional<std::uint32_t> person_tick;
  bool raw_watch_on = false;
  std::uint64_t raw_mark = 0;
};
GrantSnapshot take_grant_snapshot(WindowHandle window);
std::string recheck_grant(Injector& injector, Desktop& desktop, const GrantSnapshot& snapshot);
std::string require_foreground(Desktop& desktop, WindowHandle window);
std::expected<Point, std::string> grant_point(Injector& injector, Desktop& desktop, WindowHandle window, double nx,
                                              double ny);
std::expected<Point, std::string> move_to_grant_point(Injector& injector, Desktop& desktop,
                                                      const GrantSnapshot& snapshot, double nx, double ny);
bool is_terminal_window(Desktop& desktop, WindowHandle window);

// One "grant_input" job; writes its reply line. `state` is the remote person's held input.
void grant_job(const InputState& state, const nlohmann::json& command);
// The same without writing: the refusal code (empty for ok).
std::string run_grant(Injector& injector, Desktop& desktop, const InputState& state, std::uint32_t id,
                      const nlohmann::json& event);

}  // namespace quelby::panestream
