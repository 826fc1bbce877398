// The command dispatcher as the shell's invoke handler: every application command that passed the
// access table goes to it, and a name it does not know is answered "Command <name> not found".
#pragma once

#include "host/commands/command_services.hpp"
#include "host/shell/app_shell.hpp"

namespace quelby::shell {

// The shell's own parts of the command services: exit, tray, pending update check, label texts.
commands::CommandServices shell_command_services(AppShell& app);

// `services` are completed with the shell's parts where they are unset. The handler keeps what it
// needs alive; `app` must outlive it.
InvokeHandler command_dispatcher(AppShell& app, commands::CommandServices services = {});

}  // namespace quelby::shell
