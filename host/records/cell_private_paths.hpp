// The private-file primitives every piece of Cell code uses: a private folder that is never a
// link, a private file replaced whole, and putting a file back to earlier content.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/native_error.hpp"

namespace quelby::records {

// Creates the folder with its missing parents and makes it private to the current account (plus
// SYSTEM and Administrators). An existing link at the path is refused with
// "native.cell_supervisor.symlink_directory"; other failures read "create <path>: <error>" or
// "protect <path>: <error>".
std::expected<void, foundation::NativeError> ensure_private_dir(const std::filesystem::path& folder);

// Replaces the file whole through a fresh temporary sibling in its private parent folder.
// "native.cell_supervisor.no_parent" for a path without a parent; otherwise the folder's errors or
// "stage|write|sync|commit <path>: <error>".
std::expected<void, foundation::NativeError> write_private_file(const std::filesystem::path& path,
                                                                std::string_view bytes);

// Puts the file back: removes it when there was no earlier content (a device, FIFO or socket at the
// name is no file of the Cell's: it stays, and that removal's failure is answered, as any is), else
// writes the earlier bytes privately or, without the flag, into an ordinary folder.
std::expected<void, foundation::NativeError> restore_file(const std::filesystem::path& path,
                                                          const std::optional<std::string>& earlier,
                                                          bool private_file);

}  // namespace quelby::records
