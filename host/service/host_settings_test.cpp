#include "host/service/host_settings.hpp"

#include <gtest/gtest.h>

#include "host/foundation/managed_policy.hpp"
#include "platform/registry.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::service {
namespace {

using records::HostControls;

HostControls from(const std::string& json) { return host_settings_from_config(nlohmann::json::parse(json)); }

TEST(HostSettingsTest, EmptyConfigurationGivesTheDefaults) {
  auto controls = host_settings_from_config({});
  EXPECT_EQ(controls, records::HostSettings::defaults());
  EXPECT_EQ(controls.host_profile, "personal");
  EXPECT_EQ(controls.slot_capacity, 2);
  EXPECT_TRUE(controls.local_training_enabled);
  EXPECT_EQ(controls.model_cache_min_free_bytes, 10ull << 30);
  EXPECT_EQ(controls.host_agent_access, "desktop");
  EXPECT_EQ(default_host_agent_access(), "desktop");
}

TEST(HostSettingsTest, ProfileAndSlots) {
  struct Case {
    std::string json;
    std::string profile;
    int slots;
  };
  const Case cases[] = {
      {R"({"host_profile":"dedicated","take_turns_enabled":true,"slot_capacity":100})", "dedicated", 64},
      {R"({"host_profile":"dedicated","take_turns_enabled":false,"slot_capacity":100})", "personal", 2},
      {R"({"host_profile":"dedicated","take_turns_enabled":true,"slot_capacity":9})", "dedicated", 9},
      {R"({"slot_capacity":0})", "personal", 0},
      {R"({"slot_capacity":-1})", "personal", 2},
      {R"({"slot_capacity":1.5})", "personal", 2},
      {R"({"slot_capacity":"3"})", "personal", 2},
      {R"({"slot_capacity":null})", "personal", 2},
      {R"({"host_profile":"team","take_turns_enabled":true,"slot_capacity":1})", "personal", 1},
  };
  for (const auto& c : cases) {
    auto controls = from(c.json);
    EXPECT_EQ(controls.host_profile, c.profile) << c.json;
    EXPECT_EQ(controls.slot_capacity, c.slots) << c.json;
  }
}

TEST(HostSettingsTest, HostAgentRule) {
  const std::string all_on =
      R"("remote_view_enabled":true,"remote_control_enabled":true,"oversight_enabled":true,"secure_host_access_enabled":true,"oversight_until":5,"remote_semantic_access_until":6,"apprentice_mode":"lessons","apprentice_until":7,"apprentice_paused_until":8,"oversight_generation":9)";
  struct Case {
    std::string extra;
    bool agent;
    std::string access;
    bool switches_on;
  };
  const Case cases[] = {
      {"", true, "desktop", true},
      {R"(,"host_agent_enabled":false)", false, "desktop", false},
      {R"(,"host_agent_access":"coding","host_agent_enabled":true)", true, "coding", false},
      {R"(,"host_agent_access":"")", true, "coding", false},
      {R"(,"host_agent_access":"Desktop")", true, "coding", false},
      {R"(,"host_agent_access":3)", true, "desktop", true},
  };
  for (const auto& c : cases) {
    auto controls = from("{" + all_on + c.extra + "}");
    EXPECT_EQ(controls.host_agent_enabled, c.agent) << c.extra;
    EXPECT_EQ(controls.host_agent_access, c.access) << c.extra;
    EXPECT_EQ(controls.remote_view_enabled, c.switches_on) << c.extra;
    EXPECT_EQ(controls.remote_control_enabled, c.switches_on) << c.extra;
    EXPECT_EQ(controls.oversight_enabled, c.switches_on) << c.extra;
    EXPECT_EQ(controls.secure_host_access_enabled, c.switches_on) << c.extra;
    EXPECT_EQ(controls.oversight_until, c.switches_on ? 5u : 0u) << c.extra;
    EXPECT_EQ(controls.remote_semantic_access_until, c.switches_on ? 6u : 0u) << c.extra;
    EXPECT_EQ(controls.apprentice_mode, c.switches_on ? "lessons" : "off") << c.extra;
    EXPECT_EQ(controls.apprentice_until, c.switches_on ? 7u : 0u) << c.extra;
    EXPECT_EQ(controls.apprentice_paused_until, c.switches_on ? 8u : 0u) << c.extra;
    EXPECT_EQ(controls.oversight_generation, 9u) << c.extra;
  }
  // One of the four missing, false or not a boolean leaves the agent off.
  for (const char* odd : {R"("oversight_enabled":false)", R"("oversight_enabled":1)", R"("x":1)"}) {
    auto controls = from(std::string(R"({"remote_view_enabled":true,"remote_control_enabled":true,"secure_host_access_enabled":true,)") + odd + "}");
    EXPECT_FALSE(controls.host_agent_enabled) << odd;
    EXPECT_FALSE(controls.remote_view_enabled) << odd;
  }
}

TEST(HostSettingsTest, OddValues) {
  auto controls = from(R"({"oversight_until":1125899906842625,"apprentice_generation":-4,
      "model_cache_min_free_bytes":"1","training_memory_limit_bytes":3.0,"local_training_enabled":null,
      "private_inference_enabled":false,"apprentice_keep_thumbnails":true,"apprentice_mode":"Always"})");
  EXPECT_EQ(controls.oversight_until, 0u);  // cleared: the host agent is off
  EXPECT_EQ(controls.apprentice_generation, 0u);
  EXPECT_EQ(controls.model_cache_min_free_bytes, 10ull << 30);
  EXPECT_EQ(controls.training_memory_limit_bytes, 0u);
  EXPECT_TRUE(controls.local_training_enabled);
  EXPECT_FALSE(controls.private_inference_enabled);
  EXPECT_TRUE(controls.apprentice_keep_thumbnails);
  EXPECT_EQ(apprentice_mode_from_config(nlohmann::json::parse(R"({"apprentice_mode":"Always"})")).first, "off");
  EXPECT_EQ(from(R"({"model_cache_min_free_bytes":0})").model_cache_min_free_bytes, 0u);
  EXPECT_EQ(from(R"({"oversight_generation":1125899906842625})").oversight_generation, 1ull << 50);
  EXPECT_EQ(from(R"({"oversight_generation":18446744073709551615})").oversight_generation, 1ull << 50);
  auto capped = from(R"({"host_agent_enabled":true,"oversight_until":1125899906842625,"oversight_enabled":true})");
  EXPECT_EQ(capped.oversight_until, 1ull << 50);

  std::string window;
  for (int i = 0; i < 70; ++i) window += "\xC3\xA9";
  EXPECT_EQ(from(nlohmann::json{{"training_window", window}}.dump()).training_window, window.substr(0, 128));

  auto apps = nlohmann::json::array({"  a  ", "", 3, "b", "   "});
  EXPECT_EQ(from(nlohmann::json{{"apprentice_excluded_apps", apps}}.dump()).apprentice_excluded_apps,
            (std::vector<std::string>{"a", "b"}));
  auto many = nlohmann::json::array();
  for (int i = 0; i < 70; ++i) many.push_back("app" + std::to_string(i));
  many[0] = std::string(300, 'x');
  auto kept = from(nlohmann::json{{"apprentice_excluded_apps", many}}.dump()).apprentice_excluded_apps;
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept[0], std::string(200, 'x'));
  EXPECT_EQ(kept[63], "app63");
  EXPECT_TRUE(from(R"({"apprentice_excluded_apps":"a"})").apprentice_excluded_apps.empty());
}

class LoadHostSettingsTest : public quelby::testing::MachineRootTest {};

TEST_F(LoadHostSettingsTest, PolicyTurningTheAgentOffClearsWhatDependsOnIt) {
  const auto path = host_daemon_config_path();
  ASSERT_TRUE(write_config_object(path, nlohmann::json::parse(
      R"({"host_agent_enabled":true,"remote_view_enabled":true,"remote_control_enabled":true,
          "oversight_enabled":true,"secure_host_access_enabled":true,"apprentice_mode":"always"})")
                                            .get<ConfigObject>()));
  auto before = load_host_settings();
  EXPECT_TRUE(before.remote_view_enabled);
  EXPECT_EQ(before.apprentice_mode, "always");

  auto key = platform::create_key(platform::RegistryHive::local_machine, foundation::managed_policy_key);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->set_dword("AllowHostAgent", 0));
  auto after = load_host_settings();
  EXPECT_FALSE(after.host_agent_enabled);
  EXPECT_FALSE(after.remote_view_enabled);
  EXPECT_FALSE(after.remote_control_enabled);
  EXPECT_FALSE(after.secure_host_access_enabled);
  EXPECT_FALSE(after.oversight_enabled);
  EXPECT_EQ(after.apprentice_mode, "off");
  EXPECT_TRUE(after.managed);
}

}  // namespace
}  // namespace quelby::service
