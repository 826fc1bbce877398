// A wait for any child (wait(), waitpid(-1 or a group), wait3, waitid(P_ALL)) takes whichever child
// ended first, and a process has children its code does not know of: a test program adopts the
// orphans of the jobs earlier tests held (it is their subreaper), keeps the keepers it let go, and
// a library may fork. A test that waited for its own writers that way once counted such a child as
// one of them and read a writer's file before it was written. This test reads every C++ source of
// the tree and fails on a wait for any child, unless the place is listed below with why every child
// that wait can take is its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"platform/process.cpp", "::waitpid(-1, &raw, WNOHANG)"},
     "a job's keeper: a process of its own whose every child is the job's program or an orphan of it, each "
     "one it is there to reap"},
    {{"platform/process_namespace_test.cpp", "::waitpid(-1, nullptr, WNOHANG)"},
     "the first process of a PID namespace of the test's own, reaping the ended keepers that came to it "
     "after every check was made"},
    {{"testing/test_launcher/test_launcher_main.cpp", "::waitpid(-1, &status, WNOHANG)"},
     "the launcher: the subreaper of the test it runs, which reaps everything that ends below it (also as it "
     "ends what a test left)"},
    {{"testing/test_launcher/test_launcher_main.cpp", "if (::waitpid(-1, &status, 0) < 0 && errno != EINTR)"},
     "the launcher ending what a test left: everything below it is its to reap"},
    {{"testing/test_launcher/test_launcher_main.cpp", "if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0) {"},
     "the launcher's and the keeper's wait for their child and what they adopted: everything below each is "
     "its to reap, looked at before it is reaped"},
};

// The code of a line, texts and comments left out, that waits for any child or a group of them.
bool waits_for_any_child(const std::string& line) {
  // Every form holds "wait": a line without it is passed over before the expression, which over
  // every line of the tree took ten minutes under the sanitizers.
  if (line.find("wait") == std::string::npos) return false;
  static const std::regex any_child(
      R"((^|[^\w.>])(::)?wait\s*\(\s*(&|nullptr|NULL|0\s*\)|[A-Za-z_]\w*\s*\)))"  // wait(&status), wait(nullptr)
      R"(|\bwaitpid\s*\(\s*(-|0\s*,))"                                             // -1, -group, 0 (own group)
      R"(|\bwait3\s*\()"
      R"(|\bwait4\s*\(\s*(-|0\s*,))"
      R"(|\bwaitid\s*\(\s*P_(ALL|PGID)\b)");
  return std::regex_search(quelby::testing::code_outside_texts(line), any_child);
}

TEST(AnyChildWaits, TheReadingFindsEveryFormOfWaitingForAnyChild) {
  struct Case {
    std::string line;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {"    ::wait(&status);", true},
      {"  pid_t done = wait(nullptr);", true},
      {"  wait(status_pointer);", true},
      {"  while (::waitpid(-1, &raw, WNOHANG) > 0) {", true},
      {"  ::waitpid(-group, &raw, 0);", true},
      {"  ::waitpid(0, &raw, 0);", true},
      {"  wait3(&raw, WNOHANG, &usage);", true},
      {"  ::wait4(-1, &raw, 0, nullptr);", true},
      {"  ::waitid(P_ALL, 0, &info, WEXITED);", true},
      {"  ::waitid(P_PGID, group, &info, WEXITED);", true},
      {"  ::waitpid(pid, &status, 0);", false},
      {"  ::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED);", false},
      {"  ::waitid(P_PIDFD, fd, &info, WEXITED);", false},
      {"  auto status = process.wait();", false},
      {"  cv.wait(lock);", false},
      {"  OsResult<ExitStatus> wait();", false},
      {"  std::optional<Value> wait(const std::string& key, time_point until) {", false},
      {"  return wait(\"waiting_for_window\");", false},
      {"  {\"    ::wait(&status);\", true},", false},
      {"  // never ::wait(&status) here", false},
  };
  for (const auto& c : cases) EXPECT_EQ(waits_for_any_child(c.line), c.flagged) << c.line;
}

TEST(AnyChildWaits, EveryWaitForAnyChildSaysWhyEveryChildItCanTakeIsItsOwn) {
  const auto wanted = quelby::testing::cpp_sources_but("testing/any_child_waits_guard_test.cpp");  // its own cases
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), wanted, allowed, quelby::testing::lines_taken_by(waits_for_any_child), 100,
      "wait for the child by its pid (waitpid(pid, ...)), never for any child: the process may have children "
      "its code does not know of (adopted orphans, kept keepers), and a wait for any child may take one of "
      "them for yours; list a place that must reap every child here with why");
}

}  // namespace
