#include "host/network/host_status_readers.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quelby::network {
namespace {

using namespace std::chrono_literals;

// Readers that note when they run, and whether two ever run at once.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::function<int()> reader(std::string name, int value) {
    return [this, name, value] {
      if (running.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mutex);
        order.push_back(name);
      }
      running.fetch_sub(1);
      return value;
    };
  }
};

TEST(StatusReaders, RunOneAfterAnotherInTheirOrderAndAllAnswer) {
  Journal journal;
  RowAnswer<int> a, b, c;
  auto in_time = read_in_row({a.reader("row-test-a", journal.reader("a", 1)), b.reader("row-test-b", journal.reader("b", 2)),
                              c.reader("row-test-c", journal.reader("c", 3))},
                             quelby::testing::eventually_limit);
  EXPECT_EQ(in_time, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(a.take(), 1);
  EXPECT_EQ(b.take(), 2);
  EXPECT_EQ(c.take(), 3);
  EXPECT_EQ(journal.order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(journal.overlapped);
  EXPECT_TRUE(read_in_row({}, quelby::testing::eventually_limit).empty());
}

TEST(StatusReaders, AThrowingReaderGivesNoAnswerAndTheRestGoOn) {
  RowAnswer<int> a, b;
  auto in_time = read_in_row({a.reader("row-test-throws", []() -> int { throw std::runtime_error("no"); }),
                              b.reader("row-test-after-throw", [] { return 7; })},
                             quelby::testing::eventually_limit);
  EXPECT_EQ(in_time, (std::vector<bool>{true, true}));
  EXPECT_EQ(a.take(), std::nullopt);
  EXPECT_EQ(b.take(), 7);
}

TEST(StatusReaders, AHangingReaderEndsAtItsLimitAndTheReadersAfterItStillAnswer) {
  // The hanging reader is held until the test lets it go, so it meets its limit however fast the
  // machine is; the limit is long enough for the others, which answer at once, to be woken and
  // answer on a loaded machine too.
  constexpr auto limit = std::chrono::seconds(5);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> hung_runs{0};
  auto hanging = [&hung_runs, released] {
    ++hung_runs;
    (void)quelby::testing::future_ready_within(released, "the test to let the held reader go");
    return 1;
  };
  Journal journal;
  RowAnswer<int> before, hung, after, last;
  auto in_time = read_in_row({before.reader("row-test-before", journal.reader("before", 0)),
                              hung.reader("row-test-hangs", hanging),
                              after.reader("row-test-after", journal.reader("after", 2)),
                              last.reader("row-test-last", journal.reader("last", 3))},
                             limit);
  // Given up at the hanging reader's limit, not when it ends: it never does until released below.
  EXPECT_EQ(in_time, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(after.take(), 2);
  EXPECT_EQ(last.take(), 3);
  EXPECT_EQ(journal.order, (std::vector<std::string>{"before", "after", "last"}));

  // While it is still stuck it is not started again; the others are.
  RowAnswer<int> hung_again, after_again;
  in_time = read_in_row({hung_again.reader("row-test-hangs", hanging), after_again.reader("row-test-after", [] { return 5; })},
                        limit);
  EXPECT_EQ(in_time, (std::vector<bool>{false, true}));
  EXPECT_EQ(after_again.take(), 5);
  EXPECT_EQ(hung_runs.load(), 1);

  // Once it ended, the next call runs it again.
  release.set_value();
  RowAnswer<int> freed;
  // The freed reader's thread ends on its own time: the row is asked again until it runs it.
  (void)quelby::testing::eventually([&] {
    in_time = read_in_row({freed.reader("row-test-hangs", hanging)}, 5s);
    return in_time[0];
  });
  EXPECT_EQ(in_time, (std::vector<bool>{true}));
  EXPECT_EQ(freed.take(), 1);
  EXPECT_EQ(hung_runs.load(), 2);
}

}  // namespace
}  // namespace quelby::network
