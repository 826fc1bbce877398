// The update state, the owner's update request and the result a run keeps in its folder are files
// one process writes and a later one reads to decide to act: a runner started by a boot task resumes
// the run the state names unless its folder keeps how it ended, the host service's pass finishes a
// run in flight or installs the release a request asks for. A write of them that fails leaves the
// later process acting on what was there before: a host that gave a run up and could not note the
// state idle left the run named, and the boot task its failed delete left started a runner that
// installed the update the owner had been told had failed; one that could not keep its mark in the
// run's folder left a runner nothing to refuse the run on. This guard reads the product's sources
// and fails on a write of any of them that is not listed here with what the later process does when
// that write fails, so that each new one is judged as these were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The writers whose files a later process acts on.
// (The run's kept result is written as replace_update_file(kept_result or kept_path, ...).)
constexpr const char* writers[] = {"write_update_state(",    "set_update_phase(",     "write_update_request(",
                                   "remove_update_request(", "leave_update_request(", "replace_update_file(kept_"};

bool writes_an_acted_on_state(const std::string& line) {
  const std::string code = quelby::testing::code_outside_texts(line);
  for (const std::string call : writers) {
    for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      const bool word_start = at == 0 || !(std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_');
      if (!word_start) continue;
      // A definition or declaration names its result type just before it; a call never does.
      std::string before = code.substr(0, at);
      while (!before.empty() && before.back() == ' ') before.pop_back();
      if (before.ends_with("OsStatus") || before.ends_with("std::string>")) continue;
      return true;
    }
  }
  return false;
}

const quelby::testing::AllowedPlaces allowed = {
    {{"host/update/update_files.cpp", "return write_update_state(state_dir, std::move(phase), std::move(run), resumes);"},
     "set_update_phase itself: its answer is its caller's, and each caller is listed here"},
    {{"host/update/update_runner.cpp", "set_update_phase(paths.state_dir, \"installing\", plan.run)"},
     "the installation not noted leaves the run's earlier phase: a runner stopped meanwhile is resumed from that "
     "phase of the same run (\"starting\" checks for a busy host and installs again), never a run the state does "
     "not name"},
    {{"host/update/update_runner.cpp", "set_update_phase(paths.state_dir, \"rolling_back\", plan.run)"},
     "the rollback not noted leaves \"installing\": a runner stopped meanwhile is resumed as installing, finds the "
     "target unhealthy again and rolls back"},
    {{"host/update/update_runner.cpp", "set_update_phase(paths.state_dir, \"idle\", \"\")"},
     "finish_run: the result is kept in the run's folder before it is told, so a runner or pass that meets the run "
     "still named tells that result again and closes the run, never installs over it"},
    {{"host/update/windows_update.cpp", "set_update_phase(paths.state_dir, \"starting\", run)"},
     "the run not noted as starting starts no runner and ends the job as \"runner\": the state names no run of it, "
     "and a runner started for it later refuses a run the state does not name"},
    {{"host/update/windows_update.cpp", "set_update_phase(paths.state_dir, \"idle\", \"\")"},
     "a runner that did not start: its copy is removed first, so a state left naming the run meets a folder "
     "without a runner, which the next start closes rather than resumes"},
    {{"host/update/windows_update.cpp", "if (auto idle = write_update_state(paths.state_dir, \"idle\", \"\", 0); !idle)"},
     "an unreadable state rewritten once every run is told: left unreadable, the next start looks for the run it "
     "would have named again, and a runner over it installs nothing and keeps its boot task"},
    {{"host/update/windows_update.cpp", "if (auto written = write_update_state(paths.state_dir, \"idle\", \"\", 0)"},
     "a run whose runner is gone: no runner can be started for it, and the next start meets it again and writes "
     "idle again"},
    {{"host/update/windows_update.cpp", "write_update_state(paths.state_dir, state.phase, *run, state.resumes + 1)"},
     "a resume not counted starts no runner (it could repeat without end): the next start counts it again"},
    {{"host/update/windows_update.cpp", "write_update_state(paths.state_dir, state.phase, *run, given_up_resumes)"},
     "a run being given up, its count noted past every count a resume writes before anything else of the giving "
     "up: a runner a boot task left refuses the run so noted; one not noted leaves that to the mark in the run's "
     "folder, and where that fails too the runner's copy is removed, so no runner carries the run on and the next "
     "start gives it up"},
    {{"host/update/windows_update.cpp", "if (auto marked = replace_update_file(kept_path, serialize_update_result(result)); !marked) {"},
     "the giving up's mark in the run's folder: one not written tells the owner nothing and leaves the run open for "
     "the next start, with the count noted before it (or, where that failed too, the runner's copy removed) keeping "
     "a runner a boot task left from carrying it on; it is never written over a result the disk tore, which is told "
     "with its folder set aside whole"},
    {{"host/update/update_runner.cpp", "if (auto kept = replace_update_file(kept_result, serialize_update_result(result)); !kept) {"},
     "the runner's own result kept before it is told: one not kept is said in the log and told all the same; "
     "where its telling fails too the run stays open with nothing kept, and the resumed runner goes through the "
     "run again before it tells"},
    {{"host/update/windows_update.cpp", "if (auto closed = write_update_state(paths.state_dir, \"idle\", \"\", 0)"},
     "a run given up: the result it was given up with is kept in the run's folder before the owner is told, so a "
     "runner a boot task left starts over the run still named tells that result again and closes the run"},
    {{"host/update/update_schedule_store.cpp", "if (auto left = write_update_request(*channel, request); !left)"},
     "a booking's request not left: the booking is not saved and the owner is told, and the service keeps what it "
     "held, which the owner's earlier booking stands for"},
    {{"host/update/update_schedule_store.cpp", "if (auto withdrawn = remove_update_request(*channel); !withdrawn)"},
     "a request withdrawn before its booking goes: a withdrawal that fails keeps the booking and is answered; "
     "where the booking's own write failed after its request was left, the answer says beside the cause that the "
     "request the service holds could not be withdrawn and may still be installed, and each check withdraws a "
     "request left without a booking once the disk lets it"},
    {{"host/update/update_schedule_store.cpp", "return remove_update_request(channel);"},
     "withdraw_unbooked_request: a request left without a booking, withdrawn at each check and at a cancel; one "
     "that cannot go is said (standard error, or the cancel's answer) and tried again at the next check"},
    {{"host/update/update_schedule_store.cpp", "if (!kept_after_failure(remove_update_request(channel))) return false;"},
     "the tick's change of a booking: a request that cannot be withdrawn keeps the booking, and the next tick "
     "tries again"},
    {{"host/update/update_schedule_store.cpp", "(void)leave_update_request(channel,"},
     "a request left for a booking kept: a failed one is said on standard error, and the tick leaves it again at "
     "its next turn; until then the service holds the request the booking had before"},
    {{"host/update/update_schedule.cpp", "auto written = write_update_request(channel, request);"},
     "leave_update_request itself: a failure is said on standard error and answered to its callers"},
};

TEST(ActedOnStateWrites, TheFormsAreFound) {
  const struct {
    const char* line;
    bool flagged;
  } cases[] = {
      {"  if (auto idle = write_update_state(paths.state_dir, \"idle\", \"\", 0); !idle)", true},
      {"  (void)set_update_phase(dir, \"idle\", \"\");", true},
      {"  if (!kept_after_failure(remove_update_request(channel))) return false;", true},
      {"  auto written = update::write_update_request(channel, request);", true},
      {"    if (auto marked = replace_update_file(kept_path, serialize_update_result(result)); !marked) {", true},
      {"  return replace_update_file(path, serialize_update_plan(plan));", false},
      {"platform::OsStatus write_update_state(const fs::path& state_dir, std::string phase, std::string run,", false},
      {"platform::OsStatus set_update_phase(const std::filesystem::path& state_dir, std::string phase, std::string run);",
       false},
      {"std::expected<void, std::string> remove_update_request(const RequestChannel& channel) {", false},
      {"  // set_update_phase(dir) notes the phase", false},
      {"  log(\"write_update_state(x)\");", false},
      {"  my_set_update_phase(dir);", false},
  };
  for (const auto& c : cases) EXPECT_EQ(writes_an_acted_on_state(c.line), c.flagged) << c.line;
}

TEST(ActedOnStateWrites, EveryWriteSaysWhatALaterProcessDoesWhenItFails) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(writes_an_acted_on_state), 100,
      "a write of the update state or the owner's update request that a later process acts on: list it with what "
      "that process does when the write fails (what it acts on then must agree with what the owner was told)",
      quelby::testing::MatchIn::code);
}

}  // namespace QUELBY_FILE_SCOPE
