// A signal the program takes (its end, handed to the thread that closes the signal store) lands on
// whichever thread does not block it, and a poll it interrupts returns at once, handler or not.
// The host's code above the platform layer (the program and the Cell supervisor that hand their
// termination signals to such a thread) waits on a socket or pipe through platform::poll_within,
// which waits again for what is left; a direct poll is allowed only where it is listed here, each
// with what it does with an interrupted wait (the guard of interrupted waits holds those that go
// on to wait for what is left). This test fails on a new direct poll in such a source.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// Each listed source, with why an interrupted poll is no answer there.
const std::map<std::string, std::string> allowed_polls{
    {"host/common/command_runner.cpp", "one step of a loop that waits again up to its deadline"},
    {"host/shell/single_instance.cpp", "both loops wait again on EINTR"},
    {"host/packs/voice_supervisor.cpp", "the answer's wait goes again on EINTR"},
    {"host/foundation/app_log.cpp", "the copy of standard error into the log waits without a limit and again on EINTR"},
    {"host/clients/coordinator.cpp", "waits not at all (0 ms); an interruption refuses the reuse, the safe side"},
};

TEST(InterruptedPolls, NoHostSourceTakesAnInterruptedPollForAnAnswer) {
  const auto polls = quelby::testing::shipped_files_that(
      QUELBY_TREE, {"host"}, [](const std::string& code) { return code.find("::poll(") != std::string::npos; });
  EXPECT_GT(polls.read, 50u);
  EXPECT_TRUE(quelby::testing::found_as_listed(polls.found, allowed_polls,
                                               ": polls directly; wait through platform::poll_within, which waits "
                                               "again when a signal interrupts it, or list it here with why",
                                               ": polls directly no more"));
}

}  // namespace
