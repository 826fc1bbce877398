// A job's leader holds a keeper that came without a pidfd by the id the kernel told with its first
// word. A keeper that says it ended by itself names nobody of the job from then on: once reaped, its
// id may be anyone's (after the holder died, that of any process that went where the holder's
// children went), and a later look at that id takes the newcomer for the keeper, whom the dying
// leader then ends with everything below it. So every function of the shipped code that holds a
// keeper by id from what came on the line also lets go of the sender's id on its word that it ended;
// the guard fails on a new reader that holds ids and forgets none. The behaviour is checked by
// ProcessTest.ADyingLeaderTakesNoNewcomerAtTheIdOfAKeeperThatEndedByItselfOrWasKilled.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether a function's code holds a keeper by the id that came with a word on the line and does not
// let that id go on the sender's word that it ended.
bool holds_ids_it_never_lets_go(const std::string& code) {
  static const std::regex holds(R"(\bhold_keeper_by_id\s*\()");
  static const std::regex reads_the_end(R"(==\s*keeper_ended_by_itself\b)");
  static const std::regex lets_go(R"(\blet_go_of_keeper_by_id\s*\()");
  const std::string bare = quelby::testing::code_outside_texts(code);
  return std::regex_search(bare, holds) && !(std::regex_search(bare, reads_the_end) && std::regex_search(bare, lets_go));
}

TEST(EndedKeeperIds, TheReadersThatForgetNoneAreFound) {
  const struct {
    const char* name;
    const char* code;
    bool found;
  } samples[] = {
      {"a reader that counts the end and forgets nothing",
       "  if (told[i] == keeper_ended_by_itself) ++line.ended_by_itself;\n"
       "  if (began && sender > 0) hold_keeper_by_id(line, sender);\n",
       true},
      {"a reader that holds ids and reads no end", "  if (began) hold_keeper_by_id(line, sender);\n", true},
      {"a reader that lets the sender's id go on its end",
       "  if (told[i] == keeper_ended_by_itself) ended = true;\n"
       "  if (began && sender > 0) hold_keeper_by_id(line, sender);\n"
       "  if (ended && sender > 0) let_go_of_keeper_by_id(line, sender);\n",
       false},
      {"the holding itself, named in a comment", "// see hold_keeper_by_id(line, own)\nvoid f() {}\n", false},
  };
  for (const auto& sample : samples) EXPECT_EQ(holds_ids_it_never_lets_go(sample.code), sample.found) << sample.name;
}

TEST(EndedKeeperIds, EveryReaderThatHoldsKeepersByIdLetsThemGoOnTheirEnd) {
  std::vector<std::string> found;
  std::size_t holders = 0;
  const fs::path tree(QUELBY_TREE);
  quelby::testing::for_each_shipped_source(
      tree, {"platform", "host", "sorvaned", "it-helper", "publisher", "panestream-helper"},
      [&](const std::string& relative, const fs::path& file) {
    for (const auto& function : quelby::testing::top_level_functions(file)) {
      if (function.name == "hold_keeper_by_id") continue;
      if (std::regex_search(quelby::testing::code_outside_texts(function.code), std::regex(R"(\bhold_keeper_by_id\s*\()")))
        ++holders;
      if (holds_ids_it_never_lets_go(function.code)) found.push_back(relative + ": " + function.name);
    }
  });
  EXPECT_GT(holders, 0u) << "no reader of the keeper line was found under " << QUELBY_TREE;
  for (const auto& place : found)
    ADD_FAILURE() << place
                  << ": holds keepers by the ids that came on the line and never lets the sender's go on its word "
                     "that it ended (see let_go_of_keeper_by_id): its id, once reaped, may be a newcomer's";
}

}  // namespace
