// Small checks the voice modules share.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelby::packs {

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_hex64(std::string_view text);
// An integer JSON value equal to the number; a floating-point number never matches.
bool json_integer_equals(const nlohmann::json& value, std::int64_t expected);

}  // namespace quelby::packs
