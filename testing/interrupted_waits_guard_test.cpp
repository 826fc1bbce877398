// Two ways a wait on a socket goes wrong without anyone seeing it, read from the shipped sources:
// - a poll that goes on after a signal interrupted it (EINTR) with the whole of its time-out again,
//   so that signals coming faster than the time-out hold it without end. A poll that is asked again
//   waits what is left of one deadline, computed afresh before each poll (a clock read), or it
//   waits a fixed slice or without end on purpose; anything else is listed here with why.
// - a receive on a message socket (SOCK_SEQPACKET, SOCK_DGRAM) that does not ask the kernel for the
//   message's whole length (MSG_TRUNC), so that a message longer than the buffer is taken cut short
//   as if it had been sent so. Every receive in a file that makes such a socket is read so, or listed.
// - a receive on a SOCK_SEQPACKET socket that takes a length of 0 for the peer's end. The kernel
//   answers an empty message with 0 as well, so a peer that sends one would be taken for gone while
//   it runs. A receive in a file that makes such a socket tells the two apart (peer_ended, as
//   receive_message_within does) on the lines after it, and no caller of receive_message_within
//   reads the length it gives as the end; anything else is listed here with why. The end is no
//   proof that nothing more was sent either: a receive that does not wait looks for a message and
//   at the end apart, and tells the end while the peer's last message, sent just before it went,
//   is still queued. A listed receive says how it takes that message too.
// - a sleep resumed after a signal with the time the kernel says is left (std::this_thread's
//   sleep_for and sleep_until, nanosleep, usleep, sleep, a relative clock_nanosleep): the kernel
//   adds the timer's slack to that time at each resumption, so that signals coming faster than the
//   slack hold a pause of a millisecond for ever. A pause sleeps to an instant of the clock
//   (platform::pause_for, pause_until); anything else is listed here with why.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::AllowedPlaces;
using quelby::testing::code_of;

// How far after a poll its handling of EINTR is looked for, and how far before it the clock read
// that computes its time-out.
constexpr std::size_t eintr_reach = 3;
constexpr std::size_t clock_reach = 8;

// The text of a call starting at `open` (the index of its '(') in `code` up to its closing ')',
// or all that follows when it does not close on the line.
std::string call_arguments(const std::string& code, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    if (code[i] == '(') ++depth;
    if (code[i] == ')' && --depth == 0) return code.substr(open + 1, i - open - 1);
  }
  return code.substr(open + 1);
}

// The last argument of a call's argument text (the time-out of a poll).
std::string last_argument(const std::string& arguments) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == '(' || arguments[i] == '{') ++depth;
    if (arguments[i] == ')' || arguments[i] == '}') --depth;
    if (arguments[i] == ',' && depth == 0) start = i + 1;
  }
  std::string last = arguments.substr(start);
  const auto first = last.find_first_not_of(' ');
  const auto end = last.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : last.substr(first, end - first + 1);
}

bool reads_a_clock(const std::string& code) {
  static const std::regex clock(R"(now\(\)|remaining\w*\(|\w*_left\(|poll_step_ms\()");
  return std::regex_search(code, clock);
}

// Whether the poll on line `at` that goes on after EINTR waits afresh: a fixed number (a slice, or
// -1 for a wait without end), or a time-out that a line just before computes from a clock.
bool waits_afresh(const std::vector<std::string>& lines, std::size_t at, const std::string& timeout) {
  static const std::regex number(R"(^-?\d+$)");
  if (std::regex_match(timeout, number) || reads_a_clock(timeout)) return true;
  static const std::regex name(R"([A-Za-z_]\w*)");
  for (auto word = std::sregex_iterator(timeout.begin(), timeout.end(), name); word != std::sregex_iterator(); ++word) {
    const std::regex assigned("(^|[^\\w.])" + word->str() + R"(\s*(=[^=]|\{))");
    for (std::size_t back = 1; back <= clock_reach && back <= at; ++back) {
      const std::string code = code_of(lines[at - back]);
      if (std::regex_search(code, assigned) && reads_a_clock(code)) return true;
    }
  }
  return false;
}

// The lines (from 1) of polls that go on after EINTR without a time-out computed afresh.
std::vector<std::size_t> polls_restarted_whole(const fs::path&, const std::vector<std::string>& lines) {
  static const std::regex poll_call(R"((^|[^\w:.>])::p?poll\s*\()");
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string code = code_of(lines[at]);
    std::smatch call;
    if (!std::regex_search(code, call, poll_call)) continue;
    bool retried = false;
    for (std::size_t next = at; next < lines.size() && next <= at + eintr_reach; ++next)
      retried = retried || code_of(lines[next]).find("EINTR") != std::string::npos;
    if (!retried) continue;
    // A call written over two lines has its time-out on the second.
    std::string whole = code;
    if (at + 1 < lines.size()) whole += " " + code_of(lines[at + 1]);
    const std::size_t open = call.position(0) + call.length(0) - 1;
    const std::string timeout = last_argument(call_arguments(whole, open));
    if (!waits_afresh(lines, at, timeout)) found.push_back(at + 1);
  }
  return found;
}

// The lines (from 1) of receives in a file that makes a message socket, which do not ask for the
// message's whole length.
std::vector<std::size_t> receives_that_may_cut(const fs::path&, const std::vector<std::string>& lines) {
  bool makes_messages = false;
  for (const auto& line : lines) {
    const std::string code = code_of(line);
    makes_messages = makes_messages || code.find("SOCK_SEQPACKET") != std::string::npos ||
                     code.find("SOCK_DGRAM") != std::string::npos;
  }
  std::vector<std::size_t> found;
  if (!makes_messages) return found;
  static const std::regex receive(R"((^|[^\w:.>])::(recv|recvfrom|recvmsg|recvmmsg)\s*\()");
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string code = code_of(lines[at]);
    if (std::regex_search(code, receive) && code.find("MSG_TRUNC") == std::string::npos) found.push_back(at + 1);
  }
  return found;
}

// How far after a receive its reading of a length of 0 is looked for.
constexpr std::size_t end_reach = 8;

bool makes_packet_sockets(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (code_of(line).find("SOCK_SEQPACKET") != std::string::npos) return true;
  return false;
}

// The lines (from 1) of receives that may take an empty message for the peer's end: a raw receive
// in a file that makes a SOCK_SEQPACKET socket with no peer_ended check on the lines after it, and
// a receive_message_within whose length a line after it compares with 0.
std::vector<std::size_t> receives_taking_nothing_for_the_end(const fs::path&, const std::vector<std::string>& lines) {
  static const std::regex raw(R"((^|[^\w:.>])::(recv|recvfrom|recvmsg|recvmmsg)\s*\()");
  static const std::regex within(R"((^|[^\w:.>])receive_message_within\s*\()");
  const bool packets = makes_packet_sockets(lines);
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string code = code_of(lines[at]);
    std::smatch call;
    if (packets && std::regex_search(code, raw)) {
      bool told_apart = false;
      for (std::size_t next = at; next < lines.size() && next <= at + end_reach; ++next)
        told_apart = told_apart || code_of(lines[next]).find("peer_ended(") != std::string::npos;
      if (!told_apart) found.push_back(at + 1);
      continue;
    }
    if (!std::regex_search(code, call, within) || code.find("inline int receive_message_within") != std::string::npos)
      continue;
    std::string whole = code;
    if (at + 1 < lines.size()) whole += " " + code_of(lines[at + 1]);
    const std::size_t open = call.position(0) + call.length(0) - 1;
    const std::string length = last_argument(call_arguments(whole, open));
    if (length.empty()) continue;
    const std::regex nothing("(!\\s*" + length + "\\b|\\b" + length + "\\s*==\\s*0\\b|\\b0\\s*==\\s*" + length + "\\b)");
    for (std::size_t next = at + 1; next < lines.size() && next <= at + end_reach; ++next) {
      if (std::regex_search(code_of(lines[next]), nothing)) {
        found.push_back(next + 1);
        break;
      }
    }
  }
  return found;
}

// SEQPACKET receives that take 0 for the end, with why no empty message can come there.
const AllowedPlaces ending_receives = {
    {{"platform/process.cpp", "::recv(channel, &report, sizeof report, MSG_DONTWAIT)"},
     "the keeper, this program's own child, writes one report of a fixed size and never an empty one, so a 0 is "
     "its end; a read that does not wait can tell that end while the report sent just before it is still queued, "
     "so it reads once more before it takes the keeper for gone without a word"},
    {{"platform/process.cpp", "::recvmsg(line.fd, &message, MSG_CMSG_CLOEXEC)"},
     "the keeper line is a stream socket (open_process_line without packets), where 0 is the peer's end"},
};

// Polls asked again after EINTR whose time-out this reading cannot tell fresh, with why it is.
const AllowedPlaces restarted_polls = {
    {{"platform/bounded_log.cpp", "::poll(&ready, 1, stop_check_ms)"},
     "a fixed slice between the log pump's looks for a stop, not a deadline"},
    {{"platform/pipe.cpp", "::poll(fds, 2, wait_ms)"},
     "wait_ms is computed from the accept's deadline on the lines just before, at every turn"},
    {{"platform/process.cpp", "::poll(ready, ended >= 0 && !writer_ended ? 2 : 1, wait_ms)"},
     "wait_ms is what is left of read_to_end_bounded's deadline, computed at every turn"},
    {{"platform/process.cpp", "::poll(waits, 2, holder_watch < 0 ? holder_look_ms : -1)"},
     "a keeper waiting for its holder's word: no deadline, or, with no pidfd of its holder, a fixed slice between "
     "its looks at its parent"},
    {{"platform/scheduled_tasks.cpp", "::poll(fds, 3, fds[0].fd < 0 ? 0 : -1)"},
     "a task's instance: no wait or one without end, as long as its action runs"},
    {{"sorvaned/internal/dataplane.cpp", "::poll(&ready, 1, stop.stop_requested() ? 0 : 200)"},
     "the engine's output relay: a fixed slice, its stop checked between"},
};

// Receives in files that make a message socket, which are not of a message.
const AllowedPlaces cutting_receives = {
    {{"platform/pipe.cpp", "::recv(fd_, buffer.data(), buffer.size(), 0)"},
     "PipeConnection::read_some: a pipe is a stream socket, whose bytes a short read never drops"},
    {{"platform/process.cpp", "::recv(channel, &report, sizeof report, MSG_DONTWAIT)"},
     "a keeper's one report of a fixed size, which only the keeper, this program's own child, writes"},
    {{"platform/process.cpp", "::recvmsg(line.fd, &message, MSG_CMSG_CLOEXEC)"},
     "the keeper line is a stream socket (open_process_line without packets), whose bytes a short read never drops; "
     "the pidfds come with the bytes they were sent beside"},
    {{"platform/local_listener.cpp", "::recv(fd, into, size, MSG_DONTWAIT)"},
     "the kernel's TCP socket diagnostics: the kernel sizes each answer to fit the largest buffer the socket is read "
     "with (this one, 8 KiB), so none is cut; a reading that came short would fail to parse, not read as less"},
    {{"publisher/agent_feedback.cpp", "::recv(listener->fd, buffer, sizeof(buffer), 0)"},
     "a feedback point is a small line; one cut at max_feedback_datagram reads as a malformed point and is "
     "dropped by its parser, never acted on"},
};

TEST(InterruptedWaits, TheReadingFindsAPollRestartedWholeAndAReceiveThatMayCut) {
  const struct {
    std::vector<std::string> lines;
    std::size_t found;
  } polls[] = {
      {{"  do {", "    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));", "  } while (ready < 0 && errno == EINTR);"},
       1},
      {{"  for (;;) {", "    int rc = ::poll(fds, 2, timeout_ms);", "    if (rc < 0 && errno == EINTR) continue;"}, 1},
      {{"    const auto left = ceil<milliseconds>(deadline - steady_clock::now());",
        "    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return -1;"},
       0},
      {{"    const int step = poll_step_ms(deadline);", "    if (::poll(&room, 1, step) < 0 && errno != EINTR) return errno;"},
       0},
      {{"  int ready = ::poll(&wait_for, 1, remaining_ms());", "  if (ready < 0 && errno == EINTR) continue;"}, 0},
      {{"  if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;"}, 0},
      {{"  int ready = ::poll(fds, 2, timeout_ms);", "  if (ready <= 0) return false;"}, 0},
      {{"  // ::poll(&p, 1, timeout) is retried on EINTR"}, 0},
  };
  for (const auto& row : polls) EXPECT_EQ(polls_restarted_whole({}, row.lines).size(), row.found) << row.lines[0];
  const struct {
    std::vector<std::string> lines;
    std::size_t found;
  } receives[] = {
      {{"  FileHandle s(::socket(AF_UNIX, SOCK_SEQPACKET, 0));", "  got = ::recv(fd, buffer.data(), buffer.size(), 0);"}, 1},
      {{"  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);", "  got = ::recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr);"},
       1},
      {{"  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);", "  got = ::recv(fd, buffer, size, MSG_DONTWAIT | MSG_TRUNC);"}, 0},
      {{"  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);", "  got = ::recv(fd, buffer, size, 0);"}, 0},
  };
  for (const auto& row : receives) EXPECT_EQ(receives_that_may_cut({}, row.lines).size(), row.found) << row.lines[1];
}

TEST(InterruptedWaits, TheReadingFindsAReceiveThatTakesAnEmptyMessageForTheEnd) {
  const struct {
    std::vector<std::string> lines;
    std::size_t found;
  } rows[] = {
      {{"  FileHandle s(::socket(AF_UNIX, SOCK_SEQPACKET, 0));", "  got = ::recv(fd, buffer, size, MSG_TRUNC);",
        "  if (got == 0) return ended;"},
       1},
      {{"  FileHandle s(::socket(AF_UNIX, SOCK_SEQPACKET, 0));", "  got = ::recv(fd, buffer, size, MSG_TRUNC);",
        "  if (got == 0 && peer_ended(fd)) return ECONNRESET;"},
       0},
      {{"  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);", "  got = ::recv(fd, buffer, size, 0);", "  if (got == 0) return;"}, 0},
      {{"  const int err = receive_message_within(fd, buffer, deadline, length);", "  if (err != 0) return err;",
        "  if (length == 0) return std::unexpected(os_error_from_code(win_error::broken_pipe));"},
       1},
      {{"  int err = receive_message_within(fd, buffer,", "                                  deadline, got);", "  if (!got) return;"},
       1},
      {{"  const int err = receive_message_within(fd, buffer, deadline, length);", "  if (err == ECONNRESET) return end;",
        "  buffer.resize(length);"},
       0},
  };
  for (const auto& row : rows)
    EXPECT_EQ(receives_taking_nothing_for_the_end({}, row.lines).size(), row.found) << row.lines[1];
}

// The lines (from 1) of sleeps that resume with what the kernel says is left.
std::vector<std::size_t> sleeps_resumed_with_what_is_left(const fs::path&, const std::vector<std::string>& lines) {
  static const std::regex sleep_call(
      R"((^|[^\w])this_thread::sleep_(for|until)\s*\(|(^|[^\w:.>])::(nanosleep|usleep|sleep)\s*\(|\bclock_nanosleep\s*\()");
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string code = code_of(lines[at]);
    if (std::regex_search(code, sleep_call) && code.find("TIMER_ABSTIME") == std::string::npos) found.push_back(at + 1);
  }
  return found;
}

// Sleeps resumed with what is left, with why no storm of signals can hold them.
const AllowedPlaces resumed_sleeps = {
    {{"publisher/test_helper/fake_helper.cpp", ""},
     "a stand-in for the helper that the publisher's tests start; it installs no handler of its own, so no signal "
     "interrupts its pauses without ending it"},
};

TEST(InterruptedWaits, TheReadingFindsASleepResumedWithWhatTheKernelSaysIsLeft) {
  const struct {
    std::string line;
    std::size_t found;
  } rows[] = {
      {"    std::this_thread::sleep_for(std::chrono::milliseconds(1));", 1},
      {"  if (due > now) std::this_thread::sleep_until(due);", 1},
      {"  while (::nanosleep(&left, &left) == -1 && errno == EINTR) {", 1},
      {"  ::usleep(1000);", 1},
      {"  ::sleep(1);", 1},
      {"  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {", 1},
      {"  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {", 0},
      {"    quelby::platform::pause_for(std::chrono::milliseconds(1));", 0},
      {"void RealSystem::sleep(std::chrono::nanoseconds duration) const { pause_for(duration); }", 0},
      {"  // std::this_thread::sleep_for(1ms) would be held by signals", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(sleeps_resumed_with_what_is_left({}, {row.line}).size(), row.found) << row.line;
}

// Every place `flag` finds in the shipped sources is on `allowed`, and every entry still names one.
void expect_listed(const AllowedPlaces& allowed,
                   std::vector<std::size_t> (*flag)(const fs::path&, const std::vector<std::string>&),
                   const std::string& advice) {
  quelby::testing::expect_every_source_place_listed(fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source,
                                                    allowed, flag, 400, advice, quelby::testing::MatchIn::code);
}

TEST(InterruptedWaits, NoPollAfterASignalWaitsItsWholeTimeOutAgain) {
  expect_listed(restarted_polls, polls_restarted_whole,
                "a poll asked again after a signal waits what is left of one deadline (compute it from the clock "
                "before each poll, as poll_step_ms does), or a fixed slice; list it here only with why its time-out "
                "is fresh");
}

TEST(InterruptedWaits, EveryReceiveOfAMessageAsksForItsWholeLength) {
  expect_listed(cutting_receives, receives_that_may_cut,
                "a message longer than its buffer is cut short without a word: receive it with MSG_TRUNC and refuse "
                "one longer than the buffer (receive_message_within does), or list the receive here with why it "
                "cannot be cut");
}

TEST(InterruptedWaits, NoMessageSocketTakesAnEmptyMessageForThePeersEnd) {
  expect_listed(ending_receives, receives_taking_nothing_for_the_end,
                "a SOCK_SEQPACKET receive answers an empty message with a length of 0 as it does the peer's end: "
                "tell them apart with peer_ended (receive_message_within does, and gives ECONNRESET for the end), "
                "or list the receive here with why no empty message can come there");
}

TEST(InterruptedWaits, NoPauseIsResumedWithWhatTheKernelSaysIsLeft) {
  expect_listed(resumed_sleeps, sleeps_resumed_with_what_is_left,
                "a sleep resumed with the time the kernel says is left gets the timer's slack again at every "
                "signal and never ends while signals come faster: pause through platform::pause_for or "
                "pause_until, which sleep to an instant of the clock, or list the sleep here with why no signal "
                "can hold it");
}

}  // namespace
