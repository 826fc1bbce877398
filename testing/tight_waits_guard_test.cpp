// A test that asserts something came within a bound shorter than the suite's long one hopes for a
// machine fast enough to bring it: on a loaded one the answer, the line or the picture comes later and the test
// fails while the code is right. A wait for what is expected to come is bounded generously (the
// suite's long bound, testing/eventually.hpp), so that only a failing test waits it out; a short
// bound belongs to a wait for what must NOT come, where a slow machine makes the test pass, never
// fail. This test reads every test source and fails on an assertion that a wait came true, a
// future came ready, or a call given a bound answered what must come, within less than the suite's
// long bound: under the sanitizers on a loaded machine a program's start, end or answer that takes
// a second alone has taken more than 20.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/source_lines.hpp"

namespace {

using quelby::testing::code_of;

// The assertions of a short wait that may stay, each with why. A place is a file and a text of the
// line that opens the assertion.
const quelby::testing::AllowedPlaces allowed = {
    {{"testing/tight_waits_guard_test.cpp", ""}, "the classifier's own samples (any line)"},
    {{"testing/counted_waits_guard_test.cpp", "EXPECT_EQ(flagged(\"x();\\n  for (int i = 0; i < 9; ++i)"},
     "a sample of code the counted-waits guard reads, in a string"},
    {{"host/computers/lume_linux_image_test.cpp", "EXPECT_EQ(sleeps_of(2s), 5u);"},
     "counts the pauses of 2 s the refresh asked its clock for; nothing waits"},
    {{"host/computers/lume_linux_image_test.cpp", "EXPECT_EQ(sleeps_of(15s), "},
     "counts the pauses of 15 s the wait for the guest asked its clock for; nothing waits"},
    {{"sorvaned/cmd/commands_test.cpp", "EXPECT_EQ(duration_text(30s), \"30s\");"},
     "how a duration is written; nothing waits"},
};

constexpr long tight_ms = std::chrono::milliseconds(quelby::testing::eventually_limit).count();

// The bound, in milliseconds, of an argument that is a duration written as a literal ("300ms",
// "2s", "std::chrono::seconds(3)", "milliseconds(700)"); none for any other argument.
std::optional<long> literal_duration(const std::string& argument) {
  static const std::regex literal(R"(^\s*(?:std::chrono::)?(?:(\d+)(ms|s)|(milliseconds|seconds)\s*\(\s*(\d+)\s*\))\s*$)");
  std::smatch m;
  if (!std::regex_match(argument, m, literal)) return std::nullopt;
  if (m[1].matched) return std::stol(m[1].str()) * (m[2].str() == "s" ? 1000 : 1);
  return std::stol(m[4].str()) * (m[3].str() == "seconds" ? 1000 : 1);
}

// The arguments of the call whose opening parenthesis is at `open`, split at its own commas (not
// those of a nested call, lambda or list).
std::vector<std::string> call_arguments(const std::string& text, std::size_t open) {
  std::vector<std::string> arguments(1);
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '{' || c == '[') {
      if (depth++ == 0) continue;
    } else if (c == ')' || c == '}' || c == ']') {
      if (--depth == 0) break;
    } else if (c == ',' && depth == 1) {
      arguments.emplace_back();
      continue;
    }
    arguments.back() += c;
  }
  return arguments;
}

// Whether an assertion's text says that a wait with a short bound came true: EXPECT_TRUE or
// ASSERT_TRUE over a waiting call, or a future's wait_for compared equal to ready, the call's own
// bound under the suite's long one. A bound of zero asks for what holds now and waits for nothing; a
// short bound inside what the wait asks again and again is not the wait's.
bool asserts_a_tight_wait(const std::string& assertion) {
  static const std::regex came_true(R"(^\s*(EXPECT|ASSERT)_TRUE\s*\()");
  static const std::regex came_ready(R"(^\s*(EXPECT|ASSERT)_EQ\s*\(.*std::future_status::ready)");
  static const std::regex waiting(R"(\b(wait\w*|eventually|until\w*|next\w*)\s*\()");
  if (!std::regex_search(assertion, came_true) && !std::regex_search(assertion, came_ready)) return false;
  // The assertion's own wait is its first waiting call; one inside it is asked again each round.
  std::smatch call;
  if (!std::regex_search(assertion, call, waiting)) return false;
  const auto open = static_cast<std::size_t>(call.position(0) + call.length(0) - 1);
  const auto arguments = call_arguments(assertion, open);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // eventually's bound is its second argument; the third is the pause between its looks.
    if (call[1].str() == "eventually" && i != 1) continue;
    const auto bound = literal_duration(arguments[i]);
    if (bound && *bound > 0 && *bound < tight_ms) return true;
  }
  return false;
}

// Whether an assertion compares what a call answered within a short bound passed to it (a product
// call that waits: "EXPECT_EQ(helper_version(path, 300ms), "1.0")") with what must come. One
// compared with what comes when nothing did (none, a timeout, an empty text, false) waits for what
// must not come. Durations' own constructors and type names are not calls that wait.
bool asserts_a_tight_answer(const std::string& assertion) {
  static const std::regex compared(R"(^\s*(EXPECT|ASSERT)_EQ\s*\()");
  static const std::regex must_not_come(R"(std::nullopt|future_status::|\btimeout\b|\bfalse\b|,\s*""\s*\)|_EQ\s*\(\s*""\s*,)");
  static const std::regex call(R"(\b([a-z_]\w*)\s*\()");
  static const std::regex duration_name(R"(^(hours|minutes|seconds|milliseconds|microseconds|nanoseconds)$)");
  if (!std::regex_search(assertion, compared) || std::regex_search(assertion, must_not_come)) return false;
  for (auto it = std::sregex_iterator(assertion.begin(), assertion.end(), call); it != std::sregex_iterator(); ++it) {
    if (std::regex_match((*it)[1].str(), duration_name)) continue;
    const auto open = static_cast<std::size_t>(it->position(0) + it->length(0) - 1);
    for (const auto& argument : call_arguments(assertion, open)) {
      const auto bound = literal_duration(argument);
      if (bound && *bound > 0 && *bound < tight_ms) return true;
    }
  }
  return false;
}

// Whether line `at` keeps what a wait with a bound of a second or more, under the long one,
// answered ("auto ended = process->wait_for(10s);") in a variable that an assertion, or a branch
// that decides the test's outcome, reads within the next lines. A bound under a second kept so is
// a look at what must not have come yet, or one round of a loop, and is left to its reader.
bool stores_a_tight_wait(const std::vector<std::string>& lines, std::size_t at) {
  static const std::regex stored(R"(^\s*(?:const\s+)?(?:auto|bool)\s+(\w+)\s*=\s*(.*)$)");
  static const std::regex waiting(R"(\b(wait\w*|eventually|until\w*|next\w*)\s*\()");
  static const std::regex bound(R"((?:std::chrono::)?(?:seconds|milliseconds)\s*\(\s*\d+\s*\)|\b\d+(?:ms|s)\b)");
  const std::string code = code_of(lines[at]);
  std::smatch m;
  if (!std::regex_match(code, m, stored) || !std::regex_search(m[2].str(), waiting)) return false;
  const std::string name = m[1].str();
  const std::string value = m[2].str();
  bool tight = false;
  for (auto it = std::sregex_iterator(value.begin(), value.end(), bound); it != std::sregex_iterator(); ++it) {
    const auto ms = literal_duration(it->str());
    tight = tight || (ms && *ms >= 1000 && *ms < tight_ms);
  }
  if (!tight) return false;
  const std::regex read(R"((\b(EXPECT|ASSERT)_\w+\s*\(.*|\bif\s*\(\s*!?\s*))" + name + R"(\b)");
  for (std::size_t next = at + 1; next < lines.size() && next <= at + 15; ++next) {
    if (std::regex_search(code_of(lines[next]), read)) return true;
  }
  return false;
}

// The numbers (from 1) of the lines that open an assertion of a tight wait, or keep what one
// answered for an assertion; an assertion is read with its following lines up to the one that
// closes its parenthesis.
std::vector<std::size_t> tight_waits(const std::vector<std::string>& lines) {
  static const std::regex opens(R"(^\s*(EXPECT|ASSERT)_(TRUE|EQ)\s*\()");
  auto balance = [](const std::string& text) {
    int depth = 0;
    for (char c : text) depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    return depth;
  };
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (stores_a_tight_wait(lines, i)) {
      found.push_back(i + 1);
      continue;
    }
    std::string assertion = code_of(lines[i]);
    if (!std::regex_search(assertion, opens)) continue;
    for (std::size_t next = i + 1; next < lines.size() && next < i + 12 && balance(assertion) > 0; ++next) {
      assertion += " " + code_of(lines[next]);
    }
    if (asserts_a_tight_wait(assertion) || asserts_a_tight_answer(assertion)) found.push_back(i + 1);
  }
  return found;
}

TEST(TightWaits, TheClassifierTellsAWaitThatMustComeFromOneThatMustNot) {
  struct Case {
    const char* assertion;
    bool tight;
  };
  for (const Case& c : {
           Case{R"(EXPECT_TRUE(wait_room_event("publish TR_3 h264", 1s));)", true},
           Case{R"(ASSERT_TRUE(quelby::testing::eventually([&] { return done; }, std::chrono::seconds(2)));)", true},
           Case{R"(ASSERT_TRUE(reader.next(std::chrono::milliseconds(700)).has_value());)", true},
           Case{R"(ASSERT_EQ(running.wait_for(3s), std::future_status::ready);)", true},
           Case{R"(EXPECT_EQ(std::future_status::ready, running.wait_for(500ms));)", true},
           Case{R"(EXPECT_TRUE(wait_room_event("publish TR_3 h264", 30s));)", true},
           Case{R"(EXPECT_TRUE(wait_room_event("publish TR_3 h264", 60s));)", false},
           Case{R"(ASSERT_TRUE(quelby::testing::eventually([&] { return done; }));)", false},
           Case{R"(EXPECT_FALSE(reader.next(700ms).has_value());)", false},
           Case{R"(EXPECT_EQ(running.wait_for(1500ms), std::future_status::timeout);)", false},
           Case{R"(EXPECT_EQ(wait.wait_for(0s), std::future_status::ready);)", false},
           Case{R"(EXPECT_TRUE(clock.sleep_for(1s));)", false},
           Case{R"(EXPECT_TRUE(eventually([&] { return read("clipboard", 1s) != "timeout"; }));)", false},
           Case{R"(EXPECT_TRUE(eventually([&] { return done; }, eventually_limit, 50ms));)", false},
           Case{R"(ASSERT_TRUE(eventually([&] { return wait_message("x", 500ms).has_value(); }));)", false},
       }) {
    EXPECT_EQ(asserts_a_tight_wait(c.assertion), c.tight) << c.assertion;
  }
  struct Answer {
    const char* assertion;
    bool tight;
  };
  for (const Answer& c : {
           Answer{R"(EXPECT_EQ(it_helper_version(helper(), 300ms), "1.0");)", true},
           Answer{R"(EXPECT_EQ(clipboard.read("primary", 2s).error().reason, "unsupported");)", true},
           Answer{R"(ASSERT_EQ(version_of(run(path, std::chrono::seconds(3))), "2.1");)", true},
           Answer{R"(EXPECT_EQ(it_helper_version(helper(), 300ms), std::nullopt);)", false},
           Answer{R"(EXPECT_EQ(clipboard.read("clipboard", 20ms).error().reason, "timeout");)", false},
           Answer{R"(EXPECT_EQ(output_within(run, std::chrono::seconds(2)), "") << "a covered prompt answered";)", false},
           Answer{R"(EXPECT_EQ(it_helper_version(helper(), 60s), "1.0");)", false},
           Answer{R"(EXPECT_EQ(output_within(run, std::chrono::seconds(20)), "allow\n");)", true},
           Answer{R"(EXPECT_EQ(config->preshutdown_timeout, 30000ms);)", false},
           Answer{R"(EXPECT_EQ(waited, std::chrono::milliseconds(2500));)", false},
           Answer{R"(EXPECT_EQ(clock.sleeps(), Sleeps(c.prints, 100ms));)", false},
           Answer{R"(EXPECT_EQ(direct_frame_duration(t0, t0 + 2s), 1s);)", false},
       }) {
    EXPECT_EQ(asserts_a_tight_answer(c.assertion), c.tight) << c.assertion;
  }
  EXPECT_EQ(tight_waits({"  EXPECT_EQ(X11Clipboard::paste(name_, \"\", [] { return ok(); }, 1s).error(),",
                         "            \"invalid paste\");"}),
            std::vector<std::size_t>{1});
  EXPECT_EQ(tight_waits({"  ASSERT_TRUE(room_server.wait_until([&](auto& s) {", "    return s.ready();",
                         "  }, 2s));"}),
            std::vector<std::size_t>{1});
  // What a wait answered, kept and asserted a few lines on.
  EXPECT_EQ(tight_waits({"  auto ended = process->wait_for(10s);", "  ASSERT_TRUE(ended && *ended);"}),
            std::vector<std::size_t>{1});
  EXPECT_EQ(tight_waits({"  auto status = process_->wait_for(std::chrono::seconds(15));",
                         "  if (status && *status) code = (*status)->exit_code();"}),
            std::vector<std::size_t>{1});
  EXPECT_EQ(tight_waits({"  auto ended = process->wait_for(60s);", "  ASSERT_TRUE(ended && *ended);"}),
            std::vector<std::size_t>{});
  // A look at what must not have come yet.
  EXPECT_EQ(tight_waits({"  auto early = process->wait_for(30ms);", "  ASSERT_TRUE(early);"}),
            std::vector<std::size_t>{});
  EXPECT_EQ(tight_waits({"  auto ended = process->wait_for(10s);", "  (void)ended;"}), std::vector<std::size_t>{});
}

TEST(TightWaits, NoTestAssertsThatAWaitShorterThanTheLongBoundCameTrue) {
  const auto reading = quelby::testing::read_test_sources(QUELBY_TREE, allowed, tight_waits);
  EXPECT_GT(reading.files, 100u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty()) << "a wait for what should come is bounded generously "
                                        "(testing::eventually_limit), so a loaded machine still brings it in "
                                        "time; these assert it came within less than that:\n"
                                     << listing.str();
  for (const auto& [place, why] : allowed) {
    if (place.first == "testing/tight_waits_guard_test.cpp") continue;
    EXPECT_GT(reading.allowed_hits.count(place), 0u) << place.first << " \"" << place.second << "\" (" << why
                                                     << ") needs no entry";
  }
}

}  // namespace
