// Test side: the built helper program run over pipes, as its driver runs it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "panestream-helper/output_reader_for_tests.hpp"
#include "platform/process.hpp"
#include "testing/child_output.hpp"
#include "testing/eventually.hpp"
#include "testing/quiet_writes.hpp"

namespace quelby::panestream {

class HelperProgram {
 public:
  // `errors`: the file its standard error (its log) goes to; none: discarded.
  explicit HelperProgram(const std::optional<std::filesystem::path>& errors = std::nullopt) {
    platform::ProcessOptions options;
    options.program = PANESTREAM_HELPER_PATH;
    options.stdin_target = platform::StdioTarget::pipe();
    options.stdout_target = platform::StdioTarget::pipe();
    options.stderr_target = errors ? platform::StdioTarget::file(*errors) : platform::StdioTarget::null_device();
    auto started = platform::start_process(options);
    if (!started) throw std::runtime_error("cannot start the helper");
    process_ = std::move(*started);
    reader_.emplace(process_.stdout_pipe());
  }
  ~HelperProgram() {
    if (!process_.try_wait().value_or(std::nullopt)) {
      process_.kill();
      (void)process_.wait();
    }
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // A helper that died fails the test here, with EPIPE.
      const ssize_t written = quelby::testing::write_without_sigpipe(process_.stdin_pipe(), bytes.data(), bytes.size());
      ASSERT_GT(written, 0);
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // The next output line as it was written (a busy machine is given far longer than a quiet one needs).
  std::string answer() {
    auto message = reader_->next(testing::eventually_limit);
    return message ? message->line : std::string("<no answer>");
  }

  std::string ask(std::string_view line) {
    send(std::string(line) + "\n");
    return answer();
  }

  test::OutputReader& reader() { return *reader_; }
  platform::Process& process() { return process_; }

 private:
  platform::Process process_;
  std::optional<test::OutputReader> reader_;
};

// Starts a program with its output discarded (a test's window client, bus or terminal); a process
// without a pid when it would not start.
inline platform::Process start_quiet(const std::string& program, std::vector<std::string> args,
                                     decltype(platform::ProcessOptions::env_set) env_set = {}) {
  platform::ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  options.env_set = std::move(env_set);
  options.stdout_target = platform::StdioTarget::null_device();
  options.stderr_target = platform::StdioTarget::null_device();
  auto started = platform::start_process(options);
  return started ? std::move(*started) : platform::Process{};
}

// Runs a tool (ffprobe, ffmpeg) and gives its standard output; none when it fails.
inline std::optional<std::string> run_tool(const std::string& program, std::vector<std::string> args) {
  platform::ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  options.stdout_target = platform::StdioTarget::pipe();
  options.stderr_target = platform::StdioTarget::inherit();
  auto process = platform::start_process(options);
  if (!process) return std::nullopt;
  auto output = testing::stdout_of(*process);
  auto status = process->wait_for(std::chrono::seconds(60));
  if (!output || !status || !*status || !(*status)->success()) return std::nullopt;
  return *output;
}

}  // namespace quelby::panestream
