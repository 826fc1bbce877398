// Test support: a host daemon on the pipe answering by route, a coordinator on 127.0.0.1 with the
// session of this test, and the per-user host configuration.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/clients/coordinator.hpp"
#include "host/clients/poll_guard.hpp"
#include "host/common/company_setup.hpp"
#include "host/network/host_status.hpp"
#include "host/network/private_network.hpp"
#include "host/service/host_config.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"

namespace quelby::network::test {

using quelby::testing::http_answer;
using quelby::testing::HttpServer;
using quelby::testing::PipeDaemon;
using quelby::testing::ScriptedResponse;

// Gives a test a pipe daemon that answers from a route table, a local coordinator, and a clean
// start for process-wide state that would otherwise leak between tests. SetUp clears the session
// cache, poll state, remembered overlay confirmation, recorded ownership and the app-removing flag
// before the daemon starts. Tests then fill routes through answer(), which the daemon's handler
// reads through route() under the same mutex. The call lists let a test check what was asked of
// either server.
class NetworkTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    clients::reset_session_cache_for_testing();
    clients::reset_poll_state();
    reset_overlay_confirmation_for_testing();
    reset_recorded_ownership_for_testing();
    common::app_removing().store(false);
    start_daemon();
  }
  void TearDown() override {
    // The pointer is null when start_daemon() failed, because its ASSERT leaves only that helper
    // and not SetUp. The handler holds this, and routes and mutex are destroyed before daemon, so
    // the stop belongs here rather than in the destructor.
    if (daemon) daemon->stop();
    coordinator.stop();
    MachineRootTest::TearDown();
  }

  void start_daemon() {
    auto started = PipeDaemon::start({});
    ASSERT_TRUE(started) << started.error();
    daemon = std::move(*started);
    daemon->set_handler([this](const quelby::testing::RecordedRequest& request) { return route(request); });
  }

  // The daemon's answer to "<METHOD> <path>"; 404 for a route not set.
  void answer(const std::string& route, int status, std::string body) {
    // A test may change a route while the daemon is answering, so both sides take the lock.
    // Setting the same route again replaces the earlier answer.
    std::lock_guard lock(mutex);
    routes[route] = http_answer(status, body);
  }
  std::string route(const quelby::testing::RecordedRequest& request) {
    std::lock_guard lock(mutex);
    // The match is exact: method, one space, path, as in "GET /status".
    auto it = routes.find(request.method + " " + request.path);
    return it != routes.end() ? it->second : http_answer(404, "{}", "Not Found");
  }
  std::vector<std::string> daemon_calls() const {
    std::vector<std::string> out;
    for (const auto& request : daemon->requests()) out.push_back(request.method + " " + request.path);
    return out;
  }
  std::vector<std::string> coordinator_calls() const {
    std::vector<std::string> out;
    for (const auto& request : coordinator.requests()) out.push_back(request.method + " " + request.path);
    return out;
  }
  std::string base() const { return coordinator.base_url(); }
  // The token is stored under base(), so code under test finds it only when it asks for the same
  // base URL.
  void sign_in() { ASSERT_TRUE(clients::store_session_token(base(), "tok")); }

  void configure(const nlohmann::json& config) {
    ASSERT_TRUE(service::write_config_object(service::host_daemon_config_path(), config.get<service::ConfigObject>()));
  }

  std::unique_ptr<PipeDaemon> daemon;
  HttpServer coordinator;
  mutable std::mutex mutex;
  std::map<std::string, std::string> routes;
};

}  // namespace quelby::network::test
