// The consent prompt and its desktop facility compare the display server's times, 32-bit
// millisecond stamps that wrap every 49.7 days, only by their difference on the clock's circle
// (`later - earlier` against a bound). An ordering comparison of two stamps (`release.time <
// press.time`) turns the wrap into a reversal: it refused a click whose press and release spanned
// the wrap. This test reads the prompt's shipped sources and fails at an ordering comparison of
// two names that hold stamps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// A name that holds a server stamp in these sources: `time`, `now`, or a name ending in `_at`,
// `_time` or `_move`, alone or as the last member of a chain (`s->press.time`, `*s->drawn_at`).
bool names_a_stamp(const std::string& operand) {
  static const std::regex stamp(R"re((^|[.>*])(time|now|\w+_at|\w+_time|\w+_move)$)re");
  return std::regex_search(operand, stamp);
}

// The ordering comparisons of code whose two sides are both names of stamps.
std::vector<std::string> stamp_orderings(const std::string& code) {
  static const std::regex comparison(
      R"re((\*?[A-Za-z_]\w*(?:(?:\.|->)[A-Za-z_]\w*)*)\s*(<=|>=|<|>)(?![<>=])\s*(\*?[A-Za-z_]\w*(?:(?:\.|->)[A-Za-z_]\w*)*))re");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), comparison); it != std::sregex_iterator(); ++it) {
    if (names_a_stamp((*it)[1].str()) && names_a_stamp((*it)[3].str())) found.push_back(it->str());
  }
  return found;
}

std::string code_of_file(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream code;
  for (std::string line; std::getline(in, line);) code << quelby::testing::code_of(line) << "\n";
  return code.str();
}

TEST(ServerStamps, TheReadingFindsOrderingsOfTwoStamps) {
  const std::string code =
      "if (held > longest_hold_ms || s->release.time < s->press.time) return false;\n"
      "if (*s->drawn_at >= now) x = 1;\n"
      "bool late = event_time > shown_at;\n"
      "const std::uint32_t held = s->release.time - s->press.time;\n"
      "if (since_program < arming_delay_ms) return;\n"
      "std::optional<std::uint32_t> device_move;\n"
      "auto t = static_cast<std::uint32_t>(raw->time);\n"
      "out << s->press.time << now;\n"
      "if (a->time - b->time > limit) return;\n";
  const auto found = stamp_orderings(code);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], "s->release.time < s->press.time");
  EXPECT_EQ(found[1], "*s->drawn_at >= now");
  EXPECT_EQ(found[2], "event_time > shown_at");
}

TEST(ServerStamps, ThePromptComparesServerTimesOnlyByTheirDifference) {
  const fs::path tree(QUELBY_TREE);
  int files = 0;
  auto check = [&](const std::string& relative, const fs::path& file) {
    ++files;
    for (const auto& ordering : stamp_orderings(code_of_file(file))) {
      ADD_FAILURE() << relative << ": " << ordering
                    << "\n  orders two server times, which the clock's wrap reverses; compare their difference "
                       "with a bound instead";
    }
  };
  quelby::testing::for_each_shipped_source(tree, {"consent-prompt"}, check);
  check("platform/desktop_windows_x11.cpp", tree / "platform" / "desktop_windows_x11.cpp");
  EXPECT_GE(files, 4) << "the reading missed the prompt's sources";
}

}  // namespace
