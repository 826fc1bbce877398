#include "host/common/service_launcher.hpp"

#include <sys/stat.h>

#include "host/common/launch_agent.hpp"

namespace quelby::common {

std::optional<std::filesystem::path> service_launcher_path() {
  auto data = user_data_dir();
  if (!data) return std::nullopt;
  std::filesystem::path launcher = *data / "quelby-service-launcher";
  struct stat st{};
  if (::lstat(launcher.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
  return launcher;
}

}  // namespace quelby::common
