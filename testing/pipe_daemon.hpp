// A fake host daemon: a real server on a named pipe that reads one HTTP/1.0 request per
// connection, records it, answers with a scripted raw answer and closes, the way the host
// daemon talks. It can also misbehave the ways a client must survive: keep every instance busy,
// be served by a foreign account, stay silent, read nothing, or close halfway through its answer.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "testing/paused_fakes.hpp"

namespace quelby::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string version;
  // In the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Every byte received on the connection.
  std::string raw;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Parses what a client sent; the request line and headers as far as they go.
RecordedRequest parse_request(std::string raw);

// "HTTP/1.0 <status> <reason>\r\n" + headers + "Content-Length: <n>\r\n\r\n" + body.
std::string http_answer(int status, std::string_view body = {}, std::string_view reason = "OK",
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

// Serves each connection on a kept worker thread. It pauses for a fork of the test's code
// (testing/paused_fakes.hpp): connections waiting for a worker and those being answered are served
// to their end first; those it holds unanswered (silent, unread) are carried over, still open, to
// the resumed daemon; clients that connect meanwhile wait in the listen backlog. A daemon served by
// another account's child keeps its reader of that child's reports and does not pause.
class PipeDaemon : public PausableFake {
 public:
  enum class Mode {
    answer,            // answer every request, then close
    silent,            // read the request, never answer; the connection stays open until stop()
    unread,            // take the connection, never read from it; it stays open until stop()
    close_mid_answer,  // send the first half of the answer, then close
  };

  struct Options {
    std::string pipe_name = "quelby-host-daemon";
    // Like the daemon, enough for every request a host status sends at once, with room to spare.
    size_t max_instances = 16;
    // Serve the pipe from a child process running as `foreign_uid` (needs root), so clients see
    // another account as its owner. Only the fixed answer applies in that case.
    bool foreign_owner = false;
    uid_t foreign_uid = 65534;
    // Keep every request for requests(); a long-running stand-in that never looks at them turns
    // this off, so its memory does not grow with each request.
    bool record_requests = true;
    // The answer until set_answer or set_handler changes it.
    std::string answer = http_answer(200, R"({"ok":true})");
  };

  static std::expected<std::unique_ptr<PipeDaemon>, std::string> start(Options options);
  static std::expected<std::unique_ptr<PipeDaemon>, std::string> start() { return start(Options{}); }
  ~PipeDaemon();
  PipeDaemon(const PipeDaemon&) = delete;
  PipeDaemon& operator=(const PipeDaemon&) = delete;

  // Ends every connection and removes the pipe. Idempotent.
  void stop();
  void pause() override;
  void resume() override;

  void set_mode(Mode mode);
  void set_answer(std::string raw_answer);
  // Computes the raw answer per request; replaces the fixed answer.
  void set_handler(std::function<std::string(const RecordedRequest&)> handler);

  // Takes every instance and fills the listen queue, so that clients get 231 (busy) until
  // release_instances().
  std::expected<void, std::string> hold_all_instances();
  void release_instances();

  // Requests received so far (connections that sent nothing are not requests).
  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests arrived; false when `timeout` passes first.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
  const std::string& pipe_name() const { return options_.pipe_name; }

 private:
  explicit PipeDaemon(Options options);
  std::expected<void, std::string> start_local();
  std::expected<void, std::string> start_foreign();
  void accept_loop();
  // A worker: serves waiting connections one after another until the daemon stops.
  void serve_connections();
  void serve(platform::PipeConnection connection);
  // Keeps a connection unanswered until the daemon stops (then closes it) or pauses (then keeps it
  // for the resumed daemon); `lock` holds mutex_.
  void hold_unanswered(platform::PipeConnection connection, std::unique_lock<std::mutex>& lock);
  void collect_foreign_reports();
  void record(RecordedRequest request);

  Options options_;
  std::optional<platform::PipeServer> server_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<platform::PipeConnection> holders_;

  // Foreign-owner mode: the serving child and the reader of its reports.
  std::optional<platform::Process> foreign_;
  std::thread foreign_reader_;
  std::filesystem::path foreign_socket_path_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  // While a pause ends the threads, and once they ended.
  bool pausing_ = false;
  bool paused_ = false;
  // Unanswered connections a pause carried over, and those that had asked nothing yet.
  std::vector<platform::PipeConnection> held_;
  std::vector<platform::PipeConnection> unasked_;
  // Set by stop() and pause(), for the waits for a request's first bytes.
  std::atomic<bool> halt_{false};
  Mode mode_ = Mode::answer;
  std::string answer_;
  std::function<std::string(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
  // Accepted connections no worker has taken yet, and the workers waiting for one.
  std::deque<platform::PipeConnection> waiting_;
  size_t idle_workers_ = 0;
  std::condition_variable connection_waiting_;
  // Descriptors of open connections, so that stop() can wake their blocked reads.
  std::set<int> open_fds_;
};

}  // namespace quelby::testing
