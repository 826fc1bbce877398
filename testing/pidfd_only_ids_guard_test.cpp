// A job counts and ends what runs below its keepers by the ids /proc shows, and signals and reaps by
// the ids this namespace's kernel calls take. Under an outer namespace's /proc the two differ, and
// the plain turn from one to the other (own_id_of_shown, shown_id_of_own, pidfd_of_shown) goes
// through a pidfd, as does every plain open of a pidfd by an id: where a filter refuses pidfd_open
// each answers 0 or -1, and a process dropped there is one the job neither counts nor ends while it
// answers success. Every function of the job's code that makes such a turn is listed here with what
// it does where no pidfd may be had, and must have that way in its own code (a fallback named below)
// unless it is listed as leaving it to its callers; the guard fails on a new one, on a listed one
// that no longer makes it, and on one that goes by pidfds alone. The behaviour is checked by the
// process tests (ProcessAttack.AJobOverAnOuterProcWithoutPidfdsCountsAndEndsItsProgram,
// ProcessAttack.AMarklessJobOfAHolderKilledOutrightOverAnOuterProcEndsWithoutPidfds,
// ProcessAttack.AJobFindsItsOrphanThroughItsControlGroupOverAnOuterProcWithoutPidfds). This test
// reads the sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The sources of the job: the holder's walk, its keepers and its leader.
const char* const job_source = "platform/process.cpp";

const std::map<std::string, std::string> pidfd_only_turns = {
    {"shown_of_own_child",
     "a child of this process not yet reaped (a keeper, a leader): without pidfds, found among this process's "
     "children by the id its NSpid line gives at this namespace's depth"},
    {"shown_of_own_in_this_namespace",
     "a process a job's control group lists by its id here: without pidfds, found by a walk of /proc among this "
     "namespace's processes (none where the namespace cannot be read: then a job makes no control group)"},
    {"shown_of_owns_in_this_namespace",
     "the processes a job's control group lists by their ids here: without pidfds, found by one walk of /proc among "
     "this namespace's processes (none where the namespace cannot be read: then a job makes no control group)"},
    {"kill_what_the_holder_left",
     "held by a pidfd first; without one, killed by the id its NSpid line gives, its chain up to the heir making it "
     "one of this namespace or below, its start read again just before"},
    {"end_below_the_held_keepers",
     "a job without a mark whose holder died: below the keepers held by pidfd or named by the id the kernel told "
     "with their first word, each killed by the id its NSpid line gives, its start read again just before"},
    {"open_pidfd", "the plain open of a pidfd by an id: -1 where refused, which each caller below takes"},
    {"tell_keeper_began",
     "without a pidfd of itself the keeper's first word goes with its start alone, and the leader knows it by the "
     "id the kernel tells of the line's sender and that start; a keeper that cannot read its own start starts "
     "nothing and says why"},
    {"watch_holder", "without a pidfd of its holder the keeper looks at its parent between its waits"},
    {"launch",
     "a job's program without a pidfd: its Process goes by its keeper's report, and then by its id and the start "
     "read before its keeper may reap it"},
    {"start_process", "a process without a pidfd is waited for and signalled by its id, a child not yet reaped"},
    {"signal_exact",
     "held by a pidfd first; without one, signalled by the id here the member was found with, its start read "
     "again just before"},
    {"collect_members",
     "each member's id here read where it is found: below a process of this namespace by its NSpid line (see "
     "own_id_of_shown_below); one that cannot be told is counted all the same, and a keeper that cannot be looked "
     "below is counted as running on"},
    {"process_runs_by_own_id",
     "a child of this process by the kernel's wait, another found among this namespace's processes, else the "
     "kernel's signal 0"},
};

// The listed turns whose way without pidfds is their callers' (the primitive, and the starts whose
// Process falls back on its id).
const std::set<std::string> fallback_outside = {"open_pidfd", "watch_holder", "launch", "start_process"};

// What a way without pidfds is made of in a function's own code.
bool has_a_way_without_pidfds(const std::string& code) {
  for (const char* fallback : {"own_id_of_shown_below(", "shown_of_own_child(", "shown_of_own_found_in_this_namespace(",
                               "kernel_gives_pidfds(", "tell_keeper_line(", "process_runs_by_own_id("})
    if (code.find(fallback) != std::string::npos) return true;
  return false;
}

// What turns an id between /proc's and this namespace's, or into a pidfd, through a pidfd alone.
bool turns_an_id_by_pidfd_alone(const std::string& code) {
  for (const char* call : {"own_id_of_shown(", "shown_id_of_own(", "pidfd_of_shown(", "open_pidfd(", "SYS_pidfd_open,"}) {
    for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      // A name that only ends with the call's (own_id_of_shown_below is the turn with the fallback).
      const char before = at == 0 ? ' ' : code[at - 1];
      if (!std::isalnum(static_cast<unsigned char>(before)) && before != '_') return true;
    }
  }
  return false;
}

TEST(PidfdOnlyIds, EveryTurnOfAnIdInTheJobsCodeIsListedWithWhatItDoesWithoutPidfds) {
  const fs::path file = fs::path(QUELBY_TREE) / job_source;
  ASSERT_TRUE(fs::exists(file)) << file;
  const auto functions = quelby::testing::top_level_functions(file);
  EXPECT_GE(functions.size(), 100u) << "the guard found too few functions to be reading the job's code";
  std::set<std::string> found;
  for (const auto& function : functions)
    if (turns_an_id_by_pidfd_alone(function.code)) found.insert(function.name);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, pidfd_only_turns,
      " turns an id between /proc's and this namespace's through a pidfd alone, which answers 0 where pidfd_open "
      "is refused: fall back as own_id_of_shown_below or shown_of_own_child do, or list it with what it does then",
      " is listed but no longer turns an id through a pidfd alone"));
}

// A turn with no way of its own without pidfds drops what it cannot turn: as the end of a job without
// a mark once did, which held only the keepers that gave pidfds of themselves.
TEST(PidfdOnlyIds, EveryTurnOfAnIdInTheJobsCodeHasAWayWithoutPidfds) {
  const fs::path file = fs::path(QUELBY_TREE) / job_source;
  ASSERT_TRUE(fs::exists(file)) << file;
  for (const auto& function : quelby::testing::top_level_functions(file)) {
    if (!turns_an_id_by_pidfd_alone(function.code) || fallback_outside.contains(function.name)) continue;
    EXPECT_TRUE(has_a_way_without_pidfds(function.code))
        << function.name << " turns an id through a pidfd alone and has no way of its own where pidfd_open is "
        << "refused (NSpid through own_id_of_shown_below, the child walk of shown_of_own_child, a walk of this "
        << "namespace's processes): what it cannot turn it drops";
  }
}

// The reading itself: a call by its own name is taken, the turn with the fallback and a mention in a
// comment are not.
TEST(PidfdOnlyIds, TheReadingTellsATurnFromItsFallback) {
  struct Row {
    const char* code;
    bool taken;
  };
  for (const Row row : {Row{"  const pid_t here = own_id_of_shown(shown, view);", true},
                        Row{"  pid_t at = shown_id_of_own(pid, view);", true},
                        Row{"  const int held = pidfd_of_shown(pid, view);", true},
                        Row{"  const pid_t here = own_id_of_shown_below(pid, parent, view);", false},
                        Row{"  const pid_t shown = shown_of_own_child(keeper, view);", false},
                        Row{"  const pid_t shown = my_own_id_of_shown(keeper, view);", false},
                        Row{"  const int watch = open_pidfd(holder);", true},
                        Row{"  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));", true},
                        Row{"  return open_pidfd_of(own);", false},
                        Row{"  // open_pidfd(holder) is not called here", false}}) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(turns_an_id_by_pidfd_alone(quelby::testing::code_of(row.code)), row.taken);
  }
}

}  // namespace QUELBY_FILE_SCOPE
