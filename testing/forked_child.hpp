// Work done in a forked child that first changes something about itself (its account, its view of
// the files, what the kernel lets it do) and must not change the test process.
#pragma once

#include <chrono>
#include <functional>

#include "testing/eventually.hpp"

#include "testing/test_fork.hpp"

namespace quelby::testing {

// The exit code of a child whose `prepare` failed.
inline constexpr int prepare_failed = 90;

// Runs `prepare`, then `work`, in a forked child and returns the child's exit code (`work`'s
// answer); `prepare_failed` when `prepare` failed, 91 when there was no child, 92 when it could not
// be waited for, 128 + the signal when one ended it. `runs` says what the child runs (see
// testing/test_fork.hpp): a child of the test's code is forked only while no other thread runs.
int run_in_forked_child(const std::function<bool()>& prepare, const std::function<int()>& work,
                        ChildRuns runs = ChildRuns::test_code);

// The answer of run_in_forked_child_until for a child it had to end.
inline constexpr int child_did_not_end = 93;

// As run_in_forked_child, for work that may hang (a start that never answers): the child leads a
// process group of its own, and once `given_up` says so (asked as the child is waited for) or
// `limit` has passed without its end, every process of that group (the child, and what it started
// that kept the group) is killed and the answer is `child_did_not_end`.
int run_in_forked_child_until(const std::function<bool()>& prepare, const std::function<int()>& work,
                              const std::function<bool()>& given_up,
                              std::chrono::milliseconds limit = eventually_limit);

// Whether this machine lets a child do `prepare` at all (a private mount namespace, leaving the
// control groups, a seccomp filter): tried in a forked child that then ends, so the test process is
// unchanged. A test whose precondition the machine cannot give asks this first and skips, naming the
// precondition; a `prepare` that fails after this said yes is then a real failure of the test.
bool machine_can(const std::function<bool()>& prepare, ChildRuns runs = ChildRuns::test_code);

// A mount namespace of the child's own whose mounts reach nobody else. False where the machine gives
// none: no right to unshare, or the root is not a mount point (a plain chroot, some containers).
bool private_mount_namespace();

// Why a test that needs `private_mount_namespace` was skipped.
inline constexpr const char* no_private_mount_namespace =
    "this machine gives no private mount namespace (no right to make one, or its root is not a mount point, as "
    "in a plain chroot)";

}  // namespace quelby::testing
