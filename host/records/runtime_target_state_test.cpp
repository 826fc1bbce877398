#include "host/records/runtime_target_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/machine_root_fixture.hpp"

namespace quelby::records {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(TargetStateReading, Table) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string runtime = R"({"release":"cell-1","coordinator_revision":"r","coordinator_schema_version":"s"})";
  const Case cases[] = {
      {"{}", true},
      {R"({"floor_sequence":18446744073709551615})", true},
      {R"({"floor_sequence":-1})", false},
      {R"({"floor_sequence":1.0})", false},
      {R"({"floor_sequence":"5"})", false},
      {R"({"schema":4294967296})", false},
      {R"({"rejected":[],"rejected":[]})", false},
      {R"({"other":{"a":[1]}})", true},
      {R"({"update_policy":7,"update_waiting_since":null,"attention":null})", true},
      {R"({"last_mode":null})", false},
      {R"({"pending":{"from":)" + runtime + R"(,"to":)" + runtime + R"(,"started_at":1,"deadline":2,"fallback":true}})",
       true},
      {R"({"pending":{"from":)" + runtime + R"(,"to":)" + runtime + R"(,"started_at":1,"deadline":2}})", false},
      {R"({"snapshots":[{"id":"s","taken_at":1,"release":"cell-1"}]})", true},
      {"{} \t\r\n", true},
      {"{} x", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_target_state(c.text).has_value(), c.ok) << c.text;
}

TEST(TargetStateWriting, FreshRecordAndDefaults) {
  TargetState fresh;
  fresh.schema = 1;
  std::string text = target_state_to_json(fresh);
  EXPECT_EQ(text,
            "{\n  \"schema\": 1,\n  \"current\": null,\n  \"previous\": null,\n  \"rejected\": [],\n"
            "  \"floor_sequence\": 0,\n  \"disk_min_level\": 0,\n  \"last_switch_at\": 0,\n"
            "  \"last_attempt_at\": 0,\n  \"retry_backoff_secs\": 0,\n  \"pending\": null,\n  \"snapshots\": [],\n"
            "  \"attention\": null,\n  \"last_mode\": \"\",\n  \"last_reason\": \"\",\n  \"checked_at\": 0\n}\n");

  auto read = read_target_state(
      R"({"update_policy":7,"snapshots":[{"id":"s","taken_at":1,"release":"cell-1"}],"pending":{"from":)"
      R"({"release":"a","coordinator_revision":"r","coordinator_schema_version":"s"},"to":)"
      R"({"release":"b","coordinator_revision":"r","coordinator_schema_version":"s"},"started_at":1,"deadline":601,"fallback":false}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->pending->awake_secs, 0u);
  EXPECT_EQ(read->snapshots[0].min_release_level, 0u);
  EXPECT_FALSE(read->snapshots[0].keep_until);
  std::string again = target_state_to_json(*read);
  EXPECT_NE(again.find("\"update_policy\": 7"), std::string::npos);
  EXPECT_NE(again.find("\"keep_until\": null"), std::string::npos);
  EXPECT_EQ(read_target_state(again), read);

  auto nulls = read_target_state(R"({"update_policy":null,"update_waiting_since":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->update_policy);
  EXPECT_EQ(target_state_to_json(*nulls).find("update_"), std::string::npos);
}

TEST(TargetStateOperations, RejectedListAndRecordedRuntime) {
  TargetState state;
  for (int i = 0; i < 32; ++i) add_rejected_release(state, "cell-" + std::to_string(i));
  add_rejected_release(state, "cell-5");
  EXPECT_EQ(state.rejected.size(), 32u);
  EXPECT_EQ(state.rejected.front(), "cell-0");
  add_rejected_release(state, "cell-new");
  EXPECT_EQ(state.rejected.front(), "cell-1");
  EXPECT_EQ(state.rejected.back(), "cell-new");
  for (int i = 0; i < 8; ++i) state.rejected.push_back("cell-x" + std::to_string(i));
  add_rejected_release(state, "cell-x7");
  EXPECT_EQ(state.rejected.size(), 32u);
  EXPECT_EQ(state.rejected.back(), "cell-x7");

  InstalledRuntime current;
  current.release = "cell-a";
  current.coordinator_revision = "r";
  current.coordinator_schema_version = "s1";
  current.archive_sha256 = "current";
  InstalledRuntime previous = current;
  previous.coordinator_schema_version = "s2";
  previous.archive_sha256 = "previous";
  state.current = current;
  CellReleaseIdentity wanted{"cell-a", "r", "s2"};
  EXPECT_FALSE(find_recorded_runtime(state, wanted));
  state.previous = previous;
  EXPECT_EQ(find_recorded_runtime(state, wanted)->archive_sha256, "previous");
  state.previous = current;
  EXPECT_EQ(find_recorded_runtime(state, CellReleaseIdentity{"cell-a", "r", "s1"})->archive_sha256, "current");
}

class TargetStateFiles : public testing::MachineRootTest {
 protected:
  std::filesystem::path cells() const { return root() / "cells"; }
};

TEST_F(TargetStateFiles, NothingStoredGivesAFreshRecordAndAStoreWritesTwoEqualFiles) {
  TargetState loaded = load_target_state(cells());
  EXPECT_EQ(loaded, TargetState{});
  loaded.schema = 7;
  ASSERT_TRUE(store_target_state(cells(), loaded));
  EXPECT_EQ(loaded.schema, 7u);
  const std::string main = slurp(target_state_path(cells()));
  EXPECT_EQ(main, slurp(target_state_backup_path(cells())));
  EXPECT_NE(main.find("\"schema\": 1,"), std::string::npos);
}

TEST_F(TargetStateFiles, ATornMainFileLoadsFromItsBackup) {
  TargetState state;
  state.floor_sequence = 42;
  ASSERT_TRUE(store_target_state(cells(), state));
  put(target_state_path(cells()), R"({"floor_sequence": 4)");

  ::testing::internal::CaptureStderr();
  TargetState loaded = load_target_state(cells());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded.floor_sequence, 42u);
  EXPECT_FALSE(loaded.unreadable);
  EXPECT_EQ(err, "cell runtime: runtime-target.json is unreadable; using its backup\n");

  // A missing main file is served from the backup without a word.
  std::filesystem::remove(target_state_path(cells()));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_target_state(cells()).floor_sequence, 42u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // And a missing main file with a damaged backup is a fresh, readable record.
  put(target_state_backup_path(cells()), "not json");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_target_state(cells()), TargetState{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(TargetStateFiles, BothFilesTornIsUnreadableAndStoresAreRefused) {
  put(target_state_path(cells()), "{");
  put(target_state_backup_path(cells()), "{\"rejected\":1}");
  ::testing::internal::CaptureStderr();
  TargetState loaded = load_target_state(cells());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cell runtime: runtime-target.json and its backup are unreadable; not switching\n");
  EXPECT_TRUE(loaded.unreadable);
  auto stored = store_target_state(cells(), loaded);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), target_state_path(cells()).string() +
                                " is unreadable; remove it to reset the Vizavuru Dizo runtime record");
  EXPECT_EQ(slurp(target_state_path(cells())), "{");
  TargetState copy = loaded;
  EXPECT_TRUE(copy.unreadable);

  // Removing the main file resets the record.
  std::filesystem::remove(target_state_path(cells()));
  ::testing::internal::CaptureStderr();
  TargetState reset = load_target_state(cells());
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(reset.unreadable);
  EXPECT_TRUE(store_target_state(cells(), reset));
}

TEST_F(TargetStateFiles, AFailedMainWriteLeavesTheBackupAlone) {
  TargetState state;
  state.floor_sequence = 1;
  ASSERT_TRUE(store_target_state(cells(), state));
  const std::string before = slurp(target_state_backup_path(cells()));
  // A folder in the main file's place makes its replacement fail.
  std::filesystem::remove(target_state_path(cells()));
  std::filesystem::create_directories(target_state_path(cells()) / "in-the-way");
  state.floor_sequence = 2;
  auto stored = store_target_state(cells(), state);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("commit " + target_state_path(cells()).string() + ": ")) << stored.error();
  EXPECT_EQ(slurp(target_state_backup_path(cells())), before);
  for (const auto& entry : std::filesystem::directory_iterator(cells()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

}  // namespace
}  // namespace quelby::records
