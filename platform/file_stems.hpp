// Names that come from outside (tasks, services): their length as Windows counts it, and the names
// of the files made from them. A file name holds at most 255 bytes, so a name too long for its
// longest file is kept under a shortened stem.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::platform {

// The most bytes one file name may hold.
inline constexpr std::size_t longest_file_name = 255;
// The most bytes a temporary's writer tag takes ("<pid>+<start>+<namespace>", temporary_writer_tag).
inline constexpr std::size_t longest_writer_tag = 7 + 1 + 20 + 1 + 10;
// The bytes of the SHA-256 in hexadecimal that ends a shortened stem.
inline constexpr std::size_t shortened_stem_digest = 64;

// `stem` itself while it has at most `longest` bytes; otherwise its start, `separator` and the
// SHA-256 of the whole stem in hexadecimal, `longest` bytes in all. The separator is a character
// no whole stem of the caller holds, so a shortened stem is never another name's whole one, and the
// digest tells every two long stems apart. `longest` leaves room for the separator and the digest.
// The length of UTF-8 text in UTF-16 units, as Windows counts a name's characters: a character of
// the Basic Multilingual Plane counts one, one outside it (four bytes here) two, so no name takes
// more than three bytes a unit. None when the text is no UTF-8 (no Windows name, and no text a
// record could hold).
std::optional<std::size_t> utf16_length(std::string_view text);

std::string stem_that_fits(std::string_view stem, std::size_t longest, char separator);

}  // namespace quelby::platform
