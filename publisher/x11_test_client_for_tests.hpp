// A test client program under test: started with its standard input and output on pipes, read
// one line at a time with bounded waits, and ended by closing its standard input.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/eventually.hpp"
#include "platform/process.hpp"

namespace quelby::publisher {

class TestClient {
 public:
  TestClient() = default;
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  ~TestClient() {
    if (!process_) return;
    process_->close_stdin();
    if (auto ended = process_->wait_for(std::chrono::seconds(10)); !ended || !*ended) {
      (void)process_->kill();
      (void)process_->wait();
    }
  }

  bool start(const std::string& program, std::vector<std::string> args) {
    platform::ProcessOptions options;
    options.program = program;
    options.args = std::move(args);
    options.stdin_target = platform::StdioTarget::pipe();
    options.stdout_target = platform::StdioTarget::pipe();
    auto started = platform::start_process(options);
    if (!started) return false;
    process_ = std::move(*started);
    return true;
  }

  // The next line, or empty when none comes within the limit.
  std::string next_line(std::chrono::milliseconds limit = quelby::testing::eventually_limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        auto line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd pfd{process_->stdout_pipe(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[512];
      auto got = ::read(process_->stdout_pipe(), chunk, sizeof chunk);
      if (got <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Lines up to `count`, each waited for at most `each`.
  std::vector<std::string> lines(std::size_t count, std::chrono::milliseconds each = quelby::testing::eventually_limit) {
    std::vector<std::string> out;
    while (out.size() < count) {
      auto line = next_line(each);
      if (line.empty()) break;
      out.push_back(line);
    }
    return out;
  }

 private:
  std::optional<platform::Process> process_;
  std::string buffer_;
};

}  // namespace quelby::publisher
