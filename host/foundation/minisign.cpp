#include "host/foundation/minisign.hpp"

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <sodium.h>

#include "host/foundation/unicode.hpp"

namespace quelby::foundation {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

bool ed25519_verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t, 64> signature,
                    const std::array<std::uint8_t, 32>& key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::expected<std::string, std::string> decode_base64_standard(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::unexpected(std::string("invalid base64 length"));
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=' && i + 2 >= text.size()) {
      ++padding;
    } else if (!alpha || padding > 0) {
      return std::unexpected(std::string("invalid base64 character"));
    }
  }
  // OpenSSL's decoder accepts set bits below the padding; only one spelling of a value is taken here.
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
  };
  if (padding == 1 && (value_of(text[text.size() - 2]) & 0x03) != 0)
    return std::unexpected(std::string("non-canonical base64 padding"));
  if (padding == 2 && (value_of(text[text.size() - 3]) & 0x0f) != 0)
    return std::unexpected(std::string("non-canonical base64 padding"));
  std::string out(text.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::unexpected(std::string("invalid base64"));
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(trim_unicode_white_space(text));
  if (lines.empty()) return std::unexpected(std::string("empty public key"));
  auto raw = decode_base64_standard(trim_unicode_white_space(lines.back()));
  if (!raw) return std::unexpected(raw.error());
  if (raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::unexpected(std::string("not an Ed25519 public key"));
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(trim_unicode_white_space(text));
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(std::string("not a minisign signature text"));
  auto raw = decode_base64_standard(lines[1]);
  if (!raw) return std::unexpected(raw.error());
  if (raw->size() != 74) return std::unexpected(std::string("signature has the wrong length"));
  MinisignSignature sig;
  std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm == "ED") sig.prehashed = true;
  else if (algorithm != "Ed") return std::unexpected(std::string("unsupported signature algorithm"));
  std::copy(raw->begin() + 2, raw->begin() + 10, sig.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64_standard(lines[3]);
  if (!global) return std::unexpected(global.error());
  if (global->size() != 64) return std::unexpected(std::string("global signature has the wrong length"));
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

std::expected<MinisignSignature, std::string> decode_minisign_signature_text(std::string_view text) {
  std::string_view trimmed = trim_unicode_white_space(text);
  if (auto plain = parse_minisign_signature(trimmed)) return plain;
  auto envelope = decode_base64_standard(trimmed);
  if (!envelope) return std::unexpected("decode runtime-pack signature envelope: " + envelope.error());
  if (!is_valid_utf8(*envelope))
    return std::unexpected(std::string("decode runtime-pack signature envelope text: invalid UTF-8"));
  auto sig = parse_minisign_signature(*envelope);
  if (!sig) return std::unexpected("decode runtime-pack signature: " + sig.error());
  return sig;
}

namespace {
// libsodium's BLAKE2b: on this kind of processor it hashes a third faster than OpenSSL's, and a
// download's digest threads must keep up with the network.
using Blake2bState = crypto_generichash_state;
void free_state(void* state) { delete static_cast<Blake2bState*>(state); }
}  // namespace

MinisignStreamVerifier::MinisignStreamVerifier(MinisignSignature signature, MinisignPublicKey key, void* state)
    : signature_(std::move(signature)), key_(key), state_(state) {}

MinisignStreamVerifier::MinisignStreamVerifier(MinisignStreamVerifier&& other) noexcept
    : signature_(std::move(other.signature_)), key_(other.key_), state_(std::exchange(other.state_, nullptr)) {}

MinisignStreamVerifier& MinisignStreamVerifier::operator=(MinisignStreamVerifier&& other) noexcept {
  if (this != &other) {
    free_state(state_);
    signature_ = std::move(other.signature_);
    key_ = other.key_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

MinisignStreamVerifier::~MinisignStreamVerifier() { free_state(state_); }

std::expected<MinisignStreamVerifier, std::string> MinisignStreamVerifier::start(const MinisignSignature& signature,
                                                                                 const MinisignPublicKey& key) {
  if (!signature.prehashed) return std::unexpected(std::string("legacy signatures are not accepted"));
  if (signature.key_id != key.key_id) return std::unexpected(std::string("the signature was made with another key"));
  // Initialising picks the processor's fastest implementation; it is done once per process.
  auto state = std::make_unique<Blake2bState>();
  if (sodium_init() < 0 || crypto_generichash_init(state.get(), nullptr, 0, 64) != 0) {
    return std::unexpected(std::string("cannot start the BLAKE2b-512 digest"));
  }
  return MinisignStreamVerifier(signature, key, state.release());
}

void MinisignStreamVerifier::update(std::string_view bytes) {
  if (state_ && !bytes.empty()) {
    crypto_generichash_update(static_cast<Blake2bState*>(state_), reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
  }
}

std::expected<void, std::string> MinisignStreamVerifier::finish() {
  if (!state_) return std::unexpected(std::string("the verifier was already used"));
  std::array<std::uint8_t, 64> digest{};
  const bool hashed = crypto_generichash_final(static_cast<Blake2bState*>(state_), digest.data(), digest.size()) == 0;
  free_state(std::exchange(state_, nullptr));
  if (!hashed) return std::unexpected(std::string("cannot hash the payload"));
  if (!ed25519_verify(digest, signature_.signature, key_.key))
    return std::unexpected(std::string("the signature does not match the payload"));
  std::string global_message(signature_.signature.begin(), signature_.signature.end());
  global_message += signature_.trusted_comment;
  if (!ed25519_verify(bytes_of(global_message), signature_.global_signature, key_.key))
    return std::unexpected(std::string("the trusted comment signature does not match"));
  return {};
}

std::expected<void, std::string> verify_minisign(std::string_view payload, const MinisignSignature& signature,
                                                 const MinisignPublicKey& key) {
  auto verifier = MinisignStreamVerifier::start(signature, key);
  if (!verifier) return std::unexpected(verifier.error());
  verifier->update(payload);
  return verifier->finish();
}

}  // namespace quelby::foundation
