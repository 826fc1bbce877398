// The private-network daemon's public status file as the host reads it: the record, its reader and
// the checks a status must pass before the host shows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

// The overlay mesh engine inside the daemon; its version key is its name in lower case + "_version".
inline constexpr std::string_view kSorvaneEngineName = "Nebula";
inline constexpr std::string_view kSorvaneEngineVersionKey = "nebula_version";

// The status file is small; a larger one is refused before and while it is read.
inline constexpr std::size_t kSorvaneStatusMaxBytes = 65536;

struct SorvaneProjection {
  std::uint8_t schema_version = 0;
  std::string backend;
  bool connected = false;
  std::string address;
  std::string mode;
  std::optional<std::string> certificate_expires_at;
  std::optional<std::string> path;
  std::optional<std::string> relay_id;
  std::optional<bool> controller_ready;
  std::optional<bool> lighthouse_ready;
  std::optional<std::uint64_t> profile_generation;
  std::vector<nlohmann::json> peer_paths;  // kept unread; only their number is shown
  std::optional<std::string> sorvane_version;
  std::optional<std::string> nebula_version;
  bool operator==(const SorvaneProjection&) const = default;
};

const foundation::RecordSchema<SorvaneProjection>& json_schema(std::type_identity<SorvaneProjection>);

// The whole file text: one JSON object, only white space after it.
std::expected<SorvaneProjection, std::string> read_sorvane_projection(std::string_view text);

// Why a status file is not shown: code "status_unavailable" (the file cannot be looked at or read)
// or "status_invalid" (size, form, schema or rules), with the English message.
struct SorvaneStatusError {
  std::string code;
  std::string message;
  bool operator==(const SorvaneStatusError&) const = default;
};

inline constexpr std::string_view kSorvaneStatusUnavailable = "status_unavailable";
inline constexpr std::string_view kSorvaneStatusInvalid = "status_invalid";

// The rules a read record must keep, in order; the first broken one is the answer.
std::expected<void, SorvaneStatusError> check_sorvane_projection(const SorvaneProjection& status);

// Reads and checks the status file: metadata, size, the capped read itself (a file that grows past
// the cap while it is read is refused as too large too), the reader, then the rules above.
std::expected<SorvaneProjection, SorvaneStatusError> read_checked_sorvane_status(const std::filesystem::path& path);

// A dotted-decimal IPv4 address and nothing else: four numbers 0 to 255 without leading zeros.
bool is_dotted_ipv4(std::string_view text);

}  // namespace quelby::records
