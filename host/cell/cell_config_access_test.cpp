/*
 * Tests the reading and writing of the supervisor configuration on real files, links and folders
 * under a test home. The cases go from the spelling of the path, through the privacy of the file,
 * to the checks made before a write. The last one races a reader against a thread that keeps
 * swapping the file, to show that the checks and the read concern the same file.
 */
#include "host/cell/cell_config_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/records/supervisor_records.hpp"

namespace quelby::cell {
namespace {

namespace fs = std::filesystem;

class CellConfigAccess : public records::test_support::CellHomeTest {
 protected:
  records::CellSupervisorConfig config() { return valid_supervisor_config("cell_conf1"); }
  fs::path config_file() const { return cells_root() / "supervisor.json"; }
};

TEST_F(CellConfigAccess, OnlyTheAccountsOwnFileIsRead) {
  ASSERT_TRUE(write_cell_supervisor_config(config()));
  EXPECT_EQ(load_cell_supervisor_config().value(), config());
  const std::string text = config_file().string();
  const std::string folder = cells_root().string();
  // Doubled slashes and "." parts leave the path components the same, so these spellings count as
  // the fixed path.
  for (const std::string& accepted : std::vector<std::string>{text, folder + "//supervisor.json", folder + "/./supervisor.json"})
    EXPECT_TRUE(read_cell_supervisor_config_file(accepted)) << accepted;
  // Refused are a relative path, another file name, the right name in another folder, and a path
  // with "..", which is not resolved even though it leads back to the cells root.
  for (const std::string& refused : std::vector<std::string>{std::string("supervisor.json"), folder + "/other.json",
                                    (root() / "supervisor.json").string(), folder + "/../cells/supervisor.json"}) {
    auto read = read_cell_supervisor_config_file(refused);
    ASSERT_FALSE(read) << refused;
    EXPECT_EQ(read.error().code, "native.cell_supervisor.unexpected_config_path") << refused;
  }
}

TEST_F(CellConfigAccess, LinksAndOpenFilesAreNotPrivate) {
  ASSERT_TRUE(write_cell_supervisor_config(config()));
  ::chmod(config_file().c_str(), 0644);
  // The account still owns the file, so it is the access check and not the owner check that
  // refuses mode 0644.
  auto open_file = read_cell_supervisor_config_file(config_file());
  ASSERT_FALSE(open_file);
  EXPECT_EQ(open_file.error().code, "native.cell_supervisor.config_not_private");

  fs::rename(config_file(), cells_root() / "real.json");
  fs::create_symlink(cells_root() / "real.json", config_file());
  auto linked = read_cell_supervisor_config_file(config_file());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, "native.cell_supervisor.config_not_private");

  // Removing a link takes away the link itself and not its target, which frees the name for a
  // folder.
  fs::remove(config_file());
  fs::create_directory(config_file());
  ::chmod(config_file().c_str(), 0700);
  auto folder = read_cell_supervisor_config_file(config_file());
  ASSERT_FALSE(folder);
  // A folder fails at the opening and not at the privacy check, so the error is a plain read
  // error, recognised by how its text begins.
  EXPECT_TRUE(folder.error().text.starts_with("read Vizavuru Dizo config: ")) << folder.error().text;
}

TEST_F(CellConfigAccess, WritingChecksFirstAndRefusesALinkedCellsRoot) {
  auto bad = config();
  // 1023 is a port the validator refuses; the other settings stay valid.
  bad.bind_port = 1023;
  auto refused = write_cell_supervisor_config(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "native.cell_supervisor.invalid_config");
  // Validation comes before the path is even looked up, so a refused configuration leaves no file
  // behind.
  EXPECT_FALSE(fs::exists(config_file()));

  fs::create_directories(root() / "elsewhere");
  fs::create_directories(cells_root().parent_path());
  fs::create_directory_symlink(root() / "elsewhere", cells_root());
  auto linked = write_cell_supervisor_config(config());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, "native.cell_supervisor.symlink_directory");
  // A write that followed the link would have landed in this folder.
  EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));
}

// What is read is the file whose owner and access list were checked: while a configuration open to
// other accounts is renamed over the private one and back, a read gives the private one or refuses
// it as not private, never the open one's settings.
TEST_F(CellConfigAccess, AFileSwappedInAfterThePrivacyCheckIsNeverRead) {
  ASSERT_TRUE(write_cell_supervisor_config(config()));
  const std::string open_text = records::cell_supervisor_config_to_json(valid_supervisor_config("cell_open2")).value();
  const std::string private_text = records::cell_supervisor_config_to_json(config()).value();
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // Staged in the same folder, so that the rename replaces the configuration in one step.
    // Contents and mode are both set before the file takes that name.
    const fs::path staged = cells_root() / "staged.json";
    for (bool open = true; !done.load(); open = !open) {
      std::ofstream(staged, std::ios::trunc) << (open ? open_text : private_text);
      ::chmod(staged.c_str(), open ? 0644 : 0600);
      // A failed rename does no harm: the next round simply writes the staged file again.
      std::error_code ignored;
      fs::rename(staged, config_file(), ignored);
    }
  });
  int own = 0;
  int refused = 0;
  int open_taken = 0;
  // Bounded by a count, not a time, so a loaded machine only makes the loop longer.
  for (int i = 0; i < 400000 && (i < 2000 || refused == 0 || own == 0); ++i) {
    auto read = read_cell_supervisor_config_file(config_file());
    if (read) {
      // The Cell id tells which of the two files the settings came from.
      ++(read->cell_id == "cell_conf1" ? own : open_taken);
    } else if (read.error().code == "native.cell_supervisor.config_not_private") {
      ++refused;
    }
  }
  // The swapper runs until it sees this flag, so it has to be set before the join. For the same
  // reason nothing between the thread's start and the join may leave the test early.
  done = true;
  swapper.join();
  EXPECT_EQ(open_taken, 0) << "the open configuration was read";
  // Without at least one private read and one refusal, the zero above would prove nothing, as the
  // race might never have happened.
  EXPECT_GT(own, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace quelby::cell
