#include "it-helper/schedule.hpp"
#include "it-helper/wide_int.hpp"

#include "it-helper/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

namespace quelby::it_helper {

namespace {

constexpr uint64_t tool_timeout = 60;
constexpr uint64_t renew_timeout = 120;
constexpr uint64_t update_timeout = 10800;
constexpr uint64_t restart_notice_seconds = 300;
constexpr uint16_t away_threshold_minutes = 30;
constexpr std::size_t recovery_password_length = 55;
constexpr std::size_t max_script_json_depth = 128;
constexpr int64_t encryption_start_limit_seconds = 604800;

bool windows_form(std::string_view folder) {
  return folder.find('\\') != std::string_view::npos || (folder.size() >= 2 && folder[1] == ':');
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Outcome outcome(RequestStatus status, std::string_view code, std::string_view detail = {}) {
  return with_detail(new_outcome(status, code), detail);
}

}  // namespace

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  char sep = windows_form(folder) ? '\\' : '/';
  if (out.empty() || out.back() != sep) out.push_back(sep);
  out.append(name);
  return out;
}

std::string system32_tool(std::string_view windows, std::string_view name) {
  return join_path(join_path(windows, "System32"), name);
}

std::string system_drive(std::string_view windows) {
  if (!windows.empty() && windows.front() == '/') {
    // This machine's form: the Windows folder sits directly in the stand-in system drive.
    auto slash = windows.find_last_of('/');
    return std::string(windows.substr(0, slash == 0 ? 1 : slash));
  }
  bool whole = windows.size() == 2 || (windows.size() > 2 && (static_cast<unsigned char>(windows[2]) & 0xC0) != 0x80);
  if (windows.size() >= 2 && whole && (static_cast<unsigned char>(windows[1]) & 0xC0) != 0x80 &&
      static_cast<unsigned char>(windows[0]) < 0x80) {
    return std::string(windows.substr(0, 2));
  }
  return "C:";
}

EnvPairs base_environment(std::string_view windows) {
  std::string w(windows);
  std::string s = join_path(w, "System32");
  std::string d = system_drive(w);
  std::string powershell = join_path(join_path(s, "WindowsPowerShell"), "v1.0");
  return {
      {"SystemRoot", w},
      {"windir", w},
      {"SystemDrive", d},
      {"ProgramData", join_path(d, "ProgramData")},
      {"ProgramFiles", join_path(d, "Program Files")},
      {"PATH", s + ";" + join_path(s, "Wbem") + ";" + powershell},
      {"PSModulePath", join_path(powershell, "Modules")},
      {"TEMP", join_path(w, "Temp")},
      {"TMP", join_path(w, "Temp")},
      {"USERPROFILE", join_path(join_path(s, "config"), "systemprofile")},
  };
}

ActionContext make_action_context(const System& system) {
  ActionContext context;
  context.windows = system.windows_folder();
  context.base_environment = base_environment(context.windows);
  context.system = &system;
  context.platform = Platform::windows;
  return context;
}

ProcessOutput run_tool(const ActionContext& context, const std::string& program, const std::vector<std::string>& args,
                       const EnvPairs& extra, uint64_t timeout_seconds) {
  EnvPairs env = context.base_environment;
  env.insert(env.end(), extra.begin(), extra.end());
  ProcessOutput run = context.system->run_process(program, args, env, std::chrono::seconds(timeout_seconds));
  if (!run.end_unknown.empty() && context.end_unknown.empty()) context.end_unknown = run.end_unknown;
  return run;
}

std::string encode_powershell_command(std::string_view script) {
  std::string utf16;
  std::size_t i = 0;
  auto unit = [&](uint32_t u) {
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  std::string valid = to_valid_utf8(script);
  while (i < valid.size()) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    uint32_t cp = 0;
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return encode_base64(utf16);
}

ProcessOutput run_powershell(const ActionContext& context, std::string_view script, uint64_t timeout_seconds) {
  std::string program =
      join_path(join_path(join_path(join_path(context.windows, "System32"), "WindowsPowerShell"), "v1.0"),
                "powershell.exe");
  return run_tool(context, program,
                  {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                   encode_powershell_command(script)},
                  {}, timeout_seconds);
}

std::optional<Json> read_last_json_line(std::string_view output) {
  auto lines = split_lines(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = trim(*it);
    if (line.empty()) continue;
    return parse_json(line, max_script_json_depth);
  }
  return std::nullopt;
}

const char* const update_script =
    "$ErrorActionPreference = 'Stop'\n"
    "$session = New-Object -ComObject 'Microsoft.Update.Session'\n"
    "$searcher = $session.CreateUpdateSearcher()\n"
    "$result = $searcher.Search(\"IsInstalled=0 and Type='Software' and IsHidden=0\")\n"
    "$updates = New-Object -ComObject 'Microsoft.Update.UpdateColl'\n"
    "foreach ($update in $result.Updates) {\n"
    "  if ($update.InstallationBehavior.CanRequestUserInput) { continue }\n"
    "  if (-not $update.EulaAccepted) { $update.AcceptEula() }\n"
    "  [void]$updates.Add($update)\n"
    "}\n"
    "$found = $updates.Count\n"
    "$installed = 0\n"
    "$reboot = $false\n"
    "if ($found -gt 0) {\n"
    "  $downloader = $session.CreateUpdateDownloader()\n"
    "  $downloader.Updates = $updates\n"
    "  [void]$downloader.Download()\n"
    "  $installer = $session.CreateUpdateInstaller()\n"
    "  $installer.Updates = $updates\n"
    "  $install = $installer.Install()\n"
    "  $reboot = [bool]$install.RebootRequired\n"
    "  for ($i = 0; $i -lt $found; $i++) {\n"
    "    if ($install.GetUpdateResult($i).ResultCode -eq 2) { $installed++ }\n"
    "  }\n"
    "}\n"
    "[pscustomobject]@{ found = $found; installed = $installed; reboot = $reboot } | ConvertTo-Json -Compress\n";

const char* const bitlocker_status_script =
    "$ErrorActionPreference = 'Stop'\n"
    "$volume = Get-BitLockerVolume -MountPoint 'C:'\n"
    "$recovery = @($volume.KeyProtector | Where-Object { [string]$_.KeyProtectorType -eq 'RecoveryPassword' })\n"
    "$tpmProtectors = @($volume.KeyProtector | Where-Object { [string]$_.KeyProtectorType -like 'Tpm*' })\n"
    "$tpm = $false\n"
    "try { $tpm = [bool](Get-Tpm).TpmPresent } catch { $tpm = $false }\n"
    "$password = ''\n"
    "if ($recovery.Count -gt 0) { $password = [string]$recovery[0].RecoveryPassword }\n"
    "[pscustomobject]@{ volume = [string]$volume.VolumeStatus; protection = [string]$volume.ProtectionStatus;"
    " recovery = $password; tpm = $tpm; tpm_protector = ($tpmProtectors.Count -gt 0) } | ConvertTo-Json -Compress\n";

namespace {

uint64_t count_member(const std::optional<Json>& value, std::string_view key) {
  if (!value || !value->is_object()) return 0;
  const Json* member = value->find(key);
  if (member == nullptr || !member->is_integer() || member->integer_negative()) return 0;
  return member->integer_magnitude();
}

}  // namespace

Outcome updates_outcome(const ProcessOutput& run) {
  if (run.timed_out) return outcome(RequestStatus::failed, "timed_out");
  auto answer = read_last_json_line(run.stdout_text);
  if (!answer || !run.succeeded()) return outcome(RequestStatus::failed, "update_failed");
  uint64_t found = count_member(answer, "found");
  uint64_t installed = count_member(answer, "installed");
  bool reboot = false;
  if (answer->is_object()) {
    if (const Json* r = answer->find("reboot"); r != nullptr && r->is_bool()) reboot = r->as_bool();
  }
  if (found == 0) return outcome(RequestStatus::done, "up_to_date");
  std::string counts = std::to_string(installed) + " of " + std::to_string(found) + " updates installed.";
  if (installed < found) return outcome(RequestStatus::failed, "update_failed", counts);
  if (reboot) return outcome(RequestStatus::done, "restart_needed", counts);
  return outcome(RequestStatus::done, "installed", counts);
}

Outcome install_os_updates(const ActionContext& context) {
  return updates_outcome(run_powershell(context, update_script, update_timeout));
}

Outcome restart_print_queue(const ActionContext& context) {
  std::string net = system32_tool(context.windows, "net.exe");
  run_tool(context, net, {"stop", "spooler", "/y"}, {}, tool_timeout);
  auto cleared = context.system->clear_print_spool();
  auto start = run_tool(context, net, {"start", "spooler"}, {}, tool_timeout);
  if (start.succeeded() && cleared) {
    return outcome(RequestStatus::done, "print_queue_restarted", std::to_string(*cleared) + " stuck jobs cleared.");
  }
  return outcome(RequestStatus::failed, "print_queue_failed");
}

namespace {

bool is_recovery_password(std::string_view text) {
  if (text.size() != recovery_password_length) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_slot = i % 7 == 6;
    if (dash_slot ? text[i] != '-' : !(text[i] >= '0' && text[i] <= '9')) return false;
  }
  return true;
}

}  // namespace

std::optional<BitLockerStatus> bitlocker_status_from(const ProcessOutput& run) {
  auto answer = read_last_json_line(run.stdout_text);
  if (!answer || !run.succeeded() || !answer->is_object()) return std::nullopt;
  BitLockerStatus status;
  if (const Json* r = answer->find("recovery"); r != nullptr && r->is_string() && !r->as_string().empty()) {
    if (!is_recovery_password(r->as_string())) return std::nullopt;
    status.recovery = r->as_string();
  }
  const Json* volume = answer->find("volume");
  const Json* protection = answer->find("protection");
  if (volume == nullptr || !volume->is_string() || protection == nullptr || !protection->is_string()) {
    return std::nullopt;
  }
  status.volume = volume->as_string();
  status.protection = protection->as_string();
  auto flag = [&](std::string_view key) {
    const Json* v = answer->find(key);
    return v != nullptr && v->is_bool() && v->as_bool();
  };
  status.tpm = flag("tpm");
  status.tpm_protector = flag("tpm_protector");
  return status;
}

std::optional<BitLockerStatus> read_bitlocker_status(const ActionContext& context) {
  return bitlocker_status_from(run_powershell(context, bitlocker_status_script, tool_timeout));
}

Outcome network_reset_outcome(bool renewed, bool flushed) {
  if (renewed && flushed) return outcome(RequestStatus::done, "network_reset");
  if (renewed) return outcome(RequestStatus::done, "address_renewed", "The DNS cache could not be flushed.");
  if (flushed) return outcome(RequestStatus::done, "dns_flushed", "The network address was kept.");
  return outcome(RequestStatus::failed, "network_reset_failed");
}

Outcome restart_outcome(const ProcessOutput& run) {
  return run.succeeded() ? outcome(RequestStatus::done, "restart_scheduled")
                         : outcome(RequestStatus::failed, "restart_failed");
}

std::string restart_marker_path(const ActionContext& context, const std::string& request_id) {
  return context.system->state_file_path("restart-" + request_id);
}

std::string restart_marker_text(const ActionContext& context) {
  std::string text = std::to_string(context.system->now());
  if (auto boot = context.system->boot_id()) text += "\n" + *boot;
  return text;
}

namespace {

// An unsigned decimal number, a leading "+" allowed; none for an empty number, a lone sign, any
// other character or an overflow.
std::optional<uint64_t> read_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<uint16_t> parse_time_of_day(std::string_view text) {
  if (text.size() != 5 || text.find(':') != 2) return std::nullopt;
  auto hours = read_unsigned(text.substr(0, 2));
  auto minutes = read_unsigned(text.substr(3, 2));
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return static_cast<uint16_t>(*hours * 60 + *minutes);
}

BusinessHours default_business_hours() {
  BusinessHours hours;
  for (int day = 0; day < 5; ++day) hours[day].emplace_back(480, 1080);
  return hours;
}

BusinessHours parse_business_hours(const std::optional<Json>& member) {
  if (!member || !member->is_object()) return default_business_hours();
  const Json* weekly = member->find("weekly");
  if (weekly == nullptr || !weekly->is_object()) return default_business_hours();
  static constexpr std::array<std::string_view, 7> days = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  BusinessHours hours;
  bool any = false;
  for (std::size_t day = 0; day < days.size(); ++day) {
    const Json* windows = weekly->find(days[day]);
    if (windows == nullptr) continue;
    if (!windows->is_array()) return default_business_hours();
    for (const Json& window : windows->items()) {
      if (!window.is_object()) return default_business_hours();
      const Json* open = window.find("open");
      const Json* close = window.find("close");
      if (open == nullptr || close == nullptr || !open->is_string() || !close->is_string()) {
        return default_business_hours();
      }
      auto o = parse_time_of_day(open->as_string());
      auto c = parse_time_of_day(close->as_string());
      if (!o || !c) return default_business_hours();
      hours[day].emplace_back(*o, *c);
      any = true;
    }
  }
  return any ? hours : default_business_hours();
}

bool within_business_hours(const BusinessHours& hours, LocalTime time) {
  uint16_t minute = time.minute_of_day;
  for (const auto& [open, close] : hours[time.weekday % 7]) {
    if (minute >= open && (open >= close || minute < close)) return true;
  }
  for (const auto& [open, close] : hours[(time.weekday + 6) % 7]) {
    if (open >= close && minute < close) return true;
  }
  return false;
}

namespace {

// Idle minutes of a session line's idle field; none when it cannot be read (the caller then
// counts the session as in use).
std::optional<uint64_t> idle_minutes(std::string_view text) {
  if (text == "." || text == "+") return std::nullopt;
  uint64_t days = 0;
  if (auto plus = text.find('+', 1); plus != std::string_view::npos) {
    auto d = read_unsigned(text.substr(0, plus));
    if (!d) return std::nullopt;
    days = *d;
    text.remove_prefix(plus + 1);
  }
  uint64_t hours = 0;
  uint64_t minutes = 0;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    auto h = read_unsigned(text.substr(0, colon));
    auto m = read_unsigned(text.substr(colon + 1));
    if (!h || !m) return std::nullopt;
    hours = *h;
    minutes = *m;
  } else {
    auto m = read_unsigned(text);
    if (!m) return std::nullopt;
    minutes = *m;
  }
  wide_int total = static_cast<wide_int>(days) * 1440 + static_cast<wide_int>(hours) * 60 + minutes;
  if (total > static_cast<wide_int>(std::numeric_limits<uint64_t>::max())) return std::nullopt;
  return static_cast<uint64_t>(total);
}

}  // namespace

namespace {

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;  // one past the last character
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The header's labels, separated by two or more blanks ("IDLE TIME" is one label).
std::vector<Span> header_labels(std::string_view header) {
  std::vector<Span> labels;
  std::size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && blank(header[i])) ++i;
    if (i >= header.size()) break;
    Span label{i, i};
    while (i < header.size()) {
      if (!blank(header[i])) {
        label.end = ++i;
        continue;
      }
      if (i + 1 < header.size() && !blank(header[i + 1]) && header[i] == ' ') {
        ++i;
        continue;
      }
      break;
    }
    labels.push_back(label);
  }
  return labels;
}

// The blank-separated words of a line with where each stands.
std::vector<Span> words(std::string_view line) {
  std::vector<Span> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back({start, i});
  }
  return out;
}

constexpr std::size_t state_label = 3;
constexpr std::size_t idle_label = 4;

// A session line's idle text, read where the header puts the columns: the user name (which may
// hold blanks and digits) and the session name and id stand before the state column, so the state
// is the word at the state label and the idle time the word after it. None when the line has no
// word there.
std::optional<std::string_view> idle_field(std::string_view line, const std::vector<Span>& labels) {
  std::size_t state_at = labels[state_label].start;
  std::size_t idle_at = labels[idle_label].start;
  auto w = words(line);
  for (std::size_t k = 0; k < w.size(); ++k) {
    bool covers = w[k].start <= state_at && state_at < w[k].end;
    bool after = w[k].start > state_at && w[k].start < idle_at;
    if (!covers && !after) continue;
    if (k + 1 >= w.size()) return std::nullopt;
    return line.substr(w[k + 1].start, w[k + 1].end - w[k + 1].start);
  }
  return std::nullopt;
}

}  // namespace

bool session_table_in_use(std::string_view table) {
  auto lines = split_lines(table);
  const std::vector<Span> labels = header_labels(lines[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (trim(lines[i]).empty()) continue;
    // A header that does not give the columns leaves every session line unreadable.
    if (labels.size() <= idle_label) return true;
    auto idle = idle_field(lines[i], labels);
    if (!idle) return true;
    auto minutes = idle_minutes(*idle);
    if (!minutes || *minutes < away_threshold_minutes) return true;
  }
  return false;
}

std::optional<Outcome> check_away_window(bool away_only, const BusinessHours& hours, const ActionContext& context) {
  if (!away_only) return std::nullopt;
  if (within_business_hours(hours, context.system->local_time())) {
    return outcome(RequestStatus::waiting, "waiting_for_after_hours");
  }
  auto run = run_tool(context, system32_tool(context.windows, "query.exe"), {"user"}, {}, tool_timeout);
  if (run.not_started) run = run_tool(context, system32_tool(context.windows, "quser.exe"), {}, {}, tool_timeout);
  auto away = outcome(RequestStatus::waiting, "waiting_for_away");
  if (run.exited && run.exit_code == 0) {
    if (session_table_in_use(run.stdout_text)) return away;
    return std::nullopt;
  }
  if (run.exited && run.exit_code == 1) {
    if (!trim(run.stdout_text).empty()) return away;
    if (!trim(run.stderr_text).empty()) return std::nullopt;
    return away;
  }
  return away;
}

Outcome restart_with_notice(const ActionContext& context, const std::string& request_id, bool away_only,
                            const BusinessHours& hours) {
  run_tool(context, system32_tool(context.windows, "msg.exe"),
           {"*", "/TIME:300", "Your computer will restart in 5 minutes. Use it to put this off."}, {}, tool_timeout);
  context.system->sleep(std::chrono::seconds(restart_notice_seconds));
  if (auto wait = check_away_window(away_only, hours, context)) return *wait;
  // The marker is what tells a later copy of this request, after the computer restarted, that the
  // restart happened; without it that copy would restart the computer again.
  if (!context.system->write_file(restart_marker_path(context, request_id), restart_marker_text(context))) {
    return outcome(RequestStatus::failed, "restart_failed",
                   "The restart could not be recorded in the helper's state folder, so it was not ordered.");
  }
  auto run = run_tool(context, system32_tool(context.windows, "shutdown.exe"),
                      {"/r", "/t", "300", "/c",
                       "Quelby Host will restart this computer in 5 minutes for your company's IT care. Please save "
                       "your work."},
                      {}, tool_timeout);
  return restart_outcome(run);
}

Outcome run_clean_up(const ActionContext& context) {
  CleanupTally tally = context.system->clean_user_files(Platform::windows, std::nullopt);
  if (tally.user_outcome == 2) return outcome(RequestStatus::done, "nobody_signed_in");
  std::string detail = "Removed " + std::to_string(tally.files_removed) + " files and " +
                       std::to_string(tally.folders_removed) + " folders (" +
                       std::to_string(tally.bytes_freed / 1000000) + " MB).";
  if (tally.user_outcome == 1) return outcome(RequestStatus::failed, "clean_up_failed", detail);
  if (tally.needs_permission) return outcome(RequestStatus::done, "trash_needs_permission", detail);
  return outcome(RequestStatus::done, "cleaned", detail);
}

namespace {

// A marker older than the last start of the computer means the ordered restart has happened.
std::optional<Outcome> restart_marker_check(const ActionContext& context, const std::string& request_id) {
  std::string path = restart_marker_path(context, request_id);
  auto text = context.system->read_text_file(path);
  if (!text) return std::nullopt;
  std::string_view number = trim(*text);
  // A second line names the boot the restart was ordered in.
  std::optional<std::string_view> ordered_in;
  if (auto line_end = number.find('\n'); line_end != std::string_view::npos) {
    ordered_in = trim(number.substr(line_end + 1));
    number = trim(number.substr(0, line_end));
  }
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty()) return std::nullopt;
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  int64_t stored = negative ? -magnitude : magnitude;
  bool restarted = false;
  auto current = context.system->boot_id();
  if (ordered_in && current) {
    // The boot identity decides: a wall clock moved across the restart cannot.
    restarted = *ordered_in != *current;
  } else {
    auto boot = context.system->boot_time();
    if (!boot) return std::nullopt;
    restarted = static_cast<wide_int>(stored) < static_cast<wide_int>(*boot);
  }
  // The marker stays until the journal holds "restarted" (forget_restart_marker): should that
  // answer not be stored, the marker still tells the next copy that the restart happened.
  if (restarted) return outcome(RequestStatus::done, "restarted");
  return std::nullopt;
}

// The time in the BitLocker marker; a marker without one (written by an older helper) counts from
// now and is rewritten so. None when the marker can be neither read nor written again (a failing
// disk, a way that cannot be searched): counted from now at every look, its week would never end.
std::optional<int64_t> encryption_started_at(const System& system, const std::string& marker, int64_t now) {
  const auto text = system.read_text_file(marker);
  if (text) {
    std::string_view number = trim(*text);
    int64_t at = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), at);
    // A time ahead of the clock (written while it ran ahead) counts from now as well.
    if (ec == std::errc{} && end == number.data() + number.size() && number != "1" && at <= now) return at;
  }
  if (!system.write_file(marker, std::to_string(now)) && !text) return std::nullopt;
  return now;
}

Outcome bitlocker_sequence(const ActionContext& context, const std::string& request_id, bool escrowed, bool away_only,
                           const BusinessHours& hours) {
  const System& system = *context.system;
  std::string manage_bde = system32_tool(context.windows, "manage-bde.exe");
  std::string marker = system.state_file_path(bitlocker_marker_name);
  std::string handed_out = system.state_file_path(escrow_digest_name);
  const int64_t now = static_cast<int64_t>(std::min<uint64_t>(system.now(), std::numeric_limits<int64_t>::max()));
  if (!system.path_exists(manage_bde)) {
    return outcome(RequestStatus::refused, "bitlocker_unavailable", "This edition of Windows has no BitLocker.");
  }
  auto status = read_bitlocker_status(context);
  if (!status) return outcome(RequestStatus::failed, "encryption_status_failed");
  if (status->volume == "FullyEncrypted" || status->protection == "On") {
    system.remove_file(marker);
    system.remove_file(handed_out);
    return outcome(RequestStatus::done, escrowed ? "encryption_on" : "already_on");
  }
  if (status->volume == "EncryptionInProgress") return outcome(RequestStatus::running, "encrypting");
  if (system.path_exists(marker)) {
    const auto started_at = encryption_started_at(system, marker, now);
    // A mark that may say encryption was turned on is never taken for none.
    if (!started_at)
      return outcome(RequestStatus::failed, "encryption_status_failed",
                     "The record that encryption was turned on could not be read. Check the disk, then ask again.");
    const int64_t started = *started_at;
    if (static_cast<wide_int>(now) - started > encryption_start_limit_seconds) {
      // Encryption was turned on and never began (a hardware test that keeps failing, say): the
      // owner is told, and a new request starts over.
      system.remove_file(marker);
      return outcome(RequestStatus::failed, "encryption_not_started",
                     "Encryption was turned on a week ago but has not begun. Restart the computer and check "
                     "its TPM, then ask again.");
    }
    return outcome(RequestStatus::running, "starts_after_restart");
  }
  if (!status->tpm) return outcome(RequestStatus::refused, "bitlocker_needs_tpm");
  auto failed = outcome(RequestStatus::failed, "encryption_failed");
  if (status->recovery.empty()) {
    if (!run_tool(context, manage_bde, {"-protectors", "-add", "C:", "-RecoveryPassword"}, {}, tool_timeout)
             .succeeded()) {
      return failed;
    }
    status = read_bitlocker_status(context);
    if (!status || status->recovery.empty()) return failed;
  }
  // Encryption goes on only with the very key this request's caller was given for escrow
  // protecting the volume: a key replaced since, one the helper made for an "escrowed" request that
  // never saw an answer, or one handed out to another request (whose answer may never have been
  // delivered) has never reached this caller. The record names the request it was handed to.
  const std::string digest = escrow_record(request_id, status->recovery);
  const bool given = system.read_text_file(handed_out) == digest;
  if (!escrowed || !given) {
    if (!given && !system.write_file(handed_out, digest)) {
      // A write that failed after its rename (the folder flush refused) leaves the digest in
      // place; it would later pass an "escrowed" request under a key nobody was given.
      system.remove_file(handed_out);
      return outcome(RequestStatus::failed, "encryption_failed",
                     "The recovery key could not be recorded in the helper's state folder, so it was not handed out.");
    }
    Outcome wait = outcome(RequestStatus::waiting, "escrow_needed");
    wait.recovery_key = RecoveryKey{RecoveryKey::Kind::bitlocker, status->recovery};
    return wait;
  }
  if (auto wait = check_away_window(away_only, hours, context)) return *wait;
  if (!status->tpm_protector &&
      !run_tool(context, manage_bde, {"-protectors", "-add", "C:", "-TPM"}, {}, tool_timeout).succeeded()) {
    return failed;
  }
  if (!run_tool(context, manage_bde, {"-on", "C:", "-UsedSpaceOnly"}, {}, tool_timeout).succeeded()) return failed;
  system.write_file(marker, std::to_string(now));
  auto after = read_bitlocker_status(context);
  if (after && after->volume == "EncryptionInProgress") return outcome(RequestStatus::running, "encrypting");
  return outcome(RequestStatus::running, "starts_after_restart");
}

}  // namespace

bool is_ordered_restart(const Outcome& result) {
  return result.status == RequestStatus::done && (result.code == "restart_scheduled" || result.code == "restarted");
}

std::string recovery_key_digest(std::string_view key) { return sha256_text(key); }

std::string escrow_record(const std::string& request_id, std::string_view key) {
  return request_id + " " + recovery_key_digest(key);
}

void forget_restart_marker(const System& system, const std::string& request_id) {
  system.remove_file(system.state_file_path("restart-" + request_id));
}

namespace {

Outcome run_action_in(const ActionContext& context, const ActionRequest& request, bool escrowed) {
  const System& system = *context.system;
  BusinessHours hours = parse_business_hours(request.business_hours);
  const std::string& action = request.action;
  bool away_only = request.away_only || action == "restart" || action == "encryption_on";
  if (action == "encryption_on") return bitlocker_sequence(context, request.request_id, escrowed, away_only, hours);
  if (action == "restart") {
    if (auto done = restart_marker_check(context, request.request_id)) return *done;
  }
  static constexpr std::array<std::string_view, 7> known = {"os_updates", "restart",       "clean_up",     "firewall_on",
                                                             "print_queue", "encryption_on", "network_reset"};
  if (auto wait = check_away_window(away_only, hours, context)) return *wait;
  if (std::find(known.begin(), known.end(), action) == known.end()) {
    return new_outcome(RequestStatus::refused, "unknown_action");
  }
  if (action == "os_updates") return install_os_updates(context);
  if (action == "restart") {
    Outcome result = restart_with_notice(context, request.request_id, away_only, hours);
    // An ordered restart keeps its marker until its answer is stored (forget_restart_marker): the
    // journal may not take the answer, and then only the marker keeps a copy of the request from
    // restarting the computer a second time.
    if (result.status != RequestStatus::waiting && result.status != RequestStatus::running &&
        !is_ordered_restart(result)) {
      system.remove_file(restart_marker_path(context, request.request_id));
    }
    return result;
  }
  if (action == "clean_up") return run_clean_up(context);
  if (action == "firewall_on") {
    auto run = run_tool(context, system32_tool(context.windows, "netsh.exe"),
                        {"advfirewall", "set", "allprofiles", "state", "on"}, {}, tool_timeout);
    return run.succeeded() ? outcome(RequestStatus::done, "firewall_on")
                           : outcome(RequestStatus::failed, "firewall_failed");
  }
  if (action == "print_queue") return restart_print_queue(context);
  // network_reset
  std::string ipconfig = system32_tool(context.windows, "ipconfig.exe");
  bool renewed = run_tool(context, ipconfig, {"/renew"}, {}, renew_timeout).succeeded();
  bool flushed = run_tool(context, ipconfig, {"/flushdns"}, {}, tool_timeout).succeeded();
  return network_reset_outcome(renewed, flushed);
}

}  // namespace

Outcome run_action(const System& system, const ActionRequest& request, bool escrowed) {
  ActionContext context = make_action_context(system);
  Outcome result = run_action_in(context, request, escrowed);
  // A failure that a program's unknown end may have caused says why that end is not known.
  if (result.status == RequestStatus::failed && result.detail.empty() && !context.end_unknown.empty())
    result = with_detail(std::move(result), context.end_unknown);
  return result;
}

}  // namespace quelby::it_helper
