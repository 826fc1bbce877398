// Small text encodings: lower-case hexadecimal for bytes kept in the stand-ins' JSON files, quoted
// log text and escaped XML.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::platform {

std::string to_hex(std::span<const uint8_t> bytes);
// None for an odd length or any character outside 0-9 and a-f.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);
// The text in double quotes with quotes, backslashes and control bytes escaped ("\n", "\x1b"), so
// that outside text stays on one log line.
std::string quoted_text(std::string_view text);
// The text with "&", "<", ">", '"' and "'" as XML entities, for element and attribute values.
std::string xml_escape(std::string_view text);

}  // namespace quelby::platform
