#include "platform/abandoned_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "platform/process.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/paused_process.hpp"

namespace quelby::platform {
namespace {

TEST(TemporaryWriter, NamesTable) {
  struct Case {
    std::string name;
    std::optional<pid_t> writer;
  };
  const std::vector<Case> cases = {
      {".backup-812-1700000000.ciphertext", 812},
      {".backup-812.ciphertext", 812},
      {".backup--1.ciphertext", std::nullopt},
      {".backup-812-17x.ciphertext", std::nullopt},
      {".backup-812-.ciphertext", std::nullopt},
      {".backup-0-1.ciphertext", std::nullopt},
      {".backup-99999999999-1.ciphertext", std::nullopt},
      {".backup-812-1.ciphertext.more", std::nullopt},
      {"backup-812-1.ciphertext", std::nullopt},
      {".backup-.ciphertext", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_writer(c.name, ".backup-", ".ciphertext"), c.writer) << c.name;
  EXPECT_EQ(temporary_writer(".current.next-42", ".current.next-", ""), 42);
  EXPECT_EQ(temporary_writer(".a.1.5.6.tmp", ".a.", ".tmp"), std::nullopt);
  EXPECT_EQ(temporary_writer(".a.5.6.tmp", ".a.", ".tmp"), 5);
}

class AbandonedFiles : public quelby::testing::MachineRootTest {};

TEST_F(AbandonedFiles, OnlyThoseOfWritersThatAreGoneOrOfThisProcessGo) {
  ProcessOptions options;
  options.program = "/bin/true";
  auto gone = start_process(options);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->wait());
  const std::string dead = std::to_string(gone->pid());
  const std::string self = std::to_string(current_process_id());
  const auto folder = root() / "folder";
  std::filesystem::create_directories(folder / (".p." + dead + ".1.tmp"));
  for (const std::string& name : std::vector<std::string>{".p." + dead + ".2.tmp", ".p." + self + ".3.tmp", ".p.1.4.tmp", "p",
                                                         ".q." + dead + ".5.tmp"})
    std::ofstream(folder / name) << "x";
  std::filesystem::create_symlink(root(), folder / (".p." + dead + ".6.tmp"));

  EXPECT_EQ(remove_abandoned_temporaries(folder, ".p.", ".tmp"), 4u);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{".p.1.4.tmp", "p", ".q." + dead + ".5.tmp"}));
  EXPECT_TRUE(std::filesystem::exists(root() / "folder"));
}

// A process id is another process's once its writer is gone: a temporary whose named process began
// after the temporary was last changed is no live writer's and goes (before, any process alive
// under that id kept it for good). One whose process began before it may be its writer's and stays;
// this process's own stay when the sweeper's other threads write them.
TEST_F(AbandonedFiles, AProcessThatBeganAfterTheTemporaryIsNotItsWriter) {
  quelby::testing::PausedProcess earlier;
  ASSERT_GT(earlier.pid, 0);
  const auto folder = root() / "folder";
  std::filesystem::create_directories(folder);
  const std::string self = std::to_string(current_process_id());
  struct Row {
    std::string name;
    bool file;
    bool an_hour_ago;
    bool stays;
  };
  const std::vector<Row> rows = {
      {".p." + std::to_string(earlier.pid) + ".1.tmp", true, true, false},
      {".p." + std::to_string(earlier.pid) + ".2.tmp", false, true, false},
      {".p." + std::to_string(earlier.pid) + ".3.tmp", true, false, true},
      {".p." + std::to_string(earlier.pid) + ".4.tmp", false, false, true},
      {".p." + self + ".5.tmp", true, true, true},
  };
  for (const auto& row : rows) {
    const auto path = folder / row.name;
    if (row.file) {
      std::ofstream(path) << "x";
    } else {
      std::filesystem::create_directory(path);
    }
    if (row.an_hour_ago) ASSERT_TRUE(quelby::testing::changed_an_hour_ago(path)) << path;
  }
  EXPECT_EQ(remove_abandoned_temporaries(folder, ".p.", ".tmp", OwnTemporaries::kept), 2u);
  for (const auto& row : rows)
    EXPECT_EQ(std::filesystem::exists(folder / row.name), row.stays)
        << row.name << (row.an_hour_ago ? " (made an hour ago)" : " (made now)");
  EXPECT_EQ(remove_abandoned_temporaries(folder, ".p.", ".tmp"), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder / (".p." + self + ".5.tmp")));
}

}  // namespace
}  // namespace quelby::platform
