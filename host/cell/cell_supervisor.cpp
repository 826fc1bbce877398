#include "host/cell/cell_supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/supervisor_pipe.hpp"
#include "host/clients/signal_routes.hpp"
#include "host/foundation/panic.hpp"
#include "host/foundation/signals.hpp"
#include "host/records/cell_private_paths.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/cell_supervisor_status.hpp"
#include "platform/bounded_log.hpp"
#include "platform/deadline.hpp"
#include "platform/files.hpp"
#include "platform/local_listener.hpp"
#include "platform/socket_send.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::cell {

using foundation::NativeError;
using foundation::SignalSeverity;
using records::CellSupervisorConfig;
using records::CellSupervisorSecrets;
using records::CellSupervisorStatus;

namespace {

constexpr std::string_view kManifestName = "quelby-cell-runtime.json";
constexpr std::size_t kManifestReadCap = 1u << 20;
constexpr std::size_t kProbeAnswerBytes = 256;
// Requests served in one turn of the loop at most, and the time after which a turn takes no more,
// so the Cell is still watched under a crowd of clients, slow ones included.
constexpr std::size_t kRequestsPerTurn = 128;
constexpr std::chrono::milliseconds kServingPerTurn{1000};

std::string os_text(const std::error_code& ec) { return platform::os_error_from_errno(ec.value()).text(); }

void clear_detail(CellSupervisorStatus& status) {
  status.detail.clear();
  status.detail_code.reset();
  status.detail_params.clear();
}

void set_detail(CellSupervisorStatus& status, const NativeError& message) {
  status.detail = message.text;
  status.detail_code = message.code;
  status.detail_params = message.params;
}

void add_failure(std::uint32_t& counter) {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// True when `inner` lies inside `outer`, compared component by component.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// How the Cell runtime ended could not be learnt: the status tells an unexpected end (or a failed
// gate), and the supervisor's log keeps why, in the wait's own words.
void say_unlearnt_end(const platform::OsError& error) {
  std::cerr << "Vizavuru Dizo ended: " << platform::outside_text(error.text()) << std::endl;
}

// The process is ending: a flush that fails here is said by the flush itself, with its cause, in
// the supervisor's log, and the signal is lost with the process.
void record_exit_failed() {
  foundation::record_signal(foundation::SignalComponent::cell_supervisor, "cell_supervisor.process.exit_failed",
                            SignalSeverity::fatal, std::nullopt, {}, nlohmann::json::object());
  (void)foundation::flush_signals();
}

struct SavedRequest {
  SupervisorRequest request;
  platform::PipeConnection connection;
};

class Supervisor {
 public:
  Supervisor(CellSupervisorConfig config, std::filesystem::path config_path, CellSupervisorSecrets secrets,
             SupervisorListener listener, EnvironmentReader environment, PortOwnerReader port_owner,
             ProbeLimits probe_limits, std::chrono::milliseconds request_read_limit, std::stop_token stop)
      : clock_(platform::default_clock()),
        stop_(std::move(stop)),
        config_(std::move(config)),
        config_path_(std::move(config_path)),
        secrets_(std::move(secrets)),
        listener_(std::move(listener)),
        environment_(std::move(environment)),
        port_owner_(std::move(port_owner)),
        probe_limits_(probe_limits),
        request_read_limit_(request_read_limit),
        status_(initial_supervisor_status(config_)),
        next_start_(clock_.now_steady()),
        next_probe_(clock_.now_steady()) {}

  // Runs for ever; returns only the failure that ends the loop.
  NativeError run() {
    for (;;) {
      if (stop_.stop_requested()) {
        stop_child();
        return NativeError::plain("the Vizavuru Dizo supervisor was stopped");
      }
      bool child_ended = false;
      if (child_) {
        auto watched = watch();
        if (!watched) return fail(watched.error());
        child_ended = *watched;
      }
      if (!child_ && !child_ended && clock_.now_steady() >= next_start_) start();
      if (status_owed_) publish();

      if (saved_) {
        SavedRequest saved = std::move(*saved_);
        saved_.reset();
        serve(saved.request, saved.connection);
      } else if (auto served = serve_waiting_clients(); !served) {
        return fail(served.error());
      }
      pause(kLoopPause);
    }
  }

 private:
  NativeError fail(NativeError error) {
    child_.reset();  // closing the job ends the Cell runtime
    record_exit_failed();
    return error;
  }

  // The pause between turns, cut short when a client connects: a request is answered at once,
  // never a pause late (a caller that polls the status would otherwise wait a pause each poll).
  void pause(std::chrono::milliseconds length) {
    clock_.sleep_for_or_readable(listener_.server.listening_descriptor(), length, stop_);
  }

  // The status file is what the host and the follow step read: one that could not be written is
  // written again at the next turn of the loop, with the status as it then stands, so that a Cell
  // that got ready is never left reading as starting.
  void publish() { status_owed_ = !write_supervisor_status(status_); }

  void stop_child() {
    stop_cell_child(child_);
    status_.child_pid.reset();
  }

  void schedule_restart_now() {
    stop_child();
    status_.ready = false;
    status_.state = "restarting";
    clear_detail(status_);
    next_start_ = clock_.now_steady();
  }

  // The check of a running child: true when it ended or was stopped in this pass.
  std::expected<bool, NativeError> watch() {
    auto ended = child_->process.try_wait();
    // An end that could not be learnt (the wait's error: the runtime killed its keeper, say) is an
    // unexpected end, restarted as one: ending the supervisor on it would leave the Cell down.
    if (!ended) say_unlearnt_end(ended.error());
    if (!ended || *ended) {
      const bool supervised_restart = ended && (*ended)->code == kSupervisedRestartExitCode;
      child_.reset();
      status_.child_pid.reset();
      status_.ready = false;
      status_.state = "restarting";
      if (supervised_restart) {
        status_.consecutive_failures = 0;
        set_detail(status_, NativeError::coded("native.cell_supervisor.supervised_restart",
                                               "Vizavuru Dizo committed a supervised data restart."));
        next_start_ = clock_.now_steady();
      } else {
        add_failure(status_.consecutive_failures);
        set_detail(status_, NativeError::coded("native.cell_supervisor.unexpected_exit",
                                               "Vizavuru Dizo exited unexpectedly; restart is scheduled."));
        record_supervisor_signal("cell_supervisor.cell.restarting", SignalSeverity::warning, status_,
                                 "unexpected_exit");
        next_start_ = clock_.now_steady() + kRestartDelay;
      }
      publish();
      return true;
    }
    if (clock_.now_steady() < next_probe_) return false;
    next_probe_ = clock_.now_steady() + kProbeInterval;

    if (probe_runtime(gate_path(config_))) {
      probe_failures_ = 0;
      if (!status_.ready) {
        status_.ready = true;
        status_.consecutive_failures = 0;
        status_.state = status_.using_previous_runtime ? "rolled_back" : "ready";
        clear_detail(status_);
        publish();
      }
      return false;
    }
    if (probe_runtime("/healthz")) {
      enter_degraded(SignalSeverity::info, "readiness_busy");
      set_detail(status_, NativeError::coded("native.cell_supervisor.readiness_busy",
                                             "Vizavuru Dizo is live while its readiness gate is busy."));
      publish();
      probe_failures_ = 0;
      return false;
    }
    add_failure(probe_failures_);
    enter_degraded(SignalSeverity::warning, "readiness_unavailable");
    set_detail(status_, NativeError::coded("native.cell_supervisor.readiness_unavailable",
                                           "Vizavuru Dizo readiness is unavailable; retrying before restart."));
    publish();
    if (probe_failures_ < kProbeFailuresBeforeRestart) return false;
    stop_child();
    status_.ready = false;
    status_.state = "restarting";
    add_failure(status_.consecutive_failures);
    set_detail(status_, NativeError::coded("native.cell_supervisor.health_failed",
                                           "Vizavuru Dizo health failed; restart is scheduled."));
    record_supervisor_signal("cell_supervisor.cell.restarting", SignalSeverity::warning, status_, "health_failed");
    publish();
    next_start_ = clock_.now_steady() + kRestartDelay;
    probe_failures_ = 0;
    return true;
  }

  void enter_degraded(SignalSeverity severity, std::string_view reason) {
    if (status_.state != "degraded") {
      status_.state = "degraded";
      record_supervisor_signal("cell_supervisor.cell.degraded", severity, status_, reason);
    }
    status_.ready = false;
    status_.state = "degraded";
  }

  void failed_start(const NativeError& failure) {
    status_.child_pid.reset();
    status_.ready = false;
    status_.state = "error";
    set_detail(status_, failure);
    publish();
    next_start_ = clock_.now_steady() + kRestartDelay;
  }

  // Whether another program holds the Cell's port (listening there or bound to it only): one of
  // another account, or one of this account that is not the runtime this supervisor starts (a
  // tool of the owner's, a leftover of an earlier run). Neither is trusted; the start is said to be
  // refused for it, naming what holds the port as far as it can be told, and no failure is counted:
  // no runtime failed.
  bool refused_for_held_port() {
    auto holder = port_holder(config_.bind_port, port_owner_, /*name_this_accounts=*/true);
    if (!holder) return false;
    static constexpr HeldPortWords words{
        "native.cell_supervisor.port_held",
        "Vizavuru Dizo not started: port {port} is held by a program of another account (uid {uid}).",
        "native.cell_supervisor.port_held_by_this_account",
        "Vizavuru Dizo not started: port {port} is held by another program of this account ({program}, PID {pid}).",
        "native.cell_supervisor.port_held_by_this_account_unnamed",
        "Vizavuru Dizo not started: port {port} is held by another program of this account.",
        "native.cell_supervisor.port_holder_not_known",
        "Vizavuru Dizo not started yet: this computer's list of network connections could not be read in full, so "
        "whether another program holds port {port} is not known. It will be tried again shortly."};
    const NativeError failure = held_port_refusal(config_.bind_port, *holder, words);
    record_supervisor_signal("cell_supervisor.cell.error", SignalSeverity::error, status_,
                             holder->not_known      ? "port_holder_not_known"
                             : holder->this_account ? "port_held_by_this_account"
                                                    : "port_held");
    failed_start(failure);
    return true;
  }

  void start() {
    auto current = resolve_cell_runtime(config_, false);
    auto previous = resolve_cell_runtime(config_, true);
    if (!current && !previous) {
      auto failure = NativeError::coded(
          "native.cell_supervisor.no_runtime",
          "no qualified Vizavuru Dizo runtime is available; current: {current}; previous: {previous}.",
          {{"current", current.error()}, {"previous", previous.error()}});
      record_supervisor_signal("cell_supervisor.cell.error", SignalSeverity::error, status_, "no_qualified_runtime");
      failed_start(failure);
      return;
    }
    const bool use_fallback = !current || (previous && status_.consecutive_failures >= kFallbackAfterFailures);
    const QualifiedRuntime& chosen = use_fallback ? *previous : *current;
    status_.runtime_path = chosen.folder.string();
    status_.using_previous_runtime = use_fallback;

    // Another program (of another account or of this one) that took the Cell's port first would
    // keep the runtime from listening and answer in its place: the start says so and starts
    // nothing, so nothing is probed there and no secret goes into a runtime that cannot serve. No
    // runtime failed, so neither release is counted against (a trial does not fall back for it); a
    // later start runs once the port is free.
    if (refused_for_held_port()) return;

    auto launched = launch_cell_runtime(chosen, config_, secrets_, environment_);
    if (!launched) {
      record_supervisor_signal("cell_supervisor.cell.error", SignalSeverity::error, status_, "spawn_failed");
      failed_start(launched.error());
      return;
    }
    child_ = std::move(*launched);
    status_.child_pid = child_->pid;
    status_.state = "starting";
    status_.ready = false;
    publish();
    run_gate();
  }

  // A probe of the runtime this supervisor started: only its job's listener answers for it.
  bool probe_runtime(std::string_view path) const {
    return child_ && probe_cell_endpoint(config_, path, child_->job.get(), probe_limits_);
  }

  enum class Gate { passed, failed, request };

  void run_gate() {
    const auto deadline = clock_.now_steady() + gate_length(config_, unix_now_secs());
    const std::string path(gate_path(config_));
    Gate outcome = Gate::failed;
    for (;;) {
      if (clock_.now_steady() >= deadline || stop_.stop_requested()) break;
      auto ended = child_->process.try_wait();
      // Any end fails the gate, 75 included, and one that could not be learnt (the wait's error).
      if (!ended) say_unlearnt_end(ended.error());
      if (!ended || *ended) break;
      if (probe_runtime(path)) {
        outcome = Gate::passed;
        break;
      }
      if (serve_gate_clients()) {
        outcome = Gate::request;
        break;
      }
      pause(kGatePollPause);
    }

    if (outcome == Gate::failed) {
      stop_child();
      // Another program that took the port after the start's check (before the runtime could bind
      // it) failed the gate, not the runtime: that is said, and not counted.
      if (refused_for_held_port()) return;
      add_failure(status_.consecutive_failures);
      status_.state = "error";
      auto failure = NativeError::coded("native.cell_supervisor.start_unhealthy",
                                        "Vizavuru Dizo did not pass its startup health gate");
      set_detail(status_, failure);
      publish();
      record_supervisor_signal("cell_supervisor.cell.start_unhealthy", SignalSeverity::error, status_);
      failed_start(failure);
    } else if (outcome == Gate::passed) {
      status_.ready = true;
      status_.consecutive_failures = 0;
      if (status_.using_previous_runtime) {
        status_.state = "rolled_back";
        set_detail(status_, NativeError::coded("native.cell_supervisor.rolled_back",
                                               "The current runtime failed; the last qualified runtime is serving."));
        publish();
        record_supervisor_signal("cell_supervisor.cell.rolled_back", SignalSeverity::error, status_);
      } else {
        status_.state = "ready";
        clear_detail(status_);
        publish();
      }
      probe_failures_ = 0;
      next_probe_ = clock_.now_steady() + kProbeInterval;
    } else {
      stop_child();
      status_.ready = false;
      status_.state = "restarting";
      publish();
      next_start_ = clock_.now_steady();
    }
  }

  // Serves the clients that wait, one pause for all of them rather than one each, so a crowd of
  // readers is answered within its time limits. A request other than a read ends the turn: the
  // loop carries out its change before the next request sees the status.
  std::expected<void, NativeError> serve_waiting_clients() {
    const auto began = clock_.now_steady();
    for (std::size_t served = 0; served < kRequestsPerTurn; ++served) {
      if (served > 0 && clock_.now_steady() - began >= kServingPerTurn) return {};
      auto accepted = accept_supervisor_connection(listener_);
      if (!accepted) return std::unexpected(NativeError::plain("accept Vizavuru Dizo supervisor request: " + accepted.error()));
      if (!*accepted) return {};
      auto request = read_supervisor_request(**accepted, request_read_limit_);
      if (!request) {
        write_supervisor_response(**accepted, 400, status_);
        continue;
      }
      serve(*request, **accepted);
      if (request->method != "GET") return {};
    }
    return {};
  }

  // Serves every waiting client while the gate runs; true when a request ended the gate (it is
  // then kept in saved_ with its connection, to be handled by the loop).
  bool serve_gate_clients() {
    for (;;) {
      auto accepted = accept_supervisor_connection(listener_);
      if (!accepted || !*accepted) return false;
      platform::PipeConnection connection = std::move(**accepted);
      auto request = read_supervisor_request(connection, request_read_limit_);
      if (!request) {
        write_supervisor_response(connection, 400, status_);
        continue;
      }
      if (request->method == "GET" && request->path == "/status") {
        write_supervisor_response(connection, 200, status_);
      } else if (request->method == "GET" && request->path == "/healthz") {
        write_supervisor_response(connection, 503, status_);
      } else if (request->method == "POST" &&
                 (request->path == "/drain" || request->path == "/target" || request->path == "/reload" ||
                  request->path == "/restart" || request->path == "/activate")) {
        saved_ = SavedRequest{std::move(*request), std::move(connection)};
        return true;
      } else {
        write_supervisor_response(connection, 400, status_);
      }
    }
  }

  void serve(const SupervisorRequest& request, platform::PipeConnection& connection) {
    write_supervisor_response(connection, handle(request), status_);
  }

  int handle(const SupervisorRequest& request) {
    if (request.method == "GET") {
      if (request.path == "/status") return 200;
      if (request.path == "/healthz") return status_.ready ? 200 : 503;
      return 400;
    }
    if (request.method != "POST") return 400;
    if (request.path == "/reload") return reload();
    if (request.path == "/drain") return change_mode(false, "source");
    if (request.path == "/target") return change_mode(false, "target");
    if (request.path == "/activate") return change_mode(true, "off");
    if (request.path == "/restart") {
      schedule_restart_now();
      publish();
      return 200;
    }
    return 400;
  }

  int reload() {
    auto fresh = read_cell_supervisor_config_file(config_path_);
    if (!fresh) {
      set_detail(status_, fresh.error());
      publish();
      return 400;
    }
    if (fresh->cell_id != config_.cell_id || fresh->generation != config_.generation) return 400;
    const bool same_runtime = config_runtime_identity(*fresh) == config_runtime_identity(config_);
    const bool was_on_fallback = status_.using_previous_runtime;
    config_ = std::move(*fresh);
    status_.runtime_release = config_.runtime_release;
    status_.coordinator_revision = config_.coordinator_revision;
    if (!same_runtime || was_on_fallback) {
      schedule_restart_now();
      status_.using_previous_runtime = false;
      status_.consecutive_failures = 0;
    }
    publish();
    return 200;
  }

  int change_mode(bool accept, std::string_view mode) {
    std::optional<CellSupervisorConfig> fresh;
    if (auto read = read_cell_supervisor_config_file(config_path_)) fresh = std::move(*read);
    CellSupervisorConfig next = apply_migration_mode(config_, fresh, accept, mode);
    auto checked = records::validate_cell_supervisor_config(next);
    if (checked) checked = write_mode_config(next, config_path_);
    if (!checked) {
      set_detail(status_, checked.error());
      publish();
      return 400;
    }
    config_ = std::move(next);
    schedule_restart_now();
    publish();
    return 200;
  }

  platform::Clock& clock_;
  std::stop_token stop_;
  CellSupervisorConfig config_;
  std::filesystem::path config_path_;
  CellSupervisorSecrets secrets_;
  SupervisorListener listener_;
  EnvironmentReader environment_;
  PortOwnerReader port_owner_;
  ProbeLimits probe_limits_;
  std::chrono::milliseconds request_read_limit_;
  CellSupervisorStatus status_;
  std::optional<CellChild> child_;
  std::chrono::steady_clock::time_point next_start_;
  std::chrono::steady_clock::time_point next_probe_;
  std::uint32_t probe_failures_ = 0;
  std::optional<SavedRequest> saved_;
  bool status_owed_ = false;
};

void start_thread(const std::function<void()>& body) {
  if (!body) return;
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    QUELBY_PANIC("failed to spawn thread");
  }
}

}  // namespace

std::uint64_t unix_now_secs() { return records::cell_time_seconds(platform::default_clock()); }

CellSupervisorStatus initial_supervisor_status(const CellSupervisorConfig& config) {
  CellSupervisorStatus status;
  status.schema = 1;
  status.supervisor_revision = QUELBY_SOURCE_REVISION;
  status.state = "starting";
  status.cell_id = config.cell_id;
  status.customer_id = config.customer_id;
  status.generation = config.generation;
  status.runtime_release = config.runtime_release;
  status.coordinator_revision = config.coordinator_revision;
  status.updated_at = unix_now_secs();
  return status;
}

std::expected<void, NativeError> write_supervisor_status(CellSupervisorStatus& status) {
  return records::write_supervisor_status_file(status, platform::default_clock());
}

void record_supervisor_signal(std::string_view code, SignalSeverity severity, const CellSupervisorStatus& status,
                              std::optional<std::string_view> reason) {
  nlohmann::json attrs = {{"consecutive_failures", status.consecutive_failures}, {"state", status.state}};
  if (reason) attrs["reason"] = std::string(*reason);
  foundation::record_signal(foundation::SignalComponent::cell_supervisor, code, severity, std::nullopt, {}, attrs);
}

CellSupervisorConfig apply_migration_mode(const CellSupervisorConfig& adopted,
                                          const std::optional<CellSupervisorConfig>& fresh, bool accept,
                                          std::string_view mode) {
  CellSupervisorConfig next = fresh && fresh->cell_id == adopted.cell_id && fresh->generation == adopted.generation
                                  ? records::clone_supervisor_config(*fresh)
                                  : records::clone_supervisor_config(adopted);
  next.accept_new_sessions = accept;
  next.accept_agent_tunnels = accept;
  next.migration_mode = std::string(mode);
  return next;
}

std::expected<void, NativeError> write_mode_config(const CellSupervisorConfig& config,
                                                   const std::filesystem::path& config_path) {
  auto text = records::cell_supervisor_config_to_json(config);
  if (!text) return std::unexpected(NativeError::plain("serialize Vizavuru Dizo mode: " + text.error()));
  return records::write_private_file(config_path, *text);
}

ConfiguredRuntime config_runtime_identity(const CellSupervisorConfig& config) {
  return {config.runtime_release, config.coordinator_revision, config.coordinator_schema_version};
}

std::optional<ConfiguredRuntime> qualified_fallback_runtime(const CellSupervisorConfig& config) {
  if (!config.switch_deadline || config.fallback_runtime_release.empty()) return std::nullopt;
  if (config.fallback_release_level < config.runtime_min_release_level ||
      config.fallback_release_level < config.disk_min_release_level)
    return std::nullopt;
  return ConfiguredRuntime{config.fallback_runtime_release, config.fallback_coordinator_revision,
                           config.fallback_coordinator_schema_version};
}

NativeError unqualified_runtime_error(const std::filesystem::path& folder) {
  return NativeError::coded("native.cell_supervisor.runtime_not_qualified",
                            "{path} is not the qualified Vizavuru Dizo runtime",
                            {{"path", NativeError::plain(folder.string())}});
}

std::expected<QualifiedRuntime, NativeError> resolve_cell_runtime(const CellSupervisorConfig& config, bool fallback) {
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  const auto runtimes = *root / "runtimes";
  ConfiguredRuntime runtime;
  if (fallback) {
    auto chosen = qualified_fallback_runtime(config);
    if (!chosen) return std::unexpected(NativeError::plain("no fallback runtime outside a runtime switch trial"));
    runtime = std::move(*chosen);
  } else {
    runtime = config_runtime_identity(config);
  }
  const auto folder = runtimes / runtime.release;
  // The name is checked before the folder is looked at, so it can never leave the runtimes folder.
  if (!records::is_valid_release_id(runtime.release)) return std::unexpected(unqualified_runtime_error(folder));

  std::error_code ec;
  auto self = std::filesystem::symlink_status(folder, ec);
  if (ec) return std::unexpected(NativeError::plain("resolve " + folder.string() + ": " + os_text(ec)));
  if (std::filesystem::is_symlink(self) || !std::filesystem::is_directory(self))
    return std::unexpected(unqualified_runtime_error(folder));
  auto resolved = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(NativeError::plain("resolve " + folder.string() + ": " + os_text(ec)));
  auto resolved_root = std::filesystem::canonical(runtimes, ec);
  if (ec) return std::unexpected(NativeError::plain("resolve Vizavuru Dizo runtimes: " + os_text(ec)));
  if (!lies_inside(resolved, resolved_root)) return std::unexpected(unqualified_runtime_error(folder));

  auto bytes = platform::read_file_capped(resolved / kManifestName, kManifestReadCap, platform::Links::refuse);
  if (!bytes) return std::unexpected(unqualified_runtime_error(folder));
  auto manifest = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!manifest.is_object()) return std::nullopt;
    auto found = manifest.find(key);
    if (found == manifest.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  if (text_of("role") != "cell" || text_of("release") != runtime.release ||
      text_of("coordinator_revision") != runtime.coordinator_revision ||
      text_of("coordinator_schema_version") != runtime.coordinator_schema_version)
    return std::unexpected(unqualified_runtime_error(folder));
  return QualifiedRuntime{std::move(runtime), std::move(resolved)};
}

bool probe_cell_endpoint(const CellSupervisorConfig& config, std::string_view path, const platform::Job* job,
                         ProbeLimits limits) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(config.bind_port);
  if (::inet_pton(AF_INET, config.bind_host.c_str(), &address.sin_addr) != 1) return false;
  platform::FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return false;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return false;
    if (platform::poll_within(socket.get(), POLLOUT, platform::deadline_after(limits.connect)) <= 0)
      return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  // The connection waits in the queue of the listener that holds the port now; were that listener
  // to go before this check, the queued connection would be reset with it.
  const bool own = job != nullptr ? platform::loopback_listener_is_held_by(config.bind_port, *job, platform::proc_look_deadline())
                                  : platform::loopback_listener_is_own(config.bind_port);
  if (!own) return false;
  // Blocking from here on, each read and write bounded.
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK);
  const auto io_seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.io);
  timeval limit{static_cast<time_t>(io_seconds.count()),
                static_cast<suseconds_t>(std::chrono::microseconds(limits.io - io_seconds).count())};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  const std::string request = "GET " + std::string(path) + " HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // A listener that never reads holds the request one write's limit in all, not one a byte.
  if (platform::send_all_within(socket.get(), request, platform::deadline_after(limits.io)) != 0)
    return false;
  // The status line may come in pieces (a server that writes it a few bytes at a time): what came
  // first is not the answer until its first 12 bytes are there, the end comes, or the limit passes.
  constexpr std::size_t status_bytes = 12;
  char answer[kProbeAnswerBytes];
  std::size_t got = 0;
  const auto answer_deadline = platform::deadline_after(limits.io);
  while (got < status_bytes) {
    const ssize_t n = platform::recv_within(socket.get(), answer + got, sizeof answer - got, answer_deadline);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  std::string_view text(answer, got);
  return text.starts_with("HTTP/1.1 200") || text.starts_with("HTTP/1.0 200");
}

std::string_view gate_path(const CellSupervisorConfig& config) {
  if (config.migration_mode == "target" && !config.accept_new_sessions && !config.accept_agent_tunnels)
    return "/healthz";
  return "/readyz";
}

std::chrono::seconds gate_length(const CellSupervisorConfig& config, std::uint64_t now_secs) {
  if (!config.switch_deadline) return kGateMinimum;
  const std::uint64_t left = *config.switch_deadline > now_secs ? *config.switch_deadline - now_secs : 0;
  const std::uint64_t clamped =
      std::clamp<std::uint64_t>(left, static_cast<std::uint64_t>(kGateMinimum.count()),
                                static_cast<std::uint64_t>(kGateMaximum.count()));
  return std::chrono::seconds(clamped);
}

std::expected<void, NativeError> run_cell_supervisor(const std::filesystem::path& config_path,
                                                     SupervisorOptions options) {
  if (options.open_signal_store) {
    // Without routes the store would start no upload thread, and what the supervisor records would
    // only ever be saved: its signals go out on the program's own clients, as the desktop's do.
    foundation::SignalStoreOptions store;
    store.routes = options.signal_routes ? std::move(options.signal_routes)
                                         : std::make_shared<clients::DefaultSignalRoutes>();
    foundation::open_signal_store(foundation::SignalComponent::cell_supervisor, build::version, std::move(store));
  }
  auto fail = [](NativeError error) -> std::expected<void, NativeError> {
    record_exit_failed();
    return std::unexpected(std::move(error));
  };
  auto config = read_cell_supervisor_config_file(config_path);
  // A path the service never hands over is a wrong start, refused without a fatal record: nothing
  // of the supervisor's failed.
  if (!config && config.error().code == kUnexpectedConfigPathCode) return std::unexpected(config.error());
  if (!config) return fail(config.error());
  auto secrets = load_cell_secrets(config->cell_id);
  if (!secrets) return fail(secrets.error());
  auto root = records::supervisor_cells_root();
  if (!root) return fail(root.error());
  if (auto made = records::ensure_private_dir(*root); !made) return fail(made.error());
  if (auto made = records::ensure_private_dir(config->data_home); !made) return fail(made.error());
  auto pipe_name = supervisor_pipe_name();
  if (!pipe_name) return fail(pipe_name.error());
  auto listener = serve_supervisor_pipe(*pipe_name);
  if (!listener) return fail(listener.error());

  Supervisor supervisor(std::move(*config), config_path, std::move(*secrets), std::move(*listener),
                        std::move(options.environment), std::move(options.port_owner), options.probe_limits,
                        options.request_read_limit, std::move(options.stop));
  start_thread(options.threads.voice_runtime);
  start_thread(options.threads.runtime_follow);
  return std::unexpected(supervisor.run());
}

std::expected<void, NativeError> run_cell_supervisor_program(const std::filesystem::path& config_path,
                                                             SupervisorOptions options) {
  foundation::close_signal_store_at_termination_signals();
  auto ran = run_cell_supervisor(config_path, std::move(options));
  // What the supervisor recorded last (its failed exit) is written before the process ends.
  (void)foundation::close_signal_store_at_end();
  return ran;
}

}  // namespace quelby::cell
