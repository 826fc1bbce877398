// For windowed tests: a private Xvfb display per test, and the environment the toolkit needs to run
// headless in it. Each test gets its own server, so tests run in parallel without sharing a screen;
// but a toolkit that runs inside the test process opens its default display once a process and
// ends the process when that server goes, so its tests share one server for the whole program
// (start_for_toolkit), each with its own environment and folders.
// Every X server a test starts is started here (testing/x_servers_guard_test.cpp keeps it so), and
// none of them repeats a held key.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/checked_signals.hpp"
#include "testing/display_programs.hpp"
#include "testing/eventually.hpp"
#include "testing/ready_within.hpp"
#include "testing/machine_claim.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/process_environment.hpp"
#include "testing/tmp_entries.hpp"
#include "testing/window_manager_probe.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {

class PrivateDisplay {
 public:
  PrivateDisplay() = default;
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;
  ~PrivateDisplay() { stop(); }

  // Starts Xvfb and points DISPLAY and the toolkit's settings at it; false when it would not start.
  bool start() { return start_with(); }

  // For a test of the toolkit that runs inside this process: points DISPLAY and the toolkit's
  // settings at the one server every such test of this program shares, started by the first with
  // the screen it asks for and ended with the program's tests (or, should the process end first,
  // by the system). The window manager, when asked, runs for this test alone. False when the
  // server would not start, or runs another screen (toolkit_screen() tells): such a test runs
  // alone in a process of its own (testing/alone_in_own_process.hpp).
  bool start_for_toolkit(const std::string& screen = "1280x1024x24", bool window_manager = false) {
    ToolkitServer& shared = toolkit_server();
    if (shared.display == nullptr) {
      auto server = std::make_unique<PrivateDisplay>();
      server->screen_ = screen;
      server->bare_ = true;
      if (!server->start_server()) return false;
      share(std::move(server), nullptr, screen);
    }
    if (shared.screen != screen) return false;
    take_shared(screen);
    return !window_manager || start_window_manager();
  }
  // The screen of the server the toolkit's tests share ("1280x1024x24"), empty before the first.
  static std::string toolkit_screen() { return toolkit_server().screen; }

  // The same for a toolkit shown on a nested display (see start_nested) inside an outer one the
  // test drives: the outer server and the nested one are the program's, started by the first test
  // and ended with the program's tests. DISPLAY names the nested display; name() gives it and
  // outer_name() the outer one. False when either would not start, or when the program's toolkit
  // already runs on another pair (a test that needs that runs alone in a process of its own).
  bool start_nested_for_toolkit(const std::string& outer_screen, const std::string& screen) {
    ToolkitServer& shared = toolkit_server();
    const std::string pair = screen + " in " + outer_screen;
    if (shared.display == nullptr) {
      if (!xephyr_installed()) return false;
      auto outer = std::make_unique<PrivateDisplay>();
      outer->screen_ = outer_screen;
      outer->bare_ = true;
      if (!outer->start_server()) return false;
      auto nested = std::make_unique<PrivateDisplay>();
      nested->screen_ = screen;
      nested->nested_ = true;
      nested->bare_ = true;
      {
        const ScopedEnv shown_in("DISPLAY", outer->name());
        if (!nested->start_server()) return false;
      }
      share(std::move(nested), std::move(outer), pair);
    }
    if (shared.screen != pair) return false;
    take_shared(screen);
    return true;
  }

  // The same with a screen of the given size ("1920x1080x24") and, when asked, the openbox window
  // manager running on it (started and ready before this returns).
  bool start_with(const std::string& screen = "1280x1024x24", bool window_manager = false) {
    screen_ = screen;
    if (!start_server()) return false;
    return !window_manager || start_window_manager();
  }

  // The same, the server also listening on TCP, so that clients can reach it as a display across
  // a network is reached ("127.0.0.1" + name()).
  bool start_listening_on_tcp(const std::string& screen = "1280x1024x24") {
    screen_ = screen;
    tcp_ = true;
    return start_server();
  }

  // A display nested in the one DISPLAY names now: Xephyr shows its screen there as one window,
  // and the pointer and buttons of that display become Xephyr's own mouse, so a click sent there
  // through XTEST reaches programs on the nested display as input of a device, not as synthetic
  // input. DISPLAY is left as it is; name() gives the nested display. False when Xephyr is not
  // installed (xephyr_installed() tells) or would not start.
  // With software_cursor, the nested server draws the pointer into its own screen rather than
  // giving it to the outer display: this Xephyr's outer cursor faults (the server crashes) at the
  // first release of a mouse that a program's grab took from its pointer.
  bool start_nested(const std::string& screen = "800x600x24", bool software_cursor = false) {
    screen_ = screen;
    nested_ = true;
    software_cursor_ = software_cursor;
    return xephyr_installed() && start_server();
  }
  static bool xephyr_installed() {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= folders.size();) {
      std::size_t end = std::min(folders.find(':', at), folders.size());
      if (end > at && ::access((folders.substr(at, end - at) + "/Xephyr").c_str(), X_OK) == 0) return true;
      at = end + 1;
    }
    return false;
  }
  // The server's process, -1 before it starts: a test may hold it still to catch a client waiting
  // for an answer.
  pid_t server_pid() const { return pid_; }
  // The window manager's process, -1 when none runs.
  pid_t window_manager_pid() const { return wm_pid_; }
  // ":N", the display this object started or took from the program's shared ones; empty before.
  std::string name() const {
    if (shared_) return toolkit_server().display->name();
    return number_.empty() ? std::string() : ":" + number_;
  }
  // The outer display of the program's shared nested one (start_nested_for_toolkit); empty otherwise.
  std::string outer_name() const {
    const PrivateDisplay* outer = toolkit_server().outer;
    return shared_ && outer != nullptr ? outer->name() : std::string();
  }

 private:
  // The toolkit's settings, and the folders of what the programs on the display keep (a web view's
  // local storage and cache, the window manager's log): they stay with this display, or this test
  // on the shared one, so no test starts from what an earlier one left in the account's home.
  // On the shared server the folders are the program's: the toolkit in this process takes them
  // once, at its first test, and the web view's helpers it starts later are handed them again, so
  // they stay until the program's tests end.
  void push_toolkit_environment(const std::string& shared_home = {}) {
    for (auto [name, value] : {std::pair{"NO_AT_BRIDGE", "1"}, std::pair{"GDK_BACKEND", "x11"},
                               std::pair{"LIBGL_ALWAYS_SOFTWARE", "1"},
                               std::pair{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}})
      env_.push_back(std::make_unique<ScopedEnv>(name, value));
    std::string home = shared_home;
    if (home.empty()) {
      home = make_private_home();
      if (home.empty()) return;
      note_tmp_entry(home);
      private_home_ = home;
    }
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", home + "/data"));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", home + "/cache"));
  }
  static std::string make_private_home() {
    std::string folder = (tmp_folder() / ("quelby-display-home." + tmp_name_tag() + ".XXXXXX")).string();
    return ::mkdtemp(folder.data()) != nullptr ? folder : std::string();
  }

  bool start_server() {
    if (!nested_ && !bare_) push_toolkit_environment();
    // Parallel tests race for display numbers; a server that lost the race is started again.
    // Starts are also taken one at a time across test processes, each on a number whose socket
    // and lock file are both absent: a server that finds a socket without a lock file takes it
    // over, and clients of the other server would then reach this one.
    // The turn is a claim every copy of the suite sees and no run leaves behind; one not had within
    // the long bound starts anyway, as a lost race is started again below.
    std::optional<MachineClaim> turn;
    eventually([&] { return (turn = MachineClaim::take("private-display-start")).has_value(); });
    int number = 100 + static_cast<int>(getpid() % 800);
    for (int attempt = 0; attempt < 5; ++attempt) {
      for (int step = 0; step < 800 && number_in_use(number); ++step) number = 100 + (number - 99) % 800;
      auto display = try_start(number);
      number = 100 + (number - 99) % 800;
      if (display) {
        if (!nested_ && !bare_) env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", *display));
        return true;
      }
    }
    return false;
  }

  bool start_window_manager() {
    pid_t pid = quelby::testing::fork_outside_daemon();
    if (pid < 0) return false;
    if (pid == 0) {
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    wm_pid_ = pid;
    // Ready once it manages a window mapped now, not when it first announces itself (bounded
    // generously: a loaded machine may take long to start it).
    return wait_until_window_manager_manages(std::chrono::seconds(60));
  }

 public:
  // Ends the window manager and the server; one that has not ended on SIGTERM within `limit` is
  // killed.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (wm_pid_ > 0) {
      quelby::testing::end_outside_daemon(wm_pid_, limit);
      wm_pid_ = -1;
    }
    if (pid_ > 0) {
      if (!quelby::testing::end_outside_daemon(pid_, limit)) {
        // A killed server leaves its socket behind, which would keep its number taken.
        ::unlink(("/tmp/.X11-unix/X" + number_).c_str());
        ::unlink(("/tmp/.X" + number_ + "-lock").c_str());
      }
      pid_ = -1;
      number_.clear();
    }
    env_.clear();
    shared_ = false;
    if (!private_home_.empty()) {
      // The processes the folder was handed to write their cache and storage there until they end:
      // a folder removed before is made again. Most end with their display or their program; the
      // network process of this program's web views serves every web view it makes and lives as
      // long as it does, so it is ended here (the toolkit starts another when a web view next
      // needs one, with the environment of that time). The folder goes once all have ended.
      const std::string handed = "XDG_CACHE_HOME=" + private_home_ + "/cache";
      for (const pid_t pid : processes_whose_environment_holds(handed))
        if (is_own_web_view_helper(pid)) quelby::testing::signal_own_child(pid, SIGKILL);
      eventually([&] { return processes_whose_environment_holds(handed).empty(); });
      eventually([&] {
        std::error_code ec;
        std::filesystem::remove_all(private_home_, ec);
        return !std::filesystem::exists(private_home_, ec);
      });
      private_home_.clear();
    }
  }

  // Whether `pid` is a helper process of this program's web views (a child named "WebKit…").
  static bool is_own_web_view_helper(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "pid (name) state ppid …": the name may hold spaces and parentheses, so it ends at the last ')'.
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    const std::string name = line.substr(open + 1, close - open - 1);
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return false;
    return parent == ::getpid() && name.starts_with("WebKit");
  }

  // The live processes (but this one) whose starting environment holds `entry` ("NAME=value").
  static std::vector<pid_t> processes_whose_environment_holds(const std::string& entry) {
    std::vector<pid_t> holders;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t shown = static_cast<pid_t>(std::stol(name));
      if (shown == ::getpid()) continue;
      if (quelby::testing::environment_holds(shown, entry)) holders.push_back(shown);
    }
    return holders;
  }

 public:
  // Whether a display number is taken: its socket or lock file is there. The files of a server
  // killed with the run that started it (its lock names a process that is gone) are removed first,
  // as a server that finds them would: the number is free again, and nothing a killed run left
  // stays under /tmp.
  static bool number_in_use(int number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const std::string holder = server_of_lock(lock);
    if (!holder.empty() && ::kill(std::stoi(holder), 0) != 0 && errno == ESRCH && server_of_lock(lock) == holder) {
      ::unlink(socket.c_str());
      ::unlink(lock.c_str());
    }
    struct stat info {};
    return ::lstat(socket.c_str(), &info) == 0 || ::lstat(lock.c_str(), &info) == 0;
  }

  // The process id an X server's lock file names (the server writes it as text), empty when the
  // file is absent or names none.
  static std::string server_of_lock(const std::string& lock) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    char text[16] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    std::string digits;
    for (ssize_t i = 0; i < got; ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        digits += text[i];
      } else if (!digits.empty()) {
        break;
      }
    }
    return digits.size() > 9 || digits == "0" ? std::string() : digits;
  }

 private:

  std::optional<std::string> try_start(int number) {
    const std::string requested = ":" + std::to_string(number);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // Every server ends with the process, however that ends (killed by hand or at ctest's limit,
    // a crash, the toolkit ending it when the shared server goes): none is left holding its number
    // or the output of whoever ran the program.
    pid_t pid = quelby::testing::fork_outside_daemon();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      // dup2 clears close-on-exec on the copy; when the pipe already is descriptor 9 there is no
      // copy, so the flag is cleared by hand.
      if (fds[1] == 9) {
        fcntl(9, F_SETFD, 0);
      } else {
        dup2(fds[1], 9);
      }
      // "-r": the server repeats no key. A real keyboard's held key is repeated past the repeat
      // delay (660 ms), and a test's press and release that a loaded machine holds apart that long
      // would be read as several presses, their repeats standing where the next key is awaited.
      if (nested_) {
        // No grab of the outer display's keyboard and pointer: the test drives that display.
        execlp("Xephyr", "Xephyr", requested.c_str(), "-displayfd", "9", "-screen", screen_.c_str(), "-nolisten",
               "tcp", "-noreset", "-no-host-grab", "-r", software_cursor_ ? "-sw-cursor" : static_cast<char*>(nullptr),
               static_cast<char*>(nullptr));
      } else {
        execlp("Xvfb", "Xvfb", requested.c_str(), "-displayfd", "9", "-screen", "0", screen_.c_str(),
               tcp_ ? "-listen" : "-nolisten", "tcp", "-noreset", "-r", static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buffer[32];
    // The server writes its display's number once it listens, which a loaded machine may take long to get to.
    const auto deadline = eventually_deadline();
    for (;;) {
      if (!ready_within(fds[0], POLLIN, deadline)) break;
      ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      if (text.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) {
      quelby::testing::signal_own_child(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    pid_ = pid;
    number_ = text;
    return ":" + text;
  }

  // Makes `display` (shown in `outer`, when nested) the program's, with the folders its toolkit
  // keeps, ended once the program's tests have ended.
  static void share(std::unique_ptr<PrivateDisplay> display, std::unique_ptr<PrivateDisplay> outer,
                    const std::string& screen) {
    display->private_home_ = make_private_home();
    if (!display->private_home_.empty()) note_program_tmp_entry(display->private_home_);
    ToolkitServer& shared = toolkit_server();
    shared.outer = outer.release();
    shared.display = display.release();
    shared.screen = screen;
    ::testing::UnitTest::GetInstance()->listeners().Append(new ToolkitServerEnd);
  }
  // Points this test's environment at the program's shared display.
  void take_shared(const std::string& screen) {
    screen_ = screen;
    shared_ = true;
    push_toolkit_environment(toolkit_server().display->private_home_);
    env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", toolkit_server().display->name()));
  }

  // The server the toolkit's tests share, made by the first and never destroyed (a thread may
  // still use the toolkit after main ends).
  struct ToolkitServer {
    PrivateDisplay* display = nullptr;
    PrivateDisplay* outer = nullptr;  // the display a shared nested one is shown in
    std::string screen;
  };
  static ToolkitServer& toolkit_server() {
    static ToolkitServer* const shared = new ToolkitServer;
    return *shared;
  }
  // Ends the shared server once the program's tests have ended.
  class ToolkitServerEnd : public ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
      if (PrivateDisplay* display = toolkit_server().display) display->stop();
      if (PrivateDisplay* outer = toolkit_server().outer) outer->stop();
    }
  };

  pid_t pid_ = -1;
  bool bare_ = false;  // the shared server: it sets no environment of the process
  bool shared_ = false;  // this test took the program's shared server
  std::string number_;  // the server's display number
  pid_t wm_pid_ = -1;
  std::string screen_ = "1280x1024x24";
  bool nested_ = false;  // an Xephyr inside the display DISPLAY named at the start
  bool software_cursor_ = false;
  bool tcp_ = false;     // the server listens on TCP too
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::string private_home_;  // the display's own data and cache folders
};

}  // namespace quelby::testing
