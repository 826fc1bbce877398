#include "host/update/app_update.hpp"
#include "host/common/own_paths.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>

#include "host/common/company_setup.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/signals.hpp"
#include "host/records/private_files.hpp"
#include "host/records/runtime_target_state.hpp"
#include "host/service/windows_readiness.hpp"
#include "host/update/auto_update.hpp"
#include "host/update/update_files.hpp"
#include "platform/elevation.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/runtime.hpp"
#include "platform/sha256.hpp"
#include "platform/windows_executable.hpp"
#include "quelby/build_settings.hpp"
#include "quelby/service_trust.hpp"

namespace quelby::update {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = UpdaterError::Kind;

namespace {

constexpr std::string_view manifest_path = "/app-updates/k2k-host/manifest";
constexpr std::string_view manifest_query = "?target={{target}}&current_version={{current_version}}";
constexpr std::size_t version_part_limit = 64;

std::mutex& config_mutex() {
  static std::mutex mutex;
  return mutex;
}
AppUpdateConfig& stored_config() {
  static AppUpdateConfig config = default_app_update_config();
  return config;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

foundation::SignalSeverity severity_of(std::string_view word) {
  if (word == "info") return foundation::SignalSeverity::info;
  if (word == "warning") return foundation::SignalSeverity::warning;
  return foundation::SignalSeverity::error;
}

json details(std::string_view stage, std::optional<std::uint16_t> status = std::nullopt) {
  json out = {{"stage", stage}};
  if (status) out["http_status"] = *status;
  return out;
}

// The stage a classification names; empty when it names none.
std::string stage_of(const json& classification) {
  auto stage = classification.find("stage");
  return stage != classification.end() && stage->is_string() ? stage->get<std::string>() : std::string();
}

std::string sha256_hex_of(std::string_view bytes) {
  const auto digest = platform::sha256(bytes);
  return std::string(digest.begin(), digest.end());
}

// Digest of a stream of chunks.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    return std::string(reinterpret_cast<char*>(digest), length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string not_installer_text() {
  return foundation::native_text("native.update.windows_not_installer",
                                 "The downloaded update isn't a Windows installer, so it wasn't run.");
}

std::string declined_text() {
  return foundation::native_text("native.update.windows_declined",
                                 "Windows didn\u2019t get an administrator\u2019s approval, so the update wasn\u2019t "
                                 "installed.");
}

// The built-in address the manifest is asked at: the updater endpoint setting without its manifest
// path (the coordinator's address unless a build moved the updater elsewhere, as the demo build
// does to reach its stand-in over TLS); the coordinator when the setting names another path.
std::string updater_service_url() {
  std::string_view endpoint = build::updater_endpoint;
  if (!endpoint.ends_with(manifest_path)) return std::string(build::coordinator_url);
  return std::string(endpoint.substr(0, endpoint.size() - manifest_path.size()));
}

// The failure's own words: its text without the address it quotes, whose host or port may hold
// any digits (a server error from port 40404 is still a server error).
std::string without_quoted_address(const UpdaterError& error) {
  std::string text = error.text;
  if (error.address.empty()) return text;
  for (std::size_t at = text.find(error.address); at != std::string::npos; at = text.find(error.address, at)) {
    text.erase(at, error.address.size());
  }
  return text;
}

// Empties the staging folder: every entry is deleted as a file; a folder or a locked file stays.
void empty_staging_folder(const fs::path& folder) {
  std::error_code ec;
  // Stepped with a code: a step that fails ends the emptying there rather than throwing.
  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    (void)::unlink(entry.path().c_str());
  }
}

}  // namespace

// ---- configuration --------------------------------------------------------------------------

AppUpdateConfig default_app_update_config() {
  AppUpdateConfig config;
  config.service_url = updater_service_url();
  config.pubkey = std::string(build::updater_pubkey);
  if (!build::service_ca_file.empty()) config.ca_file = fs::path(build::service_ca_file);
  config.running_version = std::string(build::version);
  config.windows_build = [] { return service::windows_build_number(); };
  config.read_activity = read_activity_for_hold;
  config.read_policy = [](const fs::path& cells_root) { return records::load_target_state(cells_root).update_policy; };
  return config;
}

platform::Clock& desktop_update_clock() {
  platform::Clock* clock = app_update_config().clock;
  return clock ? *clock : platform::default_clock();
}

std::uint64_t desktop_unix_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      desktop_update_clock().now_system().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

AppUpdateConfig app_update_config() {
  std::lock_guard lock(config_mutex());
  return stored_config();
}

void set_app_update_config(AppUpdateConfig config) {
  std::lock_guard lock(config_mutex());
  stored_config() = std::move(config);
}

// ---- the check ------------------------------------------------------------------------------

std::expected<AppUpdater, std::string> build_app_updater(common::AppHandle&) {
  const AppUpdateConfig config = app_update_config();
  UpdaterSettings settings;
  // Always the built-in coordinator, never one stored in the host's configuration.
  settings.endpoint = config.service_url + std::string(manifest_path) + std::string(manifest_query);
  settings.pubkey = config.pubkey;
  settings.current_version = config.running_version;
  settings.ca_file = config.ca_file;
  settings.download_connect_limit = config.download_connect_limit;
  settings.download_total_limit = config.download_total_limit;
  settings.download_limit = config.download_limit;
  if (config.windows_build) {
    if (auto build = config.windows_build()) settings.headers.emplace_back("X-Quelby-OS-Version", "10.0." + std::to_string(*build));
  }
  auto updater = AppUpdater::build(std::move(settings));
  if (!updater) return std::unexpected(updater.error().text);
  return std::move(*updater);
}

records::UpdateCheckResult up_to_date_result(std::string_view running_version) {
  return {false, std::string(running_version), std::string(running_version), std::nullopt, std::nullopt};
}

bool is_no_release_error(const UpdaterError& error) {
  const bool eligible = error.kind == Kind::release_not_found || error.kind == Kind::http_status ||
                        (error.kind == Kind::download_text && error.http_status);
  if (!eligible) return false;
  const std::string text = lower(without_quoted_address(error));
  return text.find("404") != std::string::npos || text.find("no release") != std::string::npos ||
         text.find("not found") != std::string::npos;
}

json classify_updater_error(const UpdaterError& error, UpdatePhase phase) {
  const bool install = phase == UpdatePhase::install;
  switch (error.kind) {
    case Kind::empty_endpoints:
    case Kind::unsupported_arch:
    case Kind::unsupported_os:
    case Kind::url_parse:
    case Kind::request_build:
    case Kind::invalid_header:
    case Kind::insecure_transport: return details("prepare_request");
    case Kind::invalid_version:
    case Kind::invalid_manifest:
    case Kind::target_not_found: return details("parse_manifest");
    case Kind::release_not_found: return details("fetch_manifest");
    case Kind::signature:
    case Kind::signature_encoding:
    case Kind::version_mismatch:
    case Kind::missing_signed_version: return details("verify_signature");
    case Kind::http_status: return details(install ? "download" : "fetch_manifest", error.http_status);
    case Kind::http_decode: return details(install ? "download" : "parse_manifest");
    case Kind::http_other: return details(install ? "download" : "fetch_manifest");
    case Kind::download_text:
      return details(install ? "download" : "fetch_manifest", foundation::http_status_in_text(error.text));
    case Kind::io:
    case Kind::other: break;
  }
  return details(install ? "install" : "check");
}

void log_update_event(std::string_view code, std::string_view severity, const json& attrs) {
  foundation::record_signal(foundation::SignalComponent::host_app, code, severity_of(severity), std::nullopt, {}, attrs);
}

std::string update_cancelled_error() {
  return foundation::tag_host_error(foundation::native_text("native.update.cancelled", "The update was cancelled."),
                                    "update_cancelled");
}

std::expected<records::UpdateCheckResult, std::string> check_app_update(common::AppHandle& app) {
  const std::string running = app_update_config().running_version;
  auto updater = build_app_updater(app);
  if (!updater) return std::unexpected(updater.error());
  auto offered = updater->check();
  if (!offered) {
    // A Windows build has no older-macOS lookup, so a missing platform entry is simply no update.
    if (offered.error().kind == Kind::target_not_found || is_no_release_error(offered.error())) {
      note_update_check(std::nullopt);
      return up_to_date_result(running);
    }
    note_update_failure(UpdatePhase::check, stage_of(classify_updater_error(offered.error(), UpdatePhase::check)));
    return std::unexpected("update check failed: " + offered.error().text);
  }
  if (!*offered) {
    note_update_check(std::nullopt);
    return up_to_date_result(running);
  }
  note_update_check((*offered)->version);
  return records::UpdateCheckResult{true, running, (*offered)->version, (*offered)->notes, std::nullopt};
}

// ---- the update report ----------------------------------------------------------------------

namespace {

// The error name is at most this long.
constexpr std::size_t report_error_limit = 48;

struct UpdateReportState {
  std::mutex lock;
  bool loaded = false;
  records::Report report;
};

UpdateReportState& update_report_state() {
  static UpdateReportState state;
  return state;
}

// The report under the held lock, seeded from the stored one on first use; a failed load is not
// tried again.
records::Report& loaded_report(UpdateReportState& state) {
  if (!state.loaded) {
    state.loaded = true;
    if (auto stored = load_update_report()) state.report = std::move(*stored);
  }
  return state.report;
}

std::string report_error_name(UpdatePhase phase, std::string_view stage) {
  std::string name = phase == UpdatePhase::install ? "install_" : "check_";
  for (char c : stage) {
    if (name.size() >= report_error_limit) break;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_') name += lower;
  }
  return name;
}

}  // namespace

records::Report update_report() {
  auto& state = update_report_state();
  std::lock_guard guard(state.lock);
  return loaded_report(state);
}

void note_update_check(const std::optional<std::string>& offered_version, bool withheld) {
  auto& state = update_report_state();
  std::lock_guard guard(state.lock);
  records::Report& report = loaded_report(state);
  report.checked_at = desktop_unix_now();
  if (withheld) {
    report.check = "macos_too_old";
  } else if (offered_version) {
    report.check = "offered";
    report.offered_version = *offered_version;
  } else {
    report.check = "up_to_date";
  }
}

void note_update_failure(UpdatePhase phase, std::string_view stage) {
  auto& state = update_report_state();
  std::lock_guard guard(state.lock);
  records::Report& report = loaded_report(state);
  const std::uint64_t now = desktop_unix_now();
  if (phase == UpdatePhase::check) {
    report.check = "failed";
    report.checked_at = now;
  }
  report.error = report_error_name(phase, stage);
  report.error_at = now;
}

// ---- the install ----------------------------------------------------------------------------

std::atomic<bool>& update_installing() {
  static std::atomic<bool> installing{false};
  return installing;
}

AppInstallResult install_app_update(common::AppHandle& app) {
  using R = AppInstallResult::Kind;
  if (common::app_removing().load()) {
    return {R::error, foundation::tag_host_error(
                          foundation::native_text("native.uninstall.being_removed",
                                                  "Quelby Host is being removed from this Mac."),
                          "removing")};
  }
  auto updater = build_app_updater(app);
  if (!updater) return {R::error, updater.error()};

  auto offered = updater->check();
  if (!offered) {
    const UpdaterError& error = offered.error();
    if (error.kind == Kind::target_not_found) return {R::no_update, {}};
    if (!is_no_release_error(error)) {
      const json classified = classify_updater_error(error, UpdatePhase::check);
      log_update_event("host_app.update.check_failed", "warning", classified);
      note_update_failure(UpdatePhase::check, stage_of(classified));
    }
    return {R::error, "update check failed: " + error.text};
  }
  if (!*offered) return {R::no_update, {}};
  const OfferedRelease& release = **offered;

  auto bytes = updater->download(release, [&app](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    (void)app.emit(update_progress_event, records::download_progress_to_json({downloaded, total}));
  });
  if (!bytes) {
    const json classified = classify_updater_error(bytes.error(), UpdatePhase::install);
    log_update_event("host_app.update.install_failed", "error", classified);
    note_update_failure(UpdatePhase::install, stage_of(classified));
    return {R::error, "update install failed: " + bytes.error().text};
  }

  const AppUpdateConfig config = app_update_config();
  platform::Clock& clock = config.clock ? *config.clock : platform::default_clock();
  const HoldActivityReader reader = config.read_activity ? config.read_activity : HoldActivityReader(read_activity_for_hold);
  if (wait_for_update_turn(app, clock, reader) == TurnOutcome::cancelled) return {R::error, update_cancelled_error()};

  auto window = main_window_handle(app);
  std::expected<void, std::string> staged;
  try {
    auto task = platform::Runtime::global().spawn_blocking(
        [&release, &bytes, window] { return check_staged_installer(release.version, *bytes, window); });
    staged = task.get();
  } catch (const std::exception& failure) {
    return {R::error, failure.what()};
  }
  if (!staged) return {R::error, staged.error()};
  if (!app.request_exit(0)) {
    std::cout.flush();
    std::cerr.flush();
    std::exit(0);
  }
  return {R::installed, {}};
}

std::expected<std::string, std::string> install_update(common::AppHandle& app) {
  if (update_installing().exchange(true)) {
    return std::unexpected(
        foundation::native_text("native.update.already_installing", "An update is already being installed."));
  }
  // Released on every way out, also when the body ends by an exception.
  struct Release {
    ~Release() { update_installing().store(false); }
  } release;
  AppInstallResult result = install_app_update(app);
  switch (result.kind) {
    case AppInstallResult::Kind::installed: return std::string("null");
    case AppInstallResult::Kind::no_update:
      return std::unexpected(foundation::native_text("native.update.none_available", "no update available"));
    case AppInstallResult::Kind::error: break;
  }
  return std::unexpected(result.error);
}

// ---- the staged installer -------------------------------------------------------------------

std::string staged_installer_name(std::string_view version) {
  std::string part;
  for (char c : version) {
    if (part.size() == version_part_limit) break;
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) part.push_back(c);
    else if (c == '.' || c == '-' || c == '+') part.push_back(c);
  }
  if (part.empty()) part = "update";
  return "Quelby-Host-" + part + "-setup.exe";
}

std::string installer_failed_message(std::string_view error) {
  return foundation::fill_placeholders(
      foundation::native_text("native.update.windows_installer_failed", "The update installer couldn't start ({error})."),
      {{"error", std::string(error)}});
}

std::optional<std::uint64_t> main_window_handle(common::AppHandle& app) { return app.main_window_handle(); }

std::expected<void, std::string> check_staged_installer(std::string_view version, const std::string& installer,
                                                        std::optional<std::uint64_t> parent_window) {
  (void)parent_window;  // the elevation stand-in shows no prompt, so it has no owner window to use
  if (installer.size() <= installer_min_size || !installer.starts_with("MZ")) {
    return std::unexpected(not_installer_text());
  }
  auto local = platform::known_folder_path(platform::KnownFolder::LocalAppData);
  if (!local) return std::unexpected(local.error());
  const fs::path folder = *local / std::string(build::app_identifier) / "updates";
  std::error_code ec = common::create_folders_with_mode(folder, 0700);
  if (ec) return std::unexpected(installer_failed_message(platform::os_error_from_errno(ec.value()).text()));
  if (auto restricted = records::restrict_to_current_user(folder); !restricted) {
    return std::unexpected(installer_failed_message(restricted.error().text()));
  }
  empty_staging_folder(folder);
  const std::string name = staged_installer_name(version);
  const fs::path path = folder / name;

  {
    auto file = platform::create_private_file(path, platform::CreateDisposition::create_new);
    if (!file) return std::unexpected(installer_failed_message(file.error().text()));
    if (auto written = write_flush_close(*file, installer); !written) {
      return std::unexpected(installer_failed_message(written.error().text()));
    }
  }

  // The staged file is read back through a read-only descriptor into a sealed copy: the digest is
  // made of the copy's bytes, and the copy is what runs.
  auto reread = platform::open_no_follow(path, platform::FileAccess::read);
  if (!reread) return std::unexpected(installer_failed_message(reread.error().text()));
  Sha256 staged_digest;
  auto sealed = platform::sealed_copy(*reread, installer.size() + 1,
                                      [&staged_digest](std::string_view chunk) { staged_digest.update(chunk); });
  if (!sealed) {
    if (sealed.error().code == platform::win_error::file_too_large ||
        sealed.error().code == platform::win_error::sharing_violation) {
      return std::unexpected(installer_failed_message("the staged installer changed"));
    }
    return std::unexpected(installer_failed_message(sealed.error().text()));
  }
  if (staged_digest.finish() != sha256_hex_of(installer)) {
    return std::unexpected(installer_failed_message("the staged installer changed"));
  }

  auto started = platform::shell_execute_runas(*sealed, name, installer_parameters);
  if (started) return {};
  if (started.error().code == platform::win_error::cancelled) return std::unexpected(declined_text());
  log_update_event("host_app.update.install_failed", "error", details("install"));
  return std::unexpected(installer_failed_message(started.error().text()));
}

}  // namespace quelby::update
