// A look at a name through the standard library without an error code (exists, status and their
// kin, file_size, last_write_time) throws when the look itself fails: a folder the program may not
// search, a loop of links, a failing disk. Thrown out of a wait or a service's step, it ends the
// program that made it. So a shipped function looks at names with an error code (or through
// platform::name_present and path_present); the one-argument forms are used only on a status
// already read. This test fails on a one-argument look at anything that is not a status the
// function read.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// Whether `code` makes a one-argument look at what is not a status it read: a call, a path made
// in place, or a name the function never read a status into.
bool looks_without_a_code(const std::string& code) {
  // Every look is written "fs::" or "filesystem::": code with neither is passed over first.
  if (code.find("fs::") == std::string::npos && code.find("filesystem::") == std::string::npos) return false;
  static const std::regex look(
      R"((?:fs|filesystem)::(exists|is_directory|is_regular_file|is_symlink|is_fifo|is_socket|is_other|status|symlink_status|file_size|last_write_time)\s*\()");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), look); it != std::sregex_iterator(); ++it) {
    const std::size_t open = static_cast<std::size_t>(it->position(0) + it->length(0) - 1);
    const auto arguments = quelby::testing::call_arguments(code, open);
    if (arguments.size() != 1) continue;
    std::string argument = arguments[0];
    argument.erase(0, argument.find_first_not_of(" \n"));
    argument.erase(argument.find_last_not_of(" \n") + 1);
    // A status read in place: fs::exists(fs::symlink_status(p, ec)), entry.status(ec).
    if (argument.find("status(") != std::string::npos) continue;
    static const std::regex plain_name(R"(^[A-Za-z_][A-Za-z_0-9]*$)");
    if (!std::regex_match(argument, plain_name)) return true;
    // A plain name: a status the function read into it, or one it was handed.
    const std::regex read_into("\\b" + argument + R"(\s*=\s*[^;]*status\s*\()");
    const std::regex declared(R"(file_status\s*&?\s*)" + argument + "\\b");
    if (!std::regex_search(code, read_into) && !std::regex_search(code, declared)) return true;
  }
  return false;
}

// The shipped functions that `flagged` finds, each on a line with `why`; empty when none is.
std::string places_found(const std::function<bool(const std::string&)>& flagged, std::string_view why) {
  std::string said;
  for (const auto& place : quelby::testing::shipped_functions_and_members_that(QUELBY_TREE, flagged))
    said += "\n  " + place + ": " + std::string(why);
  return said;
}

TEST(ThrowingLooks, NoShippedLookAtANameThrowsWhenTheLookFails) {
  EXPECT_EQ(places_found(looks_without_a_code,
                         "looks at a name without an error code, so a failed look throws out of it; give the look an "
                         "error code and read it (or use platform::name_present / path_present)"),
            "");
}

TEST(ThrowingLooks, TheReadingTellsALookAtANameFromALookAtAStatus) {
  EXPECT_TRUE(looks_without_a_code("  while (!fs::exists(record_of(name))) wait();\n"));
  EXPECT_TRUE(looks_without_a_code("  return fs::is_directory(folder);\n"));
  EXPECT_TRUE(looks_without_a_code("  return fs::file_size(folder / \"x\");\n"));
  EXPECT_FALSE(looks_without_a_code("  auto status = fs::symlink_status(p, ec);\n  return fs::is_directory(status);\n"));
  EXPECT_FALSE(looks_without_a_code("  return fs::exists(fs::symlink_status(p, ec));\n"));
  EXPECT_FALSE(looks_without_a_code("  const std::filesystem::file_status& now) {\n  return fs::is_directory(now);\n"));
  EXPECT_FALSE(looks_without_a_code("  return fs::exists(p, ec);\n"));
}

// Whether `code` steps a folder's listing by a range-for: the loop's step is the iterator's
// operator++, which throws when reading the folder fails, even for a listing opened with an error
// code (that code says only whether it opened). Stepped with increment(ec) the failure is a value.
bool steps_a_listing_that_throws(const std::string& code) {
  // Every listing names its iterator: a function without it is passed over before the
  // expressions, which over every function of the tree took most of the guard's limit under the
  // sanitizers.
  if (code.find("directory_iterator") == std::string::npos) return false;
  static const std::regex in_place(
      R"(for\s*\([^;{}=]*[^:]:(?!:)\s*(?:(?:std::)?(?:fs|filesystem)::)?(?:recursive_)?directory_iterator\s*[({])");
  if (std::regex_search(code, in_place)) return true;
  static const std::regex named(R"(\b(?:recursive_)?directory_iterator\s+([A-Za-z_][A-Za-z_0-9]*)\s*[({])");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), named); it != std::sregex_iterator(); ++it) {
    const std::regex ranged("for\\s*\\([^;{}=]*[^:]:(?!:)\\s*" + (*it)[1].str() + "\\s*\\)");
    if (std::regex_search(code, ranged)) return true;
  }
  return false;
}

TEST(ThrowingLooks, NoShippedListingIsSteppedByARangeFor) {
  EXPECT_EQ(places_found(steps_a_listing_that_throws,
                         "steps a folder's listing by a range-for, whose step throws when the folder cannot be read; "
                         "step it with increment(ec) and read the code"),
            "");
}

TEST(ThrowingLooks, TheReadingTellsAListingSteppedByARangeFor) {
  EXPECT_TRUE(steps_a_listing_that_throws("  for (const auto& e : fs::directory_iterator(p, ec)) use(e);\n"));
  EXPECT_TRUE(steps_a_listing_that_throws("  fs::directory_iterator it(p, ec);\n  if (ec) return;\n  for (const auto& e : it) {\n"));
  EXPECT_TRUE(steps_a_listing_that_throws("  for (auto& e : std::filesystem::recursive_directory_iterator{p, ec}) {\n"));
  EXPECT_FALSE(steps_a_listing_that_throws(
      "  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) use(*it);\n"));
  EXPECT_FALSE(steps_a_listing_that_throws("  fs::directory_iterator it(p, ec);\n  for (const auto& e : names) {\n"));
  EXPECT_FALSE(steps_a_listing_that_throws(
      "  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::end(it); it.increment(ec)) {\n"));
}

}  // namespace
