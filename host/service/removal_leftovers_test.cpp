#include "host/service/removal_leftovers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/machine_root_fixture.hpp"
#include "testing/special_files.hpp"

namespace quelby::service {
namespace {

namespace fs = std::filesystem;

class RemovalLeftoversTest : public quelby::testing::MachineRootTest {};

// The leftovers' file lies in the installation folder a setting or the removal's argument names:
// nothing left to keep refuses a device, a FIFO or a socket standing at its name, says so naming it,
// and leaves the node as it was. Before, it was removed like the file.
TEST_F(RemovalLeftoversTest, NothingLeftNeverRemovesADeviceAFifoOrASocket) {
  const fs::path install = root() / "install";
  fs::create_directories(install);
  const fs::path file = removal_leftovers_file(install);
  for (const std::string kind : quelby::testing::special_file_kinds) {
    SCOPED_TRACE(kind);
    fs::remove(file);
    if (!quelby::testing::make_special_file(kind, file)) GTEST_SKIP() << "this machine lets the test make no " << kind;
    const auto before = quelby::testing::node_at(file);
    const auto kept = keep_removal_leftovers(install, {});
    ASSERT_FALSE(kept);
    EXPECT_NE(kept.error().find(file.string()), std::string::npos) << kept.error();
    quelby::testing::expect_node_stays(file, before);
  }
  // The file of its own goes, and none there is no failure.
  fs::remove(file);
  ASSERT_TRUE(keep_removal_leftovers(install, {foundation::NativeError::plain("left")}));
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_TRUE(keep_removal_leftovers(install, {}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_TRUE(keep_removal_leftovers(install, {}));
}

}  // namespace
}  // namespace quelby::service
