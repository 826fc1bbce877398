#include "publisher/x11_window_fitter.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/recording_room_for_tests.hpp"
#include "publisher/run_publisher.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "publisher/x11_source.hpp"
#include "publisher/x11_tools.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/private_display.hpp"
#include "testing/task_pool.hpp"

namespace quelby::publisher {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int screen_width = 1280, screen_height = 1024;

// One line of a child's standard output, or empty when none came within the limit.
std::string read_line(int fd, std::string& pending, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return {};
    pending.append(chunk, static_cast<std::size_t>(got));
  }
}

class X11WindowFitterTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    if (!display_.start_with(std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24", true)) {
      GTEST_SKIP() << "no Xvfb";
    }
    display_name_ = std::getenv("DISPLAY");
    X11SourceConfig config;
    config.display = display_name_;
    config.width = screen_width;
    config.height = screen_height;
    // The window tools of a loaded machine may take longer than the program's own limit; the tests
    // of a tool that hangs look through a source of their own that keeps it.
    config.tool_limit = testing::wide_step_limit();
    source_ = std::make_shared<X11Source>(config);
    fit_path_ = root() / "home" / ".k2k" / "desktop-fit.json";
    std::filesystem::create_directories(root() / "home");
  }
  void TearDown() override {
    path_.reset();
    if (backend_) backend_->detach();
    for (auto& p : clients_) {
      p.close_stdin();
      (void)p.kill();
      (void)p.wait_for(quelby::testing::eventually_limit);
    }
    source_.reset();
    display_.stop();
    MachineRootTest::TearDown();
  }

  // A recorder window on the screen; its id, or 0. A window manager that is still starting may
  // lose a map request made at that moment: a window that does not show is made again.
  std::uint32_t show_window(int width, int height) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      platform::ProcessOptions options;
      options.program = X11_INPUT_RECORDER_PATH;
      options.args = {"30", "30", std::to_string(width), std::to_string(height)};
      options.stdin_target = platform::StdioTarget::pipe();
      options.stdout_target = platform::StdioTarget::pipe();
      auto started = platform::start_process(options);
      if (!started) return 0;
      std::string pending;
      auto line = read_line(started->stdout_pipe(), pending, 20s);
      if (!line.empty()) {
        clients_.push_back(std::move(*started));
        return static_cast<std::uint32_t>(std::stoul(line));
      }
      (void)started->kill();
      (void)started->wait_for(quelby::testing::eventually_limit);
    }
    auto tree = run_tool("xwininfo", {"-root", "-tree"}, display_name_, quelby::testing::eventually_limit);
    ADD_FAILURE() << "a window never showed on " << display_name_ << "\n" << (tree ? *tree : tree.error());
    return 0;
  }

  // Windows placed by the window manager and listed by the source; their ids (none on failure).
  std::vector<std::uint32_t> open_windows(int count, int width = 320, int height = 240) {
    std::vector<std::uint32_t> windows;
    for (int i = 0; i < count; ++i) {
      windows.push_back(show_window(width, height));
      if (windows.back() == 0) return {};
    }
    // Listed once the window manager manages them.
    const bool listed_all = quelby::testing::eventually(
        [&] {
          source_->request_list();
          auto listed = source_->windows();
          return std::all_of(windows.begin(), windows.end(), [&](std::uint32_t id) {
            return std::any_of(listed.begin(), listed.end(), [&](const X11Window& w) { return w.id == id; });
          });
        },
        quelby::testing::eventually_limit, 100ms);
    if (listed_all) return windows;
    ADD_FAILURE() << "windows never listed";
    return {};
  }
  std::uint32_t open_window() {
    auto windows = open_windows(1);
    return windows.empty() ? 0 : windows.front();
  }

  std::shared_ptr<WindowFitter> make_fitter() {
    // The program's two seconds for each change a tool makes, which a loaded machine may not give a
    // tool it starts while nothing is wrong.
    backend_ = std::make_shared<X11FitBackend>(
        source_, quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit));
    return std::make_shared<WindowFitter>(WindowFitter::Settings{"", backend_, display_name_, fit_path_});
  }

  FitGeometry geometry(std::uint32_t window) {
    auto d = source_->win_info(window);
    return {d.window.x, d.window.y, d.window.width, d.window.height};
  }

  // The windows the saved file lists, with their recorded geometry; empty without a file.
  std::map<std::uint32_t, FitGeometry> saved() {
    std::map<std::uint32_t, FitGeometry> out;
    std::ifstream in(fit_path_);
    if (!in) return out;
    auto file = json::parse(in, nullptr, false);
    EXPECT_EQ(file.value("display", ""), display_name_);
    for (const auto& w : file["windows"]) {
      const auto& g = w["original"];
      out[w["window"].get<std::uint32_t>()] = {g["x"], g["y"], g["width"], g["height"]};
    }
    return out;
  }

  // Waits for the window to have this geometry (the window manager confirms asynchronously).
  ::testing::AssertionResult settles_at(std::uint32_t window, const FitGeometry& expected) {
    return settles_at(window, [&] { return expected; });
  }
  // The same where the expected place depends on the frame the window manager gives the window,
  // which a loaded window manager may report only after the window was first placed.
  ::testing::AssertionResult settles_at(std::uint32_t window, const std::function<FitGeometry()>& expected) {
    // A window manager on a loaded machine confirms late.
    FitGeometry now, wanted;
    if (quelby::testing::eventually(
            [&] {
              now = geometry(window);
              wanted = expected();
              return now == wanted;
            },
            quelby::testing::eventually_limit, 50ms))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "window stands at " << shown(now) << ", not at " << shown(wanted);
  }
  static std::string shown(const FitGeometry& g) {
    return std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.width) + "x" + std::to_string(g.height);
  }

  // The fitted place of a frameless-or-framed window for `aspect` on this screen.
  FitGeometry fitted_place(std::uint32_t window, double aspect) {
    auto frame = backend_->frame_extents(window);
    auto target = fit_target(screen_width - frame.left - frame.right, screen_height - frame.top - frame.bottom, aspect);
    return {frame.left + target->x, frame.top + target->y, target->width, target->height};
  }

  struct TwoWindows {
    std::uint32_t first = 0, second = 0;
    FitGeometry first_original, second_original;
  };
  // Both windows back where they were, and no saved file left.
  void expect_restored(const TwoWindows& two) {
    EXPECT_TRUE(settles_at(two.first, two.first_original));
    EXPECT_TRUE(settles_at(two.second, two.second_original));
    EXPECT_FALSE(std::filesystem::exists(fit_path_));
  }
  TwoWindows open_two_windows() {
    TwoWindows two;
    auto windows = open_windows(2);
    if (windows.size() == 2) {
      two.first = windows[0];
      two.second = windows[1];
      two.first_original = geometry(two.first);
      two.second_original = geometry(two.second);
    }
    return two;
  }

  // Writes each (name, script body) into `folder` under the machine root and puts it first on PATH,
  // once the work the test's calls left in the process-wide task pool has ended. A fit or a restore
  // refreshes the source's list a moment after it answers, on that pool, and the refresh runs
  // wmctrl and xwininfo by PATH as well: left to come, it would run a stand-in beside the test's
  // own runs, and one that acts on a single run (a flag it takes, the nth look) would act on the
  // refresh's look rather than on the one the test meant.
  ::testing::AssertionResult put_tools_first(const std::string& folder,
                                             const std::vector<std::pair<std::string, std::string>>& tools) {
    if (!quelby::testing::task_pool_work_ended())
      return ::testing::AssertionFailure() << "the work the test left in the task pool (a refresh after a fit) never ended";
    const auto dir = root() / folder;
    std::filesystem::create_directories(dir);
    for (const auto& [name, body] : tools) {
      std::ofstream(dir / name) << "#!/bin/sh\n" << body;
      std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
    }
    path_.emplace("PATH", dir.string() + ":" + std::getenv("PATH"));
    return ::testing::AssertionSuccess();
  }

  quelby::testing::PrivateDisplay display_;
  std::string display_name_;
  // A source that keeps the program's own limit for each tool, for a test that waits for that end;
  // it has listed the windows once (with the tools found first on the path now).
  std::shared_ptr<X11Source> source_with_own_tool_limit() {
    X11SourceConfig config = source_->config();
    config.tool_limit = tool_time_limit;
    auto source = std::make_shared<X11Source>(config);
    source->request_list();
    return source;
  }

  std::shared_ptr<X11Source> source_;
  std::shared_ptr<X11FitBackend> backend_;
  std::filesystem::path fit_path_;
  std::vector<platform::Process> clients_;
  std::optional<quelby::testing::ScopedEnv> path_;
};

TEST_F(X11WindowFitterTest, FitKeepsTheFirstGeometryAndRestorePutsTheWindowBack) {
  const auto window = open_window();
  ASSERT_NE(window, 0u);
  auto fitter = make_fitter();
  const auto original = geometry(window);

  EXPECT_EQ(fitter->fit("viewer-a", 0, 1).reason, "no_window");
  EXPECT_EQ(fitter->fit("viewer-a", window, 0.1).reason, "bad_aspect");
  EXPECT_EQ(fitter->fit("viewer-a", window, 6).reason, "bad_aspect");
  EXPECT_EQ(fitter->fit("viewer-a", 0x7fffffff, 1).reason, "unknown_window");
  EXPECT_FALSE(std::filesystem::exists(fit_path_));

  auto status = fitter->fit("viewer-a", window, 1);
  EXPECT_TRUE(status.ok && status.fitted) << status.payload();
  EXPECT_TRUE(settles_at(window, [&] { return fitted_place(window, 1); })) << geometry(window).x << "," << geometry(window).y << " "
                                                           << geometry(window).width << "x" << geometry(window).height;
  EXPECT_EQ(saved(), (std::map<std::uint32_t, FitGeometry>{{window, original}}));
  EXPECT_EQ(std::filesystem::status(fit_path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Fitted again (by another viewer, to another aspect): the first geometry stays recorded.
  status = fitter->fit("viewer-b", window, 16.0 / 9);
  EXPECT_TRUE(status.ok && status.fitted);
  EXPECT_TRUE(settles_at(window, [&] { return fitted_place(window, 16.0 / 9); }));
  EXPECT_EQ(saved(), (std::map<std::uint32_t, FitGeometry>{{window, original}}));
  ASSERT_EQ(fitter->records().size(), 1u);
  EXPECT_EQ(fitter->records()[0].owner, "viewer-b");

  status = fitter->restore_one(window);
  EXPECT_TRUE(status.ok);
  EXPECT_FALSE(status.fitted);
  EXPECT_TRUE(settles_at(window, original));
  EXPECT_FALSE(std::filesystem::exists(fit_path_));
  // Never fitted (any more): nothing to do, and that is fine.
  status = fitter->restore_one(window);
  EXPECT_TRUE(status.ok);
  EXPECT_FALSE(status.fitted);
}

TEST_F(X11WindowFitterTest, MaximisedWindowIsUnmaximisedForTheFitAndMaximisedAgainOnRestore) {
  const auto window = open_window();
  ASSERT_NE(window, 0u);
  auto fitter = make_fitter();
  ASSERT_TRUE(run_tool("wmctrl", {"-i", "-r", std::to_string(window), "-b", "add,maximized_vert,maximized_horz"},
                       display_name_, quelby::testing::eventually_limit));
  auto maximised = [&] { return backend_->maximized(window).value_or(std::vector<std::string>{}).size() == 2; };
  ASSERT_TRUE(quelby::testing::eventually(maximised));
  source_->request_list();
  // The frame is measured as the window is when asked, maximised.
  const auto want = fitted_place(window, 1);

  auto status = fitter->fit("viewer-a", window, 1);
  EXPECT_TRUE(status.ok && status.fitted) << status.payload();
  EXPECT_EQ(backend_->maximized(window), std::vector<std::string>{});
  EXPECT_TRUE(settles_at(window, want)) << geometry(window).x << "," << geometry(window).y << " "
                                        << geometry(window).width << "x" << geometry(window).height << " want "
                                        << want.x << "," << want.y << " " << want.width << "x" << want.height;
  std::ifstream in(fit_path_);
  auto file = json::parse(in, nullptr, false);
  EXPECT_EQ(file["windows"][0]["maximized"], json::array({"maximized_vert", "maximized_horz"})) << file;

  EXPECT_TRUE(fitter->restore_one(window).ok);
  EXPECT_TRUE(quelby::testing::eventually(maximised));
}

// Eight windows at most; fitting one of the eight again still works; a window closed after its
// fit counts as restored and leaves the file.
TEST_F(X11WindowFitterTest, NinthWindowIsRefusedAndAClosedWindowCountsAsRestored) {
  const auto windows = open_windows(9, 260, 200);
  ASSERT_EQ(windows.size(), 9u);
  auto fitter = make_fitter();
  std::map<std::uint32_t, FitGeometry> originals;
  for (int i = 0; i < 8; ++i) {
    originals[windows[i]] = geometry(windows[i]);
    auto status = fitter->fit("viewer-a", windows[i], 1.25);
    ASSERT_TRUE(status.ok && status.fitted) << i << " " << status.payload();
  }
  EXPECT_EQ(fitter->fit("viewer-a", windows[8], 1.25).reason, "too_many_windows");
  EXPECT_TRUE(fitter->fit("viewer-a", windows[3], 2).fitted);
  EXPECT_EQ(saved(), originals);

  // The first window goes away while fitted.
  ASSERT_TRUE(clients_[0].kill());
  ASSERT_TRUE(clients_[0].wait_for(60s));
  quelby::testing::eventually([&] { return !backend_->exists(windows[0]); });
  auto status = fitter->restore_one(windows[0]);
  EXPECT_TRUE(status.ok);
  EXPECT_FALSE(status.fitted);
  originals.erase(windows[0]);
  EXPECT_EQ(saved(), originals);

  fitter->restore_all();
  for (const auto& [window, original] : originals) EXPECT_TRUE(settles_at(window, original)) << window;
  EXPECT_FALSE(std::filesystem::exists(fit_path_));
  EXPECT_TRUE(fitter->records().empty());
}

// One window fitted for the first viewer and standing at its fitted place, with the place it had
// before; stand-ins for the X tools may be put first on PATH for the rest of the test.
class X11FittedWindowTest : public X11WindowFitterTest {
 protected:
  void SetUp() override {
    X11WindowFitterTest::SetUp();
    if (IsSkipped()) return;
    window_ = open_window();
    ASSERT_NE(window_, 0u);
    fitter_ = make_fitter();
    ASSERT_TRUE(fitter_->fit("viewer-a", window_, 1.25).fitted);
    // Where the window goes back to is the place the fitter recorded: a loaded window manager may
    // still be placing a new window when the test could read it first.
    ASSERT_TRUE(saved().contains(window_));
    original_ = saved()[window_];
    ASSERT_TRUE(settles_at(window_, [&] { return fitted_place(window_, 1.25); }));
  }
  void TearDown() override {
    fitter_.reset();
    X11WindowFitterTest::TearDown();
  }


  std::uint32_t window_ = 0;
  std::shared_ptr<WindowFitter> fitter_;
  FitGeometry original_;
};

// A fit refreshes the source's list a moment after it answers, running X tools by PATH: stand-ins put
// first after it are run by no refresh it left, only by what the test runs after them (here nothing),
// so a stand-in that acts on one run acts on a run the test meant.
TEST_F(X11FittedWindowTest, AStandInPutFirstAfterAFitIsRunByNoRefreshTheFitLeft) {
  ASSERT_TRUE(fitter_->fit("viewer-b", window_, 1.5).fitted);
  const auto runs = root() / "tool-runs";
  std::vector<std::pair<std::string, std::string>> tools;
  for (const std::string tool : {"xwininfo", "wmctrl", "xprop", "xdotool"})
    tools.emplace_back(tool, "echo \"" + tool + " $*\" >> '" + runs.string() + "'\nexec /usr/bin/" + tool + " \"$@\"\n");
  ASSERT_TRUE(put_tools_first("noted-tools", tools));
  ASSERT_TRUE(quelby::testing::task_pool_work_ended());
  std::ifstream noted(runs);
  EXPECT_FALSE(noted.is_open()) << "a refresh the fit left ran the stand-ins put first after it:\n" << noted.rdbuf();
}

// A look at a fitted window that gives no answer (the tool is killed by a signal) is no window gone:
// the restore still puts the window back, rather than forgetting it as restored where it was fitted.
TEST_F(X11FittedWindowTest, ALookAtAWindowThatGivesNoAnswerStillPutsItBack) {
  // The first look with xwininfo once the flag stands (the restore's look whether the window is
  // there) ends by a signal; the looks after it answer.
  const auto killed = root() / "kill-looks";
  ASSERT_TRUE(put_tools_first("killed-tools", {{"xwininfo", "if rm '" + killed.string() +
                                                    "' 2>/dev/null; then kill -9 $$; fi\nexec /usr/bin/xwininfo \"$@\"\n"}}));
  std::ofstream(killed) << "";
  ASSERT_FALSE(run_tool_for_exit("xwininfo", {"-id", std::to_string(window_)}, display_name_, quelby::testing::eventually_limit))
      << "the stand-in xwininfo answered";
  std::ofstream(killed) << "";
  EXPECT_TRUE(fitter_->restore_one(window_).ok);
  EXPECT_FALSE(std::filesystem::exists(killed)) << "the restore never looked whether the window is there";
  EXPECT_TRUE(settles_at(window_, original_)) << "the window was forgotten as restored where it was fitted";
}

// The xwininfo stand-in: while the flag file stands, each look from the `from`th one on ends by a
// signal, as a tool a loaded machine ran out of time gives no answer.
std::string looks_killed_from(const std::filesystem::path& flag, const std::filesystem::path& count, int from) {
  return "if [ -e '" + flag.string() + "' ]; then n=$(($(cat '" + count.string() + "' 2>/dev/null || echo 0) + 1)); echo $n > '" +
         count.string() + "'; if [ $n -ge " + std::to_string(from) + " ]; then kill -9 $$; fi; fi\nexec /usr/bin/xwininfo \"$@\"\n";
}

// A listed window whose look gives no answer is no window gone: it stays in the list the viewers
// are sent and the fitter reads, rather than vanishing until a later look answers.
TEST_F(X11FittedWindowTest, AListedWindowWhoseLookGivesNoAnswerStaysListed) {
  const auto flag = root() / "kill-looks", count = root() / "looks";
  ASSERT_TRUE(put_tools_first("killed-tools", {{"xwininfo", looks_killed_from(flag, count, 1)}}));
  std::ofstream(flag) << "";
  source_->request_list();
  const auto listed = source_->windows();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const X11Window& w) { return w.id == window_; }))
      << "a window whose look was killed left the list";
}

// A listed window kept while its looks give no answer leaves the list once the window is gone: when
// the window manager no longer lists it, or once a look answers that it is no longer shown.
TEST_F(X11FittedWindowTest, AKeptWindowLeavesTheListOnceItIsGone) {
  const auto flag = root() / "kill-looks", count = root() / "looks";
  ASSERT_TRUE(put_tools_first("killed-tools", {{"xwininfo", looks_killed_from(flag, count, 1)}}));
  std::ofstream(flag) << "";
  const auto listed = [&](std::uint32_t window) {
    source_->request_list();
    const auto windows = source_->windows();
    return std::any_of(windows.begin(), windows.end(), [&](const X11Window& w) { return w.id == window; });
  };
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(listed(window_)) << "round " << round;
  // Destroyed while no look answers: it leaves once the window manager no longer lists it.
  clients_.back().close_stdin();
  (void)clients_.back().kill();
  (void)clients_.back().wait_for(quelby::testing::eventually_limit);
  EXPECT_TRUE(quelby::testing::eventually([&] { return !listed(window_); })) << "a destroyed window stayed listed";
  // A second window, withdrawn by its program while no look answers, leaves as well.
  std::filesystem::remove(flag);
  const auto second = open_window();
  ASSERT_NE(second, 0u);
  std::ofstream(flag) << "";
  ASSERT_TRUE(listed(second));
  ASSERT_TRUE(run_tool("xdotool", {"windowunmap", "--sync", std::to_string(second)}, display_name_, quelby::testing::eventually_limit));
  EXPECT_TRUE(quelby::testing::eventually([&] { return !listed(second); })) << "a withdrawn window stayed listed";
}

// An xwininfo that exits well but says nothing readable of the window (a broken tool, a display
// answering garbage) gave no answer either: the window stays listed, and the restore of a fitted
// window is not answered done on it.
TEST_F(X11FittedWindowTest, ALookThatAnswersGarbageIsNoAnswer) {
  const auto flag = root() / "garbage-looks";
  ASSERT_TRUE(put_tools_first("garbage-tools", {{"xwininfo", "if [ -e '" + flag.string() +
                                                     "' ]; then echo 'xwininfo: Window id: garbage'; exit 0; fi\n"
                                                     "exec /usr/bin/xwininfo \"$@\"\n"}}));
  std::ofstream(flag) << "";
  source_->request_list();
  const auto listed = source_->windows();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const X11Window& w) { return w.id == window_; }))
      << "a window whose look answered garbage left the list";
  EXPECT_FALSE(fitter_->restore_one(window_).ok) << "a restore whose looks answered garbage was answered as done";
  EXPECT_TRUE(saved().contains(window_)) << "the window's place was forgotten";
  std::filesystem::remove(flag);
  EXPECT_TRUE(fitter_->restore_one(window_).ok);
  EXPECT_TRUE(settles_at(window_, original_));
}

// An xwininfo that hangs is ended at its limit and gave no answer: the window stays listed.
TEST_F(X11FittedWindowTest, ALookThatHangsIsNoAnswer) {
  const auto flag = root() / "hung-looks";
  ASSERT_TRUE(put_tools_first("hung-tools", {{"xwininfo", "if [ -e '" + flag.string() + "' ]; then exec sleep 600; fi\n"
                                                 "exec /usr/bin/xwininfo \"$@\"\n"}}));
  const auto looking = source_with_own_tool_limit();
  const auto listed_before = looking->windows();
  ASSERT_TRUE(std::any_of(listed_before.begin(), listed_before.end(), [&](const X11Window& w) { return w.id == window_; }))
      << "the window was not listed before its look hung";
  std::ofstream(flag) << "";
  const auto started = std::chrono::steady_clock::now();
  looking->request_list();
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  RecordProperty("list_ms", static_cast<int>(spent.count()));
  const auto listed = looking->windows();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const X11Window& w) { return w.id == window_; }))
      << "a window whose look hung left the list";
}

// A pass over the listed windows whose xwininfo hangs asks the tool once: the windows after the look
// that ran out of time are not asked in that pass, so a viewer's list request is answered after one
// tool limit, whatever the number of windows. They stay listed as they were, and are sent.
TEST_F(X11WindowFitterTest, AListPassWhoseLookHangsAsksTheToolOnceAndStillAnswers) {
  // No fitter: nothing else lists the windows while the pass runs.
  const auto windows = open_windows(3);
  ASSERT_EQ(windows.size(), 3u);
  std::vector<std::string> sent;
  const auto looking = source_with_own_tool_limit();
  looking->publish_data = [&](const std::string& message) { sent.push_back(message); };
  const auto flag = root() / "hung-looks", runs = root() / "looks-run";
  ASSERT_TRUE(put_tools_first("hung-tools", {{"xwininfo", "if [ -e '" + flag.string() + "' ]; then echo run >> '" + runs.string() +
                                                 "'; exec sleep 600; fi\nexec /usr/bin/xwininfo \"$@\"\n"}}));
  std::ofstream(flag) << "";
  looking->request_list();
  std::ifstream run_lines(runs);
  const auto tool_runs = std::count(std::istreambuf_iterator<char>(run_lines), std::istreambuf_iterator<char>(), '\n');
  EXPECT_EQ(tool_runs, 1) << "the pass asked the hung tool again for the windows after it";
  ASSERT_EQ(sent.size(), 1u) << "the pass sent no list";
  const auto message = json::parse(sent.front());
  ASSERT_TRUE(message["windows"].is_array()) << sent.front();
  for (const std::uint32_t window : windows) {
    EXPECT_TRUE(std::any_of(message["windows"].begin(), message["windows"].end(),
                            [&](const json& listed) { return listed.value("id", 0u) == window; }))
        << window << " left the list sent: " << sent.front();
  }
}

// The restore reads the window's place after its move to take out the frame's offset; a place that
// cannot be read fails the restore and keeps the record, rather than answering done for a window
// the window manager may have left off by its frame.
TEST_F(X11FittedWindowTest, APlaceThatCannotBeReadAfterTheMoveKeepsTheRestoreOpen) {
  const auto flag = root() / "kill-looks", count = root() / "looks";
  // The restore's first two looks (whether the window is there, its size) answer; the rest do not.
  ASSERT_TRUE(put_tools_first("killed-tools", {{"xwininfo", looks_killed_from(flag, count, 3)}}));
  std::ofstream(flag) << "";
  EXPECT_FALSE(fitter_->restore_one(window_).ok) << "a restore whose last look gave no answer was answered as done";
  EXPECT_TRUE(saved().contains(window_)) << "the window's place was forgotten";
  std::filesystem::remove(flag);
  EXPECT_TRUE(fitter_->restore_one(window_).ok);
  EXPECT_TRUE(settles_at(window_, original_));
}

// A fitted window the person minimised is not answered as put back: not shown, it has no place to
// read for the frame's correction, and the window manager places it only when it is shown again. Its
// record stays for a later restore.
TEST_F(X11FittedWindowTest, AMinimisedFittedWindowKeepsItsRecord) {
  ASSERT_TRUE(run_tool("xdotool", {"windowminimize", "--sync", std::to_string(window_)}, display_name_,
                       quelby::testing::eventually_limit));
  EXPECT_FALSE(fitter_->restore_one(window_).ok) << "a restore whose place could not be seen was answered as done";
  EXPECT_TRUE(saved().contains(window_)) << "the minimised window's place was forgotten";
}

// A maximised window whose state cannot be read is not fitted: its record would have it come back
// unmaximised at the restore. Once the state reads, it is fitted and comes back maximised.
TEST_F(X11FittedWindowTest, AWindowWhoseMaximisedStateCannotBeReadIsNotFitted) {
  const auto window = open_window();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(run_tool("wmctrl", {"-i", "-r", std::to_string(window), "-b", "add,maximized_vert,maximized_horz"},
                       display_name_, quelby::testing::eventually_limit));
  auto maximised = [&] { return backend_->maximized(window).value_or(std::vector<std::string>{}).size() == 2; };
  ASSERT_TRUE(quelby::testing::eventually(maximised));
  source_->request_list();
  const auto flag = root() / "kill-state-looks";
  ASSERT_TRUE(put_tools_first("killed-tools", {{"xprop", "if [ -e '" + flag.string() +
                                                 "' ]; then case \"$*\" in *_NET_WM_STATE*) kill -9 $$;; esac; fi\n"
                                                 "exec /usr/bin/xprop \"$@\"\n"}}));
  std::ofstream(flag) << "";
  EXPECT_FALSE(fitter_->fit("viewer-a", window, 1).fitted) << "a window of unread state was fitted";
  EXPECT_FALSE(saved().contains(window));
  std::filesystem::remove(flag);
  ASSERT_TRUE(fitter_->fit("viewer-a", window, 1).fitted);
  EXPECT_TRUE(fitter_->restore_one(window).ok);
  EXPECT_TRUE(quelby::testing::eventually(maximised)) << "the window came back unmaximised";
}

// A display that takes no more clients (another program holds every slot) makes xwininfo exit with
// the same status as a window that is gone. That is no answer whether the window is there: the
// restore is refused while the display cannot be asked, and puts the window back once it can.
TEST_F(X11FittedWindowTest, ADisplayThatCannotBeOpenedIsNoWindowGone) {
  // While the flag stands, every X tool is pointed at a display that is not there, as one refused a
  // connection would be.
  const auto refused = root() / "display-refuses";
  std::vector<std::pair<std::string, std::string>> tools;
  for (const char* tool : {"xwininfo", "xdotool", "xprop", "wmctrl"}) {
    tools.emplace_back(tool, "if [ -e '" + refused.string() + "' ]; then DISPLAY=:1999; export DISPLAY; fi\nexec /usr/bin/" +
                                 tool + " \"$@\"\n");
  }
  ASSERT_TRUE(put_tools_first("refused-tools", tools));
  std::ofstream(refused) << "";
  auto asked = run_tool_for_exit("xwininfo", {"-id", std::to_string(window_)}, display_name_, quelby::testing::eventually_limit);
  ASSERT_TRUE(asked.has_value()) << asked.error();
  ASSERT_NE(asked->code, 0) << "the stand-in xwininfo reached the display";
  EXPECT_FALSE(fitter_->restore_one(window_).ok) << "a restore the display never saw was answered as done";
  std::filesystem::remove(refused);
  EXPECT_TRUE(fitter_->restore_one(window_).ok);
  EXPECT_TRUE(settles_at(window_, original_)) << "the window was forgotten as restored where it was fitted";
}

// A look that could not reach the display (it refused the connection: no more clients taken, an
// authorisation it would not give) fails just as a look at a window that is gone does, by the same
// exit code: only the display's own word that no such window is there counts as gone, and the
// restore still puts the window back.
TEST_F(X11WindowFitterTest, ALookThatCouldNotReachTheDisplayStillPutsTheWindowBack) {
  const auto window = open_window();
  ASSERT_NE(window, 0u);
  auto fitter = make_fitter();
  ASSERT_TRUE(fitter->fit("viewer-a", window, 1.25).fitted);
  ASSERT_TRUE(saved().contains(window));
  const auto original = saved()[window];
  ASSERT_TRUE(settles_at(window, [&] { return fitted_place(window, 1.25); }));
  // The first look with xwininfo once the flag stands is refused by the display; the looks after
  // it reach it.
  const auto refused = root() / "refuse-looks";
  ASSERT_TRUE(put_tools_first("refused-tools", {{"xwininfo", "if rm '" + refused.string() +
                                                                 "' 2>/dev/null; then DISPLAY=:59999; export DISPLAY; fi\n"
                                                                 "exec /usr/bin/xwininfo \"$@\"\n"}}));
  std::ofstream(refused) << "";
  auto looked = run_tool_for_exit("xwininfo", {"-id", std::to_string(window)}, display_name_, quelby::testing::eventually_limit);
  ASSERT_TRUE(looked && looked->code != 0) << "the stand-in xwininfo reached the display";
  std::ofstream(refused) << "";
  EXPECT_TRUE(fitter->restore_one(window).ok);
  EXPECT_FALSE(std::filesystem::exists(refused)) << "the restore never looked whether the window is there";
  EXPECT_TRUE(settles_at(window, original)) << "the window was forgotten as restored where it was fitted";
}

// Restores when control moves, through the worker, and the answers to the requester alone.
TEST_F(X11WindowFitterTest, WindowsGoBackWhenTheirRequesterLosesControl) {
  const auto two = open_two_windows();
  const auto first = two.first, second = two.second;
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  const auto first_original = two.first_original, second_original = two.second_original;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> answers;
  auto fitter = make_fitter();
  fitter->set_publisher([&](const std::string& identity, const std::string& payload) {
    std::lock_guard lock(mu);
    answers.emplace_back(identity, json::parse(payload));
    cv.notify_all();
  });
  auto wait_answers = [&](std::size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, quelby::testing::eventually_limit, [&] { return answers.size() >= count; });
  };
  WindowFitting fitting(fitter, [](int) { ADD_FAILURE() << "exit"; });
  fitting.begin();
  std::vector<std::string> to_source;
  auto route = [&](const std::string& identity, const std::string& payload, const std::string& data) {
    fitting.source_filter(identity, payload, [&](const std::string& d) { to_source.push_back(d); })(data);
  };
  const auto fit_first = json{{"kind", "fit"}, {"window", first}, {"aspect", 1}}.dump();
  const auto fit_second = json{{"kind", "fit"}, {"window", second}, {"aspect", 1.5}}.dump();
  route("viewer-a", fit_first, fit_first);
  ASSERT_TRUE(wait_answers(1));
  route("viewer-b", fit_second, fit_second);
  ASSERT_TRUE(wait_answers(2));
  EXPECT_TRUE(to_source.empty());  // fit requests never reach the capture source
  EXPECT_EQ(answers[0].first, "viewer-a");
  EXPECT_EQ(answers[0].second, json::parse(FitStatus{first, true, true, ""}.payload()));
  EXPECT_EQ(answers[1].first, "viewer-b");
  EXPECT_EQ(fitter->records().size(), 2u);

  // viewer-a takes control over: viewer-b's window goes back, viewer-a's stays.
  const auto mouse = R"({"kind":"mouse","action":"down"})";
  route("viewer-a", mouse, R"({"kind":"release_all","reason":"publisher_cleanup"})");
  route("viewer-a", mouse, mouse);
  EXPECT_EQ(to_source.size(), 2u);
  EXPECT_TRUE(settles_at(second, second_original));
  // viewer-a releases control: its window goes back too.
  const auto release = R"({"kind":"control_release"})";
  route("viewer-a", release, R"({"kind":"release_all","reason":"publisher_cleanup"})");
  EXPECT_TRUE(settles_at(first, first_original));
  fitting.finish();
  EXPECT_TRUE(fitter->records().empty());
  EXPECT_FALSE(std::filesystem::exists(fit_path_));
}

TEST_F(X11WindowFitterTest, SavedFileOfAnotherDisplayOrDamagedIsDeletedWithoutTouchingWindows) {
  const auto window = open_window();
  ASSERT_NE(window, 0u);
  const auto original = geometry(window);
  std::filesystem::create_directories(fit_path_.parent_path());
  const std::string records = json{{{"window", window}, {"original", {{"x", 5}, {"y", 5}, {"width", 500}, {"height", 400}}}}}.dump();
  for (const std::string& content : {R"({"display":":999","windows":)" + records + "}", std::string("{\"display\":"),
                                     R"({"display":")" + display_name_ + R"(","windows":[{"window":-4}]})"}) {
    std::ofstream(fit_path_) << content;
    make_fitter()->recover();
    EXPECT_FALSE(std::filesystem::exists(fit_path_)) << content;
    EXPECT_EQ(geometry(window), original);
  }
  // Only usable records are restored: window 0 and empty sizes are skipped.
  std::ofstream(fit_path_) << json{{"display", display_name_},
                                   {"windows", json::array({{{"window", 0}, {"original", {{"x", 1}, {"y", 1}, {"width", 9}, {"height", 9}}}},
                                                            {{"window", window}, {"original", {{"x", 1}, {"y", 1}, {"width", 0}, {"height", 9}}}}})}}
                                  .dump();
  make_fitter()->recover();
  EXPECT_FALSE(std::filesystem::exists(fit_path_));
  EXPECT_EQ(geometry(window), original);
}

// A saved file is the account's own only while no other account owns it or may write it: such a
// file is neither read nor acted on (a file of another display is otherwise deleted at once), and
// the account's own is read again.
TEST_F(X11WindowFitterTest, ASavedFileOfAnotherOwnerOrOpenToAllIsNeverActedOn) {
  std::filesystem::create_directories(fit_path_.parent_path());
  const std::string other_display = R"({"display":":999","windows":[]})";
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool read;
  };
  std::vector<Case> cases = {{"open to every account", ::geteuid(), 0666, false}};
  if (::geteuid() == 0) cases.push_back({"another account's", 65534, 0600, false});
  cases.push_back({"the account's own", ::geteuid(), 0600, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(fit_path_, std::ios::trunc) << other_display;
    ASSERT_EQ(::chown(fit_path_.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(fit_path_.c_str(), c.mode), 0);
    make_fitter()->recover();
    EXPECT_EQ(std::filesystem::exists(fit_path_), !c.read);
  }
}

// The program with the X11 source: a viewer's "fit" reaches the fitter through the control lease,
// the answer goes to that viewer alone, and the window goes back when publishing ends.
TEST_F(X11WindowFitterTest, ProgramFitsForTheControllingViewerAndRestoresWhenPublishingEnds) {
  const auto window = open_window();
  ASSERT_NE(window, 0u);
  const auto original = geometry(window);
  quelby::testing::ScopedEnv home("USERPROFILE", (root() / "home").string());
  auto record = std::make_shared<testing::RoomRecord>();
  record->participants = {{"viewer-a", {}}};
  std::mutex mu;
  RoomCallbacks room_callbacks;
  StopSignal stop;
  PublisherDependencies deps;
  deps.connect_room = [&](const std::string&, const std::string&, const RoomConnectOptions&,
                          RoomCallbacks callbacks) -> std::expected<std::unique_ptr<Room>, std::string> {
    {
      std::lock_guard lock(mu);
      room_callbacks = callbacks;
    }
    return std::make_unique<testing::RecordingRoom>(record, std::move(callbacks));
  };
  deps.stop_signal = &stop;
  deps.exit_process = [](int) { ADD_FAILURE() << "exit"; };
  const auto env = testing::environment_of({{"K2K_DESKTOP_PLACEMENT", "agent"}});
  std::vector<std::string> args = {"--source", "x11", "--display", display_name_, "--w", std::to_string(screen_width),
                                   "--h", std::to_string(screen_height), "--fps", "5", "--codec", "h264",
                                   "--url", "ws://u", "--token", "t"};
  std::expected<void, std::string> ran;
  std::thread runner([&] {
    auto options = parse_command_line(args, env);
    ASSERT_TRUE(options);
    ran = run_publisher(*options, env, deps);
  });
  struct Join {
    StopSignal& stop;
    std::thread& runner;
    ~Join() {
      stop.raise();
      if (runner.joinable()) runner.join();
    }
  } join{stop, runner};
  // Once the window list carries the window, the viewer asks for the fit.
  auto sent = [&](const std::function<bool(const std::string&, const json&)>& match) {
    std::unique_lock lock(record->mutex);
    return record->changed.wait_for(lock, quelby::testing::eventually_limit, [&] {
      for (const auto& [destination, payload] : record->data) {
        auto message = json::parse(payload, nullptr, false);
        if (message.is_object() && match(destination, message)) return true;
      }
      return false;
    });
  };
  ASSERT_TRUE(sent([&](const std::string&, const json& m) {
    if (m.value("type", "") != "windows" || !m["windows"].is_array()) return false;
    return std::any_of(m["windows"].begin(), m["windows"].end(),
                       [&](const json& w) { return w.value("id", 0u) == window; });
  }));
  RoomCallbacks callbacks;
  {
    std::lock_guard lock(mu);
    callbacks = room_callbacks;
  }
  callbacks.on_data("viewer-a", json{{"kind", "fit"}, {"window", window}, {"aspect", 1}}.dump(), "");
  ASSERT_TRUE(sent([&](const std::string& destination, const json& m) {
    return destination == "viewer-a" && m == json::parse(FitStatus{window, true, true, ""}.payload());
  }));
  EXPECT_EQ(saved(), (std::map<std::uint32_t, FitGeometry>{{window, original}}));

  stop.raise();
  runner.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(settles_at(window, original));
  EXPECT_FALSE(std::filesystem::exists(fit_path_));
}

// The publisher stand-in runs the real fitter in its own process.
class FitProbe {
 public:
  FitProbe(const std::filesystem::path& home, const std::string& display, const std::vector<std::uint32_t>& windows,
           const std::string& path_prefix = "", const std::string& termination_ms = "") {
    platform::ProcessOptions options;
    options.program = FIT_PROBE_PATH;
    options.args = {display, std::to_string(screen_width), std::to_string(screen_height)};
    for (auto w : windows) options.args.push_back(std::to_string(w));
    options.env_set = {{"K2K_DESKTOP_PLACEMENT", "agent"}, {"USERPROFILE", home.string()}};
    if (!path_prefix.empty()) options.env_set.emplace_back("PATH", path_prefix + ":" + std::getenv("PATH"));
    if (!termination_ms.empty()) options.env_set.emplace_back("FIT_PROBE_TERMINATION_MS", termination_ms);
    options.stdout_target = platform::StdioTarget::pipe();
    auto started = platform::start_process(options);
    if (started) process_.emplace(std::move(*started));
  }
  ~FitProbe() {
    if (process_) {
      (void)process_->kill();
      (void)process_->wait_for(quelby::testing::eventually_limit);
    }
  }
  // The answers up to the closing one (window 1); empty when it did not come.
  std::vector<json> answers() {
    std::vector<json> out;
    if (!process_) return out;
    for (;;) {
      auto line = read_line(process_->stdout_pipe(), pending_, 60s);
      if (line.empty()) return {};
      out.push_back(json::parse(line, nullptr, false));
      if (out.back().value("window", 0u) == 1u) return out;
    }
  }
  platform::Process& process() { return *process_; }
  // Sends the signal and waits for the end; the exit code.
  std::optional<int> terminate(int signal = SIGTERM) {
    if (!process_ || !process_->kill(signal)) return std::nullopt;
    auto status = process_->wait_for(60s);
    if (!status || !*status) return std::nullopt;
    return (*status)->exit_code();
  }

 private:
  std::optional<platform::Process> process_;
  std::string pending_;
};

TEST_F(X11WindowFitterTest, KilledPublisherLeavesTheFileAndTheNextStartRestoresTheWindows) {
  const auto two = open_two_windows();
  ASSERT_NE(two.first, 0u);
  ASSERT_NE(two.second, 0u);
  {
    FitProbe probe(root() / "home", display_name_, {two.first, two.second});
    auto answers = probe.answers();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[0]["fitted"].get<bool>()) << answers[0];
    EXPECT_TRUE(answers[1]["fitted"].get<bool>()) << answers[1];
    ASSERT_TRUE(probe.process().kill(SIGKILL));
    ASSERT_TRUE(probe.process().wait_for(60s));
  }
  EXPECT_EQ(saved(), (std::map<std::uint32_t, FitGeometry>{{two.first, two.first_original},
                                                           {two.second, two.second_original}}));
  EXPECT_NE(geometry(two.first), two.first_original);

  FitProbe next(root() / "home", display_name_, {});
  ASSERT_EQ(next.answers().size(), 1u);  // recovery runs before any request
  expect_restored(two);
}

// Every console signal that ends a run (the hang-up of a closed terminal too) restores first.
TEST_F(X11WindowFitterTest, ConsoleSignalsRestoreTheWindowsAndEndWithZero) {
  const auto two = open_two_windows();
  ASSERT_NE(two.first, 0u);
  ASSERT_NE(two.second, 0u);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // What the restore does, not how fast: a busy machine's window tools may take longer than the
    // product's limit, which the hanging-restore test below holds to.
    FitProbe probe(root() / "home", display_name_, {two.first, two.second}, "", "60000");
    ASSERT_EQ(probe.answers().size(), 3u) << signal;
    ASSERT_TRUE(std::filesystem::exists(fit_path_)) << signal;
    EXPECT_EQ(probe.terminate(signal), 0) << signal;
    expect_restored(two);
  }
}

// A restore that hangs does not keep the process: it ends with zero after the limit, before the
// hanging tool could have let the restore go on (the file still lists the windows).
TEST_F(X11WindowFitterTest, TerminationDoesNotWaitForARestoreThatHangs) {
  const auto two = open_two_windows();
  ASSERT_NE(two.first, 0u);
  ASSERT_NE(two.second, 0u);
  const auto tools = root() / "tools";
  const auto hang = root() / "hang";
  std::filesystem::create_directories(tools);
  {
    std::ofstream script(tools / "xwininfo");
    script << "#!/bin/sh\nif [ -e '" << hang.string() << "' ]; then exec sleep 30 >/dev/null 2>&1; fi\nexec /usr/bin/xwininfo \"$@\"\n";
  }
  std::filesystem::permissions(tools / "xwininfo", std::filesystem::perms::owner_all);
  FitProbe probe(root() / "home", display_name_, {two.first, two.second}, tools.string());
  ASSERT_EQ(probe.answers().size(), 3u);
  std::ofstream(hang) << "";
  EXPECT_EQ(probe.terminate(), 0);
  EXPECT_FALSE(saved().empty());
}

}  // namespace
}  // namespace quelby::publisher
