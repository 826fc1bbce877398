// Whether an address names this computer's loopback interface. The decision is made on the host as
// a URL parser gives it (never on a text prefix, which "127.0.0.1.example" passes): an IPv4 literal
// in 127.0.0.0/8, the IPv6 literal ::1, or the name "localhost" exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelby::platform {

// An IPv4 literal in dotted decimal inside 127.0.0.0/8, or the IPv6 literal ::1 (with or without
// brackets). Names, other spellings of numbers and zone suffixes are not literals.
bool is_loopback_address(std::string_view host);
// `is_loopback_address`, or exactly "localhost" (lower case, no trailing dot).
bool is_loopback_host(std::string_view host);

// The scheme (lower case) and host of an absolute URL as libcurl reads it, the parser the HTTP
// clients connect with: an IPv4 address in its dotted-decimal form, an IPv6 one in brackets.
struct UrlHost {
  std::string scheme;
  std::string host;
};
std::optional<UrlHost> url_host(std::string_view url);

// True when libcurl reads `url` with a host that `is_loopback_host` accepts.
bool is_loopback_url(std::string_view url);

}  // namespace quelby::platform
