// A test checks what the code under test did and in which order, never how long it took: a limit
// measured on the machine's clock ("returned within a second", "waited at least 300 ms") holds
// on an idle machine and fails on a loaded one, and a run slowed down that way may hide a real
// fault behind the late answer. This test reads every test source and fails on an ordering
// assertion (EXPECT_LT, ASSERT_GE and their kin) over a clock's reading, a time measured from one,
// or a duration, unless it is on the short list below.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::code_of;

// The ordering assertions over durations that measure nothing on the machine's clock, each with
// why. A place is a file and a text of its assertion.
const quelby::testing::AllowedPlaces allowed = {
    // Virtual time: the test moves the clock itself, a loaded machine changes nothing of it.
    {{"host/cell/cell_supervisor_loop_test.cpp", "clock.now_steady() - began"}, "a ManualClock's time"},
    {{"host/cell/cell_recovery_test.cpp", "clock.now_steady() - started"}, "a ManualClock's time"},
    {{"host/service/supervision_test.cpp", "clock_.now_steady() - platform::ManualClock().now_steady()"},
     "a ManualClock's time"},
    // A value the code answers, not a time it took.
    {{"host/foundation/signals_test.cpp", "signal_store_first_delay()"}, "the delay the store is configured with"},
    {{"host/cell/cell_runtime_follow_test.cpp", "passes_until_settled(120s)"},
     "the delay a pass answers; the 120 s only bounds the wait for it"},
    // Bounds that a loaded machine can only make easier: what the code counted is at most the
    // time the test saw pass around it, and a wait measured from the test's own act (before the
    // cause) is at least the code's own wait.
    {{"host/cell/cell_runtime_follow_test.cpp", "first + second, static_cast<std::uint64_t>(whole.count())"},
     "the seconds counted are at most those that passed around the calls"},
    {{"host/cell/cell_runtime_follow_test.cpp", "EXPECT_LE(again, static_cast<std::uint64_t>("},
     "the seconds counted are at most those that passed since the test's mark"},
    {{"publisher/room_client_test.cpp", "c.burst + c.rate * (seconds + 1)"},
     "what a rate limit kept is at most its rate over the time the test saw pass"},
    {{"platform/registry_test.cpp", "steady_clock::now() - started, std::chrono::seconds(9)"},
     "the lock's wait limit, measured from before the write began"},
    {{"platform/service_manager_test.cpp", "steady_clock::now() - started, 2700ms"},
     "the run's 2 s and the restart delay, measured from before the service was started"},
    {{"sorvaned/cmd/service_test.cpp", "steady_clock::now() - killed_at, 5s"},
     "the restart delay, measured from before the test ended the engine"},
    {{"testing/asserted_durations_guard_test.cpp", ""}, "the classifier's own samples (any line)"},
};

const quelby::testing::WordedPattern& ordering() {
  static const quelby::testing::WordedPattern re{std::regex(R"(\b(EXPECT|ASSERT)_(LT|LE|GT|GE)\s*\()"),
                                                 {"_LT", "_LE", "_GT", "_GE"}};
  return re;
}

// A reading of the machine's clocks.
bool reads_a_real_clock(const std::string& text) {
  static const quelby::testing::WordedPattern clock{
      std::regex(
          R"(\b(steady_clock|system_clock|high_resolution_clock)\s*::\s*now\b|\bdefault_clock\s*\(\s*\)|\bclock_gettime\b)"),
      {"_clock", "clock_gettime"}};
  return clock.in(text);
}

// A duration: a chrono literal, a chrono type or a cast to one.
bool names_a_duration(const std::string& text) {
  static const std::regex duration(
      R"(\b\d+(\.\d+)?(ms|s|us|ns|min|h)\b|\b(nano|micro|milli)?seconds\s*[({]|\b(minutes|hours)\s*[({]|\bduration(_cast)?\b)");
  return std::regex_search(text, duration);
}

// The names the file gives to something measured on the machine's clock ("auto took = now() -
// started;", "elapsed = duration_cast<...>(steady_clock::now() - began)").
std::set<std::string> measured_names(const std::vector<std::string>& code) {
  static const std::regex assigned(R"(\b(\w+)\s*=(?!=)\s*([^;]*))");
  std::set<std::string> names;
  for (const auto& line : code) {
    // What holds no clock's reading measures nothing, whatever it assigns.
    if (!reads_a_real_clock(line)) continue;
    std::smatch m;
    if (!std::regex_search(line, m, assigned)) continue;
    const std::string value = m[2].str();
    // A difference of times, not a member reached through a pointer ("->").
    static const std::regex minus(R"(-(?!>))");
    if (reads_a_real_clock(value) && std::regex_search(value, minus)) names.insert(m[1].str());
  }
  return names;
}

// The text of the assertion that opens at line `i`: its parentheses closed, over at most four lines.
std::string assertion_at(const std::vector<std::string>& code, std::size_t i) {
  std::string text;
  int depth = 0;
  bool opened = false;
  for (std::size_t j = i; j < code.size() && j < i + 4; ++j) {
    const std::string& line = code[j];
    std::size_t from = 0;
    if (std::smatch m; j == i && ordering().in(line, m)) from = static_cast<std::size_t>(m.position());
    for (std::size_t k = from; k < line.size(); ++k) {
      if (line[k] == '(') {
        ++depth;
        opened = true;
      } else if (line[k] == ')') {
        --depth;
      }
      text += line[k];
      if (opened && depth == 0) return text;
    }
    text += ' ';
  }
  return text;
}

// The numbers (from 1) of the lines that open an ordering assertion over a time.
std::vector<std::size_t> timed_assertions(const std::vector<std::string>& lines) {
  std::vector<std::string> code;
  for (const auto& line : lines) code.push_back(code_of(line));
  const std::set<std::string> measured = measured_names(code);
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (!ordering().in(code[i])) continue;
    const std::string text = assertion_at(code, i);
    bool timed = reads_a_real_clock(text) || names_a_duration(text);
    for (const auto& name : measured) timed = timed || quelby::testing::has_word(text, name);
    if (timed) found.push_back(i + 1);
  }
  return found;
}

std::vector<std::size_t> flagged(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return timed_assertions(lines);
}

fs::path source_root() { return fs::path(QUELBY_TREE); }

TEST(AssertedDurations, TheClassifierFindsOrderingAssertionsOverTimes) {
  struct Case {
    std::string text;
    bool timed;
  };
  const std::vector<Case> cases = {
      {R"(  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);)", true},
      {R"(  EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 4500ms);)", true},
      {"  ASSERT_LE(std::chrono::steady_clock::now() -\n                started, std::chrono::seconds(3));", true},
      {"  const auto took = std::chrono::steady_clock::now() - began;\n  EXPECT_LT(took, limit);", true},
      {R"(  EXPECT_LT(returned - cancelled, 1s);)", true},
      {R"(  ASSERT_LT(std::chrono::steady_clock::now(), until) << "never came";)", true},
      {R"(  EXPECT_GE(clock.now_steady() - began, std::chrono::seconds(60));)", true},
      // Counts, sizes and orders that are no times.
      {R"(  EXPECT_LT(kept.size(), big.bytes.size());)", false},
      {R"(  EXPECT_GE(accepts(*direct).size(), 2u);)", false},
      {R"(  EXPECT_EQ(std::chrono::steady_clock::now() - t, 0s);)", false},
      {R"(  // EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);)", false},
      {"  auto size = fs::file_size(p);\n  EXPECT_LT(size, 4096u);", false},
      {"  auto read = child->read(4096, std::chrono::steady_clock::now() + 1s);\n  ASSERT_GT(read.size(), 0u);", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!flagged(c.text).empty(), c.timed) << c.text;
  EXPECT_EQ(flagged("x();\n  EXPECT_LT(\n    waited, 2s);"), std::vector<std::size_t>{2});
}

TEST(AssertedDurations, NoTestSourceAssertsATime) {
  ASSERT_TRUE(fs::is_directory(source_root() / "testing")) << source_root();
  const auto reading = quelby::testing::read_test_sources(source_root(), allowed, timed_assertions);
  const auto& found = reading.found;
  EXPECT_GT(reading.files, 100u);
  std::ostringstream listing;
  for (const auto& place : found) listing << "  " << place << "\n";
  EXPECT_TRUE(found.empty()) << "a test asserts what happened and in which order (a limit is tested by a delay the "
                                "test holds and releases); these assert a time:\n"
                             << listing.str();
  // The list stays short and true: every entry still names an assertion that needs it.
  for (const auto& [place, why] : allowed) {
    EXPECT_GT(reading.allowed_hits.contains(place) ? reading.allowed_hits.at(place) : 0, 0) << place.first << " \"" << place.second << "\" (" << why << ") needs no entry";
  }
}

}  // namespace
