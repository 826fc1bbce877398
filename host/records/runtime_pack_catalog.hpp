// The runtime-pack catalog: the document that describes one release of one pack, with one entry per
// platform. The host only reads it; `package` stays a parsed value until the pack family's own reader
// turns it into its record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

struct PlatformManifest {
  std::string signature;
  std::string url;
  std::string archive_sha256;
  std::uint64_t archive_bytes = 0;
  nlohmann::json package;  // any JSON value; objects keep the last of repeated names
  bool operator==(const PlatformManifest&) const = default;
};

struct ReleaseManifest {
  std::string version;
  std::optional<std::uint64_t> sequence;
  std::unordered_map<std::string, PlatformManifest> platforms;  // a repeated key keeps the later entry
  bool operator==(const ReleaseManifest&) const = default;
};

const foundation::RecordSchema<PlatformManifest>& json_schema(std::type_identity<PlatformManifest>);
const foundation::RecordSchema<ReleaseManifest>& json_schema(std::type_identity<ReleaseManifest>);

// An answer body: one value, object or array form, nested at most 128 levels, only white space after.
std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view body);

}  // namespace quelby::records
