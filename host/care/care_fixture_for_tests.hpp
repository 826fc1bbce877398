// What the IT care tests share: a machine root, the loopback coordinator, the host daemon's pipe
// served by a fake, and a host configuration with a registration.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/clients/coordinator.hpp"
#include "host/common/company_setup.hpp"
#include "host/foundation/messages.hpp"
#include "host/service/host_config.hpp"
#include "quelby/build_settings.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/shown_language.hpp"

namespace quelby::care::test {

inline constexpr std::string_view session = "session-token-1";

class CareTest : public quelby::testing::MachineRootTest {
 protected:
  quelby::testing::KeptShownLanguage shown_language_;
  void SetUp() override {
    MachineRootTest::SetUp();
    clients::reset_session_cache_for_testing();
    shown_language_.show("en");
    common::app_removing().store(false);
    auto started = quelby::testing::PipeDaemon::start();
    ASSERT_TRUE(started) << started.error();
    daemon = std::move(*started);
    daemon->set_handler([this](const quelby::testing::RecordedRequest& request) {
      std::lock_guard lock(answers_mutex);
      auto it = daemon_answers.find(request.method + " " + request.path);
      return it != daemon_answers.end() ? it->second : quelby::testing::http_answer(404, "{}");
    });
  }
  void TearDown() override {
    common::app_removing().store(false);
    daemon.reset();
    MachineRootTest::TearDown();
  }

  void answer(const std::string& route, std::string raw) {
    std::lock_guard lock(answers_mutex);
    daemon_answers[route] = std::move(raw);
  }
  std::string base() const { return coordinator.base_url(); }
  void sign_in() { ASSERT_TRUE(clients::store_session_token(base(), session)); }
  std::string api_key() const { return std::string(build::host_key_prefix) + "abc.def"; }
  // The per-user host configuration, private to the account as the reader requires.
  void register_host(const nlohmann::json& config) {
    auto path = service::host_daemon_config_path();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << config.dump();
    ::chmod(path.c_str(), 0600);
    ::chmod(path.parent_path().c_str(), 0700);
  }
  void register_host(std::string host_id = "host_abc") {
    register_host(nlohmann::json{{"host_id", host_id}, {"api_key", api_key()}});
  }
  std::vector<std::string> daemon_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : daemon->requests()) lines.push_back(r.method + " " + r.path);
    return lines;
  }

  quelby::testing::HttpServer coordinator;
  std::unique_ptr<quelby::testing::PipeDaemon> daemon;
  std::mutex answers_mutex;
  std::map<std::string, std::string> daemon_answers;
};

}  // namespace quelby::care::test
