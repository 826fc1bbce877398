// The X11 source through the real room client: the display goes out as AV1 the room can decode,
// a viewer that cannot decode AV1 moves the room to H.264, and a room that ends the session ends
// the run.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/room_client.hpp"
#include "publisher/run_publisher.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "testing/private_display.hpp"
#include "testing/room_server/loopback_room_server.hpp"
#include "testing/eventually.hpp"

namespace quelby::publisher {
namespace {

using namespace std::chrono_literals;
using quelby::testing::LoopbackRoomServer;

// How many of the AV1 temporal units decode to pictures of the given size.
int decoded_av1_pictures(const std::vector<std::vector<std::uint8_t>>& units, int width, int height) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=in format=time caps=video/x-av1,stream-format=obu-stream,alignment=tu ! av1parse ! av1dec ! "
      "videoconvert ! video/x-raw,format=I420 ! appsink name=out sync=false",
      &error);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  if (pipeline == nullptr) return 0;
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstClockTime pts = 0;
  for (const auto& unit : units) {
    GstBuffer* buffer = gst_buffer_new_memdup(unit.data(), unit.size());
    GST_BUFFER_PTS(buffer) = pts;
    pts += GST_SECOND / 15;
    gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(source));
  int pictures = 0;
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 20 * GST_SECOND)) {
    const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    int w = 0, h = 0;
    gst_structure_get_int(s, "width", &w);
    gst_structure_get_int(s, "height", &h);
    if (w == width && h == height) ++pictures;
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(source);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return pictures;
}

std::vector<std::vector<std::uint8_t>> units_of(LoopbackRoomServer& server, const std::string& sid) {
  std::vector<std::vector<std::uint8_t>> units;
  for (auto& unit : server.access_units()) {
    if (unit.track_sid == sid) units.push_back(std::move(unit.bytes));
  }
  return units;
}

bool x11_has_event(LoopbackRoomServer& server, const std::string& event) {
  auto events = server.events();
  return std::find(events.begin(), events.end(), event) != events.end();
}

TEST(RoomX11, TheDisplayGoesOutAsAv1MovesToH264ForAViewerAndEndsWithTheRoom) {
  quelby::testing::PrivateDisplay display;
  if (!display.start_with("320x240x24", true)) GTEST_SKIP() << "no Xvfb";
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  room_server.add_participant("viewer-1");
  std::mutex mu;
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  StopSignal stop;
  PublisherDependencies deps;
  deps.connect_room = testing::connect_wide_room;
  deps.stop_signal = &stop;
  std::vector<std::string> args = {"--source", "x11", "--display", std::getenv("DISPLAY"), "--w", "320", "--h", "240",
                                   "--fps", "15", "--codec", "av1", "--url", room_server.url(), "--token", "room-token"};
  std::expected<void, std::string> ran = std::unexpected(std::string("not run"));
  std::promise<void> ended;
  std::thread runner([&] {
    auto options = parse_command_line(args, testing::environment_of({}));
    if (options) ran = run_publisher(*options, testing::environment_of({}), deps);
    ended.set_value();
  });
  bool av1 = room_server.wait_until([](auto& s) { return units_of(s, "TR_1").size() >= 10; }, 60s);
  bool h264 = false;
  if (av1) {
    (void)room_server.send_data("viewer-1", R"({"kind":"codec","codec":"H264"})");
    h264 = room_server.wait_until([](auto& s) { return units_of(s, "TR_2").size() >= 5; }, 60s);
  }
  // The room ends the session: the run ends as a failed one, naming the loss.
  room_server.send_leave(false);
  bool ended_by_room = ended.get_future().wait_for(60s) == std::future_status::ready;
  stop.raise();
  runner.join();
  set_log_sink(nullptr);
  ASSERT_TRUE(av1);
  EXPECT_TRUE(ended_by_room);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "room disconnected: the room ended the session (ROOM_DELETED)");
  EXPECT_GE(decoded_av1_pictures(units_of(room_server, "TR_1"), 320, 240), 5);
  std::map<std::string, int> per_sid;
  for (const auto& unit : room_server.access_units()) ++per_sid[unit.track_sid];
  ASSERT_TRUE(h264) << ::testing::PrintToString(per_sid);
  // The H.264 units are Annex-B; the AV1 track was withdrawn.
  auto units = units_of(room_server, "TR_2");
  EXPECT_EQ((std::vector<std::uint8_t>(units[0].begin(), units[0].begin() + 3)), (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_TRUE(x11_has_event(room_server, "unpublished TR_1"));
  std::lock_guard lock(mu);
  bool fell_back = false;
  for (const auto& line : lines) {
    auto at = line.find("publisher-qoe ");
    if (at == std::string::npos) continue;
    auto event = nlohmann::json::parse(line.substr(at + 14));
    fell_back = fell_back || (event["event"] == "codec_fallback" && event["from_codec"] == "av1" &&
                              event["to_codec"] == "h264" && event["reason"] == "viewer cannot decode av1");
  }
  EXPECT_TRUE(fell_back);
}

// Without window fitting nothing else watches the console signals: the X11 run must still end on
// them, normally, after its clean-up.
TEST(RoomX11, TheProgramEndsOnTheConsoleSignals) {
  quelby::testing::PrivateDisplay display;
  if (!display.start_with("320x240x24", false)) GTEST_SKIP() << "no Xvfb";
  for (int signal : {SIGTERM, SIGINT}) {
    auto server = LoopbackRoomServer::start();
    ASSERT_TRUE(server) << server.error();
    auto& room_server = **server;
    platform::ProcessOptions options;
    options.program = DESK_PUBLISHER_PATH;
    options.args = {"--source", "x11", "--display", std::getenv("DISPLAY"), "--w", "320", "--h", "240", "--fps", "15",
                    "--codec", "h264", "--url", room_server.url(), "--token", "room-token"};
    options.stderr_target = platform::StdioTarget::pipe();
    auto process = platform::start_process(options);
    ASSERT_TRUE(process);
    bool casting = room_server.wait_until([](auto& s) { return units_of(s, "TR_1").size() >= 3; }, 60s);
    std::optional<int> code;
    if (process->kill(signal)) {
      auto status = process->wait_for(60s);
      if (status && *status) code = (*status)->exit_code();
    }
    if (!code) {
      (void)process->kill(SIGKILL);
      (void)process->wait_for(quelby::testing::eventually_limit);
    }
    std::string err;
    char buffer[4096];
    for (ssize_t n; (n = ::read(process->stderr_pipe(), buffer, sizeof buffer)) > 0;) err.append(buffer, n);
    EXPECT_TRUE(casting) << err;
    EXPECT_EQ(code, 0) << "signal " << signal << "\n" << err;
  }
}

}  // namespace
}  // namespace quelby::publisher
