#include "sorvaned/cmd/service.hpp"
#include "platform/pause.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/files.hpp"
#include "platform/service_manager.hpp"
#include "platform/wintun.hpp"
#include "sorvaned/cmd/commands.hpp"
#include "sorvaned/cmd/flags.hpp"
#include "sorvaned/internal/log.hpp"
#include "sorvaned/internal/records.hpp"
#include "sorvaned/internal/securefile.hpp"

namespace quelby::sorvaned {
namespace fs = std::filesystem;
namespace pf = quelby::platform;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::uintmax_t log_rotation_bytes = 10 * 1024 * 1024;
// How far a stray line on the standard streams may run past the bound before it is cut.
constexpr std::uintmax_t stray_line_allowance = 64 * 1024;
constexpr auto uninstall_stop_limit = 30s;
constexpr auto restart_delay = 5s;
constexpr auto failure_reset_period = std::chrono::seconds(86400);

Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return fs::absolute(exe);
}

std::string os_text(const pf::OsError& e) { return e.text(); }

Status print(const json& value) {
  // Every character past ASCII as a \u escape: the peer reads the same values, and a person
  // reading the answer on a terminal gets no DEL, C1 control or direction mark from a value in it.
  std::string text = json_text(value, 2, true) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return fail("write result: standard output is not writable");
  }
  return {};
}

Status install_service(const std::vector<std::string>& args) {
  // The arguments are kept in the service's command line: one that would read back changed is
  // refused before anything is looked at or made.
  for (const auto& arg : args) {
    if (!is_utf8_text(arg)) {
      return fail("install-service: the argument " + shown_argument(arg) +
                  " is not valid UTF-8; nothing was installed");
    }
  }
  auto exe = executable_path();
  if (!exe) return fail(exe.error());
  // "Not installed" only where the look says so; a look that failed names its own cause.
  const auto wintun = pf::path_type(wintun_path(*exe));
  if (!wintun) return fail("look at Wintun next to sorvaned: " + os_text(wintun.error()));
  if (*wintun != fs::file_type::regular) {
    return fail("Wintun is not installed next to sorvaned: " + os_text(pf::os_error_from_code(pf::win_error::file_not_found)));
  }
  auto manager = pf::ServiceManager::connect(pf::manager_access::connect | pf::manager_access::create_service);
  if (!manager) return fail("connect to the service control manager: " + os_text(manager.error()));
  if (manager->open_service(service_name, pf::service_access::query_status)) {
    return fail(std::string("service ") + service_name + " is already installed");
  }
  pf::ServiceConfig config;
  config.name = service_name;
  config.display_name = "Quelby Sorvane";
  config.start_type = pf::service_start::auto_start;
  config.error_control = pf::service_error_control::normal;
  config.command_line = pf::quote_command_line_argument(exe->string()) + " run";
  for (const auto& arg : args) config.command_line += " " + pf::quote_command_line_argument(arg);
  auto service = manager->create_service(config, pf::service_access::all);
  if (!service) return fail(std::string("create service ") + service_name + ": " + os_text(service.error()));
  (void)service->set_description("Quelby private network (Sorvane node with Nebula and Wintun).");
  pf::FailureActions actions;
  actions.reset_period = failure_reset_period;
  for (int i = 0; i < 3; ++i) actions.actions.push_back({pf::FailureActionType::restart, restart_delay});
  if (service->set_failure_actions(actions)) (void)service->set_failure_actions_flag(true);
  return print({{"status", "installed"}, {"service", service_name}, {"executable", exe->string()}});
}

std::string remove_wintun_driver() {
  auto exe = executable_path();
  auto removed = exe ? pf::delete_wintun_driver(wintun_path(*exe)) : std::unexpected(pf::os_error_from_code(pf::win_error::file_not_found));
  if (!removed) {
    log_warn("Wintun driver was left installed", {{"error", removed.error().text()}});
    return "kept";
  }
  return "removed";
}

// The service this run opened is deleted or gone: the driver goes only once no service of the name
// is left. Another process may have deleted that service and made a new one of the name meanwhile,
// which a handle answers for as the old one (stopped, 1072); a driver removed then would be taken
// from under the new service.
Status uninstalled(const pf::ServiceManager& manager, const pf::ServiceHandle& opened) {
  // A deleted service still held by its host leaves the table once the host has ended.
  const auto deadline = std::chrono::steady_clock::now() + uninstall_stop_limit;
  std::string driver;
  while (driver.empty()) {
    auto fresh = manager.open_service(service_name, pf::service_access::query_status);
    if (!fresh && fresh.error().code == pf::service_error::does_not_exist) {
      driver = remove_wintun_driver();
    } else if (!fresh) {
      log_warn("Wintun driver was left installed: the service's name could not be looked at",
               {{"error", fresh.error().text()}});
      driver = "kept";
    } else if (!fresh->opened_same_service(opened)) {
      log_warn("Wintun driver was left installed: another service of the name was made meanwhile",
               {{"service", service_name}});
      driver = "kept";
    } else if (std::chrono::steady_clock::now() >= deadline) {
      // Still the one deleted here, marked and waiting for its host: it goes, as asked.
      driver = remove_wintun_driver();
    } else {
      quelby::platform::pause_for(250ms);
    }
  }
  return print({{"status", "uninstalled"}, {"service", service_name}, {"wintun_driver", driver}});
}

Status uninstall_service(const std::vector<std::string>& args) {
  if (!args.empty()) return fail("uninstall-service takes no options");
  auto manager = pf::ServiceManager::connect(pf::manager_access::connect);
  if (!manager) return fail("connect to the service control manager: " + os_text(manager.error()));
  auto service = manager->open_service(service_name, pf::service_access::all);
  std::string name = service_name;
  if (!service) return fail("open service " + name + ": " + os_text(service.error()));
  // Another process may delete the service meanwhile: one deleted while it ran is removed by its
  // host once it stops. Found gone after the open, it is stopped and deleted already, as asked.
  auto status = service->query_status();
  if (!status && status.error().code == pf::service_error::does_not_exist) return uninstalled(*manager, *service);
  if (!status) return fail("query service " + name + ": " + os_text(status.error()));
  if (status->current_state != pf::ServiceState::stopped) {
    if (status->current_state != pf::ServiceState::stop_pending) {
      if (auto sent = service->control(pf::service_control::stop); !sent) {
        return fail("stop service " + name + ": " + os_text(sent.error()));
      }
    }
    auto deadline = std::chrono::steady_clock::now() + uninstall_stop_limit;
    while (true) {
      status = service->query_status();
      if (!status && status.error().code == pf::service_error::does_not_exist) return uninstalled(*manager, *service);
      if (!status) return fail("query service " + name + ": " + os_text(status.error()));
      if (status->current_state == pf::ServiceState::stopped) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail("service " + name + " did not stop within " + duration_text(uninstall_stop_limit));
      }
      quelby::platform::pause_for(250ms);
    }
  }
  // Marked or deleted by another process since the open (1072): it goes, as asked; whether a
  // service of the name is left is for uninstalled() to look at afresh.
  if (auto deleted = service->delete_service(); !deleted && deleted.error().code != pf::service_error::marked_for_delete)
    return fail("delete service " + name + ": " + os_text(deleted.error()));
  return uninstalled(*manager, *service);
}

}  // namespace

fs::path wintun_path(const fs::path& executable) {
  return executable.parent_path() / "dist" / "windows" / "wintun" / "bin" / "amd64" / "wintun.dll";
}

std::optional<Status> platform_command(const std::string& command, const std::vector<std::string>& args) {
  if (command == "install-service") return install_service(args);
  if (command == "uninstall-service") return uninstall_service(args);
  return std::nullopt;
}

Status redirect_service_log(const fs::path& log) {
  if (auto r = ensure_private_directory(log.parent_path()); !r) return fail(wrap("prepare log directory", r.error()));
  // The log is bounded while it is written: checked before each line, turned over to "<log>.1" past
  // its bound. Whatever else the process writes on its standard streams goes there too, through a
  // pipe read into the same log.
  static pf::BoundedLog service_log(log, log_rotation_bytes);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail("open service log: " + pf::last_os_error().text());
  if (auto first = service_log.size(); !first) {
    ::close(ends[0]);
    ::close(ends[1]);
    return fail("open service log: " + first.error().text());
  }
  ::dup2(ends[1], STDOUT_FILENO);
  ::dup2(ends[1], STDERR_FILENO);
  ::close(ends[1]);
  std::thread([fd = ends[0]] { pf::pump_into_bounded_log(fd, service_log, stray_line_allowance); }).detach();
  set_log_file(&service_log);
  return {};
}

}  // namespace quelby::sorvaned
