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


}  // namespace

// The kernel's own limit on links followed in one look-up.
constexpr int kMaxLinksFollowed = 40;

// Names still to walk are kept with the next one last; a ".." goes back to a folder the way entered
// (and so judged) before, since `current` is always the real folder reached.
std::expected<fs::path, RefusedOnTheWay> follow_through_folders(const fs::path& given, const WayJudge& judge) {
  std::error_code ec;
  const fs::path path = fs::absolute(given, ec);
  if (ec || !path.is_absolute()) return std::unexpected(RefusedOnTheWay{given, ec ? ec.value() : EINVAL, {}});
  fs::path current = path.root_path();
  auto judged = [&judge](const fs::path& entry, int error, const struct stat& st) -> std::optional<RefusedOnTheWay> {
    if (error != 0) return RefusedOnTheWay{entry, error, {}};
    if (auto cause = judge(entry, st)) return RefusedOnTheWay{entry, 0, std::move(*cause)};
    return std::nullopt;
  };
  {
    struct stat st {};
    const int error = ::lstat(current.c_str(), &st) == 0 ? 0 : errno;
    if (auto refused = judged(current, error, st)) return std::unexpected(std::move(*refused));
  }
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
    if (::lstat(next.c_str(), &st) != 0) return std::unexpected(RefusedOnTheWay{next, errno, {}});
    if (S_ISLNK(st.st_mode)) {
      // In a sticky folder the owner of a link may still replace it: the link is judged too.
      if (auto refused = judged(next, 0, st)) return std::unexpected(std::move(*refused));
      if (++links > kMaxLinksFollowed) return std::unexpected(RefusedOnTheWay{next, ELOOP, {}});
      const fs::path target = fs::read_symlink(next, ec);
      if (ec || target.empty()) return std::unexpected(RefusedOnTheWay{next, ec ? ec.value() : ENOENT, {}});
      if (target.is_absolute()) current = target.root_path();
      push_names(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      // A file ends the way; a name after it names nothing.
      for (const auto& rest : pending) {
        if (!rest.empty()) return std::unexpected(RefusedOnTheWay{next, ENOTDIR, {}});
      }
      return next;
    }
    if (auto refused = judged(next, 0, st)) return std::unexpected(std::move(*refused));
    current = next;
  }
  return current;
}

namespace {

// Where `path` leads, with every folder the way passes through judged as one of the host's own;
// none when a folder on the way is not trusted, a name is missing, or links go round.
std::optional<fs::path> follow_through_trusted_folders(const fs::path& given) {
  auto way = follow_through_folders(given, [](const fs::path& entry, const struct stat& st) -> std::optional<std::string> {
    if (S_ISLNK(st.st_mode)) {
      if (owned_by_us_or_root(st)) return std::nullopt;
    } else if (trusted_entry(entry, true)) {
      return std::nullopt;
    }
    return "untrusted";
  });
  if (!way) return std::nullopt;
  return *way;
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
