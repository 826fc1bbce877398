// Windows known folders, resolved under the machine root.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quelby::platform {

enum class KnownFolder {
  ProgramData,     // machine-wide state (C:\ProgramData)
  ProgramFiles,    // installed programs (C:\Program Files)
  Windows,         // the Windows folder (C:\Windows)
  Temp,            // the temporary folder
  LocalAppData,    // per user, not roaming
  RoamingAppData,  // per user, roaming
  Profile,         // the user's profile (home) folder
};

// The folder's path, or "SHGetKnownFolderPath failed: 0x…" when it does not exist on this machine.
std::expected<std::filesystem::path, std::string> known_folder_path(KnownFolder folder);

// Where the folder would be, whether or not it exists.
std::filesystem::path known_folder_location(KnownFolder folder);

// USERPROFILE when set and not empty; else the Profile known folder; else none.
std::optional<std::filesystem::path> user_home_dir();

}  // namespace quelby::platform
