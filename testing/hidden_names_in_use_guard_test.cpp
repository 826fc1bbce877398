// A set-aside, replace or removal that takes a store's file under a hidden name of its own marks that
// name in use (OwnStaging) for as long as the mark lives: the sweep of what set-asides left, which a
// reader of the store in this process runs outside the store's turn, passes over a name in use and
// keeps any other hidden name of this process's as the store's next copy (over the last one, the
// newest tear's, once every number is taken). A mark that ends before the last step on its name lets
// that sweep take the file from under its writer. Every function of the shipped sources that makes
// such a mark is listed with how the mark outlives the last step on its name, and no function hands a
// mark's name out of the mark's own scope (a mark made inside a lambda that returns its name ends as
// the lambda returns, before the caller's step on it).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::map<std::string, std::string> marks_of_hidden_names = {
    {"platform/files.cpp:set_torn_file_aside",
     "the mark is the function's own, made after the numbered copies: it lives through the move to the "
     "hidden name, the rename over the last copy and the move back a failed rename makes"},
    {"platform/files.cpp:replace_judged_file_in_turn",
     "the mark is the function's own: it lives through the move of the temporary, the exchange, the look "
     "and the give-back, and the fallback without an exchange makes a mark of its own"},
    {"platform/files.cpp:set_torn_file_aside_by_a_second_name",
     "the mark is made for the last number's round of the loop and lives through its second name, look, "
     "rename and unlink, all in that round"},
    {"platform/files.cpp:take_judged_to_a_copy_through_its_own_name",
     "the mark is the function's own: it lives through the move off the name, the move on to the copy and the "
     "move back a taken copy makes"},
    {"platform/files.cpp:take_judged_to_a_replace_hidden_name_by_a_second_name",
     "the mark is the function's own, made after the second name: it lives through the move off the name, the "
     "look, the unlink and the give-back"},
    {"platform/files.cpp:remove_read_file",
     "the mark is made in the function's scope (the lambda that takes the file only fills it): it lives "
     "through the unlink and the move back a refused unlink makes"},
};

bool marks_a_hidden_name(const std::string& code) { return code.find("OwnStaging") != std::string::npos; }

TEST(HiddenNamesInUse, EveryMarkOfAHiddenNameInUseIsListedWithHowItOutlivesItsLastStep) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, marks_a_hidden_name), marks_of_hidden_names,
      " marks a hidden name in use and is not yet listed with how the mark outlives the last step on the name",
      " is listed but no longer marks a hidden name in use"));
}

// The names of the marks a function's code makes ("OwnStaging name(" or "std::optional<OwnStaging> name").
std::set<std::string> marks_made_in(const std::string& code) {
  static const std::regex made(R"((?:OwnStaging|std::optional<OwnStaging>)\s+(\w+)\s*[({;])");
  std::set<std::string> names;
  for (std::sregex_iterator it(code.begin(), code.end(), made), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

TEST(HiddenNamesInUse, NoFunctionHandsTheNameOfAMarkOutOfTheMarksScope) {
  std::set<std::string> handed_out;
  static const std::regex returned(R"(\breturn\s+(\w+)\s*(?:\.|->)\s*(?:emplace\([^)]*\)\s*\.\s*)?name\s*\(\s*\))");
  const auto flagged = quelby::testing::shipped_functions_that(QUELBY_TREE, [&](const std::string& code) {
    if (!marks_a_hidden_name(code)) return false;
    const std::set<std::string> marks = marks_made_in(code);
    std::istringstream lines(code);
    for (std::string line; std::getline(lines, line);) {
      std::smatch found;
      if (std::regex_search(line, found, returned) && marks.contains(found[1])) return true;
    }
    return false;
  });
  EXPECT_TRUE(flagged.empty()) << [&] {
    std::string names;
    for (const auto& name : flagged) names += "\n  " + name;
    return "these return the name of a hidden name's mark out of the scope that marks it in use (make the mark "
           "in the scope of the last step on the name):" +
           names;
  }();
}

}  // namespace
