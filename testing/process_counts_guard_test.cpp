// Test programs run side by side, each test with a machine root of its own, and they run the same
// programs (the service host, the test service, the test child). A test that looked over every
// process of the machine for what its own start left counted the hosts of the tests beside it, and
// failed for them on a loaded machine: it said "3 hosts run on after the service was deleted" when
// none of its own did. This test reads the tree's test code and fails on a walk over every process
// (`/proc` listed whole, or the process list), unless the place is listed below with how it keeps
// to what its own test started: `quelby::testing::processes_over` (testing/machine_root_fixture.hpp)
// keeps to the processes of a root.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const quelby::testing::AllowedPlaces allowed = {
    {{"testing/machine_root_fixture.cpp", "const auto processes = platform::list_processes();"},
     "processes_over: a program's processes whose environment names the test's own machine root"},
    {{"testing/test_launcher/test_launcher_main.cpp", "DIR* proc = ::opendir(\"/proc\");"},
     "the launcher's descendants: only what runs below the launcher itself"},
    {{"testing/account_of_this_run.hpp", "for (const auto& entry : std::filesystem::directory_iterator(\"/proc\", error)) {"},
     "processes of the account this run made for itself, which nothing else runs as"},
    {{"testing/private_display.hpp",
      "for (auto it = std::filesystem::directory_iterator(\"/proc\", ec); !ec && it != std::filesystem::directory_iterator();"},
     "processes whose environment names the test's own private display"},
    {{"host/shell/test_page.hpp", "const auto processes = quelby::platform::list_processes();"},
     "web processes whose parent is this test program"},
    {{"platform/process_test.cpp", "auto list = list_processes();"},
     "in a PID namespace of the test's own, where nothing else runs; and this process's own child and itself"},
    {{"it-helper/realsys_test.cpp", "for (const auto& entry : fs::directory_iterator(\"/proc\")) {"},
     "processes of the account the test made for its owner"},
    {{"sorvaned/cmd/service_test.cpp", "auto processes = pf::list_processes();"},
     "the engine below the keeper below this test's service host, by parents"},
    {{"sorvaned/cmd/run_test.cpp", "auto processes = platform::list_processes();"},
     "the engine below the keeper below this test's run, by parents"},
};

// The numbers (from 1) of the lines, code only, that walk over every process.
std::vector<std::size_t> walks_over_every_process(const std::vector<std::string>& lines) {
  static const std::regex walk(R"(directory_iterator\s*\(\s*"/proc"|opendir\s*\(\s*"/proc"\s*\)|\blist_processes\s*\()");
  std::vector<std::size_t> found;
  // Every walk names "/proc" or list_processes: a line with neither is passed over before the
  // expression, which over every line of the tests took most of the guard's limit under the
  // sanitizers.
  for (std::size_t n = 0; n < lines.size(); ++n)
    if ((lines[n].find("/proc") != std::string::npos || lines[n].find("list_processes") != std::string::npos) &&
        std::regex_search(lines[n], walk))
      found.push_back(n + 1);
  return found;
}

TEST(ProcessCounts, TheReadingFindsEveryWalkOverEveryProcess) {
  quelby::testing::expect_samples_read(walks_over_every_process, {
      {"/proc listed", "for (const auto& p : fs::directory_iterator(\"/proc\", ec)) {\n", {1}},
      {"/proc opened", "  DIR* d = ::opendir(\"/proc\");\n", {1}},
      {"the process list", "  const auto all = platform::list_processes();\n", {1}},
      {"one process's folder", "  std::ifstream in(\"/proc/\" + std::to_string(pid) + \"/cmdline\");\n", {}},
      {"a process's tasks", "  for (auto& t : fs::directory_iterator(fs::path(\"/proc\") / id / \"task\")) {\n", {}},
  });
}

TEST(ProcessCounts, EveryWalkOverEveryProcessInTestCodeKeepsToWhatItsTestStarted) {
  quelby::testing::expect_every_test_code_place_listed(
      QUELBY_TREE, allowed,
      [](const std::filesystem::path&, const std::vector<std::string>& lines) { return walks_over_every_process(lines); },
      "a test's walk over every process of the machine meets what the tests beside it run of the same programs: "
      "keep to this test's root with quelby::testing::processes_over (testing/machine_root_fixture.hpp), or list "
      "the place here with how it keeps to what its own test started");
}

}  // namespace
