// Scenarios of what viewers do with a running publisher over the fake helper: the clipboard,
// switching the captured target, and the pointer drawn by viewers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "publisher/file_transport.hpp"
#include "publisher/run_fixture_for_tests.hpp"
#include "publisher/streaming_room_for_tests.hpp"
#include "testing/eventually.hpp"

namespace quelby::publisher {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using quelby::testing::ScopedEnv;

using testing::StreamingRoom;

class ViewerFeatures : public testing::PublisherRunTest {
 protected:
  PublisherDependencies streaming_deps() {
    return testing::with_byte_streams(deps(), [this](StreamingRoom* room) { streaming_room_ = room; });
  }
  void start(std::vector<std::string> extra = {}, bool streaming = false) {
    std::vector<std::string> args{"--url", "ws://u", "--token", "t", "--helper", FAKE_HELPER_PATH, "--fps", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    running_ = std::async(std::launch::async, [this, args, streaming] {
      if (!streaming) return run(args);
      auto options = parse_command_line(args, testing::environment_of({}));
      if (!options) return std::expected<void, std::string>(std::unexpected(options.error().text));
      return run_publisher(*options, testing::environment_of({}), streaming_deps());
    });
    ASSERT_TRUE(record_->wait_for_samples(1, 60s));
    std::lock_guard lock(mutex_);
    room_ = callbacks_;
  }
  void stop() {
    stop_signal_.raise();
    ASSERT_EQ(running_.wait_for(60s), std::future_status::ready);
    running_ = {};
  }
  void send(const std::string& who, const json& message) { room_.on_data(who, message.dump(), ""); }
  // Messages to `who` ("" for broadcasts) of one type, waiting (bounded) for at least `count`.
  std::vector<json> wait_messages(const std::string& who, const std::string& type, size_t count,
                                  std::chrono::milliseconds limit = quelby::testing::eventually_limit) {
    return testing::wait_messages(*record_, who, type, count, limit);
  }
  bool wait_room_event(const std::string& event, std::chrono::milliseconds limit = quelby::testing::eventually_limit) {
    std::unique_lock lock(record_->mutex);
    return record_->changed.wait_for(lock, limit, [&] {
      return std::find(record_->events.begin(), record_->events.end(), event) != record_->events.end();
    });
  }
  size_t command_count(const std::string& cmd) {
    auto commands = helper_commands();
    return static_cast<size_t>(std::count(commands.begin(), commands.end(), cmd));
  }

  void TearDown() override {
    if (running_.valid()) {
      stop_signal_.raise();
      running_.wait_for(quelby::testing::eventually_limit);
    }
    PublisherRunTest::TearDown();
  }

  std::future<std::expected<void, std::string>> running_;
  RoomCallbacks room_;
  StreamingRoom* streaming_room_ = nullptr;
};

const std::map<std::string, std::string> clipboard_grant{{"quelby.control", "v1"}, {"quelby.clipboard", "v1"}};

TEST_F(ViewerFeatures, ControllerReadsAndSetsTheHelpersClipboard) {
  ScopedEnv mode("FAKE_HELPER_MODE", "clipboard");
  ScopedEnv text("FAKE_HELPER_CLIPBOARD", "desk text");
  record_->participants = {{"viewer-1", clipboard_grant}, {"viewer-2", clipboard_grant}};
  start();
  // The publisher status lists the clipboard once the helper has offered it.
  auto statuses = wait_messages("", "publisher_status", 1);
  quelby::testing::eventually([&] {
    if (!statuses.empty() && !statuses.back()["clipboard"].is_null()) return true;
    statuses = wait_messages("", "publisher_status", statuses.size() + 1, 100ms);
    return false;
  });
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["clipboard"], (json{{"protocol", 1}, {"read", true}, {"write", true}, {"watch", true},
                                                 {"max_bytes", 8192}, {"selections", {"clipboard"}}}));
  send("viewer-1", {{"kind", "mouse"}, {"action", "down"}, {"button", 0}});
  send("viewer-1", {{"kind", "clipboard_read"}, {"id", "r1"}});
  auto texts = wait_messages("viewer-1", "clipboard", 1);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["text"], "desk text");
  EXPECT_EQ(texts[0]["id"], "r1");

  send("viewer-1", {{"kind", "clipboard_set"}, {"id", "s1"}, {"text", "from the viewer"}});
  ASSERT_EQ(wait_messages("viewer-1", "clipboard_status", 1).size(), 1u);
  send("viewer-1", {{"kind", "clipboard_read"}, {"id", "r2"}});
  texts = wait_messages("viewer-1", "clipboard", 2);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1]["text"], "from the viewer");

  send("viewer-2", {{"kind", "clipboard_read"}, {"id", "x"}});
  auto refused = wait_messages("viewer-2", "control_status", 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["reason"], "another_viewer");
  stop();
}

TEST_F(ViewerFeatures, SwitchToAWindowMovesToANewTrackAndARefusalKeepsTheBinding) {
  ScopedEnv mode("FAKE_HELPER_MODE", "refuse_window_9");
  record_->participants = {{"viewer-1", {}}};
  start();
  auto first = wait_messages("", "capture_target", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], (json{{"type", "capture_target"}, {"protocol", 1}, {"window", 0}, {"track_sid", "TR_1"},
                            {"generation", 1}}));

  send("viewer-1", {{"kind", "select"}, {"window", 5}});
  auto targets = wait_messages("", "capture_target", 2);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1], (json{{"type", "capture_target"}, {"protocol", 1}, {"window", 5}, {"track_sid", "TR_2"},
                              {"generation", 2}}));
  EXPECT_TRUE(wait_room_event("unpublish TR_1"));
  auto granted = wait_messages("viewer-1", "control_status", 1);
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0]["reason"], "granted");

  send("viewer-1", {{"kind", "select"}, {"window", 9}});
  auto failed = wait_messages("", "capture_switch_failed", 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (json{{"type", "capture_switch_failed"}, {"window", 9}, {"reason", "gone"}}));
  targets = wait_messages("", "capture_target", 3);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[2], targets[1]);
  // The track prepared for the refused switch is withdrawn.
  EXPECT_TRUE(wait_room_event("unpublish TR_3"));
  stop();
}

TEST_F(ViewerFeatures, StableCanvasSwitchesInPlaceUntilTheSizeChanges) {
  ScopedEnv mode("FAKE_HELPER_MODE", "stable_canvas");
  record_->participants = {{"viewer-1", {}}};
  start();
  ASSERT_EQ(wait_messages("", "capture_target", 1).size(), 1u);
  send("viewer-1", {{"kind", "select"}, {"window", 5}});
  auto targets = wait_messages("", "capture_target", 2);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1]["track_sid"], "TR_1");
  EXPECT_EQ(targets[1]["window"], 5);
  EXPECT_EQ(targets[1]["generation"], 2);

  // A window of another size needs a fresh track.
  send("viewer-1", {{"kind", "select"}, {"window", 100}});
  targets = wait_messages("", "capture_target", 3);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[2]["track_sid"], "TR_2");
  EXPECT_EQ(targets[2]["window"], 100);
  EXPECT_TRUE(wait_room_event("unpublish TR_1"));
  // Selecting the window already shown only repeats the binding.
  auto casts = command_count("start_cast");
  send("viewer-1", {{"kind", "select"}, {"window", 100}});
  EXPECT_EQ(wait_messages("", "capture_target", 4).size(), 4u);
  EXPECT_EQ(command_count("start_cast"), casts);
  stop();
}

TEST_F(ViewerFeatures, PointerDrawnByViewersUntilAnOlderViewerJoins) {
  ScopedEnv mode("FAKE_HELPER_MODE", "pointer");
  record_->participants = {{"viewer-1", {}}, {"viewer-2", {}}};
  start();
  // With no older viewer the display cast leaves the pointer to the viewers from the start.
  auto targets = wait_messages("", "capture_target", 1);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0]["cursor"], "local");
  auto positions = wait_messages("", "pointer", 1);
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions[0], (json{{"type", "pointer"}, {"protocol", 1}, {"track_sid", "TR_1"}, {"generation", 1},
                                {"visible", true}, {"serial", 3}, {"x", 0.25}, {"y", 0.5}}));
  // A viewer that newly draws the pointer gets the shape.
  send("viewer-1", {{"kind", "caps"}, {"pointer", 1}, {"targets", 1}});
  auto shapes = wait_messages("", "pointer_shape", 1);
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0], (json{{"type", "pointer_shape"}, {"protocol", 1}, {"serial", 3}, {"shape", "text"}}));

  // An older viewer: after the settling time the helper embeds the pointer again.
  send("viewer-2", {{"kind", "list"}});
  targets = wait_messages("", "capture_target", 3);
  ASSERT_GE(targets.size(), 2u);
  EXPECT_FALSE(targets.back().contains("cursor"));
  positions = wait_messages("", "pointer", positions.size() + 1);
  EXPECT_EQ(positions.back()["visible"], false);
  EXPECT_EQ(positions.back()["serial"], 0);
  EXPECT_EQ(command_count("cast_cursor"), 1u);
  stop();
}

// The wall-clock time (microseconds) of the last picture the fake helper stamped into `stamps`;
// 0 before the first.
std::int64_t last_stamp(const std::filesystem::path& stamps) {
  std::ifstream in(stamps);
  std::int64_t frame = 0, wall = 0, last = 0;
  while (in >> frame >> wall) last = wall;
  return last;
}

TEST_F(ViewerFeatures, DeclinedCursorModeIsNotAskedAgain) {
  ScopedEnv mode("FAKE_HELPER_MODE", "pointer,decline_cursor");
  // The helper stamps each picture it casts with the time: a picture stamped after the settling
  // time shows that time has passed, however slowly the machine runs.
  const auto stamps = root() / "stamps.txt";
  ScopedEnv stamping("FAKE_HELPER_STAMPS", stamps.string());
  record_->participants = {{"viewer-1", {}}, {"viewer-2", {}}, {"viewer-3", {}}};
  start();
  auto wait_casts = [&](size_t count) {
    (void)quelby::testing::eventually([&] { return command_count("cast_cursor") >= count; });
    return command_count("cast_cursor");
  };
  send("viewer-2", {{"kind", "list"}});
  ASSERT_EQ(wait_casts(1), 1u);
  room_.on_participant_left("viewer-2");
  ASSERT_EQ(wait_casts(2), 2u);  // asks for local, and is refused
  send("viewer-3", {{"kind", "list"}});
  room_.on_participant_left("viewer-3");
  // The leave arms the settling time (3 s) after which the mode is asked for again, were it not
  // declined; the look comes once the helper has cast a picture half a second past it. The point
  // is what the stamps must pass, not a bound of the wait.
  constexpr auto past_the_settling = 3500ms;
  const auto settled = std::chrono::duration_cast<std::chrono::microseconds>(
                           (std::chrono::system_clock::now() + past_the_settling).time_since_epoch())
                           .count();
  ASSERT_TRUE(quelby::testing::eventually([&] { return last_stamp(stamps) >= settled; }))
      << "the helper cast no picture past the settling time";
  EXPECT_EQ(command_count("cast_cursor"), 2u);
  stop();
}

TEST_F(ViewerFeatures, DroppedFileLandsInStagingAndIsDelivered) {
  ScopedEnv mode("FAKE_HELPER_MODE", "files");
  auto staging = root() / "drops";
  record_->participants = {{"viewer-1", {{"quelby.files", "v1"}}}};
  start({"--files", "--files-root", staging.string()}, true);
  // The publisher status lists files once the helper has offered them.
  auto statuses = wait_messages("", "publisher_status", 1);
  quelby::testing::eventually([&] {
    if (!statuses.empty() && !statuses.back()["files"].is_null()) return true;
    statuses = wait_messages("", "publisher_status", statuses.size() + 1, 100ms);
    return false;
  });
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["files"]["backend"], "helper");

  send("viewer-1", {{"kind", "mouse"}, {"action", "down"}, {"button", 0}});
  send("viewer-1", {{"kind", "file_drop_begin"}, {"id", "drop-0001"}, {"nx", 0.5}, {"ny", 0.5},
                    {"items", {{{"path", "hello.txt"}, {"size", 5}}}}});
  auto accepted = wait_messages("viewer-1", "file_drop_status", 1);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["state"], "accepted");
  auto handler = streaming_room_->handler(files_topic);
  ASSERT_TRUE(handler);
  auto sent = std::make_shared<bool>(false);
  handler("viewer-1", {{"id", "drop-0001"}, {"path", "hello.txt"}},
          [sent](std::span<std::uint8_t> buffer) -> std::expected<size_t, std::string> {
            if (*sent) return 0;
            *sent = true;
            std::memcpy(buffer.data(), "hello", 5);
            return 5;
          });
  auto statuses_after = wait_messages("viewer-1", "file_drop_status", 2);
  ASSERT_EQ(statuses_after.size(), 2u);
  EXPECT_EQ(statuses_after[1]["state"], "delivered");
  EXPECT_EQ(statuses_after[1]["target"], "Notes");
  size_t staged = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(staging)) {
    staged += entry.path().filename() == "hello.txt";
  }
  EXPECT_EQ(staged, 1u);
  auto commands = helper_commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "file_drop"), commands.end());
  stop();
}

TEST_F(ViewerFeatures, AnH265RoomMovesToH264OnceForAViewerThatCannotDecodeIt) {
  ScopedEnv mode("FAKE_HELPER_MODE", "h265_cast");
  record_->participants = {{"viewer-1", {}}};
  start();
  ASSERT_TRUE(wait_room_event("publish TR_2 h265 desktop-target-v1"));
  // Other codecs, and names that are not h264, change nothing.
  send("viewer-1", {{"kind", "codec"}, {"codec", "vp8"}});
  send("viewer-1", {{"kind", "codec"}});
  EXPECT_EQ(command_count("switch_codec"), 0u);

  // The fallback runs on the room's callback: once it returned, the new track is there.
  send("viewer-1", {{"kind", "codec"}, {"codec", "H264"}});
  EXPECT_TRUE(wait_room_event("publish TR_3 h264 desktop-target-v1"));
  {
    std::lock_guard lock(mutex_);
    std::vector<json> fallbacks;
    for (const auto& line : lines_) {
      if (!line.starts_with("publisher-qoe ")) continue;
      auto e = json::parse(line.substr(14));
      if (e["event"] == "codec_fallback") fallbacks.push_back(e);
    }
    ASSERT_EQ(fallbacks.size(), 2u);
    EXPECT_EQ(fallbacks[1], (json{{"event", "codec_fallback"}, {"source", "helper"}, {"from_codec", "h265"},
                                  {"to_codec", "h264"}, {"reason", "viewer cannot decode h265"}}));
    EXPECT_EQ(std::ranges::count(lines_, "switching helper room to h264: viewer cannot decode h265"), 1);
  }
  quelby::testing::eventually([&] { return command_count("switch_codec") != 0; });
  EXPECT_EQ(command_count("switch_codec"), 1u);
  // Once on h264 the room stays there.
  send("viewer-1", {{"kind", "codec"}, {"codec", "h264"}});
  auto room_events_now = room_events();
  EXPECT_EQ(std::ranges::count(room_events_now, "publish TR_4 h264 desktop-target-v1"), 0);
  stop();
}

}  // namespace
}  // namespace quelby::publisher
