// Access to the supervisor's configuration `supervisor.json`: it must be the account's own file in
// the cells root, a private regular file, and a configuration that passes the check.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "host/foundation/native_error.hpp"
#include "host/records/supervisor_records.hpp"

namespace quelby::cell {

// The code of the refusal of a path other than <cells root>/supervisor.json.
inline constexpr std::string_view kUnexpectedConfigPathCode = "native.cell_supervisor.unexpected_config_path";

// The validated configuration of the file at `path`, which must be <cells root>/supervisor.json.
std::expected<records::CellSupervisorConfig, foundation::NativeError> read_cell_supervisor_config_file(
    const std::filesystem::path& path);
// The same, from its fixed place.
std::expected<records::CellSupervisorConfig, foundation::NativeError> load_cell_supervisor_config();
// Validates, serialises and writes <cells root>/supervisor.json privately.
std::expected<void, foundation::NativeError> write_cell_supervisor_config(const records::CellSupervisorConfig& config);

}  // namespace quelby::cell
