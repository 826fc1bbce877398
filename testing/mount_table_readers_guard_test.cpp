// The table of mounts of this process's view grows with what others mount: another namespace's
// stacked mounts, a container runtime's, a user's FUSE mounts. Past the cap it is read within, the
// part read says nothing of the rest, so a reader that answers "none" from it (no control-group
// hierarchy, no mount below a folder, /proc hides nothing) answers from what it did not read. This
// test reads the shipped sources and fails on a reader of the table not named below with what it
// answers past the cap.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::AllowedPlaces;

// Names the table of mounts (mountinfo, mounts, mtab), the C library's readers of it, the kernel's
// calls that list mounts, or the one reader of the whole table in the process code.
bool reads_the_mount_table(const std::string& line) {
  if (line.find("mount") == std::string::npos && line.find("mnt") == std::string::npos &&
      line.find("mtab") == std::string::npos)
    return false;
  static const std::regex reader(
      R"re(mountinfo|/mounts\b|"mounts"|\bmtab\b|\b(setmntent|getmntent|getmntent_r)\s*\(|SYS_(listmount|statmount)\b|\bread_mount_table\s*\()re");
  return std::regex_search(quelby::testing::code_of(line), reader);
}

const AllowedPlaces allowed = {
    {{"platform/process.cpp", "std::optional<std::string> read_mount_table() {"},
     "read_mount_table: the table for the looks below that need it whole; none when it was not read whole"},
    {{"platform/process.cpp", "ProcTableText table = read_proc_table(\"/proc/self/mountinfo\""},
     "read_mount_table's read (above), within the table cap and the look's deadline"},
    {{"platform/process.cpp", "const ProcTableText mounts = read_proc_table(\"/proc/self/mountinfo\""},
     "own_cgroup_folder: the first unified hierarchy the table names, so one named in the part read is what the "
     "whole table gives; where the part read names none, not told: make_job_cgroup then holds the job's programs "
     "as their subreaper without a group and sweeps none, and leave_job_control_groups fails"},
    {{"platform/process.cpp", "const std::optional<std::string> mounts = read_mount_table();"},
     "proc_lists_every_process: the last /proc mount decides, so a table not read whole answers false; "
     "count_pid_namespaces then counts nothing and no group named in another namespace is judged gone"},
    {{"platform/process.cpp", "const auto mounts = read_mount_table();"},
     "proc_hides_processes: the last /proc mount decides, so a table not read whole answers that it may hide; "
     "process_alive, which asks it only under a /proc not this namespace's own, then takes a missing entry for "
     "gone only on the kernel's own answer, or not at all"},
    {{"platform/pipe.cpp", "const ProcTableText table = read_proc_table(\"/proc/self/mountinfo\""},
     "mounted_device_of: the line of one mount by its id, which no other line has, so one found in the part read "
     "is the whole table's answer; not found in a table cut short, not told: the socket is not taken as bound to "
     "the file, no listener is named by it (sole_listener_at none, socket_listener_account a refusal), and no "
     "name is removed for it"},
    {{"host/packs/exo_runtime.cpp", "read_proc_table(\"/proc/self/mountinfo\""},
     "mount_points: none when not read whole, and holds_a_mount then answers true: no release is deleted by a "
     "walk that could enter a mount"},
};

TEST(MountTableReaders, TheReadingFindsAReaderOfTheTable) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"  const ProcTableText table = read_proc_table(\"/proc/self/mountinfo\", deadline);", true},
      {"  std::ifstream mounts(\"/proc/self/mounts\");", true},
      {"  auto text = read_small(\"/proc/mounts\");", true},
      {"  const ProcPath path = proc_path(pid, \"mountinfo\");", true},
      {"  const ProcPath path = proc_path(pid, \"mounts\");", true},
      {"  FILE* table = ::setmntent(\"/etc/mtab\", \"r\");", true},
      {"  while (mntent* entry = getmntent(table)) {", true},
      {"  const long got = ::syscall(SYS_listmount, &request, ids, count, 0);", true},
      {"  auto mounts = read_mount_table();", true},
      {"  if (::mount(\"proc\", \"/proc\", \"proc\", 0, nullptr) != 0) return false;", false},
      {"  if (::umount2(point.c_str(), MNT_DETACH) != 0) return;", false},
      {"  // every mount of this view in mountinfo", false},
      {"  const std::string mount_point = fields[4];", false},
  };
  for (const auto& [line, reads] : rows) EXPECT_EQ(reads_the_mount_table(line), reads) << line;
}

TEST(MountTableReaders, EveryReaderOfTheTableSaysWhatItAnswersPastItsCap) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(reads_the_mount_table), 400,
      "a reader of the table of mounts answers from what it read: read it through read_proc_table, answer a table "
      "not read whole as not told unless what was read decides (say why), have its callers act on that, and say "
      "on the list in this test what it answers past the cap",
      quelby::testing::MatchIn::code);
}

}  // namespace QUELBY_FILE_SCOPE
