// The kernel's table of bound Unix sockets names a socket's file by its inode and the device of the
// file system the kernel holds it on, which is not always the device stat() shows for the file (a
// file of an overlay over layers on more than one file system shows its layer's, a btrfs
// subvolume's its own): compared with stat()'s alone, no listener was found there. This test reads
// the project's own sources and fails when a function reads that device but the one comparison
// that knows both, so that a new look at the table takes it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether a function reads or sets the device the kernel names a bound socket's file by.
bool reads_bound_file_device(const std::string& code) {
  return code.find(".file_device") != std::string::npos || code.find("->file_device") != std::string::npos ||
         code.find("udiag_vfs_dev") != std::string::npos;
}

const std::map<std::string, std::string> listed = {
    {"platform/pipe.cpp:bound_to_file",
     "the one comparison: the inode, then stat()'s device, then, only where that differs, the device of the "
     "mount holding the file as the table of mounts names it"},
    {"platform/unix_socket_diag.cpp:read_attributes", "sets it from the kernel's answer"},
};

TEST(BoundSocketFiles, TheReadingFindsAComparisonWithStatsDeviceAlone) {
  EXPECT_TRUE(reads_bound_file_device(
      "    if (socket.file_device != st.st_dev || socket.file_inode != st.st_ino) return false;\n"));
  EXPECT_TRUE(reads_bound_file_device("    if (st.st_dev != socket->file_device) continue;\n"));
  EXPECT_FALSE(reads_bound_file_device("    if (!bound_to_file(socket, st, AT_FDCWD, path.c_str(), mounted)) return false;\n"));
}

TEST(BoundSocketFiles, EveryReadOfTheDeviceABoundSocketsFileIsNamedByGoesThroughTheOneComparison) {
  const auto found = quelby::testing::shipped_functions_that(fs::path(QUELBY_TREE), reads_bound_file_device);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, listed,
      " reads the device the kernel's table of bound sockets names a file by: compare a file with it through "
      "bound_to_file (platform/pipe.cpp), which knows the device stat() shows may be another, or list it here",
      " is listed but reads no such device now"));
}

}  // namespace QUELBY_FILE_SCOPE
