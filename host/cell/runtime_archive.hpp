// The judge and extractor of Cell runtime archives (gzip-compressed tar): every member name must be
// a plain relative path that cannot leave the destination on Windows, and only regular files and
// folders may appear. The archive is streamed; it is never held whole in memory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "host/foundation/native_error.hpp"

namespace quelby::cell {

// At most this many members (global extended headers are not counted); at least one.
inline constexpr std::size_t kArchiveMaxMembers = 250'000;
// A member name is 1 to this many bytes.
inline constexpr std::size_t kArchiveMaxNameBytes = 4096;

// Modes of what an extraction writes, whatever the process umask: the tree is read and run by its
// owner's processes and written by nobody else.
inline constexpr unsigned kRuntimeFolderMode = 0755;
inline constexpr unsigned kRuntimeFileMode = 0644;
inline constexpr unsigned kRuntimeProgramMode = 0755;

// With no destination, checks every member and writes nothing. With a destination, checks each
// member and, when it passes, writes it below the destination before the next one is read. The
// first refusal or failure ends the call; what was written before it stays (the caller removes
// the destination).
std::expected<void, foundation::NativeError> extract_archive_safely(
    const std::filesystem::path& archive, const std::optional<std::filesystem::path>& destination);

// Makes one new folder with kRuntimeFolderMode exactly (an existing one is an error: file_exists).
std::error_code create_runtime_folder(const std::filesystem::path& folder);
// Makes the folder and its missing parents, each with kRuntimeFolderMode exactly, then judges the
// whole path as make_own_folder does: permission_denied for a folder on it that another account
// owns or may write to (one of the account's own below its home that a loose umask left open is
// closed first).
std::error_code create_runtime_folders(const std::filesystem::path& folder);

// True when the text is a relative path that stays below its base on Windows: not empty, not
// absolute, no drive or UNC prefix, no root, no leading "." component and no "..". Touches no file.
bool is_safe_relative_path(std::string_view path);

}  // namespace quelby::cell
