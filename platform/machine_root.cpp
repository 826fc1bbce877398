#include "platform/machine_root.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/known_folders.hpp"
#include "platform/registry.hpp"
#include "platform/scheduled_tasks.hpp"

namespace quelby::platform {
namespace fs = std::filesystem;

std::optional<fs::path> machine_root() {
  const char* value = std::getenv(machine_root_env);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

fs::path pipe_namespace_dir() {
  if (auto root = machine_root()) return *root / "pipe";
  return "/run/quelby/pipe";
}

fs::path stand_in_state_dir() {
  if (auto root = machine_root()) return *root / "Windows" / "System32" / "stand-in";
  return "/var/lib/quelby-stand-in";
}

void seed_machine_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  for (auto folder : {KnownFolder::ProgramData, KnownFolder::ProgramFiles, KnownFolder::Windows, KnownFolder::Temp,
                      KnownFolder::LocalAppData, KnownFolder::RoamingAppData, KnownFolder::Profile}) {
    fs::create_directories(known_folder_location(folder), ec);
  }
  fs::create_directories(pipe_namespace_dir(), ec);
  fs::create_directories(stand_in_state_dir(), ec);
  // A machine without its identity and version values would not look like Windows to callers;
  // failure leaves them absent, which readers already treat as "unknown".
  (void)seed_registry();
  // Windows has its task scheduler's tool in System32.
  (void)install_schtasks_stand_in();
}

}  // namespace quelby::platform
