#include "host/records/cell_setup_state.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "host/records/cell_record_rules.hpp"
#include "host/records/private_files.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::records {
namespace {

using foundation::NativeError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

CellSetupState sample_state() {
  CellSetupState s;
  s.schema = 1;
  s.phase = "prepared";
  s.host_id = "host_1";
  s.source_assignment.type = "cell_assignment";
  s.source_assignment.schema_version = 1;
  s.source_assignment.assignment_id = "asg_1";
  s.source_assignment.customer_id = 77;
  s.source_assignment.cell_id = "cell_abc";
  s.source_assignment.generation = 4;
  s.source_assignment.public_key_thumbprint = "sha256:t";
  s.source_assignment.signature = "ed25519:s";
  s.cell_public_key = std::string(43, 'A');
  s.migration_public_key = std::string(43, 'B');
  return s;
}

class CellSetupStateFile : public test_support::CellHomeTest {
 protected:
  fs::path file() const { return cells_root() / "setup.json"; }
  std::string file_text() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes a private file by hand, as an older or damaged writer might have left it.
  void put_file(const std::string& text) {
    fs::create_directories(cells_root());
    {
      std::ofstream out(file(), std::ios::binary | std::ios::trunc);
      out << text;
    }
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  }
  nlohmann::json stored_value() {
    auto state = sample_state();
    EXPECT_TRUE(store_setup_state(state, clock));
    return nlohmann::json::parse(file_text());
  }
  std::vector<fs::path> temporaries() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(cells_root()))
      if (entry.path().filename().string().starts_with(".setup.json.")) out.push_back(entry.path());
    return out;
  }
  platform::ManualClock clock;
};

TEST_F(CellSetupStateFile, NoFileIsNoSetupState) {
  auto loaded = load_setup_state();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_FALSE(*loaded);
}

TEST_F(CellSetupStateFile, StoresTheExactFileFormAndLoadsItBack) {
  auto state = sample_state();
  ASSERT_TRUE(store_setup_state(state, clock));
  EXPECT_EQ(state.updated_at, 1735689600u);
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"phase\": \"prepared\",\n"
            "  \"hostId\": \"host_1\",\n"
            "  \"sourceAssignment\": {\n"
            "    \"type\": \"cell_assignment\",\n"
            "    \"schema_version\": 1,\n"
            "    \"assignment_id\": \"asg_1\",\n"
            "    \"customer_id\": 77,\n"
            "    \"cell_id\": \"cell_abc\",\n"
            "    \"generation\": 4,\n"
            "    \"deployment_profile\": \"managed\",\n"
            "    \"public_key_thumbprint\": \"sha256:t\",\n"
            "    \"routes\": [],\n"
            "    \"route_revision\": 0,\n"
            "    \"protocol_min\": \"\",\n"
            "    \"protocol_max\": \"\",\n"
            "    \"capabilities\": [],\n"
            "    \"issued_at\": 0,\n"
            "    \"expires_at\": 0,\n"
            "    \"signer_key_id\": \"\",\n"
            "    \"signature\": \"ed25519:s\"\n"
            "  },\n"
            "  \"cellPublicKey\": \"" + std::string(43, 'A') + "\",\n"
            "  \"migrationPublicKey\": \"" + std::string(43, 'B') + "\",\n"
            "  \"migrationId\": null,\n"
            "  \"readinessNonce\": null,\n"
            "  \"supervisorConfigDigest\": null,\n"
            "  \"error\": null,\n"
            "  \"updatedAt\": 1735689600\n"
            "}\n");
  auto loaded = load_setup_state();
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(**loaded, state);
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CellSetupStateFile, AFailureIsKeptWithItsKeyAndParametersUntilANewStepBegins) {
  auto state = sample_state();
  set_setup_error(state, NativeError::coded("native.cell_setup.migration_stopped",
                                            "Vizavuru Dizo migration stopped in {state}",
                                            {{"state", NativeError::plain("failed")}, {"a", NativeError::plain("x")}}));
  ASSERT_TRUE(store_setup_state(state, clock));
  const std::string text = file_text();
  EXPECT_THAT(text, HasSubstr("  \"error\": \"Vizavuru Dizo migration stopped in failed\",\n"
                              "  \"errorCode\": \"native.cell_setup.migration_stopped\",\n"
                              "  \"errorParams\": {\n"
                              "    \"a\": \"x\",\n"
                              "    \"state\": \"failed\"\n"
                              "  },\n"
                              "  \"updatedAt\": "));
  auto loaded = load_setup_state();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->error_params, state.error_params);

  set_setup_phase(state, setup_phase::runtime_installed);
  EXPECT_EQ(state.error_code, "native.cell_setup.migration_stopped");
  EXPECT_EQ(state.error_params.size(), 2u);
  for (auto phase : {setup_phase::installing_runtime, setup_phase::elected, setup_phase::managed}) {
    auto cleared = state;
    set_setup_phase(cleared, phase);
    EXPECT_EQ(cleared.phase, phase);
    EXPECT_FALSE(cleared.error);
    EXPECT_FALSE(cleared.error_code);
    EXPECT_TRUE(cleared.error_params.empty());
  }
}

TEST_F(CellSetupStateFile, RepairsTheFormerProfileWordOnlyInWhatItLoads) {
  auto value = stored_value();
  value["sourceAssignment"]["deployment_profile"] = "legacy_monolith";
  put_file(value.dump(2));
  auto loaded = load_setup_state();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ((*loaded)->source_assignment.deployment_profile, CellDeploymentProfile::managed);
  EXPECT_THAT(file_text(), HasSubstr("legacy_monolith"));
}

TEST_F(CellSetupStateFile, ChecksWhatItLoads) {
  struct Case {
    const char* pointer;
    nlohmann::json value;
    const char* failure;  // "" when the file loads
  };
  const Case cases[] = {
      {"/schema", 2, "native.cell_setup.state_invalid"},
      {"/hostId", "host", "native.cell_setup.state_invalid"},
      {"/hostId", "host_", ""},
      {"/sourceAssignment/cell_id", "abc", "native.cell_setup.state_invalid"},
      {"/errorParams", nullptr, "parse Cell setup state: "},
      {"/updatedAt", -1, "parse Cell setup state: "},
      {"/phase", "an_unlisted_phase", ""},
  };
  for (const auto& c : cases) {
    auto value = stored_value();
    value[nlohmann::json::json_pointer(c.pointer)] = c.value;
    put_file(value.dump());
    auto loaded = load_setup_state();
    if (std::string(c.failure).empty()) {
      EXPECT_TRUE(loaded && *loaded) << c.pointer;
    } else {
      ASSERT_FALSE(loaded) << c.pointer;
      EXPECT_THAT(loaded.error().code.value_or(loaded.error().text), StartsWith(c.failure)) << c.pointer;
    }
  }
  // A file without the failure members loads them absent and empty.
  auto value = stored_value();
  value.erase("error");
  put_file(value.dump());
  auto loaded = load_setup_state();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_FALSE((*loaded)->error_code);
  EXPECT_TRUE((*loaded)->error_params.empty());
}

TEST_F(CellSetupStateFile, ARepeatedKeyKeepsItsLastValue) {
  auto value = stored_value();
  std::string text = value.dump();
  text.insert(1, R"("phase":"elected",)");  // a first "phase"; the stored one comes later
  put_file(text);
  auto loaded = load_setup_state();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ((*loaded)->phase, "prepared");
}

TEST_F(CellSetupStateFile, RefusesALinkOrAFileOthersMayOpen) {
  auto value = stored_value();
  const fs::path elsewhere = cells_root() / "elsewhere.json";
  fs::rename(file(), elsewhere);
  fs::create_symlink(elsewhere, file());
  auto linked = load_setup_state();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, "native.cell_setup.state_not_private");
  EXPECT_EQ(linked.error().text, "Vizavuru Dizo setup state is not a private regular file");

  fs::remove(file());
  put_file(value.dump());
  fs::permissions(file(), fs::perms::others_read, fs::perm_options::add);
  auto shared = load_setup_state();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().code, "native.cell_setup.state_not_private");

  // A private folder by the file's name is no setup state either.
  fs::remove(file());
  fs::create_directory(file());
  fs::permissions(file(), fs::perms::owner_all);
  auto folder = load_setup_state();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, "native.cell_setup.state_not_private");
}

// Only a missing file means there is no setup state. Anything else that keeps the file from being
// inspected or read is a failure, so a hosting start never makes fresh keys over a Cell whose
// state is there but could not be read.
TEST_F(CellSetupStateFile, OnlyAMissingFileIsNoSetupState) {
  fs::create_directories(cells_root().parent_path());
  { std::ofstream blocker(cells_root(), std::ios::binary); }  // the cells root is a plain file
  auto blocked = load_setup_state();
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().text, StartsWith("read Cell setup state: "));
  fs::remove(cells_root());

  put_file(std::string(5u << 20, ' '));
  auto oversized = load_setup_state();
  ASSERT_FALSE(oversized);
  EXPECT_THAT(oversized.error().text, StartsWith("read Cell setup state: "));

  put_file("{");
  auto torn = load_setup_state();
  ASSERT_FALSE(torn);
  EXPECT_THAT(torn.error().text, StartsWith("parse Cell setup state: "));
}

TEST_F(CellSetupStateFile, AFailedStoreLeavesNoTemporaryFileAndThePreviousStateAlone) {
  // A folder stands where the file goes, so the final move fails after the temporary is written.
  fs::create_directories(file() / "kept");
  auto state = sample_state();
  auto stored = store_setup_state(state, clock);
  ASSERT_FALSE(stored);
  EXPECT_THAT(stored.error().text, StartsWith("commit Cell setup state: "));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(fs::is_directory(file() / "kept"));

  fs::remove_all(file());
  ASSERT_TRUE(store_setup_state(state, clock));
  const std::string before = file_text();
  // The temporary's own place is taken: staging fails and the previous file stays as it was.
  std::error_code ignored;
  fs::permissions(cells_root(), fs::perms::owner_read | fs::perms::owner_exec, ignored);
  if (::geteuid() != 0) {
    state.phase = "elected";
    auto refused = store_setup_state(state, clock);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text, StartsWith("stage Cell setup state: "));
    EXPECT_EQ(file_text(), before);
  }
  fs::permissions(cells_root(), fs::perms::owner_all, ignored);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(CellSetupStateFile, TheCellsFolderIsMadePrivate) {
  auto state = sample_state();
  fs::create_directories(cells_root());
  fs::permissions(cells_root(), fs::perms::all);
  ASSERT_TRUE(store_setup_state(state, clock));
  EXPECT_EQ(fs::status(cells_root()).permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_TRUE(is_private_to_current_user(cells_root()));
}

TEST(CellSetupStart, ResumesOnlyThisHostsStateAndTheSameRecoveryCode) {
  EXPECT_EQ(plan_hosting_start(std::nullopt, "host_1"), SetupStart::fresh);
  auto state = sample_state();
  state.phase = "base_transfer";
  EXPECT_EQ(plan_hosting_start(state, "host_1"), SetupStart::resume);
  state.phase = "managed";
  EXPECT_EQ(plan_hosting_start(state, "host_1"), SetupStart::fresh);
  EXPECT_EQ(plan_hosting_start(state, "host_2").error().code, "native.cell_setup.setup_other_host");

  const std::optional<std::string> key = std::string(43, 'k');
  EXPECT_EQ(plan_recovery_start(std::nullopt, "host_1", std::nullopt, *key), SetupStart::fresh);
  EXPECT_EQ(plan_recovery_start(state, "host_1", key, *key), SetupStart::resume);
  EXPECT_EQ(plan_recovery_start(state, "host_2", key, *key).error().code, "native.cell_setup.recovery_other_host");
  EXPECT_EQ(plan_recovery_start(state, "host_1", key, std::string(43, 'j')).error().code,
            "native.cell_setup.recovery_code_mismatch");
  EXPECT_EQ(plan_recovery_start(state, "host_1", std::nullopt, *key).error().code,
            "native.cell_setup.recovery_code_mismatch");
}

}  // namespace
}  // namespace quelby::records
