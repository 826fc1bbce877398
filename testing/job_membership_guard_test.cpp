// A job's members are the processes descended from it, which no process can make itself. A process
// group is not: any process of the session may join one (setpgid), and would then be counted, sent
// the job's signals or ended with it. Every shipped source that reads or signals a process group is
// listed here with what it does; the guard fails on a new one, and on a listed one that no longer
// does. Membership itself is checked by the process tests
// (ProcessTest.AProcessThatJoinsTheJobsGroupIsNoMemberAndIsNeverSignalledAsOne). This test reads
// the sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::code_of;

const std::map<std::string, std::string> group_readers = {
    {"platform/process.cpp",
     "the job's idle leader, once the holder is gone, ends by the gate of every look at a job (a lost keeper and the "
     "job's mark), never by the group; the reaping of adopted zombies leaves those of the holder's own group "
     "to the code that forked them; no member is found, and no signal sent, by the group"},
    {"platform/scheduled_tasks.cpp",
     "the end of a task instance from another process, by the group its host recorded: the host leads a session of "
     "its own, which only its descendants share, so no process but the instance's own can be in that group"},
    {"platform/process_facts.cpp",
     "the processes /proc shows in a group, and the group of a process held by a pidfd (read, then found still the "
     "one held): a task instance's group is stopped and killed one held process at a time, each judged of the "
     "group and the principal's first, never signalled by the group's number"},
    {"sorvaned/internal/dataplane.cpp",
     "asks whether the engine's job has started; the engine is signalled through its pidfd"},
};

// What reads a process group or signals one.
bool reads_a_process_group(const std::string& code) {
  for (const char* form : {"getpgid(", "getpgrp(", "kill(-", "killpg(", "pgrp", "->group ==", ".group ==", ".group()", "->group()"}) {
    if (code.find(form) != std::string::npos) return true;
  }
  return false;
}

TEST(JobMembership, EveryPlaceThatReadsOrSignalsAProcessGroupIsListed) {
  const auto [found, read] =
      quelby::testing::shipped_files_that(QUELBY_TREE, quelby::testing::shipped_folders, reads_a_process_group);
  EXPECT_GE(read, 50u) << "the guard found too few sources to be reading the tree";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, group_readers,
      " reads or signals a process group, which any process of the session may join, and is not yet listed with why "
      "that counts no stranger as a job's",
      " is listed but no longer reads a process group"));
}

// Every function of the shipped sources that reads what a process can say of itself (its process
// group or session, which it may join or make; its resource limits, which it may lower; its command
// line, which it chooses at exec), with what that reading decides. None may make a process a job's
// member on such a claim alone where that would let a stranger be counted or signalled as one, or a
// member be missed at the job's end.
const std::map<std::string, std::string> claim_readers = {
    {"platform/process.cpp:is_unheld_host",
     "the task host no job holds: its program (the kernel's link), its account, its own session and its mode "
     "argument; a process that runs the task host itself gets no more than running a task of its own gives"},
    {"platform/process.cpp:own_hard_limit", "this process's own limits (the mark and the copy a keeper gives)"},
    {"platform/process.cpp:lower_own_mark",
     "lowers this process's own mark and its copy (a keeper to its job's mark, a holder to its claimed slice)"},
    {"platform/process.cpp:range_given",
     "where this holder claims its slice: the top for a process of no job, the range a keeper gave (both limits "
     "alike), the widest range below a limit set from outside; a process that sets both itself only places its "
     "own jobs"},
    {"platform/process.cpp:marks_carried_within",
     "which slices other processes hold: any process may lower its limit into one, which only keeps this holder "
     "from taking it (it takes the next); never makes a process a job's"},
    {"platform/process.cpp:claim_holder_slice",
     "claims a slice no other process carries a limit in, before and after lowering its own limit to it, looking "
     "at every slice in reach (from where the pid picks, and round) and trying a bounded number of them, so two "
     "holders never keep one slice, and none takes a slice whose earlier holder's processes still run"},
    {"platform/process.cpp:fallback_slice",
     "with no slice to be had, lowers this holder's own limit to the lowest slice of its range, shared with "
     "whoever else holds it: its jobs still carry marks, and what it starts outside them claims below them"},
    {"platform/process.cpp:take_holder_slice",
     "whether a claim that failed lowered this holder's limit below the shared slice (then a new one is taken "
     "below it, where its keepers can still lower theirs)"},
    {"platform/process.cpp:hard_marks_of",
     "reads another process's two marked limits (either may be lowered alone by a program that uses it) for the "
     "checks below and for the slices other holders hold"},
    {"platform/process.cpp:carries_job_mark",
     "only which ended children of ours to reap: one whose limit lies where this holder's jobs' ranges are came "
     "from some job of it"},
    {"platform/process.cpp:carries_mark_of_job",
     "whether a process's limit lies inside the job's range, which nests; asked only by the gate below"},
    {"platform/process.cpp:is_orphan_of_lost_keeper",
     "the one proof that a process outside every keeper is the job's: the job lost a keeper, and the process "
     "carries the job's mark (while its keepers live nothing of the job is elsewhere)"},
    {"platform/process.cpp:reap_adopted_orphans",
     "whom to reap: a child in our group and session without a mark is left to the code that forked it"},
    {"platform/process.cpp:left_by_the_holder",
     "the dying leader's pick: a running process whose chain up to where the holder's orphans went passes the "
     "gate at every step, the gate being the job's keeper line (a keeper that never said it ended by itself)"},
    {"platform/process.cpp:collect_members",
     "what the control group holds, and what came to the holder, count only by the gate (a keeper of the job "
     "ended other than by itself, and the job's mark); the process group counts nothing"},
    {"platform/scheduled_tasks.cpp:is_instance_host",
     "whether the pid a task host named hosts the instance it said it started: the kernel's link to its program, "
     "its own session and the task it was started for; it makes nothing a job's, and decides only whether a "
     "start is reported"},
    {"platform/scheduled_tasks.cpp:started_as_task_host_of",
     "the task a process that runs the task host program was started for (the words it chose at exec): asked "
     "after its program (the kernel's link), its session or its account were checked, it only tells a host of "
     "this task from one of another, or a process that took a gone host's pid, and makes nothing a job's"},
    {"platform/scheduled_tasks.cpp:for_each_group_member",
     "the processes of a task instance's group, led by its host's job leader in the host's own session"},
    {"platform/scheduled_tasks.cpp:freeze_group",
     "without pidfds: stops that group by its number before its owners are checked"},
    {"platform/scheduled_tasks.cpp:group_runs_as",
     "without pidfds: whether every process of that group (its leader among them) runs as the principal"},
    {"platform/scheduled_tasks.cpp:group_members",
     "without pidfds: the processes of that group, once it is frozen, whose pipes go with it"},
    {"platform/scheduled_tasks.cpp:end_group_by_number",
     "without pidfds: kills that group by its number only while its leader leads it and every process in it is "
     "the principal's; the host then ends the whole job by descent"},
    {"platform/scheduled_tasks.cpp:group_seen_ended",
     "without pidfds: whether that group, once killed, still shows a running process; it only makes the end wait "
     "(within its bound) before the pipe folder is swept, and makes nothing a job's"},
    {"platform/process_facts.cpp:processes_in_group",
     "the processes /proc shows in a group now, for StoppedGroup::stop, which holds and judges each"},
    {"platform/process_facts.cpp:stop",
     "holds each process /proc shows in a task instance's group by a pidfd, then judges it of the group and the "
     "principal's, then stops it through the pidfd; a process of another account there is never signalled"},
    {"platform/process_facts.cpp:kill",
     "kills through its pidfd each process held that is still of the group and the principal's, and lets the "
     "others held go on; then holds, judges and kills what joined the group since, while the group's leader (or "
     "another process held) shows it is still the group stopped, and ends the leader last"},
    {"platform/process_facts.cpp:held_member",
     "a process held by a pidfd before its group and account are read: one of a task instance's group only if "
     "still of it and the principal's"},
};

bool reads_a_claim(const std::string& code) {
  for (const char* form : {"getpgid(", "getpgrp(", "kill(-", "killpg(", "pgrp", "stat->group", "getsid(",
                           "stat->session", "NSsid", "RLIMIT_RTTIME", "RLIMIT_LOCKS", "mark_limit", "own_hard_limit(",
                           "hard_marks_of(", "Max realtime timeout", "Max file locks", "carries_mark_of_job(",
                           "carries_job_mark(", "is_orphan_of_lost_keeper(", "cmdline\"", "for_each_group_member(",
                           "processes_in_group(", "held->group()", "member.group()"}) {
    if (code.find(form) != std::string::npos) return true;
  }
  return false;
}

TEST(JobMembership, EveryFunctionThatReadsWhatAProcessSaysOfItselfIsListed) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, reads_a_claim), claim_readers,
      " reads a process's group, session, limits or command line, each a claim the process makes of itself, and is "
      "not yet listed with what it decides",
      " is listed but no longer reads such a claim"));
}

// A process's mark (its limit inside a job's range) proves nothing by itself: any process may lower
// its own limit into the range. It counts only through the one gate, is_orphan_of_lost_keeper,
// which asks it of a process outside every keeper and only once the job lost a keeper. Every
// function that passes the gate is listed with where its lost-keeper state comes from; the guard
// fails on a function that asks the mark without the gate, on a new caller of the gate, and on a
// call whose gate is not a lost-keeper state.
const std::map<std::string, std::string> gate_callers = {
    {"platform/process.cpp:collect_members",
     "the job's lost_keeper: set once a keeper ended other than with its own code (reaped or seen by waitid)"},
    {"platform/process.cpp:left_by_the_holder",
     "the dying leader's keeper line: a keeper that said it began and never that it ended by itself"},
};

bool asks_the_mark(const std::string& code) {
  return code.find("carries_mark_of_job(") != std::string::npos || code.find("in_mark_range(") != std::string::npos;
}

// The last argument of each call of `name` in `code`.
std::vector<std::string> last_arguments(const std::string& code, const std::string& name) {
  std::vector<std::string> found;
  for (auto at = code.find(name + "("); at != std::string::npos; at = code.find(name + "(", at + 1)) {
    int depth = 0;
    std::size_t last = at + name.size() + 1;
    std::size_t end = last;
    for (; end < code.size(); ++end) {
      if (code[end] == '(') ++depth;
      if (code[end] == ')' && depth-- == 0) break;
      if (code[end] == ',' && depth == 0) last = end + 1;
    }
    std::string argument = code.substr(last, end - last);
    argument.erase(0, argument.find_first_not_of(" \n"));
    found.push_back(argument);
  }
  return found;
}

TEST(JobMarks, AMarkCountsOnlyThroughTheLostKeeperGate) {
  const auto functions = quelby::testing::flagged_functions(
      QUELBY_TREE, quelby::testing::shipped_folders,
      quelby::testing::top_level_functions, asks_the_mark, {});
  EXPECT_EQ(functions.found, (std::set<std::string>{"platform/process.cpp:carries_mark_of_job",
                                                    "platform/process.cpp:in_mark_range",
                                                    "platform/process.cpp:is_orphan_of_lost_keeper"}))
      << "a function that asks whether a process carries a job's mark outside the lost-keeper gate";
  std::set<std::string> callers;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, quelby::testing::shipped_folders,
      [&](const std::string& relative, const std::filesystem::path& file) {
        for (const auto& function : quelby::testing::top_level_functions(file)) {
          if (function.name == "is_orphan_of_lost_keeper") continue;
          const auto gates = last_arguments(function.code, "is_orphan_of_lost_keeper");
          if (gates.empty()) continue;
          const std::string key = relative + ":" + function.name;
          callers.insert(key);
          for (const auto& gate : gates)
            EXPECT_NE(gate.find("lost"), std::string::npos) << key << " passes the gate " << gate << ", no lost-keeper state";
        }
      });
  EXPECT_TRUE(quelby::testing::found_as_listed(
      callers, gate_callers, " counts a process by its mark and is not yet listed with where its lost-keeper state comes from",
      " is listed but no longer counts a process by its mark"));
}

// A look at every process's limits costs what the machine runs, and any process (of any account)
// may put a limit where a holder looks: so it is taken only by the claim of a holder's slice, whose
// tries are bounded (a racer that follows each try into the slice it took cannot make one start
// look once per slice), and that claim is asked only where a holder takes a slice, which falls back
// to the shared slice rather than going without a mark.
TEST(JobMarks, EveryLookAtEveryProcesssLimitsIsBoundedPerClaim) {
  std::set<std::string> lookers, claimers;
  std::string claim_code;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, quelby::testing::shipped_folders,
      [&](const std::string& relative, const std::filesystem::path& file) {
        for (const auto& function : quelby::testing::top_level_functions(file)) {
          const std::string key = relative + ":" + function.name;
          if (function.name != "marks_carried_within" && function.code.find("marks_carried_within(") != std::string::npos)
            lookers.insert(key);
          if (function.name != "claim_holder_slice" && function.code.find("claim_holder_slice(") != std::string::npos)
            claimers.insert(key);
          if (function.name == "claim_holder_slice") claim_code = function.code;
        }
      });
  EXPECT_EQ(lookers, (std::set<std::string>{"platform/process.cpp:claim_holder_slice"}))
      << "a look at every process's limits outside the bounded claim of a holder's slice";
  EXPECT_EQ(claimers, (std::set<std::string>{"platform/process.cpp:take_holder_slice"}))
      << "a claim of a holder's slice asked elsewhere than where the shared slice is its fallback";
  EXPECT_NE(claim_code.find("tried < slice_claim_tries"), std::string::npos) << "the claim's tries are not bounded";
  EXPECT_EQ(claim_code.find("while ("), std::string::npos) << "a loop of the claim that no bound holds";
}

// Every function of the shipped sources that ends (or signals) processes it did not find by
// descent from what it started alone, with what proves each target is the job's. A new one fails
// this test until it is listed with its proof; one that no longer does fails it too.
const std::map<std::string, std::string> claim_killers = {
    {"platform/process.cpp:sweep_own_children",
     "a keeper kills its own children (unreaped, so each pid names that child), by descent alone; the hosts no "
     "job holds are passed over"},
    {"platform/process.cpp:collect_members",
     "wakes the job's keepers (unreaped children of ours) with SIGCONT; it kills nothing, and counts what the "
     "control group holds and what came to the holder only through the lost-keeper gate"},
    {"platform/process.cpp:kill_what_the_holder_left",
     "the dying leader kills what left_by_the_holder picks: the gate (the keeper line, the job's mark) at every "
     "step up to where the holder's orphans went; never the process group"},
    {"platform/process.cpp:end_below_the_held_keepers",
     "the dying leader of a job without a mark kills what runs below the keepers it holds by pidfd (each keeper "
     "sent its own on the keeper line, kept only while it is the holder's child) or by the id the kernel told of "
     "a first word that came without one (kept while it is a sibling of the leader that started after it), each "
     "process held by a pidfd before its descent is looked at, then those keepers; never the control group or the "
     "process group"},
    {"platform/process.cpp:signal_all",
     "signals each member collect_members found (descent, what was seen, the gate), by pidfd and start time; "
     "ends the control group whole only while holds_only_the_jobs finds nothing else in it"},
    {"platform/scheduled_tasks.cpp:freeze_group",
     "without pidfds: stops, by its number, the group a task instance's host leads in a session of its own (only "
     "its descendants can join it)"},
    {"platform/scheduled_tasks.cpp:end_group_by_number",
     "without pidfds: kills that group by its number only while its host's leader leads it and every process in "
     "it is the principal's"},
    {"platform/process_facts.cpp:stop",
     "stops each process of a task instance's group through a pidfd taken before it was judged of the group and "
     "the principal's"},
    {"platform/process_facts.cpp:kill",
     "kills through its pidfd each held process still of the group and the principal's, and what joined it since, "
     "each held and judged first while a held member shows the group is the one stopped; the others go on"},
};

bool signals_processes(const std::string& code) {
  for (const char* form : {"::kill(", "killpg(", "pidfd_send_signal", "signal_exact(", "signal_by_pidfd(", ".signal(SIG",
                           "->signal(SIG"})
    if (code.find(form) != std::string::npos) return true;
  // A control group's kill file ends every process in the group.
  const bool kill_file = code.find("cgroup.kill") != std::string::npos || code.find("cgroup_kill") != std::string::npos;
  return kill_file && code.find("\"1\", 1)") != std::string::npos;
}

bool finds_by_a_claim(const std::string& code) {
  if (reads_a_claim(code)) return true;
  for (const char* form : {"collect_members(", "members()", "left_by_the_holder(", "is_orphan_of_lost_keeper(",
                           "cgroup_pids(", "cgroup.procs", "cgroup.kill", "cgroup_kill", "holds_only_the_jobs(", "for_each_group_member(",
                           "sweep_own_children(", "/proc/thread-self/children", "children_of(", "each_shown_process("})
    if (code.find(form) != std::string::npos) return true;
  return false;
}

TEST(JobKills, EveryPlaceThatEndsProcessesFoundByAGroupOrAMarkIsListedWithItsProof) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(
          QUELBY_TREE, [](const std::string& code) { return signals_processes(code) && finds_by_a_claim(code); }),
      claim_killers,
      " ends processes it found by their group, control group or mark, and is not yet listed with what proves each "
      "is the job's",
      " is listed but no longer ends such processes"));
}

// Where a function writes a control group's kill file (every process in the group ends, whoever
// wrote itself in), the write lies inside the block of an `if` whose condition asks
// holds_only_the_jobs. Empty when it does, else what is wrong.
std::string kill_file_write_unchecked(const std::string& code) {
  std::size_t name = std::string::npos;
  for (const char* form : {"cgroup.kill", "cgroup_kill"}) name = std::min(name, code.find(form));
  if (name == std::string::npos || code.find("\"1\", 1)", name) == std::string::npos) return {};
  const std::size_t check = code.rfind("holds_only_the_jobs(", name);
  if (check == std::string::npos) return "writes the kill file without asking holds_only_the_jobs first";
  const std::size_t condition = code.rfind("if (", check);
  if (condition == std::string::npos || code.find(';', condition) < check)
    return "asks holds_only_the_jobs outside the condition that guards the write";
  // The block the condition opens, to its closing brace.
  int depth = 0;
  std::size_t open = std::string::npos;
  for (std::size_t at = condition + 3; at < code.size(); ++at) {
    if (code[at] == '(') ++depth;
    if (code[at] == ')' && --depth == 0) {
      open = code.find_first_not_of(" \n", at + 1);
      break;
    }
  }
  if (open == std::string::npos || code[open] != '{') return "the checked condition opens no block";
  depth = 0;
  for (std::size_t at = open; at < code.size(); ++at) {
    if (code[at] == '{') ++depth;
    if (code[at] == '}' && --depth == 0) {
      if (name < at) return {};
      break;
    }
  }
  return "writes the kill file outside the block holds_only_the_jobs guards";
}

TEST(JobKills, EveryWriteOfAControlGroupsKillFileIsGuardedByTheStrangerCheck) {
  std::map<std::string, std::string> unchecked;
  std::size_t writers = 0;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, quelby::testing::shipped_folders,
      [&](const std::string& relative, const fs::path& file) {
        for (const auto& function : quelby::testing::top_level_functions(file)) {
          const bool writes = (function.code.find("cgroup.kill") != std::string::npos ||
                               function.code.find("cgroup_kill") != std::string::npos) &&
                              function.code.find("\"1\", 1)") != std::string::npos;
          if (!writes) continue;
          ++writers;
          if (auto wrong = kill_file_write_unchecked(function.code); !wrong.empty())
            unchecked[relative + ":" + function.name] = wrong;
        }
      });
  EXPECT_TRUE(unchecked.empty()) << "a control group ended whole with no look for a process that wrote itself into "
                                    "it: "
                                 << ::testing::PrintToString(unchecked);
  EXPECT_GE(writers, 1u) << "no write of a control group's kill file found: the reading no longer sees them";
}

TEST(JobKills, TheKillFileReadingTellsAGuardedWriteFromAnUnguardedOne) {
  const std::string guarded =
      "if (!cgroup.empty() && holds_only_the_jobs(cgroup, members)) {\n"
      "  int fd = ::open((cgroup + \"/cgroup.kill\").c_str(), O_WRONLY);\n  ::write(fd, \"1\", 1);\n}\n";
  EXPECT_EQ(kill_file_write_unchecked(guarded), "");
  const std::map<std::string, std::string> unguarded = {
      {"int fd = ::open(job.cgroup_kill, O_WRONLY);\n::write(fd, \"1\", 1);\n",
       "writes the kill file without asking holds_only_the_jobs first"},
      {"const bool only = holds_only_the_jobs(cgroup, members);\nint fd = ::open(job.cgroup_kill, O_WRONLY);\n"
       "::write(fd, \"1\", 1);\n",
       "asks holds_only_the_jobs outside the condition that guards the write"},
      {"if (holds_only_the_jobs(cgroup, members)) {\n  log();\n}\nint fd = ::open(job.cgroup_kill, O_WRONLY);\n"
       "::write(fd, \"1\", 1);\n",
       "writes the kill file outside the block holds_only_the_jobs guards"},
  };
  for (const auto& [code, why] : unguarded) EXPECT_EQ(kill_file_write_unchecked(code), why) << code;
}

TEST(JobKills, TheReadingsFindAGateWithoutALostKeeperAndEveryFormOfEndingByAClaim) {
  EXPECT_EQ(last_arguments("if (is_orphan_of_lost_keeper(pid, f(a, b), true)) kill(pid);", "is_orphan_of_lost_keeper"),
            std::vector<std::string>{"true"});
  EXPECT_EQ(last_arguments("is_orphan_of_lost_keeper(at, job.mark, lost_a_keeper)", "is_orphan_of_lost_keeper"),
            std::vector<std::string>{"lost_a_keeper"});
  EXPECT_TRUE(asks_the_mark("return in_mark_range(limit, mark);"));
  for (const char* code : {"::kill(-group, SIGKILL); // getpgid(", "write(fd, \"1\", 1); open(cgroup + \"/cgroup.kill\")",
                           "if (in_group(pid)) ::kill(pid, 9); for_each_group_member(",
                           "signal_exact(pid, start, SIGTERM); collect_members();"}) {
    EXPECT_TRUE(signals_processes(code) && finds_by_a_claim(code)) << code;
  }
  for (const char* code : {"::access((folder + \"/cgroup.kill\").c_str(), W_OK)", "::kill(leader, SIGKILL);"}) {
    EXPECT_FALSE(signals_processes(code) && finds_by_a_claim(code)) << code;
  }
}

TEST(JobMembership, TheReadingFindsEveryFormOfAskingOrSignallingAGroup) {
  for (const char* code : {"if (::getpgid(pid) == group)", "::kill(-group, SIGKILL);", "killpg(group, 9);",
                           "long pgrp = 0;", "if (stat->group == leader)", "const pid_t g = ::getpgrp();",
                           "auto group = job.group();"}) {
    EXPECT_TRUE(reads_a_process_group(code)) << code;
  }
  for (const char* code : {"job.members()", "::kill(pid, SIGTERM);", "setpgid(0, 0);", "job.open_group();"}) {
    EXPECT_FALSE(reads_a_process_group(code)) << code;
  }
  for (const char* code : {"::getsid(pid)", "if (stat->session == self->session)", "\"\\nNSsid:\"",
                           "getrlimit(RLIMIT_RTTIME, &own)", "with_tail(\"/cmdline\")",
                           "read_process_file(process / \"cmdline\")", "carries_mark_of_job(pid, m)",
                           "auto given = own_hard_limit(given_mark_limit);", "for (int resource : {mark_limit, given_mark_limit})",
                           "for (const auto& value : hard_marks_of(pid).values)"}) {
    EXPECT_TRUE(reads_a_claim(code)) << code;
  }
  for (const char* code : {"slot.entry->session == session", "job.members()", "read_proc_stat(pid)->start_time"}) {
    EXPECT_FALSE(reads_a_claim(code)) << code;
  }
}

// A process group has no handle: its number is free again once its last process is gone, and the
// next process to lead a group may take it; any process of the session may join it or leave it.
// So a group is signalled by its number only where the kernel gives no pidfds to hold its
// processes by one at a time. Each function of the shipped sources that does is listed here with
// why; a new one fails this test.
const std::map<std::string, std::string> group_killers_by_number = {
    {"platform/scheduled_tasks.cpp:freeze_group",
     "without pidfds: stops a task instance's group by its number (StoppedGroup holds each process otherwise)"},
    {"platform/scheduled_tasks.cpp:end_group_by_number",
     "without pidfds: kills or lets go on that group by its number once it is frozen and judged the principal's, "
     "and only while its leader is the instance's host's child, judged before the stop and again before the kill "
     "(a number come round to another group's leader is left be)"},
};

// Whether code signals a process group by its number: kill with a negative or zero id (however
// spaced, also `0 - id`), killpg, the raw system call, kill taken by its address (what it is then
// sent cannot be read), or kill beside a negative id kept in a name first.
bool signals_a_group_by_number(const std::string& code) {
  if (code.find("kill") == std::string::npos) return false;
  static const std::regex by_number(
      R"((^|[^\w.>])(kill\s*\(\s*(-|0\s*[,-])|killpg\s*\(|SYS_kill\b|__NR_kill\b)|(^|[^&])&\s*(::)?kill\s*[;,)])");
  static const std::regex negative_kept(R"(=\s*(-|0\s*-)\s*[A-Za-z_])");
  static const std::regex kill_call(R"((^|[^\w.>])kill\s*\()");
  return std::regex_search(code, by_number) ||
         (std::regex_search(code, negative_kept) && std::regex_search(code, kill_call));
}

// Every function that signals a process by its number (kill, tgkill, sigqueue), with why the
// number names the process meant when the signal is sent. Held processes are signalled through a
// pidfd (platform::HeldProcess, platform::Process::kill), which no number that came round reaches.
const std::map<std::string, std::string> process_killers_by_number = {
    {"platform/process_facts.cpp:signal",
     "HeldProcess without pidfds, under /proc of this namespace's own: the start it was held with is checked "
     "right before the signal"},
    {"platform/process.cpp:process_runs_by_own_id", "signal 0 only asks whether the id is taken; nothing is sent"},
    {"platform/process.cpp:process_alive",
     "signal 0 only asks whether the id is taken when /proc could not be read; nothing is sent"},
    {"platform/process.cpp:sweep_own_children",
     "a keeper's unreaped children: each id names that child until this process reaps it"},
    {"platform/process.cpp:kill", "Process::kill without a pidfd (no pidfds): the child is unreaped, so its id is its own"},
    {"platform/process.cpp:kill_what_the_holder_left",
     "without pidfds only: each process was judged by the gate just before (no better hold exists there)"},
    {"platform/process.cpp:end_below_the_held_keepers",
     "without pidfds only: each process was found below a held keeper and its start read again just before; a "
     "keeper named by id, while it shows the start it was held with"},
    {"platform/process.cpp:remove_abandoned_cgroups", "signal 0 only asks whether a holder's id is taken"},
    {"platform/process.cpp:start_group_leader", "the forked leader, an unreaped child of this process"},
    {"platform/process.cpp:signal_exact", "without pidfds only: its start time is checked right before"},
    {"platform/process.cpp:close_group", "the job's leader, an unreaped child of this process"},
    {"platform/process.cpp:collect_members", "the job's keepers, unreaped children of this process"},
    {"platform/process.cpp:signal_all", "the job's keepers, unreaped children of this process"},
    {"platform/scheduled_tasks.cpp:finish_output_pump", "the output pump, an unreaped child of this process"},
    {"it-helper/realsys.cpp:clean_user_files_as",
     "the clean-up child it forked, an unreaped child of this process (reaped right after)"},
};

// Whether code signals one process by its number.
bool signals_a_process_by_number(const std::string& code) {
  static const std::regex by_number(R"((^|[^\w.>])(kill\s*\(\s*[^-0\s)]|tgkill\s*\(|sigqueue\s*\())");
  return (code.find("kill") != std::string::npos || code.find("sigqueue") != std::string::npos) &&
         std::regex_search(code, by_number);
}

TEST(KillsByNumber, NoProcessGroupIsSignalledByItsNumberButWherePidfdsAreMissing) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, signals_a_group_by_number), group_killers_by_number,
      " signals a process group by its number, which may have come round to another group or hold a process that "
      "joined it: hold each process by a pidfd, judge it, and signal it through the pidfd (platform::StoppedGroup), "
      "or list it with why",
      " is listed but no longer signals a group by its number"));
}

TEST(KillsByNumber, EveryProcessSignalledByItsNumberIsListedWithWhyTheNumberNamesIt) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, signals_a_process_by_number), process_killers_by_number,
      " signals a process by its number, which may name another process once the first is reaped: signal it through "
      "a pidfd (platform::HeldProcess, platform::Process::kill), or list it with why the number is its own",
      " is listed but no longer signals a process by its number"));
}

TEST(KillsByNumber, TheReadingsTellAGroupsNumberFromAProcesssAndFromAPidfd) {
  for (const char* code : {"::kill(-group_here, SIGKILL);", "kill(-g, 9);", "::killpg(group, SIGTERM);",
                           "::kill(0, SIGTERM);", "syscall(SYS_kill, -g, 9);"})
    EXPECT_TRUE(signals_a_group_by_number(code)) << code;
  for (const char* code : {"::kill(pid, SIGKILL);", "(void)host->kill();", "held.signal(SIGKILL);",
                           "::syscall(SYS_pidfd_send_signal, fd, 9, nullptr, 0);"})
    EXPECT_FALSE(signals_a_group_by_number(code)) << code;
  for (const char* code : {"::kill(pid, SIGKILL);", "kill(engine_.pid(), SIGHUP)", "::tgkill(p, t, 9);",
                           "sigqueue(pid, SIGUSR1, value);"})
    EXPECT_TRUE(signals_a_process_by_number(code)) << code;
  for (const char* code : {"(void)child.kill();", "process_->kill();", "std::size_t StoppedGroup::kill() {", "::kill(-group, 9);", "::kill(0, 9);",
                           "held->signal(SIGTERM);"})
    EXPECT_FALSE(signals_a_process_by_number(code)) << code;
}


// A group signalled by its number is seen however it is written: a space before the parenthesis,
// an id made by subtraction, the system call's other name, kill through a pointer, a negative id
// kept in a name first, a call split over lines.
TEST(KillsByNumber, AGroupSignalledByItsNumberWrittenAnotherWayIsFound) {
  EXPECT_TRUE(signals_a_group_by_number("::kill(\n      -group_here,\n      SIGKILL);")) << "split over lines";
  const char* unseen[] = {
      "::kill (-group_here, SIGKILL);",
      "::kill(0 - group_here, SIGKILL);",
      "::syscall(__NR_kill, -group_here, SIGKILL);",
      "auto send = &::kill;\nsend(-group_here, SIGKILL);",
  };
  for (const char* code : unseen)
    EXPECT_TRUE(signals_a_group_by_number(code) || signals_a_process_by_number(code)) << "seen by neither: " << code;
  const char* as_a_process = "const pid_t whole_group = -group_here;\n::kill(whole_group, SIGKILL);";
  EXPECT_TRUE(signals_a_group_by_number(as_a_process)) << "read as one process signalled by its number: " << as_a_process;
}

// A process another process traces takes no stop its tracer passes on: a function that stops
// processes and waits until they show stopped would wait out its whole bound for such a one. So
// each function that sends SIGSTOP asks whether what it waits for is traced (process_is_traced,
// HeldProcess::traced, or stop_again_if_woken, which asks it), or is listed here with why it waits
// for no stop.
const std::map<std::string, std::string> stops_waiting_for_none = {
    {"host/update/boot_task.cpp:kill_found_process",
     "waits for no stop: the stop only keeps the process from binding more while its names are read, and the "
     "kill follows at once"},
};

TEST(StopWaits, EveryFunctionThatStopsProcessesPassesOverTracedOnesInItsWait) {
  const auto functions = quelby::testing::flagged_functions(
      QUELBY_TREE, quelby::testing::shipped_folders,
      quelby::testing::top_level_functions,
      [](const std::string& code) { return code.find("SIGSTOP") != std::string::npos; }, {"traced(", "stop_again_if_woken("});
  // The reading finds the two places known to stop processes and wait for them.
  EXPECT_TRUE(functions.found.contains("platform/process_facts.cpp:stop") &&
              functions.found.contains("platform/scheduled_tasks.cpp:freeze_group"))
      << ::testing::PrintToString(functions.found);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      functions.unchecked, stops_waiting_for_none,
      " stops processes without asking whether each is traced (its tracer may pass the stop on, and a wait for it "
      "then runs out its bound)",
      " is listed but no longer stops processes unasked"));
}

// Ending a group of programs (a task instance's group, a job of the service manager, the command
// runner, the Cell or anyone else) kills processes that may have bound pipe names in their
// account's pipe folder, and a socket's name outlives its last holder there (on Windows a pipe goes
// with its server): every such end notes the folder before the programs start and sweeps it once
// they ended. So each function that ends a group (by its number, through a stopped group, by its
// control group's kill, a job's programs killed from outside its own end, or a job letting its
// group go) sweeps, directly or through what it calls, or is called only from functions that do; a
// new end that skips the sweep fails here. The stop's own code, whose callers are judged, is listed
// with why and with what it still does.
struct JudgedAtItsCallers {
  std::string why;
  std::string still;
};
const std::map<std::string, JudgedAtItsCallers> group_kills_judged_at_their_callers = {
    {"platform/process_facts.cpp:stop",
     {"the group's stop itself: the functions that take a stopped group end it", "signal(SIGSTOP)"}},
};

// A group killed by its number or through a stopped group, a control group ended whole, a job's
// programs killed by a caller of signal_all rather than by the job's end, or (in the job's own code)
// the job's group let go.
bool kills_a_group(const std::string& key, const std::string& code) {
  static const std::regex job_killed_from_outside(R"((\.|->)\s*signal_all\s*\(\s*(SIGKILL|9)\b)");
  const bool cgroup_killed = code.find("cgroup.kill") != std::string::npos && code.find("O_WRONLY") != std::string::npos;
  const bool group_let_go = key.starts_with("platform/process.cpp:") && !key.ends_with(":close_group") &&
                            code.find("close_group(") != std::string::npos;
  return (signals_a_group_by_number(code) && code.find("SIGKILL") != std::string::npos) ||
         code.find("StoppedGroup::stop(") != std::string::npos || cgroup_killed || group_let_go ||
         (code.find("signal_all") != std::string::npos && std::regex_search(code, job_killed_from_outside));
}

// Whether `name` is called in `code` by its bare name (not as another object's member).
bool calls(const std::string& code, const std::string& name) {
  if (code.find(name) == std::string::npos) return false;
  const std::regex call("(^|[^\\w.>:])" + name + "\\s*\\(");
  return std::regex_search(code, call);
}

// The functions (by "<file>:<function>") that reach `reached` (a call's text): it is in their code,
// or in that of a function of the same file they call by its name, however deep (names are matched
// within a file only, so a common name elsewhere lends nothing).
std::set<std::string> functions_reaching(const std::map<std::string, std::string>& functions, const std::string& reached) {
  auto file_of = [](const std::string& key) { return key.substr(0, key.rfind(':')); };
  auto name_of = [](const std::string& key) { return key.substr(key.rfind(':') + 1); };
  std::set<std::string> reaching;
  for (const auto& [key, code] : functions)
    if (code.find(reached) != std::string::npos) reaching.insert(key);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [key, code] : functions) {
      if (reaching.contains(key)) continue;
      const bool reaches = std::ranges::any_of(reaching, [&](const std::string& other) {
        return file_of(other) == file_of(key) && calls(code, name_of(other));
      });
      if (!reaches) continue;
      reaching.insert(key);
      grew = true;
    }
  }
  return reaching;
}

// The functions that sweep: the note's sweep is called in them, or in what they call.
std::set<std::string> sweeping_functions(const std::map<std::string, std::string>& functions) {
  return functions_reaching(functions, "remove_unheld_pipes_new_since(");
}

// The group killers among `functions` (by "<file>:<function>") that neither sweep nor are called
// only by functions that sweep, each with what is wrong.
std::map<std::string, std::string> group_ends_without_the_sweep(const std::map<std::string, std::string>& functions) {
  const std::set<std::string> sweeping = sweeping_functions(functions);
  std::map<std::string, std::string> unswept;
  for (const auto& [key, code] : functions) {
    if (!kills_a_group(key, code) || group_kills_judged_at_their_callers.contains(key)) continue;
    if (sweeping.contains(key)) continue;
    const std::string name = key.substr(key.rfind(':') + 1);
    std::vector<std::string> callers, unswept_callers;
    for (const auto& [other, other_code] : functions) {
      if (other == key || !calls(other_code, name)) continue;
      callers.push_back(other);
      if (!sweeping.contains(other)) unswept_callers.push_back(other);
    }
    if (callers.empty())
      unswept[key] = "ends a group of programs and sweeps no pipe folder, and nothing that sweeps calls it";
    else if (!unswept_callers.empty())
      unswept[key] = "ends a group of programs and is called by " + ::testing::PrintToString(unswept_callers) +
                     ", which sweep no pipe folder";
  }
  return unswept;
}

TEST(GroupEnds, EveryEndOfAGroupOfProgramsSweepsThePipeNamesItsMembersLeft) {
  std::map<std::string, std::string> functions;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, quelby::testing::shipped_folders, [&](const std::string& relative, const fs::path& file) {
        for (const auto& function : quelby::testing::top_level_functions(file))
          functions[relative + ":" + function.name] += function.code;
      });
  std::set<std::string> killers;
  for (const auto& [key, code] : functions)
    if (kills_a_group(key, code) && !group_kills_judged_at_their_callers.contains(key)) killers.insert(key);
  // The reading finds the ends it knows: a task's group through pidfds and by its number, a job's
  // end and its let-go, the control group's kill.
  for (const char* known :
       {"platform/scheduled_tasks.cpp:end_group_of", "platform/scheduled_tasks.cpp:end_group_by_number",
        "platform/process.cpp:terminate", "platform/process.cpp:let_go", "platform/process.cpp:signal_all"})
    EXPECT_TRUE(killers.contains(known)) << "the reading no longer finds " << known << ": "
                                         << ::testing::PrintToString(killers);
  const auto unswept = group_ends_without_the_sweep(functions);
  EXPECT_TRUE(unswept.empty()) << "an end of a group of programs that leaves the pipe names its members bound: note "
                                  "the folder before they start (note_pipe_folder, as a job's start does) and sweep "
                                  "it once they ended (remove_unheld_pipes_new_since, as a job's end does), or end "
                                  "them through platform::Job: "
                               << ::testing::PrintToString(unswept);
  const auto gone = quelby::testing::listed_functions_without(
      QUELBY_TREE, group_kills_judged_at_their_callers, [](const JudgedAtItsCallers& entry) { return entry.still; });
  EXPECT_TRUE(gone.empty()) << "listed as a group's stop judged at its callers, and no longer stopping the group: "
                            << ::testing::PrintToString(gone);
}

TEST(GroupEnds, TheReadingTellsAnEndThatSweepsFromOneThatDoesNot) {
  const std::string sweeping =
      "void end_instance_group(pid_t g, uid_t a) {\n  const auto note = note_pipe_folder(a);\n"
      "  if (end_by_number(g, a)) remove_unheld_pipes_new_since(note, until);\n}\n";
  const std::string by_number = "bool end_by_number(pid_t g, uid_t a) {\n  ::kill(-g, SIGKILL);\n  return true;\n}\n";
  const std::string held = "bool end_held(pid_t g, uid_t a) {\n  auto s = StoppedGroup::stop(g, a, until);\n"
                           "  s->kill();\n  return true;\n}\n";
  EXPECT_TRUE(group_ends_without_the_sweep({{"a.cpp:end_instance_group", sweeping}, {"a.cpp:end_by_number", by_number}})
                  .empty());
  EXPECT_EQ(group_ends_without_the_sweep({{"a.cpp:end_held", held}}).size(), 1u) << "an end nothing calls";
  EXPECT_EQ(group_ends_without_the_sweep({{"a.cpp:end_instance_group", sweeping},
                                          {"a.cpp:end_by_number", by_number},
                                          {"a.cpp:end_quickly", "void end_quickly(pid_t g) { end_by_number(g, 0); }\n"}})
                .count("a.cpp:end_by_number"),
            1u)
      << "a caller that skips the sweep";
  // A sweep reached through what a function calls counts, however deep.
  EXPECT_TRUE(group_ends_without_the_sweep({{"platform/process.cpp:terminate", "{ signal_all(SIGKILL);\n close_group(); "
                                                                              "sweep_left(); }\n"},
                                            {"platform/process.cpp:sweep_left", "{ sweep_each(); }\n"},
                                            {"platform/process.cpp:sweep_each", "{ remove_unheld_pipes_new_since(n, u); }\n"}})
                  .empty());
  EXPECT_EQ(group_ends_without_the_sweep({{"platform/process.cpp:let_go_quietly", "{ close_group(); }\n"}}).size(), 1u)
      << "a job's group let go without the sweep";
  EXPECT_FALSE(kills_a_group("a.cpp:f", "::kill(-group_here, SIGCONT);"));
  EXPECT_FALSE(kills_a_group("a.cpp:f", "::kill(pid, SIGKILL);"));
  EXPECT_FALSE(kills_a_group("a.cpp:f", "(void)job.terminate();")) << "a job's own end sweeps";
  EXPECT_FALSE(kills_a_group("a.cpp:f", "if (::access((f + \"/cgroup.kill\").c_str(), W_OK) == 0) {"))
      << "a look whether a control group could be killed";
  for (const char* code : {"(void)job.signal_all(SIGKILL);", "job_->signal_all(9);",
                           "int fd = ::open((g + \"/cgroup.kill\").c_str(), O_WRONLY | O_CLOEXEC);"})
    EXPECT_TRUE(kills_a_group("host/x.cpp:f", code)) << code;
}

// A SIGCONT undoes a stop, and any process of the account may send one, a member of the very tree
// being stopped among them (a debugger, a shell's job control, a test that wakes its workers): a
// member woken between its stop and the kill forks on until the kill reaches it. So each function of
// the shipped sources and of the test launcher that stops processes (SIGSTOP, SIGTSTP, a control
// group's freeze) looks again before the kill, stopping again through its hold what no longer shows
// stopped (platform::stop_again_if_woken, in its own code or in a function of its file it calls)
// until all hold still, or is listed here with why and with what it still does.
struct StopWithoutTheHeldRestop {
  std::string why;
  std::string still;
};
const std::map<std::string, StopWithoutTheHeldRestop> stops_not_restopped_through_a_hold = {
    {"platform/scheduled_tasks.cpp:freeze_group",
     {"without pidfds there is no hold: the group's stop is sent again by its number at each look that finds a "
      "member running, until none runs or the wait's bound",
      "    pause_for(std::chrono::milliseconds(1));\n    ::kill(-group_here, SIGSTOP);"}},
    {"host/update/boot_task.cpp:kill_found_process",
     {"one process, not a tree: the kill follows the read of its pipe names at once, and a SIGCONT between "
      "lets it bind only what that read misses",
      "held.signal(SIGKILL)"}},
};

// Whether code stops processes.
bool stops_processes(const std::string& code) {
  for (const char* form : {"SIGSTOP", "SIGTSTP", "cgroup.freeze"})
    if (code.find(form) != std::string::npos) return true;
  return false;
}

// The functions of the shipped sources and of the test launcher, by "<file>:<function>".
std::map<std::string, std::string> functions_of_stops_reading() {
  std::map<std::string, std::string> functions;
  const auto note = [&](const std::string& relative, const fs::path& file) {
    for (const auto& function : quelby::testing::top_level_functions(file)) functions[relative + ":" + function.name] += function.code;
  };
  quelby::testing::for_each_shipped_source(QUELBY_TREE, quelby::testing::shipped_folders, note);
  quelby::testing::for_each_shipped_source(QUELBY_TREE, {"testing/test_launcher"}, note);
  return functions;
}

// Of `functions`, those that stop processes and reach no held restop.
std::set<std::string> stops_without_the_restop(const std::map<std::string, std::string>& functions) {
  const std::set<std::string> restopping = functions_reaching(functions, "stop_again_if_woken(");
  std::set<std::string> found;
  for (const auto& [key, code] : functions)
    if (stops_processes(code) && !restopping.contains(key)) found.insert(key);
  return found;
}

TEST(StopWaits, EveryFunctionThatStopsProcessesBeforeTheKillStopsAgainWhatAContinueWoke) {
  const auto functions = functions_of_stops_reading();
  std::set<std::string> stopping;
  for (const auto& [key, code] : functions)
    if (stops_processes(code)) stopping.insert(key);
  // The reading finds the places known to stop a tree or a group before they kill it.
  for (const char* known : {"platform/process_facts.cpp:stop", "platform/scheduled_tasks.cpp:freeze_group",
                            "testing/test_launcher/test_launcher_main.cpp:stop_what_is_left"})
    EXPECT_TRUE(stopping.contains(known)) << "the reading no longer finds " << known << ": " << ::testing::PrintToString(stopping);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      stops_without_the_restop(functions), stops_not_restopped_through_a_hold,
      " stops processes and kills them without looking again for one a SIGCONT woke (from a member of the tree "
      "itself, say), which forks on until the kill reaches it: look again until every one holds still, stopping "
      "again through its hold what no longer shows stopped (platform::stop_again_if_woken), or list it with why",
      " is listed but no longer stops processes, or now stops again through a hold what a SIGCONT woke"));
  const auto gone = quelby::testing::listed_functions_without(
      QUELBY_TREE, stops_not_restopped_through_a_hold, [](const StopWithoutTheHeldRestop& entry) { return entry.still; });
  EXPECT_TRUE(gone.empty()) << "listed stops that no longer do what their entry says: " << ::testing::PrintToString(gone);
}

// The launcher's end of a test's tree races its runner's own kill, and on a loaded machine a
// process of plain priority has a fraction of a processor for it: every function of the launcher
// that kills processes raises its priority first (setpriority, in its own code or in a function of
// its file it calls), or the runner came to its limit first and ended the tree one process at a
// time, for minutes.
std::set<std::string> launcher_kills_at_plain_priority(const std::map<std::string, std::string>& functions) {
  const std::set<std::string> raising = functions_reaching(functions, "setpriority(");
  std::set<std::string> found;
  for (const auto& [key, code] : functions)
    if (key.starts_with("testing/test_launcher/test_launcher_main.cpp:") && code.find("SIGKILL") != std::string::npos &&
        !raising.contains(key))
      found.insert(key);
  return found;
}

TEST(TreeEnds, EveryKillOfTheLaunchersTreeRunsAtARaisedPriority) {
  const auto functions = functions_of_stops_reading();
  EXPECT_TRUE(functions.contains("testing/test_launcher/test_launcher_main.cpp:end_what_is_left"))
      << "the reading no longer finds the launcher's end of what is left";
  const auto found = launcher_kills_at_plain_priority(functions);
  EXPECT_TRUE(found.empty()) << "these kill what a test left at the priority the launcher had, and on a loaded machine do "
                                "not end a crowd before the runner's own kill: raise the priority first (setpriority): "
                             << ::testing::PrintToString(found);
  const std::string plain = "std::size_t end_all() {\n  kill_each(SIGKILL);\n}\n";
  const std::string raised = "std::size_t end_all() {\n  raise_first();\n  kill_each(SIGKILL);\n}\n";
  const std::string raise = "void raise_first() {\n  (void)::setpriority(PRIO_PROCESS, 0, -15);\n}\n";
  const std::string key = "testing/test_launcher/test_launcher_main.cpp:";
  EXPECT_EQ(launcher_kills_at_plain_priority({{key + "end_all", plain}}), std::set<std::string>{key + "end_all"});
  EXPECT_TRUE(launcher_kills_at_plain_priority({{key + "end_all", raised}, {key + "raise_first", raise}}).empty())
      << "a raise reached through a function of the same file";
}

TEST(StopWaits, TheReadingTellsAStopThatLooksAgainFromOneThatDoesNot) {
  const std::string restop = "bool hold_still(const Found& found) {\n  return stop_again_if_woken(*held);\n}\n";
  const std::string stop_then_kill = "void end_tree(Found& found) {\n  signal_each(found, SIGSTOP);\n  kill_each(found);\n}\n";
  const std::string stop_looking_again =
      "void end_tree(Found& found) {\n  signal_each(found, SIGSTOP);\n  while (!hold_still(found)) pause();\n}\n";
  EXPECT_EQ(stops_without_the_restop({{"a.cpp:end_tree", stop_then_kill}}), std::set<std::string>{"a.cpp:end_tree"});
  EXPECT_TRUE(stops_without_the_restop({{"a.cpp:end_tree", stop_looking_again}, {"a.cpp:hold_still", restop}}).empty())
      << "a restop reached through a function of the same file";
  EXPECT_EQ(stops_without_the_restop({{"a.cpp:end_tree", stop_looking_again}, {"b.cpp:hold_still", restop}}),
            std::set<std::string>{"a.cpp:end_tree"})
      << "a function of that name in another file lends no restop";
  for (const char* code : {"(void)held.signal(SIGSTOP);", "::kill(-group_here, SIGSTOP);", "::kill(pid, SIGTSTP);",
                           "write_text(folder / \"cgroup.freeze\", \"1\");"})
    EXPECT_TRUE(stops_processes(code)) << code;
  for (const char* code : {"(void)held.signal(SIGCONT);", "::kill(pid, SIGKILL);"}) EXPECT_FALSE(stops_processes(code)) << code;
}

}  // namespace
