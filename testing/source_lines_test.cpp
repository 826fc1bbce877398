// The comparison every guard makes of the places it found with its own list: it is what makes a
// guard fail on a new place, so it is tried here on small lists where the answer is known.
#include "testing/source_lines.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

namespace QUELBY_FILE_SCOPE {

using quelby::testing::found_as_listed;

const std::map<std::string, std::string> listed = {{"a.cpp:one", "why one may"}, {"a.cpp:two", "why two may"}};

TEST(FoundAsListed, PassesOnlyWhenWhatIsFoundIsWhatIsListed) {
  EXPECT_TRUE(found_as_listed(std::set<std::string>{"a.cpp:one", "a.cpp:two"}, listed, " new", " gone"));
  EXPECT_TRUE(found_as_listed(std::set<std::string>{}, std::map<std::string, std::string>{}, " new", " gone"));

  const struct {
    const char* name;
    std::set<std::string> found;
    std::set<std::string> said;  // what the failure must name
  } cases[] = {
      {"a new place", {"a.cpp:one", "a.cpp:two", "b.cpp:three"}, {"b.cpp:three new"}},
      {"a listed place gone", {"a.cpp:one"}, {"a.cpp:two (why two may) gone"}},
      {"nothing found", {}, {"a.cpp:one (why one may) gone", "a.cpp:two (why two may) gone"}},
      {"one new and one gone", {"a.cpp:one", "b.cpp:three"}, {"b.cpp:three new", "a.cpp:two (why two may) gone"}},
  };
  for (const auto& c : cases) {
    const ::testing::AssertionResult result = found_as_listed(c.found, listed, " new", " gone");
    EXPECT_FALSE(result) << c.name;
    for (const auto& text : c.said) EXPECT_NE(std::string(result.message()).find(text), std::string::npos) << c.name;
  }
}

// A listed place checked now may stay while it is still of the wider kind; once it is not, it goes.
TEST(FoundAsListed, AListedPlaceNeedOnlyStillBeOfTheWiderKindWhereOneIsGiven) {
  const std::set<std::string> unchecked = {"a.cpp:one"};
  EXPECT_TRUE(found_as_listed(unchecked, listed, " new", " gone", {"a.cpp:one", "a.cpp:two"}));
  EXPECT_FALSE(found_as_listed(unchecked, listed, " new", " gone"));
  const auto result = found_as_listed(unchecked, listed, " new", " gone", {"a.cpp:one"});
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("a.cpp:two (why two may) gone"), std::string::npos) << result.message();
  EXPECT_FALSE(found_as_listed(std::set<std::string>{"a.cpp:one", "b.cpp:three"}, listed, " new", " gone",
                               {"a.cpp:one", "a.cpp:two", "b.cpp:three"}));
}

TEST(FoundAsListed, NamesPlacesThatAreNoTextAndEntriesWithoutAWhy) {
  const std::map<std::pair<std::string, std::string>, int> counted = {{{"a.cpp", "cut("}, 1}};
  const auto result = found_as_listed(std::set<std::pair<std::string, std::string>>{{"b.cpp", "trim("}}, counted,
                                      " new", " gone");
  EXPECT_FALSE(result);
  const std::string message = result.message();
  EXPECT_NE(message.find("b.cpp"), std::string::npos) << message;
  EXPECT_NE(message.find("trim("), std::string::npos) << message;
  EXPECT_NE(message.find("cut(\") gone"), std::string::npos) << message;
}

}  // namespace
