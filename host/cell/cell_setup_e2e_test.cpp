// The whole move against real components: an HTTPS fake coordinator behind the test authority, the
// fake host daemon on its pipe (enrolment, runtime offer, status reports), the runtime store
// installing a signed release of the stand-in Cell runtime, and this executable's real supervisor
// started through the Task Scheduler stand-in, whose Cell gives the readiness proofs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "host/cell/assignment_verification.hpp"
#include "host/cell/cell_runtime.hpp"
#include "host/cell/cell_runtime_for_tests.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/cell_setup.hpp"
#include "host/cell/cell_setup_for_tests.hpp"
#include "host/cell/hosted_backup_for_tests.hpp"
#include "host/cell/managed_return.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_refresh.hpp"
#include "host/cell/supervisor_install.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/clients/coordinator.hpp"
#include "host/records/cell_assignment.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "platform/scheduled_tasks.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/http_server.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/test_fork.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/sanitizer/thread_sanitizer.hpp"
#include "testing/tls_front.hpp"
#include "testing/trusted_authority.hpp"


namespace quelby::cell {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedResponse;

constexpr const char* kCell = "cell_stand1";
constexpr const char* kElections = "/me/cell-hosting/elections";
const std::string kNonce(48, 'n');

std::string progress(std::string_view state) {
  return R"({"migration":{"state":")" + std::string(state) + R"("},"transfer":null})";
}

class CellMoveEndToEnd : public test_support::StandInCellTest {
 protected:
  std::optional<testing::ScopedTrustedAuthority> trusted_;
  // The kill walks' moves ask the fake coordinator and the stand-in Cell the fixture starts before the body;
  // the fakes pause for each fork and serve the child once resumed.
  quelby::testing::KillChildrenRun kills_beside_fakes_{quelby::testing::ChildRuns::test_code_with_fakes_paused};
  void SetUp() override {
    StandInCellTest::SetUp();
    fs::create_directories(root() / "certs");
    auto certificates = testing::make_test_certificates(root() / "certs");
    ASSERT_TRUE(certificates) << certificates.error();
    trusted_.emplace(certificates->ca_file);
    auto front = testing::TlsFront::start(*certificates, coordinator_.port());
    ASSERT_TRUE(front) << front.error();
    front_ = std::move(*front);
    base_ = front_->base_url();
    clients::reset_session_cache_for_testing();
    ASSERT_TRUE(clients::store_session_token(base_, token_));

    std::ifstream stand_in(QUELBY_CELL_STAND_IN, std::ios::binary);
    std::string interpreter((std::istreambuf_iterator<char>(stand_in)), {});
    release_ = test_support::make_release(test_support::release_identity("cell-1.0", 'a', 10), interpreter,
                                          "ready-after-ms 0\n", base_, minisign_);
    coordinator_.set_default("GET", release_.download_path(), ScriptedResponse::blob(release_.archive));

    auto daemon = testing::PipeDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(*daemon);
    daemon_->set_handler([this](const testing::RecordedRequest& r) {
      if (r.path == "/info") return testing::http_answer(200, R"({"host_id":"host_e2e"})");
      if (r.path.starts_with("/cell-runtime/offer"))
        return testing::http_answer(200, test_support::offer_answer(release_).dump());
      if (r.path == "/cell/status") {
        std::lock_guard lock(mutex_);
        reports_.push_back(nlohmann::json::parse(r.body));
        return testing::http_answer(200, "{}");
      }
      return testing::http_answer(404, "{}");
    });
    script_move();
  }

  // How the coordinator answers the move: by default one scripted pass.
  virtual void script_move() { script_coordinator(); }

  void TearDown() override {
    if (auto name = supervisor_task_name()) (void)platform::end_task(*name);
    daemon_.reset();
    front_.reset();
    StandInCellTest::TearDown();
  }

  // The owner's Cell at `source_generation` elsewhere; the election moves it here at the next one.
  void script_coordinator(std::uint64_t source_generation = 4) {
    script_discovery(source_generation);
    const auto bootstrap = test_support::loopback_bootstrap(kCell, 7, source_generation + 1, release_.identity, port_);
    const std::string election = test_support::election_answer(bootstrap, "mig_e2e", kNonce);
    coordinator_.set_default("POST", kElections, ScriptedResponse::json(200, election));
    coordinator_.set_default("POST", std::string(kElections) + "/mig_e2e/transfer", ScriptedResponse::status_only(202));
    for (const char* state : {"base_import", "parity_check"})
      coordinator_.enqueue("GET", std::string(kElections) + "/mig_e2e", ScriptedResponse::json(200, progress(state)));
    for (const char* state : {"drain", "reconnect", "recovery_hold"})
      coordinator_.enqueue("POST", std::string(kElections) + "/mig_e2e/advance", ScriptedResponse::json(200, progress(state)));
  }

  void script_discovery(std::uint64_t generation) {
    const auto now = records::cell_time_seconds(platform::default_clock());
    const auto assignment = test_support::signed_assignment(signer_, kCell, 7, generation, now);
    coordinator_.set_default("GET", "/v1/cells/discovery",
                             ScriptedResponse::json(200, test_support::discovery_body(assignment, signer_)));
  }

  CellMoveServices move_services() {
    CellMoveServices services;
    CellRuntimeSettings settings = default_cell_runtime_settings();
    settings.download_origin = base_;
    settings.pack_public_key = minisign_.public_key_line();
    services.install_runtime = [settings](const std::string& base,
                                          const std::string& token) -> std::expected<void, foundation::NativeError> {
      auto installed = run_cell_runtime_install(base, token, settings);
      if (!installed) return std::unexpected(installed.error());
      return {};
    };
    return services;
  }

  // A whole move onto this computer, to the recovery hold with the Cell serving here.
  void move_here() {
    auto answer = cell_hosting_start(move_services(), base_);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(nlohmann::json::parse(*answer)["phase"], "recovery_hold");
  }

  std::size_t requests_to(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : coordinator_.requests()) n += r.method == method && r.path == path;
    return n;
  }

  fs::path data_home() const { return cells_root() / "instances" / kCell / "data"; }
  records::CellSupervisorConfig config_here() const { return load_cell_supervisor_config().value(); }
  records::CellSetupState stored_state() const { return **records::load_setup_state(); }

  void note_phase() {
    std::lock_guard lock(mutex_);
    auto state = records::load_setup_state();
    if (state && *state && (phases_.empty() || phases_.back() != (*state)->phase)) phases_.push_back((*state)->phase);
  }

  testing::HttpServer coordinator_;
  std::unique_ptr<testing::TlsFront> front_;
  std::unique_ptr<testing::PipeDaemon> daemon_;
  testing::MinisignTool minisign_;
  test_support::ReleaseFixture release_;
  test_support::AssignmentSigner signer_;
  std::string base_;
  const std::string token_ = "owner-session-e2e-0123456789";
  std::mutex mutex_;
  std::vector<std::string> phases_;
  std::vector<nlohmann::json> reports_;
};

TEST_F(CellMoveEndToEnd, FromNoStateToTheRecoveryHoldWithTheRealSupervisor) {
  test_support::WatchingClock watching(platform::default_clock(), [this] { note_phase(); });
  CellMoveServices services;
  services.clock = &watching;
  CellRuntimeSettings settings = default_cell_runtime_settings();
  settings.download_origin = base_;
  settings.pack_public_key = minisign_.public_key_line();
  services.install_runtime = [settings](const std::string& base, const std::string& token) -> std::expected<void, foundation::NativeError> {
    auto installed = run_cell_runtime_install(base, token, settings);
    if (!installed) return std::unexpected(installed.error());
    return {};
  };

  auto answer = cell_hosting_start(services, base_);
  note_phase();
  ASSERT_TRUE(answer) << answer.error();
  auto view = nlohmann::json::parse(*answer);
  EXPECT_EQ(view["phase"], "recovery_hold");
  EXPECT_EQ(view["cellId"], kCell);
  EXPECT_EQ(view["generation"], 5);
  EXPECT_EQ(view["ready"], true);
  EXPECT_EQ(view["runtimeRelease"], "cell-1.0");
  EXPECT_EQ(phases_, (std::vector<std::string>{"prepared", "installing_runtime", "runtime_installed", "elected",
                                               "supervisor_ready", "base_transfer", "catching_up", "cutting_over",
                                               "recovery_hold"}));
  ASSERT_EQ(reports_.size(), 4u);
  EXPECT_EQ(reports_[0]["proof"]["proof"], "stand-in-ready");
  EXPECT_EQ(reports_[3]["state"], "active");

  // The management token went to the coordinator and the Cell, and to nothing the owner sees.
  auto secrets = load_cell_secrets(kCell);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(answer->find(secrets->management_token), std::string::npos);
  std::ifstream setup(cells_root() / "setup.json");
  std::string setup_text((std::istreambuf_iterator<char>(setup)), {});
  EXPECT_EQ(setup_text.find(secrets->management_token), std::string::npos);
  EXPECT_EQ(setup_text.find(token_), std::string::npos);

  // Another start finds the Cell serving here and changes nothing: no step runs again.
  phases_.clear();
  script_coordinator();
  coordinator_.clear_requests();
  auto again = cell_hosting_start(services, base_);
  note_phase();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(nlohmann::json::parse(*again)["phase"], "recovery_hold");
  EXPECT_EQ(phases_, std::vector<std::string>{"recovery_hold"});
  EXPECT_EQ(coordinator_.request_count(), 0u);
  EXPECT_EQ(load_cell_secrets(kCell)->management_token, secrets->management_token);
}

// After a whole move the Cell serves here. The coordinator answering the same election again
// (same migration, generation 5), then refusing with another election of this host, never turns
// it back into a dark target nor removes its data: a start answers the hosting view, a stale
// election state is refused as not newer, and the reset refuses a data home that has served.
TEST_F(CellMoveEndToEnd, AReplayedElectionNeverTurnsTheLiveCellBackIntoATarget) {
  move_here();
  if (HasFatalFailure()) return;
  std::ofstream(data_home() / "owner-note.txt") << "written after the move";
  EXPECT_EQ(served_cell_generation(kCell).value(), std::optional<std::uint64_t>(5));

  script_coordinator();
  coordinator_.set_default("POST", std::string(kElections) + "/mig_e2e/transfer", ScriptedResponse::status_only(500));
  coordinator_.clear_requests();
  auto again = cell_hosting_start(move_services(), base_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(nlohmann::json::parse(*again)["phase"], "recovery_hold");
  EXPECT_EQ(requests_to("POST", kElections), 0u);

  // A state left in an election step (as an older build left it after such a replay) is resumed,
  // but the replayed answer is not newer than the Cell running here.
  auto state = stored_state();
  state.phase = "base_transfer";
  ASSERT_TRUE(records::store_setup_state(state));
  auto replayed = cell_hosting_start(move_services(), base_);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error(),
            "Vudedo returned a Vizavuru Dizo election that is not newer than the Vizavuru Dizo running on this Host");
  auto config = config_here();
  EXPECT_EQ(config.migration_mode, "off");
  EXPECT_TRUE(config.accept_new_sessions);

  // The configuration as the replay's reinstall left it, and a refusal naming another election:
  // the election is cancelled, but the data home that served is kept whole.
  config.migration_mode = "target";
  config.accept_new_sessions = false;
  config.accept_agent_tunnels = false;
  ASSERT_TRUE(write_cell_supervisor_config(config));
  coordinator_.set_default("POST", kElections,
                           ScriptedResponse::json(409, R"({"code":"host_has_another_cell_election"})"));
  coordinator_.set_default("DELETE", std::string(kElections) + "/mig_e2e", ScriptedResponse::status_only(204));
  auto refused = cell_hosting_start(move_services(), base_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "refusing to reset a Vizavuru Dizo whose data has served as the active Vizavuru Dizo on this Host");
  EXPECT_EQ(test_support::slurp(data_home() / "owner-note.txt"), "written after the move");
  EXPECT_TRUE(fs::exists(cells_root() / "supervisor.json"));
}

// Two hosts of one owner choose themselves for the same Cell: the second runs as a process of its
// own on a home of its own (the setup lock keeps moves apart only within one process), against the
// same coordinator, which binds the Cell's election to the host it granted first and refuses any
// other host's. The host that lost installs no supervisor, keeps no Cell and removes nothing; the
// host that won keeps serving with its data. Nothing in an election answer names the host it was
// granted to, so keeping the two apart is the coordinator's: what a host guarantees is only that
// a refusal leaves its own files as they were and never reaches a data home that has served.
TEST_F(CellMoveEndToEnd, TheSecondHostOfARaceIsRefusedOnceTheFirstIsBoundAndRemovesNothing) {
  std::mutex bound_mutex;
  std::optional<std::string> bound_host;
  std::vector<std::string> asked_by;
  const std::string granted = test_support::election_answer(
      test_support::loopback_bootstrap(kCell, 7, 5, release_.identity, port_), "mig_e2e", kNonce);
  coordinator_.set_handler("POST", kElections, [&](const testing::RecordedHttpRequest& r) {
    const std::string host = nlohmann::json::parse(r.body, nullptr, false).value("host_id", std::string());
    std::lock_guard lock(bound_mutex);
    asked_by.push_back(host);
    if (!bound_host) bound_host = host;
    if (*bound_host != host)
      return ScriptedResponse::json(409, R"({"code":"cell_election_in_progress","message":"another host is being elected"})");
    return ScriptedResponse::json(200, granted);
  });
  move_here();
  if (HasFatalFailure()) return;
  std::ofstream(data_home() / "owner-note.txt") << "written on the first host";

  const fs::path second_home = root() / "home" / "second";
  const fs::path second_cells = second_home / ".k2k" / "cells";
  auto second = test_support::run_in_child_with_peak([&]() -> std::string {
    testing::ScopedEnv home("USERPROFILE", second_home.string());
    clients::reset_session_cache_for_testing();
    CellMoveServices services = move_services();
    services.host_info = [] { return std::expected<nlohmann::json, std::string>(nlohmann::json{{"host_id", "host_second"}}); };
    auto answer = cell_hosting_start(services, base_);
    return answer ? "moved: " + *answer : answer.error();
  });
  EXPECT_THAT(second.outcome, ::testing::HasSubstr("409"));
  {
    std::lock_guard lock(bound_mutex);
    EXPECT_EQ(asked_by, (std::vector<std::string>{"host_e2e", "host_second"}));
  }
  EXPECT_EQ(requests_to("DELETE", std::string(kElections) + "/mig_e2e"), 0u);

  // The second host: its own setup state with the refusal recorded, and no Cell of any kind.
  std::ifstream setup(second_cells / "setup.json");
  const auto stored = nlohmann::json::parse(setup, nullptr, false);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["phase"], "runtime_installed");
  EXPECT_EQ(stored["hostId"], "host_second");
  EXPECT_TRUE(stored["migrationId"].is_null());
  EXPECT_THAT(stored["error"].get<std::string>(), ::testing::HasSubstr("409"));
  EXPECT_FALSE(fs::exists(second_cells / "supervisor.json"));
  EXPECT_FALSE(fs::exists(second_cells / "instances"));

  // The first host still serves the Cell with what it wrote.
  EXPECT_EQ(test_support::slurp(data_home() / "owner-note.txt"), "written on the first host");
  EXPECT_EQ(served_cell_generation(kCell).value(), std::optional<std::uint64_t>(5));
  auto config = config_here();
  EXPECT_EQ(config.generation, 5u);
  EXPECT_EQ(config.migration_mode, "off");
  EXPECT_TRUE(config.accept_new_sessions);
  auto status = live_supervisor_status(test_support::wide_client_limits());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->generation, 5u);
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(stored_state().phase, "recovery_hold");
}

// Killed as the move stores "recovery_hold" (its ninth store of `setup.json`), after the Cell here
// was activated: the next start only finishes the cut-over, electing nothing again.
TEST_F(CellMoveEndToEnd, AMoveKilledAfterTheActivationIsFinishedWithoutANewElection) {
  QUELBY_SKIP_UNDER_THREAD_SANITIZER(quelby::testing::forked_child_starts_threads);
  CellMoveServices services = move_services();
  ASSERT_TRUE(quelby::testing::run_killed_at_rename(9, "setup.json", [&] { quelby::testing::tell_run_through(cell_hosting_start(services, base_)); }));
  EXPECT_EQ(stored_state().phase, "cutting_over");
  EXPECT_EQ(served_cell_generation(kCell).value(), std::optional<std::uint64_t>(5));

  // The coordinator lets the host repeat the two advances of the hold.
  coordinator_.clear_requests();
  for (const char* state : {"reconnect", "recovery_hold"})
    coordinator_.enqueue("POST", std::string(kElections) + "/mig_e2e/advance", ScriptedResponse::json(200, progress(state)));
  auto finished = cell_hosting_start(services, base_);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(nlohmann::json::parse(*finished)["phase"], "recovery_hold");
  EXPECT_EQ(requests_to("POST", kElections), 0u);
  EXPECT_EQ(requests_to("POST", std::string(kElections) + "/mig_e2e/advance"), 2u);
  EXPECT_EQ(config_here().migration_mode, "off");
}

// A setup stopped before the election at generation 4 while the Cell moved on to 5: the next
// start meets the misbound answer by discovering the Cell again and moves it at its current place.
TEST_F(CellMoveEndToEnd, AMoveStoppedBeforeTheElectionFollowsTheCellWhereItIsNow) {
  coordinator_.set_default("POST", kElections, ScriptedResponse::status_only(500));
  auto stopped = cell_hosting_start(move_services(), base_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stored_state().phase, "runtime_installed");
  EXPECT_EQ(stored_state().source_assignment.generation, 4u);

  script_coordinator(5);
  coordinator_.clear_requests();
  auto moved = cell_hosting_start(move_services(), base_);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(nlohmann::json::parse(*moved)["phase"], "recovery_hold");
  EXPECT_EQ(nlohmann::json::parse(*moved)["generation"], 6);
  EXPECT_EQ(requests_to("GET", "/v1/cells/discovery"), 1u);
  EXPECT_EQ(requests_to("POST", kElections), 2u);
  EXPECT_EQ(stored_state().source_assignment.generation, 5u);
  EXPECT_FALSE(stored_state().error_code);
}

// The coordinator as the peer that holds the owner's Cell until the cut-over: it answers an election
// of this host with the same migration however often it is asked, starts the transfer afresh at
// each election (base import, then parity), drains its source at the cut-over's advance, and takes
// the two advances of the hold as often as the host repeats them. What it was last handed is what
// the Cell here must run on.
struct SourcePeer {
  bool drained = false;      // the source stopped serving at the cut-over
  bool target_active = false;
  bool held = false;         // the move stands in its recovery hold
  bool next_reconnect = true;  // the hold's two advances answer "reconnect", then "recovery_hold"
  int transfers = 0;         // since the last election
  int elections = 0;
  std::string token;         // the management token and key of the last election
  std::string public_key;
};

class CellMoveOnAFillingDiskTest : public CellMoveEndToEnd, public ::testing::WithParamInterface<std::size_t> {
 public:
  static constexpr std::size_t kSlices = 12;

 protected:

  // The coordinator's answers read the peer, which goes before the coordinator does.
  void TearDown() override {
    coordinator_.stop();
    CellMoveEndToEnd::TearDown();
  }

  void script_move() override {
    script_discovery(4);
    const auto bootstrap = test_support::loopback_bootstrap(kCell, 7, 5, release_.identity, port_);
    const std::string election = test_support::election_answer(bootstrap, "mig_e2e", kNonce);
    const std::string migration = std::string(kElections) + "/mig_e2e";
    coordinator_.set_handler("POST", kElections, [this, election](const testing::RecordedHttpRequest& r) {
      std::lock_guard lock(peer_mutex_);
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object()) return ScriptedResponse::json(400, R"({"code":"bad_request"})");
      ++peer_.elections;
      peer_.transfers = 0;
      peer_.token = body.value("management_token", "");
      peer_.public_key = body.value("cell_public_key", "");
      return ScriptedResponse::json(200, election);
    });
    coordinator_.set_handler("POST", migration + "/transfer", [this](const testing::RecordedHttpRequest&) {
      std::lock_guard lock(peer_mutex_);
      ++peer_.transfers;
      return ScriptedResponse::status_only(202);
    });
    coordinator_.set_handler("GET", migration, [this](const testing::RecordedHttpRequest&) {
      std::lock_guard lock(peer_mutex_);
      return ScriptedResponse::json(200, progress(peer_.transfers >= 2 ? "parity_check" : "base_import"));
    });
    coordinator_.set_handler("POST", migration + "/advance", [this](const testing::RecordedHttpRequest& r) {
      std::lock_guard lock(peer_mutex_);
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object()) return ScriptedResponse::json(400, R"({"code":"bad_request"})");
      if (!body.value("target_active", false)) {
        peer_.drained = true;
        return ScriptedResponse::json(200, progress("drain"));
      }
      if (!peer_.drained) return ScriptedResponse::json(409, R"({"code":"source_not_drained"})");
      peer_.target_active = true;
      const bool reconnect = peer_.next_reconnect;
      peer_.next_reconnect = !reconnect;
      if (!reconnect) peer_.held = true;
      return ScriptedResponse::json(200, progress(reconnect ? "reconnect" : "recovery_hold"));
    });
  }

  SourcePeer peer() {
    std::lock_guard lock(peer_mutex_);
    return peer_;
  }

  // Nothing of an earlier round: no supervisor running, no Cell root, the source serving elsewhere.
  void nothing_moved() {
    if (auto name = supervisor_task_name()) (void)platform::end_task(*name);
    std::filesystem::remove_all(cells_root());
    std::lock_guard lock(peer_mutex_);
    peer_ = SourcePeer{};
  }

  // The Cell is here, once: in its hold, ready, on the key and token the coordinator was handed.
  void expect_moved(const std::expected<std::string, std::string>& answer) {
    ASSERT_TRUE(answer) << answer.error();
    const auto view = nlohmann::json::parse(*answer);
    EXPECT_EQ(view["phase"], "recovery_hold");
    EXPECT_EQ(view["generation"], 5);
    EXPECT_EQ(view["ready"], true);
    const SourcePeer now = peer();
    EXPECT_TRUE(now.drained && now.target_active && now.held);
    const auto state = records::load_setup_state();
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->phase, "recovery_hold");
    EXPECT_EQ((*state)->cell_public_key, now.public_key);
    const auto secrets = load_cell_secrets(kCell);
    ASSERT_TRUE(secrets) << secrets.error().text;
    EXPECT_EQ(secrets->management_token, now.token);
    const auto config = load_cell_supervisor_config();
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(config->generation, 5u);
    EXPECT_EQ(config->migration_mode, "off");
    EXPECT_EQ(served_cell_generation(kCell).value(), std::optional<std::uint64_t>(5));
  }

  // What a stopped move left: readable records, and the Cell serving in one place only. Until the
  // source drained, nothing here runs as the Cell; once it drained, the move stands recorded at
  // its cut-over (or its hold), on the keys the coordinator was handed.
  void expect_one_cell() {
    const SourcePeer now = peer();
    const auto state = records::load_setup_state();
    ASSERT_TRUE(state) << state.error().text;
    if (*state) {
      const auto secrets = load_cell_secrets(kCell);
      ASSERT_TRUE(secrets) << secrets.error().text;
      if (now.elections > 0 && (*state)->phase != "prepared") {
        EXPECT_EQ((*state)->cell_public_key, now.public_key);
      }
    }
    std::optional<records::CellSupervisorConfig> config;
    if (std::filesystem::exists(cells_root() / "supervisor.json")) {
      auto loaded = load_cell_supervisor_config();
      ASSERT_TRUE(loaded) << loaded.error().text;
      config = *loaded;
    }
    const auto served = served_cell_generation(kCell);
    ASSERT_TRUE(served) << served.error().text;
    if (!now.drained) {
      EXPECT_FALSE(config && config->migration_mode != "target") << "the Cell runs here beside its source";
      EXPECT_FALSE(served->has_value()) << "the Cell was activated here beside its source";
      return;
    }
    ASSERT_TRUE(*state) << "the source drained and this host recorded no move";
    EXPECT_TRUE((*state)->phase == "cutting_over" || (*state)->phase == "recovery_hold") << (*state)->phase;
    const auto secrets = load_cell_secrets(kCell);
    ASSERT_TRUE(secrets) << secrets.error().text;
    EXPECT_EQ(secrets->management_token, now.token);
  }

  // The temporaries and half-made runtime folders left; the running supervisor's own status
  // writes are not the move's.
  std::vector<std::string> temporaries() const {
    auto left = quelby::testing::temporaries_left(cells_root().string());
    std::erase_if(left, [](const std::string& path) { return path.find("supervisor-status.json") != std::string::npos; });
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cells_root() / "runtimes", ec))
      if (entry.path().filename().string().starts_with(".install-")) left.push_back(entry.path().string());
    return left;
  }

  std::mutex peer_mutex_;
  SourcePeer peer_;
};

// The runtime's download writes as the answer arrives, so how many steps it makes differs from run
// to run. The rounds of the walk keep each step's name: up to the download's first write the steps
// are counted on the whole Cell root; past the download they are counted on the files the move
// writes besides it (each named by its path up to the first run of digits a temporary's name
// adds), so the download's later steps are left to the runtime's own walk. Of a run of writes to
// one file, one round in ten is walked (the others fail the same call on the same file).
bool e2e_is_download_step(const quelby::testing::FileStep& step) { return step.path.find("-partial-") != std::string::npos; }

std::string step_family(const quelby::testing::FileStep& step, const std::string& root) {
  const std::string folder = "/.k2k/cells";
  if (step.path == root) return folder + "$";
  for (std::size_t i = root.size(), digits = 0; i < step.path.size(); ++i) {
    digits = std::isdigit(static_cast<unsigned char>(step.path[i])) ? digits + 1 : 0;
    if (digits == 4) return folder + step.path.substr(root.size(), i - 3 - root.size());
  }
  return folder + step.path.substr(root.size());
}

std::vector<quelby::testing::FileFault> walked_rounds(const std::vector<quelby::testing::FileStep>& steps,
                                                     const std::string& root) {
  std::size_t first_download = 0, last_download = 0;
  std::vector<std::string> families;
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    if (e2e_is_download_step(steps[n - 1])) {
      if (!first_download) first_download = n;
      last_download = n;
    } else if (std::find(families.begin(), families.end(), step_family(steps[n - 1], root)) == families.end()) {
      families.push_back(step_family(steps[n - 1], root));
    }
  }
  // A family inside another's (a folder's files beside the folder) is matched by the other, and the
  // tool keeps 511 characters of a text.
  std::string past_download;
  for (const std::string& family : families) {
    const bool inside_another = std::any_of(families.begin(), families.end(), [&](const std::string& other) {
      return other != family && !other.ends_with("$") && family.find(other) != std::string::npos;
    });
    if (!inside_another) past_download += (past_download.empty() ? "" : "|") + family;
  }
  EXPECT_LT(past_download.size(), 512u) << past_download;
  for (const auto& step : steps) {
    if (!e2e_is_download_step(step)) continue;
    for (const std::string& family : families)
      if (!family.ends_with("$")) {
        EXPECT_EQ(step.path.find(family), std::string::npos) << family;
      }
  }
  std::vector<quelby::testing::FileFault> walked;
  std::size_t run = 0;
  for (quelby::testing::FileFault f : quelby::testing::filling_disk_faults(steps.size(), root)) {
    const std::size_t n = static_cast<std::size_t>(f.nth);
    const auto& step = steps[n - 1];
    if (e2e_is_download_step(step) && n > first_download + 1) continue;
    const bool repeated_write = n > 1 && step.kind == quelby::testing::FileStepKind::write &&
                                steps[n - 2].kind == quelby::testing::FileStepKind::write && step.path == steps[n - 2].path;
    if (f.sticky) run = repeated_write ? run + 1 : 0;
    if (repeated_write && run % 10 != 0) continue;
    if (first_download && n > last_download) {
      f.nth = static_cast<int>(n - (last_download - first_download + 1));
      f.text = past_download;
    }
    walked.push_back(f);
  }
  return walked;
}

// The step a walked round fails, and its trace.
std::vector<quelby::testing::FileStep> counted_steps(const quelby::testing::FileFault& f,
                                                     const std::vector<quelby::testing::FileStep>& steps,
                                                     const std::string& root) {
  if (f.text == root) return steps;
  std::vector<quelby::testing::FileStep> past = steps;
  std::erase_if(past, e2e_is_download_step);
  return past;
}

std::string round_trace(const quelby::testing::FileFault& f, const std::vector<quelby::testing::FileStep>& steps,
                        const std::string& root) {
  return quelby::testing::step_trace(f, counted_steps(f, steps, root)) + (f.text == root ? "" : " past the download");
}

// A whole move onto this computer on a disk that fails at each of its file steps under the Cell
// root in turn (the setup state, the sealed keys, the runtime's installation, the supervisor's
// configuration and installation, the activation note), full from there on or failing once: it
// stops with an error that names the cause, or finishes; the Cell never runs both here and at its
// source, nor is it left drained with nothing here to finish the move; no temporary is left; and
// the next start with space back moves it to its hold, ready, on the keys the coordinator holds.
// Each round waits for a supervisor to start, so the rounds are walked in slices side by side.
TEST_P(CellMoveOnAFillingDiskTest, AMoveOnAFillingDiskStopsWithTheCauseAndTheNextStartFinishesIt) {
  const std::size_t slice = GetParam();
  const std::string text = cells_root().string();
  nothing_moved();
  const auto steps = quelby::testing::count_file_steps(text, [&] { expect_moved(cell_hosting_start(move_services(), base_)); });
  if (HasFatalFailure()) return;
  ASSERT_GE(steps.size(), 20u);
  RecordProperty("file_steps", static_cast<int>(steps.size()));
  const auto rounds = walked_rounds(steps, text);
  RecordProperty("rounds", static_cast<int>(rounds.size()));

  for (std::size_t r = slice; r < rounds.size(); r += kSlices) {
    const quelby::testing::FileFault& f = rounds[r];
    SCOPED_TRACE(round_trace(f, steps, text) + (f.sticky ? ", disk stays full" : ", once"));
    nothing_moved();
    std::expected<std::string, std::string> failed;
    {
      quelby::testing::FileFaultScope fault(f);
      failed = cell_hosting_start(move_services(), base_);
      ASSERT_GE(quelby::testing::file_faults_fired(), 1);
      // The step that failed is the one the round names.
      const auto seen = quelby::testing::file_steps_seen();
      const auto named = counted_steps(f, steps, text);
      ASSERT_GE(seen.size(), static_cast<std::size_t>(f.nth));
      EXPECT_EQ(seen[f.nth - 1].kind, named[f.nth - 1].kind) << quelby::testing::describe(seen[f.nth - 1]);
      EXPECT_EQ(step_family(seen[f.nth - 1], text), step_family(named[f.nth - 1], text))
          << quelby::testing::describe(seen[f.nth - 1]);
    }
    if (failed) {
      expect_moved(failed);
    } else if (f.error == ENOSPC) {
      EXPECT_NE(failed.error().find("There is not enough space on the disk."), std::string::npos) << failed.error();
    } else {
      EXPECT_NE(failed.error().find("Input/output error"), std::string::npos) << failed.error();
    }
    expect_one_cell();
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    // With space back the next start finishes the move.
    auto again = cell_hosting_start(move_services(), base_);
    expect_moved(again);
    if (HasFatalFailure()) return;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, CellMoveOnAFillingDiskTest,
                         ::testing::Range<std::size_t>(0, CellMoveOnAFillingDiskTest::kSlices),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return "Slice" + std::to_string(info.param + 1) + "Of" +
                                  std::to_string(CellMoveOnAFillingDiskTest::kSlices);
                         });

// The return to managed hosting and the purge, against the real supervisor and the stand-in Cell.
class ManagedReturnEndToEnd : public CellMoveEndToEnd {
 protected:
  static constexpr const char* kManaged = "/me/cell-hosting/managed";
  static constexpr const char* kAdvance = "/me/cell-hosting/managed/ret_1/advance";

  static std::string migration(std::string_view state, std::string_view next, std::string id = "ret_1",
                               std::string cell = kCell, std::uint64_t source = 5, std::uint64_t target = 6,
                               std::string profile = "managed") {
    nlohmann::json m = {{"id", id},
                        {"customer_id", 7},
                        {"source_cell_id", cell},
                        {"source_generation", source},
                        {"target_cell_id", cell},
                        {"target_generation", target},
                        {"target_profile", profile},
                        {"target_public_key_thumbprint", "sha256:managed"},
                        {"state", std::string(state)}};
    return nlohmann::json{{"migration", m}, {"next", std::string(next)}}.dump();
  }

  std::expected<std::string, foundation::NativeError> return_here() { return return_cell_to_managed({}, base_); }
  std::expected<std::string, std::string> purge() { return cell_hosting_purge_managed_source({}, base_); }

  // Whether the Cell's copy here is whole: its data, its configuration and its sealed secrets.
  bool copy_kept() const {
    return fs::exists(data_home() / "owner-note.txt") && fs::exists(cells_root() / "supervisor.json") &&
           load_cell_secrets(kCell).has_value();
  }

  // The return to the managed recovery hold, through a drain proof.
  void return_to_hold() {
    coordinator_.enqueue("POST", kManaged, ScriptedResponse::json(200, migration("source_draining", "drain_source_locally")));
    coordinator_.enqueue("POST", kAdvance, ScriptedResponse::json(200, migration("recovery_hold", "none")));
    auto returned = return_here();
    ASSERT_TRUE(returned) << returned.error().text;
    ASSERT_EQ(stored_state().phase, "managed_recovery_hold");
  }
};

// A first answer that reports the return converged without asking for a drain: the Cell here is
// drained and stands at its fence before "managed_recovery_hold" is recorded.
TEST_F(ManagedReturnEndToEnd, AConvergedFirstAnswerStillDrainsTheCellHere) {
  move_here();
  if (HasFatalFailure()) return;
  coordinator_.enqueue("POST", kManaged, ScriptedResponse::json(200, migration("recovery_hold", "none")));
  auto returned = return_here();
  ASSERT_TRUE(returned) << returned.error().text;
  EXPECT_EQ(stored_state().phase, "managed_recovery_hold");
  auto config = config_here();
  EXPECT_EQ(config.migration_mode, "source");
  EXPECT_FALSE(config.accept_new_sessions);
  EXPECT_FALSE(config.accept_agent_tunnels);
  auto status = read_supervisor_status(test_support::wide_client_limits());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(requests_to("POST", kAdvance), 0u);
}

// After the drain proof, answers about another migration, Cell, generation or profile fail the
// return with its phase kept; the completion of the hold likewise, and the copy stays whole.
TEST_F(ManagedReturnEndToEnd, AnswersAboutAnotherReturnChangeNothingHere) {
  move_here();
  if (HasFatalFailure()) return;
  std::ofstream(data_home() / "owner-note.txt") << "kept";
  coordinator_.enqueue("POST", kManaged, ScriptedResponse::json(200, migration("source_draining", "drain_source_locally")));
  coordinator_.enqueue("POST", kAdvance,
                       ScriptedResponse::json(200, migration("recovery_hold", "none", "ret_9", "cell_other", 98, 99, "host")));
  auto returned = return_here();
  ASSERT_FALSE(returned);
  EXPECT_EQ(returned.error().code, "native.cell_setup.return_other_cell");
  EXPECT_EQ(stored_state().phase, "moving_to_managed");

  return_to_hold();
  if (HasFatalFailure()) return;
  for (const std::string& foreign :
       {migration("complete", "none", "ret_9"), migration("complete", "none", "ret_1", "cell_other"),
        migration("complete", "none", "ret_1", kCell, 98, 99), migration("complete", "none", "ret_1", kCell, 5, 6, "host")}) {
    coordinator_.enqueue("POST", kAdvance, ScriptedResponse::json(200, foreign));
    auto purged = purge();
    ASSERT_FALSE(purged);
    EXPECT_EQ(purged.error(), "Managed Vizavuru Dizo return is bound to another Cell");
    EXPECT_EQ(stored_state().phase, "managed_recovery_hold");
    EXPECT_TRUE(copy_kept());
  }
}

// The purge asks the coordinator before anything goes: a refusal (the managed Cell not ready)
// leaves the copy and its keys whole; "complete" records "managed" and then removes them.
TEST_F(ManagedReturnEndToEnd, ThePurgeRemovesTheLastCopyOnlyAfterTheCoordinatorEndsTheHold) {
  move_here();
  if (HasFatalFailure()) return;
  std::ofstream(data_home() / "owner-note.txt") << "kept";
  return_to_hold();
  if (HasFatalFailure()) return;

  coordinator_.enqueue("POST", kAdvance, ScriptedResponse::json(409, R"({"code":"managed_target_not_ready"})"));
  auto refused = purge();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("managed_target_not_ready"), std::string::npos) << refused.error();
  EXPECT_EQ(stored_state().phase, "managed_recovery_hold");
  EXPECT_TRUE(copy_kept());

  bool copy_whole_when_asked = false;
  coordinator_.set_handler("POST", kAdvance, [&](const testing::RecordedHttpRequest&) {
    copy_whole_when_asked = copy_kept();
    return ScriptedResponse::json(200, migration("complete", "none"));
  });
  auto purged = purge();
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_TRUE(copy_whole_when_asked);
  EXPECT_EQ(stored_state().phase, "managed");
  EXPECT_FALSE(fs::exists(cells_root() / "instances"));
  EXPECT_FALSE(fs::exists(cells_root() / "supervisor.json"));
  EXPECT_FALSE(fs::exists(*cell_secrets_path(kCell)));
}

}  // namespace
}  // namespace quelby::cell
