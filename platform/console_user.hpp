// The person signed in at the computer's console: on this machine the active user of logind's
// seat0 (the stand-in for the Windows console session), with the account facts a program needs to
// act as that user. Under a machine root the seat's state file and the profile folder resolve
// there too (<root>/run/systemd/seats/seat0, <root>/Users/<login name>), so a test never acts on
// the real console user's files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace quelby::platform {

struct ConsoleUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::filesystem::path profile;
};

// The active user of seat0 ("ACTIVE_UID" in the seat's state file), or none when nobody is
// signed in at the console or the account is unknown.
std::optional<ConsoleUser> console_user();

// The account facts of a uid from the user database (the profile under the machine root when one
// is set); none for an unknown uid.
std::optional<ConsoleUser> console_user_for_uid(uid_t uid);

}  // namespace quelby::platform
