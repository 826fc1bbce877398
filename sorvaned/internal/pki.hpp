// The overlay mesh engine's certificates (its v1 format: a protobuf record in PEM) and keys:
// decoding, fingerprints, signature and key checks, the node key pair, and the identity check
// that proves a node certificate, its key and its CA belong together.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvaned/internal/error.hpp"
#include "sorvaned/internal/model.hpp"

namespace quelby::sorvaned {

inline constexpr uint32_t curve_25519 = 0;
inline constexpr uint32_t curve_p256 = 1;

struct CertificateDetails {
  std::string name;
  std::vector<IpPrefix> ips;
  std::vector<IpPrefix> subnets;
  std::vector<std::string> groups;
  int64_t not_before = 0;  // Unix seconds
  int64_t not_after = 0;
  std::string public_key;  // raw bytes
  bool is_ca = false;
  std::string issuer;  // raw bytes (the issuing CA's fingerprint)
  uint32_t curve = curve_25519;
};

struct Certificate {
  CertificateDetails details;
  std::string signature;

  // Lower-case hexadecimal SHA-256 of the encoded certificate.
  std::string fingerprint() const;
  std::string issuer_hex() const;
  bool check_signature(std::string_view ca_public_key) const;
  // Whether the private key (of the curve) belongs to this certificate's public key.
  Status verify_private_key(uint32_t curve, std::string_view private_key) const;
  std::chrono::system_clock::time_point expires_at() const;
};

// The encoded details and certificate, as the engine encodes them (fingerprint and signature are
// over these bytes).
std::string encode_details(const CertificateDetails& details);
std::string encode_certificate(const Certificate& certificate);
Result<Certificate> decode_certificate(std::string_view bytes);

struct PemBlock {
  std::string type;
  std::string bytes;
};
// Every block of a PEM text, read as strictly as the checks need: nothing but white space around
// and between blocks, BEGIN and END lines at line starts with matching types, no headers or blank
// lines inside a block, and a body in canonical base64. Whatever this cannot account for is
// refused, never skipped, so no other reader can find a block here that the checks did not see.
Result<std::vector<PemBlock>> read_pem_blocks(std::string_view text);
std::string encode_pem(std::string_view type, std::string_view bytes);

// The certificates of a PEM text (at least one, nothing but certificates); the one certificate of
// a text that must hold exactly one.
Result<std::vector<Certificate>> parse_certificates_pem(std::string_view text);
Result<Certificate> parse_certificate_pem(std::string_view text);
// The certificates encoded anew: what is installed is what was checked, byte for byte.
std::string certificates_pem(const std::vector<Certificate>& certificates);
Result<std::string> canonical_certificates_pem(std::string_view text);

struct PrivateKey {
  std::string bytes;
  uint32_t curve = curve_25519;
};
Result<PrivateKey> parse_private_key_pem(std::string_view text);

struct NodeKey {
  std::string public_pem;
  std::string private_pem;
};
Result<NodeKey> new_node_key();
// The public key PEM of an X25519 node key.
Result<std::string> public_key_pem(std::string_view private_key_pem);

Status verify_identity(std::string_view ca_pem, std::string_view certificate_pem, std::string_view key_pem);

}  // namespace quelby::sorvaned
