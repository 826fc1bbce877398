// A pipe's end is opened again through /proc/PID/fd by any process that may read the descriptors of
// the process holding it: every process of the account, for a program of it (the job's own programs
// among them). Whoever does can write on the pipe, read from it, or hold its write end open so that
// its reader never sees its end. So no word a decision about processes rests on (a pid, a keeper's
// word, the end that tells keepers to end their job, a start's answer code) travels on a pipe: such
// lines are platform::open_process_line's pairs of sockets, which /proc does not open (ProcessTest.AHolderKilledOutrightEndsWhatAKilledKeeperHandedOn
// WhateverItsProgramWroteToTheHolder). Every pipe a shipped program makes is listed here with what
// travels on it; the guard fails on a new one. This test reads the sources.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace {

namespace fs = std::filesystem;

const char* const output_only =
    "a program's output copied into a log: a stranger's bytes on it are more output, and holding its write "
    "end keeps only the copy waiting, never a process running";

const quelby::testing::AllowedPlaces allowed = {
    {{"platform/process.cpp", "::pipe2(fds, O_CLOEXEC)"},
     "a started program's own standard stream, asked for by the caller: what travels on it is that program's "
     "input or output, never a pid or a word about its job"},
    {{"platform/process.cpp", "::pipe2(go, O_CLOEXEC)"},
     "lets a forked program go on once its starter reported it on the start's report (a pair of sockets): a byte "
     "written early through /proc lets it go sooner, and decides nothing about which pid is the program's"},
    {{"platform/scheduled_tasks.cpp", "::pipe2(end_request, O_CLOEXEC | O_NONBLOCK)"},
     "wakes the task host on SIGTERM to end its action: a stranger's byte asks the end any process of the "
     "account may ask with a signal"},
    {{"platform/pipe.cpp", "::pipe2(wake, O_CLOEXEC | O_NONBLOCK)"},
     "wakes a listener's own loop: a stranger's byte only makes it look again"},
    {{"host/shell/single_instance.cpp", "::pipe2(pipe_fds, O_CLOEXEC)"},
     "wakes the single-instance listener's own loop: a stranger's byte only makes it look again"},
    {{"platform/scheduled_tasks.cpp", "::pipe2(output_pipe, O_CLOEXEC)"}, output_only},
    {{"host/cell/cell_launch.cpp", "::pipe2(ends, O_CLOEXEC)"}, output_only},
    {{"host/foundation/app_log.cpp", "::pipe2(ends, O_CLOEXEC)"}, output_only},
    {{"host/foundation/signals.cpp", "::pipe2(termination_pipe, O_CLOEXEC)"},
     "hands a termination signal's number from its handler to the thread that writes the store: a byte there ends "
     "the process as that signal would, and only this process (or one of its account, which may send the signal) "
     "reaches it"},
    {{"host/service/host_service.cpp", "::pipe2(output, O_CLOEXEC)"}, output_only},
    {{"sorvaned/cmd/service.cpp", "::pipe2(ends, O_CLOEXEC)"}, output_only},
    {{"sorvaned/internal/dataplane.cpp", "::pipe2(ends, O_CLOEXEC)"}, output_only},
    {{"it-helper/realsys.cpp", "::pipe2(report, O_CLOEXEC)"},
     "the outcome the helper's child (become the user) reports to the root helper, counted into a tally: no pid "
     "travels on it and nothing is signalled by it"},
};

// A started program's standard stream that its starter takes as a pipe (StdioTarget::pipe()) is a
// pipe as well, made inside process.cpp: the service host's answer code once travelled on one, out
// of the list above. What every such stream of a shipped program carries is listed here.
const char* const tool_output =
    "a tool's output, taken as what that tool printed: a stranger's bytes on it change what the tool is said to "
    "have printed, never which process is started, signalled or counted";

const quelby::testing::AllowedPlaces piped_streams = {
    {{"platform/system_info.cpp", "options.stdout_target = StdioTarget::pipe();"}, tool_output},
    {{"host/common/command_runner.cpp", "options.stdout_target = platform::StdioTarget::pipe();"}, tool_output},
    {{"host/common/command_runner.cpp", "options.stderr_target = platform::StdioTarget::pipe();"}, tool_output},
    {{"it-helper/realsys.cpp", "options.stdout_target = platform::StdioTarget::pipe();"}, tool_output},
    {{"it-helper/realsys.cpp", "options.stderr_target = platform::StdioTarget::pipe();"}, tool_output},
    {{"publisher/x11_tools.cpp", "options->stdout_target = platform::StdioTarget::pipe();"}, tool_output},
    {{"publisher/x11_source.cpp", "options->stdout_target = platform::StdioTarget::pipe();"},
     "the encoder's video stream: a stranger's bytes are more (or broken) video"},
    {{"publisher/x11_source.cpp", "if (window_mode) options->stdin_target = platform::StdioTarget::pipe();"},
     "the frames the publisher feeds the encoder"},
    {{"publisher/semantic_access.cpp", "options.stdin_target = platform::StdioTarget::pipe();"},
     "the requests the publisher sends its accessibility adapter"},
    {{"publisher/semantic_access.cpp", "options.stdout_target = platform::StdioTarget::pipe();"},
     "the accessibility adapter's lines, read as its answers about the screen"},
    {{"publisher/helper_source.cpp", "options.stdin_target = platform::StdioTarget::pipe();"},
     "the requests the publisher sends its capture helper"},
    {{"publisher/helper_source.cpp", "options.stdout_target = platform::StdioTarget::pipe();"},
     "the capture helper's frames"},
};

// Whether `code` calls the system's `name` (bare or as ::name), not a member or a value of that name.
bool calls(const std::string& code, const std::string& name) {
  for (std::size_t at = code.find(name + "("); at != std::string::npos; at = code.find(name + "(", at + 1)) {
    std::size_t before = at;
    if (before >= 2 && code.compare(before - 2, 2, "::") == 0) {
      before -= 2;
      if (before == 0 || !(std::isalnum(static_cast<unsigned char>(code[before - 1])) || code[before - 1] == '_'))
        return true;
      continue;
    }
    if (before > 0 && (std::isalnum(static_cast<unsigned char>(code[before - 1])) || code[before - 1] == '_' ||
                       code[before - 1] == '.' || code[before - 1] == '>' || code[before - 1] == ' '))
      continue;
    return true;
  }
  return false;
}

// A place that makes a pipe.
std::vector<std::size_t> making_a_pipe(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = quelby::testing::code_of(lines[i]);
    if (calls(code, "pipe2") || calls(code, "pipe")) found.push_back(i + 1);
  }
  return found;
}

TEST(ProcessLines, TheReadingFindsEveryFormOfMakingAPipe) {
  struct Case {
    std::string line;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {"  if (::pipe2(line, O_CLOEXEC) != 0) return;", true},
      {"  if (::pipe(fds) != 0) return;", true},
      {"  if (pipe(fds) != 0) return;", true},
      {"  pf::FileHandle pipe(fd);", false},
      {"  if (pipe2(fds, 0) != 0) return;", true},
      {"  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) return;", false},
      {"  options.stdout_target = StdioTarget::pipe();", false},
      {"  // a pipe2() of the past", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!making_a_pipe({c.line}).empty(), c.flagged) << c.line;
}

TEST(ProcessLines, EveryPipeAShippedProgramMakesCarriesNoWordAboutProcesses) {
  const auto reading = quelby::testing::read_sources(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return making_a_pipe(lines); },
      quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 100u);
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "a line whose words decide a pid, a job's membership or what is signalled is a pair of sockets, which no "
      "process of the account opens through /proc; list any other pipe here with what travels on it");
}

// A standard stream of a started program taken as a pipe.
std::vector<std::size_t> piping_a_stream(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (quelby::testing::code_of(lines[i]).find("StdioTarget::pipe()") != std::string::npos) found.push_back(i + 1);
  return found;
}

TEST(ProcessLines, EveryStreamAShippedProgramTakesAsAPipeCarriesNoStartsAnswer) {
  const auto reading = quelby::testing::read_sources(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, piped_streams,
      [](const fs::path&, const std::vector<std::string>& lines) { return piping_a_stream(lines); },
      quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 100u);
  quelby::testing::expect_every_place_listed(
      reading, piped_streams,
      "an answer a start or a decision about processes is judged by comes on a line (platform::open_process_line, "
      "given as StdioTarget::descriptor); list any other piped stream here with what travels on it");
}

}  // namespace
