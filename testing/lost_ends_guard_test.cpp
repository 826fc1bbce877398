// A program's end is told as its code or its signal, or as an error saying it could not be learnt:
// never as a status with neither, which every caller reads as some end (a shell's 128, "not a
// success" at best). A status made anywhere but in the one reading of a wait status
// (status_from_wait, which makes none but an end's) is made where the end was not known: the lost
// end itself, passed on as one. (How a keeper's report was lost on its line, a receive that took
// the line's end for "nothing was sent", the receives' guard in interrupted_waits_guard_test.cpp
// keeps.)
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

}  // namespace
