/*
 * Drives a Cell's move onto this host from start to recovery hold, against a scripted HTTP
 * coordinator, a hand-driven clock and services that record what they are asked. A start runs
 * through cell_hosting_start, which stores its phase on disk; the tests then compare the phases
 * seen, the requests sent, the stored secrets and the error text. Many tests put a setup state and
 * secrets on disk first and start from there, so the stored phase decides where the move picks up.
 * The later tests leave the move aside and check the view built from the stored state and the
 * supervisor's status, the update rule, the setup lock and the wrapper that turns a task's
 * exception into a coded error.
 */
#include "host/cell/cell_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/cell/assignment_verification.hpp"
#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/clients/coordinator.hpp"
#include "host/foundation/messages.hpp"
#include "host/records/cell_assignment.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_secrets.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/cell/cell_setup_for_tests.hpp"
#include "testing/eventually.hpp"
#include "testing/forged_details.hpp"
#include "testing/http_server.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/shown_language.hpp"
#include "testing/test_fork.hpp"
#include "testing/thread_looks.hpp"

namespace quelby::cell {
namespace {

using foundation::NativeError;
using records::CellSetupState;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::HttpServer;
using testing::RecordedHttpRequest;
using testing::ScriptedResponse;
using test_support::WatchingClock;

// Appears both in the runtime the services report and in the runtime of the election answer, so
// the two identities agree. Change the identity in SetUp and in election_body together.
const std::string kSetupRevision(40, 'a');
constexpr const char* kSetupCell = "cell_abc";
constexpr const char* kHost = "host_1";
constexpr const char* kSetupMigration = "mig_1";
constexpr const char* kSetupElections = "/me/cell-hosting/elections";
const std::string kSetupNonce(40, 'n');

// Builds a coordinator progress answer with no transfer in it. For "drain" the result is
// {"migration":{"state":"drain"},"transfer":null}. The state is pasted in unescaped, so it must
// not hold quotes or backslashes.
std::string setup_progress(std::string_view state) {
  return R"({"migration":{"state":")" + std::string(state) + R"("},"transfer":null})";
}

// Fixture for a whole move: the services record their calls through note(), the server plays the
// coordinator, and the cell home is the one the base fixture sets up. A test usually scripts the
// server, may store a state with store_prepared(), then calls start_outcome() and reads what was
// recorded.
class CellMove : public records::test_support::CellHomeTest {
 protected:
  // The machine's Windows folder, as every Windows machine has one: a move's removal of a copy left
  // here asks the task scheduler's tool whether the copy's supervisor task is gone.
  quelby::testing::ScopedEnv system_root_{"SystemRoot", "C:\\Windows"};
  // The kill walks' starts ask the fake coordinator the fixture starts before the body: it pauses
  // for each fork and serves the child once resumed.
  quelby::testing::KillChildrenRun kills_beside_fakes_{quelby::testing::ChildRuns::test_code_with_fakes_paused};
  // The base fixture's SetUp comes first, since the session and the setup state are kept by the
  // code under test and not by this class. The services are replaced before any test body runs, so
  // a test can swap out single ones afterwards.
  void SetUp() override {
    CellHomeTest::SetUp();
    clients::reset_session_cache_for_testing();
    // The session is stored under the server's own base URL, the same one start_outcome() passes,
    // which is how the move finds the token. ASSERT ends the setup early because without a session
    // a start is refused before it does anything.
    ASSERT_TRUE(clients::store_session_token(server.base_url(), token));
    services.install_runtime = [this](const std::string&, const std::string& t) -> std::expected<void, NativeError> {
      note("install_runtime");
      EXPECT_EQ(t, token);
      return {};
    };
    services.current_runtime = [] {
      return std::optional<records::CellReleaseIdentity>(records::CellReleaseIdentity{"cell-1.0.0", kSetupRevision, "v1", 3, 2, 1, 0});
    };
    // Keeps what the supervisor was given, so that a test can compare it with the election request
    // and with the secrets on disk. The event is noted before the configuration is kept.
    services.install_supervisor = [this](const records::CellSupervisorConfig& config,
                                         const records::CellSupervisorSecrets& secrets) -> std::expected<void, NativeError> {
      note("install_supervisor");
      installed_config = config;
      installed_token = secrets.management_token;
      return {};
    };
    // The generation goes into the event text, so a test can look for "reset cell_abc 5": the
    // source assignment's 4 plus one.
    services.reset_target = [this](const std::string& cell, std::uint64_t generation) -> std::expected<void, NativeError> {
      note("reset " + cell + " " + std::to_string(generation));
      return {};
    };
    services.change_mode = [this](const std::string& path) -> std::expected<void, NativeError> {
      note("mode " + path);
      return {};
    };
    services.readiness_proof = [this](const std::string& migration, const std::string& nonce)
        -> std::expected<nlohmann::json, NativeError> {
      note("proof");
      EXPECT_EQ(migration, kSetupMigration);
      EXPECT_EQ(nonce, kSetupNonce);
      return nlohmann::json{{"proof", "p"}};
    };
    // note() takes the mutex itself and std::mutex is not recursive, so it must be called before
    // the lock below. With the two swapped, the first status report would block forever.
    services.post_cell_status = [this](const nlohmann::json& report) -> std::expected<void, std::string> {
      note("report " + report.value("state", ""));
      std::lock_guard lock(mutex);
      reports.push_back(report);
      return {};
    };
    services.host_info = [] { return std::expected<nlohmann::json, std::string>(nlohmann::json{{"host_id", kHost}}); };
    // The move runs on the watching clock, whose callback calls note(). That lets the tests see
    // phases which are stored between two service calls and would otherwise pass unnoticed.
    services.clock = &watching;
    // Every request the coordinator sees is noted with the phase stored at that moment.
    server.set_fallback(ScriptedResponse::status_only(404));
  }

  // The phase on disk, noted whenever it changed since the last note, followed by the event.
  void note(const std::string& event) {
    // Guards phases, events and reports alike. A caller must not hold the mutex when it calls
    // note().
    std::lock_guard lock(mutex);
    auto state = records::load_setup_state();
    // Adds a phase only when it differs from the last one noted: prepared, prepared, elected on
    // disk gives two entries. A state that is absent or cannot be read adds no phase, but the
    // event is still recorded.
    if (state && *state && (phases.empty() || phases.back() != (*state)->phase)) phases.push_back((*state)->phase);
    events.push_back(event);
  }

  // Signed anew at each call with the clock's current time, so its expiry depends on when it is
  // called. The tests about expiry rely on this: one made before the clock is advanced grows old,
  // one made after is fresh.
  records::CellAssignment assignment() const {
    return test_support::signed_assignment(signer, kSetupCell, 77, 4, records::cell_time_seconds(clock));
  }

  std::string discovery_body() const { return test_support::discovery_body(assignment(), signer); }

  // Answers with generation 5, one above the assignment's 4, and with port 19466, the one the move
  // asks for as bind_port. The migration id and nonce are those the readiness proof checks for.
  std::string election_body() const {
    const records::CellReleaseIdentity runtime{"cell-1.0.0", kSetupRevision, "v1", 3, 2, 1, 0};
    return test_support::election_answer(test_support::loopback_bootstrap(kSetupCell, 77, 5, runtime, 19466), kSetupMigration,
                                         kSetupNonce);
  }

  // A coordinator that moves the Cell without a hitch.
  void script_smooth_move() {
    // Defaults keep answering for as many requests as come, while a queued answer is used once and
    // in order. A finished move uses up the queued ones, so a test that runs several moves scripts
    // them again for each.
    server.set_default("GET", "/v1/cells/discovery", ScriptedResponse::json(200, discovery_body()));
    server.set_default("POST", kSetupElections, ScriptedResponse::json(200, election_body()));
    server.set_default("POST", std::string(kSetupElections) + "/mig_1/transfer", ScriptedResponse::status_only(202));
    // These progress answers take the move from base_transfer through catching_up to the cut-over.
    for (const char* state : {"base_import", "parity_check"})
      server.enqueue("GET", std::string(kSetupElections) + "/mig_1", ScriptedResponse::json(200, setup_progress(state)));
    // The first two answer the advances made before the target is active, the last two those made
    // after it. The "cutover" answer makes the move wait one second and ask again; "drain" lets it
    // go on.
    for (const char* state : {"cutover", "drain", "reconnect", "recovery_hold"})
      server.enqueue("POST", std::string(kSetupElections) + "/mig_1/advance", ScriptedResponse::json(200, setup_progress(state)));
  }

  // Makes a state as an earlier, interrupted start would have left it, on the fixture's own host
  // id. The assignment is signed at the time of this call, so a test that wants it expired builds
  // the state first and advances the clock afterwards.
  CellSetupState stored_state(std::string phase, std::optional<std::string> migration = std::nullopt) const {
    CellSetupState s;
    s.schema = 1;
    s.phase = std::move(phase);
    s.host_id = kHost;
    s.source_assignment = assignment();
    s.cell_public_key = std::string(43, 'c');
    s.migration_public_key = std::string(43, 'm');
    s.migration_id = std::move(migration);
    return s;
  }

  // Stores the state together with the Cell's secrets, because a start that resumes a stored phase
  // uses the kept keys and does not make new ones. The state is copied first, so the caller's
  // object stays as it was.
  void store_prepared(const CellSetupState& s) {
    auto copy = s;
    ASSERT_TRUE(records::store_setup_state(copy, clock));
    ASSERT_TRUE(store_cell_secrets(kSetupCell, records::test_support::complete_test_secrets()));
  }

  std::string start() { return cell_hosting_start(services, server.base_url()).value_or("<failed>"); }
  std::expected<std::string, std::string> start_outcome() { return cell_hosting_start(services, server.base_url()); }

  // Compares method and path exactly and adds each match as 0 or 1. It counts since the last
  // clear_requests(), so a test that loops over cases has to clear between them.
  std::size_t count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path == path;
    return n;
  }

  HttpServer server;
  // Time moves only when the code sleeps on this clock or a test advances it, so waits of minutes
  // take no real time.
  platform::ManualClock clock;
  // Built from clock, so clock must stay declared above it. The callback touches members declared
  // further down, which holds because it runs no earlier than the test body or SetUp's end.
  WatchingClock watching{clock, [this] { note("store"); }};
  test_support::AssignmentSigner signer;
  const std::string token = "owner-session-token-0123456789";
  CellMoveServices services;
  std::mutex mutex;
  // Phases without consecutive repeats, in the order note() saw them on disk; a test that wants a
  // second attempt alone clears the list first.
  std::vector<std::string> phases;
  std::vector<std::string> events;
  std::vector<nlohmann::json> reports;
  // Filled when the fixture's install_supervisor runs. It stays empty if the move stops before
  // that step or if a test puts its own function in the service's place.
  records::CellSupervisorConfig installed_config;
  std::string installed_token;
};

TEST_F(CellMove, FromNoStateToTheRecoveryHold) {
  script_smooth_move();
  auto answer = start_outcome();
  ASSERT_TRUE(answer) << answer.error();
  // The last phase is stored after the last service call, so one more note is needed to pick it up
  // from disk.
  note("done");
  auto view = nlohmann::json::parse(*answer);
  EXPECT_EQ(view["phase"], "recovery_hold");
  EXPECT_EQ(view["cellId"], kSetupCell);
  EXPECT_EQ(view["migrationId"], kSetupMigration);

  // The whole sequence is compared, so a skipped, repeated or reordered phase fails here. An
  // interrupted move is resumed from whichever of these is on disk, which makes their order part
  // of what the move promises.
  EXPECT_EQ(phases, (std::vector<std::string>{"prepared", "installing_runtime", "runtime_installed", "elected",
                                              "supervisor_ready", "base_transfer", "catching_up", "cutting_over",
                                              "recovery_hold"}));
  auto state = records::load_setup_state();
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->phase, "recovery_hold");
  EXPECT_EQ((*state)->readiness_nonce, kSetupNonce);
  EXPECT_FALSE((*state)->error);

  // The election request carries the new keys, the source generation and the fixed port.
  const auto elections = server.requests();
  // The iterator points into the local copy of the requests, so it stays valid while the body and
  // header are checked below.
  auto election = std::find_if(elections.begin(), elections.end(),
                               [](const RecordedHttpRequest& r) { return r.method == "POST" && r.path == kSetupElections; });
  ASSERT_NE(election, elections.end());
  auto body = nlohmann::json::parse(election->body);
  EXPECT_EQ(body["bind_port"], 19466);
  EXPECT_EQ(body["expected_generation"], 4);
  EXPECT_EQ(body["expected_cell_id"], kSetupCell);
  EXPECT_EQ(body["host_id"], kHost);
  // The key sent to the coordinator must be the one in the stored state, and the management token
  // the one the supervisor received; otherwise the elected host and the running supervisor would
  // not belong together.
  EXPECT_EQ(body["cell_public_key"], (*state)->cell_public_key);
  EXPECT_EQ(body["management_token"], installed_token);
  EXPECT_EQ(election->header("Authorization"), "Bearer " + token);
  EXPECT_EQ(election->body, body.dump());  // compact, keys in byte order

  // The secrets stored for the discovered Cell are the ones the supervisor was given.
  auto secrets = load_cell_secrets(kSetupCell);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->management_token, installed_token);
  EXPECT_EQ(installed_config.generation, 5u);
  EXPECT_EQ(installed_config.runtime_sequence, std::optional<std::uint64_t>(3));

  EXPECT_EQ(std::count(events.begin(), events.end(), "mode /restart"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "mode /activate"), 1);
  // ASSERT and not EXPECT, because the checks below index up to reports[3] and a shorter list
  // would be read out of range.
  ASSERT_EQ(reports.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i]["state"], "ready");
    EXPECT_EQ(reports[i]["ready"], true);
    EXPECT_EQ(reports[i]["proof"], (nlohmann::json{{"proof", "p"}}));
    EXPECT_EQ(reports[i]["generation"], 5);
  }
  // The object is compared whole, so an extra field, such as a proof left over from the ready
  // reports, fails too. This last report says "active" with ready false.
  EXPECT_EQ(reports[3], (nlohmann::json{{"generation", 5}, {"health_code", "ok"}, {"migration_id", kSetupMigration},
                                        {"ready", false}, {"state", "active"}}));
  EXPECT_EQ(count("POST", "/me/cell-hosting/elections/mig_1/transfer"), 2u);
  // One second between the cut-over advances, nothing else slept.
  EXPECT_EQ(clock.sleeps(), (std::vector<platform::Clock::Duration>{seconds{1}}));
}

TEST_F(CellMove, AFreshMoveNeverReplacesTheKeysOfACellSetUpHere) {
  script_smooth_move();
  const records::CellSupervisorSecrets kept = records::test_support::complete_test_secrets();
  ASSERT_TRUE(store_cell_secrets(kSetupCell, kept));
  auto sealed_path = cell_secrets_path(kSetupCell);
  ASSERT_TRUE(sealed_path);
  // Reads the file afresh at each call. The stored bytes are compared and not the decoded keys, so
  // that a changed file is noticed whatever it decodes to.
  auto sealed_bytes = [&] {
    std::ifstream in(*sealed_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string sealed_before = sealed_bytes();
  auto config_path = records::supervisor_config_path();
  ASSERT_TRUE(config_path);

  // The setup state is gone while the supervisor still serves that Cell, or its configuration can
  // no longer be read: either way the Cell may run here on the kept keys.
  const std::vector<std::pair<std::string, std::function<void()>>> configured = {
      {"configuration names the Cell", [&] { ASSERT_TRUE(write_cell_supervisor_config(valid_supervisor_config(kSetupCell))); }},
      {"configuration unreadable", [&] { std::ofstream(*config_path, std::ios::trunc) << "{"; }},
  };
  // Neither case may leave a trace: the sealed file is unchanged, no election was sent, and no
  // setup state was stored. The last shows as a load that succeeds but holds no state, which is
  // why the two are checked separately.
  for (const auto& [label, arrange] : configured) {
    SCOPED_TRACE(label);
    arrange();
    auto refused = start_outcome();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("already keeps the keys"));
    EXPECT_EQ(sealed_bytes(), sealed_before);
    auto state = records::load_setup_state();
    ASSERT_TRUE(state);
    EXPECT_FALSE(*state);
    EXPECT_EQ(count("POST", kSetupElections), 0u);
  }

  // Another Cell's configuration: the kept keys belong to no Cell set up here (an earlier
  // preparation stopped before its state was stored) and are replaced.
  ASSERT_TRUE(write_cell_supervisor_config(valid_supervisor_config("cell_other")));
  auto moved = start_outcome();
  ASSERT_TRUE(moved) << moved.error();
  auto secrets = load_cell_secrets(kSetupCell);
  ASSERT_TRUE(secrets);
  // Both keys are compared with the kept ones, so a move that replaced one and carried over the
  // other would not pass.
  EXPECT_NE(secrets->management_token, kept.management_token);
  EXPECT_NE(secrets->backup_root_key, kept.backup_root_key);
}

// A Cell that went back to managed hosting, whose drained copy a purge stopped short of removing
// (its "managed" record says the copy is still to go): the owner is offered the move here again,
// and it removes that copy first instead of refusing to make keys beside it. A copy the record does
// not let go is still refused and kept.
TEST_F(CellMove, AMoveHereFirstRemovesACopyItsManagedRecordNoLongerNeeds) {
  script_smooth_move();
  auto drained = valid_supervisor_config(kSetupCell);
  // These three settings make the copy count as drained: it is the source of a migration and takes
  // neither sessions nor tunnels. The next test leaves them as valid_supervisor_config() gives
  // them, and there the removal is refused.
  drained.migration_mode = "source";
  drained.accept_new_sessions = false;
  drained.accept_agent_tunnels = false;
  const records::CellSupervisorSecrets left = records::test_support::complete_test_secrets();
  CellSetupState managed = stored_state("managed", "ret_1");
  // The same files are stored again for each case and only the record's flag differs, so the flag
  // alone decides between refusal and removal.
  for (const bool to_remove : {false, true}) {
    SCOPED_TRACE(to_remove ? "copy still to go" : "copy kept");
    managed.local_copy_to_remove = to_remove;
    ASSERT_TRUE(records::store_setup_state(managed, clock));
    ASSERT_TRUE(write_cell_supervisor_config(drained));
    ASSERT_TRUE(store_cell_secrets(kSetupCell, left));
    if (to_remove) {
      // Killed as the record is told the copy is gone: the copy went, the record still says it is to
      // go, and the next start finds nothing left to remove and goes on.
      ASSERT_TRUE(quelby::testing::run_killed_at_rename(1, "setup.json", [&] { quelby::testing::tell_run_through(start_outcome()); }));
      // The killed start ran in a forked child. What it did to the files is visible here, while
      // its notes and counters were lost with it, so the check has to look at the disk.
      EXPECT_FALSE(std::filesystem::exists(cells_root() / "supervisor.json"));
      EXPECT_TRUE(records::load_setup_state().value()->local_copy_to_remove);
    }
    auto started = start_outcome();
    if (!to_remove) {
      ASSERT_FALSE(started);
      EXPECT_THAT(started.error(), HasSubstr("already keeps the keys"));
      EXPECT_TRUE(std::filesystem::exists(cells_root() / "supervisor.json"));
      EXPECT_EQ(load_cell_secrets(kSetupCell)->management_token, left.management_token);
      continue;
    }
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(nlohmann::json::parse(*started)["phase"], "recovery_hold");
    EXPECT_NE(load_cell_secrets(kSetupCell)->management_token, left.management_token);
    // The finished move must have cleared the flag; if it stayed set, the record would still call
    // for the removal of a local copy, which is now the Cell that was just set up.
    EXPECT_FALSE(records::load_setup_state().value()->local_copy_to_remove);
  }
}

// A move here whose leftover copy cannot go yet (it still serves: not drained) is refused, and the
// owner reads why and that the copy goes at the next run in their own language, cause included.
TEST_F(CellMove, AMoveHereThatCannotRemoveTheLeftCopyYetSaysSoInTheOwnersLanguage) {
  script_smooth_move();
  CellSetupState managed = stored_state("managed", "ret_1");
  managed.local_copy_to_remove = true;
  ASSERT_TRUE(records::store_setup_state(managed, clock));
  // This configuration still accepts sessions, so the copy is not drained and must stay, together
  // with the record's flag that asks for its removal.
  ASSERT_TRUE(write_cell_supervisor_config(valid_supervisor_config(kSetupCell)));
  // The lambda is called at once and limits the German setting to this one start; the guard puts
  // the language back before the checks run.
  auto started = [&] {
    quelby::testing::ScopedShownLanguage german("de");
    return start_outcome();
  }();
  ASSERT_FALSE(started);
  // The text is compared whole because it joins two messages: the cause of the refusal before the
  // semicolon, and after it the notice that the copy goes at the next run. Either one left in
  // English would show.
  EXPECT_EQ(started.error(),
            "Vizavuru Dizo muss geleert sein, bevor lokale Daten entfernt werden; das verwaltete Vizavuru Dizo hält "
            "jetzt alles, und die lokale Wiederherstellungskopie wird beim nächsten Ausführen entfernt");
  EXPECT_TRUE(std::filesystem::exists(cells_root() / "supervisor.json"));
  EXPECT_TRUE(records::load_setup_state().value()->local_copy_to_remove);
}

TEST_F(CellMove, AFailureIsRecordedAndANewAttemptStartsOver) {
  script_smooth_move();
  server.set_default("POST", std::string(kSetupElections) + "/mig_1/transfer",
                     ScriptedResponse::json(500, R"({"error_code":"transfer_broken"})"));
  auto failed = start_outcome();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("Vizavuru Dizo transfer returned 500"));
  auto state = records::load_setup_state();
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->phase, "base_transfer");
  ASSERT_TRUE((*state)->error);
  EXPECT_THAT(*(*state)->error, Not(HasSubstr(token)));
  // installed_token is filled by now, since the supervisor is installed before the transfer that
  // fails. Neither token may reach the setup file through the recorded error.
  EXPECT_THAT(*(*state)->error, Not(HasSubstr(installed_token)));

  auto view = nlohmann::json::parse(*cell_hosting_status());
  EXPECT_EQ(view["phase"], "base_transfer");
  EXPECT_THAT(view["detail"].get<std::string>(), HasSubstr("transfer returned 500"));

  // Cleared so that phases[0] is the first thing the second attempt finds on disk. The requests
  // are kept, so the discovery count further down covers both attempts.
  phases.clear();
  server.set_default("POST", std::string(kSetupElections) + "/mig_1/transfer", ScriptedResponse::status_only(202));
  auto resumed = start_outcome();
  ASSERT_TRUE(resumed) << resumed.error();
  // The phase the failed attempt left, then the first step again: the same Cell, no new discovery.
  ASSERT_GE(phases.size(), 2u);
  EXPECT_EQ(phases[0], "base_transfer");
  EXPECT_EQ(phases[1], "installing_runtime");
  // One discovery over two attempts: the second start takes its assignment from the stored state,
  // which has not expired.
  EXPECT_EQ(count("GET", "/v1/cells/discovery"), 1u);
  // The failure shown by the status above must be gone from the record once a later attempt
  // succeeds.
  EXPECT_EQ(nlohmann::json::parse(*resumed)["detail"], "");
}

// A failed move whose failure cannot be recorded in the setup state answers with the failure and
// the record's own cause beside it.
TEST_F(CellMove, AFailureThatCannotBeRecordedIsSaidBesideIt) {
  script_smooth_move();
  server.set_default("POST", std::string(kSetupElections) + "/mig_1/transfer",
                     ScriptedResponse::json(500, R"({"error_code":"transfer_broken"})"));
  // This first failure is recorded normally and leaves a stored move behind. The next start fails
  // in the same way, but this time its failure cannot be written.
  ASSERT_FALSE(start_outcome());
  auto failed = test_support::fail_recording_the_failure([&] { return start_outcome(); });
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("Vizavuru Dizo transfer returned 500"));
  EXPECT_THAT(failed.error(), HasSubstr("the setup state could not record it: "));
}

// A move stopped before the election whose stored assignment has run out asks for the Cell again
// before it offers the assignment to the coordinator; one stopped after the election does not.
TEST_F(CellMove, AnExpiredAssignmentBeforeTheElectionIsDiscoveredAgain) {
  for (const char* phase : {"prepared", "runtime_installed", "supervisor_ready"}) {
    SCOPED_TRACE(phase);
    server.clear_requests();
    // The previous round set the Cell up here; what that left under instances goes, so that each
    // phase starts on a host new to the Cell.
    std::filesystem::remove_all(cells_root() / "instances");
    store_prepared(stored_state(phase));
    // The order matters: the stored assignment is signed before the two hours pass and the
    // discovery answer scripted below is signed after them. Scripted before the advance, the
    // discovery answer would be just as old as the stored one.
    clock.advance(std::chrono::hours{2});
    script_smooth_move();
    auto moved = start_outcome();
    ASSERT_TRUE(moved) << moved.error();
    // Of the three phases, supervisor_ready lies after the election, so no discovery is expected
    // for it although its stored assignment is just as old.
    const bool before_election = std::string_view(phase) != "supervisor_ready";
    EXPECT_EQ(count("GET", "/v1/cells/discovery"), before_election ? 1u : 0u);
    if (before_election) {
      // The first star takes the value out of the load result, the second out of the optional
      // state. The stored assignment must be the newly discovered one and not the expired one.
      EXPECT_GT((**records::load_setup_state()).source_assignment.expires_at, records::cell_time_seconds(clock));
    }
  }
}

// A host holds one election at a time. When the coordinator refuses a new one for that reason, the
// move cancels the election it has stored, resets the target and asks again; without a stored id
// it has nothing it may cancel and reports the refusal.
TEST_F(CellMove, StaleElectionsAreReplaced) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_id;
    std::string refusal;
    int delete_status;
    bool succeeds;
    const char* failure;
  };
  const std::string compact = R"({"code":"host_has_another_cell_election"})";
  // The same code with spaces and a further field, so a refusal must be recognised by its parsed
  // code and not by comparing text.
  const std::string spaced = R"({"code": "host_has_another_cell_election", "message": "busy"})";
  const Case cases[] = {
      {"stored id, cancelled", "mig_old", compact, 204, true, ""},
      {"stored id, already gone", "mig_old", compact, 404, true, ""},
      {"spaced body", "mig_old", spaced, 200, true, ""},
      {"cancel refused", "mig_old", compact, 409, false, "Vizavuru Dizo election replacement returned 409"},
      {"no stored id", std::nullopt, compact, 204, false, "Vizavuru Dizo election returned 409"},
      {"stored id with path characters", "mig/../x y", compact, 204, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_requests();
    events.clear();
    // Each case's Cell is new here: the note of the previous case's activation goes.
    std::filesystem::remove_all(cells_root() / "instances");
    store_prepared(stored_state("elected", c.stored_id));
    script_smooth_move();
    // Queued once, so the first election request is refused and the second gets the default
    // answer. That is why a case that succeeds counts two POSTs.
    server.enqueue("POST", kSetupElections, ScriptedResponse::json(409, c.refusal));
    // The stored id goes into the path as one percent-encoded segment.
    const std::string delete_path =
        std::string(kSetupElections) + "/" + (c.stored_id == "mig/../x y" ? "mig%2F..%2Fx%20y" : "mig_old");
    // The slashes become %2F and the space %20, while the dots stay as they are. Unencoded,
    // "mig/../x y" would name a different path than the election's, and the DELETE would match
    // nothing scripted.
    server.set_default("DELETE", delete_path, ScriptedResponse::status_only(c.delete_status));
    auto outcome = start_outcome();
    EXPECT_EQ(outcome.has_value(), c.succeeds) << (outcome ? *outcome : outcome.error());
    if (!c.succeeds) {
      EXPECT_THAT(outcome.error(), HasSubstr(c.failure));
    }
    EXPECT_EQ(count("DELETE", delete_path), c.stored_id ? 1u : 0u);
    for (const auto& r : server.requests()) {
      if (r.method != "DELETE") continue;
      EXPECT_EQ(r.header("Content-Length"), "0");
      EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
      EXPECT_EQ(r.body, "");
    }
    const bool reset = std::find(events.begin(), events.end(), "reset cell_abc 5") != events.end();
    // A cancel answered 204, 200 or 404 means the old election is gone, and the target is reset
    // for generation 5. After a 409 it still exists, and without a stored id nothing was
    // cancelled, so neither may reset anything.
    EXPECT_EQ(reset, c.stored_id && c.delete_status != 409);
    if (c.succeeds) {
      EXPECT_EQ(count("POST", kSetupElections), 2u);
    }
  }
}

TEST_F(CellMove, RefusedElectionsAreAskedAgainForTwoMinutes) {
  store_prepared(stored_state("prepared"));
  script_smooth_move();
  // Takes the place of the smooth move's election answer and refuses every request, so the loop
  // ends by its deadline and not by success.
  server.set_handler("POST", kSetupElections, [](const RecordedHttpRequest&) {
    return ScriptedResponse::json(503, R"({"code":"cell_host_offline"})");
  });
  auto outcome = start_outcome();
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error(), HasSubstr("cell_host_offline"));
  // At 0, 2, ..., 120 s: the refusal at the deadline itself is the last.
  EXPECT_EQ(count("POST", kSetupElections), 61u);

  // The second start resumes what the first left on disk. A 403 will not change by waiting, unlike
  // the offline host's 503, so it must be given up after a single request.
  server.clear_requests();
  server.set_handler("POST", kSetupElections, [](const RecordedHttpRequest&) {
    return ScriptedResponse::json(403, R"({"code":"not_owner"})");
  });
  ASSERT_FALSE(start_outcome());
  EXPECT_EQ(count("POST", kSetupElections), 1u);
}

TEST_F(CellMove, TheSourceMayDrainAtTheCutOverDeadline) {
  store_prepared(stored_state("prepared"));
  script_smooth_move();
  server.clear_requests();
  // Shared because the handler is stored in the server and keeps its own copy of the pointer. It
  // stays empty until the first advance, so the 900 seconds count from the cut-over and not from
  // the start of the test.
  const auto start_time = std::make_shared<std::optional<platform::Clock::SteadyTime>>();
  // Answers "cutover" until 900 s have passed since the first advance, then "drain".
  server.set_handler("POST", std::string(kSetupElections) + "/mig_1/advance", [this, start_time](const RecordedHttpRequest& r) {
    if (r.body == R"({"target_active":true})") {
      // The count alternates between the two answers given once the target is active: call 0 gets
      // "reconnect", call 1 "recovery_hold". A finished move makes both calls, so the next one
      // begins with "reconnect" again.
      static int active = 0;
      return ScriptedResponse::json(200, setup_progress(active++ % 2 == 0 ? "reconnect" : "recovery_hold"));
    }
    if (!*start_time) *start_time = clock.now_steady();
    // The comparison includes the limit itself: after 899 seconds the answer is still "cutover",
    // after exactly 900 it is "drain". A move that gave up on reaching the deadline, without
    // looking at that last answer, would fail here.
    return ScriptedResponse::json(200, setup_progress(clock.now_steady() - **start_time >= seconds{900} ? "drain" : "cutover"));
  });
  // The queued answers of the smooth move go first; drop them by scripting fresh ones.
  auto outcome = start_outcome();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(nlohmann::json::parse(*outcome)["phase"], "recovery_hold");
}

TEST_F(CellMove, ARefusalThatQuotesTheRequestDoesNotKeepTheToken) {
  store_prepared(stored_state("prepared"));
  script_smooth_move();
  // The election request carries the management token, so quoting its body back puts the secret
  // into the refusal's text, which the move both returns and records.
  server.set_handler("POST", kSetupElections, [](const RecordedHttpRequest& r) {
    return ScriptedResponse::json(400, R"({"code":"bad_request","request":)" + r.body + "}");
  });
  auto outcome = start_outcome();
  ASSERT_FALSE(outcome);
  const std::string management_token = records::test_support::complete_test_secrets().management_token;
  EXPECT_THAT(outcome.error(), HasSubstr("[redacted]"));
  EXPECT_THAT(outcome.error(), Not(HasSubstr(management_token)));
  // The raw file is searched and not just the error field, so a token that ended up in any other
  // field would be found as well.
  std::ifstream setup(cells_root() / "setup.json");
  std::string text((std::istreambuf_iterator<char>(setup)), {});
  EXPECT_THAT(text, Not(HasSubstr(management_token)));
}

TEST_F(CellMove, ARefusalCutInsideTheQuotedTokenKeepsNoPartOfIt) {
  store_prepared(stored_state("prepared"));
  script_smooth_move();
  const std::string management_token = records::test_support::complete_test_secrets().management_token;
  // The quoted start of a refusal ends twenty characters into the token.
  server.set_handler("POST", kSetupElections, [management_token](const RecordedHttpRequest& r) {
    const std::string head = R"({"code":"bad_request","pad":")";
    const std::string middle = R"(","request":)";
    // Pads the answer so that the token starts at offset 480. The text before the request is 29 +
    // 12 = 41 characters long; with the token at offset 100 of the request, token_at is 141, the
    // pad 339, and 339 + 141 = 480. The token must lie in the first 480 characters before padding,
    // because the subtraction is unsigned.
    const std::size_t token_at = head.size() + middle.size() + r.body.find(management_token);
    const std::string pad(480 - token_at, 'x');
    return ScriptedResponse::json(400, head + pad + middle + r.body + "}");
  });
  auto outcome = start_outcome();
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error(), HasSubstr("bad_request"));
  // Searching for the whole token would prove nothing here, since the cut already removed its end.
  // The twenty characters that come before the cut are what must not remain.
  EXPECT_THAT(outcome.error(), Not(HasSubstr(management_token.substr(0, 20))));
  std::ifstream setup(cells_root() / "setup.json");
  std::string text((std::istreambuf_iterator<char>(setup)), {});
  EXPECT_THAT(text, Not(HasSubstr(management_token.substr(0, 20))));
}

TEST_F(CellMove, ASupervisorTaskThatThrowsLeavesTheElection) {
  store_prepared(stored_state("prepared"));
  script_smooth_move();
  // Replaces the recording service with one that throws. The move must turn the exception into an
  // ordinary failure, with the phase still at "elected", because supervisor_ready is stored only
  // after the installation succeeds.
  services.install_supervisor = [](const records::CellSupervisorConfig&,
                                   const records::CellSupervisorSecrets&) -> std::expected<void, NativeError> {
    throw std::runtime_error("supervisor exploded");
  };
  auto outcome = start_outcome();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Vizavuru Dizo supervisor task failed: supervisor exploded");
  auto state = records::load_setup_state();
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->phase, "elected");
  EXPECT_EQ((*state)->error_code, "native.cell_setup.supervisor_task_failed");
}

TEST_F(CellMove, StartRefusals) {
  // Another enrolment's move is never resumed.
  auto other = stored_state("base_transfer");
  // The fixture's host service answers host_1, so a state of host_other belongs to a different
  // enrolment although everything else in it fits.
  other.host_id = "host_other";
  store_prepared(other);
  auto outcome = start_outcome();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Vizavuru Dizo setup belongs to another Host enrollment");

  // A host without an enrolment, in the forms the host service may answer.
  for (const nlohmann::json& info : {nlohmann::json{{"host_id", ""}}, nlohmann::json{{"host_id", 7}}, nlohmann::json::array()}) {
    // Captured by value, since the function stays in services after the loop variable is gone. The
    // foreign state is still on disk, so the enrolment refusal expected below must come ahead of
    // the check of whose setup it is.
    services.host_info = [info] { return std::expected<nlohmann::json, std::string>(info); };
    auto refused = start_outcome();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Enroll this Host before choosing it as your Vizavuru Dizo");
  }

  // Without a session nothing is asked of anyone.
  ASSERT_TRUE(clients::clear_stored_credentials(server.base_url()));
  // Clearing the stored credentials is not enough: a session that was cached by the starts above
  // would still be used.
  clients::reset_session_cache_for_testing();
  auto signed_out = start_outcome();
  ASSERT_FALSE(signed_out);
  // The host service still gives the last answer from the loop, one without an enrolment, yet the
  // sign-in message is expected. So the session is checked before the enrolment.
  EXPECT_EQ(signed_out.error(), "Sign in before choosing this Host as your Vizavuru Dizo");
  // The requests were never cleared in this test, so this covers the earlier refusals too: none of
  // them may contact the coordinator.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CellMove, DiscoveryChecksItsAnswer) {
  auto call = cell_coordinator_call(server.base_url(), token);
  // Each queued answer serves one of the calls below, in order. A refusal is reported with its
  // status, while the free "message" text the coordinator sent is left out.
  server.enqueue("GET", "/v1/cells/discovery", ScriptedResponse::json(404, R"({"code":"no_cell","message":"none"})"));
  auto missing = discover_cell(call, clock);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text, HasSubstr("Vizavuru Dizo discovery returned 404"));
  EXPECT_THAT(missing.error().text, Not(HasSubstr("none")));

  auto tampered = nlohmann::json::parse(discovery_body());
  // The generation is changed from 4 to 9 after signing, so the answer is well formed but no
  // longer matches its signature and must be rejected.
  tampered["assignment"]["generation"] = 9;
  server.enqueue("GET", "/v1/cells/discovery", ScriptedResponse::json(200, tampered.dump()));
  auto rejected = discover_cell(call, clock);
  ASSERT_FALSE(rejected);
  EXPECT_THAT(rejected.error().text, HasSubstr("reject Vizavuru Dizo discovery: "));

  // Valid JSON of the wrong shape, which must fail as a parse error and not as a rejected
  // assignment.
  server.enqueue("GET", "/v1/cells/discovery", ScriptedResponse::json(200, "[]"));
  auto unparsed = discover_cell(call, clock);
  ASSERT_FALSE(unparsed);
  EXPECT_THAT(unparsed.error().text, HasSubstr("parse Vizavuru Dizo discovery: "));

  server.enqueue("GET", "/v1/cells/discovery", ScriptedResponse::json(200, discovery_body()));
  auto found = discover_cell(call, clock);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->cell_id, kSetupCell);

  // A coordinator that cannot be reached names the action, never the session.
  server.stop();
  // Comes last because the server is gone from here on.
  auto unreachable = discover_cell(call, clock);
  ASSERT_FALSE(unreachable);
  EXPECT_THAT(unreachable.error().text, HasSubstr("discover Vizavuru Dizo: "));
  EXPECT_THAT(unreachable.error().text, HasSubstr("[host_error:network]"));
  EXPECT_THAT(unreachable.error().text, Not(HasSubstr(token)));
}

// ---- the hosting view ------------------------------------------------------------------------------

class CellHostingView : public records::test_support::CellHomeTest {
 protected:
  // A setup state in the middle of a move, stopped by `failure`.
  static CellSetupState moving_state(const NativeError& failure) {
    // Fills in just what the view reads. The generation is the source's, 4, so the view is
    // expected to show 5 for the Cell being moved here.
    CellSetupState s;
    s.schema = 1;
    s.phase = "base_transfer";
    s.host_id = "host_1";
    s.source_assignment.cell_id = "cell_abc";
    s.source_assignment.generation = 4;
    s.migration_id = "mig_1";
    records::set_setup_error(s, failure);
    return s;
  }
};

TEST_F(CellHostingView, ViewsAndTheirJson) {
  // The first function gives the supervisor's status, the second tells whether a supervisor
  // configuration is present. With `none` there is neither, so what the view shows comes from the
  // setup state alone.
  CellHostingSources none{[] { return std::optional<records::CellSupervisorStatus>(); }, [] { return false; }};
  auto empty = cell_hosting_state(none);
  ASSERT_TRUE(empty);
  // Compared as text, which fixes the order of the keys and that absent values are written as null
  // and not left out.
  EXPECT_EQ(setup_status_json(*empty),
            R"({"configured":false,"phase":"not_configured","cellId":null,"generation":null,"migrationId":null,)"
            R"("ready":false,"runtimeRelease":null,"runtimeUpdateAvailable":false,"detail":"","supervisor":null,)"
            R"("localCopyToRemove":false})");

  records::CellSupervisorStatus status;
  status.schema = 1;
  status.supervisor_revision = "r1";
  status.state = "running";
  status.cell_id = "cell_abc";
  status.generation = 9;
  status.runtime_release = "cell-2";
  status.ready = true;
  CellHostingSources answering{[status] { return std::optional<records::CellSupervisorStatus>(status); },
                               [] { return true; }};
  auto with_supervisor = cell_hosting_state(answering);
  ASSERT_TRUE(with_supervisor);
  // A supervisor that answers does not make the host configured; that takes a stored setup state.
  // Its status is passed on all the same.
  EXPECT_FALSE(with_supervisor->configured);
  EXPECT_EQ(with_supervisor->supervisor, status);

  CellSetupState s = moving_state(NativeError::coded("native.cell_setup.migration_stopped",
                                                    "Vizavuru Dizo migration stopped in {state}",
                                                    {{"state", NativeError::plain("abort_to_source")}}));
  ASSERT_TRUE(records::store_setup_state(s));
  auto moving = cell_hosting_state(none);
  ASSERT_TRUE(moving);
  EXPECT_TRUE(moving->configured);
  // Without a supervisor the generation is derived from the stored source, 4 + 1 = 5. Once one
  // answers, its own values win, as the 9 and the release below show.
  EXPECT_EQ(moving->generation, 5u);
  EXPECT_FALSE(moving->ready);
  EXPECT_EQ(moving->runtime_release, std::nullopt);
  EXPECT_EQ(moving->detail, "Vizavuru Dizo migration stopped in abort_to_source");
  EXPECT_TRUE(moving->runtime_update_available);  // no target state, no configuration
  auto served = cell_hosting_state(answering);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->generation, 9u);
  EXPECT_TRUE(served->ready);
  EXPECT_EQ(served->runtime_release, "cell-2");
  EXPECT_FALSE(served->runtime_update_available);
  auto json = nlohmann::json::parse(setup_status_json(*served));
  EXPECT_EQ(json["supervisor"]["supervisorRevision"], "r1");

  // An unreadable setup state fails the view.
  std::ofstream(cells_root() / "setup.json", std::ios::trunc) << "{";
  // The file holds a lone brace. The failure must be passed on, because showing "not_configured"
  // instead would hide a move that is under way.
  EXPECT_FALSE(cell_hosting_state(none));
}

// The setup state is written by whichever Host process ran the last step (the service, a command,
// another version): its stored failure is shown only as a coded message rebuilt from the catalog or
// quoted as what that process reported, cleaned and cut.
TEST_F(CellHostingView, AStoredFailureIsShownOnlyAsTheWritersOwnWords) {
  CellHostingSources none{[] { return std::optional<records::CellSupervisorStatus>(); }, [] { return false; }};
  auto cases = quelby::testing::forged_details();
  // A plain text, even one this program would write itself, carries no code to rebuild it from, so
  // it is expected in the form of a quoted report and not as the view's own words.
  cases.push_back({"a refused file step of its own",
                   NativeError::plain("flush Cell setup state: Input/output error (os error 5)"),
                   quelby::testing::reported_en("flush Cell setup state: Input/output error (os error 5)")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CellSetupState s = moving_state(c.stored);
    ASSERT_TRUE(records::store_setup_state(s));
    auto view = cell_hosting_state(none);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->detail, c.shown);
  }
}

TEST(CellHostingUpdate, RuntimeUpdateAvailableTable) {
  // Builds a target state from the three fields the rule looks at. It returns an optional so that
  // the rows can also say there is no target state.
  auto target = [](std::optional<std::string> attention, std::string mode, bool unreadable = false) {
    records::TargetState t;
    t.attention = std::move(attention);
    t.last_mode = std::move(mode);
    t.unreadable = unreadable;
    return std::optional<records::TargetState>(t);
  };
  struct Case {
    std::optional<records::TargetState> target;
    bool config_missing;
    bool expected;
  };
  // The first three rows have an attention value that calls for an update whatever else holds;
  // "other" does not. Without one, an update is offered when the configuration is missing, unless
  // a readable target was last running: "paused" with it missing gives true, "running" gives
  // false. An unreadable target's mode does not count, so that row gives true.
  const Case cases[] = {
      {target("host_update_required", "running"), false, true},
      {target("floor_crossing", ""), true, true},
      {target("below_build_floor", "paused"), false, true},
      {target("other", "running"), true, false},
      {target(std::nullopt, "running"), true, false},
      {target(std::nullopt, "paused"), false, false},
      {target(std::nullopt, "paused"), true, true},
      {target(std::nullopt, ""), true, true},
      {target(std::nullopt, ""), false, false},
      {target(std::nullopt, "running", true), true, true},
      {std::nullopt, true, true},
      {std::nullopt, false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(runtime_update_available(cases[i].target, cases[i].config_missing), cases[i].expected) << i;
}

TEST(CellSetupLock, OneMoveAtATimeAndNoReentry) {
  auto held = lock_cell_setup();
  ASSERT_TRUE(held);
  // A second call on the same thread must be refused at once. If it waited, it would wait for a
  // guard that its own thread holds and never return.
  auto again = lock_cell_setup();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "native.cell_setup.lock_reentered");

  if (!quelby::testing::ThreadLook::works_here()) GTEST_SKIP() << "a thread's system call cannot be read here";
  // Atomic because the other thread writes it while this one reads it, before the join.
  std::atomic<bool> entered = false;
  quelby::testing::ThreadLook look;
  std::thread other([&] {
    // Must run on the new thread and before it blocks, since it is this thread's system call that
    // the test looks at.
    look.take();
    auto guard = lock_cell_setup();
    entered = guard.has_value();
  });
  // The other thread is asleep in the lock's wait, so not having entered says the lock keeps it
  // out, not that it was slow to come.
  EXPECT_TRUE(quelby::testing::eventually([&] { return look.sleeps_in({SYS_futex}); }));
  EXPECT_FALSE(entered);
  { auto release = std::move(*held); }
  // The guard was moved into the short-lived object above and released there. Joining before that
  // would never end, as the other thread would still be waiting for the lock.
  other.join();
  EXPECT_TRUE(entered);
}

TEST(CellSetupTask, FailuresOfTheTaskAndOfTheWork) {
  // The task's name goes into both the code and the text: "activation" gives
  // native.cell_setup.activation_task_failed. The exception's own text is also kept as the "error"
  // parameter, so the message can be rebuilt from its parts.
  auto thrown = run_setup_task("activation", []() -> std::expected<void, NativeError> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().code, "native.cell_setup.activation_task_failed");
  EXPECT_EQ(thrown.error().text, "Vizavuru Dizo activation task failed: boom");
  EXPECT_EQ(thrown.error().params.at("error").text, "boom");
  // An error that the work returns passes through with its own code; only an exception is reported
  // as a failure of the task.
  auto returned = run_setup_task("restart", []() -> std::expected<void, NativeError> {
    return std::unexpected(NativeError::coded("native.cell_supervisor.mode_timeout", "Vizavuru Dizo mode change did not converge"));
  });
  ASSERT_FALSE(returned);
  EXPECT_EQ(returned.error().code, "native.cell_supervisor.mode_timeout");
  EXPECT_TRUE(run_setup_task("restart", []() -> std::expected<void, NativeError> { return {}; }));
}

}  // namespace
}  // namespace quelby::cell
