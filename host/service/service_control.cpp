#include "host/service/service_control.hpp"

#include <algorithm>
#include <chrono>

#include "host/clients/daemon.hpp"
#include "host/common/service_state.hpp"
#include "host/foundation/unicode.hpp"
#include "host/service/daemon_process.hpp"
#include "host/service/path_security.hpp"
#include "platform/process_facts.hpp"
#include "platform/clock.hpp"
#include "platform/deadline.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/service_manager.hpp"

namespace quelby::service {
namespace {

using namespace std::chrono_literals;
namespace access = platform::service_access;

constexpr auto stop_limit = 40s;
constexpr auto gone_limit = 20s;
// The longest pause between two looks at a starting service, and at one stopping or being deleted.
constexpr auto answer_look_pause = 500ms;
constexpr auto state_look_pause = 250ms;
// The first pause: a look is a read of the service's status file and, once it runs, a health check
// on a local pipe, and the service usually answers within tens of milliseconds.
constexpr auto first_look_pause = 20ms;

// Pauses that double from the first one up to `longest`: a service that starts or stops quickly is
// seen at once rather than a whole pause later (which every install, upgrade and removal paid), and
// one that takes long is looked at no more often than before.
class GrowingPause {
 public:
  explicit GrowingPause(std::chrono::milliseconds longest) : longest_(longest) {}
  std::chrono::milliseconds next() {
    const auto now = std::min(pause_, longest_);
    pause_ = std::min(pause_ * 2, longest_);
    return now;
  }

 private:
  std::chrono::milliseconds pause_ = first_look_pause;
  std::chrono::milliseconds longest_;
};
constexpr uint32_t manager_rights = platform::manager_access::connect | platform::manager_access::create_service;

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

platform::ServiceConfig host_service_definition(const std::filesystem::path& exe, bool reconfigure) {
  platform::ServiceConfig config;
  config.name = std::string(host_service_name);
  config.display_name = "Quelby Host";
  config.service_type = platform::service_type::win32_own_process;
  config.start_type = platform::service_start::auto_start;
  config.error_control = platform::service_error_control::normal;
  config.command_line = "\"" + foundation::utf8_lossy(exe.string()) + "\" --host-service";
  config.account = reconfigure ? "LocalSystem" : "";
  return config;
}

std::string exit_text(const platform::ServiceStatus& status) { return platform::service_exit_code_text(status); }

}  // namespace

std::string service_error_text(const platform::OsError& error) { return error.text(); }

std::expected<std::filesystem::path, std::string> running_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(platform::os_error_from_errno(ec.value()).text());
  // After an update renamed a new program over this one, the path still names the installed program.
  return std::filesystem::path(platform::image_file_path(path.native()));
}

std::expected<std::filesystem::path, std::string> installed_host_exe(const HostPaths& paths) {
  auto running = running_program_path();
  if (!running) return std::unexpected("can't find this program: " + running.error());
  if (!running->has_parent_path()) return std::unexpected(std::string("this program has no folder"));
  auto running_folder = file_identity(running->parent_path());
  auto install_folder = file_identity(paths.install_dir);
  const bool same_folder = running_folder && install_folder && *running_folder == *install_folder;
  if (!same_folder || lower_ascii(running->filename().string()) != lower_ascii(std::string(installed_exe_name))) {
    return std::unexpected("Quelby Host must be installed in " + paths.install_dir.string() +
                           " to run its service (this copy is " + running->string() + ")");
  }
  auto attributes = platform::query_file_attributes(paths.install_dir);
  if (!attributes) return std::unexpected(attributes.error().text());
  const std::string not_admin = paths.install_dir.string() + " is not owned by Administrators";
  if ((*attributes & platform::file_attribute::reparse_point) != 0) return std::unexpected(not_admin);
  auto owner = path_owner_sid(paths.install_dir);
  if (!owner) return std::unexpected(owner.error());
  if (*owner != system_sid && *owner != administrators_sid && *owner != trusted_installer_sid) {
    return std::unexpected(not_admin);
  }
  return paths.install_dir / std::string(installed_exe_name);
}

std::expected<AdminModeStart, std::string> start_admin_mode(bool name_secured_folder) {
  // These modes build and remove what the service runs as the system: under an open umask the
  // folders they make, and what the tools they start make (the daemon's Python environment), would
  // be another account's to change.
  platform::close_creation_to_other_writers();
  auto paths = resolve_host_paths();
  if (!paths) return std::unexpected(paths.error().text);
  auto exe = installed_host_exe(*paths);
  if (!exe) return std::unexpected(exe.error());
  auto asides = prepare_state_folders(*paths);
  if (!asides) {
    if (!name_secured_folder) return std::unexpected(asides.error().text);
    return std::unexpected("can't secure " + paths->state_dir.string() + ": " + asides.error().text);
  }
  return AdminModeStart{*paths, *exe, *asides};
}

Outcome register_host_service(const std::filesystem::path& exe) {
  auto manager = platform::ServiceManager::connect(manager_rights);
  if (!manager) return std::unexpected("open the service manager: " + manager.error().text());
  const uint32_t rights = access::stop | access::start | access::query_status | access::change_config;
  auto service = manager->open_service(host_service_name, rights);
  if (service) {
    if (auto changed = service->change_config(host_service_definition(exe, true)); !changed) {
      return std::unexpected("reconfigure the service: " + changed.error().text());
    }
  } else if (service.error().code == platform::service_error::does_not_exist) {
    service = manager->create_service(host_service_definition(exe, false), rights);
    if (!service) return std::unexpected("create the service: " + service.error().text());
  } else {
    return std::unexpected("open the service: " + service.error().text());
  }
  if (auto done = service->set_description(
          "Runs Quelby Host: this computer's Agent computers and its connection to Quelby.");
      !done) {
    return std::unexpected("describe the service: " + done.error().text());
  }
  platform::FailureActions actions;
  actions.reset_period = std::chrono::seconds(86400);
  actions.actions = {{platform::FailureActionType::restart, 5s},
                     {platform::FailureActionType::restart, 30s},
                     {platform::FailureActionType::restart, 60s}};
  if (auto done = service->set_failure_actions(actions); !done) {
    return std::unexpected("set the restart actions: " + done.error().text());
  }
  if (auto done = service->set_failure_actions_flag(false); !done) {
    return std::unexpected("set when the restart actions apply: " + done.error().text());
  }
  if (auto done = service->set_preshutdown_timeout(30000ms); !done) {
    return std::unexpected("set the shutdown wait: " + done.error().text());
  }
  return {};
}

namespace {

using platform::whole_seconds;

struct HealthProblem {
  std::string text;
  bool unanswered = false;  // the daemon took the check and gave no answer within the limit
};

// One health check, bounded by `limit`: none when the daemon answered 200, otherwise what it did.
std::optional<HealthProblem> health_check_problem(std::chrono::milliseconds limit) {
  auto answer = clients::daemon_health_within(limit);
  if (!answer) {
    return HealthProblem{"its daemon took the health check on its pipe but did not answer it within " + whole_seconds(limit),
                         true};
  }
  if (!*answer) {
    // The log reads the reason, not the tag the interface sorts failures by.
    std::string error = answer->error();
    if (auto tag = error.rfind(" [host_error:"); tag != std::string::npos && error.ends_with(']')) error.erase(tag);
    return HealthProblem{"nothing answered on its pipe: " + error};
  }
  if ((*answer)->status != 200) {
    return HealthProblem{"its daemon answered the health check with status " + std::to_string((*answer)->status)};
  }
  return std::nullopt;
}

Outcome wait_until_answering(const platform::ServiceHandle& service, std::FILE* log, std::chrono::milliseconds limit) {
  auto& clock = platform::default_clock();
  const auto deadline = clock.now_steady() + limit;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now_steady()), 1ms);
  };
  // Why the last look did not count, for the error when the time runs out.
  std::string last_problem = "the service never reported that it runs";
  // Whether `last_problem` is what a daemon or pipe said: a last check that the end of the wait
  // cut short and that got no answer says less than that.
  bool problem_answered = false;
  GrowingPause pause(answer_look_pause);
  for (;;) {
    auto status = service.query_status();
    if (!status) return std::unexpected("query the service: " + status.error().text());
    if (status->current_state == platform::ServiceState::stopped) {
      return std::unexpected("the service stopped (" + exit_text(*status) + ")");
    }
    // The daemon can answer before the service manager has taken the service's report that it
    // runs: until it has, the service is not yet running as anyone who asks the manager sees it.
    if (status->current_state == platform::ServiceState::running) {
      const auto check_limit = std::min(left(), clients::daemon_health_limit);
      if (auto problem = health_check_problem(check_limit)) {
        const bool cut_short = problem->unanswered && check_limit < clients::daemon_health_limit;
        if (!(cut_short && problem_answered)) {
          last_problem = problem->text;
          problem_answered = !problem->unanswered;
        }
      } else {
        // An answer counts only from a service that still runs once it came: one that stopped
        // meanwhile (its daemon gone, or the pipe answered by something else) did not start.
        auto after = service.query_status();
        if (!after) return std::unexpected("query the service: " + after.error().text());
        if (after->current_state == platform::ServiceState::running) {
          common::service_log(log, "the Host service answers on its pipe");
          return {};
        }
        if (after->current_state == platform::ServiceState::stopped) {
          return std::unexpected("the service stopped (" + exit_text(*after) + ")");
        }
        last_problem = "the service was " + std::string(platform::service_state_name(after->current_state)) +
                       " when its daemon answered";
        problem_answered = false;
      }
    } else {
      last_problem = "the service was " + std::string(platform::service_state_name(status->current_state));
      problem_answered = false;
    }
    if (clock.now_steady() >= deadline) {
      return std::unexpected("the Host service did not answer on its pipe within " + whole_seconds(limit) + " (" +
                             last_problem + ")");
    }
    clock.sleep_for(std::min<std::chrono::milliseconds>(pause.next(), left()));
  }
}

}  // namespace

Outcome wait_for_daemon_pipe(std::FILE* log, std::chrono::milliseconds limit) {
  auto manager = platform::ServiceManager::connect(manager_rights);
  if (!manager) return std::unexpected("open the service manager: " + manager.error().text());
  auto service = manager->open_service(host_service_name, access::start | access::query_status);
  if (!service) return std::unexpected("open the service: " + service.error().text());
  if (auto started = service->start(); !started) return std::unexpected("start the service: " + started.error().text());
  return wait_until_answering(*service, log, limit);
}

Outcome wait_for_started_service(std::FILE* log, std::chrono::milliseconds limit) {
  auto manager = platform::ServiceManager::connect(manager_rights);
  if (!manager) return std::unexpected("open the service manager: " + manager.error().text());
  auto service = manager->open_service(host_service_name, access::query_status);
  if (!service) return std::unexpected("open the service: " + service.error().text());
  return wait_until_answering(*service, log, limit);
}

namespace {

// One stop of the service that is `service_name` as it is opened: true when it was found stopped
// (or none) at the first look, false once it stopped (or went) after that, which says nothing of a
// service made under the name since the open.
std::expected<bool, std::string> stop_opened_service(std::string_view service_name) {
  auto manager = platform::ServiceManager::connect(manager_rights);
  if (!manager) return std::unexpected("open the service manager: " + manager.error().text());
  auto service = manager->open_service(service_name, access::stop | access::query_status);
  if (!service) {
    if (service.error().code == platform::service_error::does_not_exist) return true;
    return std::unexpected("open the service: " + service.error().text());
  }
  // A service another process deleted while it ran is removed by its host once it stops: one found
  // gone after the open has stopped, which is what the stop asks for.
  auto status = service->query_status();
  if (!status && status.error().code == platform::service_error::does_not_exist) return true;
  if (!status) return std::unexpected(status.error().text());
  if (status->current_state == platform::ServiceState::stopped) return true;
  if (status->current_state != platform::ServiceState::stop_pending) {
    // A service that stopped or is stopping meanwhile is what the wait below looks for; a stop this
    // caller may not ask for would only be waited out, and said as a service that did not stop.
    if (auto asked = service->control(platform::service_control::stop);
        !asked && asked.error().code == platform::win_error::access_denied) {
      return std::unexpected("ask the service to stop: " + asked.error().text());
    }
  }
  auto& clock = platform::default_clock();
  const auto deadline = clock.now_steady() + stop_limit;
  GrowingPause pause(state_look_pause);
  for (;;) {
    auto now_status = service->query_status();
    if (!now_status && now_status.error().code == platform::service_error::does_not_exist) return false;
    if (!now_status) return std::unexpected("query the service: " + now_status.error().text());
    if (now_status->current_state == platform::ServiceState::stopped) return false;
    if (clock.now_steady() >= deadline) return std::unexpected(std::string("the service did not stop"));
    clock.sleep_for(pause.next());
  }
}

// Stops a stop waits out before it gives up on a service made again under the name each time one
// stopped.
constexpr int stop_rounds = 3;

}  // namespace

Outcome stop_host_service(std::string_view service_name) {
  // A handle answers for the service it opened: once that one stopped, or went, another process
  // may have made and started a new one under the name, which is the one the caller means to stop
  // before it replaces or removes what the name runs. The stop is done when a fresh open finds the
  // service of the name stopped at its first look (or none); each service made meanwhile is given
  // the whole time a stop has.
  for (int round = 0; round <= stop_rounds; ++round) {
    auto settled = stop_opened_service(service_name);
    if (!settled) return std::unexpected(settled.error());
    if (*settled) return {};
  }
  return std::unexpected("the service did not stop: it was made again under its name each time it stopped");
}

std::expected<bool, std::string> delete_service(std::string_view service_name, platform::Clock& clock) {
  auto manager = platform::ServiceManager::connect(manager_rights);
  if (!manager) return std::unexpected("open the service manager: " + manager.error().text());
  auto service = manager->open_service(service_name, access::delete_service);
  if (!service) {
    if (service.error().code == platform::service_error::does_not_exist) return false;
    return std::unexpected("open " + std::string(service_name) + ": " + service.error().text());
  }
  if (auto deleted = service->delete_service(); !deleted) {
    // Marked by an earlier run that was cut short: the deletion is under way and ends once the
    // service's last handle closes, so this run waits for it as for its own.
    if (deleted.error().code != platform::service_error::marked_for_delete)
      return std::unexpected("delete " + std::string(service_name) + ": " + deleted.error().text());
  }
  if (auto gone = wait_until_service_gone(service_name, clock); !gone) return std::unexpected(gone.error());
  return true;
}

Outcome wait_until_service_gone(std::string_view service_name, platform::Clock& clock) {
  const auto deadline = clock.now_steady() + gone_limit;
  std::string last;
  GrowingPause pause(state_look_pause);
  for (;;) {
    auto manager = platform::ServiceManager::connect(manager_rights);
    if (!manager) {
      last = "the service manager could not be asked: " + manager.error().text();
    } else {
      auto service = manager->open_service(service_name, access::query_status);
      if (!service && service.error().code == platform::service_error::does_not_exist) return {};
      last = service ? std::string("it is still listed") : "it could not be looked up: " + service.error().text();
    }
    if (clock.now_steady() >= deadline) {
      return std::unexpected("delete " + std::string(service_name) + ": the service was not gone within " +
                             platform::whole_seconds(gone_limit) + " (" + last + ")");
    }
    clock.sleep_for(pause.next());
  }
}

platform::OsResult<std::optional<common::ServiceStatusSnapshot>> host_service_state_task() {
  return common::ask_service_status(host_service_name);
}

std::vector<std::string> firewall_rule_delete_args(std::string_view rule_name) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(rule_name)};
}

}  // namespace quelby::service
