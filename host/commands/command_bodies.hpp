// Shared pieces of the command body groups: answer writers and the registration of each group.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/commands/command_services.hpp"

namespace quelby::commands {

using ServicesPtr = std::shared_ptr<const CommandServices>;

inline Answer null_answer() { return std::string("null"); }
inline Answer json_answer(const nlohmann::json& value) { return value.dump(); }
inline Answer text_answer(const std::string& text) { return nlohmann::json(text).dump(); }
// A body's text result, or its error text unchanged.
inline Answer text_or_error(const std::expected<std::string, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return text_answer(*result);
}
// "cellbackup_" and 32 URL-safe characters.
bool is_hosted_backup_id(std::string_view id);
// The host status written for the interface.
Answer host_status_answer(const CommandServices& services, common::AppHandle& app);

void add_session_commands(BodyTable& table, const ServicesPtr& services);
void add_host_agent_commands(BodyTable& table, const ServicesPtr& services);
// The host-agent feature's bodies (host/agents).
void add_agent_commands(BodyTable& table, const ServicesPtr& services);
void add_cell_commands(BodyTable& table, const ServicesPtr& services);
void add_setup_commands(BodyTable& table, const ServicesPtr& services);
void add_opening_commands(BodyTable& table, const ServicesPtr& services);
void add_state_commands(BodyTable& table, const ServicesPtr& services);
void add_uninstall_commands(BodyTable& table, const ServicesPtr& services);
void add_feature_commands(BodyTable& table, const ServicesPtr& services);
void add_computer_commands(BodyTable& table, const ServicesPtr& services);
// The enrollment feature's bodies (host/network).
void add_network_commands(BodyTable& table, const ServicesPtr& services);
// The update feature's bodies (host/update).
void add_update_commands(BodyTable& table, const ServicesPtr& services);
// IT care, the procedure copilot and window sharing (host/care).
void add_care_commands(BodyTable& table, const ServicesPtr& services);

}  // namespace quelby::commands
