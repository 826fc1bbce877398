// Runs an outside program whose progress the owner should see while it works: every line it
// writes goes to the setup log (and so to the interface as "setup://log") as it arrives, the last
// lines are kept for the failure text, and only exit code 0 counts as success.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/common/app_handle.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"

namespace quelby::common {

// How many output lines a run keeps for its failure text, and how much of them it shows.
inline constexpr std::size_t retained_output_lines = 40;
inline constexpr std::size_t failure_tail_chars = 600;
// A line longer than this is cut; the rest up to its line feed is dropped, so that a program that
// never ends a line cannot grow the runner without bound.
inline constexpr std::size_t max_output_line_bytes = 64 * 1024;

// A program name (looked up on PATH) or a path (taken as it stands) to the file to start; the
// not-found error when a name is nowhere on PATH.
platform::OsResult<std::filesystem::path> resolve_program(std::string_view program);

// Starts the program with its output piped back and waits until it has exited and both of its
// output streams have ended. The child inherits this process's environment with "TERM" =
// "xterm-256color", "LC_ALL" = "C" and "LANG" = "C" set, then each extra pair in order (a later
// pair replaces an earlier value). Blocks the calling thread: run it from a task, never from the
// window's thread. Lines are forwarded to `app` when one is given. The program runs in a job of its
// own; at its time limit (step_time_limit unless given) it is ended with all it started, and the
// error is "<label>: did not finish within 60 minutes": also when the program itself ended but what
// it left behind still held its output, since the step's answer was not whole by then.
inline constexpr std::chrono::minutes step_time_limit{60};
std::expected<void, std::string> run_command(AppHandle* app, std::string_view step, std::string_view program,
                                             const std::vector<std::string>& args, std::string_view label,
                                             const platform::EnvironmentList& extra_env,
                                             std::chrono::milliseconds time_limit = step_time_limit);
std::expected<void, std::string> run_program(AppHandle* app, std::string_view step, std::string_view program,
                                             const std::vector<std::string>& args, std::string_view label);

// "can be run" for a regular file (links followed), "cannot be run: not an executable file" for
// anything else that exists, "cannot be run: <error>" when the path cannot be examined.
std::string check_runnable_file(const std::filesystem::path& path);

// ---- quiet runs whose output the caller parses --------------------------------------------------

struct CapturedRun {
  platform::ExitStatus status;
  std::string standard_output;
  std::string standard_error;
};

// Which part of an output longer than the cap is kept: its first bytes, or its last (where a tool
// says why it failed).
enum class KeptOutput { head, tail };

// Runs the program in a job of its own with "LC_ALL" and "LANG" set to "C", standard input from the
// null device and both outputs captured (each capped at `max_output_bytes`) until it ends. Every run
// has a time limit: a program still running when it passes is ended with everything it started
// (however that left its group or session) and the result is none. Reading stops when the program
// ends or the time passes: output a process it left behind writes later, or a pipe such a process
// keeps open, never holds up the answer. With `environment`, the program gets exactly those
// variables instead. With `end_leftovers`, whatever the program left running is ended once it exits,
// and also when this process ends first (leave it off for programs that start services). The error
// is the start failure.
platform::OsResult<std::optional<CapturedRun>> run_captured(
    std::string_view program, const std::vector<std::string>& args, std::chrono::milliseconds time_limit,
    std::size_t max_output_bytes = 1 << 20, const std::optional<platform::EnvironmentList>& environment = std::nullopt,
    bool end_leftovers = false);

// The same for a program its caller has set up (path, arguments, environment, working folder): its
// standard input and both outputs are taken over here, and it runs in a job of its own.
platform::OsResult<std::optional<CapturedRun>> run_captured_process(platform::ProcessOptions options,
                                                                    std::chrono::milliseconds time_limit,
                                                                    std::size_t max_output_bytes, bool end_leftovers,
                                                                    KeptOutput kept = KeptOutput::head);

}  // namespace quelby::common
