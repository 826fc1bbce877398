// A test that ends a process by a number it read runs a risk that grows with the suite: once that
// process ended and was reaped, its number goes to the next process the machine starts, which may
// be any other test's (numbers come round within seconds on a busy machine with 32,768 of them).
// So a test holds what it must end in a KillsAtExit, by a pidfd taken while the number is known to
// name the process: a fork's own return (this process's child, which keeps its number until it is
// reaped here), a started Process's pidfd, or a number told by the process (or its starter) held at
// its read and checked to be that program (KillsAtExit::told). This test reads the tree's test
// sources and fails when a hold goes by a bare number (KillsAtExit's entry for a child) or by a
// number read late (KillsAtExit::found, after the process may have ended) and the place is not
// listed with why its number still names the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const char* const forks_return = "the number fork() returned, held before this process reaps it";
const char* const late_waiter =
    "read after the process may have ended (a check that it did): held only if it still waits while this "
    "test's process runs, which no other test's process does";

const quelby::testing::AllowedPlaces allowed = {
    // The holds by a child's number.
    {{"platform/pipe_test.cpp", "KillsAtExit ends_the_binder{binder};"}, forks_return},
    {{"platform/pipe_test.cpp", "KillsAtExit ending(child);"}, forks_return},
    {{"platform/process_test.cpp", "KillsAtExit ends_the_program{program};"}, forks_return},
    {{"testing/kills_at_exit_test.cpp", "return KillsAtExit(target);"},
     "the case that shows a hold by the number of a process that is no child of this one refused"},
    // The holds of numbers read late.
    {{"platform/scheduled_tasks_test.cpp", "KillsAtExit::found_waiter(member);"},
     "read once a forked child ended the task (the member should be gone): " + std::string(late_waiter)},
    {{"platform/scheduled_tasks_test.cpp", "KillsAtExit::found_waiter(pid).kill_now();"},
     "the noted actions read once the instance was ended, to end a second run's: " + std::string(late_waiter)},
    {{"platform/scheduled_tasks_test.cpp", "auto left = quelby::testing::KillsAtExit::found_waiter(pid);"},
     "the noted sleepers read once the instance was ended, asked whether one runs on and ended: " +
         std::string(late_waiter)},
    {{"sorvaned/cmd/run_test.cpp", "KillsAtExit::found_waiter(silent);"},
     "read once the run's status said the query did not finish: " + std::string(late_waiter)},
    {{"sorvaned/cmd/run_test.cpp", "KillsAtExit::found_waiter(child);"},
     "read once the run's status said the query did not finish: " + std::string(late_waiter)},
    {{"host/common/command_runner_test.cpp", "KillsAtExit::found(escaped, \"perl\", pid_file.string())"},
     "read once the account's run ended: held only if it is still perl with this test's own folder in its "
     "command line"},
    {{"host/update/update_runner_test.cpp", "KillsAtExit::found_waiter(static_cast<pid_t>(std::stol(pid))).holds()"},
     "a hung stand-in's number, read from its pid file once its limit should have ended it: " + std::string(late_waiter)},
    {{"host/cell/supervisor_install_test.cpp", "KillsAtExit::found_waiter(static_cast<pid_t>(std::stol(pid))).holds()"},
     "a hung stand-in's number, read from its pid file once its limit should have ended it: " + std::string(late_waiter)},
    {{"host/service/service_modes_test.cpp", "KillsAtExit::found_waiter(static_cast<pid_t>(std::stol(pid))).holds()"},
     "a hung stand-in's number, read from its pid file once its limit should have ended it: " + std::string(late_waiter)},
    {{"sorvaned/cmd/run_test.cpp", "KillsAtExit::found(child, c.program, c.mark)"},
     "what an engine's tool left, read once the node came up: held only if it is still the program left with its "
     "mark (a waiter's is this test's process, an endless answer's words this test's own path)"},
    {{"testing/misbehaving_tool.hpp", "return KillsAtExit::found(left(), left_program, left_mark);"},
     "what a tool left, read once the call under test may have ended it: held only if it is still the program "
     "left with its mark (a waiter's is this test's process, a flood's its own file's name)"},
    {{"testing/test_launcher_test.cpp", "KillsAtExit::found(left, leftover_program, folder.string());"},
     "the leftover read once CTest had killed it: held only if it is still the leftover with this test's own "
     "folder in its command line"},
    {{"testing/test_launcher_test.cpp", "KillsAtExit::found(keeper_of(launched.launcher), launcher.filename().string().substr(0, 15),"},
     "the launcher's keeper, read from the launcher's children while the launcher runs, which reaps it only "
     "once it ended: held only if it is still the launcher's program with the test's program in its words"},
    {{"testing/kills_at_exit_test.cpp", "return KillsAtExit::found_waiter(target);"},
     "the case that shows another test's waiter found late is not held"},
};

// Whether a line of code holds a process by a bare number or by a number read late. A hold by a
// started Process (`KillsAtExit x{*process}`) or by a number told and checked at its read
// (`KillsAtExit::told`) is what is asked for; anything else that makes a KillsAtExit is flagged.
bool holds_by_a_number(const std::string& code) {
  if (code.find("KillsAtExit") == std::string::npos) return false;
  static const std::regex found(R"(KillsAtExit::found(_waiter)?\s*\()");
  if (std::regex_search(code, found)) return true;
  // The entry for a child: `KillsAtExit name{n}`, `KillsAtExit name(n)`, `KillsAtExit(n)`,
  // `make_unique<KillsAtExit>(n)`, but for a Process's (`*p`) and a copy of a hold.
  static const std::regex by_number(R"(KillsAtExit(>|\s+\w+)?\s*[({]\s*([^*)}\s][^)}]*)[)}])");
  std::smatch made;
  if (!std::regex_search(code, made, by_number)) return false;
  const std::string argument = made[2].str();
  return argument.find("KillsAtExit::") == std::string::npos && argument != "other" &&
         argument.find("const KillsAtExit&") == std::string::npos && argument.find("KillsAtExit&&") == std::string::npos;
}

bool is_read(const fs::path& relative) {
  return quelby::testing::is_test_source(relative) && !relative.filename().string().ends_with("_guard_test.cpp") &&
         relative.generic_string() != "testing/kills_at_exit.hpp";
}

TEST(ProcessHolds, TheReadingFindsEveryHoldByANumber) {
  struct Case {
    std::string code;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {"  const quelby::testing::KillsAtExit ends_the_sleeper{escaped};", true},
      {"  KillsAtExit held(left, leftover_program);", true},
      {"  quelby::testing::KillsAtExit(pid, \"tail\").kill_now();", true},
      {"  launched.held = std::make_unique<KillsAtExit>(launched.left);", true},
      {"  const auto held = KillsAtExit::found_waiter(pid);", true},
      {"  auto held = quelby::testing::KillsAtExit::found(pid, \"perl\", mark);", true},
      {"  const quelby::testing::KillsAtExit ends_the_sleeper{*sleeper};", false},
      {"  auto ends_it = quelby::testing::KillsAtExit::told_waiter(escaped);", false},
      {"  launched.held = std::make_unique<KillsAtExit>(KillsAtExit::told(launched.left, leftover_program));", false},
      {"  std::optional<KillsAtExit> hold;", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_by_a_number(c.code), c.flagged) << c.code;
}

TEST(ProcessHolds, EveryHoldByANumberIsListedWithWhyItNamesTheTestsOwn) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), is_read, allowed,
      quelby::testing::lines_taken_by([](const std::string& line) { return holds_by_a_number(quelby::testing::code_of(line)); }), 300,
      "a test ends what it holds through a pidfd taken while the number names that process: hold a started "
      "Process (KillsAtExit{*process}), a fork's own return, or a number told, at its read (KillsAtExit::told); "
      "a number read after the process may have ended may be another test's process by now. List a hold by a "
      "child's number or a late read here with why it still names the test's own",
      quelby::testing::MatchIn::code);
}

// The launcher ends what a test left by the ids it reads from /proc: each kill goes through a pidfd
// checked against the listing (signal_the_one_listed), and a signal by number only where the number
// is the launcher's own unreaped child's or the same check came right before it.
const quelby::testing::AllowedPlaces launcher_kills = {
    {{"testing/test_launcher/test_launcher_main.cpp", "if (test_pid > 0) ::kill(test_pid, signal);"},
     "the launcher's own child (the keeper; in the keeper, the test), whose end is looked at without reaping "
     "it and test_pid cleared before it is reaped"},
    {{"testing/test_launcher/test_launcher_main.cpp", "sent = same_as_listed() && ::kill(here, signal) == 0;"},
     "where the kernel gives no pidfds: right after /proc showed the listing's parent and start again"},
};

TEST(ProcessHolds, TheLauncherKillsNothingByANumberItReadUnchecked) {
  static const std::regex kill_call(R"((^|[^\w])(kill|tgkill|pidfd_send_signal)\s*\()");
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE),
      [](const fs::path& relative) { return relative.generic_string().starts_with("testing/test_launcher/"); },
      launcher_kills,
      quelby::testing::lines_taken_by([](const std::string& line) {
        const std::string code = quelby::testing::code_of(line);
        return code.find("SYS_pidfd_send_signal") == std::string::npos && std::regex_search(code, kill_call);
      }),
      1, "the launcher kills through a pidfd checked against its listing (signal_the_one_listed); list a kill by number here with why the number is the one meant");
}

// A stop by a number is worse than a kill by one: what it reaches does not end but hangs, and a
// test's launcher, its test program and what that forked, stopped by a number that came round to
// them, hold that test to its runner's limit with nothing said. So a test stops (and lets go on) a
// process through a hold taken while its number is known to name it (testing::SignalledProcess, a
// started Process, platform::HeldProcess), never by a bare number; a place that does is listed here
// with why its number still names the one meant (this process's unreaped child, a PID namespace of
// the test's own, an account of the test's own).
const char* const own_child = "this process's own child, not reaped yet (its number is its own until it is reaped here)";
const char* const own_namespace = "inside a PID namespace of the test's own, where no other test's process has a number";
const quelby::testing::AllowedPlaces stops_by_number = {
    {{"platform/process_facts_test.cpp", "::kill(next, SIGSTOP);"},
     std::string("the child that took the number, forked here: ") + own_namespace},
    {{"sorvaned/internal/dataplane_test.cpp", "::kill(next, SIGSTOP);"},
     std::string("the child that took the engine's number, forked here: ") + own_namespace},
    {{"platform/process_namespace_test.cpp", "::kill(leader, SIGSTOP);"},
     std::string("the job's leader a holder forked inside: ") + own_namespace},
    {{"testing/stopped_keepers.hpp", "::kill(ids[1], SIGSTOP)"},
     std::string("a job's keeper its holder told of, an unreaped child of that holder (forked by its caller) and not "
                 "yet killed: ") + own_namespace},
    {{"platform/process_attack_test.cpp", "(leader = ::getpgid(ids[0])) > 0) (void)::kill(leader, SIGSTOP);"},
     std::string("the job's leader, an unreaped child of the holder whose group the holder's program runs in: ") +
         own_namespace},
    {{"panestream-helper/x11_frames_test.cpp", "::kill(display.server_pid(), SIGSTOP)"},
     std::string("the private display's server, ") + own_child},
    {{"panestream-helper/x11_clipboard_test.cpp", "::kill(owner.pid(), SIGSTOP)"},
     std::string("a started Process still held (not waited for), ") + own_child},
    {{"consent-prompt/consent_program_test.cpp", "kill(run.pid(), SIGSTOP)"},
     std::string("the prompt the test started and has not waited for, ") + own_child},
    {{"it-helper/realsys_test.cpp", "::kill(-1, SIGSTOP);"},
     "sent as an account this run claimed for itself (AccountOfThisRun), which reaches that account's processes "
     "alone"},
};

// A call of test code that sends a signal, as the tree writes it: the call's name, what it names
// (a process, a group, a thread group, a pidfd) and the signal, as written; an argument the text
// does not reach is empty.
struct SignalCall {
  std::string call;
  std::string target;
  std::string signal;
};

// The first two arguments of the call whose opening parenthesis is at `open`, cut at the commas
// outside parentheses; fewer when the call goes on past the line.
std::vector<std::string> arguments_at(const std::string& code, std::size_t open) {
  std::vector<std::string> arguments(1);
  int depth = 0;
  for (std::size_t i = open + 1; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '(') ++depth;
    if (c == ')' && depth-- == 0) return arguments;
    if (c == ',' && depth == 0) arguments.emplace_back();
    else arguments.back() += c;
  }
  arguments.pop_back();
  return arguments;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The calls that send a signal and start on the statement's first line: kill(), killpg(), tgkill(),
// tkill(), sigqueue(), pidfd_send_signal(), and each of them (or the kernel's queueing calls) by
// syscall(SYS_…) or syscall(__NR_…). A name declared there (`Fault kill(1, "")`, `void kill() {`)
// is no call.
std::vector<SignalCall> signal_calls(const quelby::testing::JoinedStatement& statement) {
  static const quelby::testing::WordedPattern call{
      std::regex(R"((^|[^\w.>:]|::)(kill|killpg|tgkill|tkill|sigqueue|pidfd_send_signal)\s*\()"),
      {"kill", "sigqueue", "pidfd_send_signal"}};
  static const quelby::testing::WordedPattern by_number{
      std::regex(R"(\bsyscall\s*\(\s*(SYS_|__NR_)(kill|tgkill|tkill|rt_sigqueueinfo|rt_tgsigqueueinfo|pidfd_send_signal)\b)"),
      {"syscall"}};
  static const std::regex declared(R"(\b(\w+)\s*[&*]?\s+(::)?(kill|killpg|tgkill|tkill|sigqueue)\s*\($)");
  const std::string& code = statement.code;
  std::vector<SignalCall> calls;
  auto add = [&](const std::string& name, std::size_t open, bool through_syscall) {
    auto arguments = arguments_at(code, open);
    if (through_syscall && !arguments.empty()) arguments.erase(arguments.begin());
    // The signal is the second argument, a thread group's call's the third (after the thread).
    const std::size_t sent = name == "tgkill" || name == "rt_tgsigqueueinfo" ? 2 : 1;
    calls.push_back({name, arguments.empty() ? "" : trimmed(arguments[0]),
                     arguments.size() > sent ? trimmed(arguments[sent]) : ""});
  };
  if (call.may_match(code)) {
    for (std::sregex_iterator it(code.begin(), code.end(), call.pattern), end; it != end; ++it) {
      if (static_cast<std::size_t>(it->position(2)) >= statement.line_end) break;
      const std::size_t open = static_cast<std::size_t>(it->position() + it->length() - 1);
      std::smatch before;
      const std::string head = code.substr(0, open + 1);
      if (std::regex_search(head, before, declared) && before[1] != "return" && before[1] != "else") continue;
      add((*it)[2], open, false);
    }
  }
  if (by_number.may_match(code)) {
    for (std::sregex_iterator it(code.begin(), code.end(), by_number.pattern), end; it != end; ++it) {
      if (static_cast<std::size_t>(it->position()) >= statement.line_end) break;
      add((*it)[2], code.find('(', static_cast<std::size_t>(it->position())), true);
    }
  }
  return calls;
}

bool is_a_stop_or_resume(const std::string& signal) {
  static const std::regex stop_or_resume(R"(^SIG(STOP|CONT|TSTP|TTIN|TTOU)$)");
  return std::regex_match(signal, stop_or_resume);
}

bool is_a_stop(const std::string& signal) {
  static const std::regex stop(R"(^SIG(STOP|TSTP|TTIN|TTOU)$)");
  return std::regex_match(signal, stop);
}

// Whether the statement starting on a line stops a process or a group by a number: a call of the
// kill family naming a stop signal (also by syscall, also with its arguments on the lines after),
// or a script's kill of one on the line (`kill -STOP`, `kill -s TSTP`, perl's `kill 'STOP'`, by
// its number).
bool stops_by_a_number(const quelby::testing::JoinedStatement& statement, const std::string& line) {
  // A program in a text (a C or Perl one a test hands on) calls it too.
  static const std::regex in_text(R"((^|[^\w.>])(kill|killpg|tgkill|tkill|sigqueue)\s*\([^;]*\bSIG(STOP|TSTP|TTIN|TTOU)\b)");
  static const std::regex shell(R"(\bkill\s+(-s\s+|-)(SIG)?(STOP|TSTP|TTIN|TTOU|19|20|21|22)\b)");
  static const std::regex perl(R"(\bkill\s*\(?\s*(q\()?[\\'"]*-?(SIG)?(STOP|TSTP|TTIN|TTOU|19|20|21|22)[\\'")]*\s*,)");
  for (const auto& call : signal_calls(statement))
    if (call.call != "pidfd_send_signal" && is_a_stop(call.signal)) return true;
  const std::string code = quelby::testing::code_of(line);
  return code.find("kill") != std::string::npos && (std::regex_search(code, in_text) || std::regex_search(code, shell) ||
                                                     std::regex_search(code, perl));
}

// The lines (from 1) of a source at which a statement stops by a number.
std::vector<std::size_t> stops_in(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (stops_by_a_number(quelby::testing::statement_from(lines, n), lines[n])) found.push_back(n + 1);
  return found;
}

bool stops_by_a_number(const std::string& line) { return !stops_in({line}).empty(); }

TEST(ProcessHolds, TheReadingFindsEveryStopByANumber) {
  struct Case {
    std::string code;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {"  ASSERT_EQ(::kill(keeper, SIGSTOP), 0);", true},
      {"  if (kill (leader, SIGTSTP) != 0) return 12;", true},
      {"  ::killpg(group, SIGSTOP);", true},
      {"  ::kill(-group, SIGTTOU);", true},
      {"  \"kill -STOP $PPID; \"", true},
      {"  \"kill -s TSTP \" + std::to_string(pid)", true},
      {"  \"perl -e 'kill 19, $ARGV[0]'\"", true},
      {"  \"perl -e 'kill(q(STOP), $ARGV[0])'\"", true},
      {"  \"perl -e 'kill 9, $ARGV[0]'\"", false},
      {"  \"perl -e 'kill \\\"-STOP\\\", getppid'\"", true},
      {"  \"kill -19 $leader\"", true},
      {"  ASSERT_TRUE(held.signal(SIGSTOP));", false},
      {"  (void)job.signal_all(SIGSTOP);", false},
      {"  ::kill(pid, SIGKILL);", false},
      {"  ::kill(keeper, SIGCONT);", false},
      {"  \"kill -9 $PPID\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stops_by_a_number(c.code), c.flagged) << c.code;
  quelby::testing::expect_samples_read(
      stops_in, {
                    {"stops over lines and by syscall",
                     "  ASSERT_EQ(::kill(keeper,\n"
                     "                   SIGSTOP),\n"
                     "            0);\n"
                     "  (void)::syscall(SYS_kill, leader, SIGTSTP);\n"
                     "  ::syscall(__NR_tgkill, pid,\n"
                     "            tid, SIGSTOP);\n",
                     {1, 4, 5}},
                    {"resumes and kills over lines",
                     "  ::kill(keeper,\n"
                     "         SIGCONT);\n"
                     "  ::syscall(SYS_kill, pid,\n"
                     "            SIGKILL);\n",
                     {}},
                });
}

TEST(ProcessHolds, NoTestStopsAProcessByANumberButWhereItNamesTheOneMeant) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE),
      [](const fs::path& relative) {
        return quelby::testing::is_test_source(relative) && !relative.filename().string().ends_with("_guard_test.cpp");
      },
      stops_by_number,
      [](const fs::path&, const std::vector<std::string>& lines) { return stops_in(lines); }, 300,
      "a stop sent by a number that came round hangs another test (its launcher, its program, a fork of it) to its "
      "runner's limit: hold the process while its number is known to name it (testing::SignalledProcess::own_child "
      "or ::child_of, a started Process) and stop it through the hold, or list the place here with why its number "
      "names the one meant",
      quelby::testing::MatchIn::code);
}

// A test signals a process by its number only where the number is known to name it: through
// signal_own_child (a fork's own return, signalled only while it is a child not reaped yet),
// signal_own_childs_group, signal_if_still or signal_if_it_carries (a number from outside, held and
// checked first), a KillsAtExit, or a started Process's kill(). A plain kill by number (kill,
// killpg, tgkill, tkill, sigqueue, each also by syscall, its arguments on one line or several) is
// flagged unless it names this very process or sends signal 0 (a look, which signals nothing); a
// signal through a pidfd is flagged too, for the pidfd is as sure as the number it was opened by.
// Stops and resumes are read by the stops' own guard. The launcher has its own guard above.
const quelby::testing::AllowedPlaces plain_kills = {
    {{"testing/cell_runtime_stand_in/stand_in_main.cpp", "if (held >= 0 && ::getppid() == keeper) (void)::syscall(SYS_pidfd_send_signal"},
     "the stand-in's parent, held by a pidfd and found its parent still after: a parent is never reaped while "
     "its child lives, so the number named it at the open"},
    {{"testing/checked_signals.hpp", "pidfd_is_of_unreaped_child(pidfd) && ::syscall(SYS_pidfd_send_signal"},
     "a pidfd opened by the number, then found of a child of this process not reaped, right before the signal"},
    {{"platform/process_test.cpp", "(void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);"},
     "the group joiner's pidfd, opened by the number fork() returned before this process could reap it"},
    {{"platform/process_namespace_test.cpp", "(void)::syscall(SYS_pidfd_send_signal, stranger_pidfd, SIGKILL"},
     "the stranger's pidfd, opened by the number fork() returned before this process could reap it"},
    {{"testing/checked_signals.hpp", "::kill(child, signal) == 0;"},
     "where the kernel gives no pidfds: right after waitid found the number a child of this process not reaped"},
    {{"testing/checked_signals.hpp", "::kill(-leader, signal) == 0;"},
     "the group of this process's own child not reaped yet, found leading it: no other process can take its number"},
    {{"platform/process_namespace_test.cpp", "::kill(leader, SIGKILL);"},
     "inside a PID namespace of the test's own whose first process is this one, which reaps nothing of it "
     "before this kill: the number names only this test's processes"},
    {{"sorvaned/internal/dataplane_test.cpp", "::kill(engine, SIGKILL);"},
     "inside a PID namespace of the test's own, whose every number is this test's: the case makes the "
     "engine's number come round to a child of its own on purpose"},
};

// Whether the statement starting on a line signals a process by a plain number: a call of the
// kill family (also by syscall, also with its arguments on the lines after) by a number that is
// not this process's own (nor, for tkill, this thread's), with a signal that is no look and no stop
// or resume; and every signal sent through a pidfd, which is only as sure as the number it was
// opened by.
bool kills_by_a_plain_number(const quelby::testing::JoinedStatement& statement) {
  static const std::regex own_process(R"(^(::)?getpid\(\)$)");
  static const std::regex own_thread(R"(^(::)?gettid\(\)$|^(::)?syscall\(\s*SYS_gettid\s*\)$)");
  for (const auto& call : signal_calls(statement)) {
    if (call.target.empty() && call.call != "pidfd_send_signal") continue;  // `kill()`: a member of the same name
    if (call.signal == "0" || is_a_stop_or_resume(call.signal)) continue;
    if (call.call == "pidfd_send_signal") return true;
    if (call.call == "tkill" ? std::regex_match(call.target, own_thread) : std::regex_match(call.target, own_process))
      continue;
    return true;
  }
  return false;
}

// The lines (from 1) of a source at which a statement signals by a plain number.
std::vector<std::size_t> plain_kills_in(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (kills_by_a_plain_number(quelby::testing::statement_from(lines, n))) found.push_back(n + 1);
  return found;
}

bool kills_by_a_plain_number(const std::string& line) { return !plain_kills_in({line}).empty(); }

TEST(ProcessHolds, TheReadingFindsEveryKillByAPlainNumber) {
  struct Case {
    std::string code;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {"    ::kill(child, SIGKILL);", true},
      {"  if (!in_time) kill(member, SIGTERM);", true},
      {"    if (::kill(above, SIGKILL) != 0) return 17;", true},
      {"      ::kill(-child, SIGKILL);", true},
      {"  for (pid_t pid : processes_carrying(mark)) ::kill(pid, SIGKILL);", true},
      {"  ASSERT_EQ(::kill(std::stoi(read_file(dir / \"pid\")), SIGKILL), 0);", true},
      {"  ::sigqueue(other, SIGUSR1, value);", true},
      {"  ::tgkill(pid, tid, SIGTERM);", true},
      {"  ::kill(first,", true},
      {"  ::killpg(group, SIGKILL);", true},
      {"  (void)::syscall(SYS_kill, escaped, SIGKILL);", true},
      {"  syscall(__NR_kill, child, SIGTERM);", true},
      {"  ::syscall(SYS_tgkill, pid, tid, SIGKILL);", true},
      {"  ::syscall(SYS_rt_sigqueueinfo, pid, SIGUSR1, &info);", true},
      {"  (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);", true},
      {"  pidfd_send_signal(fd, SIGTERM, nullptr, 0);", true},
      {"  ::syscall(SYS_kill, ::getpid(), SIGTERM);", false},
      {"  ::syscall(SYS_tkill, ::gettid(), SIGUSR1);", false},
      {"  ::syscall(SYS_kill, pid, 0);", false},
      {"  ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0);", false},
      {"  if (::syscall(SYS_gettid) == tid) return;", false},
      {"        ::kill(::getpid(), SIGTERM);", false},
      {"  ::tgkill(getpid(), tid, SIGUSR1);", false},
      {"  return ::kill(pid, 0) == 0;", false},
      {"  ::kill(leader, SIGSTOP);", false},
      {"  (void)::kill(keeper, SIGCONT);", false},
      {"    quelby::testing::signal_own_child(child, SIGKILL);", false},
      {"  ASSERT_TRUE(process->kill(SIGKILL));", false},
      {"      owner.kill();", false},
      {"    const testing::ChildKillFault kill(1, \"\");", false},
      {"  void kill() {", false},
      {"  ::pthread_kill(writer, SIGPIPE);", false},
      {"  // ::kill(child, SIGKILL) would reach whatever took the number", false},
      {"  script << \"kill -9 $pid; kill($pid)\";", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kills_by_a_plain_number(c.code), c.flagged) << c.code;
  quelby::testing::expect_samples_read(
      plain_kills_in,
      {
          {"a call whose arguments go on over lines, taken at its first",
           "  ::kill(\n"
           "      child,\n"
           "      SIGKILL);\n"
           "  (void)::syscall(SYS_kill,\n"
           "                  escaped, SIGKILL);\n"
           "  ::sigqueue(other, SIGUSR1,\n"
           "             value);\n",
           {1, 4, 6}},
          {"looks, checked helpers and a stop over lines",
           "  ::kill(pid,\n"
           "         0);\n"
           "  quelby::testing::signal_own_child(child,\n"
           "                                   SIGKILL);\n"
           "  ::kill(keeper,\n"
           "         SIGSTOP);\n",
           {}},
      });
}

TEST(ProcessHolds, EveryKillByAPlainNumberInTestCodeIsListedWithWhyItNamesTheTestsOwn) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE),
      [](const fs::path& relative) {
        return is_read(relative) && !relative.generic_string().starts_with("testing/test_launcher/");
      },
      plain_kills, [](const fs::path&, const std::vector<std::string>& lines) { return plain_kills_in(lines); }, 300,
      "a number a test signals may name another test's process once its own ended and was reaped: signal a "
      "fork's own return through signal_own_child (or its group through signal_own_childs_group), a number "
      "from /proc, a file or a program through signal_if_still or signal_if_it_carries (held, then checked), "
      "or hold it in a KillsAtExit; list a plain kill here with why its number still names the test's own",
      quelby::testing::MatchIn::code);
}

}  // namespace
