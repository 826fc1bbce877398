#include "host/service/host_settings.hpp"

#include <algorithm>
#include <optional>

#include "host/foundation/managed_policy.hpp"
#include "host/foundation/unicode.hpp"
#include "host/records/managed_policy_apply.hpp"

namespace quelby::service {
namespace {

const nlohmann::json* find(const ConfigObject& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? nullptr : &it->second;
}

std::optional<bool> boolean(const ConfigObject& config, const char* key) {
  auto value = find(config, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// A JSON integer of zero or more; larger ones are held at 2^50.
std::optional<std::uint64_t> integer(const ConfigObject& config, const char* key) {
  auto value = find(config, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return std::min(value->get<std::uint64_t>(), max_setting_integer);
  if (value->is_number_integer()) {
    auto signed_value = value->get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    return std::min(static_cast<std::uint64_t>(signed_value), max_setting_integer);
  }
  return std::nullopt;
}

std::optional<std::string> text(const ConfigObject& config, const char* key) {
  auto value = find(config, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool is_true(const ConfigObject& config, const char* key) { return boolean(config, key).value_or(false); }

// Turns off everything that only counts while the host agent works at the desktop.
void clear_desktop_switches(records::HostControls& controls) {
  controls.remote_view_enabled = false;
  controls.remote_control_enabled = false;
  controls.secure_host_access_enabled = false;
  controls.oversight_enabled = false;
  controls.remote_semantic_access_until = 0;
  controls.oversight_until = 0;
  controls.apprentice_until = 0;
  controls.apprentice_paused_until = 0;
  controls.apprentice_mode = "off";
}

std::vector<std::string> excluded_apps(const ConfigObject& config) {
  std::vector<std::string> apps;
  auto value = find(config, "apprentice_excluded_apps");
  if (!value || !value->is_array()) return apps;
  for (const auto& item : *value) {
    if (apps.size() == excluded_apps_max) break;
    if (!item.is_string()) continue;
    const auto& raw = item.get_ref<const std::string&>();
    auto trimmed = foundation::trim_unicode_white_space(raw);
    if (trimmed.empty()) continue;
    apps.emplace_back(foundation::first_scalars(trimmed, excluded_app_max_chars));
  }
  return apps;
}

}  // namespace

std::string default_host_agent_access() { return "desktop"; }

std::pair<std::string, std::uint64_t> apprentice_mode_from_config(const ConfigObject& config) {
  std::string mode = "off";
  if (auto value = text(config, "apprentice_mode"); value && (*value == "always" || *value == "lessons")) mode = *value;
  return {mode, integer(config, "apprentice_until").value_or(0)};
}

records::HostControls host_settings_from_config(const ConfigObject& config) {
  auto controls = records::HostSettings::defaults();
  std::string profile = "personal";
  if (auto value = text(config, "host_profile"); value && *value == "dedicated") profile = *value;
  if (!is_true(config, "take_turns_enabled")) profile = "personal";
  controls.host_profile = profile;
  const std::uint64_t cap = profile == "dedicated" ? dedicated_slot_cap : personal_slot_cap;
  controls.slot_capacity = static_cast<std::uint8_t>(std::min(integer(config, "slot_capacity").value_or(2), cap));

  controls.remote_view_enabled = is_true(config, "remote_view_enabled");
  controls.remote_control_enabled = is_true(config, "remote_control_enabled");
  controls.remote_semantic_access_until = integer(config, "remote_semantic_access_until").value_or(0);
  controls.secure_host_access_enabled = is_true(config, "secure_host_access_enabled");
  controls.secure_host_access_generation = integer(config, "secure_host_access_generation").value_or(0);
  controls.oversight_enabled = is_true(config, "oversight_enabled");
  controls.oversight_generation = integer(config, "oversight_generation").value_or(0);
  controls.oversight_until = integer(config, "oversight_until").value_or(0);
  controls.local_training_enabled = boolean(config, "local_training_enabled").value_or(true);
  controls.private_inference_enabled = boolean(config, "private_inference_enabled").value_or(true);
  controls.training_memory_limit_bytes = integer(config, "training_memory_limit_bytes").value_or(0);
  controls.training_disk_limit_bytes = integer(config, "training_disk_limit_bytes").value_or(0);
  controls.model_cache_limit_bytes = integer(config, "model_cache_limit_bytes").value_or(0);
  controls.model_cache_min_free_bytes =
      integer(config, "model_cache_min_free_bytes").value_or(records::kDefaultModelCacheMinFreeBytes);
  if (auto window = text(config, "training_window")) {
    controls.training_window = std::string(foundation::first_scalars(*window, training_window_max_chars));
  }
  auto [mode, until] = apprentice_mode_from_config(config);
  controls.apprentice_mode = mode;
  controls.apprentice_until = until;
  controls.apprentice_generation = integer(config, "apprentice_generation").value_or(0);
  controls.apprentice_paused_until = integer(config, "apprentice_paused_until").value_or(0);
  controls.apprentice_excluded_apps = excluded_apps(config);
  controls.apprentice_keep_thumbnails = is_true(config, "apprentice_keep_thumbnails");

  controls.host_agent_enabled = boolean(config, "host_agent_enabled")
                                    .value_or(is_true(config, "remote_view_enabled") &&
                                              is_true(config, "remote_control_enabled") &&
                                              is_true(config, "oversight_enabled") &&
                                              is_true(config, "secure_host_access_enabled"));
  controls.host_agent_access = text(config, "host_agent_access").value_or(default_host_agent_access());
  if (controls.host_agent_access != "desktop") {
    controls.host_agent_access = "coding";
    clear_desktop_switches(controls);
  } else if (!controls.host_agent_enabled) {
    clear_desktop_switches(controls);
  }
  return controls;
}

records::HostControls load_host_settings() {
  auto config = read_config_object(host_daemon_config_path());
  auto policy = foundation::read_managed_policy();
  auto controls = host_settings_from_config(config);
  records::apply_managed_policy(policy, controls);
  if (!controls.host_agent_enabled || controls.host_agent_access != "desktop") clear_desktop_switches(controls);
  return controls;
}

}  // namespace quelby::service
