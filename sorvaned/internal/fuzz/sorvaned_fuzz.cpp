// Fuzz target for the daemon's readers of outside input other than the profile (profile_fuzz.cpp):
// the engine certificate decoder (PEM and raw), the private key reader, the controller answer
// records, time texts and the engine console's host list. Invariants: nothing crashes, hangs or
// leaks; a decoded certificate encodes to bytes that decode to the same certificate, and PEM the
// strict reader takes, encoded anew, reads back the same.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/sorvaned.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "sorvaned/internal/dataplane.hpp"
#include "sorvaned/internal/pki.hpp"
#include "sorvaned/internal/records.hpp"

namespace {

using namespace quelby::sorvaned;

void run_one(std::string_view input) {
  const std::string data(input);
  if (auto cert = decode_certificate(data)) {
    auto again = decode_certificate(encode_certificate(*cert));
    if (!again || encode_certificate(*again) != encode_certificate(*cert)) std::abort();
    (void)cert->fingerprint();
  }
  (void)parse_certificate_pem(data);
  (void)parse_private_key_pem(data);
  // What the strict reader takes, encoded anew, reads back as the same certificates.
  if (auto certificates = parse_certificates_pem(data)) {
    std::string encoded = certificates_pem(*certificates);
    auto again = parse_certificates_pem(encoded);
    if (!again || certificates_pem(*again) != encoded) std::abort();
  }
  if (auto blocks = read_pem_blocks(data)) {
    std::string encoded;
    for (const auto& block : *blocks) encoded += encode_pem(block.type, block.bytes);
    auto again = read_pem_blocks(encoded);
    if (!again || again->size() != blocks->size()) std::abort();
  }
  auto value = nlohmann::json::parse(data, nullptr, false);
  if (!value.is_discarded()) {
    (void)bundle_from_json(value);
    (void)node_status_from_json(value);
    (void)metadata_from_json(value);
  }
  (void)time_from_text(data);
  (void)parse_hostmap(data);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
