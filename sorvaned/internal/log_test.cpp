// What the daemon logs from outside (a controller's answer, an engine's words, a system error) is
// escaped and capped in every field, so that one value can neither forge a line nor swell the log;
// lines the log could not take are said once it takes lines again.
#include "sorvaned/internal/log.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/bounded_log.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::sorvaned {
namespace {

// What one call of `log` wrote, read back through a pipe.
template <class Log>
std::string logged(Log log) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  set_log_descriptor(ends[1]);
  log();
  set_log_descriptor(-1);
  ::close(ends[1]);
  std::string out;
  char chunk[65536];
  for (ssize_t got; (got = ::read(ends[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(got));
  ::close(ends[0]);
  return out;
}

TEST(SorvanedLog, EveryFieldOfOutsideTextIsEscapedAndCapped) {
  // Kept within a pipe's buffer, so that the line is read back whole after it was written.
  const std::string forged = "refused\n2026-12-29T00:00:00.000Z INFO \"the node was revoked\" by=\"\x1b[2J\"\\";
  const std::string outside = forged + std::string(60000, 'x');
  const std::string line = logged([&] { log_warn("could not report Sorvane runtime status", {{"error", outside}, {"node_id", "n-1"}}); });
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_LT(line.size(), 4096u);
  EXPECT_NE(line.find(" error=\"refused\\n2026-12-29T00:00:00.000Z INFO \\\"the node was revoked\\\" by=\\\"\\x1b[2J\\\"\\\\xxx"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("...(" + std::to_string(outside.size() - 2048) + " more bytes)\" node_id=n-1\n"), std::string::npos)
      << line;
}

TEST(SorvanedLog, PlainValuesStayAsTheyAre) {
  const std::string line = logged([] { log_info("Sorvane data plane started", {{"node_id", "n-1"}, {"address", "10.0.0.2/24"}}); });
  EXPECT_NE(line.find(" INFO \"Sorvane data plane started\" node_id=n-1 address=10.0.0.2/24\n"), std::string::npos)
      << line;
}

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
