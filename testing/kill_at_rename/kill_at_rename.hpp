// A crash at a chosen step of a long operation: the process that links this (or loads it with
// LD_PRELOAD) is killed outright at the Nth rename whose new name holds a given text, right
// before that rename happens. Atomic writes end in a rename, so "the Nth rename" names each
// step boundary of the operations that tests kill.
//
// The C library's rename entries live in testing/file_faults/file_faults.cpp, which fails disk
// steps on demand; both come in one library (and one preload), so either is linked the same way.
#pragma once

#include <functional>
#include <string>

namespace quelby::testing {

// The variable a preloaded copy reads: "<N>:<text>", e.g. "2:state.json".
inline constexpr const char* kill_at_rename_env = "QUELBY_KILL_AT_RENAME";

// Arms the process (usually a forked child): the `nth` rename (from 1) whose new name contains
// `text` kills it with SIGKILL before it renames.
void arm_kill_at_rename(int nth, std::string text);

// Runs `work` in a forked child armed as above; true when the child was killed at that rename,
// false when it ran through (or ended any other way).
bool run_killed_at_rename(int nth, std::string text, const std::function<void()>& work);

// Called by the rename entries before each rename: kills the process when this is the armed one.
void kill_if_armed_at_rename(const char* new_name);

// The same at the Nth removal of a name (unlink, unlinkat, rmdir, remove) whose path holds `text`,
// right before it is removed; armed in this process only (a forked child), never from the
// environment.
void arm_kill_at_removal(int nth, std::string text);
bool run_killed_at_removal(int nth, std::string text, const std::function<void()>& work);
// Called by the removal entries with the removed path, when a kill at a removal is armed.
bool kill_at_removal_armed();
void kill_if_armed_at_removal(const char* path);

}  // namespace quelby::testing
