#include "platform/trusted_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/security.hpp"

namespace quelby::platform {
namespace fs = std::filesystem;

namespace {

bool owned_by_us_or_root(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Rights that read, run or look at an object; any other right changes it.
constexpr std::uint32_t looking_rights = platform::access_right::file_generic_read |
                                         platform::access_right::file_generic_execute |
                                         platform::access_right::generic_read | platform::access_right::generic_execute;

bool is_trusted_writer(const std::string& sid) {
  return sid == platform::sid_for_uid(::geteuid()) || sid == "S-1-5-18" || sid == "S-1-5-32-544" ||
         sid == "S-1-3-4" /* the owner, who is this account or root */;
}

// With an access list on the object, its group bits are the list's mask, not one group's rights:
// the list itself says who may change the object, and only this account, the system and the
// administrators may.
bool only_trusted_may_write(const fs::path& path) {
  auto security = platform::query_path_security(path, platform::security_info::dacl);
  if (!security || security->is_reparse_point || !security->dacl) return false;
  for (const auto& entry : *security->dacl) {
    if (entry.type != platform::ace_type::access_allowed) continue;
    if ((entry.flags & platform::ace_flag::inherit_only) != 0) continue;
    if ((entry.mask & ~looking_rights) != 0 && !is_trusted_writer(entry.sid)) return false;
  }
  return true;
}

bool written_by_nobody_else(const fs::path& path, const struct stat& st, bool folder) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  if (folder && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return true;
  return only_trusted_may_write(path);
}

bool trusted_entry(const fs::path& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return owned_by_us_or_root(st) && written_by_nobody_else(path, st, folder);
}


// The kernel's own limit on links followed in one look-up.
constexpr int kMaxLinksFollowed = 40;

// Where `path` leads, followed one name at a time as the kernel follows it, with every folder the
// way passes through judged: a link is followed from the folder that holds it, and whoever may
// change that folder could point the link elsewhere after the check; a ".." leaves a folder the
// way entered before, so that one was judged too. None when a folder on the way is not trusted,
// a name is missing, or links go round.
std::optional<fs::path> follow_through_trusted_folders(const fs::path& given) {
  std::error_code ec;
  const fs::path path = fs::absolute(given, ec);
  if (ec || !path.is_absolute()) return std::nullopt;
  fs::path current = path.root_path();
  if (!trusted_entry(current, true)) return std::nullopt;
  // Names still to walk, the next one last.
  std::vector<std::string> pending;
  auto push_names = [&pending](const fs::path& names) {
    std::vector<std::string> in_order;
    for (const auto& name : names.relative_path()) in_order.push_back(name.string());
    pending.insert(pending.end(), in_order.rbegin(), in_order.rend());
  };
  push_names(path);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      current = current.parent_path();
      continue;
    }
    const fs::path next = current / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      // In a sticky folder the owner of a link may still replace it: it must be ours or root's.
      if (!owned_by_us_or_root(st)) return std::nullopt;
      if (++links > kMaxLinksFollowed) return std::nullopt;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec || target.empty()) return std::nullopt;
      if (target.is_absolute()) current = target.root_path();
      push_names(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      // A file ends the way; a name after it names nothing.
      for (const auto& rest : pending) {
        if (!rest.empty()) return std::nullopt;
      }
      return next;
    }
    if (!trusted_entry(next, true)) return std::nullopt;
    current = next;
  }
  return current;
}

}  // namespace

bool is_trusted_path(const fs::path& path, PathKind kind) {
  const std::optional<fs::path> real = follow_through_trusted_folders(path);
  if (!real) return false;
  // The entry itself: a sticky folder of root's is no place of the host's own.
  struct stat st {};
  if (::lstat(real->c_str(), &st) != 0) return false;
  const bool folder = kind == PathKind::folder;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (!owned_by_us_or_root(st)) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || only_trusted_may_write(*real);
}

namespace {

std::string trusted_entries(std::string_view search) {
  std::string kept;
  std::set<std::string, std::less<>> seen;
  while (true) {
    const std::size_t colon = search.find(':');
    const std::string_view entry = search.substr(0, colon);
    if (!entry.empty() && entry.front() == '/' && !seen.contains(entry)) {
      seen.emplace(entry);
      if (is_trusted_path(fs::path(entry), PathKind::folder)) {
        if (!kept.empty()) kept.push_back(':');
        kept.append(entry);
      }
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return kept;
}

}  // namespace

std::string trusted_search_path(std::string_view search) {
  std::string kept = trusted_entries(search);
  if (kept.empty()) kept = trusted_entries(default_search_path);
  return kept;
}

}  // namespace quelby::platform
