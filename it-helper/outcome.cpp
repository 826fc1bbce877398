/*
 * Builds the outcome of a request and turns it into the JSON answer. new_outcome checks the code,
 * and refusal_outcome goes through it after choosing between waiting and refused. with_detail adds
 * filtered text to an outcome already built. outcome_to_response copies the fields as they stand,
 * so the checks belong to the building steps.
 */
#include "it-helper/outcome.hpp"

#include <array>

namespace quelby::it_helper {

std::string_view status_name(RequestStatus status) {
  switch (status) {
    case RequestStatus::waiting: return "waiting";
    case RequestStatus::running: return "running";
    case RequestStatus::done: return "done";
    case RequestStatus::failed: return "failed";
    case RequestStatus::refused: return "refused";
  }
  // Reached only for a value outside the listed statuses.
  return "failed";
}

std::optional<RequestStatus> status_from_name(std::string_view name) {
  // Comparing through status_name keeps one spelling for both directions. A new status must be
  // added to this list too, or its name is not recognised.
  for (auto s : {RequestStatus::waiting, RequestStatus::running, RequestStatus::done, RequestStatus::failed,
                 RequestStatus::refused}) {
    if (status_name(s) == name) return s;
  }
  return std::nullopt;
}

namespace {

bool valid_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

Outcome new_outcome(RequestStatus status, std::string_view code) {
  Outcome outcome;
  outcome.status = status;
  // A malformed code is replaced, while the status stays as given.
  outcome.code = valid_code(code) ? std::string(code) : "internal_error";
  return outcome;
}

Outcome with_detail(Outcome outcome, std::string_view detail) {
  outcome.detail = clean_detail(detail);
  return outcome;
}

std::string clean_detail(std::string_view text) {
  constexpr std::size_t max_detail = 200;
  std::string out;
  for (char c : text) {
    // Other characters are dropped, not replaced, so a line break between a and b leaves ab. The
    // limit counts kept characters only.
    if (c >= 0x20 && c <= 0x7E) {
      out.push_back(c);
      if (out.size() == max_detail) break;
    }
  }
  return out;
}

Outcome refusal_outcome(std::string_view code) {
  static constexpr std::array<std::string_view, 12> waiting_codes = {
      "trust_missing",        "trust_unsafe",          "journal_unavailable", "journal_unreadable",
      "assignment_expired",   "assignment_untrusted_key", "record_expired",   "record_untrusted_key",
      "record_other_cell",    "request_other_cell",    "request_not_yet_valid", "cell_key_mismatch"};
  // Listed codes leave the request waiting; an unlisted code is refused.
  for (auto w : waiting_codes) {
    if (w == code) return new_outcome(RequestStatus::waiting, code);
  }
  return new_outcome(RequestStatus::refused, code);
}

Json outcome_to_response(const Outcome& outcome, std::string_view request_id, bool leave_out_key) {
  // Members are set in ascending name order, which the writer keeps.
  Json answer = Json::object();
  answer.set("code", Json::string(outcome.code));
  answer.set("detail", Json::string(outcome.detail));
  // The member is absent, not null, when there is no key or the caller leaves it out.
  if (!leave_out_key && outcome.recovery_key) {
    Json key = Json::object();
    key.set("key", Json::string(outcome.recovery_key->key));
    key.set("kind", Json::string(outcome.recovery_key->kind == RecoveryKey::Kind::bitlocker ? "bitlocker"
                                                                                          : "filevault"));
    answer.set("recovery_key", std::move(key));
  }
  answer.set("request_id", Json::string(std::string(request_id)));
  answer.set("status", Json::string(std::string(status_name(outcome.status))));
  return answer;
}

}  // namespace quelby::it_helper
