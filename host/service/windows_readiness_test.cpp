/*
 * Checks the readiness examination from two sides. Most tests start from one machine that passes
 * every check, change a fact or two, and compare the resulting texts, flags and lists word for
 * word, so a reworded message fails here too. The parser of build numbers is tested alone with
 * good and bad strings. The last test writes registry values and registers a service through the
 * platform layer, then reads them back through the functions that gather facts.
 */
#include "host/service/windows_readiness.hpp"

#include <gtest/gtest.h>

#include "platform/registry.hpp"
#include "platform/service_manager.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::service {
namespace {

using records::PreflightScope;

// A Windows 11 24H2 Pro workstation with Hyper-V on and plenty of room.
WindowsHostFacts ready_machine() {
  // The baseline must pass every check without a warning, because the table test below expects
  // each list to hold nothing but the text of the changed fact. The hypervisor fields keep their
  // defaults, so virtualization is judged by the firmware and SLAT flags.
  WindowsHostFacts facts;
  facts.edition_id = "Professional";
  facts.build_text = "26100";
  facts.display_version = "24H2";
  facts.hyper_v = HyperVState::running;
  facts.firmware_virtualization = true;
  facts.second_level_translation = true;
  // Memory allows three agent computers: 32 GiB less the 6 GiB reserved for the host leaves 26,
  // and 26 / 8 rounds down to 3.
  facts.total_memory = 32 * gib;
  // Nothing is reserved on disk, so 128 / 64 gives exactly 2.
  facts.free_disk = 128 * gib;
  return facts;
}

// Returns a reference into `preflight`, so the caller must keep that object alive while using the
// result; a temporary would leave it dangling. An unknown id throws, which GoogleTest reports as a
// failure of the running test.
const records::PreflightCheck& find_check(const records::HostPreflight& preflight, std::string_view id) {
  for (const auto& check : preflight.checks) {
    if (check.id == id) return check;
  }
  throw std::runtime_error("no check " + std::string(id));
}

TEST(WindowsReadinessTest, ReadyMachine) {
  auto preflight = windows_host_readiness("dedicated", ready_machine());
  EXPECT_TRUE(preflight.supported);
  EXPECT_EQ(preflight.platform, "windows");
  EXPECT_EQ(preflight.arch, "x86_64");
  EXPECT_EQ(preflight.profile, "dedicated");
  // Ids and details are collected in the order returned, so the two comparisons below fix the
  // order of the checks as well as their wording.
  std::vector<std::string> ids;
  std::vector<std::string> details;
  for (const auto& check : preflight.checks) {
    ids.push_back(check.id);
    details.push_back(check.detail);
    EXPECT_TRUE(check.ok) << check.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"windows-version", "architecture", "windows-edition", "hyper-v",
                                           "virtualization", "memory", "disk"}));
  EXPECT_EQ(details, (std::vector<std::string>{
                         "Windows 24H2 (26100) is supported", "x64 is supported",
                         "Windows edition Professional includes Hyper-V", "Hyper-V is on",
                         "CPU virtualization is on and ready for Hyper-V",
                         "32.0 GiB RAM \u2014 room for 3 Agent computers",
                         "128.0 GiB free \u2014 room for 2 Agent computers (64 GiB each)"}));
  EXPECT_TRUE(preflight.blockers.empty() && preflight.agent_computer_blockers.empty() && preflight.warnings.empty());
  // The profile is matched with exact case: "Dedicated" and an empty string both fall back to
  // "personal".
  EXPECT_EQ(windows_host_readiness("Dedicated", ready_machine()).profile, "personal");
  EXPECT_EQ(windows_host_readiness("", ready_machine()).profile, "personal");
}

TEST(WindowsReadinessTest, OutcomesAndWhereTheyLand) {
  // Names the one list in which a case's detail must appear. Only `blockers` makes the host
  // unsupported; `agent_computers` and `warnings` leave it able to serve, and `nowhere` goes with
  // a passing check.
  enum class Lands { nowhere, blockers, agent_computers, warnings };
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(WindowsHostFacts&);
    const char* id;
    bool ok;
    std::string detail;
    Lands lands;
  };
  const std::string too_old = " is too old: Quelby Host needs Windows 11 24H2 or later. Update Windows in Settings, Windows Update.";
  // Several rows sit on either side of a limit. Build 26099 fails where 26100 passes, and
  // 4294967296 is one more than 32 bits can hold, so it reads as unknown. With memory, 14 GiB is
  // the 6 reserved plus one computer of 8, while 13.9 leaves 7.9 and room for none. Unknown facts
  // differ: an unread build, edition, Hyper-V state or memory size passes, but an unknown disk
  // size is 0 and is reported as too little space, as a warning.
  const Case cases[] = {
      {"build 26099", [](WindowsHostFacts& f) { f.build_text = "26099"; f.display_version = "23H2"; },
       "windows-version", false, "Windows 23H2 (26099)" + too_old, Lands::blockers},
      {"no display version", [](WindowsHostFacts& f) { f.build_text = "26099"; f.display_version = " "; },
       "windows-version", false, "Windows 26099" + too_old, Lands::blockers},
      {"plus sign", [](WindowsHostFacts& f) { f.build_text = "+26100"; f.display_version = ""; },
       "windows-version", true, "Windows 26100 is supported", Lands::nowhere},
      {"letters", [](WindowsHostFacts& f) { f.build_text = "abc"; }, "windows-version", true,
       "Windows version unknown", Lands::nowhere},
      {"overflow", [](WindowsHostFacts& f) { f.build_text = "4294967296"; }, "windows-version", true,
       "Windows version unknown", Lands::nowhere},
      {"home", [](WindowsHostFacts& f) { f.edition_id = "CoreSingleLanguage"; }, "windows-edition", false,
       "Windows 11 Home has no Hyper-V, so it can't run Agent computers", Lands::agent_computers},
      {"core n", [](WindowsHostFacts& f) { f.edition_id = "CoreN"; }, "windows-edition", false,
       "Windows 11 Home has no Hyper-V, so it can't run Agent computers", Lands::agent_computers},
      {"edition unknown", [](WindowsHostFacts& f) { f.edition_id = ""; }, "windows-edition", true,
       "Windows edition unknown; the Host service checks Hyper-V itself", Lands::nowhere},
      {"hyper-v stopped", [](WindowsHostFacts& f) { f.hyper_v = HyperVState::stopped; }, "hyper-v", false,
       "Hyper-V is installed but its Virtual Machine Management service isn't running; restart the computer",
       Lands::agent_computers},
      {"hyper-v missing", [](WindowsHostFacts& f) { f.hyper_v = HyperVState::missing; }, "hyper-v", false,
       "Hyper-V is off. Turn it on in Windows Features (Hyper-V), then restart the computer.", Lands::agent_computers},
      {"hyper-v unreadable", [](WindowsHostFacts& f) { f.hyper_v = HyperVState::unreadable; }, "hyper-v", true,
       "Hyper-V's state could not be read; the Host service checks it itself", Lands::nowhere},
      {"foreign hypervisor",
       [](WindowsHostFacts& f) { f.hypervisor_present = true; f.hypervisor_vendor = "KVMKVMKVM"; },
       "virtualization", false,
       "This computer itself runs inside another computer, so it cannot run agent computers of its own.",
       Lands::agent_computers},
      {"windows hypervisor",
       [](WindowsHostFacts& f) {
         // Firmware virtualization is switched off on purpose: a running Windows hypervisor must
         // settle the check before that flag is looked at. The foreign hypervisor row does the
         // reverse, failing although both processor flags are on.
         f.hypervisor_present = true;
         f.hypervisor_vendor = "Microsoft Hv";
         f.firmware_virtualization = false;
       },
       "virtualization", true, "The Windows hypervisor is running", Lands::nowhere},
      {"firmware off", [](WindowsHostFacts& f) { f.firmware_virtualization = false; }, "virtualization", false,
       "CPU virtualization is turned off; turn on Intel VT-x or AMD-V (SVM) in the computer's firmware settings",
       Lands::agent_computers},
      {"no slat", [](WindowsHostFacts& f) { f.second_level_translation = false; }, "virtualization", false,
       "This CPU lacks second-level address translation (SLAT), which Hyper-V needs", Lands::agent_computers},
      {"13.9 GiB", [](WindowsHostFacts& f) { f.total_memory = static_cast<std::uint64_t>(13.9 * gib); }, "memory",
       false, "13.9 GiB RAM \u2014 Agent computers need at least 14 GiB", Lands::agent_computers},
      {"14 GiB", [](WindowsHostFacts& f) { f.total_memory = 14 * gib; }, "memory", true,
       "14.0 GiB RAM \u2014 room for 1 Agent computer", Lands::nowhere},
      {"memory unknown", [](WindowsHostFacts& f) { f.total_memory = 0; }, "memory", true,
       "Memory size unknown; the Host service checks each Agent computer", Lands::nowhere},
      {"63.9 GiB free", [](WindowsHostFacts& f) { f.free_disk = static_cast<std::uint64_t>(63.9 * gib); }, "disk",
       false, "63.9 GiB free \u2014 not enough for an Agent computer (each needs 64 GiB)", Lands::warnings},
      {"disk unknown", [](WindowsHostFacts& f) { f.free_disk = 0; }, "disk", false,
       "0.0 GiB free \u2014 not enough for an Agent computer (each needs 64 GiB)", Lands::warnings},
      {"64 GiB free", [](WindowsHostFacts& f) { f.free_disk = 64 * gib; }, "disk", true,
       "64.0 GiB free \u2014 room for 1 Agent computer (64 GiB each)", Lands::nowhere},
  };
  for (const auto& c : cases) {
    // A fresh baseline for each row keeps one row's change from leaking into the next.
    auto facts = ready_machine();
    c.change(facts);
    auto preflight = windows_host_readiness("personal", facts);
    const auto& check = find_check(preflight, c.id);
    EXPECT_EQ(check.ok, c.ok) << c.name;
    EXPECT_EQ(check.detail, c.detail) << c.name;
    // Gives the expected content of a list: the case's detail alone if it belongs there, otherwise
    // nothing. Comparing whole lists also catches a detail filed twice, filed in the wrong list,
    // or joined by another check's text.
    auto only = [&](Lands lands) {
      return lands == c.lands ? std::vector<std::string>{c.detail} : std::vector<std::string>{};
    };
    EXPECT_EQ(preflight.blockers, only(Lands::blockers)) << c.name;
    EXPECT_EQ(preflight.agent_computer_blockers, only(Lands::agent_computers)) << c.name;
    // Working the blockers out again from the finished checks must give the same list as the one
    // stored in the preflight.
    EXPECT_EQ(agent_computer_blockers(preflight.checks), only(Lands::agent_computers)) << c.name;
    EXPECT_EQ(preflight.warnings, only(Lands::warnings)) << c.name;
    EXPECT_EQ(preflight.supported, c.lands != Lands::blockers) << c.name;
  }
}

TEST(WindowsReadinessTest, BuildNumberForms) {
  EXPECT_EQ(parse_windows_build("26100"), 26100u);
  EXPECT_EQ(parse_windows_build("+26100"), 26100u);
  // The parser takes one leading plus at most and does not trim, so "26100 " fails here.
  // Surrounding spaces are removed earlier, when the registry value is read.
  for (const char* bad : {"", "0", "+", "abc", "-5", "4294967296", "26100 ", "++1"}) {
    EXPECT_EQ(parse_windows_build(bad), std::nullopt) << bad;
  }
}

// GoogleTest wants every test of a suite to use the same fixture class, so the test that needs the
// machine fixture gets a suite of its own.
class WindowsReadinessMachineTest : public quelby::testing::MachineRootTest {};

TEST_F(WindowsReadinessMachineTest, ReadsTheRegistryAndTheServiceTable) {
  auto key = platform::create_key(platform::RegistryHive::local_machine, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)");
  ASSERT_TRUE(key);
  // The spaces and the plus sign take the value through both steps: reading trims it to "+26099",
  // and parsing then gives 26099.
  ASSERT_TRUE(key->set_string("CurrentBuildNumber", " +26099 "));
  // Six characters over the limit of 64, so the value must come back cut rather than rejected.
  ASSERT_TRUE(key->set_string("EditionID", std::string(70, 'E')));
  EXPECT_EQ(windows_build_number(), 26099u);
  EXPECT_EQ(windows_version_value("EditionID"), std::string(64, 'E'));
  ASSERT_TRUE(key->set_string("CurrentBuildNumber", "0"));
  EXPECT_EQ(windows_build_number(), std::nullopt);

  // Has to run before the service is created below, as it proves that an unregistered name reads
  // as missing and not as unreadable.
  EXPECT_EQ(hyper_v_state("vmms-test"), HyperVState::missing);
  auto manager = platform::ServiceManager::connect(platform::manager_access::all);
  ASSERT_TRUE(manager);
  platform::ServiceConfig config;
  config.name = "vmms-test";
  config.display_name = "Virtual machine management";
  config.command_line = "/bin/true";
  // The service is registered but not started, which is what must read as stopped.
  ASSERT_TRUE(manager->create_service(config, platform::service_access::all));
  EXPECT_EQ(hyper_v_state("vmms-test"), HyperVState::stopped);
}

}  // namespace
}  // namespace quelby::service
