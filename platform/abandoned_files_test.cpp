#include "platform/abandoned_files.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <map>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "platform/process.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/paused_process.hpp"
#include "testing/pid_namespace.hpp"

namespace quelby::platform {
namespace {

TEST(TemporaryWriter, NamesTable) {
  struct Case {
    std::string name;
    std::optional<pid_t> writer;
  };
  const std::vector<Case> cases = {
      {".backup-812-1700000000.ciphertext", 812},
      {".backup-812.ciphertext", 812},
      {".backup--1.ciphertext", std::nullopt},
      {".backup-812-17x.ciphertext", std::nullopt},
      {".backup-812-.ciphertext", std::nullopt},
      {".backup-0-1.ciphertext", std::nullopt},
      {".backup-99999999999-1.ciphertext", std::nullopt},
      {".backup-812-1.ciphertext.more", std::nullopt},
      {"backup-812-1.ciphertext", std::nullopt},
      {".backup-.ciphertext", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_writer(c.name, ".backup-", ".ciphertext"), c.writer) << c.name;
  EXPECT_EQ(temporary_writer(".current.next-42", ".current.next-", ""), 42);
  EXPECT_EQ(temporary_writer(".a.1.5.6.tmp", ".a.", ".tmp"), std::nullopt);
  EXPECT_EQ(temporary_writer(".a.5.6.tmp", ".a.", ".tmp"), 5);
  // The writer's start after its id.
  EXPECT_EQ(temporary_writer(".backup-812+4411-17.ciphertext", ".backup-", ".ciphertext"), 812);
  EXPECT_EQ(temporary_writer(".current.next-42+7", ".current.next-", ""), 42);
  // And the PID namespace of a writer outside the machine's first.
  EXPECT_EQ(temporary_writer(".backup-812+1+4026532000-17.ciphertext", ".backup-", ".ciphertext"), 812);
  for (const std::string name : {".backup-812+-1.ciphertext", ".backup-+44-1.ciphertext", ".backup-812+4x-1.ciphertext",
                                 ".backup-812+1+-1.ciphertext", ".backup-812+99999999999999999999-1.ciphertext"})
    EXPECT_EQ(temporary_writer(name, ".backup-", ".ciphertext"), std::nullopt) << name;
}

TEST(TemporaryWriter, TagsTable) {
  struct Case {
    std::string tag;
    std::optional<TemporaryWriter> writer;
  };
  const std::vector<Case> cases = {
      {"812", TemporaryWriter{812, std::nullopt, std::nullopt}},
      {"812+4411", TemporaryWriter{812, 4411, std::nullopt}},
      {"812+0", TemporaryWriter{812, 0, std::nullopt}},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"0+5", std::nullopt},
      {"+44", std::nullopt},
      {"812+", std::nullopt},
      {"812+4x", std::nullopt},
      {"812+1+2", TemporaryWriter{812, 1, 2}},
      {"812+1+", std::nullopt},
      {"812++2", std::nullopt},
      {"812+1+2+3", std::nullopt},
      {"812+1+x", std::nullopt},
      {"812-1", std::nullopt},
      {"2147483648", std::nullopt},
      {"812+99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_writer_of_tag(c.tag), c.writer) << c.tag;
  // This process's own tag names it, and it runs.
  const auto own = temporary_writer_of_tag(temporary_writer_tag());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->pid, current_process_id());
  EXPECT_TRUE(temporary_writer_runs(*own));
}

class AbandonedFiles : public quelby::testing::MachineRootTest {};

// A name holding a bare id (an earlier version's) names the machine's table: where this process's
// table is of a PID namespace of its own, that id names another process (or none) and cannot be
// judged here, so such a name stays; a tag names its writer wherever it is read.
TEST_F(AbandonedFiles, OnlyThoseOfWritersThatAreGoneOrOfThisProcessGo) {
  ProcessOptions options;
  options.program = "/bin/true";
  auto gone = start_process(options);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(quelby::testing::ended_within(*gone, "/bin/true"));
  const std::string dead = std::to_string(gone->pid());
  const std::string self = std::to_string(current_process_id());
  // Whatever started at the first tick after the computer's start is no process that runs now.
  const std::string dead_tag = quelby::testing::writer_tag_at(gone->pid(), 1);
  const bool bare_ids_judged = named_in_this_table(std::nullopt);
  enum class Kind { file, folder, link };
  struct Row {
    std::string name;
    Kind kind;
    bool goes;
  };
  const std::vector<Row> rows = {
      {".p." + dead + ".1.tmp", Kind::folder, bare_ids_judged},
      {".p." + dead + ".2.tmp", Kind::file, bare_ids_judged},
      {".p." + self + ".3.tmp", Kind::file, bare_ids_judged},
      {".p.1.4.tmp", Kind::file, false},
      {"p", Kind::file, false},
      {".q." + dead + ".5.tmp", Kind::file, false},
      {".p." + dead + ".6.tmp", Kind::link, bare_ids_judged},
      {".p." + dead_tag + ".7.tmp", Kind::folder, true},
      {".p." + dead_tag + ".8.tmp", Kind::link, true},
      {".p." + temporary_writer_tag() + ".9.tmp", Kind::file, true},
  };
  const auto folder = root() / "folder";
  std::filesystem::create_directories(folder);
  std::size_t going = 0;
  for (const auto& row : rows) {
    if (row.kind == Kind::folder) std::filesystem::create_directories(folder / row.name);
    if (row.kind == Kind::file) std::ofstream(folder / row.name) << "x";
    if (row.kind == Kind::link) std::filesystem::create_symlink(root(), folder / row.name);
    going += row.goes ? 1 : 0;
  }

  EXPECT_EQ(remove_abandoned_temporaries(folder, ".p.", ".tmp"), going);
  for (const auto& row : rows)
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(folder / row.name)), !row.goes) << row.name;
  EXPECT_TRUE(std::filesystem::exists(root() / "folder"));
}

// A process id is another process's once its writer is gone: a temporary whose name holds its
// writer's start goes when the process now under that id began at another, however recent its last
// change; one whose named process began at that start is its live writer's and stays, however old
// its last change reads (the wall clock stepped forward after it was made: before, a live writer's
// temporary then went from under it). A name with the id alone (an earlier version's) stays while
// any process holds the id; this process's own stay when the sweeper's other threads write them.
TEST_F(AbandonedFiles, AProcessThatBeganAtAnotherStartIsNotItsWriterWhateverTheWallClock) {
  quelby::testing::PausedProcess writer;
  ASSERT_GT(writer.pid, 0);
  const std::string live = quelby::testing::writer_tag(writer.shown());
  const std::string reused = quelby::testing::writer_tag(writer.shown(), true);
  ASSERT_FALSE(live.empty()) << "the start of a process cannot be read here";
  EXPECT_EQ(temporary_writer_tag(), quelby::testing::writer_tag(this_process_id_as_proc_shows_it()));
  const auto folder = root() / "folder";
  std::filesystem::create_directories(folder);
  const std::string bare = std::to_string(writer.pid);
  const std::string self = temporary_writer_tag();
  struct Row {
    std::string name;
    bool file;
    bool an_hour_ago;
    bool stays;
  };
  const std::vector<Row> rows = {
      {".p." + reused + ".1.tmp", true, false, false},
      {".p." + reused + ".2.tmp", false, false, false},
      {".p." + live + ".3.tmp", true, true, true},
      {".p." + live + ".4.tmp", false, true, true},
      {".p." + live + ".5.tmp", true, false, true},
      {".p." + bare + ".6.tmp", true, true, true},
      {".p." + self + ".7.tmp", true, true, true},
  };
  for (const auto& row : rows) {
    const auto path = folder / row.name;
    if (row.file) {
      std::ofstream(path) << "x";
    } else {
      std::filesystem::create_directory(path);
    }
    if (row.an_hour_ago) {
      ASSERT_TRUE(quelby::testing::changed_an_hour_ago(path)) << path;
    }
  }
  EXPECT_EQ(remove_abandoned_temporaries(folder, ".p.", ".tmp", OwnTemporaries::kept), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(std::filesystem::exists(folder / row.name), row.stays)
        << row.name << (row.an_hour_ago ? " (last changed an hour ago)" : " (made now)");
  }
  EXPECT_EQ(remove_abandoned_temporaries(folder, ".p.", ".tmp"), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder / (".p." + self + ".7.tmp")));
}

// In a PID namespace whose /proc was not mounted anew, /proc/<getpid()> is another process's: a
// writer there names itself as /proc knows it (its id and start read from /proc/self), which is how
// every sweeper judges writers, so its temporary goes once it is gone and is its own while it runs.
// Before, its tag named the outer namespace's first process, and its temporaries stayed for ever.
TEST_F(AbandonedFiles, InAPidNamespaceWithTheOuterProcAWritersTagNamesItAsProcKnowsIt) {
  quelby::testing::PausedProcess writer;
  ASSERT_GT(writer.pid, 0);
  const std::string live = quelby::testing::writer_tag(writer.shown());
  const std::string reused = quelby::testing::writer_tag(writer.shown(), true);
  ASSERT_FALSE(live.empty()) << "the start of a process cannot be read here";
  const auto folder = root() / "folder";
  std::filesystem::create_directories(folder);
  for (const auto& name : {".p." + live + ".1.tmp", ".p." + reused + ".2.tmp"}) std::ofstream(folder / name) << "x";
  auto run = quelby::testing::run_in_a_pid_namespace_over_the_outer_proc([&] {
    const std::string tag = temporary_writer_tag();
    std::ofstream(folder / (".p." + tag + ".3.tmp")) << "x";
    const auto removed = remove_abandoned_temporaries(folder, ".p.", ".tmp", OwnTemporaries::kept);
    const bool own_kept = std::filesystem::exists(folder / (".p." + tag + ".3.tmp"));
    return "tag " + tag + "\nremoved " + std::to_string(removed) + "\nown " + (own_kept ? "kept" : "gone") + "\n";
  });
  if (!run) GTEST_SKIP() << "no PID namespace can be made here (" << run.error() << ")";
  std::map<std::string, std::string> lines;
  std::istringstream in(run->said);
  for (std::string word, value; in >> word >> value;) lines[word] = value;
  lines["outside"] = run->outside_tag;
  ASSERT_TRUE(lines.contains("tag") && lines.contains("own")) << run->said;
  EXPECT_EQ(lines["tag"], lines["outside"]);
  // Inside, the gone writer's went and the live writer's and its own stayed.
  EXPECT_EQ(lines["removed"], "1");
  EXPECT_EQ(lines["own"], "kept");
  EXPECT_TRUE(std::filesystem::exists(folder / (".p." + live + ".1.tmp"))) << "a live writer's temporary was swept";
  // Outside, the inner writer, now gone, is told as such.
  EXPECT_EQ(remove_abandoned_temporaries(folder, ".p.", ".tmp"), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder / (".p." + lines["tag"] + ".3.tmp")));
  EXPECT_TRUE(std::filesystem::exists(folder / (".p." + live + ".1.tmp")));
}


// A writer in a PID namespace whose /proc is that of a namespace above it other than the machine's
// first (a sandbox inside a container) names itself by that table's ids, which name other
// processes (or none) in the machine's table. Its tag carries that table's namespace: a sweeper of
// that very table judges it (and keeps its temporary while it runs), a sweeper of another table
// keeps it. Before, its tag named the machine's table, and a sweeper there took the live writer for
// one that is gone and removed its temporary.
TEST_F(AbandonedFiles, AWriterUnderTheProcOfANamespaceAboveItNamesThatTable) {
  namespace fs = std::filesystem;
  const auto folder = root() / "folder";
  fs::create_directories(folder);
  quelby::testing::NamespacedProcess container(
      [] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
      [&]() -> std::optional<std::string> {
        if (!quelby::testing::mount_a_proc_of_its_own()) return std::nullopt;
        // The sandbox: a namespace below the container's, over the container's /proc.
        int told[2];
        if (::unshare(CLONE_NEWPID) != 0 || ::pipe(told) != 0) return std::nullopt;
        const pid_t sandbox = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
        if (sandbox == 0) {
          const std::string name = ".p." + temporary_writer_tag() + ".1.tmp";
          std::ofstream(folder / name) << "x";
          (void)!::write(told[1], name.data(), name.size());
          for (;;) ::pause();
        }
        ::close(told[1]);
        std::string name(256, '\0');
        const ssize_t got = sandbox > 0 ? ::read(told[0], name.data(), name.size()) : -1;
        ::close(told[0]);
        if (got <= 0) return "(the sandbox made no temporary)";
        name.resize(static_cast<std::size_t>(got));
        // The container's first process sweeps by the table the sandbox names itself by.
        remove_abandoned_temporaries(folder, ".p.", ".tmp");
        return name + (fs::exists(folder / name) ? " kept" : " swept");
      });
  const std::string line = container.line();
  if (line.empty()) {
    if (container.could_not()) GTEST_SKIP() << "no PID namespace with a /proc of its own can be made here";
    FAIL() << "the container said nothing";
  }
  const std::string name = line.substr(0, line.find(' '));
  EXPECT_EQ(line.substr(line.find(' ') + 1), "kept") << name << ": a sweeper of the table it names took a live writer's";
  EXPECT_EQ(remove_abandoned_temporaries(folder, ".p.", ".tmp"), 0u) << name;
  EXPECT_TRUE(fs::exists(folder / name)) << name << ": a sweeper of another table removed a live writer's temporary";
  const int status = container.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}


// A writer in a PID namespace of its own (a sandboxed copy of the Host, a container) sees other
// process ids than a sweeper outside it. Its temporary stays while it runs, whether that namespace
// mounted a /proc of its own (its ids then name other processes outside: before, the live writer's
// temporary went) or reads the machine's (its getpid() then names another process there: before, its
// name held the machine's first process, so it stayed for ever). Once it is gone, a writer that the
// machine's table names has its temporary swept; one whose ids are its own namespace's cannot be
// judged from outside, and its temporary stays.
class WriterInAPidNamespace : public AbandonedFiles, public ::testing::WithParamInterface<bool> {};

TEST_P(WriterInAPidNamespace, ItsTemporaryStaysWhileItRunsAndGoesOnceItIsGone) {
  const bool own_proc = GetParam();
  const auto folder = root() / "folder";
  std::filesystem::create_directories(folder);
  quelby::testing::NamespacedProcess writer([] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
                           [&]() -> std::optional<std::string> {
                             if (own_proc && !quelby::testing::mount_a_proc_of_its_own()) return std::nullopt;
                             const std::string name = ".p." + temporary_writer_tag() + ".1.tmp";
                             std::ofstream(folder / name) << "x";
                             return name;
                           });
  const std::string name = writer.line();
  if (name.empty()) {
    if (writer.could_not()) GTEST_SKIP() << "no PID namespace can be made here";
    FAIL() << "the writer in its namespace made no temporary";
  }
  EXPECT_EQ(remove_abandoned_temporaries(folder, ".p.", ".tmp"), 0u) << name;
  EXPECT_TRUE(std::filesystem::exists(folder / name)) << name << ": its writer still runs";
  const int status = writer.end();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  remove_abandoned_temporaries(folder, ".p.", ".tmp");
  EXPECT_EQ(std::filesystem::exists(folder / name), own_proc) << name << ": its writer is gone";
}

// A time namespace whose clock of the computer's start is moved (a restored container) shows every
// process's start moved by that much to the processes inside it. A live writer inside one keeps
// its temporary from a sweeper outside, and a live writer outside keeps its own from a sweeper
// inside (before, each took the other's start for a later process's, and the temporary went).
TEST_F(AbandonedFiles, AWriterOrASweeperInATimeNamespaceKeepsALiveWritersTemporary) {
  const auto folder = root() / "folder";
  std::filesystem::create_directories(folder);
  const quelby::testing::PausedProcess outside;
  ASSERT_GT(outside.pid, 0);
  const std::string outsiders = ".p." + quelby::testing::writer_tag(outside.shown()) + ".2.tmp";
  { std::ofstream(folder / outsiders) << "x"; }
  quelby::testing::NamespacedProcess writer(
      [] {
        constexpr int new_time_namespace = 0x00000080;  // CLONE_NEWTIME
        if (::unshare(new_time_namespace) != 0) return false;
        std::ofstream offsets("/proc/self/timens_offsets");
        offsets << "boottime 100000 0\n";
        offsets.flush();
        return static_cast<bool>(offsets);
      },
      [&]() -> std::optional<std::string> {
        const std::string name = ".p." + temporary_writer_tag() + ".1.tmp";
        std::ofstream(folder / name) << "x";
        // The sweeper inside: the outside writer lives.
        remove_abandoned_temporaries(folder, ".p.", ".tmp", OwnTemporaries::kept);
        return name + (std::filesystem::exists(folder / outsiders) ? " kept" : " swept");
      });
  const std::string line = writer.line();
  if (line.empty()) {
    if (writer.could_not()) GTEST_SKIP() << "no time namespace can be made here";
    FAIL() << "the writer in its time namespace made no temporary";
  }
  const std::string name = line.substr(0, line.find(' '));
  EXPECT_EQ(line.substr(line.find(' ') + 1), "kept") << outsiders << ": the sweeper inside took a live writer's";
  EXPECT_EQ(remove_abandoned_temporaries(folder, ".p.", ".tmp"), 0u) << name;
  EXPECT_TRUE(std::filesystem::exists(folder / name)) << name << ": its writer still runs";
  const int status = writer.end();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  remove_abandoned_temporaries(folder, ".p.", ".tmp");
  EXPECT_FALSE(std::filesystem::exists(folder / name)) << name << ": its writer is gone";
  EXPECT_TRUE(std::filesystem::exists(folder / outsiders)) << outsiders << ": its writer still runs";
}

// A process that has no /proc to read (a namespace of its own that mounted none, a chroot) can tell
// no writer's table from its own: its getpid() names a process of its own namespace, which is the
// machine's or another, and every look at /proc says "gone". Its sweep keeps every temporary: of a
// live writer of the machine's table, tagged or bare, and a bare "1" another namespace's first
// process without /proc wrote (as this one, the first of its own, writes "1" too). Before, it took
// each live writer for gone and the other's "1" for its own, and removed them all.
TEST_F(AbandonedFiles, WithoutAProcToReadASweeperKeepsEveryTemporary) {
  namespace fs = std::filesystem;
  const auto folder = root() / "folder";
  fs::create_directories(folder);
  const quelby::testing::PausedProcess outside;
  ASSERT_GT(outside.pid, 0);
  const std::vector<std::string> names = {
      ".p." + quelby::testing::writer_tag(outside.shown()) + ".1.tmp",
      ".p." + temporary_writer_tag_of({outside.shown(), std::nullopt, std::nullopt}) + ".2.tmp",
      ".p." + temporary_writer_tag_of({1, std::nullopt, std::nullopt}) + ".3.tmp",
  };
  for (const auto& name : names) std::ofstream(folder / name) << "x";
  quelby::testing::NamespacedProcess sweeper(
      [] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
      [&]() -> std::optional<std::string> {
        // An empty /proc: nothing of any process to read, as where none is mounted.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555") != 0)
          return std::nullopt;
        if (this_process_as_proc_shows_it()) return "(a /proc is still read)";
        const std::string own = ".p." + temporary_writer_tag() + ".4.tmp";
        std::ofstream(folder / own) << "x";
        remove_abandoned_temporaries(folder, ".p.", ".tmp");
        std::string said = own;
        for (const auto& name : names) said += " " + name + (fs::exists(folder / name) ? ":kept" : ":swept");
        return said;
      });
  const std::string line = sweeper.line();
  if (line.empty()) {
    if (sweeper.could_not()) GTEST_SKIP() << "no PID and mount namespace can be made here";
    FAIL() << "the sweeper said nothing";
  }
  std::string expected = line.substr(0, line.find(' '));
  for (const auto& name : names) expected += " " + name + ":kept";
  EXPECT_EQ(line, expected) << "a sweeper without /proc removed a temporary it could not judge";
  const int status = sweeper.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(ProcOfItsOwnOrTheMachines, WriterInAPidNamespace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OwnProc" : "MachinesProc"; });

}  // namespace
}  // namespace quelby::platform
