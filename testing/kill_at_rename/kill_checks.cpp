// The checks that a kill a test armed hit its step: the test's side of the library, linked into
// test programs (never into the preloaded copy, which carries no test framework).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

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

void fail_unkilled(const std::string& what, const std::source_location& where, const std::string& how = {}) {
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << what << " never fired: the run it was armed for was never cut short, so the test checked a whole run; aim "
                 "it at a step the operation takes (a writer's temporary is not its final name) or walk the steps "
                 "with a KillWalk"
      << how;
}

// The most a child's telling keeps: one write of it stays whole in the pipe.
constexpr std::size_t kToldCap = 2048;

// The note a kill's child took, where tell_run_through writes (the child's copy of this process).
int& told_descriptor() {
  static int descriptor = -1;
  return descriptor;
}

// How a child ended, in words, from its wait status.
std::string child_end(int status) {
  if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return "was ended by signal " + std::to_string(WTERMSIG(status)) + (name != nullptr ? std::string(" (SIG") + name + ")" : "");
  }
  return "ended with wait status " + std::to_string(status);
}

// A kill's child: whether it was killed, and else how it ended and what its work told.
struct ChildEnd {
  bool killed = false;
  std::string how;
};

ChildEnd checked(ChildEnd end, const std::string& what, const std::source_location& where) {
  if (!end.killed) fail_unkilled(what, where, end.how);
  return end;
}

// What the children of kills run as now: the test's code alone, unless a KillChildrenRun says else.
ChildRuns& kill_children_run() {
  static ChildRuns runs = ChildRuns::test_code;
  return runs;
}

// Runs `work` in a forked child armed by `arm`: whether the child was killed outright, and else how
// it ended and what its work told.
ChildEnd killed_in_child(const std::function<void()>& arm, const std::function<void()>& work) {
  RunThroughNote note;
  const pid_t child = fork_test_child(kill_children_run());
  if (child < 0) return {false, "; no child could be forked"};
  if (child == 0) {
    note.take_in_child();
    arm();
    work();
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return {true, {}};
  return {false, "; its child " + child_end(status) + ", its work telling: " + note.said()};
}

}  // namespace

KillChildrenRun::KillChildrenRun(ChildRuns runs) : previous_(kill_children_run()) { kill_children_run() = runs; }
KillChildrenRun::~KillChildrenRun() { kill_children_run() = previous_; }

namespace {

ChildEnd end_killed_at_removal(int nth, std::string text, const std::function<void()>& work) {
  return killed_in_child([&] { arm_kill_at_removal(nth, std::move(text)); }, work);
}

ChildEnd end_killed_at_rename(int nth, std::string text, const std::function<void()>& work) {
  return killed_in_child([&] { arm_kill_at_rename(nth, std::move(text)); }, work);
}

}  // namespace

RunThroughNote::RunThroughNote() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  read_ = ends[0];
  write_ = ends[1];
}

RunThroughNote::~RunThroughNote() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

void RunThroughNote::take_in_child() {
  if (read_ >= 0) ::close(read_);
  read_ = -1;
  told_descriptor() = write_;
}

std::string RunThroughNote::said() {
  // The parent's own write end goes first, so that a child that ended leaves an end of file; a
  // process the child left behind may still hold one, so the read never waits.
  if (write_ >= 0) ::close(write_);
  write_ = -1;
  if (read_ >= 0) {
    (void)::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
    char buffer[kToldCap];
    for (;;) {
      const ssize_t got = ::read(read_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (said_.size() < 4 * kToldCap) said_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  return said_.empty() ? std::string("nothing") : said_;
}

void tell_run_through_text(std::string_view text) {
  std::string said = "the run ran through, answering ";
  said.append(text.substr(0, kToldCap - said.size() - 2));
  said += "\n";
  const int descriptor = told_descriptor() >= 0 ? told_descriptor() : STDERR_FILENO;
  (void)!::write(descriptor, said.data(), said.size());
}

bool child_killed_at_removal(int nth, std::string text, const std::function<void()>& work) {
  return end_killed_at_removal(nth, std::move(text), work).killed;
}

bool child_killed_at_rename(int nth, std::string text, const std::function<void()>& work) {
  return end_killed_at_rename(nth, std::move(text), work).killed;
}

KillWalk::~KillWalk() {
  if (rounds_ > 0 && killed_ == 0)
    ADD_FAILURE_AT(where_.file_name(), static_cast<int>(where_.line()))
        << "none of the " << rounds_ << " kills of this walk fired: the walk cut no run of the operation short"
        << last_run_through_;
}

bool run_killed_at_rename(int nth, std::string text, const std::function<void()>& work, std::source_location where) {
  const std::string what = what_was_armed("rename", nth, text);
  return checked(end_killed_at_rename(nth, std::move(text), work), what, where).killed;
}

bool run_killed_at_rename(int nth, std::string text, const std::function<void()>& work, KillWalk& walk) {
  const ChildEnd end = end_killed_at_rename(nth, std::move(text), work);
  walk.count_round(end.killed, end.how);
  return end.killed;
}

bool run_killed_at_removal(int nth, std::string text, const std::function<void()>& work, std::source_location where) {
  const std::string what = what_was_armed("removal", nth, text);
  return checked(end_killed_at_removal(nth, std::move(text), work), what, where).killed;
}

bool run_killed_at_removal(int nth, std::string text, const std::function<void()>& work, KillWalk& walk) {
  const ChildEnd end = end_killed_at_removal(nth, std::move(text), work);
  walk.count_round(end.killed, end.how);
  return end.killed;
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
