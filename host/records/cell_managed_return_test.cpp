/*
 * Runs the return against a scripted loopback HTTP server and a manual clock, so pacing, the 1800
 * s deadline and failure records are checked without real waiting. Answers are built as raw JSON
 * text, which lets a test send values that a typed record could not hold, and are either parsed
 * directly or queued on the server. The fixture's callbacks stand for the Cell and the state
 * store: they count drains and keep the proof requests and saved states that the tests inspect.
 * Answers must be queued before the call that consumes them, and loops clear the recorded saves
 * and requests between cases so that counts start from zero.
 */
#include "host/records/cell_managed_return.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "host/records/cell_loopback_calls.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::records {
namespace {

using foundation::NativeError;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::HttpServer;
using testing::ScriptedResponse;

constexpr const char* kStartPath = "/me/cell-hosting/managed";
// Holds the default id of MigrationText. A start answer with that id leads the loop to this path,
// and so does a setup state whose migration_id is "ret_1", so the two must change together.
constexpr const char* kAdvancePath = "/me/cell-hosting/managed/ret_1/advance";

// The members are pieces of JSON text, not typed values, so a test can write "-3" for a number.
// The defaults agree with local_config(): customer 42, cell_abc, generation 7 and the next one, 8.
// Changing one member therefore gives an answer that is wrong in exactly that respect.
struct MigrationText {
  std::string id = "ret_1";
  std::string customer = "42";
  std::string source_cell = "cell_abc";
  std::string source_generation = "7";
  std::string target_cell = "cell_abc";
  std::string target_generation = "8";
  std::string profile = "managed";
  // Brings its own quotes, unlike the other string members, so that setting it to "null" gives a
  // JSON null and not the string "null".
  std::string thumbprint = R"("sha256:abc")";
  std::string state = "source_draining";
  // Splices the members in without escaping: a quote or backslash in one of them would give broken
  // or different JSON.
  std::string text() const {
    return R"({"id":")" + id + R"(","customer_id":)" + customer + R"(,"source_cell_id":")" + source_cell +
           R"(","source_generation":)" + source_generation + R"(,"target_cell_id":")" + target_cell +
           R"(","target_generation":)" + target_generation + R"(,"target_profile":")" + profile +
           R"(","target_public_key_thumbprint":)" + thumbprint + R"(,"state":")" + state + R"("})";
  }
};

// An empty `retry` leaves the field out, which is not the same as passing "null": an absent field
// reads as 0, while a null is refused. `retry` goes in unquoted, so "5" becomes the number 5.
std::string answer(const MigrationText& m, std::string_view next, std::string_view retry = "") {
  std::string out = R"({"migration":)" + m.text() + R"(,"next":")" + std::string(next) + "\"";
  if (!retry.empty()) out += R"(,"retry_after_seconds":)" + std::string(retry);
  return out + "}";
}

// Changes nothing but the state, so the answer still passes the binding check and the result
// depends on the state alone.
MigrationText in_state(std::string state) {
  MigrationText m;
  m.state = std::move(state);
  return m;
}

CellSupervisorConfig local_config() {
  CellSupervisorConfig c;
  c.schema = 1;
  c.cell_id = "cell_abc";
  c.customer_id = 42;
  // The generation running here, which an answer must name as its source; its target must then be
  // 8.
  c.generation = 7;
  return c;
}

// The state before a return: an earlier hold with an older migration id. "mig_old" makes it
// visible that the first save takes over the id of the new return, and a fresh copy serves as the
// expected value where a failure must change nothing.
CellSetupState hosting_state() {
  CellSetupState s;
  s.schema = 1;
  s.phase = std::string(setup_phase::recovery_hold);
  s.host_id = "host_1";
  s.source_assignment.cell_id = "cell_abc";
  s.migration_id = "mig_old";
  return s;
}

TEST(CellManagedReturnRecords, ReadsTheAnswerForms) {
  MigrationText m;
  struct Case {
    std::string text;
    bool ok;
    const char* detail;
  };
  MigrationText no_thumbprint;
  no_thumbprint.thumbprint = "null";
  MigrationText negative_customer;
  negative_customer.customer = "-3";
  // `detail` is looked for in the error of a refused text; an empty one matches whatever the error
  // says, so for "-1" the refusal alone is checked. The array form passes with two elements
  // because the third, the retry, may be left out.
  const Case cases[] = {
      {answer(m, "wait"), true, ""},
      {answer(no_thumbprint, "wait"), true, ""},
      {answer(negative_customer, "wait"), true, ""},
      {R"({"migration":)" + m.text() + "}", false, "missing field `next`"},
      {answer(m, "wait", "null"), false, "null"},
      {answer(m, "wait", "-1"), false, ""},
      {"[" + m.text() + R"(,"wait"])", true, ""},
  };
  for (const auto& c : cases) {
    auto read = read_managed_return_response(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text;
    if (!read && !c.ok) {
      EXPECT_THAT(read.error(), HasSubstr(c.detail)) << c.text;
    }
  }
  // An absent retry reads as 0, which managed_return_wait then turns into a pause of 1 s.
  auto read = read_managed_return_response(answer(negative_customer, "wait"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->migration.customer_id, -3);
  EXPECT_EQ(read->retry_after_seconds, 0u);
  auto array = read_managed_return_response("[" + m.text() + R"(,"wait"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->retry_after_seconds, 0u);
}

// An array has no field names to report, so its error gives the number of elements found. The
// expected number is the full field count, 3, although two elements are enough to be accepted.
TEST(CellManagedReturnRecords, ShortArrayFormsGiveTheCountRead) {
  MigrationText m;
  auto one = read_managed_return_response("[" + m.text() + "]");
  ASSERT_FALSE(one);
  EXPECT_THAT(one.error(), HasSubstr("invalid length 1, expected struct ManagedReturnResponse with 3 elements"));
  // The inner array stops after the profile, so it is the migration that fails with 7 of 9
  // elements; the outer array, with its two elements, would have been long enough.
  auto migration = read_managed_return_response(
      R"([["ret_1",42,"cell_abc",7,"cell_abc",8,"managed"],"wait"])");
  ASSERT_FALSE(migration);
  EXPECT_THAT(migration.error(), HasSubstr("invalid length 7, expected struct ManagedReturnMigration with 9 elements"));
}

TEST(CellManagedReturnRecords, WaitsAtLeastOneSecondAndAtMostAMinute) {
  EXPECT_EQ(managed_return_wait(0), seconds{1});
  EXPECT_EQ(managed_return_wait(1), seconds{1});
  EXPECT_EQ(managed_return_wait(60), seconds{60});
  EXPECT_EQ(managed_return_wait(3600), seconds{60});
  // Guards the order of clamping and conversion: turned into a signed 64-bit count first, this
  // value would be -1 and come out as the 1 s minimum instead of 60 s.
  EXPECT_EQ(managed_return_wait(UINT64_MAX), seconds{60});
}

TEST(CellManagedReturnRecords, BindingCheckNeedsThisCellAndTheNextGeneration) {
  // Applies one change to a matching answer and sends it through the parser. The changes used
  // below keep the text readable, so a false result comes from the binding check and not from
  // parsing.
  auto bound = [](auto change) {
    MigrationText m;
    change(m);
    auto read = read_managed_return_response(answer(m, "wait"));
    EXPECT_TRUE(read) << m.text();
    return check_managed_return_binding(read->migration, local_config()).has_value();
  };
  EXPECT_TRUE(bound([](MigrationText&) {}));
  // The profile is compared exactly, including upper and lower case.
  EXPECT_FALSE(bound([](MigrationText& m) { m.profile = "Managed"; }));
  // The target must be one above the generation here: with 7 running, 8 is accepted and 7 is not.
  EXPECT_FALSE(bound([](MigrationText& m) { m.target_generation = "7"; }));
  EXPECT_FALSE(bound([](MigrationText& m) { m.source_generation = "6"; }));
  EXPECT_FALSE(bound([](MigrationText& m) { m.source_cell = "cell_other"; }));
  EXPECT_FALSE(bound([](MigrationText& m) { m.target_cell = "cell_other"; }));
  EXPECT_FALSE(bound([](MigrationText& m) { m.customer = "43"; }));
  MigrationText other;
  other.profile = "host";
  auto read = read_managed_return_response(answer(other, "wait"));
  // A wrong profile is reported with the same code and text as a wrong Cell, so the text alone
  // does not tell which field differed.
  auto refused = check_managed_return_binding(read->migration, local_config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "native.cell_setup.return_other_cell");
  EXPECT_EQ(refused.error().text, "Managed Vizavuru Dizo return is bound to another Cell");
}

class CellManagedReturn : public ::testing::Test {
 protected:
  HttpServer server;
  // Uses the server's base URL in its initializer. Members are initialized in declaration order,
  // so `server` has to stay above it.
  CellCoordinatorCall call = test_support::loopback_call(server.base_url());
  // A pause moves this clock forward and is recorded in sleeps(), so half an hour of polling
  // passes at once.
  platform::ManualClock clock;
  CellSetupState state = hosting_state();
  // Copies taken at the moment of each save, since `state` itself goes on changing during the
  // return.
  std::vector<CellSetupState> saves;
  std::vector<nlohmann::json> proof_requests;
  int drains = 0;
  // Filled by position: drain_source, drain_proof, save_state, so the order of the lambdas must
  // follow the struct. confirm_fence and stage_state stay empty, which sends the converged state
  // through save_state too and makes it show up in `saves`.
  ManagedReturnLocal local{
      [this]() -> std::expected<void, NativeError> {
        ++drains;
        return {};
      },
      [this](const nlohmann::json& request) -> std::expected<nlohmann::json, NativeError> {
        proof_requests.push_back(request);
        // The extra number and the null member would reveal a return that filtered or rebuilt the
        // proof before sending it on.
        return nlohmann::json{{"proof", "p"}, {"z", 1}, {"a", nullptr}};
      },
      [this](CellSetupState& s) -> std::expected<void, NativeError> {
        saves.push_back(s);
        return {};
      }};
};

TEST_F(CellManagedReturn, AdvancesWithTheCoordinatorsPacingUntilTheHold) {
  // No pause follows the start answer: the recorded sleeps below begin with the 60 s that the
  // first advance's 3600 is cut to, then come the 5 s of the second.
  server.enqueue("POST", kStartPath, ScriptedResponse::json(200, answer(MigrationText{}, "wait_for_target")));
  server.enqueue("POST", kAdvancePath, ScriptedResponse::json(200, answer(MigrationText{}, "wait", "3600")));
  server.enqueue("POST", kAdvancePath, ScriptedResponse::json(200, answer(MigrationText{}, "wait", "5")));
  // The state "recovery_hold" ends the loop even though `next` holds a word with no meaning to it.
  server.enqueue("POST", kAdvancePath, ScriptedResponse::json(200, answer(in_state("recovery_hold"), "anything")));
  auto done = return_to_managed(call, local_config(), state, local, clock);
  ASSERT_TRUE(done) << done.error().text;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The start request has an empty body, while an advance without a drain proof sends an empty
  // JSON object.
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer owner-session");
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].body, "{}");
  // No pause after the answer that reports the hold: it ends the loop at once.
  EXPECT_EQ(clock.sleeps(), (std::vector<platform::Clock::Duration>{seconds{60}, seconds{5}}));
  // The first save comes after the binding check and stores the new migration id and phase before
  // the loop; the second records the hold.
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[0].phase, "moving_to_managed");
  EXPECT_EQ(saves[0].migration_id, "ret_1");
  EXPECT_EQ(saves[1].phase, "managed_recovery_hold");
  EXPECT_EQ(state.phase, "managed_recovery_hold");
  // The coordinator never asked for a drain: the Cell here is drained before the hold is recorded.
  EXPECT_EQ(drains, 1);
}

// A converged answer ends the loop at once whatever `next` says, but never with the Cell here
// still serving: it is drained and its fence confirmed first, and a fence that does not stand
// keeps the return "moving_to_managed".
TEST_F(CellManagedReturn, AConvergedAnswerEndsTheLoopOnlyOnceTheCellHereIsDrained) {
  std::vector<std::uint64_t> fences;
  local.confirm_fence = [&](std::uint64_t target) -> std::expected<void, NativeError> {
    fences.push_back(target);
    return {};
  };
  // Both converged states lead to the same local phase. Even "complete" does not go straight to
  // "managed", which is left to complete_managed_recovery_hold.
  for (const char* converged : {"complete", "recovery_hold"}) {
    SCOPED_TRACE(converged);
    drains = 0;
    fences.clear();
    state = hosting_state();
    server.enqueue("POST", kStartPath, ScriptedResponse::json(200, answer(in_state(converged), "none")));
    ASSERT_TRUE(return_to_managed(call, local_config(), state, local, clock));
    EXPECT_EQ(server.request_count(), 1u);
    server.clear_requests();
    EXPECT_EQ(drains, 1);
    // The fence is asked for the target generation, 8, not for the 7 that runs here.
    EXPECT_EQ(fences, std::vector<std::uint64_t>{8});
    EXPECT_EQ(state.phase, "managed_recovery_hold");
  }

  saves.clear();
  state = hosting_state();
  // The drain itself still succeeds here; the fence alone stops the return from being recorded as
  // converged.
  local.confirm_fence = [](std::uint64_t) -> std::expected<void, NativeError> {
    return std::unexpected(NativeError::coded("native.cell_supervisor.drain_not_converged",
                                              "Vizavuru Dizo source has not converged on its drain fence"));
  };
  server.enqueue("POST", kStartPath, ScriptedResponse::json(200, answer(in_state("recovery_hold"), "none")));
  auto unfenced = return_to_managed(call, local_config(), state, local, clock);
  ASSERT_FALSE(unfenced);
  EXPECT_EQ(unfenced.error().code, "native.cell_supervisor.drain_not_converged");
  EXPECT_EQ(saves.back().phase, "moving_to_managed");
  EXPECT_EQ(saves.back().error_code, "native.cell_supervisor.drain_not_converged");
}

// Every answer after the first is about the bound return or the return fails, the phase kept:
// another migration, Cell, customer, generation or profile, whatever state it reports.
TEST_F(CellManagedReturn, LaterAnswersAboutAnotherReturnFailWithThePhaseKept) {
  // The pair 98 and 99 is one step apart, as a real pair would be, so it is refused only if the
  // generations are compared with the bound 7 and 8 and not just with each other.
  const std::vector<std::function<void(MigrationText&)>> foreign = {
      [](MigrationText& m) { m.id = "ret_9"; },
      [](MigrationText& m) { m.source_cell = "cell_other"; },
      [](MigrationText& m) { m.target_cell = "cell_other"; },
      [](MigrationText& m) { m.customer = "43"; },
      [](MigrationText& m) { m.source_generation = "98"; m.target_generation = "99"; },
      [](MigrationText& m) { m.target_generation = "99"; },
      [](MigrationText& m) { m.profile = "host"; },
  };
  for (std::size_t i = 0; i < foreign.size(); ++i) {
    // The converged states matter most: a foreign "complete" must be refused before its state is
    // acted on, or it would end this return.
    for (const char* reported : {"recovery_hold", "complete", "source_draining"}) {
      SCOPED_TRACE(std::to_string(i) + " " + reported);
      saves.clear();
      server.clear_requests();
      state = hosting_state();
      MigrationText other = in_state(reported);
      foreign[i](other);
      server.enqueue("POST", kStartPath, ScriptedResponse::json(200, answer(MigrationText{}, "drain_source_locally")));
      server.enqueue("POST", kAdvancePath, ScriptedResponse::json(200, answer(other, "none")));
      auto failed = return_to_managed(call, local_config(), state, local, clock);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().code, "native.cell_setup.return_other_cell");
      EXPECT_EQ(saves.back().phase, "moving_to_managed");
      EXPECT_EQ(saves.back().error_code, "native.cell_setup.return_other_cell");
      // The start and one advance: a foreign answer ends the loop without another poll.
      EXPECT_EQ(server.request_count(), 2u);
    }
  }
}

TEST_F(CellManagedReturn, DrainsHereAndSendsTheCellsProofAsItCame) {
  server.enqueue("POST", kStartPath, ScriptedResponse::json(200, answer(MigrationText{}, "drain_source_locally")));
  server.enqueue("POST", kAdvancePath, ScriptedResponse::json(200, answer(in_state("complete"), "done")));
  auto done = return_to_managed(call, local_config(), state, local, clock);
  ASSERT_TRUE(done) << done.error().text;
  // One drain is enough: the "complete" that answers the proof does not cause a second one.
  EXPECT_EQ(drains, 1);
  ASSERT_EQ(proof_requests.size(), 1u);
  // The request is built from the coordinator's answer, with the generation as a number and the
  // thumbprint as the plain string.
  EXPECT_EQ(proof_requests[0],
            (nlohmann::json{{"migration_id", "ret_1"}, {"target_generation", 8}, {"target_public_key_thumbprint", "sha256:abc"}}));
  // The Cell's proof goes whole under "source_drain_proof", null member included.
  EXPECT_EQ(nlohmann::json::parse(server.requests().back().body),
            (nlohmann::json{{"source_drain_proof", {{"proof", "p"}, {"z", 1}, {"a", nullptr}}}}));
  // After a drain the proof is sent at once, without waiting first.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(CellManagedReturn, LoopFailuresAreRecordedWithThePhaseKept) {
  MigrationText anonymous;
  anonymous.thumbprint = "null";
  // Asks for a drain with a null thumbprint. The proof request needs that thumbprint, so the
  // return checks for it before touching the Cell; the drain count below shows the order.
  server.enqueue("POST", kStartPath, ScriptedResponse::json(200, answer(anonymous, "drain_source_locally")));
  auto failed = return_to_managed(call, local_config(), state, local, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "native.cell_setup.return_no_identity");
  EXPECT_EQ(drains, 0) << "a return that cannot go on never drains the Cell here";
  // The save after the binding check, then the one that adds the error to the unchanged phase.
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_EQ(saves[1].phase, "moving_to_managed");
  EXPECT_EQ(saves[1].error, "Managed Vizavuru Dizo target has no bound identity");
  EXPECT_EQ(saves[1].error_code, "native.cell_setup.return_no_identity");

  saves.clear();
  state = hosting_state();
  local.drain_source = []() -> std::expected<void, NativeError> {
    return std::unexpected(NativeError::coded("native.cell_supervisor.drain_not_converged",
                                              "Vizavuru Dizo source has not converged on its drain fence"));
  };
  server.enqueue("POST", kStartPath, ScriptedResponse::json(200, answer(MigrationText{}, "drain_source_locally")));
  failed = return_to_managed(call, local_config(), state, local, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "native.cell_supervisor.drain_not_converged");
  EXPECT_EQ(saves.back().error_code, "native.cell_supervisor.drain_not_converged");
  // Counts both halves of the test, as the requests are not cleared between them: two starts and
  // no advance, since neither half got as far as a proof.
  EXPECT_EQ(server.request_count(), 2u);
}

// A failure whose record cannot be stored is answered with the store's cause beside it, so the
// owner is never left with a state that shows the return still moving and no word of why.
TEST_F(CellManagedReturn, AFailureThatCannotBeRecordedSaysSo) {
  MigrationText anonymous;
  anonymous.thumbprint = "null";
  local.save_state = [this](CellSetupState& s) -> std::expected<void, NativeError> {
    saves.push_back(s);
    // Lets the save after the binding check through and refuses the next one, which is the record
    // of the failure.
    if (saves.size() == 1) return {};
    return std::unexpected(NativeError::plain("write setup.json: Input/output error"));
  };
  server.enqueue("POST", kStartPath, ScriptedResponse::json(200, answer(anonymous, "drain_source_locally")));
  auto failed = return_to_managed(call, local_config(), state, local, clock);
  ASSERT_FALSE(failed);
  // This code takes the place of the original one, return_no_identity, so the text has to carry
  // both causes.
  EXPECT_EQ(failed.error().code, "native.cell_setup.failure_not_recorded");
  EXPECT_THAT(failed.error().text, HasSubstr("Managed Vizavuru Dizo target has no bound identity"));
  EXPECT_THAT(failed.error().text, HasSubstr("Input/output error"));
  // Storing the failure is tried once and not repeated.
  EXPECT_EQ(saves.size(), 2u);
}

TEST_F(CellManagedReturn, FailuresBeforeTheBindingLeaveTheStateAlone) {
  MigrationText other;
  // Equal to the source generation, so the answer parses but fails the binding check.
  other.target_generation = "7";
  server.enqueue("POST", kStartPath, ScriptedResponse::json(200, answer(other, "wait")));
  auto refused = return_to_managed(call, local_config(), state, local, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "native.cell_setup.return_other_cell");

  server.enqueue("POST", kStartPath, ScriptedResponse::json(200, R"({"migration":{}})"));
  auto unreadable = return_to_managed(call, local_config(), state, local, clock);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().text, StartsWith("parse managed Vizavuru Dizo return: "));

  MigrationText dots;
  // The id becomes a segment of the advance path, where ".." would point to the parent path. The
  // return has to fail before such an id is saved.
  dots.id = "..";
  server.enqueue("POST", kStartPath, ScriptedResponse::json(200, answer(dots, "wait")));
  EXPECT_FALSE(return_to_managed(call, local_config(), state, local, clock));

  server.enqueue("POST", kStartPath, ScriptedResponse::status_only(401));
  EXPECT_FALSE(return_to_managed(call, local_config(), state, local, clock));
  EXPECT_TRUE(saves.empty());
  // `state` is not reset between the four attempts, so a change made by any one of them would show
  // here.
  EXPECT_EQ(state, hosting_state());
}

TEST_F(CellManagedReturn, GivesUpAfterHalfAnHour) {
  server.enqueue("POST", kStartPath, ScriptedResponse::json(200, answer(MigrationText{}, "wait")));
  // A default answer repeats as often as it is asked for, so the test does not depend on the exact
  // number of polls.
  server.set_default("POST", kAdvancePath, ScriptedResponse::json(200, answer(MigrationText{}, "wait", "60")));
  const auto start = clock.now_steady();
  auto failed = return_to_managed(call, local_config(), state, local, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "native.cell_setup.return_timeout");
  EXPECT_EQ(failed.error().text, "Managed Vizavuru Dizo return did not converge in time");
  // Pauses of 60 s add up to exactly 1800 s after 30 of them, with none from the start answer.
  EXPECT_EQ(clock.now_steady() - start, seconds{1800});
  EXPECT_EQ(saves.back().phase, "moving_to_managed");
  EXPECT_EQ(saves.back().error_code, "native.cell_setup.return_timeout");
}

TEST_F(CellManagedReturn, ACompleteAnswerAfterTheDeadlineCompletesTheReturn) {
  // Thirty polls of 60 s reach the deadline; the answer that arrives then reports the return done,
  // after a drain proof as after a plain poll.
  for (std::string_view last_next : {"wait", "drain_source_locally"}) {
    SCOPED_TRACE(std::string(last_next));
    saves.clear();
    server.clear_requests();
    server.enqueue("POST", kStartPath, ScriptedResponse::json(200, answer(MigrationText{}, "wait")));
    // With "wait" as the last word, these 29 answers and the one after them give 30 pauses of 60
    // s, which is 1800 s.
    for (int i = 0; i < 29; ++i)
      server.enqueue("POST", kAdvancePath, ScriptedResponse::json(200, answer(MigrationText{}, "wait", "60")));
    server.enqueue("POST", kAdvancePath, ScriptedResponse::json(200, answer(MigrationText{}, last_next, "60")));
    // Still fetched and judged by its state before the deadline is applied; the other order would
    // record a timeout for a return that had finished.
    server.enqueue("POST", kAdvancePath, ScriptedResponse::json(200, answer(in_state("complete"), "none")));
    auto done = return_to_managed(call, local_config(), state, local, clock);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(saves.back().phase, "managed_recovery_hold");
    EXPECT_FALSE(saves.back().error_code);
  }
}

TEST_F(CellManagedReturn, ACoordinatorThatKeepsAskingForDrainsRunsIntoTheDeadline) {
  // Each drain here takes ten minutes of the clock; the answers never converge.
  local.drain_source = [this]() -> std::expected<void, NativeError> {
    // Time spent draining counts toward the deadline. These answers ask for no pause, so without
    // this step the clock would stand still and the loop would not end.
    clock.advance(std::chrono::minutes{10});
    return {};
  };
  server.enqueue("POST", kStartPath, ScriptedResponse::json(200, answer(MigrationText{}, "drain_source_locally")));
  server.set_default("POST", kAdvancePath, ScriptedResponse::json(200, answer(MigrationText{}, "drain_source_locally")));
  auto failed = return_to_managed(call, local_config(), state, local, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "native.cell_setup.return_timeout");
  EXPECT_EQ(server.request_count(), 4u);  // start, then three drained advances: 30 minutes
}

TEST_F(CellManagedReturn, CompletesTheRecoveryHold) {
  // Completion needs both this phase and a migration id; the id also gives the path to post to and
  // the return that the answer must be about.
  state.phase = std::string(setup_phase::managed_recovery_hold);
  state.migration_id = "ret_1";
  auto save = [this](CellSetupState& s) -> std::expected<void, NativeError> {
    saves.push_back(s);
    return {};
  };
  // The coordinator still reports the hold, so the call fails and the same state can be used for
  // another attempt, as the rest of this test does.
  server.enqueue("POST", kAdvancePath, ScriptedResponse::json(200, answer(in_state("recovery_hold"), "wait")));
  auto incomplete = complete_managed_recovery_hold(call, state, local_config(), save);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().code, "native.cell_setup.managed_hold_incomplete");
  EXPECT_EQ(state.phase, "managed_recovery_hold");
  EXPECT_TRUE(saves.empty());

  // A "complete" about anything but this return, this Cell at its generations and the managed
  // profile completes nothing.
  const std::vector<std::function<void(MigrationText&)>> foreign = {
      [](MigrationText& m) { m.id = "ret_9"; },
      [](MigrationText& m) { m.source_cell = m.target_cell = "cell_other"; },
      [](MigrationText& m) { m.source_generation = "98"; m.target_generation = "99"; },
      [](MigrationText& m) { m.profile = "host"; },
  };
  for (const auto& change : foreign) {
    MigrationText other = in_state("complete");
    change(other);
    server.enqueue("POST", kAdvancePath, ScriptedResponse::json(200, answer(other, "none")));
    auto refused = complete_managed_recovery_hold(call, state, local_config(), save);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "native.cell_setup.return_other_cell");
    EXPECT_EQ(state.phase, "managed_recovery_hold");
  }
  EXPECT_TRUE(saves.empty());

  server.enqueue("POST", kAdvancePath, ScriptedResponse::json(200, answer(in_state("complete"), "none")));
  ASSERT_TRUE(complete_managed_recovery_hold(call, state, local_config(), save));
  // The same path as an ordinary advance; this body is what asks for the hold to be completed.
  EXPECT_EQ(server.requests().back().body, R"({"complete_recovery_hold":true})");
  EXPECT_EQ(state.phase, "managed");
  ASSERT_EQ(saves.size(), 1u);

  // No answers are queued for the last two calls: both are refused on the local state alone. This
  // one has a migration id, but its phase is the other hold, "recovery_hold".
  CellSetupState elsewhere = hosting_state();
  auto not_held = complete_managed_recovery_hold(call, elsewhere, local_config(), save);
  EXPECT_EQ(not_held.error().code, "native.cell_setup.not_in_managed_hold");
  elsewhere.phase = std::string(setup_phase::managed_recovery_hold);
  // The right phase without an id still cannot go on, since there is no return to name in the
  // path; this gets a code of its own.
  elsewhere.migration_id.reset();
  auto missing = complete_managed_recovery_hold(call, elsewhere, local_config(), save);
  EXPECT_EQ(missing.error().code, "native.cell_setup.return_migration_missing");
}

}  // namespace
}  // namespace quelby::records
