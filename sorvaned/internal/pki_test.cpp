#include "sorvaned/internal/pki.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/machine_root_fixture.hpp"
#include "sorvaned/internal/records.hpp"
#include "testing/sorvane_controller.hpp"

namespace quelby::sorvaned {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

class Pki : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir("sorvane-pki"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Pki, DecoderMatchesTheEnginesOwnPrint) {
  auto realm = testing::NebulaRealm::create(dir_ / "realm", "10.42.0.0/16");
  auto [pub, key] = realm.keygen();
  std::string pem = realm.sign("node one", "10.42.0.7/16", pub, "24h", {"role:host", "ops"});
  std::ofstream(dir_ / "node.crt") << pem;
  for (const auto& [path, text] : {std::pair{dir_ / "node.crt", pem}, std::pair{realm.dir / "ca.crt", realm.ca_pem}}) {
    json printed = json::parse(testing::run_tool({"/usr/bin/nebula-cert", "print", "-json", "-path", path.string()}));
    auto parsed = parse_certificate_pem(text);
    ASSERT_TRUE(parsed) << parsed.error().text;
    const auto& c = *parsed;
    const auto& d = printed["details"];
    EXPECT_EQ(c.fingerprint(), printed["fingerprint"]);
    EXPECT_EQ(c.details.name, d["name"]);
    EXPECT_EQ(c.details.is_ca, d["isCa"]);
    EXPECT_EQ(c.issuer_hex(), d["issuer"]);
    std::vector<std::string> ips;
    for (const auto& ip : c.details.ips) ips.push_back(ip.text());
    EXPECT_EQ(json(ips), d["ips"]);
    EXPECT_EQ(json(c.details.groups), d["groups"]);
    EXPECT_EQ(time_text(Time(std::chrono::seconds(c.details.not_after))), d["notAfter"]);
  }
  auto ca = parse_certificate_pem(realm.ca_pem);
  auto node = parse_certificate_pem(pem);
  EXPECT_TRUE(node->check_signature(ca->details.public_key));
  EXPECT_TRUE(verify_identity(realm.ca_pem, pem, key));
}

TEST_F(Pki, IdentityChecks) {
  auto realm = testing::NebulaRealm::create(dir_ / "realm", "10.42.0.0/16");
  auto other = testing::NebulaRealm::create(dir_ / "other", "10.42.0.0/16", "other");
  auto made = new_node_key();
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->public_pem.starts_with("-----BEGIN NEBULA X25519 PUBLIC KEY-----\n"));
  std::string pem = realm.sign("n", "10.42.0.9/16", made->public_pem);
  EXPECT_TRUE(verify_identity(realm.ca_pem, pem, made->private_pem));

  auto [unused_pub, foreign_key] = realm.keygen();
  struct Case {
    std::string ca, cert, key, error;
  };
  const Case cases[] = {
      {"", pem, made->private_pem, "parse CA certificate: "},
      {realm.ca_pem, "junk", made->private_pem, "parse node certificate: "},
      {realm.ca_pem, pem, "junk", "parse node private key: "},
      {other.ca_pem + realm.ca_pem, pem, made->private_pem, "node certificate was signed by a different CA"},
      {realm.ca_pem, pem, foreign_key, "node certificate and private key do not match: "},
      {realm.ca_pem, realm.ca_pem, made->private_pem, "node certificate has no issuer"},
  };
  for (const auto& c : cases) {
    auto r = verify_identity(c.ca, c.cert, c.key);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
  }
  // A flipped signature byte no longer verifies.
  auto parsed = parse_certificate_pem(pem);
  parsed->signature[0] ^= 1;
  std::string forged = encode_pem("NEBULA CERTIFICATE", encode_certificate(*parsed));
  auto r = verify_identity(realm.ca_pem, forged, made->private_pem);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "node certificate signature is invalid");
}

TEST(PkiDecoder, TruncatedAndHostileBytesAreRefused) {
  for (std::string bytes : {std::string("\x0a\xff\xff\xff\xff\x0f", 6), std::string("\x0a\x02\x12\x01", 4),
                            std::string("\x12\x00", 2), std::string("\x0a\x03\x12\x01\x05", 5), std::string()}) {
    EXPECT_FALSE(decode_certificate(bytes)) << bytes.size();
  }
}

// Every byte of a PEM text is accounted for: a block hidden where another reader would find it
// is refused, never skipped.
TEST_F(Pki, PemIsReadStrictly) {
  auto realm = testing::NebulaRealm::create(dir_ / "realm", "10.42.0.0/16");
  auto other = testing::NebulaRealm::create(dir_ / "other", "10.43.0.0/16", "other");
  const std::string& ca = realm.ca_pem;
  auto body = [](const std::string& pem) {
    auto start = pem.find('\n') + 1;
    return pem.substr(start, pem.find("-----END") - start);
  };
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"Comment: x\n\n" + other.ca_pem + ca, "PEM text holds something other than blocks (line 1)"},
      {"-----BEGIN NEBULA CERTIFICATE-----\nComment: x\n\n" + body(other.ca_pem) + "-----END NEBULA CERTIFICATE-----\n" + ca,
       "PEM block holds headers or text that is not base64 (line 2)"},
      {"-----BEGIN NEBULA CERTIFICATE-----\n\n" + body(ca) + "-----END NEBULA CERTIFICATE-----\n",
       "PEM block holds a blank line or headers (line 2)"},
      {"-----BEGIN NEBULA CERTIFICATE-----\n!!!!\n-----END NEBULA CERTIFICATE-----\n" + ca,
       "PEM block holds headers or text that is not base64 (line 2)"},
      {"-----BEGIN NEBULA CERTIFICATE-----\nAAA=AAAA\n-----END NEBULA CERTIFICATE-----\n" + ca,
       "PEM block NEBULA CERTIFICATE does not decode (line 3)"},
      {"-----BEGIN NEBULA CERTIFICATE-----\nAB==\n-----END NEBULA CERTIFICATE-----\n", "PEM block NEBULA CERTIFICATE does not decode"},
      {"x -----BEGIN NEBULA CERTIFICATE-----\n" + body(ca) + "-----END NEBULA CERTIFICATE-----\n",
       "PEM BEGIN line does not start a line (line 1)"},
      {ca + "between\n" + other.ca_pem, "PEM text holds something other than blocks"},
      {ca + "trailing", "PEM text holds something other than blocks"},
      {"-----BEGIN NEBULA CERTIFICATE-----\n" + body(ca) + "-----END NEBULA CERTIFICATE----- x\n",
       "PEM END line does not match its BEGIN"},
      {"-----BEGIN NEBULA CERTIFICATE-----\n" + body(ca) + "-----END OTHER-----\n", "PEM END line does not match its BEGIN"},
      {"-----BEGIN NEBULA CERTIFICATE-----\n" + body(ca), "PEM block NEBULA CERTIFICATE has no END line"},
      {"", "input did not contain a valid PEM encoded block"},
      {" \n\t\n", "input did not contain a valid PEM encoded block"},
  };
  for (const auto& c : cases) {
    auto r = parse_certificates_pem(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.error << " <- " << r.error().text;
  }
  // White space around and between blocks, CRLF line ends and trailing blanks are the PEM form.
  std::string crlf;
  for (char ch : ca) crlf += ch == '\n' ? std::string(" \r\n") : std::string(1, ch);
  auto two = parse_certificates_pem("\n  \n" + crlf + "\n\t\n" + other.ca_pem + "\n");
  ASSERT_TRUE(two) << two.error().text;
  EXPECT_EQ(two->size(), 2u);
  // Where one certificate is expected, a second is refused.
  auto one = parse_certificate_pem(ca + other.ca_pem);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text, "PEM text holds more than the one certificate expected");
  auto [pub, key] = realm.keygen();
  auto keys = parse_private_key_pem(key + key);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text, "PEM text holds more than the one key expected");
  ASSERT_TRUE(parse_private_key_pem(key));
  EXPECT_EQ(*public_key_pem(key), pub);
  // Re-encoding gives the engine's own bytes back.
  EXPECT_EQ(*canonical_certificates_pem(crlf + other.ca_pem), ca + other.ca_pem);
}

}  // namespace
}  // namespace quelby::sorvaned
