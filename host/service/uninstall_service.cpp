#include "host/service/uninstall_service.hpp"

#include <unistd.h>

#include <thread>

#include "host/common/service_state.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/service/daemon_process.hpp"
#include "host/service/service_control.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/security.hpp"
#include "platform/files.hpp"
#include "platform/service_manager.hpp"

namespace quelby::service {
namespace {

using namespace std::chrono_literals;

constexpr int purge_attempts = 10;
constexpr std::size_t script_line_chars = 300;

std::string os_text(const std::error_code& ec) { return platform::os_error_from_errno(ec.value()).text(); }

// Whether anything stands at `path` (a link is not followed); an error when the look failed for
// another cause than nothing being there, which says nothing of whether it is gone.
std::expected<bool, std::string> entry_present(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return std::unexpected("look at " + path.string() + ": " + os_text(ec));
  return true;
}

std::filesystem::path private_network_folder(const std::filesystem::path& state_dir) {
  return (state_dir.has_parent_path() ? state_dir.parent_path() : state_dir) / "Sorvane";
}

void log_asides(const std::vector<std::filesystem::path>& asides, std::FILE* log) {
  for (const auto& aside : asides) {
    common::service_log(log, "moved what another account put in a Quelby folder aside to " + aside.string());
  }
}

// What netsh answers where no rule has the name: the rule is gone already.
constexpr std::string_view netsh_no_such_rule = "No rules match the specified criteria.";

}  // namespace

Removal delete_firewall_rule(const HostPaths& paths, std::string_view rule, std::string_view done_line,
                             std::FILE* log, std::chrono::milliseconds time_limit) {
  const auto netsh = paths.windows_dir / "System32" / "netsh.exe";
  const auto ran = run_service_tool(paths, netsh, firewall_rule_delete_args(rule), time_limit);
  std::string failure;
  if (!ran) {
    failure = "run " + netsh.string() + ": " + ran.error().text();
  } else if (ran->exit_status == 0) {
    common::service_log(log, done_line);
    return {};
  } else if (const std::string said = last_output_line(*ran); said == netsh_no_such_rule) {
    return {};
  } else {
    failure = "netsh failed (" + exit_status_text(ran->exit_status) + "): " + said;
  }
  // A rule left open lets in what only the removed program was to take: said, never passed over.
  failure = "the firewall rule " + std::string(rule) + " wasn't removed: " + failure;
  common::service_log(log, failure);
  return std::unexpected(failure);
}

Removal delete_update_task(const HostPaths& paths, std::chrono::milliseconds time_limit) {
  const auto schtasks = paths.windows_dir / "System32" / "schtasks.exe";
  const auto ran =
      run_service_tool(paths, schtasks, {"/Delete", "/TN", std::string(update_finish_task), "/F"}, time_limit);
  if (auto failed = task_delete_failure(schtasks, ran)) return std::unexpected(*failed);
  return {};
}

std::string removal_script_prelude() {
  return "$ErrorActionPreference = 'Stop'\n"
         "$ProgressPreference = 'SilentlyContinue'\n"
         "$WarningPreference = 'SilentlyContinue'\n"
         "$hyperv = [bool](Get-Command -Name Get-VM -ErrorAction SilentlyContinue)\n"
         "$marker = '\"quelby-hyperv\"'\n";
}

std::string guest_network_script() { return removal_script_prelude() + guest_network_section(); }

std::string guest_network_section() {
  return "$keep = $false\n"
         "if ($hyperv) {\n"
         "  if (@(Get-VM | Where-Object { $_.Notes -and $_.Notes.Contains($marker) }).Count -gt 0) {\n"
         "    $keep = $true\n"
         "    Write-Output 'kept the guest network: Quelby Agent computers are still here'\n"
         "  } elseif (@(Get-VMNetworkAdapter -All -ErrorAction SilentlyContinue | Where-Object {\n"
         "      -not $_.IsManagementOs -and $_.SwitchName -eq 'Quelby' }).Count -gt 0) {\n"
         "    $keep = $true\n"
         "    Write-Output 'kept the guest network: other virtual machines use the switch Quelby'\n"
         "  }\n"
         "}\n"
         "if (-not $keep) {\n"
         "  Get-NetFirewallRule -Group 'Quelby Host guest network' -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n"
         "  if (Get-NetNat -Name 'Quelby' -ErrorAction SilentlyContinue) { Remove-NetNat -Name 'Quelby' -Confirm:$false }\n"
         "  if ($hyperv -and (Get-VMSwitch -Name 'Quelby' -ErrorAction SilentlyContinue)) {\n"
         "    Remove-VMSwitch -Name 'Quelby' -Force\n"
         "  }\n"
         "  Write-Output 'removed the guest network'\n"
         "}\n";
}

Removal factory_removal_script(const HostPaths& paths, std::string_view script, std::FILE* log) {
  const auto powershell = windows_tool_path(paths.windows_dir);
  auto ran = run_service_tool(paths, powershell, encode_powershell_command(script));
  if (!ran) return std::unexpected("run " + powershell.string() + ": " + ran.error().text());
  std::string_view rest = ran->standard_output;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string line(rest.substr(0, end));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t\r\v\f") != std::string::npos) {
      common::service_log(log, "  " + foundation::cut_redacted(line, script_line_chars, false));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (ran->exit_status == 0) return {};
  return std::unexpected("PowerShell stopped (" + exit_status_text(ran->exit_status) + "): " + last_output_line(*ran));
}

Removal uninstall_sorvane_service(const HostPaths& paths, std::FILE* log) {
  auto manager = platform::ServiceManager::connect(platform::manager_access::connect |
                                                   platform::manager_access::create_service);
  if (!manager) return std::unexpected("open the service manager: " + manager.error().text());
  auto service = manager->open_service(sorvane_service_name, platform::service_access::query_status);
  bool present = true;
  if (!service) {
    if (service.error().code != platform::service_error::does_not_exist) {
      return std::unexpected("open " + std::string(sorvane_service_name) + ": " + service.error().text());
    }
    present = false;
  }
  if (present) {
    bool removed = false;
    const auto sorvaned = paths.install_dir / "sorvane-runtime" / "sorvaned.exe";
    // A program that could not be looked at is said as such (never passed over unsaid); the
    // service goes through the service manager alone then, as where the program is gone.
    const auto sorvaned_type = platform::path_type(sorvaned);
    if (!sorvaned_type) {
      common::service_log(log, "couldn't look at " + sorvaned.string() + ": " + sorvaned_type.error().text() +
                                   "; removing the private network service without it");
    } else if (*sorvaned_type == std::filesystem::file_type::regular) {
      auto ran = run_service_tool(paths, sorvaned, {"uninstall-service"});
      if (!ran) {
        common::service_log(log, "couldn't run " + sorvaned.string() + ": " + ran.error().text());
      } else if (ran->exit_status == 0) {
        // Its own removal said done; the service manager says whether it is.
        if (auto gone = wait_until_service_gone(sorvane_service_name); !gone) {
          common::service_log(log, "sorvaned uninstall-service ended, but " + gone.error());
        } else {
          common::service_log(log, "removed the private network service");
          removed = true;
        }
      } else {
        common::service_log(log, "sorvaned uninstall-service failed (" + exit_status_text(ran->exit_status) +
                                     "): " + last_output_line(*ran));
      }
    }
    if (!removed) {
      if (auto stopped = stop_host_service(sorvane_service_name); !stopped) {
        common::service_log(log, stopped.error() + "; deleting it anyway");
      }
      if (auto deleted = delete_service(sorvane_service_name); !deleted) return std::unexpected(deleted.error());
      common::service_log(log, "removed the private network service");
    }
  }
  return {};
}

Removal delete_sorvane_firewall_rule(const HostPaths& paths, std::FILE* log) {
  return delete_firewall_rule(paths, sorvane_firewall_rule, "removed the private network's firewall rule", log);
}

Removal empty_private_network_folder(const std::filesystem::path& state_dir, std::FILE* log) {
  const auto folder = private_network_folder(state_dir);
  if (auto looked = platform::query_file_attributes(folder); !looked) {
    // Only "not there" means nothing to empty; a folder that cannot be looked at may hold the
    // network's keys, and its removal is not done.
    const uint32_t code = looked.error().code;
    if (code == platform::win_error::file_not_found || code == platform::win_error::path_not_found) return {};
    return std::unexpected("look at " + folder.string() + ": " + looked.error().text());
  }
  if (!folder.has_parent_path()) return std::unexpected(std::string("the private network folder has no parent"));
  for (const auto& path : {folder.parent_path(), folder}) {
    auto secured = secure_system_dir(path);
    if (!secured) return std::unexpected("can't secure " + path.string() + ": " + secured.error().text);
    log_asides(*secured, log);
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("read " + folder.string() + ": " + os_text(ec));
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(os_text(ec));
    entries.push_back(it->path());
  }
  // Each entry goes by a rename aside (a link as a single entry, never what it points to): a
  // removal cut short leaves no half of a node's files under their own name.
  for (const auto& entry : entries)
    if (auto left = common::remove_kept_path(entry)) return std::unexpected(*left);
  if (ec) return std::unexpected(os_text(ec));
  common::service_log(log, "emptied " + folder.string());
  return {};
}

Removal remove_host_service(bool purge, std::FILE* log, Leftovers* told) {
  auto paths = resolve_host_paths();
  if (!paths) return std::unexpected(paths.error().text);
  if (auto exe = installed_host_exe(*paths); !exe) return std::unexpected(exe.error());
  if (auto stopped = stop_host_service(host_service_name); !stopped) {
    common::service_log(log, stopped.error() + "; deleting it anyway");
  }
  auto deleted = delete_service(host_service_name);
  if (!deleted) return std::unexpected(deleted.error());
  if (*deleted) common::service_log(log, "deleted the Quelby Host service");
  // What these steps leave (the guest network, the private network's service, a firewall rule, the
  // update task) does not stop the rest of the removal: each is said in the log, and the first is
  // kept as the removal's outcome where nothing after failed, so the uninstallation is never
  // answered as done over it (run again, it finds what is gone gone).
  std::optional<std::string> left;
  // The owner is told each in their language (the cause as a value); the log keeps the English.
  auto tell = [&](foundation::NativeError said) {
    if (told != nullptr) told->push_back(std::move(said));
  };
  // A step that ends the removal after something was told: the list handed over says so, with the
  // cause, rather than reading as all that is left (the later steps did not run). A stop before
  // anything was told is said as the run's failure.
  auto stopped = [&](std::string error) -> Removal {
    if (told != nullptr && !told->empty()) {
      common::service_log(log, "the removal stopped: " + error);
      tell(left_removal_stopped(foundation::NativeError::plain(error)));
    }
    return std::unexpected(std::move(error));
  };
  auto keep_left = [&](const Removal& step, std::string_view what, foundation::NativeError said) {
    if (step) return;
    const std::string logged = std::string(what) + step.error();
    common::service_log(log, logged);
    if (!left) left = logged;
    tell(std::move(said));
  };
  auto cause = [](const Removal& step) { return foundation::NativeError::plain(step ? std::string() : step.error()); };
  Removal guest = factory_removal_script(*paths, guest_network_script(), log);
  keep_left(guest, "the guest network wasn't removed: ", left_guest_network(cause(guest)));
  Removal sorvane = uninstall_sorvane_service(*paths, log);
  keep_left(sorvane, "the private network service wasn't removed: ", left_private_network_service(cause(sorvane)));
  // The rule goes with its service; a service left keeps the rule it uses. The rule's own failure
  // is logged by its delete, under the rule's name.
  auto keep_rule = [&](const Removal& rule, std::string_view name) {
    if (rule) return;
    if (!left) left = rule.error();
    const std::string named = "the firewall rule " + std::string(name) + " wasn't removed: ";
    const std::string& said = rule.error();
    tell(left_firewall_rule(name, foundation::NativeError::plain(said.starts_with(named) ? said.substr(named.size()) : said)));
  };
  if (sorvane) keep_rule(delete_sorvane_firewall_rule(*paths, log), sorvane_firewall_rule);
  keep_rule(delete_firewall_rule(*paths, screen_sharing_firewall_rule, "removed the screen sharing firewall rule", log),
            screen_sharing_firewall_rule);

  std::error_code ec;
  // The folders go by a rename aside: one that cannot be deleted whole now is gone from its name all
  // the same (the uninstallation is done) and what is left aside is logged; it goes at the next
  // uninstallation or with the installation folder.
  auto remove_folder = [&](const std::filesystem::path& folder) -> std::optional<std::string> {
    (void)common::finish_removal(folder);
    auto there = entry_present(folder);
    if (!there) return there.error();
    if (!*there) return std::nullopt;
    if (auto left = common::remove_kept_path(folder)) return left;
    // What is left aside is said also where it could not be looked at: silence would read as gone.
    if (auto left = platform::name_present(common::removal_name(folder)); !left || *left)
      common::service_log(log, "couldn't delete all of " + folder.string() + "; what is left is " +
                                   common::removal_name(folder).string());
    common::service_log(log, "removed " + folder.string());
    return std::nullopt;
  };
  const auto daemon_dir = paths->install_dir / "daemon";
  if (auto left = remove_folder(daemon_dir)) return stopped(*left);
  const auto updater_dir = paths->install_dir.parent_path() / "Quelby Host Updater";
  // An updater folder left keeps the run folders and their runner copies: said as the tools' leftovers
  // are, and the next uninstallation takes it.
  if (auto not_removed = remove_folder(updater_dir)) {
    keep_left(std::unexpected(*not_removed), "the updater folder wasn't removed: ",
              left_updater_folder(updater_dir, foundation::NativeError::plain(*not_removed)));
  }
  // A task left behind would start an update runner at every system start.
  Removal task = delete_update_task(*paths);
  keep_left(task, "the update task wasn't removed: ", left_update_task(cause(task)));

  if (purge) {
    auto state_there = entry_present(paths->state_dir);
    if (!state_there) return stopped(state_there.error());
    if (*state_there) {
      for (int attempt = 1;; ++attempt) {
        auto left = common::remove_kept_path(paths->state_dir);
        if (!left) break;
        if (attempt == purge_attempts) return stopped(*left);
        platform::default_clock().sleep_for(1s);
      }
      // Purged means gone: what could not be deleted aside is tried again, then told.
      for (int attempt = 1;; ++attempt) {
        auto left = common::finish_removal(paths->state_dir);
        if (!left) break;
        if (attempt == purge_attempts) return stopped(*left);
        platform::default_clock().sleep_for(1s);
      }
      common::service_log(log, "removed " + paths->state_dir.string());
    }
    if (sorvane) {
      if (auto emptied = empty_private_network_folder(paths->state_dir, log); !emptied) return stopped(emptied.error());
      const auto folder = private_network_folder(paths->state_dir);
      auto folder_there = entry_present(folder);
      if (!folder_there) return stopped(folder_there.error());
      if (*folder_there) {
        std::filesystem::remove(folder, ec);
        if (ec) return stopped("remove " + folder.string() + ": " + os_text(ec));
        common::service_log(log, "removed " + folder.string());
      }
    }
  }
  if (left) return std::unexpected(*left);
  return {};
}

int uninstall_host_service(bool purge) {
  if (auto removed = remove_host_service(purge, nullptr); !removed) {
    common::service_log(nullptr, "uninstall failed: " + removed.error());
    return 1;
  }
  return 0;
}

int clear_private_network() {
  std::FILE* log = nullptr;
  auto fail = [&](const std::string& error) {
    common::service_log(log, "failed: " + error);
    if (log != nullptr) std::fclose(log);
    return 1;
  };
  auto start = start_admin_mode();
  if (!start) return fail(start.error());
  const HostPaths* paths = &start->paths;
  log = open_service_log(paths->state_dir / "logs" / "clear-private-network.log");
  if (auto removed = uninstall_sorvane_service(*paths, log); !removed) return fail(removed.error());
  if (auto rule = delete_sorvane_firewall_rule(*paths, log); !rule) return fail(rule.error());
  if (auto emptied = empty_private_network_folder(paths->state_dir, log); !emptied) return fail(emptied.error());
  common::service_log(log, "removed");
  if (log != nullptr) std::fclose(log);
  return 0;
}

}  // namespace quelby::service
