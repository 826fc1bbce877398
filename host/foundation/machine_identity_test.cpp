#include "host/foundation/machine_identity.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <tuple>

#include "platform/known_folders.hpp"
#include "platform/registry.hpp"
#include "platform/system_info.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"

namespace quelby::foundation {
namespace {

namespace fs = std::filesystem;
using platform::RegistryHive;

constexpr std::string_view crypto_key = R"(SOFTWARE\Microsoft\Cryptography)";
constexpr std::string_view version_key = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";
// SHA-256 of "com.tarnholt.k2k.host/windows-machine-guid/v1", a zero byte and the GUID below.
constexpr std::string_view guid_digest = "0eef5eefb5f6a01577b12045180882b5c955537b1048ea24bc27da8b4c151ef2";
constexpr std::string_view guid = "3f2a9c1e-8b4d-4e6f-9a0b-1c2d3e4f5a6b";

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class MachineFactsTest : public testing::MachineRootTest {
 protected:
  void set_machine_string(std::string_view key_path, std::string_view name, std::string_view text) {
    auto key = platform::create_key(RegistryHive::local_machine, key_path);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_string(name, text));
  }
};

TEST_F(MachineFactsTest, IdentityIsTheDigestOfTheNormalisedGuid) {
  set_machine_string(crypto_key, "MachineGuid", "  3F2A9C1E-8B4D-4E6F-9A0B-1C2D3E4F5A6B \t");
  EXPECT_EQ(machine_identity(), "windows-sha256:" + std::string(guid_digest));

  // Another application identifier gives another identity for the same installation.
  EXPECT_EQ(machine_identity_for(guid, "com.example.other"),
            "windows-sha256:54e28993d563df9eef7115f85fa20c4d0ce61acc48977875f483f25954b2e6eb");
}

TEST_F(MachineFactsTest, MalformedOrMissingGuidGivesNoIdentity) {
  for (std::string_view bad : {"{3f2a9c1e-8b4d-4e6f-9a0b-1c2d3e4f5a6b}", "3f2a9c1g-8b4d-4e6f-9a0b-1c2d3e4f5a6b", "   ",
                               "3f2a 9c1e"}) {
    set_machine_string(crypto_key, "MachineGuid", bad);
    EXPECT_FALSE(machine_identity()) << bad;
  }
  // Longer than the buffer the value is read into.
  set_machine_string(crypto_key, "MachineGuid", std::string(200, 'a'));
  EXPECT_FALSE(machine_identity());

  auto key = platform::open_key(RegistryHive::local_machine, crypto_key, platform::RegistryAccess::read_write);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->delete_value("MachineGuid"));
  EXPECT_FALSE(machine_identity());
}

TEST(CleanHostName, FollowsTheOutputRules) {
  struct Case {
    std::string output;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"desk-7.local.\r\n", "desk-7"},
      {".local\n", ".local"},
      {"...\n", std::nullopt},
      {"", std::nullopt},
      {"STUDIO.LOCAL\n", "STUDIO"},
      {"  bu\x01ild\x7f-box  \nsecond line\n", "build-box"},
      {"caf\xc3\xa9\n", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_host_name(c.output), c.name) << c.output;
}

class HostNameTest : public testing::MachineRootTest {
 protected:
  // A `hostname` program of the test's own at the front of the search path.
  void fake_hostname(const std::string& script_body) {
    const fs::path dir = root() / "bin";
    write_text(dir / "hostname", "#!/bin/sh\n" + script_body + "\n");
    fs::permissions(dir / "hostname", fs::perms::owner_all);
    path_ = std::make_unique<testing::ScopedEnv>("PATH", dir.string());
  }
  std::string system_fallback() const {
    auto system = platform::host_name_from_system();
    return system ? clean_host_name(*system).value_or("Mac") : "Mac";
  }
  std::unique_ptr<testing::ScopedEnv> path_;
};

TEST_F(HostNameTest, CleansTheProgramsOutput) {
  fake_hostname(R"(printf 'desk-7.local.\r\n')");
  EXPECT_EQ(host_name(), "desk-7");
}

TEST_F(HostNameTest, RunsTheProgramInTheCLocale) {
  fake_hostname(R"(printf '%s-%s\n' "$LC_ALL" "$LANG")");
  EXPECT_EQ(host_name(), "C-C");
}

TEST_F(HostNameTest, FallsBackToTheSystemsOwnNameWhenTheProgramGivesNothing) {
  fake_hostname("exit 3");
  EXPECT_EQ(host_name(), system_fallback());
  fake_hostname("printf '...\\n'");
  EXPECT_EQ(host_name(), system_fallback());
  testing::ScopedEnv no_program("PATH", (root() / "empty").string());
  EXPECT_EQ(host_name(), system_fallback());
}

TEST(GpuDescription, WritesVendorIdsAndMemory) {
  struct Case {
    GpuAdapter adapter;
    std::string text;
  };
  constexpr std::uint64_t gib = 1ull << 30;
  const std::vector<Case> cases = {
      {{"RTX", 24 * gib, 0x10DE, 0x1234, false}, "RTX (NVIDIA 10de:1234, 24 GiB dedicated)"},
      {{"Basic Render Driver", 0, 0x1414, 0x8c, true}, "Basic Render Driver (Microsoft 1414:008c, shared memory, software)"},
      {{"A", gib, 0x1002, 0x73bf, false}, "A (AMD 1002:73bf, 1 GiB dedicated)"},
      {{"B", gib - 1, 0x8086, 0x46a6, false}, "B (Intel 8086:46a6, 1023 MiB dedicated)"},
      {{"C", gib + gib / 2, 0x10DE, 1, false}, "C (NVIDIA 10de:0001, 2 GiB dedicated)"},
      {{"D", 2 * gib + gib / 2, 0x10DE, 1, false}, "D (NVIDIA 10de:0001, 2 GiB dedicated)"},
      {{"E", 0, 0x5143, 0x1F, false}, "E (other 5143:001f, shared memory)"},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_description(c.adapter), c.text);
}

TEST(ListGpus, TakesDisplayDevicesFromSysfsWithTheirNames) {
  const fs::path dir = testing::make_temp_dir("quelby-gpus");
  const fs::path devices = dir / "devices";
  auto device = [&](const std::string& address, const std::string& pci_class, const std::string& vendor,
                    const std::string& id) {
    write_text(devices / address / "class", pci_class + "\n");
    write_text(devices / address / "vendor", vendor + "\n");
    write_text(devices / address / "device", id + "\n");
  };
  device("0000:01:00.0", "0x030000", "0x10de", "0x2684");
  write_text(devices / "0000:01:00.0" / "mem_info_vram_total", "25769803776\n");
  device("0000:00:02.0", "0x030000", "0x8086", "0x46a6");
  device("0000:00:1f.3", "0x040300", "0x8086", "0x51c8");  // audio, not a display device
  device("0000:02:00.0", "0x038000", "0x5143", "0x001f");
  write_text(dir / "pci.ids",
             "# names\n10de  NVIDIA Corporation\n\t2684  AD102 [GeForce RTX 4090]\n\t\t1043 88e2  subsystem\n"
             "5143  Qualcomm\n\t001f  Adreno\nC 03  Display controller\n");

  auto adapters = list_gpus({devices, {dir / "missing.ids", dir / "pci.ids"}});
  EXPECT_EQ(gpu_list_text(adapters),
            "Intel display adapter (Intel 8086:46a6, shared memory)\n"
            "NVIDIA GeForce RTX 4090 (NVIDIA 10de:2684, 24 GiB dedicated)\n"
            "Qualcomm Adreno (other 5143:001f, shared memory)");

  EXPECT_EQ(gpu_list_text(list_gpus({dir / "nowhere", {}})), "(none)");
  fs::remove_all(dir);
}

// What another account wrote where the machine's devices and their names are looked for is no
// device and no name.
TEST(ListGpus, FilesOfAnotherAccountArePassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const fs::path dir = testing::make_temp_dir("quelby-gpus");
  const fs::path devices = dir / "devices";
  for (const auto& [address, vendor, id] : {std::tuple{"0000:01:00.0", "0x10de", "0x2684"},
                                            std::tuple{"0000:02:00.0", "0x10de", "0x2704"}}) {
    write_text(devices / address / "class", "0x030000\n");
    write_text(devices / address / "vendor", std::string(vendor) + "\n");
    write_text(devices / address / "device", std::string(id) + "\n");
  }
  write_text(dir / "pci.ids", "10de  NVIDIA Corporation\n\t2684  AD102 [GeForce RTX 4090]\n");
  write_text(dir / "planted.ids", "10de  Planted Vendor\n\t2684  Planted Card\n");
  const uid_t other = quelby::testing::other_account_uid;
  ASSERT_EQ(::chown((dir / "planted.ids").c_str(), other, other), 0);
  ASSERT_EQ(::chown((devices / "0000:02:00.0" / "class").c_str(), other, other), 0);

  auto adapters = list_gpus({devices, {dir / "planted.ids", dir / "pci.ids"}});
  EXPECT_EQ(gpu_list_text(adapters), "NVIDIA GeForce RTX 4090 (NVIDIA 10de:2684, shared memory)");
  fs::remove_all(dir);
}

TEST_F(MachineFactsTest, VersionValuesAreTrimmedCutOrEmpty) {
  set_machine_string(version_key, "EditionID", "  Professional \t");
  EXPECT_EQ(windows_version_value("EditionID"), "Professional");
  set_machine_string(version_key, "Hundred", std::string(100, 'x'));
  EXPECT_EQ(windows_version_value("Hundred"), std::string(64, 'x'));
  set_machine_string(version_key, "Long", std::string(300, 'x'));
  EXPECT_EQ(windows_version_value("Long"), "");
  EXPECT_EQ(windows_version_value("Missing"), "");
  auto key = platform::create_key(RegistryHive::local_machine, version_key);
  ASSERT_TRUE(key && key->set_dword("Number", 7));
  EXPECT_EQ(windows_version_value("Number"), "");
}

TEST_F(MachineFactsTest, StateFolderIsUnderProgramData) {
  auto program_data = platform::known_folder_path(platform::KnownFolder::ProgramData);
  ASSERT_TRUE(program_data);
  EXPECT_EQ(host_state_dir(), *program_data / "Quelby" / "Host");
}

TEST_F(MachineFactsTest, RestoreImagesArePlainFilesWithExactEndings) {
  const fs::path cache = root() / "cache";
  write_text(cache / "image.ipsw", "x");
  write_text(cache / "image.IPSW", "x");
  write_text(cache / "z.ipsw.part", "x");
  write_text(cache / "a.ipsw.quelby.json", "{}");
  write_text(cache / "notes.txt", "x");
  fs::create_directories(cache / "x.ipsw");
  fs::create_symlink(cache / "image.ipsw", cache / "y.ipsw");

  std::vector<FolderEntry> entries;
  for (std::string name : {"image.ipsw", "image.IPSW", "x.ipsw", "y.ipsw", "z.ipsw.part", "notes.txt",
                           "a.ipsw.quelby.json", "gone.ipsw"})
    entries.push_back({name, cache / name});
  EXPECT_EQ(restore_image_files(entries),
            (std::vector<fs::path>{cache / "image.ipsw", cache / "z.ipsw.part", cache / "a.ipsw.quelby.json"}));
}

}  // namespace
}  // namespace quelby::foundation
