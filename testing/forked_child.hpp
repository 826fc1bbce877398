// Work done in a forked child that first changes something about itself (its account, its view of
// the files, what the kernel lets it do) and must not change the test process.
#pragma once

#include <functional>

namespace quelby::testing {

// Runs `prepare`, then `work`, in a forked child and returns the child's exit code (`work`'s
// answer); 90 when `prepare` failed, 91 when there was no child, 92 when it could not be waited
// for, 128 + the signal when one ended it.
int run_in_forked_child(const std::function<bool()>& prepare, const std::function<int()>& work);

}  // namespace quelby::testing
