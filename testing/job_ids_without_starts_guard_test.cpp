// A job's code signals and judges processes by the ids this namespace's kernel calls take, and
// where no pidfd holds a process, its id is all it has: once that process ended and was reaped (a
// keeper killed before its leader looked for it, a program whose keeper is gone), its id may be a
// newcomer's, which the job would then end or report on as its own. So every function of the job's
// code that signals a process by its id, or judges by its id whether it still runs, also tells it by
// the start it had (a comparison of starts in its own code, or a call of one of the checks below),
// or is listed here with why its id names the very process meant (a child of this process not yet
// reaped keeps its id until this process reaps it). The guard fails on a new place that goes by an
// id alone, and on a listed one that no longer does. A keeper that the leader holds by the id the
// kernel told with its first word is held by the start that word told from the moment it is held:
// a second guard fails on a place that holds one with no start, or takes its start from a process
// found later at its id (that process may be the newcomer). The behaviour is checked by
// ProcessTest.ADyingLeaderTakesNoNewcomerAtTheIdOfAKeeperThatEndedByItselfOrWasKilled,
// ProcessTest.AJobsProgramNoPidfdHoldsTakesNoNewcomerAtItsIdForItselfOnceItsKeeperIsGone and
// ProcessTest.ADyingLeaderKillsWhatItJudgedLeftAndNoNewcomerAtItsIdWhereNoPidfdMayBeOpened (and its
// variant under the machine's /proc). A check
// that answers yes, no or none (/proc could not tell: no descriptor left, a table that hides it, a
// walk cut short) is read with its none apart: a third guard fails on a place that folds none into
// yes or no at once (`!= true`, `== false`, `.value_or(`), as a kill that took none for "ended" and
// answered success while the program ran on did, unless it is listed with why that side is the
// careful one (checked by ProcessTest.AKillOfAJobsProgramNoPidfdHoldsThatProcCannotJudgeIsNoSuccess).
// Outside the job's code, a fourth guard fails on any function of the shipped sources that signals a
// process by a plain id unless it is listed with how it knows the id is still that process, and on a
// listed one whose code no longer holds the check that shows it (checked by
// CleanUpTest.AWorkerReapedElsewhereIsNotKilledByItsIdWhichANewcomerTook for the IT helper's worker).
// This test reads the sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The sources of the job: the holder's walk, its keepers and its leader.
const char* const job_source = "platform/process.cpp";

// The checks that tell a process by its start besides its id.
const char* const start_checks[] = {"runs_as_started(", "still_the_keeper("};

// Whether a function's code signals a process by a plain id or judges by one whether it runs.
bool goes_by_an_id(const std::string& code) {
  static const std::regex by_id(R"((::kill\s*\()|(\bprocess_runs_by_own_id\s*\())");
  return std::regex_search(quelby::testing::code_outside_texts(code), by_id);
}

// Whether it also tells the process by its start: compares a start in its own code, or calls a check.
bool tells_it_by_its_start(const std::string& code) {
  const std::string bare = quelby::testing::code_outside_texts(code);
  static const std::regex compares(R"((\bstart\w*\s*[!=]=)|([!=]=\s*[\w.>\-]*\bstart\w*))");
  if (std::regex_search(bare, compares)) return true;
  for (const char* check : start_checks)
    if (bare.find(check) != std::string::npos) return true;
  return false;
}

const char* const own_unreaped_child = "this process's child not yet reaped: its id names nobody else until it is";

// The functions that go by an id alone, with why the id names the process meant.
const std::map<std::string, std::string> by_id_alone = {
    {"sweep_own_children",
     "a keeper's own children, read from its children list and killed before it reaps them: " +
         std::string(own_unreaped_child)},
    {"start_group_leader", "the leader fork() returned, killed when its group could not be set: " +
                               std::string(own_unreaped_child)},
    {"close_group", "the job's leader: " + std::string(own_unreaped_child)},
    {"signal_all", "the keepers woken after a kill: " + std::string(own_unreaped_child)},
    {"remove_abandoned_cgroups",
     "a signal 0 to a job group's holder: a later process with its id keeps an empty group, which costs nothing "
     "and goes at a later opening"},
    {"process_alive", "the one reader of a process's state by its id; its callers tell the process by more"},
};

// Whether a function's code holds a keeper named by id with no start, or sets a held keeper's start
// from what it found later.
bool holds_a_keeper_by_its_id_alone(const std::string& code) {
  const std::string bare = quelby::testing::code_outside_texts(code);
  static const std::regex made_without(R"(\bKeeperById\s*\{[^,{}]*,[^,{}]*,\s*0\s*[,}])");
  static const std::regex start_set_later(R"(\.start\s*=(?!=))");
  const bool touches_keepers = bare.find("keepers_by_id") != std::string::npos ||
                               bare.find("KeeperById") != std::string::npos || bare.find("named[") != std::string::npos;
  return std::regex_search(bare, made_without) || (touches_keepers && std::regex_search(bare, start_set_later));
}

TEST(JobIdsWithoutStarts, TheReadingFindsAKeeperHeldByItsIdAlone) {
  EXPECT_TRUE(holds_a_keeper_by_its_id_alone("  line.keepers_by_id[line.held_by_id++] = KeeperById{own, 0, 0, false};\n"));
  EXPECT_TRUE(holds_a_keeper_by_its_id_alone("  KeeperById* const named = line.keepers_by_id;\n  named[*at].start = brief.start;\n"));
  EXPECT_FALSE(holds_a_keeper_by_its_id_alone("  line.keepers_by_id[line.held_by_id++] = KeeperById{own, 0, start, false};\n"));
  EXPECT_FALSE(holds_a_keeper_by_its_id_alone("  if (named[*at].start != brief.start) continue;\n"));
}

TEST(JobIdsWithoutStarts, EveryKeeperHeldByIdIsHeldByTheStartItsFirstWordTold) {
  const fs::path file = fs::path(QUELBY_TREE) / job_source;
  ASSERT_TRUE(fs::exists(file)) << file;
  for (const auto& function : quelby::testing::top_level_functions(file))
    EXPECT_FALSE(holds_a_keeper_by_its_id_alone(function.code))
        << function.name << " holds a keeper named by id without the start its first word told, or takes its start "
        << "from a process found later at its id: a keeper killed before it was looked for is reaped, and the "
        << "newcomer at its id would be taken for it (see hold_keeper_by_id, find_keepers)";
}

TEST(JobIdsWithoutStarts, TheReadingTellsAnIdAloneFromOneWithItsStart) {
  const struct {
    const char* name;
    const char* code;
    bool by_id;
    bool by_start;
  } samples[] = {
      {"a kill by id alone", "  if (here > 0 && ::kill(here, SIGKILL) == 0) killed = true;\n", true, false},
      {"a kill after the start is read again",
       "  if (here > 0 && now.start == before.start && ::kill(here, SIGKILL) == 0) killed = true;\n", true, true},
      {"a kill after a check",
       "  if (const auto as = runs_as_started(pid_, start_, view); as && !*as) return {};\n  ::kill(pid_, s);\n", true,
       true},
      {"an end judged by id alone", "  if (!process_runs_by_own_id(pid_)) end();\n", true, false},
      {"a keeper held by its start", "  if (still_the_keeper(keeper, view)) ::kill(keeper.own, SIGKILL);\n", true, true},
      {"a kill named in a text", "  log(\"::kill(pid, 9)\");\n", false, false},
      {"a signal through a pidfd", "  signal_by_pidfd(held, SIGKILL);\n", false, false},
  };
  for (const auto& sample : samples) {
    EXPECT_EQ(goes_by_an_id(sample.code), sample.by_id) << sample.name;
    EXPECT_EQ(tells_it_by_its_start(sample.code), sample.by_start) << sample.name;
  }
}

TEST(JobIdsWithoutStarts, EveryPlaceOfTheJobsCodeThatGoesByAnIdTellsTheProcessByItsStartOrIsListed) {
  const fs::path file = fs::path(QUELBY_TREE) / job_source;
  ASSERT_TRUE(fs::exists(file)) << file;
  const auto functions = quelby::testing::top_level_functions(file);
  EXPECT_GE(functions.size(), 100u) << "the guard found too few functions to be reading the job's code";
  std::set<std::string> alone;
  std::size_t with_start = 0;
  for (const auto& function : functions) {
    if (!goes_by_an_id(function.code)) continue;
    if (tells_it_by_its_start(function.code)) {
      ++with_start;
    } else {
      alone.insert(function.name);
    }
  }
  EXPECT_GT(with_start, 0u) << "no place that tells a process by its start was found: the reading is broken";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      alone, by_id_alone,
      " signals a process by its id, or judges by its id whether it runs, and tells it by nothing else: once that "
      "process was reaped its id may be a newcomer's; compare the start it had (see runs_as_started, "
      "still_the_keeper), or list it with why its id names that very process",
      " is listed but no longer goes by an id alone"));
}

// The checks of the job's code that answer yes, no or none (/proc could not tell): every function
// it declares as giving a std::optional<bool>.
std::set<std::string> checks_with_a_third_answer(const fs::path& file) {
  std::set<std::string> names;
  for (const auto& function : quelby::testing::top_level_functions(file))
    if (function.code.starts_with("std::optional<bool> ")) names.insert(function.name);
  return names;
}

// Whether `code` folds the none of one of `checks` into yes or no where it calls it: compared with
// true or false, or given a stand-in, on the call itself.
bool folds_none_into_an_answer(const std::string& code, const std::set<std::string>& checks) {
  const std::string bare = quelby::testing::code_outside_texts(code);
  for (const auto& check : checks) {
    const std::regex folded("\\b" + check + R"(\s*\([^;{}]*\)\s*(\.value_or\s*\(|[!=]=\s*(true|false)\b))");
    if (std::regex_search(bare, folded)) return true;
  }
  return false;
}

// The places that fold it, with why the side they take is the careful one.
const std::map<std::string, std::string> folding_none = {
    {"count_pid_namespaces",
     "a process whose namespace cannot be read counts as outside this one, which fails the whole count: the count "
     "is then not taken, and nothing is removed on it"},
};

TEST(JobIdsWithoutStarts, TheReadingFindsANoneFoldedIntoAnAnswer) {
  const std::set<std::string> checks = {"runs_as_started"};
  const struct {
    const char* name;
    const char* code;
    bool folds;
  } samples[] = {
      {"compared with true", "  if (start_ != 0 && runs_as_started(pid_, start_, proc_table_view()) != true) return {};\n",
       true},
      {"compared with false", "  if (runs_as_started(pid_, start_, view) == false) gone();\n", true},
      {"given a stand-in", "  const bool runs = runs_as_started(pid_, start_, view).value_or(false);\n", true},
      {"kept and read apart",
       "  const auto as_started = runs_as_started(pid_, start_, view);\n  if (as_started && !*as_started) return {};\n",
       false},
      {"another check", "  if (still_runs(pid_) != true) return {};\n", false},
      {"named in a text", "  log(\"runs_as_started(x) != true\");\n", false},
  };
  for (const auto& sample : samples) EXPECT_EQ(folds_none_into_an_answer(sample.code, checks), sample.folds) << sample.name;
}

TEST(JobIdsWithoutStarts, NoPlaceOfTheJobsCodeTakesACheckThatCouldNotTellForAnAnswerUnlessListed) {
  const fs::path file = fs::path(QUELBY_TREE) / job_source;
  ASSERT_TRUE(fs::exists(file)) << file;
  const auto checks = checks_with_a_third_answer(file);
  EXPECT_TRUE(checks.contains("runs_as_started")) << "the guard found no check with a third answer: the reading is broken";
  std::set<std::string> folding;
  for (const auto& function : quelby::testing::top_level_functions(file))
    if (folds_none_into_an_answer(function.code, checks)) folding.insert(function.name);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      folding, folding_none,
      " takes a check's none (/proc could not tell) for yes or no at once: a kill that took it for \"ended\" "
      "answered success while the program ran on; keep the answer and say that it could not be told (see "
      "Process::kill), or list it with why the side it takes is the careful one",
      " is listed but no longer folds a check's none into an answer"));
}

// Beyond the job's code: every function of the shipped programs and libraries that signals a
// process by a plain id (kill, killpg, kill of a group's negated id, the kernel's thread kills), with
// how it knows that id is still its process. The job's code is held above by the start it compares;
// a new place anywhere else fails here until it is listed with its proof, and a listed one that no
// longer signals by an id fails too.
bool signals_by_a_plain_id(const std::string& code) {
  // The system's kill, never a member of ours named kill (StoppedGroup::kill).
  static const std::regex by_id(R"(((^|[^\w])::kill\s*\()|(\bkillpg\s*\()|(\bSYS_(kill|tkill|tgkill)\b))");
  return std::regex_search(quelby::testing::code_outside_texts(code), by_id);
}

// Each with how it knows, and the code that shows it (kept in the function, outside texts): a place
// whose proof went, while its signal stayed, fails as a new one would.
struct KnownStill {
  const char* how;
  const char* proof;
};

const std::map<std::string, KnownStill> signalled_by_id_elsewhere = {
    {"platform/process_facts.cpp:signal",
     {"through its pidfd where it holds one; else by the id here only while still_the_one finds the start it was "
      "held with, read just before: the gap of those two calls stays, said there",
      "still_the_one()"}},
    {"platform/scheduled_tasks.cpp:freeze_group",
     {"without pidfds: the group's number, a stop sent again only after a listing found a member of it running; "
      "a number some process still has for its group is never given again, so only the end of every member and a "
      "newcomer's group between that listing and the stop escape, said there",
      "for_each_group_member("}},
    {"platform/scheduled_tasks.cpp:end_group_by_number",
     {"without pidfds: the group's number only while its host's leader leads it and every process in it is the "
      "instance's, judged again after the stop; the gap from that judgement to the signal stays, said there",
      "led_from_the_host()"}},
    {"platform/scheduled_tasks.cpp:finish_output_pump",
     {"the output pump is this process's child not yet reaped (a wait that failed returns before the kill): its id "
      "names nobody else until it is",
      "waitpid(pump, nullptr, WNOHANG)"}},
    {"it-helper/realsys.cpp:clean_user_files_as",
     {"the worker forked as the user, held by a pidfd while its id still named it unreaped; without one, killed "
      "only if the kernel's wait, asked right before the kill, still finds it this process's unreaped child (a "
      "handler's wait elsewhere may have reaped it, even at its limit)",
      "WNOWAIT"}},
};

// The listed places whose code no longer holds their proof, each with it.
std::map<std::string, std::string> listed_without_their_proof() {
  std::map<std::string, std::string> without;
  quelby::testing::for_each_shipped_source(
      fs::path(QUELBY_TREE), quelby::testing::shipped_folders, [&](const std::string& relative, const fs::path& file) {
        auto functions = quelby::testing::top_level_functions(file);
        for (auto& member : quelby::testing::member_functions(file)) functions.push_back(std::move(member));
        for (const auto& function : functions) {
          const auto entry = signalled_by_id_elsewhere.find(relative + ":" + function.name);
          if (entry == signalled_by_id_elsewhere.end() || !signals_by_a_plain_id(function.code)) continue;
          if (quelby::testing::code_outside_texts(function.code).find(entry->second.proof) == std::string::npos)
            without[entry->first] = entry->second.proof;
        }
      });
  return without;
}

TEST(JobIdsWithoutStarts, TheReadingFindsEverySignalByAPlainId) {
  const struct {
    const char* code;
    bool found;
  } samples[] = {
      {"  ::kill(pid, SIGKILL);\n", true},
      {"  ::kill(-group_here, SIGSTOP);\n", true},
      {"  (void)::killpg(group, SIGTERM);\n", true},
      {"  ::syscall(SYS_tgkill, pid, tid, SIGKILL);\n", true},
      {"  signal_by_pidfd(held, SIGKILL);\n", false},
      {"  (void)child.kill();\n", false},
      {"std::size_t StoppedGroup::kill() {\n", false},
      {"  log(\"::kill(pid, 9)\");\n", false},
  };
  for (const auto& sample : samples) EXPECT_EQ(signals_by_a_plain_id(sample.code), sample.found) << sample.code;
}

TEST(JobIdsWithoutStarts, EverySignalByAPlainIdOutsideTheJobsCodeIsListedWithHowTheIdIsStillItsProcess) {
  std::set<std::string> found;
  for (const auto& key : quelby::testing::shipped_functions_and_members_that(fs::path(QUELBY_TREE), signals_by_a_plain_id))
    if (!key.starts_with(std::string(job_source) + ":")) found.insert(key);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, signalled_by_id_elsewhere,
      " signals a process by a plain id: once that process ended and was reaped, its id may be a newcomer's; "
      "signal through a pidfd (see HeldProcess), or compare the start it had just before, or list it with why the "
      "id still names that process (a child of this process not yet reaped)",
      " is listed but no longer signals by a plain id"));
  for (const auto& [place, proof] : listed_without_their_proof())
    ADD_FAILURE() << place << " signals a process by a plain id, but its code no longer holds `" << proof
                  << "`, by which the list says it knows the id is still that process";
}

}  // namespace
