#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "publisher/publisher_log.hpp"

namespace quelby::publisher {
namespace {

// What the publisher's log writes for `message`, without the time stamp, on standard error (no sink
// set) and through a sink.
std::vector<std::string> logged(const std::string& message) {
  std::vector<std::string> out;
  ::testing::internal::CaptureStderr();
  log_line(message);
  const std::string written = ::testing::internal::GetCapturedStderr();
  out.push_back(written.size() > 20 ? written.substr(20) : written);
  set_log_sink([&](std::string_view line) { out.emplace_back(line.substr(20)); });
  log_line(message);
  set_log_sink(nullptr);
  return out;
}

// A peer's identity, a file's id or a cause the helper wrote stands in a line of the publisher's
// own: it neither ends the line and starts one that reads as the publisher's, nor acts on the
// terminal that shows standard error, nor turns the words after it; an event's JSON reads the same.
TEST(PublisherLog, ALineHoldingOutsideTextStaysOneLineWithItsControlsEscaped) {
  const struct {
    std::string message;
    std::string line;
  } cases[] = {
      {"room: dropping messages of p\n2027/01/04 06:00:00 publishing to room=x\x1b]0;owned\x07",
       "room: dropping messages of p\\x0a2027/01/04 06:00:00 publishing to room=x\\x1b]0;owned\\x07\n"},
      {"files: deliver \xc2\x9b" "2J\xe2\x80\xae" "gpj.exe: refused", "files: deliver \\u009b2J\\u202egpj.exe: refused\n"},
      {"publisher-qoe {\"event\":\"a\\nb\"}\n", "publisher-qoe {\"event\":\"a\\nb\"}\n"},
      {"Gr\xc3\xbc\xc3\x9f" "e \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "Gr\xc3\xbc\xc3\x9f" "e \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(logged(c.message), (std::vector<std::string>{c.line, c.line})) << c.message;
}

// A message that recurs at frame rate is written once, then as counts at most once an interval,
// and what is still counted at the end is written then; each line carries the latest cause.
TEST(PublisherLog, ARepeatedMessageIsWrittenOnceThenCounted) {
  std::vector<std::string> out;
  set_log_sink([&](std::string_view line) { out.emplace_back(line.substr(20)); });
  auto now = std::chrono::steady_clock::time_point{};
  {
    // The clock is the test's own: it moves only when the test moves it.
    RepeatedLogLine repeated(std::chrono::hours(1), [&] { return now; });
    for (int i = 0; i < 60; ++i) repeated.note("refused " + std::to_string(i));
    EXPECT_EQ(out, (std::vector<std::string>{"refused 0\n"}));
    now += std::chrono::minutes(59);
    repeated.note("refused 60");
    EXPECT_EQ(out.size(), 1u);
    now += std::chrono::minutes(1);
    repeated.note("refused 61");
    EXPECT_EQ(out, (std::vector<std::string>{"refused 0\n", "refused 61 (61 like it since the last line)\n"}));
    repeated.note("refused 62");
    repeated.note("refused 63");
    EXPECT_EQ(out.size(), 2u);
  }
  set_log_sink(nullptr);
  EXPECT_EQ(out, (std::vector<std::string>{"refused 0\n", "refused 61 (61 like it since the last line)\n",
                                           "refused 63 (2 like it since the last line)\n"}));
}

}  // namespace
}  // namespace quelby::publisher
