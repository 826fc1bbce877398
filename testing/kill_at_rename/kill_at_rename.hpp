// A crash at a chosen step of a long operation: the process that links this (or loads it with
// LD_PRELOAD) is killed outright at the Nth rename whose new name holds a given text, right
// before that rename happens. Atomic writes end in a rename, so "the Nth rename" names each
// step boundary of the operations that tests kill.
//
// The C library's rename entries live in testing/file_faults/file_faults.cpp, which fails disk
// steps on demand; both come in one library (and one preload), so either is linked the same way.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelby::testing {

class FiredLog;
enum class ChildRuns;  // testing/test_fork.hpp

// The variable a preloaded copy reads: "<N>:<text>", e.g. "2:state.json".
inline constexpr const char* kill_at_rename_env = "QUELBY_KILL_AT_RENAME";
// Where a preloaded copy notes the rename it was killed at, right before the kill: the test's side
// reads it to know that the armed kill fired (ChildKillFault).
inline constexpr const char* kill_at_rename_fired_env = "QUELBY_KILL_AT_RENAME_FIRED";

// Arms the process (usually a forked child): the `nth` rename (from 1) whose new name contains
// `text` kills it with SIGKILL before it renames.
void arm_kill_at_rename(int nth, std::string text);

// Runs `work` in a forked child armed as above; true when the child was killed at that rename,
// false when it ran through (or ended any other way). The answer alone: tests use the checked
// run_killed_at_rename below.
bool child_killed_at_rename(int nth, std::string text, const std::function<void()>& work);

// Called by the rename entries before each rename: kills the process when this is the armed one.
void kill_if_armed_at_rename(const char* new_name);

// The same at the Nth removal of a name (unlink, unlinkat, rmdir, remove) whose path holds `text`,
// right before it is removed; armed in this process only (a forked child), never from the
// environment.
void arm_kill_at_removal(int nth, std::string text);
bool child_killed_at_removal(int nth, std::string text, const std::function<void()>& work);
// Called by the removal entries with the removed path, when a kill at a removal is armed.
bool kill_at_removal_armed();
void kill_if_armed_at_removal(const char* path);

// The child of a kill goes on with the test's operation, the test's own code, so it is forked only
// while the test process runs no other thread. A fixture whose fakes must serve before the body (and
// whose operation reaches them) says so for as long as this lives: with
// ChildRuns::test_code_with_fakes_paused its fakes pause for each fork and serve the child once
// resumed; a scope that forks beside idle threads instead is not proven safe, and is counted.
class KillChildrenRun {
 public:
  explicit KillChildrenRun(ChildRuns runs);
  ~KillChildrenRun();
  KillChildrenRun(const KillChildrenRun&) = delete;
  KillChildrenRun& operator=(const KillChildrenRun&) = delete;

 private:
  ChildRuns previous_;
};

// A kill that never hits its step leaves the test checking a run that was never cut short (a
// rename the writer's temporary does not name, a step past the operation's last), and the test
// passes while it tests nothing. The checked runs below fail the test at the caller's line when
// the child was not killed; a walk over an operation's steps, whose last round may pass them all,
// counts its rounds instead and fails when none was killed. The test's side of the library: linked
// into test programs, never into the preloaded copy.
class KillWalk {
 public:
  explicit KillWalk(std::source_location where = std::source_location::current()) : where_(where) {}
  ~KillWalk();
  KillWalk(const KillWalk&) = delete;
  KillWalk& operator=(const KillWalk&) = delete;
  // `how` says how an unkilled round's child ended and what it told, for the walk's failure.
  void count_round(bool killed, std::string how = {}) {
    ++rounds_;
    killed_ += killed ? 1 : 0;
    if (!killed && !how.empty()) last_run_through_ = std::move(how);
  }
  int rounds() const { return rounds_; }
  int killed_rounds() const { return killed_; }

 private:
  int rounds_ = 0;
  int killed_ = 0;
  std::string last_run_through_;
  std::source_location where_;
};

// What a kill's child answered when its operation ran through: a child armed for a kill that runs
// past its step, or a child held at a step that never reaches it, ends like a child that was cut
// short where the test meant, and a test that reads only the store afterwards cannot tell the two
// apart. The child hands its operation's answer to tell_run_through; the test's side reads it from
// a RunThroughNote made before the fork and says it beside the kill that never fired (the checked
// runs below make their own note, so their work need only tell).
class RunThroughNote {
 public:
  RunThroughNote();
  ~RunThroughNote();
  RunThroughNote(const RunThroughNote&) = delete;
  RunThroughNote& operator=(const RunThroughNote&) = delete;
  // In the child, right after the fork: what tell_run_through says from now on goes to the parent.
  void take_in_child();
  // In the parent, once the child ended or was stopped where it should: what it told so far
  // ("nothing" when it told nothing).
  std::string said();

 private:
  int read_ = -1;
  int write_ = -1;
  std::string said_;
};

// Says `text` as the answer of the operation this child ran: to the note the child took, or on the
// error stream (which the test's output keeps) where it took none.
void tell_run_through_text(std::string_view text);

// The words for an operation's answer: "success", or "failure: " and its error's text (a text, or a
// record with a `text` member or function); a list of names, those names; an answer of another shape
// says only whether it failed.
template <class Answer>
std::string told_answer(const Answer& answer) {
  if constexpr (std::is_same_v<std::decay_t<Answer>, bool>) {
    return answer ? "true" : "false";
  } else if constexpr (!requires { static_cast<bool>(answer); } &&
                       requires { std::string_view(*answer.begin()); answer.size(); }) {
    std::string names = std::to_string(answer.size()) + " names:";
    for (const auto& name : answer) names += " \"" + std::string(std::string_view(name)) + "\"";
    return names;
  } else {
    if (answer) return "success";
    if constexpr (requires { answer.error(); }) {
      const auto& error = answer.error();
      using Error = std::decay_t<decltype(error)>;
      if constexpr (std::is_convertible_v<const Error&, std::string_view>) {
        return "failure: " + std::string(std::string_view(error));
      } else if constexpr (requires { std::string_view(error.text); }) {
        return "failure: " + std::string(std::string_view(error.text));
      } else if constexpr (requires { std::string(error.text()); }) {
        return "failure: " + std::string(error.text());
      } else {
        return "failure (its error has no text)";
      }
    } else {
      return "failure";
    }
  }
}

// Tells the answer of the operation a kill's (or a held) child ran, once that operation ran through.
template <class Answer>
void tell_run_through(const Answer& answer) {
  tell_run_through_text(told_answer(answer));
}

// Runs `work` in a forked child killed at the `nth` rename (or removal) whose name holds `text`;
// true when it was. A child that was not killed fails the test at the caller's line, or is counted
// by `walk`, saying how the child ended and what its work told through tell_run_through.
bool run_killed_at_rename(int nth, std::string text, const std::function<void()>& work,
                          std::source_location where = std::source_location::current());
bool run_killed_at_rename(int nth, std::string text, const std::function<void()>& work, KillWalk& walk);
bool run_killed_at_removal(int nth, std::string text, const std::function<void()>& work,
                           std::source_location where = std::source_location::current());
bool run_killed_at_removal(int nth, std::string text, const std::function<void()>& work, KillWalk& walk);

// A kill armed in a child through its environment (a preloaded copy, a program the test starts):
// the child notes the rename it is killed at in a file of the scope's, read when the scope ends,
// which fails the test at the line that made it when no kill was noted (or counts it in `walk`).
class ChildKillFault {
 public:
  ChildKillFault(int nth, std::string text, std::source_location where = std::source_location::current());
  ChildKillFault(int nth, std::string text, KillWalk& walk,
                 std::source_location where = std::source_location::current());
  ~ChildKillFault();
  ChildKillFault(const ChildKillFault&) = delete;
  ChildKillFault& operator=(const ChildKillFault&) = delete;
  // The two variables for the child: the arming and where it notes its kill.
  std::vector<std::pair<std::string, std::string>> environment() const;
  // The same as "NAME=value" entries.
  std::vector<std::string> environment_entries() const;
  // Whether the child noted its kill so far.
  bool fired() const;

 private:
  int nth_;
  std::string text_;
  std::unique_ptr<FiredLog> fired_log_;  // where the child notes its kill, and its folder
  KillWalk* walk_ = nullptr;
  std::source_location where_;
};

}  // namespace quelby::testing
