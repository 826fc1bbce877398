// The host controls built from the owner's per-user host configuration, for when the host daemon
// gives none, with the company's machine policy applied on top.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "host/records/host_controls.hpp"
#include "host/service/host_config.hpp"

namespace quelby::service {

inline constexpr std::uint64_t max_setting_integer = 1ull << 50;
inline constexpr std::uint8_t dedicated_slot_cap = 64;
inline constexpr std::uint8_t personal_slot_cap = 2;
inline constexpr std::size_t training_window_max_chars = 64;
inline constexpr std::size_t excluded_app_max_chars = 200;
inline constexpr std::size_t excluded_apps_max = 64;

std::string default_host_agent_access();
// (apprentice mode, apprentice-until).
std::pair<std::string, std::uint64_t> apprentice_mode_from_config(const ConfigObject& config);
records::HostControls host_settings_from_config(const ConfigObject& config);
// The per-user file, the machine policy, then the host-agent rule again. Never fails.
records::HostControls load_host_settings();

}  // namespace quelby::service
