// A digit test of one line, written again in each file that parses a number, is one function
// said many times: platform::is_ascii_digit (platform/ascii.hpp) is the one every side links to,
// the sorvaned daemon's included. This test reads every C++ source and fails on a function of its
// own that answers whether a character is an ASCII digit.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The numbers (from 1) of the lines that define a function of one character answering whether it
// lies between '0' and '9'.
std::vector<std::size_t> own_digit_tests(const std::vector<std::string>& lines) {
  static const quelby::testing::WordedPattern digit_test{
      std::regex(
          R"(\bbool\s+\w+\s*\(\s*char\s+(\w+)\s*\)\s*\{\s*return\s+\1\s*>=\s*'0'\s*&&\s*\1\s*<=\s*'9'\s*;\s*\})"),
      {"'9'"}};
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (digit_test.in(quelby::testing::code_of(lines[i]))) found.push_back(i + 1);
  return found;
}

bool cpp_source(const fs::path& relative) {
  const std::string extension = relative.extension().string();
  return extension == ".cpp" || extension == ".hpp" || extension == ".h" || extension == ".cc";
}

TEST(AsciiClasses, TheReadingTellsAnOwnDigitTestFromAUseOfTheSharedOne) {
  struct Case {
    const char* line;
    bool flagged;
  };
  for (const Case& c : {
           Case{"bool is_digit(char c) { return c >= '0' && c <= '9'; }", true},
           Case{"static bool digit(char ch) { return ch >= '0' && ch <= '9'; }", true},
           Case{"using platform::is_ascii_digit;", false},
           Case{"  if (c >= '0' && c <= '9') return c - '0';", false},
           Case{"// bool is_digit(char c) { return c >= '0' && c <= '9'; }", false},
       }) {
    EXPECT_EQ(own_digit_tests({c.line}).size(), c.flagged ? 1u : 0u) << c.line;
  }
}

TEST(AsciiClasses, NoSourceDefinesADigitTestOfItsOwn) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"platform/ascii.hpp", "is_ascii_digit"}, "the shared one"},
      {{"testing/ascii_classes_guard_test.cpp", ""}, "the reading's own samples"},
  };
  auto reading = quelby::testing::read_sources(
      QUELBY_TREE, cpp_source, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return own_digit_tests(lines); });
  EXPECT_GT(reading.files, 100u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty()) << "a digit test is platform::is_ascii_digit (platform/ascii.hpp); these "
                                        "define their own:\n"
                                     << listing.str();
  for (const auto& [place, why] : allowed)
    EXPECT_GT(reading.allowed_hits[place], 0) << place.first << " is listed but defines none: take it off the list";
}

}  // namespace
