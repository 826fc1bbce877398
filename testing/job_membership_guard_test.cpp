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
#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace {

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
    {"sorvaned/internal/dataplane.cpp",
     "asks whether the engine's job has started; the engine is signalled by its pid"},
};

// What reads a process group or signals one.
bool reads_a_process_group(const std::string& code) {
  for (const char* form : {"getpgid(", "getpgrp(", "kill(-", "killpg(", "pgrp", "->group ==", ".group ==", ".group()", "->group()"}) {
    if (code.find(form) != std::string::npos) return true;
  }
  return false;
}

TEST(JobMembership, EveryPlaceThatReadsOrSignalsAProcessGroupIsListed) {
  const auto [unlisted, listed_unused, read] = quelby::testing::compare_listed_files(
      QUELBY_TREE, {"host", "platform", "it-helper", "sorvaned", "publisher", "panestream-helper", "consent-prompt"},
      group_readers, reads_a_process_group);
  EXPECT_GE(read, 50u) << "the guard found too few sources to be reading the tree";
  EXPECT_TRUE(unlisted.empty()) << "a place that reads or signals a process group, which any process of the session "
                                   "may join, not yet listed with why that counts no stranger as a job's: "
                                << ::testing::PrintToString(unlisted);
  EXPECT_TRUE(listed_unused.empty()) << "listed but no longer reading a process group: "
                                     << ::testing::PrintToString(listed_unused);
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
    {"platform/process.cpp:own_rttime_hard_limit", "this process's own limit, whose range its jobs' marks are carved from"},
    {"platform/process.cpp:take_job_mark", "a keeper lowers its limit to its job's mark before it starts the program"},
    {"platform/process.cpp:rttime_hard_limit_of", "reads another process's limit for the two checks below"},
    {"platform/process.cpp:carries_job_mark",
     "only which ended children of ours to reap: one below our own limit came from some job"},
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
    {"platform/scheduled_tasks.cpp:for_each_group_member",
     "the processes of a task instance's group, led by its host's job leader in the host's own session"},
    {"platform/scheduled_tasks.cpp:freeze_group", "stops that group before its owners are checked"},
    {"platform/scheduled_tasks.cpp:group_runs_as",
     "whether every process of that group (its leader among them) runs as the principal"},
    {"platform/scheduled_tasks.cpp:sockets_held_by_group",
     "the pipes that group serves, removed when the instance is ended, as a pipe goes with its server"},
    {"platform/scheduled_tasks.cpp:end_task",
     "kills that group only while its leader leads it and every process in it is the principal's; the host "
     "then ends the whole job by descent"},
};

bool reads_a_claim(const std::string& code) {
  for (const char* form : {"getpgid(", "getpgrp(", "kill(-", "killpg(", "pgrp", "stat->group", "getsid(",
                           "stat->session", "NSsid", "RLIMIT_RTTIME", "Max realtime timeout", "carries_mark_of_job(",
                           "carries_job_mark(", "is_orphan_of_lost_keeper(", "/cmdline", "for_each_group_member("}) {
    if (code.find(form) != std::string::npos) return true;
  }
  return false;
}

TEST(JobMembership, EveryFunctionThatReadsWhatAProcessSaysOfItselfIsListed) {
  const auto flagged = quelby::testing::flagged_functions(
      QUELBY_TREE, {"host", "platform", "it-helper", "sorvaned", "publisher", "panestream-helper", "consent-prompt"},
      quelby::testing::top_level_functions, reads_a_claim, {});
  std::set<std::string> unlisted, listed_unused;
  for (const auto& key : flagged.found) {
    if (!claim_readers.contains(key)) unlisted.insert(key);
  }
  for (const auto& [key, why] : claim_readers) {
    if (!flagged.found.contains(key)) listed_unused.insert(key);
  }
  EXPECT_TRUE(unlisted.empty()) << "a function that reads a process's group, session, limits or command line, "
                                   "each a claim the process makes of itself, not yet listed with what it decides: "
                                << ::testing::PrintToString(unlisted);
  EXPECT_TRUE(listed_unused.empty()) << "listed but no longer reading such a claim: "
                                     << ::testing::PrintToString(listed_unused);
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
                           "getrlimit(RLIMIT_RTTIME, &own)", "with_tail(\"/cmdline\")", "carries_mark_of_job(pid, m)"}) {
    EXPECT_TRUE(reads_a_claim(code)) << code;
  }
  for (const char* code : {"slot.entry->session == session", "job.members()", "read_proc_stat(pid)->start_time"}) {
    EXPECT_FALSE(reads_a_claim(code)) << code;
  }
}

}  // namespace
