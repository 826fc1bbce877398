// The task runtime: a process-wide pool of threads for command bodies and background loops, a
// separate small pool for blocking file and process work (so it never starves the tasks), timers,
// named threads, and a single-threaded runtime a plain thread can use to run one task to the end.
//
// Tasks are plain callables or Asio coroutines (boost::asio::awaitable), for code that waits on
// many things at once. Results come back as std::future; an exception thrown by a task is kept in
// its future rather than taking a pool thread down.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelby::platform {

// --- Named threads -------------------------------------------------------------------------

// Linux keeps at most 15 bytes of a thread's name.
inline constexpr std::size_t max_thread_name_length = 15;

// `name` cut to what the system keeps, never in the middle of a UTF-8 character.
std::string shorten_thread_name(std::string_view name);
// Names the calling thread (shortened as above); a refusal by the system is ignored.
void set_current_thread_name(std::string_view name);
// The calling thread's name as the system holds it.
std::string current_thread_name();
// Starts a thread that carries `name` from its first instruction and runs `body`.
std::thread spawn_named_thread(std::string name, std::function<void()> body);

// --- Helpers -------------------------------------------------------------------------------

template <typename T>
struct is_awaitable : std::false_type {};
template <typename T, typename Executor>
struct is_awaitable<boost::asio::awaitable<T, Executor>> : std::true_type {};
template <typename T>
inline constexpr bool is_awaitable_v = is_awaitable<std::remove_cvref_t<T>>::value;

template <typename T>
struct awaitable_value;
template <typename T, typename Executor>
struct awaitable_value<boost::asio::awaitable<T, Executor>> {
  using type = T;
};

// --- Timers --------------------------------------------------------------------------------

// A scheduled run (once or repeating). Destroying the handle cancels the timer unless detach() was
// called. After cancel() returns no new run starts; a run already under way finishes. A handle
// must not outlive the runtime that made it.
class TimerHandle {
 public:
  struct State;

  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~TimerHandle();
  TimerHandle(TimerHandle&&) noexcept = default;
  TimerHandle& operator=(TimerHandle&& other) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;

  void cancel();
  // Lets the timer run on without this handle (it can then no longer be cancelled).
  void detach();
  // True until the timer was cancelled or its single run has started.
  bool pending() const;

 private:
  std::shared_ptr<State> state_;
};

// --- The pooled runtime --------------------------------------------------------------------

class Runtime {
 public:
  struct Options {
    // Threads for tasks; 0 takes the number of processors (at least 2).
    std::size_t task_threads = 0;
    // Threads for blocking work.
    std::size_t blocking_threads = 4;
    // Threads are named "<prefix>-task-N" and "<prefix>-block-N".
    std::string thread_name_prefix = "quelby";
    // When set, every thread of both pools carries exactly this name instead.
    std::string thread_name = {};
  };

  // What a rest (rest_when_idle, below) came to.
  enum class RestOutcome {
    rested,         // no thread of either pool runs
    work_kept,      // the threads ended at the limit; the work still unfinished waits for the next use
    handler_stuck,  // a handler still ran at the limit: the pools run on, nothing was rested
    refused,        // asked from a thread of the pools, which cannot wait for itself to end
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops and joins, like shutdown(), then drops the work still queued: its futures report a
  // broken promise.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, made on first use and shut down at exit. Once rested (below), the
  // call starts its threads again.
  static Runtime& global();
  // Rests the process-wide runtime, when it was made, as rest_when_idle does; rested when it was
  // never made.
  static RestOutcome rest_global_when_idle(std::chrono::steady_clock::duration limit);

  // Runs `task` on the task pool.
  template <typename F>
    requires std::invocable<std::decay_t<F>&>
  auto spawn(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    const auto held = hold(tasks_);
    wake();
    return submit(tasks_, std::forward<F>(task));
  }

  // Runs a coroutine on the task pool.
  template <typename T, typename Executor>
  std::future<T> spawn(boost::asio::awaitable<T, Executor> task) {
    const auto held = hold(tasks_);
    wake();
    return boost::asio::co_spawn(tasks_, std::move(task), boost::asio::use_future);
  }

  // Runs `work` on the blocking pool: for file, process and other calls that may block.
  template <typename F>
    requires std::invocable<std::decay_t<F>&>
  auto spawn_blocking(F&& work) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    const auto held = hold(blocking_);
    wake();
    return submit(blocking_, std::forward<F>(work));
  }

  // Runs `fn` on the task pool once, after `delay`.
  TimerHandle run_after(std::chrono::steady_clock::duration delay, std::function<void()> fn);
  // Runs `fn` on the task pool every `interval`, the first time after one interval; the next
  // interval starts when a run ends, so runs never overlap or pile up.
  TimerHandle run_every(std::chrono::steady_clock::duration interval, std::function<void()> fn);

  // The task pool's context, for Asio objects (timers, sockets) and co_spawn.
  boost::asio::io_context& context() {
    wake();
    return tasks_;
  }
  boost::asio::io_context::executor_type executor() {
    wake();
    return tasks_.get_executor();
  }
  boost::asio::io_context& blocking_context() {
    wake();
    return blocking_;
  }

  // Stops both pools and joins their threads once their current handlers end; queued work that
  // has not started never runs. Safe to call more than once, and from a pool thread.
  void shutdown();

  // Ends both pools' threads once all the work handed to them has ended (the task pool's first,
  // since its tasks may wait for blocking work), so that the process runs none of them: before a
  // fork whose child runs the process's own code, which must find no lock held by a thread it
  // does not have. Nothing is dropped: work still unfinished at `limit` (a timer never cancelled,
  // a socket still read) stays with the runtime, which stops taking it up, and runs once the
  // threads start again (work_kept). The next use (spawn, a timer, a context) starts them again.
  // Work handed in while the rest waits (from any thread, also from blocking work that outlives
  // the tasks) keeps or brings the threads back, and the rest tries again until `limit`. Asked
  // from inside one of the pools (which cannot end its own thread), it refuses at once. A runtime
  // shut down stays so (rested).
  //
  // A handler that never returns (a task waiting for ever) holds its thread past any limit: once
  // the threads that can end have not all ended within rest_grace_after_limit of `limit`, the rest
  // gives up resting rather than wait for it. The pools then run on as before, their threads that
  // had ended started again, and what was queued runs: handler_stuck says so.
  RestOutcome rest_when_idle(std::chrono::steady_clock::duration limit);
  // How long after the limit a rest waits for the handlers under way to return, once it told the
  // pools to stop: a handler that returns in that time ends its thread as an idle one does.
  static constexpr std::chrono::seconds rest_grace_after_limit{2};
  // Whether the pools' threads run (not rested, not shut down).
  bool running() const;

 private:
  template <typename F>
  static auto submit(boost::asio::io_context& context, F&& fn)
      -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using Result = std::invoke_result_t<std::decay_t<F>&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(fn));
    auto future = task->get_future();
    post_to(context, [task] { (*task)(); });
    return future;
  }
  static void post_to(boost::asio::io_context& context, std::function<void()> fn);
  // Counts as work in `context` from before wake() looks whether a rest is under way until the
  // work is queued: the pool's threads cannot run out of work in between, or, when they already
  // have, that look sees the rest and tells it.
  static boost::asio::executor_work_guard<boost::asio::io_context::executor_type> hold(
      boost::asio::io_context& context) {
    return boost::asio::make_work_guard(context);
  }
  // Starts the threads of a rested runtime again, or tells a rest under way that work came in
  // (a flag's look when neither).
  void wake();
  // Under the pools' lock, once no thread of either pool runs: both contexts take work again.
  void restart_threads();
  void start_threads();
  // Under the pools' lock, when a rest gives up on a handler that does not return: the pools take
  // work again with `task_threads` and `blocking_threads`, the rest's, back in them.
  void run_on_after_rest(std::vector<std::thread> task_threads, std::vector<std::thread> blocking_threads);

  boost::asio::io_context tasks_;
  boost::asio::io_context blocking_;
  struct Pools;
  std::unique_ptr<Pools> pools_;
  Options options_;
};

// --- The single-threaded runtime -----------------------------------------------------------

// Runs work on the thread that calls block_on, for a plain thread (not a pool thread) that must
// wait for one task, such as a health check made from a synchronous caller.
class CurrentThreadRuntime {
 public:
  CurrentThreadRuntime() = default;
  CurrentThreadRuntime(const CurrentThreadRuntime&) = delete;
  CurrentThreadRuntime& operator=(const CurrentThreadRuntime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::io_context::executor_type executor() { return context_.get_executor(); }

  // Runs the coroutine to its end on this thread and returns its value (an exception it throws
  // comes out here).
  template <typename T, typename Executor>
  T block_on(boost::asio::awaitable<T, Executor> task) {
    auto future = boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future);
    drive_until_ready(future);
    return future.get();
  }

  // Runs the callable on this thread (when it returns a coroutine, runs that too) and returns its
  // value. Work it starts on context() runs meanwhile.
  template <typename F>
    requires std::invocable<F&>
  auto block_on(F&& fn) {
    using Result = std::invoke_result_t<F&>;
    if constexpr (is_awaitable_v<Result>) {
      return block_on(fn());
    } else {
      std::packaged_task<Result()> task(std::ref(fn));
      auto future = task.get_future();
      post_here([&task] { task(); });
      drive_until_ready(future);
      return future.get();
    }
  }

 private:
  template <typename T>
  void drive_until_ready(std::future<T>& future) {
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) run_some();
  }
  void post_here(std::function<void()> fn);
  // Runs ready handlers, waiting a short while for one when there is none.
  void run_some();

  boost::asio::io_context context_{1};
};

}  // namespace quelby::platform
