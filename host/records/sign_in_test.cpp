/*
 * Checks the sign-in records by reading JSON text through the public readers and comparing the
 * rewritten text or the exact error. The rewritten form shows several rules at once: which members
 * survive, in which order, and what becomes of null. Error cases matter as much as good ones here,
 * since the credential holds secrets and a message must not quote its input.
 */
#include "host/records/sign_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelby::records {
namespace {

using ::testing::HasSubstr;

TEST(StoredCreds, ReadsAndWritesWithoutNoneMembers) {
  // Rows pair an input with its rewritten form. Null reads as none, the unknown expires_at is
  // dropped, and members come out in the record's own order whatever the input order; a line feed
  // after the object is allowed.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "{}"},
      {R"( {"bearer_token":null} )", "{}"},
      {R"({"bearer_token":"t","expires_at":123})", R"({"bearer_token":"t"})"},
      {R"({"client_secret":"s","client_id":"i","bearer_token":"t"})"
       "\n",
       R"({"bearer_token":"t","client_id":"i","client_secret":"s"})"},
  };
  for (const auto& [input, written] : cases) {
    auto creds = read_stored_creds(input);
    ASSERT_TRUE(creds) << input << ": " << creds.error();
    EXPECT_EQ(stored_creds_to_json(*creds), written) << input;
  }
  auto none = read_stored_creds(R"({"bearer_token":null})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->bearer_token, std::nullopt);
}

TEST(StoredCreds, ErrorsNeverCarryTheSecret) {
  const std::string token = "qh_live_9d8c7b6a5f4e";
  auto bare = read_stored_creds("\"" + token + "\"");
  ASSERT_FALSE(bare);
  // Only the type and the position are told. The token has 20 characters and its two quotes make
  // 22, so the column is that of the closing quote.
  EXPECT_EQ(bare.error(), "invalid type: string, expected struct StoredCreds at line 1 column 22");
  auto in_list = read_stored_creds("{\"client_secret\":{\"v\":\"" + token + "\"},\"bearer_token\":1234567}");
  ASSERT_FALSE(in_list);
  // The map is refused before its brace is consumed: the opening brace, the quoted 15-character
  // name and the colon make 17. Reading stops there, so the wrong bearer_token after it is not
  // reported.
  EXPECT_EQ(in_list.error(), "invalid type: map, expected a string for field `client_secret` at line 1 column 17");
  auto number = read_stored_creds("{\"bearer_token\":1234567}");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), "invalid type: integer, expected a string for field `bearer_token` at line 1 column 23");
}

TEST(StoredCreds, RefusesWhatTheRulesRefuse) {
  // An empty message is contained in every error text, so those rows check only that reading
  // fails.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"bearer_token":5})", "invalid type"},
      {R"({"bearer_token":"a","bearer_token":"a"})", "duplicate field `bearer_token`"},
      {R"({"bearer_token":"a"}{})", ""},
      {R"(["a"])", "expected struct StoredCreds"},
      {R"("a")", "expected struct StoredCreds"},
      {"", ""},
  };
  for (const auto& [input, message] : cases) {
    auto creds = read_stored_creds(input);
    ASSERT_FALSE(creds) << input;
    EXPECT_THAT(creds.error(), HasSubstr(message)) << input;
  }
}

TEST(AuthProviders, ReadsTheThreeMethodsAndDropsOthers) {
  auto providers = read_auth_providers(R"({"email":true,"passkey":true,"apple":false,"google":true})");
  ASSERT_TRUE(providers) << providers.error();
  // The unknown passkey is dropped, and the order is that of the record, not of the input.
  EXPECT_EQ(auth_providers_to_json(*providers), R"({"google":true,"apple":false,"email":true})");
  EXPECT_EQ(auth_providers_to_json(AuthProviders::fallback()), R"({"google":true,"apple":false,"email":false})");
}

TEST(AuthProviders, RefusesWhatTheRulesRefuse) {
  // All three methods must be present and null does not count as false. The second row lacks two
  // members, and google is the one named.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"google":true,"apple":false})", "missing field `email`"},
      {R"({"apple":false})", "missing field `google`"},
      {R"({"google":null,"apple":false,"email":false})", "null"},
      {R"({"google":true,"apple":false,"email":false,"email":false})", "duplicate field `email`"},
      {R"([true,false,false])", "expected struct AuthProviders"},
  };
  for (const auto& [input, message] : cases) {
    auto providers = read_auth_providers(input);
    ASSERT_FALSE(providers) << input;
    EXPECT_THAT(providers.error(), HasSubstr(message)) << input;
  }
}

}  // namespace
}  // namespace quelby::records
