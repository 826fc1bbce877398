// Connect links: a page of the service starts the owner's journey on this computer with a
// link of the application's own scheme that names what the owner came for. The link arrives as
// a command-line argument, either of this start or of a second start handed over to us.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/shell/app_shell.hpp"
#include "host/shell/connect_link_text.hpp"

namespace quelby::shell {

// Accepted links show the main window; on a computer that is not linked to the service yet the
// goal is kept for the interface and "host://connect-goal" tells it so. Refused links are only
// reported on standard error. `linked_to_service` answers whether this computer is linked.
void handle_connect_link(AppShell& app, std::string link,
                         const std::function<bool()>& linked_to_service);

// The goal kept for the interface, emptied by the taking.
std::optional<ConnectGoal> take_pending_connect_goal();

}  // namespace quelby::shell
