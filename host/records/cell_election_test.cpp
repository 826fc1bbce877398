/*
 * Covers the way of an election answer from JSON text to an accepted supervisor configuration.
 * Bootstrap tests pin the canonical text, its digest and the limits of reading. Acceptance tests
 * start from one valid case, change a single condition, renew the digest so that it cannot be the
 * reason for refusal, and look at the resulting code. The remaining tests read whole answers,
 * check the recovery address, and build a configuration that the supervisor's own validation must
 * accept.
 */
#include "host/records/cell_election.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::records {
namespace {

using ::testing::HasSubstr;

// The same text stands in kBootstrap; the two have to change together, or the valid case no longer
// matches its runtime.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

// Members and signing-key names deliberately out of order.
constexpr const char* kBootstrap = R"({
  "schema": 1, "runtime_release": "cell-2026.07.22", "cell_id": "cell_abc", "customer_id": -5, "generation": 5,
  "coordinator_revision": "0123456789abcdef0123456789abcdef01234567",
  "coordinator_schema_version": "2026-07-22.2", "bind_host": "127.0.0.1", "bind_port": 43110,
  "public_url": "https://cell.example/", "global_url": "https://api.quelby.example",
  "relay_url": "wss://relay.example", "relay_audience": "aud", "relay_partition_id": "erp_abcdefgh",
  "relay_route_revision": 9, "global_signing_keys": {"ab": "K1", "a_b": "K2"},
  "accept_new_sessions": false, "accept_agent_tunnels": false, "migration_mode": "target", "unknown": [1]
})";

// What has to come out of kBootstrap: members sorted, spacing and the unknown member gone. The
// signing keys sort by byte, so "a_b" precedes "ab" because the underscore (0x5F) is lower than b
// (0x62).
constexpr const char* kCanonicalBootstrap =
    R"({"accept_agent_tunnels":false,"accept_new_sessions":false,"bind_host":"127.0.0.1","bind_port":43110,)"
    R"("cell_id":"cell_abc","coordinator_revision":"0123456789abcdef0123456789abcdef01234567",)"
    R"("coordinator_schema_version":"2026-07-22.2","customer_id":-5,"generation":5,)"
    R"("global_signing_keys":{"a_b":"K2","ab":"K1"},"global_url":"https://api.quelby.example",)"
    R"("migration_mode":"target","public_url":"https://cell.example/","relay_audience":"aud",)"
    R"("relay_partition_id":"erp_abcdefgh","relay_route_revision":9,"relay_url":"wss://relay.example",)"
    R"("runtime_release":"cell-2026.07.22","schema":1})";

// Returns the document with one member replaced by parsed JSON, or removed when the value is
// empty. The result comes out with sorted keys and without spacing, which the readers must not
// care about.
std::string with(const char* document, const std::string& key, const std::string& value) {
  auto doc = nlohmann::json::parse(document);
  if (value.empty()) doc.erase(key);
  else doc[key] = nlohmann::json::parse(value);
  return doc.dump();
}

TEST(CellBootstrap, DigestCoversTheCanonicalText) {
  auto bootstrap = read_bootstrap_config(kBootstrap);
  ASSERT_TRUE(bootstrap) << bootstrap.error();
  // Comparing the text before the digest makes a failure readable: a difference shows up here as
  // text, where the hash would only say that something changed.
  EXPECT_EQ(canonical_json_text(bootstrap_config_to_value(*bootstrap)), kCanonicalBootstrap);
  // A fixed value, not one computed by the same code, so a change in both the writer and the
  // digest at once is still noticed.
  EXPECT_EQ(bootstrap_digest(*bootstrap).value(),
            "sha256:f9ec2ffd038e73ad3a4939b9cdba03b1bb68489b329fb138685760fd4d062fea");

  // Three ways to give no partition. Absent and null must read as the same record, while an empty
  // text stays a value of its own.
  auto absent = read_bootstrap_config(with(kBootstrap, "relay_partition_id", ""));
  auto null = read_bootstrap_config(with(kBootstrap, "relay_partition_id", "null"));
  auto empty = read_bootstrap_config(with(kBootstrap, "relay_partition_id", R"("")"));
  ASSERT_TRUE(absent && null && empty);
  EXPECT_FALSE(absent->relay_partition_id);
  EXPECT_EQ(*absent, *null);
  EXPECT_EQ(empty->relay_partition_id, "");
  // The empty text is still written as a member, so it changes the digest. Reading must therefore
  // not turn it into an absent value, although acceptance treats the two alike.
  EXPECT_NE(bootstrap_digest(*absent).value(), bootstrap_digest(*empty).value());
  EXPECT_THAT(canonical_json_text(bootstrap_config_to_value(*absent)), ::testing::Not(HasSubstr("relay_partition")));

  // Replaces the 10 characters of the member "ab": "K1" with two members of that name. The later
  // one wins, so the record and its digest are the same as without the repetition.
  auto repeated = read_bootstrap_config(std::string(kBootstrap).replace(
      std::string(kBootstrap).find(R"("ab": "K1")"), 10, R"("ab": "K0", "ab": "K1")"));
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(bootstrap_digest(*repeated).value(), bootstrap_digest(*bootstrap).value());
}

TEST(CellBootstrap, ReadingRefusesMissingAndOutOfRangeMembers) {
  // Each number is just past its type: 65536 for u16, 4294967296 for u32, 9223372036854775808 for
  // i64. Null is refused for relay_url, which is required, though the partition id takes it. An
  // optional member still checks its type, hence the refused -1.
  const std::pair<std::string, const char*> refusals[] = {
      {with(kBootstrap, "global_signing_keys", ""), "missing field `global_signing_keys`"},
      {with(kBootstrap, "bind_port", "65536"), "u16"},
      {with(kBootstrap, "schema", "4294967296"), "u32"},
      {with(kBootstrap, "customer_id", "9223372036854775808"), "i64"},
      {with(kBootstrap, "relay_url", "null"), "null"},
      {with(kBootstrap, "relay_route_revision", "-1"), "u64"},
  };
  for (const auto& [input, message] : refusals) {
    auto refused = read_bootstrap_config(input);
    ASSERT_FALSE(refused) << input;
    EXPECT_THAT(refused.error(), HasSubstr(message)) << input;
  }
  // Complete except for the digest, without which a bootstrap could not be compared with its
  // target.
  auto target = read_election_target(R"({"migration_id":"m","cell_id":"c","generation":1,"runtime_release":"r",)"
                                     R"("coordinator_revision":"v","coordinator_schema_version":"s"})");
  ASSERT_FALSE(target);
  EXPECT_THAT(target.error(), HasSubstr("missing field `supervisor_config_digest`"));
}

// The inputs of accept_election in one value, so that a table entry can change any of them.
struct ElectionCase {
  ElectionTarget target;
  BootstrapConfig bootstrap;
  // Exactly the minimum length, so taking off one byte is enough to be refused.
  std::string nonce = std::string(32, 'n');
  CellAssignment source;
  std::optional<CurrentCellRuntime> runtime;
};

// Builds a case that passes acceptance: a source at generation 4, target and bootstrap at 5,
// customer 77 on both sides, and a runtime equal to the one named.
ElectionCase valid_election() {
  ElectionCase c;
  c.bootstrap = read_bootstrap_config(kBootstrap).value();
  // The fixture's -5 serves the digest tests and would fail the customer check. It has to be
  // replaced before the digest below is computed.
  c.bootstrap.customer_id = 77;
  c.source.cell_id = "cell_abc";
  c.source.generation = 4;
  c.source.customer_id = 77;
  // The last three numbers are sequence 30, release level 4 and minimum level 2, which the
  // configuration test looks for again.
  c.runtime = CurrentCellRuntime{"cell-2026.07.22", kRevision, "2026-07-22.2", 30, 4, 2};
  c.target = {"mig_1", "cell_abc", 5, "cell-2026.07.22", kRevision, "2026-07-22.2",
              bootstrap_digest(c.bootstrap).value()};
  return c;
}

// Keeps the target's digest equal to the bootstrap's, so that only the changed condition fails.
void redigest(ElectionCase& c) { c.target.supervisor_config_digest = bootstrap_digest(c.bootstrap).value(); }

TEST(CellElectionAcceptance, RefusesEveryMisboundAnswer) {
  using Change = std::function<void(ElectionCase&)>;
  // Each entry breaks one binding condition of an otherwise valid case and is named for the
  // failure trace. Limits are hit from just outside: port 1023, a partition id of 11 bytes, a
  // nonce of 31.
  const std::pair<const char*, Change> misbound[] = {
      {"other cell", [](auto& c) { c.target.cell_id = "cell_other"; }},
      {"cell id that leaves its folder", [](auto& c) {
         // Sets all three ids alike, so the comparisons between them hold and only the test of the
         // identifier's form can refuse it.
         c.source.cell_id = c.target.cell_id = c.bootstrap.cell_id = "cell_/../../elsewhere";
       }},
      {"same generation", [](auto& c) { c.target.generation = 4; }},
      {"other customer", [](auto& c) { c.bootstrap.customer_id = 78; }},
      {"negative customer", [](auto& c) { c.bootstrap.customer_id = -77; }},
      {"other installed release", [](auto& c) { c.runtime->release = "cell-2026.07.21"; }},
      {"other installed revision", [](auto& c) { c.runtime->coordinator_revision = std::string(40, 'f'); }},
      {"other installed schema", [](auto& c) { c.runtime->coordinator_schema_version = "2026-07-21.1"; }},
      {"schema 2", [](auto& c) { c.bootstrap.schema = 2; }},
      {"bootstrap cell", [](auto& c) { c.bootstrap.cell_id = "cell_x"; }},
      {"bootstrap generation", [](auto& c) { c.bootstrap.generation = 6; }},
      {"bootstrap release", [](auto& c) { c.bootstrap.runtime_release = "cell-x"; }},
      {"bootstrap revision", [](auto& c) { c.bootstrap.coordinator_revision = "x"; }},
      {"bootstrap schema version", [](auto& c) { c.bootstrap.coordinator_schema_version = "x"; }},
      {"localhost", [](auto& c) { c.bootstrap.bind_host = "localhost"; }},
      {"port 1023", [](auto& c) { c.bootstrap.bind_port = 1023; }},
      {"accepting sessions", [](auto& c) { c.bootstrap.accept_new_sessions = true; }},
      {"accepting tunnels", [](auto& c) { c.bootstrap.accept_agent_tunnels = true; }},
      {"source mode", [](auto& c) { c.bootstrap.migration_mode = "source"; }},
      {"no signing key", [](auto& c) { c.bootstrap.global_signing_keys.clear(); }},
      {"partition of 11 bytes", [](auto& c) { c.bootstrap.relay_partition_id = "erp_abcdefg"; }},
      {"partition in capitals", [](auto& c) { c.bootstrap.relay_partition_id = "ERP_abcdefgh"; }},
      {"partition without revision", [](auto& c) { c.bootstrap.relay_route_revision.reset(); }},
      {"partition with revision 0", [](auto& c) { c.bootstrap.relay_route_revision = 0; }},
      {"partition without relay", [](auto& c) { c.bootstrap.relay_url.clear(); }},
      {"partition without audience", [](auto& c) { c.bootstrap.relay_audience.clear(); }},
      {"nonce of 31 bytes", [](auto& c) { c.nonce.pop_back(); }},
  };
  for (const auto& [name, change] : misbound) {
    // A fresh case for each entry, so that changes do not add up.
    auto c = valid_election();
    change(c);
    // Must follow the change. With the old digest, an entry whose condition was no longer checked
    // would still be refused, by the digest comparison.
    redigest(c);
    // Passes no live generation, which keeps the test for a newer generation out of these results.
    auto accepted = accept_election(c.target, c.bootstrap, c.nonce, c.source, c.runtime);
    ASSERT_FALSE(accepted) << name;
    EXPECT_EQ(accepted.error().code.value_or(""), "native.cell_setup.misbound_election") << name;
    EXPECT_EQ(accepted.error().text, "Vudedo returned a misbound Vizavuru Dizo election") << name;
  }
}

TEST(CellElectionAcceptance, AcceptsBoundAnswersAndComparesTheDigest) {
  using Change = std::function<void(ElectionCase&)>;
  // The counterpart to the refusals: values exactly on the allowed side, such as port 1024 and a
  // partition id of 68 bytes, 4 of prefix and 64 more.
  const std::pair<const char*, Change> accepted_cases[] = {
      {"as made", [](auto&) {}},
      {"no relay binding", [](auto& c) {
         // All four relay members are cleared together, since without a partition none of the
         // others is needed.
         c.bootstrap.relay_partition_id.reset();
         c.bootstrap.relay_route_revision.reset();
         c.bootstrap.relay_url.clear();
         c.bootstrap.relay_audience.clear();
       }},
      {"empty partition with a revision", [](auto& c) {
         c.bootstrap.relay_partition_id = "";
         // Revision 0 is refused next to a real partition, but here the empty partition ends the
         // relay check before the revision is read.
         c.bootstrap.relay_route_revision = 0;
       }},
      {"partition of 68 bytes", [](auto& c) { c.bootstrap.relay_partition_id = "erp_" + std::string(64, '-'); }},
      {"port 1024", [](auto& c) { c.bootstrap.bind_port = 1024; }},
  };
  for (const auto& [name, change] : accepted_cases) {
    auto c = valid_election();
    change(c);
    redigest(c);
    auto accepted = accept_election(c.target, c.bootstrap, c.nonce, c.source, c.runtime);
    EXPECT_TRUE(accepted) << name << ": " << (accepted ? "" : accepted.error().text);
  }

  auto c = valid_election();
  // Raises the letters a to f, including the one in the prefix, and leaves the digits. The digest
  // means the same number but is no longer the same text, so the comparison has to fail.
  for (char& ch : c.target.supervisor_config_digest)
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  auto upper = accept_election(c.target, c.bootstrap, c.nonce, c.source, c.runtime);
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().code.value_or(""), "native.cell_setup.bootstrap_digest_mismatch");
  EXPECT_EQ(upper.error().text, "Vizavuru Dizo bootstrap digest does not match Vudedo");

  c = valid_election();
  c.runtime.reset();
  auto none = accept_election(c.target, c.bootstrap, c.nonce, c.source, c.runtime);
  ASSERT_FALSE(none);
  // A missing runtime is reported by text alone, so a caller that looks for a code must be ready
  // to find none.
  EXPECT_FALSE(none.error().code);
  EXPECT_EQ(none.error().text, "the Vizavuru Dizo runtime is not installed");
}

// An election bound to the kept assignment is still refused when this host has run the Cell at
// the target generation or later: a replay would make the live Cell a dark target again.
TEST(CellElectionAcceptance, RefusesAGenerationNotAboveTheOneRunningHere) {
  auto c = valid_election();
  // The target is 5. A host that never ran the Cell or ran it at 4 accepts; one at 5 or 6 refuses,
  // so equality counts as not newer.
  const std::uint64_t target = c.target.generation;
  struct Case {
    std::optional<std::uint64_t> live;
    bool accepted;
  };
  for (const Case& k : {Case{std::nullopt, true}, Case{target - 1, true}, Case{target, false}, Case{target + 1, false}}) {
    // Names the generation in failure output, as the loop would otherwise not show which entry
    // failed.
    SCOPED_TRACE(k.live ? std::to_string(*k.live) : "never ran here");
    auto accepted = accept_election(c.target, c.bootstrap, c.nonce, c.source, c.runtime, k.live);
    EXPECT_EQ(accepted.has_value(), k.accepted);
    if (!k.accepted) {
      EXPECT_EQ(accepted.error().code.value_or(""), "native.cell_setup.election_not_newer");
    }
  }
}

TEST(CellElectionAnswers, ReadInAnyOrderAndRefuseMissingMembers) {
  auto c = valid_election();
  // Written with the digest first and with an unknown member, to show that neither order nor
  // extras disturb the reading.
  nlohmann::json target = {{"supervisor_config_digest", c.target.supervisor_config_digest},
                           {"migration_id", "mig_1"},
                           {"cell_id", "cell_abc"},
                           {"generation", 5},
                           {"runtime_release", "cell-2026.07.22"},
                           {"coordinator_revision", kRevision},
                           {"coordinator_schema_version", "2026-07-22.2"},
                           {"extra", true}};
  // Joined as text so that the nonce stands first and the target last; a json object would sort
  // the members. The same body serves for the variants below.
  std::string body = R"({"readiness_nonce":")" + c.nonce + R"(","other":{},"bootstrap":)" +
                     bootstrap_config_to_value(c.bootstrap).dump() + R"(,"target":)" + target.dump() + "}";
  auto answer = read_election_response(body);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->target, c.target);
  EXPECT_EQ(answer->bootstrap, c.bootstrap);
  // The records that were read are accepted as they are, so going through JSON loses nothing that
  // the binding or digest checks need.
  EXPECT_TRUE(accept_election(answer->target, answer->bootstrap, answer->readiness_nonce, c.source, c.runtime));

  auto refused = read_election_response(with(body.c_str(), "readiness_nonce", ""));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("missing field `readiness_nonce`"));
  EXPECT_FALSE(read_election_response(with(body.c_str(), "readiness_nonce", "null")));

  // A recovery answer is the election answer with one more member, so the same body is extended.
  auto recovery_body = with(body.c_str(), "downloadUrl", R"("https://store.example/backup?sig=1")");
  auto recovery = read_recovery_election_response(recovery_body);
  ASSERT_TRUE(recovery) << recovery.error();
  EXPECT_TRUE(accept_recovery(*recovery, c.source, c.runtime));
  // With the other spelling the address is an unknown member, and the required one counts as
  // missing.
  auto snake = read_recovery_election_response(with(body.c_str(), "download_url", R"("https://x")"));
  ASSERT_FALSE(snake);
  EXPECT_THAT(snake.error(), HasSubstr("missing field `downloadUrl`"));
}

TEST(CellElectionAnswers, RecoveryAddressMustBeAbsoluteHttps) {
  // The first address is well formed and fails on its scheme alone. The others are not absolute: a
  // bare path, a host without a scheme, and a scheme with no host after it.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://store.example/b", "native.cell_setup.recovery_https", "Vizavuru Dizo recovery download must use HTTPS"},
      {"/backups/b", "native.cell_setup.invalid_recovery_url", "Vudedo returned an invalid Cell recovery URL"},
      {"store.example/b", "native.cell_setup.invalid_recovery_url", "Vudedo returned an invalid Cell recovery URL"},
      {"https://", "native.cell_setup.invalid_recovery_url", "Vudedo returned an invalid Cell recovery URL"},
  };
  for (const auto& [url, code, text] : cases) {
    auto checked = check_recovery_download_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error().code.value_or(""), code) << url;
    EXPECT_EQ(checked.error().text, text) << url;
  }
  // The scheme is accepted in capitals, and a fragment does not matter.
  EXPECT_TRUE(check_recovery_download_url("HTTPS://store.example/b#part"));
  auto c = valid_election();
  // Both parts are wrong here, a nonce of 5 bytes and an http address; the expected code shows
  // that the binding is checked before the address.
  RecoveryElectionResponse misbound{c.target, c.bootstrap, "short", "http://x"};
  EXPECT_EQ(accept_recovery(misbound, c.source, c.runtime).error().code.value_or(""),
            "native.cell_setup.misbound_election");
}

class CellBootstrapConfigTest : public testing::MachineRootTest {};

TEST_F(CellBootstrapConfigTest, BuildsAConfigurationTheCheckAccepts) {
  // Points the user profile into the fixture's own root. It must be set before the cells root is
  // looked up in the next line, and it lasts until the test ends.
  testing::ScopedEnv home("USERPROFILE", (root() / "home").string());
  auto cells = supervisor_cells_root().value();
  auto c = valid_election();
  auto config = supervisor_config_from_bootstrap(c.bootstrap, c.target, cells, c.runtime);
  EXPECT_EQ(config.schema, 1u);
  EXPECT_EQ(config.cell_id, "cell_abc");
  EXPECT_EQ(config.customer_id, 77);
  EXPECT_EQ(config.supervisor_config_digest, c.target.supervisor_config_digest);
  // The cell id becomes a folder name below the cells root, which is why acceptance insists on the
  // identifier form.
  EXPECT_EQ(config.data_home, cells / "instances" / "cell_abc" / "data");
  EXPECT_EQ(config.relay_partition_id, "erp_abcdefgh");
  EXPECT_EQ(config.relay_route_revision, 9u);
  EXPECT_EQ(config.global_signing_keys_json, R"({"a_b":"K2","ab":"K1"})");
  EXPECT_EQ(config.migration_mode, "target");
  // 30, 4 and 2 come from the runtime of the valid case and are carried because it is the one the
  // bootstrap names; the minimum fills both the runtime and the disk floor.
  EXPECT_EQ(config.runtime_sequence, 30u);
  EXPECT_EQ(config.runtime_release_level, 4u);
  EXPECT_EQ(config.runtime_min_release_level, 2u);
  EXPECT_EQ(config.disk_min_release_level, 2u);
  // The mapping leaves these alone, so a new configuration starts without a fallback, a deadline
  // or extra members.
  EXPECT_TRUE(config.fallback_runtime_release.empty());
  EXPECT_FALSE(config.switch_deadline);
  EXPECT_TRUE(config.other.empty());
  // Ties the two halves together: a configuration built from an accepted election must also pass
  // the supervisor's own check.
  auto checked = validate_cell_supervisor_config(config);
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().text);

  // The bootstrap still holds revision 9, so the 0 expected below shows that it is dropped along
  // with the partition.
  c.bootstrap.relay_partition_id = "";
  auto runtime = c.runtime;
  // One differing part is enough for the sequence and the levels to stay at 0.
  runtime->release = "cell-2026.07.21";
  auto other = supervisor_config_from_bootstrap(c.bootstrap, c.target, cells, runtime);
  EXPECT_EQ(other.relay_partition_id, "");
  EXPECT_EQ(other.relay_route_revision, 0u);
  EXPECT_EQ(other.runtime_sequence, 0u);
  EXPECT_EQ(other.disk_min_release_level, 0u);
  // No installed runtime is allowed here, though acceptance would refuse it; the levels then stay
  // at 0 as well.
  auto none = supervisor_config_from_bootstrap(c.bootstrap, c.target, cells, std::nullopt);
  EXPECT_EQ(none.runtime_release_level, 0u);
}

}  // namespace
}  // namespace quelby::records
