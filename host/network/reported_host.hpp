// What the enrolment commands share: the refusal without a session, and the host id the host daemon reports for this computer, with "the daemon answered: no host" kept
// apart from "the daemon could not be asked", since only the first is a clear answer that a
// destructive step may follow.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace quelby::network {

// "sign in first [host_error:signed_out]": the refusal of a command that needs the owner's session.
std::string sign_in_first_error();

// GET /info: the non-empty `host_id`, none when the answer has none, or the request's error text.
std::expected<std::optional<std::string>, std::string> reported_host_id();

using ReportedHostId = std::function<std::expected<std::optional<std::string>, std::string>()>;

}  // namespace quelby::network
