// The Cell runtime's folders are the account's own before anything is installed and run from
// them: one already there that others may write to, or that another account owns, is refused.
#include "host/cell/runtime_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"

namespace quelby::cell {
namespace {
namespace fs = std::filesystem;

class RuntimeFoldersTest : public testing::MachineRootTest {};

TEST_F(RuntimeFoldersTest, ALooseOrForeignFolderAlreadyThereIsRefused) {
  const fs::path runtimes = root() / "cells" / "runtimes";
  ASSERT_FALSE(create_runtime_folders(runtimes));
  EXPECT_EQ(fs::status(runtimes).permissions() & fs::perms::all, static_cast<fs::perms>(kRuntimeFolderMode));

  const fs::path loose = root() / "loose" / "runtimes";
  fs::create_directories(loose);
  fs::permissions(loose, fs::perms::all);
  EXPECT_EQ(create_runtime_folders(loose), std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(create_runtime_folders(loose / "release"), std::make_error_code(std::errc::permission_denied));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another account";
  const fs::path foreign = root() / "foreign" / "runtimes";
  fs::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), quelby::testing::other_account_uid, quelby::testing::other_account_uid), 0);
  EXPECT_EQ(create_runtime_folders(foreign), std::make_error_code(std::errc::permission_denied));
}

}  // namespace
}  // namespace quelby::cell
