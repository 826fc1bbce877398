/*
 * Turns a host status, and the answer to a take-turns change, into JSON through one schema per
 * record that pairs JSON keys with struct members. Some status members hold a finished JSON value
 * instead of a struct; copy_json_value replays such a value from a source into a sink, both when
 * text is taken in and when the status is written. WrittenJsonCodec joins that copying to the
 * schema. The schemas are function-local statics, built on the first call and shared by later
 * ones.
 */
#include "host/records/host_status.hpp"

namespace quelby::records {

using foundation::field;
using foundation::field_as;
using foundation::JsonKind;
using foundation::JsonNumber;
using foundation::JsonSink;
using foundation::JsonSource;
using foundation::JsonStatus;
using foundation::JsonTextSink;
using foundation::RecordSchema;

// Recurses for each array element and member value, so its depth follows the nesting of the input.
// The sink is fed while reading: after a failure it keeps the part already written, which the
// caller must drop, as from_text does.
JsonStatus copy_json_value(JsonSource& in, JsonSink& out) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case JsonKind::null:
      if (auto s = in.read_null(); !s) return s;
      out.null();
      return {};
    case JsonKind::boolean: {
      auto value = in.read_bool();
      if (!value) return std::unexpected(value.error());
      out.boolean(*value);
      return {};
    }
    case JsonKind::string: {
      auto value = in.read_string();
      if (!value) return std::unexpected(value.error());
      out.string(*value);
      return {};
    }
    case JsonKind::number: {
      auto number = in.read_number();
      if (!number) return std::unexpected(number.error());
      // The form says which member of the number holds the value, and the matching sink call keeps
      // it in that form: -2 goes out as a signed integer, 1.5 as a floating value.
      switch (number->form) {
        case JsonNumber::Form::unsigned_integer: out.unsigned_integer(number->unsigned_value); break;
        case JsonNumber::Form::negative_integer: out.signed_integer(number->signed_value); break;
        case JsonNumber::Form::floating: out.floating(number->floating_value); break;
      }
      return {};
    }
    case JsonKind::array: {
      if (auto s = in.begin_array(); !s) return s;
      out.begin_array();
      for (;;) {
        auto more = in.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (auto s = copy_json_value(in, out); !s) return s;
      }
      out.end_array();
      return {};
    }
    case JsonKind::object: {
      if (auto s = in.begin_object(); !s) return s;
      out.begin_object();
      for (;;) {
        // The outer layer carries a read error; the inner one is empty at the end of the object.
        // Keys go out in the order read, each before its value.
        auto key = in.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        out.key(**key);
        if (auto s = copy_json_value(in, out); !s) return s;
      }
      out.end_object();
      return {};
    }
  }
  // Reached only by a kind outside the six cases, since each of them returns.
  return std::unexpected(std::string("unknown JSON value"));
}

std::expected<WrittenJson, std::string> WrittenJson::from_text(std::string_view text) {
  if (auto s = foundation::json_detail::check_size(text, {}); !s) return std::unexpected(s.error());
  auto source = foundation::make_text_source(text);
  JsonTextSink sink;
  if (auto s = copy_json_value(*source, sink); !s) return std::unexpected(s.error());
  // The copy ends after one value, so for "{} {}" it succeeds on the first pair of braces; this
  // call refuses the rest.
  if (auto s = source->finish(); !s) return std::unexpected(s.error());
  return WrittenJson(sink.take());
}

namespace {

struct WrittenJsonCodec {
  static constexpr bool accepts_null = true;
  static JsonStatus read(JsonSource& in, WrittenJson& value) {
    JsonTextSink sink;
    if (auto s = copy_json_value(in, sink); !s) return s;
    // The constructor that takes text is private, so the copied text is parsed again by from_text.
    // The target is assigned only on success and otherwise keeps its old value.
    auto written = WrittenJson::from_text(sink.text());
    if (!written) return std::unexpected(written.error());
    value = std::move(*written);
    return {};
  }
  // The text was checked when it was taken in, so copying it again cannot fail.
  static void write(JsonSink& out, const WrittenJson& value) {
    // Replays the stored text as sink calls, so the value nests inside the record being written.
    auto source = foundation::make_text_source(value.text());
    (void)copy_json_value(*source, out);
  }
};

}  // namespace

const RecordSchema<HostStatus>& json_schema(std::type_identity<HostStatus>) {
  using S = HostStatus;
  // The order of this list is the order of the keys in the output, which the golden tests compare
  // exactly. An empty optional is written as null, except uiLanguage, whose key is dropped when
  // its outer optional is empty. The voice and cell fields that hold WrittenJson need the codec
  // named here.
  static const RecordSchema<S> schema{
      "HostStatus",
      {
          field("baseUrl", &S::base_url),
          field("email", &S::email),
          field("role", &S::role),
          field("uiLanguage", &S::ui_language).omit_when_none(),
          field("signedIn", &S::signed_in),
          field("sessionExpired", &S::session_expired),
          field("providers", &S::providers),
          field("daemonRunning", &S::daemon_running),
          field("serviceInstalled", &S::service_installed),
          field("lumeVersion", &S::lume_version),
          field("lumeReady", &S::lume_ready),
          field("hostId", &S::host_id),
          field("platform", &S::platform),
          field("vmBackend", &S::vm_backend),
          field("vmProviderReady", &S::vm_provider_ready),
          field("vmProviderDetail", &S::vm_provider_detail),
          field("hostProfile", &S::host_profile),
          field("enrollment", &S::enrollment),
          field("workspaceMember", &S::workspace_member),
          field("sharingScope", &S::sharing_scope),
          field("canChangeSharing", &S::can_change_sharing),
          field("takeTurns", &S::take_turns),
          field("ownership", &S::ownership),
          field("companyEnrollment", &S::company_enrollment),
          field("companySetup", &S::company_setup),
          field("computerName", &S::computer_name),
          field("networkConfigured", &S::network_configured),
          field("networkDeferred", &S::network_deferred),
          field("networkState", &S::network_state),
          field("companyNetworkNeeded", &S::company_network_needed),
          field("authState", &S::auth_state),
          field("updateNeeded", &S::update_needed),
          field("hostedAgents", &S::hosted_agents),
          field("daemonUpdateFailure", &S::daemon_update_failure),
          field("daemonUpdateRetrying", &S::daemon_update_retrying),
          field("cleanupWarning", &S::cleanup_warning),
          field("runtimePacks", &S::runtime_packs),
          field_as<WrittenJsonCodec>("voice", &S::voice),
          field_as<WrittenJsonCodec>("cellHosting", &S::cell_hosting),
          field_as<WrittenJsonCodec>("cellEligibility", &S::cell_eligibility),
          field("cellEligibilityError", &S::cell_eligibility_error),
          field_as<WrittenJsonCodec>("cellBackup", &S::cell_backup),
      }};
  return schema;
}

const RecordSchema<DoNotFit>& json_schema(std::type_identity<DoNotFit>) {
  static const RecordSchema<DoNotFit> schema{
      "DoNotFit", {field("mustMove", &DoNotFit::must_move), field("agents", &DoNotFit::agents)}};
  return schema;
}

const RecordSchema<TakeTurnsChange>& json_schema(std::type_identity<TakeTurnsChange>) {
  // Both keys are written each time, the empty side as null: a refusal gives
  // {"status":null,"doNotFit":{...}}. The schema itself does not check that just one side is set.
  static const RecordSchema<TakeTurnsChange> schema{
      "TakeTurnsChange",
      {field("status", &TakeTurnsChange::status), field("doNotFit", &TakeTurnsChange::do_not_fit)}};
  return schema;
}

void write_host_status(const HostStatus& status, JsonSink& out) {
  json_schema(std::type_identity<HostStatus>{}).write(out, status);
}

std::string host_status_to_json(const HostStatus& status) { return foundation::write_json_text(status); }

std::string take_turns_change_to_json(const TakeTurnsChange& answer) { return foundation::write_json_text(answer); }

}  // namespace quelby::records
