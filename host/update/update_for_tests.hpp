// Test support shared by the update tests: whole-file reads and writes and a sound update plan.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "host/common/recording_app.hpp"
#include "host/records/update_runner.hpp"
#include "host/service/host_paths.hpp"
#include "host/update/app_update.hpp"
#include "host/update/update_files.hpp"
#include "host/update/windows_update.hpp"
#include "host/update/update_hold.hpp"
#include "testing/http_server.hpp"
#include "testing/minisign_tool.hpp"
#include "testing/tls_front.hpp"

namespace quelby::update::test {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void spit(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The host's folders as the installer and the service leave them: the install folder, the state
// folder with its logs and update folders, and the protected updater folder.
inline service::HostPaths prepared_host_paths() {
  auto paths = service::resolve_host_paths();
  if (!paths) throw std::runtime_error("the host paths do not resolve");
  std::filesystem::create_directories(paths->install_dir);
  std::filesystem::create_directories(paths->state_dir / "logs");
  std::filesystem::create_directories(update_results_folder(paths->state_dir));
  if (!service::secure_system_dir(updater_folder(*paths))) throw std::runtime_error("the updater folder");
  return *paths;
}

inline records::Plan sample_plan(bool drain = false) {
  return {.schema = 1,
          .run = "0123456789abcdef0123456789abcdef",
          .request = 1700000000,
          .window_end_at = 1700003600,
          .owner_sid = "S-1-5-21-1-2-3-1001",
          .previous = "0.2.557",
          .target = "0.2.558",
          .setup_sha256 = std::string(64, 'a'),
          .rollback_sha256 = std::string(64, 'b'),
          .drain = drain};
}

inline constexpr const char* manifest_route = "/app-updates/k2k-host/manifest";
inline constexpr const char* download_route = "/download/setup.exe";

// The coordinator's update manifest and downloads over TLS on the loopback interface, with
// minisign-signed releases; the configuration points the self-updater at it.
class FakeUpdateCoordinator {
 public:
  explicit FakeUpdateCoordinator(const std::filesystem::path& folder) {
    auto certificates = quelby::testing::make_test_certificates(folder);
    if (!certificates) throw std::runtime_error(certificates.error());
    ca_file = certificates->ca_file;
    auto started = quelby::testing::TlsFront::start(*certificates, server.port());
    if (!started) throw std::runtime_error(started.error());
    front = std::move(*started);
  }
  ~FakeUpdateCoordinator() {
    front.reset();
    server.stop();
  }

  // The defaults with this coordinator, its key and its authority, and `running` as this version.
  AppUpdateConfig config(std::string running) const {
    AppUpdateConfig config = default_app_update_config();
    config.service_url = front->base_url();
    config.pubkey = quelby::testing::base64_standard(minisign.public_key());
    config.ca_file = ca_file;
    config.running_version = std::move(running);
    return config;
  }
  void offer(const std::string& version, const std::string& signature, const std::string& platform = "windows-x86_64") {
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "Fixes."},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms", {{platform, {{"url", front->base_url() + download_route}, {"signature", signature}}}}}};
    server.set_default("GET", manifest_route, quelby::testing::ScriptedResponse::json(200, manifest.dump()));
  }
  // Offers `installer` as `version`, signed with the version in its trusted comment.
  void offer_installer(const std::string& installer, const std::string& version = "1.4.0") {
    offer(version, quelby::testing::base64_standard(
                       minisign.sign_with_comment(installer, "timestamp:1700000000\tversion:" + version)));
    server.set_default("GET", download_route, quelby::testing::ScriptedResponse::blob(installer));
  }

  quelby::testing::HttpServer server;
  std::unique_ptr<quelby::testing::TlsFront> front;
  quelby::testing::MinisignTool minisign;
  std::filesystem::path ca_file;
};

// The host daemon's answer for an agent that is `turns` turns into its work.
inline update_hold::Activity busy_activity(std::string name, std::uint64_t turns = 1) {
  update_hold::Activity activity;
  activity.agent_name = std::move(name);
  activity.running = true;
  activity.active_turns = turns;
  return activity;
}

// The application handle of the update tests: records events, exit requests and restarts.
class UpdateApp : public common::test::RecordingApp {
 public:
  std::optional<std::uint64_t> main_window_handle() const override { return window; }
  bool request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exits.push_back(code);
    return true;
  }
  bool restart() override {
    std::lock_guard lock(mutex_);
    ++restarts;
    return true;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& event : events()) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }
  std::optional<std::uint64_t> window = 0x42;
  std::vector<int> exits;
  int restarts = 0;

 private:
  std::mutex mutex_;
};

}  // namespace quelby::update::test
