// The supervisor against a runtime that leaves processes behind when it ends: a worker that goes on
// writing into the runtime's log, a thousand silent children, a child of a runtime that closed its
// output and ran on. The supervisor says the runtime ended, ends what it left and starts it again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/cell/cell_supervisor.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "platform/clock.hpp"
#include "testing/eventually.hpp"
#include "testing/marked_processes.hpp"

namespace quelby::cell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quelby::testing::processes_carrying;
using test_support::kRevisionA;

struct LeftBehind {
  const char* name;
  // Shell lines run before the runtime itself, in the runtime's process; each program they start
  // in the background carries QUELBY_LEFT_BY (the runtime's pid) in its environment.
  const char* before_the_runtime;
};

class SupervisorLeftoversTest : public test_support::StandInCellTest,
                                public ::testing::WithParamInterface<LeftBehind> {
 protected:
  void TearDown() override {
    // A supervisor that waits on what the runtime left would never end: the test ends those first.
    (void)quelby::testing::eventually([&] {
      return quelby::testing::kill_processes_carrying(token_entry_) == 0 &&
             processes_carrying(token_entry_).empty();
    });
    runner_.request_stop();
    if (runner_.joinable()) runner_.join();
    override_.reset();
    StandInCellTest::TearDown();
  }

  // The stand-in runtime behind a script that first runs `lines` (the real clock drives the loop).
  void install_runtime_behind(const std::string& lines) {
    install_runtime("cell-1.0", kRevisionA, "");
    const fs::path python = cells_root() / "runtimes" / "cell-1.0" / "python";
    fs::rename(python / "python.exe", python / "stand-in");
    std::ofstream(python / "python.exe") << "#!/bin/sh\n"
                                         // The runtime's search path names the stand-in Windows' folders.
                                         << "PATH=/usr/bin:/bin; export PATH\n"
                                         << "export " << token_entry_ << "\n"
                                         << "export QUELBY_LEFT_BY=$$\n"
                                         << lines << "\n"
                                         << "exec \"$(dirname \"$0\")/stand-in\" \"$@\"\n";
    fs::permissions(python / "python.exe", fs::perms::owner_all);
  }

  void start() {
    override_ = std::make_unique<platform::ScopedClockOverride>(real_);
    runner_ = test_support::supervisor_thread(cells_root() / "supervisor.json");
  }

  const std::string token_entry_ = "QUELBY_LEFTOVERS_TEST=" + std::to_string(::getpid());
  platform::RealClock real_;
  std::unique_ptr<platform::ScopedClockOverride> override_;
  std::jthread runner_;
};

TEST_P(SupervisorLeftoversTest, ARuntimeThatEndsLeavingProcessesIsSaidToHaveEndedAndWhatItLeftIsEnded) {
  install_runtime_behind(GetParam().before_the_runtime);
  prepare(base_config());
  start();
  auto ready = wait_status([](const auto& s) { return s.state == "ready" && s.child_pid.has_value(); });
  ASSERT_TRUE(ready) << "the runtime never got ready: " << test_support::slurp(cells_root() / "logs" / "k2k-cell.log");
  const std::uint32_t first = *ready->child_pid;
  const std::string left_by = "QUELBY_LEFT_BY=" + std::to_string(first);
  ASSERT_FALSE(processes_carrying(left_by).empty()) << "the runtime left nothing running";

  command_cell("exit 3");
  // The end is told (and a new runtime started in time), and nothing the first one left runs on.
  auto told = wait_status([&](const auto& s) { return !s.child_pid || *s.child_pid != first; });
  EXPECT_TRUE(told) << "the status still names the ended runtime " << first << " as running";
  EXPECT_TRUE(quelby::testing::eventually([&] { return processes_carrying(left_by).empty(); }))
      << processes_carrying(left_by).size() << " processes the ended runtime left still run";
}

INSTANTIATE_TEST_SUITE_P(
    WhatTheRuntimeLeaves, SupervisorLeftoversTest,
    ::testing::Values(
        LeftBehind{"AWorkerThatGoesOnWritingItsLog",
                   "/bin/sh -c 'while :; do echo \"a worker line\"; sleep 0.05; done' &"},
        LeftBehind{"AThousandSilentChildren", "i=0; while [ $i -lt 1000 ]; do sleep 3600 & i=$((i+1)); done"},
        LeftBehind{"ItsOutputClosedWhileItRunsOn", "exec >&- 2>&-; sleep 3600 &"}),
    [](const ::testing::TestParamInfo<LeftBehind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelby::cell
