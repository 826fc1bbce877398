#include "sorvaned/internal/node_store.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/files.hpp"
#include "platform/hex.hpp"
#include "platform/writer_mark.hpp"
#include "sorvaned/internal/log.hpp"
#include "sorvaned/internal/pki.hpp"
#include "sorvaned/internal/profile.hpp"
#include "sorvaned/internal/securefile.hpp"

namespace quelby::sorvaned {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A key or an answer set aside may be what the owner needs to put a node right: a later set-aside
// never replaces an earlier one. Copies are numbered, "<name><suffix>" first, then
// "<name><suffix>.2" and on, up to this many; past it nothing more is set aside and the refusal
// names the copies, so that nothing is lost without a word and the disk cannot fill up.
constexpr unsigned max_kept_copies = 16;

fs::path kept_copy(const fs::path& path, std::string_view suffix, unsigned n) {
  std::string name = path.string() + std::string(suffix);
  if (n > 1) name += "." + std::to_string(n);
  return name;
}

// The copies one set-aside moves: each file with the suffix its copies take.
struct Kept {
  fs::path path;
  std::string_view suffix;
};

// Every kind of copy a set-aside may make. A number is free only when no kind holds it, so that
// what is kept under one number is one set-aside's, whichever of its files it had.
std::vector<Kept> set_aside_copies(const fs::path& dir) {
  return {{dir / node_file::key, ".torn"},
          {dir / node_file::controller_ca, node_file::lost_key_suffix},
          {dir / node_file::enrollment, node_file::lost_key_suffix}};
}

// The lowest number no copy of any of `files` takes, so that the copies of one set-aside share it;
// a refusal naming the copies when every number up to the bound is taken.
Result<unsigned> free_copy_number(const std::vector<Kept>& files) {
  for (unsigned n = 1; n <= max_kept_copies; ++n) {
    bool taken = false;
    for (const auto& f : files) {
      struct stat st{};
      const fs::path copy = kept_copy(f.path, f.suffix, n);
      if (::lstat(copy.c_str(), &st) == 0) {
        taken = true;
      } else if (errno != ENOENT) {
        return fail("look for " + copy.string() + ": " + platform::last_os_error().text());
      }
    }
    if (!taken) return n;
  }
  const Kept& full = files.front();
  return fail("keep " + full.path.string() + " aside: " + std::to_string(max_kept_copies) + " kept copies (" +
              kept_copy(full.path, full.suffix, 1).string() + " to " +
              kept_copy(full.path, full.suffix, max_kept_copies).string() +
              ") are there already, so nothing more is set aside and nothing was changed; move away those no "
              "longer needed and run again");
}

// Moves `path` to `copy`, never over what is there; a file that is not there has nothing to keep.
Status keep_as(const fs::path& path, const fs::path& copy) {
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT) {
    return fail("keep " + path.string() + " as " + copy.string() + ": " + platform::last_os_error().text());
  }
  return {};
}

// Keeps a node private key that does not read, or is not the kept answer's, aside under the first
// free copy number `n` of "host.key.torn": the very key that was read (`judged`), never one another
// run put at the name since, as the platform's torn-file step.
Result<fs::path> set_key_aside(const fs::path& key_path, const platform::JudgedFile& judged, unsigned n) {
  const fs::path copy = kept_copy(key_path, ".torn", n);
  if (auto moved = platform::set_judged_file_aside_as(key_path, judged, copy); !moved) {
    return fail("keep the unreadable node private key aside: " + platform::failure_naming(moved.error(), key_path));
  }
  return copy;
}


// What an enrolment holds free on the disk before it spends the grant: the kept answer and the node
// files made from it, with room to spare.
constexpr size_t enrollment_reserve_bytes = 256 * 1024;
// Node files are small; anything larger is not one of ours.
constexpr size_t max_node_file_bytes = 4 << 20;

Result<std::string> read_capped(const fs::path& path, platform::JudgedFile* judged = nullptr) {
  // The node's files are this account's (or root's): one another account put in the folder, were
  // the folder ever open to it, is not the node's.
  platform::JudgedFile read_from;
  auto bytes = platform::read_file_capped(path, max_node_file_bytes, platform::Links::refuse, platform::Owners::own_or_root,
                                          read_from);
  if (judged) *judged = read_from;
  if (!bytes) return fail(platform::failure_naming(bytes.error(), path));
  return *bytes;
}

bool is_missing(const Error& e) { return e.text.find("(os error 2)") != std::string::npos; }

// A node file that was read but holds no record of this build. It is left where it is, named, so
// that the owner learns which file to look at: a state the daemon cannot read is never taken for
// none, and nothing is written over it.
Error torn_node_file(std::string_view context, std::string_view cause, const fs::path& path) {
  return Error{std::string(context) + ": " + std::string(cause) + " (" + path.string() + " is left as it is)",
               ErrorKind::torn_file};
}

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
  const auto& d = parsed->details;
  if (d.ips.size() != 1 || !d.subnets.empty()) return fail("node certificate must carry exactly one overlay network");
  return d.ips[0];
}

Result<IpPrefix> installed_network(const fs::path& dir) {
  auto pem = read_capped(dir / node_file::certificate);
  if (!pem) return fail(wrap("read installed node certificate", pem.error()));
  return certificate_network(*pem);
}

Result<std::set<std::string>> trust_bundle_fingerprints(std::string_view bundle, const IpPrefix& realm) {
  if (trim(bundle).empty()) return fail("CA trust bundle is empty");
  auto certificates = parse_certificates_pem(bundle);
  if (!certificates) return fail(wrap("parse CA trust bundle", certificates.error()));
  std::set<std::string> prints;
  for (const auto& certificate : *certificates) {
    const auto& d = certificate.details;
    if (!d.is_ca) return fail("CA trust bundle contains a non-CA certificate");
    if (d.ips.empty()) return fail("CA trust bundle contains an unconstrained CA");
    for (const auto& network : d.ips) {
      if (network.length < realm.length || !realm.contains(network.address)) {
        return fail("CA trust bundle contains a CA outside the realm network");
      }
    }
    prints.insert(certificate.fingerprint());
  }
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

std::string metadata_text(const Metadata& m) { return json_text(metadata_to_json(m), 2) + "\n"; }

std::string now_text(Time now) { return time_text(now); }

// The bundle's certificates as they will be installed, re-encoded from what the checks read.
struct CheckedBundle {
  std::string ca_pem;
  std::string certificate_pem;
  IpPrefix network;
};

// Everything an enrolment answer must be before a byte of it is written.
Result<CheckedBundle> check_enrollment_bundle(const Bundle& b, std::string_view private_key_pem) {
  if (b.node_token.empty()) return fail("enrollment bundle did not contain a node token");
  if (auto r = validate_bundle(b); !r) return fail(r.error());
  if (auto r = verify_identity(b.ca_certificate_pem, b.certificate_pem, private_key_pem); !r) return fail(r.error());
  auto network = certificate_network(b.certificate_pem);
  if (!network) return fail(network.error());
  if (auto r = validate_bundle_content(b, *network); !r) return fail(r.error());
  auto ca = canonical_certificates_pem(b.ca_certificate_pem);
  if (!ca) return fail(wrap("parse CA trust bundle", ca.error()));
  auto certificate = canonical_certificates_pem(b.certificate_pem);
  if (!certificate) return fail(wrap("parse node certificate", certificate.error()));
  return CheckedBundle{std::move(*ca), std::move(*certificate), *network};
}

Metadata enrolled_metadata(const std::string& controller_url, bool controller_ca, const Bundle& b, Time now) {
  Metadata m;
  m.controller_url = controller_url;
  m.controller_ca = controller_ca ? node_file::controller_ca : "";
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
  return m;
}

// Writes the enrolment's own files, node.json last, each a new file; what this call wrote is
// removed again when a later one fails. `extra` goes first (the key and controller CA of a plain
// installation).
Status write_enrolled_files(const fs::path& dir, const std::vector<std::pair<const char*, std::string_view>>& extra,
                            const Bundle& b, const CheckedBundle& checked, const Metadata& m) {
  std::vector<fs::path> written;
  auto roll_back = [&](const Error& e) {
    for (const auto& path : written) discard_state_file(path, "a node file of a failed enrollment stays");
    return fail(e);
  };
  std::string token_line = b.node_token + "\n";
  std::string meta = metadata_text(m);
  std::vector<std::pair<const char*, std::string_view>> files = extra;
  files.insert(files.end(), {{node_file::ca, checked.ca_pem},
                             {node_file::certificate, checked.certificate_pem},
                             {node_file::profile, b.profile},
                             {node_file::token, token_line},
                             {node_file::metadata, meta}});
  for (const auto& [name, bytes] : files) {
    fs::path path = dir / name;
    if (auto r = write_exclusive(path, bytes, private_mode); !r) return roll_back(r.error());
    written.push_back(path);
  }
  return {};
}

// ---- a set of node files replaced as one ----

constexpr const char* staged_prefix = ".staged-";
// The files a set may replace; a marker naming any other is not one of ours.
const std::vector<std::string> replaceable_files = {node_file::ca, node_file::certificate, node_file::profile,
                                                    node_file::metadata};

fs::path staged_path(const fs::path& dir, const std::string& name) { return dir / (staged_prefix + name); }

void remove_staged(const fs::path& dir) {
  for (const auto& name : replaceable_files) discard_state_file(staged_path(dir, name), "a staged node file stays");
}

Status sync_directory(const fs::path& dir) {
  platform::FileHandle handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() < 0 || ::fsync(handle.get()) != 0) return fail("sync " + dir.string() + ": " + platform::last_os_error().text());
  return {};
}

// Moves every staged file of the marker into place, then drops the marker.
Status complete_file_set(const fs::path& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    fs::path staged = staged_path(dir, name);
    // The state folder is the one the daemon's arguments name: a device, FIFO or socket at a name of
    // the set is never a node file of its own, and stays; the marker stays for a later start.
    if (auto refused = platform::refuse_special_file_at(dir / name); !refused)
      return fail("replace " + (dir / name).string() + ": " + refused.error().text());
    if (::rename(staged.c_str(), (dir / name).c_str()) != 0 && errno != ENOENT) {
      return fail("replace " + (dir / name).string() + ": " + platform::last_os_error().text());
    }
  }
  if (auto r = sync_directory(dir); !r) return r;
  return remove_state_file(dir / node_file::install_set);
}

// Replaces the named node files together. Every new file is first written and synced beside its
// target; only when all of them and a marker naming them are on disk are they moved into place. A
// failure before the marker leaves the earlier set untouched; one after it leaves the marker, and
// the next reader of the state finishes the move.
// Writers of a set and readers that finish one take this lock, so a reader never takes a set being
// staged for one an earlier run left.
constexpr const char* node_files_lock = ".node-files.lock";

Result<platform::FileLock> lock_node_files(const fs::path& dir) {
  auto lock = platform::FileLock::acquire(dir / node_files_lock, platform::LockKind::exclusive);
  if (!lock) return fail("lock the node files: " + lock.error().text());
  return std::move(*lock);
}

Status finish_file_set_locked(const fs::path& dir);

Status install_file_set(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  auto lock = lock_node_files(dir);
  if (!lock) return fail(lock.error());
  if (auto r = finish_file_set_locked(dir); !r) return r;
  json names = json::array();
  for (const auto& [name, bytes] : files) {
    if (auto r = write_atomic(staged_path(dir, name), bytes, private_mode); !r) {
      remove_staged(dir);
      return fail(r.error());
    }
    names.push_back(name);
  }
  if (auto r = write_atomic(dir / node_file::install_set, json_text(json{{"files", names}}) + "\n", private_mode); !r) {
    remove_staged(dir);
    return fail(r.error());
  }
  std::vector<std::string> list;
  for (const auto& [name, bytes] : files) list.push_back(name);
  if (auto r = complete_file_set(dir, list); !r) {
    return fail(r.error().text + " (the new files are kept; the next start puts them in place)");
  }
  return {};
}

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
  auto checked = check_enrollment_bundle(b, private_key_pem);
  if (!checked) return fail(checked.error());
  if (auto r = preflight_enrollment(dir, !controller_ca.empty()); !r) return fail(r.error());
  std::vector<std::pair<const char*, std::string_view>> extra;
  if (!controller_ca.empty()) extra.push_back({node_file::controller_ca, controller_ca});
  extra.push_back({node_file::key, private_key_pem});
  Metadata m = enrolled_metadata(controller_url, !controller_ca.empty(), b, now);
  if (auto r = write_enrolled_files(dir, extra, b, *checked, m); !r) return fail(r.error());
  return m;
}

// ---- an enrolment that outlives a failure ----

std::string grant_digest(std::string_view grant) { return profile_hash(grant); }

Result<std::optional<PendingEnrollment>> load_pending_enrollment(const fs::path& dir) {
  auto bytes = read_capped(dir / node_file::enrollment);
  if (!bytes) {
    if (is_missing(bytes.error())) return std::optional<PendingEnrollment>();
    return fail(wrap("read pending enrollment", bytes.error()));
  }
  // The record may hold the controller's answer to a grant it spent: one that does not read is
  // kept for the owner, and no enrolment starts over it.
  const fs::path record = dir / node_file::enrollment;
  constexpr const char* context = "decode pending enrollment";
  json value = json::parse(*bytes, nullptr, false);
  if (!value.is_object() || value.value("version", 0) != 1) {
    return fail(torn_node_file(context, "not a record of this version", record));
  }
  PendingEnrollment p;
  auto text = [&](const char* key, std::string& out) {
    auto found = value.find(key);
    if (found == value.end()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
  };
  if (!text("controller_url", p.controller_url) || !text("controller_ca", p.controller_ca) ||
      !text("grant_sha256", p.grant_digest) || p.controller_url.empty() ||
      !(p.controller_ca.empty() || p.controller_ca == node_file::controller_ca)) {
    return fail(torn_node_file(context, "the record is incomplete", record));
  }
  if (auto answer = value.find("answer"); answer != value.end()) {
    auto b = bundle_from_json(*answer);
    if (!b) return fail(torn_node_file("decode pending enrollment answer", b.error().text, record));
    p.answer = std::move(*b);
  }
  return std::optional<PendingEnrollment>(std::move(p));
}

namespace {

Status write_pending(const fs::path& dir, const PendingEnrollment& p) {
  nlohmann::ordered_json out;
  out["version"] = 1;
  out["controller_url"] = p.controller_url;
  if (!p.controller_ca.empty()) out["controller_ca"] = p.controller_ca;
  out["grant_sha256"] = p.grant_digest;
  if (p.answer) out["answer"] = bundle_to_json(*p.answer);
  return write_atomic(dir / node_file::enrollment, json_text(out, 2) + "\n", private_mode);
}

}  // namespace

Result<PendingEnrollment> begin_enrollment(const fs::path& dir, const std::string& controller_url,
                                           std::string_view controller_ca, std::string_view grant) {
  if (auto r = ensure_private_directory(dir); !r) return fail(wrap("create node state directory", r.error()));
  auto kept = load_pending_enrollment(dir);
  if (!kept) return fail(kept.error());
  if (*kept && (*kept)->answer) return fail("a kept enrollment answer waits to be installed");
  bool fresh = !*kept;
  if (fresh) {
    if (auto r = preflight_enrollment(dir, !controller_ca.empty()); !r) return fail(r.error());
  }
  PendingEnrollment p;
  p.controller_url = controller_url;
  p.controller_ca = controller_ca.empty() ? "" : node_file::controller_ca;
  p.grant_digest = grant_digest(grant);
  std::vector<fs::path> written;
  bool reserved = false;
  auto undo = [&](const Error& e) {
    if (reserved) discard_state_file(dir / node_file::enrollment_reserve, "the space held for an enrollment stays");
    if (fresh) {
      for (const auto& path : written) discard_state_file(path, "a file of a failed enrollment stays");
    }
    return fail(e);
  };
  // The record comes first: a run that ends before the key is written leaves a record that makes a
  // key, never a key that a later run would take for an enrolled node's.
  if (auto r = write_pending(dir, p); !r) return undo(r.error());
  written.push_back(dir / node_file::enrollment);
  struct stat st{};
  const fs::path key_path = dir / node_file::key;
  if (!fresh && ::lstat(key_path.c_str(), &st) == 0) {
    // A key cut short while it was written (the record comes first) was never shown to the
    // controller, and one that broke later belongs to a grant that is spent all the same: it is
    // kept aside and a new one made, where it stopped every later enrolment before.
    platform::JudgedFile judged;
    auto kept_key = read_capped(key_path, &judged);
    if (!kept_key) return fail(wrap("read node private key", kept_key.error()));
    if (!public_key_pem(*kept_key)) {
      auto n = free_copy_number(set_aside_copies(dir));
      if (!n) return fail(n.error());
      auto aside = set_key_aside(key_path, judged, *n);
      if (!aside) return fail(aside.error());
      log_warn("Sorvane node private key did not read; it is kept aside and a new one made for the pending enrollment",
               {{"file", key_path.string()}, {"kept_as", aside->string()}});
    }
  }
  if (::lstat(key_path.c_str(), &st) != 0) {
    // No key yet: the controller has never seen one of this enrolment.
    auto key = new_node_key();
    if (!key) return undo(key.error());
    if (auto r = write_exclusive(dir / node_file::key, key->private_pem, private_mode); !r) return undo(r.error());
    written.push_back(dir / node_file::key);
  }
  // The space the answer and the node files will take is held before the grant is spent, and given
  // back just before they are written: a disk that fills up meanwhile stops the enrolment while the
  // grant is still good.
  fs::path reserve = dir / node_file::enrollment_reserve;
  if (auto r = remove_state_file(reserve); !r) return undo(wrap("hold space for the enrollment", r.error()));
  if (auto r = write_exclusive(reserve, std::string(enrollment_reserve_bytes, '\0'), private_mode); !r) {
    return undo(wrap("hold space for the enrollment", r.error()));
  }
  reserved = true;
  fs::path ca_path = dir / node_file::controller_ca;
  if (!controller_ca.empty()) {
    if (auto r = write_atomic(ca_path, controller_ca, private_mode); !r) return undo(r.error());
    written.push_back(ca_path);
  } else if (auto r = remove_state_file(ca_path); !r) {
    return undo(r.error());
  }
  auto key = read_capped(dir / node_file::key);
  if (!key) return fail(wrap("read node private key", key.error()));
  auto public_pem = public_key_pem(*key);
  if (!public_pem) return fail(wrap("read node private key", public_pem.error()));
  p.public_key_pem = std::move(*public_pem);
  return p;
}

Status check_enrollment_answer(const fs::path& dir, const Bundle& b) {
  // A key that does not read now judges nothing of the answer: that failure is no refusal.
  auto key = read_capped(dir / node_file::key);
  if (!key) return fail(wrap("read node private key", key.error()));
  if (auto r = check_enrollment_bundle(b, *key); !r) return std::unexpected(Error{r.error().text, ErrorKind::answer_refused});
  return {};
}

void release_enrollment_reserve(const fs::path& dir) {
  // What stands at the reserve's name and is no file of the enrolment's stays, said; the answer is
  // kept all the same, as the grant it answers is spent.
  discard_state_file(dir / node_file::enrollment_reserve, "the space held for an enrollment stays");
}

Status keep_enrollment_answer(const fs::path& dir, PendingEnrollment& p, const Bundle& b) {
  release_enrollment_reserve(dir);
  p.answer = b;
  return write_pending(dir, p);
}

Status forget_enrollment_answer(const fs::path& dir, PendingEnrollment& p) {
  p.answer.reset();
  return write_pending(dir, p);
}

Result<fs::path> set_aside_unjudged_answer(const fs::path& dir, PendingEnrollment& p) {
  const fs::path record = dir / node_file::enrollment;
  const fs::path ca_path = dir / node_file::controller_ca;
  auto bytes = read_capped(record);
  if (!bytes) return fail(wrap("read pending enrollment (nothing was set aside)", bytes.error()));
  // The controller CA the answer was enrolled with is part of it: the new grant replaces or drops
  // that file while it tries, and a put back would otherwise pin the answer to the new grant's CA.
  std::optional<std::string> ca;
  // One that is not there (removed by hand) is put back as it stood: not there.
  if (!p.controller_ca.empty()) {
    auto ca_bytes = read_capped(ca_path);
    if (ca_bytes) {
      ca = std::move(*ca_bytes);
    } else if (!is_missing(ca_bytes.error())) {
      return fail(wrap("read the kept answer's controller CA (nothing was set aside)", ca_bytes.error()));
    }
  }
  auto n = free_copy_number({{record, node_file::unjudged_suffix}, {ca_path, node_file::unjudged_suffix}});
  if (!n) return fail(n.error());
  // The copies are on the disk, flushed, before the record lets the answer go: a run cut short between
  // the two finds the answer in both, and sets it aside again under the next number.
  const fs::path ca_copy = kept_copy(ca_path, node_file::unjudged_suffix, *n);
  if (ca) {
    if (auto r = write_exclusive(ca_copy, *ca, private_mode); !r) {
      return fail(wrap("keep the kept answer's controller CA aside (nothing was set aside)", r.error()));
    }
  }
  const fs::path copy = kept_copy(record, node_file::unjudged_suffix, *n);
  if (auto r = write_exclusive(copy, *bytes, private_mode); !r) {
    if (ca) discard_state_file(ca_copy, "a kept answer's controller CA copy of a set-aside that failed stays");
    return fail(wrap("keep the kept enrollment answer aside (nothing was set aside)", r.error()));
  }
  if (auto r = forget_enrollment_answer(dir, p); !r) {
    return fail(wrap("set the kept enrollment answer aside (it is kept in place and as " + copy.string() + ")", r.error()));
  }
  return copy;
}

Status put_back_unjudged_answer(const fs::path& dir, const fs::path& copy) {
  // A record holding an answer of its own (the new grant's, kept) is never written over.
  auto now = load_pending_enrollment(dir);
  if (!now) return fail(now.error());
  if (*now && (*now)->answer) return fail("the enrollment record holds the new grant's answer");
  auto bytes = read_capped(copy);
  if (!bytes) return fail(wrap("read the kept enrollment answer", bytes.error()));
  // The CA the answer was enrolled with goes back first: a run cut short after it finds the copy of
  // the answer still kept beside it, and the record without the answer. Its copy took the number
  // the answer's did, and is there only where the answer named a CA: none there, the new grant's
  // CA goes, as the answer had none.
  const fs::path ca_path = dir / node_file::controller_ca;
  const fs::path ca_copy =
      dir / (node_file::controller_ca + copy.filename().string().substr(std::string_view(node_file::enrollment).size()));
  auto ca = read_capped(ca_copy);
  const bool with_ca = bool(ca);
  if (!ca && !is_missing(ca.error())) return fail(wrap("read the kept answer's controller CA", ca.error()));
  if (ca) {
    if (auto r = write_atomic(ca_path, *ca, private_mode); !r) {
      return fail(wrap("put the kept answer's controller CA back", r.error()));
    }
  } else if (auto r = remove_state_file(ca_path); !r) {
    return fail(wrap("put the kept answer back without a controller CA", r.error()));
  }
  if (auto r = write_atomic(dir / node_file::enrollment, *bytes, private_mode); !r) {
    return fail(wrap("put the kept enrollment answer back", r.error()));
  }
  // The record holds every byte of the copy now; a copy that stays is one more kept answer, no loss.
  discard_state_file(copy, "a kept enrollment answer put back in place stays as a copy too");
  if (with_ca) discard_state_file(ca_copy, "a kept answer's controller CA put back in place stays as a copy too");
  return {};
}

namespace {

// The number a set-aside of the record `record_bytes` began under, from the note it wrote before
// its first move; 0 when no note is there or the note is of another record (a set-aside that
// finished, whose record is kept aside). A note that does not read is left as it is, named: the
// number of the copies it began cannot be told, and a number chosen anew could mix them.
Result<unsigned> noted_copy_number(const fs::path& dir, std::string_view record_bytes) {
  const fs::path note = dir / node_file::set_aside_note;
  auto bytes = read_capped(note);
  if (!bytes) {
    if (is_missing(bytes.error())) return 0u;
    return fail(wrap("read the note of a set-aside", bytes.error()));
  }
  constexpr const char* context = "decode the note of a set-aside";
  // What the owner does: without the note the next run reads the number from the copies on the disk.
  auto torn_note = [&](std::string_view cause) {
    Error refused = torn_node_file(context, cause, note);
    refused.text += "; move " + note.string() +
                    " away and run again: the set-aside then goes on under the number its copies on the disk took";
    return fail(refused);
  };
  json value = json::parse(*bytes, nullptr, false);
  if (!value.is_object() || value.value("version", 0) != 1) return torn_note("not a note of this version");
  auto copy = value.find("copy");
  auto digest = value.find("record_sha256");
  if (copy == value.end() || !copy->is_number_unsigned() || *copy < 1u || *copy > max_kept_copies ||
      digest == value.end() || !digest->is_string()) {
    return torn_note("the note is incomplete");
  }
  if (digest->get<std::string>() != profile_hash(record_bytes)) return 0u;
  return copy->get<unsigned>();
}

// Whether the copies under a noted number `n` can be this set-aside's: each of its moves leaves the
// file's name empty, so a copy under `n` beside a file still in its place (the record above all,
// which moves last) is an earlier set-aside's, and the note one that set-aside left behind.
Result<bool> noted_number_is_this_set_asides(const std::vector<Kept>& files, unsigned n) {
  auto there = [](const fs::path& path) -> Result<bool> {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return fail("look for " + path.string() + ": " + platform::last_os_error().text());
  };
  for (const auto& f : files) {
    auto in_place = there(f.path);
    if (!in_place) return fail(in_place.error());
    if (!*in_place) continue;
    auto copy = there(kept_copy(f.path, f.suffix, n));
    if (!copy) return fail(copy.error());
    if (*copy) return false;
  }
  return true;
}

// The number a set-aside that left no note (an earlier build's, or one whose note the owner moved
// away) already took, read from the disk: one whose key or CA copy is there, made no earlier than
// the record now in place (each move of a set-aside comes after its answer was kept; a lone torn key
// that the enrolment set aside before is older), with no kept record yet (the record moves last)
// and no file in its place beside its copy. The latest such copies are the run's that was cut
// short (a tie, as within one tick of the clock, goes to the higher number: numbers are taken from
// the lowest free). 0 when there is none.
Result<unsigned> number_a_set_aside_without_its_note_took(const fs::path& dir) {
  const auto files = set_aside_copies(dir);
  struct stat record{};
  if (::lstat((dir / node_file::enrollment).c_str(), &record) != 0) {
    return fail("look for " + (dir / node_file::enrollment).string() + ": " + platform::last_os_error().text());
  }
  auto later_or_same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
  };
  unsigned found = 0;
  struct timespec found_at{};
  for (unsigned n = 1; n <= max_kept_copies; ++n) {
    struct stat st{};
    const fs::path kept_record = kept_copy(dir / node_file::enrollment, node_file::lost_key_suffix, n);
    if (::lstat(kept_record.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return fail("look for " + kept_record.string() + ": " + platform::last_os_error().text());
    std::optional<struct timespec> moved;
    bool earlier = false;
    for (const auto& f : files) {
      if (f.path == dir / node_file::enrollment) continue;
      const fs::path copy = kept_copy(f.path, f.suffix, n);
      if (::lstat(copy.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail("look for " + copy.string() + ": " + platform::last_os_error().text());
        continue;
      }
      if (!later_or_same(st.st_ctim, record.st_ctim)) earlier = true;
      if (!moved || later_or_same(st.st_ctim, *moved)) moved = st.st_ctim;
    }
    if (!moved || earlier) continue;
    auto ours = noted_number_is_this_set_asides(files, n);
    if (!ours) return fail(ours.error());
    if (*ours && (found == 0 || later_or_same(*moved, found_at))) {
      found = n;
      found_at = *moved;
    }
  }
  return found;
}

Status note_copy_number(const fs::path& dir, unsigned n, std::string_view record_bytes) {
  nlohmann::ordered_json out;
  out["version"] = 1;
  out["copy"] = n;
  out["record_sha256"] = profile_hash(record_bytes);
  return write_atomic(dir / node_file::set_aside_note, json_text(out, 2) + "\n", private_mode);
}

// Whether `key_pem` is the key the answer's certificate was made for.
bool is_the_answers_key(const Bundle& b, std::string_view key_pem) {
  auto key = parse_private_key_pem(key_pem);
  auto certificate = parse_certificate_pem(b.certificate_pem);
  return key && certificate && certificate->verify_private_key(key->curve, key->bytes);
}

// Said of a lost key is where it is: moved under `n` by this run or by the run this one finished.
// Not there, it may have been moved by a run whose note was lost (torn, removed by the owner), under
// a number whose answer is not beside it: the keys kept alone are named, and only when there are
// none is it gone.
std::string where_the_key_is(const fs::path& key_path, const fs::path& record, unsigned n) {
  struct stat st{};
  const fs::path key_copy = kept_copy(key_path, ".torn", n);
  if (::lstat(key_copy.c_str(), &st) == 0) return "it is kept as " + key_copy.string();
  std::string alone;
  for (unsigned m = 1; m <= max_kept_copies; ++m) {
    const fs::path copy = kept_copy(key_path, ".torn", m);
    const fs::path answer = kept_copy(record, node_file::lost_key_suffix, m);
    if (::lstat(copy.c_str(), &st) != 0 || ::lstat(answer.c_str(), &st) == 0) continue;
    alone += (alone.empty() ? "" : ", ") + copy.string();
  }
  if (alone.empty()) return "it is gone";
  return "it is not in place; it may be one of the keys kept alone: " + alone;
}

// Whether the record this set-aside read is still the one in place and no node is installed over
// it: a refusal saying another run finished the set-aside when not, nothing removed.
Status still_this_set_aside(const fs::path& dir, std::string_view record_bytes) {
  const fs::path record = dir / node_file::enrollment;
  auto now = read_capped(record);
  struct stat st{};
  const bool installed = ::lstat((dir / node_file::metadata).c_str(), &st) == 0;
  if (now && *now == record_bytes && !installed) return {};
  if (!now && !is_missing(now.error())) return fail(wrap("read pending enrollment (nothing more was set aside)", now.error()));
  return fail("another run finished the set-aside of the kept enrollment answer meanwhile (" + record.string() +
              " is no longer the record it began with): nothing more was set aside or removed; run again to see the "
              "node's state");
}

}  // namespace

Status set_aside_answer_of_a_lost_key(const fs::path& dir, const PendingEnrollment& p) {
  if (!p.answer) return {};
  const fs::path metadata = dir / node_file::metadata;
  struct stat st{};
  bool torn_metadata = false;
  platform::JudgedFile judged;
  if (::lstat(metadata.c_str(), &st) == 0) {
    auto m = load_metadata(dir, &judged);
    // Installed before its record could go: finishing drops the record.
    if (m) return {};
    if (m.error().kind != ErrorKind::torn_file) return fail(m.error());
    torn_metadata = true;
  }
  const fs::path key_path = dir / node_file::key;
  platform::JudgedFile key_judged;
  auto key = read_capped(key_path, &key_judged);
  if (!key && !is_missing(key.error())) return fail(wrap("read node private key", key.error()));
  if (key && is_the_answers_key(*p.answer, *key)) return {};
  const fs::path record = dir / node_file::enrollment;
  const fs::path ca_path = dir / node_file::controller_ca;
  auto record_bytes = read_capped(record);
  if (!record_bytes) return fail(wrap("read pending enrollment (nothing was set aside)", record_bytes.error()));
  // The copies of one set-aside share a number, none over an earlier one's. It is noted before
  // anything moves, with the record it is for: a run cut short between two moves is finished under
  // that number, where a number chosen again for what is left would put the key moved first beside
  // another set-aside's answer.
  auto noted = noted_copy_number(dir, *record_bytes);
  if (!noted) {
    Error refused = noted.error();
    refused.text += " (nothing was moved; the controller's answer is kept)";
    return fail(refused);
  }
  unsigned n = *noted;
  if (n != 0) {
    auto ours = noted_number_is_this_set_asides(set_aside_copies(dir), n);
    if (!ours) return fail(ours.error().text + " (nothing was moved; the controller's answer is kept)");
    if (!*ours) {
      log_warn("Sorvane passes over the note of a set-aside whose number an earlier set-aside's copies hold",
               {{"file", (dir / node_file::set_aside_note).string()}, {"copy", std::to_string(n)}});
      n = 0;
    }
  }
  if (n == 0) {
    // No note of this record: a set-aside cut short without one goes on under the number its copies
    // took; none begun, the first free number.
    auto begun = number_a_set_aside_without_its_note_took(dir);
    if (!begun) return fail(begun.error().text + " (nothing was moved; the controller's answer is kept)");
    n = *begun;
    if (n != 0) {
      log_warn("Sorvane finishes a set-aside that left no note under the number its copies took",
               {{"file", (dir / node_file::enrollment).string()}, {"copy", std::to_string(n)}});
    } else {
      auto free = free_copy_number(set_aside_copies(dir));
      if (!free) return fail(free.error().text + " (the controller's answer is kept)");
      n = *free;
    }
    if (auto r = note_copy_number(dir, n, *record_bytes); !r) {
      return fail(wrap("note the set-aside of the kept enrollment answer", r.error()).text +
                  " (nothing was moved; the controller's answer is kept)");
    }
  }
  // Each step is one a later run repeats or finds done: the key goes first (a record without its
  // key leads here again), the record last.
  if (key) {
    if (auto aside = set_key_aside(key_path, key_judged, n); !aside) return fail(aside.error().text + " (the controller's answer is kept)");
  }
  if (torn_metadata) {
    auto aside = platform::set_torn_file_aside(metadata, judged);
    if (!aside) return fail("keep the unreadable node metadata aside: " + platform::failure_naming(aside.error(), metadata));
  }
  // What an installation of the answer left: every byte of it is in the answer, which is kept.
  release_enrollment_reserve(dir);
  // Unless another run (the daemon's start beside an enrol) finished this set-aside meanwhile and
  // installed a node with a new grant: those files are its, and its record is no longer this one.
  if (auto r = still_this_set_aside(dir, *record_bytes); !r) return r;
  for (const char* name : {node_file::ca, node_file::certificate, node_file::profile, node_file::token}) {
    if (auto r = remove_state_file(dir / name); !r) return fail(r.error());
  }
  if (!p.controller_ca.empty()) {
    if (auto r = keep_as(ca_path, kept_copy(ca_path, node_file::lost_key_suffix, n)); !r) return r;
  }
  const fs::path answer_kept = kept_copy(record, node_file::lost_key_suffix, n);
  if (auto r = keep_as(record, answer_kept); !r) return r;
  if (auto r = sync_directory(dir); !r) return r;
  // The note goes once the record is kept. One left (a kill here, a failing disk) names a record
  // that is no longer there, so no later set-aside takes its number for its own.
  const fs::path note = dir / node_file::set_aside_note;
  discard_state_file(note, "the note of a finished set-aside stays; it names a record kept aside and is passed over");
  const std::string key_kept = where_the_key_is(key_path, record, n);
  log_warn("Sorvane node private key is not the one the kept enrollment answer was made for; the answer is kept aside "
           "and a new grant is needed",
           {{"file", key_path.string()}, {"key", key_kept}, {"answer_kept_as", answer_kept.string()}});
  return std::unexpected(Error{"the node private key does not read as the one the kept enrollment answer was made for (" +
                                   key_kept +
                                   "): the answer can never be installed and the controller has used its grant (the "
                                   "answer is kept as " + answer_kept.string() +
                                   "); ask for a new grant and run enroll --grant-token with it",
                               ErrorKind::lost_key});
}

Result<Metadata> finish_enrollment(const fs::path& dir, const PendingEnrollment& p, Time now) {
  if (!p.answer) return fail("the pending enrollment holds no controller answer");
  release_enrollment_reserve(dir);
  fs::path record = dir / node_file::enrollment;
  struct stat st{};
  const fs::path metadata = dir / node_file::metadata;
  // A set of node files left staged is finished first, so that what fails to read below is node.json.
  if (auto r = finish_node_file_set(dir); !r) return fail(r.error());
  if (auto r = set_aside_answer_of_a_lost_key(dir, p); !r) return fail(r.error());
  platform::JudgedFile judged;
  if (::lstat(metadata.c_str(), &st) == 0) {
    auto m = load_metadata(dir, &judged);
    if (m || m.error().kind != ErrorKind::torn_file) {
      // The installation finished before its record could be dropped.
      if (!m) return m;
      if (m->node_id != p.answer->node_id) return fail("node metadata belongs to another enrollment than the pending one");
      if (auto r = remove_state_file(record); !r) return fail(r.error());
      return m;
    }
    // node.json, the installation's last file, was cut short (a crash while it was written) or is
    // not this build's: while the record still holds the answer it was made from, it is kept aside
    // and made again from the answer.
    auto aside = platform::set_torn_file_aside(metadata, judged);
    if (!aside) {
      return fail("keep the unreadable node metadata aside: " + platform::failure_naming(aside.error(), metadata) +
                  " (nothing was installed over it; the controller's answer is kept)");
    }
    log_warn("Sorvane node metadata did not read; it is kept aside and the enrollment installed again from the kept answer",
             {{"file", metadata.string()}, {"kept_as", aside->string()}});
  }
  auto key = read_capped(dir / node_file::key);
  if (!key) return fail(wrap("read node private key", key.error()));
  auto checked = check_enrollment_bundle(*p.answer, *key);
  if (!checked) return fail(checked.error());
  // Files an interrupted installation of this answer left behind; node.json, written last, is not
  // among them.
  for (const char* name : {node_file::ca, node_file::certificate, node_file::profile, node_file::token}) {
    if (auto r = remove_state_file(dir / name); !r) return fail(r.error());
  }
  Metadata m = enrolled_metadata(p.controller_url, !p.controller_ca.empty(), *p.answer, now);
  if (auto r = write_enrolled_files(dir, {}, *p.answer, *checked, m); !r) return fail(r.error());
  if (auto r = remove_state_file(record); !r) return fail(r.error());
  return m;
}

Status finish_node_file_set(const fs::path& dir) {
  struct stat st{};
  // A state folder that is not there yet has nothing to finish (and no place for the lock).
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  auto lock = lock_node_files(dir);
  if (!lock) return fail(lock.error());
  return finish_file_set_locked(dir);
}

namespace {

Status finish_file_set_locked(const fs::path& dir) {
  remove_abandoned_temporaries(dir);
  auto bytes = read_capped(dir / node_file::install_set);
  if (!bytes) {
    if (!is_missing(bytes.error())) return fail(wrap("read pending node files", bytes.error()));
    // Files staged by a run that ended before its marker was written were never in use.
    remove_staged(dir);
    return {};
  }
  json value = json::parse(*bytes, nullptr, false);
  std::vector<std::string> names;
  if (value.is_object() && value.contains("files") && value["files"].is_array()) {
    for (const auto& name : value["files"]) {
      if (!name.is_string() || std::find(replaceable_files.begin(), replaceable_files.end(), name.get<std::string>()) ==
                                   replaceable_files.end()) {
        names.clear();
        break;
      }
      names.push_back(name.get<std::string>());
    }
  }
  if (names.empty()) {
    return fail(torn_node_file("read pending node files", "the marker names no node files", dir / node_file::install_set));
  }
  if (auto r = complete_file_set(dir, names); !r) return fail(wrap("finish replacing node files", r.error()));
  return {};
}

}  // namespace

Result<Metadata> load_metadata(const fs::path& dir, platform::JudgedFile* judged) {
  if (auto r = finish_node_file_set(dir); !r) return fail(r.error());
  const fs::path path = dir / node_file::metadata;
  auto bytes = read_capped(path, judged);
  if (!bytes) return fail(wrap("read node metadata", bytes.error()));
  json value = json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) return fail(torn_node_file("decode node metadata", "invalid JSON", path));
  auto m = metadata_from_json(value);
  if (!m) return fail(torn_node_file("decode node metadata", m.error().text, path));
  if (m->version != 1 || m->node_id.empty() || m->controller_url.empty()) {
    return fail(torn_node_file("decode node metadata", "the record is incomplete or unsupported", path));
  }
  return m;
}

Result<std::string> load_node_token(const fs::path& dir) {
  return load_token(dir / node_file::token, platform::Owners::own_or_root);
}

Result<bool> installed_certificate_expired(const fs::path& dir, Time now) {
  auto pem = read_capped(dir / node_file::certificate);
  if (!pem) return fail(wrap("read installed node certificate", pem.error()));
  auto parsed = parse_certificate_pem(*pem);
  if (!parsed) return fail(wrap("parse installed node certificate", parsed.error()));
  return !(now < parsed->expires_at());
}

Result<Metadata> install_renewal(const fs::path& dir, Time now, const Bundle& b, const EngineCheck& engine_check) {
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
  auto ca = canonical_certificates_pem(b.ca_certificate_pem);
  if (!ca) return fail(wrap("parse CA trust bundle", ca.error()));
  auto certificate = canonical_certificates_pem(b.certificate_pem);
  if (!certificate) return fail(wrap("parse node certificate", certificate.error()));
  if (engine_check) {
    if (auto r = engine_check(b.profile, *ca, *certificate); !r) return fail(r.error());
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
  if (auto r = install_file_set(dir, {{node_file::ca, *ca},
                                      {node_file::certificate, *certificate},
                                      {node_file::profile, b.profile},
                                      {node_file::metadata, metadata_text(*m)}});
      !r) {
    return fail(r.error());
  }
  return m;
}

namespace {

// The checked profile and trust bundle of a controller record, as the files they replace, and the
// metadata with them; nothing is written.
Result<std::vector<std::pair<std::string, std::string>>> profile_files(const fs::path& dir, Metadata& m,
                                                                       std::string_view profile, const std::string& hash,
                                                                       std::string_view trust_bundle,
                                                                       uint64_t profile_generation, uint64_t ca_generation,
                                                                       Time now, const EngineCheck& engine_check) {
  if (profile_hash(profile) != hash) return fail("profile hash does not match controller metadata");
  auto network = installed_network(dir);
  if (!network) return fail(network.error());
  IpPrefix realm = network->masked();
  if (auto r = validate_profile(profile, realm.text()); !r) return fail(r.error());
  std::vector<std::pair<std::string, std::string>> files = {{node_file::profile, std::string(profile)}};
  if (!trust_bundle.empty()) {
    if (auto r = validate_trust_continuity(dir, trust_bundle, realm); !r) return fail(r.error());
    auto ca = canonical_certificates_pem(trust_bundle);
    if (!ca) return fail(wrap("parse CA trust bundle", ca.error()));
    files.push_back({node_file::ca, std::move(*ca)});
  }
  if (engine_check) {
    std::optional<std::string> ca;
    if (files.size() > 1) ca = files[1].second;
    if (auto r = engine_check(std::string(profile), ca, std::nullopt); !r) return fail(r.error());
  }
  m.profile_hash = hash;
  if (profile_generation != 0) m.profile_generation = profile_generation;
  if (ca_generation != 0) m.ca_generation = ca_generation;
  m.updated_at = now_text(now);
  return files;
}

}  // namespace

Result<Metadata> install_profile_bundle(const fs::path& dir, std::string_view profile, const std::string& hash,
                                        std::string_view trust_bundle, uint64_t profile_generation,
                                        uint64_t ca_generation, Time now, const EngineCheck& engine_check) {
  auto m = load_metadata(dir);
  if (!m) return m;
  auto files = profile_files(dir, *m, profile, hash, trust_bundle, profile_generation, ca_generation, now, engine_check);
  if (!files) return fail(files.error());
  files->push_back({node_file::metadata, metadata_text(*m)});
  if (auto r = install_file_set(dir, *files); !r) return fail(r.error());
  return m;
}

Result<Metadata> install_profile_status(const fs::path& dir, Time now, const NodeStatus& s,
                                        const EngineCheck& engine_check) {
  // What goes into node.json is checked before anything is written: the role, the endpoints and
  // the address the installed certificate carries.
  if (auto r = validate_membership(s.role, s.lighthouses, s.relays); !r) return fail(r.error());
  auto network = installed_network(dir);
  if (!network) return fail(network.error());
  if (s.address != network->address.text()) return fail("controller status address does not match the node certificate");
  auto m = load_metadata(dir);
  if (!m) return m;
  auto files = profile_files(dir, *m, s.profile, s.profile_hash, s.ca_trust_bundle_pem, s.profile_generation,
                             s.ca_generation, now, engine_check);
  if (!files) return fail(files.error());
  m->mode = s.mode;
  m->role = s.role;
  m->address = s.address;
  m->lighthouses = s.lighthouses;
  m->relays = s.relays;
  files->push_back({node_file::metadata, metadata_text(*m)});
  if (auto r = install_file_set(dir, *files); !r) return fail(r.error());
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
  if (auto r = write_atomic(dir / node_file::metadata, metadata_text(*m), private_mode); !r) {
    Status undo;
    if (previous) {
      undo = write_atomic(ca_path, *previous, private_mode);
    } else {
      undo = remove_state_file(ca_path);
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

Status check_installed_profile(const fs::path& dir, const Metadata& m) {
  auto profile = read_capped(dir / node_file::profile);
  if (!profile) return fail(wrap("read installed profile", profile.error()));
  if (profile_hash(*profile) != m.profile_hash) return fail("the installed profile is not the one the node record names");
  auto network = installed_network(dir);
  if (!network) return fail(network.error());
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
  // The host takes the status as live only while the process that wrote it runs.
  if (auto mark = platform::this_process_mark()) out["writer"] = platform::writer_mark_json(*mark);
  out["updated_at"] = s.reported_at;
  return json_text(out) + "\n";
}

Status write_public_runtime_status(const fs::path& path, const Metadata& m, const RuntimeStatus& s) {
  if (path.empty()) return {};
  if (auto r = ensure_public_directory(path.parent_path()); !r) return r;
  return write_atomic(path, public_status_json(m, s), public_mode);
}

}  // namespace quelby::sorvaned
