// The sanitizers look at memory through a pipe before they judge an object's type: in a process
// that may make no descriptor their look fails, and a sound object of the right type is reported
// as none ("does not point to an object of type ..."), which ends the program. So every place in
// the tree that sets the descriptor limit is listed here with what runs while it holds: plain calls
// only (a forked child that exits at once, or a window that ends as soon as what it tests has
// happened), never the code that ends or starts processes, frees shared objects or reports. A new
// place fails this guard until it is listed, and a listed one that no longer sets the limit too.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> descriptor_limits{
    {"platform/process_test.cpp",
     "a forked child makes the limit 0, finds an open refused, asks process_alive twice (plain reads that "
     "fail, then kill 0) and exits"},
    {"host/service/macos_host_service_test.cpp",
     "a forked child of plain system calls makes the limit 0, probes the lock port (one refused socket) and exits"},
    {"host/clients/sign_in_test.cpp",
     "a death-test child makes the limit 0, opens a listener (refused at its socket), prints the refusal and exits"},
    {"host/service/supervision_test.cpp",
     "the test's own process: from the first daemon's start to the line saying its watch failed, given back as "
     "that line is written; the daemon's log pump meets a refused poll meanwhile and looks again with plain calls"},
    {"platform/bounded_log_test.cpp",
     "the test's own process, until the pump has met a refused poll: the test reads the pump's system call "
     "through a descriptor opened before, the pump looks again with plain calls"},
    {"host/foundation/app_log_test.cpp",
     "a death-test child, until standard error's copy has met a refused poll: the child reads the copy's system "
     "call through a descriptor opened before, the copy takes the waiting byte into the open log and looks again "
     "with plain calls"},
    {"bench/listeners_of_another_account.hpp", "raises the limit to its hard bound in a forked holder of listeners"},
};

bool sets_the_descriptor_limit(const std::string& code) {
  return code.find("RLIMIT_NOFILE") != std::string::npos &&
         (code.find("setrlimit") != std::string::npos || code.find("prlimit") != std::string::npos);
}

TEST(DescriptorLimits, EveryPlaceThatSetsTheDescriptorLimitRunsOnlyPlainCallsWhileItHolds) {
  std::set<std::string> found;
  const std::size_t read = quelby::testing::for_each_source(
      QUELBY_TREE,
      [](const std::filesystem::path& relative) {
        const auto extension = relative.extension();
        return (extension == ".cpp" || extension == ".hpp") &&
               relative != "testing/descriptor_limits_guard_test.cpp";
      },
      [&](const std::filesystem::path& relative, const std::vector<std::string>& lines) {
        for (const std::string& line : lines)
          if (sets_the_descriptor_limit(quelby::testing::code_outside_texts(line))) found.insert(relative.string());
      });
  EXPECT_GT(read, 500u);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, descriptor_limits,
      ": sets the descriptor limit and is not yet listed with what runs while it holds (plain calls only: the "
      "sanitizers need a descriptor for their own checks)",
      ": is listed but no longer sets the descriptor limit"));
}

}  // namespace
