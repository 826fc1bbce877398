// What the host keeps when an update of the host daemon fails: the revision concerned, the failure
// as a coded message in its stored form, when it happened and which log holds the details. Kept as
// a per-user file, shown as a member of the host status and sent as an event payload.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/json_record.hpp"
#include "host/foundation/native_error.hpp"

namespace quelby::records {

struct DaemonUpdateFailure {
  std::string revision;
  // The coded message: English text (in the event, the owner's language), key and parameters.
  std::string detail;
  std::optional<std::string> detail_code;
  std::map<std::string, foundation::NativeError> detail_params;
  std::uint64_t occurred_at = 0;  // whole seconds since 1970
  std::string log_path;
  bool operator==(const DaemonUpdateFailure&) const = default;

  // The failure from a coded message (its English text, key and parameters).
  static DaemonUpdateFailure from_message(std::string revision, const foundation::NativeError& message,
                                          std::uint64_t occurred_at, std::string log_path);
  // The coded message the members describe, to be shown in the owner's language.
  foundation::NativeError message() const;
};

// The event payload: the failure plus whether the synchronisation loop will try again. Only written.
struct DaemonUpdateFailedEvent {
  DaemonUpdateFailure failure;
  bool retrying = false;
  bool operator==(const DaemonUpdateFailedEvent&) const = default;
};

const foundation::RecordSchema<DaemonUpdateFailure>& json_schema(std::type_identity<DaemonUpdateFailure>);

// Compact object written as a value into an enclosing writer (the host status member).
void write_daemon_update_failure(const DaemonUpdateFailure& failure, foundation::JsonSink& out);
// Compact event object: the failure's members, then `retrying`.
void write_daemon_update_failed_event(const DaemonUpdateFailedEvent& event, foundation::JsonSink& out);
std::string daemon_update_failed_event_to_json(const DaemonUpdateFailedEvent& event);
// The file form: two-space pretty, one line feed after the closing brace.
std::string daemon_update_failure_to_json(const DaemonUpdateFailure& failure);
// JSON text, object or array form; only white space after the value.
std::expected<DaemonUpdateFailure, std::string> parse_daemon_update_failure(std::string_view text);

}  // namespace quelby::records
