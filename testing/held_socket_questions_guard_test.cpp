// A guard over the tree: a function that asks whether a socket is bound to a file it holds, through
// the path /proc gives that held descriptor, must say what it does where that path reaches no file
// (no /proc, or one of a PID namespace below, where /proc/self names nobody). Refusing there for
// want of an answer left a dead server's pipe name in the way of every later start: the kernel's
// table of Unix sockets is asked about the file instead (socket_in_the_table_bound_to). A new
// function fails this test until it asks the table too, or is listed below with why it needs not.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

bool asks_about_a_held_socket_file(const std::string& code) {
  return holds(code, "held_file_path(") && (holds(code, "bound_at(") || holds(code, "nothing_bound_at("));
}

TEST(HeldSocketQuestions, EveryQuestionOfABoundSocketThroughAHeldPathSaysWhatItDoesWhereThePathReachesNothing) {
  // "<file>:<function>" → what it does where the path through the held descriptor reaches no file.
  const std::map<std::string, std::string> known = {
      {"platform/pipe.cpp:remove_leftover",
       "a sweep's removal: where the path reaches nothing the probe is not refused for want of a socket, so the "
       "name stays until a sweep that can tell; the table of sockets, which every account can fill, is not read "
       "per name of a sweep"},
      {"platform/pipe.cpp:remove_aside",
       "a name a removal moved aside: where the path reaches nothing it is kept as a live server's, and a later "
       "sweep that can tell takes it"},
  };
  const auto [found, unchecked] = quelby::testing::flagged_functions(
      fs::path(QUELBY_TREE), quelby::testing::shipped_folders, quelby::testing::top_level_functions,
      asks_about_a_held_socket_file, {"socket_in_the_table_bound_to("});
  EXPECT_FALSE(found.empty()) << "no question of a bound socket through a held path was found under " << QUELBY_TREE;
  EXPECT_TRUE(quelby::testing::found_as_listed(
      unchecked, known,
      " asks whether a socket is bound through a held descriptor's /proc path and says nothing of where that path "
      "reaches no file: ask socket_in_the_table_bound_to there, or list it with what it does",
      " is listed but asks no such question, or asks the table of sockets too"));
}

TEST(HeldSocketQuestions, TheReadingTakesAHeldPathQuestionAndLeavesOthers) {
  EXPECT_TRUE(asks_about_a_held_socket_file("  auto p = held_file_path(fd);\n  connection_socket_bound_at(p);\n"));
  EXPECT_TRUE(asks_about_a_held_socket_file("  probe.nothing_bound_at(held_file_path(held.get()));\n"));
  EXPECT_FALSE(asks_about_a_held_socket_file("  connection_socket_bound_at(path);\n"));
  EXPECT_FALSE(asks_about_a_held_socket_file("  ::stat(held_file_path(fd).c_str(), &st);\n"));
}

}  // namespace QUELBY_FILE_SCOPE
