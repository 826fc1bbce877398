// The open-source licence inventory a training runtime ships ("third-party-licenses.json") and the
// licence summary its manifest repeats for each distribution. Every key is required and no value may
// be null; in the array form an element after the last member is refused as trailing characters.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

struct LicenseFile {
  std::string path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  bool operator==(const LicenseFile&) const = default;
};

struct LicenseComponent {
  std::string kind;
  std::string name;
  std::string normalized_name;
  std::string version;
  std::string declared_license_expression;
  std::string license_metadata_value;
  std::string license_metadata_sha256;
  std::vector<std::string> license_classifiers;
  std::vector<LicenseFile> license_files;
  std::string metadata_sha256;
  bool operator==(const LicenseComponent&) const = default;
};

struct LicenseInventory {
  std::uint32_t schema_version = 0;
  std::string runtime_release;
  std::string python_version;
  std::string requirements_lock_sha256;
  std::uint64_t component_count = 0;
  std::vector<LicenseComponent> components;
  bool operator==(const LicenseInventory&) const = default;
};

// One element of a training runtime manifest's `dependencies`.
struct RuntimeDependency {
  std::string name;
  std::string normalized_name;
  std::string version;
  std::string declared_license_expression;
  std::vector<std::string> license_classifiers;
  std::uint64_t license_file_count = 0;
  bool operator==(const RuntimeDependency&) const = default;
};

const foundation::RecordSchema<LicenseFile>& json_schema(std::type_identity<LicenseFile>);
const foundation::RecordSchema<LicenseComponent>& json_schema(std::type_identity<LicenseComponent>);
const foundation::RecordSchema<LicenseInventory>& json_schema(std::type_identity<LicenseInventory>);
const foundation::RecordSchema<RuntimeDependency>& json_schema(std::type_identity<RuntimeDependency>);

// The whole file: one value, object or array form, only white space after it.
std::expected<LicenseInventory, std::string> parse_license_inventory(std::string_view bytes);
// One record at the reader's place (elements of `components`, `license_files`, `dependencies`).
foundation::JsonStatus read_license_component(foundation::JsonSource& in, LicenseComponent& value);
foundation::JsonStatus read_license_file(foundation::JsonSource& in, LicenseFile& value);
foundation::JsonStatus read_runtime_dependency(foundation::JsonSource& in, RuntimeDependency& value);

}  // namespace quelby::records
