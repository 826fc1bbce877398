#include "host/shell/tray.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/foundation/messages.hpp"
#include "host/shell/desktop_app.hpp"
#include "testing/machine_root_fixture.hpp"
#include "host/shell/command_dispatch.hpp"
#include "host/shell/setup_hook.hpp"
#include "host/shell/shell_app_handle.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/recording_shell.hpp"
#include "testing/shown_language.hpp"

namespace quelby::shell {
namespace {

using quelby::testing::RecordingShell;
using records::ActivityState;

constexpr ActivityState all_states[] = {ActivityState::idle,   ActivityState::observing,
                                        ActivityState::controlling, ActivityState::paused,
                                        ActivityState::unknown, ActivityState::waiting};

std::vector<std::string> ids(const std::vector<TrayMenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) out.push_back(item.id);
  return out;
}

struct Pixel {
  uint8_t r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

Pixel pixel(const TrayIcon& icon, int x, int y) {
  auto at = (static_cast<std::size_t>(y) * 36 + x) * 4;
  return {icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
}

records::Status snapshot(ActivityState state, std::vector<records::Activity> activities = {},
                         std::vector<std::string> unavailable = {}) {
  records::Status s;
  s.version = 1;
  s.state = state;
  s.activities = std::move(activities);
  for (const auto& text : unavailable) s.unavailable_items.push_back({std::nullopt, text});
  s.unavailable = std::move(unavailable);
  return s;
}

class TrayTest : public quelby::testing::MachineRootTest {
 protected:
  quelby::testing::KeptShownLanguage shown_language_;
  void SetUp() override {
    MachineRootTest::SetUp();
    shown_language_.show("en");
    reset();
  }
  void TearDown() override {
    reset();
    MachineRootTest::TearDown();
  }
  static void reset() {
    reset_native_copy_for_testing();
    set_tray_help_session(false);
    set_tray_low_space(false);
    take_pending_update_check();
  }
  manifest::ApplicationContext context_ =
      manifest::build_application_context(manifest::WebAssetTable{});
  RecordingShell app_;
};

TEST_F(TrayTest, MenuFollowsTheFlags) {
  auto plain = build_tray_menu(true);
  EXPECT_EQ(ids(plain), (std::vector<std::string>{"open", "check_update", "login", "quit"}));
  EXPECT_EQ(plain[0].text, "Open Quelby Host\xE2\x80\xA6");
  EXPECT_EQ(plain[1].text, "Check for Updates\xE2\x80\xA6");
  EXPECT_EQ(plain[2].kind, TrayMenuItem::Kind::Check);
  EXPECT_TRUE(plain[2].checked);
  EXPECT_FALSE(build_tray_menu(false)[2].checked);
  EXPECT_EQ(plain[3].accelerator, "CmdOrCtrl+Q");
  for (const auto& item : plain) EXPECT_TRUE(item.enabled);

  set_tray_help_session(true);
  set_tray_low_space(true);
  auto full = build_tray_menu(false);
  EXPECT_EQ(ids(full), (std::vector<std::string>{"stop_it_help", "low_space", "open",
                                                 "check_update", "login", "quit"}));
  EXPECT_EQ(full[0].text, "Stop IT help session");
  EXPECT_EQ(full[1].text, "This computer is low on space");
}

// What the page sends as labels never reaches the tray: the privacy line and the Stop item say
// what the program's own catalog says, in the language chosen.
TEST_F(TrayTest, PageTextsNeverReplaceTheTraysOwn) {
  shell::InvokeHandler dispatch = command_dispatcher(app_);
  app_.set_invoke_handler(dispatch);
  ASSERT_TRUE(build_tray(app_, {}));
  set_tray_help_session(true);
  const nlohmann::json swapped = {{"labels",
                                   {{"tray.controlling", "No Agent activity right now"},
                                    {"tray.stop_it_help", "Open Quelby Host\xE2\x80\xA6"},
                                    {"tray.open", "Stop IT help session"},
                                    {"tray.quit", "tsoH ylebuQ tiuQ"}}},
                                  {"language", "en"}};
  auto answer = app_.invoke("main", "set_native_copy", swapped.dump());
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->payload : "no answer");
  rebuild_tray(app_);
  auto menu = app_.tray("main")->menu;
  ASSERT_EQ(ids(menu).front(), "stop_it_help");
  EXPECT_EQ(menu.front().text, "Stop IT help session");
  EXPECT_EQ(menu[1].text, "Open Quelby Host\xE2\x80\xA6");
  EXPECT_EQ(menu.back().text, "Quit Quelby Host");
  EXPECT_EQ(native_copy_text("tray.controlling"), "Agent is using your computer");
  EXPECT_EQ(native_copy_text("tray.other"), "");

  // The language is the page's to choose; the words stay the catalog's.
  auto german = app_.invoke("main", "set_native_copy", R"({"labels":{"tray.quit":"Weiter"},"language":"de"})");
  ASSERT_TRUE(german && german->ok);
  menu = app_.tray("main")->menu;
  EXPECT_EQ(menu.front().text, "IT-Hilfesitzung beenden");
  EXPECT_EQ(menu.back().text, "Quelby Host beenden");
  EXPECT_EQ(native_copy_text("tray.controlling"), "Ein Agent bedient Ihren Computer");
}

TEST_F(TrayTest, SameLanguageTwiceRebuildsTheMenuOnce) {
  ASSERT_TRUE(build_tray(app_, {}));
  const std::string args = R"({"labels":{"tray.quit":"Beenden"},"language":"de"})";
  ASSERT_TRUE(set_native_copy(app_, args));
  ASSERT_TRUE(set_native_copy(app_, args));
  auto tray = app_.tray("main");
  EXPECT_EQ(tray->menu_builds, 2);
  EXPECT_EQ(tray->menu.back().text, "Quelby Host beenden");
  EXPECT_FALSE(set_native_copy(app_, R"({"labels":{"tray.quit":3}})"));
  EXPECT_FALSE(set_native_copy(app_, R"({"language":"de"})"));
}

TEST_F(TrayTest, BuiltTrayShowsThePlaceholder) {
  ASSERT_TRUE(build_tray(app_, {}));
  auto tray = app_.tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Quelby Host");
  EXPECT_EQ(tray->icon, activity_tray_icon(ActivityState::unknown, true));
  EXPECT_EQ(ids(tray->menu), (std::vector<std::string>{"open", "check_update", "login", "quit"}));
}

TEST_F(TrayTest, LabelForEachStateWithoutActivities) {
  const std::map<ActivityState, std::string> texts = {
      {ActivityState::idle, "No Agent activity right now"},
      {ActivityState::observing, "Agent is viewing your screen"},
      {ActivityState::controlling, "Agent is using your computer"},
      {ActivityState::paused, "Learning from your work is paused"},
      {ActivityState::unknown, "Open Quelby Host to see what your Agents are doing"},
      {ActivityState::waiting, "A procedure is waiting for your approval"},
  };
  for (auto state : all_states) {
    auto line = tray_activity_label(snapshot(state), false, false);
    EXPECT_EQ(line, (ActivityLine{state, false, texts.at(state)}));
    auto gap = tray_activity_label(snapshot(state, {}, {"daemon down"}), false, false);
    EXPECT_TRUE(gap.unavailable);
  }
}

TEST_F(TrayTest, LabelFromTheActivity) {
  records::Activity known{"observing", "Own label", "agent", "desktop_capture_active"};
  EXPECT_EQ(tray_activity_label(snapshot(ActivityState::observing, {known}), false, false).label,
            "Desktop capture active");
  records::Activity uncatalogued{"observing", "Own label", "agent", "not_in_catalog"};
  EXPECT_EQ(
      tray_activity_label(snapshot(ActivityState::observing, {uncatalogued}), false, false).label,
      "Own label");
  for (std::string code : std::vector<std::string>{"Desktop_capture_active", "desktop-capture", "", std::string(65, 'a')}) {
    records::Activity odd{"observing", "Own label", "agent", code};
    EXPECT_EQ(tray_activity_label(snapshot(ActivityState::observing, {odd}), false, false).label,
              "Own label");
  }
  records::Activity first{"observing", "Watching", "a", std::nullopt};
  records::Activity second{"controlling", std::string(150, 'c'), "b", std::nullopt};
  EXPECT_EQ(tray_activity_label(snapshot(ActivityState::controlling, {first, second}), false, false)
                .label,
            std::string(120, 'c'));
}

TEST_F(TrayTest, AwaitingApprovalBlinksBetweenTheGlyphAndTheState) {
  auto s = snapshot(ActivityState::observing, {}, {"gap"});
  EXPECT_EQ(tray_activity_label(s, true, true),
            (ActivityLine{ActivityState::waiting, false, "A procedure is waiting for your approval"}));
  EXPECT_EQ(tray_activity_label(s, true, false),
            (ActivityLine{ActivityState::observing, true, "A procedure is waiting for your approval"}));
}

TEST_F(TrayTest, IconColoursAndGlyphs) {
  const TrayIcon& base = tray_base_image();
  ASSERT_EQ(base.rgba.size(), 5184u);
  EXPECT_EQ(activity_tray_icon(ActivityState::idle, false), base);

  const std::map<ActivityState, Pixel> colours = {
      {ActivityState::idle, {215, 155, 25, 255}},    {ActivityState::observing, {25, 180, 205, 255}},
      {ActivityState::controlling, {240, 125, 30, 255}}, {ActivityState::paused, {140, 140, 150, 255}},
      {ActivityState::unknown, {215, 155, 25, 255}}, {ActivityState::waiting, {150, 90, 230, 255}},
  };
  constexpr Pixel white{255, 255, 255, 255};
  // Which cells of rows 25..29 are white: L = x 25-26, M = x 27-28, R = x 29-30.
  const std::map<std::string, std::vector<std::string>> glyphs = {
      {"!", {"M", "M", "M", "", "M"}},
      {"pause", {"LR", "LR", "LR", "LR", "LR"}},
      {"play", {"L", "LM", "LMR", "LM", "L"}},
      {"+", {"", "M", "LMR", "M", ""}},
      {"?", {"LMR", "R", "MR", "", "M"}},
  };
  struct Case {
    ActivityState state;
    bool flag;
    std::string glyph;
  };
  const std::vector<Case> cases = {
      {ActivityState::idle, true, "?"},         {ActivityState::observing, false, "+"},
      {ActivityState::observing, true, "?"},    {ActivityState::controlling, false, "play"},
      {ActivityState::controlling, true, "?"},  {ActivityState::paused, false, "pause"},
      {ActivityState::paused, true, "?"},       {ActivityState::unknown, false, "?"},
      {ActivityState::unknown, true, "?"},      {ActivityState::waiting, false, "!"},
      {ActivityState::waiting, true, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.glyph + (c.flag ? " with flag" : ""));
    TrayIcon icon = activity_tray_icon(c.state, c.flag);
    Pixel colour = colours.at(c.state);
    // The disc's outer pixels (radius 6 around 28,28) and one just outside it.
    for (auto [x, y] : {std::pair{28, 22}, {22, 28}, {34, 28}, {28, 34}}) {
      EXPECT_EQ(pixel(icon, x, y), colour) << x << "," << y;
    }
    Pixel outside = pixel(icon, 35, 35);
    EXPECT_EQ((Pixel{outside.r, outside.g, outside.b, 255}), colour);
    const auto& rows = glyphs.at(c.glyph);
    for (int row = 0; row < 5; ++row) {
      for (auto [cell, x] : {std::pair{'L', 25}, {'M', 27}, {'R', 29}}) {
        bool lit = rows[static_cast<std::size_t>(row)].find(cell) != std::string::npos;
        for (int dx = 0; dx < 2; ++dx) {
          EXPECT_EQ(pixel(icon, x + dx, 25 + row) == white, lit)
              << "cell " << cell << " row " << 25 + row;
        }
      }
    }
  }
}

TEST_F(TrayTest, GlowSpreadsAroundTheMarkOnlyForActiveStates) {
  const TrayIcon& base = tray_base_image();
  // A transparent pixel next to an opaque one, away from the status disc.
  std::optional<std::pair<int, int>> edge;
  for (int y = 1; y < 20 && !edge; ++y) {
    for (int x = 1; x < 20 && !edge; ++x) {
      if (pixel(base, x, y).a == 0 && pixel(base, x + 1, y).a >= 200) edge = {x, y};
    }
  }
  ASSERT_TRUE(edge);
  auto [x, y] = *edge;
  const uint8_t neighbour = pixel(base, x + 1, y).a;
  for (auto state : {ActivityState::observing, ActivityState::controlling, ActivityState::waiting}) {
    // At least 0.28 × alpha ÷ 1.15 from the neighbour at distance one.
    EXPECT_GE(pixel(activity_tray_icon(state, false), x, y).a,
              static_cast<int>(0.28f * neighbour / 1.15f));
    EXPECT_GT(pixel(activity_tray_icon(state, false), x, y).a, 0);
  }
  for (auto state : {ActivityState::paused, ActivityState::unknown}) {
    EXPECT_EQ(pixel(activity_tray_icon(state, false), x, y).a, 0);
  }
  // The mark's own alpha is never lowered.
  EXPECT_GE(pixel(activity_tray_icon(ActivityState::observing, false), x + 1, y).a, neighbour);
}

TEST_F(TrayTest, RunAwaitingApproval) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"run":{"id":1},"state":"running"})", true},
      {R"({"run":{"id":1}})", true},
      {R"({"run":{"id":1},"approved":"yes"})", true},
      {R"({"run":{"id":1},"approved":true})", false},
      {R"({"run":{"id":1},"state":"completed"})", false},
      {R"({"run":{"id":1},"state":"exception"})", false},
      {R"({"run":{"id":1},"state":"cancelled"})", false},
      {R"({"run":null,"state":"running"})", false},
      {R"({"state":"running"})", false},
      {R"(not json)", false},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(run_awaits_approval(json), expected) << json;
}

TEST_F(TrayTest, SnapshotsAreTidied) {
  auto uneven = snapshot(ActivityState::idle);
  uneven.unavailable = {"a", "b", "c"};
  uneven.unavailable_items = {{std::nullopt, "a"}, {std::nullopt, "b"}};
  auto normal = normalize_activity_snapshot(uneven);
  auto placeholder = activity_unavailable_placeholder();
  EXPECT_EQ(normal.unavailable, placeholder.unavailable);
  EXPECT_EQ(normal.unavailable_items, placeholder.unavailable_items);
  EXPECT_EQ(normal.state, ActivityState::idle);
  EXPECT_EQ(placeholder.unavailable[0].size(), 62u);

  auto not_connected = snapshot(ActivityState::unknown);
  not_connected.unavailable = {"not connected"};
  not_connected.unavailable_items = {{std::string("native_activity_not_connected"), "x"}};
  EXPECT_EQ(hide_not_connected_gaps(not_connected).state, ActivityState::idle);
  not_connected.paused = true;
  auto hidden = hide_not_connected_gaps(not_connected);
  EXPECT_EQ(hidden.state, ActivityState::paused);
  EXPECT_TRUE(hidden.unavailable.empty());
  EXPECT_TRUE(hidden.unavailable_items.empty());

  auto mixed = snapshot(ActivityState::unknown);
  mixed.unavailable = {"keep", "drop", "beyond"};
  mixed.unavailable_items = {{std::nullopt, "keep"},
                             {std::string("native_activity_not_connected"), "drop"}};
  auto tidied = hide_not_connected_gaps(mixed);
  EXPECT_EQ(tidied.unavailable, (std::vector<std::string>{"keep", "beyond"}));
  EXPECT_EQ(tidied.unavailable_items.size(), 1u);
  EXPECT_EQ(tidied.state, ActivityState::unknown);
}

TEST_F(TrayTest, MenuItemsDoWhatTheySay) {
  int toggles = 0;
  bool enabled = false;
  TrayServices services;
  services.login_item_enabled = [&] { return enabled; };
  services.toggle_login_item = [&]() -> std::expected<void, std::string> {
    ++toggles;
    if (toggles == 2) return std::unexpected("registry refused");
    enabled = !enabled;
    return {};
  };
  ASSERT_TRUE(app_.create_window(*context_.window("main")));
  ASSERT_TRUE(build_tray(app_, services));

  ASSERT_TRUE(app_.choose_tray_item("main", "login"));
  EXPECT_TRUE(app_.tray("main")->menu[2].checked);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(app_.choose_tray_item("main", "login"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "could not change opening at login: registry refused\n");
  EXPECT_EQ(app_.tray("main")->menu_builds, 3);

  ASSERT_TRUE(app_.choose_tray_item("main", "check_update"));
  EXPECT_TRUE(app_.window("main")->visible);
  EXPECT_TRUE(take_pending_update_check());
  EXPECT_FALSE(take_pending_update_check());

  std::vector<std::string> events;
  for (const auto& e : app_.events()) events.push_back(e.event + " " + e.payload);
  EXPECT_EQ(events, (std::vector<std::string>{"login-item://changed null", "login-item://changed null",
                                              "host-window://shown true", "tray://check-update null"}));

  ASSERT_TRUE(app_.choose_tray_item("main", "quit"));
  EXPECT_EQ(app_.exit_code(), 0);
}

TEST_F(TrayTest, PollRoundsUpdateTheTrayOnlyOnChange) {
  ASSERT_TRUE(build_tray(app_, {}));
  TrayActivityTracker tracker;
  tracker.round(app_, snapshot(ActivityState::observing), false, RunRead::not_awaiting);
  auto tray = app_.tray("main");
  EXPECT_EQ(tray->tooltip, "Quelby Host \xE2\x80\x94 Agent is viewing your screen");
  EXPECT_EQ(tray->icon, activity_tray_icon(ActivityState::observing, false));
  EXPECT_EQ(tray->menu_builds, 1);

  // A failed read shows the placeholder; a help session and low space rebuild the menu once.
  auto with_help = snapshot(ActivityState::controlling);
  with_help.help_session = records::HelpSession{"it", true, 1.0};
  tracker.round(app_, with_help, true, RunRead::failed);
  tracker.round(app_, with_help, true, RunRead::failed);
  tray = app_.tray("main");
  EXPECT_EQ(tray->menu_builds, 2);
  EXPECT_EQ(ids(tray->menu).front(), "stop_it_help");

  tracker.round(app_, std::nullopt, true, RunRead::failed);
  EXPECT_EQ(app_.tray("main")->icon, activity_tray_icon(ActivityState::unknown, true));

  // Awaiting approval alternates the icon each round; a timed-out read keeps awaiting.
  auto idle = snapshot(ActivityState::idle);
  std::vector<ActivityState> icons;
  for (RunRead run : {RunRead::awaiting, RunRead::timed_out, RunRead::awaiting, RunRead::not_awaiting}) {
    tracker.round(app_, idle, false, run);
    icons.push_back(tracker.applied()->icon_state);
  }
  EXPECT_EQ(icons, (std::vector<ActivityState>{ActivityState::waiting, ActivityState::idle,
                                               ActivityState::waiting, ActivityState::idle}));

  // A failed icon change is tried again next round.
  app_.fail_next("set_tray_icon", "busy");
  tracker.round(app_, snapshot(ActivityState::paused), false, RunRead::not_awaiting);
  EXPECT_EQ(tracker.applied()->icon_state, ActivityState::idle);
  tracker.round(app_, snapshot(ActivityState::paused), false, RunRead::not_awaiting);
  EXPECT_EQ(tracker.applied()->icon_state, ActivityState::paused);
}

TEST_F(TrayTest, ASilentDaemonShowsThePlaceholderAndFailsTheActivityCommand) {
  auto daemon = quelby::testing::PipeDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  (*daemon)->set_mode(quelby::testing::PipeDaemon::Mode::silent);
  ASSERT_TRUE(build_tray(app_, {}));
  BackgroundTasks tasks;
  TrayActivityTracker tracker;
  auto tick = [&] {
    auto snapshot = tasks.read_activity(std::chrono::milliseconds(300));
    tracker.round(app_, snapshot, false, tasks.read_procedure_run(std::chrono::milliseconds(300)));
  };
  tick();
  EXPECT_EQ(app_.tray("main")->icon, activity_tray_icon(ActivityState::unknown, true));
  EXPECT_EQ(app_.tray("main")->tooltip, "Quelby Host \xE2\x80\x94 " + tracker.applied()->label);
  // The same appearance again makes no tray call: the queued failure is still there afterwards.
  app_.fail_next("set_tray_icon", "busy");
  tick();
  EXPECT_FALSE(app_.set_tray_icon("main", activity_tray_icon(ActivityState::idle, false)));

  auto bodies = shell_command_services(app_).feature_bodies;
  ASSERT_TRUE(bodies.contains("host_activity_status"));
  ShellAppHandle handle(app_);
  commands::CommandCall call{*commands::find_command("host_activity_status"), commands::Arguments{}, handle, "main"};
  auto answer = bodies["host_activity_status"](call);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Activity timeout");
}

}  // namespace
}  // namespace quelby::shell
