/*
 * Forks a child that ends through end_process, then compares what reached the pipe and the exit
 * status with what is expected.
 */
#include "platform/process_exit.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

// What the child leaves in `fd`: its buffered output, and a word from a static object's destructor
// were it run.
struct SaysWhenDestroyed {
  int fd;
  ~SaysWhenDestroyed() { (void)!::write(fd, " destroyed", 10); }
};

TEST(EndProcess, EndsWithTheStatusFlushesTheStreamsAndDestroysNoStaticObject) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Constructed in the child alone; a normal exit would run its destructor and add " destroyed"
    // to the pipe.
    static SaysWhenDestroyed watcher{pipe_fds[1]};
    FILE* out = ::fdopen(::dup(pipe_fds[1]), "w");
    // Fully buffered, so the eight bytes stay in memory until end_process flushes them.
    std::setvbuf(out, nullptr, _IOFBF, 4096);
    std::fputs("buffered", out);
    end_process(7);
  }
  ::close(pipe_fds[1]);
  std::string seen;
  char buffer[64];
  // Ends at 0, once the child's exit has closed the last write ends; the parent's own had to be
  // closed first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(seen, "buffered");
}

}  // namespace
}  // namespace quelby::platform
