#include "host/service/path_security.hpp"

#include "platform/files.hpp"

namespace quelby::service {

OsResult<std::string> current_user_sid() { return platform::process_account_sid(); }

OsResult<PathSecurity> read_path_security(const std::filesystem::path& path, uint32_t parts) {
  return platform::query_path_security(path, parts);
}

std::expected<std::string, std::string> path_owner_sid(const std::filesystem::path& path) {
  auto security = read_path_security(path, platform::security_info::owner);
  if (!security) return std::unexpected(security.error().text());
  if (!security->owner_sid) return std::unexpected(std::string("no owner"));
  return *security->owner_sid;
}

bool owned_by_system_or_admins(const std::filesystem::path& path) {
  auto attributes = platform::query_file_attributes(path);
  if (!attributes || (*attributes & platform::file_attribute::reparse_point) != 0) return false;
  auto owner = path_owner_sid(path);
  return owner && (*owner == system_sid || *owner == administrators_sid);
}

bool acl_grants_only(const std::vector<AccessEntry>& dacl, const std::array<std::string, 3>& sids, bool strict) {
  for (const auto& entry : dacl) {
    if (!strict && (entry.flags & platform::ace_flag::inherit_only) != 0) continue;
    if (entry.type == platform::ace_type::access_denied) continue;
    if (entry.type != platform::ace_type::access_allowed) return false;
    if (entry.sid != sids[0] && entry.sid != sids[1] && entry.sid != sids[2]) return false;
  }
  return true;
}

namespace {

std::array<std::string, 3> private_sids(const std::string& account) {
  return {account, std::string(system_sid), std::string(administrators_sid)};
}

}  // namespace

bool is_private_to_current_user(const std::filesystem::path& path) {
  auto account = current_user_sid();
  if (!account) return false;
  auto security = read_path_security(path, platform::security_info::dacl);
  if (!security || security->is_reparse_point || !security->dacl) return false;
  return acl_grants_only(*security->dacl, private_sids(*account), false);
}

bool is_private_to_current_user(int fd) {
  auto account = current_user_sid();
  if (!account) return false;
  auto security = platform::query_descriptor_security(fd, platform::security_info::dacl);
  if (!security || !security->dacl) return false;
  return acl_grants_only(*security->dacl, private_sids(*account), false);
}

std::string private_path_sddl(std::string_view account_sid, bool is_folder) {
  std::string inherit = is_folder ? "OICI" : "";
  std::string text = "D:P";
  for (std::string_view sid : {account_sid, std::string_view("SY"), std::string_view("BA")}) {
    text += "(A;" + inherit + ";FA;;;" + std::string(sid) + ")";
  }
  return text;
}

OsStatus restrict_to_current_user(const std::filesystem::path& path, bool is_folder) {
  auto account = current_user_sid();
  if (!account) return std::unexpected(account.error());
  auto security = read_path_security(path, platform::security_info::dacl);
  if (security && security->is_reparse_point) return std::unexpected(platform::reparse_point_error());
  if (security && security->dacl && (security->control & platform::se_control::dacl_protected) != 0 &&
      acl_grants_only(*security->dacl, private_sids(*account), true)) {
    return {};
  }
  return set_protected_dacl(path, private_path_sddl(*account, is_folder));
}

OsStatus set_protected_dacl(const std::filesystem::path& path, std::string_view sddl) {
  return platform::apply_protected_dacl(path, sddl);
}

OsResult<FileIdentity> file_identity(const std::filesystem::path& path) { return platform::query_file_identity(path); }

}  // namespace quelby::service
