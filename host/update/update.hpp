// The rules every update path shares: reading and ordering versions, telling the owner how a run
// ended, the shape of run ids and plans, the busy rule over the host daemon's note, and the update
// results with the status document the host daemon reads.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/foundation/native_error.hpp"
#include "host/records/update_runner.hpp"
#include "host/records/update_schedule.hpp"

namespace quelby::update {

// ---- versions -----------------------------------------------------------------------------------

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

// "major.minor.patch" after trimming white space; each part decimal, at most 64 bits, one optional
// leading "+". Anything else gives none.
std::optional<VersionTriple> parse_version_triple(std::string_view text);
// True only when both parse and `a` is the greater; a text that does not parse is never newer.
bool is_newer_version(std::string_view a, std::string_view b);

// Exactly three parts of 1 to 6 ASCII digits: the form of versions in requests and plans.
bool is_version_text(std::string_view text);
// 32 characters of 0-9 and a-f.
bool is_run_id(std::string_view text);
// 64 hexadecimal digits, either case.
bool is_sha256_text(std::string_view text);
// A plan the runner may act on: schema 1, a run id, an owner SID, version texts with the target
// newer than the previous version, and two digests.
bool check_update_plan(const records::Plan& plan);

// ---- what the owner is told ---------------------------------------------------------------------

// None when the run left a newer version than the running one installed; otherwise the message
// for the state and reason the updater reported.
std::optional<std::string> describe_update_result(std::string_view state, std::string_view reason,
                                                  std::string_view installed_version,
                                                  std::string_view running_version);
// The failure message: the reason cut to at most 64 ASCII letters, digits and "_", the running
// version and the path of the host's update log.
// A word a run ends with that the catalog says in the owner's words (an installer that failed its
// check, an update that could not be had, a runner that did not get to install it) is said so.
std::string update_failed_message(std::string_view reason, std::string_view running_version);
// The owner's words for such a word; none for a word that is not one of them.
std::optional<foundation::NativeError> update_reason_message(std::string_view reason);
// The owner's words for a run held up before it could end, with the word of why; none for a word
// the catalog does not say (nothing the owner could read is shown then).
std::optional<std::string> update_held_up_message(std::string_view reason);

// ---- the busy rule ------------------------------------------------------------------------------

inline constexpr std::string_view busy_secure_access_session = "secure_access_session";
inline constexpr std::string_view busy_cell_migration = "cell_migration";
inline constexpr std::string_view busy_vm = "vm_busy";
inline constexpr std::string_view busy_agent = "agent_busy";
// A recent agent holds an update only while its end is further away than this.
inline constexpr std::uint64_t agent_recent_horizon_seconds = 1800;

// The reasons of a note that reads as an inhibitor and is fresh: dated at most 60 s ahead of now
// and younger than 600 s.
std::optional<std::vector<std::string>> fresh_inhibitor_reasons(std::string_view note, std::uint64_t now);
// The first reason, in list order, that holds an update by itself.
std::optional<std::string> find_blocking_reason(const std::vector<std::string>& reasons);
// The busy word for the note at `now`, with `horizon` the window end (now when the update drains).
std::optional<std::string> host_busy_reason(std::string_view note, std::uint64_t now, std::uint64_t horizon);
// The busy word a reason stands for: the three named words map to themselves, all else to vm_busy.
std::string busy_reason_name(std::string_view reason);

// ---- results and the status document ------------------------------------------------------------

records::TimerResult waiting_result(std::uint64_t request, std::string reason, std::string installed_version,
                                    std::uint64_t window_end);
records::TimerResult failed_result(std::uint64_t request, std::string state, std::string reason,
                                   std::string installed_version);
records::TimerResult agent_down_result(std::uint64_t request, std::string target_version);

// The code of the status document's last_event for a result, none when the result is no event.
std::optional<std::string> result_event_code(const records::TimerResult& result);
// The sequence number that follows the one in the current status document's last_event: its seq
// plus 1 when that is a non-negative integer, otherwise 1.
std::uint64_t next_event_seq(std::string_view current_status);
// The status document for the host daemon (keys in byte order when written).
nlohmann::json update_status_document(const records::TimerResult& result, std::string_view target_version,
                                      std::uint64_t now, std::uint64_t seq);

// Whole seconds since 1970; 0 when the clock reads earlier.
std::uint64_t unix_now();

}  // namespace quelby::update
