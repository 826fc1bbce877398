/*
 * Checks and converts the small texts that Cell records are built from: identifiers, hexadecimal
 * text, digests, base64url, JSON and addresses. The prefixed identifier checks share has_form, and
 * both base64url directions share one alphabet. The three address predicates go through
 * is_admitted_url, which parses with parse_with_authority and then judges user information, scheme
 * and host in that order. No state is kept between calls, and a refused text comes back as false,
 * an empty optional or an error text.
 */
#include "host/records/cell_record_rules.hpp"

#include <array>
#include <chrono>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "host/foundation/json_record.hpp"
#include "platform/hex.hpp"
#include "platform/sha256.hpp"

namespace quelby::records {

namespace {

// Explicit ranges keep the answer independent of the locale, and the bytes of a multi-byte UTF-8
// character fall outside them.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// min and max count the whole text, prefix included: the partition form's 12 to 68 bytes leave 8
// to 64 after "erp_".
bool has_form(std::string_view text, std::string_view prefix, std::size_t min, std::size_t max,
              std::string_view extra_chars) {
  // The prefix test must come before the loop: it proves the text is at least as long as the
  // prefix, so substr cannot throw.
  if (text.size() < min || text.size() > max || !text.starts_with(prefix)) return false;
  for (char c : text.substr(prefix.size()))
    if (!is_ascii_alnum(c) && extra_chars.find(c) == std::string_view::npos) return false;
  return true;
}

// A character's position is its six-bit value, so reordering this text would change every
// encoding.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int alphabet_index(char c) {
  auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The URL parser takes "http://127.0.0.1.example" as host 127.0.0.1 followed by the path
// ".example"; a path after an authority must be empty or begin with "/", so such text is refused.
std::optional<boost::urls::url_view> parse_with_authority(std::string_view text) {
  // The resulting view borrows the caller's characters, so the text must outlive whatever is
  // returned.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string_view path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') return std::nullopt;
  if (parsed->host_type() == boost::urls::host_type::none || parsed->encoded_host().empty()) return std::nullopt;
  return *parsed;
}

enum class PlainHost { loopback_only, loopback_or_shared_range };

// The scheme is compared as written (lower case), as the configuration has always required.
bool is_admitted_url(std::string_view text, std::string_view secure_scheme, std::string_view plain_scheme,
                     PlainHost plain_hosts) {
  auto parsed = parse_with_authority(text);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (url.has_userinfo()) return false;
  std::string_view scheme = url.scheme();
  if (scheme == secure_scheme) return true;
  if (scheme != plain_scheme || url.host_type() != boost::urls::host_type::ipv4) return false;
  auto octets = url.host_ipv4_address().to_bytes();
  if (octets == std::array<unsigned char, 4>{127, 0, 0, 1}) return true;
  return plain_hosts == PlainHost::loopback_or_shared_range && octets[0] == 100;
}

}  // namespace

bool is_cell_identifier(std::string_view id) { return has_form(id, "cell_", 5, 128, "-_"); }

bool is_valid_release_id(std::string_view release) { return has_form(release, "cell-", 5, 128, ".-_"); }

bool is_relay_partition_id(std::string_view id) { return has_form(id, "erp_", 12, 68, "-_"); }

bool is_hex_text(std::string_view text, std::size_t count, bool either_case) {
  if (text.size() != count) return false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'f';
    bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !(either_case && upper)) return false;
  }
  return true;
}

std::string canonical_json_text(const nlohmann::json& value) { return foundation::write_json_text(value); }

std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text) {
  return foundation::read_json_text<nlohmann::json>(text);
}

std::string sha256_digest_text(std::string_view bytes) {
  return "sha256:" + platform::to_hex(platform::sha256(bytes));
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // This is the exact unpadded length: 4 bytes give (16 + 2) / 3 = 6 characters, 1 byte gives 2.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become four six-bit indexes: fb ff 00 splits into 62, 63, 60, 0, which is
    // "-_8A".
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 0x3f];
  }
  std::size_t rest = bytes.size() - i;
  // One left-over byte needs two characters and leaves four spare bits; two bytes need three and
  // leave two. The shifts make the spare bits zero, as base64url_decode demands.
  if (rest == 1) {
    std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 0x3f];
    out += kAlphabet[(n >> 12) & 0x3f];
  } else if (rest == 2) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    for (int shift : {18, 12, 6}) out += kAlphabet[(n >> shift) & 0x3f];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // A single character after the last group of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = alphabet_index(c);
    if (v < 0) return std::nullopt;
    // Bits already written out stay in the buffer until the unsigned shift drops them; the mask
    // below keeps them out of the next byte.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  // Spare bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> absolute_url_scheme(std::string_view url) {
  auto parsed = parse_with_authority(url);
  if (!parsed) return std::nullopt;
  std::string scheme(parsed->scheme());
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme;
}

bool is_global_url(std::string_view url) { return is_admitted_url(url, "https", "http", PlainHost::loopback_only); }

bool is_public_url(std::string_view url) {
  return is_admitted_url(url, "https", "http", PlainHost::loopback_or_shared_range);
}

bool is_relay_url(std::string_view url) { return is_admitted_url(url, "wss", "ws", PlainHost::loopback_only); }

std::uint64_t cell_time_seconds(const platform::Clock& clock) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now_system().time_since_epoch()).count();
  // A negative count cast to unsigned would become an enormous time, so it is held at 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace quelby::records
