// A tree that has never run its tests starts them as CTest orders them by its record of their times:
// scripts/seed-test-costs gives a fresh tree the times of a whole run, and a test the seed does not
// know (one added since) starts first, not last, where a test of minutes would run on alone at the
// suite's end. Driven over a small tree of CTest's own, run by CTest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/tmp_entries.hpp"

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const fs::path seeder = fs::path(QUELBY_TREE) / "scripts" / "seed-test-costs";

struct Ran {
  int code = -1;
  std::string said;
};

// What `program` printed on its output and how it ended; nothing when it could not be run whole.
std::optional<Ran> run(const fs::path& program, const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.program = program;
  options.args = args;
  options.stdout_target = platform::StdioTarget::pipe();
  auto started = platform::start_process(options);
  EXPECT_TRUE(started) << started.error().text();
  if (!started) return std::nullopt;
  auto out = started->read_stdout_to_end(1 << 20, eventually_deadline());
  EXPECT_TRUE(out && out->finished()) << program << " was not read to its end";
  auto status = ended_within(*started, "the seeding program");
  EXPECT_TRUE(status);
  if (!out || !out->finished() || !status) return std::nullopt;
  return Ran{status->exit_code(), out->text};
}

std::string record_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tree's tests in the order CTest started them, two at a time (CTest orders by cost only when it
// runs more than one at once).
std::vector<std::string> start_order(const fs::path& tree) {
  const auto ran = run(QUELBY_CTEST_COMMAND, {"--test-dir", tree.string(), "-j2"});
  if (!ran) return {};
  EXPECT_EQ(ran->code, 0) << ran->said;
  std::vector<std::string> started;
  std::istringstream lines(ran->said);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("Start ");
    const auto name = line.find(": ", at);
    if (at != std::string::npos && name != std::string::npos) started.push_back(line.substr(name + 2));
  }
  return started;
}

struct SeedCase {
  const char* what;
  const char* seed;
  // The tree's own record before the seeding; none when empty.
  const char* record;
  int code;
  std::vector<std::string> order;
};

class TestCostSeeds : public ::testing::TestWithParam<SeedCase> {
 protected:
  void SetUp() override {
    note_tmp_entry(tree_);
    fs::remove_all(tree_);
    fs::create_directories(tree_);
  }
  void TearDown() override { fs::remove_all(tree_); }

  const fs::path tree_ = fs::path(::testing::TempDir()) / ("quelby-cost-seeds-" + std::to_string(::getpid()));
};

TEST_P(TestCostSeeds, AFreshTreeStartsItsTestsByTheSeedAndTheTestsItDoesNotKnowFirst) {
  const SeedCase& c = GetParam();
  // Listed in an order no case expects, so that the order seen is the seeding's.
  ASSERT_TRUE(platform::write_file_atomic(tree_ / "CTestTestfile.cmake",
                                          "add_test(short_known true)\nadd_test(added true)\nadd_test(long_known true)\n"));
  ASSERT_TRUE(platform::write_file_atomic(tree_ / "seed.txt", c.seed));
  const fs::path record = tree_ / "Testing" / "Temporary" / "CTestCostData.txt";
  if (*c.record != '\0') {
    fs::create_directories(record.parent_path());
    ASSERT_TRUE(platform::write_file_atomic(record, c.record));
  }
  const auto seeded = run(seeder, {tree_.string(), (tree_ / "seed.txt").string()});
  ASSERT_TRUE(seeded);
  ASSERT_EQ(seeded->code, c.code) << c.what;
  if (c.code != 0) {
    EXPECT_EQ(fs::exists(record), *c.record != '\0') << c.what << ": a refused seed leaves the tree as it was";
    return;
  }
  if (*c.record != '\0') {
    EXPECT_EQ(record_text(record), c.record) << c.what << ": the tree's own record is kept";
  }
  EXPECT_EQ(start_order(tree_), c.order) << c.what << "; the record given: " << record_text(record);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, TestCostSeeds,
    ::testing::Values(
        SeedCase{"a fresh tree, a test added since the seed", "long_known 1 50\nshort_known 3 0.2\ngone_since 1 90\n", "",
                 0, {"added", "long_known", "short_known"}},
        SeedCase{"a fresh tree whose seed knows every test", "added 2 7\nlong_known 1 50\nshort_known 3 0.2\n---\n", "", 0,
                 {"long_known", "added", "short_known"}},
        SeedCase{"a tree with a record of its own", "long_known 1 50\nshort_known 3 0.2\nadded 1 1\n",
                 "short_known 1 70\nadded 1 20\nlong_known 1 1\n", 0, {"short_known", "added", "long_known"}},
        SeedCase{"a seed line that gives no time", "long_known 1 50\nshort_known fast\n", "", 1, {}}));

}  // namespace
}  // namespace quelby::testing
