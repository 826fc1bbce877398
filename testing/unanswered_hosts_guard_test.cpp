// The service host and the task host each leave a detached half that goes on with what it started
// (a service, a task's instance) after the half its starter waits for has answered. A starter that
// stops waiting and ends the half it holds has not ended the detached one: told as not done, the
// service or instance would run on. Every shipped function that ends such a host unanswered settles
// what the detached half did (ends it, or says it started); one that does not is named here, unless
// listed with why.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// The programs that leave a detached half behind their answer.
bool ends_a_detaching_host(const std::string& code) {
  const bool detaching = code.find("service_host_program()") != std::string::npos ||
                         code.find("schtasks_stand_in_program()") != std::string::npos;
  return detaching && code.find("kill()") != std::string::npos;
}

// What settles an unanswered host's detached half.
const std::vector<std::string> settles = {"settle_unanswered_start(", "end_unanswered_run("};

const std::map<std::string, std::string> allowed_unsettled{};

TEST(UnansweredHosts, EveryStarterThatEndsADetachingHostUnansweredSettlesWhatItsDetachedHalfStarted) {
  const auto found = quelby::testing::flagged_functions(QUELBY_TREE, quelby::testing::shipped_folders,
                                                        quelby::testing::top_level_functions, ends_a_detaching_host,
                                                        settles);
  // The service start and the task run are both read.
  EXPECT_TRUE(found.found.contains("platform/service_manager.cpp:start")) << "the service start was not read";
  EXPECT_TRUE(found.found.contains("platform/scheduled_tasks.cpp:run_located")) << "the task run was not read";
  for (const auto& key : found.unchecked) {
    EXPECT_TRUE(allowed_unsettled.contains(key))
        << key << ": ends a host that leaves a detached half without settling what that half started; a "
        << "start told as not done would leave it running: end it or say it started (settle_unanswered_start, "
        << "end_unanswered_run), or list it here with why";
  }
  for (const auto& [key, why] : allowed_unsettled) {
    EXPECT_TRUE(found.unchecked.contains(key)) << key << ": listed, but settles its host or is gone (" << why << ")";
  }
}

}  // namespace
