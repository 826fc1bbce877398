/*
 * Exercises key generation, the recovery code and the status file through the real record
 * functions. The key and parser tests need no files, while the folder tests run on a fixture that
 * supplies the cells root. The recovery code is tested from both ends: bad spellings must give
 * their exact message, and a code made from stored secrets must parse to the same bytes that are
 * loaded for that Cell.
 */
#include "host/cell/cell_backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_keys.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_secrets.hpp"
#include "host/records/private_files.hpp"
#include "platform/hex.hpp"

namespace quelby::cell {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Expects 64 hex digits: byte i comes from digits 2i and 2i+1, so "9d61" starts the array with
// 0x9d and 0x61. A shorter text makes substr or stoi throw, which fails the test.
std::array<std::uint8_t, 32> bytes_from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// "=" is base64 padding, and "+" and "/" are the two characters the URL-safe alphabet replaces
// with "-" and "_".
bool url_safe(std::string_view text) {
  return text.find_first_of("=+/") == std::string_view::npos;
}

TEST(CellKeyMaterial, TextFormsLengthsAndMatchingPairs) {
  const CellKeyMaterial made = generate_cell_key_material();
  const auto& s = made.secrets;
  // The lengths follow from the encodings: 32 bytes take 43 unpadded base64 characters or 64 hex
  // digits. The prefixes add 10 and 4 characters, which gives 53 and 68.
  const std::tuple<std::string_view, std::string, std::size_t> texts[] = {
      {"", made.cell_public_key, 43},        {"", made.migration_public_key, 43},
      {"base64url:", s.identity_private_key, 53}, {"base64url:", s.migration_private_key, 53},
      {"base64url:", s.federation_private_key, 53}, {"hex:", s.data_home_key, 68},
      {"", s.coordinator_secrets_key, 64},    {"", s.management_token, 64},
      {"", s.backup_root_key, 43},
  };
  for (const auto& [prefix, text, length] : texts) {
    // The message streams the length and not the text, so a failing run does not print a secret.
    EXPECT_EQ(text.size(), length) << text.size();
    EXPECT_TRUE(text.starts_with(prefix));
    EXPECT_TRUE(url_safe(text));
  }
  EXPECT_TRUE(records::is_hex_text(std::string_view(s.data_home_key).substr(4), 64, false));
  EXPECT_TRUE(records::is_hex_text(s.coordinator_secrets_key, 64, false));

  // Each private key decodes to the secret whose public key was recorded.
  const std::tuple<records::CellKeyType, std::string, std::string> pairs[] = {
      {records::CellKeyType::ed25519, s.identity_private_key, made.cell_public_key},
      {records::CellKeyType::x25519, s.migration_private_key, made.migration_public_key},
  };
  for (const auto& [type, secret, expected] : pairs) {
    // The cut at 10 drops "base64url:", since the decoder takes the bare base64 text alone.
    auto raw = records::base64url_decode(std::string_view(secret).substr(10));
    // The fixed-extent span below relies on exactly 32 bytes being there, so a wrong size has to
    // end the test here.
    ASSERT_TRUE(raw && raw->size() == 32);
    auto pub = records::cell_public_key_from_secret(type, std::span<const std::uint8_t, 32>(raw->data(), 32));
    ASSERT_TRUE(pub);
    EXPECT_EQ(records::base64url_encode(*pub), expected);
  }

  // Two draws in a row have to differ; equal values would mean that a secret is constant or
  // reused.
  const CellKeyMaterial other = generate_cell_key_material();
  EXPECT_NE(other.cell_public_key, made.cell_public_key);
  EXPECT_NE(other.secrets.management_token, s.management_token);
  EXPECT_NE(other.secrets.backup_root_key, s.backup_root_key);
  EXPECT_NE(other.secrets.data_home_key, s.data_home_key);

  // A root key handed in must come back unchanged in its text form, while the identity key beside
  // it is still drawn anew.
  std::array<std::uint8_t, 32> root{};
  root.fill(0x5a);
  const CellKeyMaterial restored = generate_cell_key_material(root);
  EXPECT_EQ(restored.secrets.backup_root_key, records::base64url_encode(root));
  EXPECT_NE(restored.secrets.identity_private_key, s.identity_private_key);
}

// Published pairs catch what the pair check above cannot: a wrong derivation used both to make and
// to check a key would still agree with itself.
TEST(CellKeyMaterial, KnownAnswersOfBothCurves) {
  // RFC 8032 section 7.1 test 1, RFC 7748 section 6.1 (Alice and Bob).
  const std::tuple<records::CellKeyType, std::string_view, std::string_view> cases[] = {
      {records::CellKeyType::ed25519, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {records::CellKeyType::x25519, "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {records::CellKeyType::x25519, "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& [type, secret, expected] : cases) {
    auto raw = bytes_from_hex(secret);
    auto pub = records::cell_public_key_from_secret(type, raw);
    ASSERT_TRUE(pub);
    EXPECT_EQ(platform::to_hex(*pub), expected);
  }
}

TEST(RecoveryCodeParser, AcceptsOnlyTheCanonicalCode) {
  std::array<std::uint8_t, 32> key{};
  // Gives 1, 8, 15 and so on up to 218, all different, so a lost or swapped byte would show in the
  // comparison.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string rest = records::base64url_encode(key);
  const std::string code = "QUELBY1-" + rest;
  // 8 characters of prefix and 43 of key.
  ASSERT_EQ(code.size(), 51u);
  std::array<std::uint8_t, 31> short_key{};
  std::array<std::uint8_t, 33> long_key{};
  std::string with_plus = rest;
  // Replacing a character keeps the length at 43, so the alphabet is the only ground left for
  // refusing it.
  with_plus[0] = '+';
  // The last character carries two spare bits; setting one gives a second spelling of the key.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string non_canonical = rest;
  // The last key byte is 218, whose low four bits 1010 and two spare zero bits make index 40, "o".
  // Flipping the lowest bit gives 41, "p", which a lenient decoder would read as the same key.
  non_canonical.back() = alphabet[alphabet.find(rest.back()) ^ 1];

  // The rows follow the parser's order of checks: prefix, then spelling, then length. 31 and 33
  // bytes encode to 42 and 44 well-formed characters, so those two rows get as far as the length
  // check.
  const std::tuple<std::string, std::string_view> refused[] = {
      {"quelby1-" + rest, "Recovery code must start with QUELBY1-"},
      {"QUELBY1" + rest, "Recovery code must start with QUELBY1-"},
      {"QUELBY2-" + rest, "Recovery code must start with QUELBY1-"},
      {"QUELBY", "Recovery code must start with QUELBY1-"},
      {"", "Recovery code must start with QUELBY1-"},
      {"QUELBY1-", "Vizavuru Dizo recovery code has the wrong length"},
      {"QUELBY1-" + rest + "=", "Vizavuru Dizo recovery code is invalid"},
      {"QUELBY1-" + with_plus, "Vizavuru Dizo recovery code is invalid"},
      {"QUELBY1-" + rest.substr(0, 42) + "/", "Vizavuru Dizo recovery code is invalid"},
      {"QUELBY1-" + rest.substr(0, 42) + "é", "Vizavuru Dizo recovery code is invalid"},
      {"QUELBY1-" + records::base64url_encode(short_key), "Vizavuru Dizo recovery code has the wrong length"},
      {"QUELBY1-" + records::base64url_encode(long_key), "Vizavuru Dizo recovery code has the wrong length"},
      {"QUELBY1-" + non_canonical, "Vizavuru Dizo recovery code is invalid"},
  };
  for (const auto& [typed, message] : refused) {
    auto parsed = parse_recovery_code(typed);
    ASSERT_FALSE(parsed) << typed;
    EXPECT_EQ(parsed.error(), message) << typed;
    EXPECT_EQ(parsed.error().find(rest), std::string::npos);  // the code never reaches the text
  }
  // White space around the code is dropped, including the no-break space and the em space, which
  // plain ASCII trimming would leave in place.
  for (const std::string& typed : {code, "  " + code + "\t\r\n", "\u00a0" + code + "\u2003"}) {
    auto parsed = parse_recovery_code(typed);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, key);
  }
}

class CellBackupFolder : public records::test_support::CellHomeTest {};

TEST_F(CellBackupFolder, StatusDefaultsWritesAndCap) {
  const std::string expected_default =
      R"({"configured":false,"state":"not_configured","backupId":null,"sizeBytes":null,"ciphertextDigest":null,"verifiedAt":null,"detail":""})";
  // No status has been written at this point, so this is the answer for a missing file.
  EXPECT_EQ(cell_backup_status(), expected_default);
  const auto folder = cells_root() / "backups";
  ASSERT_TRUE(std::filesystem::is_directory(folder));  // reading created it
  EXPECT_TRUE(records::is_private_to_current_user(folder));
  EXPECT_EQ(*hosted_backup_status_path(), folder / "hosted-backup-status.json");

  const auto file = folder / "hosted-backup-status.json";
  for (const std::string& bad : {std::string("not json"), std::string(R"({"configured":"yes"})"), std::string()}) {
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the status is read.
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_EQ(cell_backup_status(), expected_default) << bad;
  }

  records::HostedBackupStatus verified{true, "verified", "cellbackup_x", 12, "sha256:" + std::string(64, 'a'), 1700000000, ""};
  ASSERT_TRUE(write_hosted_backup_status(verified));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The stored file is indented and ends with a newline, while the command's answer for the same
  // status holds no space at all.
  EXPECT_THAT(text, StartsWith("{\n  \"configured\": true,\n  \"state\": \"verified\""));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(cell_backup_status(), backup_status_json(verified));
  EXPECT_EQ(backup_status_json(verified).find(' '), std::string::npos);

  // Extra keys are read past; a file above the cap is not a status this host wrote.
  std::ofstream(file, std::ios::trunc) << R"({"configured":true,"state":"verified","extra":1,"detail":"d"})";
  EXPECT_THAT(cell_backup_status(), HasSubstr(R"("state":"verified")"));
  // The detail alone is as long as the cap, so the whole file exceeds it whatever its value. The
  // JSON is otherwise well formed, which leaves the size as the reason for the default answer.
  std::ofstream(file, std::ios::trunc) << R"({"configured":true,"state":"verified","detail":")"
                                       << std::string(records::max_backup_status_bytes, 'x') << "\"}";
  EXPECT_EQ(cell_backup_status(), expected_default);
}

TEST_F(CellBackupFolder, RecoveryCodeIsMadeOnceAndReadsBack) {
  auto missing = recovery_code();
  ASSERT_FALSE(missing);  // no Cell installed here

  const std::string cell = "cell_alpha-1";
  // The code is looked up through the installed configuration and then the secrets of the Cell it
  // names, so both have to be stored first.
  ASSERT_TRUE(write_cell_supervisor_config(valid_supervisor_config(cell)));
  auto secrets = records::test_support::complete_test_secrets();
  ASSERT_TRUE(store_cell_secrets(cell, secrets));

  auto first = recovery_code();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 51u);
  EXPECT_THAT(*first, StartsWith("QUELBY1-"));
  // A second call must return the same code; if a new key were made each time, a code the owner
  // had already written down would stop matching.
  EXPECT_EQ(*recovery_code(), *first);
  auto key = load_recovery_key(cell);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*parse_recovery_code(*first), *key);

  // A stored key that is not 32 canonical bytes is refused, and its text is never shown.
  const std::tuple<std::string, std::string_view> stored[] = {
      {records::base64url_encode(std::array<std::uint8_t, 31>{}), "Vizavuru Dizo recovery key has the wrong length"},
      {"abc=", "Vizavuru Dizo recovery key is invalid"},
  };
  for (const auto& [text, message] : stored) {
    secrets.backup_root_key = text;
    ASSERT_TRUE(store_cell_secrets(cell, secrets));
    // A damaged stored key has to come back as an error. Putting a fresh key in its place would
    // hide the damage and change the recovery code.
    auto refused = load_recovery_key(cell);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), message);
  }
}

}  // namespace
}  // namespace quelby::cell
