// Every libcurl easy handle of the product is made, reset and aimed at its address here, so that
// libcurl never reads the environment itself. Left alone, libcurl reads the proxy variables
// (http_proxy, https_proxy, all_proxy, no_proxy and their capitals) with getenv at each transfer,
// on the transfer's thread and without the environment's lock, and a variable added beside it on
// another thread moves the table it walks (platform/environment.hpp). Here they are read once per
// transfer through that lock, by libcurl's own rules, and handed to it as options; with both
// options set it reads neither variable.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace quelby::platform {

// How a transfer may go through a proxy.
enum class ProxyUse {
  // Never, whatever the environment names.
  none,
  // As the environment names one for the transfer's address.
  environment,
  // The same, but this computer's loopback addresses (127.0.0.0/8, localhost, ::1) are always reached
  // directly: a proxy is never handed what the program sends to its own computer.
  environment_except_loopback,
};

// The two options a transfer is given: the proxy ("" for none) and the hosts reached directly
// (libcurl's no-proxy list: names and addresses separated by commas, or "*" for every host).
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
  bool operator==(const ProxyChoice&) const = default;
};

// The choice for a transfer to `url`, read from the environment as libcurl reads it: the variable
// of the address's scheme in lower case (https_proxy), else in capitals except for plain http
// (HTTP_PROXY is never read: a web server's CGI programs get it from a request's "Proxy" header),
// else all_proxy, else ALL_PROXY; the no-proxy list from no_proxy, else NO_PROXY. A variable set
// empty counts as not set. An address that cannot be read goes through no proxy.
ProxyChoice proxy_choice(std::string_view url, ProxyUse use);

struct CurlHandleFree {
  void operator()(CURL* handle) const;
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleFree>;

// A new easy handle (none when libcurl has no memory for one). Until it is aimed it goes through
// no proxy and reads no variable. The first one sets libcurl up for the whole process, with the
// environment held unchanged (libcurl and OpenSSL read variables of their own then).
CurlHandle new_curl_handle();

// curl_easy_reset on `handle` (its connections and caches stay), and again no proxy until it is
// aimed.
void reset_curl_handle(CURL* handle);

// Sets the transfer's address and its proxy choice for that address (read now). Call it for each
// transfer, after the handle's last reset. A redirect the handle follows keeps the proxy chosen for
// the first address (libcurl would have read the variable of the new scheme), and the no-proxy list
// is judged by libcurl at each connection, redirects included. False when libcurl refused an option.
bool aim_curl_handle(CURL* handle, const std::string& url, ProxyUse use);

}  // namespace quelby::platform
