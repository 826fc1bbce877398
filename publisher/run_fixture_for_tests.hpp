// The fixture of the publisher's in-process runs: a recording room, the fake helper's command
// log, the publisher's log lines and events, and the callbacks the room was given.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "publisher/helper_source.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/recording_room_for_tests.hpp"
#include "publisher/run_publisher.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::publisher::testing {

using quelby::testing::ScopedEnv;

class PublisherRunTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    record_ = std::make_shared<RoomRecord>();
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line.substr(20, line.size() - 21));  // without time stamp and line feed
    });
    log_path_ = root() / "helper-commands.log";
    log_env_ = std::make_unique<ScopedEnv>("FAKE_HELPER_LOG", log_path_.string());
  }
  void TearDown() override {
    set_log_sink(nullptr);
    log_env_.reset();
    MachineRootTest::TearDown();
  }

  PublisherDependencies deps() {
    PublisherDependencies d;
    d.connect_room = [this, record = record_](const std::string& url, const std::string& token,
                                              const RoomConnectOptions& options, RoomCallbacks callbacks)
        -> std::expected<std::unique_ptr<Room>, std::string> {
      record->add_event("connect " + url + " " + token + " pacer=" + std::to_string(options.pacer_rate_bps) +
                        " nack=" + std::to_string(options.retransmit_packets));
      {
        std::lock_guard lock(mutex_);
        callbacks_ = callbacks;
      }
      return std::make_unique<RecordingRoom>(record, std::move(callbacks));
    };
    d.exit_process = [this](int status) { exit_status_.set_value(status); };
    d.stop_signal = &stop_signal_;
    return d;
  }

  std::expected<void, std::string> run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    auto options = parse_command_line(args, environment_of(env));
    if (!options) return std::unexpected(options.error().text);
    return run_publisher(*options, environment_of(env), deps());
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& line : lines_) {
      if (!line.starts_with("publisher-qoe ")) continue;
      names.push_back(nlohmann::json::parse(line.substr(14))["event"]);
    }
    return names;
  }
  nlohmann::json event(const std::string& name) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (!line.starts_with("publisher-qoe ")) continue;
      auto e = nlohmann::json::parse(line.substr(14));
      if (e["event"] == name) return e;
    }
    return nullptr;
  }
  std::vector<std::string> room_events() {
    std::lock_guard lock(record_->mutex);
    return record_->events;
  }
  std::vector<std::string> helper_commands() { return logged_helper_commands(log_path_); }

  std::shared_ptr<RoomRecord> record_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::filesystem::path log_path_;
  std::unique_ptr<ScopedEnv> log_env_;
  std::promise<int> exit_status_;
  StopSignal stop_signal_;
  RoomCallbacks callbacks_;
};

}  // namespace quelby::publisher::testing
