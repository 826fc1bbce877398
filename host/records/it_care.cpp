/*
 * Maps the IT care status and the network watch inside it to JSON keys, for reading as well as
 * writing. Each schema is built on the first call and then shared.
 */
#include "host/records/it_care.hpp"

#include "host/records/optional_records.hpp"

namespace quelby::records {

using foundation::field;
using foundation::field_as;
using foundation::RecordSchema;

// The field order matters for input too, because a record may also arrive as an array that is
// matched by position; moving a field changes what such an array means.
const RecordSchema<NetworkWatchStatus>& json_schema(std::type_identity<NetworkWatchStatus>) {
  static const RecordSchema<NetworkWatchStatus> schema{
      "NetworkWatchStatus",
      {
          field("state", &NetworkWatchStatus::state),
          field("kind", &NetworkWatchStatus::kind),
          field("office", &NetworkWatchStatus::office),
          field("networkName", &NetworkWatchStatus::network_name),
          field("routerUp", &NetworkWatchStatus::router_up),
          field("internetUp", &NetworkWatchStatus::internet_up),
          field("devices", &NetworkWatchStatus::devices),
          field("lastReportAt", &NetworkWatchStatus::last_report_at),
      }};
  return schema;
}

const RecordSchema<ItCareStatus>& json_schema(std::type_identity<ItCareStatus>) {
  // Array input fills the fields from the top: ["workspace",true] sets ownership and
  // healthReportActive, and the rest keep their defaults. networkWatch goes through a codec for
  // optional records: null gives none, while {} gives a record full of defaults.
  static const RecordSchema<ItCareStatus> schema{
      "ItCareStatus",
      {
          field("ownership", &ItCareStatus::ownership),
          field("healthReportActive", &ItCareStatus::health_report_active),
          field("healthReportSupported", &ItCareStatus::health_report_supported),
          field("lastCheckedAt", &ItCareStatus::last_checked_at),
          field("lastSentAt", &ItCareStatus::last_sent_at),
          field("helpCanFix", &ItCareStatus::help_can_fix),
          field("fixHelperOn", &ItCareStatus::fix_helper_on),
          field("fixHelperInstalled", &ItCareStatus::fix_helper_installed),
          field("networkWatchOn", &ItCareStatus::network_watch_on),
          field_as<OptionalRecordCodec<NetworkWatchStatus>>("networkWatch", &ItCareStatus::network_watch),
          field("homeNetworkAvailable", &ItCareStatus::home_network_available),
      }};
  return schema;
}

}  // namespace quelby::records
