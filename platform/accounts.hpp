// Accounts and security identifiers. The service account (LocalSystem) and the signed-in account
// are uids that the environment can set, because the tests run as root and must tell them apart:
//   QUELBY_SERVICE_UID  the uid that stands for LocalSystem "S-1-5-18" (default 0)
//   QUELBY_ACCOUNT_UID  the uid the process acts as (default: the effective uid)
// Administrators "S-1-5-32-544" is root (uid 0) whenever root is not the service account, and the
// group gid 0.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace quelby::platform {

inline constexpr const char* system_sid = "S-1-5-18";
inline constexpr const char* administrators_sid = "S-1-5-32-544";
inline constexpr const char* everyone_sid = "S-1-1-0";
inline constexpr const char* users_sid = "S-1-5-32-545";
// Prefix of account SIDs; the uid is the relative identifier.
inline constexpr const char* account_sid_prefix = "S-1-5-21-3623811015-3361044348-30300820-";

uid_t service_account_uid();
// The account the process acts as (its "token user").
uid_t current_account_uid();
bool current_account_is_service();
// Whether the process's token is a member of Administrators ("S-1-5-32-544"): root, or the
// service account, whose token carries the group too.
bool process_is_administrator();

// "S-1-5-18" for the service uid, "S-1-5-32-544" for root when root is not the service account,
// otherwise the account SID with the uid as relative identifier.
std::string sid_for_uid(uid_t uid);
// The uid a SID stands for; none for group SIDs and foreign forms.
std::optional<uid_t> uid_for_sid(const std::string& sid);
// The SID of the account the process acts as.
std::string current_account_sid();
// Login name of the account, when the system knows it, asked of the system on every call: for
// taking on an account's identity, where a renamed account must never be met by its old name.
std::optional<std::string> account_name(uid_t uid);
// The same answer, reused for callers that ask again and again (every known-folder lookup names
// the account's profile folder). It is asked again as soon as the account file changes, so a
// rename there is seen at once, and at least once a second for accounts kept elsewhere (a
// directory service).
std::optional<std::string> recent_account_name(uid_t uid);

}  // namespace quelby::platform
