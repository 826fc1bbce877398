#include "sorvaned/cmd/run.hpp"
#include "platform/pause.hpp"

#include <openssl/rand.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <future>
#include <thread>

#include "platform/network_interfaces.hpp"
#include "platform/service_manager.hpp"
#include "sorvaned/cmd/commands.hpp"
#include "sorvaned/cmd/flags.hpp"
#include "sorvaned/cmd/service.hpp"
#include "sorvaned/internal/dataplane.hpp"
#include "sorvaned/internal/log.hpp"
#include "sorvaned/internal/node_store.hpp"
#include "sorvaned/internal/securefile.hpp"
#include "platform/deadline.hpp"

namespace quelby::sorvaned {
namespace fs = std::filesystem;
namespace pf = quelby::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto loop_slice = 100ms;
// The pauses between starts of an engine whose port another process holds.
constexpr std::chrono::nanoseconds first_start_pause = 1s;
constexpr std::chrono::nanoseconds longest_start_pause = 60s;
// How long the longest single step of a run lasts by its own limit (a controller request, the
// engine's check of its file): a stop is honoured between steps, so it waits at most this long.
constexpr std::uint32_t stop_wait_hint_ms = 30000;
// How often the service manager is told that a stop still goes on while a step finishes.
constexpr auto stop_progress_interval = 5s;
std::atomic<bool>* signal_stop = nullptr;

void on_signal(int) {
  if (signal_stop) signal_stop->store(true);
}

struct Settings {
  std::string state_dir;
  std::string status_file;
  std::chrono::nanoseconds sync_interval = 30s;
  std::chrono::nanoseconds status_interval = 60s;
  std::chrono::nanoseconds watch_interval = 5s;
  std::chrono::nanoseconds renew_before = 8h;
};

Result<Settings> parse_settings(const std::vector<std::string>& args) {
  Settings s;
  s.state_dir = default_state_dir().string();
  s.status_file = default_status_file().string();
  FlagSet flags("sorvaned run");
  flags.text("state-dir", &s.state_dir, "private node state directory");
  flags.text("status-file", &s.status_file, "non-secret runtime status projection");
  flags.duration("sync-interval", &s.sync_interval, "controller status and renewal interval");
  flags.duration("status-interval", &s.status_interval, "data-path observation interval");
  flags.duration("network-watch-interval", &s.watch_interval, "interface-change detection interval");
  flags.duration("renew-before", &s.renew_before, "renew certificates before expiry");
  if (auto r = flags.parse(args); !r) return fail(r.error());
  if (s.sync_interval < 10s) return fail("sync-interval must be at least ten seconds");
  if (s.status_interval < 10s) return fail("status-interval must be at least ten seconds");
  if (s.watch_interval < 2s) return fail("network-watch-interval must be at least two seconds");
  if (s.renew_before < 1h) return fail("renew-before must be at least one hour");
  return s;
}

Result<std::string> random_boot_id() {
  unsigned char bytes[18];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return fail("generate runtime boot ID: the random source failed");
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = "svb_";
  for (size_t i = 0; i < sizeof(bytes); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  return out;
}

std::string network_signature() {
  auto list = pf::list_interface_addresses();
  if (!list) return "unavailable";
  std::vector<std::string> lines;
  for (const auto& entry : *list) {
    if (!entry.up) continue;
    lines.push_back(std::to_string(entry.index) + "|" + entry.name + "|" + entry.address + "/" +
                    std::to_string(entry.prefix_length));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

bool can_use_cached_identity(const Error& failure, const std::string& expiry, Time now) {
  if (failure.kind == ErrorKind::revoked) return false;
  auto at = time_from_text(expiry);
  return at && now < *at;
}

bool same_endpoints(const std::optional<std::vector<Endpoint>>& a, const std::optional<std::vector<Endpoint>>& b) {
  return a.value_or(std::vector<Endpoint>{}) == b.value_or(std::vector<Endpoint>{});
}

// New node material is installed only when the engine itself takes the engine file made from it.
EngineCheck engine_check(const fs::path& dir) {
  return [dir](const std::string& profile, const std::optional<std::string>& ca, const std::optional<std::string>& certificate) {
    return check_engine_profile(dir, profile, ca, certificate);
  };
}

struct SyncResult {
  bool changed = false;
  Metadata metadata;
  // The run was asked to stop between two steps, and the steps after were left for the next run:
  // each may take its whole limit (a controller request 30 s, the engine's check of its file 30 s),
  // and a stop that waited for all of them would outlast what the service manager is told.
  bool stopped = false;
};

Result<SyncResult> synchronize(const ControllerClient& client, const std::string& token, const fs::path& dir,
                               std::chrono::nanoseconds renew_before, const Metadata& m, const std::atomic<bool>& stop) {
  const SyncResult stopped{false, m, true};
  auto status = client.status(token, true);
  if (!status) return fail(status.error());
  if (stop) return stopped;
  if (status->revoked) return std::unexpected(Error{std::string(error_kind_text(ErrorKind::revoked)), ErrorKind::revoked});
  Time now = std::chrono::system_clock::now();
  auto deciding = time_from_text(status->certificate_expires_at).value_or(Time{});
  if (auto installed = time_from_text(m.certificate_expires_at); installed && *installed < deciding) deciding = *installed;
  if (now + std::chrono::duration_cast<Time::duration>(renew_before) < deciding) {
    // A profile on disk that is not the recorded one, or fails its check, is taken again from the
    // controller's answer.
    if (status->profile_hash == m.profile_hash && check_installed_profile(dir, m) &&
        status->profile_generation == m.profile_generation &&
        status->ca_generation == m.ca_generation && status->mode == m.mode && status->role == m.role &&
        same_endpoints(status->lighthouses, m.lighthouses) && same_endpoints(status->relays, m.relays)) {
      return SyncResult{false, m};
    }
    auto installed = install_profile_status(dir, now, *status, engine_check(dir));
    if (!installed) return fail(installed.error());
    return SyncResult{true, *installed};
  }
  auto bundle = client.renew(token);
  if (!bundle) return fail(bundle.error());
  // A renewal the controller made and this run did not install is asked for again by the next one.
  if (stop) return stopped;
  auto installed = install_renewal(dir, now, *bundle, engine_check(dir));
  if (!installed) return fail(installed.error());
  return SyncResult{true, *installed};
}

// An enrolment whose controller answer was kept but whose files could not all be written is
// finished before the node starts.
Status finish_kept_enrollment(const fs::path& dir) {
  // Under the enrolment's lock: an enrolment with a new grant may be setting this answer aside and
  // installing its own node, whose files a set-aside finished here at once would remove.
  auto lock = platform::FileLock::acquire(dir / enrollment_lock, platform::LockKind::exclusive);
  if (!lock) return fail("lock the enrollment: " + lock.error().text());
  auto kept = load_pending_enrollment(dir);
  if (!kept) return fail(kept.error());
  if (!*kept || !(*kept)->answer) return {};
  // As enroll does: the engine judges the engine file the answer gives before anything of it is
  // installed, a refusal drops it, and an answer it did not judge stays kept.
  auto installed = install_answer(dir, **kept, true);
  if (!installed) return fail(wrap("finish the kept enrollment", installed.error()));
  log_info("Sorvane enrollment finished from the kept controller answer", {{"node_id", installed->node_id}});
  return {};
}

RuntimeStatus new_runtime_status(const std::string& boot_id, bool connected, bool ready, const std::string& path,
                                 const std::string& error, const Metadata& m) {
  RuntimeStatus s;
  s.sorvane_version = sorvaned_version;
  s.nebula_version = reported_engine_version;
  s.boot_id = boot_id;
  s.connected = connected;
  s.controller_ready = ready;
  s.path = path;
  s.sanitized_error = error;
  s.profile_hash = m.profile_hash;
  s.profile_generation = m.profile_generation;
  s.ca_generation = m.ca_generation;
  s.reported_at = time_text(std::chrono::system_clock::now());
  return s;
}

class Runner {
 public:
  Runner(Settings settings, std::atomic<bool>& stop) : s_(std::move(settings)), stop_(stop) {}

  // A run that ends in failure leaves a disconnected status with its cause, once the node is known:
  // the status it wrote before (connected, say) is not its last word.
  Status run() {
    auto outcome = run_node();
    if (!outcome && client_ && !closed_) {
      write_status(new_runtime_status(boot_id_, false, ready_, "disconnected", error_text(outcome.error().text), current_));
    }
    return outcome;
  }

 private:
  Status run_node() {
    fs::path dir = s_.state_dir;
    if (auto r = ensure_private_directory(dir); !r) return fail(wrap("protect node state directory", r.error()));
    if (auto r = finish_kept_enrollment(dir); !r) return r;
    auto loaded = load_client(dir);
    if (!loaded) return fail(loaded.error());
    client_ = std::make_unique<ControllerClient>(loaded->client);
    token_ = loaded->token;
    current_ = loaded->metadata;
    auto first = synchronize(*client_, token_, dir, s_.renew_before, current_, stop_);
    if (!first) {
      if (!can_use_cached_identity(first.error(), current_.certificate_expires_at, std::chrono::system_clock::now())) {
        if (first.error().kind == ErrorKind::revoked) return fail(wrap("installed Sorvane identity is revoked", first.error()));
        return fail(wrap("installed certificate is expired and controller synchronization failed", first.error()));
      }
      log_warn("Sorvane controller unavailable at startup; using current unexpired identity",
               {{"error", first.error().text}, {"certificate_expires_at", current_.certificate_expires_at}});
      ready_ = false;
      last_error_ = error_text(first.error().text);
    } else {
      current_ = first->metadata;
      if (first->changed) log_info("Sorvane node material refreshed before startup", {{"node_id", current_.node_id}});
      ready_ = !first->stopped;
    }
    if (stop_) {
      log_info("Sorvane run stopped before the data plane started", {{"node_id", current_.node_id}});
      finish("");
      return {};
    }
    auto boot = random_boot_id();
    if (!boot) return fail(boot.error());
    boot_id_ = *boot;
    auto plane = start_plane(dir);
    if (!plane) return fail(plane.error());
    if (!*plane) {
      finish("");
      return {};
    }
    plane_ = std::move(*plane);
    log_info("Sorvane data plane started",
             {{"node_id", current_.node_id}, {"realm_id", current_.realm_id}, {"address", current_.address}});
    publish(true);
    auto next_sync = platform::deadline_after(s_.sync_interval);
    auto next_status = platform::deadline_after(s_.status_interval);
    auto next_watch = platform::deadline_after(s_.watch_interval);
    std::string signature = network_signature();
    Status outcome;
    while (true) {
      if (stop_) {
        plane_->stop();
        finish("");
        break;
      }
      if (plane_->done()) {
        finish("Nebula data plane stopped");
        outcome = fail("nebula exited unexpectedly");
        break;
      }
      auto now = Clock::now();
      if (now >= next_sync) {
        next_sync = platform::deadline_after(s_.sync_interval, now);
        if (auto r = sync_tick(); !r) {
          outcome = r;
          break;
        }
      } else if (now >= next_status) {
        next_status = platform::deadline_after(s_.status_interval, now);
        publish(true);
      } else if (now >= next_watch) {
        next_watch = platform::deadline_after(s_.watch_interval, now);
        std::string fresh = network_signature();
        if (fresh != signature) {
          (void)plane_->rebind();
          log_info("Sorvane rebound after a network-interface change", {{"node_id", current_.node_id}});
          signature = fresh;
        }
      } else {
        quelby::platform::pause_for(loop_slice);
      }
    }
    plane_->stop();
    return outcome;
  }

  // The engine, started again with a growing pause while another process holds one of its ports;
  // each failed start is in the status. None when the run was asked to stop meanwhile.
  Result<std::unique_ptr<Plane>> start_plane(const fs::path& dir) {
    auto pause = first_start_pause;
    while (true) {
      auto plane = Plane::start(dir / node_file::profile, reported_engine_version);
      if (plane) return std::move(*plane);
      if (plane.error().kind != ErrorKind::resource_busy) return fail(plane.error());
      log_warn("Sorvane data plane cannot start yet", {{"error", plane.error().text}, {"retry_in", duration_text(pause)}});
      finish(error_text(plane.error().text), false);
      auto until = Clock::now() + pause;
      while (Clock::now() < until) {
        if (stop_) return std::unique_ptr<Plane>();
        quelby::platform::pause_for(loop_slice);
      }
      pause = std::min<std::chrono::nanoseconds>(pause * 2, longest_start_pause);
    }
  }

  Status sync_tick() {
    fs::path dir = s_.state_dir;
    auto loaded = load_metadata(dir);
    if (!loaded) return fail(loaded.error());
    auto result = synchronize(*client_, token_, dir, s_.renew_before, *loaded, stop_);
    if (!result) {
      if (!can_use_cached_identity(result.error(), loaded->certificate_expires_at, std::chrono::system_clock::now())) {
        if (result.error().kind == ErrorKind::revoked) return fail(wrap("installed Sorvane identity was revoked", result.error()));
        return fail(wrap("certificate expired while controller was unavailable", result.error()));
      }
      log_warn("Sorvane controller synchronization failed; using current unexpired identity",
               {{"error", result.error().text}, {"certificate_expires_at", loaded->certificate_expires_at}});
      ready_ = false;
      last_error_ = error_text(result.error().text);
      write_status(observe(*loaded));
      return {};
    }
    // The run's loop ends at once, writing the stopped status; the rest is the next run's.
    if (result->stopped) {
      log_info("Sorvane controller synchronization left off: the run is stopping", {{"node_id", current_.node_id}});
      return {};
    }
    current_ = result->metadata;
    if (result->changed && stop_) {
      // Installed, not yet taken up by the engine: the next start runs on it.
      log_info("Sorvane node material installed; the engine takes it up at the next start: the run is stopping",
               {{"node_id", current_.node_id}});
      return {};
    }
    if (result->changed) {
      auto reload = plane_->reload();
      if (reload.restart_needed) return fail("sorvane profile change needs a data plane restart: " + reload.text());
      if (reload.error) {
        // The engine keeps running what it ran; the refusal is what the owner sees.
        log_warn("Sorvane data plane refused the new profile", {{"node_id", current_.node_id}, {"result", reload.text()}});
        ready_ = false;
        last_error_ = error_text("the data plane refused the new profile: " + reload.error->text);
        publish(true);
        return {};
      }
      if (reload.failed_step) {
        log_warn("Sorvane data plane reload incomplete", {{"node_id", current_.node_id}, {"result", reload.text()}});
      } else {
        log_info("Sorvane data plane reloaded",
                 {{"node_id", current_.node_id}, {"certificate_expires_at", current_.certificate_expires_at}});
      }
    }
    ready_ = true;
    last_error_.clear();
    publish(true);
    return {};
  }

  RuntimeStatus observe(const Metadata& m) {
    auto [o, failure] = plane_->observe(std::chrono::system_clock::now(), m);
    std::string error = failure ? error_text(failure->text) : last_error_;
    RuntimeStatus s = new_runtime_status(boot_id_, o.connected, ready_, o.path, error, m);
    s.relay_id = o.relay_id;
    s.lighthouse_ready = o.lighthouse_ready;
    if (o.last_handshake_at) s.last_handshake_at = time_text(*o.last_handshake_at);
    s.peer_paths = o.peer_paths;
    return s;
  }

  void report(const RuntimeStatus& s) {
    if (auto r = client_->report_runtime_status(token_, s); !r) {
      log_warn("could not report Sorvane runtime status", {{"error", r.error().text}});
    }
  }

  void write_status(const RuntimeStatus& s) {
    if (auto r = write_public_runtime_status(s_.status_file, current_, s); !r) {
      log_warn("could not write Sorvane public status", {{"error", r.error().text}});
    }
  }

  void publish(bool with_report) {
    RuntimeStatus s = observe(current_);
    if (with_report) report(s);
    write_status(s);
  }

  // A disconnected status; `last` when it is the run's last word.
  void finish(const std::string& error, bool last = true) {
    RuntimeStatus s = new_runtime_status(boot_id_, false, ready_, "disconnected", error, current_);
    report(s);
    write_status(s);
    closed_ = last;
  }

  Settings s_;
  std::atomic<bool>& stop_;
  std::unique_ptr<ControllerClient> client_;
  std::string token_;
  Metadata current_;
  bool ready_ = false;
  std::string last_error_;
  std::string boot_id_;
  std::unique_ptr<Plane> plane_;
  bool closed_ = false;
};

Status run(const std::vector<std::string>& args, std::atomic<bool>& stop) {
  auto settings = parse_settings(args);
  if (!settings) return fail(settings.error());
  signal_stop = &stop;
  struct sigaction action{};
  action.sa_handler = on_signal;
  for (int sig : {SIGINT, SIGTERM}) {
    // One the engine was started with ignored stays so: a shell ignores the interrupt for what it
    // runs in the background, which the terminal's Ctrl+C was then not meant to stop.
    struct sigaction found{};
    if (::sigaction(sig, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
  Runner runner(*settings, stop);
  return runner.run();
}

}  // namespace

Status run_command(const std::vector<std::string>& args) {
  if (!pf::started_by_service_manager(service_name)) {
    std::atomic<bool> stop{false};
    return run(args, stop);
  }
  if (auto r = redirect_service_log(service_log_path()); !r) return r;
  Status outcome;
  auto dispatched = pf::run_service_dispatcher(service_name, [&](pf::ServiceContext& context) {
    pf::ServiceStatus status;
    status.current_state = pf::ServiceState::start_pending;
    (void)context.set_status(status);
    std::atomic<bool> stop{false};
    context.set_control_handler([&](uint32_t control) -> uint32_t {
      if (control == pf::service_control::stop || control == pf::service_control::shutdown) {
        pf::ServiceStatus pending;
        pending.current_state = pf::ServiceState::stop_pending;
        pending.wait_hint_ms = stop_wait_hint_ms;
        (void)context.set_status(pending);
        stop = true;
        return 0;
      }
      return control == pf::service_control::interrogate ? 0 : pf::service_error::invalid_service_control;
    });
    Status result;
    std::promise<void> ended;
    auto runner_ended = ended.get_future();
    std::thread runner([&] {
      result = run(args, stop);
      ended.set_value();
    });
    pf::ServiceStatus running;
    running.current_state = pf::ServiceState::running;
    running.controls_accepted = pf::service_accept::stop | pf::service_accept::shutdown;
    (void)context.set_status(running);
    // While a stop waits for the step in progress, the service manager is told that it goes on (a
    // new check point each time), not left to take the service for hung.
    std::uint32_t check_point = 0;
    while (runner_ended.wait_for(stop_progress_interval) != std::future_status::ready) {
      if (!stop) continue;
      pf::ServiceStatus pending;
      pending.current_state = pf::ServiceState::stop_pending;
      pending.check_point = ++check_point;
      pending.wait_hint_ms = stop_wait_hint_ms;
      (void)context.set_status(pending);
    }
    runner.join();
    outcome = result;
    pf::ServiceStatus stopped;
    stopped.current_state = pf::ServiceState::stopped;
    stopped.win32_exit_code = result ? 0 : 1;
    (void)context.set_status(stopped);
  });
  if (!dispatched) return fail("detect Windows service: " + dispatched.error().text());
  return outcome;
}

}  // namespace quelby::sorvaned
