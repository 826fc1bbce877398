// The update turn: an install of the desktop application waits while the host's own agent is in
// the middle of a turn or a live call, in cycles of 5 s for at most 1200 s, telling the interface
// whom it waits for; the owner can cancel the wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/common/app_handle.hpp"
#include "platform/clock.hpp"

namespace quelby::update {

namespace update_hold {

// The host daemon's answer to GET /host-agent/activity.
struct Activity {
  std::string agent_name;
  bool running = false;
  std::optional<std::uint64_t> active_turns;
  std::optional<double> last_active_at;
  std::string agent_commit;
  bool call_live = false;
  bool operator==(const Activity&) const = default;
};

}  // namespace update_hold

inline constexpr std::string_view update_waiting_event = "update://waiting";
inline constexpr std::chrono::seconds update_turn_cycle{5};
inline constexpr std::chrono::seconds update_turn_limit{1200};
inline constexpr std::chrono::milliseconds activity_hold_limit{10'000};

// None when the value does not read as an activity: a member of another type, a member twice, a
// negative or fractional turn count, or null where only a value is allowed.
std::optional<update_hold::Activity> parse_hold_activity(const nlohmann::json& value);
std::optional<update_hold::Activity> parse_hold_activity_text(std::string_view text);

// The activity from the host daemon, the whole call limited to 10 s; none on every failure.
std::optional<update_hold::Activity> read_activity_for_hold();
bool activity_holds_update(const std::optional<update_hold::Activity>& activity);

// The process-wide cancel flag of the current wait.
std::atomic<bool>& update_wait_cancelled();
// The body of the interface command: sets the flag and wakes every waiter of this moment.
void cancel_update_wait();

enum class TurnOutcome { proceed, cancelled };

// Waits for the agent's turn to end. The activity reader and the clock can be replaced (tests).
using HoldActivityReader = std::function<std::optional<update_hold::Activity>()>;
TurnOutcome wait_for_update_turn(common::AppHandle& app, platform::Clock& clock = platform::default_clock(),
                                 const HoldActivityReader& read = read_activity_for_hold);

}  // namespace quelby::update
