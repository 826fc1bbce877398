#include "testing/forked_child.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace quelby::testing {
namespace QUELBY_FILE_SCOPE {
namespace fs = std::filesystem;

TEST(ForkedChild, AMachineThatCannotPrepareIsToldApartFromWorkThatFails) {
  // The probe answers for the preparation alone: neither the work's answer nor a failure of the
  // work may read as "the machine cannot".
  EXPECT_TRUE(machine_can([] { return true; }));
  EXPECT_FALSE(machine_can([] { return false; }));
  EXPECT_EQ(run_in_forked_child([] { return false; }, [] { return 0; }), prepare_failed);
  EXPECT_EQ(run_in_forked_child([] { return true; }, [] { return 7; }), 7);
  // A preparation that changes the child leaves the test process as it was.
  const pid_t before = ::getpid();
  EXPECT_TRUE(machine_can([] { return ::setsid() >= 0; }));
  EXPECT_EQ(::getsid(0), ::getsid(before));
}

TEST(ForkedChild, APrivateMountNamespaceIsOfferedOnlyWhereTheRootIsAMountPoint) {
  // The reason the full-disk tests skip is the one the probe finds, and only that: as root on a
  // machine whose root is a mount point the namespace must be there; elsewhere the probe must say no
  // rather than let a test fail inside its child.
  bool root_is_a_mount_point = false;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && point == "/") root_is_a_mount_point = true;
  }
  const bool offered = machine_can(private_mount_namespace);
  if (::geteuid() != 0) {
    EXPECT_FALSE(offered) << "an ordinary account got a mount namespace";
    return;
  }
  if (!root_is_a_mount_point) {
    EXPECT_FALSE(offered);
    GTEST_SKIP() << no_private_mount_namespace;
  }
  EXPECT_TRUE(offered) << "root on a machine whose root is a mount point was refused a private mount namespace";
}

// The text of a call's first argument, up to the comma at its own depth.
std::string first_argument(const std::string& text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 1) return text.substr(open + 1, i - open - 1);
  }
  return {};
}

std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\n') out += c;
  }
  return out;
}

// The names given to `machine_can` in a file: what its tests ask about before they fork.
std::set<std::string> probed_names(const std::string& text) {
  std::set<std::string> names;
  const std::string call = "machine_can(";
  for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
    // The preparation is the first argument; what the child runs may follow it.
    std::string argument;
    for (size_t i = at + call.size(), depth = 1; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
      if (depth == 0 || (c == ',' && depth == 1)) break;
      argument += c;
    }
    const size_t colon = argument.rfind("::");
    if (colon != std::string::npos) argument = argument.substr(colon + 2);
    names.insert(squeezed(argument));
  }
  return names;
}

TEST(ForkedChild, EveryTestThatForksAPreparedChildAsksTheMachineFirst) {
  // A child whose preparation the machine may refuse (a mount namespace, leaving the control groups)
  // exits with `prepare_failed`, which its test would read as a failure of what it checks. Each such
  // call is in a file that asks `machine_can` about the same preparation and skips, naming it.
  // These preparations cannot be refused once the test's own checks passed (root makes the account
  // or the group it hands over itself):
  const std::vector<std::string> cannot_be_refused = {
      "[]{returntrue;}",
      // platform/process_test.cpp: root moves its child into a group it made and handed over, then
      // becomes an account; nothing there depends on the machine.
      "[&]{if(!handed.empty()){",
  };
  const fs::path tree = QUELBY_TREE;
  std::vector<std::string> unprobed;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "build" || name == "node_modules" || name.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (!name.ends_with("_test.cpp") || it->path() == tree / "testing" / "forked_child_test.cpp") continue;
    std::ifstream in(it->path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::set<std::string> probed = probed_names(text);
    const std::string call = "run_in_forked_child(";
    for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
      const std::string prepare = squeezed(first_argument(text, at + call.size() - 1));
      bool fine = false;
      for (const auto& allowed : cannot_be_refused) fine = fine || prepare.starts_with(allowed);
      for (const auto& name : probed) fine = fine || (!name.empty() && prepare.find(name) != std::string::npos);
      if (!fine) unprobed.push_back(fs::relative(it->path(), tree).string() + ": " + prepare.substr(0, 80));
    }
  }
  EXPECT_TRUE(unprobed.empty()) << [&] {
    std::string out = "forked children whose preparation is not first asked of the machine (machine_can):\n";
    for (const auto& line : unprobed) out += "  " + line + "\n";
    return out;
  }();
}

// Whether a shell line (its comment cut off) runs `unshare` with a mount namespace of its own.
bool shell_unshares_mounts(const std::string& line) {
  const std::string code = line.substr(0, line.find(" #"));
  if (code.find_first_not_of(" \t") != std::string::npos && code[code.find_first_not_of(" \t")] == '#') return false;
  for (size_t at = code.find("unshare "); at != std::string::npos; at = code.find("unshare ", at + 1)) {
    std::istringstream words(code.substr(at + 8));
    for (std::string word; words >> word && word.starts_with("-");) {
      if (word == "--mount" || word.starts_with("--mount=") || word == "--mount-proc" ||
          word.starts_with("--mount-proc=") || (!word.starts_with("--") && word.find('m') != std::string::npos))
        return true;
    }
  }
  return false;
}

// The shell form of asking the machine first: a namespace made for nothing, whose failure the test
// turns into a skip with its reason.
bool shell_probes_mounts(const std::string& line) {
  return line.find("unshare -m true") != std::string::npos || line.find("unshare --mount true") != std::string::npos;
}

TEST(ForkedChild, TheShellTestFormsAreToldApart) {
  EXPECT_TRUE(shell_unshares_mounts(R"x(  message="$(unshare -m bash -c 'mount --bind a a')")x"));
  EXPECT_TRUE(shell_unshares_mounts("unshare --pid --fork --mount-proc sh"));
  EXPECT_TRUE(shell_unshares_mounts("unshare -mpf sh"));
  EXPECT_FALSE(shell_unshares_mounts("unshare --net /bin/bash -c 'ip link set lo up'"));
  EXPECT_FALSE(shell_unshares_mounts("  # unshare -m bash"));
  EXPECT_TRUE(shell_probes_mounts(R"(if ! unshare -m true 2>/dev/null; then)"));
}

TEST(ForkedChild, EveryShellTestThatNeedsAPrivateMountAsksTheMachineFirst) {
  // In a root whose "/" is a plain folder (a container, a chroot) unshare cannot make the namespace
  // private and fails before the test's own command runs: a shell test asks with a namespace made
  // for nothing first, and skips with its reason where the machine says no.
  const fs::path tree = QUELBY_TREE;
  std::vector<std::string> unprobed;
  std::size_t scripts = 0;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "build" || name == "node_modules" || name.starts_with("."))) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || !quelby::testing::is_shell_script(it->path())) continue;
    ++scripts;
    std::ifstream in(it->path());
    bool probed = false, skips = false;
    std::vector<std::string> uses;
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (shell_probes_mounts(line)) {
        probed = true;
        continue;
      }
      if (line.find("skipped: ") != std::string::npos) skips = true;
      if (shell_unshares_mounts(line) && !probed)
        uses.push_back(fs::relative(it->path(), tree).string() + ":" + std::to_string(number) + ": " + line);
    }
    if (!skips && probed) unprobed.push_back(fs::relative(it->path(), tree).string() + ": asks, but says no skip");
    unprobed.insert(unprobed.end(), uses.begin(), uses.end());
  }
  EXPECT_GT(scripts, 0u);
  EXPECT_TRUE(unprobed.empty()) << [&] {
    std::string out = "shell tests that need a private mount namespace without asking the machine first "
                      "(\"unshare -m true\", then \"skipped: <reason>\"):\n";
    for (const auto& line : unprobed) out += "  " + line + "\n";
    return out;
  }();
}

}  // namespace
}  // namespace quelby::testing
