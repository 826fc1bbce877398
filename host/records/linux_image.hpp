// The install record beside a Linux guest template (".quelby-ubuntu-install.json"): which catalog
// release the template came from and whether its first start has finished.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"
#include "host/foundation/native_error.hpp"

namespace quelby::records {

struct InstallRecord {
  std::uint32_t schema = 1;
  nlohmann::json package;  // kept as read; objects in ascending key order
  bool initialized = false;
  std::optional<std::uint64_t> sequence;  // written as null when absent
  bool operator==(const InstallRecord&) const = default;
};

const foundation::RecordSchema<InstallRecord>& json_schema(std::type_identity<InstallRecord>);

std::expected<InstallRecord, std::string> parse_install_record(std::string_view bytes);
// Compact: `schema`, `package`, `initialized`, `sequence`.
std::string install_record_to_json(const InstallRecord& record);

// The package metadata a valid record holds: an object naming the guest profile and template, a
// release, a positive archive size and a lower-case SHA-256; other members are allowed. Fails with
// "native.linux_image.package_metadata_incomplete".
std::expected<void, foundation::NativeError> check_image_package(const nlohmann::json& package);

}  // namespace quelby::records
