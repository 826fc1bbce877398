// A program a test starts to serve a display (an X server, nested or not, a window manager, a
// compositing manager) or a bus (a session bus, the accessibility bus's launcher or registry)
// outlives the test when it is forked as any other child: a test killed by hand or at ctest's time
// limit runs no destructor, and the server stays, keeping its display number or its bus socket
// and holding the output pipe of whoever ran the test. Every such program is therefore started by
// testing/display_programs.hpp's fork_outside_daemon (or its start_outside_daemon), whose child
// the system ends with the test's process. This test reads the tests' code and fails at a start of
// such a program made any other way: an exec after another fork, or a start through the
// platform's processes, a shell or popen, which end with nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The programs that serve a display (X servers, window managers and compositing managers) or a bus
// (session buses, the accessibility bus's launcher and registry).
const std::vector<std::string> display_programs = {
    "Xvfb",       "Xephyr",     "Xorg",           "Xnest",     "Xvnc",         "Xwayland",
    "Xdummy",     "openbox",    "xcompmgr",       "picom",     "compton",      "twm",
    "fluxbox",    "icewm",      "metacity",       "mutter",    "xfwm4",        "fvwm",
    "dbus-daemon", "dbus-launch", "dbus-run-session", "dbus-broker", "at-spi-bus-launcher", "at-spi2-registryd",
};

// Whether a quoted text names one of those programs to run: its name or path, alone or as the
// first word of a command line.
bool names_a_display_program(const std::string& text) {
  const std::string first = text.substr(0, text.find(' '));
  for (const auto& program : display_programs)
    if (first == program || first.ends_with("/" + program)) return true;
  return false;
}

// The texts quoted in a line's code.
std::vector<std::string> quoted_texts(const std::string& code) {
  std::vector<std::string> texts;
  bool open = false;
  std::string text;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (open && c == '\\' && i + 1 < code.size()) {
      text += code[++i];
    } else if (c == '"') {
      if (open) texts.push_back(text);
      text.clear();
      open = !open;
    } else if (open) {
      text += c;
    }
  }
  return texts;
}

bool holds_any(const std::string& code, std::initializer_list<const char*> forms) {
  for (const char* form : forms)
    if (code.find(form) != std::string::npos) return true;
  return false;
}

// How far back from an exec the fork of its child is looked for.
constexpr std::size_t fork_reach = 40;

// The lines (from 1) that start a display's program other than through fork_outside_daemon.
std::vector<std::size_t> unheld_starts(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = quelby::testing::code_of(lines[i]);
    bool named = false;
    for (const auto& text : quoted_texts(code)) named = named || names_a_display_program(text);
    if (!named) continue;
    if (code.find("start_outside_daemon(") != std::string::npos) continue;
    if (holds_any(code, {"start_process(", "start_quiet(", "program =", "system(", "popen(", "posix_spawn"})) {
      found.push_back(i + 1);
      continue;
    }
    if (!holds_any(code, {"execl", "execv"})) continue;
    // The child that execs is the one the nearest fork before it made.
    bool held = false;
    for (std::size_t back = 1; back <= fork_reach && back <= i; ++back) {
      const std::string before = quelby::testing::code_outside_texts(lines[i - back]);
      if (before.find("fork_outside_daemon(") != std::string::npos) {
        held = true;
        break;
      }
      if (holds_any(before, {"fork(", "fork_test_child(", "clone(", "clone3("})) break;
    }
    if (!held) found.push_back(i + 1);
  }
  return found;
}

TEST(DisplayPrograms, TheReadingTellsAStartThatEndsWithTheTestFromOneThatOutlivesIt) {
  struct Case {
    std::vector<std::string> lines;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {{"pid_t pid = quelby::testing::fork_outside_daemon();", "if (pid == 0) {",
        "  execlp(\"Xvfb\", \"Xvfb\", \":5\", static_cast<char*>(nullptr));"},
       false},
      {{"pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);", "if (pid == 0) {",
        "  execlp(\"Xephyr\", \"Xephyr\", \":6\", static_cast<char*>(nullptr));"},
       true},
      {{"compositor_ = fork();", "if (compositor_ == 0) {",
        "  execl(\"/usr/bin/xcompmgr\", \"xcompmgr\", \"-d\", name, static_cast<char*>(nullptr));"},
       true},
      // A fork nearer to the exec than the held one is the exec's own.
      {{"pid_t wm = quelby::testing::fork_outside_daemon();", "pid_t other = ::fork();", "if (other == 0) {",
        "  execlp(\"openbox\", \"openbox\", static_cast<char*>(nullptr));"},
       true},
      {{"execlp(\"openbox\", \"openbox\", \"--sm-disable\", static_cast<char*>(nullptr));"}, true},
      {{"bus_ = start_quiet(\"/usr/bin/Xvfb\", {\":7\"});"}, true},
      {{"options.program = \"/usr/bin/openbox\";"}, true},
      {{"std::system(\"Xephyr :8 -screen 640x480x24 &\");"}, true},
      {{"ASSERT_TRUE(display.start()) << \"Xvfb would not start\";"}, false},
      {{"std::system(\"xcompmgr\");"}, true},
      {{"if (::access(\"/usr/bin/xcompmgr\", X_OK) != 0) GTEST_SKIP() << \"no xcompmgr\";"}, false},
      {{"// execlp(\"Xvfb\", \"Xvfb\", nullptr);"}, false},
      {{"execl(\"/bin/sleep\", \"sleep\", \"60\", static_cast<char*>(nullptr));"}, false},
      {{"bus_ = start_quiet(\"/usr/bin/dbus-daemon\", {\"--session\", \"--nofork\"});"}, true},
      {{"bus_ = quelby::testing::start_outside_daemon(\"/usr/bin/dbus-daemon\", {\"--session\"});"}, false},
      {{"pid_t pid = ::fork();", "if (pid == 0) execl(\"/usr/libexec/at-spi-bus-launcher\", \"at-spi-bus-launcher\", nullptr);"},
       true},
      {{"std::system(\"dbus-run-session -- true\");"}, true},
      {{"for (const char* tool : {\"/usr/bin/dbus-daemon\", \"/usr/libexec/at-spi-bus-launcher\"})"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& line : c.lines) shown += line + "\n";
    EXPECT_EQ(!unheld_starts(c.lines).empty(), c.flagged) << shown;
  }
}

TEST(DisplayPrograms, EveryDisplayProgramOfTheTestsEndsWithTheTestsProcess) {
  quelby::testing::expect_every_test_code_place_listed(
      QUELBY_TREE, {}, [](const fs::path&, const std::vector<std::string>& lines) { return unheld_starts(lines); },
      "programs serving a display or a bus started in a way that lets them outlive the test (start them with "
      "testing/display_programs.hpp's start_outside_daemon, or fork them with its fork_outside_daemon and exec "
      "them in its child)");
}

}  // namespace
