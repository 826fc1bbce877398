// The publisher's room client gives each step of a room's signalling and of webrtcbin a few seconds,
// meant for rooms on the network: a test that connects it to a loopback room with those limits
// fails on a loaded machine while nothing is wrong, since the room and the media library's threads
// miss them. Test code connects through publisher::testing::connect_wide_room, which gives every
// step the suite's long bound whatever else the test set; a run of the publisher in the test's
// process is handed it as its room connector. This test fails on test code (a benchmark among it)
// that names the room client itself. A publisher run as a child program keeps the program's
// limits; the loopback room starts the media library before it listens so that its answers come
// well inside them, and a test of the publisher's holds it to that.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether the code of a line names the program's room client: a call of it, or the function handed
// on as a connector.
bool names_the_room_client(const std::string& line) {
  return quelby::testing::has_word(quelby::testing::code_outside_texts(line), "connect_livekit_room");
}

// The places of test code that name it, each with why.
const quelby::testing::AllowedPlaces allowed = {
    {{"publisher/test_support_for_tests.hpp", "return connect_livekit_room(url, token, wide_room_options(options)"},
     "connect_wide_room itself: the program's client with every step widened"},
};

TEST(WideRoomSteps, TheReadingTakesEveryNamingOfTheRoomClient) {
  struct Case {
    std::string line;
    bool names;
  };
  for (const auto& c : std::vector<Case>{
           {"auto room = connect_livekit_room(server.url(), \"room-token\", {}, {});", true},
           {"  deps.connect_room = connect_livekit_room;", true},
           {"deps.connect_room = quelby::publisher::connect_livekit_room;", true},
           {"auto room = connect_livekit_room(server.url(), token, options, callbacks);  // wide", true},
           {"auto room = connect_wide_room(server.url(), \"room-token\", {}, {});", false},
           {"  deps.connect_room = testing::connect_wide_room;", false},
           {"// connect_livekit_room gives each step seconds", false},
           {"log_line(\"connect_livekit_room failed\");", false},
           {"auto room = connect_livekit_rooms(url);", false},
           {"auto room = my_connect_livekit_room(url);", false},
       }) {
    EXPECT_EQ(names_the_room_client(c.line), c.names) << c.line;
  }
}

TEST(WideRoomSteps, NoTestConnectsToARoomWithTheProgramsOwnLimits) {
  const auto test_code = quelby::testing::test_code_of(QUELBY_TREE);
  auto reading = quelby::testing::read_sources(
      QUELBY_TREE,
      [&](const fs::path& relative) {
        const auto extension = relative.extension();
        const bool benchmark = !relative.empty() && relative.begin()->string() == "bench" &&
                               (extension == ".cpp" || extension == ".hpp");
        return test_code(relative) || benchmark;
      },
      allowed, quelby::testing::lines_taken_by(names_the_room_client), quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 100u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty())
      << "these connect the room client with the program's own limits; connect through "
         "publisher::testing::connect_wide_room (publisher/test_support_for_tests.hpp), or list the place with why:\n"
      << listing.str();
  for (const auto& [place, why] : allowed)
    EXPECT_EQ(reading.allowed_hits[place], 1) << place.first << " (" << why << ") is listed but names the client "
                                              << reading.allowed_hits[place] << " times: once is its place";
}

}  // namespace
