#include "platform/file_stems.hpp"


#include <array>
#include <cstdint>

#include "platform/hex.hpp"
#include "platform/sha256.hpp"

namespace quelby::platform {

std::string stem_that_fits(std::string_view stem, std::size_t longest, char separator) {
  if (stem.size() <= longest) return std::string(stem);
  const std::size_t start = longest - 1 - shortened_stem_digest;
  return std::string(stem.substr(0, start)) + separator + to_hex(sha256(stem));
}

}  // namespace quelby::platform
