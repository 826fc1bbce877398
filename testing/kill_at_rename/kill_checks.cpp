// The checks that a kill a test armed hit its step: the test's side of the library, linked into
// test programs (never into the preloaded copy, which carries no test framework).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/fired_log.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {
namespace {

std::string what_was_armed(const char* step, int nth, const std::string& text) {
  return std::string("the kill at ") + step + " " + std::to_string(nth) + " of a name holding \"" + text + "\"";
}

void fail_unkilled(const std::string& what, const std::source_location& where) {
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << what << " never fired: the run it was armed for was never cut short, so the test checked a whole run; aim "
                 "it at a step the operation takes (a writer's temporary is not its final name) or walk the steps "
                 "with a KillWalk";
}

bool checked(bool killed, const std::string& what, const std::source_location& where) {
  if (!killed) fail_unkilled(what, where);
  return killed;
}

// What the children of kills run as now: the test's code alone, unless a KillChildrenRun says else.
ChildRuns& kill_children_run() {
  static ChildRuns runs = ChildRuns::test_code;
  return runs;
}

// Runs `work` in a forked child armed by `arm`; true when the child was killed outright.
bool killed_in_child(const std::function<void()>& arm, const std::function<void()>& work) {
  const pid_t child = fork_test_child(kill_children_run());
  if (child < 0) return false;
  if (child == 0) {
    arm();
    work();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace

KillChildrenRun::KillChildrenRun(ChildRuns runs) : previous_(kill_children_run()) { kill_children_run() = runs; }
KillChildrenRun::~KillChildrenRun() { kill_children_run() = previous_; }

bool child_killed_at_removal(int nth, std::string text, const std::function<void()>& work) {
  return killed_in_child([&] { arm_kill_at_removal(nth, std::move(text)); }, work);
}

bool child_killed_at_rename(int nth, std::string text, const std::function<void()>& work) {
  return killed_in_child([&] { arm_kill_at_rename(nth, std::move(text)); }, work);
}

KillWalk::~KillWalk() {
  if (rounds_ > 0 && killed_ == 0)
    ADD_FAILURE_AT(where_.file_name(), static_cast<int>(where_.line()))
        << "none of the " << rounds_ << " kills of this walk fired: the walk cut no run of the operation short";
}

bool run_killed_at_rename(int nth, std::string text, const std::function<void()>& work, std::source_location where) {
  const std::string what = what_was_armed("rename", nth, text);
  return checked(child_killed_at_rename(nth, std::move(text), work), what, where);
}

bool run_killed_at_rename(int nth, std::string text, const std::function<void()>& work, KillWalk& walk) {
  const bool killed = child_killed_at_rename(nth, std::move(text), work);
  walk.count_round(killed);
  return killed;
}

bool run_killed_at_removal(int nth, std::string text, const std::function<void()>& work, std::source_location where) {
  const std::string what = what_was_armed("removal", nth, text);
  return checked(child_killed_at_removal(nth, std::move(text), work), what, where);
}

bool run_killed_at_removal(int nth, std::string text, const std::function<void()>& work, KillWalk& walk) {
  const bool killed = child_killed_at_removal(nth, std::move(text), work);
  walk.count_round(killed);
  return killed;
}

ChildKillFault::ChildKillFault(int nth, std::string text, std::source_location where)
    : nth_(nth), text_(std::move(text)), fired_log_(std::make_unique<FiredLog>("kill-fault-fired")), where_(where) {}

ChildKillFault::ChildKillFault(int nth, std::string text, KillWalk& walk, std::source_location where)
    : ChildKillFault(nth, std::move(text), where) {
  walk_ = &walk;
}

ChildKillFault::~ChildKillFault() {
  const bool killed = fired();
  if (walk_ != nullptr) {
    walk_->count_round(killed);
  } else if (!killed) {
    fail_unkilled(what_was_armed("rename", nth_, text_) + " (in a child, armed through its environment)", where_);
  }
}

std::vector<std::pair<std::string, std::string>> ChildKillFault::environment() const {
  return {{kill_at_rename_env, std::to_string(nth_) + ":" + text_}, {kill_at_rename_fired_env, fired_log_->path()}};
}

std::vector<std::string> ChildKillFault::environment_entries() const {
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment()) entries.push_back(name + "=" + value);
  return entries;
}

bool ChildKillFault::fired() const {
  std::ifstream in(fired_log_->path());
  std::string line;
  return static_cast<bool>(std::getline(in, line));
}

}  // namespace quelby::testing
