// The machine policy with which a company locks down the host: thirteen values under
// HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Quelby\Host. Every value is checked; one that has to be
// ignored leaves a finished problem text in the interface language of the moment, so the owner
// sees why the company's setting did not take. The policy is read afresh on every use.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::foundation {

inline constexpr std::string_view managed_policy_key = R"(SOFTWARE\Policies\Quelby\Host)";
inline constexpr std::uint8_t managed_slot_capacity_max = 64;
inline constexpr std::size_t managed_locked_settings_max = 32;
inline constexpr std::size_t managed_problems_max = 20;
inline constexpr std::size_t managed_problem_max_chars = 300;

struct ManagedPolicy {
  bool is_managed = false;
  // Host controls keys, in the order of first mention, without repeats.
  std::vector<std::string> locked_keys;
  // Finished texts, at most 20 of at most 300 characters each; kept also when not managed.
  std::vector<std::string> problems;
  // Feature names of the switches set to 0, in byte order.
  std::set<std::string> turned_off;
  std::optional<std::uint8_t> slot_limit;
  bool allow_uninstall = true;
  std::optional<bool> dedicated_agent_computer;
  std::optional<bool> agents_take_turns;
  bool operator==(const ManagedPolicy&) const = default;
};

// Never fails: a missing key is "not managed", and every bad value is a problem. A registry that
// cannot be read keeps what the policy could turn off turned off (and removal forbidden), with a
// problem text saying so.
ManagedPolicy read_managed_policy();

// Unicode lower case (root locale, one character may become several), then only ASCII "a"-"z"
// and "0"-"9" are kept: "Slot Capacity", "slot_capacity" and "SLOTCAPACITY" all give
// "slotcapacity".
std::string normalize_setting_name(std::string_view name);

}  // namespace quelby::foundation
