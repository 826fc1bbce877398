// The desktop application's side of a booked update: once a minute it reads the booking and the
// host service's answer for it, clears it once installed (restarting an older application), moves
// a failed automatic update or a passed window to the next night, gives a booking up with
// "update://scheduled-failed", notes which agent held it, and keeps the request in place while
// the window is ahead. It installs nothing itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "host/common/app_handle.hpp"
#include "host/records/update_schedule.hpp"
#include "host/update/update_schedule.hpp"

namespace quelby::update {

inline constexpr std::string_view update_scheduled_failed_event = "update://scheduled-failed";
inline constexpr std::uint64_t busy_grace_seconds = 900;
inline constexpr std::uint64_t busy_night_window_seconds = 3600;

// The start-up step: drops a booking whose version already runs (and its request).
void start_update_schedule(common::AppHandle& app);
// One tick; every failure ends it quietly.
void run_scheduled_update(common::AppHandle& app);
void move_to_next_night(common::AppHandle& app, const std::filesystem::path& folder, const RequestChannel& channel,
                        const records::Schedule& held, std::uint64_t now, bool count_busy_night);

}  // namespace quelby::update
