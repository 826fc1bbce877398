// The maintenance actions: what each does over the System, when it may run (business hours and the
// away test), and how tool results become answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "it-helper/json.hpp"
#include "it-helper/outcome.hpp"
#include "it-helper/system.hpp"

namespace quelby::it_helper {

struct ActionContext {
  EnvPairs base_environment;  // the ten pairs every started program gets, in order
  const System* system = nullptr;
  Platform platform = Platform::windows;
  std::string windows;  // the Windows folder, read once
  // Why the first of the action's programs whose end could not be learnt has no known end, in its
  // wait's words: the detail of a failure that has none of its own.
  mutable std::string end_unknown;
};

struct ActionRequest {
  std::string request_id;
  std::string action;
  std::optional<Json> business_hours;
  bool away_only = false;
};

struct BitLockerStatus {
  std::string volume;
  std::string protection;
  std::string recovery;
  bool tpm = false;
  bool tpm_protector = false;
};

// Seven days, Monday first; each a list of (open, close) minute pairs.
using BusinessHours = std::array<std::vector<std::pair<uint16_t, uint16_t>>, 7>;

// Path text rules shared by the actions. A folder in Windows form ("C:\Windows") is joined with
// "\", one in the form of this machine ("/…") with "/".
std::string join_path(std::string_view folder, std::string_view name);
std::string system32_tool(std::string_view windows, std::string_view name);
std::string system_drive(std::string_view windows);
EnvPairs base_environment(std::string_view windows);
ActionContext make_action_context(const System& system);

ProcessOutput run_tool(const ActionContext& context, const std::string& program, const std::vector<std::string>& args,
                       const EnvPairs& extra, uint64_t timeout_seconds);
// UTF-16LE of the script, in standard base64.
std::string encode_powershell_command(std::string_view script);
ProcessOutput run_powershell(const ActionContext& context, std::string_view script, uint64_t timeout_seconds);
std::optional<Json> read_last_json_line(std::string_view output);

extern const char* const update_script;
extern const char* const bitlocker_status_script;

Outcome install_os_updates(const ActionContext& context);
Outcome updates_outcome(const ProcessOutput& run);
Outcome restart_print_queue(const ActionContext& context);
std::optional<BitLockerStatus> read_bitlocker_status(const ActionContext& context);
std::optional<BitLockerStatus> bitlocker_status_from(const ProcessOutput& run);
Outcome network_reset_outcome(bool renewed, bool flushed);
Outcome restart_outcome(const ProcessOutput& run);
std::string restart_marker_path(const ActionContext& context, const std::string& request_id);
// The marker's text: the time the restart was ordered and, on a second line, the boot it was
// ordered in (when the machine names its boots).
std::string restart_marker_text(const ActionContext& context);
std::optional<uint16_t> parse_time_of_day(std::string_view text);

BusinessHours default_business_hours();
BusinessHours parse_business_hours(const std::optional<Json>& member);
bool within_business_hours(const BusinessHours& hours, LocalTime time);
// True when the session table shows somebody who used the computer in the last 30 minutes, or a
// line that cannot be read.
bool session_table_in_use(std::string_view table);
std::optional<Outcome> check_away_window(bool away_only, const BusinessHours& hours, const ActionContext& context);

Outcome restart_with_notice(const ActionContext& context, const std::string& request_id, bool away_only,
                            const BusinessHours& hours);
Outcome run_clean_up(const ActionContext& context);
Outcome run_action(const System& system, const ActionRequest& request, bool escrowed);
// The BitLocker marker (the time encryption was turned on) and the digest of the recovery key last
// handed out for escrow, in the state folder.
inline constexpr const char* bitlocker_marker_name = "bitlocker-started";
inline constexpr const char* escrow_digest_name = "bitlocker-escrow";
// "sha256:" and the hex digest of the key text; the key itself is never stored.
std::string recovery_key_digest(std::string_view key);
// What the escrow file holds once `key` was handed out in the answer to `request_id`: the request
// id, a space and the key's digest.
std::string escrow_record(const std::string& request_id, std::string_view key);

// A restart answer ("restart_scheduled", "restarted") whose marker stays until the answer is
// stored in the journal; then forget_restart_marker removes it.
bool is_ordered_restart(const Outcome& result);
void forget_restart_marker(const System& system, const std::string& request_id);

}  // namespace quelby::it_helper
