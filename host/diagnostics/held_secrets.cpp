#include "host/diagnostics/held_secrets.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <tuple>
#include <utility>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/clients/coordinator.hpp"
#include "host/diagnostics/held_index_builds_for_tests.hpp"
#include "host/diagnostics/redaction.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/foundation/unicode.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_secrets.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/service/host_config.hpp"
#include "platform/files.hpp"
#include "platform/hex.hpp"

namespace quelby::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view hex_prefix = "hex:";
constexpr std::string_view base64url_prefix = "base64url:";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Standard base64 with its padding from the URL-safe unpadded form.
std::string standard_base64(std::string url_safe) {
  for (char& c : url_safe) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (url_safe.size() % 4 != 0) url_safe.push_back('=');
  return url_safe;
}

// As a browser's encodeURIComponent writes it, and with every byte escaped.
std::vector<std::string> percent_encodings(std::string_view value) {
  constexpr std::string_view kept = "-_.!~*'()";
  std::string some;
  std::string all;
  for (char c : value) {
    const auto byte = std::uint8_t(c);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       kept.find(c) != std::string_view::npos;
    if (plain) {
      some.push_back(c);
    } else {
      some += "%" + upper(platform::to_hex(std::span<const std::uint8_t>(&byte, 1)));
    }
    all += "%" + upper(platform::to_hex(std::span<const std::uint8_t>(&byte, 1)));
  }
  return {some, all};
}

std::string json_escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (std::uint8_t(c) < 0x20) {
          const auto byte = std::uint8_t(c);
          out += "\\u00" + platform::to_hex(std::span<const std::uint8_t>(&byte, 1));
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

void add_encodings(std::vector<std::string>& out, std::string_view value) {
  out.emplace_back(value);
  for (std::string& encoded : percent_encodings(value)) out.push_back(std::move(encoded));
  out.push_back(json_escaped(value));
  const std::string url_safe = records::base64url_encode(bytes_of(value));
  out.push_back(url_safe);
  out.push_back(url_safe + std::string((4 - url_safe.size() % 4) % 4, '='));
  const std::string standard = standard_base64(url_safe);
  out.push_back(standard);
  out.push_back(standard.substr(0, standard.find('=')));
  // Standard base64 written inside JSON may have its "/" escaped.
  out.push_back(json_escaped(standard));
  const std::string hex = platform::to_hex(bytes_of(value));
  out.push_back(hex);
  out.push_back(upper(hex));
}

// The characters of an encoding of a value inside a longer encoded text that its own bits alone
// decide, and the pieces at either end with the character that holds some of its bits and some of
// the text's beside it, in each of the characters the bits beside may make (4 where the value gives
// it four bits of six, 16 where two). Left standing, a wrapped record's last line could hold
// nothing but that character and the next one ("[redacted]ki", four of the value's bits shown).
// `encoded` is the value's encoding after `skew` zero bytes and before enough zero bytes to end a
// group, `char_bits` bits a character; `number_of` and `symbol` go between a character and its bits.
// Each text goes to `add` (which writes the encoding's other alphabets too), told whether it is a
// piece with a shared character; the pieces at the ends
// only where the shared characters go, which is at the last encoding a value goes through alone
// (see the guard of these places: the pieces of an inner encoding's shared characters encoded
// again, each in up to 16 forms, made the held texts many times as many and the chains' automaton
// go on with so many characters that decoys outranked a value shown a character or two a line).
// Nothing where the value decides no character at that skew.
enum class SharedCharacters { go, stay };

template <typename Number, typename Symbol, typename Add>
void add_decided_characters(std::string_view encoded, std::size_t skew, std::size_t size, std::size_t char_bits, Number&& number_of,
                            Symbol&& symbol, Add&& add, SharedCharacters shared) {
  constexpr std::size_t edge = min_held_secret_bytes - 1;
  const std::size_t first = (8 * skew + char_bits - 1) / char_bits;
  const std::size_t last = (8 * (skew + size)) / char_bits;
  if (last <= first || last > encoded.size()) return;
  const std::string decided(encoded.substr(first, last - first));
  add(decided, false);
  if (shared == SharedCharacters::stay || decided.size() < edge) return;
  // Its last bits, in the character after the decided ones (the zero bits after them).
  if (const std::size_t bits = 8 * (skew + size) - char_bits * last; bits > 0 && last < encoded.size()) {
    const std::size_t own = number_of(encoded[last]);
    for (std::size_t beside = 0; beside < (std::size_t{1} << (char_bits - bits)); ++beside)
      add(decided.substr(decided.size() - edge) + symbol(own | beside), true);
  }
  // Its first bits, in the character before them (the skew's zero bits before them).
  if (const std::size_t bits = char_bits * first - 8 * skew; bits > 0) {
    const std::size_t own = number_of(encoded[first - 1]);
    for (std::size_t beside = 0; beside < (std::size_t{1} << (char_bits - bits)); ++beside)
      add(symbol(own | beside << bits) + decided.substr(0, edge), true);
  }
}

constexpr std::string_view base64url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Base32's standard alphabet (RFC 4648); its lower case is searched too.
constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The value's base64 (standard and URL-safe) at each of the three places it can start at inside a
// longer encoded text (a JSON record, a web token's payload, a "user:password" credential), with
// the characters it shares with the text beside it where they go.
void add_aligned_base64(std::vector<std::string>& out, std::string_view value, SharedCharacters shared) {
  for (std::size_t skew = 0; skew < 3; ++skew) {
    std::string padded(skew, '\0');
    padded.append(value);
    padded.append(2, '\0');
    add_decided_characters(records::base64url_encode(bytes_of(padded)), skew, value.size(), 6,
        [](char c) { return base64url_alphabet.find(c); }, [](std::size_t n) { return base64url_alphabet[n]; },
        [&](const std::string& url_safe, bool) {
          out.push_back(url_safe);
          out.push_back(standard_base64(url_safe).substr(0, url_safe.size()));
        },
        shared);
  }
}

// The characters of the value's base32 (RFC 4648, both cases) that its own bits alone decide, at
// each of the five places it can start inside a longer encoded text. The characters it shares with
// the text beside it stay: their pieces (2 to 16 an end at each place, in both cases) made chains
// over long lines of one-letter words take 1.7 times as long, and decoys of the value's alphabet
// outranked a value shown a character a line.
void add_aligned_base32(std::vector<std::string>& out, std::string_view value) {
  constexpr SharedCharacters shared = SharedCharacters::stay;
  constexpr std::string_view alphabet = base32_alphabet;
  for (std::size_t skew = 0; skew < 5; ++skew) {
    std::string padded(skew, '\0');
    padded.append(value);
    padded.append(4, '\0');
    std::string encoded;
    std::uint64_t bits = 0;
    int count = 0;
    for (unsigned char byte : padded) {
      bits = (bits << 8) | byte;
      count += 8;
      while (count >= 5) {
        encoded.push_back(alphabet[(bits >> (count - 5)) & 31]);
        count -= 5;
      }
    }
    add_decided_characters(encoded, skew, value.size(), 5,
        [&](char c) { return alphabet.find(c); }, [&](std::size_t n) { return alphabet[n]; },
        [&](const std::string& piece, bool) {
          out.push_back(piece);
          out.push_back(lower(piece));
        },
        shared);
  }
}

// The text's UTF-16 code units in either byte order: of its characters where it is UTF-8, else of
// each byte read as a character below U+0100 (a value of bytes).
std::string utf16(std::string_view text, bool big_endian) {
  std::u16string units;
  if (auto decoded = foundation::utf8_to_utf16(text)) {
    units = std::move(*decoded);
  } else {
    for (unsigned char c : text) units.push_back(c);
  }
  std::string out;
  for (const char16_t unit : units) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    out.push_back(big_endian ? high : low);
    out.push_back(big_endian ? low : high);
  }
  return out;
}

// The characters' UTF-32 code units in either byte order.
std::string utf32(std::u32string_view scalars, bool big_endian) {
  std::string out;
  for (const char32_t c : scalars)
    for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<char>((c >> (big_endian ? 8 * (3 - i) : 8 * i)) & 0xFF));
  return out;
}

// Whether the UTF-8 text holds a character at or above U+0100, one the read wide views of UTF-16
// pass over (see wide_text_base64_views).
// (A lead byte from 0xC4 on starts a character from U+0100 on.)
bool holds_wide_only_characters(std::string_view text) {
  return foundation::is_valid_utf8(text) &&
         std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xC4; });
}

// Hexadecimal with a separator between the bytes ("0a:1b:…"), in both cases.
void add_grouped_hex(std::vector<std::string>& out, std::string_view bytes) {
  for (char separator : {':', '-'}) {
    std::string grouped;
    for (unsigned char byte : bytes) {
      if (!grouped.empty()) grouped.push_back(separator);
      grouped += platform::to_hex(std::span<const std::uint8_t>(&byte, 1));
    }
    out.push_back(grouped);
    out.push_back(upper(grouped));
  }
}

// Encodings programs put a value through on its way out: base32; its UTF-16LE text in base64
// (PowerShell's encoded command, .NET's Convert.ToBase64String of Encoding.Unicode), and of a
// value with characters at or above U+0100 its UTF-16BE text's too (Java's and .NET's big-endian
// Unicode), which the wide views do not read; base64 of base64 (a pull secret's "auth" of
// "user:value" inside a .dockerconfigjson stored in base64). The last three take the characters
// they share with the text beside them; of base64 of base64 those of the outer encoding, around
// the inner characters the value alone decides. (Its UTF-32 text's base64, and its UTF-16 text's
// of characters below U+0100 in either order, are read in a view of their own: see
// wide_text_base64_views.)
void add_outer_encodings(std::vector<std::string>& out, std::string_view value) {
  add_aligned_base32(out, value);
  const std::string wide = utf16(value, false);
  const std::string wide_base64 = standard_base64(records::base64url_encode(bytes_of(wide)));
  out.push_back(wide_base64);
  add_aligned_base64(out, wide, SharedCharacters::go);
  if (holds_wide_only_characters(value)) {
    const std::string wide_big = utf16(value, true);
    out.push_back(standard_base64(records::base64url_encode(bytes_of(wide_big))));
    add_aligned_base64(out, wide_big, SharedCharacters::go);
  }
  // Its UTF-16LE bytes in hexadecimal (.NET's BitConverter and a hex listing of a wide string).
  out.push_back(platform::to_hex(bytes_of(wide)));
  out.push_back(upper(platform::to_hex(bytes_of(wide))));
  add_grouped_hex(out, wide);
  std::vector<std::string> inner;
  add_aligned_base64(inner, value, SharedCharacters::stay);
  for (const std::string& encoded : inner) add_aligned_base64(out, encoded, SharedCharacters::go);
}

// The three base85 alphabets in use: Ascii85 (btoa, PostScript and PDF, Python's a85encode),
// ZeroMQ's Z85, and RFC 1924's (git's binary patches, Python's b85encode).
constexpr std::string_view z85_alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
constexpr std::string_view rfc1924_alphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";

// Four bytes a group, five characters each; a last group of n bytes gives n + 1 characters (its
// missing bytes counted as zero), and Ascii85 writes a group of four zero bytes as "z".
std::string base85(std::string_view bytes, std::string_view alphabet) {
  const bool ascii85 = alphabet.empty();
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 4) {
    const std::size_t n = std::min<std::size_t>(4, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) group = (group << 8) | (i < n ? std::uint8_t(bytes[at + i]) : 0u);
    if (ascii85 && n == 4 && group == 0) {
      out.push_back('z');
      continue;
    }
    char digits[5];
    for (int i = 4; i >= 0; --i) {
      const std::uint32_t digit = group % 85;
      digits[i] = ascii85 ? static_cast<char>('!' + digit) : alphabet[digit];
      group /= 85;
    }
    out.append(digits, n + 1);
  }
  return out;
}

// Each base85 form of the value alone, and at each of the four places it can start inside a longer
// encoded text the groups that hold only its bytes.
void add_base85(std::vector<std::string>& out, std::string_view value) {
  for (std::string_view alphabet : {std::string_view(), z85_alphabet, rfc1924_alphabet}) {
    out.push_back(base85(value, alphabet));
    for (std::size_t skew = 1; skew < 4; ++skew) {
      const std::size_t first = 4 - skew;
      if (value.size() < first + 4) continue;
      const std::size_t whole = (value.size() - first) / 4 * 4;
      out.push_back(base85(value.substr(first, whole), alphabet));
    }
  }
}

// uuencode: three bytes in four characters of 32 + six bits, zero written as "`" (GNU) or a blank
// (the traditional form), at each of the three places the value can start inside a line, with the
// characters it shares with the bytes beside it.
void add_uuencoded(std::vector<std::string>& out, std::string_view value) {
  for (std::size_t skew = 0; skew < 3; ++skew) {
    std::string padded(skew, '\0');
    padded.append(value);
    padded.append(2, '\0');
    std::string encoded;
    for (std::size_t at = 0; at + 3 <= padded.size(); at += 3) {
      const std::uint32_t group = (std::uint32_t(std::uint8_t(padded[at])) << 16) |
                                  (std::uint32_t(std::uint8_t(padded[at + 1])) << 8) | std::uint8_t(padded[at + 2]);
      for (int shift = 18; shift >= 0; shift -= 6) encoded.push_back(static_cast<char>(32 + ((group >> shift) & 63)));
    }
    add_decided_characters(encoded, skew, value.size(), 6,
        [](char c) { return std::size_t(std::uint8_t(c) - 32); }, [](std::size_t n) { return static_cast<char>(32 + n); },
        [&](std::string piece, bool) {
          out.push_back(piece);
          for (char& c : piece)
            if (c == ' ') c = '`';
          out.push_back(std::move(piece));
        },
        SharedCharacters::go);
  }
}

constexpr std::string_view base58_alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Base58 (Bitcoin's alphabet, as keys and addresses are written): one number for the whole value,
// so only the value alone is searched for. Values are short, so the quadratic division is cheap.
std::string base58(std::string_view bytes) {
  std::vector<std::uint8_t> digits;  // base 58, least significant first
  for (unsigned char byte : bytes) {
    std::uint32_t carry = byte;
    for (std::uint8_t& digit : digits) {
      carry += std::uint32_t(digit) << 8;
      digit = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && bytes[i] == '\0'; ++i) out.push_back('1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(base58_alphabet[*it]);
  return out;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A base58 word is one number, so a value's bytes inside a long word (a key blob) hang on every
// character of it, and no reading of the whole number is linear in its length: the products that
// join its halves cost more per digit the longer the word. A word up to this many digits (about
// 96 KB of bytes: a key, an address, an exported blob of many keys, a certificate chain) is read
// whole; the cost of a text of such words is at most this bound's share per digit, whatever the
// words' lengths. That share grows slowly with the bound: a text of words just below it costs
// about twice a text of longer words (read by their ends) at this bound, and a third less at an
// eighth of it, which left a value in the middle of a 13 KB blob unread.
constexpr std::size_t whole_base58_word_digits = 131072;
// Of a longer word the bytes its ends decide are read: the first this many bytes of its number
// (what its leading digits fix, a value with a header, a version or a length in front of it) and
// the last this many (its remainder by a power of 256, what a value with a short trailer behind it
// stands in). Each costs a fixed amount per word or per digit, so any length is read in linear
// time; a value deep inside a blob longer than the bound is not within reach of any linear reading.
constexpr std::size_t base58_word_end_bytes = 64;

constexpr std::array<std::int8_t, 256> base58_digit_of = [] {
  std::array<std::int8_t, 256> of{};
  of.fill(-1);
  for (std::size_t i = 0; i < base58_alphabet.size(); ++i) of[static_cast<unsigned char>(base58_alphabet[i])] = static_cast<std::int8_t>(i);
  return of;
}();

// The bytes a base58 word of up to whole_base58_word_digits stands for; none for a word with a
// character outside the alphabet. Its halves' numbers are joined by one product at each level, so
// a word costs a few of its products, not its length squared.
std::optional<std::string> base58_decoded(std::string_view word) {
  std::vector<std::uint8_t> digits;
  digits.reserve(word.size());
  for (char c : word) {
    const std::int8_t digit = base58_digit_of[static_cast<unsigned char>(c)];
    if (digit < 0) return std::nullopt;
    digits.push_back(static_cast<std::uint8_t>(digit));
  }
  std::string out;
  for (std::size_t i = 0; i < word.size() && word[i] == '1'; ++i) out.push_back('\0');
  const std::size_t leading = out.size();
  // A short word (an address, a key alone) by long division in bytes: the products' set-up would
  // cost more.
  constexpr std::size_t schoolbook_digits = 64;
  if (digits.size() <= 4 * schoolbook_digits) {
    std::vector<std::uint8_t> bytes;  // base 256, least significant first
    for (const std::uint8_t digit : digits) {
      std::uint32_t carry = digit;
      for (std::uint8_t& byte : bytes) {
        carry += std::uint32_t(byte) * 58;
        byte = static_cast<std::uint8_t>(carry & 0xFF);
        carry >>= 8;
      }
      for (; carry > 0; carry >>= 8) bytes.push_back(static_cast<std::uint8_t>(carry & 0xFF));
    }
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(static_cast<char>(*it));
    return out;
  }
  struct Free {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
    void operator()(BIGNUM* n) const { BN_free(n); }
  };
  using Number = std::unique_ptr<BIGNUM, Free>;
  const std::unique_ptr<BN_CTX, Free> ctx(BN_CTX_new());
  if (!ctx) return std::nullopt;
  // 58 to the power of each length a half takes, made once.
  std::map<std::size_t, Number> powers;
  std::function<const BIGNUM*(std::size_t)> power = [&](std::size_t n) -> const BIGNUM* {
    if (auto it = powers.find(n); it != powers.end()) return it->second.get();
    Number out(BN_new());
    if (!out) return nullptr;
    if (n <= 8) {
      std::uint64_t p = 1;
      for (std::size_t i = 0; i < n; ++i) p *= 58;
      if (BN_set_word(out.get(), p) != 1) return nullptr;
    } else {
      const BIGNUM* half = power(n / 2);
      const BIGNUM* rest = power(n - n / 2);
      if (!half || !rest || BN_mul(out.get(), half, rest, ctx.get()) != 1) return nullptr;
    }
    return powers.emplace(n, std::move(out)).first->second.get();
  };
  // The number of digits [from, to), most significant first.
  std::function<Number(std::size_t, std::size_t)> number = [&](std::size_t from, std::size_t to) -> Number {
    Number out(BN_new());
    if (!out) return nullptr;
    if (to - from <= schoolbook_digits) {
      BN_zero(out.get());
      for (std::size_t i = from; i < to; ++i)
        if (BN_mul_word(out.get(), 58) != 1 || BN_add_word(out.get(), digits[i]) != 1) return nullptr;
      return out;
    }
    const std::size_t middle = from + (to - from) / 2;
    Number high = number(from, middle), low = number(middle, to);
    const BIGNUM* scale = power(to - middle);
    if (!high || !low || !scale || BN_mul(out.get(), high.get(), scale, ctx.get()) != 1 ||
        BN_add(out.get(), out.get(), low.get()) != 1)
      return nullptr;
    return out;
  };
  const Number whole = number(0, digits.size());
  if (!whole) return std::nullopt;
  out.resize(leading + static_cast<std::size_t>(BN_num_bytes(whole.get())));
  BN_bn2bin(whole.get(), reinterpret_cast<unsigned char*>(out.data() + leading));
  return out;
}


// The last base58_word_end_bytes of the number of the digits (most significant first), most
// significant first: the number kept modulo 2^512 while the digits are read, five at a time.
std::string base58_low_bytes(std::span<const std::uint8_t> digits) {
  std::array<std::uint32_t, base58_word_end_bytes / 4> limbs{};  // least significant first
  auto times_plus = [&](std::uint32_t scale, std::uint32_t add) {
    std::uint64_t carry = add;
    for (std::uint32_t& limb : limbs) {
      carry += std::uint64_t(limb) * scale;
      limb = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
  };
  constexpr std::uint32_t five_digits = 58u * 58 * 58 * 58 * 58;
  std::size_t at = 0;
  for (; at < digits.size() % 5; ++at) times_plus(58, digits[at]);
  for (; at < digits.size(); at += 5) {
    std::uint32_t chunk = 0;
    for (std::size_t k = 0; k < 5; ++k) chunk = chunk * 58 + digits[at + k];
    times_plus(five_digits, chunk);
  }
  std::string out;
  for (auto limb = limbs.rbegin(); limb != limbs.rend(); ++limb)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((*limb >> shift) & 0xFF));
  return out;
}

// The first bytes of the number of the digits (most significant first, the first not zero, more
// of them than its head takes): as many of its first base58_word_end_bytes as are certain. The
// number lies in [H * 58^j, (H + 1) * 58^j) for H the number of its first digits and j the rest's
// count; 58^j is bounded below and above by truncated powers, and the bytes the two bounds agree
// on from the top are the number's own. A carry that runs far up (bytes of 0xFF) shortens them.
std::string base58_high_bytes(std::span<const std::uint8_t> digits) {
  struct Free {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
    void operator()(BIGNUM* n) const { BN_free(n); }
  };
  using Number = std::unique_ptr<BIGNUM, Free>;
  // 5.85 bits a digit: enough digits for the bytes wanted and 8 more, so the rest's share lies below.
  constexpr std::size_t head_digits = (base58_word_end_bytes + 8) * 8 * 100 / 585 + 2;
  constexpr int precision_bits = static_cast<int>(base58_word_end_bytes + 16) * 8 + 64;
  const std::unique_ptr<BN_CTX, Free> ctx(BN_CTX_new());
  Number head(BN_new()), head_up(BN_new());
  if (!ctx || !head || !head_up || digits.size() <= head_digits) return {};
  BN_zero(head.get());
  for (std::size_t i = 0; i < head_digits; ++i)
    if (BN_mul_word(head.get(), 58) != 1 || BN_add_word(head.get(), digits[i]) != 1) return {};
  if (!BN_copy(head_up.get(), head.get()) || BN_add_word(head_up.get(), 1) != 1) return {};
  const std::size_t rest = digits.size() - head_digits;
  // 58^rest as a number of precision_bits bits times 2^exponent, rounded down or up at each step.
  struct Scaled {
    Number n;
    long long exponent = 0;
  };
  auto keep_precision = [&](Scaled& value, bool up) {
    const int bits = BN_num_bits(value.n.get());
    if (bits <= precision_bits) return true;
    const int drop = bits - precision_bits;
    if (BN_rshift(value.n.get(), value.n.get(), drop) != 1 || (up && BN_add_word(value.n.get(), 1) != 1)) return false;
    value.exponent += drop;
    return true;
  };
  auto power = [&](bool up) -> std::optional<Scaled> {
    Scaled result{Number(BN_new())}, base{Number(BN_new())};
    if (!result.n || !base.n || BN_set_word(result.n.get(), 1) != 1 || BN_set_word(base.n.get(), 58) != 1) return std::nullopt;
    for (std::size_t left = rest; left > 0; left >>= 1) {
      if (left & 1) {
        if (BN_mul(result.n.get(), result.n.get(), base.n.get(), ctx.get()) != 1) return std::nullopt;
        result.exponent += base.exponent;
        if (!keep_precision(result, up)) return std::nullopt;
      }
      if (left > 1) {
        if (BN_sqr(base.n.get(), base.n.get(), ctx.get()) != 1) return std::nullopt;
        base.exponent *= 2;
        if (!keep_precision(base, up)) return std::nullopt;
      }
    }
    return result;
  };
  auto low = power(false), high = power(true);
  if (!low || !high) return {};
  if (BN_mul(low->n.get(), low->n.get(), head.get(), ctx.get()) != 1 ||
      BN_mul(high->n.get(), high->n.get(), head_up.get(), ctx.get()) != 1)
    return {};
  // The top bytes of each bound, both cut where the upper bound's bytes start.
  const long long high_bits = BN_num_bits(high->n.get()) + high->exponent;
  const long long cut = ((high_bits + 7) / 8 - static_cast<long long>(base58_word_end_bytes)) * 8;
  auto top = [&](Scaled& bound) -> std::optional<std::string> {
    const long long shift = bound.exponent - cut;
    if ((shift >= 0 ? BN_lshift(bound.n.get(), bound.n.get(), static_cast<int>(shift))
                    : BN_rshift(bound.n.get(), bound.n.get(), static_cast<int>(-shift))) != 1)
      return std::nullopt;
    std::string bytes(base58_word_end_bytes, '\0');
    if (BN_bn2binpad(bound.n.get(), reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) < 0)
      return std::nullopt;
    return bytes;
  };
  const auto low_top = top(*low), high_top = top(*high);
  if (!low_top || !high_top) return {};
  const auto differ = std::mismatch(low_top->begin(), low_top->end(), high_top->begin()).first;
  return std::string(low_top->begin(), differ);
}

// The bytes of a base58 word that are read: all of them for a word up to
// whole_base58_word_digits, else its number's first bytes (after the zero bytes its leading "1"s
// stand for) and its last; none for a word with a character outside the alphabet.
std::vector<std::string> base58_word_bytes(std::string_view word) {
  if (word.size() <= whole_base58_word_digits) {
    auto whole = base58_decoded(word);
    if (!whole) return {};
    return {std::move(*whole)};
  }
  std::vector<std::uint8_t> digits;
  digits.reserve(word.size());
  for (const char c : word) {
    const std::int8_t digit = base58_digit_of[static_cast<unsigned char>(c)];
    if (digit < 0) return {};
    digits.push_back(static_cast<std::uint8_t>(digit));
  }
  std::size_t zeros = 0;
  while (zeros < digits.size() && digits[zeros] == 0) ++zeros;
  const std::span<const std::uint8_t> number = std::span<const std::uint8_t>(digits).subspan(zeros);
  std::vector<std::string> out;
  // More zero bytes in front than an end's share read as that many: every piece of them is there.
  std::string head(std::min(zeros, base58_word_end_bytes), '\0');
  if (number.size() > whole_base58_word_digits) {
    head += base58_high_bytes(number);
    out.push_back(base58_low_bytes(number));
  } else if (auto rest = base58_decoded(word.substr(zeros))) {
    head += *rest;
  }
  out.insert(out.begin(), std::move(head));
  return out;
}

// The value's text with each character from U+0080 to U+00FF as its one byte and every other as
// its UTF-8: what the fold reads where the value's characters were written as escapes or
// entities of their numbers, or in UTF-16. Nothing where that is the value itself (no such
// character) or the value is no UTF-8.
void add_latin1_bytes_read(std::vector<std::string>& out, std::string_view value) {
  auto scalars = foundation::decode_utf8(value);
  if (!scalars || std::none_of(scalars->begin(), scalars->end(), [](char32_t c) { return c >= 0x80 && c <= 0xFF; })) return;
  std::string read;
  for (const char32_t c : *scalars) {
    if (c >= 0x80 && c <= 0xFF) {
      read.push_back(static_cast<char>(c));
    } else {
      foundation::append_utf8(read, c);
    }
  }
  out.push_back(std::move(read));
}

// Encodings of bytes into printable text that tools print: base85 in its three alphabets,
// uuencode and base58.
// The trailers a value's base58 is looked for with inside a longer run of base58's characters:
// a checksum, and a public key after a secret one (a key pair as wallets write it). Each trailer
// length is one more held text a value, and the searches that follow a value written a character
// a line weigh every held text, so only these are taken.
constexpr std::size_t base58_checksum_bytes = 4;
constexpr std::size_t base58_public_key_bytes = 32;
// Values written so are keys, tens of bytes; a longer value (a certificate, a document) is looked
// for in base58 alone and as a word read whole, which keeps the index's build from growing with the
// square of every long value's length times the trailers.
constexpr std::size_t max_base58_trailed_value_bytes = 128;

// A value's bytes with a trailer behind them in base58 (a key and its checksum, a key pair) glued to
// other characters of the alphabet ("id" + the word, two words written without a blank) read as
// another number when the run is read whole. Whatever the trailer holds, the number lies between
// the value followed by zero bytes and the value followed by 0xFF bytes; where those two are
// written with as many digits, every number between shares their first digits, which are then
// searched for as text, wherever they stand. The same behind the version byte of a key in wallet
// import form (0x80) with its checksum, and the compressed flag before it.
void add_base58_with_trailers(std::vector<std::string>& out, std::string_view value) {
  if (value.size() > max_base58_trailed_value_bytes) return;
  auto leading_digits = [&](std::string_view version, std::size_t trailer) {
    std::string low(version), high(version);
    low.append(value).append(trailer, '\0');
    high.append(value).append(trailer, '\xFF');
    const std::string lowest = base58(low), highest = base58(high);
    if (lowest.size() != highest.size()) return;
    out.emplace_back(lowest.begin(), std::mismatch(lowest.begin(), lowest.end(), highest.begin()).first);
  };
  leading_digits("", base58_checksum_bytes);
  leading_digits("", base58_public_key_bytes);
  leading_digits("\x80", base58_checksum_bytes);
  leading_digits("\x80", base58_checksum_bytes + 1);
}

void add_printable_encodings(std::vector<std::string>& out, std::string_view value) {
  add_base85(out, value);
  add_uuencoded(out, value);
  out.push_back(base58(value));
  add_base58_with_trailers(out, value);
}

bool all_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The bytes a value stands for: the body of a "hex:" or "base64url:" value, and a bare value read
// as hexadecimal and as URL-safe base64 wherever it is one (a key the Cell writes bare).
std::vector<std::string> decoded_forms(std::string_view value) {
  std::vector<std::string> out;
  auto add_hex = [&](std::string_view body) {
    if (body.size() % 2 == 0 && all_hex(body))
      if (auto bytes = platform::from_hex(lower(std::string(body)))) out.push_back(text_of(*bytes));
  };
  auto add_base64url = [&](std::string_view body) {
    while (body.ends_with('=')) body.remove_suffix(1);
    if (auto bytes = records::base64url_decode(body)) out.push_back(text_of(*bytes));
  };
  if (value.starts_with(hex_prefix)) {
    add_hex(value.substr(hex_prefix.size()));
  } else if (value.starts_with(base64url_prefix)) {
    add_base64url(value.substr(base64url_prefix.size()));
  } else {
    add_hex(value);
    add_base64url(value);
  }
  return out;
}

// One unit of the text as the matcher reads it: NUL bytes (the other half of UTF-16 code units),
// white space and escaped line ends are passed over, "\u00XX", "\xXX", "0xXX,", a number of a
// decimal byte list and the escapes of "/", "\\", "'" and '"' stand for their character, so a
// value written in UTF-16, fully escaped, wrapped, split over lines or as the bytes Python, C or
// JSON of a Node Buffer write reads as itself. Each folded byte keeps the range of the text it
// came from: where it starts, and how many bytes of the text it took. A view is as long as the
// text, so its arrays are the search's memory: the range's end in four bytes of its own made a
// view nine bytes a byte of the text, where nearly every byte takes one (a plain character) or a
// few (an escape); a width is one byte, and the rare range wider than a width holds is kept apart.
struct FoldedText {
  std::string text;
  // Texts searched here are bounded far below 4 GiB (report tails, a step's retained output).
  std::vector<std::uint32_t> starts;
  std::vector<std::uint8_t> widths;
  // For a view that keeps its line ends: whether a blank was passed over before each byte.
  std::vector<bool> blank_before;

  void push(char c, std::size_t start, std::size_t end) {
    const std::size_t at = text.size();
    text.push_back(c);
    starts.push_back(static_cast<std::uint32_t>(start));
    const std::size_t width = end - start;
    widths.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(width, wide)));
    if (width >= wide) wide_ends[static_cast<std::uint32_t>(at)] = static_cast<std::uint32_t>(end);
  }
  std::size_t end(std::size_t at) const {
    return widths[at] < wide ? std::size_t{starts[at]} + widths[at] : std::size_t{wide_ends.at(static_cast<std::uint32_t>(at))};
  }
  void reserve(std::size_t size) {
    text.reserve(size);
    starts.reserve(size);
    widths.reserve(size);
  }
  // The first `size` bytes kept.
  void shorten(std::size_t size) {
    text.resize(size);
    starts.resize(size);
    widths.resize(size);
    if (!blank_before.empty()) blank_before.resize(size);
    std::erase_if(wide_ends, [&](const auto& entry) { return entry.first >= size; });
  }
  // The byte at `from` written at `to`, an earlier place (a view compacted in place).
  void move_down(std::size_t from, std::size_t to) {
    text[to] = text[from];
    starts[to] = starts[from];
    widths[to] = widths[from];
    if (!blank_before.empty()) blank_before[to] = blank_before[from];
    if (widths[from] >= wide) {
      const auto end = wide_ends.at(static_cast<std::uint32_t>(from));
      wide_ends.erase(static_cast<std::uint32_t>(from));
      wide_ends[static_cast<std::uint32_t>(to)] = end;
    }
  }
  void append(const FoldedText& other) {
    for (std::size_t at = 0; at < other.text.size(); ++at) push(other.text[at], other.starts[at], other.end(at));
  }

 private:
  static constexpr std::size_t wide = 255;
  // The ends of the bytes whose width is `wide` or more, by place.
  std::unordered_map<std::uint32_t, std::uint32_t> wide_ends;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character a base64 or hexadecimal word may hold, so "0x" after one is inside the word.
bool starts_word_inside(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/' || c == '-' ||
         c == '_' || c == '=';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool word_char(char c) { return ascii_alnum(c) || c == '+' || c == '/' || c == '-' || c == '_' || c == '='; }

bool passed_over(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length of a character at the text's start that stands between the pieces of a value as a
// blank would, or shows nothing: the other blanks (no-break, narrow, em, ideographic), the zero-width
// ones, the word joiner, the byte-order mark and the soft hyphen a page or a typesetting program
// puts inside a long word; 0 for any other.
std::size_t invisible_or_blank(std::string_view text) {
  if (text.size() < 2) return 0;
  const auto b0 = std::uint8_t(text[0]), b1 = std::uint8_t(text[1]);
  if (b0 == 0xC2 && (b1 == 0xA0 || b1 == 0xAD)) return 2;
  if (text.size() < 3) return 0;
  const auto b2 = std::uint8_t(text[2]);
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8D) || b2 == 0xAF)) return 3;  // U+2000-200D, U+202F
  if (b0 == 0xE2 && b1 == 0x81 && (b2 == 0x9F || b2 == 0xA0)) return 3;                  // U+205F, U+2060
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                                  // U+1680
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                                  // U+3000
  if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) return 3;                                  // U+FEFF
  return 0;
}

// Whether the character at the text's start shows nothing (a zero-width one, the word joiner, the
// byte-order mark, the soft hyphen): a page puts one only inside a word.
bool shows_nothing(std::string_view text) {
  static constexpr std::string_view marks[] = {"\u00ad", "\u200b", "\u200c", "\u200d", "\u2060", "\ufeff"};
  return std::any_of(std::begin(marks), std::end(marks), [&](std::string_view mark) { return text.starts_with(mark); });
}

// What ends an item of a list of bytes ("0x8f, 0x12}", "0x8f 0x12;").
bool ends_list_item(char c) { return passed_over(c) || c == ',' || c == ';' || c == ')' || c == ']' || c == '}'; }

// The length of what joins two quoted pieces of one text in a program's source or its output, from
// the closing quote at the text's start: blanks and line breaks (with the host's prefix after one,
// and a shell's "\" before one), at most one operator that joins texts ("+" in JavaScript, Java and
// C#, "." in PHP and Perl, "&" in Visual Basic, "||" in SQL, ".." in Lua; nothing in C and Python),
// and the next piece's opening quote of the same kind: "\"abc\" +\n  \"def\"" reads as "abcdef". 0 for
// none.
std::size_t quoted_pieces_joint(std::string_view text) {
  constexpr std::size_t max_joint = 256;
  const char quote = text[0];
  const std::size_t bound = std::min(text.size(), max_joint);
  auto skip_blanks = [&](std::size_t at) {
    while (at < bound) {
      if (passed_over(text[at])) {
        if (text[at] == '\n') at += line_prefix_length(text.substr(at + 1));
        ++at;
      } else if (text[at] == '\\' && at + 1 < bound && (text[at + 1] == '\n' || text[at + 1] == '\r')) {
        ++at;
      } else {
        break;
      }
    }
    return at;
  };
  std::size_t at = skip_blanks(1);
  for (std::string_view joiner : {"||", "..", "+", ".", "&"})
    if (text.substr(at).starts_with(joiner)) {
      at = skip_blanks(at + joiner.size());
      break;
    }
  if (at >= bound || text[at] != quote) return 0;
  return at + 1;
}

// The bytes an entity at the text's start stands for and the entity's length: "&#143;", "&#x8F;"
// (a byte, up to 0xFF), "&#1087;", "&#x43F;" (a character from U+0100 on, as its UTF-8), "&quot;",
// "&amp;", "&lt;", "&gt;", "&apos;"; none for anything else. A browser reads a number with any
// count of leading zeros ("&#00000000233;"), so they are passed over before the seven digits the
// largest character takes are counted: each is read once, so a long run of them costs its length.
std::optional<std::pair<std::string, std::size_t>> character_entity(std::string_view text) {
  for (const auto& [name, c] : {std::pair<std::string_view, char>{"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'},
                                {"&gt;", '>'}, {"&apos;", '\''}})
    if (text.starts_with(name)) return std::pair{std::string(1, c), name.size()};
  if (!text.starts_with("&#")) return std::nullopt;
  const bool hex = text.size() > 2 && (text[2] == 'x' || text[2] == 'X');
  std::size_t at = hex ? 3 : 2;
  std::uint32_t value = 0;
  const std::size_t digits_start = at;
  while (at < text.size() && text[at] == '0') ++at;
  const std::size_t first = at;
  while (at < text.size() && at - first < 7) {
    const int digit = hex ? hex_digit(text[at]) : (text[at] >= '0' && text[at] <= '9' ? text[at] - '0' : -1);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    ++at;
  }
  if (at == digits_start || at >= text.size() || text[at] != ';' || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  if (value <= 0xFF) return std::pair{std::string(1, static_cast<char>(value)), at + 1};
  std::string bytes;
  foundation::append_utf8(bytes, static_cast<char32_t>(value));
  return std::pair{std::move(bytes), at + 1};
}

// How many zeros pad the number of a character reference at the text's start that
// character_entity reads ("&#x" or "&#" and then the zeros before its first other digit, all but
// the last where all are zeros); 0 for none.
std::size_t reference_padding(std::string_view text) {
  if (!text.starts_with("&#") || !character_entity(text)) return 0;
  const std::size_t digits = text.size() > 2 && (text[2] == 'x' || text[2] == 'X') ? 3 : 2;
  std::size_t at = digits;
  while (at < text.size() && text[at] == '0') ++at;
  if (at < text.size() && text[at] == ';') --at;
  return at - digits;
}

// The UTF-16 unit of a "\uXXXX" escape at the text's start, or none.
std::optional<std::uint32_t> unicode_escape(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<std::uint32_t>(digit);
  }
  return unit;
}

// Whether a registry export's binary value opens at `at`: "hex:" or "hex(7):" after "=".
bool registry_hex_opening(std::string_view text, std::size_t at) {
  constexpr std::size_t longest_opening = 9;  // "=hex(ab):"
  if (at < 5 || text[at - 1] != ':') return false;
  const std::size_t from = at > longest_opening ? at - longest_opening : 0;
  const std::size_t found = text.substr(from, at - from).rfind("=hex");
  if (found == std::string_view::npos) return false;
  const std::size_t start = from + found + 1;
  const std::string_view between = text.substr(start + 3, at - 1 - (start + 3));
  return between.empty() || (between.size() >= 3 && between.front() == '(' && between.back() == ')' &&
                             std::all_of(between.begin() + 1, between.end() - 1, [](char c) { return hex_digit(c) >= 0; }));
}

// `keep_line_ends`: the line ends stay in the view (and where blanks were passed over is kept),
// for the search across line joints under prefixes the host does not know.
FoldedText fold(std::string_view text, bool keep_line_ends = false) {
  FoldedText folded;
  folded.reserve(text.size());
  bool blank_passed = false;
  // A byte an escape stands for is kept whatever it is: a key's byte 0x09 or 0x00 written "\x09" or
  // "09," is part of the key, not a blank between its pieces.
  auto keep_byte = [&](char c, std::size_t start, std::size_t end) {
    folded.push(c, start, end);
    if (keep_line_ends) folded.blank_before.push_back(std::exchange(blank_passed, false));
  };
  auto keep = [&](char c, std::size_t start, std::size_t end) {
    if (passed_over(c) && !(keep_line_ends && c == '\n')) {
      blank_passed = blank_passed || c == ' ' || c == '\t';
      return;
    }
    folded.push(c, start, end);
    if (keep_line_ends) folded.blank_before.push_back(std::exchange(blank_passed, false));
  };
  // Whether the text stands inside a list of numbers or a registry export's bytes: set by the
  // list's opening, kept by what such lists hold, ended by anything else.
  bool in_list = false;
  bool in_registry_hex = false;
  // Where a text goes on after what joins its pieces (a closing quote, "+" and the next opening
  // one; an invisible break inside a word): the next piece continues the word, so "0x" there is a
  // part of it ("…AC" + "0xb2LS…"), never a byte escape that starts a word.
  std::size_t word_goes_on_at = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    if (at == 0 || text[at - 1] == '\n') at += line_prefix_length(text.substr(at));
    if (at >= text.size()) break;
    const char c = text[at];
    if (c == '[' || c == '{' || c == '(') {
      in_list = true;
    } else if (!(passed_over(c) || c == ',' || c == '-' || (c >= '0' && c <= '9'))) {
      in_list = false;
    }
    if (registry_hex_opening(text, at)) {
      in_registry_hex = true;
    } else if (in_registry_hex && !(passed_over(c) || c == ',' || c == '\\' || hex_digit(c) >= 0)) {
      in_registry_hex = false;
    }
    if (c == '\\' && at + 1 < text.size()) {
      const char next = text[at + 1];
      // A character as JSON writes it escaped (Python's json.dumps and others keep their output
      // ASCII so): below U+0080 its byte, any other as its UTF-8, a surrogate pair as the one
      // character it stands for. A lone surrogate half stands for none and is left as written.
      if (const auto unit = unicode_escape(text.substr(at))) {
        std::uint32_t scalar = *unit;
        std::size_t length = 6;
        if (scalar >= 0xD800 && scalar <= 0xDBFF)
          if (const auto low = unicode_escape(text.substr(at + 6)); low && *low >= 0xDC00 && *low <= 0xDFFF) {
            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00);
            length = 12;
          }
        if (scalar < 0x80) {
          keep_byte(static_cast<char>(scalar), at, at + length);
          at += length;
          continue;
        }
        if (scalar < 0xD800 || scalar > 0xDFFF) {
          std::string bytes;
          foundation::append_utf8(bytes, static_cast<char32_t>(scalar));
          for (const char byte : bytes) keep_byte(byte, at, at + length);
          at += length;
          continue;
        }
      }
      // A byte as Python and C write it in a string ("b'\x8f\x12…'").
      if (next == 'x' && at + 3 < text.size() && hex_digit(text[at + 2]) >= 0 && hex_digit(text[at + 3]) >= 0) {
        keep_byte(static_cast<char>(hex_digit(text[at + 2]) * 16 + hex_digit(text[at + 3])), at, at + 4);
        at += 4;
        continue;
      }
      // A byte as strace and C write it in octal ("\217\022…").
      if (next >= '0' && next <= '7') {
        std::size_t end = at + 1;
        int value = 0;
        while (end < text.size() && end - at <= 3 && text[end] >= '0' && text[end] <= '7') value = value * 8 + (text[end++] - '0');
        keep_byte(static_cast<char>(value & 0xFF), at, end);
        at = end;
        continue;
      }
      if (next == '/' || next == '\\' || next == '\'' || next == '"') {
        keep(next, at, at + 2);
        at += 2;
        continue;
      }
      if (next == 'n' || next == 'r' || next == 't') {
        at += 2;
        continue;
      }
    }
    // A byte as a C array or a hex listing writes it ("0x8f, 0x12, …"): an item of the list, where
    // a word starts and what ends an item follows, with the comma after it passed over. A value's
    // own "0xb2L" is no item, wherever a break before it leaves it.
    if (c == '0' && at + 3 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
        (at == 0 || !starts_word_inside(text[at - 1])) && at != word_goes_on_at && hex_digit(text[at + 2]) >= 0 &&
        hex_digit(text[at + 3]) >= 0 && (at + 4 == text.size() || ends_list_item(text[at + 4]))) {
      std::size_t end = at + 4;
      if (end < text.size() && text[end] == ',') ++end;
      keep_byte(static_cast<char>(hex_digit(text[at + 2]) * 16 + hex_digit(text[at + 3])), at, end);
      at = end;
      continue;
    }
    // A byte in a list of numbers, as JSON writes a Node Buffer ("[143,18,…]"), Python a list of
    // bytes ("[143, 18, …]"), Go a byte slice ("[143 18 …]") and Java a byte array ("[-113, 18, …]").
    if (in_list && ((c >= '0' && c <= '9') || (c == '-' && at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9'))) {
      std::size_t end = at + (c == '-' ? 1 : 0);
      const std::size_t digits_start = end;
      int value = 0;
      while (end < text.size() && end - digits_start < 4 && text[end] >= '0' && text[end] <= '9')
        value = value * 10 + (text[end++] - '0');
      if (c == '-') value = -value;
      const bool ends = end == text.size() || text[end] == ',' || text[end] == ']' || text[end] == '}' ||
                        text[end] == ')' || passed_over(text[end]);
      if (end - digits_start <= 3 && value >= -128 && value < 256 && ends) {
        if (end < text.size() && text[end] == ',') ++end;
        keep_byte(static_cast<char>(value < 0 ? value + 256 : value), at, end);
        at = end;
        continue;
      }
    }
    // A registry export's binary value ("hex:0a,1b,\" and the next line's "  2c,…"): two digits
    // a byte, the commas and the continued lines passed over.
    if (in_registry_hex) {
      if (c == ',' || (c == '\\' && at + 1 < text.size() && (text[at + 1] == '\n' || text[at + 1] == '\r'))) {
        ++at;
        continue;
      }
      if (at + 1 < text.size() && hex_digit(c) >= 0 && hex_digit(text[at + 1]) >= 0 &&
          (at + 2 == text.size() || !starts_word_inside(text[at + 2]) || text[at + 2] == ',')) {
        keep_byte(static_cast<char>(hex_digit(c) * 16 + hex_digit(text[at + 1])), at, at + 2);
        at += 2;
        continue;
      }
    }
    // A byte or a character as an XML or HTML character entity ("&#143;", "&#x8f;", "&#1087;") or
    // a named one.
    if (c == '&') {
      if (auto entity = character_entity(text.substr(at))) {
        for (const char byte : entity->first) keep_byte(byte, at, at + entity->second);
        at += entity->second;
        continue;
      }
    }
    if (c == '"' || c == '\'') {
      if (const std::size_t joint = quoted_pieces_joint(text.substr(at))) {
        at += joint;
        word_goes_on_at = at;
        continue;
      }
    }
    if (const std::size_t invisible = invisible_or_blank(text.substr(at))) {
      // One that shows nothing never parts words; a blank stands inside one where a word
      // character (or another such break inside it) stands before it.
      const bool inside = shows_nothing(text.substr(at)) || at == word_goes_on_at || (at > 0 && starts_word_inside(text[at - 1]));
      at += invisible;
      if (inside) word_goes_on_at = at;
      continue;
    }
    // Percent-escapes and quoted-printable ("=8F", "=" at a line's end joining it to the next).
    if ((c == '%' || c == '=') && at + 2 < text.size()) {
      const char high = text[at + 1], low = text[at + 2];
      const bool upper_hex = hex_digit(high) >= 0 && hex_digit(low) >= 0 && !(high >= 'a' && high <= 'f') &&
                             !(low >= 'a' && low <= 'f');
      if ((c == '%' && hex_digit(high) >= 0 && hex_digit(low) >= 0) || (c == '=' && upper_hex)) {
        keep_byte(static_cast<char>(hex_digit(high) * 16 + hex_digit(low)), at, at + 3);
        at += 3;
        continue;
      }
    }
    if (c == '=' && at + 1 < text.size() && (text[at + 1] == '\n' || (text[at + 1] == '\r' && at + 2 < text.size() && text[at + 2] == '\n'))) {
      at += text[at + 1] == '\n' ? 2 : 3;
      continue;
    }
    keep(c, at, at + 1);
    ++at;
  }
  return folded;
}

// The text with only white space, NUL bytes and the host's line prefixes passed over: a value
// wrapped over lines in an encoding whose alphabet holds what the fold reads as escapes (Ascii85's
// "\\", "%4A", "=4A", "\\n") is read whole here.
FoldedText unwrapped(std::string_view text) {
  FoldedText out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (at == 0 || text[at - 1] == '\n') at += line_prefix_length(text.substr(at));
    if (at >= text.size()) break;
    if (const std::size_t invisible = invisible_or_blank(text.substr(at))) {
      at += invisible;
      continue;
    }
    if (!passed_over(text[at])) {
      out.push(text[at], at, at + 1);
    }
    ++at;
  }
  return out;
}

void append_folded(FoldedText& view, char c, std::size_t start, std::size_t end) { view.push(c, start, end); }

// A view searched only piece by piece (each find a piece's length or pieces touching), handed to
// `search` a window at a time, each window beginning with the last bytes of the one before but
// one piece's length, so every piece stands whole in one window and finds that touch across a
// joint are joined as any touching ranges are. A view made from runs of a text's characters costs
// a window, not another view as long as the text.
template <typename Search>
class WindowedView {
 public:
  explicit WindowedView(Search& search) : search_(search) {}
  void push(char c, std::size_t start, std::size_t end) {
    view_.push(c, start, end);
    if (view_.text.size() >= window) {
      search_(view_);
      FoldedText next;
      for (std::size_t at = view_.text.size() - (min_held_secret_bytes - 1); at < view_.text.size(); ++at)
        next.push(view_.text[at], view_.starts[at], view_.end(at));
      view_ = std::move(next);
    }
  }
  // What is left after the last window, handed on where it may hold a piece.
  void finish() {
    if (view_.text.size() >= min_held_secret_bytes) search_(view_);
    view_ = FoldedText();
  }

 private:
  static constexpr std::size_t window = std::size_t{1} << 20;
  Search& search_;
  FoldedText view_;
};

// The runs of an alphabet's characters in a text at least `least` characters long: the only thing
// a view read again as another alphabet asks of a run is its length, the fewest characters a piece
// of a held text takes in that view (base58's words, each one number, are read whole too). Asking what share of a run is some character, or that
// it mixes kinds of characters, lets a value sit below the gate: a wide text's base64 inside a
// longer base64 text holds fewer "A" than the wide text alone, and a short value's base32hex may
// hold no digit.
template <typename InAlphabet>
std::vector<std::pair<std::size_t, std::size_t>> alphabet_runs(std::string_view text, std::size_t least, InAlphabet&& in_alphabet) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t at = 0; at < text.size();) {
    if (!in_alphabet(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && in_alphabet(text[end])) ++end;
    if (end - at >= least) runs.emplace_back(at, end);
    at = end;
  }
  return runs;
}

// Base32 in the extended hex alphabet ("basenc --base32hex", DNSSEC's hashed names, in either
// case) written again in the standard alphabet, character for character (the same bits), so the
// standard alphabet's held texts find a value in it at each of the five places it can start. Of
// the unwrapped text every run of one case's alphabet long enough for a piece is taken, the upper
// case's first, a window at a time: whatever characters it holds, since a value's run may hold no
// digit or no letter. The extended alphabet's own held texts were tried: they doubled base32's in
// the index, decoys of their alphabet outranked values shown a character or two a line going
// round far columns, and chains over lines of one-letter words took 1.8 times as long.
template <typename Search>
void extended_hex_base32_views(const FoldedText& joined, Search&& search) {
  for (const bool upper_case : {true, false}) {
    // The standard alphabet's character of a number, in this case.
    auto standard = [&](std::size_t n) {
      const char c = base32_alphabet[n & 31];
      return upper_case || c < 'A' ? c : static_cast<char>(c - 'A' + 'a');
    };
    // The character's number in the extended hex alphabet of this case, or `outside`.
    constexpr std::size_t outside = 32;
    auto number = [&](char c) -> std::size_t {
      if (c >= '0' && c <= '9') return static_cast<std::size_t>(c - '0');
      const char first = upper_case ? 'A' : 'a';
      return c >= first && c <= first + 21 ? static_cast<std::size_t>(c - first + 10) : outside;
    };
    WindowedView<Search> view(search);
    const std::string& text = joined.text;
    for (const auto& [start, end] : alphabet_runs(text, min_held_secret_bytes, [&](char c) { return number(c) != outside; }))
      for (std::size_t i = start; i < end; ++i) view.push(standard(number(text[i])), joined.starts[i], joined.end(i));
    view.finish();
  }
}

// A base64 character's six bits in either alphabet, or -1.
constexpr std::array<std::int8_t, 256> base64_sextets = [] {
  std::array<std::int8_t, 256> sextets{};
  sextets.fill(-1);
  for (std::size_t i = 0; i < base64url_alphabet.size(); ++i)
    sextets[static_cast<unsigned char>(base64url_alphabet[i])] = static_cast<std::int8_t>(i);
  sextets[static_cast<unsigned char>('+')] = 62;
  sextets[static_cast<unsigned char>('/')] = 63;
  return sextets;
}();

// Base64 of a wide text (iconv -t UTF-32LE | base64, UTF-32BE, UTF-16 of either order: Java's and
// .NET's big-endian Unicode) read as the characters it stands for, written as UTF-8, so a value's
// own held texts find it whatever its characters: every run of base64's characters (either
// alphabet) long enough for a piece in a wide text is decoded at each of the four places a group
// can start, and its bytes read as code units of each width and order at each place a unit can
// start. A UTF-32 unit goes on where it is a character (up to U+10FFFF, no surrogate), a UTF-16
// unit where it is one below U+0100; of UTF-16 text the other characters are among the held
// texts (a value's UTF-16 text in base64), since nearly every unit of ordinary base64 is a
// character of the basic plane and reading them all would search it as text many times over. A
// piece of a held text is 12 bytes of UTF-8 and no character read takes fewer bytes in its wide
// text than in UTF-8, so 12 bytes of wide text, 16 characters, are the fewest a run needs. Decoded
// at its encoding's own place a byte is exact whatever the text around, so a value's characters
// all go on however long the text around them (a record of plain text or binary about a wide
// string, whose base64 holds few "A"); of ordinary base64 about one unit in 256 (UTF-16) or in
// 3,800 (UTF-32) is read, so little else is searched. A character's range is its unit's from its
// first byte that is not zero, so a value's last character goes with its zero bytes after it and
// the text's before it stay. The UTF-32LE text's own held texts were tried:
// with them decoys of a value's alphabet outranked a value one character a line going round three
// far columns.
template <typename Search>
void wide_text_base64_views(const FoldedText& joined, Search&& search) {
  constexpr std::size_t group = 4;
  const std::string& text = joined.text;
  auto sextet = [](char c) { return base64_sextets[static_cast<unsigned char>(c)]; };
  const auto runs = alphabet_runs(text, (4 * min_held_secret_bytes + 2) / 3, [&](char c) { return sextet(c) >= 0; });
  struct Reading {
    std::size_t width;
    bool big_endian;
    std::size_t offset;
  };
  std::vector<Reading> readings;
  for (const std::size_t width : {std::size_t{4}, std::size_t{2}})
    for (const bool big_endian : {false, true})
      for (std::size_t offset = 0; offset < width; ++offset) readings.push_back(Reading{width, big_endian, offset});
  // The run's bytes alone: a byte's range is its characters', found from its place (the group it
  // is of and its place in the group), so a long run holds one byte a byte, not its range too.
  std::vector<std::uint8_t> bytes;
  for (std::size_t place = 0; place < group && !runs.empty(); ++place) {
    // A view of each reading, each run decoded once for all of them.
    std::vector<WindowedView<Search>> views;
    views.reserve(readings.size());
    for (std::size_t i = 0; i < readings.size(); ++i) views.emplace_back(search);
    std::string utf8;
    for (const auto& [start, end] : runs) {
      bytes.clear();
      const std::size_t first_group = start + place;
      // Byte k is of the group at first_group + 4 * (k / 3), and its first bits are in that
      // group's character k % 3; its last in the character after.
      auto character_of = [&](std::size_t k) { return first_group + 4 * (k / 3) + k % 3; };
      // The last group may be cut short (its padding outside the run): its whole bytes too, so a
      // big-endian text's last character is read.
      for (std::size_t at = first_group; at + 2 <= end; at += group) {
        const std::size_t characters = std::min(group, end - at);
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < group; ++i)
          bits = (bits << 6) | (i < characters ? static_cast<std::uint32_t>(sextet(text[at + i])) : 0u);
        for (std::size_t b = 0; b < characters - 1; ++b) bytes.push_back(static_cast<std::uint8_t>((bits >> (16 - 8 * b)) & 0xFF));
      }
      for (std::size_t r = 0; r < readings.size(); ++r) {
        const Reading& reading = readings[r];
        for (std::size_t at = reading.offset; at + reading.width <= bytes.size(); at += reading.width) {
          std::uint32_t unit = 0;
          for (std::size_t i = 0; i < reading.width; ++i)
            unit = (unit << 8) | bytes[reading.big_endian ? at + i : at + reading.width - 1 - i];
          const bool character = reading.width == 4 ? unit <= 0x10FFFF && (unit < 0xD800 || unit > 0xDFFF) : unit < 0x100;
          if (unit == 0 || !character) continue;
          // From its first byte that is not zero: a zero byte before it may be the last of the
          // unit before (ASCII's UTF-16LE read a byte on as big-endian), never one of its own bits.
          std::size_t first = at;
          while (bytes[first] == 0) ++first;
          const std::size_t unit_start = joined.starts[character_of(first)];
          const std::size_t unit_end = joined.end(character_of(at + reading.width - 1) + 1);
          utf8.clear();
          foundation::append_utf8(utf8, static_cast<char32_t>(unit));
          for (const char byte : utf8) views[r].push(byte, unit_start, unit_end);
        }
        // No wide text goes on past its run: what it read is searched alone, so no piece is
        // read across two runs as one (a range from one copy of a value to another far on).
        views[r].finish();
      }
    }
  }
}

// A base58 word holding more than a held value (a version byte in front, a checksum behind: a key
// or an address as wallets and tools write them, a key blob) is one number: each run of base58's
// characters long enough to hold a piece (a word, or the part of one after a letter or digit
// base58 has not: "0x", "id0") is read as its bytes, handed on with the word's range (it goes
// whole where a held value's piece stands in its bytes), at any length: whole up to a bound, and
// by the bytes its ends decide past it, so a text costs a bounded amount per character however
// long its words (see base58_word_bytes). No n bytes take fewer than n
// characters (a leading zero byte is a "1", any other byte more than one character), so a word
// of fewer than a piece's bytes holds no piece.
template <typename Search>
void base58_word_views(std::string_view words, Search&& search) {
  constexpr std::size_t min_base58_word = min_held_secret_bytes;
  static constexpr std::array<bool, 256> in_base58 = [] {
    std::array<bool, 256> in{};
    for (const char c : base58_alphabet) in[static_cast<unsigned char>(c)] = true;
    return in;
  }();
  for (const auto& [at, end] : alphabet_runs(words, min_base58_word, [](char c) { return in_base58[static_cast<unsigned char>(c)]; }))
    for (const std::string& bytes : base58_word_bytes(words.substr(at, end - at))) search(bytes, ByteRange{at, end});
}

// Base2 ("basenc --base2msbf" and "--base2lsbf": eight characters of "0" and "1" a byte) read as
// bytes: each run of the unwrapped text's binary digits long enough for a piece's bytes, at each
// of the eight places a byte can start in it (a run may begin with a "1" or "0" of the text before
// the encoding), with the first digit the byte's highest bit and then its lowest, each a window
// at a time.
template <typename Search>
void binary_digit_views(const FoldedText& joined, Search&& search) {
  constexpr std::size_t byte_digits = 8;
  const std::string& text = joined.text;
  const auto runs = alphabet_runs(text, byte_digits * min_held_secret_bytes, [](char c) { return c == '0' || c == '1'; });
  if (runs.empty()) return;
  for (const bool highest_first : {true, false})
    for (std::size_t place = 0; place < byte_digits; ++place) {
      WindowedView<Search> view(search);
      for (const auto& [start, end] : runs)
        for (std::size_t at = start + place; at + byte_digits <= end; at += byte_digits) {
          unsigned value = 0;
          for (std::size_t i = 0; i < byte_digits; ++i) {
            const unsigned bit = text[at + i] == '1' ? 1u : 0u;
            value |= bit << (highest_first ? byte_digits - 1 - i : i);
          }
          view.push(static_cast<char>(value), joined.starts[at], joined.end(at + byte_digits - 1));
        }
      view.finish();
    }
}

// The bytes of a hex dump's lines and their character column, each joined over the lines: xxd
// ("00000000: 8f12 3a4b  ..:K", any width and grouping), hexdump -C ("00000000  8f 12 |..|") and
// od ("0000000 8f 12"). A line is a dump line when an offset of 4 to 16 hex digits is followed by
// groups of hex pairs and either nothing or a character column as wide as the bytes they hold; a
// value shown a few bytes a line reads whole in these views.
struct DumpViews {
  FoldedText bytes;
  FoldedText characters;
  // The bytes of each group read back to front: od -x, od -t x4 and hexdump's default view print
  // little-endian words ("7157 6633" for "Wq3f").
  FoldedText swapped;
  // Bytes written as decimal numbers a line at a time: od -t u1 and -t d1 ("0000000 143  18"),
  // PowerShell showing a byte array (one number a line).
  FoldedText decimal;
  // Little-endian words in octal: od's own default view (od -o, "0000000 036553 062550") and
  // od -t o4. A line of them reads as hex too, so they are a view of their own.
  FoldedText octal_words;
};

// `wide_gaps`: groups may stand two blanks apart (hexdump -C's gap after eight bytes); else two
// blanks end the groups (xxd's gap before the character column, which may itself look like hex).
// `offsetless`: the line has no offset (od -A n), so its first group is bytes too; such a line
// starts with a blank, and its groups are all as wide as the first (the last may be narrower).
bool read_dump_line(std::string_view text, std::size_t line_start, std::size_t line_end, DumpViews& views,
                    bool wide_gaps, bool offsetless = false) {
  std::size_t at = line_start + line_prefix_length(text.substr(line_start, line_end - line_start));
  if (offsetless) {
    if (at >= line_end || text[at] != ' ') return false;
  } else {
    while (at < line_end && text[at] == ' ') ++at;
    const std::size_t offset_start = at;
    while (at < line_end && hex_digit(text[at]) >= 0) ++at;
    if (at - offset_start < 4 || at - offset_start > 16) return false;
    if (at < line_end && text[at] == ':') ++at;
    if (at >= line_end || text[at] != ' ') return false;
  }
  struct Byte {
    char value;
    std::size_t start;
    std::size_t width;  // the digits it is written in
  };
  struct Group {
    std::size_t start, end;
  };
  std::vector<Group> groups;
  while (at < line_end) {
    std::size_t blanks = at;
    while (blanks < line_end && text[blanks] == ' ') ++blanks;
    if (blanks - at > (wide_gaps ? 2 : 1) && !groups.empty()) break;
    std::size_t group = blanks;
    while (group < line_end && hex_digit(text[group]) >= 0) ++group;
    const std::size_t digits = group - blanks;
    if (digits == 0 || digits % 2 != 0 || digits > 8 || (group < line_end && text[group] != ' ')) break;
    groups.push_back(Group{blanks, group});
    at = group;
  }
  if (groups.empty()) return false;
  if (offsetless) {
    const std::size_t width = groups.front().end - groups.front().start;
    if (groups.size() < 2 || std::any_of(groups.begin(), groups.end() - 1, [&](const Group& g) { return g.end - g.start != width; }) ||
        groups.back().end - groups.back().start > width)
      return false;
  }
  // Groups of eight binary digits are a byte each (xxd -b) where the character column, if there
  // is one, is as wide as that reading gives.
  const bool binary = std::all_of(groups.begin(), groups.end(), [&](const Group& g) {
    return g.end - g.start == 8 &&
           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(g.start), text.begin() + static_cast<std::ptrdiff_t>(g.end),
                       [](char c) { return c == '0' || c == '1'; });
  });
  auto read_bytes = [&](bool as_binary) {
    std::vector<Byte> out;
    for (const Group& g : groups) {
      if (as_binary) {
        int value = 0;
        for (std::size_t i = g.start; i < g.end; ++i) value = value * 2 + (text[i] - '0');
        out.push_back(Byte{static_cast<char>(value), g.start, 8});
        continue;
      }
      for (std::size_t i = g.start; i < g.end; i += 2)
        out.push_back(Byte{static_cast<char>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1])), i, 2});
    }
    return out;
  };
  std::vector<Byte> bytes = read_bytes(false);
  if (binary) {
    std::size_t column_end = line_end;
    while (column_end > at && text[column_end - 1] == '\r') --column_end;
    std::size_t rest = at;
    while (rest < column_end && text[rest] == ' ') ++rest;
    if (rest == column_end || column_end - rest == groups.size()) bytes = read_bytes(true);
  }
  auto append_bytes = [&] {
    for (const Byte& byte : bytes) append_folded(views.bytes, byte.value, byte.start, byte.start + byte.width);
    // Back to front within each group of hex pairs.
    std::size_t next = 0;
    for (const Group& g : groups) {
      std::size_t count = 0;
      while (next + count < bytes.size() && bytes[next + count].start < g.end) ++count;
      for (std::size_t i = count; i > 0; --i) {
        const Byte& byte = bytes[next + i - 1];
        append_folded(views.swapped, byte.value, byte.start, byte.start + byte.width);
      }
      next += count;
    }
  };
  // A dump without a character column (od -A x -t x1, xxd -p with offsets): the bytes alone.
  std::size_t rest = at;
  while (rest < line_end && (text[rest] == ' ' || text[rest] == '\r')) ++rest;
  if (rest == line_end) {
    append_bytes();
    return true;
  }
  std::size_t column_end = line_end;
  while (column_end > at && (text[column_end - 1] == '\r')) --column_end;
  if (column_end > at && text[column_end - 1] == '|') --column_end;
  if (column_end < at + bytes.size()) return false;
  const std::size_t column_start = column_end - bytes.size();
  if (column_start > at && text[column_start - 1] != ' ' && text[column_start - 1] != '|') return false;
  append_bytes();
  for (std::size_t i = column_start; i < column_end; ++i) append_folded(views.characters, text[i], i, i + 1);
  return true;
}

// A line of od -c (or hexdump -c, od -b): an offset, then one cell of four characters a byte: a
// printable character after three blanks ("   a"), an escape after two ("  \n"), or three octal
// digits after one (" 303"). Without an offset at least four cells make a line.
bool read_od_characters_line(std::string_view text, std::size_t line_start, std::size_t line_end, DumpViews& views) {
  std::size_t at = line_start + line_prefix_length(text.substr(line_start, line_end - line_start));
  std::size_t end = line_end;
  while (end > at && (text[end - 1] == '\r' || text[end - 1] == ' ')) --end;
  std::size_t digits = at;
  while (digits < end && hex_digit(text[digits]) >= 0) ++digits;
  const bool offset = digits - at >= 4 && digits - at <= 16;
  if (!offset && digits != at) return false;
  std::size_t cell = offset ? digits : at;
  const std::size_t first_byte = views.bytes.text.size();
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  constexpr std::string_view escapes = "0abfnrtv";
  constexpr std::string_view escaped = std::string_view("\0\a\b\f\n\r\t\v", 8);
  std::size_t cells = 0;
  for (; cell + 4 <= line_end; cell += 4, ++cells) {
    const std::string_view c = text.substr(cell, 4);
    char byte = 0;
    if (c[0] == ' ' && c[1] == ' ' && c[2] == ' ' && c[3] >= 0x20 && c[3] < 0x7F) {
      byte = c[3];
    } else if (c[0] == ' ' && c[1] == ' ' && c[2] == '\\' && escapes.find(c[3]) != std::string_view::npos) {
      byte = escaped[escapes.find(c[3])];
    } else if (c[0] == ' ' && octal(c[1]) && octal(c[2]) && octal(c[3]) && c[1] <= '3') {
      byte = static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
    } else {
      break;
    }
    append_folded(views.bytes, byte, cell + 1, cell + 4);
  }
  // What is left of the line is the padding of a short last line at most.
  const bool whole = cell >= end;
  if (!whole || cells == 0 || (!offset && cells < 4)) {
    views.bytes.shorten(first_byte);
    return false;
  }
  return true;
}

// A line of od's octal words: an offset of octal digits (or, with od -A n, a blank), then words
// of six octal digits (two bytes) or eleven (four bytes), one blank apart, each a little-endian
// number of its bytes. Without an offset at least two words make a line.
bool read_octal_words_line(std::string_view text, std::size_t line_start, std::size_t line_end, DumpViews& views) {
  std::size_t at = line_start + line_prefix_length(text.substr(line_start, line_end - line_start));
  std::size_t end = line_end;
  while (end > at && (text[end - 1] == '\r' || text[end - 1] == ' ')) --end;
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::size_t digits = at;
  while (digits < end && octal(text[digits])) ++digits;
  const bool offset = digits - at >= 4 && digits - at <= 16;
  if (!offset && digits != at) return false;
  at = digits;
  FoldedText& view = views.octal_words;
  const std::size_t first_byte = view.text.size();
  std::size_t width = 0, words = 0;
  bool whole = true;
  while (at < end) {
    std::size_t word = at + 1;
    std::size_t word_end = word;
    while (word_end < end && octal(text[word_end])) ++word_end;
    if (text[at] != ' ' || (word_end != word + 6 && word_end != word + 11) || (width != 0 && word_end - word != width) ||
        (word_end < end && text[word_end] != ' ')) {
      whole = false;
      break;
    }
    width = word_end - word;
    std::uint64_t number = 0;
    for (std::size_t i = word; i < word_end; ++i) number = number * 8 + static_cast<std::uint64_t>(text[i] - '0');
    const std::size_t bytes = width == 6 ? 2 : 4;
    if (number >> (8 * bytes) != 0) {
      whole = false;
      break;
    }
    for (std::size_t i = 0; i < bytes; ++i) append_folded(view, static_cast<char>((number >> (8 * i)) & 0xFF), word, word_end);
    ++words;
    at = word_end;
  }
  if (!whole || words == 0 || (!offset && words < 2)) {
    view.shorten(first_byte);
    return false;
  }
  return true;
}

// A line of uuencode's body: a length character (32 + the line's bytes, "M" for 45), then four
// characters of 32 + six bits for each three bytes, exactly as many as the length needs; its bytes
// are read into the bytes view, so a value a line break split is read whole.
bool read_uuencoded_line(std::string_view text, std::size_t line_start, std::size_t line_end, DumpViews& views) {
  const std::size_t at = line_start + line_prefix_length(text.substr(line_start, line_end - line_start));
  std::size_t end = line_end;
  if (end > at && text[end - 1] == '\r') --end;
  if (end <= at + 1) return false;
  const auto uu = [](char c) { return c >= 0x20 && c <= 0x60; };
  const std::size_t count = static_cast<std::size_t>((text[at] - 32) & 63);
  if (!uu(text[at]) || count == 0 || end - at - 1 != (count + 2) / 3 * 4) return false;
  const std::size_t body = at + 1;
  if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(body), text.begin() + static_cast<std::ptrdiff_t>(end), uu))
    return false;
  for (std::size_t group = 0, made = 0; made < count; group += 4) {
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) bits = (bits << 6) | static_cast<std::uint32_t>((text[body + group + i] - 32) & 63);
    for (int shift = 16; shift >= 0 && made < count; shift -= 8, ++made)
      append_folded(views.bytes, static_cast<char>((bits >> shift) & 0xFF), body + group, body + group + 4);
  }
  return true;
}

// A line of decimal bytes: an optional offset (4 to 16 digits), then numbers from -128 to 255
// apart by blanks, nothing else.
bool read_decimal_line(std::string_view text, std::size_t line_start, std::size_t line_end, DumpViews& views) {
  std::size_t at = line_start + line_prefix_length(text.substr(line_start, line_end - line_start));
  std::size_t end = line_end;
  while (end > at && (text[end - 1] == '\r' || text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  while (at < end && (text[at] == ' ' || text[at] == '\t')) ++at;
  std::size_t offset = at;
  while (offset < end && hex_digit(text[offset]) >= 0) ++offset;
  if (offset - at >= 4 && offset - at <= 16 && offset < end && text[offset] == ' ') at = offset;
  const std::size_t first_byte = views.decimal.text.size();
  std::size_t count = 0;
  while (at < end) {
    while (at < end && (text[at] == ' ' || text[at] == '\t')) ++at;
    const std::size_t number = at;
    const bool negative = at < end && text[at] == '-';
    if (negative) ++at;
    const std::size_t digits = at;
    int value = 0;
    while (at < end && at - digits < 4 && text[at] >= '0' && text[at] <= '9') value = value * 10 + (text[at++] - '0');
    const bool ok = at > digits && at - digits <= 3 && (at == end || text[at] == ' ' || text[at] == '\t') &&
                    (negative ? value <= 128 : value <= 255);
    if (!ok) {
      views.decimal.shorten(first_byte);
      return false;
    }
    append_folded(views.decimal, static_cast<char>(negative ? 256 - value : value), number, at);
    ++count;
  }
  return count > 0;
}

// A JSON string's text from its opening quote's end, escapes read, each byte keeping the range of
// the text it came from; its end (after the closing quote), or none when the line ends first or an
// escape is not one.
std::optional<std::size_t> read_json_string(std::string_view text, std::size_t at, std::size_t end, FoldedText& out) {
  while (at < end) {
    const char c = text[at];
    if (c == '"') return at + 1;
    if (c != '\\') {
      append_folded(out, c, at, at + 1);
      ++at;
      continue;
    }
    if (at + 1 >= end) return std::nullopt;
    const char next = text[at + 1];
    constexpr std::string_view named = "\"\\/bfnrt";
    constexpr std::string_view meant = "\"\\/\b\f\n\r\t";
    if (const std::size_t which = named.find(next); which != std::string_view::npos) {
      append_folded(out, meant[which], at, at + 2);
      at += 2;
      continue;
    }
    if (next != 'u' || at + 6 > end) return std::nullopt;
    std::uint32_t unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const int digit = hex_digit(text[i]);
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    // A surrogate half stands for no character of its own: read as U+FFFD, as the text would be.
    std::string bytes;
    foundation::append_utf8(bytes, unit >= 0xD800 && unit <= 0xDFFF ? char32_t{0xFFFD} : static_cast<char32_t>(unit));
    for (char byte : bytes) append_folded(out, byte, at, at + 6);
    at += 6;
  }
  return std::nullopt;
}

// A container log as Docker's json-file driver keeps it: one entry a line,
// {"log":"…","stream":"stdout","time":"…"}, a line the program wrote longer than 16 KiB split over
// entries of which only the last ends in "\n". The "log" texts of each stream are joined into the
// text the program wrote, so a value a split fell inside reads whole, and each line it wrote is a
// line of the view (for the searches across line joints and at line starts). Entries of other
// streams between the parts of one line do not break it.
std::vector<FoldedText> json_log_views(std::string_view text) {
  constexpr std::string_view opening = "{\"log\":\"";
  constexpr std::string_view stream_member = "\"stream\":\"";
  constexpr std::size_t max_stream_name = 16;
  std::map<std::string, FoldedText> streams;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::size_t line_start = start;
    start = end + 1;
    std::size_t at = line_start + line_prefix_length(text.substr(line_start, end - line_start));
    while (at < end && blank(text[at])) ++at;
    if (text.substr(at, end - at).substr(0, opening.size()) != opening) continue;
    FoldedText entry;
    const std::optional<std::size_t> after = read_json_string(text, at + opening.size(), end, entry);
    if (!after) continue;
    std::string name;
    const std::string_view rest = text.substr(*after, end - *after);
    if (const std::size_t member = rest.find(stream_member); member != std::string_view::npos) {
      const std::string_view value = rest.substr(member + stream_member.size());
      name.assign(value.substr(0, std::min(value.find('"'), max_stream_name)));
    }
    FoldedText& view = streams[name];
    view.append(entry);
  }
  std::vector<FoldedText> views;
  for (auto& stream : streams) views.push_back(std::move(stream.second));
  return views;
}

// One set of views for each run of dump lines, so a value is never read across two dumps.
std::vector<DumpViews> dump_views(std::string_view text) {
  std::vector<DumpViews> runs(1);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Every reader of a dump line, so that each is tried under a program's prefix too.
    auto read_dump_at = [&](std::size_t at) {
      return read_dump_line(text, at, end, runs.back(), false, true) || read_dump_line(text, at, end, runs.back(), false) ||
             read_dump_line(text, at, end, runs.back(), true) ||
             read_od_characters_line(text, at, end, runs.back()) || read_uuencoded_line(text, at, end, runs.back());
    };
    bool dump_line = read_dump_at(start);
    // Read on its own: a line of two-digit numbers reads as hexadecimal too, and so does a line
    // of octal words.
    bool decimal_line = read_decimal_line(text, start, end, runs.back());
    if (read_octal_words_line(text, start, end, runs.back())) dump_line = true;
    // A dump under a prefix the host does not know ("stdout: 00000000: 8f12 …", "[err] …", under
    // the host's own prefix too): read from after each of the first few words that end in ": ",
    // "] " or "> " near the line's start. An od line's cells start with blanks, so the blank that
    // ended the prefix may be its first cell's.
    if (!dump_line || !decimal_line) {
      constexpr std::size_t prefix_reach = 48, max_prefix_words = 3;
      const std::string_view head = text.substr(start, std::min(end - start, prefix_reach));
      for (std::size_t i = 1, words = 0; i + 1 < head.size() && words < max_prefix_words && !(dump_line && decimal_line); ++i) {
        if (!((head[i] == ':' || head[i] == ']' || head[i] == '>') && head[i + 1] == ' ')) continue;
        ++words;
        const std::size_t after = start + i + 2;
        if (!dump_line) dump_line = read_dump_at(after) || read_dump_at(after - 1);
        if (!decimal_line) decimal_line = read_decimal_line(text, after, end, runs.back());
      }
    }
    if (!dump_line && !decimal_line &&
        (!runs.back().bytes.text.empty() || !runs.back().decimal.text.empty() || !runs.back().octal_words.text.empty()))
      runs.emplace_back();
    start = end + 1;
  }
  return runs;
}

// A set of texts of exactly min_held_secret_bytes, each kept as one machine word: where it stands
// in a text the set's owner keeps (the held texts one after another), and a few bits of its hash,
// found by one multiply and a short walk of a table under twice as large as the set. The search
// asks it at nearly every place of a text (every place a marker stands at, where held texts hold
// markers), so a general hash set's hashing of the bytes and walk of a bucket list was most of its
// cost; a piece's bytes are read from the owner's text only where those bits agree, so a word a
// piece is all the set takes (long held values make sets of millions).
class PieceSet {
 public:
  // The places inserted stand in `bytes`, which stays as it is while the set is used.
  explicit PieceSet(const std::string* bytes) : bytes_(bytes) {}
  // Room for `count` pieces with no growing (a growing table is briefly there twice).
  void reserve(std::size_t count) {
    int bits = 4;
    while ((std::size_t{1} << bits) * 7 < count * 10) ++bits;
    if (bits > bits_) rehash(bits);
  }
  // The piece of min_held_secret_bytes at `at` of the owner's text.
  bool insert(std::size_t at) {
    if (10 * (count_ + 1) > 7 * slots_.size()) rehash(std::max(bits_ + 1, 4));
    const char* piece = bytes_->data() + at;
    const std::uint64_t mixed = mix(piece);
    const std::uint64_t word = (std::uint64_t{at + 1} << tag_bits) | tag_of(mixed);
    for (std::size_t slot = slot_of(mixed);; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot] == 0) {
        slots_[slot] = word;
        ++count_;
        return true;
      }
      if (same(slots_[slot], tag_of(mixed), piece)) return false;
    }
  }
  bool contains(std::string_view piece) const {
    if (count_ == 0) return false;
    const std::uint64_t mixed = mix(piece.data());
    const std::uint64_t tag = tag_of(mixed);
    for (std::size_t slot = slot_of(mixed);; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot] == 0) return false;
      if (same(slots_[slot], tag, piece.data())) return true;
    }
  }
  bool empty() const { return count_ == 0; }

 private:
  static_assert(min_held_secret_bytes == 12, "a piece is hashed as 8 bytes and 4");
  static constexpr int tag_bits = 24;
  static std::uint64_t mix(const char* bytes) {
    std::uint64_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, bytes, sizeof head);
    std::memcpy(&tail, bytes + sizeof head, sizeof tail);
    return (head ^ (std::uint64_t{tail} * 0xC2B2AE3D27D4EB4Fu)) * 0x9E3779B97F4A7C15u;
  }
  static std::uint64_t tag_of(std::uint64_t mixed) { return mixed & ((std::uint64_t{1} << tag_bits) - 1); }
  std::size_t slot_of(std::uint64_t mixed) const { return static_cast<std::size_t>(mixed >> (64 - bits_)); }
  bool same(std::uint64_t word, std::uint64_t tag, const char* piece) const {
    return (word & ((std::uint64_t{1} << tag_bits) - 1)) == tag &&
           std::memcmp(bytes_->data() + ((word >> tag_bits) - 1), piece, min_held_secret_bytes) == 0;
  }
  void rehash(int bits) {
    std::vector<std::uint64_t> old = std::exchange(slots_, std::vector<std::uint64_t>(std::size_t{1} << bits, 0));
    bits_ = bits;
    for (const std::uint64_t word : old) {
      if (word == 0) continue;
      const std::uint64_t mixed = mix(bytes_->data() + ((word >> tag_bits) - 1));
      std::size_t slot = slot_of(mixed);
      while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
      slots_[slot] = word;
    }
  }
  const std::string* bytes_;
  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
  int bits_ = 0;
};

// Every piece of min_held_secret_bytes of every needle, so a needle is found where only part of it
// stands: cut at a line's bound, split over lines under another program's line prefix, or shown in
// pieces (a hex dump's character column). A piece that long of a held value is never ordinary
// text. The pieces are indexed by a hash of their first four bytes in a bit table far larger than
// the pieces (held values in dense alphabets such as base85 would set most two-byte keys), so most
// places of the text cost one look-up, and neighbouring finds merge as they are made, so a text that is one secret over and
// over costs one range.
class Needles {
 public:
  explicit Needles(const std::vector<std::string>& texts) : texts_(texts), starts_(std::size_t{1} << key_bits) {
    build_substrings();
    std::size_t pieces = 0;
    for (const std::string& text : texts_) {
      all_ += text;
      if (text.size() >= min_held_secret_bytes) pieces += text.size() + 1 - min_held_secret_bytes;
    }
    pieces_.reserve(pieces);
    for (std::size_t text_at = 0; const std::string& text : texts_) {
      for (std::size_t at = 0; at + min_held_secret_bytes <= text.size(); ++at)
        if (pieces_.insert(text_at + at)) starts_[key(text, at)] = true;
      text_at += text.size();
      // The last `length` bytes of the needle (a key of the index, not a text that is shown).
      for (std::size_t length = min_held_edge_bytes; length < min_held_secret_bytes && length < text.size(); ++length)
        ends_.insert(std::string_view(text.data() + (text.size() - length), length));
    }
    for (const std::string& text : texts_) {
      if (text.find(secret_marker) == std::string::npos) continue;
      holds_markers_ = true;
      if (own_bytes(text) >= min_held_secret_bytes) continue;
      marker_texts_.push_back(text);
      shortest_marker_text_ = std::min(shortest_marker_text_, text.size());
    }
    if (!holds_markers_) return;
    // The pieces that cross no marker of their own value: one of them tells that value wherever it
    // stands, also where the text's marker takes some of its bytes (a value "]abcdefghijk" after a
    // marker, merged into one find with another value running into that marker).
    for (std::size_t text_at = 0; const std::string& text : texts_) {
      std::vector<bool> in_marker(text.size(), false);
      for (std::size_t at = text.find(secret_marker); at != std::string::npos;
           at = text.find(secret_marker, at + secret_marker.size()))
        std::fill_n(in_marker.begin() + static_cast<std::ptrdiff_t>(at), secret_marker.size(), true);
      for (std::size_t at = 0, clear = 0; at < text.size(); ++at) {
        clear = in_marker[at] ? 0 : clear + 1;
        if (clear >= min_held_secret_bytes) own_pieces_.insert(text_at + at + 1 - min_held_secret_bytes);
      }
      text_at += text.size();
    }
  }

  // The bytes of a text that are no marker's: the marker is what a redaction writes, known to
  // everyone, so a piece of a held value is only as telling as the bytes it holds besides whole
  // markers (a marker the name rules wrote and a date's "20" after it read as "[redacted]20", a
  // piece of a value that starts with the marker's text, tell nothing of the value). A marker cut by
  // the text's ends counts as its bytes.
  static std::size_t own_bytes(std::string_view text) {
    std::size_t markers = 0;
    for (std::size_t at = text.find(secret_marker); at != std::string_view::npos;
         at = text.find(secret_marker, at + secret_marker.size()))
      ++markers;
    return text.size() - markers * secret_marker.size();
  }
  // Whether a find, as the text searched reads it, tells a held value: a piece's length of bytes
  // besides whole markers, or a whole held text that holds fewer (a value written "[redacted]2024!"
  // goes where it stands whole, and nowhere a marker only starts a date).
  bool tells_a_value(std::string_view found) const {
    if (own_bytes(found) >= min_held_secret_bytes) return true;
    for (std::size_t at = 0; at + min_held_secret_bytes <= found.size(); ++at)
      if (own_pieces_.contains(found.substr(at, min_held_secret_bytes))) return true;
    return std::any_of(marker_texts_.begin(), marker_texts_.end(), [&](const std::string& text) {
      return found.size() >= text.size() &&
             std::search(found.begin(), found.end(), std::boyer_moore_horspool_searcher(text.begin(), text.end())) !=
                 found.end();
    });
  }
  // The length of the shortest held text holding a marker and fewer than a piece's length besides
  // (none: the largest size).
  std::size_t shortest_marker_text() const { return shortest_marker_text_; }
  // Whether any held text holds a whole marker: only then can a find be one that tells nothing.
  bool holds_markers() const { return holds_markers_; }

  // The automaton of every substring of the needles: from the start, a text walks through it
  // exactly when it stands inside a needle, so a chain of a value's parts over short lines is
  // carried on a character at a time with no text kept or searched again. `none` where a
  // character leads out.
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint32_t start = 0;
  std::uint32_t next(std::uint32_t state, char c) const {
    const auto byte = std::uint8_t(c);
    if (state == start) return start_next_[byte];
    const std::uint32_t* from = targets_.data() + first_[state];
    const std::uint8_t* chars = chars_.data() + first_[state];
    const std::size_t count = first_[state + 1] - first_[state];
    for (std::size_t i = 0; i < count; ++i)
      if (chars[i] == byte) return from[i];
    return none;
  }
  // Whether any needle holds the character: a walk goes on through no other.
  bool holds(char c) const { return start_next_[std::uint8_t(c)] != none; }
  // The characters that lead on from a state other than the start.
  std::span<const std::uint8_t> leading_on(std::uint32_t state) const {
    return {chars_.data() + first_[state], first_[state + 1] - first_[state]};
  }
  // The states those characters lead to, in the same order.
  std::span<const std::uint32_t> leading_to(std::uint32_t state) const {
    return {targets_.data() + first_[state], first_[state + 1] - first_[state]};
  }
  // The state after the characters of `text` from `state`, or none.
  std::uint32_t walk(std::uint32_t state, std::string_view text) const {
    for (char c : text) {
      if (state == none) break;
      state = next(state, c);
    }
    return state;
  }
  // The longest end of `text` that stands inside a needle: its state and length.
  std::pair<std::uint32_t, std::size_t> longest_end_inside(std::string_view text) const {
    std::uint32_t state = start;
    std::size_t length = 0;
    for (char c : text) {
      while (state != start && next(state, c) == none) {
        state = link_[state];
        length = longest_[state];
      }
      const std::uint32_t to = next(state, c);
      if (to == none) continue;
      state = to;
      ++length;
    }
    return {state, length};
  }

  const std::vector<std::string>& texts() const { return texts_; }

  // Whether the text is the last bytes of a needle, shorter than a piece.
  bool ends_a_needle(std::string_view text) const { return ends_.contains(text); }

  // Where pieces of the needles stand in the text, as ranges of the text.
  void find_all(std::string_view text, std::vector<ByteRange>& found) const {
    if (pieces_.empty()) return;
    for (std::size_t at = 0; at + min_held_secret_bytes <= text.size(); ++at) {
      if (!starts_[key(text, at)] || !pieces_.contains(text.substr(at, min_held_secret_bytes))) continue;
      const ByteRange range{at, at + min_held_secret_bytes};
      if (!found.empty() && found.back().end >= range.start && found.back().start <= range.start) {
        found.back().end = std::max(found.back().end, range.end);
      } else {
        found.push_back(range);
      }
    }
  }

 private:
  static constexpr int key_bits = 22;
  static std::size_t key(std::string_view text, std::size_t at) {
    const std::uint32_t head = (std::uint32_t(std::uint8_t(text[at])) << 24) | (std::uint32_t(std::uint8_t(text[at + 1])) << 16) |
                               (std::uint32_t(std::uint8_t(text[at + 2])) << 8) | std::uint8_t(text[at + 3]);
    return (head * 2654435761u) >> (32 - key_bits);
  }
  // A suffix automaton of all the needles at once (each added from the start state, cloning
  // where a transition made by an earlier needle is shorter than its own), then kept flat. While
  // it is built each state's transitions are a list through shared arrays, newest first, so a
  // state costs three words and a byte and a transition two words and a byte (with a vector a
  // state, the build took some 150 bytes a byte of the texts; now the whole index takes about 50);
  // the arrays are reserved to the automaton's bounds (2 states and 3 transitions a byte), whose
  // pages are only taken as they are written.
  void build_substrings() {
    std::size_t total = 0;
    for (const std::string& text : texts_) total += text.size();
    std::vector<std::uint32_t> head;  // a state's newest transition, or none
    std::vector<std::uint32_t> edge_target, edge_next;
    std::vector<std::uint8_t> edge_char;
    longest_.reserve(2 * total + 1);
    link_.reserve(2 * total + 1);
    head.reserve(2 * total + 1);
    edge_target.reserve(3 * total);
    edge_next.reserve(3 * total);
    edge_char.reserve(3 * total);
    // The start's transitions are also a table by character: nearly every step of the build ends
    // its walk up the links there.
    std::array<std::uint32_t, 256> start_to;
    start_to.fill(none);
    // A state with many transitions (those near the start, which the walks up the links meet at
    // nearly every step) also gets a table of its transitions by character; few states do. Which
    // table is said by the state's place in a flat array (a hash map's look-up was a sixth of the
    // build at long values): below `tabled` the state's count of transitions, from it on `tabled`
    // more than its table's place. The array (three bytes a state more than a count alone) is
    // released before the automaton is made flat.
    constexpr std::uint32_t tabled = 12;
    std::vector<std::uint32_t> degree_or_table;
    degree_or_table.reserve(2 * total + 1);
    std::vector<std::array<std::uint32_t, 256>> tables;
    auto add_state = [&](std::uint32_t longest, std::uint32_t link) {
      longest_.push_back(longest);
      link_.push_back(link);
      head.push_back(none);
      degree_or_table.push_back(0);
      return static_cast<std::uint32_t>(longest_.size() - 1);
    };
    // The transition of `state` by `c`, or none.
    auto edge = [&](std::uint32_t state, std::uint8_t c) {
      if (const std::uint32_t kind = degree_or_table[state]; kind >= tabled) return tables[kind - tabled][c];
      for (std::uint32_t e = head[state]; e != none; e = edge_next[e])
        if (edge_char[e] == c) return e;
      return none;
    };
    auto to = [&](std::uint32_t state, std::uint8_t c) {
      if (state == start) return start_to[c];
      const std::uint32_t e = edge(state, c);
      return e == none ? none : edge_target[e];
    };
    auto append = [&](std::uint32_t state, std::uint8_t c, std::uint32_t target) {
      const auto e = static_cast<std::uint32_t>(edge_char.size());
      edge_char.push_back(c);
      edge_target.push_back(target);
      edge_next.push_back(head[state]);
      head[state] = e;
      if (state == start) start_to[c] = target;
      std::uint32_t& kind = degree_or_table[state];
      if (kind >= tabled) {
        tables[kind - tabled][c] = e;
      } else if (++kind == tabled) {
        std::array<std::uint32_t, 256>& table = tables.emplace_back();
        table.fill(none);
        for (std::uint32_t at = head[state]; at != none; at = edge_next[at]) table[edge_char[at]] = at;
        kind = tabled + static_cast<std::uint32_t>(tables.size() - 1);
      }
    };
    auto set = [&](std::uint32_t state, std::uint8_t c, std::uint32_t target) {
      if (const std::uint32_t e = edge(state, c); e != none) {
        edge_target[e] = target;
        if (state == start) start_to[c] = target;
        return;
      }
      append(state, c, target);
    };
    std::vector<std::uint32_t> copied;
    auto clone = [&](std::uint32_t from, std::uint32_t q, std::uint8_t c) {
      const std::uint32_t copy = add_state(longest_[from] + 1, link_[q]);
      // The same transitions in the same order as q's.
      copied.clear();
      for (std::uint32_t e = head[q]; e != none; e = edge_next[e]) copied.push_back(e);
      for (auto e = copied.rbegin(); e != copied.rend(); ++e) append(copy, edge_char[*e], edge_target[*e]);
      for (std::uint32_t p = from; p != none && to(p, c) == q; p = link_[p]) set(p, c, copy);
      link_[q] = copy;
      return copy;
    };
    add_state(0, none);
    for (const std::string& text : texts_) {
      std::uint32_t last = start;
      for (char ch : text) {
        const auto c = std::uint8_t(ch);
        if (const std::uint32_t q = to(last, c); q != none) {
          last = longest_[q] == longest_[last] + 1 ? q : clone(last, q, c);
          continue;
        }
        const std::uint32_t current = add_state(longest_[last] + 1, none);
        std::uint32_t p = last;
        for (; p != none && to(p, c) == none; p = link_[p]) append(p, c, current);
        if (p == none) {
          link_[current] = start;
        } else if (const std::uint32_t q = to(p, c); longest_[q] == longest_[p] + 1) {
          link_[current] = q;
        } else {
          link_[current] = clone(p, q, c);
        }
        last = current;
      }
    }
    degree_or_table = std::vector<std::uint32_t>();
    tables = std::vector<std::array<std::uint32_t, 256>>();
    // Flat: each state's transitions side by side, oldest first, where `first_` says; a state's
    // list head is read once, so the heads become the places.
    const std::size_t states = longest_.size();
    chars_.reserve(edge_char.size());
    targets_.reserve(edge_char.size());
    std::vector<std::uint32_t> order;
    for (std::size_t s = 0; s < states; ++s) {
      order.clear();
      for (std::uint32_t e = head[s]; e != none; e = edge_next[e]) order.push_back(e);
      head[s] = static_cast<std::uint32_t>(chars_.size());
      for (auto e = order.rbegin(); e != order.rend(); ++e) {
        chars_.push_back(edge_char[*e]);
        targets_.push_back(edge_target[*e]);
      }
    }
    head.push_back(static_cast<std::uint32_t>(chars_.size()));
    first_ = std::move(head);
    link_[start] = start;
    start_next_ = start_to;
  }
  // The pieces are views of the index's own copy of the texts.
  std::vector<std::string> texts_;
  std::vector<std::uint32_t> first_, targets_, longest_, link_;
  std::vector<std::uint8_t> chars_;
  std::array<std::uint32_t, 256> start_next_{};
  // The texts one after another, where the piece sets' places stand.
  std::string all_;
  PieceSet pieces_{&all_};
  std::unordered_set<std::string_view> ends_;
  std::vector<bool> starts_;
  // The held texts that hold a whole marker and fewer than a piece's length of bytes besides.
  std::vector<std::string> marker_texts_;
  // Pieces of min_held_secret_bytes that cross no marker of their own value (only where a held text
  // holds a marker).
  PieceSet own_pieces_{&all_};
  bool holds_markers_ = false;
  std::size_t shortest_marker_text_ = std::numeric_limits<std::size_t>::max();
};


// How many of the first (or last) bytes of `text` hold `count` bytes besides markers (all of it
// where it holds fewer), so a look across a line's joint reads as many of a value's own bytes
// beside a marker as beside any other text: a marker the look would cut is read whole, and the
// part of a marker the joint splits (a line ending "[redac", the next starting "ted]") counts as
// the marker's. Up to max_markers_read markers more (a line of markers costs a bounded look).
constexpr std::size_t max_markers_read = 4;
std::size_t own_reach(std::string_view text, std::size_t count, bool from_end = false) {
  const std::size_t size = text.size(), marker = secret_marker.size();
  // Every part of a marker holds its first or last character, and no look below reads past this
  // many bytes: where none stands there (nearly everywhere) the answer is the count.
  static_assert(secret_marker.front() == '[' && secret_marker.back() == ']');
  const std::size_t read = std::min(size, count + (max_markers_read + 2) * marker);
  const std::string_view looked = from_end ? text.substr(size - read) : text.substr(0, read);
  if (std::none_of(looked.begin(), looked.end(), [](char c) { return c == '[' || c == ']'; })) return std::min(count, size);
  // The bytes of the first (last) `length` that are a marker's: whole ones, one the joint splits.
  auto marker_bytes = [&](std::size_t length) {
    const std::string_view read = from_end ? text.substr(size - length) : text.substr(0, length);
    std::size_t split = 0;
    for (std::size_t k = std::min(marker - 1, length); k > 0 && split == 0; --k)
      if (from_end ? secret_marker.substr(0, k) == read.substr(length - k) : secret_marker.substr(marker - k) == read.substr(0, k))
        split = k;
    return read.size() - Needles::own_bytes(read) + split;
  };
  // A marker the first (last) `length` bytes cut, read whole.
  auto over_cut_marker = [&](std::size_t length) {
    for (std::size_t k = 1; k < marker && k <= length && length < size; ++k) {
      if (from_end && size - length < marker - k) continue;
      const std::size_t at = from_end ? size - length - (marker - k) : length - k;
      if (at + marker <= size && text.substr(at, marker) == secret_marker) return length + (marker - k);
    }
    return length;
  };
  std::size_t length = over_cut_marker(std::min(count, size));
  for (std::size_t round = 0; round < max_markers_read; ++round) {
    const std::size_t markers = std::min(max_markers_read * marker, marker_bytes(length));
    const std::size_t wanted = over_cut_marker(std::min(size, count + markers));
    if (wanted <= length) break;
    length = wanted;
  }
  return length;
}
std::size_t own_reach_back(std::string_view text, std::size_t count) { return own_reach(text, count, true); }

// The last characters of the lines before a joint that a value may continue from, with where each
// stands in the text searched.
struct JointTail {
  std::string text;
  std::vector<std::size_t> at;

  void clear() {
    text.clear();
    at.clear();
  }
  // Adds the characters of text[from, to) and keeps the last `keep` (of bytes besides whole
  // markers, where `markers` says a held text holds one).
  void add(std::string_view whole, std::size_t from, std::size_t to, std::size_t keep, bool markers) {
    for (std::size_t i = from; i < to; ++i) {
      text.push_back(whole[i]);
      at.push_back(i);
    }
    if (markers) keep = own_reach_back(text, keep);
    if (text.size() > keep) {
      const std::size_t drop = text.size() - keep;
      text.erase(0, drop);
      at.erase(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(drop));
    }
  }
};

// The places of a line a chain may go on at (its parts, or where its words start), each in a word
// of the line, looked up by their first character within a span of words: a chain tries only the
// places it may go on with near its own column, so a line costs as many look-ups as it has words
// times the span at most, however long it is.
class PlacesByFirstCharacter {
 public:
  // Places 0 to count - 1 in the order of their words: `first(i)` is the first character of place
  // i, `word(i)` the word of the line it is in.
  template <typename First, typename Word>
  void assign(std::size_t count, First&& first, Word&& word) {
    begin_.fill(0);
    for (std::size_t i = 0; i < count; ++i) ++begin_[std::size_t(std::uint8_t(first(i))) + 1];
    for (std::size_t c = 0; c < 256; ++c) begin_[c + 1] += begin_[c];
    std::array<std::uint32_t, 256> next{};
    std::copy(begin_.begin(), begin_.end() - 1, next.begin());
    order_.resize(count);
    words_.resize(count);
    all_words_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t at = next[std::uint8_t(first(i))]++;
      order_[at] = static_cast<std::uint32_t>(i);
      words_[at] = static_cast<std::uint32_t>(word(i));
      all_words_[i] = static_cast<std::uint32_t>(word(i));
    }
  }
  // The places beginning with `c` in words lo to hi, in order, to `take`.
  template <typename Take>
  void each(std::uint8_t c, std::size_t lo, std::size_t hi, Take&& take) const {
    const auto first = words_.begin() + begin_[c], last = words_.begin() + begin_[std::size_t(c) + 1];
    for (auto it = std::lower_bound(first, last, lo); it != last && *it <= hi; ++it) take(std::size_t(order_[std::size_t(it - words_.begin())]));
  }
  // Every place in words lo to hi, in order, to `take`.
  template <typename Take>
  void each(std::size_t lo, std::size_t hi, Take&& take) const {
    for (auto it = std::lower_bound(all_words_.begin(), all_words_.end(), lo); it != all_words_.end() && *it <= hi; ++it)
      take(std::size_t(it - all_words_.begin()));
  }
  // The places beginning with `c` in words before lo or after hi, in order, to `take` while it
  // answers true.
  template <typename Take>
  void each_outside(std::uint8_t c, std::size_t lo, std::size_t hi, Take&& take) const {
    const auto first = words_.begin() + begin_[c], last = words_.begin() + begin_[std::size_t(c) + 1];
    const auto inside = std::lower_bound(first, last, lo), after = std::upper_bound(inside, last, hi);
    for (auto it = first; it != inside; ++it)
      if (!take(std::size_t(order_[std::size_t(it - words_.begin())]))) return;
    for (auto it = after; it != last; ++it)
      if (!take(std::size_t(order_[std::size_t(it - words_.begin())]))) return;
  }
  // How many places each_outside would offer.
  std::size_t count_outside(std::uint8_t c, std::size_t lo, std::size_t hi) const {
    const auto first = words_.begin() + begin_[c], last = words_.begin() + begin_[std::size_t(c) + 1];
    const auto inside = std::lower_bound(first, last, lo), after = std::upper_bound(inside, last, hi);
    return std::size_t(inside - first) + std::size_t(last - after);
  }
  std::size_t size() const { return all_words_.size(); }

 private:
  std::array<std::uint32_t, 257> begin_{};
  std::vector<std::uint32_t> order_, words_, all_words_;
};

// The length of a word told as the lines' own text that decides how likely it is to repeat by
// chance. A word that ends in a run of word characters after other text ("[out]7", "stderr:a4") is
// a stream with a value's part joined to it, and the stream comes back on the lines around: what
// may repeat by chance is the part, so the word is judged by the run it ends in.
std::size_t length_repeating_by_chance(std::string_view word) {
  std::size_t run = 0;
  while (run < word.size() && word_char(word[word.size() - 1 - run])) ++run;
  return run > 0 && run < word.size() ? run : word.size();
}

// A value split over two lines under a prefix the host does not know, which may change from line
// to line ("stderr: …" above "stdout: …", another program's time and level): the end of a line
// joined to what follows each place a word starts near the next line's beginning. A piece of a
// needle across such a joint goes, so no part of the value shorter than a piece stays on either
// line. A value shown a few characters a line (fewer than a piece on two lines together) is read
// through the last word of each line joined over the short lines before it, taken two ways: after
// the last blank, and as the run of word characters the line ends in (a prefix closed by "]" or
// ":" with no blank). Each line costs a bounded number of look-ups, whatever the text.
//
// `blank_before`, for a view of a text (one that passes over blanks), tells where a blank stood
// before a character: a word starts there too.
void pieces_across_line_joints(std::string_view text, const Needles& needles, std::vector<ByteRange>& ranges,
                               const std::vector<bool>* blank_before = nullptr) {
  constexpr std::size_t piece = min_held_secret_bytes;
  constexpr std::size_t prefix_reach = 128;
  // The text's end stands before no character: a look there (a last line without a line end) finds
  // no blank.
  auto gap_before = [&](std::size_t at) {
    return blank_before != nullptr && at < blank_before->size() && (*blank_before)[at];
  };
  auto word_start = [&](std::size_t at, std::size_t line) {
    return !blank(text[at]) && (at == line || !word_char(text[at - 1]) || gap_before(at));
  };
  std::string joined;
  std::vector<ByteRange> found;
  JointTail chains[2];
  std::vector<ByteRange> joint_ranges;
  std::vector<std::uint64_t> covered, next_covered;
  std::vector<std::size_t> chain_order, start_runs, back_columns;
  // The columns jumped from that a group of chains of one state looks near at the next line's starts.
  constexpr std::size_t max_back_columns = 8;
  std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t>> chain_keys;
  // A place of the next line a chain goes on at: from `from` of what it joins (an index into the
  // joined characters of the lines before), to [at, end) of the next line.
  struct Continuation {
    std::size_t from, at, end;
    bool ends_a_word = false;
  };
  std::vector<Continuation> continuations, reached;
  // Chains through the other words of short lines, for a value whose part on a line is followed by
  // other text there ("Vw2 (401)", a count beside each part) or stands beside other values' parts
  // (columns, interleaved writers): its part is not the line's last word. Every word of a short
  // line (whole, and its leading and trailing runs of word characters) continues every chain of
  // the line before or starts one, walked through the needles' automaton, so a chain lives on only
  // while all of it stands inside a needle. The chains are kept per part they end in, each part's
  // longest first, so values side by side (each ending in a part of its own) each keep theirs
  // whatever their number. A chain goes on at every word of a line of up to `short_words` words
  // (a time, a stream and dozens of values' one-character columns, more than a terminal's line
  // holds), and on a longer line of columns (a wide terminal, a table of values written to a log)
  // at the words within half as many of the word its last part is in, so each chain costs no
  // more look-ups than on a short line, whatever the line's length.
  constexpr std::size_t short_words = 80, column_reach = short_words / 2;
  constexpr std::size_t kept_per_part = 2, kept_per_word = 3;
  // The column of a chain read from a line's last characters: it goes on in the next line's first
  // words (a wrapped value).
  constexpr std::size_t no_column = std::numeric_limits<std::size_t>::max();
  // The words of a line of `words` a chain ending in `column` may go on at.
  // A chain also looks past the words near its column on a long line, so a value that moves
  // between columns far apart (two writers' tables interleaved, a value one character a line
  // jumping between them) keeps its chain: through the places that begin with a character it may
  // go on with, within a budget of a few looks a place of the line, so a line still costs what its
  // length does. Every chain past its first character looks, however many characters it may go on
  // with: one a character into a value goes on with many, and kept to its column it never grew.
  constexpr std::size_t jump_places_per_place = 2;
  auto may_jump = [&](const auto& chain, std::size_t words) {
    return words > short_words && chain.column != std::numeric_limits<std::size_t>::max() && chain.state != Needles::start;
  };
  // A look at place i while the budget lasts, answering whether to go on.
  auto within = [](std::size_t& budget, auto& look) {
    return [&budget, &look](std::size_t i) {
      if (budget == 0) return false;
      --budget;
      look(i);
      return true;
    };
  };
  auto words_near = [&](std::size_t column, std::size_t words) {
    if (words <= short_words) return std::pair<std::size_t, std::size_t>{0, words};
    if (column == no_column) return std::pair<std::size_t, std::size_t>{0, short_words};
    return std::pair<std::size_t, std::size_t>{column > column_reach ? column - column_reach : 0, column + column_reach};
  };
  // The words near the column a chain jumped from (a value moving between two far columns, whose
  // other column drifts little) that lie outside its own span [lo, hi], or an empty span where that
  // column is none or inside its own span. A column just past the span's edge (41 words from its
  // own) is looked at too: the span reaches only part of the words around it.
  constexpr std::size_t back_reach = 2;
  auto words_back = [&](std::size_t came_from, std::size_t lo, std::size_t hi) {
    if (came_from == no_column || (came_from >= lo && came_from <= hi)) return std::pair<std::size_t, std::size_t>{1, 0};
    if (came_from < lo)
      return std::pair<std::size_t, std::size_t>{came_from > back_reach ? came_from - back_reach : 0, std::min(came_from + back_reach, lo - 1)};
    return std::pair<std::size_t, std::size_t>{std::max(came_from - back_reach, hi + 1), came_from + back_reach};
  };
  // The same for every column a chain last jumped from (a value going round three or more far
  // columns goes on to the oldest of those it went round): spans that never overlap, in order, the
  // empty ones last.
  using Span = std::pair<std::size_t, std::size_t>;
  constexpr std::size_t round_columns = 6;
  using JumpedFrom = std::array<std::size_t, round_columns - 1>;
  auto spans_back = [&](const JumpedFrom& columns, std::size_t lo, std::size_t hi) {
    std::array<Span, round_columns - 1> back;
    std::size_t count = 0;
    // Put in order as they are found (a few at most).
    for (const std::size_t column : columns)
      if (const Span span = words_back(column, lo, hi); span.first <= span.second) {
        std::size_t at = count++;
        for (; at > 0 && span < back[at - 1]; --at) back[at] = back[at - 1];
        back[at] = span;
      }
    std::size_t merged = 0;
    for (std::size_t i = 0; i < count; ++i)
      if (merged > 0 && back[i].first <= back[merged - 1].second + 1) back[merged - 1].second = std::max(back[merged - 1].second, back[i].second);
      else back[merged++] = back[i];
    std::fill(back.begin() + merged, back.end(), Span{1, 0});
    return back;
  };
  struct Branch {
    std::uint32_t state = Needles::none;
    std::size_t length = 0;  // of all of the chain, which stands inside a needle
    std::size_t own = 0;     // of its bytes, those besides whole markers (see Needles::own_bytes)
    // Where its last characters (up to a piece's length less one) stand, oldest first.
    std::array<std::size_t, min_held_secret_bytes - 1> at{};
    std::size_t kept = 0;
    // Where its characters were last marked as a piece's up to: those before need no marking again.
    std::size_t marked_end = 0;
    std::size_t column = std::numeric_limits<std::size_t>::max();  // the word of its line its last part is
    // The lines it has gone on in its own column since it came there: a value printed in a column
    // of its own, which no chain that only passes through the column outranks there.
    std::size_t in_column = 0;
    // The column it last jumped from: a value moving between two columns far apart goes back there.
    // And those it went round before that, the newest first (none past the first unset): a value
    // going round three or more far columns goes on to the oldest of them.
    std::size_t came_from = std::numeric_limits<std::size_t>::max();
    std::array<std::size_t, round_columns - 2> came_before = filled_round();
    // Every column it jumped from: the one it came from, then those before.
    JumpedFrom jumped_from() const {
      JumpedFrom columns;
      columns[0] = came_from;
      std::copy(came_before.begin(), came_before.end(), columns.begin() + 1);
      return columns;
    }
    static std::array<std::size_t, round_columns - 2> filled_round() {
      std::array<std::size_t, round_columns - 2> none;
      none.fill(std::numeric_limits<std::size_t>::max());
      return none;
    }
    // The lines on which it went back near the column it jumped from. Of chains alike in state and
    // length a value moving between two columns is the one that came back on every line: one that
    // took the value's character from another place once (the same character standing in some
    // column of a line of its alphabet) came back one line fewer, and kept in its stead it would
    // leave that line's own character where it stands.
    std::size_t returns = 0;
    // The same for a value moving between two columns near each other (within a chain's reach, so
    // no jump is needed to follow it): the column it last moved from, and the lines on which it
    // went back there. Of chains alike in state and length at a part, where dozens reach it from
    // the columns around (one character a line among words of its alphabet), the value's is the
    // one that went back and forth on every line.
    std::size_t near_from = std::numeric_limits<std::size_t>::max();
    std::size_t near_returns = 0;
    // The part of the line before its first that goes on into it, as far as the lines after tell
    // (see the first jumps below): marked with the chain once the chain is a piece's, never part
    // of what the chain walks, so a decoy there that happens to go on with it changes no chain.
    std::size_t lead_from = 0, lead_to = 0;
    void add(std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        if (kept == at.size()) std::move(at.begin() + 1, at.end(), at.begin());
        else ++kept;
        at[kept - 1] = i;
      }
    }
    // Its kept characters not marked yet as ranges of the text, neighbours joined.
    void mark(std::vector<ByteRange>& ranges) {
      if (lead_to > lead_from) ranges.push_back(ByteRange{lead_from, lead_to});
      lead_from = lead_to = 0;
      bool joined = false;
      for (std::size_t i = 0; i < kept; ++i) {
        if (at[i] < marked_end) continue;
        if (joined && at[i] == ranges.back().end) ++ranges.back().end;
        else ranges.push_back(ByteRange{at[i], at[i] + 1});
        joined = true;
      }
      if (kept > 0) marked_end = std::max(marked_end, at[kept - 1] + 1);
    }
  };
  std::vector<Branch> branches, next_branches;
  // A chain before (or none) and a part of this line, whose whole stands inside a needle.
  struct Candidate {
    const Branch* base;
    std::uint32_t state;
    std::size_t length, part;
  };
  // A word of a line (whole, or its leading or trailing run of word characters), in the line's
  // `word`th word.
  struct Part {
    std::size_t from, to, word;
    // The run of word characters a word ends in after other text ("[out]7", "url:8b").
    bool ends_a_joined_word = false;
  };
  std::vector<Part> parts, starts;
  std::unordered_map<std::string_view, std::uint32_t> part_words;
  std::vector<std::uint32_t> part_word_of;
  struct KeptWalk {
    std::size_t line = 0;
    std::uint32_t from = 0, word = 0, to = 0;
  };
  // The tables are the thread's, kept from search to search with the count of lines they were
  // made for, so an entry of another search is never taken for this one's: the search runs many
  // times a report over short texts (each section, view and round), and two tables made and
  // cleared each time were much of its cost.
  constexpr int kept_walk_bits = 12;
  struct KeptWalks {
    std::vector<KeptWalk> parts = std::vector<KeptWalk>(std::size_t{1} << kept_walk_bits);
    std::vector<KeptWalk> starts = std::vector<KeptWalk>(std::size_t{1} << kept_walk_bits);
    std::size_t line = 0;
    // Whether a state goes on through a word of the next line (`to`), by the line counted here.
    std::vector<KeptWalk> goes_on = std::vector<KeptWalk>(std::size_t{1} << kept_walk_bits);
    std::size_t goes_on_line = 0;
  };
  thread_local KeptWalks kept_tables;
  std::vector<KeptWalk>& kept_walks = kept_tables.parts;
  std::vector<KeptWalk>& kept_start_walks = kept_tables.starts;
  std::unordered_map<std::string_view, std::uint32_t> start_texts;
  std::vector<std::uint32_t> start_text_of;
  std::size_t& walks_line = kept_tables.line;
  std::vector<Candidate> best, in_column_best, own_starts, back_best, round_best;
  // Where the next line's words that are no lines' own text stand among its words, by their column.
  std::vector<std::size_t> next_columns;
  // Where the one-character words of the three lines before and of this one stand, by column (none
  // for a longer word), and of the next line: for a value's first jump between far columns.
  // (A value may be shown two characters a line as well: words of up to this many are kept.)
  constexpr std::size_t widest_jump_word = 2;
  std::array<std::vector<std::size_t>, 4> singles;
  std::vector<std::size_t> next_singles, back_singles, here_singles, next_round_singles;
  PlacesByFirstCharacter back_places, here_places, back_words, next_places;
  // For a character two lines back and one of this line in its column, the characters between
  // them that keep the three inside a needle, as bits by the first's place among its leads.
  std::unordered_map<std::uint16_t, std::array<std::uint64_t, 4>> between;
  // The looks past the columns a line's `places` allow, shared out among the states of the
  // `chains` that may look.
  std::unordered_map<std::uint32_t, std::size_t> jump_budgets;
  auto share_jumps = [&](const std::vector<Branch>& chains, std::size_t words, std::size_t places) {
    jump_budgets.clear();
    for (const Branch& chain : chains)
      if (may_jump(chain, words)) jump_budgets.try_emplace(chain.state, 0);
    for (auto& [state, budget] : jump_budgets)
      budget = std::max<std::size_t>(1, jump_places_per_place * places / jump_budgets.size());
  };
  std::vector<std::uint32_t> by_state;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_state_keys;
  std::vector<std::vector<std::array<std::uint32_t, 2>>> longest_by_span;
  PlacesByFirstCharacter part_places, start_places;
  // The words of text[from, to), each as [start, end), to `take`.
  auto each_word = [&](std::size_t at, std::size_t to, auto&& take) {
    while (at < to) {
      while (at < to && blank(text[at])) ++at;
      if (at == to) break;
      std::size_t end = at + 1;
      while (end < to && !blank(text[end]) && !gap_before(end)) ++end;
      take(at, end);
      at = end;
    }
  };
  // The words of the two lines before this one, of this line and of the three after it: a word
  // that stands as it is in the same column of two of the two lines before and after (three
  // characters or more), or of three of them (two characters; of each of them where fewer lines
  // stand around), is the lines' own text (a stream, a time's date, a table's heading), so no
  // chain goes through it or begins in it. A value's part can repeat on the next line by chance
  // (one random 64-digit hex value in about 200 shown three digits a line does), and taken for the
  // lines' own text it would stay there; in three lines of five a random value's part repeats too
  // rarely to matter. On a line that holds
  // every character (dozens of one-character columns) a chain from a prefix's first characters
  // can otherwise go on through other values' columns for a piece's length, and the prefix would
  // go with it.
  constexpr std::size_t around = 2;
  std::array<std::vector<std::string_view>, 2 * around + 2> ring;
  constexpr std::size_t this_at = around, next_at = around + 1;
  // A line written twice (a stream copied to two, two replicas printing in step) repeats its
  // value's parts too, with the rest of the line: a word is the lines' own text only where the
  // line around differs after it. For each line of the ring and the one (and two) before it, the
  // first word from which both hold the same words to their ends (none where their counts differ).
  std::array<std::array<std::size_t, 2>, 2 * around + 2> same_rest{};
  // Which lines of the ring stand in the text (none before its first line or after its last, nor
  // after its last line end).
  std::array<bool, 2 * around + 2> in_text{};
  std::size_t ahead = 0;  // where the line after the last one in the ring starts
  auto push_line = [&] {
    std::rotate(ring.begin(), ring.begin() + 1, ring.end());
    std::rotate(same_rest.begin(), same_rest.begin() + 1, same_rest.end());
    std::rotate(in_text.begin(), in_text.begin() + 1, in_text.end());
    std::vector<std::string_view>& out = ring.back();
    out.clear();
    same_rest.back().fill(std::numeric_limits<std::size_t>::max());
    in_text.back() = ahead < text.size();
    if (ahead > text.size()) return;
    const std::size_t end = std::min(text.find('\n', ahead), text.size());
    each_word(ahead, end, [&](std::size_t at, std::size_t word_end) { out.push_back(text.substr(at, word_end - at)); });
    ahead = end + 1;
    for (std::size_t d = 1; d <= 2; ++d) {
      const std::vector<std::string_view>& before = ring[ring.size() - 1 - d];
      if (before.size() != out.size()) continue;
      std::size_t w = out.size();
      while (w > 0 && out[w - 1] == before[w - 1]) --w;
      same_rest.back()[d - 1] = w;
    }
  };
  for (std::size_t i = 0; i < ring.size() - this_at - 1; ++i) push_line();
  auto repeated = [&](std::size_t in, std::size_t word) {
    const std::string_view shown = ring[in][word];
    auto same_at = [&](std::size_t other) {
      if (other >= ring.size() || word >= ring[other].size() || ring[other][word] != shown) return false;
      const std::size_t later = std::max(in, other), distance = later - std::min(in, other);
      return same_rest[later][distance - 1] > word;
    };
    if (shown.size() < 2) return false;
    const int same = int(same_at(in - 2)) + int(same_at(in - 1)) + int(same_at(in + 1)) + int(same_at(in + 2));
    if (same < 2) return false;
    const std::size_t judged = length_repeating_by_chance(shown);
    if (judged < 2) return false;
    if (judged >= 3) return true;
    const int around_in_text = int(in_text[in - 2]) + int(in_text[in - 1]) + int(in_text[in + 1]) + int(in_text[in + 2]);
    return same >= std::max(2, std::min(3, around_in_text));
  };
  // The spans of the next line's words that are the lines' own text, where no joint's search
  // begins either.
  std::vector<ByteRange> next_repeated;
  // The next line's words (whole, and the run of word characters one ends in after other text) by
  // their first character, made at the first ask of the line.
  std::vector<std::string_view> next_words;
  std::array<std::size_t, 257> next_word_starts{};
  bool next_words_made = false;
  // Whether a chain in `state` goes on through some word of the next line whole: one that does not
  // ends there, so of a part's chains alike in all else it keeps one that does. Asked only of ties.
  // A chain that goes on with many characters (its first few) is taken to go on: most lines hold
  // one of them, and asking would cost a walk through most of the line.
  constexpr std::size_t asked_leads = 4;
  auto goes_on = [&](std::uint32_t state) {
    if (state == Needles::none || state == Needles::start) return state == Needles::start;
    if (needles.leading_on(state).size() > asked_leads) return true;
    KeptWalk& kept = kept_tables.goes_on[(std::uint64_t{state} * 0x9E3779B97F4A7C15u) >> (64 - kept_walk_bits)];
    if (kept.line == kept_tables.goes_on_line && kept.from == state) return kept.to != 0;
    if (!next_words_made) {
      next_words_made = true;
      next_words.clear();
      for (std::size_t w = 0; w < ring[next_at].size(); ++w) {
        if (repeated(next_at, w)) continue;
        const std::string_view shown = ring[next_at][w];
        next_words.push_back(shown);
        std::size_t trail = shown.size();
        while (trail > 0 && word_char(shown[trail - 1])) --trail;
        if (trail != 0 && trail != shown.size()) next_words.push_back(shown.substr(trail));
      }
      // Each word once (a crowded line repeats a few), in the order of their bytes.
      std::sort(next_words.begin(), next_words.end());
      next_words.erase(std::unique(next_words.begin(), next_words.end()), next_words.end());
      next_word_starts.fill(0);
      for (const std::string_view shown : next_words) ++next_word_starts[std::uint8_t(shown[0]) + 1];
      for (std::size_t c = 1; c < next_word_starts.size(); ++c) next_word_starts[c] += next_word_starts[c - 1];
    }
    bool on = false;
    for (const std::uint8_t c : needles.leading_on(state))
      for (std::size_t i = next_word_starts[c]; i < next_word_starts[c + 1] && !on; ++i)
        on = needles.walk(state, next_words[i]) != Needles::none;
    kept = KeptWalk{kept_tables.goes_on_line, state, 0, on ? 1u : 0u};
    return on;
  };
  // They stand in the order of the line's words, so one look finds the span a place may be in.
  auto in_next_repeated = [&](std::size_t at) {
    const auto after = std::upper_bound(next_repeated.begin(), next_repeated.end(), at,
                                        [](std::size_t place, const ByteRange& r) { return place < r.start; });
    return after != next_repeated.begin() && at < std::prev(after)->end;
  };
  std::size_t line = 0;
  for (std::size_t newline = text.find('\n'); newline != std::string_view::npos; newline = text.find('\n', line)) {
    const std::size_t this_line = line;
    line = newline + 1;
    push_line();
    std::size_t line_end = newline;
    while (line_end > this_line && blank(text[line_end - 1])) --line_end;
    if (line_end == this_line) {
      for (std::vector<std::size_t>& of_line : singles) of_line.clear();
      continue;
    }
    next_branches.clear();
    next_repeated.clear();
    next_columns.clear();
    for (std::size_t w = 0; w < ring[next_at].size(); ++w)
      if (repeated(next_at, w)) {
        const std::size_t start = static_cast<std::size_t>(ring[next_at][w].data() - text.data());
        next_repeated.push_back(ByteRange{start, start + ring[next_at][w].size()});
      } else {
        next_columns.push_back(w);
      }
    // A new line: what goes on through its next line's words is asked anew.
    ++kept_tables.goes_on_line;
    next_words_made = false;
    {
      parts.clear();
      std::rotate(singles.begin(), singles.begin() + 1, singles.end());
      singles.back().clear();
      // A part's column counts the words that are no lines' own text: a prefix written on every
      // other line only (a program's lines between another's) moves no value's parts a column.
      std::size_t words = 0, shown_words = 0;
      each_word(this_line, line_end, [&](std::size_t at, std::size_t end) {
        if (repeated(this_at, shown_words++)) return;
        std::size_t lead = at, trail = end;
        while (lead < end && word_char(text[lead])) ++lead;
        while (trail > at && word_char(text[trail - 1])) --trail;
        parts.push_back(Part{at, end, words});
        singles.back().push_back(end - at <= widest_jump_word ? at : no_column);
        if (lead != at && lead != end) parts.push_back(Part{at, lead, words});
        if (trail != at && trail != end && trail != lead) parts.push_back(Part{trail, end, words, true});
        ++words;
      });
      const std::size_t part_count = parts.size();
      // The chains of the line before: its word chains, and the last characters it ended in (read
      // as the longest of their ends that stands inside a needle).
      std::vector<Branch>& bases = branches;
      for (const JointTail& chain : chains) {
        if (chain.text.empty()) continue;
        const auto [state, length] = needles.longest_end_inside(chain.text);
        if (length == 0 || state == Needles::none) continue;
        Branch base;
        base.state = state;
        base.length = length;
        base.own = needles.holds_markers() ? Needles::own_bytes(std::string_view(chain.text).substr(chain.text.size() - length)) : length;
        for (std::size_t i = chain.at.size() - length; i < chain.at.size(); ++i) base.add(chain.at[i], chain.at[i] + 1);
        bases.push_back(base);
      }
      // Each part's longest chains, the likeliest to be a value's: kept as they are found. A chain
      // tries only the parts near its column that begin with a character it may go on with.
      best.assign(part_count * kept_per_part, Candidate{nullptr, Needles::none, 0, 0});
      for (std::size_t k = 0; k < part_count; ++k)
        for (std::size_t r = 0; r < kept_per_part; ++r) best[k * kept_per_part + r].part = k;
      part_places.assign(part_count, [&](std::size_t k) { return text[parts[k].from]; }, [&](std::size_t k) { return parts[k].word; });
      // The line's looks past the columns are shared out among the states of the chains that
      // look: chains of one state look at the same places alike, so however many of them stand
      // in a line's columns (another value's part written again in each), they spend only their
      // state's share, and a value's chain in a state of its own keeps its looks.
      auto jump_budget_of = [&](const Branch& base) -> std::size_t& { return jump_budgets[base.state]; };
      // The looks of the chains going round, a few a chain, as many a line as its parts.
      constexpr std::size_t round_looks_per_chain = 16;
      std::size_t round_pool = 8 * part_count;
      // A chain in a column of a long line, going on with fewer characters than the line has
      // parts: its offers near its column are made for all such chains of its state at once (see
      // below), so only its looks past the column are its own.
      auto offered_by_state = [&](const Branch& base) {
        return words > short_words && base.column <= std::numeric_limits<std::uint32_t>::max() && base.state != Needles::start &&
               needles.leading_on(base.state).size() < part_count;
      };
      auto each_part_after = [&](const Branch& base, auto&& take) {
        const std::span<const std::uint8_t> leads = needles.leading_on(base.state);
        const auto [lo, hi] = words_near(base.column, words);
        if (base.state == Needles::start || leads.size() >= part_count) {
          part_places.each(lo, hi, take);
          return;
        }
        if (!offered_by_state(base))
          for (const std::uint8_t c : leads) part_places.each(c, lo, hi, take);
        if (!may_jump(base, words)) return;
        const auto back = spans_back(base.jumped_from(), lo, hi);
        if (back[0].first > back[0].second) {
          for (const std::uint8_t c : leads) part_places.each_outside(c, lo, hi, within(jump_budget_of(base), take));
          return;
        }
        for (const auto& [back_lo, back_hi] : back)
          if (back_lo <= back_hi)
            for (const std::uint8_t c : leads) part_places.each(c, back_lo, back_hi, take);
        auto elsewhere = [&](std::size_t k) {
          const std::size_t w = parts[k].word;
          if (std::none_of(back.begin(), back.end(), [&](const Span& span) { return w >= span.first && w <= span.second; })) take(k);
        };
        // A chain going round (told by four lines) that has gone round all the columns it knows
        // goes on to one it has not been at yet (a round of five or more): it looks past them with
        // looks of its own, from the line's pool for such chains, not its state's share (which
        // among a line's many chains of short states finds the far column only now and then).
        if (base.came_before[0] != no_column && round_pool > 0) {
          std::size_t own = std::min(round_pool, round_looks_per_chain);
          round_pool -= own;
          for (const std::uint8_t c : leads) part_places.each_outside(c, lo, hi, within(own, elsewhere));
          round_pool += own;
          return;
        }
        for (const std::uint8_t c : leads) part_places.each_outside(c, lo, hi, within(jump_budget_of(base), elsewhere));
      };
      // Of chains as long, one that goes on in its own column (values printed side by side) first.
      auto goes_on_in_its_column = [&](const Candidate& c) { return c.base != nullptr && c.base->column == parts[c.part].word; };
      auto rank = [&](const Candidate& c) { return 2 * c.length + (goes_on_in_its_column(c) ? 1 : 0); };
      // Besides each part's longest chains, the one that has stayed longest in the part's column:
      // on a line that holds every character (dozens of one-character columns) a chain that only
      // passes through the column can outlast a value's own chain there, and started from a longer
      // word (a prefix) it is longer too; one that has stayed in the column as long holds the same
      // characters. So each value printed in a column of its own keeps its chain, whatever the
      // number of values beside it.
      in_column_best.assign(part_count, Candidate{nullptr, Needles::none, 0, 0});
      auto stayed = [&](const Candidate& c) { return c.base->in_column; };
      // Of candidates alike, the one from the chain before first (a part's own walk before any):
      // the order they are offered in decides nothing.
      auto order = [&](const Candidate& c) { return c.base == nullptr ? std::size_t{0} : std::size_t(c.base - bases.data()) + 1; };
      // How often its chain came back to a column it moved from, far (Branch::returns) or near
      // (Branch::near_returns).
      auto returns = [&](const Candidate& c) { return c.base == nullptr ? std::size_t{0} : c.base->returns + c.base->near_returns; };
      // Of candidates alike in all else, the one whose chain came back more often (see Branch::returns).
      auto earlier = [&](const Candidate& a, const Candidate& b) {
        return returns(a) > returns(b) || (returns(a) == returns(b) && order(a) < order(b));
      };
      // Of chains as long, one that can go on at the next line before one that ends here (three
      // value-like chains at a part, one of them the value's, left it out by their order alone).
      // Asked on a long line only: there a chain goes on only near its column, so the chains at a
      // part are many and alike; on a short line every chain may go on at every word.
      const bool ask_goes_on = words > short_words;
      auto before = [&](const Candidate& a, const Candidate& b) {
        if (rank(a) != rank(b)) return rank(a) > rank(b);
        if (ask_goes_on)
          if (const bool a_on = goes_on(a.state), b_on = goes_on(b.state); a_on != b_on) return a_on;
        return earlier(a, b);
      };
      // And the longest that came back to the column it jumped from: among a line's many chains of
      // its length that pass by there, a value moving between two columns would lose its own.
      // Several are kept: chains of a few characters' worth that came back alike stand in many
      // columns where many values are held, and the part cannot tell which is its value's yet.
      constexpr std::size_t kept_back = 4;
      back_best.assign(part_count * kept_back, Candidate{nullptr, Needles::none, 0, 0});
      auto back_distance = [&](const Candidate& c) {
        // (A chain that jumped from no column, nearly every one, has none before either.)
        if (c.base == nullptr || c.base->came_from == no_column) return no_column;
        const std::size_t w = parts[c.part].word;
        std::size_t nearest = no_column;
        for (const std::size_t from : c.base->jumped_from())
          if (from != no_column) nearest = std::min(nearest, w > from ? w - from : from - w);
        return nearest;
      };
      auto back_before = [&](const Candidate& a, const Candidate& b) {
        return a.length > b.length ||
               (a.length == b.length && (back_distance(a) < back_distance(b) || (back_distance(a) == back_distance(b) && earlier(a, b))));
      };
      // And the chains told going round (by their first jump, below) that come to the column their
      // round comes back to now: of a line's many chains through its characters, those of decoys
      // that happened to stand inside some held text for more lines outrank a value's own by
      // length and by how often they came back alike, though the value's own is the one that
      // goes on round. So these are kept by what tells the value's round: only a chain that goes on
      // round its columns at every line ahead the ring holds, then by how often it came back, and
      // only then by length (the few decoys that go on so far as well cost little).
      constexpr std::size_t kept_round = 2;
      round_best.assign(part_count * kept_round, Candidate{nullptr, Needles::none, 0, 0});
      auto near_column = [](std::size_t w, std::size_t column) {
        return column != no_column && (w > column ? w - column : column - w) <= back_reach;
      };
      // The column a round goes on to, of the columns it jumped from: the oldest it knows.
      auto oldest = [](const JumpedFrom& columns) {
        std::size_t last = no_column;
        for (const std::size_t column : columns)
          if (column != no_column) last = column;
        return last;
      };
      auto round_move = [&](const Candidate& c) {
        return c.base != nullptr && c.base->came_before[0] != no_column && words > short_words &&
               near_column(parts[c.part].word, oldest(c.base->jumped_from()));
      };
      // Whether a chain come round to part `c.part` goes on at every line after this one (of those
      // the ring holds, each shaped as the next), round the columns it then knows: the oldest
      // of those it will have jumped from first (see keep below), then the next oldest, and so
      // on, and back to this part's column. A decoy's chain stood inside a held text for its
      // lines by chance and seldom does again for long; the value's goes on round on each.
      auto goes_on_round_ahead = [&](const Candidate& c) {
        const std::size_t w = parts[c.part].word;
        // Every column it jumped from, its own and this part's.
        std::array<std::size_t, round_columns + 1> round{};
        std::size_t count = 0;
        const JumpedFrom from = c.base->jumped_from();
        for (auto it = from.rbegin(); it != from.rend(); ++it)
          if (*it != no_column && !near_column(w, *it)) round[count++] = *it;
        round[count++] = c.base->column;
        round[count++] = w;
        std::uint32_t state = c.state;
        for (std::size_t ahead = 0; next_at + ahead < ring.size() && in_text[next_at + ahead]; ++ahead) {
          const std::vector<std::string_view>& words_of = ring[next_at + ahead];
          if (words_of.size() != ring[next_at].size()) break;
          const std::size_t column = round[ahead % count];
          std::uint32_t on = Needles::none;
          for (std::size_t at = column > back_reach ? column - back_reach : 0;
               on == Needles::none && at <= column + back_reach && at < next_columns.size(); ++at)
            on = needles.walk(state, words_of[next_columns[at]]);
          if (on == Needles::none) return false;
          state = on;
        }
        return true;
      };
      auto round_returns = [](const Candidate& c) { return c.base->returns + c.base->near_returns; };
      auto offer_round = [&](const Candidate& made) {
        Candidate* kept = round_best.data() + made.part * kept_round;
        auto round_before = [&](const Candidate& b) {
          if (round_returns(made) != round_returns(b)) return round_returns(made) > round_returns(b);
          return made.length > b.length;
        };
        std::size_t r = kept_round;
        while (r > 0 && (kept[r - 1].state == Needles::none || round_before(kept[r - 1]))) --r;
        if (r == kept_round || !goes_on_round_ahead(made)) return;
        std::move_backward(kept + r, kept + kept_round - 1, kept + kept_round);
        kept[r] = made;
      };
      auto offer_to = [&](std::size_t k, const Branch* base, std::uint32_t state, std::size_t length) {
        Candidate* kept = best.data() + k * kept_per_part;
        const Candidate made{base, state, length, k};
        if (round_move(made)) offer_round(made);
        if (goes_on_in_its_column(made)) {
          Candidate& column_best = in_column_best[k];
          if (column_best.state == Needles::none || stayed(column_best) < stayed(made) ||
              (stayed(column_best) == stayed(made) &&
               (column_best.length < made.length || (column_best.length == made.length && earlier(made, column_best)))))
            column_best = made;
        }
        if (back_distance(made) <= back_reach) {
          Candidate* back = back_best.data() + k * kept_back;
          std::size_t r = kept_back;
          while (r > 0 && (back[r - 1].state == Needles::none || back_before(made, back[r - 1]))) --r;
          if (r < kept_back) {
            std::move_backward(back + r, back + kept_back - 1, back + kept_back);
            back[r] = made;
          }
        }
        std::size_t r = kept_per_part;
        while (r > 0 && (kept[r - 1].state == Needles::none || before(made, kept[r - 1]))) --r;
        if (r == kept_per_part) return;
        std::move_backward(kept + r, kept + kept_per_part - 1, kept + kept_per_part);
        kept[r] = made;
      };
      // A chain begun at a part is shorter than the chains of the line before that go on there by
      // chance (a count beside each part is a hex value's digits too). A value's first part after
      // its form's own prefix stands joined to it ("[out]1" under "[err]:", "url:8b"), so where
      // no chain goes on in the column of such a part its own chain stands in for the column's:
      // it is kept, and the chain from it is the one that reaches the value's first character.
      own_starts.assign(part_count, Candidate{nullptr, Needles::none, 0, 0});
      for (std::size_t k = 0; k < part_count; ++k) {
        const std::string_view part = text.substr(parts[k].from, parts[k].to - parts[k].from);
        if (const std::uint32_t state = needles.walk(Needles::start, part); state != Needles::none) {
          offer_to(k, nullptr, state, part.size());
          if (parts[k].ends_a_joined_word) own_starts[k] = Candidate{nullptr, state, part.size(), k};
        }
      }
      // A crowded line's chains stand in few states and its parts repeat their words ("ab ba ab
      // …"), so the walks of a state through a word are kept for the line: each part is known by
      // its word, and the walks last seen by a state and a word are looked up before walking.
      part_words.clear();
      part_word_of.resize(part_count);
      for (std::size_t k = 0; k < part_count; ++k)
        part_word_of[k] = part_words.try_emplace(text.substr(parts[k].from, parts[k].to - parts[k].from),
                                                 static_cast<std::uint32_t>(part_words.size())).first->second;
      ++walks_line;
      auto walk_part = [&](const Branch& base, std::size_t k) {
        const std::uint32_t word = part_word_of[k];
        KeptWalk& kept = kept_walks[((std::uint64_t{base.state} << 32 | word) * 0x9E3779B97F4A7C15u) >> (64 - kept_walk_bits)];
        if (kept.line == walks_line && kept.from == base.state && kept.word == word) return kept.to;
        const std::string_view part = text.substr(parts[k].from, parts[k].to - parts[k].from);
        const std::uint32_t to = needles.walk(base.state, part);
        kept = KeptWalk{walks_line, base.state, word, to};
        return to;
      };
      share_jumps(bases, words, part_count);
      for (const Branch& base : bases)
        each_part_after(base, [&](std::size_t k) {
          if (const std::uint32_t state = walk_part(base, k); state != Needles::none)
            offer_to(k, &base, state, base.length + (parts[k].to - parts[k].from));
        });
      // The chains of one state near a part all walk it alike, and only the two longest of them
      // (and those in the part's own column) can be among the part's kept: so each part near any
      // of them is offered just those, found in a table of the longest over runs of columns
      // (a crowded line's many chains in a few states cost as many looks as it has parts).
      by_state_keys.clear();
      for (std::size_t i = 0; i < bases.size(); ++i)
        if (offered_by_state(bases[i]))
          by_state_keys.emplace_back(std::uint64_t{bases[i].state} << 32 | bases[i].column, static_cast<std::uint32_t>(i));
      std::sort(by_state_keys.begin(), by_state_keys.end());
      by_state.resize(by_state_keys.size());
      for (std::size_t i = 0; i < by_state_keys.size(); ++i) by_state[i] = by_state_keys[i].second;
      auto came_back = [](const Branch& chain) { return chain.returns + chain.near_returns; };
      // Of two chains of one state, the one kept first at a part: the longer, then the one that
      // came back more often, then the earlier.
      auto longer = [&](std::uint32_t a, std::uint32_t b) {
        return bases[a].length > bases[b].length ||
               (bases[a].length == bases[b].length &&
                (came_back(bases[a]) > came_back(bases[b]) || (came_back(bases[a]) == came_back(bases[b]) && a < b)));
      };
      constexpr std::uint32_t no_base = std::numeric_limits<std::uint32_t>::max();
      // A state with fewer chains near a line's parts offers them one by one (a table costs more).
      constexpr std::size_t shared_offers_from = 16;
      using Two = std::array<std::uint32_t, 2>;
      auto merged = [&](const Two& x, const Two& y) {
        Two out{no_base, no_base};
        std::size_t n = 0;
        for (const Two* from : {&x, &y})
          for (const std::uint32_t b : *from) {
            if (b == no_base || b == out[0]) continue;
            if (n < 2) {
              out[n++] = b;
            } else if (longer(b, out[1])) {
              out[1] = b;
            }
            if (n == 2 && longer(out[1], out[0])) std::swap(out[0], out[1]);
          }
        return out;
      };
      for (std::size_t from = 0; from < by_state.size();) {
        const std::uint32_t state = bases[by_state[from]].state;
        std::size_t to = from;
        while (to < by_state.size() && bases[by_state[to]].state == state) ++to;
        const std::span<const std::uint32_t> run(by_state.data() + from, to - from);
        if (run.size() < shared_offers_from) {
          // Few chains of the state: each offers itself, as on a short line.
          for (const std::uint32_t b : run) {
            const Branch& base = bases[b];
            const auto [lo, hi] = words_near(base.column, words);
            for (const std::uint8_t c : needles.leading_on(state))
              part_places.each(c, lo, hi, [&](std::size_t k) {
                if (const std::uint32_t to_state = walk_part(base, k); to_state != Needles::none)
                  offer_to(k, &base, to_state, base.length + (parts[k].to - parts[k].from));
              });
          }
          from = to;
          continue;
        }
        // longest[j][i]: the two longest of run[i, i + 2^j).
        std::size_t levels = 1;
        while ((std::size_t{1} << levels) <= run.size()) ++levels;
        longest_by_span.resize(levels);
        longest_by_span[0].resize(run.size());
        for (std::size_t i = 0; i < run.size(); ++i) longest_by_span[0][i] = Two{run[i], no_base};
        for (std::size_t j = 1; j < levels; ++j) {
          const std::size_t width = std::size_t{1} << j;
          longest_by_span[j].resize(run.size() + 1 - width);
          for (std::size_t i = 0; i + width <= run.size(); ++i)
            longest_by_span[j][i] = merged(longest_by_span[j - 1][i], longest_by_span[j - 1][i + width / 2]);
        }
        auto column_of = [&](std::uint32_t b) { return bases[b].column; };
        const Branch& first = bases[run.front()];
        for (const std::uint8_t c : needles.leading_on(state)) {
          // The parts near any of the run's columns, each once: the runs of words their windows join into.
          for (std::size_t i = 0; i < run.size();) {
            const auto [lo, first_hi] = words_near(column_of(run[i]), words);
            std::size_t hi = first_hi;
            std::size_t j = i + 1;
            for (; j < run.size(); ++j) {
              const auto [next_lo, next_hi] = words_near(column_of(run[j]), words);
              if (next_lo > hi + 1) break;
              hi = std::max(hi, next_hi);
            }
            part_places.each(c, lo, hi, [&](std::size_t k) {
              const std::uint32_t to_state = walk_part(first, k);
              if (to_state == Needles::none) return;
              const std::size_t w = parts[k].word, length = parts[k].to - parts[k].from;
              const auto near_lo = std::lower_bound(run.begin(), run.end(), w > column_reach ? w - column_reach : 0,
                                                    [&](std::uint32_t b, std::size_t col) { return column_of(b) < col; });
              const auto near_hi = std::upper_bound(run.begin(), run.end(), w + column_reach,
                                                    [&](std::size_t col, std::uint32_t b) { return col < column_of(b); });
              if (near_lo >= near_hi) return;
              const std::size_t l = std::size_t(near_lo - run.begin()), count = std::size_t(near_hi - near_lo);
              std::size_t level = 0;
              while ((std::size_t{2} << level) <= count) ++level;
              const Two two = merged(longest_by_span[level][l], longest_by_span[level][l + count - (std::size_t{1} << level)]);
              for (const std::uint32_t b : two)
                if (b != no_base) offer_to(k, &bases[b], to_state, bases[b].length + length);
              const auto own_from = std::lower_bound(near_lo, near_hi, w, [&](std::uint32_t b, std::size_t col) { return column_of(b) < col; });
              const auto own_to = std::upper_bound(own_from, near_hi, w, [&](std::size_t col, std::uint32_t b) { return col < column_of(b); });
              for (auto it = own_from; it != own_to; ++it)
                if (*it != two[0] && *it != two[1]) offer_to(k, &bases[*it], to_state, bases[*it].length + length);
            });
            i = j;
          }
        }
        from = to;
      }
      // The first of every part, then the one that stayed longest in its column where it is none
      // of the part's longest, then the second of every part (after the chains of far jumps below,
      // which come on top of these).
      std::size_t kept_branches = kept_per_word * std::max(words, short_words);
      auto keep = [&](const Candidate& chosen) {
        // Made in place: a chain is some two hundred bytes, and a crowded line keeps thousands.
        Branch& branch = chosen.base != nullptr ? next_branches.emplace_back(*chosen.base) : next_branches.emplace_back();
        // A chain begun at a part has stood in its column from its first line; one that came from
        // another column (a count's digits before a value's part) has only just come.
        branch.in_column = goes_on_in_its_column(chosen) ? branch.in_column + 1 : chosen.base == nullptr ? 1 : 0;
        branch.state = chosen.state;
        branch.length = chosen.length;
        const std::string_view part = text.substr(parts[chosen.part].from, parts[chosen.part].to - parts[chosen.part].from);
        branch.own += needles.holds_markers() ? Needles::own_bytes(part) : part.size();
        const std::size_t column = parts[chosen.part].word;
        auto near = [&](std::size_t from) { return from != no_column && (from > column ? from - column : column - from) <= back_reach; };
        // Only a chain that came of a first jump told by four lines moves its column back: others
        // that jumped by a look past their column are as many as a crowded line's chains.
        if (chosen.base != nullptr && chosen.base->came_from != no_column && chosen.base->column != no_column &&
            (chosen.base->column > column ? chosen.base->column - column : column - chosen.base->column) > column_reach) {
          // A chain told going round (by its first jump, below) goes on round while it does not go
          // back where it came from; any other keeps to one column it came from, as before: the
          // chains of decoys that jump about a crowded line would otherwise count as coming back.
          // Going round, the column it leaves becomes the newest of those before, and the one it
          // comes to is none of them any more.
          branch.came_before = Branch::filled_round();
          if (chosen.base->came_before[0] != no_column && !near(chosen.base->came_from)) {
            std::size_t kept_round = 0;
            for (const std::size_t from : chosen.base->jumped_from())
              if (from != no_column && !near(from) && kept_round < branch.came_before.size()) branch.came_before[kept_round++] = from;
          }
          branch.came_from = chosen.base->column;
        }
        if (chosen.base != nullptr && chosen.base->came_from != no_column && std::ranges::any_of(chosen.base->jumped_from(), near))
          branch.returns = chosen.base->returns + 1;
        if (chosen.base != nullptr && chosen.base->column != no_column && chosen.base->column != column) {
          const std::size_t moved = chosen.base->column > column ? chosen.base->column - column : column - chosen.base->column;
          const std::size_t from = chosen.base->near_from;
          if (from != no_column && (from > column ? from - column : column - from) <= back_reach) ++branch.near_returns;
          if (moved <= column_reach) branch.near_from = chosen.base->column;
        }
        branch.column = column;
        branch.add(parts[chosen.part].from, parts[chosen.part].to);
      };
      // A value one character a line moving between two far columns makes its first jump from a
      // chain of one character, whose state goes on with most of the alphabet: on a line of dozens
      // of one-character columns every far place continues it, and its value's place is one of
      // some sixty chains alike at the part, which neither more looks nor their rank tell apart
      // (the part keeps two). Four lines tell it: a character in a column two lines back, one of
      // the line before in a far column, this line's character in the first column and the next
      // line's in the far one stand inside a needle together. The chain of the first three is kept
      // with the column it came from, where it goes back at once, and so on from column to column;
      // first, so that of chains alike later it is the one a part keeps (four lines tell more than
      // a look past a column that found the same characters), and besides the others.
      // Only where some column holds a character that goes on with many, two lines back and here.
      // A value shown two characters a line among words of two of its alphabet jumps alike: its
      // chain after two characters goes on with few, but the looks past its column are shared
      // with the chains of every other such word (about half of them stand inside some value when
      // many are held), so its share finds the far column only now and then. Its four words tell
      // its jump as well, whatever it goes on with; each width is told by words of that width.
      constexpr std::size_t crowded_leads = 32;
      // The word of one or two characters at `at` (one kept in `singles`).
      auto short_word = [&](std::size_t at) {
        std::size_t end = at + 1;
        while (end < text.size() && end - at < widest_jump_word && text[end] != '\n' && !blank(text[end]) && !gap_before(end)) ++end;
        return text.substr(at, end - at);
      };
      auto of_width = [&](std::size_t at, std::size_t width) { return at != no_column && short_word(at).size() == width; };
      auto least_leads = [](std::size_t width) { return width == 1 ? crowded_leads : std::size_t{1}; };
      auto walked = [&](std::uint32_t state, std::string_view through) {
        return state == Needles::none ? state : needles.walk(state, through);
      };
      auto crowded = [&](std::size_t at, std::size_t width) {
        const std::uint32_t state = needles.walk(Needles::start, short_word(at));
        return state != Needles::none && needles.leading_on(state).size() >= least_leads(width);
      };
      for (std::size_t width = 1; width <= widest_jump_word; ++width) {
        // Whether some column goes back and forth (a word two lines back and here), or may go round
        // (a word two lines back only: the next line tells it).
        bool any_crowded = false, any_round = false;
        if (words > short_words && !singles[1].empty() && !singles[2].empty())
          for (std::size_t a = 0; a < singles[1].size() && !any_crowded; ++a)
            if (of_width(singles[1][a], width) && crowded(singles[1][a], width)) {
              any_round = true;
              any_crowded = a < singles[3].size() && of_width(singles[3][a], width);
            }
        if (!any_round) continue;
        next_singles.clear();
        for (std::size_t w = 0; w < ring[next_at].size(); ++w)
          if (!repeated(next_at, w))
            next_singles.push_back(ring[next_at][w].size() == width ? std::size_t(ring[next_at][w].data() - text.data()) : no_column);
        back_singles.clear();
        for (std::size_t w = 0; w < singles[2].size(); ++w)
          if (of_width(singles[2][w], width)) back_singles.push_back(w);
        back_places.assign(back_singles.size(), [&](std::size_t i) { return text[singles[2][back_singles[i]]]; },
                           [&](std::size_t i) { return back_singles[i]; });
        // A bounded number of looks a word of the line, as the other searches of a line.
        constexpr std::size_t first_jump_looks_per_word = 16;
        std::size_t looks = first_jump_looks_per_word * words, made = 0;
        const std::vector<std::size_t>& three_back = singles[0];
        const std::vector<std::size_t>& two_back = singles[1];
        const std::vector<std::size_t>& before_here = singles[2];
        const std::vector<std::size_t>& here = singles[3];
        // The chain of a first jump through the three words `at` (two lines back, the line before,
        // this line) to `column`, having come from `came_from` (and `came_before`, going round: the
        // column two lines back, and where it goes round four, the next line's),
        // `next` the next line's word that told it. A value's first line has no line before it to
        // link it to: only the jump made two lines on takes its part, and where that jump was not
        // made (a decoy took its column, its looks ran out) the part would stay beside the rest
        // gone. So a jump also takes the word of the line before in `lead_column` (where the value
        // stood on it), where that word goes on into all five.
        auto keep_first_jump = [&](std::uint32_t state, std::array<std::size_t, 3> at, std::size_t column, std::size_t came_from,
                                   std::array<std::size_t, 2> came_before, std::size_t lead_column, std::size_t next) {
          Branch branch;
          branch.state = state;
          branch.length = branch.own = 3 * width;
          for (const std::size_t from : at) branch.add(from, from + width);
          branch.column = column;
          branch.came_from = came_from;
          std::copy(came_before.begin(), came_before.end(), branch.came_before.begin());
          if ((column > came_from ? column - came_from : came_from - column) <= column_reach) branch.near_from = came_from;
          branch.returns = 1;
          if (lead_column < three_back.size() && of_width(three_back[lead_column], width)) {
            std::uint32_t lead = needles.walk(Needles::start, short_word(three_back[lead_column]));
            for (const std::size_t word : {at[0], at[1], at[2], next}) lead = walked(lead, short_word(word));
            if (lead != Needles::none) {
              branch.lead_from = three_back[lead_column];
              branch.lead_to = three_back[lead_column] + width;
            }
          }
          next_branches.push_back(branch);
          ++made;
        };
        for (std::size_t a = 0; any_crowded && a < std::min(two_back.size(), here.size()) && looks > 0 && made < words; ++a) {
          if (!of_width(two_back[a], width) || !of_width(here[a], width)) continue;
          const std::uint32_t first_state = needles.walk(Needles::start, short_word(two_back[a]));
          if (first_state == Needles::none) continue;
          const std::string_view last = short_word(here[a]);
          const std::span<const std::uint8_t> leads = needles.leading_on(first_state);
          // A character that goes on with few is followed past its column by the looks there.
          if (leads.size() < least_leads(width)) continue;
          const std::span<const std::uint32_t> led_to = needles.leading_to(first_state);
          // One character a line: the characters between that keep the three inside a needle.
          std::array<std::uint64_t, 4>* known = nullptr;
          std::size_t middles = 0;
          if (width == 1) {
            auto [found_between, added] =
                between.try_emplace(std::uint16_t(std::uint8_t(text[two_back[a]]) << 8 | std::uint8_t(last[0])));
            known = &found_between->second;
            if (added) {
              known->fill(0);
              for (std::size_t i = 0; i < leads.size(); ++i)
                if (needles.next(led_to[i], last[0]) != Needles::none) (*known)[i / 64] |= std::uint64_t{1} << (i % 64);
            }
            for (const std::uint64_t bits : *known) middles += std::size_t(std::popcount(bits));
          }
          // A value in a column of its own (values printed side by side) goes on there and needs no
          // jump: its chain is one of the column's. (A decoy there that is the value's next part by
          // chance, one in 4,096 for two characters, takes the value's first jump away: the jump
          // made a line later takes the first line's part, below.) One character a line, the decoy
          // on the line before fits between the outer two by chance as often as characters do
          // (`middles` of the `leads`): with a few values held about one in ten, which a jump made
          // a line later makes up for; with hundreds held (nearly every pair of characters has
          // several middles in some of them) one in three or more, and then each such chance at a
          // value's first lines took its first jump away, and the next ones too. Where more than
          // one in four fit, a column is told a value's own only where the next line's word there
          // goes on with the three as well. Below that three words tell it as before: the many
          // columns of decoys that seem a value's own by chance are not searched for jumps, whose
          // chains of decoys (and looks spent) would crowd a value's own out.
          if (a < before_here.size() && of_width(before_here[a], width)) {
            const std::uint32_t own = walked(needles.walk(first_state, short_word(before_here[a])), last);
            if (own != Needles::none &&
                (middles * 4 <= leads.size() || a >= next_singles.size() || next_singles[a] == no_column ||
                 walked(own, short_word(next_singles[a])) != Needles::none))
              continue;
          }
          // Far columns first; then, one character a line, the columns near (see below).
          const auto [lo, hi] = words_near(a, words);
          for (const bool near_columns : {false, true})
          for (std::size_t i = 0; i < leads.size() && looks > 0; ++i) {
            if (near_columns && width != 1) break;
            if (known != nullptr && !((*known)[i / 64] >> (i % 64) & 1)) continue;
            auto jump = [&](std::size_t place) {
              if (looks == 0) return false;
              --looks;
              const std::size_t b = back_singles[place];
              if (b >= next_singles.size() || next_singles[b] == no_column) return true;
              const std::uint32_t three = walked(walked(led_to[i], short_word(before_here[b]).substr(1)), last);
              if (walked(three, short_word(next_singles[b])) == Needles::none) return true;
              keep_first_jump(three, {two_back[a], before_here[b], here[a]}, a, b, {no_column, no_column}, b, next_singles[b]);
              return true;
            };
            if (!near_columns) {
              back_places.each_outside(leads[i], lo, hi, jump);
              continue;
            }
            // A value one character a line moving between two columns a few words apart needs no
            // jump to be followed, but at each of its parts dozens of chains of its length reach
            // it from the columns around, alike in all a part can tell: the four lines tell its
            // own here too (and its moves back and forth, Branch::near_returns, keep it after).
            back_places.each(leads[i], lo, hi, [&](std::size_t place) { return back_singles[place] == a || jump(place); });
          }
        }
        // A value going round three far columns (a, b, c, a, …, three writers' tables interleaved)
        // never goes back on the next line to the column it jumped from, so the four lines above
        // never tell its jumps. Four lines tell it as well: a word two lines back in a column, one
        // of the line before in a far column, one of this line in a third and the next line's in
        // the first stand inside a needle together. The chain of the first three is kept with both
        // columns it came from (Branch::came_before), so it goes on round them. Its looks are at
        // most a few a word: a word that goes on with few has few places to go on at on a line of
        // a value's alphabet, where on a line of a few characters over and over every place goes
        // on and the looks would all be spent on every line. Two characters a line they are its
        // own (on a line of a value's alphabet the columns that go back and forth spend all of
        // theirs, and a round of four or five told by what they left was told on few lines); one
        // character a line, what those left.
        constexpr std::size_t round_looks_per_word = 6;
        looks = std::min(width > 1 ? round_looks_per_word * words : looks, round_looks_per_word * words);
        here_singles.clear();
        for (std::size_t w = 0; w < here.size(); ++w)
          if (of_width(here[w], width)) here_singles.push_back(w);
        // Found by their words' characters (two characters in one byte, which words that share it
        // only cost a walk more): a word that goes on with few has few words to go on at.
        auto word_key = [&](std::size_t at) {
          return width == 1 ? std::uint8_t(text[at]) : std::uint8_t(std::uint8_t(text[at]) * 37u + std::uint8_t(text[at + 1]));
        };
        auto key_of = [&](std::uint8_t first, std::uint8_t second) { return std::uint8_t(first * 37u + second); };
        here_places.assign(here_singles.size(), [&](std::size_t i) { return word_key(here[here_singles[i]]); },
                           [&](std::size_t i) { return here_singles[i]; });
        back_words.assign(back_singles.size(), [&](std::size_t i) { return word_key(singles[2][back_singles[i]]); },
                          [&](std::size_t i) { return back_singles[i]; });
        // The places of `places` outside words lo to hi whose word may go on from `state`, to `take`
        // while it answers true; one character a line, only those of the leads `wanted` keeps.
        auto each_word_going_on = [&](std::uint32_t state, const PlacesByFirstCharacter& places, std::size_t lo, std::size_t hi,
                                      auto&& wanted, auto&& take) {
          const std::span<const std::uint8_t> leads = needles.leading_on(state);
          const std::span<const std::uint32_t> led_to = needles.leading_to(state);
          // Two characters a line, the keys asked (two pairs of characters may share one).
          std::bitset<256> asked;
          for (std::size_t i = 0; i < leads.size() && looks > 0; ++i) {
            if (width == 1) {
              if (wanted(led_to[i])) places.each_outside(leads[i], lo, hi, take);
              continue;
            }
            for (const std::uint8_t second : needles.leading_on(led_to[i]))
              if (const std::uint8_t key = key_of(leads[i], second); looks > 0 && !asked[key]) {
                asked[key] = true;
                places.each_outside(key, lo, hi, take);
              }
          }
        };
        // Two characters a line, a value may go round four far columns (a, b, c, d, a, …): the next
        // line's word that goes on with the three stands in a fourth column, found by its characters
        // as the third is. (One character a line, whose words go on with many, only the round of
        // three is told: the looks through a fourth column would be as many again.)
        next_round_singles.clear();
        if (width > 1)
          for (std::size_t w = 0; w < next_singles.size(); ++w)
            if (next_singles[w] != no_column) next_round_singles.push_back(w);
        next_places.assign(next_round_singles.size(), [&](std::size_t i) { return word_key(next_singles[next_round_singles[i]]); },
                           [&](std::size_t i) { return next_round_singles[i]; });
        auto near_any = [&](std::size_t w, std::initializer_list<std::size_t> columns) {
          return std::ranges::any_of(columns, [&](std::size_t column) { return (w > column ? w - column : column - w) <= column_reach; });
        };
        for (std::size_t a = 0; a < std::min(two_back.size(), next_singles.size()) && looks > 0 && made < words; ++a) {
          if (!of_width(two_back[a], width) || (width == 1 && next_singles[a] == no_column)) continue;
          const std::uint32_t first_state = walked(Needles::start, short_word(two_back[a]));
          // Two characters a line, only from a word that goes on with few: from one that goes on
          // with most of the alphabet the looks through two far columns are thousands, and the
          // chains of decoys they make by chance crowd a value's own at its parts. One character a
          // line the round of three is told from any: the next line's character back in this
          // column ends the four, so only the second characters from which some third goes on to
          // it are looked for, and only the thirds that do (a few a column where the round is
          // told by nothing else: one character a line its first jump is never a look's find).
          if (first_state == Needles::none || (width > 1 && needles.leading_on(first_state).size() >= crowded_leads)) continue;
          // A value in a column of its own goes on there and needs no jump, as above.
          if (a < before_here.size() && a < here.size() && of_width(before_here[a], width) && of_width(here[a], width) &&
              walked(walked(first_state, short_word(before_here[a])), short_word(here[a])) != Needles::none)
            continue;
          const auto [lo, hi] = words_near(a, words);
          const std::string_view back_again = next_singles[a] == no_column ? std::string_view() : short_word(next_singles[a]);
          // One character a line, whether a word goes on with the next line's word is asked once a
          // lead, not at each place.
          auto goes_on_round = [&](std::uint32_t after_second) {
            const std::span<const std::uint32_t> led_to = needles.leading_to(after_second);
            return std::any_of(led_to.begin(), led_to.end(), [&](std::uint32_t s) { return walked(s, back_again) != Needles::none; });
          };
          auto goes_back = [&](std::uint32_t after_third) { return walked(after_third, back_again) != Needles::none; };
          each_word_going_on(first_state, back_words, lo, hi, goes_on_round, [&](std::size_t place) {
            if (looks == 0) return false;
            --looks;
            const std::size_t b = back_singles[place];
            const std::uint32_t two = walked(first_state, short_word(before_here[b]));
            if (two == Needles::none) return true;
            const auto [b_lo, b_hi] = words_near(b, words);
            each_word_going_on(two, here_places, b_lo, b_hi, goes_back, [&](std::size_t at_here) {
              if (looks == 0) return false;
              --looks;
              const std::size_t c = here_singles[at_here];
              if (c >= lo && c <= hi) return true;
              const std::uint32_t three = walked(two, short_word(here[c]));
              if (!back_again.empty() && walked(three, back_again) != Needles::none) {
                // The line before its first stands in this line's column.
                keep_first_jump(three, {two_back[a], before_here[b], here[c]}, c, b, {a, no_column}, c, next_singles[a]);
                return true;
              }
              if (width == 1 || three == Needles::none) return true;
              const auto [c_lo, c_hi] = words_near(c, words);
              each_word_going_on(three, next_places, c_lo, c_hi, goes_back, [&](std::size_t at_next) {
                if (looks == 0) return false;
                --looks;
                const std::size_t d = next_round_singles[at_next];
                if (near_any(d, {a, b})) return true;
                if (walked(three, short_word(next_singles[d])) == Needles::none) return true;
                // Round four columns the line before its first stands in the next line's.
                keep_first_jump(three, {two_back[a], before_here[b], here[c]}, c, b, {a, d}, d, next_singles[d]);
                return true;
              });
              return looks > 0;
            });
            return looks > 0;
          });
        }
      }
      kept_branches += next_branches.size();
      auto same = [](const Candidate& a, const Candidate& b) { return a.base == b.base && a.state == b.state && a.length == b.length; };
      for (std::size_t k = 0; k < part_count && next_branches.size() < kept_branches; ++k)
        if (best[k * kept_per_part].state != Needles::none) keep(best[k * kept_per_part]);
      for (std::size_t k = 0; k < part_count && next_branches.size() < kept_branches; ++k) {
        const Candidate& column_best = in_column_best[k].state != Needles::none ? in_column_best[k] : own_starts[k];
        if (column_best.state == Needles::none) continue;
        const Candidate* kept = best.data() + k * kept_per_part;
        if (std::none_of(kept, kept + kept_per_part, [&](const Candidate& c) { return same(c, column_best); })) keep(column_best);
      }
      for (std::size_t r = 1; r < kept_per_part; ++r)
        for (std::size_t k = 0; k < part_count && next_branches.size() < kept_branches; ++k)
          if (best[k * kept_per_part + r].state != Needles::none) keep(best[k * kept_per_part + r]);
      // Those that came back to their columns, on top of the others: as many as the line has words.
      kept_branches = next_branches.size() + words;
      for (std::size_t k = 0; k < part_count && next_branches.size() < kept_branches; ++k)
        for (std::size_t r = 0; r < kept_back; ++r) {
          const Candidate& back = back_best[k * kept_back + r];
          if (back.state == Needles::none) break;
          if (same(back, in_column_best[k]) || same(back, own_starts[k])) continue;
          const Candidate* kept = best.data() + k * kept_per_part;
          if (std::none_of(kept, kept + kept_per_part, [&](const Candidate& c) { return same(c, back); })) keep(back);
        }
      // And those come round, on top of all: at most two a part, and only chains told going round.
      for (std::size_t k = 0; k < part_count; ++k)
        for (std::size_t r = 0; r < kept_round; ++r) {
          const Candidate& round = round_best[k * kept_round + r];
          if (round.state == Needles::none) break;
          const Candidate* kept = best.data() + k * kept_per_part;
          const Candidate* back = back_best.data() + k * kept_back;
          if (same(round, in_column_best[k]) || same(round, own_starts[k]) ||
              std::any_of(kept, kept + kept_per_part, [&](const Candidate& c) { return same(c, round); }) ||
              std::any_of(back, back + kept_back, [&](const Candidate& c) { return same(c, round); }))
            continue;
          keep(round);
        }
    }
    // The last word of the line, after a blank and as a run of word characters, joined to the
    // chains of the lines before when it is short.
    std::size_t after_blank = line_end;
    while (after_blank > this_line && !blank(text[after_blank - 1]) && !gap_before(after_blank)) --after_blank;
    std::size_t run = line_end;
    while (run > this_line && word_char(text[run - 1]) && !gap_before(run)) --run;
    for (const auto& [chain, from] : {std::pair{&chains[0], after_blank}, std::pair{&chains[1], run}}) {
      if (from == line_end || line_end - from >= piece - 1) chain->clear();
      chain->add(text, from, line_end, piece - 1, needles.holds_markers());
    }
    // A hyphen or a backslash a program put at the break ("…Er7T-" above "y6Ui…") joins nothing,
    // unless it is the value's own character ("-" in base64url): the end is read both ways.
    const bool break_mark = text[line_end - 1] == '-' || text[line_end - 1] == '\\';
    const std::size_t next_end = std::min(text.find('\n', line), text.size());
    const std::size_t reach = std::min(next_end, line + prefix_reach);
    // A line's end goes on near the next line's start (a value wrapped under a prefix) or in the
    // next line's last word (the last of values side by side, which on a long line of columns
    // stands past the prefix's reach): the last word's start and its run of word characters.
    std::size_t last_words[2] = {next_end, next_end};
    {
      std::size_t next_line_end = next_end;
      while (next_line_end > line && blank(text[next_line_end - 1])) --next_line_end;
      std::size_t after_blank = next_line_end, run = next_line_end;
      while (after_blank > line && !blank(text[after_blank - 1]) && !gap_before(after_blank)) --after_blank;
      while (run > after_blank && word_char(text[run - 1])) --run;
      if (after_blank >= reach && after_blank < next_line_end) last_words[0] = after_blank;
      if (run >= reach && run != after_blank && run < next_line_end) last_words[1] = run;
    }
    // Where a chain goes on at several places of the next line, the value goes on at one of them:
    // one that ends where a word does, or that fills a piece's reach, before one that stops inside
    // a longer word. A value's part glued to other text ("…uR" above "5hQ0xyz") still goes where
    // nothing else continues its chain; else the first characters of a time or a stream ("2026-…",
    // "out:") that happen to be a long chain's next would go with it.
    auto ends_a_word = [&](std::size_t at, std::size_t end) {
      return end >= next_end || end - at >= piece - 1 || !word_char(text[end]) || gap_before(end);
    };
    auto keep_continuations = [&](auto&& mark) {
      const bool any_ends_a_word =
          std::any_of(continuations.begin(), continuations.end(), [](const Continuation& c) { return c.ends_a_word; });
      for (const Continuation& c : continuations)
        if (c.ends_a_word || !any_ends_a_word) mark(c);
      continuations.clear();
    };
    // The piece across the joint of `tail` (of the lines before) and the next line from `at`.
    // A word that starts inside a marker of the line ("redacted]" after its bracket) is no place a
    // value goes on at: the marker stands whole there, and read from its middle its bytes would
    // count as a value's own.
    auto inside_a_marker = [&](std::size_t at) {
      for (std::size_t k = 1; k < secret_marker.size() && k <= at - line; ++k)
        if (text.substr(at - k, secret_marker.size()) == secret_marker) return true;
      return false;
    };
    auto search = [&](std::string_view tail, std::size_t at) {
      if (needles.holds_markers() && inside_a_marker(at)) return;
      joined.assign(tail);
      const std::size_t joint = joined.size();
      const std::string_view next_part = text.substr(at, next_end - at);
      joined.append(next_part.substr(0, needles.holds_markers() ? own_reach(next_part, piece - 1) : piece - 1));
      found.clear();
      needles.find_all(joined, found);
      // A marker and what follows it across the joint (a marker the name rules wrote at a line's
      // end, a time's first digits after it) tell no value by the marker's bytes.
      if (needles.holds_markers())
        std::erase_if(found, [&](const ByteRange& range) {
          return !needles.tells_a_value(std::string_view(joined).substr(range.start, range.end - range.start));
        });
      Continuation made{joint, at, at};
      for (const ByteRange& range : found) {
        if (range.start >= joint || range.end <= joint) continue;
        made.from = std::min(made.from, range.start);
        made.end = std::max(made.end, at + (range.end - joint));
      }
      if (made.end == at) return;
      made.ends_a_word = ends_a_word(at, made.end);
      continuations.push_back(made);
    };
    for (const std::size_t tail_end : {line_end - (break_mark ? 1 : 0), line_end}) {
      const std::string_view line_text = text.substr(this_line, tail_end - this_line);
      const std::size_t tail_start =
          tail_end - (needles.holds_markers() ? own_reach_back(line_text, piece - 1) : std::min(piece - 1, line_text.size()));
      if (tail_start == tail_end) continue;
      for (std::size_t at = line; at < reach; ++at)
        if (word_start(at, line) && !in_next_repeated(at)) search(text.substr(tail_start, tail_end - tail_start), at);
      for (const std::size_t at : last_words)
        if (at < next_end) search(text.substr(tail_start, tail_end - tail_start), at);
      keep_continuations([&](const Continuation& c) {
        ranges.push_back(ByteRange{tail_start + c.from, line_end});
        ranges.push_back(ByteRange{c.at, c.end});
      });
      if (!break_mark) break;
    }
    // A chain that reaches back past this line (the line's own end is read above), and the chains
    // through this line's other words.
    auto search_chain = [&](const JointTail& chain) {
      for (std::size_t at = line; at < reach; ++at)
        if (word_start(at, line) && !in_next_repeated(at)) search(chain.text, at);
      for (const std::size_t at : last_words)
        if (at < next_end) search(chain.text, at);
      keep_continuations([&](const Continuation& c) {
        for (std::size_t i = c.from; i < chain.at.size(); ++i) ranges.push_back(ByteRange{chain.at[i], chain.at[i] + 1});
        ranges.push_back(ByteRange{c.at, c.end});
      });
    };
    for (std::size_t c = 0; c < 2; ++c) {
      const JointTail& chain = chains[c];
      if (chain.at.empty() || chain.at.front() >= this_line || (c == 1 && chain.text == chains[0].text)) continue;
      search_chain(chain);
    }
    // A chain through a word goes on at a word of the next line: where one of its first words or
    // the run of word characters one ends in starts. Where all of the chain and what follows there
    // stand inside a needle for a piece's length, the piece across the joint goes.
    if (!next_branches.empty()) {
      starts.clear();
      std::size_t words = 0, shown_words = 0;
      each_word(line, next_end, [&](std::size_t at, std::size_t end) {
        if (repeated(next_at, shown_words++)) return;
        std::size_t trail = end;
        while (trail > at && word_char(text[trail - 1])) --trail;
        starts.push_back(Part{at, end, words});
        if (trail != at && trail != end) starts.push_back(Part{trail, end, words});
        ++words;
      });
      const std::size_t count = starts.size();
      start_places.assign(count, [&](std::size_t i) { return text[starts[i].from]; }, [&](std::size_t i) { return starts[i].word; });
      // How far a walk from each start could go at most: through the characters some needle holds.
      // As with the parts, each start is known by the characters a walk from it may read, and
      // the walks from a state through them are kept for the line.
      start_runs.resize(count);
      start_text_of.resize(count);
      start_texts.clear();
      ++walks_line;
      std::size_t longest_run = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = starts[i].from, end = std::min(next_end, at + piece - 1);
        std::size_t run = 0;
        while (at + run < end && needles.holds(text[at + run])) ++run;
        start_runs[i] = run;
        longest_run = std::max(longest_run, run);
        start_text_of[i] = start_texts.try_emplace(text.substr(at, run), static_cast<std::uint32_t>(start_texts.size())).first->second;
      }
      joint_ranges.clear();
      // The next line's places the chains go on at, a bit a byte: many groups reach the same ones.
      next_covered.assign((next_end - line + 63) / 64, 0);
      auto cover_next = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from - line; at < to - line;) {
          const std::size_t bits = std::min<std::size_t>(64 - at % 64, to - line - at);
          next_covered[at / 64] |= (bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1) << (at % 64);
          at += bits;
        }
      };
      // Shared out among the states of the chains that look past their columns, as for the parts.
      share_jumps(next_branches, words, count);
      // Chains in one state that look at the same words find the same places: each such group
      // walks them once (many chains of a crowded line share a few states).
      chain_order.resize(next_branches.size());
      for (std::size_t i = 0; i < chain_order.size(); ++i) chain_order[i] = i;
      chain_keys.resize(next_branches.size());
      for (std::size_t i = 0; i < chain_keys.size(); ++i) {
        const auto [lo, hi] = words_near(next_branches[i].column, words);
        chain_keys[i] = std::tuple{next_branches[i].state, lo, hi};
      }
      std::sort(chain_order.begin(), chain_order.end(), [&](std::size_t a, std::size_t b) { return chain_keys[a] < chain_keys[b]; });
      for (std::size_t group = 0; group < chain_order.size();) {
        const Branch& first = next_branches[chain_order[group]];
        const std::span<const std::uint8_t> leads = needles.leading_on(first.state);
        const auto [lo, hi] = words_near(first.column, words);
        // A chain needs this many characters more to fill a piece: places that go on with fewer
        // than any of the group needs are no continuation of any of them.
        // A chain through a marker needs as many of its own bytes as any other, or to be as long as
        // the shortest held text that holds fewer (a marker the name rules wrote ending a line, a
        // time's first digits on the next, make no value's piece).
        auto need_of = [&](const Branch& chain) {
          const std::size_t own_need = chain.own >= piece ? std::size_t{1} : piece - chain.own;
          const std::size_t whole = needles.shortest_marker_text();
          return std::min(own_need, whole > chain.length ? whole - chain.length : std::size_t{1});
        };
        const auto& key = chain_keys[chain_order[group]];
        std::size_t end = group, least_need = piece;
        for (; end < chain_order.size() && chain_keys[chain_order[end]] == key; ++end)
          least_need = std::min(least_need, need_of(next_branches[chain_order[end]]));
        reached.clear();
        auto search_from = [&](std::size_t i) {
          if (start_runs[i] < least_need) return;
          const std::size_t at = starts[i].from;
          const std::uint32_t read = start_text_of[i];
          KeptWalk& kept = kept_start_walks[((std::uint64_t{first.state} << 32 | read) * 0x9E3779B97F4A7C15u) >> (64 - kept_walk_bits)];
          std::size_t walked = 0;
          if (kept.line == walks_line && kept.from == first.state && kept.word == read) {
            walked = kept.to;
          } else {
            std::uint32_t state = first.state;
            while (walked < start_runs[i] && (state = needles.next(state, text[at + walked])) != Needles::none) ++walked;
            kept = KeptWalk{walks_line, first.state, read, static_cast<std::uint32_t>(walked)};
          }
          if (walked >= least_need) reached.push_back(Continuation{0, at, at + walked, ends_a_word(at, at + walked)});
        };
        // Only the starts near its column a character the chain may go on with begins (and past
        // them, within the line's budget, for a chain that goes on with few).
        if (least_need > longest_run) {
          // No place of the line goes on far enough for any of them; the looks past their column
          // are spent all the same, so the chains after them look where they would.
          if (leads.size() < count && may_jump(first, words))
            for (const std::uint8_t c : leads) {
              std::size_t& budget = jump_budgets[first.state];
              budget -= std::min(budget, start_places.count_outside(c, lo, hi));
            }
        } else if (leads.size() >= count) {
          start_places.each(lo, hi, search_from);
        } else {
          for (const std::uint8_t c : leads) start_places.each(c, lo, hi, search_from);
          if (may_jump(first, words)) {
            // Near each column the group's chains jumped from (a few: chains of one state that
            // jumped at all are few); a place another's column offers is one the state goes on at.
            back_columns.clear();
            for (std::size_t in_group = group; in_group < end && back_columns.size() < max_back_columns; ++in_group)
              for (const std::size_t from : next_branches[chain_order[in_group]].jumped_from())
                if (from != no_column && back_columns.size() < max_back_columns &&
                    std::find(back_columns.begin(), back_columns.end(), from) == back_columns.end())
                  back_columns.push_back(from);
            for (const std::size_t from : back_columns) {
              const auto [back_lo, back_hi] = words_back(from, lo, hi);
              for (const std::uint8_t c : leads) start_places.each(c, back_lo, back_hi, search_from);
            }
            for (const std::uint8_t c : leads) start_places.each_outside(c, lo, hi, within(jump_budgets[first.state], search_from));
          }
        }
        // What a chain keeps of the places reached depends only on how many characters it still
        // needs for a piece: the group's chains that need as many keep the same places, so each
        // such count marks them once (a crowded line's many chains in one state cost no more).
        std::size_t longest_reach = 0;
        for (const Continuation& c : reached) longest_reach = std::max(longest_reach, c.end - c.at);
        std::uint32_t needs_marked = 0;
        for (std::size_t in_group = group; in_group < end; ++in_group) {
          Branch& chain = next_branches[chain_order[in_group]];
          const std::size_t need = need_of(chain);
          if (longest_reach < need) continue;
          chain.mark(joint_ranges);
          if (needs_marked >> need & 1) continue;
          needs_marked |= std::uint32_t{1} << need;
          for (const Continuation& c : reached)
            if (c.end - c.at >= need) continuations.push_back(Continuation{c.from, c.at, c.end, c.ends_a_word});
          keep_continuations([&](const Continuation& c) { cover_next(c.at, c.end); });
        }
        group = end;
      }
      for (std::size_t at = 0; at < next_end - line;) {
        if (!(next_covered[at / 64] >> (at % 64) & 1)) {
          ++at;
          continue;
        }
        std::size_t end = at + 1;
        while (end < next_end - line && (next_covered[end / 64] >> (end % 64) & 1)) ++end;
        joint_ranges.push_back(ByteRange{line + at, line + end});
        at = end;
      }
      // Chains of one value (started on different lines) find the same pieces: joined here, as
      // the bytes they cover among those of the lines the chains reach back over (a bit a byte,
      // so the many ranges of crowded lines cost no sort).
      if (!joint_ranges.empty()) {
        std::size_t low = joint_ranges.front().start, high = 0;
        for (const ByteRange& range : joint_ranges) {
          low = std::min(low, range.start);
          high = std::max(high, range.end);
        }
        covered.assign((high - low + 63) / 64, 0);
        for (const ByteRange& range : joint_ranges)
          for (std::size_t at = range.start; at < range.end; ++at) covered[(at - low) / 64] |= std::uint64_t{1} << ((at - low) % 64);
        for (std::size_t at = low; at < high;) {
          if (!(covered[(at - low) / 64] >> ((at - low) % 64) & 1)) {
            ++at;
            continue;
          }
          std::size_t end = at + 1;
          while (end < high && (covered[(end - low) / 64] >> ((end - low) % 64) & 1)) ++end;
          if (!ranges.empty() && ranges.back().start <= at && ranges.back().end >= at)
            ranges.back().end = std::max(ranges.back().end, end);
          else
            ranges.push_back(ByteRange{at, end});
          at = end;
        }
      }
    }
    branches.swap(next_branches);
  }
}

// The start of each line (after the host's prefix): a needle's last bytes, too few for a piece,
// where the rest of a value stands whose first part a log's rotation or a cut took. At least
// min_held_edge_bytes of it, so an ordinary word is never taken for one. (A needle's first bytes
// are no such sign: many begin with the form's own prefix, "hex:" or "QUELBY1-".)
void needle_ends_at_line_starts(std::string_view text, const Needles& needles, std::vector<ByteRange>& ranges) {
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t line_end = std::min(text.find('\n', line), text.size());
    std::size_t start = line + line_prefix_length(text.substr(line, line_end - line));
    while (start < line_end && blank(text[start])) ++start;
    std::size_t length = std::min(min_held_secret_bytes - 1, line_end - start);
    for (; length >= min_held_edge_bytes; --length) {
      const std::string_view head = text.substr(start, length);
      if (std::none_of(head.begin(), head.end(), blank) && needles.ends_a_needle(head)) {
        ranges.push_back(ByteRange{start, start + length});
        break;
      }
    }
    line = line_end + 1;
  }
}

// What a test watches of the index's builds (held_index_builds_for_tests.hpp).
struct IndexBuildWatchSlot {
  std::mutex mutex;
  IndexBuildWatch watch;
};
IndexBuildWatchSlot& index_build_watch() {
  static IndexBuildWatchSlot slot;
  return slot;
}
void watch_index_build(IndexBuildStep step, const std::vector<std::string>& texts) {
  IndexBuildWatch watch;
  {
    IndexBuildWatchSlot& slot = index_build_watch();
    std::lock_guard lock(slot.mutex);
    watch = slot.watch;
  }
  if (watch) watch(step, texts);
}

// The index of a list of texts, built once per list: a report searches the same texts in each of
// its sections and passes, and the setup log in each entry, so the index is kept for the lists
// seen last (compared whole, which costs far less than building one). A build takes minutes at
// a hundred times the store, so it runs outside the cache's lock: a search of a list kept, or of
// one no thread is building, goes on meanwhile, and one of a list another thread is building waits
// for that build alone. A build that fails (its memory refused) is kept by no one: it is told to
// its own search and to each search that waited for it, and the next search builds it again.
class IndexCache {
 public:
  std::shared_ptr<const Needles> needles_for(const std::vector<std::string>& texts) {
    std::unique_lock lock(mutex_);
    for (std::size_t i = 0; i < kept_lists && kept_[i]; ++i)
      if (kept_[i]->texts() == texts) {
        std::rotate(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(i),
                    kept_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return kept_.front();
      }
    for (const Build& build : building_)
      if (*build.texts == texts) {
        const std::shared_future<std::shared_ptr<const Needles>> built = build.built;
        lock.unlock();
        watch_index_build(IndexBuildStep::waiting, texts);
        return built.get();
      }
    std::promise<std::shared_ptr<const Needles>> promise;
    building_.push_back(Build{&texts, promise.get_future().share()});
    lock.unlock();
    std::shared_ptr<const Needles> needles;
    try {
      watch_index_build(IndexBuildStep::building, texts);
      needles = std::make_shared<const Needles>(texts);
    } catch (...) {
      lock.lock();
      end_build(texts);
      promise.set_exception(std::current_exception());
      throw;
    }
    // The list dropped is released after the lock: at that size its release takes a while too.
    std::shared_ptr<const Needles> dropped;
    lock.lock();
    end_build(texts);
    dropped = std::move(kept_.back());
    std::move_backward(kept_.begin(), kept_.end() - 1, kept_.end());
    kept_.front() = needles;
    promise.set_value(needles);
    lock.unlock();
    return needles;
  }

 private:
  static constexpr std::size_t kept_lists = 4;
  // A build under way: the list its thread builds (that thread's own, there until the build ends)
  // and what the searches waiting for it are given.
  struct Build {
    const std::vector<std::string>* texts;
    std::shared_future<std::shared_ptr<const Needles>> built;
  };
  void end_build(const std::vector<std::string>& texts) {
    std::erase_if(building_, [&](const Build& build) { return build.texts == &texts; });
  }
  std::mutex mutex_;
  // The lists seen last, the latest first (none past the last list kept).
  std::array<std::shared_ptr<const Needles>, kept_lists> kept_;
  std::vector<Build> building_;
};

std::shared_ptr<const Needles> needles_for(const std::vector<std::string>& texts) {
  static IndexCache cache;
  return cache.needles_for(texts);
}

std::size_t char_start(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (std::uint8_t(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// The part of the text that the folded bytes of `range` came from: from the first of their starts
// to the last of their ends, since a view may read bytes out of the text's order (a little-endian
// word's bytes back to front).
ByteRange text_range(const FoldedText& view, const ByteRange& range) {
  ByteRange out{view.starts[range.start], view.end(range.end - 1)};
  for (std::size_t at = range.start; at < range.end; ++at) {
    out.start = std::min<std::size_t>(out.start, view.starts[at]);
    out.end = std::max<std::size_t>(out.end, view.end(at));
  }
  return out;
}

// Where the held texts stand in the text, as written and as folded, widened to whole characters.
// (The index is passed in: a caller that searches many small windows of one text finds it once.)
std::vector<ByteRange> held_secret_ranges(std::string_view text, const Needles& needles) {
  std::vector<ByteRange> ranges;
  if (needles.texts().empty() || text.empty()) return ranges;
  // A find that tells no value by its own bytes (a marker and a date's first digits, read as the
  // view searched reads them) stays: a copy cut around a marker ("abcdefghijk[redacted]" ending a
  // line, its rest on the next under a prefix) is read with a piece's length of its own bytes by
  // the search across the line's joint, which reads as many of them beside a marker as elsewhere.
  auto tells = [&](std::string_view searched, const ByteRange& range) {
    return !needles.holds_markers() || needles.tells_a_value(searched.substr(range.start, range.end - range.start));
  };
  needles.find_all(text, ranges);
  std::erase_if(ranges, [&](const ByteRange& range) { return !tells(text, range); });
  pieces_across_line_joints(text, needles, ranges);
  needle_ends_at_line_starts(text, needles, ranges);
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return ranges;
  auto search_view = [&](const FoldedText& view, bool by_lines) {
    std::vector<ByteRange> in_view;
    if (by_lines) {
      pieces_across_line_joints(view.text, needles, in_view, view.blank_before.empty() ? nullptr : &view.blank_before);
      needle_ends_at_line_starts(view.text, needles, in_view);
    } else {
      needles.find_all(view.text, in_view);
    }
    for (const ByteRange& range : in_view)
      if (range.start < range.end && (by_lines || tells(view.text, range))) ranges.push_back(text_range(view, range));
  };
  // One view at a time: each holds three arrays as long as the text. The fold keeps its line ends
  // for the searches across line joints and at line starts (a value in UTF-16, escaped or in hex
  // split under prefixes the host does not know), and is searched whole without them.
  // Compacts the view to the places `keep` answers true for.
  auto keep_only = [](FoldedText& view, auto&& keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < view.text.size(); ++i) {
      if (!keep(view, i, kept)) continue;
      if (kept != i) view.move_down(i, kept);
      ++kept;
    }
    view.shorten(kept);
  };
  // A line end of the text, not a byte 0x0a an escape stands for.
  auto line_end = [&](const FoldedText& view, std::size_t i) { return view.text[i] == '\n' && text[view.starts[i]] == '\n'; };
  {
    FoldedText folded = fold(text, true);
    // Lines left empty (empty or blank in the text) are passed over: a program that prints lines
    // it read with their line ends writes an empty line after each, and a value shown a few
    // characters a line stands on every other line.
    keep_only(folded, [&](const FoldedText& view, std::size_t i, std::size_t kept) {
      return !(line_end(view, i) && (kept == 0 || view.text[kept - 1] == '\n'));
    });
    search_view(folded, true);
    folded.blank_before.clear();
    keep_only(folded, [&](const FoldedText& view, std::size_t i, std::size_t) { return !line_end(view, i); });
    search_view(folded, false);
  }
  {
    const FoldedText joined = unwrapped(text);
    search_view(joined, false);
    // Alphabets whose texts are read again as another's: base32's extended hex, base2, and a wide
    // text's base64 as its bytes.
    extended_hex_base32_views(joined, [&](const FoldedText& window) { search_view(window, false); });
    binary_digit_views(joined, [&](const FoldedText& window) { search_view(window, false); });
    wide_text_base64_views(joined, [&](const FoldedText& window) { search_view(window, false); });
  }
  // A container's json-file log, its entries' texts joined per stream.
  for (const FoldedText& view : json_log_views(text)) {
    search_view(view, false);
    search_view(view, true);
  }
  for (const DumpViews& dumps : dump_views(text))
    for (const FoldedText* view : {&dumps.bytes, &dumps.characters, &dumps.swapped, &dumps.decimal, &dumps.octal_words}) {
      std::vector<ByteRange> in_view;
      needles.find_all(view->text, in_view);
      for (const ByteRange& range : in_view)
        if (tells(view->text, range)) ranges.push_back(text_range(*view, range));
    }
  base58_word_views(text, [&](const std::string& bytes, const ByteRange& word) {
    std::vector<ByteRange> in_word;
    needles.find_all(bytes, in_word);
    if (std::any_of(in_word.begin(), in_word.end(), [&](const ByteRange& r) { return tells(bytes, r); }))
      ranges.push_back(word);
  });
  for (ByteRange& range : ranges) {
    range.start = char_start(text, range.start);
    range.end = next_char_boundary(text, range.end);
  }
  return ranges;
}

std::vector<ByteRange> held_secret_ranges(std::string_view text, const std::vector<std::string>& texts) {
  if (texts.empty() || text.empty()) return {};
  return held_secret_ranges(text, *needles_for(texts));
}

}  // namespace

// A value with characters from U+0100 on in UTF-16 or UTF-32 of either byte order written as it
// stands (a log, a transcript or a registry export a Windows program writes in UTF-16LE, iconv's
// output): the text as the fold reads it, its NUL bytes passed over. (Of a value below U+0100 that
// is the value's bytes, held already: see add_latin1_bytes_read.) UTF-32 differs from UTF-16 so
// read only beyond the basic plane, where UTF-16 writes a pair of surrogates.
void add_wide_texts_read(std::vector<std::string>& out, std::string_view value) {
  if (!holds_wide_only_characters(value)) return;
  for (const bool big_endian : {false, true}) out.push_back(fold(utf16(value, big_endian)).text);
  const auto scalars = foundation::decode_utf8(value);
  if (!scalars || std::none_of(scalars->begin(), scalars->end(), [](char32_t c) { return c > 0xFFFF; })) return;
  for (const bool big_endian : {false, true}) out.push_back(fold(utf32(*scalars, big_endian)).text);
}

std::vector<std::string> held_secret_texts(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    if (value.size() < min_held_secret_bytes) continue;
    add_encodings(out, value);
    add_aligned_base64(out, value, SharedCharacters::go);
    add_outer_encodings(out, value);
    add_printable_encodings(out, value);
    // Its own bytes in hexadecimal grouped by ":" or "-", as a fingerprint or a byte listing shows
    // them (its UTF-16 text and the bytes it stands for are listed so too).
    add_grouped_hex(out, value);
    // Written back to front (a little-endian listing of its bytes, a text reversed to hide it).
    out.emplace_back(value.rbegin(), value.rend());
    // Its characters from U+0080 to U+00FF each as the one byte a byte escape, an entity
    // ("&#233;") or its UTF-16 text with the NUL bytes passed over reads as, the others as UTF-8.
    add_latin1_bytes_read(out, value);
    add_wide_texts_read(out, value);
    if (value.starts_with(hex_prefix)) out.emplace_back(std::string_view(value).substr(hex_prefix.size()));
    if (value.starts_with(base64url_prefix)) out.emplace_back(std::string_view(value).substr(base64url_prefix.size()));
    for (const std::string& raw : decoded_forms(value)) {
      add_encodings(out, raw);
      add_aligned_base64(out, raw, SharedCharacters::go);
      add_aligned_base32(out, raw);
      add_printable_encodings(out, raw);
      const std::string reversed(raw.rbegin(), raw.rend());
      out.push_back(platform::to_hex(bytes_of(reversed)));
      out.push_back(upper(platform::to_hex(bytes_of(reversed))));
      add_grouped_hex(out, raw);
      // The bytes as the folded text reads them where the value was written byte by byte (a
      // Python byte string shows a blank as itself, a C array as 0x20; the fold passes over both),
      // and where a program shows its printable bytes as themselves and escapes the others
      // (Python's bytes, Go's %q, C's escapes): printable bytes that read as an escape of another
      // kind ("%82", "=4F", "&#65;") are read so in the text too.
      std::string folded_raw = raw;
      std::erase_if(folded_raw, passed_over);
      if (folded_raw != raw) out.push_back(std::move(folded_raw));
      std::string printable_escaped;
      for (unsigned char c : raw) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'') {
          printable_escaped.push_back(static_cast<char>(c));
        } else {
          printable_escaped += "\\x" + platform::to_hex(std::span<const std::uint8_t>(&c, 1));
        }
      }
      std::string as_read = fold(printable_escaped).text;
      if (as_read != raw) out.push_back(std::move(as_read));
    }
  }
  std::erase_if(out, [](const std::string& text) { return text.size() < min_held_secret_bytes; });
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// A value's parts taken out can leave another part beside the marker that a search of the result
// finds (a word's trailing run after the marker, "[redacted]ab", judged on its own; a chain whose
// column crowded a value's own no longer there), so the text is searched again until a search
// finds nothing: what comes out is a text no later search changes. A value that holds the
// marker's own characters is absorbed at each marker first (absorbed_at_markers), so no round
// writes a marker that the next round finds as a part of it again; past this many rounds the text
// is given as it stands, said unsettled, and the caller searches it again as before.
constexpr int max_search_rounds = 8;

struct SettledText {
  RedactedText redacted;
  bool settled = false;
};

// A piece that takes in part of a marker reaches past one of its ends (a piece is longer than the
// marker) or starts a line at it, so it holds the marker's first or last character; no view reads
// those as anything else. Only held texts holding one of them can be joined to a marker.
static_assert(secret_marker.size() < min_held_secret_bytes);
bool holds_marker_end(std::string_view text) {
  return text.find(secret_marker.front()) != std::string_view::npos ||
         text.find(secret_marker.back()) != std::string_view::npos;
}

bool joins_markers(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(), [](const std::string& text) { return holds_marker_end(text); });
}

// How far beside a marker a piece joined to it may reach, in bytes the fold does not pass over:
// the longest held text holding a marker's character, each of its characters written as the
// longest escape a view reads ("&#x5b;", "\u005b"). Blanks and line ends between are not counted,
// however many there are (a log padding its columns), nor what else the fold passes over at any
// length (see SolidBytes): a character reference's padding zeros, characters that show nothing.
constexpr std::size_t widest_written_character = 8;
std::size_t marker_reach(const std::vector<std::string>& texts) {
  std::size_t longest = 0;
  for (const std::string& text : texts)
    if (holds_marker_end(text)) longest = std::max(longest, text.size());
  return longest * widest_written_character;
}

// The bytes of a text the fold does not pass over, by place, so the part around a place that holds
// so many of them is found at once however long the runs of blanks between, and a copy of it reads
// each long run shortened (a look beside a marker costs what its solid bytes cost, not the blanks).
// What the fold passes over at any length is no solid byte: the blanks, the characters that show
// nothing or stand as blanks (any number of them inside a word), and the zeros a character
// reference is padded with (a browser reads "&#x0000000000005b;" as "["). So every character the
// fold reads costs at most widest_written_character solid bytes, whatever the text pads it with.
class SolidBytes {
 public:
  explicit SolidBytes(std::string_view text) : text_(text) {
    for (std::size_t at = 0; at < text.size();) {
      if (passed_over(text[at])) {
        ++at;
      } else if (const std::size_t invisible = invisible_or_blank(text.substr(at))) {
        at += invisible;
      } else if (const std::size_t padding = reference_padding(text.substr(at))) {
        const std::size_t opening = text[at + 2] == 'x' || text[at + 2] == 'X' ? 3 : 2;
        for (std::size_t i = 0; i < opening; ++i) places_.push_back(static_cast<std::uint32_t>(at + i));
        at += opening + padding;
      } else {
        places_.push_back(static_cast<std::uint32_t>(at++));
      }
    }
  }
  // Where [place, at) starts that holds `count` solid bytes (0 when fewer stand before).
  std::size_t back(std::size_t at, std::size_t count) const {
    const std::size_t k = index(at);
    return char_start(text_, k >= count ? places_[k - count] : 0);
  }
  // Where [at, place) ends that holds `count` solid bytes (the text's end when fewer follow).
  std::size_t ahead(std::size_t at, std::size_t count) const {
    const std::size_t k = index(at);
    return next_char_boundary(text_, k + count <= places_.size() ? places_[k + count - 1] + 1 : text_.size());
  }
  // Appends [from, until) to `out`, each run of passed-over bytes longer than twice kept_run (and a
  // character's bytes) as its first and last kept_run bytes (line ends and columns up to that
  // width read as they stand), and the place of the text each byte came from to `origin`.
  void copy(std::size_t from, std::size_t until, std::string& out, std::vector<std::size_t>& origin) const {
    constexpr std::size_t kept_run = 32;
    auto append = [&](std::size_t a, std::size_t b) {
      out.append(text_.substr(a, b - a));
      for (std::size_t at = a; at < b; ++at) origin.push_back(at);
    };
    for (std::size_t k = index(from), at = from; at < until;) {
      const std::size_t solid = k < places_.size() ? std::min<std::size_t>(places_[k], until) : until;
      if (solid - at > 2 * kept_run + 8) {
        // At whole characters, so a run of invisible ones reads as such.
        append(at, next_char_boundary(text_, at + kept_run));
        append(char_start(text_, solid - kept_run), solid);
      } else {
        append(at, solid);
      }
      if (solid == until) break;
      append(solid, solid + 1);
      at = solid + 1;
      ++k;
    }
  }

 private:
  // How many solid bytes stand before `at`.
  std::size_t index(std::size_t at) const {
    return static_cast<std::size_t>(std::lower_bound(places_.begin(), places_.end(), at) - places_.begin());
  }
  std::string_view text_;
  std::vector<std::uint32_t> places_;
};

// The text around [start, end) as a look beside a marker reads it: `before` and `after` solid bytes
// on each side (see SolidBytes), the marker in place of [start, end).
struct MarkerWindow {
  std::string text;
  std::vector<std::size_t> origin;
  std::size_t marker_at = 0;
  bool reaches_start = false, reaches_end = false;  // whether it reads to the text's ends
};

MarkerWindow marker_window(std::string_view text, const SolidBytes& solid, std::size_t start, std::size_t end,
                           std::size_t before, std::size_t after) {
  MarkerWindow window;
  const std::size_t from = solid.back(start, before), until = solid.ahead(end, after);
  window.reaches_start = from == 0;
  window.reaches_end = until == text.size();
  solid.copy(from, start, window.text, window.origin);
  window.marker_at = window.text.size();
  window.text += secret_marker;
  for (std::size_t i = 0; i < secret_marker.size(); ++i) window.origin.push_back(start);
  solid.copy(end, until, window.text, window.origin);
  return window;
}

// Where the markers stand once `ranges` of `text` are replaced (see replace_spans, which joins
// ranges that overlap or touch into one marker).
std::vector<std::size_t> markers_written(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<std::size_t> places;
  std::ptrdiff_t shift = 0;  // what the markers before a place added, less what they replaced
  std::size_t last_end = 0;
  for (const ByteRange& range : ranges) {
    if (!places.empty() && range.start <= last_end) {
      if (range.end > last_end) shift -= static_cast<std::ptrdiff_t>(range.end - last_end);
      last_end = std::max(last_end, range.end);
      continue;
    }
    places.push_back(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(range.start) + shift));
    shift += static_cast<std::ptrdiff_t>(secret_marker.size()) - static_cast<std::ptrdiff_t>(range.end - range.start);
    last_end = range.end;
  }
  return places;
}

// Whether the text beside a marker, as written or as the fold reads it (blanks and line ends
// passed over however many, escapes read as their bytes), goes on with the marker's own characters
// inside a held text for a piece's length, or the marker ends or starts a line, so that what
// stands there can tell a held value. Most markers stand beside nothing of the kind (a held text
// holding a bracket by chance, as base85 texts do), and this costs far less than a look, which
// only such a marker needs.
//
// Where held texts hold markers with short parts between, nearly every marker stands beside some
// piece: the marker and the next two characters of any line ("[redacted]20", "[redacted]ho") are
// a piece of one of many such values. Such a find tells no value (see Needles::tells_a_value), and
// no look would take it in, so only a find over the marker that tells one, or one that may go on
// past what was read, sends the marker to a look. (Missing a join here would cost a search round,
// never a copy: the next round searches the whole text again.)
bool may_join_marker(std::string_view text, const SolidBytes& solid, std::size_t start, std::size_t end,
                     const Needles& needles) {
  // A piece over the marker reaches at most a piece's length less one character past either end;
  // a find over it is read with a piece more on each side (markers in it read whole), so whether it
  // tells a value is judged on all of it, unless it runs to what was read.
  constexpr std::size_t beside = min_held_secret_bytes - 1;
  const std::size_t read_beside = needles.holds_markers() ? beside + min_held_secret_bytes : beside;
  std::vector<ByteRange> found;
  // Whether a find [from, to) of `around` (the marker's surroundings, cut before or after where
  // said) may tell a value: it does, or it reaches within a piece of an end it was cut at.
  auto may_tell = [&](std::string_view around, std::size_t from, std::size_t to, bool cut_before, bool cut_after) {
    if (!needles.holds_markers()) return true;
    if ((cut_before && from < beside) || (cut_after && to + beside > around.size())) return true;
    return needles.tells_a_value(around.substr(from, to - from));
  };
  auto joined = [&](std::string_view before, std::string_view after) {
    const std::size_t kept_before = needles.holds_markers() ? own_reach_back(before, read_beside) : std::min(before.size(), beside);
    const std::size_t kept_after = needles.holds_markers() ? own_reach(after, read_beside) : std::min(after.size(), beside);
    std::string neighbourhood(before.substr(before.size() - kept_before));
    const std::size_t marker_at = neighbourhood.size();
    neighbourhood += secret_marker;
    neighbourhood += after.substr(0, kept_after);
    found.clear();
    needles.find_all(neighbourhood, found);
    return std::any_of(found.begin(), found.end(), [&](const ByteRange& range) {
      return range.start < marker_at + secret_marker.size() && range.end > marker_at &&
             may_tell(neighbourhood, range.start, range.end, kept_before < before.size(), kept_after < after.size());
    });
  };
  // At a line's end a value may go on at the next line's start or after its first few words (the
  // lines' own prefix: a stream, a time); at a line's start the line before ends with its part.
  constexpr std::size_t prefix_words = 3;
  std::size_t after = end, before = start;
  while (after < text.size() && blank(text[after])) ++after;
  while (before > 0 && blank(text[before - 1])) --before;
  if (after < text.size() && text[after] == '\n') {
    const std::size_t line_end = std::min(text.find('\n', after + 1), text.size());
    std::string_view line = text.substr(after + 1, line_end - after - 1);
    for (std::size_t words = 0; words <= prefix_words && !line.empty(); ++words) {
      while (!line.empty() && blank(line.front())) line.remove_prefix(1);
      if (joined(text.substr(0, start), line)) return true;
      while (!line.empty() && !blank(line.front())) line.remove_prefix(1);
    }
  }
  if (before > 0 && text[before - 1] == '\n') {
    std::size_t last = before - 1;
    while (last > 0 && blank(text[last - 1])) --last;
    if (joined(text.substr(0, last), text.substr(end))) return true;
  }
  if (joined(text.substr(0, start), text.substr(end))) return true;
  // Each character written as the widest escape, and one more for an escape the window cuts; most
  // text reads as written, so a window of a few more bytes than that many characters is read first,
  // and the wide one only where the fold read fewer characters than those on a side.
  constexpr std::size_t solid_beside = (beside + 1) * widest_written_character;
  for (const std::size_t width : {2 * (beside + 1), solid_beside}) {
    const MarkerWindow window = marker_window(text, solid, start, end, width, width);
    const FoldedText folded = fold(window.text);
    found.clear();
    needles.find_all(folded.text, found);
    for (const ByteRange& range : found)
      if (folded.starts[range.start] < window.marker_at + secret_marker.size() && folded.end(range.end - 1) > window.marker_at &&
          may_tell(folded.text, range.start, range.end, !window.reaches_start, !window.reaches_end))
        return true;
    const std::size_t folded_before = static_cast<std::size_t>(
        std::lower_bound(folded.starts.begin(), folded.starts.end(), window.marker_at) - folded.starts.begin());
    const std::size_t folded_after = static_cast<std::size_t>(
        folded.starts.end() -
        std::lower_bound(folded.starts.begin(), folded.starts.end(), window.marker_at + secret_marker.size()));
    if ((window.reaches_start || folded_before > beside) && (window.reaches_end || folded_after > beside)) break;
  }
  return false;
}

// The places of `text` that go with the markers a round wrote at `markers`: each marker and what
// beside it a search finds joined to it, taken in again and again until the marker's surroundings
// hold no piece of a held text. A marker the round did not write and a value is joined to is
// itself a piece the round's search found, so it was written anew. What a look finds past the
// marker but apart from it (the next line's part of a value split over lines under a prefix) is
// looked around in turn, as the marker it becomes. Each look reads a bounded part around its place
// and takes in at least one byte or moves past it, so the work is bounded by the text's length.
// Where a look took in one end only and the text beyond goes on repeating what it took in, the
// next look would read the same bytes and take in as much again: the whole repeats are taken in at
// once (a repeat whose look would differ only by where the repeating ends is taken too: a part of
// a held value beside a marker goes either way), so a value's last part written a million times
// costs a few looks, not a million.
// The range widened over any marker of the text it cuts: a marker goes whole or stays whole.
ByteRange over_whole_markers(std::string_view text, ByteRange range) {
  for (std::size_t k = 1; k < secret_marker.size() && k <= range.start; ++k)
    if (text.substr(range.start - k).starts_with(secret_marker) && range.start - k + secret_marker.size() > range.start) {
      range.start -= k;
      break;
    }
  for (std::size_t k = 1; k < secret_marker.size() && k <= range.end; ++k)
    if (text.substr(range.end - k).starts_with(secret_marker)) {
      range.end += secret_marker.size() - k;
      break;
    }
  return range;
}

// Whether the range lies inside one marker of the text: taking it writes the same marker again.
bool is_whole_marker(std::string_view text, const ByteRange& range) {
  if (range.end - range.start > secret_marker.size()) return false;
  const std::size_t from = range.start >= secret_marker.size() ? range.start - (secret_marker.size() - 1) : 0;
  for (std::size_t at = from; at <= range.start; ++at)
    if (at + secret_marker.size() >= range.end && text.substr(at).starts_with(secret_marker)) return true;
  return false;
}

std::vector<ByteRange> absorbed_at_markers(std::string_view text, const std::vector<std::size_t>& markers,
                                           const std::vector<std::string>& texts) {
  std::vector<ByteRange> out;
  if (markers.empty() || text.size() >= std::numeric_limits<std::uint32_t>::max()) return out;
  // A look first reads a few pieces' worth on each side; only where what it takes in comes within
  // a written piece of the window's edge, and so may go on past it, does it read twice as far, up
  // to the reach of the longest held text holding a marker's character. A long held value (a JSON
  // credential holding brackets) so costs only where a piece of it stands beside a marker.
  constexpr std::size_t edge = min_held_secret_bytes * widest_written_character, first_look = 2 * edge;
  const std::size_t reach = std::max(first_look, marker_reach(texts));
  const std::shared_ptr<const Needles> needles = needles_for(texts);
  const SolidBytes solid(text);
  // Whether each byte of [from, until) is the one `period` before it (period > 0: behind it).
  auto repeats = [&](std::size_t from, std::size_t until, std::ptrdiff_t period) {
    for (std::size_t at = from; at < until; ++at)
      if (text[at] != text[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) - period)]) return false;
    return true;
  };
  // What is still to be looked around, by where it starts: the markers the round wrote, and what a
  // look found after the place it looked around but not joined to it (a value's next part on the
  // next line under a prefix, joined through the line's end): that too becomes a marker, which the
  // next part may join in turn.
  std::map<std::size_t, std::size_t> pending;
  for (const std::size_t found : markers)
    if (text.substr(found).starts_with(secret_marker)) pending.emplace(found, found + secret_marker.size());
  while (!pending.empty()) {
    const auto [found, found_end] = *pending.begin();
    pending.erase(pending.begin());
    if (!out.empty() && found < out.back().end) continue;
    std::size_t start = found, end = found_end;
    std::size_t look = first_look;
    // The first check keeps the looks off ordinary markers; once a look took something in, the next
    // one is as likely to, and looks on at once.
    if (!may_join_marker(text, solid, start, end, *needles)) continue;
    for (;;) {
      const MarkerWindow window = marker_window(text, solid, start, end, look, look);
      const std::size_t marker_end = window.marker_at + secret_marker.size();
      std::size_t new_start = start, new_end = end;
      for (const ByteRange& range : held_secret_ranges(window.text, *needles)) {
        if (range.start >= marker_end) {
          // Not where the window cuts the text, which a search of the whole may read otherwise.
          const std::size_t after = window.origin[range.start], after_end = window.origin[range.end - 1] + 1;
          if (after >= end && (window.reaches_end || solid.ahead(after_end, edge) <= window.origin.back())) {
            const ByteRange whole = over_whole_markers(text, ByteRange{after, after_end});
            if (whole.start >= end) pending.emplace(whole.start, whole.end);
          }
          continue;
        }
        if (range.end <= window.marker_at) continue;
        if (range.start < window.marker_at) new_start = std::min(new_start, window.origin[range.start]);
        if (range.end > marker_end) new_end = std::max(new_end, window.origin[range.end - 1] + 1);
      }
      // What it took in ends near the window's edge: it may go on past it.
      const bool cut = (!window.reaches_start && new_start < start && solid.back(new_start, edge) <= window.origin.front()) ||
                       (!window.reaches_end && new_end > end && solid.ahead(new_end, edge) > window.origin.back());
      if (cut && look < reach) {
        look = std::min(reach, 2 * look);
        continue;
      }
      if (new_start == start && new_end == end) break;
      // Taken in at one end only: the look from the new end reads what the last one read while
      // the text beyond repeats what was taken in, and so takes in as much again.
      if (new_start == start) {
        const std::size_t period = new_end - end;
        while (new_end + period <= text.size() && repeats(new_end, new_end + period, static_cast<std::ptrdiff_t>(period)))
          new_end += period;
      } else if (new_end == end) {
        const std::size_t period = start - new_start;
        while (new_start >= period && repeats(new_start - period, new_start, -static_cast<std::ptrdiff_t>(period)))
          new_start -= period;
      }
      const ByteRange whole = over_whole_markers(text, ByteRange{new_start, new_end});
      start = whole.start;
      end = whole.end;
      look = first_look;
    }
    if (start == found && end == found_end && text.substr(found, end - found) == secret_marker) continue;
    out.push_back(ByteRange{start, end});
    // What it took in covers what was to be looked around next.
    while (!pending.empty() && pending.begin()->first < end) {
      const std::size_t covered_end = pending.begin()->second;
      pending.erase(pending.begin());
      if (covered_end > end) pending.emplace(end, covered_end);
    }
  }
  return out;
}

SettledText redact_until_settled(std::string_view text, const std::vector<std::string>& texts, std::size_t offset) {
  SettledText out{RedactedText{std::string(text), offset}, false};
  const bool joined = joins_markers(texts);
  for (int round = 0; round < max_search_rounds; ++round) {
    std::vector<ByteRange> ranges = held_secret_ranges(out.redacted.text, texts);
    if (joined) {
      // A find that cuts a marker of the text takes all of it, so no part of a marker is left
      // beside the new one to be read as a value's own bytes by the next round ("[r" before a
      // marker); and one that only covers a marker already there changes nothing, so it asks for no
      // further round.
      const std::string_view current = out.redacted.text;
      for (ByteRange& range : ranges) range = over_whole_markers(current, range);
      std::erase_if(ranges, [&](const ByteRange& range) { return is_whole_marker(current, range); });
    }
    if (ranges.empty()) {
      out.settled = true;
      return out;
    }
    const std::vector<std::size_t> markers = joined ? markers_written(ranges) : std::vector<std::size_t>();
    RedactedText next = replace_spans(out.redacted.text, std::move(ranges), out.redacted.offset);
    if (joined) next = replace_spans(next.text, absorbed_at_markers(next.text, markers, texts), next.offset);
    if (next.text == out.redacted.text) {
      out.settled = true;
      return out;
    }
    out.redacted = std::move(next);
  }
  return out;
}

}  // namespace

std::string held_searched_valid_text(std::string_view bytes, const std::vector<std::string>& texts) {
  if (foundation::is_valid_utf8(bytes)) return std::string(bytes);
  std::string searched(bytes);
  if (!texts.empty()) redact_held_secret_texts(searched, texts);
  return foundation::utf8_lossy(searched);
}

bool redact_held_secret_texts(std::string& text, const std::vector<std::string>& texts) {
  SettledText result = redact_until_settled(text, texts, 0);
  text = std::move(result.redacted.text);
  return result.settled;
}

RedactedText redact_held_secret_texts(std::string_view text, const std::vector<std::string>& texts,
                                      std::size_t offset) {
  return redact_until_settled(text, texts, offset).redacted;
}

bool holds_held_secret_text(std::string_view text, const std::vector<std::string>& texts) {
  return !held_secret_ranges(text, texts).empty();
}

namespace {

// Sealed files under the Cells root: the served Cell's, another Cell's, the copy a replacement
// keeps ("replaced-cell/identity.dpapi") and the one an installation keeps for its rollback. Only
// the root and the folders right inside it are looked in, never through a link.
constexpr std::size_t max_sealed_files = 64;
constexpr std::size_t sealed_file_cap = 1u << 20;

std::vector<fs::path> sealed_secret_files(const fs::path& cells_root) {
  std::vector<fs::path> files;
  auto look_in = [&](const fs::path& folder, bool descend) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end && files.size() < max_sealed_files; it.increment(ec)) {
      const fs::file_status status = it->symlink_status(ec);
      if (ec) break;
      if (fs::is_regular_file(status) && it->path().extension() == ".dpapi") files.push_back(it->path());
      if (descend && fs::is_directory(status)) {
        std::error_code inner;
        fs::directory_iterator sub(it->path(), inner);
        for (; !inner && sub != end && files.size() < max_sealed_files; sub.increment(inner)) {
          const fs::file_status sub_status = sub->symlink_status(inner);
          if (inner) break;
          if (fs::is_regular_file(sub_status) && sub->path().extension() == ".dpapi") files.push_back(sub->path());
        }
      }
    }
  };
  look_in(cells_root, true);
  std::sort(files.begin(), files.end());
  return files;
}

void add_cell_secrets(std::vector<std::string>& values, const records::CellSupervisorSecrets& secrets) {
  for (const std::string* value :
       {&secrets.identity_private_key, &secrets.migration_private_key, &secrets.federation_private_key,
        &secrets.data_home_key, &secrets.coordinator_secrets_key, &secrets.management_token, &secrets.backup_root_key}) {
    if (!value->empty()) values.push_back(*value);
  }
  if (!secrets.backup_root_key.empty()) values.push_back("QUELBY1-" + secrets.backup_root_key);
}

void add_sealed_file(std::vector<std::string>& values, const fs::path& file) {
  auto sealed = platform::read_file_capped(file, sealed_file_cap, platform::Links::refuse);
  if (!sealed) return;
  auto plain = records::unprotect_cell_secret(bytes_of(*sealed));
  if (!plain) return;
  std::string text(plain->begin(), plain->end());
  OPENSSL_cleanse(plain->data(), plain->size());
  if (auto secrets = records::read_cell_supervisor_secrets(text)) add_cell_secrets(values, *secrets);
  OPENSSL_cleanse(text.data(), text.size());
}

// What the held values are read from, as it stands: each file's identity, size and time, and the
// session the client holds. The same fingerprint means the same values.
std::string stores_fingerprint() {
  std::vector<fs::path> files;
  if (auto root = records::supervisor_cells_root(); root && root->is_absolute()) {
    files = sealed_secret_files(*root);
    files.push_back(*root / "supervisor.json");
  }
  if (const fs::path config = service::host_daemon_config_path(); config.is_absolute()) files.push_back(config);
  std::string fingerprint;
  for (const fs::path& file : files) {
    struct stat st {};
    fingerprint += file.string();
    if (::lstat(file.c_str(), &st) == 0) {
      fingerprint += "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_size) + "|" +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    fingerprint.push_back('\n');
  }
  if (auto session = clients::stored_session_token(clients::default_service_url()))
    fingerprint += std::to_string(std::hash<std::string>{}(*session));
  return fingerprint;
}

// The held texts for the checks of lower libraries, read again whenever a store changed.
std::vector<std::string> cached_held_texts() {
  // A check that runs while the stores are read (a signal recorded on the way) finds nothing
  // rather than waiting for itself.
  thread_local bool reading = false;
  if (reading) return {};
  reading = true;
  struct Reset {
    ~Reset() { reading = false; }
  } reset;
  static std::mutex mutex;
  static std::vector<std::string> texts;
  static std::optional<std::string> read_for;
  std::lock_guard lock(mutex);
  std::string fingerprint = stores_fingerprint();
  if (!read_for || *read_for != fingerprint) {
    texts = held_secret_texts(read_held_secrets());
    read_for = std::move(fingerprint);
  }
  return texts;
}

std::string redact_for_cut(std::string_view text) {
  const std::vector<std::string> texts = cached_held_texts();
  const std::string valid = held_searched_valid_text(text, texts);
  return redact_secrets(redact_held_secret_texts(valid, texts, 0).text, 0).text;
}

bool holds_cached_held_secret(std::string_view text) { return holds_held_secret_text(text, cached_held_texts()); }

// Installed whenever this library is part of the program, before main runs.
[[maybe_unused]] const bool installed = [] {
  foundation::install_text_redactor(redact_for_cut);
  foundation::install_held_secret_check(holds_cached_held_secret);
  return true;
}();

}  // namespace

std::vector<std::string> read_held_secrets() {
  std::vector<std::string> values;
  if (auto config = cell::load_cell_supervisor_config()) {
    // Read as stored: nothing is made or upgraded for a report.
    if (auto text = cell::unlock_cell_secrets(config->cell_id); text && *text) {
      if (auto secrets = records::read_cell_supervisor_secrets(**text)) add_cell_secrets(values, *secrets);
    }
  }
  // Every other sealed record too: a Cell that was replaced or is kept for a rollback still holds
  // keys that open the owner's backups.
  if (auto root = records::supervisor_cells_root(); root && root->is_absolute())
    for (const fs::path& file : sealed_secret_files(*root)) add_sealed_file(values, file);
  if (auto session = clients::stored_session_token(clients::default_service_url())) values.push_back(*session);
  // The host's own key as its file holds it, whatever its form and whoever could read the file:
  // the trust the host gives the key does not decide whether it is a secret.
  // Only from the owner's home: without one the path would be relative to whatever folder this runs in.
  if (const fs::path config_path = service::host_daemon_config_path(); config_path.is_absolute()) {
    const service::ConfigObject config = service::read_config_object(config_path);
    if (auto key = config.find("api_key"); key != config.end() && key->second.is_string())
      values.push_back(key->second.get<std::string>());
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

void watch_index_builds_for_tests(IndexBuildWatch watch) {
  IndexBuildWatchSlot& slot = index_build_watch();
  std::lock_guard lock(slot.mutex);
  slot.watch = std::move(watch);
}

}  // namespace quelby::diagnostics
