// The journal: stored answers, spent approvals and requests in progress, kept across runs in the
// state folder and changed only while journal.lock is held. Each host id has its own entries (one
// small file per request id and per approval id), so that a trust replaced and put back forgets
// nothing, and a pass reads and writes only the entries of the ids it is about. A journal.json an
// older helper kept moves into them on first use.
#pragma once

#include <cstdint>
#include <expected>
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
  // The host id whose requests the journal records; empty in a journal written before journals
  // were kept per host id.
  std::string host_id;
  std::map<std::string, Finished> finished;
  std::map<std::string, Approval> approvals;
  std::map<std::string, int64_t> running;
  // The boot each running mark was made in (kept beside the marks so that readers which know only
  // the marks still read the journal).
  std::map<std::string, std::string> running_boot_ids;
  // The highest IT-care record revision this host has been shown: an older record, still inside its
  // time, may not undo what a newer one said.
  std::optional<int64_t> record_revision;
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

// Every pass names the host id it works for (the trust in force when the request was checked).
Admission admit_request(const std::filesystem::path& folder, const std::string& host_id, const std::string& request_id,
                        const std::string& approval_id, int64_t now, const BootClock& clock = system_boot_clock());
// Where the answer of an action went. The answer slot ("answer-" + request id, written at
// admission at its full size and rewritten in place) keeps it when the journal cannot take it; the
// next admission of the request answers from the slot and moves the answer into the journal.
enum class Settled { journal, slot, lost };
Settled settle_request(const std::filesystem::path& folder, const std::string& host_id, const std::string& request_id,
                       const Outcome& outcome, int64_t after);
// Stores a journaled refusal unless the request id already has an answer or an action under way:
// a stored answer is the first one and stays. False when the journal could not be read or could
// not take the refusal: the request id is then not spent, and the refusal may not be the answer.
[[nodiscard]] bool record_refusal(const std::filesystem::path& folder, const std::string& host_id, const std::string& request_id,
                    const Outcome& outcome, int64_t now);
// Notes an authentic IT-care record's revision; gives the highest revision known before it (none
// when there was none). "journal_unavailable" / "journal_unreadable" on failure, "journal_locked"
// when the journal lock stayed held through its whole wait.
std::expected<std::optional<int64_t>, std::string> note_record_revision(const std::filesystem::path& folder,
                                                                        const std::string& host_id, int64_t revision);
// Under the journal lock, before the trust document names another host id: a journal.json an older
// helper kept moves into the entries of `host_id`, the host in force (one that cannot be read moves
// aside as it is, to parked_journal_name). "journal_unavailable" / "journal_unreadable" on failure.
std::expected<void, std::string> claim_journal(const std::filesystem::path& folder, const std::string& host_id);
// "journal-<host id>.json": where an unreadable journal.json of a host replaced is set aside.
std::string parked_journal_name(const std::string& host_id);
// Every stored entry of a host id (for inspection; the passes read only their own ids). Files that
// cannot be read are left out.
Journal read_host_journal(const std::filesystem::path& folder, const std::string& host_id);
// The marker an older helper wrote while it replaced the trust document ("journal.drop", naming the
// new host id); it tells that the journal it left belongs to the host before.
inline constexpr const char* legacy_drop_marker_name = "journal.drop";

inline constexpr std::size_t answer_slot_size = 4096;
std::filesystem::path answer_slot_path(const std::filesystem::path& folder, const std::string& request_id);

}  // namespace quelby::it_helper
