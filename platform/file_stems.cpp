#include "platform/file_stems.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "platform/hex.hpp"

namespace quelby::platform {

std::string stem_that_fits(std::string_view stem, std::size_t longest, char separator) {
  if (stem.size() <= longest) return std::string(stem);
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(stem.data(), stem.size(), digest.data(), &length, EVP_sha256(), nullptr);
  const std::size_t start = longest - 1 - shortened_stem_digest;
  return std::string(stem.substr(0, start)) + separator + to_hex(digest);
}

}  // namespace quelby::platform
