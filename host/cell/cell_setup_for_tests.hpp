// Test support for the Cell moves: a clock that watches setup.json. Every store of the setup state
// reads the wall clock first, so noting the phase on disk at each such read sees every phase the
// move wrote, in order, however quickly they follow each other.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "host/records/cell_setup_state.hpp"
#include "platform/clock.hpp"
#include "testing/file_faults/file_faults.hpp"

namespace quelby::cell::test_support {

class WatchingClock final : public platform::Clock {
 public:
  WatchingClock(platform::Clock& inner, std::function<void()> watch) : inner_(inner), watch_(std::move(watch)) {}
  SteadyTime now_steady() const override { return inner_.now_steady(); }
  SystemTime now_system() const override {
    watch_();
    return inner_.now_system();
  }

 protected:
  bool do_sleep_for(Duration duration, std::stop_token stop) override { return inner_.sleep_for(duration, std::move(stop)); }

 private:
  platform::Clock& inner_;
  std::function<void()> watch_;
};

// Runs a failing `attempt` twice from the same start: once counting this thread's steps on the
// setup state, then with the last rename onto it (the failure's record) failing with EIO. Returns
// the second answer.
template <typename Attempt>
auto fail_recording_the_failure(Attempt attempt) {
  decltype(attempt()) answer;
  const auto steps = quelby::testing::count_own_file_steps("/setup.json$", [&] { answer = attempt(); });
  EXPECT_FALSE(answer);
  int last = 0;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].kind == quelby::testing::FileStepKind::rename) last = static_cast<int>(i) + 1;
  EXPECT_GT(last, 0);
  {
    quelby::testing::FileFaultScope scope({.nth = last, .text = "/setup.json$", .error = EIO, .this_thread_only = true});
    answer = attempt();
    EXPECT_EQ(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_FALSE(answer);
  return answer;
}

}  // namespace quelby::cell::test_support

#include <sodium.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "host/cell/assignment_verification.hpp"
#include "host/records/cell_assignment.hpp"
#include "host/records/cell_election.hpp"
#include "host/records/cell_runtime_status.hpp"
#include "host/records/cell_record_rules.hpp"

namespace quelby::cell::test_support {

// The coordinator's assignment key: signs what the discovery hands out.
struct AssignmentSigner {
  unsigned char pub[crypto_sign_PUBLICKEYBYTES];
  unsigned char sec[crypto_sign_SECRETKEYBYTES];
  AssignmentSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pub, sec);
  }
  std::string public_text() const { return records::base64url_encode({pub, sizeof pub}); }
  std::string sign(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sec);
    return "ed25519:" + records::base64url_encode({sig, sizeof sig});
  }
};

// A managed Cell's assignment, valid for an hour from `now`, signed by key "k1".
inline records::CellAssignment signed_assignment(const AssignmentSigner& signer, std::string cell_id,
                                                 std::int64_t customer_id, std::uint64_t generation, std::uint64_t now) {
  records::CellAssignment a;
  a.type = "cell_assignment";
  a.schema_version = 1;
  a.assignment_id = "asg_1";
  a.customer_id = customer_id;
  a.cell_id = std::move(cell_id);
  a.generation = generation;
  a.deployment_profile = records::CellDeploymentProfile::managed;
  a.public_key_thumbprint = "sha256:thumb";
  a.routes = {records::CellRoute{records::RouteKind::direct, "https://cell.example/a", 10}};
  a.route_revision = 2;
  a.protocol_min = "1.0";
  a.protocol_max = "1.0";
  a.issued_at = now - 10;
  a.expires_at = now + 3600;
  a.signer_key_id = "k1";
  a.signature = signer.sign(canonical_assignment_bytes(a).value_or(""));
  return a;
}

inline std::string discovery_body(const records::CellAssignment& a, const AssignmentSigner& signer) {
  return nlohmann::json{{"assignment", records::cell_assignment_to_value(a)},
                        {"signing_keys", {{"k1", signer.public_text()}}}}
      .dump();
}

// A loopback bootstrap for the runtime named, as a bound election carries it.
inline records::BootstrapConfig loopback_bootstrap(std::string cell_id, std::int64_t customer_id,
                                                   std::uint64_t generation, const records::CellReleaseIdentity& runtime,
                                                   std::uint16_t port) {
  records::BootstrapConfig b;
  b.schema = 1;
  b.cell_id = std::move(cell_id);
  b.customer_id = customer_id;
  b.generation = generation;
  b.runtime_release = runtime.release;
  b.coordinator_revision = runtime.coordinator_revision;
  b.coordinator_schema_version = runtime.coordinator_schema_version;
  b.bind_host = "127.0.0.1";
  b.bind_port = port;
  b.public_url = "https://cell.example/a";
  b.global_url = "https://global.example";
  b.global_signing_keys = {{"g1", "key"}};
  b.migration_mode = "target";
  return b;
}

// The coordinator's election answer for the bootstrap, its target committed to the digest.
inline std::string election_answer(const records::BootstrapConfig& b, const std::string& migration_id,
                                   const std::string& readiness_nonce) {
  nlohmann::json target = {{"migration_id", migration_id},
                           {"cell_id", b.cell_id},
                           {"generation", b.generation},
                           {"runtime_release", b.runtime_release},
                           {"coordinator_revision", b.coordinator_revision},
                           {"coordinator_schema_version", b.coordinator_schema_version},
                           {"supervisor_config_digest", records::bootstrap_digest(b).value()}};
  return nlohmann::json{{"target", target},
                        {"bootstrap", records::bootstrap_config_to_value(b)},
                        {"readiness_nonce", readiness_nonce}}
      .dump();
}

}  // namespace quelby::cell::test_support
