// Test support shared by the update tests: whole-file reads and writes and a sound update plan.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "host/common/recording_app.hpp"
#include "host/records/update_runner.hpp"
#include "host/update/update_hold.hpp"

namespace quelby::update::test {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void spit(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline records::Plan sample_plan(bool drain = false) {
  return {.schema = 1,
          .run = "0123456789abcdef0123456789abcdef",
          .request = 1700000000,
          .window_end_at = 1700003600,
          .owner_sid = "S-1-5-21-1-2-3-1001",
          .previous = "0.2.557",
          .target = "0.2.558",
          .setup_sha256 = std::string(64, 'a'),
          .rollback_sha256 = std::string(64, 'b'),
          .drain = drain};
}

// The host daemon's answer for an agent that is `turns` turns into its work.
inline update_hold::Activity busy_activity(std::string name, std::uint64_t turns = 1) {
  update_hold::Activity activity;
  activity.agent_name = std::move(name);
  activity.running = true;
  activity.active_turns = turns;
  return activity;
}

// The application handle of the update tests: records events, exit requests and restarts.
class UpdateApp : public common::test::RecordingApp {
 public:
  std::optional<std::uint64_t> main_window_handle() const override { return window; }
  bool request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exits.push_back(code);
    return true;
  }
  bool restart() override {
    std::lock_guard lock(mutex_);
    ++restarts;
    return true;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& event : events()) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }
  std::optional<std::uint64_t> window = 0x42;
  std::vector<int> exits;
  int restarts = 0;

 private:
  std::mutex mutex_;
};

}  // namespace quelby::update::test
