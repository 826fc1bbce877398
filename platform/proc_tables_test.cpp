#include "platform/proc_tables.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/process_facts.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::platform {
namespace {

class ProcTableTest : public quelby::testing::MachineRootTest {
 protected:
  // A table of `lines` lines of 10 bytes each ("line 0000\n").
  std::string table_of(int lines) {
    const std::string path = (root() / "table").string();
    std::string text;
    for (int i = 0; i < lines; ++i) {
      std::string number = std::to_string(i);
      text += "line " + std::string(4 - number.size(), '0') + number + "\n";
    }
    EXPECT_TRUE(write_file_atomic(path, text));
    return path;
  }
};

std::vector<std::string> lines_of(const ProcTableText& table) {
  std::vector<std::string> lines;
  for_each_table_line(table, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

TEST_F(ProcTableTest, ATableIsWholeOnlyWhenReadToItsEndWithinItsCapAndDeadline) {
  const std::string path = table_of(100);
  const auto later = proc_look_deadline();
  struct Row {
    const char* what;
    std::size_t cap;
    ProcLookDeadline deadline;
    bool whole;
    std::size_t lines;
  };
  const std::vector<Row> rows = {
      {"well within its cap", 4096, later, true, 100},
      {"exactly its cap", 1000, later, true, 100},
      {"a byte past its cap: the line cut there is none", 999, later, false, 99},
      {"past its cap by many lines", 255, later, false, 25},
      {"its deadline passed before the first read", 4096, std::chrono::steady_clock::now(), false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const ProcTableText table = read_proc_table(path.c_str(), row.deadline, row.cap);
    EXPECT_EQ(table.whole, row.whole);
    EXPECT_LE(table.text.size(), row.cap);
    const auto lines = lines_of(table);
    ASSERT_EQ(lines.size(), row.lines);
    if (!lines.empty()) {
      EXPECT_EQ(lines.front(), "line 0000");
      EXPECT_EQ(lines.back().size(), 9u);
    }
  }
  EXPECT_FALSE(read_proc_table((root() / "missing").c_str(), later).whole);
}

TEST(ProcDescriptorWalk, ADescriptorPastTheCapIsNotKnownAndAGoneProcessHoldsNone) {
  std::vector<int> opened;
  for (int i = 0; i < 64; ++i) opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(opened.back(), 0);
  const std::string last = "/dev/null";
  const pid_t self = this_process_id_as_proc_shows_it();
  std::size_t seen = 0;
  auto count = [&](std::string_view) {
    ++seen;
    return false;
  };
  EXPECT_EQ(walk_process_descriptors(self, count, proc_look_deadline()), DescriptorWalk::whole);
  EXPECT_GE(seen, opened.size());
  seen = 0;
  EXPECT_EQ(walk_process_descriptors(self, count, proc_look_deadline(), 10), DescriptorWalk::cut_short);
  EXPECT_EQ(seen, 10u);
  EXPECT_EQ(walk_process_descriptors(self, count, std::chrono::steady_clock::now()), DescriptorWalk::cut_short);
  EXPECT_EQ(walk_process_descriptors(
                self, [&](std::string_view target) { return target == last; }, proc_look_deadline()),
            DescriptorWalk::stopped);
  for (int fd : opened) ::close(fd);

  // No process has the id /proc counts up to: a process that is not there holds nothing.
  std::ifstream limit("/proc/sys/kernel/pid_max");
  pid_t pid_max = 0;
  ASSERT_TRUE(limit >> pid_max);
  EXPECT_EQ(walk_process_descriptors(pid_max, count, proc_look_deadline()), DescriptorWalk::whole);
}

}  // namespace
}  // namespace quelby::platform
