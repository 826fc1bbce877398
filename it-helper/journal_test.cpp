#include "it-helper/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "it-helper/state.hpp"
#include "it-helper/helper_for_tests.hpp"
#include "it-helper/trust.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::it_helper {
namespace {

namespace fs = std::filesystem;

class FixedBootClock : public BootClock {
 public:
  int64_t clock = 1767225600;
  int64_t boot = 1767200000;
  int64_t now() const override { return clock; }
  int64_t uptime_ms() const override { return (clock - boot) * 1000 + 999; }
};

class JournalTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // The state folder as install-trust leaves it.
    ASSERT_TRUE(test::install_test_trust());
  }
  fs::path dir() const { return it_helper_state_dir(); }
  std::string journal_text() const {
    std::ifstream in(dir() / "journal.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Admission admit(const std::string& id, const std::string& approval, int64_t now) {
    return admit_request(dir(), id, approval, now, clock);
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
  EXPECT_EQ(journal_text(), R"({"finished":{},"approvals":{"ap-1":{"request_id":"itfix_a","at":)" + std::to_string(now) +
                                R"(}},"running":{"itfix_a":)" + std::to_string(now) + "}}");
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
  settle_request(dir(), "itfix_a", done, now + 5);
  EXPECT_EQ(journal_text().find("secret"), std::string::npos);
  Admission replay = admit("itfix_a", "", now + 100);
  ASSERT_TRUE(replay.early);
  EXPECT_EQ(replay.early->detail, done.detail);
  EXPECT_FALSE(replay.early->recovery_key);
  EXPECT_NE(journal_text().find(R"("at":)" + std::to_string(now + 5)), std::string::npos);
  // A journaled refusal replaces a stored answer.
  record_refusal(dir(), "itfix_a", refusal_outcome("approval_required"), now + 200);
  EXPECT_EQ(admit("itfix_a", "", now + 300).early->code, "approval_required");
  // Waiting answers leave nothing behind.
  admit("itfix_c", "", now);
  settle_request(dir(), "itfix_c", new_outcome(RequestStatus::waiting, "waiting_for_away"), now);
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

TEST_F(JournalTest, UnreadableAndUnavailableJournals) {
  ASSERT_TRUE(write_state_file(dir() / "journal.json", ""));
  EXPECT_EQ(admit("itfix_a", "", clock.clock).failure, "journal_unreadable");
  std::string exact = "{}" + std::string(8388608 - 2, ' ');
  ASSERT_TRUE(write_state_file(dir() / "journal.json", exact));
  EXPECT_FALSE(admit("itfix_a", "", clock.clock).failure);
  ASSERT_TRUE(write_state_file(dir() / "journal.json", "{}" + std::string(8388608 - 1, ' ')));
  EXPECT_EQ(admit("itfix_a", "", clock.clock).failure, "journal_unreadable");
  // Nothing repairs it: settlement and refusal recording leave it as it is.
  settle_request(dir(), "itfix_a", new_outcome(RequestStatus::done, "x"), clock.clock);
  EXPECT_EQ(fs::file_size(dir() / "journal.json"), 8388609u);
  fs::remove(dir() / "journal.json");
  fs::create_symlink(dir() / "trust.json", dir() / "journal.json");
  EXPECT_EQ(admit("itfix_a", "", clock.clock).failure, "journal_unreadable");
}

}  // namespace
}  // namespace quelby::it_helper
