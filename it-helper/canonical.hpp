// The canonical JSON form of signed documents, their Ed25519 signatures, base64url keys and key
// thumbprints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "it-helper/json.hpp"

namespace quelby::it_helper {

enum class SignatureFault {
  none,
  too_deep,
  integer_out_of_range,
  float_not_canonical,
  signature_missing,
  signature_algorithm,
  signature_encoding,
  signature_mismatch,
};

std::string_view fault_name(SignatureFault fault);

using PublicKey = std::array<unsigned char, 32>;

// Appends the canonical bytes of a value written at `depth`; the first fault met ends the walk.
SignatureFault canonical_json(const Json& value, std::size_t depth, std::string& out);
// Canonical text form; the same escaping as every JSON text the helper writes.
void write_canonical_string(std::string_view text, std::string& out);
// The bytes a document's signature covers: every member but "signature", each value at depth 0.
SignatureFault signed_bytes(const Json& document, std::string& out);
// Checks the "signature" member of a document with a public key (strict Ed25519).
SignatureFault verify_signature(const Json& document, const PublicKey& key);

std::optional<std::string> decode_base64url(std::string_view text);
// A 32-byte key whose bytes decode as an Ed25519 point.
std::optional<PublicKey> decode_public_key(std::string_view text);
// "sha256:" and 64 lowercase hex digits of the raw key's digest.
std::string key_thumbprint(const PublicKey& key);
// The same form for any bytes.
std::string sha256_text(std::string_view bytes);

// Standard base64 with padding, and unpadded base64url.
std::string encode_base64(std::string_view bytes);
std::string encode_base64url(std::string_view bytes);

}  // namespace quelby::it_helper
