#include "host/records/cell_supervisor_status.hpp"
#include "host/foundation/app_log.hpp"

#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/private_files.hpp"

namespace quelby::records {

using foundation::NativeError;

std::expected<std::filesystem::path, NativeError> supervisor_status_path() {
  auto root = supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  return *root / "supervisor-status.json";
}

std::expected<void, NativeError> write_supervisor_status_file(CellSupervisorStatus& status,
                                                              const platform::Clock& clock) {
  auto path = supervisor_status_path();
  if (!path) return std::unexpected(path.error());
  status.updated_at = cell_time_seconds(clock);
  auto written = replace_private_file(*path, cell_supervisor_status_to_json(status),
                                      private_file_steps("Vizavuru Dizo supervisor status"));
  if (!written) return std::unexpected(NativeError::plain(written.error()));
  return {};
}

std::optional<CellSupervisorStatus> read_supervisor_status_file() {
  auto path = supervisor_status_path();
  if (!path) return std::nullopt;
  auto bytes = read_private_file(*path);
  if (!bytes) {
    foundation::log_refused_read(bytes.error(), *path);
    return std::nullopt;
  }
  auto status = read_cell_supervisor_status(*bytes);
  if (!status) return std::nullopt;
  return std::move(*status);
}

}  // namespace quelby::records
