// Attacks on a task's creation as a change of the tasks' folder: a deletion or a change right after
// it beside many other tasks, and a creator in another process killed at every step of its creation
// while this process deletes and defines tasks in the same folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/scheduled_tasks.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/store_listings.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;

std::string definition(const std::string& argument) {
  return simple_task_definition(current_account_sid(), "\"/bin/echo\" " + argument, false);
}

// The names under the tasks' folder that a writer makes only on its way: temporaries and the
// siblings a whole-file write goes through.
std::vector<std::string> writers_names_left() {
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(scheduled_tasks_dir())) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp") || name.find(".next-") != std::string::npos) left.push_back(name);
  }
  return left;
}

class TaskCreationAttack : public quelby::testing::MachineRootTest {};

// A creation is a change of the folder as any other: a deletion right after it, a replace and a
// creation after a deletion read none of the names of the hundreds of tasks beside it.
TEST_F(TaskCreationAttack, ACreationAndTheChangesRightAfterItReadNoNameOfTheTasksBesideIt) {
  for (int n = 0; n < 300; ++n) ASSERT_TRUE(create_task("Task " + std::to_string(n), definition(std::to_string(n)), false));
  const std::string tasks = "/tasks/";
  const auto first = quelby::testing::count_folder_listings(tasks, [] { EXPECT_TRUE(set_task_enabled("Task 7", false)); });
  EXPECT_GE(first.size(), 300u) << "the first change after the others were defined did not sweep the folder";
  struct Call {
    const char* what;
    std::function<void()> call;
  };
  const std::vector<Call> calls = {
      {"a deletion after a change", [] { EXPECT_TRUE(delete_task("Task 7")); }},
      {"a creation after a deletion", [] { EXPECT_TRUE(create_task("Task 7", definition("again"), false)); }},
      {"a deletion right after a creation", [] { EXPECT_TRUE(delete_task("Task 7")); }},
      {"a creation again", [] { EXPECT_TRUE(create_task("Task 7", definition("once more"), false)); }},
      {"a query right after a creation", [] { EXPECT_TRUE(query_task("Task 7")); }},
      {"a change right after a creation", [] { EXPECT_TRUE(set_task_enabled("Task 7", true)); }},
      {"a replace right after a creation", [] { EXPECT_TRUE(create_task("Task 7", definition("replaced"), true)); }},
      {"a change right after a replace", [] { EXPECT_TRUE(set_task_enabled("Task 7", false)); }},
  };
  for (const auto& call : calls) {
    const auto listed = quelby::testing::count_folder_listings(tasks, call.call);
    EXPECT_EQ(listed.size(), 0u) << call.what << " read " << listed.size() << " names of the tasks' folder";
  }
  auto task = query_task("Task 7");
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_NE(task->definition.arguments.find("replaced"), std::string::npos) << task->definition.arguments;
  EXPECT_FALSE(task->enabled);
  EXPECT_TRUE(query_task("Task 8"));
}

// A creator in another process killed at any step of its creation leaves at most the bytes it was
// about to save under a name of its own; this process's deletion of another task in the folder and
// its own definition of the same task then take the name, and nothing of the killed creator's stays.
// The task reads as not there or as the killed creator defined it whole, never torn.
TEST_F(TaskCreationAttack, ACreatorKilledAtEveryStepLeavesNothingTheNextDefinitionDoesNotTake) {
  bool ran_through = false;
  for (int nth = 1; nth <= 40 && !ran_through; ++nth) {
    SCOPED_TRACE("killed at step " + std::to_string(nth));
    ASSERT_TRUE(create_task("Beside", definition("beside"), false));
    const fs::path folder = scheduled_tasks_dir();
    const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    ASSERT_GE(child, 0);
    if (child == 0) {
      quelby::testing::arm_file_fault({.nth = nth, .text = folder.string() + "/", .at_step = [] { ::kill(::getpid(), SIGKILL); }});
      (void)create_task("Raced", definition("killed"), false);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ran_through = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ASSERT_TRUE(ran_through || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) << "status " << status;
    auto read = query_task("Raced");
    if (read) {
      EXPECT_NE(read->definition.arguments.find("killed"), std::string::npos) << read->definition.arguments;
    } else {
      EXPECT_EQ(read.error().code, win_error::file_not_found) << read.error().text();
    }
    ASSERT_TRUE(delete_task("Beside"));
    auto defined = create_task("Raced", definition("defined here"), true);
    ASSERT_TRUE(defined) << defined.error().text();
    EXPECT_EQ(writers_names_left(), std::vector<std::string>{}) << quelby::testing::listing(quelby::testing::held_in(folder));
    auto task = query_task("Raced");
    ASSERT_TRUE(task) << task.error().text();
    EXPECT_NE(task->definition.arguments.find("defined here"), std::string::npos) << task->definition.arguments;
    ASSERT_TRUE(delete_task("Raced"));
  }
  EXPECT_TRUE(ran_through) << "the creation never ran through: the walk did not reach its end";
}

}  // namespace
}  // namespace quelby::platform
