#include "host/common/command_runner.hpp"
#include "host/foundation/unicode.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "host/common/recording_app.hpp"
#include "host/common/shell_helpers.hpp"
#include "platform/process.hpp"
#include "testing/eventually.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/misbehaving_tool.hpp"
#include "testing/other_account.hpp"
#include "testing/child_program.hpp"
#include "testing/pipe_names_around_an_end.hpp"
#include "testing/test_fork.hpp"
#include "platform/trusted_paths.hpp"

#include <nlohmann/json.hpp>

namespace quelby::common {
namespace {
namespace fs = std::filesystem;

class CommandRunnerTest : public testing::MachineRootTest {
 protected:
  // A shell script at <root>/bin/<name>, made executable.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path dir = root() / "bin";
    fs::create_directories(dir);
    fs::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> lines_of(const test::RecordingApp& app) {
    std::vector<std::string> lines;
    for (const auto& event : app.events()) {
      EXPECT_EQ(event.name, "setup://log");
      lines.push_back(event.payload);
    }
    return lines;
  }
  test::RecordingApp app;
};

TEST_F(CommandRunnerTest, FailureTextsAndClasses) {
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"quiet", "exit 3", "job failed: "},
      {"curl", "exit 6", "job failed:  [host_error:network]"},
      {"full", "echo 'write: No space left on device' >&2; exit 1",
       "job failed: write: No space left on device [host_error:disk_full]"},
      {"full-rust", "echo 'copy: disk (os error 28)'; exit 1", "job failed: copy: disk (os error 28) [host_error:disk_full]"},
  };
  for (const auto& c : cases) {
    auto result = run_program(&app, "test", script(c.name, c.body).string(), {}, "job");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
}

TEST_F(CommandRunnerTest, KeepsOnlyTheLastFortyLinesAndSixHundredCharacters) {
  auto path = script("many", "i=1; while [ $i -le 100 ]; do echo \"line $i ..............................\"; "
                             "i=$((i+1)); done; exit 2");
  auto result = run_program(&app, "many", path.string(), {}, "many lines");
  ASSERT_FALSE(result);
  std::string prefix = "many lines failed: ";
  ASSERT_TRUE(result.error().starts_with(prefix));
  std::string tail = result.error().substr(prefix.size());
  // At most 600 characters with the cut's mark; the run the cut fell in is not kept in part.
  const std::string mark = "\xE2\x80\xA6";
  ASSERT_TRUE(tail.starts_with(mark)) << tail;
  EXPECT_LE(foundation::scalar_count(tail), 600u);
  EXPECT_GT(foundation::scalar_count(tail), 560u);
  EXPECT_TRUE(tail.substr(mark.size()).starts_with(" ") || tail.substr(mark.size()).starts_with("\n") ||
              tail.substr(mark.size()).starts_with("line ")) << tail.substr(0, 40);
  EXPECT_TRUE(tail.ends_with("line 100 .............................."));
  EXPECT_EQ(tail.find("line 60 "), std::string::npos);
  // Every line still reached the setup log as it came.
  EXPECT_EQ(lines_of(app).size(), 100u);
}

TEST_F(CommandRunnerTest, ForwardsTrimmedLinesAndSkipsNoise) {
  auto path = script("noise",
                     "printf 'first  \\r\\n'; printf '   \\n'; "
                     "echo 'warning: Failed to patch the install name of the dynamic library x'; "
                     "echo 'to stderr' >&2; printf 'no newline at end'");
  ASSERT_TRUE(run_program(&app, "lume", path.string(), {}, "noise"));
  // The two streams interleave in arrival order.
  auto lines = lines_of(app);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"line":"first","step":"lume"})",
                                             R"({"line":"no newline at end","step":"lume"})",
                                             R"({"line":"to stderr","step":"lume"})"}));
  std::vector<std::string> kept = setup_log_lines();
  EXPECT_NE(std::find(kept.begin(), kept.end(), "[lume] first"), kept.end());
}

TEST_F(CommandRunnerTest, StandardErrorWithExitZeroSucceeds) {
  auto path = script("warns", "echo 'just a warning' >&2; exit 0");
  EXPECT_TRUE(run_program(&app, "w", path.string(), {}, "warns"));
}

TEST_F(CommandRunnerTest, ANonUtf8LineDoesNotStopTheReader) {
  // After the broken line the program writes much more than a pipe holds; a reader that gave up
  // would make it fail on a closed pipe (or block forever).
  auto path = script("bytes",
                     "printf 'before\\n\\377\\376 broken\\n'; "
                     "i=0; while [ $i -lt 3000 ]; do echo \"after $i xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"; "
                     "i=$((i+1)); done; exit 4");
  auto result = run_program(&app, "b", path.string(), {}, "bytes");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().ends_with("after 2999 xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx")) << result.error();
  auto lines = lines_of(app);
  ASSERT_EQ(lines.size(), 3002u);
  EXPECT_EQ(lines[1], "{\"line\":\"\xEF\xBF\xBD\xEF\xBF\xBD broken\",\"step\":\"b\"}");
}

TEST_F(CommandRunnerTest, MissingProgramFailsAtOnce) {
  auto result = run_program(&app, "x", (root() / "nowhere" / "tool").string(), {}, "install");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "install: failed to start " + (root() / "nowhere" / "tool").string() +
                                ": The system cannot find the file specified. (os error 2)");
  EXPECT_TRUE(app.events().empty());
  auto by_name = run_program(&app, "x", "quelby-no-such-program", {}, "install");
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(),
            "install: failed to start quelby-no-such-program: The system cannot find the file specified. (os error 2)");
}

TEST_F(CommandRunnerTest, EnvironmentAndArguments) {
  auto path = script("env", "echo \"$TERM|$LC_ALL|$LANG|$EXTRA|$1|$2\"");
  ASSERT_TRUE(run_command(&app, "e", path.string(), {"a b", "c"}, "env",
                          {{"LANG", "de_DE.UTF-8"}, {"EXTRA", "1"}, {"EXTRA", "2"}}));
  auto lines = lines_of(app);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"line":"xterm-256color|C|de_DE.UTF-8|2|a b|c","step":"e"})");
}

TEST_F(CommandRunnerTest, RunnableFiles) {
  fs::path text = root() / "notes.txt";
  std::ofstream(text) << "plain";
  EXPECT_EQ(check_runnable_file(text), "can be run");
  EXPECT_EQ(check_runnable_file(root()), "cannot be run: not an executable file");
  EXPECT_EQ(check_runnable_file(root() / "missing"),
            "cannot be run: The system cannot find the file specified. (os error 2)");
}

TEST_F(CommandRunnerTest, CapturedRunsAndTimeLimits) {
  auto path = script("talk", "echo out; echo err >&2; echo \"$LC_ALL\"; exit 5");
  auto run = run_captured(path.string(), {}, quelby::testing::eventually_limit);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->has_value());
  EXPECT_EQ((*run)->status.code, 5);
  EXPECT_EQ((*run)->standard_output, "out\nC\n");
  EXPECT_EQ((*run)->standard_error, "err\n");

  auto slow = run_captured(script("slow", "sleep 30").string(), {}, std::chrono::milliseconds(200));
  ASSERT_TRUE(slow);
  EXPECT_FALSE(slow->has_value());
  EXPECT_FALSE(run_captured((root() / "missing").string(), {}, quelby::testing::eventually_limit));
}

// A pipe goes with its server; a socket's name outlives it. A program run here that bound a pipe
// name and left it (it ended by itself, it ended and its leftovers were ended, or it ran out of
// time and was ended) leaves no such name once the run returns; a name made before the run stays.
TEST_F(CommandRunnerTest, ARunLeavesNoNameOfThePipesItsProgramBound) {
  struct Way {
    const char* said;
    bool hangs;
    bool end_leftovers;
  };
  const Way ways[] = {{"ended by itself", false, false},
                      {"ended, and its leftovers with it", false, true},
                      {"out of time", true, false}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.said);
    quelby::testing::PipeNamesAroundAnEnd names;
    ASSERT_TRUE(names.ready());
    const std::string left = std::string("left-by-a-run-") + (way.hangs ? "timed-out" : way.end_leftovers ? "ended" : "done");
    quelby::testing::ChildCommands commands;
    commands.listen_at(names.folder().string(), left).print("bound");
    if (way.hangs) commands.hang();
    // A program out of time says nothing back: its name is seen while it runs.
    std::atomic<bool> seen{false};
    std::atomic<bool> returned{false};
    std::thread watcher([&] {
      seen = quelby::testing::eventually([&] {
        std::error_code ec;
        return returned || fs::exists(fs::symlink_status(names.folder() / left, ec));
      }) && !returned;
    });
    auto run = run_captured(quelby::testing::test_child_path().string(), commands.args(),
                            way.hangs ? std::chrono::milliseconds(2000) : quelby::testing::eventually_limit, 1 << 20,
                            std::nullopt, way.end_leftovers);
    returned = true;
    watcher.join();
    ASSERT_TRUE(run) << run.error().text();
    if (way.hangs) {
      EXPECT_FALSE(run->has_value());
      ASSERT_TRUE(seen) << "the program bound no name within its time";
    } else {
      ASSERT_TRUE(run->has_value());
      ASSERT_EQ((*run)->standard_output, "bound\n");
    }
    EXPECT_EQ(names.differences_after_the_end({left}), "");
  }
}

// An output longer than the cap is kept from a line's start (its tail) or to a line's end (its
// head): a line the cap fell inside is not kept in part, where it would start with the last few
// characters of a secret or end with its first.
TEST_F(CommandRunnerTest, ACappedOutputKeepsWholeLines) {
  struct Case {
    const char* what;
    std::string output;
    std::size_t cap;
    KeptOutput kept;
    std::string expected;
  };
  const std::string key = "Kq7rVw2LmZ9xK4tBn8pYcE1a";
  const std::string lines = "first line\nkey " + key + "\nlast line\n";
  const std::vector<Case> cases = {
      {"tail cut inside a line", lines, 20, KeptOutput::tail, "last line\n"},
      {"tail cut at a line's start", lines, 10, KeptOutput::tail, "last line\n"},
      {"tail of one line longer than the cap, read in many pieces", std::string(300000, 'x') + "Bn8pY\nend\n", 1000,
       KeptOutput::tail, "end\n"},
      {"head cut inside a line", lines, 20, KeptOutput::head, "first line\n"},
      {"head of one line longer than the cap", "key " + key + "\n", 10, KeptOutput::head, "key "},
      {"head within the cap", lines, 100, KeptOutput::head, lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = root() / "output.txt";
    std::ofstream(out, std::ios::binary) << c.output;
    platform::ProcessOptions options;
    options.program = "/bin/cat";
    options.args = {out.string()};
    auto run = run_captured_process(std::move(options), quelby::testing::eventually_limit, c.cap, true, c.kept);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->has_value());
    EXPECT_EQ((*run)->standard_output, c.expected);
  }
}

// A program that starts a descendant in a session of its own, which keeps the output pipes open,
// must neither hold up the answer past the time limit or the program's end nor outlive what the
// caller asked for.
TEST_F(CommandRunnerTest, ATimeLimitHoldsForEverythingTheProgramStarted) {
  const fs::path pid_file = root() / "escaped.pid";
  struct Case {
    std::string label;
    std::string ending;  // how the program itself goes on after starting the descendant
    std::chrono::milliseconds limit;
    bool end_leftovers;
    bool answered;       // a result (not a time-out)
    bool escaped_lives;  // the descendant still runs after the call
  };
  const Case cases[] = {
      {"runs out of time", "exec sleep 600", std::chrono::milliseconds(300), false, false, false},
      {"ends, leftovers ended", "echo done", std::chrono::seconds(60), true, true, false},
      {"ends, leftovers kept", "echo done", std::chrono::seconds(60), false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(pid_file);
    const auto program = script("escaper", "setsid sh -c 'exec " + quelby::testing::waits_until_the_test_ends() + "' & echo $! > " + pid_file.string() + "; " +
                                               c.ending);
    auto call = std::async(std::launch::async, [&] { return run_captured(program.string(), {}, c.limit, 1 << 20, std::nullopt, c.end_leftovers); });
    // The descendant holds the pipes for ten minutes: a call that waits for them is stopped here
    // by ending it, so that the test reports rather than hangs.
    pid_t escaped = 0;
    (void)quelby::testing::eventually(
        [&] {
          std::ifstream(pid_file) >> escaped;
          return escaped > 0;
        },
        quelby::testing::eventually_limit, std::chrono::milliseconds(10));
    ASSERT_GT(escaped, 0);
    auto ends_the_escaped = quelby::testing::KillsAtExit::told_waiter(escaped);
    const bool returned = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!returned) ends_the_escaped.kill_now();
    auto run = call.get();
    EXPECT_TRUE(returned) << "the call waited for what the program left behind";
    ASSERT_TRUE(run);
    ASSERT_EQ(run->has_value(), c.answered);
    if (c.answered) {
      EXPECT_TRUE((*run)->status.success());
      EXPECT_EQ((*run)->standard_output, "done\n");
    }
    EXPECT_EQ(ends_the_escaped.runs(), c.escaped_lives) << "escaped " << escaped;
  }
}

// A step is answered only once its output ended: one that ends at once but leaves a program holding
// its output is not done at its limit, and is answered as not finished (never as a success), with
// what it left ended. One that failed by itself is answered with its failure, which is what happened.
TEST_F(CommandRunnerTest, AStepWhoseLeftoverHoldsItsOutputPastTheLimitIsNotFinished) {
  // The failure's tail joins the two streams' lines in the order their readers took them, which
  // no one fixes: each line is looked for on its own.
  struct Case {
    const char* name;
    const char* exit;
    const char* error;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"done", "exit 0", "leaver: did not finish within 2 seconds", {}},
      {"failed", "echo broken >&2; exit 3", "leaver failed: ", {"started", "broken"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pid_file = root() / (std::string(c.name) + ".pid");
    const auto program = script(std::string("leaver-") + c.name,
                                quelby::testing::waits_until_the_test_ends() + " & echo $! > " + pid_file.string() +
                                    "; echo started; " + c.exit);
    auto call = std::async(std::launch::async, [&] {
      return run_command(&app, "leave", program.string(), {}, "leaver", {}, std::chrono::milliseconds(1500));
    });
    pid_t leftover = 0;
    ASSERT_TRUE(quelby::testing::eventually([&] {
      std::ifstream(pid_file) >> leftover;
      return leftover > 0;
    }));
    auto ends_the_leftover = quelby::testing::KillsAtExit::told_waiter(leftover);
    const bool returned = call.wait_for(quelby::testing::eventually_limit) == std::future_status::ready;
    if (!returned) ends_the_leftover.kill_now();
    ASSERT_TRUE(returned) << "the step's answer waited for its leftover past the limit";
    auto ran = call.get();
    ASSERT_FALSE(ran) << "a step whose output was still held at its limit was answered as done";
    if (c.lines.empty()) {
      EXPECT_EQ(ran.error(), c.error);
    } else {
      EXPECT_TRUE(ran.error().starts_with(c.error)) << ran.error();
      std::vector<std::string> said;
      std::istringstream tail(ran.error().substr(std::string_view(c.error).size()));
      for (std::string line; std::getline(tail, line);) said.push_back(line);
      std::sort(said.begin(), said.end());
      std::vector<std::string> wanted = c.lines;
      std::sort(wanted.begin(), wanted.end());
      EXPECT_EQ(said, wanted) << ran.error();
    }
    EXPECT_TRUE(quelby::testing::eventually([&] { return !ends_the_leftover.runs(); }))
        << "what the step left holding its output runs on";
  }
}

// A step that breaks the way a buggy tool does is answered at its limit as not finished, never as
// done and never after waiting for it, and nothing it started runs on: one that never ends, prints
// without end, leaves a child holding its output, ignores the end signal, closes its output and
// opens it elsewhere, or leaves a child that holds its output and ignores the end signal.
TEST_F(CommandRunnerTest, AStepThatBreaksIsAnsweredNotFinishedAtItsLimitWithNothingItStartedLeft) {
  const fs::path folder = root() / "bin";
  fs::create_directories(folder);
  std::vector<std::pair<std::string, quelby::testing::MisbehavingTool>> tools;
  for (const auto how : quelby::testing::every_misbehaviour)
    tools.emplace_back(quelby::testing::misbehaviour_name(how),
                       quelby::testing::write_misbehaving_tool(folder, how, "tool-" + std::to_string(tools.size())));
  // The tools the shared kinds do not cover; each writes the pid of what it leaves where LEFT says.
  const std::string waits = quelby::testing::waits_until_the_test_ends();
  const std::pair<const char*, std::string> scripts[] = {
      {"ignores the end signal", "trap '' TERM INT HUP\necho $$ > LEFT\nexec " + waits},
      {"closes its output and opens it elsewhere",
       "echo $$ > LEFT\necho started\nexec >/dev/null 2>/dev/null\nexec " + waits},
      {"leaves a child that holds its output and ignores the end signal",
       "(trap '' TERM INT HUP; exec " + waits + ") &\necho $! > LEFT\necho done\nexit 0"},
  };
  for (const auto& [what, script] : scripts) {
    const std::string name = "tool-" + std::to_string(tools.size());
    quelby::testing::MisbehavingTool tool{folder / name, folder / (name + ".left")};
    tool.left_program = "tail";
    std::string body = script;
    body.replace(body.find("LEFT"), 4, "'" + tool.left_file.string() + "'");
    std::ofstream(tool.program) << "#!/bin/sh\n" << body << "\n";
    ::chmod(tool.program.c_str(), 0755);
    tools.emplace_back(what, std::move(tool));
  }
  for (const auto& [what, tool] : tools) {
    SCOPED_TRACE(what);
    auto ran = quelby::testing::call_within(tool, [&] {
      return run_command(&app, "broken", tool.program.string(), {}, "broken tool", {}, std::chrono::seconds(2));
    });
    ASSERT_TRUE(ran.returned_in_time) << "the step's answer waited past its limit";
    ASSERT_FALSE(ran.result) << "a step that did not finish was answered as done";
    EXPECT_EQ(ran.result.error(), "broken tool: did not finish within 2 seconds");
    EXPECT_TRUE(quelby::testing::leftover_ended(tool)) << "what the step started runs on";
  }
}

// Whatever PATH the host runs with, a program it starts (and every helper that program looks up)
// finds only folders of this account or root that nobody else may write to: never the working
// folder (an empty or relative entry), a folder open to everybody, or another account's folder.
TEST_F(CommandRunnerTest, EveryProgramGetsAPathOfTrustedFoldersOnly) {
  const fs::path own = root() / "own-bin";
  const fs::path open = root() / "open-bin";
  const fs::path theirs = root() / "their-bin";
  for (const auto& folder : {own, open, theirs}) fs::create_directories(folder);
  ::chmod(own.c_str(), 0755);
  ::chmod(open.c_str(), 0777);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chown(theirs.c_str(), quelby::testing::other_account_uid, quelby::testing::other_account_uid), 0);
  }
  const std::string defaults = platform::trusted_search_path(platform::default_search_path);
  struct Case {
    std::string path;
    std::string expected;
  };
  std::vector<Case> cases{
      {own.string() + ":/usr/bin", own.string() + ":/usr/bin"},
      {":" + own.string() + "::.:bin:" + open.string() + ":/usr/bin:" + own.string() + ":", own.string() + ":/usr/bin"},
      {open.string(), defaults},
      {"", defaults},
  };
  if (as_root) cases.push_back({theirs.string() + ":/usr/bin", "/usr/bin"});
  const fs::path printer = script("print-path", "printf '%s' \"$PATH\"");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    quelby::testing::ScopedEnv path("PATH", c.path);
    auto inherited = run_captured(printer.string(), {}, quelby::testing::eventually_limit);
    ASSERT_TRUE(inherited && inherited->has_value());
    EXPECT_EQ((*inherited)->standard_output, c.expected);
    auto given = run_captured(printer.string(), {}, quelby::testing::eventually_limit, 1 << 20,
                              platform::EnvironmentList{{"PATH", c.path}});
    ASSERT_TRUE(given && given->has_value());
    EXPECT_EQ((*given)->standard_output, c.expected);
    test::RecordingApp shown;
    ASSERT_TRUE(run_command(&shown, "p", printer.string(), {}, "path", {{"PATH", c.path}}));
    ASSERT_EQ(shown.events().size(), 1u);
    EXPECT_EQ(shown.events()[0].payload, nlohmann::json({{"line", c.expected}, {"step", "p"}}).dump());
  }
}

// A timed run of a program that joins this process's group, kills its keeper and runs on, as an
// account that may make no control group: the answer comes once the limit has passed, and the
// program is ended.
TEST_F(CommandRunnerTest, ATimedRunEndsAProgramThatKilledItsKeeper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as an account that may make no control group";
  if (::access("/usr/bin/perl", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/perl to join another process group";
  const fs::path shared = quelby::testing::make_temp_dir("quelby-keeper-killer-");
  ::chmod(shared.c_str(), 0755);
  const fs::path program = shared / "keeper-killer";
  std::ofstream(program) << "#!/usr/bin/perl\n"
                            "my $keeper = getppid();\n"
                            "sub fields { open(my $f, '<', \"/proc/$_[0]/stat\") or die; my $l = <$f>; $l =~ s/^.*\\) //;"
                            " return split / /, $l; }\n"
                            // /proc from its own folder up, signals by the ids its status gives this
                            // namespace ($keeper is this namespace's; /proc may show it otherwise).
                            "sub own { open(my $f, '<', \"/proc/$_[0]/status\") or die;"
                            " while (<$f>) { return (split)[-1] if /^$_[1]:/; } die; }\n"
                            "my $holder = (fields((fields('self'))[1]))[1];\n"
                            "setpgrp(0, own($holder, 'NSpgid')) or die;\n"
                            "my $holder_here = own($holder, 'NSpid');\n"
                            "kill 9, $keeper;\n"
                            "open(my $o, '>', \"$ARGV[0].part\"); print $o \"$$\\n\"; close $o; rename(\"$ARGV[0].part\", $ARGV[0]);\n"
                            "sleep 1 while kill 0, $holder_here;\n";
  ::chmod(program.c_str(), 0755);
  const fs::path pid_file = shared / "out" / "pid";
  fs::create_directories(pid_file.parent_path());
  ASSERT_EQ(::chown(pid_file.parent_path().c_str(), quelby::testing::other_account_uid, quelby::testing::other_account_uid), 0);
  // The account's run is forked before the thread that waits for it starts.
  quelby::testing::HeldChild as_account([&] {
    const uid_t uid = quelby::testing::other_account_uid;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return 90;
    // The program sleeps while this process runs: the run's answer is its limit's.
    auto run = run_captured(program.string(), {pid_file.string()}, std::chrono::seconds(1));
    if (!run) return 10;
    if (run->has_value()) return 11;
    pid_t escaped = 0;
    std::ifstream(pid_file) >> escaped;
    if (escaped <= 0) return 13;
    // Read after the run's end: only a process with this case's file in its command line is the program.
    if (quelby::testing::SeenProcess::seen(escaped, pid_file.string()).was_seen()) return 14;
    return 0;
  });
  ASSERT_TRUE(as_account.forked());
  ASSERT_TRUE(as_account.release());
  auto call = std::async(std::launch::async, [&] { return as_account.wait(); });
  const bool returned = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  pid_t escaped = 0;
  std::ifstream(pid_file) >> escaped;
  auto ends_the_escaped = quelby::testing::KillsAtExit::found(escaped, "perl", pid_file.string());
  if (!returned) ends_the_escaped.kill_now();
  EXPECT_TRUE(returned) << "the run waited for the program that killed its keeper";
  EXPECT_EQ(call.get(), 0);
  ends_the_escaped.kill_now();
  fs::remove_all(shared);
}

}  // namespace
}  // namespace quelby::common
