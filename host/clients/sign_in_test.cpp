#include "host/clients/sign_in.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "host/foundation/messages.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/look_limits.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"
#include "testing/shown_language.hpp"
#include "testing/tls_front.hpp"
#include "testing/test_fork.hpp"

namespace quelby::clients {
namespace {

using namespace std::chrono_literals;

TEST(PkceTest, KnownVectorAndForm) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto pair = pkce_pair();
  EXPECT_EQ(pair.verifier.size(), 43u);
  EXPECT_EQ(pair.challenge.size(), 43u);
  EXPECT_EQ(pair.verifier.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(pair.challenge, pkce_challenge(pair.verifier));
  EXPECT_NE(pkce_pair().verifier, pair.verifier);
}

TEST(SignInUrlTest, Forms) {
  auto url = sign_in_url("https://api.example", "  Google ", "http://127.0.0.1:5000/cb", "CH", false, "S-t_8");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://api.example/auth/google/login?redirect=http%3A%2F%2F127.0.0.1%3A5000%2Fcb&code_challenge=CH"
            "&code_challenge_method=S256&step_up=1&state=S-t_8");
  url = sign_in_url("https://api.example", "email", "r", "c", true, "s");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://api.example/auth/email?redirect=r&code_challenge=c&code_challenge_method=S256&step_up=1&fresh=1&state=s");
  url = sign_in_url("https://api.example", "apple", "r", "c", false, "s");
  EXPECT_TRUE(url->starts_with("https://api.example/auth/apple/login?"));
  EXPECT_EQ(sign_in_url("https://api.example", "github", "r", "c", false, "s").error(), "unsupported sign-in provider");
  EXPECT_TRUE(sign_in_url("not a url", "google", "r", "c", false, "s").error().starts_with("bad coordinator url: "));
}

TEST(SignInCallbackTest, CodeRules) {
  EXPECT_EQ(callback_code("GET /cb?state=x&code=a%2Fb&code=second HTTP/1.1\r\nHost: x\r\n\r\n"), "a/b");
  EXPECT_EQ(callback_code("GET /cb?code=a%zzb+c HTTP/1.1\r\n"), "a%zzb+c");
  EXPECT_EQ(callback_code("GET /cb?code= HTTP/1.1\r\n"), "");
  EXPECT_EQ(callback_code("GET /favicon.ico HTTP/1.1\r\n"), std::nullopt);
  EXPECT_EQ(callback_code("GET\r\n"), std::nullopt);
  EXPECT_EQ(callback_code("GET /cb?xcode=1 HTTP/1.1"), std::nullopt);
  EXPECT_EQ(html_escape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
}

// One HTTP request to the listener; the whole answer.
std::string send_to(std::uint16_t port, const std::string& request) {
  int fd = testing::connect_loopback(port);
  if (fd < 0) return "<no connection>";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// Opens a listener in a process left without a free descriptor; says what it got and exits.
[[noreturn]] void open_listener_without_descriptors() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_NOFILE, &none);
  auto listener = LoopbackListener::open();
  std::fputs(listener ? "opened" : listener.error().c_str(), stderr);
  std::_Exit(listener ? 1 : 0);
}

TEST(LoopbackListenerTest, ListenerThatCannotBeBoundSaysSo) {
  EXPECT_EXIT(open_listener_without_descriptors(), ::testing::ExitedWithCode(0), "^bind loopback: ");
}

class SignInWaitTest : public testing::MachineRootTest {
 protected:
  // The looks of who holds a loopback port or connection are given a limit a starved machine meets.
  const quelby::testing::LookLimitScope wide_looks_;
  // Opens a listener and starts waiting on it as a new attempt; the listener's port.
  std::uint16_t start_waiting() {
    auto listener = LoopbackListener::open();
    EXPECT_TRUE(listener) << listener.error();
    if (!listener) return 0;
    std::uint16_t port = listener->port();
    state = listener->state();
    auto generation = begin_sign_in_attempt();
    wait = std::async(std::launch::async, [generation, l = std::move(*listener)]() mutable {
      return await_sign_in_callback(std::move(l), generation);
    });
    return port;
  }
  // The request line of the callback with this wait's state.
  std::string callback(const std::string& query) const {
    return "GET /cb?" + query + (query.empty() ? "" : "&") + "state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
  // The owner's own callback, sent now, ends the wait with its code.
  void expect_the_owners_callback_taken(std::uint16_t port) {
    send_to(port, callback("code=the-owners"));
    ASSERT_EQ(wait.wait_for(60s), std::future_status::ready);
    auto code = wait.get();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, "the-owners");
  }
  std::future<std::expected<std::string, std::string>> wait;
  std::string state;
};

TEST_F(SignInWaitTest, CallbackGetsThePageAndTheCode) {
  auto probe = LoopbackListener::open();
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->redirect_address(), "http://127.0.0.1:" + std::to_string(probe->port()) + "/cb");
  std::uint16_t port = start_waiting();
  ASSERT_NE(port, 0);
  std::string answer = send_to(port, callback("code=abc"));
  ASSERT_EQ(wait.wait_for(60s), std::future_status::ready);
  auto code = wait.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "abc");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                                 "Referrer-Policy: no-referrer\r\nContent-Length: "));
  EXPECT_NE(answer.find("<h2>You\u2019re signed in to Quelby Host</h2>"), std::string::npos);
  EXPECT_NE(answer.find("history.replaceState(null,\"\",\"/\");window.close()"), std::string::npos);
  EXPECT_NE(answer.find("<html lang=\"en\" dir=auto>"), std::string::npos);
  // One connection only: the listener is gone.
  EXPECT_EQ(send_to(port, "GET /cb?code=again HTTP/1.1\r\n\r\n"), "<no connection>");
}

// Whether the listener's end of the connection `fd` made to `port` has read all that came (its
// receive queue, as the kernel's table of connections shows it, is empty).
bool listener_read_all_of(int fd, std::uint16_t port) {
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return false;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, ":%04X %08X:%04X ", port, ntohl(own.sin_addr.s_addr) == INADDR_LOOPBACK ? 0x0100007Fu : 0u,
                ntohs(own.sin_port));
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    if (line.find(wanted) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    return queues.size() > 9 && queues.substr(9) == "00000000";
  }
  return false;
}

// A callback whose request line comes in pieces is read whole: its first piece is not answered as a
// stray request while the code is still on its way.
TEST_F(SignInWaitTest, ACallbackThatComesInPiecesIsReadWhole) {
  std::uint16_t port = start_waiting();
  ASSERT_NE(port, 0);
  const std::string request = callback("code=in-pieces");
  int fd = testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::size_t cut = request.find("code=") + 3;
  ASSERT_EQ(::send(fd, request.data(), cut, MSG_NOSIGNAL), static_cast<ssize_t>(cut));
  // The second piece goes once the listener surely read the first.
  ASSERT_TRUE(testing::eventually([&] { return listener_read_all_of(fd, port); }));
  ASSERT_EQ(::send(fd, request.data() + cut, request.size() - cut, MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size() - cut));
  ASSERT_EQ(wait.wait_for(60s), std::future_status::ready);
  ::close(fd);
  auto code = wait.get();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "in-pieces");
}

TEST_F(SignInWaitTest, TheCallbackWithoutCodeGetsTheFailurePage) {
  testing::ScopedShownLanguage british("en-GB");
  std::uint16_t port = start_waiting();
  ASSERT_NE(port, 0);
  std::string answer = send_to(port, callback(""));
  auto code = wait.get();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "no authorization result in the callback");
  EXPECT_NE(answer.find("Sign-in didn\u2019t finish"), std::string::npos);
  EXPECT_NE(answer.find("lang=\"en-GB\""), std::string::npos);
}

TEST(SignInStateTest, EachListenerHasItsOwnUnguessableState) {
  auto one = LoopbackListener::open();
  auto two = LoopbackListener::open();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->state().size(), 43u);
  EXPECT_EQ(one->state().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(one->state(), two->state());
}

// Whatever is not the owner's "/cb" request with this sign-in's state is answered and ignored,
// and the wait goes on for the real callback.
TEST_F(SignInWaitTest, RequestsThatAreNotTheCallbackAreAnsweredAndIgnored) {
  std::uint16_t port = start_waiting();
  ASSERT_NE(port, 0);
  const std::vector<std::string> others = {
      "GET / HTTP/1.1\r\n\r\n",
      "GET /favicon.ico HTTP/1.1\r\n\r\n",
      "GET /cb?code=GUESSED HTTP/1.1\r\n\r\n",
      "GET /cb?code=GUESSED&state=" + std::string(43, 'A') + " HTTP/1.1\r\n\r\n",
      "GET /cb?code=GUESSED&state=" + state.substr(0, 42) + " HTTP/1.1\r\n\r\n",
      "GET /cbx?code=GUESSED&state=" + state + " HTTP/1.1\r\n\r\n",
      "GET /cb/?code=GUESSED&state=" + state + " HTTP/1.1\r\n\r\n",
      "GET /cb?code=GUESSED&state= HTTP/1.1\r\n\r\n",
  };
  for (const auto& request : others) {
    SCOPED_TRACE(request);
    EXPECT_TRUE(send_to(port, request).starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);
  }
  expect_the_owners_callback_taken(port);
}

// Another account reads the port from the kernel's table and calls first, even with the right
// state: it is refused and the sign-in takes the owner's code.
TEST_F(SignInWaitTest, AnotherAccountsCallIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as a second account";
  std::uint16_t port = start_waiting();
  ASSERT_NE(port, 0);
  // Built before the fork: the child only makes system calls.
  const std::string request = callback("code=ATTACKERS-CODE");
  const std::string refused = "HTTP/1.1 403 Forbidden\r\n";
  EXPECT_EQ(quelby::testing::run_as_account(quelby::testing::other_account_uid,
                                            [&] {
                                              int fd = testing::connect_loopback(port);
                                              if (fd < 0) return 1;
                                              (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                                              timeval limit{10, 0};
                                              ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                                              char answer[64] = {};
                                              ssize_t got = ::recv(fd, answer, sizeof answer - 1, MSG_WAITALL);
                                              ::close(fd);
                                              if (got < static_cast<ssize_t>(refused.size())) return 2;
                                              return refused.compare(0, refused.size(), answer, refused.size()) == 0 ? 0 : 3;
                                            }, quelby::testing::ChildRuns::system_calls),
            0);
  EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);
  expect_the_owners_callback_taken(port);
}

// Another account sends its call and closes its end at once. Its end is then an orphan the
// kernel's table lists without its owner (as root's), which tells nothing about who called.
TEST_F(SignInWaitTest, AnotherAccountsCallWhoseEndIsAlreadyClosedIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as a second account";
  std::uint16_t port = start_waiting();
  ASSERT_NE(port, 0);
  const std::string request = callback("code=ATTACKERS-CODE");
  constexpr uid_t caller = 61083;  // no account on the machine, and no other test, has this uid
  EXPECT_EQ(quelby::testing::run_as_account(caller,
                                            [&] {
                                              int fd = testing::connect_loopback(port);
                                              if (fd < 0) return 1;
                                              (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                                              ::close(fd);
                                              return 0;
                                            }, quelby::testing::ChildRuns::system_calls),
            0);
  if (wait.wait_for(2s) == std::future_status::ready) {
    auto code = wait.get();
    FAIL() << "the sign-in took another account's call: " << (code ? *code : code.error());
  }
  expect_the_owners_callback_taken(port);
}

// Another account opens connections to the port as fast as it can, for longer than the owner's
// browser waits for its first one. Each is refused, and the owner's callback still gets through
// at once: telling who called costs little enough that the queue never stays full of the
// other account's connections.
TEST_F(SignInWaitTest, AFloodOfAnotherAccountsConnectionsHoldsOffNoCallback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as a second account";
  std::uint16_t port = start_waiting();
  ASSERT_NE(port, 0);
  constexpr uid_t caller = 61083;  // no account on the machine, and no other test, has this uid
  // The flood makes system calls alone, its connections kept in a ring on its stack, so it may be
  // forked beside the sign-in's listener thread.
  pid_t flood = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
  ASSERT_GE(flood, 0);
  if (flood == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(caller) != 0 || ::setuid(caller) != 0) ::_exit(90);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // At most 400 open at once; the oldest 200 are closed when it is full.
    constexpr std::size_t most = 400;
    int open[most];
    std::size_t held = 0;
    for (;;) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        for (std::size_t k = 0; k < held; ++k) ::close(open[k]);
        held = 0;
        continue;
      }
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (held == most) {
        for (std::size_t k = 0; k < most / 2; ++k) ::close(open[k]);
        for (std::size_t k = most / 2; k < most; ++k) open[k - most / 2] = open[k];
        held = most / 2;
      }
      open[held++] = fd;
    }
  }
  auto stop = [&] {
    quelby::testing::signal_own_child(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
  };
  std::this_thread::sleep_for(1s);  // the flood is under way
  const auto started = std::chrono::steady_clock::now();
  auto owner = std::async(std::launch::async, [&] { return send_to(port, callback("code=the-owners")); });
  const bool taken = wait.wait_for(testing::eventually_limit) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - started;
  stop();
  // Held off: the wait is ended, so that its listener closes and the owner's call returns.
  if (!taken) begin_sign_in_attempt();
  ASSERT_EQ(wait.wait_for(60s), std::future_status::ready);
  auto code = wait.get();
  ASSERT_TRUE(testing::future_ready_within(owner, "the owner's callback call to return"));
  (void)owner.get();

  ASSERT_TRUE(taken) << "another account's flood held off the owner's callback for "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "the-owners");
}

TEST_F(SignInWaitTest, SilentConnectionIsGivenUpAndNewerAttemptSupersedes) {
  std::uint16_t port = start_waiting();
  ASSERT_NE(port, 0);
  // A connection that sends nothing and closes does not end the wait.
  int fd = testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);

  // The wait has no end of its own while the test runs: only the newer attempt ends it.
  begin_sign_in_attempt();
  ASSERT_EQ(wait.wait_for(testing::eventually_limit), std::future_status::ready);
  EXPECT_EQ(wait.get().error(), "signin_superseded: a newer sign-in replaced this one");
}

TEST_F(SignInWaitTest, WaitLimit) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener);
  auto code = await_sign_in_callback(std::move(*listener), begin_sign_in_attempt(), 200ms);
  EXPECT_EQ(code.error(), "signin_timeout: sign-in didn't finish within 10 minutes");
  // Requests that are not the callback do not carry the wait past its limit.
  listener = LoopbackListener::open();
  ASSERT_TRUE(listener);
  std::uint16_t port = listener->port();
  std::atomic<bool> done{false};
  std::thread caller([&] {
    while (!done) send_to(port, "GET /favicon.ico HTTP/1.1\r\n\r\n");
  });
  code = await_sign_in_callback(std::move(*listener), begin_sign_in_attempt(), 500ms);
  done = true;
  caller.join();
  EXPECT_EQ(code.error(), "signin_timeout: sign-in didn't finish within 10 minutes");
}

}  // namespace
}  // namespace quelby::clients
