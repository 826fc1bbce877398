// Small pieces the agent command bodies share.
#pragma once

#include <string>

#include "host/clients/coordinator.hpp"
#include "host/common/account_messages.hpp"

namespace quelby::agents::detail {

// The being-removed text tagged "removing".
std::string removal_text();
// "sign in first" tagged "signed_out".
std::string sign_in_first();
// Every coordinator request a body sends on this thread ends within the limit; a stalled one
// comes back as "no answer" (status 0), which the callers already word as a network failure.
clients::ScopedRequestLimit bounded_requests();
// The owner's message of a failed coordinator request: its localised detail, else its detail.
std::string coordinator_message(const common::ApiError& error);

}  // namespace quelby::agents::detail
