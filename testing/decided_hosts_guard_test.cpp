// A service's host is there for a caller once its control socket takes a connection. A host still
// on its way (detached, slow to its lock and socket under load) takes none for a moment, and a
// caller that reads that moment as "no host" would remove what the host is about to serve, or tell
// a start as not done whose host then goes on with the service. Every shipped function that judges
// a host by service_host_alive either waits first for the host it left detached to decide
// (wait_for_host_decision), judges by the host lock too (take_host_lock: a host takes it before it
// listens and lets it go after its socket is gone), or is listed here with why a host still
// starting does not mislead it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

bool judges_a_host_by_its_socket(const std::string& code) {
  return code.find("service_host_alive(") != std::string::npos;
}

const std::map<std::string, std::string> judged_at_a_moment = {
    {"platform/service_manager.cpp:service_host_alive", "the judgement itself"},
    {"platform/service_manager.cpp:start",
     "a host still starting holds the host lock: the new host waits for it (acquire_host_lock) and is refused as "
     "already running once the first serves; the lock decides, not the connect"},
    {"platform/service_manager.cpp:read_status",
     "a starting host writes no status before it listens: the status read is the previous host's, which is gone"},
    {"platform/service_manager.cpp:end_service_host",
     "ends the host it reaches; the settle calls it only once its host decided, the shutdown and a torn entry's stop "
     "leave a host still starting to the start that made it, whose own settle decides it"},
};

TEST(DecidedHosts, EveryJudgementOfAHostBySocketWaitsForItsDecisionOrIsListed) {
  const auto found = quelby::testing::flagged_functions(QUELBY_TREE, quelby::testing::shipped_folders,
                                                        quelby::testing::top_level_functions,
                                                        judges_a_host_by_its_socket,
                                                        {"wait_for_host_decision(", "take_host_lock("});
  EXPECT_TRUE(found.checked().contains("platform/service_manager.cpp:settle_unanswered_start"))
      << "the settle of an unanswered start no longer waits for its host's decision";
  EXPECT_TRUE(found.checked().contains("platform/service_manager.cpp:hosts_kept_out"))
      << "hosts_kept_out no longer judges a host by its lock too";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found.unchecked, judged_at_a_moment,
      ": judges a service host by a connect at one moment; a host still starting takes none: wait for the host's "
      "decision (wait_for_host_decision) or list it here with why",
      ": listed, but no longer judges a host by its socket"));
}

}  // namespace
