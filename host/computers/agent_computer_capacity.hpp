// How many agent computers this computer can hold: physical memory less a reserve for the computer
// itself, free disk space, and the agent computers already there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quelby::computers {

inline constexpr std::uint64_t gib = 1024ull * 1024 * 1024;
inline constexpr std::uint64_t host_reserve_bytes = 6 * gib;
inline constexpr std::uint64_t default_vm_memory_bytes = 8 * gib;
inline constexpr std::uint64_t default_vm_disk_bytes = 64 * gib;
// Both state files are small; anything bigger is not ours and counts as unreadable.
inline constexpr std::uintmax_t state_file_cap = 1u << 20;

struct VmFit {
  bool known = false;
  std::uint64_t memory_bytes = 0;
  std::uint64_t disk_free_bytes = 0;
  std::uint64_t vm_memory_bytes = default_vm_memory_bytes;
  std::uint64_t vm_disk_bytes = default_vm_disk_bytes;
  std::uint64_t os_reserve_bytes = host_reserve_bytes;
  std::uint64_t fits = 0;
  std::optional<std::string> limited_by;
  std::uint64_t needs_memory_bytes = default_vm_memory_bytes + host_reserve_bytes;
  bool operator==(const VmFit&) const = default;
};

std::string vm_fit_json(const VmFit& fit);

// Where the figures come from; the defaults read the system and the owner's ".k2k" folder.
struct CapacitySources {
  std::function<std::optional<std::filesystem::path>()> state_dir;
  std::function<std::optional<std::filesystem::path>()> home_dir;
  std::function<std::uint64_t()> physical_memory;  // 0 when unknown
  std::function<std::uint64_t(const std::filesystem::path&)> free_disk;  // 0 when unknown
  static CapacitySources with_defaults(CapacitySources given = {});
};

// Blocking: reads the two state files and asks the system. `daemon_count` counts only when given.
VmFit estimate_vm_capacity(std::optional<std::uint64_t> daemon_count, const CapacitySources& sources);

// The command: asks the host daemon for its managed computers, then estimates off the caller's thread.
std::string agent_computer_capacity(const CapacitySources& sources);

}  // namespace quelby::computers
