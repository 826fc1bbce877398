// What an earlier runner of a run left at work in its folder (an installer, what it started) goes on
// changing the installed program until it is ended. end_run_leftovers answers what it could not end
// (a process the kernel holds past every kill, one it could not hold, a folder it could not resolve),
// and a caller that goes on as if all were ended installs beside it or tells the owner what is
// installed while it still changes: a resumed runner ran the installer again beside a leftover it
// could not end. This guard reads the product's sources and fails on a call of end_run_leftovers that
// is not listed here with what its caller does when something is left, so that each new one is
// judged as these were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether the line calls `name`: a definition or declaration names `result_type` just before it; a
// call never does.
bool calls(const std::string& line, const std::string& name, std::string_view result_type) {
  const std::string code = quelby::testing::code_outside_texts(line);
  const std::string call = name + "(";
  for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
    if (!quelby::testing::word_at(code, at, call.size() - 1)) continue;
    std::string before = code.substr(0, at);
    while (!before.empty() && before.back() == ' ') before.pop_back();
    if (before.ends_with(result_type)) continue;
    return true;
  }
  return false;
}

bool ends_run_leftovers(const std::string& line) { return calls(line, "end_run_leftovers", "LeftoverEnd"); }

const quelby::testing::AllowedPlaces allowed = {
    {{"host/update/update_runner.cpp", "leftovers = end_run_leftovers(folder, log);"},
     "a resumed runner: with something left it installs nothing (its TEMP stays under it too) and ends the run "
     "as one whose installer could not be stopped, with what is installed now"},
    {{"host/update/windows_update.cpp", "if (end_run_leftovers(folder, log).left) {"},
     "the host giving up a run, or telling one over an unreadable state: with something left the run stays "
     "open, as one a runner works in, and the next start tries again; the owner is never told what is "
     "installed while it may still change"},
};

TEST(LeftoverEnds, TheFormsAreFound) {
  const struct {
    const char* line;
    bool flagged;
  } cases[] = {
      {"    end_run_leftovers(folder, log);", true},
      {"  (void)end_run_leftovers(folder, log);", true},
      {"  if (end_run_leftovers(folder, log).left) {", true},
      {"  const auto left = update::end_run_leftovers(run_folder, nullptr).ended;", true},
      {"LeftoverEnd end_run_leftovers(const fs::path& folder, std::FILE* log) {", false},
      {"[[nodiscard]] LeftoverEnd end_run_leftovers(const std::filesystem::path& run_folder, std::FILE* log);", false},
      {"  // end_run_leftovers(folder) ends what is left", false},
      {"  log(\"end_run_leftovers(x)\");", false},
      {"  my_end_run_leftovers(folder);", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ends_run_leftovers(c.line), c.flagged) << c.line;
}

TEST(LeftoverEnds, EveryCallSaysWhatItsCallerDoesWithALeftover) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(ends_run_leftovers), 100,
      "a call of end_run_leftovers: list it with what its caller does when something could not be ended (it must "
      "never install beside it, nor tell what is installed while it may still change it)",
      quelby::testing::MatchIn::code);
}

// The desktop application the update closes before an installer runs is the other thing left at
// work over the installed program: a copy close_host_programs could not close (one it could not
// hold, or one that outlived its kill) had the installer replace the program under it, said nowhere.
// Each call is listed with what its caller does when a copy stays open.
bool closes_host_programs(const std::string& line) {
  return calls(line, "close_host_programs", "HostProgramsClosed");
}

TEST(LeftoverEnds, TheClosingsAreFound) {
  const struct {
    const char* line;
    bool flagged;
  } cases[] = {
      {"  const HostProgramsClosed closing = close_host_programs(paths.install_dir);", true},
      {"  (void)close_host_programs(install_dir);", true},
      {"  if (std::size_t closed = close_host_programs(paths.install_dir).closed; closed != 0) {", true},
      {"HostProgramsClosed close_host_programs(const fs::path& install_dir) {", false},
      {"[[nodiscard]] HostProgramsClosed close_host_programs(const std::filesystem::path& install_dir);", false},
      {"  // close_host_programs(dir) closes them", false},
  };
  for (const auto& c : cases) EXPECT_EQ(closes_host_programs(c.line), c.flagged) << c.line;
}

TEST(LeftoverEnds, EveryClosingOfTheDesktopApplicationSaysWhatItsCallerDoesWithACopyLeftOpen) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"host/update/update_runner.cpp", "const HostProgramsClosed closing = close_host_programs(paths.install_dir);"},
       "the installer's run: with a copy left open it logs what stayed, starts no installer and ends the run "
       "with a reason the owner reads (programs_open before the target, rollback_programs_open before the "
       "rollback)"},
  };
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(closes_host_programs), 100,
      "a call of close_host_programs: list it with what its caller does when a copy stays open (it must never "
      "start an installer over it, nor keep it from the log and the run's result)",
      quelby::testing::MatchIn::code);
}

// A refusal of the update runner reaches the update log alone when it happens; the owner reads
// only results. Each refusal is listed with who tells the owner of the run it refused, and when, so
// that a new one is judged for it: a refusal that stops a run nobody else ends leaves the owner
// waiting on a booking nothing answers. A check that fails, a desktop application that stays open,
// a result that can be neither kept nor told are results (or a copy removed), never refusals.
bool refuses_in_the_runner(const std::string& line) {
  const std::string code = quelby::testing::code_outside_texts(line);
  return code.find("return refuse(") != std::string::npos || code.find("return runner_exit_refused;") != std::string::npos;
}

TEST(LeftoverEnds, EveryRefusalOfTheUpdateRunnerSaysWhoTellsTheOwner) {
  const std::string runner = "host/update/update_runner.cpp";
  const std::string no_run = "no run of this folder's is told: ";
  const quelby::testing::AllowedPlaces allowed = {
      {{runner, "return refuse(\"not a run\")"}, no_run + "the argument names none"},
      {{runner, "return refuse(\"the update runner runs only as SYSTEM\")"},
       no_run + "a runner the host service did not start; its own runner tells the run"},
      {{runner, "return refuse(running.error())"},
       "the host service, at its next start: the run stays in flight, is resumed, and given up once its "
       "resumes ran out, told as interrupted"},
      {{runner, "if (!running_id || !copy_id || *running_id != *copy_id) return refuse(not_own);"},
       no_run + "a copy other than the run folder's; the folder's own copy tells the run"},
      {{runner, "return refuse(not_own);"},
       "the host service: a folder not SYSTEM's own is never trusted for its plan; the run is resumed and "
       "given up, told as interrupted"},
      {{runner, "return refuse(\"another runner works on this update\")"},
       "the runner at work (or the host service holding a run it gives up): it tells the run"},
      {{runner, "return refuse(\"couldn't take the run lock: \""},
       "the host service: the run is resumed and given up, told as interrupted"},
      {{runner, "return refuse(\"no plan\")"},
       "the host service: a plan it cannot read keeps the run open, one that reads as none is told as "
       "plan_unreadable with its folder set aside"},
      {{runner, "return refuse(plan.error())"}, "the host service: told as plan_unreadable, its folder set aside"},
      {{runner, "return refuse(\"the plan is not sane\")"},
       "the host service: told as plan_unreadable, its folder set aside"},
      {{runner, "return runner_exit_refused;"},
       "the passes' lock not had: the owner's note of a held-up run says so now, and the host service's pass "
       "finishes the run at a later start"},
      {{runner, "return refuse(std::move(text));"},
       "refuse_held_up, once the plan names the owner: the owner's note of a held-up run says why now (a kept "
       "result that cannot be read, a state that cannot be read), and the host service tells how the run ended"},
      {{runner, "return refuse(\"this run was given up; nothing is installed\")"},
       "the host service, finishing the giving up it began: told as interrupted"},
      {{runner, "return refuse(\"this run is not in flight; nothing is installed\")"},
       "told before: the run ended (told, rolled back or given up) and a boot task its delete left started this"},
  };
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE),
      [](const fs::path& relative) {
        return quelby::testing::is_shipped_product_source(relative) &&
               relative.generic_string().starts_with("host/update/");
      },
      allowed, quelby::testing::lines_taken_by(refuses_in_the_runner), 5,
      "a refusal of the update runner: list it with who tells the owner of the run it refused, and when (a "
      "refusal nobody else tells must be a result instead, in the owner's words)");
}

}  // namespace QUELBY_FILE_SCOPE
