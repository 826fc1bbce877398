// The readers of /proc's small files: the fields of a status file as the kernel writes them, and
// the same file of this thread read for real.
#include "platform/proc_files.hpp"
#include "platform/process_facts.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace quelby::platform {
namespace {

// The keys carry their colon and must match at the start of a line, so a name line that merely
// contains the key is passed over.
TEST(ProcFiles, AHexadecimalFieldIsReadOnlyAtTheStartOfItsOwnLine) {
  struct Row {
    const char* name;
    std::string text;
    std::string key;
    std::optional<unsigned long long> value;  // none: not found
  };
  // The over-long row has 17 digits: after 16 the value is 1 << 60, so its top four bits are in
  // use and the next digit is refused instead of shifted out.
  const std::vector<Row> rows = {
      {"a signal mask after a tab", "Name:\tx\nSigPnd:\t0000000000001000\nShdPnd:\t0000000000000000\n", "SigPnd:",
       0x1000},
      {"the process's set beside the thread's", "SigPnd:\t0000000000000000\nShdPnd:\t0000000000001000\n", "ShdPnd:",
       0x1000},
      {"the first line", "SigBlk:\tfffffffe7ffbfeff\n", "SigBlk:", 0xfffffffe7ffbfeffull},
      {"upper-case digits and blanks", "CapEff: \t 00000000A80425FB", "CapEff:", 0xa80425fbull},
      {"the last line without its newline", "Name:\tx\nSigIgn:\t0000000000000001", "SigIgn:", 1},
      {"the key inside another line", "Name:\tSigPnd:\t1\nSigPnd:\t2\n", "SigPnd:", 2},
      {"no such line", "Name:\tx\nShdPnd:\t0000000000001000\n", "SigPnd:", std::nullopt},
      {"the key only inside another line", "Name:\tSigPnd:\t1\n", "SigPnd:", std::nullopt},
      {"no digit after the key", "SigPnd:\t\nShdPnd:\t1\n", "SigPnd:", std::nullopt},
      {"a line cut before its digits", "Name:\tx\nSigPnd:", "SigPnd:", std::nullopt},
      {"more than 64 bits", "SigPnd:\t10000000000000000\n", "SigPnd:", std::nullopt},
      {"nothing read", "", "SigPnd:", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // No row expects 7, so a reader that reports success without storing a number fails the
    // comparison below.
    unsigned long long value = 7;
    const bool found = hex_number_after(row.text.data(), row.text.size(), row.key, value);
    EXPECT_EQ(found, row.value.has_value());
    if (row.value) {
      EXPECT_EQ(value, *row.value);
    }
  }
}

// A process has ended only once its whole thread group has: its first thread may end while the
// others run on, and /proc shows it as a zombie then.
TEST(ProcFiles, AZombieHasEndedOnlyWithItsLastThread) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<bool> ended;  // none: not read
    pid_t parent = 0;
  };
  // After the head (fields 1 and 2) come the state as field 3, parent 7 as field 4, the thread
  // count as field 20 and start 12345 as field 22. The negative fields 8 and 19 check that the
  // parser skips by blanks and not by digits.
  const auto stat = [](const char* head, const char* state, const char* threads) {
    return std::string(head) + " " + state + " 7 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 -5 " + threads +
           " 0 12345 1000 10\n";
  };
  // The name "(a) Z (b)" needs the last closing parenthesis: counted from the first, the parent
  // field would begin at "(b)" and hold no number.
  const std::vector<Row> rows = {
      {"a running process", stat("42 (q)", "S", "1"), false, 7},
      {"a zombie of one thread", stat("42 (q)", "Z", "1"), true, 7},
      {"a zombie whose other threads run", stat("42 (q)", "Z", "3"), false, 7},
      {"a dead one", stat("42 (q)", "X", "1"), true, 7},
      {"a name with blanks and parentheses", stat("42 (a) Z (b)", "Z", "2"), false, 7},
      {"cut before the thread count", "42 (q) Z 7 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 -5 ", std::nullopt},
      {"cut before the start", "42 (q) S 7 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 -5 1 0 ", std::nullopt},
      {"no name", "42 q Z 7 42", std::nullopt},
      {"nothing read", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StatBrief brief;
    const bool read = parse_stat_brief(row.text.data(), row.text.size(), brief);
    // This must be an ASSERT: if an unreadable row were read after all, going on would dereference
    // an empty optional.
    ASSERT_EQ(read, row.ended.has_value());
    if (!read) continue;
    EXPECT_EQ(brief.ended(), *row.ended);
    EXPECT_EQ(brief.parent, row.parent);
    EXPECT_EQ(brief.start, 12345u);
  }
}

// This process's program, read for real, and refused where it does not fit.
TEST(ProcFiles, AProcessLinkIsReadWholeOrNotAtAll) {
  char own[4096];
  const ssize_t length = ::readlink("/proc/self/exe", own, sizeof own);
  // Rules out a failed readlink (-1) before the casts, and keeps the capacity of length - 1 used
  // below above zero.
  ASSERT_GT(length, 1);
  char read[4096];
  const pid_t self = this_process_id_as_proc_shows_it();
  ASSERT_EQ(read_process_link(self, "exe", read, sizeof read), static_cast<std::size_t>(length));
  // Neither readlink nor read_process_link ends its text with a NUL, so both strings are built
  // from the length.
  EXPECT_EQ(std::string(read, static_cast<std::size_t>(length)), std::string(own, static_cast<std::size_t>(length)));
  // One byte short: for a 20-byte link the capacity is 19 and 20 bytes are asked for; a filled
  // buffer counts as not fitting, so the answer is 0 and not a shortened path.
  EXPECT_EQ(read_process_link(self, "exe", read, static_cast<std::size_t>(length) - 1), 0u);
  EXPECT_EQ(read_process_link(-1, "exe", read, sizeof read), 0u);
}

TEST(ProcFiles, ThisThreadsStatusShowsTheSignalsItBlocks) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  // A signal mask belongs to one thread, hence the read through thread-self below.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous), 0);
  char text[4096];
  // Read while SIGPIPE is still blocked; the old mask returns before any check can skip or fail,
  // so later tests keep theirs.
  const std::size_t size = read_proc_file("/proc/thread-self/status", text, sizeof text);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (size == 0) GTEST_SKIP() << "this machine has no /proc/thread-self/status to read";
  unsigned long long blocked = 0;
  ASSERT_TRUE(hex_number_after(text, size, "SigBlk:", blocked)) << std::string(text, size);
  // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so bit 12, 0x1000.
  EXPECT_NE(blocked & (1ull << (SIGPIPE - 1)), 0u);
  unsigned long long first = 0;
  // The line-start rule keeps "PPid:" and "TracerPid:" from answering for "Pid:".
  EXPECT_EQ(numbers_after(text, size, "Pid:", &first, 1), 1);
  EXPECT_GT(first, 0u);
}

}  // namespace
}  // namespace quelby::platform
