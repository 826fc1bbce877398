// Test support: the encodings a secret is searched for in a finished report, written here on their
// own so that a test does not take the redaction's word for what they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::testing {

inline std::string test_base64(std::string_view bytes, bool url, bool padded) {
  const std::string alphabet =
      std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") + (url ? "-_" : "+/");
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
  while (padded && out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Base32 in the standard alphabet or another of 32 characters (the extended hex one).
inline constexpr std::string_view test_base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline std::string test_base32(std::string_view bytes, bool padded, std::string_view alphabet = test_base32_alphabet) {
  std::string out;
  std::uint64_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 5) out.push_back(alphabet[(bits >> (count -= 5)) & 31]);
  }
  if (count > 0) out.push_back(alphabet[(bits << (5 - count)) & 31]);
  while (padded && out.size() % 8 != 0) out.push_back('=');
  return out;
}

// The bytes as one base58 number (Bitcoin's alphabet), a "1" for each leading zero byte.
inline std::string test_base58(std::string_view bytes) {
  constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<std::uint32_t> digits;  // least significant first
  for (unsigned char byte : bytes) {
    std::uint32_t carry = byte;
    for (std::uint32_t& digit : digits) {
      carry += digit << 8;
      digit = carry % 58;
      carry /= 58;
    }
    for (; carry > 0; carry /= 58) digits.push_back(carry % 58);
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && bytes[i] == '\0'; ++i) out.push_back('1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

}  // namespace quelby::testing
