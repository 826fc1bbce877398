// A status file of /proc (a process's or a thread's: its ids, its signal masks, its memory) is read
// through platform::read_proc_file and its field readers (platform/proc_files.hpp): plain calls, no
// allocation, no lock, so that a forked child beside other threads may read one too, and one piece
// of code decides how a field's line is found and its number read. This test reads every source
// and fails at a line that opens such a file in another way (a stream, a descriptor of its own, a
// helper that reads a whole file), unless listed below with why it stays.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::AllowedPlaces;

const AllowedPlaces allowed = {
    {{"platform/process_facts.cpp", "std::ifstream status(\"/proc/self/status\")"},
     "the count of this process's ids (NSpid), read with a stream in the parent alone; not yet on the "
     "field readers"},
    {{"platform/process_facts.cpp", "std::ifstream status(\"/proc/\" + std::to_string(pid) + \"/status\")"},
     "a process's account (Uid), read with a stream in the parent alone; not yet on the field readers"},
    {{"platform/scheduled_tasks_test.cpp", "slurp(fs::path(\"/proc\") / std::to_string(host) / \"status\")"},
     "the test's look at a task host's ids (NSpid), in the test's own thread"},
    {{"platform/process_test.cpp", "sub own { open(my $f, \"<\", \"/proc/$_[0]/status\") or die;"},
     "a Perl program of a job the test starts, which finds its holder's ids in this namespace (NSpid, NSpgid)"},
    {{"it-helper/realsys_test.cpp", "::open(\"/proc/self/status\", O_RDONLY | O_CLOEXEC)"},
     "a descriptor the test holds so that it may see it not reach a child; nothing is read through it"},
    {{"host/cell/hosted_backup_for_tests.hpp", "std::ifstream status(\"/proc/self/status\")"},
     "the peak memory of a forked run of the test's own code, read with a stream in that child"},
};

// Whether a line names a status file of /proc: "status" as the end of a text, in a path of /proc
// written out or given by a helper that answers a process's folder there (the tests'
// proc_folder_of_own and test_process_in_proc, the platform's proc_path).
bool names_a_proc_status_file(const std::string& code) {
  if (code.find("/status\"") == std::string::npos && code.find("\"status\"") == std::string::npos) return false;
  for (const char* folder : {"/proc", "proc_folder_of_own(", "test_process_in_proc(", "proc_path("})
    if (code.find(folder) != std::string::npos) return true;
  return false;
}

// Whether a line opens a status file of /proc other than through read_proc_file.
bool opens_a_proc_status_file_itself(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  if (!names_a_proc_status_file(code) || code.find("read_proc_file(") != std::string::npos) return false;
  for (const char* opener : {"ifstream", "fstream", "open(", "read(", "slurp(", "read_file(", "read_text("})
    if (code.find(opener) != std::string::npos) return true;
  return false;
}

std::vector<std::size_t> own_reads(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (opens_a_proc_status_file_itself(lines[i])) found.push_back(i + 1);
  return found;
}

TEST(ProcStatusReads, TheReadingFindsAStatusFileOpenedByItsOwnReader) {
  quelby::testing::expect_samples_read(
      own_reads,
      {
          {"a stream, a descriptor, a helper reading a whole file",
           "  std::ifstream status(\"/proc/self/status\");\n"
           "  const int fd = ::open(\"/proc/thread-self/status\", O_RDONLY | O_CLOEXEC);\n"
           "  auto text = slurp(fs::path(\"/proc\") / std::to_string(pid) / \"status\");\n"
           "  std::istringstream s(read(\"/proc/\" + std::to_string(pid) + \"/status\"));\n"
           "  std::istringstream status(read(fs::path(testing::proc_folder_of_own(pid)) / \"status\"));\n"
           "  std::ifstream in(quelby::testing::test_process_in_proc() + \"/status\");\n",
           {1, 2, 3, 4, 5, 6}},
          {"the one reader, a path handed on, another file, a comment",
           "  const std::size_t size = read_proc_file(\"/proc/thread-self/status\", text, sizeof text);\n"
           "  read_proc_file(proc_path(pid, \"status\").text, status, sizeof status);\n"
           "  return \"/proc/self/task/\" + std::to_string(thread) + \"/status\";\n"
           "  std::ifstream stat(\"/proc/self/stat\");\n"
           "  auto answer = supervisor_request(\"GET\", \"/status\");\n"
           "  // never std::ifstream(\"/proc/self/status\") here\n"
           "  read_proc_file((testing::proc_folder_of_own(pid) + \"/status\").c_str(), text, sizeof text);\n"
           "  std::ifstream in(quelby::testing::proc_folder_of_own(pid) + \"/stat\");\n",
           {}},
      });
}

TEST(ProcStatusReads, AStatusFileOfProcIsReadThroughTheOneReader) {
  const auto reading = quelby::testing::read_sources(
      QUELBY_TREE,
      [](const fs::path& relative) {
        return quelby::testing::is_shipped_product_source(relative) || quelby::testing::is_test_source(relative);
      },
      allowed, [](const fs::path&, const std::vector<std::string>& lines) { return own_reads(lines); });
  EXPECT_GT(reading.files, 1000u) << "the tree's sources were not found under " << QUELBY_TREE;
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "read a status file of /proc with platform::read_proc_file and its field readers (platform/proc_files.hpp), "
      "or list the place here with why its reader stays; these open one themselves");
}

}  // namespace
