// The two records the Linux self-update program prints after a fixed prefix: "progress: " and a
// StepRecord, "result: " and a RunResult.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

struct StepRecord {
  std::string stage;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // 0: no total given
  bool operator==(const StepRecord&) const = default;
};

const foundation::RecordSchema<StepRecord>& json_schema(std::type_identity<StepRecord>);
std::expected<StepRecord, std::string> parse_step_record(std::string_view bytes);

namespace linux_update {

struct RunResult {
  std::string state;
  std::string reason;
  std::string installed_version;
  bool operator==(const RunResult&) const = default;
};

const foundation::RecordSchema<RunResult>& json_schema(std::type_identity<RunResult>);

}  // namespace linux_update

std::expected<linux_update::RunResult, std::string> parse_run_result(std::string_view bytes);

}  // namespace quelby::records
