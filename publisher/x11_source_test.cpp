#include "publisher/x11_source.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/x11_connection.hpp"
#include "publisher/recording_room_for_tests.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "publisher/x11_tools.hpp"
#include "publisher/x11_window_grabber.hpp"
#include "testing/broken_pipes.hpp"
#include "testing/eventually.hpp"
#include "testing/private_display.hpp"
#include "testing/ready_within.hpp"

namespace quelby::publisher {
namespace {

using namespace std::chrono_literals;

TEST(X11SourceText, WindowInfoActiveWindowAndRegions) {
  auto info = parse_window_info(0x400001, R"(
xwininfo: Window id: 0x400001 "term"

  Absolute upper-left X:  -20
  Absolute upper-left Y:  35
  Relative upper-left X:  0
  Width: 485
  Height: 3xx
  Map State: IsViewable
)");
  EXPECT_EQ(info.window.id, 0x400001u);
  EXPECT_EQ(info.window.x, -20);
  EXPECT_EQ(info.window.y, 35);
  EXPECT_EQ(info.window.width, 485);
  EXPECT_EQ(info.window.height, 0);
  EXPECT_TRUE(info.viewable);
  EXPECT_FALSE(parse_window_info(1, "  Map State: IsUnMapped\n").viewable);

  EXPECT_EQ(parse_active_window("_NET_ACTIVE_WINDOW(WINDOW): window id # 0x1a00007, 0x0\n"), 0x1a00007u);
  EXPECT_EQ(parse_active_window("_NET_ACTIVE_WINDOW:  not found.\n"), 0u);
  EXPECT_EQ(parse_active_window("window id # 0xZZ"), 0u);

  struct Case {
    X11Window in;
    int x, y, width, height;
  };
  const Case cases[] = {
      {{1, "", "", 10, 10, 101, 51}, 10, 10, 100, 50},      // odd sizes lose a pixel
      {{1, "", "", -30, -5, 200, 100}, 0, 0, 170, 94},      // off the top-left corner
      {{1, "", "", 600, 400, 200, 200}, 600, 400, 40, 80},  // off the bottom-right corner
      {{1, "", "", 639, 10, 100, 100}, 639, 10, 0, 100},    // one column left: nothing to cast
  };
  for (const auto& c : cases) {
    auto r = clamp_region(c.in, 640, 480);
    EXPECT_EQ((std::vector<int>{r.x, r.y, r.width, r.height}), (std::vector<int>{c.x, c.y, c.width, c.height}));
  }
}

// The frames of a recorded stream as ffprobe decodes them: "width,height,frames".
std::string decoded(const std::vector<testing::RecordedSample>& samples, const std::string& sid, const char* format) {
  char dir_template[] = "/tmp/x11-source-test-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(dir_template);
  auto file = dir / "stream";
  {
    std::ofstream out(file, std::ios::binary);
    if (std::string(format) == "ivf") {
      // Rebuild a minimal IVF container around the AV1 frames.
      std::string header = "DKIF";
      header.resize(32, '\0');
      auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(header.data() + at, &v, 2); };
      auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(header.data() + at, &v, 4); };
      put16(6, 32);
      std::memcpy(header.data() + 8, "AV01", 4);
      put16(12, 640);
      put16(14, 480);
      put32(16, 15);
      put32(20, 1);
      out << header;
      std::uint64_t n = 0;
      for (const auto& s : samples) {
        if (s.track_sid != sid) continue;
        std::uint32_t size = static_cast<std::uint32_t>(s.bytes.size());
        out.write(reinterpret_cast<const char*>(&size), 4);
        out.write(reinterpret_cast<const char*>(&n), 8);
        out.write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
        ++n;
      }
    } else {
      for (const auto& s : samples) {
        if (s.track_sid == sid) out.write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
      }
    }
  }
  auto probe = run_tool("ffprobe",
                        {"-v", "error", "-f", format, "-count_frames", "-select_streams", "v:0", "-show_entries",
                         "stream=width,height,nb_read_frames", "-of", "csv=p=0", file.string()},
                        ":0", quelby::testing::eventually_limit);
  std::filesystem::remove_all(dir);
  if (!probe) return probe.error();
  auto text = *probe;
  while (!text.empty() && (text.back() == '\n' || text.back() == ',')) text.pop_back();
  return text;
}

int frames_of(const std::string& probe) {
  auto comma = probe.rfind(',');
  return comma == std::string::npos ? -1 : std::atoi(probe.c_str() + comma + 1);
}

class X11SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.start_with("640x480x24", true)) GTEST_SKIP() << "no Xvfb";
  }
  void TearDown() override {
    if (source_) source_->stop();
    if (runner_.joinable()) runner_.join();
    for (auto& p : clients_) {
      (void)p.kill();
      (void)p.wait();
    }
  }

  void start_source(const std::string& codec = "h264") {
    X11SourceConfig config;
    config.display = std::getenv("DISPLAY");
    config.width = 640;
    config.height = 480;
    config.fps = 15;
    config.kbps = 600;
    config.codec = codec;
    config.tool_limit = testing::wide_step_limit();
    source_ = std::make_unique<X11Source>(config);
    source_->new_track = [this]() -> X11Source::TrackResult {
      return room_.publish_video_track({"desktop-target-v1", source_->current_codec(), 640, 480, false, {}});
    };
    source_->drop_track = [this](const std::shared_ptr<VideoTrack>& t) { room_.unpublish_track(t->sid()); };
    source_->publish_data = [this](const std::string& payload) { (void)room_.publish_data(payload, true, ""); };
    source_->activate_capture = [this](std::uint32_t window, const std::string& sid, std::uint64_t, bool) {
      record_->add_event("bind " + std::to_string(window) + " " + sid);
    };
    source_->set_published(codec, *room_.publish_video_track({"desktop-target-v1", codec, 640, 480, false, {}}));
    runner_ = std::thread([this] { result_ = source_->run(1'000'000'000 / 15); });
  }

  void start_xterm(const std::string& geometry) {
    auto options = tool_options("xterm", {"-geometry", geometry, "-title", "probe term"}, std::getenv("DISPLAY"));
    ASSERT_TRUE(options);
    auto started = platform::start_process(*options);
    ASSERT_TRUE(started);
    clients_.push_back(std::move(*started));
  }

  // Waits until the listing has a window; its id.
  std::uint32_t listed_window() {
    std::uint32_t id = 0;
    quelby::testing::eventually(
        [&] {
          source_->request_list();
          auto windows = source_->windows();
          if (!windows.empty()) id = windows.front().id;
          return !windows.empty();
        },
        quelby::testing::eventually_limit, 100ms);
    return id;
  }

  std::size_t samples_on(const std::string& sid) {
    std::lock_guard lock(record_->mutex);
    return static_cast<std::size_t>(std::count_if(record_->samples.begin(), record_->samples.end(),
                                                  [&](const auto& s) { return s.track_sid == sid; }));
  }
  bool wait_samples_on(const std::string& sid, std::size_t count, std::chrono::milliseconds limit = quelby::testing::eventually_limit) {
    return quelby::testing::eventually([&] { return samples_on(sid) >= count; }, limit, 50ms);
  }
  bool has_event(const std::string& event) {
    std::lock_guard lock(record_->mutex);
    return std::find(record_->events.begin(), record_->events.end(), event) != record_->events.end();
  }
  std::vector<testing::RecordedSample> samples() {
    std::lock_guard lock(record_->mutex);
    return record_->samples;
  }

  quelby::testing::PrivateDisplay display_;
  std::shared_ptr<testing::RoomRecord> record_ = std::make_shared<testing::RoomRecord>();
  testing::RecordingRoom room_{record_};
  std::unique_ptr<X11Source> source_;
  std::thread runner_;
  std::expected<void, std::string> result_;
  std::vector<platform::Process> clients_;
};

TEST_F(X11SourceTest, DisplayCastDecodesAndPauseResumeKeepsThePublication) {
  start_source();
  ASSERT_TRUE(wait_samples_on("TR_1", 10));
  EXPECT_TRUE(has_event("bind 0 TR_1"));
  auto probe = decoded(samples(), "TR_1", "h264");
  EXPECT_EQ(probe.substr(0, 8), "640,480,") << probe;
  EXPECT_GE(frames_of(probe), 9) << probe;

  const auto generation = source_->generation();
  source_->set_paused(true);
  EXPECT_EQ(source_->generation(), generation + 1);
  // Once the capture stands parked (its last picture handed on), nothing more comes while paused.
  ASSERT_TRUE(quelby::testing::eventually([&] { return source_->parked(); })) << "the capture never parked";
  auto parked = samples_on("TR_1");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(samples_on("TR_1"), parked);
  source_->set_paused(false);
  ASSERT_TRUE(wait_samples_on("TR_1", parked + 5));
  EXPECT_FALSE(has_event("publish TR_2 h264 desktop-target-v1"));
}

TEST_F(X11SourceTest, WindowCastIsClippedMadeEvenAndReturnsToTheDisplayWhenTheWindowCloses) {
  start_xterm("61x20+590+7");  // runs past the right edge
  start_source();
  const auto window = listed_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(wait_samples_on("TR_1", 3));

  // An unlisted window changes nothing.
  const auto generation = source_->generation();
  source_->select_target(0x7fffffff);
  EXPECT_EQ(source_->generation(), generation);

  source_->select_target(window);
  ASSERT_TRUE(wait_samples_on("TR_2", 10));
  EXPECT_TRUE(has_event("bind " + std::to_string(window) + " TR_2"));
  const auto region = source_->region();
  EXPECT_EQ(region.x + region.width, 640 - (640 - region.x) % 2);
  EXPECT_EQ(region.width % 2, 0);
  EXPECT_EQ(region.height % 2, 0);
  auto probe = decoded(samples(), "TR_2", "h264");
  EXPECT_EQ(probe.substr(0, probe.rfind(',')), std::to_string(region.width) + "," + std::to_string(region.height))
      << probe;
  EXPECT_TRUE(has_event("unpublish TR_1"));

  // The window goes: the cast ends by itself and the display comes back on a fresh publication.
  (void)clients_.back().kill(SIGTERM);
  ASSERT_TRUE(wait_samples_on("TR_3", 5));
  EXPECT_EQ(source_->current_window(), 0u);
  EXPECT_TRUE(has_event("bind 0 TR_3"));
}

TEST_F(X11SourceTest, ListingAndItsMessage) {
  start_xterm("80x24+10+10");
  start_source();
  ASSERT_NE(listed_window(), 0u);
  nlohmann::json message;
  {
    std::lock_guard lock(record_->mutex);
    ASSERT_FALSE(record_->data.empty());
    message = nlohmann::json::parse(record_->data.back().second);
  }
  EXPECT_EQ(message["type"], "windows");
  ASSERT_TRUE(message["windows"].is_array());
  EXPECT_EQ(message["windows"][0]["title"], "probe term");
  EXPECT_EQ(message["caps"], 1);
  EXPECT_EQ(message["pointer"], 1);
  EXPECT_EQ(message["paste_text"], true);
  EXPECT_EQ(message["active"].is_number(), true);
}

TEST_F(X11SourceTest, Av1CastAndFallbackOnAViewersCodecMessage) {
  if (!ffmpeg_has_av1(testing::wide_step_limit())) GTEST_SKIP() << "ffmpeg without libsvtav1";
  start_source("av1");
  std::atomic<int> fallbacks{0};
  source_->set_fallback_hook([&](const std::string& reason) {
    EXPECT_EQ(reason, "viewer cannot decode av1");
    ++fallbacks;
    source_->switch_to_h264(*room_.publish_video_track({"desktop-target-v1", "h264", 640, 480, false, {}}));
  });
  ASSERT_TRUE(wait_samples_on("TR_1", 8));
  auto probe = decoded(samples(), "TR_1", "ivf");
  EXPECT_EQ(probe.substr(0, 8), "640,480,") << probe;

  source_->handle_data(R"({"kind":"codec","codec":"vp8"})");
  EXPECT_EQ(fallbacks.load(), 0);
  source_->handle_data(R"({"kind":"codec","codec":"H264"})");
  EXPECT_EQ(fallbacks.load(), 1);
  ASSERT_TRUE(wait_samples_on("TR_2", 8));
  EXPECT_EQ(source_->current_codec(), "h264");
  EXPECT_EQ(decoded(samples(), "TR_2", "h264").substr(0, 8), "640,480,");
  source_->handle_data(R"({"kind":"codec","codec":"h264"})");
  EXPECT_EQ(fallbacks.load(), 1);
}

}  // namespace
}  // namespace quelby::publisher

namespace quelby::publisher {
namespace {

TEST_F(X11SourceTest, PointerShapeThenPositionOnlyWhenSomethingChanged) {
  std::mutex mu;
  std::vector<std::string> lossy, reliable;
  start_source();
  source_->publish_data = [&](const std::string& payload) {
    std::lock_guard lock(mu);
    reliable.push_back(payload);
  };
  source_->publish_lossy = [&](const std::string& payload) {
    std::lock_guard lock(mu);
    lossy.push_back(payload);
  };
  PointerFormats formats;
  formats.shape = [](std::uint32_t serial, const std::string&, int w, int h, int, int,
                     const std::vector<std::uint32_t>& pixels) {
    return "shape " + std::to_string(serial) + " " + std::to_string(pixels.size() == static_cast<std::size_t>(w * h));
  };
  formats.position = [](const PointerRecord& r) {
    return "pos " + r.track_sid + " " + std::to_string(r.visible) + " " + std::to_string(static_cast<int>(r.x * 640)) +
           " " + std::to_string(r.serial);
  };
  formats.in_frame = [](int x, int y, int w, int h) -> std::optional<std::pair<double, double>> {
    if (x < 0 || y < 0 || x >= w || y >= h) return std::nullopt;
    return std::pair{static_cast<double>(x) / w, static_cast<double>(y) / h};
  };
  ASSERT_TRUE(wait_samples_on("TR_1", 2));
  ASSERT_TRUE(run_tool("xdotool", {"mousemove", "320", "200"}, std::getenv("DISPLAY"), quelby::testing::eventually_limit));
  source_->start_pointer(formats);
  (void)quelby::testing::eventually([&] {
    std::lock_guard lock(mu);
    return !lossy.empty();
  });
  // What must not come: a second message of a pointer that did not move.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(lossy.size(), 1u);  // a stationary pointer: one message, then silence
    ASSERT_EQ(reliable.size(), 1u);
    EXPECT_EQ(reliable[0].substr(0, 6), "shape ");
    EXPECT_EQ(reliable[0].back(), '1');
    const auto serial = reliable[0].substr(6, reliable[0].size() - 8);
    EXPECT_EQ(lossy[0], "pos TR_1 1 320 " + serial);
  }
  source_->set_paused(true);
  // The pointer's own thread tells the pause on its own time.
  ASSERT_TRUE(quelby::testing::eventually([&] {
    std::lock_guard lock(mu);
    return lossy.size() >= 2;
  })) << "the pause was never told";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(lossy.size(), 2u);
    EXPECT_EQ(lossy[1], "pos TR_1 0 0 0");
  }
  source_->resend_pointer_shape();
  std::lock_guard lock(mu);
  EXPECT_EQ(reliable.size(), 2u);
}

}  // namespace
}  // namespace quelby::publisher

namespace quelby::publisher {
namespace {

// Making a source changes how the whole program answers a write into a pipe whose reader has gone:
// the test program's check of such writes is off for every later test (an ignored signal is never
// raised, so never counted), and every program started after it, here and in the publisher's
// callers, begins with SIGPIPE ignored, which exec keeps.
TEST_F(X11SourceTest, MakingASourceLeavesTheProgramsBrokenPipeHandlingAsItWas) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
  start_source();
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_TRUE(after.sa_handler == before.sa_handler)
      << "SIGPIPE's disposition changed from " << (before.sa_handler == SIG_DFL ? "the default" : "a handler")
      << " to " << (after.sa_handler == SIG_IGN ? "ignored" : "something else");
  ::sigaction(SIGPIPE, &before, nullptr);
}

// The window feed writes frames into the encoder's input; an encoder that has ended (killed at a
// switch of window, or failed) leaves it a pipe with no reader, and that write fails with EPIPE
// without raising SIGPIPE anywhere, so no program that links the feed has to ignore the signal.
TEST_F(X11SourceTest, AWindowFeedWhoseEncoderHasGoneEndsWithoutRaisingSigpipe) {
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  if (now.sa_handler == SIG_IGN) GTEST_SKIP() << "this test program was started with SIGPIPE ignored: nothing to count";
  int screen_number = 0;
  xcb_connection_t* conn = platform::connect_x11(nullptr, &screen_number);
  ASSERT_EQ(xcb_connection_has_error(conn), 0);
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  const std::uint32_t window = xcb_generate_id(conn);
  // Mapped at once, without a window manager's say, so that the feed's first grab finds it viewable.
  const std::uint32_t values[] = {screens.data->white_pixel, 1};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screens.data->root, 10, 10, 64, 64, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screens.data->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(conn, window);
  std::free(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr));

  int encoder_input[2];
  ASSERT_EQ(::pipe2(encoder_input, O_CLOEXEC), 0);
  const unsigned long raised_before = quelby::testing::broken_pipe_writes();
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    feed_window_pixmap(std::getenv("DISPLAY"), window, 64, 64, 1'000'000'000 / 30, encoder_input[1], stop, nullptr);
  });
  // A frame arrives, so the feed runs; then the encoder goes, and the feed's next write meets no reader.
  const bool fed = quelby::testing::ready_within(encoder_input[0]);
  ::close(encoder_input[0]);
  if (!fed) stop = true;
  feed.join();
  xcb_disconnect(conn);
  ASSERT_TRUE(fed) << "the feed wrote no frame of the window";
  EXPECT_EQ(quelby::testing::broken_pipe_writes() - raised_before, 0u)
      << "the feed's write into an encoder that had gone raised SIGPIPE";
}

}  // namespace
}  // namespace quelby::publisher
