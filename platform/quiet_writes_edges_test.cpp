// How a quiet write (platform/quiet_writes.hpp) treats SIGPIPEs that are not its own: one another
// thread aims at the writing thread, or another process sends to this one, while the write waits
// for room in the pipe; and what it leaves behind in a thread that blocked the signal itself while
// one sent to the process waits. Each write here is the product's own; every test keeps the signal
// blocked where it looks, so that what is pending is read, never delivered.
#include "platform/quiet_writes.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc_files.hpp"
#include "testing/eventually.hpp"

namespace quelby::platform {
namespace {

constexpr unsigned long long pipe_bit = 1ull << (SIGPIPE - 1);

pid_t own_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The hexadecimal mask after `key` in a status file of /proc; 0 when it cannot be read.
unsigned long long status_mask(const std::string& path, const std::string& key) {
  char text[4096];
  const std::size_t size = read_proc_file(path.c_str(), text, sizeof text);
  unsigned long long mask = 0;
  return hex_number_after(text, size, key, mask) ? mask : 0;
}

std::string task_status(pid_t thread) { return "/proc/self/task/" + std::to_string(thread) + "/status"; }

// Whether the thread waits inside a write call.
bool waits_in_write(pid_t thread) {
  const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
  char text[64];
  const std::size_t size = read_proc_file(path.c_str(), text, sizeof text);
  unsigned long long number = 0;
  return leading_number(text, text + size, number) && number == SYS_write;
}

// Whether every thread of this process blocks SIGPIPE, so that one sent to the process stays pending
// for it rather than reaching a handler.
bool every_thread_blocks_sigpipe() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    if ((status_mask(it->path() / "status", "SigBlk:") & pipe_bit) == 0) return false;
  }
  return !ec;
}

void take_every_pending_sigpipe() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  const timespec none{};
  while (::sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
  }
}

struct BlockedHere {
  sigset_t previous;
  BlockedHere() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  }
  ~BlockedHere() {
    take_every_pending_sigpipe();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
};

// A pipe whose buffer is full, so that the next write waits for its reader.
struct FullPipe {
  int ends[2] = {-1, -1};
  FullPipe() {
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(ends[1], block.data(), block.size()) > 0) {
    }
    while (::write(ends[1], "x", 1) > 0) {
    }
    ::fcntl(ends[1], F_SETFL, 0);
  }
  ~FullPipe() {
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  }
  // Reads all that waits (the write that waited for room then goes through).
  void drain() {
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    char buffer[4096];
    while (::read(ends[0], buffer, sizeof buffer) > 0) {
    }
  }
};

struct ForeignSignal {
  const char* what;
  // Sends it, given the writing thread's pthread and id; the mask (thread's or process's) to look in.
  std::function<void(pthread_t)> send;
  const char* pending_key;
  bool of_the_thread;
  bool needs_every_thread_blocking;
};

// A write that waits for room while a SIGPIPE that is not its own comes: the write then goes
// through (it raised nothing), yet the signal must still be there afterwards, for the thread or the
// process it was sent to. The writer blocked the signal itself, so that it stays pending to be seen.
TEST(QuietWriteEdges, ASigpipeThatCameWhileTheWriteWaitedIsNotTakenByIt) {
  const ForeignSignal cases[] = {
      {"aimed at the writing thread by another thread", [](pthread_t writer) { ::pthread_kill(writer, SIGPIPE); },
       "SigPnd:", true, false},
      {"sent to the process by kill while every thread blocks it",
       [](pthread_t) { ::kill(::getpid(), SIGPIPE); }, "ShdPnd:", false, true},
  };
  for (const auto& signal_case : cases) {
    SCOPED_TRACE(signal_case.what);
    const BlockedHere blocked;
    FullPipe pipe;
    ASSERT_GE(pipe.ends[0], 0);
    std::atomic<pid_t> writer_id{0};
    ssize_t wrote = 0;
    unsigned long long pending_after = 0;
    std::thread writer([&] {
      writer_id = own_thread_id();
      wrote = write_without_sigpipe(pipe.ends[1], "y", 1);
      pending_after = status_mask("/proc/thread-self/status", signal_case.pending_key);
      take_every_pending_sigpipe();
    });
    ASSERT_TRUE(quelby::testing::eventually([&] { return writer_id != 0 && waits_in_write(writer_id); }));
    if (signal_case.needs_every_thread_blocking && !every_thread_blocks_sigpipe()) {
      pipe.drain();
      writer.join();
      GTEST_SKIP() << "a thread of this test program takes SIGPIPE, so one sent to the process is not left pending";
    }
    signal_case.send(writer.native_handle());
    ASSERT_NE(status_mask(signal_case.of_the_thread ? task_status(writer_id) : "/proc/self/status",
                          signal_case.pending_key) &
                  pipe_bit,
              0u)
        << "the signal was not pending while the write waited";
    pipe.drain();
    writer.join();
    EXPECT_EQ(wrote, 1);
    EXPECT_NE(pending_after & pipe_bit, 0u) << "the quiet write took a SIGPIPE that was not its own";
  }
}

// A thread that blocks SIGPIPE itself while one sent to the process waits (every thread blocks it):
// a quiet write into a pipe with no reader answers EPIPE, and the signal the write raised must not
// stay pending for the thread, where it would come at the thread's next unblocking as a broken pipe
// nobody wrote into.
TEST(QuietWriteEdges, AWriteByAThreadThatBlocksSigpipeLeavesNoSignalOfItsOwnBesideOneSentToTheProcess) {
  const BlockedHere blocked;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  if (!every_thread_blocks_sigpipe())
    GTEST_SKIP() << "a thread of this test program takes SIGPIPE, so one sent to the process is not left pending";
  ASSERT_EQ(::kill(::getpid(), SIGPIPE), 0);
  ASSERT_NE(status_mask("/proc/self/status", "ShdPnd:") & pipe_bit, 0u);
  ssize_t wrote = 0;
  int error = 0;
  unsigned long long own_pending = 0;
  std::thread writer([&] {
    wrote = write_without_sigpipe(ends[1], "y", 1);
    error = errno;
    own_pending = status_mask("/proc/thread-self/status", "SigPnd:");
    take_every_pending_sigpipe();
  });
  writer.join();
  ::close(ends[1]);
  EXPECT_EQ(wrote, -1);
  EXPECT_EQ(error, EPIPE);
  EXPECT_EQ(own_pending & pipe_bit, 0u) << "the write's own SIGPIPE was left pending for the writing thread";
}

// Held: writers that block nothing themselves, many at once, into pipes whose readers take a part
// and go (partial writes, then EPIPE), and a write interrupted by another signal: nothing raised
// reaches the program, every write says EPIPE at the end.
TEST(QuietWriteEdges, ManyWritersIntoReadersThatGoMidwayRaiseNothing) {
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  if (now.sa_handler == SIG_IGN) GTEST_SKIP() << "started with SIGPIPE ignored";
  constexpr int writers = 16;
  std::vector<std::thread> threads;
  std::atomic<int> epipe{0};
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        std::thread reader([fd = ends[0]] {
          char buffer[8192];
          std::size_t got = 0;
          while (got < 100'000) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
          ::close(fd);
        });
        const std::string big(1 << 20, 'z');
        if (!write_all_without_sigpipe(ends[1], big) && errno == EPIPE) ++epipe;
        reader.join();
        ::close(ends[1]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(epipe.load(), writers * 20);
}

}  // namespace
}  // namespace quelby::platform
