// Where a job's control group lies, for tests that look into it or write a process into it the
// way another program could.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {

// The mount points of the unified control-group hierarchy in this process's table of mounts, in
// the table's order (read whole: a test's own look).
inline std::vector<std::string> unified_hierarchy_mounts() {
  std::vector<std::string> points;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    const auto marker = line.find(" - cgroup2 ");
    if (marker == std::string::npos) continue;
    std::istringstream fields(line.substr(0, marker));
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    points.push_back(field);
  }
  return points;
}

// The folder of the job's control group the process /proc shows as `shown` lies in; none when it
// lies in no job's.
inline std::optional<std::string> jobs_control_group(pid_t shown) {
  const auto whole = [](const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  };
  std::istringstream groups(whole("/proc/" + std::to_string(shown) + "/cgroup"));
  std::string path;
  for (std::string line; std::getline(groups, line);)
    if (line.starts_with("0::/")) path = line.substr(3);
  if (path.find("/quelby-job-") == std::string::npos) return std::nullopt;
  const auto points = unified_hierarchy_mounts();
  if (points.empty()) return std::nullopt;
  return points.front() + path;
}

// A job holding one program that waits until the test ends, so that its control group stays, and
// that group's folder (none where the machine gives jobs no group, or the program did not start).
struct WaitingJob {
  platform::Job job{/*kill_on_close=*/true};
  std::optional<platform::Process> program;
  std::optional<std::string> group;

  WaitingJob() {
    platform::ProcessOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "echo ready; exec " + waits_until_the_test_ends()};
    options.stdout_target = platform::StdioTarget::pipe();
    options.job = &job;
    auto started = platform::start_process(options);
    if (!started) return;
    program.emplace(std::move(*started));
    // Its first line is said once it runs in the job.
    for (char c = 0; ::read(program->stdout_pipe(), &c, 1) == 1 && c != '\n';) {
    }
    group = jobs_control_group(platform::shown_id_of_own(program->pid(), platform::proc_table_view()));
  }
};

// Runs `step` in a forked child of the test that first moved itself into the control group `group`
// (a job's, as a program of that job stands there), and answers what `step` returned (0 to 125);
// -1 when the child could not be forked or moved.
inline int run_inside_control_group(const std::string& group, const std::function<int()>& step) {
  const pid_t child = fork_test_child(ChildRuns::test_code);
  if (child < 0) return -1;
  if (child == 0) {
    const int procs = ::open((group + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0 || ::write(procs, "0", 1) != 1) ::_exit(126);
    ::close(procs);
    ::_exit(step());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 125) return -1;
  return WEXITSTATUS(status);
}

}  // namespace quelby::testing
