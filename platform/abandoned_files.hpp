// Temporaries whose writer is gone. Writers that stage a file (or folder) beside its final place
// put their process id in the temporary's name; a writer killed outright cannot remove its own,
// so the next writer of the same place removes those whose process no longer runs. This is the one
// sweep of such temporaries.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::platform {

// The process id in a name "<prefix><pid><start><rest><suffix>", where <pid> is decimal digits,
// <start> is empty or '+' followed by the writer's start in clock ticks after the computer's start
// (see temporary_writer_tag), and <rest> is empty or one '.' or '-' followed by decimal digits (a
// time stamp); none for any other name.
std::optional<pid_t> temporary_writer(std::string_view name, std::string_view prefix, std::string_view suffix);

// The writer a tag names: its process id and, in a tag of this version, its start in clock ticks
// after the computer's start, and the PID namespace whose ids the id is in when that is not the
// machine's first (see temporary_writer_tag).
struct TemporaryWriter {
  pid_t pid = 0;
  std::optional<std::uint64_t> start_ticks;
  std::optional<std::uint64_t> pid_namespace;
  bool operator==(const TemporaryWriter&) const = default;
};

// The writer of a tag that is exactly "<pid>" (an earlier version's bare id, still on disk),
// "<pid>+<ticks>" or "<pid>+<ticks>+<namespace>" (temporary_writer_tag); none for anything else.
// Readers of temporaries' names whose forms hold more than the platform's sweep reads cut out the
// tag and read it here.
std::optional<TemporaryWriter> temporary_writer_of_tag(std::string_view tag);

// The tag naming `writer`: "<pid>+<ticks>", with "+<namespace>" after it when it names one, or
// "<pid>" alone without the start (a namespace without the start has no place in the form). The one
// spelling of the form, which temporary_writer_of_tag reads back; whatever names a writer in a
// temporary's name (this process's own tag, a test's writer) is spelled here.
std::string temporary_writer_tag_of(const TemporaryWriter& writer);

// What a writer puts in its temporaries' names in place of its bare process id: "<pid>+<ticks>",
// the id and the process's start in clock ticks after the computer's start, so that a later process
// that took the id is told from the writer without the wall clock (a step of which would make a live
// writer's temporary look older than its process). Without /proc, where neither the start nor the
// table can be told, "<pid>+0+0": namespace 0, which no reader takes for its own table, so that its
// temporaries are kept rather than judged by an id that may be another table's.
// The id is the one the process table (/proc) gives this process, which every sweeper reading that
// table judges it by; where that table is of a PID namespace of this process's own other than the
// machine's first, the namespace is added ("+<namespace>", its inode number, 0 when it cannot be
// told), since the same id names another process in another namespace. That holds for a table of an
// outer namespace too (a namespace whose /proc was not mounted anew), whose namespace the kernel's
// threads (the machine's) or a process of that table's own namespace shows: its ids are that
// table's, never the machine's unless it is the machine's.
std::string temporary_writer_tag();

// Whether a tag's writer is this process: its id and namespace are the ones this process's own tags
// carry (an id alone names another process in another PID namespace). Never without /proc, where
// this process's bare id cannot be told from the same id of another namespace.
bool temporary_writer_is_this_process(const TemporaryWriter& writer);

// Whether a temporary of this process is taken too: callers that hold the lock under which this
// process writes them take their own (none is in use); a writer whose other threads write
// temporaries of the same name while it sweeps keeps its own.
enum class OwnTemporaries { removed, kept };

// Whether the writer a temporary names still runs: its process exists and, when the name holds the
// writer's start, that process began at that start. A process that began at another took the id of
// a writer that is gone; a name without the start, or a start that cannot be read now, counts as
// running (it may be the writer's).
// A writer whose ids are of another PID namespace than this process's process table cannot be
// judged from here, and counts as running; so does every writer where this process has no /proc
// to read.
bool temporary_writer_runs(pid_t writer, std::optional<std::uint64_t> start_ticks);
bool temporary_writer_runs(const TemporaryWriter& writer);

// Whose entries are taken: any account's, or only those this process's account owns, for a sweep
// in a folder other accounts may make names in (a shared folder on the way to a state): another
// account's entry is none of this account's writers', and is neither removed nor judged, so what it
// puts there costs a look at its owner alone.
enum class TemporaryOwners { any, this_account };

// Whether the entry itself (a link not followed) is this process's account's: its effective uid's,
// or the account's it acts for (platform::current_account_uid). Gone meanwhile counts as not.
bool is_this_accounts_entry(const std::filesystem::path& entry);

// Removes the entries of `folder` named as above whose writer no longer runs (see above), or is
// this process unless `own` keeps those, and that `owners` takes. A link is removed itself, never
// followed. Answers how many went.
std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder, std::string_view prefix,
                                         std::string_view suffix, OwnTemporaries own = OwnTemporaries::removed,
                                         TemporaryOwners owners = TemporaryOwners::any);

}  // namespace quelby::platform
