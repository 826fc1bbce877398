// A fault placed at "the Nth file step" hits the step it was meant for only while the operation
// makes the same steps in the same order: a status written beside the work, a retry, a poll or a
// sweep on a timer puts the fault at another step on a slower machine, and the test then checks
// the wrong thing or fails. A test places a fault by what its step is (a path, the `$` end of a
// path, the kind of step: testing/file_faults), by a number taken in the same run from a counting
// pass of the same operation, or by a bare number whose steps are deterministic, said below. This
// test reads every test source and fails on a bare step number (2 and up; the first step of a path
// is that step) that the list does not name with why its steps cannot move.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The bare step numbers whose steps cannot move, each with why. A place is a file and a text of
// its line.
const quelby::testing::AllowedPlaces allowed = {
    {{"host/update/update_booking_test.cpp",
      "quelby::testing::FileFaultScope saved({.nth = 2, .text = std::string(schedule_file_name), .reads = true,"},
     "the reads of the booking itself on the test's thread: the start's one read of the small file, its bytes and "
     "then its end; nothing else reads that name before the start decides"},
    {{"host/clients/daemon_test.cpp", "const quelby::testing::FileFaultScope listening({.nth = 2,"},
     "the looks at the daemon pipe's name on the test's thread: the first connect's, then the one after its "
     "refusal; a trusted folder of the test's own account is looked in first and holds the name, so each lookup "
     "is one look"},
    {{"platform/store_attack_test.cpp", "{.nth = 2, .text = \"/gone.json\", .reads = true, .at_step = [&] {"},
     "the reads of the task's record on the test's thread: the delete's one read of the small record, its bytes "
     "and then its end; nothing else reads that name before the delete decides"},
    {{"platform/store_attack_test.cpp", "const quelby::testing::FileFaultScope held({.nth = 3, .text = \"/held.json\""},
     "the renames whose one name is the task's record in one change on the test's thread: the exchange tried "
     "(refused after it is counted), the move off the name, then the landing; the temporaries' names start with "
     "a dot and never hold \"/held.json\""},
    {{"platform/store_attack3_test.cpp", "quelby::testing::FileFault fault{.nth = 2, .text = \".tmp\"};"},
     "the changes of a replace's temporary in a forked child of one thread: its making, then its first write; "
     "nothing else the child does names a \".tmp\" (its read writes nothing), and a round whose child was not "
     "killed with a temporary left counts as failed"},
    {{"host/service/daemon_process_test.cpp", "{.nth = 2, .text = \"host_daemon.json$\""},
     "the renames whose one name is the settings themselves: the copy's second name, then the new file taking their "
     "place; nothing else of the record renames at that name"},
    {{"host/update/windows_update_test.cpp", "{.nth = 2, .text = file.filename().string() + \"$\""},
     "the renames whose one name is the owner's result itself: the copy's second name, then the new result taking "
     "its place; the status and the temporaries have names of their own"},
    {{"platform/files_test.cpp", "testing::FileFaultScope written({.nth = 2, .text = dir_.string() + \"/\", .at_step = [&] {"},
     "the renames in the test's own folder of one set-aside on the test's thread: the move that takes the name, "
     "then the put back of what it took; nothing else runs there"},
    {{"platform/process_test.cpp", "int nth;"},
     "the look's reads of one sleeping process's threads, on the test's own thread alone: its listing of /proc's "
     "task folder gives \".\", \"..\" and the one thread in that order, and a thread's children file is read once"},
    {{"platform/service_manager_test.cpp", ".nth = 2, .text = \"runner.status.json\""},
     "the service host puts its status in place from its one loop, once for its own START_PENDING at the launch "
     "and then once a message of the service, whose first is RUNNING; the renames into the name alone are counted"},
    {{"host/cell/cell_recovery_test.cpp", ".nth = 2, .text = held_names"},
     "the restore runs on the caller's thread; the first step on the copy's names is the copy made whole (its "
     "rename to its name), and every removal or rename of them can only come after it"},
    {{"host/cell/cell_recovery_test.cpp", "{.nth = 2,"},
     "as above: the copy made whole is the first step on its names, the held ones follow it"},
    {{"host/cell/cell_recovery_test.cpp", "int nth;"},
     "tables of kills at the Nth rename of setup.json, supervisor.json or the copy's names: the restore and the "
     "discard store each phase once, in order, on the caller's thread, and their waits store nothing; each row "
     "checks the phase it left, so a moved rename fails by name"},
    {{"host/cell/cell_setup_e2e_test.cpp", "run_killed_at_rename(9, \"setup.json\""},
     "the move stores setup.json once a phase, in order, on the caller's thread; the coordinator's fakes answer "
     "at once and no wait of the move stores it; the test checks the phase left (cutting_over)"},
    {{"host/cell/cell_runtime_follow_test.cpp", ".nth = 5, .text = \"supervisor.json\""},
     "supervisor.json is read only by the pass and by the supervisor answering that pass's /reload (nothing reads "
     "it on a timer): the pass's two reads, its two again to rewrite it, then the supervisor's; the test checks "
     "that the reload is the read that failed"},
    {{"host/packs/exo_runtime_test.cpp", "int nth;"},
     "the upgrade's two renames of the release on the caller's thread, then a third that runs through"},
    {{"host/packs/voice_installer_test.cpp", "nth = 9; nth <= 16"},
     "the update's 16 steps are counted in the same run and asserted (the installation and the configuration "
     "written, then both again by the rollback), all on the caller's thread; 9 to 16 are the rollback's"},
    {{"host/update/update_runner_test.cpp", "ChildKillFault kill(2, \"\")"},
     "the runner ends a run whose check failed by its kept result's rename and then the result's, one after the "
     "other in its one thread; the test checks that the kept copy is there and the result is not"},
    {{"testing/file_faults/file_faults_test.cpp", ""},
     "the library's own tests, over a write or a shell's redirections whose steps are fixed"},
    {{"testing/counted_steps_guard_test.cpp", ""}, "the classifier's own samples (any line)"},
    {{"testing/fired_faults_guard_test.cpp", ""}, "the fired-faults classifier's samples (any line)"},
};

// A whole-number literal of 2 or more in `expression` that is not a divisor or factor (half the
// counted steps is a count of the same run, not a bare step).
bool has_bare_number(const std::string& expression) {
  static const std::regex number(R"((^|[^\w.])(\d+)\b)");
  for (auto it = std::sregex_iterator(expression.begin(), expression.end(), number); it != std::sregex_iterator(); ++it) {
    const auto at = static_cast<std::size_t>(it->position(2));
    const std::size_t before = expression.find_last_not_of(" \t", at == 0 ? 0 : at - 1);
    if (at > 0 && before != std::string::npos && (expression[before] == '/' || expression[before] == '*')) continue;
    if (std::stoll((*it)[2].str()) >= 2) return true;
  }
  return false;
}

// Whether a line of code places a fault by a bare step number: an `nth` set from one, a kill at
// the Nth rename or removal, a filling disk's step, an environment that arms a child ("3:EIO:...",
// "=2:"), or a table of step numbers (a member `int nth;`).
bool places_by_bare_number(const std::string& line) {
  using quelby::testing::WordedPattern;
  const std::string code = quelby::testing::code_of(line);
  static const WordedPattern assigned{std::regex(R"(\bnth\s*=(?!=)\s*([^,;{}]*))"), {"nth"}};
  static const WordedPattern called{
      std::regex(
          R"(\b(run_killed_at_rename|run_killed_at_removal|arm_kill_at_rename|arm_kill_at_removal|filling_disk_fault|ChildKillFault\s+\w+)\s*\(\s*([^,]*),)"),
      {"_killed_at_", "arm_kill_at_", "filling_disk_fault", "ChildKillFault"}};
  static const WordedPattern table{std::regex(R"(^\s*int\s+nth\s*;)"), {"nth"}};
  static const WordedPattern arming{
      std::regex(R"(fail_file_step_env|kill_at_rename_env|QUELBY_FAIL_FILE_STEP|QUELBY_KILL_AT_RENAME|file_fault_environment)"),
      {"fail_file_step_env", "kill_at_rename_env", "QUELBY_FAIL_FILE_STEP", "QUELBY_KILL_AT_RENAME",
       "file_fault_environment"}};
  static const std::regex armed_text(R"rx("=?(\d+):)rx");
  std::smatch match;
  if (assigned.in(code, match) && has_bare_number(match[1].str())) return true;
  if (called.in(code, match) && has_bare_number(match[2].str())) return true;
  if (table.in(code)) return true;
  if (arming.in(code) && std::regex_search(code, match, armed_text) && std::stoll(match[1].str()) >= 2)
    return true;
  return false;
}

fs::path source_root() { return fs::path(QUELBY_TREE); }

TEST(CountedSteps, TheClassifierFindsFaultsPlacedByABareNumber) {
  struct Case {
    std::string line;
    bool bare;
  };
  const std::vector<Case> cases = {
      {R"(  FileFaultScope fault({.nth = 3, .text = "trust.json", .error = ENOSPC});)", true},
      {R"(  FileFaultScope fault({.nth = error == EIO ? 3 : 1, .text = "/entry-"});)", true},
      {R"(  for (int nth = 9; nth <= 16; ++nth) {)", true},
      {R"(  ASSERT_TRUE(run_killed_at_rename(9, "setup.json", [&] { run(); }));)", true},
      {R"(  auto fault = quelby::testing::filling_disk_fault(4, text);)", true},
      {R"(  ScopedEnv fault(testing::fail_file_step_env, "2:EIO:runner.status.json");)", true},
      {R"(  std::string(quelby::testing::kill_at_rename_env) + "=2:",)", true},
      {R"(    int nth;)", true},
      // The first step of a path, a kind or a `$` end, numbers counted in the same run, walks.
      {R"(  FileFaultScope fault({.nth = 1, .text = "trust.json", .kind = FileStepKind::sync});)", false},
      {R"(  FileFaultScope fault({.nth = static_cast<int>(n), .text = text, .error = EIO});)", false},
      {R"(  FileFaultScope fault({.nth = static_cast<int>(steps.size() / 2 + 1), .text = config_path});)", false},
      {R"(  FileFaultScope fault({.nth = static_cast<int>(reads.size()) - 1, .text = "supervisor.json"});)", false},
      {R"(  for (int nth = 1; nth <= static_cast<int>(steps.size()); ++nth) {)", false},
      {R"(  ASSERT_TRUE(run_killed_at_rename(1, "served-generation", [&] { run(); }));)", false},
      {R"(  env.emplace_back(testing::kill_at_rename_env, std::to_string(n) + ":");)", false},
      {R"(  const quelby::testing::ChildKillFault kill(2, "");)", true},
      {R"(  const quelby::testing::ChildKillFault kill(nth, "", kill_walk);)", false},
      {R"(  ScopedEnv arm(fail_file_step_env, "0:EIO:reads:" + hive_parts);)", false},
      {R"(  if (nth == 2) break;)", false},
      {R"(  // FileFaultScope fault({.nth = 3, .text = "x"});)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(places_by_bare_number(c.line), c.bare) << c.line;
}

TEST(CountedSteps, EveryFaultPlacedByABareStepNumberIsListedWithWhyItsStepsCannotMove) {
  ASSERT_TRUE(fs::is_directory(source_root() / "testing")) << source_root();
  quelby::testing::expect_every_test_line_listed(
      source_root(), places_by_bare_number, allowed,
      "place the fault by what its step is (a path, a `$` end, FileFault::kind) or by a number counted in the "
      "same run from the same operation, or list it here with why its steps cannot move; these place one by a "
      "bare number");
}

}  // namespace
