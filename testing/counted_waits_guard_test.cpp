// A test waits for what it checks against the clock (testing/eventually.hpp), bounded
// generously: a wait counted in rounds of a sleep lasts as long as the machine takes for each
// round, and on a loaded machine it gives up while the code under test is still on its way. This
// test reads every test source and fails when one of them sleeps inside a loop that its own
// counter bounds, unless the loop is on the short list below.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The counted loops that sleep on purpose, each with why: they pace what they send, they do not
// wait for a condition. A place is a file and a text of its loop's line.
const quelby::testing::AllowedPlaces allowed = {
    {{"host/clients/daemon_test.cpp", "i < answer.size() && !done"},
     "writes the daemon's answer a byte at a time, paced, so that it is still being written when the reader's "
     "limit runs out"},
    {{"testing/counted_waits_guard_test.cpp", ""}, "the classifier's own samples of the counted form (any line)"},
};

using quelby::testing::code_of;

// A loop header that reads a clock is bounded by time, not by rounds (a helper named for its clock,
// such as the X server's, included).
bool reads_a_clock(const std::string& text) {
  static const std::regex clock(R"(now\s*\(\s*\)|steady_clock|system_clock|\w_clock\s*\()");
  return std::regex_search(text, clock);
}

// A `for` whose condition bounds the variable its start declares ("i < 100", "n <= 3").
bool counted_for(const std::string& header) {
  static const std::regex loop(R"(\bfor\s*\(([^;]*);([^;]*);)");
  static const std::regex declared(R"(\b(\w+)\s*=(?!=))");
  std::smatch parts, name;
  if (!std::regex_search(header, parts, loop)) return false;
  const std::string start = parts[1].str(), condition = parts[2].str();
  if (reads_a_clock(start + condition) || !std::regex_search(start, name, declared)) return false;
  const std::regex bounded("\\b" + name[1].str() + R"(\s*(<(?!<)|>(?!>)|!=))");
  return std::regex_search(condition, bounded);
}

// A `while` whose condition counts ("++tries < 50", "left-- > 0", "tries < 50").
bool counted_while(const std::string& header) {
  static const std::regex loop(R"(\bwhile\s*\((.*))");
  static const std::regex counter(R"((\+\+|--)\s*\w+\s*[<>]|\b\w+\s*(\+\+|--)\s*[<>]|\b\w+\s*[<>]=?\s*\d+\b)");
  std::smatch parts;
  if (!std::regex_search(header, parts, loop)) return false;
  const std::string condition = parts[1].str();
  return !reads_a_clock(condition) && std::regex_search(condition, counter);
}

bool sleeps(const std::string& code) {
  static const std::regex sleep(R"(\bsleep_for\b)");
  return std::regex_search(code, sleep);
}

// The numbers (from 1) of the lines that open a counted loop whose body, on the same line or the
// next two, sleeps; a `} while (...)` that ends one counts with the two lines before it.
std::vector<std::size_t> counted_sleep_loops(const std::vector<std::string>& lines) {
  std::vector<std::string> code;
  for (const auto& line : lines) code.push_back(code_of(line));
  auto at = [&](std::size_t i) { return i < code.size() ? code[i] : std::string(); };
  std::vector<std::size_t> found;
  static const quelby::testing::WordedPattern opens{std::regex(R"(\b(for|while)\s*\()"), {"for", "while"}};
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (!opens.in(code[i])) continue;
    const std::string header = at(i) + " " + at(i + 1);
    const bool closing = code[i].find_first_not_of(" \t") != std::string::npos &&
                         code[i][code[i].find_first_not_of(" \t")] == '}';
    if (counted_for(header) || (!closing && counted_while(header))) {
      if (sleeps(at(i) + " " + at(i + 1) + " " + at(i + 2))) found.push_back(i + 1);
    } else if (closing && counted_while(code[i])) {
      if (sleeps((i >= 2 ? code[i - 2] : "") + " " + (i >= 1 ? code[i - 1] : "") + " " + code[i])) found.push_back(i + 1);
    }
  }
  return found;
}

std::vector<std::size_t> flagged(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return counted_sleep_loops(lines);
}

fs::path source_root() { return fs::path(QUELBY_TREE); }

TEST(CountedWaits, TheClassifierFindsSleepsBoundedByRounds) {
  struct Case {
    std::string text;
    bool counted;
  };
  const std::vector<Case> cases = {
      // The old form, on one line, over two, and as while loops.
      {R"(  for (int i = 0; i < 100 && !ready(); ++i) std::this_thread::sleep_for(50ms);)", true},
      {"  for (int i = 0; i < 500 && !fs::exists(marker); ++i)\n    std::this_thread::sleep_for(10ms);", true},
      {"  for (int attempt = 0; attempt < 50; ++attempt) {\n    if (ready()) break;\n    std::this_thread::sleep_for(200ms);\n  }",
       true},
      {"  for (std::size_t i = 0;\n       i < 100 && !ready(); ++i) std::this_thread::sleep_for(10ms);", true},
      {"  int tries = 0;\n  while (!ready() && tries++ < 100) std::this_thread::sleep_for(50ms);", true},
      {"  while (tries < 100 && !ready()) {\n    ++tries;\n    std::this_thread::sleep_for(50ms);\n  }", true},
      {"  do {\n    std::this_thread::sleep_for(50ms);\n  } while (!ready() && ++tries < 100);", true},
      // Waits on the clock, loops that do not sleep, and a sleep too far down to be the loop's.
      {R"(  EXPECT_TRUE(eventually([&] { return ready(); }));)", false},
      {"  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {\n"
       "    std::this_thread::sleep_for(50ms);",
       false},
      {R"(  while (std::chrono::steady_clock::now() - began < 1100ms) std::this_thread::sleep_for(50ms);)", false},
      {R"(  while (!ready()) std::this_thread::sleep_for(50ms);)", false},
      {R"(  for (const auto& owner : owners_) std::this_thread::sleep_for(5ms);)", false},
      {R"(  for (int i = 0; i < 5 && fields >> field; ++i) values.push_back(field);)", false},
      {"  for (int i = 0; i < 3; ++i) {\n    a();\n    b();\n    std::this_thread::sleep_for(10ms);\n  }", false},
      {R"(  // for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(50ms);)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!flagged(c.text).empty(), c.counted) << c.text;
  EXPECT_EQ(flagged("x();\n  for (int i = 0; i < 9; ++i)\n    std::this_thread::sleep_for(1ms);"),
            std::vector<std::size_t>{2});
}

TEST(CountedWaits, NoTestSourceSleepsInALoopBoundedByRounds) {
  ASSERT_TRUE(fs::is_directory(source_root() / "testing")) << source_root();
  const auto reading = quelby::testing::read_test_sources(source_root(), allowed, counted_sleep_loops);
  const auto& found = reading.found;
  EXPECT_GT(reading.files, 100u);
  std::ostringstream listing;
  for (const auto& place : found) listing << "  " << place << "\n";
  EXPECT_TRUE(found.empty()) << "a test waits with quelby::testing::eventually (testing/eventually.hpp), bounded by "
                                "the clock; these sleep in a loop bounded by rounds:\n"
                             << listing.str();
  // The list stays short and true: every entry still names a loop that needs it.
  for (const auto& [place, why] : allowed) {
    EXPECT_GT(reading.allowed_hits.contains(place) ? reading.allowed_hits.at(place) : 0, 0) << place.first << " \"" << place.second << "\" (" << why << ") needs no entry";
  }
}

}  // namespace
