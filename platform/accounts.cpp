#include "platform/accounts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace quelby::platform {
namespace {

std::optional<uid_t> uid_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string_view text(value);
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

}  // namespace

uid_t service_account_uid() { return uid_from_env("QUELBY_SERVICE_UID").value_or(0); }

uid_t current_account_uid() { return uid_from_env("QUELBY_ACCOUNT_UID").value_or(geteuid()); }

bool current_account_is_service() { return current_account_uid() == service_account_uid(); }

bool process_is_administrator() { return current_account_uid() == 0 || current_account_is_service(); }

std::string sid_for_uid(uid_t uid) {
  if (uid == service_account_uid()) return system_sid;
  if (uid == 0) return administrators_sid;
  return std::string(account_sid_prefix) + std::to_string(uid);
}

std::optional<uid_t> uid_for_sid(const std::string& sid) {
  if (sid == system_sid) return service_account_uid();
  if (sid == administrators_sid) return 0;
  std::string_view prefix(account_sid_prefix);
  if (!sid.starts_with(prefix)) return std::nullopt;
  std::string_view rid(sid);
  rid.remove_prefix(prefix.size());
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(rid.data(), rid.data() + rid.size(), uid);
  if (rid.empty() || ec != std::errc{} || end != rid.data() + rid.size()) return std::nullopt;
  return uid;
}

std::string current_account_sid() { return sid_for_uid(current_account_uid()); }

std::optional<std::string> account_name(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace quelby::platform
