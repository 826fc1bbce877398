/*
 * Picks the installer's outcome out of its mixed output. The search goes line by line, and the
 * first line with the prefix passes its remainder to the JSON reader, which works from the schema
 * below; a failed read there ends the search.
 */
#include "host/records/driver_install.hpp"

namespace quelby::records::linux_gpu {

namespace {
constexpr std::string_view kResultPrefix = "result: ";
}

// Neither field is required, so "{}" reads as a result with two empty strings.
const foundation::RecordSchema<RunResult>& json_schema(std::type_identity<RunResult>) {
  // The installer prints an object; a positional array is not a result line.
  static const foundation::RecordSchema<RunResult> schema =
      foundation::RecordSchema<RunResult>{"RunResult",
                                          {
                                              foundation::field("state", &RunResult::state),
                                              foundation::field("reason", &RunResult::reason),
                                          }}
          .object_only();
  return schema;
}

std::expected<RunResult, std::string> read_run_result(std::string_view text) {
  return foundation::read_json_text<RunResult>(text);
}

std::optional<RunResult> find_run_result(std::string_view output) {
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // The last line may lack a newline. Without the npos case, end + 1 would wrap to 0, the whole
    // line would come back and the loop would never end.
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kResultPrefix)) continue;
    auto result = read_run_result(line.substr(kResultPrefix.size()));
    if (!result) return std::nullopt;
    return *result;
  }
  return std::nullopt;
}

}  // namespace quelby::records::linux_gpu
