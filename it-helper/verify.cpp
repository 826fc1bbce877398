#include "it-helper/verify.hpp"
#include "it-helper/wide_int.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <variant>

#include "it-helper/canonical.hpp"
#include "it-helper/journal.hpp"
#include "it-helper/realsys.hpp"
#include "it-helper/schedule.hpp"
#include "it-helper/state.hpp"
#include "it-helper/trust.hpp"

namespace quelby::it_helper {

namespace {

constexpr int64_t skew_seconds = 60;
constexpr int64_t record_lifetime = 3600;
constexpr int64_t request_lifetime = 259200;
constexpr std::size_t max_approval_id = 160;
constexpr std::size_t max_signer_key_id = 128;

struct Refusal {
  std::string code;
  std::string request_id;
  bool journaled = false;
};

const Json* member(const Json& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

bool is_text(const Json* v) { return v != nullptr && v->is_string(); }

std::optional<int64_t> integer(const Json* v) {
  return v != nullptr ? v->as_int64() : std::nullopt;
}

bool positive_integer(const Json* v) {
  auto n = integer(v);
  return n && *n >= 1;
}

bool is_cell_id(const Json* v) { return is_text(v) && v->as_string().size() >= 5 && v->as_string().starts_with("cell_"); }

bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_thumbprint(const Json* v) {
  if (!is_text(v)) return false;
  const std::string& s = v->as_string();
  return s.size() == 71 && s.starts_with("sha256:") && is_lower_hex(std::string_view(s).substr(7));
}

// lower - 60 <= now < upper, computed without overflow.
bool valid_at(int64_t now, int64_t start, int64_t expires) {
  return static_cast<wide_int>(start) - skew_seconds <= now && now < expires;
}

bool valid_assignment(const Json& a) {
  static constexpr std::array<std::string_view, 17> required = {
      "type",         "schema_version", "assignment_id",  "customer_id",  "cell_id",      "generation",
      "deployment_profile", "public_key_thumbprint", "routes", "route_revision", "protocol_min", "protocol_max",
      "capabilities", "issued_at",      "expires_at",     "signer_key_id", "signature"};
  if (!a.is_object()) return false;
  for (auto key : required) {
    if (a.find(key) == nullptr) return false;
  }
  const Json* type = a.find("type");
  return is_text(type) && type->as_string() == "cell_assignment" && integer(a.find("schema_version")) == 1 &&
         positive_integer(a.find("customer_id")) && positive_integer(a.find("generation")) &&
         is_cell_id(a.find("cell_id")) && is_thumbprint(a.find("public_key_thumbprint")) &&
         integer(a.find("issued_at")) && integer(a.find("expires_at"));
}

bool validate_envelope(const Json* e, std::string_view message_type, int64_t lifetime, bool exactly_sixteen) {
  static constexpr std::array<std::string_view, 16> required = {
      "type",        "schema_version", "protocol_version", "message_type", "message_id",      "sent_at",
      "expires_at",  "customer_id",    "cell_id",          "cell_generation", "sequence",     "idempotency_key",
      "payload_class", "payload",      "signer_key_id",    "signature"};
  if (e == nullptr || !e->is_object()) return false;
  for (auto key : required) {
    if (e->find(key) == nullptr) return false;
  }
  if (exactly_sixteen && e->unique_members().size() != required.size()) return false;
  auto text_is = [&](std::string_view key, std::string_view want) {
    const Json* v = e->find(key);
    return is_text(v) && v->as_string() == want;
  };
  auto sent = integer(e->find("sent_at"));
  auto expires = integer(e->find("expires_at"));
  if (!sent || !expires) return false;
  wide_int span = static_cast<wide_int>(*expires) - *sent;
  return text_is("type", "cell_envelope") && integer(e->find("schema_version")) == 1 &&
         text_is("protocol_version", "1.0") && text_is("message_type", message_type) && span >= 1 &&
         span <= lifetime && positive_integer(e->find("customer_id")) && is_cell_id(e->find("cell_id")) &&
         positive_integer(e->find("cell_generation")) && text_is("payload_class", "control_projection") &&
         e->find("payload")->is_object() && is_text(e->find("signer_key_id"));
}

bool binding_matches(const Json& envelope, const Json& assignment) {
  return integer(envelope.find("customer_id")) == integer(assignment.find("customer_id")) &&
         envelope.find("cell_id")->as_string() == assignment.find("cell_id")->as_string() &&
         integer(envelope.find("cell_generation")) == integer(assignment.find("generation"));
}

std::optional<PublicKey> find_trusted_key(const std::map<std::string, std::string>& trusted, const Json* signer) {
  if (!is_text(signer)) return std::nullopt;
  auto found = trusted.find(signer->as_string());
  if (found == trusted.end()) return std::nullopt;
  return decode_public_key(found->second);
}

const std::array<std::string_view, 7> actions = {"os_updates",  "restart",       "clean_up",     "firewall_on",
                                                  "print_queue", "encryption_on", "network_reset"};

bool is_known_action(std::string_view a) {
  for (auto known : actions) {
    if (known == a) return true;
  }
  return false;
}

bool valid_approval_id(std::string_view s) {
  if (s.size() > max_approval_id) return false;
  for (char c : s) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

struct Accepted {
  ActionRequest request;
  std::string approval_id;
};

// Runs the checks in their fixed order; the first failure is the refusal.
std::variant<Accepted, Refusal> check(const Json& request, const Trust& trust, int64_t now,
                                      const std::string& answer_id, std::optional<int64_t>* record_revision = nullptr) {
  auto refuse = [&](std::string code) { return Refusal{std::move(code), answer_id, false}; };
  auto trusted = trusted_global_keys(trust);

  const Json* assignment = member(request, "assignment");
  if (assignment == nullptr || !valid_assignment(*assignment)) return refuse("assignment_invalid");
  auto assignment_key = find_trusted_key(trusted, assignment->find("signer_key_id"));
  if (!assignment_key) return refuse("assignment_untrusted_key");
  if (verify_signature(*assignment, *assignment_key) != SignatureFault::none) return refuse("assignment_bad_signature");
  if (!valid_at(now, *integer(assignment->find("issued_at")), *integer(assignment->find("expires_at")))) {
    return refuse("assignment_expired");
  }

  const Json* record = member(request, "record");
  if (!validate_envelope(record, "global.host_it_care.record", record_lifetime, false)) return refuse("record_invalid");
  auto record_key = find_trusted_key(trusted, record->find("signer_key_id"));
  if (!record_key) return refuse("record_untrusted_key");
  if (verify_signature(*record, *record_key) != SignatureFault::none) return refuse("record_bad_signature");
  if (!valid_at(now, *integer(record->find("sent_at")), *integer(record->find("expires_at")))) {
    return refuse("record_expired");
  }
  const Json& care = *record->find("payload");
  for (auto key : {"host_id", "company", "fix_helper", "network_watch", "revision"}) {
    if (care.find(key) == nullptr) return refuse("record_invalid");
  }
  for (auto key : {"company", "fix_helper", "network_watch"}) {
    if (!care.find(key)->is_bool()) return refuse("record_invalid");
  }
  if (!integer(care.find("revision"))) return refuse("record_invalid");
  if (!is_text(care.find("host_id")) || care.find("host_id")->as_string() != trust.host_id) {
    return refuse("record_other_host");
  }
  // From here on the record is the authority's, for this host and in its time: its revision counts
  // whatever it says.
  if (record_revision != nullptr) *record_revision = integer(care.find("revision"));
  bool company = care.find("company")->as_bool();
  const Json* owner = care.find("owner");
  if (!company) {
    if (owner == nullptr) return refuse("not_company_computer");
    if (!positive_integer(owner)) return refuse("record_invalid");
  } else if (owner != nullptr) {
    return refuse("record_invalid");
  }
  if (!care.find("fix_helper")->as_bool()) return refuse("fix_helper_off");
  if (!binding_matches(*record, *assignment)) return refuse("record_other_cell");

  const Json* bundle = member(request, "bundle");
  const Json* cell_key_text = bundle != nullptr ? member(*bundle, "cell_public_key") : nullptr;
  std::optional<PublicKey> cell_key;
  if (is_text(cell_key_text)) cell_key = decode_public_key(cell_key_text->as_string());
  if (!cell_key) return refuse("request_invalid");
  if (key_thumbprint(*cell_key) != assignment->find("public_key_thumbprint")->as_string()) {
    return refuse("cell_key_mismatch");
  }
  const Json* envelope = member(*bundle, "envelope");
  if (!validate_envelope(envelope, "cell.it_fix.request", request_lifetime, true)) return refuse("request_invalid");
  const std::string& signer = envelope->find("signer_key_id")->as_string();
  if (signer.empty() || signer.size() > max_signer_key_id) return refuse("request_invalid");
  if (verify_signature(*envelope, *cell_key) != SignatureFault::none) return refuse("request_bad_signature");
  if (!binding_matches(*envelope, *assignment)) return refuse("request_other_cell");
  int64_t sent = *integer(envelope->find("sent_at"));
  int64_t expires = *integer(envelope->find("expires_at"));
  if (!(now < expires)) return refuse("request_expired");
  if (!(static_cast<wide_int>(sent) - skew_seconds <= now)) return refuse("request_not_yet_valid");

  const Json& payload = *envelope->find("payload");
  static constexpr std::array<std::string_view, 7> allowed = {"request_id", "host_id",  "action",        "approval_id",
                                                              "away_only",  "agent",    "business_hours"};
  for (const auto& [name, value] : payload.members()) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return refuse("request_invalid");
  }
  for (auto key : {"request_id", "host_id", "action", "approval_id", "away_only"}) {
    if (payload.find(key) == nullptr) return refuse("request_invalid");
  }
  const Json* agent = payload.find("agent");
  const Json* hours = payload.find("business_hours");
  if (!is_text(payload.find("approval_id")) || !payload.find("away_only")->is_bool() ||
      (agent != nullptr && !agent->is_string()) ||
      (hours != nullptr && !hours->is_null() && !hours->is_object())) {
    return refuse("request_invalid");
  }
  if (!is_text(payload.find("host_id")) || payload.find("host_id")->as_string() != trust.host_id) {
    return refuse("request_other_host");
  }
  const Json* id = payload.find("request_id");
  if (!is_text(id) || !is_valid_request_id(id->as_string())) return Refusal{"bad_request_id", "", false};
  const std::string& request_id = id->as_string();
  const Json* action = payload.find("action");
  if (!is_text(action) || !is_known_action(action->as_string())) return Refusal{"unknown_action", request_id, true};
  const std::string& approval = payload.find("approval_id")->as_string();
  if (!valid_approval_id(approval)) return Refusal{"request_invalid", request_id, true};
  bool needs_approval = !company || action->as_string() == "os_updates" || action->as_string() == "encryption_on";
  if (needs_approval && approval.empty()) return Refusal{"approval_required", request_id, true};

  Accepted accepted;
  accepted.request.request_id = request_id;
  accepted.request.action = action->as_string();
  accepted.request.away_only = payload.find("away_only")->as_bool();
  if (hours != nullptr && hours->is_object()) accepted.request.business_hours = *hours;
  accepted.approval_id = approval;
  return accepted;
}

std::string answer_request_id(const Json& request) {
  const Json* bundle = member(request, "bundle");
  const Json* envelope = bundle ? member(*bundle, "envelope") : nullptr;
  const Json* payload = envelope ? member(*envelope, "payload") : nullptr;
  const Json* id = payload ? member(*payload, "request_id") : nullptr;
  if (is_text(id) && is_valid_request_id(id->as_string())) return id->as_string();
  return "";
}

// Admission tells a stale running mark by the System's own clocks.
class SystemBootClock final : public BootClock {
 public:
  explicit SystemBootClock(const System& system) : system_(system) {}
  int64_t now() const override { return static_cast<int64_t>(std::min<uint64_t>(system_.now(), INT64_MAX)); }
  int64_t uptime_ms() const override {
    uint64_t t = system_.now();
    uint64_t boot = system_.boot_time().value_or(0);
    return static_cast<int64_t>(std::min<uint64_t>(t - std::min(t, boot), INT64_MAX / 1000) * 1000);
  }
  std::optional<std::string> boot_id() const override { return system_.boot_id(); }

 private:
  const System& system_;
};

}  // namespace

std::string check_run_request(const Json& request, const Trust& trust, int64_t now) {
  auto checked = check(request, trust, now, answer_request_id(request));
  if (auto* refusal = std::get_if<Refusal>(&checked)) return refusal->code;
  return "accepted";
}

bool is_valid_request_id(std::string_view text) {
  return text.size() == 30 && text.starts_with("itfix_") && is_lower_hex(text.substr(6));
}

Json handle_request_with(const Json& request, const System& system) {
  auto folder = it_helper_state_dir();
  int64_t now = static_cast<int64_t>(std::min<uint64_t>(system.now(), std::numeric_limits<int64_t>::max()));
  bool escrowed = false;
  if (const Json* e = member(request, "escrowed"); e != nullptr && !e->is_null()) {
    if (!e->is_bool()) return outcome_to_response(new_outcome(RequestStatus::refused, "invalid_request"), "", true);
    escrowed = e->as_bool();
  }
  auto trust = load_trust();
  if (!trust) {
    Outcome refused = refusal_outcome(trust.error());
    append_log_line(folder, now, "", "", refused);
    return outcome_to_response(refused, "", true);
  }
  std::string answer_id = answer_request_id(request);
  std::optional<int64_t> revision;
  auto checked = check(request, *trust, now, answer_id, &revision);
  // A journal lock held through the whole wait here is not waited for a second time: the request
  // is answered as admission answers a journal it cannot lock.
  bool journal_locked = false;
  if (revision) {
    // A newer record (the owner turned IT care off, say) wins over an older one still inside its
    // time. A journal that cannot be read here is met again at admission.
    auto before = note_record_revision(folder, trust->host_id, *revision);
    if (before && *before && *revision < **before) checked = Refusal{"record_superseded", answer_id, false};
    journal_locked = !before && before.error() == "journal_locked";
  }
  if (auto* refusal = std::get_if<Refusal>(&checked)) {
    Outcome refused = refusal_outcome(refusal->code);
    // A journaled refusal spends the request id; one the journal cannot take spends nothing, and is
    // answered as the journal's failure, as at admission, so a replay is judged again.
    if (refusal->journaled && refused.status == RequestStatus::refused &&
        (journal_locked || !record_refusal(folder, trust->host_id, refusal->request_id, refused, now))) {
      refused = refusal_outcome("journal_unavailable");
    }
    append_log_line(folder, now, refusal->request_id, "", refused);
    return outcome_to_response(refused, refusal->request_id, true);
  }
  const auto& accepted = std::get<Accepted>(checked);
  const std::string& request_id = accepted.request.request_id;
  if (journal_locked) return outcome_to_response(refusal_outcome("journal_unavailable"), request_id, true);
  Admission admission = admit_request(folder, trust->host_id, request_id, accepted.approval_id, now, SystemBootClock(system));
  if (admission.failure) return outcome_to_response(refusal_outcome(*admission.failure), request_id, true);
  if (admission.early) {
    // A restart answer now stored: its marker has done its work.
    if (is_ordered_restart(*admission.early)) forget_restart_marker(system, request_id);
    append_log_line(folder, now, request_id, accepted.request.action, *admission.early);
    return outcome_to_response(*admission.early, request_id, true);
  }
  Outcome result = run_action(system, accepted.request, escrowed);
  int64_t after = static_cast<int64_t>(std::min<uint64_t>(system.now(), std::numeric_limits<int64_t>::max()));
  // The restart marker goes only once the journal holds the answer; while the answer waits in its
  // slot, the marker still keeps a later copy from restarting the computer again.
  if (settle_request(folder, trust->host_id, request_id, result, after) == Settled::journal && is_ordered_restart(result)) {
    forget_restart_marker(system, request_id);
  }
  append_log_line(folder, after, request_id, accepted.request.action, result);
  // A key handed out now is one the caller has not escrowed yet, whatever the request said.
  return outcome_to_response(result, request_id, escrowed && result.code != "escrow_needed");
}

Json handle_request(const Json& request) {
  RealSystem system(it_helper_state_dir().string());
  return handle_request_with(request, system);
}

}  // namespace quelby::it_helper
