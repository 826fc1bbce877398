// What /proc shows of the machine and of other processes grows with what others do: every socket
// of the machine is a line of /proc/net, every mount of this view a line of mountinfo, every
// descriptor of a process an entry of its fd folder, every process a folder of /proc. A read of one
// of these whole, with no cap in bytes or entries and no deadline, costs what another account (or
// a program the host runs) chose; and a read cut short by a cap is no answer of "nothing there".
// This test reads the shipped sources and fails on a place that names such a table or folder
// outside the bounded reader (platform/proc_tables.hpp, read_proc_table) and is not named below
// with how it is bounded, or why it may not be.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::AllowedPlaces;

// Names a table of /proc that others grow, a process's descriptor or children list, or walks the
// list of processes; a call of the bounded table reader on the line is no such place.
bool reads_a_growing_proc_table(const std::string& line) {
  // Most lines hold none of these words: no expression is tried on them.
  if (line.find("/proc") == std::string::npos && line.find("mountinfo") == std::string::npos &&
      line.find("\"fd\"") == std::string::npos && line.find("/fd\"") == std::string::npos &&
      line.find("\"children\"") == std::string::npos && line.find("task\"") == std::string::npos &&
      line.find("mounts\"") == std::string::npos && line.find("getdents") == std::string::npos)
    return false;
  const std::string code = quelby::testing::code_of(line);
  if (code.find("read_proc_table(") != std::string::npos) return false;
  static const std::regex table(
      R"re("/proc/net/|mountinfo"|/mounts"|"/proc/mounts"|"/fd"|/\s*"fd"|,\s*"fd"\s*\)|/\s*"children"|\+\s*"/task"|/\s*"task"|directory_iterator\s*\w*\s*\(\s*"/proc"\s*[,)]|opendir\s*\(\s*"/proc"\s*\)|open\s*\(\s*"/proc"\s*,|(directory_iterator|opendir|scandir)\s*\w*\s*\(\s*"/proc/[^"]*"|proc_path\s*\([^,()]+,\s*"(task|fd)"\s*\)|SYS_getdents64|thread-self/children")re");
  return std::regex_search(code, table);
}

const AllowedPlaces allowed = {
    {{"platform/local_listener.cpp", "\"/proc/net/tcp\""},
     "the TCP text tables, read only where the kernel's socket lookups are missing: for_each_tcp_socket reads each "
     "through read_proc_table (its byte cap, the look's deadline); tables not read whole leave every owner not "
     "known, which the owner checks refuse"},
    {{"platform/local_listener.cpp", "directory_iterator process(\"/proc\""},
     "loopback_port_holding_process names the process of this account holding a port: one deadline for the walk "
     "of every process and each process's descriptors (walk_process_descriptors); past it no process is named"},
    {{"platform/proc_tables.cpp", "proc_path(shown, \"fd\")"},
     "walk_process_descriptors itself: its entry cap and deadline; cut short, it says so"},
    {{"sorvaned/internal/dataplane.cpp", "\"/proc/net/\""},
     "port_holders names who holds the engine's port after its bind failed: read through read_proc_table, a table "
     "not read whole names fewer holders, never changes what the bind decided"},
    {{"sorvaned/internal/dataplane.cpp", "directory_iterator it(\"/proc\""},
     "port_holders' walk of the processes: the same deadline as its tables, each process's descriptors through "
     "walk_process_descriptors; past it fewer holders are named"},
    // The walks of the process list below find the members of a job, or count what a mark carries:
    // a member left out of a cut walk would outlive its job's end, so each must see every process.
    // The cost is the machine's process count, which its limit on processes bounds.
    {{"platform/process.cpp", "(it->path() / \"children\")"},
     "children_of: a job member's children, each thread's list read whole (read_small refuses a read that failed "
     "part way); a member left out would outlive its job. The look another check asks first (Job::members with "
     "a deadline) takes each thread from its entry cap and deadline and is not known once cut, or once a listing "
     "of threads or a read of a thread's children failed while its process or thread was still there"},
    {{"platform/process.cpp", "for (fs::directory_iterator it(\"/proc\", ec), end; !ec && it != end; it.increment(ec)) {"},
     "marks_carried_within and for_each_process: a job's members by mark or group; one left out would outlive "
     "the job's end"},
    {{"platform/process.cpp", "::open(\"/proc\", O_RDONLY | O_DIRECTORY"},
     "each_shown_process: the job's walk of every process by its own calls (a forked keeper may run it); a member "
     "left out would outlive the job"},
    {{"platform/process.cpp", "const long got = ::syscall(SYS_getdents64, folder, entries, sizeof entries);"},
     "each_shown_process's listing of /proc (above)"},
    {{"platform/process.cpp", "::open(\"/proc/thread-self/children\""},
     "sweep_own_children: a job's leader ends every child it has (async-signal-safe); one left out would outlive "
     "the job"},
    {{"platform/proc_files.cpp", "proc_path(id, \"task\")"},
     "read_process_link: a link of a process whose first thread ended, asked of at most thread_link_tries threads"},
    {{"platform/proc_files.cpp", "::syscall(SYS_getdents64, fd, listing, sizeof listing)"},
     "read_process_link's listing of the threads (above): at most thread_link_tries of them are read"},
    {{"platform/process.cpp", "::opendir(\"/proc\")"},
     "count_pid_namespaces: counted once at a job's start to tell whether its members can hide in a namespace; a "
     "count cut short would call a machine safe that is not"},
    {{"platform/process.cpp", "fs::directory_iterator probe(\"/proc\", ec)"},
     "list_processes: the process list the owner asked to see, shown whole"},
    // The threads of a process are as many as that process made: the walks below look at a process
    // the host started or holds, and each must see every thread (one left out could be the one that
    // still runs); the machine's limit on threads bounds them.
    {{"platform/process.cpp", "const fs::path tasks = \"/proc/\" + std::to_string(pid) + \"/task\";"},
     "children_of: the children of each thread of a job member; a child left out would outlive its job"},
    {{"platform/process_facts.cpp", "std::to_string(shown_) / \"task\";"},
     "HeldProcess::stopped: whether every thread of a held process is stopped; a thread left out could be the one "
     "that still runs"},
    {{"platform/scheduled_tasks.cpp", "thread(member / \"task\", unlisted)"},
     "freeze_group: whether every thread of an instance's group stopped before it is killed; the wait has its end"},
    {{"platform/process_facts.cpp", "std::filesystem::directory_iterator it(\"/proc\", ec)"},
     "processes_in_group and process_snapshot: a group's members to end, and a snapshot compared across a "
     "start; one left out would outlive its job or pass for new. shown_of_own_found_in_this_namespace too: one "
     "process looked for where no pidfd may be had, the walk held to its deadline (past it, none is found)"},
};

TEST(ProcTableReads, TheReadingFindsAReadOfATableOthersGrow) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"  std::ifstream table(\"/proc/net/udp6\");", true},
      {"  std::ifstream table(\"/proc/self/mountinfo\");", true},
      {"  auto mounts = read_small(\"/proc/\" + id + \"/mountinfo\");", true},
      {"  for (fs::directory_iterator fd(process / \"fd\", ec), end; fd != end; ++fd) {", true},
      {"  const std::filesystem::path folder = \"/proc/\" + std::to_string(pid) + \"/fd\";", true},
      {"  DIR* processes = ::opendir(\"/proc\");", true},
      {"  for (std::filesystem::directory_iterator it(\"/proc\", ec), end; it != end; it.increment(ec)) {", true},
      {"  const ProcPath folder = proc_path(pid, \"fd\");", true},
      {"  auto text = read_small((task / \"children\").string());", true},
      {"  for (fs::directory_iterator thread(member / \"task\", ec), end; thread != end; ++thread) {", true},
      {"  const fs::path tasks = \"/proc/\" + std::to_string(pid) + \"/task\";", true},
      {"  std::ifstream mounts(\"/proc/self/mounts\");", true},
      {"  auto table = read_small(\"/proc/mounts\");", true},
      {"  const ProcPath path = proc_path(shown, \"task\");", true},
      {"  for (fs::directory_iterator it(\"/proc/self/fd\", ec), end; it != end; it.increment(ec)) {", true},
      {"  DIR* threads = ::opendir(\"/proc/self/task\");", true},
      {"    const long got = ::syscall(SYS_getdents64, fd, listing, sizeof listing);", true},
      {"  int fd = ::open(\"/proc/thread-self/children\", O_RDONLY | O_CLOEXEC);", true},
      {"  const ProcPath path = proc_path(shown, \"status\");", false},
      {"  fs::path through = fs::path(\"/proc/self/fd\") / std::to_string(handle->get());", false},
      {"  const auto table = read_proc_table(\"/proc/net/tcp\", deadline);", false},
      {"  return \"/proc/self/fd/\" + std::to_string(fd);", false},
      {"  const fs::path process = fs::path(\"/proc\") / std::to_string(pid);", false},
      {"  std::ifstream status(\"/proc/self/status\");", false},
      {"  // the table /proc/net/tcp, read whole", false},
  };
  for (const auto& [line, reads] : rows) EXPECT_EQ(reads_a_growing_proc_table(line), reads) << line;
}

TEST(ProcTableReads, EveryReadOfATableOthersGrowIsBoundedOrSaysWhyNot) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(reads_a_growing_proc_table), 400,
      "a table of /proc that others grow (the machine's sockets or mounts, a process's descriptors, threads or "
      "children, the process list) read whole costs what they chose: read it through read_proc_table or walk_process_descriptors "
      "with a deadline, answer a read cut short as not known, and say on the list in this test how it is bounded",
      quelby::testing::MatchIn::code);
}

// The walk of a job's processes that misses none (Job::members with no deadline) is what ends the
// job; a look another check asks first (is the listener the job's?) takes the bounded one, whose
// cut answer is "not known". A shipped call of the whole walk must say here why it needs it.
bool asks_a_jobs_whole_walk(const std::string& line) {
  if (line.find("members()") == std::string::npos) return false;
  static const std::regex whole_walk(R"re((\.|->)\s*members\(\)|[^\w.>]members\(\))re");
  return std::regex_search(quelby::testing::code_of(line), whole_walk);
}

const AllowedPlaces whole_walks = {
    {{"platform/scheduled_tasks.cpp", "if (job.members().empty()) return;"},
     "end_instance_job: the instance holds its lock until none of its job's processes is left"},
    {{"platform/service_manager.cpp", "outlived_ = job_ && !job_->members().empty();"},
     "ServiceHost::end_what_the_program_left: the service says it stops, never stopped, until none of its job's "
     "processes is left"},
    {{"platform/process.cpp", "while (!members().empty() && Clock::now() < deadline)"},
     "Job::end: the grace lasts while any member runs"},
    {{"platform/process.cpp", "std::vector<pid_t> Job::members() const {"}, "the whole walk itself"},
    {{"platform/process.hpp", "std::vector<pid_t> members() const;"}, "the whole walk's declaration"},
};

TEST(ProcTableReads, TheReadingFindsACallOfAJobsWholeWalk) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"  if (job != nullptr && !is_held_by(port, job->members(), deadline)) return false;", true},
      {"  return pf::loopback_listener_is_held_by(port, engine_job.members());", true},
      {"  while (!members().empty()) pause_for(poll);", true},
      {"  const auto members = job.members(deadline);", false},
      {"  for (const auto& [id, key] : keys->unique_members()) {", false},
      {"  // job.members() walks every process", false},
  };
  for (const auto& [line, reads] : rows) EXPECT_EQ(asks_a_jobs_whole_walk(line), reads) << line;
}

TEST(ProcTableReads, EveryCallOfAJobsWholeWalkEndsTheJobOrSaysWhy) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE),
      [](const fs::path& file) {
        return quelby::testing::is_shipped_product_source(file) && file.string().find("it-helper/") == std::string::npos;
      },
      whole_walks, quelby::testing::lines_taken_by(asks_a_jobs_whole_walk), 400,
      "a job's whole walk (Job::members()) reads every process and thread of the job however many it made: a look "
      "asked before another check takes Job::members(deadline) (or loopback_listener_is_held_by with the job) and "
      "answers a look cut short as not known; a call that ends the job says so on the list in this test",
      quelby::testing::MatchIn::code);
}

}  // namespace
