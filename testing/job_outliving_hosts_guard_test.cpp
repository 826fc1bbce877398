// A host that a caller starts on its own behalf and that must outlive the caller's job (a service
// runs under the service manager, a task under the task scheduler, never in the job of whoever
// asked for its start: an installer's job ends, the service and the task it started run on) has to
// leave the job's control groups and be one that no job counts among its processes. Such a host
// detaches from its caller into a session of its own, so every shipped source that makes a session
// (setsid) or starts a program detached is listed here with what it is; the hosts that outlive the
// caller's job are checked for both halves of the mend. This test reads the sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::code_of;

struct Place {
  // The program whose processes no job holds, as process.cpp names it; empty for a place that stays
  // in its caller's job.
  std::string program;
  std::string why;
};

const std::map<std::string, Place> detaching_sources = {
    {"platform/service_manager.cpp",
     {"service_host_program()", "the service host: a service runs on after the job of whoever started it"}},
    {"platform/scheduled_tasks.cpp",
     {"schtasks_stand_in_program()", "the task host: an instance runs on after the job of whoever ran the task"}},
    {"platform/process.cpp",
     {"", "the launcher's own session mode and detached start: what it starts is the caller's to place in a job"}},
    {"host/update/windows_update.cpp",
     {"", "the update runner, started by the host service from the service's job, which the service host never "
          "ends with the service; the runner runs the installer in a kill-on-close job of its own"}},
    {"host/update/boot_task.cpp",
     {"", "the update runner reopens the desktop app in a user's session: the app is the runner's, in no job "
          "that ends with an installer"}},
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::string text, line;
  while (std::getline(in, line)) text += code_of(line) + "\n";
  return text;
}

TEST(JobOutlivingHostsGuard, EveryDetachingPlaceIsListedAndEachHostThatOutlivesItsCallersJobLeavesIt) {
  std::set<std::string> detaching;
  std::map<std::string, std::string> sources;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, quelby::testing::shipped_folders,
      [&](const std::string& relative, const fs::path& file) {
        const std::string code = read_file(file);
        sources[relative] = code;
        const bool detaches =
            code.find("setsid(") != std::string::npos || code.find("start_detached_process(") != std::string::npos;
        if (detaches) detaching.insert(relative);
      });
  EXPECT_GE(sources.size(), 50u) << "the guard found too few sources to be reading the tree";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      detaching, detaching_sources,
      " detaches a program from its caller and is not yet listed with whether it must outlive the caller's job",
      " is listed but no longer detaches"));
  const std::string& jobs = sources["platform/process.cpp"];
  const std::size_t unheld = jobs.find("UnheldHosts unheld_hosts()");
  ASSERT_NE(unheld, std::string::npos) << "process.cpp no longer names the hosts no job holds";
  const std::string unheld_body = jobs.substr(unheld, jobs.find("\n}", unheld) - unheld);
  for (const auto& [file, place] : detaching_sources) {
    if (place.program.empty()) continue;
    SCOPED_TRACE(file);
    EXPECT_NE(sources[file].find("leave_job_control_groups("), std::string::npos)
        << "a host that must outlive its caller's job stays in the job's control group";
    EXPECT_NE(unheld_body.find(place.program), std::string::npos)
        << "a host that must outlive its caller's job is not one the jobs leave alone";
  }
}

}  // namespace
