// The window filter, lists, display lookup, popup rules, popup painting, grab encoding and the
// codec check over a desktop scripted by the test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "host/foundation/unicode.hpp"
#include "panestream-helper/cast_session.hpp"
#include "panestream-helper/enumerate.hpp"
#include "panestream-helper/fake_desktop_for_tests.hpp"
#include "panestream-helper/grab.hpp"
#include "panestream-helper/session_probes.hpp"
#include "platform/process_facts.hpp"
#include "platform/sessions.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pid_namespace.hpp"

namespace quelby::panestream {
namespace {

using test::FakeDesktop;
using test::FakeWindow;

FakeWindow window(WindowHandle handle, WindowBounds bounds = {0, 0, 100, 100}) {
  FakeWindow w;
  w.handle = handle;
  w.bounds = bounds;
  w.pid = static_cast<std::uint32_t>(getpid());
  return w;
}

TEST(WindowFilterTest, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(FakeWindow&)> change;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"plain", [](FakeWindow&) {}, true},
      {"hidden", [](FakeWindow& w) { w.visible = false; }, false},
      {"minimised", [](FakeWindow& w) { w.iconic = true; }, false},
      {"cloaked", [](FakeWindow& w) { w.cloaked = true; }, false},
      {"cloak unreadable", [](FakeWindow& w) { w.cloaked = std::nullopt; }, true},
      {"tool", [](FakeWindow& w) { w.ex_style = ws_ex_toolwindow; }, false},
      {"no-activate", [](FakeWindow& w) { w.ex_style = ws_ex_noactivate; }, false},
      {"owned", [](FakeWindow& w) { w.owner = 9; }, false},
      {"owned app window", [](FakeWindow& w) { w.owner = 9; w.ex_style = ws_ex_appwindow | ws_ex_toolwindow; }, true},
      {"desktop", [](FakeWindow& w) { w.class_name = "Progman"; }, false},
      {"worker", [](FakeWindow& w) { w.class_name = "WorkerW"; }, false},
      {"taskbar", [](FakeWindow& w) { w.class_name = "Shell_TrayWnd"; }, false},
      {"second taskbar", [](FakeWindow& w) { w.class_name = "Shell_SecondaryTrayWnd"; }, false},
      {"taskbar in other case", [](FakeWindow& w) { w.class_name = "shell_traywnd"; }, true},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    desktop.windows = {window(5), window(9)};
    c.change(desktop.windows[0]);
    EXPECT_EQ(is_listable_window(desktop, 5), c.listed) << c.name;
  }
  FakeDesktop desktop;
  desktop.windows = {window(-2)};
  EXPECT_TRUE(is_listable_window_id(desktop, 0xFFFFFFFE));  // ids sign-extend into handles
  EXPECT_FALSE(is_listable_window_id(desktop, 0));
}

TEST(WindowListTest, OrderSizesFactsAndActiveWindow) {
  FakeDesktop desktop;
  desktop.windows = {window(1, {-50, -20, 39, 200}), window(2, {-1920, 0, 40, 40}), window(3), window(4),
                     window(5)};
  desktop.windows[1].title = "Left monitor";
  desktop.windows[2].visible = false;
  desktop.windows[3].title = "Other";
  // A process that cannot be opened has no facts; without a title its window is left out.
  desktop.windows[4].pid = 0x7FFFFFF0;
  desktop.windows[4].title = "";
  desktop.foreground = 4;
  const auto entries = list_windows(desktop);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["id"], 2);
  EXPECT_EQ(entries[0]["x"], -1920);
  EXPECT_EQ(entries[0]["z"], 0);
  EXPECT_EQ(entries[1]["id"], 4);
  EXPECT_EQ(entries[1]["z"], 1);
  auto self = platform::process_image_path(getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(entries[0]["app"], file_stem(*self));
  EXPECT_EQ(entries[0]["application_id"], "windows:path:" + foundation::unicode_lower(*self));
  EXPECT_EQ(entries[0]["process_identity"], entries[1]["process_identity"]);
  EXPECT_EQ(active_window_id(desktop, entries), 4u);
  desktop.foreground = 3;  // not listed
  EXPECT_EQ(active_window_id(desktop, entries), 0u);
}

// A window names its process by the id that process's own getpid() gave, this namespace's: under an
// outer namespace's /proc (a container without a /proc of its own) that id is another process there.
// The window's facts and its level are those of its own process, read by the id /proc shows for it.
// Before, the window of this test (the namespace's first process, 1) was read as the machine's first.
TEST(WindowListTest, AWindowsProcessIsReadByTheIdProcShowsForIt) {
  for (const auto& row : quelby::testing::said_with_and_without_pidfds([] {
         FakeDesktop desktop;
         desktop.windows = {window(1)};
         desktop.windows[0].title = "Contained";
         const auto entries = list_windows(desktop);
         std::error_code ec;
         const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
         const auto level = window_process_integrity(desktop.windows[0].pid);
         const auto own = process_integrity(platform::this_process_id_as_proc_shows_it());
         std::string said = entries.size() == 1 && entries[0]["app"] == file_stem(self) ? "its own program"
                            : entries.size() == 1 ? "the program " + entries[0]["app"].get<std::string>()
                                                  : "no window";
         return said + (level && level == own ? ", its own level" : ", another level");
       })) {
    SCOPED_TRACE(row.trace());
    if (!row.skipped.empty()) GTEST_SKIP() << row.skipped;
    EXPECT_EQ(row.said, "its own program, its own level");
  }
}

TEST(WindowListTest, FileStemsAndProcessIdentities) {
  for (auto [path, stem] : std::vector<std::pair<std::string, std::string>>{
           {"/usr/bin/xterm", "xterm"}, {"/opt/app/tool.v2.exe", "tool.v2"}, {"/home/u/.hidden", ".hidden"},
           {"/", ""}, {"/usr/..", ""}}) {
    EXPECT_EQ(file_stem(path), stem) << path;
  }
  EXPECT_EQ(process_identity_text(platform::filetime_unix_epoch + 17000000000000000ull), "1700000000");
  EXPECT_EQ(process_identity_text(platform::filetime_unix_epoch + 17000000002500000ull), "1700000000.25");
}

TEST(DisplayListTest, PrimaryFirstAndLookups) {
  FakeDesktop desktop;
  EXPECT_FALSE(find_display(desktop, 0, false));
  desktop.monitors = {{11, {{-1280, -200, 1280, 1024}, false, "LEFT", std::nullopt, 144.0}},
                      {12, {{0, 0, 1920, 1080}, true, "MAIN", "monitor-interface", std::nullopt}}};
  const auto displays = enumerate_displays(desktop);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].id, 12u);
  EXPECT_EQ(displays[0].display_identity, "monitor-interface");
  EXPECT_EQ(displays[1].display_identity, "LEFT");
  EXPECT_DOUBLE_EQ(displays[1].dpi_scale, 1.5);
  const auto entries = display_entries(displays);
  EXPECT_EQ(entries[1].dump(),
            R"({"display_identity":"LEFT","dpi_scale":1.5,"height":1024,"id":11,"primary":false,"scale":1.0,"width":1280,"x":-1280,"y":-200})");
  EXPECT_EQ(find_display(desktop, 11, true)->id, 11u);
  EXPECT_FALSE(find_display(desktop, 99, true));
  EXPECT_EQ(find_display(desktop, 99, false)->id, 12u);
  desktop.monitors[1].info.primary = false;  // none primary: the system's order
  EXPECT_EQ(find_display(desktop, 99, false)->id, 11u);
}

TEST(PopupTest, ChainsAndRelatedPopups) {
  EXPECT_FALSE(chain_reaches({}, 1));
  EXPECT_TRUE(chain_reaches({{7, false, true}, {1, true, false}}, 1));
  EXPECT_FALSE(chain_reaches({{7, true, true}, {1, true, false}}, 1));   // a framed link stops the walk
  EXPECT_FALSE(chain_reaches({{7, false, false}, {1, true, false}}, 1));  // so does a non-transient one

  struct Case {
    const char* name;
    std::function<void(FakeDesktop&)> change;
    bool related;
  };
  const std::vector<Case> cases = {
      {"menu over the target", [](FakeDesktop&) {}, true},
      {"menu beside the target", [](FakeDesktop& d) { d.windows[0].bounds = WindowBounds{500, 0, 50, 50}; }, false},
      {"dialog", [](FakeDesktop& d) { d.windows[0].class_name = dialog_class; }, false},
      {"captioned", [](FakeDesktop& d) { d.windows[0].style = ws_caption; }, false},
      {"other process", [](FakeDesktop& d) { d.windows[0].pid = 2; }, false},
      {"target disabled", [](FakeDesktop& d) { d.windows[1].enabled = false; }, false},
      {"topmost tooltip", [](FakeDesktop& d) { d.windows[0].class_name = "tooltips"; d.windows[0].ex_style = ws_ex_topmost; }, true},
      {"plain owned window", [](FakeDesktop& d) { d.windows[0].class_name = "tooltips"; d.windows[0].ex_style = 0; }, false},
      {"menu of the focus window", [](FakeDesktop& d) { d.windows[0].owner = 0; d.foreground = 1; }, true},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    FakeWindow menu = window(2, {50, 50, 80, 120});
    menu.class_name = menu_class;
    menu.style = 0;
    menu.owner = 1;
    desktop.windows = {menu, window(1, {0, 0, 200, 200})};
    c.change(desktop);
    EXPECT_EQ(is_related_popup(desktop, 2, 1, {0, 0, 200, 200}), c.related) << c.name;
  }
}

TEST(PopupTest, PopupsAboveTheTargetLowestFirstAtMostFour) {
  FakeDesktop desktop;
  for (WindowHandle h = 10; h < 16; ++h) {
    FakeWindow popup = window(h, {10, 10, 20, 20});
    popup.class_name = menu_class;
    popup.style = 0;
    popup.owner = 1;
    desktop.windows.push_back(popup);
  }
  desktop.windows.push_back(window(1, {0, 0, 200, 200}));
  FakeWindow below = desktop.windows[0];
  below.handle = 20;
  desktop.windows.push_back(below);
  const auto popups = popups_above(desktop, 1, {0, 0, 200, 200});
  ASSERT_EQ(popups.size(), 4u);
  EXPECT_EQ(popups[0].window, 13);
  EXPECT_EQ(popups[3].window, 10);
}

OwnedFrame solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> bgra) {
  OwnedFrame frame{{}, width, height};
  for (std::uint32_t i = 0; i < width * height; ++i) frame.pixels.insert(frame.pixels.end(), bgra.begin(), bgra.end());
  return frame;
}

TEST(PopupTest, PaintingIsPremultipliedSourceOverClippedToTheWindow) {
  OwnedFrame base = solid(4, 4, {200, 100, 50, 255});
  paint_popups(base, 100, 100,
               {{solid(2, 2, {0, 0, 255, 255}), 99, 99},      // opaque, half outside the window
                {solid(2, 2, {0, 0, 0, 128}), 102, 102},      // a half-transparent shadow
                {solid(2, 2, {9, 9, 9, 255}), 300, 300}});    // entirely outside
  auto at = [&](int x, int y) {
    const auto* p = base.pixels.data() + (y * 4 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(at(1, 1), (std::array<int, 4>{200, 100, 50, 255}));
  EXPECT_EQ(at(2, 2), (std::array<int, 4>{100, 50, 25, 255}));  // (127 × d + 127) / 255
  EXPECT_EQ(at(3, 3), (std::array<int, 4>{100, 50, 25, 255}));
}

TEST(GrabTest, PopupsAllOrNoneAndAFailedCaptureStartsAFreshContext) {
  FakeDesktop desktop;
  FakeWindow first = window(10, {0, 0, 10, 10});
  FakeWindow second = window(11, {5, 5, 10, 10});
  second.delivers = false;
  desktop.windows = {second, first};
  std::unique_ptr<GrabContext> context;
  const std::uint64_t serial = grab_device(context).serial;
  OwnedFrame base = solid(20, 20, {1, 2, 3, 255});
  const OwnedFrame original = base;
  composite_popups(desktop, context, base, 0, 0, {{10, {0, 0, 10, 10}}, {11, {5, 5, 10, 10}}});
  EXPECT_EQ(base.pixels, original.pixels);
  EXPECT_NE(grab_device(context).serial, serial);

  auto item = desktop.capture_item_for_window(11);
  auto failed = capture_one_frame(context, **item, false, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  EXPECT_EQ(failed.error(), "capture produced no frame");
  EXPECT_EQ(context, nullptr);

  desktop.windows[0].delivers = true;
  composite_popups(desktop, context, base, 0, 0, {{10, {0, 0, 10, 10}}, {11, {5, 5, 10, 10}}});
  EXPECT_NE(base.pixels, original.pixels);
}

TEST(GrabTest, EncodedSizesLimitsAndAlpha) {
  OwnedFrame huge{{}, 8001, 4000};
  EXPECT_EQ(encode_grab(huge, 0, true, false).error(), "capture exceeds pixel limit");
  struct Case {
    std::uint32_t width, height, edge, out_width, out_height;
  };
  for (const auto& c : std::vector<Case>{{3840, 2160, 1600, 1600, 900}, {1200, 700, 1600, 1200, 700},
                                         {5000, 1, 1600, 1600, 1}, {3, 3, 0, 3, 3}}) {
    auto image = encode_grab(solid(c.width, c.height, {0, 0, 0, 40}), c.edge, false, false);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->format, "PNG");
    EXPECT_EQ(image->width, c.out_width);
    EXPECT_EQ(image->height, c.out_height);
    EXPECT_EQ(std::string(image->bytes.begin() + 1, image->bytes.begin() + 4), "PNG");
  }
  auto kept = encode_grab(solid(2, 1, {10, 20, 30, 40}), 0, true, false);
  EXPECT_EQ(kept->bytes, (std::vector<std::uint8_t>{30, 20, 10, 40, 30, 20, 10, 40}));
  auto opaque = encode_grab(solid(1, 1, {10, 20, 30, 40}), 0, true, true);
  EXPECT_EQ(opaque->bytes, (std::vector<std::uint8_t>{30, 20, 10, 255}));
}

TEST(CastSessionTest, CodecNamesAndPointerFractions) {
  for (const char* ok : {R"({})", R"({"codec":null})", R"({"codec":"H264"})", R"({"codec":"Video/H264"})",
                         R"({"codec":"avc"})", R"({"codec":"H.264"})"}) {
    EXPECT_TRUE(check_cast_codec(nlohmann::json::parse(ok))) << ok;
  }
  EXPECT_EQ(check_cast_codec(nlohmann::json::parse(R"({"codec":"HEVC"})")).error(), "unsupported cast codec hevc");
  EXPECT_EQ(check_cast_codec(nlohmann::json::parse(R"({"codec":264})")).error(), "cast codec must be a string");
  EXPECT_EQ(pointer_fraction(0, 0, 1920), 0.0);
  EXPECT_EQ(pointer_fraction(1919, 0, 1920), 0.9995);
  EXPECT_EQ(pointer_fraction(1079, 0, 1080), 0.9991);
  EXPECT_EQ(pointer_fraction(-1000, -1920, 1920), 0.4792);
  for (auto [name, shape] : std::vector<std::pair<const char*, const char*>>{
           {"left_ptr", "default"}, {"xterm", "text"}, {"hand2", "pointer"}, {"watch", "wait"},
           {"left_ptr_watch", "progress"}, {"crosshair", "crosshair"}, {"fleur", "move"},
           {"sb_h_double_arrow", "ew-resize"}, {"sb_v_double_arrow", "ns-resize"}, {"bottom_right_corner", "nwse-resize"},
           {"top_right_corner", "nesw-resize"}, {"not-allowed", "not-allowed"}, {"question_arrow", "help"}}) {
    EXPECT_EQ(shape_for_cursor_name(name), shape) << name;
  }
  EXPECT_EQ(shape_for_cursor_name("my-app-cursor"), std::nullopt);
}

class ElevationTest : public testing::MachineRootTest {};

TEST_F(ElevationTest, WindowsOfHigherProcessesAreElevated) {
  const pid_t self = getpid();
  const pid_t parent = getppid();
  FakeDesktop desktop;
  desktop.windows = {window(1), window(2), window(3)};
  desktop.windows[1].pid = static_cast<std::uint32_t>(parent);
  desktop.windows[2].pid = 0;
  platform::SessionsRecord record;
  record.integrity[platform::RecordedProcess::of(self)] = platform::integrity_medium;
  record.integrity[platform::RecordedProcess::of(parent)] = platform::integrity_high;
  ASSERT_TRUE(platform::write_sessions_record(record));
  EXPECT_FALSE(any_window_elevated(desktop, {}));
  EXPECT_FALSE(any_window_elevated(desktop, {1, 0}));
  EXPECT_TRUE(any_window_elevated(desktop, {1, 2}));
  EXPECT_TRUE(any_window_elevated(desktop, {3}));  // no process id
}

TEST_F(ElevationTest, RefusalsFollowTheSessionAndDesktop) {
  struct Case {
    std::uint32_t session;
    std::optional<std::string> input, thread;
    std::optional<bool> locked;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {1, "Default", "Default", false, std::nullopt},
      {1, "DEFAULT", "Default", false, std::nullopt},
      {1, "Winlogon", "Default", false, "secure_desktop"},
      {1, std::nullopt, "Default", false, "secure_desktop"},
      {1, "Default", "Default", true, "secure_desktop"},
      {0, "Default", "Default", false, "not_interactive_session"},
      {0, "AgentScreen", "AgentScreen", false, std::nullopt},
      {0, "Winlogon", "Winlogon", false, "not_interactive_session"},
      {0, "AgentScreen", "Other", false, "not_interactive_session"},
  };
  for (const auto& c : cases) {
    platform::SessionsRecord record;
    record.default_session = c.session;
    record.input_desktop = c.input;
    record.thread_desktop = c.thread;
    record.sessions[1].locked = c.locked;
    ASSERT_TRUE(platform::write_sessions_record(record));
    EXPECT_EQ(session_refusal(), c.refusal) << c.session << " " << c.input.value_or("none");
    EXPECT_EQ(require_interactive_session().has_value(), c.refusal != "not_interactive_session");
  }
}

}  // namespace
}  // namespace quelby::panestream
