#include "host/clients/curl_support.hpp"

#include <algorithm>
#include <cctype>

#include <curl/curl.h>

namespace quelby::clients {

foundation::HttpFailureKind curl_failure_kind(int code) {
  using foundation::HttpFailureKind;
  switch (static_cast<CURLcode>(code)) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpFailureKind::builder;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return HttpFailureKind::connect;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpFailureKind::redirect;
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpFailureKind::decode;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
      return HttpFailureKind::body;
    default:
      return HttpFailureKind::request;
  }
}

std::string url_origin(std::string_view url) {
  auto scheme_end = url.find("://");
  // An address without a scheme is still taken (as http): its host part starts at once.
  const auto authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto path_start = url.find_first_of("/?#", authority_start);
  auto authority = url.substr(authority_start, path_start == std::string_view::npos ? std::string_view::npos
                                                                                    : path_start - authority_start);
  // A user name and password in the address never go into a message.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // What follows the host is shown only when it is a port: anything else is what is left of a
  // password that a `/`, `?` or `#` in it cut short.
  auto host_end = authority.starts_with('[') ? authority.find(']') : 0;
  if (host_end == std::string_view::npos) host_end = 0;
  if (auto colon = authority.find(':', host_end); colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      authority = authority.substr(0, colon);
  }
  return std::string(url.substr(0, authority_start)) + std::string(authority);
}

bool header_name_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace quelby::clients
