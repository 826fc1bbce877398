// The real desktop application on a private Xvfb display, its page loaded from the asset table,
// against the project's loopback fakes: the coordinator (plain, and over TLS for updates and
// backups), the host daemon, a running Cell supervisor over the Cell runtime stand-in, the Cell's
// management interface and the object store. The page starts a long action (a voice install, an
// update download, a hosted backup) and the test watches its progress and result being drawn.
// GTK keeps its first display for the process: the tests share the program's owner's screen.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/cell/hosted_backup.hpp"
#include "host/cell/hosted_backup_for_tests.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/clients/coordinator.hpp"
#include "host/foundation/messages.hpp"
#include "host/packs/voice_runtime.hpp"
#include "host/packs/end_to_end/voice_end_to_end_for_tests.hpp"
#include "host/packs/voice_for_tests.hpp"
#include "host/records/host_status.hpp"
#include "host/shell/command_dispatch.hpp"
#include "host/shell/desktop_app.hpp"
#include "host/shell/gtk_shell.hpp"
#include "host/shell/end_to_end/interface_window_for_tests.hpp"
#include "host/shell/test_page.hpp"
#include "host/update/update_for_tests.hpp"
#include "platform/machine_root.hpp"
#include "platform/process.hpp"
#include "platform/windows_executable.hpp"
#include "testing/http_server.hpp"
#include "testing/minisign_tool.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/private_display.hpp"
#include "testing/tls_front.hpp"
#include "testing/eventually.hpp"

namespace quelby::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A step of a fake that stands still until the test has seen the page draw it, however slow the
// machine; bounded, so that a fake left holding by a failed test still lets go.
class HeldStep {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    released_changed_.wait_for(lock, 2 * test_support::page_wait_limit, [this] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
};

// Serves one body to each connection, its first half at once and the rest only once released, so
// a download stands still half way until the page has drawn it there.
class HalfHeldDownload {
 public:
  explicit HalfHeldDownload(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the held download could not listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~HalfHeldDownload() {
    hold_.release();
    thread_.request_stop();
    ::shutdown(listener_, SHUT_RDWR);
    thread_ = {};
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  void release() { hold_.release(); }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        auto got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      const std::size_t half = body_.size() / 2;
      send_all(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_.substr(0, half));
      hold_.wait();
      send_all(connection, body_.substr(half));
      ::close(connection);
    }
  }
  static void send_all(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
      auto sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  std::string body_;
  HeldStep hold_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// The host status the lead's collection gives once every source is wired, for a signed-in owner.
records::HostStatus signed_in_status(const std::string& base_url) {
  records::HostStatus status;
  status.base_url = base_url;
  status.email = "owner@example.com";
  status.signed_in = true;
  status.daemon_running = true;
  status.host_id = "host_1";
  status.enrollment = "mine";
  status.computer_name = "desk-7";
  return status;
}

class InterfaceLongActionTest : public cell::test_support::StandInCellTest {
 protected:
  void SetUp() override {
    StandInCellTest::SetUp();
    if (!test_support::InterfaceWindow::can_start_display()) GTEST_SKIP() << "Xephyr is not installed";
    ASSERT_TRUE(window_.start_display()) << "the owner's screen did not start";
    saved_ = packs::voice_services();
    config_ = base_config();
    install_runtime("cell-1.0", cell::test_support::kRevisionA, "ready-after-ms 100\n");
    packs::test_support::spit(cells_root() / "runtimes" / "cell-1.0" / "app" / "coordinator" / "voice_setup.py", "#\n");
    prepare(config_);
    packs::test_support::serve_voice_pack(coordinator_, tool_, config_.generation);
    auto daemon = quelby::testing::PipeDaemon::start({.answer = quelby::testing::http_answer(200, R"({"host_id":"host_1"})")});
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(*daemon);
    ASSERT_TRUE(clients::store_session_token(coordinator_.base_url(), "sess_1"));

    auto& s = packs::voice_services();
    s.service_url = [this] { return coordinator_.base_url(); };
    s.session_token = [](std::string_view) { return std::optional<std::string>("sess_1"); };
    // The install asks for room the test never uses: the machine's own free disk and memory must
    // not decide whether the page gets to draw the download.
    s.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(100ull << 30); };
    s.physical_memory = [] { return std::optional<std::uint64_t>(32ull << 30); };
    s.download = [this](std::string_view base, const std::string& token, const fs::path& folder,
                        const packs::ProgressCallback& progress) -> std::expected<packs::DownloadedPack, std::string> {
      if (progress && *progress) (*progress)(2, 5);
      voice_download_hold_.wait();
      auto pack = packs::download_runtime_pack_with_retries(base, token, packs::voice_pack, std::nullopt, folder,
                                                            tool_.public_key_line(), progress, nullptr);
      if (!pack) return std::unexpected(foundation::localize_message(std::move(pack.error())));
      return std::move(*pack);
    };
  }

  void TearDown() override {
    voice_download_hold_.release();
    update::set_app_update_config(update::default_app_update_config());
    window_.stop();
    if (supervisor_.pid() > 0) {
      (void)supervisor_.kill(SIGKILL);
      (void)supervisor_.wait_for(quelby::testing::eventually_limit);
    }
    daemon_.reset();
    packs::voice_services() = saved_;
    StandInCellTest::TearDown();
  }

  void start_supervisor() {
    auto process = packs::test_support::start_cell_supervisor_program(cells_root(), root() / "supervisor.out");
    ASSERT_TRUE(process) << process.error();
    supervisor_ = std::move(*process);
  }

  // The host status the lead's collection gives once every source is wired; the voice member is
  // the installer's own status, read afresh on every call.
  commands::CommandServices services() {
    commands::CommandServices s;
    s.service_url = [this] { return coordinator_.base_url(); };
    s.collect_host_status = [this](common::AppHandle&) {
      records::HostStatus status = signed_in_status(coordinator_.base_url());
      if (auto voice = records::WrittenJson::from_text(packs::voice_status_json(packs::voice_status()))) status.voice = *voice;
      return status;
    };
    return s;
  }

  void start_app() { window_.start_app(services()); }
  std::string eval(const std::string& script) { return window_.eval(script); }
  bool wait_for(const std::string& expression, const std::string& expected) { return window_.wait_for(expression, expected); }

  test_support::InterfaceWindow window_;
  records::CellSupervisorConfig config_;
  quelby::testing::MinisignTool tool_;
  quelby::testing::HttpServer coordinator_;
  std::unique_ptr<quelby::testing::PipeDaemon> daemon_;
  platform::Process supervisor_;
  packs::VoiceServices saved_;
  HeldStep voice_download_hold_;
  // The voice install serves its bundle on ports of this program's own, not the fixed ones.
  packs::test_support::MovedVoicePorts moved_ports_;
};

TEST_F(InterfaceLongActionTest, VoiceInstallFromThePageDrawsItsProgress) {
  ASSERT_NO_FATAL_FAILURE(start_supervisor());
  ASSERT_TRUE(wait_status([](const auto& s) { return s.state == "ready"; })) << packs::test_support::slurp(root() / "supervisor.out");
  ASSERT_NO_FATAL_FAILURE(start_app());
  ASSERT_NO_FATAL_FAILURE(window_.open("packs"));
  ASSERT_TRUE(window_.click_when_ready("document.querySelector('[data-card=voice] button.primary')"))
      << eval("document.querySelector('main').innerHTML") << eval("JSON.stringify(window.__errors)");

  ASSERT_TRUE(wait_for("(document.querySelector('[data-card=voice] [data-testid=progress]') || {}).textContent || ''",
                       "\"40%\""))
      << eval("document.querySelector('[data-card=voice]').textContent") << eval("JSON.stringify(window.__errors)");
  EXPECT_EQ(eval("document.querySelector('[data-card=voice] progress').value"), "40");
  window_.screenshot("interface-voice-downloading.png");
  voice_download_hold_.release();

  // The install ends with the voice ready and the offer to remove it.
  ASSERT_TRUE(wait_for("!!document.querySelector('[data-card=voice] button.danger')", "true"))
      << eval("document.querySelector('[data-card=voice]').textContent");
  EXPECT_EQ(eval("!!document.querySelector('[data-testid=area-failure]')"), "false");
  EXPECT_EQ(eval("window.__violations.length"), "0");
  window_.screenshot("interface-voice-ready.png");
}

// The update offered by the loopback coordinator over TLS, signed with its minisign key; the
// installer comes from a second TLS front that holds it half way, and the elevation stand-in
// declines, so nothing is started.
TEST_F(InterfaceLongActionTest, UpdateDownloadFromThePageDrawsItsProgress) {
  fs::create_directories(root() / "update-coordinator");
  update::test::FakeUpdateCoordinator coordinator(root() / "update-coordinator");
  const fs::path marker = root() / "installer-ran";
  const std::string installer = platform::build_executable_image(
      {{"FileVersion", "1.4.0"}}, "#!/bin/sh\necho \"$@\" > '" + marker.string() + "'\n", 64 * 1024);
  HalfHeldDownload held(installer);
  auto front = quelby::testing::TlsFront::start(
      {coordinator.ca_file, root() / "update-coordinator" / "server.pem", root() / "update-coordinator" / "server-key.pem"},
      held.port());
  ASSERT_TRUE(front) << front.error();
  nlohmann::json manifest = {
      {"version", "1.4.0"},
      {"notes", "Fixes."},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms",
       {{"windows-x86_64",
         {{"url", (*front)->base_url() + "/download/setup.exe"},
          {"signature", quelby::testing::base64_standard(coordinator.minisign.sign_with_comment(
                            installer, "timestamp:1700000000\tversion:1.4.0"))}}}}}};
  coordinator.server.set_default("GET", update::test::manifest_route,
                                 quelby::testing::ScriptedResponse::json(200, manifest.dump()));
  update::AppUpdateConfig config = coordinator.config("1.3.0");
  config.windows_build = [] { return std::optional<std::uint32_t>(26100); };
  config.read_activity = [] { return std::optional<update::update_hold::Activity>(); };
  config.download_total_limit = 60s;
  update::set_app_update_config(config);
  std::ofstream(platform::stand_in_state_dir() / "elevation-prompt") << "decline";

  ASSERT_NO_FATAL_FAILURE(start_app());
  ASSERT_NO_FATAL_FAILURE(window_.open("updates"));
  // Opening the area asks the coordinator; the offer is drawn with its install button.
  ASSERT_TRUE(wait_for("!!document.querySelector('[data-card=updates] button.primary')", "true"))
      << eval("document.querySelector('main').innerHTML");
  EXPECT_EQ(eval("document.querySelector('[data-testid=update-offered]').textContent.includes('1.4.0')"), "true");
  ASSERT_TRUE(window_.click_when_ready("document.querySelector('[data-card=updates] button.primary')"));

  ASSERT_TRUE(wait_for("((document.querySelector('[data-card=updates] [data-testid=progress]') || {}).textContent || '')"
                       ".startsWith('50%')",
                       "true"))
      << eval("document.querySelector('[data-card=updates]').textContent");
  EXPECT_EQ(eval("document.querySelector('[data-card=updates] progress').value"), "50");
  window_.screenshot("interface-update-downloading.png");
  held.release();

  // The download completes and verifies; the owner's refusal at the elevation prompt is drawn in
  // the host's words and nothing was started.
  ASSERT_TRUE(wait_for("!!document.querySelector('[data-testid=area-failure]')", "true"))
      << eval("document.querySelector('[data-card=updates]').textContent");
  EXPECT_EQ(eval("document.querySelector('[data-testid=area-failure]').textContent.includes('approval')"), "true");
  EXPECT_EQ(eval("document.querySelector('[data-testid=area-failure]').textContent.includes('host_error')"), "false");
  EXPECT_EQ(eval("!!document.querySelector('[data-card=updates] [data-testid=progress]')"), "false");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(eval("window.__violations.length"), "0");
  window_.screenshot("interface-update-declined.png");
}

// Every area draws from the real commands (what the fakes cannot answer is said as such) under the
// production policy, with no outside origin.
TEST_F(InterfaceLongActionTest, EveryAreaDrawsUnderTheProductionPolicy) {
  ASSERT_NO_FATAL_FAILURE(start_app());
  for (const std::string area : {"updates", "cell", "packs", "agents", "care", "computers", "diagnostics", "uninstall"}) {
    EXPECT_NO_FATAL_FAILURE(window_.open(area));
    test_support::pump_for(300ms);
    window_.screenshot("interface-area-" + area + ".png");
  }
  EXPECT_EQ(eval("window.__violations.length"), "0");
  // Everything the page loaded came from its own origin.
  EXPECT_EQ(eval("performance.getEntriesByType('resource').filter(e => new URL(e.name).origin !== location.origin).length"), "0");
}

// A signed-in owner's Cell with its configuration and secrets, its management interface, the
// object store and the coordinator as loopback fakes (the store and coordinator over TLS).
class InterfaceBackupTest : public cell::test_support::BackupFakesTest {
 protected:
  static constexpr const char* backup_id = "cellbackup_0123456789abcdefghijklmnopqrstuv";
  static constexpr std::uint64_t export_size = 2 * 1024 * 1024 + 5;

  void SetUp() override {
    cell::test_support::BackupFakesTest::SetUp();
    if (!test_support::InterfaceWindow::can_start_display()) GTEST_SKIP() << "Xephyr is not installed";
    ASSERT_TRUE(window_.start_display()) << "the owner's screen did not start";
    sign_in();
    // The export stands still before its answer, so the page meets the backup while it runs.
    cell.set([this](const cell::test_support::StreamedRequest& r) {
      if (r.path != cell::kBackupExportPath) return cell::test_support::StreamedReply::json(404, "{}");
      export_hold_.wait();
      return cell::test_support::StreamedReply::generated_bytes(export_size, 7, true);
    });
    coordinator.set([this](const cell::test_support::StreamedRequest& r) {
      if (r.method == "POST" && r.path == "/me/cell-backups") {
        nlohmann::json prepared = {{"backupId", backup_id},
                                   {"uploadUrl", store_url() + "/bucket/object?sig=1"},
                                   {"uploadHeaders", {{"Content-Type", "application/octet-stream"}}}};
        return cell::test_support::StreamedReply::json(200, prepared.dump());
      }
      if (r.method == "POST" && r.path == std::string("/me/cell-backups/") + backup_id + "/complete")
        return cell::test_support::StreamedReply::json(200, "{}");
      return cell::test_support::StreamedReply::json(404, "{}");
    });
    store.set([](const cell::test_support::StreamedRequest&) { return cell::test_support::StreamedReply::json(200, ""); });
  }
  void TearDown() override {
    export_hold_.release();
    window_.stop();
    cell::test_support::BackupFakesTest::TearDown();
  }

  // The hosted backup bodies against this test's coordinator (the shell's own use the built-in one).
  commands::CommandServices services() {
    commands::CommandServices s;
    s.service_url = [this] { return base(); };
    s.collect_host_status = [this](common::AppHandle&) { return signed_in_status(base()); };
    s.feature_bodies["cell_backup_create_hosted"] = [this](commands::CommandCall&) -> commands::Answer {
      return cell::cell_backup_create_hosted(base());
    };
    return s;
  }

  test_support::InterfaceWindow window_;
  HeldStep export_hold_;
};

TEST_F(InterfaceBackupTest, HostedBackupFromThePageDrawsItsRunAndResult) {
  ASSERT_NO_FATAL_FAILURE(window_.start_app(services()));
  ASSERT_NO_FATAL_FAILURE(window_.open("cell"));
  ASSERT_TRUE(window_.click_when_ready("document.querySelector('[data-card=backup] button.primary')"))
      << window_.eval("document.querySelector('main').innerHTML");

  ASSERT_TRUE(window_.wait_for("!!document.querySelector('[data-card=backup] [data-testid=backup-running]')", "true"));
  EXPECT_EQ(window_.eval("document.querySelector('[data-card=backup] button.primary').disabled"), "true");
  // No backup exists yet, so no size is drawn for one.
  EXPECT_EQ(window_.eval("document.querySelector('[data-card=backup]').textContent.includes('Size')"), "false");
  window_.screenshot("interface-backup-running.png");
  export_hold_.release();

  // The export was uploaded whole, and the page draws the verified backup once it is checked.
  ASSERT_TRUE(window_.wait_for("!!document.querySelector('[data-card=backup] [data-testid=backup-running]')", "false"))
      << window_.eval("document.querySelector('[data-card=backup]').textContent");
  ASSERT_EQ(store.requests().size(), 1u);
  EXPECT_EQ(store.requests()[0].body_size, export_size);
  EXPECT_EQ(window_.eval("!!document.querySelector('[data-testid=area-failure]')"), "false")
      << window_.eval("document.querySelector('[data-testid=area-failure]').textContent");
  EXPECT_EQ(window_.eval("document.querySelector('[data-card=backup] button.primary').disabled"), "false");
  window_.screenshot("interface-backup-verified.png");
  EXPECT_EQ(window_.eval("document.querySelector('[data-testid=backup-state]').textContent"), "\"Backed up\"");
  EXPECT_EQ(window_.eval("document.querySelector('[data-card=backup]').textContent.includes('2.1 MB')"), "true");
  EXPECT_EQ(window_.eval("window.__violations.length"), "0");
}

}  // namespace
}  // namespace quelby::shell
