// The setup diagnostics report: one plain text of the host's state when setting it up went wrong,
// built anew on every request, redacted and limited to 204,800 bytes.
//
// Its sources are gathered through `DiagnosticsSources` so the program wires the real ones and
// tests hand in their own; `default_diagnostics_sources` gives what this build has.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/service_state.hpp"
#include "host/foundation/machine_identity.hpp"
#include "platform/pipe.hpp"

namespace quelby::diagnostics {

inline constexpr std::size_t report_limit_bytes = 204800;
inline constexpr std::size_t shown_error_limit_bytes = 8192;
inline constexpr std::size_t setup_log_limit_bytes = 32768;
inline constexpr std::size_t app_log_limit_bytes = 8192;
inline constexpr std::string_view host_service_name = "QuelbyHostDaemon";
inline constexpr std::string_view private_network_service_name = "QuelbySorvane";
inline constexpr std::string_view invalid_label_error = "invalid diagnostics label";

// The figures the report reads from the agent computers' capacity estimate (asked with its flag
// false); 0 where a query failed.
struct CapacityFigures {
  std::uint64_t memory_bytes = 0;
  std::uint64_t disk_free_bytes = 0;
  std::uint64_t agent_computers_fit = 0;
};

struct DiagnosticsSources {
  // A service's status from the service manager: its state, none when it is not installed, or the
  // failure that kept the manager from answering (which says nothing of whether it is installed).
  std::function<platform::OsResult<std::optional<common::ServiceStatusSnapshot>>(std::string_view service)>
      ask_service_status;
  // Whether the service serves its pipe; not known when that could not be asked.
  std::function<platform::PipeServed()> host_daemon_pipe_present;
  foundation::GpuSources gpus;
  std::function<std::optional<std::filesystem::path>()> host_service_logs_dir;
  std::function<std::optional<std::filesystem::path>()> app_log_path;
  std::function<CapacityFigures()> estimate_vm_capacity;
  std::function<std::optional<std::string>()> configured_host_id;
  std::function<std::optional<std::filesystem::path>()> user_home_dir;
  // Seconds since 1970; 0 before it.
  std::function<std::uint64_t()> unix_now;
  // The exact values of the secrets this computer holds, removed from the report in every encoding.
  std::function<std::vector<std::string>()> held_secrets;
};

// The sources of this build.
DiagnosticsSources default_diagnostics_sources();

// Inputs of the report and of its delivery.
struct DiagnosticsContext {
  DiagnosticsSources sources = default_diagnostics_sources();
  // The coordinator address the session is looked up for and the report sent to.
  std::string coordinator_base;
  std::string app_version;
};
DiagnosticsContext default_diagnostics_context();

// 1 to 40 bytes, a lower-case letter a-z first, then a-z, 0-9 or "_".
bool is_diagnostics_label(std::string_view label);
// 1 to `max_bytes` bytes of a-z, 0-9 and "_".
bool is_lower_word(std::string_view text, std::size_t max_bytes);

// The sources' clock, or the system's: seconds since 1970, 0 before it.
std::uint64_t diagnostics_unix_now(const DiagnosticsSources& sources);

// The seven-character source revision the program was built from.
std::string_view source_revision();

// "<product> <display version> (build <build>.<ubr>)" from the system's version key, white space
// collapsed; "(unreadable)" when the key cannot be opened.
std::string windows_version_text();

// The home folder as text; empty when none or not valid Unicode.
std::string home_folder_text(const DiagnosticsSources& sources);

std::string build_setup_diagnostics(const DiagnosticsSources& sources, std::string_view step, std::string_view reason,
                                    std::string_view detail, std::string_view app_version, bool signed_in);

// The interface command's body: the report text, or "invalid diagnostics label".
std::expected<std::string, std::string> setup_diagnostics_preview(const DiagnosticsContext& context,
                                                                  std::string_view step, std::string_view reason,
                                                                  std::string_view detail);

}  // namespace quelby::diagnostics
