#include "platform/curl_transfer.hpp"

#include <mutex>
#include <optional>

#include "platform/environment.hpp"
#include "platform/loopback.hpp"

namespace quelby::platform {
namespace {

// Every address is_loopback_host takes for this computer's own: libcurl reads the whole block in
// CIDR form, where "127.0.0.1" alone would hand 127.0.0.2 to the proxy.
constexpr const char* kAlwaysDirectLoopback = "127.0.0.0/8,localhost,::1";

// libcurl's getenv: an empty value is no value.
std::optional<std::string> curl_proxy_variable(const std::string& name) { return nonempty_environment_value(name); }

std::string in_capitals(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::optional<std::string> scheme_proxy(const std::string& scheme) {
  const std::string variable = scheme + "_proxy";
  if (auto value = curl_proxy_variable(variable)) return value;
  if (scheme != "http") {
    if (auto value = curl_proxy_variable(in_capitals(variable))) return value;
  }
  if (auto value = curl_proxy_variable("all_proxy")) return value;
  return curl_proxy_variable("ALL_PROXY");
}

std::string environment_no_proxy() {
  if (auto value = curl_proxy_variable("no_proxy")) return *value;
  return curl_proxy_variable("NO_PROXY").value_or("");
}

// libcurl's set-up of the whole process reads SSLKEYLOGFILE, and OpenSSL's the variables of its
// configuration, with getenv: done once, before the first handle, with the environment held.
void set_up_libcurl() {
  static std::once_flag once;
  std::call_once(once, [] { with_environment_unchanged([] { curl_global_init(CURL_GLOBAL_DEFAULT); }); });
}

bool through_no_proxy(CURL* handle) {
  return curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_NOPROXY, "*") == CURLE_OK;
}

}  // namespace

ProxyChoice proxy_choice(std::string_view url, ProxyUse use) {
  const ProxyChoice direct{"", "*"};
  if (use == ProxyUse::none) return direct;
  auto parsed = url_host(url);
  if (!parsed) return direct;
  ProxyChoice choice;
  choice.no_proxy = environment_no_proxy();
  // libcurl takes "*" as every host only when it is the whole list.
  if (choice.no_proxy == "*") return direct;
  choice.proxy = scheme_proxy(parsed->scheme).value_or("");
  if (use == ProxyUse::environment_except_loopback)
    choice.no_proxy = choice.no_proxy.empty() ? kAlwaysDirectLoopback : choice.no_proxy + "," + kAlwaysDirectLoopback;
  return choice;
}

void CurlHandleFree::operator()(CURL* handle) const { curl_easy_cleanup(handle); }

CurlHandle new_curl_handle() {
  set_up_libcurl();
  CurlHandle handle(curl_easy_init());
  if (handle && !through_no_proxy(handle.get())) handle.reset();
  return handle;
}

void reset_curl_handle(CURL* handle) {
  curl_easy_reset(handle);
  (void)through_no_proxy(handle);
}

bool aim_curl_handle(CURL* handle, const std::string& url, ProxyUse use) {
  const ProxyChoice choice = proxy_choice(url, use);
  return curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_PROXY, choice.proxy.c_str()) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_NOPROXY, choice.no_proxy.c_str()) == CURLE_OK;
}

}  // namespace quelby::platform
