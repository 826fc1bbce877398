// Whether this computer can serve as a host, and whether it can run agent computers: seven checks
// over the Windows version, architecture, edition, the Hyper-V service, processor virtualization,
// memory and free disk space. It changes nothing, and every query that fails degrades to a fixed
// outcome of its check, so the examination itself never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/answers.hpp"

namespace quelby::service {

inline constexpr std::uint32_t minimum_windows_build = 26100;
inline constexpr std::uint64_t gib = 1ull << 30;
inline constexpr std::uint64_t host_reserved_memory = 6 * gib;
inline constexpr std::uint64_t agent_computer_memory = 8 * gib;
inline constexpr std::uint64_t agent_computer_disk = 64 * gib;
inline constexpr std::string_view windows_hypervisor_vendor = "Microsoft Hv";

enum class HyperVState { running, stopped, missing, unreadable };

// What the machine says; gathered by `gather_windows_host_facts`, given directly by tests.
struct WindowsHostFacts {
  std::string edition_id;       // trimmed, at most 64 characters; empty when unread
  std::string build_text;       // CurrentBuildNumber as read
  std::string display_version;  // DisplayVersion as read
  HyperVState hyper_v = HyperVState::unreadable;
  bool firmware_virtualization = false;
  bool second_level_translation = false;
  bool hypervisor_present = false;
  std::string hypervisor_vendor;
  std::uint64_t total_memory = 0;  // 0: unknown
  std::uint64_t free_disk = 0;     // 0 also when unknown
};

// A value under HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion, trimmed and cut to 64
// characters; empty when missing or not a string.
std::string windows_version_value(std::string_view name);
// "+26100" and "26100" parse; anything else, an overflow or 0 gives nothing.
std::optional<std::uint32_t> parse_windows_build(std::string_view text);
std::optional<std::uint32_t> windows_build_number();
HyperVState hyper_v_state(std::string_view service_name = "vmms");
WindowsHostFacts gather_windows_host_facts();

std::vector<records::PreflightCheck> windows_host_checks(const WindowsHostFacts& facts);
records::HostPreflight windows_host_readiness(std::string_view profile, const WindowsHostFacts& facts);
records::HostPreflight windows_host_readiness(std::string_view profile);
std::vector<std::string> agent_computer_blockers(const std::vector<records::PreflightCheck>& checks);

}  // namespace quelby::service
