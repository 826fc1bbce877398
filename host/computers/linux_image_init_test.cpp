#include "host/computers/linux_image_init.hpp"


#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>


#include "host/computers/linux_image_fixture_for_tests.hpp"

namespace quelby::computers::test {
namespace {

TEST(LinuxImageSeed, FilesAndScriptAreExact) {
  EXPECT_EQ(seed_network_config().size(), 102u);
  EXPECT_EQ(readiness_script.size(), 527u);
  EXPECT_EQ(seed_meta_data(42), "instance-id: quelby-host-42\nlocal-hostname: quelby-template\n");
  const GuestHostKey host_key{"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n-----END OPENSSH PRIVATE KEY-----\n",
                              "ssh-ed25519 HOSTKEY"};
  const std::string user = seed_user_data("ssh-ed25519 AAAA k", host_key);
  EXPECT_NE(user.find("\nssh_keys:\n  ed25519_private: |\n    -----BEGIN OPENSSH PRIVATE KEY-----\n    b3Blbg==\n"
                      "    -----END OPENSSH PRIVATE KEY-----\n  ed25519_public: ssh-ed25519 HOSTKEY\nssh_pwauth: false\n"),
            std::string::npos)
      << user;
  EXPECT_EQ(pinned_known_hosts(host_key), "* ssh-ed25519 HOSTKEY\n");
  EXPECT_TRUE(user.starts_with("#cloud-config\nusers:\n  - default\n  - name: lume\n")) << user;
  EXPECT_NE(user.find("    sudo: [\"ALL=(ALL) NOPASSWD:ALL\"]\n    ssh_authorized_keys:\n      - ssh-ed25519 AAAA k\n"),
            std::string::npos);
  EXPECT_TRUE(user.ends_with("runcmd:\n  - [bash, -lc, \"systemctl disable --now ssh.socket || true\"]\n"
                             "  - [systemctl, enable, --now, ssh.service]\n"));
}

TEST(LinuxImageSeed, PublicKeyRules) {
  EXPECT_EQ(valid_public_key("ssh-ed25519 AAAAC3 quelby-host-linux\n").value(), "ssh-ed25519 AAAAC3 quelby-host-linux");
  for (std::string bad : {std::string("ssh-rsa AAAAB3 x"), std::string("ssh-ed25519 A\nssh-ed25519 B"),
                          std::string("ssh-ed25519"), "ssh-ed25519 " + std::string(1013, 'A'),
                          std::string("ssh-ed25519 \xc3\xa9")}) {
    EXPECT_FALSE(valid_public_key(bad)) << bad;
  }
  EXPECT_TRUE(valid_public_key("ssh-ed25519 " + std::string(1012, 'A')));
}

TEST(GuestAddresses, MacParsing) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  for (auto c : std::vector<Case>{{"aa:bb:cc:d:e:f", "AA:BB:CC:0D:0E:0F", true},
                                  {" 0a:0b:0c:0d:0e:0f ", "a:b:c:d:e:f", true},
                                  {"+a:b:c:d:e:f", "a:b:c:d:e:f", true},
                                  {"000a:b:c:d:e:f", "a:b:c:d:e:f", true},
                                  {"a:b:c:d:e", "a:b:c:d:e", false},
                                  {"a:b:c:d:e:f:0", "a:b:c:d:e:f:0", false},
                                  {"100:b:c:d:e:f", "100:b:c:d:e:f", false},
                                  {"g:b:c:d:e:f", "g:b:c:d:e:f", false},
                                  {"a::c:d:e:f", "a::c:d:e:f", false},
                                  {"a:b:c:d:e:f", "a:b:c:d:e:e", false}}) {
    EXPECT_EQ(macs_match(c.a, c.b), c.match) << c.a << " " << c.b;
  }
}

TEST(GuestAddresses, ArpLines) {
  const std::string out =
      "? (192.168.64.5) at aa:bb:cc:d:e:f on bridge100 ifscope [ethernet]\n"
      "? (192.168.64.6) at 11:22:33:44:55:66 on bridge100 ifscope [ethernet]\n"
      "? (192.168.64.5) at aa:bb:cc:d:e:f on bridge100 ifscope [ethernet]\n"
      "? (not-an-ip) at aa:bb:cc:d:e:f on bridge100\n"
      "? (192.168.64.7) at (incomplete) on bridge100 ifscope [ethernet]\r\n"
      "? (fe80::1) at AA:BB:CC:0D:0E:0F on bridge100\r\n";
  EXPECT_EQ(arp_addresses(out, "AA:BB:CC:0D:0E:0F"), (std::vector<std::string>{"192.168.64.5", "fe80::1"}));
  EXPECT_TRUE(arp_addresses(out, "not a mac").empty());
}

TEST(GuestAddresses, LeaseEntriesLargestLeaseFirst) {
  const std::string leases =
      "{\n\tname=a\n\tip_address=192.168.64.2\n\thw_address=1,aa:bb:cc:d:e:f\n\tlease=0x10\n}\n"
      "{\n\tip_address=192.168.64.3\n\thw_address=1,aa:bb:cc:d:e:f\n\tlease=0x20\n}\n"
      "{\n\tip_address=192.168.64.4\n\thw_address=1,11:22:33:44:55:66\n\tlease=0x99\n}\n"
      "{\n\tip_address=192.168.64.8\n\thw_address=aa:bb:cc:d:e:f\n\tlease=32\n}\n"
      "{\n\tip_address=bogus\n\thw_address=1,aa:bb:cc:d:e:f\n\tlease=0x50\n}\n"
      "{\n\tip_address=192.168.64.9\n\thw_address=1,aa:bb:cc:d:e:f\n\tlease=nonsense\n}\n";
  EXPECT_EQ(lease_addresses(leases, "AA:BB:CC:0D:0E:0F"),
            (std::vector<std::string>{"192.168.64.3", "192.168.64.8", "192.168.64.2", "192.168.64.9"}));
}

class FirstBoot : public LinuxImageTest {
 protected:
  void SetUp() override {
    LinuxImageTest::SetUp();
    ssh_port = listener.port();
    apply();
    make_template(template_dir(), image_record(false));
  }
  std::vector<fs::path> seed_leftovers() {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(home / ".k2k" / "lume-linux", error), end; !error && it != end; ++it) {
      if (it->path().filename().string().starts_with(".seed-")) found.push_back(it->path());
    }
    return found;
  }
  GuestPort listener;
};

TEST_F(FirstBoot, BootsLogsInMarksTheRecordAndStops) {
  InstallRecord record = image_record(false);
  auto first = initialize_linux_image("k2k-template-ubuntu-2604-arm64", template_dir(), record);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(record.initialized);
  EXPECT_TRUE(read_install_record(template_dir()).value()->initialized);

  auto lume = tool_log("lume");
  ASSERT_GE(lume.size(), 3u);
  EXPECT_TRUE(lume[0].starts_with("run k2k-template-ubuntu-2604-arm64 --no-display --detach --mount ")) << lume[0];
  EXPECT_TRUE(lume[0].ends_with(".iso"));
  EXPECT_NE(std::find(lume.begin(), lume.end(), "stop k2k-template-ubuntu-2604-arm64"), lume.end());
  auto ssh = tool_log("ssh");
  ASSERT_EQ(ssh.size(), 1u);
  const fs::path dir = home / ".k2k" / "lume-linux";
  EXPECT_TRUE(ssh[0].starts_with("-i " + (dir / "id_ed25519").string() +
                                 " -o IdentitiesOnly=yes -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=15 "
                                 "-o ServerAliveCountMax=2 -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                                 dir.string() + "/.seed-"))
      << ssh[0];
  EXPECT_TRUE(ssh[0].ends_with(" lume@127.0.0.1 " + std::string(readiness_script)));
  // Whatever answers at the address is trusted only with the host key the seed gave the guest.
  const std::string user_data = read_text(tools / "seed.user-data");
  const std::string known_hosts = read_text(tools / "ssh.known_hosts");
  ASSERT_TRUE(known_hosts.starts_with("* ssh-ed25519 ")) << known_hosts;
  ASSERT_EQ(std::count(known_hosts.begin(), known_hosts.end(), '\n'), 1);
  const std::string pinned = known_hosts.substr(2, known_hosts.size() - 3);
  EXPECT_NE(user_data.find("  ed25519_public: " + pinned + "\n"), std::string::npos) << user_data;
  const std::string begin = "    -----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "    -----END OPENSSH PRIVATE KEY-----\n";
  ASSERT_NE(user_data.find(begin), std::string::npos) << user_data;
  std::string seeded_private;
  {
    std::istringstream lines(user_data.substr(user_data.find(begin), user_data.find(end) + end.size() - user_data.find(begin)));
    for (std::string line; std::getline(lines, line);) seeded_private += line.substr(4) + "\n";
  }
  const fs::path seeded_key = root() / "seeded_host_key";
  write_text(seeded_key, seeded_private);
  ::chmod(seeded_key.c_str(), 0600);
  auto derived = run_tool("ssh-keygen", {"-y", "-f", seeded_key.string()});
  ASSERT_TRUE(derived && derived->status.success());
  EXPECT_TRUE(derived->out.starts_with(pinned)) << derived->out;
  auto hdiutil = tool_log("hdiutil");
  ASSERT_EQ(hdiutil.size(), 1u);
  EXPECT_TRUE(hdiutil[0].starts_with("makehybrid -iso -joliet -default-volume-name cidata -o "));
  EXPECT_TRUE(valid_public_key(read_text(dir / "id_ed25519.pub")));
  EXPECT_TRUE(seed_leftovers().empty());

  // A missing public key is derived from the kept private key, never replaced by a new pair.
  const std::string private_key = read_text(dir / "id_ed25519");
  const std::string public_key = read_text(dir / "id_ed25519.pub");
  fs::remove(dir / "id_ed25519.pub");
  record.initialized = false;
  auto second = initialize_linux_image("k2k-template-ubuntu-2604-arm64", template_dir(), record);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(read_text(dir / "id_ed25519"), private_key);
  EXPECT_EQ(read_text(dir / "id_ed25519.pub").substr(0, 80), public_key.substr(0, 80));
}

TEST_F(FirstBoot, RefusedLoginCarriesTheRefusalIntoTheTimeout) {
  write_text(tools / "ssh.code", "255");
  write_text(tools / "ssh.err", "lume@127.0.0.1: Permission denied (publickey).");
  InstallRecord record = image_record(false);
  auto result = initialize_linux_image("k2k-template-ubuntu-2604-arm64", template_dir(), record);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The Linux image did not finish setting itself up for this computer: lume@127.0.0.1: "
                            "Permission denied (publickey).");
  EXPECT_FALSE(read_install_record(template_dir()).value()->initialized);
  EXPECT_TRUE(seed_leftovers().empty());
}

TEST_F(FirstBoot, NoAddressWaitsForTheNetworkThenStops) {
  write_text(tools / "lume.running", R"([{"status":"running","ipAddress":null}])");
  write_text(template_dir() / "config.json", R"({"os":"linux"})");
  InstallRecord record = image_record(false);
  auto result = initialize_linux_image("k2k-template-ubuntu-2604-arm64", template_dir(), record);
  EXPECT_EQ(result.error(),
            "The Linux image did not finish setting itself up for this computer: waiting for its network connection");
  EXPECT_TRUE(tool_log("ssh").empty());
  EXPECT_EQ(tool_log("lume").back(), "get k2k-template-ubuntu-2604-arm64 --format json");
  EXPECT_NE(std::find(tool_log("lume").begin(), tool_log("lume").end(), "stop k2k-template-ubuntu-2604-arm64"),
            tool_log("lume").end());
}

TEST_F(FirstBoot, AddressesFromArpAndLeasesAreTried) {
  write_text(tools / "lume.running", R"([{"status":"running"}])");
  write_text(tools / "arp.out", "? (127.0.0.2) at aa:bb:cc:d:e:f on bridge100 ifscope [ethernet]\n");
  write_text(tools / "leases", "{\n ip_address=127.0.0.1\n hw_address=1,aa:bb:cc:d:e:f\n lease=0x1\n}\n");
  write_text(tools / "ssh.code", "0");
  InstallRecord record = image_record(false);
  ASSERT_TRUE(initialize_linux_image("k2k-template-ubuntu-2604-arm64", template_dir(), record));
  auto ssh = tool_log("ssh");
  ASSERT_FALSE(ssh.empty());
  // The listener answers on 127.0.0.1 only if it took the address; either way the ARP one came first.
  EXPECT_NE(ssh.front().find("lume@127.0.0."), std::string::npos);
}

TEST_F(FirstBoot, BootAndStopFailuresAreBothReported) {
  write_text(tools / "lume.run.fail", "");
  write_text(tools / "lume.stop.fail", "");
  write_text(tools / "lume.state", R"([{"status":"running"}])");
  write_text(tools / "pkill.code", "1");
  InstallRecord record = image_record(false);
  auto result = initialize_linux_image("k2k-template-ubuntu-2604-arm64", template_dir(), record);
  EXPECT_EQ(result.error(), "start Linux image initialization: no vm; Ubuntu setup could not stop the temporary "
                            "computer it uses. Its files were kept safe; retry setup to finish.");
  EXPECT_TRUE(seed_leftovers().empty());
}

TEST_F(FirstBoot, InitialisedRecordIsOnlyStoppedAndCleaned) {
  ASSERT_TRUE(ensure_template_initialized(image_record(true)));
  EXPECT_EQ(tool_log("lume"), std::vector<std::string>{"get k2k-template-ubuntu-2604-arm64 --format json"});
  EXPECT_TRUE(tool_log("ssh").empty());
  lume_installed = false;
  EXPECT_EQ(ensure_template_initialized(image_record(true)).error(), "the approved Lume runtime is not installed");
}

}  // namespace
}  // namespace quelby::computers::test
