#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"

namespace QUELBY_FILE_SCOPE {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EventuallyWritten : public quelby::testing::MachineRootTest {};

// A file that is there but empty, then holds half its line, is not yet what the writer meant: the
// wait goes on through both and gives the text once its line ends.
TEST_F(EventuallyWritten, WaitsPastAMadeFileAndAHalfLineForTheWholeLine) {
  const fs::path file = root() / "signals";
  std::ofstream writer(file);
  auto read = std::async(std::launch::async, [&] { return quelby::testing::eventually_written(file); });
  EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout) << "an empty file was taken as written";
  writer << "HU" << std::flush;
  EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout) << "half a line was taken as written";
  writer << "P\n" << std::flush;
  EXPECT_EQ(read.get(), std::optional<std::string>("HUP\n"));
}

// The end waited for may be any text; a file that never ends with it, or never appears, gives none.
TEST_F(EventuallyWritten, GivesTheTextEndingAsAskedOrNoneWithinTheBound) {
  const fs::path file = root() / "said";
  std::ofstream(file) << "ready: 4242\n";
  EXPECT_EQ(quelby::testing::eventually_written(file, "4242\n"), std::optional<std::string>("ready: 4242\n"));
  EXPECT_EQ(quelby::testing::eventually_written(file, "done\n", 100ms), std::nullopt);
  EXPECT_EQ(quelby::testing::eventually_written(root() / "absent", "\n", 100ms), std::nullopt);
  std::ofstream(root() / "empty");
  EXPECT_EQ(quelby::testing::eventually_written(root() / "empty", "", 100ms), std::nullopt);
}

}  // namespace
