// Runs a reader of another feature's state on its own thread and waits for it at most a given
// time. A reader that is still running from an earlier call is not started again: the caller gets
// no answer at once, so a reader that hangs for good holds one thread, not one per call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace quelby::network {

// The in-flight flag of one named reader, shared by every call for the process's lifetime.
std::shared_ptr<std::atomic<bool>> reader_in_flight(std::string_view reader);

template <typename T>
std::optional<T> call_within(std::string_view reader, std::function<T()> work, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<T> value;
  };
  auto busy = reader_in_flight(reader);
  bool idle = false;
  if (!busy->compare_exchange_strong(idle, true)) return std::nullopt;
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, busy, work = std::move(work)] {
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
    }).detach();
  } catch (...) {
    busy->store(false);
    return std::nullopt;
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, limit, [&] { return shared->finished; })) return std::nullopt;
  return std::move(shared->value);
}

}  // namespace quelby::network
