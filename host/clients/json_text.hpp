// Small readers of the JSON answers the service clients get: a reader never fails, a missing or
// ill-typed member is simply absent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelby::clients {

// The member of an object; null for a missing member or a value that is not an object.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);
// A string member trimmed of white space at both ends; absent when nothing is left.
std::optional<std::string> trimmed_member(const nlohmann::json& object, std::string_view key);
// The body as JSON, null when it is not JSON.
nlohmann::json json_or_null(std::string_view body);
// Compact text, object keys in ascending order.
std::string compact_json(const nlohmann::json& value);
// Trimmed of Unicode white space at both ends.
std::string trim_text(std::string_view text);
// One JSON value and nothing but white space after it. A failure names where the text went
// wrong (line and column), never the text itself: an answer may hold a token, a password or a key.
// A value nested deeper than any real answer is refused.
std::expected<nlohmann::json, std::string> read_whole_json(std::string_view text);
inline bool is_success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace quelby::clients
