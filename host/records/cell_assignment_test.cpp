/*
 * Pins how cell assignments and discovery answers are read from JSON, written back, and rebuilt
 * into the canonical text that a signature covers. The tests share one valid assignment document
 * and derive their variants from it, by editing either the parsed value or the raw text. The
 * signing test makes a fresh Ed25519 key, signs the expected text and verifies that signature
 * against text rebuilt from a re-ordered document. The reading tests draw the line between refused
 * and accepted input, and the writing test fixes layout and member order.
 */
#include "host/records/cell_assignment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>

#include "host/records/cell_record_rules.hpp"

namespace quelby::records {
namespace {

using ::testing::HasSubstr;

constexpr const char* kAssignment = R"({
  "type": "cell_assignment", "schema_version": 1, "assignment_id": "asg_1", "customer_id": 77,
  "cell_id": "cell_abc", "generation": 4, "deployment_profile": "host",
  "public_key_thumbprint": "sha256:thumb",
  "routes": [{"kind": "direct", "url": "https://cell.example/a/b", "priority": 10},
             {"kind": {"relay": null}, "url": "wss://relay.example", "priority": 1000}],
  "route_revision": 2, "protocol_min": "0.9", "protocol_max": "1.0.1",
  "capabilities": ["x\u001fy", "relay"], "issued_at": 1700000000, "expires_at": 1700003600,
  "signer_key_id": "k1", "signature": "ed25519:sig"
})";

// Expected bytes for kAssignment: no whitespace between tokens, object keys in byte order, both
// route kinds in string form, the control character escaped again, and no signature member, since
// a signature cannot cover itself. The routes keep their document order.
constexpr const char* kSigningText =
    R"({"assignment_id":"asg_1","capabilities":["x\u001fy","relay"],"cell_id":"cell_abc","customer_id":77,)"
    R"("deployment_profile":"host","expires_at":1700003600,"generation":4,"issued_at":1700000000,)"
    R"("protocol_max":"1.0.1","protocol_min":"0.9","public_key_thumbprint":"sha256:thumb","route_revision":2,)"
    R"("routes":[{"kind":"direct","priority":10,"url":"https://cell.example/a/b"},)"
    R"({"kind":"relay","priority":1000,"url":"wss://relay.example"}],"schema_version":1,"signer_key_id":"k1",)"
    R"("type":"cell_assignment"})";

// A throwaway Ed25519 key pair for the signing side. Each instance generates its own, so no
// expectation can rest on fixed key or signature bytes.
struct TestKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

  TestKey() {
    // Must start as null: EVP_PKEY_keygen allocates a key when it finds null here. The new key is
    // owned by nobody until the reset below hands it to the smart pointer.
    EVP_PKEY* made = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &made);
    key.reset(made);
  }
  std::string public_text() const {
    std::vector<std::uint8_t> pub(32);
    // Goes in as the buffer size and comes back as the number of bytes written; a raw Ed25519
    // public key has 32.
    std::size_t length = pub.size();
    EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length);
    return base64url_encode(pub);
  }
  std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument has to be null and the message goes
    // through the one-shot EVP_DigestSign, not through update calls.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    std::vector<std::uint8_t> sig(64);
    std::size_t length = sig.size();
    EVP_DigestSign(ctx.get(), sig.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return "ed25519:" + base64url_encode(sig);
  }
};

bool verifies(const std::string& public_text, const std::string& signature, const std::string& message) {
  auto pub = base64url_decode(public_text);
  // Skips the 8 characters of "ed25519:". The signature must be at least that long, because substr
  // throws when it starts past the end.
  auto sig = base64url_decode(std::string_view(signature).substr(8));
  if (!pub || !sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), pub->size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  // Only 1 means a match. OpenSSL reports failure as 0 or a negative number, and a negative would
  // pass as true without the comparison.
  return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

TEST(CellAssignmentSigning, RebuildsTheCanonicalTextTheCoordinatorSigned) {
  auto assignment = read_cell_assignment(kAssignment);
  ASSERT_TRUE(assignment) << assignment.error();
  EXPECT_EQ(cell_assignment_signing_text(*assignment), kSigningText);

  TestKey coordinator;
  // Signs the expected constant and not the rebuilt text, so the verification further down also
  // fails if rebuilding drifts from that constant.
  assignment->signature = coordinator.sign(kSigningText);
  // 8 characters of prefix plus 86 of unpadded base64url: 64 bytes are 512 bits, and at 6 bits a
  // character that takes 86.
  EXPECT_EQ(assignment->signature.size(), 8u + 86u);

  // The text that arrives re-ordered, re-spaced and with an unknown member rebuilds the same bytes.
  nlohmann::json received = cell_assignment_to_value(*assignment);
  received["note"] = {{"unknown", true}};
  // The signature goes first and the other members follow in descending key order, the reverse of
  // how nlohmann::json keeps them.
  std::string reordered = "{\"signature\":" + nlohmann::json(assignment->signature).dump();
  // Skipping the signature here matters: it is already in the text, and a repeated member is
  // refused on reading.
  for (auto it = received.rbegin(); it != received.rend(); ++it)
    if (it.key() != "signature") reordered += ",\n  " + nlohmann::json(it.key()).dump() + " : " + it.value().dump();
  reordered += "}";
  auto arrived = read_cell_assignment(reordered);
  ASSERT_TRUE(arrived) << arrived.error();
  EXPECT_TRUE(verifies(coordinator.public_text(), arrived->signature, cell_assignment_signing_text(*arrived)));

  // Applies one change to a copy of the arrived record and verifies the old signature against the
  // text rebuilt from that copy, so false means the changed part is covered by the signature.
  auto changed = [&](auto change) {
    auto copy = *arrived;
    change(copy);
    return verifies(coordinator.public_text(), copy.signature, cell_assignment_signing_text(copy));
  };
  EXPECT_FALSE(changed([](CellAssignment& a) { a.signer_key_id = "k2"; }));
  EXPECT_FALSE(changed([](CellAssignment& a) { a.routes[0].priority = 11; }));
  // Swapping two routes changes no value, only their order, so this shows that the order is signed
  // too.
  EXPECT_FALSE(changed([](CellAssignment& a) { std::swap(a.routes[0], a.routes[1]); }));
  // The control case: a change that alters nothing still verifies, so the refusals above come from
  // the edits and not from the helper.
  EXPECT_TRUE(changed([](CellAssignment& a) { a.signature = a.signature; }));
}

TEST(CellAssignmentReading, ChecksTypesAndWidthsOnly) {
  auto with = [](const std::string& key, const std::string& value) {
    auto doc = nlohmann::json::parse(kAssignment);
    // An empty value removes the member; any other value is parsed as JSON, so a string has to be
    // passed with its own quotes.
    if (value.empty()) doc.erase(key);
    else doc[key] = nlohmann::json::parse(value);
    return doc.dump();
  };
  // Each message is a fragment looked up in the error. Numeric cases sit one step outside the
  // range, such as 65536 for a u16 that ends at 65535. The repeated signature is made by text
  // editing, because a parsed object cannot hold the same key twice; 15 is the length of
  // "signer_key_id" with its quotes.
  const std::pair<std::string, const char*> refusals[] = {
      {with("capabilities", ""), "missing field `capabilities`"},
      {with("signature", "null"), "null"},
      {with("routes", "null"), "null"},
      {with("customer_id", R"("77")"), "u64"},
      {with("schema_version", "65536"), "u16"},
      {with("customer_id", "-1"), "u64"},
      {with("deployment_profile", R"("Host")"), "unknown variant `Host`"},
      {with("deployment_profile", R"("legacy_monolith")"), "unknown variant `legacy_monolith`"},
      {with("deployment_profile", R"({"host":null,"managed":null})"), "CellDeploymentProfile"},
      {with("routes", R"([{"kind":"Direct","url":"https://x","priority":1}])"), "unknown variant `Direct`"},
      {with("routes", R"([{"kind":"direct","url":"https://x"}])"), "missing field `priority`"},
      {with("routes", R"([{"kind":"direct","url":"https://x","priority":65536}])"), "u16"},
      {std::string(kAssignment).replace(std::string(kAssignment).find("\"signer_key_id\""), 15,
                                        "\"signature\": \"x\", \"signer_key_id\""),
       "duplicate field `signature`"},
      {std::string(kAssignment) + "{}", ""},
  };
  for (const auto& [input, message] : refusals) {
    auto assignment = read_cell_assignment(input);
    ASSERT_FALSE(assignment) << input;
    EXPECT_THAT(assignment.error(), HasSubstr(message)) << input;
  }
  // Odd but well-typed content is read without complaint: schema version 2, an ftp address and
  // priority 1001 all pass. Code that uses an assignment cannot take a successful read as proof
  // that its values make sense.
  const std::string accepted[] = {
      with("capabilities", "[]"),
      with("schema_version", "2"),
      with("deployment_profile", R"({"host":null})"),
      with("routes", R"([{"kind":"private","url":"ftp://x","priority":1001}])"),
  };
  for (const auto& input : accepted) EXPECT_TRUE(read_cell_assignment(input)) << input;
}

TEST(CellAssignmentReading, TakesTheArrayFormAndParsedValues) {
  auto object = read_cell_assignment(kAssignment).value();
  nlohmann::json array = nlohmann::json::array();
  // In the array form position replaces name, so this list must follow the record's declaration
  // order; the parsed object alone would yield the keys sorted.
  for (const char* key : {"type", "schema_version", "assignment_id", "customer_id", "cell_id", "generation",
                          "deployment_profile", "public_key_thumbprint", "routes", "route_revision", "protocol_min",
                          "protocol_max", "capabilities", "issued_at", "expires_at", "signer_key_id", "signature"})
    array.push_back(nlohmann::json::parse(kAssignment)[key]);
  EXPECT_EQ(read_cell_assignment(array.dump()).value(), object);
  EXPECT_EQ(cell_assignment_from_value(array).value(), object);
  // One element beyond the 17 members. The array form has no names by which an extra could be
  // ignored, so the length itself is refused.
  array.push_back(1);
  auto longer = cell_assignment_from_value(array);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), "invalid length 18, expected struct CellAssignment with 17 elements");

  EXPECT_EQ(read_route_kind(R"({"direct":null})").value(), RouteKind::direct);
  EXPECT_EQ(route_kind_from_value("private").value(), RouteKind::private_route);
  EXPECT_EQ(route_kind_to_value(RouteKind::relay), "relay");
  EXPECT_FALSE(read_route_kind(R"("Direct")"));
  EXPECT_EQ(read_deployment_profile(R"("enterprise")").value(), CellDeploymentProfile::enterprise);
  EXPECT_EQ(deployment_profile_to_value(CellDeploymentProfile::managed), "managed");
  EXPECT_FALSE(deployment_profile_from_value(nlohmann::json::object()));
  // A route nested in a list may use the array form as well: kind, url, priority.
  auto routes = route_list_from_value(nlohmann::json::parse(R"([["relay","wss://r",3]])"));
  ASSERT_TRUE(routes) << routes.error();
  EXPECT_EQ(routes->at(0), (CellRoute{RouteKind::relay, "wss://r", 3}));
  EXPECT_EQ(cell_route_to_value(routes->at(0)), nlohmann::json::parse(R"({"kind":"relay","priority":3,"url":"wss://r"})"));
  // In the object form an unknown member is skipped, whatever its type.
  EXPECT_EQ(read_cell_route(R"({"kind":"direct","url":"u","priority":1,"x":{}})").value().url, "u");
  // Two elements leave the priority without a value, and a short array is refused, not filled with
  // a default.
  EXPECT_FALSE(cell_route_from_value(nlohmann::json::parse(R"(["relay","wss://r"])")));
}

TEST(CellAssignmentWriting, PrettyInDeclarationOrderAtTheEnclosingLevel) {
  auto assignment = read_cell_assignment(kAssignment).value();
  // An empty list must print as [] on one line, without a break between the brackets.
  assignment.capabilities.clear();
  assignment.routes.resize(1);
  // Level 1 means the record sits inside another object: members are indented by 4 spaces and the
  // closing brace by 2, while the opening brace gets none because it follows the enclosing key.
  EXPECT_EQ(write_cell_assignment(assignment, 1),
            "{\n"
            "    \"type\": \"cell_assignment\",\n"
            "    \"schema_version\": 1,\n"
            "    \"assignment_id\": \"asg_1\",\n"
            "    \"customer_id\": 77,\n"
            "    \"cell_id\": \"cell_abc\",\n"
            "    \"generation\": 4,\n"
            "    \"deployment_profile\": \"host\",\n"
            "    \"public_key_thumbprint\": \"sha256:thumb\",\n"
            "    \"routes\": [\n"
            "      {\n"
            "        \"kind\": \"direct\",\n"
            "        \"url\": \"https://cell.example/a/b\",\n"
            "        \"priority\": 10\n"
            "      }\n"
            "    ],\n"
            "    \"route_revision\": 2,\n"
            "    \"protocol_min\": \"0.9\",\n"
            "    \"protocol_max\": \"1.0.1\",\n"
            "    \"capabilities\": [],\n"
            "    \"issued_at\": 1700000000,\n"
            "    \"expires_at\": 1700003600,\n"
            "    \"signer_key_id\": \"k1\",\n"
            "    \"signature\": \"ed25519:sig\"\n"
            "  }");
  EXPECT_EQ(write_cell_route(assignment.routes[0], 0),
            "{\n  \"kind\": \"direct\",\n  \"url\": \"https://cell.example/a/b\",\n  \"priority\": 10\n}");
}

TEST(CellDiscoveryReading, KeepsKeysAsTextsAndRefusesTrailingValues) {
  // The signing keys are a map, so a repeated name is no error as it is for a record member: k1 is
  // given as "a" and then "c", and the later one stays. The newline at the end is allowed.
  std::string body = std::string(R"({"extra":[1],"signing_keys":{"k1":"a","k0":"b","k1":"c"},"assignment":)") +
                     kAssignment + "}\n";
  auto discovery = read_cell_discovery(body);
  ASSERT_TRUE(discovery) << discovery.error();
  EXPECT_EQ(discovery->signing_keys, (std::map<std::string, std::string>{{"k0", "b"}, {"k1", "c"}}));
  EXPECT_EQ(discovery->assignment.cell_id, "cell_abc");

  auto empty_keys = read_cell_discovery(std::string(R"({"signing_keys":{},"assignment":)") + kAssignment + "}");
  ASSERT_TRUE(empty_keys);
  EXPECT_TRUE(empty_keys->signing_keys.empty());
  // As an array, the assignment comes first and the signing keys second.
  auto as_array = read_cell_discovery(std::string("[") + kAssignment + R"(,{"k":"v"}])");
  ASSERT_TRUE(as_array) << as_array.error();

  // A key value must be a string, a second JSON value after the document is refused, and a fault
  // inside the nested assignment surfaces through the discovery's own error.
  const std::pair<std::string, const char*> refusals[] = {
      {std::string(R"({"signing_keys":{"k1":{"alg":"ed25519"}},"assignment":)") + kAssignment + "}", "string"},
      {std::string(R"({"signing_keys":{}})"), "missing field `assignment`"},
      {std::string(R"({"signing_keys":{},"assignment":)") + kAssignment + "} {}", ""},
      {std::string(R"({"signing_keys":{},"assignment":{}})"), "missing field `type`"},
  };
  for (const auto& [input, message] : refusals) {
    auto refused = read_cell_discovery(input);
    ASSERT_FALSE(refused) << input;
    EXPECT_THAT(refused.error(), HasSubstr(message)) << input;
  }
}

}  // namespace
}  // namespace quelby::records
