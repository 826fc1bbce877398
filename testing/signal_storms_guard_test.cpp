// A test that sends this process's own threads a signal over and over (a storm, to show that a
// wait or a pause ends whatever interrupts it) sends each next one only once the last was taken:
// `testing/signal_storm.hpp`. A storm that sent without waiting outran its target on a loaded
// machine, where each return from the handler found the next signal pending and the target did
// nothing else: a test of starts under one ran out of its budget with half its starts made, and
// failed for the machine, not the code. This test reads every C++ source of the tree and fails on
// a signal sent to this process or one of its threads from a loop, unless the place is listed
// below with why it cannot outrun its target.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"testing/signal_storm.hpp", "::pthread_kill(*target, signal)"},
     "the storm itself: it waits for each signal to be taken before it sends the next"},
    {{"platform/process_test.cpp", "::pthread_kill(looker, SIGUSR1);"},
     "one signal every 50 ms, 200 at most: far slower than any thread takes them"},
};

// The code of a line, texts and comments left out, that sends a signal to this process or one of
// its threads.
bool signals_this_process(const std::string& line) {
  // Every such send names "kill", "sigqueue" or "raise": a line with none is passed over before
  // the expression, which over every line of the tree took most of the guard's limit under the
  // sanitizers.
  if (line.find("kill") == std::string::npos && line.find("sigqueue") == std::string::npos &&
      line.find("raise") == std::string::npos)
    return false;
  static const std::regex own(
      R"(\b(pthread_kill|tgkill|pthread_sigqueue)\s*\()"
      R"(|\bkill\s*\(\s*(::)?getpid\s*\(\s*\))"
      R"(|\bsigqueue\s*\(\s*(::)?getpid\s*\(\s*\))"
      R"(|(^|[^\w.>])(::|std::)?raise\s*\()");
  return std::regex_search(quelby::testing::code_outside_texts(line), own);
}

// The numbers (from 1) of the lines that send such a signal within a loop: a `while` or `for` on
// that line or one of the three before it.
std::vector<std::size_t> storms_in(const std::vector<std::string>& lines) {
  static const std::regex loop(R"(\b(while|for)\s*\()");
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (!signals_this_process(lines[n])) continue;
    for (std::size_t back = n >= 3 ? n - 3 : 0; back <= n; ++back) {
      if (std::regex_search(quelby::testing::code_outside_texts(lines[back]), loop)) {
        found.push_back(n + 1);
        break;
      }
    }
  }
  return found;
}

TEST(SignalStorms, TheReadingFindsEverySignalSentToThisProcessFromALoop) {
  quelby::testing::expect_samples_read(storms_in, {
      {"a thread's storm", "std::thread storm([&] {\n  while (storming) {\n    ::pthread_kill(target, SIGUSR2);\n"
                           "    std::this_thread::yield();\n  }\n});\n", {3}},
      {"the process's storm", "  while (signalling.load()) {\n    ::kill(::getpid(), SIGUSR2);\n  }\n", {2}},
      {"a counted loop", "for (int i = 0; i < 1000; ++i) tgkill(getpid(), tid, SIGUSR1);\n", {1}},
      {"raise in a loop", "  while (!done) {\n    std::raise(SIGUSR1);\n  }\n", {2}},
      {"one signal", "  ::pthread_kill(target, SIGUSR2);\n  EXPECT_TRUE(woke);\n", {}},
      {"another process", "  while (!gone) {\n    ::kill(child, SIGTERM);\n  }\n", {}},
      {"a loop far above", "  for (auto& row : rows) {\n    run(row);\n    check(row);\n    check_more(row);\n"
                           "    ::pthread_kill(target, SIGUSR2);\n  }\n", {}},
      {"a text", "  while (x) {\n    say(\"::pthread_kill(target, SIGUSR2);\");\n  }\n", {}},
  });
}

TEST(SignalStorms, EverySignalSentToThisProcessFromALoopWaitsForItsTargetOrSaysWhyItNeedNot) {
  const auto wanted = quelby::testing::cpp_sources_but("testing/signal_storms_guard_test.cpp");  // its own samples
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), wanted, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return storms_in(lines); }, 100,
      "send a storm of signals through quelby::testing::SignalStorm (testing/signal_storm.hpp), which sends "
      "each next signal once the last was taken: a storm that sends without waiting outruns its target on a "
      "loaded machine, which then does nothing but take signals; list a paced or counted place here with why "
      "it cannot outrun its target");
}

}  // namespace
