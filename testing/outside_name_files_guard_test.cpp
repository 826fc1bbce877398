// Every file the platform layer names after a name that comes from outside (a task, a service, a
// pipe, an event, a credential's target) must fit a file name's 255 bytes for the longest name it
// accepts, and for the longest name an earlier build accepted: otherwise a name it took in answers
// "too long" only once its longest file (a temporary, an instance record) is made. This test reads
// the platform sources and fails when a line joins a path from a computed name that the list below
// does not hold, with why that name always fits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path source_root = QUELBY_TREE;

// "<file>: <code>" of each place, and why what it names fits.
const std::map<std::string, std::string> listed = {
    {"platform/credentials.cpp: return vault / (stem + std::string(file_extension));",
     "the stem is the SHA-256 of the target in hexadecimal: 64 bytes"},
    {"platform/files.cpp: return folder / (name + \".note\");", "a 16-digit hash of the account folder's place"},
    {"platform/files.cpp: auto made = make_account_folder(place.shared / (place.name + \".\" + suffix), place.account, place.mode);",
     "an account's folder: its SID or number and a short suffix"},
    {"platform/named_event.cpp: return events_dir() / to_hex(bytes);", "an event name of at most 120 bytes, 240 in hexadecimal"},
    {"platform/pipe.cpp: return std::optional<fs::path>(**folder / *name);",
     "a pipe name of at most 255 bytes (pipe_base_name), its socket file itself; a bind of one too long for a socket "
     "address is answered 206"},
    {"platform/pipe.cpp: const fs::path path = folder.path / *name;", "as above"},
    {"platform/pipe.cpp: const fs::path path = *folder / *name;", "as above"},
    {"platform/pipe.cpp: state->path = **folder / *name;", "as above"},
    {"platform/power_requests.cpp: auto path = power_requests_dir() / (named + \"-\" + std::to_string(next.fetch_add(1)) + \".json\");",
     "numbers only"},
    {"platform/scheduled_tasks.cpp: return folder.path / (task_stem(name) + std::string(suffix));",
     "the task stem, shortened to leave room for the longest suffix and temporary"},
    {"platform/scheduled_tasks.cpp: return hosted_instances_dir() / (folder.principal + \".\" + task_stem(name) + std::string(suffix));",
     "the task stem leaves room for the longest SID too"},
    {"platform/scheduled_tasks.cpp: fs::path earlier_path = folder.path / *earlier;",
     "an earlier build's record, looked for only where its name fits (earlier_record_name)"},
    {"platform/scheduled_tasks.cpp: const fs::path earlier_record = folder.path / *earlier;", "as above"},
    {"platform/scheduled_tasks.cpp: const fs::path path = folder.path / (escaped + std::string(suffix));",
     "an earlier build's leftovers, only removed: a name that does not fit was never made"},
    {"platform/service_manager.cpp: fs::path config_path(const std::string& key) { return service_table_dir() / (key + \".json\"); }",
     "the service key, shortened to leave room for the status's temporary"},
    {"platform/service_manager.cpp: fs::path status_path(const std::string& key) { return service_table_dir() / (key + \".status.json\"); }",
     "as above"},
    {"platform/service_manager.cpp: fs::path lock_path(const std::string& key) { return service_table_dir() / (key + \".lock\"); }",
     "as above"},
    {"platform/service_manager.cpp: return service_table_dir() / (stem_that_fits(key, longest_control_key, '\\\\') + \".control\");",
     "shortened further to fit a socket address"},
    {"platform/service_manager.cpp: fs::path entry_lock_path(const std::string& key) { return service_table_dir() / (key + \".entry\"); }",
     "names an in-process lock, no file"},
};

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

TEST(OutsideNameFiles, EveryPathJoinedFromANameIsListedWithWhyItFits) {
  // A path joined with a computed name: "/ (<expression> + ...)", "/ *name" or "/ to_hex(...)".
  static const std::regex joined(R"(/ (\(\w.*\+|\*\w|to_hex\())");
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(source_root / "platform")) {
    const std::string file = entry.path().filename().string();
    if (!entry.is_regular_file() || entry.path().extension() != ".cpp" || file.ends_with("_test.cpp") ||
        file.find("for_tests") != std::string::npos)
      continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const std::string code = quelby::testing::code_of(line);
      if (code.find("/ ") == std::string::npos || !std::regex_search(quelby::testing::code_outside_texts(line), joined)) continue;
      found.insert("platform/" + file + ": " + trimmed(code));
    }
  }
  EXPECT_TRUE(quelby::testing::found_as_listed(found, listed, " (a path joined from a name: say why it fits 255 bytes)",
                                               " (listed but not found)"));
}

}  // namespace
