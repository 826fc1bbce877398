/*
 * Makes, checks, seals and opens a Cell's secrets. Generation draws raw bytes from a ByteSource,
 * derives the public keys through OpenSSL and turns the results into text; the test entry points
 * run the same code over a seeded stream. Sealing checks the record, writes it as JSON and
 * protects that text with a fixed entropy. Opening goes the other way and may add a missing
 * federation key, in which case the caller also receives new sealed bytes to store. Nothing here
 * reads or writes a file.
 */
#include "host/records/cell_secrets.hpp"

#include <functional>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "host/foundation/unicode.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_secrets_for_tests.hpp"
#include "platform/data_protection.hpp"
#include "platform/hex.hpp"

namespace quelby::records {

using foundation::NativeError;

namespace {

// Bound to every sealed secrets file; it is entropy for the sealing, never the key.
constexpr std::string_view kSealEntropy = "k2k-host cell secrets entropy 1";
// Opening needs the very bytes that were used for sealing, so a changed text would leave existing
// sealed files unopenable. The assertion stops an edit that alters the length; one of equal length
// still compiles.
static_assert(kSealEntropy.size() == 31);

// Borrows the text's memory without copying, so the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills the span with fresh bytes; false when it cannot.
using ByteSource = std::function<bool(std::span<std::uint8_t>)>;

// RAND_bytes reports success as 1 and nothing else. It takes its length as an int, which the
// requests of 32 and 48 bytes made here fit easily.
bool system_random(std::span<std::uint8_t> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

// A seeded stream in place of the system's generator, for tests alone (see cell_secrets_for_tests.hpp).
ByteSource seeded_stream(std::mt19937_64& stream) {
  // The stream is held by reference: it must outlive the returned source, and each draw moves it
  // on, so two calls on one stream give different secrets while the same seed repeats the whole
  // sequence.
  return [&stream](std::span<std::uint8_t> out) {
    // Each byte is the top eight bits of one 64-bit draw, so 32 bytes use up 32 draws.
    for (std::uint8_t& byte : out) byte = static_cast<std::uint8_t>(stream() >> 56);
    return true;
  };
}

// On failure the buffer is dropped and only the error goes back, so a caller cannot mistake zeros
// or a half-filled buffer for random bytes.
std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count, const ByteSource& source) {
  std::vector<std::uint8_t> out(count);
  if (!source(out)) return std::unexpected(std::string("the system random generator failed"));
  return out;
}

// Both halves are raw bytes, 32 each; the private half is the random seed itself, not an expanded
// key.
struct KeyPair {
  std::vector<std::uint8_t> private_key;
  std::vector<std::uint8_t> public_key;
};

// The random bytes are the private key for either type and the public key is derived from them, so
// the two halves always belong together. The fixed-size span needs exactly 32 bytes, which the
// draw above it guarantees.
std::expected<KeyPair, std::string> generate_key_pair(CellKeyType type, const ByteSource& source) {
  auto seed = random_bytes(32, source);
  if (!seed) return std::unexpected(seed.error());
  auto public_key = cell_public_key_from_secret(type, std::span<const std::uint8_t, 32>(seed->data(), 32));
  if (!public_key) {
    OPENSSL_cleanse(seed->data(), seed->size());
    return std::unexpected(public_key.error());
  }
  return KeyPair{std::move(*seed), std::vector<std::uint8_t>(public_key->begin(), public_key->end())};
}

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away. The vector keeps its size and holds zeros afterwards.
void wipe(std::vector<std::uint8_t>& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// 32 bytes become 43 characters without padding, 53 with the prefix.
std::string prefixed_base64url(std::span<const std::uint8_t> bytes) { return "base64url:" + base64url_encode(bytes); }

}  // namespace

std::expected<std::array<std::uint8_t, 32>, std::string> cell_public_key_from_secret(
    CellKeyType type, std::span<const std::uint8_t, 32> secret) {
  const int id = type == CellKeyType::ed25519 ? EVP_PKEY_ED25519 : EVP_PKEY_X25519;
  // The key object is freed on each return below by its deleter; a null pointer means OpenSSL
  // refused the secret.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(id, nullptr, secret.data(), secret.size()), EVP_PKEY_free);
  if (!key) return std::unexpected(std::string("derive a public key"));
  std::array<std::uint8_t, 32> out{};
  std::size_t length = out.size();
  // The length goes in as the room available and comes back as the bytes written; anything but 32
  // is refused.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size())
    return std::unexpected(std::string("derive a public key"));
  return out;
}

std::expected<CellSupervisorSecrets, std::string> read_cell_supervisor_secrets(std::string_view text) {
  return foundation::read_json_text<CellSupervisorSecrets>(text);
}

// Measures the text forms, prefixes included, not the decoded bytes. An empty secret fails the
// lower bound, which is why open_cell_secrets fills in a missing federation key before calling
// this. The loop walks pointers, so no secret is copied.
std::expected<void, NativeError> check_cell_secrets_complete(const CellSupervisorSecrets& s) {
  for (const std::string* secret : {&s.identity_private_key, &s.migration_private_key, &s.federation_private_key,
                                    &s.data_home_key, &s.coordinator_secrets_key, &s.management_token}) {
    if (secret->size() < kMinSecretBytes || secret->size() > kMaxSecretBytes ||
        secret->find('\0') != std::string::npos)
      return std::unexpected(NativeError::coded("native.cell_supervisor.secrets_incomplete",
                                                "Vizavuru Dizo bootstrap secrets are incomplete"));
  }
  return {};
}

std::expected<void, NativeError> check_cell_identifier(std::string_view cell_id) {
  if (!is_cell_identifier(cell_id))
    return std::unexpected(
        NativeError::coded("native.cell_supervisor.invalid_identifier", "Vizavuru Dizo identifier is invalid"));
  return {};
}

std::expected<std::filesystem::path, NativeError> cell_secrets_file(const std::filesystem::path& cells_root,
                                                                    std::string_view cell_id) {
  // The identifier becomes part of a path, so a value such as "../cell_a" must be refused before
  // the join.
  if (auto valid = check_cell_identifier(cell_id); !valid) return std::unexpected(valid.error());
  return cells_root / "identities" / (std::string(cell_id) + ".dpapi");
}

// Gives the same form as the federation key in cell_secrets_from, so an upgraded record looks like
// a newly made one.
std::expected<std::string, std::string> generate_federation_key() {
  auto bytes = random_bytes(32, system_random);
  if (!bytes) return std::unexpected(bytes.error());
  return prefixed_base64url(*bytes);
}

namespace {

std::expected<std::string, std::string> backup_root_key_from(const ByteSource& source) {
  auto bytes = random_bytes(32, source);
  if (!bytes) return std::unexpected(bytes.error());
  return base64url_encode(*bytes);
}

// The order of the draws is part of what a test seed reproduces: identity, migration, federation,
// data home, coordinator, token, then the backup key if none was passed. Moving a draw changes the
// values that a given seed yields.
std::expected<NewCellSecrets, std::string> cell_secrets_from(const std::optional<std::array<std::uint8_t, 32>>& backup_root_key,
                                                             const ByteSource& source) {
  auto identity = generate_key_pair(CellKeyType::ed25519, source);
  if (!identity) return std::unexpected(identity.error());
  auto migration = generate_key_pair(CellKeyType::x25519, source);
  if (!migration) return std::unexpected(migration.error());
  auto federation = random_bytes(32, source);
  auto data_home = random_bytes(32, source);
  auto coordinator = random_bytes(32, source);
  auto token = random_bytes(48, source);
  // The four results are dereferenced below, which is valid only after this check.
  if (!federation || !data_home || !coordinator || !token)
    return std::unexpected(std::string("the system random generator failed"));
  std::vector<std::uint8_t> backup;
  // A restored Cell keeps its backup root key, while its other secrets are made anew.
  if (backup_root_key) {
    backup.assign(backup_root_key->begin(), backup_root_key->end());
  } else {
    auto fresh = random_bytes(32, source);
    if (!fresh) return std::unexpected(fresh.error());
    backup = std::move(*fresh);
  }
  NewCellSecrets out;
  out.secrets.identity_private_key = prefixed_base64url(identity->private_key);
  out.secrets.migration_private_key = prefixed_base64url(migration->private_key);
  out.secrets.federation_private_key = prefixed_base64url(*federation);
  // The data home key is "hex:" and 64 digits, the coordinator key 64 digits without a prefix, and
  // the token's 48 bytes become 64 characters. All are above the 32-byte minimum of the
  // completeness check.
  out.secrets.data_home_key = "hex:" + platform::to_hex(*data_home);
  out.secrets.coordinator_secrets_key = platform::to_hex(*coordinator);
  out.secrets.management_token = base64url_encode(*token);
  out.secrets.backup_root_key = base64url_encode(backup);
  out.cell_public_key = base64url_encode(identity->public_key);
  out.migration_public_key = base64url_encode(migration->public_key);
  // The raw secrets live on only in their text forms, which the caller seals and wipes.
  for (auto* bytes : {&identity->private_key, &migration->private_key, &*federation, &*data_home, &*coordinator,
                      &*token, &backup})
    wipe(*bytes);
  return out;
}

}  // namespace

std::expected<std::string, std::string> generate_backup_root_key() { return backup_root_key_from(system_random); }

std::expected<NewCellSecrets, std::string> generate_cell_secrets(
    const std::optional<std::array<std::uint8_t, 32>>& backup_root_key) {
  return cell_secrets_from(backup_root_key, system_random);
}

std::expected<NewCellSecrets, std::string> generate_cell_secrets_for_tests(std::mt19937_64& stream) {
  // No backup key is passed, so it too comes from the stream and repeats with the seed.
  return cell_secrets_from(std::nullopt, seeded_stream(stream));
}

std::expected<std::string, std::string> generate_backup_root_key_for_tests(std::mt19937_64& stream) {
  return backup_root_key_from(seeded_stream(stream));
}

std::expected<std::vector<std::uint8_t>, std::string> protect_cell_secret(std::span<const std::uint8_t> plain) {
  // The scope ties the result to the current account: another account cannot open it, even with
  // the same entropy.
  auto sealed = platform::protect_data(plain, as_bytes(kSealEntropy), platform::ProtectionScope::current_account);
  if (!sealed) return std::unexpected(sealed.error().text());
  return std::move(*sealed);
}

std::expected<std::vector<std::uint8_t>, std::string> unprotect_cell_secret(std::span<const std::uint8_t> sealed) {
  auto plain = platform::unprotect_data(sealed, as_bytes(kSealEntropy));
  if (!plain) return std::unexpected(plain.error().text());
  return std::move(*plain);
}

std::expected<std::vector<std::uint8_t>, NativeError> seal_cell_secrets(const CellSupervisorSecrets& secrets) {
  // Checked before anything is written out, so an incomplete record is never sealed by this path.
  if (auto complete = check_cell_secrets_complete(secrets); !complete) return std::unexpected(complete.error());
  std::string text = cell_secrets_to_json(secrets);
  auto sealed = protect_cell_secret(as_bytes(text));
  // The plain text holds key material: it is wiped before its memory goes back.
  OPENSSL_cleanse(text.data(), text.size());
  // Looked at only after the wipe, so the plain text is cleared whether or not sealing worked.
  if (!sealed) return std::unexpected(NativeError::plain("seal Vizavuru Dizo credential: " + sealed.error()));
  return std::move(*sealed);
}

std::expected<OpenedCellSecrets, NativeError> open_cell_secrets(std::span<const std::uint8_t> sealed) {
  auto plain = unprotect_cell_secret(sealed);
  if (!plain) return std::unexpected(NativeError::plain("unlock Vizavuru Dizo credential: " + plain.error()));
  std::string text(plain->begin(), plain->end());
  OPENSSL_cleanse(plain->data(), plain->size());
  // Clears the text on every return below, errors included. It holds a reference, so it must be
  // declared after the text: locals are destroyed in reverse order, and the text is still alive
  // when the wipe runs.
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{text};
  if (!foundation::is_valid_utf8(text)) return std::unexpected(NativeError::plain("Vizavuru Dizo credential is not UTF-8"));
  auto secrets = read_cell_supervisor_secrets(text);
  if (!secrets) return std::unexpected(NativeError::plain("parse Vizavuru Dizo identity: " + secrets.error()));
  OpenedCellSecrets out{std::move(*secrets), std::nullopt};
  // Only an empty key counts as missing. One that is present but too short is not replaced and
  // fails the completeness check below.
  if (out.secrets.federation_private_key.empty()) {
    auto key = generate_federation_key();
    if (!key) return std::unexpected(NativeError::plain("serialize Vizavuru Dizo federation key: " + key.error()));
    out.secrets.federation_private_key = std::move(*key);
    std::string upgraded = cell_secrets_to_json(out.secrets);
    auto resealed = protect_cell_secret(as_bytes(upgraded));
    // Wiped before the result is examined, for the same reason as in seal_cell_secrets.
    OPENSSL_cleanse(upgraded.data(), upgraded.size());
    if (!resealed) return std::unexpected(NativeError::plain("seal Vizavuru Dizo credential: " + resealed.error()));
    out.resealed = std::move(*resealed);
  }
  // Must follow the upgrade, or a record without a federation key would be refused instead of
  // completed. If another secret is incomplete, the error is returned alone and the resealed bytes
  // are dropped.
  if (auto complete = check_cell_secrets_complete(out.secrets); !complete) return std::unexpected(complete.error());
  return out;
}

}  // namespace quelby::records
