#include "testing/machine_root_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

constexpr std::uintmax_t mib = std::uintmax_t{1} << 20;

void write_bytes(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'q');
}

// What a file takes of the disk, as the bound reads it.
std::uintmax_t taken(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<std::uintmax_t>(st.st_blocks) * 512;
}

class BytesHeldUnderTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    outside_ = make_temp_dir("held-outside");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(outside_, ec);
    MachineRootTest::TearDown();
  }
  fs::path outside_;
};

// What the root gives back once it is removed: a file with every name inside it, once; a file that
// also has a name outside it (a linked build program), nothing; a link, only itself; a sparse file,
// the blocks it has.
TEST_F(BytesHeldUnderTest, CountsWhatTheRootsRemovalGivesBack) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& inside)> make;
    // What is counted beside the empty folder, from the files made.
    std::function<std::uintmax_t(const fs::path& inside)> expected;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& in) { write_bytes(in / "a", 4 * mib); },
       [](const fs::path& in) { return taken(in / "a"); }},
      {"one file under two names in the root",
       [](const fs::path& in) {
         write_bytes(in / "a", 4 * mib);
         fs::create_directories(in / "deeper");
         fs::create_hard_link(in / "a", in / "deeper" / "b");
       },
       [](const fs::path& in) { return taken(in / "a"); }},
      {"a file linked in from outside",
       [this](const fs::path& in) {
         write_bytes(outside_ / "program", 4 * mib);
         fs::create_hard_link(outside_ / "program", in / "program");
       },
       [](const fs::path&) { return std::uintmax_t{0}; }},
      {"a symbolic link to a file outside",
       [this](const fs::path& in) {
         write_bytes(outside_ / "program", 4 * mib);
         fs::create_symlink(outside_ / "program", in / "program");
       },
       [](const fs::path& in) { return taken(in / "program"); }},
      {"a sparse file",
       [](const fs::path& in) {
         fs::create_directories(in);
         const int fd = ::open((in / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(1024 * mib)), 0);
         ::close(fd);
       },
       [](const fs::path& in) { return taken(in / "sparse"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path inside = root() / ("case-" + std::to_string(n++));
    fs::create_directories(inside);
    const std::uintmax_t folder = bytes_held_under(inside);
    c.make(inside);
    if (HasFatalFailure()) return;
    std::uintmax_t folders = 0;
    for (const auto& entry : fs::recursive_directory_iterator(inside))
      if (!entry.is_symlink() && entry.is_directory()) folders += taken(entry.path());
    EXPECT_EQ(bytes_held_under(inside), folder + folders + c.expected(inside));
    EXPECT_LT(bytes_held_under(inside), folder + folders + 5 * mib) << "the sparse file's length was counted";
    fs::remove_all(inside);
    std::error_code ec;
    fs::remove(outside_ / "program", ec);
  }
}

// A root that cannot be walked whole is measured over what can be read, and never fails the walk.
TEST_F(BytesHeldUnderTest, AFolderThatCannotBeReadIsPassedOver) {
  const fs::path inside = root() / "walled";
  write_bytes(inside / "open" / "a", 4 * mib);
  write_bytes(inside / "shut" / "b", 4 * mib);
  fs::permissions(inside / "shut", fs::perms::none);
  EXPECT_GE(bytes_held_under(inside), taken(inside / "open" / "a"));
  EXPECT_EQ(bytes_held_under(root() / "not-there"), 0u);
  fs::permissions(inside / "shut", fs::perms::owner_all);
}

}  // namespace QUELBY_FILE_SCOPE
}  // namespace quelby::testing
