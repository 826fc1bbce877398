// The ASCII classes of a character, alike for every locale: a parser of a wire or file format
// asks these, never the <cctype> functions, whose answer follows the process's locale.
#pragma once

namespace quelby::platform {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace quelby::platform
