// How a process tells itself from the processes it forks where their ids and namespaces say too
// little: the first processes of PID namespaces nested in one another all have id 1, and where no
// /proc can be read their namespaces cannot be told either, so what a parent keeps of itself (its job
// marks, the socket diagnostics' answer, what it swept) would be taken by its child for its own.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/process_facts.hpp"
#include "platform/scheduled_tasks.hpp"
#include "platform/service_manager.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/job_control_groups.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/stopped_keepers.hpp"
#include "testing/stacked_mounts.hpp"
#include "testing/task_definition.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

constexpr int cannot_here = 77;
constexpr int told_apart = 0;
constexpr int taken_for_an_ancestor = 1;

enum class ProcTable { none, outer, of_the_first_namespace };

// In the first process of a PID namespace with a mount namespace of its own: the table it reads.
bool read_table(ProcTable table) {
  switch (table) {
    case ProcTable::outer:
      return true;
    case ProcTable::of_the_first_namespace:
      return quelby::testing::mount_a_proc_of_its_own();
    case ProcTable::none:
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
      for (int i = 0; i < 8 && ::umount2("/proc", MNT_DETACH) == 0; ++i) {
      }
      return ::access("/proc/self/stat", F_OK) != 0;
  }
  return false;
}

// How the first process of each namespace below is made: forked (a copy of its parent's memory), or
// cloned sharing its parent's memory (CLONE_VM, as vfork and posix_spawn do), where the page a fork
// wipes is the parent's own and only the namespace can tell the two.
enum class MadeBy { fork, clone_sharing_memory };

int keys_down(int left, std::vector<ThisProcessKey> above, MadeBy made);

struct Below {
  int left;
  const std::vector<ThisProcessKey>* above;
  MadeBy made;
};

int keys_down_from_shared_memory(void* below) {
  const auto& asked = *static_cast<const Below*>(below);
  return keys_down(asked.left, *asked.above, asked.made);
}

// The first process of a namespace of its own below this one, made as `made` says, running the
// rest of the walk; its exit code.
int first_of_a_namespace_below(int left, const std::vector<ThisProcessKey>& above, MadeBy made) {
  pid_t child = -1;
  std::vector<char> stack;
  Below below{left, &above, made};
  if (made == MadeBy::fork) {
    if (::unshare(CLONE_NEWPID) != 0) return cannot_here;
    child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (child == 0) ::_exit(keys_down(left, above, made));
  } else {
    // The parent waits (CLONE_VFORK) while the child runs on this stack of its heap.
    stack.resize(std::size_t{1} << 18);
    child = ::clone(keys_down_from_shared_memory, stack.data() + stack.size(),
                    CLONE_VM | CLONE_VFORK | CLONE_NEWPID | SIGCHLD, &below);
  }
  if (child < 0) return cannot_here;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return cannot_here;
  return WEXITSTATUS(status);
}

// Run in the first process of a namespace `left` more namespaces deep: its key is told from every
// ancestor's (`above`), then it makes the first of a namespace below it, which does the same. Its
// exit code says what the deepest found.
int keys_down(int left, std::vector<ThisProcessKey> above, MadeBy made) {
  const ThisProcessKey self = this_process_key();
  if (::getpid() != 1) return cannot_here;
  for (const auto& ancestor : above)
    if (ancestor == self) return taken_for_an_ancestor;
  if (left == 0) return told_apart;
  above.push_back(self);
  return first_of_a_namespace_below(left - 1, above, made);
}

// Namespaces two and three deep, with no /proc, over the machine's /proc, and over one of the first
// namespace's own, each made by a fork or by a clone sharing its parent's memory: each first process
// has id 1, and no two of them may share a key. Without /proc all of them read namespace 0, and the
// key {1, 0} was every one's; the number a fork wipes told forked ones apart, not those sharing memory.
TEST(ProcessAttack, FirstProcessesOfNestedPidNamespacesHaveKeysOfTheirOwn) {
  struct Row {
    const char* name;
    ProcTable table;
    int depth;
    MadeBy made;
  };
  for (const Row row : {Row{"no /proc, two deep", ProcTable::none, 2, MadeBy::fork},
                        Row{"no /proc, three deep", ProcTable::none, 3, MadeBy::fork},
                        Row{"the machine's /proc, three deep", ProcTable::outer, 3, MadeBy::fork},
                        Row{"the first namespace's /proc, three deep", ProcTable::of_the_first_namespace, 3, MadeBy::fork},
                        Row{"no /proc, sharing memory, two deep", ProcTable::none, 2, MadeBy::clone_sharing_memory},
                        Row{"no /proc, sharing memory, three deep", ProcTable::none, 3, MadeBy::clone_sharing_memory},
                        Row{"the machine's /proc, sharing memory, three deep", ProcTable::outer, 3,
                            MadeBy::clone_sharing_memory}}) {
    SCOPED_TRACE(row.name);
    const pid_t outer = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    ASSERT_GE(outer, 0);
    if (outer == 0) {
      if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(cannot_here);
      const pid_t first = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
      if (first < 0) ::_exit(cannot_here);
      if (first == 0) {
        if (!read_table(row.table)) ::_exit(cannot_here);
        ::_exit(keys_down(row.depth - 1, {}, row.made));
      }
      int status = 0;
      if (::waitpid(first, &status, 0) != first || !WIFEXITED(status)) ::_exit(cannot_here + 1);
      ::_exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == cannot_here) GTEST_SKIP() << "no nested PID namespaces (or none without /proc) here";
    EXPECT_EQ(WEXITSTATUS(status), told_apart)
        << "the first process of a namespace below took an ancestor's key for its own";
  }
}

// A process whose /proc goes (unmounted in a mount namespace of its own) keeps the key it had: its
// namespace is then read through a pidfd of itself, which names the same number. A key that
// changed would leave what the process kept of itself under the earlier one for another's.
TEST(ProcessAttack, AProcessKeepsItsKeyWhenItsProcGoes) {
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0);
  if (child == 0) {
    const ThisProcessKey before = this_process_key();
    if (::unshare(CLONE_NEWNS) != 0 || !read_table(ProcTable::none)) ::_exit(cannot_here);
    // Kernels before 6.11 name no namespace through a pidfd: there the key cannot keep it.
    const int own = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    const int space = own < 0 ? -1 : ::ioctl(own, _IO(0xFF, 5), 0);
    if (space < 0) ::_exit(cannot_here);
    const ThisProcessKey after = this_process_key();
    ::_exit(before.pid_namespace != 0 && after == before ? told_apart : taken_for_an_ancestor);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == cannot_here)
    GTEST_SKIP() << "no mount namespace without /proc can be made here, or the kernel names no namespace through a pidfd";
  EXPECT_EQ(WEXITSTATUS(status), told_apart) << "the key changed when /proc went";
}

// The account the hidden writer and its sweeper run as.
constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// A folder of that account's, in a fresh temporary folder others may pass through; empty when none
// could be made. The caller removes it.
std::filesystem::path hidden_writers_folder() {
  const auto made = quelby::testing::make_temp_dir("quelby-hidden");
  const auto folder = made / "writers";
  std::error_code failed;
  std::filesystem::create_directory(folder, failed);
  if (failed || ::chmod(made.c_str(), 0755) != 0 || ::chown(folder.c_str(), nobody, nogroup) != 0) return {};
  return folder;
}

bool become_nobody() { return ::setresgid(nogroup, nogroup, nogroup) == 0 && ::setresuid(nobody, nobody, nobody) == 0; }

// A writer of the sweeper's own account that keeps its process closed (not dumpable, as one is that
// changed its account) under a /proc mounted with hidepid=2: the sweeper finds no entry for it at
// all, as for a process that is gone. Its temporary is kept while it runs.
TEST(ProcessAttack, AWriterHiddenByHidepidKeepsItsTemporaryFromASweeperOfItsAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the writer and its sweeper as another account";
  const std::filesystem::path folder = hidden_writers_folder();
  ASSERT_FALSE(folder.empty());
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t writer = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(told[0]);
    if (!become_nobody() || ::prctl(PR_SET_DUMPABLE, 0) != 0) ::_exit(cannot_here);
    const std::string name = ".p." + temporary_writer_tag() + ".1.tmp";
    std::ofstream(folder / name) << "x";
    (void)!::write(told[1], name.data(), name.size());
    ::close(told[1]);
    for (;;) ::pause();
  }
  ::close(told[1]);
  std::string name(256, '\0');
  const ssize_t got = ::read(told[0], name.data(), name.size());
  ::close(told[0]);
  name.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  const pid_t sweeper = name.empty() ? -1 : quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (sweeper == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0 || !become_nobody())
      ::_exit(cannot_here);
    // The writer is hidden from here, or this asks nothing of hidepid.
    if (::access(quelby::testing::proc_folder_of_own(writer).c_str(), F_OK) == 0) ::_exit(cannot_here);
    ::_exit(static_cast<int>(
        remove_abandoned_temporaries(folder, ".p.", ".tmp", OwnTemporaries::removed, TemporaryOwners::this_account)));
  }
  int status = -1;
  if (sweeper > 0) (void)::waitpid(sweeper, &status, 0);
  const bool kept = !name.empty() && std::filesystem::exists(folder / name);
  quelby::testing::signal_own_child(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(folder.parent_path(), ignored);
  ASSERT_FALSE(name.empty()) << "the writer wrote nothing";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == cannot_here) GTEST_SKIP() << "no /proc with hidepid=2 that hides the writer can be mounted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the sweeper removed temporaries";
  EXPECT_TRUE(kept) << name << ": a sweeper that could not see a live writer of its account removed its temporary";
}

// A writer of another account in a PID namespace of its own over the machine's /proc, mounted with
// hidepid=2: the kernel's threads and its ancestors, root's, are hidden from it, so it cannot tell
// which table its ids are of. Its tag must say so, and the machine's sweeper keep its temporary.
TEST(ProcessAttack, AWriterUnderAnOuterProcWithHidepidKeepsItsTemporaryFromTheMachinesSweeper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the writer as another account";
  const std::filesystem::path folder = hidden_writers_folder();
  ASSERT_FALSE(folder.empty());
  quelby::testing::NamespacedProcess writer(
      [] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") == 0 &&
               ::unshare(CLONE_NEWPID) == 0;
      },
      [&]() -> std::optional<std::string> {
        if (!become_nobody() || ::access("/proc/2", F_OK) == 0) return std::nullopt;
        const std::string name = ".p." + temporary_writer_tag() + ".1.tmp";
        std::ofstream(folder / name) << "x";
        return name;
      });
  const std::string name = writer.line();
  std::error_code ignored;
  if (name.empty()) {
    std::filesystem::remove_all(folder.parent_path(), ignored);
    if (writer.could_not()) GTEST_SKIP() << "no PID namespace over a /proc with hidepid=2 can be made here";
    FAIL() << "the writer said nothing";
  }
  remove_abandoned_temporaries(folder, ".p.", ".tmp");
  EXPECT_TRUE(std::filesystem::exists(folder / name)) << name << ": its writer still runs";
  (void)writer.end();
  std::filesystem::remove_all(folder.parent_path(), ignored);
}

// The job's control group the process `own` (by this namespace's id) lies in, as its line names it
// ("/quelby-job-…"); empty where it lies in no job's.
std::string jobs_group_of(pid_t own) {
  std::ifstream groups(quelby::testing::proc_folder_of_own(own) + "/cgroup");
  for (std::string line; std::getline(groups, line);)
    if (line.starts_with("0::/")) return line.find("/quelby-job-") != std::string::npos ? line.substr(3) : std::string();
  return {};
}

// A job's program started here, whether it lay in a job's group (and which), whether it still ran
// once that was read (a program gone first lies in no group; it is said as such), and whether the
// job ended it.
struct JobSeen {
  bool started = false;
  bool in_a_group = false;
  bool ran_at_the_look = false;
  bool ended = false;
  std::string group;
};
JobSeen start_and_end_a_job() {
  JobSeen seen;
  Job job;
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "echo ready; exec " + quelby::testing::waits_until_the_test_ends()};
  options.stdout_target = StdioTarget::pipe();
  options.job = &job;
  auto program = start_process(options);
  if (!program) return seen;
  seen.started = true;
  // Its first line is said once it runs in the job.
  for (char c = 0; ::read(program->stdout_pipe(), &c, 1) == 1 && c != '\n';) {
  }
  seen.group = jobs_group_of(program->pid());
  seen.in_a_group = !seen.group.empty();
  pollfd gone{program->pidfd(), POLLIN, 0};
  seen.ran_at_the_look = program->pidfd() >= 0 ? ::poll(&gone, 1, 0) == 0 : quelby::testing::runs_by_own_id(program->pid());
  seen.ended = job.terminate() && job.members().empty();
  return seen;
}

// Why jobs' control groups cannot be tested under mounts of the test's own here ("" where they
// can); "!" first where a plain job did not start or end its program, which is a failure.
std::string why_job_groups_under_own_mounts_cannot_be_tested() {
  if (::geteuid() != 0) return "mounts of its own need root here";
  const JobSeen plain = start_and_end_a_job();
  if (!plain.started || !plain.ended) return "!a plain job did not start or end its program";
  if (!plain.ran_at_the_look) return "!a plain job's program ended before its group was read";
  return plain.in_a_group ? "" : "jobs get no control group on this machine";
}

// Where the unified control-group hierarchy is named in the table of mounts.
enum class HierarchyNamed { before_the_cap, only_past_the_cap };
enum MountVerdict : int { job_started = 1, job_in_a_group = 2, job_ended = 4, left_the_groups = 8 };
constexpr int no_hierarchy_here = 70;
constexpr int no_mounts_here = 71;

// A table of mounts past the cap it is read within (thousands of stacked mounts in a mount namespace
// of the test's own): where the unified hierarchy is named in the part read, a job's program lies in
// the job's group as it does with the table read whole; where it is named only past the cap, the
// process cannot tell its own group, and says so rather than that it left every job's group; its
// jobs then hold their programs without a group, and still end them. Both answered "none" before.
TEST(ProcessAttack, AMountTablePastItsCapTellsTheControlGroupOrSaysItCannot) {
  const std::string unavailable = why_job_groups_under_own_mounts_cannot_be_tested();
  ASSERT_FALSE(unavailable.starts_with("!")) << unavailable;
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  struct Row {
    const char* name;
    HierarchyNamed named;
    int expected;
  };
  for (const Row row : {Row{"the hierarchy named before the cap", HierarchyNamed::before_the_cap,
                            job_started | job_in_a_group | job_ended | left_the_groups},
                        Row{"the hierarchy named only past the cap", HierarchyNamed::only_past_the_cap,
                            job_started | job_ended}}) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path base = quelby::testing::make_temp_dir("quelby-many-mounts");
    const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        ::_exit(no_mounts_here);
      const std::string unified = (base / "unified").string();
      if (row.named == HierarchyNamed::only_past_the_cap) {
        const auto points = quelby::testing::unified_hierarchy_mounts();
        if (points.empty()) ::_exit(no_hierarchy_here);
        for (const auto& point : points)
          if (::umount2(point.c_str(), MNT_DETACH) != 0) ::_exit(no_hierarchy_here);
      }
      if (!quelby::testing::fill_the_mount_table_past_its_cap((base / "stack").string())) ::_exit(no_mounts_here);
      if (row.named == HierarchyNamed::only_past_the_cap &&
          (::mkdir(unified.c_str(), 0755) != 0 || ::mount("none", unified.c_str(), "cgroup2", 0, nullptr) != 0))
        ::_exit(no_hierarchy_here);
      const JobSeen seen = start_and_end_a_job();
      int verdict = (seen.started ? job_started : 0) | (seen.in_a_group ? job_in_a_group : 0) | (seen.ended ? job_ended : 0);
      if (leave_job_control_groups()) verdict |= left_the_groups;
      ::_exit(verdict);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::error_code ignored;
    // Its mounts went with the child's namespace.
    std::filesystem::remove_all(base, ignored);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == no_mounts_here) GTEST_SKIP() << "no mounts of a namespace of its own can be stacked here";
    if (WEXITSTATUS(status) == no_hierarchy_here) GTEST_SKIP() << "the unified hierarchy cannot be moved past the cap here";
    EXPECT_EQ(WEXITSTATUS(status), row.expected)
        << "started " << job_started << ", in a group " << job_in_a_group << ", ended " << job_ended
        << ", said it left the groups " << left_the_groups;
  }
}

// Hides what /proc tells of this process's PID namespace (a mount over its /proc/<shown>/ns, where
// `namespace_hidden`) and refuses pidfd_open (where `pidfds_refused`), in a mount namespace of its own;
// whether it could.
bool hidden_from_proc(const char* shown, bool namespace_hidden, bool pidfds_refused) {
  const std::string hidden = "/proc/" + std::string(shown) + "/ns";
  if (namespace_hidden && ::mount("hidden", hidden.c_str(), "tmpfs", 0, "size=4k") != 0) return false;
  return !pidfds_refused || quelby::testing::refuse_pidfd_open_with_eperm();
}

// What a job's opening made and swept where /proc could not name this process's PID namespace (a
// mount over its own /proc/<id>/ns), first of a namespace of its own over the outer /proc: whether
// the job's group carried that namespace in its name, and whether an empty group named for a holder
// of that namespace who never ran there was removed. "skip: …" where the machine cannot do it.
std::string job_groups_with_the_namespace_hidden_in_proc(bool pidfds_refused) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "skip: no mount namespace of its own";
  struct stat space {};
  char shown[32] = {};
  if (::stat("/proc/self/ns/pid", &space) != 0 || ::readlink("/proc/self", shown, sizeof shown - 1) <= 0)
    return "skip: this process's namespace cannot be read here";
  const auto points = quelby::testing::unified_hierarchy_mounts();
  std::string own_group;
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);)
    if (line.starts_with("0::/")) own_group = line.substr(3);
  if (points.empty() || own_group.empty()) return "skip: no unified control-group hierarchy";
  const std::string parent = points.front() + (own_group == "/" ? std::string() : own_group);
  const std::string prefix = "quelby-job-" + std::to_string(static_cast<unsigned long long>(space.st_ino)) + "-";
  const std::string left = parent + "/" + prefix + "4000-0-1";
  if (::mkdir(left.c_str(), 0755) != 0) return "skip: no group can be made beside this process's own";
  if (!hidden_from_proc(shown, true, pidfds_refused)) {
    ::rmdir(left.c_str());
    return "skip: this process's namespace cannot be hidden here";
  }
  const JobSeen seen = start_and_end_a_job();
  std::string verdict = !seen.started            ? std::string("the job's program did not start")
                        : !seen.ran_at_the_look  ? std::string("the job's program ended before its group was read")
                        : !seen.in_a_group       ? std::string("group: none")
                        : seen.group.find("/" + prefix) != std::string::npos ? std::string("group: named for its namespace")
                                                                            : std::string("group: named for none");
  if (seen.started && !seen.ended) verdict += ", not ended";
  verdict += ::access(left.c_str(), F_OK) == 0 ? ", left over: kept" : ", left over: removed";
  ::rmdir(left.c_str());
  // What tells a cause apart, on a line of its own for the failure's message.
  return verdict + "\nthe program's group: " + (seen.group.empty() ? std::string("(none)") : seen.group) +
         "; this namespace: " + std::to_string(static_cast<unsigned long long>(space.st_ino)) +
         ", as this process tells it now: " + std::to_string(this_process_key().pid_namespace) + "; swept in " + parent;
}

// Where /proc cannot name this process's PID namespace, a job's group is named for the namespace a
// pidfd of this process names, and an abandoned group of that namespace is swept; where neither can
// tell it, the job makes no group (it holds its programs as their subreaper) and sweeps none. Before,
// the group was named for namespace 0, which no sweep ever judges, and nothing was swept.
TEST(ProcessAttack, AJobsGroupIsNamedForANamespaceProcCannotNameOrNotMade) {
  const std::string unavailable = why_job_groups_under_own_mounts_cannot_be_tested();
  ASSERT_FALSE(unavailable.starts_with("!")) << unavailable;
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  struct Row {
    const char* name;
    bool pidfds_refused;
    const char* expected;
  };
  for (const Row row : {Row{"a pidfd names the namespace", false, "group: named for its namespace, left over: removed"},
                        Row{"nothing names it", true, "group: none, left over: kept"}}) {
    SCOPED_TRACE(row.name);
    const auto ran = quelby::testing::run_in_a_pid_namespace_over_the_outer_proc(
        [&] { return job_groups_with_the_namespace_hidden_in_proc(row.pidfds_refused); });
    if (!ran) GTEST_SKIP() << ran.error();
    if (ran->said.starts_with("skip: ")) GTEST_SKIP() << ran->said.substr(6);
    const auto line_end = ran->said.find('\n');
    EXPECT_EQ(ran->said.substr(0, line_end), row.expected) << (line_end == std::string::npos ? "" : ran->said.substr(line_end + 1));
  }
}

// First of a PID namespace over the outer /proc, as `namespace_hidden` and `pidfds_refused` say (and,
// with `children_hidden`, this process's list of its children read empty once the job's program
// runs, so that its keeper cannot be found): how many members a job counted while its program ran,
// what terminate() answered, and whether the program then ended (where terminate failed, once the
// job went). "skip: …" where the machine cannot do it.
std::string a_job_ended_over_the_outer_proc(bool namespace_hidden, bool pidfds_refused, bool children_hidden) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "skip: no mount namespace of its own";
  char shown[32] = {};
  if (::readlink("/proc/self", shown, sizeof shown - 1) <= 0) return "skip: /proc/self cannot be read here";
  if (!hidden_from_proc(shown, namespace_hidden, pidfds_refused))
    return "skip: this process's namespace or pidfds cannot be hidden here";
  auto job = std::make_optional<Job>();
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "echo ready; exec " + quelby::testing::waits_until_the_test_ends()};
  options.stdout_target = StdioTarget::pipe();
  options.job = &*job;
  auto program = start_process(options);
  if (!program) return "the job's program did not start: " + program.error().text();
  // Its first line is said once it runs in the job.
  for (char c = 0; ::read(program->stdout_pipe(), &c, 1) == 1 && c != '\n';) {
  }
  const std::string children = "/proc/" + std::string(shown) + "/task/" + std::string(shown) + "/children";
  if (children_hidden && ::mount("/dev/null", children.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return "skip: this process's children cannot be hidden here";
  const std::size_t counted = job->members().size();
  const auto ended = job->terminate();
  const auto program_gone = [&] {
    return quelby::testing::eventually([&] { return !quelby::testing::runs_by_own_id(program->pid()); });
  };
  const bool gone_at_once = ended && program_gone();
  job.reset();
  const std::string end = ended ? (gone_at_once ? "gone" : "runs on") : (program_gone() ? "gone once the job went" : "runs on");
  return "members while it ran: " + std::to_string(counted) +
         ", terminate: " + (ended ? std::string("ended") : ended.error().text()) + ", program: " + end;
}

// A job whose first process leads a PID namespace over the outer /proc counts its program and ends
// it, whether or not pidfds may be had and its namespace read there: where none may, the keeper is
// found among this process's children and each process below it by the id its NSpid line gives at
// this namespace's depth; a keeper that cannot be found is said to run on, never taken for ended.
// Before, with pidfds refused the job counted no member while its program ran, and terminate()
// answered success while the program lived on until its namespace ended.
TEST(ProcessAttack, AJobOverAnOuterProcWithoutPidfdsCountsAndEndsItsProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts of its own need root here";
  struct Row {
    const char* name;
    bool namespace_hidden;
    bool pidfds_refused;
    bool children_hidden;
    std::string expected;
  };
  const std::string ended = "members while it ran: 1, terminate: ended, program: gone";
  for (const Row& row : {Row{"pidfds and the namespace shown", false, false, false, ended},
                         Row{"pidfds refused, the namespace shown", false, true, false, ended},
                         Row{"pidfds refused and the namespace hidden", true, true, false, ended},
                         Row{"pidfds refused and the keeper not found", true, true, true,
                             "members while it ran: 0, terminate: 1 keeper of the job still running after it was "
                             "ended, what runs below them unseen (os error 1460), program: gone once the job went"}}) {
    SCOPED_TRACE(row.name);
    const auto ran = quelby::testing::run_in_a_pid_namespace_over_the_outer_proc([&] {
      return a_job_ended_over_the_outer_proc(row.namespace_hidden, row.pidfds_refused, row.children_hidden);
    });
    if (!ran) GTEST_SKIP() << ran.error();
    // The rows the machine cannot give come last: a skip leaves none unchecked.
    if (ran->said.starts_with("skip: ")) GTEST_SKIP() << ran->said.substr(6);
    EXPECT_EQ(ran->said, row.expected);
  }
}

// A holder with no room for marks (its hard limit of real-time CPU time at the bottom, so its job
// gets none) forked by the first of a PID namespace over the outer /proc: it starts `keepers` of a
// job's programs (with `batched`, all but the first while the job's leader is stopped, so that the
// leader takes their keepers' first words together), each program's keeper is stopped and the holder
// killed outright. How many of the programs and of their keepers then ended, once the job's leader
// had its wait for the keepers. The ids are this namespace's (the script's $$ and $PPID); each keeper
// is the holder's unreaped child until it is killed.
std::string a_markless_job_of_a_holder_killed_outright(int keepers, bool batched) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  const pid_t holder = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (holder == 0) {
    // Lowered before the job is made, which takes its mark then.
    const rlimit bottom{1, 1};
    if (::setrlimit(RLIMIT_RTTIME, &bottom) != 0) ::_exit(1);
    auto* job = new Job();
    auto* programs = new std::vector<Process>();
    pid_t leader = -1;
    std::vector<pid_t> told;
    for (int at = 0; at < keepers; ++at) {
      pid_t ids[2] = {-1, -1};
      ProcessOptions options;
      options.program = "/bin/sh";
      // Not a waiter on the test: it would end with the holder by itself. What runs on ends with the
      // namespace's first process.
      options.args = {"-c", "echo $$ $PPID; exec sleep 4286"};
      options.stdout_target = StdioTarget::pipe();
      options.job = job;
      if (auto program = start_process(options)) {
        std::string line;
        for (char c = 0; ::read(program->stdout_pipe(), &c, 1) == 1 && c != '\n';) line.push_back(c);
        std::istringstream(line) >> ids[0] >> ids[1];
        programs->push_back(std::move(*program));
      }
      // The job's group is its leader's: stopped once it runs, it reads nothing the later keepers tell.
      if (batched && at == 0 && ids[0] > 0 && (leader = ::getpgid(ids[0])) > 0) (void)::kill(leader, SIGSTOP);
      told.insert(told.end(), ids, ids + 2);
    }
    // Let go before the ids are told: the holder is killed once they are.
    if (leader > 0) (void)::kill(leader, SIGCONT);
    (void)!::write(report[1], told.data(), told.size() * sizeof(pid_t));
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::vector<pid_t> program_ids, keeper_ids;
  const bool stopped = holder > 0 && quelby::testing::stop_told_keepers(report[0], keepers, program_ids, keeper_ids);
  ::close(report[0]);
  // Seen while the holder runs (its keepers hold them): once it is killed, others reap them all,
  // and their numbers may come round before they are asked.
  const auto seen_all = [](const std::vector<pid_t>& ids) {
    std::vector<quelby::testing::SeenProcess> seen;
    for (const pid_t id : ids) seen.push_back(quelby::testing::SeenProcess::seen(id));
    return seen;
  };
  const auto programs_seen = seen_all(program_ids);
  const auto keepers_seen = seen_all(keeper_ids);
  if (holder > 0) {
    quelby::testing::signal_own_child(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
  if (!stopped) return "a program of the job did not start, or its keeper could not be stopped";
  const auto gone = [](const std::vector<quelby::testing::SeenProcess>& seen) {
    std::size_t count = 0;
    for (const auto& one : seen)
      if (quelby::testing::eventually([&] { return one.ended(); })) ++count;
    return std::to_string(count) + " of " + std::to_string(seen.size());
  };
  const std::string programs_gone = gone(programs_seen);
  return "programs gone: " + programs_gone + ", keepers gone: " + gone(keepers_seen);
}

// Such a job ends what runs below its stopped keepers, and the keepers, with pidfds and where none may
// be opened: the leader then knows each keeper by the id the kernel told with its first word, finds
// it by its NSpid line among the holder's children, and kills below it by the ids the NSpid lines
// give. Keepers whose first words the leader takes together are all found by its one look. Before,
// without pidfds the leader held no keeper, and both ran on.
TEST(ProcessAttack, AMarklessJobOfAHolderKilledOutrightOverAnOuterProcEndsWithoutPidfds) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace of its own needs root here";
  struct Row {
    const char* name;
    int keepers;
    bool batched;
    const char* expected;
  };
  // Eight words wait on the line at once: fewer than the ten a line's queue holds by default.
  for (const Row& row : {Row{"one keeper", 1, false, "programs gone: 1 of 1, keepers gone: 1 of 1"},
                         Row{"nine keepers, eight told together", 9, true, "programs gone: 9 of 9, keepers gone: 9 of 9"}}) {
    SCOPED_TRACE(row.name);
    for (const auto& ran : quelby::testing::said_with_and_without_pidfds(
             [&] { return a_markless_job_of_a_holder_killed_outright(row.keepers, row.batched); })) {
      SCOPED_TRACE(ran.trace());
      if (!ran.skipped.empty()) GTEST_SKIP() << ran.skipped;
      EXPECT_EQ(ran.said, row.expected);
    }
  }
}

// First of a PID namespace over the outer /proc: a job's program whose keeper was killed (so it came
// to this process, which adopts every orphan of its namespace but claims none as a subreaper): the
// job finds it through its control group alone, by the mark it carries. How many members the job
// counted, what terminate() answered, and whether the program then ended. "skip: …" where jobs get
// no control group here.
std::string an_orphan_found_through_the_jobs_control_group() {
  auto job = std::make_optional<Job>();
  ProcessOptions options;
  options.program = "/bin/sh";
  // What runs on ends with this namespace's first process.
  options.args = {"-c", "echo $$ $PPID; exec sleep 4287"};
  options.stdout_target = StdioTarget::pipe();
  options.job = &*job;
  auto program = start_process(options);
  if (!program) return "the job's program did not start: " + program.error().text();
  std::string line;
  for (char c = 0; ::read(program->stdout_pipe(), &c, 1) == 1 && c != '\n';) line.push_back(c);
  pid_t ids[2] = {-1, -1};
  std::istringstream(line) >> ids[0] >> ids[1];
  const auto view = proc_table_view();
  const auto shown = shown_of_own_found_in_this_namespace(ids[0], view, quelby::testing::eventually_deadline());
  std::string group;
  if (shown) {
    std::ifstream groups("/proc/" + std::to_string(shown->shown) + "/cgroup");
    for (std::string entry; std::getline(groups, entry);)
      if (entry.starts_with("0::/")) group = entry;
  }
  if (group.find("/quelby-job-") == std::string::npos) return "skip: jobs get no control group here";
  // Seen while its keeper runs: once the keeper is killed, the orphan is reaped by others.
  const auto orphan = quelby::testing::SeenProcess::seen(ids[0]);
  // The keeper is this process's child, not reaped: its id is its own.
  if (!quelby::testing::signal_own_child(ids[1], SIGKILL)) return "the keeper could not be killed";
  if (!quelby::testing::eventually([&] { return !quelby::testing::runs_by_own_id(ids[1]); })) return "the keeper ran on";
  const std::size_t counted = job->members().size();
  const auto ended = job->terminate();
  const bool gone = quelby::testing::eventually([&] { return orphan.ended(); });
  return "members: " + std::to_string(counted) + ", terminate: " + (ended ? std::string("ended") : ended.error().text()) +
         ", program: " + (gone ? "gone" : "runs on");
}

// The job counts and ends such an orphan with pidfds and where none may be opened: its control group
// lists it by its id here, and /proc's id for it is found by a walk of this namespace's processes.
TEST(ProcessAttack, AJobFindsItsOrphanThroughItsControlGroupOverAnOuterProcWithoutPidfds) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace of its own needs root here";
  for (const auto& row : quelby::testing::said_with_and_without_pidfds(an_orphan_found_through_the_jobs_control_group)) {
    SCOPED_TRACE(row.trace());
    if (!row.skipped.empty()) GTEST_SKIP() << row.skipped;
    if (row.said.starts_with("skip: ")) GTEST_SKIP() << row.said.substr(6);
    EXPECT_EQ(row.said, "members: 1, terminate: ended, program: gone");
  }
}

// Keys of what this process and its own make where nothing but the key may tell them: a thread has
// its process's, a child forked while another thread keeps asking has one of its own (the same at
// each ask) and leaves its parent's as it was, and a child sharing the parent's memory (not first of
// a namespace) is told by its id. Each row answers what it found wrong, or nothing.
std::string key_of_a_thread() {
  const ThisProcessKey main_key = this_process_key();
  ThisProcessKey thread_key{};
  std::thread([&] { thread_key = this_process_key(); }).join();
  return thread_key == main_key ? "" : "a thread told itself by another key than its process";
}

std::string key_of_a_fork_beside_an_asking_thread() {
  const ThisProcessKey before = this_process_key();
  std::atomic<bool> stop{false};
  std::atomic<long> asked{0};
  std::thread asker([&] {
    for (; !stop; ++asked) (void)this_process_key();
  });
  int keys[2];
  if (!quelby::testing::eventually([&] { return asked.load() > 100; }) || ::pipe(keys) != 0) {
    stop = true;
    asker.join();
    return "the asking thread did not run";
  }
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
  if (child == 0) {
    const ThisProcessKey twice[2] = {this_process_key(), this_process_key()};
    ::_exit(::write(keys[1], twice, sizeof twice) == static_cast<ssize_t>(sizeof twice) ? 0 : 1);
  }
  ::close(keys[1]);
  ThisProcessKey seen[2]{};
  const bool read = child > 0 && ::read(keys[0], seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
  ::close(keys[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  stop = true;
  asker.join();
  if (!read) return "the child said no key";
  if (this_process_key() != before) return "the parent's key changed with the fork";
  if (seen[0] == before || seen[0].incarnation == before.incarnation) return "the child took its parent's key or number";
  return seen[0] == seen[1] ? "" : "the child's key changed between two asks";
}

struct AskedInSharedMemory {
  ThisProcessKey key;
};
int ask_key_in_shared_memory(void* into) {
  static_cast<AskedInSharedMemory*>(into)->key = this_process_key();
  return 0;
}

std::string key_of_a_child_sharing_memory() {
  const ThisProcessKey parent = this_process_key();
  AskedInSharedMemory asked;
  std::vector<char> stack(std::size_t{1} << 16);
  const pid_t child =
      ::clone(ask_key_in_shared_memory, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &asked);
  if (child < 0) return "no child sharing memory could be made";
  ::waitpid(child, nullptr, 0);
  if (asked.key.pid != child || asked.key == parent) return "the child sharing memory took its parent's key";
  return this_process_key() == parent ? "" : "the parent's key changed with the child";
}

TEST(ProcessAttack, AThreadAForkAndAChildSharingMemoryEachHaveTheKeyTheyShould) {
  struct Row {
    const char* name;
    std::string (*found)();
  };
  for (const Row row : {Row{"a thread", key_of_a_thread},
                        Row{"a fork beside a thread asking", key_of_a_fork_beside_an_asking_thread},
                        Row{"a child sharing memory", key_of_a_child_sharing_memory}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.found(), "");
  }
}

// The id of a child that ended and was reaped: a process gone.
pid_t ended_child() {
  const pid_t gone = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (gone == 0) ::_exit(0);
  if (gone > 0) ::waitpid(gone, nullptr, 0);
  return gone;
}

int exit_code_of(pid_t child) {
  int status = 0;
  if (child <= 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

enum AliveVerdict : int { live_root_alive = 1, own_closed_alive = 2, gone_gone = 4 };
constexpr int every_one_right = live_root_alive | own_closed_alive | gone_gone;

// Run in a child of a mount namespace of its own, under a /proc it mounted: what a reader of another
// account tells of a live process of root it may not look at (`root`), of one of its own account
// that keeps itself closed, and of one gone. Its exit code: the verdicts it got right.
[[noreturn]] void judge_as_another_account(pid_t root, pid_t gone) {
  int ready[2];
  if (::pipe(ready) != 0) ::_exit(cannot_here);
  const pid_t own = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (own == 0) {
    if (::setresgid(nogroup, nogroup, nogroup) != 0 || ::setresuid(nobody, nobody, nobody) != 0) ::_exit(1);
    ::prctl(PR_SET_DUMPABLE, 0);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  char byte = 0;
  if (own < 0 || ::read(ready[0], &byte, 1) != 1 || ::setgroups(0, nullptr) != 0 || !become_nobody()) ::_exit(cannot_here);
  int seen = 0;
  if (process_alive(root)) seen |= live_root_alive;
  if (process_alive(own)) seen |= own_closed_alive;
  if (!process_alive(gone)) seen |= gone_gone;
  quelby::testing::signal_own_child(own, SIGKILL);
  ::_exit(seen);
}

// A reader of another account under a /proc mounted with each hiding option (a new instance, in a
// mount namespace of the test's own: the machine's is left alone) tells live from gone.
TEST(ProcessAttack, AReaderOfAnotherAccountTellsLiveFromGoneUnderEveryHidingProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount of /proc of its own and another account need root here";
  const pid_t gone = ended_child();
  ASSERT_GT(gone, 0);
  for (const char* options : {"", "hidepid=1", "hidepid=2", "hidepid=4", "hidepid=2,gid=65534", "hidepid=2,gid=4242",
                              "hidepid=2,subset=pid"}) {
    SCOPED_TRACE(std::string("/proc mounted with \"") + options + "\"");
    const pid_t root = ::getpid();
    const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, options) != 0)
        ::_exit(cannot_here);
      judge_as_another_account(root, gone);
    }
    const int seen = exit_code_of(child);
    if (seen == cannot_here) GTEST_SKIP() << "no /proc mounted with \"" << options << "\" and no other account here";
    EXPECT_EQ(seen, every_one_right) << "live of root " << live_root_alive << ", own closed live " << own_closed_alive
                                     << ", gone " << gone_gone;
  }
}

// The same where the table of mounts is past the cap it is read within (thousands of mounts stacked
// before the /proc), so whether /proc hides anything cannot be read: live and gone are still told.
TEST(ProcessAttack, AReaderTellsLiveFromGoneWithTheMountTablePastItsCap) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts of its own and another account need root here";
  const pid_t gone = ended_child();
  ASSERT_GT(gone, 0);
  const std::filesystem::path base = quelby::testing::make_temp_dir("quelby-many-mounts");
  const pid_t root = ::getpid();
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !quelby::testing::fill_the_mount_table_past_its_cap((base / "stack").string()) ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0)
      ::_exit(cannot_here);
    judge_as_another_account(root, gone);
  }
  const int seen = exit_code_of(child);
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  if (seen == cannot_here) GTEST_SKIP() << "no mounts of a namespace of its own can be stacked here";
  EXPECT_EQ(seen, every_one_right) << "live of root " << live_root_alive << ", own closed live " << own_closed_alive
                                   << ", gone " << gone_gone;
}

// The /proc a reader asks through remounted between shown and hidden again and again while it asks:
// no answer for a live process of root is gone, none for a gone one alive. The reader is a thread
// under another account (its own credentials, set by the raw calls); root's thread remounts.
TEST(ProcessAttack, AProcRemountedWhileAReaderAsksNeverTurnsLiveToGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount of /proc of its own and another account need root here";
  const pid_t gone = ended_child();
  ASSERT_GT(gone, 0);
  const pid_t root = ::getpid();
  constexpr int remounts = 4000;
  enum : int { live_taken_gone = 1, gone_taken_live = 2, not_remounted = 4, none_asked = 8 };
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "") != 0)
      ::_exit(cannot_here);
    std::atomic<bool> stop{false};
    std::atomic<long> asked{0};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
      if (::syscall(SYS_setresgid, nogroup, nogroup, nogroup) != 0 || ::syscall(SYS_setresuid, nobody, nobody, nobody) != 0)
        return;
      for (; !stop; ++asked) {
        if (!process_alive(root)) wrong |= live_taken_gone;
        if (process_alive(gone)) wrong |= gone_taken_live;
      }
    });
    const char* options[] = {"hidepid=2", "hidepid=0", "hidepid=1", "hidepid=4", "hidepid=2,gid=4242"};
    int remounted = 0;
    for (int round = 0; round < remounts; ++round)
      if (::mount(nullptr, "/proc", nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC, options[round % 5]) == 0)
        ++remounted;
    const bool any_asked = quelby::testing::eventually([&] { return asked.load() > 50; });
    stop = true;
    reader.join();
    ::_exit(wrong | (remounted == remounts ? 0 : not_remounted) | (any_asked ? 0 : none_asked));
  }
  const int found = exit_code_of(child);
  if (found == cannot_here) GTEST_SKIP() << "no /proc of its own could be mounted here";
  EXPECT_EQ(found, 0) << "live taken for gone " << live_taken_gone << ", gone for live " << gone_taken_live
                      << ", remounts refused " << not_remounted << ", none asked " << none_asked;
}

class TaskRunAttack : public quelby::testing::MachineRootTest {};

using namespace std::chrono_literals;

// The process ids a file holds, one a line, once it holds `count` (or the long bound passed).
std::vector<pid_t> ids_in(const std::filesystem::path& file, std::size_t count) {
  std::vector<pid_t> ids;
  (void)quelby::testing::eventually([&] {
    ids.clear();
    std::ifstream in(file);
    for (long id = 0; in >> id;) ids.push_back(static_cast<pid_t>(id));
    return ids.size() >= count;
  });
  return ids;
}

// A task program that leaves behind what a task's end may miss: a child in a session of its own,
// one that ignores the polite signals, and a grandchild whose parent is gone (adopted elsewhere),
// each writing its id to the file its second argument names; or one that ends at once.
void write_task_scripts(const std::filesystem::path& root) {
  const std::string waits = "exec " + quelby::testing::waits_until_the_test_ends();
  std::ofstream(root / "leaves-some.sh") << "trap '' TERM HUP INT\n"
         "setsid sh -c 'echo $$ >> \"$1\"; " + waits + "' sh \"$1\" &\n"
         "sh -c 'trap \"\" TERM HUP INT; echo $$ >> \"$1\"; " + waits + "' sh \"$1\" &\n"
         "sh -c 'sh -c \"echo \\$\\$ >> \\\"\\$1\\\"; " + waits + "\" sh \"$1\" & exit 0' sh \"$1\"\n" + waits + "\n";
  std::ofstream(root / "ends-at-once.sh") << "echo $$ >> \"$1\"\n";
}

// The ids of those the file names that still run once each was given the long bound to end.
std::string still_running(const std::filesystem::path& ids) {
  std::vector<pid_t> named;
  std::ifstream in(ids);
  for (long id = 0; in >> id;) named.push_back(static_cast<pid_t>(id));
  std::string running;
  // Read after the run ended, a number may name another test's process by now: a leaf is told by
  // the waiter's mark it carries (in its shell's command before it runs tail).
  for (const pid_t id : named)
    if (const auto leaf = quelby::testing::SeenProcess::seen(id, quelby::testing::KillsAtExit::waiter_mark());
        !quelby::testing::eventually([&] { return !leaf.runs(); })) {
      running += " " + std::to_string(id);
      // Ended by its hold, never by its number again.
      (void)quelby::testing::KillsAtExit::told(id, "tail");
    }
  return running;
}

// An instance ended by its end leaves nothing of its program running; so does a run told as not
// done at an answer limit at its edges (none, a few milliseconds), or one whose program ended at
// once, about as the answer came.
TEST_F(TaskRunAttack, AnEndedInstanceOrARunToldNotDoneLeavesNothingOfItsProgramRunning) {
  write_task_scripts(root());
  struct Row {
    const char* script;
    std::chrono::milliseconds limit;
  };
  int row = 0;
  for (const Row run : {Row{"leaves-some.sh", task_host_answer_limit}, Row{"leaves-some.sh", 0ms},
                        Row{"leaves-some.sh", 1ms}, Row{"leaves-some.sh", 3ms}, Row{"leaves-some.sh", 10ms},
                        Row{"leaves-some.sh", 30ms}, Row{"leaves-some.sh", 100ms}, Row{"ends-at-once.sh", 0ms},
                        Row{"ends-at-once.sh", 3ms}, Row{"ends-at-once.sh", 30ms}}) {
    SCOPED_TRACE(std::string(run.script) + " with an answer limit of " + std::to_string(run.limit.count()) + " ms");
    const std::string name = "Leaves Some " + std::to_string(row);
    const auto ids = root() / ("left-" + std::to_string(row++) + ".txt");
    const std::string arguments =
        quote_command_line_argument((root() / run.script).string()) + " " + quote_command_line_argument(ids.string());
    ASSERT_TRUE(create_task(name, quelby::testing::task_definition("/bin/sh", arguments), false));
    const OsStatus ran = run_task(name, run.limit);
    if (ran) {
      if (std::string(run.script) == "leaves-some.sh") {
        EXPECT_EQ(ids_in(ids, 3).size(), 3u) << "a run said done did not start all its program leaves";
      }
      (void)end_task(name);
    }
    EXPECT_TRUE(quelby::testing::eventually([&] { return !task_instance_running(name); }))
        << (ran ? "an ended instance runs on" : "a run told as not done left its instance running");
    EXPECT_EQ(still_running(ids), "") << (ran ? "an ended instance" : "a run told as not done (" + ran.error().text() + ")")
                                      << " left its program's processes running";
    (void)delete_task(name);
  }
}

}  // namespace
}  // namespace quelby::platform
