#include "host/update/update_schedule_store.hpp"
#include "host/foundation/app_log.hpp"

#include <cctype>
#include <cstdio>
#include <iostream>
#include <ctime>
#include <limits>
#include <system_error>

#include "host/common/own_paths.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/set_aside_rounds.hpp"
#include "host/service/host_paths.hpp"
#include "host/update/app_update.hpp"
#include "host/update/auto_update.hpp"
#include "host/update/update.hpp"
#include "platform/accounts.hpp"
#include "platform/bounded_log.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"

namespace quelby::update {

namespace fs = std::filesystem;
using records::Schedule;

namespace {

constexpr std::size_t busy_message_chars = 256;
constexpr std::size_t agent_name_max = 128;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string clock_text(std::uint32_t minute) {
  minute %= minutes_per_day;
  char text[6];
  std::snprintf(text, sizeof text, "%02u:%02u", minute / 60, minute % 60);
  return text;
}

std::optional<std::uint32_t> parse_clock(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  std::uint32_t hour = (text[0] - '0') * 10 + (text[1] - '0');
  std::uint32_t minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

std::uint32_t length_minutes(std::uint32_t start, std::uint32_t end) {
  return (end + minutes_per_day - start) % minutes_per_day;
}

std::uint64_t to_u64(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// "YYYY-MM-DD HH:MM" in the window's zone.
std::string local_date_time_text(std::uint64_t instant, std::int64_t offset) {
  const std::time_t local = static_cast<std::time_t>(static_cast<std::int64_t>(instant) + offset);
  std::tm parts{};
  if (gmtime_r(&local, &parts) == nullptr) return "";
  // Room for any int in every field: a year past 9999 is printed whole, never cut.
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min);
  return text;
}

std::optional<fs::path> config_folder() {
  auto folder = app_config_dir();
  if (!folder) return std::nullopt;
  return *folder;
}

// Empty when the booking is gone (or was never there); otherwise the cause, and the booking stays.
std::expected<void, std::string> delete_schedule_file(const fs::path& folder) {
  // The booking's folder lies under the state folder the environment names: only a file or link of
  // its own goes, never a device, FIFO or socket standing at its name.
  if (auto removed = platform::remove_own_file(folder / schedule_file_name); !removed)
    return std::unexpected(removed.error().text());
  return {};
}

// A tick that could not change the booking leaves the earlier one (the service still holds its
// request) and says so; the next tick decides again from it.
bool kept_after_failure(const std::expected<void, std::string>& done) {
  if (done) return true;
  std::cerr << "scheduled update: couldn't change the stored booking (" << platform::outside_text(done.error())
            << "); the earlier booking stays and is tried again at the next check" << std::endl;
  return false;
}

// The first `count` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (seen == count) break;
      ++seen;
    }
  }
  return std::string(text.substr(0, at));
}

// The booking file when it is there but the readers refuse it (another account's, one others may
// write, one too large, a read the disk failed): the file and the cause. Every reader takes such a
// file for "no booking", so a new booking, an update now or a cancel would replace or remove what
// it holds unseen; each answers this instead and leaves the file as it stands. A booking that reads
// but is none (torn, another build's) is kept aside first, said in the log; one that cannot be moved
// aside is answered the same way and stays. A set-aside refused because another writer saved the
// booking since the read is tried again on what the name holds now (a good booking is then no
// refusal), a few rounds, and answered only when it is the very file refused already or keeps changing.
std::optional<std::string> refused_booking(const fs::path& folder) {
  const fs::path path = folder / schedule_file_name;
  foundation::SetAsideRounds tries;
  for (int round = 0; round < foundation::SetAsideRounds::rounds; ++round) {
    platform::JudgedFile judged;
    auto bytes = foundation::read_own_file_keeping_oversize_aside(path, schedule_file_limit, platform::Links::follow, &judged);
    if (!bytes) {
      std::string cause = platform::failure_naming(bytes.error(), path);
      if (!foundation::over_the_cap(bytes.error()) || tries.refused_again(judged, cause)) return cause;
      continue;
    }
    if (!*bytes) return std::nullopt;
    auto schedule = records::parse_update_schedule(**bytes);
    if (schedule && records::schedule_is_valid(*schedule)) return std::nullopt;
    auto aside = foundation::set_torn_file_aside(path, judged, schedule ? std::string("not a valid booking") : schedule.error());
    if (aside) {
      foundation::log_line(*aside);
      return std::nullopt;
    }
    if (tries.refused_again(judged, aside.error())) return aside.error();
  }
  return tries.kept_changing();
}

// Runs `act` under the lock when the stored booking is still `held`; true when it acted and what
// it changed was stored.
// A turn that cannot be taken acts on nothing; its cause goes to `refused` when given, else to the log.
template <typename Act>
bool if_current(const fs::path& folder, const Schedule& held, Act act, std::string* refused = nullptr) {
  auto turn = take_booking_turn(folder);
  if (!turn) {
    if (refused) *refused = turn.error();
    else (void)kept_after_failure(std::unexpected(turn.error()));
    return false;
  }
  auto stored = read_update_schedule_file(folder);
  if (!stored || stored->version != held.version || stored->scheduled_at != held.scheduled_at) return false;
  return act();
}

}  // namespace

std::expected<BookingTurn, std::string> take_booking_turn(const fs::path& folder) {
  static std::mutex threads;
  std::unique_lock held(threads);
  // The lock is made beside the booking before the booking itself may be.
  if (std::error_code ec = common::create_folders_with_mode(folder, 0700))
    return std::unexpected(platform::failure_naming(platform::os_error_from_errno(ec.value()), folder));
  const fs::path path = folder / booking_lock_name;
  auto processes = platform::FileLock::acquire(path, platform::LockKind::exclusive, booking_turn_wait);
  if (!processes) return std::unexpected(platform::failure_naming(processes.error(), path));
  return BookingTurn(std::move(held), std::move(*processes));
}

std::optional<RequestChannel> desktop_request_channel() {
  auto paths = service::resolve_host_paths();
  if (!paths) return std::nullopt;
  return update_request_paths(paths->state_dir);
}

// ---- the store ------------------------------------------------------------------------------

std::optional<Schedule> read_update_schedule_file(const fs::path& folder) {
  auto bytes = platform::read_file_capped(folder / schedule_file_name, schedule_file_limit, platform::Links::follow,
                                           platform::Owners::account_or_root(platform::current_account_uid()));
  if (!bytes) {
    foundation::log_refused_read(bytes.error(), folder / schedule_file_name);
    return std::nullopt;
  }
  auto schedule = records::parse_update_schedule(*bytes);
  if (!schedule || !records::schedule_is_valid(*schedule)) return std::nullopt;
  return *schedule;
}

std::optional<Schedule> load_update_schedule() {
  auto folder = config_folder();
  if (!folder) return std::nullopt;
  return read_update_schedule_file(*folder);
}

std::expected<void, std::string> write_update_schedule(const fs::path& folder, const Schedule& schedule) {
  // Written whole like the automatic-update preference, so a crash never leaves a torn booking.
  return write_config_file(folder, schedule_file_name, records::update_schedule_file_text(schedule));
}

std::string schedule_to_json(const Schedule& schedule) { return records::serialize_update_schedule(schedule); }

void emit_schedule_changed(common::AppHandle& app) { (void)app.emit(update_scheduled_event, "null"); }

// ---- making and changing bookings -----------------------------------------------------------

bool is_schedule_version(std::string_view version) {
  if (version.empty() || version.size() > records::schedule_version_max) return false;
  for (char c : version) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '+' &&
        c != '-' && c != '.')
      return false;
  }
  return true;
}

Schedule make_schedule(std::string_view version, const UpdateWindow& window, std::uint64_t now, std::int64_t offset) {
  Schedule s;
  s.version = std::string(version);
  s.scheduled_at = now;
  s.install_at = to_u64(next_window_opening(static_cast<std::int64_t>(now), window.start, offset));
  s.window_end_at = saturating_add(s.install_at, std::uint64_t(window_length_minutes(window)) * 60);
  s.window_start = clock_text(window.start);
  s.window_end = clock_text(window.end);
  s.tz = window.tz;
  return s;
}

Schedule make_automatic_schedule(std::string_view version, const std::optional<std::string>& zone, std::uint32_t start,
                                 std::uint32_t end, std::int64_t offset, std::uint64_t now) {
  UpdateWindow window;
  window.start = start;
  window.end = end;
  window.tz = zone;
  Schedule s = make_schedule(version, window, now, offset);
  const std::int64_t opening = current_window_opening(static_cast<std::int64_t>(now), start, offset);
  const std::int64_t close = opening + std::int64_t(length_minutes(start, end)) * 60;
  const auto current = static_cast<std::int64_t>(now);
  // At least 30 minutes of the current window left: install from now on.
  if (current >= opening && current < close && close - current >= 1800) {
    s.install_at = now;
    s.window_end_at = static_cast<std::uint64_t>(close);
  }
  s.auto_update = true;
  return s;
}

std::optional<Schedule> schedule_next_night(const Schedule& schedule, std::uint64_t now, std::int64_t offset) {
  auto start = parse_clock(schedule.window_start);
  auto end = parse_clock(schedule.window_end);
  if (!start || !end || *start == *end) return std::nullopt;
  Schedule next = schedule;
  next.scheduled_at = now;
  next.install_at = to_u64(next_window_opening(static_cast<std::int64_t>(now), *start, offset));
  next.window_end_at = saturating_add(next.install_at, std::uint64_t(length_minutes(*start, *end)) * 60);
  next.retry_at = 0;
  next.busy.reset();
  next.immediate = false;
  next.agent_held = false;
  next.moved_at = 0;
  next.moved.reset();
  next.held_up.reset();
  return next;
}

bool booked_by_a_clock_run_ahead(const Schedule& schedule, std::uint64_t now) {
  const std::uint64_t latest = saturating_add(now, clock_step_tolerance_seconds);
  return schedule.scheduled_at > latest || schedule.install_at > saturating_add(latest, window_period_seconds);
}

std::optional<Schedule> schedule_from_the_clock(const Schedule& schedule, std::uint64_t now, std::int64_t offset) {
  auto next = schedule_next_night(schedule, now, offset);
  if (!next) return next;
  if (schedule.immediate) {
    // "Update now" stays now: its short window starts again from the corrected clock.
    const std::uint64_t length = schedule.window_end_at - std::min(schedule.window_end_at, schedule.install_at);
    next->install_at = now;
    next->window_end_at = saturating_add(now, length);
    next->immediate = true;
  } else {
    const std::uint32_t start = *parse_clock(schedule.window_start);
    const std::uint32_t end = *parse_clock(schedule.window_end);
    // Tonight's window, when it is open now, is not given up for the next one.
    const std::int64_t opening = current_window_opening(static_cast<std::int64_t>(now), start, offset);
    const std::int64_t close = opening + std::int64_t(length_minutes(start, end)) * 60;
    if (static_cast<std::int64_t>(now) < close) {
      next->install_at = to_u64(opening);
      next->window_end_at = to_u64(close);
    }
  }
  next->moved_at = now;
  next->moved = foundation::fill_placeholders(
      foundation::native_text("native.update.schedule_moved",
                              "This computer's clock was ahead when the update was booked, so on {date} it was "
                              "booked again from the corrected time."),
      {{"date", local_date_time_text(now, offset)}});
  return next;
}

std::optional<Schedule> schedule_after_failed_night(const Schedule& schedule, std::uint64_t now, std::int64_t offset) {
  if (!schedule.auto_update || schedule.failed_nights >= 2) return std::nullopt;
  auto next = schedule_next_night(schedule, now, offset);
  if (next) next->failed_nights = schedule.failed_nights + 1;
  return next;
}

std::optional<std::string> trimmed_agent_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string_view text = *name;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty() || text.size() > agent_name_max) return std::nullopt;
  return std::string(text);
}

TimerVerdict interpret_timer_result(const Schedule& schedule, const std::optional<records::TimerResult>& result,
                                    std::string_view running_version) {
  if (!result) return std::monostate{};
  auto message = describe_update_result(result->state, result->reason, result->installed_version, running_version);
  if (result->outcome == "installed" || !message) return VerdictInstalled{result->installed_version};
  if (result->outcome == "waiting") {
    Schedule copy = schedule;
    copy.busy = first_chars(*message, busy_message_chars);
    // The run ended, giving way: nothing of it is held up any more.
    copy.held_up.reset();
    if (result->opening_end > copy.window_end_at) {
      const std::uint64_t length = copy.window_end_at - std::min(copy.window_end_at, copy.install_at);
      copy.install_at = result->opening_end >= length ? result->opening_end - length : 0;
      copy.window_end_at = result->opening_end;
    }
    if (records::schedule_is_valid(copy)) return VerdictWaiting{std::move(copy)};
    return std::monostate{};
  }
  if (result->outcome == "failed") return VerdictFailed{*message};
  return std::monostate{};
}

// ---- changing the stored booking ------------------------------------------------------------

std::string schedule_not_saved_error(std::string_view cause) {
  return foundation::fill_placeholders(
      foundation::native_text("native.update.schedule_not_saved", "Couldn't save the update schedule ({error})."),
      {{"error", std::string(cause)}});
}

std::string schedule_windows_error() {
  return foundation::native_text("native.update.schedule_windows",
                                 "On Windows, updates install when you choose Update now, because Windows asks for an "
                                 "administrator\u2019s approval.");
}

std::string schedule_booked_meanwhile_error() {
  return foundation::native_text("native.update.schedule_name_held", "Another update is already scheduled on this Mac.");
}

std::string schedule_invalid_version_error() {
  return foundation::native_text("native.update.schedule_invalid_version", "That update can't be scheduled.");
}

std::expected<Schedule, std::string> save_update_schedule(common::AppHandle& app,
                                                          const std::optional<RequestChannel>& channel,
                                                          const Schedule& schedule) {
  auto saved = save_update_schedule_if(app, channel, schedule, [](const std::optional<Schedule>&) { return true; });
  if (!saved) return std::unexpected(saved.error());
  return **saved;
}

std::expected<std::optional<Schedule>, std::string> save_update_schedule_if(common::AppHandle& app,
                                                                            const std::optional<RequestChannel>& channel,
                                                                            const Schedule& schedule,
                                                                            const BookingWanted& wanted) {
  auto folder = app_config_dir();
  if (!folder) return std::unexpected(folder.error());
  auto turn = take_booking_turn(*folder);
  if (!turn) return std::unexpected(schedule_not_saved_error(turn.error()));
  if (auto refused = refused_booking(*folder)) return std::unexpected(schedule_not_saved_error(*refused));
  if (!wanted(read_update_schedule_file(*folder))) return std::nullopt;
  if (channel) {
    auto request = build_update_request(schedule);
    if (!records::request_is_valid(request)) return std::unexpected(schedule_invalid_version_error());
    if (auto left = write_update_request(*channel, request); !left) {
      return std::unexpected(schedule_not_saved_error(left.error()));
    }
  }
  if (auto written = write_update_schedule(*folder, schedule); !written) {
    // The request handed to the service goes too, or the service installs what the owner is told
    // was not booked. One that cannot be withdrawn is said beside the cause with what it may do:
    // each check withdraws a request left without a booking (or leaves the stored booking's own
    // again), and until one gets through the service may install it.
    std::string cause = written.error();
    if (channel) {
      if (auto withdrawn = remove_update_request(*channel); !withdrawn)
        cause += "; the request the host service holds could not be withdrawn (" + withdrawn.error() +
                 "), so it may still install " + schedule.version +
                 " in the update window until the next check withdraws it";
    }
    return std::unexpected(schedule_not_saved_error(cause));
  }
  emit_schedule_changed(app);
  return schedule;
}

std::expected<void, std::string> clear_update_schedule(common::AppHandle& app) {
  auto folder = app_config_dir();
  if (!folder) return std::unexpected(folder.error());
  {
    auto turn = take_booking_turn(*folder);
    if (!turn) return std::unexpected(schedule_not_saved_error(turn.error()));
    // The request goes first: while the service still holds it the release would install, so a
    // request that cannot be withdrawn keeps the booking and is answered.
    if (auto channel = desktop_request_channel()) {
      if (auto withdrawn = remove_update_request(*channel); !withdrawn)
        return std::unexpected(schedule_not_saved_error(withdrawn.error()));
    }
    if (auto deleted = delete_schedule_file(*folder); !deleted)
      return std::unexpected(schedule_not_saved_error(deleted.error()));
  }
  emit_schedule_changed(app);
  return {};
}

std::expected<void, std::string> withdraw_unbooked_request(const fs::path& folder, const RequestChannel& channel) {
  // Looked at first: a check that finds nothing left takes no turn.
  auto left = update_request_left(channel);
  if (!left) return std::unexpected(left.error());
  if (!*left) return {};
  if (auto refused = refused_booking(folder)) return std::unexpected(*refused);
  auto turn = take_booking_turn(folder);
  if (!turn) return std::unexpected(turn.error());
  // A booking saved since the look holds this request: it stays.
  if (refused_booking(folder) || read_update_schedule_file(folder)) return {};
  return remove_update_request(channel);
}

std::expected<void, std::string> cancel_scheduled_update(common::AppHandle& app) {
  // The declined version is stored before the booking goes: a cancel that could not store it
  // answers the cause and keeps the booking, so the same release is never booked again unasked.
  // A booking that cannot be read names no version to decline, and stays.
  auto folder = app_config_dir();
  if (!folder) return std::unexpected(folder.error());
  if (auto refused = refused_booking(*folder)) return std::unexpected(schedule_not_saved_error(*refused));
  auto channel = desktop_request_channel();
  auto stored = read_update_schedule_file(*folder);
  if (!stored) {
    // Nothing booked: a request the service still holds is withdrawn, while no booking came since.
    if (channel) {
      if (auto withdrawn = withdraw_unbooked_request(*folder, *channel); !withdrawn)
        return std::unexpected(schedule_not_saved_error(withdrawn.error()));
    }
    emit_schedule_changed(app);
    return {};
  }
  if (auto skipped = skip_update_version(app, stored->version); !skipped)
    return std::unexpected(schedule_not_saved_error(skipped.error()));
  // Only the booking that was read and declined goes: one saved since (an automatic booking of
  // another release found meanwhile) stays with its request, and the owner is told that another
  // update is booked rather than that none is.
  auto cleared = clear_booking_read(app, *folder, *stored);
  if (!cleared) return std::unexpected(cleared.error());
  if (!*cleared) return std::unexpected(schedule_booked_meanwhile_error());
  return {};
}

std::expected<bool, std::string> clear_booking_read(common::AppHandle& app, const fs::path& folder, const Schedule& held) {
  // The compare of clear_schedule_if_current, keeping the cause of a failed step for the answer.
  auto channel = desktop_request_channel();
  bool changed = true;
  std::string cause;
  std::string refused;
  const bool cleared = if_current(
      folder, held,
      [&] {
    changed = false;
    // The request goes first: while the service still holds it the release would install.
    if (channel) {
      if (auto withdrawn = remove_update_request(*channel); !withdrawn) {
        cause = withdrawn.error();
        return false;
      }
    }
    if (auto deleted = delete_schedule_file(folder); !deleted) {
      cause = deleted.error();
      return false;
    }
    return true;
      },
      &refused);
  emit_schedule_changed(app);
  if (cleared) return true;
  if (!refused.empty()) return std::unexpected(schedule_not_saved_error(refused));
  if (!changed) return std::unexpected(schedule_not_saved_error(cause));
  // Gone meanwhile (installed, or cancelled in another window): nothing is booked, as asked.
  return !read_update_schedule_file(folder).has_value();
}

bool swap_schedule_if_current(const fs::path& folder, const Schedule& held, const std::optional<Schedule>& replacement,
                              const RequestChannel& channel) {
  return if_current(folder, held, [&] {
    if (replacement) {
      // A booking that cannot be rewritten stays as it was, never deleted for it.
      if (!kept_after_failure(write_update_schedule(folder, *replacement))) return false;
      (void)leave_update_request(channel, *replacement);
      return true;
    }
    if (!kept_after_failure(remove_update_request(channel))) return false;
    return kept_after_failure(delete_schedule_file(folder));
  });
}

bool store_schedule_if_current(const fs::path& folder, const Schedule& held, const Schedule& replacement,
                               const RequestChannel& channel) {
  return swap_schedule_if_current(folder, held, replacement, channel);
}

bool write_schedule_if_current(const fs::path& folder, const Schedule& held, const Schedule& replacement) {
  return if_current(folder, held, [&] { return kept_after_failure(write_update_schedule(folder, replacement)); });
}

bool clear_schedule_if_current(const fs::path& folder, const Schedule& held, const RequestChannel& channel) {
  return if_current(folder, held, [&] {
    if (!kept_after_failure(remove_update_request(channel))) return false;
    return kept_after_failure(delete_schedule_file(folder));
  });
}

bool forget_schedule_if_current(const fs::path& folder, const Schedule& held) {
  return if_current(folder, held, [&] { return kept_after_failure(delete_schedule_file(folder)); });
}

bool leave_request_if_current(const fs::path& folder, const Schedule& held, const RequestChannel& channel,
                              const Schedule& schedule) {
  return if_current(folder, held, [&] {
    (void)leave_update_request(channel, schedule);
    return true;
  });
}

bool refresh_request_if_current(const fs::path& folder, const Schedule& held, const RequestChannel& channel,
                                const Schedule& schedule) {
  return leave_request_if_current(folder, held, channel, schedule);
}

// ---- commands -------------------------------------------------------------------------------

UpdateWindow desktop_update_window() { return cell_update_window(app_update_config().read_policy); }

std::expected<Schedule, std::string> schedule_tonight(common::AppHandle& app, std::string_view version, bool automatic) {
  auto booked = schedule_tonight_if(app, version, automatic, [](const std::optional<Schedule>&) { return true; });
  if (!booked) return std::unexpected(booked.error());
  return **booked;
}

std::expected<std::optional<Schedule>, std::string> schedule_tonight_if(common::AppHandle& app, std::string_view version,
                                                                         bool automatic, const BookingWanted& still) {
  const std::string wanted(version);
  auto channel = desktop_request_channel();
  if (!channel) return std::unexpected(schedule_windows_error());
  if (!is_schedule_version(wanted)) return std::unexpected(schedule_invalid_version_error());
  const UpdateWindow window = desktop_update_window();
  const std::int64_t offset = current_zone_offset(platform::Runtime::global(), window.tz);
  const std::uint64_t now = desktop_unix_now();
  Schedule booking;
  if (!automatic) {
    booking = make_schedule(wanted, window, now, offset);
  } else {
    try {
      booking = platform::Runtime::global()
                    .spawn_blocking([&] {
                      return make_automatic_schedule(wanted, window.tz, window.start, window.end, offset, now);
                    })
                    .get();
    } catch (const std::exception& failure) {
      return std::unexpected(std::string(failure.what()));
    }
  }
  return save_update_schedule_if(app, channel, booking, still);
}

std::string scheduled_update_answer() {
  auto stored = load_update_schedule();
  return stored ? schedule_to_json(*stored) : std::string("null");
}

}  // namespace quelby::update
