#include "host/update/update_runner.hpp"
#include "platform/pause.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>

#include "host/clients/daemon.hpp"
#include "host/common/service_state.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/json_stream.hpp"
#include "host/service/path_security.hpp"
#include "host/service/service_control.hpp"
#include "host/update/boot_task.hpp"
#include "host/update/installer_check.hpp"
#include "host/update/update.hpp"
#include "host/update/update_files.hpp"
#include "host/update/windows_update.hpp"
#include "platform/deadline.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/service_manager.hpp"
#include "platform/windows_executable.hpp"

namespace quelby::update {
namespace fs = std::filesystem;

namespace {

void log_line(std::FILE* log, std::string_view text) { common::service_log(log, text); }

std::string installer_exit_text(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

// A refusal of the runner: logged, nothing else touched.
struct Refusal {
  std::string text;
};

// How long a resumed runner waits for the processes of an earlier run to be gone after ending them.
constexpr auto leftover_end_limit = std::chrono::seconds(10);

bool inside_folder(const std::string& path, const fs::path& folder) {
  const std::string base = folder.lexically_normal().string();
  return path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/');
}

}  // namespace

LeftoverEnd end_run_leftovers(const fs::path& folder, std::FILE* log) {
  LeftoverEnd verdict;
  std::error_code ec;
  const fs::path real = fs::canonical(folder, ec);
  // A folder that is not there holds nothing at work; one that cannot be resolved is no answer.
  if (ec == std::errc::no_such_file_or_directory) return verdict;
  if (ec) {
    verdict.left = "couldn't resolve the run folder: " + platform::os_error_from_errno(ec.value()).text();
    log_line(log, "couldn't end what an earlier runner left in the run folder: " + *verdict.left);
    return verdict;
  }
  // Told among /proc's ids as /proc shows this process.
  const platform::ProcTableView view = platform::proc_table_view();
  const pid_t self = platform::this_process_id_as_proc_shows_it();
  // Each held by a pidfd before it is judged: only the very process judged is ended, never one that
  // took its id meanwhile or one this namespace's kernel calls name by that number.
  std::vector<platform::HeldProcess> ended;
  std::vector<platform::HeldPipeName> names;
  std::size_t not_ended = 0;
  for (pid_t shown : platform::process_snapshot()) {
    if (shown == self) continue;
    auto held = platform::HeldProcess::of_shown(shown, view);
    auto working = platform::process_working_folder(shown);
    if (!working || !inside_folder(*working, real)) continue;
    // Other copies of the runner refuse on the lock by themselves; only what an installer left runs on.
    auto image = platform::process_image_path(shown);
    if (image && fs::path(*image).filename() == runner_file_name) continue;
    // One at work in the folder that cannot be held cannot be ended safely either: it stays, and says so.
    if (!held) {
      ++not_ended;
      continue;
    }
    if (kill_found_process(*held, names)) {
      ended.push_back(std::move(*held));
    } else if (held->still_the_one()) {
      ++not_ended;
    }
  }
  const auto until = std::chrono::steady_clock::now() + leftover_end_limit;
  for (const auto& held : ended) {
    if (held.ended_by(until)) {
      ++verdict.ended;
    } else {
      ++not_ended;
    }
  }
  (void)platform::remove_pipe_names_let_go(names);
  if (verdict.ended != 0) {
    log_line(log, "ended " + std::to_string(verdict.ended) + " process(es) an earlier runner left in the run folder");
  }
  if (not_ended != 0) {
    verdict.left = std::to_string(not_ended) + " process(es) an earlier runner left in the run folder could not be ended";
    log_line(log, "couldn't end what an earlier runner left in the run folder: " + *verdict.left);
  }
  return verdict;
}

void empty_installer_temp(const fs::path& run_folder, std::FILE* log) {
  const fs::path temp = run_folder / "tmp";
  // Only a real folder is emptied: a link in its place is never followed. What cannot be looked at
  // or listed stays until its run's folder is removed, and the log says why.
  const auto type = platform::name_type(temp);
  if (!type) {
    log_line(log, "couldn't look at the installer's temporary folder: " + type.error().text());
    return;
  }
  if (*type != fs::file_type::directory) return;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::size_t left = 0;
  std::string cause;
  if (ec) {
    log_line(log, "couldn't list the installer's temporary folder whole: " +
                      platform::os_error_from_errno(ec.value()).text());
  }
  for (const auto& entry : entries) {
    if (auto failed = common::remove_temporary_path(entry)) {
      ++left;
      if (cause.empty()) cause = *failed;
    }
  }
  if (left != 0) {
    log_line(log, "couldn't empty the installer's temporary folder (" + std::to_string(left) + " left): " + cause);
  }
}

ReleaseProbe default_release_probe(const service::HostPaths& paths) {
  ReleaseProbe probe;
  probe.service_running = host_service_running;
  probe.daemon_healthy = [] { return clients::daemon_healthy_blocking(); };
  probe.installed_version = [install = paths.install_dir] { return read_installed_version(install); };
  return probe;
}

bool host_service_running() {
  auto manager = platform::ServiceManager::connect();
  if (!manager) return false;
  auto service = manager->open_service(service::host_service_name, platform::service_access::query_status);
  if (!service) return false;
  auto status = service->query_status();
  return status && status->current_state == platform::ServiceState::running;
}

void start_host_service(std::FILE* log) {
  if (host_service_running()) return;
  auto manager = platform::ServiceManager::connect();
  if (!manager) {
    log_line(log, "couldn't start the Host service again: " + manager.error().text());
    return;
  }
  auto service = manager->open_service(service::host_service_name,
                                       platform::service_access::start | platform::service_access::query_status);
  if (!service) {
    log_line(log, "couldn't start the Host service again: " + service.error().text());
    return;
  }
  if (auto started = service->start(); !started) {
    log_line(log, "couldn't start the Host service again: " + started.error().text());
  }
}

InstallerRun run_installer(const service::HostPaths& paths, const fs::path& installer,
                           const platform::FileHandle& checked, const ReleaseProbe& probe, std::FILE* log) {
  const HostProgramsClosed closing = close_host_programs(paths.install_dir);
  if (closing.closed != 0) {
    log_line(log, "closed " + std::to_string(closing.closed) + " Quelby Host program(s) open in signed-in sessions");
  }
  if (closing.left) {
    log_line(log, "couldn't close the desktop application: " + *closing.left + "; the installer is not started over it");
    return {.exit = std::nullopt, .still_running = false, .programs_open = closing.left};
  }
  const fs::path folder = installer.has_parent_path() ? installer.parent_path() : fs::path(".");
  platform::ProcessOptions options;
  options.args = {"/S", "/UPDATE"};
  options.working_dir = folder;
  options.environment = installer_env(paths, folder);
  options.stdin_target = platform::StdioTarget::null_device();
  options.stdout_target = platform::StdioTarget::null_device();
  options.stderr_target = platform::StdioTarget::null_device();
  // The installer and everything it starts live in a job that ends with this runner, however the
  // runner ends: a killed runner frees the run's lock, and a resumed runner must never find the
  // old installer still at work beside its own.
  platform::Job job(true);
  options.job = &job;
  // Started from the descriptor that was checked: a file swapped in under the name afterwards
  // never runs.
  auto started = platform::start_executable_image(checked, options, installer.filename().string());
  if (!started) {
    log_line(log, "couldn't start the installer: " + started.error().text());
    return {};
  }
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    auto ended = started->wait_for(probe.installer_poll);
    // Its end could not be learnt: no exit code is known, and the log says why.
    if (!ended) {
      log_line(log, "couldn't learn how the installer ended: " + ended.error().text());
      return {};
    }
    if (*ended) return {.exit = (*ended)->exit_code()};
    if (std::chrono::steady_clock::now() - began > probe.installer_limit) {
      log_line(log, "the installer ran for an hour; stopping it");
      auto left = job.terminate();
      if (!left) log_line(log, "couldn't stop the installer: " + left.error().text());
      // Reaped so it does not stay behind as a zombie of the runner.
      (void)started->wait_for(std::chrono::seconds(5));
      return {.exit = std::nullopt, .still_running = !left};
    }
  }
}

std::optional<std::string> check_release(std::string_view expected_version, std::optional<int> installer_exit,
                                         const ReleaseProbe& probe) {
  if (!installer_exit || *installer_exit != 0) return "installer exit " + installer_exit_text(installer_exit);
  const auto deadline = platform::deadline_after(probe.health_limit);
  for (;;) {
    if (probe.service_running() && probe.daemon_healthy()) {
      auto installed = probe.installed_version();
      if (installed && *installed == expected_version) return std::nullopt;
      return "installed version " + (installed ? "Some(\"" + *installed + "\")" : std::string("None"));
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::string("the Host service didn't answer within 3 minutes");
    quelby::platform::pause_for(probe.health_poll);
  }
}

namespace {

// An installer whose stop failed still works on the installed program: no other installer starts
// beside it (two at once would leave a mix of both releases), and its TEMP stays under it. The run
// ends as a rollback that did not make the host healthy, with what is installed now.
records::TimerResult left_running(const records::Plan& plan, const ReleaseProbe& probe, std::FILE* log) {
  log_line(log, "update " + plan.run + ": the installer still runs; no other installer is started beside it");
  return failed_result(plan.request, "rollback_failed", "unhealthy", probe.installed_version().value_or(""));
}

// A desktop application still open stops the installer that was to start over it: the run ends with
// what is installed now, and its reason says which installer did not start.
records::TimerResult left_open(const records::Plan& plan, std::string_view state, std::string_view reason,
                               const std::string& open, const ReleaseProbe& probe, std::FILE* log) {
  log_line(log, "update " + plan.run + ": " + open + "; the run ends without that installer");
  return failed_result(plan.request, std::string(state), std::string(reason), probe.installed_version().value_or(""));
}

}  // namespace

records::TimerResult apply_release(const service::HostPaths& paths, const records::Plan& plan, const fs::path& setup,
                                   const platform::FileHandle& setup_file, const fs::path& rollback,
                                   const platform::FileHandle& rollback_file, bool continuation,
                                   std::string_view stored_phase, const ReleaseProbe& probe, std::FILE* log) {
  // What an installer leaves in its TEMP (the run folder's tmp) is emptied once it ended: on a disk
  // it filled, the phase, the result and the next installer need that space.
  const fs::path run_folder = setup.has_parent_path() ? setup.parent_path() : fs::path(".");
  if (!(continuation && stored_phase == "rolling_back")) {
    if (auto noted = set_update_phase(paths.state_dir, "installing", plan.run); !noted) {
      log_line(log, "update " + plan.run + ": couldn't note the installation in the update state: " +
                        noted.error().text());
    }
    log_line(log, "update " + plan.run + ": installing " + plan.target);
    const InstallerRun ran = run_installer(paths, setup, setup_file, probe, log);
    if (ran.programs_open) return left_open(plan, "check_failed", "programs_open", *ran.programs_open, probe, log);
    if (ran.still_running) return left_running(plan, probe, log);
    empty_installer_temp(run_folder, log);
    auto health = check_release(plan.target, ran.exit, probe);
    if (!health) {
      log_line(log, "update " + plan.run + ": " + plan.target + " installed; the Host service answers");
      return {.request = plan.request, .outcome = "installed", .state = "installed", .reason = "",
              .installed_version = plan.target, .opening_end = 0};
    }
    log_line(log, "update " + plan.run + ": " + plan.target + " is not healthy (" + *health + "); rolling back");
  }
  // The rollback runs even when the phase cannot be noted: the unhealthy release must not stay.
  // A runner stopped meanwhile is then resumed as installing, which ends in this rollback again.
  if (auto noted = set_update_phase(paths.state_dir, "rolling_back", plan.run); !noted) {
    log_line(log, "update " + plan.run + ": couldn't note the rollback in the update state: " + noted.error().text());
  }
  const InstallerRun ran = run_installer(paths, rollback, rollback_file, probe, log);
  if (ran.programs_open)
    return left_open(plan, "rollback_failed", "rollback_programs_open", *ran.programs_open, probe, log);
  if (ran.still_running) return left_running(plan, probe, log);
  empty_installer_temp(run_folder, log);
  auto health = check_release(plan.previous, ran.exit, probe);
  if (!health) return failed_result(plan.request, "rolled_back", "unhealthy", plan.previous);
  log_line(log, "update " + plan.run + ": the rollback to " + plan.previous + " is not healthy either (" + *health + ")");
  return failed_result(plan.request, "rollback_failed", "unhealthy", probe.installed_version().value_or(""));
}

namespace {

// The copy in the run folder lets a resumed runner tell the result without installing again.
bool keep_result(const fs::path& kept_result, const records::TimerResult& result, std::FILE* log) {
  if (auto kept = replace_update_file(kept_result, serialize_update_result(result)); !kept) {
    log_line(log, "couldn't keep the result in the run folder: " + kept.error().text());
    return false;
  }
  return true;
}

// Ends a run: the result is recorded before the phase goes idle, so a runner stopped at any point
// leaves either a run in flight that the host service resumes or a result the owner is told. A
// result or status that could not be stored leaves the run in flight with its kept copy, for the
// resumed runner to tell once the disk takes it.
// Whether the owner was told.
bool finish_run(const service::HostPaths& paths, const fs::path& kept_result, const records::Plan& plan,
                const records::TimerResult& result, std::FILE* log, const UpdatePassLock&) {
  if (!record_update_result(paths.state_dir, plan.owner_sid, result, plan.target, log)) {
    log_line(log, "update " + plan.run + ": the result isn't stored; the run stays open to tell it at the next start");
    return false;
  }
  if (auto idle = set_update_phase(paths.state_dir, "idle", ""); !idle) {
    log_line(log, "update " + plan.run + ": couldn't close the run: " + idle.error().text());
    return true;
  }
  // Told and closed: the kept copy goes. One that stays is told again only over an older result.
  if (auto removed = platform::remove_own_file(kept_result); !removed)
    log_line(log, "update " + plan.run + ": couldn't remove the result it kept: " + removed.error().text());
  return true;
}

// The passes' lock for a runner's judging and recording: one that cannot be had within its wait
// leaves the run as it stands (its result kept in its folder, if any), said in the log, and the
// service's pass finishes it at a later start.
std::optional<UpdatePassLock> hold_passes_for(const std::string& run, const service::HostPaths& paths,
                                              std::string_view step, std::FILE* log) {
  auto held = take_update_pass_lock(updater_folder(paths));
  if (held) return std::move(*held);
  log_line(log, "update " + run + ": " + std::string(step) + " skipped: couldn't take the lock of the updater's folder: " +
                    held.error().text() + "; the run is finished at a later start");
  return std::nullopt;
}

}  // namespace

// Keeps the result in the run folder first, so that a lock that cannot be had loses nothing, then
// ends the run once the passes' lock is held.

void keep_and_finish_run(const service::HostPaths& paths, const fs::path& kept_result, const records::Plan& plan,
                         const records::TimerResult& result, bool after_an_installer, std::FILE* log) {
  const bool kept = keep_result(kept_result, result, log);
  auto held = hold_passes_for(plan.run, paths, "telling the result", log);
  const bool told = held && finish_run(paths, kept_result, plan, result, log, *held);
  // A run that ended before any installer ran goes through its checks again when resumed, and
  // installs nothing twice.
  if (kept || told || !after_an_installer) return;
  const fs::path copy = kept_result.parent_path() / std::string(runner_file_name);
  if (auto removed = platform::remove_own_file(copy); !removed) {
    log_line(log, "update " + plan.run + ": its result could be neither kept nor told, nor its copy removed: " +
                      removed.error().text() + "; a resumed runner installs again");
    return;
  }
  log_line(log, "update " + plan.run + ": its result could be neither kept nor told; its copy is removed, so no "
                "runner resumes it, and the host service gives the run up");
}

namespace {

int run_checked(const std::string& run, const service::HostPaths& paths, std::FILE* log) {
  auto refuse = [&](std::string text) {
    log_line(log, "update " + foundation::quoted_excerpt(run) + ": " + text);
    return runner_exit_refused;
  };
  if (!is_run_id(run)) return refuse("not a run");
  auto sid = service::current_user_sid();
  if (!sid || *sid != service::system_sid) return refuse("the update runner runs only as SYSTEM");

  const fs::path folder = run_folder(paths, run);
  auto running = service::running_program_path();
  if (!running) return refuse(running.error());
  const std::string not_own = "the run folder isn't SYSTEM's own";
  auto running_id = service::file_identity(*running);
  auto copy_id = service::file_identity(folder / std::string(runner_file_name));
  if (!running_id || !copy_id || *running_id != *copy_id) return refuse(not_own);
  if (!service::owned_by_system_or_admins(updater_folder(paths)) || !service::owned_by_system_or_admins(folder)) {
    return refuse(not_own);
  }
  auto lock = take_run_lock(folder);
  if (!lock) {
    if (lock.error().code == platform::win_error::lock_violation) return refuse("another runner works on this update");
    return refuse("couldn't take the run lock: " + lock.error().text());
  }

  auto plan_file = read_small_file(folder / "plan.json", plan_file_limit);
  if (!plan_file) return refuse("no plan");
  const std::string plan_bytes = std::move(plan_file->bytes);
  plan_file.reset();
  auto plan = records::parse_update_plan(plan_bytes);
  if (!plan) return refuse(plan.error());
  if (!check_update_plan(*plan) || plan->run != run) return refuse("the plan is not sane");
  // From here the run's owner is known: a refusal that leaves the run in flight, for the host service
  // to carry on or give up at a later start, is noted for the owner now, in the word that says why,
  // rather than first when the service gives the run up.
  auto refuse_held_up = [&](std::string_view word, std::string text) {
    note_update_held_up(paths.state_dir, plan->owner_sid, plan->request, word, log);
    return refuse(std::move(text));
  };

  const fs::path setup_path = folder / "setup.exe";
  const fs::path rollback_path = folder / "rollback.exe";
  auto setup = check_installer(setup_path, plan->setup_sha256, plan->target);
  auto rollback = check_installer(rollback_path, plan->rollback_sha256, plan->previous);

  // What the state and the kept result say is judged and acted on beside no other pass; the
  // installation itself, guarded by the run lock, holds it no longer.
  std::optional<UpdatePassLock> judging = hold_passes_for(run, paths, "the run", log);
  if (!judging) {
    note_update_held_up(paths.state_dir, plan->owner_sid, plan->request, "runner", log);
    return runner_exit_refused;
  }
  // Read once: a second read may pass where this one failed, and judge a run this one could not see.
  const std::optional<records::State> readable = read_update_state_if_readable(paths.state_dir);
  const records::State stored = readable.value_or(records::State{});
  const bool continuation = active_run(stored) == plan->run;
  const fs::path kept_result = folder / std::string(kept_result_file);
  LeftoverEnd leftovers;
  if (continuation) {
    // Whatever an earlier runner of this run started is ended before anything runs again, and
    // what its installer left in TEMP goes.
    leftovers = end_run_leftovers(folder, log);
    if (!leftovers.left) empty_installer_temp(folder, log);
  }
  // A kept result means the run had ended, whether the state names this run or none (one the disk
  // tore names none): it is told again, never written over by installing again. One that is there
  // but cannot be read, or reads as none, stops the runner; the service tells it once it gives the
  // run up.
  if (continuation || !active_run(stored)) {
    const auto kept_type = platform::name_type(kept_result);
    if (!kept_type) return refuse_held_up("result_unreadable", "couldn't look at the result it kept: " + kept_type.error().text() + "; nothing is installed again");
    if (*kept_type != fs::file_type::not_found) {
      auto kept = read_small_file(kept_result, plan_file_limit);
      if (!kept) return refuse_held_up("result_unreadable", "the result it kept can't be read whole; nothing is installed again");
      auto result = records::parse_timer_result(kept->bytes);
      if (!result) return refuse_held_up("result_unreadable", "the result it kept does not read as one: " + result.error() + "; nothing is installed again");
      log_line(log, "update " + run + ": the run had ended; telling its result again");
      finish_run(paths, kept_result, *plan, *result, log, *judging);
      return runner_exit_done;
    }
  }
  if (continuation && stored.resumes > resume_limit) {
    // The host service was giving the run up (its resumes count is past what a resume writes) when
    // the disk refused the rest: it finishes the giving up at its next start. A task its delete
    // left is deleted again.
    delete_boot_task(log);
    return refuse("this run was given up; nothing is installed");
  }
  if (leftovers.left) {
    // What an earlier runner left still works on the installed program: no installer starts beside
    // it, and the run ends as one whose installer could not be stopped, with what is installed now.
    delete_boot_task(log);
    const records::TimerResult ended = left_running(*plan, default_release_probe(paths), log);
    keep_result(kept_result, ended, log);
    finish_run(paths, kept_result, *plan, ended, log, *judging);
    return runner_exit_done;
  }
  bool busy_check = true;
  if (continuation && (stored.phase == "installing" || stored.phase == "rolling_back")) {
    busy_check = false;
  } else if (!continuation && !readable) {
    // Not "no run": a restart part-way through this run may have started this runner from its boot
    // task. The task stays, so the next system start, whose read may pass, finishes the run; a
    // state that stays unreadable is the host service's to tell, and it deletes the task then.
    return refuse_held_up("runner", "the update state can't be read; nothing is installed, and the boot task is kept for the next start");
  } else if (!continuation) {
    // The host service notes a run as starting before it starts its runner, and a state it cannot
    // read is its own to tell: a state that names no run or another is no run in flight. Such a
    // runner was started by a boot task whose delete failed after the run ended (told, rolled back
    // or given up): it installs nothing and deletes the task again, so a task left is harmless.
    delete_boot_task(log);
    return refuse("this run is not in flight; nothing is installed");
  }
  if (busy_check) {
    if (auto reason = update_busy_reason(paths.state_dir, plan->window_end_at, plan->drain)) {
      log_line(log, "update " + run + ": waiting (" + *reason + ")");
      // The run ends here: a task its delete leaves meets a run no longer in flight, refused above.
      delete_boot_task(log);
      const auto waiting = waiting_result(plan->request, busy_reason_name(*reason), plan->previous, plan->window_end_at);
      keep_result(kept_result, waiting, log);
      finish_run(paths, kept_result, *plan, waiting, log, *judging);
      return runner_exit_done;
    }
  }

  judging.reset();
  const ReleaseProbe probe = default_release_probe(paths);
  records::TimerResult result;
  bool agent_was_up = false;
  if (!setup || !rollback) {
    const std::string code = !setup ? setup.error() : rollback.error();
    log_line(log, "update " + run + ": an installer failed its check (" + code + ")");
    // The run ends here too, and a task its delete leaves is refused as that one.
    delete_boot_task(log);
    // Only a run the state names gets here, and an earlier runner of it may already have changed
    // the installed program (a phase it could not note included): what is there is told.
    result = failed_result(plan->request, "check_failed", code, read_installed_version(paths.install_dir).value_or(""));
    if (setup) (void)setup->close();
    if (rollback) (void)rollback->close();
  } else {
    const fs::path runner = folder / std::string(runner_file_name);
    auto registered = register_boot_task(runner, run);
    if (!registered) {
      log_line(log, "couldn't register the boot task that finishes an interrupted update: " + registered.error());
    }
    auto sessions = find_owner_sessions(paths.install_dir, plan->owner_sid);
    agent_was_up = host_agent_up(read_host_agent());
    result = apply_release(paths, *plan, setup_path, *setup, rollback_path, *rollback, continuation, stored.phase,
                           probe, log);
    // A task its delete leaves (said in the log) starts this runner again at a later system start:
    // the result stored next closes the run, and a runner of a run no longer in flight refuses.
    if (registered) delete_boot_task(log);
    if (auto cell = start_cell_task(plan->owner_sid); !cell) {
      log_line(log, "update " + run + ": couldn't start the owner's Cell task again: " + cell.error());
    }
    reopen_host_in_sessions(paths.install_dir, sessions, plan->owner_sid, log);
    (void)setup->close();
    (void)rollback->close();
  }
  start_host_service(log);
  keep_and_finish_run(paths, kept_result, *plan, result, setup && rollback, log);
  if (result.outcome == "installed") {
    if (!agent_was_up || wait_for_host_agent()) {
      log_line(log, "update " + run + ": " + plan->target + " installed and healthy");
    } else {
      log_line(log, "update " + run + ": " + plan->target +
                        " installed, but the Agent on this computer did not start again within 10 minutes (the Host "
                        "service log says why)");
      if (auto held = hold_passes_for(run, paths, "telling that the Agent is down", log))
        record_update_result(paths.state_dir, plan->owner_sid, agent_down_result(plan->request, plan->target),
                             plan->target, log);
    }
  }
  return runner_exit_done;
}

}  // namespace

int run_update(const std::string& run) {
  auto paths = service::resolve_host_paths();
  if (!paths) return runner_exit_no_paths;
  UpdateLog log = open_update_log(paths->state_dir);
  try {
    return run_checked(run, *paths, log.get());
  } catch (...) {
    log_line(log.get(), "update " + run + ": the runner panicked: " + panic_message(std::current_exception()));
    return runner_exit_panicked;
  }
}

}  // namespace quelby::update
