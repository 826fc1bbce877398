// JSON text from outside the publisher (the helper, the launcher, viewers) read with a nesting cap.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace quelby::publisher {

// Deepest nesting of arrays and objects kept; every message of the wire is far shallower. Writing or
// copying a parsed value recurses once per level, so a deeper one would overrun the stack.
inline constexpr int outside_json_depth = 64;

// As nlohmann::json::parse(text, nullptr, false): a discarded value for text that is not one JSON
// value, and also for one nested deeper than `outside_json_depth`.
nlohmann::json parse_outside_json(std::string_view text);

}  // namespace quelby::publisher
