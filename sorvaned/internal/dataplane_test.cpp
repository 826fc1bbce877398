#include "sorvaned/internal/dataplane.hpp"

#include <gtest/gtest.h>

#include "sorvaned/internal/node_store.hpp"
#include "sorvaned/internal/pki.hpp"
#include "sorvaned/internal/profile.hpp"
#include "sorvaned/internal/profile_cases_for_tests.hpp"
#include "sorvaned/internal/securefile.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/sorvane_controller.hpp"

namespace quelby::sorvaned {
namespace {
namespace fs = std::filesystem;

// A node enrolled in a realm the engine's own nebula-cert made; the engine file checks read its
// installed credentials.
class EngineFile : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    realm_ = testing::NebulaRealm::create(root() / "realm", "10.42.0.0/16");
    auto key = *new_node_key();
    dir_ = trusted_root() / "Sorvane";
    Bundle b;
    b.realm_id = "realm-1";
    b.node_id = "node-1";
    b.node_token = std::string(40, 't');
    b.mode = "managed";
    b.role = "host";
    b.address = "10.42.0.7";
    b.ca_certificate_pem = realm_.ca_pem;
    b.certificate_pem = realm_.sign("node-1", "10.42.0.7/16", key.public_pem);
    auto parsed = parse_certificate_pem(b.certificate_pem);
    b.certificate_expires_at = time_text(parsed->expires_at());
    b.fingerprint = parsed->fingerprint();
    b.profile = "pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\n";
    b.profile_hash = profile_hash(b.profile);
    b.profile_generation = 1;
    b.ca_generation = 1;
    auto m = install_enrollment(dir_, "https://controller.example", "", key.private_pem, b, std::chrono::system_clock::now());
    ASSERT_TRUE(m) << m.error().text;
  }

  testing::NebulaRealm realm_;
  fs::path dir_;
};

// Every profile the check accepts gives an engine file the real engine's -test takes: the rules
// are written in the form the engine reads.
TEST_F(EngineFile, EveryAcceptedProfileRunsInTheRealEngine) {
  for (const auto& profile : accepted_profiles_for_tests()) {
    ASSERT_TRUE(validate_profile(profile, "10.42.0.0/16")) << profile;
    auto r = check_engine_profile(dir_, profile, std::nullopt, std::nullopt);
    EXPECT_TRUE(r) << profile << " -> " << r.error().text;
  }
  EXPECT_FALSE(fs::exists(dir_ / "engine-check"));
}

// What the check passes but the engine refuses is refused with the engine's own reason, and the
// check leaves nothing installed changed.
TEST_F(EngineFile, ARefusalCarriesTheEnginesReason) {
  const std::string ca = testing::read_text_file(dir_ / "ca.crt");
  struct Case {
    std::string profile, reason;
  };
  const Case cases[] = {
      {inbound_rule("{proto: tcp, cidr: 10.42.5.0/24}"), "port was not a number"},
      {inbound_rule("{port: 22-x, proto: tcp, cidr: 10.42.5.0/24}"), "firewall.inbound rule #0"},
      {"lighthouse:\n  hosts: [10.42.0.1]\n", "lighthouse 10.42.0.1 does not have a static_host_map entry"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(validate_profile(c.profile, "10.42.0.0/16")) << c.profile;
    auto r = check_engine_profile(dir_, c.profile, std::nullopt, std::nullopt);
    ASSERT_FALSE(r) << c.profile;
    EXPECT_TRUE(r.error().text.starts_with("the engine refused the derived engine file: ")) << r.error().text;
    EXPECT_NE(r.error().text.find(c.reason), std::string::npos) << r.error().text;
  }
  EXPECT_EQ(testing::read_text_file(dir_ / "ca.crt"), ca);
  EXPECT_FALSE(fs::exists(dir_ / "engine-check"));
}

}  // namespace
}  // namespace quelby::sorvaned
