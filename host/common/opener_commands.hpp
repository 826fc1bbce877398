// Bodies of the small interface commands that open pages of the service's web application in
// the owner's browser, open a control panel, or answer that their real work exists only on
// another system; and three helpers other features call: `open_url`, `release_request_status`
// and `local_network_permission_json`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/common/app_handle.hpp"
#include "host/foundation/local_network.hpp"
#include "host/records/answers.hpp"

namespace quelby::common {

using OpenResult = std::expected<void, std::string>;

// Hands an https address (or a "vnc:" screen address of an agent computer) to the system's
// default handler; any other scheme is refused before it reaches the system.
OpenResult open_url(AppHandle& app, std::string_view url);

// The pages; `service_url` is the built-in web application address unless a test gives another.
struct OpenerPages {
  std::string service_url;
  std::string downloads_url;
  static OpenerPages built_in();
};

OpenResult open_coordinator_ui(AppHandle& app, const OpenerPages& pages = OpenerPages::built_in());
OpenResult open_models_ui(AppHandle& app, const OpenerPages& pages = OpenerPages::built_in());
OpenResult open_signup_ui(AppHandle& app, const std::optional<std::string>& goal,
                          const OpenerPages& pages = OpenerPages::built_in());
OpenResult open_agent_chat_ui(AppHandle& app, const std::optional<std::string>& agent,
                              const OpenerPages& pages = OpenerPages::built_in());
// `configured_host_id` is the host id of the per-user host configuration, when there is one.
OpenResult open_hire_agent_ui(AppHandle& app, const std::optional<std::string>& configured_host_id,
                              const OpenerPages& pages = OpenerPages::built_in());
OpenResult open_host_settings_ui(AppHandle& app, const std::optional<std::string>& configured_host_id,
                                 const OpenerPages& pages = OpenerPages::built_in());
OpenResult open_agent_settings_ui(AppHandle& app, std::string_view agent,
                                  const OpenerPages& pages = OpenerPages::built_in());
OpenResult open_voice_settings(AppHandle& app, const OpenerPages& pages = OpenerPages::built_in());
OpenResult open_connected_applications_ui(AppHandle& app, const OpenerPages& pages = OpenerPages::built_in());
OpenResult open_download_page(AppHandle& app, const OpenerPages& pages = OpenerPages::built_in());

// The address open_agent_settings_ui opens: "<service>/agents/<agent as one segment>?profile=apps".
std::expected<std::string, std::string> agent_settings_url(std::string_view service_url, std::string_view agent);

// Starts "control.exe /name Microsoft.BitLockerDriveEncryption" without waiting for it.
OpenResult open_bitlocker_settings();
// Never succeeds here: the settings panes exist only on macOS.
OpenResult open_privacy_settings(std::string_view pane);
// The step does not apply here; `host_profile` is the effective host profile.
records::HostPreflight linux_host_preflight(std::string_view host_profile);

// The coordinator's answer to a release request, or why there is none.
struct ReleaseRequestOutcome {
  enum class Kind { answer, no_host_key, unsupported, error };
  Kind kind = Kind::answer;
  std::optional<std::string> status;
  std::optional<std::string> decommission_state;
  std::string error;
};

// "released", "declined", "asked", "no_key", "unsupported", or the error text.
std::expected<std::string, std::string> release_request_status(const ReleaseRequestOutcome& outcome);

// "\"allowed\"", "\"blocked\"", "\"unknown\"" or "\"not_applicable\"".
std::string local_network_permission_json(foundation::LocalNetworkPermission permission);

}  // namespace quelby::common
