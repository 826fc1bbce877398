#include "platform/curl_transfer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/environment_for_tests.hpp"
#include "testing/eventually.hpp"
#include "testing/forked_child.hpp"
#include "testing/gate.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/variable_adder.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::ScopedEnv;
using testing::ScriptedResponse;
using Variables = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                           "ALL_PROXY",  "no_proxy",   "NO_PROXY"};

// Every proxy variable removed for the scope but the given ones, which are set.
class ProxyVariables {
 public:
  explicit ProxyVariables(const Variables& set) {
    for (const char* name : kProxyVariables) {
      auto given = std::ranges::find_if(set, [&](const auto& variable) { return variable.first == name; });
      if (given == set.end())
        kept_.emplace_back(name, std::nullopt);
      else
        kept_.emplace_back(name, given->second);
    }
  }

 private:
  std::deque<ScopedEnv> kept_;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A GET on a handle aimed at its address: the body, or none when the transfer failed.
std::optional<std::string> perform_get(CURL* handle) {
  std::string body;
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(handle) != CURLE_OK) return std::nullopt;
  return body;
}

// One GET through a handle of the shared setup.
std::optional<std::string> fetch(const std::string& url, ProxyUse use) {
  CurlHandle handle = new_curl_handle();
  if (!handle || !aim_curl_handle(handle.get(), url, use)) return std::nullopt;
  return perform_get(handle.get());
}

TEST(CurlTransfer, TheProxyIsChosenAsLibcurlReadsTheEnvironment) {
  struct Case {
    const char* what;
    Variables set;
    const char* url;
    ProxyUse use;
    ProxyChoice expected;
  };
  const std::string loopback = "127.0.0.0/8,localhost,::1";
  const Case cases[] = {
      {"nothing set", {}, "https://quelby.example/", ProxyUse::environment, {"", ""}},
      {"the scheme's own variable", {{"https_proxy", "http://a:1"}}, "https://quelby.example/", ProxyUse::environment,
       {"http://a:1", ""}},
      {"lower case before capitals", {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}},
       "https://quelby.example/", ProxyUse::environment, {"http://a:1", ""}},
      {"capitals where lower case is not set", {{"HTTPS_PROXY", "http://b:2"}}, "https://quelby.example/",
       ProxyUse::environment, {"http://b:2", ""}},
      {"an empty variable is not set", {{"https_proxy", ""}, {"HTTPS_PROXY", "http://b:2"}}, "https://quelby.example/",
       ProxyUse::environment, {"http://b:2", ""}},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "http://b:2"}}, "http://quelby.example/", ProxyUse::environment,
       {"", ""}},
      {"http_proxy is", {{"http_proxy", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}}, "http://quelby.example/",
       ProxyUse::environment, {"http://a:1", ""}},
      {"another scheme's variable is not", {{"http_proxy", "http://a:1"}}, "https://quelby.example/",
       ProxyUse::environment, {"", ""}},
      {"all_proxy after the scheme's", {{"all_proxy", "http://c:3"}, {"ALL_PROXY", "http://d:4"}},
       "https://quelby.example/", ProxyUse::environment, {"http://c:3", ""}},
      {"ALL_PROXY last", {{"ALL_PROXY", "http://d:4"}}, "http://quelby.example/", ProxyUse::environment,
       {"http://d:4", ""}},
      {"the scheme's before all_proxy", {{"all_proxy", "http://c:3"}, {"https_proxy", "http://a:1"}},
       "https://quelby.example/", ProxyUse::environment, {"http://a:1", ""}},
      {"no_proxy before NO_PROXY", {{"no_proxy", "a.example"}, {"NO_PROXY", "b.example"}}, "https://quelby.example/",
       ProxyUse::environment, {"", "a.example"}},
      {"NO_PROXY", {{"NO_PROXY", "b.example"}, {"https_proxy", "http://a:1"}}, "https://quelby.example/",
       ProxyUse::environment, {"http://a:1", "b.example"}},
      {"no proxy for any host", {{"NO_PROXY", "*"}, {"https_proxy", "http://a:1"}}, "https://quelby.example/",
       ProxyUse::environment, {"", "*"}},
      {"loopback names kept direct", {{"https_proxy", "http://a:1"}}, "https://quelby.example/",
       ProxyUse::environment_except_loopback, {"http://a:1", loopback}},
      {"and added to the list", {{"https_proxy", "http://a:1"}, {"no_proxy", "a.example"}}, "https://quelby.example/",
       ProxyUse::environment_except_loopback, {"http://a:1", "a.example," + loopback}},
      {"every host stays every host", {{"no_proxy", "*"}, {"https_proxy", "http://a:1"}}, "https://quelby.example/",
       ProxyUse::environment_except_loopback, {"", "*"}},
      {"none whatever is set", {{"https_proxy", "http://a:1"}, {"all_proxy", "http://c:3"}}, "https://quelby.example/",
       ProxyUse::none, {"", "*"}},
      {"an address that cannot be read", {{"all_proxy", "http://c:3"}}, "not an address", ProxyUse::environment,
       {"", "*"}},
      {"the scheme as the parser reads it", {{"https_proxy", "http://a:1"}}, "HTTPS://quelby.example/",
       ProxyUse::environment, {"http://a:1", ""}},
  };
  for (const auto& c : cases) {
    ProxyVariables variables(c.set);
    const ProxyChoice choice = proxy_choice(c.url, c.use);
    EXPECT_EQ(choice.proxy, c.expected.proxy) << c.what;
    EXPECT_EQ(choice.no_proxy, c.expected.no_proxy) << c.what;
  }
}

// What libcurl makes of the environment on its own, the rules the shared setup keeps: a handle of
// no setup, used here with no other thread beside it.
std::optional<std::string> fetch_as_libcurl_reads_it(const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  return perform_get(handle.get());
}

// Real proxies on this computer are named by variables set through the platform's setter: the
// transfer goes through the one libcurl itself would take, unless the no-proxy list or the caller's
// use keeps its host direct.
TEST(CurlTransfer, ATransferGoesThroughTheProxyTheEnvironmentNamesUnlessItsHostIsKeptDirect) {
  HttpServer first;
  first.set_fallback(ScriptedResponse::text(200, "first"));
  HttpServer second;
  second.set_fallback(ScriptedResponse::text(200, "second"));
  HttpServer server;
  server.set_fallback(ScriptedResponse::text(200, "direct"));
  struct Case {
    const char* what;
    Variables set;
    ProxyUse use;
    bool to_loopback;  // else to a name under .example, which never resolves
    const char* reached;
  };
  const std::string a = first.base_url(), b = second.base_url();
  const Case cases[] = {
      {"http_proxy", {{"http_proxy", a}}, ProxyUse::environment, false, "first"},
      {"http_proxy before all_proxy", {{"http_proxy", a}, {"all_proxy", b}}, ProxyUse::environment, false, "first"},
      {"HTTP_PROXY is not read", {{"HTTP_PROXY", a}, {"ALL_PROXY", b}}, ProxyUse::environment, false, "second"},
      {"all_proxy before ALL_PROXY", {{"all_proxy", a}, {"ALL_PROXY", b}}, ProxyUse::environment, false, "first"},
      {"an empty variable is not set", {{"http_proxy", ""}, {"ALL_PROXY", b}}, ProxyUse::environment, false, "second"},
      {"a loopback host where the caller lets it", {{"http_proxy", a}}, ProxyUse::environment, true, "first"},
      {"the host in NO_PROXY", {{"http_proxy", a}, {"NO_PROXY", "localhost,127.0.0.1"}}, ProxyUse::environment, true,
       "direct"},
      {"no_proxy before NO_PROXY", {{"http_proxy", a}, {"no_proxy", "localhost"}, {"NO_PROXY", "127.0.0.1"}},
       ProxyUse::environment, true, "first"},
      {"every host in NO_PROXY", {{"all_proxy", a}, {"NO_PROXY", "*"}}, ProxyUse::environment, true, "direct"},
      {"loopback kept direct by the caller", {{"http_proxy", a}}, ProxyUse::environment_except_loopback, true,
       "direct"},
      {"and other hosts not", {{"http_proxy", a}}, ProxyUse::environment_except_loopback, false, "first"},
      {"no proxy for this caller", {{"http_proxy", a}, {"all_proxy", b}}, ProxyUse::none, true, "direct"},
  };
  for (const auto& c : cases) {
    ProxyVariables variables(c.set);
    const std::string url = c.to_loopback ? server.base_url() + "/asked" : "http://quelby.example/asked";
    for (HttpServer* each : {&first, &second, &server}) each->clear_requests();
    EXPECT_EQ(fetch(url, c.use), std::optional<std::string>(c.reached)) << c.what;
    HttpServer* reached = std::string_view(c.reached) == "first"    ? &first
                          : std::string_view(c.reached) == "second" ? &second
                                                                    : &server;
    for (HttpServer* each : {&first, &second, &server})
      EXPECT_EQ(each->request_count(), each == reached ? 1u : 0u) << c.what;
    if (reached != &server && reached->request_count() == 1) {
      EXPECT_EQ(reached->requests().front().target, url) << c.what << ": a proxy is asked for the whole address";
    }
    if (c.use == ProxyUse::environment) {
      EXPECT_EQ(fetch_as_libcurl_reads_it(url), std::optional<std::string>(c.reached)) << c.what << ", by libcurl";
    }
  }
}

// Every address the project takes for this computer's own (loopback_test: any of 127.0.0.0/8, ::1,
// localhost) is reached directly when the caller keeps loopback direct, however it is spelled: a
// plain-http credential allowed only because its host is this computer's never reaches a proxy.
TEST(CurlTransfer, NoLoopbackSpellingIsHandedToAProxyWhenTheCallerKeepsLoopbackDirect) {
  HttpServer proxy;
  proxy.set_fallback(ScriptedResponse::text(200, "proxy"));
  ProxyVariables variables({{"http_proxy", proxy.base_url()}});
  // Port 9 is nothing's here: a direct transfer fails at once, and only the proxy could answer.
  for (const char* url : {"http://127.0.0.1:9/", "http://127.0.0.2:9/", "http://127.255.255.254:9/", "http://127.1:9/",
                          "http://[::1]:9/", "http://localhost:9/", "http://LOCALHOST:9/"}) {
    proxy.clear_requests();
    EXPECT_EQ(fetch(url, ProxyUse::environment_except_loopback), std::nullopt) << url;
    EXPECT_EQ(proxy.request_count(), 0u) << url << " was handed to the proxy";
  }
}

// libcurl reads no variable itself: a thread that keeps adding names, each of which moves the C
// library's table, runs beside transfers that name no proxy. Were a transfer to read a variable
// with getenv, the sanitizers' build would see it read the table freed under it.
TEST(CurlTransfer, TransfersBesideAThreadThatKeepsAddingVariablesReadNoFreedTable) {
  ProxyVariables variables({});
  HttpServer server;
  server.set_fallback(ScriptedResponse::text(200, "direct"));
  const std::string url = server.base_url() + "/asked";
  std::optional<quelby::testing::VariableAdder> adder(std::in_place);
  std::size_t failed = 0;
  for (int transfer = 0; transfer < 3000; ++transfer) {
    for (ProxyUse use : {ProxyUse::environment, ProxyUse::environment_except_loopback})
      if (fetch(url, use) != "direct") ++failed;
  }
  adder.reset();
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(server.request_count(), 6000u);
}

// A name server on a loopback address of its own, at port 53 (the C library's resolver asks no
// other): every question for an address of a name is answered 127.0.0.1, any other no record. The
// first question waits for the test's word, so a lookup stays inside the resolver as long as the
// test wants.
class HeldNameServer {
 public:
  HeldNameServer() {
    for (int attempt = 0; attempt < 64 && socket_ < 0; ++attempt) {
      const std::string address = "127.53." + std::to_string((::getpid() + attempt) % 250 + 1) + "." +
                                  std::to_string(attempt % 250 + 1);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
        socket_ = fd;
        address_ = address;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    if (socket_ >= 0 && ::pipe2(stop_, O_CLOEXEC) == 0) thread_ = std::thread([this] { serve(); });
  }
  HeldNameServer(const HeldNameServer&) = delete;
  HeldNameServer& operator=(const HeldNameServer&) = delete;
  ~HeldNameServer() {
    release();
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {socket_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }

  bool serving() const { return thread_.joinable(); }
  const std::string& address() const { return address_; }
  bool asked() const { return asked_.load(); }
  void release() { released_.open(); }

 private:
  void serve() {
    for (;;) {
      pollfd ready[2] = {{socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (ready[1].revents != 0) return;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = ::recvfrom(socket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 12) continue;
      if (!asked_.exchange(true)) released_.pass();
      answer(query, static_cast<std::size_t>(got), from, length);
    }
  }

  // The question sent back with the answer: the header's flags say a reply, recursion available.
  void answer(const unsigned char* query, std::size_t size, const sockaddr_in& to, socklen_t length) {
    std::size_t at = 12;
    while (at < size && query[at] != 0) at += query[at] + 1u;
    at += 1;
    if (at + 4 > size) return;
    const bool address = query[at] == 0 && query[at + 1] == 1;
    at += 4;
    std::string reply(reinterpret_cast<const char*>(query), at);
    reply[2] = static_cast<char>(0x81);
    reply[3] = static_cast<char>(0x80);
    reply[6] = 0;
    reply[7] = address ? 1 : 0;
    for (std::size_t i = 8; i < 12; ++i) reply[i] = 0;
    if (address) reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
    (void)::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
  }

  int socket_ = -1;
  int stop_[2] = {-1, -1};
  std::string address_;
  std::atomic<bool> asked_{false};
  testing::Gate released_;
  std::thread thread_;
};

class CurlLookups : public testing::MachineRootTest {};

// libcurl looks a name up on a thread of its own, where the C library's resolver reads LOCALDOMAIN,
// RES_OPTIONS and HOSTALIASES with getenv: the lookup runs with the environment held, so a change
// on another thread waits for its end. The name server holds its answer while the test looks.
// Tried in a child with a mount namespace of its own, whose resolver configuration names the
// test's name server.
TEST_F(CurlLookups, ALookupOnLibcurlsThreadRunsWithTheEnvironmentHeld) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const fs::path configuration = root() / "resolv.conf";
  const int answer = testing::run_in_forked_child(testing::private_mount_namespace, [&] {
    HeldNameServer names;
    if (!names.serving()) return 3;
    const std::string text = "nameserver " + names.address() + "\noptions timeout:30 attempts:1\n";
    const int fd = ::open(configuration.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 4;
    ::close(fd);
    if (::mount(configuration.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return 5;
    HttpServer server;
    server.set_default("GET", "/named", ScriptedResponse::text(200, "found by name"));
    std::optional<std::string> body;
    std::atomic<bool> done = false;
    std::thread transfer([&] {
      body = fetch("http://held-lookup.test:" + std::to_string(server.port()) + "/named", ProxyUse::none);
      done = true;
    });
    const bool asked = testing::eventually([&] { return names.asked() || done.load(); }) && names.asked();
    const bool held = asked && environment_change_would_wait();
    names.release();
    const bool ended = testing::eventually([&] { return done.load(); });
    if (ended)
      transfer.join();
    else
      transfer.detach();
    if (!asked) return 6;
    if (!held) return 7;
    if (!ended || body != "found by name") return 8;
    return environment_change_would_wait() ? 9 : 0;
  });
  EXPECT_EQ(answer, 0) << "3: no name server; 4, 5: the resolver's configuration was not put in place; 6: the name "
                          "server was never asked; 7: the lookup ran with the environment not held; 8: the transfer "
                          "did not end with the page; 9: the environment stayed held after the transfer";
}

}  // namespace
}  // namespace quelby::platform
