#include "host/records/daemon_update.hpp"

namespace quelby::records {

using foundation::field;
using foundation::JsonLayout;
using foundation::JsonSink;
using foundation::JsonTextSink;
using foundation::RecordSchema;

DaemonUpdateFailure DaemonUpdateFailure::from_message(std::string revision, const foundation::NativeError& message,
                                                      std::uint64_t occurred_at, std::string log_path) {
  return {std::move(revision), message.text, message.code, message.params, occurred_at, std::move(log_path)};
}

foundation::NativeError DaemonUpdateFailure::message() const {
  foundation::NativeError message;
  message.text = detail;
  message.code = detail_code;
  message.params = detail_params;
  return message;
}

const RecordSchema<DaemonUpdateFailure>& json_schema(std::type_identity<DaemonUpdateFailure>) {
  using F = DaemonUpdateFailure;
  static const RecordSchema<F> schema{"DaemonUpdateFailure",
                                      {
                                          field("revision", &F::revision).required(),
                                          field("detail", &F::detail).required(),
                                          field("detailCode", &F::detail_code).omit_when_none(),
                                          field("detailParams", &F::detail_params).omit_when_empty(),
                                          field("occurredAt", &F::occurred_at).required(),
                                          field("logPath", &F::log_path).required(),
                                      }};
  return schema;
}

namespace {

// The event repeats the failure's members and adds `retrying` last; it has no reader.
struct EventFields {
  std::string revision;
  std::string detail;
  std::optional<std::string> detail_code;
  std::map<std::string, foundation::NativeError> detail_params;
  std::uint64_t occurred_at = 0;
  std::string log_path;
  bool retrying = false;
};

const RecordSchema<EventFields>& event_schema() {
  using E = EventFields;
  static const RecordSchema<E> schema{"DaemonUpdateFailedEvent",
                                      {
                                          field("revision", &E::revision),
                                          field("detail", &E::detail),
                                          field("detailCode", &E::detail_code).omit_when_none(),
                                          field("detailParams", &E::detail_params).omit_when_empty(),
                                          field("occurredAt", &E::occurred_at),
                                          field("logPath", &E::log_path),
                                          field("retrying", &E::retrying),
                                      }};
  return schema;
}

EventFields event_fields(const DaemonUpdateFailedEvent& event) {
  const auto& f = event.failure;
  return {f.revision, f.detail, f.detail_code, f.detail_params, f.occurred_at, f.log_path, event.retrying};
}

}  // namespace

void write_daemon_update_failure(const DaemonUpdateFailure& failure, JsonSink& out) {
  json_schema(std::type_identity<DaemonUpdateFailure>{}).write(out, failure);
}

void write_daemon_update_failed_event(const DaemonUpdateFailedEvent& event, JsonSink& out) {
  event_schema().write(out, event_fields(event));
}

std::string daemon_update_failed_event_to_json(const DaemonUpdateFailedEvent& event) {
  JsonTextSink sink;
  write_daemon_update_failed_event(event, sink);
  return sink.take();
}

std::string daemon_update_failure_to_json(const DaemonUpdateFailure& failure) {
  return foundation::write_json_text(failure, JsonLayout::pretty) + "\n";
}

std::expected<DaemonUpdateFailure, std::string> parse_daemon_update_failure(std::string_view text) {
  return foundation::read_json_text<DaemonUpdateFailure>(text);
}

}  // namespace quelby::records
