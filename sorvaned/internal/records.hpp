// The controller's wire records and the node metadata, with their JSON forms. Times are kept as
// RFC 3339 text, normalised where they are read; time_from_text reads them where a comparison
// needs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sorvaned/internal/error.hpp"
#include "sorvaned/internal/model.hpp"

namespace quelby::sorvaned {

using Time = std::chrono::system_clock::time_point;

std::optional<Time> time_from_text(const std::string& text);
// RFC 3339 in UTC with the fractional seconds that are not zero.
std::string time_text(Time time);
// The RFC 3339 text in the one form the node writes: the fractional seconds that are not zero (up
// to nine digits) and the zone offset it was given in ("Z" for a zero offset); none when the text
// is not such a time.
std::optional<std::string> normalized_time_text(const std::string& text);

struct PeerPath {
  std::string peer_address;
  std::string path;
  std::vector<std::string> relay_ids;
};

struct RuntimeStatus {
  int schema_version = 1;
  std::string sorvane_version;
  std::string nebula_version;
  std::string boot_id;
  bool connected = false;
  bool controller_ready = false;
  std::string path;
  std::string relay_id;
  bool lighthouse_ready = false;
  std::string profile_hash;
  uint64_t profile_generation = 0;
  uint64_t ca_generation = 0;
  std::string last_handshake_at;
  double rtt_ms = 0;
  double packet_loss_percent = 0;
  std::string sanitized_error;
  std::vector<PeerPath> peer_paths;
  std::string reported_at;
};

struct Bundle {
  std::string realm_id, node_id, node_token, mode, role, address;
  std::optional<std::vector<Endpoint>> lighthouses, relays;
  std::string ca_certificate_pem, certificate_pem, certificate_expires_at, fingerprint, profile, profile_hash;
  uint64_t profile_generation = 0;
  uint64_t ca_generation = 0;
};

struct NodeStatus {
  std::string node_id, realm_id, mode, address, role;
  std::optional<std::vector<Endpoint>> lighthouses, relays;
  std::string certificate_expires_at, profile, profile_hash;
  uint64_t profile_generation = 0;
  uint64_t ca_generation = 0;
  std::string ca_trust_bundle_pem;
  bool revoked = false;
  std::optional<RuntimeStatus> runtime_status;
};

struct Metadata {
  int version = 1;
  std::string controller_url, controller_ca, realm_id, node_id, mode, role, address;
  std::optional<std::vector<Endpoint>> lighthouses, relays;
  std::string fingerprint, profile_hash;
  uint64_t profile_generation = 0;
  uint64_t ca_generation = 0;
  std::string certificate_expires_at, installed_at, updated_at;
};

// The one writer of this program's JSON (its files, its answers on standard output and its requests):
// `indent` as nlohmann's dump (-1 compact), `ascii_only` writes every character past ASCII as a \u
// escape. Besides the control characters below 0x20, DEL and the C1 controls (a terminal acts on
// them), the line and paragraph separators (a script's reader ends a line there) and the marks that
// turn the direction of the text around them are written as \u escapes, which every reader reads
// back as the same characters. A byte that is no UTF-8 is written as U+FFFD, as a reader of JSON
// would take it; no value makes the write fail.
std::string json_text(const nlohmann::json& value, int indent = -1, bool ascii_only = false);
std::string json_text(const nlohmann::ordered_json& value, int indent = -1, bool ascii_only = false);

nlohmann::ordered_json endpoint_to_json(const Endpoint& e);
nlohmann::ordered_json runtime_status_to_json(const RuntimeStatus& s);
nlohmann::ordered_json peer_path_to_json(const PeerPath& p);
nlohmann::ordered_json node_status_to_json(const NodeStatus& s);
nlohmann::ordered_json metadata_to_json(const Metadata& m);
nlohmann::ordered_json bundle_to_json(const Bundle& b);

// Decoders: unknown keys skipped, wrong types refused with the reason.
Result<Bundle> bundle_from_json(const nlohmann::json& value);
Result<NodeStatus> node_status_from_json(const nlohmann::json& value);
Result<Metadata> metadata_from_json(const nlohmann::json& value);
Result<RuntimeStatus> runtime_status_from_json(const nlohmann::json& value);

}  // namespace quelby::sorvaned
