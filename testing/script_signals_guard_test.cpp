// A pid is given out again once its process ended, so a script that signals a pid it read earlier, or
// takes a live pid for the program it started, may act on another program by then. The scripts end
// what they started or found through scripts/end-processes (each process held through a pidfd and
// checked again before each signal) and look whether one still runs with process_running or
// group_running (scripts/processes.sh), which compare its start as well. This test reads every
// script of the tree (the scripts' own tests too) and fails on a line that signals a process or looks
// whether one lives by its pid alone, unless the line is on the commented list below. Waiting for a
// child with the shell's `wait` and ending one through `timeout` are not of this kind: both reach
// only the script's own child, whose pid is not given out before it is collected.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

enum class Language { none, shell, python, javascript };

// The places that signal or look by pid on purpose, each with why that pid cannot be another
// program's. A place is a file and a text of its line.
const quelby::testing::AllowedPlaces allowed = {
    {{"scripts/end-processes", "signal.pidfd_send_signal(self.fd, sig)"},
     "through the pidfd, which names the process found and no other"},
    {{"scripts/end-processes", "os.kill(self.pid, sig)"},
     "the fallback where the kernel gives no pidfds, sent just after the check that the pid still names the "
     "process found"},
    {{"scripts/processes.sh", "kill -0 -- \"-$pid\""},
     "group_running's look at the group, between two looks that its leader's pid is still the leader's"},
    {{"scripts/test", "kill -- \"-$$\""},
     "the sanitizer build ends its own group from inside it: a group that has a member is no other's"},
    {{"scripts/tests/demo_state_test.sh", "kill \"$holder\""},
     "the test's own child, still running: the variable is emptied once it is collected"},
    {{"scripts/tests/demo_state_test.sh", "kill -KILL \"$holder\"; wait \"$holder\""},
     "the test's own child, still running, collected on the same line"},
    {{"scripts/tests/demo_state_test.sh", "kill \"$unrelated\""}, "the test's own child, still running"},
    {{"scripts/tests/demo_state_test.sh", "kill -0 1"}, "the machine's first process, which never ends"},
    {{"scripts/tests/demo_stop_test.sh", "kill -HUP \"$holder\""},
     "the stand-in demo, held in its stop until the test lets it go"},
    {{"scripts/tests/demo_stop_test.sh", "kill -INT \"$holder\""},
     "the stand-in demo, held in its stop until the test lets it go"},
    {{"scripts/tests/demo_stop_test.sh", "kill \"-$3\" -- \"-$(ps -o pgid= -p \"$holder\""},
     "the terminal's group of the stand-in demo, held in its stop until the test lets it go"},
    {{"scripts/tests/demo_stop_test.sh", "kill -KILL \"$app\""}, "its shell's own child, not yet collected"},
    {{"scripts/tests/demo_stop_test.sh", "kill \"$theirs\""}, "the test's own child, still running"},
    {{"scripts/tests/demo_stop_test.sh", "until ! kill -0 \"$quick\""},
     "in a pid space of the test's own, where it gives the pids out itself"},
    {{"scripts/tests/demo_stop_test.sh", "kill \"$ends\""},
     "in a pid space of the test's own, where it gives the pids out itself"},
    {{"scripts/tests/suite_room_test.sh", "kill -KILL \"$command_pid\"; wait \"$command_pid\""},
     "the test's own child, still running, collected on the same line"},
    {{"scripts/tests/suite_room_test.sh", "kill -TERM \"$command_pid\""},
     "the test's own child, still running: it waits for the stand-in suite the test lets go after"},
    {{"scripts/tests/demo_whole_test.py", "signal.pidfd_send_signal(fd, signal.SIGKILL)"},
     "through a pidfd of the window the running demo named, checked to be that program since it was opened"},
    {{"scripts/tests/demo_stop_test.sh", "said kill -0"},
     "in a pid space of the test's own: the look at the program that took the pid, beside the checked one"},
};

Language language_of(const fs::path& file) {
  const auto extension = file.extension().string();
  if (extension == ".sh") return Language::shell;
  if (extension == ".py") return Language::python;
  if (extension == ".mjs" || extension == ".js" || extension == ".cjs") return Language::javascript;
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  if (!first.starts_with("#!")) return Language::none;
  if (first.find("python") != std::string::npos) return Language::python;
  if (first.find("node") != std::string::npos) return Language::javascript;
  if (first.find("sh") != std::string::npos) return Language::shell;
  return Language::none;
}

// The line without its comment: from a '#' that opens a word (shell, Python) or from "//"
// (JavaScript), outside quotes.
std::string code_of(const std::string& line, Language language) {
  if (language == Language::javascript) return quelby::testing::code_of(line);
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && quote != '\'') {
      ++i;
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    if (c == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1])) || line[i - 1] == ';'))
      return line.substr(0, i);
  }
  return line;
}

bool signals_by_pid(const std::string& code, Language language) {
  // A command of its own: `kill`, `pkill` or `killall` after the start of a line, a space or an
  // operator (never a word such as tmux's kill-server).
  static const std::regex shell(R"((^|[\s;&|(!{`])(kill|pkill|killall)(\s|$))");
  static const std::regex python(R"(\bos\.(kill|killpg)\s*\(|\bpidfd_send_signal\s*\(|\.(send_signal|terminate|kill)\s*\()");
  static const std::regex javascript(R"(\bprocess\.kill\s*\(|\.kill\s*\()");
  switch (language) {
    case Language::shell: return std::regex_search(code, shell);
    case Language::python: return std::regex_search(code, python);
    case Language::javascript: return std::regex_search(code, javascript);
    case Language::none: return false;
  }
  return false;
}

std::vector<std::size_t> flagged_lines(Language language, const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (signals_by_pid(code_of(lines[i], language), language)) found.push_back(i + 1);
  }
  return found;
}

fs::path source_root() { return fs::path(QUELBY_TREE); }

TEST(ScriptSignals, TheClassifierFindsSignalsAndLooksByPid) {
  struct Case {
    Language language;
    std::string line;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {Language::shell, R"(kill "$pid")", true},
      {Language::shell, R"(  kill -TERM -- "-$group" 2>/dev/null || true)", true},
      {Language::shell, R"(while kill -0 "$viewer" 2>/dev/null; do sleep 1; done)", true},
      {Language::shell, R"(x=1; kill -9 $x)", true},
      {Language::shell, R"([ -n "$p" ] && kill "$p")", true},
      {Language::shell, R"(pkill -f quelby)", true},
      {Language::shell, R"(killall Xvfb)", true},
      {Language::shell, R"(tmux -S "$sock" kill-server 2>/dev/null)", false},
      {Language::shell, R"(end_processes --group "$leader")", false},
      {Language::shell, R"(  # kill "$pid" once it is ours)", false},
      {Language::shell, R"(end_processes "$p:$start" # not kill "$p")", false},
      {Language::shell, R"(  (until [ -e "/proc/$app" ]; do sleep 0.05; done; kill -KILL "$app") &)", true},
      {Language::shell, R"(echo "${pid#kill }")", false},
      {Language::shell, R"(wait "$app" || status=$?)", false},
      {Language::python, R"(        os.kill(pid, signal.SIGTERM))", true},
      {Language::python, R"(    proc.terminate())", true},
      {Language::python, R"(    signal.pidfd_send_signal(fd, sig))", true},
      {Language::python, R"(    # os.kill(pid, 0) would take any process)", false},
      {Language::javascript, R"(  process.kill(pid, 'SIGTERM');)", true},
      {Language::javascript, R"(  child.kill();)", true},
      {Language::javascript, R"(  // child.kill();)", false},
      {Language::none, R"(kill "$pid")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!flagged_lines(c.language, {c.line}).empty(), c.flagged) << c.line;
  }
}

TEST(ScriptSignals, NoScriptSignalsOrLooksAtAProcessByItsPidAlone) {
  ASSERT_TRUE(fs::is_directory(source_root() / "scripts")) << source_root();
  const auto is_script = [](const fs::path& relative) {
    return language_of(source_root() / relative) != Language::none;
  };
  const auto flag = [](const fs::path& relative, const std::vector<std::string>& lines) {
    return flagged_lines(language_of(source_root() / relative), lines);
  };
  const auto reading = quelby::testing::read_sources(source_root(), is_script, allowed, flag);
  // The scripts/ folder alone holds the demo, its state and stop, the run and test commands and
  // their tests.
  EXPECT_GT(reading.files, 8u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty())
      << "a script ends a process through end_processes and looks whether one runs with process_running or "
         "group_running (scripts/processes.sh); these signal or look by pid alone:\n"
      << listing.str();
  // The list stays short and true: every entry still names a line that needs it.
  for (const auto& [place, why] : allowed) {
    EXPECT_GT(reading.allowed_hits.contains(place) ? reading.allowed_hits.at(place) : 0, 0)
        << place.first << " \"" << place.second << "\" (" << why << ") needs no entry";
  }
}

}  // namespace
