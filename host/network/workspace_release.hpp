// A computer still tied to another workspace: asking that workspace to let it go, and asking the
// host daemon to send a new company enrolment request.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::network {

inline constexpr std::string_view release_reason_text =
    "Someone at this computer asked to connect it to a different Quelby workspace.";
inline constexpr std::size_t max_release_reason_chars = 500;

// The reason sent with a release request: trimmed and cut to its limit.
std::string release_reason();

struct WorkspaceReleaseDeps {
  std::function<std::string()> base_url;
  std::function<std::optional<std::string>()> configured_host_id;
  // The host key, only in its proper form from a configuration private to this account.
  std::function<std::optional<std::string>()> configured_api_key;
  static WorkspaceReleaseDeps with_defaults(WorkspaceReleaseDeps given = {});
};

// The state word as a JSON string ("released", "declined", "asked", "no_key", "unsupported"), or
// the error text of the request.
std::expected<std::string, std::string> ask_other_workspace_to_release(const WorkspaceReleaseDeps& deps = {});

// {"enrollment": <company enrolment or null>}, or the error text.
std::expected<std::string, std::string> company_enrollment_again();

}  // namespace quelby::network
