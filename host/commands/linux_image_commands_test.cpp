// The Linux guest image commands through the program's dispatcher, with the host daemon on the pipe.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "host/clients/coordinator.hpp"
#include "host/commands/command_bodies.hpp"
#include "host/commands/command_services.hpp"
#include "host/commands/dispatcher.hpp"
#include "host/common/company_setup.hpp"
#include "host/common/recording_app.hpp"
#include "host/computers/linux_image_progress.hpp"
#include "host/computers/linux_image_settings.hpp"
#include "host/foundation/error_text.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"

namespace quelby::commands {
namespace {

using namespace std::chrono_literals;
using Result = std::pair<bool, std::string>;

const std::string fresh_record =
    R"({"phase":"idle","operation":"install","receivedBytes":0,"totalBytes":0,"percent":0,"detail":"",)"
    R"("release":"","installedRelease":"","availableRelease":"","updateAvailable":false,"checkedAt":0,"blocked":""})";

class LinuxImageCommands : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    clients::reset_session_cache_for_testing();
    common::app_removing().store(false);
    computers::reset_setup_progress_for_testing();
    auto settings = computers::default_linux_image_settings();
    settings.pack.fetch_release = [this](const std::string&, const std::optional<std::string>&)
        -> std::expected<packs::RuntimePackRelease, std::string> {
      if (!release) return std::unexpected(std::string("catalog unreachable"));
      return *release;
    };
    settings.clock = &clock;
    scoped.emplace(std::move(settings));
    auto started = quelby::testing::PipeDaemon::start();
    ASSERT_TRUE(started) << started.error();
    daemon = std::move(*started);
    daemon->set_handler([this](const quelby::testing::RecordedRequest& request) {
      std::lock_guard lock(mutex);
      requests.push_back(request.method + " " + request.path + (request.body.empty() ? "" : " " + request.body));
      auto it = routes.find(request.method + " " + request.path);
      return it != routes.end() ? it->second : quelby::testing::http_answer(404, "{}", "Not Found");
    });
  }
  void TearDown() override {
    if (daemon) daemon->stop();
    common::app_removing().store(false);
    scoped.reset();
    MachineRootTest::TearDown();
  }

  void sign_in() { ASSERT_TRUE(clients::store_session_token(clients::default_service_url(), "tok")); }
  void route(const std::string& key, int status, const std::string& body) {
    std::lock_guard lock(mutex);
    routes[key] = quelby::testing::http_answer(status, body);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }

  Result call(const std::string& name, std::string args = "{}") {
    if (!dispatcher) dispatcher = std::make_unique<Dispatcher>(app, command_bodies(services));
    std::mutex done_mutex;
    std::condition_variable changed;
    std::optional<Result> got;
    Invocation invocation{name, Payload{std::move(args), false}, "main", [&](bool ok, std::string payload) {
                            std::lock_guard lock(done_mutex);
                            got = Result{ok, std::move(payload)};
                            changed.notify_all();
                          }};
    EXPECT_TRUE(dispatcher->invoke_handler(std::move(invocation))) << name;
    std::unique_lock lock(done_mutex);
    changed.wait_for(lock, 60s, [&] { return got.has_value(); });
    return got.value_or(Result{false, "<no answer>"});
  }

  CommandServices services;
  common::test::RecordingApp app;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<quelby::testing::PipeDaemon> daemon;
  std::optional<packs::RuntimePackRelease> release;
  platform::ManualClock clock;
  std::optional<computers::ScopedLinuxImageSettings> scoped;
  std::mutex mutex;
  std::map<std::string, std::string> routes;
  std::vector<std::string> requests;
};

TEST_F(LinuxImageCommands, FreshProcessAnswersTheDefaultRecord) {
  EXPECT_EQ(call("setup_linux_environment_status"), Result(true, fresh_record));
}

TEST_F(LinuxImageCommands, InstallAndRefreshStopAtThePlatformGate) {
  sign_in();
  const std::string gate = "Ubuntu Lume environments require Apple-Silicon macOS";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call("setup_install_linux_environment"), Result(false, gate));
    auto record = computers::linux_environment_status();
    EXPECT_EQ(record.operation, "install");
    EXPECT_EQ(record.phase, "error");
    EXPECT_EQ(record.percent, 0u);
    EXPECT_EQ(record.detail, gate);
  }
  computers::set_linux_image_stage("download");
  EXPECT_EQ(call("setup_refresh_linux_environment"), Result(false, gate));
  auto record = computers::linux_environment_status();
  EXPECT_EQ(record.operation, "refresh");
  EXPECT_EQ(record.phase, "error");
  EXPECT_EQ(record.blocked, "");
  EXPECT_EQ(computers::linux_image_stage(), "inspect");
  EXPECT_TRUE(computers::try_take_setup_permit());  // given back
  EXPECT_TRUE(seen().empty());
}

TEST_F(LinuxImageCommands, RefusalsWhenSignedOutOrBeingRemoved) {
  const std::string signed_out = foundation::tag_host_error_str("sign in first", "signed_out");
  EXPECT_EQ(call("setup_install_linux_environment"), Result(false, signed_out));
  EXPECT_EQ(call("setup_refresh_linux_environment"), Result(false, signed_out));
  EXPECT_EQ(call("setup_check_linux_environment_update"), Result(false, signed_out));
  EXPECT_EQ(call("linux_image_download_bytes"), Result(true, "null"));
  common::app_removing().store(true);
  EXPECT_EQ(call("setup_install_linux_environment"), Result(false, common::being_removed_error()));
  EXPECT_EQ(call("setup_refresh_linux_environment"), Result(false, common::being_removed_error()));
  EXPECT_EQ(computers::linux_environment_status().phase, "idle");
}

TEST_F(LinuxImageCommands, BusyWhileAnotherOperationHoldsThePermit) {
  sign_in();
  const std::string busy = "Ubuntu environment setup is already in progress";
  auto permit = computers::try_take_setup_permit();
  ASSERT_TRUE(permit);
  EXPECT_EQ(call("setup_install_linux_environment"), Result(false, busy));
  EXPECT_EQ(computers::linux_image_stage(), "inspect");
  EXPECT_EQ(call("setup_refresh_linux_environment"), Result(false, busy));
  EXPECT_EQ(computers::linux_image_stage(), "busy");
  EXPECT_EQ(call("remove_guest_environment", R"({"guestProfile":"ubuntu-26.04-arm64"})"), Result(false, busy));
  // Another profile goes straight to the host service, permit or not.
  route("POST /environments/macos-15/remove", 200, R"({"profiles":[]})");
  EXPECT_EQ(call("remove_guest_environment", R"({"guestProfile":"macos-15"})"), Result(true, R"({"profiles":[]})"));
  EXPECT_EQ(seen(), std::vector<std::string>{"POST /environments/macos-15/remove {}"});
  EXPECT_EQ(computers::linux_environment_status().phase, "idle");
}

TEST_F(LinuxImageCommands, RemovalThroughTheHostService) {
  const std::string profiles =
      R"({"profiles":[{"guest_profile":"ubuntu-26.04-arm64","template_name":"k2k-template-ubuntu-2604-arm64",)"
      R"("release":"26.04.1","sha256":"sha256:aa","qualified":true,"installed":true,"in_use":false,"removable":true,)"
      R"("catalog_sequence":3}]})";
  route("GET /environments", 200, profiles);
  route("POST /environments/ubuntu-26.04-arm64/remove", 200, R"({"profiles":[],"removed":true})");
  computers::set_progress("refresh", "error", 1, 2, 3, "old");
  EXPECT_EQ(call("remove_guest_environment", R"({"guestProfile":"ubuntu-26.04-arm64"})"),
            Result(true, R"({"profiles":[],"removed":true})"));
  EXPECT_EQ(seen(), (std::vector<std::string>{"GET /environments", "POST /environments/ubuntu-26.04-arm64/remove {}"}));
  auto record = computers::linux_environment_status();
  EXPECT_EQ(record.phase, "idle");
  EXPECT_EQ(record.operation, "install");
  EXPECT_EQ(record.detail, "");

  // A failed removal leaves the record as it was.
  computers::set_progress("refresh", "error", 1, 2, 3, "old");
  route("POST /environments/ubuntu-26.04-arm64/remove", 500, R"({"detail":"locked"})");
  auto failed = call("remove_guest_environment", R"({"guestProfile":"ubuntu-26.04-arm64"})");
  EXPECT_FALSE(failed.first);
  EXPECT_EQ(computers::linux_environment_status().detail, "old");
  EXPECT_TRUE(computers::try_take_setup_permit());
}

TEST_F(LinuxImageCommands, CheckAndDownloadSizeReadTheCatalog) {
  sign_in();
  route("GET /environments", 200,
        R"({"profiles":[{"guest_profile":"ubuntu-26.04-arm64","release":"26.04.1","sha256":"sha256:)" +
            std::string(64, 'a') + R"(","qualified":true,"catalog_sequence":3}]})");
  release = packs::RuntimePackRelease{"26.04.2", 4, std::string(64, 'b'), 0};
  auto checked = call("setup_check_linux_environment_update");
  ASSERT_TRUE(checked.first) << checked.second;
  auto record = nlohmann::json::parse(checked.second);
  EXPECT_EQ(record["installedRelease"], "26.04.1");
  EXPECT_EQ(record["availableRelease"], "26.04.2");
  EXPECT_EQ(record["updateAvailable"], true);
  EXPECT_EQ(record["checkedAt"], 1735689600);
  EXPECT_EQ(call("linux_image_download_bytes"), Result(true, "null"));
  release->archive_bytes = 123456789;
  EXPECT_EQ(call("linux_image_download_bytes"), Result(true, "123456789"));
  release.reset();
  EXPECT_EQ(call("linux_image_download_bytes"), Result(true, "null"));
  EXPECT_EQ(call("setup_check_linux_environment_update"), Result(false, "catalog unreachable"));
  EXPECT_EQ(computers::linux_image_stage(), "fetch_catalog");

  // A host-service answer without "profiles" records an empty installed release.
  release = packs::RuntimePackRelease{"26.04.2", 4, std::string(64, 'b'), 5};
  route("GET /environments", 200, "{}");
  auto empty = nlohmann::json::parse(call("setup_check_linux_environment_update").second);
  EXPECT_EQ(empty["installedRelease"], "");
  EXPECT_EQ(empty["updateAvailable"], false);
}

}  // namespace
}  // namespace quelby::commands
