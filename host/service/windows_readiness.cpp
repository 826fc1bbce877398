/*
 * Gathers facts about a Windows computer from the registry, the service manager, the processor and
 * the system's size queries, then turns them into a list of readiness checks.
 * gather_windows_host_facts does the probing, and the check functions below it only judge the
 * WindowsHostFacts they are handed, so a verdict can be reproduced from a filled-in struct without
 * touching the machine. A version, edition, Hyper-V state or memory size that could not be read
 * passes its check with a text saying so. The records helper make_host_preflight then assembles
 * the list into the result, and agent_computer_blockers reuses it to pick out what blocks Agent
 * computers.
 */
#include "host/service/windows_readiness.hpp"

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"
#include "platform/service_manager.hpp"
#include "platform/system_info.hpp"

namespace quelby::service {
namespace {

using records::PreflightCheck;
using records::PreflightScope;

constexpr std::string_view current_version_key = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
// Counted in Unicode scalars after trimming, not in bytes.
constexpr std::size_t version_value_max_chars = 64;
// Bit 31 of ECX in CPUID leaf 1, which a hypervisor sets for the systems it runs. The unsigned
// literal keeps the shift out of the sign bit.
constexpr std::uint32_t hypervisor_present_bit = 1u << 31;

using Params = std::vector<std::pair<std::string, std::string>>;

// Placeholders are filled after native_text has chosen the text, so the names in params have to
// match the braces in that text, as "version" does {version}.
std::string detail(std::string_view key, std::string_view english, const Params& params = {}) {
  return foundation::fill_placeholders(foundation::native_text(key, english), params);
}

// Fixed notation with one digit, rounded and not cut: 15.96 times gib prints as "16.0". The room
// counts are computed from the bytes, never from this text.
std::string one_decimal(std::uint64_t bytes) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(1);
  out << static_cast<double>(bytes) / static_cast<double>(gib);
  return out.str();
}

// The two flags sit side by side and are easy to swap: ok comes first, required second. A full
// disk gives false, false, a failed check that isn't required; an old Windows gives false, true.
PreflightCheck check(std::string id, bool ok, bool required, PreflightScope scope, std::string text) {
  return PreflightCheck{std::move(id), ok, required, scope, std::move(text)};
}

// Build 0 stands for "unknown" here, which works because parse_windows_build never returns 0 as a
// value. A display version "24H2" with build 26100 reads "24H2 (26100)"; with a blank display
// version it is just "26100".
PreflightCheck version_check(const WindowsHostFacts& facts) {
  const std::uint32_t build = parse_windows_build(facts.build_text).value_or(0);
  const auto display = std::string(foundation::trim_unicode_white_space(facts.display_version));
  const std::string version = display.empty() ? std::to_string(build) : display + " (" + std::to_string(build) + ")";
  // Has to come before the minimum test, since 0 would otherwise be reported as a Windows that is
  // too old.
  if (build == 0) {
    return check("windows-version", true, true, PreflightScope::host,
                 detail("native.windows_host.build_unknown", "Windows version unknown"));
  }
  if (build >= minimum_windows_build) {
    return check("windows-version", true, true, PreflightScope::host,
                 detail("native.windows_host.build_supported", "Windows {version} is supported", {{"version", version}}));
  }
  return check("windows-version", false, true, PreflightScope::host,
               detail("native.windows_host.build_too_old",
                      "Windows {version} is too old: Quelby Host needs Windows 11 24H2 or later. Update Windows in "
                      "Settings, Windows Update.",
                      {{"version", version}}));
}

PreflightCheck edition_check(const WindowsHostFacts& facts) {
  constexpr auto scope = PreflightScope::agent_computers;
  if (facts.edition_id.empty()) {
    return check("windows-edition", true, true, scope,
                 detail("native.windows_host.edition_unknown",
                        "Windows edition unknown; the Host service checks Hyper-V itself"));
  }
  std::string lower = facts.edition_id;
  // Lowers ASCII letters only, so the result doesn't depend on the locale. The copy serves the
  // comparison; the message shows the edition as it was read.
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // A prefix test, because the Home editions share it: "CoreSingleLanguage" becomes
  // "coresinglelanguage" and fails, while "Professional" goes on to the supported case.
  if (lower.starts_with("core")) {
    return check("windows-edition", false, true, scope,
                 detail("native.windows_host.edition_home",
                        "Windows 11 Home has no Hyper-V, so it can't run Agent computers"));
  }
  return check("windows-edition", true, true, scope,
               detail("native.windows_host.edition_supported", "Windows edition {edition} includes Hyper-V",
                      {{"edition", facts.edition_id}}));
}

PreflightCheck hyper_v_check(const WindowsHostFacts& facts) {
  constexpr auto scope = PreflightScope::agent_computers;
  // No default case: unreadable leaves the switch and ends in the passing "could not be read"
  // result below it, since not knowing the state is no proof that Hyper-V is off.
  switch (facts.hyper_v) {
    case HyperVState::running:
      return check("hyper-v", true, true, scope, detail("native.windows_host.hyperv_running", "Hyper-V is on"));
    case HyperVState::stopped:
      return check("hyper-v", false, true, scope,
                   detail("native.windows_host.hyperv_stopped",
                          "Hyper-V is installed but its Virtual Machine Management service isn't running; restart "
                          "the computer"));
    case HyperVState::missing:
      return check("hyper-v", false, true, scope,
                   detail("native.windows_host.hyperv_missing",
                          "Hyper-V is off. Turn it on in Windows Features (Hyper-V), then restart the computer."));
    case HyperVState::unreadable:
      break;
  }
  return check("hyper-v", true, true, scope,
               detail("native.windows_host.hyperv_unknown",
                      "Hyper-V's state could not be read; the Host service checks it itself"));
}

PreflightCheck virtualization_check(const WindowsHostFacts& facts) {
  constexpr auto scope = PreflightScope::agent_computers;
  // The hypervisor is judged before the processor flags, and once one is present the flags aren't
  // consulted. A running Windows hypervisor therefore passes even when neither flag was seen, as a
  // hypervisor may hide them from the system above it.
  if (facts.hypervisor_present) {
    if (facts.hypervisor_vendor == windows_hypervisor_vendor) {
      return check("virtualization", true, true, scope,
                   detail("native.windows_host.hypervisor_running", "The Windows hypervisor is running"));
    }
    // The other hypervisor's signature means nothing to the owner; the report keeps the facts.
    return check("virtualization", false, true, scope,
                 detail("native.windows_host.nested_machine",
                        "This computer itself runs inside another computer, so it cannot run agent computers of its "
                        "own."));
  }
  // Asked before address translation, so a processor showing neither flag is told about the
  // firmware setting, which the owner can change, and not about a missing CPU feature.
  if (!facts.firmware_virtualization) {
    return check("virtualization", false, true, scope,
                 detail("native.windows_host.virtualization_off",
                        "CPU virtualization is turned off; turn on Intel VT-x or AMD-V (SVM) in the computer's "
                        "firmware settings"));
  }
  if (facts.second_level_translation) {
    return check("virtualization", true, true, scope,
                 detail("native.windows_host.virtualization_ready", "CPU virtualization is on and ready for Hyper-V"));
  }
  return check("virtualization", false, true, scope,
               detail("native.windows_host.no_slat",
                      "This CPU lacks second-level address translation (SLAT), which Hyper-V needs"));
}

PreflightCheck memory_check(const WindowsHostFacts& facts) {
  constexpr auto scope = PreflightScope::agent_computers;
  if (facts.total_memory == 0) {
    return check("memory", true, true, scope,
                 detail("native.windows_host.memory_unknown",
                        "Memory size unknown; the Host service checks each Agent computer"));
  }
  // Clamped at zero so that a size below the reserve can't wrap around. If the reserve were 4 and
  // each computer took 8, a total of 11 would leave 7 and a count of 0, 12 would give 1, and 27
  // would give 23 / 8 = 2.
  const auto usable = facts.total_memory > host_reserved_memory ? facts.total_memory - host_reserved_memory : 0;
  const auto count = usable / agent_computer_memory;
  const auto memory = one_decimal(facts.total_memory);
  if (count == 0) {
    const auto needed = (host_reserved_memory + agent_computer_memory) / gib;
    return check("memory", false, true, scope,
                 detail("native.windows_host.memory_too_small",
                        "{memory} GiB RAM \u2014 Agent computers need at least {needed} GiB",
                        {{"memory", memory}, {"needed", std::to_string(needed)}}));
  }
  if (count == 1) {
    return check("memory", true, true, scope,
                 detail("native.windows_host.memory_room_one", "{memory} GiB RAM \u2014 room for 1 Agent computer",
                        {{"memory", memory}}));
  }
  return check("memory", true, true, scope,
               detail("native.windows_host.memory_room_many",
                      "{memory} GiB RAM \u2014 room for {count} Agent computers",
                      {{"memory", memory}, {"count", std::to_string(count)}}));
}

PreflightCheck disk_check(const WindowsHostFacts& facts) {
  constexpr auto scope = PreflightScope::host;
  // Whole computers only: free space for 2.9 of them counts as 2. Unlike memory, nothing is held
  // back for the host first.
  const auto count = facts.free_disk / agent_computer_disk;
  const Params params{{"free", one_decimal(facts.free_disk)},
                      {"each", std::to_string(agent_computer_disk / gib)},
                      {"count", std::to_string(count)}};
  if (count == 0) {
    return check("disk", false, false, scope,
                 detail("native.windows_host.disk_too_small",
                        "{free} GiB free \u2014 not enough for an Agent computer (each needs {each} GiB)", params));
  }
  if (count == 1) {
    return check("disk", true, false, scope,
                 detail("native.windows_host.disk_room_one",
                        "{free} GiB free \u2014 room for 1 Agent computer ({each} GiB each)", params));
  }
  return check("disk", true, false, scope,
               detail("native.windows_host.disk_room_many",
                      "{free} GiB free \u2014 room for {count} Agent computers ({each} GiB each)", params));
}

// The processor's virtualization flags as the kernel reports them: VT-x or AMD-V usable (the
// kernel hides them when the firmware turned them off), and EPT or NPT for address translation.
void read_processor_features(WindowsHostFacts& facts) {
  // If the file can't be opened the loop doesn't run and both features keep the values they came
  // with.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (!line.starts_with("flags")) continue;
    // Without a colon, find gives npos and adding 1 wraps to 0, so the whole line is split and
    // nothing is thrown.
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string flag;
    // Compares whole words, so a longer flag such as "svm_lock" doesn't count as "svm".
    while (words >> flag) {
      if (flag == "vmx" || flag == "svm") facts.firmware_virtualization = true;
      if (flag == "ept" || flag == "npt") facts.second_level_translation = true;
    }
    // The first flags line is enough; the file repeats it for each logical processor.
    break;
  }
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid returns 0 when the leaf isn't supported, so ecx is tested only after it has been
  // filled.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & hypervisor_present_bit)) {
    facts.hypervisor_present = true;
    // The hypervisor's signature leaf lies outside the basic range that __get_cpuid checks
    // against, so that helper would refuse it; the raw instruction is used once the present bit is
    // known to be set.
    __cpuid(0x40000000, eax, ebx, ecx, edx);
    char vendor[12];
    // The signature's bytes run through EBX, ECX and EDX in that order. The array has no
    // terminator, so its size is passed along explicitly.
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &ecx, 4);
    std::memcpy(vendor + 8, &edx, 4);
    std::string text = foundation::utf8_lossy(std::string_view(vendor, sizeof vendor));
    auto first = text.find_first_not_of('\0');
    // Shorter signatures are padded with NULs, which would break the comparison in
    // virtualization_check. Nine letters and three NULs give first 0 and last 8, so 9 characters
    // are kept; all NULs give an empty string, without calling substr at npos.
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of('\0') - first + 1);
    facts.hypervisor_vendor = std::string(foundation::trim_unicode_white_space(text));
  }
#endif
}

}  // namespace

// A value that is missing, unreadable or not decodable as a string comes back empty, which callers
// treat as unknown. Trimming comes before the cut, so leading blanks don't use up the limit.
std::string windows_version_value(std::string_view name) {
  auto value = platform::get_value(platform::RegistryHive::local_machine, current_version_key, name);
  if (!value) return {};
  auto text = platform::decode_reg_string(value->data);
  if (!text) return {};
  return std::string(foundation::first_scalars(foundation::trim_unicode_white_space(*text), version_value_max_chars));
}

std::optional<std::uint32_t> parse_windows_build(std::string_view text) {
  // from_chars takes no plus sign, so a single one is dropped first: "+26100" gives 26100, while
  // "++26100" still fails the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t build = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), build);
  // "4294967296" is all digits but overflows 32 bits and is refused through error. Zero is refused
  // too, which leaves it free to mean unknown in version_check.
  if (error != std::errc() || end != text.data() + text.size() || build == 0) return std::nullopt;
  return build;
}

std::optional<std::uint32_t> windows_build_number() {
  return parse_windows_build(windows_version_value("CurrentBuildNumber"));
}

HyperVState hyper_v_state(std::string_view service_name) {
  auto manager = platform::ServiceManager::connect(platform::manager_access::connect);
  if (!manager) return HyperVState::unreadable;
  auto service = manager->open_service(service_name, platform::service_access::query_status);
  if (!service) {
    // Only the definite answer that no such service exists counts as missing; another failure,
    // such as refused access, says nothing about Hyper-V and must not fail the check.
    return service.error().code == platform::service_error::does_not_exist ? HyperVState::missing
                                                                            : HyperVState::unreadable;
  }
  auto status = service->query_status();
  // Deleted between the open and the query: missing now.
  if (!status && status.error().code == platform::service_error::does_not_exist) return HyperVState::missing;
  if (!status) return HyperVState::unreadable;
  // Every state other than running counts as stopped, including a service that is still starting
  // or is paused.
  return status->current_state == platform::ServiceState::running ? HyperVState::running : HyperVState::stopped;
}

// A probe that fails doesn't end the gathering: texts stay empty and the memory size becomes 0,
// the values the checks recognize as unknown.
WindowsHostFacts gather_windows_host_facts() {
  WindowsHostFacts facts;
  facts.edition_id = windows_version_value("EditionID");
  facts.build_text = windows_version_value("CurrentBuildNumber");
  facts.display_version = windows_version_value("DisplayVersion");
  facts.hyper_v = hyper_v_state();
  read_processor_features(facts);
  facts.total_memory = platform::total_physical_memory().value_or(0);
  // Measures the volume that holds ProgramData, which need not be the one Windows is on.
  if (auto program_data = platform::known_folder_path(platform::KnownFolder::ProgramData)) {
    facts.free_disk = platform::free_disk_space(*program_data).value_or(0);
  }
  return facts;
}

// The list order is the order handed to make_host_preflight. The architecture entry is a constant
// pass that consults no fact.
std::vector<PreflightCheck> windows_host_checks(const WindowsHostFacts& facts) {
  return {version_check(facts),
          check("architecture", true, true, PreflightScope::host,
                detail("native.windows_host.architecture_supported", "x64 is supported")),
          edition_check(facts),
          hyper_v_check(facts),
          virtualization_check(facts),
          memory_check(facts),
          disk_check(facts)};
}

records::HostPreflight windows_host_readiness(std::string_view profile, const WindowsHostFacts& facts) {
  // Only the exact text "dedicated" selects that profile; anything else, an empty text or
  // "Dedicated" included, becomes "personal".
  return records::make_host_preflight("windows", "x86_64", profile == "dedicated" ? "dedicated" : "personal",
                                      windows_host_checks(facts));
}

records::HostPreflight windows_host_readiness(std::string_view profile) {
  // Probes the machine anew on each call; a caller that already holds facts uses the other
  // overload.
  return windows_host_readiness(profile, gather_windows_host_facts());
}

std::vector<std::string> agent_computer_blockers(const std::vector<PreflightCheck>& checks) {
  // Builds a throwaway preflight with blank labels just for its blockers, so the rule for what
  // blocks stays in make_host_preflight alone.
  return records::make_host_preflight({}, {}, {}, checks).agent_computer_blockers;
}

}  // namespace quelby::service
