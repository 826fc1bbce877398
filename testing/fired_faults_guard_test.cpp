// A file fault that never fires leaves its test checking an operation that met no fault: a writer's
// temporary that does not hold the final name, a step of another kind or a path the operation never
// takes and the test passes while testing nothing. A test arms a fault through the library's scopes,
// which check that it fired (FileFaultScope in the process, ChildFileFault for a child's
// environment, FileFaultWalk over a walk's rounds, run_with_file_fault), or checks it itself in the
// same block (file_faults_fired, expect_file_fault_fired). A fault that may not fire says why where
// it is armed. This test reads every test source and fails on a fault armed otherwise that the list
// does not name with why. The same holds for kills at a rename or a removal: the library's
// run_killed_at_* check that their child was killed (or count it in a KillWalk), ChildKillFault checks
// a child armed through its environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The faults armed without a check that they fired, each with why.
const quelby::testing::AllowedPlaces allowed = {
    {{"platform/files_test.cpp",
      "testing::arm_file_fault({.nth = nth, .text = dir_.string() + \"/\", .at_step = [] { ::kill(::getpid(), SIGKILL); }});"},
     "a kill at the Nth step in a forked child: killed_at_step reads the child's end (SIGKILL or a clean run "
     "through) and the test's KillWalk fails when no round was killed"},
    {{"host/update/windows_update_test.cpp",
      "quelby::testing::arm_file_fault({.nth = nth, .text = text, .at_step = [] { ::kill(::getpid(), SIGKILL); }});"},
     "a kill at the Nth step in a forked child: killed_at_file_step reads the child's end (SIGKILL or a clean run "
     "through) and counts it in the test's KillWalk, which fails when no round was killed"},
    {{"platform/store_attack_test.cpp",
      "quelby::testing::arm_file_fault({.nth = nth, .text = dir_.string() + \"/\", .at_step = [] { ::kill(::getpid(), SIGKILL); }});"},
     "a kill at the Nth step in a forked child: killed_at_step reads the child's end (SIGKILL or a clean run "
     "through) and the test fails when the walk never ran through, so every step before was killed at"},
    {{"platform/task_creation_attack_test.cpp",
      "quelby::testing::arm_file_fault({.nth = nth, .text = folder.string() + \"/\", .at_step = [] { ::kill(::getpid(), SIGKILL); }});"},
     "a kill at the Nth step of a creation in a forked child: the test reads the child's end (SIGKILL or a clean "
     "run through) and fails when the walk never ran through, so every step before was killed at"},
    {{"platform/store_attack2_test.cpp", "quelby::testing::arm_file_fault("},
     "a replace held at a step in a forked child (replace_held_off_its_name_at): the step's hook tells the test "
     "it is held there, and the test's walk fails when no step of it ever was"},
    {{"platform/store_attack2_test.cpp", "quelby::testing::arm_file_fault(std::move(fault));"},
     "a kill at a chosen step in a forked child: killed_at reads the child's end, and every caller asserts it was "
     "killed there (or, in a walk, fails when the walk never ran through)"},
    {{"platform/store_attack3_test.cpp", "quelby::testing::arm_file_fault(std::move(fault));"},
     "a writer killed at its temporary's step in a forked child (killed_writer_round): the round reads the "
     "child's end and counts as failed ('e') unless it was ended by the signal with its temporary left"},
    {{"host/service/daemon_process_test.cpp",
      "quelby::testing::arm_file_fault({.nth = nth, .text = text, .at_step = [] { ::kill(::getpid(), SIGKILL); }});"},
     "a kill at the Nth step of an owner's record in a forked child: the test reads the child's end (SIGKILL or a "
     "clean run through) and its KillWalk fails when no round was killed"},
    {{"host/computers/linux_image_archive_test.cpp", "ff::ScopedEnv preload(\"LD_PRELOAD\", QUELBY_FILE_FAULTS_PRELOAD);"},
     "a preload into tar, a system program built without a sanitizer, which loads it as any program does"},
    {{"testing/file_faults/fired_checks.cpp", "arm_file_fault(fault_)"},
     "the scopes themselves, which check that their fault fired when they end"},
    {{"testing/file_faults/file_faults.cpp", ""}, "the library, which arms what its callers give it"},
    {{"testing/file_faults/file_faults.hpp", ""}, "the library's declarations and their comments"},
    {{"testing/file_faults/file_faults_test.cpp", ""},
     "the library's own tests, which check what each arming does (also that one does not fire)"},
    {{"platform/files_test.cpp", "testing::arm_file_fault({.nth = static_cast<int>(held), .text = \"exact.json\""},
     "a held change in a forked child, which the test kills: that the child stopped there is its fired check "
     "(\"the write never reached the held change\")"},
    {{"platform/data_protection_test.cpp", "quelby::testing::arm_file_fault({.nth = static_cast<int>(n), .text = text, .at_step"},
     "a step in a forked key maker, which the test kills there: the mark the step writes before the kill is "
     "its fired check (\"the maker never reached the step\")"},
    {{"host/foundation/signals_test.cpp", "quelby::testing::arm_file_fault({.nth = 1,"},
     "a held rename in a forked child, which the test kills: the marker the held step leaves is its fired check "
     "(\"the close never reached its rename\")"},
    {{"host/foundation/signals_test.cpp", "quelby::testing::arm_file_fault({.nth = nth,"},
     "a walk over a start's save steps in forked children: a step reached leaves the marker the test kills the "
     "child at, and the walk ends at the first step a run that ends by itself never reached"},
    {{"host/foundation/app_log_test.cpp", "quelby::testing::arm_file_fault(std::move(fault));"},
     "a log's write held in a death test's child: the child ends by its panic or signal only once the held step "
     "ran, and exits 3 when it never did, which the death test's expected end refuses"},
    {{"sorvaned/internal/node_store_test.cpp", "testing::arm_file_fault({.nth = 1, .text = \"\", .modes = true, .hold = true})"},
     "a held access change in a forked child, which the test kills: that the child was ended by the kill, not "
     "by its own exit, is its fired check (\"the maker was not held at the folder's list\")"},
    {{"testing/counted_steps_guard_test.cpp", ""}, "the classifier's own samples (any line)"},
    {{"testing/fired_faults_guard_test.cpp", ""}, "the classifier's own samples (any line)"},
    {{"testing/told_answers_guard_test.cpp", ""}, "the told-answers guard's samples of kills' children (any line)"},
    {{"testing/kill_at_rename/kill_at_rename.cpp", ""}, "the kill library, which arms what its callers give it"},
    {{"testing/kill_at_rename/kill_at_rename.hpp", ""}, "the kill library's declarations and their comments"},
    {{"testing/kill_at_rename/kill_checks.cpp", ""}, "the checked runs and scopes themselves"},
};

// A block of a source: from a line at the first column to the line that closes it there.
struct Block {
  std::size_t first = 0;  // the number (from 1) of its first line
  std::vector<std::string> code;
};

std::vector<Block> blocks_of(const std::vector<std::string>& lines) {
  std::vector<Block> blocks;
  Block current;
  bool open = false;
  std::string last;  // the block's last line of code
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_of(lines[n]);
    // A statement at the first column that its last line ended (a macro's call over several lines)
    // ends its block where the next begins.
    const bool starts_anew = !code.empty() && code[0] != ' ' && code[0] != '#' && code[0] != '}';
    if (open && starts_anew && (last.ends_with(";") || last.ends_with("}"))) {
      blocks.push_back(std::move(current));
      open = false;
    }
    if (code.find_first_not_of(" \t") != std::string::npos) last = code.substr(0, code.find_last_not_of(" \t") + 1);
    if (!open) {
      if (code.empty() || code[0] == ' ' || code[0] == '#' || code[0] == '}' || code.starts_with("namespace"))
        continue;
      current = Block{n + 1, {}};
      open = true;
    }
    current.code.push_back(code);
    if (code.starts_with("}") || (current.code.size() == 1 && code.ends_with(";"))) {
      blocks.push_back(std::move(current));
      open = false;
    }
  }
  if (open) blocks.push_back(std::move(current));
  return blocks;
}

using Pattern = quelby::testing::WordedPattern;

// A counting arming (step 0) fails nothing.
bool counts_only(const std::string& code) {
  static const Pattern counting{std::regex(R"(\.nth\s*=\s*0\b|"0:)"), {"nth", "\"0:"}};
  return counting.in(code);
}

// An arming in the process whose firing only the test can check.
bool arms_in_process(const std::string& code) {
  static const Pattern arm{std::regex(R"((^|[^\w])arm_file_fault\s*\()"), {"arm_file_fault"}};
  return arm.in(code) && !counts_only(code);
}

// An arming of a child through its environment.
bool arms_a_child(const std::string& code) {
  static const Pattern arm{
      std::regex(R"(fail_file_step_env|QUELBY_FAIL_FILE_STEP|\bfile_fault_environment\s*\(|\bpreloaded_fault_environment\s*\()"),
      {"fail_file_step_env", "QUELBY_FAIL_FILE_STEP", "file_fault_environment", "preloaded_fault_environment"}};
  return arm.in(code) && !counts_only(code);
}

bool has(const Block& block, const Pattern& pattern) {
  for (const auto& code : block.code)
    if (pattern.in(code)) return true;
  return false;
}

// The lines (numbers from 1) that arm a fault whose firing nothing in their block checks.
std::vector<std::size_t> unchecked_armings(const std::vector<std::string>& lines) {
  static const Pattern checked{std::regex(R"(\bfile_faults_fired\s*\(|\bexpect_file_fault_fired\s*\()"),
                                {"file_faults_fired", "expect_file_fault_fired"}};
  static const Pattern child_scope{std::regex(R"(\bChildFileFault\b)"), {"ChildFileFault"}};
  std::vector<std::size_t> found;
  for (const auto& block : blocks_of(lines)) {
    const bool fired_checked = has(block, checked);
    const bool child_scoped = has(block, child_scope);
    for (std::size_t i = 0; i < block.code.size(); ++i) {
      const std::string& code = block.code[i];
      if ((arms_in_process(code) && !fired_checked) || (arms_a_child(code) && !child_scoped && !fired_checked))
        found.push_back(block.first + i);
    }
  }
  return found;
}

// A fault said to be allowed not to fire must say why, on its line or in the comment above it.
std::vector<std::size_t> unexplained_may_not_fire(const std::vector<std::string>& lines) {
  static const Pattern may_not{std::regex(R"(may_not_fire\s*=\s*true)"), {"may_not_fire"}};
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (!may_not.in(quelby::testing::code_of(lines[n]))) continue;
    bool said = lines[n].find("//") != std::string::npos;
    for (std::size_t back = 1; back <= 4 && back <= n && !said; ++back)
      said = lines[n - back].find("//") != std::string::npos;
    if (!said) found.push_back(n + 1);
  }
  return found;
}

fs::path source_root() { return fs::path(QUELBY_TREE); }

// The lines (numbers from 1) that arm a kill at a rename or a removal whose firing nothing in
// their block checks: an arming in the process (a forked child's) or through a child's environment
// without a ChildKillFault, unless the block reads the child's end by its signal, and the raw
// answer of a forked child's kill, which checks nothing by itself. The library's run_killed_at_*
// fail the test, or count in a KillWalk, when their child was not killed.
std::vector<std::size_t> unchecked_kills(const std::vector<std::string>& lines) {
  static const Pattern arms{std::regex(R"((^|[^\w])arm_kill_at_(rename|removal)\s*\(|\bkill_at_rename_env\b|QUELBY_KILL_AT_RENAME\b)"),
                            {"arm_kill_at_", "kill_at_rename_env", "QUELBY_KILL_AT_RENAME"}};
  static const Pattern raw{std::regex(R"(\bchild_killed_at_(rename|removal)\s*\()"), {"child_killed_at_"}};
  static const Pattern scope{std::regex(R"(\bChildKillFault\b)"), {"ChildKillFault"}};
  static const Pattern by_signal{std::regex(R"(\bSIGKILL\b)"), {"SIGKILL"}};
  std::vector<std::size_t> found;
  for (const auto& block : blocks_of(lines)) {
    const bool checked = has(block, scope) || has(block, by_signal);
    for (std::size_t i = 0; i < block.code.size(); ++i) {
      const std::string& code = block.code[i];
      if ((arms.in(code) && !checked) || raw.in(code)) found.push_back(block.first + i);
    }
  }
  return found;
}

// The lines (numbers from 1) that preload a library into a child without letting a sanitized
// child load it before its runtime: such a child refuses to start under the sanitizers, so a fault or
// a kill armed in it never fires there (testing::preload_environment gives both).
std::vector<std::size_t> preloads_a_sanitized_child_refuses(const std::vector<std::string>& lines) {
  static const Pattern preload{std::regex(R"("LD_PRELOAD(=)?")"), {"LD_PRELOAD"}};
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_of(lines[n]);
    if (!preload.in(code)) continue;
    bool leave = false;
    for (std::size_t next = n; next < lines.size() && next <= n + 3 && !leave; ++next)
      leave = lines[next].find("ASAN_OPTIONS") != std::string::npos;
    if (!leave) found.push_back(n + 1);
  }
  return found;
}

std::vector<std::size_t> flagged(const std::vector<std::string>& lines) {
  auto found = unchecked_armings(lines);
  for (auto n : preloads_a_sanitized_child_refuses(lines)) found.push_back(n);
  for (auto n : unexplained_may_not_fire(lines)) found.push_back(n);
  for (auto n : unchecked_kills(lines)) found.push_back(n);
  return found;
}

TEST(FiredFaults, TheClassifierFindsFaultsArmedWithoutAFiredCheck) {
  struct Case {
    std::vector<std::string> lines;
    std::size_t flagged;
  };
  const std::vector<Case> cases = {
      {{"TEST(A, B) {", "  testing::arm_file_fault({.nth = 1, .text = \"x\"});", "  run();", "}"}, 1},
      {{"TEST(A, B) {", "  testing::arm_file_fault({.nth = 1, .text = \"x\"});", "  run();",
        "  EXPECT_GE(testing::file_faults_fired(), 1);", "}"},
       0},
      {{"TEST(A, B) {", "  quelby::testing::arm_file_fault(f);", "  expect_file_fault_fired();", "}"}, 0},
      {{"TEST(A, B) {", "  ScopedEnv armed(fail_file_step_env, \"1:EIO:state.json\");", "}"}, 1},
      {{"TEST(A, B) {", "  auto env = preloaded_fault_environment(preload, fault);", "}"}, 1},
      {{"TEST(A, B) {", "  ChildFileFault fault({.nth = 1, .text = \"x\"});",
        "  auto env = preloaded_fault_environment(preload, fault.fault());", "}"},
       0},
      {{"TEST(A, B) {", "  auto env = preloaded_fault_environment(preload, {.nth = 0, .text = t}, log);", "}"}, 0},
      {{"TEST(A, B) {", "  ScopedEnv arm(fail_file_step_env, \"0:EIO:reads:\" + parts);", "}"}, 0},
      // The scopes check by themselves; a comment naming an arming arms nothing.
      {{"TEST(A, B) {", "  FileFaultScope fault({.nth = 1, .text = \"x\"});", "}"}, 0},
      {{"TEST(A, B) {", "  // arm_file_fault(...) would not be checked here", "}"}, 0},
      // A fault let not fire says why.
      {{"TEST(A, B) {", "  FileFaultScope fault({.nth = 1, .text = \"x\", .may_not_fire = true});", "}"}, 1},
      {{"TEST(A, B) {", "  // The second run reads from its cache: no step to fail.",
        "  FileFaultScope fault({.nth = 1, .text = \"x\", .may_not_fire = true});", "}"},
       0},
      // The check is the block's: a check in another test does not count.
      {{"TEST(A, B) {", "  testing::arm_file_fault(f);", "}", "TEST(A, C) {",
        "  EXPECT_EQ(file_faults_fired(), 1);", "}"},
       1},
      // A preload into a child lets a sanitized child load it before its runtime.
      {{"TEST(A, B) {", "  EnvironmentList env = {{\"LD_PRELOAD\", preload}};", "}"}, 1},
      {{"TEST(A, B) {", "  env.push_back(std::string(\"LD_PRELOAD=\") + preload);",
        "  env.push_back(\"ASAN_OPTIONS=verify_asan_link_order=0\");", "}"},
       0},
      // A kill armed through a child's environment is checked by its scope, or by the child's end.
      {{"TEST(A, B) {", "  auto ran = run(copy, {std::string(kill_at_rename_env) + \"=2:\"});", "}"}, 1},
      {{"TEST(A, B) {", "  const ChildKillFault kill(2, \"\");", "  auto ran = run(copy, kill.environment_entries());", "}"},
       0},
      {{"TEST(A, B) {", "  auto ran = run(copy, {{\"QUELBY_KILL_AT_RENAME\", \"2:\"}});",
        "  ASSERT_EQ(ran.code, 128 + SIGKILL);", "}"},
       0},
      // A kill armed in a forked child is read from the child's end.
      {{"TEST(A, B) {", "  if (fork() == 0) {", "    arm_kill_at_rename(1, path);", "    write();", "  }", "}"}, 1},
      {{"TEST(A, B) {", "  if (fork() == 0) {", "    arm_kill_at_rename(1, path);", "  }",
        "  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);", "}"},
       0},
      // The raw answer checks nothing; the library's runs check themselves.
      {{"TEST(A, B) {", "  if (!child_killed_at_rename(n, \"\", work)) break;", "}"}, 1},
      {{"TEST(A, B) {", "  if (!run_killed_at_rename(n, \"\", work, walk)) break;", "}"}, 0},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& line : c.lines) text += line + "\n";
    EXPECT_EQ(flagged(c.lines).size(), c.flagged) << text;
  }
}

TEST(FiredFaults, EveryFaultATestArmsIsCheckedToHaveFiredOrListedWithWhy) {
  ASSERT_TRUE(fs::is_directory(source_root() / "testing")) << source_root();
  const auto reading = quelby::testing::read_sources(
      source_root(), quelby::testing::is_test_source, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return flagged(lines); });
  EXPECT_GT(reading.files, 100u);
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "arm the fault through FileFaultScope, ChildFileFault, FileFaultWalk or run_with_file_fault (they check "
      "that it fired), check file_faults_fired() in the same test, say why a fault may not fire, or list it "
      "here with why; a kill through run_killed_at_rename/removal (alone or in a KillWalk) or ChildKillFault, "
      "or read the killed child's end; these arm one whose firing nothing checks");
}

}  // namespace
