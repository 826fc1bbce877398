// The host's own agent: the host id and controls the other commands share, ensuring an agent on
// this computer (wake the workspace, hire, resume, park), the host daemon's agent endpoints, the
// controls and take-turns, the room and availability views, local AI and the connect goal.
// Every body is a blocking call meant for a command task; coordinator requests are bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/clients/json_text.hpp"
#include "host/records/answers.hpp"
#include "host/records/host_controls.hpp"
#include "platform/clock.hpp"

namespace quelby::agents {

// A command's answer: compact JSON text, or the error text for the interface.
using Answer = std::expected<std::string, std::string>;

// A stalled coordinator must not hold a command for ever; a request gets this long in total.
inline constexpr std::chrono::seconds coordinator_request_limit{30};
// Shortens the limit so a test of a stalled coordinator need not wait the whole of it.
void set_coordinator_request_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

// ---- shared with the command surface ---------------------------------------------------------

std::expected<std::string, std::string> enrolled_host_id();
std::expected<records::HostControls, std::string> set_host_controls(const records::HostControls& proposed,
                                                                    const records::HostControls& expected);

// ---- ensure, wake, hire ----------------------------------------------------------------------

inline constexpr std::string_view placement_kind_windows = "windows";
inline constexpr std::chrono::seconds wake_poll_interval{2};
inline constexpr std::chrono::seconds wake_limit{90};
inline constexpr std::chrono::milliseconds purpose_check_pause{800};
inline constexpr int purpose_check_attempts = 3;

enum class WakeOutcome { awake, starting };

std::expected<WakeOutcome, std::string> wake_workspace(std::string_view base, std::string_view token,
                                                       platform::Clock& clock);
std::expected<records::EnsureHostAgentResult, std::string> hire_host_agent(
    std::string_view base, std::string_view token, std::string_view host_id, std::string_view placement_kind,
    std::string_view display_name, std::string_view slug, const std::optional<std::string>& purpose,
    platform::Clock& clock);
std::expected<records::EnsureHostAgentResult, std::string> run_ensure_host_agent(
    std::string_view base, const std::optional<std::string>& purpose, std::optional<bool> create,
    const std::optional<std::string>& remembered, platform::Clock& clock);

Answer ensure_host_agent(std::string_view base, const std::optional<std::string>& purpose,
                         std::optional<bool> create, const std::optional<std::string>& remembered,
                         platform::Clock& clock);
// A name an Agent command acts on (the Agent placed here, the model set up for it), as the command
// uses it and as the owner's consent dialog shows it: the text given without the blanks around it;
// none when nothing is left or it is longer than any name Quelby gives.
std::optional<std::string> agent_command_name(std::string_view given);
Answer retry_host_agent_setup(std::string_view base, std::string_view agent);
Answer park_host_agent(std::string_view base, const std::optional<std::string>& remembered);

// ---- the host daemon's agent and controls endpoints ------------------------------------------

Answer host_agent_status();
Answer prepare_host_agent();
Answer host_agent_turn_on();
Answer host_controls();
Answer set_take_turns(bool enabled, std::optional<std::uint8_t> running_at_once);
Answer host_auth_state();

// ---- views -----------------------------------------------------------------------------------

inline constexpr std::chrono::seconds view_cache_fresh{30};

Answer host_room(std::string_view base, platform::Clock& clock);
Answer agents_availability(std::string_view base, platform::Clock& clock);
Answer host_agent_physical(std::string_view base, std::string_view name);
// Empties both view caches (tests only).
void reset_view_caches_for_testing();

// ---- local AI --------------------------------------------------------------------------------

Answer trained_models_here();
Answer host_agent_ai(std::string_view base, std::string_view agent);
Answer local_ai_offer(std::string_view base, std::string_view agent);
Answer set_up_local_ai(std::string_view base, std::string_view agent, std::string_view catalog_model_id);

// ---- connect goal ----------------------------------------------------------------------------

// The goal is taken in every case; it is answered only on a computer that is neither enrolled
// nor linked to the service.
Answer take_connect_goal(const std::function<std::optional<std::string>()>& take_pending_goal,
                         const std::function<bool()>& is_linked_to_service);

// ---- the whole-value JSON reader the pass-through answers use ----------------------------------

using clients::read_whole_json;

}  // namespace quelby::agents
