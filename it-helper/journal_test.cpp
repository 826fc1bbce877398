#include "it-helper/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "it-helper/state.hpp"
#include "it-helper/helper_for_tests.hpp"
#include "it-helper/trust.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/paused_process.hpp"
#include "platform/abandoned_files.hpp"
#include "testing/test_fork.hpp"

namespace quelby::it_helper {
namespace {

namespace fs = std::filesystem;

class FixedBootClock : public BootClock {
 public:
  int64_t clock = 1767225600;
  int64_t boot = 1767200000;
  int64_t now() const override { return clock; }
  int64_t uptime_ms() const override { return (clock - boot) * 1000 + 999; }
  std::optional<std::string> boot_id() const override { return identity; }
  std::optional<std::string> identity = "0f3c9e4a-1b2d-4c5e-8f90-a1b2c3d4e5f6";
};

class JournalTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // The state folder as install-trust leaves it.
    ASSERT_TRUE(test::install_test_trust());
  }
  fs::path dir() const { return it_helper_state_dir(); }
  std::string journal_text() const { return test::stored_journal(); }
  Admission admit(const std::string& id, const std::string& approval, int64_t now) {
    return admit_request(dir(), test::host_id, id, approval, now, clock);
  }
  FixedBootClock clock;
};

TEST(JournalFormat, WrittenAndReadForms) {
  Journal j;
  j.finished["itfix_b"] = Finished{RequestStatus::done, "cleaned", "Removed \"1\"", 5};
  j.approvals["ap\\1"] = Approval{"itfix_b", 4};
  j.running["itfix_a"] = 3;
  const std::string text = journal_to_json(j);
  EXPECT_EQ(text, R"({"finished":{"itfix_b":{"status":"done","code":"cleaned","detail":"Removed \"1\"","at":5}},)"
                  R"("approvals":{"ap\\1":{"request_id":"itfix_b","at":4}},"running":{"itfix_a":3}})");
  auto back = parse_journal(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(journal_to_json(*back), text);
  EXPECT_TRUE(parse_journal("{}"));
  EXPECT_TRUE(parse_journal(R"( {"x":1,"running":{"a":1,"a":2}} )"));
  EXPECT_EQ(parse_journal(R"({"running":{"a":1,"a":2}})")->running["a"], 2);
  EXPECT_TRUE(parse_journal(R"({"finished":{"r":{"status":"done","code":"c","detail":"","at":1,"extra":[]}}})"));
  for (const char* bad : {"", "null", "1", "\"x\"", "true", "{} x", R"({"running":[]})", R"({"running":{},"running":{}})",
                          R"({"finished":{"r":{"status":"done","code":"c","detail":""}}})",
                          R"({"finished":{"r":{"status":"done","status":"done","code":"c","detail":"","at":1}}})",
                          R"({"finished":{"r":{"status":"later","code":"c","detail":"","at":1}}})",
                          R"({"running":{"a":1.5}})", R"({"running":{"a":9223372036854775808}})",
                          R"({"approvals":{"a":{"request_id":"r"}}})"}) {
    EXPECT_FALSE(parse_journal(bad)) << bad;
  }
}

TEST(JournalFormat, PruningBounds) {
  Journal j;
  const int64_t now = 10000000;
  j.finished["old"] = Finished{RequestStatus::done, "c", "", now - 2592000};
  j.finished["kept"] = Finished{RequestStatus::done, "c", "", now - 2591999};
  j.approvals["future"] = Approval{"r", now + 50};
  j.running["old"] = now - 2592001;
  prune_journal(j, now);
  EXPECT_EQ(j.finished.count("old"), 0u);
  EXPECT_EQ(j.finished.count("kept"), 1u);
  EXPECT_EQ(j.approvals.count("future"), 1u);
  EXPECT_TRUE(j.running.empty());
}

TEST_F(JournalTest, AdmissionStoredAnswersApprovalsAndRunningMarks) {
  const int64_t now = clock.clock;
  Admission first = admit("itfix_a", "ap-1", now);
  EXPECT_FALSE(first.early);
  EXPECT_FALSE(first.failure);
  EXPECT_EQ(journal_text(), R"({"host_id":")" + std::string(test::host_id) + R"(","finished":{},"approvals":{"ap-1":{"request_id":"itfix_a","at":)" + std::to_string(now) +
                                R"(}},"running":{"itfix_a":)" + std::to_string(now) +
                                R"(},"running_boot_ids":{"itfix_a":")" + *clock.identity + R"("}})");
  // A second copy while the first runs.
  EXPECT_EQ(admit("itfix_a", "ap-1", now + 14399).early->code, "in_progress");
  EXPECT_FALSE(admit("itfix_a", "ap-1", now + 14400).early);
  // Another request with the spent approval: refused, and that refusal is stored for it.
  Admission other = admit("itfix_b", "ap-1", now);
  EXPECT_EQ(other.early->code, "approval_used");
  EXPECT_EQ(other.early->status, RequestStatus::refused);
  EXPECT_EQ(admit("itfix_b", "ap-2", now).early->code, "approval_used");
  // Settled done: replayed with status, code and detail, no key.
  Outcome done = with_detail(new_outcome(RequestStatus::done, "cleaned"), "Removed 1 files and 0 folders (0 MB).");
  done.recovery_key = RecoveryKey{RecoveryKey::Kind::bitlocker, "secret"};
  settle_request(dir(), test::host_id, "itfix_a", done, now + 5);
  EXPECT_EQ(journal_text().find("secret"), std::string::npos);
  Admission replay = admit("itfix_a", "", now + 100);
  ASSERT_TRUE(replay.early);
  EXPECT_EQ(replay.early->detail, done.detail);
  EXPECT_FALSE(replay.early->recovery_key);
  EXPECT_NE(journal_text().find(R"("at":)" + std::to_string(now + 5)), std::string::npos);
  // A later journaled refusal (a replay with a person's record, say) leaves the stored answer.
  EXPECT_TRUE(record_refusal(dir(), test::host_id, "itfix_a", refusal_outcome("approval_required"), now + 200));
  EXPECT_EQ(admit("itfix_a", "", now + 300).early->code, "cleaned");
  // Waiting answers leave nothing behind.
  admit("itfix_c", "", now);
  settle_request(dir(), test::host_id, "itfix_c", new_outcome(RequestStatus::waiting, "waiting_for_away"), now);
  EXPECT_EQ(journal_text().find("itfix_c"), std::string::npos);
}

TEST_F(JournalTest, RunningMarksFromBeforeTheLastStartAreStale) {
  clock.boot = clock.clock - 1000;
  const int64_t boot = clock.clock - (clock.uptime_ms() / 1000);
  ASSERT_TRUE(write_state_file(dir() / "journal.json", R"({"running":{"itfix_a":)" + std::to_string(boot) +
                                                           R"(,"itfix_b":)" + std::to_string(boot - 1) + "}}"));
  EXPECT_EQ(admit("itfix_a", "", clock.clock).early->code, "in_progress");
  EXPECT_FALSE(admit("itfix_b", "", clock.clock).early);
}

// The journal a helper without boot identities wrote, and one it still reads.
TEST(JournalFormat, BootIdentitiesBesideTheMarks) {
  Journal j;
  j.running["itfix_a"] = 3;
  EXPECT_EQ(journal_to_json(j), R"({"finished":{},"approvals":{},"running":{"itfix_a":3}})");
  j.running_boot_ids["itfix_a"] = "b-1";
  const std::string text = journal_to_json(j);
  EXPECT_EQ(text, R"({"finished":{},"approvals":{},"running":{"itfix_a":3},"running_boot_ids":{"itfix_a":"b-1"}})");
  EXPECT_EQ(parse_journal(text)->running_boot_ids, j.running_boot_ids);
  for (const char* bad : {R"({"running_boot_ids":[]})", R"({"running_boot_ids":{"a":1}})",
                          R"({"running_boot_ids":{},"running_boot_ids":{}})"}) {
    EXPECT_FALSE(parse_journal(bad)) << bad;
  }
  // A mark pruned takes its boot identity with it.
  j.running["itfix_a"] = -2592000;
  prune_journal(j, 10);
  EXPECT_TRUE(j.running_boot_ids.empty());
}

// After a restart the mark of a request that died with the computer is stale at once, also when the
// clock was put back (which made the old wall-minus-uptime boot time later than the mark's time).
TEST_F(JournalTest, AMarkFromAnotherBootIsStaleWhateverTheClock) {
  const int64_t ordered = clock.clock;
  ASSERT_FALSE(admit("itfix_a", "", ordered).early);
  // Each case starts from the journal as this admission left it.
  const std::string before = journal_text();
  struct Case {
    const char* name;
    std::optional<std::string> boot_id;
    int64_t clock_moved;
    bool in_progress;
  };
  for (const Case& c : {Case{"restarted, clock an hour back", "11111111-2222-4333-8444-555555555555", -3600, false},
                        Case{"restarted, clock a day back", "11111111-2222-4333-8444-555555555556", -86400, false},
                        Case{"restarted, clock right", "11111111-2222-4333-8444-555555555557", 120, false},
                        Case{"same boot, clock an hour back", clock.identity, -3600, true},
                        Case{"same boot, a little later", clock.identity, 600, true}}) {
    SCOPED_TRACE(c.name);
    FixedBootClock after = clock;
    after.identity = c.boot_id;
    after.clock = ordered + c.clock_moved;
    after.boot = after.clock - 30;
    Admission admitted = admit_request(dir(), test::host_id, "itfix_a", "", after.clock, after);
    EXPECT_EQ(admitted.early.has_value(), c.in_progress);
    if (admitted.early) {
      EXPECT_EQ(admitted.early->code, "in_progress");
    }
    ASSERT_TRUE(write_state_file(dir() / "journal.json", before));
  }
}

// A mark stored while the clock ran ahead counts from the correction, not from its own time.
TEST_F(JournalTest, AMarkFromAClockRunAheadCountsFromNow) {
  const int64_t ahead = clock.clock + 365 * 86400;
  ASSERT_FALSE(admit("itfix_a", "", ahead).early);
  EXPECT_EQ(admit("itfix_a", "", clock.clock).early->code, "in_progress");
  EXPECT_NE(journal_text().find(R"("running":{"itfix_a":)" + std::to_string(clock.clock) + "}"), std::string::npos)
      << journal_text();
  EXPECT_EQ(admit("itfix_a", "", clock.clock + 14399).early->code, "in_progress");
  EXPECT_FALSE(admit("itfix_a", "", clock.clock + 14400).early);
}

// Where the machine names no boot, or a mark was stored without one, the boot time decides.
TEST_F(JournalTest, WithoutBootIdentitiesTheBootTimeDecides) {
  clock.boot = clock.clock - 1000;
  ASSERT_TRUE(write_state_file(dir() / "journal.json", R"({"running":{"itfix_a":)" + std::to_string(clock.clock - 10) +
                                                           R"(,"itfix_b":)" + std::to_string(clock.clock - 2000) +
                                                           R"(},"running_boot_ids":{"itfix_b":"old-boot"}})"));
  FixedBootClock nameless = clock;
  nameless.identity.reset();
  EXPECT_EQ(admit_request(dir(), test::host_id, "itfix_a", "", clock.clock, nameless).early->code, "in_progress");
  EXPECT_FALSE(admit_request(dir(), test::host_id, "itfix_b", "", clock.clock, nameless).early);
  // The new mark is stored without an identity, and the old one's went with it.
  EXPECT_EQ(journal_text().find("old-boot"), std::string::npos) << journal_text();
  EXPECT_EQ(admit("itfix_a", "", clock.clock).early->code, "in_progress");
}

TEST_F(JournalTest, UnreadableAndUnavailableJournals) {
  ASSERT_TRUE(write_state_file(dir() / "journal.json", ""));
  EXPECT_EQ(admit("itfix_a", "", clock.clock).failure, "journal_unreadable");
  std::string exact = "{}" + std::string(8388608 - 2, ' ');
  ASSERT_TRUE(write_state_file(dir() / "journal.json", exact));
  EXPECT_FALSE(admit("itfix_a", "", clock.clock).failure);
  ASSERT_TRUE(write_state_file(dir() / "journal.json", "{}" + std::string(8388608 - 1, ' ')));
  EXPECT_EQ(admit("itfix_a", "", clock.clock).failure, "journal_unreadable");
  // Nothing repairs it: settlement and refusal recording leave it as it is.
  settle_request(dir(), test::host_id, "itfix_a", new_outcome(RequestStatus::done, "x"), clock.clock);
  EXPECT_EQ(fs::file_size(dir() / "journal.json"), 8388609u);
  fs::remove(dir() / "journal.json");
  fs::create_symlink(dir() / "trust.json", dir() / "journal.json");
  EXPECT_EQ(admit("itfix_a", "", clock.clock).failure, "journal_unreadable");
}

// The answer slot read back torn, empty or unsafe tells nothing: the running mark decides, and
// nothing is answered from it.
TEST_F(JournalTest, ASlotThatIsTornOrUnsafeTellsNothing) {
  const int64_t now = clock.clock;
  const std::string id = "itfix_0000000000000000000000c1";
  ASSERT_FALSE(admit(id, "", now).early);
  const fs::path slot = answer_slot_path(dir(), id);
  ASSERT_EQ(fs::file_size(slot), answer_slot_size);
  std::string torn = std::string(R"({"status":"done","code":"firew)") + std::string(answer_slot_size - 30, ' ');
  for (const std::string& text : {torn, std::string(), std::string(answer_slot_size, '\0')}) {
    ASSERT_TRUE(write_state_file(slot, text));
    Admission again = admit(id, "", now + 10);
    ASSERT_TRUE(again.early);
    EXPECT_EQ(again.early->code, "in_progress");
  }
  // A slot another account may change is not read, nor rewritten.
  ASSERT_TRUE(write_state_file(slot, std::string(answer_slot_size, ' ')));
  ASSERT_EQ(::chown(slot.c_str(), 54321, 54321), 0);
  EXPECT_FALSE(overwrite_state_slot(slot, std::string(answer_slot_size, 'x')));
  EXPECT_EQ(settle_request(dir(), test::host_id, id, new_outcome(RequestStatus::done, "firewall_on"), now + 20), Settled::journal);
  EXPECT_EQ(admit(id, "", now + 30).early->code, "firewall_on");
}

// A journal.json an older helper kept moves into the host's entries; a move cut short at any of its
// file steps (failed, or the process killed at a rename) leaves the old file, and the next pass
// moves it whole: no answer, spent approval or record revision is lost.
TEST_F(JournalTest, AnOlderJournalMovesWholeWhereverItsMoveIsCutShort) {
  const int64_t now = clock.clock;
  Journal old;
  for (int n = 0; n < 5; ++n) {
    old.finished["itfix_" + std::to_string(n)] = Finished{RequestStatus::done, "firewall_on", "", now - n};
  }
  old.approvals["ap-1"] = Approval{"itfix_1", now};
  old.running["itfix_r"] = now;
  old.record_revision = 8;
  const std::string text = journal_to_json(old);
  auto check_moved = [&] {
    auto noted = note_record_revision(dir(), test::host_id, 1);
    ASSERT_TRUE(noted) << noted.error();
    EXPECT_EQ(*noted, 8);
    EXPECT_FALSE(fs::exists(dir() / "journal.json"));
    Journal held = read_host_journal(dir(), test::host_id);
    EXPECT_EQ(held.finished.size(), 5u);
    EXPECT_EQ(held.approvals.count("ap-1"), 1u);
    EXPECT_EQ(held.running.count("itfix_r"), 1u);
    EXPECT_EQ(held.record_revision, 8);
    EXPECT_EQ(admit("itfix_3", "", now).early->code, "firewall_on");
    EXPECT_EQ(admit("itfix_x", "ap-1", now).early->code, "approval_used");
    EXPECT_TRUE(testing::temporaries_left(dir().string()).empty());
  };
  auto reset = [&] {
    for (const auto& e : fs::directory_iterator(dir())) {
      std::string name = e.path().filename().string();
      if (name != "trust.json" && name != "journal.lock") fs::remove(e.path());
    }
    ASSERT_TRUE(write_state_file(dir() / "journal.json", text));
  };
  reset();
  const auto steps = testing::count_file_steps(dir().string(), [&] { EXPECT_TRUE(note_record_revision(dir(), test::host_id, 1)); });
  check_moved();
  std::size_t renames = 0;
  for (const auto& step : steps) renames += step.kind == testing::FileStepKind::rename;
  ASSERT_GE(renames, 7u);
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(testing::step_trace({.nth = static_cast<int>(n), .text = dir().string(), .error = EIO}, steps));
    reset();
    {
      testing::FileFaultScope fault({.nth = static_cast<int>(n), .text = dir().string(), .error = EIO});
      note_record_revision(dir(), test::host_id, 1);
    }
    check_moved();
  }
  for (std::size_t n = 1; n <= renames; ++n) {
    SCOPED_TRACE("killed at rename " + std::to_string(n));
    reset();
    // The journal's renames name their files relative to the state folder: every rename counts.
    EXPECT_TRUE(testing::run_killed_at_rename(static_cast<int>(n), "",
                                              [&] { testing::tell_run_through(note_record_revision(dir(), test::host_id, 1)); }));
    EXPECT_TRUE(fs::exists(dir() / "journal.json"));
    check_moved();
  }
}

// The daily sweep takes the files of entries past their 30 days and the temporaries a writer under
// the journal lock (of the journal, or of the trust file) killed half-way left; it leaves what
// others write and runs at most once a day.
TEST_F(JournalTest, TheDailySweepTakesExpiredEntriesAndStaleTemporaries) {
  const int64_t start = clock.clock;
  ASSERT_FALSE(admit("itfix_old", "ap-old", start).early);
  settle_request(dir(), test::host_id, "itfix_old", new_outcome(RequestStatus::done, "firewall_on"), start);
  const int64_t later = start + journal_retention_seconds + 1;
  // Left by a writer that is gone: a later process holds its id.
  const testing::PausedProcess later_holder;
  const std::string gone = testing::writer_tag(later_holder.shown(), true);
  ASSERT_FALSE(gone.empty());
  const std::string entry_temp = ".entry-host_0123456789abcdef-itfix_gone." + gone + ".tmp";
  const std::string trust_temp = ".trust.json." + gone + ".tmp";
  const std::string escrow_temp = ".bitlocker-escrow." + gone + ".tmp";
  for (const auto& name : {entry_temp, trust_temp, escrow_temp}) ASSERT_TRUE(write_state_file(dir() / name, "x"));
  clock.clock = later;
  ASSERT_FALSE(admit("itfix_new", "", later).early);
  Journal held = read_host_journal(dir(), test::host_id);
  EXPECT_EQ(held.finished.count("itfix_old"), 0u);
  EXPECT_TRUE(held.approvals.empty());
  EXPECT_EQ(held.running.count("itfix_new"), 1u);
  EXPECT_FALSE(fs::exists(dir() / entry_temp));
  EXPECT_FALSE(fs::exists(dir() / trust_temp));
  EXPECT_TRUE(fs::exists(dir() / escrow_temp));
  // Within the day no pass lists the folder again.
  ASSERT_TRUE(write_state_file(dir() / entry_temp, "x"));
  ASSERT_FALSE(admit("itfix_new2", "", later + 60).early);
  EXPECT_TRUE(fs::exists(dir() / entry_temp));
  // An expired answer counts as absent before the sweep takes it: the request is new again.
  EXPECT_FALSE(admit("itfix_old", "", later + 120).early);
}


// A journal at a hundred times a small fleet's month (3,000 answers) that expires whole, one of
// whose removals fails in the middle of the daily sweep: the admission is still answered, every
// other expired file goes, the one that failed stays, and the next day's sweep
// takes it.
TEST_F(JournalTest, ADailySweepOfAHundredfoldJournalWhoseRemovalFailsMidwayLosesNothingAndEndsTheNextDay) {
  const int64_t start = clock.clock;
  constexpr int entries = 3000;
  Journal old;
  for (int n = 0; n < entries; ++n) {
    old.finished["itfix_" + std::to_string(n)] = Finished{RequestStatus::done, "firewall_on", "", start};
  }
  ASSERT_TRUE(write_state_file(dir() / "journal.json", journal_to_json(old)));
  ASSERT_FALSE(admit("itfix_first", "", start).early);
  const auto entry_files = [&] {
    int count = 0;
    for (const auto& e : fs::directory_iterator(dir())) count += e.path().filename().string().starts_with("entry-");
    return count;
  };
  ASSERT_EQ(entry_files(), entries + 1);
  const int64_t later = start + journal_retention_seconds + 1;
  clock.clock = later;
  {
    testing::FileFaultScope fault({.nth = entries / 2, .text = "entry-", .error = EIO, .removals = true});
    EXPECT_FALSE(admit("itfix_later", "", later).early);
  }
  // The one left, and the new request's mark.
  EXPECT_EQ(entry_files(), 2);
  EXPECT_TRUE(testing::temporaries_left(dir().string()).empty());
  clock.clock = later + 86400 + 1;
  EXPECT_FALSE(admit("itfix_next_day", "", later + 86400 + 1).early);
  // The failed one went; the marks of the two later requests stay within their days.
  EXPECT_EQ(entry_files(), 2);
  Journal held = read_host_journal(dir(), test::host_id);
  EXPECT_EQ(held.running.count("itfix_later"), 1u);
  EXPECT_EQ(held.running.count("itfix_next_day"), 1u);
}

// A writer killed before its rename leaves its temporary named with its tag (its id and start), so
// the next daily sweep knows the writer is gone even once a later process takes the id.
TEST_F(JournalTest, AKilledWritersTemporaryCarriesItsTagAndTheNextSweepTakesIt) {
  EXPECT_TRUE(testing::run_killed_at_rename(1, "trust.json", [&] {
    testing::tell_run_through(write_state_file(dir() / "trust.json", test::trust_document()));
  }));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir()))
    if (entry.path().filename().string().starts_with(".trust.json.")) left.push_back(entry.path().filename());
  ASSERT_EQ(left.size(), 1u);
  const std::string& name = left.front();
  const std::string tag = name.substr(std::string(".trust.json.").size(), name.size() - 4 - std::string(".trust.json.").size());
  const auto writer = platform::temporary_writer_of_tag(tag);
  ASSERT_TRUE(writer) << name;
  EXPECT_TRUE(writer->start_ticks) << name << " names its writer by the bare id";
  clock.clock += 86400 + 1;
  ASSERT_FALSE(admit("itfix_after_kill", "", clock.clock).early);
  EXPECT_FALSE(fs::exists(dir() / name));
}

// A temporary of the journal's files or of the trust file goes with the daily sweep only when it is
// this account's and its writer is gone: a writer that runs (named by its tag, or by the bare id an
// earlier build put in the name while a process holds that id) keeps it, as does this process, and
// another account's name in the folder is neither judged nor removed.
TEST_F(JournalTest, TheDailySweepTakesOnlyThisAccountsTemporariesOfWritersThatAreGone) {
  const testing::PausedProcess writer;
  pid_t ended = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string live = testing::writer_tag(writer.shown());
  const std::string reused = testing::writer_tag(writer.shown(), true);
  ASSERT_FALSE(live.empty());
  struct Row {
    std::string why;
    std::string tag;
    bool taken;
    bool other_account = false;
  };
  const std::vector<Row> rows = {
      {"a writer that runs, by its tag", live, false},
      {"a later process that took the writer's id", reused, true},
      {"an earlier build's bare id a process still holds", std::to_string(writer.pid), false},
      {"an earlier build's bare id no process holds", std::to_string(ended), true},
      {"this process's own", platform::temporary_writer_tag(), false},
      {"another account's, of a writer that is gone", reused, false, true},
  };
  const bool root = ::geteuid() == 0;
  if (!root) std::cout << "[  SKIPPED ] the row of another account's temporary needs root to give it away\n";
  int64_t now = clock.clock;
  for (const char* prefix : {".trust.json.", ".entry-host_0123456789abcdef-itfix_gone.", ".journal.json.", ".answer-itfix_gone."}) {
    for (const auto& row : rows) {
      if (row.other_account && !root) continue;
      SCOPED_TRACE(std::string(prefix) + ": " + row.why);
      const fs::path temp = dir() / (prefix + row.tag + ".tmp");
      ASSERT_TRUE(write_state_file(temp, "x"));
      if (row.other_account) {
        ASSERT_EQ(::lchown(temp.c_str(), 65534, 65534), 0);
      }
      // A day on, so that the next admission sweeps.
      now += 86400 + 1;
      clock.clock = now;
      ASSERT_FALSE(admit("itfix_r" + std::to_string(now), "", now).early);
      EXPECT_EQ(fs::exists(temp), !row.taken);
      fs::remove(temp);
    }
  }
}

// The sweep lists and reads the journal without its lock and takes the lock for each removal
// alone, deciding that name again under it: a pass holding the lock meanwhile is not held up by
// the listing, and an entry that pass renewed stays.
TEST_F(JournalTest, TheSweepReadsWithoutTheLockAndDecidesEachRemovalAgainUnderIt) {
  const int64_t start = clock.clock;
  for (const char* id : {"itfix_renewed", "itfix_expired"}) {
    ASSERT_FALSE(admit(id, "", start).early);
    settle_request(dir(), test::host_id, id, new_outcome(RequestStatus::done, "firewall_on"), start);
  }
  const int64_t later = start + journal_retention_seconds + 1;
  clock.clock = later;
  const std::string renewed = std::string("entry-") + test::host_id + "-itfix_renewed";
  auto lock = std::make_unique<JournalLock>(journal_lock(dir()).value());
  testing::FileFaultScope reads({.nth = 0, .text = "entry-", .reads = true});
  std::thread sweeping([&] { (void)admit("itfix_next", "", later); });
  // Both expired entries are read while this test holds the lock.
  const bool read_unlocked = testing::eventually([] {
    int entries_read = 0;
    for (const auto& step : testing::file_steps_seen()) entries_read += step.path.find("-itfix_") != std::string::npos;
    return entries_read >= 2;
  });
  // A pass under the lock renews one of them before the sweep may remove it.
  ASSERT_TRUE(write_state_file(dir() / renewed, R"({"request_id":"itfix_renewed","finished":{"status":"done",)"
                                                R"("code":"firewall_on","detail":"","at":)" +
                                                    std::to_string(later) + "}}"));
  lock.reset();
  sweeping.join();
  EXPECT_TRUE(read_unlocked);
  Journal held = read_host_journal(dir(), test::host_id);
  EXPECT_EQ(held.finished.count("itfix_renewed"), 1u);
  EXPECT_EQ(held.finished.count("itfix_expired"), 0u);
  EXPECT_EQ(held.running.count("itfix_next"), 1u);
}

// An answer kept only in its slot (the journal refused the settlement) belongs to the host whose
// request it answered: a sweep while another host's trust is in force leaves it, and the request
// replayed once that host is back gets that answer instead of running again.
TEST_F(JournalTest, TheSweepLeavesAnAnswerKeptInItsSlotForAnotherHost) {
  const int64_t start = clock.clock;
  ASSERT_FALSE(admit("itfix_kept", "", start).early);
  std::string answer = R"({"status":"done","code":"firewall_on","detail":"","at":)" + std::to_string(start) + "}";
  answer.resize(answer_slot_size, ' ');
  ASSERT_TRUE(overwrite_state_slot(answer_slot_path(dir(), "itfix_kept"), answer));
  const std::string other = "host_fedcba9876543210";
  const int64_t later = start + 86401;
  clock.clock = later;
  ASSERT_FALSE(admit_request(dir(), other, "itfix_b1", "", later, clock).early);
  EXPECT_TRUE(fs::exists(answer_slot_path(dir(), "itfix_kept")));
  Admission replay = admit("itfix_kept", "", later + 1);
  ASSERT_TRUE(replay.early);
  EXPECT_EQ(replay.early->code, "firewall_on");
}


// A wall clock run ahead of the boot clock makes every stored answer look past its 30 days: the
// sweep then takes none of them, so the requests still valid once the clock is corrected keep
// their answers.
TEST_F(JournalTest, TheSweepTakesNoAnswerWhileTheClockRunsAheadOfTheBootClock) {
  const int64_t start = clock.clock;
  ASSERT_FALSE(admit("itfix_early", "ap-early", start).early);
  settle_request(dir(), test::host_id, "itfix_early", new_outcome(RequestStatus::done, "firewall_on"), start);
  const int64_t ahead = start + journal_retention_seconds + 86400;
  clock.clock = ahead;
  clock.boot += ahead - start;  // the same uptime: only the wall clock moved
  ASSERT_FALSE(admit("itfix_ahead", "", ahead).early);
  clock.clock = start + 3600;
  clock.boot = start - 25600;
  Admission replay = admit("itfix_early", "ap-early", start + 3600);
  ASSERT_TRUE(replay.early);
  EXPECT_EQ(replay.early->code, "firewall_on");
  // Across a whole day of the boot clock as well, the entries past their days do go.
  clock.clock = start + journal_retention_seconds + 2 * 86400;
  clock.boot = start - 25600;
  ASSERT_FALSE(admit("itfix_late", "", clock.clock).early);
  EXPECT_EQ(read_host_journal(dir(), test::host_id).finished.count("itfix_early"), 0u);
}


// What stands at a journal file's name and is not that file: a FIFO or a link makes the pass fail
// closed at once (no wait, nothing run), and a file naming another request is not its answer.
TEST_F(JournalTest, APlantedFileAtAnEntrysNameIsNeverItsAnswer) {
  const int64_t now = clock.clock;
  const fs::path entry = dir() / ("entry-" + std::string(test::host_id) + "-itfix_planted");
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  EXPECT_EQ(admit("itfix_planted", "", now).failure, "journal_unreadable");
  fs::remove(entry);
  ASSERT_TRUE(write_state_file(dir() / "elsewhere", R"({"request_id":"itfix_planted","finished":{"status":"done","code":"x","detail":"","at":1}})"));
  fs::create_symlink(dir() / "elsewhere", entry);
  EXPECT_EQ(admit("itfix_planted", "", now).failure, "journal_unreadable");
  fs::remove(entry);
  ASSERT_TRUE(write_state_file(entry, R"({"request_id":"itfix_other","finished":{"status":"done","code":"x","detail":"","at":)" + std::to_string(now) + "}}"));
  Admission fresh = admit("itfix_planted", "", now);
  EXPECT_FALSE(fresh.failure);
  EXPECT_FALSE(fresh.early);
}


// Approval ids are the request's own text: one with path characters or past a file name's length
// is kept under its digest inside the state folder, and is spent all the same.
TEST_F(JournalTest, AnApprovalIdWithPathCharactersOrPastANamesLengthStaysInTheFolder) {
  const int64_t now = clock.clock;
  const std::vector<std::string> ids = {"../../../x", "a/b", std::string(300, 'a'), "..", "A-1.b"};
  int n = 0;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const std::string request = "itfix_path" + std::to_string(n++);
    ASSERT_FALSE(admit(request, id, now).early);
    EXPECT_EQ(admit("itfix_other" + std::to_string(n), id, now).early->code, "approval_used");
  }
  for (const auto& item : fs::directory_iterator(dir())) {
    const std::string name = item.path().filename().string();
    if (name.starts_with("approval-")) {
      EXPECT_LE(name.size(), 100u) << name;
    }
  }
  EXPECT_FALSE(fs::exists(dir().parent_path() / "x"));
}

}  // namespace
}  // namespace quelby::it_helper
