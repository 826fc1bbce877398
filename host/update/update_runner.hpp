// The update runner: the "--apply-update <run>" mode that applies one prepared run as SYSTEM from
// the run folder's own copy of the program, under the run's lock: it checks both installers,
// gives way to a busy host, runs the new installer, judges the host's health, rolls back an
// unhealthy release and records the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/records/update_runner.hpp"
#include "host/records/update_schedule.hpp"
#include "host/service/host_paths.hpp"
#include "platform/files.hpp"

namespace quelby::update {

inline constexpr int runner_exit_done = 0;
inline constexpr int runner_exit_no_paths = 1;
inline constexpr int runner_exit_refused = 2;
inline constexpr int runner_exit_panicked = 101;

// The run's result as its runner recorded it, kept in the run folder until the update state is
// idle again: a runner stopped between the two is resumed and tells the same result once more
// instead of installing again, and a run given up tells it rather than "interrupted".
inline constexpr std::string_view kept_result_file = "result.json";

// What the runner watches of the host after an installer ran. The defaults ask the service
// manager, the host daemon and the installed program.
struct ReleaseProbe {
  std::function<bool()> service_running;
  std::function<bool()> daemon_healthy;
  std::function<std::optional<std::string>()> installed_version;
  std::chrono::milliseconds installer_limit{3'600'000};
  std::chrono::milliseconds installer_poll{2'000};
  std::chrono::milliseconds health_limit{180'000};
  std::chrono::milliseconds health_poll{2'000};
};
ReleaseProbe default_release_probe(const service::HostPaths& paths);

bool host_service_running();
void start_host_service(std::FILE* log);

// One installer's run: its exit code, or none when it could not be started or watched or ran past
// the limit; and whether it still runs, its stop at the limit having failed (a process the kernel
// holds past every kill), so that no other installer may start beside it.
// Or, when a copy of the desktop application could not be closed before it, what stays open: the
// installer is then not started, as it would replace the program under a running copy.
struct InstallerRun {
  std::optional<int> exit;
  bool still_running = false;
  std::optional<std::string> programs_open = std::nullopt;
};

// Closes the desktop application in every signed-in session, then starts exactly the checked
// bytes of the installer ("/S /UPDATE", the update environment, null streams) and watches it.
InstallerRun run_installer(const service::HostPaths& paths, const std::filesystem::path& installer,
                           const platform::FileHandle& checked, const ReleaseProbe& probe, std::FILE* log);
// Healthy (none) or the error text.
std::optional<std::string> check_release(std::string_view expected_version, std::optional<int> installer_exit,
                                         const ReleaseProbe& probe);
// Installs the target, and the previous release again over an unhealthy one: the run's result. An
// installer whose stop at its limit failed ends the run there (rollback_failed, what is installed
// now), with no other installer started beside it. A desktop application that could not be closed
// ends it before that installer starts: check_failed "programs_open" before the target, or
// rollback_failed "rollback_programs_open" before the rollback, with what is installed now.
records::TimerResult apply_release(const service::HostPaths& paths, const records::Plan& plan,
                                   const std::filesystem::path& setup, const platform::FileHandle& setup_file,
                                   const std::filesystem::path& rollback, const platform::FileHandle& rollback_file,
                                   bool continuation, std::string_view stored_phase, const ReleaseProbe& probe,
                                   std::FILE* log);

// Deletes what is in the run folder's "tmp" (the installers' TEMP and TMP), logging what cannot go;
// the folder itself stays for the next installer.
void empty_installer_temp(const std::filesystem::path& run_folder, std::FILE* log);

// What ending an earlier runner's leftovers came to: how many were ended, and why something may
// still work in the run folder (a process that could not be held, ended, or seen to end within the
// wait, or a folder that could not be resolved), said in the log too. Nothing may install beside such
// a leftover, nor tell what is installed while it may still change it.
struct LeftoverEnd {
  std::size_t ended = 0;
  std::optional<std::string> left;
};

// Ends, and waits a little for, every process that works in the run folder but the runner's own
// copies: what an earlier runner of the run left behind.
[[nodiscard]] LeftoverEnd end_run_leftovers(const std::filesystem::path& run_folder, std::FILE* log);

// Keeps the run's result in its folder, then tells it and closes the run under the passes' lock.
// A result that is neither kept nor told after an installer ran would have the resumed runner
// install again before anyone is told: the runner's copy in the folder goes instead (a removal needs
// no room on a full disk), and the host service, meeting the run in flight without it, gives the run
// up as one whose end could not be recorded ("result_unkept").
void keep_and_finish_run(const service::HostPaths& paths, const std::filesystem::path& kept_result,
                         const records::Plan& plan, const records::TimerResult& result, bool after_an_installer,
                         std::FILE* log);

// The body of "--apply-update": the process exit code.
int run_update(const std::string& run);

}  // namespace quelby::update
