// Reads of what /proc shows that another party can make as large as it likes: the machine's
// tables (every socket of the machine in /proc/net, every mount of this view in mountinfo) and the
// descriptor folder of another process. Each read is bounded in bytes or entries and in time, and a
// read cut short by either says so: its caller answers "not known", never "nothing there" nor
// "found", since what was not read may hold the very line or descriptor looked for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelby::platform {

using ProcLookDeadline = std::chrono::steady_clock::time_point;

// The bytes of one table read: about 28,000 IPv4 sockets of /proc/net/tcp (150 bytes a line), or
// 20,000 mounts. A machine past it answers its lookups as not known where the kernel's own socket
// lookups are missing.
inline constexpr std::size_t proc_table_byte_cap = std::size_t{4} << 20;
// The descriptors of one process looked through for a socket: a service holds a few hundred.
inline constexpr std::size_t proc_descriptor_walk_cap = 8192;
// The time a look at the machine's tables is given when its caller names no deadline of its own:
// room for a kernel that never answers its socket lookups (2 s) and for the tables then read.
inline constexpr std::chrono::seconds proc_look_limit{4};

// The limit a look of this program's own with the fixed limit `fixed` is given: `fixed` itself,
// unless a test holds a limit for every such look (testing/look_limits.hpp). A test that calls
// a look needing only that it ends sooner or later holds a wide one, so that a machine starved by
// other work still finishes reading within it; the program's bounds are never changed otherwise.
std::chrono::steady_clock::duration look_limit(std::chrono::steady_clock::duration fixed);
// Now plus look_limit(proc_look_limit): the deadline of a look whose caller names none.
ProcLookDeadline proc_look_deadline();

// Puts the limit every fixed-bound look is given (none: each its own; at least a tick of the clock,
// at most a year) and answers the one held before. Only the scope of testing/look_limits.hpp calls it, putting back what it found.
std::optional<std::chrono::steady_clock::duration> hold_look_limit_for_testing(
    std::optional<std::chrono::steady_clock::duration> limit);

// The text of the table at `path` up to `cap` bytes; `whole` when it was read to its end within
// the cap and before `deadline`. A table that could not be opened or failed part way is not whole.
struct ProcTableText {
  std::string text;
  bool whole = false;
};
ProcTableText read_proc_table(const char* path, ProcLookDeadline deadline, std::size_t cap = proc_table_byte_cap);

// Each complete line of `table` (its last line counts only when the table was read whole: a line
// cut at the cap is no line the kernel wrote).
void for_each_table_line(const ProcTableText& table, const std::function<void(std::string_view)>& visit);

// How a walk of a process's descriptors ended: every one seen, stopped by its visitor, or cut short
// (past its cap or its deadline, or the folder failed part way): then nothing is known of the rest.
enum class DescriptorWalk { whole, stopped, cut_short };

// Visits the link text of each descriptor of the process `shown` (its id as /proc shows it) until
// `visit` answers true. A process that is gone holds nothing (whole); a folder that cannot be read
// for another cause is cut short. Whole only when a second listing saw the same numbers and links:
// a table that changed under the walk (a descriptor moved to a number the listing had passed) may
// hide one that was open all along, so a walk begun again as often as that is cut short. Where the
// kernel counts a process's descriptors, a listing of fewer than it counted before and after is
// such a change too (a descriptor moving back and forth leaves two listings that missed it alike).
// `visit` may see a descriptor again in a walk begun again.
DescriptorWalk walk_process_descriptors(pid_t shown, const std::function<bool(std::string_view)>& visit,
                                        ProcLookDeadline deadline, std::size_t cap = proc_descriptor_walk_cap);

}  // namespace quelby::platform
