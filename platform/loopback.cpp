#include "platform/loopback.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cctype>
#include <memory>

namespace quelby::platform {

bool is_loopback_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Longer than any literal: refused before it is copied.
  if (host.empty() || host.size() > INET6_ADDRSTRLEN) return false;
  const std::string text(host);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == one;
  }
  return false;
}

bool is_loopback_host(std::string_view host) { return host == "localhost" || is_loopback_address(host); }

std::optional<UrlHost> url_host(std::string_view url) {
  // The text goes to libcurl as a C string: an embedded NUL would cut it short.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  // Any scheme is read (ws and wss included); the caller decides which it admits.
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return UrlHost{std::move(*scheme), std::move(*host)};
}

bool is_loopback_url(std::string_view url) {
  auto parts = url_host(url);
  return parts && is_loopback_host(parts->host);
}

}  // namespace quelby::platform
