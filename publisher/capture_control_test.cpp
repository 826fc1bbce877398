#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/pipe.hpp"
#include "publisher/capture_control.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/publisher_log.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/eventually.hpp"

namespace quelby::publisher {
namespace {

using quelby::testing::ScopedEnv;

const std::string pipe_name = R"(\\.\pipe\quelby-capture-test)";

std::string exchange(const std::string& text, bool close_write = false) {
  auto client = platform::connect_pipe(pipe_name, quelby::testing::eventually_limit);
  if (!client) return "connect failed: " + client.error().text();
  (void)client->set_timeouts(quelby::testing::eventually_limit, quelby::testing::eventually_limit);
  if (!text.empty() && !client->write_all(text)) return "write failed";
  if (close_write) client->shutdown_write();
  auto answer = client->read_to_end(1024);
  return answer ? *answer : "read failed";
}

class CaptureControlTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line.substr(20));  // without the time stamp
    });
  }
  void TearDown() override {
    set_log_sink(nullptr);
    MachineRootTest::TearDown();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
  StopSignal stop_signal_;
};

TEST_F(CaptureControlTest, AnswersOneTrimmedCommandPerConnection) {
  std::vector<bool> calls;
  std::mutex calls_mutex;
  bool fail = false;
  auto stop = watch_capture_signals(
      [&](bool paused) -> std::expected<void, std::string> {
        std::lock_guard lock(calls_mutex);
        calls.push_back(paused);
        if (fail) return std::unexpected("helper closed");
        return {};
      },
      pipe_name, stop_signal_);
  struct Case {
    std::string sent;
    std::string answer;
  };
  const Case cases[] = {
      {"park\n", "ok\n"},
      {"park\n", "ok\n"},  // already parked: still ok, the event again
      {"  resume\r\n", "ok\n"},
      {"PARK\n", "error\n"},
      {"park now\n", "error\n"},
      {"resume\npark\n", "ok\n"},  // only the first line counts
      {std::string(70, 'x'), "error\n"},
      {"bogus\n", "error\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.sent), c.answer) << c.sent;
  fail = true;
  EXPECT_EQ(exchange("park\n"), "error\n");
  stop();
  stop();
  EXPECT_EQ(calls, (std::vector<bool>{true, true, false, false, true}));
  auto logged = lines();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "publisher-qoe {\"event\":\"capture_parked\"}\n"), 2);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "publisher-qoe {\"event\":\"capture_resumed\"}\n"), 2);
  EXPECT_EQ(logged.back(), "capture state change failed (paused=true): helper closed\n");
}

TEST_F(CaptureControlTest, SilentOrEarlyClientsGetNoAnswer) {
  auto stop = serve_capture_control(pipe_name, [](const std::string&) { return true; },
                                    {std::chrono::milliseconds(200), std::chrono::milliseconds(200),
                                     std::chrono::milliseconds(200)});
  ASSERT_TRUE(stop);
  EXPECT_EQ(exchange("park"), "");              // no line feed within the read limit
  EXPECT_EQ(exchange("park", true), "");         // the client ended without a line feed
  EXPECT_EQ(exchange("resume\n"), "ok\n");       // the server goes on serving
  (*stop)();
}

TEST_F(CaptureControlTest, OnlyLocalSystemIsAnswered) {
  auto stop = serve_capture_control(pipe_name, [](const std::string&) { return true; });
  ASSERT_TRUE(stop);
  {
    // The test runs as root; with another uid as the service account root is not LocalSystem.
    ScopedEnv service("QUELBY_SERVICE_UID", "4242");
    // The server hangs up at once; a client that had not yet written finds the pipe closed.
    const std::string refused = exchange("park\n");
    EXPECT_TRUE(refused.empty() || refused == "write failed") << refused;
  }
  EXPECT_EQ(exchange("park\n"), "ok\n");
  (*stop)();
}

TEST_F(CaptureControlTest, NamesOutsideThePrefixAreRejected) {
  int calls = 0;
  auto set_paused = [&](bool) -> std::expected<void, std::string> {
    ++calls;
    return {};
  };
  watch_capture_signals(set_paused, "", stop_signal_)();
  watch_capture_signals(set_paused, R"(\\.\pipe\quelby-captur)", stop_signal_)();
  watch_capture_signals(set_paused, R"(\\.\pipe\Quelby-capture-x)", stop_signal_)();
  EXPECT_EQ(lines(), (std::vector<std::string>{"capture control pipe name rejected\n",
                                               "capture control pipe name rejected\n"}));
  // A second server on a name that is served already is refused.
  auto first = serve_capture_control(pipe_name, [](const std::string&) { return true; });
  ASSERT_TRUE(first);
  auto second = watch_capture_signals(set_paused, pipe_name, stop_signal_);
  second();
  EXPECT_EQ(lines().back().rfind("capture control pipe unavailable: create control pipe: ", 0), 0u);
  (*first)();
}

TEST_F(CaptureControlTest, StopRaisesTheProcessStopOnce) {
  auto stop = watch_capture_signals([](bool) -> std::expected<void, std::string> { return {}; }, pipe_name,
                                    stop_signal_);
  EXPECT_EQ(exchange("stop\n"), "ok\n");
  EXPECT_TRUE(stop_signal_.raised());
  EXPECT_FALSE(stop_signal_.raise());
  EXPECT_EQ(exchange("stop\n"), "ok\n");
  stop();
}

}  // namespace
}  // namespace quelby::publisher
