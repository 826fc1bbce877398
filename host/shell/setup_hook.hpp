// The desktop application's setup hook: what runs once on the main thread when the event loop
// starts, before any window, menu or interface event — the process-wide services, the tray, the
// long-running background tasks, the open-at-login default, the update machinery, the window and
// a connect link from the command line.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/common/app_handle.hpp"
#include "host/manifest/application_context.hpp"
#include "host/shell/app_shell.hpp"
#include "host/shell/tray.hpp"
#include "platform/clock.hpp"

namespace quelby::shell {

using namespace std::chrono_literals;

// --- Timing of the background tasks ----------------------------------------------------------

inline constexpr auto activity_poll_interval = 700ms;
inline constexpr auto activity_read_limit = 2s;
inline constexpr auto runtime_pack_sync_interval = 300s;
inline constexpr auto linux_image_first_sync_delay = 90s;
inline constexpr auto linux_image_check_interval = 600s;
// After this many checks without a synchronisation (six hours) one runs anyway.
inline constexpr int linux_image_forced_after_checks = 36;
inline constexpr int host_daemon_sync_attempts = 3;
inline constexpr auto host_daemon_sync_first_retry = 120s;
inline constexpr auto host_daemon_sync_second_retry = 600s;
inline constexpr auto scheduled_update_tick_interval = 60s;
inline constexpr auto automatic_update_interval = 3600s;

// Spreads the first automatic check of many hosts over five minutes, two minutes after start.
std::chrono::seconds automatic_update_first_delay(std::uint64_t process_id);

// Set while the host daemon synchronisation is still trying; the interface asks for it.
std::atomic<bool>& daemon_update_retrying();

// --- What the hook and its tasks use of other features -----------------------------------------

// Each member defaults to doing nothing (or to the answer of a host that has none of it).
struct SetupServices {
  std::function<void(std::string_view version)> open_signal_store = [](std::string_view) {};
  // An error signal of the host application with this code, no class, frames or attributes.
  std::function<void(std::string_view code)> record_error_signal = [](std::string_view) {};
  std::function<void(std::string_view line)> log_line = [](std::string_view) {};
  // Ends between names when its stop is asked for (the program's exit).
  std::function<void(std::stop_token)> clean_temporary_files = [](std::stop_token) {};
  std::function<std::expected<void, std::string>()> migrate_coordinator_url = [] {
    return std::expected<void, std::string>{};
  };
  std::function<std::optional<std::filesystem::path>()> app_config_dir = [] {
    return std::optional<std::filesystem::path>{};
  };
  std::function<void(const std::filesystem::path& config_dir)> ensure_login_item_default =
      [](const std::filesystem::path&) {};
  std::function<bool()> is_linked_to_service = [] { return false; };
  TrayServices tray;
  // The command dispatcher for the application's own commands; empty: none is known.
  InvokeHandler commands;
};

// The bodies of the background tasks; the hook and the loops below own when they run.
class BackgroundTasks {
 public:
  virtual ~BackgroundTasks() = default;

  // Updates an automatically updated voice runtime to the catalog's release, once.
  virtual void voice_startup_check();
  // Reads of one activity round, each given at most `limit`. None: the read failed.
  virtual std::optional<records::Status> read_activity(std::chrono::milliseconds limit);
  virtual RunRead read_procedure_run(std::chrono::milliseconds limit);
  virtual bool linux_image_blocked_by_disk_space();
  // The revision of the supervisor that serves the Cell's configuration, none without a Cell.
  virtual std::expected<std::optional<std::string>, std::string> refresh_cell_supervisor();
  // The compute-pack synchronisation run once at start, then the trained-model step every 300 s.
  virtual std::expected<std::string, std::string> sync_compute_packs();
  virtual void sync_trained_model_releases();
  // Whether a refresh that stopped for lack of disk space can run again.
  virtual bool linux_image_sync_due();
  // One Linux image sync step, its line written to standard error.
  virtual void linux_image_sync();
  // On this platform the installer keeps the background service current: the first attempt
  // succeeds at once.
  virtual std::expected<void, std::string> host_daemon_sync_attempt();
  // The update tasks: the booking's start-up step and its tick, the automatic-update start-up
  // step and one automatic check. They act through the application handle set_update_app gave.
  virtual void read_update_schedule();
  virtual void scheduled_update_tick();
  virtual void read_automatic_update_preference();
  virtual void automatic_update_check();

  // Set by setup_app before the update loops start.
  void set_update_app(std::shared_ptr<common::AppHandle> app) { update_app_ = std::move(app); }

 protected:
  std::shared_ptr<common::AppHandle> update_app_;
};

// Where the hook starts its long-running tasks. Each task gets a stop token so that tests can end
// it; the application stops only those whose work must not be cut off at any point (the sweep of
// temporaries, which ends between names), the others end with the process.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void spawn(std::string name, std::function<void(std::stop_token)> task) = 0;
  // Asks the tasks of this name to stop and waits for them to end (a runner that runs none has
  // nothing to end).
  virtual void end(std::string_view) {}
};

// One named thread per task; stops and joins them when destroyed.
class ThreadTaskRunner final : public TaskRunner {
 public:
  ~ThreadTaskRunner() override;
  void spawn(std::string name, std::function<void(std::stop_token)> task) override;
  void end(std::string_view name) override;
  void stop_all();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::jthread>> threads_;
};

// --- The loops -------------------------------------------------------------------------------

void activity_poll_loop(AppShell& app, BackgroundTasks& tasks, platform::Clock& clock,
                        std::stop_token stop);
void cell_supervisor_refresh_task(BackgroundTasks& tasks);
void runtime_pack_sync_loop(BackgroundTasks& tasks, const SetupServices& services,
                            platform::Clock& clock, std::stop_token stop);
void linux_image_sync_loop(BackgroundTasks& tasks, platform::Clock& clock, std::stop_token stop);
void host_daemon_sync_loop(AppShell& app, BackgroundTasks& tasks, const SetupServices& services,
                           platform::Clock& clock, std::stop_token stop);
void scheduled_update_loop(BackgroundTasks& tasks, platform::Clock& clock, std::stop_token stop);
void automatic_update_loop(BackgroundTasks& tasks, std::uint64_t process_id,
                           platform::Clock& clock, std::stop_token stop);

// --- The hook --------------------------------------------------------------------------------

struct SetupContext {
  const manifest::ApplicationContext& context;
  // This process's arguments, program path first.
  std::vector<std::string> args;
  SetupServices services;
  std::shared_ptr<BackgroundTasks> background;
  TaskRunner& runner;
  platform::Clock& clock = platform::default_clock();
};

// Fails only when the tray cannot be built; nothing after the tray runs then.
std::expected<void, std::string> setup_app(AppShell& app, SetupContext setup);

}  // namespace quelby::shell
