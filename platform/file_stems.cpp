/*
 * Counts a UTF-8 name's length in UTF-16 units, and separately fits a file stem into a byte limit
 * by swapping its tail for a digest of the whole stem.
 */
#include "platform/file_stems.hpp"


#include <array>
#include <cstdint>

#include "platform/hex.hpp"
#include "platform/sha256.hpp"

namespace quelby::platform {

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t width = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 0;
    // Tested before the loop below, so its reads stay inside the text when the last character is
    // cut short.
    if (width == 0 || at + width > text.size()) return std::nullopt;
    for (std::size_t next = 1; next < width; ++next)
      if ((static_cast<unsigned char>(text[at + next]) & 0xc0) != 0x80) return std::nullopt;
    units += width == 4 ? 2 : 1;
    at += width;
  }
  return units;
}

std::string stem_that_fits(std::string_view stem, std::size_t longest, char separator) {
  if (stem.size() <= longest) return std::string(stem);
  // With longest at 255 this keeps 190 bytes, and 190 + 1 + 64 fills the limit exactly; longest
  // must be at least 65, as the subtraction is unsigned.
  const std::size_t start = longest - 1 - shortened_stem_digest;
  return std::string(stem.substr(0, start)) + separator + to_hex(sha256(stem));
}

}  // namespace quelby::platform
