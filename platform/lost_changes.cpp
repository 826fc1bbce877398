#include "platform/lost_changes.hpp"

namespace quelby::platform {
namespace fs = std::filesystem;

bool lost_to_another_process(const OsError& failed, const fs::path& path, const JudgedFile& judged, EmptyName empty) {
  if (failed.code != win_error::sharing_violation) return false;
  auto now = judged_file_at(path);
  if (!now) {
    const bool gone = now.error().code == win_error::file_not_found || now.error().code == win_error::path_not_found;
    // A replace that took the file read off its name and could not put it back left the name empty
    // itself: that is its own failure, not another writer's removal.
    return gone && empty == EmptyName::removed_by_another && !left_off_its_name_by_a_replace(path);
  }
  return !(*now == judged);
}

}  // namespace quelby::platform
