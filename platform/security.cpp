#include "platform/security.hpp"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/accounts.hpp"
#include "platform/files.hpp"

namespace quelby::platform {
namespace fs = std::filesystem;

namespace {

constexpr gid_t default_users_gid = 100;
// Recorded lists are small; anything larger was not written by us.
constexpr size_t max_record_size = 64 * 1024;

OsError invalid_parameter() { return os_error_from_code(win_error::invalid_parameter); }
OsError invalid_acl() {
  return OsError{security_error::invalid_acl, "The access control list (ACL) structure is invalid."};
}
OsError invalid_sid() { return OsError{security_error::invalid_sid, "The security ID structure is invalid."}; }

struct SidAlias {
  std::string_view alias;
  const char* sid;
};
constexpr std::array<SidAlias, 7> sid_aliases{{
    {"SY", system_sid},
    {"BA", administrators_sid},
    {"BU", users_sid},
    {"WD", everyone_sid},
    {"AU", authenticated_users_sid},
    {"OW", owner_rights_sid},
    {"CO", creator_owner_sid},
}};

struct RightCode {
  std::string_view code;
  uint32_t mask;
};
constexpr std::array<RightCode, 12> right_codes{{
    {"FA", access_right::file_all_access},
    {"FR", access_right::file_generic_read},
    {"FW", access_right::file_generic_write},
    {"FX", access_right::file_generic_execute},
    {"GA", access_right::generic_all},
    {"GR", access_right::generic_read},
    {"GW", access_right::generic_write},
    {"GX", access_right::generic_execute},
    {"RC", access_right::read_control},
    {"SD", access_right::delete_access},
    {"WD", access_right::write_dac},
    {"WO", access_right::write_owner},
}};

struct FlagCode {
  std::string_view code;
  uint8_t flag;
};
constexpr std::array<FlagCode, 5> flag_codes{{
    {"OI", ace_flag::object_inherit},
    {"CI", ace_flag::container_inherit},
    {"NP", ace_flag::no_propagate_inherit},
    {"IO", ace_flag::inherit_only},
    {"ID", ace_flag::inherited},
}};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "S-1-<authority>-<sub>…" with at most 15 sub-authorities of 32 bits, or an alias. The parts are
// numbers, as Windows reads them: the SID comes back in its canonical text ("S-1-5-018" is
// "S-1-5-18"), so that an entry compares equal to the account it names however it was written.
// An authority of 2^32 or more is written in hexadecimal ("0x" and 12 digits).
OsResult<std::string> parse_sid(std::string_view text) {
  for (const auto& alias : sid_aliases) {
    if (text == alias.alias) return std::string(alias.sid);
  }
  if (!text.starts_with("S-1-")) return std::unexpected(invalid_sid());
  std::string_view rest = text.substr(4);
  std::string canonical = "S-1";
  size_t parts = 0;
  while (true) {
    size_t dash = rest.find('-');
    std::string_view part = rest.substr(0, dash);
    uint64_t value = 0;
    if (parts == 0 && (part.starts_with("0x") || part.starts_with("0X"))) {
      std::string_view digits = part.substr(2);
      if (digits.size() != 12 || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return std::unexpected(invalid_sid());
      std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    } else {
      // Leading zeros carry no meaning, but a part is still at most a few digits long.
      if (!all_digits(part) || part.size() > 16) return std::unexpected(invalid_sid());
      std::from_chars(part.data(), part.data() + part.size(), value);
      if (value > 0xFFFFFFFFull) return std::unexpected(invalid_sid());
    }
    canonical += '-';
    if (parts == 0 && value > 0xFFFFFFFFull) {
      char hex[24];
      std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(value));
      canonical += hex;
    } else {
      canonical += std::to_string(value);
    }
    ++parts;
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts > 16) return std::unexpected(invalid_sid());
  return canonical;
}

std::string sid_text(const std::string& sid) {
  for (const auto& alias : sid_aliases) {
    if (sid == alias.sid) return std::string(alias.alias);
  }
  return sid;
}

OsResult<uint32_t> parse_rights(std::string_view text) {
  if (text.empty()) return std::unexpected(invalid_acl());
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::string_view digits = text.substr(2);
    uint32_t mask = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mask, 16);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
      return std::unexpected(invalid_acl());
    }
    return mask;
  }
  uint32_t mask = 0;
  while (!text.empty()) {
    auto code = std::find_if(right_codes.begin(), right_codes.end(),
                             [&](const RightCode& r) { return text.starts_with(r.code); });
    if (code == right_codes.end()) return std::unexpected(invalid_acl());
    mask |= code->mask;
    text.remove_prefix(2);
  }
  return mask;
}

std::string rights_text(uint32_t mask) {
  for (const auto& code : right_codes) {
    if (code.mask == mask) return std::string(code.code);
  }
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, mask, 16);
  (void)ec;
  return "0x" + std::string(buffer, end);
}

OsResult<AccessEntry> parse_entry(std::string_view text) {
  std::vector<std::string_view> fields;
  while (true) {
    size_t semi = text.find(';');
    fields.push_back(text.substr(0, semi));
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  if (fields.size() != 6) return std::unexpected(invalid_acl());
  AccessEntry entry;
  if (fields[0] == "A") {
    entry.type = ace_type::access_allowed;
  } else if (fields[0] == "D") {
    entry.type = ace_type::access_denied;
  } else {
    return std::unexpected(invalid_acl());
  }
  for (std::string_view flags = fields[1]; !flags.empty(); flags.remove_prefix(2)) {
    auto code = std::find_if(flag_codes.begin(), flag_codes.end(),
                             [&](const FlagCode& f) { return flags.starts_with(f.code); });
    if (code == flag_codes.end()) return std::unexpected(invalid_acl());
    entry.flags |= code->flag;
  }
  auto mask = parse_rights(fields[2]);
  if (!mask) return std::unexpected(mask.error());
  entry.mask = *mask;
  // Object entries carry GUIDs; plain file entries never do.
  if (!fields[3].empty() || !fields[4].empty()) return std::unexpected(invalid_acl());
  auto sid = parse_sid(fields[5]);
  if (!sid) return std::unexpected(sid.error());
  entry.sid = std::move(*sid);
  return entry;
}

OsStatus parse_dacl(std::string_view body, SecurityDescriptor& out) {
  out.has_dacl_part = true;
  out.control |= se_control::dacl_present;
  bool null_dacl = false;
  while (!body.empty() && body.front() != '(') {
    if (body.starts_with("NO_ACCESS_CONTROL")) {
      null_dacl = true;
      body.remove_prefix(17);
    } else if (body.starts_with("AI")) {
      out.control |= se_control::dacl_auto_inherited;
      body.remove_prefix(2);
    } else if (body.starts_with("AR")) {
      out.control |= se_control::dacl_auto_inherit_req;
      body.remove_prefix(2);
    } else if (body.starts_with("P")) {
      out.control |= se_control::dacl_protected;
      body.remove_prefix(1);
    } else {
      return std::unexpected(invalid_parameter());
    }
  }
  std::vector<AccessEntry> entries;
  while (!body.empty()) {
    if (body.front() != '(') return std::unexpected(invalid_parameter());
    size_t close = body.find(')');
    if (close == std::string_view::npos) return std::unexpected(invalid_parameter());
    auto entry = parse_entry(body.substr(1, close - 1));
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
    body.remove_prefix(close + 1);
  }
  if (null_dacl && !entries.empty()) return std::unexpected(invalid_acl());
  if (!null_dacl) out.dacl = std::move(entries);
  return {};
}

// ---- POSIX side ---------------------------------------------------------------------------------

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

gid_t users_gid() {
  group entry{};
  group* found = nullptr;
  char buffer[4096];
  if (::getgrnam_r("users", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->gr_gid;
  return default_users_gid;
}

std::optional<gid_t> gid_for_sid(const std::string& sid) {
  if (sid == administrators_sid) return 0;
  if (sid == users_sid) return users_gid();
  std::string_view prefix(group_sid_prefix);
  if (!sid.starts_with(prefix)) return std::nullopt;
  std::string_view rid = std::string_view(sid).substr(prefix.size());
  gid_t gid = 0;
  auto [end, ec] = std::from_chars(rid.data(), rid.data() + rid.size(), gid);
  if (rid.empty() || ec != std::errc{} || end != rid.data() + rid.size()) return std::nullopt;
  return gid;
}

// Account SIDs (SYSTEM included) stand for users; Administrators is a group here.
std::optional<uid_t> user_for_sid(const std::string& sid) {
  if (sid == administrators_sid || sid == users_sid) return std::nullopt;
  return uid_for_sid(sid);
}

constexpr unsigned perm_read = 4, perm_write = 2, perm_execute = 1;

unsigned perms_for_mask(uint32_t mask, bool is_folder) {
  using namespace access_right;
  unsigned perms = 0;
  if (mask & (file_read_data | generic_read | generic_all)) perms |= perm_read;
  if (mask & (file_write_data | file_append_data | generic_write | generic_all)) perms |= perm_write;
  if (mask & (file_execute | generic_execute | generic_all)) perms |= perm_execute;
  // Windows accounts traverse folders by privilege; a readable folder must be enterable.
  if (is_folder && (perms & perm_read)) perms |= perm_execute;
  return perms;
}

uint32_t mask_for_perms(unsigned perms) {
  if (perms == (perm_read | perm_write | perm_execute)) return access_right::file_all_access;
  uint32_t mask = 0;
  if (perms & perm_read) mask |= access_right::file_generic_read;
  if (perms & perm_write) mask |= access_right::file_generic_write;
  if (perms & perm_execute) mask |= access_right::file_generic_execute;
  return mask;
}

struct Subject {
  acl_tag_t tag;
  id_t id;                        // uid or gid for named entries
  std::vector<std::string> sids;  // the SIDs whose entries reach this subject
  // SIDs of the groups an account belongs to: their deny entries reach the account, their allow
  // entries already reach it through the group class of the POSIX ACL.
  std::vector<std::string> deny_sids;
};

// The SIDs of the groups a user belongs to, as far as the system knows them.
std::vector<std::string> group_sids_of(uid_t uid) {
  std::vector<std::string> sids;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return sids;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  for (gid_t gid : groups) sids.push_back(sid_for_gid(gid));
  return sids;
}

// The POSIX subjects a list speaks about, with the SIDs that cover each of them.
std::vector<Subject> subjects_for(const std::vector<AccessEntry>& entries, uid_t owner, gid_t group) {
  std::vector<Subject> subjects;
  bool any_deny = std::any_of(entries.begin(), entries.end(),
                              [](const AccessEntry& entry) { return entry.type == ace_type::access_denied; });
  subjects.push_back({ACL_USER_OBJ, 0,
                      {sid_for_uid(owner), owner_rights_sid, creator_owner_sid, everyone_sid, authenticated_users_sid},
                      any_deny ? group_sids_of(owner) : std::vector<std::string>{}});
  subjects.push_back({ACL_GROUP_OBJ, 0, {sid_for_gid(group), everyone_sid, authenticated_users_sid}, {}});
  subjects.push_back({ACL_OTHER, 0, {everyone_sid, authenticated_users_sid}, {}});
  std::set<uid_t> users;
  std::set<gid_t> groups;
  for (const auto& entry : entries) {
    if (auto uid = user_for_sid(entry.sid); uid && *uid != owner) users.insert(*uid);
    if (auto gid = gid_for_sid(entry.sid); gid && *gid != group) groups.insert(*gid);
  }
  for (uid_t uid : users) {
    subjects.push_back({ACL_USER, uid, {sid_for_uid(uid), everyone_sid, authenticated_users_sid},
                        any_deny ? group_sids_of(uid) : std::vector<std::string>{}});
  }
  for (gid_t gid : groups) {
    subjects.push_back({ACL_GROUP, gid, {sid_for_gid(gid), everyone_sid, authenticated_users_sid}, {}});
  }
  return subjects;
}

bool names(const std::vector<std::string>& sids, const std::string& sid) {
  return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

// Windows evaluation: entries in order, each right decided by the first entry that names it.
unsigned effective_perms(const Subject& subject, const std::vector<const AccessEntry*>& entries, bool is_folder) {
  unsigned granted = 0, denied = 0;
  for (const AccessEntry* entry : entries) {
    bool direct = names(subject.sids, entry->sid);
    bool through_group = !direct && entry->type == ace_type::access_denied && names(subject.deny_sids, entry->sid);
    if (!direct && !through_group) continue;
    unsigned perms = perms_for_mask(entry->mask, is_folder);
    if (entry->type == ace_type::access_allowed) {
      granted |= perms & ~denied;
    } else if (entry->type == ace_type::access_denied) {
      denied |= perms & ~granted;
    }
  }
  return granted;
}

// Rights a deny entry takes from the members of one group. A POSIX group class grants what any
// matching group entry grants, so someone in two listed groups would otherwise keep through the
// one what the other denies him; those rights are taken from every other group entry too.
unsigned denied_to_group(const Subject& subject, const std::vector<const AccessEntry*>& entries, bool is_folder) {
  unsigned denied = 0;
  for (const AccessEntry* entry : entries) {
    if (entry->type == ace_type::access_denied && entry->sid == subject.sids.front()) {
      denied |= perms_for_mask(entry->mask, is_folder);
    }
  }
  return denied;
}

struct AclHolder {
  acl_t acl = nullptr;
  AclHolder() = default;
  explicit AclHolder(acl_t a) : acl(a) {}
  ~AclHolder() {
    if (acl != nullptr) ::acl_free(acl);
  }
  AclHolder(const AclHolder&) = delete;
  AclHolder& operator=(const AclHolder&) = delete;
};

OsStatus add_entry(acl_t* acl, acl_tag_t tag, id_t id, unsigned perms) {
  acl_entry_t entry;
  acl_permset_t permset;
  if (::acl_create_entry(acl, &entry) != 0 || ::acl_set_tag_type(entry, tag) != 0) {
    return std::unexpected(last_os_error());
  }
  if (tag == ACL_USER || tag == ACL_GROUP) {
    if (::acl_set_qualifier(entry, &id) != 0) return std::unexpected(last_os_error());
  }
  if (::acl_get_permset(entry, &permset) != 0 || ::acl_clear_perms(permset) != 0) return std::unexpected(last_os_error());
  if ((perms & perm_read) && ::acl_add_perm(permset, ACL_READ) != 0) return std::unexpected(last_os_error());
  if ((perms & perm_write) && ::acl_add_perm(permset, ACL_WRITE) != 0) return std::unexpected(last_os_error());
  if ((perms & perm_execute) && ::acl_add_perm(permset, ACL_EXECUTE) != 0) return std::unexpected(last_os_error());
  return {};
}

// The POSIX ACL that gives each subject exactly what the entries give it.
// Every Windows account may pass through a folder it cannot list (the traverse right all accounts
// hold); with `traverse` the owning group and everyone else may enter the folder, while what they
// may read inside stays up to each entry's own list.
OsResult<acl_t> build_acl(const std::vector<const AccessEntry*>& entries, const std::vector<Subject>& subjects,
                          bool is_folder, bool traverse = false) {
  AclHolder holder(::acl_init(static_cast<int>(subjects.size()) + 1));
  if (holder.acl == nullptr) return std::unexpected(last_os_error());
  auto is_group_class = [](const Subject& subject) { return subject.tag == ACL_GROUP_OBJ || subject.tag == ACL_GROUP; };
  bool named = false;
  unsigned group_class = 0, others = 0;
  for (const auto& subject : subjects) {
    unsigned perms = effective_perms(subject, entries, is_folder);
    if (is_group_class(subject)) {
      for (const auto& other : subjects) {
        if (&other != &subject && is_group_class(other)) perms &= ~denied_to_group(other, entries, is_folder);
      }
    }
    if (traverse && is_folder && (subject.tag == ACL_GROUP_OBJ || subject.tag == ACL_OTHER)) perms |= perm_execute;
    bool is_named = subject.tag == ACL_USER || subject.tag == ACL_GROUP;
    // A named entry stays even when it grants nothing: without it the account would fall through
    // to the group class or to everyone else and get their rights, which a deny took away.
    named = named || is_named;
    if (is_named || subject.tag == ACL_GROUP_OBJ) group_class |= perms;
    if (subject.tag == ACL_OTHER) others = perms;
    if (auto r = add_entry(&holder.acl, subject.tag, subject.id, perms); !r) return std::unexpected(r.error());
  }
  if (named) {
    // The kernel consults the ACL only while the mask (the mode's group bits) is not empty; with
    // an empty one every named account and group falls through to the other bits. When the group
    // class grants nothing the mask takes the other bits instead: the entries, all empty, still
    // grant nothing, and the named ones are kept out.
    unsigned mask = group_class != 0 ? group_class : others;
    if (auto r = add_entry(&holder.acl, ACL_MASK, 0, mask); !r) return std::unexpected(r.error());
  }
  if (::acl_valid(holder.acl) != 0) return std::unexpected(invalid_acl());
  acl_t result = holder.acl;
  holder.acl = nullptr;
  return result;
}

std::string acl_text(acl_t acl) {
  if (acl == nullptr) return "-";
  char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
  if (text == nullptr) return "?";
  std::string result(text);
  ::acl_free(text);
  return result;
}

// What the recorded list must still match: owner, group, mode and both ACLs as they are now.
std::string fingerprint(const std::string& proc, const struct stat& st) {
  std::string print = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + ":" +
                      std::to_string(st.st_mode & 07777) + ":";
  AclHolder access(::acl_get_file(proc.c_str(), ACL_TYPE_ACCESS));
  print += acl_text(access.acl);
  if (S_ISDIR(st.st_mode)) {
    AclHolder inherited(::acl_get_file(proc.c_str(), ACL_TYPE_DEFAULT));
    print += "|" + acl_text(inherited.acl);
  }
  return print;
}

void derive_entries(acl_t acl, const struct stat& st, uint8_t flags, std::vector<AccessEntry>& out) {
  unsigned mask_perms = perm_read | perm_write | perm_execute;
  unsigned other_perms = 0;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permset;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permset) != 0) continue;
    unsigned perms = (::acl_get_perm(permset, ACL_READ) == 1 ? perm_read : 0) |
                     (::acl_get_perm(permset, ACL_WRITE) == 1 ? perm_write : 0) |
                     (::acl_get_perm(permset, ACL_EXECUTE) == 1 ? perm_execute : 0);
    if (tag == ACL_MASK) mask_perms = perms;
    if (tag == ACL_OTHER) other_perms = perms;
  }
  // A named account or group with less than everyone else is kept from the rest by its entry;
  // that reads as a deny ahead of the allows, never as silence that would let Everyone's entry
  // speak for it.
  std::vector<AccessEntry> denies, allows;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permset;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &permset) != 0) continue;
    unsigned perms = (::acl_get_perm(permset, ACL_READ) == 1 ? perm_read : 0) |
                     (::acl_get_perm(permset, ACL_WRITE) == 1 ? perm_write : 0) |
                     (::acl_get_perm(permset, ACL_EXECUTE) == 1 ? perm_execute : 0);
    std::string sid;
    switch (tag) {
      case ACL_USER_OBJ: sid = sid_for_uid(st.st_uid); break;
      case ACL_OTHER: sid = everyone_sid; break;
      case ACL_GROUP_OBJ:
        sid = sid_for_gid(st.st_gid);
        perms &= mask_perms;
        break;
      case ACL_USER:
      case ACL_GROUP: {
        auto* id = static_cast<id_t*>(::acl_get_qualifier(entry));
        if (id == nullptr) continue;
        sid = tag == ACL_USER ? sid_for_uid(*id) : sid_for_gid(*id);
        ::acl_free(id);
        perms &= mask_perms;
        if (unsigned withheld = other_perms & ~perms; withheld != 0) {
          denies.push_back(AccessEntry{ace_type::access_denied, flags, mask_for_perms(withheld), sid});
        }
        break;
      }
      default: continue;
    }
    if (perms == 0) continue;
    allows.push_back(AccessEntry{ace_type::access_allowed, flags, mask_for_perms(perms), sid});
  }
  out.insert(out.end(), denies.begin(), denies.end());
  out.insert(out.end(), allows.begin(), allows.end());
}

// The list the mode bits and ACLs amount to, for objects without a (still valid) record.
std::vector<AccessEntry> derived_dacl(const std::string& proc, const struct stat& st, bool readable_acl) {
  std::vector<AccessEntry> entries;
  AclHolder access(readable_acl ? ::acl_get_file(proc.c_str(), ACL_TYPE_ACCESS) : nullptr);
  if (access.acl == nullptr) access.acl = ::acl_from_mode(st.st_mode & 0777);
  if (access.acl != nullptr) derive_entries(access.acl, st, 0, entries);
  if (readable_acl && S_ISDIR(st.st_mode)) {
    AclHolder inherited(::acl_get_file(proc.c_str(), ACL_TYPE_DEFAULT));
    if (inherited.acl != nullptr && ::acl_entries(inherited.acl) > 0) {
      derive_entries(inherited.acl, st,
                     ace_flag::object_inherit | ace_flag::container_inherit | ace_flag::inherit_only, entries);
    }
  }
  return entries;
}

std::optional<std::string> read_record(const std::string& proc) {
  std::string buffer(max_record_size, '\0');
  ssize_t n = ::getxattr(proc.c_str(), recorded_dacl_xattr, buffer.data(), buffer.size());
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

// A null DACL lets everyone do everything.
AccessEntry everyone_full_access() {
  return AccessEntry{ace_type::access_allowed, ace_flag::object_inherit | ace_flag::container_inherit,
                     access_right::file_all_access, everyone_sid};
}

// The entries that act on the object itself, and those that its children inherit.
void split_entries(const std::vector<AccessEntry>& entries, std::vector<const AccessEntry*>& own,
                   std::vector<const AccessEntry*>& inheritable) {
  for (const auto& entry : entries) {
    if (!(entry.flags & ace_flag::inherit_only)) own.push_back(&entry);
    if (entry.flags & (ace_flag::object_inherit | ace_flag::container_inherit)) inheritable.push_back(&entry);
  }
}

bool same_acl(acl_t expected, const std::string& proc, acl_type_t type) {
  AclHolder actual(::acl_get_file(proc.c_str(), type));
  return actual.acl != nullptr && ::acl_cmp(expected, actual.acl) == 0;
}

// Anyone who may write a file may also write its extended attributes, the record included, and
// the fingerprint is no secret. So a record is believed only when the list it holds gives exactly
// the POSIX ACLs the object has: a forged one cannot hide who else may read or write it.
bool record_matches_acls(const std::string& proc, const struct stat& st,
                         const std::optional<std::vector<AccessEntry>>& dacl) {
  bool is_folder = S_ISDIR(st.st_mode);
  std::vector<AccessEntry> effective = dacl ? *dacl : std::vector<AccessEntry>{everyone_full_access()};
  std::vector<const AccessEntry*> own, inheritable;
  split_entries(effective, own, inheritable);
  auto subjects = subjects_for(effective, st.st_uid, st.st_gid);
  auto access = build_acl(own, subjects, is_folder);
  if (!access) return false;
  AclHolder expected_access(*access);
  if (!same_acl(expected_access.acl, proc, ACL_TYPE_ACCESS)) {
    if (!is_folder) return false;
    auto passable = build_acl(own, subjects, true, true);
    if (!passable) return false;
    AclHolder expected_passable(*passable);
    if (!same_acl(expected_passable.acl, proc, ACL_TYPE_ACCESS)) return false;
  }
  if (!is_folder) return true;
  if (inheritable.empty()) {
    AclHolder actual(::acl_get_file(proc.c_str(), ACL_TYPE_DEFAULT));
    return actual.acl != nullptr && ::acl_entries(actual.acl) == 0;
  }
  auto inherited = build_acl(inheritable, subjects, true);
  if (!inherited) return false;
  AclHolder expected_inherited(*inherited);
  return same_acl(expected_inherited.acl, proc, ACL_TYPE_DEFAULT);
}

// The recorded descriptor, when there is one and it still describes the object.
std::optional<SecurityDescriptor> valid_record(const std::string& proc, const struct stat& st) {
  auto record = read_record(proc);
  if (!record) return std::nullopt;
  size_t newline = record->find('\n');
  if (newline == std::string::npos || record->substr(newline + 1) != fingerprint(proc, st)) return std::nullopt;
  auto parsed = parse_sddl(std::string_view(*record).substr(0, newline));
  if (!parsed || !parsed->has_dacl_part) return std::nullopt;
  if (!record_matches_acls(proc, st, parsed->dacl)) return std::nullopt;
  return std::move(*parsed);
}

OsResult<PathSecurity> security_of(int fd, uint32_t parts) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  PathSecurity security;
  security.is_reparse_point = S_ISLNK(st.st_mode);
  security.control = se_control::self_relative;
  if (parts & security_info::owner) security.owner_sid = sid_for_uid(st.st_uid);
  if (!(parts & security_info::dacl)) return security;
  security.control |= se_control::dacl_present;
  std::string proc = proc_fd_path(fd);
  // Links, pipes and sockets have no ACL of their own; their mode bits say it all.
  bool has_acl = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
  if (has_acl) {
    if (auto record = valid_record(proc, st)) {
      security.dacl = std::move(record->dacl);
      security.control |= record->control;
      return security;
    }
  }
  security.dacl = derived_dacl(proc, st, has_acl);
  return security;
}

OsStatus set_acl(const std::string& proc, acl_type_t type, const std::vector<const AccessEntry*>& entries,
                 const std::vector<Subject>& subjects, bool is_folder, bool traverse = false) {
  auto acl = build_acl(entries, subjects, is_folder, traverse);
  if (!acl) return std::unexpected(acl.error());
  AclHolder holder(*acl);
  if (::acl_set_file(proc.c_str(), type, holder.acl) != 0) return std::unexpected(last_os_error());
  return {};
}

// Writes the list onto the object an open descriptor names (never re-resolving a path); true
// when the object is a folder.
OsResult<bool> apply_to_object(int fd, const std::optional<std::vector<AccessEntry>>& dacl, uint16_t control,
                               bool traverse = false) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(os_error_from_code(win_error::not_supported));
  bool is_folder = S_ISDIR(st.st_mode);
  std::string proc = proc_fd_path(fd);

  std::vector<AccessEntry> effective = dacl ? *dacl : std::vector<AccessEntry>{everyone_full_access()};
  std::vector<const AccessEntry*> own, inheritable;
  split_entries(effective, own, inheritable);
  auto subjects = subjects_for(effective, st.st_uid, st.st_gid);
  if (auto r = set_acl(proc, ACL_TYPE_ACCESS, own, subjects, is_folder, traverse); !r) return std::unexpected(r.error());
  if (is_folder) {
    if (!inheritable.empty()) {
      if (auto r = set_acl(proc, ACL_TYPE_DEFAULT, inheritable, subjects, true); !r) return std::unexpected(r.error());
    } else if (::acl_delete_def_file(proc.c_str()) != 0) {
      return std::unexpected(last_os_error());
    }
  }

  if (is_folder) {
    constexpr uint32_t add_file = 0x2, delete_child = 0x40;
    const bool add_only = std::any_of(own.begin(), own.end(), [](const AccessEntry* entry) {
      return entry->type == ace_type::access_allowed && (entry->mask & add_file) != 0 &&
             (entry->mask & (delete_child | access_right::generic_all | access_right::generic_write)) == 0;
    });
    if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
    const mode_t wanted = add_only ? (st.st_mode | S_ISVTX) : (st.st_mode & ~S_ISVTX);
    if ((wanted & 07777) != (st.st_mode & 07777) && ::chmod(proc.c_str(), wanted & 07777) != 0) {
      return std::unexpected(last_os_error());
    }
  }
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  SecurityDescriptor recorded;
  recorded.has_dacl_part = true;
  recorded.dacl = dacl;
  recorded.control = static_cast<uint16_t>(control | se_control::dacl_present);
  std::string record = to_sddl(recorded) + "\n" + fingerprint(proc, st);
  if (::setxattr(proc.c_str(), recorded_dacl_xattr, record.data(), record.size(), 0) != 0) {
    return std::unexpected(last_os_error());
  }
  return is_folder;
}

// What a child inherits from its folder's list, as Windows derives it.
std::vector<AccessEntry> inherited_entries(const std::vector<AccessEntry>& parent, bool child_is_folder) {
  std::vector<AccessEntry> inherited;
  for (const auto& entry : parent) {
    bool to_files = entry.flags & ace_flag::object_inherit;
    bool to_folders = entry.flags & ace_flag::container_inherit;
    bool no_propagate = entry.flags & ace_flag::no_propagate_inherit;
    AccessEntry child = entry;
    if (!child_is_folder) {
      if (!to_files) continue;
      child.flags = ace_flag::inherited;
    } else if (to_folders) {
      child.flags = no_propagate ? ace_flag::inherited
                                 : static_cast<uint8_t>(ace_flag::inherited | (entry.flags & 0x3));
    } else if (to_files && !no_propagate) {
      // Passes through the folder to the files below it without applying to the folder itself.
      child.flags = ace_flag::inherited | ace_flag::object_inherit | ace_flag::inherit_only;
    } else {
      continue;
    }
    inherited.push_back(std::move(child));
  }
  return inherited;
}

// Hands a folder's inheritable entries down to what is already inside it, the way Windows does
// when a folder's list changes: children with a protected list keep theirs; the others keep their
// own entries and get the inherited ones after them. Links are not entered. The walk goes from
// descriptor to descriptor (each child opened relative to its open folder, never following a
// link), so someone who swaps a subfolder for a link meanwhile cannot lead it out of the tree.
OsStatus propagate_to_children(int folder_fd, const std::vector<AccessEntry>& entries, int depth) {
  constexpr int max_depth = 256;
  if (depth > max_depth) return std::unexpected(os_error_from_code(win_error::filename_exceed_range));
  int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return std::unexpected(last_os_error());
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    auto error = last_os_error();
    ::close(listing_fd);
    return std::unexpected(error);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  for (;;) {
    errno = 0;
    dirent* item = ::readdir(listing);
    if (item == nullptr) {
      if (errno != 0) return std::unexpected(last_os_error());
      break;
    }
    std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    int child_fd = ::openat(folder_fd, item->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (child_fd < 0) continue;  // gone meanwhile
    FileHandle child(child_fd);
    struct stat st{};
    if (::fstat(child_fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
    // A file with a second name elsewhere would carry the folder's entries out of the tree.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) continue;
    bool is_folder = S_ISDIR(st.st_mode);
    std::vector<AccessEntry> list;
    uint16_t control = se_control::dacl_auto_inherited;
    if (auto record = valid_record(proc_fd_path(child_fd), st)) {
      if (record->control & se_control::dacl_protected) continue;
      control |= record->control;
      for (auto& entry : record->dacl.value_or(std::vector<AccessEntry>{})) {
        if (!(entry.flags & ace_flag::inherited)) list.push_back(entry);
      }
    }
    auto inherited = inherited_entries(entries, is_folder);
    list.insert(list.end(), inherited.begin(), inherited.end());
    auto applied = apply_to_object(child_fd, list, control);
    if (!applied) return std::unexpected(applied.error());
    if (is_folder) {
      if (auto r = propagate_to_children(child_fd, list, depth + 1); !r) return r;
    }
  }
  return {};
}

}  // namespace

OsResult<SecurityDescriptor> parse_sddl(std::string_view text) {
  if (text.empty()) return std::unexpected(invalid_parameter());
  SecurityDescriptor descriptor;
  bool seen_owner = false, seen_group = false;
  while (!text.empty()) {
    if (text.size() < 2 || text[1] != ':') return std::unexpected(invalid_parameter());
    char tag = text[0];
    text.remove_prefix(2);
    // A part runs to the next "X:" outside parentheses.
    size_t end = 0;
    int depth = 0;
    for (; end < text.size(); ++end) {
      char c = text[end];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (depth == 0 && end + 1 < text.size() && text[end + 1] == ':' && std::string_view("OGDS").find(c) != std::string_view::npos) {
        break;
      }
    }
    std::string_view body = text.substr(0, end);
    text.remove_prefix(end);
    if (tag == 'O' || tag == 'G') {
      bool& seen = tag == 'O' ? seen_owner : seen_group;
      if (seen) return std::unexpected(invalid_parameter());
      seen = true;
      auto sid = parse_sid(body);
      if (!sid) return std::unexpected(sid.error());
      (tag == 'O' ? descriptor.owner : descriptor.group) = std::move(*sid);
    } else if (tag == 'D') {
      if (descriptor.has_dacl_part) return std::unexpected(invalid_parameter());
      if (auto r = parse_dacl(body, descriptor); !r) return std::unexpected(r.error());
    } else {
      // Audit lists (S:) are not kept by the stand-in.
      return std::unexpected(invalid_parameter());
    }
  }
  return descriptor;
}

std::string to_sddl(const SecurityDescriptor& descriptor) {
  std::string text;
  if (descriptor.owner) text += "O:" + sid_text(*descriptor.owner);
  if (descriptor.group) text += "G:" + sid_text(*descriptor.group);
  if (!descriptor.has_dacl_part) return text;
  text += "D:";
  if (descriptor.control & se_control::dacl_protected) text += "P";
  if (descriptor.control & se_control::dacl_auto_inherit_req) text += "AR";
  if (descriptor.control & se_control::dacl_auto_inherited) text += "AI";
  if (!descriptor.dacl) return text + "NO_ACCESS_CONTROL";
  for (const auto& entry : *descriptor.dacl) {
    text += "(";
    text += entry.type == ace_type::access_denied ? "D" : "A";
    text += ";";
    for (const auto& flag : flag_codes) {
      if (entry.flags & flag.flag) text += flag.code;
    }
    text += ";" + rights_text(entry.mask) + ";;;" + sid_text(entry.sid) + ")";
  }
  return text;
}

std::string sid_for_gid(gid_t gid) {
  if (gid == 0) return administrators_sid;
  if (gid == users_gid()) return users_sid;
  return std::string(group_sid_prefix) + std::to_string(gid);
}

OsResult<PathSecurity> query_path_security(const fs::path& path, uint32_t parts) {
  auto object = open_object_no_follow(path);
  if (!object) return std::unexpected(object.error());
  return security_of(object->get(), parts);
}

OsResult<PathSecurity> query_descriptor_security(int fd, uint32_t parts) { return security_of(fd, parts); }

OsResult<std::string> path_owner_sid_of(const fs::path& path) {
  auto security = query_path_security(path, security_info::owner);
  if (!security) return std::unexpected(security.error());
  return *security->owner_sid;
}

OsResult<std::string> descriptor_owner_sid(int fd) {
  auto security = security_of(fd, security_info::owner);
  if (!security) return std::unexpected(security.error());
  return *security->owner_sid;
}

OsResult<uint32_t> query_file_attributes(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (S_ISLNK(st.st_mode)) {
    struct stat target{};
    bool folder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return file_attribute::reparse_point | (folder ? file_attribute::directory : 0);
  }
  uint32_t attributes = S_ISDIR(st.st_mode) ? file_attribute::directory : file_attribute::archive;
  if (!(st.st_mode & S_IWUSR)) attributes |= file_attribute::readonly;
  return attributes;
}

OsResult<bool> is_reparse_point(const fs::path& path) {
  auto attributes = query_file_attributes(path);
  if (!attributes) return std::unexpected(attributes.error());
  return (*attributes & file_attribute::reparse_point) != 0;
}

OsResult<FileIdentity> query_descriptor_identity(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  // Windows volume serials are 32 bits; fold the device number into them.
  auto device = static_cast<uint64_t>(st.st_dev);
  return FileIdentity{static_cast<uint32_t>(device ^ (device >> 32)), static_cast<uint64_t>(st.st_ino)};
}

OsResult<FileIdentity> query_file_identity(const fs::path& path) {
  auto object = open_object_no_follow(path);
  if (!object) return std::unexpected(object.error());
  return query_descriptor_identity(object->get());
}

OsStatus apply_protected_dacl(const fs::path& path, std::string_view sddl) {
  auto descriptor = parse_sddl(sddl);
  if (!descriptor) return std::unexpected(descriptor.error());
  if (!descriptor->has_dacl_part) return std::unexpected(invalid_parameter());
  return apply_dacl(path, descriptor->dacl, descriptor->control | se_control::dacl_protected);
}

OsStatus apply_dacl(const fs::path& path, const std::optional<std::vector<AccessEntry>>& dacl, uint16_t control) {
  // Setting security by name reaches the link's target.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  FileHandle object(fd);
  auto applied = apply_to_object(fd, dacl, control);
  if (!applied) return std::unexpected(applied.error());
  // A null DACL has nothing to hand down; leave the children as they are.
  if (*applied && dacl) return propagate_to_children(fd, *dacl, 0);
  return {};
}

OsStatus apply_dacl_with_traverse(const fs::path& path, const std::optional<std::vector<AccessEntry>>& dacl,
                                  uint16_t control) {
  // Setting security by name reaches the link's target.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  FileHandle object(fd);
  auto applied = apply_to_object(fd, dacl, control, true);
  if (!applied) return std::unexpected(applied.error());
  if (*applied && dacl) return propagate_to_children(fd, *dacl, 0);
  return {};
}

OsResult<std::string> process_account_sid() {
  static std::once_flag once;
  static OsResult<std::string> cached = std::unexpected(OsError{});
  std::call_once(once, [] {
    std::string sid = current_account_sid();
    if (sid.starts_with("S-1-")) {
      cached = std::move(sid);
    } else {
      cached = std::unexpected(os_error_from_code(0));
    }
  });
  return cached;
}

}  // namespace quelby::platform
