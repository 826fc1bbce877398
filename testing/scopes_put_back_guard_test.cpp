// A test's scope over a process-wide setting (a limit, a catalog, a handler, the working folder)
// takes what it found when it began and puts that back when it ends. Scopes of one setting that end
// out of the order they began (one kept by a thread of the test, one in an optional) then put back
// a value of another scope's, which outlives them all and reaches the next test of the program. So
// a scope either keeps track of every scope still held (testing/look_limits.hpp), or is one that
// tests only nest, each listed below with why. This test reads every test source and fails at any
// other destructor that puts back what its scope found.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::AllowedPlaces;

// The names a scope keeps what it found under, for its destructor to put back.
const std::vector<std::string> found_names = {"earlier_", "before_", "previous_", "held_", "found_before", "old_",
                                              "saved_", "prior_", "original_"};

// Whether `code` begins a destructor's definition ("~Name() {", or its body on the lines after).
bool begins_destructor(const std::string& code) {
  const auto tilde = code.find('~');
  if (tilde == std::string::npos) return false;
  const auto open = code.find("()", tilde);
  if (open == std::string::npos || open == tilde + 1) return false;
  for (std::size_t at = tilde + 1; at < open; ++at)
    if (!std::isalnum(static_cast<unsigned char>(code[at])) && code[at] != '_') return false;
  return code.find(';', open) == std::string::npos || code.find('{', open) != std::string::npos;
}

// The lines (from 1) of the destructors whose body puts back something found.
std::vector<std::size_t> destructors_putting_back(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string first = quelby::testing::code_outside_texts(lines[n]);
    if (!begins_destructor(first)) continue;
    int depth = 0;
    bool opened = false;
    bool puts_back = false;
    for (std::size_t at = n; at < lines.size() && at <= n + 20; ++at) {
      const std::string code = quelby::testing::code_outside_texts(lines[at]);
      for (const auto& name : found_names)
        if (quelby::testing::has_word(code, name)) puts_back = true;
      for (const char c : code) {
        if (c == '{') ++depth, opened = true;
        if (c == '}') --depth;
      }
      if (opened && depth <= 0) break;
    }
    if (opened && puts_back) found.push_back(n + 1);
  }
  return found;
}

TEST(ScopesPutBack, TheReadingFindsEveryDestructorThatPutsBackWhatItsScopeFound) {
  using Case = quelby::testing::LinesSample;
  quelby::testing::expect_samples_read(destructors_putting_back, {
      Case{"on its line or the lines after",
           "  ~ScopedCatalog() { restore_native_catalog_for_testing(earlier_); }\n"
           "  ~Handler() {\n"
           "    if (installed_) ::sigaction(signal_, &before_, nullptr);\n"
           "  }\n"
           "  ~Language() { restore(std::move(held_)); }\n",
           {1, 2, 5}},
      Case{"a destructor that ends what it holds, a declaration, a comment",
           "  ~KillsAtExit() { kill_now(); }\n"
           "  ~Scope();\n"
           "  // ~Scope() { put(earlier_); }\n",
           {}},
  });
}

const AllowedPlaces allowed = {
    {{"testing/kill_at_rename/kill_checks.cpp", "KillChildrenRun::~KillChildrenRun()"},
     "a fixture's member that says how its kill children run for its test's whole body; nested only"},
    {{"testing/pipe_names_around_an_end.cpp", "PipeNamesAroundAnEnd::~PipeNamesAroundAnEnd()"},
     "closes the pipe it holds (held_) and removes its names: it puts back no setting"},
    {{"testing/scoped_umask.hpp", "~ScopedUmask()"},
     "the process's umask, put for a test's body and taken back before it returns; nested only"},
    {{"testing/machine_root_fixture.cpp", "ScopedEnv::~ScopedEnv()"},
     "a variable of the environment a fixture or a test's body puts for its test; nested only"},
    {{"testing/look_limits.hpp", "~LookLimitScope()"},
     "keeps every scope still held: ended in any order, it leaves the latest one held, or what the first found"},
    {{"testing/scoped_signal_handler.hpp", "~ScopedSignalHandler()"},
     "a handler a test's own body puts for its calls and takes back before it returns; nested only"},
    {{"testing/shown_language.hpp", "~KeptShownLanguage()"},
     "a fixture's member: one a test, begun and ended with the test's body"},
    {{"testing/shown_language.hpp", "~ScopedCatalog()"},
     "a catalog a test's body puts for its calls; nested only, never kept by a thread"},
    {{"testing/trusted_authority.hpp", "~ScopedTrustedAuthority()"},
     "the fake servers' authority a fixture trusts for its test; nested only"},
    {{"testing/working_folder.hpp", "~ScopedWorkingFolder()"},
     "a test's working folder, which is one for the whole process: nested only, never kept by a thread"},
    {{"testing/x_flood.hpp", "~XFlood()"},
     "Xlib's error handler, put by one flood at a time for the test that floods its display"},
};

TEST(ScopesPutBack, EveryScopeThatPutsBackWhatItFoundIsListedWithWhyItsEndsKeepOrder) {
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, destructors_putting_back, allowed,
      "a scope that puts back at its end the process-wide value it found: scopes of one setting ended out of the "
      "order they began (one kept by a thread or in an optional) leave another scope's value behind for the next "
      "test; keep every scope still held as testing/look_limits.hpp does, or list the place here with why its "
      "scopes only nest");
}

}  // namespace
