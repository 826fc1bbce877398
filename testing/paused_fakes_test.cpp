/*
 * Runs one test body against four fake servers to check that a fork taken while their threads are
 * paused loses no request on either side. Each starter wraps its server in a ServedFake, whose
 * closures open a blocking Connection and read back the recorded paths. The test asks before the
 * pause, during it, then from a forked child and from the parent, and finally compares the whole
 * record. Connections must be opened before the pause, because a TLS handshake needs the fake's
 * threads to answer.
 */
#include "testing/paused_fakes.hpp"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/pipe.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/streaming_http_server.hpp"
#include "testing/test_fork.hpp"
#include "testing/tls_front.hpp"

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

// A blocking connection for one side of a fork: plain calls, no thread, so a forked child can use
// it as well as the test. Over TLS when given a client context.
class Connection {
 public:
  // Takes ownership of the descriptor. A negative one, or a failed handshake, leaves a closed
  // connection on which ask() gives false and answer() gives "", so callers need no check of their
  // own.
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (fd_ < 0) return;
    // Set before SSL_connect, so it bounds the handshake as well as later reads. The division
    // drops any remainder, and a zero timeval would mean no timeout at all.
    const timeval patience{static_cast<time_t>(eventually_limit.count() / 1000), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (tls == nullptr) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) close();
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ask(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd_ < 0) return false;
    const auto size = static_cast<ssize_t>(request.size());
    return ssl_ != nullptr ? SSL_write(ssl_, request.data(), static_cast<int>(size)) == size
                           : ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == size;
  }
  // The body of the next answer, when it came whole with status 200 ("" otherwise).
  std::string answer() {
    // Bytes read past the body go with this local, so a connection must have one answer read
    // before the next request is sent on it.
    std::string got;
    char buffer[512];
    for (;;) {
      const auto head_end = got.find("\r\n\r\n");
      const auto length_at = got.find("Content-Length: ");
      if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end) {
        // "Content-Length: " is 16 characters long, and stoul stops at the line's end. For
        // "served" the length is 6, so the answer is whole once head_end + 4 + 6 bytes are in.
        const std::size_t length = std::stoul(got.substr(length_at + 16));
        if (got.size() >= head_end + 4 + length)
          return got.starts_with("HTTP/1.1 200") || got.starts_with("HTTP/1.0 200") ? got.substr(head_end + 4, length)
                                                                                    : std::string();
      }
      ssize_t n = -1;
      if (fd_ >= 0) n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR && ssl_ == nullptr) continue;
      // A timeout, a closed connection and an error all end here, and the test sees the same "" as
      // for a status other than 200.
      if (n <= 0) return {};
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  // Can run twice, from a failed handshake and then the destructor, so both members are reset.
  // SSL_free leaves a descriptor given by SSL_set_fd open, hence the separate close.
  void close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// A fake as the tests below reach it: a connection to it, and the paths it recorded.
struct ServedFake {
  std::function<std::unique_ptr<Connection>()> connect;
  std::function<std::vector<std::string>()> paths;
  // Whether it serves more than one request a connection, so that one taken before the pause is
  // served after it.
  bool keeps_connections = false;
  // Keeps the servers alive as long as the fake. The HttpServer has to stay first, since tls_front
  // casts the front element back to that type.
  std::vector<std::shared_ptr<void>> held;
  // Why the fake could not be started, when it could not.
  std::string failure{};
};

template <typename Requests>
std::vector<std::string> sorted_paths(const Requests& requests) {
  std::vector<std::string> seen;
  for (const auto& request : requests) seen.push_back(request.path);
  // Requests from parent and child may be recorded in either order, so sorting makes the
  // comparison stable. Duplicates stay, and a request served twice would show.
  std::sort(seen.begin(), seen.end());
  return seen;
}

ServedFake http_server(const std::filesystem::path&) {
  auto server = std::make_shared<HttpServer>();
  server->set_default("GET", "/", ScriptedResponse::text(200, "served"), PathMatch::prefix);
  return {[server] { return std::make_unique<Connection>(connect_loopback(server->port()), nullptr); },
          [server] { return sorted_paths(server->requests()); }, true, {server}};
}

ServedFake streaming_server(const std::filesystem::path&) {
  auto server = std::make_shared<StreamingHttpServer>([](const StreamedRequest&) { return StreamedReply::json(200, "served"); });
  return {[server] { return std::make_unique<Connection>(connect_loopback(server->port()), nullptr); },
          [server] { return sorted_paths(server->requests()); }, false, {server}};
}

ServedFake tls_front(const std::filesystem::path& folder) {
  // The plain server stays behind the front: paths and keeps_connections still come from it, and
  // only connect is replaced.
  ServedFake fake = http_server(folder);
  std::filesystem::create_directories(folder);
  auto certificates = make_test_certificates(folder);
  if (!certificates) {
    fake.failure = certificates.error();
    return fake;
  }
  auto front = TlsFront::start(*certificates, std::static_pointer_cast<HttpServer>(fake.held.front())->port());
  if (!front) {
    fake.failure = front.error();
    return fake;
  }
  std::shared_ptr<TlsFront> shared = std::move(*front);
  std::shared_ptr<SSL_CTX> client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // Capturing the client context by value keeps it alive for every later connect, which only
  // passes the raw pointer on.
  fake.connect = [shared, client] { return std::make_unique<Connection>(connect_loopback(shared->port()), client.get()); };
  fake.held.push_back(shared);
  return fake;
}

ServedFake pipe_daemon(const std::filesystem::path&) {
  std::shared_ptr<PipeDaemon> daemon = PipeDaemon::start({.answer = http_answer(200, "served")}).value();
  return {[daemon] {
            auto pipe = platform::connect_pipe(daemon->pipe_name(), eventually_limit);
            // Connection closes the descriptor it is given, so it gets a duplicate that outlives
            // the local pipe. A failed connect becomes -1, a closed connection.
            return std::make_unique<Connection>(pipe ? ::dup(pipe->native_handle()) : -1, nullptr);
          },
          [daemon] { return sorted_paths(daemon->requests()); }, false, {daemon}};
}

struct FakeCase {
  const char* name;
  // A function pointer, so that a fake starts inside its own test and not when the cases are
  // registered.
  ServedFake (*start)(const std::filesystem::path& folder);
};

class PausedFakes : public MachineRootTest, public ::testing::WithParamInterface<FakeCase> {};

TEST_P(PausedFakes, AFakePausedAcrossAForkServesWhatWaitedAndRecordsBothSides) {
  ServedFake fake = GetParam().start(root() / "tls");
  ASSERT_EQ(fake.failure, "");
  auto kept = fake.connect();
  ASSERT_TRUE(kept->ask("/before"));
  // Waiting for this answer proves that a thread of the fake has already taken this connection
  // before the pause begins.
  ASSERT_EQ(kept->answer(), "served");
  auto later = fake.connect();
  {
    // The pause lasts for this block. Requests are only sent within it, as the kernel buffers
    // them; reading an answer here would wait for threads that are not running.
    FakesPaused paused;
    EXPECT_GE(paused.count(), 1u);
    EXPECT_TRUE(other_threads_of_this_process().size() == threads_before_the_tests().size())
        << "a thread of the fake runs on while it is paused";
    // Asked while no thread serves: on a connection taken before, and on one still in the backlog.
    if (fake.keeps_connections) {
      ASSERT_TRUE(kept->ask("/kept-while-paused"));
    }
    ASSERT_TRUE(later->ask("/new-while-paused"));
  }
  if (fake.keeps_connections) {
    EXPECT_EQ(kept->answer(), "served");
  }
  EXPECT_EQ(later->answer(), "served");

  const pid_t child = fork_test_child(ChildRuns::test_code_with_fakes_paused);
  ASSERT_GE(child, 0) << "no child: " << std::strerror(errno);
  // The child reports through its exit status, since a failed expectation in it would not reach
  // the parent's results. _exit keeps it from running the test program's teardown and the
  // destructors of the copied fakes.
  if (child == 0) {
    auto own = fake.connect();
    ::_exit(own->ask("/child") && own->answer() == "served" ? 0 : 1);
  }
  // Resumed at once in the parent: the parent's requests and the child's are both served.
  auto after = fake.connect();
  ASSERT_TRUE(after->ask("/after"));
  EXPECT_EQ(after->answer(), "served");
  int status = 0;
  // Reaping the child before reading the paths means its request has been answered by then. An
  // interrupted wait is tried again.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's request was not answered";
  std::vector<std::string> expected = {"/after", "/before", "/child", "/new-while-paused"};
  // Index 3 keeps the list sorted: "/kept-while-paused" falls between "/child" and
  // "/new-while-paused".
  if (fake.keeps_connections) expected.insert(expected.begin() + 3, "/kept-while-paused");
  EXPECT_EQ(fake.paths(), expected);
}

INSTANTIATE_TEST_SUITE_P(EachFake, PausedFakes,
                         ::testing::Values(FakeCase{"http_server", http_server},
                                           FakeCase{"streaming_server", streaming_server},
                                           FakeCase{"tls_front", tls_front}, FakeCase{"pipe_daemon", pipe_daemon}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelby::testing
