// The Windows service control manager and the service-side dispatcher.
//
// The service table is recorded state: one JSON file per service in the folder
// "<stand-in state>/services", written atomically; the folder admits only the service account and
// Administrators, so other accounts are refused (5) when they open the manager.
//
// A started service runs under a small manager process of its own (the "service host", the
// program `quelby-service-host`): it detaches from the caller and leaves every job the caller is
// in, starts the service's command line, hands it one end of a control channel (the descriptor
// named by QUELBY_SERVICE_CONTROL_FD), keeps the service's status in "<name>.status.json" beside
// the table, delivers controls (stop, pre-shutdown, interrogate …) that callers send it over its
// private control socket, and applies
// the failure actions (restart after a delay) when the service ends without reporting STOPPED, or
// with an error exit code when the non-crash flag is set. While the service host lives it holds
// the lock file "<name>.lock", which is how callers know whether the service is active.
//
// The codes follow Windows: 1060 no such service, 1073 exists already, 1056 already running,
// 1062 not active, 1052 control not accepted, 1061 cannot accept controls now, 1072 marked for
// deletion, 1063 not started by the service manager, 1067 the process ended unexpectedly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quelby::platform {

namespace service_error {
inline constexpr uint32_t invalid_service_control = 1052;
inline constexpr uint32_t request_timeout = 1053;
inline constexpr uint32_t already_running = 1056;
inline constexpr uint32_t service_disabled = 1058;
inline constexpr uint32_t does_not_exist = 1060;
inline constexpr uint32_t cannot_accept_ctrl = 1061;
inline constexpr uint32_t not_active = 1062;
inline constexpr uint32_t failed_controller_connect = 1063;
inline constexpr uint32_t specific_error = 1066;
inline constexpr uint32_t process_aborted = 1067;
inline constexpr uint32_t marked_for_delete = 1072;
inline constexpr uint32_t exists = 1073;
inline constexpr uint32_t never_started = 1077;
inline constexpr uint32_t invalid_service_name = 123;
}  // namespace service_error

enum class ServiceState : uint32_t {
  stopped = 1,
  start_pending = 2,
  stop_pending = 3,
  running = 4,
  continue_pending = 5,
  pause_pending = 6,
  paused = 7,
};

// The state's Windows name ("STOPPED", "RUNNING" …).
std::string_view service_state_name(ServiceState state);

namespace service_control {
inline constexpr uint32_t stop = 1;
inline constexpr uint32_t pause = 2;
inline constexpr uint32_t continue_service = 3;
inline constexpr uint32_t interrogate = 4;
inline constexpr uint32_t shutdown = 5;
inline constexpr uint32_t preshutdown = 15;
}  // namespace service_control

namespace service_accept {
inline constexpr uint32_t stop = 0x1;
inline constexpr uint32_t pause_continue = 0x2;
inline constexpr uint32_t shutdown = 0x4;
inline constexpr uint32_t preshutdown = 0x100;
}  // namespace service_accept

namespace service_type {
inline constexpr uint32_t win32_own_process = 0x10;
}

namespace service_start {
inline constexpr uint32_t auto_start = 2;
inline constexpr uint32_t demand_start = 3;
inline constexpr uint32_t disabled = 4;
}  // namespace service_start

namespace service_error_control {
inline constexpr uint32_t ignore = 0;
inline constexpr uint32_t normal = 1;
}  // namespace service_error_control

// Access rights, kept so callers state what they open a service for.
namespace service_access {
inline constexpr uint32_t query_config = 0x1;
inline constexpr uint32_t change_config = 0x2;
inline constexpr uint32_t query_status = 0x4;
inline constexpr uint32_t start = 0x10;
inline constexpr uint32_t stop = 0x20;
inline constexpr uint32_t interrogate = 0x80;
inline constexpr uint32_t delete_service = 0x10000;
inline constexpr uint32_t all = 0xF01FF;
}  // namespace service_access

namespace manager_access {
inline constexpr uint32_t connect = 0x1;
inline constexpr uint32_t create_service = 0x2;
inline constexpr uint32_t all = 0xF003F;
}  // namespace manager_access

// What a service reports, and what a query answers.
struct ServiceStatus {
  uint32_t service_type = service_type::win32_own_process;
  ServiceState current_state = ServiceState::stopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint_ms = 0;
  // The service's process while it runs; 0 otherwise.
  pid_t process_id = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// "Win32(<code>)", or "ServiceSpecific(<code>)" when the Win32 code is 1066.
std::string service_exit_code_text(const ServiceStatus& status);

enum class FailureActionType : uint32_t { none = 0, restart = 1, reboot = 2, run_command = 3 };

struct FailureAction {
  FailureActionType type = FailureActionType::none;
  std::chrono::milliseconds delay{0};
  bool operator==(const FailureAction&) const = default;
};

struct FailureActions {
  // Seconds without a failure after which the failure count starts again at zero.
  std::chrono::seconds reset_period{0};
  std::string reboot_message;
  std::string command;
  // The n-th failure takes the n-th action; later failures repeat the last one.
  std::vector<FailureAction> actions;
  bool operator==(const FailureActions&) const = default;
};

struct ServiceConfig {
  std::string name;
  std::string display_name;
  uint32_t service_type = service_type::win32_own_process;
  uint32_t start_type = service_start::demand_start;
  uint32_t error_control = service_error_control::normal;
  // Program path and arguments in the Windows form (a path with blanks in double quotes).
  std::string command_line;
  std::vector<std::string> dependencies;
  // "LocalSystem" when empty.
  std::string account;
  std::string description;
  FailureActions failure_actions;
  // Apply the failure actions also when the service stops with an error exit code.
  bool failure_actions_on_non_crash_failures = false;
  std::chrono::milliseconds preshutdown_timeout{180000};
  bool operator==(const ServiceConfig&) const = default;
};

class ServiceHandle;

// How long a caller waits for a service host's answer to a start or a control: the 30 s a service
// has to answer, as Windows allows, which the host waits out, and the host's own reply after it.
inline constexpr std::chrono::milliseconds service_answer_wait{35000};

// A connection to the service manager (OpenSCManager).
class ServiceManager {
 public:
  // Fails with 5 when the account may not read the service table.
  static OsResult<ServiceManager> connect(uint32_t access = manager_access::connect);

  // Opens an existing service; 1060 when there is none.
  OsResult<ServiceHandle> open_service(std::string_view name, uint32_t access) const;
  // Creates a service from the configuration (its name, display name, type, start, error control,
  // command line, dependencies and account); 1073 when one exists, 1072 while one of the name
  // waits for its deletion.
  OsResult<ServiceHandle> create_service(const ServiceConfig& config, uint32_t access) const;
  // Names of the registered services, sorted.
  OsResult<std::vector<std::string>> list_services() const;

 private:
  uint32_t access_ = 0;
};

// An open service (the SC_HANDLE of a service).
class ServiceHandle {
 public:
  const std::string& name() const { return name_; }

  OsResult<ServiceConfig> query_config() const;
  // ChangeServiceConfig: the start type, error control, command line, display name, dependencies
  // and account of `config` replace the recorded ones.
  OsStatus change_config(const ServiceConfig& config) const;
  OsStatus set_description(std::string_view description) const;
  OsStatus set_failure_actions(const FailureActions& actions) const;
  OsStatus set_failure_actions_flag(bool on_non_crash_failures) const;
  OsStatus set_preshutdown_timeout(std::chrono::milliseconds timeout) const;

  OsResult<ServiceStatus> query_status() const;
  // Starts the service's command line under a service host; `args` reach the service's main.
  // 1056 when it is active already. The host's answer is waited for `answer_wait` at most (1053
  // after it).
  OsStatus start(const std::vector<std::string>& args = {},
                 std::chrono::milliseconds answer_wait = service_answer_wait) const;
  // Sends a control and answers the status after it; 1062 when the service is not active, 1052
  // when it does not accept the control, 1061 while it cannot accept controls, 1053 when the host
  // has not answered within `answer_wait`.
  OsResult<ServiceStatus> control(uint32_t control, std::chrono::milliseconds answer_wait = service_answer_wait) const;
  // Marks the service for deletion; it leaves the table at once when stopped, otherwise when it
  // stops. 1072 when it is already marked.
  OsStatus delete_service() const;
  // Whether this handle and `other` opened the same service: one deleted and made again under the
  // name since is another, and a handle whose record was torn at its open names none for sure.
  bool opened_same_service(const ServiceHandle& other) const {
    return name_ == other.name_ && made_as_.has_value() && made_as_ == other.made_as_;
  }

 private:
  friend class ServiceManager;
  std::string name_;
  uint32_t access_ = 0;
  // Which service of the name this handle opened: a service deleted and made again under the same
  // name is another one, and the handle still speaks of the one it opened. None when its record
  // was torn at the open.
  std::optional<std::string> made_as_;
};

// Delivers pre-shutdown (or shutdown, to services that accept only that) to every active service,
// waits for each up to its pre-shutdown time-out (shutdown: 20 s), and ends the service hosts of
// those still running, as the system does when it shuts down.
OsStatus shut_down_services();

// ---- Service side ----

// Given to the service's main function: its arguments and the way to report status.
class ServiceContext {
 public:
  virtual ~ServiceContext() = default;
  virtual const std::vector<std::string>& arguments() const = 0;
  // Installs the control handler (RegisterServiceCtrlHandlerEx); it runs on the dispatcher's
  // thread and answers 0 (NO_ERROR) or a Windows code. Interrogate is answered for it.
  virtual void set_control_handler(std::function<uint32_t(uint32_t control)> handler) = 0;
  // Reports a status (SetServiceStatus). The dispatcher returns after STOPPED is reported.
  virtual OsStatus set_status(const ServiceStatus& status) = 0;
};

// Whether the process was started by the service manager (a service host) as service `name`
// (any service when empty).
bool started_by_service_manager(std::string_view name = {});

// StartServiceCtrlDispatcher for a process that holds one service (`name`, or whichever it was
// started as when empty): runs `service_main` on a
// thread of its own, delivers controls to its handler, and returns once the service reported
// STOPPED and `service_main` returned. 1063 when the process was not started as that service.
OsStatus run_service_dispatcher(std::string_view name, const std::function<void(ServiceContext&)>& service_main);

// ---- Command lines and the service host ----

// CommandLineToArgvW: splits a Windows command line into its program and arguments.
std::vector<std::string> split_command_line(std::string_view command_line);
// One argument as Windows quotes it when needed (blanks, quotes, or empty).
std::string quote_command_line_argument(std::string_view argument);

// The service host program: QUELBY_SERVICE_HOST when set, otherwise the built one.
std::filesystem::path service_host_program();
// Folder of the service table.
std::filesystem::path service_table_dir();
// How a service host names itself in its service's status (its "host" member), as JSON text: its id
// and start as /proc shows it, its PID namespace when that is not the machine's first, and its
// number for this start of the computer where the kernel gives one. Empty without /proc.
std::string service_host_self_record();
// Whether the host such a record names still runs, as a caller the control socket turns away
// judges it: the process at the id with the start and, where it is held by a pidfd, the number
// recorded. A record that cannot be told by (unreadable, of another PID namespace) is no answer,
// and the host is taken to be there.
bool service_host_record_runs(std::string_view record);

// The body of the service host program for service `name` (never returns while it runs the
// service); the program's exit code.
int run_service_host(std::string_view name, const std::vector<std::string>& args);

}  // namespace quelby::platform
