#include "sorvaned/internal/log.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/bounded_log.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::sorvaned {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServiceLogTest : public testing::MachineRootTest {
 protected:
  void TearDown() override {
    set_log_file(nullptr);
    MachineRootTest::TearDown();
  }
};

// Lines the bounded log cannot take (its turn-over fails: the log is held open, or the disk
// refuses the rename) are not lost without a word: the first line it takes again is preceded by
// how many it could not take and why.
TEST_F(ServiceLogTest, LinesTheLogCouldNotTakeAreSaidOnceItTakesLinesAgain) {
  const auto path = root() / "sorvaned.log";
  platform::BoundedLog log(path, 200);
  set_log_file(&log);
  log_info("first line", {{"n", "1"}});
  {
    quelby::testing::FileFaultScope fault(
        {.nth = 1, .text = path.string(), .error = EIO, .sticky = true, .removals = true, .held_open = true});
    for (int i = 0; i < 10; ++i) log_info("a line that does not fit", {{"n", std::to_string(i)}});
    EXPECT_GE(quelby::testing::file_faults_fired(), 1);
  }
  log_info("taken again");
  const std::string text = read_all(path);
  EXPECT_NE(text.find("WARN \"the log could not take "), std::string::npos) << text;
  EXPECT_NE(text.find(" lines\" error="), std::string::npos) << text;
  EXPECT_NE(text.find("taken again"), std::string::npos) << text;
  EXPECT_LT(text.find("could not take"), text.find("taken again")) << text;
}

}  // namespace
}  // namespace quelby::sorvaned
