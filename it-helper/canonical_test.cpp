/*
 * Pins the exact results of the JSON reader, the canonical form, base64url and key decoding,
 * signature checks and outcome values. Source texts pass through a small parsing helper, and a
 * second helper also compares the fault that the canonical walk returns. Key and signature cases
 * use the fixed key pairs of the test support, so the expected texts and digests can be literals.
 * The signature cases sign one document and then vary copies of it, which ties a changed result to
 * the change just made.
 */
#include "it-helper/canonical.hpp"

#include <gtest/gtest.h>

#include "it-helper/outcome.hpp"
#include "it-helper/helper_for_tests.hpp"

namespace quelby::it_helper {
namespace {

// The limit of 200 leaves nesting faults in these tests to the canonical walk instead of the
// reader. A failed parse records a failure and the test goes on with a default Json.
Json parse(std::string_view text) {
  auto value = parse_json(text, 200);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// The returned text means something only when no fault is expected; the fault cases discard it.
std::string canonical(std::string_view text, SignatureFault expected = SignatureFault::none) {
  std::string out;
  EXPECT_EQ(canonical_json(parse(text), 0, out), expected) << text;
  return out;
}

// For example, nest(2, "1") gives "[[1]]". A negative level would turn into a huge length in the
// cast.
std::string nest(int levels, std::string_view inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JsonReader, LastDuplicateWinsAndLimitsHold) {
  Json dup = parse(R"({"op":"status","op":"network"})");
  EXPECT_EQ(dup.find("op")->as_string(), "network");
  // Both occurrences stay countable although find returns the last, so a reader can still detect a
  // repeated member.
  EXPECT_EQ(dup.count("op"), 2u);
  // The limit is inclusive: 127 open arrays pass a limit of 127 and 128 do not.
  EXPECT_TRUE(parse_json(nest(127, ""), 127));
  EXPECT_FALSE(parse_json(nest(128, ""), 127));
  // Besides broken syntax, the list holds lone surrogate escapes, an overlong UTF-8 form (C0 AF),
  // a surrogate encoded directly (ED A0 80), a code point above U+10FFFF (F4 90 80 80) and a raw
  // control character.
  for (const char* bad : {"", " ", "{} x", "[1,]", "{\"a\":1,}", "01", "1.", "-", "\"\\ud800\"", "\"\\udc00\"",
                          "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"a\x01\"", "tru", "nul"}) {
    EXPECT_FALSE(parse_json(bad, 127)) << bad;
  }
  EXPECT_TRUE(parse_json(" {\"a\":[1,2]}\r\n", 127));
  EXPECT_EQ(parse("\"\\ud83d\\ude00\"").as_string(), "\xF0\x9F\x98\x80");
  // Integers stay exact from the int64 minimum to the uint64 maximum. One more than that maximum
  // becomes kind number, and so does 1e2, although its value is whole.
  EXPECT_EQ(parse("18446744073709551615").integer_magnitude(), 18446744073709551615ULL);
  EXPECT_EQ(parse("-9223372036854775808").as_int64(), INT64_MIN);
  EXPECT_EQ(parse("18446744073709551616").kind(), Json::Kind::number);
  EXPECT_EQ(parse("1e2").kind(), Json::Kind::number);
}

TEST(Canonical, FormOfValues) {
  EXPECT_EQ(canonical(R"({"b":2,"a":"x"})"), R"({"a":"x","b":2})");
  // Members are ordered by the bytes of their names: "B" (42) precedes "a" (61), a prefix precedes
  // the longer name, and the C3 that starts the accented letter comes last.
  EXPECT_EQ(canonical("{\"a\":1,\"B\":2,\"aa\":3,\"\xC3\xA9\":4}"), "{\"B\":2,\"a\":1,\"aa\":3,\"\xC3\xA9\":4}");
  EXPECT_EQ(canonical("\"\\u001f\\t/\x7F\xC3\xA9\xE2\x80\xA8\""), "\"\\u001f\\t/\x7F\xC3\xA9\xE2\x80\xA8\"");
  EXPECT_EQ(canonical(R"("\u00e9\/\u000b")"), "\"\xC3\xA9/\\u000b\"");
  // The bounds are plus and minus 2^53 - 1; the next integer on either side is a fault. Negative
  // zero is written as 0.
  EXPECT_EQ(canonical("[9007199254740991,-9007199254740991,0,-0]"), "[9007199254740991,-9007199254740991,0,0]");
  canonical("9007199254740992", SignatureFault::integer_out_of_range);
  canonical("-9007199254740992", SignatureFault::integer_out_of_range);
  canonical("1.0", SignatureFault::float_not_canonical);
  canonical("1e2", SignatureFault::float_not_canonical);
  EXPECT_EQ(canonical(R"({ "a" : [ ] , "b" : { } })"), R"({"a":[],"b":{}})");
}

TEST(Canonical, DepthOfSignedMembers) {
  std::string out;
  // The member's value starts at depth 0, so a number inside 32 arrays sits at depth 32, the
  // deepest allowed. With 33 arrays the number is at 33 and fails, while 33 arrays with nothing
  // inside pass because the innermost is itself at depth 32.
  EXPECT_EQ(signed_bytes(parse("{\"v\":" + nest(32, "1") + "}"), out), SignatureFault::none);
  out.clear();
  EXPECT_EQ(signed_bytes(parse("{\"v\":" + nest(33, "1") + "}"), out), SignatureFault::too_deep);
  out.clear();
  EXPECT_EQ(signed_bytes(parse("{\"v\":" + nest(33, "") + "}"), out), SignatureFault::none);
  out.clear();
  // The excluded name is matched exactly: "Signature" is signed like other members and sorts
  // first, since "S" is below "a" in bytes.
  EXPECT_EQ(signed_bytes(parse(R"({"b":2,"a":"x","signature":"s","Signature":1})"), out), SignatureFault::none);
  EXPECT_EQ(out, R"({"Signature":1,"a":"x","b":2})");
}

TEST(Base64url, StrictDecoding) {
  EXPECT_EQ(decode_base64url("Zm9v"), "foo");
  EXPECT_EQ(decode_base64url("Zm8"), "fo");
  EXPECT_EQ(decode_base64url("Zm8="), "fo");
  EXPECT_EQ(decode_base64url("Zg=="), "f");
  EXPECT_EQ(decode_base64url(""), "");
  // "Zh" fails because the low four bits of h (33) are 0001, bits that belong to no output byte.
  // "Z" holds six bits, too few for a byte, and "+" and "/" belong to the standard alphabet.
  for (const char* bad : {"Zg===", "Zm9=v", "Zh", "Z", "Zm+v", "Zm/v", "Zm9 v", "Z=g"}) {
    EXPECT_FALSE(decode_base64url(bad)) << bad;
  }
}

TEST(PublicKeys, DecodingAndThumbprint) {
  const std::string text = test::global_key().public_text();
  EXPECT_EQ(text, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  auto key = decode_public_key(text);
  ASSERT_TRUE(key);
  EXPECT_EQ(decode_public_key(text + "="), key);
  EXPECT_EQ(key_thumbprint(*key), "sha256:21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
  EXPECT_EQ(key_thumbprint(*key).size(), 71u);
  // Last character carrying unused bits.
  EXPECT_FALSE(decode_public_key("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURp"));
  // y = p (not below the field prime) and a y with no x on the curve.
  EXPECT_FALSE(decode_public_key("7f___________________________________________w"));
  // Key bytes are little-endian, with the sign of x in the top bit of the last byte, so this text
  // is y = 2.
  EXPECT_FALSE(decode_public_key(encode_base64url(std::string("\x02") + std::string(31, '\0'))));
  // The identity point (y = 1) decodes; its sign-bit twin (x = 0 with the bit set) does not.
  EXPECT_TRUE(decode_public_key(encode_base64url(std::string("\x01") + std::string(31, '\0'))));
  EXPECT_FALSE(decode_public_key(encode_base64url(std::string("\x01") + std::string(30, '\0') + "\x80")));
  // One byte short: 31 bytes are refused for their length.
  EXPECT_FALSE(decode_public_key(encode_base64url(std::string(31, '\0'))));
}

TEST(Signatures, CheckOrderAndStrictness) {
  Json doc = Json::object();
  doc.set("b", Json::integer(2));
  doc.set("a", Json::string("x"));
  test::sign(doc, test::global_key());
  const PublicKey& key = test::global_key().public_key;
  EXPECT_EQ(verify_signature(doc, key), SignatureFault::none);
  EXPECT_EQ(verify_signature(doc, test::cell_key().public_key), SignatureFault::signature_mismatch);
  std::string sig = doc.find("signature")->as_string();
  // Replaces the signature in a copy, leaving doc and its signed members intact for the next case.
  auto with_signature = [&](Json value) {
    Json copy = doc;
    copy.set("signature", std::move(value));
    return verify_signature(copy, key);
  };
  // A 64-byte signature takes 86 characters, so exactly two "=" complete the last group of four.
  EXPECT_EQ(with_signature(Json::string(sig + "==")), SignatureFault::none);
  EXPECT_EQ(with_signature(Json::string(sig + "===")), SignatureFault::signature_encoding);
  EXPECT_EQ(with_signature(Json::string("ED25519:" + sig.substr(8))), SignatureFault::signature_algorithm);
  EXPECT_EQ(with_signature(Json::integer(1)), SignatureFault::signature_missing);
  // Dropping one character leaves 85, which is 1 more than a multiple of four and cannot be
  // decoded.
  EXPECT_EQ(with_signature(Json::string("ed25519:" + sig.substr(9))), SignatureFault::signature_encoding);
  std::string plus = sig;
  plus[20] = '+';
  EXPECT_EQ(with_signature(Json::string(plus)), SignatureFault::signature_encoding);
  EXPECT_EQ(verify_signature(Json::array(), key), SignatureFault::signature_missing);
  // A non-canonical scalar (s + group order) is refused although it satisfies the plain equation.
  auto raw = *decode_base64url(sig.substr(8));
  static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // The cast keeps bytes of 0x80 and above from being sign-extended. Since s is below the order,
  // which is under 2^253, the sum fits in 32 bytes and no carry is left over.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(raw[32 + i]) + order[i] + carry;
    raw[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  EXPECT_EQ(with_signature(Json::string("ed25519:" + encode_base64url(raw))), SignatureFault::signature_mismatch);
  // The escaped and the plain form of a text sign the same bytes.
  Json escaped = parse(R"({"t":"\u00e9\/"})");
  test::sign(escaped, test::global_key());
  Json plain = parse("{\"t\":\"\xC3\xA9/\"}");
  plain.set("signature", *escaped.find("signature"));
  EXPECT_EQ(verify_signature(plain, key), SignatureFault::none);
  // A float anywhere in the signed members is a fault of its own.
  Json floaty = doc;
  // The stale signature would not match either; the float is reported because the signed bytes
  // must be formed before the comparison.
  floaty.set("f", Json::number(1.0));
  EXPECT_EQ(verify_signature(floaty, key), SignatureFault::float_not_canonical);
}

TEST(Outcomes, CodesDetailsAndAnswers) {
  EXPECT_EQ(new_outcome(RequestStatus::done, std::string(65, 'a')).code, "internal_error");
  EXPECT_EQ(new_outcome(RequestStatus::done, "Bad").code, "internal_error");
  EXPECT_EQ(new_outcome(RequestStatus::waiting, "a b").status, RequestStatus::waiting);
  EXPECT_EQ(new_outcome(RequestStatus::done, std::string(64, 'a')).code, std::string(64, 'a'));
  // The literal is split because the "c" after \xA9 would otherwise be read as a further hex
  // digit.
  EXPECT_EQ(clean_detail("a\nb\xC3\xA9" "c\td"), "abcd");
  EXPECT_EQ(clean_detail(std::string(300, 'x')).size(), 200u);
  EXPECT_EQ(refusal_outcome("trust_missing").status, RequestStatus::waiting);
  EXPECT_EQ(refusal_outcome("trust_invalid").status, RequestStatus::refused);
  Outcome o = new_outcome(RequestStatus::waiting, "escrow_needed");
  o.recovery_key = RecoveryKey{RecoveryKey::Kind::bitlocker, "k"};
  EXPECT_EQ(write_json(outcome_to_response(o, "id", false)),
            R"({"code":"escrow_needed","detail":"","recovery_key":{"key":"k","kind":"bitlocker"},"request_id":"id","status":"waiting"})");
  // With the last argument true the recovery key is left out and the other members stay the same.
  EXPECT_EQ(write_json(outcome_to_response(o, "id", true)),
            R"({"code":"escrow_needed","detail":"","request_id":"id","status":"waiting"})");
}

}  // namespace
}  // namespace quelby::it_helper
