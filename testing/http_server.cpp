/*
 * Serves scripted HTTP answers on the loopback address to the code under test and keeps a record
 * of each request it has read. One thread runs the io_context; on it an accept loop spawns a
 * coroutine per connection, which reads a request, records it, picks an answer from the routes and
 * writes it, repeating while the connection is kept alive. The test's thread sets up routes and
 * reads the records at the same time, so both sides reach them under mutex_. pause() and resume()
 * stop and restart that thread with connections intact, while stop() takes the engine away for
 * good.
 */
#include "testing/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quelby::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Uploads in tests (log bundles, backups) stay well below this.
constexpr std::uint64_t max_request_body = 256 * 1024 * 1024;
constexpr std::uint32_t max_request_header = 64 * 1024;

// With this token an operation's error arrives as the first tuple element instead of being thrown,
// so each co_await has to look at it or ignore it on purpose, as the timer waits do.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// A prefix is compared as plain text, not by path segments: "/api" also matches "/apiary", and an
// empty prefix matches every path.
bool path_matches(std::string_view pattern, PathMatch match, std::string_view path) {
  return match == PathMatch::exact ? path == pattern : path.starts_with(pattern);
}

// Accepts decimal digits only, and the whole text must be used up: "12x", "+5", an empty text and
// a value beyond 64 bits all give nullopt.
std::optional<uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Both ends are inclusive, as in the header; without `last` the range runs to the end of the body.
struct ByteRange {
  uint64_t first = 0;
  std::optional<uint64_t> last;
};

// "bytes=N-" or "bytes=N-M"; anything else (suffix ranges, lists) is ignored and the whole body
// is served, which a client must accept.
std::optional<ByteRange> parse_range(std::string_view value) {
  constexpr std::string_view unit = "bytes=";
  if (!value.starts_with(unit)) return std::nullopt;
  value.remove_prefix(unit.size());
  // The first dash splits the two numbers. "bytes=5-9" gives 5 and 9, "bytes=5-" gives 5 with no
  // last; "bytes=-5" fails on its empty first number, and "bytes=0-1,4-5" fails because "1,4-5" is
  // not a number.
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parse_number(value.substr(0, dash));
  if (!first) return std::nullopt;
  ByteRange range{*first, std::nullopt};
  const std::string_view rest = value.substr(dash + 1);
  if (!rest.empty()) {
    range.last = parse_number(rest);
    // Refusing a reversed range such as "9-5" here keeps the length computed in apply_range from
    // wrapping below zero.
    if (!range.last || *range.last < range.first) return std::nullopt;
  }
  return range;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Copies everything into strings of its own, so the record outlives the request. A header sent
// twice gives two entries.
RecordedHttpRequest to_record(const Request& request) {
  RecordedHttpRequest record;
  record.method = std::string(request.method_string());
  record.target = std::string(request.target());
  // Without a '?' find gives npos and the whole target is the path; "/logs?x=1" becomes "/logs".
  // Routes are matched on this path, so queries never take part in the choice.
  record.path = record.target.substr(0, record.target.find('?'));
  for (const auto& field : request) {
    record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  record.body = request.body();
  return record;
}

void apply_range(const ScriptedResponse& answer, const Request& request, Response& response) {
  response.set(http::field::accept_ranges, "bytes");
  const auto header = request.find(http::field::range);
  if (header == request.end()) return;
  const auto range = parse_range(header->value());
  if (!range) return;
  const uint64_t size = answer.body.size();
  const std::string total = std::to_string(size);
  // An empty body ends here for every range, so `size - 1` below cannot wrap.
  if (range->first >= size) {
    response.result(http::status::range_not_satisfiable);
    response.set(http::field::content_range, "bytes */" + total);
    response.body().clear();
    return;
  }
  const uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
  response.result(http::status::partial_content);
  response.set(http::field::content_range,
               "bytes " + std::to_string(range->first) + "-" + std::to_string(last) + "/" + total);
  // The + 1 is there because both ends are inclusive: 4 to 9 is 6 bytes.
  response.body() = answer.body.substr(range->first, last - range->first + 1);
}

// The order matters: the range cuts the body before prepare_payload measures it, so Content-Length
// is that of the part sent. Chunking comes after, as it replaces that length with
// Transfer-Encoding.
Response build_response(const ScriptedResponse& answer, const Request& request) {
  Response response{static_cast<http::status>(answer.status), request.version()};
  // insert adds rather than replaces, so a header name scripted twice is sent twice.
  for (const auto& [name, value] : answer.headers) response.insert(name, value);
  response.body() = answer.body;
  if (answer.serve_ranges) apply_range(answer, request, response);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  if (answer.chunked) response.chunked(true);
  // A HEAD answer carries the length of the body it would have sent, but no body.
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

}  // namespace

// --- Requests and scripted answers ---------------------------------------------------------

std::optional<std::string> RecordedHttpRequest::header(std::string_view name) const {
  // Names compare without regard to case, and the first match wins; later values of a repeated
  // header are seen only in `headers`.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers.emplace_back("Content-Type", "application/json");
  return response;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return response;
}

ScriptedResponse ScriptedResponse::status_only(int status) {
  ScriptedResponse response;
  response.status = status;
  return response;
}

// Turning serve_ranges on is what lets a client resume or fetch part of these bytes; the other
// makers leave it alone.
ScriptedResponse ScriptedResponse::blob(std::string bytes) {
  ScriptedResponse response;
  response.body = std::move(bytes);
  response.headers.emplace_back("Content-Type", "application/octet-stream");
  response.serve_ranges = true;
  return response;
}

// The request is still read and recorded; serve() then waits on a timer that does not expire.
ScriptedResponse ScriptedResponse::silent() {
  ScriptedResponse response;
  response.action = Action::silence;
  return response;
}

// The request is recorded before the connection closes, so a test can still count it.
ScriptedResponse ScriptedResponse::close_connection() {
  ScriptedResponse response;
  response.action = Action::close_without_answer;
  return response;
}

// Adds a header next to those already there: on an answer made by json(), a second Content-Type
// goes out beside the first. Returns the same object, so calls can be chained.
ScriptedResponse& ScriptedResponse::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The wait comes before the action is looked at, so it also holds back a close_connection()
// answer. A second call replaces the first delay.
ScriptedResponse& ScriptedResponse::with_delay(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

// --- The serving engine --------------------------------------------------------------------

struct HttpServer::Engine {
  // The acceptor refers to the context and so must be declared after it, to be destroyed first.
  // The thread must be joined before an Engine is destroyed, since destroying a joinable
  // std::thread terminates the program.
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::thread thread;

  static asio::awaitable<void> accept_loop(HttpServer& server, tcp::acceptor& acceptor);
  static asio::awaitable<void> serve(HttpServer& server, tcp::socket socket);
};

asio::awaitable<void> HttpServer::Engine::accept_loop(HttpServer& server, tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) {
      if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return;
      // A failed accept, such as a client gone before it was taken, must not end the loop for
      // later clients.
      continue;
    }
    // All connections share the one thread and take turns at each co_await, so a handler that
    // blocks holds up every other connection too.
    asio::co_spawn(acceptor.get_executor(), serve(server, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::Engine::serve(HttpServer& server, tcp::socket socket) {
  // The buffer lives across requests because a read may already have taken in the start of the
  // next one; the parser is made anew, as it handles a single message.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(max_request_body);
    parser.header_limit(max_request_header);
    // The header is read on its own so that an Expect can be answered before the body is waited
    // for.
    auto [read_error, header_bytes] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
    if (read_error) co_return;
    // Clients that ask before sending a body would otherwise pause before every upload.
    if (iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      auto [write_error, sent] = co_await http::async_write(socket, go_on, use_tuple);
      if (write_error) co_return;
    }
    auto [body_error, body_bytes] = co_await http::async_read(socket, buffer, parser, use_tuple);
    if (body_error) co_return;
    const Request request = parser.release();

    const RecordedHttpRequest record = to_record(request);
    // Recording comes before choosing, so a handler finds its own request in requests(). It also
    // means wait_for_requests() can return before the answer has been sent.
    server.record(record);
    const ScriptedResponse answer = server.choose_response(record);

    if (answer.delay > std::chrono::milliseconds::zero()) {
      // A timer rather than a sleep: the thread goes on serving other connections during the
      // delay.
      asio::steady_timer timer(socket.get_executor(), answer.delay);
      co_await timer.async_wait(use_tuple);
    }
    boost::system::error_code ignored;
    switch (answer.action) {
      case ScriptedResponse::Action::silence: {
        // Hold the connection open without a word; stopping the server ends the wait.
        asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
        co_await forever.async_wait(use_tuple);
        co_return;
      }
      case ScriptedResponse::Action::close_without_answer:
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      case ScriptedResponse::Action::answer:
        break;
    }

    Response response = build_response(answer, request);
    const bool keep_alive = response.keep_alive();
    auto [write_error, sent] = co_await http::async_write(socket, response, use_tuple);
    if (write_error || !keep_alive) {
      // Only the sending side is shut down, so the client can read the answer to its end and then
      // sees end of file; the socket closes as the coroutine ends.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// --- The server ----------------------------------------------------------------------------

HttpServer::HttpServer() : HttpServer(0) {}

HttpServer::HttpServer(uint16_t fixed_port) : HttpServer(fixed_port, nullptr) {}

// Each step runs only if those before it succeeded, so `error` keeps the first failure. With
// `failure` given, a failed constructor returns normally with no thread and no port, and the
// caller must discard the object.
HttpServer::HttpServer(uint16_t fixed_port, std::string* failure) : engine_(std::make_unique<Engine>()) {
  boost::system::error_code error;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), fixed_port);
  engine_->acceptor.open(loopback.protocol(), error);
  // A fixed port is taken again by the next test at once; earlier connections may linger.
  if (!error && fixed_port != 0) engine_->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) engine_->acceptor.bind(loopback, error);
  if (!error) engine_->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    const std::string why = "cannot listen on 127.0.0.1" +
                            (fixed_port != 0 ? ":" + std::to_string(fixed_port) : std::string()) + ": " +
                            error.message();
    // A test program has no use for a server it cannot reach.
    if (failure == nullptr) {
      std::fprintf(stderr, "test HTTP server: %s\n", why.c_str());
      std::abort();
    }
    *failure = why;
    return;
  }
  // With port 0 the system picks a free port at bind, so the real number is known only now.
  port_ = engine_->acceptor.local_endpoint().port();
  // The loop is spawned before the thread starts: run() returns at once when the context has no
  // work.
  asio::co_spawn(engine_->context, Engine::accept_loop(*this, engine_->acceptor), asio::detached);
  engine_->thread = std::thread([context = &engine_->context] { context->run(); });
  register_pausable_fake(*this);
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::listen_on(uint16_t fixed_port) {
  // An empty text means success. A server that failed is destroyed on return, which stop() allows
  // for by checking that there is a thread to join.
  std::string failure;
  std::unique_ptr<HttpServer> server(new HttpServer(fixed_port, &failure));
  if (!failure.empty()) return std::unexpected(failure);
  return server;
}

HttpServer::~HttpServer() {
  unregister_pausable_fake(*this);
  stop();
}

// The port stays known after stop(), so the URL does not change; a test can use it to reach a
// server that is gone.
std::string HttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// The context keeps every suspended connection and pending timer while no thread runs it; a stopped
// context runs them again once restarted.
// Called on the test's thread, as stop() is, and never beside it; the serving thread's handlers take
// mutex_, so it is not held while that thread is joined.
void HttpServer::pause() {
  Engine* engine = nullptr;
  {
    std::lock_guard lock(mutex_);
    engine = engine_.get();
  }
  // A joinable thread is the sign of a running server: a second pause(), or one after stop(), does
  // nothing, and resume() makes the opposite check.
  if (engine == nullptr || !engine->thread.joinable()) return;
  // The handler now running finishes before join returns. The listening socket stays open, so
  // clients can still connect while paused but get no answer until resume().
  engine->context.stop();
  engine->thread.join();
}

void HttpServer::resume() {
  Engine* engine = nullptr;
  {
    std::lock_guard lock(mutex_);
    engine = engine_.get();
  }
  if (engine == nullptr || engine->thread.joinable()) return;
  // Without restart() the new thread's run() would return at once, as the context is still marked
  // stopped.
  engine->context.restart();
  engine->thread = std::thread([context = &engine->context] { context->run(); });
}

void HttpServer::stop() {
  std::unique_ptr<Engine> engine;
  {
    std::lock_guard lock(mutex_);
    // Taking the engine out under the lock makes a second stop() a no-op and lets the join below
    // run without mutex_, which the serving thread may need to finish its handler.
    engine.swap(engine_);
  }
  if (!engine) return;
  // The close is posted because the acceptor belongs to the serving thread. The context may stop
  // before reaching it; the acceptor is then closed when the engine is destroyed.
  asio::post(engine->context, [acceptor = &engine->acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
  engine->context.stop();
  if (engine->thread.joinable()) engine->thread.join();
  // Destroying the context ends the suspended connections and closes their sockets, so clients
  // waiting on a silent connection see it close.
  engine.reset();
}

// The caller must hold mutex_ and finish with the reference before letting go. Method, path and
// match together identify a route, so a queue, a default and a handler set for the same three
// share one.
HttpServer::Route& HttpServer::route_for(std::string method, std::string path, PathMatch match) {
  for (auto& route : routes_) {
    if (route.method == method && route.path == path && route.match == match) return route;
  }
  Route& route = routes_.emplace_back();
  route.method = std::move(method);
  route.path = std::move(path);
  route.match = match;
  return route;
}

// Queued answers are used once each, in the order added, and go before the route's handler and
// default.
void HttpServer::enqueue(std::string method, std::string path, ScriptedResponse response,
                         PathMatch match) {
  std::lock_guard lock(mutex_);
  route_for(std::move(method), std::move(path), match).queue.push_back(std::move(response));
}

// Used for as long as the queue is empty and no handler is set; a handler on the same route hides
// it.
void HttpServer::set_default(std::string method, std::string path, ScriptedResponse response,
                             PathMatch match) {
  std::lock_guard lock(mutex_);
  route_for(std::move(method), std::move(path), match).fallback = std::move(response);
}

// The handler runs on the serving thread, so whatever it shares with the test needs its own
// guarding.
void HttpServer::set_handler(std::string method, std::string path, Handler handler,
                             PathMatch match) {
  std::lock_guard lock(mutex_);
  route_for(std::move(method), std::move(path), match).handler = std::move(handler);
}

void HttpServer::set_fallback(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(response);
}

ScriptedResponse HttpServer::choose_response(const RecordedHttpRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    Route* best = nullptr;
    for (auto& route : routes_) {
      if (!route.method.empty() && route.method != request.method) continue;
      if (!path_matches(route.path, route.match, request.path)) continue;
      if (best == nullptr) {
        best = &route;
        continue;
      }
      // An exact path beats a prefix, even one that names the method; then the longer prefix wins,
      // so "/api/logs" beats "/api". For the same pattern a named method beats the empty one,
      // which stands for any. On a tie the route added first stays.
      const bool exact_beats = route.match == PathMatch::exact && best->match == PathMatch::prefix;
      const bool longer_prefix = route.match == best->match && route.path.size() > best->path.size();
      const bool same_pattern_specific_method = route.match == best->match &&
                                                route.path == best->path && best->method.empty();
      if (exact_beats || longer_prefix || same_pattern_specific_method) best = &route;
    }
    // The route is settled before its contents are looked at: an exact route whose queue has run
    // out, with no handler or default, gets the server-wide fallback and not the answer of a
    // broader prefix.
    if (best == nullptr) return fallback_;
    if (!best->queue.empty()) {
      ScriptedResponse next = std::move(best->queue.front());
      best->queue.erase(best->queue.begin());
      return next;
    }
    if (!best->handler) return best->fallback.value_or(fallback_);
    // Copied because the test may replace the route's handler once the lock is released.
    handler = best->handler;
  }
  // Outside the lock: a handler may look at the recorded requests (this one included).
  return handler(request);
}

void HttpServer::record(RecordedHttpRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  recorded_.notify_all();
}

std::vector<RecordedHttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Counts all requests since the start or the last clear_requests(), not just new ones, so it
// returns true at once when enough are already there. False means the timeout passed first.
bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Only the records go; routes and answers still queued stay as they are.
void HttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace quelby::testing
