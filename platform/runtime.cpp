#include "platform/runtime.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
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

struct Runtime::Pools {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::mutex mutex;
  std::optional<Guard> task_guard;
  std::optional<Guard> blocking_guard;
  std::vector<std::thread> threads;
  bool stopped = false;
};

namespace {

void run_pool_thread(asio::io_context& context, const std::string& name) {
  set_current_thread_name(name);
  for (;;) {
    // Tasks keep their exceptions in their futures; anything else that escapes a handler is
    // dropped here so the pool keeps its threads.
    try {
      context.run();
      return;
    } catch (...) {
    }
  }
}

std::size_t default_task_threads() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : pools_(std::make_unique<Pools>()) {
  const std::size_t task_threads =
      options.task_threads == 0 ? default_task_threads() : options.task_threads;
  const std::size_t blocking_threads = std::max<std::size_t>(1, options.blocking_threads);
  pools_->task_guard.emplace(tasks_.get_executor());
  pools_->blocking_guard.emplace(blocking_.get_executor());
  for (std::size_t i = 0; i < task_threads; ++i) {
    pools_->threads.emplace_back(run_pool_thread, std::ref(tasks_),
                                 options.thread_name.empty()
                                     ? options.thread_name_prefix + "-task-" + std::to_string(i)
                                     : options.thread_name);
  }
  for (std::size_t i = 0; i < blocking_threads; ++i) {
    pools_->threads.emplace_back(run_pool_thread, std::ref(blocking_),
                                 options.thread_name.empty()
                                     ? options.thread_name_prefix + "-block-" + std::to_string(i)
                                     : options.thread_name);
  }
}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::global() {
  static Runtime runtime;
  return runtime;
}

void Runtime::post_to(asio::io_context& context, std::function<void()> fn) {
  asio::post(context, std::move(fn));
}

TimerHandle Runtime::run_after(std::chrono::steady_clock::duration delay,
                               std::function<void()> fn) {
  return TimerHandle(start_timer(tasks_, delay, std::move(fn), false));
}

TimerHandle Runtime::run_every(std::chrono::steady_clock::duration interval,
                               std::function<void()> fn) {
  return TimerHandle(start_timer(tasks_, interval, std::move(fn), true));
}

void Runtime::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(pools_->mutex);
    if (pools_->stopped) return;
    pools_->stopped = true;
    pools_->task_guard.reset();
    pools_->blocking_guard.reset();
    threads.swap(pools_->threads);
  }
  tasks_.stop();
  blocking_.stop();
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads) {
    // Shutting down from one of the pool's own threads: that thread cannot join itself.
    if (thread.get_id() == self) {
      thread.detach();
    } else {
      thread.join();
    }
  }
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
