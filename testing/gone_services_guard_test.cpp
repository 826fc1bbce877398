// A service handle keeps naming its service after another process deleted it: a service deleted
// while it ran is removed by its host once it stops, and a look through a handle opened before
// then answers "no such service" (1060). A caller that takes that answer for a failure fails a stop
// that was done, or tells a service gone as unreadable. Every shipped function that looks at a
// service's status through a handle says what a service gone since the open is (it names
// does_not_exist), or is listed here with why "gone" already reads right.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// The code from the function's first look at a status through a handle on, if it has one: a
// "no such service" it names before (the open's own) says nothing of a service gone since.
std::optional<std::string> from_the_first_look(const std::string& code) {
  const auto at = std::min(code.find("->query_status()"), code.find(".query_status()"));
  if (at == std::string::npos) return std::nullopt;
  return code.substr(at);
}

bool looks_without_saying_what_gone_is(const std::string& code) {
  const auto from = from_the_first_look(code);
  return from && from->find("does_not_exist") == std::string::npos;
}

bool looks_through_a_handle(const std::string& code) { return from_the_first_look(code).has_value(); }

const std::map<std::string, std::string> gone_reads_right = {
    {"host/update/update_runner.cpp:host_service_running", "a service gone is not running: false, as asked"},
    {"host/service/install_service.cpp:restart_sorvane_service",
     "starts only a service found stopped; one gone is left alone, as one not stopped is"},
    {"platform/service_manager.cpp:shut_down_services",
     "a service gone has no config to read and is passed over, and one gone while it is waited for ends the wait"},
    {"host/service/service_control.cpp:wait_until_answering",
     "a start wait: a service gone did not start, and the failure names why"},
};

TEST(GoneServices, EveryLookAtAServiceThroughAHandleSaysWhatAServiceGoneIsOrIsListed) {
  const auto looking = quelby::testing::shipped_functions_that(QUELBY_TREE, looks_through_a_handle);
  EXPECT_TRUE(looking.contains("host/service/service_control.cpp:stop_host_service"))
      << "the guard no longer reads the host service's stop";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, looks_without_saying_what_gone_is), gone_reads_right,
      ": looks at a service through a handle without saying what a service deleted since the open is (1060): "
      "answer it as gone, or list it here with why that reads right",
      ": listed, but no longer looks at a service through a handle, or says what a service gone is"));
}

}  // namespace
