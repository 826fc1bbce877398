#include "platform/lost_changes.hpp"

namespace quelby::platform {
namespace fs = std::filesystem;

bool lost_to_another_process(const OsError& failed, const fs::path& path, const JudgedFile& judged, EmptyName empty) {
  if (failed.code != win_error::sharing_violation) return false;
  auto now = judged_file_at(path);
  if (!now) {
    const bool gone = now.error().code == win_error::file_not_found || now.error().code == win_error::path_not_found;
    return gone && empty == EmptyName::removed_by_another;
  }
  return !(*now == judged);
}

}  // namespace quelby::platform
