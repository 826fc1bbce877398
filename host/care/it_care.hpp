// IT care on the host: the business that provides it, the fix-helper and network-watch switches,
// the conversion to a computer of the business's workspace, the ownership recorded in the host
// controls, and the IT help session the owner may end. Every failure of a coordinator call is a
// bare "it_care_<reason>" code that the interface turns into text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/records/host_controls.hpp"

namespace quelby::care {

inline constexpr std::chrono::milliseconds business_name_limit{10'000};
inline constexpr std::chrono::milliseconds it_care_call_limit{20'000};
// The business name the interface shows is cut to this many characters.
inline constexpr std::size_t business_name_max_chars = 80;

// The ways a conversion can fail, in the order the interface knows them.
enum class ConversionFailure {
  signed_out,
  not_registered,
  not_owner,
  other_workspace,
  wrong_host_key,
  host_not_active,
  host_agent_on,
  unavailable,
  failed,
};
// "it_care_" and the failure's name.
std::string conversion_failure_code(ConversionFailure failure);

// ---- reading answers ---------------------------------------------------------------------------

// The business name of a business-name answer: "name", else "business"."name", white space runs
// made single blanks, at most 80 characters; none when absent, not text or blank.
std::optional<std::string> business_name_from_answer(const nlohmann::json& value);
// The answer of a setting call: the new value, or an "it_care_…" code.
std::expected<bool, std::string> it_care_error_code(std::uint16_t status, std::string_view body, std::string_view key);
// The answer of the conversion: the ownership "workspace", or why it failed.
std::expected<std::string, ConversionFailure> conversion_answer(std::uint16_t status, std::string_view body);

// ---- the interface's commands (each answers JSON text or an error text) -------------------------

using Answer = std::expected<std::string, std::string>;

Answer it_care_business_name(std::string_view base);
// `key` is "fix_helper" or "network_watch".
Answer it_care_set_setting(std::string_view base, std::string_view key, bool on);
Answer it_care_convert_to_workspace(std::string_view base);

// The setting call itself: the new value or an "it_care_…" code.
std::expected<bool, std::string> put_it_care_setting(std::string_view base, std::string_view token,
                                                     std::string_view host_id, std::string_view key, bool on);

// ---- the recorded ownership --------------------------------------------------------------------

// The ownership to write into `current`, none when there is nothing to write (no IT care in the
// controls, or the same ownership already there).
std::optional<std::string> ownership_to_record(std::string_view ownership, const records::HostControls& current);
// Records "person" or "workspace" in the host daemon's controls; any other value does nothing.
// Failures of the write are logged once (to the application log unless `log` is given) and leave
// the remembered ownership as it was.
using LogLine = std::function<void(std::string_view)>;
void record_it_care_ownership(const std::optional<std::string>& ownership, const LogLine& log = {});
void remember_it_care_ownership(std::string_view ownership);
// The ownership recorded last by this process.
std::optional<std::string> recorded_it_ownership();
// For the host status: when the coordinator's ownership differs from the one recorded last (or
// none was), starts the recording as a background task and answers true; nothing otherwise.
// `start` runs the task; by default on the process-wide runtime.
bool record_it_care_ownership_if_changed(const std::optional<std::string>& reported,
                                         const std::function<void(std::function<void()>)>& start = {});
void forget_recorded_it_ownership_for_testing();

// ---- the IT help session -----------------------------------------------------------------------

Answer stop_it_help();
Answer it_network_confirm();
// The tray's stop item: stops the session; a failure goes to standard error only.
void stop_it_help_from_tray();

}  // namespace quelby::care
