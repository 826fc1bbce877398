/*
 * Checks the estimate with made-up memory and disk readings and with state files written into a
 * folder of the test's own. The first tests call the estimate directly, covering its bounds, its
 * configured sizes and its recorded count; the last runs the whole command against the scripted
 * daemon and reads the JSON back.
 */
#include "host/computers/agent_computer_capacity.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "host/computers/computers_fixture_for_tests.hpp"

namespace quelby::computers::test {
namespace {

class CapacityTest : public ComputersTest {
 protected:
  std::filesystem::path state() const { return root() / "state-k2k"; }
  // Creates the folder on demand, so a test that writes nothing also covers a state folder that
  // does not exist.
  void write(const char* name, const std::string& text) {
    std::filesystem::create_directories(state());
    std::ofstream(state() / name) << text;
  }
  // No home folder is offered, so the disk is measured at the state folder or, without one, at
  // "/". The path asked for is kept in measured for the test to inspect.
  CapacitySources sources(std::uint64_t memory, std::uint64_t disk) {
    CapacitySources s;
    s.state_dir = [this] { return std::optional(state()); };
    s.home_dir = [] { return std::optional<std::filesystem::path>(); };
    s.physical_memory = [memory] { return memory; };
    s.free_disk = [this, disk](const std::filesystem::path& path) {
      measured = path;
      return disk;
    };
    return s;
  }
  std::filesystem::path measured;
};

TEST_F(CapacityTest, MemoryAndDiskBoundTheCount) {
  // The expected counts follow from the 6 GiB reserve and the default sizes of 8 and 64 GiB. For
  // 64 GiB of memory and unknown disk, 58 / 8 gives 7; for 130 GiB of disk and unknown memory, 130
  // / 64 gives 2.
  struct Case {
    std::uint64_t memory, disk;
    std::optional<std::uint64_t> daemon;
    std::uint64_t fits;
    std::optional<std::string> limited;
    bool known;
  } cases[] = {
      {32 * gib, 200 * gib, std::nullopt, 3, std::nullopt, true},
      {8 * gib, 900 * gib, std::nullopt, 0, "memory", true},
      {5 * gib, 900 * gib, std::nullopt, 0, "memory", true},
      {64 * gib, 10 * gib, std::nullopt, 0, "disk", true},
      {0, 0, std::nullopt, 0, std::nullopt, false},
      {0, 130 * gib, std::nullopt, 2, std::nullopt, true},
      {64 * gib, 0, std::nullopt, 7, std::nullopt, true},
  };
  for (const auto& c : cases) {
    VmFit fit = estimate_vm_capacity(c.daemon, sources(c.memory, c.disk));
    EXPECT_EQ(fit.fits, c.fits) << c.memory << " " << c.disk;
    EXPECT_EQ(fit.limited_by, c.limited) << c.memory << " " << c.disk;
    EXPECT_EQ(fit.known, c.known);
    EXPECT_EQ(fit.needs_memory_bytes, 14 * gib);
  }
}

TEST_F(CapacityTest, OddSizesInTheConfigurationKeepTheDefaults) {
  // Each value is valid JSON but not a positive whole number, so the file is read and just the
  // size is ignored.
  for (const char* value : {"0", "-5", "1.5", "\"16\"", "null"}) {
    write("host_daemon.json", std::string(R"({"vm_memory_bytes":)") + value + "}");
    VmFit fit = estimate_vm_capacity(std::nullopt, sources(32 * gib, 0));
    EXPECT_EQ(fit.vm_memory_bytes, 8 * gib) << value;
  }
  // These are 4 GiB of memory and 32 GiB of disk. Memory allows (14 - 6) / 4 = 2 and disk 100 / 32
  // = 3, so memory decides; the need is 4 + 6 = 10.
  write("host_daemon.json", R"({"vm_memory_bytes":4294967296,"vm_disk_bytes":34359738368})");
  VmFit fit = estimate_vm_capacity(std::nullopt, sources(14 * gib, 100 * gib));
  EXPECT_EQ(fit.vm_memory_bytes, 4 * gib);
  EXPECT_EQ(fit.fits, 2u);
  EXPECT_EQ(fit.needs_memory_bytes, 10 * gib);
  // The largest sizes saturate instead of wrapping around below the reserve.
  write("host_daemon.json", R"({"vm_memory_bytes":18446744073709551615,"vm_disk_bytes":18446744073709551615})");
  fit = estimate_vm_capacity(std::nullopt, sources(14 * gib, 100 * gib));
  EXPECT_EQ(fit.needs_memory_bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(fit.fits, 0u);
  // The disk count is 0 here as well; memory is named because it is tested first.
  EXPECT_EQ(fit.limited_by, "memory");
  write("host_daemon.json", "{} trailing");
  EXPECT_EQ(estimate_vm_capacity(std::nullopt, sources(32 * gib, 0)).vm_memory_bytes, 8 * gib);
}

TEST_F(CapacityTest, TheDaemonCountAgainstTheRecordedComputers) {
  // Two entries count as two computers although one value is a number. The free 100 GiB holds one
  // more, giving 2 + 1 without a daemon count, 3 + 1 when the daemon says 3, and 2 + 1 when it
  // says 1.
  write("host_vms.json", R"({"a":1,"b":{}})");
  EXPECT_EQ(estimate_vm_capacity(std::nullopt, sources(0, 100 * gib)).fits, 3u);
  EXPECT_EQ(estimate_vm_capacity(3, sources(0, 100 * gib)).fits, 4u);
  EXPECT_EQ(estimate_vm_capacity(1, sources(0, 100 * gib)).fits, 3u);
  EXPECT_EQ(measured, state());
  // The trailing array spoils the whole file, so the recorded count drops to 0 and only the free
  // disk is left.
  write("host_vms.json", R"({"a":1} [])");
  EXPECT_EQ(estimate_vm_capacity(std::nullopt, sources(0, 100 * gib)).fits, 1u);
}

TEST_F(CapacityTest, TheCommandCountsManagedComputersWithAgentsAndSurvivesAFailedList) {
  nlohmann::json unmanaged = daemon_vm("c", "x");
  unmanaged["managed"] = false;
  // Only "a" is both managed and given an agent, so the count is 1 and the disk adds one more.
  set_vms(nlohmann::json::array({daemon_vm("a", "x"), daemon_vm("b"), unmanaged}));
  auto text = agent_computer_capacity(sources(0, 100 * gib));
  auto fit = nlohmann::json::parse(text);
  EXPECT_EQ(fit["fits"], 2);
  EXPECT_EQ(text.substr(0, 30), R"({"known":true,"memoryBytes":0,)");
  // With the list failing and no recorded computers, the one place left by the free disk remains.
  answer("GET /vms", 500, "{}");
  fit = nlohmann::json::parse(agent_computer_capacity(sources(0, 100 * gib)));
  EXPECT_EQ(fit["fits"], 1);
  EXPECT_TRUE(fit["limitedBy"].is_null());
}

}  // namespace
}  // namespace quelby::computers::test
