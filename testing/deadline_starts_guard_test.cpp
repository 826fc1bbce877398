// A guard over the tree: a deadline that bounds what another party answers (a tool's run, a
// service's reply) starts once this program's own work before it is done. A start of a process, or a
// read of the machine's tables (the kernel's sockets, a process's descriptors, /proc), is work a
// loaded machine may take seconds over; a deadline started before it spends the other party's time on
// it, and a party that answered well within its bound is failed as one that did not answer. A shipped
// line that starts a deadline from the clock and does such work before it first uses it fails this
// test until the deadline moves after the work or the place is listed with why its bound is meant to
// cover the work too.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::code_of;

// This program's own work that a loaded machine may stretch: a process started, or a table of the
// machine read.
const std::vector<std::string> own_slow_work = {
    "start_process(",         "::fork(",          "vfork(",           "loopback_peer_is_own(",
    "loopback_listener_is_held_by(", "loopback_listener(", "loopback_port_holder(", "loopback_client_is_own(",
    "loopback_connection_is_own(", "loopback_listener_is_own(", "directory_iterator", "\"/proc",
    "members()",
};

// Whether a line ends the function it stands in (a closing brace at the start of a line).
bool ends_a_function(const std::string& line) { return line.starts_with("}"); }

// The numbers (from 1) of the lines that keep a deadline started from the clock ("const auto
// deadline = Clock::now() + limit;") where own slow work stands between it and its first use.
std::vector<std::size_t> deadlines_started_before_own_work(const std::vector<std::string>& lines) {
  static const quelby::testing::WordedPattern started{
      std::regex(R"(\b(\w+)\s*=\s*[\w:().>-]*\b(?:now|now_steady)\(\)\s*\+)"), {"now"}};
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = code_of(lines[n]);
    std::smatch m;
    if (!started.in(code, m)) continue;
    const std::string name = m[1].str();
    // Used on its own line ("for (auto until = now() + wait; now() < until;)") before any work.
    if (quelby::testing::has_word(code.substr(static_cast<std::size_t>(m.position(0) + m.length(0))), name)) continue;
    for (std::size_t next = n + 1; next < lines.size() && next <= n + 40 && !ends_a_function(lines[next]); ++next) {
      const std::string later = code_of(lines[next]);
      if (quelby::testing::has_word(later, name)) break;
      bool slow = false;
      for (const auto& work : own_slow_work) slow = slow || later.find(work) != std::string::npos;
      if (slow) {
        found.push_back(n + 1);
        break;
      }
    }
  }
  return found;
}

struct Row {
  std::vector<std::string> lines;
  std::vector<std::size_t> found;
};

TEST(DeadlineStarts, TheClassifierFindsADeadlineStartedBeforeOwnWork) {
  const std::vector<Row> rows = {
      // Started before a process is.
      {{"  const auto deadline = std::chrono::steady_clock::now() + time_limit;",
        "  auto child = platform::start_process(options);", "  if (!child) return start_failure(child.error());",
        "  auto status = child->wait_for(deadline - std::chrono::steady_clock::now());"},
       {1}},
      // Started before the checks of who holds the other end.
      {{"  const auto deadline = std::chrono::steady_clock::now() + voice_probe_whole_limit;",
        "  auto socket = connect_loopback(port);", "  if (!platform::loopback_peer_is_own(socket->get())) return false;",
        "  if (platform::send_all_within(socket->get(), request, deadline) != 0) return false;"},
       {1}},
      {{"  auto until = Clock::now() + limit;", "  for (std::filesystem::directory_iterator it(\"/proc\"), end; it != end; ++it) {}",
        "  wait_until(until);"},
       {1}},
      // Started after the work, or used before it.
      {{"  auto child = platform::start_process(options);", "  const auto deadline = std::chrono::steady_clock::now() + limit;",
        "  auto read = read_to_end_bounded(child->stdout_pipe(), cap, deadline);"},
       {}},
      {{"  const auto deadline = Clock::now() + limit;", "  while (!members().empty() && Clock::now() < deadline) {",
        "    pause_for(poll);", "  }"},
       {}},
      {{"  for (auto until = Clock::now() + end_wait; Clock::now() < until;) {", "    if (members().empty()) break;", "  }"},
       {}},
      // Another function's work is not this deadline's.
      {{"  const auto deadline = Clock::now() + limit;", "  return deadline;", "}", "void other() {",
        "  auto child = platform::start_process(options);", "}"},
       {}},
  };
  for (const auto& row : rows) {
    std::ostringstream text;
    for (const auto& line : row.lines) text << line << "\n";
    EXPECT_EQ(deadlines_started_before_own_work(row.lines), row.found) << text.str();
  }
}

// The deadlines that may start before such work, each with why.
const quelby::testing::AllowedPlaces allowed = {
};

TEST(DeadlineStarts, NoDeadlineOfAnotherPartysAnswerStartsBeforeThisProgramsOwnWork) {
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, quelby::testing::is_shipped_product_source, allowed,
      [](const std::filesystem::path&, const std::vector<std::string>& lines) {
        return deadlines_started_before_own_work(lines);
      },
      200,
      "a deadline that bounds another party's answer starts after this program's own work before it (a "
      "process started, a table of the machine read), which a loaded machine may stretch; these start it "
      "before");
}

}  // namespace
