#include "host/records/cell_supervisor_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/known_folders.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::records {
namespace {

using ::testing::HasSubstr;

constexpr const char* kConfigRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kDigest = "sha256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

class CellSupervisorConfigTest : public test_support::CellHomeTest {
 protected:

  CellSupervisorConfig valid_config() const { return valid_supervisor_config(); }
};

constexpr const char* kRequired =
    R"("schema":1,"cellId":"cell_a","customerId":-5,"generation":1,"runtimeRelease":"r","coordinatorRevision":"c",)"
    R"("coordinatorSchemaVersion":"s","supervisorConfigDigest":"d","dataHome":"/x","bindHost":"127.0.0.1",)"
    R"("bindPort":80,"publicUrl":"p","globalUrl":"g","relayUrl":"","relayAudience":"","globalSigningKeysJson":"{}",)"
    R"("acceptNewSessions":false,"acceptAgentTunnels":false,"migrationMode":"off")";

std::string document(const std::string& more = "") { return "{" + std::string(kRequired) + more + "}"; }

TEST(CellSupervisorConfigRead, AppliesDefaultsAndKeepsOtherKeys) {
  auto config = read_cell_supervisor_config(document(R"(,"switchDeadline":null,"cellID":true)") + " \n\t");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->customer_id, -5);
  EXPECT_EQ(config->bind_port, 80);
  EXPECT_EQ(config->relay_partition_id, "");
  EXPECT_EQ(config->relay_route_revision, 0u);
  EXPECT_EQ(config->runtime_sequence, 0u);
  EXPECT_FALSE(config->switch_deadline);
  ASSERT_EQ(config->other.size(), 1u);
  EXPECT_EQ(config->other.at("cellID"), true);
  auto text = cell_supervisor_config_to_json(*config);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("switchDeadline")));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("runtimeSequence")));
  EXPECT_THAT(*text, HasSubstr("\"relayPartitionId\": \"\",\n  \"relayRouteRevision\": 0,"));
}

TEST(CellSupervisorConfigRead, RefusesWrongFormsNamingTheKeyOrRecord) {
  std::string without_cell_id = document();
  without_cell_id.replace(without_cell_id.find("\"cellId\""), 8, "\"cellID\"");
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "expected struct CellSupervisorConfig"},
      {"7", "expected struct CellSupervisorConfig"},
      {"", "expected struct CellSupervisorConfig"},
      {" \n", "expected struct CellSupervisorConfig"},
      {"\xEF\xBB\xBF" + document(), ""},
      {document() + " x", ""},
      {document(R"(,"relayPartitionId":null)"), "null"},
      {document(R"(,"cellId":"cell_a")"), "duplicate field `cellId`"},
      {without_cell_id, "missing field `cellId`"},
      {"{" + std::string(kRequired).replace(std::string(kRequired).find("\"bindPort\":80"), 13, "\"bindPort\":70000") + "}",
       "u16"},
      {"{" + std::string(kRequired).replace(std::string(kRequired).find("\"generation\":1"), 14, "\"generation\":-1") + "}",
       "u64"},
      {"{" + std::string(kRequired).replace(std::string(kRequired).find("\"generation\":1"), 14, "\"generation\":1.0") + "}",
       "u64"},
      {"{" + std::string(kRequired).replace(std::string(kRequired).find("\"generation\":1"), 14, "\"generation\":\"1\"") + "}",
       "u64"},
  };
  for (const auto& [input, message] : cases) {
    auto config = read_cell_supervisor_config(input);
    ASSERT_FALSE(config) << input;
    EXPECT_THAT(config.error(), HasSubstr(message)) << input;
  }
}

TEST_F(CellSupervisorConfigTest, WritesTheExactPrettyForm) {
  auto config = valid_config();
  config.cell_id = "cell_a";
  config.data_home = "/h/.k2k/cells/instances/cell_a/data";
  config.relay_url = "wss://relay.example/r";
  config.relay_audience = "relay";
  config.relay_partition_id = "erp_abcdefgh";
  config.relay_route_revision = 4;
  config.runtime_sequence = 12;
  config.disk_min_release_level = 2;
  config.fallback_runtime_release = "cell-1.0";
  config.fallback_coordinator_revision = kConfigRevision;
  config.fallback_coordinator_schema_version = "2026-07-21.1";
  config.switch_deadline = 1800000000;
  config.other = {{"zeta", nlohmann::json::parse(R"({"list":[1,{}],"e":[]})")}, {"alpha", 2}};
  auto text = cell_supervisor_config_to_json(config);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\n"
            "  \"schema\": 1,\n"
            "  \"cellId\": \"cell_a\",\n"
            "  \"customerId\": 42,\n"
            "  \"generation\": 3,\n"
            "  \"runtimeRelease\": \"cell-2026.07.22_1\",\n"
            "  \"coordinatorRevision\": \"0123456789abcdef0123456789abcdef01234567\",\n"
            "  \"coordinatorSchemaVersion\": \"2026-07-22.2\",\n"
            "  \"supervisorConfigDigest\": "
            "\"sha256:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\",\n"
            "  \"dataHome\": \"/h/.k2k/cells/instances/cell_a/data\",\n"
            "  \"bindHost\": \"127.0.0.1\",\n"
            "  \"bindPort\": 8443,\n"
            "  \"publicUrl\": \"https://cell.example\",\n"
            "  \"globalUrl\": \"https://api.quelby.example\",\n"
            "  \"relayUrl\": \"wss://relay.example/r\",\n"
            "  \"relayAudience\": \"relay\",\n"
            "  \"relayPartitionId\": \"erp_abcdefgh\",\n"
            "  \"relayRouteRevision\": 4,\n"
            "  \"globalSigningKeysJson\": \"{\\\"k1\\\":\\\"AAAA\\\"}\",\n"
            "  \"acceptNewSessions\": true,\n"
            "  \"acceptAgentTunnels\": true,\n"
            "  \"migrationMode\": \"off\",\n"
            "  \"runtimeSequence\": 12,\n"
            "  \"diskMinReleaseLevel\": 2,\n"
            "  \"fallbackRuntimeRelease\": \"cell-1.0\",\n"
            "  \"fallbackCoordinatorRevision\": \"0123456789abcdef0123456789abcdef01234567\",\n"
            "  \"fallbackCoordinatorSchemaVersion\": \"2026-07-21.1\",\n"
            "  \"switchDeadline\": 1800000000,\n"
            "  \"alpha\": 2,\n"
            "  \"zeta\": {\n"
            "    \"e\": [],\n"
            "    \"list\": [\n"
            "      1,\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  auto back = read_cell_supervisor_config(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, config);
  EXPECT_EQ(clone_supervisor_config(*back), config);
}

TEST_F(CellSupervisorConfigTest, AcceptsTheFormsTheCheckAdmits) {
  using Change = std::function<void(CellSupervisorConfig&)>;
  const std::pair<const char*, Change> cases[] = {
      {"as made", [](auto&) {}},
      {"shortest cell id", [](auto& c) {
         c.cell_id = "cell_";
         c.data_home = c.data_home.parent_path().parent_path() / "cell_" / "data";
       }},
      {"data home with trailing separator", [](auto& c) { c.data_home = c.data_home.string() + "/"; }},
      {"data home with dot and doubled separators",
       [](auto& c) { c.data_home = c.data_home.parent_path().string() + "//./data"; }},
      {"upper-case revision and digest", [](auto& c) {
         c.coordinator_revision = "0123456789ABCDEF0123456789ABCDEF01234567";
         c.supervisor_config_digest = "sha256:00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
       }},
      {"bind port 1024", [](auto& c) { c.bind_port = 1024; }},
      {"loopback plain addresses", [](auto& c) {
         c.global_url = "http://127.0.0.1:8080/api";
         c.public_url = "http://127.0.0.1";
       }},
      {"shared-range public address", [](auto& c) { c.public_url = "http://100.64.1.2:9000/"; }},
      {"loopback relay", [](auto& c) {
         c.relay_url = "ws://127.0.0.1:7000/relay";
         c.relay_audience = "a";
       }},
      {"secure relay with partition", [](auto& c) {
         c.relay_url = "wss://relay.example";
         c.relay_audience = "a";
         c.relay_partition_id = "erp_" + std::string(64, 'x');
         c.relay_route_revision = 1;
       }},
      {"fallback with deadline", [](auto& c) {
         c.fallback_runtime_release = "cell-0.9";
         c.fallback_coordinator_revision = kConfigRevision;
         c.fallback_coordinator_schema_version = "s";
         c.switch_deadline = 1;
       }},
  };
  for (const auto& [name, change] : cases) {
    auto config = valid_config();
    change(config);
    auto checked = validate_cell_supervisor_config(config);
    EXPECT_TRUE(checked) << name << ": " << (checked ? "" : checked.error().text);
  }
}

TEST_F(CellSupervisorConfigTest, RefusesWithTheFirstFailingRule) {
  using Change = std::function<void(CellSupervisorConfig&)>;
  const std::string invalid = "native.cell_supervisor.invalid_config";
  const std::string outside = "native.cell_supervisor.data_home_outside_root";
  const std::string routes = "native.cell_supervisor.invalid_routes";
  const std::string no_key = "native.cell_supervisor.no_signing_key";
  const std::tuple<const char*, Change, std::string> cases[] = {
      {"schema 2", [](auto& c) { c.schema = 2; }, invalid},
      {"cell id of 4 bytes", [](auto& c) { c.cell_id = "cell"; }, invalid},
      {"cell id with capital", [](auto& c) { c.cell_id = "Cell_a"; }, invalid},
      {"cell id with dot", [](auto& c) { c.cell_id = "cell_a.b"; }, invalid},
      {"cell id of 129 bytes", [](auto& c) { c.cell_id = "cell_" + std::string(124, 'a'); }, invalid},
      {"customer 0", [](auto& c) { c.customer_id = 0; }, invalid},
      {"customer -5", [](auto& c) { c.customer_id = -5; }, invalid},
      {"generation 0", [](auto& c) { c.generation = 0; }, invalid},
      {"release with underscore prefix", [](auto& c) { c.runtime_release = "cell_1"; }, invalid},
      {"revision of 39 digits", [](auto& c) { c.coordinator_revision.pop_back(); }, invalid},
      {"empty schema version", [](auto& c) { c.coordinator_schema_version.clear(); }, invalid},
      {"digest without prefix", [](auto& c) { c.supervisor_config_digest = c.supervisor_config_digest.substr(7); },
       invalid},
      {"relative data home", [](auto& c) { c.data_home = "instances/cell_alpha-1/data"; }, invalid},
      {"data home with ..",
       [](auto& c) { c.data_home = c.data_home.parent_path() / ".." / "cell_alpha-1" / "data"; }, invalid},
      {"localhost", [](auto& c) { c.bind_host = "localhost"; }, invalid},
      {"bind port 1023", [](auto& c) { c.bind_port = 1023; }, invalid},
      {"migration mode", [](auto& c) { c.migration_mode = "Off"; }, invalid},
      {"plain global address elsewhere", [](auto& c) { c.global_url = "http://10.0.0.1"; }, invalid},
      {"global address with loopback-looking host",
       [](auto& c) { c.global_url = "http://127.0.0.1.attacker.example"; }, invalid},
      {"global address with user info", [](auto& c) { c.global_url = "http://127.0.0.1@evil.example"; }, invalid},
      {"global address with loopback user info",
       [](auto& c) { c.global_url = "https://127.0.0.1:x@evil.example"; }, invalid},
      {"another Cell's data home",
       [](auto& c) { c.data_home = c.data_home.parent_path().parent_path() / "cell_other" / "data"; }, outside},
      {"relay without audience", [](auto& c) { c.relay_url = "wss://relay.example"; }, routes},
      {"audience without relay", [](auto& c) { c.relay_audience = "a"; }, routes},
      {"plain relay elsewhere", [](auto& c) {
         c.relay_url = "ws://relay.example";
         c.relay_audience = "a";
       }, routes},
      {"revision without partition", [](auto& c) { c.relay_route_revision = 1; }, routes},
      {"partition without revision", [](auto& c) {
         c.relay_url = "wss://r";
         c.relay_audience = "a";
         c.relay_partition_id = "erp_abcdefgh";
       }, routes},
      {"partition of 11 bytes", [](auto& c) {
         c.relay_url = "wss://r";
         c.relay_audience = "a";
         c.relay_partition_id = "erp_abcdefg";
         c.relay_route_revision = 1;
       }, routes},
      {"partition without relay", [](auto& c) {
         c.relay_partition_id = "erp_abcdefgh";
         c.relay_route_revision = 1;
       }, routes},
      {"public address in a private range", [](auto& c) { c.public_url = "http://192.168.1.5"; }, routes},
      {"public address with 100 as a name", [](auto& c) { c.public_url = "http://100.evil.example"; }, routes},
      {"public address with loopback-looking host",
       [](auto& c) { c.public_url = "http://127.0.0.1.attacker.example"; }, routes},
      {"public address with user info", [](auto& c) { c.public_url = "http://100.64.0.1@evil.example"; }, routes},
      {"public address in capitals", [](auto& c) { c.public_url = "HTTPS://cell.example"; }, routes},
      {"fallback without deadline", [](auto& c) {
         c.fallback_runtime_release = "cell-0.9";
         c.fallback_coordinator_revision = kConfigRevision;
         c.fallback_coordinator_schema_version = "s";
       }, invalid},
      {"fallback without revision", [](auto& c) {
         c.fallback_runtime_release = "cell-0.9";
         c.fallback_coordinator_schema_version = "s";
         c.switch_deadline = 1;
       }, invalid},
      {"empty key object", [](auto& c) { c.global_signing_keys_json = "{}"; }, no_key},
      {"key array", [](auto& c) { c.global_signing_keys_json = R"(["k"])"; }, no_key},
  };
  for (const auto& [name, change, code] : cases) {
    auto config = valid_config();
    change(config);
    auto checked = validate_cell_supervisor_config(config);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().code.value_or(""), code) << name;
  }
  auto config = valid_config();
  config.global_signing_keys_json = "not json";
  auto checked = validate_cell_supervisor_config(config);
  ASSERT_FALSE(checked);
  EXPECT_FALSE(checked.error().code);
  EXPECT_THAT(checked.error().text, ::testing::StartsWith("parse Vudedo signing keys: "));
}

TEST_F(CellSupervisorConfigTest, MessagesCarryTheOwnersTexts) {
  auto config = valid_config();
  config.bind_port = 80;
  EXPECT_EQ(validate_cell_supervisor_config(config).error().text, "Vizavuru Dizo supervisor configuration is invalid");
  config = valid_config();
  config.data_home = "/elsewhere/data";
  EXPECT_EQ(validate_cell_supervisor_config(config).error().text,
            "Vizavuru Dizo data directory is outside its private root");
  config = valid_config();
  config.public_url = "http://10.1.1.1";
  EXPECT_EQ(validate_cell_supervisor_config(config).error().text, "Vizavuru Dizo route configuration is invalid");
  config = valid_config();
  config.global_signing_keys_json = "{}";
  EXPECT_EQ(validate_cell_supervisor_config(config).error().text, "Vizavuru Dizo has no trusted Vudedo signing key");
  EXPECT_EQ(supervisor_config_path().value(), cells_root() / "supervisor.json");
}

TEST_F(CellSupervisorConfigTest, NoHomeFolderIsNamed) {
  testing::ScopedEnv no_profile("USERPROFILE", "");
  std::error_code ignored;
  std::filesystem::remove_all(platform::known_folder_location(platform::KnownFolder::Profile), ignored);
  auto root = supervisor_cells_root();
  if (root) GTEST_SKIP() << "the machine root always has a profile folder";
  EXPECT_EQ(root.error().code.value_or(""), "native.cell_supervisor.no_home");
  EXPECT_EQ(root.error().text, "no $HOME for Vizavuru Dizo");
}

}  // namespace
}  // namespace quelby::records
