// How command members are read: ids, counts, flags and texts. A member of the wrong JSON type
// counts as absent, so a driver's mistake in one member never fails a whole command unless the
// command requires that member.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::panestream {

// Limits of text members, in Unicode characters.
inline constexpr std::size_t text_limit = 256;
inline constexpr std::size_t clipboard_text_limit = 64;

// A number or boolean as a signed 64-bit value: integers as they are (saturating), finite
// fractions truncated toward zero (saturating), false 0 and true 1; none for a non-finite number,
// another type or an absent member.
std::optional<std::int64_t> read_integer(const nlohmann::json& command, std::string_view key);

// A number as it is (non-finite ones too), false 0 and true 1; none for another type or an absent
// member.
std::optional<double> read_number(const nlohmann::json& command, std::string_view key);

// A window or display id: the low 32 bits of the integer reading. Required ids fail when none.
std::optional<std::uint32_t> read_required_id(const nlohmann::json& command, std::string_view key);
std::uint32_t read_optional_id(const nlohmann::json& command, std::string_view key);

// A count: the integer reading, or the default when none.
std::int64_t read_count(const nlohmann::json& command, std::string_view key, std::int64_t fallback);

// A flag: a boolean as it is, a number true when not 0, anything else false.
bool read_flag(const nlohmann::json& command, std::string_view key);

// A text: absent or null empty, a string its text, another value its compact JSON text; every
// U+0000 removed, then cut to `limit` characters.
std::string read_text(const nlohmann::json& command, std::string_view key, std::size_t limit = text_limit);

}  // namespace quelby::panestream
