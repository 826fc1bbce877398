#include "platform/environment.hpp"
#include "platform/accounts.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

namespace quelby::platform {
namespace {

std::optional<uid_t> uid_from_env(const char* name) {
  const auto value = nonempty_environment_value(name);
  if (!value) return std::nullopt;
  std::string_view text(*value);
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

// The file the system reads local accounts from, and how long an answer is reused while it stays
// the same (the bound for accounts the system keeps elsewhere).
constexpr const char* account_file = "/etc/passwd";
constexpr auto account_name_reuse_limit = std::chrono::seconds(1);

// What tells one version of the account file from another: tools that change accounts write a new
// file and rename it into place; an edit in place changes its times and mostly its size.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileVersion& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

std::optional<FileVersion> account_file_version() {
  struct stat st {};
  if (::stat(account_file, &st) != 0) return std::nullopt;
  return FileVersion{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct RecentAccountName {
  std::mutex mutex;
  bool held = false;
  uid_t uid = 0;
  FileVersion file;
  std::chrono::steady_clock::time_point asked;
  std::optional<std::string> name;
};

RecentAccountName& recent_account() {
  static RecentAccountName recent;
  return recent;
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

std::optional<std::string> recent_account_name(uid_t uid) {
  // The file's version is taken before the system is asked: a change between the two leaves an
  // answer filed under the older version, which the next call sees as changed.
  const auto file = account_file_version();
  const auto now = std::chrono::steady_clock::now();
  auto& recent = recent_account();
  if (file) {
    std::lock_guard lock(recent.mutex);
    if (recent.held && recent.uid == uid && recent.file == *file && now - recent.asked < account_name_reuse_limit) {
      return recent.name;
    }
  }
  std::optional<std::string> name = account_name(uid);
  if (file) {
    std::lock_guard lock(recent.mutex);
    recent.held = true;
    recent.uid = uid;
    recent.file = *file;
    recent.asked = now;
    recent.name = name;
  }
  return name;
}

}  // namespace quelby::platform
