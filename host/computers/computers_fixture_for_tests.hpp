// Test support: a host daemon on the pipe answering by route, a coordinator on 127.0.0.1, a signed
// in session and a manual monotonic clock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/clients/agent_calls.hpp"
#include "host/clients/coordinator.hpp"
#include "host/clients/poll_guard.hpp"
#include "host/common/recording_app.hpp"
#include "host/computers/agent_computer_list.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"

namespace quelby::computers::test {

using quelby::testing::http_answer;
using quelby::testing::HttpServer;
using quelby::testing::PipeDaemon;
using quelby::testing::ScriptedResponse;

// One daemon record with all 13 keys it sends.
inline nlohmann::json daemon_vm(std::string name, nlohmann::json agent = nullptr, nlohmann::json vnc = nullptr) {
  // The role is "agent" whatever the name, and agent and vnc default to null, as for a computer
  // with no agent assigned.
  return {{"name", name},         {"vm_state", "running"},  {"agent_name", agent}, {"agent_display_name", nullptr},
          {"guest_profile", "macos"}, {"vnc_url", vnc},     {"error", nullptr},    {"assigned_agent_name", nullptr},
          {"setup_failure", nullptr}, {"activity", "idle"}, {"managed", true},     {"owner_host_id", nullptr},
          {"role", "agent"}};
}

// Base of the tests in this folder that need a daemon and a coordinator. The daemon answers from
// the routes map, which a test may change at any time; a later answer for the same route replaces
// the earlier one.
class ComputersTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // These caches outlive a test, so what an earlier test in the same process left would
    // otherwise change the request counts of this one.
    clients::reset_session_cache_for_testing();
    clients::reset_poll_state();
    clients::reset_agents_cache();
    reset_host_agents_cache();
    auto started = PipeDaemon::start({});
    // A failure here leaves SetUp early with daemon still null. GoogleTest runs TearDown all the
    // same, hence the null check there.
    ASSERT_TRUE(started) << started.error();
    daemon = std::move(*started);
    daemon->set_handler([this](const quelby::testing::RecordedRequest& request) { return route(request); });
    answer("GET /info", 200, R"({"host_id":"host_1"})");
    answer("GET /healthz", 200, R"({"ok":true})");
  }
  void TearDown() override {
    // The handler uses this fixture's mutex and routes, which are destroyed before daemon, so the
    // daemon has to stop while they still exist.
    if (daemon) daemon->stop();
    MachineRootTest::TearDown();
  }

  void answer(const std::string& route, int status, std::string body) {
    std::lock_guard lock(mutex);
    routes[route] = http_answer(status, body);
  }
  void set_vms(const nlohmann::json& vms) { answer("GET /vms", 200, nlohmann::json{{"vms", vms}}.dump()); }
  std::string route(const quelby::testing::RecordedRequest& request) {
    std::lock_guard lock(mutex);
    // Method and path must match exactly, as in "GET /vms". A request no test scripted gets a 404,
    // so a wrong route shows up as a daemon error.
    auto it = routes.find(request.method + " " + request.path);
    return it != routes.end() ? it->second : http_answer(404, "{}", "Not Found");
  }
  std::vector<std::string> daemon_paths() const {
    std::vector<std::string> out;
    for (const auto& request : daemon->requests()) out.push_back(request.method + " " + request.path);
    return out;
  }
  // Counts by path alone, whatever the method.
  std::size_t coordinator_count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& request : coordinator.requests())
      if (request.path == path) ++n;
    return n;
  }
  // ASSERT_TRUE leaves only this helper, not the test that called it.
  void sign_in() { ASSERT_TRUE(clients::store_session_token(coordinator.base_url(), "tok")); }

  // The lambdas read the fixture on each call, so a change to clock counts from the next read on.
  // They hold this and must not outlive the fixture.
  ListSources list_sources() {
    ListSources sources;
    sources.base_url = [this] { return coordinator.base_url(); };
    sources.now = [this] { return clock; };
    return sources;
  }

  std::unique_ptr<PipeDaemon> daemon;
  HttpServer coordinator;
  common::test::RecordingApp app;
  clients::MonoTime clock = std::chrono::steady_clock::now();
  std::mutex mutex;
  std::map<std::string, std::string> routes;
};

}  // namespace quelby::computers::test
