#include "host/manifest/command_access.hpp"

#include <nlohmann/json.hpp>

#include "host/records/host_controls.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace quelby::manifest {
namespace {

// What the application grants, as permission identifiers per facility. Every "allow-<name>"
// allows exactly the command <name> (hyphens read as underscores); the facilities' default sets
// are spelled out so the resolved table cannot drift with a catalog.
struct GrantedPermissions {
  std::string_view facility;
  std::vector<std::string_view> permissions;
};

const std::vector<GrantedPermissions>& granted_permissions() {
  static const std::vector<GrantedPermissions> granted = {
      {"path",
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"window",
       {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position",
        "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen",
        "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated",
        "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
        "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
        "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point",
        "allow-available-monitors", "allow-cursor-position", "allow-theme",
        "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
        "allow-internal-toggle-maximize",
        // beyond the default set: the interface shows, hides, focuses and drags its window
        "allow-hide", "allow-show", "allow-set-focus", "allow-start-dragging"}},
      {"webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"app",
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
        "allow-supports-multiple-windows"}},
      {"image",
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"resources", {"allow-close"}},
      {"menu",
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
        "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default",
        "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
        "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
      {"tray",
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon",
        "allow-set-menu", "allow-set-tooltip", "allow-set-title", "allow-set-visible",
        "allow-set-temp-dir-path", "allow-set-icon-as-template",
        "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
      {"dialog", {"allow-message", "allow-save", "allow-open"}},
      {"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
  };
  return granted;
}

// Permissions that stand for something other than the command their name spells.
std::optional<std::string> command_of_permission(std::string_view facility,
                                                 std::string_view permission) {
  if (facility == "opener" && permission == "allow-default-urls") return std::nullopt;
  if (facility == "dialog" && (permission == "allow-ask" || permission == "allow-confirm")) {
    return "message";
  }
  std::string command(permission.substr(std::string_view("allow-").size()));
  std::replace(command.begin(), command.end(), '-', '_');
  return command;
}

ScopeLists opener_default_urls() {
  ScopeLists scope;
  for (std::string_view pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    scope.allow.push_back(nlohmann::json{{"url", pattern}}.dump());
  }
  return scope;
}

bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  bool origin_ok = grant.origin.local
                       ? caller.app_content
                       : !caller.app_content &&
                             wildcard_match(grant.origin.remote_url_pattern, caller.url);
  if (!origin_ok) return false;
  auto any = [](const std::vector<std::string>& patterns, const std::string& label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return wildcard_match(p, label); });
  };
  return any(grant.window_labels, caller.window_label) ||
         any(grant.webview_labels, caller.webview_label);
}

bool scope_entry_matches(const std::string& entry_json, std::string_view url) {
  auto entry = nlohmann::json::parse(entry_json, nullptr, false);
  if (!entry.is_object()) return false;
  auto it = entry.find("url");
  return it != entry.end() && it->is_string() &&
         wildcard_match(it->get_ref<const std::string&>(), url);
}

}  // namespace

CommandAccessTable build_command_access_table() {
  const CommandGrant grant{GrantOrigin{true, {}}, {"main", "apprentice"}, {}, std::nullopt};
  CommandAccessTable table;
  for (const auto& [facility, permissions] : granted_permissions()) {
    for (std::string_view permission : permissions) {
      if (auto command = command_of_permission(facility, permission)) {
        std::string name = "plugin:" + std::string(facility) + "|" + *command;
        table.allowed_commands[name].push_back(grant);
      } else {
        auto& scope = table.facility_scopes[std::string(facility)];
        auto extra = opener_default_urls();
        scope.allow.insert(scope.allow.end(), extra.allow.begin(), extra.allow.end());
      }
    }
  }
  return table;
}

std::optional<BuiltinCommand> parse_builtin_command(std::string_view name) {
  if (!name.starts_with(builtin_command_prefix)) return std::nullopt;
  std::string_view rest = name.substr(builtin_command_prefix.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return BuiltinCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

std::expected<void, std::string> check_command_access(const CommandAccessTable& table,
                                                      std::string_view name,
                                                      const Caller& caller) {
  bool builtin = name.starts_with(builtin_command_prefix);
  if (!builtin && caller.app_content) return {};
  auto matches = [&](const auto& map) {
    auto it = map.find(name);
    if (it == map.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const CommandGrant& g) { return grant_matches(g, caller); });
  };
  if (matches(table.denied_commands) || !matches(table.allowed_commands)) {
    return std::unexpected(command_not_allowed_text(name));
  }
  return {};
}

namespace {

enum class ConsentWhen { always, enabling, approving, widening, choosing, replacing };

struct ConsentEntry {
  std::string_view command;
  ConsentWhen when;
  ConsentQuestion question;
  // For `enabling`: the flag argument that turns the thing on. For `choosing`: the argument that
  // names the choice. For `replacing`: the flag that makes the command replace what it would
  // otherwise refuse to touch; the entry after it asks when the flag is not set.
  std::string_view flag = "enabled";
  // For `choosing`: the one choice that lets nobody more in; every other value asks.
  std::string_view narrowest = {};
};

// Every command whose effect the owner must have chosen. The rest of the command table reads
// state, starts what the owner can stop or undo from the window or the tray (checks, downloads,
// installs of the host's own parts), turns things off, or is refused to the page altogether.
constexpr ConsentEntry consent_entries[] = {
    {"factory_uninstall_start", ConsentWhen::always,
     {"native.consent.factory_uninstall_start",
      "Remove Quelby Host and its data from this computer? This cannot be undone."}},
    {"enroll_host", ConsentWhen::always,
     {"native.consent.enroll_host", "Enroll this computer in your workspace, so its Agents can work here?"}},
    {"decommission_start", ConsentWhen::always,
     {"native.consent.decommission_start", "Decommission this computer? It leaves your workspace and its Agents stop working here."}},
    {"vm_delete_local", ConsentWhen::always,
     {"native.consent.vm_delete_local", "Delete this agent computer and everything on it?"}},
    {"cell_hosting_start", ConsentWhen::always,
     {"native.consent.cell_hosting_start", "Move your workspace to this computer?"}},
    {"cell_hosting_return_to_managed", ConsentWhen::always,
     {"native.consent.cell_hosting_return_to_managed", "Move your workspace back to managed hosting?"}},
    {"cell_hosting_purge_managed_source", ConsentWhen::always,
     {"native.consent.cell_hosting_purge_managed_source", "Delete the earlier copy of your workspace? This cannot be undone."}},
    {"cell_backup_restore_discard", ConsentWhen::always,
     {"native.consent.cell_backup_restore_discard",
      "Discard this restore? What was restored goes; a workspace that ran on this computer before it comes back "
      "with everything it saved."}},
    {"cell_backup_restore_hosted", ConsentWhen::replacing,
     {"native.consent.cell_backup_replace_served",
      "Replace your workspace on this computer with this backup? Everything it saved since the backup was made is "
      "lost. This cannot be undone."},
     "replaceServedCell"},
    {"cell_backup_restore_hosted", ConsentWhen::always,
     {"native.consent.cell_backup_restore_hosted", "Restore your workspace from this backup? What it holds now is replaced."}},
    {"cell_backup_recovery_code", ConsentWhen::always,
     {"native.consent.cell_backup_recovery_code", "Show your backup recovery code? Anyone who has it can open your backups."}},
    {"apprentice_run_action", ConsentWhen::approving,
     {"native.consent.apprentice_run_action", "Let the Agent carry out this procedure on this computer?"}},
    {"set_login_item", ConsentWhen::enabling,
     {"native.consent.set_login_item", "Open Quelby Host each time you sign in to this computer?"}},
    {"set_auto_update", ConsentWhen::enabling,
     {"native.consent.set_auto_update", "Install Quelby Host updates automatically?"}},
    {"show_storage_recovery_key", ConsentWhen::always,
     {"native.consent.show_storage_recovery_key",
      "Show the recovery key of this computer's encrypted storage? Anyone who has it can read the storage."}},
    {"guest_network_set", ConsentWhen::enabling,
     {"native.consent.guest_network_set", "Let agent computers reach the other devices on your home network?"},
     "allowLan"},
    {"update_host_controls", ConsentWhen::widening,
     {"native.consent.update_host_controls",
      "Let Agents see this computer's screen, use it or learn from your work, as the new settings allow?"}},
    {"plugin:opener|open_url", ConsentWhen::always,
     {"native.consent.open_url", "Open this address in your browser?"}},
    {"host_agent_turn_on", ConsentWhen::always,
     {"native.consent.host_agent_turn_on", "Use this computer as an Agent? An Agent then works directly on this computer."}},
    {"set_host_sharing", ConsentWhen::choosing,
     {"native.consent.set_host_sharing",
      "Share this computer with your whole workspace, so other people's Agents can use it too?"},
     "scope", "me"},
    {"it_care_set_fix_helper", ConsentWhen::enabling,
     {"native.consent.it_care_set_fix_helper",
      "Let IT fix problems on this computer? Your company's IT Agent can then make changes here."},
     "on"},
    {"it_care_set_network_watch", ConsentWhen::enabling,
     {"native.consent.it_care_set_network_watch", "Let IT watch the network this computer is on?"}, "on"},
    {"it_care_convert_to_workspace", ConsentWhen::always,
     {"native.consent.it_care_convert_to_workspace",
      "Hand this computer over to your workspace? The workspace then owns it, and its IT looks after it."}},
    {"retry_host_agent_setup", ConsentWhen::always,
     {"native.consent.retry_host_agent_setup", "Place this Agent on this computer, so it works here?"}},
    {"set_up_local_ai", ConsentWhen::always,
     {"native.consent.set_up_local_ai",
      "Set up the local AI model {model} for this Agent and switch the Agent's AI settings to it?"}},
    {"setup_golden_credential", ConsentWhen::always,
     {"native.consent.setup_golden_credential",
      "Show the sign-in details of the macOS base image for agent computers? Anyone who has them can sign in to those computers."}},
    {"setup_diagnostics_send", ConsentWhen::always,
     {"native.consent.setup_diagnostics_send", "Send this report about this computer's setup to Quelby?"}},
    {"apprentice_forget", ConsentWhen::always,
     {"native.consent.apprentice_forget",
      "Make the Agent forget everything it learned on this computer? This cannot be undone."}},
    {"apprentice_discard_lesson", ConsentWhen::always,
     {"native.consent.apprentice_discard_lesson",
      "Delete this lesson and what the Agent learned from it? This cannot be undone."}},
};

// True when the proposed host controls give Agents more than the record they were made from: a
// switch turned on, a grant that lasts longer, a learning mode that takes in more, a pause ended
// early, fewer apps left out of learning, pictures kept, more Agent computers, training with more
// room or hours, the computer handed to the workspace. The earlier record the page names is
// compared with the stored one by the host daemon, which refuses the change when they differ: a
// page cannot claim a setting was on already. Both records are read as the command reads them, so
// a member the page leaves out counts as the default the command gives it (training and private
// models are on unless said otherwise). A record this rule cannot read is the command's to refuse;
// asking first costs nothing.
bool controls_widen(const nlohmann::json& args) {
  auto proposed_it = args.find("controls");
  auto earlier_it = args.find("expectedControls");
  if (proposed_it == args.end() || earlier_it == args.end()) return true;
  const auto proposed_read = records::host_controls_from_value(*proposed_it);
  const auto earlier_read = records::host_controls_from_value(*earlier_it);
  if (!proposed_read || !earlier_read) return true;
  const records::HostControls& now = *proposed_read;
  const records::HostControls& before = *earlier_read;
  auto turned_on = [](bool after, bool earlier) { return after && !earlier; };
  auto optional_on = [](const std::optional<bool>& value) { return value.value_or(false); };
  if (turned_on(now.remote_view_enabled, before.remote_view_enabled) ||
      turned_on(now.remote_control_enabled, before.remote_control_enabled) ||
      turned_on(now.secure_host_access_enabled, before.secure_host_access_enabled) ||
      turned_on(now.oversight_enabled, before.oversight_enabled) ||
      turned_on(now.host_agent_enabled, before.host_agent_enabled) ||
      turned_on(now.apprentice_keep_thumbnails, before.apprentice_keep_thumbnails) ||
      turned_on(now.local_training_enabled, before.local_training_enabled) ||
      turned_on(now.private_inference_enabled, before.private_inference_enabled) ||
      turned_on(optional_on(now.partner_serving_enabled), optional_on(before.partner_serving_enabled)) ||
      turned_on(optional_on(now.it_health_report), optional_on(before.it_health_report)) ||
      turned_on(optional_on(now.it_help_sessions), optional_on(before.it_help_sessions))) {
    return true;
  }
  // Learning takes in more the further right its mode stands; a mode this rule does not know
  // counts as the widest.
  auto mode_rank = [](const std::string& mode) {
    return mode == "off" ? 0 : mode == "lessons" ? 1 : mode == "always" ? 2 : 3;
  };
  const int mode_now = mode_rank(now.apprentice_mode);
  if (mode_now > mode_rank(before.apprentice_mode)) return true;
  const bool learning = mode_now > 0;
  // A grant that counts only while its switch is on; 0 is a grant with no end, except for remote
  // semantic access, where 0 is none.
  if (now.remote_semantic_access_until > before.remote_semantic_access_until) return true;
  auto lasts_longer = [](std::uint64_t after, std::uint64_t earlier) {
    return earlier != 0 && (after == 0 || after > earlier);
  };
  if (now.oversight_enabled && lasts_longer(now.oversight_until, before.oversight_until)) return true;
  if (learning && lasts_longer(now.apprentice_until, before.apprentice_until)) return true;
  // A pause ended early (or cleared) while learning stays on lets the learning run sooner.
  if (learning && now.apprentice_paused_until < before.apprentice_paused_until) return true;
  // An app that was left out of learning and no longer is.
  if (learning) {
    for (const auto& app : before.apprentice_excluded_apps)
      if (std::ranges::find(now.apprentice_excluded_apps, app) == now.apprentice_excluded_apps.end()) return true;
  }
  // The host agent that works on the desktop sees more than one that only codes (any other word
  // is read as coding).
  if (now.host_agent_access == "desktop" && before.host_agent_access != "desktop") return true;
  // More Agent computers at once, or a profile that gives the computer over to them.
  if (now.slot_capacity > before.slot_capacity) return true;
  if (now.host_profile != "personal" && before.host_profile == "personal") return true;
  // The computer handed over to the workspace, whose IT then looks after it.
  if (now.it_ownership != before.it_ownership && now.it_ownership.value_or("person") != "person") return true;
  // Training with more room: a byte limit of 0 is none.
  for (auto member : {&records::HostControls::training_memory_limit_bytes,
                      &records::HostControls::training_disk_limit_bytes,
                      &records::HostControls::model_cache_limit_bytes}) {
    if (lasts_longer(now.*member, before.*member)) return true;
  }
  if (now.model_cache_min_free_bytes < before.model_cache_min_free_bytes) return true;
  // Training hours changed from a set window: an empty one is none, so any other window may be
  // wider.
  if (!before.training_window.empty() && now.training_window != before.training_window) return true;
  // The generations name the consent the owner gave; only the host daemon moves them on.
  if (now.secure_host_access_generation != before.secure_host_access_generation ||
      now.oversight_generation != before.oversight_generation ||
      now.apprentice_generation != before.apprentice_generation) {
    return true;
  }
  return false;
}

bool consent_applies(ConsentWhen when, std::string_view flag, std::string_view narrowest,
                     std::string_view args_json) {
  if (when == ConsentWhen::always) return true;
  auto args = nlohmann::json::parse(args_json, nullptr, false);
  // Only the flag the command itself reads as set: anything else runs the command without it.
  if (when == ConsentWhen::replacing) {
    if (!args.is_object()) return false;
    auto replace = args.find(flag);
    return replace != args.end() && replace->is_boolean() && replace->get<bool>();
  }
  // Arguments that cannot be read are refused by the command itself; asking costs nothing.
  if (!args.is_object()) return true;
  if (when == ConsentWhen::enabling) {
    auto enabled = args.find(flag);
    return enabled == args.end() || !enabled->is_boolean() || enabled->get<bool>();
  }
  if (when == ConsentWhen::choosing) {
    auto chosen = args.find(flag);
    return chosen == args.end() || !chosen->is_string() || chosen->get_ref<const std::string&>() != narrowest;
  }
  if (when == ConsentWhen::widening) return controls_widen(args);
  // Skipping a step or stopping the procedure needs no one's approval.
  auto action = args.find("action");
  if (action == args.end() || !action->is_string()) return true;
  const auto& word = action->get_ref<const std::string&>();
  return word != "skip" && word != "stop";
}

}  // namespace

std::optional<ConsentQuestion> consent_question(std::string_view name, std::string_view args_json) {
  for (const ConsentEntry& entry : consent_entries)
    if (entry.command == name) {
      if (consent_applies(entry.when, entry.flag, entry.narrowest, args_json)) return entry.question;
      // A replacing question stands before the command's everyday one.
      if (entry.when != ConsentWhen::replacing) return std::nullopt;
    }
  return std::nullopt;
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear enough for labels and URLs.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<void, std::string> check_opener_url(const CommandAccessTable& table,
                                                  std::string_view url) {
  auto refused = std::unexpected("Not allowed to open url " + std::string(url));
  auto it = table.facility_scopes.find(std::string_view("opener"));
  if (it == table.facility_scopes.end()) return refused;
  const ScopeLists& scope = it->second;
  auto hit = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& e) { return scope_entry_matches(e, url); });
  };
  if (hit(scope.deny) || !hit(scope.allow)) return refused;
  return {};
}

}  // namespace quelby::manifest
