/*
 * Pins the exact text of the supervisor records, since the member names, their order, the
 * indentation and the final line feed are all part of the written form. Two sample builders give
 * the tests a filled record, and each test changes just the members it is about. Where a record is
 * read back, it is compared as a whole with the one written, so a member lost on the way shows up.
 * The remaining tests cover the path that cannot be written and the values the status reader
 * refuses.
 */
#include "host/records/supervisor_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelby::records {
namespace {

using foundation::JsonTextSink;
using foundation::NativeError;
using foundation::read_json_text;
using ::testing::HasSubstr;

// Sets every member up to migration_mode and leaves the later ones at their defaults, so the plain
// form must not mention them. The values probe the types: customer_id is negative because it is
// signed, and 65535 is the largest port that fits its 16 bits.
CellSupervisorConfig sample_config() {
  CellSupervisorConfig c;
  c.schema = 1;
  c.cell_id = "cell-1";
  c.customer_id = -42;
  c.generation = 3;
  c.runtime_release = "r1";
  c.coordinator_revision = "cr";
  c.coordinator_schema_version = "cs";
  c.supervisor_config_digest = "dg";
  c.data_home = "C:\\Users\\o\\.k2k\\cells\\data";
  c.bind_host = "127.0.0.1";
  c.bind_port = 65535;
  c.public_url = "https://p";
  c.global_url = "https://g";
  c.relay_url = "wss://r";
  c.relay_audience = "aud";
  c.relay_partition_id = "part";
  c.relay_route_revision = 9;
  c.global_signing_keys_json = "{\"k\":1}";
  c.accept_new_sessions = true;
  c.accept_agent_tunnels = false;
  c.migration_mode = "none";
  return c;
}

// Stops after the last value without a comma, line feed or brace, so a test can either close the
// object or go on with more members. A backslash in the path is doubled once by JSON and again by
// the C++ literal, which makes four here.
constexpr const char* kConfigHead =
    "{\n"
    "  \"schema\": 1,\n"
    "  \"cellId\": \"cell-1\",\n"
    "  \"customerId\": -42,\n"
    "  \"generation\": 3,\n"
    "  \"runtimeRelease\": \"r1\",\n"
    "  \"coordinatorRevision\": \"cr\",\n"
    "  \"coordinatorSchemaVersion\": \"cs\",\n"
    "  \"supervisorConfigDigest\": \"dg\",\n"
    "  \"dataHome\": \"C:\\\\Users\\\\o\\\\.k2k\\\\cells\\\\data\",\n"
    "  \"bindHost\": \"127.0.0.1\",\n"
    "  \"bindPort\": 65535,\n"
    "  \"publicUrl\": \"https://p\",\n"
    "  \"globalUrl\": \"https://g\",\n"
    "  \"relayUrl\": \"wss://r\",\n"
    "  \"relayAudience\": \"aud\",\n"
    "  \"relayPartitionId\": \"part\",\n"
    "  \"relayRouteRevision\": 9,\n"
    "  \"globalSigningKeysJson\": \"{\\\"k\\\":1}\",\n"
    "  \"acceptNewSessions\": true,\n"
    "  \"acceptAgentTunnels\": false,\n"
    "  \"migrationMode\": \"none\"";

TEST(CellSupervisorConfig, WritesTheFileFormWithoutTrailingLineFeed) {
  auto text = cell_supervisor_config_to_json(sample_config());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, std::string(kConfigHead) + "\n}");
}

TEST(CellSupervisorConfig, WritesTheLaterMembersOnlyWhenSetAndKeepsUnknownOnes) {
  auto config = sample_config();
  // A 0 set on purpose is left out just like an untouched one.
  config.runtime_sequence = 0;
  // One space is not empty, so this member is written; the omit rule does not trim.
  config.fallback_runtime_release = " ";
  config.fallback_release_level = 4;
  config.switch_deadline = 77;
  // Given as zeta before alpha, but expected back with alpha first and after all known members.
  // The nested values show that unknown members are kept whole and follow the pretty layout.
  config.other = {{"zeta", nlohmann::json::parse(R"([1,{"b":2}])")}, {"alpha", nlohmann::json::object()}};
  auto text = cell_supervisor_config_to_json(config);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, std::string(kConfigHead) +
                       ",\n"
                       "  \"fallbackRuntimeRelease\": \" \",\n"
                       "  \"fallbackReleaseLevel\": 4,\n"
                       "  \"switchDeadline\": 77,\n"
                       "  \"alpha\": {},\n"
                       "  \"zeta\": [\n"
                       "    1,\n"
                       "    {\n"
                       "      \"b\": 2\n"
                       "    }\n"
                       "  ]\n"
                       "}");
  // The omitted runtimeSequence must read back as 0, and other must hold the same two members, or
  // the comparison fails.
  auto back = read_json_text<CellSupervisorConfig>(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, config);
}

TEST(CellSupervisorConfig, RefusesADataFolderThatIsNotUnicode) {
  auto config = sample_config();
  // The byte 0xFF cannot occur anywhere in valid UTF-8.
  config.data_home = std::string("C:\\data\xff");
  auto text = cell_supervisor_config_to_json(config);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

TEST(CellSupervisorSecrets, WritesSevenMembersCompact) {
  // Filled by position in declaration order. Each member has its own letter, so two swapped fields
  // in the struct or the table would change the text.
  CellSupervisorSecrets s{"i", "m", "f", "d", "c", "t", "b"};
  EXPECT_EQ(cell_secrets_to_json(s),
            R"({"identityPrivateKey":"i","migrationPrivateKey":"m","federationPrivateKey":"f","dataHomeKey":"d",)"
            R"("coordinatorSecretsKey":"c","managementToken":"t","backupRootKey":"b"})");
}

// child_pid, detail_code and detail_params stay unset, which lets the file form show both
// treatments: childPid appears as null, the other two do not appear.
CellSupervisorStatus sample_status() {
  CellSupervisorStatus s;
  s.schema = 1;
  s.supervisor_revision = "sv";
  s.state = "running";
  s.cell_id = "cell-1";
  s.customer_id = 5;
  s.generation = 2;
  s.runtime_release = "r1";
  s.coordinator_revision = "cr";
  s.runtime_path = "C:\\rt";
  s.ready = true;
  s.consecutive_failures = 0;
  s.detail = "Running";
  s.updated_at = 1700000000;
  return s;
}

TEST(CellSupervisorStatus, WritesTheFileFormWithOneTrailingLineFeed) {
  EXPECT_EQ(cell_supervisor_status_to_json(sample_status()),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"supervisorRevision\": \"sv\",\n"
            "  \"state\": \"running\",\n"
            "  \"cellId\": \"cell-1\",\n"
            "  \"customerId\": 5,\n"
            "  \"generation\": 2,\n"
            "  \"runtimeRelease\": \"r1\",\n"
            "  \"coordinatorRevision\": \"cr\",\n"
            "  \"runtimePath\": \"C:\\\\rt\",\n"
            "  \"childPid\": null,\n"
            "  \"ready\": true,\n"
            "  \"usingPreviousRuntime\": false,\n"
            "  \"consecutiveFailures\": 0,\n"
            "  \"detail\": \"Running\",\n"
            "  \"updatedAt\": 1700000000\n"
            "}\n");
}

TEST(CellSupervisorStatus, WritesTheCompactFormWithTheCodedMessage) {
  auto status = sample_status();
  status.child_pid = 4242;
  status.detail_code = "native.cell.restarting";
  // A plain message is written as a bare string, so the parameter comes out as "3" and not as an
  // object.
  status.detail_params = {{"tries", NativeError::plain("3")}};
  JsonTextSink sink;
  serialize_cell_supervisor_status(status, sink);
  EXPECT_EQ(sink.text(),
            R"({"schema":1,"supervisorRevision":"sv","state":"running","cellId":"cell-1","customerId":5,)"
            R"("generation":2,"runtimeRelease":"r1","coordinatorRevision":"cr","runtimePath":"C:\\rt",)"
            R"("childPid":4242,"ready":true,"usingPreviousRuntime":false,"consecutiveFailures":0,)"
            R"("detail":"Running","detailCode":"native.cell.restarting","detailParams":{"tries":"3"},)"
            R"("updatedAt":1700000000})");
  auto back = read_json_text<CellSupervisorStatus>(sink.text());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, status);
}

TEST(CellSupervisorStatus, ReaderRefusesRepeatsAndWrongTypes) {
  // The rows lack most required members, yet the error expected is that of the member given: a bad
  // value or a repeat is reported before missing members are. 4294967296 is one more than the
  // largest 32-bit unsigned value.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"childPid":-1})", "expected u32"},
      {R"({"childPid":4294967296})", "expected u32"},
      {R"({"state":"a","state":"b"})", "duplicate field `state`"},
      {R"({"ready":null})", "null"},
  };
  for (const auto& [input, message] : cases) {
    auto status = read_json_text<CellSupervisorStatus>(input);
    ASSERT_FALSE(status) << input;
    EXPECT_THAT(status.error(), HasSubstr(message)) << input;
  }
}

}  // namespace
}  // namespace quelby::records
