// What the host makes for itself and what it takes to run or read back: folders it makes get their
// mode exactly, whatever the umask; a path it trusts is one that nobody but this account (or root)
// could have put there or changed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

#include "platform/fixed_mode_folders.hpp"

namespace quelby::common {

enum class PathKind { file, folder };

// True when `path` names an existing file (a program, say) or folder of this account or root that
// nobody else may write to, and every folder above it, up to the root, is the same: a real folder
// of this account or root, writable by nobody else (a folder of root's that everybody may write
// to counts only when it is sticky, as /tmp is, where nobody may rename another's names). Links on
// the way are followed and their targets judged, and so is every folder the way passes through: the
// folder that holds a link (whoever may change it may point the link elsewhere after the check)
// and one that a ".." in a link leaves; a link itself must be the account's or root's.
bool is_trusted_path(const std::filesystem::path& path, PathKind kind);

using platform::create_folder_with_mode;
using platform::create_folders_with_mode;

// The host's own folder: made with its missing parents (each with `mode`), then judged as
// is_trusted_path judges it. A folder there that another account owns or may write to, or a link
// to one, is refused with permission_denied.
std::error_code make_own_folder(const std::filesystem::path& folder, mode_t mode);

}  // namespace quelby::common
