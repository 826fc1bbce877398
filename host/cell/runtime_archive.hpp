// The judge and extractor of Cell runtime archives (gzip-compressed tar): every member name must be
// a plain relative path that cannot leave the destination on Windows, and only regular files and
// folders may appear. The archive is streamed; it is never held whole in memory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "host/foundation/native_error.hpp"

namespace quelby::cell {

// At most this many members (global extended headers are not counted); at least one.
inline constexpr std::size_t kArchiveMaxMembers = 250'000;
// A member name is 1 to this many bytes.
inline constexpr std::size_t kArchiveMaxNameBytes = 4096;

// With no destination, checks every member and writes nothing. With a destination, checks each
// member and, when it passes, writes it below the destination before the next one is read. The
// first refusal or failure ends the call; what was written before it stays (the caller removes
// the destination).
std::expected<void, foundation::NativeError> extract_archive_safely(
    const std::filesystem::path& archive, const std::optional<std::filesystem::path>& destination);

// True when the text is a relative path that stays below its base on Windows: not empty, not
// absolute, no drive or UNC prefix, no root, no leading "." component and no "..". Touches no file.
bool is_safe_relative_path(std::string_view path);

}  // namespace quelby::cell
