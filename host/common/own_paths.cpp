#include "host/common/own_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/known_folders.hpp"
#include "platform/security.hpp"

namespace quelby::common {
namespace fs = std::filesystem;

namespace {

// A folder of this account's own below its home that an earlier run made under a looser umask
// (group-writable under the common umask 002, say) is closed again: it is the host's to fix. A
// folder of anyone else, or the home folder and what is above it, is only judged.
void close_own_folders_below_home(const fs::path& folder) {
  const std::optional<fs::path> home = platform::user_home_dir();
  if (!home || ::geteuid() == 0) return;
  std::error_code ec;
  const fs::path real_home = fs::weakly_canonical(*home, ec);
  if (ec) return;
  for (fs::path at = folder; at != at.parent_path(); at = at.parent_path()) {
    const fs::path relative = at.lexically_relative(real_home);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return;
    int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      (void)::fchmod(fd, st.st_mode & 07755);
    ::close(fd);
  }
}

}  // namespace

std::error_code make_own_folder(const fs::path& folder, mode_t mode) {
  if (std::error_code made = create_folders_with_mode(folder, mode)) return made;
  close_own_folders_below_home(folder);
  if (!is_trusted_path(folder, PathKind::folder)) return std::make_error_code(std::errc::permission_denied);
  return {};
}

}  // namespace quelby::common
