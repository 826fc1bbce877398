/*
 * Starts HttpServer instances on loopback ports and checks what a plain Beast client sees of them:
 * which scripted answer comes, what gets recorded, and how silence, closing and byte ranges look
 * on the wire. A call goes out on a fresh connection, runs to its end on the calling thread and
 * leaves an Outcome. Tests that need a request still pending make it from a second thread, wait
 * until the server has recorded it, and only then go on. They destroy the server before joining
 * that thread, since the silent request ends through the server's end.
 */
#include "testing/http_server.hpp"
#include "testing/eventually.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <thread>

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr auto patience = quelby::testing::eventually_limit;

// The starting kind is closed, so a failed connect, a failed write and any read error but a
// timeout all end as closed, with status 0 and an empty body.
struct Outcome {
  enum class Kind { answered, closed, timed_out } kind = Kind::closed;
  int status = 0;
  http::fields headers;
  std::string body{};
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  HeaderList headers{};
  std::string body{};
  std::chrono::milliseconds timeout = patience;
};

// The call is taken by value so that the coroutine's frame owns it across suspensions. The outcome
// is a reference and must outlive the run of the io_context.
asio::awaitable<void> exchange(uint16_t port, Call call, Outcome& outcome) {
  // Errors come back as values in a tuple instead of being thrown, so each step can end the
  // exchange with a plain co_return.
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once, this deadline covers connect, write and read together. Running out during connect or
  // write still counts as closed; only the read reports timed_out.
  stream.expires_after(call.timeout);
  auto [connect_error] = co_await stream.async_connect(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  if (connect_error) co_return;

  http::request<http::string_body> request{http::string_to_verb(call.method), call.target, 11};
  request.set(http::field::host, "127.0.0.1");
  // insert keeps repeated names as separate headers, where set would replace the earlier one.
  for (const auto& [name, value] : call.headers) request.insert(name, value);
  request.body() = call.body;
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  auto [write_error, sent] = co_await http::async_write(stream, request, use_tuple);
  if (write_error) co_return;

  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  auto [read_error, received] = co_await http::async_read(stream, buffer, response, use_tuple);
  // A server that closes without answering gives a different error here, which leaves the outcome
  // as closed.
  if (read_error == beast::error::timeout) {
    outcome.kind = Outcome::Kind::timed_out;
  } else if (!read_error) {
    outcome.kind = Outcome::Kind::answered;
    outcome.status = static_cast<int>(response.result_int());
    outcome.headers = response.base();
    outcome.body = response.body();
  }
}

// One request on a fresh connection, as a plain client would make it.
Outcome fetch(const HttpServer& server, Call call) {
  asio::io_context context;
  Outcome outcome;
  asio::co_spawn(context, exchange(server.port(), std::move(call), outcome), asio::detached);
  // Returns once the coroutine has ended and no work is left, so the outcome is complete when it
  // is read.
  context.run();
  return outcome;
}

Outcome get(const HttpServer& server, std::string target) {
  return fetch(server, Call{.target = std::move(target)});
}

TEST(HttpServer, AnswersFromTheScriptAndRecordsRequests) {
  HttpServer server;
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
  server.enqueue("GET", "/v1/status", ScriptedResponse::text(503, "busy").with_header("Retry-After", "7"));
  server.set_default("GET", "/v1/status", ScriptedResponse::json(200, R"({"ok":true})"));

  // The query takes no part in matching: this request still finds the /v1/status route and uses up
  // its one queued 503, leaving the default for the next two.
  const Outcome first = get(server, "/v1/status?verbose=1");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, "busy");
  EXPECT_EQ(first.headers["Retry-After"], "7");
  for (int i = 0; i < 2; ++i) {
    const Outcome later = get(server, "/v1/status");
    EXPECT_EQ(later.status, 200);
    EXPECT_EQ(later.body, R"({"ok":true})");
    EXPECT_EQ(later.headers["Content-Type"], "application/json");
  }
  EXPECT_EQ(get(server, "/unknown").status, 404);

  const Outcome upload = fetch(server, Call{.method = "POST", .target = "/v1/signals",
                                            .headers = {{"Authorization", "Bearer t0k"}},
                                            .body = "payload"});
  EXPECT_EQ(upload.status, 404);

  // Five requests: one answered 503, two answered 200, then the GET and the POST that got the 404
  // fallback. Unrouted requests are recorded too, which puts the POST at index 4.
  ASSERT_TRUE(server.wait_for_requests(5, patience));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/status?verbose=1");
  EXPECT_EQ(requests[0].path, "/v1/status");
  EXPECT_EQ(requests[4].method, "POST");
  EXPECT_EQ(requests[4].body, "payload");
  EXPECT_EQ(requests[4].header("authorization"), "Bearer t0k");
  EXPECT_EQ(requests[4].header("X-Missing"), std::nullopt);

  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

// The general prefix is registered before the longer one and the exact route, so taking the first
// match would fail. /api/files/special/more misses the exact route and falls back to the longer
// prefix, 202. DELETE /api/files/a fits two prefixes of equal length, and the route naming the
// method is expected to win with 204.
TEST(HttpServer, PicksTheMostSpecificRoute) {
  HttpServer server;
  server.set_default("", "/api/", ScriptedResponse::status_only(201), PathMatch::prefix);
  server.set_default("", "/api/files/", ScriptedResponse::status_only(202), PathMatch::prefix);
  server.set_default("", "/api/files/special", ScriptedResponse::status_only(203));
  server.set_default("DELETE", "/api/files/", ScriptedResponse::status_only(204), PathMatch::prefix);
  server.set_fallback(ScriptedResponse::status_only(410));

  const struct {
    std::string method;
    std::string target;
    int status;
  } cases[] = {
      {"GET", "/api/other", 201},
      {"GET", "/api/files/a", 202},
      {"GET", "/api/files/special", 203},
      {"GET", "/api/files/special?x=1", 203},
      {"GET", "/api/files/special/more", 202},
      {"DELETE", "/api/files/a", 204},
      {"GET", "/elsewhere", 410},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetch(server, Call{.method = c.method, .target = c.target}).status, c.status)
        << c.method << " " << c.target;
  }
}

TEST(HttpServer, HandlerComputesAnswersAfterTheQueueRunsOut) {
  HttpServer server;
  server.enqueue("POST", "/echo", ScriptedResponse::status_only(429));
  // The handler calls back into the server while a request is being answered. The expected "b #2"
  // counts the earlier 429 request and the current one, so a request must be recorded before its
  // handler runs.
  server.set_handler("POST", "/echo", [&server](const RecordedHttpRequest& request) {
    return ScriptedResponse::text(200, request.body + " #" + std::to_string(server.request_count()));
  });
  EXPECT_EQ(fetch(server, Call{.method = "POST", .target = "/echo", .body = "a"}).status, 429);
  const Outcome answer = fetch(server, Call{.method = "POST", .target = "/echo", .body = "b"});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "b #2");
}

TEST(HttpServer, AWaitingAnswerDoesNotHoldUpOtherConnectionsAndADelayedOneArrives) {
  auto server = std::make_unique<HttpServer>();
  // The slow answer waits until the server goes: the fast one is answered while it does, however
  // long the machine takes for either.
  server->set_default("GET", "/slow", ScriptedResponse::silent());
  server->set_default("GET", "/fast", ScriptedResponse::text(200, "quick"));
  server->set_default("GET", "/late", ScriptedResponse::text(200, "late").with_delay(100ms));

  std::atomic<bool> slow_done{false};
  Outcome slow;
  std::thread slow_client([&] {
    slow = get(*server, "/slow");
    slow_done = true;
  });
  // Once the request is recorded, the slow client has already read the port and is waiting on its
  // connection, so the thread no longer uses the server object that is reset below.
  ASSERT_TRUE(server->wait_for_requests(1, patience));
  const Outcome fast = get(*server, "/fast");
  EXPECT_EQ(fast.body, "quick");
  EXPECT_FALSE(slow_done.load());
  // A delayed answer comes whole.
  const Outcome late = get(*server, "/late");
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "late");
  EXPECT_FALSE(slow_done.load());
  // The reset must precede the join, as the slow client gets no answer and would otherwise wait
  // out its whole timeout. The slow outcome is read only after the join, which makes the
  // unsynchronised access sound.
  server.reset();
  slow_client.join();
  EXPECT_EQ(slow.kind, Outcome::Kind::closed);
}

TEST(HttpServer, SilenceAndClosedConnections) {
  auto server = std::make_unique<HttpServer>();
  server->set_default("GET", "/hang", ScriptedResponse::silent());
  server->set_default("GET", "/drop", ScriptedResponse::close_connection());

  EXPECT_EQ(get(*server, "/drop").kind, Outcome::Kind::closed);
  EXPECT_EQ(fetch(*server, Call{.target = "/hang", .timeout = 200ms}).kind,
            Outcome::Kind::timed_out);

  // A client still waiting on a silent connection sees it close when the server goes away.
  Outcome waiting;
  std::thread client([&] { waiting = get(*server, "/hang"); });
  // The third request is the waiting one: /drop and the /hang call that timed out were recorded
  // before it.
  ASSERT_TRUE(server->wait_for_requests(3, patience));
  server.reset();
  client.join();
  EXPECT_EQ(waiting.kind, Outcome::Kind::closed);
}

TEST(HttpServer, ServesByteRangesOfABlob) {
  HttpServer server;
  server.set_default("GET", "/blob", ScriptedResponse::blob("0123456789"));

  // The blob has ten bytes, offsets 0 to 9. An end past the last byte is cut back, so 8-20 yields
  // 8-9, while a start at 10 is already outside and gives 416. The suffix form -3 and the unit
  // items are ignored, and the whole body comes with 200.
  const struct {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"", 200, "", "0123456789"},
      {"bytes=4-", 206, "bytes 4-9/10", "456789"},
      {"bytes=2-5", 206, "bytes 2-5/10", "2345"},
      {"bytes=8-20", 206, "bytes 8-9/10", "89"},
      {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-3", 200, "", "0123456789"},
      {"items=1-", 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    Call call{.target = "/blob"};
    if (!c.range.empty()) call.headers.emplace_back("Range", c.range);
    const Outcome answer = fetch(server, call);
    EXPECT_EQ(answer.status, c.status) << c.range;
    // Looking up an absent header yields an empty string, so the rows with an empty content_range
    // check that no range was reported.
    EXPECT_EQ(answer.headers["Content-Range"], c.content_range) << c.range;
    EXPECT_EQ(answer.body, c.body) << c.range;
    EXPECT_EQ(answer.headers["Accept-Ranges"], "bytes") << c.range;
  }
}

}  // namespace
}  // namespace quelby::testing
