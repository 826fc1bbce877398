// The outcome that the privileged GPU driver installer prints as one "result: {...}" line of its
// standard output.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/json_record.hpp"

namespace quelby::records::linux_gpu {

struct RunResult {
  std::string state;   // "done", "installed", "refused" or another word of the installer
  std::string reason;  // qualifies the state, such as "already_loaded" or "no_nvidia_gpu"
  bool operator==(const RunResult&) const = default;
};

const foundation::RecordSchema<RunResult>& json_schema(std::type_identity<RunResult>);

// The text after the "result: " prefix: one JSON object, only white space after it.
std::expected<RunResult, std::string> read_run_result(std::string_view text);

// The first line of the output that starts with "result: " decides: its object when it reads,
// otherwise none, as when no such line came.
std::optional<RunResult> find_run_result(std::string_view output);

}  // namespace quelby::records::linux_gpu
