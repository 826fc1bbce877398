// The result of one request and its answer line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "it-helper/json.hpp"

namespace quelby::it_helper {

inline constexpr const char* helper_version = "0.1.1";

enum class RequestStatus { waiting, running, done, failed, refused };

std::string_view status_name(RequestStatus status);
std::optional<RequestStatus> status_from_name(std::string_view name);

struct RecoveryKey {
  enum class Kind { bitlocker, filevault };
  Kind kind = Kind::bitlocker;
  std::string key;
};

struct Outcome {
  RequestStatus status = RequestStatus::failed;
  std::string code = "internal_error";
  std::string detail;
  std::optional<RecoveryKey> recovery_key;
};

// A code that is empty, longer than 64 characters or holds anything but a-z, 0-9 and "_" becomes
// "internal_error"; the status stays.
Outcome new_outcome(RequestStatus status, std::string_view code);
Outcome with_detail(Outcome outcome, std::string_view detail);
// Printable ASCII only, at most 200 characters.
std::string clean_detail(std::string_view text);
// Waiting for the codes that may clear by themselves, refused for the rest.
Outcome refusal_outcome(std::string_view code);
// The answer object, members in ascending byte order; the recovery key only when present and not
// left out.
Json outcome_to_response(const Outcome& outcome, std::string_view request_id, bool leave_out_key);

}  // namespace quelby::it_helper
