// A pipe's end is opened again through /proc/PID/fd by any process that may read the descriptors of
// the process holding it: every process of the account, for a program of it (the job's own programs
// among them). Whoever does can write on the pipe, read from it, or hold its write end open so that
// its reader never sees its end. So no word a decision about processes rests on (a pid, a keeper's
// word, the end that tells keepers to end their job, a start's answer code) travels on a pipe: such
// lines are platform::open_process_line's pairs of sockets, which /proc does not open (ProcessTest.AHolderKilledOutrightEndsWhatAKilledKeeperHandedOn
// WhateverItsProgramWroteToTheHolder). Every pipe a shipped program makes is listed here with what
// travels on it; the guard fails on a new one. This test reads the sources.
// Every descriptor a shipped program makes is made close-on-exec in the same call (O_CLOEXEC,
// SOCK_CLOEXEC, F_DUPFD_CLOEXEC and their kin): one made without it and marked afterwards, or never,
// goes with every program another thread starts meanwhile (a line's write end that keeps its reader
// waiting for as long as that program lives). Standard streams put in place on purpose and the
// places listed below with why are the only others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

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

// What makes a descriptor, by its call.
bool makes_a_descriptor(const std::string& code) {
  static const std::regex call(
      R"((^|[^\w:.>])::(open|openat|openat2|creat|socket|socketpair|pipe|pipe2|accept|accept4|eventfd|signalfd|)"
      R"(memfd_create|timerfd_create|inotify_init|inotify_init1|epoll_create|epoll_create1|dup|dup2|dup3)\s*\(|\bF_DUPFD\b)");
  // A standard stream put in place is meant to be inherited.
  static const std::regex standard_stream(R"(::dup[23]?\s*\([^,]+,\s*(STD(IN|OUT|ERR)_FILENO|[0-2])\s*[,)])");
  // Every call is written "::" and its name: code with none of them is passed over before the
  // expressions, which over every line of the tree took most of the guard's limit under the
  // sanitizers.
  static const char* const calls[] = {"::open",   "::creat",    "::socket",       "::pipe",         "::accept",
                                      "::eventfd", "::signalfd", "::memfd_create", "::timerfd_create", "::inotify_init",
                                      "::epoll_create", "::dup", "F_DUPFD"};
  if (std::none_of(std::begin(calls), std::end(calls), [&](const char* word) { return code.find(word) != std::string::npos; }))
    return false;
  return std::regex_search(code, call) && !std::regex_search(code, standard_stream);
}

// How far around a call its close-on-exec flag is looked for (the flags on a line of their own).
constexpr std::size_t flag_reach = 2;

// The lines (from 1) that make a descriptor without asking for it to close at exec.
std::vector<std::size_t> descriptors_left_open_at_exec(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!makes_a_descriptor(quelby::testing::code_of(lines[i]))) continue;
    bool closes = false;
    for (std::size_t at = i >= flag_reach ? i - flag_reach : 0; at < lines.size() && at <= i + flag_reach; ++at)
      closes = closes || quelby::testing::code_of(lines[at]).find("CLOEXEC") != std::string::npos;
    if (!closes) found.push_back(i + 1);
  }
  return found;
}

// Descriptors made without close-on-exec in the call, with why.
const quelby::testing::AllowedPlaces left_open = {
    {{"platform/process.cpp", "::dup2(moved[i], i)"},
     "a starting child puts its standard streams in place just before its exec"},
};

TEST(ProcessLines, TheReadingFindsADescriptorMadeWithoutCloseOnExec) {
  const struct {
    std::vector<std::string> lines;
    std::size_t found;
  } rows[] = {
      {{"  const int copy = ::dup(folder.get());"}, 1},
      {{"  int fd = ::open(path.c_str(), O_RDONLY);"}, 1},
      {{"  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);"}, 1},
      {{"  if (::pipe(ends) != 0) return;"}, 1},
      {{"  const int moved = ::fcntl(fd, F_DUPFD, 10);"}, 1},
      {{"  int client = ::accept(listener, nullptr, nullptr);"}, 1},
      {{"  const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);"}, 0},
      {{"  int fd = ::open(path.c_str(),", "                O_RDONLY | O_NOFOLLOW | O_CLOEXEC);"}, 0},
      {{"    int flags = O_NOFOLLOW | O_CLOEXEC;", "    int next = ::openat(dir, name, flags);"}, 0},
      {{"  ::dup2(null_fd, STDERR_FILENO);"}, 0},
      {{"  ::dup2(null_fd, 2);"}, 0},
      {{"  auto connection = Session::open(display, deadline);"}, 0},
      {{"  // ::dup(fd) would leak"}, 0},
  };
  for (const auto& row : rows)
    EXPECT_EQ(descriptors_left_open_at_exec(row.lines).size(), row.found) << row.lines.back();
}

TEST(ProcessLines, EveryDescriptorAShippedProgramMakesClosesAtExec) {
  const auto reading = quelby::testing::read_sources(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, left_open,
      [](const fs::path&, const std::vector<std::string>& lines) { return descriptors_left_open_at_exec(lines); },
      quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 100u);
  quelby::testing::expect_every_place_listed(
      reading, left_open,
      "a descriptor made without close-on-exec in its own call goes with every program another thread starts "
      "meanwhile: ask for it in the call (O_CLOEXEC, SOCK_CLOEXEC, F_DUPFD_CLOEXEC), or list the place here with why");
}

}  // namespace
