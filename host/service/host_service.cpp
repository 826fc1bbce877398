#include "host/service/host_service.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "host/common/service_state.hpp"
#include "host/common/shell_helpers.hpp"
#include "host/foundation/panic.hpp"
#include "host/foundation/signals.hpp"
#include "host/service/daemon_release.hpp"
#include "host/service/service_control.hpp"
#include "platform/bounded_log.hpp"
#include "platform/files.hpp"
#include "platform/hex.hpp"
#include "platform/named_event.hpp"
#include "platform/runtime.hpp"

namespace quelby::service {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;

constexpr auto daemon_stop_grace = 20s;
constexpr auto daemon_kill_wait = 5000ms;
constexpr auto process_poll = 50ms;
constexpr auto long_run = 59s;
constexpr uint32_t accepts_stop_and_preshutdown = platform::service_accept::stop | platform::service_accept::preshutdown;
constexpr uint32_t error_call_not_implemented = 120;

platform::ServiceStatus status_of(ServiceState state, uint32_t accepted, uint32_t checkpoint,
                                  std::chrono::milliseconds hint, ServiceExitCode exit = {}) {
  platform::ServiceStatus status;
  status.current_state = state;
  status.controls_accepted = accepted;
  status.check_point = checkpoint;
  status.wait_hint_ms = static_cast<uint32_t>(hint.count());
  if (exit.kind == ServiceExitCode::Kind::service_specific) {
    status.win32_exit_code = platform::service_error::specific_error;
    status.service_specific_exit_code = exit.code;
  } else {
    status.win32_exit_code = exit.code;
  }
  return status;
}

ServiceExitCode exit_for(const HostError& error) { return ServiceExitCode::win32(error.os_code != 0 ? error.os_code : 1); }

std::string new_stop_event_name() {
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<uint8_t>(platform::default_random().next_u64());
  }
  return "Vudedo\\QuelbyHostDaemonStop-" + platform::to_hex(bytes);
}

// One daemon run: everything that is closed before the next attempt.
struct Attempt {
  // The daemon's output goes through a pipe to the log, which is rotated at its bound while the
  // daemon runs; declared first, so it is stopped and joined last, once the job has ended
  // everything that could still write to it.
  std::jthread log_pump;
  platform::Job job{true};
  platform::NamedEvent stop_event;
  std::optional<platform::Process> process;
};

class Supervisor {
 public:
  explicit Supervisor(SupervisionContext& context) : c_(context), clock_(*context.clock) {}

  ServiceExitCode run() {
    const auto root = c_.paths.install_dir / "daemon";
    for (;;) {
      auto release = current_release_python(root);
      if (!release) {
        log("can't start the daemon: " + release.error().text + "; run the Quelby Host installer to repair it");
        return exit_for(release.error());
      }
      const auto started_at = clock_.now_steady();
      uint32_t code = 0;
      Attempt attempt;
      if (auto started = start(*release, attempt); !started) {
        log("couldn't start the daemon: " + started.error());
        report_running_once();
        code = failed_start_exit_code;
      } else {
        log("daemon started from " + release->string());
        report_running_once();
        if (c_.on_daemon_started) c_.on_daemon_started(attempt.process->pid());
        auto ended = wait_for_exit_or_stop(*attempt.process);
        if (!ended) return stop_daemon(attempt);
        code = *ended;
        // What the daemon left is ended; what cannot be is said, and the service goes on as the
        // daemon's own exit decides.
        if (auto left = attempt.job.terminate(); !left)
          log("couldn't end what the daemon left running: " + left.error().text());
      }
      if (code == 0) {
        log("the daemon exited by itself; the service stops");
        return ServiceExitCode::win32(0);
      }
      if (code == daemon_exit_pipe_taken) {
        log("another process holds the Host service's pipe (daemon exit " + std::to_string(code) +
            "); the service stops with error " + std::to_string(pipe_busy_error));
        return ServiceExitCode::service_specific(pipe_busy_error);
      }
      const auto ran_for = std::chrono::duration_cast<std::chrono::seconds>(clock_.now_steady() - started_at);
      attempts_ = ran_for > long_run ? 1 : (attempts_ == UINT32_MAX ? attempts_ : attempts_ + 1);
      const auto delay = restart_delay(attempts_);
      log("the daemon exited with " + std::to_string(code) + "; starting it again in " +
          std::to_string(delay.count()) + " s");
      if (!clock_.sleep_for(delay, c_.stop) || c_.stop.stop_requested()) return ServiceExitCode::win32(0);
    }
  }

 private:
  void log(const std::string& line) { common::service_log(c_.log, line); }

  void report(const platform::ServiceStatus& status) {
    if (c_.report) c_.report(status);
  }

  void report_running_once() {
    if (running_reported_) return;
    running_reported_ = true;
    checkpoint_ = 0;
    report(status_of(ServiceState::running, accepts_stop_and_preshutdown, 0, 0ms));
  }

  std::expected<void, std::string> start(const std::filesystem::path& release, Attempt& attempt) {
    const auto name = new_stop_event_name();
    auto event = platform::NamedEvent::create(name);
    if (!event) {
      if (event.error().code == platform::win_error::already_exists) {
        return std::unexpected(std::string("the stop event's name is taken"));
      }
      return std::unexpected(event.error().text());
    }
    attempt.stop_event = std::move(*event);
    auto env = host_daemon_env(c_.paths, name, c_.lookup ? c_.lookup : EnvLookup(common::lookup_env_var));
    const auto log_path = c_.paths.state_dir / "logs" / "host-daemon.stderr.log";
    // The log must be there to write to before the daemon starts, as it always was.
    std::FILE* log = open_service_log(log_path);
    if (log == nullptr) return std::unexpected(platform::last_os_error().text());
    std::fclose(log);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return std::unexpected(platform::last_os_error().text());
    platform::FileHandle read_end(output[0]);
    platform::FileHandle write_end(output[1]);
    std::vector<std::string> args{"-I", "-B", "-X", "utf8", "-u", "-m", std::string(agent_package), "host-daemon", "run"};
    auto process = create_process_in_job(release_python_path(release), args, release, env, attempt.job,
                                         write_end.get());
    if (!process) return std::unexpected(process.error().text());
    write_end = platform::FileHandle();
    attempt.process = std::move(*process);
    attempt.log_pump = std::jthread([fd = read_end.release(), log_path](std::stop_token stop) {
      platform::set_current_thread_name("daemon-log");
      pump_service_log(fd, log_path, stop);
    });
    return {};
  }

  // The daemon's exit code, or none when the service is to stop first.
  std::optional<uint32_t> wait_for_exit_or_stop(platform::Process& process) {
    for (;;) {
      if (c_.stop.stop_requested()) return std::nullopt;
      auto ended = process.wait_for(process_poll);
      if (!ended) {
        // Its end can no longer be learnt: never taken for an exit by itself, which would stop the
        // service as if asked. It is ended with its job and started again, as after a crash.
        log("couldn't watch the daemon: " + ended.error().text() + "; ending it");
        return failed_start_exit_code;
      }
      if (*ended) return static_cast<uint32_t>((*ended)->exit_code());
    }
  }

  ServiceExitCode stop_daemon(Attempt& attempt) {
    report(status_of(ServiceState::stop_pending, 0, checkpoint_ + 1, 30s));
    (void)attempt.stop_event.set();
    const auto deadline = clock_.now_steady() + daemon_stop_grace;
    std::optional<platform::ExitStatus> status;
    // The wait's error: the daemon's end could not be learnt (or it can be waited for no more).
    std::optional<platform::OsError> unlearnt;
    for (;;) {
      auto ended = attempt.process->wait_for(10ms);
      if (!ended) {
        unlearnt = ended.error();
        break;
      }
      if (*ended) {
        status = **ended;
        break;
      }
      if (clock_.now_steady() >= deadline) break;
      clock_.sleep_for(90ms);
    }
    if (unlearnt) {
      log("the daemon's end could not be learnt (" + unlearnt->text() + "); ending what is left of it");
      if (auto left = attempt.job.terminate(); !left) log("couldn't end the daemon: " + left.error().text());
    } else if (!status) {
      log("the daemon did not stop within 20 s; ending it");
      if (auto left = attempt.job.terminate(); !left) log("couldn't end the daemon: " + left.error().text());
      (void)attempt.process->wait_for(daemon_kill_wait);
    } else {
      log("daemon stopped (exit " + std::to_string(static_cast<uint32_t>(status->exit_code())) + ")");
    }
    report(status_of(ServiceState::stop_pending, 0, checkpoint_ + 2, 5s));
    return ServiceExitCode::win32(0);
  }

  SupervisionContext& c_;
  platform::Clock& clock_;
  uint32_t attempts_ = 0;
  bool running_reported_ = false;
  uint32_t checkpoint_ = 1;
};

}  // namespace

std::string ServiceExitCode::text() const {
  return (kind == Kind::win32 ? "Win32(" : "ServiceSpecific(") + std::to_string(code) + ")";
}

std::chrono::seconds restart_delay(uint32_t attempt) {
  const uint32_t shift = std::min<uint32_t>(attempt == 0 ? 0 : attempt - 1, 16);
  return std::min<std::chrono::seconds>(std::chrono::seconds(uint64_t{5} << shift), 300s);
}

ServiceExitCode supervise_host_daemon(SupervisionContext& context) {
  if (context.clock == nullptr) context.clock = &platform::default_clock();
  return Supervisor(context).run();
}

namespace {
std::function<void(HostPaths)>& host_update_thread_body() {
  static std::function<void(HostPaths)> body;
  return body;
}
}  // namespace

void set_host_update_thread(std::function<void(HostPaths)> body) { host_update_thread_body() = std::move(body); }

void run_host_service(platform::ServiceContext& context) {
  std::stop_source stop;
  context.set_control_handler([stop](uint32_t control) mutable -> uint32_t {
    if (control == platform::service_control::stop || control == platform::service_control::preshutdown) {
      stop.request_stop();
      return 0;
    }
    if (control == platform::service_control::interrogate) return 0;
    return error_call_not_implemented;
  });
  auto report = [&](const platform::ServiceStatus& status) { (void)context.set_status(status); };
  report(status_of(ServiceState::start_pending, 0, 1, 30s));

  std::FILE* log = nullptr;
  auto finish = [&](ServiceExitCode exit) {
    common::service_log(log, "service stopped (" + exit.text() + ")");
    if (log != nullptr) std::fclose(log);
    report(status_of(ServiceState::stopped, 0, 0, 0ms, exit));
  };
  auto paths = resolve_host_paths();
  if (!paths) return finish(exit_for(paths.error()));
  if (auto exe = installed_host_exe(*paths); !exe) {
    common::service_log(nullptr, exe.error());
    return finish(ServiceExitCode::service_specific(1));
  }
  auto asides = prepare_state_folders(*paths);
  if (!asides) {
    common::service_log(nullptr, "can't secure " + paths->state_dir.string() + ": " + asides.error().text);
    return finish(exit_for(asides.error()));
  }
  log = open_service_log(paths->state_dir / "logs" / "host-service.log");
  for (const auto& aside : *asides) {
    common::service_log(log, "moved what another account put in a Quelby folder aside to " + aside.string());
  }
  if (auto body = host_update_thread_body()) {
    std::thread updates([body, copy = *paths]() mutable {
      platform::set_current_thread_name("host-update");
      body(std::move(copy));
    });
    updates.detach();
  }
  SupervisionContext supervision;
  supervision.paths = *paths;
  supervision.log = log;
  supervision.clock = &platform::default_clock();
  supervision.stop = stop.get_token();
  supervision.report = report;
  finish(supervise_host_daemon(supervision));
}

int start_service_dispatcher() {
  // A panic, an exception nothing caught and a termination signal (the machine going down without
  // the service manager's stop) end the host only once the daemon's log pump has written what the
  // daemon said last, within the end's bound.
  foundation::install_panic_terminate_handler();
  foundation::close_signal_store_at_termination_signals();
  auto ran = platform::run_service_dispatcher(host_service_name, run_host_service);
  if (!ran) {
    std::cerr << "--host-service runs only as the " << host_service_name
              << " service: " << platform::outside_text(ran.error().text()) << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace quelby::service
