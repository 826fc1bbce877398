// The steps of the Cell hosting, backup restore and voice install commands that come before their
// bodies: argument checks and the session lookup. The bodies belong to the Cell and voice features;
// until those are part of the build, a call that passes the checks answers the coded
// "not available" error.
#include "host/clients/coordinator.hpp"
#include "host/commands/command_bodies.hpp"
#include "host/foundation/messages.hpp"

namespace quelby::commands {

inline constexpr std::string_view backup_id_prefix = "cellbackup_";
inline constexpr std::size_t backup_id_length = 43;

bool is_hosted_backup_id(std::string_view id) {
  if (id.size() != backup_id_length || !id.starts_with(backup_id_prefix)) return false;
  // The identifier names the backup in coordinator paths; only URL-safe characters may follow.
  for (char c : id.substr(backup_id_prefix.size())) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// Wraps a feature's body so it runs only after a session exists; `missing` is said otherwise.
Body after_session_check(const ServicesPtr& s, std::string key, std::string english, Body body) {
  return [s, key = std::move(key), english = std::move(english), body = std::move(body)](CommandCall& c) -> Answer {
    if (!clients::stored_session_token(s->service_url())) return std::unexpected(foundation::native_text(key, english));
    return body(c);
  };
}

}  // namespace

void add_cell_commands(BodyTable& table, const ServicesPtr& s) {
  Body restore = table["cell_backup_restore_hosted"];
  table["cell_backup_restore_hosted"] = [restore](CommandCall& c) -> Answer {
    if (!is_hosted_backup_id(c.args.text("backupId"))) {
      return std::unexpected(
          foundation::native_text("native.cell_backup.backup_id_invalid", "Hosted Cell recovery backup ID is invalid"));
    }
    return restore(c);
  };
  table["cell_hosting_start"] =
      after_session_check(s, "native.cell_setup.sign_in_to_start",
                          "Sign in before choosing this Host as your Vizavuru Dizo", table["cell_hosting_start"]);
  table["install_voice"] =
      after_session_check(s, "native.voice.sign_in_to_set_up", "Sign in to set up voice", table["install_voice"]);
}

}  // namespace quelby::commands
