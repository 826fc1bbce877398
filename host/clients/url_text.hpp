// Outside text that goes into a request address (path steps and query pairs), and the one word
// of an HTTP message's first line the clients read.
#pragma once

#include <string>
#include <string_view>

namespace quelby::clients {

// Each byte outside letters, digits, "-", "_", "~" and "." (and every dot of an all-dots text)
// becomes %XX, so an outside name can never add a path step, a query or a line to a request.
std::string encode_path_segment(std::string_view text);
// application/x-www-form-urlencoded: blanks become "+", bytes outside the unreserved set %XX.
std::string form_encode(std::string_view text);
// The second white-space-separated word of the text's first line (up to "\n", a trailing "\r"
// removed): the status of an answer, the target of a request. Empty when there is none.
std::string_view first_line_second_word(std::string_view text);

}  // namespace quelby::clients
