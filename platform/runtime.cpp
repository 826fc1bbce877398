#include "platform/runtime.hpp"
#include "platform/deadline.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quelby::platform {
namespace asio = boost::asio;

// --- Named threads -------------------------------------------------------------------------

std::string shorten_thread_name(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  if (name.size() <= max_thread_name_length) return std::string(name);
  std::size_t cut = max_thread_name_length;
  // Back up over continuation bytes (10xxxxxx) so the cut lands on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  const std::string shortened = shorten_thread_name(name);
  // A name is only a help for debugging: a refusal is not worth failing for.
  (void)::pthread_setname_np(::pthread_self(), shortened.c_str());
}

std::string current_thread_name() {
  char buffer[64] = {};
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

std::thread spawn_named_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    set_current_thread_name(name);
    body();
  });
}

// --- Timers --------------------------------------------------------------------------------

// The timer object is not safe for concurrent use, so every touch of it (arming, cancelling)
// happens under the mutex.
struct TimerHandle::State {
  State(asio::io_context& context, std::chrono::steady_clock::duration period,
        std::function<void()> fn, bool repeating)
      : timer(context), period(period), fn(std::move(fn)), repeating(repeating) {}

  std::mutex mutex;
  asio::steady_timer timer;
  const std::chrono::steady_clock::duration period;
  const std::function<void()> fn;
  const bool repeating;
  bool cancelled = false;
  bool fired = false;
};

namespace {

void run_guarded(const std::function<void()>& fn) {
  // A throwing callback must not end the pool thread that runs it, nor stop a repeating timer.
  try {
    fn();
  } catch (...) {
  }
}

void arm(const std::shared_ptr<TimerHandle::State>& state) {
  state->timer.expires_after(state->period);
  state->timer.async_wait([state](const boost::system::error_code& error) {
    {
      std::lock_guard lock(state->mutex);
      if (error || state->cancelled) return;
      state->fired = true;
    }
    run_guarded(state->fn);
    if (!state->repeating) return;
    std::lock_guard lock(state->mutex);
    if (!state->cancelled) arm(state);
  });
}

std::shared_ptr<TimerHandle::State> start_timer(asio::io_context& context,
                                                std::chrono::steady_clock::duration period,
                                                std::function<void()> fn, bool repeating) {
  auto state = std::make_shared<TimerHandle::State>(context, period, std::move(fn), repeating);
  std::lock_guard lock(state->mutex);
  arm(state);
  return state;
}

}  // namespace

TimerHandle::~TimerHandle() { cancel(); }

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void TimerHandle::cancel() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  state_->timer.cancel();
}

void TimerHandle::detach() { state_.reset(); }

bool TimerHandle::pending() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return !state_->cancelled && (state_->repeating || !state_->fired);
}

// --- Runtime -------------------------------------------------------------------------------

// How many of a pool's threads still run their context, told as each returns, so that a rest can
// wait for them with a limit (a join has none).
struct PoolThreadsLeft {
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

struct Runtime::Pools {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::mutex mutex;
  std::optional<Guard> task_guard;
  std::optional<Guard> blocking_guard;
  std::vector<std::thread> task_threads;
  std::vector<std::thread> blocking_threads;
  std::shared_ptr<PoolThreadsLeft> tasks_left;
  std::shared_ptr<PoolThreadsLeft> blocking_left;
  bool stopped = false;
  // running -> ending (a rest waits for the threads) -> rested (they ended) -> running again.
  enum Phase : int { running, ending, rested };
  std::atomic<int> phase{running};
  // Whether work came in while a rest was ending the threads: its spawner's wake found none to
  // start, so the rest must start them again.
  bool handed_in = false;
};

namespace {

void run_pool_thread(asio::io_context& context, const std::string& name,
                     const std::shared_ptr<PoolThreadsLeft>& left) {
  set_current_thread_name(name);
  for (;;) {
    // Tasks keep their exceptions in their futures; anything else that escapes a handler is
    // dropped here so the pool keeps its threads.
    try {
      context.run();
    } catch (...) {
      continue;
    }
    // A context runs again once a rest that gave up restarted it (under this lock): a thread whose
    // handler returned only then serves it on, as the rest counted it among those still running.
    std::lock_guard lock(left->mutex);
    if (!context.stopped()) continue;
    --left->running;
    left->ended.notify_all();
    return;
  }
}

std::string pool_thread_name(const Runtime::Options& options, std::string_view kind, std::size_t index) {
  if (!options.thread_name.empty()) return options.thread_name;
  return options.thread_name_prefix + "-" + std::string(kind) + "-" + std::to_string(index);
}

// Adds threads to a pool until `wanted` of them run its context.
void fill_pool(asio::io_context& context, std::vector<std::thread>& threads,
               const std::shared_ptr<PoolThreadsLeft>& left, std::size_t wanted,
               const Runtime::Options& options, std::string_view kind) {
  std::lock_guard lock(left->mutex);
  for (; left->running < wanted; ++left->running) {
    threads.emplace_back(run_pool_thread, std::ref(context), pool_thread_name(options, kind, threads.size()), left);
  }
}

std::size_t default_task_threads() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// Waits until every thread of a pool has returned from its context, at most until `deadline`.
bool pool_threads_end_by(PoolThreadsLeft& left, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(left.mutex);
  return left.ended.wait_until(lock, deadline, [&] { return left.running == 0; });
}

void join_all(std::vector<std::thread>& threads) {
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads) {
    // Shutting down from one of the pool's own threads: that thread cannot join itself.
    if (thread.get_id() == self) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  threads.clear();
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : pools_(std::make_unique<Pools>()), options_(std::move(options)) {
  std::lock_guard lock(pools_->mutex);
  start_threads();
}

namespace {
std::size_t task_pool_size(const Runtime::Options& options) {
  return options.task_threads == 0 ? default_task_threads() : options.task_threads;
}
std::size_t blocking_pool_size(const Runtime::Options& options) {
  return std::max<std::size_t>(1, options.blocking_threads);
}
}  // namespace

// Under the pools' lock, with no thread of either pool running.
void Runtime::start_threads() {
  pools_->task_guard.emplace(tasks_.get_executor());
  pools_->blocking_guard.emplace(blocking_.get_executor());
  pools_->tasks_left = std::make_shared<PoolThreadsLeft>();
  pools_->blocking_left = std::make_shared<PoolThreadsLeft>();
  fill_pool(tasks_, pools_->task_threads, pools_->tasks_left, task_pool_size(options_), options_, "task");
  fill_pool(blocking_, pools_->blocking_threads, pools_->blocking_left, blocking_pool_size(options_), options_,
            "block");
}

void Runtime::run_on_after_rest(std::vector<std::thread> task_threads, std::vector<std::thread> blocking_threads) {
  for (auto& thread : task_threads) pools_->task_threads.push_back(std::move(thread));
  for (auto& thread : blocking_threads) pools_->blocking_threads.push_back(std::move(thread));
  // A shutdown meanwhile keeps the runtime stopped; its threads are joined when it is destroyed.
  if (pools_->stopped) return;
  // The thread held by the handler is inside its context's run: restarting the context lets it
  // take work again once the handler returns, and is made under the count's lock so that it either
  // was counted as ended before or goes on serving (see run_pool_thread). The threads that did end
  // are made again, so that each pool has its size. The guards come back first: a handler that
  // returned after the restart but before its guard would leave its context without work, and its
  // run, and every run after it, would end at once while the runtime says it runs.
  pools_->task_guard.emplace(tasks_.get_executor());
  pools_->blocking_guard.emplace(blocking_.get_executor());
  {
    std::lock_guard lock(pools_->tasks_left->mutex);
    tasks_.restart();
  }
  {
    std::lock_guard lock(pools_->blocking_left->mutex);
    blocking_.restart();
  }
  fill_pool(tasks_, pools_->task_threads, pools_->tasks_left, task_pool_size(options_), options_, "task");
  fill_pool(blocking_, pools_->blocking_threads, pools_->blocking_left, blocking_pool_size(options_), options_,
            "block");
  pools_->phase.store(Pools::running, std::memory_order_release);
}

Runtime::~Runtime() {
  shutdown();
  // Threads a rest gave back to a runtime already shut down: their handlers hold this runtime.
  join_all(pools_->task_threads);
  join_all(pools_->blocking_threads);
}

namespace {
// The process-wide runtime once global() made it: a rest of it never makes it.
std::atomic<Runtime*> global_runtime{nullptr};
}  // namespace

Runtime& Runtime::global() {
  static Runtime runtime;
  global_runtime.store(&runtime, std::memory_order_release);
  runtime.wake();
  return runtime;
}

Runtime::RestOutcome Runtime::rest_global_when_idle(std::chrono::steady_clock::duration limit) {
  Runtime* runtime = global_runtime.load(std::memory_order_acquire);
  return runtime == nullptr ? RestOutcome::rested : runtime->rest_when_idle(limit);
}

void Runtime::post_to(asio::io_context& context, std::function<void()> fn) {
  asio::post(context, std::move(fn));
}

TimerHandle Runtime::run_after(std::chrono::steady_clock::duration delay,
                               std::function<void()> fn) {
  const auto held = hold(tasks_);
  wake();
  return TimerHandle(start_timer(tasks_, delay, std::move(fn), false));
}

TimerHandle Runtime::run_every(std::chrono::steady_clock::duration interval,
                               std::function<void()> fn) {
  const auto held = hold(tasks_);
  wake();
  return TimerHandle(start_timer(tasks_, interval, std::move(fn), true));
}

void Runtime::wake() {
  if (pools_->phase.load(std::memory_order_acquire) == Pools::running) return;
  std::lock_guard lock(pools_->mutex);
  if (pools_->stopped) return;
  switch (pools_->phase.load(std::memory_order_relaxed)) {
    case Pools::running:
      return;
    case Pools::ending:
      pools_->handed_in = true;
      return;
    default:
      restart_threads();
  }
}

void Runtime::restart_threads() {
  // A context whose work ran out, or that a rest stopped at its limit, runs again only once
  // restarted; what it still holds then runs.
  tasks_.restart();
  blocking_.restart();
  start_threads();
  pools_->phase.store(Pools::running, std::memory_order_release);
}

bool Runtime::running() const {
  std::lock_guard lock(pools_->mutex);
  return !pools_->stopped && pools_->phase.load(std::memory_order_relaxed) == Pools::running;
}

Runtime::RestOutcome Runtime::rest_when_idle(std::chrono::steady_clock::duration limit) {
  // A pool's thread cannot wait for itself to end.
  if (tasks_.get_executor().running_in_this_thread() || blocking_.get_executor().running_in_this_thread())
    return RestOutcome::refused;
  const auto deadline = platform::deadline_after(limit);
  for (;;) {
    std::vector<std::thread> task_threads;
    std::vector<std::thread> blocking_threads;
    std::shared_ptr<PoolThreadsLeft> tasks_left;
    std::shared_ptr<PoolThreadsLeft> blocking_left;
    {
      std::lock_guard lock(pools_->mutex);
      if (pools_->stopped || pools_->phase.load(std::memory_order_relaxed) == Pools::rested)
        return RestOutcome::rested;
      // Told before the guard goes, so that a spawner whose work the threads may miss sees it.
      pools_->phase.store(Pools::ending, std::memory_order_seq_cst);
      pools_->handed_in = false;
      // Without its guard a context's run returns once no work is left in it, a handler running,
      // queued or waited for (a timer, a socket's read).
      pools_->task_guard.reset();
      task_threads.swap(pools_->task_threads);
      blocking_threads.swap(pools_->blocking_threads);
      tasks_left = pools_->tasks_left;
      blocking_left = pools_->blocking_left;
    }
    // The blocking pool keeps its guard until the tasks have ended: a task may hand it work and
    // wait for the answer.
    bool idle = pool_threads_end_by(*tasks_left, deadline);
    {
      std::lock_guard lock(pools_->mutex);
      pools_->blocking_guard.reset();
    }
    idle = pool_threads_end_by(*blocking_left, deadline) && idle;
    if (!idle) {
      // What has not started stays queued for the threads that start next.
      tasks_.stop();
      blocking_.stop();
      // An idle thread leaves at once, one in a handler when the handler returns; a handler that
      // does not would hold the join below for as long, so the rest gives up on it instead.
      const auto grace = std::chrono::steady_clock::now() + rest_grace_after_limit;
      const bool tasks_ended = pool_threads_end_by(*tasks_left, grace);
      if (!(pool_threads_end_by(*blocking_left, grace) && tasks_ended)) {
        std::lock_guard lock(pools_->mutex);
        run_on_after_rest(std::move(task_threads), std::move(blocking_threads));
        return RestOutcome::handler_stuck;
      }
    }
    const RestOutcome outcome = idle ? RestOutcome::rested : RestOutcome::work_kept;
    join_all(task_threads);
    join_all(blocking_threads);
    std::lock_guard lock(pools_->mutex);
    // A shutdown meanwhile found no threads to join and keeps the runtime stopped.
    if (pools_->stopped) return outcome;
    if (!pools_->handed_in) {
      pools_->phase.store(Pools::rested, std::memory_order_release);
      return outcome;
    }
    // Work came in while the threads ended, perhaps after the last of them: its spawner waits
    // for threads that only this rest can start.
    restart_threads();
    if (!idle || std::chrono::steady_clock::now() >= deadline) return RestOutcome::work_kept;
  }
}

void Runtime::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(pools_->mutex);
    if (pools_->stopped) return;
    pools_->stopped = true;
    pools_->task_guard.reset();
    pools_->blocking_guard.reset();
    threads.swap(pools_->task_threads);
    for (auto& thread : pools_->blocking_threads) threads.push_back(std::move(thread));
    pools_->blocking_threads.clear();
  }
  tasks_.stop();
  blocking_.stop();
  join_all(threads);
}

// --- CurrentThreadRuntime ------------------------------------------------------------------

void CurrentThreadRuntime::post_here(std::function<void()> fn) {
  asio::post(context_, std::move(fn));
}

void CurrentThreadRuntime::run_some() {
  // The work guard keeps run_one_for waiting for completions that other threads will post here
  // (a reply on a socket, a timer) instead of returning at once when the queue is momentarily
  // empty; the short limit lets the caller re-check its future.
  auto guard = asio::make_work_guard(context_);
  if (context_.stopped()) context_.restart();
  context_.run_one_for(std::chrono::milliseconds(20));
}

}  // namespace quelby::platform
