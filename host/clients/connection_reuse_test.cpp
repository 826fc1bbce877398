#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/clients/coordinator.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/ready_within.hpp"

namespace quelby::clients {
namespace {

// A loopback HTTP/1.1 server that keeps its connections open between answers and counts them, so
// a test can see how many connections its requests took. It can drop every open connection (the
// way a server ends idle ones), or drop the next request that arrives on a connection that has
// answered before, unanswered (the way a connection dies just as a request is sent on it).
class CountingServer {
 public:
  CountingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingServer() {
    stopping_ = true;
    poke();
    thread_.join();
    for (auto& [fd, _] : connections_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return accepted_.load(); }
  int answers() const { return answered_.load(); }
  void drop_open_connections() {
    drop_all_ = true;
    poke();
    while (drop_all_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void drop_next_request_on_a_used_connection() { drop_next_ = true; }
  // After each answer, bytes nobody asked for: a whole second answer, as a hostile server would
  // send to have it taken for the answer to the next request on the connection. Sent with the
  // answer, or `later` after it, once the client has read the answer and left the connection idle.
  void answer_twice(std::chrono::milliseconds later = std::chrono::milliseconds(0)) {
    answer_twice_later_ = later;
    answer_twice_ = true;
  }
  // How many of those second answers sent later are done with: sent, or dropped with their
  // connection when the client had closed it first.
  int late_answers_done() const { return late_done_.load(); }
  // The request heads received, in order.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  struct Connection {
    std::string received;
    int answered = 0;
  };

  void poke() { (void)!::write(wake_[1], "x", 1); }

  void serve() {
    while (!stopping_) {
      if (drop_all_) {
        for (auto& [fd, _] : connections_) ::close(fd);
        connections_.clear();
        drop_all_ = false;
      }
      send_due_late_answers();
      std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto& [fd, _] : connections_) fds.push_back({fd, POLLIN, 0});
      int wait = -1;
      if (!late_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(late_.front().first - std::chrono::steady_clock::now());
        wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      if (::poll(fds.data(), fds.size(), wait) < 0) continue;
      if (fds[1].revents) {
        char drained[64];
        (void)!::read(wake_[0], drained, sizeof drained);
      }
      if (fds[0].revents & POLLIN) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          connections_[fd] = {};
          ++accepted_;
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents) read_from(fds[i].fd);
      }
    }
  }

  void read_from(int fd) {
    auto& connection = connections_[fd];
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
      ::close(fd);
      connections_.erase(fd);
      return;
    }
    connection.received.append(buffer, static_cast<std::size_t>(got));
    for (auto end = connection.received.find("\r\n\r\n"); end != std::string::npos;
         end = connection.received.find("\r\n\r\n")) {
      // A request with a body is taken once all of it is here (the client names its length).
      const std::string head = connection.received.substr(0, end);
      const auto length_at = head.find("Content-Length: ");
      const std::size_t body_length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
      if (connection.received.size() < end + 4 + body_length) break;
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      connection.received.erase(0, end + 4 + body_length);
      if (connection.answered > 0 && drop_next_.exchange(false)) {
        ::close(fd);
        connections_.erase(fd);
        return;
      }
      const std::string body = R"({"n":)" + std::to_string(++answered_) + "}";
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
      if (answer_twice_ && answer_twice_later_.count() > 0) {
        late_.emplace_back(std::chrono::steady_clock::now() + answer_twice_later_, fd);
      } else if (answer_twice_) {
        answer += second_answer;
      }
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ++connection.answered;
    }
  }

  void send_due_late_answers() {
    while (!late_.empty() && late_.front().first <= std::chrono::steady_clock::now()) {
      const int fd = late_.front().second;
      late_.erase(late_.begin());
      if (connections_.count(fd) != 0) (void)!::send(fd, second_answer.data(), second_answer.size(), MSG_NOSIGNAL);
      ++late_done_;
    }
  }

  static constexpr std::string_view second_answer = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"n\":\"evil\"}";
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::map<int, Connection> connections_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> drop_all_{false};
  std::atomic<bool> drop_next_{false};
  std::atomic<bool> answer_twice_{false};
  std::chrono::milliseconds answer_twice_later_{0};
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> late_;  // in the order they are due
  std::atomic<int> late_done_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::atomic<int> accepted_{0};
  std::atomic<int> answered_{0};
};

class ConnectionReuseTest : public testing::MachineRootTest {
 protected:
  static std::string get(const std::string& url, const std::string& method = "GET") {
    HttpRequest request;
    request.url = url;
    request.method = method;
    if (method != "GET") request.body = R"({"a":1})";
    request.bearer = "tok";
    auto answer = coordinator_client().send(request);
    if (!answer) return "failed: " + answer.error().description;
    return std::to_string(answer->status) + " " + answer->body;
  }
};

TEST_F(ConnectionReuseTest, RequestsInTheScopeShareOneConnectionAndOthersOpenTheirOwn) {
  CountingServer server;
  {
    ScopedConnectionReuse reuse;
    EXPECT_EQ(get(server.base() + "/a"), R"(200 {"n":1})");
    EXPECT_EQ(get(server.base() + "/b"), R"(200 {"n":2})");
  }
  // A later scope (the next status) takes the connection that was kept.
  {
    ScopedConnectionReuse reuse;
    EXPECT_EQ(get(server.base() + "/c"), R"(200 {"n":3})");
  }
  EXPECT_EQ(server.connections(), 1);
  // Outside a scope every request opens and closes its own.
  EXPECT_EQ(get(server.base() + "/d"), R"(200 {"n":4})");
  EXPECT_EQ(get(server.base() + "/e"), R"(200 {"n":5})");
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(ConnectionReuseTest, AKeptConnectionTheServerClosedIsOpenedAgain) {
  CountingServer server;
  ScopedConnectionReuse reuse;
  EXPECT_EQ(get(server.base() + "/a"), R"(200 {"n":1})");
  // Closed while idle, as a server ends connections nobody used for a while.
  server.drop_open_connections();
  EXPECT_EQ(get(server.base() + "/b"), R"(200 {"n":2})");
  EXPECT_EQ(get(server.base() + "/c"), R"(200 {"n":3})");
  // The new connection is the one kept from then on.
  EXPECT_EQ(server.connections(), 2);
  // Closed just as the next request arrives on it, before any answer: sent again on a new one.
  server.drop_next_request_on_a_used_connection();
  EXPECT_EQ(get(server.base() + "/d"), R"(200 {"n":4})");
  EXPECT_EQ(get(server.base() + "/e"), R"(200 {"n":5})");
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.answers(), 5);
}

// The descriptors of this process connected to `port` on the loopback.
std::vector<int> sockets_connected_to(std::uint16_t port) {
  std::vector<int> found;
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) == port) found.push_back(fd);
  }
  return found;
}

std::uint16_t port_of(const CountingServer& server) {
  return static_cast<std::uint16_t>(std::stoi(server.base().substr(server.base().rfind(':') + 1)));
}

TEST_F(ConnectionReuseTest, BytesWaitingOnAKeptConnectionAreNeverTakenForTheNextAnswer) {
  struct Case {
    const char* name;
    std::chrono::milliseconds later;
    const char* method;
  };
  for (const Case& c : {Case{"sent with the answer", std::chrono::milliseconds(0), "GET"},
                        Case{"sent 200 ms after the answer", std::chrono::milliseconds(200), "GET"},
                        Case{"sent 200 ms after the answer to a request with a body", std::chrono::milliseconds(200), "POST"}}) {
    SCOPED_TRACE(c.name);
    CountingServer server;
    server.answer_twice(c.later);
    ScopedConnectionReuse reuse;
    for (int n = 1; n <= 3; ++n) {
      EXPECT_EQ(get(server.base() + "/a", c.method), "200 {\"n\":" + std::to_string(n) + "}");
      if (c.later.count() == 0) continue;
      // The next request goes out only once the late bytes wait on the idle connection.
      ASSERT_TRUE(quelby::testing::eventually([&] { return server.late_answers_done() >= n; },
                                              quelby::testing::eventually_limit, std::chrono::milliseconds(5)));
      const auto kept = sockets_connected_to(port_of(server));
      ASSERT_EQ(kept.size(), 1u);
      ASSERT_TRUE(quelby::testing::ready_within(kept[0])) << "the late bytes never reached the kept connection";
    }
    // A connection that holds unasked-for bytes is not used again, and is closed.
    EXPECT_EQ(server.connections(), 3);
    EXPECT_EQ(server.answers(), 3);
    EXPECT_LE(sockets_connected_to(port_of(server)).size(), 1u);
    // Each request went out once: none was sent on a connection given up.
    EXPECT_EQ(server.heads().size(), 3u);
  }
}

TEST_F(ConnectionReuseTest, AKeptHandleCarriesNothingOfTheLastRequestToTheNext) {
  CountingServer first, second;
  ScopedConnectionReuse reuse;
  HttpRequest request;
  request.url = first.base() + "/a";
  request.bearer = "tok_secret";
  request.headers = {{"X-Extra", "one"}};
  ASSERT_TRUE(coordinator_client().send(request));
  request = HttpRequest{};
  request.url = second.base() + "/b";
  ASSERT_TRUE(coordinator_client().send(request));
  ASSERT_EQ(second.heads().size(), 1u);
  EXPECT_EQ(second.heads()[0].find("tok_secret"), std::string::npos) << second.heads()[0];
  EXPECT_EQ(second.heads()[0].find("X-Extra"), std::string::npos) << second.heads()[0];
  EXPECT_EQ(second.heads()[0].find("Authorization"), std::string::npos) << second.heads()[0];
  EXPECT_NE(first.heads()[0].find("Bearer tok_secret"), std::string::npos) << first.heads()[0];
}

TEST_F(ConnectionReuseTest, ScopesNestAndEndWithTheirThread) {
  CountingServer server;
  {
    ScopedConnectionReuse outer;
    {
      ScopedConnectionReuse inner;
    }
    // The inner scope's end leaves the outer one in force.
    EXPECT_EQ(get(server.base() + "/a"), R"(200 {"n":1})");
    EXPECT_EQ(get(server.base() + "/b"), R"(200 {"n":2})");
    EXPECT_EQ(server.connections(), 1);
    // Another thread is outside the scope.
    std::string other;
    std::thread([&] { other = get(server.base() + "/c"); }).join();
    EXPECT_EQ(other, R"(200 {"n":3})");
    EXPECT_EQ(server.connections(), 2);
  }
  EXPECT_EQ(get(server.base() + "/d"), R"(200 {"n":4})");
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(ConnectionReuseTest, AKeptConnectionIsNotInheritedByStartedPrograms) {
  CountingServer server;
  ScopedConnectionReuse reuse;
  EXPECT_EQ(get(server.base() + "/a"), R"(200 {"n":1})");
  // Every descriptor of this process that is a connected TCP socket to the server must close on exec.
  const auto kept = sockets_connected_to(port_of(server));
  for (int fd : kept) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  EXPECT_EQ(kept.size(), 1u);
}

// The sockets a started program holds, as it sees them itself.
int sockets_a_started_program_holds() {
  FILE* listing = ::popen("ls -l /proc/self/fd", "r");
  if (!listing) return -1;
  int sockets = 0;
  char line[512];
  while (std::fgets(line, sizeof line, listing)) {
    if (std::strstr(line, "socket:")) ++sockets;
  }
  ::pclose(listing);
  return sockets;
}

// Before this program sent any request (whatever it was itself given by whoever started it).
const int sockets_held_at_start = sockets_a_started_program_holds();

TEST_F(ConnectionReuseTest, NothingKeptBetweenRequestsIsInheritedByStartedPrograms) {
  CountingServer server;
  ASSERT_GE(sockets_held_at_start, 0);
  {
    ScopedConnectionReuse reuse;
    EXPECT_EQ(get(server.base() + "/a"), R"(200 {"n":1})");
  }
  // The connection stays open for the next status, and neither it nor anything else the client
  // keeps for it (its own wake-up sockets among them) reaches a program started meanwhile.
  EXPECT_EQ(sockets_a_started_program_holds(), sockets_held_at_start);
  {
    ScopedConnectionReuse reuse;
    EXPECT_EQ(get(server.base() + "/b"), R"(200 {"n":2})");
  }
  EXPECT_EQ(server.connections(), 1);
}

// A request's own check of the connection is asked once it stands, before a byte of the request
// is written, on a new connection and on a kept one alike: a connection it refuses is sent nothing
// and the exchange fails as a connection that could not be made, and the ends it is shown are the
// connection's.
TEST_F(ConnectionReuseTest, AConnectionTheRequestsCheckRefusesIsSentNothing) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "a kept connection" : "a new connection");
    CountingServer server;
    std::optional<ScopedConnectionReuse> reuse;
    if (kept) {
      reuse.emplace();
      ASSERT_EQ(get(server.base() + "/a"), R"(200 {"n":1})");
    }
    const std::size_t heads_before = server.heads().size();
    std::vector<ConnectionEnds> shown;
    HttpRequest request;
    request.method = "POST";
    request.url = server.base() + "/secret";
    request.headers.emplace_back("X-Secret", "held");
    request.body = R"({"a":1})";
    request.admit_connection = [&](const ConnectionEnds& ends) {
      shown.push_back(ends);
      return false;
    };
    auto refused = coordinator_client().send(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, foundation::HttpFailureKind::connect);
    EXPECT_EQ(refused.error().description, "the other end of the connection was refused (" + server.base() + ")");
    EXPECT_EQ(server.heads().size(), heads_before) << "a request went out on a connection its check refused";
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].server_address, "127.0.0.1");
    EXPECT_EQ(shown[0].server_port, std::stoi(server.base().substr(server.base().rfind(':') + 1)));
    EXPECT_EQ(shown[0].local_address, "127.0.0.1");
    EXPECT_GT(shown[0].local_port, 0);
    // A connection the check admits is written on as before.
    request.admit_connection = [](const ConnectionEnds&) { return true; };
    auto admitted = coordinator_client().send(request);
    ASSERT_TRUE(admitted) << admitted.error().description;
    EXPECT_EQ(admitted->status, 200);
    EXPECT_EQ(server.heads().size(), heads_before + 1);
  }
}

}  // namespace
}  // namespace quelby::clients
