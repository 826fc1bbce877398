#include "host/common/service_state.hpp"

#include "platform/service_manager.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <charconv>
#include <limits>
#include <system_error>

#include "host/common/small_helpers.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/bounded_log.hpp"

namespace quelby::common {
namespace {

constexpr std::array<std::string_view, 7> state_words{"stopped",          "start_pending", "stop_pending", "running",
                                                      "continue_pending", "pause_pending", "paused"};

// The service-specific code the host service stops with when another process holds the
// daemon's pipe.
constexpr std::uint32_t another_instance_exit = 231;
constexpr std::uint32_t error_service_never_started = 1077;
// launchd's exit status when it could not start the job's program at all.
constexpr std::int64_t launchd_spawn_failure = 78;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string failure_marker(std::string_view code) {
  std::string marker = "[quelby:";
  marker.append(code).append("]");
  return marker;
}

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!is_ascii_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!is_ascii_digits(text)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// The exit code value up to its first white space or ':' ("78: EX_CONFIG" gives 78).
std::optional<std::int64_t> parse_last_exit_code(std::string_view value) {
  std::size_t end = value.find_first_of(" \t\r\n\v\f:");
  return parse_signed(value.substr(0, end));
}

}  // namespace

std::optional<std::string_view> service_state_word(std::uint32_t current_state) {
  if (current_state < 1 || current_state > state_words.size()) return std::nullopt;
  return state_words[current_state - 1];
}

ServiceStatusSnapshot snapshot_from_status(const ServiceStatusProcess& status) {
  ServiceStatusSnapshot snapshot;
  snapshot.state = service_state_word(status.current_state).value_or("unknown");
  snapshot.win32_exit_code = status.win32_exit_code;
  if (status.win32_exit_code == error_service_specific_error) {
    snapshot.exit_kind = ServiceStatusSnapshot::exit_kind_service_specific;
    snapshot.exit_code = status.service_specific_exit_code;
  } else {
    snapshot.exit_code = status.win32_exit_code;
  }
  snapshot.has_process_id = snapshot.state == "running" && status.process_id != 0;
  snapshot.process_id = snapshot.has_process_id ? status.process_id : 0;
  return snapshot;
}

platform::OsResult<platform::SecurityDescriptor> sddl_to_security_descriptor(std::string_view sddl) {
  return platform::parse_sddl(sddl);
}

std::string describe_service_exit(const ServiceStatusSnapshot& snapshot) {
  std::string parts;
  auto add = [&](std::string part) {
    if (!parts.empty()) parts.append(", ");
    parts.append(part);
  };
  if (snapshot.has_process_id) add("pid " + std::to_string(snapshot.process_id));
  if (snapshot.win32_exit_code != 0) add("exit " + std::to_string(snapshot.win32_exit_code));
  if (snapshot.exit_kind == ServiceStatusSnapshot::exit_kind_service_specific) {
    add("service exit " + std::to_string(snapshot.exit_code));
  }
  std::string text(snapshot.state);
  if (!parts.empty()) text.append(" (").append(parts).append(")");
  return text;
}

std::string_view classify_service_state(const std::optional<ServiceStatusSnapshot>& snapshot) {
  if (!snapshot) return service_code::not_loaded;
  std::string_view state = snapshot->state;
  if (state == "paused" || state == "pause_pending") return service_code::paused;
  if (state == "running") return service_code::unresponsive;
  if (state == "stop_pending") return service_code::stopping;
  if (state == "start_pending" || state == "continue_pending") return service_code::starting;
  if (state == "stopped") {
    bool service_specific = snapshot->exit_kind == ServiceStatusSnapshot::exit_kind_service_specific;
    if (service_specific && snapshot->exit_code == another_instance_exit) return service_code::another_instance;
    if (snapshot->win32_exit_code == error_service_never_started) return service_code::never_started;
    if (snapshot->win32_exit_code != 0 || service_specific) return service_code::crashed;
    return service_code::stopped;
  }
  return service_code::unknown;
}

std::string service_log_line(std::int64_t unix_seconds, std::string_view message) {
  std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string line(stamp);
  // A message carries outside text (a request's version, a program's error): it stays one line.
  line.append(" ").append(platform::log_excerpt(message, service_log_message_cap)).append("\n");
  return line;
}

void service_log(std::FILE* log_file, std::string_view message) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string line = service_log_line(now.time_since_epoch().count(), message);
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);
  if (log_file != nullptr) {
    (void)std::fwrite(line.data(), 1, line.size(), log_file);
    (void)std::fflush(log_file);
  }
}

std::optional<std::filesystem::path> host_service_logs_dir(const std::optional<std::filesystem::path>& state_dir) {
  if (!state_dir) return std::nullopt;
  return *state_dir / "logs";
}

LaunchdJobState parse_launchctl_print(std::string_view output) {
  LaunchdJobState job;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? output.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the job's own properties, indented by exactly one tab; nested ones are indented more.
    if (line.empty() || line[0] != '\t') continue;
    if (line.size() > 1 && (line[1] == '\t' || line[1] == ' ')) continue;
    std::size_t equals = line.find(" = ");
    if (equals == std::string_view::npos) continue;
    std::string_view key = foundation::trim_unicode_white_space(line.substr(0, equals));
    std::string_view value = foundation::trim_unicode_white_space(line.substr(equals + 3));
    if (key == "pid") {
      job.pid = parse_unsigned(value);
    } else if (key == "runs") {
      job.runs = parse_unsigned(value);
    } else if (key == "state") {
      job.state = std::string(value);
    } else if (key == "last exit code") {
      job.last_exit_code = parse_last_exit_code(value);
    }
  }
  return job;
}

std::string_view classify_daemon_failure(const DaemonStartFacts& facts) {
  const std::string& log = facts.log_text;
  if (facts.api_error) return service_code::api_error;
  if (facts.lock_port_taken) return service_code::another_instance;
  if (has_failure_marker(log, service_code::another_instance) || contains(log, "another instance is already running")) {
    return service_code::another_instance;
  }
  if (has_failure_marker(log, service_code::not_enrolled) || contains(log, "missing host_id/api_key/coordinator_url")) {
    return service_code::not_enrolled;
  }
  if (has_failure_marker(log, service_code::platform_refused) || contains(log, "refusing to start") ||
      contains(log, "platform mode can't start")) {
    return service_code::platform_refused;
  }
  if (contains(log, "quelby-service-launcher:")) return service_code::launcher_refused;
  if (facts.background_permission == BackgroundPermission::refused) return service_code::background_not_allowed;
  if (!facts.launchd_job) return service_code::not_loaded;
  const LaunchdJobState& job = *facts.launchd_job;
  if (job.last_exit_code == launchd_spawn_failure) {
    if (facts.log_path_unwritable) return service_code::log_path_unwritable;
    if (facts.program_missing) return service_code::program_missing;
    return service_code::spawn_failed;
  }
  if (job.runs == 0u) return service_code::never_started;
  if (job.state == "running" && !job.last_exit_code) return service_code::unresponsive;
  if (contains(log, "Traceback") || (job.last_exit_code && *job.last_exit_code != 0)) return service_code::crashed;
  return service_code::unknown;
}

std::string daemon_start_marker(std::string_view code) {
  std::string marker = "[daemon_start:";
  marker.append(code).append("]");
  return marker;
}

std::string classify_daemon_log(std::string_view code, std::string_view log_text) {
  std::string tag = daemon_start_marker(code);
  bool refinable = code == service_code::unresponsive || code == service_code::api_error ||
                   code == service_code::crashed || code == service_code::unknown;
  if (!refinable) return tag;
  std::string lower = ascii_lowercase(log_text);
  std::optional<std::string_view> refinement;
  if (contains(lower, failure_marker("disk_full")) || contains(lower, "no space left") || contains(lower, "disk full") ||
      contains(lower, "(os error 28)") || contains(lower, "[errno 28]")) {
    refinement = "disk_full";
  } else if (contains(lower, failure_marker("runtime_mismatch")) || contains(lower, "runtime preflight") ||
             contains(lower, "verify host service runtime") || contains(lower, "no module named")) {
    refinement = "runtime_mismatch";
  }
  if (refinement) tag.append(" [host_error:").append(*refinement).append("]");
  return tag;
}

bool has_failure_marker(std::string_view text, std::string_view code) { return contains(text, failure_marker(code)); }

platform::OsResult<std::optional<ServiceStatusSnapshot>> ask_service_status(std::string_view service_name) {
  auto manager = platform::ServiceManager::connect(platform::manager_access::connect);
  if (!manager) return std::unexpected(manager.error());
  auto service = manager->open_service(service_name, platform::service_access::query_status);
  if (!service && service.error().code == platform::service_error::does_not_exist)
    return std::optional<ServiceStatusSnapshot>();
  if (!service) return std::unexpected(service.error());
  auto status = service->query_status();
  // Deleted between the open and the query: not installed now.
  if (!status && status.error().code == platform::service_error::does_not_exist)
    return std::optional<ServiceStatusSnapshot>();
  if (!status) return std::unexpected(status.error());
  ServiceStatusProcess raw;
  raw.current_state = static_cast<std::uint32_t>(status->current_state);
  raw.win32_exit_code = status->win32_exit_code;
  raw.service_specific_exit_code = status->service_specific_exit_code;
  raw.process_id = static_cast<std::uint32_t>(status->process_id);
  return std::optional<ServiceStatusSnapshot>(snapshot_from_status(raw));
}

}  // namespace quelby::common
