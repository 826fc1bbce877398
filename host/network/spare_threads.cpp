#include "host/network/spare_threads.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quelby::network {

namespace {

// Long enough to span the interface's polls, short enough that an idle program holds no threads.
constexpr auto spare_thread_idle_limit = std::chrono::seconds(30);

struct SpareThreads {
  std::mutex mutex;
  std::condition_variable work_arrived;
  std::deque<std::function<void()>> jobs;
  // Threads waiting for a job; each takes one job from the queue when woken.
  std::size_t idle = 0;
  // Counted up to end the idle threads now rather than at their idle limit.
  std::uint64_t rests = 0;
};

// Never destroyed: kept threads may still wait on it while the process exits.
SpareThreads& spare_threads() {
  static auto* threads = new SpareThreads;
  return *threads;
}

void keep_running_jobs(SpareThreads& threads, std::function<void()> first) {
  std::function<void()> job = std::move(first);
  for (;;) {
    try {
      job();
    } catch (...) {
      // A job reports through its own result; one that throws anyway must not end the thread.
    }
    job = nullptr;
    std::unique_lock lock(threads.mutex);
    ++threads.idle;
    const std::uint64_t rests = threads.rests;
    (void)threads.work_arrived.wait_for(lock, spare_thread_idle_limit,
                                        [&] { return !threads.jobs.empty() || threads.rests != rests; });
    --threads.idle;
    if (threads.jobs.empty()) return;
    job = std::move(threads.jobs.front());
    threads.jobs.pop_front();
  }
}

}  // namespace

void end_idle_spare_threads() {
  auto& threads = spare_threads();
  {
    std::lock_guard lock(threads.mutex);
    ++threads.rests;
  }
  threads.work_arrived.notify_all();
}

bool run_on_spare_thread(std::function<void()> job) {
  auto& threads = spare_threads();
  {
    std::lock_guard lock(threads.mutex);
    // Every queued job has an idle thread on its way to it, so this one does too when there are
    // more idle threads than queued jobs.
    if (threads.idle > threads.jobs.size()) {
      threads.jobs.push_back(std::move(job));
      threads.work_arrived.notify_one();
      return true;
    }
  }
  try {
    std::thread([&threads, job = std::move(job)]() mutable { keep_running_jobs(threads, std::move(job)); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace quelby::network
