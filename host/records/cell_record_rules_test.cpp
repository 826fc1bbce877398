/*
 * Pins down the accepted and refused forms of the Cell record rules: addresses, identifiers,
 * canonical JSON, digests, base64url and JSON parsing. Most cases sit on a boundary, such as the
 * longest identifier and the one a byte longer, so a loosened or tightened rule shows up at once.
 */
#include "host/records/cell_record_rules.hpp"

#include <gtest/gtest.h>

namespace quelby::records {
namespace {

TEST(CellAddresses, ParsedNotMatchedByPrefix) {
  struct Case {
    const char* url;
    bool global, public_url, relay;
  };
  const Case cases[] = {
      {"https://api.quelby.example", true, true, false},
      {"https://api.quelby.example:8443/v1?x=1", true, true, false},
      {"https://[::1]/", true, true, false},
      {"http://127.0.0.1", true, true, false},
      {"http://127.0.0.1:8080/path", true, true, false},
      {"http://100.64.0.7:9000", false, true, false},
      {"http://100.0.0.1/", false, true, false},
      {"wss://relay.example/r", false, false, true},
      {"ws://127.0.0.1:7000/relay", false, false, true},
      // Refused although the text begins with an admitted prefix.
      {"http://127.0.0.1.attacker.example", false, false, false},
      {"http://127.0.0.1.attacker.example/x", false, false, false},
      {"http://100.evil.example", false, false, false},
      {"http://100.1.2.3.evil.example", false, false, false},
      {"http://127.0.0.1:80.evil.example", false, false, false},
      {"http://127.0.0.1\\@evil.example", false, false, false},
      {"http://%31%32%37.0.0.1/", false, false, false},
      {"ws://127.0.0.1.attacker.example", false, false, false},
      {"http://127.0.0.1@evil.example", false, false, false},
      {"http://user:pw@127.0.0.1/", false, false, false},
      {"https://user@api.quelby.example", false, false, false},
      {"wss://u@relay.example", false, false, false},
      {"http://127.0.0.2", false, false, false},
      {"http://10.0.0.1", false, false, false},
      {"http://localhost", false, false, false},
      {"http://0x7f000001", false, false, false},
      {"https://", false, false, false},
      {"https:api.quelby.example", false, false, false},
      {"HTTPS://api.quelby.example", false, false, false},
      {"", false, false, false},
      {"127.0.0.1", false, false, false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // address tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(is_global_url(c.url), c.global) << c.url;
    EXPECT_EQ(is_public_url(c.url), c.public_url) << c.url;
    EXPECT_EQ(is_relay_url(c.url), c.relay) << c.url;
  }
}

TEST(CellIdentifiers, FollowTheirForms) {
  EXPECT_TRUE(is_cell_identifier("cell_"));
  EXPECT_TRUE(is_cell_identifier("cell_A-z_9"));
  // The prefix has 5 bytes, so 123 more reach the limit of 128; the 124 used further down make
  // 129.
  EXPECT_TRUE(is_cell_identifier("cell_" + std::string(123, 'x')));
  for (std::string bad : {"cell", "Cell_a", "cell-a", "cell_a.b", "cell_\xC3\xA9", "cell_ a"})
    EXPECT_FALSE(is_cell_identifier(bad)) << bad;
  EXPECT_FALSE(is_cell_identifier("cell_" + std::string(124, 'x')));
  EXPECT_TRUE(is_valid_release_id("cell-2026.07_1"));
  EXPECT_FALSE(is_valid_release_id("cell_2026"));
  EXPECT_FALSE(is_valid_release_id("cell"));
  EXPECT_TRUE(is_relay_partition_id("erp_12345678"));
  // With its prefix this text has 11 bytes, one short of the minimum of 12.
  EXPECT_FALSE(is_relay_partition_id("erp_1234567"));
  EXPECT_FALSE(is_relay_partition_id("ERP_12345678"));
  EXPECT_FALSE(is_relay_partition_id("erp_" + std::string(65, 'a')));
  EXPECT_TRUE(is_relay_partition_id("erp_" + std::string(64, 'a')));
}

// The order is by byte, not alphabetical: "Z" (5a) precedes "a" (61), and "a_b" precedes "ab"
// because "_" (5f) is below "b" (62). Arrays keep their order.
TEST(CellCanonicalText, OrdersKeysByBytesAndEscapesAsWritten) {
  auto value = nlohmann::json::parse(R"({"ab":1,"a_b":2,"a":"Z","Z":{"y":"\u001f/","x":[true,null,-3]}})");
  EXPECT_EQ(canonical_json_text(value), R"({"Z":{"x":[true,null,-3],"y":"\u001f/"},"a":"Z","a_b":2,"ab":1})");
  EXPECT_EQ(sha256_digest_text("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CellBase64Url, RoundTripsAndRefusesNonCanonicalText) {
  // The first three bytes give "-_8A"; the last, 10, gives indexes 4 and 0, "EA". Changing that
  // final A to B sets a spare bit without changing any decoded byte.
  std::vector<std::uint8_t> bytes{0xfb, 0xff, 0x00, 0x10};
  EXPECT_EQ(base64url_encode(bytes), "-_8AEA");
  EXPECT_EQ(base64url_decode("-_8AEA").value(), bytes);
  EXPECT_FALSE(base64url_decode("-_8AEA=="));
  EXPECT_FALSE(base64url_decode("+/8AEA"));
  EXPECT_FALSE(base64url_decode("-_8AEB"));  // spare bits set
  EXPECT_FALSE(base64url_decode("A"));
  EXPECT_EQ(base64url_decode("").value(), std::vector<std::uint8_t>{});
}

// White space may follow the value, but a second value may not.
TEST(CellParse, KeepsTheLaterOfRepeatedKeysAndRefusesTrailingText) {
  EXPECT_EQ(parse_json_value(R"({"a":1,"a":2})").value(), nlohmann::json({{"a", 2}}));
  EXPECT_FALSE(parse_json_value("{} {}"));
  EXPECT_TRUE(parse_json_value("{}\n\t "));
}

}  // namespace
}  // namespace quelby::records
