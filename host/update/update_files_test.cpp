#include "host/update/update_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <sstream>

#include "host/update/update.hpp"
#include "host/update/update_for_tests.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/update_daemon.hpp"
#include "platform/abandoned_files.hpp"
#include "testing/other_account.hpp"
#include "testing/test_fork.hpp"

namespace quelby::update {
namespace {

namespace fs = std::filesystem;

using test::slurp;
using test::spit;

using test::sample_plan;

const std::string plan_golden = "{\n"
                                "  \"schema\": 1,\n"
                                "  \"run\": \"0123456789abcdef0123456789abcdef\",\n"
                                "  \"request\": 1700000000,\n"
                                "  \"window_end_at\": 1700003600,\n"
                                "  \"owner_sid\": \"S-1-5-21-1-2-3-1001\",\n"
                                "  \"previous\": \"0.2.557\",\n"
                                "  \"target\": \"0.2.558\",\n"
                                "  \"setup_sha256\": \"" + std::string(64, 'a') + "\",\n"
                                "  \"rollback_sha256\": \"" + std::string(64, 'b') + "\"";

class UpdateFilesTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    state_ = root() / "state";
    fs::create_directories(update_results_folder(state_));
  }
  fs::path state_;
};

TEST_F(UpdateFilesTest, RecordsAreWrittenByteForByte) {
  fs::path plan = state_ / "plan.json";
  ASSERT_TRUE(write_update_plan(plan, sample_plan(false)));
  EXPECT_EQ(slurp(plan), plan_golden + "\n}");
  ASSERT_TRUE(write_update_plan(plan, sample_plan(true)));
  EXPECT_EQ(slurp(plan), plan_golden + ",\n  \"drain\": true\n}");
  EXPECT_EQ(records::parse_update_plan(slurp(plan)), sample_plan(true));

  EXPECT_EQ(serialize_runner_state({.phase = "installing", .run = "ab", .updated_at = 17, .resumes = 2}),
            "{\n  \"phase\": \"installing\",\n  \"run\": \"ab\",\n  \"updated_at\": 17,\n  \"resumes\": 2\n}");
  EXPECT_EQ(serialize_update_result({.request = 5, .outcome = "failed", .state = "rolled_back", .reason = "health",
                                     .installed_version = "0.2.557", .opening_end = 0, .gave_up = true}),
            "{\n  \"request\": 5,\n  \"outcome\": \"failed\",\n  \"state\": \"rolled_back\",\n  \"reason\": "
            "\"health\",\n  \"installed_version\": \"0.2.557\",\n  \"opening_end\": 0\n}");

  // Documents: keys in byte order whatever the order of insertion; seen and drain notes.
  nlohmann::json document = nlohmann::json::object();
  document["seq"] = 1;
  document["last_event"] = nlohmann::json::object();
  document["list"] = nlohmann::json::array();
  EXPECT_EQ(serialize_json_value(document), "{\n  \"last_event\": {},\n  \"list\": [],\n  \"seq\": 1\n}");
  fs::path seen = update_results_folder(state_) / "S-1-5-21-1-2-3-1001.seen.json";
  ASSERT_TRUE(write_json_value_atomic(seen, {{"request", 1700000000}}));
  EXPECT_EQ(slurp(seen), "{\n  \"request\": 1700000000\n}");
  ASSERT_TRUE(write_json_value_atomic(update_drain_path(state_), {{"updated_at", 5}, {"until", 9}}));
  EXPECT_EQ(slurp(update_drain_path(state_)), "{\n  \"until\": 9,\n  \"updated_at\": 5\n}");
  ASSERT_TRUE(write_json_value_atomic(state_ / "empty.json", nlohmann::json::object()));
  EXPECT_EQ(slurp(state_ / "empty.json"), "{}");
}

TEST_F(UpdateFilesTest, StatusDocumentWithAndWithoutEvent) {
  records::TimerResult rolled = failed_result(7, "rolled_back", "health", "0.2.557");
  EXPECT_EQ(serialize_json_value(update_status_document(rolled, "0.2.558", 100, 3)),
            "{\n  \"installed_version\": \"0.2.557\",\n  \"last_event\": {\n    \"at\": 100,\n    \"code\": "
            "\"rolled_back\",\n    \"reason\": \"health\",\n    \"seq\": 3\n  },\n  \"reason\": \"health\",\n  "
            "\"stage\": \"\",\n  \"state\": \"rolled_back\",\n  \"target_version\": \"0.2.558\",\n  \"updated_at\": "
            "100\n}");
  records::TimerResult waiting = waiting_result(7, "vm_busy", "0.2.557", 200);
  EXPECT_EQ(serialize_json_value(update_status_document(waiting, "0.2.558", 100, 3)),
            "{\n  \"installed_version\": \"0.2.557\",\n  \"reason\": \"vm_busy\",\n  \"stage\": \"\",\n  \"state\": "
            "\"deferred\",\n  \"target_version\": \"0.2.558\",\n  \"updated_at\": 100\n}");
}

// Each step of a replace failing in turn: the file keeps its earlier bytes, the cause is the
// disk's own, and no temporary is left beside it.
TEST_F(UpdateFilesTest, AFailedReplaceLeavesTheFileAndNoTemporaryAtEveryStep) {
  const fs::path path = update_results_folder(state_) / "S-1-5-21-1-2-3-1001.json";
  ASSERT_TRUE(replace_update_file(path, "earlier"));
  const auto steps = quelby::testing::count_file_steps(path.parent_path().string(),
                                                       [&] { ASSERT_TRUE(replace_update_file(path, "earlier")); });
  ASSERT_EQ(steps.size(), 5u);  // create, write, flush, rename, flush the folder
  EXPECT_EQ(steps.back().kind, quelby::testing::FileStepKind::sync);
  EXPECT_EQ(steps.back().path, path.parent_path().string());
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    for (int error : {ENOSPC, EIO}) {
      SCOPED_TRACE(quelby::testing::describe(steps[n - 1]) + ", errno " + std::to_string(error));
      platform::OsStatus replaced;
      {
        quelby::testing::FileFaultScope fault({.nth = static_cast<int>(n), .text = path.parent_path().string(), .error = error});
        replaced = replace_update_file(path, "later");
      }
      ASSERT_FALSE(replaced);
      EXPECT_EQ(replaced.error(), platform::os_error_from_errno(error));
      // A folder that could not be flushed may hold the new name, which a power cut could take
      // back: the replace is not counted as done, and its caller keeps what it would write again.
      EXPECT_EQ(slurp(path), n == steps.size() ? "later" : "earlier");
      EXPECT_EQ(quelby::testing::temporaries_left(path.parent_path().string()), std::vector<std::string>{});
      ASSERT_TRUE(replace_update_file(path, "earlier"));
    }
  }
}

// A temporary of an earlier write that cannot be looked at (or removed) fails the replace with that
// cause, not with a later "already exists"; the file keeps its earlier bytes.
TEST_F(UpdateFilesTest, ATemporaryThatCannotBeLookedAtFailsTheReplaceWithItsCause) {
  const fs::path path = update_results_folder(state_) / "S-1-5-21-1-2-3-1001.json";
  ASSERT_TRUE(replace_update_file(path, "earlier"));
  const fs::path temp = update_temp_path(path);
  for (int error : quelby::testing::look_failure_causes) {
    SCOPED_TRACE(error);
    platform::OsStatus replaced;
    {
      quelby::testing::FileFaultScope fault(
          {.nth = 1, .text = temp.string() + "$", .error = error, .sticky = true, .looks = true});
      replaced = replace_update_file(path, "later");
    }
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), platform::os_error_from_errno(error));
    EXPECT_EQ(slurp(path), "earlier");
  }
  // One left by an earlier write of this process goes before the write.
  spit(temp, "left");
  ASSERT_TRUE(replace_update_file(path, "later"));
  EXPECT_EQ(slurp(path), "later");
  EXPECT_FALSE(fs::exists(temp));
}

// The caller learns when the owner's result or the status document is not stored.
TEST_F(UpdateFilesTest, RecordingSaysWhetherTheResultAndTheStatusAreStored) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const auto result = failed_result(7, "rolled_back", "health", "0.2.557");
  for (const std::string& failing : {update_results_folder(state_).string(), update_status_path(state_).string()}) {
    SCOPED_TRACE(failing);
    quelby::testing::FileFaultScope fault({.nth = 1, .text = failing, .sticky = true});
    EXPECT_FALSE(record_update_result(state_, sid, result, "0.2.558", nullptr));
  }
  EXPECT_TRUE(record_update_result(state_, sid, result, "0.2.558", nullptr));
  EXPECT_EQ(quelby::testing::temporaries_left(state_.string()), std::vector<std::string>{});
}

// An owner's result file whose name the disk holds open (EBUSY on every try, which answers as a
// result saved since does) is answered with that cause, never as a file that kept being saved
// again, and left as it was, whether the result replaces a good one or first keeps a torn one
// aside; a later result another process saves between the read and the write stays.
TEST_F(UpdateFilesTest, AnOwnersResultTheDiskHoldsOpenIsAnsweredWithItsOwnCause) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const fs::path file = update_results_folder(state_) / (sid + ".json");
  const auto result = failed_result(7, "rolled_back", "health", "0.2.557");
  const auto logged = [](std::FILE* log) {
    std::fflush(log);
    std::rewind(log);
    std::string text;
    for (int c; (c = std::fgetc(log)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  };
  for (const std::string& earlier :
       {serialize_update_result(failed_result(5, "rolled_back", "health", "0.2.557")), std::string(R"({"requ)")}) {
    SCOPED_TRACE(earlier);
    spit(file, earlier);
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    {
      quelby::testing::FileFaultScope held({.nth = 1, .text = "/" + sid + ".json$", .error = EBUSY, .sticky = true,
                                            .removals = true, .held_open = true});
      EXPECT_FALSE(record_update_result(state_, sid, result, "0.2.558", log));
    }
    const std::string said = logged(log);
    std::fclose(log);
    EXPECT_NE(said.find("couldn't record the result"), std::string::npos) << said;
    EXPECT_NE(said.find(platform::system_message(platform::win_error::sharing_violation)), std::string::npos) << said;
    EXPECT_EQ(said.find("kept being saved again"), std::string::npos)
        << "a name the disk holds open said as a file saved again: " << said;
    EXPECT_EQ(slurp(file), earlier) << "the result the disk held open was changed";
  }
  // Another process saves a later request's result once this one has read the file.
  spit(file, serialize_update_result(failed_result(5, "rolled_back", "health", "0.2.557")));
  const std::string later = serialize_update_result(failed_result(9, "rolled_back", "health", "0.2.557"));
  bool saved = false;
  {
    quelby::testing::FileFaultScope saved_meanwhile(
        {.nth = 1, .text = sid, .at_step = [&] {
           saved = quelby::testing::run_in_forked_child([] { return true; }, [&] {
             return platform::write_file_atomic(file, later) ? 0 : 1;
           }) == 0;
         }, .kind = quelby::testing::FileStepKind::open});
    EXPECT_TRUE(record_update_result(state_, sid, result, "0.2.558", nullptr));
  }
  ASSERT_TRUE(saved) << "the other process could not save its result";
  EXPECT_EQ(slurp(file), later) << "the later result saved meanwhile was written over";
}

// What a torn plan still tells: the members that stand whole before the tear, a number only once
// the next member's name follows it, nothing of a member named twice.
TEST(TornPlan, WhatIsLeftIsWhatStandsWholeBeforeTheTear) {
  const std::string whole = serialize_update_plan(sample_plan());
  auto cut_after = [&](const std::string& text, std::size_t extra) {
    return whole.substr(0, whole.find(text) + text.size() + extra);
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint64_t> request;
    std::optional<std::string> owner;
    std::optional<std::string> target;
  };
  const std::string owner = "S-1-5-21-1-2-3-1001";
  const std::vector<Case> cases{
      {"whole", whole, 1700000000, owner, "0.2.558"},
      {"cut in the next name after the target", cut_after("\"setup_sha", 0), 1700000000, owner, "0.2.558"},
      {"cut after the owner's name", cut_after("\"previous\"", 0), 1700000000, owner, std::nullopt},
      {"cut inside the owner", cut_after("\"owner_sid\": \"S-1-5", 0), 1700000000, std::nullopt, std::nullopt},
      {"cut after the name after the request", cut_after("\"window_end_at\"", 0), 1700000000, std::nullopt,
       std::nullopt},
      {"cut in the name after the request", cut_after("\"window_", 0), std::nullopt, std::nullopt, std::nullopt},
      {"cut right after the request's number", cut_after("\"request\": 1700000000", 0), std::nullopt, std::nullopt,
       std::nullopt},
      {"cut inside the request's number", cut_after("\"request\": 17", 0), std::nullopt, std::nullopt, std::nullopt},
      {"zeros after the request's number", cut_after("\"request\": 17", 0) + std::string(40, '\0'), std::nullopt,
       std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt, std::nullopt},
      {"zero filled", std::string(whole.size(), '\0'), std::nullopt, std::nullopt, std::nullopt},
      {"the request named twice",
       "{\"request\": 5, \"owner_sid\": \"" + owner + "\", \"request\": 6, \"target\": \"0.2.558\"", std::nullopt,
       owner, "0.2.558"},
      {"a request that is no unsigned number", "{\"request\": -5, \"owner_sid\": 7, \"x\": 1", std::nullopt,
       std::nullopt, std::nullopt},
      {"the request named twice, first as a list", "{\"request\": [1], \"request\": 5, \"x\": 1", std::nullopt,
       std::nullopt, std::nullopt},
      {"the owner named twice, first as an object",
       "{\"owner_sid\": {}, \"owner_sid\": \"" + owner + "\", \"request\": 5, \"x\": 1", 5, std::nullopt,
       std::nullopt},
      {"cut after the request's second name", "{\"request\": 5, \"target\": \"0.2.558\", \"request\"",
       std::nullopt, std::nullopt, "0.2.558"},
      {"members of a nested object are not the plan's", "{\"x\": {\"request\": 5, \"y\": 1}, \"z\": 1", std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PlanLeft left = plan_left_of_torn(c.bytes);
    EXPECT_EQ(left.request, c.request);
    EXPECT_EQ(left.owner_sid, c.owner);
    EXPECT_EQ(left.target, c.target);
  }
}

// The owner's result file is read so that no newer result is replaced: one the disk cannot read
// may be newer and stays (the recording fails, for its caller to tell again); one that reads but is
// none is kept beside itself before the new result takes its name.
// A result written where the owner's file read as none never lands while a set-aside of that file
// gives a good save it took by mistake its name back: it is answered that a file is there, and the
// good save stays the owner's file, not a torn copy beside the result. At every rename of the set-aside.
TEST_F(UpdateFilesTest, AResultWrittenWhereNoneWasReadNeverLandsWhileAGoodSaveGoesBackToItsName) {
  const fs::path folder = update_results_folder(state_);
  // Closed to other accounts, as the owner's results folder is: writers take turns only there.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  const fs::path file = folder / "result.json";
  const fs::path good_source = root() / "good-save";
  const std::string torn = "{\"request\": 17";
  const std::string good = "{\"request\": 18}";
  const std::string result = "{\"request\": 19}";
  spit(good_source, good);
  // The writer is at its landing once its temporary holds the result whole and it opens the folder
  // (the set-aside holds it open already): for its turn, or, without one, for the flush after it landed.
  auto writer_at_its_landing = [&] {
    bool written = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (!entry.path().filename().string().starts_with("result.tmp-")) continue;
      std::error_code size_ec;
      const auto size = entry.file_size(size_ec);
      if (!size_ec && size == result.size()) written = true;
    }
    if (!written) return false;
    int opened = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
      std::error_code unread;
      if (fs::read_symlink(fd.path(), unread) == folder) ++opened;
    }
    return opened >= 2;
  };
  int renames = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("a result written at rename " + std::to_string(nth));
    for (const auto& left : std::vector<fs::directory_entry>(fs::directory_iterator(folder), {})) fs::remove(left);
    spit(file, torn);
    auto judged = platform::judged_file_at(file);
    ASSERT_TRUE(judged.has_value()) << judged.error().text();
    // The good save another writer made after the torn file was read: a new file at the name.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::link(good_source.c_str(), file.c_str()), 0);
    bool reached = false;
    std::atomic<bool> done{false};
    std::optional<platform::OsStatus> landed;
    std::thread writer;
    auto answer = [&] {
      testing::FileFaultScope at_rename({.nth = nth, .text = folder.string() + "/", .this_thread_only = true,
                                         .at_step = [&] {
                                           reached = true;
                                           writer = std::thread([&] {
                                             landed = create_update_file_where_none(file, result);
                                             done = true;
                                           });
                                           EXPECT_TRUE(testing::eventually([&] { return done || writer_at_its_landing(); }));
                                         },
                                         // The walk's last round is past the renames the set-aside makes.
                                         .kind = testing::FileStepKind::rename, .may_not_fire = true});
      return platform::set_torn_file_aside(file, *judged);
    }();
    if (writer.joinable()) writer.join();
    if (!reached) break;
    renames = nth;
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, platform::win_error::sharing_violation) << answer.error().text();
    EXPECT_EQ(slurp(file), good) << "the good save was left aside for the result";
    ASSERT_TRUE(landed.has_value());
    ASSERT_FALSE(landed->has_value()) << "the result landed where the good save stood";
    EXPECT_EQ(landed->error().code, platform::win_error::already_exists) << landed->error().text();
    EXPECT_FALSE(fs::exists(platform::torn_file_copy_path(file))) << "the good save was kept as a torn copy";
  }
  // The move that took the good save and the one that gives it back.
  EXPECT_GE(renames, 2);
}

TEST_F(UpdateFilesTest, AnOwnersResultThatCannotBeReadIsNeverWrittenOver) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const fs::path owners = update_results_folder(state_) / (sid + ".json");
  const std::string newer = serialize_update_result(failed_result(9, "check_failed", "verify", "0.2.557"));
  spit(owners, newer);
  const auto older = failed_result(7, "failed", "interrupted", "0.2.557");
  for (bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "a read failing" : "a look failing");
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = owners.string() + "$", .error = EIO, .sticky = true, .reads = reads, .looks = !reads});
    EXPECT_FALSE(record_update_result(state_, sid, older, "0.2.558", nullptr));
  }
  EXPECT_EQ(slurp(owners), newer);
  EXPECT_FALSE(fs::exists(update_status_path(state_))) << "a status told for a result not stored";

  const std::string torn = newer.substr(0, newer.size() / 2);
  spit(owners, torn);
  EXPECT_TRUE(record_update_result(state_, sid, older, "0.2.558", nullptr));
  EXPECT_EQ(slurp(fs::path(owners.string() + ".torn")), torn);
  EXPECT_EQ(records::parse_timer_result(slurp(owners))->request, 7u);
}

// A note of a status due that the disk would not let go once its status was written stays behind
// the statuses written after it: the next start, or the next recording, never writes its older
// status back over a newer one (the host daemon would be told the older end again, and last).
TEST_F(UpdateFilesTest, ANoteOfAStatusDueThatCouldNotBeRemovedNeverWritesAnOlderStatusBack) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  spit(update_status_path(state_), R"({"last_event":{"seq":4}})");
  const quelby::testing::FileFault refused{
      .nth = 1, .text = update_status_due_path(state_).string(), .error = EIO, .sticky = true, .removals = true};
  {
    quelby::testing::FileFaultScope fault(refused);
    ASSERT_TRUE(record_update_result(state_, sid, failed_result(7, "rolled_back", "health", "0.2.557"), "0.2.558",
                                     nullptr));
    ASSERT_GE(quelby::testing::file_faults_fired(), 1);
  }
  ASSERT_TRUE(fs::exists(update_status_due_path(state_))) << "the removal was refused";
  std::string newer;
  {
    quelby::testing::FileFaultScope fault(refused);
    ASSERT_TRUE(record_update_status(state_, failed_result(8, "check_failed", "", "0.2.557"), "0.2.558", nullptr));
    newer = slurp(update_status_path(state_));
    EXPECT_EQ(nlohmann::json::parse(newer)["last_event"]["code"], "check_failed");
    // A later recording meets the note again before its own status.
    ASSERT_TRUE(record_update_status(state_, failed_result(9, "check_failed", "", "0.2.557"), "0.2.558", nullptr));
    newer = slurp(update_status_path(state_));
    EXPECT_EQ(nlohmann::json::parse(newer)["last_event"]["seq"], 7);
  }
  // The next start, the disk well again.
  EXPECT_TRUE(finish_due_update_status(state_, nullptr));
  EXPECT_EQ(slurp(update_status_path(state_)), newer);
  EXPECT_FALSE(fs::exists(update_status_due_path(state_)));
}

// A note an earlier build left, without the status it was to replace, still has its owed status
// written where the owner was told and the status never was.
TEST_F(UpdateFilesTest, ANoteOfAStatusDueFromAnEarlierBuildStillWritesTheStatusOwed) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  const std::string result = serialize_update_result(failed_result(7, "rolled_back", "health", "0.2.557"));
  const std::string owed = R"({"last_event":{"seq":5}})";
  spit(update_results_folder(state_) / (sid + ".json"), result);
  spit(update_status_path(state_), R"({"last_event":{"seq":4}})");
  spit(update_status_due_path(state_),
       nlohmann::json{{"owner_sid", sid}, {"result", result}, {"status", owed}}.dump());
  EXPECT_TRUE(finish_due_update_status(state_, nullptr));
  EXPECT_EQ(slurp(update_status_path(state_)), owed);
  EXPECT_FALSE(fs::exists(update_status_due_path(state_)));
}

TEST_F(UpdateFilesTest, ResultsKeepTheEventSequenceAndTheLog) {
  const std::string sid = "S-1-5-21-1-2-3-1001";
  spit(update_status_path(state_), R"({"last_event":{"seq":4}})");
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  auto status = [&] { return nlohmann::json::parse(slurp(update_status_path(state_))); };

  record_update_result(state_, sid, failed_result(7, "rolled_back", "health", "0.2.557"), "0.2.558", log);
  EXPECT_EQ(status()["last_event"]["seq"], 5);
  EXPECT_EQ(status()["last_event"]["code"], "rolled_back");
  EXPECT_EQ(records::parse_timer_result(slurp(update_results_folder(state_) / (sid + ".json")))->state, "rolled_back");

  record_update_result(state_, sid, waiting_result(7, "vm_busy", "0.2.557", 99), "0.2.558", log);
  EXPECT_FALSE(status().contains("last_event"));

  record_update_result(state_, sid, failed_result(8, "check_failed", "", "0.2.557"), "0.2.558", log);
  EXPECT_EQ(status()["last_event"]["seq"], 1);
  EXPECT_EQ(status()["target_version"], "0.2.558");

  record_update_result(state_, sid, agent_down_result(9, "0.2.558"), "0.2.558", log);
  record_update_result(state_, sid, records::TimerResult{.request = 9, .outcome = "installed", .state = "installed", .reason = "", .installed_version = "", .opening_end = 0}, "0.2.558", log);
  // A SID is the only thing that may name the result file.
  record_update_result(state_, "../../evil", failed_result(9, "x", "", ""), "0.2.558", log);
  EXPECT_FALSE(fs::exists(state_ / "evil.json"));
  fs::remove_all(update_results_folder(state_));
  record_update_result(state_, sid, failed_result(10, "x", "", ""), "0.2.558", log);

  std::fflush(log);
  std::rewind(log);
  std::string lines;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, log)) lines.append(buffer, n);
  std::fclose(log);
  EXPECT_NE(lines.find("Z result: failed (rolled_back health), installed 0.2.557\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Z result: installed (installed agent_not_running), installed 0.2.558\n"), std::string::npos);
  EXPECT_NE(lines.find("Z result: installed (installed ), installed \n"), std::string::npos);
  EXPECT_NE(lines.find("Z couldn't record the result: the owner is not a SID\n"), std::string::npos);
  EXPECT_NE(lines.find("Z couldn't record the result: "), lines.rfind("Z couldn't record the result: "));
}

TEST_F(UpdateFilesTest, TemporaryNameCarriesTheWritersProcessId) {
  // A writer killed right before its rename leaves its temporary (a failed write removes it).
  const std::vector<std::tuple<fs::path, std::function<void()>, std::string, std::string>> writes = {
      {state_ / "plan.json", [&] { quelby::testing::tell_run_through(write_update_plan(state_ / "plan.json", sample_plan(false))); }, "plan.tmp-",
       plan_golden + "\n}"},
      {state_ / "S-1-5-18.seen.json",
       [&] { quelby::testing::tell_run_through(write_json_value_atomic(state_ / "S-1-5-18.seen.json", {{"request", 1}})); }, "S-1-5-18.seen.tmp-",
       "{\n  \"request\": 1\n}"}};
  for (const auto& [path, write, prefix, content] : writes) {
    quelby::testing::RunThroughNote note;
    pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    ASSERT_GE(child, 0);
    if (child == 0) {
      note.take_in_child();
      quelby::testing::arm_kill_at_rename(1, path.string());
      write();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << "; " << note.said();
    // Named with the writer's tag: its id, and its start.
    std::optional<fs::path> left;
    for (const auto& entry : fs::directory_iterator(state_))
      if (platform::temporary_writer(entry.path().filename().string(), prefix, "") == child) left = entry.path();
    ASSERT_TRUE(left) << "no temporary of the killed writer " << child;
    const auto named = platform::temporary_writer_of_tag(left->filename().string().substr(prefix.size()));
    EXPECT_TRUE(named && named->start_ticks) << *left;
    EXPECT_EQ(slurp(*left), content);
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(update_temp_path(state_ / "lock").filename(), "lock.tmp-" + platform::temporary_writer_tag());
}

TEST_F(UpdateFilesTest, FailedWriteLeavesTheTargetAndStaleTemporaryFilesGo) {
  fs::path plan = state_ / "plan.json";
  ASSERT_TRUE(write_update_plan(plan, sample_plan(false)));
  fs::path temp = update_temp_path(plan);
  fs::create_directories(temp / "inside");
  EXPECT_FALSE(write_update_plan(plan, sample_plan(true)));
  EXPECT_EQ(slurp(plan), plan_golden + "\n}");

  fs::remove_all(temp);
  spit(temp, "stale half");
  ASSERT_TRUE(write_update_plan(plan, sample_plan(true)));
  EXPECT_FALSE(fs::exists(temp));
  // A link at the temporary name is removed, never written through.
  fs::path outside = state_ / "outside";
  spit(outside, "keep");
  fs::create_symlink(outside, temp);
  ASSERT_TRUE(write_update_plan(plan, sample_plan(false)));
  EXPECT_EQ(slurp(outside), "keep");
}

TEST_F(UpdateFilesTest, SmallFilesMustBePlainSingleAndSmall) {
  fs::path path = update_state_path(state_);
  const std::string state = R"({"phase":"installing","run":"0123456789abcdef0123456789abcdef","updated_at":5,"resumes":1})";
  spit(path, state);
  auto read = read_small_file(path, state_file_limit);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, state);
  EXPECT_TRUE(read->handle.valid());
  EXPECT_EQ(read_update_state(state_).phase, "installing");
  EXPECT_EQ(active_run(read_update_state(state_)), "0123456789abcdef0123456789abcdef");

  spit(path, std::string(4096, ' '));
  EXPECT_TRUE(read_small_file(path, 4096));
  spit(path, std::string(4097, ' '));
  EXPECT_FALSE(read_small_file(path, 4096));
  EXPECT_EQ(read_update_state(state_), records::State{});

  spit(path, state);
  fs::create_hard_link(path, state_ / "second-name");
  EXPECT_FALSE(read_small_file(path, 4096));
  EXPECT_EQ(read_update_state(state_), records::State{});
  fs::remove(state_ / "second-name");
  EXPECT_TRUE(read_small_file(path, 4096));

  fs::rename(path, state_ / "real-state");
  fs::create_symlink(state_ / "real-state", path);
  EXPECT_FALSE(read_small_file(path, 4096));
  EXPECT_EQ(read_update_state(state_), records::State{});
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(read_small_file(path, 4096));
  EXPECT_EQ(read_update_state(state_), records::State{});
  EXPECT_FALSE(read_small_file(state_ / "missing", 4096));
}

TEST_F(UpdateFilesTest, PlanReadsBackOnlyAsWritten) {
  fs::path run = root() / "run";
  fs::create_directories(run);
  ASSERT_TRUE(write_update_plan(run / "plan.json", sample_plan(true)));
  EXPECT_EQ(read_update_plan(run), sample_plan(true));
  fs::create_hard_link(run / "plan.json", run / "second");
  EXPECT_EQ(read_update_plan(run), std::nullopt);
  fs::remove(run / "second");
  spit(run / "plan.json", plan_golden + ",\n  \"later\": 1\n}");
  EXPECT_EQ(read_update_plan(run), std::nullopt) << "a member the reader does not know";
}

TEST_F(UpdateFilesTest, UpdateLogAppendsAndRotates) {
  fs::create_directories(state_ / "logs");
  fs::path path = update_log_path(state_);
  {
    UpdateLog log = open_update_log(state_);
    ASSERT_TRUE(log);
    std::fputs("one\n", log.get());
  }
  {
    UpdateLog log = open_update_log(state_);
    std::fputs("two\n", log.get());
  }
  EXPECT_EQ(slurp(path), "one\ntwo\n");
  // The log stays open for the update loop's life: every line is held within the bound.
  fs::resize_file(path, 10485700);
  UpdateLog held = open_update_log(state_);
  ASSERT_TRUE(held);
  const std::string line(99, 'l');
  for (int i = 0; i < 3; ++i) {
    std::fprintf(held.get(), "%s\n", line.c_str());
    std::fflush(held.get());
  }
  EXPECT_EQ(fs::file_size(fs::path(path.string() + ".1")), 10485700u);
  EXPECT_EQ(fs::file_size(path), 300u);
  held.reset();
  fs::remove(path);
  fs::create_symlink(state_ / "elsewhere.log", path);
  EXPECT_FALSE(open_update_log(state_)) << "never written through a link";
  EXPECT_FALSE(fs::exists(state_ / "elsewhere.log"));
}

// A run whose lock cannot be looked at (here: a folder this account may not search) may be held:
// it is never told as free, which would have its run finished or removed under its runner.
TEST_F(UpdateFilesTest, ARunLockThatCannotBeLookedAtIsInUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as another account";
  fs::path run = root() / "updater" / "0123456789abcdef0123456789abcdef";
  fs::create_directories(run);
  spit(run / "lock", "");
  quelby::testing::let_every_account_search(run.parent_path());
  fs::permissions(run, fs::perms::owner_all);
  const int looked = quelby::testing::run_as_account(quelby::testing::other_account_uid, [&] {
    struct stat st {};
    if (::lstat((run / "lock").c_str(), &st) == 0 || errno != EACCES) return 3;
    return run_folder_in_use(run) ? 0 : 1;
  });
  if (looked == 90 || looked == 3) GTEST_SKIP() << "no account that is refused a look at the folder";
  EXPECT_EQ(looked, 0) << "a lock that could not be looked at was told as free";
}

TEST_F(UpdateFilesTest, PhaseKeepsResumesOnlyForTheSameRun) {
  const std::string run = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(write_update_state(state_, "installing", run, 3));
  ASSERT_TRUE(set_update_phase(state_, "rolling_back", run));
  EXPECT_EQ(read_update_state(state_).resumes, 3u);
  EXPECT_EQ(read_update_state(state_).phase, "rolling_back");
  ASSERT_TRUE(set_update_phase(state_, "idle", ""));
  EXPECT_EQ(read_update_state(state_).resumes, 0u);
  EXPECT_EQ(active_run(read_update_state(state_)), std::nullopt);
  EXPECT_EQ(active_run({.phase = "installing", .run = "not-a-run"}), std::nullopt);
}

TEST_F(UpdateFilesTest, RunLockContestedByTwoProcesses) {
  fs::path run = root() / "updater" / "0123456789abcdef0123456789abcdef";
  fs::create_directories(run);
  EXPECT_FALSE(run_folder_in_use(run));
  EXPECT_FALSE(fs::exists(run / "lock")) << "looking must not create the lock";

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    auto lock = take_run_lock(run);
    char answer = lock ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');

  EXPECT_FALSE(take_run_lock(run));
  EXPECT_TRUE(run_folder_in_use(run));
  quelby::testing::signal_own_child(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_FALSE(run_folder_in_use(run));

  spit(run / "lock", "kept");
  auto lock = take_run_lock(run);
  ASSERT_TRUE(lock);
  EXPECT_EQ(slurp(run / "lock"), "kept") << "the lock is never truncated";
  EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0) << "a child must not inherit the lock";
  EXPECT_TRUE(run_folder_in_use(run));
  lock->unlock();

  fs::remove(run / "lock");
  fs::create_symlink(state_ / "elsewhere", run / "lock");
  EXPECT_FALSE(take_run_lock(run));
  EXPECT_FALSE(fs::exists(state_ / "elsewhere"));
  fs::remove(run / "lock");
  fs::create_directory(run / "lock");
  EXPECT_FALSE(take_run_lock(run));
  fs::remove(run / "lock");
  ASSERT_EQ(::mkfifo((run / "lock").c_str(), 0600), 0);
  EXPECT_FALSE(take_run_lock(run)) << "a pipe is refused, not waited on";
}

TEST_F(UpdateFilesTest, BusyReasonFromTheDaemonsNote) {
  fs::path note = update_inhibit_path(state_);
  EXPECT_EQ(update_busy_reason(state_, 0, false), std::nullopt);
  testing::write_update_inhibit(note, {"agent_turn", "vm_busy"}, 10);
  EXPECT_EQ(update_busy_reason(state_, 0, false), "vm_busy");
  testing::write_update_inhibit(note, {"agent_recent"}, 0);
  EXPECT_EQ(update_busy_reason(state_, unix_now() + 7200, false), "agent_busy");
  EXPECT_EQ(update_busy_reason(state_, unix_now() + 7200, true), std::nullopt);
  testing::write_update_inhibit(note, {"vm_busy"}, 700);
  EXPECT_EQ(update_busy_reason(state_, 0, false), std::nullopt);

  spit(note, testing::update_inhibit_text({"vm_busy"}, unix_now()) + std::string(4097, ' '));
  EXPECT_EQ(update_busy_reason(state_, 0, false), std::nullopt);
  fs::remove(note);
  testing::write_update_inhibit(state_ / "real-note", {"vm_busy"}, 0);
  fs::create_symlink(state_ / "real-note", note);
  EXPECT_EQ(update_busy_reason(state_, 0, false), std::nullopt);
  fs::remove(note);
  fs::create_directory(note);
  EXPECT_EQ(update_busy_reason(state_, 0, false), std::nullopt);
}

}  // namespace
}  // namespace quelby::update
