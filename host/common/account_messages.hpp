// Texts the owner sees when the coordinator refuses a change to this host (sharing, take-turns,
// local AI, the host's own agent, registration); the members enrolment adds to its answer; the
// persona the host's own agent is hired with; and a few probes (a golden image's download
// progress, a tool's version, a signal for a failed Linux-image synchronisation).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelby::common {

// A coordinator request that did not succeed, as the feature commands hold it.
struct ApiError {
  std::string detail;
  std::optional<std::string> detail_code;
  // The service's own translation of the detail ("detail_localized").
  std::optional<std::string> detail_localized;
  // From the error-code response header.
  std::optional<std::string> header_code;
  // 0 when no HTTP answer arrived; `transport_error` then says why.
  std::uint16_t status = 0;
  std::string transport_error;
  bool operator==(const ApiError&) const = default;
};

std::string sharing_error_message(const ApiError& error);
std::string take_turns_error_message(const ApiError& error);
std::string local_ai_error_message(const ApiError& error);
std::string host_agent_error_message(const ApiError& error, std::string_view computer);
// The text for a 409 answer to the registration request "/me/hosts".
std::string host_registration_error(std::string_view body);

// Why private-network enrolment is put off.
struct NetworkDeferral {
  std::string state;  // "approval", "unavailable" or "provisioning"
  std::optional<std::string> message;
  std::optional<std::uint64_t> retry_after;
  bool operator==(const NetworkDeferral&) const = default;
};

void add_deferred_network_status(nlohmann::json& value, const std::optional<NetworkDeferral>& deferral);

// The outcome of one step of setting up home network protection.
struct StepOutcome {
  enum class State { not_run, failed, done };
  State state = State::not_run;
  std::string error;  // for failed
};

void add_home_network_protection_status(nlohmann::json& value, const StepOutcome& prepare, const StepOutcome& install);

// Stores that the host's private-network enrolment waits for approval (not complete, deferred,
// state "approval") through `store_deferral`, which returns its failure text.
using DeferralStore = std::function<std::expected<void, std::string>(std::string_view host_id, std::string_view state)>;
std::expected<NetworkDeferral, std::string> defer_network_enrollment_approval(std::string_view host_id,
                                                                              const DeferralStore& store_deferral);

std::optional<NetworkDeferral> private_network_setup_detail(std::uint16_t status, std::string_view body);

// The object the hire request of the host's own agent sends (members in sorted order).
nlohmann::json host_agent_persona(std::string_view agent_id, std::string_view display_name,
                                  std::string_view placement_kind, std::string_view host_id,
                                  const std::optional<std::string>& persona_kind);

// The signal "host_app.linux_image.sync_failed" with the Linux-image stage and, when the text
// names one, the HTTP status.
void record_linux_image_sync_failure(std::string_view failure, std::string_view stage);

// The first token that reads as a version "1.2.3" (optionally "-quelby.<digits>"), leading "v"s
// removed.
std::optional<std::string> find_version_token(std::string_view output);

// The host that restore images must come from.
inline constexpr std::string_view software_update_download_host = "updates.cdn-apple.com";

// {"percent", "receivedBytes", "totalBytes"} for the catalog entry of that version and build, from
// the file (or its ".part") in the download folder; none when the catalog does not name a usable
// download.
std::optional<nlohmann::json> golden_image_download_progress(
    std::string_view catalog, const std::filesystem::path& download_dir, std::string_view version,
    std::string_view build, std::string_view download_host = software_update_download_host);

}  // namespace quelby::common
