// The journal: stored answers, spent approvals and requests in progress, kept across runs in
// journal.json and changed only while journal.lock is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "it-helper/outcome.hpp"

namespace quelby::it_helper {

struct Finished {
  RequestStatus status = RequestStatus::done;
  std::string code;
  std::string detail;
  int64_t at = 0;
};

struct Approval {
  std::string request_id;
  int64_t at = 0;
};

struct Journal {
  std::map<std::string, Finished> finished;
  std::map<std::string, Approval> approvals;
  std::map<std::string, int64_t> running;
  // The boot each running mark was made in (kept beside the marks so that readers which know only
  // the marks still read the journal).
  std::map<std::string, std::string> running_boot_ids;
};

inline constexpr int64_t journal_retention_seconds = 2591999;
inline constexpr int64_t running_stale_seconds = 14399;

std::optional<Journal> parse_journal(std::string_view bytes);
std::string journal_to_json(const Journal& journal);
void prune_journal(Journal& journal, int64_t now);
void record_finished(Journal& journal, const std::string& request_id, const Outcome& outcome, int64_t at);

// The clocks admission reads to tell a stale running mark from a live one. A mark made in another
// boot is stale; the boot identity decides that, and only where a mark or the machine has none is
// the boot time (wall time minus uptime, wrong when the clock was moved across the restart) used.
struct BootClock {
  virtual ~BootClock() = default;
  virtual int64_t now() const = 0;
  virtual int64_t uptime_ms() const = 0;
  virtual std::optional<std::string> boot_id() const = 0;
};
const BootClock& system_boot_clock();

// Go ahead (no value), an early answer, or a journal failure code.
struct Admission {
  std::optional<Outcome> early;
  std::optional<std::string> failure;  // "journal_unavailable" or "journal_unreadable"
};

Admission admit_request(const std::filesystem::path& folder, const std::string& request_id,
                        const std::string& approval_id, int64_t now, const BootClock& clock = system_boot_clock());
// Whether the answer was stored.
bool settle_request(const std::filesystem::path& folder, const std::string& request_id, const Outcome& outcome,
                    int64_t after);
void record_refusal(const std::filesystem::path& folder, const std::string& request_id, const Outcome& outcome,
                    int64_t now);

}  // namespace quelby::it_helper
