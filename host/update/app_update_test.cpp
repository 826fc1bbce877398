#include "host/update/app_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "host/common/company_setup.hpp"
#include "host/common/recording_app.hpp"
#include "host/foundation/signals.hpp"
#include "host/update/update_for_tests.hpp"
#include "platform/known_folders.hpp"
#include "platform/machine_root.hpp"
#include "platform/windows_executable.hpp"
#include "quelby/build_settings.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/process_stores.hpp"
#include "testing/minisign_tool.hpp"
#include "testing/tls_front.hpp"

namespace quelby::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quelby::testing::HttpServer;
using quelby::testing::ScriptedResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using update_hold::Activity;

using test::download_route;
using test::manifest_route;

using TestApp = test::UpdateApp;

// Answers of the host daemon's activity, one per read; the last repeats.
class ScriptedActivity {
 public:
  explicit ScriptedActivity(std::vector<std::optional<Activity>> script) : script_(script.begin(), script.end()) {}
  std::optional<Activity> operator()() {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (script_.empty()) return std::nullopt;
    auto next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return next;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::optional<Activity>> script_;
  int reads_ = 0;
};

Activity busy(std::string name) { return test::busy_activity(std::move(name)); }

class AppUpdateTest : public quelby::testing::MachineRootTest {
  // The updates record their signals in the process's store, which each test reads from empty.
  quelby::testing::ScopedProcessStores stores_;

 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    coordinator_ = std::make_unique<test::FakeUpdateCoordinator>(root());
    marker_ = root() / "installer-ran";
    installer_ = platform::build_executable_image(
        {{"FileVersion", "1.4.0"}}, "#!/bin/sh\necho \"$@\" > '" + marker_.string() + ".part' && mv '" + marker_.string() + ".part' '" +
            marker_.string() + "'\n", 4096);
    AppUpdateConfig config = coordinator_->config("1.3.0");
    config.windows_build = [] { return std::optional<std::uint32_t>(26100); };
    config.clock = &clock_;
    config.read_activity = [this] { return (*activity_)(); };
    set_app_update_config(config);
    common::app_removing().store(false);
  }

  void TearDown() override {
    set_app_update_config(default_app_update_config());
    coordinator_.reset();
    MachineRootTest::TearDown();
  }

  void offer(const std::string& version, const std::string& signature, std::string platform = "windows-x86_64") {
    coordinator_->offer(version, signature, platform);
  }
  void offer_installer(const std::string& version = "1.4.0") { coordinator_->offer_installer(installer_, version); }

  fs::path staging() const {
    return *platform::known_folder_path(platform::KnownFolder::LocalAppData) / std::string(build::app_identifier) /
           "updates";
  }
  bool wait_for_marker() const {
    // The installer moves its marker in whole: once it is there, its line is in it.
    return quelby::testing::eventually([&] { return fs::exists(marker_); });
  }
  std::vector<std::string> signal_codes() const {
    std::vector<std::string> codes;
    std::lock_guard lock(foundation::signal_store_mutex());
    for (const auto& [key, signal] : foundation::signal_store().groups) codes.push_back(key);
    return codes;
  }
  bool has_signal(std::string_view code) const {
    for (const auto& key : signal_codes()) {
      if (key.find(code) != std::string::npos) return true;
    }
    return false;
  }
  static void clear_signals() {
    std::lock_guard lock(foundation::signal_store_mutex());
    foundation::signal_store().groups.clear();
  }
  bool nothing_staged() const {
    std::error_code ec;
    return !fs::exists(staging(), ec) || fs::is_empty(staging(), ec);
  }

  std::unique_ptr<test::FakeUpdateCoordinator> coordinator_;
  platform::ManualClock clock_;
  std::shared_ptr<ScriptedActivity> activity_ = std::make_shared<ScriptedActivity>(std::vector<std::optional<Activity>>{});
  std::string installer_;
  fs::path marker_;
  TestApp app_;
};

TEST_F(AppUpdateTest, InstallWalksCheckDownloadTurnStagingAndLaunch) {
  offer_installer();
  activity_ = std::make_shared<ScriptedActivity>(
      std::vector<std::optional<Activity>>{busy("Juniper"), busy("Juniper"), std::nullopt});

  auto answer = install_update(app_);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "null");
  EXPECT_FALSE(update_installing().load());
  EXPECT_EQ(app_.exits, std::vector<int>{0});

  // The manifest request: the endpoint's placeholders filled and the system's version header.
  auto requests = coordinator_->server.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, std::string(manifest_route) + "?target=windows&current_version=1.3.0");
  EXPECT_EQ(requests[0].header("X-Quelby-OS-Version"), "10.0.26100");
  EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");

  auto progress = app_.payloads(update_progress_event);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), R"({"downloaded":4096,"total":4096})");
  EXPECT_EQ(app_.payloads(update_waiting_event), (std::vector<std::string>{"\"Juniper\"", "\"Juniper\"", "\"\""}));
  EXPECT_TRUE(has_signal("host_app.update.waiting_for_turn"));

  ASSERT_TRUE(wait_for_marker());
  EXPECT_EQ(test::slurp(marker_), "/P /UPDATE /R\n");
  EXPECT_EQ(test::slurp(staging() / "Quelby-Host-1.4.0-setup.exe"), installer_);
}

TEST_F(AppUpdateTest, DownloadWithoutLengthReportsNullTotal) {
  offer_installer();
  ScriptedResponse chunked = ScriptedResponse::blob(installer_);
  chunked.chunked = true;
  coordinator_->server.set_default("GET", download_route, chunked);
  ASSERT_TRUE(install_update(app_).has_value());
  auto progress = app_.payloads(update_progress_event);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), R"({"downloaded":4096,"total":null})");
}

TEST_F(AppUpdateTest, CancelledTurnWritesNothing) {
  offer_installer();
  activity_ = std::make_shared<ScriptedActivity>(std::vector<std::optional<Activity>>{busy("Juniper")});
  platform::ManualClock waiting(platform::ManualClock::Mode::wait_for_advance);
  AppUpdateConfig config = app_update_config();
  config.clock = &waiting;
  set_app_update_config(config);

  auto running = std::async(std::launch::async, [this] { return install_update(app_); });
  ASSERT_TRUE(waiting.wait_for_sleepers(1, 60s));
  // A second install is refused while the first one waits.
  EXPECT_EQ(install_update(app_).error(), "An update is already being installed.");
  cancel_update_wait();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(running.get().error(), "The update was cancelled. [host_error:update_cancelled]");
  EXPECT_TRUE(nothing_staged());
  EXPECT_TRUE(app_.exits.empty());
  EXPECT_FALSE(update_installing().load());
  // No closing event after a cancel.
  EXPECT_EQ(app_.payloads(update_waiting_event), std::vector<std::string>{"\"Juniper\""});
}

TEST_F(AppUpdateTest, CheckOutcomes) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;  // empty: no update available
    bool logged;
  };
  const Case cases[] = {
      {"nothing newer", [&] { offer("1.3.0", "x"); }, "no update available", false},
      {"no entry for this platform", [&] { offer("1.4.0", "x", "darwin-aarch64"); }, "no update available", false},
      {"manifest missing", [&] { coordinator_->server.set_default("GET", manifest_route, ScriptedResponse::status_only(404)); },
       "update check failed: HTTP status client error (404 Not Found) for url (", false},
      {"server error", [&] { coordinator_->server.set_default("GET", manifest_route, ScriptedResponse::status_only(503)); },
       "update check failed: HTTP status server error (503 Service Unavailable)", true},
      {"not JSON", [&] { coordinator_->server.set_default("GET", manifest_route, ScriptedResponse::text(200, "<html>")); },
       "update check failed: the release manifest is not valid JSON", true},
      {"manifest too large",
       [&] { coordinator_->server.set_default("GET", manifest_route, ScriptedResponse::text(200, std::string((1 << 20) + 1, ' '))); },
       "update check failed: the manifest is larger than 1048576 bytes", true},
  };
  for (const auto& c : cases) {
    clear_signals();
    c.arrange();
    auto answer = install_update(app_);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_THAT(answer.error(), StartsWith(c.expected)) << c.name;
    EXPECT_EQ(has_signal("host_app.update.check_failed"), c.logged) << c.name;
    EXPECT_TRUE(nothing_staged()) << c.name;
  }
}

TEST_F(AppUpdateTest, ChecksAndFailedStepsAreNotedInTheUpdateReport) {
  struct Step {
    const char* name;
    std::function<void()> arrange;
    bool install;  // run the install instead of a check
    std::string check, offered_version, error;
    std::uint64_t checked_at, error_at;
  };
  const std::uint64_t start = 1800000000;
  const auto manifest_status = [&](int status) {
    return [&, status] { coordinator_->server.set_default("GET", manifest_route, ScriptedResponse::status_only(status)); };
  };
  // Each step runs 100 s after the one before; earlier values stay unless the step changes them.
  const Step steps[] = {
      {"an offer", [&] { offer_installer(); }, false, "offered", "1.4.0", "", start, 0},
      {"nothing newer keeps the last offer", [&] { offer("1.3.0", "x"); }, false, "up_to_date", "1.4.0", "",
       start + 100, 0},
      {"no release at all is no failure", manifest_status(404), false, "up_to_date", "1.4.0", "", start + 200, 0},
      {"a server error names its stage", manifest_status(503), false, "failed", "1.4.0", "check_fetch_manifest",
       start + 300, start + 300},
      {"a failed download names the install step and leaves the check alone",
       [&] {
         offer_installer();
         coordinator_->server.set_default("GET", download_route, ScriptedResponse::status_only(503));
       },
       true, "failed", "1.4.0", "install_download", start + 300, start + 400},
  };
  std::uint64_t now = start;
  for (const Step& step : steps) {
    clock_.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(now)));
    step.arrange();
    if (step.install) (void)install_update(app_);
    else (void)check_app_update(app_);
    const records::Report report = update_report();
    EXPECT_EQ(report.check, step.check) << step.name;
    EXPECT_EQ(report.offered_version, step.offered_version) << step.name;
    EXPECT_EQ(report.checked_at, step.checked_at) << step.name;
    if (!step.error.empty()) {
      EXPECT_EQ(report.error, step.error) << step.name;
      EXPECT_EQ(report.error_at, step.error_at) << step.name;
    }
    now += 100;
  }
}

TEST_F(AppUpdateTest, DownloadFailuresLeaveNothingOnDisk) {
  auto signed_with = [&](const std::string& comment) {
    return quelby::testing::base64_standard(coordinator_->minisign.sign_with_comment(installer_, comment));
  };
  const std::string good_signature = signed_with("timestamp:1\tversion:1.4.0");
  std::string tampered = installer_;
  tampered[2000] ^= 1;
  struct Case {
    const char* name;
    std::string signature;
    ScriptedResponse download;
    std::size_t limit;
    std::string expected;
  };
  ScriptedResponse oversized_chunked = ScriptedResponse::blob(installer_);
  oversized_chunked.chunked = true;
  const Case cases[] = {
      {"tampered", good_signature, ScriptedResponse::blob(tampered), 1 << 20, "update install failed: "},
      {"truncated", good_signature, ScriptedResponse::blob(installer_.substr(0, 3000)), 1 << 20,
       "update install failed: "},
      {"declared length over the cap", good_signature, ScriptedResponse::blob(installer_), 4000,
       "update install failed: the download is larger than 4000 bytes"},
      {"received bytes over the cap", good_signature, oversized_chunked, 4000,
       "update install failed: the download is larger than 4000 bytes"},
      {"stalled", good_signature, ScriptedResponse::silent(), 1 << 20,
       "update install failed: error sending request for url ("},
      {"status", good_signature, ScriptedResponse::status_only(503), 1 << 20,
       "update install failed: Download request failed with status: 503 Service Unavailable"},
      {"signed for another version", signed_with("timestamp:1\tversion:1.5.0"), ScriptedResponse::blob(installer_),
       1 << 20, "update install failed: the signature is for version 1.5.0, not the announced 1.4.0"},
      // A signature that names no version could be an older release's, offered as a newer one.
      {"signed without a version", signed_with("timestamp:1\tfile:setup.exe"), ScriptedResponse::blob(installer_),
       1 << 20, "update install failed: the signature names no version"},
      {"version only inside another field", signed_with("timestamp:1\tfile:version:1.4.0"),
       ScriptedResponse::blob(installer_), 1 << 20, "update install failed: the signature names no version"},
      {"empty version", signed_with("timestamp:1\tversion:"), ScriptedResponse::blob(installer_), 1 << 20,
       "update install failed: the signature is for version , not the announced 1.4.0"},
  };
  for (const auto& c : cases) {
    clear_signals();
    AppUpdateConfig config = app_update_config();
    config.download_limit = c.limit;
    // Only the stalled download is given a short room, which is what it tests; every other one is
    // given the program's own, so that a loaded machine's slow download is not read as a stall.
    if (std::string_view(c.name) == "stalled") config.download_total_limit = 1500ms;
    set_app_update_config(config);
    offer("1.4.0", c.signature);
    coordinator_->server.set_default("GET", download_route, c.download);
    auto answer = install_update(app_);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_THAT(answer.error(), StartsWith(c.expected)) << c.name;
    EXPECT_TRUE(has_signal("host_app.update.install_failed")) << c.name;
    EXPECT_TRUE(nothing_staged()) << c.name;
    EXPECT_FALSE(fs::exists(marker_)) << c.name;
    EXPECT_TRUE(app_.exits.empty()) << c.name;
  }
}

TEST_F(AppUpdateTest, RemovalAndElevationRefusal) {
  offer_installer();
  common::app_removing().store(true);
  EXPECT_EQ(install_update(app_).error(), "Quelby Host is being removed from this Mac. [host_error:removing]");
  EXPECT_EQ(coordinator_->server.request_count(), 0u);
  common::app_removing().store(false);

  std::ofstream(platform::stand_in_state_dir() / "elevation-prompt") << "decline";
  clear_signals();
  EXPECT_EQ(install_update(app_).error(),
            "Windows didn\u2019t get an administrator\u2019s approval, so the update wasn\u2019t installed.");
  EXPECT_FALSE(has_signal("host_app.update.install_failed"));
  EXPECT_TRUE(app_.exits.empty());
}

TEST_F(AppUpdateTest, StagedInstallerChecks) {
  EXPECT_EQ(check_staged_installer("1.4.0", "MZ" + std::string(1022, 'x'), std::nullopt).error(),
            "The downloaded update isn't a Windows installer, so it wasn't run.");
  EXPECT_EQ(check_staged_installer("1.4.0", std::string(2000, 'x'), std::nullopt).error(),
            "The downloaded update isn't a Windows installer, so it wasn't run.");
  // Left-overs are removed; a folder stays and does not stop the update.
  fs::create_directories(staging() / "kept-folder");
  test::spit(staging() / "Quelby-Host-1.0.0-setup.exe", "old");
  ASSERT_TRUE(check_staged_installer("1.4.0", installer_, std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(staging() / "Quelby-Host-1.0.0-setup.exe"));
  EXPECT_TRUE(fs::is_directory(staging() / "kept-folder"));
  ASSERT_TRUE(wait_for_marker());

  // Not an image the system can start: the launch fails after staging and is recorded.
  clear_signals();
  auto not_runnable = check_staged_installer("1.4.1", "MZ" + std::string(2000, 'x'), std::nullopt);
  EXPECT_THAT(not_runnable.error(), StartsWith("The update installer couldn't start ("));
  EXPECT_TRUE(has_signal("host_app.update.install_failed"));
}

TEST(StagedInstallerName, KeepsOnlySafeCharacters) {
  EXPECT_EQ(staged_installer_name("1.4.2"), "Quelby-Host-1.4.2-setup.exe");
  EXPECT_EQ(staged_installer_name("1.4.2 beta/3"), "Quelby-Host-1.4.2beta3-setup.exe");
  EXPECT_EQ(staged_installer_name(""), "Quelby-Host-update-setup.exe");
  EXPECT_EQ(staged_installer_name("///"), "Quelby-Host-update-setup.exe");
  EXPECT_EQ(staged_installer_name(std::string(100, '7')), "Quelby-Host-" + std::string(64, '7') + "-setup.exe");
}

TEST(UpdaterErrors, ClassificationAndNoRelease) {
  using K = UpdaterError::Kind;
  const UpdaterError download_503{K::download_text, "Download request failed with status: 503 Service Unavailable", 503};
  EXPECT_EQ(classify_updater_error(download_503, UpdatePhase::install), (nlohmann::json{{"stage", "download"}, {"http_status", 503}}));
  EXPECT_EQ(classify_updater_error(download_503, UpdatePhase::check),
            (nlohmann::json{{"stage", "fetch_manifest"}, {"http_status", 503}}));
  const UpdaterError signature{K::signature, "signature mismatch", std::nullopt};
  EXPECT_EQ(classify_updater_error(signature, UpdatePhase::check)["stage"], "verify_signature");
  EXPECT_EQ(classify_updater_error(signature, UpdatePhase::install)["stage"], "verify_signature");
  EXPECT_EQ(classify_updater_error({K::insecure_transport, "", {}}, UpdatePhase::install)["stage"], "prepare_request");
  EXPECT_EQ(classify_updater_error({K::io, "", {}}, UpdatePhase::install)["stage"], "install");
  EXPECT_EQ(classify_updater_error({K::http_other, "", {}}, UpdatePhase::check)["stage"], "fetch_manifest");

  EXPECT_TRUE(is_no_release_error({K::http_status, "HTTP status client error (404 Not Found)", 404}));
  EXPECT_TRUE(is_no_release_error({K::release_not_found, "no release was found at the endpoint", {}}));
  EXPECT_FALSE(is_no_release_error({K::release_not_found, "Could not fetch a valid release JSON from the remote", {}}));
  EXPECT_TRUE(is_no_release_error({K::http_status, "Release NOT FOUND", 410}));
  // A TLS failure whose text says "not found" is still a failure.
  EXPECT_FALSE(is_no_release_error({K::http_other, "error sending request: certificate not found", {}}));

  // The address a failure quotes is where the request went, not how it failed: a server error from
  // a port or host that holds "404" is still a failure, and a 404 is no release wherever it came from.
  struct Case {
    std::string address;
    std::uint16_t status;
    std::string words;
    bool no_release;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:40404", 503, "server error (503 Service Unavailable)", false},
      {"https://127.0.0.1:34045", 500, "server error (500 Internal Server Error)", false},
      {"https://mirror404.example", 502, "server error (502 Bad Gateway)", false},
      {"https://127.0.0.1:40404", 404, "client error (404 Not Found)", true},
      {"https://127.0.0.1:8443", 404, "client error (404 Not Found)", true},
  };
  for (const auto& c : cases) {
    const UpdaterError error{K::http_status, "HTTP status " + c.words + " for url (" + c.address + ")", c.status,
                             c.address};
    EXPECT_EQ(is_no_release_error(error), c.no_release) << error.text;
  }
}

// The fake's port is the kernel's choice and may hold "404": the no-release judgement leaves the
// quoted address out, so it needs the address the updater quoted, exactly.
TEST_F(AppUpdateTest, AServerErrorNamesItsAddressApartFromItsWords) {
  coordinator_->server.set_default("GET", manifest_route, ScriptedResponse::status_only(503));
  auto updater = build_app_updater(app_);
  ASSERT_TRUE(updater.has_value()) << updater.error();
  auto checked = updater->check();
  ASSERT_FALSE(checked.has_value());
  const UpdaterError& error = checked.error();
  EXPECT_EQ(error.address, coordinator_->front->base_url());
  EXPECT_EQ(error.text, "HTTP status server error (503 Service Unavailable) for url (" + error.address + ")");
  EXPECT_FALSE(is_no_release_error(error));
}

TEST_F(AppUpdateTest, CheckForUpdateAnswers) {
  offer_installer();
  auto offered = check_app_update(app_);
  ASSERT_TRUE(offered.has_value()) << offered.error();
  EXPECT_EQ(records::update_check_result_to_json(*offered),
            R"({"available":true,"currentVersion":"1.3.0","latestVersion":"1.4.0","notes":"Fixes.","macosRequired":null})");
  // Without a known build number no version header is sent, and the check still runs.
  AppUpdateConfig config = app_update_config();
  config.windows_build = [] { return std::optional<std::uint32_t>(); };
  set_app_update_config(config);
  coordinator_->server.clear_requests();
  offer("1.3.0", "x");
  auto current = check_app_update(app_);
  ASSERT_TRUE(current.has_value());
  EXPECT_FALSE(current->available);
  EXPECT_FALSE(coordinator_->server.requests().at(0).header("X-Quelby-OS-Version").has_value());
}

}  // namespace
}  // namespace quelby::update

namespace quelby::update {
namespace {

TEST_F(AppUpdateTest, UpdaterThatCannotBeBuiltAndInstallersThatAreNone) {
  // The updater cannot be built: its own text, unchanged and not logged.
  AppUpdateConfig config = app_update_config();
  const AppUpdateConfig good = config;
  config.service_url = "http://127.0.0.1:1";
  set_app_update_config(config);
  clear_signals();
  EXPECT_EQ(install_update(app_).error(), "The configured updater endpoint must use a secure protocol like `https`.");
  config = good;
  config.pubkey = "not a key";
  set_app_update_config(config);
  EXPECT_THAT(install_update(app_).error(), StartsWith("load updater public key: "));
  EXPECT_TRUE(signal_codes().empty());
  set_app_update_config(good);

  // A signed download that is no Windows installer: the staged installer's message, unchanged.
  const std::string text(4096, 't');
  coordinator_->offer_installer(text);
  EXPECT_EQ(install_update(app_).error(), "The downloaded update isn't a Windows installer, so it wasn't run.");
  EXPECT_TRUE(nothing_staged());
  EXPECT_TRUE(app_.exits.empty());
}

}  // namespace
}  // namespace quelby::update
