// A task's query, change and deletion beside 30, 300 and 3,000 other tasks of its account: what
// each costs in time, and the folder entries it reads (counted by the file step counter the store
// tests use). A call on one task should read what that task touches; the query beside the change is
// the reference, a call that lists no folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/scratch_folder.hpp"
#include "platform/accounts.hpp"
#include "platform/machine_root.hpp"
#include "platform/scheduled_tasks.hpp"
#include "testing/file_faults/file_faults.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = quelby::platform;

std::string definition(const std::string& argument) {
  return platform::simple_task_definition(platform::current_account_sid(), "\"/bin/echo\" " + argument, false);
}

// A machine root of its own holding `others` tasks beside the one measured, "Measured".
class TaskFolder {
 public:
  explicit TaskFolder(int others) : root_(quelby::bench::scratch_folder("scheduled-task-change")) {
    ::setenv(platform::machine_root_env, root_.c_str(), 1);
    platform::seed_machine_root(root_);
    for (int n = 0; n < others; ++n) {
      if (!platform::create_task("Task " + std::to_string(n), definition(std::to_string(n)), false)) std::abort();
    }
    if (!platform::create_task("Measured", definition("measured"), false)) std::abort();
  }
  ~TaskFolder() {
    ::unsetenv(platform::machine_root_env);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TaskFolder(const TaskFolder&) = delete;
  TaskFolder& operator=(const TaskFolder&) = delete;

 private:
  fs::path root_;
};

// The entries `call` reads from the tasks' folders, once, outside the timed loop.
double entries_read(const std::function<void()>& call) {
  return static_cast<double>(quelby::testing::count_folder_listings("/tasks/", call).size());
}

void BM_TaskQuery(benchmark::State& state) {
  const TaskFolder folder(static_cast<int>(state.range(0)));
  auto call = [] {
    if (!platform::query_task("Measured")) std::abort();
  };
  state.counters["entries_read"] = entries_read(call);
  for (auto _ : state) call();
}

// Two changes an iteration: disabled, then enabled again (the task ends as it began).
void BM_TaskChange(benchmark::State& state) {
  const TaskFolder folder(static_cast<int>(state.range(0)));
  auto call = [] {
    if (!platform::set_task_enabled("Measured", false)) std::abort();
    if (!platform::set_task_enabled("Measured", true)) std::abort();
  };
  // The first change after the other tasks were defined sweeps the folder; the next ones find it as
  // the last change left it.
  state.counters["entries_read_first"] = entries_read(call);
  state.counters["entries_read"] = entries_read(call);
  for (auto _ : state) call();
}

// A deletion and the task defined again, as a pair: the definition is a write of a new record.
void BM_TaskDeleteAndDefine(benchmark::State& state) {
  const TaskFolder folder(static_cast<int>(state.range(0)));
  // Right after a change of the task (which swept its folder), and in the loop after its definition
  // (which changed the folder, so the deletion sweeps it again).
  if (!platform::set_task_enabled("Measured", true)) std::abort();
  state.counters["entries_read_by_delete"] = entries_read([] {
    if (!platform::delete_task("Measured")) std::abort();
  });
  state.counters["entries_read_by_define"] = entries_read([] {
    if (!platform::create_task("Measured", definition("measured"), false)) std::abort();
  });
  for (auto _ : state) {
    if (!platform::delete_task("Measured")) std::abort();
    if (!platform::create_task("Measured", definition("measured"), false)) std::abort();
  }
}

BENCHMARK(BM_TaskQuery)->ArgName("others")->Arg(30)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TaskChange)->ArgName("others")->Arg(30)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TaskDeleteAndDefine)->ArgName("others")->Arg(30)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
