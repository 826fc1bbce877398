// Reading, copying and checking the Vizavuru Dizo supervisor's configuration `supervisor.json`.
// The record and its pretty writer live with the supervisor's other files (supervisor_records.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/foundation/native_error.hpp"
#include "host/records/supervisor_records.hpp"

namespace quelby::records {

// <home>/.k2k/cells, computed on every call; "native.cell_supervisor.no_home" without a home folder.
std::expected<std::filesystem::path, foundation::NativeError> supervisor_cells_root();
// <cells root>/supervisor.json.
std::expected<std::filesystem::path, foundation::NativeError> supervisor_config_path();
// <cells root>/instances/<cell id>/data: the only folder a configuration's data home may name.
std::filesystem::path cell_data_home(const std::filesystem::path& cells_root, std::string_view cell_id);

// Two paths that name the same place component by component: either separator, repeated
// separators and "." components make no difference; ".." is never resolved and so never equal.
bool same_path_components(std::string_view a, std::string_view b);

// The object form only; the 19 members without a default must be present; null only for
// `switchDeadline`; unknown keys are kept in `other`.
std::expected<CellSupervisorConfig, std::string> read_cell_supervisor_config(std::string_view text);

CellSupervisorConfig clone_supervisor_config(const CellSupervisorConfig& config);

// The configuration check that every reader applies after parsing and every writer before writing;
// the first failing rule's coded message, or the plain "parse Vudedo signing keys: ..." text.
std::expected<void, foundation::NativeError> validate_cell_supervisor_config(const CellSupervisorConfig& config);

}  // namespace quelby::records
