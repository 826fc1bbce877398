// What the tests of the peer connection reach beside its header: the release on the clock's thread
// with a bound of the test's own, so that a release past its bound is tried without its 20 s wait.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

namespace quelby::publisher {

// let_go_on_the_clock_thread with `bound` in place of its own.
void let_go_on_the_clock_thread_within(std::vector<void*> objects, std::shared_ptr<const void> keep,
                                       std::chrono::milliseconds bound);

}  // namespace quelby::publisher
