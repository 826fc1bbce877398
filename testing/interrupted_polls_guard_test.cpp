// A signal the program takes (its end, handed to the thread that closes the signal store) lands on
// whichever thread does not block it, and a poll it interrupts returns at once, handler or not.
// The host's code above the platform layer (the program and the Cell supervisor that hand their
// termination signals to such a thread) waits on a socket or pipe through platform::poll_within,
// which waits again for what is left; a direct poll is allowed only where it is listed here, each
// with what it does with an interrupted wait (the guard of interrupted waits holds those that go
// on to wait for what is left). This test fails on a new direct poll in such a source.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "testing/source_lines.hpp"

namespace {

// Each listed source, with how many direct polls it holds and why an interruption is no answer there.
const std::map<std::string, std::pair<int, const char*>> allowed_polls{
    {"host/common/command_runner.cpp", {1, "one step of a loop that waits again up to its deadline"}},
    {"host/shell/single_instance.cpp", {2, "both loops wait again on EINTR"}},
    {"host/packs/voice_supervisor.cpp", {1, "the answer's wait goes again on EINTR"}},
    {"host/clients/coordinator.cpp", {1, "waits not at all (0 ms); an interruption refuses the reuse, the safe side"}},
};

TEST(InterruptedPolls, NoHostSourceTakesAnInterruptedPollForAnAnswer) {
  std::ostringstream found;
  std::size_t read = 0;
  std::map<std::string, int> counted;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, {"host"},
      [&](const std::string& relative, const std::filesystem::path& file) {
        ++read;
        std::ifstream in(file);
        int number = 0;
        for (std::string line; std::getline(in, line);) {
          ++number;
          if (quelby::testing::code_of(line).find("::poll(") == std::string::npos) continue;
          ++counted[relative];
          if (!allowed_polls.contains(relative)) found << "  " << relative << ":" << number << ": " << line << "\n";
        }
      });
  EXPECT_GT(read, 50u);
  EXPECT_TRUE(found.str().empty()) << "a wait on a socket or pipe goes through platform::poll_within, which waits "
                                      "again when a signal interrupts it; these poll directly:\n"
                                   << found.str();
  for (const auto& [relative, allowed] : allowed_polls) {
    EXPECT_EQ(counted[relative], allowed.first) << relative << " (listed: " << allowed.second << ")";
  }
}

}  // namespace
