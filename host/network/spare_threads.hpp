// Short jobs of the host status (its readers of other features' state, each bounded in time) run
// on threads kept from earlier jobs, since the interface polls the status again and again and
// starting new threads for each poll costs more than the readers on a busy machine. A job that finds no idle thread gets a new one,
// so a job that hangs holds its own thread and never delays the jobs after it; a thread left
// idle for a while ends.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace quelby::network {

// Runs `job` on an idle kept thread, or on a new thread when none is idle. Nobody waits for it
// here; an exception it throws is dropped. False, with the job dropped, when there is no idle
// thread and the system refuses a new one.
bool run_on_spare_thread(std::function<void()> job);

// Ends the threads idle now, without waiting for their idle limit (a busy one ends once idle for it);
// the next job starts a new one. For a test that must leave no thread behind when it ends.
void end_idle_spare_threads();

// Runs `work` on a spare thread; its result (or exception) comes back through the future. When
// no thread can be had it runs here, before this returns.
template <typename F>
auto on_spare_thread(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
  using Result = std::invoke_result_t<std::decay_t<F>&>;
  auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(work));
  auto future = task->get_future();
  if (!run_on_spare_thread([task] { (*task)(); })) (*task)();
  return future;
}

}  // namespace quelby::network
