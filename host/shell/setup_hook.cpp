/*
 * Starts the shell: setup_app logs the version, builds the tray, hands the long-running jobs to a
 * TaskRunner as named threads, then shows the window and handles a connect link from the
 * arguments. Each job is a free function that decides when work happens, while BackgroundTasks
 * does the work by calling into the other host modules. The loops wait through the Clock with
 * their stop token and end when sleep_for returns false. The threads share one BackgroundTasks,
 * and the services, through shared pointers; app and clock are held by reference and must outlive
 * the runner's threads.
 */
#include "host/shell/setup_hook.hpp"

#include <exception>
#include <iostream>

#include "host/agents/activity.hpp"
#include "host/cell/served_cell_replacement.hpp"
#include "host/clients/daemon.hpp"
#include "host/common/daemon_update_status.hpp"
#include "host/computers/linux_image_progress.hpp"
#include "host/computers/lume_linux_image.hpp"
#include "host/service/host_service_setup.hpp"
#include "host/shell/connect_link.hpp"
#include "host/shell/desktop_app.hpp"
#include "host/shell/shell_app_handle.hpp"
#include "host/update/auto_update.hpp"
#include "host/update/update_tick.hpp"
#include "host/packs/compute_pack_sync.hpp"
#include "host/packs/voice_runtime.hpp"
#include "platform/bounded_log.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"

namespace quelby::shell {
namespace {

// Joins the parts as 1.2.3, then adds the optional ones in semantic version order: with
// pre-release rc.1 and build 7 the result is 1.2.3-rc.1+7. An empty part also leaves out its
// separator.
std::string version_text(const manifest::SemanticVersion& v) {
  std::string text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                     std::to_string(v.patch);
  if (!v.pre_release.empty()) text += "-" + v.pre_release;
  if (!v.build_metadata.empty()) text += "+" + v.build_metadata;
  return text;
}

// The loop has no window to report to. On this platform its sync step never starts a task that
// reports progress; the progress record still carries every step for the status command.
class QuietAppHandle final : public common::AppHandle {
 public:
  // Reports success though nothing is sent, so a sync step that checks the result does not take
  // the lack of a window for an error.
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
  void show_main_window() override {}
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
};

}  // namespace

// Spreads the first check by process id over 120 to 419 seconds, so hosts started together do not
// all check at once. Process 4321 gives 4321 % 300 = 121, plus 120, so 241 seconds.
std::chrono::seconds automatic_update_first_delay(std::uint64_t process_id) {
  return std::chrono::seconds(process_id % 300 + 120);
}

// One flag for the whole program: the host status and the retry command read the same one.
std::atomic<bool>& daemon_update_retrying() { return common::daemon_update_retrying(); }

void BackgroundTasks::voice_startup_check() { packs::voice_startup_task(); }
// This and the three update methods below do nothing until set_update_app has supplied a handle.
void BackgroundTasks::read_update_schedule() {
  if (update_app_) update::start_update_schedule(*update_app_);
}

void BackgroundTasks::scheduled_update_tick() {
  if (update_app_) update::run_scheduled_update(*update_app_);
}

void BackgroundTasks::read_automatic_update_preference() {
  if (update_app_) update::start_auto_update(*update_app_);
}

void BackgroundTasks::automatic_update_check() {
  if (update_app_) update::run_automatic_update_check(*update_app_);
}

std::expected<void, std::string> BackgroundTasks::host_daemon_sync_attempt() {
  auto updated = service::update_host_service(false);
  if (!updated) return std::unexpected(updated.error());
  std::cerr << "host daemon sync: " << platform::outside_text(*updated) << "\n";
  return {};
}

std::optional<records::Status> BackgroundTasks::read_activity(std::chrono::milliseconds limit) {
  auto status = read_shown_activity(limit);
  if (!status) return std::nullopt;
  return std::move(*status);
}

// The result has two layers, checked from the outside in: an empty outer one means no answer
// within the limit, an empty inner one means the read itself failed. Only then is the run there to
// be dumped to text and tested for a pending approval.
RunRead BackgroundTasks::read_procedure_run(std::chrono::milliseconds limit) {
  auto run = clients::get_apprentice_run(limit);
  if (!run) return RunRead::timed_out;
  if (!*run) return RunRead::failed;
  return run_awaits_approval((*run)->dump()) ? RunRead::awaiting : RunRead::not_awaiting;
}

ThreadTaskRunner::~ThreadTaskRunner() { stop_all(); }

// The thread stays in the list after its task returns, until end or stop_all joins it. An
// exception that leaves the task would terminate the process, so a task has to handle its own.
void ThreadTaskRunner::spawn(std::string name, std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  // The list needs a name of its own, because the lambda below moves the original into the thread.
  std::string named = name;
  threads_.emplace_back(std::move(named), std::jthread([name = std::move(name), task = std::move(task)](std::stop_token stop) {
    platform::set_current_thread_name(name);
    task(std::move(stop));
  }));
}

// Ends every task of this name, as several may share it, and returns once they have finished; an
// unknown name does nothing. A task must not end its own name, since its thread would then join
// itself.
void ThreadTaskRunner::end(std::string_view name) {
  std::vector<std::pair<std::string, std::jthread>> ending;
  {
    std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->first == name) {
        // Moved out before the erase: destroying a jthread that is still running would join it
        // here, with the mutex held.
        ending.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // All are asked to stop before the first join, so they wind down side by side. The joins run
  // without the mutex, so a task that calls spawn while it ends cannot deadlock with this thread.
  for (auto& [ignored, thread] : ending) thread.request_stop();
  ending.clear();  // joins
}

void ThreadTaskRunner::stop_all() {
  std::vector<std::pair<std::string, std::jthread>> threads;
  {
    std::lock_guard lock(mutex_);
    // The swap takes the whole list at once; a task spawned after it is not stopped by this call.
    // A task that ignores its stop token is waited for until it returns by itself.
    threads.swap(threads_);
  }
  for (auto& [ignored, thread] : threads) thread.request_stop();
  threads.clear();  // joins
}

void activity_poll_loop(AppShell& app, BackgroundTasks& tasks, platform::Clock& clock,
                        std::stop_token stop) {
  // Lives as long as the loop, so each round can be judged against what earlier rounds left in the
  // tracker.
  TrayActivityTracker tracker;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(activity_read_limit);
  while (!stop.stop_requested()) {
    // Both reads get the full limit, one after the other, so a slow round can last about twice the
    // limit before the sleep begins.
    auto snapshot = tasks.read_activity(limit);
    bool low_space = tasks.linux_image_blocked_by_disk_space();
    RunRead run = tasks.read_procedure_run(limit);
    tracker.round(app, snapshot, low_space, run);
    if (!clock.sleep_for(activity_poll_interval, stop)) return;
  }
}

// Has three outcomes: an error text, an empty optional when there was nothing to refresh, or the
// revision now in place. The task below stays silent on the second.
std::expected<std::optional<std::string>, std::string> BackgroundTasks::refresh_cell_supervisor() {
  auto refreshed = cell::refresh_settled_cell_supervisor();
  if (!refreshed) return std::unexpected(refreshed.error().text);
  if (!*refreshed) return std::optional<std::string>();
  return std::optional<std::string>((*refreshed)->supervisor_revision);
}

void cell_supervisor_refresh_task(BackgroundTasks& tasks) {
  // Runs as a thread's whole body, where an escaping exception would end the process; a failed
  // refresh must only cost a log line.
  try {
    auto refreshed = tasks.refresh_cell_supervisor();
    if (!refreshed) {
      std::cerr << "Vizavuru Dizo supervisor refresh failed: " << platform::outside_text(refreshed.error()) << "\n";
    } else if (*refreshed) {
      std::cerr << "Vizavuru Dizo supervisor revision: " << platform::outside_text(**refreshed) << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "Vizavuru Dizo supervisor refresh task failed: " << platform::outside_text(e.what()) << "\n";
  }
}

std::expected<std::string, std::string> BackgroundTasks::sync_compute_packs() {
  return packs::sync_compute_packs_here();
}

void BackgroundTasks::sync_trained_model_releases() { packs::sync_trained_model_releases_here(); }

// A failed first synchronisation is logged and signalled but not tried again here; the
// trained-model step starts one interval later either way.
void runtime_pack_sync_loop(BackgroundTasks& tasks, const SetupServices& services,
                            platform::Clock& clock, std::stop_token stop) {
  // The whole synchronisation runs once; afterwards only the trained-model step repeats.
  if (auto synced = tasks.sync_compute_packs()) {
    std::cerr << "Host runtime-pack sync: " << platform::outside_text(*synced) << "\n";
  } else {
    std::cerr << "Host runtime-pack sync failed: " << platform::outside_text(synced.error()) << "\n";
    services.record_error_signal("host_app.runtime_pack.sync_failed");
  }
  while (clock.sleep_for(runtime_pack_sync_interval, stop)) tasks.sync_trained_model_releases();
}

bool BackgroundTasks::linux_image_blocked_by_disk_space() { return computers::linux_image_blocked_by_disk_space(); }

bool BackgroundTasks::linux_image_sync_due() { return computers::linux_image_sync_due(); }

void BackgroundTasks::linux_image_sync() {
  QuietAppHandle app;
  computers::linux_image_sync_step(app);
}

void linux_image_sync_loop(BackgroundTasks& tasks, platform::Clock& clock, std::stop_token stop) {
  if (!clock.sleep_for(linux_image_first_sync_delay, stop)) return;
  tasks.linux_image_sync();
  int checks_without_sync = 0;
  while (clock.sleep_for(linux_image_check_interval, stop)) {
    ++checks_without_sync;
    // Syncs when one is due, or after enough checks in a row found none due, so a wrong "not due"
    // cannot hold it off forever. Both cases restart the count.
    if (tasks.linux_image_sync_due() || checks_without_sync >= linux_image_forced_after_checks) {
      tasks.linux_image_sync();
      checks_without_sync = 0;
    }
  }
}

void host_daemon_sync_loop(AppShell& app, BackgroundTasks& tasks, const SetupServices& services,
                           platform::Clock& clock, std::stop_token stop) {
  // One wait for each attempt but the last, so host_daemon_sync_attempts may be at most 3; a
  // higher count needs more entries here, or the index below runs past the end.
  constexpr std::array<std::chrono::seconds, 2> waits{host_daemon_sync_first_retry,
                                                      host_daemon_sync_second_retry};
  for (int attempt = 0; attempt < host_daemon_sync_attempts; ++attempt) {
    // Stays true through the waits between attempts as well, so a reader sees one continuous
    // retry. Each break leads to the store(false) after the loop.
    daemon_update_retrying().store(true);
    auto synced = tasks.host_daemon_sync_attempt();
    if (synced) break;
    std::cerr << "host daemon sync failed: " << platform::outside_text(synced.error()) << "\n";
    services.record_error_signal("host_app.daemon.sync_failed");
    if (attempt + 1 == host_daemon_sync_attempts) break;
    std::cerr << "host daemon sync: trying again in " << waits[static_cast<std::size_t>(attempt)].count() << "s\n";
    if (!clock.sleep_for(waits[static_cast<std::size_t>(attempt)], stop)) break;
    // A later update (or the owner's retry) that converged removes the record: nothing left to do.
    if (!common::read_daemon_update_failure()) break;
  }
  // Cleared before the event goes out, so a listener that reads the flag on hearing it finds
  // false. The event means the attempts are over, whether they succeeded, failed or were stopped.
  daemon_update_retrying().store(false);
  (void)app.emit("daemon-update://settled", "null");
}

void scheduled_update_loop(BackgroundTasks& tasks, platform::Clock& clock, std::stop_token stop) {
  tasks.read_update_schedule();
  while (clock.sleep_for(scheduled_update_tick_interval, stop)) tasks.scheduled_update_tick();
}

// The preference is read at once, but the first check waits for the delay derived from the process
// id; later ones follow at the fixed interval.
void automatic_update_loop(BackgroundTasks& tasks, std::uint64_t process_id,
                           platform::Clock& clock, std::stop_token stop) {
  tasks.read_automatic_update_preference();
  if (!clock.sleep_for(automatic_update_first_delay(process_id), stop)) return;
  do {
    tasks.automatic_update_check();
  } while (clock.sleep_for(automatic_update_interval, stop));
}

std::expected<void, std::string> setup_app(AppShell& app, SetupContext setup) {
  const std::string version = version_text(setup.context.package_info.version);
  // Shared because the spawned tasks go on using the services after setup_app has returned.
  auto services = std::make_shared<const SetupServices>(std::move(setup.services));
  std::shared_ptr<BackgroundTasks> background = std::move(setup.background);
  if (!background) background = std::make_shared<BackgroundTasks>();
  platform::Clock& clock = setup.clock;
  TaskRunner& runner = setup.runner;

  // Opened before the first record_error_signal, which the migration below may already call.
  services->open_signal_store(version);
  services->log_line("Quelby Host " + version + " running");
  // The sweep of what crashed downloads and installs left reads every name of its folders, which
  // another program can crowd: it runs beside the start, not before it, and the runner's stop at
  // exit ends it between names.
  runner.spawn("temp-cleanup", [services](std::stop_token stop) { services->clean_temporary_files(std::move(stop)); });
  runner.spawn("voice-startup", [background](std::stop_token) {
    background->voice_startup_check();
  });
  // Runs in line, before the sync tasks are spawned. A failure is recorded and the start goes on.
  if (auto migrated = services->migrate_coordinator_url(); !migrated) {
    std::cerr << "could not migrate host coordinator URL: " << platform::outside_text(migrated.error()) << "\n";
    services->record_error_signal("host_app.config.migrate_failed");
  }

  // The one failure that makes setup_app return an error. The two tasks spawned above are then
  // already running and remain the runner's to stop.
  if (auto tray = build_tray(app, services->tray); !tray) return std::unexpected(tray.error());

  runner.spawn("activity-poll", [&app, background, &clock](std::stop_token stop) {
    activity_poll_loop(app, *background, clock, std::move(stop));
  });
  runner.spawn("cell-refresh", [background](std::stop_token) {
    cell_supervisor_refresh_task(*background);
  });
  runner.spawn("pack-sync", [background, services, &clock](std::stop_token stop) {
    runtime_pack_sync_loop(*background, *services, clock, std::move(stop));
  });
  runner.spawn("image-sync", [background, &clock](std::stop_token stop) {
    linux_image_sync_loop(*background, clock, std::move(stop));
  });
  runner.spawn("daemon-sync", [&app, background, services, &clock](std::stop_token stop) {
    host_daemon_sync_loop(app, *background, *services, clock, std::move(stop));
  });

  if (auto config_dir = services->app_config_dir()) services->ensure_login_item_default(*config_dir);

  // Must come before the two update tasks are spawned: they read the handle without a lock, and
  // without it their calls would do nothing.
  background->set_update_app(std::make_shared<ShellAppHandle>(app));
  runner.spawn("update-schedule", [background, &clock](std::stop_token stop) {
    scheduled_update_loop(*background, clock, std::move(stop));
  });
  const auto pid = static_cast<std::uint64_t>(platform::current_process_id());
  runner.spawn("auto-update", [background, pid, &clock](std::stop_token stop) {
    automatic_update_loop(*background, pid, clock, std::move(stop));
  });

  // A start in the background leaves the window hidden, but a connect link among the arguments is
  // still handled.
  if (!started_in_background(setup.args)) show_main_window(app);
  if (auto link = first_connect_link(setup.args)) {
    handle_connect_link(app, *link, services->is_linked_to_service);
  }
  return {};
}

}  // namespace quelby::shell
