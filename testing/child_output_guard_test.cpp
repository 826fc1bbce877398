// What a shipped program reads from another program has a byte cap and a deadline: a child that
// keeps its output open, or writes without end, must not hold the reader for ever nor fill its
// memory. This test reads every shipped source and fails on a read of a child's output to its end
// without a cap (`read_stdout_to_end()`, `read_to_end()` with no limit), and on a place that takes
// a child's standard output or errors into a pipe or descriptor of its own without being on the
// list below, which says for each how its reading is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace {

namespace fs = std::filesystem;

// The shipped places that take a child's output, each with how it is bounded now.
const std::map<std::string, std::string> taking_output = {
    {"platform/system_info.cpp", "the host name program: 4 KiB and 10 s, then it is ended"},
    {"platform/service_manager.cpp", "the service host's start answer: 64 bytes and 35 s, then it is ended"},
    {"platform/scheduled_tasks.cpp",
     "the task host's start code: at most 16 bytes read; a task's own output goes to its log file"},
    {"sorvaned/internal/dataplane.cpp",
     "every engine tool, key maker and console query: 4 MiB and its limit (10 s, 30 s for -test) for the whole run, in "
     "a kill-on-close job ended at either bound and once the tool ends"},
    {"publisher/x11_tools.cpp", "the X tools: a deadline for the whole read, only the first bytes up to the limit kept"},
    {"publisher/x11_source.cpp", "the encoder's stream: read frame by frame while it publishes, ended with the capture"},
    {"publisher/helper_source.cpp", "the capture helper's stream: framed messages, ended with the source"},
    {"publisher/semantic_access.cpp", "the adapter's answers: one line at a time, ended with the backend"},
    {"it-helper/realsys.cpp", "a command's output: 1 MiB kept of each stream, the run's time limit ends its job"},
    {"host/common/command_runner.cpp", "a step's output: bounded lines kept, the run's time limit ends its job"},
    {"host/service/daemon_process.cpp",
     "an installer tool's output: the last 4 MiB kept; the host daemon's log file for the daemon itself"},
    {"host/cell/cell_windows.cpp", "the Cell runtime's output goes to its log file, never read back by the host"},
};

bool shipped_source(const fs::path& relative) {
  const std::string name = relative.filename().string();
  const auto extension = relative.extension();
  if (extension != ".cpp" && extension != ".hpp" && extension != ".h") return false;
  const std::string top = relative.begin()->string();
  if (top == "testing" || top == "bench" || top == "build") return false;
  for (const auto& part : relative) {
    if (part == "node_modules" || part == "fuzz" || part == ".git") return false;
  }
  return !name.ends_with("_test.cpp") && name.find("_for_tests.") == std::string::npos;
}

using quelby::testing::code_of;

// A read of another program's output to its end with no cap.
bool reads_without_a_cap(const std::string& line) {
  static const std::regex uncapped(R"(\b(read_stdout_to_end|read_to_end)\s*\(\s*\))");
  return std::regex_search(code_of(line), uncapped);
}

// A child's standard output or errors taken into a pipe or descriptor the caller reads.
bool takes_child_output(const std::string& line) {
  static const std::regex taken(R"(\b(stdout|stderr)_target\s*=\s*[\w:]*StdioTarget::(pipe|descriptor)\s*\()");
  return std::regex_search(code_of(line), taken);
}

fs::path source_root() { return fs::path(QUELBY_TREE); }

TEST(ChildOutput, TheClassifierFindsUncappedReadsAndTakenOutput) {
  EXPECT_TRUE(reads_without_a_cap("  auto out = process->read_stdout_to_end();"));
  EXPECT_TRUE(reads_without_a_cap("  auto answer = connection->read_to_end( );"));
  EXPECT_FALSE(reads_without_a_cap("  auto out = process->read_stdout_to_end(4096, deadline);"));
  EXPECT_FALSE(reads_without_a_cap("  auto answer = connection->read_to_end(kSupervisorAnswerLimit);"));
  EXPECT_FALSE(reads_without_a_cap("  // read_stdout_to_end() read it all before"));
  EXPECT_TRUE(takes_child_output("  options.stdout_target = platform::StdioTarget::pipe();"));
  EXPECT_TRUE(takes_child_output("  options->stderr_target = StdioTarget::descriptor(fd);"));
  EXPECT_FALSE(takes_child_output("  options.stdin_target = platform::StdioTarget::pipe();"));
  EXPECT_FALSE(takes_child_output("  options.stdout_target = platform::StdioTarget::null_device();"));
  EXPECT_FALSE(takes_child_output("  options.stdout_target = StdioTarget::file(log);"));
}

TEST(ChildOutput, EveryShippedReadOfAChildsOutputIsBounded) {
  ASSERT_TRUE(fs::is_directory(source_root() / "platform")) << source_root();
  std::vector<std::string> uncapped, unlisted;
  std::map<std::string, int> listed_hits;
  const std::size_t files = quelby::testing::for_each_source(source_root(), shipped_source, [&](const fs::path& relative,
                                                                                               const std::vector<std::string>& lines) {
    const std::string file = relative.generic_string();
    for (std::size_t at = 0; at < lines.size(); ++at) {
      const std::string place = file + ":" + std::to_string(at + 1) + ": " + lines[at];
      if (reads_without_a_cap(lines[at])) uncapped.push_back(place);
      if (!takes_child_output(lines[at])) continue;
      if (taking_output.contains(file)) {
        ++listed_hits[file];
      } else {
        unlisted.push_back(place);
      }
    }
  });
  EXPECT_GT(files, 100u);
  std::ostringstream listing;
  for (const auto& place : uncapped) listing << "  " << place << "\n";
  EXPECT_TRUE(uncapped.empty()) << "a read of another program's output takes a cap and a deadline "
                                   "(Process::read_stdout_to_end(max_bytes, deadline)); these read to the end:\n"
                                << listing.str();
  listing.str("");
  for (const auto& place : unlisted) listing << "  " << place << "\n";
  EXPECT_TRUE(unlisted.empty()) << "a place that takes a child's output reads it within a cap and a deadline and "
                                   "ends what it started at either; say how on the list in this test:\n"
                                << listing.str();
  // The list stays short and true: every entry still names a place that takes a child's output.
  for (const auto& [file, how] : taking_output) {
    EXPECT_GT(listed_hits[file], 0) << file << " (" << how << ") needs no entry";
  }
}

}  // namespace
