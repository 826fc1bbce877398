/*
 * Checks message framing under contention: each message names its writer, sequence number and
 * payload length, so the reading thread can verify all three without knowing how the writers
 * interleave.
 */
#include "panestream-helper/output.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <vector>

#include "panestream-helper/output_reader_for_tests.hpp"

namespace quelby::panestream {
namespace {

// Four threads write lines with payloads full of line feeds into a non-blocking pipe that a slow
// reader drains: every line arrives whole, followed by its own payload.
TEST(OutputTest, LinesAndPayloadsStayTogetherAcrossThreads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Only the write end becomes non-blocking; its other flags are kept.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  constexpr int writers = 4, lines_each = 50;
  {
    // This scope ends the channel before the descriptors are closed.
    OutputChannel out(fds[1]);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&out, w] {
        for (int i = 0; i < lines_each; ++i) {
          // The remainder is taken before the addition, so sizes run from 1000 to 60999: i = 8
          // gives 63352 % 60000 + 1000 = 4352.
          std::vector<std::uint8_t> payload(static_cast<std::size_t>(1000 + 7919 * i % 60000), '\n');
          payload.front() = static_cast<std::uint8_t>(w);
          payload.back() = static_cast<std::uint8_t>(i);
          write_line_with_payload(out, {{"type", "nal"}, {"len", payload.size()}, {"writer", w}, {"n", i}}, payload);
        }
      });
    }
    test::OutputReader reader(fds[0]);
    std::map<int, int> next_of_writer;
    for (int k = 0; k < writers * lines_each; ++k) {
      auto message = reader.next(std::chrono::seconds(60));
      ASSERT_TRUE(message);
      const int w = message->value["writer"], n = message->value["n"];
      // Order is checked per writer only; a new map entry starts at 0.
      EXPECT_EQ(n, next_of_writer[w]++);
      // Stops on a mismatch, before front() and back() could touch an empty payload.
      ASSERT_EQ(message->payload.size(), message->value["len"].get<std::size_t>());
      EXPECT_EQ(message->payload.front(), w);
      EXPECT_EQ(message->payload.back(), n);
      if (k % 17 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& t : threads) t.join();
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quelby::panestream
