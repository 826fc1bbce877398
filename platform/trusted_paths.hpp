// Which paths this process may trust to hold what it runs or reads back, and the command search
// path every program it starts is given: only folders that nobody but this account (or root) could
// have put there or changed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quelby::platform {

enum class PathKind { file, folder };

// True when `path` names an existing file (a program, say) or folder of this account or root that
// nobody else may write to, and every folder above it, up to the root, is the same: a real folder
// of this account or root, writable by nobody else (a folder of root's that everybody may write
// to counts only when it is sticky, as /tmp is, where nobody may rename another's names). Links on
// the way are followed and their targets judged, and so is every folder the way passes through: the
// folder that holds a link (whoever may change it may point the link elsewhere after the check)
// and one that a ".." in a link leaves; a link itself must be the account's or root's.
bool is_trusted_path(const std::filesystem::path& path, PathKind kind);

// The search path a program of this account is started with when nothing better is known.
inline constexpr std::string_view default_search_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The entries of `search` (a PATH value) that are trusted folders, in order, each once: an empty
// or relative entry (the working folder, or one below it) and a folder another account owns or may
// write to are dropped, since a program looking a helper up there (tar its gzip, say) would run
// whatever was put there. When nothing is left, the trusted folders of default_search_path.
std::string trusted_search_path(std::string_view search);

}  // namespace quelby::platform
