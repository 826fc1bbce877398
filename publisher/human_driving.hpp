// Which viewer declared that a person drives the desktop, when a person last gave input, and
// which viewer controls it now; the folder the publisher's local files and sockets live in.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "publisher/options.hpp"

namespace quelby::publisher {

class HumanDriving {
 public:
  using Clock = std::chrono::steady_clock;
  void set(const std::string& identity, bool on, Clock::time_point now);
  // Only key and mouse presses, pastes and scrolls count as a person's input.
  void input(const std::string& identity, const std::string& kind, const std::string& action, Clock::time_point now);
  void end(const std::string& identity);
  void end_except(const std::string& identity);
  bool on(const std::string& identity);
  std::optional<Clock::time_point> last_input();

 private:
  void end_locked(const std::string& identity);
  std::mutex mu_;
  std::string owner_;
  Clock::time_point since_{};
  Clock::time_point last_input_{};
  std::string input_owner_;
};

class ControllerTracker {
 public:
  ControllerTracker(std::function<void(const std::string&)> on_new_controller,
                    std::function<void(const std::string&)> on_end)
      : on_new_controller_(std::move(on_new_controller)), on_end_(std::move(on_end)) {}
  void admit(const std::string& identity);
  void end(const std::string& identity);
  std::string current();

 private:
  std::mutex mu_;
  std::string current_;
  std::function<void(const std::string&)> on_new_controller_, on_end_;
};

std::string driving_status_payload(bool on);
// K2K_PUBLISHER_STATE_DIR when absolute (cleaned), else ".k2k" in the home folder, else empty.
std::filesystem::path agent_state_dir(const EnvironmentReader& env);
std::filesystem::path default_driving_path(const EnvironmentReader& env);

}  // namespace quelby::publisher
