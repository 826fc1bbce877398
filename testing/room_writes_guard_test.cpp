// The loopback room the publisher's tests join writes to a participant's signalling connection only
// once that participant has had its greeting (a publisher's join or resume answer, a viewer's join
// response): a room client takes any other first message for a failed join, and a test that met one
// would blame the program under test for the room's fault. So every function of the room's sources
// that writes to a connection is listed here with why what it writes cannot come before the
// greeting; a viewer's messages all go through the one function that checks its join went. A new
// writer fails this guard until it is listed (or made to write through those functions), and a
// listed one that no longer writes fails it too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const std::map<std::string, std::string> room_writers = {
    {"loopback_room_server.cpp:write_signal", "the one write of a signal message; its callers are the places below"},
    {"loopback_room_server.cpp:answer_plainly",
     "a plain HTTP answer (a validation, a refusal) on a connection that never became a participant's"},
    {"loopback_room_server.cpp:send", "to the publisher, only over the connection it was greeted on"},
    {"loopback_room_server.cpp:greet", "the publisher's join or resume answer: its greeting, which marks it greeted"},
    {"loopback_room_server.cpp:greet_resume",
     "the refusal of a resume is that connection's first and only message; an accepted one goes through greet"},
    {"loopback_room_server.cpp:ping_while_current",
     "ping control frames to the publisher, started only once its greeting has been written"},
    {"loopback_room_server.cpp:send_viewer_join", "the viewer's join response, which marks its join sent"},
    {"loopback_room_server.cpp:tell_viewer",
     "every other message to a viewer: refused, ending the program, while its join has not been sent"},
};

bool writes_to_a_connection(const std::string& code) {
  for (const char* write : {"write_signal(", "->write(", ".write(", "http::write(", "->ping("})
    if (code.find(write) != std::string::npos) return true;
  return false;
}

// The functions of a room source, by name and the code of their bodies: those at the first column
// and the members written inside a struct at two spaces, whose signature may take several lines; a
// body ends at the first "}" line at its own indentation.
std::vector<std::pair<std::string, std::string>> functions_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::pair<std::string, std::string>> functions;
  std::string name, body, end;
  for (std::string line; std::getline(in, line);) {
    const std::string code = quelby::testing::code_of(line);
    if (!end.empty()) {
      body += code + "\n";
      if (code.starts_with(end)) {
        functions.emplace_back(name, body);
        end.clear();
      }
      continue;
    }
    const std::size_t indent = code.find_first_not_of(' ');
    if (indent == std::string::npos || (indent != 0 && indent != 2)) continue;
    const std::size_t paren = code.find('(');
    if (paren == std::string::npos || code.ends_with(";") || code.compare(indent, 2, "//") == 0) continue;
    const std::size_t start = code.find_last_of(" *&:", paren == 0 ? 0 : paren - 1);
    name = code.substr(start == std::string::npos ? 0 : start + 1, paren - (start == std::string::npos ? 0 : start + 1));
    // The signature's own line names the function; what counts is what the body calls.
    body = code.substr(paren) + "\n";
    if (code.ends_with("}") && code.find('{') != std::string::npos) {
      functions.emplace_back(name, body);
      continue;
    }
    end = std::string(indent, ' ') + "}";
  }
  return functions;
}

TEST(RoomWrites, EveryWriteToAParticipantComesAfterItsGreeting) {
  const fs::path folder = fs::path(QUELBY_TREE) / "testing" / "room_server";
  std::set<std::string> found;
  std::map<std::string, std::string> code_of;
  std::size_t read = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".cpp") continue;
    ++read;
    for (const auto& [name, code] : functions_of(entry.path())) {
      const std::string key = entry.path().filename().string() + ":" + name;
      code_of[key] += code;
      if (writes_to_a_connection(code)) found.insert(key);
    }
  }
  ASSERT_GT(read, 0u) << "no source of the loopback room was read in " << folder;
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, room_writers,
      " writes to a connection and is not listed: write a viewer's messages through tell_viewer(), the "
      "publisher's through send(), or list it with why it cannot come before the greeting",
      " is listed but no longer writes to a connection"));
  // What makes the listed places hold: the viewer's writer checks the mark its join sets, and the
  // publisher's writes only over the connection that was greeted.
  EXPECT_NE(code_of["loopback_room_server.cpp:tell_viewer"].find("join_sent"), std::string::npos)
      << "tell_viewer() no longer checks that the viewer's join response went";
  EXPECT_NE(code_of["loopback_room_server.cpp:send_viewer_join"].find("join_sent = true"), std::string::npos)
      << "send_viewer_join() no longer marks the join sent";
  EXPECT_NE(code_of["loopback_room_server.cpp:send"].find("greeted"), std::string::npos)
      << "send() no longer writes only over the greeted connection";
}

}  // namespace
