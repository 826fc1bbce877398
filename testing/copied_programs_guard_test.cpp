// A program of the sanitizer build is a few hundred megabytes, and tests run side by side on a disk
// CI's machines share: a test that copied the service host into a new folder at each case of a walk
// held gigabytes at once and filled the disk under the tests beside it, which then failed writing
// their own few bytes. A test puts a built program in place by a hard link
// (service::test::place_program), or copies it once and removes what a case is done with before the
// next. This guard reads the tree's test code and fails on a copy of a built program (a path the
// build hands the tests) that is not on the commented list below, each with why it does not pile up.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const quelby::testing::AllowedPlaces allowed = {
    {{"host/update/update_runner_test.cpp", "fs::copy_file(QUELBY_HOST_PROGRAM, last_copy_);"},
     "the runner's copy of the run a test prepares: the copy of the run it prepared before is removed first, so a "
     "walk holds one"},
    {{"host/update/update_runner_test.cpp",
      "fs::copy_file(QUELBY_HOST_PROGRAM, paths_.install_dir / \"Quelby Host.exe\", fs::copy_options::overwrite_existing);"},
     "the installed program of one test, once (the runner reads it as its own file, not the build's)"},
    {{"host/update/update_runner_test.cpp", "fs::copy_file(QUELBY_HOST_PROGRAM, copy, fs::copy_options::overwrite_existing);"},
     "put back over the name of the runner's copy the run held, which the giving up removed: no second copy"},
    {{"sorvaned/cmd/service_test.cpp", "fs::copy_file(SORVANED_PATH, program_);"},
     "once per test, into the root its end removes (tens of megabytes under the sanitizers)"},
};

// The lines (from 1) that copy a built program: a copy whose source is a path the build defines
// for the tests (a name in capitals ending in _PROGRAM or _PATH), the call's arguments on its line
// or the next.
std::vector<std::size_t> copies_of_built_programs(const std::vector<std::string>& lines) {
  static const std::regex copy(
      R"re(\bcopy(_file(_new)?)?\s*\(\s*((std::)?(filesystem|fs)::path\s*\(\s*)?[A-Z][A-Z0-9_]*(_PROGRAM|_PATH)\b)re");
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string here = quelby::testing::code_outside_texts(lines[n]);
    if (here.find("copy") == std::string::npos) continue;
    const std::string joined =
        here + " " + (n + 1 < lines.size() ? quelby::testing::code_outside_texts(lines[n + 1]) : std::string());
    std::smatch match;
    if (std::regex_search(joined, match, copy) && static_cast<std::size_t>(match.position(0)) < here.size())
      found.push_back(n + 1);
  }
  return found;
}

TEST(CopiedPrograms, TheFormsAreFound) {
  quelby::testing::expect_samples_read(copies_of_built_programs, {
      {"a copy of the service host at each case",
       "  for (const auto& c : cases) {\n"
       "    fs::copy_file(QUELBY_HOST_PROGRAM, run_folder(c) / \"runner.exe\");\n"
       "  }\n",
       {2}},
      {"a copy whose arguments are on the next line",
       "    std::filesystem::copy_file(\n"
       "        QUELBY_FAKE_DAEMON_PROGRAM, to, fs::copy_options::overwrite_existing);\n",
       {1}},
      {"a copy through the platform's own call, of a path made of the name",
       "  auto copied = platform::copy_file_new(fs::path(SORVANED_PATH), at, 0700);\n",
       {1}},
      {"a link in place of a copy",
       "  service::test::place_program(QUELBY_HOST_PROGRAM, exe_);\n"
       "  fs::create_hard_link(QUELBY_HOST_PROGRAM, at);\n",
       {}},
      {"a copy of a file the test wrote",
       "  fs::copy_file(copy, runner_copy);\n",
       {}},
      {"a copy named in a message or a comment",
       "  ADD_FAILURE() << \"fs::copy_file(QUELBY_HOST_PROGRAM, at) failed\";\n"
       "  // fs::copy_file(QUELBY_HOST_PROGRAM, at) would cost a copy per case\n",
       {}},
  });
}

TEST(CopiedPrograms, NoTestCopiesABuiltProgramUnlisted) {
  quelby::testing::expect_every_test_code_place_listed(
      QUELBY_TREE, allowed,
      [](const std::filesystem::path&, const std::vector<std::string>& lines) { return copies_of_built_programs(lines); },
      "a test puts a built program in place with service::test::place_program (a hard link), or copies it once and "
      "removes the copy a case is done with before the next; list a copy here only with why it does not pile up");
}

}  // namespace
