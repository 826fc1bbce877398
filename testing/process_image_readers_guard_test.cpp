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

std::string trimmed(const std::string& code) {
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return code.substr(first, code.find_last_not_of(" \t") - first + 1);
}

// Whether a line's code reads a process's image: a call of process_image_path, or /proc/self/exe.
bool reads_a_process_image(const std::string& code, const std::string& raw) {
  return code.find("process_image_path(") != std::string::npos || raw.find("\"/proc/self/exe\"") != std::string::npos;
}

TEST(ProcessImageReaders, TheFormsAreFound) {
  EXPECT_TRUE(reads_a_process_image("auto image = platform::process_image_path(pid);", ""));
  EXPECT_TRUE(reads_a_process_image("", "fs::path exe = fs::read_symlink(\"/proc/self/exe\", ec);"));
  EXPECT_FALSE(reads_a_process_image("auto cwd = platform::process_working_folder(pid);", ""));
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
    {"host/uninstall/elevated_removal.cpp: auto image = platform::process_image_path(static_cast<pid_t>(*app_pid), "
     "image_path_room);",
     "the identity of the application's file: a replaced one is not the installed file, so the uninstaller does not "
     "wait for that copy"},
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
