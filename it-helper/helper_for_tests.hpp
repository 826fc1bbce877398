// Test support for the IT helper's suites (included by tests only): signing keys, signed request
// documents, and a scripted System.
#pragma once

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "it-helper/canonical.hpp"
#include "it-helper/journal.hpp"
#include "it-helper/json.hpp"
#include "it-helper/schedule.hpp"
#include "it-helper/state.hpp"
#include "it-helper/system.hpp"
#include "it-helper/trust.hpp"

namespace quelby::it_helper::test {

// The default trust document, care record and request payload share this id; a test of a foreign
// host changes just one of them.
inline constexpr const char* host_id = "host_0123456789abcdef";

// The secret is in libsodium's form, which holds the seed followed by the public key, so signing
// needs no other input.
struct KeyPair {
  PublicKey public_key{};
  unsigned char secret[crypto_sign_SECRETKEYBYTES]{};

  std::string public_text() const {
    return encode_base64url(std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
  }
};

// The seed must be exactly 64 hex digits, as the result of the conversion is not examined.
// sodium_init returns 1 when already initialised, so repeated calls pass the check.
inline KeyPair key_from_seed(const std::string& seed_hex) {
  if (sodium_init() < 0) std::abort();
  unsigned char seed[32];
  sodium_hex2bin(seed, sizeof seed, seed_hex.data(), seed_hex.size(), nullptr, nullptr, nullptr);
  KeyPair pair;
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret, seed);
  return pair;
}

// The RFC 8032 test-1 key, which development builds trust as the global key.
inline const KeyPair& global_key() {
  static const KeyPair key = key_from_seed("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  return key;
}

// Differs from the global key so that a test can swap signers: this one signs request envelopes,
// the global one assignments and records.
inline const KeyPair& cell_key() {
  static const KeyPair key = key_from_seed("4242424242424242424242424242424242424242424242424242424242424242");
  return key;
}

// Lists the global key under the same id that the assignment and the record name as their signer.
// The host is inserted without escaping, so it must not contain quotes or backslashes.
inline std::string trust_document(const std::string& host = host_id) {
  return R"({"host_id":")" + host + R"(","global_keys":{"quelby-global-cell-v1":")" + global_key().public_text() +
         "\"}}";
}

// Replaces any earlier signature, so a changed document can be signed again. The document must
// have a canonical form (no floats, depth within bounds), since the fault returned by signed_bytes
// is dropped here.
inline void sign(Json& document, const KeyPair& key) {
  document.erase("signature");
  std::string bytes;
  signed_bytes(document, bytes);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), key.secret);
  document.set("signature", Json::string("ed25519:" + encode_base64url(std::string_view(
                                                           reinterpret_cast<const char*>(sig), sizeof sig))));
}

// Every entry the journal of `host` holds, in the written form of a whole journal.
inline std::string stored_journal(const std::string& host = host_id) {
  return journal_to_json(read_host_journal(it_helper_state_dir(), host));
}

// Installs the trust document in the machine root's state folder, as "install-trust" does.
inline bool install_test_trust(const std::string& document = trust_document()) {
  int in[2];
  if (::pipe(in) != 0) return false;
  // The whole document is written before anything reads the pipe, so it must fit the pipe's buffer
  // or the write would block. The write end is closed before the install so that the reader can
  // meet the end of input.
  bool written = ::write(in[1], document.data(), document.size()) == static_cast<ssize_t>(document.size());
  ::close(in[1]);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Passing false is the form without "--replace".
  int code = install_trust(false, in[0], null_fd, null_fd);
  ::close(in[0]);
  ::close(null_fd);
  return written && code == 0;
}

// The parts stay unsigned and separate so that a test can change one member before build_request
// signs them. The public key text is separate too, which lets a test send a key other than the one
// that signed.
struct RequestParts {
  Json assignment = Json::object();
  Json record = Json::object();
  Json payload = Json::object();
  Json envelope = Json::object();
  Json bundle_extra = Json::object();
  std::string cell_public_key = cell_key().public_text();
};

// Customer 7, cell_alpha and generation 3 repeat the values of the assignment in default_parts;
// change them together unless a mismatch is wanted. The signer defaults to the global key's id,
// which a cell's envelope has to override.
inline Json envelope(const std::string& type, int64_t sent, int64_t expires, Json payload) {
  Json e = Json::object();
  e.set("type", Json::string("cell_envelope"));
  e.set("schema_version", Json::integer(1));
  e.set("protocol_version", Json::string("1.0"));
  e.set("message_type", Json::string(type));
  e.set("message_id", Json::string("msg-1"));
  e.set("sent_at", Json::integer(sent));
  e.set("expires_at", Json::integer(expires));
  e.set("customer_id", Json::integer(7));
  e.set("cell_id", Json::string("cell_alpha"));
  e.set("cell_generation", Json::integer(3));
  e.set("sequence", Json::integer(1));
  e.set("idempotency_key", Json::string("idem-1"));
  e.set("payload_class", Json::string("control_projection"));
  e.set("payload", std::move(payload));
  e.set("signer_key_id", Json::string("quelby-global-cell-v1"));
  return e;
}

// Valid, unsigned parts of a run request at `now`.
inline RequestParts default_parts(int64_t now, const std::string& request_id, const std::string& action,
                                  const std::string& approval = "", bool company = true) {
  RequestParts p;
  // A reference, so each set below writes straight into the returned parts.
  Json& a = p.assignment;
  a.set("type", Json::string("cell_assignment"));
  a.set("schema_version", Json::integer(1));
  a.set("assignment_id", Json::string("asg-1"));
  a.set("customer_id", Json::integer(7));
  a.set("cell_id", Json::string("cell_alpha"));
  a.set("generation", Json::integer(3));
  a.set("deployment_profile", Json::string("standard"));
  // Ties the assignment to the cell key whose text the bundle carries; a test that replaces one
  // without the other gets a mismatch.
  a.set("public_key_thumbprint", Json::string(key_thumbprint(cell_key().public_key)));
  a.set("routes", Json::array());
  a.set("route_revision", Json::integer(1));
  a.set("protocol_min", Json::integer(1));
  a.set("protocol_max", Json::integer(1));
  a.set("capabilities", Json::array());
  // Times are relative to now: with now at 1767225600 the assignment runs from 1767225590 to
  // 1767312000, and the record and envelope end at 1767228600.
  a.set("issued_at", Json::integer(now - 10));
  a.set("expires_at", Json::integer(now + 86400));
  a.set("signer_key_id", Json::string("quelby-global-cell-v1"));
  Json care = Json::object();
  care.set("host_id", Json::string(host_id));
  care.set("company", Json::boolean(company));
  // An owner is named only for a host that is not the company's.
  if (!company) care.set("owner", Json::integer(42));
  care.set("fix_helper", Json::boolean(true));
  care.set("network_watch", Json::boolean(false));
  care.set("revision", Json::integer(5));
  p.record = envelope("global.host_it_care.record", now - 10, now + 3000, std::move(care));
  p.payload.set("request_id", Json::string(request_id));
  p.payload.set("host_id", Json::string(host_id));
  p.payload.set("action", Json::string(action));
  p.payload.set("approval_id", Json::string(approval));
  p.payload.set("away_only", Json::boolean(false));
  // The empty payload is a placeholder; build_request puts p.payload in its place, so changes
  // belong there and not in the envelope.
  p.envelope = envelope("cell.it_fix.request", now - 10, now + 3000, Json::object());
  p.envelope.set("signer_key_id", Json::string("cell-key"));
  return p;
}

// Signs the parts (payload placed into the request envelope) and forms the run request.
inline Json build_request(RequestParts p, std::optional<Json> escrowed = std::nullopt) {
  sign(p.assignment, global_key());
  sign(p.record, global_key());
  // The payload must be in place before the envelope is signed, since the signature covers it.
  p.envelope.set("payload", p.payload);
  sign(p.envelope, cell_key());
  Json bundle = Json::object();
  bundle.set("cell_public_key", Json::string(p.cell_public_key));
  bundle.set("envelope", p.envelope);
  Json request = Json::object();
  request.set("op", Json::string("run"));
  // The escrowed value goes at the top level of the request, outside the three documents signed
  // above.
  if (escrowed) request.set("escrowed", *escrowed);
  request.set("assignment", p.assignment);
  request.set("record", p.record);
  request.set("bundle", bundle);
  return request;
}

struct ToolCall {
  std::string program;
  std::vector<std::string> args;
  EnvPairs environment;
};

// A System whose machine is a script: tool answers by program name, an in-memory state folder,
// clocks the test sets, and every tool run recorded.
class ScriptedSystem : public System {
 public:
  uint64_t clock = 1767225600;  // 2026-01-01T00:00:00Z
  // 25600 seconds before the clock's start, so the scripted machine has been up for a little over
  // seven hours.
  std::optional<uint64_t> boot = 1767200000;
  std::optional<std::string> boot_identity = "0f3c9e4a-1b2d-4c5e-8f90-a1b2c3d4e5f6";
  // Does not follow the clock: sleep advances clock and leaves this as the test set it.
  LocalTime local{600, 1};  // Tuesday 10:00
  std::string windows = "C:\\Windows";
  std::map<std::string, std::string> files;  // full path -> text
  // Queued answers are used up one per run; once the queue is empty, the standing answer applies.
  // Both are keyed by file name without folder.
  std::map<std::string, std::deque<ProcessOutput>> answers;  // tool file name -> answers in order
  std::map<std::string, ProcessOutput> standing;             // tool file name -> every answer
  std::function<void(uint64_t)> on_sleep;
  std::function<void(const std::string&)> on_run;  // called with the tool's file name before it answers
  std::function<void(const std::string&)> on_read;  // called with the path before a file is read
  CleanupTally tally;
  std::optional<uint64_t> spool = 0;
  // The recording members are mutable because the System interface is const throughout.
  mutable std::vector<ToolCall> calls;
  mutable std::vector<uint64_t> sleeps;
  mutable std::vector<std::string> written;
  bool writes_fail = false;  // every write_file fails (a full disk)
  // Every write_file puts its bytes in place and still fails, as a write whose rename happened but
  // whose folder flush failed.
  bool writes_land_then_fail = false;
  // Paths that cannot be looked at (a way that cannot be searched, a failing disk): a look counts
  // them as there, and every read and write of them fails.
  std::set<std::string> unreachable;

  static ProcessOutput exit_with(int code, std::string out = "", std::string err = "") {
    ProcessOutput o;
    o.exited = true;
    o.exit_code = code;
    o.stdout_text = std::move(out);
    o.stderr_text = std::move(err);
    return o;
  }
  static ProcessOutput not_started() {
    ProcessOutput o;
    o.not_started = true;
    return o;
  }
  static ProcessOutput timed_out() {
    ProcessOutput o;
    o.timed_out = true;
    return o;
  }

  std::vector<std::string> tools_run() const {
    std::vector<std::string> out;
    // Cuts at the last slash or backslash. Without either, npos + 1 wraps to 0 and the whole name
    // is kept.
    for (const auto& c : calls) out.push_back(c.program.substr(c.program.find_last_of("\\/") + 1));
    return out;
  }

  uint64_t now() const override { return clock; }
  std::optional<uint64_t> boot_time() const override { return boot; }
  std::optional<std::string> boot_id() const override { return boot_identity; }
  // Returns at once and moves the clock by whole seconds, so 1500 ms counts as 1. The hook runs
  // after the move and sees the new time. The const_cast requires that the object itself is not
  // declared const.
  void sleep(std::chrono::nanoseconds d) const override {
    auto self = const_cast<ScriptedSystem*>(this);
    uint64_t seconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    sleeps.push_back(seconds);
    self->clock += seconds;
    if (on_sleep) on_sleep(seconds);
  }
  LocalTime local_time() const override { return local; }
  ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args, const EnvPairs& env,
                            std::chrono::nanoseconds) const override {
    // Recorded before the hook and the lookup, so even a tool that does not start appears in
    // calls.
    calls.push_back({program, args, env});
    std::string name = program.substr(program.find_last_of("\\/") + 1);
    // Runs before the answer is chosen, which lets a test queue or change the answer from inside
    // the hook.
    if (on_run) on_run(name);
    auto self = const_cast<ScriptedSystem*>(this);
    if (auto it = self->answers.find(name); it != self->answers.end() && !it->second.empty()) {
      ProcessOutput o = it->second.front();
      it->second.pop_front();
      return o;
    }
    if (auto it = standing.find(name); it != standing.end()) return it->second;
    // A tool with no script behaves as one that could not be started, not as one that succeeded.
    return not_started();
  }
  bool path_exists(const std::string& path) const override {
    if (files.count(path) || unreachable.count(path)) return true;
    std::string name = path.substr(path.find_last_of("\\/") + 1);
    // A scripted tool exists in whatever folder it is looked for, and still does after its queue
    // has run dry, because the map keeps the key.
    return answers.count(name) || standing.count(name);
  }
  std::optional<std::string> read_text_file(const std::string& path) const override {
    // The hook comes before the lookup, so a test can change or remove the file just as it is
    // being read.
    if (on_read) on_read(path);
    if (unreachable.count(path)) return std::nullopt;
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  bool remove_file(const std::string& path) const override {
    // erase returns the number removed, so removing a path that is not there reports false.
    return const_cast<ScriptedSystem*>(this)->files.erase(path) > 0;
  }
  bool rename_file(const std::string&, const std::string&) const override { return false; }
  bool write_file(const std::string& path, const std::string& bytes) const override {
    // Lists attempts, not successes: the path is noted before any scripted failure.
    written.push_back(path);
    if (writes_fail || unreachable.count(path)) return false;
    const_cast<ScriptedSystem*>(this)->files[path] = bytes;
    // The bytes are already in files here, so a false result leaves the new text readable; with
    // writes_fail the old text remains.
    return !writes_land_then_fail;
  }
  std::vector<std::string> list_folder(const std::string&) const override { return {}; }
  std::optional<uint32_t> console_user_id() const override { return std::nullopt; }
  CleanupTally clean_user_files(Platform, std::optional<uint32_t>) const override { return tally; }
  std::optional<uint64_t> clear_print_spool() const override { return spool; }
  std::string windows_folder() const override { return windows; }
  // These full paths are the keys of files, so a test that seeds or inspects state must build its
  // key with this method.
  std::string state_file_path(const std::string& name) const override {
    return "C:\\ProgramData\\Quelby\\Host\\it-helper\\" + name;
  }
};

}  // namespace quelby::it_helper::test
