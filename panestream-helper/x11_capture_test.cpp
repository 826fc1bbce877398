// The built helper on a private X server (1920x1080, openbox) with windows of a small test client
// and xterm: window and display lists, the session report, casts decoded by ffmpeg, the local
// cursor, grabs, and the session and power records of the machine root.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "host/foundation/unicode.hpp"
#include "panestream-helper/helper_program_for_tests.hpp"
#include "platform/power_requests.hpp"
#include "platform/sessions.hpp"
#include "testing/eventually.hpp"
#include "testing/held_display.hpp"
#include "testing/machine_root_fixture.hpp"
#include "platform/x11_connection.hpp"
#include "testing/private_display.hpp"

namespace quelby::panestream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The test client's windows; they live until the client is dropped.
class TestClient {
 public:
  // A loaded machine is given far longer than a quiet one needs to map and paint the windows.
  static constexpr auto kReadyLimit = 60s;

  explicit TestClient(std::vector<std::string> windows) {
    platform::ProcessOptions options;
    options.program = PANESTREAM_TEST_CLIENT_PATH;
    options.args = windows;
    options.stdin_target = platform::StdioTarget::pipe();
    options.stdout_target = platform::StdioTarget::pipe();
    auto started = platform::start_process(options);
    if (!started) throw std::runtime_error("cannot start the test client");
    process_ = std::move(*started);
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    std::istringstream ids(next_line(deadline));
    for (std::uint32_t id = 0; ids >> id;) ids_.push_back(id);
    // Ready once the window manager manages every managed window and every window is painted.
    for (std::size_t i = 0; i < windows.size() && i < ids_.size(); ++i) {
      if (windows[i].starts_with("popup:")) continue;
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", ids_[i]);
      while (std::chrono::steady_clock::now() < deadline &&
             run_tool("/usr/bin/wmctrl", {"-l"}).value_or("").find(hex) == std::string::npos) {
        std::this_thread::sleep_for(50ms);
      }
    }
    std::set<std::uint32_t> unpainted(ids_.begin(), ids_.end());
    while (!unpainted.empty()) {
      const std::string line = next_line(deadline);
      if (line.empty()) break;
      if (line.starts_with("painted ")) unpainted.erase(static_cast<std::uint32_t>(std::stoul(line.substr(8))));
    }
  }
  ~TestClient() { close(); }
  void close() {
    if (process_.stdin_pipe() >= 0) {
      process_.close_stdin();
      (void)process_.wait_for(quelby::testing::eventually_limit);
    }
  }
  std::uint32_t id(std::size_t index) const { return ids_.at(index); }
  pid_t pid() const { return process_.pid(); }

 private:
  // The client's next line; empty when none came before the deadline.
  std::string next_line(std::chrono::steady_clock::time_point deadline) {
    std::string line;
    for (char c = 0;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{process_.stdout_pipe(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
      if (::read(process_.stdout_pipe(), &c, 1) != 1) return {};
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  platform::Process process_;
  std::vector<std::uint32_t> ids_;
};

struct Unit {
  bool key = false;
  std::int64_t pts_ns = 0;
  std::vector<std::uint8_t> bytes;
};

// Reads the helper's output during a cast: every unit is kept (units can come before the
// "cast_started" line), every other line too, and waits are bounded.
class CastWatch {
 public:
  explicit CastWatch(HelperProgram& helper) : helper_(helper) {}

  // The next line of this type after those of this type already returned; null when none came in
  // time. Each type is followed on its own: lines that different threads of the helper write (the
  // cast's start and its cursor watcher's reports, say) may come in either order.
  json next(std::string_view type, std::chrono::milliseconds limit = quelby::testing::eventually_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t& cursor = line_cursors_[std::string(type)];
    for (;;) {
      for (; cursor < lines.size(); ++cursor) {
        if (lines[cursor]["type"] == type) return lines[cursor++];
      }
      if (std::chrono::steady_clock::now() >= deadline) return json();
      pump();
    }
  }

  // Waits until at least `total` units have come; false when they did not in time.
  bool wait_units(std::size_t total, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (units.size() < total && std::chrono::steady_clock::now() < deadline) pump();
    return units.size() >= total;
  }

  // Reads for a while, keeping everything.
  void drain(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) pump();
  }

  // Lines of a type that came from index `from` on.
  std::size_t count(std::string_view type, std::size_t from = 0) const {
    std::size_t n = 0;
    for (std::size_t i = from; i < lines.size(); ++i) n += lines[i]["type"] == type ? 1 : 0;
    return n;
  }

  std::vector<Unit> units;
  std::vector<json> lines;

 private:
  bool pump() {
    auto message = helper_.reader().next(200ms);
    if (!message) return false;
    auto value = json::parse(message->line);
    if (value["type"] == "nal") {
      units.push_back({value["key"].get<bool>(), value["pts_ns"].get<std::int64_t>(), message->payload});
    } else {
      lines.push_back(std::move(value));
    }
    return true;
  }

  HelperProgram& helper_;
  std::map<std::string, std::size_t, std::less<>> line_cursors_;
};

// The first window list that `wanted` accepts (or the last one after the suite's long bound): the
// window manager acts on a change in its own time.
json list_when(HelperProgram& helper, const std::function<bool(const json&)>& wanted) {
  json list;
  (void)quelby::testing::eventually(
      [&] {
        list = json::parse(helper.ask(R"({"cmd":"list"})"));
        return wanted(list);
      },
      quelby::testing::eventually_limit, 50ms);
  return list;
}

// The window list once it has `count` entries.
json list_until(HelperProgram& helper, std::size_t count) {
  return list_when(helper, [count](const json& list) { return list["windows"].size() == count; });
}

// Whether the deepest window the screen shows at (x, y) becomes `window` within 60 s: the window
// manager may keep a frame's own background over a new window for a while.
bool wait_until_shown_at(std::uint32_t window, int x, int y) {
  xcb_connection_t* conn = platform::connect_x11(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return false;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  bool shown = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       !shown && !xcb_connection_has_error(conn) && std::chrono::steady_clock::now() < deadline;) {
    xcb_window_t at = root;
    for (xcb_window_t child = root; child != XCB_WINDOW_NONE;) {
      at = child;
      auto* reply = xcb_translate_coordinates_reply(
          conn, xcb_translate_coordinates(conn, root, at, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)),
          nullptr);
      child = reply ? reply->child : xcb_window_t{XCB_WINDOW_NONE};
      std::free(reply);
    }
    shown = at == window;
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  xcb_disconnect(conn);
  return shown;
}

bool starts_with_sps(const std::vector<std::uint8_t>& unit) {
  return unit.size() > 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1 && (unit[4] & 0x1F) == 7;
}

class X11CaptureTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (!fs::exists("/usr/bin/openbox") || !fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "openbox or ffmpeg missing";
    ASSERT_TRUE(display_.start_with("1920x1080x24", true));
  }

  fs::path write_stream(const std::vector<Unit>& units) {
    const fs::path path = root() / "cast.h264";
    std::ofstream file(path, std::ios::binary);
    for (const auto& unit : units) file.write(reinterpret_cast<const char*>(unit.bytes.data()), static_cast<std::streamsize>(unit.bytes.size()));
    return path;
  }

  json probe(const fs::path& stream) {
    auto out = run_tool("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-show_entries",
                                             "stream=width,height,profile,nb_read_frames", "-of", "json", stream.string()});
    return out ? json::parse(*out)["streams"][0] : json();
  }

  // Y, U, V at (x, y) of the decoded picture number `frame`.
  std::array<int, 3> yuv_at(const fs::path& stream, int width, int height, int x, int y, int frame = 0) {
    const std::string raw = run_tool("/usr/bin/ffmpeg", {"-v", "error", "-i", stream.string(), "-vf",
                                                         "select=eq(n\\," + std::to_string(frame) + ")", "-frames:v", "1",
                                                         "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"})
                                .value_or("");
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    if (raw.size() < luma * 3 / 2) return {-1, -1, -1};
    const std::size_t chroma = static_cast<std::size_t>(y / 2) * (width / 2) + x / 2;
    return {static_cast<unsigned char>(raw[static_cast<std::size_t>(y) * width + x]),
            static_cast<unsigned char>(raw[luma + chroma]), static_cast<unsigned char>(raw[luma + luma / 4 + chroma])};
  }

  testing::PrivateDisplay display_;
};

TEST_F(X11CaptureTest, ListsWindowsInStackingOrderWithTheirProcessFacts) {
  TestClient client({"main:200:150:400:300:ff0000:First window", "main:300:200:300:200:00ff00:Second window",
                     "main:700:700:30:30:0000ff:Tiny", "tool:900:100:200:200:ffff00:Tool window",
                     "popup:250:200:120:150:00ffff"});
  ASSERT_EQ(std::system(("wmctrl -i -a " + std::to_string(client.id(0)) + " >/dev/null 2>&1").c_str()), 0);
  HelperProgram helper;
  json list = list_when(helper, [&](const json& l) { return l["active"] == client.id(0) && l["windows"].size() == 2; });
  ASSERT_EQ(list["type"], "windows");
  std::vector<std::string> titles;
  for (const auto& entry : list["windows"]) {
    titles.push_back(entry["title"]);
    EXPECT_EQ(entry["z"], titles.size() - 1);
    EXPECT_GE(entry["width"].get<int>(), 40);
  }
  // Only the normal windows; the raised one first; not the 30-pixel, tool or popup windows.
  ASSERT_EQ(titles, (std::vector<std::string>{"First window", "Second window"}));
  const auto& first = list["windows"][0];
  EXPECT_EQ(first["id"], client.id(0));
  EXPECT_EQ(first["pid"], client.pid());
  EXPECT_EQ(first["app"], "panestream_xcb_test_client");
  // Program paths are compared without regard to letter case, so the id carries the lower-case path.
  EXPECT_EQ(first["application_id"], "windows:path:" + foundation::unicode_lower(PANESTREAM_TEST_CLIENT_PATH));
  EXPECT_FALSE(first["process_identity"].get<std::string>().empty());
  EXPECT_EQ(first["process_identity"], list["windows"][1]["process_identity"]);
  EXPECT_EQ(list["active"], client.id(0));
  // The frame includes the decorations around the client area.
  EXPECT_GT(first["height"].get<int>(), 300);
  EXPECT_LE(first["y"].get<int>(), 150);

  ASSERT_EQ(std::system(("xdotool windowminimize " + std::to_string(client.id(0))).c_str()), 0);
  list = list_until(helper, 1);
  ASSERT_EQ(list["windows"].size(), 1u);
  EXPECT_EQ(list["windows"][0]["title"], "Second window");

  // A window on another desktop is cloaked: not listed.
  ASSERT_EQ(std::system(("wmctrl -i -r " + std::to_string(client.id(1)) + " -t 1").c_str()), 0);
  EXPECT_EQ(list_until(helper, 0)["windows"].size(), 0u);
}

// Another program holds the display's server from before the helper starts (each handshake goes
// unanswered) or once the helper has listed the windows (its questions go unanswered): the built
// helper ends within the display's bound, saying why, instead of waiting for as long as the hold
// lasts with its session.
TEST_F(X11CaptureTest, TheHelperEndsSayingWhyWhenAnotherProgramHoldsItsDisplay) {
  for (const bool before_it_starts : {true, false}) {
    SCOPED_TRACE(before_it_starts ? "held before the helper started" : "held once it had listed the windows");
    testing::ServerHolder holder(display_.name());
    ASSERT_TRUE(holder.usable());
    if (before_it_starts) {
      ASSERT_TRUE(holder.hold());
    }
    platform::ProcessOptions options;
    options.program = PANESTREAM_HELPER_PATH;
    options.stdout_target = platform::StdioTarget::pipe();
    std::string listed;
    const auto run = testing::run_to_its_end(
        options, root() / (before_it_starts ? "before.txt" : "after.txt"), [&](platform::Process& helper) {
          const std::string list = "{\"cmd\":\"list\"}\n";
          if (!before_it_starts) {
            ASSERT_GT(quelby::testing::write_without_sigpipe(helper.stdin_pipe(), list.data(), list.size()), 0);
            test::OutputReader reader(helper.stdout_pipe());
            auto answer = reader.next();
            listed = answer ? answer->line : "<no answer>";
            ASSERT_TRUE(holder.hold());
          }
          ASSERT_GT(quelby::testing::write_without_sigpipe(helper.stdin_pipe(), list.data(), list.size()), 0);
        });
    if (!before_it_starts) {
      EXPECT_NE(listed.find("\"type\":\"windows\""), std::string::npos) << listed;
    }
    ASSERT_TRUE(run.ended) << "the helper outlasted the hold:\n" << run.errors;
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.errors.find("panestream-helper" + testing::held_display_words()), std::string::npos)
        << run.errors;
  }
}

TEST_F(X11CaptureTest, ListsMonitorsPrimaryFirst) {
  ASSERT_EQ(std::system("xrandr --setmonitor Left 960/169x1080/286+0+0 none && "
                        "xrandr --setmonitor Right 960/254x1080/286+960+0 none && xrandr --output screen --primary"),
            0);
  HelperProgram helper;
  auto displays = json::parse(helper.ask(R"({"cmd":"list_displays"})"))["displays"];
  ASSERT_EQ(displays.size(), 3u);
  EXPECT_EQ(displays[0]["primary"], true);
  EXPECT_EQ(displays[0]["width"], 1920);
  std::map<std::string, json> by_name;
  for (const auto& display : displays) by_name[display["display_identity"]] = display;
  EXPECT_EQ(by_name["Left"]["x"], 0);
  EXPECT_EQ(by_name["Left"]["width"], 960);
  EXPECT_DOUBLE_EQ(by_name["Left"]["dpi_scale"].get<double>(), 960 * 25.4 / 169 / 96);
  EXPECT_EQ(by_name["Right"]["x"], 960);
  EXPECT_DOUBLE_EQ(by_name["Right"]["scale"].get<double>(), 1.0);
}

TEST_F(X11CaptureTest, MonitorCastEndsOnceWhenTheMonitorGoesAway) {
  ASSERT_EQ(std::system("xrandr --setmonitor Main 1280/338x1080/286+0+0 none && "
                        "xrandr --setmonitor Side 640/169x480/127+1280+0 none && xrandr --output screen --primary"),
            0);
  HelperProgram helper;
  std::string side;
  const auto displays = json::parse(helper.ask(R"({"cmd":"list_displays"})"));
  for (const auto& display : displays["displays"]) {
    if (display["display_identity"] == "Side") side = display["id"].dump();
  }
  ASSERT_FALSE(side.empty()) << displays.dump();
  CastWatch watch(helper);
  helper.send(R"({"cmd":"start_cast","fps":10,"max_px":0,"id":)" + side + "}\n");
  auto started = watch.next("cast_started");
  EXPECT_EQ(started["w"], 640);
  EXPECT_EQ(started["h"], 480);
  ASSERT_TRUE(watch.wait_units(1));
  ASSERT_EQ(std::system("xrandr --delmonitor Side"), 0);
  // The error is awaited, however late a loaded machine tells it; then a while more shows it once.
  EXPECT_EQ(watch.next("cast_error")["error"], "the captured window or display went away");
  watch.drain(1500ms);
  EXPECT_EQ(watch.count("cast_error"), 1u);
}

TEST_F(X11CaptureTest, SessionReportAndPermissionsFollowTheSessionsRecord) {
  struct Case {
    std::function<void(platform::SessionsRecord&)> change;
    std::string session;
    std::string permission;
    std::string watch;
  };
  const std::vector<Case> cases = {
      {[](auto&) {},
       R"({"agent_screen":false,"connected":true,"console_session_id":1,"input_desktop":"Default","integrity":8192,"interactive":true,"locked":false,"session_id":1,"type":"session","ui_access":false,)",
       R"({"granted":true,"locked":false,"type":"permission"})",
       R"({"granted":false,"locked":false,"reason":"unsupported","type":"permission"})"},
      {[](auto& r) { r.sessions[1].locked = true; },
       R"({"agent_screen":false,"connected":true,"console_session_id":1,"input_desktop":"Default","integrity":8192,"interactive":true,"locked":true,"session_id":1,"type":"session","ui_access":false,)",
       R"({"granted":true,"locked":true,"type":"permission"})",
       R"({"granted":false,"locked":true,"reason":"unsupported","type":"permission"})"},
      {[](auto& r) { r.default_session = 0; r.console_session = 0xFFFFFFFF; },
       R"({"agent_screen":false,"connected":false,"console_session_id":4294967295,"input_desktop":"Default","integrity":8192,"interactive":false,"locked":false,"session_id":0,"type":"session","ui_access":false,)",
       R"({"granted":false,"locked":false,"reason":"not_interactive_session","type":"permission"})",
       R"({"granted":false,"locked":false,"reason":"unsupported","type":"permission"})"},
      {[](auto& r) { r.default_session = 0; r.input_desktop = r.thread_desktop = "AgentScreen"; },
       R"({"agent_screen":true,"connected":false,"console_session_id":1,"input_desktop":"AgentScreen","integrity":8192,"interactive":false,"locked":false,"session_id":0,"type":"session","ui_access":false,)",
       R"({"granted":true,"locked":false,"type":"permission"})",
       R"({"granted":false,"locked":false,"reason":"unsupported","type":"permission"})"},
  };
  for (const auto& c : cases) {
    platform::SessionsRecord record;
    c.change(record);
    ASSERT_TRUE(platform::write_sessions_record(record));
    HelperProgram helper;
    // The integrity of a process the record does not name follows its account.
    record.integrity[platform::RecordedProcess::of(helper.process().pid())] = platform::integrity_medium;
    ASSERT_TRUE(platform::write_sessions_record(record));
    const std::string session = helper.ask(R"({"cmd":"session"})");
    EXPECT_EQ(session.substr(0, c.session.size()), c.session);
    EXPECT_NE(session.find(R"("user_sid":"S-1-5-)"), std::string::npos);
    EXPECT_EQ(helper.ask(R"({"cmd":"permission","request":true})"), c.permission);
    EXPECT_EQ(helper.ask(R"({"cmd":"watch_permission"})"), c.watch);
    EXPECT_EQ(json::parse(helper.ask(R"({"cmd":"axpermission"})"))["granted"], c.permission.find("not_interactive") == std::string::npos);
    if (c.permission.find("not_interactive") != std::string::npos) {
      for (const char* command : {R"({"cmd":"start_cast"})", R"({"cmd":"grab_display"})"}) {
        EXPECT_EQ(helper.ask(command), R"({"error":"capture unavailable: not_interactive_session","type":"error"})");
      }
    }
  }
}

TEST_F(X11CaptureTest, DisplayCastDecodesWithKeyFramesEveryTwoSecondsOfFrames) {
  TestClient client({"main:100:100:400:300:ff0000:Red"});
  HelperProgram helper;
  CastWatch watch(helper);
  helper.send(R"({"cmd":"start_cast","fps":10,"max_px":1280})" "\n");
  EXPECT_EQ(watch.next("cast_started").dump(),
            R"({"codec":"h264","cursor":"embedded","h":720,"id":0,"type":"cast_started","w":1280})");
  EXPECT_EQ(platform::list_power_requests().size(), 1u);
  ASSERT_TRUE(watch.wait_units(25));
  const std::vector<Unit> first(watch.units.begin(), watch.units.begin() + 25);
  EXPECT_TRUE(starts_with_sps(first[0].bytes));
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].key, i == 0 || i == 20) << i;
    if (i > 0) {
      EXPECT_GT(first[i].pts_ns, first[i - 1].pts_ns);
    }
  }
  EXPECT_TRUE(starts_with_sps(first[20].bytes));
  // keyframe and switch_codec each make the next unit a key frame.
  for (const char* command : {R"({"cmd":"keyframe"})", R"({"cmd":"switch_codec","codec":"Video/H264"})"}) {
    watch.drain(300ms);
    const std::size_t before = watch.units.size();
    helper.send(std::string(command) + "\n");
    ASSERT_TRUE(watch.wait_units(before + 1));
    // A unit already on its way may come first; one of the next two is the key frame.
    watch.wait_units(before + 2);
    EXPECT_TRUE(watch.units[before].key || watch.units[before + 1].key) << command;
  }
  EXPECT_EQ(watch.next("cast_started").dump(), R"({"codec":"h264","encoder_only":true,"h":720,"type":"cast_started","w":1280})");
  helper.send(R"({"cmd":"stop_cast"})" "\n");
  EXPECT_EQ(watch.next("cast_stopped").dump(), R"({"type":"cast_stopped"})");
  EXPECT_TRUE(platform::list_power_requests().empty());

  auto info = probe(write_stream(first));
  EXPECT_EQ(info["width"], 1280);
  EXPECT_EQ(info["height"], 720);
  EXPECT_EQ(info["profile"], "High");
  EXPECT_EQ(info["nb_read_frames"], "25");
}

TEST_F(X11CaptureTest, WindowCastShowsTheWindowAndEndsOnceWhenItCloses) {
  TestClient client({"main:300:200:400:300:ff0000:Red"});
  TestClient cover({"main:350:250:200:150:0000ff:Blue cover"});
  HelperProgram helper;
  CastWatch watch(helper);
  const std::string window = std::to_string(client.id(0));
  helper.send(R"({"cmd":"start_cast","fps":20,"max_px":0,"window":)" + window + "}\n");
  auto started = watch.next("cast_started");
  ASSERT_EQ(started["window"], client.id(0));
  const int width = started["w"], height = started["h"];
  ASSERT_TRUE(watch.wait_units(5));
  const auto stream = write_stream(watch.units);
  auto info = probe(stream);
  EXPECT_EQ(info["width"], width);
  EXPECT_EQ(info["height"], height);
  // The part under the blue window still shows red: pictures come from the window's own pixmap.
  const auto red = yuv_at(stream, width, height, width / 2, height / 2, 4);
  EXPECT_NEAR(red[0], 63, 3);
  EXPECT_NEAR(red[1], 102, 3);
  EXPECT_NEAR(red[2], 240, 3);

  // A resize keeps the encoded size.
  ASSERT_EQ(std::system(("xdotool windowsize " + window + " 600 500").c_str()), 0);
  const std::size_t before = watch.units.size();
  ASSERT_TRUE(watch.wait_units(before + 10));
  EXPECT_EQ(probe(write_stream(watch.units))["width"], width);

  client.close();
  EXPECT_EQ(watch.next("cast_error")["error"], "the captured window or display went away");
  watch.drain(1s);
  EXPECT_EQ(watch.count("cast_error"), 1u);
  const std::size_t ended = watch.units.size();
  helper.send(R"({"cmd":"keyframe"})" "\n");
  watch.drain(500ms);
  EXPECT_EQ(watch.units.size(), ended);
}

TEST_F(X11CaptureTest, SecondCastReplacesTheFirstAndClosedInputEndsTheHelper) {
  HelperProgram helper;
  CastWatch watch(helper);
  helper.send(R"({"cmd":"start_cast","fps":10})" "\n");
  ASSERT_FALSE(watch.next("cast_started").is_null());
  helper.send(R"({"cmd":"start_cast","fps":10,"max_px":640})" "\n");
  EXPECT_EQ(watch.next("cast_started")["w"], 640);
  EXPECT_EQ(watch.count("cast_stopped"), 0u);
  EXPECT_EQ(platform::list_power_requests().size(), 1u);
  helper.process().close_stdin();
  auto status = helper.process().wait_for(60s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
  EXPECT_TRUE(platform::list_power_requests().empty());
}

TEST_F(X11CaptureTest, LocalCursorReportsPointerMovesAndLeavesItOutOfThePicture) {
  TestClient client({"main:0:0:1920:1080:ff0000:Full"});
  ASSERT_TRUE(wait_until_shown_at(client.id(0), 960, 540));
  ASSERT_EQ(std::system("xdotool mousemove 960 540"), 0);
  HelperProgram helper;
  CastWatch watch(helper);
  helper.send(R"({"cmd":"start_cast","fps":10,"max_px":0,"pointer":1,"local_cursor":true})" "\n");
  EXPECT_EQ(watch.next("cast_started")["cursor"], "local");
  EXPECT_EQ(watch.next("pointer_shape")["serial"], 1);
  EXPECT_EQ(watch.next("pointer").dump(), R"({"serial":1,"type":"pointer","visible":true,"x":0.5,"y":0.5})");
  ASSERT_EQ(std::system("xdotool mousemove 1919 1079"), 0);
  EXPECT_EQ(watch.next("pointer").dump(), R"({"serial":1,"type":"pointer","visible":true,"x":0.9995,"y":0.9991})");
  // Nothing while the pointer stays still.
  const std::size_t still_from = watch.lines.size();
  watch.drain(1s);
  EXPECT_EQ(watch.count("pointer", still_from), 0u);
  ASSERT_EQ(std::system("xdotool mousemove 960 540"), 0);
  EXPECT_EQ(watch.next("pointer")["x"], 0.5);
  // A picture read with the pointer back in the middle: the cast reads, encodes and writes one
  // picture after the other, so the second unit written after that line was read after it. (The
  // units read up to here come before the line: it was read as soon as it came.)
  ASSERT_TRUE(watch.wait_units(watch.units.size() + 2));
  const auto stream = write_stream(watch.units);
  const int last = static_cast<int>(watch.units.size()) - 1;
  // Around the pointer every picture is the window's red only: the first one (read while the pointer
  // was in the middle too) as well as the last.
  for (int frame : {0, last}) {
    for (int d : {0, 4, 8}) {
      EXPECT_NEAR(yuv_at(stream, 1920, 1080, 960 + d, 540 + d, frame)[0], 63, 3) << "picture " << frame << ", " << d;
    }
  }
  helper.send(R"({"cmd":"cast_cursor","local":false})" "\n");
  EXPECT_EQ(watch.next("cast_cursor")["cursor"], "embedded");
}

TEST_F(X11CaptureTest, GrabsFitScaleAndKeepAlphaAndPopups) {
  TestClient client({"main:200:150:400:300:ff0000:Red", "argb:800:150:200:100:00ff00:Glass",
                     "popup:300:250:100:80:0000ff"});
  HelperProgram helper;
  struct Case {
    std::string command;
    std::string format;
    int width, height;
  };
  // A busy machine maps the windows late: grab them once the helper lists both.
  ASSERT_TRUE(quelby::testing::eventually(
      [&] {
        const auto listed = json::parse(helper.ask(R"({"cmd":"list"})"))["windows"];
        const auto lists = [&](std::uint32_t id) {
          return std::ranges::any_of(listed, [&](const json& entry) { return entry["id"] == id; });
        };
        return lists(client.id(0)) && lists(client.id(1));
      },
      quelby::testing::eventually_limit, 50ms))
      << "the windows were never listed";
  const std::string red = std::to_string(client.id(0));
  auto frame = [&](const std::string& command) {
    helper.send(command + "\n");
    auto message = helper.reader().next(60s);
    EXPECT_TRUE(message && json::parse(message->line)["type"] == "frame") << command << " -> "
                                                                          << (message ? message->line : "nothing");
    return message ? std::pair{json::parse(message->line), message->payload} : std::pair{json(), std::vector<std::uint8_t>{}};
  };
  auto [display, display_png] = frame(R"({"cmd":"grab_display"})");
  EXPECT_EQ(display["format"], "PNG");
  EXPECT_EQ(display["w"], 1600);
  EXPECT_EQ(display["h"], 900);
  EXPECT_NEAR(display["scale"].get<double>(), 1600.0 / 1920, 1e-9);
  ASSERT_GT(display_png.size(), 8u);
  EXPECT_EQ(display_png[1], 'P');

  const auto displays = json::parse(helper.ask(R"({"cmd":"list_displays"})"))["displays"];
  const std::string display_id = displays.at(0)["id"].dump();
  // Raw display grabs match the id exactly.
  EXPECT_EQ(helper.ask(R"({"cmd":"grab_display_pixels"})"), R"({"error":"no display 0","type":"error"})");
  auto [raw_display, raw_display_bytes] = frame(R"({"cmd":"grab_display_pixels","id":)" + display_id + "}");
  EXPECT_EQ(raw_display["w"], 1920);
  ASSERT_EQ(raw_display_bytes.size(), 1920u * 1080 * 4);
  bool all_opaque = true;
  for (std::size_t i = 3; i < raw_display_bytes.size(); i += 4) all_opaque = all_opaque && raw_display_bytes[i] == 255;
  EXPECT_TRUE(all_opaque);

  auto [small, small_png] = frame(R"({"cmd":"grab","max_px":100,"id":)" + red + "}");
  EXPECT_EQ(small["w"], 100);
  EXPECT_LT(small["scale"].get<double>(), 1.0);

  // The popup menu of the window is painted into its picture where it lies on screen.
  auto [window, pixels] = frame(R"({"cmd":"grab_pixels","id":)" + red + "}");
  const int width = window["w"];
  const int height = window["h"];
  ASSERT_EQ(pixels.size(), static_cast<std::size_t>(width) * height * 4);
  auto list = json::parse(helper.ask(R"({"cmd":"list"})"));
  json bounds;
  for (const auto& entry : list["windows"]) {
    if (entry["id"] == client.id(0)) bounds = entry;
  }
  ASSERT_FALSE(bounds.is_null());
  auto rgba_at = [&](int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y - bounds["y"].get<int>()) * width + (x - bounds["x"].get<int>())) * 4;
    return std::array<int, 4>{pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
  };
  EXPECT_EQ(rgba_at(350, 290), (std::array<int, 4>{0, 0, 255, 255}));  // the popup
  EXPECT_EQ(rgba_at(500, 400), (std::array<int, 4>{255, 0, 0, 255}));  // the window

  // A half-transparent window keeps its alpha in a window grab.
  auto [glass, glass_pixels] = frame(R"({"cmd":"grab_pixels","id":)" + std::to_string(client.id(1)) + "}");
  ASSERT_EQ(glass["type"], "frame");
  {
    const std::size_t centre = (static_cast<std::size_t>(glass["h"].get<int>() / 2) * glass["w"].get<int>() +
                                glass["w"].get<int>() / 2) * 4;
    EXPECT_EQ(glass_pixels.at(centre + 3), 128);
  }
  EXPECT_EQ(helper.ask(R"({"cmd":"grab","id":0})"), R"({"error":"window 0 not found","type":"error"})");
  EXPECT_EQ(helper.ask(R"({"cmd":"grab","id":null})"), R"({"error":"grab: missing id","type":"error"})");
  EXPECT_EQ(helper.ask(R"({"cmd":"grab_display","id":7,"exact":true})"), R"({"error":"no display 7","type":"error"})");
  EXPECT_EQ(json::parse(helper.ask(R"({"cmd":"grab_display","id":7,"max_px":0})"))["w"], 1920);
}

TEST_F(X11CaptureTest, AgentScreenCopyCastEndsWhenTheScreenGoesAway) {
  platform::SessionsRecord record;
  record.default_session = 0;
  record.input_desktop = record.thread_desktop = "AgentScreen";
  ASSERT_TRUE(platform::write_sessions_record(record));
  HelperProgram helper;
  EXPECT_EQ(helper.ask(R"({"cmd":"start_cast","window":0})"),
            R"({"error":"window 0: window capture is unavailable on the Agent's own screen","type":"error"})");
  CastWatch watch(helper);
  helper.send(R"({"cmd":"start_cast","fps":10,"id":99})" "\n");
  EXPECT_EQ(watch.next("cast_started")["id"], 99);
  // A still screen gives one unit, then nothing until it changes.
  ASSERT_TRUE(watch.wait_units(1));
  // A screen copy holds no power request.
  EXPECT_TRUE(platform::list_power_requests().empty());
  EXPECT_EQ(probe(write_stream(watch.units))["width"], 1280);
  record.input_desktop = "Winlogon";
  ASSERT_TRUE(platform::write_sessions_record(record));
  EXPECT_EQ(watch.next("cast_error")["error"], "the Agent's screen went away");
  // A screen-copy display grab still works while the Agent's screen is back.
  record.input_desktop = "AgentScreen";
  ASSERT_TRUE(platform::write_sessions_record(record));
  EXPECT_EQ(json::parse(helper.ask(R"({"cmd":"grab_display","max_px":0})"))["w"], 1920);
}

TEST_F(X11CaptureTest, LockChangeDuringACastWritesOneScreenState) {
  platform::SessionsRecord record;
  ASSERT_TRUE(platform::write_sessions_record(record));
  HelperProgram helper;
  CastWatch watch(helper);
  helper.send(R"({"cmd":"start_cast","fps":5})" "\n");
  EXPECT_EQ(watch.next("screen_state").dump(),
            R"({"locked":false,"physical":true,"remote_unlock":false,"type":"screen_state"})");
  record.sessions[1].locked = true;
  ASSERT_TRUE(platform::write_sessions_record(record));
  auto locked = watch.next("screen_state");
  EXPECT_EQ(locked["locked"], true);
  // "list" repeats the state the watcher reported.
  helper.send(R"({"cmd":"list"})" "\n");
  EXPECT_EQ(watch.next("screen_state")["locked"], true);
  const std::size_t from = watch.lines.size();
  watch.drain(2500ms);
  EXPECT_EQ(watch.count("screen_state", from), 0u);
}

}  // namespace
}  // namespace quelby::panestream
