// Reading command lines and writing output lines of the helper's wire. A command line is one
// JSON object naming itself in "cmd"; an output line is one compact JSON object with its keys in
// byte order, some followed by raw bytes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::panestream {

// Deepest nesting of arrays and objects a command line may have.
inline constexpr int command_nesting_limit = 128;
// Longest command line the helper keeps; its driver writes a few hundred bytes a line.
inline constexpr std::size_t command_line_limit = 1024 * 1024;

inline constexpr std::string_view bad_request_text = "bad request";

enum class LineKind {
  empty,        // nothing but white space: skipped without output
  bad_request,  // not one JSON object with a string "cmd"
  command,
};

// Reads one line (without or with its line feed): lossy UTF-8, Unicode white space trimmed, one
// JSON value with nothing but JSON white space after it. A repeated member keeps its last
// occurrence. For a command, `object` gets the whole object and `name` its "cmd".
LineKind parse_command_line(std::string_view bytes, nlohmann::json& object, std::string& name);

// The compact text of an output object followed by one line feed; none when it cannot be
// serialised. Fractional numbers keep a fraction part ("1.0") and non-finite ones become null.
std::optional<std::string> serialize_line(const nlohmann::json& value);

}  // namespace quelby::panestream
