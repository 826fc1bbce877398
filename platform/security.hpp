// Windows file security over Linux: owners as SIDs, links as reparse points, file identities, and
// discretionary access lists (DACLs) written in SDDL.
//
// How an access list lives on Linux:
// - Its effect is real: the entries become the mode bits and a POSIX access ACL (and, on a folder
//   with inheritable entries, a default ACL), so exactly the listed accounts get their rights.
//   SIDs map to POSIX subjects: the owner's SID or "OW" → the owning user; other account SIDs and
//   "SY" → named users (accounts.hpp); "BA" → group 0; "BU" → the "users" group; "WD" and "AU" →
//   everyone else. Rights map to r/w/x; a folder that may be read may also be entered, as every
//   Windows account may traverse folders. A deny entry takes the rights away from the subjects it
//   covers, in Windows evaluation order. A SID with no POSIX counterpart gets nothing (so an
//   allow entry for it fails closed).
// - Its text is recorded so it reads back as it was set (protected flag, inheritance flags, the
//   entries' own masks and SIDs): the extended attribute "user.quelby.dacl" holds the SDDL of the
//   DACL, a line break, and a fingerprint of the owner and POSIX ACLs it produced. A "user."
//   attribute works on every file system with extended attributes and needs no privilege beyond
//   owning the file, which is also what changing a Windows DACL takes. When the fingerprint no
//   longer matches (someone ran chmod or setfacl since), the record is ignored and the DACL is
//   derived from the mode bits and ACLs, so a read never reports more privacy than the file has.
// - A link is never given a record; reading one describes the link itself, flagged as a reparse
//   point.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quelby::platform {

// Extended attribute holding the recorded DACL (see above).
inline constexpr const char* recorded_dacl_xattr = "user.quelby.dacl";

namespace security_error {
inline constexpr uint32_t invalid_acl = 1336;
inline constexpr uint32_t invalid_sid = 1337;
}  // namespace security_error

// File attribute bits as Windows reports them.
namespace file_attribute {
inline constexpr uint32_t readonly = 0x1;
inline constexpr uint32_t directory = 0x10;
inline constexpr uint32_t archive = 0x20;
inline constexpr uint32_t reparse_point = 0x400;
}  // namespace file_attribute

namespace ace_type {
inline constexpr uint8_t access_allowed = 0;
inline constexpr uint8_t access_denied = 1;
}  // namespace ace_type

namespace ace_flag {
inline constexpr uint8_t object_inherit = 0x1;
inline constexpr uint8_t container_inherit = 0x2;
inline constexpr uint8_t no_propagate_inherit = 0x4;
inline constexpr uint8_t inherit_only = 0x8;
inline constexpr uint8_t inherited = 0x10;
}  // namespace ace_flag

// Access mask values the SDDL right codes stand for.
namespace access_right {
inline constexpr uint32_t file_read_data = 0x1;
inline constexpr uint32_t file_write_data = 0x2;
inline constexpr uint32_t file_append_data = 0x4;
inline constexpr uint32_t file_execute = 0x20;
inline constexpr uint32_t read_control = 0x20000;
inline constexpr uint32_t write_dac = 0x40000;
inline constexpr uint32_t write_owner = 0x80000;
inline constexpr uint32_t delete_access = 0x10000;
inline constexpr uint32_t file_all_access = 0x1F01FF;
inline constexpr uint32_t file_generic_read = 0x120089;
inline constexpr uint32_t file_generic_write = 0x120116;
inline constexpr uint32_t file_generic_execute = 0x1200A0;
inline constexpr uint32_t generic_all = 0x10000000;
inline constexpr uint32_t generic_execute = 0x20000000;
inline constexpr uint32_t generic_write = 0x40000000;
inline constexpr uint32_t generic_read = 0x80000000;
}  // namespace access_right

// Security descriptor control bits.
namespace se_control {
inline constexpr uint16_t dacl_present = 0x0004;
inline constexpr uint16_t dacl_auto_inherit_req = 0x0100;
inline constexpr uint16_t dacl_auto_inherited = 0x0400;
inline constexpr uint16_t dacl_protected = 0x1000;
inline constexpr uint16_t self_relative = 0x8000;
}  // namespace se_control

// Which parts of a descriptor to read, as the Windows *_SECURITY_INFORMATION bits.
namespace security_info {
inline constexpr uint32_t owner = 0x1;
inline constexpr uint32_t group = 0x2;
inline constexpr uint32_t dacl = 0x4;
}  // namespace security_info

inline constexpr const char* authenticated_users_sid = "S-1-5-11";
inline constexpr const char* owner_rights_sid = "S-1-3-4";
// CREATOR OWNER: in an inheritable entry it stands for whoever creates the child. Its entries
// become the file owner's class of the folder's default ACL.
inline constexpr const char* creator_owner_sid = "S-1-3-0";
// Domain prefix of the SIDs that stand for Unix groups other than 0 and "users"; the gid is the
// relative identifier.
inline constexpr const char* group_sid_prefix = "S-1-5-21-3623811015-3361044348-30300821-";

// One access control entry, in the form the access checks of the program read.
struct AccessEntry {
  uint8_t type = ace_type::access_allowed;
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::string sid;  // SID text, aliases already expanded ("SY" → "S-1-5-18")
  bool operator==(const AccessEntry&) const = default;
};

// A parsed security descriptor. Absent parts were not in the text.
struct SecurityDescriptor {
  std::optional<std::string> owner;
  std::optional<std::string> group;
  bool has_dacl_part = false;
  // The entries; none with has_dacl_part means a null DACL ("D:NO_ACCESS_CONTROL"), full access for
  // everyone.
  std::optional<std::vector<AccessEntry>> dacl;
  uint16_t control = 0;
  bool operator==(const SecurityDescriptor&) const = default;
};

// Parses SDDL: "O:<sid>", "G:<sid>" and "D:<flags>(<ace>)…" with the flags P, AI, AR and
// NO_ACCESS_CONTROL, entry types A and D, entry flags OI CI NP IO ID, rights as codes (FA FR FW FX
// GA GR GW GX RC SD WD WO, concatenated) or a "0x…" mask, and SIDs as "S-1-…" or the aliases SY BA
// BU WD AU OW. Malformed text: 87; a malformed entry: 1336; an unknown SID alias: 1337.
OsResult<SecurityDescriptor> parse_sddl(std::string_view text);
// The SDDL text of a descriptor, well-known SIDs written as aliases and known masks as codes.
std::string to_sddl(const SecurityDescriptor& descriptor);

// SID of a Unix group: "S-1-5-32-544" for group 0, "S-1-5-32-545" for "users", else the group
// domain with the gid.
std::string sid_for_gid(gid_t gid);

// What Windows would say about a path's security.
struct PathSecurity {
  std::optional<std::string> owner_sid;
  // None: no DACL, everyone has full access.
  std::optional<std::vector<AccessEntry>> dacl;
  uint16_t control = 0;
  bool is_reparse_point = false;
};

// Reads owner and/or DACL (security_info bits) of the path itself, never following a link.
OsResult<PathSecurity> query_path_security(const std::filesystem::path& path,
                                           uint32_t parts = security_info::owner | security_info::dacl);
// The same for an open descriptor (a file, folder, pipe or socket).
OsResult<PathSecurity> query_descriptor_security(int fd, uint32_t parts = security_info::owner | security_info::dacl);

// Owner SID of the path itself (no link followed).
OsResult<std::string> path_owner_sid_of(const std::filesystem::path& path);
// Owner SID of the object behind an open descriptor.
OsResult<std::string> descriptor_owner_sid(int fd);

// Windows attribute bits of the path itself (no link followed): a link of any kind carries
// reparse_point.
OsResult<uint32_t> query_file_attributes(const std::filesystem::path& path);
OsResult<bool> is_reparse_point(const std::filesystem::path& path);

// The pair that names one file or folder on this machine.
struct FileIdentity {
  uint32_t volume_serial = 0;
  uint64_t file_index = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Identity of the path itself: a link in the last component is not followed (links in earlier
// components are, as they are on Windows).
OsResult<FileIdentity> query_file_identity(const std::filesystem::path& path);
OsResult<FileIdentity> query_descriptor_identity(int fd);

// A folder whose list lets an account add files without the right to delete children (an
// allow entry with FILE_ADD_FILE but not FILE_DELETE_CHILD) gets the sticky bit: as on Windows,
// that account may create and rename its own files there but not remove anyone else's.
//
// Replaces the DACL of the path (following a link to its target, as setting security by name
// does) with the DACL of the SDDL text, marked protected: nothing inherited from the parent stays.
// Owner and group are left as they are. On a folder the new inheritable entries reach what is
// already inside: every child without a protected list keeps its own entries and gets the
// inherited ones (flagged ID) in place of the old inherited ones; links are not entered.
OsStatus apply_protected_dacl(const std::filesystem::path& path, std::string_view sddl);
// The same with a parsed list (none: a null DACL, full access for everyone) and the control bits
// to record with it (se_control::dacl_protected, dacl_auto_inherited).
OsStatus apply_dacl(const std::filesystem::path& path, const std::optional<std::vector<AccessEntry>>& dacl,
                    uint16_t control);

// apply_dacl for a folder that every account may pass through without listing it, as Windows
// lets any account traverse folders: a plain account opens a file inside by its full path when the
// file's own list admits it. Reads back as the same list.
OsStatus apply_dacl_with_traverse(const std::filesystem::path& path, const std::optional<std::vector<AccessEntry>>& dacl,
                                  uint16_t control);

// SID of the account the process acts as, computed once per process; a failure is kept as well and
// returned to every later caller.
OsResult<std::string> process_account_sid();

}  // namespace quelby::platform
