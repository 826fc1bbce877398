/*
 * Two tables pin the loopback decision, one for bare hosts and one for whole URLs. Bare hosts
 * reach the rule as written, while URLs pass through libcurl's parser first. The same spelling can
 * therefore get two answers: 127.1 is refused as a host but accepted inside a URL.
 */
#include "platform/loopback.hpp"

#include <gtest/gtest.h>

namespace quelby::platform {
namespace {

TEST(Loopback, HostRule) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"localhost", true},
      {"0:0:0:0:0:0:0:1", true},
      {"LOCALHOST", false},
      {"localhost.", false},
      {"localhost.attacker.example", false},
      {"127.attacker.example", false},
      {"127.0.0.1.attacker.example", false},
      {"127.1", false},
      {"0177.0.0.1", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::2", false},
      {"::ffff:127.0.0.1", false},
      {"[::1", false},
      {"::1%lo", false},
      {"", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
  EXPECT_TRUE(is_loopback_address("127.0.0.1"));
  EXPECT_FALSE(is_loopback_address("localhost"));
}

TEST(Loopback, UrlsAreReadAsLibcurlConnects) {
  struct Case {
    std::string_view url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"http://127.9.9.9", true},
      {"http://localhost:1/", true},
      {"http://[::1]:9/", true},
      {"ws://127.0.0.1:7880", true},
      // libcurl connects to 127.0.0.1 for these spellings, so they are the loopback too.
      {"http://127.1/", true},
      {"http://0x7f000001/", true},
      {"http://127.attacker.example/", false},
      {"http://127.0.0.1.attacker.example/", false},
      {"http://localhost.attacker.example/", false},
      {"http://127.0.0.1@attacker.example/", false},
      {"http://attacker.example#@127.0.0.1", false},
      {"http://attacker.example/127.0.0.1", false},
      {"127.0.0.1:80", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
  auto parts = url_host("HTTP://127.1:80/path");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "http");
  EXPECT_EQ(parts->host, "127.0.0.1");
  EXPECT_FALSE(url_host(std::string_view("http://127.0.0.1\0.example", 25)));
}

}  // namespace
}  // namespace quelby::platform
