#include "host/service/network_enrollment_state.hpp"
#include "host/foundation/app_log.hpp"

#include <array>

#include "platform/accounts.hpp"
#include "platform/files.hpp"

namespace quelby::service {
namespace {

constexpr std::array<const char*, 4> state_keys = {"network_enrollment_host_id", "network_enrollment_complete",
                                                   "network_enrollment_deferred",
                                                   "network_enrollment_deferred_state"};

// The state's own file as a JSON object, when it is one.
std::optional<ConfigObject> read_state_file(const std::filesystem::path& path) {
  auto text = platform::read_file_capped(path, max_config_file_bytes, platform::Links::follow,
                                         platform::Owners::account_or_root(platform::current_account_uid()));
  if (!text) {
    foundation::log_refused_read(text.error(), path);
    return std::nullopt;
  }
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value.get<ConfigObject>();
}

bool recorded_for(const NetworkEnrollmentState& state, std::string_view host_id) {
  auto it = state.find("network_enrollment_host_id");
  return it != state.end() && it->second.is_string() && it->second.get_ref<const std::string&>() == host_id;
}

bool marked_true(const NetworkEnrollmentState& state, const char* key) {
  auto it = state.find(key);
  return it != state.end() && it->second.is_boolean() && it->second.get<bool>();
}

}  // namespace

std::filesystem::path host_network_state_path() { return per_user_config_path("host_app_network.json"); }

NetworkEnrollmentState load_network_enrollment_state() {
  auto source = read_state_file(host_network_state_path());
  if (!source) source = read_config_object(host_daemon_config_path());
  NetworkEnrollmentState state;
  for (const char* key : state_keys) {
    if (auto it = source->find(key); it != source->end()) state.emplace(key, it->second);
  }
  return state;
}

std::expected<void, std::string> store_network_enrollment_state(const NetworkEnrollmentState& state) {
  NetworkEnrollmentState kept;
  for (const char* key : state_keys) {
    if (auto it = state.find(key); it != state.end()) kept.emplace(key, it->second);
  }
  return write_config_object(host_network_state_path(), kept);
}

void set_network_enrollment(NetworkEnrollmentState& state, std::string_view host_id, bool complete,
                            std::optional<std::string_view> deferral) {
  state["network_enrollment_host_id"] = std::string(host_id);
  state["network_enrollment_complete"] = complete;
  if (deferral) {
    state["network_enrollment_deferred"] = true;
    state["network_enrollment_deferred_state"] = std::string(*deferral);
  } else {
    state.erase("network_enrollment_deferred");
    state.erase("network_enrollment_deferred_state");
  }
}

std::expected<void, std::string> record_network_enrollment(std::string_view host_id, bool complete) {
  platform::PathLock lock(host_network_state_path());
  auto state = load_network_enrollment_state();
  set_network_enrollment(state, host_id, complete, std::nullopt);
  return store_network_enrollment_state(state);
}

bool network_enrollment_complete(std::string_view host_id, bool fallback, bool confirmed) {
  auto state = load_network_enrollment_state();
  auto it = state.find("network_enrollment_host_id");
  if (it == state.end() || !it->second.is_string()) return fallback;
  if (!recorded_for(state, host_id)) return false;
  return confirmed || marked_true(state, "network_enrollment_complete");
}

bool network_enrollment_pending(std::string_view host_id) {
  auto state = load_network_enrollment_state();
  return recorded_for(state, host_id) && !marked_true(state, "network_enrollment_complete");
}

std::optional<std::string> network_enrollment_deferral(std::string_view host_id) {
  auto state = load_network_enrollment_state();
  if (!recorded_for(state, host_id) || marked_true(state, "network_enrollment_complete") ||
      !marked_true(state, "network_enrollment_deferred")) {
    return std::nullopt;
  }
  auto it = state.find("network_enrollment_deferred_state");
  if (it != state.end() && it->second.is_string()) {
    const auto& reason = it->second.get_ref<const std::string&>();
    if (reason == "approval" || reason == "unavailable" || reason == "provisioning") return reason;
  }
  return "provisioning";
}

}  // namespace quelby::service
