#include "host/diagnostics/setup_diagnostics.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/json_text.hpp"
#include "host/computers/agent_computer_capacity.hpp"
#include "host/diagnostics/delivery.hpp"
#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/redaction.hpp"
#include "host/diagnostics/report_probes.hpp"
#include "host/common/shell_helpers.hpp"
#include "host/foundation/app_log.hpp"
#include "host/foundation/unicode.hpp"
#include "host/service/host_config.hpp"
#include "host/service/host_paths.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"
#include "platform/system_info.hpp"
#include "quelby/build_settings.hpp"

#ifndef QUELBY_SOURCE_REVISION
#define QUELBY_SOURCE_REVISION "0000000"
#endif

namespace quelby::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view windows_version_key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::uint32_t windows_11_first_build = 22000;
constexpr std::size_t host_config_max_bytes = 1 << 20;

struct ServiceLogFile {
  std::string_view name;
  std::size_t limit;
  LogWriter writer;
};
// The daemon writes its own log and turns it over as it will; the service's bounded logs take the
// rest, the daemon's standard error among them.
constexpr ServiceLogFile service_log_files[] = {
    {"host-service.log", 12288, LogWriter::host},
    {"host-daemon.log", 24576, LogWriter::other_program},
    {"host-daemon.stderr.log", 16384, LogWriter::host},
    {"install-service.log", 8192, LogWriter::host},
    {"clear-private-network.log", 4096, LogWriter::host},
};

std::uint64_t system_unix_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return seconds.count() > 0 ? static_cast<std::uint64_t>(seconds.count()) : 0;
}

std::optional<std::uint32_t> parse_build_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::u32string scalars = foundation::decode_utf8_lossy(text);
  bool pending_blank = false;
  for (char32_t c : scalars) {
    if (foundation::is_unicode_white_space(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    foundation::append_utf8(out, c);
  }
  return out;
}

std::optional<std::string> host_id_from_home(const std::optional<fs::path>& home) {
  if (!home) return std::nullopt;
  // The report names this host by it: a file another account left in the data folder, or one every
  // account may write, names no host of this account's.
  auto bytes = platform::read_file_capped(*home / ".k2k" / "host_daemon.json", host_config_max_bytes,
                                          platform::Links::follow,
                                          platform::Owners::account_or_root(platform::current_account_uid()));
  if (!bytes) {
    foundation::log_refused_read(bytes.error(), *home / ".k2k" / "host_daemon.json");
    return std::nullopt;
  }
  auto document = nlohmann::json::parse(*bytes, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  auto it = document.find("host_id");
  if (it == document.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The host id the host daemon reports, as the status page shows it: the daemon holds it from
// enrolment on. The one in this account's host configuration when the daemon has none or cannot
// be asked.
// Both are outside input: an id that is not one word of letters, digits, "_" and "-" (a line break
// would forge a line of the report) is not taken, wherever it came from.
std::optional<std::string> registered_host_id(const std::optional<fs::path>& home) {
  if (auto info = clients::get_host_info(); info && info->is_object()) {
    if (auto id = clients::string_member(*info, "host_id"); id && service::is_host_id(*id)) return id;
  }
  if (auto id = host_id_from_home(home); id && service::is_host_id(*id)) return id;
  return std::nullopt;
}

// The agent computers' own estimate, without asking the host daemon for its count.
CapacityFigures read_capacity() {
  computers::VmFit fit = computers::estimate_vm_capacity(std::nullopt, {});
  return CapacityFigures{fit.memory_bytes, fit.disk_free_bytes, fit.fits};
}

void append_service_states(std::string& report, const DiagnosticsSources& sources) {
  using Answer = platform::OsResult<std::optional<common::ServiceStatusSnapshot>>;
  auto ask = [&](std::string_view service) -> Answer {
    return sources.ask_service_status ? sources.ask_service_status(service) : Answer(std::nullopt);
  };
  // A manager that could not be asked says nothing of whether the service is installed.
  auto state_of = [&](std::string_view service) -> std::string {
    const Answer status = ask(service);
    if (!status) return "not known (the service manager could not be asked: " + status.error().text() + ")";
    return *status ? common::describe_service_exit(**status) : "not installed";
  };
  std::string content;
  content.append(host_service_name).append(": ").append(state_of(host_service_name)).push_back('\n');
  content.append(private_network_service_name).append(": ").append(state_of(private_network_service_name)).push_back('\n');
  const auto pipe = sources.host_daemon_pipe_present ? sources.host_daemon_pipe_present() : platform::PipeServed::not_known;
  content.append("service pipe: ")
      .append(pipe == platform::PipeServed::served       ? "present"
              : pipe == platform::PipeServed::not_served ? "absent"
                                                         : "not known (it could not be looked at)")
      .push_back('\n');
  const Answer second = ask(host_service_name);
  content.append("if it doesn't answer: ")
      .append(second ? common::classify_service_state(*second) : common::service_code::unknown);
  push_report_section(report, "Host service (Windows Service Control Manager, now)", content);
  push_report_section(report, "GPUs (DXGI)", foundation::gpu_list_text(foundation::list_gpus(sources.gpus)));
}

void append_service_logs(std::string& report, const DiagnosticsSources& sources,
                         const std::vector<std::string>& held_texts) {
  if (auto folder = sources.host_service_logs_dir ? sources.host_service_logs_dir() : std::nullopt) {
    for (const ServiceLogFile& file : service_log_files)
      push_report_section(report, "Host service log " + std::string(file.name),
                          report_file_tail(*folder / file.name, file.limit, platform::service_account_uid(), held_texts,
                                           file.writer));
  }
  if (auto app_log = sources.app_log_path ? sources.app_log_path() : std::nullopt)
    push_report_section(report, "Host app log", report_file_tail(*app_log, app_log_limit_bytes, platform::current_account_uid(),
                                                                 held_texts, LogWriter::host));
}

}  // namespace

DiagnosticsSources default_diagnostics_sources() {
  DiagnosticsSources sources;
  sources.ask_service_status = [](std::string_view service) { return common::ask_service_status(service); };
  sources.host_daemon_pipe_present = [] { return clients::host_daemon_pipe_serving(); };
  // Resolved as the service resolves its own layout, so that a machine whose folders cannot be
  // resolved gives no log sections rather than five of a folder that is not the service's.
  sources.host_service_logs_dir = [] {
    auto paths = service::resolve_host_paths();
    return common::host_service_logs_dir(paths ? std::optional<fs::path>(paths->state_dir) : std::nullopt);
  };
  sources.app_log_path = [] { return foundation::app_log_path(); };
  sources.estimate_vm_capacity = read_capacity;
  sources.configured_host_id = [] { return registered_host_id(platform::user_home_dir()); };
  sources.user_home_dir = [] { return platform::user_home_dir(); };
  sources.unix_now = system_unix_now;
  sources.held_secrets = [] { return read_held_secrets(); };
  return sources;
}

DiagnosticsContext default_diagnostics_context() {
  DiagnosticsContext context;
  context.coordinator_base = clients::default_service_url();
  context.app_version = std::string(build::version);
  return context;
}

bool is_lower_word(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool is_diagnostics_label(std::string_view label) {
  return is_lower_word(label, 40) && label[0] >= 'a' && label[0] <= 'z';
}

std::uint64_t diagnostics_unix_now(const DiagnosticsSources& sources) {
  return sources.unix_now ? sources.unix_now() : system_unix_now();
}

std::string_view source_revision() { return QUELBY_SOURCE_REVISION; }

std::string windows_version_text() {
  auto key = platform::open_key(platform::RegistryHive::local_machine, windows_version_key);
  if (!key) return "(unreadable)";
  auto text_value = [&](std::string_view name) { return key->read_string(name).value_or(std::string()); };
  const std::string build = text_value("CurrentBuild");
  std::string product = text_value("ProductName");
  const std::string display = text_value("DisplayVersion");
  std::string ubr;
  if (auto number = key->read_dword("UBR")) ubr = "." + std::to_string(*number);
  if (auto number = parse_build_number(build); number && *number >= windows_11_first_build)
    replace_all_literal(product, "Windows 10", "Windows 11");
  return collapse_white_space(product + " " + display + " (build " + build + ubr + ")");
}

std::string home_folder_text(const DiagnosticsSources& sources) {
  auto home = sources.user_home_dir ? sources.user_home_dir() : std::nullopt;
  if (!home) return {};
  std::string text = home->string();
  return foundation::is_valid_utf8(text) ? text : std::string();
}

std::string build_setup_diagnostics(const DiagnosticsSources& sources, std::string_view step, std::string_view reason,
                                    std::string_view detail, std::string_view app_version, bool signed_in) {
  const std::string home = home_folder_text(sources);
  const std::string user = current_user_name();
  const std::vector<std::string> names = report_host_names();
  // Read once, before any part of the report is cut to its bound.
  const std::vector<std::string> held = sources.held_secrets ? sources.held_secrets() : std::vector<std::string>();
  const std::vector<std::string> held_texts = held_secret_texts(held);

  std::string report = "Quelby Host setup diagnostics\n";
  auto header = [&](std::string_view name, std::string_view value) {
    report.append(name).append(": ").append(value).push_back('\n');
  };
  header("generated_at_unix", std::to_string(diagnostics_unix_now(sources)));
  header("app", std::string(app_version) + " (" + std::string(source_revision()) + ")");
  header("platform", build::platform_text);
  header("step", step);
  header("reason", reason);
  auto host_id = sources.configured_host_id ? sources.configured_host_id() : std::nullopt;
  header("host_id", host_id && service::is_host_id(*host_id) ? *host_id : "(not registered)");
  CapacityFigures capacity = sources.estimate_vm_capacity ? sources.estimate_vm_capacity() : CapacityFigures{};
  header("memory_bytes", std::to_string(capacity.memory_bytes));
  header("disk_free_bytes", std::to_string(capacity.disk_free_bytes));
  header("agent_computers_fit", std::to_string(capacity.agent_computers_fit));
  header("windows", windows_version_text());

  push_report_section(report, "Error shown in setup", redact_tail(held_searched_valid_text(detail, held_texts), shown_error_limit_bytes, held_texts));
  push_report_section(report, "Send to Quelby", delivery_status_text(signed_in));
  append_service_states(report, sources);
  push_report_section(report, "Setup log", redact_tail(held_searched_valid_text(common::setup_log_text(), held_texts), setup_log_limit_bytes, held_texts));
  append_service_logs(report, sources, held_texts);

  return redact_tail(redact_diagnostics(report, home, user, names, held), report_limit_bytes);
}

std::expected<std::string, std::string> setup_diagnostics_preview(const DiagnosticsContext& context,
                                                                  std::string_view step, std::string_view reason,
                                                                  std::string_view detail) {
  if (!is_diagnostics_label(step) || !is_diagnostics_label(reason)) return std::unexpected(std::string(invalid_label_error));
  bool signed_in = clients::stored_session_token(context.coordinator_base).has_value();
  return build_setup_diagnostics(context.sources, step, reason, detail, context.app_version, signed_in);
}

}  // namespace quelby::diagnostics
