// The elevated `--factory-uninstall` run: stops the host service, runs the removal script, takes
// the services and the machine-wide data away and hands the application to its uninstaller.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "host/common/service_state.hpp"
#include "host/foundation/unicode.hpp"
#include "host/service/daemon_process.hpp"
#include "host/service/path_security.hpp"
#include "host/service/service_control.hpp"
#include "host/service/uninstall_service.hpp"
#include "host/uninstall/windows_uninstall.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/process_facts.hpp"

namespace quelby::uninstall {
namespace {

constexpr std::string_view needs_administrator_text =
    "this needs an administrator (the Quelby Host installer runs it elevated)";
constexpr std::string_view usage_text = "usage: --factory-uninstall [--app-pid <pid>] [--delete-unsaved]";
constexpr std::size_t image_path_room = 32768;
constexpr std::uintmax_t config_read_cap = 1u << 20;

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool present(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return false;
  if (found->is_string()) return !foundation::trim_unicode_white_space(found->get_ref<const std::string&>()).empty();
  return true;
}

// The log of one run: open from the state folders' securing until the services go.
class RemovalLog {
 public:
  ~RemovalLog() { close(); }
  void open(const service::HostPaths& paths) {
    close();
    file_ = service::open_service_log(paths.state_dir / "logs" / "factory-uninstall.log");
  }
  void close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  void line(std::string_view text) { common::service_log(file_, text); }
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_ = nullptr;
};

int fail(RemovalLog& log, const std::string& error, int code = removal_exit_failed) {
  if (log.get() == nullptr) {
    // The log is opened only in a real folder of logs; where the look failed the line still goes to
    // standard output, which the caller of the removal keeps.
    if (auto paths = service::resolve_host_paths()) {
      const auto logs = platform::name_type(paths->state_dir / "logs");
      if (logs && *logs == std::filesystem::file_type::directory) log.open(*paths);
    }
  }
  log.line("failed: " + error);
  log.close();
  return code;
}

}  // namespace

std::optional<RemovalArguments> parse_removal_arguments(const std::vector<std::string>& args) {
  RemovalArguments parsed;
  bool saw_delete = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (!foundation::is_valid_utf8(arg)) return std::nullopt;
    if (arg == "--delete-unsaved") {
      if (saw_delete) return std::nullopt;
      saw_delete = true;
      parsed.delete_unsaved = true;
    } else if (arg == "--app-pid") {
      if (parsed.app_pid || i + 1 >= args.size() || !foundation::is_valid_utf8(args[i + 1])) return std::nullopt;
      parsed.app_pid = parse_pid(args[++i]);
      if (!parsed.app_pid) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return parsed;
}

bool daemon_config_enrolled(std::string_view text) {
  nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return true;
  return present(config, "host_id") || present(config, "api_key");
}

std::string factory_removal_script_text() {
  const std::string tasks =
      "try {\n"
      "  Get-ScheduledTask -TaskPath '\\' -ErrorAction SilentlyContinue | Where-Object { $_.TaskName.StartsWith('Quelby Vizavuru Dizo S-') } | ForEach-Object {\n"
      "    try { Stop-ScheduledTask -TaskPath '\\' -TaskName $_.TaskName -ErrorAction Stop } catch {}\n"
      "    Unregister-ScheduledTask -TaskPath '\\' -TaskName $_.TaskName -Confirm:$false\n"
      "    Write-Output ('removed the task ' + $_.TaskName)\n"
      "  }\n"
      "} catch { Write-Output ('warning: a Vizavuru Dizo task was left: ' + $_.Exception.Message) }\n";
  const std::string computers =
      "if ($hyperv) {\n"
      "  Get-VM | Where-Object { $_.Notes -and $_.Notes.Contains($marker) } | ForEach-Object {\n"
      "    if ($_.State -ne 'Off') { Stop-VM -VM $_ -TurnOff -Force }\n"
      "    Remove-VM -VM $_ -Force\n"
      "    Write-Output ('removed the Agent computer ' + $_.Name)\n"
      "  }\n"
      "  $vms = Join-Path $env:ProgramData 'Quelby\\Host\\vms'\n"
      "  if (Test-Path -LiteralPath $vms) {\n"
      "    Get-ChildItem -LiteralPath $vms -Recurse -Filter 'seed.vhd' -ErrorAction SilentlyContinue | ForEach-Object {\n"
      "      try { if ((Get-DiskImage -ImagePath $_.FullName).Attached) { Dismount-DiskImage -ImagePath $_.FullName | Out-Null } } catch {}\n"
      "    }\n"
      "  }\n"
      "} else { Write-Output 'Hyper-V is not installed' }\n";
  const std::string account =
      "try {\n"
      "  $agent = Get-LocalUser -Name 'QuelbyAgent-1' -ErrorAction SilentlyContinue\n"
      "  if ($agent) {\n"
      "    if ($agent.Description -ieq 'Quelby host-native Agent (managed by Quelby Host)') {\n"
      "      $sid = $agent.SID.Value\n"
      "      $profile = Get-CimInstance -ClassName Win32_UserProfile | Where-Object { $_.SID -eq $sid }\n"
      "      if ($profile) {\n"
      "        try { $profile | Remove-CimInstance -ErrorAction Stop } catch {\n"
      "          $later = \"Get-CimInstance -ClassName Win32_UserProfile | Where-Object { `$_.SID -eq '$sid' } | Remove-CimInstance; Unregister-ScheduledTask -TaskName 'Quelby Host finish removal' -Confirm:`$false\"\n"
      "          $encoded = [Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes($later))\n"
      "          $action = New-ScheduledTaskAction -Execute (Join-Path $PSHOME 'powershell.exe') -Argument ('-NoProfile -NonInteractive -EncodedCommand ' + $encoded)\n"
      "          Register-ScheduledTask -TaskName 'Quelby Host finish removal' -Action $action -Trigger (New-ScheduledTaskTrigger -AtStartup) -User 'SYSTEM' -RunLevel Highest -Force | Out-Null\n"
      "          Write-Output 'the host-native Agent profile is removed when Windows next restarts'\n"
      "        }\n"
      "      }\n"
      "      Remove-LocalUser -SID $sid\n"
      "      try { Remove-ItemProperty -Path 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\SpecialAccounts\\UserList' -Name 'QuelbyAgent-1' -ErrorAction Stop } catch {}\n"
      "      Write-Output 'removed the host-native Agent account QuelbyAgent-1'\n"
      "    } else { Write-Output 'warning: QuelbyAgent-1 was not made by Quelby Host; kept' }\n"
      "  }\n"
      "  $hostAgent = Join-Path $env:ProgramData 'Quelby\\HostAgent'\n"
      "  if (Test-Path -LiteralPath $hostAgent) { Remove-Item -LiteralPath $hostAgent -Recurse -Force; Write-Output ('removed ' + $hostAgent) }\n"
      "} catch { Write-Output ('warning: the host-native Agent account was left: ' + $_.Exception.Message) }\n";
  const std::string record =
      "try {\n"
      "  if (Test-Path -LiteralPath 'HKLM:\\SOFTWARE\\Tarnholt\\Quelby Host') {\n"
      "    Remove-Item -LiteralPath 'HKLM:\\SOFTWARE\\Tarnholt\\Quelby Host' -Recurse -Force\n"
      "    Write-Output 'removed the installer record'\n"
      "  }\n"
      "  $maker = Get-Item -LiteralPath 'HKLM:\\SOFTWARE\\Tarnholt' -ErrorAction SilentlyContinue\n"
      "  if ($maker -and $maker.SubKeyCount -eq 0 -and $maker.ValueCount -eq 0) { Remove-Item -LiteralPath 'HKLM:\\SOFTWARE\\Tarnholt' -Force }\n"
      "} catch { Write-Output ('warning: the installer record was left: ' + $_.Exception.Message) }\n";
  return service::removal_script_prelude() + tasks + computers + account + service::guest_network_section() + record;
}

std::expected<void, std::string> start_uninstaller(const service::HostPaths& paths, const std::filesystem::path& installed,
                                                   std::optional<std::uint32_t> app_pid) {
  const auto uninstaller = paths.install_dir / "uninstall.exe";
  // "Missing" only where the look says so; a look that failed names its own cause.
  const auto type = platform::path_type(uninstaller);
  if (!type) return std::unexpected("look at " + uninstaller.string() + ": " + type.error().text());
  if (*type != std::filesystem::file_type::regular) return std::unexpected(uninstaller.string() + " is missing");
  platform::EnvironmentList extra{{"QUELBY_UNINSTALLER", uninstaller.string()}};
  if (app_pid) {
    // Wait only for the desktop application itself: a reused id running another program is no
    // reason to hold the uninstaller back. A copy whose program file was replaced or removed under
    // it (an update renamed a new program over the one it started from) runs on from the file that
    // stood at the installed place, and the kernel shows " (deleted)" after that path: it is the
    // application all the same, told by the place it was started from.
    auto image = platform::process_image_path(static_cast<pid_t>(*app_pid), image_path_room);
    if (image) {
      auto theirs = service::file_identity(std::string(platform::image_file_path(*image)));
      auto ours = service::file_identity(installed);
      if (theirs && ours && *theirs == *ours) extra.emplace_back("QUELBY_APP_PID", std::to_string(*app_pid));
    }
  }
  auto env = service::run_powershell_command(paths.windows_dir, paths.windows_dir / "Temp", extra);
  auto started = service::uninstaller_launch_script(paths.windows_dir, env, service::detached_script_flags);
  if (!started) started = service::uninstaller_launch_script(paths.windows_dir, env, service::detached_script_flags_fallback);
  if (!started) return std::unexpected("start the Quelby Host uninstaller: " + started.error().text());
  return {};
}

int factory_uninstall(const std::vector<std::string>& args, bool is_administrator) {
  RemovalLog log;
  if (!is_administrator) {
    log.line(needs_administrator_text);
    return removal_exit_not_administrator;
  }
  auto parsed = parse_removal_arguments(args);
  if (!parsed) {
    log.line(usage_text);
    return removal_exit_usage;
  }
  auto paths = service::resolve_host_paths();
  if (!paths) return fail(log, paths.error().text);
  auto installed = service::installed_host_exe(*paths);
  if (!installed) return fail(log, installed.error());
  if (auto secured = service::prepare_state_folders(*paths); !secured) {
    return fail(log, "can't secure " + paths->state_dir.string() + ": " + secured.error().text);
  }
  log.open(*paths);
  // An earlier run's list is no word about this one.
  if (auto cleared = service::keep_removal_leftovers(paths->install_dir, {}); !cleared) log.line(cleared.error());

  const auto config_path = paths->state_dir / "host_daemon.json";
  std::optional<std::string> config;
  // Read without following a link and without waiting on a FIFO or a device planted there: a
  // configuration that is no regular file fails the run as an unreadable one does, and so does one
  // that is not the service's own (another account's file would say "not registered" for it). It is
  // a few hundred bytes; anything far larger is not one to trust.
  if (auto read = platform::read_file_capped(config_path, config_read_cap, platform::Links::refuse,
                                             platform::Owners::account_or_root(platform::service_account_uid()))) {
    config = std::move(*read);
    if (!foundation::is_valid_utf8(*config)) {
      return fail(log, "read " + config_path.string() + ": stream did not contain valid UTF-8");
    }
  } else if (read.error().code != platform::win_error::file_not_found) {
    const std::string cause = read.error().code == platform::file_error::file_too_large
                                  ? "the file is larger than " + std::to_string(config_read_cap) + " bytes"
                                  : read.error().text();
    return fail(log, "read " + config_path.string() + ": " + cause);
  }
  const HostServiceState state = host_service_state();
  if (config && daemon_config_enrolled(*config)) {
    const bool service_down = state == HostServiceState::NotInstalled || state == HostServiceState::Stopped;
    if (!(parsed->delete_unsaved && service_down)) {
      return fail(log,
                  "this computer is still registered with Quelby and its Agents weren't saved (service " +
                      std::string(host_service_state_name(state)) + "); nothing was removed",
                  removal_exit_still_enrolled);
    }
  }

  log.line("step: Stopping Quelby Host's service");
  if (auto stopped = service::stop_host_service(service::host_service_name); !stopped) {
    const auto now = host_service_state();
    if (now == HostServiceState::Active || now == HostServiceState::Unknown) {
      return fail(log, stopped.error() + "; nothing was removed");
    }
    log.line(stopped.error() + "; it has stopped since");
  }

  log.line(
      "step: Removing the Vizavuru Dizo tasks, the Agent computers, the host-native Agent's account and their network");
  if (auto removed = service::factory_removal_script(*paths, factory_removal_script_text(), log.get()); !removed) {
    return fail(log, removed.error());
  }

  log.line("step: Removing the services and Quelby Host's data");
  log.close();
  service::Leftovers left;
  if (auto removed = service::remove_host_service(true, nullptr, &left); !removed) {
    if (left.empty()) return fail(log, removed.error());
    // What was left is handed to the application in the owner's words; a list that cannot be
    // kept leaves it the exit code and the log.
    if (auto kept = service::keep_removal_leftovers(paths->install_dir, left); !kept)
      return fail(log, removed.error() + "; the list of what was left isn't kept: " + kept.error());
    return fail(log, "left behind: " + service::leftovers_logged(left), removal_exit_left);
  }
  {
    // Only an empty real folder goes; whatever else lives there, or a link, is not ours to take. One
    // that could not be looked at stays: an empty folder left behind takes nothing.
    std::error_code ec;
    const auto parent = paths->state_dir.parent_path();
    if (const auto type = platform::name_type(parent); type && *type == std::filesystem::file_type::directory)
      std::filesystem::remove(parent, ec);
  }

  log.line("step: Removing the Quelby Host app once it closes");
  if (auto started = start_uninstaller(*paths, *installed, parsed->app_pid); !started) return fail(log, started.error());
  log.line("removed");
  return 0;
}

}  // namespace quelby::uninstall
