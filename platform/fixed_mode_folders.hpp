// Folders made with a mode of their own choosing, whatever the process umask: what the program
// makes for itself is never more open than it asked for, nor (under a strict umask) less usable.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace quelby::platform {

// Whether the folder `path` is in gives what is made in it an access list of its own (a default
// list), in place of the umask.
bool folder_hands_down_a_list(const std::filesystem::path& path);

// Makes one new folder with `mode` exactly (in a folder that hands down an access list, the list
// masked by `mode`, unless `mode` is its owner's alone or sticky; file_exists when anything is at
// the path; a link there is never followed).
std::error_code create_folder_with_mode(const std::filesystem::path& folder, mode_t mode);
// Makes the folder and its missing parents, each new one with `mode` exactly; existing folders are
// left as they are.
std::error_code create_folders_with_mode(const std::filesystem::path& folder, mode_t mode);

// From now on, what this process and the programs it starts create is writable by nobody but its
// owner, whatever umask the process was started with: the creation mask closes group and other
// write, and keeps whatever else it closed already. For the modes that build what the system runs,
// where tools (an interpreter making its environment, say) create files this process never sees.
void close_creation_to_other_writers();

}  // namespace quelby::platform
