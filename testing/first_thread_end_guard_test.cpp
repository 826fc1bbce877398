// A process may end its first thread (pthread_exit from main) while its other threads run on. /proc
// then shows it as a zombie, and its own program and working-folder links cannot be read. So a
// zombie state read of /proc tells that a process has ended in one function alone (which counts its
// threads), and a process's program or working folder is read by one reader alone (which reads them
// through a thread that runs when the process's own cannot be read). The guard fails on a new place
// that reads either by itself, and on a listed one that no longer does. What those functions do is
// checked by the process and update tests (ProcessTest.AJobEndsItsProgramWhoseFirstThreadEnded,
// Closers/ProcessWhoseFirstThreadEndedTest). This test reads the sources.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// Whether code compares a character with the zombie letter.
bool compares_with_z(const std::string& code) {
  for (const char* form : {"== 'Z'", "!= 'Z'", "'Z' ==", "'Z' !=", "case 'Z'", "== \"Z\"", "!= \"Z\""})
    if (code.find(form) != std::string::npos) return true;
  return false;
}

// Whether code reads a link of a process in /proc to its program or working folder (this process's
// own, through /proc/self, is no other process's and cannot end before the reader).
bool reads_a_process_link(const std::string& code) {
  std::string rest = code;
  for (const std::string own : {"/proc/self/exe", "/proc/self/cwd"})
    for (auto at = rest.find(own); at != std::string::npos; at = rest.find(own)) rest.erase(at, own.size());
  const bool reads_link = rest.find("readlink(") != std::string::npos || rest.find("read_symlink(") != std::string::npos;
  bool names_one = false;
  for (const char* leaf : {"\"exe\"", "/exe\"", "\"cwd\"", "/cwd\""}) names_one = names_one || rest.find(leaf) != std::string::npos;
  return reads_link && names_one;
}

// Every function that compares a character with 'Z', with why.
const std::map<std::string, std::string> z_comparers = {
    {"platform/proc_files.cpp:thread_ended",
     "the one reading of a thread's zombie state; a process has ended only when thread_group_ended says so"},
    {"host/diagnostics/redaction.cpp:line_prefix_length", "the zone letter of a time stamp in a log line"},
    {"host/diagnostics/report_probes.cpp:is_date_suffix", "the zone letter of a time stamp in a file name"},
    {"sorvaned/internal/records.cpp:parse_zoned_time", "the zone letter of a time in a record"},
};

// Every function that reads a process's program or working-folder link itself, with why.
const std::map<std::string, std::string> link_readers = {
    {"platform/service_manager.cpp:served_by_service_host",
     "whether the peer of a service's control line runs the service host: the host is this system's own "
     "program, which never ends its first thread before the others; left to the service manager's owner"},
    {"platform/scheduled_tasks.cpp:is_instance_host",
     "whether the pid a task host named runs the task host program: that host is this system's own, which "
     "never ends its first thread before the others"},
};

void expect_listed(const std::map<std::string, std::string>& listed, const std::set<std::string>& found,
                   const std::string& what) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, listed,
      " " + what +
          " by itself; use thread_group_ended / read_process_link (platform/proc_files.hpp), or list it here with why "
          "a process whose first thread ended is told right",
      " is listed but no longer " + what));
}

TEST(FirstThreadEnd, TheFormsAreFound) {
  EXPECT_TRUE(compares_with_z("    if (!stat || stat->state != 'Z') continue;"));
  EXPECT_TRUE(compares_with_z("  return stat && stat->state != 'Z' && stat->state != 'X';"));
  EXPECT_FALSE(compares_with_z("    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';"));
  EXPECT_TRUE(reads_a_process_link("  auto exe = fs::read_symlink(\"/proc/\" + std::to_string(pid) + \"/exe\", ec);"));
  EXPECT_TRUE(reads_a_process_link("  ::readlink(proc_path(pid, \"cwd\").text, program, sizeof program);"));
  EXPECT_FALSE(reads_a_process_link("  fs::path exe = fs::read_symlink(\"/proc/self/exe\", ec);"));
  EXPECT_FALSE(reads_a_process_link("  read_process_link(pid, \"exe\", program, sizeof program);"));
}

TEST(FirstThreadEnd, ZombieStateIsReadInTheOneFunction) {
  const auto found = quelby::testing::shipped_functions_that(QUELBY_TREE, compares_with_z);
  EXPECT_GE(found.size(), 1u) << "the guard found no source to read";
  expect_listed(z_comparers, found, "compares a state with the zombie letter");
}

TEST(FirstThreadEnd, ProgramAndFolderLinksAreReadByTheOneReader) {
  expect_listed(link_readers, quelby::testing::shipped_functions_that(QUELBY_TREE, reads_a_process_link),
                "reads a process's program or working-folder link");
}

}  // namespace
