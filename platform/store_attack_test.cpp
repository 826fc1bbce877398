// Attacks on the stores' judged changes from outside the writer: another process killed half-way
// through a change, another process writing at the name, a disk that fails, and a store grown far
// past its ordinary size. Each case is a forked process or a real fault at a real file step.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/lost_changes.hpp"
#include "platform/scheduled_tasks.hpp"
#include "platform/accounts.hpp"
#include "testing/forked_child.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/test_fork.hpp"
#include "testing/store_listings.hpp"
#include "testing/torn_files.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;

using quelby::testing::bytes_of;
using quelby::testing::held_in;
using quelby::testing::listing;
using quelby::testing::put_torn;

class StoreAttackTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    dir_ = root() / "store";
    fs::create_directories(dir_);
    store_ = dir_ / "store.json";
  }

  // Runs `work` in a forked child killed outright right before its `nth` file step in the store's
  // folder; true when it was killed there, false when it ran through.
  bool killed_at_step(int nth, const std::function<void()>& work) const {
    const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (child < 0) {
      ADD_FAILURE() << "could not fork";
      return false;
    }
    if (child == 0) {
      quelby::testing::arm_file_fault({.nth = nth, .text = dir_.string() + "/", .at_step = [] { ::kill(::getpid(), SIGKILL); }});
      work();
      ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  fs::path dir_;
  fs::path store_;
};

// A writer that read its store intact and is killed at any step of putting its change in place,
// on a file system that cannot exchange two names (or neither exchange them nor move one only where
// none is), leaves the next reader of the store the file read or the change: never an empty name
// with the owner's only copy under a hidden name the next read does not look at.
TEST_F(StoreAttackTest, AWriterKilledAtEveryStepOfAReplaceWithoutExchangeLeavesTheNextReadTheFileReadOrTheChange) {
  const std::string read_bytes = "{\"kept\": \"the owner's only copy\"}";
  const std::string written = "{\"kept\": \"the change\"}";
  for (const unsigned refused : {unsigned{RENAME_EXCHANGE}, unsigned{RENAME_EXCHANGE | RENAME_NOREPLACE}}) {
    bool ran_through = false;
    for (int nth = 1; nth <= 40 && !ran_through; ++nth) {
      SCOPED_TRACE(std::string(refused & RENAME_NOREPLACE ? "no exchange, no move only where none is" : "no exchange") +
                   ", killed at step " + std::to_string(nth));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      put_torn(store_, read_bytes);
      const quelby::testing::RenameFlagsRefused no_exchange(refused);
      const bool killed = killed_at_step(nth, [&] {
        JudgedFile judged;
        if (!read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged)) ::_exit(3);
        (void)replace_read_file(store_, judged, written);
      });
      ran_through = !killed;
      const auto before = held_in(dir_);
      JudgedFile judged;
      auto next = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
      ASSERT_TRUE(next.has_value()) << "the next read found no store: " << next.error().text() << listing(held_in(dir_))
                                    << "\nbefore the read:" << listing(before);
      EXPECT_TRUE(*next == read_bytes || *next == written) << *next;
    }
    EXPECT_TRUE(ran_through) << "the replace never ran through: the walk did not reach its end";
  }
}

// A task deleted while another process defines it again, between the delete's read of the record
// and its removal, keeps the definition saved meanwhile: the delete takes only the record it read
// (which that save already put out of its name) and the task stands as the other caller defined it.
TEST_F(StoreAttackTest, ADeleteTakesOnlyTheTaskRecordItReadNeverOneSavedSince) {
  auto definition = [](const std::string& argument) {
    return simple_task_definition(current_account_sid(), "\"/bin/echo\" " + argument, false);
  };
  ASSERT_TRUE(create_task("Gone", definition("first"), false));
  bool defined = false;
  {
    // The second read of the record's bytes is past the read's judging of the file: the other
    // process saves its definition there, before the delete takes anything.
    const quelby::testing::FileFaultScope defined_meanwhile(
        {.nth = 2, .text = "/gone.json", .reads = true, .at_step = [&] {
           if (defined) return;
           defined = quelby::testing::run_in_forked_child([] { return true; }, [&] {
             return create_task("Gone", definition("second"), true) ? 0 : 1;
           }) == 0;
         }});
    auto deleted = delete_task_keeping_torn("Gone");
    ASSERT_TRUE(deleted) << deleted.error().text();
    EXPECT_FALSE(deleted->has_value()) << "an intact record said kept aside as " << deleted->value_or("");
  }
  ASSERT_TRUE(defined) << "the other process could not define the task again";
  auto task = query_task("Gone");
  ASSERT_TRUE(task) << "the definition another process saved after the delete's read was removed too: "
                    << task.error().text();
  EXPECT_NE(task->definition.arguments.find("second"), std::string::npos) << task->definition.arguments;
  // With nobody saving meanwhile the delete deletes, and leaves no copy of the record behind.
  ASSERT_TRUE(delete_task("Gone"));
  EXPECT_EQ(query_task("Gone").error().code, win_error::file_not_found);
}

// On a file system that cannot exchange names, a change of a task whose landing and give back the
// disk refuses at a name it holds open (EBUSY) is answered with that cause, never as another
// caller's change nor as a task gone; the task reads on as it was once the disk lets go.
TEST_F(StoreAttackTest, AChangeWhoseReplaceCannotGiveTheRecordBackIsAnsweredWithItsCauseAndTheTaskStays) {
  auto definition = [](const std::string& argument) {
    return simple_task_definition(current_account_sid(), "\"/bin/echo\" " + argument, false);
  };
  ASSERT_TRUE(create_task("Held", definition("first"), false));
  ASSERT_TRUE(query_task("Held")->enabled);
  for (const unsigned refused : {unsigned{RENAME_EXCHANGE}, unsigned{RENAME_EXCHANGE | RENAME_NOREPLACE}}) {
    SCOPED_TRACE(refused & RENAME_NOREPLACE ? "no exchange, no move only where none is" : "no exchange");
    {
      const quelby::testing::RenameFlagsRefused no_exchange(refused);
      // The record's name held open from the third of its moves on: the exchange tried (which the file
      // system refuses) and the move taking the record off its name pass, its landing and its give
      // back do not.
      const quelby::testing::FileFaultScope held({.nth = 3, .text = "/held.json", .error = EBUSY, .sticky = true,
                                                  .removals = true, .held_open = true});
      auto changed = set_task_enabled("Held", false);
      ASSERT_FALSE(changed) << "a change the disk refused was answered made";
      EXPECT_NE(changed.error().code, win_error::file_not_found) << changed.error().text();
      EXPECT_EQ(changed.error().text().find("another caller"), std::string::npos)
          << "a name the disk holds open said as another caller's change: " << changed.error().text();
    }
    auto task = query_task("Held");
    ASSERT_TRUE(task) << "the task read before the refused change is gone: " << task.error().text();
    EXPECT_TRUE(task->enabled) << "the refused change was written";
    EXPECT_NE(task->definition.arguments.find("first"), std::string::npos);
  }
}

}  // namespace
}  // namespace quelby::platform

namespace quelby::platform {
namespace {

// A task store a hundred times its ordinary size: a call on one task reads, looks at and changes
// what that task touches, not the thousands of records beside it (the same steps beside 3,000 tasks
// as beside 30), a query lists nothing more, and nothing of any task is lost. The first change after
// other tasks were defined walks the folder once for what killed writers left (the listings are
// recorded as the test's properties; the next test holds that later calls walk none).
TEST_F(StoreAttackTest, ACallOnOneTaskAmongThousandsTouchesWhatThatTaskTouches) {
  auto definition = [](const std::string& argument) {
    return simple_task_definition(current_account_sid(), "\"/bin/echo\" " + argument, false);
  };
  struct Steps {
    std::size_t reads = 0, looks = 0, listings = 0, changes = 0;
    bool operator==(const Steps&) const = default;
  };
  const std::string tasks = "/tasks/";
  auto steps_of = [&](const std::function<void()>& work) {
    Steps steps;
    steps.reads = quelby::testing::count_file_reads(tasks, work).size();
    steps.looks = quelby::testing::count_file_looks(tasks, work).size();
    steps.listings = quelby::testing::count_folder_listings(tasks, work).size();
    steps.changes = quelby::testing::count_file_steps(tasks, work).size();
    return steps;
  };
  auto calls_on = [&](const std::string& name) {
    std::vector<std::pair<std::string, Steps>> seen;
    seen.emplace_back("query", steps_of([&] { EXPECT_TRUE(query_task(name)); }));
    seen.emplace_back("change", steps_of([&] {
                        EXPECT_TRUE(set_task_enabled(name, false));
                        EXPECT_TRUE(set_task_enabled(name, true));
                      }));
    seen.emplace_back("delete and define again", steps_of([&] {
                        EXPECT_TRUE(delete_task(name));
                        EXPECT_TRUE(create_task(name, definition(name), false));
                      }));
    return seen;
  };
  auto define_tasks = [&](int from, int to) {
    for (int n = from; n < to; ++n) {
      auto made = create_task("Task " + std::to_string(n), definition(std::to_string(n)), false);
      ASSERT_TRUE(made) << "Task " << n << ": " << made.error().text();
    }
  };
  define_tasks(0, 30);
  if (HasFatalFailure()) return;
  const auto beside_few = calls_on("Task 7");
  define_tasks(30, 3000);
  if (HasFatalFailure()) return;
  const auto beside_many = calls_on("Task 7");
  for (std::size_t at = 0; at < beside_few.size(); ++at) {
    Steps few = beside_few[at].second;
    Steps many = beside_many[at].second;
    const std::string& call = beside_few[at].first;
    RecordProperty(call + " listings beside 30", static_cast<int>(few.listings));
    RecordProperty(call + " listings beside 3000", static_cast<int>(many.listings));
    if (call != "query") few.listings = many.listings = 0;
    EXPECT_EQ(few, many) << call << ": reads " << few.reads << " -> " << many.reads << ", looks "
                         << few.looks << " -> " << many.looks << ", listings " << few.listings << " -> "
                         << many.listings << ", changes " << few.changes << " -> " << many.changes;
  }
  for (int n = 0; n < 3000; n += 499) {
    auto task = query_task("Task " + std::to_string(n));
    ASSERT_TRUE(task) << n << ": " << task.error().text();
    EXPECT_NE(task->definition.arguments.find(std::to_string(n)), std::string::npos);
  }
}

}  // namespace
}  // namespace quelby::platform

namespace quelby::platform {
namespace {

// A task changed again, or deleted right after a change, beside 3,000 other tasks reads none of
// their names: its folder is as its last change left it, and only a folder changed since is walked
// for what killed writers left. The first change after the others were defined walks it once.
TEST_F(StoreAttackTest, AChangeOrADeletionOfATaskAfterItsLastChangeReadsNoNameOfTheTasksBesideIt) {
  auto definition = [](const std::string& argument) {
    return simple_task_definition(current_account_sid(), "\"/bin/echo\" " + argument, false);
  };
  for (int n = 0; n < 3000; ++n) ASSERT_TRUE(create_task("Task " + std::to_string(n), definition(std::to_string(n)), false));
  const std::string tasks = "/tasks/";
  const auto first = quelby::testing::count_folder_listings(tasks, [] { EXPECT_TRUE(set_task_enabled("Task 7", false)); });
  EXPECT_GE(first.size(), 3000u) << "the first change after the others were defined did not sweep the folder";
  struct Call {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Call> calls = {
      {"a change again", [] { EXPECT_TRUE(set_task_enabled("Task 7", true)); }},
      {"another change", [] { EXPECT_TRUE(set_task_enabled("Task 7", false)); }},
      {"a deletion after a change", [] { EXPECT_TRUE(delete_task("Task 7")); }},
  };
  for (const auto& call : calls) {
    const auto listed = quelby::testing::count_folder_listings(tasks, call.call);
    EXPECT_EQ(listed.size(), 0u) << call.what << " read " << listed.size() << " names of the tasks' folder";
  }
  EXPECT_EQ(query_task("Task 7").error().code, win_error::file_not_found);
  for (int n = 0; n < 3000; n += 499) {
    if (n == 7) continue;
    auto task = query_task("Task " + std::to_string(n));
    ASSERT_TRUE(task) << n << ": " << task.error().text();
    EXPECT_NE(task->definition.arguments.find(std::to_string(n)), std::string::npos);
  }
}

// A change that finds the folder as its own last change left it walks nothing; a writer of the same
// store killed at any step of its change in another process since changed the folder, and the next
// change keeps or removes whatever it left: no hidden name of the killed writer stays.
TEST_F(StoreAttackTest, AWriterKilledAfterACleanChangeLeavesNothingTheNextChangeDoesNotSweep) {
  auto change = [&](const std::string& bytes) {
    JudgedFile judged;
    auto read = read_file_capped(store_, 1 << 20, Links::refuse, Owners::anyone, judged);
    if (!read) return false;
    return replace_read_file(store_, judged, bytes).has_value();
  };
  auto hidden_left = [&] {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") && name.ends_with(".tmp")) left.push_back(name);
    }
    return left;
  };
  bool ran_through = false;
  for (int nth = 1; nth <= 40 && !ran_through; ++nth) {
    SCOPED_TRACE("killed at step " + std::to_string(nth));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    put_torn(store_, "{\"kept\": \"first\"}");
    ASSERT_TRUE(change("{\"kept\": \"this process's change\"}"));
    ran_through = !killed_at_step(nth, [&] { (void)change("{\"kept\": \"the killed writer's\"}"); });
    ASSERT_TRUE(change("{\"kept\": \"the change after\"}")) << listing(held_in(dir_));
    EXPECT_EQ(hidden_left(), std::vector<std::string>{}) << listing(held_in(dir_));
    EXPECT_EQ(bytes_of(store_), "{\"kept\": \"the change after\"}");
  }
  EXPECT_TRUE(ran_through) << "the killed writer's change never ran through: the walk did not reach its end";
}

}  // namespace
}  // namespace quelby::platform
