/*
 * Turns the JSON of the self-update program's progress and result records into structs. Both
 * parsers take the JSON alone, so the caller strips the line prefix first.
 */
#include "host/records/linux_update.hpp"

namespace quelby::records {

using foundation::field;
using foundation::RecordSchema;

const RecordSchema<StepRecord>& json_schema(std::type_identity<StepRecord>) {
  using S = StepRecord;
  // All three members are required, so a step without a known total must still send total as 0.
  static const RecordSchema<S> schema{"StepRecord",
                                      {
                                          field("stage", &S::stage).required(),
                                          field("downloaded", &S::downloaded).required(),
                                          field("total", &S::total).required(),
                                      }};
  return schema;
}

std::expected<StepRecord, std::string> parse_step_record(std::string_view bytes) {
  return foundation::read_json_text<StepRecord>(bytes);
}

namespace linux_update {

const RecordSchema<RunResult>& json_schema(std::type_identity<RunResult>) {
  using R = RunResult;
  // Nothing is required: an absent member leaves its string empty, so the reader cannot tell it
  // from one sent empty. Null is still refused.
  static const RecordSchema<R> schema{"RunResult",
                                      {
                                          field("state", &R::state),
                                          field("reason", &R::reason),
                                          field("installed_version", &R::installed_version),
                                      }};
  return schema;
}

}  // namespace linux_update

std::expected<linux_update::RunResult, std::string> parse_run_result(std::string_view bytes) {
  return foundation::read_json_text<linux_update::RunResult>(bytes);
}

}  // namespace quelby::records
