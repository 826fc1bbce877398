// libcurl reads the proxy variables with getenv at each transfer whose proxy and no-proxy list were
// not both given to it, on the transfer's thread and without the environment's lock, so a variable
// added on another thread beside it moves the table it walks. The product makes, resets and aims
// every easy handle through platform/curl_transfer.hpp, which reads those variables under the lock
// and always sets both options. This test reads the shipped sources and fails on a handle made or
// reset elsewhere, on an address set elsewhere (its proxy would not be chosen for it), on a proxy
// option set by hand and on libcurl's set-up of the process (which reads variables of its own).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::AllowedPlaces;

bool handles_curl_outside_the_setup(const std::string& line) {
  if (line.find("curl_") == std::string::npos && line.find("CURLOPT_") == std::string::npos) return false;
  static const std::regex outside(
      R"(\bcurl_(easy_(init|reset|duphandle)|global_init(_mem)?)\s*\(|\bCURLOPT_(URL|CURLU|PROXY|NOPROXY|PRE_PROXY)\b)");
  return std::regex_search(quelby::testing::code_outside_texts(line), outside);
}

const AllowedPlaces allowed = {
    {{"platform/curl_transfer.cpp", ""}, "the shared setup itself"},
};

TEST(CurlHandles, TheReadingFindsEveryHandleAndAddressSetOutsideTheSetup) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);", true},
      {"  CURL* handle = curl_easy_init();", true},
      {"  curl_easy_reset(h);", true},
      {"  CURL* copy = curl_easy_duphandle(h);", true},
      {"  curl_easy_setopt(h, CURLOPT_URL, url.c_str());", true},
      {"  curl_easy_setopt(h, CURLOPT_CURLU, parsed);", true},
      {"  curl_easy_setopt(h, CURLOPT_NOPROXY, \"127.0.0.1,localhost,::1\");", true},
      {"  curl_easy_setopt(h, CURLOPT_PROXY, \"\");", true},
      {"  curl_easy_setopt(h, CURLOPT_PRE_PROXY, socks.c_str());", true},
      {"  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });", true},
      {"  platform::CurlHandle curl = platform::new_curl_handle();", false},
      {"  if (!platform::aim_curl_handle(h, url, platform::ProxyUse::none)) return false;", false},
      {"  platform::reset_curl_handle(h);", false},
      {"  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca.c_str());", false},
      {"  curl_easy_setopt(h, CURLOPT_URL_FOLLOWED, 1L);", false},
      {"  curl_easy_cleanup(handle);", false},
      {"  curl_easy_perform(h);", false},
      {"  // curl_easy_init() would read the proxy variables itself", false},
      {"  log(\"curl_easy_reset( of the handle\");", false},
  };
  for (const auto& [line, outside] : rows) EXPECT_EQ(handles_curl_outside_the_setup(line), outside) << line;
}

TEST(CurlHandles, ShippedCodeMakesAndAimsEveryHandleThroughTheSharedSetup) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(handles_curl_outside_the_setup), 400,
      "make and reset easy handles with platform::new_curl_handle and reset_curl_handle and set the address with "
      "platform::aim_curl_handle (platform/curl_transfer.hpp), which chooses the proxy under the environment's lock, "
      "or say on the list in this test why a place may stay",
      quelby::testing::MatchIn::code);
}

}  // namespace
