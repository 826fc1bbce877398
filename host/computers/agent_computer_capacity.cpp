/*
 * Estimates how many computers fit, from physical memory, free disk and the number already
 * present, and writes the result as JSON. The command first asks the daemon for its count, then
 * runs the estimate on a blocking worker and waits for it. The estimate reads sizes and recorded
 * computers from two state files, falling back to defaults when they are unusable. A reading of 0
 * means unknown throughout: it drops out as a bound and does not count as "no room".
 */
#include "host/computers/agent_computer_capacity.hpp"
#include "host/foundation/app_log.hpp"

#include <nlohmann/json.hpp>

#include "host/clients/daemon.hpp"
#include "host/computers/linux_image_progress.hpp"
#include "host/foundation/signals.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "host/common/launch_agent.hpp"
#include "platform/runtime.hpp"
#include "platform/system_info.hpp"

namespace quelby::computers {
namespace {

// A missing folder or refused read gives null, and broken JSON gives a discarded value, since
// parsing is told not to throw. Neither is an object, which is what both uses test for, so a bad
// file acts like an absent one.
nlohmann::json read_json_capped(const std::optional<std::filesystem::path>& dir, const char* name) {
  if (!dir) return nullptr;
  auto text = platform::read_file_capped(*dir / name, state_file_cap, platform::Links::follow, platform::Owners::account_or_root(platform::current_account_uid()));
  if (!text) {
    foundation::log_refused_read(text.error(), *dir / name);
    return nullptr;
  }
  // Trailing text after the value makes the whole file unusable.
  return nlohmann::json::parse(*text, nullptr, false);
}

// A size counts only as a non-negative whole number; 0 keeps the default as well.
std::uint64_t size_or_default(const nlohmann::json& config, const char* key, std::uint64_t fallback) {
  if (!config.is_object()) return fallback;
  auto it = config.find(key);
  if (it == config.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    return value == 0 ? fallback : value;
  }
  // The parser stores whole numbers from 0 up as unsigned, so a parsed value arriving here is
  // negative, such as -5. Testing the sign before the cast keeps it from turning into a huge size.
  auto value = it->get<std::int64_t>();
  return value <= 0 ? fallback : static_cast<std::uint64_t>(value);
}

}  // namespace

std::string vm_fit_json(const VmFit& fit) {
  // The ordered type writes the keys in the order they are set here; the plain one would sort
  // them.
  nlohmann::ordered_json out;
  out["known"] = fit.known;
  out["memoryBytes"] = fit.memory_bytes;
  out["diskFreeBytes"] = fit.disk_free_bytes;
  out["vmMemoryBytes"] = fit.vm_memory_bytes;
  out["vmDiskBytes"] = fit.vm_disk_bytes;
  out["osReserveBytes"] = fit.os_reserve_bytes;
  out["fits"] = fit.fits;
  out["limitedBy"] = fit.limited_by ? nlohmann::ordered_json(*fit.limited_by) : nlohmann::ordered_json(nullptr);
  out["needsMemoryBytes"] = fit.needs_memory_bytes;
  return out.dump();
}

// The default readers turn a failed query into 0, the value the estimate takes as unknown.
CapacitySources CapacitySources::with_defaults(CapacitySources given) {
  if (!given.state_dir) given.state_dir = [] { return foundation::data_home_dir(); };
  if (!given.home_dir) given.home_dir = [] { return common::unicode_home_dir(); };
  if (!given.physical_memory) given.physical_memory = [] { return platform::total_physical_memory().value_or(0); };
  if (!given.free_disk)
    given.free_disk = [](const std::filesystem::path& path) { return platform::free_disk_space(path).value_or(0); };
  return given;
}

VmFit estimate_vm_capacity(std::optional<std::uint64_t> daemon_count, const CapacitySources& given) {
  CapacitySources sources = CapacitySources::with_defaults(given);
  std::optional<std::filesystem::path> state_dir = sources.state_dir();
  nlohmann::json config = read_json_capped(state_dir, "host_daemon.json");
  VmFit fit;
  fit.vm_memory_bytes = size_or_default(config, "vm_memory_bytes", default_vm_memory_bytes);
  fit.vm_disk_bytes = size_or_default(config, "vm_disk_bytes", default_vm_disk_bytes);
  nlohmann::json recorded = read_json_capped(state_dir, "host_vms.json");
  // Counts the top-level entries whatever their values look like; a file that is not an object
  // counts as none.
  std::uint64_t recorded_count = recorded.is_object() ? recorded.size() : 0;

  fit.memory_bytes = sources.physical_memory();
  // Passing an error code makes a failed folder check fall through to the home folder, or to "/",
  // instead of throwing.
  std::error_code error;
  std::filesystem::path measured = "/";
  if (state_dir && std::filesystem::is_directory(*state_dir, error)) {
    measured = *state_dir;
  } else if (auto home = sources.home_dir(); home && !home->empty()) {
    measured = *home;
  }
  fit.disk_free_bytes = sources.free_disk(measured);

  // Memory at or below the reserve gives 0, since an unsigned subtraction would wrap. With the
  // defaults, 32 GiB leaves 26 after the reserve, and 26 / 8 is 3 computers.
  std::uint64_t memory_count = 0;
  if (fit.memory_bytes != 0)
    memory_count = (fit.memory_bytes > host_reserve_bytes ? fit.memory_bytes - host_reserve_bytes : 0) / fit.vm_memory_bytes;
  // The larger count wins, so a daemon that lists fewer computers than are recorded does not lower
  // the total. Free disk only tells how many more fit, so the existing ones are added: 2 recorded
  // and 100 GiB free at 64 each give 2 + 1 = 3.
  std::uint64_t existing = daemon_count ? std::max(*daemon_count, recorded_count) : recorded_count;
  std::uint64_t disk_count = fit.disk_free_bytes != 0 ? saturating_add(existing, fit.disk_free_bytes / fit.vm_disk_bytes) : 0;

  // With both readings known the tighter one decides; with one unknown the other decides alone.
  // With neither, the count is 0 and known stays false.
  if (fit.memory_bytes != 0 && fit.disk_free_bytes != 0) fit.fits = std::min(memory_count, disk_count);
  else if (fit.memory_bytes != 0) fit.fits = memory_count;
  else fit.fits = disk_count;

  // A limit is named only when nothing fits. Memory is tested first, so it is the one named when
  // both are short.
  if (fit.memory_bytes != 0 && memory_count == 0) fit.limited_by = "memory";
  else if (fit.disk_free_bytes != 0 && disk_count == 0) fit.limited_by = "disk";

  fit.known = fit.memory_bytes != 0 || fit.disk_free_bytes != 0;
  // A configured size near the top of the range would wrap around below the reserve.
  fit.needs_memory_bytes = saturating_add(fit.vm_memory_bytes, host_reserve_bytes);
  fit.os_reserve_bytes = host_reserve_bytes;
  return fit;
}

std::string agent_computer_capacity(const CapacitySources& sources) {
  // Stays empty when the daemon is unhealthy or its list fails; the estimate then rests on the
  // recorded count alone.
  std::optional<std::uint64_t> daemon_count;
  if (clients::daemon_healthy()) {
    if (auto vms = clients::list_host_vms()) {
      std::uint64_t count = 0;
      for (const auto& vm : *vms)
        if (vm.managed && vm.agent_name) ++count;
      daemon_count = count;
    }
  }
  VmFit fit;  // the fixed record when the estimate cannot finish
  try {
    // Waiting for the result here keeps the captured references valid while the worker runs, and
    // brings a failure of the estimate into the catch below.
    fit = platform::Runtime::global().spawn_blocking([&] { return estimate_vm_capacity(daemon_count, sources); }).get();
  } catch (...) {
    fit = VmFit{};
  }
  return vm_fit_json(fit);
}

}  // namespace quelby::computers
