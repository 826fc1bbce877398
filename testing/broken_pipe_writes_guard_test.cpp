// A test's write into a pipe or socket whose reader may be gone first raises SIGPIPE: its default
// would end the whole test program, and the shared test main fails the test for it. This test reads
// every test source and fails on the writes of that kind it can tell from the text:
//  - a send on a stream socket without MSG_NOSIGNAL,
//  - a plain write into a program's standard input (it may end, or stop reading, first),
//  - SIGPIPE ignored, which turns the check off for the rest of the program and hands the ignored
//    signal to every program the test starts after,
//  - a plain write, by a thread the test starts, into a pipe the test made: the test (or its
//    failed assertion) may close the read end while the thread still writes,
// outside the short list below. Other writes into a pipe of the test's own (a forked child's report
// to the test, which holds the read end until it has read) are not of the kind.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const quelby::testing::AllowedPlaces allowed = {
    {{"testing/broken_pipe_writes_guard_test.cpp", ""}, "the reading's own samples"},
    {{"testing/broken_pipes_test.cpp", "::send(fds[1], \"x\", 1, 0)"},
     "the check's own sample: a send that raises SIGPIPE on purpose, in a program run as the sample"},
    {{"host/packs/runtime_pack_test.cpp", "ScopedSignalHandler ignored(SIGPIPE, SIG_IGN)"},
     "around a forked download the test kills; the scope puts back the handling it found at the test's end"},
};

// The call's text from its name at `at` to its closing parenthesis, over the lines that follow.
std::string call_text(const std::vector<std::string>& lines, std::size_t line, std::size_t at) {
  std::string text;
  int depth = 0;
  bool opened = false;
  for (std::size_t l = line; l < lines.size() && l < line + 6; ++l) {
    const std::string code = quelby::testing::code_of(lines[l]);
    for (std::size_t c = l == line ? at : 0; c < code.size(); ++c) {
      text += code[c];
      if (code[c] == '(') {
        ++depth;
        opened = true;
      } else if (code[c] == ')' && --depth == 0 && opened) {
        return text;
      }
    }
    text += ' ';
  }
  return text;
}

// The names of the pipes the lines make (`pipe(fds)`, `::pipe2(report.data(), O_CLOEXEC)`), whose
// ends are then written as `fds[1]`, `report[1]`.
std::set<std::string> pipes_made(const std::vector<std::string>& lines) {
  std::set<std::string> names;
  for (const auto& line : lines) {
    const std::string code = quelby::testing::code_outside_texts(line);
    for (const std::string call : {"pipe(", "pipe2("}) {
      for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
        if (!quelby::testing::word_at(code, at, call.size() - 1)) continue;
        std::string name = quelby::testing::call_arguments(code, at + call.size() - 1).front();
        std::erase(name, ' ');
        if (name.ends_with(".data()")) name.resize(name.size() - 7);
        if (!name.empty()) names.insert(name);
      }
    }
  }
  return names;
}

// Which lines are in the body of a thread the code starts there: from a line that makes a
// std::thread or std::jthread of a lambda (or a member `thread_([`, a vector's `emplace_back([`, an
// asynchronous call) to where its first brace closes.
std::vector<bool> in_started_threads(const std::vector<std::string>& lines) {
  std::vector<bool> inside(lines.size(), false);
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const std::string code = quelby::testing::code_outside_texts(lines[l]);
    const bool starts = code.find('[') != std::string::npos &&
                        (code.find("std::thread") != std::string::npos || code.find("std::jthread") != std::string::npos ||
                         code.find("thread_([") != std::string::npos || code.find("emplace_back([") != std::string::npos ||
                         code.find("std::async(") != std::string::npos);
    if (!starts) continue;
    const std::size_t end = quelby::testing::end_of_braces(lines, l);
    for (std::size_t n = l; n < end; ++n) inside[n] = true;
  }
  return inside;
}

// The numbers (from 1) of the lines that start a write of the kinds above.
std::vector<std::size_t> writes_that_may_raise_sigpipe(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  const std::set<std::string> pipes = pipes_made(lines);
  const std::vector<bool> threaded = in_started_threads(lines);
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const std::string code = quelby::testing::code_of(lines[l]);
    bool flagged = false;
    for (const std::string name : {"::send(", "::sendmsg("}) {
      for (std::size_t at = code.find(name); at != std::string::npos && !flagged; at = code.find(name, at + 1))
        flagged = call_text(lines, l, at).find("MSG_NOSIGNAL") == std::string::npos;
    }
    for (std::size_t at = code.find("write("); at != std::string::npos && !flagged; at = code.find("write(", at + 1)) {
      const bool plain = at == 0 || code[at - 1] == ':' || code[at - 1] == ' ' || code[at - 1] == '(' || code[at - 1] == '!';
      if (!plain) continue;
      const auto arguments = quelby::testing::call_arguments(call_text(lines, l, at), 5);
      if (arguments.empty()) continue;
      flagged = arguments.front().find("stdin_pipe()") != std::string::npos;
      std::string fd = arguments.front();
      std::erase(fd, ' ');
      const auto end = fd.find('[');
      flagged = flagged || (threaded[l] && end != std::string::npos && pipes.contains(fd.substr(0, end)));
    }
    const std::string outside_texts = quelby::testing::code_outside_texts(lines[l]);
    if (!flagged && outside_texts.find("SIGPIPE") != std::string::npos && outside_texts.find("SIG_IGN") != std::string::npos)
      flagged = true;
    if (flagged) found.push_back(l + 1);
  }
  return found;
}

TEST(BrokenPipeWrites, TheReadingFindsAWriteThatMayRaiseSigpipe) {
  struct Case {
    std::vector<std::string> lines;
    bool found;
  };
  for (const auto& [lines, found] : std::vector<Case>{
           {{R"(  (void)::send(c, answer.data(), answer.size(), 0);)"}, true},
           {{R"(  while (::send(line, block.data(), block.size(), MSG_DONTWAIT) > 0) {)"}, true},
           {{R"(  if (::send(fd, request.data(),)", R"(             request.size(), MSG_NOSIGNAL) < 0) return;)"}, false},
           {{R"(  ::sendmsg(fd, &message, MSG_NOSIGNAL);)"}, false},
           {{R"(  ASSERT_EQ(::write(echoing->stdin_pipe(), "fed\n", 4), 4);)"}, true},
           {{R"(  (void)!write(process_.stdin_pipe(),)", R"(               text.data(), text.size());)"}, true},
           {{R"(  ASSERT_EQ(quelby::testing::write_without_sigpipe(echoing->stdin_pipe(), "fed\n", 4), 4);)"}, false},
           {{R"(  (void)!::write(report[1], &value, sizeof value);)"}, false},
           {{R"(    std::signal(SIGPIPE, SIG_IGN);)"}, true},
           {{R"(  // a write answers EPIPE where SIGPIPE is SIG_IGN)"}, false},
           {{R"(  ADD_FAILURE() << "SIGPIPE was SIG_IGN";)"}, false},
           {{R"(  helper.send("{\"cmd\":\"ping\"}\n");)"}, false},
           {{R"(  int fds[2];)", R"(  ASSERT_EQ(::pipe(fds), 0);)", R"(  std::thread writer([&] {)",
             R"(    (void)::write(fds[1], block.data(), block.size());)", R"(  });)"},
            true},
           {{R"(  std::array<int, 2> ends{};)", R"(  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);)",
             R"(  auto feeder = std::jthread([&] { ::write(ends[1], "x", 1); });)"},
            true},
           {{R"(  int fds[2];)", R"(  ASSERT_EQ(::pipe(fds), 0);)", R"(  std::thread writer([&] {)",
             R"(    (void)quelby::testing::write_without_sigpipe(fds[1], block.data(), block.size());)", R"(  });)"},
            false},
           {{R"(  int report[2];)", R"(  ASSERT_EQ(::pipe(report), 0);)", R"(  std::thread reader([&] { drain(report[0]); });)",
             R"(  (void)!::write(report[1], &value, sizeof value);)"},
            false},
       }) {
    SCOPED_TRACE(lines.front());
    EXPECT_EQ(!writes_that_may_raise_sigpipe(lines).empty(), found);
  }
}

// Threads a test starts in other spellings than a std::thread or std::jthread made on the line: one
// of a vector of threads, and an asynchronous call. Each writes plainly into a pipe the test made,
// whose read end the test may close first.
TEST(BrokenPipeWrites, TheReadingFindsAPlainWriteIntoATestsPipeFromThreadsStartedOtherwise) {
  const std::vector<std::vector<std::string>> samples = {
      {R"(  int fds[2];)", R"(  ASSERT_EQ(::pipe(fds), 0);)", R"(  threads.emplace_back([&] {)",
       R"(    (void)::write(fds[1], block.data(), block.size());)", R"(  });)"},
      {R"(  int fds[2];)", R"(  ASSERT_EQ(::pipe(fds), 0);)",
       R"(  auto feeding = std::async(std::launch::async, [&] {)", R"(    ::write(fds[1], "x", 1);)", R"(  });)"},
  };
  for (const auto& lines : samples) {
    SCOPED_TRACE(lines[2]);
    EXPECT_FALSE(writes_that_may_raise_sigpipe(lines).empty());
  }
}

TEST(BrokenPipeWrites, NoTestWritesWhereAGoneReaderRaisesSigpipe) {
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, writes_that_may_raise_sigpipe, allowed,
      "a write whose reader may be gone first raises SIGPIPE, which fails the test (its default would end the "
      "test program): send with MSG_NOSIGNAL, write through testing::write_without_sigpipe "
      "(testing/quiet_writes.hpp), never ignore the signal; or list the place here with why its reader stays; "
      "these may raise it");
}

}  // namespace
