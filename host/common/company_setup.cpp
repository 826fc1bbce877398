/*
 * Brings the virtual-machine engine to the approved version, then has the host service ensured and
 * the runtime packs synchronised, through steps its callers hand in as functions. The install
 * holds a process-wide lock while it asks the present engine for its version, runs the installer
 * script if the answer does not satisfy it, and asks again, so success rests on the engine's own
 * answer and not just on the script's exit status. The launch-agent setup runs that first and
 * stops at the first failed step. These commands read the shared removal flag before doing
 * anything else, and failures travel back as text ready to be shown.
 */
#include "host/common/company_setup.hpp"

#include <sys/stat.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/common/command_runner.hpp"
#include "platform/bounded_log.hpp"
#include "platform/files.hpp"
#include "host/common/shell_helpers.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::common {
namespace fs = std::filesystem;

namespace {

using foundation::NativeError;

// Fills the two placeholders the callers' texts use: {version} is supplied for every message,
// {error} only when the caller passes a non-empty text.
std::string engine_message(std::string key, std::string_view english, std::string error = {}) {
  std::vector<std::pair<std::string, NativeError>> params{
      {"version", NativeError::plain(std::string(approved_lume_version))}};
  if (!error.empty()) params.emplace_back("error", NativeError::plain(std::move(error)));
  return foundation::localize_message(NativeError::coded(std::move(key), english, std::move(params)));
}

// stat follows links, so a link to a regular file passes; a folder, a dangling link or a path that
// cannot be examined gives false.
bool is_regular(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The engine's own answer to "--version": none when it could not be started.
std::optional<std::expected<CapturedRun, std::string>> engine_version(const fs::path& engine) {
  // A version answer is one line at once: an engine that takes longer, or leaves something running,
  // is ended with all it started.
  constexpr std::chrono::milliseconds version_limit = std::chrono::seconds(30);
  // A failed run and one without a result inside the limit both become the inner error. A finished
  // run is handed on whatever its exit status, which answers_approved_version judges.
  auto run = run_captured(engine.string(), {"--version"}, version_limit, 1 << 20, std::nullopt, /*end_leftovers=*/true);
  if (!run) return std::expected<CapturedRun, std::string>(std::unexpected(run.error().text()));
  if (!*run) return std::expected<CapturedRun, std::string>(std::unexpected(std::string("no answer within 30 seconds")));
  return std::expected<CapturedRun, std::string>(std::move(**run));
}

// The exit status counts beside the version: an engine that prints the approved version and then
// exits with 1 is not accepted. Both streams are searched, so the version may stand on either.
bool answers_approved_version(const CapturedRun& run) {
  return run.status.success() && is_approved_lume_version(run.standard_output + run.standard_error);
}

}  // namespace

std::atomic<bool>& app_removing() {
  static std::atomic<bool> removing{false};
  return removing;
}

// The code is put behind the localized sentence, in English "Quelby Host is being removed from
// this Mac. [host_error:removing]".
std::string being_removed_error() {
  return foundation::tag_host_error(
      foundation::native_text("native.uninstall.being_removed", "Quelby Host is being removed from this Mac."),
      foundation::host_error_code::removing);
}

std::expected<std::string, std::string> setup_company_computer(AppHandle& app, std::optional<bool> requested) {
  (void)app;
  (void)requested;
  if (app_removing().load()) return std::unexpected(being_removed_error());
  return std::unexpected("Company computer setup is not yet available on Windows");
}

// Whole tokens are compared, not prefixes: "0.7.0-quelby.12" fails. One matching token is enough
// wherever it stands, and text without tokens gives false.
bool is_approved_lume_version(std::string_view text) {
  for (std::string_view token : version_like_tokens(text)) {
    if (token == approved_lume_version) return true;
  }
  return false;
}

std::optional<fs::path> lume_archive_resource_path(const AppHandle& app) {
  auto resources = app.resource_dir();
  if (!resources) return std::nullopt;
  fs::path archive = *resources / "quelby-lume" / "lume.tar.gz";
  if (!is_regular(archive)) return std::nullopt;
  return archive;
}

std::expected<records::HostControls, std::string> current_host_controls(const ControlsRequest& request,
                                                                        const StoredControls& stored) {
  (void)stored;
  // The request's error reaches the caller unchanged, and `stored` is not called, which is why it
  // may be left null.
  return request();
}

std::expected<records::HostControls, std::string> current_host_controls_with_fallback(const ControlsRequest& request,
                                                                                      const StoredControls& stored) {
  // `stored` is called only after a failed request and must then hold a function, as calling an
  // empty std::function throws. The request's own error text is dropped, even if `stored` fails
  // too.
  if (auto controls = request()) return controls;
  return stored();
}

// The mutex is not recursive: a thread that already holds it must not call install_lume_engine,
// which locks it again.
std::mutex& engine_install_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<std::string, std::string> install_lume_engine(AppHandle& app, const EngineStepDeps& deps) {
  // Read before the lock is taken, so a call made during a removal refuses at once instead of
  // waiting for a running installation.
  if (app_removing().load()) return std::unexpected(being_removed_error());
  std::lock_guard lock(engine_install_lock());

  // Delivery is tried only while no launcher is found. Its failure is just logged, because nothing
  // below uses its result.
  if (!deps.service_launcher_path()) {
    auto delivered = deps.deliver_sidecars();
    if (!delivered) std::cerr << "[sidecar-sync] " << platform::outside_text(delivered.error()) << "\n";
  }
  // A property list that is absent or cannot be read leaves this false, so it does not force an
  // installation.
  bool plist_uses_launcher = false;
  if (auto plist = deps.lume_plist_path()) {
    if (auto text = platform::read_file_capped(*plist, 1 << 20)) {
      plist_uses_launcher = text->find("quelby-service-launcher") != std::string::npos;
    }
  }
  auto engine = deps.find_lume_binary();
  // A property list that names the launcher forces an installation even when the engine is already
  // approved: its version is not asked, and the log says "Downloading" although an engine is
  // there.
  if (engine && !plist_uses_launcher) {
    auto version = engine_version(*engine);
    // An engine that cannot be run or does not answer in time is no error here; it falls through
    // to the update, which may replace it.
    if (version && *version && answers_approved_version(**version)) {
      return "already installed: " + foundation::utf8_lossy(engine->native()) + " (" + std::string(approved_lume_version) + ")";
    }
    emit_setup_log(app, "lume",
                   engine_message("native.lume.updating",
                                  "Updating the engine for Agents\u2019 own computers to approved version {version}\u2026"));
  } else {
    emit_setup_log(app, "lume",
                   engine_message("native.lume.downloading",
                                  "Downloading the engine for Agents\u2019 own computers ({version})\u2026"));
  }

  // Source folder, script and archive are checked in this order before anything is run, so the
  // first missing piece gets its own message and the script is not started without its input.
  auto source_root = deps.agent_source_root();
  if (!source_root) {
    return std::unexpected(engine_message(
        "native.lume.no_bundled_service",
        "The bundled host service is unavailable; the virtual-machine runtime cannot be installed."));
  }
  fs::path script = *source_root / "scripts" / "install-lume-macos.sh";
  if (!is_regular(script)) {
    return std::unexpected(engine_message("native.lume.installer_missing",
                                          "The verified virtual-machine runtime installer is missing from this build."));
  }
  auto archive = lume_archive_resource_path(app);
  if (!archive) {
    return std::unexpected(engine_message("native.lume.archive_missing",
                                          "The virtual-machine runtime is missing from this build of Quelby Host."));
  }
  platform::EnvironmentList env{{"LUME_ARCHIVE", archive->string()}};
  // The list gains both launcher variables or neither of them.
  if (deps.installer_launcher) {
    env.emplace_back("K2K_SERVICE_LAUNCHER", deps.installer_launcher->string());
    env.emplace_back("K2K_SERVICE_BUNDLE_ID", std::string(build::app_identifier));
  }
  // The script runs by its absolute path, never through a search.
  if (auto installed = run_command(&app, "lume", "bash", {fs::absolute(script).string()},
                                   "virtual-machine runtime install", env);
      !installed) {
    return std::unexpected(installed.error());
  }

  // Looked up afresh, since the first lookup may have found nothing and the script may have put an
  // engine in place since.
  engine = deps.find_lume_binary();
  if (!engine) {
    return std::unexpected(engine_message("native.lume.unavailable_after_install",
                                          "The virtual-machine runtime installer finished, but the runtime is unavailable."));
  }
  auto version = engine_version(*engine);
  if (version && !*version) {
    return std::unexpected(engine_message("native.lume.version_unverified",
                                          "Could not verify the virtual-machine runtime version: {error}",
                                          version->error()));
  }
  // The return above has dealt with the inner error, so a present version holds a finished run
  // here and the double dereference is valid. A failing exit status ends in this message too.
  if (!version || !answers_approved_version(**version)) {
    return std::unexpected(engine_message("native.lume.wrong_version",
                                          "The virtual-machine runtime did not install the approved version {version}."));
  }
  return foundation::utf8_lossy(engine->native()) + " (" + std::string(approved_lume_version) + ")";
}

std::expected<std::string, std::string> setup_company_computer_launch_agent(AppHandle& app, const CompanySetupDeps& deps) {
  if (app_removing().load()) return std::unexpected(being_removed_error());
  if (auto engine = install_lume_engine(app, deps.engine); !engine) return std::unexpected(engine.error());
  auto service = deps.ensure_host_service(app);
  if (!service) return std::unexpected(service.error());
  // Started only once the service step has succeeded. The function is copied into the thread
  // because `deps` belongs to the caller and may be gone before the detached thread uses it; the
  // caller has its answer by then, so a failure goes to standard error.
  std::thread([sync = deps.sync_compute_packs] {
    if (auto synced = sync(); !synced) {
      std::cerr << "runtime-pack sync after company setup failed: " << platform::outside_text(synced.error()) << "\n";
    }
  }).detach();
  return nlohmann::json(*service).dump();
}

}  // namespace quelby::common
