#include "host/cell/supervisor_refresh.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>
#include <system_error>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/cell/supervisor_install.hpp"
#include "host/cell/supervisor_pipe.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/unicode.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/cell_supervisor_status.hpp"
#include "host/records/cell_secrets.hpp"
#include "host/records/private_files.hpp"
#include "platform/files.hpp"

namespace quelby::cell {

namespace fs = std::filesystem;
using foundation::NativeError;
using records::CellReleaseIdentity;
using records::CellSupervisorConfig;
using records::CellSupervisorStatus;

namespace {

// One refresh at a time in this process. A refresh that ends by an exception leaves the lock
// poisoned: what it left behind is unknown, so later refreshes refuse.
struct RefreshLock {
  std::mutex mutex;
  bool poisoned = false;
};

RefreshLock& refresh_lock() {
  static RefreshLock lock;
  return lock;
}

class PoisonOnThrow {
 public:
  explicit PoisonOnThrow(RefreshLock& lock) : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) lock_.poisoned = true;
  }

 private:
  RefreshLock& lock_;
  int exceptions_;
};

bool same_identity(const CellSupervisorStatus& status, const CellSupervisorConfig& config) {
  return status.cell_id == config.cell_id && status.generation == config.generation &&
         status.runtime_release == config.runtime_release && status.coordinator_revision == config.coordinator_revision;
}

bool serving_normally(const CellSupervisorConfig& c) {
  return c.migration_mode == "off" && !c.switch_deadline && c.accept_new_sessions && c.accept_agent_tunnels;
}
bool drained(const CellSupervisorConfig& c) {
  return c.migration_mode == "source" && !c.accept_new_sessions && !c.accept_agent_tunnels;
}
bool cancelled_dark_target(const CellSupervisorConfig& c) {
  return c.migration_mode == "target" && !c.accept_new_sessions && !c.accept_agent_tunnels;
}

void set_runtime(CellSupervisorConfig& config, const CellReleaseIdentity& release) {
  config.runtime_release = release.release;
  config.coordinator_revision = release.coordinator_revision;
  config.coordinator_schema_version = release.coordinator_schema_version;
  config.runtime_sequence = release.sequence;
  config.runtime_release_level = release.release_level;
  config.runtime_min_release_level = release.min_release_level;
}

void set_fallback(CellSupervisorConfig& config, const std::optional<CellReleaseIdentity>& fallback) {
  config.fallback_runtime_release = fallback ? fallback->release : std::string();
  config.fallback_coordinator_revision = fallback ? fallback->coordinator_revision : std::string();
  config.fallback_coordinator_schema_version = fallback ? fallback->coordinator_schema_version : std::string();
  config.fallback_release_level = fallback ? fallback->release_level : 0;
}

// Whether something stands at `path` (a link is not followed). Only the look's own "not found" says
// nothing does: a look that failed is answered as there, so the read that follows names its cause
// (a configuration taken as absent would let a Cell's data be removed as drained).
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Removes one entry of the cells root without following a link, by a rename aside first: a
// removal cut short leaves its removal name, never a half of the entry under its own, and the next
// settlement deletes it. None when it is gone.
std::optional<std::string> remove_entry(const fs::path& path) {
  auto failure = common::remove_kept_path(path);
  if (!failure) return std::nullopt;
  // The helper names the path first; keep only its cause.
  const std::string prefix = "remove " + foundation::utf8_lossy(path.native()) + ": ";
  return failure->starts_with(prefix) ? failure->substr(prefix.size()) : *failure;
}

std::string refresh_path_text(const fs::path& path) { return foundation::utf8_lossy(path.native()); }


}  // namespace

std::expected<std::optional<CellSupervisorStatus>, NativeError> refresh_cell_supervisor(platform::Clock& clock) {
  RefreshLock& lock = refresh_lock();
  std::lock_guard guard(lock.mutex);
  if (lock.poisoned)
    return std::unexpected(NativeError::coded("native.cell_supervisor.refresh_lock_poisoned",
                                              "Vizavuru Dizo supervisor refresh lock is poisoned"));
  PoisonOnThrow poison(lock);
  // An installation killed before it ended or rolled back gets its earlier set back first; while
  // that cannot finish, the configuration on disk is not the one to start.
  if (auto finished = finish_interrupted_supervisor_install(); !finished)
    return std::unexpected(finished.error());

  auto config_path = records::supervisor_config_path();
  if (!config_path) return std::unexpected(config_path.error());
  if (!exists_no_follow(*config_path)) return std::optional<CellSupervisorStatus>();
  auto config = load_cell_supervisor_config();
  if (!config) return std::unexpected(config.error());

  const std::string_view revision = supervisor_build_revision();
  // Only the supervisor's own answer counts: a status file can outlive the process that wrote it.
  if (auto status = live_supervisor_status();
      status && status->supervisor_revision == revision && same_identity(*status, *config))
    return std::optional<CellSupervisorStatus>(std::move(*status));

  const std::uint64_t start = records::cell_time_seconds(clock);
  if (auto registered = register_supervisor_task(*config_path); !registered)
    return std::unexpected(registered.error());
  auto status = wait_for_supervisor(
      [&](const CellSupervisorStatus& s) {
        return s.ready && s.updated_at >= start && s.supervisor_revision == revision && same_identity(s, *config);
      },
      NativeError::coded("native.cell_supervisor.refresh_timeout",
                         "Vizavuru Dizo supervisor update did not converge before the health deadline"),
      clock);
  if (!status) return std::unexpected(status.error());
  return std::optional<CellSupervisorStatus>(std::move(*status));
}

std::expected<CellSupervisorConfig, NativeError> reload_unchanged_supervisor_config(const CellSupervisorConfig& expected) {
  auto loaded = load_cell_supervisor_config();
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->cell_id != expected.cell_id || loaded->generation != expected.generation ||
      loaded->runtime_release != expected.runtime_release ||
      loaded->coordinator_revision != expected.coordinator_revision ||
      loaded->coordinator_schema_version != expected.coordinator_schema_version)
    return std::unexpected(NativeError::plain("the Vizavuru Dizo config changed during the runtime switch"));
  return loaded;
}

std::expected<void, NativeError> set_supervisor_runtime(const CellSupervisorConfig& expected,
                                                        const CellReleaseIdentity& release) {
  auto config = reload_unchanged_supervisor_config(expected);
  if (!config) return std::unexpected(config.error());
  set_runtime(*config, release);
  set_fallback(*config, std::nullopt);
  config->switch_deadline.reset();
  return write_cell_supervisor_config(*config);
}

std::expected<void, NativeError> stage_runtime_switch_trial(const CellSupervisorConfig& expected,
                                                            const CellReleaseIdentity& release,
                                                            const std::optional<CellReleaseIdentity>& fallback,
                                                            std::uint64_t switch_deadline,
                                                            std::uint64_t disk_min_release_level) {
  auto config = reload_unchanged_supervisor_config(expected);
  if (!config) return std::unexpected(config.error());
  if (!serving_normally(*config))
    return std::unexpected(NativeError::plain("the Vizavuru Dizo is not serving normally"));
  set_runtime(*config, release);
  config->disk_min_release_level = std::max(config->disk_min_release_level, disk_min_release_level);
  set_fallback(*config, fallback);
  config->switch_deadline = switch_deadline;
  return write_cell_supervisor_config(*config);
}

std::expected<void, NativeError> check_local_cell_drained(std::string_view cell_id) {
  if (!records::is_cell_identifier(cell_id))
    return std::unexpected(NativeError::coded("native.cell_supervisor.invalid_identifier", "Vizavuru Dizo identifier is invalid"));
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  if (!exists_no_follow(*root / "supervisor.json")) return {};
  auto config = load_cell_supervisor_config();
  if (!config) return std::unexpected(config.error());
  if (config->cell_id != cell_id || !drained(*config))
    return std::unexpected(NativeError::coded("native.cell_supervisor.not_drained",
                                              "Vizavuru Dizo must be drained before local data removal"));
  return {};
}

namespace {

constexpr std::string_view kRefreshServedNote = "served-generation";
// "<generation>\n": nothing else fits in this.
constexpr std::size_t kServedNoteCap = 32;

std::expected<fs::path, NativeError> served_note_path(std::string_view cell_id) {
  if (auto valid = records::check_cell_identifier(cell_id); !valid) return std::unexpected(valid.error());
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  return *root / "instances" / std::string(cell_id) / kRefreshServedNote;
}

}  // namespace

std::expected<void, NativeError> record_cell_served(std::string_view cell_id, std::uint64_t generation) {
  auto path = served_note_path(cell_id);
  if (!path) return std::unexpected(path.error());
  if (auto folder = records::make_private_folder(path->parent_path(), "Vizavuru Dizo instance folder"); !folder)
    return std::unexpected(NativeError::plain(folder.error()));
  if (auto written = records::replace_private_file(*path, std::to_string(generation) + "\n",
                                                   records::private_file_steps("Vizavuru Dizo activation note"));
      !written)
    return std::unexpected(NativeError::plain(written.error()));
  return {};
}

std::expected<std::optional<std::uint64_t>, NativeError> served_cell_generation(std::string_view cell_id) {
  auto path = served_note_path(cell_id);
  if (!path) return std::unexpected(path.error());
  if (!exists_no_follow(*path)) return std::optional<std::uint64_t>();
  auto text = records::read_private_file(*path, kServedNoteCap);
  if (!text)
    return std::unexpected(
        NativeError::plain("read Vizavuru Dizo activation note: " + platform::failure_naming(text.error(), *path)));
  std::string_view digits = *text;
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  std::uint64_t generation = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), generation);
  if (digits.empty() || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size())
    return std::unexpected(NativeError::plain("read Vizavuru Dizo activation note: it holds no generation"));
  return std::optional<std::uint64_t>(generation);
}

std::expected<std::optional<std::uint64_t>, NativeError> live_cell_generation(std::string_view cell_id) {
  auto noted = served_cell_generation(cell_id);
  if (!noted) return std::unexpected(noted.error());
  std::optional<std::uint64_t> live = *noted;
  auto config_path = records::supervisor_config_path();
  if (!config_path) return std::unexpected(config_path.error());
  if (!exists_no_follow(*config_path)) return live;
  auto config = load_cell_supervisor_config();
  if (!config) return std::unexpected(config.error());
  if (config->cell_id == cell_id && config->migration_mode != "target")
    live = std::max(live.value_or(0), config->generation);
  return live;
}

std::expected<void, NativeError> remove_local_cell(std::string_view cell_id) {
  if (auto purgeable = check_local_cell_drained(cell_id); !purgeable) return purgeable;
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  // The Cell is drained and held elsewhere now: its supervisor is not given back on a failure below
  // (the caller's answer says the copy goes when the removal is run again), and once its task is
  // deleted there is none to give back. A run the disable's end left going serves a drained Cell
  // that takes nothing new, and its task is deleted next.
  const auto disabled = disable_supervisor_task();
  // A task that could not be disabled had its run left alone: it is ended all the same, as the
  // Cell's files go next (a run its end leaves is said in the app log by the stop).
  if (!disabled)
    if (auto name = supervisor_task_name()) (void)stop_supervisor_task(*name);
  // The task goes before anything of the Cell does. One neither disabled nor deleted would start the
  // removed Cell's supervisor again at the next sign-in: the removal stops here, with nothing of the
  // copy removed, and the removal run again (as the caller's answer says) deletes it. A task only its
  // delete leaves is disabled and runs nothing, and the next installation's creation replaces it:
  // said in the app log by the delete, and the removal goes on.
  if (auto deleted = delete_supervisor_task(); !deleted && !disabled)
    return std::unexpected(supervisor_task_left_enabled(disabled.error(), deleted.error()));
  // An unfinished installation's kept set would bring the removed Cell's files back at the next start.
  if (auto dropped = drop_interrupted_supervisor_install(); !dropped)
    return std::unexpected(with_the_supervisor_left_stopped(dropped.error(), drained_copy_no_longer_served()));
  if (auto failed = remove_entry(*root / kSupervisorTaskFile))
    return std::unexpected(with_the_supervisor_left_stopped(
        NativeError::plain("remove Vizavuru Dizo service: " + *failed), drained_copy_no_longer_served()));
  for (const char* entry : {"instances", "runtimes", "backups", "logs", "supervisor.json", "supervisor-status.json",
                            "supervisor.sock", "quelby-cell-runtime.json", "runtime-status.json"}) {
    const fs::path path = *root / entry;
    if (auto failed = remove_entry(path))
      return std::unexpected(with_the_supervisor_left_stopped(
          NativeError::plain("remove Vizavuru Dizo " + refresh_path_text(path) + ": " + *failed), drained_copy_no_longer_served()));
  }
  if (auto removed = remove_cell_secrets(cell_id); !removed)
    return std::unexpected(NativeError::coded("native.cell_supervisor.identity_not_removed",
                                              "remove Vizavuru Dizo identity: {error}", {{"error", removed.error()}}));
  return {};
}

std::expected<void, NativeError> reset_cancelled_target(std::string_view cell_id, std::uint64_t generation) {
  if (!records::is_cell_identifier(cell_id) || generation == 0)
    return std::unexpected(NativeError::coded("native.cell_supervisor.invalid_cancelled_target",
                                              "Vizavuru Dizo cancelled-target identity is invalid"));
  auto config = load_cell_supervisor_config();
  if (!config) return std::unexpected(config.error());
  if (config->cell_id != cell_id || config->generation != generation || !cancelled_dark_target(*config))
    return std::unexpected(NativeError::coded(
        "native.cell_supervisor.not_cancelled_target",
        "refusing to reset a Vizavuru Dizo that is not the cancelled dark target"));
  // A configuration says what the Cell is told to be now, not what its data home holds: a live
  // Cell set back as a target by a replayed election keeps the owner's data, so the note decides.
  auto served = served_cell_generation(cell_id);
  if (!served) return std::unexpected(served.error());
  if (*served)
    return std::unexpected(NativeError::coded(
        "native.cell_supervisor.target_has_served",
        "refusing to reset a Vizavuru Dizo whose data has served as the active Vizavuru Dizo on this Host"));
  if (auto stopped = stop_supervisor_before_reset(); !stopped) return stopped;

  // Until the target's folder goes nothing is reset, so a refusal gives the supervisor back.
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(with_the_supervisor_task_given_back(root.error()));
  const fs::path instances = *root / "instances";
  const fs::path target = instances / std::string(cell_id);
  const NativeError unsafe = NativeError::coded("native.cell_supervisor.unsafe_target_path",
                                                "refusing unsafe cancelled Vizavuru Dizo target path");
  // Neither the instances folder nor the target may lead out of the cells root through a link.
  for (const fs::path& step : {instances, target}) {
    struct stat st {};
    if (::lstat(step.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return std::unexpected(with_the_supervisor_task_given_back(
          NativeError::plain("inspect cancelled Vizavuru Dizo target: " + platform::os_error_from_errno(errno).text())));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(with_the_supervisor_task_given_back(unsafe));
    if (step == target) {
      // The removal fails only when the target could not be renamed aside: it stands whole.
      if (auto failed = remove_entry(target))
        return std::unexpected(with_the_supervisor_task_given_back(
            NativeError::plain("remove cancelled Vizavuru Dizo target: " + *failed)));
    }
  }
  // Past here the target's data is gone: a supervisor started now would run the target again over
  // an empty data home, so it stays stopped, and the reset asked again finishes the rest.
  for (const char* entry : {"supervisor-task.xml", "supervisor.json", "supervisor-status.json"}) {
    const fs::path path = *root / entry;
    if (auto failed = remove_entry(path))
      return std::unexpected(with_the_supervisor_left_stopped(
          NativeError::plain("remove cancelled Vizavuru Dizo target " + refresh_path_text(path) + ": " + *failed),
          cancelled_target_reset_unfinished()));
  }
  // Its task, disabled by the stop (which refuses the reset where the disable failed), has no
  // definition or configuration left to run, and the next installation's creation replaces it: one
  // its delete leaves is said in the app log, and the reset, whose data is gone and which cannot be
  // asked again without its configuration, is done.
  (void)delete_supervisor_task();
  return {};
}

bool account_supervisor_pipe_present() { return account_supervisor_pipe_serving() != platform::PipeServed::not_served; }

platform::PipeServed account_supervisor_pipe_serving() {
  // A name that cannot be made is no answer either: nothing is taken for stopped on it.
  auto name = supervisor_pipe_name();
  return name ? supervisor_pipe_serving(*name) : platform::PipeServed::not_known;
}

// A step refused after the stop changed nothing, but the stop disabled the supervisor's task and
// its end may have taken the supervisor down: left so, the Cell would stay without a supervisor
// until the next reset or give-back, and the owner would be told only of the refusal. The task goes
// back as its definition has it (enabled, and run, which starts a supervisor where none runs),
// unless an installation's kept set waits for the next start: that puts its own task back, and a
// supervisor started now would run on a mix. Without a configuration there is no Cell for it to
// run. What could not be put back is said.
NativeError with_the_supervisor_task_given_back(NativeError failure) {
  const auto kept = interrupted_supervisor_install_kept();
  if (kept && *kept) return supervisor_stopped_for_kept_installation(std::move(failure));
  auto config_path = records::supervisor_config_path();
  if (config_path && !exists_no_follow(*config_path)) return supervisor_stopped_without_configuration(std::move(failure));
  auto definition = supervisor_task_xml_path();
  std::optional<NativeError> cause;
  if (!kept) cause = kept.error();
  else if (!config_path) cause = config_path.error();
  else if (!definition) cause = definition.error();
  else if (auto back = reregister_supervisor_task(*definition); !back) cause = back.error();
  if (!cause) return failure;
  return supervisor_task_not_started_again(std::move(failure), std::move(*cause));
}

// The failure and the state are parameters of their own, so each is shown in the owner's language
// with its own code and words; a failure flattened into the text would be English in every one.
NativeError supervisor_stopped_for_kept_installation(NativeError failure) {
  return NativeError::coded("native.cell_supervisor.stopped_for_kept_install",
                            "{failure}; the Vizavuru Dizo supervisor stays stopped until the next start puts back the "
                            "installation kept from before",
                            {{"failure", std::move(failure)}});
}

NativeError supervisor_stopped_without_configuration(NativeError failure) {
  return NativeError::coded("native.cell_supervisor.stopped_without_config",
                            "{failure}; no Vizavuru Dizo configuration is in place, so its supervisor stays stopped "
                            "until one is put back",
                            {{"failure", std::move(failure)}});
}

NativeError supervisor_task_not_started_again(NativeError failure, NativeError cause) {
  return NativeError::coded("native.cell_supervisor.task_not_restarted",
                            "{failure}; the Vizavuru Dizo supervisor's task could not be started again ({cause}), so "
                            "it stays disabled until the next reset or give-back",
                            {{"failure", std::move(failure)}, {"cause", std::move(cause)}});
}

NativeError with_the_supervisor_left_stopped(const NativeError& failure, NativeError state_and_next) {
  return NativeError::coded("native.cell_supervisor.left_stopped",
                            "{failure}; the Vizavuru Dizo supervisor stays stopped: {state}",
                            {{"failure", failure}, {"state", std::move(state_and_next)}});
}

NativeError supervisor_task_not_disabled(NativeError cause) {
  return NativeError::coded("native.cell_supervisor.task_not_disabled",
                            "the Vizavuru Dizo supervisor's task could not be disabled ({cause}), so nothing was reset "
                            "and the supervisor runs as before",
                            {{"cause", task_tool_words(std::move(cause))}});
}

NativeError supervisor_task_left_enabled(NativeError disable, NativeError deletion) {
  return NativeError::coded("native.cell_supervisor.task_left_enabled",
                            "the Vizavuru Dizo supervisor's task could be neither disabled ({disable}) nor deleted "
                            "({delete}), so it would start the supervisor again at the next sign-in; nothing of the "
                            "drained copy was removed",
                            {{"disable", task_tool_words(std::move(disable))}, {"delete", task_tool_words(std::move(deletion))}});
}

NativeError drained_copy_no_longer_served() {
  return NativeError::coded("native.cell_supervisor.drained_copy_left", "the drained copy is no longer served here");
}

NativeError cancelled_target_reset_unfinished() {
  return NativeError::coded("native.cell_supervisor.target_reset_unfinished",
                            "the cancelled target's data is removed, and discarding it again finishes the reset "
                            "(until then the next start runs its supervisor again over an empty data home)");
}

namespace {

// How the supervisor's pipe stands once it went, or once a reset's wait for its stop ran out.
platform::PipeServed pipe_after_the_stop() {
  platform::PipeServed serving = platform::PipeServed::served;
  (void)wait_for_supervisor_stop(
      [&] {
        serving = account_supervisor_pipe_serving();
        return serving == platform::PipeServed::not_served;
      },
      kResetStopLimit, kResetStopPause, "its pipe was still served (or could not be looked at) before a target reset");
  return serving;
}

}  // namespace

std::expected<void, NativeError> stop_supervisor_before_reset() {
  // A task that could not be disabled was left as it was and its run not asked to end: nothing is
  // reset under a task that would start the supervisor again. A run whose end failed is judged by
  // the supervisor's pipe below.
  if (auto disabled = disable_supervisor_task(); !disabled)
    return std::unexpected(supervisor_task_not_disabled(disabled.error()));
  const platform::PipeServed serving = pipe_after_the_stop();
  if (serving == platform::PipeServed::served)
    return std::unexpected(with_the_supervisor_task_given_back(NativeError::coded(
        "native.cell_supervisor.stop_timeout", "Vizavuru Dizo supervisor did not stop before target reset")));
  // A pipe that could not be looked at says nothing of the stop: the owner is told that, not that
  // the supervisor kept running.
  if (serving == platform::PipeServed::not_known)
    return std::unexpected(with_the_supervisor_task_given_back(NativeError::coded(
        "native.cell_supervisor.stop_not_known",
        "whether the Vizavuru Dizo supervisor stopped before target reset is not known, so nothing was reset")));
  return {};
}

std::expected<void, NativeError> switch_supervisor_runtime(const CellSupervisorConfig& current,
                                                           const CellReleaseIdentity& release) {
  if (auto written = set_supervisor_runtime(current, release); !written) return written;
  if (auto reloaded = supervisor_request("POST", "/reload"); !reloaded) return std::unexpected(reloaded.error());
  return {};
}

}  // namespace quelby::cell
