/*
 * Checks how a Cell's setup state is stored in setup.json and loaded back, and how a start, a
 * return to managed hosting or a discard is chosen from such a state. The fixture tests write the
 * file through store_setup_state, stage_setup_state or by hand, then look at the loaded value, the
 * error, and the files left in the folder. The plan tests touch no file: they hand a state, a
 * history and recovery codes to the plan functions and compare the answers. Both groups build on
 * sample_state. One test runs this same binary again under strace to see the order of the system
 * calls in a store.
 */
#include "host/records/cell_setup_state.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "host/foundation/messages.hpp"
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

// A state that passes the checks made on loading, so a test can spoil one member and know what
// caused the refusal. The members not set here keep their defaults, and the exact-form test relies
// on that: it expects `routes` as an empty list and `deployment_profile` as "managed".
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

// Gives the tests both views of one file: the raw bytes on disk and what load_setup_state makes of
// them.
class CellSetupStateFile : public test_support::CellHomeTest {
 protected:
  fs::path file() const { return cells_root() / "setup.json"; }
  // Binary mode keeps the comparison byte for byte. A file that cannot be opened gives an empty
  // string rather than a failure.
  std::string file_text() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes a private file by hand, as an older or damaged writer might have left it.
  void put_file(const std::string& text) {
    fs::create_directories(cells_root());
    {
      // The inner block closes the stream, so the whole text is on its way to the file before a
      // test loads it.
      std::ofstream out(file(), std::ios::binary | std::ios::trunc);
      out << text;
    }
    // A new file gets the mode the umask leaves, such as 0644 under 022, and a file others may
    // read is refused as not private. Without this step the tests of damaged text would never
    // reach the parser.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // Goes through the real writer and parses its output, so a test that alters one member starts
  // from a valid document. Each call also replaces what an earlier case left in the file.
  nlohmann::json stored_value() {
    auto state = sample_state();
    EXPECT_TRUE(store_setup_state(state, clock));
    return nlohmann::json::parse(file_text());
  }
  // Finds staged files by the prefix of their names. The cells root must exist when this is
  // called, since the directory iterator throws on a missing folder.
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
  // Two layers are checked: the call succeeds, and the optional inside it is empty. Absence is an
  // answer here, not an error.
  EXPECT_FALSE(*loaded);
}

TEST_F(CellSetupStateFile, StoresTheExactFileFormAndLoadsItBack) {
  auto state = sample_state();
  ASSERT_TRUE(store_setup_state(state, clock));
  // The store also writes the clock's time into the caller's object. That is why the loaded state
  // can equal `state` as a whole further down.
  EXPECT_EQ(state.updated_at, 1735689600u);
  // The whole text is compared, which fixes the member order, the indent, the final newline and
  // the nulls for absent values. With no failure to report, `error` is written as null while
  // `errorCode` and `errorParams` are left out.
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
  // The mask drops bits outside the ordinary permissions, such as set-user-id, and the rest must
  // be exactly 0600.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CellSetupStateFile, AFailureIsKeptWithItsKeyAndParametersUntilANewStepBegins) {
  auto state = sample_state();
  // The parameters are given as `state` and then `a`, yet the file is expected to list `a` first,
  // so their order on disk does not depend on the order of the call. The stored text already has
  // `{state}` replaced by "failed".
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

  // This phase reports the end of a step, not the start of one, so the earlier failure stays with
  // its code and both parameters.
  set_setup_phase(state, setup_phase::runtime_installed);
  EXPECT_EQ(state.error_code, "native.cell_setup.migration_stopped");
  EXPECT_EQ(state.error_params.size(), 2u);
  for (auto phase : {setup_phase::installing_runtime, setup_phase::elected, setup_phase::managed}) {
    // Each phase gets its own copy that still holds the failure. With one shared state the first
    // phase would clear it and the later ones would prove nothing.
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
  // The word is mapped in memory only: loading does not write the file back, so the old word is
  // still on disk.
  EXPECT_THAT(file_text(), HasSubstr("legacy_monolith"));
}

TEST_F(CellSetupStateFile, ChecksWhatItLoads) {
  struct Case {
    const char* pointer;
    nlohmann::json value;
    const char* failure;  // "" when the file loads
  };
  // Two kinds of refusal are told apart. A value of the right type that breaks a rule gives the
  // coded error, while a value the reader cannot take, such as -1 for the time, gives a plain
  // parse error. The accepted rows mark the limits of the check: "host_" passes with nothing after
  // the prefix, and an unlisted phase loads and is left for the plan functions to refuse.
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
    // The pointer adds a member that is not there yet. `/errorParams` needs this, because the
    // sample has no failure and its file lacks that member.
    value[nlohmann::json::json_pointer(c.pointer)] = c.value;
    put_file(value.dump());
    auto loaded = load_setup_state();
    if (std::string(c.failure).empty()) {
      EXPECT_TRUE(loaded && *loaded) << c.pointer;
    } else {
      ASSERT_FALSE(loaded) << c.pointer;
      // Takes the code when the error has one and its text otherwise, so one column of the table
      // serves both kinds.
      EXPECT_THAT(loaded.error().code.value_or(loaded.error().text), StartsWith(c.failure)) << c.pointer;
      // Coded or plain, the refusal names the file a person would look at.
      EXPECT_TRUE(loaded.error().mentions(file().string())) << c.pointer << ": " << loaded.error().text;
    }
  }
  // A file without the failure members loads them absent and empty.
  auto value = stored_value();
  // The stored sample holds `error` as null and neither of the other two, so after this none of
  // the three is in the file. Contrast the table above, where `errorParams` present as null is
  // refused.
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
  // Position 1 is just behind the opening brace of the compact dump. The text then reads
  // `{"phase":"elected",` and so on, with `"phase":"prepared"` further along, and the later value
  // has to win.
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
  // The target is the file the store itself wrote, moved with its private mode, so the link is the
  // one thing left to refuse.
  fs::create_symlink(elsewhere, file());
  auto linked = load_setup_state();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, "native.cell_setup.state_not_private");
  EXPECT_EQ(linked.error().text, "Vizavuru Dizo setup state is not a private regular file: " + file().string());
  EXPECT_TRUE(linked.error().params.contains("path"));

  // Takes away the link before the next file is written. Otherwise put_file would write through it
  // into elsewhere.json and the link would remain.
  fs::remove(file());
  put_file(value.dump());
  // Adds a single bit to a file that is otherwise acceptable, so reading by others is enough for a
  // refusal.
  fs::permissions(file(), fs::perms::others_read, fs::perm_options::add);
  auto shared = load_setup_state();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().code, "native.cell_setup.state_not_private");
  EXPECT_TRUE(shared.error().mentions(file().string())) << shared.error().text;

  // A private folder by the file's name is no setup state either.
  fs::remove(file());
  fs::create_directory(file());
  // The mode admits the owner alone, so the refusal must come from the type of the entry and not
  // from its permissions.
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
  // Looking up a name below a plain file fails as "not a directory", which the system reports
  // apart from "no such file". The load must keep the two apart.
  auto blocked = load_setup_state();
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().text, StartsWith("read Cell setup state: "));
  fs::remove(cells_root());

  // Five MiB of blanks (5 × 1,048,576 = 5,242,880 bytes). The expected prefix is "read", not
  // "parse", so the size is refused before the text is looked at as JSON.
  put_file(std::string(5u << 20, ' '));
  auto oversized = load_setup_state();
  ASSERT_FALSE(oversized);
  EXPECT_THAT(oversized.error().text, StartsWith("read Cell setup state: "));

  // A file cut off after its first byte is read without trouble and fails in the parser, so the
  // prefix changes.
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
  // A failed commit removes its own temporary, and the folder in the way keeps its content.
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(fs::is_directory(file() / "kept"));

  fs::remove_all(file());
  ASSERT_TRUE(store_setup_state(state, clock));
  const std::string before = file_text();
  // The temporary's own place is taken: staging fails and the previous file stays as it was.
  std::error_code ignored;
  // The folder can still be listed and entered, but no entry can be created in it, so the store
  // fails at its first step and not at the move.
  fs::permissions(cells_root(), fs::perms::owner_read | fs::perms::owner_exec, ignored);
  // Root is not held back by these mode bits, so under root the store would succeed and the
  // refusal cannot be checked.
  if (::geteuid() != 0) {
    // A different phase makes an unwanted write visible: if the file were replaced, its text would
    // no longer equal `before`.
    state.phase = "elected";
    auto refused = store_setup_state(state, clock);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text, StartsWith("stage Cell setup state: "));
    EXPECT_EQ(file_text(), before);
  }
  // Done for root and others alike, since entries cannot be removed from a folder without write
  // permission.
  fs::permissions(cells_root(), fs::perms::owner_all, ignored);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(CellSetupStateFile, TheCellsFolderIsMadePrivate) {
  auto state = sample_state();
  fs::create_directories(cells_root());
  // The folder exists beforehand and is open to everyone, so the store has to narrow an existing
  // folder and not just create new ones privately.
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
  // The phase is still "managed", which gives a fresh start on host_1. The refusal for host_2
  // shows that the host is compared before the phase is considered.
  EXPECT_EQ(plan_hosting_start(state, "host_2").error().code, "native.cell_setup.setup_other_host");

  // In the recovery calls below, the third argument is the code sealed earlier, which may be
  // absent, and the fourth is the code offered now.
  const std::optional<std::string> key = std::string(43, 'k');
  state.phase = "base_transfer";
  EXPECT_EQ(plan_recovery_start(std::nullopt, "host_1", std::nullopt, *key), SetupStart::fresh);
  EXPECT_EQ(plan_recovery_start(state, "host_1", key, *key), SetupStart::resume);
  EXPECT_EQ(plan_recovery_start(state, "host_2", key, *key).error().code, "native.cell_setup.recovery_other_host");
  EXPECT_EQ(plan_recovery_start(state, "host_1", key, std::string(43, 'j')).error().code,
            "native.cell_setup.recovery_code_mismatch");
  // With a setup under way and no sealed code, there is nothing the offered code can match, so the
  // answer is the same as for a wrong code.
  EXPECT_EQ(plan_recovery_start(state, "host_1", std::nullopt, *key).error().code,
            "native.cell_setup.recovery_code_mismatch");
}

// Every phase: what the hosting start and the recovery (with the sealed code and with another)
// do with it, before and after the Cell here has served; and what a recovery does whose owner
// confirmed that the backup replaces the Cell here (with the sealed code and with another).
TEST(CellSetupStart, EveryPhaseHasOneAnswerForEachStart) {
  using P = std::expected<SetupStart, foundation::NativeError>;
  static constexpr const char* nothing = "native.cell_setup.no_recovery_to_discard";
  // Turns a plan into a word the table can hold: the name of the start, or the error's code when
  // the plan is refused. The switch has no default, and "?" matches no row.
  auto word = [](const P& plan) -> std::string {
    if (!plan) return plan.error().code.value_or(plan.error().text);
    switch (*plan) {
      case SetupStart::fresh: return "fresh";
      case SetupStart::resume: return "resume";
      case SetupStart::restart: return "restart";
      case SetupStart::finish: return "finish";
      case SetupStart::hosted: return "hosted";
      case SetupStart::replace: return "replace";
    }
    return "?";
  };
  const std::string sealed(43, 'k');
  const std::string other(43, 'j');
  // One row is one state with its history, followed by the expected answers. The rows are filled
  // by position, so a new member placed in the middle shifts the meaning of every value after it.
  struct Row {
    const char* phase;
    bool served;
    const char* hosting;
    const char* same_code;
    const char* other_code;
    // Confirmed: the same code, then another.
    const char* confirmed_same;
    const char* confirmed_other;
    // Separates the two served "cutting_over" rows: a hosting start finishes the move when this is
    // true and resumes it when false.
    bool activated_for_this_move = false;
    // A copy of the served Cell is kept for this recovery (a replacement).
    bool replacing = false;
    // What a return to managed hosting and a discard of the recovery do.
    const char* returns = "ok";
    // Holds "discard", "give_back" or the code of the refusal.
    const char* discard = nothing;
  };
  // Expected for another code while an unserved setup is under way and once a backup is restored,
  // confirmed or not. In the earlier recovery phases of a Cell that has not served, another code
  // gives "restart" instead.
  constexpr const char* mismatch = "native.cell_setup.recovery_code_mismatch";
  constexpr const char* under_way = "native.cell_setup.recovery_under_way";
  // Stands in the unconfirmed columns. With the owner's confirmation the same rows turn into
  // "replace", except for the unlisted phase, which stays unknown.
  constexpr const char* over_served = "native.cell_setup.recovery_over_served_cell";
  // Refuses the hosting start and all four recoveries, the confirmed ones too, while the return to
  // managed hosting itself is still allowed.
  constexpr const char* returning = "native.cell_setup.returning_to_managed";
  constexpr const char* kept = "native.cell_setup.recovery_copy_kept";
  constexpr const char* unknown = "native.cell_setup.unknown_phase";
  // Takes the place of the under-way code in the rows whose served Cell is kept as a copy. Their
  // recovery columns match the rows without a copy, but a discard gives the served Cell back.
  constexpr const char* unfinished = "native.cell_setup.replacement_unfinished";
  // To read a row, take "restoring_backup" unserved and without a copy: a hosting start is refused
  // as under way, the sealed code resumes, another code restarts, the confirmation changes
  // neither, a return is refused, and the recovery can be discarded. Once the Cell has served, the
  // same phase refuses both codes unless confirmed, and then answers "replace".
  const Row rows[] = {
      {"prepared", false, "resume", "resume", mismatch, "resume", mismatch, false, false, "ok", nothing},
      {"installing_runtime", false, "resume", "resume", mismatch, "resume", mismatch, false, false, "ok", nothing},
      {"runtime_installed", false, "resume", "resume", mismatch, "resume", mismatch, false, false, "ok", nothing},
      {"elected", false, "resume", "resume", mismatch, "resume", mismatch, false, false, "ok", nothing},
      {"supervisor_ready", false, "resume", "resume", mismatch, "resume", mismatch, false, false, "ok", nothing},
      {"base_transfer", false, "resume", "resume", mismatch, "resume", mismatch, false, false, "ok", nothing},
      {"catching_up", false, "resume", "resume", mismatch, "resume", mismatch, false, false, "ok", nothing},
      {"cutting_over", false, "resume", "resume", mismatch, "resume", mismatch, false, false, "ok", nothing},
      {"cutting_over", true, "finish", over_served, over_served, "replace", "replace", true, false, "ok", nothing},
      // Served at an earlier generation: the cut-over to this one has not been shown to end.
      {"cutting_over", true, "resume", over_served, over_served, "replace", "replace", false, false, "ok", nothing},
      {"recovery_hold", false, "hosted", over_served, over_served, "replace", "replace", false, false, "ok", nothing},
      {"recovery_hold", true, "hosted", over_served, over_served, "replace", "replace", false, false, "ok", nothing},
      {"recovery_prepared", false, under_way, "resume", "restart", "resume", "restart", false, false, under_way, "discard"},
      {"recovery_installing_runtime", false, under_way, "resume", "restart", "resume", "restart", false, false, under_way, "discard"},
      {"recovery_runtime_installed", false, under_way, "resume", "restart", "resume", "restart", false, false, under_way, "discard"},
      {"recovery_elected", false, under_way, "resume", "restart", "resume", "restart", false, false, under_way, "discard"},
      {"restoring_backup", false, under_way, "resume", "restart", "resume", "restart", false, false, under_way, "discard"},
      {"backup_restored", false, under_way, "finish", mismatch, "finish", mismatch, false, false, under_way, "discard"},
      {"backup_restored", true, under_way, "finish", mismatch, "finish", mismatch, false, false, under_way, nothing},
      {"restoring_backup", true, under_way, over_served, over_served, "replace", "replace", false, false, under_way, nothing},
      {"moving_to_managed", true, returning, returning, returning, returning, returning, false, false, "ok", nothing},
      {"managed_recovery_hold", true, kept, kept, kept, kept, kept, false, false, "ok", nothing},
      {"managed", true, "fresh", "fresh", "fresh", "fresh", "fresh", false, false, "ok", nothing},
      {"teleporting", false, unknown, unknown, unknown, unknown, unknown, false, false, "ok", nothing},
      {"teleporting", true, unknown, over_served, over_served, unknown, unknown, false, false, "ok", nothing},
      // A replacement of the Cell that served here, its copy kept: until its restored Cell is
      // finished, nothing but finishing it or discarding it (which gives the served Cell back) runs.
      {"recovery_prepared", false, unfinished, "resume", "restart", "resume", "restart", false, true, unfinished, "give_back"},
      {"recovery_elected", false, unfinished, "resume", "restart", "resume", "restart", false, true, unfinished, "give_back"},
      {"restoring_backup", false, unfinished, "resume", "restart", "resume", "restart", false, true, unfinished, "give_back"},
      {"backup_restored", false, unfinished, "finish", mismatch, "finish", mismatch, false, true, unfinished, "give_back"},
      // Activated here but never taken by the coordinator into its hold.
      {"backup_restored", true, unfinished, "finish", mismatch, "finish", mismatch, false, true, unfinished, "give_back"},
  };
  for (const Row& row : rows) {
    // The trace names the phase and history of a failing row. The checks in the loop are
    // expectations, so one wrong row does not hide the others.
    SCOPED_TRACE(std::string(row.phase) + (row.served ? " served" : ""));
    auto state = sample_state();
    state.phase = row.phase;
    // Filled by position: served, activated for this move, replacing. The short lists further down
    // follow the same order.
    const LocalCellHistory history{row.served, row.activated_for_this_move, row.replacing};
    SCOPED_TRACE(row.replacing ? "replacing" : "");
    EXPECT_EQ(word(plan_hosting_start(state, "host_1", history)), row.hosting);
    // A successful return carries no kind of start, so success is compared as "ok" and a refusal
    // by its code.
    auto returned = plan_managed_return(state, history);
    EXPECT_EQ(returned ? std::string("ok") : returned.error().code.value_or(returned.error().text), row.returns);
    auto discarded = plan_recovery_discard(state, history);
    EXPECT_EQ(!discarded                                  ? discarded.error().code.value_or(discarded.error().text)
              : *discarded == DiscardStart::give_back ? std::string("give_back")
                                                      : std::string("discard"),
              row.discard);
    EXPECT_EQ(word(plan_recovery_start(state, "host_1", sealed, sealed, history)), row.same_code);
    EXPECT_EQ(word(plan_recovery_start(state, "host_1", sealed, other, history)), row.other_code);
    // The last argument is the owner's confirmation. The two calls above leave it at its default
    // and fill the unconfirmed columns.
    EXPECT_EQ(word(plan_recovery_start(state, "host_1", sealed, sealed, history, true)), row.confirmed_same);
    EXPECT_EQ(word(plan_recovery_start(state, "host_1", sealed, other, history, true)), row.confirmed_other);
  }
  // A restored backup is finished only as itself: the restore of another one names it, and a state
  // of an older version, which records none, is finished as it is.
  {
    auto restored = sample_state();
    restored.phase = "backup_restored";
    restored.backup_id = "cellbackup_first";
    for (bool confirmed : {false, true}) {
      SCOPED_TRACE(confirmed ? "confirmed" : "not confirmed");
      // The Cell has served and its copy is kept, yet even the confirmation does not let a second
      // backup take over from a restored one.
      auto other = plan_recovery_start(restored, "host_1", sealed, sealed, {true, false, true}, confirmed, "cellbackup_second");
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error().code, "native.cell_setup.other_backup_restoring");
      // The message shown to a person must name the backup already restored, not the one asked
      // for.
      EXPECT_THAT(foundation::localize_message(other.error()), HasSubstr("cellbackup_first"));
      EXPECT_EQ(word(plan_recovery_start(restored, "host_1", sealed, sealed, {}, confirmed, "cellbackup_first")), "finish");
    }
    restored.backup_id.reset();
    EXPECT_EQ(word(plan_recovery_start(restored, "host_1", sealed, sealed, {}, false, "cellbackup_second")), "finish");
    // Before the restore, a recovery of another backup is the recovery begun again on it.
    restored.phase = "restoring_backup";
    restored.backup_id = "cellbackup_first";
    EXPECT_EQ(word(plan_recovery_start(restored, "host_1", sealed, sealed, {}, false, "cellbackup_second")), "resume");
  }
  EXPECT_EQ(word(plan_recovery_start(std::nullopt, "host_1", sealed, sealed)), "fresh");
  // With no state there is no recovery to drop, so a discard is an error, whereas a return to
  // managed hosting has nothing against it.
  EXPECT_FALSE(plan_recovery_discard(std::nullopt));
  EXPECT_TRUE(plan_managed_return(std::nullopt));

  // The confirmation is no way past another enrolment's setup.
  auto state = sample_state();
  // On host_1 this phase with the confirmation would answer "replace", as in the table. For host_2
  // the comparison of hosts has to come first.
  state.phase = "recovery_hold";
  EXPECT_EQ(word(plan_recovery_start(state, "host_2", sealed, sealed, {true, false}, true)),
            "native.cell_setup.recovery_other_host");
}

// Run only under the trace below.
TEST_F(CellSetupStateFile, DISABLED_OneStoreUnderTrace) {
  // Does one store and nothing more, so the move found in the trace is the move of this store.
  auto state = sample_state();
  ASSERT_TRUE(store_setup_state(state, clock));
}

// The move of `setup.json` into place is only as durable as the folder's entry: after the rename
// the folder itself is flushed, as strace shows of a store in a child.
TEST_F(CellSetupStateFile, TheFolderIsFlushedAfterTheMove) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path log = root() / "trace.log";
  // Resolved here and passed on as a plain path. Inside the command, /proc/self would mean the
  // process that looks it up, not this test binary.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // A traced process cannot run the leak checker of a sanitizer build, so the child does without.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat,rename,renameat,renameat2,fsync -o " +
                              log.string() + " " +
                              self + " --gtest_also_run_disabled_tests "
                              "--gtest_filter=CellSetupStateFile.DISABLED_OneStoreUnderTrace >/dev/null 2>&1";
  // strace exits with the status of the program it traces, so zero also means that the store in
  // the child passed.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(log);
  std::string line;
  bool renamed = false;
  std::string folder_fd;
  bool flushed = false;
  // Walks the log in order through three stages: the move, the opening of the folder, the flush of
  // that descriptor. Lines before the move are skipped, so a flush of the folder made too early
  // does not count.
  while (std::getline(in, line)) {
    if (!renamed) {
      // "rename" also matches renameat and renameat2, and the ending "= 0" leaves out calls that
      // failed.
      renamed = line.find("rename") != std::string::npos && line.find("/cells/setup.json\"") != std::string::npos &&
                line.ends_with("= 0");
      continue;
    }
    if (folder_fd.empty() && line.find("openat(") != std::string::npos && line.find("/cells\"") != std::string::npos &&
        line.find("O_DIRECTORY") != std::string::npos) {
      // Keeps the result after the last "= ". A line ending in `O_DIRECTORY) = 7` gives "7", and
      // the flush is then sought as `fsync(7)`, which the parentheses keep apart from 17 or 71.
      folder_fd = line.substr(line.rfind("= ") + 2);
      continue;
    }
    if (!folder_fd.empty() && line.find("fsync(" + folder_fd + ")") != std::string::npos && line.ends_with("= 0"))
      flushed = true;
  }
  // Three separate checks, so a failure tells which of the stages was not seen.
  EXPECT_TRUE(renamed);
  EXPECT_FALSE(folder_fd.empty());
  EXPECT_TRUE(flushed);
}

// The store's last step is the move of a file written and flushed before: a staged state changes
// nothing until committed, and one dropped uncommitted leaves nothing behind.
TEST_F(CellSetupStateFile, AStagedStateChangesNothingUntilCommitted) {
  auto state = sample_state();
  ASSERT_TRUE(store_setup_state(state, clock));
  const std::string before = file_text();
  auto next = state;
  next.phase = "managed";
  {
    // The staged state lives until the end of this block. Its destructor has to remove the
    // temporary, as the check after the block shows.
    auto dropped = stage_setup_state(next, clock);
    ASSERT_TRUE(dropped) << dropped.error().text;
    EXPECT_EQ(file_text(), before);
    // The new state is on disk already, but only under its temporary name.
    EXPECT_EQ(temporaries().size(), 1u);
  }
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(file_text(), before);
  auto staged = stage_setup_state(next, clock);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->commit());
  // Read through the loader, so the moved file must also pass the checks on privacy and content.
  EXPECT_EQ((*load_setup_state())->phase, "managed");
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace
}  // namespace quelby::records
