// A process that is the first of a PID namespace of its own whose /proc was not mounted anew: there
// getpid() is 1 while /proc (and /proc/self) still show the outer namespace's processes, as in a
// container started without a /proc of its own.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <functional>
#include <string>

#include "testing/paused_process.hpp"

namespace quelby::testing {

// What the inner process's work said, and that process as the outer /proc shows it
// ("<pid>+<start ticks>", read from outside before it is reaped).
struct InnerRun {
  std::string said;
  std::string outside_tag;
};

// Runs `work` in such a process (forked twice from this one) and answers what it said; why not
// when no PID namespace can be made here (unshare refused: no privilege, or a sandbox).
inline std::expected<InnerRun, std::string> run_in_a_pid_namespace_over_the_outer_proc(
    const std::function<std::string()>& work) {
  int report[2];
  if (::pipe(report) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  const pid_t outer = ::fork();
  if (outer < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (outer == 0) {
    ::close(report[0]);
    auto say = [&](const std::string& text) { (void)!::write(report[1], text.data(), text.size()); };
    if (::unshare(CLONE_NEWPID) != 0) {
      say(std::string("!unshare(CLONE_NEWPID): ") + std::strerror(errno));
      ::_exit(0);
    }
    int inner_report[2];
    if (::pipe(inner_report) != 0) ::_exit(1);
    const pid_t inner = ::fork();
    if (inner == 0) {
      ::close(inner_report[0]);
      const std::string said = work();
      (void)!::write(inner_report[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(inner_report[1]);
    // Read from outside the namespace, where /proc is right, before the inner process is reaped.
    const std::string tag = inner > 0 ? writer_tag(inner) : std::string();
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(inner_report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    if (inner > 0) ::waitpid(inner, nullptr, 0);
    say(tag + "\n" + said);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  ::waitpid(outer, nullptr, 0);
  if (text.starts_with("!")) return std::unexpected(text.substr(1));
  const auto line_end = text.find('\n');
  if (line_end == std::string::npos) return std::unexpected("the inner process said nothing");
  return InnerRun{text.substr(line_end + 1), text.substr(0, line_end)};
}

}  // namespace quelby::testing
