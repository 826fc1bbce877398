// Elevation (ShellExecuteEx with the verb "runas"). There is no consent prompt here: the owner's
// answer is recorded state, the file "<stand-in state>/elevation-prompt"; when it holds "decline"
// the start fails with 1223 (ERROR_CANCELLED), otherwise the program starts with an
// administrator's rights (the account override QUELBY_ACCOUNT_UID is dropped from its
// environment).
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace quelby::platform {

inline constexpr uint32_t error_cancelled = 1223;

// Starts `program` with the Windows command-line `parameters`, elevated, without a window.
OsResult<Process> shell_execute_runas(const std::filesystem::path& program, std::string_view parameters);
// The same for a Windows executable image held open (windows_executable.hpp): the program it
// carries runs from a sealed copy, so exactly the bytes read through `image` run.
OsResult<Process> shell_execute_runas(const FileHandle& image, std::string_view image_name,
                                      std::string_view parameters);

}  // namespace quelby::platform
