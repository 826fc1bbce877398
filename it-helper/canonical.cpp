/*
 * Reduces JSON values to one fixed byte form, checks Ed25519 signatures over that form, and
 * converts keys, digests and byte strings to and from text. A check runs from the signature
 * member's text through base64url decoding, then rebuilds the signed bytes from a sorted copy of
 * the document without that member, and hands both to libsodium. Keys arrive as base64url text and
 * are accepted only if OpenSSL big-number arithmetic shows that they decode to a curve point.
 * Failures come back as fault codes or empty optionals, and no state is kept between calls apart
 * from libsodium's own initialisation.
 */
#include "it-helper/canonical.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <map>
#include <memory>

namespace quelby::it_helper {

namespace {

// Bounds the recursion of canonical_copy. The limit is inclusive: a value at depth 32 is accepted
// and one at depth 33 is too_deep.
constexpr std::size_t max_canonical_depth = 32;
constexpr uint64_t max_safe_integer = 9007199254740991ULL;  // 2^53 - 1

}  // namespace

std::string_view fault_name(SignatureFault fault) {
  switch (fault) {
    case SignatureFault::none: return "";
    case SignatureFault::too_deep: return "too_deep";
    case SignatureFault::integer_out_of_range: return "integer_out_of_range";
    case SignatureFault::float_not_canonical: return "float_not_canonical";
    case SignatureFault::signature_missing: return "signature_missing";
    case SignatureFault::signature_algorithm: return "signature_algorithm";
    case SignatureFault::signature_encoding: return "signature_encoding";
    case SignatureFault::signature_mismatch: return "signature_mismatch";
  }
  return "";
}

void write_canonical_string(std::string_view text, std::string& out) { write_json_string(text, out); }

namespace {

// The value with every object's members once (the last value of a repeated name) in ascending
// byte order of their names; the first fault met in that order ends the walk.
SignatureFault canonical_copy(const Json& value, std::size_t depth, Json& copy) {
  if (depth > max_canonical_depth) return SignatureFault::too_deep;
  switch (value.kind()) {
    case Json::Kind::integer:
      // The bound is on the magnitude, so 9007199254740991 passes and 9007199254740992 is refused.
      // Beyond it, a reader that holds numbers as doubles could map two different integers to the
      // same value.
      if (value.integer_magnitude() > max_safe_integer) return SignatureFault::integer_out_of_range;
      copy = value;
      return SignatureFault::none;
    // Refused whatever its value, so no floating-point text can reach the signed bytes.
    case Json::Kind::number: return SignatureFault::float_not_canonical;
    case Json::Kind::array: {
      copy = Json::array();
      for (const auto& item : value.items()) {
        // Array order is kept, since it is part of the value. The slot is filled in place and must
        // not be used after the next emplace_back, which may move the elements.
        Json& slot = copy.items().emplace_back();
        if (auto fault = canonical_copy(item, depth + 1, slot); fault != SignatureFault::none) return fault;
      }
      return SignatureFault::none;
    }
    case Json::Kind::object: {
      copy = Json::object();
      for (const auto& [name, member] : value.unique_members()) {
        // The order of these set calls becomes the member order of the output, so the walk must
        // stay sorted. The slot starts as a placeholder and is overwritten by the recursive call.
        Json& slot = copy.set(name, Json());
        if (auto fault = canonical_copy(*member, depth + 1, slot); fault != SignatureFault::none) return fault;
      }
      return SignatureFault::none;
    }
    default: copy = value; return SignatureFault::none;
  }
}

}  // namespace

// The writer of every other JSON text the helper makes writes the canonical bytes too: compact,
// members in their stored (here sorted) order, the same string escaping.
SignatureFault canonical_json(const Json& value, std::size_t depth, std::string& out) {
  Json copy;
  // Writing starts only after the whole copy has succeeded, so a fault leaves out untouched.
  if (auto fault = canonical_copy(value, depth, copy); fault != SignatureFault::none) return fault;
  write_json(copy, out);
  return SignatureFault::none;
}

// Builds the message that a signature covers: the top-level object without its signature member. A
// nested member named signature is kept and therefore signed. Member values start at depth 0 here,
// so the document object itself does not count towards the limit. Expects an object, which
// verify_signature establishes first.
SignatureFault signed_bytes(const Json& document, std::string& out) {
  Json copy = Json::object();
  for (const auto& [name, member] : document.unique_members()) {
    if (name == "signature") continue;
    Json& slot = copy.set(name, Json());
    if (auto fault = canonical_copy(*member, 0, slot); fault != SignatureFault::none) return fault;
  }
  write_json(copy, out);
  return SignatureFault::none;
}

// Checks the form of the signature before building the message, so a document with both a
// malformed signature and a float reports the signature fault. Only a result of none means that
// the signature holds.
SignatureFault verify_signature(const Json& document, const PublicKey& key) {
  const Json* signature = document.is_object() ? document.find("signature") : nullptr;
  if (signature == nullptr || !signature->is_string()) return SignatureFault::signature_missing;
  std::string_view text = signature->as_string();
  constexpr std::string_view prefix = "ed25519:";
  if (!text.starts_with(prefix)) return SignatureFault::signature_algorithm;
  auto raw = decode_base64url(text.substr(prefix.size()));
  // The verifier reads exactly crypto_sign_BYTES (64) bytes from a bare pointer, so the length
  // must be settled here. 64 bytes are 86 base64url characters without padding.
  if (!raw || raw->size() != crypto_sign_BYTES) return SignatureFault::signature_encoding;
  std::string message;
  if (auto fault = signed_bytes(document, message); fault != SignatureFault::none) return fault;
  if (sodium_init() < 0) return SignatureFault::signature_mismatch;
  // libsodium's verifier is the strict one: canonical scalar, small-order R and keys refused.
  int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw->data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       key.data());
  return rc == 0 ? SignatureFault::none : SignatureFault::signature_mismatch;
}

// Accepts text with or without trailing padding. Empty text decodes to an empty string rather than
// to nullopt, so callers that need a certain length must check it.
std::optional<std::string> decode_base64url(std::string_view text) {
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++padding;
  }
  if (padding > 2) return std::nullopt;
  if (text.empty()) return std::string();
  // A single leftover character carries 6 bits, too few for a byte, so no input encodes to such a
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  if (sodium_init() < 0) return std::nullopt;
  // Room for the largest result plus some slack, cut to the true length below: 86 characters give
  // a buffer of 67 bytes and a result of 64.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t length = 0;
  // Because an end pointer is passed, libsodium can report success after stopping early at a
  // foreign character. Comparing end with the end of the text catches that.
  const char* end = nullptr;
  // No characters are ignored, and libsodium refuses non-zero unused bits at the end.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

namespace {

struct BnDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bn() { return Bn(BN_new()); }

// RFC 8032 section 5.1.3: a point decodes when y < p and x can be recovered from it.
bool decodes_as_point(const PublicKey& key) {
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  if (!ctx) return false;
  unsigned char be[32];
  // The key is little-endian and BN_bin2bn reads big-endian, so the bytes are reversed. The top
  // bit of key[31], now in be[0], is the sign of x and must be cleared before the rest is read as
  // y.
  for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
  bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7F;
  Bn p = bn(), y = bn(), d = bn(), u = bn(), v = bn(), t = bn(), x = bn(), e = bn(), one = bn(), sqrtm1 = bn();
  if (!p || !y || !d || !u || !v || !t || !x || !e || !one || !sqrtm1) return false;
  BN_one(one.get());
  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be, 32, y.get());
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  Bn num = bn(), den = bn();
  BN_set_word(num.get(), 121665);
  // Gives p - 121665, which is -121665 mod p as a non-negative number.
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  // u = y^2 - 1, v = d y^2 + 1
  Bn y2 = bn();
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // x = u v^3 (u v^7)^((p-5)/8)
  Bn v3 = bn(), v7 = bn();
  BN_mod_sqr(v3.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(v3.get(), v3.get(), v.get(), p.get(), ctx.get());
  BN_mod_sqr(v7.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(v7.get(), v7.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), u.get(), v7.get(), p.get(), ctx.get());
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 5);
  // The shift divides exactly, because p leaves remainder 5 when divided by 8.
  BN_rshift(e.get(), e.get(), 3);
  BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), u.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), x.get(), t.get(), p.get(), ctx.get());
  // check v x^2 = ±u
  Bn vx2 = bn(), neg_u = bn();
  BN_mod_sqr(vx2.get(), x.get(), p.get(), ctx.get());
  BN_mod_mul(vx2.get(), vx2.get(), v.get(), p.get(), ctx.get());
  BN_mod_sub(neg_u.get(), p.get(), u.get(), p.get(), ctx.get());
  if (BN_cmp(vx2.get(), u.get()) == 0) {
    // x is a root
  } else if (BN_cmp(vx2.get(), neg_u.get()) == 0) {
    // x * sqrt(-1), sqrt(-1) = 2^((p-1)/4)
    Bn two = bn();
    BN_set_word(two.get(), 2);
    BN_copy(e.get(), p.get());
    BN_sub_word(e.get(), 1);
    BN_rshift(e.get(), e.get(), 2);
    BN_mod_exp(sqrtm1.get(), two.get(), e.get(), p.get(), ctx.get());
    BN_mod_mul(x.get(), x.get(), sqrtm1.get(), p.get(), ctx.get());
  } else {
    // Neither sign matches, so u/v has no square root mod p and no point has this y.
    return false;
  }
  // Zero has no negative, so a set sign bit is invalid. With y = 1, u and x are 0: the key is
  // accepted with the bit clear and refused with it set. For other x both signs exist, so the bit
  // needs no further check.
  if (BN_is_zero(x.get()) && sign) return false;
  return true;
}

}  // namespace

std::optional<PublicKey> decode_public_key(std::string_view text) {
  auto raw = decode_base64url(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  PublicKey key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>((*raw)[i]);
  if (!decodes_as_point(key)) return std::nullopt;
  return key;
}

// Hashes the 32 raw bytes and not their text, so padded and unpadded spellings of one key share a
// thumbprint.
std::string key_thumbprint(const PublicKey& key) {
  return sha256_text(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::string sha256_text(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* hex = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned char b : digest) {
    // High half first, in lower case: byte 0xAF becomes "af". The result is 71 characters long, 7
    // of prefix and 64 of digest.
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

namespace {

std::string encode(std::string_view bytes, int variant) {
  // A failed start yields an empty string, the same result as for empty input.
  if (sodium_init() < 0) return {};
  // The length libsodium gives includes the terminating NUL: 3 bytes need 5, of which 4 are kept.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

std::string encode_base64(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

// Writes no padding, and decode_base64url reads the result back to the same bytes.
std::string encode_base64url(std::string_view bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace quelby::it_helper
