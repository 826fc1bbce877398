// The Vizavuru Dizo runtime's release identity, an installed release with the facts its
// verification established, and the last reported install or switch outcome, runtime-status.json
// in the cells root.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"
#include "host/foundation/native_error.hpp"
#include "platform/error.hpp"

namespace quelby::records {

struct CellReleaseIdentity {
  std::string release;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::uint64_t sequence = 0;
  std::uint64_t release_level = 0;
  std::uint64_t min_release_level = 0;
  std::uint64_t pack_contract = 0;
  bool operator==(const CellReleaseIdentity&) const = default;
};

// An installed release: its identity (the base) followed by its six verification facts.
struct InstalledRuntime : CellReleaseIdentity {
  std::string archive_sha256;
  std::string manifest_sha256;
  std::string python_sha256;
  std::string code_signing;
  std::string team_id;
  std::string platform;

  const CellReleaseIdentity& identity() const { return *this; }
  bool operator==(const InstalledRuntime&) const = default;
};

struct CellRuntimeStatus {
  std::string state;
  std::string release;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::string archive_sha256;
  std::string manifest_sha256;
  std::string python_sha256;
  std::string code_signing;
  std::string team_id;
  std::string detail;
  std::optional<std::string> detail_code;
  std::map<std::string, foundation::NativeError> detail_params;
  std::string platform;
  std::uint64_t sequence = 0;
  std::uint64_t release_level = 0;
  std::uint64_t min_release_level = 0;
  std::uint64_t updated_at = 0;
  bool operator==(const CellRuntimeStatus&) const = default;
};

// The detail a report carries: English text, optional message key and its parameters.
struct StatusDetail {
  std::string text;
  std::optional<std::string> code;
  std::map<std::string, foundation::NativeError> params;

  static StatusDetail plain(std::string text) { return {std::move(text), std::nullopt, {}}; }
  static StatusDetail from(const foundation::NativeError& error) { return {error.text, error.code, error.params}; }
};

const foundation::RecordSchema<InstalledRuntime>& json_schema(std::type_identity<InstalledRuntime>);
const foundation::RecordSchema<CellRuntimeStatus>& json_schema(std::type_identity<CellRuntimeStatus>);

// A release name of the release identifier form without "..", a coordinator revision of exactly 40
// lower-case hexadecimal digits and a schema version of 1 to 64 letters, digits, ".", "_" or "-".
bool is_valid_cell_release(const CellReleaseIdentity& identity);
// The Cell runtime release the program was built with.
const CellReleaseIdentity& builtin_cell_release();

// An installed release standing as a member of another record.
std::expected<InstalledRuntime, std::string> read_installed_runtime(const nlohmann::json& value);
// All thirteen keys in their order, into a record being written.
void installed_runtime_to_json(const InstalledRuntime& runtime, foundation::JsonSink& out);
// The member `detail_params` with its map, into a record being written.
void write_detail_params_field(const std::map<std::string, foundation::NativeError>& params,
                               foundation::JsonSink& out);

// One JSON object; only white space may follow it.
std::expected<CellRuntimeStatus, std::string> read_cell_runtime_status(std::string_view text);
// Two-space pretty text without a line break after the closing brace.
std::string cell_runtime_status_to_json(const CellRuntimeStatus& status);

// <cells root>/runtime-status.json.
std::filesystem::path cell_runtime_status_path(const std::filesystem::path& cells_root);

// Replaces runtime-status.json whole through the atomic writer: any failure leaves the previous
// file as it was and no temporary file behind, and is answered with its cause (a caller that only
// reports may go on without it). Without an installed release the report names the built-in
// release with empty facts.
platform::OsStatus write_cell_runtime_status(const std::filesystem::path& cells_root, std::string_view state,
                                            const std::optional<InstalledRuntime>& installed,
                                            const StatusDetail& detail);

}  // namespace quelby::records
