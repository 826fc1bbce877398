// Small checks the voice modules share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelby::packs {

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_hex64(std::string_view text);
// An integer JSON value equal to the number; a floating-point number never matches.
bool json_integer_equals(const nlohmann::json& value, std::int64_t expected);
// The cause of a failure on this computer's disk that a lower layer's text names (a full disk, a
// failing one, a read-only one), in the words the owner reads elsewhere ("There is not enough space
// on the disk. (os error 112)"); none when the text names no such cause.
std::optional<std::string> disk_failure_cause(std::string_view said);

}  // namespace quelby::packs
