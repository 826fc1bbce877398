// An unbounded multi-producer, single-consumer queue with a sending and a receiving end. The
// sender never waits; dropping the last sender closes the queue, and the receiver then gets
// what is left and after that nothing, which ends the worker that reads it.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <utility>
#include "platform/deadline.hpp"

namespace quelby::panestream {

template <class T>
class JobQueue {
 public:
  // False when the queue is closed; the job is dropped.
  bool send(T job) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  }

  // The next job, waiting for one; none once the queue is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return std::nullopt;
    T job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  // The same waiting at most `limit`: none on time-out too; `closed` tells the two apart.
  std::optional<T> receive_for(std::chrono::milliseconds limit, bool& closed) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, platform::deadline_after(limit), [&] { return closed_ || !jobs_.empty(); });
    closed = closed_ && jobs_.empty();
    if (jobs_.empty()) return std::nullopt;
    T job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> jobs_;
  bool closed_ = false;
};

// The sending end held by the main thread; it closes the queue when dropped.
template <class T>
class JobSender {
 public:
  explicit JobSender(std::shared_ptr<JobQueue<T>> queue) : queue_(std::move(queue)) {}
  JobSender(JobSender&&) noexcept = default;
  JobSender& operator=(JobSender&&) noexcept = default;
  ~JobSender() {
    if (queue_) queue_->close();
  }
  bool send(T job) const { return queue_ && queue_->send(std::move(job)); }

 private:
  std::shared_ptr<JobQueue<T>> queue_;
};

template <class T>
std::pair<JobSender<T>, std::shared_ptr<JobQueue<T>>> make_job_queue() {
  auto queue = std::make_shared<JobQueue<T>>();
  return {JobSender<T>(queue), queue};
}

}  // namespace quelby::panestream
