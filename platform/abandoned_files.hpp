// Temporaries whose writer is gone. Writers that stage a file (or folder) beside its final place
// put their process id in the temporary's name; a writer killed outright cannot remove its own,
// so the next writer of the same place removes those whose process no longer runs. This is the one
// sweep of such temporaries.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quelby::platform {

// The process id in a name "<prefix><pid><rest><suffix>", where <pid> is decimal digits and <rest>
// is empty or one '.' or '-' followed by decimal digits (a time stamp); none for any other name.
std::optional<pid_t> temporary_writer(std::string_view name, std::string_view prefix, std::string_view suffix);

// Whether a temporary of this process is taken too: callers that hold the lock under which this
// process writes them take their own (none is in use); a writer whose other threads write
// temporaries of the same name while it sweeps keeps its own.
enum class OwnTemporaries { removed, kept };

// Whether the writer a temporary names still runs: its process exists and began before the
// temporary was last changed (`changed`, the wall-clock time of its last change). A process that
// began after that took the id of a writer that is gone; one that began within a little while
// before may be the writer and counts as running.
bool temporary_writer_runs(pid_t writer, const struct timespec& changed);

// Removes the entries of `folder` named as above whose writer no longer runs (see above), or is
// this process unless `own` keeps those. A link is removed itself, never followed. Answers how many
// went.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder, std::string_view prefix,
                                         std::string_view suffix, OwnTemporaries own = OwnTemporaries::removed);

}  // namespace quelby::platform
