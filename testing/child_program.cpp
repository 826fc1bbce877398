/*
 * Gives tests the child's path, from a macro, and hex text for its byte arguments.
 */
#include "testing/child_program.hpp"

namespace quelby::testing {

std::filesystem::path test_child_path() { return QUELBY_TEST_CHILD_PATH; }

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, so bytes from 0x80 up never give a negative index; 0xaf becomes "af".
  for (unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0x0f]);
  }
  return hex;
}

}  // namespace quelby::testing
