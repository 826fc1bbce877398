// Temporaries whose writer is gone. Writers that stage a file (or folder) beside its final place
// put their process id in the temporary's name; a writer killed outright cannot remove its own,
// so the next writer of the same place removes those whose process no longer runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quelby::platform {

// The process id in a name "<prefix><pid><rest><suffix>", where <pid> is decimal digits and <rest>
// is empty or one '.' or '-' followed by decimal digits (a time stamp); none for any other name.
std::optional<pid_t> temporary_writer(std::string_view name, std::string_view prefix, std::string_view suffix);

// Removes the entries of `folder` named as above whose writer no longer runs, or is this process
// (callers hold the lock under which this process writes them, so none of its own is in use).
// A link is removed itself, never followed. Answers how many went.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder, std::string_view prefix,
                                         std::string_view suffix);

}  // namespace quelby::platform
