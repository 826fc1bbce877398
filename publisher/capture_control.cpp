#include "publisher/capture_control.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>

#include "platform/accounts.hpp"
#include "platform/pipe.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/publisher_log.hpp"
#include "platform/deadline.hpp"
#include "platform/socket_send.hpp"

namespace quelby::publisher {

namespace {

// A command line is short; a client that sends this much without a line feed gets "error".
constexpr size_t max_command_bytes = 64;

std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// One exchange: read one line, answer it, wait (bounded) until the client has taken the answer.
void answer_control(platform::PipeConnection& client, const CommandHandler& handler,
                    const CaptureControlLimits& limits) {
  if (!client.set_timeouts(limits.read, limits.write)) return;
  std::string buffer;
  while (buffer.size() < max_command_bytes && buffer.find('\n') == std::string::npos) {
    char chunk[max_command_bytes];
    auto got = client.read_some(std::span<char>(chunk, max_command_bytes));
    if (!got || *got == 0) return;
    buffer.append(chunk, *got);
  }
  std::string answer = "error\n";
  if (auto newline = buffer.find('\n'); newline != std::string::npos) {
    answer = handler(trim(buffer.substr(0, newline))) ? "ok\n" : "error\n";
  }
  if (!client.write_all(answer)) return;
  // The client has taken the answer when it closes its end; wait for that, but not forever.
  client.shutdown_write();
  // A flush limit set as far as it goes is a deadline at the clock's end, waited for in steps a
  // poll can count.
  const auto until = platform::deadline_after(limits.flush);
  for (;;) {
    const int ready = platform::poll_within(client.native_handle(), POLLIN | POLLRDHUP, until);
    if (ready <= 0 || (ready & (POLLHUP | POLLRDHUP | POLLERR))) return;
    char drain[64];
    auto got = client.read_some(std::span<char>(drain, sizeof drain));
    if (!got || *got == 0) return;
  }
}

}  // namespace

std::expected<StopFunction, std::string> serve_capture_control(const std::string& pipe_name, CommandHandler handler,
                                                               CaptureControlLimits limits) {
  platform::PipeServerOptions options;
  options.max_instances = 1;
  options.socket_mode = 0600;
  auto server = platform::PipeServer::create(pipe_name, options);
  if (!server) return std::unexpected("create control pipe: " + server.error().text());
  struct Shared {
    platform::PipeServer server;
    std::thread thread;
    std::once_flag once;
    void stop() {
      std::call_once(once, [&] {
        server.stop();
        if (thread.joinable()) thread.join();
      });
    }
    // A stop function dropped without being called still ends the server before it goes.
    ~Shared() { stop(); }
  };
  auto shared = std::make_shared<Shared>();
  shared->server = std::move(*server);
  shared->thread = std::thread([shared_raw = shared.get(), handler = std::move(handler), limits] {
    for (;;) {
      auto client = shared_raw->server.accept();
      if (!client) {
        if (client.error().code != 995) log_line("capture control pipe stopped: " + client.error().text());
        return;
      }
      // Nobody but LocalSystem may drive the capture.
      auto sid = client->peer_sid();
      if (!sid || *sid != platform::system_sid) continue;
      answer_control(*client, handler, limits);
    }
  });
  return StopFunction([shared] { shared->stop(); });
}

std::expected<void, std::string> apply_capture_state(
    const std::function<std::expected<void, std::string>(bool)>& set_paused, bool paused) {
  auto result = set_paused(paused);
  if (result) {
    publisher_event(paused ? "capture_parked" : "capture_resumed");
  } else {
    log_line(std::string("capture state change failed (paused=") + (paused ? "true" : "false") + "): " +
             result.error());
  }
  return result;
}

StopFunction watch_capture_signals(std::function<std::expected<void, std::string>(bool paused)> set_paused,
                                   const std::string& pipe_name, StopSignal& stop_signal) {
  if (pipe_name.empty()) return [] {};
  if (pipe_name.size() < capture_pipe_prefix.size() || !pipe_name.starts_with(capture_pipe_prefix)) {
    log_line("capture control pipe name rejected");
    return [] {};
  }
  auto handler = [set_paused = std::move(set_paused), &stop_signal](const std::string& command) {
    if (command == "park") return apply_capture_state(set_paused, true).has_value();
    if (command == "resume") return apply_capture_state(set_paused, false).has_value();
    if (command == "stop") {
      stop_signal.raise();
      return true;
    }
    return false;
  };
  auto stop = serve_capture_control(pipe_name, std::move(handler));
  if (!stop) {
    log_line("capture control pipe unavailable: " + stop.error());
    return [] {};
  }
  return *stop;
}

}  // namespace quelby::publisher
