// Text conversions for what the window system hands the helper: titles cut to a number of UTF-16
// units (a pair cut in half becomes U+FFFD) and Latin-1 names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelby::panestream {

// Lossy UTF-8 of the first `max_units` UTF-16 units of a text.
std::string cut_to_utf16_units(std::string_view utf8, std::size_t max_units);
std::string latin1_to_utf8(std::string_view latin1);

}  // namespace quelby::panestream
