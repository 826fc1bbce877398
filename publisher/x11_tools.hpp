// The outside programs of the X11 source (wmctrl, xwininfo, xprop, xdotool, ffmpeg): found on the
// search path and started with an argument list, never through a shell, with DISPLAY set to the
// source's display.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace quelby::publisher {

// A tool that says more than this is ended there.
inline constexpr std::size_t tool_output_limit = 1u << 20;
inline constexpr auto tool_time_limit = std::chrono::seconds(5);

// The process options for `program` on `display`: found on the search path, DISPLAY overriding an
// inherited one. Fails when the program is not installed.
std::expected<platform::ProcessOptions, std::string> tool_options(const std::string& program,
                                                                  std::vector<std::string> args,
                                                                  const std::string& display);

// Runs a tool to its end, in a kill-on-close job ended once it ends, and returns its standard
// output; fails when it cannot start, exits unsuccessfully, says more than tool_output_limit or
// outlives the time limit (it is then ended with all it started).
std::expected<std::string, std::string> run_tool(const std::string& program, std::vector<std::string> args,
                                                 const std::string& display,
                                                 std::chrono::milliseconds limit = tool_time_limit);

// What a tool that answers by its exit code said: the code it chose and its standard output. Not
// starting, outliving the limit, saying too much or being ended by a signal is no answer at all,
// and fails as run_tool does.
// With `ToolErrors::with_output`, what the tool writes to its standard error is taken into its
// output too, in the order it wrote it (for a tool whose exit code alone does not tell its causes).
struct ToolExit {
  int code = 0;
  std::string output;
};
enum class ToolErrors { dropped, with_output };
std::expected<ToolExit, std::string> run_tool_for_exit(const std::string& program, std::vector<std::string> args,
                                                       const std::string& display,
                                                       std::chrono::milliseconds limit = tool_time_limit,
                                                       ToolErrors errors = ToolErrors::dropped);

}  // namespace quelby::publisher
