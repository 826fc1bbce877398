// What the host makes for itself and what it takes to run or read back: folders it makes get their
// mode exactly, whatever the umask; a path it trusts is one that nobody but this account (or root)
// could have put there or changed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

#include "platform/fixed_mode_folders.hpp"
#include "platform/trusted_paths.hpp"

namespace quelby::common {

using platform::is_trusted_path;
using platform::PathKind;

using platform::create_folder_with_mode;
using platform::create_folders_with_mode;

// The host's own folder: made with its missing parents (each with `mode`), then judged as
// is_trusted_path judges it. A folder there that another account owns or may write to, or a link
// to one, is refused with permission_denied.
std::error_code make_own_folder(const std::filesystem::path& folder, mode_t mode);

}  // namespace quelby::common
