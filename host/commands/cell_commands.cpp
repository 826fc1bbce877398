// The steps of the Cell hosting, backup restore and voice install commands that come before their
// bodies: argument checks and the session lookup. The bodies belong to the Cell and voice features,
// which register them through the command services.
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
  // Each check goes in front of the feature's own body, where one is registered.
  auto wrap = [&table](const std::string& name, const std::function<Body(Body)>& checked) {
    auto it = table.find(name);
    if (it != table.end() && it->second) it->second = checked(it->second);
  };
  wrap("cell_backup_restore_hosted", [](Body restore) -> Body {
    return [restore](CommandCall& c) -> Answer {
      if (!is_hosted_backup_id(c.args.text("backupId"))) {
        return std::unexpected(
            foundation::native_text("native.cell_backup.backup_id_invalid", "Hosted Cell recovery backup ID is invalid"));
      }
      return restore(c);
    };
  });
  wrap("cell_hosting_start", [&s](Body body) {
    return after_session_check(s, "native.cell_setup.sign_in_to_start",
                               "Sign in before choosing this Host as your Vizavuru Dizo", std::move(body));
  });
  wrap("install_voice", [&s](Body body) {
    return after_session_check(s, "native.voice.sign_in_to_set_up", "Sign in to set up voice", std::move(body));
  });
}

}  // namespace quelby::commands
