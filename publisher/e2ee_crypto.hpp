// The building blocks of screen encryption: unpadded base64url, the length-prefixed field
// encoding, Ed25519, X25519, HKDF-SHA256 and AES-GCM (OpenSSL), the sealed record format, message
// padding, replay windows and the frame key ring.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_cipher_ctx_st;

namespace quelby::publisher::e2ee {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// Labels shared with the room authority and the viewers.
inline constexpr std::string_view grant_label = "quelby-screen-grant-v1.";
inline constexpr std::string_view attestation_label = "quelby-screen-attestation1";
inline constexpr std::string_view room_transcript_label = "quelby-screen-room-v1";
inline constexpr std::string_view direct_transcript_label = "quelby-screen-direct-v1";
inline constexpr std::string_view pair_key_info = "quelby-screen pair-keys-v1";
// The room client's default frame-encryption salt.
inline constexpr std::string_view frame_key_salt = "LKFrameEncryptionKey";

std::string base64url(std::span<const std::uint8_t> bytes);
// Unpadded (trailing "=" tolerated); none on any other character.
std::optional<Bytes> from_base64url(std::string_view text);

Bytes to_bytes(std::string_view text);

// The label, then per field a 2-byte big-endian length and the field's bytes.
Bytes signed_fields(std::span<const std::uint8_t> label, std::initializer_list<std::span<const std::uint8_t>> fields);
Bytes signed_fields(std::string_view label, std::initializer_list<std::span<const std::uint8_t>> fields);

Key32 sha256(std::span<const std::uint8_t> data);
std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

// Ed25519 from a 32-byte seed.
struct SigningKey {
  Key32 seed{};
  Key32 public_key{};
};
std::expected<SigningKey, std::string> signing_key_from_seed(std::span<const std::uint8_t> seed);
std::expected<std::array<std::uint8_t, 64>, std::string> sign(const SigningKey& key, std::span<const std::uint8_t> message);
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

// A fresh X25519 key pair and the shared secret with a peer's public key; an invalid key or an
// all-zero secret fails.
struct Exchange {
  Key32 public_key{};
  Key32 shared{};
};
std::expected<Exchange, std::string> x25519_exchange(std::span<const std::uint8_t> peer_public);
// For tests and viewers in test code: the public key of a private scalar, and a shared secret.
std::expected<Key32, std::string> x25519_public(const Key32& private_key);
std::expected<Key32, std::string> x25519_shared(const Key32& private_key, std::span<const std::uint8_t> peer_public);

Bytes hkdf_sha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                  std::span<const std::uint8_t> info, size_t length);

// AES-GCM with a 12-byte IV; the output is ciphertext followed by the 16-byte tag.
std::expected<Bytes, std::string> gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                           std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad);
std::expected<Bytes, std::string> gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                           std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad);
// The same seal with the ciphertext written over `data` and the tag into `tag`.
std::expected<void, std::string> gcm_seal_in_place(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                                   std::span<std::uint8_t> data, std::span<const std::uint8_t> aad,
                                                   std::span<std::uint8_t, 16> tag);
// What `gcm_seal` makes of the first 16 bytes of a longer plaintext, from those bytes alone, for
// any number of IVs under one key.
class GcmFirstBlock {
 public:
  static std::expected<GcmFirstBlock, std::string> create(std::span<const std::uint8_t> key);
  std::expected<std::array<std::uint8_t, 16>, std::string> seal(std::span<const std::uint8_t> iv,
                                                                std::span<const std::uint8_t, 16> block) const;

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, Free> cipher_;
};

// --- Sealed records ("QSE1") ---------------------------------------------------------------------

inline constexpr std::uint8_t kind_publisher_message = 0x70;  // 'p'
inline constexpr std::uint8_t kind_viewer_message = 0x76;     // 'v'
inline constexpr std::uint8_t kind_publisher_chunk = 0x50;    // 'P'
inline constexpr std::uint8_t kind_viewer_chunk = 0x56;       // 'V'
// Channels of message records. The reliable channel delivers every record once and in order, so
// its records run without gaps; the lossy one may lose and reorder them. A sealed stream's
// attributes travel beside the messages (with the stream, read on a thread of its own), so they
// are numbered apart and never leave a gap among the reliable messages.
inline constexpr std::uint8_t channel_reliable = 0;
inline constexpr std::uint8_t channel_lossy = 1;
inline constexpr std::uint8_t channel_stream_attributes = 2;
inline constexpr size_t record_header_size = 26;
inline constexpr size_t record_min_size = 42;

struct RecordHeader {
  std::uint8_t kind = 0;
  std::uint8_t channel = 0;
  std::uint64_t seq = 0;
};

std::expected<Bytes, std::string> seal_record(const Key32& key, std::uint8_t kind, std::uint8_t channel,
                                              std::uint64_t seq, std::string_view sender, std::string_view recipient,
                                              std::span<const std::uint8_t> context,
                                              std::span<const std::uint8_t> plaintext);
// Header only: "not a sealed record" for short or foreign bytes.
std::expected<RecordHeader, std::string> record_header(std::span<const std::uint8_t> record);
std::expected<Bytes, std::string> open_record(const Key32& key, std::span<const std::uint8_t> record,
                                              std::string_view sender, std::string_view recipient,
                                              std::span<const std::uint8_t> context);

// The context of a sealed stream's chunks: the stream's id and path, and the sequence number of
// the sealed attributes record that announced it, so that the chunks of one stream never pass as
// another's of the same id and path. `id` NUL `path` NUL, then the number as 8 bytes big-endian.
Bytes stream_context(std::string_view id, std::string_view path, std::uint64_t attributes_seq);

// Length field, payload and zeros up to 64, 128, 256, 512, 1024 or the next multiple of 1024.
Bytes pad_message(std::span<const std::uint8_t> payload);
std::optional<Bytes> unpad_message(std::span<const std::uint8_t> padded);

struct ReplayWindow {
  std::uint64_t top = 0;
  std::uint64_t seen = 0;
  bool any = false;
  bool accept(std::uint64_t n);
};

// --- Frame keys ----------------------------------------------------------------------------------

using MediaKey = std::array<std::uint8_t, 16>;
MediaKey derive_media_key(const Key32& raw);

class ScreenKeys {
 public:
  // One key at index 0, current.
  static std::expected<std::unique_ptr<ScreenKeys>, std::string> create();
  // One key at index 0, current, from the given raw key.
  static std::unique_ptr<ScreenKeys> create(const Key32& raw);

  std::expected<void, std::string> install(std::uint32_t index);
  void install(std::uint32_t index, const Key32& raw);
  void activate(std::uint32_t index);
  std::expected<MediaKey, std::string> get_key(std::uint32_t index) const;
  std::uint32_t current_key_index() const;
  // The encoded "e2ee_group" message of every raw key held.
  std::string group_message() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::uint32_t, Key32> raw_;
  std::map<std::uint32_t, MediaKey> media_;
  std::vector<std::uint32_t> order_;
  std::uint32_t current_ = 0;
};

// SHA-256 of the key, first 8 bytes big-endian modulo 10^16, "dddd dddd dddd dddd".
std::string security_code(std::span<const std::uint8_t> identity_key);

}  // namespace quelby::publisher::e2ee
