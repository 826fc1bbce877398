// Runs a reader of another feature's state on a thread of its own (a spare one, see
// spare_threads.hpp) and waits for it at most a given time (or until a deadline, so that several
// readers run at once, each within its own limit). A reader that is still running from an earlier
// call is not started again: the caller gets no answer at once, so a reader that hangs for good
// holds one thread, not one per call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "host/network/spare_threads.hpp"
#include "platform/deadline.hpp"

namespace quelby::network {

// The in-flight flag of one named reader, shared by every call for the process's lifetime.
std::shared_ptr<std::atomic<bool>> reader_in_flight(std::string_view reader);

// A reader started on its own thread; its answer is waited for until a deadline.
template <typename T>
class BoundedCall {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<T> value;
  };
  explicit BoundedCall(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // None when it was not started, gave no answer, or is still running at `deadline`.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (!shared_) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    if (!shared_->done.wait_until(lock, deadline, [&] { return shared_->finished; })) return std::nullopt;
    return std::move(shared_->value);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

template <typename T>
BoundedCall<T> start_bounded_call(std::string_view reader, std::function<T()> work) {
  using Shared = typename BoundedCall<T>::Shared;
  auto busy = reader_in_flight(reader);
  bool idle = false;
  if (!busy->compare_exchange_strong(idle, true)) return BoundedCall<T>(nullptr);
  auto shared = std::make_shared<Shared>();
  const bool started = run_on_spare_thread([shared, busy, work = std::move(work)] {
    std::optional<T> value;
    try {
      value = work();
    } catch (...) {
      // A reader that throws gives no answer, like one that fails.
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->value = std::move(value);
      shared->finished = true;
    }
    shared->done.notify_all();
    busy->store(false);
  });
  if (!started) {
    busy->store(false);
    return BoundedCall<T>(nullptr);
  }
  return BoundedCall<T>(std::move(shared));
}

template <typename T>
std::optional<T> call_within(std::string_view reader, std::function<T()> work, std::chrono::milliseconds limit) {
  const auto deadline = platform::deadline_after(limit);
  return start_bounded_call<T>(reader, std::move(work)).wait_until(deadline);
}

}  // namespace quelby::network
