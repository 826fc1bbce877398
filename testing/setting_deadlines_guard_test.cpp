// A wait's limit given as a setting (a member of a limits or options object a caller fills) may be
// any length its type holds: none, less than none, or "as long as it takes" written as the widest
// value. The steady clock counts nanoseconds from the computer's start and ends some 292 years after
// it, so such a limit added to now by hand overflows and wraps to an instant in the past, failing a
// wait that should have lasted (a probe of a runtime that answers at once, say). Every deadline of
// the shipped sources made by adding a setting to now goes through platform::deadline_after, which
// ends at the clock's last instant instead, or is listed here with why it stays as it is.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> settings_added_by_hand = {
    {"publisher/capture_control.cpp:answer_control",
     "not converted yet: the flush limit is the publisher's own constant unless a test sets it, and no "
     "test sets it past a minute"},
    {"publisher/x11_files.cpp:xdnd_probe",
     "not converted yet: the probe limit is the publisher's own constant unless a test sets it, and no "
     "test sets it past a minute"},
    {"publisher/room_client.cpp:RoomSession::resume",
     "not converted yet: the reconnect limit comes from the room client's options, which the program "
     "and its tests fill with seconds (the signalling step limit of the template member ask, which "
     "this reader does not see, likewise)"},
};

bool adds_a_setting_to_now(const std::string& code) {
  static const std::regex added(R"(steady_clock::now\(\)\s*\+\s*\w+\s*(\.|->)\s*\w+)");
  std::istringstream lines(code);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("now()") != std::string::npos && std::regex_search(line, added)) return true;
  }
  return false;
}

TEST(SettingDeadlines, EveryDeadlineMadeFromASettingSaturatesOrIsListed) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_and_members_that(QUELBY_TREE, adds_a_setting_to_now), settings_added_by_hand,
      " adds a limit given as a setting to now by hand, which a wide limit wraps into the past (use "
      "platform::deadline_after), and is not listed",
      " is listed but no longer adds a setting to now by hand"));
}

}  // namespace
