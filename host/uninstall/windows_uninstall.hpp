// The Windows road of removing the system: the removal plan and its readiness verdict, the start
// command's run (company and personal), the removal watcher that starts the elevated run and
// reports how it ended, the elevated `--factory-uninstall` mode, and the host service's state.
#pragma once

#include <atomic>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/clients/host_calls.hpp"
#include "host/common/app_handle.hpp"
#include "host/records/factory_uninstall.hpp"
#include "host/service/elevation.hpp"
#include "host/service/host_paths.hpp"
#include "host/service/removal_leftovers.hpp"
#include "host/uninstall/factory_uninstall.hpp"
#include "platform/clock.hpp"

namespace quelby::uninstall {

// ---- host service state ----------------------------------------------------------------------------

enum class HostServiceState { NotInstalled, Stopped, Active, Unknown };
std::string_view host_service_state_name(HostServiceState state);
// What the service manager says of `QuelbyHostDaemon`; never fails. Blocking, short.
HostServiceState host_service_state();

// ---- plan and readiness ---------------------------------------------------------------------------

// uninstaller_unseen: the installed program, whose folder could not be looked at for its uninstaller
// (a failing disk, a name the look could not resolve); neither there nor surely missing.
enum class InstalledCopy { installed, another_copy, uninstaller_missing, uninstaller_unseen };

struct ReadinessFacts {
  bool installed = false;
  // The running program is the installed one, but the installer's uninstaller is not beside it.
  bool uninstaller_missing = false;
  // The running program is the installed one, but a look for its uninstaller failed.
  bool uninstaller_unseen = false;
  bool service_answered = false;
  bool uninstall_allowed = true;
  bool cell_needs_saving = false;
  bool company_computer = false;
  bool request_reachable = false;
  bool enrolled = false;
  bool signed_in = false;
  bool registration_rejected = false;
  HostServiceState service_state = HostServiceState::Unknown;
};
struct Readiness {
  bool ready = false;
  std::string detail;
};
Readiness uninstall_readiness_message(const ReadinessFacts& facts);
std::vector<std::string> system_removal_targets();
// What the removal takes from the account, the Windows tools named in the interface language.
std::vector<std::string> removal_targets();

inline constexpr std::chrono::seconds plan_call_limit{5};

// Everything the plan asks of the outside; each unset member defaults to the host service's pipe,
// the coordinator at the built-in address, the service manager or the files of this machine.
struct PlanSources {
  std::function<std::expected<nlohmann::json, std::string>()> host_info;
  std::function<HostServiceState()> service_state;
  std::function<std::optional<std::string>()> session_token;
  std::function<std::expected<std::vector<records::Vm>, std::string>()> host_vms;
  std::function<std::expected<std::vector<clients::AccountAgent>, std::string>(const std::string& token,
                                                                               const std::vector<std::string>& names)>
      agents;
  std::function<std::expected<HostingState, foundation::NativeError>()> cell_hosting;
  std::function<std::expected<std::vector<clients::AccountHost>, std::string>(const std::string& token)> hosts;
  std::function<std::optional<records::CompanyEnrollment>()> enrollment;
  std::function<std::optional<clients::UninstallRequestAnswer>(std::chrono::milliseconds limit)> request_status;
  std::function<std::expected<nlohmann::json, std::string>(const std::string& token, const std::string& host_id)>
      host_detail;
  std::function<std::optional<bool>()> controls_allow_uninstall;  // none when the controls cannot be had
  std::function<bool()> policy_allows_uninstall;
  std::function<InstalledCopy()> installed_copy;
  std::function<std::optional<bool>()> private_network_present;  // none when the service manager gave no answer
  DecommissionServices decommission;  // registration check
  platform::Clock* clock = nullptr;
  static PlanSources with_defaults(PlanSources given);
};

// Whether the running program is the installed one, and whether its uninstaller is there.
InstalledCopy installed_copy();
// What sc prints for a service that is not installed (its exit code is that number too).
inline constexpr std::string_view sc_no_such_service = "FAILED 1060";
// Whether `sc.exe query QuelbySorvane` says the service is there (exit 0) or not installed (its
// failure 1060); none when sc gave neither answer.
std::optional<bool> private_network_service_present();
// With a session, the account's host list decides; else an approved company enrolment with a source.
bool is_company_computer(const std::optional<std::string>& token, const std::string& host_id, const PlanSources& sources);

std::expected<records::UninstallPreview, std::string> windows_removal_plan(const PlanSources& sources);

// ---- the removal run -----------------------------------------------------------------------------

struct RemovalRequest {
  std::string confirmation;
  bool delete_unsaved = false;
  std::optional<std::string> reason;
};

// The elevated run as the desktop application sees it.
using ElevatedLaunch = std::function<service::ElevatedRunResult(pid_t app_pid, bool delete_unsaved)>;

struct WatcherServices {
  ElevatedLaunch launch;
  // Ends the desktop application with this code.
  std::function<void(int)> exit_app;
  // What of the account's registrations is still there afterwards, one text each.
  std::function<service::Leftovers()> remove_user_registrations;
  std::function<std::expected<void, std::string>()> start_user_data_cleanup;
  // What the services' removal could not take, as the elevated run kept it for the owner
  // (service::read_removal_leftovers of the installation folder).
  std::function<service::Leftovers()> read_left_by_removal;
  platform::Clock* clock = nullptr;
  // How long the elevated run is waited for; zero: elevated_run_limit.
  std::chrono::milliseconds run_limit{0};
  static WatcherServices with_defaults(WatcherServices given);
};

struct RunServices {
  PlanSources plan;
  DecommissionServices decommission;
  CellSettlementServices cell;
  std::function<clients::UninstallRequestAnswer(const std::optional<std::string>& reason)> uninstall_request;
  std::function<std::expected<void, std::string>()> stop_local_compute;
  WatcherServices watcher;
  // Starts the watcher without waiting for it (a detached thread by default).
  std::function<void(std::function<void()>)> start_task;
  platform::Clock* clock = nullptr;
  static RunServices with_defaults(RunServices given);
};

bool confirmation_matches(std::string_view typed);

// The body of `factory_uninstall_start`.
std::expected<records::UninstallStartResult, std::string> run_windows_factory_uninstall(common::AppHandle& app,
                                                                                       const RemovalRequest& request,
                                                                                       const RunServices& services);

// ---- the removal watcher ---------------------------------------------------------------------------

inline constexpr std::chrono::seconds window_close_delay{20};
// The elevated run stops the services, removes the Agent computers and the data; one that has not
// ended after this long is not waited for any more (the program is given back, with a message).
inline constexpr std::chrono::minutes elevated_run_limit{30};
// Set while an elevated run this process started has not ended (one at a time).
std::atomic<bool>& elevated_run_going();
std::string windows_removal_message(const service::ElevatedRunResult& outcome);
// What the owner reads when the services' removal stopped over what it could not take: the first
// few of them, how many more, and what to do.
std::string removal_left_message(const service::Leftovers& left);
// Removes the account's sign-ins, the application's credentials, open-at-login and the account's
// Cell task; answers what is still there afterwards (each failure is otherwise ignored).
service::Leftovers remove_user_registrations();
std::expected<void, std::string> start_user_data_cleanup();
void watch_elevated_removal(common::AppHandle& app, bool delete_unsaved, const WatcherServices& services);

// ---- the elevated mode -------------------------------------------------------------------------------

inline constexpr int removal_exit_failed = 1;
inline constexpr int removal_exit_still_enrolled = 3;
// The services' removal left things it could not take (its list kept in
// service::removal_leftovers_file of the installation folder for the application to tell).
inline constexpr int removal_exit_left = 4;
inline constexpr int removal_exit_not_administrator = 5;
inline constexpr int removal_exit_usage = 64;

struct RemovalArguments {
  std::optional<std::uint32_t> app_pid;
  bool delete_unsaved = false;
};
std::optional<RemovalArguments> parse_removal_arguments(const std::vector<std::string>& args);
// The enrolment test over the text of host_daemon.json.
bool daemon_config_enrolled(std::string_view text);
// The six sections of the removal script, joined.
std::string factory_removal_script_text();
// Starts the detached script that runs the uninstaller once the desktop application has ended.
std::expected<void, std::string> start_uninstaller(const service::HostPaths& paths, const std::filesystem::path& installed,
                                                   std::optional<std::uint32_t> app_pid);
// `--factory-uninstall [--app-pid <pid>] [--delete-unsaved]`: the exit code. `is_administrator`
// is the entry's check.
int factory_uninstall(const std::vector<std::string>& args, bool is_administrator);

}  // namespace quelby::uninstall
