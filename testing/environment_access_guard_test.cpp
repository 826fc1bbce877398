// The C library's table of the environment is not safe to walk while another thread changes it:
// setenv may move the table to new memory and free the old one, and a getenv or a walk of `environ`
// on another thread then reads freed memory (a list of the publisher's tools' environment on a pool
// thread did, beside a test's change of PATH). The product reads and changes its environment only
// through platform/environment.hpp, whose calls hold one lock of the process and hand back copies.
// This test reads the shipped sources and fails on any other read or change of the environment,
// unless it is named below with why it may stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace {

namespace fs = std::filesystem;
using quelby::testing::AllowedPlaces;

// Reads or changes the environment without the platform's lock: the C library's and GLib's calls,
// the table itself, and the calls that read a variable themselves where the caller could have named
// its value (a search of PATH, the temporary folder, Xlib's default display, GLib's folders).
bool touches_the_environment(const std::string& line) {
  static constexpr std::string_view hints[] = {"env", "exec", "spawnp", "popen", "system", "temp_directory_path",
                                               "XOpenDisplay", "g_get_"};
  if (std::ranges::none_of(hints, [&](std::string_view hint) { return line.find(hint) != std::string::npos; }))
    return false;
  static const std::regex touch(
      R"((\b(secure_)?getenv|\b(g_)?(setenv|unsetenv|getenv)|\bputenv|\bclearenv|\bg_listenv)\s*\(|\b(__)?environ\b|)"
      R"(\bg_get_environ\b|\bg_environ_|\b(execvp|execvpe|execlp|posix_spawnp|popen)\s*\(|(::|std::)system\s*\(|)"
      R"(\btemp_directory_path\s*\(|\bXOpenDisplay\s*\(\s*(nullptr|NULL|0)\s*\)|)"
      R"(\bg_get_(home_dir|tmp_dir|user_name|real_name|user_\w+_dir|system_\w+_dirs)\s*\()");
  return std::regex_search(quelby::testing::code_outside_texts(line), touch);
}

const AllowedPlaces allowed = {
    {{"platform/environment.cpp", ""}, "the lock's own calls"},
    {{"publisher/test_helper/fake_helper.cpp", "std::getenv("},
     "the tests' stand-in window-sharing helper, a program of its own that reads its mode at its start, before any "
     "thread"},
    {{"publisher/fuzz/viewer_message_fuzz.cpp", "const fs::path staging ="},
     "a fuzz driver, a program of its own with no thread of its own, that names its staging folder"},
    {{"host/computers/fuzz/archive_fuzz.cpp", "std::string name = (fs::"},
     "a fuzz driver, a program of its own with no thread of its own, that names its scratch file"},
    {{"publisher/test_client/fit_probe.cpp", "std::getenv("},
     "the tests' fit probe, a program of its own that reads its limit at its start, before any thread"},
};

TEST(EnvironmentAccess, TheReadingFindsEveryReadAndChangeOfTheEnvironment) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"  const char* value = std::getenv(\"PATH\");", true},
      {"  if (const char* v = getenv(name)) {", true},
      {"  ::setenv(\"HOME\", home.c_str(), 1);", true},
      {"  ::unsetenv(name.c_str());", true},
      {"  g_setenv(\"GDK_BACKEND\", \"x11\", TRUE);", true},
      {"  for (char** entry = environ; *entry; ++entry) {", true},
      {"  ::clearenv();", true},
      {"  putenv(text);", true},
      {"  for (char** entry = __environ; *entry; ++entry) {", true},
      {"  ::execvp(argv[0], argv.data());", true},
      {"  posix_spawnp(&pid, \"tar\", nullptr, nullptr, argv, envp);", true},
      {"  FILE* out = popen(command.c_str(), \"r\");", true},
      {"  std::system(\"true\");", true},
      // Split, so that the guard of paths under /tmp does not take this row for one.
      {"  auto folder = std::filesystem::temp_" "directory_path(error);", true},
      {"  display = XOpenDisplay(nullptr);", true},
      {"  gchar** names = g_listenv();", true},
      {"  const gchar* home = g_get_home_dir();", true},
      {"  const gchar* config = g_get_user_config_dir();", true},
      {"  display = XOpenDisplay(named->c_str());", false},
      {"  RealSystem system(state_dir);", false},
      {"  ::execve(program, argv, envp);", false},
      {"  auto value = platform::environment_value(\"PATH\");", false},
      {"  platform::set_environment_value(\"HOME\", home);", false},
      {"  // getenv(\"PATH\") would read the table unlocked", false},
      {"  log(\"the environ of the child\");", false},
      {"  options.environment = child_environment(set);", false},
  };
  for (const auto& [line, touches] : rows) EXPECT_EQ(touches_the_environment(line), touches) << line;
}

TEST(EnvironmentAccess, ShippedCodeReadsAndChangesTheEnvironmentOnlyUnderItsLock) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(touches_the_environment), 400,
      "read the environment with platform::environment_value or current_environment and change it with "
      "platform::set_environment_value (platform/environment.hpp), or say on the list in this test why a place "
      "may stay",
      quelby::testing::MatchIn::code);
}

}  // namespace
