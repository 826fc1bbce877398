// The owner's booking of one host update, update-schedule.json in the application's configuration
// folder: making a booking for tonight, storing it together with the request left for the host
// service, reading the service's result into it, moving it to the next night and clearing it.
// Every change that depends on what the file holds runs in the booking's turn (take_booking_turn), and the
// tick's changes act only while the stored booking is still the one they read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/common/app_handle.hpp"
#include "host/records/update_schedule.hpp"
#include "host/update/update_schedule.hpp"
#include "host/update/update_window.hpp"
#include "platform/files.hpp"

namespace quelby::update {

inline constexpr std::string_view update_scheduled_event = "update://scheduled";
inline constexpr std::string_view schedule_file_name = "update-schedule.json";
inline constexpr std::size_t schedule_file_limit = 65536;

// The booking's writers take turns: the threads of this process, and every other process of the
// account that keeps its booking in the same folder. The app's instance lock lives in its data
// folder, so two starts given other data folders and one configuration folder both run, and both
// write this booking: the turn is a lock beside it (booking_lock_name), held while a change reads
// the booking and acts on what it read. A holder is waited for at most booking_turn_wait.
inline constexpr std::string_view booking_lock_name = "update-booking.lock";
inline constexpr std::chrono::seconds booking_turn_wait{30};
class BookingTurn {
 public:
  BookingTurn(std::unique_lock<std::mutex> threads, platform::FileLock processes)
      : threads_(std::move(threads)), processes_(std::move(processes)) {}

 private:
  std::unique_lock<std::mutex> threads_;
  platform::FileLock processes_;
};
// The turn over the booking kept in `folder` (made, the account's alone, where it is missing), or
// why it could not be taken (naming the lock).
std::expected<BookingTurn, std::string> take_booking_turn(const std::filesystem::path& folder);

// The host service's request channel for this account, found under its state folder.
std::optional<RequestChannel> desktop_request_channel();

// ---- the store ------------------------------------------------------------------------------

std::optional<records::Schedule> read_update_schedule_file(const std::filesystem::path& folder);
std::optional<records::Schedule> load_update_schedule();
std::expected<void, std::string> write_update_schedule(const std::filesystem::path& folder,
                                                       const records::Schedule& schedule);
std::string schedule_to_json(const records::Schedule& schedule);
void emit_schedule_changed(common::AppHandle& app);

// ---- making and changing bookings -----------------------------------------------------------

// 1 to 64 bytes of ASCII letters, digits, "+", "-" and ".".
bool is_schedule_version(std::string_view version);
records::Schedule make_schedule(std::string_view version, const UpdateWindow& window, std::uint64_t now,
                                std::int64_t offset);
records::Schedule make_automatic_schedule(std::string_view version, const std::optional<std::string>& zone,
                                          std::uint32_t start, std::uint32_t end, std::int64_t offset,
                                          std::uint64_t now);
std::optional<records::Schedule> schedule_next_night(const records::Schedule& schedule, std::uint64_t now,
                                                     std::int64_t offset);
// A daily window opens once a day; no booking made from a right clock lies further ahead.
inline constexpr std::uint64_t window_period_seconds = 86400;
// A clock put right by a small step (a time service's correction) moves no booking.
inline constexpr std::uint64_t clock_step_tolerance_seconds = 600;
// A booking made while the clock ran ahead: booked after now, or to install more than one window
// period after now (either beyond the small-step tolerance).
bool booked_by_a_clock_run_ahead(const records::Schedule& schedule, std::uint64_t now);
// The booking made again from `now`: tonight's window when it is still open, else the next one,
// with when and why it moved.
std::optional<records::Schedule> schedule_from_the_clock(const records::Schedule& schedule, std::uint64_t now,
                                                         std::int64_t offset);
std::optional<records::Schedule> schedule_after_failed_night(const records::Schedule& schedule, std::uint64_t now,
                                                             std::int64_t offset);
std::optional<std::string> trimmed_agent_name(const std::optional<std::string>& name);

struct VerdictInstalled {
  std::string version;
};
struct VerdictWaiting {
  records::Schedule schedule;
};
struct VerdictFailed {
  std::string message;
};
using TimerVerdict = std::variant<std::monostate, VerdictInstalled, VerdictWaiting, VerdictFailed>;
TimerVerdict interpret_timer_result(const records::Schedule& schedule, const std::optional<records::TimerResult>& result,
                                    std::string_view running_version);

// ---- changing the stored booking ------------------------------------------------------------

std::string schedule_not_saved_error(std::string_view cause);
std::expected<records::Schedule, std::string> save_update_schedule(common::AppHandle& app,
                                                                   const std::optional<RequestChannel>& channel,
                                                                   const records::Schedule& schedule);
// Whether a booking is still to be saved, judged in the booking's turn by what is booked by then
// (none: nullopt), for a caller that decided on a look taken before the turn.
using BookingWanted = std::function<bool(const std::optional<records::Schedule>& stored)>;
// The same, saved only while `wanted` says so in the turn: a booking another start saved since the
// caller looked stays as it is. Nothing saved (not wanted) answers nullopt.
std::expected<std::optional<records::Schedule>, std::string> save_update_schedule_if(
    common::AppHandle& app, const std::optional<RequestChannel>& channel, const records::Schedule& schedule,
    const BookingWanted& wanted);
std::expected<void, std::string> clear_update_schedule(common::AppHandle& app);
// With nothing booked in `folder` (a booking there that the readers refuse is no "nothing"), a
// request still left for the host service is withdrawn in the booking's turn: one whose booking
// could not be saved, nor the request withdrawn then, is not installed unrecorded once the disk lets
// the removal through. Why it could not be, when it could not.
std::expected<void, std::string> withdraw_unbooked_request(const std::filesystem::path& folder,
                                                           const RequestChannel& channel);
std::expected<void, std::string> cancel_scheduled_update(common::AppHandle& app);
// Removes the booking `held` (and its request) only while it is the one stored: true when it went
// (or none stands any more), false when another booking saved since stands (it stays), or why it
// could not go.
std::expected<bool, std::string> clear_booking_read(common::AppHandle& app, const std::filesystem::path& folder,
                                                    const records::Schedule& held);

// Each acts only while the stored booking has the held one's version and scheduledAt; true when
// it acted and stored what it changed. A booking that cannot be rewritten or removed stays as it
// was (the service still holds its request), the cause goes to standard error, and the answer is
// false, so the next check decides again from the kept booking.
bool swap_schedule_if_current(const std::filesystem::path& folder, const records::Schedule& held,
                              const std::optional<records::Schedule>& replacement, const RequestChannel& channel);
bool store_schedule_if_current(const std::filesystem::path& folder, const records::Schedule& held,
                               const records::Schedule& replacement, const RequestChannel& channel);
bool write_schedule_if_current(const std::filesystem::path& folder, const records::Schedule& held,
                               const records::Schedule& replacement);
bool clear_schedule_if_current(const std::filesystem::path& folder, const records::Schedule& held,
                               const RequestChannel& channel);
bool forget_schedule_if_current(const std::filesystem::path& folder, const records::Schedule& held);
bool leave_request_if_current(const std::filesystem::path& folder, const records::Schedule& held,
                              const RequestChannel& channel, const records::Schedule& schedule);
bool refresh_request_if_current(const std::filesystem::path& folder, const records::Schedule& held,
                                const RequestChannel& channel, const records::Schedule& schedule);

// ---- commands -------------------------------------------------------------------------------

std::string schedule_windows_error();
std::string schedule_invalid_version_error();
// A cancel that found another booking saved since the one it read: that one stays.
std::string schedule_booked_meanwhile_error();
// The update window of the Cell runtime's policy (the default window without one).
UpdateWindow desktop_update_window();
std::expected<records::Schedule, std::string> schedule_tonight(common::AppHandle& app, std::string_view version,
                                                               bool automatic);
// The same, saved only while `wanted` says so in the booking's turn (save_update_schedule_if).
std::expected<std::optional<records::Schedule>, std::string> schedule_tonight_if(common::AppHandle& app,
                                                                                 std::string_view version,
                                                                                 bool automatic,
                                                                                 const BookingWanted& wanted);
// The body of `scheduled_update`: the stored booking's compact JSON, or null.
std::string scheduled_update_answer();

}  // namespace quelby::update
