// A job made not to end what it holds when it is let go leaves running whatever its program started
// and did not wait for: a service said stopped, a task said ended or a step said done while a child
// of it still runs. Every shipped function or member that makes a job whose kill_on_close is not
// plainly true is listed here with why what runs on there is no part of anything said ended. This
// test reads the sources.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The text between the bracket at `open` and the one that closes it.
std::string bracketed(const std::string& code, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    if (code[i] == '(' || code[i] == '{') ++depth;
    if ((code[i] == ')' || code[i] == '}') && --depth == 0) return code.substr(open + 1, i - open - 1);
  }
  return code.substr(open + 1);
}

// The argument without comments and blanks.
std::string bare(std::string argument) {
  for (std::size_t start; (start = argument.find("/*")) != std::string::npos;) {
    const std::size_t end = argument.find("*/", start);
    argument.erase(start, end == std::string::npos ? std::string::npos : end + 2 - start);
  }
  std::string out;
  for (char c : argument)
    if (std::isspace(static_cast<unsigned char>(c)) == 0) out += c;
  return out;
}

// Whether `code` makes a Job ("Job name(...)", "Job(...)", "make_unique<Job>(...)") with an
// argument other than true: one that lets what it holds run on once it is let go.
bool makes_a_job_that_lets_go(const std::string& function_code) {
  std::istringstream lines(function_code);
  std::string code;
  for (std::string line; std::getline(lines, line);) code += quelby::testing::code_outside_texts(line) + "\n";
  for (std::size_t at = code.find("Job"); at != std::string::npos; at = code.find("Job", at + 3)) {
    if (at > 0 && identifier_char(code[at - 1])) continue;
    if (at >= 5 && code.compare(at - 5, 5, "Job::") == 0) continue;  // the job's own members
    std::size_t i = at + 3;
    if (i < code.size() && identifier_char(code[i])) continue;
    if (i < code.size() && code[i] == '>') ++i;
    while (i < code.size() && code[i] == ' ') ++i;
    while (i < code.size() && identifier_char(code[i])) ++i;
    while (i < code.size() && code[i] == ' ') ++i;
    if (i >= code.size() || (code[i] != '(' && code[i] != '{')) continue;
    const std::string argument = bare(bracketed(code, i));
    if (!argument.empty() && argument != "true") return true;
  }
  return false;
}

const std::map<std::string, std::string> jobs_that_let_go = {
    {"host/common/command_runner.cpp:run_command",
     "a step that ends by itself is done when it says so; what it leaves running by itself (a service it set up) "
     "runs on by design, and a step past its limit is ended with all it started"},
    {"host/common/command_runner.cpp:run_captured_process",
     "the caller chooses (end_leftovers): a program that ran out of time is ended whole; one that ended by itself "
     "may leave a service it started, which runs under the service manager"},
};

TEST(JobsLetGo, EveryJobThatLetsWhatItHoldsRunOnIsListed) {
  EXPECT_TRUE(makes_a_job_that_lets_go("  platform::Job job(/*kill_on_close=*/false);\n"));
  EXPECT_TRUE(makes_a_job_that_lets_go("  job_ = std::make_unique<Job>(false);\n"));
  EXPECT_TRUE(makes_a_job_that_lets_go("  Job job(end_leftovers);\n"));
  EXPECT_FALSE(makes_a_job_that_lets_go("  Job job(/*kill_on_close=*/true);\n  Job other;\n"));
  EXPECT_FALSE(makes_a_job_that_lets_go("void end_instance_job(Job& job) {\n  std::unique_ptr<pf::Job> job_;\n"));
  EXPECT_FALSE(makes_a_job_that_lets_go("Job::Job(Job&& other) noexcept\n"));
  const auto found = quelby::testing::shipped_functions_and_members_that(QUELBY_TREE, makes_a_job_that_lets_go);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, jobs_that_let_go,
      ": makes a job that lets what its program started run on once it is let go; end it with the job (kill on "
      "close, or end what is left once the program ended) or list it here with why nothing said ended still runs",
      ": listed, but makes no such job any more"));
}

}  // namespace
