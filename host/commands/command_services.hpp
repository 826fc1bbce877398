// What the general command bodies use of the shell and of the features that own the other
// commands' bodies. Every member has a working default over the landed clients, or answers a
// coded "not available" error where the owning feature is not part of this build yet; a feature
// that lands fills its member (or registers its command bodies in `feature_bodies`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/commands/dispatcher.hpp"
#include "host/common/app_handle.hpp"
#include "host/common/opener_commands.hpp"
#include "host/diagnostics/setup_diagnostics.hpp"
#include "host/network/host_status.hpp"
#include "host/records/answers.hpp"
#include "host/records/factory_uninstall.hpp"
#include "host/records/host_status.hpp"
#include "host/uninstall/windows_uninstall.hpp"

namespace quelby::commands {

// The factory uninstall's confirmation phrase and its check (white space around it and ASCII
// letter case do not matter).
inline constexpr std::string_view uninstall_confirmation_phrase = "uninstall quelby host";
bool confirmation_matches(std::string_view typed);

struct UninstallStartRequest {
  std::string confirmation;
  bool reset_privacy_history = false;
  bool delete_unsaved_computers = false;
  std::optional<std::string> reason;
};

struct CommandServices {
  // The coordinator's base address, on which every console page is built as well.
  std::function<std::string()> service_url;
  // The console pages and the downloads page the opening commands open.
  std::function<common::OpenerPages()> opener_pages;

  // --- the shell ---
  // Ends the program with this exit code.
  std::function<void(int)> exit_app;
  std::function<void()> rebuild_tray;
  // Reads and clears the tray's pending update check.
  std::function<bool()> take_pending_update_check;
  // Installs the interface's label texts for the native parts; true when they changed.
  std::function<bool(const std::map<std::string, std::string>&)> install_native_copy;

  // --- host service and host status ---
  std::function<records::HostStatus(common::AppHandle&)> collect_host_status;
  // The readers the default host status uses; the coordinator address, the configured host id
  // and the host profile come from the members of these services when left unset here.
  network::HostStatusSources host_status_sources;
  // The host id of the host configuration, when one is configured.
  std::function<std::optional<std::string>()> configured_host_id;
  // "dedicated" or "personal".
  std::function<std::string()> effective_host_profile;
  // Installs or repairs the host service; `skip_health_check` for a move to this version.
  std::function<std::expected<std::string, std::string>(common::AppHandle&, bool skip_health_check)>
      ensure_host_service;
  // Hands the sign-in page to the default browser.
  std::function<std::expected<void, std::string>(std::string_view address)> open_browser;
  // Runs after a successful sign-in without being waited for.
  std::function<void(common::AppHandle&)> start_signed_in_syncs;

  // --- other features ---
  // What the setup diagnostics report reads and where it is sent; by default this build's sources
  // and the service address.
  std::function<diagnostics::DiagnosticsContext()> diagnostics_context;
  std::function<std::expected<records::UninstallStartResult, std::string>(common::AppHandle&,
                                                                         const UninstallStartRequest&)>
      run_factory_uninstall;
  // What the removal's default run and preview use; unset members get the clients, the service
  // manager and this machine's files. The Cell settlement's members come from the Cell library.
  uninstall::RunServices uninstall_services;

  // Bodies of commands that another feature owns, by command name; they replace the default.
  BodyTable feature_bodies;

  // Each unset member above gets its default.
  static CommandServices with_defaults(CommandServices given = {});
};

// The full host status over `host_status_sources`.
records::HostStatus assemble_host_status(const CommandServices& services);

// Every command's body: the general commands built here, the features' registered bodies, and
// the coded "not available" answer for features not in this build.
BodyTable command_bodies(const CommandServices& services);

// Process-wide flags the synchronous commands set for long-running work elsewhere.
std::atomic<bool>& update_wait_cancelled();
// Wakes every waiter after `update_wait_cancelled` was set; waiters re-check the flag.
void notify_update_wait();
// Waits until cancelled or `limit` passed; true when cancelled.
bool wait_update_cancel(std::chrono::milliseconds limit);
std::atomic<std::uint64_t>& voice_install_generation();
std::atomic<bool>& removal_finished();
std::atomic<bool>& uninstall_stop_waiting();

}  // namespace quelby::commands
