#include "testing/paused_fakes.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/test_fork.hpp"

namespace quelby::testing {
namespace {

// A blocking loopback connection for one side of a fork: plain calls, no thread, so a forked child
// can use it as well as the test.
class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const timeval patience{static_cast<time_t>(eventually_limit.count() / 1000), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ask(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return fd_ >= 0 && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  // The body of the next answer, when it came whole with status 200 ("" otherwise).
  std::string answer() {
    std::string got;
    char buffer[512];
    for (;;) {
      const auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto length_at = got.find("Content-Length: ");
        if (length_at != std::string::npos && length_at < head_end) {
          const std::size_t length = std::stoul(got.substr(length_at + 16));
          if (got.size() >= head_end + 4 + length)
            return got.starts_with("HTTP/1.1 200") ? got.substr(head_end + 4, length) : std::string();
        }
      }
      const ssize_t n = fd_ < 0 ? -1 : ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

std::vector<std::string> paths(const HttpServer& server) {
  std::vector<std::string> seen;
  for (const auto& request : server.requests()) seen.push_back(request.path);
  std::sort(seen.begin(), seen.end());
  return seen;
}

// A server that answers every path, and a connection it has served once before the pause.
class PausedFakes : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_default("GET", "/", ScriptedResponse::text(200, "served"), PathMatch::prefix);
    ASSERT_TRUE(kept.ask("/before"));
    ASSERT_EQ(kept.answer(), "served");
  }
  HttpServer server;
  Connection kept{server.port()};
};

TEST_F(PausedFakes, APausedServerKeepsItsConnectionsAndServesWhatWaitedOnceResumed) {
  Connection later(server.port());
  {
    FakesPaused paused;
    EXPECT_EQ(paused.count(), 1u);
    EXPECT_TRUE(other_threads_of_this_process().size() == threads_before_the_tests().size())
        << "the server's thread runs on while it is paused";
    // Asked while no thread serves: on a connection taken before, and on one still in the backlog.
    ASSERT_TRUE(kept.ask("/kept-while-paused"));
    ASSERT_TRUE(later.ask("/new-while-paused"));
  }
  EXPECT_EQ(kept.answer(), "served");
  EXPECT_EQ(later.answer(), "served");
  EXPECT_EQ(paths(server), (std::vector<std::string>{"/before", "/kept-while-paused", "/new-while-paused"}));
}

TEST_F(PausedFakes, AServerPausedAcrossAForkRecordsWhatBothSidesAsked) {
  const pid_t child = fork_test_child(ChildRuns::test_code_with_fakes_paused);
  ASSERT_GE(child, 0) << "no child: " << std::strerror(errno);
  if (child == 0) {
    Connection own(server.port());
    ::_exit(own.ask("/child") && own.answer() == "served" ? 0 : 1);
  }
  // Resumed at once in the parent: the parent's connection and the child's are both served.
  ASSERT_TRUE(kept.ask("/after"));
  EXPECT_EQ(kept.answer(), "served");
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's request was not answered";
  EXPECT_EQ(paths(server), (std::vector<std::string>{"/after", "/before", "/child"}));
}

}  // namespace
}  // namespace quelby::testing
