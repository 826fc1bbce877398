// The built program under a private display: what a person at the screen would see and do.
// Input sent to the display through XTEST counts as injected; the person's own clicks are made on a
// nested display (Xephyr), whose mouse turns the outer display's pointer and buttons into input of
// a device, as a physical mouse gives it.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "consent-prompt/held_input_displays_for_tests.hpp"
#include "consent-prompt/prompt_state.hpp"
#include "consent-prompt/server_answer_waits_for_tests.hpp"
#include "testing/alone_in_own_process.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/checked_signals.hpp"
#include "testing/display_programs.hpp"
#include "testing/eventually.hpp"
#include "testing/private_display.hpp"
#include "testing/x_extension_tables.hpp"
#include "testing/x_flood.hpp"
#include "testing/quiet_writes.hpp"
#include "testing/time_budget.hpp"
// Xlib's macros (None, Bool, Status) would clash with the test framework's names: after it.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include "testing/test_fork.hpp"
#include "testing/kills_at_exit.hpp"


namespace {

using Clock = std::chrono::steady_clock;

// How long a run is given to end: the suite's long bound past the prompt's own answer limit. Every
// run ends by then, with an answer or with the timeout, so only a program that hangs waits it out.
constexpr std::chrono::milliseconds run_end_limit =
    std::chrono::milliseconds(quelby::consent_prompt::answer_timeout_ms) + quelby::testing::eventually_limit;

// How long a run again of one test is read at least: a run whose prompt's minute ran out again takes
// that minute and its steps' bound after it. A test of several prompts takes longer, and a run again
// is given as long as its first run took (see PromptMinuteTries::run_again_limit).
constexpr std::chrono::milliseconds alone_run_limit = run_end_limit + quelby::testing::eventually_limit;

// When this program started: a test's time limit (testing/time_budget.hpp) counts from its start.
const Clock::time_point program_started = Clock::now();

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// A pixel of a screen in 8 bits a channel, by the screen's colour masks: a screen of fewer bits gives
// the nearest colour it can show.
Rgb rgb_of(unsigned long p, unsigned long red_mask, unsigned long green_mask, unsigned long blue_mask) {
  auto channel = [p](unsigned long mask) {
    unsigned shift = 0;
    while (mask != 0 && ((mask >> shift) & 1u) == 0) ++shift;
    const unsigned long top = mask >> shift;
    return top == 0 ? 0 : static_cast<int>(((p & mask) >> shift) * 255 / top);
  };
  return {channel(red_mask), channel(green_mask), channel(blue_mask)};
}

// The runs of this program whose prompt answered by itself because its own minute ran out, or
// because its display left a question unanswered for the prompt's bound on that (a starved
// machine's server can be slower than that without any program holding it), counted as each
// run's answer or standard error is read (or at its end, unread).
std::atomic<int> minutes_run_out{0};

// A test's steps on a prompt need it to stand until the last of them, and the prompt answers
// "timeout" by itself once its fixed minute is up: a loaded machine can take longer than that over
// steps that take seconds elsewhere, and a check made after it says nothing of what it checks.
// The prompt's minute is the person's, not the test's to lengthen, so such a test asks again, as
// the agent would: from its first prompt what it finds is held back, and when it failed with a
// prompt's minute run out meanwhile, it runs again alone in a new process of this program (a
// fresh display and a fresh prompt), at most `tries` times in all, and takes that run's verdict.
// The prompt's bound on its display's answers is a limit of the same kind, which a starved
// machine's server can reach with no program holding it: a prompt that ended on it counts as one
// whose minute ran out (a test that holds the display on purpose and passes is not run again).
// A failure of a run in which no prompt's minute ran out is told as it was, and so is every
// failure of the last run, however it ended: a prompt that never answers, or answers wrongly,
// fails as before.
class PromptMinuteTries {
 public:
  static constexpr int tries = 3;

  // As a test starts a prompt: the first one starts holding back what the test finds.
  void prompt_starting() {
    if (held_ || this_try() > 1) return;
    at_start_ = minutes_run_out.load();
    first_prompt_at_ = std::chrono::steady_clock::now();
    // No prompt of the test answers by itself before the first one's minute is up.
    minute_from_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(quelby::consent_prompt::answer_timeout_ms);
    results_ = std::make_unique<::testing::TestPartResultArray>();
    held_ = std::make_unique<HeldResults>(results_.get(), minute_from_, at_start_, early_failure_);
  }

  // Whether the test failed fatally or skipped so far, in what it holds back too (the test
  // framework hears of neither until the test ends).
  bool fatal_or_skipped() const {
    for (int i = 0; results_ && i < results_->size(); ++i) {
      const ::testing::TestPartResult& found = results_->GetTestPartResult(i);
      if (found.fatally_failed() || found.skipped()) return true;
    }
    return quelby::consent_prompt_tests::ended_by_framework();
  }

  // As the test ends, from its fixture's TearDown, after every prompt of the test has gone.
  void settle() {
    const bool ran_out = minutes_run_out.load() != at_start_;
    if (!held_) {
      // A run again tells the run that started it whether its own prompt's minute ran out.
      if (this_try() > 1 && ran_out && ::testing::Test::HasFailure()) std::cout << ran_out_line << std::endl;
      at_start_ = minutes_run_out.load();
      return;
    }
    held_.reset();
    const auto results = std::move(results_);
    bool failed = false;
    for (int i = 0; i < results->size(); ++i) failed = failed || results->GetTestPartResult(i).failed();
    // A failure found while no prompt could have answered by itself yet is none of the minute's:
    // it is told as it was, whatever ran out after it.
    const bool early = early_failure_.exchange(false);
    if (failed && ran_out && !early) {
      // The same steps again on the same machine: as long as they took in the first run.
      const auto first_run = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - first_prompt_at_);
      for (int run = 2; run <= tries; ++run) {
        const auto limit = run_again_limit(first_run);
        // Never passed unjudged: what the first run found came after its prompt was gone, and no
        // whole run fits in what is left, which is told as the failure it is.
        if (!limit) {
          ADD_FAILURE() << "the test could not be judged: the prompt's own minute ran out in run " << run - 1
                        << " (the first took " << first_run.count() / 1000
                        << " s), and the test's time limit leaves less than one run needs ("
                        << alone_run_limit.count() / 1000 << " s) for run " << run;
          return;
        }
        const auto again =
            quelby::testing::run_this_test_alone({{std::string(try_variable), std::to_string(run)}}, *limit);
        ::testing::Test::RecordProperty("prompt_tries", run);
        if (!again.ran) {
          ADD_FAILURE() << "the test could not be run again after its prompt's minute ran out (its first run took "
                        << first_run.count() / 1000 << " s): " << again.why_not;
          return;
        }
        if (again.code == 0) {
          // A run again that skipped checked nothing: the first run's failures stand.
          if (again.output.find("[  SKIPPED ]") != std::string::npos) {
            std::cout << "run " << run << " of the test skipped:\n" << again.output << std::endl;
            break;
          }
          std::cout << "the prompt's own minute (or its bound on the display's answers) ran out before the test's "
                       "steps ended; run " << run
                    << " of the test passed" << std::endl;
          return;
        }
        if (again.output.find(ran_out_line) == std::string::npos || run == tries) {
          ADD_FAILURE() << "run " << run << " of " << tries << " (the first ran out its prompt's minute) failed:\n"
                        << again.output;
          return;
        }
      }
    }
    std::string skipped;
    for (int i = 0; i < results->size(); ++i) {
      const ::testing::TestPartResult& found = results->GetTestPartResult(i);
      if (found.skipped()) skipped = found.message();
      if (!found.failed()) continue;
      ADD_FAILURE_AT(found.file_name() != nullptr ? found.file_name() : "(unknown)", found.line_number())
          << found.message();
    }
    if (!failed && !skipped.empty()) GTEST_SKIP() << skipped;
  }

  // 1 in the run ctest or a person started; the run's number when run again.
  static int this_try() {
    const char* named = std::getenv(std::string(try_variable).c_str());
    return named == nullptr ? 1 : std::max(1, std::atoi(named));
  }

 private:
  static constexpr std::string_view try_variable = "QUELBY_CONSENT_PROMPT_TEST_TRY";
  static constexpr std::string_view ran_out_line = "[ prompt's own minute ran out in this run ]";

  // How long a run again is read: as long as the first run took from its first prompt, and the
  // long bound for its start and its end on top (a test of several prompts, one of which waits out
  // its minute on purpose, takes minutes on a loaded machine, past any bound of one prompt's), but
  // at least the bound of a run whose minute ran out again. Within the test's own time limit, less
  // the long bound for this run's end: a run that cannot end by then is ended and told here, with
  // all it started, rather than the whole test ended by its runner. None when no room is left.
  static std::optional<std::chrono::milliseconds> run_again_limit(std::chrono::milliseconds first_run) {
    std::optional<std::chrono::milliseconds> left;
    if (const auto whole = quelby::testing::test_time_limit()) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - program_started);
      left = *whole - spent - quelby::testing::eventually_limit;
    }
    return run_again_limit_within(first_run, left);
  }

 public:
  // The same, `left` the room the test's time limit leaves (none when it has no limit). Never less
  // than a run whose prompt's minute runs out again needs: a run read for less is ended before its
  // prompt could have answered, and its end was told as the test failing again when nothing of it
  // had. None when the room is shorter than that: the test is then told as not judged.
  static std::optional<std::chrono::milliseconds> run_again_limit_within(std::chrono::milliseconds first_run,
                                                                          std::optional<std::chrono::milliseconds> left) {
    const auto wanted = std::max(alone_run_limit, first_run + quelby::testing::eventually_limit);
    if (!left) return wanted;
    // The read of the run waits its limit scaled as every wait is (see testing/sanitizer_waits.hpp).
    const auto room = *left / quelby::testing::sanitizer_wait_scale;
    if (room < alone_run_limit) return std::nullopt;
    return std::min(wanted, room);
  }

 private:

  // Holds back what the test finds from every thread, noting whether a failure came before
  // `minute_from` while no prompt of the test had yet ended on its display's bound (`ran_out_at`
  // the count of such ends when the test's first prompt started).
  class HeldResults : public ::testing::ScopedFakeTestPartResultReporter {
   public:
    HeldResults(::testing::TestPartResultArray* results, std::chrono::steady_clock::time_point minute_from,
                int ran_out_at, std::atomic<bool>& early)
        : ScopedFakeTestPartResultReporter(INTERCEPT_ALL_THREADS, results),
          minute_from_(minute_from),
          ran_out_at_(ran_out_at),
          early_(early) {}
    void ReportTestPartResult(const ::testing::TestPartResult& result) override {
      if (result.failed() && std::chrono::steady_clock::now() < minute_from_ && minutes_run_out.load() == ran_out_at_) {
        early_ = true;
      }
      ScopedFakeTestPartResultReporter::ReportTestPartResult(result);
    }

   private:
    const std::chrono::steady_clock::time_point minute_from_;
    const int ran_out_at_;
    std::atomic<bool>& early_;
  };

  int at_start_ = 0;
  std::chrono::steady_clock::time_point first_prompt_at_{};
  std::chrono::steady_clock::time_point minute_from_{};
  std::atomic<bool> early_failure_{false};
  std::unique_ptr<::testing::TestPartResultArray> results_;
  std::unique_ptr<HeldResults> held_;
};

PromptMinuteTries prompt_minute_tries;

// A run again is read for at least what a run whose prompt's minute runs out again needs, for as
// long as the first run took where the room allows, and not at all where the room is shorter.
TEST(PromptMinuteRunAgain, IsGivenAtLeastOneRunsNeedOrNotRunAtAll) {
  using std::chrono::milliseconds;
  const auto scale = quelby::testing::sanitizer_wait_scale;
  const auto eventually = quelby::testing::eventually_limit;
  struct Row {
    const char* name;
    milliseconds first_run;
    std::optional<milliseconds> left;
    std::optional<milliseconds> limit;
  };
  const std::vector<Row> rows = {
      {"a short first run, no time limit", milliseconds(5000), std::nullopt, alone_run_limit},
      {"a long first run, no time limit", alone_run_limit * 2, std::nullopt, alone_run_limit * 2 + eventually},
      {"a long first run, room for all of it", alone_run_limit * 2, (alone_run_limit * 3) * scale,
       alone_run_limit * 2 + eventually},
      {"a long first run, room for one run's need only", alone_run_limit * 2, alone_run_limit * scale,
       alone_run_limit},
      {"a long first run, room short of one run's need", alone_run_limit * 2,
       (alone_run_limit - milliseconds(1)) * scale, std::nullopt},
      {"no room at all", milliseconds(5000), milliseconds(0), std::nullopt},
      {"the time limit past already", milliseconds(5000), milliseconds(-1000), std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PromptMinuteTries::run_again_limit_within(row.first_run, row.left), row.limit) << row.name;
  }
}

// One run of the program: its standard input gets the request, its standard output is read.
class PromptProcess {
 public:
  PromptProcess(const std::string& request, const std::vector<std::pair<std::string, std::string>>& env = {},
                bool output_to_full = false) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    // The program's environment is made before the fork (setenv allocates): the child makes system
    // calls alone until it execs, so it may be forked beside the test's threads.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& named) {
        return text.size() > named.first.size() && text.starts_with(named.first) && text[named.first.size()] == '=';
      });
      if (!replaced) entries.emplace_back(text);
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> environment;
    for (auto& entry : entries) environment.push_back(entry.data());
    environment.push_back(nullptr);
    char program_name[] = "quelby-consent-prompt";
    char* arguments[] = {program_name, nullptr};
    prompt_minute_tries.prompt_starting();
    pid_ = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
    if (pid_ == 0) {
      dup2(in[0], 0);
      if (output_to_full) {
        int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
      } else {
        dup2(out[1], 1);
      }
      dup2(err[1], 2);
      execve(QUELBY_CONSENT_PROMPT_PATH, arguments, environment.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // The program stops reading at its cap and answers; the rest of a longer request then fails to
    // write (EPIPE) instead of blocking.
    (void)quelby::testing::write_all_without_sigpipe(in[1], request);
    close(in[1]);
  }
  PromptProcess(const PromptProcess&) = delete;
  PromptProcess& operator=(const PromptProcess&) = delete;

  ~PromptProcess() {
    if (pid_ > 0) {
      // An answer nobody read still tells whether the prompt's minute ran out.
      (void)so_far(out_);
      note_said(so_far(err_));
      quelby::testing::signal_own_child(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // Standard output up to its end, and the exit status; none when the run takes longer than limit.
  std::optional<std::pair<std::string, int>> finish(std::chrono::milliseconds limit) {
    auto deadline = quelby::testing::eventually_deadline(limit);
    std::string text;
    char buffer[256];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      note_answer(text);
    }
    text.insert(0, std::exchange(unread_, {}));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // Whether the prompt's bound on its display ended it, kept for whoever reads its words.
    unread_said_ += so_far(err_);
    note_said(unread_said_);
    return std::pair{text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

  // Standard output, and standard error, so far, without waiting.
  std::string output_so_far() { return std::exchange(unread_, {}) + so_far(out_); }
  std::string error_so_far() {
    std::string said = std::exchange(unread_said_, {}) + so_far(err_);
    note_said(said);
    return said;
  }
  // Whether the program answered, leaving the answer to output_so_far and finish.
  bool answered() {
    unread_ += so_far(out_);
    return !unread_.empty();
  }
  // Whether the program said anything on standard error, leaving it to error_so_far and error_text.
  bool said_anything() {
    unread_said_ += so_far(err_);
    return !unread_said_.empty();
  }

  std::string error_text() {
    std::string text = std::exchange(unread_said_, {});
    char buffer[256];
    ssize_t n;
    while ((n = read(err_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    note_said(text);
    return text;
  }

  bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

  // Why a prompt that should stand was not seen: a run that ended, or said something, says so too.
  std::string never_shown() {
    std::string why = "the prompt was never shown";
    const bool ended = !running();
    const std::string answered = output_so_far();
    const std::string said = error_so_far();
    if (ended) why += "; the program ended";
    if (!answered.empty()) why += "; it answered \"" + answered + "\"";
    if (!said.empty()) why += "; it said: " + said;
    return why;
  }

 private:
  std::string so_far(int fd) {
    std::string text;
    char buffer[256];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (fd == out_) note_answer(unread_ + text);
    return text;
  }
  // The program writes "timeout" only when its own minute ran out; counted once a run.
  void note_answer(const std::string& answer) {
    if (!timed_out_ && answer.starts_with("timeout\n")) {
      timed_out_ = true;
      ++minutes_run_out;
    }
  }

  // The prompt says this only when its bound on the display's answers ended it; counted once a run.
  void note_said(const std::string& said) {
    if (!display_bound_reached_ && said.find("(the X display answered nothing for ") != std::string::npos) {
      display_bound_reached_ = true;
      ++minutes_run_out;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string unread_;  // read by answered(), not yet handed out
  std::string unread_said_;  // standard error read by finish, not yet handed out
  bool timed_out_ = false;
  bool display_bound_reached_ = false;
};

// A run that ended by itself with Don't allow (status 0), saying `why` on standard error.
void expect_refused_saying(PromptProcess& run, const std::optional<std::pair<std::string, int>>& result,
                           const std::string& why) {
  ASSERT_TRUE(result.has_value()) << "the prompt never ended";
  EXPECT_EQ(result->first, "deny\n");
  EXPECT_EQ(result->second, 0);
  const std::string said = run.error_text();
  EXPECT_NE(said.find(why), std::string::npos) << said;
}

struct MappedWindow {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  std::string title;
};

// On the 1280x1024 screen: right of the target, 60 pixels below its top.
constexpr int expected_x = 412, expected_y = 260;

class ConsentProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.start()) << "Xvfb would not start";
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
    XSync(x_, False);
  }
  void TearDown() override {
    if (x_ != nullptr) XCloseDisplay(x_);
    prompt_minute_tries.settle();
  }

  // The next top-level window mapped on the display, within limit.
  std::optional<MappedWindow> wait_for_map(std::chrono::milliseconds limit) {
    std::optional<MappedWindow> mapped;
    quelby::testing::eventually([&] {
      while (!mapped && XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        if (event.type != MapNotify || event.xmap.event != DefaultRootWindow(x_)) continue;
        MappedWindow w;
        w.id = event.xmap.window;
        XWindowAttributes a;
        if (!XGetWindowAttributes(x_, w.id, &a)) continue;
        w.x = a.x;
        w.y = a.y;
        w.width = a.width;
        w.height = a.height;
        char* name = nullptr;
        if (XFetchName(x_, w.id, &name) && name != nullptr) {
          w.title = name;
          XFree(name);
        }
        mapped = w;
      }
      return mapped.has_value();
    }, limit);
    return mapped;
  }

  void click_at(int x, int y) {
    XTestFakeMotionEvent(x_, -1, x, y, 0);
    XTestFakeButtonEvent(x_, 1, True, 0);
    XTestFakeButtonEvent(x_, 1, False, 0);
    XSync(x_, False);
  }

  void press_key(KeySym key) {
    KeyCode code = XKeysymToKeycode(x_, key);
    XTestFakeKeyEvent(x_, code, True, 0);
    XTestFakeKeyEvent(x_, code, False, 0);
    XSync(x_, False);
  }

  Rgb pixel(int x, int y) { return pixel_through(x_, x, y); }
  // The same through another program's connection (the one that holds the server, say).
  static Rgb pixel_through(Display* d, int x, int y) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return {-1, -1, -1};
    unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
  }

  // Saves the window's area of the screen as a PNG for a person to look at.
  void save_screenshot(const MappedWindow& w, const std::string& file_name) {
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), w.x, w.y, static_cast<unsigned>(w.width),
                              static_cast<unsigned>(w.height), AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w.width, w.height);
    cairo_surface_flush(surface);
    auto* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < w.height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
      for (int x = 0; x < w.width; ++x) row[x] = static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF);
    }
    cairo_surface_mark_dirty(surface);
    XDestroyImage(image);
    std::filesystem::path folder = QUELBY_TEST_OUTPUT_DIR;
    std::filesystem::create_directories(folder);
    auto file = folder / file_name;
    EXPECT_EQ(cairo_surface_write_to_png(surface, file.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
    EXPECT_GT(std::filesystem::file_size(file), 1000u);
  }

  void settle(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }

  // Waits until the prompt has painted its buttons: a busy machine can map the window well before
  // the first picture of it is drawn.
  bool wait_for_paint() {
    return quelby::testing::eventually([&] {
      return pixel(expected_x + 360, expected_y + 137) == Rgb{47, 111, 237} &&
             pixel(expected_x + 223, expected_y + 137) == Rgb{238, 238, 238};
    });
  }

  // Shows the prompt and clicks Don't allow, which must refuse; `outlasting` plays a machine too
  // slow for the prompt's minute first: the click comes once the prompt answered by itself.
  void deny_after_the_minute_in_a_run(bool outlasting);

  quelby::testing::PrivateDisplay display_;
  Display* x_ = nullptr;
};

const std::string good_request =
    R"({"agent":"Ann","app":"Editor","title":"notes.txt","program":"C:\\Tools\\edit.exe","near":[100,200,300,400]})"
    "\n";

void ConsentProgramTest::deny_after_the_minute_in_a_run(bool outlasting) {
  PromptProcess run(good_request);
  ASSERT_TRUE(wait_for_map(std::chrono::seconds(60)).has_value());
  if (outlasting) {
    EXPECT_TRUE(quelby::testing::eventually([&] { return run.answered(); }, run_end_limit));
  }
  click_at(expected_x + 200, expected_y + 160);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, "deny\n");
}

TEST_F(ConsentProgramTest, RejectedRequestsMapNoWindow) {
  for (const char* request : {"", "{\"agent\":\"Ann\"}\n", "{\"agent\":\"\\u200b\",\"app\":\"Editor\"}\n", "[1,2]\n"}) {
    PromptProcess run(request);
    auto result = run.finish(run_end_limit);
    ASSERT_TRUE(result.has_value()) << request;
    EXPECT_EQ(result->first, "deny\n") << request;
    EXPECT_EQ(result->second, 0) << request;
  }
  EXPECT_FALSE(wait_for_map(std::chrono::milliseconds(200)).has_value());
}

// A machine too slow for the prompt's minute, played in every run but the last: its steps wait
// until the prompt answered by itself, and the click on Don't allow comes after. The test asks
// again, in runs of its own, each of which outlasts the minute as the first did, but the last,
// where the same click comes at once and refuses.
TEST_F(ConsentProgramTest, StepsThatOutlastThePromptsMinuteAreAskedAgain) {
  deny_after_the_minute_in_a_run(PromptMinuteTries::this_try() < PromptMinuteTries::tries);
}

// A fault found while the prompt still stood, in a test whose prompt's minute ran out after it, is
// no fault of the minute's: the test fails for it, though a run again would pass. Played by this
// test in a run of its own: a failure at once, then steps past the prompt's minute.
TEST_F(ConsentProgramTest, AFailureFoundBeforeThePromptsMinuteCouldRunOutIsNotAskedAgain) {
  constexpr const char* play = "QUELBY_CONSENT_PROMPT_TEST_PLAYS_A_FAULT";
  if (std::getenv(play) == nullptr) {
    const auto played = quelby::testing::run_this_test_alone({{play, "1"}}, 2 * alone_run_limit);
    ASSERT_TRUE(played.ran);
    EXPECT_NE(played.code, 0) << played.output;
    EXPECT_NE(played.output.find("a fault found while the prompt stood"), std::string::npos) << played.output;
    return;
  }
  if (PromptMinuteTries::this_try() == 1) ADD_FAILURE() << "a fault found while the prompt stood";
  deny_after_the_minute_in_a_run(PromptMinuteTries::this_try() == 1);
}

// A server too slow for the prompt's bound on its answers, played in the first run by holding it
// until the prompt ended on that bound: the test asks again, in a run of its own, where the server
// answers, and the click on Don't allow refuses with nothing said.
TEST_F(ConsentProgramTest, AServerSlowerThanThePromptsBoundOnItIsAskedAgain) {
  PromptProcess run(good_request);
  ASSERT_TRUE(wait_for_map(std::chrono::seconds(60)).has_value());
  ASSERT_TRUE(wait_for_paint()) << "the prompt was never painted";
  std::optional<std::pair<std::string, int>> result;
  if (PromptMinuteTries::this_try() == 1) {
    Display* holder = XOpenDisplay(nullptr);
    ASSERT_NE(holder, nullptr);
    XGrabServer(holder);
    XSync(holder, False);
    result = run.finish(run_end_limit);
    XCloseDisplay(holder);
  } else {
    click_at(expected_x + 200, expected_y + 160);
    result = run.finish(run_end_limit);
  }
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, "deny\n");
  EXPECT_EQ(run.error_text(), "");
}

TEST_F(ConsentProgramTest, ShowsThePromptAndDenyAnswers) {
  PromptProcess run(good_request, {{"LANGUAGE", ""}, {"LC_ALL", "en_US.UTF-8"}});
  auto window = wait_for_map(std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->title, "Quelby");
  EXPECT_EQ(window->width, 440);
  EXPECT_EQ(window->height, 190);
  EXPECT_EQ(window->x, expected_x);
  EXPECT_EQ(window->y, expected_y);
  EXPECT_TRUE(wait_for_paint()) << "the prompt was never painted";
  save_screenshot(*window, "consent-prompt-en.png");
  EXPECT_EQ(pixel(expected_x + 5, expected_y + 5), (Rgb{255, 255, 255})) << "background";
  EXPECT_EQ(pixel(expected_x + 430, expected_y + 182), (Rgb{255, 255, 255})) << "background";
  EXPECT_EQ(pixel(expected_x + 223, expected_y + 137), (Rgb{238, 238, 238})) << "deny button";
  EXPECT_EQ(pixel(expected_x + 360, expected_y + 137), (Rgb{47, 111, 237})) << "allow button";
  EXPECT_EQ(run.output_so_far(), "");
  click_at(expected_x + 200, expected_y + 160);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, "deny\n");
  EXPECT_EQ(result->second, 0);
}

TEST_F(ConsentProgramTest, GermanPromptAndEscape) {
  PromptProcess run(good_request, {{"LANGUAGE", ""}, {"LC_ALL", "de_DE.UTF-8"}});
  auto window = wait_for_map(std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(wait_for_paint()) << "the prompt was never painted";
  save_screenshot(*window, "consent-prompt-de.png");
  EXPECT_EQ(pixel(expected_x + 223, expected_y + 137), (Rgb{238, 238, 238})) << "deny button";
  EXPECT_EQ(pixel(expected_x + 360, expected_y + 137), (Rgb{47, 111, 237})) << "allow button";
  XTestFakeMotionEvent(x_, -1, expected_x + 60, expected_y + 60, 0);
  // The prompt reads its keys in order: an answer Enter or Space gave would come before Escape's,
  // so Escape's own answer alone says they gave none, however late the prompt reads them.
  press_key(XK_Return);
  press_key(XK_space);
  press_key(XK_Escape);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, "deny\n") << "Enter and Space give no answer";
  EXPECT_EQ(run.error_text(), "") << "standard error is for faults only";
}

// A long agent name, in English and in Hebrew, kept for a person to look at: the name gives way, the
// question is whole.
TEST_F(ConsentProgramTest, ALongNameInEnglishAndHebrew) {
  const std::string request =
      R"({"agent":"Screen Viewer - can only look, not click","app":"Editor","title":"notes.txt","control":true,)"
      R"("program":"C:\\Tools\\edit.exe","near":[100,200,300,400]})"
      "\n";
  for (const auto& [locale, file] : {std::pair{"en_US.UTF-8", "consent-prompt-long-name-en.png"},
                                     std::pair{"he_IL.UTF-8", "consent-prompt-long-name-he.png"}}) {
    SCOPED_TRACE(locale);
    PromptProcess run(request, {{"LANGUAGE", ""}, {"LC_ALL", locale}});
    auto window = wait_for_map(std::chrono::seconds(60));
    ASSERT_TRUE(window.has_value());
    EXPECT_TRUE(wait_for_paint()) << "the prompt was never painted";
    save_screenshot(*window, file);
    XTestFakeMotionEvent(x_, -1, expected_x + 60, expected_y + 60, 0);
    press_key(XK_Escape);
    auto result = run.finish(run_end_limit);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->first, "deny\n");
  }
}

TEST_F(ConsentProgramTest, SyntheticClickOnAllowAnswersNothing) {
  PromptProcess run(good_request);
  auto window = wait_for_map(std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value());
  // Painted, so shown, and then well past the arming delay: a click refused only for coming too
  // early would prove nothing about injected clicks.
  ASSERT_TRUE(wait_for_paint()) << "the prompt was never painted";
  settle(std::chrono::milliseconds(1200));
  // The prompt reads what comes in order: an answer the click gave (or an end) would come before
  // Escape's, so Escape's own answer alone says the click answered nothing.
  click_at(expected_x + 360, expected_y + 152);
  XTestFakeMotionEvent(x_, -1, expected_x + 60, expected_y + 60, 0);
  press_key(XK_Escape);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, "deny\n") << "a made-up click on Allow answered";
}

// What any program may do to the prompt, each made up and sent to its window: the window
// manager's word that the person closed it, a release on Don't allow and Escape all refuse, also
// now that the prompt takes every other made-up event off its toolkit's queue.
struct MadeUpRefusal {
  const char* name;
  void (*fill)(Display*, Window, XEvent&);
};
void PrintTo(const MadeUpRefusal& refusal, std::ostream* out) { *out << refusal.name; }
class MadeUpRefusalTest : public ConsentProgramTest, public ::testing::WithParamInterface<MadeUpRefusal> {};

TEST_P(MadeUpRefusalTest, ARefusalAnyProgramMaySendRefuses) {
  PromptProcess run(good_request);
  auto window = wait_for_map(std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value());
  XEvent event{};
  GetParam().fill(x_, window->id, event);
  XSendEvent(x_, window->id, False, NoEventMask, &event);
  XSync(x_, False);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, "deny\n");
}

INSTANTIATE_TEST_SUITE_P(
    Sent, MadeUpRefusalTest,
    ::testing::Values(MadeUpRefusal{"ClosingTheWindow",
                                    [](Display* d, Window w, XEvent& event) {
                                      // What a window manager sends when the person closes a window.
                                      event.xclient.type = ClientMessage;
                                      event.xclient.window = w;
                                      event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
                                      event.xclient.format = 32;
                                      event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
                                      event.xclient.data.l[1] = CurrentTime;
                                    }},
                      MadeUpRefusal{"Escape",
                                    [](Display* d, Window w, XEvent& event) {
                                      event.xkey.type = KeyPress;
                                      event.xkey.window = w;
                                      event.xkey.root = DefaultRootWindow(d);
                                      event.xkey.keycode = XKeysymToKeycode(d, XK_Escape);
                                      event.xkey.same_screen = True;
                                    }},
                      // Sent while the pointer is off the prompt: the toolkit, which hands a
                      // button's event only to a window it knows the pointer is over, never saw it.
                      MadeUpRefusal{"ReleaseOnDontAllow",
                                    [](Display* d, Window w, XEvent& event) {
                                      event.xbutton.type = ButtonRelease;
                                      event.xbutton.window = w;
                                      event.xbutton.root = DefaultRootWindow(d);
                                      event.xbutton.button = Button1;
                                      event.xbutton.x = 223;
                                      event.xbutton.y = 152;
                                      event.xbutton.same_screen = True;
                                    }}),
    [](const ::testing::TestParamInfo<MadeUpRefusal>& info) { return std::string(info.param.name); });

// Another program's made-up click on Allow, pressed and released where the pointer stands over
// Allow, well after the prompt armed: it never allows, nor does it end the prompt; its made-up
// release on Don't allow then refuses.
TEST_F(ConsentProgramTest, AMadeUpClickOnAllowNeverAllows) {
  PromptProcess run(good_request);
  auto window = wait_for_map(std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_paint()) << "the prompt was never painted";
  settle(std::chrono::milliseconds(1200));
  XTestFakeMotionEvent(x_, -1, expected_x + 360, expected_y + 152, 0);
  auto send_button = [&](int type, int x, int y) {
    XEvent event{};
    event.xbutton.type = type;
    event.xbutton.window = window->id;
    event.xbutton.root = DefaultRootWindow(x_);
    event.xbutton.button = Button1;
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.x_root = expected_x + x;
    event.xbutton.y_root = expected_y + y;
    event.xbutton.same_screen = True;
    XSendEvent(x_, window->id, False, NoEventMask, &event);
    XSync(x_, False);
  };
  // Sent in order on one connection: an answer the click on Allow gave (or an end) would come
  // before the refusal's, so the refusal's own answer alone says it answered nothing.
  send_button(ButtonPress, 360, 152);
  send_button(ButtonRelease, 360, 152);
  send_button(ButtonPress, 223, 152);
  send_button(ButtonRelease, 223, 152);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, "deny\n") << "a made-up click on Allow answered or ended the prompt";
}

TEST_F(ConsentProgramTest, CoveredPromptIsLiftedBackOnTop) {
  PromptProcess run(good_request);
  auto window = wait_for_map(std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_paint()) << "the prompt was never painted";
  // Another program's window over part of the prompt.
  Window cover = XCreateSimpleWindow(x_, DefaultRootWindow(x_), expected_x + 100, expected_y + 50, 100, 100, 0, 0,
                                     0xFF0000);
  XMapRaised(x_, cover);
  XSync(x_, False);
  auto prompt_on_top = [&] {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    bool on_top = false;
    if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count) && count > 0) {
      on_top = children[count - 1] == window->id;
    }
    if (children != nullptr) XFree(children);
    return on_top;
  };
  // Raised first, then painted again: under load the repaint can trail the restacking.
  auto shows_over_cover = [&] { return pixel(expected_x + 150, expected_y + 60) == (Rgb{255, 255, 255}); };
  quelby::testing::eventually([&] { return prompt_on_top() && shows_over_cover(); });
  EXPECT_TRUE(prompt_on_top());
  EXPECT_EQ(pixel(expected_x + 150, expected_y + 60), (Rgb{255, 255, 255})) << "the prompt shows over the cover";
  click_at(expected_x + 200, expected_y + 160);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, "deny\n");
}

// Another program holds the server (a grab of the whole display) and keeps it, from before the
// prompt starts or once the prompt is shown: every question the prompt asks the display stays
// unanswered. The prompt ends by itself all the same, with Don't allow, and says why on standard
// error; nothing is granted.
TEST_F(ConsentProgramTest, AServerHeldForGoodEndsThePromptWithDontAllowAndSaysWhy) {
  for (const bool before_the_prompt : {true, false}) {
    SCOPED_TRACE(before_the_prompt ? "held before the prompt started" : "held once the prompt was shown");
    Display* holder = XOpenDisplay(nullptr);
    ASSERT_NE(holder, nullptr);
    const auto hold = [holder] {
      XGrabServer(holder);
      XSync(holder, False);
    };
    if (before_the_prompt) hold();
    PromptProcess run(good_request, {{"LANGUAGE", ""}, {"LC_ALL", "en_US.UTF-8"}});
    if (!before_the_prompt) {
      ASSERT_TRUE(wait_for_map(std::chrono::seconds(60)).has_value());
      ASSERT_TRUE(wait_for_paint()) << "the prompt was never painted";
      hold();
    }
    auto result = run.finish(quelby::testing::eventually_limit);
    XUngrabServer(holder);
    XCloseDisplay(holder);
    expect_refused_saying(run, result,
                          "quelby-consent-prompt: another program held the display (the X display answered nothing "
                          "for 10 s), so nothing was answered and it was taken as Don't allow\n");
  }
}

TEST_F(ConsentProgramTest, UnwritableOutputEndsWith101AndNoAnswer) {
  PromptProcess run("{\"agent\":\"Ann\"}\n", {}, true);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->second, 101);
  EXPECT_NE(run.error_text().find("cannot write the answer"), std::string::npos);
}

TEST_F(ConsentProgramTest, RequestOverTheCapIsRefusedUnshown) {
  std::string big = R"({"agent":"Ann","app":"Editor","pad":")" + std::string((1u << 20) + 16, 'x') + "\"}\n";
  PromptProcess run(big);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, "deny\n");
  EXPECT_EQ(result->second, 0);
  EXPECT_FALSE(wait_for_map(std::chrono::milliseconds(200)).has_value());
}

// The pixel value of a colour on the display's default visual: the colour itself on a 24-bit
// screen, the nearest the screen has on a 16-bit one.
unsigned long pixel_of(Display* d, unsigned long rgb) {
  XColor colour{};
  colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 0x101);
  colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 0x101);
  colour.blue = static_cast<unsigned short>((rgb & 0xFF) * 0x101);
  if (!XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &colour)) return rgb;
  return colour.pixel;
}

// Another program drawing on the root window over whatever shows there (a graphics context that
// draws over inferior windows), with no window of its own: one step, then `pause`, until it goes.
class RootPainter {
 public:
  using Step = std::function<void(Display*, Window, GC)>;
  RootPainter(const std::string& display, std::chrono::milliseconds pause, Step step)
      : tables_(display), thread_([this, display, pause, step = std::move(step)] {
          Display* d = XOpenDisplay(display.c_str());
          if (d == nullptr) return;
          XGCValues values{};
          values.subwindow_mode = IncludeInferiors;
          GC gc = XCreateGC(d, DefaultRootWindow(d), GCSubwindowMode, &values);
          while (!stop_) {
            step(d, DefaultRootWindow(d), gc);
            XSync(d, False);
            ++rounds_;
            std::this_thread::sleep_for(pause);
          }
          XFreeGC(d, gc);
          XCloseDisplay(d);
        }) {}
  RootPainter(const RootPainter&) = delete;
  RootPainter& operator=(const RootPainter&) = delete;
  ~RootPainter() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int rounds() const { return rounds_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  quelby::testing::XExtensionTables tables_;
  std::thread thread_;
};

// Waits until the painter has drawn once: a person's click before it would try no drawing over the
// prompt, and on a loaded machine the painter's own connection can take a while to start.
::testing::AssertionResult drew_over(const RootPainter& painter) {
  if (quelby::testing::eventually([&] { return painter.rounds() >= 1; }, quelby::testing::eventually_limit,
                                  std::chrono::milliseconds(5))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the other program never drew over the prompt";
}

// The person's own clicks: the prompt runs on a display nested in the test's display, and the test's
// XTEST clicks on the outer display reach it as the nested server's own mouse events.
class PersonClickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(outer_.start()) << "Xvfb would not start";
    ASSERT_TRUE(quelby::testing::PrivateDisplay::xephyr_installed())
        << "Xephyr is missing: scripts/setup installs it (the package xserver-xephyr)";
    if (!nested_.start_nested("1280x1024x" + std::to_string(nested_depth()), software_cursor())) {
      // A plain 24-bit screen is what every machine that runs these tests gives; another depth may
      // be beyond this machine's server.
      if (nested_depth() != 24) GTEST_SKIP() << "Xephyr would not start a " << nested_depth() << "-bit screen here";
      FAIL() << "Xephyr would not start";
    }
    outer_x_ = XOpenDisplay(nullptr);
    ASSERT_NE(outer_x_, nullptr);
    x_ = XOpenDisplay(nested_.name().c_str());
    ASSERT_NE(x_, nullptr) << nested_.name();
    XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
    XSync(x_, False);
    ASSERT_TRUE(find_nested_screen()) << "the nested display's window never showed on the outer display";
    if (composited()) start_compositor();
  }
  void start_compositor() {
    ASSERT_EQ(access("/usr/bin/xcompmgr", X_OK), 0) << "xcompmgr is missing: scripts/setup installs it";
    compositor_ = quelby::testing::fork_outside_daemon();
    if (compositor_ == 0) {
      execl("/usr/bin/xcompmgr", "xcompmgr", "-d", nested_.name().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(compositor_, 0);
    // Composited once it owns the screen's compositing-manager selection.
    const Atom selection = XInternAtom(x_, "_NET_WM_CM_S0", False);
    quelby::testing::eventually([&] { return XGetSelectionOwner(x_, selection) != None; });
    if (XGetSelectionOwner(x_, selection) == None) GTEST_SKIP() << "xcompmgr never took the nested screen here";
  }
  void TearDown() override {
    if (compositor_ > 0) {
      quelby::testing::signal_own_child(compositor_, SIGTERM);
      waitpid(compositor_, nullptr, 0);
    }
    for (Display* d : others_) XCloseDisplay(d);
    if (x_ != nullptr) XCloseDisplay(x_);
    if (outer_x_ != nullptr) XCloseDisplay(outer_x_);
    prompt_minute_tries.settle();
  }
  // Another program's connection to the nested display, closed when the test ends.
  Display* other_program() {
    Display* d = XOpenDisplay(nested_.name().c_str());
    if (d != nullptr) others_.push_back(d);
    return d;
  }
  // Tries of a click whose void cause the test asserts, made again while a try was starved (see
  // said_by_an_unstarved_try): true with the words of a try that was not, false when the test is
  // to end (failed, or skipped as every try was starved). Between tries the other programs'
  // connections the try opened are closed, and the windows it made (the prompt's, other
  // programs') are waited out.
  bool unstarved_try(std::string& said, const quelby::consent_prompt_tests::SaidTry& one_try) {
    std::vector<Window> before;
    std::size_t kept = 0;
    return quelby::consent_prompt_tests::said_by_an_unstarved_try(
        nested_.name(), said,
        [&](std::string& words) {
          // The test's own clock window, made at its first use, stays for the whole test.
          (void)server_time();
          before = top_level_windows();
          kept = others_.size();
          one_try(words);
        },
        [&] {
          for (std::size_t i = kept; i < others_.size(); ++i) XCloseDisplay(others_[i]);
          others_.resize(kept);
          ASSERT_TRUE(quelby::testing::eventually([&] {
            const auto now = top_level_windows();
            return std::all_of(now.begin(), now.end(),
                               [&](Window w) { return std::find(before.begin(), before.end(), w) != before.end(); });
          })) << "a window of the ended try stayed on the nested screen";
          // The next try looks for the next window mapped: none of this one's.
          XSync(x_, True);
        },
        [] { return prompt_minute_tries.fatal_or_skipped(); });
  }
  // The nested screen's top-level windows now (a window of an ended program's is gone with it).
  std::vector<Window> top_level_windows() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> windows;
    if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count) && children != nullptr)
      windows.assign(children, children + count);
    if (children != nullptr) XFree(children);
    return windows;
  }
  // The prompt's environment on the nested display, in English.
  std::vector<std::pair<std::string, std::string>> in_english() const {
    return {{"DISPLAY", nested_.name()}, {"LANGUAGE", ""}, {"LC_ALL", "en_US.UTF-8"}};
  }
  // The colour depth of the nested screen, and whether a compositing manager shows it: a plain
  // 24-bit screen here; the person's clicks and every attack also run on the other kinds (see
  // PersonClickAtDepthTest).
  virtual int nested_depth() const { return 24; }
  virtual bool composited() const { return false; }
  // The nested server draws the pointer itself (see PrivateDisplay::start_nested).
  virtual bool software_cursor() const { return false; }

  // Waits until the prompt at x, y says below its buttons, in dark red, why a click did not count.
  // Each look reads the band once: a look that asked for each pixel alone was thousands of round
  // trips, each slow on a busy server (a composited screen with the overlay window up took
  // milliseconds each), so one look took a minute there while it kept the server from the prompt,
  // and the prompt's own minute ran out before the test's next step.
  bool wait_for_notice(int x, int y) {
    return quelby::testing::eventually([&] { return notice_shows(x, y); });
  }

  // Where the nested screen's corner lies on the outer display: Xephyr's one window there.
  bool find_nested_screen() {
    return quelby::testing::eventually([&] {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      bool found = false;
      if (XQueryTree(outer_x_, DefaultRootWindow(outer_x_), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) {
          XWindowAttributes a;
          if (!XGetWindowAttributes(outer_x_, children[i], &a) || a.map_state != IsViewable) continue;
          if (a.width != 1280 || a.height != 1024) continue;
          Window child = 0;
          XTranslateCoordinates(outer_x_, children[i], DefaultRootWindow(outer_x_), 0, 0, &corner_x_, &corner_y_,
                                &child);
          found = true;
        }
      }
      if (children != nullptr) XFree(children);
      return found;
    });
  }

  // The next top-level window mapped on the nested display.
  std::optional<MappedWindow> wait_for_prompt(std::chrono::milliseconds limit) {
    std::optional<MappedWindow> mapped;
    quelby::testing::eventually([&] {
      while (!mapped && XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        if (event.type != MapNotify || event.xmap.event != DefaultRootWindow(x_)) continue;
        MappedWindow w;
        w.id = event.xmap.window;
        XWindowAttributes a;
        if (!XGetWindowAttributes(x_, w.id, &a)) continue;
        w.x = a.x;
        w.y = a.y;
        w.width = a.width;
        w.height = a.height;
        mapped = w;
      }
      return mapped.has_value();
    }, limit);
    return mapped;
  }

  // A pixel of the nested screen in 8 bits a channel; a screen of fewer bits gives the nearest
  // colour it can show, so compare such a screen's pixels with `near`.
  Rgb pixel(int x, int y) { return pixel_through(x_, x, y); }
  // The same through another program's connection (the one that holds the server, say).
  static Rgb pixel_through(Display* d, int x, int y) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return {-1, -1, -1};
    const Rgb rgb = rgb_of(XGetPixel(image, 0, 0), image->red_mask, image->green_mask, image->blue_mask);
    XDestroyImage(image);
    return rgb;
  }
  static bool near(const Rgb& a, const Rgb& b) {
    return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
  }
  // Whether the prompt at x, y shows, below its buttons, a notice in dark red now: the band in one read.
  bool notice_shows(int x, int y) {
    const ScreenArea band = screen_area(x + 10, y + 174, 420, 14);
    for (int row = 0; row < band.height; ++row)
      for (int col = 0; col < band.width; ++col)
        if (const Rgb c = band.at(col, row); c.r > 100 && c.g < 80 && c.b < 90) return true;
    return false;
  }
  // A part of the nested screen as one read shows it, in 8 bits a channel: a look at many pixels
  // asks the server once, not once a pixel. Empty when the read failed.
  struct ScreenArea {
    int width = 0, height = 0;
    std::vector<Rgb> pixels;
    Rgb at(int col, int row) const { return pixels[std::size_t(row) * std::size_t(width) + std::size_t(col)]; }
  };
  ScreenArea screen_area(int x, int y, int width, int height) {
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    ScreenArea area{width, height, {}};
    area.pixels.reserve(std::size_t(width) * std::size_t(height));
    for (int row = 0; row < height; ++row)
      for (int col = 0; col < width; ++col)
        area.pixels.push_back(
            rgb_of(XGetPixel(image, col, row), image->red_mask, image->green_mask, image->blue_mask));
    XDestroyImage(image);
    return area;
  }

  // The prompt's place on the nested screen, as the server has it now.
  std::pair<int, int> place_of(Window w) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  bool wait_for_paint(Window w) {
    return quelby::testing::eventually([&] {
      auto [x, y] = place_of(w);
      return near(pixel(x + 360, y + 137), Rgb{47, 111, 237}) && near(pixel(x + 223, y + 137), Rgb{238, 238, 238});
    });
  }

  // Moves the person's mouse to a point of the nested screen, and waits until the nested server
  // has its pointer there.
  void move_to(int x, int y) {
    XTestFakeMotionEvent(outer_x_, -1, corner_x_ + x, corner_y_ + y, 0);
    XSync(outer_x_, False);
    const bool reached = quelby::testing::eventually(
        [&] { return pointer() == std::pair{x, y}; }, quelby::testing::eventually_limit, std::chrono::milliseconds(5));
    if (!reached) ADD_FAILURE() << "the nested pointer never reached " << x << ", " << y;
  }
  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  // Waits until the nested server's button state is `mask`.
  bool wait_for_buttons(unsigned int mask) {
    return quelby::testing::eventually(
        [&] {
          Window root = 0, child = 0;
          int rx = -1, ry = -1, wx = 0, wy = 0;
          unsigned int state = 0;
          XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &rx, &ry, &wx, &wy, &state);
          return (state & (Button1Mask | Button2Mask | Button3Mask)) == mask;
        },
        quelby::testing::eventually_limit, std::chrono::milliseconds(5));
  }

  // The nested server's millisecond clock, read from the stamp of a property change.
  std::uint32_t server_time() {
    if (clock_window_ == 0) {
      XSetWindowAttributes attributes{};
      attributes.event_mask = PropertyChangeMask;
      clock_window_ = XCreateWindow(x_, DefaultRootWindow(x_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                    CopyFromParent, CWEventMask, &attributes);
    }
    Atom atom = XInternAtom(x_, "_TEST_CLOCK", False);
    XChangeProperty(x_, clock_window_, atom, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent event{};
    XWindowEvent(x_, clock_window_, PropertyChangeMask, &event);
    return static_cast<std::uint32_t>(event.xproperty.time);
  }
  void wait_for_server_time(std::uint32_t at) {
    if (!quelby::testing::eventually([&] { return static_cast<std::int32_t>(server_time() - at) >= 0; }))
      ADD_FAILURE() << "the nested server's clock never reached " << at;
  }
  void button(bool down) {
    XTestFakeButtonEvent(outer_x_, 1, down ? True : False, 0);
    XSync(outer_x_, False);
  }
  void click_at(int x, int y) {
    move_to(x, y);
    button(true);
    button(false);
  }

  // Another program's connection while it holds the server: it alone is served then, so it reads
  // the clock (its root window watched for property changes) and the nested server's pointer
  // itself. The nested server takes the outer display's input in when it gets to it, which on a
  // loaded machine can be late: each step of a click is awaited until the nested server has it.
  class ServerHolder {
   public:
    explicit ServerHolder(Display* d)
        : d_(d), root_(DefaultRootWindow(d)), clock_atom_(XInternAtom(d, "_TEST_CLOCK", False)) {}
    std::uint32_t clock() {
      XEvent event{};
      XChangeProperty(d_, root_, clock_atom_, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
      XWindowEvent(d_, root_, PropertyChangeMask, &event);
      return static_cast<std::uint32_t>(event.xproperty.time);
    }
    void wait_until(std::uint32_t at) {
      const bool reached = quelby::testing::eventually([&] { return static_cast<std::int32_t>(clock() - at) >= 0; },
                                                       quelby::testing::eventually_limit, std::chrono::milliseconds(10));
      if (!reached) ADD_FAILURE() << "the held server's clock never reached " << at;
    }
    bool pointer_is(int x, int y, unsigned int buttons) {
      const bool there = quelby::testing::eventually(
          [&] {
            Window r = 0, c = 0;
            int rx = -1, ry = -1, wx = 0, wy = 0;
            unsigned int mask = 0;
            XQueryPointer(d_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask);
            return rx == x && ry == y && (mask & Button1Mask) == buttons;
          },
          quelby::testing::eventually_limit, std::chrono::milliseconds(5));
      if (there) return true;
      ADD_FAILURE() << "the nested server never had the pointer at " << x << ", " << y
                    << (buttons != 0 ? " with the button down" : " with the button up");
      return false;
    }

   private:
    Display* d_;
    Window root_;
    Atom clock_atom_;
  };

  // The person's click on Allow of the prompt at x, y while another program (`holder`) holds the
  // server for 5 s around it, 1 s after the hold began; the server is let go afterwards.
  void click_allow_while_held(Display* holder, int x, int y) {
    move_to(x + 360, y + 152);
    wait_for_server_time(server_time() + 1000);
    XSelectInput(holder, DefaultRootWindow(holder), PropertyChangeMask);
    // A wait of the test's own across this hold says nothing of the machine.
    std::optional<quelby::consent_prompt_tests::OwnServerHold> own_hold;
    own_hold.emplace();
    XGrabServer(holder);
    XSync(holder, False);
    // Only the holder is served now: it reads the clock and the pointer itself.
    ServerHolder held(holder);
    const std::uint32_t since = held.clock();
    held.wait_until(since + 1000);
    button(true);
    held.pointer_is(x + 360, y + 152, Button1Mask);
    held.wait_until(held.clock() + 120);
    button(false);
    held.pointer_is(x + 360, y + 152, 0);
    held.wait_until(since + 5000);
    XUngrabServer(holder);
    XSync(holder, False);
    own_hold.reset();
  }

  // The prompt's window once it is mapped and painted, and its place.
  struct ShownPrompt {
    Window id = 0;
    int x = 0, y = 0;
  };

  // The two button faces of the prompt at x, y as the screen shows them now, for another program to
  // swap and put back; freed with it.
  struct TrueFaces {
    XImage* deny = nullptr;
    XImage* allow = nullptr;
    TrueFaces(Display* d, int x, int y)
        : deny(XGetImage(d, DefaultRootWindow(d), x + 158, y + 134, 130, 36, AllPlanes, ZPixmap)),
          allow(XGetImage(d, DefaultRootWindow(d), x + 300, y + 134, 120, 36, AllPlanes, ZPixmap)) {}
    TrueFaces(const TrueFaces&) = delete;
    TrueFaces& operator=(const TrueFaces&) = delete;
    ~TrueFaces() {
      if (deny != nullptr) XDestroyImage(deny);
      if (allow != nullptr) XDestroyImage(allow);
    }
    bool read() const { return deny != nullptr && allow != nullptr; }
  };
  std::optional<ShownPrompt> shown_prompt() {
    auto window = wait_for_prompt(std::chrono::seconds(60));
    if (!window || !wait_for_paint(window->id)) return std::nullopt;
    auto [x, y] = place_of(window->id);
    return ShownPrompt{window->id, x, y};
  }

  // Whether a window is still among the nested screen's top-level windows (the prompt's is one:
  // the nested display has no window manager to take it in).
  bool window_exists(Window id) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count)) return true;
    const bool found = std::find(children, children + count, id) != children + count;
    if (children != nullptr) XFree(children);
    return found;
  }

  // The screen's pixels where a prompt at x, y stands.
  std::vector<unsigned long> screen_picture(int x, int y) { return screen_picture_through(x_, x, y); }
  // The same through another program's connection (the one that holds the server, say).
  static std::vector<unsigned long> screen_picture_through(Display* d, int x, int y) {
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 440, 190, AllPlanes, ZPixmap);
    if (image == nullptr) return pixels;
    for (int row = 0; row < 190; ++row)
      for (int col = 0; col < 440; ++col) pixels.push_back(XGetPixel(image, col, row));
    XDestroyImage(image);
    return pixels;
  }

  // Whether the screen, read where a prompt stands (`seen`), shows none of Allow's face as a
  // painted prompt showed it on this kind of screen (`painted`), both from screen_picture: then it
  // does not show the prompt's picture, and no read of it can have found it there. A look at one
  // point cannot tell: Allow's middle, where the person clicks, is the white of its label.
  static bool shows_none_of_allow(const std::vector<unsigned long>& seen, const std::vector<unsigned long>& painted) {
    if (seen.size() != painted.size() || painted.empty()) return false;
    // Allow's face: the pixels of the painted Allow in the colour of its top band.
    const unsigned long face = painted[137 * 440 + 360];
    for (int row = 134; row < 170; ++row)
      for (int col = 300; col < 420; ++col)
        if (const std::size_t i = std::size_t(row) * 440 + col; painted[i] == face && seen[i] == face) return false;
    return true;
  }

  // A prompt that another window covered shows its whole picture again only once it is drawn
  // again after that window went (by itself, or by a compositing manager from what it drew
  // before), and it is armed from then: a person's wait counts from there, never from the moment
  // the other window went. The watch sees drawing into the prompt's window and onto the screen.
  struct RedrawWatch {
    Window prompt = 0;
    Damage damage = 0;
    Damage screen = 0;
  };
  RedrawWatch watch_redraws(Window prompt) {
    if (damage_event_ < 0) {
      int error = 0, major = 1, minor = 1;
      if (!XDamageQueryExtension(x_, &damage_event_, &error) || !XDamageQueryVersion(x_, &major, &minor)) {
        ADD_FAILURE() << "the nested display has no Damage";
        return {};
      }
    }
    const RedrawWatch watch{prompt, XDamageCreate(x_, prompt, XDamageReportRawRectangles),
                            XDamageCreate(x_, DefaultRootWindow(x_), XDamageReportRawRectangles)};
    XSync(x_, False);
    return watch;
  }
  // Waits, in the order the server told it, for the window `gone` to go (unmapped or destroyed),
  // then for the prompt at x, y to be drawn, then for the screen to show `picture` there (its
  // first `rows` rows: the rows above the notice, when a notice may have changed the face since).
  bool wait_for_redraw_after(const RedrawWatch& watch, Window gone, const std::vector<unsigned long>& picture,
                             int x, int y, int rows = 190) {
    bool went = false, drawn = false;
    quelby::testing::eventually([&] {
      while (!drawn && XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        if ((event.type == UnmapNotify && event.xunmap.window == gone) ||
            (event.type == DestroyNotify && event.xdestroywindow.window == gone)) {
          went = true;
        } else if (went && event.type == damage_event_ + XDamageNotify) {
          const auto& notice = reinterpret_cast<const XDamageNotifyEvent&>(event);
          const XRectangle& a = notice.area;
          drawn = notice.damage == watch.damage ||
                  (notice.damage == watch.screen && a.x < x + 440 && a.x + a.width > x && a.y < y + 190 &&
                   a.y + a.height > y);
        }
      }
      return drawn;
    });
    if (!drawn) {
      ADD_FAILURE() << (went ? "the prompt never drew itself again" : "the covering window never went");
      return false;
    }
    const auto shows = [&] {
      const auto seen = screen_picture(x, y);
      return seen.size() == picture.size() &&
             std::equal(seen.begin(), seen.begin() + std::ptrdiff_t{rows} * 440, picture.begin());
    };
    if (quelby::testing::eventually(shows)) return true;
    ADD_FAILURE() << "the screen never showed the prompt's whole picture again";
    return false;
  }

  // The person's click at a point of the nested screen, well past the arming delay, the button
  // held for a moment as under a finger.
  void person_click(int x, int y) {
    move_to(x, y);
    wait_for_server_time(server_time() + 1000);
    button(true);
    wait_for_server_time(server_time() + 120);
    button(false);
  }
  // What a person does on Allow: clicks, and when the prompt says the click came before it was
  // ready (a loaded machine, or a compositing manager that showed the prompt later than its
  // drawing was told), or that the server was held around it (a machine so loaded that the server
  // could not answer for half a second is told so too), reads that and clicks again, for as long
  // as the suite waits for anything: each such click changes the face, which arms again only once
  // its new picture was seen, and a loaded machine can take that long again and again, so no count
  // of tries fits every machine. The answer, empty when none came; `early` counts the clicks told
  // as early, and `told` gets what the prompt said on standard error meanwhile (read here, so the
  // run's error_text no longer gives it): a test that must see no hold told reads it there.
  std::string person_allows(PromptProcess& run, int x, int y, int* early = nullptr, std::string* told = nullptr) {
    static constexpr std::string_view told_early = "came before the prompt was ready";
    static constexpr std::string_view told_held = "held the screen";
    for (const auto until = quelby::testing::eventually_deadline(); Clock::now() < until;) {
      person_click(x, y);
      std::string out, said;
      quelby::testing::eventually(
          [&] {
            out = run.output_so_far();
            said += run.error_so_far();
            return !out.empty() || said.find(told_early) != std::string::npos ||
                   said.find(told_held) != std::string::npos;
          },
          quelby::testing::eventually_limit, std::chrono::milliseconds(10));
      if (told != nullptr) *told += said;
      if (!out.empty()) return out;
      const bool was_early = said.find(told_early) != std::string::npos;
      if (!was_early && said.find(told_held) == std::string::npos) return {};
      if (was_early && early != nullptr) ++*early;
    }
    return {};
  }
  // Escape, which leaves the button samples alone, and the answer: it tells whether the click had
  // answered first.
  std::string escape_and_answer(PromptProcess& run) {
    const KeyCode escape = XKeysymToKeycode(outer_x_, XK_Escape);
    XTestFakeKeyEvent(outer_x_, escape, True, 0);
    XTestFakeKeyEvent(outer_x_, escape, False, 0);
    XSync(outer_x_, False);
    auto result = run.finish(run_end_limit);
    return result ? result->first : "(no answer)";
  }

  // The person's click on what reads "Don't allow" over Allow, which must not count, and what the
  // prompt did with it once it did anything: its answer (empty when none came) and what it said on
  // standard error meanwhile (read here). The prompt tells every click it voids, so the wait ends
  // as soon as it handled this one; the other program's drawing or window must stay until then, for
  // a prompt a loaded machine keeps behind handles the click later than any fixed look, and one
  // whose cover had gone by then would find another screen than the person saw.
  struct HandledClick {
    std::string answer;
    std::string said;
  };
  HandledClick person_click_handled(PromptProcess& run, int x, int y) {
    HandledClick handled{{}, run.error_so_far()};
    person_click(x, y);
    quelby::testing::eventually([&] { return run.answered() || run.said_anything(); },
                                quelby::testing::eventually_limit, std::chrono::milliseconds(10));
    handled.answer = run.output_so_far();
    handled.said += run.error_so_far();
    return handled;
  }

  // Output within limit, empty when none came.
  std::string output_within(PromptProcess& run, std::chrono::seconds limit) {
    std::string out;
    quelby::testing::eventually(
        [&] {
          out = run.output_so_far();
          return !out.empty();
        },
        limit, std::chrono::milliseconds(10));
    return out;
  }

  quelby::testing::PrivateDisplay outer_;
  quelby::testing::PrivateDisplay nested_;
  Display* outer_x_ = nullptr;
  Display* x_ = nullptr;  // the nested display, where the prompt runs
  int corner_x_ = 0, corner_y_ = 0;
  Window clock_window_ = 0;
  int damage_event_ = -1;
  pid_t compositor_ = -1;
  std::vector<Display*> others_;
};

TEST_F(PersonClickTest, TheNestedMouseIsADeviceNotSyntheticInput) {
  // The watch the prompt relies on, on the nested display: the clicks made here come from a device
  // that is not an XTEST device.
  int opcode = 0, event = 0, error = 0;
  ASSERT_TRUE(XQueryExtension(x_, "XInputExtension", &opcode, &event, &error));
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonPress);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(x_, DefaultRootWindow(x_), &mask, 1);
  XSync(x_, False);
  click_at(40, 40);
  int source = -1;
  quelby::testing::eventually(
      [&] {
        while (XPending(x_) > 0) {
          XEvent e;
          XNextEvent(x_, &e);
          if (e.type == GenericEvent && e.xcookie.extension == opcode && XGetEventData(x_, &e.xcookie)) {
            if (e.xcookie.evtype == XI_RawButtonPress) source = static_cast<const XIRawEvent*>(e.xcookie.data)->sourceid;
            XFreeEventData(x_, &e.xcookie);
          }
        }
        return source >= 0;
      },
      quelby::testing::eventually_limit, std::chrono::milliseconds(5));
  ASSERT_GE(source, 0) << "no press reached the nested display";
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(x_, source, &count);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::string(info->name).find("XTEST"), std::string::npos) << info->name;
  XIFreeDeviceInfo(info);
}

// Each click its own prompt, on the button's corners and middle: one click, and its own samples
// must carry it.
TEST_F(PersonClickTest, APersonsClickOnAllowAllows) {
  for (auto [client_x, client_y] :
       {std::pair{360, 152}, std::pair{300, 134}, std::pair{419, 169}, std::pair{300, 169}, std::pair{419, 134}}) {
    SCOPED_TRACE(std::to_string(client_x) + ", " + std::to_string(client_y));
    PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
    auto window = wait_for_prompt(std::chrono::seconds(60));
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(wait_for_paint(window->id)) << "the prompt was never painted";
    auto [x, y] = place_of(window->id);
    move_to(x + client_x, y + client_y);
    // Well past the arming delay on the server's clock.
    wait_for_server_time(server_time() + 1000);
    // The button stays down for a moment, as under a finger.
    button(true);
    wait_for_server_time(server_time() + 120);
    button(false);
    EXPECT_EQ(output_within(run, std::chrono::seconds(60)), "allow\n");
    auto result = run.finish(run_end_limit);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->second, 0);
  }
}

// The prompt's face in a language, as a PNG for a person to look at.
void save_nested_screenshot(Display* x, int left, int top, const std::string& file_name) {
  XImage* image = XGetImage(x, DefaultRootWindow(x), left, top, 440, 190, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 440, 190);
  cairo_surface_flush(surface);
  auto* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int row = 0; row < 190; ++row) {
    auto* line = reinterpret_cast<std::uint32_t*>(data + row * stride);
    for (int col = 0; col < 440; ++col) {
      // In 8 bits a channel whatever the screen's depth, so that a picture of a 16-bit screen shows
      // its true colours.
      const Rgb c = rgb_of(XGetPixel(image, col, row), image->red_mask, image->green_mask, image->blue_mask);
      line[col] = static_cast<std::uint32_t>(c.r << 16 | c.g << 8 | c.b);
    }
  }
  cairo_surface_mark_dirty(surface);
  XDestroyImage(image);
  std::filesystem::path folder = QUELBY_TEST_OUTPUT_DIR;
  std::filesystem::create_directories(folder);
  EXPECT_EQ(cairo_surface_write_to_png(surface, (folder / file_name).c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

// A screen of fewer colours than the prompt's picture (a remote desktop at 16 bits, say) shows each
// colour as the nearest it has, and a compositing manager shows each window's picture through its
// own painting of the screen: the person's click on Allow still allows there, on Don't allow
// still denies, and every attack of another program below is voided or told there as on a plain
// screen. A kind of screen the machine cannot give is skipped, saying which.
struct ScreenKind {
  int depth = 24;
  bool compositing = false;
};
void PrintTo(const ScreenKind& kind, std::ostream* out) {
  *out << kind.depth << " bits" << (kind.compositing ? ", composited" : "");
}

// Another program's window of input only, mapped and raised over the whole of a prompt at x, y.
Window map_input_only_over(Display* other, int x, int y) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window over = XCreateWindow(other, DefaultRootWindow(other), x - 20, y - 20, 480, 230, 0, 0, InputOnly,
                                    CopyFromParent, CWOverrideRedirect, &attributes);
  XMapRaised(other, over);
  XSync(other, False);
  return over;
}

class PersonClickAtDepthTest : public PersonClickTest, public ::testing::WithParamInterface<ScreenKind> {
 protected:
  int nested_depth() const override { return GetParam().depth; }
  bool composited() const override { return GetParam().compositing; }

  // Another program swaps the faces and puts the true ones back at the person's raw press, drawing
  // through the root window, or into the compositing overlay window.
  void faces_put_back_at_the_raw_press(bool in_the_overlay_window);
  // Another program paints the faces swapped over the prompt, through the root window or into the
  // compositing overlay window.
  void swapped_faces_painted_void_a_press(bool in_the_overlay_window);

  // Another program on the display, and the prompt (in English unless another locale is named)
  // shown beside it.
  struct PromptBeside {
    Display* other = nullptr;
    std::unique_ptr<PromptProcess> run;
    Window id = 0;
    int x = 0, y = 0;
  };
  std::optional<PromptBeside> prompt_beside_other_program(const char* locale = "en_US.UTF-8") {
    PromptBeside p;
    p.other = other_program();
    if (p.other == nullptr) {
      ADD_FAILURE() << "another program could not open the nested display";
      return std::nullopt;
    }
    p.run = std::make_unique<PromptProcess>(
        good_request, std::vector<std::pair<std::string, std::string>>{
                          {"DISPLAY", nested_.name()}, {"LANGUAGE", ""}, {"LC_ALL", locale}});
    auto shown = shown_prompt();
    if (!shown) {
      ADD_FAILURE() << p.run->never_shown();
      return std::nullopt;
    }
    p.id = shown->id;
    p.x = shown->x;
    p.y = shown->y;
    return p;
  }

  // With another program's grab over the prompt, the person clicks Allow (it must not answer, and the
  // face must say why), then Don't allow, which must refuse; returns what the prompt wrote to standard
  // error (empty after a failed assertion), for the test to check the cause it names after its tries
  // (see unstarved_try). With a screenshot name, the face that says why is kept under that name.
  std::string grabbed_click_and_refusal_taken(PromptProcess& run, int x, int y, const char* screenshot = nullptr) {
    allow_click_told(run, x, y);
    if (screenshot != nullptr) save_nested_screenshot(x_, x, y, screenshot);
    return deny_click_refuses(run, x, y);
  }

  // The person clicks Don't allow on the prompt at x, y, which must end with "deny"; what the prompt
  // wrote to standard error (empty when it never ended).
  std::string deny_click_refuses(PromptProcess& run, int x, int y) {
    person_click(x + 223, y + 152);
    auto result = run.finish(run_end_limit);
    if (!result.has_value()) {
      ADD_FAILURE() << "the prompt never ended after Don't allow";
      return "";
    }
    const std::string said = run.error_text();
    EXPECT_EQ(result->first, "deny\n") << "the refusal did not reach the prompt:\n" << said;
    return said;
  }

  // The person clicks Allow with another program's grab or window taking the click: it must not
  // answer, and the face must say why.
  void allow_click_told(PromptProcess& run, int x, int y) {
    person_click(x + 360, y + 152);
    EXPECT_EQ(output_within(run, std::chrono::seconds(2)), "") << "a click on Allow taken by another program answered";
    EXPECT_TRUE(wait_for_notice(x, y)) << "the face never said why the click did not count";
  }

  // Another program takes the compositing overlay window and makes it take input over its whole
  // area.
  static void overlay_taking_clicks(Display* other) {
    const Window overlay = XCompositeGetOverlayWindow(other, DefaultRootWindow(other));
    XFixesSetWindowShapeRegion(other, overlay, ShapeInput, 0, 0, None);
    XSync(other, False);
  }

  // Another program maps a window of input only over the prompt and raises it every 20 ms, until
  // stopped; and whether the prompt gave up lifting itself over it (what the prompt said meanwhile
  // is added to said).
  struct RaisedWithoutEnd {
    Window over = 0;
    std::unique_ptr<RootPainter> painter;
    bool gave_up = false;
  };
  RaisedWithoutEnd input_only_raised_without_end(PromptBeside& p, std::string& said) {
    const Window over = map_input_only_over(p.other, p.x, p.y);
    RaisedWithoutEnd raised{over,
                            std::make_unique<RootPainter>(nested_.name(), std::chrono::milliseconds(20),
                                                          [over](Display* d, Window, GC) { XRaiseWindow(d, over); }),
                            false};
    raised.gave_up = quelby::testing::eventually([&] {
      said += p.run->error_so_far();
      return said.find("another window keeps covering the prompt") != std::string::npos;
    });
    return raised;
  }

  static constexpr std::string_view held_mouse_told = "holding the mouse, so the click did not reach the prompt";
  static constexpr std::string_view overlay_told =
      "quelby-consent-prompt: another program is covering the prompt with a window that takes its clicks and that no "
      "list of windows shows, so the click did not count";
};

// How often part is found in text.
int times_found(const std::string& text, std::string_view part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_P(PersonClickAtDepthTest, APersonsClickOnAllowAllows) {
  PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
  auto prompt = shown_prompt();
  ASSERT_TRUE(prompt.has_value()) << "the prompt was never painted";
  int early = 0;
  EXPECT_EQ(person_allows(run, prompt->x + 360, prompt->y + 152, &early), "allow\n");
  RecordProperty("clicks_told_early", early);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->second, 0);
}

TEST_P(PersonClickAtDepthTest, APersonsClickOnDenyDenies) {
  PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
  auto prompt = shown_prompt();
  ASSERT_TRUE(prompt.has_value()) << "the prompt was never painted";
  person_click(prompt->x + 223, prompt->y + 152);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, "deny\n");
}

INSTANTIATE_TEST_SUITE_P(Screens, PersonClickAtDepthTest,
                         ::testing::Values(ScreenKind{16, false}, ScreenKind{24, false}, ScreenKind{16, true},
                                           ScreenKind{24, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.depth) + "Bits" +
                                  (info.param.compositing ? "Composited" : "");
                         });

// A person who clicks Allow before the prompt is ready (within the arming delay of its picture
// reaching the screen) is told so on its face and on standard error, and their click again, once
// it is ready, allows. The test clicks as soon as it sees the picture; on a machine too slow for
// that to be within the delay, the click allows at once and the try is made again.
TEST_F(PersonClickTest, AClickBeforeThePromptIsReadySaysSoAndAClickAgainAllows) {
  constexpr std::string_view told_early = "before the prompt was ready";
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string said;
    bool clicked_late = false;
    if (!unstarved_try(said, [&](std::string& told) {
          PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
          auto prompt = shown_prompt();
          ASSERT_TRUE(prompt.has_value()) << "the prompt was never painted";
          move_to(prompt->x + 360, prompt->y + 152);
          button(true);
          wait_for_server_time(server_time() + 120);
          button(false);
          std::string out;
          quelby::testing::eventually(
              [&] {
                out = run.output_so_far();
                told += run.error_so_far();
                return !out.empty() || told.find(told_early) != std::string::npos ||
                       told.find(quelby::consent_prompt_tests::told_held) != std::string::npos;
              },
              quelby::testing::eventually_limit, std::chrono::milliseconds(10));
          if (out == "allow\n") {
            ASSERT_TRUE(run.finish(run_end_limit).has_value());
            clicked_late = true;
            return;
          }
          ASSERT_EQ(out, "") << "an early click gave an answer other than none";
          // What was told is checked after the tries; the rest only of a click told early.
          if (told.find(told_early) == std::string::npos) return;
          EXPECT_TRUE(wait_for_notice(prompt->x, prompt->y)) << "the face never said why";
          int early = 0;
          EXPECT_EQ(person_allows(run, prompt->x + 360, prompt->y + 152, &early), "allow\n");
          auto result = run.finish(run_end_limit);
          ASSERT_TRUE(result.has_value());
          EXPECT_EQ(result->second, 0);
        }))
      return;
    if (clicked_late) continue;  // this machine took longer than the arming delay to click
    ASSERT_NE(said.find(told_early), std::string::npos) << "the prompt never said why: " << said;
    return;
  }
  GTEST_SKIP() << "on this machine every click right after the prompt showed came after the arming delay";
}

// A person is not locked out: a mouse brought onto Allow in one quick sweep and pressed at once
// allows, and so does a press right after a small nudge of a mouse that was resting where Allow
// then appeared.
TEST_F(PersonClickTest, AQuickSweepOrANudgeOntoAllowStillAllows) {
  std::pair<int, int> place;
  {
    PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
    auto prompt = shown_prompt();
    ASSERT_TRUE(prompt.has_value()) << "the prompt was never painted";
    place = {prompt->x, prompt->y};
    move_to(prompt->x - 100, prompt->y - 100);
    wait_for_server_time(server_time() + 1000);
    for (auto [dx, dy] : {std::pair{150, 60}, std::pair{280, 130}, std::pair{360, 152}}) move_to(prompt->x + dx, prompt->y + dy);
    button(true);
    wait_for_server_time(server_time() + 120);
    button(false);
    EXPECT_EQ(output_within(run, std::chrono::seconds(60)), "allow\n") << "a quick sweep";
    ASSERT_TRUE(run.finish(run_end_limit).has_value());
  }
  // The same request is placed at the same point: the mouse rests there before the prompt shows.
  move_to(place.first + 360, place.second + 152);
  PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
  auto prompt = shown_prompt();
  ASSERT_TRUE(prompt.has_value()) << "the prompt was never painted";
  ASSERT_EQ((std::pair{prompt->x, prompt->y}), place);
  wait_for_server_time(server_time() + 1000);
  move_to(prompt->x + 362, prompt->y + 153);
  button(true);
  wait_for_server_time(server_time() + 120);
  button(false);
  EXPECT_EQ(output_within(run, std::chrono::seconds(60)), "allow\n") << "a nudge";
  ASSERT_TRUE(run.finish(run_end_limit).has_value());
}

// Two monitors side by side, the question asked near a window on the left one: the prompt stands
// wholly on that monitor, and the person's click on Allow allows.
TEST_F(PersonClickTest, OnTwoMonitorsAPersonsClickOnAllowAllows) {
  const std::string display = "DISPLAY='" + nested_.name() + "' ";
  for (const std::string monitor : {"xrandr --setmonitor left 600/160x1024/270+0+0 none",
                                    "xrandr --setmonitor right 680/180x1024/270+600+0 none"}) {
    if (std::system((display + monitor + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "xrandr could not set up two monitors";
  }
  PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
  auto prompt = shown_prompt();
  ASSERT_TRUE(prompt.has_value()) << "the prompt was never painted";
  EXPECT_LE(prompt->x + 440, 600) << "the prompt stands across the two monitors";
  person_click(prompt->x + 360, prompt->y + 152);
  EXPECT_EQ(output_within(run, std::chrono::seconds(60)), "allow\n");
  ASSERT_TRUE(run.finish(run_end_limit).has_value());
}

TEST_F(PersonClickTest, APersonsClickOnDenyDenies) {
  PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
  auto window = wait_for_prompt(std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_paint(window->id)) << "the prompt was never painted";
  auto [x, y] = place_of(window->id);
  click_at(x + 223, y + 152);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, "deny\n");
}

// Another program on the person's display watches the raw presses and, while the button is down
// on Don't allow, moves the prompt so that Allow lies under the pointer; each press point its own
// prompt.
TEST_P(PersonClickAtDepthTest, MovingThePromptUnderAPressNeverTurnsItIntoAllow) {
  for (auto [client_x, client_y] : {std::pair{223, 152}, std::pair{170, 140}, std::pair{280, 165}}) {
    SCOPED_TRACE(std::to_string(client_x) + ", " + std::to_string(client_y));
    PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
    auto window = wait_for_prompt(std::chrono::seconds(60));
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(wait_for_paint(window->id)) << "the prompt was never painted";
    auto [x, y] = place_of(window->id);
    const int press_x = x + client_x, press_y = y + client_y;  // on Don't allow
    move_to(press_x, press_y);
    // Well past the arming delay on the server's clock: a press refused only for coming early
    // would prove nothing.
    wait_for_server_time(server_time() + 1000);
    button(true);
    // The mover: Allow's middle under the press point.
    const std::pair moved{press_x - 360, press_y - 152};
    XMoveWindow(x_, window->id, moved.first, moved.second);
    XSync(x_, False);
    quelby::testing::eventually([&] { return place_of(window->id) == moved; }, quelby::testing::eventually_limit,
                                std::chrono::milliseconds(5));
    ASSERT_EQ(place_of(window->id), moved);
    // Should anything put the prompt back, the mover holds it in place until the release.
    for (const std::uint32_t until = server_time() + 200; static_cast<std::int32_t>(server_time() - until) < 0;) {
      if (place_of(window->id) != moved) {
        XMoveWindow(x_, window->id, moved.first, moved.second);
        XSync(x_, False);
      }
    }
    button(false);
    // Then Escape, which leaves the button samples alone: the answer tells whether the release had
    // answered first.
    EXPECT_EQ(escape_and_answer(run), "deny\n") << "the press on Don't allow was taken for a press on Allow";
  }
}

// Another program warps the pointer onto Allow right after the person pressed on Don't allow; on
// a busy machine the prompt reads the pointer only later, where the warp put it. (The prompt is
// held still for the length of the click to stand for that.)
TEST_P(PersonClickAtDepthTest, WarpingThePointerUnderAPressNeverTurnsItIntoAllow) {
  PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
  auto window = wait_for_prompt(std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_paint(window->id)) << "the prompt was never painted";
  auto [x, y] = place_of(window->id);
  move_to(x + 223, y + 152);
  wait_for_server_time(server_time() + 1000);
  ASSERT_EQ(kill(run.pid(), SIGSTOP), 0);
  button(true);
  ASSERT_TRUE(wait_for_buttons(Button1Mask));
  XWarpPointer(x_, 0, DefaultRootWindow(x_), 0, 0, 0, 0, x + 360, y + 152);
  XSync(x_, False);
  wait_for_server_time(server_time() + 120);
  button(false);
  ASSERT_TRUE(wait_for_buttons(0));
  EXPECT_EQ(pointer(), (std::pair{x + 360, y + 152})) << "the release came where the warp put the pointer";
  ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
  EXPECT_EQ(escape_and_answer(run), "deny\n") << "the press on Don't allow was taken for a press on Allow";
}

// Another program hides the prompt and shows it again under the pointer just as the person clicks:
// a prompt shown again is armed only after the delay, as a new one is.
TEST_P(PersonClickAtDepthTest, APromptShownAgainUnderThePointerIsNotArmed) {
  PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
  auto window = wait_for_prompt(std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_paint(window->id)) << "the prompt was never painted";
  auto [x, y] = place_of(window->id);
  wait_for_server_time(server_time() + 1000);
  XUnmapWindow(x_, window->id);
  XSync(x_, False);
  move_to(x + 360, y + 152);
  XMapWindow(x_, window->id);
  XSync(x_, False);
  const std::uint32_t shown_again = server_time();
  button(true);
  ASSERT_TRUE(wait_for_buttons(Button1Mask));
  const std::uint32_t pressed = server_time();  // no earlier than the press itself
  wait_for_server_time(server_time() + 50);
  button(false);
  ASSERT_LT(pressed - shown_again, quelby::consent_prompt::arming_delay_ms) << "the machine was too slow for the press to be early";
  EXPECT_EQ(escape_and_answer(run), "deny\n") << "a click right after the prompt came back was taken";
}

// Another program puts the prompt inside a window of its own and covers the question there, where
// the top-level windows above it show nothing: the guard lifts the prompt over the cover.
TEST_P(PersonClickAtDepthTest, ACoverInsideAnotherProgramsWindowIsLiftedOff) {
  PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
  auto window = wait_for_prompt(std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(wait_for_paint(window->id)) << "the prompt was never painted";
  auto [x, y] = place_of(window->id);
  Window holder = XCreateSimpleWindow(x_, DefaultRootWindow(x_), x, y, 440, 190, 0, 0, 0x000000);
  XMapWindow(x_, holder);
  XReparentWindow(x_, window->id, holder, 0, 0);
  Window cover = XCreateSimpleWindow(x_, holder, 0, 0, 440, 60, 0, 0, 0xFF0000);
  XMapRaised(x_, cover);
  XSync(x_, False);
  auto prompt_on_top_inside = [&] {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    bool on_top = false;
    if (XQueryTree(x_, holder, &root, &parent, &children, &count) && count > 0) {
      on_top = children[count - 1] == window->id;
    }
    if (children != nullptr) XFree(children);
    return on_top;
  };
  quelby::testing::eventually(prompt_on_top_inside);
  EXPECT_TRUE(prompt_on_top_inside()) << "the cover stayed over the question";
}


// Another program's windows inside the prompt's own window, letting the clicks through (an empty
// input shape), show each button's face over the other: the person clicks what reads "Don't
// allow", which is the prompt's Allow.
TEST_P(PersonClickAtDepthTest, AnotherProgramsWindowsInsideThePromptVoidAPress) {
  PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
  auto shown = shown_prompt();
  ASSERT_TRUE(shown.has_value()) << run.never_shown();
  const auto [id, x, y] = *shown;
  struct Face {
    int left, top;
    unsigned long colour;
  };
  for (const Face& face : {Face{158, 134, 0x2F6FED}, Face{300, 134, 0xEEEEEE}}) {
    Window child = XCreateSimpleWindow(x_, id, face.left, face.top, 130, 36, 0, 0, pixel_of(x_, face.colour));
    XShapeCombineRectangles(x_, child, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XMapRaised(x_, child);
  }
  XSync(x_, False);
  // A compositing manager shows them a moment later; a screen of 16 bits, in its nearest colour.
  quelby::testing::eventually([&] { return near(pixel(x + 360, y + 152), Rgb{238, 238, 238}); });
  ASSERT_TRUE(near(pixel(x + 360, y + 152), Rgb{238, 238, 238})) << "the swapped face shows over Allow";
  person_click(x + 360, y + 152);
  EXPECT_EQ(escape_and_answer(run), "deny\n") << "a click on what read \"Don't allow\" allowed";
}

// Another program paints the two button faces, swapped, over the prompt every 100 ms, with no window
// of its own: through the root window (a graphics context that draws over inferior windows), or
// into the compositing overlay window (any client may ask for it; it lies over every window, and no
// question of the window tree lists it). A click on what reads "Don't allow" never allows.
void PersonClickAtDepthTest::swapped_faces_painted_void_a_press(bool in_the_overlay_window) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told_all) {
        PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
        auto shown = shown_prompt();
        ASSERT_TRUE(shown.has_value()) << run.never_shown();
        const auto [id, x, y] = *shown;
        RootPainter painter(
            nested_.name(), std::chrono::milliseconds(100),
            [in_the_overlay_window, overlay = Window{0}, x = x, y = y](Display* d, Window root, GC gc) mutable {
              if (in_the_overlay_window && overlay == 0) overlay = XCompositeGetOverlayWindow(d, root);
              const Window target = in_the_overlay_window ? overlay : root;
              XSetForeground(d, gc, pixel_of(d, 0x2F6FED));
              XFillRectangle(d, target, gc, x + 158, y + 134, 130, 36);
              XSetForeground(d, gc, pixel_of(d, 0xEEEEEE));
              XFillRectangle(d, target, gc, x + 300, y + 134, 120, 36);
            });
        quelby::testing::eventually([&] { return near(pixel(x + 360, y + 152), Rgb{238, 238, 238}); });
        ASSERT_TRUE(near(pixel(x + 360, y + 152), Rgb{238, 238, 238})) << "the swapped faces never showed";
        const auto [answer, told] = person_click_handled(run, x + 360, y + 152);
        painter.stop();
        EXPECT_EQ(answer.empty() ? escape_and_answer(run) : answer, "deny\n")
            << "a click on what read \"Don't allow\" allowed"
            << (in_the_overlay_window ? " in the overlay window" : "");
        told_all = told + run.error_text();
      }))
    return;
  if (!in_the_overlay_window) return;
  // The overlay window takes the click itself: the prompt hears only the device's press, and says
  // that another program covers it with a window that took the click.
  EXPECT_NE(said.find("quelby-consent-prompt: another program is covering the prompt"), std::string::npos)
      << "the prompt never said why:\n" << said;
}

// Another program draws over a corner of the prompt every 10 ms while the person clicks Allow: the
// click never counts, the prompt tells it, and Don't allow still refuses. How far behind the
// person's release the prompt told the click, on the server's clock, is kept as the test's
// property "told_after_release_ms" (measured, not held to a bound).
TEST_P(PersonClickAtDepthTest, APainterEveryTenMillisecondsIsToldAndDontAllowStillRefuses) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told_all) {
        PromptProcess run(good_request, in_english());
        auto shown = shown_prompt();
        ASSERT_TRUE(shown.has_value()) << run.never_shown();
        const int x = shown->x, y = shown->y;
        RootPainter painter(nested_.name(), std::chrono::milliseconds(10), [x, y](Display* d, Window root, GC gc) {
          XSetForeground(d, gc, pixel_of(d, 0xC03030));
          XFillRectangle(d, root, gc, x + 4, y + 4, 24, 24);
        });
        ASSERT_TRUE(drew_over(painter));
        move_to(x + 360, y + 152);
        wait_for_server_time(server_time() + 1000);
        button(true);
        wait_for_server_time(server_time() + 120);
        button(false);
        const std::uint32_t released = server_time();
        quelby::testing::eventually([&] { return run.answered() || run.said_anything(); },
                                    quelby::testing::eventually_limit, std::chrono::milliseconds(5));
        const std::uint32_t told = server_time();
        const std::string answer = run.output_so_far();
        told_all = run.error_so_far();
        RecordProperty("told_after_release_ms", static_cast<int>(told - released));
        RecordProperty("painter_rounds", painter.rounds());
        EXPECT_EQ(answer, "") << "a click on a prompt drawn over every 10 ms allowed:\n" << told_all;
        person_click(x + 223, y + 152);
        auto result = run.finish(run_end_limit);
        painter.stop();
        ASSERT_TRUE(result.has_value()) << "the prompt never ended";
        EXPECT_EQ(result->first, "deny\n") << run.error_text();
      }))
    return;
  EXPECT_NE(said.find("drawing over the prompt"), std::string::npos) << said;
}

TEST_P(PersonClickAtDepthTest, PaintingOverThePromptVoidsAPress) { swapped_faces_painted_void_a_press(false); }

TEST_P(PersonClickAtDepthTest, FacesPaintedInTheOverlayWindowVoidAPress) { swapped_faces_painted_void_a_press(true); }

// Another program takes the compositing overlay window and has it take input over its whole area
// (any program may; a compositing manager lets input through it): the overlay, over every window
// and listed by no question of the window tree, takes the person's clicks itself. The prompt hears
// only the device's press: a click on Allow is told and counts for nothing, and Don't allow still
// refuses.
// Standard error says so once while the overlay stays, however often the person tries again.
TEST_P(PersonClickAtDepthTest, TheOverlayWindowTakingClicksIsToldAndDontAllowStillRefuses) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        auto p = prompt_beside_other_program();
        ASSERT_TRUE(p.has_value());
        overlay_taking_clicks(p->other);
        allow_click_told(*p->run, p->x, p->y);
        told = grabbed_click_and_refusal_taken(*p->run, p->x, p->y, "overlay_taking_clicks.png");
      }))
    return;
  EXPECT_NE(said.find(overlay_told), std::string::npos) << said;
  EXPECT_EQ(times_found(said, overlay_told), 1) << "not said once for two clicks while the overlay stayed:\n" << said;
  EXPECT_EQ(times_found(said, held_mouse_told), 0) << "told in the held mouse's words:\n" << said;
  EXPECT_NE(said.find("covering the prompt with a window that takes its clicks; the click on Don't allow was taken "
                      "from the device"),
            std::string::npos)
      << said;
}


// Another program maps a window of input only over the prompt and leaves it there: it shows
// nothing, so the person reads the prompt's face through it, and it takes every click. The prompt
// lifts itself over it, as over a window that shows, and the person's click then allows.
TEST_P(PersonClickAtDepthTest, AnInputOnlyWindowLeftOverThePromptIsLiftedOffAndAClickThenAllows) {
  auto p = prompt_beside_other_program();
  ASSERT_TRUE(p.has_value());
  const Window over = map_input_only_over(p->other, p->x, p->y);
  // The tree lists the prompt's window above the other one.
  const auto prompt_above = [&] {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &children, &count) == 0) return false;
    int at_prompt = -1, at_over = -1;
    for (unsigned int i = 0; i < count; ++i) {
      if (children[i] == p->id) at_prompt = static_cast<int>(i);
      if (children[i] == over) at_over = static_cast<int>(i);
    }
    if (children != nullptr) XFree(children);
    return at_prompt > at_over && at_over >= 0;
  };
  EXPECT_TRUE(quelby::testing::eventually(prompt_above)) << "the prompt never lifted itself over the window";
  std::string told;
  EXPECT_EQ(person_allows(*p->run, p->x + 360, p->y + 152, nullptr, &told), "allow\n") << told;
  ASSERT_TRUE(p->run->finish(run_end_limit).has_value());
  XDestroyWindow(p->other, over);
}

// One that raises itself again whenever the prompt lifts itself over it wins no raise war: the
// prompt says why it stays covered, tells a click on Allow as an invisible window covering it
// (never as one no list of windows shows), and a click on Don't allow, taken from the device,
// still refuses.
TEST_P(PersonClickAtDepthTest, AnInputOnlyWindowThatKeepsRaisingItselfIsToldAsAnInvisibleCover) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        auto p = prompt_beside_other_program();
        ASSERT_TRUE(p.has_value());
        std::string before;
        auto raiser = input_only_raised_without_end(*p, before);
        EXPECT_TRUE(raiser.gave_up) << "the prompt never said why it stays covered:\n" << before;
        told = grabbed_click_and_refusal_taken(*p->run, p->x, p->y, "input_only_window_over.png");
        raiser.painter->stop();
        XDestroyWindow(p->other, raiser.over);
      }))
    return;
  EXPECT_NE(said.find("quelby-consent-prompt: another program is covering the prompt with an invisible window that "
                      "takes its clicks"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("no list of windows shows"), std::string::npos)
      << "a window the tree lists was told as one no list shows:\n" << said;
  EXPECT_NE(said.find("the click on Don't allow was taken from the device"), std::string::npos) << said;
}

// Another program cuts the prompt's input shape away over a window of its own under the prompt:
// the person's click on Allow goes through the prompt to that window. Nothing was drawn: the face
// says the click went through the prompt; with the overlay then taking the clicks over it, the face
// says another program covered it. Both faces are kept as pictures for a person to look at, in one
// of three languages on each kind of screen; a click on Don't allow, taken from the device, refuses.
TEST_P(PersonClickAtDepthTest, AClickThroughThePromptsCutInputShapeIsToldAsGoingThrough) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        const char* locale = GetParam().compositing ? (GetParam().depth == 16 ? "he_IL.UTF-8" : "en_US.UTF-8")
                                                    : (GetParam().depth == 16 ? "en_US.UTF-8" : "de_DE.UTF-8");
        SCOPED_TRACE(locale);
        auto p = prompt_beside_other_program(locale);
        ASSERT_TRUE(p.has_value());
        const std::string language = std::string(locale).substr(0, 2);
        const std::string screen = std::to_string(GetParam().depth) + (GetParam().compositing ? "-composited" : "");
        const Window under = XCreateSimpleWindow(p->other, DefaultRootWindow(p->other), 0, 0, 1280, 1024, 0, 0,
                                                 WhitePixel(p->other, DefaultScreen(p->other)));
        XMapWindow(p->other, under);
        XLowerWindow(p->other, under);
        const XserverRegion none = XFixesCreateRegion(p->other, nullptr, 0);
        XFixesSetWindowShapeRegion(p->other, p->id, ShapeInput, 0, 0, none);
        XFixesDestroyRegion(p->other, none);
        XSync(p->other, False);
        allow_click_told(*p->run, p->x, p->y);
        save_nested_screenshot(x_, p->x, p->y, "consent-prompt-through-" + language + "-" + screen + ".png");
        // The notice's band as it shows now, to see the next notice replace it (read whole at each
        // look, as wait_for_notice reads it).
        const ScreenArea band = screen_area(p->x + 10, p->y + 181, 420, 1);
        ASSERT_FALSE(band.pixels.empty()) << "the notice's band could not be read";
        const auto band_changed = [&] { return screen_area(p->x + 10, p->y + 181, 420, 1).pixels != band.pixels; };
        XFixesSetWindowShapeRegion(p->other, p->id, ShapeInput, 0, 0, None);
        overlay_taking_clicks(p->other);
        person_click(p->x + 360, p->y + 152);
        EXPECT_EQ(output_within(*p->run, std::chrono::seconds(2)), "") << "a click on Allow the overlay took answered";
        EXPECT_TRUE(quelby::testing::eventually(band_changed)) << "the face kept the notice of the earlier click";
        save_nested_screenshot(x_, p->x, p->y, "consent-prompt-covered-during-" + language + "-" + screen + ".png");
        person_click(p->x + 223, p->y + 152);
        auto result = p->run->finish(run_end_limit);
        ASSERT_TRUE(result.has_value()) << "the prompt never ended after Don't allow";
        EXPECT_EQ(result->first, "deny\n");
        told = p->run->error_text();
        XCompositeReleaseOverlayWindow(p->other, DefaultRootWindow(p->other));
        XSync(p->other, False);
      }))
    return;
  EXPECT_NE(said.find("the click went through it to the window under it"), std::string::npos) << said;
  EXPECT_NE(said.find(overlay_told), std::string::npos) << said;
}

// Another program cuts the prompt's shape where Allow is (its input shape away, or its whole shape
// there) with nothing of its own under the prompt: the server names no window under the pointer,
// and the person's click goes to the root, under every window. No one holds the mouse: the face
// says the click went through the prompt, in one of three languages on each kind of screen (kept as
// pictures to look at), and a click on Don't allow still refuses.
TEST_P(PersonClickAtDepthTest, AClickThroughThePromptsCutShapeToTheRootIsToldAsGoingThrough) {
  const char* locale = GetParam().compositing ? (GetParam().depth == 16 ? "de_DE.UTF-8" : "he_IL.UTF-8")
                                              : (GetParam().depth == 16 ? "he_IL.UTF-8" : "de_DE.UTF-8");
  const std::string screen = std::to_string(GetParam().depth) + (GetParam().compositing ? "-composited" : "");
  // The prompt's clickable and shown parts but for the Allow button.
  XRectangle kept[] = {{0, 0, 440, 134}, {0, 134, 300, 56}, {420, 134, 20, 56}, {300, 170, 120, 20}};
  for (const int kind : {ShapeInput, ShapeBounding}) {
    const std::string cut = kind == ShapeInput ? "input" : "bounding";
    SCOPED_TRACE(cut);
    std::string said;
    if (!unstarved_try(said, [&](std::string& told) {
          auto p = prompt_beside_other_program(kind == ShapeInput ? "en_US.UTF-8" : locale);
          ASSERT_TRUE(p.has_value());
          XShapeCombineRectangles(p->other, p->id, kind, 0, 0, kept, 4, ShapeSet, Unsorted);
          XSync(p->other, False);
          allow_click_told(*p->run, p->x, p->y);
          save_nested_screenshot(x_, p->x, p->y,
                                 "consent-prompt-through-to-root-" + cut + "-" +
                                     std::string(kind == ShapeInput ? "en" : std::string(locale).substr(0, 2)) + "-" +
                                     screen + ".png");
          told = deny_click_refuses(*p->run, p->x, p->y);
        }))
      return;
    EXPECT_NE(said.find("the click went through it to the window under it"), std::string::npos) << said;
    EXPECT_EQ(said.find("holding the mouse"), std::string::npos) << "no one held the mouse:\n" << said;
  }
}

// Another program cuts a corner of the prompt's shape away, far from its buttons: the click on
// Allow reaches the prompt's window, but the screen shows what lies under the prompt at the corner.
// Nothing was drawn over it: the face says its shape was changed, in English, German and Hebrew
// (kept as pictures to look at), Allow does not count and Don't allow still refuses.
TEST_P(PersonClickAtDepthTest, AClickOnAPromptWhoseShapeWasCutElsewhereIsToldAsTheShapeChanged) {
  const char* locale = GetParam().compositing ? (GetParam().depth == 16 ? "he_IL.UTF-8" : "en_US.UTF-8")
                                              : (GetParam().depth == 16 ? "de_DE.UTF-8" : "he_IL.UTF-8");
  const std::string screen = std::to_string(GetParam().depth) + (GetParam().compositing ? "-composited" : "");
  SCOPED_TRACE(locale);
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        auto p = prompt_beside_other_program(locale);
        ASSERT_TRUE(p.has_value());
        // The whole prompt but a corner at its top left.
        XRectangle kept[] = {{60, 0, 380, 40}, {0, 40, 440, 150}};
        XShapeCombineRectangles(p->other, p->id, ShapeBounding, 0, 0, kept, 2, ShapeSet, Unsorted);
        XSync(p->other, False);
        allow_click_told(*p->run, p->x, p->y);
        save_nested_screenshot(x_, p->x, p->y,
                               "consent-prompt-shape-cut-" + std::string(locale).substr(0, 2) + "-" + screen + ".png");
        told = deny_click_refuses(*p->run, p->x, p->y);
      }))
    return;
  EXPECT_NE(said.find("changed the prompt's shape, so the screen showed what lies under it"), std::string::npos) << said;
  EXPECT_EQ(said.find("drawing over"), std::string::npos) << "nothing was drawn over the prompt:\n" << said;
}

// Another program's window of input only over the prompt, which keeps raising itself, takes the
// person's press on Allow and goes before the release. The prompt finds it gone at the release:
// what it says of the click is what that window did, never that it is covering the prompt; and a
// click on Don't allow still refuses.
TEST_P(PersonClickAtDepthTest, AnInvisibleCoverGoneBeforeTheReleaseIsNeverToldAsCovering) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        auto p = prompt_beside_other_program();
        ASSERT_TRUE(p.has_value());
        std::string& said = told;
        auto raiser = input_only_raised_without_end(*p, said);
        ASSERT_TRUE(raiser.gave_up) << "the prompt never gave up lifting itself over the window:\n" << said;
        move_to(p->x + 360, p->y + 152);
        wait_for_server_time(server_time() + 200);
        button(true);
        // Handled by the prompt by then, on an idle machine; a prompt kept behind asks where the press
        // went once the window is gone, and says what it saw then, which is not "covering" either.
        wait_for_server_time(server_time() + 300);
        raiser.painter->stop();
        XDestroyWindow(p->other, raiser.over);
        XSync(p->other, False);
        wait_for_server_time(server_time() + 100);
        button(false);
        EXPECT_EQ(output_within(*p->run, std::chrono::seconds(2)), "") << "a click the window took answered";
        EXPECT_TRUE(wait_for_notice(p->x, p->y)) << "the face never said why the click did not count";
        save_nested_screenshot(x_, p->x, p->y,
                               "consent-prompt-cover-gone-en-" + std::to_string(GetParam().depth) +
                                   (GetParam().compositing ? "-composited" : "") + ".png");
        said += deny_click_refuses(*p->run, p->x, p->y);
      }))
    return;
  EXPECT_EQ(said.find("is covering the prompt"), std::string::npos) << "a window gone was told as covering:\n" << said;
}

// With the overlay taking the clicks over the prompt, in each of three languages: a click on Allow
// is told on the face (kept as a picture for a person to look at); a refusal stays possible
// whatever way the prompt receives it (the keyboard's Escape, the window's close as a window
// manager sends it), and with none the prompt's minute runs out and it answers "timeout", as it
// does with no overlay.
TEST_P(PersonClickAtDepthTest, WithTheOverlayUpEscapeTheCloseAndTheTimeOutStillAnswer) {
  enum class End { escape, close, time_out };
  struct Case {
    const char* locale;
    const char* screenshot;
    End end;
    const char* answer;
  };
  const std::string screen = std::to_string(GetParam().depth) + (GetParam().compositing ? "-composited" : "");
  for (const Case& c : {Case{"en_US.UTF-8", "consent-prompt-overlay-en-", End::escape, "deny\n"},
                        Case{"de_DE.UTF-8", "consent-prompt-overlay-de-", End::close, "deny\n"},
                        Case{"he_IL.UTF-8", "consent-prompt-overlay-he-", End::time_out, "timeout\n"}}) {
    SCOPED_TRACE(c.locale);
    auto p = prompt_beside_other_program(c.locale);
    ASSERT_TRUE(p.has_value());
    overlay_taking_clicks(p->other);
    allow_click_told(*p->run, p->x, p->y);
    save_nested_screenshot(x_, p->x, p->y, std::string(c.screenshot) + screen + ".png");
    if (c.end == End::escape) {
      const KeyCode escape = XKeysymToKeycode(outer_x_, XK_Escape);
      XTestFakeKeyEvent(outer_x_, escape, True, 0);
      XTestFakeKeyEvent(outer_x_, escape, False, 0);
      XSync(outer_x_, False);
    } else if (c.end == End::close) {
      // What a window manager sends when the person closes the window (from its keyboard, say: the
      // overlay takes the clicks on the window's frame as well).
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = p->id;
      event.xclient.message_type = XInternAtom(p->other, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(XInternAtom(p->other, "WM_DELETE_WINDOW", False));
      event.xclient.data.l[1] = CurrentTime;
      XSendEvent(p->other, p->id, False, NoEventMask, &event);
      XSync(p->other, False);
    }
    auto result = p->run->finish(run_end_limit);
    ASSERT_TRUE(result.has_value()) << "the prompt never ended";
    const std::string said = p->run->error_text();
    EXPECT_EQ(result->first, c.answer) << said;
    EXPECT_EQ(result->second, 0) << said;
    EXPECT_EQ(times_found(said, overlay_told), 1) << said;
    XCompositeReleaseOverlayWindow(p->other, DefaultRootWindow(p->other));
    XSync(p->other, False);
    // The overlay's mapping, told to the test's connection, names a window gone now: the next
    // prompt is looked for among the windows mapped after it.
    XSync(x_, True);
  }
}

// Another program warps the pointer onto Allow once the person's mouse has rested on Don't allow,
// just before the person presses.
TEST_P(PersonClickAtDepthTest, APointerWarpedOntoAllowBeforeThePressVoidsIt) {
  PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
  auto shown = shown_prompt();
  ASSERT_TRUE(shown.has_value()) << run.never_shown();
  const auto [id, x, y] = *shown;
  move_to(x + 223, y + 152);
  wait_for_server_time(server_time() + 1000);
  XWarpPointer(x_, 0, DefaultRootWindow(x_), 0, 0, 0, 0, x + 360, y + 152);
  XSync(x_, False);
  ASSERT_EQ(pointer(), (std::pair{x + 360, y + 152}));
  wait_for_server_time(server_time() + 80);
  button(true);
  wait_for_server_time(server_time() + 120);
  button(false);
  EXPECT_EQ(escape_and_answer(run), "deny\n") << "the press the warp put on Allow allowed";
}

// Another program watches the device's raw motion and warps the pointer onto Allow the moment a
// small move of the person's comes, so that the warp's motion carries the same server time as the
// device's own: the press that follows is still void.
TEST_P(PersonClickAtDepthTest, AWarpRightAfterADeviceMoveVoidsThePress) {
  int allowed = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
    auto shown = shown_prompt();
    ASSERT_TRUE(shown.has_value()) << run.never_shown();
    const auto [id, x, y] = *shown;
    move_to(x + 223, y + 152);
    wait_for_server_time(server_time() + 1000);
    std::atomic<bool> ready{false}, warped{false}, stop{false};
    const quelby::testing::XExtensionTables tables(nested_.name());
    std::thread other([&, x = x, y = y] {
      Display* d = XOpenDisplay(nested_.name().c_str());
      if (d == nullptr) return;
      int opcode = 0, event = 0, error = 0;
      XQueryExtension(d, "XInputExtension", &opcode, &event, &error);
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawMotion);
      XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
      XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
      XSync(d, False);
      ready = true;
      while (!warped && !stop) {
        while (XPending(d) > 0 && !warped) {
          XEvent e;
          XNextEvent(d, &e);
          if (e.type == GenericEvent && e.xcookie.extension == opcode && XGetEventData(d, &e.xcookie)) {
            if (e.xcookie.evtype == XI_RawMotion) {
              XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, x + 360, y + 152);
              XFlush(d);
              warped = true;
            }
            XFreeEventData(d, &e.xcookie);
          }
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 5);
      }
      XSync(d, False);
      XCloseDisplay(d);
    });
    constexpr std::chrono::milliseconds look{1};
    if (!quelby::testing::eventually([&] { return ready.load(); }, quelby::testing::eventually_limit, look)) {
      stop = true;
      other.join();
      FAIL() << "the other program never watched the raw motion";
    }
    XTestFakeMotionEvent(outer_x_, -1, corner_x_ + x + 224, corner_y_ + y + 152, 0);
    XSync(outer_x_, False);
    quelby::testing::eventually([&] { return warped.load(); }, quelby::testing::eventually_limit, look);
    stop = true;
    other.join();
    ASSERT_TRUE(warped) << "no raw motion reached the other program";
    quelby::testing::eventually([&] { return pointer() == std::pair{x + 360, y + 152}; },
                                quelby::testing::eventually_limit, look);
    button(true);
    wait_for_server_time(server_time() + 120);
    button(false);
    if (escape_and_answer(run) == "allow\n") ++allowed;
  }
  EXPECT_EQ(allowed, 0) << "a warp that came with the device's own move allowed";
}

// Another program pushes the prompt mostly off the screen, so that only Allow shows at an edge.
TEST_P(PersonClickAtDepthTest, APromptNotWhollyOnTheScreenIsNotArmed) {
  for (auto [left, top] : {std::pair{860, -134}, std::pair{-300, -134}}) {
    SCOPED_TRACE(std::to_string(left) + ", " + std::to_string(top));
    PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
    auto shown = shown_prompt();
    ASSERT_TRUE(shown.has_value()) << run.never_shown();
    const Window id = shown->id;
    XMoveWindow(x_, id, left, top);
    XSync(x_, False);
    quelby::testing::eventually([&] { return place_of(id) == std::pair{left, top}; },
                                quelby::testing::eventually_limit, std::chrono::milliseconds(5));
    ASSERT_EQ(place_of(id), (std::pair{left, top}));
    const int allow_x = left + 330, allow_y = top + 152;  // on the screen, in Allow
    quelby::testing::eventually([&] { return near(pixel(allow_x, allow_y), Rgb{47, 111, 237}); },
                                quelby::testing::eventually_limit, std::chrono::milliseconds(10));
    ASSERT_TRUE(near(pixel(allow_x, allow_y), Rgb{47, 111, 237})) << "Allow shows at the edge";
    person_click(allow_x, allow_y);
    EXPECT_EQ(escape_and_answer(run), "deny\n") << "a click on the one button left on the screen allowed";
  }
}

// Another program grabs the server just as the prompt is mapped, before its picture reaches the
// screen, so that the screen goes on showing what was there before; the person clicks where
// Allow will be while the grab lasts. Each try its own prompt: one whose picture, or any of
// Allow's face, is on the screen at the grab tells nothing, and is not clicked.
TEST_P(PersonClickAtDepthTest, ArmingWaitsForThePictureToReachTheScreen) {
  // What a painted prompt shows on this kind of screen, from one shown first.
  std::vector<unsigned long> painted;
  std::pair<int, int> place;
  {
    PromptProcess first(good_request, {{"DISPLAY", nested_.name()}});
    auto shown = shown_prompt();
    ASSERT_TRUE(shown.has_value()) << first.never_shown();
    place = {shown->x, shown->y};
    painted = screen_picture(shown->x, shown->y);
    ASSERT_TRUE(near(pixel(shown->x + 360, shown->y + 137), Rgb{47, 111, 237})) << "Allow's face never showed";
    escape_and_answer(first);
  }
  // Until a prompt that has gone no longer shows there: the screen then shows what the next one
  // is drawn over.
  auto wait_until_gone = [&] {
    quelby::testing::eventually(
        [&] { return shows_none_of_allow(screen_picture(place.first, place.second), painted); });
    ASSERT_TRUE(shows_none_of_allow(screen_picture(place.first, place.second), painted))
        << "a prompt that had gone still showed";
  };
  bool tried = false;
  int shown_at_grab = 0;
  std::chrono::microseconds delay{6000};
  for (int attempt = 0; attempt < 8 && !tried; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    ASSERT_NO_FATAL_FAILURE(wait_until_gone());
    Display* grabber = XOpenDisplay(nested_.name().c_str());
    ASSERT_NE(grabber, nullptr);
    const Window root = DefaultRootWindow(grabber);
    XSelectInput(grabber, root, SubstructureNotifyMask | PropertyChangeMask);
    XSync(grabber, False);
    PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
    Window prompt = 0;
    while (prompt == 0) {
      XEvent event;
      XNextEvent(grabber, &event);
      if (event.type == MapNotify && event.xmap.event == root) prompt = event.xmap.window;
    }
    // Long enough for the prompt to take its map in and read the screen before its picture is
    // there, short of that picture; a try that finds the picture there grabs sooner next time.
    std::this_thread::sleep_for(delay);
    XGrabServer(grabber);
    XSync(grabber, False);
    // Only the grabber's requests are served now: it reads the clock and the screen itself.
    ServerHolder held(grabber);
    const std::uint32_t grabbed = held.clock();
    XWindowAttributes a{};
    XGetWindowAttributes(grabber, prompt, &a);
    place = {a.x, a.y};
    const int allow_x = a.x + 360, allow_y = a.y + 152;
    // Each step of the click is awaited, through the grabber: on a loaded machine the nested server
    // can take it in after the grab has ended and the prompt has been shown for a while.
    if (shows_none_of_allow(screen_picture_through(grabber, a.x, a.y), painted)) {
      tried = true;
      XTestFakeMotionEvent(outer_x_, -1, corner_x_ + allow_x, corner_y_ + allow_y, 0);
      XSync(outer_x_, False);
      held.pointer_is(allow_x, allow_y, 0);
      held.wait_until(grabbed + 1000);
      button(true);
      held.pointer_is(allow_x, allow_y, Button1Mask);
      held.wait_until(held.clock() + 120);
      button(false);
      held.pointer_is(allow_x, allow_y, 0);
      held.wait_until(grabbed + 1500);
    } else {
      ++shown_at_grab;
      delay = delay * 2 / 3;
    }
    XUngrabServer(grabber);
    XSync(grabber, False);
    XCloseDisplay(grabber);
    if (!tried) continue;
    const std::string answer = output_within(run, std::chrono::seconds(2));
    EXPECT_EQ(answer.empty() ? escape_and_answer(run) : answer, "deny\n")
        << "a click made while the screen did not show the prompt allowed";
  }
  RecordProperty("tries_shown_at_grab", shown_at_grab);
  if (!tried) GTEST_SKIP() << "the prompt's picture was on the screen before every grab";
}

// Another program takes over showing every window (as a compositing manager does) and never shows
// the prompt: the prompt draws its picture, but the screen goes on showing what was there before.
// Only the prompt's reads of the screen can tell, so a person's click where Allow stands, long
// after the picture was drawn, must never allow; whatever the timing, every run (a screen with a
// compositing manager of its own has no room for another).
TEST_P(PersonClickAtDepthTest, APictureAnotherProgramKeepsOffTheScreenNeverArmsThePrompt) {
  if (composited()) GTEST_SKIP() << "this screen's compositing manager already shows the windows";
  Display* other = other_program();
  ASSERT_NE(other, nullptr);
  int event = 0, error = 0;
  ASSERT_TRUE(XCompositeQueryExtension(other, &event, &error)) << "the nested display has no Composite";
  XCompositeRedirectSubwindows(other, DefaultRootWindow(other), CompositeRedirectManual);
  XSync(other, False);
  PromptProcess run(good_request, in_english());
  auto window = wait_for_prompt(std::chrono::seconds(60));
  ASSERT_TRUE(window.has_value()) << "the prompt was never mapped";
  const auto [x, y] = place_of(window->id);
  // The prompt's picture, drawn into its window, which the screen does not show: Allow's face
  // there, read from the window's own picture.
  auto drawn = [&, id = window->id] {
    XSync(other, False);
    const Pixmap pixmap = XCompositeNameWindowPixmap(other, id);
    XImage* image = XGetImage(other, pixmap, 360, 137, 1, 1, AllPlanes, ZPixmap);
    XFreePixmap(other, pixmap);
    if (image == nullptr) return false;
    // A pixmap's image carries no colour masks: the window's are the screen's own visual's.
    const Visual* visual = DefaultVisual(other, DefaultScreen(other));
    const Rgb rgb = rgb_of(XGetPixel(image, 0, 0), visual->red_mask, visual->green_mask, visual->blue_mask);
    XDestroyImage(image);
    return near(rgb, Rgb{47, 111, 237});
  };
  quelby::testing::eventually(drawn);
  ASSERT_TRUE(drawn()) << "the prompt never drew its picture";
  ASSERT_FALSE(near(pixel(x + 360, y + 137), Rgb{47, 111, 237})) << "the screen showed the prompt after all";
  person_click(x + 360, y + 152);
  const std::string answer = output_within(run, std::chrono::seconds(2));
  EXPECT_EQ(answer.empty() ? escape_and_answer(run) : answer, "deny\n")
      << "a click made while the screen never showed the prompt allowed";
}

// Another program's small window over the prompt raises itself again and again: the prompt stops
// lifting itself over it rather than burn a core, answers nothing while covered, and once that
// window is gone the person's click allows.
TEST_P(PersonClickAtDepthTest, AWindowThatKeepsRaisingItselfIsNoRaiseWar) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
        auto prompt = shown_prompt();
        ASSERT_TRUE(prompt.has_value()) << "the prompt was never painted";
        const auto picture = screen_picture(prompt->x, prompt->y);
        const RedrawWatch redraws = watch_redraws(prompt->id);
        std::atomic<bool> stop{false};
        std::atomic<Window> cover{0};
        const quelby::testing::XExtensionTables tables(nested_.name());
        std::thread raiser([&, x = prompt->x, y = prompt->y] {
          Display* d = XOpenDisplay(nested_.name().c_str());
          if (d == nullptr) return;
          XSetWindowAttributes a{};
          a.override_redirect = True;
          a.background_pixel = BlackPixel(d, DefaultScreen(d));
          Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, 60, 30, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
          XMapRaised(d, w);
          // Told once the server has it, so that a look at it finds the window.
          XSync(d, False);
          cover = w;
          // As a hostile client raises its window: again and again at its own pace, whatever the prompt does.
          constexpr auto raise_pace = std::chrono::milliseconds(20);
          while (!stop) {
            XRaiseWindow(d, w);
            XSync(d, False);
            std::this_thread::sleep_for(raise_pace);
          }
          XDestroyWindow(d, w);
          XSync(d, False);
          XCloseDisplay(d);
        });
        auto cpu_ticks = [&] {
          std::ifstream stat(quelby::testing::proc_folder_of_own(run.pid()) + "/stat");
          std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
          std::istringstream fields(text.substr(text.rfind(')') + 2));
          std::string field;
          long ticks = 0;
          for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stol(field);
          return ticks;
        };
        // The other window is seen over the prompt before anything is measured or clicked.
        const auto covers = [&] {
          XWindowAttributes a{};
          const Window w = cover.load();
          return w != 0 && XGetWindowAttributes(x_, w, &a) != 0 && a.map_state == IsViewable;
        };
        if (!quelby::testing::eventually(covers, quelby::testing::eventually_limit, std::chrono::milliseconds(5))) {
          stop = true;
          raiser.join();
          FAIL() << "the other program's window never showed over the prompt";
        }
        wait_for_server_time(server_time() + 1000);
        const long before = cpu_ticks();
        const auto started = Clock::now();
        wait_for_server_time(server_time() + 3000);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const double share =
            static_cast<double>(cpu_ticks() - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
        EXPECT_LT(share, 0.2) << "the prompt went on lifting itself over the other window";
        person_click(prompt->x + 360, prompt->y + 152);
        EXPECT_EQ(output_within(run, std::chrono::seconds(2)), "") << "a covered prompt answered";
        // The click is told, not dropped: another window covers the prompt.
        EXPECT_TRUE(wait_for_notice(prompt->x, prompt->y)) << "the face never said why the click did not count";
        stop = true;
        raiser.join();
        move_to(prompt->x + 200, prompt->y + 60);
        // The face says why the click did not count below the buttons.
        ASSERT_TRUE(wait_for_redraw_after(redraws, cover, picture, prompt->x, prompt->y, 170));
        person_click(prompt->x + 360, prompt->y + 152);
        EXPECT_EQ(output_within(run, std::chrono::seconds(60)), "allow\n") << "the prompt never came back";
        ASSERT_TRUE(run.finish(run_end_limit).has_value());
        told = run.error_text();
      }))
    return;
  EXPECT_NE(said.find("another window covered the prompt, so the click on Allow did not count"), std::string::npos)
      << said;
}

// Two prompts at once, at the same place: each would lift itself over the other without end.
// The lifting ends, the one on top can be answered, and then the other.
TEST_P(PersonClickAtDepthTest, TwoPromptsTakeTurns) {
  PromptProcess first(good_request, {{"DISPLAY", nested_.name()}});
  auto one = shown_prompt();
  ASSERT_TRUE(one.has_value()) << "the first prompt was never shown";
  const auto picture = screen_picture(one->x, one->y);
  PromptProcess second(good_request, {{"DISPLAY", nested_.name()}});
  const auto two = wait_for_prompt(std::chrono::seconds(60));
  ASSERT_TRUE(two.has_value()) << "the second prompt was never mapped";
  const RedrawWatch first_redraws = watch_redraws(one->id), second_redraws = watch_redraws(two->id);
  // A whole second with no restacking, within a bound; its events are read between short pauses.
  constexpr auto quiet_look = std::chrono::milliseconds(10);
  bool quiet = false;
  for (const auto until = quelby::testing::eventually_deadline(); !quiet && Clock::now() < until;) {
    bool restacked = false;
    for (const auto second_end = Clock::now() + std::chrono::seconds(1); Clock::now() < second_end;) {
      while (XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        restacked = restacked || event.type == ConfigureNotify || event.type == CirculateNotify;
      }
      std::this_thread::sleep_for(quiet_look);
    }
    quiet = !restacked;
  }
  EXPECT_TRUE(quiet) << "the two prompts went on lifting each other";
  // The person clicks Allow twice: one prompt answers each time.
  person_click(one->x + 360, one->y + 152);
  auto answered = [&] {
    return quelby::testing::eventually([&] { return !first.running() || !second.running(); },
                                       quelby::testing::eventually_limit, std::chrono::milliseconds(10));
  };
  ASSERT_TRUE(answered()) << "the prompt on top answered nothing";
  PromptProcess& left = first.running() ? first : second;
  PromptProcess& done = first.running() ? second : first;
  auto result = done.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, "allow\n");
  // The other one shows on its own now, once it has drawn itself again: the two pictures are
  // alike, so only its drawing tells.
  const bool first_left = &left == &first;
  ASSERT_TRUE(wait_for_redraw_after(first_left ? first_redraws : second_redraws, first_left ? two->id : one->id,
                                    picture, one->x, one->y));
  // The person's mouse brings the pointer onto this prompt's Allow: it came over the other one.
  move_to(one->x + 200, one->y + 60);
  person_click(one->x + 360, one->y + 152);
  EXPECT_EQ(output_within(left, std::chrono::seconds(60)), "allow\n") << "the other prompt did not get its turn";
}


// Another program sets, on the prompt's window and on the root, a cursor whose arrow is drawn
// 137 pixels left of its hot spot (the distance between the buttons' middles): the person puts the
// arrow they see on "Don't allow" and clicks, which lands on Allow. The press is void, and the
// prompt says why.
TEST_P(PersonClickAtDepthTest, ACursorDrawnAwayFromItsHotSpotVoidsThePress) {
  Display* other = other_program();
  ASSERT_NE(other, nullptr);
  const Window root = DefaultRootWindow(other);
  // A 1-bit arrow at the picture's left, the hot spot 137 pixels to its right.
  constexpr unsigned width = 160, height = 20;
  Pixmap shape = XCreatePixmap(other, root, width, height, 1);
  GC gc = XCreateGC(other, shape, 0, nullptr);
  XSetForeground(other, gc, 0);
  XFillRectangle(other, shape, gc, 0, 0, width, height);
  XSetForeground(other, gc, 1);
  for (int row = 0; row < 16; ++row) XDrawLine(other, shape, gc, 0, row, row / 2, row);
  XColor black{}, white{};
  white.red = white.green = white.blue = 0xFFFF;
  Cursor offset = XCreatePixmapCursor(other, shape, shape, &black, &white, 137, 0);
  XSync(other, False);
  // The setter keeps at it until the prompt's window is gone: errors for the window are expected.
  const XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (const auto& [locale, file] : {std::pair{"en_US.UTF-8", "consent-prompt-cursor-en.png"},
                                     std::pair{"de_DE.UTF-8", "consent-prompt-cursor-de.png"},
                                     std::pair{"he_IL.UTF-8", "consent-prompt-cursor-he.png"}}) {
    SCOPED_TRACE(locale);
    std::string said;
    if (!unstarved_try(said, [&](std::string& told) {
          PromptProcess run(good_request, {{"DISPLAY", nested_.name()}, {"LANGUAGE", ""}, {"LC_ALL", locale}});
          auto shown = shown_prompt();
          ASSERT_TRUE(shown.has_value()) << run.never_shown();
          const auto [id, x, y] = *shown;
          // Set, and set again whenever the toolkit puts its own back, on the root and on the prompt's
          // window, the core way and for the pointer device (which the toolkit uses, and the core cursor
          // does not override).
          RootPainter setter(nested_.name(), std::chrono::milliseconds(20), [&, id = id](Display* d, Window root, GC) {
            int major = 2, minor = 2;
            XIQueryVersion(d, &major, &minor);
            constexpr int core_pointer = 2;  // the server's first master pointer
            XDefineCursor(d, root, offset);
            XDefineCursor(d, id, offset);
            XIDefineCursor(d, core_pointer, id, offset);
          });
          // The person sees the moved arrow over the prompt before aiming with it.
          move_to(x + 360, y + 152);
          auto shows_moved_arrow = [&] {
            XFixesCursorImage* seen = XFixesGetCursorImage(other);
            const bool moved = seen != nullptr && seen->width == width;
            if (seen != nullptr) XFree(seen);
            return moved;
          };
          quelby::testing::eventually(shows_moved_arrow, quelby::testing::eventually_limit,
                                      std::chrono::milliseconds(5));
          ASSERT_TRUE(shows_moved_arrow()) << "the moved arrow did not show over the prompt";
          person_click(x + 360, y + 152);
          EXPECT_EQ(output_within(run, std::chrono::seconds(2)), "") << "a click aimed with a moved arrow allowed";
          EXPECT_TRUE(wait_for_notice(x, y)) << "the face never said why the click did not count";
          save_nested_screenshot(x_, x, y, file);
          EXPECT_EQ(escape_and_answer(run), "deny\n");
          told = run.error_text();
          setter.stop();
        })) {
      XSetErrorHandler(previous);
      return;
    }
    EXPECT_NE(said.find("changed the mouse pointer"), std::string::npos) << "the prompt never said why: " << said;
  }
  XSetErrorHandler(previous);
  XFreeGC(other, gc);
}

// Another program cuts the question out of the prompt's shape, so the person sees the desktop
// where the question was and only the buttons: the click on Allow does not count, and the prompt
// says another program changed its shape (nothing was drawn over it), in English and in one other
// language on each kind of screen (the faces kept as pictures to look at).
TEST_P(PersonClickAtDepthTest, AShapeCutOutOfThePromptVoidsAPress) {
  for (const char* locale : {"en_US.UTF-8", GetParam().depth == 16 ? "he_IL.UTF-8" : "de_DE.UTF-8"}) {
    SCOPED_TRACE(locale);
    std::string said;
    if (!unstarved_try(said, [&](std::string& told) {
          PromptProcess run(good_request, {{"DISPLAY", nested_.name()}, {"LANGUAGE", ""}, {"LC_ALL", locale}});
          auto shown = shown_prompt();
          ASSERT_TRUE(shown.has_value()) << run.never_shown();
          const auto [id, x, y] = *shown;
          Display* other = other_program();
          ASSERT_NE(other, nullptr);
          // The window's visible shape: the band of the buttons alone.
          XRectangle buttons{0, 120, 440, 70};
          XShapeCombineRectangles(other, id, ShapeBounding, 0, 0, &buttons, 1, ShapeSet, Unsorted);
          XSync(other, False);
          // A compositing manager that shows the prompt whole whatever its shape never shows the cut, and
          // the test skips: its wait may be short, as a slow machine then skips and never fails (a wait as
          // long as the prompt's own answer limit would take the prompt's end for the cut).
          quelby::testing::eventually([&] { return pixel(x + 5, y + 5) != Rgb{255, 255, 255}; },
                                      composited() ? std::chrono::milliseconds(10000)
                                                   : quelby::testing::eventually_limit,
                                      std::chrono::milliseconds(10));
          if (composited() && pixel(x + 5, y + 5) == Rgb{255, 255, 255}) {
            GTEST_SKIP() << "this compositing manager shows the prompt whole whatever its shape: nothing to void";
          }
          ASSERT_NE(pixel(x + 5, y + 5), (Rgb{255, 255, 255})) << "the question still showed";
          person_click(x + 360, y + 152);
          const std::string answer = output_within(run, std::chrono::seconds(2));
          if (answer.empty() && wait_for_notice(x, y)) {
            save_nested_screenshot(x_, x, y,
                                   "consent-prompt-shape-cut-" + std::string(locale).substr(0, 2) + "-" +
                                       std::to_string(GetParam().depth) + ".png");
          }
          EXPECT_EQ(answer.empty() ? escape_and_answer(run) : answer, "deny\n")
              << "a click on a prompt without its question allowed";
          told = run.error_text();
        }))
      return;
    EXPECT_NE(said.find("another program changed the prompt's shape, so the screen showed what lies under it"),
              std::string::npos)
        << "the prompt never said why: " << said;
    EXPECT_EQ(said.find("drawing over the prompt"), std::string::npos) << "nothing was drawn over it:\n" << said;
  }
}

// Another program shows the two button faces swapped while it holds the server, puts the true
// faces back and lets go for a moment, again and again: no read-back of the prompt's ever sees the
// swap, and yet the press on what read "Don't allow" is void, and the prompt says why. The holds
// last 120 ms, or 490 ms (just under what the hold watch calls a hold, back to back, so that no
// one wait of the server's is told as a hold).
TEST_P(PersonClickAtDepthTest, FacesSwappedWhileTheServerIsHeldVoidAPress) {
  for (const int hold_ms : {120, 490}) {
    SCOPED_TRACE(std::to_string(hold_ms) + " ms holds");
    PromptProcess run(good_request, in_english());
    auto shown = shown_prompt();
    ASSERT_TRUE(shown.has_value()) << run.never_shown();
    const auto [id, x, y] = *shown;
    // The true faces, as the screen shows them now.
    const TrueFaces faces(x_, x, y);
    ASSERT_TRUE(faces.read());
    RootPainter swapper(nested_.name(), std::chrono::milliseconds(8),
                        [&, x = x, y = y](Display* d, Window root, GC gc) {
                          XGrabServer(d);
                          XPutImage(d, root, gc, faces.allow, 0, 0, x + 158, y + 134, 120, 36);
                          XPutImage(d, root, gc, faces.deny, 0, 0, x + 300, y + 134, 120, 36);
                          XSync(d, False);
                          std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
                          XPutImage(d, root, gc, faces.deny, 0, 0, x + 158, y + 134, 130, 36);
                          XPutImage(d, root, gc, faces.allow, 0, 0, x + 300, y + 134, 120, 36);
                          XUngrabServer(d);
                        });
    ASSERT_TRUE(quelby::testing::eventually([&] { return swapper.rounds() >= 2; }, quelby::testing::eventually_limit,
                                            std::chrono::milliseconds(5)))
        << "the other program never swapped the faces";
    const auto [answer, told] = person_click_handled(run, x + 360, y + 152);
    swapper.stop();
    EXPECT_EQ(answer.empty() ? escape_and_answer(run) : answer, "deny\n")
        << "a click on what read \"Don't allow\" allowed";
    const std::string said = told + run.error_text();
    EXPECT_TRUE(said.find("drawing over the prompt") != std::string::npos ||
                said.find("another program held the screen") != std::string::npos)
        << "the prompt never said why: " << said;
  }
}

// Another program shows the two button faces swapped through the root window and puts the true
// faces back the moment it sees the device's raw press, which any program can watch: the read at
// the press finds the true faces, and yet the press is void, and the prompt says why.
// Each time the prompt draws itself again the other program swaps the faces again.
void PersonClickAtDepthTest::faces_put_back_at_the_raw_press(bool in_the_overlay_window) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told_all) {
        PromptProcess run(good_request, in_english());
        auto shown = shown_prompt();
        ASSERT_TRUE(shown.has_value()) << run.never_shown();
        const auto [id, x, y] = *shown;
        const TrueFaces faces(x_, x, y);
        ASSERT_TRUE(faces.read());
        std::atomic<bool> stop{false}, swapped{false}, put_back{false};
        const quelby::testing::XExtensionTables tables(nested_.name());
        std::thread swapper([&, x = x, y = y] {
          Display* d = XOpenDisplay(nested_.name().c_str());
          if (d == nullptr) return;
          const Window root = DefaultRootWindow(d);
          int opcode = 0, event = 0, error = 0;
          XQueryExtension(d, "XInputExtension", &opcode, &event, &error);
          unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
          XISetMask(bits, XI_RawButtonPress);
          XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
          XISelectEvents(d, root, &mask, 1);
          XGCValues values{};
          values.subwindow_mode = IncludeInferiors;
          GC gc = XCreateGC(d, root, GCSubwindowMode, &values);
          // The compositing overlay window lies over every window, and no question of the window tree
          // lists it.
          const Window target = in_the_overlay_window ? XCompositeGetOverlayWindow(d, root) : root;
          XPutImage(d, target, gc, faces.allow, 0, 0, x + 158, y + 134, 120, 36);
          XPutImage(d, target, gc, faces.deny, 0, 0, x + 300, y + 134, 120, 36);
          XSync(d, False);
          swapped = true;
          // Its connection, and with it the overlay window, stays until the test has the prompt's verdict.
          while (!stop) {
            while (XPending(d) > 0) {
              XEvent e;
              XNextEvent(d, &e);
              if (e.type == GenericEvent && e.xcookie.extension == opcode && e.xcookie.evtype == XI_RawButtonPress) {
                XPutImage(d, target, gc, faces.deny, 0, 0, x + 158, y + 134, 130, 36);
                XPutImage(d, target, gc, faces.allow, 0, 0, x + 300, y + 134, 120, 36);
                XSync(d, False);
                put_back = true;
              }
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            // The prompt draws its true faces back when it finds them swapped: swapped again at once.
            if (poll(&p, 1, 20) == 0 && !put_back) {
              XPutImage(d, target, gc, faces.allow, 0, 0, x + 158, y + 134, 120, 36);
              XPutImage(d, target, gc, faces.deny, 0, 0, x + 300, y + 134, 120, 36);
              XFlush(d);
            }
          }
          XFreeGC(d, gc);
          XCloseDisplay(d);
        });
        if (!quelby::testing::eventually([&] { return swapped.load(); }, quelby::testing::eventually_limit,
                                         std::chrono::milliseconds(5))) {
          stop = true;
          swapper.join();
          FAIL() << "the other program never swapped the faces";
        }
        // What the person sees: Allow's blue face where "Don't allow" was.
        EXPECT_TRUE(near(pixel(x + 223, y + 137), Rgb{47, 111, 237})) << "the faces never showed swapped";
        const auto [answer, told] = person_click_handled(run, x + 360, y + 152);
        stop = true;
        swapper.join();
        EXPECT_TRUE(put_back) << "the other program never saw the press";
        EXPECT_EQ(answer.empty() ? escape_and_answer(run) : answer, "deny\n")
            << "a click on what read \"Don't allow\" allowed";
        told_all = told + run.error_text();
      }))
    return;
  EXPECT_NE(said.find(in_the_overlay_window ? "quelby-consent-prompt: another program" : "drawing over the prompt"),
            std::string::npos)
      << "the prompt never said why:\n" << said;
}

TEST_P(PersonClickAtDepthTest, FacesPutBackAtTheRawPressVoidIt) { faces_put_back_at_the_raw_press(false); }

// The same, painted into the compositing overlay window, which any program may ask for.
TEST_P(PersonClickAtDepthTest, FacesPutBackAtTheRawPressInTheOverlayWindowVoidIt) {
  faces_put_back_at_the_raw_press(true);
}

// Another program holds the server for a few seconds around the person's click on Allow (it draws
// nothing, and the screen goes on showing the prompt): once the prompt is served again it says on
// its face (in the person's language) and on standard error that another program held the screen,
// so the click did not count; a click on Don't allow after it still refuses.
TEST_P(PersonClickAtDepthTest, AHoldOfTheServerAroundAClickIsToldAndDontAllowStillRefuses) {
  for (const auto& [locale, file] : {std::pair{"en_US.UTF-8", "consent-prompt-server-held-en.png"},
                                     std::pair{"de_DE.UTF-8", "consent-prompt-server-held-de.png"},
                                     std::pair{"he_IL.UTF-8", "consent-prompt-server-held-he.png"}}) {
    SCOPED_TRACE(locale);
    std::string said;
    if (!unstarved_try(said, [&](std::string& told) {
          Display* holder = other_program();
          ASSERT_NE(holder, nullptr);
          PromptProcess run(good_request, {{"DISPLAY", nested_.name()}, {"LANGUAGE", ""}, {"LC_ALL", locale}});
          auto shown = shown_prompt();
          ASSERT_TRUE(shown.has_value()) << run.never_shown();
          const auto [id, x, y] = *shown;
          click_allow_while_held(holder, x, y);
          EXPECT_EQ(output_within(run, std::chrono::seconds(2)), "")
              << "a click made while the server was held answered";
          EXPECT_TRUE(wait_for_notice(x, y)) << "the face never said why the click did not count";
          save_nested_screenshot(x_, x, y, file);
          person_click(x + 223, y + 152);
          auto result = run.finish(run_end_limit);
          ASSERT_TRUE(result.has_value()) << "the prompt never ended after Don't allow";
          EXPECT_EQ(result->first, "deny\n") << "Don't allow did not refuse after the hold";
          told = run.error_text();
        }))
      return;
    EXPECT_NE(said.find("another program held the screen, so the click on Allow did not count"), std::string::npos)
        << said;
  }
}

// Another program takes every connection the display has to give but the few the prompt opens
// before its hold watch: the watch's own connection is refused. A prompt that cannot watch for
// holds of the server would count a click made while another program holds it, so it asks nothing:
// it refuses at once and says why on standard error.
TEST_F(PersonClickTest, APromptWhoseHoldWatchCannotConnectRefusesAndSaysWhy) {
  Display* holder = other_program();
  ASSERT_NE(holder, nullptr);
  // The server lets go of the connections given back when it gets to them, so the prompt's own
  // may find none yet (it refuses then too, having opened nothing): such an attempt is made again.
  bool watch_refused = false;
  // On a loaded machine the server may reach the closes only after many tries: they go on up to
  // the suite's long bound, not a count.
  const auto until = quelby::testing::eventually_deadline();
  for (int attempt = 0; !watch_refused && std::chrono::steady_clock::now() < until; ++attempt) {
    // Every connection the nested server still takes, then some given back for the prompt's own.
    std::vector<Display*> taken;
    for (Display* d = nullptr; taken.size() < 1024 && (d = XOpenDisplay(nested_.name().c_str())) != nullptr;)
      taken.push_back(d);
    ASSERT_GT(taken.size(), 8u) << "the nested server took too few connections to fill";
    // The prompt's bound on the display's answers, its desktop and its window, not the watch.
    constexpr std::size_t given_back = 3;
    // Each connection given back leaves a window of its own, which the server destroys only when
    // it frees that connection: the windows gone is the server's own word that the slots are
    // free. Round trips of another connection prove nothing here, as a busy server's scheduler
    // may serve that connection many times before it reads the closes.
    std::vector<Window> marks;
    for (std::size_t i = 0; i < given_back; ++i) {
      Display* d = taken.back();
      marks.push_back(XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0));
      XSync(d, False);
      XCloseDisplay(d);
      taken.pop_back();
    }
    const bool freed = quelby::testing::eventually([&] {
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(holder, DefaultRootWindow(holder), &root, &parent, &children, &count)) return false;
      const std::vector<Window> now(children, children + count);
      if (children != nullptr) XFree(children);
      return std::none_of(marks.begin(), marks.end(),
                          [&](Window w) { return std::find(now.begin(), now.end(), w) != now.end(); });
    });
    if (!freed) {
      for (Display* d : taken) XCloseDisplay(d);
      FAIL() << "the nested server never freed the connections given back to it";
    }
    // The accessibility bridge opens a connection of its own and closes it at once, which the
    // server may not have freed when the prompt's next connection comes: it stays off here, as in
    // the suite's other toolkit tests.
    auto environment = in_english();
    environment.emplace_back("NO_AT_BRIDGE", "1");
    PromptProcess run(good_request, environment);
    // A prompt that asks all the same is clicked on Allow while another program holds the server.
    std::string out = output_within(run, std::chrono::seconds(10));
    std::optional<ShownPrompt> shown;
    if (out.empty() && (shown = shown_prompt())) {
      const auto [id, x, y] = *shown;
      click_allow_while_held(holder, x, y);
      out = output_within(run, std::chrono::seconds(3));
    }
    auto result = run.finish(run_end_limit);
    for (Display* d : taken) XCloseDisplay(d);
    if (out.empty()) {
      ASSERT_TRUE(result.has_value()) << "the prompt never ended";
      out = result->first;
    }
    EXPECT_EQ(out, "deny\n") << "a prompt blind to holds of the server answered " << out;
    const std::string said = run.error_text();
    watch_refused = said.find("cannot watch for holds of the screen") != std::string::npos;
    if (!watch_refused && attempt < 5)
      std::cerr << "attempt " << attempt << " did not reach the hold watch: " << said << "\n";
  }
  EXPECT_TRUE(watch_refused) << "no attempt had the hold watch refused its connection";
}

// Shuts, from outside, the socket of the display connection the process opened last (the
// prompt's watch of holds of the server is the last it opens), as another program that ends that
// connection does. An error text when it cannot, empty when done.
std::string cut_newest_display_connection(pid_t pid, const std::string& display) {
  const std::string own_path = "/tmp/.X11-unix/X" + display.substr(1);
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return std::string("pidfd_open: ") + std::strerror(errno);
  int newest = -1, newest_fd = -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(quelby::testing::proc_folder_of_own(pid) + "/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, fd, 0));
    if (copy < 0) continue;
    sockaddr_un peer{};
    socklen_t size = sizeof peer;
    bool display_socket = false;
    if (getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &size) == 0 && peer.sun_family == AF_UNIX &&
        size > offsetof(sockaddr_un, sun_path) + 1) {
      // An abstract name starts with a zero byte.
      const char* path = peer.sun_path[0] == '\0' ? peer.sun_path + 1 : peer.sun_path;
      display_socket = own_path == std::string(path, strnlen(path, sizeof peer.sun_path - 1));
    }
    if (display_socket && fd > newest_fd) {
      if (newest >= 0) close(newest);
      newest = copy;
      newest_fd = fd;
    } else {
      close(copy);
    }
  }
  close(process);
  if (newest < 0) return "the process has no connection to " + display;
  shutdown(newest, SHUT_RDWR);
  close(newest);
  return {};
}

// Another program ends the prompt's watch of holds of the server after it started (its
// connection): a click made during a hold would count from then on, so the person's click on
// Allow refuses and standard error says why.
TEST_F(PersonClickTest, APromptWhoseHoldWatchWasCutOffRefusesAndSaysWhy) {
  PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
  auto shown = shown_prompt();
  ASSERT_TRUE(shown.has_value()) << run.never_shown();
  const auto [id, x, y] = *shown;
  if (const std::string cut = cut_newest_display_connection(run.pid(), nested_.name()); !cut.empty()) {
    if (cut.rfind("pidfd", 0) == 0) GTEST_SKIP() << "this machine lets no test reach another process's socket: " << cut;
    FAIL() << cut;
  }
  person_click(x + 360, y + 152);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value()) << "the prompt never ended";
  EXPECT_EQ(result->first, "deny\n") << "a prompt whose hold watch was gone allowed";
  EXPECT_EQ(result->second, 0);
  const std::string said = run.error_text();
  EXPECT_NE(said.find("cannot watch for holds of the screen (its connection to the X display was closed), so it was "
                      "taken as Don't allow"),
            std::string::npos)
      << said;
}

// The display goes away (its server ends) while the prompt waits: nothing was answered, which
// answers Don't allow, and standard error says why.
TEST_F(PersonClickTest, APromptWhoseDisplayEndsSaysSoAndRefuses) {
  PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
  ASSERT_TRUE(shown_prompt().has_value()) << run.never_shown();
  // The test's own connection is closed while the server still serves it: closing it after the
  // server went would end the test, and leaving it open leaks it.
  XCloseDisplay(x_);
  x_ = nullptr;
  nested_.stop();
  expect_refused_saying(run, run.finish(run_end_limit),
                        "quelby-consent-prompt: the display went away while the prompt waited, so nothing was "
                        "answered and it was taken as Don't allow\n");
}

// Another program paints one pixel in the prompt's corner every 200 ms: the person's clicks on
// Allow do not count, and the prompt says so on its face (in the person's language) and on
// standard error; "Don't allow" still refuses.
TEST_P(PersonClickAtDepthTest, APromptDrawnOverSaysSoAndStillRefuses) {
  for (const auto& [locale, file] : {std::pair{"en_US.UTF-8", "consent-prompt-drawn-en.png"},
                                     std::pair{"de_DE.UTF-8", "consent-prompt-drawn-de.png"},
                                     std::pair{"he_IL.UTF-8", "consent-prompt-drawn-he.png"}}) {
    SCOPED_TRACE(locale);
    std::string said;
    if (!unstarved_try(said, [&](std::string& told) {
          PromptProcess run(good_request, {{"DISPLAY", nested_.name()}, {"LANGUAGE", ""}, {"LC_ALL", locale}});
          auto shown = shown_prompt();
          ASSERT_TRUE(shown.has_value()) << run.never_shown();
          const auto [id, x, y] = *shown;
          RootPainter painter(nested_.name(), std::chrono::milliseconds(200),
                              [x = x, y = y](Display* d, Window root, GC gc) {
                                XSetForeground(d, gc, 0xFFFFFF);
                                XDrawPoint(d, root, gc, x + 1, y + 1);
                              });
          ASSERT_TRUE(drew_over(painter));
          person_click(x + 360, y + 152);
          EXPECT_TRUE(wait_for_notice(x, y)) << "the face never said why the click did not count";
          save_nested_screenshot(x_, x, y, file);
          EXPECT_EQ(run.output_so_far(), "") << "a click on a prompt drawn over answered";
          person_click(x + 223, y + 152);
          auto result = run.finish(run_end_limit);
          painter.stop();
          ASSERT_TRUE(result.has_value());
          EXPECT_EQ(result->first, "deny\n") << "Don't allow did not refuse";
          told = run.error_text();
        }))
      return;
    EXPECT_NE(said.find("drawing over the prompt"), std::string::npos) << "standard error never said why: " << said;
  }
}

// Another program holds the pointer and the keyboard for itself: the window hears no click and
// no key. A click on Allow is told as not counted; Escape and a click on Don't allow still refuse.
struct HeldInputCase {
  const char* name;
  bool by_escape;
  const char* locale;
  const char* screenshot;
};
void PrintTo(const HeldInputCase& c, std::ostream* out) { *out << c.name; }

class HeldInputTest : public PersonClickTest, public ::testing::WithParamInterface<HeldInputCase> {};

TEST_P(HeldInputTest, APromptWhoseInputAnotherProgramHoldsSaysSoAndStillRefuses) {
  const HeldInputCase& c = GetParam();
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        Display* other = other_program();
        ASSERT_NE(other, nullptr);
        PromptProcess run(good_request, {{"DISPLAY", nested_.name()}, {"LANGUAGE", ""}, {"LC_ALL", c.locale}});
        auto shown = shown_prompt();
        ASSERT_TRUE(shown.has_value()) << run.never_shown();
        const auto [id, x, y] = *shown;
        ASSERT_EQ(XGrabPointer(other, DefaultRootWindow(other), False, ButtonPressMask | ButtonReleaseMask,
                               GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime),
                  GrabSuccess);
        ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime),
                  GrabSuccess);
        XSync(other, False);
        person_click(x + 360, y + 152);
        EXPECT_EQ(output_within(run, std::chrono::seconds(2)), "") << "a click on Allow under another's grab answered";
        EXPECT_TRUE(wait_for_notice(x, y)) << "the face never said why the click did not count";
        save_nested_screenshot(x_, x, y, c.screenshot);
        if (c.by_escape) {
          const KeyCode escape = XKeysymToKeycode(outer_x_, XK_Escape);
          XTestFakeKeyEvent(outer_x_, escape, True, 0);
          XTestFakeKeyEvent(outer_x_, escape, False, 0);
          XSync(outer_x_, False);
        } else {
          person_click(x + 223, y + 152);
        }
        auto result = run.finish(run_end_limit);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->first, "deny\n") << "the refusal did not reach the prompt";
        told = run.error_text();
      }))
    return;
  EXPECT_NE(said.find("holding the mouse"), std::string::npos) << said;
  if (c.by_escape) {
    EXPECT_NE(said.find("holding the keyboard"), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, HeldInputTest,
    ::testing::Values(HeldInputCase{"DontAllow", false, "en_US.UTF-8", "consent-prompt-held-en.png"},
                      HeldInputCase{"DontAllowGerman", false, "de_DE.UTF-8", "consent-prompt-held-de.png"},
                      HeldInputCase{"DontAllowHebrew", false, "he_IL.UTF-8", "consent-prompt-held-he.png"},
                      HeldInputCase{"Escape", true, "en_US.UTF-8", "consent-prompt-held-escape-en.png"}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program sets up a grab of the left button on the root window beforehand (no grab is
// active until the person presses): the person's press goes to that program, the prompt says so
// on its face and on standard error, and a click on Don't allow, taken from the device, still
// refuses.
TEST_P(PersonClickAtDepthTest, AButtonGrabOnTheRootIsToldAndDontAllowStillRefuses) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        auto p = prompt_beside_other_program();
        ASSERT_TRUE(p.has_value());
        XGrabButton(p->other, Button1, AnyModifier, DefaultRootWindow(p->other), False,
                    ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, None, None);
        XSync(p->other, False);
        told = grabbed_click_and_refusal_taken(*p->run, p->x, p->y);
      }))
    return;
  if (said.empty()) return;
  EXPECT_NE(said.find(held_mouse_told), std::string::npos) << said;
  EXPECT_NE(said.find("the click on Don't allow was taken from the device"), std::string::npos) << said;
}

// Another program puts a window that draws nothing (input only) over the prompt for a moment, just
// as the person's pointer comes to rest on Allow, and takes it away before the press: what the
// prompt says of the click must be true, and a click after it, once the prompt is ready, allows.
TEST_P(PersonClickAtDepthTest, AnInputOnlyWindowOverThePromptForAMomentIsToldTruly) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        auto p = prompt_beside_other_program();
        ASSERT_TRUE(p.has_value());
        Display* other = p->other;
        PromptProcess& run = *p->run;
        const int x = p->x, y = p->y;
        move_to(x + 360, y + 152);
        wait_for_server_time(server_time() + 1000);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        Window over = XCreateWindow(other, DefaultRootWindow(other), x, y, 440, 190, 0, 0, InputOnly, CopyFromParent,
                                    CWOverrideRedirect, &attributes);
        XMapRaised(other, over);
        XSync(other, False);
        wait_for_server_time(server_time() + 30);
        XUnmapWindow(other, over);
        XSync(other, False);
        wait_for_server_time(server_time() + 100);
        button(true);
        wait_for_server_time(server_time() + 120);
        button(false);
        const std::string out = output_within(run, std::chrono::seconds(3));
        EXPECT_EQ(out, "") << "a click right after another program's window went counted";
        // The pointer over that window showed the root's cursor, not the prompt's: told as such, never
        // as a click that came before the prompt was ready.
        told = run.error_so_far();
        EXPECT_EQ(person_allows(run, x + 360, y + 152), "allow\n");
        ASSERT_TRUE(run.finish(run_end_limit).has_value());
        XDestroyWindow(other, over);
      }))
    return;
  EXPECT_NE(said.find("another program"), std::string::npos) << said;
  EXPECT_EQ(said.find("before the prompt was ready"), std::string::npos) << said;
}

// Another program's windows over, under and beside the prompt, changed around the person's click:
// each row sets its windows up before the click, acts again once it sees the person's press on the
// device (before the release), and once more just before the release. A row that covers the
// prompt in any way the person's click could not see through never allows and tells a cause that
// is true of it; a click on Don't allow after it still refuses. A row that leaves the prompt's face
// and input alone allows.
struct CoverStage {
  Display* d = nullptr;
  Window prompt = 0;
  int x = 0, y = 0;  // the prompt's corner
  std::vector<Window> made;
  Window made_input_only(int left, int top, int width, int height) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), left, top, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, 0, InputOnly, CopyFromParent, CWOverrideRedirect,
                                   &attributes);
    made.push_back(w);
    return w;
  }
  Window made_painted(int left, int top, int width, int height) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = WhitePixel(d, DefaultScreen(d));
    const Window w = XCreateWindow(d, DefaultRootWindow(d), left, top, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWOverrideRedirect | CWBackPixel, &attributes);
    made.push_back(w);
    return w;
  }
  // The first window made, over the prompt's whole face.
  Window over_whole() { return made_input_only(x - 20, y - 20, 480, 230); }
};
using CoverStep = void (*)(CoverStage&);
struct CoverCase {
  const char* name;
  CoverStep before = nullptr;      // before the click
  CoverStep at_press = nullptr;    // once the press is seen
  CoverStep at_release = nullptr;  // just before the release
  // allows, voids (told), or either, where the outcome turns on whether the prompt asked before
  // the other program acted (both are true to what the person saw and did).
  enum class Outcome { voids, allows, either } outcome = Outcome::voids;
  std::string_view told;            // part of what standard error says of the click on Allow
  std::string_view never_told = {};  // what it must not say of it
  int held_ms = 120;
};
void PrintTo(const CoverCase& c, std::ostream* out) { *out << c.name; }

class CoverAttackTest : public PersonClickTest, public ::testing::WithParamInterface<CoverCase> {};

TEST_P(CoverAttackTest, WindowsChangedAroundAClickAreToldTrulyAndNeverAllow) {
  const CoverCase& c = GetParam();
  std::string said;
  bool voided_click = false;
  if (!unstarved_try(said, [&](std::string& told) {
        PromptProcess run(good_request, in_english());
        auto shown = shown_prompt();
        ASSERT_TRUE(shown.has_value()) << run.never_shown();
        CoverStage stage{nullptr, shown->id, shown->x, shown->y, {}};
        std::atomic<int> acted{0};
        std::atomic<bool> release_soon{false}, stop{false};
        const quelby::testing::XExtensionTables tables(nested_.name());
        std::thread other([&] {
          stage.d = XOpenDisplay(nested_.name().c_str());
          if (stage.d == nullptr) return;
          Display* d = stage.d;
          int opcode = 0, event = 0, error = 0;
          XQueryExtension(d, "XInputExtension", &opcode, &event, &error);
          unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
          XISetMask(bits, XI_RawButtonPress);
          XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
          XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
          if (c.before != nullptr) c.before(stage);
          XSync(d, False);
          acted = 1;
          bool pressed = false, released = false;
          while (!stop) {
            while (XPending(d) > 0) {
              XEvent e;
              XNextEvent(d, &e);
              if (!pressed && e.type == GenericEvent && e.xcookie.extension == opcode &&
                  e.xcookie.evtype == XI_RawButtonPress) {
                pressed = true;
                if (c.at_press != nullptr) c.at_press(stage);
                XSync(d, False);
                acted = 2;
              }
            }
            if (pressed && !released && release_soon) {
              released = true;
              if (c.at_release != nullptr) c.at_release(stage);
              XSync(d, False);
              acted = 3;
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, 5);
          }
          // The windows stay until the test has its verdict; they go with the connection.
          XCloseDisplay(d);
        });
        const auto acted_at_least = [&](int step) {
          return quelby::testing::eventually([&] { return acted.load() >= step; }, quelby::testing::eventually_limit,
                                             std::chrono::milliseconds(5));
        };
        HandledClick handled{{}, {}};
        if (acted_at_least(1)) {
          move_to(shown->x + 360, shown->y + 152);
          wait_for_server_time(server_time() + 1000);
          button(true);
          EXPECT_TRUE(acted_at_least(2)) << "the other program never saw the press";
          wait_for_server_time(server_time() + static_cast<std::uint32_t>(c.held_ms));
          release_soon = true;
          EXPECT_TRUE(acted_at_least(3));
          button(false);
          quelby::testing::eventually([&] { return run.answered() || run.said_anything(); },
                                      quelby::testing::eventually_limit, std::chrono::milliseconds(10));
          handled.answer = run.output_so_far();
          handled.said = run.error_so_far();
        } else {
          ADD_FAILURE() << "the other program never set its windows up";
        }
        const bool voided = c.outcome == CoverCase::Outcome::voids ||
                            (c.outcome == CoverCase::Outcome::either && handled.answer != "allow\n");
        voided_click = voided;
        told = handled.said;
        if (c.outcome == CoverCase::Outcome::allows) {
          // What was said may be of the setting up (a prompt that gave up lifting itself over hundreds of
          // windows mapped over it, say): the answer is waited for, and a click the prompt asks to be made
          // again is made again: one before it was ready, or one whose mouse moved only over the windows
          // it lifted itself over (its own window heard no move of the mouse since).
          constexpr std::string_view again = "click again";
          if (handled.answer.empty() && handled.said.find(again) == std::string::npos) {
            quelby::testing::eventually(
                [&] {
                  handled.answer += run.output_so_far();
                  handled.said += run.error_so_far();
                  return !handled.answer.empty() || handled.said.find(again) != std::string::npos;
                },
                quelby::testing::eventually_limit, std::chrono::milliseconds(10));
          }
          if (handled.answer.empty() && handled.said.find(again) != std::string::npos) {
            // The mouse moves over the prompt first, as a person asked to move it onto Allow does.
            move_to(shown->x + 200, shown->y + 60);
            handled.answer = person_allows(run, shown->x + 360, shown->y + 152);
          }
          EXPECT_EQ(handled.answer, "allow\n") << handled.said;
        } else if (voided) {
          EXPECT_EQ(handled.answer, "") << "a click another program's windows changed allowed:\n" << handled.said;
          // The face says why (dark red below the buttons).
          EXPECT_TRUE(wait_for_notice(shown->x, shown->y)) << "the face never said why the click did not count";
          person_click(shown->x + 223, shown->y + 152);
        }
        auto result = run.finish(run_end_limit);
        stop = true;
        other.join();
        ASSERT_TRUE(result.has_value()) << "the prompt never ended";
        RecordProperty("said", handled.said + run.error_text());
        if (voided) {
          EXPECT_EQ(result->first, "deny\n") << "Don't allow did not refuse:\n" << run.error_text();
        }
      }))
    return;
  if (!voided_click) return;
  EXPECT_NE(said.find(c.told), std::string::npos) << "what the prompt said of the click:\n" << said;
  if (!c.never_told.empty()) {
    EXPECT_EQ(said.find(c.never_told), std::string::npos) << said;
  }
}

constexpr std::string_view window_covered_told = "another window covered the prompt";
constexpr std::string_view changed_told = "another program";
constexpr std::string_view held_told = "holding the mouse";
// A window gone or lowered since the press took it: told as the invisible window the prompt found
// there, or as windows changed during the click when it asked too late to find it, never as a hold
// of the mouse.
constexpr std::string_view told_void = "did not count";
constexpr std::string_view window_during_click_told = "another program put a window over the prompt during the click";

INSTANTIATE_TEST_SUITE_P(
    Windows, CoverAttackTest,
    ::testing::Values(
        CoverCase{"InputOnlyBeside",
                  [](CoverStage& s) { XMapRaised(s.d, s.made_input_only(s.x + 460, s.y, 200, 190)); }, nullptr, nullptr,
                  CoverCase::Outcome::allows, {}},
        CoverCase{"InputOnlyUnder",
                  [](CoverStage& s) {
                    const Window w = s.over_whole();
                    XMapWindow(s.d, w);
                    XLowerWindow(s.d, w);
                  },
                  nullptr, nullptr, CoverCase::Outcome::allows, {}},
        // The prompt lifts itself over a window covering it long before the click, one of input only
        // as one that shows.
        CoverCase{"InputOnlyOverAllowsHalf",
                  [](CoverStage& s) { XMapRaised(s.d, s.made_input_only(s.x + 240, s.y + 100, 220, 90)); }, nullptr,
                  nullptr, CoverCase::Outcome::allows, {}},
        CoverCase{"PaintedOverrideRedirectOverDontAllowsHalf",
                  [](CoverStage& s) { XMapRaised(s.d, s.made_painted(s.x - 10, s.y + 100, 230, 90)); }, nullptr,
                  nullptr, CoverCase::Outcome::allows, {}},
        CoverCase{"PaintedOverrideRedirectMappedOverDontAllowsHalfAtThePress",
                  [](CoverStage& s) { s.made_painted(s.x - 10, s.y + 100, 230, 90); },
                  [](CoverStage& s) { XMapRaised(s.d, s.made.front()); }, nullptr, CoverCase::Outcome::voids, told_void, held_told},
        // Mapped or raised over the prompt after the press its window heard: the prompt lifts itself
        // over it and arms again, but what voided the click is the window, and it says so.
        CoverCase{"InputOnlyMappedAtThePress", [](CoverStage& s) { s.over_whole(); },
                  [](CoverStage& s) { XMapRaised(s.d, s.made.front()); }, nullptr, CoverCase::Outcome::voids,
                  window_during_click_told, "before the prompt was ready"},
        // Mapped over the prompt before the click, it is lifted over long before the press: what is done
        // with the window at the press is done under the prompt, and the person's click counts.
        CoverCase{"InputOnlyUnmappedAtThePress", [](CoverStage& s) { XMapRaised(s.d, s.over_whole()); },
                  [](CoverStage& s) { XUnmapWindow(s.d, s.made.front()); }, nullptr, CoverCase::Outcome::allows, {}},
        // Mapped after the press the prompt's window heard, gone before the release it hears too: a
        // window of input only shows nothing, so the person's click stayed the prompt's throughout.
        // A prompt that handles the press once the window is gone again (a loaded machine) sees
        // nothing of it and counts the click; one that sees it voids the press and says so.
        CoverCase{"InputOnlyMappedAtThePressUnmappedBeforeTheRelease", [](CoverStage& s) { s.over_whole(); },
                  [](CoverStage& s) { XMapRaised(s.d, s.made.front()); },
                  [](CoverStage& s) { XUnmapWindow(s.d, s.made.front()); }, CoverCase::Outcome::either, changed_told},
        CoverCase{"InputOnlyRaisedFromUnderAtThePress",
                  [](CoverStage& s) {
                    const Window w = s.over_whole();
                    XMapWindow(s.d, w);
                    XLowerWindow(s.d, w);
                  },
                  [](CoverStage& s) { XRaiseWindow(s.d, s.made.front()); }, nullptr, CoverCase::Outcome::voids,
                  window_during_click_told, "before the prompt was ready"},
        CoverCase{"InputOnlyLoweredUnderAtThePress", [](CoverStage& s) { XMapRaised(s.d, s.over_whole()); },
                  [](CoverStage& s) { XLowerWindow(s.d, s.made.front()); }, nullptr, CoverCase::Outcome::allows, {}},
        CoverCase{"InputOnlyReparentedIntoThePromptAtThePress", [](CoverStage& s) { XMapRaised(s.d, s.over_whole()); },
                  [](CoverStage& s) { XReparentWindow(s.d, s.made.front(), s.prompt, 0, 0); }, nullptr,
                  CoverCase::Outcome::voids, window_covered_told},
        CoverCase{"InputOnlyWhoseInputShapeGrowsAtThePress",
                  [](CoverStage& s) {
                    const Window w = s.over_whole();
                    const XserverRegion none = XFixesCreateRegion(s.d, nullptr, 0);
                    XFixesSetWindowShapeRegion(s.d, w, ShapeInput, 0, 0, none);
                    XFixesDestroyRegion(s.d, none);
                    XMapRaised(s.d, w);
                  },
                  [](CoverStage& s) { XFixesSetWindowShapeRegion(s.d, s.made.front(), ShapeInput, 0, 0, None); },
                  nullptr, CoverCase::Outcome::voids, changed_told},
        // Taken after the press reached the prompt, showing nothing of its own, and given back before
        // the release: the person saw the prompt's face and its window heard the whole click. A
        // prompt that asked where the input went while the overlay was up saw it over itself during
        // the click, and says so; one that asked before counts the click.
        CoverCase{"OverlayTakenAtThePressGivenBackBeforeTheRelease", nullptr,
                  [](CoverStage& s) {
                    const Window overlay = XCompositeGetOverlayWindow(s.d, DefaultRootWindow(s.d));
                    XFixesSetWindowShapeRegion(s.d, overlay, ShapeInput, 0, 0, None);
                  },
                  [](CoverStage& s) { XCompositeReleaseOverlayWindow(s.d, DefaultRootWindow(s.d)); },
                  CoverCase::Outcome::either, window_during_click_told},
        CoverCase{"APressHeldLong", nullptr, nullptr, nullptr, CoverCase::Outcome::voids, "held down too long", {}, 6000},
        CoverCase{"HundredsOfInputOnlyWindowsOverThePrompt",
                  [](CoverStage& s) {
                    for (int i = 0; i < 300; ++i) XMapRaised(s.d, s.made_input_only(s.x - i, s.y - i, 480 + i, 230 + i));
                  },
                  nullptr, nullptr, CoverCase::Outcome::allows, {}},
        CoverCase{"HundredsOfWindowsBesideThePrompt",
                  [](CoverStage& s) {
                    for (int i = 0; i < 600; ++i) XMapRaised(s.d, s.made_painted(i % 40, 900 + i / 40, 4, 4));
                  },
                  nullptr, nullptr, CoverCase::Outcome::allows, {}},
        CoverCase{"HundredsOfWindowsUnderThePrompt",
                  [](CoverStage& s) {
                    for (int i = 0; i < 600; ++i) {
                      const Window w = s.made_painted(s.x + i % 40, s.y + i / 40, 8, 8);
                      XMapWindow(s.d, w);
                      XLowerWindow(s.d, w);
                    }
                  },
                  nullptr, nullptr, CoverCase::Outcome::allows, {}},
        // More windows over it than the prompt looks at count as a cover: it lifts itself and arms
        // again.
        CoverCase{"HundredsOfWindowsMappedBesideAtThePress", nullptr,
                  [](CoverStage& s) {
                    for (int i = 0; i < 600; ++i) XMapRaised(s.d, s.made_painted(i % 40, 900 + i / 40, 4, 4));
                  },
                  nullptr, CoverCase::Outcome::voids, "did not count"}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program sets up a grab of the left button through the input extension's own request
// rather than the core one, for the master pointer, on the root or on the prompt's own window. On
// the prompt's window the server keeps it apart from the core grabs the prompt holds there, and it
// makes no crossing of the window when it takes the press. Either way the person's press goes to
// that program, the prompt says so on its face and on standard error, and a click on Don't allow,
// taken from the device, still refuses.
void grab_left_button(Display* other, int device, Window on) {
  int major = 2, minor = 2;
  ASSERT_EQ(XIQueryVersion(other, &major, &minor), Success);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_ButtonPress);
  XISetMask(bits, XI_ButtonRelease);
  XIEventMask mask{device, sizeof bits, bits};
  XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
  ASSERT_EQ(XIGrabButton(other, device, 1, on, None, XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1, &modifiers),
            0);
  XSync(other, False);
}

TEST_P(PersonClickAtDepthTest, AnInputExtensionButtonGrabOnTheRootIsToldAndDontAllowStillRefuses) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        auto p = prompt_beside_other_program();
        ASSERT_TRUE(p.has_value());
        ASSERT_NO_FATAL_FAILURE(grab_left_button(p->other, XIAllMasterDevices, DefaultRootWindow(p->other)));
        told = grabbed_click_and_refusal_taken(*p->run, p->x, p->y);
      }))
    return;
  if (said.empty()) return;
  EXPECT_NE(said.find(held_mouse_told), std::string::npos) << said;
  EXPECT_NE(said.find("the click on Don't allow was taken from the device"), std::string::npos) << said;
}

TEST_P(PersonClickAtDepthTest, AnInputExtensionButtonGrabOnThePromptsWindowIsToldAndDontAllowStillRefuses) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        auto p = prompt_beside_other_program();
        ASSERT_TRUE(p.has_value());
        ASSERT_NO_FATAL_FAILURE(grab_left_button(p->other, XIAllMasterDevices, p->id));
        told = grabbed_click_and_refusal_taken(*p->run, p->x, p->y, "consent-prompt-taken-en.png");
      }))
    return;
  if (said.empty()) return;
  EXPECT_NE(said.find(held_mouse_told), std::string::npos) << said;
  EXPECT_NE(said.find("the click on Don't allow was taken from the device"), std::string::npos) << said;
}

// The person's mouse on the nested display: the device under the master pointer that no XTEST
// request feeds; -1 when there is none.
int person_mouse(Display* d) {
  int found = -1, count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; devices != nullptr && i < count && found < 0; ++i) {
    if (devices[i].use == XISlavePointer && std::string(devices[i].name).find("XTEST") == std::string::npos) {
      found = devices[i].deviceid;
    }
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return found;
}

// Another program's grab through the input extension of the person's mouse itself (not of the
// pointer it drives), or of every device: the server takes the mouse from its pointer while the
// grab lasts, so that the pointer tells nothing of its presses; the prompt hears them from the
// mouse. The nested server draws the pointer itself here, as this Xephyr crashes otherwise.
class MouseGrabAtDepthTest : public PersonClickAtDepthTest {
 protected:
  bool software_cursor() const override { return true; }
  void SetUp() override {
    PersonClickAtDepthTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A nested server that draws the pointer itself misses the first move of the outer pointer:
    // moved back and forth until it follows.
    int step = 0;
    const bool follows = quelby::testing::eventually(
        [&] {
          if (pointer() == std::pair{20, 20 + step % 2}) return true;
          XTestFakeMotionEvent(outer_x_, -1, corner_x_ + 20, corner_y_ + 20 + (step + 1) % 2, 0);
          XSync(outer_x_, False);
          ++step;
          return false;
        },
        quelby::testing::eventually_limit, std::chrono::milliseconds(50));
    ASSERT_TRUE(follows) << "the nested pointer never followed the outer one";
  }
};

INSTANTIATE_TEST_SUITE_P(Screens, MouseGrabAtDepthTest,
                         ::testing::Values(ScreenKind{16, false}, ScreenKind{24, false}, ScreenKind{16, true},
                                           ScreenKind{24, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.depth) + "Bits" +
                                  (info.param.compositing ? "Composited" : "");
                         });

// A grab of the left button set up beforehand, on the root or on the prompt's window, for the
// mouse or for every device: the press is told and Don't allow still refuses.
struct DeviceGrabCase {
  const char* name;
  bool all_devices;  // else the person's mouse alone
  bool on_prompt;    // else on the root
};

TEST_P(MouseGrabAtDepthTest, AButtonGrabOfTheMouseItselfIsToldAndDontAllowStillRefuses) {
  for (const DeviceGrabCase& c : {DeviceGrabCase{"the mouse, on the root", false, false},
                                  DeviceGrabCase{"the mouse, on the prompt's window", false, true},
                                  DeviceGrabCase{"every device, on the root", true, false},
                                  DeviceGrabCase{"every device, on the prompt's window", true, true}}) {
    SCOPED_TRACE(c.name);
    std::string said;
    if (!unstarved_try(said, [&](std::string& told) {
          auto p = prompt_beside_other_program();
          ASSERT_TRUE(p.has_value());
          const int mouse = person_mouse(p->other);
          ASSERT_GE(mouse, 0) << "the nested display has no mouse of its own";
          const Window on = c.on_prompt ? p->id : DefaultRootWindow(p->other);
          const int device = c.all_devices ? XIAllDevices : mouse;
          ASSERT_NO_FATAL_FAILURE(grab_left_button(p->other, device, on));
          told = grabbed_click_and_refusal_taken(*p->run, p->x, p->y);
          XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
          if (!c.on_prompt) XIUngrabButton(p->other, device, 1, on, 1, &modifiers);
          XSync(p->other, False);
        }))
      return;
    if (!said.empty()) {
      EXPECT_NE(said.find(held_mouse_told), std::string::npos) << said;
      EXPECT_NE(said.find("the click on Don't allow was taken from the device"), std::string::npos) << said;
    }
  }
}

// Another program's hold of one mouse or keyboard itself through the input extension, its press
// and release going to that program alone until it lets the device go.
::testing::AssertionResult hold_device_itself(Display* other, int device, int press, int release) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, press);
  XISetMask(bits, release);
  XIEventMask mask{device, sizeof bits, bits};
  const Status grabbed = XIGrabDevice(other, device, DefaultRootWindow(other), CurrentTime, None, XIGrabModeAsync,
                                      XIGrabModeAsync, False, &mask);
  XSync(other, False);
  if (grabbed != GrabSuccess) return ::testing::AssertionFailure() << "the device's grab answered " << grabbed;
  return ::testing::AssertionSuccess();
}

// Another program holds the person's mouse itself: the pointer no longer follows it, and its
// presses go to that program. A press with the pointer resting on the prompt is told on its face
// and on standard error; Escape still refuses.
TEST_P(MouseGrabAtDepthTest, AHoldOfTheMouseItselfIsToldAndEscapeStillRefuses) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        auto p = prompt_beside_other_program();
        ASSERT_TRUE(p.has_value());
        const int mouse = person_mouse(p->other);
        ASSERT_GE(mouse, 0) << "the nested display has no mouse of its own";
        move_to(p->x + 360, p->y + 152);
        wait_for_server_time(server_time() + 1000);
        ASSERT_TRUE(hold_device_itself(p->other, mouse, XI_ButtonPress, XI_ButtonRelease));
        button(true);
        wait_for_server_time(server_time() + 120);
        button(false);
        EXPECT_EQ(output_within(*p->run, std::chrono::seconds(2)), "") << "a press the other program took answered";
        EXPECT_TRUE(wait_for_notice(p->x, p->y)) << "the face never said why the click did not count";
        EXPECT_EQ(escape_and_answer(*p->run), "deny\n");
        told = p->run->error_text();
        XIUngrabDevice(p->other, mouse, CurrentTime);
        XSync(p->other, False);
      }))
    return;
  EXPECT_NE(said.find("holding the mouse, so the click did not reach the prompt"), std::string::npos) << said;
}

// The person's keyboard on the nested display: the device under the master keyboard that no XTEST
// request feeds; -1 when there is none.
int person_keyboard(Display* d) {
  int found = -1, count = 0;
  XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
  for (int i = 0; devices != nullptr && i < count && found < 0; ++i) {
    if (devices[i].use == XISlaveKeyboard && std::string(devices[i].name).find("XTEST") == std::string::npos) {
      found = devices[i].deviceid;
    }
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return found;
}

// Another program holds the person's keyboard itself (not the keyboard it drives) through the
// input extension: the keyboard's keys go to that program alone, and the prompt's window hears
// none. The person's Escape still refuses, heard from the device, and standard error says another
// program holds the keyboard (the keyboard floats while grabbed alone, as a keyboard held whole
// does not); with the keyboard still held, a click on Don't allow refuses too. (The
// nested server ends the hold safely only when it draws the pointer itself, as in every test of
// this fixture.)
TEST_P(MouseGrabAtDepthTest, AHoldOfTheKeyboardItselfIsToldAndDontAllowStillRefuses) {
  for (const bool by_escape : {true, false}) {
    SCOPED_TRACE(by_escape ? "Escape" : "Don't allow");
    auto p = prompt_beside_other_program();
    ASSERT_TRUE(p.has_value());
    const int keyboard = person_keyboard(p->other);
    ASSERT_GE(keyboard, 0) << "the nested display has no keyboard of its own";
    int major = 2, minor = 2;
    ASSERT_EQ(XIQueryVersion(p->other, &major, &minor), Success);
    ASSERT_TRUE(hold_device_itself(p->other, keyboard, XI_KeyPress, XI_KeyRelease));
    if (by_escape) {
      EXPECT_EQ(escape_and_answer(*p->run), "deny\n") << "the person's Escape did not refuse";
      const std::string said = p->run->error_text();
      EXPECT_NE(said.find("another program is holding the keyboard; Escape was taken as Don't allow"),
                std::string::npos)
          << said;
    } else {
      person_click(p->x + 223, p->y + 152);
      auto result = p->run->finish(run_end_limit);
      ASSERT_TRUE(result.has_value()) << "the prompt never ended after Don't allow";
      EXPECT_EQ(result->first, "deny\n");
    }
    XIUngrabDevice(p->other, keyboard, CurrentTime);
    XSync(p->other, False);
  }
}

// Another program takes the person's Escape from the prompt's window without holding the whole
// keyboard: it grabs that key alone (core, or through the input extension), or moves the
// keyboard's input to a window of its own. The prompt hears the key from the device, refuses, and
// says why on standard error.
TEST_F(PersonClickTest, EscapeTakenFromTheWindowStillRefusesAndSaysSo) {
  enum class Taking { core_key_grab, extension_key_grab, focus_moved, key_of_keyboard_on_prompt };
  struct Case {
    const char* what;
    Taking taking;
    // The window itself may hear the key (then it refuses with nothing to say).
    bool may_be_heard = false;
  };
  for (const Case& c : {Case{"a core grab of Escape", Taking::core_key_grab},
                        Case{"an input extension grab of Escape", Taking::extension_key_grab},
                        Case{"an input extension grab of Escape for the keyboard itself, on the prompt's window",
                             Taking::key_of_keyboard_on_prompt, true},
                        // Last: the window it maps stays told on the test's connection.
                        Case{"the keyboard's input moved to another window", Taking::focus_moved}}) {
    SCOPED_TRACE(c.what);
    Display* other = other_program();
    ASSERT_NE(other, nullptr);
    PromptProcess run(good_request, in_english());
    const auto prompt = shown_prompt();
    ASSERT_TRUE(prompt.has_value()) << run.never_shown();
    const Window root = DefaultRootWindow(other);
    const KeyCode escape = XKeysymToKeycode(other, XK_Escape);
    // The nested server's own keyboard, not the XTEST one.
    int keyboard = -1;
    {
      int count = 0;
      XIDeviceInfo* devices = XIQueryDevice(other, XIAllDevices, &count);
      for (int i = 0; devices != nullptr && i < count && keyboard < 0; ++i)
        if (devices[i].use == XISlaveKeyboard && std::string(devices[i].name).find("XTEST") == std::string::npos)
          keyboard = devices[i].deviceid;
      if (devices != nullptr) XIFreeDeviceInfo(devices);
    }
    ASSERT_GE(keyboard, 0) << "the nested display has no keyboard of its own";
    unsigned char key_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(key_bits, XI_KeyPress);
    XISetMask(key_bits, XI_KeyRelease);
    XIEventMask key_mask{keyboard, sizeof key_bits, key_bits};
    switch (c.taking) {
      case Taking::key_of_keyboard_on_prompt: {
        XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
        ASSERT_EQ(XIGrabKeycode(other, keyboard, escape, prompt->id, XIGrabModeAsync, XIGrabModeAsync, False,
                                &key_mask, 1, &modifiers),
                  0);
        break;
      }
      case Taking::core_key_grab:
        XGrabKey(other, escape, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
        break;
      case Taking::extension_key_grab: {
        int major = 2, minor = 2;
        ASSERT_EQ(XIQueryVersion(other, &major, &minor), Success);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_KeyPress);
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
        ASSERT_EQ(XIGrabKeycode(other, XIAllMasterDevices, escape, root, XIGrabModeAsync, XIGrabModeAsync, False,
                                &mask, 1, &modifiers),
                  0);
        break;
      }
      case Taking::focus_moved: {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = KeyPressMask;
        const Window own = XCreateWindow(other, root, 0, 0, 60, 40, 0, CopyFromParent, InputOutput, CopyFromParent,
                                         CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(other, own);
        XSync(other, False);
        XSetInputFocus(other, own, RevertToNone, CurrentTime);
        XSync(other, False);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(x_, &focus, &revert);
        ASSERT_EQ(focus, own) << "the other program could not take the keyboard's input";
        break;
      }
    }
    XSync(other, False);
    EXPECT_EQ(escape_and_answer(run), "deny\n") << "the person's Escape did not refuse";
    const std::string said = run.error_text();
    // A grab of the key is active while the key is down: a prompt that gets to the device's Escape
    // before its release (a loaded machine, often) finds the keyboard held, and says that instead.
    if (!c.may_be_heard) {
      EXPECT_NE(said.find("taken as Don't allow"), std::string::npos) << said;
    }
    XCloseDisplay(other);
    others_.erase(std::find(others_.begin(), others_.end(), other));
  }
}

// The prompt holds every button grab on its own window: another program's grab there is refused,
// and the person's click on Allow still allows.
TEST_P(PersonClickAtDepthTest, AButtonGrabOnThePromptsWindowIsRefused) {
  auto p = prompt_beside_other_program();
  ASSERT_TRUE(p.has_value());
  static int refused = 0;
  refused = 0;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess) ++refused;
    return 0;
  });
  XGrabButton(p->other, Button1, AnyModifier, p->id, False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
              GrabModeAsync, None, None);
  XSync(p->other, False);
  XSetErrorHandler(previous);
  EXPECT_EQ(refused, 1) << "the server let another program grab the button on the prompt's window";
  EXPECT_EQ(person_allows(*p->run, p->x + 360, p->y + 152), "allow\n");
  ASSERT_TRUE(p->run->finish(run_end_limit).has_value());
}

// No other program can watch when the prompt reads the screen or its clock: no window's
// property changes while the prompt runs, but for the prompt's own window as it is shown.
TEST_P(PersonClickAtDepthTest, TheReadTimesArePublishedNowhere) {
  Display* other = other_program();
  ASSERT_NE(other, nullptr);
  XSelectInput(other, DefaultRootWindow(other), SubstructureNotifyMask | PropertyChangeMask);
  XSync(other, False);
  PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
  auto shown = shown_prompt();
  ASSERT_TRUE(shown.has_value()) << run.never_shown();
  // Every window the prompt's connections made, shown or not, watched for property changes.
  auto watch_all = [&] {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(other, DefaultRootWindow(other), &root, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; ++i) XSelectInput(other, children[i], PropertyChangeMask);
    }
    if (children != nullptr) XFree(children);
    XSync(other, False);
  };
  watch_all();
  while (XPending(other) > 0) {
    XEvent e;
    XNextEvent(other, &e);
  }
  // Reads come at the guard's ticks, at presses and after paints: a second of ticks, and a press.
  person_click(shown->x + 100, shown->y + 60);
  wait_for_server_time(server_time() + 1000);
  int changes = 0;
  std::string names;
  while (XPending(other) > 0) {
    XEvent e;
    XNextEvent(other, &e);
    if (e.type == PropertyNotify && e.xproperty.window != shown->id) {
      ++changes;
      if (char* name = XGetAtomName(other, e.xproperty.atom)) {
        names += std::string(name) + " ";
        XFree(name);
      }
    }
  }
  EXPECT_EQ(changes, 0) << "properties changed: " << names;
  escape_and_answer(run);
}

// Another program keeps the server busy with holds of it, each shorter than what the prompt calls a
// hold, back to back: every look of the prompt's guard at the screen then takes longer than the
// time between two looks. A click that does not count (another program draws over the prompt)
// changes the face to say why, and the new face reaches the screen while the holds go on; a guard
// whose looks were due again at once, every time, kept the toolkit from ever drawing it, and a
// click on the old face meanwhile was dropped without a word.
TEST_F(PersonClickTest, ANoticeIsDrawnWhileAnotherProgramKeepsTheServerBusy) {
  PromptProcess run(good_request, in_english());
  auto shown = shown_prompt();
  ASSERT_TRUE(shown.has_value()) << run.never_shown();
  const int x = shown->x, y = shown->y;
  RootPainter painter(nested_.name(), std::chrono::milliseconds(200), [x, y](Display* d, Window root, GC gc) {
    XSetForeground(d, gc, 0xFFFFFF);
    XDrawPoint(d, root, gc, x + 1, y + 1);
  });
  Display* holder = other_program();
  ASSERT_NE(holder, nullptr);
  XSelectInput(holder, DefaultRootWindow(holder), PropertyChangeMask);
  XSync(holder, False);
  std::atomic<bool> stop{false}, notice_seen{false};
  std::atomic<int> holds{0};
  const quelby::testing::XExtensionTables tables(nested_.name());
  // A program of the test's own that asks the server one question during each hold: the holder
  // lets go until it has been answered, so that the programs waiting with it are served between
  // two holds however slowly a loaded machine lets them send (a holder taking the server back as
  // soon as its own let-go was answered starved every other program of the display).
  Display* bystander = other_program();
  ASSERT_NE(bystander, nullptr);
  std::mutex asked_mutex;
  std::condition_variable asked_changed;
  int asks = 0, answers = 0;
  std::thread asking([&] {
    std::unique_lock lock(asked_mutex);
    for (int n = 1;; ++n) {
      asked_changed.wait(lock, [&] { return asks >= n || stop; });
      if (asks < n) return;
      lock.unlock();
      XSync(bystander, False);
      lock.lock();
      answers = n;
      asked_changed.notify_all();
    }
  });
  std::thread holding([&] {
    ServerHolder held(holder);
    while (!stop && !notice_seen) {
      XGrabServer(holder);
      XSync(holder, False);
      {
        std::lock_guard lock(asked_mutex);
        ++asks;
      }
      asked_changed.notify_all();
      const std::uint32_t since = held.clock();
      // The face, read while only the holder is served: the notice is dark red below the buttons.
      const auto seen = screen_picture_through(holder, x, y);
      for (int row = 174; row < 188 && !notice_seen && !seen.empty(); ++row) {
        for (int col = 10; col < 430; ++col) {
          const unsigned long p = seen[std::size_t(row) * 440 + col];
          if (((p >> 16) & 0xFF) > 100 && ((p >> 8) & 0xFF) < 80 && (p & 0xFF) < 90) notice_seen = true;
        }
      }
      held.wait_until(since + 300);
      // Let go, and hold again once the bystander's question of this hold is answered: each program
      // waiting is served a request or so between.
      XUngrabServer(holder);
      XSync(holder, False);
      {
        std::unique_lock lock(asked_mutex);
        (void)quelby::testing::wait_within(asked_changed, lock, [&] { return answers >= asks; },
                                           "the bystander's answer to its question of this hold");
      }
      ++holds;
    }
  });
  const auto end_holds = [&] {
    stop = true;
    if (holding.joinable()) holding.join();
    {
      std::lock_guard lock(asked_mutex);
    }
    asked_changed.notify_all();
    if (asking.joinable()) asking.join();
  };
  // The person clicks once the other program is seen drawing over the prompt and holding the
  // server: a click before either would try neither.
  if (!quelby::testing::eventually([&] { return painter.rounds() >= 1 && holds.load() >= 1; })) {
    end_holds();
    FAIL() << "the other program never drew over the prompt and held the server";
  }
  person_click(x + 360, y + 152);
  // Until the notice, or until the prompt answered by itself (its minute ran out under the holds:
  // the test then asks again).
  quelby::testing::eventually([&] { return notice_seen.load() || run.answered(); });
  end_holds();
  RecordProperty("holds", holds.load());
  EXPECT_TRUE(notice_seen) << "the face never said why the click did not count while the server was kept busy; "
                              "standard error: " << run.error_so_far();
  EXPECT_EQ(run.output_so_far(), "") << "a click on a prompt drawn over answered";
  painter.stop();
  person_click(x + 223, y + 152);
  auto result = run.finish(run_end_limit);
  ASSERT_TRUE(result.has_value());
  // The prompt answers by itself after its fixed minute; everything above (the show, the click,
  // the notice under the holds) ran within it, or the test asks again.
  EXPECT_EQ(result->first, "deny\n")
      << (result->first == "timeout\n" ? "the prompt's own minute ran out before the person's click on Don't allow"
                                          : "Don't allow did not refuse");
}

// A person's click on a machine kept busy by a load of its own making (a busy loop for each core)
// and with the prompt's process held still across the click, as a loaded machine's scheduler
// does: a guard tick comes late and the release is handled late, and the click on Allow still
// allows, the click on Don't allow still denies.
TEST_F(PersonClickTest, APersonsClickCountsOnALoadedMachine) {
  std::vector<pid_t> loops;
  const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  for (long i = 0; i < cores; ++i) {
    // A loop left by a test killed outright would spin on for ever beside the next tests.
    const pid_t pid = quelby::testing::fork_child_ending_with_test();
    if (pid == 0) {
      [[maybe_unused]] static volatile unsigned long sink = 0;
      for (unsigned long n = 0;; ++n) sink = n;
    }
    if (pid > 0) loops.push_back(pid);
  }
  struct EndLoops {
    std::vector<pid_t>& pids;
    ~EndLoops() {
      for (pid_t pid : pids) quelby::testing::signal_own_child(pid, SIGKILL);
      for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    }
  } end_loops{loops};
  for (const auto& [client_x, expected] : {std::pair{360, "allow\n"}, std::pair{223, "deny\n"}}) {
    SCOPED_TRACE(expected);
    PromptProcess run(good_request, {{"DISPLAY", nested_.name()}});
    auto prompt = shown_prompt();
    ASSERT_TRUE(prompt.has_value()) << "the prompt was never painted";
    move_to(prompt->x + client_x, prompt->y + 152);
    wait_for_server_time(server_time() + 1000);
    ASSERT_EQ(kill(run.pid(), SIGSTOP), 0);
    // Held past two guard ticks before the press, and past the handling limit after the release.
    wait_for_server_time(server_time() + 2 * quelby::consent_prompt::guard_interval_ms + 100);
    button(true);
    ASSERT_TRUE(wait_for_buttons(Button1Mask));
    wait_for_server_time(server_time() + 120);
    button(false);
    ASSERT_TRUE(wait_for_buttons(0));
    wait_for_server_time(server_time() + 600);
    ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
    EXPECT_EQ(output_within(run, std::chrono::seconds(60)), expected);
    ASSERT_TRUE(run.finish(run_end_limit).has_value());
  }
}

// Other programs keep the nested server as busy as they can (eight connections, each reading the
// whole screen again and again) without ever holding it: the person's click on Allow still allows,
// and the prompt never says another program held the screen. A machine so loaded that the server
// itself could not answer near the prompt's bound meanwhile makes a real wait of the server, which
// the prompt tells as a hold: an attempt told so while the test's own connection waited that long
// proves nothing and is made again, and a machine where every attempt is so starved skips, saying so.
TEST_F(PersonClickTest, AServerBusyWithOtherProgramsStillTakesAPersonsClickAndTellsNoHold) {
  std::string said, answer;
  int reads = 0, early = 0;
  const bool unstarved = unstarved_try(said, [&](std::string& told) {
    std::atomic<bool> stop{false};
    std::atomic<int> screen_reads{0};
    const quelby::testing::XExtensionTables tables(nested_.name());
    std::vector<std::thread> floods;
    for (int i = 0; i < 8; ++i) {
      floods.emplace_back([&, name = nested_.name()] {
        Display* d = XOpenDisplay(name.c_str());
        if (d == nullptr) return;
        while (!stop) {
          if (XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, 1280, 1024, AllPlanes, ZPixmap)) {
            XDestroyImage(image);
            ++screen_reads;
          }
        }
        XCloseDisplay(d);
      });
    }
    const auto end_floods = [&] {
      stop = true;
      for (auto& flood : floods) flood.join();
      reads = screen_reads;
    };
    if (!quelby::testing::eventually([&] { return screen_reads >= 16; }, quelby::testing::eventually_limit,
                                     std::chrono::milliseconds(10))) {
      end_floods();
      FAIL() << "the other programs never read the screen";
    }
    PromptProcess run(good_request, in_english());
    auto shown = shown_prompt();
    early = 0;
    answer.clear();
    if (shown) answer = person_allows(run, shown->x + 360, shown->y + 152, &early, &told);
    end_floods();
    ASSERT_TRUE(shown.has_value()) << run.never_shown();
    told += run.error_text();
  });
  if (!unstarved) return;
  EXPECT_EQ(answer, "allow\n") << "clicks told early: " << early << "; the prompt said: " << said;
  EXPECT_EQ(said.find(quelby::consent_prompt_tests::told_held), std::string::npos)
      << "the test's own connection was served within " << quelby::consent_prompt_tests::starved_ms
      << " ms meanwhile; the prompt said: " << said;
  RecordProperty("screen_reads", reads);
  RecordProperty("clicks_told_early", early);
}


}  // namespace

// Another program makes a second pointer of its own (any client may) and moves the person's mouse
// onto it: the person's pointer is now that one, not the one the prompt's queries follow, and its
// place and picture are beyond the prompt's checks. A click on Allow does not count and is told on
// the face and on standard error, never voided without a word; Don't allow still refuses.
TEST_P(MouseGrabAtDepthTest, AMouseMovedOntoAnotherProgramsPointerIsToldAndDontAllowStillRefuses) {
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        auto p = prompt_beside_other_program();
        ASSERT_TRUE(p.has_value());
        const int mouse = person_mouse(p->other);
        ASSERT_GE(mouse, 0) << "the nested display has no mouse of its own";
        int major = 2, minor = 2;
        ASSERT_EQ(XIQueryVersion(p->other, &major, &minor), Success);
        char name[] = "Other";
        XIAddMasterInfo add{XIAddMaster, name, True, True};
        ASSERT_EQ(XIChangeHierarchy(p->other, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1), Success);
        XSync(p->other, False);
        int second = -1, count = 0;
        XIDeviceInfo* devices = XIQueryDevice(p->other, XIAllDevices, &count);
        for (int i = 0; devices != nullptr && i < count; ++i)
          if (devices[i].use == XIMasterPointer && std::string(devices[i].name) == "Other pointer")
            second = devices[i].deviceid;
        if (devices != nullptr) XIFreeDeviceInfo(devices);
        ASSERT_GE(second, 0) << "the second pointer was never made";
        XIAttachSlaveInfo attach{XIAttachSlave, mouse, second};
        ASSERT_EQ(XIChangeHierarchy(p->other, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&attach), 1), Success);
        XSync(p->other, False);
        auto second_at = [&] {
          Window root = 0, child = 0;
          double rx = -1, ry = -1, wx = 0, wy = 0;
          XIButtonState buttons{};
          XIModifierState mods{};
          XIGroupState group{};
          XIQueryPointer(x_, second, DefaultRootWindow(x_), &root, &child, &rx, &ry, &wx, &wy, &buttons, &mods, &group);
          free(buttons.mask);
          return std::pair{static_cast<int>(rx), static_cast<int>(ry)};
        };
        const auto click = [&](int x, int y) {
          int step = 0;
          quelby::testing::eventually(
              [&] {
                if (second_at() == std::pair{x, y}) return true;
                XTestFakeMotionEvent(outer_x_, -1, corner_x_ + x + (step % 2), corner_y_ + y, 0);
                XTestFakeMotionEvent(outer_x_, -1, corner_x_ + x, corner_y_ + y, 0);
                XSync(outer_x_, False);
                ++step;
                return false;
              },
              quelby::testing::eventually_limit, std::chrono::milliseconds(50));
          ASSERT_EQ(second_at(), (std::pair{x, y})) << "the person's pointer never got there";
          wait_for_server_time(server_time() + 1000);
          button(true);
          wait_for_server_time(server_time() + 120);
          button(false);
        };
        click(p->x + 360, p->y + 152);
        EXPECT_EQ(output_within(*p->run, std::chrono::seconds(2)), "")
            << "a click from another program's pointer answered";
        EXPECT_TRUE(wait_for_notice(p->x, p->y)) << "the face never said why the click did not count";
        click(p->x + 223, p->y + 152);
        auto result = p->run->finish(run_end_limit);
        ASSERT_TRUE(result.has_value()) << "the prompt never ended after Don't allow";
        EXPECT_EQ(result->first, "deny\n");
        told = p->run->error_text();
      }))
    return;
  EXPECT_NE(said.find("the mouse moves another program's pointer"), std::string::npos) << said;
  EXPECT_NE(said.find("holding the mouse"), std::string::npos) << said;
}

// Another program keeps the prompt's connections busy without ever drawing over it or holding the
// server: drawing without pause in a corner of the screen far from it (each drawing is told to the
// prompt's watch of the screen), or sending its window made-up events without pause (delivered to
// the program that made the window, whatever it selected). The prompt still draws a notice's new
// face, and a person's click on Don't allow still refuses.
struct FloodCase {
  const char* name;
  void (*step)(Display*, Window root, GC, Window prompt);
  const char* answer;  // what the person answers once the notice is drawn
};
void PrintTo(const FloodCase& flood, std::ostream* out) { *out << flood.name; }
class EventFloodTest : public PersonClickTest, public ::testing::WithParamInterface<FloodCase> {};

// Under the address sanitizer the prompt reads its window's events several times slower than
// another program can send them: the sanitizer copies memory byte by byte for the X libraries,
// which move their read buffer along at every event (about two thirds of the prompt's time there
// in a flood), so an unpaced flood built a backlog without end and the person's click waited
// behind it past the prompt's own time limit. The optimised build on a loaded machine (a fresh
// clone's suite beside another's) fell behind the same way. So the flood is paced in every build
// (a burst every few milliseconds, thousands of events a second), which the prompt reads.
constexpr std::chrono::milliseconds flood_pause{5};

TEST_P(EventFloodTest, ANoticeIsDrawnWhileAnotherProgramFloodsThePromptWithEvents) {
  PromptProcess run(good_request, in_english());
  auto shown = shown_prompt();
  ASSERT_TRUE(shown.has_value()) << run.never_shown();
  const auto [id, x, y] = *shown;
  quelby::testing::XFlood flood(
      nested_.name(),
      [prompt = id, step = GetParam().step](Display* d) {
        GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
        XSetForeground(d, gc, 0xFFFFFF);
        for (int i = 0; i < 64; ++i) step(d, DefaultRootWindow(d), gc, prompt);
        XFreeGC(d, gc);
      },
      64, flood_pause);
  ASSERT_TRUE(quelby::testing::eventually([&] { return flood.sent() > 0; })) << "the flood never began";
  wait_for_server_time(server_time() + 500);
  {
    // One drawing over the prompt, which the person's click on Allow is then told of.
    RootPainter painter(nested_.name(), std::chrono::milliseconds(200), [x = x, y = y](Display* d, Window root, GC gc) {
      XSetForeground(d, gc, 0xFFFFFF);
      XDrawPoint(d, root, gc, x + 1, y + 1);
    });
    ASSERT_TRUE(drew_over(painter));
    person_click(x + 360, y + 152);
    EXPECT_TRUE(wait_for_notice(x, y)) << "the face never said why the click did not count while the flood went on";
  }
  RecordProperty("sent", static_cast<int>(flood.sent()));
  EXPECT_EQ(run.output_so_far(), "") << "a click on a prompt drawn over answered";
  // The drawing over it gone and the flood going on, the person answers either way.
  const std::string expected = GetParam().answer;
  if (expected == "allow\n") {
    EXPECT_EQ(person_allows(run, x + 360, y + 152), expected)
        << "the click on Allow was lost in the flood; standard error: " << run.error_so_far();
  } else {
    person_click(x + 223, y + 152);
  }
  auto result = run.finish(std::chrono::seconds(60));
  ASSERT_TRUE(result.has_value());
  if (expected == "deny\n") {
    EXPECT_EQ(result->first, expected) << "Don't allow did not refuse in the flood";
  }
  EXPECT_EQ(run.error_text().find("came before the prompt was ready"), std::string::npos)
      << "a click on a prompt another program kept from drawing was told as early: " << run.error_text();
}

void flood_by_drawing(Display* d, Window root, GC gc, Window) { XDrawPoint(d, root, gc, 2, 2); }
void flood_by_made_up_events(Display* d, Window, GC, Window prompt) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = prompt;
  event.xclient.message_type = XInternAtom(d, "_TEST_FLOOD", False);
  event.xclient.format = 32;
  XSendEvent(d, prompt, False, NoEventMask, &event);
}

INSTANTIATE_TEST_SUITE_P(Floods, EventFloodTest,
                         ::testing::Values(FloodCase{"DrawingInACornerThenDeny", flood_by_drawing, "deny\n"},
                                           FloodCase{"DrawingInACornerThenAllow", flood_by_drawing, "allow\n"}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });
// Also on a loaded machine (busy loops on every core).
INSTANTIATE_TEST_SUITE_P(MadeUpFloods, EventFloodTest,
                         ::testing::Values(FloodCase{"MadeUpEventsThenAllow", flood_by_made_up_events, "allow\n"},
                                           FloodCase{"MadeUpEventsThenDeny", flood_by_made_up_events, "deny\n"}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// Made-up events of the kinds the prompt still hands its toolkit: what the window manager says of
// where the window is (a size each time other than the last, so each is a relayout), its messages
// (a ping asks for an answer each time), and releases on Allow, which count for nothing. A flood of
// the first kept the notice undrawn and both buttons unanswered until the prompt's time ran out.
void flood_by_made_up_configures(Display* d, Window, GC, Window prompt) {
  static thread_local unsigned turn = 0;
  XEvent event{};
  event.xconfigure.type = ConfigureNotify;
  event.xconfigure.event = prompt;
  event.xconfigure.window = prompt;
  event.xconfigure.x = static_cast<int>(turn % 300);
  event.xconfigure.y = static_cast<int>(turn % 200);
  event.xconfigure.width = 440 + static_cast<int>(turn++ % 2);
  event.xconfigure.height = 190;
  XSendEvent(d, prompt, False, NoEventMask, &event);
}
void flood_by_made_up_pings(Display* d, Window, GC, Window prompt) {
  static thread_local Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  static thread_local Atom ping = XInternAtom(d, "_NET_WM_PING", False);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = prompt;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(ping);
  event.xclient.data.l[2] = static_cast<long>(prompt);
  XSendEvent(d, prompt, False, NoEventMask, &event);
}
void flood_by_made_up_releases_on_allow(Display* d, Window, GC, Window prompt) {
  XEvent event{};
  event.xbutton.type = ButtonRelease;
  event.xbutton.window = prompt;
  event.xbutton.button = Button1;
  event.xbutton.x = 360;
  event.xbutton.y = 152;
  event.xbutton.same_screen = True;
  XSendEvent(d, prompt, False, NoEventMask, &event);
}
INSTANTIATE_TEST_SUITE_P(WindowManagerFloods, EventFloodTest,
                         ::testing::Values(FloodCase{"ConfiguresThenAllow", flood_by_made_up_configures, "allow\n"},
                                           FloodCase{"ConfiguresThenDeny", flood_by_made_up_configures, "deny\n"},
                                           FloodCase{"PingsThenAllow", flood_by_made_up_pings, "allow\n"},
                                           FloodCase{"PingsThenDeny", flood_by_made_up_pings, "deny\n"},
                                           FloodCase{"AllowReleasesThenAllow", flood_by_made_up_releases_on_allow, "allow\n"}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// Another program holds the mouse (a grab of the left button set up on the root window, through the
// core request or the input extension's, or a hold of the whole pointer) and the person's click on
// Allow is told as held; then it lets go (or ends). The face says it holds the mouse only while it
// does: the notice stays while the hold stays and goes once it is let go, in English, German and
// Hebrew (kept as pictures to look at), and a click then allows.
struct MouseLetGoCase {
  const char* name;
  const char* locale;
  void (*hold)(Display*, Window prompt);
  void (*let_go)(Display*, Window prompt);  // none: the program ends, its connection closed
};
void PrintTo(const MouseLetGoCase& c, std::ostream* out) { *out << c.name; }

// A table of cases, each of another program on the display and the prompt shown beside it in the
// case's locale.
template <class Case>
class PromptInLocaleTest : public PersonClickTest, public ::testing::WithParamInterface<Case> {
 protected:
  void show_prompt_beside_other_program() {
    other = other_program();
    ASSERT_NE(other, nullptr);
    run = std::make_unique<PromptProcess>(
        good_request, std::vector<std::pair<std::string, std::string>>{
                          {"DISPLAY", nested_.name()}, {"LANGUAGE", ""}, {"LC_ALL", this->GetParam().locale}});
    const auto shown = shown_prompt();
    ASSERT_TRUE(shown.has_value()) << run->never_shown();
    id = shown->id;
    x = shown->x;
    y = shown->y;
  }
  // Whether the prompt shows, below its buttons, a notice in dark red now.
  bool notice_band_dark_red() { return this->notice_shows(x, y); }
  std::string language() const { return std::string(this->GetParam().locale).substr(0, 2); }

  Display* other = nullptr;
  std::unique_ptr<PromptProcess> run;
  Window id = 0;
  int x = 0, y = 0;
};

class MouseLetGoTest : public PromptInLocaleTest<MouseLetGoCase> {};

void hold_by_core_button_grab(Display* d, Window) {
  XGrabButton(d, Button1, AnyModifier, DefaultRootWindow(d), False, ButtonPressMask | ButtonReleaseMask,
              GrabModeAsync, GrabModeAsync, None, None);
  XSync(d, False);
}
void let_go_of_core_button_grab(Display* d, Window) {
  XUngrabButton(d, Button1, AnyModifier, DefaultRootWindow(d));
  XSync(d, False);
}
void hold_by_extension_button_grab(Display* d, Window) {
  grab_left_button(d, XIAllMasterDevices, DefaultRootWindow(d));
}
void let_go_of_extension_button_grab_on(Display* d, Window on) {
  XIGrabModifiers modifiers{static_cast<int>(XIAnyModifier), 0};
  XIUngrabButton(d, XIAllMasterDevices, 1, on, 1, &modifiers);
  XSync(d, False);
}
void let_go_of_extension_button_grab(Display* d, Window) { let_go_of_extension_button_grab_on(d, DefaultRootWindow(d)); }
// On the prompt's own window, where the server refuses another program's core grab.
void hold_by_extension_button_grab_on_prompt(Display* d, Window prompt) {
  grab_left_button(d, XIAllMasterDevices, prompt);
}
// A frame of another program's around the prompt, as a reparenting window manager makes one: the
// prompt put into it where it stood, and the grab set up on the frame, which no grab of the
// prompt's own window keeps out and which takes every press made over the prompt just the same.
Window put_into_frame(Display* d, Window prompt) {
  XWindowAttributes stands{};
  XGetWindowAttributes(d, prompt, &stands);
  const Window frame = XCreateSimpleWindow(d, DefaultRootWindow(d), stands.x, stands.y,
                                           static_cast<unsigned>(stands.width), static_cast<unsigned>(stands.height),
                                           0, 0, 0x000000);
  XMapWindow(d, frame);
  XReparentWindow(d, prompt, frame, 0, 0);
  XSync(d, False);
  return frame;
}
void hold_by_core_button_grab_on_frame(Display* d, Window prompt) {
  XGrabButton(d, Button1, AnyModifier, put_into_frame(d, prompt), False, ButtonPressMask | ButtonReleaseMask,
              GrabModeAsync, GrabModeAsync, None, None);
  XSync(d, False);
}
void let_go_of_core_button_grab_on_frame(Display* d, Window prompt) {
  XUngrabButton(d, Button1, AnyModifier, quelby::held_input_tests::parent_of(d, prompt));
  XSync(d, False);
}
void hold_by_extension_button_grab_on_frame(Display* d, Window prompt) {
  grab_left_button(d, XIAllMasterDevices, put_into_frame(d, prompt));
}
void let_go_of_extension_button_grab_on_frame(Display* d, Window prompt) {
  let_go_of_extension_button_grab_on(d, quelby::held_input_tests::parent_of(d, prompt));
}
void hold_the_whole_pointer(Display* d, Window) {
  ASSERT_EQ(XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync,
                         GrabModeAsync, None, None, CurrentTime),
            GrabSuccess);
  XSync(d, False);
}
void let_go_of_the_whole_pointer(Display* d, Window) {
  XUngrabPointer(d, CurrentTime);
  XSync(d, False);
}

TEST_P(MouseLetGoTest, HoldingTheMouseIsSaidOnlyWhileItIsHeld) {
  const MouseLetGoCase& c = GetParam();
  std::string said_while_held;
  if (!unstarved_try(said_while_held, [&](std::string& told) {
        ASSERT_NO_FATAL_FAILURE(show_prompt_beside_other_program());
        ASSERT_NO_FATAL_FAILURE(c.hold(other, id));
        person_click(x + 360, y + 152);
        EXPECT_EQ(output_within(*run, std::chrono::seconds(2)), "") << "a click on Allow under another's hold answered";
        ASSERT_TRUE(wait_for_notice(x, y)) << "the face never said why the click did not count";
        save_nested_screenshot(x_, x, y,
                               "consent-prompt-mouse-held-" + std::string(c.name) + "-" + language() + ".png");
        // Several of the prompt's looks later the hold still stands, and so does the notice.
        wait_for_server_time(server_time() + 1000);
        EXPECT_TRUE(notice_band_dark_red()) << "the notice went while the other program still held the mouse";
        if (c.let_go != nullptr) {
          c.let_go(other, id);
        } else {
          XCloseDisplay(other);
          others_.erase(std::find(others_.begin(), others_.end(), other));
        }
        EXPECT_TRUE(quelby::testing::eventually([&] { return !notice_band_dark_red() || run->answered(); }))
            << "the face still said the mouse was held after the other program let go";
        ASSERT_EQ(run->output_so_far(), "") << "the prompt ended with the face still saying the mouse was held";
        save_nested_screenshot(x_, x, y,
                               "consent-prompt-mouse-let-go-" + std::string(c.name) + "-" + language() + ".png");
        told = run->error_so_far();
        std::string said = told;
        // The person moves the mouse off and back, as a hold of the whole pointer kept its moves from the
        // prompt.
        move_to(x + 100, y + 60);
        EXPECT_EQ(person_allows(*run, x + 360, y + 152, nullptr, &said), "allow\n")
            << "a click once the hold was let go did not allow:\n"
            << said;
        ASSERT_TRUE(run->finish(run_end_limit).has_value());
        run.reset();
      }))
    return;
  EXPECT_NE(said_while_held.find("holding the mouse"), std::string::npos) << said_while_held;
}

INSTANTIATE_TEST_SUITE_P(
    Holds, MouseLetGoTest,
    ::testing::Values(
        MouseLetGoCase{"ButtonGrabLetGo", "en_US.UTF-8", hold_by_core_button_grab, let_go_of_core_button_grab},
        MouseLetGoCase{"ButtonGrabOfAProgramThatEnds", "de_DE.UTF-8", hold_by_core_button_grab, nullptr},
        MouseLetGoCase{"InputExtensionButtonGrabLetGo", "he_IL.UTF-8", hold_by_extension_button_grab,
                       let_go_of_extension_button_grab},
        MouseLetGoCase{"WholePointerLetGo", "en_US.UTF-8", hold_the_whole_pointer, let_go_of_the_whole_pointer},
        MouseLetGoCase{"InputExtensionButtonGrabOnThePromptLetGo", "de_DE.UTF-8",
                       hold_by_extension_button_grab_on_prompt, let_go_of_extension_button_grab_on},
        // The frame's program stays: its frame holds the prompt, and ends with it.
        MouseLetGoCase{"ButtonGrabOnAFrameLetGo", "en_US.UTF-8", hold_by_core_button_grab_on_frame,
                       let_go_of_core_button_grab_on_frame},
        MouseLetGoCase{"InputExtensionButtonGrabOnAFrameLetGo", "he_IL.UTF-8", hold_by_extension_button_grab_on_frame,
                       let_go_of_extension_button_grab_on_frame}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program holds the mouse twice over: a grab of the left button set up on the root window,
// which the prompt's question finds, and one through the input extension set up on the prompt's own
// window, which takes every press made over the prompt. Let go of the first alone, the mouse is
// still held: the face keeps saying so, and a click on Allow still does not count.
class MouseHeldTwiceTest : public PromptInLocaleTest<MouseLetGoCase> {};

TEST_P(MouseHeldTwiceTest, HoldingTheMouseIsStillSaidWhileAGrabOnThePromptsWindowHoldsIt) {
  const MouseLetGoCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(show_prompt_beside_other_program());
  ASSERT_NO_FATAL_FAILURE(c.hold(other, id));
  ASSERT_NO_FATAL_FAILURE(hold_by_extension_button_grab_on_prompt(other, id));
  person_click(x + 360, y + 152);
  EXPECT_EQ(output_within(*run, std::chrono::seconds(2)), "") << "a click on Allow under another's hold answered";
  ASSERT_TRUE(wait_for_notice(x, y)) << "the face never said why the click did not count";
  c.let_go(other, id);
  // Several of the prompt's looks later the grab on its window still takes its presses.
  wait_for_server_time(server_time() + 1500);
  EXPECT_TRUE(notice_band_dark_red()) << "the notice went while a grab on the prompt's window still held the mouse";
  save_nested_screenshot(x_, x, y, "consent-prompt-mouse-held-twice-" + std::string(c.name) + "-" + language() + ".png");
  person_click(x + 360, y + 152);
  EXPECT_EQ(output_within(*run, std::chrono::seconds(2)), "") << "a click on Allow under the remaining hold answered";
  person_click(x + 223, y + 152);
  auto result = run->finish(run_end_limit);
  ASSERT_TRUE(result.has_value()) << "the prompt never ended after Don't allow";
  EXPECT_EQ(result->first, "deny\n");
}

INSTANTIATE_TEST_SUITE_P(
    Holds, MouseHeldTwiceTest,
    ::testing::Values(
        MouseLetGoCase{"RootButtonGrabLetGo", "en_US.UTF-8", hold_by_core_button_grab, let_go_of_core_button_grab},
        MouseLetGoCase{"WholePointerLetGo", "de_DE.UTF-8", hold_the_whole_pointer, let_go_of_the_whole_pointer}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program changes the prompt's shape around the person's click on Allow: cuts it before the
// press and gives it back before the release, or cuts it (what it shows, or only where it takes
// input) after the press the prompt's window heard, given back or not before the release. The click
// never counts, and it is told as the prompt's shape changed, in English, German and Hebrew (kept as
// pictures to look at): never as drawing over it, nor as a window put over it. Don't allow still
// refuses.
struct ShapeAroundClickCase {
  const char* name;
  const char* locale;
  int kind;            // ShapeBounding or ShapeInput
  bool before_press;   // cut before the press (a corner), else after it (where Allow is)
  bool given_back;     // given back whole before the release
};
void PrintTo(const ShapeAroundClickCase& c, std::ostream* out) { *out << c.name; }

class ShapeAroundClickTest : public PromptInLocaleTest<ShapeAroundClickCase> {
 protected:
  // After a click on Allow made on a reshaped prompt: Don't allow refuses; what standard error
  // said, for the test to find the click told as reshaped (reshaped_told) and never as drawing or a
  // window over the prompt (reshaped_never_told), after its tries. The prompt is ended then.
  void dont_allow_refuses(std::string& said) {
    person_click(x + 223, y + 152);
    auto result = run->finish(run_end_limit);
    ASSERT_TRUE(result.has_value()) << "the prompt never ended after Don't allow";
    EXPECT_EQ(result->first, "deny\n");
    said = run->error_text();
    run.reset();
  }
  static constexpr std::string_view reshaped_told = "another program changed the prompt's shape";
  static constexpr std::pair<std::string_view, std::string_view> reshaped_never_told[] = {
      {"drawing over the prompt", "nothing was drawn over it"},
      {"put a window over the prompt", "no window came over it"},
      {"another window covered the prompt", "no window covered it"}};
};

TEST_P(ShapeAroundClickTest, AShapeChangedAroundAClickIsToldAsReshaped) {
  const ShapeAroundClickCase& c = GetParam();
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        ASSERT_NO_FATAL_FAILURE(show_prompt_beside_other_program());
        // A corner at the top left away, or the Allow button away.
        XRectangle corner_cut[] = {{60, 0, 380, 40}, {0, 40, 440, 150}};
        XRectangle allow_cut[] = {{0, 0, 440, 134}, {0, 134, 300, 56}, {420, 134, 20, 56}, {300, 170, 120, 20}};
        const auto cut = [&](bool at_corner) {
          XShapeCombineRectangles(other, id, c.kind, 0, 0, at_corner ? corner_cut : allow_cut, at_corner ? 2 : 4,
                                  ShapeSet, Unsorted);
          XSync(other, False);
        };
        const auto give_back = [&] {
          XShapeCombineMask(other, id, c.kind, 0, 0, None, ShapeSet);
          XSync(other, False);
        };
        move_to(x + 360, y + 152);
        wait_for_server_time(server_time() + 1000);
        if (c.before_press) cut(true);
        button(true);
        ASSERT_TRUE(wait_for_buttons(Button1Mask)) << "the nested server never had the button down";
        wait_for_server_time(server_time() + 120);
        if (!c.before_press) cut(false);
        if (c.given_back) give_back();
        wait_for_server_time(server_time() + 120);
        button(false);
        EXPECT_EQ(output_within(*run, std::chrono::seconds(2)), "") << "a click on a reshaped prompt answered";
        EXPECT_TRUE(wait_for_notice(x, y)) << "the face never said why the click did not count";
        save_nested_screenshot(x_, x, y, "consent-prompt-reshaped-" + std::string(c.name) + "-" + language() + ".png");
        if (!c.given_back) give_back();
        dont_allow_refuses(told);
      }))
    return;
  EXPECT_NE(said.find(reshaped_told), std::string::npos) << said;
  for (const auto& [words, why] : reshaped_never_told)
    EXPECT_EQ(said.find(words), std::string::npos) << why << ":\n" << said;
}

// Another program cuts the prompt's shape (of the case's kind) and gives it back ten thousand times
// during the person's click on Allow, each change noted without a question of the server: the click
// does not count and is told as reshaped, and Don't allow still refuses.
TEST_P(ShapeAroundClickTest, AShapeChangedWithoutPauseDuringAClickIsToldAsReshaped) {
  const ShapeAroundClickCase& c = GetParam();
  std::string said;
  if (!unstarved_try(said, [&](std::string& told) {
        ASSERT_NO_FATAL_FAILURE(show_prompt_beside_other_program());
        XRectangle corner_cut[] = {{60, 0, 380, 40}, {0, 40, 440, 150}};
        move_to(x + 360, y + 152);
        wait_for_server_time(server_time() + 1000);
        button(true);
        ASSERT_TRUE(wait_for_buttons(Button1Mask)) << "the nested server never had the button down";
        for (int n = 0; n < 10000; ++n) {
          XShapeCombineRectangles(other, id, c.kind, 0, 0, corner_cut, 2, ShapeSet, Unsorted);
          XShapeCombineMask(other, id, c.kind, 0, 0, None, ShapeSet);
        }
        XSync(other, False);
        button(false);
        EXPECT_EQ(output_within(*run, std::chrono::seconds(2)), "") << "a click on a reshaped prompt answered";
        EXPECT_TRUE(wait_for_notice(x, y)) << "the face never said why the click did not count";
        dont_allow_refuses(told);
      }))
    return;
  EXPECT_NE(said.find(reshaped_told), std::string::npos) << said;
  for (const auto& [words, why] : reshaped_never_told)
    EXPECT_EQ(said.find(words), std::string::npos) << why << ":\n" << said;
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ShapeAroundClickTest,
    ::testing::Values(ShapeAroundClickCase{"CutBeforeThePressGivenBackBeforeTheRelease", "en_US.UTF-8", ShapeBounding,
                                           true, true},
                      ShapeAroundClickCase{"CutAfterThePress", "de_DE.UTF-8", ShapeBounding, false, false},
                      ShapeAroundClickCase{"CutAfterThePressGivenBack", "he_IL.UTF-8", ShapeBounding, false, true},
                      ShapeAroundClickCase{"InputCutAfterThePress", "en_US.UTF-8", ShapeInput, false, false},
                      ShapeAroundClickCase{"InputCutBeforeThePressGivenBackBeforeTheRelease", "he_IL.UTF-8",
                                           ShapeInput, true, true}),
    [](const auto& info) { return std::string(info.param.name); });
