#include "platform/fixed_mode_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace quelby::platform {
namespace fs = std::filesystem;

bool folder_hands_down_a_list(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return ::getxattr(folder.c_str(), "system.posix_acl_default", nullptr, 0) > 0;
}

std::error_code create_folder_with_mode(const fs::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) != 0) return {errno, std::generic_category()};
  // In a folder that hands down an access list the umask took nothing: the list, masked by `mode`,
  // is the new folder's, and giving it `mode` again would open it to whoever the list keeps out. Only
  // a folder made for its owner alone, or the shared sticky one, is given its mode whatever the list.
  const bool exact = (mode & (S_IRWXG | S_IRWXO)) == 0 || (mode & S_ISVTX) != 0;
  if (!exact && folder_hands_down_a_list(folder)) return {};
  // mkdir honours the umask; the folder just made is opened without following a link and given its
  // mode exactly.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code result;
  if (::fchmod(fd, mode) != 0) result = {errno, std::generic_category()};
  ::close(fd);
  return result;
}

namespace {
// A look whose failure says nothing of whether the folder is there (a folder on the way the process
// may not search, a loop of links, a failing disk): its cause is the answer, never a creation's.
bool look_failed(const std::error_code& ec) {
  return ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
}
}  // namespace

std::error_code create_folders_with_mode(const fs::path& folder, mode_t mode) {
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  if (fs::is_directory(status)) return {};
  if (look_failed(ec)) return ec;
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (std::error_code failed = create_folders_with_mode(parent, mode)) return failed;
  }
  std::error_code made = create_folder_with_mode(folder, mode);
  // Another writer may have made it meanwhile; only a folder will do.
  if (made == std::errc::file_exists) {
    const auto now = fs::status(folder, ec);
    if (fs::is_directory(now)) return {};
    if (look_failed(ec)) return ec;
  }
  return made;
}

void close_creation_to_other_writers() {
  const mode_t earlier = ::umask(S_IWGRP | S_IWOTH);
  ::umask(earlier | S_IWGRP | S_IWOTH);
}

}  // namespace quelby::platform
