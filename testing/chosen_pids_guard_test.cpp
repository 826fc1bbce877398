// A test that hands a chosen pid to the next process (by writing the pid space's last pid) proves
// nothing unless that process is the next one started there: anything else of the test that starts
// a program in between (a loop of sleeps, a command substitution, a helper thread's child) takes the
// pid on a slow machine, and the test fails for it. This test reads every source and script of the
// tree and fails on a place that hands a pid out, unless the place is on the list below with why
// nothing else starts a program in that pid space meanwhile, or why a taken pid is tried again.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"testing/pid_namespace.hpp", "std::ofstream next(\"/proc/sys/kernel/ns_last_pid\")"},
     "next_id_is, the one writer of the tests' code (child_at_id and every test that hands an id out call it): "
     "it hands the id out a clock tick after any start of what held it, so that the newcomer's start is not "
     "the start of the process whose id it takes (the product tells the two apart by it where no pidfd holds "
     "a process); each caller runs in a PID namespace of the test's own, forks at once, and skips or tries "
     "again when another process took the id"},
    {{"testing/pid_namespace.hpp", "args.set_tid = reinterpret_cast<std::uint64_t>(ids);"},
     "child_at_ids: the ids are asked for the very child being made, which the kernel gives it or refuses (an id "
     "another process holds is never taken from it), so nothing started meanwhile can take them in its stead; "
     "its one caller skips when the kernel refused"},
    {{"platform/process_test.cpp", "args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);"},
     "fork_as: the id is asked for the very child being made, which the kernel gives it or refuses (EEXIST while "
     "another process holds it), so nothing started meanwhile can take it in its stead; its callers ask again "
     "while the id is still held and skip or fail when the kernel refused otherwise"},
    {{"scripts/tests/demo_stop_test.sh", "echo $((quick - 1)) >/proc/sys/kernel/ns_last_pid"},
     "the test's shell meanwhile runs the ending (which starts nothing) and then waits with builtins alone"},
    {{"scripts/tests/suite_room_test.sh", "echo $((command_pid - 1)) >/proc/sys/kernel/ns_last_pid"},
     "in a pid space of the test's own, tried again until the start meant for it has the pid ($! tells), as the "
     "watcher's own looks at the room may take it first"},
    {{"scripts/tests/demo_stop_test.sh", "echo $((ends - 1)) >/proc/sys/kernel/ns_last_pid"},
     "the programs of the round wait on a pipe or sleep, none in a loop, and the test's shell waits for the "
     "hand-out"},
};

// A place that writes the last pid: the file's name beside a write (a redirection, a stream, an open
// for writing). Reading it, to count what was started, hands nothing out.
std::vector<std::size_t> handing_out(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Asked of the kernel for the child itself (clone3's ids to take): a hand-out too.
    if (line.find(".set_tid =") != std::string::npos || line.find(".set_tid=") != std::string::npos) {
      found.push_back(i + 1);
      continue;
    }
    const auto at = line.find("ns_last_pid");
    if (at == std::string::npos) continue;
    const std::string before = line.substr(0, at);
    const bool writes = before.find('>') != std::string::npos || before.find("ofstream") != std::string::npos ||
                        before.find("std::fstream") != std::string::npos || line.find("O_WRONLY") != std::string::npos ||
                        line.find("\"w\"") != std::string::npos;
    if (writes) found.push_back(i + 1);
  }
  return found;
}

fs::path source_root() { return fs::path(QUELBY_TREE); }

bool is_code_or_script(const fs::path& relative) {
  if (relative == "testing/chosen_pids_guard_test.cpp") return false;  // its own cases
  const auto extension = relative.extension().string();
  if (extension == ".cpp" || extension == ".hpp" || extension == ".sh" || extension == ".py") return true;
  return quelby::testing::is_shell_script(source_root() / relative);
}

TEST(ChosenPids, TheReadingFindsEveryFormOfHandingAPidOut) {
  struct Case {
    std::string line;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {R"(echo $((pid - 1)) >/proc/sys/kernel/ns_last_pid)", true},
      {R"(  std::ofstream last("/proc/sys/kernel/ns_last_pid");)", true},
      {R"(  int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);)", true},
      {R"(    with open("/proc/sys/kernel/ns_last_pid", "w") as f:)", true},
      {R"x(before="$(cat /proc/sys/kernel/ns_last_pid)")x", false},
      {R"(  std::ifstream last("/proc/sys/kernel/ns_last_pid");)", false},
      {R"(  args.set_tid = reinterpret_cast<std::uint64_t>(ids);)", true},
      {R"(  args.set_tid_size = 2;)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!handing_out({c.line}).empty(), c.flagged) << c.line;
}

TEST(ChosenPids, EveryPlaceThatHandsAPidOutSaysWhyNothingElseTakesIt) {
  const auto reading = quelby::testing::read_sources(
      source_root(), is_code_or_script, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return handing_out(lines); });
  EXPECT_GT(reading.files, 100u);
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "a test that hands a chosen pid out starts nothing else in that pid space until the process meant for "
      "it has it (no loop of sleeps, no command substitution meanwhile), or tries again; list each place "
      "here with why");
}

}  // namespace
