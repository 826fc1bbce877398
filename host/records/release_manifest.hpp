// The coordinator's answer about the Windows release of the application: its version and, per
// platform, where the installer lies and its detached signature.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/foundation/json_record.hpp"

namespace quelby::records::windows_update {

struct Platform {
  std::string url;
  std::string signature;  // minisign text, or that text in base64
  bool operator==(const Platform&) const = default;
};

struct Manifest {
  std::string version;
  std::unordered_map<std::string, Platform> platforms;  // empty when absent; a repeated key keeps the later
  bool operator==(const Manifest&) const = default;
};

const foundation::RecordSchema<Platform>& json_schema(std::type_identity<Platform>);
const foundation::RecordSchema<Manifest>& json_schema(std::type_identity<Manifest>);

// An answer body: one JSON value, only white space after it.
std::expected<Manifest, std::string> parse_release_manifest(std::string_view body);

}  // namespace quelby::records::windows_update
