// Test support: a look at the builds of the held-value search's index, so a test can hold one
// build while it watches what other searches do meanwhile. The function is defined with the index
// (held_secrets.cpp); nothing in the program sets it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quelby::diagnostics {

enum class IndexBuildStep {
  // The calling thread is about to build the index of these texts (what the call throws fails
  // the build).
  building,
  // The calling thread is about to wait for another thread's build of the index of these texts.
  waiting,
};
using IndexBuildWatch = std::function<void(IndexBuildStep, const std::vector<std::string>& texts)>;
// Called on the thread of each step from now on (none: no longer called). Set it while no search runs.
void watch_index_builds_for_tests(IndexBuildWatch watch);

}  // namespace quelby::diagnostics
