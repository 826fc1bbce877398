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

#include <filesystem>
#include <optional>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/guard_verdict.hpp"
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
    {{"panestream-helper/command_loop_test.cpp", "EXPECT_TRUE(helper.reader().silent_for(300ms));"},
     "that nothing comes within the bound: a slow machine makes it pass, never fail"},
    {{"publisher/room_codecs_test.cpp", "read_back = (*server)->wait_until("},
     "one round of a loop that sends the units again until they are read back, bounded by units_read_limit (120 s)"},
    {{"publisher/x11_window_fitter_test.cpp", "auto line = read_line(started->stdout_pipe(), pending, 20s);"},
     "one of three tries to show a window (a starting window manager may lose its map request): a window not "
     "shown within it is made again"},
    {{"host/service/service_control_test.cpp", "started = wait_for_started_service(nullptr, 3s);"},
     "one round of a loop that asks again until a wait reached the daemon, bounded by condition_limit"},
    {{"consent-prompt/consent_program_test.cpp", "out = output_within(run, std::chrono::seconds(3));"},
     "a first look at the answer after the click; the finish after it waits for the answer itself"},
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

// The names of the helpers of the test sources that take a bound of a wait as a duration argument
// ("bool log_holds(const std::string& text, std::chrono::seconds limit)"): a call to one is a wait
// as much as one named for it. Read once over the tree.
const std::set<std::string>& waiting_helpers() {
  static const std::set<std::string> names = [] {
    static const std::regex defined(
        R"(^[\w:<>&*, ]*?\b([a-z_]\w*)\s*\([^;{]*\b(?:std::chrono::)?(?:seconds|milliseconds)\s+\w+\s*(?:[=,)]))");
    std::set<std::string> found;
    quelby::testing::for_each_source(
        QUELBY_TREE, quelby::testing::is_test_source, [&](const std::filesystem::path&, const std::vector<std::string>& lines) {
          for (const auto& line : lines) {
            std::smatch m;
            const std::string code = code_of(line);
            if (std::regex_search(code, m, defined)) found.insert(m[1].str());
          }
        });
    return found;
  }();
  return names;
}

// The pattern of a call that waits: named for it, or a helper that takes a bound.
const std::regex& waiting_call() {
  static const std::regex pattern = [] {
    std::string names = R"(wait\w*|eventually|until\w*|next\w*)";
    for (const auto& name : waiting_helpers()) names += "|" + name;
    return std::regex(R"(\b()" + names + R"()\s*\()");
  }();
  return pattern;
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
  if (!std::regex_search(assertion, came_true) && !std::regex_search(assertion, came_ready)) return false;
  // The assertion's own wait is its first waiting call; one inside it is asked again each round.
  std::smatch call;
  if (!std::regex_search(assertion, call, waiting_call())) return false;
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
// answered ("auto ended = process->wait_for(10s);", "granted = server.wait_until(..., 15s);", a
// statement over several lines) in a variable that an assertion, or a branch that decides the
// test's outcome, reads within the next lines. A bound under a second kept so is a look at what
// must not have come yet, or one round of a loop, and is left to its reader.
bool stores_a_tight_wait(const std::vector<std::string>& lines, std::size_t at) {
  static const std::regex stored(R"(^\s*(?:(?:const\s+)?(?:auto|bool)\s+)?(\w+)\s*=\s*(.*)$)");
  static const std::regex bound(R"((?:std::chrono::)?(?:seconds|milliseconds)\s*\(\s*\d+\s*\)|\b\d+(?:ms|s)\b)");
  auto balance = [](const std::string& text) {
    int depth = 0;
    for (char c : text) depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    return depth;
  };
  std::string code = code_of(lines[at]);
  std::smatch m;
  if (!std::regex_match(code, m, stored) || !std::regex_search(m[2].str(), waiting_call())) return false;
  const std::string name = m[1].str();
  std::string value = m[2].str();
  std::size_t end = at;
  while (balance(value) > 0 && end + 1 < lines.size() && end < at + 15) value += " " + code_of(lines[++end]);
  bool tight = false;
  for (auto it = std::sregex_iterator(value.begin(), value.end(), bound); it != std::sregex_iterator(); ++it) {
    const auto ms = literal_duration(it->str());
    tight = tight || (ms && *ms >= 1000 && *ms < tight_ms);
  }
  if (!tight) return false;
  // Read by an assertion, a branch, or a helper's answer that an assertion reads in turn.
  const std::regex read(R"((\b(EXPECT|ASSERT)_\w+\s*\(.*|\bif\s*\(\s*!?\s*|\breturn\s+!?\s*))" + name + R"(\b)");
  for (std::size_t next = end + 1; next < lines.size() && next <= end + 20; ++next) {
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

// The numbers (from 1) of the lines of test code (a test's own body and its helpers: fixtures,
// free functions, the test support libraries) that bound a wait by a literal of a second or more
// under the long bound: a deadline ("now() + 15s"), a condition waited for ("cv.wait_for(lock, 5s,
// ...)", "wait_until(lock, 20s)"), or a bound a helper takes when its caller gives none ("limit =
// 10s"). A test that waits through such a helper hopes for a machine fast enough to meet it,
// however long its own bound; the assertions above do not see a bound kept inside a helper or a
// loop. A bound under a second is one round of a loop or a look at what must not come.
std::vector<std::size_t> short_wait_bounds(const std::vector<std::string>& lines) {
  static const std::string duration =
      R"(((?:std::chrono::)?(?:\d+(?:ms|s)\b|(?:milliseconds|seconds)\s*\(\s*\d+\s*\))))";
  static const std::regex deadline(R"(now\(\)\s*\+\s*)" + duration);
  static const std::regex condition(R"(\bwait_(?:for|until)\s*\(\s*\w+\s*,\s*)" + duration);
  static const std::regex given(R"(\b(?:seconds|milliseconds)\s+\w+\s*=\s*)" + duration);
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = code_of(lines[n]);
    bool tight = false;
    for (const auto* pattern : {&deadline, &condition, &given}) {
      for (auto it = std::sregex_iterator(code.begin(), code.end(), *pattern); it != std::sregex_iterator(); ++it) {
        const auto ms = literal_duration((*it)[1].str());
        tight = tight || (ms && *ms >= 1000 && *ms < tight_ms);
      }
    }
    if (tight) found.push_back(n + 1);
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
  // Or answered by the helper that waited.
  EXPECT_EQ(tight_waits({"    auto ended = started->wait_for(std::chrono::seconds(30));",
                         "    return ended && *ended && (*ended)->success();"}),
            std::vector<std::size_t>{1});
  EXPECT_EQ(tight_waits({"  auto ended = process->wait_for(60s);", "  ASSERT_TRUE(ended && *ended);"}),
            std::vector<std::size_t>{});
  // A look at what must not have come yet.
  EXPECT_EQ(tight_waits({"  auto early = process->wait_for(30ms);", "  ASSERT_TRUE(early);"}),
            std::vector<std::size_t>{});
  EXPECT_EQ(tight_waits({"  auto ended = process->wait_for(10s);", "  (void)ended;"}), std::vector<std::size_t>{});
  // Kept by an assignment, and over several lines.
  EXPECT_EQ(tight_waits({"  granted = room_server.wait_until([&](auto&) { return true; }, 15s);", "  ASSERT_TRUE(granted);"}),
            std::vector<std::size_t>{1});
  EXPECT_EQ(tight_waits({"  bool offered = room_server.wait_until(", "      [](auto& s) { return s.ready(); },", "      30s);",
                         "  ASSERT_TRUE(offered);"}),
            std::vector<std::size_t>{1});
  // A helper that takes its bound is a wait as much as one named for it.
  ASSERT_TRUE(waiting_helpers().contains("log_holds"));
  EXPECT_TRUE(asserts_a_tight_wait(R"(ASSERT_TRUE(log_holds("Sorvane data plane started", 20s));)"));
  EXPECT_FALSE(asserts_a_tight_wait(R"(ASSERT_TRUE(log_holds("Sorvane data plane started", eventually_limit));)"));
}

TEST(TightWaits, TheClassifierFindsAShortBoundInsideAHelperOrALoop) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::size_t> found;
  };
  for (const Case& c : std::vector<Case>{
           {{"  bool wait_sent(std::size_t count) {", "    return cv.wait_for(lock, 5s, [&] { return sent.size() >= count; });",
             "  }"},
            {2}},
           {{"  std::optional<Status> wait_status(Pred pred, std::chrono::seconds limit = 40s) {",
             "    const auto deadline = std::chrono::steady_clock::now() + limit;", "  }"},
            {1}},
           {{"static bool gone() {", "  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);", "}"}, {2}},
           {{"  bool wait_room_event(const std::string& event, std::chrono::milliseconds limit = eventually_limit) {", "  }"},
            {}},
           {{"  auto until = std::chrono::steady_clock::now() + 60s;"}, {}},
           // One round of a loop, or a look at what must not come.
           {{"  changed.wait_for(lock, 50ms, [&] { return done; });"}, {}},
           // In a test's own body as in a helper.
           {{"TEST(A, B) {", "  auto until = std::chrono::steady_clock::now() + 10s;", "}",
             "void helper() {", "  auto until = std::chrono::steady_clock::now() + 60s;", "}"},
            {2}},
       }) {
    EXPECT_EQ(short_wait_bounds(c.lines), c.found) << c.lines.front();
  }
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

// The short bounds inside helpers that may stay, each with why it is not a wait a loaded machine
// can miss. A place is a file and a text of the line.
const quelby::testing::AllowedPlaces helper_allowed = {
    {{"testing/tight_waits_guard_test.cpp", "{{\""}, "the classifier's own samples"},
    {{"publisher/spare_track_test.cpp", "SpareTrack::Config config(std::chrono::milliseconds delay"},
     "the spare track's own delay under test, driven by a manual clock; nothing waits"},
    {{"testing/quiet_fork.hpp", "fork_with_other_threads_asleep(std::chrono::milliseconds limit"},
     "forks at the bound all the same: the wait for the other threads to sleep only makes a lock held "
     "across the fork less likely, it answers nothing"},
    {{"testing/private_display.hpp", "void stop(std::chrono::milliseconds limit"},
     "how long a display's server is given to end on SIGTERM before it is killed; either way it ends"},
    {{"consent-prompt/consent_program_test.cpp", "second_end = Clock::now() + std::chrono::seconds(1)"},
     "a second in which the two prompts must not lift each other: a look at what must not come, asked "
     "again until quiet within the long bound"},
    {{"testing/asserted_durations_guard_test.cpp", "{\"  auto read = child->read(4096,"},
     "a sample of code the asserted-durations guard reads, in a string"},
};

TEST(TightWaits, NoWaitInATestOrAHelperItWaitsThroughIsBoundedShorterThanTheLongBound) {
  const auto reading = quelby::testing::read_test_sources(QUELBY_TREE, helper_allowed, short_wait_bounds);
  EXPECT_GT(reading.files, 100u);
  quelby::testing::expect_every_place_listed(
      reading, helper_allowed,
      "a helper a test waits through waits for its condition as long as the suite's long bound "
      "(testing::eventually_limit), so a loaded machine still brings it in time, or it is listed with why "
      "its bound decides nothing; these bound a wait by less");
}

}  // namespace
