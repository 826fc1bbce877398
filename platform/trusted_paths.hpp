// Which paths this process may trust to hold what it runs or reads back, and the command search
// path every program it starts is given: only folders that nobody but this account (or root) could
// have put there or changed.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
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

// The entry a way through folders stopped at, and why: the system's error (`error`, when the entry
// could not be looked at) or the judge's cause.
struct RefusedOnTheWay {
  std::filesystem::path entry;
  int error = 0;
  std::string cause;
};

// Judges one folder on the way (or a link, by its own status): none when it may be trusted, else
// what is wrong with it.
using WayJudge = std::function<std::optional<std::string>(const std::filesystem::path&, const struct stat&)>;

// Follows `path` (made absolute) one name at a time, as the kernel follows it, and hands `judge`
// every folder the way passes through, the root first, and every link on it: whoever may change one
// of them could move what lies below aside, or point the way elsewhere, after any check. A link is
// followed from the folder that holds it, and a ".." goes back to a folder judged before. Answers
// where the way leads (the last name may be a file), or the first entry refused or missing.
std::expected<std::filesystem::path, RefusedOnTheWay> follow_through_folders(const std::filesystem::path& path,
                                                                            const WayJudge& judge);

// The search path a program of this account is started with when nothing better is known.
inline constexpr std::string_view default_search_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The entries of `search` (a PATH value) that are trusted folders, in order, each once: an empty
// or relative entry (the working folder, or one below it) and a folder another account owns or may
// write to are dropped, since a program looking a helper up there (tar its gzip, say) would run
// whatever was put there. When nothing is left, the trusted folders of default_search_path.
std::string trusted_search_path(std::string_view search);

}  // namespace quelby::platform
