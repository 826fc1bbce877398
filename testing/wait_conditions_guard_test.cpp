// A condition a test waits on is asked again and again while what it looks at changes: a log turned
// over (renamed, then opened anew), a folder swept, a process that execs or ends. A filesystem call
// there that throws when its file is gone for a moment (a size, a time, a link's target, a canonical
// path, a count of links, a folder's listing, each without an error code, and a listing walked by a
// range-for, whose step throws whatever its start was handed) ends the wait with an exception
// instead of asking again, and the test fails on a busy machine that catches the moment.
// This test reads the tests and fails at such a call inside the condition of a waiting helper.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::AllowedPlaces;

const AllowedPlaces allowed = {
    {{"testing/wait_conditions_guard_test.cpp", ""}, "the reading's own samples (any line)"},
};

// The helpers that ask a condition until it holds.
const std::vector<std::string> waiting_helpers = {"eventually", "pump_until", "swept_until", "wait_until"};
// The calls that throw when the path is not there, unless handed an error code.
const std::vector<std::string> throwing_calls = {"file_size", "last_write_time", "read_symlink", "canonical",
                                                 "hard_link_count", "directory_iterator",
                                                 "recursive_directory_iterator"};

// The text from `open` (just after a '(') to its matching ')'.
std::size_t closing_of(const std::string& text, std::size_t open) {
  int depth = 1;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return i;
  }
  return text.size();
}

// The places (just after the '(') where `name` is called in `code` as a word of its own.
std::vector<std::size_t> calls_of(const std::string& code, const std::string& name) {
  std::vector<std::size_t> at;
  for (std::size_t i = code.find(name); i != std::string::npos; i = code.find(name, i + 1)) {
    if (!quelby::testing::word_at(code, i, name.size())) continue;
    std::size_t open = i + name.size();
    while (open < code.size() && (code[open] == ' ' || code[open] == '\n')) ++open;
    if (open < code.size() && code[open] == '(') at.push_back(open + 1);
  }
  return at;
}

// Whether a call's last argument is an error code (named as one).
bool hands_an_error_code(const std::string& arguments) {
  int depth = 0;
  std::size_t last = 0;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == '(' || arguments[i] == '{' || arguments[i] == '[') ++depth;
    if (arguments[i] == ')' || arguments[i] == '}' || arguments[i] == ']') --depth;
    if (arguments[i] == ',' && depth == 0) last = i + 1;
  }
  if (last == 0) return false;
  const std::string argument = arguments.substr(last);
  for (const char* word : {"ec", "error", "code", "missing", "unreadable", "failed", "gone"})
    if (argument.find(word) != std::string::npos) return true;
  return false;
}

// Whether the call of the name at `named` (after its "fs::" or "std::filesystem::") is what a
// range-for walks: a ':' before it.
bool ranged_over(const std::string& condition, std::size_t named) {
  std::size_t before = named;
  if (before >= 17 && condition.compare(before - 17, 17, "std::filesystem::") == 0) {
    before -= 17;
  } else if (before >= 4 && condition.compare(before - 4, 4, "fs::") == 0) {
    before -= 4;
  }
  while (before > 0 && (condition[before - 1] == ' ' || condition[before - 1] == '\n')) --before;
  return before > 0 && condition[before - 1] == ':' && (before < 2 || condition[before - 2] != ':');
}

// The numbers (from 1) of the lines where a waiting helper's condition holds a throwing call.
std::vector<std::size_t> throwing_conditions(const std::vector<std::string>& lines) {
  std::string code;
  std::vector<std::size_t> line_at;  // the line of each character of `code`
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string line = quelby::testing::code_of(lines[n]) + "\n";
    code += line;
    line_at.insert(line_at.end(), line.size(), n + 1);
  }
  std::vector<std::size_t> found;
  if (code.find("until") == std::string::npos && code.find("eventually") == std::string::npos) return found;
  for (const auto& helper : waiting_helpers) {
    for (const std::size_t open : calls_of(code, helper)) {
      const std::string condition = code.substr(open, closing_of(code, open) - open);
      for (const auto& name : throwing_calls) {
        for (const std::size_t args : calls_of(condition, name)) {
          const std::size_t named = args - 1 - name.size();
          const bool of_filesystem = (named >= 4 && condition.compare(named - 4, 4, "fs::") == 0) ||
                                     (named >= 17 && condition.compare(named - 17, 17, "std::filesystem::") == 0);
          if (!of_filesystem) continue;
          // A listing walked by a range-for steps with the increment that throws, whatever error
          // code its start was handed.
          const bool walked_by_range_for = name.ends_with("directory_iterator") && ranged_over(condition, named);
          if (!walked_by_range_for && hands_an_error_code(condition.substr(args, closing_of(condition, args) - args)))
            continue;
          const std::size_t line = line_at[open + named];
          if (std::find(found.begin(), found.end(), line) == found.end()) found.push_back(line);
        }
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(WaitConditions, TheReadingFindsACallThatThrowsWhenItsFileIsGoneForAMoment) {
  using Case = quelby::testing::LinesSample;
  quelby::testing::expect_samples_read(throwing_conditions, {
           Case{"a size of a log that turns over",
                "  const bool turned = testing::eventually([&] { return fs::exists(older) && fs::file_size(log) > 4096; });\n",
                {1}},
           Case{"the same with an error code",
                "  const bool turned = testing::eventually([&] {\n"
                "    std::error_code missing;\n"
                "    return fs::file_size(log, missing) > 4096 && !missing;\n"
                "  });\n",
                {}},
           Case{"a link's target over two lines",
                "  quelby::testing::eventually(\n"
                "      [&] { return fs::read_symlink(\"/proc/\" + std::to_string(pid) +\n"
                "                                    \"/exe\") == host; });\n",
                {2}},
           Case{"a listing without an error code, in a pump",
                "  ASSERT_TRUE(pump_until([&] {\n"
                "    for (const auto& entry : fs::directory_iterator(dir)) if (entry.path() == want) return true;\n"
                "    return false;\n"
                "  }));\n",
                {2}},
           Case{"a listing handed an error code but walked by a range-for",
                "  ASSERT_TRUE(testing::eventually([&] {\n"
                "    std::error_code ec;\n"
                "    for (const auto& entry : fs::directory_iterator(dir, ec)) if (entry.path() == want) return true;\n"
                "    return false;\n"
                "  }));\n",
                {3}},
           Case{"a listing stepped with an error code",
                "  ASSERT_TRUE(testing::eventually([&] {\n"
                "    std::error_code ec;\n"
                "    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))\n"
                "      if (it->path() == want) return true;\n"
                "    return false;\n"
                "  }));\n",
                {}},
           Case{"a size asked after the wait ended",
                "  ASSERT_TRUE(testing::eventually([&] { return fs::exists(log); }));\n"
                "  EXPECT_EQ(fs::file_size(log), 12u);\n",
                {}},
           Case{"named only in a comment",
                "  testing::eventually([&] { return done; });  // not fs::file_size(log)\n",
                {}},
       });
}

TEST(WaitConditions, NoWaitOfATestAsksACallThatThrowsWhenItsFileIsGone) {
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, throwing_conditions, allowed,
      "calls in the condition of a wait that throw when their file is gone for a moment (hand them an "
      "std::error_code and read it as not yet)");
}

}  // namespace
