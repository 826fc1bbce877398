// A program's end is told as its code or its signal, or as an error saying it could not be learnt:
// never as a status with neither, which every caller reads as some end (a shell's 128, "not a
// success" at best). A status made anywhere but in the one reading of a wait status
// (status_from_wait, which makes none but an end's) is made where the end was not known: the lost
// end itself, passed on as one. (How a keeper's report was lost on its line, a receive that took
// the line's end for "nothing was sent", the receives' guard in interrupted_waits_guard_test.cpp
// keeps.) Nor is a wait's answer read as a code with a stand-in for its error (`status ? code : 0`,
// `value_or`), nor with its error folded into the exit that succeeded (`!status || status->exit_code()
// == 0`, `status && status->exit_code() != 0`, `if (status) code = status->exit_code();`), nor
// handed whole to a helper that reads it out of sight: the error is the end that could not be
// learnt, told then as an exit that succeeded.
#include <gtest/gtest.h>

#include <algorithm>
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

const auto status_flag = quelby::testing::lines_taken_by(makes_a_status);

std::vector<std::size_t> status_lines(const std::vector<std::string>& lines) { return status_flag(fs::path(), lines); }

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
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed, status_flag, 100,
      "a program's end is made here outside the reading of its wait status: answer the end the wait gave, or an "
      "error saying it could not be learnt (never a status with neither a code nor a signal)",
      quelby::testing::MatchIn::code);
}

// The lines where a program's wait, taken into a name (`auto ended = child.try_wait();`, or a
// wait_for of it, never a lock's or a future's), is read as ended only when it holds an end
// (`ended && *ended`, `ended && ended->has_value()`) within the lines that follow: there the wait's
// error (an end that could not be learnt) falls in with "still running".
std::vector<std::size_t> ends_read_as_running_on_error(const std::vector<std::string>& lines) {
  static const std::regex waited(R"(\bauto\s+(\w+)\s*=\s*[\w.>*()-]*?(\.|->)(try_wait\(\s*\)|wait_for\(\s*(?!lock\b)))");
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::smatch named;
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    if (!std::regex_search(code, named, waited)) continue;
    const std::string name = named[1].str();
    const std::regex read_as_running("\\b" + name + R"(\s*&&\s*(\*\s*)" + name + R"(\b|)" + name +
                                     R"(\s*->\s*has_value\s*\())");
    for (std::size_t at = n; at < lines.size() && at < n + 12; ++at) {
      if (at > n && std::regex_search(quelby::testing::code_outside_texts(lines[at]), waited)) break;
      if (std::regex_search(quelby::testing::code_outside_texts(lines[at]), read_as_running)) found.push_back(at + 1);
    }
  }
  return found;
}

TEST(LostEnds, TheReadingsAsRunningAreFound) {
  quelby::testing::expect_samples_read(ends_read_as_running_on_error, {
      {"an engine's end read as running on the error",
       "  auto ended = engine_.try_wait();\n  return ended && ended->has_value();\n",
       {2}},
      {"a tool's end, some lines on",
       "  auto status = child.wait_for(time_limit);\n  // looked at\n  if (status && *status) {\n",
       {3}},
      {"the error taken as an end, a lock's and a future's waits",
       "  auto ended = child_->process.try_wait();\n"
       "  if (!ended || *ended) {\n"
       "  auto woken = changed.wait_for(lock, limit);\n"
       "  if (woken && *woken) {}\n"
       "  auto ready = future.wait_for(0ms) == std::future_status::ready;\n",
       {}},
  });
}

TEST(LostEnds, NoWaitsErrorIsReadAsARunningProgram) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"host/common/command_runner.cpp", "if (ended && ended->has_value()) return;"},
       "after its job was ended: on the error the kill does nothing and the second wait is bounded, and the "
       "run's own wait already answered"},
      {{"it-helper/realsys.cpp", "if (status && *status) {"},
       "an exit, a time-out, and the error apart: the error says neither and ends what the tool left"},
  };
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return ends_read_as_running_on_error(lines); }, 100,
      "a program's wait is read as ended only where it holds an end: its error (an end that could not be learnt) "
      "is then taken for a program that runs on, which is watched for ever; take the error as an end",
      quelby::testing::MatchIn::code);
}

// The lines where a program's wait is read as a value with a stand-in for its error: its answer,
// taken into a name (`auto status = process->wait();`, a try_wait, a wait_for that is no lock's or
// future's, or a name given it again), is the test of a conditional within the lines that follow
// (`status ? status->exit_code() : 0`, with no word of `status.error()` in that statement) or gives
// way to `status.value_or(...)`; or a wait's answer is unwrapped at once (`child.wait().value_or(...)`,
// `child.wait() ? ... : 0`).
// So is a conditional on it cast to bool (`static_cast<bool>(status) ?`, `(status) ?`), an unwrapping
// through transform or and_then, its error taken with the exit that succeeded (`!status || ...
// exit_code() ... ==`, `status && ... exit_code() ... !=`, `if (status) ... exit_code()` with no word
// of its error), and its answer handed whole to another function (`code_of(status)`,
// `code_of(child.wait())`), which reads it where this reading cannot follow.
// Each reads the end that could not be learnt as some end, mostly a success.
std::vector<std::size_t> waits_read_with_a_stand_in_for_their_error(const std::vector<std::string>& lines) {
  static const std::regex waited(
      R"((?:^|[^\w.>])(\w+)\s*=(?!=)\s*[\w.>*()-]*?(\.|->)(wait\(\s*\)|try_wait\(\s*\)|wait_for\(\s*(?!lock\b)))");
  static const std::regex not_a_programs(R"(==|future_status|cv_status)");
  static const std::regex unwrapped_at_once(
      R"((\.|->)(wait\(\s*\)|try_wait\(\s*\)|wait_for\(\s*(?!lock\b)[^;]*\))(\s*\.\s*(transform|and_then)\s*\(.*\))?)"
      R"(\s*(\.\s*value_or\s*\(|\?))");
  // A call (no keyword's parentheses, no cast to void) given a wait's answer whole.
  static const std::regex handed_at_once(
      R"((\b(?!(if|while|return|switch|void)\b)\w+)\s*\(\s*[A-Za-z_][\w.>*()-]*?(\.|->))"
      R"((wait\(\s*\)|try_wait\(\s*\)|wait_for\(\s*(?!lock\b)[^;]*\))\s*[,)])");
  std::vector<std::size_t> found;
  auto take = [&](std::size_t at) {
    if (found.empty() || found.back() != at + 1) found.push_back(at + 1);
  };
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string statement = quelby::testing::statement_from(lines, n).code;
    if ((std::regex_search(statement, unwrapped_at_once) || std::regex_search(statement, handed_at_once)) &&
        !std::regex_search(statement, not_a_programs))
      take(n);
    std::smatch named;
    if (!std::regex_search(statement, named, waited)) continue;
    // The binding alone (an if's own statement ends at its first ";"): what the condition compares
    // is no wait's.
    const std::string binding = statement.substr(0, statement.find(';', static_cast<std::size_t>(named.position(0))));
    if (std::regex_search(binding, not_a_programs)) continue;
    const std::string name = named[1].str();
    const std::regex conditional("(^|[^\\w.>*])!?\\s*(static_cast\\s*<\\s*bool\\s*>\\s*\\(\\s*|bool\\s*\\(\\s*|\\(\\s*)?" +
                                 name + R"((\s*\.\s*has_value\s*\(\s*\))?\s*\)?\s*\?)");
    const std::string code_read = R"((exit_code\s*\(|->\s*code\b|\.\s*code\b))";
    const std::regex error_as_success("!\\s*" + name + R"(\s*\|\|[^;]*)" + code_read + R"([^;]*==)");
    const std::regex error_as_no_failure("(^|[^\\w.>*!])" + name + R"(\s*&&[^;]*)" + code_read + R"([^;]*!=)");
    const std::regex code_if_any("\\bif\\s*\\(\\s*" + name + R"(\s*\)[^;]*)" + code_read);
    const std::regex handed("(\\b(?!(if|while|return|switch|static_cast|bool)\\b)\\w+)\\s*\\(\\s*(std::move\\s*\\(\\s*)?" +
                            name + R"(\s*\)?\s*[,)])");
    const std::regex error_told("\\b" + name + R"(\s*(\.|->)\s*error\s*\()");
    const std::regex stand_in("\\b" + name + R"(\s*\.\s*value_or\s*\()");
    const std::regex named_again("(^|[^\\w.>])" + name + R"(\s*=(?!=))");
    for (std::size_t at = n; at < lines.size() && at < n + 12; ++at) {
      const std::string code = quelby::testing::statement_from(lines, at).code;
      if (at > n && std::regex_search(code, named_again)) break;
      // The binding's own line holds the call, not a reading of its answer.
      const std::string read = at == n ? std::string(named.suffix()) : code;
      const bool tells_error = std::regex_search(read, error_told);
      if ((std::regex_search(read, conditional) && !tells_error) || std::regex_search(read, stand_in) ||
          std::regex_search(read, error_as_success) || std::regex_search(read, error_as_no_failure) ||
          (std::regex_search(read, code_if_any) && !tells_error) || (at > n && std::regex_search(read, handed)))
        take(at);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

TEST(LostEnds, TheStandInsForAWaitsErrorAreFound) {
  quelby::testing::expect_samples_read(waits_read_with_a_stand_in_for_their_error, {
      {"an elevated run's wait read as exit code 0 on its error",
       "  auto status = process->wait();\n"
       "  const uint32_t code = status ? static_cast<uint32_t>(status->exit_code()) : 0;\n",
       {2}},
      {"a look unwrapped with a stand-in, and one tested for a value",
       "  auto ended = child.wait_for(limit);\n"
       "  auto end = ended.value_or(std::nullopt);\n"
       "  waited = child->try_wait();\n"
       "  return waited.has_value() ? 1 : 0;\n",
       {2, 4}},
      {"waits unwrapped at once, one over two lines",
       "  if (process->wait_for(60s).value_or(std::nullopt)) {\n"
       "  code = child.wait().value_or(fallback);\n"
       "  auto gone = started->wait_for(\n      limit).value_or(std::nullopt);\n"
       "  const int code = child.wait() ? child.wait()->exit_code() : 0;\n",
       {1, 2, 3, 5}},
      {"its error folded into the exit that succeeded",
       "  auto status = process->wait();\n"
       "  const bool ok = !status || status->exit_code() == 0;\n"
       "  auto ended = child.wait_for(limit);\n"
       "  if (ended && (*ended)->code != 0) return failed();\n"
       "  auto done = p.wait();\n"
       "  uint32_t code = 0;\n"
       "  if (done) code = done->exit_code();\n"
       "  if (const auto run = p.wait(); !run || run->exit_code() == 0) finish();\n",
       {2, 4, 7, 8}},
      {"a conditional on it cast to bool, an unwrapping through transform",
       "  auto status = process->wait();\n"
       "  const int code = static_cast<bool>(status) ? status->exit_code() : 0;\n"
       "  auto other = process->wait();\n"
       "  const int again = (other) ? other->exit_code() : 0;\n"
       "  const auto last = process->wait().transform([](auto s) { return s.exit_code(); }).value_or(0);\n",
       {2, 4, 5}},
      {"its answer handed whole to a helper",
       "  const auto code = code_of(process->wait());\n"
       "  auto status = child.wait();\n"
       "  report(std::move(status), log);\n",
       {1, 3}},
      {"the error told, a lock's, a future's and another name's conditionals",
       "  auto ended = p.wait();\n"
       "  return !ended ? fail(ended.error().text()) : ok(*ended);\n"
       "  auto ready = future.wait_for(0ms) == std::future_status::ready;\n"
       "  return ready ? a : b;\n"
       "  auto woken = changed.wait_for(lock, limit);\n"
       "  x = woken ? 1 : 0;\n"
       "  auto status = p.try_wait();\n"
       "  if (!status) return std::unexpected(status.error());\n"
       "  return *status ? (*status)->exit_code() : -1;\n"
       "  status = other();\n"
       "  return status ? 1 : 0;\n"
       "  return (future.wait_for(0ms) == std::future_status::ready) ? a : b;\n"
       "  return changed.wait_for(lock, limit, [&] { return done; }) ? a : b;\n",
       {}},
      {"its error taken as an end or as no success, and waits whose answers go nowhere",
       "  auto ended = child_->process.try_wait();\n"
       "  if (!ended || *ended) {\n"
       "  const bool restart = ended && (*ended)->code == restart_code;\n"
       "  auto waited = child->try_wait();\n"
       "  if (!waited || waited->has_value()) break;\n"
       "  const bool ok = waited && waited->exit_code() == 0;\n"
       "  if (waited) log(waited.error().text());\n"
       "  (void)child.wait_for(limit);\n"
       "  std::thread([p = std::move(p)]() mutable { (void)p.wait(); }).detach();\n"
       "  if (process.wait()) done();\n",
       {}},
  });
}

TEST(LostEnds, NoWaitsErrorIsReadWithAStandIn) {
  const quelby::testing::AllowedPlaces allowed = {};
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) {
        return waits_read_with_a_stand_in_for_their_error(lines);
      },
      100,
      "a program's wait is read as a value with a stand-in for its error (a conditional on it, value_or, its "
      "error taken with the exit that succeeded, its answer handed to a helper): the error, an end that could not "
      "be learnt, is then told as some end, mostly a success; answer it as its own failure with its words",
      quelby::testing::MatchIn::code);
}

}  // namespace
