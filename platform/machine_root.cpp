#include "platform/environment.hpp"
#include "platform/machine_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/fixed_mode_folders.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"
#include "platform/scheduled_tasks.hpp"

namespace quelby::platform {
namespace fs = std::filesystem;

std::optional<fs::path> machine_root() {
  auto value = nonempty_environment_value(machine_root_env);
  if (!value) return std::nullopt;
  return fs::path(std::move(*value));
}

fs::path pipe_namespace_dir() {
  if (auto root = machine_root()) return *root / "pipe";
  return "/run/quelby/pipe";
}

fs::path stand_in_state_dir() {
  if (auto root = machine_root()) return *root / "Windows" / "System32" / "stand-in";
  return "/var/lib/quelby-stand-in";
}

namespace {
constexpr mode_t stand_in_state_dir_mode = 0755;
}  // namespace

std::error_code ensure_stand_in_state_dir() {
  const fs::path dir = stand_in_state_dir();
  if (auto made = create_folders_with_mode(dir, stand_in_state_dir_mode)) return made;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      ::chmod(dir.c_str(), st.st_mode & 07755) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

void seed_machine_root(const fs::path& root) {
  // Each folder made with its mode whatever the umask: under an open one the folders would be any
  // account's to change, and every lock and trusted path below them refused.
  (void)create_folders_with_mode(root, stand_in_state_dir_mode);
  for (auto folder : {KnownFolder::ProgramData, KnownFolder::ProgramFiles, KnownFolder::Windows, KnownFolder::Temp,
                      KnownFolder::LocalAppData, KnownFolder::RoamingAppData, KnownFolder::Profile}) {
    (void)create_folders_with_mode(known_folder_location(folder), stand_in_state_dir_mode);
  }
  (void)create_folders_with_mode(pipe_namespace_dir(), stand_in_state_dir_mode);
  (void)ensure_stand_in_state_dir();
  // A machine without its identity and version values would not look like Windows to callers;
  // failure leaves them absent, which readers already treat as "unknown".
  (void)seed_registry();
  // Windows has its task scheduler's tool in System32.
  (void)install_schtasks_stand_in();
}

}  // namespace quelby::platform
