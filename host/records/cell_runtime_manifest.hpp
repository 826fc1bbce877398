// The manifest every Cell runtime release carries at the top of its folder
// ("quelby-cell-runtime.json"). Its reader's messages call it RuntimeManifest.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

struct CellRuntimeManifest {
  std::uint32_t schema_version = 0;
  std::string release;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::string python_version;
  std::string requirements_lock_sha256;
  std::string role;
  std::vector<std::string> conformance;
  std::vector<std::string> entrypoint;
  std::map<std::string, std::string> files;  // relative path -> SHA-256 text; a repeated path keeps the later
  std::optional<std::uint64_t> sequence;
  std::optional<std::uint64_t> pack_contract;
  std::optional<std::uint64_t> release_level;
  std::optional<std::uint64_t> min_release_level;
  bool operator==(const CellRuntimeManifest&) const = default;
};

const foundation::RecordSchema<CellRuntimeManifest>& json_schema(std::type_identity<CellRuntimeManifest>);

// The file's bytes: one value, object or array form, only white space after it.
std::expected<CellRuntimeManifest, std::string> parse_cell_runtime_manifest(std::string_view bytes);

}  // namespace quelby::records
