/*
 * Seeds the policy key in a machine registry hive, reads it back through read_managed_policy and
 * compares the resulting ManagedPolicy with the expected one. The fixture fixes the interface
 * language, because problem texts are finished strings and are compared word for word. A seed only
 * adds to or overwrites what the key already holds, so a test that seeds several times resets the
 * key between reads unless it replaces the same value. The name normaliser is tested last, without
 * the fixture, as it needs no registry.
 */
#include "host/foundation/managed_policy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "platform/registry.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::foundation {
namespace {

using platform::RegistryHive;
using Seed = std::function<void(platform::RegistryKey&)>;

// These helpers spell out the English wording instead of calling the production builders, so a
// changed message or a changed limit such as 64 fails here until both sides agree.
std::string not_boolean(const std::string& key) { return key + " must be true or false, so it was ignored."; }
const std::string slot_invalid = "SlotCapacity must be a whole number from 0 to 64, so it was ignored.";
const std::string locked_invalid = "LockedSettings must be a short list of setting names, so it was ignored.";
std::string not_lockable(const std::string& item) {
  return "LockedSettings names \u201C" + item + "\u201D, which is not a setting your company can lock.";
}
std::string consent(const std::string& item) {
  return "LockedSettings cannot lock \u201C" + item +
         "\u201D: people can always turn that off on their own computer. Use the matching Allow setting to turn it "
         "off instead.";
}

class ManagedPolicyTest : public testing::MachineRootTest {
 protected:
  // The base set-up runs first, then LC_ALL is set to C so that the texts come out in English. It
  // must be in place before a read, since the texts are built during the read and not when they
  // are compared.
  void SetUp() override {
    MachineRootTest::SetUp();
    english_ = std::make_unique<testing::ScopedEnv>("LC_ALL", "C");
  }
  // Starts again from a machine without policy.
  static void reset() { (void)platform::delete_key_tree(RegistryHive::local_machine, managed_policy_key); }
  // An ASSERT that fails inside a seed leaves only the seed's lambda, so the policy is still read
  // and returned afterwards. Values from an earlier call stay in the key.
  ManagedPolicy read_with(const Seed& seed) {
    auto key = platform::create_key(RegistryHive::local_machine, managed_policy_key);
    EXPECT_TRUE(key);
    if (key) seed(*key);
    return read_managed_policy();
  }
  std::unique_ptr<testing::ScopedEnv> english_;
};

TEST_F(ManagedPolicyTest, MissingOrEmptyKeyIsNotManaged) {
  EXPECT_EQ(read_managed_policy(), ManagedPolicy{});
  // The key exists here, but the reader looks up only its own thirteen names, so a foreign value
  // neither makes the computer managed nor leaves a problem.
  EXPECT_EQ(read_with([](auto& key) { ASSERT_TRUE(key.set_dword("SomethingElse", 0)); }), ManagedPolicy{});
}

TEST_F(ManagedPolicyTest, AnUnreadableMachineHiveKeepsEverythingThePolicyCanTurnOffTurnedOff) {
  // This first read proves that the policy is readable before the hive file is overwritten.
  ASSERT_TRUE(read_with([](auto& key) { ASSERT_TRUE(key.set_dword("AllowRemoteView", 0)); }).is_managed);
  const auto hive = platform::registry_hive_file(RegistryHive::local_machine);
  for (const std::string& broken : {std::string("{not a hive"), std::string("[]"), std::string(64, '\0')}) {
    {
      // The inner scope closes the stream, so the broken content is on disk before the policy is
      // read.
      std::ofstream out(hive, std::ios::trunc | std::ios::binary);
      out << broken;
    }
    ManagedPolicy policy = read_managed_policy();
    EXPECT_TRUE(policy.is_managed);
    // All eight features are expected although only AllowRemoteView was seeded. The result is the
    // same whether opening the key fails or reading its values does, as both routes turn off
    // whatever could not be read.
    EXPECT_EQ(policy.turned_off,
              (std::set<std::string>{"apprentice", "dense_seats", "host_agent", "local_training", "oversight",
                                     "remote_control", "remote_view", "secure_host_access"}));
    EXPECT_FALSE(policy.allow_uninstall);
    // One text stands for the whole failure, not one for each unread value.
    ASSERT_EQ(policy.problems.size(), 1u);
    EXPECT_EQ(policy.problems[0],
              "Your company's policy for this computer could not be read, so what it can turn off stays off until it "
              "can be read again.");
    EXPECT_TRUE(policy.locked_keys.empty());
    EXPECT_FALSE(policy.slot_limit);
  }
}

// An expectation for one seeded value; the name is printed when a check fails.
struct PolicyCase {
  std::string name;
  Seed seed;
  bool managed;
  std::vector<std::string> problems;
};

TEST_F(ManagedPolicyTest, ValuesOfTheWrongKindOrRangeAreIgnoredWithOneProblemEach) {
  // A switch accepts only a dword of 0 or 1: 2 becomes a number and a qword a wrong type, and both
  // are refused. SlotCapacity takes a dword or a qword up to 64. A LockedSettings text of
  // separators alone is still a valid list with no names, so it counts as managed without locking
  // anything.
  const std::vector<PolicyCase> cases = {
      {"dword 2", [](auto& k) { ASSERT_TRUE(k.set_dword("AllowHostAgent", 2)); }, false, {not_boolean("AllowHostAgent")}},
      {"text 0", [](auto& k) { ASSERT_TRUE(k.set_string("AllowRemoteView", "0")); }, false, {not_boolean("AllowRemoteView")}},
      {"text true", [](auto& k) { ASSERT_TRUE(k.set_string("AllowRemoteView", "true")); }, false,
       {not_boolean("AllowRemoteView")}},
      {"qword switch", [](auto& k) { ASSERT_TRUE(k.set_qword("AllowUninstall", 0)); }, false, {not_boolean("AllowUninstall")}},
      {"binary switch", [](auto& k) { ASSERT_TRUE(k.set_binary("AgentsTakeTurns", std::vector<uint8_t>{0, 0, 0, 0})); },
       false, {not_boolean("AgentsTakeTurns")}},
      {"slot 64", [](auto& k) { ASSERT_TRUE(k.set_dword("SlotCapacity", 64)); }, true, {}},
      {"slot 65", [](auto& k) { ASSERT_TRUE(k.set_dword("SlotCapacity", 65)); }, false, {slot_invalid}},
      {"slot qword 3", [](auto& k) { ASSERT_TRUE(k.set_qword("SlotCapacity", 3)); }, true, {}},
      {"slot text 3", [](auto& k) { ASSERT_TRUE(k.set_string("SlotCapacity", "3")); }, false, {slot_invalid}},
      {"locked dword", [](auto& k) { ASSERT_TRUE(k.set_dword("LockedSettings", 1)); }, false, {locked_invalid}},
      {"locked empty", [](auto& k) { ASSERT_TRUE(k.set_string("LockedSettings", " , ;; ")); }, true, {}},
      {"value name case", [](auto& k) { ASSERT_TRUE(k.set_dword("allowhostagent", 0)); }, true, {}},
  };
  for (const auto& c : cases) {
    reset();
    ManagedPolicy policy = read_with(c.seed);
    EXPECT_EQ(policy.is_managed, c.managed) << c.name;
    EXPECT_EQ(policy.problems, c.problems) << c.name;
    if (!policy.is_managed) {
      // Apart from its problems, an unmanaged policy must equal the defaults, so an ignored value
      // cannot leave a trace in another field.
      ManagedPolicy defaults;
      defaults.problems = c.problems;
      EXPECT_EQ(policy, defaults) << c.name;
    }
  }
}

TEST_F(ManagedPolicyTest, SwitchesAndChoicesAreTaken) {
  ManagedPolicy policy = read_with([](auto& k) {
    ASSERT_TRUE(k.set_dword("AllowRemoteView", 0));
    ASSERT_TRUE(k.set_dword("AllowApprentice", 0));
    // A switch set to 1 counts towards being managed but adds nothing to turned_off.
    ASSERT_TRUE(k.set_dword("AllowHostAgent", 1));
    ASSERT_TRUE(k.set_dword("AllowUninstall", 0));
    ASSERT_TRUE(k.set_dword("DedicatedAgentComputer", 1));
    ASSERT_TRUE(k.set_dword("SlotCapacity", 0));
  });
  EXPECT_TRUE(policy.is_managed);
  EXPECT_EQ(policy.turned_off, (std::set<std::string>{"apprentice", "remote_view"}));
  EXPECT_FALSE(policy.allow_uninstall);
  EXPECT_EQ(policy.dedicated_agent_computer, true);
  EXPECT_EQ(policy.agents_take_turns, std::nullopt);
  // A limit of 0 is a real limit and differs from an empty optional, which means that no limit was
  // given.
  EXPECT_EQ(policy.slot_limit, 0);
  EXPECT_TRUE(policy.problems.empty());
}

TEST_F(ManagedPolicyTest, DenseSeatsOffMakesAGivenTakeTurnsChoiceFalse) {
  ManagedPolicy given = read_with([](auto& k) {
    ASSERT_TRUE(k.set_dword("AllowDenseSeats", 0));
    ASSERT_TRUE(k.set_dword("AgentsTakeTurns", 1));
  });
  EXPECT_EQ(given.agents_take_turns, false);
  EXPECT_EQ(given.turned_off, (std::set<std::string>{"dense_seats"}));

  // Without the reset, AgentsTakeTurns from the first seed would still be in the key.
  reset();
  ManagedPolicy unset = read_with([](auto& k) { ASSERT_TRUE(k.set_dword("AllowDenseSeats", 0)); });
  // Turning dense seats off overrides only a choice of true; a choice that was not given stays
  // empty.
  EXPECT_EQ(unset.agents_take_turns, std::nullopt);
}

TEST_F(ManagedPolicyTest, LockedSettingsListsAreNormalisedAndChecked) {
  struct Case {
    std::string name;
    Seed seed;
    std::vector<std::string> locked;
    std::vector<std::string> problems;
  };
  // Repeats are dropped after normalising, so "slot_capacity" and "SlotCapacity" give one key.
  // Text items are trimmed when split, while multi-string entries keep their spaces, which is why
  // the problem quotes " hostProfile " with them. Consent words match anywhere in the normalised
  // name: "apprenticeExcludedApps" contains "apprentice", whereas "hostprofile" contains none of
  // them and is merely not lockable.
  const std::vector<Case> cases = {
      {"text list",
       [](auto& k) { ASSERT_TRUE(k.set_string("LockedSettings", " slot_capacity , Training Window,,;SlotCapacity")); },
       {"slotCapacity", "trainingWindow"}, {}},
      {"expandable text", [](auto& k) { ASSERT_TRUE(k.set_string("LockedSettings", "model-cache-limit-bytes", 2)); },
       {"modelCacheLimitBytes"}, {}},
      {"multi string",
       [](auto& k) {
         ASSERT_TRUE(k.set_multi_string("LockedSettings", {"TRAINING_DISK_LIMIT_BYTES", "  ", " hostProfile "}));
       },
       {"trainingDiskLimitBytes"}, {not_lockable(" hostProfile ")}},
      {"multi string with an empty entry in its middle",
       [](auto& k) {
         auto bytes = platform::reg_multi_sz_bytes({"slotCapacity", "", "trainingWindow"});
         ASSERT_TRUE(k.set_value("LockedSettings", {platform::reg_type::multi_sz, bytes}));
       },
       {"slotCapacity", "trainingWindow"}, {}},
      {"consent words",
       [](auto& k) {
         ASSERT_TRUE(k.set_string("LockedSettings", "RemoteView; AllowUninstall; apprenticeExcludedApps; hostProfile"));
       },
       {}, {consent("RemoteView"), consent("AllowUninstall"), consent("apprenticeExcludedApps"), not_lockable("hostProfile")}},
  };
  for (const auto& c : cases) {
    reset();
    ManagedPolicy policy = read_with(c.seed);
    // A well-formed list makes the computer managed even when none of its names can be locked.
    EXPECT_TRUE(policy.is_managed) << c.name;
    EXPECT_EQ(policy.locked_keys, c.locked) << c.name;
    EXPECT_EQ(policy.problems, c.problems) << c.name;
  }
}

TEST_F(ManagedPolicyTest, LockedSettingsOfMoreThan32NamesIsIgnoredWhole) {
  // Builds count entries with only two different names, which shows that the limit applies to the
  // entries before repeats are dropped: 32 pass and give two keys, 33 are refused whole.
  auto names = [](int count) {
    std::string list = "slotCapacity";
    for (int i = 1; i < count; ++i) list += ",trainingWindow";
    return list;
  };
  ManagedPolicy at_limit = read_with([&](auto& k) { ASSERT_TRUE(k.set_string("LockedSettings", names(32))); });
  EXPECT_EQ(at_limit.locked_keys, (std::vector<std::string>{"slotCapacity", "trainingWindow"}));

  ManagedPolicy over = read_with([&](auto& k) { ASSERT_TRUE(k.set_string("LockedSettings", names(33))); });
  EXPECT_FALSE(over.is_managed);
  EXPECT_TRUE(over.locked_keys.empty());
  EXPECT_EQ(over.problems, std::vector<std::string>{locked_invalid});
}

TEST_F(ManagedPolicyTest, KeepsTheFirstTwentyProblemsCutTo300Characters) {
  ManagedPolicy policy = read_with([](auto& k) {
    ASSERT_TRUE(k.set_dword("AllowHostAgent", 5));
    std::string list;
    // The last ";" leaves an empty item that is skipped, so the list has 24 names and stays under
    // the limit of 32. With the switch's problem that makes 25, of which 20 are kept.
    for (int i = 0; i < 24; ++i) list += "unknown" + std::to_string(i) + ";";
    ASSERT_TRUE(k.set_string("LockedSettings", list));
  });
  ASSERT_EQ(policy.problems.size(), 20u);
  EXPECT_EQ(policy.problems[0], not_boolean("AllowHostAgent"));
  EXPECT_EQ(policy.problems[1], not_lockable("unknown0"));
  // Switches are checked before LockedSettings, so index 0 is AllowHostAgent and indexes 1 to 19
  // hold unknown0 to unknown18.
  EXPECT_EQ(policy.problems[19], not_lockable("unknown18"));

  const std::string long_name = "x" + std::string(400, 'y');
  reset();
  ManagedPolicy cut = read_with([&](auto& k) { ASSERT_TRUE(k.set_string("LockedSettings", long_name)); });
  ASSERT_EQ(cut.problems.size(), 1u);
  // The text before the name takes 22 characters, so 278 of the name's 401 remain and the closing
  // quote is cut off.
  EXPECT_EQ(cut.problems[0], not_lockable(long_name).substr(0, 300 + 2));  // the opening quote is 3 bytes
}

TEST_F(ManagedPolicyTest, ProblemsAreInTheInterfaceLanguageOfTheRead) {
  // Replaces the fixture's language for this test and has to come before the read.
  testing::ScopedEnv german("LC_ALL", "de_DE.UTF-8");
  ManagedPolicy policy = read_with([](auto& k) { ASSERT_TRUE(k.set_dword("AllowHostAgent", 2)); });
  ASSERT_EQ(policy.problems.size(), 1u);
  EXPECT_NE(policy.problems[0], not_boolean("AllowHostAgent"));
  // The value name is passed into the message as a plain parameter, so it appears untranslated in
  // any language.
  EXPECT_NE(policy.problems[0].find("AllowHostAgent"), std::string::npos);
}

TEST(NormalizeSettingName, LowerCasesFullyAndKeepsAsciiLettersAndDigits) {
  struct Case {
    std::string name;
    std::string normal;
  };
  // Lower-casing has to come before the ASCII filter, or the Kelvin sign would be dropped and
  // leave "ey". Its literal is split because "e" is a hex digit and would otherwise extend the
  // \xAA escape.
  const std::vector<Case> cases = {
      {"Slot Capacity", "slotcapacity"},
      {"slot_capacity", "slotcapacity"},
      {"SLOTCAPACITY", "slotcapacity"},
      {"model.cache-min free_Bytes2", "modelcacheminfreebytes2"},
      {"\xC4\xB0nstall", "install"},          // İ lower-cases to i and a combining dot
      {"\xE2\x84\xAA" "ey", "key"},          // the Kelvin sign is a K
      {"Caf\xC3\x89 \xD0\x9C\xD0\xB8\xD1\x80", "caf"},  // accents and other scripts drop out
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_setting_name(c.name), c.normal) << c.name;
}

}  // namespace
}  // namespace quelby::foundation
