// The command table: every command of the helper's wire, each name mapped to its handler.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "panestream-helper/helper_state.hpp"

namespace quelby::panestream {

// A handler writes its own reply lines; an error text becomes an "error" line.
using CommandResult = std::expected<void, std::string>;
using CommandHandler = CommandResult (*)(HelperState& state, const nlohmann::json& command);

struct CommandEntry {
  std::string_view name;
  CommandHandler handler;  // none while this build cannot serve the command
};

// Every command, in no particular order.
std::span<const CommandEntry> command_table();

// Runs the command named exactly (case and bytes) `name`; "unknown cmd: <name>" for any other.
CommandResult dispatch_command(HelperState& state, std::string_view name, const nlohmann::json& command);

}  // namespace quelby::panestream
