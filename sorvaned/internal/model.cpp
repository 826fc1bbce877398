/*
 * Checks roles and endpoints, and turns address text into values that can be masked and compared.
 * The checks report the first broken rule as an Error, while parse_prefix gives only nullopt.
 * Endpoint checks and prefix parsing both go through parse_ip, so they accept the same literals.
 * An IPv4 address fills the first four of the 16 bytes and leaves the rest zero, which the
 * whole-array comparison in IpPrefix::contains relies on.
 */
#include "sorvaned/internal/model.hpp"

#include "platform/hex.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quelby::sorvaned {

std::string quoted(std::string_view text) { return platform::quoted_text(text); }

Status validate_role(std::string_view role) {
  if (std::find(all_roles.begin(), all_roles.end(), role) != all_roles.end()) return {};
  return fail("unsupported node role " + quoted(role));
}

std::string role_group(std::string_view role) { return "role:" + std::string(role); }

std::vector<std::string> all_role_groups() {
  std::vector<std::string> groups;
  for (auto role : all_roles) groups.push_back(role_group(role));
  return groups;
}

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

Status validate_endpoint(const Endpoint& e) {
  const auto& name = e.node_name;
  // The empty test must stay first: front() and back() need at least one character.
  if (name.empty() || name.size() > 128 || is_space(name.front()) || is_space(name.back())) {
    return fail("endpoint node name is required and must be at most 128 characters");
  }
  if (auto ip = parse_ip(e.overlay_ip); !ip) {
    return fail("invalid overlay IP " + quoted(e.overlay_ip) + ": " + ip.error().text);
  }
  if (e.scope != "customer" && e.scope != "quelby") return fail("invalid endpoint scope " + quoted(e.scope));
  // Without a host the port must be 0; with one, 0 is refused like any other port outside 1 to
  // 65535.
  if (e.host.empty()) {
    if (e.port != 0) return fail("endpoint port requires a host");
    return {};
  }
  if (e.port < 1 || e.port > 65535) return fail("invalid endpoint port " + std::to_string(e.port));
  return {};
}

Result<IpAddress> parse_ip(std::string_view text) {
  std::string s(text);
  if (s.find('/') != std::string::npos) return fail("unexpected character, want colon");
  IpAddress address;
  if (inet_pton(AF_INET, s.c_str(), address.bytes.data()) == 1) return address;
  // A zone has no place in the 16 bytes, so "fe80::1%eth0" is refused before the IPv6 attempt.
  if (s.find('%') == std::string::npos && inet_pton(AF_INET6, s.c_str(), address.bytes.data()) == 1) {
    address.v6 = true;
    return address;
  }
  if (s.empty()) return fail("unable to parse IP");
  return fail("unable to parse IP");
}

std::optional<IpPrefix> parse_prefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parse_ip(text.substr(0, slash));
  if (!address) return std::nullopt;
  auto digits = text.substr(slash + 1);
  // A leading zero is refused, so "/016" fails while "/0" passes.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  int length = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // from_chars stops at the first non-digit, so end must reach the end of the text: "16x" is
  // refused.
  if (ec != std::errc{} || end != digits.data() + digits.size() || length < 0 || length > address->bits()) {
    return std::nullopt;
  }
  return IpPrefix{*address, length};
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof(buffer));
  return buffer;
}

IpPrefix IpPrefix::masked() const {
  IpPrefix out = *this;
  int bytes = address.v6 ? 16 : 4;
  for (int i = 0; i < bytes; ++i) {
    // Network bits falling in byte i: for /20 the bytes keep 8, 8, 4 and 0 bits, so the third is
    // masked with 0xF0.
    int keep = std::clamp(length - i * 8, 0, 8);
    out.address.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : (0xFF << (8 - keep)) & 0xFF);
  }
  return out;
}

bool IpPrefix::contains(const IpAddress& other) const {
  if (other.v6 != address.v6) return false;
  IpPrefix probe{other, length};
  return probe.masked().address == masked().address;
}

std::string IpPrefix::text() const { return address.text() + "/" + std::to_string(length); }

}  // namespace quelby::sorvaned
