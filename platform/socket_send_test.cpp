#include "platform/socket_send.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/deadline.hpp"
#include "platform/message_receive.hpp"
#include "testing/eventually.hpp"

namespace quelby::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends of a local socket pair, closed at the end of the test.
struct SocketPair {
  int ends[2] = {-1, -1};
  explicit SocketPair(int type) { EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends), 0); }
  ~SocketPair() {
    for (int fd : ends)
      if (fd >= 0) ::close(fd);
  }
};

// A poll step is never longer than longest_poll_step, and never turns a deadline far away (past what
// an int of milliseconds holds, or past a multiple of 2^32 milliseconds) into no wait or an endless one.
TEST(PollStep, AFarDeadlineIsWaitedForInBoundedSteps) {
  const auto far = longest_poll_step.count();
  const struct {
    const char* what;
    std::chrono::milliseconds ahead;
    long long least, most;
  } rows[] = {
      {"passed", -5ms, 0, 0},
      {"a moment away", 200ms, 1, 200},
      {"25 days away", std::chrono::milliseconds(static_cast<long long>(INT_MAX) + 1000), far, far},
      {"2^32 ms and a little away", std::chrono::milliseconds((1LL << 32) + 5), far, far},
      {"a year away", std::chrono::hours(24 * 365), far, far},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int step = poll_step_ms(Clock::now() + row.ahead);
    EXPECT_GE(step, row.least);
    EXPECT_LE(step, row.most);
  }
  EXPECT_EQ(poll_step_ms(Clock::time_point::max()), far);
}

// A wait's deadline is never before now, whatever its length: none or less ends now, a length the
// clock can count ends that far on, and one past the clock's end (the widest a duration holds, or
// centuries) ends at its last instant instead of wrapping into the past.
TEST(DeadlineAfter, ALengthPastTheClocksEndEndsAtItsLastInstantNeverInThePast) {
  const Clock::time_point now = Clock::now();
  const struct {
    const char* what;
    std::function<Clock::time_point()> deadline;
    Clock::time_point wanted;
  } rows[] = {
      {"none", [&] { return deadline_after(0ms, now); }, now},
      {"less than none", [&] { return deadline_after(-5ms, now); }, now},
      {"the least below none", [&] { return deadline_after(std::chrono::milliseconds::min(), now); }, now},
      {"a moment", [&] { return deadline_after(200ms, now); }, now + 200ms},
      {"a part of a nanosecond", [&] { return deadline_after(std::chrono::duration<double, std::nano>(0.5), now); },
       now + 1ns},
      {"a century", [&] { return deadline_after(std::chrono::years(100), now); },
       now + std::chrono::duration_cast<Clock::duration>(std::chrono::years(100))},
      {"three centuries", [&] { return deadline_after(std::chrono::years(300), now); }, Clock::time_point::max()},
      {"the widest milliseconds", [&] { return deadline_after(std::chrono::milliseconds::max(), now); },
       Clock::time_point::max()},
      {"the widest hours", [&] { return deadline_after(std::chrono::hours::max(), now); }, Clock::time_point::max()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.deadline(), row.wanted);
  }
  EXPECT_GE(deadline_after(std::chrono::milliseconds::max()), now);
}

// A wait's length told to the owner is never less than was given: whole seconds rounded up, and
// none for a length of none or less.
TEST(WholeSeconds, ALengthIsToldRoundedUpAndNoneForLessThanNone) {
  const struct {
    std::chrono::milliseconds length;
    const char* said;
  } rows[] = {
      {0ms, "0 s"},      {-5000ms, "0 s"},   {std::chrono::milliseconds::min(), "0 s"},
      {1ms, "1 s"},      {999ms, "1 s"},     {1000ms, "1 s"},
      {1500ms, "2 s"},   {2999ms, "3 s"},    {30000ms, "30 s"},
      {std::chrono::milliseconds::max(), "9223372036854776 s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.length.count()) + " ms");
    EXPECT_EQ(whole_seconds(row.length), row.said);
  }
  EXPECT_EQ(whole_seconds(std::chrono::minutes(2)), "120 s");
}

// Whether the send buffer of `fd` holds bytes its peer has not read.
bool bytes_wait_at(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

// A send with a deadline a year away waits for a reader that reads late, and sends it all.
TEST(SendAllWithin, AFarDeadlineWaitsForAReaderThatReadsLate) {
  SocketPair pair(SOCK_STREAM);
  const std::string data(4 << 20, 'q');
  std::atomic<int> result{-1};
  const auto a_year_away = Clock::now() + std::chrono::hours(24 * 365);
  std::thread sender([&] { result = send_all_within(pair.ends[0], data, a_year_away); });
  // The reader begins once the sender's buffer is full and it waits for room.
  ASSERT_TRUE(testing::eventually([&] { return bytes_wait_at(pair.ends[0]); }));
  std::size_t got = 0;
  char buffer[65536];
  while (got < data.size()) {
    const ssize_t n = ::recv(pair.ends[1], buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  sender.join();
  EXPECT_EQ(result.load(), 0) << std::strerror(result.load());
  EXPECT_EQ(got, data.size());
}

// A receive with a deadline a year away takes the message that comes late, whole; one longer than
// the buffer is refused, and the message after it is read as it was sent.
TEST(ReceiveMessageWithin, TakesALateMessageWholeAndRefusesOneLongerThanItsBuffer) {
  SocketPair pair(SOCK_SEQPACKET);
  const struct {
    const char* what;
    std::size_t size;
    int result;
  } rows[] = {
      {"shorter than the buffer", 10, 0},
      {"as long as the buffer", 64, 0},
      {"a byte longer", 65, EMSGSIZE},
      {"far longer", 5000, EMSGSIZE},
  };
  const auto a_year_away = Clock::now() + std::chrono::hours(24 * 365);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::atomic<bool> receiving{false};
    std::thread late([&] {
      ASSERT_TRUE(testing::eventually([&] { return receiving.load(); }));
      const std::string message(row.size, 'm');
      ASSERT_EQ(::send(pair.ends[1], message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(row.size));
      ASSERT_EQ(::send(pair.ends[1], "next", 4, MSG_NOSIGNAL), 4);
    });
    char buffer[64];
    std::size_t length = 99;
    receiving = true;
    EXPECT_EQ(receive_message_within(pair.ends[0], buffer, a_year_away, length), row.result);
    if (row.result == 0) {
      EXPECT_EQ(length, row.size);
    }
    late.join();
    ASSERT_EQ(receive_message_within(pair.ends[0], buffer, testing::eventually_deadline(), length), 0);
    EXPECT_EQ(std::string(buffer, length), "next");
  }
}

// An empty message is read as one, whether its sender stays or goes after it; the end of the peer
// is read once all it sent is taken. Empty messages last of a peer that went are all that cannot be
// told from its end, and they say nothing.
TEST(ReceiveMessageWithin, TellsAnEmptyMessageFromThePeersEnd) {
  const struct {
    const char* what;
    std::vector<std::string> sent;
    bool then_ends;
    std::vector<std::string> read;
  } rows[] = {
      {"an empty message of a peer that stays", {""}, false, {""}},
      {"empty messages between others of a peer that stays", {"", "a", "", "", "bc"}, false, {"", "a", "", "", "bc"}},
      {"empty messages among others of a peer that went", {"", "a", "", "bc"}, true, {"", "a", "", "bc"}},
      {"an empty message last of a peer that went", {"a", ""}, true, {"a"}},
      {"nothing of a peer that went", {}, true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SocketPair pair(SOCK_SEQPACKET);
    for (const auto& message : row.sent)
      ASSERT_EQ(::send(pair.ends[1], message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    if (row.then_ends) {
      ::close(pair.ends[1]);
      pair.ends[1] = -1;
    }
    char buffer[64];
    std::size_t length = 99;
    for (const auto& message : row.read) {
      ASSERT_EQ(receive_message_within(pair.ends[0], buffer, testing::eventually_deadline(), length), 0);
      EXPECT_EQ(std::string(buffer, length), message);
    }
    // After all it sent: the end of a peer that went, nothing yet of one that stays (all it sent is
    // queued already, so a deadline long passed is enough to see that nothing more is).
    const auto passed = Clock::time_point();
    EXPECT_EQ(receive_message_within(pair.ends[0], buffer, row.then_ends ? testing::eventually_deadline() : passed, length),
              row.then_ends ? ECONNRESET : ETIMEDOUT);
  }
}

}  // namespace
}  // namespace quelby::platform
