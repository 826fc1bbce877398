// The copilot window and the IT help stop through the shell, as the commands and the tray ask the
// recording shell (the window as the owner sees it is in the GTK shell's tests).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/common/company_setup.hpp"
#include "host/foundation/messages.hpp"
#include "host/shell/command_dispatch.hpp"
#include "host/shell/desktop_app.hpp"
#include "host/shell/tray.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/recording_shell.hpp"
#include "testing/eventually.hpp"
#include "testing/shown_language.hpp"

namespace quelby::shell {
namespace {

using namespace std::chrono_literals;
using quelby::testing::http_answer;

// The tests drive commands through the real dispatcher and read the outcome from two places: the
// answer's payload and the requests the pipe daemon recorded. The second tells a command refused
// in the host from one that was sent on.
class CopilotShellTest : public quelby::testing::MachineRootTest {
 protected:
  quelby::testing::KeptShownLanguage shown_language_;
  void SetUp() override {
    MachineRootTest::SetUp();
    // The tests compare payloads with English sentences, so the language is fixed before anything
    // is asked.
    shown_language_.show("en");
    // This flag takes no shell, so it outlives a test's own objects; it is cleared before and
    // after each test.
    set_tray_help_session(false);
    auto started = quelby::testing::PipeDaemon::start();
    ASSERT_TRUE(started) << started.error();
    daemon = std::move(*started);
    // The daemon answers success throughout, so a refusal seen in these tests comes from the host.
    daemon->set_answer(http_answer(200, "{}"));
    app.set_invoke_handler(command_dispatcher(app));
  }
  void TearDown() override {
    // An ASSERT that fails in the removal test returns before that test's own reset; without this
    // line the tests after it would find their commands refused.
    common::app_removing().store(false);
    set_tray_help_session(false);
    daemon.reset();
    MachineRootTest::TearDown();
  }

  quelby::testing::RecordingShell app;
  std::unique_ptr<quelby::testing::PipeDaemon> daemon;
};

// The second open must reuse the hidden window: same definition, shown again, and no focus taken
// from whatever the owner is working in.
TEST_F(CopilotShellTest, TheOverlayIsCreatedOnceAndShownAfterwards) {
  auto first = app.invoke_and_wait("main", "apprentice_open_overlay", "{}", quelby::testing::eventually_limit);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ok) << first->payload;
  EXPECT_EQ(first->payload, "null");
  auto window = app.window("apprentice");
  ASSERT_TRUE(window);
  const manifest::WindowDefinition& d = window->definition;
  EXPECT_EQ(d.page, "index.html?apprentice=1");
  EXPECT_EQ(d.title, "Procedure copilot");
  EXPECT_EQ(d.inner_size, (manifest::LogicalSize{380, 280}));
  EXPECT_TRUE(d.resizable && d.always_on_top && d.visible && d.focused && d.decorations && d.closable);
  EXPECT_FALSE(d.always_on_bottom || d.centered || d.maximized || d.transparent);
  EXPECT_TRUE(window->visible);

  ASSERT_TRUE(app.hide_window("apprentice"));
  // Read after the hide and before the second open, so that only a focus caused by that open could
  // change it.
  const int focused = app.window("apprentice")->focus_count;
  auto second = app.invoke_and_wait("main", "apprentice_open_overlay", "{}", quelby::testing::eventually_limit);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "null");
  EXPECT_TRUE(app.window("apprentice")->visible);
  EXPECT_EQ(app.window("apprentice")->focus_count, focused);
  EXPECT_EQ(app.window("apprentice")->definition, d);

  // The window exists by now, so opening goes through show_window, and the shell's error text must
  // reach the caller unchanged.
  app.fail_next("show_window", "the window system refused");
  auto refused = app.invoke_and_wait("main", "apprentice_open_overlay", "{}", quelby::testing::eventually_limit);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->payload, "the window system refused");
}

TEST_F(CopilotShellTest, BadArgumentsSendNothing) {
  // In the first case the revision is a number, in the second it is missing; both must be refused
  // with a message naming that argument.
  for (const char* args : {R"({"run":"r","revision":7,"action":"go"})", R"({"run":"r","action":"go"})"}) {
    auto answer = app.invoke_and_wait("main", "apprentice_run_action", args, quelby::testing::eventually_limit);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_TRUE(answer->payload.starts_with("invalid args `revision` for command `apprentice_run_action`"))
        << answer->payload;
  }
  // The owner says yes in the shell's own dialog each time: the arguments are what is refused.
  app.queue_confirm_answer(true);
  auto on = app.invoke_and_wait("main", "it_care_set_fix_helper", R"({"on":"yes"})", quelby::testing::eventually_limit);
  ASSERT_TRUE(on);
  EXPECT_FALSE(on->ok);
  app.queue_confirm_answer(true);
  // "../x" has four characters and so passes the length rule; it is the dots and the slash that
  // are refused.
  auto lesson = app.invoke_and_wait("main", "apprentice_discard_lesson", R"({"lessonId":"../x"})", quelby::testing::eventually_limit);
  ASSERT_TRUE(lesson);
  EXPECT_EQ(lesson->payload, "lesson id must be 1 to 80 letters, digits, ':', '_' or '-'");
  // Checked before the valid command below, which does add a request: none of the four refused
  // calls may have reached the daemon.
  EXPECT_TRUE(daemon->requests().empty());

  // The counterpart to the empty list above: a command that is accepted does arrive, so the daemon
  // was reachable and recording.
  auto status = app.invoke_and_wait("main", "panestream_request_watch_permission", "{}", quelby::testing::eventually_limit);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok) << status->payload;
  EXPECT_EQ(daemon->requests().back().path, "/desktop/permissions/request-watch");
}

TEST_F(CopilotShellTest, WhileRemovingOnlyStateChangingCommandsAreRefused) {
  common::app_removing().store(true);
  const std::string refusal = common::being_removed_error();
  // The owner's yes in the shell's dialog, where one is asked, does not get past the removal.
  for (const std::string command : {"it_helper_install", "it_network_confirm", "it_care_convert_to_workspace"}) {
    // Only this one of the three is given a queued yes.
    if (command == "it_care_convert_to_workspace") app.queue_confirm_answer(true);
    auto answer = app.invoke_and_wait("main", command, "{}", quelby::testing::eventually_limit);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, refusal) << command;
  }
  app.queue_confirm_answer(true);
  auto set = app.invoke_and_wait("main", "it_care_set_network_watch", R"({"on":true})", quelby::testing::eventually_limit);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->payload, refusal);
  // The refusal must come before the daemon is contacted, not after.
  EXPECT_TRUE(daemon->requests().empty());

  // Getting the platform's own answer instead of the removal text shows that this command passed
  // the removal check. Stopping IT help below must pass it too, so that a session can still be
  // ended during a removal.
  auto uninstall = app.invoke_and_wait("main", "it_helper_uninstall", "{}", quelby::testing::eventually_limit);
  ASSERT_TRUE(uninstall);
  EXPECT_EQ(uninstall->payload, "Only a Mac needs this step.");
  auto stop = app.invoke_and_wait("main", "stop_it_help", "{}", quelby::testing::eventually_limit);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->payload, "null");
  common::app_removing().store(false);
}

TEST_F(CopilotShellTest, TheTrayItemStopsTheHelpSession) {
  set_tray_help_session(true);
  // These are the program's real tray services, so a chosen item goes through the care code to the
  // daemon, not to a test double.
  ASSERT_TRUE(build_tray(app, default_setup_services().tray));
  ASSERT_TRUE(app.choose_tray_item("main", "stop_it_help"));
  // Chosen a second time on purpose: each choice must send its own request, even straight after
  // another.
  ASSERT_TRUE(app.choose_tray_item("main", "stop_it_help"));
  // Choosing an item returns no answer from the daemon to wait on, so the test waits for the
  // requests themselves.
  ASSERT_TRUE(daemon->wait_for_requests(2, 60s));
  for (const auto& request : daemon->requests()) {
    EXPECT_EQ(request.method + " " + request.path + " " + request.body, "POST /it-help/stop {}");
  }
}

}  // namespace
}  // namespace quelby::shell
