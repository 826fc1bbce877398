/*
 * Keeps the process-wide record of setup progress and turns download callbacks into record updates
 * and events. Each read or change of the record happens under its one mutex, and readers get a
 * copy. A download callback works out the percent and the notice still due, stores them, then
 * emits a JSON event. The stage word and the permit are separate statics with their own guards;
 * the functions that write the record do not check the permit, so taking it first is up to the
 * caller.
 */
#include "host/computers/linux_image_progress.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "host/computers/linux_image_settings.hpp"
#include "host/foundation/messages.hpp"

namespace quelby::computers {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t mebibyte = 1024ull * 1024;
constexpr std::uint64_t gibibyte = 1024ull * 1024 * 1024;

struct ProgressState {
  std::mutex mutex;
  SetupProgress record;
};

ProgressState& progress_state() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once.
  static ProgressState state;
  return state;
}

struct StageState {
  std::mutex mutex;
  std::string stage = "inspect";
};

StageState& stage_state() {
  static StageState state;
  return state;
}

std::atomic<bool>& permit_out() {
  static std::atomic<bool> out{false};
  return out;
}

// The change runs while the mutex is held, and std::mutex is not recursive: a change that calls
// set_progress, linux_environment_status or anything else that locks the record would deadlock.
template <typename F>
void with_record(F&& change) {
  auto& state = progress_state();
  std::lock_guard lock(state.mutex);
  change(state.record);
}

void emit_download_progress(common::AppHandle& app, ResumeNotice& notice, std::string_view operation,
                            std::uint64_t received, std::uint64_t total) {
  // The event carries this raw percent while the record stores it capped: 5 bytes of a total of 0
  // gives 500 in the event and 100 in the record.
  const std::uint64_t percent = download_percent(received, total);
  // Returns a copy and lets go of the notice's lock before set_progress takes the record's, so the
  // two are not nested here.
  std::string detail = current_resume_notice(notice, received);
  set_progress(operation, "download", received, total, percent, detail);
  nlohmann::ordered_json payload;
  // ordered_json keeps insertion order, so a refresh has this key first; an install payload has no
  // such key.
  if (operation == "refresh") payload["operation"] = "refresh";
  payload["phase"] = "download";
  payload["receivedBytes"] = received;
  payload["totalBytes"] = total;
  payload["percent"] = percent;
  (void)app.emit(environment_progress_event, payload.dump());
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > max_u64 - b ? max_u64 : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The zero test guards the division. With whole numbers, b > max_u64 / a holds exactly when the
  // product would not fit.
  if (a != 0 && b > max_u64 / a) return max_u64;
  return a * b;
}

// Replaces the progress fields and clears the block, so an earlier "disk_space" does not outlive
// the next step. The release fields and checkedAt stay as they were.
void set_progress(std::string_view operation, std::string_view phase, std::uint64_t received, std::uint64_t total,
                  std::uint64_t percent, std::string_view detail) {
  with_record([&](SetupProgress& r) {
    r.operation = operation;
    r.phase = phase;
    r.receivedBytes = received;
    r.totalBytes = total;
    r.percent = std::min<std::uint64_t>(percent, 100);
    r.detail = detail;
    r.blocked.clear();
  });
}

void set_install_progress(std::string_view phase, std::uint64_t received, std::uint64_t total, std::uint64_t percent,
                          std::string_view detail) {
  set_progress("install", phase, received, total, percent, detail);
}

// The operation, byte counts, detail, blocked and installedRelease keep their values; a new
// installed release is stored through set_installed_release.
void set_refresh_done() {
  with_record([](SetupProgress& r) {
    r.phase = "done";
    r.percent = 100;
    r.updateAvailable = false;
    r.availableRelease.clear();
  });
}

void set_installed_release(std::string_view release) {
  with_record([&](SetupProgress& r) {
    r.installedRelease = release;
    r.availableRelease.clear();
    r.updateAvailable = false;
  });
}

void set_release_check(std::string_view installed, std::string_view available, bool update_available) {
  auto since_epoch = linux_image_clock().now_system().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  with_record([&](SetupProgress& r) {
    r.installedRelease = installed;
    r.availableRelease = available;
    r.updateAvailable = update_available;
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge time,
    // so 0 is stored instead.
    r.checkedAt = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  });
}

void set_progress_release(std::string_view release) {
  with_record([&](SetupProgress& r) { r.release = release; });
}

void set_refresh_error(std::string_view message) {
  // Has to come before blocked is set, because set_progress clears that field.
  set_progress("refresh", "error", 0, 0, 0, message);
  // The reason is taken from the stage word, so the stage must still name the failed step when
  // this is called.
  const bool space = linux_image_stage() == "disk_space";
  with_record([&](SetupProgress& r) { r.blocked = space ? "disk_space" : ""; });
}

SetupProgress linux_environment_status() {
  auto& state = progress_state();
  std::lock_guard lock(state.mutex);
  return state.record;
}

std::string setup_progress_json(const SetupProgress& r) {
  nlohmann::ordered_json out;
  out["phase"] = r.phase;
  out["operation"] = r.operation;
  out["receivedBytes"] = r.receivedBytes;
  out["totalBytes"] = r.totalBytes;
  out["percent"] = r.percent;
  out["detail"] = r.detail;
  out["release"] = r.release;
  out["installedRelease"] = r.installedRelease;
  out["availableRelease"] = r.availableRelease;
  out["updateAvailable"] = r.updateAvailable;
  out["checkedAt"] = r.checkedAt;
  out["blocked"] = r.blocked;
  // Indent -1 keeps the output on one line. The replace handler writes invalid UTF-8 as U+FFFD,
  // where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool linux_image_blocked_by_disk_space() {
  auto& state = progress_state();
  std::lock_guard lock(state.mutex);
  // Both tests are needed: set_refresh_done leaves blocked in place and changes only the phase.
  return state.record.phase == "error" && state.record.blocked == "disk_space";
}

void reset_setup_progress_for_testing() {
  with_record([](SetupProgress& r) { r = SetupProgress{}; });
  set_linux_image_stage("inspect");
}

std::string linux_image_stage() {
  auto& state = stage_state();
  std::lock_guard lock(state.mutex);
  return state.stage;
}

void set_linux_image_stage(std::string_view stage) {
  auto& state = stage_state();
  std::lock_guard lock(state.mutex);
  state.stage = stage;
}

SetupPermit::~SetupPermit() {
  // A moved-from permit has held_ false, so destroying it does not give back the permit that its
  // successor still holds.
  if (held_) permit_out().store(false);
}

std::optional<SetupPermit> try_take_setup_permit() {
  bool expected = false;
  // Test and set are one atomic step, so of two threads arriving together only one gets the
  // permit.
  if (!permit_out().compare_exchange_strong(expected, true)) return std::nullopt;
  return SetupPermit();
}

void set_resume_notice(ResumeNotice& notice, std::string text, std::uint64_t resumed_at) {
  std::lock_guard lock(notice.mutex);
  notice.text = std::move(text);
  notice.resumedAt = resumed_at;
}

std::string resume_notice_text(ResumeNotice& notice) {
  std::lock_guard lock(notice.mutex);
  return notice.text;
}

std::string current_resume_notice(ResumeNotice& notice, std::uint64_t received) {
  std::lock_guard lock(notice.mutex);
  // Clearing is final: once received has passed the span, a later call with a lower count still
  // gets no text. After a resume at 300 MiB the notice lasts up to and including 308 MiB.
  if (!notice.text.empty() && received > saturating_add(notice.resumedAt, resume_notice_span)) notice.text.clear();
  return notice.text;
}

void set_resumed_bytes(std::uint64_t position, ResumeNotice& notice) {
  // Record lock first, then the notice's: the one order both are ever taken in.
  with_record([&](SetupProgress& r) {
    r.receivedBytes = position;
    // With an unknown total of 0 the earlier percent stays. Otherwise 100 MiB of 200 MiB gives 50.
    if (r.totalBytes != 0) r.percent = std::min<std::uint64_t>(saturating_mul(position, 100) / r.totalBytes, 100);
    r.detail = resume_notice_text(notice);
  });
}

std::string connection_dropped_notice(std::uint32_t attempt, std::uint32_t attempts, std::uint64_t resumed) {
  std::string size;
  if (resumed < gibibyte) {
    // Whole division rounds down, so one byte short of a gibibyte reads "1023 MB" and never "1024
    // MB".
    size = std::to_string(resumed / mebibyte) + " MB";
  } else {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f GB", static_cast<double>(resumed) / static_cast<double>(gibibyte));
    size = buffer;
  }
  std::string text = foundation::native_text("native.linux_image.connection_dropped",
                                             "The connection dropped. Resuming from {resumed} (try {attempt} of {attempts})…");
  return foundation::fill_placeholders(
      text, {{"resumed", size}, {"attempt", std::to_string(attempt)}, {"attempts", std::to_string(attempts)}});
}

std::uint64_t download_percent(std::uint64_t received, std::uint64_t total) {
  // A total of 0 counts as 1, which avoids dividing by zero.
  return saturating_mul(received, 100) / std::max<std::uint64_t>(total, 1);
}

void emit_install_download_progress(common::AppHandle& app, ResumeNotice& notice, std::uint64_t received,
                                    std::uint64_t total) {
  emit_download_progress(app, notice, "install", received, total);
}

void emit_refresh_download_progress(common::AppHandle& app, ResumeNotice& notice, std::uint64_t received,
                                    std::uint64_t total) {
  emit_download_progress(app, notice, "refresh", received, total);
}

void on_download_resumed(ResumeNotice& notice, std::uint32_t attempt, std::uint32_t attempts, std::uint64_t resumed) {
  // The notice must be set first, since set_resumed_bytes copies its text into the record's
  // detail. No event is sent from here.
  set_resume_notice(notice, connection_dropped_notice(attempt, attempts, resumed), resumed);
  set_resumed_bytes(resumed, notice);
}

}  // namespace quelby::computers
