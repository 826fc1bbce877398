// Where a job's control group lies, for tests that look into it or write a process into it the
// way another program could.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace quelby::testing
