// A run folder keeps what a later process acts on: the plan, the result the run ended with (or was
// given up with), and the notes of a torn run's telling. read_small_file answers none both for a
// file that is not there and for one that is there but could not be looked at or read (a failing
// sector, a name the process may not look at, a second name), and a reader that takes the one for
// the other acts over what the run kept: the host that gave a run up took a kept result it could
// not read for none, told the owner the run was interrupted over how it had really ended, and wrote
// its own mark over that result. This guard reads the product's sources and fails on a read of a
// run folder's file through read_small_file that is not listed here with what a failed read does,
// so that each new one reads through read_run_file (which tells the two apart) or is judged as
// these were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// What names a file of a run folder in a read's arguments.
constexpr const char* run_folder_names[] = {"folder", "kept_result", "kept_path", "plan.json", "result.json",
                                            "note", "run_folder"};

bool reads_a_run_folder_file(const std::string& line) {
  // Texts kept: a file named by its text ("plan.json") is one.
  const std::string code = quelby::testing::code_of(line);
  const std::string call = "read_small_file(";
  for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
    if (!quelby::testing::word_at(code, at, call.size() - 1)) continue;
    // A definition or declaration names its result type just before it; a call never does.
    std::string before = code.substr(0, at);
    while (!before.empty() && before.back() == ' ') before.pop_back();
    if (before.ends_with(">") || before.ends_with("SmallFile")) continue;
    const std::string arguments = code.substr(at + call.size());
    for (const std::string name : run_folder_names) {
      for (std::size_t found = arguments.find(name); found != std::string::npos; found = arguments.find(name, found + 1)) {
        // "plan.json" and "result.json" are read as they are; the others as words of the code.
        if (name.find('.') != std::string::npos || quelby::testing::word_at(arguments, found, name.size())) return true;
      }
    }
  }
  return false;
}

const quelby::testing::AllowedPlaces allowed = {
    {{"host/update/update_runner.cpp", "auto plan_file = read_small_file(folder / \"plan.json\", plan_file_limit);"},
     "the runner refuses (\"no plan\") and installs nothing; the service's pass reads the plan through read_run_file "
     "and keeps the run open over one it cannot read"},
    {{"host/update/update_runner.cpp", "auto kept = read_small_file(kept_result, plan_file_limit);"},
     "looked at first (a failed look refuses); one there that cannot be read refuses too, and nothing is installed "
     "again"},
    {{"host/update/windows_update.cpp", "auto file = read_small_file(note, torn_telling_note_limit);"},
     "a torn run's telling note that cannot be read is none: the telling is made again, which costs the owner a "
     "second telling of the same failure, never a telling over another result"},
    {{"host/update/update_schedule.cpp", "auto note = read_small_file(channel.results / (channel.sid + \".note.json\"),"},
     "the desktop's read of the owner's note of a held-up run: one it cannot read shows nothing held up, and it "
     "changes nothing of the run; the booking waits for the result as before"},
    {{"host/update/update_files.cpp", "auto file = read_small_file(run_folder / \"plan.json\", plan_file_limit);"},
     "read_update_plan: no product code acts on it; one that would acts on what read_run_file tells apart"},
};

TEST(RunFolderReads, TheFormsAreFound) {
  const struct {
    const char* line;
    bool flagged;
  } cases[] = {
      {"    if (auto kept = read_small_file(kept_path, plan_file_limit)) {", true},
      {"  auto plan_file = read_small_file(folder / \"plan.json\", plan_file_limit);", true},
      {"  auto told = read_small_file(run / \"result.json\", 64);", true},
      {"  auto file = read_small_file(note, torn_telling_note_limit);", true},
      {"  auto file = read_small_file(update_state_path(state_dir), state_file_limit);", false},
      {"  auto file = read_small_file(path, plan_file_limit);", false},
      {"std::optional<SmallFile> read_small_file(const fs::path& path, std::size_t limit) {", false},
      {"  // read_small_file(kept_path) would take an unread one for none", false},
      {"  auto file = my_read_small_file(folder);", false},
      {"  auto file = read_small_file(notes_dir / \"a\", 64);", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads_a_run_folder_file(c.line), c.flagged) << c.line;
}

TEST(RunFolderReads, EveryReadSaysWhatAFileItCannotReadDoes) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(reads_a_run_folder_file), 100,
      "a read of a run folder's file through read_small_file, which answers none for a file there that could not be "
      "read as for one not there: read it through read_run_file, or list it with what a failed read does (it must "
      "never tell or write over what the run kept)",
      quelby::testing::MatchIn::code);
}

}  // namespace QUELBY_FILE_SCOPE
