// A loopback HTTP/1.1 server for fakes of outside services. It listens on 127.0.0.1 on a port the
// system picks, records every request, and answers from a script: per route a queue of answers
// used once each, then a handler or a default answer. Answers can be delayed, withheld ("silence":
// the connection stays open and unanswered until the server stops), or replaced by closing the
// connection; a served blob honours byte ranges. It serves on its own thread and stops cleanly in
// its destructor, silent connections included. It pauses for a fork of the test's code
// (testing/paused_fakes.hpp): its thread ends while its connections, silent and delayed ones
// included, wait in the server as they were, and go on once it resumes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/paused_fakes.hpp"

namespace quelby::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedHttpRequest {
  std::string method;
  // The request target as sent, query included.
  std::string target;
  // The target without its query.
  std::string path;
  // In the order received, names as sent.
  HeaderList headers;
  std::string body;

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
  enum class Action {
    answer,                // send the response
    silence,               // read the request, then never answer until the server stops
    close_without_answer,  // read the request, then close the connection
  };

  int status = 200;
  HeaderList headers;
  std::string body;
  // Waited before the action (without holding up other connections).
  std::chrono::milliseconds delay{0};
  Action action = Action::answer;
  // Honour "Range: bytes=N-" and "bytes=N-M" on the body: 206 with Content-Range, or 416 when
  // the range starts past the end.
  bool serve_ranges = false;
  // Send the body in chunks without a Content-Length.
  bool chunked = false;

  static ScriptedResponse json(int status, std::string body);
  static ScriptedResponse text(int status, std::string body);
  static ScriptedResponse status_only(int status);
  // 200 with the bytes as application/octet-stream, ranges honoured.
  static ScriptedResponse blob(std::string bytes);
  static ScriptedResponse silent();
  static ScriptedResponse close_connection();

  ScriptedResponse& with_header(std::string name, std::string value);
  ScriptedResponse& with_delay(std::chrono::milliseconds wait);
};

enum class PathMatch { exact, prefix };

class HttpServer : public PausableFake {
 public:
  // Computes an answer from the request; runs on the server's thread.
  using Handler = std::function<ScriptedResponse(const RecordedHttpRequest&)>;

  // Starts listening at once; aborts the test program if the loopback port cannot be opened.
  HttpServer();
  // Listens on 127.0.0.1:<fixed_port> instead, for a service whose address is fixed; tests that
  // share such a port hold a CTest resource lock for it.
  explicit HttpServer(uint16_t fixed_port);
  // The same for a program that must not abort on a held port: the server, or why it could not
  // listen ("cannot listen on 127.0.0.1:47811: Address already in use").
  static std::expected<std::unique_ptr<HttpServer>, std::string> listen_on(uint16_t fixed_port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Routes: `method` "" matches every method; `path` is compared with the request's path (the
  // target without its query), whole or as a prefix. An exact route wins over prefix routes, a
  // longer prefix over a shorter one. For a route, queued answers go first, one per request, then
  // its handler, then its default. A request no route answers gets the fallback (404 at first).
  void enqueue(std::string method, std::string path, ScriptedResponse response,
               PathMatch match = PathMatch::exact);
  void set_default(std::string method, std::string path, ScriptedResponse response,
                   PathMatch match = PathMatch::exact);
  void set_handler(std::string method, std::string path, Handler handler,
                   PathMatch match = PathMatch::exact);
  void set_fallback(ScriptedResponse response);

  std::vector<RecordedHttpRequest> requests() const;
  std::size_t request_count() const;
  // Waits in real time until at least `count` requests have been recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();

  // Stops serving: closes the listener and every open connection. Safe to call more than once.
  void stop();

  void pause() override;
  void resume() override;

 private:
  HttpServer(uint16_t fixed_port, std::string* failure);

  struct Route {
    std::string method;
    std::string path;
    PathMatch match = PathMatch::exact;
    std::vector<ScriptedResponse> queue;
    Handler handler;
    std::optional<ScriptedResponse> fallback;
  };
  struct Engine;

  Route& route_for(std::string method, std::string path, PathMatch match);
  ScriptedResponse choose_response(const RecordedHttpRequest& request);
  void record(RecordedHttpRequest request);

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<Route> routes_;
  ScriptedResponse fallback_ = ScriptedResponse::status_only(404);
  std::vector<RecordedHttpRequest> requests_;

  uint16_t port_ = 0;
  std::unique_ptr<Engine> engine_;
};

}  // namespace quelby::testing
