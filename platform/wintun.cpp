#include "platform/wintun.hpp"

#include <sys/stat.h>

namespace quelby::platform {

OsStatus delete_wintun_driver(const std::filesystem::path& library) {
  struct stat st{};
  if (::stat(library.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(OsError{wintun_error::module_not_found, "The specified module could not be found."});
  }
  return {};
}

}  // namespace quelby::platform
