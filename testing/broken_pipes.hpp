// A write into a pipe or a stream socket whose reader has gone raises SIGPIPE, and its default
// action ends the whole test program at once: every later test of it unrun, the writer named
// nowhere, and only on the runs where the reader happened to close first. Every test program's main
// installs this check instead: the signal is caught and counted, the write answers EPIPE (as it
// does where the signal is ignored, so code that relies on EPIPE sees it), and the test during
// which it was raised fails, saying so.
// Why not ignore the signal: an ignored signal stays ignored in every program a test starts, which
// would then run with another disposition than it has anywhere else; a caught one is set back to
// its default by exec. And a write the code under test makes without guarding against the signal
// would end a program of the project that keeps the default, which the failure still shows.
// A test whose writer may outlive its reader writes without the signal: send with MSG_NOSIGNAL,
// a socket pair where a pipe would do, or the signal blocked in the writing thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>

namespace quelby::testing {

namespace broken_pipes_detail {

inline std::atomic<unsigned long> raised{0};

// Async-signal-safe: a lock-free count, nothing else.
extern "C" inline void count_broken_pipe(int) { raised.fetch_add(1, std::memory_order_relaxed); }

}  // namespace broken_pipes_detail

// How many writes into a pipe or socket whose reader had gone raised SIGPIPE in this process so far.
inline unsigned long broken_pipe_writes() { return broken_pipes_detail::raised.load(std::memory_order_relaxed); }

class BrokenPipeCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { seen_ = broken_pipe_writes(); }

  // Runs before the printer of results hears of the test's end (see install), so the failure is
  // printed with the test.
  void OnTestEnd(const ::testing::TestInfo&) override {
    const unsigned long now = broken_pipe_writes();
    if (now == seen_) return;
    ADD_FAILURE() << (now - seen_) << " write" << (now - seen_ == 1 ? "" : "s")
                  << " into a pipe or socket whose reader had gone raised SIGPIPE during this test (by its own "
                     "code, the code it drives, or a thread an earlier test left), which would have ended this "
                     "test program there: send with MSG_NOSIGNAL, or block SIGPIPE in the writing thread, where "
                     "the writer may outlive its reader";
    seen_ = now;
  }

  // Catches the signal when the program began with its default (a program started with it ignored
  // keeps that), and puts the check after the printer of results, which hears of a test's end after
  // those that come later.
  static void install() {
    struct sigaction now {};
    if (::sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
    struct sigaction counting {};
    counting.sa_handler = broken_pipes_detail::count_broken_pipe;
    counting.sa_flags = SA_RESTART;
    sigemptyset(&counting.sa_mask);
    if (::sigaction(SIGPIPE, &counting, nullptr) != 0) return;
    ::testing::UnitTest::GetInstance()->listeners().Append(new BrokenPipeCheck);
  }

 private:
  unsigned long seen_ = 0;
};

}  // namespace quelby::testing
