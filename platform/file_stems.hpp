// Names of files made from names that come from outside (tasks, services): a file name holds at
// most 255 bytes, so a name too long for its longest file is kept under a shortened stem.
#pragma once

#include <cstddef>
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
std::string stem_that_fits(std::string_view stem, std::size_t longest, char separator);

}  // namespace quelby::platform
