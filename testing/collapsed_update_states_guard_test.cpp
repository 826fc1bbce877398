// The update state's plain reader answers the empty state both when nothing is there and when what
// is there cannot be read (a read the disk failed, torn, zero filled): "no run in flight" either
// way. Code that acts on "no run" through it (deletes a boot task, removes a run folder, refuses a
// runner) acts on a run that may be in flight: a runner started from its boot task after a restart
// part-way through its run read the state through it once the disk failed the read, said the run
// was not in flight and deleted the task that was to finish it. This guard reads the product's
// sources and fails on a use of the plain reader that is not listed here with why "no run" is
// harmless there; the rest ask read_update_state_if_readable, which tells the two apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool reads_the_state_collapsed(const std::string& line) {
  const std::string code = quelby::testing::code_outside_texts(line);
  const std::string call = "read_update_state(";
  for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
    const bool word_start = at == 0 || !(std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_');
    if (!word_start) continue;
    // Its own definition and declaration are not uses.
    if (code.find("records::State read_update_state(") != std::string::npos) continue;
    return true;
  }
  return false;
}

const quelby::testing::AllowedPlaces allowed = {
    {{"host/update/update_files.cpp", "records::State stored = read_update_state(state_dir);"},
     "set_update_phase takes only the resume count of the run it names again: a state it cannot read counts from "
     "0, and the phase it writes is the caller's"},
    {{"host/update/windows_update.cpp", "if (auto run = active_run(read_update_state(paths.state_dir))) {"},
     "the pass: without a run named it goes to finish_runs_left_open_holding, which reads the state for "
     "unreadable itself and acts on an unreadable state as on a run that may be in flight"},
    {{"host/update/windows_update.cpp", "const records::State state = read_update_state(paths.state_dir);"},
     "finish_interrupted_update_holding: without a run named it goes to finish_runs_left_open_holding, as the "
     "pass does"},
};

TEST(CollapsedUpdateStates, TheFormsAreFound) {
  const struct {
    const char* line;
    bool flagged;
  } cases[] = {
      {"  const records::State stored = read_update_state(paths.state_dir);", true},
      {"  if (!active_run(read_update_state(dir))) delete_boot_task(log);", true},
      {"  const auto readable = read_update_state_if_readable(paths.state_dir);", false},
      {"records::State read_update_state(const fs::path& state_dir) {", false},
      {"records::State read_update_state(const std::filesystem::path& state_dir);", false},
      {"  // read_update_state(dir) says no run", false},
      {"  log(\"read_update_state(x)\");", false},
      {"  auto s = my_read_update_state(dir);", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads_the_state_collapsed(c.line), c.flagged) << c.line;
}

TEST(CollapsedUpdateStates, EveryPlainReadOfTheUpdateStateSaysWhyNoRunIsHarmlessThere) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(reads_the_state_collapsed), 100,
      "read the update state with read_update_state_if_readable where an empty state is acted on as no run in "
      "flight (a state that cannot be read may name one); list a place where no run is harmless here with why",
      quelby::testing::MatchIn::code);
}

}  // namespace QUELBY_FILE_SCOPE
