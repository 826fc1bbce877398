// The one process-wide record of how far the Linux guest image work has come, the word naming the
// step that runs (or failed last), the one-permit lock that keeps that work one operation at a
// time, and the download callbacks that keep the record and the interface current.
//
// The record, the stage and the notices sit behind plain mutexes: a C++ mutex is never left
// poisoned by a thread that failed while holding it, so the "unavailable" answers other runtimes
// give for a poisoned lock cannot occur here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/common/app_handle.hpp"

namespace quelby::computers {

inline constexpr std::string_view environment_progress_event = "setup://environment-progress";

struct SetupProgress {
  std::string phase = "idle";
  std::string operation = "install";
  std::uint64_t receivedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t percent = 0;
  std::string detail;
  std::string release;
  std::string installedRelease;
  std::string availableRelease;
  bool updateAvailable = false;
  std::uint64_t checkedAt = 0;
  std::string blocked;
  bool operator==(const SetupProgress&) const = default;
};

// ---- the record ---------------------------------------------------------------------------

void set_progress(std::string_view operation, std::string_view phase, std::uint64_t received, std::uint64_t total,
                  std::uint64_t percent, std::string_view detail);
void set_install_progress(std::string_view phase, std::uint64_t received, std::uint64_t total, std::uint64_t percent,
                          std::string_view detail);
void set_refresh_done();
void set_installed_release(std::string_view release);
void set_release_check(std::string_view installed, std::string_view available, bool update_available);
void set_progress_release(std::string_view release);
void set_refresh_error(std::string_view message);

SetupProgress linux_environment_status();
// Compact, the twelve keys in the record's order.
std::string setup_progress_json(const SetupProgress& record);
bool linux_image_blocked_by_disk_space();
// Puts the default record back; only tests need a fresh process.
void reset_setup_progress_for_testing();

// ---- the stage ----------------------------------------------------------------------------

std::string linux_image_stage();
void set_linux_image_stage(std::string_view stage);

// ---- the one permit -----------------------------------------------------------------------

// Holding one is holding the only permit; dropping it gives it back.
class SetupPermit {
 public:
  SetupPermit(SetupPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  SetupPermit& operator=(SetupPermit&&) = delete;
  SetupPermit(const SetupPermit&) = delete;
  ~SetupPermit();

 private:
  friend std::optional<SetupPermit> try_take_setup_permit();
  SetupPermit() : held_(true) {}
  bool held_;
};

// Never waits: none while another operation holds the permit.
std::optional<SetupPermit> try_take_setup_permit();

// ---- resumed downloads --------------------------------------------------------------------

inline constexpr std::uint64_t resume_notice_span = 8ull * 1024 * 1024;

struct ResumeNotice {
  std::mutex mutex;
  std::string text;
  std::uint64_t resumedAt = 0;
};

void set_resume_notice(ResumeNotice& notice, std::string text, std::uint64_t resumed_at);
std::string resume_notice_text(ResumeNotice& notice);
std::string current_resume_notice(ResumeNotice& notice, std::uint64_t received);
void set_resumed_bytes(std::uint64_t position, ResumeNotice& notice);

// "The connection dropped. Resuming from 700 MB (try 2 of 5)…"
std::string connection_dropped_notice(std::uint32_t attempt, std::uint32_t attempts, std::uint64_t resumed);
// ⌊min(received × 100, 2^64−1) / max(total, 1)⌋, not capped.
std::uint64_t download_percent(std::uint64_t received, std::uint64_t total);

void emit_install_download_progress(common::AppHandle& app, ResumeNotice& notice, std::uint64_t received,
                                    std::uint64_t total);
void emit_refresh_download_progress(common::AppHandle& app, ResumeNotice& notice, std::uint64_t received,
                                    std::uint64_t total);
void on_download_resumed(ResumeNotice& notice, std::uint32_t attempt, std::uint32_t attempts, std::uint64_t resumed);

// Saturating arithmetic for byte counts.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

}  // namespace quelby::computers
