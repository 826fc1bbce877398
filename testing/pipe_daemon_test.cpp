#include "testing/bounded_wait.hpp"
#include "testing/pipe_daemon.hpp"

#include <gtest/gtest.h>

#include <future>

#include "platform/accounts.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/eventually.hpp"

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

using namespace std::chrono_literals;
using platform::win_error::pipe_busy;

constexpr auto generous = quelby::testing::eventually_limit;

std::string request_text(std::string_view method, std::string_view path, std::string_view body) {
  return std::string(method) + " " + std::string(path) +
         " HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// One request over its own connection, as the daemon's clients make it; the whole answer.
std::string exchange(const std::string& pipe, const std::string& request) {
  auto connection = platform::connect_pipe(pipe, generous);
  EXPECT_TRUE(connection) << connection.error().text();
  if (!connection) return "<no connection>";
  EXPECT_TRUE(connection->write_all(request));
  return connection->read_to_end().value_or("<read failed>");
}

class PipeDaemonTest : public MachineRootTest {};

TEST_F(PipeDaemonTest, RecordsTheRequestAndAnswersAsScripted) {
  auto daemon = PipeDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  std::string answer = http_answer(201, R"({"id":"h-1"})", "Created", {{"X-Trace", "7"}});
  (*daemon)->set_answer(answer);

  std::string body = R"({"name":"Zoë"})";
  EXPECT_EQ(exchange("quelby-host-daemon", request_text("POST", "/v1/enroll?x=1", body)), answer);
  EXPECT_EQ(answer, "HTTP/1.0 201 Created\r\nX-Trace: 7\r\nContent-Length: 12\r\n\r\n{\"id\":\"h-1\"}");

  auto requests = (*daemon)->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/enroll?x=1");
  EXPECT_EQ(request.version, "HTTP/1.0");
  EXPECT_EQ(request.header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.headers.front().first, "Host");
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.raw, request_text("POST", "/v1/enroll?x=1", body));
}

TEST_F(PipeDaemonTest, HandlerAnswersEachRequestOnItsOwn) {
  auto daemon = PipeDaemon::start();
  ASSERT_TRUE(daemon);
  (*daemon)->set_handler([](const RecordedRequest& request) {
    return request.path == "/healthz" ? http_answer(200, "up") : http_answer(404, "", "Not Found");
  });
  EXPECT_EQ(exchange("quelby-host-daemon", request_text("GET", "/healthz", "")),
            "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nup");
  EXPECT_EQ(exchange("quelby-host-daemon", request_text("GET", "/nothing", "")),
            "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ((*daemon)->requests().size(), 2u);
}

TEST_F(PipeDaemonTest, HeldInstancesMakeClientsBusyUntilReleased) {
  auto daemon = PipeDaemon::start({.max_instances = 2});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE((*daemon)->hold_all_instances());
  auto busy = platform::try_connect_pipe("quelby-host-daemon");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, pipe_busy);

  // A client that keeps retrying gets through once the instances are released.
  auto waiting = std::async(std::launch::async,
                            [] { return exchange("quelby-host-daemon", request_text("GET", "/healthz", "")); });
  (*daemon)->release_instances();
  EXPECT_EQ(quelby::testing::value_within(waiting, "the retrying client's answer"), http_answer(200, R"({"ok":true})"));

  EXPECT_EQ((*daemon)->requests().size(), 1u);  // the holders sent nothing
}

TEST_F(PipeDaemonTest, SilentDaemonHoldsTheConnectionUntilStopped) {
  auto daemon = PipeDaemon::start();
  ASSERT_TRUE(daemon);
  (*daemon)->set_mode(PipeDaemon::Mode::silent);
  auto connection = platform::connect_pipe("quelby-host-daemon", generous);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->write_all(request_text("GET", "/slow", "")));
  ASSERT_TRUE((*daemon)->wait_for_requests(1, generous));

  ASSERT_TRUE(connection->set_timeouts(30ms, 0ms));
  char byte;
  EXPECT_EQ(connection->read_some(std::span<char>(&byte, 1)).error().code, platform::win_error::timeout);

  (*daemon)->stop();
  ASSERT_TRUE(connection->set_timeouts(0ms, 0ms));
  EXPECT_EQ(connection->read_to_end().value_or("?"), "");
  EXPECT_EQ(platform::try_connect_pipe("quelby-host-daemon").error().code, platform::win_error::file_not_found);
}

TEST_F(PipeDaemonTest, CloseMidAnswerSendsHalfTheAnswer) {
  auto daemon = PipeDaemon::start();
  ASSERT_TRUE(daemon);
  (*daemon)->set_mode(PipeDaemon::Mode::close_mid_answer);
  (*daemon)->set_answer("0123456789");
  EXPECT_EQ(exchange("quelby-host-daemon", request_text("GET", "/x", "")), "01234");
}

TEST_F(PipeDaemonTest, ForeignOwnerServesAndRecordsFromAnotherAccount) {
  auto daemon = PipeDaemon::start({.foreign_owner = true, .answer = http_answer(200, "foreign")});
  ASSERT_TRUE(daemon) << daemon.error();
  auto connection = platform::connect_pipe("quelby-host-daemon", generous);
  ASSERT_TRUE(connection);
  EXPECT_EQ(platform::handle_owner_sid(*connection).value_or("?"), platform::sid_for_uid(65534));
  ASSERT_TRUE(connection->write_all(request_text("POST", "/v1/signals", "{}")));
  EXPECT_EQ(connection->read_to_end().value_or("?"), http_answer(200, "foreign"));
  ASSERT_TRUE((*daemon)->wait_for_requests(1, generous));
  EXPECT_EQ((*daemon)->requests()[0].path, "/v1/signals");
  EXPECT_EQ((*daemon)->requests()[0].body, "{}");
}

TEST(ParseRequest, ToleratesPartialRequests) {
  auto partial = parse_request("GET /half");
  EXPECT_EQ(partial.method, "GET");
  EXPECT_EQ(partial.path, "/half");
  EXPECT_TRUE(partial.headers.empty());
  EXPECT_EQ(partial.body, "");
}

}  // namespace
}  // namespace quelby::testing
