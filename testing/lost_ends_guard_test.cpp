// A program's end is told as its code or its signal, or as an error saying it could not be learnt:
// never as a status with neither, which every caller reads as some end (a shell's 128, "not a
// success" at best). Two ways to such a status were found, and this guard keeps each to the places
// read for it:
//   - a status made outside the one reading of a wait status (status_from_wait, which makes none
//     but an end's): a status made empty, where the end was not known, is the lost end itself;
//   - a read of a line that does not wait, whose "end of the line" is taken as "nothing was sent":
//     on a packet line the kernel looks for a packet first and at the line's end after, apart, so
//     a peer that sends its last packet and closes in between is told as gone without a word, the
//     packet still queued. A keeper's report of its program's end was lost so, beside forks and
//     signals. Each such read reads again once it sees the end, or needs nothing the peer sent last.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether the line makes a status value: braced or called into being, or a variable (or member)
// of it declared. A status in an optional, a reference or a result is none made.
bool makes_a_status(const std::string& line) {
  static const quelby::testing::WordedPattern made{
      std::regex(R"((^|[^\w])ExitStatus\s*(\{|\(|\s+\w+\s*(;|\{|=)))"), {"ExitStatus"}};
  const std::string code = quelby::testing::code_outside_texts(line);
  static const std::regex declared(R"(\b(struct|class)\s+ExitStatus\b)");
  return made.in(code) && !std::regex_search(code, declared);
}

// Whether the statement on line `at` reads a line without waiting.
bool reads_without_waiting(const std::vector<std::string>& lines, std::size_t at) {
  static const quelby::testing::WordedPattern read{std::regex(R"(\brecv(msg|from|mmsg)?\s*\()"), {"recv"}};
  const std::string head = quelby::testing::code_outside_texts(lines[at]);
  if (!read.in(head)) return false;
  return quelby::testing::statement_from(lines, at).code.find("MSG_DONTWAIT") != std::string::npos;
}

std::vector<std::size_t> status_lines(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (makes_a_status(lines[n])) found.push_back(n + 1);
  return found;
}

std::vector<std::size_t> unwaited_read_lines(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (reads_without_waiting(lines, n)) found.push_back(n + 1);
  return found;
}

TEST(LostEnds, TheFormsAreFound) {
  quelby::testing::expect_samples_read(status_lines, {
      {"a status made empty",
       "    if (gone) {\n"
       "      status_ = ExitStatus{};\n"
       "      return status_;\n"
       "    }\n",
       {2}},
      {"a status declared and filled in part", "  ExitStatus status;\n  if (WIFEXITED(raw)) status.code = 1;\n", {1}},
      {"a status called into being, and one made with its fields",
       "  return platform::ExitStatus();\n  return ExitStatus{.code = 0, .signal = std::nullopt};\n",
       {1, 2}},
      {"statuses held, passed and declared, none made",
       "struct ExitStatus {\n"
       "  std::optional<ExitStatus> status;\n"
       "  OsResult<ExitStatus> wait();\n"
       "  bool operator==(const ExitStatus&) const = default;\n"
       "  // ExitStatus{} in a comment\n",
       {}},
  });
  quelby::testing::expect_samples_read(unwaited_read_lines, {
      {"a read that does not wait", "    got = ::recv(channel, &report, sizeof report, MSG_DONTWAIT);\n", {1}},
      {"a read that does not wait, its flags on the next line",
       "  const ssize_t got = ::recvmsg(fd, &message,\n"
       "                               MSG_DONTWAIT | MSG_CMSG_CLOEXEC);\n",
       {1}},
      {"reads that wait, and a send that does not",
       "  got = ::recvmsg(line.fd, &message, MSG_CMSG_CLOEXEC);\n"
       "  written = ::send(line, &what, 1, MSG_DONTWAIT | MSG_NOSIGNAL);\n",
       {}},
  });
}

TEST(LostEnds, NoStatusIsMadeButFromAnEndsWaitStatus) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"platform/process.cpp", "if (WIFEXITED(raw)) return ExitStatus{.code = WEXITSTATUS(raw), .signal = std::nullopt};"},
       "the one reading of a wait status: an exit's code"},
      {{"platform/process.cpp", "if (WIFSIGNALED(raw)) return ExitStatus{.code = std::nullopt, .signal = WTERMSIG(raw)};"},
       "the one reading of a wait status: the signal that ended it"},
      {{"host/computers/lume_vm.hpp", "platform::ExitStatus status;"},
       "a tool run's result, filled from the wait that ended the run whenever one is answered"},
      {{"host/common/command_runner.hpp", "platform::ExitStatus status;"},
       "a captured run's result, answered only once the wait gave the run's end"},
      {{"sorvaned/internal/dataplane.cpp", "pf::ExitStatus status;"},
       "a tool run's result, read only where its end says it exited (not past its bounds)"},
  };
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return status_lines(lines); }, 100,
      "a program's end is made here outside the reading of its wait status: answer the end the wait gave, or an "
      "error saying it could not be learnt (never a status with neither a code nor a signal)",
      quelby::testing::MatchIn::code);
}

TEST(LostEnds, EveryReadThatDoesNotWaitIsListedWithWhyItsEndLosesNothing) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"platform/process.cpp", "got = ::recv(channel, &report, sizeof report, MSG_DONTWAIT);"},
       "a keeper's report of its program's end, on a packet line: read again once the end is seen, so a report "
       "queued beside the keeper's close is taken"},
      {{"platform/message_receive.hpp", "::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);"},
       "a message line: an end told beside a last message is answered as an empty message (which its one caller "
       "passes over) and the message is read next; the end only once nothing is queued"},
      {{"platform/local_listener.cpp", "::recv(fd, into, size, MSG_DONTWAIT);"},
       "the kernel's diagnostics socket: its peer never closes"},
      {{"platform/socket_send.hpp", "::recv(fd, buffer, size, MSG_DONTWAIT);"},
       "a byte stream: the kernel looks for bytes and at the end together"},
      {{"platform/scheduled_tasks.cpp", "::recv(seen_fd, &byte, 1, MSG_DONTWAIT);"},
       "a wait for the starter's hang-up: the end is all it reads"},
  };
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return unwaited_read_lines(lines); }, 100,
      "a line is read here without waiting: on a packet line its end may be told while the peer's last packet is "
      "still queued; read again once the end is seen (or say why what came last is not needed), and list it",
      quelby::testing::MatchIn::code);
}

}  // namespace
