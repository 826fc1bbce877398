// The whole move against real components: an HTTPS fake coordinator behind the test authority, the
// fake host daemon on its pipe (enrolment, runtime offer, status reports), the runtime store
// installing a signed release of the stand-in Cell runtime, and this executable's real supervisor
// started through the Task Scheduler stand-in, whose Cell gives the readiness proofs.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "host/cell/assignment_verification.hpp"
#include "host/cell/cell_runtime.hpp"
#include "host/cell/cell_runtime_for_tests.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/cell_setup.hpp"
#include "host/cell/cell_setup_for_tests.hpp"
#include "host/cell/supervisor_install.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/clients/coordinator.hpp"
#include "host/records/cell_assignment.hpp"
#include "host/records/cell_record_rules.hpp"
#include "platform/scheduled_tasks.hpp"
#include "testing/http_server.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/tls_front.hpp"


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
  void SetUp() override {
    StandInCellTest::SetUp();
    fs::create_directories(root() / "certs");
    auto certificates = testing::make_test_certificates(root() / "certs");
    ASSERT_TRUE(certificates) << certificates.error();
    clients::trust_certificate_authority_for_testing(certificates->ca_file);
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
    script_coordinator();
  }

  void TearDown() override {
    if (auto name = supervisor_task_name()) (void)platform::end_task(*name);
    daemon_.reset();
    front_.reset();
    StandInCellTest::TearDown();
  }

  void script_coordinator() {
    const auto now = records::cell_time_seconds(platform::default_clock());
    const auto assignment = test_support::signed_assignment(signer_, kCell, 7, 4, now);
    coordinator_.set_default("GET", "/v1/cells/discovery",
                             ScriptedResponse::json(200, test_support::discovery_body(assignment, signer_)));
    const auto bootstrap = test_support::loopback_bootstrap(kCell, 7, 5, release_.identity, port_);
    const std::string election = test_support::election_answer(bootstrap, "mig_e2e", kNonce);
    coordinator_.set_default("POST", kElections, ScriptedResponse::json(200, election));
    coordinator_.set_default("POST", std::string(kElections) + "/mig_e2e/transfer", ScriptedResponse::status_only(202));
    for (const char* state : {"base_import", "parity_check"})
      coordinator_.enqueue("GET", std::string(kElections) + "/mig_e2e", ScriptedResponse::json(200, progress(state)));
    for (const char* state : {"drain", "reconnect", "recovery_hold"})
      coordinator_.enqueue("POST", std::string(kElections) + "/mig_e2e/advance", ScriptedResponse::json(200, progress(state)));
  }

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

  // Another start resumes the stored move from its first step, with the same Cell and keys.
  phases_.clear();
  script_coordinator();
  auto again = cell_hosting_start(services, base_);
  note_phase();
  ASSERT_TRUE(again) << again.error();
  ASSERT_GE(phases_.size(), 2u);
  EXPECT_EQ(phases_[0], "recovery_hold");
  EXPECT_EQ(phases_[1], "installing_runtime");
  EXPECT_EQ(phases_.back(), "recovery_hold");
  EXPECT_EQ(load_cell_secrets(kCell)->management_token, secrets->management_token);
}

}  // namespace
}  // namespace quelby::cell
