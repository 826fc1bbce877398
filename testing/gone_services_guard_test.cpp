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

// A handle answers for the service it opened, also once that one is deleted and another is made
// under its name: "stopped" then (and 1072 for a deletion) is the old service's, while the name's
// new one may run. A stop that took such a "stopped" for the name's said done over a running
// service. Every shipped function that takes a stopped state or a 1072 through a handle is listed
// here with what a service made again under the name since its open is.
bool takes_a_stop_or_a_deletion_through_a_handle(const std::string& code) {
  const auto from = from_the_first_look(code);
  const bool deletes = code.find("->delete_service()") != std::string::npos ||
                       code.find(".delete_service()") != std::string::npos;
  return (from && from->find("ServiceState::stopped") != std::string::npos) ||
         (deletes && code.find("marked_for_delete") != std::string::npos);
}

const std::map<std::string, std::string> made_again_reads_right = {
    {"host/service/service_control.cpp:stop_opened_service",
     "one stop of the service opened; stop_host_service opens the name again after a stop that waited, and is "
     "done only when a fresh open finds it stopped at once"},
    {"host/service/service_control.cpp:delete_service",
     "after a 1072 it waits for the name to be gone, opening it afresh: a service made again stays listed and "
     "the deletion fails saying so"},
    {"platform/service_manager.cpp:shut_down_services",
     "ends the hosts of this machine's table at shutdown, whichever service each one is"},
    {"host/service/service_control.cpp:wait_until_answering",
     "a start wait: the service started is the one opened, and its stop is a failure of the start"},
    {"host/service/install_service.cpp:restart_sorvane_service",
     "starts through the same handle: a service made again meanwhile refuses that start (1072), which is "
     "logged, and the new one is left as its maker left it"},
    {"host/uninstall/windows_uninstall.cpp:host_service_state",
     "one look straight after the open: a service gone or made again in between reads as stopped, which the "
     "readiness takes as it takes one not installed"},
    {"sorvaned/cmd/service.cpp:uninstall_service",
     "a stopped state, a gone status or a 1072 after the open is the opened service's alone: the driver goes "
     "only once a fresh open of the name answers 1060, and is kept (and said so) when the name's service is "
     "another one"},
};

TEST(GoneServices, EveryStopOrDeletionTakenThroughAHandleSaysWhatAServiceMadeAgainIs) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, takes_a_stop_or_a_deletion_through_a_handle),
      made_again_reads_right,
      ": takes \"stopped\" or 1072 through a handle, which a service deleted and made again under its name "
      "since the open answers for the old one: look at the name afresh, or list it here with why that reads "
      "right",
      ": listed, but no longer takes a stop or a deletion through a handle"));
}

TEST(GoneServices, EveryLookAtAServiceThroughAHandleSaysWhatAServiceGoneIsOrIsListed) {
  const auto looking = quelby::testing::shipped_functions_that(QUELBY_TREE, looks_through_a_handle);
  EXPECT_TRUE(looking.contains("host/service/service_control.cpp:stop_opened_service"))
      << "the guard no longer reads the host service's stop";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, looks_without_saying_what_gone_is), gone_reads_right,
      ": looks at a service through a handle without saying what a service deleted since the open is (1060): "
      "answer it as gone, or list it here with why that reads right",
      ": listed, but no longer looks at a service through a handle, or says what a service gone is"));
}

}  // namespace
