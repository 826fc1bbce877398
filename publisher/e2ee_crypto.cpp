/*
 * Provides the cryptography of screen encryption over OpenSSL: encodings, signatures, key
 * exchange, key derivation, AES-GCM, sealed records and the set of frame keys. Records are built
 * from the lower layers: a header with a random IV is written first, then bound together with both
 * names and a context as associated data when the payload is sealed. Opening must rebuild exactly
 * the same bytes. ScreenKeys keeps each raw key beside the media key derived from it, under one
 * lock; a key has to be installed before it can be activated.
 */
#include "publisher/e2ee_crypto.hpp"

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace quelby::publisher::e2ee {

namespace {

// A character's position is its 6-bit value, used for encoding and, by search, for decoding.
constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view record_magic = "QSE1";

// Makes an OpenSSL free function the deleter of a unique_ptr, so each early return releases its
// objects.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// Ciphers fetched once: an implicit fetch on every initialisation costs more than sealing a
// small frame.
const EVP_CIPHER* fetched(const char* name) {
  // Null when no provider offers the cipher. The reference is held in the callers' statics for the
  // life of the process.
  return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

// Picks AES by key length, 16 or 32 bytes. Other lengths give null, which callers must test before
// use. The statics are initialised once even when threads race here.
const EVP_CIPHER* gcm_for(size_t key_size) {
  static const EVP_CIPHER* const aes_128 = fetched("AES-128-GCM");
  static const EVP_CIPHER* const aes_256 = fetched("AES-256-GCM");
  return key_size == 16 ? aes_128 : key_size == 32 ? aes_256 : nullptr;
}

// The bare block cipher, needed by GcmFirstBlock to compute a single keystream block.
const EVP_CIPHER* ecb_for(size_t key_size) {
  static const EVP_CIPHER* const aes_128 = fetched("AES-128-ECB");
  static const EVP_CIPHER* const aes_256 = fetched("AES-256-ECB");
  return key_size == 16 ? aes_128 : key_size == 32 ? aes_256 : nullptr;
}

// Big-endian, whatever the machine's own order: 258 is written as six zero bytes, then 01 02.
void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

// Writes no '=' padding: one leftover byte gives two characters and two give three. The single
// byte 0x41 becomes "QQ": its top six bits are 16, and its last two, filled up with zeros, are 16
// again.
std::string base64url(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += b64_alphabet[(v >> 18) & 63];
    out += b64_alphabet[(v >> 12) & 63];
    out += b64_alphabet[(v >> 6) & 63];
    out += b64_alphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += b64_alphabet[(v >> 18) & 63];
    out += b64_alphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += b64_alphabet[(v >> 18) & 63];
    out += b64_alphabet[(v >> 12) & 63];
    out += b64_alphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<Bytes> from_base64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single leftover character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* at = std::strchr(b64_alphabet, c);
    // strchr also finds the string's terminating zero, so a NUL in the input must be refused
    // explicitly.
    if (c == '\0' || !at) return std::nullopt;
    // Old bits run off the top of the accumulator harmlessly, as at most the lowest 12 are still
    // needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(at - b64_alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be zero, so each value has one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Puts a two-byte big-endian length before each field, so moving a boundary changes the result:
// "ab","c" gives 00 02 61 62 00 01 63, while "a","bc" gives 00 01 61 00 02 62 63. The label has no
// length of its own. Field order matters, and signer and verifier must agree on it.
Bytes signed_fields(std::span<const std::uint8_t> label, std::initializer_list<std::span<const std::uint8_t>> fields) {
  Bytes out(label.begin(), label.end());
  for (auto field : fields) {
    out.push_back(static_cast<std::uint8_t>(field.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(field.size()));
    out.insert(out.end(), field.begin(), field.end());
  }
  return out;
}

Bytes signed_fields(std::string_view label, std::initializer_list<std::span<const std::uint8_t>> fields) {
  auto l = to_bytes(label);
  return signed_fields(std::span<const std::uint8_t>(l), fields);
}

Key32 sha256(std::span<const std::uint8_t> data) {
  Key32 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return std::unexpected("random source failed");
  return {};
}

// Derives the public half and keeps it with the seed. The OpenSSL key object is not kept; sign()
// rebuilds it from the seed.
std::expected<SigningKey, std::string> signing_key_from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != 32) return std::unexpected("an Ed25519 seed has 32 bytes");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected("Ed25519 key refused");
  SigningKey out;
  std::copy(seed.begin(), seed.end(), out.seed.begin());
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), out.public_key.data(), &len) != 1 || len != 32) {
    return std::unexpected("Ed25519 public key unavailable");
  }
  return out;
}

std::expected<std::array<std::uint8_t, 64>, std::string> sign(const SigningKey& key,
                                                              std::span<const std::uint8_t> message) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing and takes the message in a single
  // call.
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64) {
    return std::unexpected("Ed25519 signing failed");
  }
  return sig;
}

// Wrong lengths, a key that cannot be loaded and a bad signature all give false, so a caller
// cannot tell them apart.
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL can also return a negative value for an error, so only 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::expected<Key32, std::string> x25519_public(const Key32& private_key) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Key32 out{};
  size_t len = 32;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1) return std::unexpected("bad key");
  return out;
}

// Both sides reach the same 32 bytes, each from its own private key and the other's public key.
// This is raw key agreement output, not yet a derived key.
std::expected<Key32, std::string> x25519_shared(const Key32& private_key, std::span<const std::uint8_t> peer_public) {
  if (peer_public.size() != 32) return std::unexpected("bad viewer key");
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!own || !peer) return std::unexpected("bad viewer key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 shared{};
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32) {
    return std::unexpected("bad viewer key");
  }
  // A peer point of small order gives all zeros whatever the private key is, so the result would
  // be no secret.
  if (std::all_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected("bad viewer key");
  }
  return shared;
}

// Draws a new private key for each call and returns only its public half and the shared secret.
// The peer needs that public half to compute the same secret.
std::expected<Exchange, std::string> x25519_exchange(std::span<const std::uint8_t> peer_public) {
  Key32 secret{};
  if (auto r = random_bytes(secret); !r) return std::unexpected(r.error());
  auto shared = x25519_shared(secret, peer_public);
  if (!shared) return std::unexpected(shared.error());
  auto pub = x25519_public(secret);
  if (!pub) return std::unexpected(pub.error());
  OPENSSL_cleanse(secret.data(), secret.size());
  return Exchange{*pub, *shared};
}

// Fills `length` bytes from the secret; salt and info separate uses of the same secret. There is
// no error result, so a failure ends the process. HKDF with SHA-256 yields at most 255 * 32 = 8160
// bytes, and asking for more counts as such a failure.
Bytes hkdf_sha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                  std::span<const std::uint8_t> info, size_t length) {
  Bytes out(length);
  std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>> ctx(EVP_KDF_CTX_new(kdf.get()));
  char digest[] = "SHA256";
  // The casts are there because OSSL_PARAM takes non-const pointers, though these inputs are only
  // read. Length 0 for the digest name means it is measured as a C string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) std::abort();
  return out;
}

// Overwrites the data with ciphertext of the same length and puts the tag in its own buffer. An IV
// must not be used twice with one key, which is up to the caller. After a failure the data may
// already be changed and must not be used as plaintext.
std::expected<void, std::string> gcm_seal_in_place(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                                   std::span<std::uint8_t> data, std::span<const std::uint8_t> aad,
                                                   std::span<std::uint8_t, 16> tag) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx || iv.size() != 12 || data.size() > INT_MAX || aad.size() > INT_MAX) {
    return std::unexpected("bad cipher parameters");
  }
  int len = 0;
  // GCM fixes this order: key and IV, associated data (passed with a null output), the payload,
  // then the final step. The tag can be fetched only after that.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), data.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), data.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
    return std::unexpected("encryption failed");
  }
  return {};
}

// Returns the ciphertext followed by the 16-byte tag, the layout gcm_open expects; an empty
// plaintext gives the tag alone.
std::expected<Bytes, std::string> gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                           std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad) {
  Bytes out(plaintext.size() + 16);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  auto body = std::span(out).first(plaintext.size());
  if (auto sealed = gcm_seal_in_place(key, iv, body, aad, std::span(out).last<16>()); !sealed) {
    return std::unexpected(sealed.error());
  }
  return out;
}

void GcmFirstBlock::Free::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// Keys the context once, so that each seal costs only one block operation. Padding is off because
// input comes in whole blocks, and the context is never finalised, so it stays usable.
std::expected<GcmFirstBlock, std::string> GcmFirstBlock::create(std::span<const std::uint8_t> key) {
  const EVP_CIPHER* cipher = ecb_for(key.size());
  GcmFirstBlock made;
  made.cipher_.reset(EVP_CIPHER_CTX_new());
  if (!cipher || !made.cipher_ || EVP_EncryptInit_ex(made.cipher_.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(made.cipher_.get(), 0) != 1) {
    return std::unexpected("bad cipher parameters");
  }
  return made;
}

// With a 12-byte IV the first plaintext block is enciphered under counter 2 (1 makes the tag).
std::expected<std::array<std::uint8_t, 16>, std::string> GcmFirstBlock::seal(
    std::span<const std::uint8_t> iv, std::span<const std::uint8_t, 16> block) const {
  if (iv.size() != 12) return std::unexpected("bad cipher parameters");
  std::array<std::uint8_t, 16> counter{};
  std::copy(iv.begin(), iv.end(), counter.begin());
  counter[15] = 2;
  std::array<std::uint8_t, 16> out{};
  int len = 0;
  // Enciphering the counter block gives the keystream. Its XOR with the plaintext below equals the
  // first 16 bytes gcm_seal would produce for this key and IV, without a tag. The call works on
  // the context held by this object, so one object must not seal on two threads at once.
  if (EVP_EncryptUpdate(cipher_.get(), out.data(), &len, counter.data(), 16) != 1 || len != 16) {
    return std::unexpected("encryption failed");
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= block[i];
  return out;
}

// Takes ciphertext with its tag at the end, so 16 bytes is the shortest input and opens to an
// empty plaintext. Bad parameters and a wrong tag give the same error text.
std::expected<Bytes, std::string> gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                           std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
  const EVP_CIPHER* cipher = gcm_for(key.size());
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx || iv.size() != 12 || sealed.size() < 16) return std::unexpected("message authentication failed");
  size_t n = sealed.size() - 16;
  Bytes out(n);
  int len = 0;
  // The tag must be set before the final step, which compares it. The decrypted bytes are not yet
  // authenticated until then, so they are returned only after it succeeds.
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + n)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    return std::unexpected("message authentication failed");
  }
  return out;
}

// --- Records -------------------------------------------------------------------------------------

namespace {

// Binds a record to its header, direction and context: with sender and recipient swapped, or
// another context, it does not open.
Bytes record_aad(std::span<const std::uint8_t> header, std::string_view sender, std::string_view recipient,
                 std::span<const std::uint8_t> context) {
  auto s = to_bytes(sender), r = to_bytes(recipient);
  return signed_fields(header, {s, r, context});
}

}  // namespace

// Layout: magic in bytes 0 to 3, kind in 4, channel in 5, sequence number in 6 to 13 and IV in 14
// to 25; the ciphertext and its tag follow the header.
std::expected<Bytes, std::string> seal_record(const Key32& key, std::uint8_t kind, std::uint8_t channel,
                                              std::uint64_t seq, std::string_view sender, std::string_view recipient,
                                              std::span<const std::uint8_t> context,
                                              std::span<const std::uint8_t> plaintext) {
  Bytes record(record_header_size);
  std::memcpy(record.data(), record_magic.data(), 4);
  record[4] = kind;
  record[5] = channel;
  put_u64(record.data() + 6, seq);
  if (auto r = random_bytes(std::span(record.data() + 14, 12)); !r) return std::unexpected(r.error());
  // Must come after every header field is filled in, since the reader computes it from the
  // finished header.
  auto aad = record_aad(std::span(record.data(), record_header_size), sender, recipient, context);
  auto sealed = gcm_seal(key, std::span(record.data() + 14, 12), plaintext, aad);
  if (!sealed) return std::unexpected(sealed.error());
  record.insert(record.end(), sealed->begin(), sealed->end());
  return record;
}

// Reads the fields without a key, so they are only claims until open_record succeeds on the same
// record. The size is tested first, which keeps the reads inside the record.
std::expected<RecordHeader, std::string> record_header(std::span<const std::uint8_t> record) {
  if (record.size() < record_min_size || std::memcmp(record.data(), record_magic.data(), 4) != 0) {
    return std::unexpected("not a sealed record");
  }
  return RecordHeader{record[4], record[5], get_u64(record.data() + 6)};
}

// Names and context must be given exactly as they were for sealing, sender first. The same record
// opens each time it is given; the sequence number is not judged here.
std::expected<Bytes, std::string> open_record(const Key32& key, std::span<const std::uint8_t> record,
                                              std::string_view sender, std::string_view recipient,
                                              std::span<const std::uint8_t> context) {
  if (auto header = record_header(record); !header) return std::unexpected(header.error());
  auto aad = record_aad(record.first(record_header_size), sender, recipient, context);
  return gcm_open(key, record.subspan(14, 12), record.subspan(record_header_size), aad);
}

// Joins id, a zero byte, path, a zero byte and the sequence number as eight big-endian bytes. The
// zero bytes mark where id and path end, so "ab","c" and "a","bc" differ.
Bytes stream_context(std::string_view id, std::string_view path, std::uint64_t attributes_seq) {
  Bytes context(id.begin(), id.end());
  context.push_back(0);
  context.insert(context.end(), path.begin(), path.end());
  context.push_back(0);
  for (int shift = 56; shift >= 0; shift -= 8) context.push_back(static_cast<std::uint8_t>(attributes_seq >> shift));
  return context;
}

// Hides the exact length: a four-byte big-endian length, the payload, then zeros up to a bucket
// size. Buckets double from 64 to 1024 and then go up in steps of 1024.
Bytes pad_message(std::span<const std::uint8_t> payload) {
  size_t need = payload.size() + 4;
  size_t bucket = 64;
  while (bucket < need && bucket < 1024) bucket *= 2;
  // 10 bytes need 14 and take 64; 100 need 104 and take 128; 1020 need exactly 1024; 1021 need
  // 1025 and take 2048.
  if (need > 1024) bucket = (need + 1023) / 1024 * 1024;
  Bytes out(bucket, 0);
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

std::optional<Bytes> unpad_message(std::span<const std::uint8_t> padded) {
  if (padded.size() < 4) return std::nullopt;
  std::uint64_t n = (std::uint64_t{padded[0]} << 24) | (padded[1] << 16) | (padded[2] << 8) | padded[3];
  // The length comes from the message itself, so it is checked against what is there before the
  // copy. The bytes after the payload are not looked at.
  if (n > padded.size() - 4) return std::nullopt;
  return Bytes(padded.begin() + 4, padded.begin() + 4 + static_cast<std::ptrdiff_t>(n));
}

// Accepts each number once, in any order, within 64 of the highest so far. Bit k of `seen` stands
// for top - k. After 5 and then 8, `seen` is binary 1001; 6 is then accepted and sets bit 2, while
// a second 5 finds bit 3 set and is refused.
bool ReplayWindow::accept(std::uint64_t n) {
  if (!any) {
    any = true;
    top = n;
    seen = 1;
    return true;
  }
  if (n > top) {
    std::uint64_t shift = n - top;
    // Shifting a 64-bit value by 64 or more is undefined in C++, and after such a jump none of the
    // old numbers is in the window anyway.
    seen = shift >= 64 ? 0 : seen << shift;
    seen |= 1;
    top = n;
    return true;
  }
  std::uint64_t behind = top - n;
  // Numbers 64 or more behind are refused even if never seen, as the window can no longer tell.
  if (behind >= 64 || (seen >> behind) & 1) return false;
  seen |= std::uint64_t{1} << behind;
  return true;
}

// --- Frame keys ----------------------------------------------------------------------------------

MediaKey derive_media_key(const Key32& raw) {
  // The info is 128 zero bytes and the output 16 bytes. Whoever decrypts the frames must use the
  // same salt, info and length to get the same key.
  std::array<std::uint8_t, 128> info{};
  auto salt = to_bytes(frame_key_salt);
  auto okm = hkdf_sha256(raw, salt, info, 16);
  MediaKey key{};
  std::copy(okm.begin(), okm.end(), key.begin());
  return key;
}

std::expected<std::unique_ptr<ScreenKeys>, std::string> ScreenKeys::create() {
  auto keys = std::make_unique<ScreenKeys>();
  if (auto r = keys->install(0); !r) return std::unexpected(r.error());
  // activate() ignores an index that is not installed, so the key has to go in first.
  keys->activate(0);
  return keys;
}

std::unique_ptr<ScreenKeys> ScreenKeys::create(const Key32& raw) {
  auto keys = std::make_unique<ScreenKeys>();
  keys->install(0, raw);
  keys->activate(0);
  return keys;
}

std::expected<void, std::string> ScreenKeys::install(std::uint32_t index) {
  Key32 raw{};
  if (auto r = random_bytes(raw); !r) return r;
  install(index, raw);
  return {};
}

// Adds the key without making it current, so it can be handed out before frames use it. An index
// already present gets the new key and moves to the end of the order.
void ScreenKeys::install(std::uint32_t index, const Key32& raw) {
  // Derived before the lock is taken, so readers fetching keys do not wait for it.
  auto media = derive_media_key(raw);
  std::unique_lock lock(mutex_);
  raw_[index] = raw;
  media_[index] = media;
  std::erase(order_, index);
  order_.push_back(index);
}

// Makes the key current and drops those installed before it, keeping later ones. With order 0, 1,
// 2, activating 1 erases key 0 and leaves 1, 2. An unknown index changes nothing.
void ScreenKeys::activate(std::uint32_t index) {
  std::unique_lock lock(mutex_);
  auto at = std::find(order_.begin(), order_.end(), index);
  if (at == order_.end()) return;
  // The order still lists the old indices here; they are cut from it only after both maps have let
  // them go.
  for (auto it = order_.begin(); it != at; ++it) {
    raw_.erase(*it);
    media_.erase(*it);
  }
  order_.erase(order_.begin(), at);
  current_ = index;
}

std::expected<MediaKey, std::string> ScreenKeys::get_key(std::uint32_t index) const {
  std::shared_lock lock(mutex_);
  auto it = media_.find(index);
  if (it == media_.end()) return std::unexpected("no key at index " + std::to_string(index));
  // Returned by value, so the caller's key stays valid if a later activate() drops this one.
  return it->second;
}

std::uint32_t ScreenKeys::current_key_index() const {
  std::shared_lock lock(mutex_);
  return current_;
}

// Lists every key still held, in install order, including those not yet active, so a receiver can
// have the next key before the switch. It carries the raw keys, from which media keys are derived,
// so it must travel sealed.
std::string ScreenKeys::group_message() const {
  std::shared_lock lock(mutex_);
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (std::uint32_t index : order_) {
    keys.push_back({{"index", index}, {"key", base64url(raw_.at(index))}});
  }
  nlohmann::ordered_json message = {{"type", "e2ee_group"}, {"v", 1}, {"current", current_}, {"keys", keys}};
  return message.dump();
}

// A short code for people to compare: the first eight bytes of the key's SHA-256 as a number,
// reduced to 16 decimal digits in groups of four.
std::string security_code(std::span<const std::uint8_t> identity_key) {
  auto digest = sha256(identity_key);
  std::uint64_t v = get_u64(digest.data()) % 10'000'000'000'000'000ull;
  std::string digits = std::to_string(v);
  // The remainder has at most 16 digits, so the subtraction cannot wrap. A value of 42 becomes
  // "0000 0000 0000 0042".
  digits.insert(0, 16 - digits.size(), '0');
  return digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4) + " " + digits.substr(12, 4);
}

}  // namespace quelby::publisher::e2ee
