/*
 * Finds who is signed in at the console: the active uid is read from the seat's state file at each
 * call, then looked up in the user database for groups and profile. A missing file, a malformed
 * uid or an unknown account gives no user.
 */
#include "platform/console_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>

#include "platform/machine_root.hpp"

namespace quelby::platform {

namespace {
// Relative on purpose: joining an absolute path would discard the machine root.
constexpr const char* seat0_state = "run/systemd/seats/seat0";

std::filesystem::path seat_file() {
  if (auto root = machine_root()) return *root / seat0_state;
  return std::filesystem::path("/") / seat0_state;
}
}  // namespace

std::optional<ConsoleUser> console_user_for_uid(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid returns 0 with a null result, so both are tested. The entry's strings point
  // into buffer, which must outlive their use.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  ConsoleUser user;
  user.uid = uid;
  user.gid = found->pw_gid;
  if (auto root = machine_root()) {
    user.profile = *root / "Users" / found->pw_name;
  } else {
    user.profile = found->pw_dir != nullptr ? found->pw_dir : "";
  }
  int count = 32;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the list is too small, count is set to the size needed: with 40 groups it goes from 32 to
  // 40 and the second call fits.
  while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    if (count > 65536) return std::nullopt;
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(count));
  user.groups = std::move(groups);
  return user;
}

std::optional<ConsoleUser> console_user() {
  std::ifstream state(seat_file());
  std::string line;
  while (std::getline(state, line)) {
    constexpr std::string_view key = "ACTIVE_UID=";
    if (!line.starts_with(key)) continue;
    uid_t uid = 0;
    const char* begin = line.data() + key.size();
    const char* end = line.data() + line.size();
    auto [stop, ec] = std::from_chars(begin, end, uid);
    // Parsing stops at the first non-digit, so "12x" leaves stop short of end.
    if (ec != std::errc{} || stop != end || begin == end) return std::nullopt;
    return console_user_for_uid(uid);
  }
  return std::nullopt;
}

}  // namespace quelby::platform
