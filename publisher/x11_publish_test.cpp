#include "publisher/x11_publish.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "publisher/helper_source.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/recording_room_for_tests.hpp"
#include "publisher/run_publisher.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "publisher/x11_source.hpp"
#include "testing/private_display.hpp"

namespace quelby::publisher {
namespace {

using namespace std::chrono_literals;

TEST(X11Publish, EffectiveCodec) {
  PublisherOptions options;
  for (auto [codec, av1, expected] : {std::tuple{"auto", true, "av1"}, std::tuple{"av1", true, "av1"},
                                      std::tuple{"auto", false, "h264"}, std::tuple{"h265", true, "h264"},
                                      std::tuple{"h264", true, "h264"}}) {
    options.codec = codec;
    EXPECT_EQ(x11_effective_codec(options, av1), expected) << codec;
  }
  options.codec = "auto";
  options.screen_authority = "authority";
  EXPECT_EQ(x11_effective_codec(options, true), "h264");
}

// The program with --source x11 against a recording room, ended by the capture pipe's stop.
TEST(X11Publish, SourceX11PublishesTheDisplayUntilStopped) {
  quelby::testing::PrivateDisplay display;
  if (!display.start_with("640x480x24", true)) GTEST_SKIP() << "no Xvfb";
  std::mutex mu;
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  auto record = std::make_shared<testing::RoomRecord>();
  StopSignal stop;
  PublisherDependencies deps;
  deps.connect_room = [record](const std::string&, const std::string&, const RoomConnectOptions&,
                               RoomCallbacks callbacks) -> std::expected<std::unique_ptr<Room>, std::string> {
    record->add_event("connect");
    return std::make_unique<testing::RecordingRoom>(record, std::move(callbacks));
  };
  deps.stop_signal = &stop;
  const std::string display_name = std::getenv("DISPLAY");
  std::vector<std::string> args = {"--source", "x11", "--display", display_name, "--w", "640", "--h", "480", "--fps",
                                   "15", "--codec", "h264", "--url", "ws://u", "--token", "t"};
  std::expected<void, std::string> ran;
  std::thread runner([&] {
    auto options = parse_command_line(args, testing::environment_of({}));
    ASSERT_TRUE(options);
    ran = run_publisher(*options, testing::environment_of({}), deps);
  });
  EXPECT_TRUE(record->wait_for_samples(5, 20s));
  stop.raise();
  runner.join();
  set_log_sink(nullptr);
  ASSERT_TRUE(ran) << ran.error();
  {
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->events, (std::vector<std::string>{"connect", "publish TR_1 h264 desktop-target-v1", "disconnect"}));
    bool bound = false;
    for (const auto& [destination, payload] : record->data) {
      auto message = nlohmann::json::parse(payload, nullptr, false);
      bound = bound || (message.is_object() && message.value("type", "") == "capture_target" &&
                        message.value("track_sid", "") == "TR_1" && message.value("window", 1) == 0);
    }
    EXPECT_TRUE(bound);
  }
  std::vector<std::string> events;
  for (const auto& line : lines) {
    auto at = line.find("publisher-qoe ");
    if (at != std::string::npos) events.push_back(nlohmann::json::parse(line.substr(at + 14))["event"]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"process_start", "token_ready", "room_connected", "track_published",
                                               "first_sample", "process_stop"}));
}

}  // namespace
}  // namespace quelby::publisher
