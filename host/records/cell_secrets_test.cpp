/*
 * Holds the text forms of the secrets, the completeness limits, the JSON reader, the file naming
 * and the sealing round trip to their rules. Many tests start from a complete record and spoil one
 * member, so that a refusal can be laid to one rule. Sealing runs under the machine root fixture.
 * Where seal_cell_secrets would refuse a record that open_cell_secrets has to meet, the test seals
 * the text directly with protect_cell_secret.
 */
#include "host/records/cell_secrets.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <openssl/evp.h>

#include "host/records/cell_record_rules.hpp"
#include "platform/data_protection.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::records {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using test_support::complete_test_secrets;
// Returned by value, so each test or table row changes its own copy.
CellSupervisorSecrets complete_secrets() { return complete_test_secrets(); }

// Goes to OpenSSL directly rather than through cell_public_key_from_secret, so an error there
// would not be repeated in the expected value. The seed must be a valid 32-byte one, since the key
// pointer is used unchecked.
std::string ed25519_public_of(const std::vector<std::uint8_t>& seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  std::vector<std::uint8_t> pub(32);
  std::size_t length = pub.size();
  EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length);
  return base64url_encode(pub);
}

TEST(CellSecretsMaking, GivesEachSecretItsForm) {
  auto made = generate_cell_secrets();
  ASSERT_TRUE(made) << made.error();
  const auto& s = made->secrets;
  EXPECT_THAT(s.identity_private_key, StartsWith("base64url:"));
  // 10 characters of prefix and 43 for the 32 bytes.
  EXPECT_EQ(s.identity_private_key.size(), 53u);
  EXPECT_THAT(s.migration_private_key, StartsWith("base64url:"));
  EXPECT_EQ(s.migration_private_key.size(), 53u);
  EXPECT_THAT(s.federation_private_key, StartsWith("base64url:"));
  EXPECT_EQ(s.federation_private_key.size(), 53u);
  EXPECT_THAT(s.data_home_key, StartsWith("hex:"));
  EXPECT_TRUE(is_hex_text(std::string_view(s.data_home_key).substr(4), 64, false));
  EXPECT_TRUE(is_hex_text(s.coordinator_secrets_key, 64, false));
  // 48 bytes are 16 groups of three, each giving four characters, so there is no remainder and
  // nothing to pad.
  EXPECT_EQ(s.management_token.size(), 64u);
  EXPECT_EQ(base64url_decode(s.management_token)->size(), 48u);
  EXPECT_EQ(s.backup_root_key.size(), 43u);
  EXPECT_EQ(made->cell_public_key.size(), 43u);
  EXPECT_EQ(made->migration_public_key.size(), 43u);
  // Skips the ten characters of "base64url:" to reach the seed, from which the published public
  // key must follow.
  auto seed = base64url_decode(std::string_view(s.identity_private_key).substr(10));
  ASSERT_TRUE(seed);
  EXPECT_EQ(ed25519_public_of(*seed), made->cell_public_key);
  EXPECT_TRUE(check_cell_secrets_complete(s));

  auto other = generate_cell_secrets();
  ASSERT_TRUE(other);
  // Two runs must not repeat each other.
  EXPECT_NE(other->secrets.management_token, s.management_token);

  // A key passed in, as for a restored Cell, has to come out unchanged in its encoded form.
  std::array<std::uint8_t, 32> recovered{};
  recovered.fill(0xab);
  auto restored = generate_cell_secrets(recovered);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->secrets.backup_root_key, base64url_encode(recovered));
}

TEST(CellSecretsCompleteness, ChecksSixSecretsByLengthAndNul) {
  using Change = std::function<void(CellSupervisorSecrets&)>;
  // Both limits are tried on either side: 32 and 31 bytes, 16384 and 16385. The unchanged record
  // passes and loses its last allowed byte with pop_back, so its identity key is exactly 32 long.
  // The NUL case has 20 + 1 + 19 = 40 bytes, well within the limits, so only the NUL can refuse
  // it. The backup root key may be empty or short.
  const std::tuple<const char*, Change, bool> cases[] = {
      {"32 bytes", [](auto&) {}, true},
      {"16384 bytes", [](auto& s) { s.management_token = std::string(16384, 't'); }, true},
      {"empty backup root key", [](auto& s) { s.backup_root_key.clear(); }, true},
      {"short backup root key", [](auto& s) { s.backup_root_key = "x"; }, true},
      {"31 bytes", [](auto& s) { s.identity_private_key.pop_back(); }, false},
      {"16385 bytes", [](auto& s) { s.data_home_key = std::string(16385, 'd'); }, false},
      {"NUL inside", [](auto& s) { s.coordinator_secrets_key = std::string(20, 'c') + '\0' + std::string(19, 'c'); },
       false},
      {"no federation key", [](auto& s) { s.federation_private_key.clear(); }, false},
  };
  for (const auto& [name, change, complete] : cases) {
    // Made anew for each row, so one change cannot leak into the next.
    auto secrets = complete_secrets();
    change(secrets);
    auto checked = check_cell_secrets_complete(secrets);
    EXPECT_EQ(checked.has_value(), complete) << name;
    if (!checked) {
      EXPECT_EQ(checked.error().code.value_or(""), "native.cell_supervisor.secrets_incomplete") << name;
      EXPECT_EQ(checked.error().text, "Vizavuru Dizo bootstrap secrets are incomplete") << name;
    }
  }
}

TEST(CellSecretsReading, DefaultsTwoMembersAndRefusesNull) {
  // One-letter values are accepted here: reading checks the shape only, and lengths are left to
  // check_cell_secrets_complete.
  auto read = read_cell_supervisor_secrets(
      R"({"identityPrivateKey":"i","migrationPrivateKey":"m","dataHomeKey":"d","coordinatorSecretsKey":"c",)"
      R"("managementToken":"t","extra":{"x":[1]}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->federation_private_key, "");
  EXPECT_EQ(read->backup_root_key, "");

  // The array form goes by position, with the federation key third; only the seventh member, the
  // backup root key, is left out here.
  auto array = read_cell_supervisor_secrets(R"(["i","m","f","d","c","t"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->management_token, "t");
  EXPECT_EQ(array->backup_root_key, "");

  // Null is refused even for the two members that have a default, since the default stands in for
  // a missing key only. An array may be neither too short nor longer than the seven members.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"identityPrivateKey":"i","migrationPrivateKey":"m","federationPrivateKey":null,"dataHomeKey":"d",)"
       R"("coordinatorSecretsKey":"c","managementToken":"t"})",
       "null"},
      {R"({"identityPrivateKey":"i","migrationPrivateKey":"m","dataHomeKey":"d","coordinatorSecretsKey":"c",)"
       R"("managementToken":"t","backupRootKey":null})",
       "null"},
      {R"({"migrationPrivateKey":"m","dataHomeKey":"d","coordinatorSecretsKey":"c","managementToken":"t"})",
       "missing field `identityPrivateKey`"},
      {R"(["i","m"])", "invalid length"},
      {R"(["i","m","f","d","c","t","b","x"])", "invalid length 8"},
  };
  for (const auto& [input, message] : refusals) {
    auto secrets = read_cell_supervisor_secrets(input);
    ASSERT_FALSE(secrets) << input;
    EXPECT_THAT(secrets.error(), HasSubstr(message)) << input;
  }
}

TEST(CellSecretsReading, ShortArrayNamesThePlaceOfTheFirstMissingMember) {
  auto secrets = read_cell_supervisor_secrets(R"(["i","m"])");
  ASSERT_FALSE(secrets);
  // The 3 is not the array's own length, which is 2. The third member has a default, so the first
  // one that is truly lacking is the data home key, with three members before it.
  EXPECT_THAT(secrets.error(), HasSubstr("invalid length 3, expected struct CellSupervisorSecrets with 7 elements"));
}

TEST(CellSecretsFile, IsNamedOnlyAfterAValidIdentifier) {
  // The bare prefix with nothing after it is still a valid identifier.
  EXPECT_EQ(cell_secrets_file("/cells", "cell_").value(), std::filesystem::path("/cells/identities/cell_.dpapi"));
  // No underscore, 129 characters in all, and a step out of the folder.
  for (std::string bad : {std::string("cell"), "cell_" + std::string(124, 'a'), std::string("../cell_a")}) {
    auto file = cell_secrets_file("/cells", bad);
    ASSERT_FALSE(file) << bad;
    EXPECT_EQ(file.error().code.value_or(""), "native.cell_supervisor.invalid_identifier");
    EXPECT_EQ(file.error().text, "Vizavuru Dizo identifier is invalid");
  }
}

class CellSecretsSealing : public testing::MachineRootTest {};

// Borrows the string's memory. A temporary may be passed straight into a call, because it lives
// until the end of that full expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST_F(CellSecretsSealing, SealsTheCompactTextAndOpensItAgain) {
  auto secrets = complete_secrets();
  // Too short for the other secrets, but this one is not checked, so it must pass sealing and come
  // back as it was.
  secrets.backup_root_key = "b";
  auto sealed = seal_cell_secrets(secrets);
  ASSERT_TRUE(sealed) << sealed.error().text;
  std::string blob(sealed->begin(), sealed->end());
  // A key name of the JSON must not be readable in the sealed bytes.
  EXPECT_EQ(blob.find("identityPrivateKey"), std::string::npos);
  auto plain = unprotect_cell_secret(*sealed);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), cell_secrets_to_json(secrets));
  // The entropy is part of the seal: the same data opened without it fails.
  EXPECT_FALSE(platform::unprotect_data(*sealed));

  auto opened = open_cell_secrets(*sealed);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->secrets, secrets);
  // The federation key was present, so there is nothing to write back.
  EXPECT_FALSE(opened->resealed);
}

TEST_F(CellSecretsSealing, GivesARecordWithoutFederationKeyANewOne) {
  auto secrets = complete_secrets();
  secrets.federation_private_key.clear();
  // seal_cell_secrets would refuse the empty federation key, so the record is sealed without the
  // check.
  auto sealed = protect_cell_secret(bytes_of(cell_secrets_to_json(secrets)));
  ASSERT_TRUE(sealed);
  auto opened = open_cell_secrets(*sealed);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_THAT(opened->secrets.federation_private_key, StartsWith("base64url:"));
  EXPECT_EQ(opened->secrets.federation_private_key.size(), 53u);
  // Takes over the new key alone, so the comparison shows that the other members were left
  // untouched.
  auto expected = secrets;
  expected.federation_private_key = opened->secrets.federation_private_key;
  EXPECT_EQ(opened->secrets, expected);
  ASSERT_TRUE(opened->resealed);
  // Opening the resealed bytes must find the same key and not make another; otherwise the key
  // would change with each load.
  auto again = open_cell_secrets(*opened->resealed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->secrets, expected);
  EXPECT_FALSE(again->resealed);
}

TEST_F(CellSecretsSealing, RefusesWithTheOwnersTexts) {
  auto incomplete = complete_secrets();
  // Five bytes, below the minimum of 32.
  incomplete.management_token = "short";
  auto refused = seal_cell_secrets(incomplete);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.value_or(""), "native.cell_supervisor.secrets_incomplete");

  // Seals any text as it is, so a case can reach a chosen step of opening.
  auto seal_text = [](const std::string& text) { return protect_cell_secret(bytes_of(text)).value(); };
  // Each case stops at a different step: 0xff never occurs in UTF-8, "[1" is an unclosed array,
  // the incomplete record parses but fails the last check, and the three loose bytes are no seal
  // at all.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {seal_text("\xff\xfe"), "Vizavuru Dizo credential is not UTF-8"},
      {seal_text("[1"), "parse Vizavuru Dizo identity: "},
      {seal_text(cell_secrets_to_json(incomplete)), "Vizavuru Dizo bootstrap secrets are incomplete"},
      {std::vector<std::uint8_t>{1, 2, 3}, "unlock Vizavuru Dizo credential: "},
  };
  for (const auto& [sealed, text] : cases) {
    auto opened = open_cell_secrets(sealed);
    ASSERT_FALSE(opened) << text;
    // Only the beginning is compared, since some of these texts go on with the cause.
    EXPECT_THAT(opened.error().text, StartsWith(text));
  }
}

TEST_F(CellSecretsSealing, AnotherAccountCannotOpenTheSeal) {
  auto sealed = seal_cell_secrets(complete_secrets());
  ASSERT_TRUE(sealed);
  // Set after sealing, so the seal belongs to the first account. The object needs a name to last
  // through the opening below; an unnamed one would be gone at the end of its own statement.
  testing::ScopedEnv other_account("QUELBY_ACCOUNT_UID", "4242");
  auto opened = open_cell_secrets(*sealed);
  ASSERT_FALSE(opened);
  // The refusal comes from the unsealing step, before any text is there to parse.
  EXPECT_THAT(opened.error().text, StartsWith("unlock Vizavuru Dizo credential: "));
}

}  // namespace
}  // namespace quelby::records
