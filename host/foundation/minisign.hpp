// Checking minisign signatures: the public key in its 56-character base64 text form, the four-line
// signature text, Ed25519 over the BLAKE2b-512 digest of the payload (the pre-hashed form; the
// legacy form that signs the payload itself is refused), and the global signature over the
// signature and its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quelby::foundation {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard padded base64; none for anything else.
std::expected<std::string, std::string> decode_base64_standard(std::string_view text);

// The base64 line of a public key (a whole key file is accepted too: its last line is the key).
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// The four lines of a signature file (untrusted comment, signature, trusted comment, global signature).
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);
// Verifies payload and trusted comment; refuses the legacy form and another key's signature.
std::expected<void, std::string> verify_minisign(std::string_view payload, const MinisignSignature& signature,
                                                 const MinisignPublicKey& key);

}  // namespace quelby::foundation
