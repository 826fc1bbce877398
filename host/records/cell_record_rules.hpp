// Rules shared by the Vizavuru Dizo's records: the identifier forms, the canonical compact text of
// a record converted to a value (keys of every object in byte order), digests, unpadded URL-safe
// base64 and the address checks of the supervisor's configuration. The reading rules themselves
// are the record toolkit's (host/foundation/json_record.hpp); every Cell record is a field table of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"

namespace quelby::records {

// "cell_" then ASCII letters, digits, "-" and "_"; 5 to 128 bytes.
bool is_cell_identifier(std::string_view id);
// "cell-" then ASCII letters, digits, ".", "-" and "_"; 5 to 128 bytes.
bool is_valid_release_id(std::string_view release);
// Exactly count hexadecimal digits; upper case only where allowed.
bool is_hex_text(std::string_view text, std::size_t count, bool either_case);
// "erp_" then ASCII letters, digits, "-" and "_"; 12 to 68 bytes.
bool is_relay_partition_id(std::string_view id);

// A value written compact with the keys of every object in ascending byte order (the form that
// digests and signatures cover).
std::string canonical_json_text(const nlohmann::json& value);
// Strict parse of outside JSON text into a value (size and depth capped; a repeated key keeps the
// later value, as a generic value holds each key once).
std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text);

// The clock's wall time in whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t cell_time_seconds(const platform::Clock& clock);

// "sha256:" followed by 64 lower-case hexadecimal digits.
std::string sha256_digest_text(std::string_view bytes);

// Unpadded URL-safe base64 (RFC 4648 section 5).
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// None for padding, characters outside the alphabet, an impossible length or non-zero spare bits,
// so that an accepted text is the one canonical encoding of its bytes.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// The lower-case scheme of an absolute URL with a host; none for anything else.
std::optional<std::string> absolute_url_scheme(std::string_view url);

// Address checks of the supervisor's configuration. Each address is parsed, never matched by
// prefix alone: https (wss) to any host; plain http (ws) only to the literal 127.0.0.1, or for the
// public address also to an IPv4 literal whose first octet is 100; never with user information.
bool is_global_url(std::string_view url);
bool is_public_url(std::string_view url);
bool is_relay_url(std::string_view url);

}  // namespace quelby::records
