#include "platform/environment.hpp"
#include "platform/known_folders.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/machine_root.hpp"

namespace quelby::platform {
namespace fs = std::filesystem;
namespace {

// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): what the lookup answers for a folder the machine lacks.
constexpr uint32_t hresult_file_not_found = 0x80070002u;

// E_FAIL: what a lookup answers for a cause with no Windows code of its own.
constexpr uint32_t hresult_fail = 0x80004005u;

// HRESULT_FROM_WIN32 of a Windows code; a code past the Windows range (an errno kept as is) has none.
uint32_t hresult_from_win32(uint32_t code) { return code <= 0xffffu ? (0x80070000u | code) : hresult_fail; }

std::optional<fs::path> env_path(const char* name) {
  auto value = nonempty_environment_value(name);
  if (!value) return std::nullopt;
  return fs::path(std::move(*value));
}

std::string user_folder_name() {
  uid_t uid = current_account_uid();
  return recent_account_name(uid).value_or("user" + std::to_string(uid));
}

fs::path real_home() {
  if (auto home = env_path("HOME")) return *home;
  return fs::path("/home") / user_folder_name();
}

std::string hex_result(uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return "0x" + out;
}

}  // namespace

fs::path known_folder_location(KnownFolder folder) {
  if (auto root = machine_root()) {
    fs::path profile = *root / "Users" / user_folder_name();
    switch (folder) {
      case KnownFolder::ProgramData: return *root / "ProgramData";
      case KnownFolder::ProgramFiles: return *root / "Program Files";
      case KnownFolder::Windows: return *root / "Windows";
      case KnownFolder::Temp: return profile / "AppData" / "Local" / "Temp";
      case KnownFolder::LocalAppData: return profile / "AppData" / "Local";
      case KnownFolder::RoamingAppData: return profile / "AppData" / "Roaming";
      case KnownFolder::Profile: return profile;
    }
  }
  switch (folder) {
    case KnownFolder::ProgramData: return "/var/lib";
    case KnownFolder::ProgramFiles: return "/opt";
    case KnownFolder::Windows: return "/";
    case KnownFolder::Temp: return env_path("TMPDIR").value_or("/tmp");
    case KnownFolder::LocalAppData: return env_path("XDG_DATA_HOME").value_or(real_home() / ".local" / "share");
    case KnownFolder::RoamingAppData: return env_path("XDG_CONFIG_HOME").value_or(real_home() / ".config");
    case KnownFolder::Profile: return real_home();
  }
  return {};
}

std::expected<fs::path, std::string> known_folder_path(KnownFolder folder) {
  fs::path path = known_folder_location(folder);
  if (path.empty()) return std::unexpected("SHGetKnownFolderPath failed: " + hex_result(hresult_file_not_found));
  // A folder that could not be looked at is answered with its own cause, never as one the machine
  // lacks: a caller told "not found" may make it anew, or fall back to another.
  const auto type = path_type(path);
  if (!type) {
    return std::unexpected("SHGetKnownFolderPath failed: " + hex_result(hresult_from_win32(type.error().code)) + ": " +
                           type.error().text());
  }
  if (*type != fs::file_type::directory) {
    return std::unexpected("SHGetKnownFolderPath failed: " + hex_result(hresult_file_not_found));
  }
  return path;
}

std::optional<fs::path> user_home_dir() {
  if (auto profile = env_path("USERPROFILE")) return profile;
  if (auto known = known_folder_path(KnownFolder::Profile)) return *known;
  return std::nullopt;
}

}  // namespace quelby::platform
