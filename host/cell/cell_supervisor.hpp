// The Vizavuru Dizo supervisor process: it starts the Cell runtime behind a start-up health gate,
// probes and restarts it, falls back to the last qualified runtime during a runtime switch trial,
// publishes its status and answers on its own pipe. It runs until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "host/cell/cell_launch.hpp"
#include "host/cell/supervisor_pipe.hpp"
#include "host/foundation/native_error.hpp"
#include "host/foundation/signal_records.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/clock.hpp"

namespace quelby::foundation {
class SignalRoutes;
}

namespace quelby::cell {

inline constexpr std::chrono::milliseconds kLoopPause{200};
inline constexpr std::chrono::milliseconds kGatePollPause{250};
inline constexpr std::chrono::seconds kGateMinimum{60};
inline constexpr std::chrono::seconds kGateMaximum{300};
inline constexpr std::chrono::seconds kProbeInterval{10};
inline constexpr std::chrono::seconds kRestartDelay{5};
inline constexpr std::uint32_t kFallbackAfterFailures = 3;
inline constexpr std::uint32_t kProbeFailuresBeforeRestart = 3;

// The bodies of the two threads the supervisor starts beside its loop: the local voice services
// and the Cell runtime follow loop. Their own subsystems provide them; an empty body starts nothing.
struct SupervisorThreads {
  std::function<void()> voice_runtime;
  std::function<void()> runtime_follow;
};
SupervisorThreads default_supervisor_threads();

// How long a probe waits for its connection, and for its request to be taken and for the answer
// (each). A runtime on this computer that takes longer is unwell; a test on a loaded machine,
// whose loopback server answers late while nothing is wrong, sets them wide.
struct ProbeLimits {
  std::chrono::milliseconds connect{300};
  std::chrono::milliseconds io{500};
};

struct SupervisorOptions {
  SupervisorThreads threads = default_supervisor_threads();
  EnvironmentReader environment = process_environment_reader();
  // The look at what holds the Cell's port before each start (empty: the system's).
  PortOwnerReader port_owner;
  // The limits of each probe of the runtime, the start-up gate's and the periodic ones.
  ProbeLimits probe_limits;
  // How long a client's request may take to arrive whole on the pipe.
  std::chrono::milliseconds request_read_limit = kDefaultRequestReadLimit;
  // Opens the process's signal store first thing (the real program does), with its upload thread:
  // the supervisor's signals leave the computer from its own process, as the desktop program's do.
  bool open_signal_store = true;
  // Where that thread sends them (none: the program's coordinator client and host-daemon pipe).
  std::shared_ptr<foundation::SignalRoutes> signal_routes;
  // The program never asks its supervisor to stop (the process simply ends); a test that runs one in
  // its own process ends it through this token, which stops the Cell and returns.
  std::stop_token stop;
};

// Returns only when the supervisor fails.
std::expected<void, foundation::NativeError> run_cell_supervisor(const std::filesystem::path& config_path,
                                                                 SupervisorOptions options = {});

// The supervisor as the program's mode runs it (`--cell-supervisor <config>`), as the desktop
// program ends: a termination signal (the service stopping it, the machine shutting down) ends the
// process with the signal store written, and the store is written when the supervisor returns,
// each waiting at most foundation::upload_wait_at_exit for an upload. Called before any thread of
// the process starts.
std::expected<void, foundation::NativeError> run_cell_supervisor_program(const std::filesystem::path& config_path,
                                                                         SupervisorOptions options = {});

// Whole seconds since 1970 by the system clock; 0 before 1970.
std::uint64_t unix_now_secs();
records::CellSupervisorStatus initial_supervisor_status(const records::CellSupervisorConfig& config);
// Renews `updatedAt` and writes supervisor-status.json.
std::expected<void, foundation::NativeError> write_supervisor_status(records::CellSupervisorStatus& status);
void record_supervisor_signal(std::string_view code, foundation::SignalSeverity severity,
                              const records::CellSupervisorStatus& status,
                              std::optional<std::string_view> reason = std::nullopt);
records::CellSupervisorConfig apply_migration_mode(const records::CellSupervisorConfig& adopted,
                                                   const std::optional<records::CellSupervisorConfig>& fresh,
                                                   bool accept, std::string_view mode);
std::expected<void, foundation::NativeError> write_mode_config(const records::CellSupervisorConfig& config,
                                                               const std::filesystem::path& config_path);
ConfiguredRuntime config_runtime_identity(const records::CellSupervisorConfig& config);

// The fallback of a runtime switch trial; none outside a trial.
std::optional<ConfiguredRuntime> qualified_fallback_runtime(const records::CellSupervisorConfig& config);
foundation::NativeError unqualified_runtime_error(const std::filesystem::path& folder);
std::expected<QualifiedRuntime, foundation::NativeError> resolve_cell_runtime(
    const records::CellSupervisorConfig& config, bool fallback);
// True when the Cell answered GET <path> with status 200; every failure is false. Only a listener of
// this account counts, and with `job` only one that a process of that job (the runtime's) holds:
// while the runtime is down another account, or another program of this one, may take its port.
bool probe_cell_endpoint(const records::CellSupervisorConfig& config, std::string_view path,
                         const platform::Job* job = nullptr, ProbeLimits limits = {});
// "/healthz" for a migration target that accepts nothing, "/readyz" otherwise.
std::string_view gate_path(const records::CellSupervisorConfig& config);
// 60 s, or during a trial the time to its deadline within 60 to 300 s.
std::chrono::seconds gate_length(const records::CellSupervisorConfig& config, std::uint64_t now_secs);

}  // namespace quelby::cell
