// What a test makes under /tmp outlives it unless something removes it: a lock file left by every
// run, a folder a failed test never removed, an X server's files after it was killed. A test keeps
// what it makes in its own machine root (removed with it), in the build folder, or claims a name
// with testing/machine_claim.hpp, which leaves nothing. This test reads every test source and fails
// on a path under /tmp written in the code that the list below does not name with what removes it
// (or why nothing is made there).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// The paths under /tmp the tests name, each with what removes what is made there.
const quelby::testing::AllowedPlaces allowed = {
    // Texts only: nothing is made at them.
    {{"platform/process_test.cpp", "std::string(\"/tmp\")"}, "a PATH entry given as a text; nothing is made"},
    {{"platform/x11_connection_test.cpp", "std::string(1, '\\0') + \"/tmp/.X11-unix/X\""},
     "an abstract socket's name, which is no file"},
    {{"publisher/x11_files_test.cpp", "\"/tmp/plain.txt\""}, "a path written as a link; nothing is made"},
    {{"publisher/x11_clipboard_test.cpp", "\"/tmp/.X11-unix/X"}, "display names and the socket paths they name"},
    {{"publisher/x11_clipboard_test.cpp", "\"/tmp/launch/org.x:0\""}, "a display name read as a path"},
    {{"consent-prompt/consent_program_test.cpp", "\"/tmp/.X11-unix/X\" + display.substr(1)"},
     "the socket of the test's own display, looked at; the display's fixture removes it"},
    {{"testing/private_display_test.cpp", "\"/tmp/.X11-unix/X\" + number"}, "the socket of a display, looked at"},
    {{"platform/process_facts_test.cpp", "\"/tmp/quelby-set-uid-XXXXXX\""},
     "a folder of its own (mkdtemp) holding a shell set-uid to an id no account uses, which the test's scope "
     "removes however the test ends"},
    {{"testing/private_display_test.cpp", "create_directories(\"/tmp/.X11-unix\")"},
     "the folder of every X server's socket, which the system keeps"},
    {{"testing/private_display_test.cpp", "\"/tmp/.X\" + std::to_string(number) + \"-lock\""},
     "a killed server's lock file, made and removed by the test"},
    {{"testing/private_display_test.cpp", "\"/tmp/.X11-unix/X\" + std::to_string(number)"},
     "a killed server's socket, made and removed by the test"},
    {{"host/common/small_helpers_test.cpp", "fs::path(\"/tmp\")"}, "a name read, never made"},
    {{"host/shell/command_router_test.cpp", ""}, "paths a file dialog answers, as texts"},
    {{"host/shell/single_instance_test.cpp", "\"/tmp/w\""}, "a working folder passed on as a text"},
    {{"host/foundation/saved_form_test.cpp", "\"/tmp\""}, "a value of a saved form"},
    {{"host/diagnostics/delivery_test.cpp", "\"/tmp/\\xFF\""}, "a home folder that is no text, never made"},
    {{"testing/reserved_port_test.cpp", "directory_iterator(\"/tmp\")"}, "looks for what a claim would have left"},
    // Folders made with mkdtemp and removed whole at the test's end.
    {{"platform/process_test.cpp", "\"/tmp/quelby-find-on-path-XXXXXX\""}, "removed whole at the test's end"},
    {{"platform/store_attack3_test.cpp", "\"/tmp/quelby-coarse-XXXXXX\""},
     "a disk image and its mount point, removed whole at the test's end (the disk is mounted only in its "
     "child's own mount namespace, gone with that child)"},
    {{"publisher/x11_clipboard_test.cpp", "\"/tmp/x11-dial-test-XXXXXX\""}, "removed whole at the test's end"},
    {{"publisher/x11_source_test.cpp", "\"/tmp/x11-source-test-XXXXXX\""}, "removed whole at the test's end"},
    {{"testing/file_faults/file_faults_test.cpp", "\"/tmp/file-faults-XXXXXX\""}, "removed whole by the fixture"},
    // The X server's own lock file and socket: made by the server, removed by it when it ends, and
    // by the fixture after one it had to kill.
    {{"testing/private_display.hpp", "\"/tmp/.X11-unix/X\""}, "removed by the server, or after it was killed"},
    {{"testing/private_display.hpp", "\"/tmp/.X\" +"}, "removed by the server, or after it was killed"},
    {{"testing/x_turn_counter.hpp", "\"/tmp/.X11-unix/X\""}, "its own listener's socket, removed when it ends"},
    {{"testing/display_stand_in.hpp", "\"/tmp/.X11-unix/X\""},
     "its own listener's socket, removed when it ends (and the served display's socket, only dialled)"},
    {{"testing/display_stand_in.hpp", "\"/tmp/.X\" +"}, "the lock file of its display number, removed when it ends"},
    {{"testing/x_turn_counter.hpp", "\"/tmp/.X\" +"}, "the lock file of its display number, removed when it ends"},
    {{"testing/tmp_files_guard_test.cpp", ""}, "the reading's own samples (any line)"},
    // The temporary folder named otherwise than as "/tmp".
    {{"testing/tmp_entries.hpp", ""}, "the check of what each test leaves there: it reads the folder, makes nothing"},
    {{"testing/tmp_entries_test.cpp", ""},
     "the check's own test: names it reads, and the sample runs' entries, which it removes"},
    {{"testing/machine_root_fixture.cpp", "fs::temp_directory_path() / (prefix + \"-XXXXXX\")"},
     "every folder made here is noted to the check of each test's leftovers, which fails a test that keeps it"},
    {{"testing/fired_log.hpp", "tmp_folder() / (kind +"}, "a fault's log folder, removed whole when the fault ends"},
    {{"testing/private_display.hpp", "tmp_folder() / (\"quelby-display-home.\""},
     "removed whole once the processes it was handed to have ended"},
    {{"testing/browser_tmp.hpp", "{\"TMPDIR\", tmp.string()}"}, "a browser's temporary folder inside the test's own"},
    {{"testing/owner_acts_guard_test.cpp", "temp_directory_path() / (\"owner-acts-\""},
     "a sample file, removed as soon as it was read"},
    {{"testing/abandoned_sweeps_guard_test.cpp", "temp_directory_path() / (\"abandoned-sweeps-reading-\""},
     "a sample folder, removed whole as soon as it was read"},
    {{"testing/file_faults/file_faults_test.cpp", "const fs::path tmp = quelby::testing::tmp_folder();"},
     "looks for what a late child left there, and removes it"},
    {{"testing/kept_removals_guard_test.cpp", "temp_directory_path() / (\"kept-removals-\""},
     "a planted tree, removed whole as soon as it was read"},
};

// Whether a line's code writes a path under /tmp (a text that starts with it), or names the
// temporary folder another way: the standard library's, TMPDIR, or the test helpers' tmp_folder().
bool names_a_path_under_tmp(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  for (std::size_t at = code.find("\"/tmp"); at != std::string::npos; at = code.find("\"/tmp", at + 1)) {
    const std::size_t after = at + 5;
    if (after >= code.size() || code[after] == '/' || code[after] == '"') return true;
  }
  if (code.find("temp_directory_path(") != std::string::npos || code.find("\"TMPDIR\"") != std::string::npos)
    return true;
  // The helper's own name, called (not a longer name that ends in it, as tmp_folder_of).
  for (std::size_t at = code.find("tmp_folder("); at != std::string::npos; at = code.find("tmp_folder(", at + 1)) {
    const char before = at == 0 ? ' ' : code[at - 1];
    if (!std::isalnum(static_cast<unsigned char>(before)) && before != '_') return true;
  }
  return false;
}

TEST(TmpFiles, TheReadingFindsAPathUnderTmpWrittenInTheCode) {
  for (const char* line : {R"(  const int fd = ::open("/tmp/quelby-test-account-1.lock", O_CREAT);)",
                           R"(  const fs::path folder = fs::path("/tmp") / "quelby-run";)",
                           R"(  char folder[] = "/tmp/quelby-x.XXXXXX";)",
                           R"(  const auto root = fs::temp_directory_path();)",
                           R"(  std::string pattern = (std::filesystem::temp_directory_path() / "x-XXXXXX").string();)",
                           R"(  const char* tmp = std::getenv("TMPDIR");)",
                           R"(  const fs::path log = quelby::testing::tmp_folder() / "viewer.log";)"})
    EXPECT_TRUE(names_a_path_under_tmp(line)) << line;
  for (const char* line : {R"(  // made under "/tmp/quelby-x" before)", R"(  // under temp_directory_path() as before)",
                           R"(  EXPECT_EQ(text, "/tmpfs");)", R"(  const auto tmp = root() / "tmp";)",
                           R"(  const fs::path folder = tmp_folder_of(root());)"})
    EXPECT_FALSE(names_a_path_under_tmp(line)) << line;
}

// Whether a line's code makes a name of the kinds the check of each test's leftovers judges by name
// ("quelby-…", "file-fault-…", "kill-fault-…") under the temporary folder from the bare process id:
// an id the system hands again to a later program, whose entry that program's check would then pin
// on its own test. Such names hold the writer tag (testing::tmp_name_tag) instead.
bool names_a_tmp_entry_by_the_bare_id(const std::string& line) {
  if (!names_a_path_under_tmp(line)) return false;
  const std::string code = quelby::testing::code_of(line);
  const bool of_the_kinds = code.find("\"quelby-") != std::string::npos ||
                            code.find("\"file-fault-") != std::string::npos ||
                            code.find("\"kill-fault-") != std::string::npos || code.find("(kind +") != std::string::npos;
  return of_the_kinds && (code.find("getpid()") != std::string::npos ||
                          code.find("current_process_id()") != std::string::npos);
}

TEST(TmpFiles, TheReadingFindsANameMadeFromTheBareProcessId) {
  for (const char* line :
       {R"(  std::string folder = (tmp_folder() / ("quelby-display-home." + std::to_string(::getpid()) + ".XXXXXX")).string();)",
        R"(  auto p = (tmp_folder() / (kind + "-" + std::to_string(::getpid()) + "-0.XXXXXX"));)",
        R"(  const auto log = fs::temp_directory_path() / ("file-fault-fired-" + std::to_string(current_process_id()));)"})
    EXPECT_TRUE(names_a_tmp_entry_by_the_bare_id(line)) << line;
  for (const char* line :
       {R"(  std::string folder = (tmp_folder() / ("quelby-display-home." + tmp_name_tag() + ".XXXXXX")).string();)",
        R"(  const fs::path file = fs::temp_directory_path() / ("owner-acts-" + std::to_string(::getpid()) + ".cpp");)",
        R"(  const auto name = "quelby-run-" + std::to_string(::getpid());)"})
    EXPECT_FALSE(names_a_tmp_entry_by_the_bare_id(line)) << line;
}

TEST(TmpFiles, NoEntryTheCheckJudgesByNameIsNamedByTheBareProcessId) {
  quelby::testing::expect_every_test_line_listed(
      QUELBY_TREE, names_a_tmp_entry_by_the_bare_id, {{{"testing/tmp_files_guard_test.cpp", ""}, "the reading's own samples"}},
      "a name of the project's kinds in the temporary folder holds the writer tag (testing::tmp_name_tag: the "
      "process's id and its start), never the bare id, which a later program is handed; these hold the bare id");
}

TEST(TmpFiles, EveryPathUnderTmpATestWritesIsListedWithWhatRemovesIt) {
  quelby::testing::expect_every_test_line_listed(
      QUELBY_TREE, names_a_path_under_tmp, allowed,
      "what a test makes under /tmp stays after the suite unless something removes it: keep it in the test's "
      "machine root or the build folder, claim a name with testing::MachineClaim, or list it here with what "
      "removes it; these name a path under /tmp");
}

}  // namespace
