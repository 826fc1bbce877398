// A program a test starts in a session or process group of its own is out of reach of what ends the
// test's other children: the runner that kills a test stuck at its limit, a job's end, a terminal's
// hang-up. Left running, it holds the test's output or files open, or sleeps for an hour beside the
// next tests of the suite. So every place a test (or test support, or a test script) makes a new
// session or group, or starts a program detached, is listed below with what ends what it started
// when the test passes, fails, or is killed outright; where it waits, it waits only while the test
// runs (`waits_until_the_test_ends`), and the test ends it by a pidfd, never by its pid again (which
// may be another program's by then) nor by its name. This test reads the tree's test sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Several entries below share this reason. It makes two promises, and an entry may use it only
// where both hold: the program waits no longer than the test runs, and a KillsAtExit holds it. A
// place where only one is true needs a text of its own. The pointer is set from a literal before
// any dynamic initialisation, so the table that copies it next can rely on it.
const char* const self_ending = "waits while the test runs (waits_until_the_test_ends), held by a KillsAtExit";

// Each entry is a path relative to the tree, a piece of the source line that makes the session or
// group, and what ends the program. No line number is kept, but a reworded source line needs its
// entry reworded too. The piece is source text quoted inside a C++ string, so its quotes and
// backslashes are escaped once more: a source line that reads "#!/bin/sh\necho with a written
// backslash and n is listed here with two backslashes before the n.
const quelby::testing::AllowedPlaces allowed = {
    // testing/test_launcher/leaves_a_child_main.cpp
    {{"testing/test_launcher/leaves_a_child_main.cpp", "::setsid();"},
     "the process the launcher's fixture leaves in a session of its own is what the launcher's tests check "
     "it ends; each test holds it in a KillsAtExit, and the launcher every test runs under ends it too"},
    // platform/process_test.cpp
    {{"platform/process_test.cpp", "stranger_options.new_process_group = true;"},
     "in a pid namespace of its own: killed with the namespace when its first process (the inner test) "
     "ends, and by its Process at the end"},
    {{"platform/process_test.cpp", "\"setsid \" + quelby::testing::waits_until_the_test_ends() + \" & echo $!\");"},
     self_ending},
    {{"platform/process_test.cpp", "\" & echo $!; read line\");"}, self_ending},
    {{"platform/process_test.cpp", "setpgrp(0, own($holder, \"NSpgid\")) or die \"setpgid: $!\";"},
     "a Perl program of the job that sleeps while its holder runs, held by a KillsAtExit"},
    {{"platform/process_test.cpp", "if (::getpgrp() == 0 && ::setpgid(0, 0) != 0) return 9;"},
     "the holder, a test child run as another account, which the test waits for; it leads a group only where "
     "its own has no id in its PID namespace"},
    {{"platform/process_test.cpp", "started = start_detached_process(options).has_value();"},
     "the test child given nothing to do: it ends at once"},
    {{"platform/process_test.cpp", "if (!start_detached_process(detached)) return 0;"},
     "the detached shell ends once it started its program and noted the pid; the program is its caller's"},
    {{"platform/process_test.cpp", "left_by_a_detached_shell(\"setsid \""}, self_ending},
    {{"platform/process_test.cpp", "\" setsid \" + quelby::testing::waits_until_the_test_ends(), folder"},
     self_ending},
    {{"platform/process_test.cpp", "exec setsid \" + quelby::testing::waits_until_the_test_ends());"}, self_ending},
    {{"platform/process_test.cpp", "\"setsid \" + quelby::testing::waits_until_the_test_ends() + \" & echo $!; exit 0\","},
     self_ending},
    {{"platform/process_test.cpp", "\"(setsid \" + quelby::testing::waits_until_the_test_ends()"}, self_ending},
    {{"platform/process_test.cpp", "ForkedHolder held(\"/usr/bin/setsid /usr/bin/\" + quelby::testing::waits_until_the_test_ends() +"}, self_ending},
    {{"platform/process_test.cpp", "\" & echo $!; kill -9 $PPID; exit 0\","}, self_ending},
    {{"platform/process_test.cpp", "\"/usr/bin/prlimit --pid $$ --rttime=200000:200000; setsid \" + quelby::testing::waits_until_the_test_ends() +"},
     self_ending},
    {{"platform/process_test.cpp", "start_script(*job, \"setsid \" + quelby::testing::waits_until_the_test_ends() + \" & echo $!; exit 0\");"},
     self_ending},
    {{"platform/process_test.cpp", "moved && ::setpgid(0, group) == 0 && (!limit || ::setrlimit(RLIMIT_RTTIME, &lowered) == 0) ? 'j' : 'n';"},
     "GroupJoiner: a forked child that dies with the test's thread (PR_SET_PDEATHSIG), ended and reaped "
     "through its pidfd"},
    {{"platform/process_test.cpp", "auto started = start_detached_process(options);"},
     "programs that cannot start: nothing runs"},
    {{"platform/process_test.cpp", "ASSERT_TRUE(start_detached_process(options));"},
     "a shell that notes its ids and execs list-fds, which ends at once"},
    // platform/process_attack_test.cpp
    {{"platform/process_attack_test.cpp", "\"setsid sh -c 'echo $$ >> \\\"$1\\\"; \" + waits + \"' sh \\\"$1\\\" &\\n\""},
     "a task program's leftover that waits while the test runs (waits_until_the_test_ends); what the task's end "
     "leaves is held by a KillsAtExit, which ends it"},
    // platform/service_start_attack_test.cpp
    {{"platform/service_start_attack_test.cpp", "{\"in-its-own-session\", \"setsid \" + waits + \" &\\necho $! > \\\"$PIDFILE\\\"\"},"},
     "a service program's leftover that waits while the test runs (waits_until_the_test_ends); held by a "
     "KillsAtExit as its id is read, and ended by the service's host once the program is gone"},
    // testing/checked_signals_test.cpp
    {{"testing/checked_signals_test.cpp", "(void)::setpgid(0, 0);"},
     "inside a PID namespace of its own, whose every process ends with its first process, which the test "
     "ends and reaps"},
    {{"testing/checked_signals_test.cpp", "(void)::setpgid(first, first);"},
     "the same child, made a group leader from the parent's side too (whichever runs first)"},
    {{"testing/checked_signals_test.cpp", "if (taker > 0) (void)::setpgid(taker, taker);"},
     "inside the same PID namespace; its parent ends and reaps it"},
    // platform/process_facts_test.cpp
    {{"platform/process_facts_test.cpp", "if (child > 0) (void)::setpgid(child, group == 0 ? child : group);"},
     "child_in_group: a forked child of the test that dies with the test's thread (PR_SET_PDEATHSIG), killed "
     "and reaped by the test as its own unreaped child"},
    {{"platform/process_facts_test.cpp", "ASSERT_EQ(::setpgid(children[\"left\"], children[\"left\"]), 0);"},
     "moves a child_in_group child, which dies with the test's thread"},
    {{"platform/process_facts_test.cpp", "ASSERT_EQ(::setpgid(children[\"moved\"], children[\"moved\"]), 0);"},
     "moves a child_in_group child, which dies with the test's thread"},
    {{"platform/process_facts_test.cpp", "ASSERT_EQ(::setpgid(children[\"late\"], group), 0);"},
     "moves a child_in_group child, which dies with the test's thread"},
    {{"platform/process_facts_test.cpp", "(void)::setpgid(0, 0);"},
     "inside a PID namespace of its own, whose first process ends once the test lets it go or is gone, taking "
     "every process of the namespace with it"},
    {{"platform/process_facts_test.cpp", "(void)::setpgid(first, first);"}, "the same process, from its parent"},
    {{"platform/process_facts_test.cpp", "(void)::setpgid(next, next);"},
     "a child_at_id child inside that PID namespace, ended with it"},
    {{"platform/process_facts_test.cpp", "if (::setpgid(0, group) != 0) ::_exit(100);"},
     "script_in_group: a forked child of the test that joins a child_in_group leader's group and dies with the "
     "test's thread (PR_SET_PDEATHSIG, kept across its exec), killed and reaped by the test"},
    {{"platform/process_facts_test.cpp", "if (child > 0) (void)::setpgid(child, group);"},
     "the same script_in_group child, from its parent"},
    {{"testing/stop_passing_tracer.hpp", "if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::setpgid(0, 0) != 0) ::_exit(2);"},
     "the tracer of the traced-member tests, a forked child of the test that dies with the test's thread and ends "
     "once the member it traces is gone"},
    {{"platform/process_facts_test.cpp", "if (::setpgid(0, 0) != 0) ::_exit(103);"},
     "leaving_member: a forked child of the test that dies with the test's thread (PR_SET_PDEATHSIG), killed "
     "and reaped by the test as its own unreaped child"},
    {{"platform/process_facts_test.cpp", "if (::setsid() < 0) ::_exit(103);"}, "the same leaving_member child"},
    // platform/process_namespace_test.cpp
    {{"platform/process_namespace_test.cpp",
      "\"setsid sleep 100000 & echo $!; (sleep 100000 & echo $!); echo started; exec sleep 100000\";"},
     "inside a PID namespace of its own, whose first process ends once the test lets it go or is gone (its "
     "release pipe closes), taking every process of the namespace with it"},
    // platform/scheduled_tasks_test.cpp
    {{"platform/scheduled_tasks_test.cpp", "options.new_process_group = true;"},
     "the bystander: sleep 60, a child of the test held by its Process, ends by itself within a minute"},
    {{"platform/scheduled_tasks_test.cpp", "\"-c &quot;setsid \" + wait + \" &amp; echo $! &gt; \""}, self_ending},
    {{"platform/scheduled_tasks_test.cpp", "(waits ? \"exec setsid \" + wait : \"exit 0\")"}, self_ending},
    {{"platform/scheduled_tasks_test.cpp", "\"setsid \" + waits_in_a_definition() + \" &amp; echo $! &gt;&gt; \""},
     self_ending},
    // sorvaned/cmd/run_test.cpp
    {{"sorvaned/cmd/run_test.cpp", "options.new_process_group = true;"},
     "sorvaned and its unshared peers: children of the test held by a Process and a Reaper, which stops "
     "them at the scope's end"},
    {{"sorvaned/cmd/run_test.cpp", "\"#!/bin/sh\\necho 'SSH-2.0-greeter'\\nsetsid \" << wait"}, self_ending},
    {{"sorvaned/cmd/run_test.cpp", "::setpgid(0, 0);"},
     "sorvaned started without socket diagnostics: a child of the test, unreaped until its scope ends, whose "
     "group (the daemon and its engine) EndedWithTheTest kills and reaps however the test ends"},
    // host/
    {{"host/common/command_runner_test.cpp", "script(\"escaper\", \"setsid sh -c 'exec \""}, self_ending},
    {{"host/common/command_runner_test.cpp", "\"setpgrp(0, own($holder, 'NSpgid')) or die;\\n\""},
     "a Perl program that sleeps while its holder runs; ended by the run under test, else by a pidfd "
     "taken while it is still perl"},
    {{"host/packs/voice_supervisor_test.cpp", "if (::setpgid(0, *bundle.group()) != 0) ::_exit(1);"},
     "a forked child of the test that serves one connection, then pauses: killed and reaped by the test"},
    {{"host/update/update_runner_test.cpp", "stray.new_process_group = true;"},
     "sleep 600, a child of the test held by its Process: the runner under test ends it"},
    {{"publisher/direct_program_test.cpp", "browser_options.new_process_group = true;"},
     "the browser, whose helpers go with its group: KillBrowser ends the group and its Process"},
    // testing/
    {{"testing/misbehaving_tool.hpp", "body = \"setsid \" + waits_until_the_test_ends()"},
     "waits while the test runs; MisbehavingTool ends it through a pidfd taken while it is still tail"},
    {{"testing/kills_at_exit_test.cpp", "options.args = {\"-c\", \"setsid \" + command + \" & echo $!\"};"},
     "the cases' leftovers: each waits while the test (or the sleep that stands for it) runs, held by a "
     "KillsAtExit"},
    {{"testing/alone_in_own_process.hpp", "options.new_process_group = true;"},
     "a test run again in a process of its own, waited for before the helper returns: at its limit the whole "
     "group is ended (what the run started with it), and what a run that ended by itself left is the launcher's "
     "to end"},
    {{"testing/pipe_daemon.cpp", "child.new_process_group = true;"},
     "the foreign pipe server, a child of the test held by its Process: stop() ends it"},
    {{"testing/forked_child_test.cpp", "EXPECT_TRUE(machine_can([] { return ::setsid() >= 0; }));"},
     "a forked child that makes a session and ends at once"},
    {{"testing/forked_child.cpp", "if (::setpgid(0, 0) != 0 || !prepare()) ::_exit(prepare_failed);"},
     "run_in_forked_child_until's child leads a group of its own: waited for before the helper returns, and "
     "at its limit the whole group is killed (the child, unreaped, keeps the group's number its own)"},
    {{"testing/forked_child.cpp", "(void)::setpgid(pid, pid);"},
     "the same group, made from the parent's side too, so that it exists before it may be killed"},
    // scripts/tests/ (the shell tests)
    {{"scripts/tests/demo_state_test.sh", "setsid bash -c \"sleep 603 &"},
     "the stand-in demo's program and its helper, ended by the next demo under test; what a failed check "
     "left, the test's trap ends as found (end_processes: pid and start, through a pidfd)"},
    {{"scripts/tests/demo_stop_test.sh", "setsid sleep 3600 9>&- &"},
     "the stand-in's program, ended by the demo's own stop (end_processes) under test"},
    {{"scripts/tests/demo_stop_test.sh", "setsid sleep 3600 9>&- & app=$!"},
     "killed by the test's own background subshell at once"},
    {{"scripts/tests/demo_stop_test.sh", "setsid true 9>&- & app=$!"}, "ends at once"},
    {{"scripts/tests/demo_stop_test.sh", "QUELBY_MACHINE_ROOT=\"$2\" setsid sleep 3601"},
     "ended by the demo's ending of what an earlier demo left (under test)"},
    {{"scripts/tests/demo_stop_test.sh", "QUELBY_MACHINE_ROOT=\"$root\" setsid sleep 3601"},
     "the newcomer of a pid space of its own: ends with that pid space"},
};

// Whether a source line (its code: comments cut) makes a session or a process group of its own, or
// starts a program detached.
bool makes_a_session_or_group(const std::string& code) {
  // Static, so the expression is compiled once and not for each line of the tree. setsid counts
  // only as a whole word: setsidish fails on the letter after it. The written \n is allowed before
  // it because in "#!/bin/sh\nsetsid sleep" the character just before setsid is the letter n,
  // which the word boundary alone would refuse. The two raw strings join into one expression, and
  // the bar ending the first separates setpgrp from start_detached_process. Each alternative
  // contains one of the plain words listed after it (os.setsid has setsid), so a new form needs
  // its word there as well.
  static const quelby::testing::WordedPattern forms{
      std::regex(R"((^|[^A-Za-z0-9_]|\\n)setsid([^A-Za-z0-9_]|$)|new_process_group\s*=\s*true|setpgid\s*\(|setpgrp|)"
                 R"(start_detached_process\s*\(|start_new_session|os\.setsid|detached:\s*true)"),
      {"setsid", "new_process_group", "setpgid", "setpgrp", "start_detached_process", "start_new_session",
       "detached"}};
  // Text inside string literals is deliberately still part of the code here, since a C++ test
  // starts most of its sessions from a shell command in a string: start_script(job, "setsid sleep
  // 600 & echo $!") has to be found.
  return forms.in(code);
}

// The extension is tried first, so a .sh path is settled by its name and the file need not exist.
// Other paths count only when their first component is scripts and the file under QUELBY_TREE is
// found to be a shell script, which covers scripts without an extension. The begin and end
// comparison keeps an empty path from being dereferenced. The path must be relative to the tree:
// an absolute one would have the root as its first component and never match scripts.
bool is_shell(const fs::path& relative) {
  return relative.extension() == ".sh" || (relative.begin() != relative.end() && *relative.begin() == "scripts" &&
                                           quelby::testing::is_shell_script(fs::path(QUELBY_TREE) / relative));
}

// The code of a line: for a shell script a line that is a comment has none; for C++ a trailing
// comment is cut.
std::string code_of_line(const fs::path& relative, const std::string& line) {
  // This branch takes all that is not shell, so the Python and JavaScript tests accepted by
  // is_test_code pass through the same cutting as C++.
  if (!is_shell(relative)) return quelby::testing::code_of(line);
  // Indentation is skipped so that an indented comment is known by its first visible character: in
  // "  # setsid sleep 1 &" that is index 2, the #.
  const auto first = line.find_first_not_of(" \t");
  // The npos test has to come first, because a blank line has no character to index. Blank and
  // comment lines become empty text, in which no form can match. Any other shell line is kept
  // whole, including whatever follows a later #, so a setsid named in a trailing shell comment
  // counts as code.
  return first == std::string::npos || line[first] == '#' ? std::string() : line;
}

// Test code: a test, test support or a test script; the guards over the tree read texts and start
// nothing, so their cases are not places.
bool is_test_code(const fs::path& relative) {
  // The name alone decides by suffix, while the whole path is needed further down to tell which
  // folder the file is in.
  const std::string name = relative.filename().string();
  // This comes before every accepting rule, so that nothing below can let a guard back in. This
  // very file is an example: its table and its cases are full of setsid and setpgid, and reading
  // them would report each as a new place.
  if (name.ends_with("_guard_test.cpp")) return false;
  // The generic form has forward slashes on every platform, which the prefix and folder
  // comparisons below depend on.
  const std::string text = relative.generic_string();
  // The answer for scripts/tests/ is final: a file there that is neither shell nor Python, such as
  // a data file, is left out and does not go on to the rules below.
  if (text.starts_with("scripts/tests/")) return is_shell(relative) || relative.extension() == ".py";
  // C++ sources are left to is_test_source; Python and JavaScript tests are known by their
  // suffixes. The node_modules condition belongs to the suffix rule only, and keeps the tests that
  // installed packages bring along from being taken for the project's own.
  return quelby::testing::is_test_source(relative) ||
         ((name.ends_with("_test.py") || name.ends_with(".test.js") || name.ends_with(".test.mjs")) &&
          text.find("node_modules") == std::string::npos);
}

// This checks the reading itself on made-up lines, apart from the tree. It matters most for forms
// that no listed place uses, such as start_new_session=True and detached: true: if the pattern
// stopped knowing them, the comparison with the table would not show it.
TEST(TestSessions, TheReadingFindsEveryFormOfANewSessionOrGroup) {
  struct Case {
    std::string code;
    bool flagged;
  };
  // Raw strings keep each case as it stands in a source file. In the third one \n is a backslash
  // and an n; in an ordinary string it would be a real line break, which already counts as a word
  // boundary, and the pattern's own alternative for the written form would go untested. The
  // unflagged cases are near misses: the option set to false, a longer identifier that begins with
  // setsid, and a line with no form at all.
  const std::vector<Case> cases = {
      {R"(auto shell = start_script(job, "setsid sleep 600 & echo $!");)", true},
      {R"(setsid sleep 3600 9>&- &)", true},
      {R"(  out << "#!/bin/sh\nsetsid sleep 606 &\n";)", true},
      {R"(  if (::setsid() < 0) ::_exit(1);)", true},
      {R"(  options.new_process_group = true;)", true},
      {R"(  ::setpgid(0, 0);)", true},
      {R"(setpgrp(0, 0) or die;)", true},
      {R"(  ASSERT_TRUE(start_detached_process(options));)", true},
      {R"(    subprocess.Popen(args, start_new_session=True))", true},
      {R"(  spawn(cmd, args, { detached: true });)", true},
      {R"(  options.new_process_group = false;)", false},
      {R"(  const bool setsidish = true;)", false},
      {R"(  Job job;)", false},
  };
  // The streamed text names the line that was judged wrongly, and as EXPECT does not stop the
  // test, one run shows every failing case.
  for (const auto& c : cases) EXPECT_EQ(makes_a_session_or_group(c.code), c.flagged) << c.code;
  // The file does not exist and need not: the .sh extension alone makes the path a shell script.
  EXPECT_EQ(code_of_line("scripts/tests/x_test.sh", "  # setsid sleep 1 &"), "");
  // Only the comment goes, while the two blanks before it stay, hence the trailing blanks in the
  // expected text. The path begins with platform, so is_shell says no without opening a file.
  EXPECT_EQ(code_of_line("platform/x_test.cpp", "  Job job;  // not setsid"), "  Job job;  ");
}

// This is the comparison with the real tree: is_test_code picks the files, code_of_line reduces
// each line to its code, makes_a_session_or_group judges it, and what is found is held against the
// table. A test that adds a session or group therefore fails here until its place is listed.
TEST(TestSessions, EveryNewSessionOrGroupATestMakesIsListedWithWhatEndsIt) {
  // The table is handed over twice, here for the reading and again for the verdict below; both
  // must get the same one, or places would be matched against one list and judged by another.
  const auto reading = quelby::testing::read_sources(
      fs::path(QUELBY_TREE), is_test_code, allowed,
      [](const fs::path& relative, const std::vector<std::string>& lines) {
        // A line enters once however many forms it holds, and a file with none gives an empty
        // list.
        std::vector<std::size_t> found;
        for (std::size_t n = 0; n < lines.size(); ++n)
          if (makes_a_session_or_group(code_of_line(relative, lines[n]))) found.push_back(n + 1);
        return found;
      },
      quelby::testing::MatchIn::code);
  // A reading that found no files would also find no unlisted place. The floor catches a wrong
  // tree path or a filter that lets too little through; exactly 300 files already fails. It is a
  // lower bound and not a count to keep up to date.
  EXPECT_GT(reading.files, 300u);
  // The advice is what someone who adds a place gets to read, so it gives the remedies in order:
  // end with the test, be held by a pidfd, and only then be listed.
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "a program a test starts in a session or group of its own must end with the test, however the "
      "test ends: let it wait only while the test runs (waits_until_the_test_ends), hold it in a "
      "KillsAtExit (a pidfd, never its pid again), and list the place here with what ends it");
}

}  // namespace
