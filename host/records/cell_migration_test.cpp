#include "host/records/cell_migration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/records/cell_loopback_calls.hpp"
#include "testing/http_server.hpp"

namespace quelby::records {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::HttpServer;
using testing::ScriptedResponse;

constexpr const char* kProgressPath = "/me/cell-hosting/elections/mig_1";

std::string progress(std::string_view state, std::string_view transfer = "null") {
  return R"({"migration":{"state":")" + std::string(state) + R"("},"transfer":)" + std::string(transfer) + "}";
}

std::string param(const foundation::NativeError& e, const std::string& name) {
  auto it = e.params.find(name);
  return it == e.params.end() ? "<none>" : it->second.text;
}

TEST(CellMigrationProgress, ReadsTheAnswerForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* detail;
  };
  const Case cases[] = {
      {R"({"migration":{"state":"base_import"}})", true, ""},
      {R"({"migration":{"state":"base_import"},"transfer":null})", true, ""},
      {R"({"migration":{"state":"x"},"transfer":{"state":"failed"}})", true, ""},
      {R"([{"state":"x"},["failed",null]])", true, ""},
      {R"({"transfer":{"state":"failed"}})", false, "missing field `migration`"},
      {R"({"migration":{}})", false, "missing field `state`"},
      {R"({"migration":{"state":null}})", false, "null"},
      {R"({"migration":{"state":"x"},"transfer":{"error_code":"c"}})", false, "missing field `state`"},
      {R"({"migration":{"state":"x"}} {})", false, ""},
  };
  for (const auto& c : cases) {
    auto read = read_election_progress(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    if (!c.ok && !read) {
      EXPECT_THAT(read.error(), HasSubstr(c.detail)) << c.text;
    }
  }
  auto none = read_election_progress(R"({"migration":{"state":"base_import"},"transfer":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->transfer);
}

// An optional member without a default still needs its element in the array form.
TEST(CellMigrationProgress, ShortArrayFormsGiveTheCountRead) {
  auto progress = read_election_progress(R"([{"state":"x"}])");
  ASSERT_FALSE(progress);
  EXPECT_THAT(progress.error(), HasSubstr("invalid length 1, expected struct ElectionProgress with 2 elements"));
  auto transfer = read_election_progress(R"([{"state":"x"},["failed"]])");
  ASSERT_FALSE(transfer);
  EXPECT_THAT(transfer.error(), HasSubstr("invalid length 1, expected struct ManagedCellActionProgress with 2 elements"));
}

class CellMigrationWait : public ::testing::Test {
 protected:
  HttpServer server;
  CellCoordinatorCall call = test_support::loopback_call(server.base_url());
  platform::ManualClock clock;
};

TEST_F(CellMigrationWait, PollsEverySecondUntilTheAwaitedState) {
  server.enqueue("GET", kProgressPath, ScriptedResponse::json(200, progress("queued")));
  server.enqueue("GET", kProgressPath, ScriptedResponse::json(200, progress("catching_up", R"({"state":"Failed"})")));
  server.enqueue("GET", kProgressPath,
                 ScriptedResponse::json(200, progress("base_import", R"({"state":"failed","error_code":"x"})")));
  auto done = wait_for_migration_state(call, "mig_1", "base_import", clock);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->migration.state, "base_import");
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(clock.sleeps(), (std::vector<platform::Clock::Duration>{seconds{1}, seconds{1}}));
  auto first = server.requests().front();
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.header("Authorization"), "Bearer owner-session");
}

TEST_F(CellMigrationWait, FailsOnAFailedTransferOrAStoppedMigration) {
  struct Case {
    std::string answer;
    const char* code;
    const char* param_name;
    const char* param_value;
  };
  const Case cases[] = {
      {progress("catching_up", R"({"state":"failed"})"), "native.cell_setup.transfer_failed", "code",
       "controller_action_failed"},
      {progress("catching_up", R"({"state":"failed","error_code":""})"), "native.cell_setup.transfer_failed", "code",
       "controller_action_failed"},
      {progress("catching_up", R"({"state":"failed","error_code":"quota_exceeded"})"),
       "native.cell_setup.transfer_failed", "code", "quota_exceeded"},
      {progress("failed"), "native.cell_setup.migration_stopped", "state", "failed"},
      {progress("abort_to_source"), "native.cell_setup.migration_stopped", "state", "abort_to_source"},
      {progress("forward_rollback"), "native.cell_setup.migration_stopped", "state", "forward_rollback"},
  };
  for (const auto& c : cases) {
    server.enqueue("GET", kProgressPath, ScriptedResponse::json(200, c.answer));
    auto wait = wait_for_migration_state(call, "mig_1", "parity_check", clock);
    ASSERT_FALSE(wait) << c.answer;
    EXPECT_EQ(wait.error().code, c.code) << c.answer;
    EXPECT_EQ(param(wait.error(), c.param_name), c.param_value) << c.answer;
  }
  server.enqueue("GET", kProgressPath, ScriptedResponse::json(200, progress("catching_up", R"({"state":"failed"})")));
  auto wait = wait_for_migration_state(call, "mig_1", "parity_check", clock);
  EXPECT_EQ(wait.error().text, "Vizavuru Dizo transfer failed: controller_action_failed");
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(CellMigrationWait, GivesUpAfterHalfAnHourNotBefore) {
  server.set_default("GET", kProgressPath, ScriptedResponse::json(200, progress("catching_up")));
  const auto start = clock.now_steady();
  auto wait = wait_for_migration_state(call, "mig_1", "parity_check", clock);
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().code, "native.cell_setup.migration_deadline");
  EXPECT_EQ(wait.error().text, "Vizavuru Dizo migration did not reach parity_check before the deadline");
  EXPECT_EQ(clock.now_steady() - start, seconds{1800});
  EXPECT_EQ(server.request_count(), 1801u);
}

TEST_F(CellMigrationWait, RequestFailuresAndUnreadableAnswersEndTheWait) {
  server.enqueue("GET", kProgressPath, ScriptedResponse::json(503, R"({"error_code":"busy"})"));
  auto refused = wait_for_migration_state(call, "mig_1", "base_import", clock);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, HasSubstr("503"));

  server.enqueue("GET", kProgressPath, ScriptedResponse::text(502, std::string("\xff\xfe gateway")));
  auto binary = wait_for_migration_state(call, "mig_1", "base_import", clock);
  ASSERT_FALSE(binary);
  EXPECT_THAT(binary.error().text, HasSubstr("502"));
  EXPECT_THAT(binary.error().text, ::testing::Not(HasSubstr("gateway")));

  server.enqueue("GET", kProgressPath, ScriptedResponse::json(200, R"({"migration":{"state":7}})"));
  auto unreadable = wait_for_migration_state(call, "mig_1", "base_import", clock);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().text, StartsWith("parse Vizavuru Dizo migration progress: "));
}

TEST_F(CellMigrationWait, MigrationIdsArePercentEncodedAndPlaceNamesRefused) {
  server.set_default("GET", "/me/cell-hosting/elections/", ScriptedResponse::json(200, progress("base_import")),
                     testing::PathMatch::prefix);
  auto odd = wait_for_migration_state(call, "mig/../x y?z#", "base_import", clock);
  ASSERT_TRUE(odd) << odd.error().text;
  EXPECT_EQ(server.requests().back().target, "/me/cell-hosting/elections/mig%2F..%2Fx%20y%3Fz%23");
  for (const char* id : {"", ".", ".."}) {
    server.clear_requests();
    EXPECT_FALSE(wait_for_migration_state(call, id, "base_import", clock)) << id;
    EXPECT_FALSE(advance_cut_over(call, id, clock)) << id;
    EXPECT_FALSE(start_migration_transfer(call, id)) << id;
    EXPECT_EQ(server.request_count(), 0u) << id;
  }
}

TEST_F(CellMigrationWait, TransferStartIsJudgedByItsStatus) {
  server.enqueue("POST", "/me/cell-hosting/elections/mig_1/transfer", ScriptedResponse::text(202, "not json"));
  EXPECT_TRUE(start_migration_transfer(call, "mig_1"));
  EXPECT_EQ(server.requests().back().body, "");
  server.enqueue("POST", "/me/cell-hosting/elections/mig_1/transfer", ScriptedResponse::status_only(409));
  auto refused = start_migration_transfer(call, "mig_1");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, HasSubstr("409"));
}

constexpr const char* kAdvancePath = "/me/cell-hosting/elections/mig_1/advance";

TEST_F(CellMigrationWait, CutOverAdvancesUntilTheSourceDrains) {
  server.enqueue("POST", kAdvancePath, ScriptedResponse::json(200, progress("cutover")));
  server.enqueue("POST", kAdvancePath, ScriptedResponse::json(200, progress("drain")));
  auto drained = advance_cut_over(call, "mig_1", clock);
  ASSERT_TRUE(drained) << drained.error().text;
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests().front().body, R"({"target_active":false})");
  EXPECT_EQ(clock.sleeps(), (std::vector<platform::Clock::Duration>{seconds{1}}));
}

TEST_F(CellMigrationWait, CutOverGivesUpAfterFifteenMinutes) {
  server.set_default("POST", kAdvancePath, ScriptedResponse::json(200, progress("cutover")));
  const auto start = clock.now_steady();
  auto drained = advance_cut_over(call, "mig_1", clock);
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().code, "native.cell_setup.source_drain_deadline");
  EXPECT_EQ(drained.error().text, "managed source did not drain before the cutover deadline");
  EXPECT_EQ(clock.now_steady() - start, seconds{900});
  EXPECT_EQ(server.request_count(), 901u);
}

TEST_F(CellMigrationWait, AdvancesToTheRecoveryHoldInOrder) {
  struct Case {
    bool recovery;
    const char* first;
    const char* second;
    const char* code;  // "" for success
  };
  const Case cases[] = {
      {false, "reconnect", "recovery_hold", ""},
      {false, "drain", "recovery_hold", "native.cell_setup.generation_not_committed"},
      {false, "reconnect", "reconnect", "native.cell_setup.no_recovery_hold"},
      {true, "reconnect", "recovery_hold", ""},
      {true, "recovery_hold", "recovery_hold", "native.cell_setup.recovered_not_committed"},
      {true, "reconnect", "complete", "native.cell_setup.recovered_not_certified"},
  };
  for (const auto& c : cases) {
    HttpServer server;  // a fresh script for each case
    auto call = test_support::loopback_call(server.base_url());
    std::string path = c.recovery ? "/me/cell-hosting/recoveries/mig_1/advance" : kAdvancePath;
    server.enqueue("POST", path, ScriptedResponse::json(200, progress(c.first)));
    server.enqueue("POST", path, ScriptedResponse::json(200, progress(c.second)));
    auto hold = c.recovery ? advance_recovery_to_recovery_hold(call, "mig_1")
                           : advance_election_to_recovery_hold(call, "mig_1");
    if (std::string(c.code).empty()) {
      ASSERT_TRUE(hold) << hold.error().text;
      EXPECT_EQ(server.request_count(), 2u);
    } else {
      ASSERT_FALSE(hold);
      EXPECT_EQ(hold.error().code, c.code);
    }
    for (const auto& request : server.requests()) EXPECT_EQ(request.body, R"({"target_active":true})");
  }
  server.enqueue("POST", "/me/cell-hosting/recoveries/mig_1/advance", ScriptedResponse::json(200, "{"));
  auto unreadable = advance_recovery_to_recovery_hold(call, "mig_1");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().text, StartsWith("parse Vizavuru Dizo recovery advance: "));
}

}  // namespace
}  // namespace quelby::records
