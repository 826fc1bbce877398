// Fuzz target for the minisign readers: public keys (the key line or a whole key file), signature
// texts (four lines, or that text in base64) and standard base64. A signature that reads is
// checked against a fixed payload and key, at once and streamed, and both checks must agree; a key
// that reads checks a fixed signature. Invariants: nothing crashes, hangs or leaks; the fixed
// payload's own signature never passes with a changed trusted comment.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/minisign.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "host/foundation/minisign.hpp"

namespace {

using namespace quelby::foundation;

// The key and the payload of the seeds' signatures.
constexpr std::string_view fixed_key = "RWQBAgMEBQYHCAOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4";
constexpr std::string_view fixed_payload = "quelby fuzz payload\n";
constexpr std::string_view fixed_comment = "timestamp:1700000000\tfile:payload\tversion:1.2.3";

using quelby::fuzz::fail;

const MinisignPublicKey& key() {
  static const MinisignPublicKey parsed = [] {
    auto read = parse_minisign_public_key(fixed_key);
    if (!read) fail("the fixed key does not read:", read.error());
    return *read;
  }();
  return parsed;
}

void check_signature(std::string_view input, const MinisignSignature& signature) {
  const bool at_once = verify_minisign(fixed_payload, signature, key()).has_value();
  bool streamed = false;
  if (auto verifier = MinisignStreamVerifier::start(signature, key())) {
    verifier->update(fixed_payload.substr(0, 7));
    verifier->update(fixed_payload.substr(7));
    streamed = verifier->finish().has_value();
  }
  if (at_once != streamed) fail("the streamed check disagrees with the check at once:", input);
  if (at_once && signature.trusted_comment != fixed_comment) fail("a changed trusted comment passed:", input);
}

void run_one(std::string_view input) {
  (void)decode_base64_standard(input);
  if (auto signature = parse_minisign_signature(input)) check_signature(input, *signature);
  if (auto signature = decode_minisign_signature_text(input)) check_signature(input, *signature);
  if (auto other_key = parse_minisign_public_key(input)) {
    // The seeds' signature of the fixed payload, checked with the key that was read.
    static const std::string seed_signature =
        "untrusted comment: signature from minisign secret key\n"
        "RUQBAgMEBQYHCFYGdsSeoE1/SfKKWXl471zKw4qqx1+oppc2MVTYTndFupCeVHT5HDE3Ai0eYlHv7gj8yt5+2LCG+JvPvqLHiAo=\n"
        "trusted comment: timestamp:1700000000\tfile:payload\tversion:1.2.3\n"
        "EyaGx9AN5IrLUzLUmoDzUMCDmL8LX75Ex67NgDhI1IbxxsxfgCAZilzWol1zCO62GlMWlgi2x/HJ3KEVlwQpAg==\n";
    if (auto signature = parse_minisign_signature(seed_signature))
      (void)verify_minisign(fixed_payload, *signature, *other_key);
  }
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
