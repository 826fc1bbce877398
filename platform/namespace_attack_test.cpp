// How writers and sweepers that do not see the process table a writer names itself by judge each
// other: a sweeper without a /proc, a writer without one in a PID namespace of its own, a writer in
// a PID namespace over the machine's table whose nearest ancestor of that table it may not look at,
// and names another account plants beside a live writer's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/abandoned_files.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/writer_mark.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/freed_process_id.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"
#include "testing/paused_process.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;

class NamespaceAttack : public quelby::testing::MachineRootTest {};

constexpr int no_proc_here = 77;

// Whether this process reads the machine's first table, which the rows judged by that table need.
bool reads_the_machines_table() {
  const auto self = this_process_as_proc_shows_it();
  return self && !self->pid_namespace;
}
#define SKIP_OUTSIDE_THE_MACHINES_TABLE()                                                               \
  if (!reads_the_machines_table()) GTEST_SKIP() << "this test reads a PID namespace's table, not the machine's"

// In a mount namespace of this process's own, takes every /proc mount away, so that nothing of
// the process table can be read. False where it cannot.
bool lose_proc() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (int i = 0; i < 8 && ::umount2("/proc", MNT_DETACH) == 0; ++i) {
  }
  return ::access("/proc/self/stat", F_OK) != 0;
}

// A sweeper that reads no process table at all (a sandbox that mounted none) cannot tell a live
// writer from a gone one: it must keep what a writer of any table named. It takes every
// writer for gone and removes a live one's temporary.
TEST_F(NamespaceAttack, ASweeperWithoutAProcTableKeepsALiveWritersTemporary) {
  const auto folder = root() / "folder";
  fs::create_directories(folder);
  const quelby::testing::PausedProcess writer;
  ASSERT_GT(writer.pid, 0);
  const std::string tag = quelby::testing::writer_tag(writer.shown());
  ASSERT_FALSE(tag.empty());
  const std::string name = ".p." + tag + ".1.tmp";
  { std::ofstream(folder / name) << "x"; }
  const pid_t sweeper = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(sweeper, 0);
  if (sweeper == 0) {
    if (!lose_proc()) ::_exit(no_proc_here);
    ::_exit(static_cast<int>(remove_abandoned_temporaries(folder, ".p.", ".tmp")));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == no_proc_here) GTEST_SKIP() << "no mount namespace without /proc can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the sweeper without /proc removed temporaries";
  EXPECT_TRUE(fs::exists(folder / name)) << name << ": a sweeper that reads no process table removed a live writer's temporary";
}

// A process that reads no process table cannot tell which table an id is of: no id, bare (the
// machine's) or named with a namespace, is taken for one of its own table, so a caller that keeps
// what it cannot judge keeps it. It answered true for a bare id.
TEST_F(NamespaceAttack, WithoutAProcTableNoIdIsTakenForOneOfThisTable) {
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!lose_proc()) ::_exit(no_proc_here);
    int taken = 0;
    for (const std::optional<std::uint64_t> table : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
                                                     std::optional<std::uint64_t>{0xEFFFFFFCu}})
      taken = taken * 2 + (named_in_this_table(table) ? 1 : 0);
    ::_exit(taken);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == no_proc_here) GTEST_SKIP() << "no mount namespace without /proc can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 4: no namespace, 2: namespace 0, 1: the machine's first namespace";
}

// A writer in a PID namespace of its own that reads no process table names itself by its id there
// alone, which in the machine's table names another process or none: a sweeper of the machine's
// table takes the live writer for gone. Its name must say that its id is no id of that table.
// The machine's table is everyone's: where it gave the writer's id away before the sweep was
// over, the row proves nothing, and is made again with another id.
TEST_F(NamespaceAttack, AWriterWithoutAProcTableInAPidNamespaceKeepsItsTemporaryFromTheMachinesSweeper) {
  SKIP_OUTSIDE_THE_MACHINES_TABLE();
  constexpr int tries = 20;
  for (int attempt = 0; attempt < tries; ++attempt) {
    const auto folder = root() / ("folder-" + std::to_string(attempt));
    fs::create_directories(folder);
    const pid_t free_id = quelby::testing::an_id_just_freed();
    ASSERT_GT(free_id, 1);
    const auto held_here = [&] { return fs::exists("/proc/" + std::to_string(free_id)); };
    quelby::testing::NamespacedProcess container(
        [] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
        [&]() -> std::optional<std::string> {
          if (!quelby::testing::mount_a_proc_of_its_own()) return std::nullopt;
          if (!quelby::testing::next_id_is(free_id)) return "(no next id could be set)";
          int told[2];
          if (::pipe(told) != 0) return "(no pipe)";
          const pid_t writer = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
          if (writer == 0) {
            ::close(told[0]);
            std::string name = "(the writer could not lose /proc)";
            if (lose_proc()) {
              name = ".p." + temporary_writer_tag() + ".1.tmp";
              std::ofstream(folder / name) << "x";
            }
            (void)!::write(told[1], name.data(), name.size());
            ::close(told[1]);
            for (;;) ::pause();
          }
          ::close(told[1]);
          std::string name(256, '\0');
          const ssize_t got = writer > 0 ? ::read(told[0], name.data(), name.size()) : -1;
          ::close(told[0]);
          if (got <= 0) return "(the writer said nothing)";
          name.resize(static_cast<std::size_t>(got));
          if (writer != free_id) return "(the writer did not take the free id " + std::to_string(free_id) + ")";
          // The writer lives on as long as this first process does (its end ends the namespace).
          return name;
        });
    const std::string name = container.line();
    if (name.empty()) {
      if (container.could_not()) GTEST_SKIP() << "no PID namespace with a /proc of its own can be made here";
      FAIL() << "the container said nothing";
    }
    ASSERT_FALSE(name.starts_with("(")) << name;
    if (held_here()) continue;
    remove_abandoned_temporaries(folder, ".p.", ".tmp");
    if (held_here()) continue;
    EXPECT_TRUE(fs::exists(folder / name))
        << name << ": the machine's sweeper took a live writer's id in a namespace of its own for one of its table";
    const int status = container.end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return;
  }
  FAIL() << "the machine gave the writer's id away before the sweep was over, " << tries << " times";
}

// Who the writer's nearest ancestor of the machine's table is to it: another account's process, or
// one of its own account that keeps itself closed (not dumpable). Either keeps its namespace from
// the writer's look, while the table the writer reads is the machine's, as its kernel threads show.
enum class ClosedAncestor { another_accounts, not_dumpable };
const char* closed_ancestor_name(ClosedAncestor kind) {
  return kind == ClosedAncestor::another_accounts ? "another account's" : "not dumpable";
}

bool become(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return whole;
}

// The ancestor enters a PID namespace (and, as an account, a user namespace it may make one in)
// and its child, the namespace's first, writes there as the other account over the machine's
// /proc. Its temporary's tag and mark must name it by the machine's table: a sweeper there keeps
// its temporary while it runs and removes it once it is gone, and a reader of its mark takes it
// for running while it runs. A namespace read as 0 for want of a look at the ancestor made its
// mark read as a gone writer's while it ran and its temporary stay for ever.
TEST_F(NamespaceAttack, AWriterOverTheMachinesTableUnderAClosedAncestorIsJudgedByThatTable) {
  SKIP_OUTSIDE_THE_MACHINES_TABLE();
  const uid_t other = quelby::testing::other_account_uid;
  for (const ClosedAncestor kind : {ClosedAncestor::another_accounts, ClosedAncestor::not_dumpable}) {
    SCOPED_TRACE(closed_ancestor_name(kind));
    const auto folder = root() / (std::string("folder-") + (kind == ClosedAncestor::another_accounts ? "a" : "b"));
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
    quelby::testing::let_every_account_search(folder);
    quelby::testing::NamespacedProcess writer(
        [&] {
          if (kind == ClosedAncestor::another_accounts) return ::unshare(CLONE_NEWPID) == 0;
          if (!become(other) || ::prctl(PR_SET_DUMPABLE, 1) != 0) return false;
          if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return false;
          const std::string map = std::to_string(other) + " " + std::to_string(other) + " 1";
          if (!write_text("/proc/self/uid_map", map) || !write_text("/proc/self/setgroups", "deny") ||
              !write_text("/proc/self/gid_map", map))
            return false;
          return ::prctl(PR_SET_DUMPABLE, 0) == 0;
        },
        [&]() -> std::optional<std::string> {
          if (kind == ClosedAncestor::another_accounts && !become(other)) return std::nullopt;
          const std::string name = ".p." + temporary_writer_tag() + ".1.tmp";
          std::ofstream(folder / name) << "x";
          const auto mark = this_process_mark();
          if (!mark) return "(no mark) " + name;
          return name + " " + writer_mark_json(*mark).dump();
        });
    const std::string line = writer.line();
    if (line.empty()) {
      if (writer.could_not()) GTEST_SKIP() << "no PID namespace (or, as an account, user namespace) can be made here";
      FAIL() << "the writer said nothing";
    }
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string name = line.substr(0, space);
    const auto mark = writer_mark_from_json(nlohmann::json::parse(line.substr(space + 1), nullptr, false));
    ASSERT_TRUE(mark) << line;
    ASSERT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(writer_runs(*mark)) << line << ": a live writer's mark read as a gone writer's";
    remove_abandoned_temporaries(folder, ".p.", ".tmp");
    EXPECT_TRUE(fs::exists(folder / name)) << name << ": its writer still runs";
    const int status = writer.end();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(writer_runs(*mark)) << line;
    remove_abandoned_temporaries(folder, ".p.", ".tmp");
    EXPECT_FALSE(fs::exists(folder / name)) << name << ": its writer is gone, and the machine's table says so";
  }
}

// Writers two and three PID namespaces down, over the machine's /proc or over a /proc of the first
// namespace below it: each names the table it reads, so the machine's sweeper keeps its temporary
// while it runs, and removes it once it is gone exactly where its ids are the machine's.
TEST_F(NamespaceAttack, WritersNestedTwoAndThreeDeepKeepTheirTemporariesWhileTheyRun) {
  SKIP_OUTSIDE_THE_MACHINES_TABLE();
  struct Row {
    int depth;
    bool proc_of_the_first_below;
  };
  for (const Row row : {Row{2, false}, Row{3, false}, Row{3, true}}) {
    SCOPED_TRACE(std::to_string(row.depth) + (row.proc_of_the_first_below ? " deep under its own /proc" : " deep"));
    const auto folder = root() / ("nested-" + std::to_string(row.depth) + (row.proc_of_the_first_below ? "p" : ""));
    fs::create_directories(folder);
    quelby::testing::NamespacedProcess writer(
        [&] { return ::unshare(CLONE_NEWPID | (row.proc_of_the_first_below ? CLONE_NEWNS : 0)) == 0; },
        [&]() -> std::optional<std::string> {
          if (row.proc_of_the_first_below && !quelby::testing::mount_a_proc_of_its_own()) return std::nullopt;
          // Each step further down: a namespace more and its first process, which writes at the last.
          std::function<std::string(int)> down = [&](int left) -> std::string {
            if (left == 0) {
              const std::string name = ".p." + temporary_writer_tag() + ".1.tmp";
              std::ofstream(folder / name) << "x";
              return name;
            }
            int told[2];
            if (::unshare(CLONE_NEWPID) != 0 || ::pipe(told) != 0) return "(no namespace further down)";
            const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
            if (child == 0) {
              ::close(told[0]);
              const std::string said = down(left - 1);
              (void)!::write(told[1], said.data(), said.size());
              ::close(told[1]);
              for (;;) ::pause();
            }
            ::close(told[1]);
            std::string said(256, '\0');
            const ssize_t got = child > 0 ? ::read(told[0], said.data(), said.size()) : -1;
            ::close(told[0]);
            said.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            return said;
          };
          return down(row.depth - 1);
        });
    const std::string name = writer.line();
    if (name.empty()) {
      if (writer.could_not()) GTEST_SKIP() << "no PID namespace can be made here";
      FAIL() << "the writer said nothing";
    }
    ASSERT_FALSE(name.starts_with("(")) << name;
    const auto tag = temporary_writer_of_tag(name.substr(3, name.size() - 3 - 6));
    ASSERT_TRUE(tag) << name;
    // Over the machine's /proc the ids are the machine's, and no namespace is named.
    EXPECT_EQ(tag->pid_namespace.has_value(), row.proc_of_the_first_below) << name;
    remove_abandoned_temporaries(folder, ".p.", ".tmp");
    EXPECT_TRUE(fs::exists(folder / name)) << name << ": its writer still runs";
    const int status = writer.end();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    remove_abandoned_temporaries(folder, ".p.", ".tmp");
    EXPECT_EQ(fs::exists(folder / name), row.proc_of_the_first_below) << name << ": its writer is gone";
  }
}

// Another account plants, in a shared folder a root sweep of any account's temporaries reads,
// names shaped like a live writer's and a gone writer's temporaries: links to a folder of root's,
// a folder and a file. The live writer's own temporary stays, what the links name stays whole,
// and only names of gone writers go.
TEST_F(NamespaceAttack, NamesAnotherAccountPlantsShapedLikeWritersTemporariesTakeNothingOfRoots) {
  const uid_t other = quelby::testing::other_account_uid;
  const auto folder = root() / "shared";
  const auto kept = root() / "kept";
  fs::create_directories(folder);
  fs::create_directories(kept);
  { std::ofstream(kept / "record") << "root's"; }
  fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
  quelby::testing::let_every_account_search(folder);
  const quelby::testing::PausedProcess live;
  ASSERT_GT(live.pid, 0);
  const std::string live_tag = quelby::testing::writer_tag(live.shown());
  const std::string later_tag = quelby::testing::writer_tag(live.shown(), true);
  const std::string live_name = ".p." + live_tag + ".1.tmp";
  { std::ofstream(folder / live_name) << "root's live temporary"; }
  const std::vector<std::pair<std::string, quelby::testing::Planted>> planted = {
      {".p." + live_tag + ".2.tmp", quelby::testing::Planted::link},
      {".p." + later_tag + ".3.tmp", quelby::testing::Planted::link},
      {".p." + later_tag + ".4.tmp", quelby::testing::Planted::file},
      {".p." + live_tag + ".5.tmp", quelby::testing::Planted::hard_link},
  };
  for (const auto& [name, kind] : planted) {
    const std::string what = kind == quelby::testing::Planted::file      ? "theirs"
                             : kind == quelby::testing::Planted::link    ? kept.string()
                                                                         : (folder / live_name).string();
    const bool stands = quelby::testing::plant_as_account(other, kind, folder / name, what);
    if (kind != quelby::testing::Planted::hard_link) {
      ASSERT_TRUE(stands) << name;
    }
  }
  remove_abandoned_temporaries(folder, ".p.", ".tmp");
  EXPECT_TRUE(fs::exists(folder / live_name)) << live_name;
  EXPECT_TRUE(fs::exists(kept / "record")) << "a planted link was followed";
  std::ifstream in(folder / live_name);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "root's live temporary");
  // Swept for this account only, nothing of the other account's is taken or judged.
  { std::ofstream(folder / (".p." + later_tag + ".6.tmp")) << "root's gone writer's"; }
  ASSERT_TRUE(quelby::testing::plant_as_account(other, quelby::testing::Planted::file,
                                                folder / (".p." + later_tag + ".7.tmp"), "theirs"));
  remove_abandoned_temporaries(folder, ".p.", ".tmp", OwnTemporaries::removed, TemporaryOwners::this_account);
  EXPECT_FALSE(fs::exists(folder / (".p." + later_tag + ".6.tmp")));
  EXPECT_TRUE(fs::exists(folder / (".p." + later_tag + ".7.tmp")));
  EXPECT_TRUE(fs::exists(folder / live_name));
}

}  // namespace
}  // namespace quelby::platform
