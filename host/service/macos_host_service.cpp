/*
 * Installs the per-user daemon as a launch agent. A fresh release folder is staged, given its own
 * Python environment and checked while the agent already in place is left alone; only then is the
 * property list replaced and the agent restarted through launchctl. The text of the earlier
 * property list is kept in memory from just before the overwrite, so a failed bootout, bootstrap
 * or start can put it back. Evidence for the setup report is gathered before a rollback disturbs
 * it. One process-wide lock covers the whole run, and the caller's tools supply the outside
 * effects and the places to look.
 */
#include "host/service/macos_host_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <system_error>

#include "host/common/command_runner.hpp"
#include "host/common/daemon_update_status.hpp"
#include "host/common/launch_agent.hpp"
#include "host/common/service_state.hpp"
#include "host/common/shell_helpers.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/bounded_log.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"

namespace quelby::service {
namespace fs = std::filesystem;
using foundation::NativeError;

namespace {

constexpr std::string_view step_name = "daemon";
// Upper bounds on how much of each log is read back after a failed start. Reading starts at the
// size noted before the restart, so these matter only when more than this was appended since.
constexpr std::uint64_t error_log_tail_bytes = 8000;
constexpr std::uint64_t launchd_log_tail_bytes = 2'097'152;
constexpr std::size_t launchd_error_line_count = 40;
constexpr auto report_print_limit = std::chrono::seconds(3);

// For messages only: a path need not be valid UTF-8 and the conversion is lossy, so the result
// must not be used to open the file.
std::string shown_path(const fs::path& path) { return foundation::utf8_lossy(path.native()); }

std::string cause_text(const std::error_code& ec) { return ec.message(); }

void progress(const DaemonInstallTools& tools, std::string_view key, std::string_view english) {
  common::emit_setup_log(tools.app, step_name, foundation::native_text(key, english));
}

// Returns the bare unexpected value, so the same call serves functions whose success types differ,
// such as find_uv and install_daemon_release.
std::unexpected<NativeError> fail(std::string text) { return std::unexpected(NativeError::plain(std::move(text))); }

// The first uv of the places in their order. A place that could not be looked at is an error: a
// later place's uv, or a download over the one in place, would be taken for the one that is there.
std::expected<std::optional<fs::path>, NativeError> find_uv(const DaemonInstallTools& tools) {
  // Three outcomes: a path when one is present, an empty optional when all places were looked at
  // and none has it, and an error that ends the search at the place that could not be examined.
  std::vector<fs::path> places = tools.uv_places;
  if (places.empty()) places = {tools.home / ".local/bin/uv", "/opt/homebrew/bin/uv", "/usr/local/bin/uv"};
  for (const auto& place : places) {
    const auto present = platform::path_present(place);
    if (!present) return fail("look at " + shown_path(place) + ": " + present.error().text());
    if (*present) return place;
  }
  return std::nullopt;
}

// A UTF-8 text file, or nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_utf8(const fs::path& path) {
  // The cap is 1 << 20 bytes, that is 1 MiB, the same as for the property list template.
  auto text = platform::read_file_capped(path, 1 << 20);
  if (!text || !foundation::is_valid_utf8(*text)) return std::nullopt;
  return std::string(*text);
}

// Only the value 2 means refused; any other known value counts as allowed, and no value stays
// unknown rather than being taken for either.
common::BackgroundPermission permission_of(std::optional<std::uint8_t> state) {
  if (!state) return common::BackgroundPermission::unknown;
  return *state == 2 ? common::BackgroundPermission::refused : common::BackgroundPermission::allowed;
}

// Restores the file alone and does not touch the loaded job. With no previous text the state
// before the install was "no property list", so the new one is removed.
std::expected<void, std::string> put_plist_back(const std::optional<std::string>& previous, const fs::path& plist) {
  if (previous) {
    if (auto written = platform::write_file_atomic(plist, *previous); !written) return std::unexpected(written.error().text());
    return {};
  }
  return common::remove_file_if_present(plist);
}

}  // namespace

// A function-local static is built on first use, and that is thread-safe. The mutex is not
// recursive: a thread already holding it must not call install_daemon_release, which locks it
// itself.
std::mutex& daemon_install_lock() {
  static std::mutex lock;
  return lock;
}

// A missing or unreadable file counts as empty, so a log that first appears after the restart is
// later read from its beginning.
std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::string daemon_source_not_found() {
  return "daemon source not found (not bundled in this .app and no dev checkout) — build staging is the remaining "
         "packaging step";
}

// Tries to take the port itself instead of connecting to it, so a holder that does not answer is
// still noticed.
std::optional<bool> port_taken_on_loopback(std::uint16_t port) {
  // No socket to try with (no free descriptor, no memory) says nothing of the port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The || stops at the first refusal, so listen runs only after a successful bind, and errno
  // belongs to whichever call failed.
  const bool refused = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0;
  // Saved before close, which may overwrite errno. The value has meaning only when refused is
  // true.
  const int error = errno;
  ::close(fd);
  if (!refused) return false;
  if (error == EADDRINUSE) return true;
  return std::nullopt;
}

std::expected<std::string, NativeError> install_daemon_release(const DaemonInstallTools& tools, const fs::path& source,
                                                               std::string_view revision, bool skip_health_check) {
  // Held until return, including while the callbacks in tools run, so none of them may take this
  // lock or start another install on this thread.
  std::lock_guard hold(daemon_install_lock());
  const LaunchdTools& launchd = tools.launchd;
  // Comes before any folder is made, so a healthy daemon leaves the disk untouched. Only a flagged
  // report is cleared here; one without the flag stays for the diagnostics.
  if (!skip_health_check && launchd.daemon_healthy()) {
    tools.clear_flagged_report();
    return std::string("daemon already running");
  }
  // With an empty home the paths below would become relative to the working directory.
  if (tools.home.empty()) return fail("no $HOME");
  const fs::path home = tools.home;
  const fs::path releases = home / ".k2k" / "daemon-releases";
  // Exact modes whatever the umask: every account runs a release, nobody else changes it.
  std::error_code ec = platform::create_folders_with_mode(releases, 0755);
  if (ec) return fail("mkdir " + shown_path(releases) + ": " + cause_text(ec));
  std::uint64_t millis = tools.unix_millis
                             ? tools.unix_millis()
                             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              std::chrono::system_clock::now().time_since_epoch())
                                                              .count());
  // The time keeps repeated installs of one revision apart: revision "abc" at 1700000000123 gives
  // "abc-1700000000123". Earlier releases are not overwritten, so a restored property list can
  // still find its files.
  const fs::path release = releases / common::release_folder_name(revision, millis);
  progress(tools, "native.daemon_install.staging", "Getting Quelby Host’s background service ready…");
  ec = platform::create_folders_with_mode(release, 0755);
  if (ec) return fail("mkdir " + shown_path(release) + ": " + cause_text(ec));
  // Written before anything is copied and removed only after the preflight passes, so a folder
  // that still holds .installing is an unfinished release.
  const fs::path marker = release / ".installing";
  if (auto written = platform::write_file_atomic(marker, std::string(revision) + "\n"); !written) {
    return fail("write release marker: " + written.error().text());
  }
  // The trailing "/." makes cp copy the contents of the source into the existing release folder;
  // without it a nested folder would appear and the scripts, lock file and template would not be
  // found below.
  if (auto copied = run_checked(tools.cp, {"-R", source.native() + "/.", release.native()}, "copy daemon source");
      !copied) {
    return fail(copied.error());
  }

  auto found_uv = find_uv(tools);
  if (!found_uv) return std::unexpected(found_uv.error());
  auto uv = *found_uv;
  if (!uv) {
    progress(tools, "native.daemon_install.fetching_uv", "Downloading what the background service needs…");
    auto fetched = common::run_program(tools.app, step_name, tools.bash.native(),
                                       {(release / "scripts" / "bootstrap-uv.sh").native()}, "uv install");
    // The script's exit alone proves nothing, so the same places are searched again. A failed
    // script is not reported here: uv stays empty and the coded message below covers both cases.
    if (fetched) {
      found_uv = find_uv(tools);
      if (!found_uv) return std::unexpected(found_uv.error());
      uv = *found_uv;
    }
  }
  if (!uv) {
    return std::unexpected(NativeError::coded(
        "native.daemon_install.uv_download_failed",
        "Could not download the managed Python toolchain. Check this Mac's internet connection and click Retry; "
        "Quelby Host will not install Xcode tools or use Apple's python3 stub."));
  }
  const fs::path venv = release / ".venv";
  const fs::path python = venv / "bin" / "python";
  progress(tools, "native.daemon_install.python", "Setting up the background service…");
  if (auto made = run_uv(step_name, *uv, {"venv", "--managed-python", "--python", "3.12.11", venv.native()},
                         "create venv", tools.xcode_select);
      !made) {
    return fail(made.error());
  }
  progress(tools, "native.daemon_install.installing", "Installing the background service (a few minutes)…");
  // Dependencies come from the lock file with hashes required. The daemon itself is then added
  // with --no-deps, so that step cannot pull in anything the lock file does not list. Its -e ties
  // the environment to this folder, which must therefore stay where it is.
  if (auto synced = run_uv(step_name, *uv,
                           {"pip", "sync", "--python", python.native(), "--require-hashes", "--compile-bytecode",
                            (release / "requirements-host-daemon.lock").native()},
                           "install daemon dependencies", tools.xcode_select);
      !synced) {
    return fail(synced.error());
  }
  if (auto installed = run_uv(step_name, *uv,
                              {"pip", "install", "--python", python.native(), "-e", release.native(), "--no-deps"},
                              "install daemon", tools.xcode_select);
      !installed) {
    return fail(installed.error());
  }
  progress(tools, "native.daemon_install.verifying", "Checking that the background service starts…");
  // Runs the new environment's own interpreter while the old agent has not been touched, so a
  // runtime that cannot start costs the user no working service. The marker stays in that case.
  if (auto verified = common::run_program(tools.app, step_name, python.native(),
                                          {"-m", std::string(daemon_package_module), "host-daemon", "preflight"},
                                          "verify host service runtime");
      !verified) {
    return fail(foundation::tag_host_error_once(verified.error(), foundation::host_error_code::runtime_mismatch));
  }
  // The marker written before the install is what completing it removes: one gone since is no
  // completion either.
  auto there = platform::name_present(marker);
  if (!there) return fail("complete release marker: " + there.error().text());
  if (!*there) return fail("complete release marker: " + std::error_code(ENOENT, std::generic_category()).message());
  if (auto removed = platform::remove_own_file(marker); !removed) {
    return fail("complete release marker: " + removed.error().text());
  }
  progress(tools, "native.daemon_install.starting", "Starting the background service…");

  // Neither the helpers nor the provenance stop the install.
  if (auto delivered = tools.deliver_helpers()) {
    std::cerr << "[sidecar-sync] " << platform::outside_text(*delivered) << "\n";
  } else {
    tools.record_error("host_app.sidecar.sync_failed");
    common::emit_setup_log(tools.app, step_name,
                           foundation::fill_placeholders(
                               foundation::native_text("native.daemon_install.helpers_failed", "Host helpers: {error}"),
                               {{"error", delivered.error()}}));
  }
  if (auto written = tools.write_provenance(); !written) {
    tools.record_error("host_app.runtime_manifest.invalid");
    std::cerr << "host runtime manifest: " << platform::outside_text(written.error()) << "\n";
  }

  const std::string label(common::host_daemon_launchd_label);
  // The domain names the session and the target names the job in it, for example "gui/501" and
  // "gui/501/" plus the label. Bootstrap needs both, bootout and print the target.
  const std::string target = tools.domain + "/" + label;
  const fs::path template_path = release / "resources" / (label + ".plist");
  auto template_text = platform::read_file_capped(template_path, 1 << 20);
  // From this point failures also store a setup report, since they concern the service rather than
  // the staging.
  if (!template_text || !foundation::is_valid_utf8(*template_text)) {
    tools.store_report(common::new_setup_report("service_plist_missing", release, {}));
    std::string cause = template_text ? "stream did not contain valid UTF-8" : template_text.error().text();
    return fail("read plist template " + shown_path(template_path) + ": " + cause);
  }
  const fs::path agents = home / "Library" / "LaunchAgents";
  ec = platform::create_folders_with_mode(agents, 0755);
  if (ec) {
    tools.store_report(common::new_setup_report("service_plist_unwritable", release, {}));
    return fail("mkdir LaunchAgents: " + cause_text(ec));
  }
  auto log_dir = common::prepare_daemon_log_dir(home, release);
  if (!log_dir) {
    tools.store_report(log_dir.error().report);
    return fail(log_dir.error().message);
  }
  // The chosen folder may differ from the user's usual one. That is only announced, and the later
  // steps must use *log_dir, not the usual folder.
  if (*log_dir != common::user_logs_dir(home)) {
    std::cerr << "[daemon-install] " << platform::outside_text(shown_path(common::user_logs_dir(home)))
              << " is not writable; host service logs go to " << platform::outside_text(shown_path(*log_dir)) << "\n";
  }
  const fs::path plist = common::daemon_plist_path_in(home);
  // Must be read before the write below replaces the file; this copy is all a rollback has to work
  // from.
  const std::optional<std::string> previous = read_utf8(plist);
  // Inserted paths are escaped for XML: a home named "home & co" appears as "home &amp; co".
  const std::string rendered =
      common::render_daemon_launchd_plist(*template_text, python, release, home, *log_dir, std::nullopt);
  if (auto written = platform::write_file_atomic(plist, rendered); !written) {
    tools.store_report(common::new_setup_report("service_plist_unwritable", release, rendered));
    return fail("write plist: " + written.error().text());
  }
  const fs::path error_log = *log_dir / common::daemon_launchd_error_log;
  // Noted before the restart, so that after a failed start only lines written since then are read
  // and old errors are not blamed on this release.
  const std::uint64_t error_log_size = file_size_or_zero(error_log);

  if (auto booted_out = bootout_launch_agent(launchd, target, "bootout daemon"); !booted_out) {
    tools.store_report(launch_agent_report(launchd, "service_bootout_failed", target, plist, rendered, release));
    // No new job has been started yet, so putting the file back is enough and the full rollback is
    // not needed. If that fails too, both causes go into the message.
    if (auto restored = put_plist_back(previous, plist); !restored) {
      return fail(booted_out.error() + "; restore previous plist: " + restored.error());
    }
    return fail(booted_out.error() + "; the previous plist was restored");
  }
  if (launchd.write_restart_intent) launchd.write_restart_intent();
  // Taken after the bootout, so launchd's lines about stopping the old job stay out of the
  // evidence for the new one.
  const std::uint64_t launchd_log_size = file_size_or_zero(tools.system_launchd_log);

  if (auto booted = bootstrap_launch_agent(launchd, tools.domain, plist, target, "bootstrap daemon"); !booted) {
    if (launchd.clear_restart_intent) launchd.clear_restart_intent();
    auto background = background_item_state(launchd, plist);
    // State 2 means the user's background permission refuses the agent, which gets its own code
    // because another try would not cure it.
    const std::string_view code = background == std::optional<std::uint8_t>(2) ? "background_not_allowed"
                                                                              : "service_bootstrap_failed";
    // Made before the rollback, which loads the earlier agent under the same target and would
    // change what launchctl shows.
    auto made = launch_agent_report(launchd, std::string(code), target, plist, rendered, release);
    made.background_permission = background;
    tools.store_report(made);
    const std::string text = booted.error() + " " + common::daemon_start_marker(code);
    if (auto rolled = rollback_host_service(launchd, previous, plist, tools.domain, target); !rolled) {
      return fail(text + "; rollback also failed: " + rolled.error());
    }
    return fail(text + "; the previous service was restored");
  }

  auto ready = wait_for_daemon_ready(launchd, daemon_ready_attempts);
  // The longer wait is given only to a job that launchd shows with a process id. A request that
  // failed outright, or a job without a process, goes straight to the failure path.
  if (!ready.ready && !ready.request_failed) {
    auto print = common::launchctl_print(target, common::launchctl_print_limit, launchd.launchctl.native());
    if (print.state && print.state->pid) {
      std::cerr << "[daemon-install] the host service is running but has not answered yet; waiting longer\n";
      ready = wait_for_daemon_ready(launchd, daemon_ready_longer_attempts);
    }
  }
  if (ready.ready) {
    tools.clear_report();
    // Activation comes last, so a release becomes the current one only after its daemon has
    // answered. The report is cleared first, which lets the flagged one stored on failure survive;
    // a later run that finds the daemon healthy clears that.
    if (auto activated = tools.activate(release); !activated) {
      tools.store_report(
          flagged_launch_agent_report(launchd, "service_activation_failed", target, plist, rendered, release));
      return fail("activate daemon release: " + activated.error());
    }
    return "daemon " + std::string(revision) + " installed in " + shown_path(release);
  }

  // The logs, the job state and the background state are all collected before the rollback below,
  // since the earlier service could write to the same logs and would replace the job.
  const std::string error_text = common::read_file_tail_text(error_log, error_log_size, error_log_tail_bytes);
  const std::string startup = common::describe_startup_log(error_log, error_text);
  const std::string launchd_text =
      common::read_file_tail_text(tools.system_launchd_log, launchd_log_size, launchd_log_tail_bytes);
  auto lines = common::launchd_error_lines(launchd_text, label, launchd_error_line_count);
  auto print = common::launchctl_print(target, report_print_limit, launchd.launchctl.native());
  auto background = background_item_state(launchd, plist);
  const bool program_missing = common::check_install_dirs(std::nullopt, python, release);
  bool log_path_problem = false;
  for (const auto& line : lines) {
    if (line.find("Unable to open stdout path") != std::string::npos ||
        line.find("Unable to open stderr path") != std::string::npos) {
      log_path_problem = true;
    }
  }
  // The folder is tested only when launchd's own lines have not already named the log path as the
  // problem.
  if (!log_path_problem) log_path_problem = !common::check_dir_writable(*log_dir, common::daemon_log_names());
  std::string detail = ready.text;
  if (!startup.empty()) detail += "; " + startup;

  auto rolled = rollback_host_service(launchd, previous, plist, tools.domain, target);
  // Only a port known to be held names another instance; one that could not be tried leaves the
  // log and the job to tell the cause.
  bool port_taken = false;
  // Probed only after a successful rollback with no earlier service to restore: by then neither
  // the new daemon nor a restored one should hold the port, so a holder is some other instance. An
  // unknown answer counts as not taken.
  if (rolled && !previous) {
    port_taken = (tools.lock_port_taken ? tools.lock_port_taken() : port_taken_on_loopback(daemon_lock_port)).value_or(false);
  }
  common::DaemonStartFacts facts;
  facts.launchd_job = print.state;
  facts.log_text = error_text;
  facts.api_error = ready.request_failed;
  facts.lock_port_taken = port_taken;
  facts.program_missing = program_missing;
  facts.log_path_unwritable = log_path_problem;
  facts.background_permission = permission_of(background);
  // The classifier turns the facts into one code, which names the stored report and also shapes
  // the marker in the returned text.
  const std::string code(common::classify_daemon_failure(facts));
  auto made = common::new_setup_report(code, release, rendered);
  made.detail = print.text;
  made.lines = lines;
  made.background_permission = background;
  tools.store_report(made);
  const std::string head = "the host service did not become ready " + common::classify_daemon_log(code, detail) +
                           " (" + detail + "); ";
  // The report is already stored here, so a failed rollback changes only the message. With no
  // earlier property list a silent daemon ends in "(the service did not answer); there was no
  // earlier service to restore".
  if (!rolled) return fail(head + "rollback also failed: " + rolled.error());
  return fail(head + (previous ? "the previous service was restored" : "there was no earlier service to restore"));
}

}  // namespace quelby::service
