// A tool that misbehaves as a buggy release's would, for tests of a place that runs a program and
// reads its output: one that never ends, one that prints without end, and one that answers and ends
// but leaves a child of its own (in a session of its own) holding its output open. Each writes the
// pid of what must not outlive the read into a file beside it.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>

#include "platform/process.hpp"
#include "testing/eventually.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/sanitizer_waits.hpp"

namespace quelby::testing {

enum class Misbehaviour { never_ends, prints_without_end, leaves_a_child_holding_its_output };

inline const char* misbehaviour_name(Misbehaviour how) {
  switch (how) {
    case Misbehaviour::never_ends: return "never ends";
    case Misbehaviour::prints_without_end: return "prints without end";
    case Misbehaviour::leaves_a_child_holding_its_output: return "leaves a child holding its output";
  }
  return "";
}

inline constexpr Misbehaviour every_misbehaviour[] = {Misbehaviour::never_ends, Misbehaviour::prints_without_end,
                                                      Misbehaviour::leaves_a_child_holding_its_output};

// Shell lines that kill the script's keeper (its parent, when it runs in a job, which a process of
// the job may do) and go on once another parent took it: from then on how it ends cannot be learnt.
// The parent is read from /proc/self/stat by the shell itself (a builtin read), so the ids compared
// are that /proc's, before the kill and after.
inline constexpr std::string_view script_losing_its_keeper =
    "read -r stat < /proc/self/stat; set -- $stat; keeper=$4\n"
    "kill -9 \"$PPID\"\n"
    "while read -r stat < /proc/self/stat && set -- $stat && [ \"$4\" = \"$keeper\" ]; do sleep 0.01; done\n";

// What the well-behaved part of a tool says before it leaves its child behind.
inline constexpr std::string_view misbehaving_tool_answer = "done\n";

// What the tool left (the tool itself, or the child it left in a session of its own) goes when the
// tool does, however the test ended: an assertion that returned early, or a place whose design
// lets what a tool left after a normal end run on, would otherwise leave it running for minutes
// after the test, on a machine that runs the suite's other tests meanwhile.
struct MisbehavingTool {
  MisbehavingTool(std::filesystem::path program_path, std::filesystem::path left_path)
      : program(std::move(program_path)), left_file(std::move(left_path)) {}
  MisbehavingTool(MisbehavingTool&& other) noexcept
      : program(std::move(other.program)),
        left_file(std::exchange(other.left_file, {})),
        left_program(std::move(other.left_program)),
        left_mark(std::move(other.left_mark)) {}
  MisbehavingTool(const MisbehavingTool&) = delete;
  MisbehavingTool& operator=(const MisbehavingTool&) = delete;
  MisbehavingTool& operator=(MisbehavingTool&&) = delete;
  // Its pid is read once the tool may have ended: only a process that is still the program left,
  // with its mark, is ended (once it ended, the pid may be another's).
  ~MisbehavingTool() { (void)left_now().kill_now(); }

  std::filesystem::path program;
  std::filesystem::path left_file;
  // The name of the program left running (as /proc/PID/comm says it).
  std::string left_program;
  // What its command line holds that no other test's process has: a waiter's is this test's pid.
  std::string left_mark = KillsAtExit::waiter_mark();
  // What it left, held now if it still runs as that program with that mark.
  KillsAtExit left_now() const { return KillsAtExit::found(left(), left_program, left_mark); }

  // The pid of what must not outlive the read (the tool itself, or the child it left), once written.
  pid_t left() const {
    pid_t pid = 0;
    if (!left_file.empty()) std::ifstream(left_file) >> pid;
    return pid;
  }
};

// Writes the tool as `folder`/`name` (an executable shell script).
inline MisbehavingTool write_misbehaving_tool(const std::filesystem::path& folder, Misbehaviour how,
                                              const std::string& name = "tool") {
  MisbehavingTool tool{folder / name, folder / (name + ".left")};
  std::filesystem::remove(tool.left_file);
  const std::string left = "'" + tool.left_file.string() + "'";
  // The pid is written whole (by a rename), so a reader never takes half of it.
  const auto note = [&](const std::string& pid) { return "echo " + pid + " > " + left + ".part; mv " + left + ".part " + left + "\n"; };
  std::string body;
  switch (how) {
    case Misbehaviour::never_ends:
      body = note("$$") + "exec " + waits_until_the_test_ends() + "\n";
      tool.left_program = "tail";
      break;
    case Misbehaviour::prints_without_end:
      // Its words are its file's name, which no other test's program has in its command line.
      body = note("$$") + "exec yes " + left + "\n";
      tool.left_program = "yes";
      tool.left_mark = tool.left_file.string();
      break;
    case Misbehaviour::leaves_a_child_holding_its_output:
      // In a session of its own, out of reach of the tool's group: it waits only while the test runs.
      body = "setsid " + waits_until_the_test_ends() + " &\n" + note("$!") + "printf 'done\\n'\nexit 0\n";
      tool.left_program = "tail";
      break;
  }
  std::ofstream(tool.program) << "#!/bin/sh\n" << body;
  ::chmod(tool.program.c_str(), 0755);
  return tool;
}

// How a broken host program (a service's or a task's) answers its starter: each ends with no start
// behind its words, by saying nothing, words, its answer twice or with more after it.
struct BrokenAnswer {
  const char* what;
  const char* script;
};
inline constexpr BrokenAnswer broken_answers[] = {
    {"ends at once", "exit 0\n"},
    {"fails at once", "exit 1\n"},
    {"says words and ends", "echo started\n"},
    {"says its answer twice", "echo 0; echo 0\n"},
    {"says more after its answer", "echo '0 and more'\n"},
    {"says an answer and a failure", "echo 0; echo 1053\n"},
    {"says it started and starts nothing", "echo 0\n"},
};

// How a broken task host names the instance's host it never started: its own pid, which is gone once
// it ended; its starter's; the system's first process.
inline constexpr BrokenAnswer broken_task_host_answers[] = {
    {"names itself and ends", "echo \"0 $$\"\n"},
    {"names its starter", "echo \"0 $PPID\"\n"},
    {"names the first process", "echo \"0 1\"\n"},
};

// Writes the host that answers so as the executable shell script `folder`/broken-host.sh; its path.
inline std::filesystem::path write_broken_host(const std::filesystem::path& folder, const BrokenAnswer& answer) {
  const std::filesystem::path program = folder / "broken-host.sh";
  std::ofstream(program, std::ios::trunc) << "#!/bin/sh\n" << answer.script;
  ::chmod(program.c_str(), 0700);
  return program;
}

// Runs `call` (which runs the tool) on a thread of its own and waits for it at most `limit`. A call
// still running then is the fault under test: the tool's leftover is killed so that the call returns
// and the test reports instead of hanging. Whatever the call did, the leftover goes with the tool.
template <class Call>
struct BoundedCall {
  bool returned_in_time = false;
  decltype(std::declval<Call>()()) result;
};

template <class Call>
BoundedCall<Call> call_within(const MisbehavingTool& tool, Call call,
                              std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto running = std::async(std::launch::async, call);
  const bool in_time = running.wait_for(sanitizer_scaled(limit)) == std::future_status::ready;
  if (!in_time) {
    // A tool cut short before it wrote its pid is waited for a little, then killed by it.
    eventually([&] { return tool.left() > 0; });
    // What it left may have ended since: only the program it wrote is ended.
    (void)tool.left_now().kill_now();
  }
  BoundedCall<Call> out{in_time, running.get()};
  return out;
}

// Whether what the tool left (itself or its child) has ended by now, or soon: the read's end must
// have ended it. Its number is read once it may have ended and another process's reaped it, so it
// is asked through a hold taken only of a process that runs the program left with its mark (which
// a newcomer at the number has not): one that ended before is nothing, one that runs on is held.
inline bool leftover_ended(const MisbehavingTool& tool) {
  const KillsAtExit left = tool.left_now();
  return eventually([&] { return !left.runs(); });
}

}  // namespace quelby::testing
