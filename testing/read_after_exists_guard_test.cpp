// A writer that is not done yet (a shell's `echo x >> f`, a program's ofstream) makes its file
// before it puts anything in it, so a test that waits for a file to exist and then reads it may read
// it empty or half written on a loaded machine. Such a test waits for what it will read instead
// (testing::eventually_written, or a wait on the content it checks). This test reads every test
// source and flags a wait on the existence of a path followed, within the same test, by a read of
// that path; a place where the writer moves the file in whole (a rename) may stay, listed with why.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::code_of;

const quelby::testing::AllowedPlaces allowed = {
    {{"host/update/boot_task_test.cpp", "fs::exists(seen / \"uid\")"},
     "the host stand-in writes the id aside and moves it in whole"},
    {{"publisher/child_environment_test.cpp", "fs::exists(path)"},
     "every dump it waits for is written aside and moved in whole"},
    {{"testing/local_service/local_service_test.cpp", "exists(started_)"},
     "the started program writes its version aside and moves it in whole"},
    {{"host/update/update_runner_test.cpp", "fs::exists(marker); }));"},
     "the runner stand-in writes the marker aside and moves it in whole"},
    {{"platform/scheduled_tasks_test.cpp", "fs::exists(instance)"},
     "the instance record is written aside and renamed into place"},
    {{"platform/scheduled_tasks_test.cpp", "fs::exists(hosted)"},
     "the hosted instance record is written aside and renamed into place"},
};

// The first argument of the first `exists(` in `code`, without spaces and namespace names; empty
// when there is none.
std::string exists_argument(const std::string& code) {
  const std::size_t at = code.find("exists(");
  if (at == std::string::npos) return {};
  int depth = 0;
  std::string argument;
  for (std::size_t i = at + 6; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '(') {
      if (depth++ == 0) continue;
    } else if (c == ')' || (c == ',' && depth == 1)) {
      if (c == ')' && --depth > 0) {
        argument += c;
        continue;
      }
      break;
    }
    if (c != ' ') argument += c;
  }
  for (const std::string prefix : {"std::filesystem::", "fs::"}) {
    if (argument.starts_with(prefix)) argument.erase(0, prefix.size());
  }
  if (argument.starts_with("symlink_status(")) return {};
  return argument;
}

// Whether `code` reads the file at `argument` whole.
bool reads(const std::string& code, const std::string& argument) {
  std::string flat;
  for (const char c : code)
    if (c != ' ') flat += c;
  for (const char* reader : {"slurp(", "read_text_file(", "read_text(", "file_text(", "child_read_file(",
                             "ifstream", "read_file(", "service_read("}) {
    const std::size_t at = flat.find(reader);
    if (at == std::string::npos) continue;
    const std::size_t open = flat.find('(', at);
    if (open != std::string::npos && flat.compare(open + 1, argument.size(), argument) == 0) return true;
  }
  return false;
}

// Whether `line` closes the function a line indented by `indent` is in: a brace at the start of a
// line outside every class, or closing a member of one.
bool ends_a_function(const std::string& line, std::size_t indent) {
  const std::size_t at = line.find_first_not_of(' ');
  return at != std::string::npos && line[at] == '}' && at < indent && at <= 2;
}

// The lines that wait on a path's existence and are followed, before the test or helper ends, by
// a read of that path.
std::vector<std::size_t> waits_then_reads(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = code_of(lines[i]);
    const bool waits = code.find("eventually(") != std::string::npos ||
                       (i > 0 && code_of(lines[i - 1]).find("eventually(") != std::string::npos) ||
                       code.find("while (!") != std::string::npos;
    if (!waits || code.find("!fs::exists") != std::string::npos || code.find("!std::filesystem::exists") != std::string::npos)
      continue;
    // A path named in a text is a sample of code, not a wait.
    if (quelby::testing::code_outside_texts(lines[i]).find("exists(") == std::string::npos) continue;
    const std::string argument = exists_argument(code);
    // A wait that reads the file itself waits for what it holds.
    if (argument.empty() || reads(code, argument)) continue;
    const std::size_t indent = lines[i].find_first_not_of(' ');
    for (std::size_t j = i + 1; j < lines.size() && !ends_a_function(lines[j], indent); ++j) {
      if (reads(code_of(lines[j]), argument)) {
        found.push_back(i + 1);
        break;
      }
    }
  }
  return found;
}

TEST(ReadAfterExists, TheReadingFindsAReadOfTheFileAWaitSawMade) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::size_t> found;
  };
  const std::vector<Case> cases = {
      {"a read of the file waited for",
       {"  ASSERT_TRUE(eventually([&] { return fs::exists(here / \"pid\"); }));",
        "  const std::string pid = read_text_file(here / \"pid\");", "}"},
       {1}},
      {"a read of another file",
       {"  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));",
        "  const std::string ran = slurp(folder / \"ran\");"},
       {}},
      {"a read in the next test",
       {"  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));", "}",
        "  const std::string ran = slurp(marker);"},
       {}},
      {"a wait for the file to go",
       {"  ASSERT_TRUE(eventually([&] { return !fs::exists(marker); }));", "  EXPECT_EQ(slurp(marker), \"\");"},
       {}},
      {"a wait that reads the file itself",
       {"  ASSERT_TRUE(eventually([&] { return fs::exists(marker) && slurp(marker) == \"ran\\n\"; }));",
        "  EXPECT_EQ(slurp(marker), \"ran\\n\");"},
       {}},
      {"a read in the class's next member",
       {"    if (!eventually([&] { return fs::exists(output); })) return 0;", "  }",
        "  static std::string output_once(const fs::path& output) { return read_file(output); }"},
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(waits_then_reads(c.lines), c.found) << c.what;
}

TEST(ReadAfterExists, NoTestReadsAFileItOnlyWaitedToExist) {
  const auto reading = quelby::testing::read_test_sources(QUELBY_TREE, allowed, waits_then_reads);
  EXPECT_GT(reading.files, 100u);
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "a file's writer makes it before it writes it: wait for what the test reads "
      "(testing::eventually_written) rather than for the file to exist");
}

}  // namespace
