/*
 * Tests the acceptance of signed assignments with real Ed25519 keys. The fixture starts from a
 * record that meets every rule, lets a test change it, and signs the result; a test may also alter
 * the discovery after signing. That split separates refusals caused by a rule from those caused by
 * a key or signature that no longer fits. Further tests cover the accepted edges of each limit,
 * arrival in another member order, and the strict base64url decoding.
 */
#include "host/cell/assignment_verification.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "host/cell/cell_setup_for_tests.hpp"
#include "host/records/cell_record_rules.hpp"

namespace quelby::cell {
namespace {

using foundation::CellAssignmentRejection;
using records::CellAssignment;
using records::CellDiscovery;
using records::CellRoute;
using records::RouteKind;

// A fixed time passed as `now`, so no result depends on the machine's clock.
constexpr std::uint64_t kNow = 1'800'000'000;

using Signer = test_support::AssignmentSigner;

class AssignmentVerification : public ::testing::Test {
 protected:
  // Satisfies every contract rule and is valid from ten seconds before kNow until an hour after
  // it, so a single change is enough to cause a refusal. One capability holds a non-ASCII letter,
  // which sends multi-byte UTF-8 through the canonical text as well.
  CellAssignment base() const {
    CellAssignment a;
    a.type = "cell_assignment";
    a.schema_version = 1;
    a.assignment_id = "asg_1";
    a.customer_id = 77;
    a.cell_id = "cell_abc";
    a.generation = 4;
    a.deployment_profile = records::CellDeploymentProfile::host;
    a.public_key_thumbprint = "sha256:thumb";
    a.routes = {CellRoute{RouteKind::direct, "https://cell.example/a", 10}};
    a.route_revision = 2;
    a.protocol_min = "1.0";
    a.protocol_max = "1.0";
    a.capabilities = {"relay", "caf\xc3\xa9/x"};
    a.issued_at = kNow - 10;
    a.expires_at = kNow + 3600;
    a.signer_key_id = "k1";
    return a;
  }
  // The discovery with the assignment signed as it stands (after `change`) by the k1 key.
  CellDiscovery signed_discovery(const std::function<void(CellAssignment&)>& change = {}) const {
    CellDiscovery d;
    d.assignment = base();
    // The change comes before signing, so the signature covers the altered record and any refusal
    // has to come from a rule, not from the signature.
    if (change) change(d.assignment);
    auto bytes = canonical_assignment_bytes(d.assignment);
    d.assignment.signature = signer.sign(bytes.value_or(""));
    // The second key makes the lookup by signer_key_id count: the answer lists more than one key,
    // and only k1 belongs to the signer.
    d.signing_keys = {{"k1", signer.public_text()}, {"unused", other.public_text()}};
    return d;
  }
  Signer signer;
  // Signs nothing in these tests. Only its public key is used, as a listed but unused key or in
  // place of the right one.
  Signer other;
};

TEST_F(AssignmentVerification, AcceptsASignedAssignmentAndHandsItBack) {
  auto d = signed_discovery();
  auto verified = verify_cell_assignment(d, kNow);
  ASSERT_TRUE(verified) << verified.error().code() << " " << verified.error().reason;
  // Equality over the whole discovery shows that acceptance changes nothing in it, the key list
  // included.
  EXPECT_EQ(*verified, d);
}

// Each case breaks one thing and expects the exact kind and reason. The kind depends on the order
// of the checks, so moving a check in verify_cell_assignment can change results here.
TEST_F(AssignmentVerification, RefusalsCarryTheirCodes) {
  using R = CellAssignmentRejection;
  // A case normally fills one of the two hooks and leaves the other empty. `before` gives a
  // correctly signed but unacceptable assignment; `after` spoils a discovery that was acceptable.
  struct Case {
    const char* name;
    // Applied before signing (a signed but unacceptable assignment)...
    std::function<void(CellAssignment&)> before;
    // ... or to the signed discovery.
    std::function<void(CellDiscovery&)> after;
    R kind;
    std::string reason;
  };
  auto route = [](std::string url, std::uint16_t priority = 1) { return CellRoute{RouteKind::relay, std::move(url), priority}; };
  // Some cases sit just past a limit: nine routes, priority 1001, an issue time 61 seconds ahead,
  // expiry exactly at kNow. "1.0.1" is above "1.0" because a proper prefix sorts first. The
  // 44-character key decodes to 33 bytes, one too many. Ending the key in B sets a spare bit. The
  // small-order key encodes the identity point, a 1 followed by 31 zero bytes. The invalid text is
  // put in after signing, since the signing text cannot be built from it.
  const std::vector<Case> cases = {
      {"type", [](auto& a) { a.type = "cell"; }, {}, R::invalid_cell_contract, "unsupported assignment type or schema version"},
      {"schema", [](auto& a) { a.schema_version = 2; }, {}, R::invalid_cell_contract, "unsupported assignment type or schema version"},
      {"customer", [](auto& a) { a.customer_id = 0; }, {}, R::invalid_cell_contract, "customer, generation, and route revision must be positive"},
      {"generation", [](auto& a) { a.generation = 0; }, {}, R::invalid_cell_contract, "customer, generation, and route revision must be positive"},
      {"route revision", [](auto& a) { a.route_revision = 0; }, {}, R::invalid_cell_contract, "customer, generation, and route revision must be positive"},
      {"cell id", [](auto& a) { a.cell_id = "cell-abc"; }, {}, R::invalid_cell_contract, "cell id must start with cell_"},
      {"thumbprint", [](auto& a) { a.public_key_thumbprint = "SHA256:x"; }, {}, R::invalid_cell_contract, "public key thumbprint must start with sha256:"},
      {"no routes", [](auto& a) { a.routes.clear(); }, {}, R::invalid_cell_contract, "assignment must contain one through eight routes"},
      {"nine routes", [&](auto& a) { a.routes.assign(9, route("https://r.example")); }, {}, R::invalid_cell_contract, "assignment must contain one through eight routes"},
      {"expiry order", [](auto& a) { a.expires_at = a.issued_at; }, {}, R::invalid_cell_contract, "assignment expiry must follow issue time"},
      {"query", [&](auto& a) { a.routes = {route("https://r.example/?")}; }, {}, R::invalid_cell_contract, "route must use HTTP(S)/WS(S) and a bounded priority"},
      {"fragment", [&](auto& a) { a.routes = {route("https://r.example/#x")}; }, {}, R::invalid_cell_contract, "route must use HTTP(S)/WS(S) and a bounded priority"},
      {"user", [&](auto& a) { a.routes = {route("https://u@r.example/")}; }, {}, R::invalid_cell_contract, "route must use HTTP(S)/WS(S) and a bounded priority"},
      {"password", [&](auto& a) { a.routes = {route("https://:p@r.example/")}; }, {}, R::invalid_cell_contract, "route must use HTTP(S)/WS(S) and a bounded priority"},
      {"scheme", [&](auto& a) { a.routes = {route("ftp://r.example/")}; }, {}, R::invalid_cell_contract, "route must use HTTP(S)/WS(S) and a bounded priority"},
      {"relative", [&](auto& a) { a.routes = {route("/cell")}; }, {}, R::invalid_cell_contract, "route must use HTTP(S)/WS(S) and a bounded priority"},
      {"priority", [&](auto& a) { a.routes = {route("https://r.example", 1001)}; }, {}, R::invalid_cell_contract, "route must use HTTP(S)/WS(S) and a bounded priority"},
      {"not yet valid", [](auto& a) { a.issued_at = kNow + 61; a.expires_at = kNow + 7200; }, {}, R::cell_assignment_not_yet_valid, ""},
      {"expired", [](auto& a) { a.expires_at = kNow; }, {}, R::expired_cell_assignment, ""},
      {"protocol max", [](auto& a) { a.protocol_max = "0.9"; a.protocol_min = "0.1"; }, {}, R::invalid_cell_contract, "Cell protocol 1.0 is not supported by the assignment"},
      {"protocol min", [](auto& a) { a.protocol_min = "1.0.1"; a.protocol_max = "2.0"; }, {}, R::invalid_cell_contract, "Cell protocol 1.0 is not supported by the assignment"},
      {"unknown key", [](auto& a) { a.signer_key_id = "k9"; }, {}, R::unknown_cell_signing_key, ""},
      {"padded key", {}, [](auto& d) { d.signing_keys["k1"] += "="; }, R::invalid_cell_signing_key, ""},
      {"44-char key", {}, [](auto& d) { d.signing_keys["k1"] += "A"; }, R::invalid_cell_signing_key, ""},
      {"non-canonical key bits", {}, [](auto& d) { d.signing_keys["k1"].back() = 'B'; }, R::invalid_cell_signing_key, ""},
      {"small-order key", {}, [](auto& d) { std::vector<std::uint8_t> id(32, 0); id[0] = 1; d.signing_keys["k1"] = records::base64url_encode(id); }, R::invalid_cell_signing_key, ""},
      {"upper-case prefix", {}, [](auto& d) { d.assignment.signature.replace(0, 7, "ED25519"); }, R::invalid_cell_signature, ""},
      {"short signature", {}, [](auto& d) { d.assignment.signature = "ed25519"; }, R::invalid_cell_signature, ""},
      {"padded signature", {}, [](auto& d) { d.assignment.signature += "=="; }, R::invalid_cell_signature, ""},
      {"other signer", {}, [&](auto& d) { d.signing_keys["k1"] = other.public_text(); }, R::invalid_cell_signature, ""},
      {"changed field", {}, [](auto& d) { d.assignment.route_revision += 1; }, R::invalid_cell_signature, ""},
      {"changed capability", {}, [](auto& d) { d.assignment.capabilities.push_back("x"); }, R::invalid_cell_signature, ""},
      {"invalid text", {}, [](auto& d) { d.assignment.assignment_id = "\xff"; }, R::invalid_cell_contract, "assignment cannot be canonicalized"},
  };
  for (const auto& c : cases) {
    auto d = signed_discovery(c.before);
    // Calling an empty std::function throws, so the hook is tested first; signed_discovery does
    // the same with the other one.
    if (c.after) c.after(d);
    auto verified = verify_cell_assignment(d, kNow);
    // Must stop the test on an unexpected acceptance, because reading error() from a result that
    // holds a value is undefined.
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().kind, c.kind) << c.name << ": " << verified.error().code();
    EXPECT_EQ(verified.error().reason, c.reason) << c.name;
  }
}

// The accepting side of the limits: each change here is the furthest value still allowed, or a
// variation that must not matter. "10" passes as a protocol maximum because the comparison goes by
// bytes: after the equal 1, the character 0 sorts above the dot. The route's kind is not compared
// with its scheme, so a relay route may use http.
TEST_F(AssignmentVerification, WindowsAndLimitsAtTheirEdges) {
  auto route = [](std::string url, std::uint16_t priority = 1) { return CellRoute{RouteKind::direct, std::move(url), priority}; };
  const std::vector<std::pair<const char*, std::function<void(CellAssignment&)>>> accepted = {
      {"issued a minute ahead", [](auto& a) { a.issued_at = kNow + 60; }},
      {"expires a second later", [](auto& a) { a.expires_at = kNow + 1; }},
      {"older protocol floor", [](auto& a) { a.protocol_min = "0.9"; }},
      {"protocol max 10", [](auto& a) { a.protocol_max = "10"; }},
      {"eight routes", [&](auto& a) { a.routes.assign(8, route("wss://r.example/x")); }},
      {"priority 1000", [&](auto& a) { a.routes = {route("http://10.0.0.1:8080/", 1000)}; }},
      {"upper-case scheme", [&](auto& a) { a.routes = {route("HTTPS://r.example")}; }},
      {"kind not matched with scheme", [&](auto& a) { a.routes = {CellRoute{RouteKind::relay, "http://r.example", 5}}; }},
  };
  for (const auto& [name, change] : accepted) {
    auto verified = verify_cell_assignment(signed_discovery(change), kNow);
    EXPECT_TRUE(verified) << name << ": " << (verified ? "" : std::string(verified.error().code()) + " " + verified.error().reason);
  }
  // A clock near the top of the range does not wrap the skew allowance.
  auto late = signed_discovery([](auto& a) { a.issued_at = std::numeric_limits<std::uint64_t>::max() - 5; a.expires_at = std::numeric_limits<std::uint64_t>::max(); });
  // now is 10 below the maximum, so the latest allowed issue time is capped at the maximum itself.
  // The issue time, 5 below it, then passes, and the expiry at the maximum is still later than
  // now.
  EXPECT_TRUE(verify_cell_assignment(late, std::numeric_limits<std::uint64_t>::max() - 10));
}

// Sends the signed record through JSON text with its members reversed and extra white space
// between them, then verifies it with the original signature.
TEST_F(AssignmentVerification, ReceivedMemberOrderDoesNotMatter) {
  auto d = signed_discovery();
  nlohmann::json value = records::cell_assignment_to_value(d.assignment);
  std::string reordered = "{";
  // nlohmann::json keeps object members sorted by key, so walking backwards gives the opposite of
  // the signed order.
  for (auto it = value.rbegin(); it != value.rend(); ++it) {
    // Past the opening brace the text is longer than one character, so the separator is written
    // before every member but the first.
    if (reordered.size() > 1) reordered += ",\n ";
    reordered += nlohmann::json(it.key()).dump() + ": " + it.value().dump();
  }
  reordered += "}";
  auto arrived = records::read_cell_assignment(reordered);
  ASSERT_TRUE(arrived) << arrived.error();
  // Only the assignment is replaced; the keys stay. Verification succeeds because the canonical
  // text is built anew from the parsed fields.
  d.assignment = *arrived;
  EXPECT_TRUE(verify_cell_assignment(d, kNow));
}

TEST(AssignmentKeyDecoding, OnlyTheCanonicalUnpaddedForm) {
  std::vector<std::uint8_t> bytes(32, 0xab);
  // 32 bytes are 256 bits: 42 characters carry 252 of them, and the 43rd holds the last four plus
  // two zero bits.
  const std::string text = records::base64url_encode(bytes);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(decode_public_key_b64(text).value_or(std::vector<std::uint8_t>{}), bytes);
  EXPECT_FALSE(decode_public_key_b64(text + "="));
  // The last byte 0xab ends in the bits 1011, so the proper last character is 101100, which is 44
  // or "s". The "t" is 45, the same four data bits with a spare bit set.
  EXPECT_FALSE(decode_public_key_b64(text.substr(0, 42) + "t"));  // spare bits set
  EXPECT_FALSE(decode_public_key_b64(text.substr(0, 42) + "+"));  // standard alphabet
  // The text is valid base64url, but 32 bytes are not the 64 a signature needs.
  EXPECT_FALSE(decode_signature_b64(text));
  std::vector<std::uint8_t> sig(64, 0x01);
  // 64 bytes are 512 bits, which take 86 characters and leave four spare bits.
  EXPECT_EQ(records::base64url_encode(sig).size(), 86u);
  EXPECT_TRUE(decode_signature_b64(records::base64url_encode(sig)));
}

}  // namespace
}  // namespace quelby::cell
