// The desktop application on the real shell, on a private Xvfb display.
#include "host/shell/desktop_app.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/shell/gtk_shell.hpp"
#include "testing/private_display.hpp"
#include "host/shell/test_page.hpp"
#include "platform/process.hpp"

namespace quelby::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Keeps the long-running tasks out of these tests: they have their own, in virtual time.
class IdleRunner final : public TaskRunner {
 public:
  // The function is dropped without being run. Passing this runner also keeps start_desktop_app
  // from making its own ThreadTaskRunner, which it does when given none.
  void spawn(std::string, std::function<void(std::stop_token)>) override {}
};

class DesktopAppTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    ASSERT_TRUE(display_.start_for_toolkit()) << "Xvfb did not start";
    auto context = build_context_on_large_stack();
    ASSERT_TRUE(context);
    context_ = *context;
  }

  void TearDown() override {
    // Taken down in the reverse of the order of creation: the running application uses the shell,
    // and the shell draws on the display.
    running_.reset();
    test_support::end_shell(shell_);
    display_.stop();
    MachineRootTest::TearDown();
  }

  // Follows run_gui up to the event loop, which the helpers below pump instead. Its ASSERTs leave
  // only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void start(std::vector<std::string> args) {
    GtkShellOptions options;
    options.context = context_;
    options.args = args;
    options.working_folder = "/";
    auto started = start_gtk_shell(std::move(options));
    ASSERT_TRUE(started) << started.error();
    // A handed-over start would mean that another instance already holds this place, and the test
    // would have no application of its own.
    ASSERT_FALSE(started->handed_over);
    shell_ = std::move(started->shell);
    auto app = start_desktop_app(*shell_, *context_, std::move(args), {}, nullptr,
                                 std::make_unique<IdleRunner>());
    ASSERT_TRUE(app) << app.error();
    running_ = std::move(*app);
  }

  void pump_for(std::chrono::milliseconds span) { test_support::pump_for(span); }
  bool pump_until(const std::function<bool()>& done) { return test_support::pump_until(done); }
  std::string eval(const std::string& script) { return test_support::eval(*shell_, script); }
  bool wait_for(const std::string& expression, const std::string& expected) {
    return test_support::wait_for(*shell_, expression, expected);
  }


  // A failed query also reads as hidden, so tests that expect a hidden window check has_window as
  // well.
  bool visible() { return shell_->is_window_visible("main").value_or(false); }

  // Starts the built program as a second start and waits, pumping, until it has ended.
  int second_start(std::vector<std::string> args) {
    // The first instance lives in this test process and needs its loop to act on the second start,
    // so the wait polls while pumping; a blocking wait would hold that loop up.
    platform::ProcessOptions options;
    options.program = QUELBY_HOST_PROGRAM;
    options.args = std::move(args);
    options.argv0 = "Quelby Host";
    auto child = platform::start_process(options);
    EXPECT_TRUE(child);
    if (!child) return -1;
    std::optional<platform::ExitStatus> status;
    pump_until([&] {
      // The outer value says the query worked, the inner one that the child has ended; a failed
      // query is simply tried again.
      auto ended = child->try_wait();
      if (ended && *ended) status = **ended;
      return status.has_value();
    });
    // A child that has not ended in time gives -1, which cannot pass for the expected 0.
    return status ? status->exit_code() : -1;
  }

  quelby::testing::PrivateDisplay display_;
  std::shared_ptr<const manifest::ApplicationContext> context_;
  std::unique_ptr<GtkShell> shell_;
  std::unique_ptr<RunningApp> running_;
};

TEST_F(DesktopAppTest, StartsWithTheWindowHiddenAndTheTrayBuilt) {
  ASSERT_NO_FATAL_FAILURE(start({"Quelby Host", "--background"}));
  EXPECT_TRUE(shell_->has_window("main"));
  EXPECT_FALSE(visible());
  EXPECT_TRUE(shell_->has_tray("main"));
  EXPECT_TRUE(fs::exists(shell_->tray_image_file("main")));
}

TEST_F(DesktopAppTest, SecondStartShowsTheFirstInstancesWindow) {
  ASSERT_NO_FATAL_FAILURE(start({"Quelby Host", "--background"}));
  // No arguments means no "--background", so the first instance shows its window; 0 is the exit
  // code of a start that was handed over.
  EXPECT_EQ(second_start({}), 0);
  EXPECT_TRUE(pump_until([&] { return visible(); }));
}

TEST_F(DesktopAppTest, SecondStartInTheBackgroundShowsNothing) {
  ASSERT_NO_FATAL_FAILURE(start({"Quelby Host", "--background"}));
  EXPECT_EQ(second_start({"--background"}), 0);
  // Nothing marks the absence of a window, so the loop runs for a full second to let a wrong show
  // appear.
  pump_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(visible());
}

TEST_F(DesktopAppTest, ClosingTheWindowHidesItAndTellsThePage) {
  ASSERT_NO_FATAL_FAILURE(start({"Quelby Host"}));
  EXPECT_TRUE(visible());
  // The page must be running before an event is emitted to it. The expected text carries quotes
  // because results come back as JSON, and "|| null" covers the time before the value is set.
  ASSERT_TRUE(wait_for("document.documentElement.dataset.hostVersion || null", "\"0.2.557\""));
  // The window is already visible; this call is for its event, which sets "true" so that the later
  // "false" is a real change.
  show_main_window(*shell_);
  ASSERT_TRUE(wait_for("document.documentElement.dataset.windowShown || null", "\"true\""));
  ASSERT_TRUE(shell_->request_close("main"));
  EXPECT_TRUE(pump_until([&] { return !visible(); }));
  EXPECT_TRUE(shell_->has_window("main"));
  EXPECT_TRUE(wait_for("document.documentElement.dataset.windowShown || null", "\"false\""));
}

TEST_F(DesktopAppTest, ShownWindowScreenshot) {
  ASSERT_NO_FATAL_FAILURE(start({"Quelby Host"}));
  ASSERT_TRUE(wait_for("document.documentElement.dataset.hostVersion || null", "\"0.2.557\""));
  test_support::save_screenshot(*shell_, "desktop-app-main-window.png");
}

}  // namespace
}  // namespace quelby::shell
