// The capture-control pipe: a LocalSystem client on the agent side parks, resumes or stops the
// capture, one command line per connection, answered "ok" or "error".
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace quelby::publisher {

inline constexpr std::string_view capture_pipe_prefix = R"(\\.\pipe\quelby-capture-)";

struct CaptureControlLimits {
  std::chrono::milliseconds read{1000};
  std::chrono::milliseconds write{1000};
  // How long the answer may wait for the client to take it.
  std::chrono::milliseconds flush{1000};
};

class StopSignal;

using CommandHandler = std::function<bool(const std::string& command)>;
using StopFunction = std::function<void()>;

// Serves the pipe on a thread of its own; the stop function ends it and waits for it (at most
// once; later calls do nothing). Only a client running as LocalSystem is answered.
std::expected<StopFunction, std::string> serve_capture_control(const std::string& pipe_name, CommandHandler handler,
                                                               CaptureControlLimits limits = {});

// Reads K2K_CAPTURE_CONTROL_PIPE and serves it with the park/resume/stop handler over the
// source's pause operation; a stop function is always returned.
// "stop" raises `stop`.
StopFunction watch_capture_signals(std::function<std::expected<void, std::string>(bool paused)> set_paused,
                                   const std::string& pipe_name, StopSignal& stop);

// The park/resume action: calls the source and writes the lifecycle event or the failure line.
std::expected<void, std::string> apply_capture_state(
    const std::function<std::expected<void, std::string>(bool)>& set_paused, bool paused);

}  // namespace quelby::publisher
