// Whether a judged change of a store's file that failed lost to another writer, or is a failure of
// its own that the caller answers with its cause.
#pragma once

#include <filesystem>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace quelby::platform {

// What a name left empty after a failed judged change of the file read says: for a write over the
// file or a set-aside of it, that another writer removed it meanwhile; for a removal, nothing of the
// kind, as a removal that took the file off its name and could not put it back (a failing disk)
// leaves the name empty itself.
enum class EmptyName { removed_by_another, left_by_this_change };

// Whether a judged write, removal or set-aside of the very file `judged` read at `path` that failed
// (`failed`) lost to another writer. Those calls answer such a loss as sharing_violation, but so does
// a disk that refuses a name held open (EBUSY), and that is nobody's change: so the name is looked at
// again, and only a name that now holds another file than the one read (or none, as `empty` says) is
// a loss, for the caller to read again. Anything else is the failure itself, to be answered with its
// own cause; a look that fails is one too.
bool lost_to_another_process(const OsError& failed, const std::filesystem::path& path, const JudgedFile& judged,
                             EmptyName empty);

}  // namespace quelby::platform
