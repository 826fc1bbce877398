#include "testing/stalled_process.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.hpp"
#include "testing/eventually.hpp"

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

// A shell waiting on a child of its own: the report names both, each with the call it sleeps in.
TEST(StalledProcess, TellsWhatEachProcessOfTheTreeIsDoing) {
  platform::Job job(true);
  platform::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "sleep 600; true"};
  options.job = &job;
  auto shell = platform::start_process(options);
  ASSERT_TRUE(shell);
  std::string said;
  ASSERT_TRUE(eventually([&] {
    // Both asleep: the shell in its wait for the child, the child in its pause.
    said = what_the_process_tree_is_doing(shell->pid());
    return said.find("(sh) S in ") != std::string::npos && said.find("(sleep) S in ") != std::string::npos;
  })) << said;
  EXPECT_NE(said.find("process " + std::to_string(shell->pid()) + ": /bin/sh -c"), std::string::npos) << said;
  EXPECT_NE(said.find("sleep 600 "), std::string::npos) << said;
  EXPECT_NE(said.find(", call "), std::string::npos) << said;
#if defined(__x86_64__)
  EXPECT_NE(said.find(", call 61 "), std::string::npos) << said;  // the shell's wait4
#endif
  EXPECT_NE(said.find("its stacks:\n"), std::string::npos) << said;
  (void)job.terminate();
  (void)shell->wait_for(eventually_limit);
  EXPECT_EQ(what_the_process_tree_is_doing(shell->pid()), "");
}

}  // namespace
}  // namespace quelby::testing
