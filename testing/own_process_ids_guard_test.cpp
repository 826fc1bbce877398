// In a PID namespace whose /proc is an outer one, getpid() names another process in /proc (the
// namespace's first is 1 there, the machine's first process in the table); in one with a /proc of
// its own the same id names another process in every other namespace. What names this process to
// another one (a file, a mark, a name, a record) or is compared with ids read from /proc takes the
// process as the table shows it (platform::this_process_as_proc_shows_it, with its namespace where a
// tag carries it), its parent among /proc's ids is platform::proc_table_view().parent, and an id
// read from /proc reaches the kernel (kill, waitpid, pidfd_open) through platform::own_id_of_shown.
// This test reads the shipped sources and fails when a function asks getpid() (or
// platform::current_process_id(), which answers it), or asks getppid() where it reads /proc, and is
// not listed here with why that id is right where it goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether a function asks for getpid()'s id.
bool asks_getpids_id(const std::string& code) {
  if (code.find("getpid") == std::string::npos && code.find("current_process_id") == std::string::npos) return false;
  static const std::regex asked(R"((^|[^\w])(getpid|current_process_id)\(\))");
  return std::regex_search(code, asked);
}

// Each "<file>:<function>" that asks, with why getpid()'s id is right there: compared only with
// getpid() again (a forked child told from its parent), handed to the kernel (which takes ids of the
// caller's namespace), handed to a child of this process's namespace, or the fallback where /proc
// cannot be read.
const std::map<std::string, std::string> listed = {
    {"platform/process.cpp:current_process_id", "the id itself"},
    // What is kept once a process is keyed by platform::this_process_key(), the id with its PID
    // namespace, never by getpid() alone: a child forked into a namespace of its own by the first
    // process of another has its parent's id there, 1 (this process's view of itself, its time
    // namespace's offset, its job marks and its sweep once a process all went to such a child).
    {"platform/process_facts.cpp:this_process_key",
     "the key itself: the id with the PID namespace and the number a fork wipes, which no two processes running "
     "share"},
    {"platform/process_facts.cpp:key_of_what_is_kept",
     "the key of this process's own caches: the id and the number a fork wipes, with the PID namespace "
     "(this_process_key) for id 1 alone, the one id a forked child shares with its parent (each the first of a "
     "namespace)"},
    // Compared only with getpid() again, and forgotten in every forked child by a fork handler: a
    // forked child (an id of its own, or its parent's in a namespace of its own) is told from its parent.
    {"platform/process_facts.cpp:this_pid_namespace",
     "a pidfd of this process, opened by the kernel's own id, for the namespace it is in where /proc cannot tell it"},
    {"platform/process_facts.cpp:read_this_process",
     "a pidfd of this process for its number, opened by the kernel's own id (read again in a forked child)"},
    {"platform/process.cpp:adopts_orphans",
     "compared with the getpid() make_subreaper stored, which the fork handler forgets in every forked child: a "
     "forked child adopts none, whatever its id"},
    {"platform/process.cpp:make_subreaper", "stores getpid() for adopts_orphans, and for nothing else"},
    {"platform/process.cpp:launch",
     "the holder's id for the keeper it forks to open a pidfd of (checked against getppid()): both are the kernel's "
     "calls of this namespace"},
    // The fallback where /proc cannot be read: there is no other id, and no reader of /proc.
    {"platform/process_facts.cpp:this_process_id_as_proc_shows_it", "without /proc"},
    {"platform/process_facts.cpp:proc_table_view", "without /proc, and where /proc is this namespace's own"},
    {"platform/abandoned_files.cpp:temporary_writer_tag", "without /proc"},
    {"platform/power_requests.cpp:save", "without /proc"},
    // Handed to the kernel, or to a child in this process's namespace that asks the kernel.
    {"platform/process.cpp:start_group_leader", "compared in the forked leader with getppid(), the kernel's id"},
    {"host/packs/voice_supervisor.cpp:start_child",
     "handed to the bundle, a child of this process in its PID namespace, as the parent id the kernel gives it"},
    // A number or a text no process reads as a process.
    {"platform/process.cpp:claim_holder_slice", "spreads holders over the slices by their ids"},
    {"host/shell/setup_hook.cpp:setup_app", "spreads the first automatic update of processes over time by their ids"},
    {"host/foundation/app_log.cpp:log_line", "the id at the head of a line of this process's own log, for people"},
    {"platform/data_protection.cpp:load_or_create_key",
     "an unusable key set aside for whoever puts it right, never swept; its temporary carries the tag"},
    {"platform/process.cpp:tell_keeper_began",
     "a keeper opens a pidfd of itself, which takes this namespace's id; the id goes nowhere else"},
    {"platform/process.cpp:make_job_cgroup",
     "a job's control group, judged by the holder's PID namespace's ids (remove_abandoned_cgroups asks the kernel)"},
    {"platform/process.cpp:remove_abandoned_cgroups",
     "tells this process's own job groups, which make_job_cgroup names by the same id in the same namespace"},
};

// How many times a text asks for getpid()'s id.
std::size_t askings_in(const std::string& code) {
  if (!asks_getpids_id(code)) return 0;
  static const std::regex asked(R"((^|[^\w])(getpid|current_process_id)\(\))");
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(code.begin(), code.end(), asked), std::sregex_iterator()));
}

// Each source that asks outside the functions the reading above takes (a member defined in its
// class, a lambda at namespace scope), with why.
const std::map<std::string, std::string> asked_outside_functions = {};

TEST(OwnProcessIds, TheReadingFindsEveryAskingOfGetpidsId) {
  EXPECT_TRUE(asks_getpids_id("  const pid_t self = ::getpid();\n"));
  EXPECT_TRUE(asks_getpids_id("  out << platform::current_process_id();\n"));
  EXPECT_TRUE(asks_getpids_id("  return name_for(getpid());\n"));
  EXPECT_FALSE(asks_getpids_id("  const pid_t self = platform::this_process_id_as_proc_shows_it();\n"));
  EXPECT_FALSE(asks_getpids_id("  if (::getppid() != parent) return;\n"));
  EXPECT_FALSE(asks_getpids_id("  auto tag = platform::temporary_writer_tag();\n"));
}

TEST(OwnProcessIds, EveryAskingOfGetpidsIdIsListedWithWhy) {
  const auto found = quelby::testing::shipped_functions_that(QUELBY_TREE, asks_getpids_id);
  EXPECT_GE(found.size(), 5u) << "the guard found too few places to be reading the tree";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, listed,
      " asks getpid()'s id, which in a PID namespace names another process in /proc and in other namespaces: name "
      "this process to others, and compare it with ids read from /proc, by platform::this_process_as_proc_shows_it "
      "(with its namespace), or list it with why getpid()'s id is right there",
      " is listed but no longer asks"));
}

// Whether a function asks getppid() and reads /proc too: the parent's id there is the table's
// (field 4 of /proc/self/stat), which under an outer namespace's /proc is not getppid()'s.
bool asks_the_parents_id_beside_proc(const std::string& code) {
  if (code.find("getppid") == std::string::npos || code.find("/proc") == std::string::npos) return false;
  static const std::regex asked(R"((^|[^\w])getppid\(\))");
  return std::regex_search(code, asked);
}

// Each that does, with why getppid()'s id is right there (none now: proc_table_view, which answers
// it where /proc cannot be read, names /proc through its own path builder).
const std::map<std::string, std::string> listed_beside_proc = {};

TEST(OwnProcessIds, EveryAskingOfTheParentsIdBesideProcIsListedWithWhy) {
  EXPECT_TRUE(asks_the_parents_id_beside_proc("  const pid_t heir = ::getppid();\n  ::open(\"/proc\", O_RDONLY);\n"));
  EXPECT_FALSE(asks_the_parents_id_beside_proc("  if (::getppid() != parent) return;\n"));
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::shipped_functions_that(QUELBY_TREE, asks_the_parents_id_beside_proc), listed_beside_proc,
      " asks getppid() and reads /proc: the parent among /proc's ids is platform::proc_table_view().parent, and an "
      "id read there reaches the kernel through platform::own_id_of_shown; or list it with why getppid()'s id is "
      "right there",
      " is listed but no longer asks"));
}

TEST(OwnProcessIds, NoSourceAsksOutsideTheFunctionsReadUnlisted) {
  std::set<std::string> outside;
  quelby::testing::for_each_shipped_source(
      fs::path(QUELBY_TREE), quelby::testing::shipped_folders,
      [&](const std::string& relative, const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::string code;
        for (std::string line; std::getline(in, line);) code += quelby::testing::code_of(line) + "\n";
        std::size_t in_functions = 0;
        for (const auto& function : quelby::testing::top_level_functions(file)) in_functions += askings_in(function.code);
        if (askings_in(code) > in_functions) outside.insert(relative);
      });
  EXPECT_TRUE(quelby::testing::found_as_listed(
      outside, asked_outside_functions,
      " asks getpid()'s id outside the functions this guard reads (a member defined in its class, a lambda): take "
      "platform::this_process_as_proc_shows_it there, or list it with why",
      " is listed but no longer asks there"));
}

// ---- /proc read by an id the kernel gave ------------------------------------------------------
//
// Under an outer namespace's /proc, the id fork(), waitpid(), getpid(), a control group's list or a
// started Process gives names another process in /proc (or none). A function that holds such an id
// and reads /proc by an id (builds "/proc/<id>" or calls one of the readers below, which each take
// /proc's id) turns it into /proc's first (platform::shown_id_of_own), or reads /proc by ids /proc
// gave it alone; either way it is listed here with how. An id that comes in as a parameter is its
// caller's to turn (the reader cannot tell where it came from): the readers named below take /proc's.

// The readers of /proc by an id: each takes the id /proc shows.
const std::vector<std::string> proc_readers_by_id = {
    "read_proc_stat",   "children_of",       "hard_marks_of",         "is_unheld_host",
    "carries_job_mark", "carries_mark_of_job", "is_orphan_of_lost_keeper", "parent_and_end",
    "left_by_the_holder", "process_alive",   "process_start_ticks",   "process_image_path",
    "process_working_folder", "process_account_uid", "process_creation_filetime", "holds_only_the_jobs",
    "signal_exact",     "process_holds_socket", "for_each_group_member", "group_runs_as",
    "process_runs_as",  "started_as_task_host_of", "read_stat_brief", "read_process_link",
    "walk_process_descriptors", "process_integrity_level"};

// Whether a function reads /proc by an id.
bool reads_proc_by_id(const std::string& code) {
  static const std::regex built(R"re(("/proc/"\s*\+|path\("/proc"\)\s*/|\bproc_path\(\s*[^0\s)]))re");
  if ((code.find("/proc") != std::string::npos || code.find("proc_path") != std::string::npos) &&
      std::regex_search(code, built))
    return true;
  static const std::regex called = [] {
    std::string words;
    for (const auto& reader : proc_readers_by_id) words += (words.empty() ? "" : "|") + reader;
    return std::regex(R"((^|[^\w.>])()" + words + R"()\()");
  }();
  return std::regex_search(code, called);
}

// Whether a function holds an id the kernel's calls give: a fork's, a reap's, its own, a control
// group's list, a started process's, a job's group or keepers, a socket's peer (SO_PEERCRED), or a
// window's process (_NET_WM_PID, what that process's own getpid() gave).
bool holds_a_kernel_id(const std::string& code) {
  static const std::regex given(
      R"re((^|[^\w])(fork|_Fork|fork_own_child|waitpid|wait_own_child|waitid|getpid|getppid|getpgid|getsid|cgroup_pids|window_process_id)\(|\bkeeper_pid_\b|\bpid_\b|\bgroup_\b|\.group\(\)|\.pid\(\)|(\.|->)members\(\)|\bkeepers\b|cgroup\.procs|\breceived\.value\b|\bSO_PEERCRED\b)re");
  return std::regex_search(code, given);
}

bool reads_proc_by_a_kernel_id(const std::string& code) { return reads_proc_by_id(code) && holds_a_kernel_id(code); }

// The calls that turn ids between the kernel's and /proc's.
const std::vector<std::string> id_conversions = {"shown_id_of_own(", "own_id_of_shown(", "pidfd_of_shown(",
                                                 "own_id_of_shown_below(", "shown_of_own_child(",
                                                 "shown_of_own_in_this_namespace(", "shown_of_owns_in_this_namespace(",
                                                 "proc_table_view(", "this_process_id_as_proc_shows_it(",
                                                 "this_process_as_proc_shows_it(", "HeldProcess::of_peer("};

// How the ids meet in a listed function, and the conversion it calls for that.
struct IdsMeet {
  std::string how;
  std::string by;

  operator std::string_view() const { return how; }
};

// Holds the shipped functions `reading` takes (at least `at_least` of them) against two lists: each
// that calls one of `conversions` is listed with how the ids meet and still calls the conversion
// named there, and each that calls none is listed with why its ids are right already (a converting
// one there fails as one that no longer does so).
void expect_as_listed(const std::function<bool(const std::string&)>& reading,
                      const std::vector<std::string>& conversions, std::size_t at_least,
                      const std::map<std::string, IdsMeet>& converting,
                      const std::map<std::string, std::string>& converting_none, std::string_view unlisted,
                      std::string_view unlisted_converting_none, std::string_view unused) {
  const auto flagged = quelby::testing::flagged_functions(fs::path(QUELBY_TREE), quelby::testing::shipped_folders,
                                                          quelby::testing::top_level_functions, reading, conversions);
  EXPECT_GE(flagged.found.size(), at_least) << "the guard found too few places to be reading the tree";
  EXPECT_TRUE(quelby::testing::found_as_listed(flagged.checked(), converting, unlisted,
                                               std::string(unused) + ", or converts nothing"));
  EXPECT_TRUE(quelby::testing::found_as_listed(flagged.unchecked, converting_none, unlisted_converting_none, unused));
  const auto unconverted =
      quelby::testing::listed_functions_without(QUELBY_TREE, converting, [](const IdsMeet& meet) { return meet.by; });
  EXPECT_TRUE(unconverted.empty()) << "listed with how the ids meet, and no longer calling the conversion named there: "
                                   << ::testing::PrintToString(unconverted);
}

// Each "<file>:<function>" that holds a kernel's id and reads /proc by an id, with how the ids meet.
const std::map<std::string, IdsMeet> listed_proc_readers = {
    {"platform/process.cpp:reap_adopted_orphans",
     {"reads /proc by the ids it lists; reaps by own_id_of_shown_below's (a child of this process's)",
      "own_id_of_shown_below("}},
    {"platform/process.cpp:try_wait",
     {"the keeper's fork() id through shown_of_own_child (a child of this process's)", "shown_of_own_child("}},
    {"platform/process.cpp:process_runs_by_own_id",
     {"the caller's id through shown_id_of_own; the kernel's wait and signal 0 take the caller's own",
      "shown_id_of_own("}},
    {"platform/process.cpp:holds_only_the_jobs",
     {"the control group's ids through shown_of_owns_in_this_namespace", "shown_of_owns_in_this_namespace("}},
    {"platform/process.cpp:collect_members",
     {"the leader's and keepers' ids through shown_of_own_child, the control group's through "
      "shown_of_owns_in_this_namespace",
      "shown_of_own_child("}},
    {"platform/process.cpp:signal_all",
     {"reads nothing by the kernel's ids: the members are /proc's, signalled by signal_exact through the table "
      "view's pidfd_of_shown",
      "proc_table_view("}},
    {"platform/scheduled_tasks.cpp:end_group_by_number",
     {"the record's group is /proc's; getpgid and kill take own_id_of_shown's", "own_id_of_shown("}},
    {"platform/scheduled_tasks.cpp:held_detached_halves",
     {"the attached half's fork() id through shown_id_of_own; its children are /proc's, held by of_shown",
      "shown_id_of_own("}},
    {"platform/scheduled_tasks.cpp:is_instance_host",
     {"the host's fork() id through shown_id_of_own", "shown_id_of_own("}},
    {"platform/process_facts.cpp:of_peer",
     {"the socket's peer read by the id its pidfd (SO_PEERPIDFD) shows, else by SO_PEERCRED's through "
      "shown_id_of_own; under an outer /proc with neither, not knowable",
      "shown_id_of_own("}},
    {"platform/service_manager.cpp:served_by_service_host",
     {"reads /proc by the id of the peer HeldProcess::of_peer holds; SO_PEERCRED's account only where /proc "
      "refuses the look; where the peer is not knowable, no host",
      "HeldProcess::of_peer("}},
};

// Of those, each that calls no conversion at all, with why its ids are /proc's already (none now:
// carries_job_mark tells the marks' holder by this_process_key, and reads by its caller's id).
const std::map<std::string, std::string> listed_without_conversion = {};

TEST(OwnProcessIds, TheReadingFindsEveryReadOfProcByAKernelsId) {
  for (const char* code : {"  auto stat = read_proc_stat(keeper_pid_);\n",
                           "  for (pid_t keeper : tracking_->keepers)\n    for (pid_t c : children_of(keeper)) {}\n",
                           "  const pid_t pid = fork();\n  std::ifstream(\"/proc/\" + std::to_string(pid) + \"/stat\");\n",
                           "  const pid_t child = ::waitpid(-1, &raw, 0);\n  read(proc_path(child, \"stat\").text);\n",
                           "  cgroup_pids(folder, in);\n  for (pid_t p : in) if (hard_marks_of(p).values[0]) {}\n",
                           "  const fs::path p = fs::path(\"/proc\") / std::to_string(job.group().value_or(0));\n",
                           "  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);\n"
                           "  fs::read_symlink(fs::path(\"/proc\") / std::to_string(peer.pid) / \"exe\");\n",
                           "  const std::uint32_t pid = desktop.window_process_id(window);\n"
                           "  auto level = platform::process_integrity_level(static_cast<pid_t>(pid));\n"})
    EXPECT_TRUE(reads_proc_by_a_kernel_id(code)) << code;
  for (const char* code : {"  auto stat = read_proc_stat(shown);\n",
                           "  const pid_t pid = fork();\n  std::ifstream(\"/proc/self/stat\");\n",
                           "  read(proc_path(0, \"status\").text);\n  ::getpid();\n",
                           "  for (pid_t p : children_of(view.self)) ::kill(p, 0);\n"})
    EXPECT_FALSE(reads_proc_by_a_kernel_id(code)) << code;
}

TEST(OwnProcessIds, EveryReadOfProcByAKernelsIdIsListedWithHowTheIdsMeet) {
  expect_as_listed(
      reads_proc_by_a_kernel_id, id_conversions, 5, listed_proc_readers, listed_without_conversion,
      " holds an id the kernel's calls give and reads /proc by an id: under an outer namespace's /proc the kernel's "
      "id names another process there. Read /proc by the id platform::shown_id_of_own gives (and signal, wait or "
      "open a pidfd by platform::own_id_of_shown's), then list it with how the ids meet",
      " reads /proc by an id beside an id of the kernel's and turns neither into the other "
      "(platform::shown_id_of_own, platform::own_id_of_shown): convert, or list it with why its ids are /proc's "
      "already",
      " is listed but no longer reads /proc by an id beside the kernel's");
}

// ---- a kernel's call with an id read from /proc ------------------------------------------------
//
// The other way round: an id /proc lists (its folder, a process's children, a snapshot of it) goes
// to kill, a pidfd, a wait or a group's call only as the id this namespace has for it
// (platform::own_id_of_shown, or a pidfd through platform::pidfd_of_shown, or the process held by
// platform::HeldProcess, which signals and waits through its pidfd). A function that lists
// /proc's ids and makes such a call is listed here with how the ids meet.

bool lists_proc_ids(const std::string& code) {
  static const std::regex listed_by(
      R"re((^|[^\w])(process_snapshot|list_processes|children_of|for_each_process|for_each_group_member|each_shown_process)\(|directory_iterator[\w\s]*\(\s*"/proc"|open\("/proc",|/children")re");
  return std::regex_search(code, listed_by);
}

bool hands_an_id_to_the_kernel(const std::string& code) {
  static const std::regex handed(
      R"re((^|[^\w.>])(kill|waitpid|waitid|getpgid|getsid|setpgid|prlimit|ptrace|pidfd_open|open_pidfd)\(|SYS_pidfd_open)re");
  return std::regex_search(code, handed);
}

bool hands_a_proc_id_to_the_kernel(const std::string& code) {
  return lists_proc_ids(code) && hands_an_id_to_the_kernel(code);
}

// Each "<file>:<function>" that lists /proc's ids and calls the kernel with an id, with how.
const std::map<std::string, IdsMeet> listed_kernel_calls = {
    {"platform/process.cpp:reap_adopted_orphans",
     {"reaps by own_id_of_shown_below's id for each child /proc lists", "own_id_of_shown_below("}},
    {"platform/process.cpp:sweep_own_children",
     {"kills by own_id_of_shown_below's id for each child /proc lists", "own_id_of_shown_below("}},
    {"platform/process.cpp:collect_members",
     {"each member's id here read where it is found, by own_id_of_shown_below under the process /proc showed it "
      "below; waits for and wakes its keepers by fork()'s ids",
      "own_id_of_shown_below("}},
    {"platform/process.cpp:kill_what_the_holder_left",
     {"kills through a pidfd, else by own_id_of_shown_below's id for each process /proc lists (its chain up to the "
      "heir makes it one of this namespace or below)",
      "own_id_of_shown_below("}},
    {"platform/process.cpp:end_below_the_held_keepers",
     {"kills through a pidfd, else by own_id_of_shown_below's id for each process /proc lists below a held keeper "
      "(of this namespace or below), and a keeper named by the kernel's id of the line's sender, found by "
      "own_id_of_shown_below",
      "own_id_of_shown_below("}},
};

// The calls that give the id this namespace has for a process /proc shows, or hold that process.
const std::vector<std::string> to_own_ids = {"own_id_of_shown(", "own_id_of_shown_below(", "pidfd_of_shown(",
                                             "HeldProcess::of_shown("};

// Of those, each that calls neither, with why the id it hands the kernel is right there, or that it
// is left.
const std::map<std::string, std::string> kernel_calls_without_conversion = {
    {"platform/scheduled_tasks.cpp:freeze_group",
     "stops the group by the id end_task turned through own_id_of_shown; reads /proc by the group as /proc shows it"},
};

TEST(OwnProcessIds, TheReadingFindsEveryKernelsCallBesideIdsReadFromProc) {
  EXPECT_TRUE(hands_a_proc_id_to_the_kernel("  for (pid_t pid : process_snapshot()) ::kill(pid, SIGKILL);\n"));
  EXPECT_TRUE(hands_a_proc_id_to_the_kernel("  for (pid_t c : children_of(view.self)) ::waitpid(c, &raw, 0);\n"));
  EXPECT_TRUE(hands_a_proc_id_to_the_kernel(
      "  for (fs::directory_iterator it(\"/proc\", ec), end; it != end; ++it)\n    open_pidfd(pid);\n"));
  EXPECT_FALSE(hands_a_proc_id_to_the_kernel("  for (pid_t pid : process_snapshot()) names.push_back(pid);\n"));
  EXPECT_FALSE(hands_a_proc_id_to_the_kernel("  ::kill(keeper, SIGCONT);\n"));
  EXPECT_FALSE(hands_a_proc_id_to_the_kernel("  job.signal_all(SIGKILL);\n"));
}

TEST(OwnProcessIds, EveryKernelsCallBesideIdsReadFromProcIsListedWithHowTheIdsMeet) {
  expect_as_listed(
      hands_a_proc_id_to_the_kernel, to_own_ids, 3, listed_kernel_calls, kernel_calls_without_conversion,
      " lists ids /proc shows and calls the kernel with an id: under an outer namespace's /proc such an id names "
      "another process to the kernel. Call it with the id platform::own_id_of_shown gives (or a pidfd from "
      "platform::pidfd_of_shown; better, hold the process by platform::HeldProcess and signal through the hold), "
      "then list it with how the ids meet",
      " lists ids /proc shows and calls the kernel with an id, turning none: convert, or list it with why the id it "
      "hands the kernel is right there",
      " is listed but no longer does so");
}

// ---- the test's own process in a test's scripts ------------------------------------------------
//
// A script a test hands on that watches for the test's end under /proc looks for the test as /proc
// shows it (testing::test_process_in_proc): testing::test_process is the kernel's id of this
// namespace, and under an outer namespace's /proc it names another process there (one that never
// ends, so the script outlives the test) or none (the script ends at once). Each use of the
// kernel's id in test code is listed with why that id is right where it goes.

bool names_the_tests_kernel_id(const std::string& line) {
  static const std::regex named(R"((^|[^\w])test_process([^\w]|$))");
  return std::regex_search(quelby::testing::code_of(line), named);
}

TEST(OwnProcessIds, TheReadingFindsEveryUseOfTheTestsKernelId) {
  for (const char* line : {"  const std::string test = std::to_string(quelby::testing::test_process);",
                           "  << \"while [ -e /proc/\" << testing::test_process << \" ]; do\"",
                           "inline const pid_t test_process = ::getpid();"})
    EXPECT_TRUE(names_the_tests_kernel_id(line)) << line;
  for (const char* line : {"  const std::string test = quelby::testing::test_process_in_proc();",
                           "  // the test_process watched", "  other_test_process_id();"})
    EXPECT_FALSE(names_the_tests_kernel_id(line)) << line;
}

TEST(OwnProcessIds, EveryUseOfTheTestsKernelIdInTestCodeIsListedWithWhy) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"testing/kills_at_exit.hpp", "inline const pid_t test_process = ::getpid();"}, "the id itself"},
      {{"testing/own_process_ids_guard_test.cpp", ""}, "this reading and its own samples"},
      {{"testing/kills_at_exit.hpp", "const bool elsewhere = both_told ? here != test_process_pid_namespace : ::getpid() == 1 && test_process != 1;"},
       "compared with 1, no process looked up: a caller of id 1 is the first of a namespace the test made unless the test's is"},
      {{"testing/kills_at_exit.hpp", "return elsewhere ? 1 : test_process;"},
       "handed to tail's --pid (and read back as a waiter's mark) only where the caller is in the test's PID namespace, "
       "whose kernel calls tail's look (kill 0) makes; elsewhere the namespace's first process is watched"},
      {{"platform/scheduled_tasks_test.cpp", "const std::string mark = \"chain-\" + std::to_string(quelby::testing::test_process);"},
       "a name for the chain's processes, told from another test's, looked for in their command lines; no process "
       "is looked up by it"},
  };
  quelby::testing::expect_every_test_line_listed(
      QUELBY_TREE, names_the_tests_kernel_id, allowed,
      "a script that watches for the test's end under /proc looks for testing::test_process_in_proc(); a use of "
      "the kernel's id is listed with why that id is right there");
}

// ---- a test's look at a process by this namespace's id -----------------------------------------
//
// Test code holds the kernel's ids of this namespace: a fork's, a started process's (pid()), a
// script's $! or $$, getpid()'s. platform::process_alive and a folder under /proc take the id /proc
// shows, which under an outer namespace's /proc is another number (another process there, or none):
// a test that waits for its child to end would pass at once, one that checks it runs would fail. So
// test code asks by testing::runs_by_own_id and reads testing::proc_folder_of_own, and each call of
// process_alive, and each /proc folder built from an id, is listed here with why its id is /proc's
// (a line cannot tell which kind of id it holds).

bool looks_at_a_process_by_an_unturned_id(const std::string& line) {
  static const std::regex alive(R"((^|[^\w])process_alive\()");
  if (std::regex_search(quelby::testing::code_outside_texts(line), alive)) return true;
  // A folder of /proc built from an id, whatever gives it: "/proc/" + x, path("/proc") / x (but for a
  // name written out, such as "self").
  static const std::regex folder(R"re(("[^"]*/proc/"\s*\+\s*[^"\s]|path\("/proc"\)\s*/\s*[^"\s]))re");
  // A script's: $$, $PPID, $!, a variable it named ($holder, ${pid}), a Perl sub's or program's
  // argument ($_[0], $ARGV[0]), Perl's getppid() and a joined variable ("/proc/" . $pid); each is
  // this namespace's id unless the script read it from /proc ($4 of /proc/self/stat's fields).
  static const std::regex scripts(
      R"re(/proc/(\$\$|\$!|\$_\[|\$ARGV\[|\$\{?[A-Za-z_])|/proc/"\s*\.\s*(getppid\(\)|\$))re");
  const std::string code = quelby::testing::code_of(line);
  if (code.find("/proc") == std::string::npos) return false;
  return std::regex_search(code, folder) || std::regex_search(code, scripts);
}

TEST(OwnProcessIds, TheReadingFindsEveryLookAtAProcessByAnUnturnedId) {
  for (const char* line : {"  EXPECT_TRUE(platform::process_alive(child->pid()));",
                           "  if (!wait_until([&] { return !process_alive(held.ids[0]); })) return 12;",
                           "  const std::string stat = \"/proc/\" + std::to_string(child->pid()) + \"/stat\";",
                           "  std::ifstream in(\"/proc/\" + std::to_string(::getpid()) + \"/status\");",
                           "  args = {\"--net=/proc/\" + std::to_string(node.pid()) + \"/ns/net\"};",
                           "  read(fs::path(\"/proc\") / std::to_string(started.pid()) / \"cmdline\");",
                           "  std::ifstream stat(\"/proc/\" + std::to_string(escaped) + \"/stat\");",
                           "         << \"done < /proc/$$/status;\"",
                           "      \" holder=$(cut -d' ' -f4 /proc/$PPID/stat);\"",
                           "open(my $f, \"<\", \"/proc/\" . getppid() . \"/stat\") or die;",
                           "sub fields { open(my $f, \"<\", \"/proc/$_[0]/stat\") or die; }",
                           "  \"open(my $f, '<', \\\"/proc/$ARGV[0]/status\\\") or die;\"",
                           "      \" tester=$(cut -d' ' -f4 /proc/$holder/stat);\"",
                           "  \"cat /proc/${pid}/comm\"",
                           "  const std::string threads = \"/proc/\" + shown + \"/task\";",
                           "  const fs::path folder = std::filesystem::path(\"/proc\") / pid_text;",
                           "  std::ifstream(fs::path(\"/proc\") / id / \"stat\");"})
    EXPECT_TRUE(looks_at_a_process_by_an_unturned_id(line)) << line;
  for (const char* line : {"  EXPECT_TRUE(quelby::testing::runs_by_own_id(child->pid()));",
                           "  const std::string stat = quelby::testing::proc_folder_of_own(child->pid()) + \"/stat\";",
                           "  if (code.find(\"process_alive(\") != std::string::npos) return true;",
                           "  // process_alive(pid) takes /proc's id",
                           "      \" read -r own < /proc/self/stat; set -- $own; holder=$(cut -d' ' -f4 /proc/$4/stat);\"",
                           "  std::ifstream status(\"/proc/self/status\");",
                           "  const fs::path own = fs::path(\"/proc\") / \"self\" / \"fd\";",
                           "  for (const auto& entry : fs::directory_iterator(\"/proc/\")) {"})
    EXPECT_FALSE(looks_at_a_process_by_an_unturned_id(line)) << line;
}

TEST(OwnProcessIds, EveryLookAtAProcessByAnIdInTestCodeIsListedWithWhyTheIdIsProcs) {
  const char* const from_proc = "a script's variable it read from /proc, from its own folder (/proc/self) up";
  const quelby::testing::AllowedPlaces allowed = {
      {{"platform/namespace_attack_test.cpp", "fs::exists(\"/proc/\" + std::to_string(free_id))"},
       "the id a reaped child of the test had, looked at before and after the sweep, only where this process "
       "reads the machine's first table, whose ids are this namespace's"},
      {{"platform/process_test.cpp", "sub fields { open(my $f, \"<\", \"/proc/$_[0]/stat\")"},
       "a Perl sub its program calls with ids read from /proc alone (\"self\", then the parents its stat names)"},
      {{"platform/process_test.cpp", "sub own { open(my $f, \"<\", \"/proc/$_[0]/status\")"},
       "a Perl sub its program calls with ids read from /proc alone (the parents its stat names)"},
      {{"host/common/command_runner_test.cpp", "sub fields { open(my $f, '<', \\\"/proc/$_[0]/stat\\\")"},
       "a Perl sub its program calls with ids read from /proc alone (\"self\", then the parents its stat names)"},
      {{"host/common/command_runner_test.cpp", "sub own { open(my $f, '<', \\\"/proc/$_[0]/status\\\")"},
       "a Perl sub its program calls with ids read from /proc alone (the parents its stat names)"},
      {{"platform/process_test.cpp", "tester=$(cut -d' ' -f4 /proc/$holder/stat)"}, from_proc},
      {{"platform/process_test.cpp", "for fd in /proc/$holder/fd/*"}, from_proc},
      {{"testing/fake_windows_tools.hpp", "/proc/$parent/status"}, from_proc},
      {{"testing/fake_windows_tools.hpp", "/proc/$parent/comm"}, from_proc},
      {{"testing/fake_windows_tools.hpp", "/proc/$above/status"}, from_proc},
      {{"testing/local_service/local_service.cpp", "/proc/$parent/exe"}, from_proc},
      {{"platform/process_test.cpp", "\"/proc/\" + shown + \"/"}, "the id /proc shows, named so"},
      {{"testing/test_launcher_test.cpp", "\"/proc/\" + shown + \"/task/\""}, "the id /proc shows, named so"},
      {{"testing/test_launcher/leaves_a_child_main.cpp", "\"/proc/\" + std::to_string(shown) + \"/stat\""},
       "the id /proc shows, named so: the holder it names read it from its own /proc/self link"},
      {{"platform/scheduled_tasks_test.cpp", "k=$PPID; h=$(cut -d' ' -f4 /proc/$k/stat)"},
       "a task's action that finds its keeper by $PPID: the test skips where /proc is an outer namespace's"},
      {{"platform/scheduled_tasks_test.cpp", "KillsAtExit::told(server, \"perl\", \"/proc/\" + test)"},
       "a mark looked for in the server's command line (the test's folder as /proc shows it); no process is "
       "looked up by it"},
      {{"host/shell/test_page.hpp", "quelby::platform::process_alive(process.pid)"}, "ids list_processes read from /proc"},
      {{"platform/process_test.cpp", "entry.pid != this_process_id_as_proc_shows_it() && process_alive(entry.pid)"},
       "ids list_processes read from /proc"},
      {{"platform/process_attack_test.cpp", "process_alive(root)"},
       "a /proc mounted anew in the test's own PID namespace, in a mount namespace of the child's own: its ids are "
       "the kernel's"},
      {{"platform/process_attack_test.cpp", "process_alive(own)"}, "the same /proc, of the test's own PID namespace"},
      {{"platform/process_attack_test.cpp", "\"/proc/\" + std::to_string(shown->shown) + \"/cgroup\""},
       "the id /proc shows, found by shown_of_own_found_in_this_namespace"},
      {{"platform/process_attack_test.cpp", "\"/proc/\" + std::string(shown) + \"/ns\""},
       "the id /proc shows, named so: read from its own /proc/self link"},
      {{"platform/process_attack_test.cpp", "\"/proc/\" + std::string(shown) + \"/task/\" + std::string(shown) + \"/children\""},
       "the id /proc shows, named so: read from its own /proc/self link (its first thread's id is its own)"},
      {{"testing/kills_at_exit_test.cpp", "\"/proc/\" + std::string(shown) + \"/ns\""},
       "the id /proc shows, named so: read from its own /proc/self link"},
      {{"testing/kills_at_exit_test.cpp", "std::ifstream call(\"/proc/\" + std::to_string(shown) + \"/syscall\");"},
       "the id /proc shows, named so: the shell read it from its own /proc/self/stat, and the test's /proc is its "
       "namespace's own (it skips otherwise)"},
      {{"platform/process_attack_test.cpp", "process_alive(gone)"}, "the same /proc, of the test's own PID namespace"},
      {{"platform/process_test.cpp", "::_exit((process_alive(test) ? 0 : 1) | (process_alive(ended) ? 2 : 0));"},
       "process_alive itself where /proc cannot be read: it asks the kernel by this namespace's id then"},
      {{"testing/machine_root_fixture.cpp", "!platform::process_alive(process.pid)"},
       "ids list_processes read from /proc"},
      {{"testing/process_environment.hpp", "std::to_string(shown) + \"/environ\""},
       "the id /proc shows, named so: its callers' ids are read from /proc"},
      {{"testing/machine_root_fixture.cpp", "\"/proc/\" + std::to_string(shown) + \"/cmdline\""},
       "ids processes_over read from /proc, named so"},
      {{"testing/kills_at_exit.hpp", "std::to_string(shown_id_of_own_here(own, platform::proc_table_view()))"},
       "proc_folder_of_own itself"},
      {{"testing/kills_at_exit.hpp", "std::to_string(platform::this_process_id_as_proc_shows_it())"},
       "test_process_in_proc: this process as /proc shows it"},
      {{"testing/signalled_process.hpp", "platform::process_alive(held_->shown())"},
       "the id /proc shows for the held process, found still the one held after"},
      {{"testing/kills_at_exit.hpp", "!platform::process_alive(shown)"},
       "SeenProcess's look: the id /proc shows for it, told by shown_id_of_own_here"},
      {{"testing/kills_at_exit.hpp", "\"/proc/\" + std::to_string(shown) + \"/\""},
       "the id /proc shows for a held pidfd"},
      {{"testing/job_control_groups.hpp", "std::to_string(shown)"}, "its caller's id as /proc shows it, named so"},
      {{"testing/proc_line_writer.hpp", "std::to_string(pid)"}, "ids children_of read from /proc"},
      {{"testing/private_display.hpp", "std::to_string(pid) + \"/stat\""},
       "ids read from /proc's environments (processes_whose_environment_holds)"},
      {{"testing/stalled_process.cpp", "\"/proc/\" + std::to_string(shown)"},
       "a stalled test's tree described for people: its root turned by shown_id_of_own, the rest by the children "
       "/proc lists"},
      {{"host/update/boot_task_test.cpp", "std::to_string(shown) + \"/\" + name"}, "the id /proc shows, named so"},
      {{"platform/process_facts_test.cpp", "std::to_string(view.self)"}, "this process as /proc shows it"},
      {{"platform/process_facts_test.cpp", "\"/proc/\" + std::to_string(shown) + \"/stat\""},
       "the id /proc shows, named so"},
      {{"platform/process_namespace_test.cpp", "\"/proc/\" + std::to_string(shown) + \"/stat\""},
       "the id /proc shows, named so"},
      {{"platform/scheduled_tasks_test.cpp", "\"/proc/\" + std::to_string(shown) + \"/stat\""},
       "the id /proc shows, named so"},
      {{"platform/scheduled_tasks_test.cpp", "std::to_string(host) / \"cmdline\""},
       "the task record's host id, which the record keeps as /proc shows it"},
      {{"platform/scheduled_tasks_test.cpp", "std::to_string(host) / \"status\""},
       "the task record's host id, which the record keeps as /proc shows it"},
      {{"platform/scheduled_tasks_test.cpp", "std::to_string(shown_id_of_own(bystander->pid(), proc_table_view()))"},
       "the bystander's own id turned into the one /proc shows"},
      {{"testing/marked_processes.hpp", "std::to_string(shown) + \"/environ\""},
       "ids read from /proc's listing, named so"},
      {{"testing/checked_signals.hpp", "std::to_string(shown) + \"/cmdline\""},
       "the id /proc shows for a process held by it (signal_if_still's callers hand /proc's ids), named so"},
      {{"testing/checked_signals.hpp", "std::to_string(shown) + \"/stat\""},
       "the id /proc shows for a process held by it (signal_if_still's callers hand /proc's ids), named so"},
      {{"sorvaned/internal/dataplane_test.cpp", "std::to_string(engine)"},
       "inside a PID namespace that mounted a /proc of its own: its ids are the kernel's there"},
  };
  const auto test_code = quelby::testing::test_code_of(QUELBY_TREE);
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE,
      [&](const fs::path& relative) {
        return (quelby::testing::is_test_source(relative) || test_code(relative)) &&
               !relative.filename().string().ends_with("_guard_test.cpp");
      },
      allowed, quelby::testing::lines_taken_by(looks_at_a_process_by_an_unturned_id), 300,
      "a look at a process by the id this namespace's kernel gave it (a fork's, a start's, a script's $!) goes "
      "through testing::runs_by_own_id or testing::proc_folder_of_own: under an outer namespace's /proc that id "
      "names another process there; a call given an id /proc showed is listed with why");
}

TEST(OwnProcessIds, TheTestCodeReadIncludesHelpersNotNamedAsTests) {
  const auto test_code = quelby::testing::test_code_of(QUELBY_TREE);
  for (const char* path : {"host/shell/test_page.hpp", "host/records/record_test_cases.hpp",
                           "platform/test_service/test_service_main.cpp", "publisher/test_client/fit_probe.cpp",
                           "host/cell/testing/supervisor_test_main.cpp", "testing/checked_signals.hpp"})
    EXPECT_TRUE(quelby::testing::is_test_source(path) || test_code(path)) << path;
  for (const char* path : {"platform/process.cpp", "platform/process_facts.hpp", "host/shell/shell.cpp"})
    EXPECT_FALSE(quelby::testing::is_test_source(path) || test_code(path)) << path;
}

// ---- an id handed to a test's helper that reads /proc by it ------------------------------------
//
// A helper of test code that builds a /proc folder from an id it is handed (`state_of(pid_t
// shown)`) takes /proc's id; the guard above reads the helper, not what its callers hand it. So
// each call of such a helper (the helpers found by their bodies) hands it an id visibly /proc's (a
// name saying so, a conversion, this process as /proc shows it), or is listed with why its id is.

// A test helper that reads /proc by one of its ids: its name, and which argument that is.
struct ProcHelper {
  std::string name;
  std::size_t argument;
};

// The helpers a source defines: functions at the first column with a `pid_t <name>` parameter
// their body builds a /proc folder from.
std::vector<ProcHelper> proc_helpers_in(const std::vector<std::string>& lines) {
  static const std::regex head(R"(^(inline |static )?[\w:<>,\s*&]*?\b(\w+)\(([^)]*)\)\s*(const\s*)?\{?\s*$)");
  std::vector<ProcHelper> helpers;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_of(lines[n]);
    std::smatch made;
    if (code.empty() || code[0] == ' ' || code[0] == '#' || !std::regex_match(code, made, head)) continue;
    std::string body;
    for (std::size_t b = n; b < lines.size(); ++b) {
      body += quelby::testing::code_of(lines[b]) + "\n";
      if (b > n && lines[b].starts_with("}")) break;
      if (b == n && code.ends_with("}")) break;
    }
    const std::string parameters = made[3].str();
    std::size_t index = 0;
    for (std::size_t start = 0; start <= parameters.size(); ++index) {
      const std::size_t comma = std::min(parameters.find(',', start), parameters.size());
      std::smatch id;
      const std::string parameter = parameters.substr(start, comma - start);
      static const std::regex pid_parameter(R"(^\s*(const\s+)?pid_t\s+(\w+)\s*$)");
      if (std::regex_match(parameter, id, pid_parameter)) {
        const std::string name = id[2].str();
        const std::regex built(R"re("/proc/"\s*\+\s*(std::to_string\()?)re" + name + R"re(\b|path\("/proc"\)\s*/\s*std::to_string\()re" +
                               name + R"re(\))re");
        if (std::regex_search(body, built)) helpers.push_back({made[2].str(), index});
      }
      start = comma + 1;
    }
  }
  return helpers;
}

// Whether an argument names an id as /proc shows it.
bool visibly_procs(const std::string& argument) {
  static const std::regex procs(
      R"(^(\w*shown\w*|.*shown_id_of_own\(.*\)|.*(\.|->)shown\(\)|(\w+\.)?self|.*_as_proc_shows_it\(\)(\.\w+)?)$)");
  return std::regex_match(argument, procs);
}

// The lines (from 1) of a source that hand one of `helpers` an id not visibly /proc's.
std::vector<std::size_t> unturned_ids_handed(const std::vector<std::string>& lines, const std::vector<ProcHelper>& helpers) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    // A definition's head (at the first column, naming its parameters' types) hands nothing on.
    if (code.empty() || (code[0] != ' ' && code.find("pid_t") != std::string::npos)) continue;
    bool flagged = false;
    for (const auto& helper : helpers) {
      if (flagged || code.find(helper.name + "(") == std::string::npos) continue;
      const std::regex call("(^|[^\\w.>])" + helper.name + "\\(");
      for (std::sregex_iterator it(code.begin(), code.end(), call), end; !flagged && it != end; ++it) {
        const auto arguments =
            quelby::testing::call_arguments(code, static_cast<std::size_t>(it->position() + it->length() - 1));
        if (arguments.size() <= helper.argument) continue;
        std::string argument = arguments[helper.argument];
        argument.erase(0, argument.find_first_not_of(' '));
        argument.erase(argument.find_last_not_of(' ') + 1);
        flagged = !argument.empty() && !visibly_procs(argument);
      }
    }
    if (flagged) found.push_back(n + 1);
  }
  return found;
}

TEST(OwnProcessIds, TheReadingFindsEveryUnturnedIdHandedToAHelperThatReadsProcByIt) {
  const auto helpers = proc_helpers_in(quelby::testing::lines_of_text(
      "// The state /proc shows for `shown`.\n"
      "char state_of(pid_t shown) {\n"
      "  std::ifstream stat(\"/proc/\" + std::to_string(shown) + \"/stat\");\n"
      "  return '?';\n"
      "}\n"
      "inline bool carries(const std::string& mark, pid_t pid) {\n"
      "  return read(fs::path(\"/proc\") / std::to_string(pid) / \"cmdline\").find(mark) != std::string::npos;\n"
      "}\n"
      "int count_of(pid_t pid) { return static_cast<int>(pid); }\n"));
  ASSERT_EQ(helpers.size(), 2u);
  EXPECT_EQ(helpers[0].name, "state_of");
  EXPECT_EQ(helpers[1].name, "carries");
  EXPECT_EQ(helpers[1].argument, 1u);
  quelby::testing::expect_samples_read(
      [&](const std::vector<std::string>& lines) { return unturned_ids_handed(lines, helpers); },
      {
          {"ids of the kernel's handed on",
           "  const char after = state_of(forked);\n"
           "  EXPECT_TRUE(carries(\"mark\", child->pid()));\n"
           "  return state_of(member) == 'T';\n",
           {1, 2, 3}},
          {"ids /proc shows, and the definition",
           "char state_of(pid_t shown) {\n"
           "  const char state = state_of(shown);\n"
           "  (void)state_of(shown_id_of_own(member, proc_table_view()));\n"
           "  (void)carries(mark, held->shown());\n"
           "  (void)state_of(view.self);\n"
           "  (void)count_of(child);\n",
           {}},
      });
}

TEST(OwnProcessIds, EveryIdHandedToATestHelperThatReadsProcByItIsProcs) {
  const auto test_code = quelby::testing::test_code_of(QUELBY_TREE);
  const auto wanted = [&](const fs::path& relative) {
    return (quelby::testing::is_test_source(relative) || test_code(relative)) &&
           !relative.filename().string().ends_with("_guard_test.cpp");
  };
  // The helpers by the file that defines them: a header's are seen where it is included, a
  // source's in that source alone.
  std::map<std::string, std::vector<ProcHelper>> helpers_of;
  quelby::testing::for_each_source(QUELBY_TREE, wanted, [&](const fs::path& relative, const std::vector<std::string>& lines) {
    auto found = proc_helpers_in(lines);
    if (!found.empty()) helpers_of[relative.generic_string()] = std::move(found);
  });
  EXPECT_GE(helpers_of.size(), 3u) << "the guard found too few helpers to be reading the tree";
  const quelby::testing::AllowedPlaces allowed = {
      {{"testing/machine_root_fixture.cpp", "environment_holds(process.pid, named)"},
       "ids list_processes read from /proc"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, wanted, allowed,
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        std::vector<ProcHelper> seen;
        for (const auto& [file, helpers] : helpers_of) {
          bool visible = file == relative.generic_string();
          for (const auto& line : lines)
            visible = visible || (file.ends_with(".hpp") && line.starts_with("#include \"" + file + "\""));
          if (visible) seen.insert(seen.end(), helpers.begin(), helpers.end());
        }
        return seen.empty() ? std::vector<std::size_t>{} : unturned_ids_handed(lines, seen);
      },
      300,
      "a test helper that builds a /proc folder from an id takes the id /proc shows: hand it "
      "platform::shown_id_of_own(<own id>, platform::proc_table_view()) (or a held process's shown()), or list "
      "the call with why its id is /proc's");
}

}  // namespace
