// Test support: an application handle that records what the code asked of it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/common/app_handle.hpp"

namespace quelby::common::test {

class RecordingApp : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload)});
    return {};
  }
  void show_main_window() override {
    std::lock_guard lock(mutex_);
    ++windows_shown_;
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    if (!open_error.empty()) return std::unexpected(open_error);
    return {};
  }
  std::optional<std::filesystem::path> resource_dir() const override { return resources; }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int windows_shown() const {
    std::lock_guard lock(mutex_);
    return windows_shown_;
  }

  std::optional<std::filesystem::path> resources;
  std::string open_error;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> opened_;
  int windows_shown_ = 0;
};

}  // namespace quelby::common::test
