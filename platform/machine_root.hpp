// One machine root under which every machine-wide and per-user folder of the stand-in Windows
// resolves. QUELBY_MACHINE_ROOT moves it (tests, unprivileged runs); unset, the real system and
// XDG folders are used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace quelby::platform {

inline constexpr const char* machine_root_env = "QUELBY_MACHINE_ROOT";

// The root folder when QUELBY_MACHINE_ROOT is set and not empty; none on the real machine.
std::optional<std::filesystem::path> machine_root();

// Folder that holds the named pipes (Unix-domain sockets) of `\\.\pipe\`.
std::filesystem::path pipe_namespace_dir();
// Folder that holds the recorded state of facilities Linux lacks (registry hives, service table,
// scheduled tasks, credential vaults, data-protection keys).
std::filesystem::path stand_in_state_dir();
// Makes the stand-in state folder and its missing parents, each readable by every account and
// writable by its maker alone whatever the umask: one open to all would let any account move the
// registry aside and put its own in place, a closed one would lock every other account out of the
// machine's settings. One that this process's account made open to others in an earlier run is
// closed again.
std::error_code ensure_stand_in_state_dir();

// Lays out a fresh machine root: the known folders, the pipe folder and a seeded registry
// (see registry.hpp). Idempotent.
void seed_machine_root(const std::filesystem::path& root);

}  // namespace quelby::platform
