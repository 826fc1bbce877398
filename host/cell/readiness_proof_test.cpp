#include "host/cell/readiness_proof.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/records/cell_supervisor_status.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/http_server.hpp"
#include "testing/look_limits.hpp"
#include "testing/loopback_listener.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/ready_within.hpp"

namespace quelby::cell {
namespace {

using records::CellSupervisorStatus;
using testing::ScriptedResponse;

class ReadinessProofTest : public records::test_support::CellHomeTest {
 protected:
  // The looks of who holds a loopback port or connection are given a limit a starved machine meets.
  const quelby::testing::LookLimitScope wide_looks_;
  void SetUp() override {
    CellHomeTest::SetUp();
    config_ = valid_supervisor_config("cell_ready1");
    config_.bind_port = cell_.port();
  }
  void install() {
    ASSERT_TRUE(write_cell_supervisor_config(config_));
    auto secrets = records::test_support::complete_test_secrets();
    secrets.management_token = std::string(44, 'T');
    ASSERT_TRUE(store_cell_secrets(config_.cell_id, secrets));
  }
  // A running supervisor's status file (its pipe served, its requests refused).
  void leave_status(const std::function<void(CellSupervisorStatus&)>& change = {}) {
    if (!supervisor_) supervisor_ = test_support::serve_refusing_supervisor();
    ASSERT_TRUE(supervisor_);
    CellSupervisorStatus s;
    s.schema = 1;
    s.state = "ready";
    s.ready = true;
    s.cell_id = config_.cell_id;
    s.generation = config_.generation;
    s.runtime_release = config_.runtime_release;
    s.coordinator_revision = config_.coordinator_revision;
    if (change) change(s);
    ASSERT_TRUE(records::write_supervisor_status_file(s));
  }

  // The refusal of a port another account holds, as the Cell's start says that fact.
  static void expect_held_by_another_account(const foundation::NativeError& refusal, std::uint16_t port) {
    EXPECT_EQ(refusal.code.value_or(""), "native.cell_secrets.port_held");
    EXPECT_EQ(refusal.text, "Vizavuru Dizo secrets not sent: port " + std::to_string(port) +
                                " is held by a program of another account (uid " +
                                std::to_string(testing::foreign_test_uid) + ").");
  }

  testing::HttpServer cell_;
  records::CellSupervisorConfig config_;
  std::unique_ptr<testing::PipeDaemon> supervisor_;
};

TEST_F(ReadinessProofTest, AsksTheConvergedCellAndReturnsItsProofUnchanged) {
  install();
  leave_status();
  cell_.enqueue("POST", std::string(kReadinessProofPath),
                ScriptedResponse::json(200, R"({"proof":{"cell_id":"cell_ready1"},"sig":"x"})"));
  auto proof = request_cell_readiness_proof("mig_1", "nonce \"2\"");
  ASSERT_TRUE(proof) << proof.error().text;
  EXPECT_EQ(*proof, nlohmann::json::parse(R"({"proof":{"cell_id":"cell_ready1"},"sig":"x"})"));

  auto requests = cell_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"migration_id":"mig_1","readiness_nonce":"nonce \"2\""})");
  EXPECT_EQ(requests[0].header("X-Cell-Management-Token").value_or(""), std::string(44, 'T'));
  EXPECT_EQ(requests[0].header("Content-Type").value_or(""), "application/json");
}

TEST_F(ReadinessProofTest, RefusesBeforeAskingUnlessTheSupervisorServesTheElectedRuntime) {
  install();
  EXPECT_EQ(request_cell_readiness_proof("m", "n").error().code.value_or(""),
            "native.cell_supervisor.status_unavailable");
  const std::vector<std::pair<const char*, std::function<void(CellSupervisorStatus&)>>> cases = {
      {"not ready", [](auto& s) { s.ready = false; }},
      {"fallback serving", [](auto& s) { s.using_previous_runtime = true; }},
      {"previous release", [](auto& s) { s.runtime_release = "cell-2026.07.01_1"; }},
      {"other Cell", [](auto& s) { s.cell_id = "cell_other"; }},
      {"other generation", [](auto& s) { s.generation += 1; }},
      {"other revision", [](auto& s) { s.coordinator_revision = std::string(40, 'f'); }},
  };
  for (const auto& [name, change] : cases) {
    leave_status(change);
    auto proof = request_cell_readiness_proof("m", "n");
    ASSERT_FALSE(proof) << name;
    EXPECT_EQ(proof.error().code.value_or(""), "native.cell_supervisor.not_converged") << name;
    EXPECT_EQ(proof.error().text, "Vizavuru Dizo has not converged on its elected runtime");
  }
  EXPECT_EQ(cell_.request_count(), 0u);
}

TEST_F(ReadinessProofTest, FailuresOfTheExchange) {
  install();
  leave_status();
  cell_.enqueue("POST", std::string(kReadinessProofPath), ScriptedResponse::json(503, R"({"error":"busy"})"));
  EXPECT_EQ(request_cell_readiness_proof("m", "n").error().text,
            "Vizavuru Dizo readiness proof returned 503 [host_error:server_error:503]");
  cell_.enqueue("POST", std::string(kReadinessProofPath), ScriptedResponse::text(200, "not json"));
  EXPECT_TRUE(request_cell_readiness_proof("m", "n").error().text.starts_with("parse Vizavuru Dizo readiness proof: "));

  cell_.stop();
  auto down = request_cell_readiness_proof("m", "n");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text.starts_with("request Vizavuru Dizo readiness proof: ")) << down.error().text;
  EXPECT_TRUE(down.error().text.ends_with("[host_error:network]")) << down.error().text;
  EXPECT_EQ(down.error().text.find(std::string(44, 'T')), std::string::npos);
}

// Another account holding the Cell's port while the Cell is down gets no management token.
TEST_F(ReadinessProofTest, AListenerOfAnotherAccountGetsNoToken) {
  auto other = testing::ForeignListener::start(testing::foreign_test_uid, 0, "HTTP/1.0 200 OK\r\n\r\n{}");
  if (!other) GTEST_SKIP() << "needs root to listen as another account";
  config_.bind_port = other->port();
  install();
  leave_status();
  auto refused = request_cell_readiness_proof("m", "n");
  ASSERT_FALSE(refused);
  expect_held_by_another_account(refused.error(), other->port());
  EXPECT_EQ(other->stop(), "");
}

// A port whose holder could not be told (the machine's list of sockets was not read whole) gets no
// token either, and the refusal says that, not that no Cell of this account listens there.
TEST_F(ReadinessProofTest, APortWhoseHolderCannotBeToldGetsNoTokenAndIsSaidNotKnown) {
  install();
  leave_status();
  bool asked = false;
  const PortOwnerReader not_known = [&](std::uint16_t) -> platform::PortHolderLook {
    asked = true;
    return std::unexpected(platform::PortHolderNotKnown{});
  };
  auto refused = request_cell_readiness_proof("m", "n", not_known);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(asked);
  EXPECT_EQ(refused.error().code.value_or(""), "native.cell_secrets.port_holder_not_known");
  EXPECT_EQ(refused.error().text, "Vizavuru Dizo secrets not sent: this computer's list of network connections could "
                                  "not be read in full, so what holds port " +
                                      std::to_string(config_.bind_port) + " is not known.");
  EXPECT_EQ(cell_.request_count(), 0u) << "the Cell was asked although its port's holder was not known";
}

TEST_F(ReadinessProofTest, ConfigurationAndSecretsErrorsPassThrough) {
  EXPECT_FALSE(request_cell_readiness_proof("m", "n"));
  ASSERT_TRUE(write_cell_supervisor_config(config_));
  EXPECT_EQ(request_cell_readiness_proof("m", "n").error().code.value_or(""), "native.cell_supervisor.identity_missing");
}

}  // namespace
}  // namespace quelby::cell

namespace quelby::cell {
namespace {

// Another account takes the Cell's port right after the host looked who holds it (nobody did: the
// Cell is down), before the host connects: the look's reader starts the listener once it has the
// system's true answer, so the window is met every time. The connection's other end is judged
// before the request goes out: the token never reaches that listener, and the refusal says who
// holds the port.
TEST_F(ReadinessProofTest, AListenerOfAnotherAccountTakingThePortAfterTheLookGetsNoToken) {
  auto probe = testing::ForeignListener::start(testing::foreign_test_uid, 0, "");
  if (!probe) GTEST_SKIP() << "needs root to listen as another account";
  const std::uint16_t port = probe->port();
  (void)probe->stop();
  probe.reset();
  config_.bind_port = port;
  install();
  leave_status();
  std::unique_ptr<testing::ForeignListener> other;
  const PortOwnerReader look_then_taken = [&](std::uint16_t asked) {
    platform::PortHolderLook seen = platform::loopback_port_holder(asked);
    if (!other)
      if (auto taken = testing::ForeignListener::start(testing::foreign_test_uid, asked, "HTTP/1.0 200 OK\r\n\r\n{}"))
        other = std::make_unique<testing::ForeignListener>(std::move(*taken));
    return seen;
  };
  auto answer = request_cell_readiness_proof("m", "n", look_then_taken);
  ASSERT_TRUE(other != nullptr) << "the port could not be taken after the look";
  const std::string sent = other->stop();
  EXPECT_EQ(sent.find(std::string(44, 'T')), std::string::npos) << "the management token reached another account";
  EXPECT_EQ(sent, "") << "a request went out to another account's listener";
  ASSERT_FALSE(answer) << "a proof was taken from another account's listener";
  expect_held_by_another_account(answer.error(), port);
}


// Attack: the Cell (a server of this account) answers the proof's request with a redirect to a path
// of its own origin and closes, and another account takes the port before the host follows it. The
// redirect's request goes out on a new connection: it is judged by that connection's ends like the
// first, so the token never reaches the other account and the refusal names it.
TEST_F(ReadinessProofTest, ARedirectFollowedToAPortThatChangedHandsIsJudgedOnItsOwnConnection) {
  auto probe = testing::ForeignListener::start(testing::foreign_test_uid, 0, "");
  if (!probe) GTEST_SKIP() << "needs root to listen as another account";
  (void)probe->stop();
  probe.reset();
  // Its connections share the port with the listener that takes it once it closes.
  auto cell = testing::LoopbackListener::open(0, 4);
  ASSERT_TRUE(cell) << cell.error();
  const std::uint16_t port = cell->port();
  config_.bind_port = port;
  install();
  leave_status();
  std::unique_ptr<testing::ForeignListener> other;
  std::string first_request;
  std::thread serving([&] {
    if (!testing::ready_within(cell->fd())) return;
    const int connection = ::accept4(cell->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    cell->close();
    if (connection < 0) return;
    char buffer[4096];
    while (first_request.find("\r\n\r\n") == std::string::npos && testing::ready_within(connection)) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      first_request.append(buffer, static_cast<std::size_t>(got));
    }
    // The port goes to another account before the redirect is answered.
    if (auto taken = testing::ForeignListener::start(testing::foreign_test_uid, port, "HTTP/1.0 200 OK\r\n\r\n{}"))
      other = std::make_unique<testing::ForeignListener>(std::move(*taken));
    const std::string redirect =
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(connection, redirect.data(), redirect.size());
    ::close(connection);
  });
  auto answer = request_cell_readiness_proof("m", "n");
  serving.join();
  ASSERT_NE(first_request.find(std::string(44, 'T')), std::string::npos) << "the Cell itself was not asked";
  ASSERT_TRUE(other != nullptr) << "the port could not be taken before the redirect";
  const std::string sent = other->stop();
  EXPECT_EQ(sent.find(std::string(44, 'T')), std::string::npos) << "the management token followed the redirect to "
                                                                   "another account's listener";
  EXPECT_EQ(sent, "") << "a request went out to another account's listener";
  ASSERT_FALSE(answer) << "a proof was taken from another account's listener";
  expect_held_by_another_account(answer.error(), port);
}


// Attack: a proxy named in the environment (every form libcurl reads) is never handed the request:
// the Cell's own connection is made and judged, and the proxy, another account's listener, is sent
// nothing.
TEST_F(ReadinessProofTest, AProxyNamedInTheEnvironmentIsNotSentTheToken) {
  auto proxy = testing::ForeignListener::start(testing::foreign_test_uid, 0, "HTTP/1.0 200 OK\r\n\r\n{}");
  if (!proxy) GTEST_SKIP() << "needs root to listen as another account";
  install();
  leave_status();
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy->port());
  cell_.enqueue("POST", std::string(kReadinessProofPath), ScriptedResponse::json(200, R"({"proof":{}})"));
  auto proof = [&] {
    const testing::ScopedEnv proxies[] = {{"http_proxy", address}, {"HTTP_PROXY", address}, {"ALL_PROXY", address},
                                          {"all_proxy", address},  {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
    return request_cell_readiness_proof("m", "n");
  }();
  EXPECT_EQ(proxy->stop(), "") << "the proxy was sent the request";
  ASSERT_TRUE(proof) << proof.error().text;
  EXPECT_EQ(cell_.request_count(), 1u);
}

}  // namespace
}  // namespace quelby::cell
