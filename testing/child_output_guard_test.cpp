// What a shipped program reads from another program has a byte cap and a deadline: a child that
// keeps its output open, or writes without end, must not hold the reader for ever nor fill its
// memory. This test reads every shipped source and fails on a read of a child's output to its end
// without a cap (`read_stdout_to_end()`, `read_to_end()` with no limit), and on a place that takes
// a child's standard output or errors into a pipe or descriptor of its own without being on the
// list below, which says for each how its reading is bounded. A function that takes a child's output
// must also run the child in a job and read it against a deadline, unless the second list says why
// that child is not the reader's to end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The shipped places that take a child's output, each with how it is bounded now.
const std::map<std::string, std::string> taking_output = {
    {"platform/system_info.cpp", "the host name program: 4 KiB and 10 s, in a kill-on-close job"},
    {"platform/service_manager.cpp", "the service host's start answer: 64 bytes and 35 s, then it is ended"},
    {"platform/scheduled_tasks.cpp",
     "the task host's start code: 16 bytes and 30 s; a task's own output goes through its bounded log pump"},
    {"sorvaned/internal/dataplane.cpp",
     "every engine tool, key maker and console query: 4 MiB and its limit (10 s, 30 s for -test) for the whole run, in "
     "a kill-on-close job ended at either bound and once the tool ends"},
    {"publisher/x11_tools.cpp", "the X tools: 1 MiB and a deadline for the whole read, in a kill-on-close job"},
    {"publisher/x11_source.cpp", "the encoder's stream: read frame by frame while it publishes, ended with the capture"},
    {"publisher/helper_source.cpp", "the capture helper's stream: framed messages, ended with the source"},
    {"publisher/semantic_access.cpp", "the adapter's answers: one line at a time, ended with the backend"},
    {"it-helper/realsys.cpp",
     "a command's output: 1 MiB kept of each stream, in a kill-on-close job ended at the run's limit and at its end"},
    {"host/common/command_runner.cpp",
     "a step's output: bounded lines kept, 60 minutes for the whole step; a captured run: its cap and required limit, "
     "in a job ended at the limit (and at the end, when asked)"},
    {"host/service/daemon_process.cpp",
     "an installer tool's output: the last 4 MiB kept, its limit, in a kill-on-close job; the host daemon's log file "
     "for the daemon itself"},
    {"host/cell/cell_windows.cpp", "the Cell runtime's output goes to its log file, never read back by the host"},
};

// Functions that take a child's output without a job or without a deadline of their own (the file,
// and a name in the function), and why.
struct OutsideAJob {
  std::string file, function, why;
};
const std::vector<OutsideAJob> outside_a_job = {
    {"host/cell/cell_windows.cpp", "spawn_in_job",
     "the Cell runtime runs in its job for as long as it serves; its output goes into its log, never read back"},
    {"host/service/daemon_process.cpp", "create_process_in_job",
     "the host daemon runs in its job for as long as it serves; its output goes into its log file, never read back"},
    {"platform/service_manager.cpp", "start_answer_limit",
     "the service host is the service: it outlives its starter, so it is in no job of the caller's (its start answer "
     "has a deadline)"},
    {"platform/scheduled_tasks.cpp", "task_host_mode_flag",
     "the task host's detached half is the task's instance, which outlives the caller as a task does (the answer has "
     "a deadline)"},
    {"platform/scheduled_tasks.cpp", "start_output_pump",
     "a task's action runs in the instance's job for as long as the task runs; its output goes through the bounded "
     "log pump, never read back"},
    {"publisher/x11_source.cpp", "ffmpeg",
     "the encoder's stream is read while it publishes, for as long as the capture lasts; the encoder is ended by its "
     "pid with the capture"},
    {"publisher/helper_source.cpp", "start helper",
     "the capture helper's stream is read while the source lives, each stage under its own deadline; the helper is "
     "ended by its pid with the source"},
    {"publisher/semantic_access.cpp", "LineSemanticBackend",
     "the adapter's answers are read while the backend lives; the adapter is ended by its pid with the backend"},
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
  static const quelby::testing::WordedPattern uncapped{
      std::regex(R"(\b(read_stdout_to_end|read_to_end)\s*\(\s*\))"), {"read_to_end", "read_stdout_to_end"}};
  return uncapped.in(code_of(line));
}

// A child's standard output or errors taken into a pipe or descriptor the caller reads.
bool takes_child_output(const std::string& line) {
  static const quelby::testing::WordedPattern taken{
      std::regex(R"(\b(stdout|stderr)_target\s*=\s*[\w:]*StdioTarget::(pipe|descriptor)\s*\()"), {"StdioTarget::"}};
  return taken.in(code_of(line));
}

// The lines of the function around line `at`: from the end of the one before it to its own end (a
// closing brace in the first column ends a function at namespace scope).
std::string function_around(const std::vector<std::string>& lines, std::size_t at) {
  std::size_t first = at;
  while (first > 0 && !lines[first - 1].starts_with("}")) --first;
  std::size_t last = at;
  while (last + 1 < lines.size() && !lines[last].starts_with("}")) ++last;
  std::string text;
  for (std::size_t i = first; i <= last; ++i) text += code_of(lines[i]) + "\n";
  return text;
}

// Whether a function's text runs its child in a job and reads against a deadline.
bool runs_in_a_job(const std::string& function) {
  static const std::regex job(R"(\bjob\s*=|\bJob\s+\w+\s*[({])");
  return std::regex_search(function, job);
}
bool reads_against_a_deadline(const std::string& function) {
  static const std::regex deadline(R"(\b\w*(deadline|limit)\w*\b)");
  return std::regex_search(function, deadline);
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
  const std::vector<std::string> bounded = {"Out run(Path p) {", "  Job job(true);", "  options.job = &job;",
                                            "  options.stdout_target = StdioTarget::pipe();",
                                            "  auto read = read_to_end_bounded(fd, cap, deadline);", "}"};
  EXPECT_TRUE(runs_in_a_job(function_around(bounded, 3)));
  EXPECT_TRUE(reads_against_a_deadline(function_around(bounded, 3)));
  const std::vector<std::string> unbounded = {"}", "Out run(Path p) {", "  // no Job job here, no deadline",
                                              "  options.stdout_target = StdioTarget::pipe();", "  drain(fd);", "}",
                                              "Out next() { Job job(true); auto deadline = now(); }"};
  EXPECT_FALSE(runs_in_a_job(function_around(unbounded, 3)));
  EXPECT_FALSE(reads_against_a_deadline(function_around(unbounded, 3)));
}

TEST(ChildOutput, EveryShippedReadOfAChildsOutputIsBounded) {
  ASSERT_TRUE(fs::is_directory(source_root() / "platform")) << source_root();
  std::vector<std::string> uncapped, unlisted, unbounded_runs;
  std::map<std::string, int> listed_hits;
  std::map<std::size_t, int> exempt_hits;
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
      const std::string function = function_around(lines, at);
      if (runs_in_a_job(function) && reads_against_a_deadline(function)) continue;
      bool exempt = false;
      for (std::size_t entry = 0; entry < outside_a_job.size(); ++entry) {
        if (outside_a_job[entry].file != file || function.find(outside_a_job[entry].function) == std::string::npos)
          continue;
        exempt = true;
        ++exempt_hits[entry];
      }
      if (!exempt) unbounded_runs.push_back(place);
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
  listing.str("");
  for (const auto& place : unbounded_runs) listing << "  " << place << "\n";
  EXPECT_TRUE(unbounded_runs.empty()) << "a child whose output is read runs in a job (a kill-on-close one, ended at "
                                         "the read's end) and is read against a deadline; these are not:\n"
                                      << listing.str();
  // The lists stay short and true: every entry still names a place that takes a child's output.
  for (const auto& [file, how] : taking_output) {
    EXPECT_GT(listed_hits[file], 0) << file << " (" << how << ") needs no entry";
  }
  for (std::size_t entry = 0; entry < outside_a_job.size(); ++entry) {
    const auto& [file, function, why] = outside_a_job[entry];
    EXPECT_GT(exempt_hits[entry], 0) << file << " " << function << " (" << why << ") needs no entry without a job or deadline";
  }
}

}  // namespace
