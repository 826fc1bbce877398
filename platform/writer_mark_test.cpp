#include "platform/writer_mark.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_facts.hpp"
#include "testing/checked_signals.hpp"
#include "platform/abandoned_files.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

constexpr std::uint64_t an_hour_in_filetime = 3600ull * 10'000'000ull;

// The wall clock stepped since the mark was written moves the creation time the kernel's reckoning
// gives, never the start in ticks: a live writer still runs, whichever way the clock went, and a
// mark of another start of the same pid does not.
TEST(WriterMark, AWriterIsToldByItsStartInTicksWhateverTheWallClockDid) {
  auto mark = this_process_mark();
  ASSERT_TRUE(mark);
  ASSERT_TRUE(mark->process_start_ticks);
  EXPECT_TRUE(writer_runs(*mark));
  for (std::int64_t step : {-1, 1}) {
    SCOPED_TRACE(step < 0 ? "clock set back" : "clock set forward");
    WriterMark stepped = *mark;
    stepped.process_start = static_cast<std::uint64_t>(static_cast<std::int64_t>(mark->process_start) +
                                                       step * static_cast<std::int64_t>(an_hour_in_filetime));
    auto read_back = writer_mark_from_json(writer_mark_json(stepped));
    ASSERT_TRUE(read_back);
    EXPECT_TRUE(writer_runs(*read_back));
  }
  WriterMark other_start = *mark;
  *other_start.process_start_ticks += 1;
  EXPECT_FALSE(writer_runs(*writer_mark_from_json(writer_mark_json(other_start))));
  WriterMark other_boot = *mark;
  other_boot.computer_start = "0000";
  EXPECT_FALSE(writer_runs(other_boot));
}

// A mark an earlier version wrote holds the creation time alone: it is still read, and judged by
// that time as before.
TEST(WriterMark, AMarkWrittenWithoutTicksIsStillReadByItsCreationTime) {
  auto mark = this_process_mark();
  ASSERT_TRUE(mark);
  nlohmann::json old_form = {{"computer_start", mark->computer_start},
                             {"pid", static_cast<std::uint64_t>(mark->pid)},
                             {"process_start", mark->process_start}};
  // A writer in a PID namespace of its own names it (an id without one is of the machine's table).
  if (mark->pid_namespace) old_form["pid_namespace"] = *mark->pid_namespace;
  auto read = writer_mark_from_json(old_form);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->process_start_ticks);
  EXPECT_TRUE(writer_runs(*read));
  old_form["process_start"] = mark->process_start + an_hour_in_filetime;
  EXPECT_FALSE(writer_runs(*writer_mark_from_json(old_form)));
  // Ticks that cannot be read make no mark, rather than one judged by the creation time alone.
  old_form["process_start"] = mark->process_start;
  for (const nlohmann::json& bad : {nlohmann::json("12"), nlohmann::json(-1), nlohmann::json(1.5), nlohmann::json()}) {
    old_form["process_start_ticks"] = bad;
    EXPECT_FALSE(writer_mark_from_json(old_form)) << bad.dump();
  }
}

// A writer that ended is gone, though the rest of its mark still matches.
TEST(WriterMark, AWriterThatEndedIsGone) {
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto ticks = process_start_ticks(child);
  auto created = process_creation_filetime(child);
  auto own = this_process_mark();
  ASSERT_TRUE(ticks && created && own);
  // Named in this process's table, as the child's id is.
  const WriterMark mark{own->computer_start, child, *created, *ticks, own->pid_namespace, std::nullopt};
  EXPECT_TRUE(writer_runs(mark));
  quelby::testing::signal_own_child(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(writer_runs(mark));
}

// A writer whose id came round to another process within the tick of its start is gone: the
// newcomer has the id and the start the mark names, but not the writer's number. Before, the mark
// held the id and the start alone, and the newcomer was taken for its writer.
TEST(WriterMark, AWriterWhoseIdCameRoundWithinTheTickOfItsStartIsGone) {
  const auto run = quelby::testing::said_in_a_namespace_of_an_id_come_round_within_its_tick(
      [] {
        const auto mark = this_process_mark();
        return mark ? writer_mark_json(*mark).dump() : std::string("{}");
      },
      [](const std::string& line, pid_t) {
        const auto mark = writer_mark_from_json(nlohmann::json::parse(line, nullptr, false));
        if (!mark || !mark->process_identity) return std::string("no mark");
        return std::string(writer_runs(*mark) ? "the newcomer was taken for the writer" : "gone");
      });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.said, "gone");
}

// In a PID namespace whose /proc was not mounted anew, the mark names its writer as /proc shows it,
// which is how writer_runs judges it; before, it named the namespace's first process as /proc
// shows it (the outer namespace's first, which runs for ever), so a status of a writer that ended
// read as live.
TEST(WriterMark, InAPidNamespaceOverTheOuterProcTheMarkNamesItsWriterAsProcShowsIt) {
  auto run = quelby::testing::run_in_a_pid_namespace_over_the_outer_proc([] {
    const auto mark = this_process_mark();
    if (!mark || !mark->process_start_ticks) return std::string("no mark");
    return temporary_writer_tag_of({mark->pid, mark->process_start_ticks, mark->pid_namespace});
  });
  if (!run) GTEST_SKIP() << "no PID namespace can be made here (" << run.error() << ")";
  ASSERT_FALSE(run->outside_tag.empty());
  EXPECT_EQ(run->said, run->outside_tag);
}

// In a PID namespace with a /proc of its own (a container), the mark names its writer by the id
// that table gives and by the namespace: read inside, its writer runs; read outside, where the same
// id names another process, it is not taken for that process. Before, it named the inner id alone.
TEST(WriterMark, InAPidNamespaceWithAProcOfItsOwnTheMarkNamesTheNamespace) {
  quelby::testing::NamespacedProcess writer([] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
                                            []() -> std::optional<std::string> {
                                              if (!quelby::testing::mount_a_proc_of_its_own()) return std::nullopt;
                                              const auto mark = this_process_mark();
                                              struct stat facts {};
                                              if (!mark || ::stat("/proc/self/ns/pid", &facts) != 0) return "none";
                                              return writer_mark_json(*mark).dump() + " " + std::to_string(facts.st_ino) +
                                                     (writer_runs(*mark) ? " runs" : " gone");
                                            });
  const std::string line = writer.line();
  if (line.empty() && writer.could_not()) GTEST_SKIP() << "no PID namespace with a /proc of its own can be made here";
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  ASSERT_NE(second, std::string::npos) << line;
  const auto mark = writer_mark_from_json(nlohmann::json::parse(line.substr(0, first), nullptr, false));
  ASSERT_TRUE(mark) << line;
  EXPECT_EQ(mark->pid_namespace, std::stoull(line.substr(first + 1, second - first - 1))) << line;
  EXPECT_EQ(line.substr(second + 1), "runs") << "inside its namespace, its writer is not told as running";
  EXPECT_FALSE(writer_runs(*mark)) << line << ": taken for a process of this table";
}

// The first process of a PID namespace of its own is id 1 there, as the machine's first is in the
// machine's table and every other namespace's first in its own. A mark of id 1 whose namespace could
// not be told (0, as a writer without a look at its table's namespace writes) or that names the
// machine's table is not taken for it, even with its very start; its own mark is. Without a /proc to
// read it makes no mark, and judges none to run.
TEST(WriterMark, InAPidNamespaceOfItsOwnAMarkOfId1OfNoKnownNamespaceIsNotItsFirst) {
  for (const bool own_proc : {true, false}) {
    SCOPED_TRACE(own_proc ? "with a /proc of its own" : "without a /proc to read");
    quelby::testing::NamespacedProcess first(
        [] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
        [&]() -> std::optional<std::string> {
          if (own_proc ? !quelby::testing::mount_a_proc_of_its_own()
                       : ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             ::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555") != 0)
            return std::nullopt;
          const auto own = this_process_mark();
          // Id 1 with the start this process has, as the machine's table or an untold namespace would name it.
          WriterMark other = own.value_or(WriterMark{"-", 1, 1, 1, std::nullopt, std::nullopt});
          other.pid = 1;
          other.process_identity.reset();
          std::string said = own ? std::string(writer_runs(*own) ? "own:runs" : "own:gone") : std::string("own:none");
          for (const std::optional<std::uint64_t> pid_namespace : {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>()}) {
            other.pid_namespace = pid_namespace;
            said += std::string(" ") + (pid_namespace ? "0" : "machine") + (writer_runs(other) ? ":runs" : ":gone");
          }
          return said;
        });
    const std::string line = first.line();
    if (line.empty() && first.could_not()) GTEST_SKIP() << "no PID and mount namespace can be made here";
    EXPECT_EQ(line, std::string(own_proc ? "own:runs" : "own:none") + " 0:gone machine:gone");
    const int status = first.end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A mark of this process's id under another namespace, or one that cannot be told, names no process
// of this table; a mark without one (as this process and earlier versions write) is read as before,
// and one whose namespace is no count is no mark.
TEST(WriterMark, AMarkOfAnotherPidNamespaceIsNotTakenForAProcessHere) {
  const auto own = this_process_mark();
  ASSERT_TRUE(own);
  struct Case {
    std::optional<std::uint64_t> pid_namespace;
    bool runs;
  };
  const std::uint64_t another = own->pid_namespace == 4026532000u ? 4026532001u : 4026532000u;
  const std::optional<std::uint64_t> machines = std::nullopt;
  for (const Case& c : {Case{own->pid_namespace, true}, Case{own->pid_namespace ? machines : another, false},
                        Case{0u, false}}) {
    WriterMark mark = *own;
    mark.pid_namespace = c.pid_namespace;
    const auto read = writer_mark_from_json(writer_mark_json(mark));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, mark);
    EXPECT_EQ(writer_runs(*read), c.runs) << c.pid_namespace.value_or(1);
  }
  auto json = writer_mark_json(*own);
  json["pid_namespace"] = "4026532000";
  EXPECT_FALSE(writer_mark_from_json(json));
}

}  // namespace
}  // namespace quelby::platform
