#include "platform/fixed_mode_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quelby::platform {
namespace fs = std::filesystem;

std::error_code create_folder_with_mode(const fs::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) != 0) return {errno, std::generic_category()};
  // mkdir honours the umask; the folder just made is opened without following a link and given its
  // mode exactly.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code result;
  if (::fchmod(fd, mode) != 0) result = {errno, std::generic_category()};
  ::close(fd);
  return result;
}

std::error_code create_folders_with_mode(const fs::path& folder, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (std::error_code failed = create_folders_with_mode(parent, mode)) return failed;
  }
  std::error_code made = create_folder_with_mode(folder, mode);
  // Another writer may have made it meanwhile; only a folder will do.
  if (made == std::errc::file_exists && fs::is_directory(folder, ec)) return {};
  return made;
}

void close_creation_to_other_writers() {
  const mode_t earlier = ::umask(S_IWGRP | S_IWOTH);
  ::umask(earlier | S_IWGRP | S_IWOTH);
}

}  // namespace quelby::platform
