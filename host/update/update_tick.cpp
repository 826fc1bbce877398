#include "host/update/update_tick.hpp"

#include <iostream>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "host/update/app_update.hpp"
#include "host/update/auto_update.hpp"
#include "host/update/update.hpp"
#include "host/update/update_hold.hpp"
#include "host/update/update_schedule_store.hpp"
#include "platform/bounded_log.hpp"
#include "platform/runtime.hpp"

namespace quelby::update {

namespace fs = std::filesystem;
using records::Schedule;

namespace {

std::uint64_t tick_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int64_t zone_offset_of(const Schedule& schedule) {
  return current_zone_offset(platform::Runtime::global(), schedule.tz);
}

void give_up(common::AppHandle& app, const fs::path& folder, const RequestChannel& channel, const Schedule& held,
             const std::string& message, bool skip_version) {
  // The failed version is declined before its booking goes; a decline that cannot be stored keeps
  // the booking, and the next check gives up again, so the version is never booked anew unasked.
  if (skip_version) {
    auto stored = read_update_schedule_file(folder);
    if (!stored || stored->version != held.version || stored->scheduled_at != held.scheduled_at) return;
    if (auto skipped = skip_update_version(app, held.version); !skipped) {
      std::cerr << "scheduled update: couldn't decline version " << platform::outside_text(held.version) << " ("
                << platform::outside_text(skipped.error())
                << "); the booking stays and is given up again at the next check" << std::endl;
      return;
    }
  }
  if (!clear_schedule_if_current(folder, held, channel)) return;
  emit_schedule_changed(app);
  (void)app.emit(update_scheduled_failed_event, nlohmann::json(message).dump());
}

}  // namespace

void start_update_schedule(common::AppHandle&) {
  auto folder = app_config_dir();
  if (!folder) return;
  auto stored = read_update_schedule_file(*folder);
  if (!stored) return;
  const std::string running = app_update_config().running_version;
  if (stored->version != running && !is_newer_version(running, stored->version)) return;
  // A booking of a release already running is done, and goes with its request; one that cannot be
  // removed stays, for the next start to try again. Only while it is still the booking read: one
  // the owner saved since (a window's choice on another thread) is theirs, and stays.
  if (auto channel = desktop_request_channel()) {
    (void)clear_schedule_if_current(*folder, *stored, *channel);
  } else {
    (void)forget_schedule_if_current(*folder, *stored);
  }
}

void move_to_next_night(common::AppHandle& app, const fs::path& folder, const RequestChannel& channel,
                        const Schedule& held, std::uint64_t now, bool count_busy_night) {
  const std::int64_t offset = zone_offset_of(held);
  auto next = schedule_next_night(held, now, offset);
  const std::uint64_t length = held.window_end_at > held.install_at ? held.window_end_at - held.install_at : 0;
  if (next && count_busy_night && length >= busy_night_window_seconds) {
    next->busy_nights = held.busy_nights == std::numeric_limits<std::uint32_t>::max() ? held.busy_nights
                                                                                      : held.busy_nights + 1;
  }
  if (swap_schedule_if_current(folder, held, next, channel)) emit_schedule_changed(app);
}

void run_scheduled_update(common::AppHandle& app) {
  auto folder = app_config_dir();
  if (!folder) return;
  auto held = read_update_schedule_file(*folder);
  if (!held) {
    // A request left without its booking (its save failed, and so did its withdrawal) would be
    // installed unrecorded: it goes once the disk lets it.
    if (auto channel = desktop_request_channel()) {
      if (auto withdrawn = withdraw_unbooked_request(*folder, *channel); !withdrawn)
        std::cerr << "scheduled update: couldn't withdraw the request left without a booking ("
                  << platform::outside_text(withdrawn.error()) << "); it is tried again at the next check" << std::endl;
    }
    return;
  }
  const Schedule& S = *held;
  auto channel = desktop_request_channel();
  if (!channel) {
    (void)forget_schedule_if_current(*folder, S);
    emit_schedule_changed(app);
    return;
  }
  const std::string running = app_update_config().running_version;
  const auto result = read_timer_result(*channel, S);
  const TimerVerdict verdict = interpret_timer_result(S, result, running);

  Schedule W = S;
  if (const auto* installed = std::get_if<VerdictInstalled>(&verdict)) {
    (void)clear_schedule_if_current(*folder, S, *channel);
    emit_schedule_changed(app);
    if (is_newer_version(installed->version, running)) {
      std::cerr << "scheduled update: version " << platform::outside_text(installed->version)
                << " installed; restarting" << std::endl;
      app.restart();
    }
    return;
  }
  if (const auto* failed = std::get_if<VerdictFailed>(&verdict)) {
    std::cerr << "scheduled update failed: " << platform::outside_text(failed->message) << std::endl;
    const std::uint64_t now = desktop_unix_now();
    if (S.auto_update && result->gave_up) {
      move_to_next_night(app, *folder, *channel, S, now, S.agent_held || result->reason == "agent_busy");
      return;
    }
    const bool rolled_back = result->state == "rolled_back" || result->state == "rollback_failed";
    if (!rolled_back) {
      auto next = schedule_after_failed_night(S, now, zone_offset_of(S));
      if (next) {
        if (store_schedule_if_current(*folder, S, *next, *channel)) emit_schedule_changed(app);
        return;
      }
    }
    give_up(app, *folder, *channel, S, failed->message, S.auto_update);
    return;
  }
  if (const auto* waiting = std::get_if<VerdictWaiting>(&verdict)) {
    Schedule adjusted = waiting->schedule;
    if (result->reason == "agent_busy") {
      adjusted.agent_held = true;
      if (!adjusted.busy_agent) {
        auto activity = app_update_config().read_activity ? app_update_config().read_activity() : std::nullopt;
        adjusted.busy_agent = trimmed_agent_name(activity ? std::optional<std::string>(activity->agent_name)
                                                          : std::nullopt);
      }
    }
    if (adjusted != S && write_schedule_if_current(*folder, S, adjusted)) emit_schedule_changed(app);
    W = adjusted;
  }
  if (std::holds_alternative<std::monostate>(verdict)) {
    // No end told yet: a run the service's runner refused to go on with is shown held up, and why,
    // until the service carries it on or gives it up and tells how it ended.
    const auto reason = read_held_up_reason(*channel, W);
    const std::optional<std::string> held_up = reason ? update_held_up_message(*reason) : std::nullopt;
    if (held_up != W.held_up) {
      Schedule noted = W;
      noted.held_up = held_up;
      if (write_schedule_if_current(*folder, W, noted)) {
        emit_schedule_changed(app);
        W = noted;
      }
    }
  }

  // The window step.
  const std::uint64_t now = desktop_unix_now();
  // A booking the clock moved ahead (the service's answer to it read above) is made again from the
  // corrected clock, so that the real night is not passed by.
  if (booked_by_a_clock_run_ahead(W, now)) {
    if (auto again = schedule_from_the_clock(W, now, zone_offset_of(W))) {
      std::cerr << "scheduled update: booked while the clock ran ahead; booked again from now" << std::endl;
      if (swap_schedule_if_current(*folder, W, again, *channel)) emit_schedule_changed(app);
      return;
    }
  }
  const std::uint64_t start = std::max(W.install_at, W.retry_at);
  if (now < W.window_end_at) {
    if (now < start) {
      (void)leave_request_if_current(*folder, W, *channel, W);
    } else {
      (void)refresh_request_if_current(*folder, W, *channel, W);
    }
    return;
  }
  if (!W.busy) {
    move_to_next_night(app, *folder, *channel, W, now, false);
    return;
  }
  if (now < tick_saturating_add(W.window_end_at, busy_grace_seconds)) return;
  if (W.auto_update) {
    move_to_next_night(app, *folder, *channel, W, now, W.agent_held);
    return;
  }
  give_up(app, *folder, *channel, W, *W.busy, false);
}

}  // namespace quelby::update
