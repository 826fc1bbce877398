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

// Standard padded base64 in its one canonical form: the alphabet with "+" and "/", padding only
// where the length needs it, and the unused bits of the last character zero.
std::expected<std::string, std::string> decode_base64_standard(std::string_view text);

// The base64 line of a public key (a whole key file is accepted too: its last line is the key).
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// The four lines of a signature file (untrusted comment, signature, trusted comment, global signature).
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);
// A signature as it travels in documents: the four-line text, or that text once more in standard
// base64 (white space around either is ignored). Failure texts name the form that failed.
std::expected<MinisignSignature, std::string> decode_minisign_signature_text(std::string_view text);

// Checks a payload that arrives in pieces (an archive of gigabytes) without keeping it: the
// BLAKE2b-512 state is fed as the bytes come, and finish() checks both signatures.
class MinisignStreamVerifier {
 public:
  // Refuses the legacy form (it signs the whole payload, which cannot be streamed) and a signature
  // made with another key.
  static std::expected<MinisignStreamVerifier, std::string> start(const MinisignSignature& signature,
                                                                  const MinisignPublicKey& key);
  MinisignStreamVerifier(MinisignStreamVerifier&&) noexcept;
  MinisignStreamVerifier& operator=(MinisignStreamVerifier&&) noexcept;
  ~MinisignStreamVerifier();

  void update(std::string_view bytes);
  // The digest signature, then the global signature over signature and trusted comment.
  std::expected<void, std::string> finish();

 private:
  MinisignStreamVerifier(MinisignSignature signature, MinisignPublicKey key, void* state);
  MinisignSignature signature_;
  MinisignPublicKey key_;
  void* state_ = nullptr;  // the BLAKE2b-512 state
};

// Verifies payload and trusted comment; refuses the legacy form and another key's signature.
std::expected<void, std::string> verify_minisign(std::string_view payload, const MinisignSignature& signature,
                                                 const MinisignPublicKey& key);

}  // namespace quelby::foundation
