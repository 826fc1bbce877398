// A child forked while other threads of the test run holds a copy of every lock those threads held
// at that moment, and nobody in the child ever lets one go: the sanitizer's allocator takes none of
// its locks across a fork, so a child that allocates (builds a string, opens a store, asks for a
// start) after a fork made beside a running thread can wait for ever, and the test with it (a
// second start of the single-instance test did, on a loaded machine). A test forks such a child
// before its threads start, or its child runs only system calls until it execs or ends. This test
// reads the tests and fails at a raw fork() in a test after a thread of that test started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace {

using quelby::testing::AllowedPlaces;
using quelby::testing::code_of;
using quelby::testing::has_word;

// The forks made beside a running thread, each with why its child is safe.
const AllowedPlaces allowed = {
    {{"platform/process_test.cpp", "const pid_t child = ::fork();"},
     "the forking threads of ForkingMeanwhile: each child makes plain system calls only (a close, a read of its "
     "release pipe) and ends with _exit"},
    {{"testing/forks_beside_threads_guard_test.cpp", ""}, "the reading's own samples (any line)"},
};

bool starts_a_test(const std::string& line) {
  return line.starts_with("TEST(") || line.starts_with("TEST_F(") || line.starts_with("TEST_P(");
}

// Whether a line of code starts a thread of the test: a thread made there (`std::thread name(`,
// `std::jthread`), or a lambda put into a list of threads.
bool starts_a_thread(const std::string& code) {
  for (const std::string form : {"std::thread", "std::jthread"}) {
    for (auto at = code.find(form); at != std::string::npos; at = code.find(form, at + 1)) {
      if (!quelby::testing::word_at(code, at, form.size())) continue;
      const auto open = code.find_first_of("({;", at);
      if (open != std::string::npos && code[open] != ';') return true;
    }
  }
  return code.find("emplace_back([") != std::string::npos;
}

bool forks(const std::string& code) { return code.find("fork()") != std::string::npos && has_word(code, "fork"); }

// The numbers (from 1) of the lines that fork after a thread of the same test started.
std::vector<std::size_t> forks_beside_threads(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  bool thread_running = false;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (starts_a_test(lines[n])) thread_running = false;
    const std::string code = code_of(lines[n]);
    if (thread_running && forks(code)) found.push_back(n + 1);
    if (starts_a_thread(code)) thread_running = true;
  }
  return found;
}

TEST(ForksBesideThreads, TheReadingFindsAForkMadeAfterAThreadOfTheSameTestStarted) {
  using Case = quelby::testing::LinesSample;
  for (const Case& c : {
           Case{"a fork after a thread",
                "TEST(Sample, One) {\n"
                "  std::thread trickle([&] { send_slowly(); });\n"
                "  pid_t child = fork();\n"
                "}\n",
                {3}},
           Case{"a fork before the thread",
                "TEST(Sample, One) {\n"
                "  pid_t child = ::fork();\n"
                "  std::thread trickle([&] { send_slowly(); });\n"
                "}\n",
                {}},
           Case{"a thread in one test, a fork in the next",
                "TEST(Sample, One) {\n"
                "  std::thread trickle([&] { send_slowly(); });\n"
                "}\n"
                "TEST_F(Sample, Two) {\n"
                "  const pid_t child = ::fork();\n"
                "}\n",
                {}},
           Case{"threads put into a list, then a fork",
                "TEST(Sample, One) {\n"
                "  std::vector<std::thread> floods;\n"
                "  for (int i = 0; i < 8; ++i) floods.emplace_back([&] { flood(); });\n"
                "  if (::fork() == 0) _exit(0);\n"
                "}\n",
                {4}},
           Case{"a fork named in a comment",
                "TEST(Sample, One) {\n"
                "  std::thread trickle([&] { send_slowly(); });\n"
                "  // no fork() here\n"
                "}\n",
                {}},
       }) {
    EXPECT_EQ(forks_beside_threads(quelby::testing::lines_of_text(c.text)), c.found) << c.name;
  }
}

TEST(ForksBesideThreads, NoTestForksAChildWhileAThreadOfItsOwnRuns) {
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, forks_beside_threads, allowed,
      "forks made while a thread of the same test runs (fork before the threads start, or list the place with "
      "why its child runs only system calls until it execs or ends)");
}

}  // namespace
