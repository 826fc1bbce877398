#include "host/service/host_service_setup.hpp"

#include <future>

#include "host/clients/daemon.hpp"
#include "host/common/service_state.hpp"
#include "host/foundation/app_log.hpp"
#include "host/foundation/error_text.hpp"
#include "host/service/service_control.hpp"

namespace quelby::service {

std::expected<std::string, std::string> ensure_host_service(bool skip_health_check, const HostServiceProbe& probe) {
  if (!skip_health_check && probe.daemon_healthy()) return std::string("daemon already running");
  // The service manager's calls block; they run on a worker of their own.
  std::optional<common::ServiceStatusSnapshot> status;
  std::optional<std::string> no_answer;
  try {
    auto answer = std::async(std::launch::async, host_service_state_task).get();
    if (answer) status = *answer;
    else no_answer = answer.error().text();
  } catch (const std::exception& failure) {
    no_answer = "its worker failed: " + std::string(failure.what());
  }
  // A manager that gave no answer says nothing of whether the service is installed or how it ended.
  if (no_answer) {
    probe.log_line("Host service not answering: " + std::string(common::service_code::unknown) +
                   " (the service manager could not be asked: " + *no_answer + ")");
    return std::unexpected(foundation::tag_host_error(
        "Quelby Host\u2019s service isn\u2019t answering. Run the Quelby Host installer again to repair it. (Windows "
        "could not be asked about the service: " +
            *no_answer + ")",
        "service_down"));
  }
  const std::string code(common::classify_service_state(status));
  const std::string detail = status ? common::describe_service_exit(*status) : std::string("not installed");
  probe.log_line("Host service not answering: " + code + " (" + detail + ")");
  return std::unexpected(foundation::tag_host_error(
      "Quelby Host\u2019s service isn\u2019t running. Run the Quelby Host installer again to repair it. (Windows says "
      "the service is " +
          detail + ".)",
      "service_down"));
}

std::expected<std::string, std::string> ensure_host_service(bool skip_health_check) {
  return ensure_host_service(skip_health_check, {[] { return clients::daemon_healthy(); },
                                                 [](std::string_view line) { foundation::log_line(line); }});
}

std::expected<std::string, std::string> update_host_service(bool /*final_attempt*/) {
  return std::string(installer_manages_updates_text);
}

}  // namespace quelby::service
