// Every command a page sends passes here: the access check against the compiled table, then
// either one of the shell's built-in commands or the application's invoke handler.
#pragma once

#include "host/manifest/application_context.hpp"
#include "host/shell/app_shell.hpp"

namespace quelby::shell {

// Answers `responder` exactly once, unless the invoke handler takes the responder over.
void route_command(AppShell& shell, const manifest::ApplicationContext& context,
                   const InvokeRequest& request, Responder responder,
                   const InvokeHandler& handler);

}  // namespace quelby::shell
