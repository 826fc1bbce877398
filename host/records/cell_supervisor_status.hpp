// The supervisor's status file `supervisor-status.json` in the cells root: written by the supervisor
// process after every change of its status, read by the status client when the pipe gives no
// usable answer.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "host/foundation/native_error.hpp"
#include "host/records/supervisor_records.hpp"
#include "platform/clock.hpp"

namespace quelby::records {

// <cells root>/supervisor-status.json.
std::expected<std::filesystem::path, foundation::NativeError> supervisor_status_path();

// Renews `updatedAt` from the clock and replaces the file whole (pretty form, one line feed).
std::expected<void, foundation::NativeError> write_supervisor_status_file(
    CellSupervisorStatus& status, const platform::Clock& clock = platform::default_clock());

// The status the file holds; none when it is missing, unreadable, too large or not a status.
std::optional<CellSupervisorStatus> read_supervisor_status_file();

}  // namespace quelby::records
