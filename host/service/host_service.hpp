// The Windows service `QuelbyHostDaemon`: secures the state folders and keeps the host daemon
// running from the current release, restarting it with a growing back-off, stopping it through
// its named stop event and then its job.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "host/service/daemon_process.hpp"
#include "host/service/host_paths.hpp"
#include "platform/clock.hpp"
#include "platform/service_manager.hpp"

namespace quelby::service {

struct ServiceExitCode {
  enum class Kind { win32, service_specific };
  Kind kind = Kind::win32;
  uint32_t code = 0;

  static ServiceExitCode win32(uint32_t code) { return {Kind::win32, code}; }
  static ServiceExitCode service_specific(uint32_t code) { return {Kind::service_specific, code}; }
  // "Win32(0)", "ServiceSpecific(231)".
  std::string text() const;
  bool operator==(const ServiceExitCode&) const = default;
};

// The daemon's exit code that says another process holds its pipe, and what the service then
// reports.
inline constexpr uint32_t daemon_exit_pipe_taken = 86;
inline constexpr uint32_t pipe_busy_error = 231;
inline constexpr uint32_t failed_start_exit_code = 0xFFFFFFFFu;

// 5 s doubled per quick failure in a row, at most 300 s.
std::chrono::seconds restart_delay(uint32_t attempt);

// What the supervision needs from its surroundings; tests give it a manual clock and watch it.
struct SupervisionContext {
  HostPaths paths;
  std::FILE* log = nullptr;
  platform::Clock* clock = nullptr;
  std::stop_token stop;
  // A status report to the service manager.
  std::function<void(const platform::ServiceStatus&)> report;
  // Called after each daemon start with its process id.
  std::function<void(pid_t)> on_daemon_started;
  EnvLookup lookup;
};

// Runs the daemon until the service is to stop; the service's exit code.
ServiceExitCode supervise_host_daemon(SupervisionContext& context);

// The service main.
void run_host_service(platform::ServiceContext& context);
// The body of the service's "host-update" thread, started once the state folders are secured with
// the service's own copy of the paths and never joined. The updates library sits above this one,
// so the program's entry hands the body in before the dispatcher starts.
void set_host_update_thread(std::function<void(HostPaths)> body);
// `--host-service`: hands the thread to the service dispatcher; the process exit code.
int start_service_dispatcher();

}  // namespace quelby::service
