/*
 * Checks the text rule on literals first, then the reading of a file: the kernel's own, and one
 * named through the environment whose text changes between calls.
 */
#include "platform/boot_identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/machine_root_fixture.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;

TEST(BootIdentity, TextRule) {
  EXPECT_EQ(boot_id_from_text("0f3c9e4a-1b2d-4c5e-8f90-a1b2c3d4e5f6\n"), "0f3c9e4a-1b2d-4c5e-8f90-a1b2c3d4e5f6");
  EXPECT_EQ(boot_id_from_text("abc"), "abc");
  EXPECT_EQ(boot_id_from_text(std::string(64, 'a')), std::string(64, 'a'));
  // 65 characters is one past the limit. The explicit length 3 carries the NUL into the string,
  // where a plain literal would end at "ab" and be accepted.
  for (std::string bad : {std::string(), std::string("\n"), std::string(65, 'a'), std::string("ABC"),
                          std::string("ab c"), std::string("ab\n\n"), std::string("a/b"), std::string("ab\0", 3)}) {
    EXPECT_FALSE(boot_id_from_text(bad)) << bad;
  }
}

TEST(BootIdentity, TheKernelsIdentityStaysWhileTheComputerRuns) {
  auto first = current_boot_id();
  ASSERT_TRUE(first) << "this machine gives no " << kernel_boot_id_file;
  EXPECT_EQ(current_boot_id(), first);
}

class BootIdentityFileTest : public testing::MachineRootTest {};

TEST_F(BootIdentityFileTest, AMovedFileStandsInForTheKernels) {
  const fs::path file = root() / "boot_id";
  testing::ScopedEnv moved(boot_id_file_env, file.string());
  EXPECT_FALSE(current_boot_id());  // missing
  // The temporary stream closes as the statement ends, so the text is in the file before the next
  // call reads it.
  std::ofstream(file) << "1234-abcd\n";
  EXPECT_EQ(current_boot_id(), "1234-abcd");
  // The read stops at 66 of these 100 characters, still over 64, so the text is refused, not
  // shortened.
  std::ofstream(file) << std::string(100, 'a');
  EXPECT_FALSE(current_boot_id());
}

}  // namespace
}  // namespace quelby::platform
