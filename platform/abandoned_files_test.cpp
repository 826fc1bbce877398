#include "platform/abandoned_files.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <map>
#include <functional>
#include <optional>
#include <set>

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

TEST_F(AbandonedFiles, OnlyThoseOfWritersThatAreGoneOrOfThisProcessGo) {
  ProcessOptions options;
  options.program = "/bin/true";
  auto gone = start_process(options);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(quelby::testing::ended_within(*gone, "/bin/true"));
  const std::string dead = std::to_string(gone->pid());
  const std::string self = std::to_string(current_process_id());
  const auto folder = root() / "folder";
  std::filesystem::create_directories(folder / (".p." + dead + ".1.tmp"));
  for (const std::string& name : std::vector<std::string>{".p." + dead + ".2.tmp", ".p." + self + ".3.tmp", ".p.1.4.tmp", "p",
                                                         ".q." + dead + ".5.tmp"})
    std::ofstream(folder / name) << "x";
  std::filesystem::create_symlink(root(), folder / (".p." + dead + ".6.tmp"));

  EXPECT_EQ(remove_abandoned_temporaries(folder, ".p.", ".tmp"), 4u);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{".p.1.4.tmp", "p", ".q." + dead + ".5.tmp"}));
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
  const std::string live = quelby::testing::writer_tag(writer.pid);
  const std::string reused = quelby::testing::writer_tag(writer.pid, true);
  ASSERT_FALSE(live.empty()) << "the start of a process cannot be read here";
  EXPECT_EQ(temporary_writer_tag(), quelby::testing::writer_tag(current_process_id()));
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
  const std::string live = quelby::testing::writer_tag(writer.pid);
  const std::string reused = quelby::testing::writer_tag(writer.pid, true);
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
  const std::string outsiders = ".p." + quelby::testing::writer_tag(outside.pid) + ".2.tmp";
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

INSTANTIATE_TEST_SUITE_P(ProcOfItsOwnOrTheMachines, WriterInAPidNamespace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OwnProc" : "MachinesProc"; });

}  // namespace
}  // namespace quelby::platform
