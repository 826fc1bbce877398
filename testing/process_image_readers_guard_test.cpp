// A process's image path, as /proc shows it, carries " (deleted)" after the path once the file it
// was started from was replaced or removed, which is what an installer does when it renames a new
// program over the old one while a copy runs. The closer of the desktop application compared the
// shown path with the installed one as it stood, so a copy running a replaced file was no copy to
// it, and an installer started over it. So a reader of a process's image goes through
// platform::image_file_path, or is listed below with what a replaced file makes of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

using quelby::testing::trimmed;

// Whether a line's code reads a process's image: a call of process_image_path, /proc/self/exe, or
// the "exe" link of another process's folder under /proc read by hand.
bool reads_a_process_image(const std::string& code, const std::string& raw) {
  const bool reads_a_link = code.find("read_symlink(") != std::string::npos || code.find("readlink(") != std::string::npos;
  const bool names_the_image = raw.find("\"exe\"") != std::string::npos || raw.find("/exe\"") != std::string::npos;
  return code.find("process_image_path(") != std::string::npos || raw.find("\"/proc/self/exe\"") != std::string::npos ||
         (reads_a_link && names_the_image);
}

TEST(ProcessImageReaders, TheFormsAreFound) {
  const auto found = [](const std::string& line) {
    return reads_a_process_image(quelby::testing::code_outside_texts(line), quelby::testing::code_of(line));
  };
  EXPECT_TRUE(found("auto image = platform::process_image_path(pid);"));
  EXPECT_TRUE(found("fs::path exe = fs::read_symlink(\"/proc/self/exe\", ec);"));
  EXPECT_TRUE(found("const fs::path program = fs::read_symlink(proc / \"exe\", ec);"));
  EXPECT_TRUE(found("auto shown = fs::read_symlink(\"/proc/\" + std::to_string(pid) + \"/exe\", ec);"));
  EXPECT_TRUE(found("ssize_t n = ::readlink((folder + \"/exe\").c_str(), buffer, sizeof buffer);"));
  EXPECT_FALSE(found("auto cwd = platform::process_working_folder(pid);"));
  EXPECT_FALSE(found("auto target = fs::read_symlink(proc / \"cwd\", ec);"));
  EXPECT_FALSE(found("// fs::read_symlink(proc / \"exe\") is what process_image_path( does"));
}

// How many lines after a reader its path may go through the helper.
constexpr std::size_t reach = 3;

// Each reader whose path does not go through image_file_path within `reach` lines, by file and
// code, with what a replaced file makes of it.
const std::map<std::string, std::string> reviewed = {
    {"platform/process_facts.hpp: std::optional<std::string> process_image_path(pid_t pid, std::size_t max_bytes = "
     "4096);",
     "the reader itself"},
    {"platform/process_facts.cpp: std::optional<std::string> process_image_path(pid_t pid, std::size_t max_bytes) {",
     "the reader itself"},
    {"platform/process.cpp: if (const auto exe = process_image_path(pid)) {",
     "a process list's program name: the mark is cut there"},
    {"host/update/update_runner.cpp: auto image = platform::process_image_path(shown);",
     "a runner's copy told by its file name: one whose copy was removed carries no run on and is ended as left"},
    {"platform/scheduled_tasks.cpp: const fs::path program = fs::read_symlink(proc / \"exe\", ec);",
     "whether a process is the task host stand-in: one whose program file was replaced is taken for no task host, "
     "and the instance it claims is not counted as started by it"},
    {"platform/service_manager.cpp: const fs::path program = fs::read_symlink(fs::path(\"/proc\") / "
     "std::to_string(held->shown()) / \"exe\", ec);",
     "whether a control socket is served by the service host stand-in: one whose program file was replaced is taken "
     "for no service host, and what it answers is refused, never taken"},
    {"panestream-helper/enumerate.cpp: auto path = platform::process_image_path(pid, image_path_limit);",
     "the program path said for a window: the mark says its file is gone"},
    {"host/shell/desktop_app.cpp: if (program.empty()) program = \"/proc/self/exe\";",
     "the restart's fallback when no path could be read"},
    {"host/shell/shell_app_handle.cpp: std::filesystem::path executable = std::filesystem::read_symlink(\"/proc/self/exe\", "
     "ec);",
     "only its folder is used, which the mark leaves as it is"},
    {"sorvaned/cmd/service.cpp: fs::path exe = fs::read_symlink(\"/proc/self/exe\", ec);",
     "the daemon's own program for its service entry; not replaced under it by the host's installer"},
    {"publisher/program/main.cpp: deps.own_executable = std::filesystem::read_symlink(\"/proc/self/exe\", ec);",
     "the publisher's own program, started afresh for each session"},
};

TEST(ProcessImageReaders, EveryReaderTakesTheFilePathOrIsListed) {
  std::set<std::string> found;
  const std::size_t read = quelby::testing::for_each_source(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_program_source,
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        for (std::size_t at = 0; at < lines.size(); ++at) {
          const std::string code = quelby::testing::code_of(lines[at]);
          if (!reads_a_process_image(quelby::testing::code_outside_texts(lines[at]), code)) continue;
          bool through_the_helper = false;
          for (std::size_t next = at; next < lines.size() && next <= at + reach; ++next)
            through_the_helper = through_the_helper ||
                                 quelby::testing::code_of(lines[next]).find("image_file_path(") != std::string::npos;
          if (!through_the_helper) found.insert(relative.generic_string() + ": " + trimmed(code));
        }
      });
  EXPECT_GT(read, 300u) << "the tree's sources were not found under " << QUELBY_TREE;
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, reviewed,
      " (reads a process's image: take the path through platform::image_file_path, which cuts the mark a replaced "
      "file gets, or list it here with what a replaced file makes of it)",
      " (listed, but no such reader is there any more)"));
}

}  // namespace QUELBY_FILE_SCOPE
