#include "testing/broken_pipes.hpp"

#include "testing/sample_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace QUELBY_FILE_SCOPE {

constexpr const char* sample_variable = "QUELBY_BROKEN_PIPES_SAMPLE";

// How the sample writes after its reader closed: into a pipe, a socket pair, or a socket pair with
// MSG_NOSIGNAL. It answers EPIPE in each (the code that relies on it sees it).
void write_after_the_reader_closed(const std::string& how) {
  int fds[2];
  if (how == "pipe") {
    ASSERT_EQ(::pipe(fds), 0);
  } else {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  }
  ::close(fds[0]);
  const ssize_t wrote = how == "quiet" ? ::send(fds[1], "x", 1, MSG_NOSIGNAL)
                        : how == "pipe" ? ::write(fds[1], "x", 1)
                                        : ::send(fds[1], "x", 1, 0);
  const int err = errno;
  ::close(fds[1]);
  EXPECT_EQ(wrote, -1);
  EXPECT_EQ(err, EPIPE);
}

// A test program's test whose write into a pipe or socket whose reader has gone raises SIGPIPE
// fails, saying so, and the program goes on to its next test; a write that raises no signal passes.
// The program runs these tests again as the sample, which writes as the variable says.
TEST(BrokenPipes, AWriteThatRaisesSigpipeFailsItsTestAndTheProgramGoesOn) {
  if (const char* sample = std::getenv(sample_variable)) {
    write_after_the_reader_closed(sample);
    return;
  }
  struct Case {
    const char* how;
    bool fails;
  };
  for (const auto& [how, fails] : {Case{"pipe", true}, Case{"socket", true}, Case{"quiet", false}}) {
    SCOPED_TRACE(how);
    const auto [started, output, status] = quelby::testing::run_this_program_as_sample(
        sample_variable, how,
        "BrokenPipes.AWriteThatRaisesSigpipeFailsItsTestAndTheProgramGoesOn:BrokenPipes.TheNextTestRuns");
    ASSERT_TRUE(started);
    // Through the shell a program that a signal ended answers 128 and the signal's number.
    const bool ended_by_sigpipe = (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) ||
                                  (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGPIPE);
    ASSERT_FALSE(ended_by_sigpipe) << "the sample program ended by SIGPIPE:\n" << output;
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status) != 0, fails) << output;
    EXPECT_EQ(output.find("raised SIGPIPE during this test") != std::string::npos, fails) << output;
    EXPECT_NE(output.find("[       OK ] BrokenPipes.TheNextTestRuns"), std::string::npos) << output;
  }
}

// The sample's second test: it runs only when the program lived on past the first.
TEST(BrokenPipes, TheNextTestRuns) { SUCCEED(); }

// A program a test starts gets SIGPIPE's default, as it has everywhere else: a caught signal is set
// back by exec, where an ignored one would stay ignored.
TEST(BrokenPipes, AProgramATestStartsEndsAtAWriteIntoAGoneReader) {
  // `yes` ends at its first write once `true`, its reader, has ended: by SIGPIPE, status 141.
  const auto run = quelby::testing::run_captured("bash -c 'yes | true; echo \"yes ended with ${PIPESTATUS[0]}\"' 2>&1");
  ASSERT_TRUE(run.started);
  const std::string& output = run.output;
  EXPECT_NE(output.find("yes ended with 141"), std::string::npos) << output;
}

}  // namespace
