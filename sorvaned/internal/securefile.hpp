// How the daemon puts state on disk: every file is created with an explicit protected access list
// instead of inheriting one, every folder on the way is created or checked so that no other
// account can own it, redirect it or read through it, and a folder that fails the check is moved
// aside and made anew. Modes are POSIX-style: 0600 private files, 0644 the public status file, 0700
// folders; only owner write (0200) and read for group or others (0040, 0004) matter.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "sorvaned/internal/error.hpp"

namespace quelby::sorvaned {

inline constexpr unsigned private_mode = 0600;
inline constexpr unsigned public_mode = 0644;
inline constexpr unsigned directory_mode = 0700;

// The token in the file; with Owners::own_or_root, only from a file of this account or root.
Result<std::string> load_token(const std::filesystem::path& path,
                               platform::Owners owners = platform::Owners::anyone);
Status write_exclusive(const std::filesystem::path& path, std::string_view bytes, unsigned mode);
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode);
// Removes the temporaries of write_atomic in `dir` whose writing process has ended (killed before
// its rename).
void remove_abandoned_temporaries(const std::filesystem::path& directory);
// Removes the file or link at `path`, a name in a folder the daemon's arguments name (the state
// folder, the profile's). The folder may hold what no step of the daemon made: a device, a FIFO or
// a socket put there by hand, or by another account while the folder was open to it (it is moved
// aside only where a step makes sure of the folder, and a removal is no such step). So the removal
// goes through platform::remove_own_file: a file or a link goes, nothing there is done, and anything
// else stays and is named in the refusal, "remove <path>: <why>".
Status remove_state_file(const std::filesystem::path& path);
// remove_state_file for a removal whose failure changes no answer (a rollback, space given back, a
// temporary): a refusal or a failure is logged as `what`, naming the file and why it stays.
void discard_state_file(const std::filesystem::path& path, std::string_view what);
Status ensure_private_directory(const std::filesystem::path& directory);
Status ensure_public_directory(const std::filesystem::path& directory);

// The folder under which every folder is checked: <ProgramData>\Quelby.
std::filesystem::path trusted_root();

// Whether the process's account is a member of Administrators. Worked out once per process; tests
// replace the probe (and so reset the kept answer).
void set_administrator_probe(std::function<Result<bool>()> probe);

// The SDDL text of the protected list for a folder or a file of `mode`.
Result<std::string> security_descriptor_sddl(bool folder, unsigned mode);

}  // namespace quelby::sorvaned
