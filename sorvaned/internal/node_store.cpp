#include "sorvaned/internal/node_store.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <set>
#include <vector>

#include "platform/files.hpp"
#include "platform/hex.hpp"
#include "sorvaned/internal/pki.hpp"
#include "sorvaned/internal/profile.hpp"
#include "sorvaned/internal/securefile.hpp"

namespace quelby::sorvaned {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Node files are small; anything larger is not one of ours.
constexpr size_t max_node_file_bytes = 4 << 20;

Result<std::string> read_capped(const fs::path& path) {
  auto bytes = platform::read_file_capped(path, max_node_file_bytes, platform::Links::refuse);
  if (!bytes) return fail(bytes.error().text());
  return *bytes;
}

bool is_missing(const Error& e) { return e.text.find("(os error 2)") != std::string::npos; }

std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// The role and the endpoints a controller record names, lighthouses first, each list in order.
Status validate_membership(const std::string& role, const std::optional<std::vector<Endpoint>>& lighthouses,
                           const std::optional<std::vector<Endpoint>>& relays) {
  if (auto r = validate_role(role); !r) return fail(wrap("controller returned an invalid role", r.error()));
  for (const auto* list : {&lighthouses, &relays}) {
    if (!*list) continue;
    for (const auto& e : **list) {
      if (auto r = validate_endpoint(e); !r) return fail(wrap("controller returned an invalid endpoint", r.error()));
    }
  }
  return {};
}

Status validate_bundle(const Bundle& b) {
  if (b.realm_id.empty() || b.node_id.empty() || b.address.empty()) return fail("controller returned an incomplete node bundle");
  if (profile_hash(b.profile) != b.profile_hash) return fail("controller profile hash does not match profile content");
  if (b.certificate_expires_at.empty() || !time_from_text(b.certificate_expires_at)) {
    return fail("controller returned a certificate without an expiry");
  }
  if (b.profile_generation == 0 || b.ca_generation == 0) return fail("controller returned invalid profile or CA generations");
  return validate_membership(b.role, b.lighthouses, b.relays);
}

Result<IpPrefix> certificate_network(std::string_view pem) {
  auto parsed = parse_certificate_pem(pem);
  if (!parsed) return fail(wrap("parse node certificate", parsed.error()));
  const auto& d = parsed->first.details;
  if (d.ips.size() != 1 || !d.subnets.empty()) return fail("node certificate must carry exactly one overlay network");
  return d.ips[0];
}

Result<IpPrefix> installed_network(const fs::path& dir) {
  auto pem = read_capped(dir / node_file::certificate);
  if (!pem) return fail(wrap("read installed node certificate", pem.error()));
  return certificate_network(*pem);
}

Result<std::set<std::string>> trust_bundle_fingerprints(std::string_view bundle, const IpPrefix& realm) {
  std::set<std::string> prints;
  std::string text = trim(bundle);
  std::string_view rest = text;
  while (!trim(rest).empty()) {
    auto parsed = parse_certificate_pem(rest);
    if (!parsed) return fail(wrap("parse CA trust bundle", parsed.error()));
    const auto& d = parsed->first.details;
    if (!d.is_ca) return fail("CA trust bundle contains a non-CA certificate");
    if (d.ips.empty()) return fail("CA trust bundle contains an unconstrained CA");
    for (const auto& network : d.ips) {
      if (network.length < realm.length || !realm.contains(network.address)) {
        return fail("CA trust bundle contains a CA outside the realm network");
      }
    }
    prints.insert(parsed->first.fingerprint());
    rest = parsed->second;
  }
  if (prints.empty()) return fail("CA trust bundle is empty");
  return prints;
}

Status validate_bundle_content(const Bundle& b, const IpPrefix& network) {
  if (b.address != network.address.text()) return fail("controller bundle address does not match the node certificate");
  IpPrefix realm = network.masked();
  if (auto r = validate_profile(b.profile, realm.text()); !r) return r;
  if (auto r = trust_bundle_fingerprints(b.ca_certificate_pem, realm); !r) return fail(r.error());
  return {};
}

Status validate_trust_continuity(const fs::path& dir, std::string_view bundle, const IpPrefix& realm) {
  auto fresh = trust_bundle_fingerprints(bundle, realm);
  if (!fresh) return fail(fresh.error());
  auto installed = read_capped(dir / node_file::ca);
  if (!installed) {
    if (is_missing(installed.error())) return {};
    return fail(wrap("read installed CA trust bundle", installed.error()));
  }
  if (trim(*installed).empty()) return {};
  auto old = trust_bundle_fingerprints(*installed, realm);
  if (!old) return fail(wrap("installed CA trust bundle", old.error()));
  for (const auto& print : *fresh) {
    if (old->contains(print)) return {};
  }
  return fail("new CA trust bundle shares no CA with the installed one");
}

Status write_metadata(const fs::path& dir, const Metadata& m, bool exclusive) {
  std::string text = metadata_to_json(m).dump(2) + "\n";
  fs::path path = dir / node_file::metadata;
  return exclusive ? write_exclusive(path, text, private_mode) : write_atomic(path, text, private_mode);
}

std::string now_text(Time now) { return time_text(now); }

}  // namespace

std::string profile_hash(std::string_view profile) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(profile.data()), profile.size(), digest);
  return platform::to_hex(digest);
}

Status preflight_enrollment(const fs::path& dir, bool with_controller_ca) {
  if (auto r = ensure_private_directory(dir); !r) return fail(wrap("create node state directory", r.error()));
  std::vector<const char*> names = {node_file::ca, node_file::certificate, node_file::key, node_file::profile,
                                    node_file::token, node_file::metadata};
  if (with_controller_ca) names.push_back(node_file::controller_ca);
  for (const char* name : names) {
    fs::path path = dir / name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return fail("refusing to overwrite existing node file " + path.string());
    if (errno != ENOENT) return fail("inspect node file " + path.string() + ": " + platform::last_os_error().text());
  }
  return {};
}

Result<Metadata> install_enrollment(const fs::path& dir, const std::string& controller_url, std::string_view controller_ca,
                                    std::string_view private_key_pem, const Bundle& b, Time now) {
  if (b.node_token.empty()) return fail("enrollment bundle did not contain a node token");
  if (auto r = validate_bundle(b); !r) return fail(r.error());
  if (auto r = verify_identity(b.ca_certificate_pem, b.certificate_pem, private_key_pem); !r) return fail(r.error());
  auto network = certificate_network(b.certificate_pem);
  if (!network) return fail(network.error());
  if (auto r = validate_bundle_content(b, *network); !r) return fail(r.error());
  if (auto r = preflight_enrollment(dir, !controller_ca.empty()); !r) return fail(r.error());
  std::vector<fs::path> written;
  auto roll_back = [&](const Error& e) {
    std::error_code ec;
    for (const auto& path : written) fs::remove(path, ec);
    return fail(e);
  };
  auto put = [&](const char* name, std::string_view bytes) -> Status {
    fs::path path = dir / name;
    auto r = write_exclusive(path, bytes, private_mode);
    if (r) written.push_back(path);
    return r;
  };
  if (!controller_ca.empty()) {
    if (auto r = put(node_file::controller_ca, controller_ca); !r) return roll_back(r.error());
  }
  std::string token_line = b.node_token + "\n";
  const std::pair<const char*, std::string_view> files[] = {{node_file::ca, b.ca_certificate_pem},
                                                            {node_file::certificate, b.certificate_pem},
                                                            {node_file::key, private_key_pem},
                                                            {node_file::profile, b.profile},
                                                            {node_file::token, token_line}};
  for (const auto& [name, bytes] : files) {
    if (auto r = put(name, bytes); !r) return roll_back(r.error());
  }
  Metadata m;
  m.controller_url = controller_url;
  m.controller_ca = controller_ca.empty() ? "" : node_file::controller_ca;
  m.realm_id = b.realm_id;
  m.node_id = b.node_id;
  m.mode = b.mode;
  m.role = b.role;
  m.address = b.address;
  m.lighthouses = b.lighthouses;
  m.relays = b.relays;
  m.fingerprint = b.fingerprint;
  m.profile_hash = b.profile_hash;
  m.profile_generation = b.profile_generation;
  m.ca_generation = b.ca_generation;
  m.certificate_expires_at = b.certificate_expires_at;
  m.installed_at = m.updated_at = now_text(now);
  if (auto r = write_metadata(dir, m, true); !r) return roll_back(r.error());
  return m;
}

Result<Metadata> load_metadata(const fs::path& dir) {
  auto bytes = read_capped(dir / node_file::metadata);
  if (!bytes) return fail(wrap("read node metadata", bytes.error()));
  json value = json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return fail("decode node metadata: invalid JSON");
  auto m = metadata_from_json(value);
  if (!m) return fail(wrap("decode node metadata", m.error()));
  if (m->version != 1 || m->node_id.empty() || m->controller_url.empty()) {
    return fail("node metadata is incomplete or unsupported");
  }
  return m;
}

Result<std::string> load_node_token(const fs::path& dir) { return load_token(dir / node_file::token); }

Result<bool> installed_certificate_expired(const fs::path& dir, Time now) {
  auto pem = read_capped(dir / node_file::certificate);
  if (!pem) return fail(wrap("read installed node certificate", pem.error()));
  auto parsed = parse_certificate_pem(*pem);
  if (!parsed) return fail(wrap("parse installed node certificate", parsed.error()));
  return !(now < parsed->first.expires_at());
}

Result<Metadata> install_renewal(const fs::path& dir, Time now, const Bundle& b) {
  auto m = load_metadata(dir);
  if (!m) return m;
  if (b.realm_id != m->realm_id || b.node_id != m->node_id) {
    return fail("renewal bundle identity does not match the installed node");
  }
  if (auto r = validate_bundle(b); !r) return fail(r.error());
  auto key = read_capped(dir / node_file::key);
  if (!key) return fail(wrap("read node private key", key.error()));
  if (auto r = verify_identity(b.ca_certificate_pem, b.certificate_pem, *key); !r) return fail(r.error());
  auto old_network = installed_network(dir);
  if (!old_network) return fail(old_network.error());
  auto new_network = certificate_network(b.certificate_pem);
  if (!new_network) return fail(new_network.error());
  if (!(*old_network == *new_network)) return fail("renewed certificate changes the node's overlay address");
  if (auto r = validate_bundle_content(b, *new_network); !r) return fail(r.error());
  auto expired = installed_certificate_expired(dir, now);
  if (!expired) return fail(expired.error());
  IpPrefix realm = new_network->masked();
  if (!*expired) {
    if (auto r = validate_trust_continuity(dir, b.ca_certificate_pem, realm); !r) return fail(r.error());
  } else if (auto r = trust_bundle_fingerprints(b.ca_certificate_pem, realm); !r) {
    return fail(r.error());
  }
  for (const auto& [name, bytes] : {std::pair<const char*, std::string_view>{node_file::ca, b.ca_certificate_pem},
                                    {node_file::certificate, b.certificate_pem},
                                    {node_file::profile, b.profile}}) {
    if (auto r = write_atomic(dir / name, bytes, private_mode); !r) return fail(r.error());
  }
  m->mode = b.mode;
  m->role = b.role;
  m->address = b.address;
  m->lighthouses = b.lighthouses;
  m->relays = b.relays;
  m->fingerprint = b.fingerprint;
  m->profile_hash = b.profile_hash;
  m->profile_generation = b.profile_generation;
  m->ca_generation = b.ca_generation;
  m->certificate_expires_at = b.certificate_expires_at;
  m->updated_at = now_text(now);
  if (auto r = write_metadata(dir, *m, false); !r) return fail(r.error());
  return m;
}

Result<Metadata> install_profile_bundle(const fs::path& dir, std::string_view profile, const std::string& hash,
                                        std::string_view trust_bundle, uint64_t profile_generation,
                                        uint64_t ca_generation, Time now) {
  auto m = load_metadata(dir);
  if (!m) return m;
  if (profile_hash(profile) != hash) return fail("profile hash does not match controller metadata");
  auto network = installed_network(dir);
  if (!network) return fail(network.error());
  IpPrefix realm = network->masked();
  if (auto r = validate_profile(profile, realm.text()); !r) return fail(r.error());
  if (!trust_bundle.empty()) {
    if (auto r = validate_trust_continuity(dir, trust_bundle, realm); !r) return fail(r.error());
  }
  if (auto r = write_atomic(dir / node_file::profile, profile, private_mode); !r) return fail(r.error());
  if (!trust_bundle.empty()) {
    if (auto r = write_atomic(dir / node_file::ca, trust_bundle, private_mode); !r) return fail(r.error());
  }
  m->profile_hash = hash;
  if (profile_generation != 0) m->profile_generation = profile_generation;
  if (ca_generation != 0) m->ca_generation = ca_generation;
  m->updated_at = now_text(now);
  if (auto r = write_metadata(dir, *m, false); !r) return fail(r.error());
  return m;
}

Result<Metadata> install_profile_status(const fs::path& dir, Time now, const NodeStatus& s) {
  // What goes into node.json is checked before anything is written: the role, the endpoints and
  // the address the installed certificate carries.
  if (auto r = validate_membership(s.role, s.lighthouses, s.relays); !r) return fail(r.error());
  auto network = installed_network(dir);
  if (!network) return fail(network.error());
  if (s.address != network->address.text()) return fail("controller status address does not match the node certificate");
  auto m = install_profile_bundle(dir, s.profile, s.profile_hash, s.ca_trust_bundle_pem, s.profile_generation,
                                  s.ca_generation, now);
  if (!m) return m;
  m->mode = s.mode;
  m->role = s.role;
  m->address = s.address;
  m->lighthouses = s.lighthouses;
  m->relays = s.relays;
  m->updated_at = now_text(now);
  if (auto r = write_metadata(dir, *m, false); !r) return fail(r.error());
  return m;
}

Result<Metadata> retarget_controller(const fs::path& dir, const std::string& controller_url,
                                     std::string_view controller_ca, Time now) {
  if (controller_url.empty()) return fail("controller URL is required");
  if (controller_ca.empty()) return fail("controller CA is required");
  auto m = load_metadata(dir);
  if (!m) return m;
  fs::path ca_path = dir / node_file::controller_ca;
  std::optional<std::string> previous;
  if (auto old = read_capped(ca_path)) {
    previous = *old;
  } else if (!is_missing(old.error())) {
    return fail(wrap("read previous controller CA", old.error()));
  }
  if (auto r = write_atomic(ca_path, controller_ca, private_mode); !r) return fail(wrap("install controller CA", r.error()));
  m->controller_url = controller_url;
  m->controller_ca = node_file::controller_ca;
  m->updated_at = now_text(now);
  if (auto r = write_metadata(dir, *m, false); !r) {
    Status undo;
    if (previous) {
      undo = write_atomic(ca_path, *previous, private_mode);
    } else {
      std::error_code ec;
      fs::remove(ca_path, ec);
      if (ec) undo = fail(ec.message());
    }
    if (!undo) return fail("update node metadata: " + r.error().text + " (controller CA rollback failed: " + undo.error().text + ")");
    return fail(wrap("update node metadata", r.error()));
  }
  return m;
}

Status validate_installed_profile(const fs::path& dir) {
  auto network = installed_network(dir);
  if (!network) return fail(network.error());
  auto profile = read_capped(dir / node_file::profile);
  if (!profile) return fail(wrap("read installed profile", profile.error()));
  return validate_profile(*profile, network->masked().text());
}

std::string public_status_json(const Metadata& m, const RuntimeStatus& s) {
  nlohmann::ordered_json out;
  out["schema_version"] = 1;
  out["backend"] = "sorvane";
  out["connected"] = s.connected;
  out["controller_ready"] = s.controller_ready;
  out["realm_id"] = m.realm_id;
  out["node_id"] = m.node_id;
  out["mode"] = m.mode;
  out["address"] = m.address;
  out["fingerprint"] = m.fingerprint;
  out["profile_hash"] = m.profile_hash;
  out["profile_generation"] = m.profile_generation;
  out["ca_generation"] = m.ca_generation;
  out["path"] = s.path;
  if (!s.relay_id.empty()) out["relay_id"] = s.relay_id;
  out["lighthouse_ready"] = s.lighthouse_ready;
  if (!s.last_handshake_at.empty()) out["last_handshake_at"] = s.last_handshake_at;
  if (s.rtt_ms != 0) out["rtt_ms"] = s.rtt_ms;
  if (s.packet_loss_percent != 0) out["packet_loss_percent"] = s.packet_loss_percent;
  if (!s.sanitized_error.empty()) out["sanitized_error"] = s.sanitized_error;
  if (!s.peer_paths.empty()) {
    out["peer_paths"] = nlohmann::ordered_json::array();
    for (const auto& p : s.peer_paths) out["peer_paths"].push_back(peer_path_to_json(p));
  }
  out["sorvane_version"] = s.sorvane_version;
  out["certificate_expires_at"] = m.certificate_expires_at;
  out["nebula_version"] = s.nebula_version;
  out["updated_at"] = s.reported_at;
  return out.dump() + "\n";
}

Status write_public_runtime_status(const fs::path& path, const Metadata& m, const RuntimeStatus& s) {
  if (path.empty()) return {};
  if (auto r = ensure_public_directory(path.parent_path()); !r) return r;
  return write_atomic(path, public_status_json(m, s), public_mode);
}

}  // namespace quelby::sorvaned
