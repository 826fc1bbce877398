/*
 * Drives the return to managed hosting and the purge of the local recovery copy end to end,
 * against a scripted coordinator, a fake Cell and real setup, configuration and status files. The
 * fixture stores a starting state, queues the coordinator's answers and records the host steps the
 * code takes, so a test can compare the order of steps, the requests sent and the state left on
 * disk. File faults, torn files and a small disk then break single writes or looks, to show at
 * which point a failure still leaves the earlier state and from which point the new one stands.
 * Tests sign in themselves, because the fixture starts signed out.
 */
#include "host/cell/managed_return.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_setup.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/hosted_backup_for_tests.hpp"
#include "host/cell/served_cell_replacement.hpp"
#include "host/cell/small_disk_for_tests.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/records/cell_setup_state.hpp"
#include "host/records/cell_supervisor_status.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/torn_files.hpp"

namespace quelby::cell {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using test_support::StreamedReply;
using test_support::StreamedRequest;

using test_support::slurp;
using test_support::SmallDisk;

// State shared by the tests: `answers` and `refuse_with` script the coordinator, `drains_converge`
// decides whether a drain reaches its fence, and `steps` tells afterwards what was done and in
// which order.
class ManagedReturnTest : public test_support::BackupFakesTest {
 public:
  // The stored source (kCellId at generation 3) has to agree with migration(), which names the
  // same Cell and source generation 3. Change one without the other and the return is refused as
  // bound to another Cell.
  void SetUp() override {
    test_support::BackupFakesTest::SetUp();
    records::CellSetupState state;
    state.schema = 1;
    state.phase = "recovery_hold";
    state.host_id = "host_1";
    state.source_assignment.cell_id = kCellId;
    state.source_assignment.generation = 3;
    state.cell_public_key = "cell-public";
    state.migration_public_key = "migration-public";
    ASSERT_TRUE(records::store_setup_state(state, clock));
    // The supervisor runs: its status file is its own.
    supervisor = test_support::serve_refusing_supervisor();
    ASSERT_TRUE(supervisor);
    // A refusal set in `refuse_with` wins and uses up no answer. Otherwise the answers go out
    // first to last, one per request, and a request beyond the last gets a 500, so an unexpected
    // extra call shows up as a failure.
    coordinator.set([this](const StreamedRequest&) {
      std::lock_guard lock(answers_mutex);
      if (refuse_with) return StreamedReply::json(409, *refuse_with);
      if (answers.empty()) return StreamedReply::json(500, "{}");
      auto next = answers.front();
      answers.erase(answers.begin());
      return StreamedReply::json(200, next.dump());
    });
    // The proof text is read when the request comes, and a path other than the drain proof's gets
    // a 404.
    cell.set([this](const StreamedRequest& r) {
      if (r.path == kDrainProofPath) return StreamedReply::json(200, proof_text);
      return StreamedReply::json(404, "{}");
    });
  }

  // A migration that passes the binding checks against the fixture's state: the same Cell on both
  // sides, source generation 3 and target generation 4. Tests alter single fields of it to provoke
  // a refusal.
  json migration(std::string state = "source_draining") const {
    json m = {{"id", "ret_1"},
              {"customer_id", 42},
              {"source_cell_id", kCellId},
              {"source_generation", 3},
              {"target_cell_id", kCellId},
              {"target_generation", 4},
              {"target_profile", "managed"},
              {"target_public_key_thumbprint", "sha256:abc"},
              {"state", std::move(state)}};
    return m;
  }
  // Replaces the whole queue, so answers an earlier run left unused cannot leak into the next one.
  void answer_with(std::vector<json> list) {
    std::lock_guard lock(answers_mutex);
    answers = std::move(list);
  }

  // The supervisor's drain: the configuration at the drain fence and a ready status.
  void drain_here() {
    // Works on a copy: `config` stays undrained, and a test takes the drain back by writing
    // `config` again.
    auto drained = config;
    drained.migration_mode = "source";
    drained.accept_new_sessions = false;
    drained.accept_agent_tunnels = false;
    ASSERT_TRUE(write_cell_supervisor_config(drained));
    records::CellSupervisorStatus status;
    status.ready = true;
    // The ready status carries the identity and generation of the configuration just written, so
    // the two files agree about which Cell is drained.
    status.cell_id = drained.cell_id;
    status.generation = drained.generation;
    ASSERT_TRUE(records::write_supervisor_status_file(status));
  }

  // The `coordinator` member stays empty on purpose: the real service is filled in for it, so
  // requests travel over HTTP to the fake at base() and can be counted. The functions hold `this`,
  // so the result must not outlive the fixture.
  CellReturnServices services() {
    CellReturnServices s;
    s.clock = &clock;
    s.lock_setup = [this]() -> std::expected<std::shared_ptr<void>, foundation::NativeError> {
      // The mutex is not recursive: a path that took the setup lock twice on one thread would not
      // get past this line.
      setup_lock.lock();
      // A shared_ptr built with a deleter runs it even for a null pointer, so dropping the last
      // reference unlocks the mutex although there is no object behind it.
      return std::shared_ptr<void>(nullptr, [this](void*) { setup_lock.unlock(); });
    };
    // Answers the phase alone, read from disk at the time of the call, so the view a command
    // returns shows what was really stored. It needs a setup state that exists and parses.
    s.hosting_view = [this]() -> std::expected<std::string, foundation::NativeError> {
      auto state = records::load_setup_state();
      return json{{"phase", (*state)->phase}}.dump();
    };
    s.refresh_supervisor = [this]() -> std::expected<void, foundation::NativeError> {
      steps.push_back("refresh");
      return {};
    };
    // With `drains_converge` false the command succeeds but the configuration never reaches the
    // fence, as with a supervisor that takes the order and does not finish it.
    s.change_mode = [this](const std::string& path) -> std::expected<void, foundation::NativeError> {
      steps.push_back("mode " + path);
      if (drains_converge) drain_here();
      return {};
    };
    // The step is noted before the answer is chosen, so an empty `steps` proves that removal was
    // not even tried.
    s.purge_local_copy = [this](const std::string& cell_id) -> std::expected<void, foundation::NativeError> {
      steps.push_back("purge " + cell_id);
      if (!purge_allowed)
        return std::unexpected(foundation::NativeError::coded("native.cell_supervisor.not_drained",
                                                              "Vizavuru Dizo must be drained before local data removal"));
      return {};
    };
    return s;
  }

  std::filesystem::path setup_path() const { return cells_root() / "setup.json"; }
  // Unwraps both the result and the optional without a check, so call it only while a readable
  // setup state is on disk.
  records::CellSetupState stored() const { return **records::load_setup_state(); }
  std::string setup_text() const { return slurp(cells_root() / "setup.json"); }

  platform::ManualClock clock;
  std::unique_ptr<testing::PipeDaemon> supervisor;
  std::mutex setup_lock;
  std::mutex answers_mutex;
  std::vector<json> answers;
  std::vector<std::string> steps;
  // Deliberately not an object, with a nested value and a null: code that picked fields out of the
  // proof or rebuilt it would change it visibly. It is already compact, so dumping it again gives
  // the same bytes.
  std::string proof_text = R"([1,{"b":"x"},null])";
  bool drains_converge = true;
  bool purge_allowed = true;
  std::optional<std::string> refuse_with;
};

TEST_F(ManagedReturnTest, AnAnswerAlreadyCompleteEndsInTheManagedRecoveryHold) {
  sign_in();
  // The state says "complete" while the next step still says to drain. The single request below
  // shows that the state decides: no proof is sent on.
  answer_with({{{"migration", migration("complete")}, {"next", "drain_source_locally"}}});
  auto view = cell_hosting_return_to_managed(services(), base());
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(*view, R"({"phase":"managed_recovery_hold"})");
  EXPECT_EQ(stored().migration_id, "ret_1");
  EXPECT_EQ(coordinator.requests().size(), 1u);
  // The one request is the start of the return and has no body; an advance would carry a drain
  // proof.
  EXPECT_EQ(coordinator.requests()[0].body_size, 0u);
  // The coordinator asked for no drain; the Cell here is drained before the hold is recorded.
  EXPECT_EQ(steps, (std::vector<std::string>{"refresh", "mode /drain"}));
  EXPECT_EQ(load_cell_supervisor_config().value().migration_mode, "source");
}

// The converged record moved into place whose folder then could not be flushed: the hold began,
// and the failure is told on that record instead of putting the phase before it back over it.
TEST_F(ManagedReturnTest, AConvergedRecordInPlaceButNotFlushedKeepsTheHold) {
  sign_in();
  const std::string text = cells_root().string();
  // Kept so that the second run can start from the same state as the counted one.
  const std::string held = setup_text();
  answer_with({{{"migration", migration("complete")}, {"next", "none"}}});
  const auto seen = quelby::testing::count_file_steps(text, [&] { ASSERT_TRUE(cell_hosting_return_to_managed(services(), base())); });
  // The last flush after a move is the converged record's.
  int folder_flush = 0;
  // Walks back from the end, with `i` never below 1 so that `seen[i - 1]` exists. Steps are
  // counted from 1 by the fault and from 0 here, hence the added one: a rename at index 6 followed
  // by the folder's sync at index 7 gives 8. Searching from the front could stop at an earlier
  // store, such as that of "moving_to_managed".
  for (std::size_t i = seen.size(); i-- > 1 && !folder_flush;)
    if (seen[i].kind == quelby::testing::FileStepKind::sync && seen[i].path == text &&
        seen[i - 1].kind == quelby::testing::FileStepKind::rename)
      folder_flush = static_cast<int>(i) + 1;
  ASSERT_NE(folder_flush, 0);

  // The step number only holds if the second run repeats the first, so the state goes back to its
  // text from before the return. This write happens outside the fault scope and is not counted.
  std::ofstream(setup_path(), std::ios::trunc) << held;
  steps.clear();
  answer_with({{{"migration", migration("complete")}, {"next", "none"}}});
  std::expected<std::string, std::string> failed;
  {
    // The fault ends with this block, so the checks below read the files undisturbed.
    quelby::testing::FileFaultScope fault({.nth = folder_flush, .text = text, .error = EIO});
    failed = cell_hosting_return_to_managed(services(), base());
  }
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("Input/output error"));
  EXPECT_EQ(stored().phase, "managed_recovery_hold");
  EXPECT_EQ(stored().migration_id, "ret_1");
  // The move had already happened, so no temporary file may remain beside the state.
  EXPECT_EQ(quelby::testing::temporaries_left(text), std::vector<std::string>{});
}

TEST_F(ManagedReturnTest, BindingRefusalsLeaveTheSetupStateByteForByte) {
  sign_in();
  const std::string before = setup_text();
  // Each entry breaks one binding of migration(). A target generation of 3, for instance, equals
  // the source's 3, where the valid migration has 4.
  const std::vector<std::pair<std::string, json>> changes = {
      {"target_profile", "host"}, {"target_generation", 3}, {"target_cell_id", "cell_other"},
      {"customer_id", 43},        {"source_generation", 2}};
  for (const auto& [key, value] : changes) {
    SCOPED_TRACE(key);
    json m = migration();
    m[key] = value;
    // Only one answer is queued. Had the code obeyed "wait" and asked again, it would have met the
    // 500 and failed with another text, so the expected message proves the refusal came from the
    // first answer.
    answer_with({{{"migration", m}, {"next", "wait"}}});
    auto refused = cell_hosting_return_to_managed(services(), base());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Managed Vizavuru Dizo return is bound to another Cell");
    EXPECT_EQ(setup_text(), before);
  }
}

// A setup state that reads but does not parse (cut short, garbage, emptied, another build's) is no
// "not hosting": every step that would write the state or act on it (the return, the purge, the
// finish of a purge left for a later run, the settlement of a kept copy of the Cell that served)
// answers that it cannot read it and names it, asks nothing, removes nothing and leaves the file as
// it is.
TEST_F(ManagedReturnTest, ATornSetupStateIsLeftAsItIsAndStopsEveryStepThatWouldWriteIt) {
  struct Step {
    const char* what;
    bool copy_kept;  // a copy of the Cell that served kept beside it
    std::function<std::expected<void, std::string>(ManagedReturnTest&)> run;
  };
  // Brings results with different value and error types to one form. The `if constexpr` is needed
  // because the commands fail with a plain string, which has no `text` member, while the inner
  // functions fail with a NativeError.
  const auto answer = [](auto result) -> std::expected<void, std::string> {
    if (result) return {};
    if constexpr (std::is_same_v<std::decay_t<decltype(result.error())>, std::string>)
      return std::unexpected(result.error());
    else
      return std::unexpected(result.error().text);
  };
  const std::vector<Step> operations = {
      {"return", false, [&](ManagedReturnTest& t) { return answer(cell_hosting_return_to_managed(t.services(), t.base())); }},
      {"return beside a kept copy", true,
       [&](ManagedReturnTest& t) { return answer(cell_hosting_return_to_managed(t.services(), t.base())); }},
      {"purge", false, [&](ManagedReturnTest& t) { return answer(cell_hosting_purge_managed_source(t.services(), t.base())); }},
      {"purge beside a kept copy", true,
       [&](ManagedReturnTest& t) { return answer(cell_hosting_purge_managed_source(t.services(), t.base())); }},
      {"finish a purge left", false,
       [&](ManagedReturnTest& t) { return answer(finish_recovery_copy_purge(left_copy_purge(t.clock))); }},
      {"settle a kept copy", true, [&](ManagedReturnTest& t) { return answer(settle_kept_served_cell(t.clock)); }},
  };
  // This state has work left in it, a copy still to be removed. If a torn version of it were taken
  // for readable or for absent, the purge and the finish could not pass as having had nothing to
  // do.
  auto whole = stored();
  whole.phase = "managed";
  whole.migration_id = "ret_1";
  whole.local_copy_to_remove = true;
  ASSERT_TRUE(records::store_setup_state(whole, clock));
  // Signed in, so that a refusal comes from the torn state and not from a missing session.
  sign_in();
  for (const auto& torn : quelby::testing::torn_files(setup_text(), R"({"schema":2,"phase":"managed","cell":{}})")) {
    for (const auto& operation : operations) {
      SCOPED_TRACE(std::string(torn.what) + ", " + operation.what);
      // The pass before left the file torn, so a whole state is put back before the kept copy is
      // arranged and the file is torn again.
      ASSERT_TRUE(records::store_setup_state(whole, clock));
      auto kept = kept_served_cell();
      ASSERT_TRUE(kept);
      // The kept copy survives from one pass to the next, so it is made or dropped only where its
      // presence differs from what this operation needs.
      if (operation.copy_kept && !*kept) {
        ASSERT_TRUE(keep_served_cell(kCellId));
      }
      if (!operation.copy_kept && *kept) {
        ASSERT_TRUE(drop_kept_served_cell());
      }
      quelby::testing::put_torn(setup_path(), torn.bytes);
      steps.clear();
      const std::size_t calls_before = coordinator.requests().size();
      // A good answer stands ready, so a call that wrongly reached the coordinator would get on
      // with the return or purge. The unchanged request count shows that none did.
      answer_with({{{"migration", migration("complete")}, {"next", "none"}}});
      auto answered = operation.run(*this);
      ASSERT_FALSE(answered) << "a torn setup state was taken for one";
      EXPECT_THAT(answered.error(), HasSubstr("parse Cell setup state: "));
      EXPECT_THAT(answered.error(), HasSubstr(setup_path().string())) << "the file is not named";
      EXPECT_EQ(setup_text(), torn.bytes);
      EXPECT_TRUE(steps.empty()) << ::testing::PrintToString(steps);
      EXPECT_EQ(coordinator.requests().size(), calls_before);
      kept = kept_served_cell();
      ASSERT_TRUE(kept);
      // Checks both directions: a kept copy is still there, and none has appeared where there was
      // none.
      EXPECT_EQ(kept->has_value(), operation.copy_kept) << "the kept copy went";
    }
  }
}

// A look at the kept copy of the Cell that served which fails (a folder the Host may not search, a
// failing disk) is answered: read as "no folder", or as a mark that it was given up, the copy would
// be removed as one cut short, and with it the Cell that served.
TEST_F(ManagedReturnTest, AKeptCopyWhoseLookFailsIsNeverRemoved) {
  ASSERT_TRUE(keep_served_cell(kCellId));
  const std::filesystem::path kept = cells_root() / std::string(kReplacedCellFolder);
  std::filesystem::path beside = kept;
  // `+=` appends to the name without a separator, so this is a sibling of the kept folder, while
  // `kept / "given-up"` is an entry inside it. Both are among the places looked at.
  beside += ".given-up";
  for (const std::filesystem::path& looked_at : {kept, kept / "cell-id", kept / "given-up", beside}) {
    SCOPED_TRACE(looked_at.string());
    {
      quelby::testing::FileFaultScope failing(
          {.nth = 1, .text = looked_at.string() + "$", .error = EIO, .sticky = true, .looks = true});
      auto found = kept_served_cell();
      ASSERT_FALSE(found) << "a copy whose look failed was answered as " << (*found ? **found : "none");
      EXPECT_THAT(found.error().text, HasSubstr(looked_at.string()));
    }
    // The same look without the fault must still find the Cell's id, which shows that the failed
    // look removed nothing.
    auto found = kept_served_cell();
    ASSERT_TRUE(found) << found.error().text;
    ASSERT_TRUE(*found) << "the kept copy went";
    EXPECT_EQ(**found, kCellId);
  }
}

TEST_F(ManagedReturnTest, TheCellsDrainProofReachesTheCoordinatorUnchanged) {
  sign_in();
  // The first answer asks for the drain and so leads to the proof; the second, given to the
  // request that carries the proof, ends the return.
  answer_with({{{"migration", migration()}, {"next", "drain_source_locally"}},
               {{"migration", migration("recovery_hold")}, {"next", "none"}}});
  auto view = cell_hosting_return_to_managed(services(), base());
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(steps, (std::vector<std::string>{"refresh", "mode /drain"}));
  auto proofs = cell.requests();
  ASSERT_EQ(proofs.size(), 1u);
  // The Cell is addressed with its own management token, and the owner's session must not be
  // passed on to it.
  EXPECT_EQ(proofs[0].header("X-Cell-Management-Token"), secrets.management_token);
  EXPECT_FALSE(proofs[0].header("Authorization"));
  // Compared as parsed JSON, so the order of keys does not matter, but a field too many or too few
  // does.
  EXPECT_EQ(json::parse(proofs[0].body_prefix),
            json({{"migration_id", "ret_1"}, {"target_generation", 4}, {"target_public_key_thumbprint", "sha256:abc"}}));
  auto calls = coordinator.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].path, "/me/cell-hosting/managed/ret_1/advance");
  // Compared as text, unlike the request above: the proof has to arrive under its key just as the
  // Cell wrote it.
  EXPECT_EQ(calls[1].body_prefix, R"({"source_drain_proof":[1,{"b":"x"},null]})");
  // The coordinator's "recovery_hold" is stored here as "managed_recovery_hold"; the local phase
  // "recovery_hold" is the one this test started from.
  EXPECT_EQ(stored().phase, "managed_recovery_hold");
}

TEST_F(ManagedReturnTest, IdentityAndFenceRefusalsAreRecordedWithThePhaseKept) {
  sign_in();
  struct Case {
    std::string name;
    json migration;
    bool converge;
    std::string code;
  };
  json no_identity = migration();
  // The drain converges in this case, so the missing thumbprint is the only thing left to fail on.
  no_identity.erase("target_public_key_thumbprint");
  const std::vector<Case> cases = {
      {"no identity", no_identity, true, "native.cell_setup.return_no_identity"},
      {"fence not reached", migration(), false, "native.cell_supervisor.drain_not_converged"},
  };
  // The supervisor serves; only the configuration tells whether the drain fence was reached.
  records::CellSupervisorStatus ready;
  ready.ready = true;
  ASSERT_TRUE(records::write_supervisor_status_file(ready));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes back a drain from the case before; otherwise the second case could find the fence
    // already reached.
    ASSERT_TRUE(write_cell_supervisor_config(config));
    drains_converge = c.converge;
    answer_with({{{"migration", c.migration}, {"next", "drain_source_locally"}}});
    const std::size_t cell_before = cell.requests().size();
    // Calls the inner function because its error has a code; the interface command gives only the
    // text.
    auto refused = return_cell_to_managed(services(), base());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    // The phase is not put back to "recovery_hold". The second case therefore starts from
    // "moving_to_managed" with a recorded failure, which shows that a failed return can be run
    // again.
    EXPECT_EQ(stored().phase, "moving_to_managed");
    EXPECT_EQ(stored().error_code, c.code);
    // Both refusals come before the Cell is asked for a proof.
    EXPECT_EQ(cell.requests().size(), cell_before);
  }
}

TEST_F(ManagedReturnTest, WithoutASessionNothingIsRefreshedOrRead) {
  auto refused = cell_hosting_return_to_managed(services(), base());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Sign in before moving your Vizavuru Dizo to Quelby");
  // The session is checked before the supervisor is refreshed, so a signed-out return has no
  // effect on this computer.
  EXPECT_TRUE(steps.empty());
  EXPECT_TRUE(coordinator.requests().empty());
  EXPECT_EQ(require_return_migration(std::nullopt).error().code, "native.cell_setup.return_migration_missing");
}

// The refusals with 0 calls are made from local facts before the coordinator is asked; those with
// 1 call come from its answer. In both groups the copy stays.
TEST_F(ManagedReturnTest, PurgeEndsTheHoldFirstAndRemovesTheCopyOnlyAfterComplete) {
  struct Case {
    std::string name;
    std::function<void(ManagedReturnTest&)> arrange;
    // Empty means that the purge is expected to succeed.
    std::string expected;
    bool purged;
    std::size_t coordinator_calls;
  };
  // Returns a closure that holds its own copies of the phase and id, since it runs long after this
  // call has ended. It also signs in, so the phase is what the purge gets to judge.
  auto in_phase = [](std::string phase, std::optional<std::string> migration_id) {
    return [phase, migration_id](ManagedReturnTest& t) {
      auto s = t.stored();
      s.phase = phase;
      s.migration_id = migration_id;
      ASSERT_TRUE(records::store_setup_state(s, t.clock));
      t.sign_in();
    };
  };
  const std::vector<Case> cases = {
      {"signed out", [](ManagedReturnTest&) {}, "Sign in before removing the local Cell copy", false, 0},
      {"no setup state",
       [](ManagedReturnTest& t) {
         std::filesystem::remove(t.setup_path());
         t.sign_in();
       },
       "This Host has no Vizavuru Dizo recovery copy", false, 0},
      {"moving", in_phase("moving_to_managed", "ret_1"), "The local Vizavuru Dizo is not in managed recovery hold", false, 0},
      {"recovery hold", in_phase("recovery_hold", "ret_1"), "The local Vizavuru Dizo is not in managed recovery hold", false, 0},
      {"no migration", in_phase("managed_recovery_hold", std::nullopt), "Managed Vizavuru Dizo migration is missing", false, 0},
      {"not drained",
       [&](ManagedReturnTest& t) {
         in_phase("managed_recovery_hold", "ret_1")(t);
         // Undoes the drain_here() of the loop, which ran just before. The fake removal has the
         // same refusal text, but `steps` stays empty, so this refusal comes from the check made
         // before it.
         ASSERT_TRUE(write_cell_supervisor_config(t.config));
       },
       "Vizavuru Dizo must be drained before local data removal", false, 0},
      {"hold not complete",
       [&](ManagedReturnTest& t) {
         in_phase("managed_recovery_hold", "ret_1")(t);
         // An answer of "recovery_hold" is a successful reply that does not end the hold, so it is
         // refused like a failure.
         t.answer_with({{{"migration", t.migration("recovery_hold")}, {"next", "none"}}});
       },
       "Managed Vizavuru Dizo recovery hold did not complete", false, 1},
      {"managed Cell not ready",
       [&](ManagedReturnTest& t) {
         in_phase("managed_recovery_hold", "ret_1")(t);
         t.refuse_with = R"({"code":"managed_target_not_ready"})";
       },
       "Managed Vizavuru Dizo return advance returned 409: {\"code\":\"managed_target_not_ready\"} "
       "[host_error:managed_target_not_ready:409]",
       false, 1},
      {"complete about another return",
       [&](ManagedReturnTest& t) {
         in_phase("managed_recovery_hold", "ret_1")(t);
         auto other = t.migration("complete");
         // "complete" alone is not enough: the answer names ret_9 while the stored migration is
         // ret_1.
         other["id"] = "ret_9";
         t.answer_with({{{"migration", other}, {"next", "none"}}});
       },
       "Managed Vizavuru Dizo return is bound to another Cell", false, 1},
      {"complete",
       [&](ManagedReturnTest& t) {
         in_phase("managed_recovery_hold", "ret_1")(t);
         t.answer_with({{{"migration", t.migration("complete")}, {"next", "none"}}});
       },
       "", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts signed out, from a state in the managed recovery hold with a recorded failure.
    if (!std::filesystem::exists(cells_root() / "setup.json")) {
      records::CellSetupState s;
      s.schema = 1;
      s.host_id = "host_1";
      s.source_assignment.cell_id = kCellId;
      ASSERT_TRUE(records::store_setup_state(s, clock));
    }
    auto s = stored();
    s.phase = "managed_recovery_hold";
    s.migration_id = "ret_1";
    s.error = "earlier failure";
    s.error_code = "native.cell_setup.return_timeout";
    ASSERT_TRUE(records::store_setup_state(s, clock));
    // Both the stored credentials and the cached session have to go, or the sign-in of the case
    // before could carry over into "signed out".
    ASSERT_TRUE(clients::clear_stored_credentials(base()));
    clients::reset_session_cache_for_testing();
    steps.clear();
    purge_allowed = true;
    refuse_with.reset();
    drain_here();
    answer_with({});
    // The coordinator's request list grows over all cases, so calls are counted as a difference.
    const std::size_t calls_before = coordinator.requests().size();
    c.arrange(*this);
    // Taken after arrange(), which may rewrite or delete the state. It is empty for "no setup
    // state", where there is no file to compare afterwards.
    const std::string before = std::filesystem::exists(cells_root() / "setup.json") ? setup_text() : "";

    auto view = cell_hosting_purge_managed_source(services(), base());
    // A successful purge has exactly one step, the removal: it neither refreshes the supervisor
    // nor changes its mode.
    EXPECT_EQ(steps.size(), c.purged ? 1u : 0u);
    EXPECT_EQ(coordinator.requests().size() - calls_before, c.coordinator_calls);
    if (c.expected.empty()) {
      ASSERT_TRUE(view) << view.error();
      EXPECT_EQ(*view, R"({"phase":"managed"})");
      EXPECT_EQ(stored().phase, "managed");
      EXPECT_FALSE(stored().error_code);
      EXPECT_EQ(coordinator.requests().back().body_prefix, R"({"complete_recovery_hold":true})");
      EXPECT_EQ(coordinator.requests().back().path, "/me/cell-hosting/managed/ret_1/advance");
    } else {
      ASSERT_FALSE(view);
      EXPECT_EQ(view.error(), c.expected);
      // Failures are not recorded: the setup state stays as it was.
      if (!before.empty()) {
        EXPECT_EQ(setup_text(), before);
      }
    }
  }
}

// The hold ended and the "managed" state moved into place, but its folder could not be flushed:
// the state stays the truth (the coordinator is not asked again), the copy is not removed while a
// power loss could still bring the hold back, and the next purge flushes the state and removes the
// copy. After that there is nothing left to purge.
TEST_F(ManagedReturnTest, APurgeWhoseRecordIsInPlaceButNotFlushedIsFinishedByTheNextPurge) {
  auto s = stored();
  s.phase = "managed_recovery_hold";
  s.migration_id = "ret_1";
  ASSERT_TRUE(records::store_setup_state(s, clock));
  drain_here();
  sign_in();
  const std::string text = cells_root().string();
  answer_with({{{"migration", migration("complete")}, {"next", "none"}}});
  const std::string held = setup_text();
  // Where the folder is flushed after the move, in a run that succeeds.
  const auto seen = quelby::testing::count_file_steps(text, [&] { ASSERT_TRUE(cell_hosting_purge_managed_source(services(), base())); });
  int folder_flush = 0;
  // Searches from the front, unlike the return's test: the wanted flush follows the move of the
  // "managed" state, and the later store that notes the copy as removed must not be picked. A
  // rename at index 4 with the folder's sync at index 5 gives step 6.
  for (std::size_t i = 1; i < seen.size() && !folder_flush; ++i)
    if (seen[i].kind == quelby::testing::FileStepKind::sync && seen[i].path == text &&
        seen[i - 1].kind == quelby::testing::FileStepKind::rename)
      folder_flush = static_cast<int>(i) + 1;
  ASSERT_NE(folder_flush, 0);

  for (int error : {EIO, ENOSPC}) {
    SCOPED_TRACE(error == EIO ? "EIO" : "ENOSPC");
    // Puts the hold back, because the counted run and each full pass end in "managed" with nothing
    // left to remove.
    std::ofstream(setup_path(), std::ios::trunc) << held;
    steps.clear();
    answer_with({{{"migration", migration("complete")}, {"next", "none"}}});
    // Taken before the failing run, so the difference checked further down covers that run and the
    // one that finishes it.
    const std::size_t calls = coordinator.requests().size();
    std::expected<std::string, std::string> failed;
    {
      quelby::testing::FileFaultScope fault({.nth = folder_flush, .text = text, .error = error});
      failed = cell_hosting_purge_managed_source(services(), base());
    }
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr(error == EIO ? "Input/output error" : "There is not enough space on the disk."));
    EXPECT_THAT(failed.error(), HasSubstr("the local recovery copy is removed when this is run again"));
    // The hold has ended, but the removal was not started, since its record could not yet be
    // relied on to survive a power loss.
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(stored().phase, "managed");
    EXPECT_TRUE(stored().local_copy_to_remove);
    EXPECT_EQ(quelby::testing::temporaries_left(text), std::vector<std::string>{});
    // The hosting page learns that the copy is still to go, so it offers the purge again.
    const CellHostingSources no_supervisor{[] { return std::optional<records::CellSupervisorStatus>(); },
                                           [] { return false; }};
    auto left = cell_hosting_state(no_supervisor);
    ASSERT_TRUE(left) << left.error().text;
    EXPECT_EQ(nlohmann::json::parse(setup_status_json(*left))["localCopyToRemove"], true);

    // The queue is empty now, so a second request to the coordinator would get a 500. Success
    // shows that the finish goes by the stored state alone.
    auto finished = cell_hosting_purge_managed_source(services(), base());
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, R"({"phase":"managed"})");
    EXPECT_EQ(steps, std::vector<std::string>{"purge " + std::string(kCellId)});
    EXPECT_EQ(coordinator.requests().size() - calls, 1u);
    EXPECT_FALSE(stored().local_copy_to_remove);
    auto gone = cell_hosting_state(no_supervisor);
    ASSERT_TRUE(gone) << gone.error().text;
    EXPECT_EQ(nlohmann::json::parse(setup_status_json(*gone))["localCopyToRemove"], false);

    // With the mark cleared, "managed" is refused like any other phase outside the hold, and the
    // step count stays at 1.
    auto nothing = cell_hosting_purge_managed_source(services(), base());
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), "The local Vizavuru Dizo is not in managed recovery hold");
    EXPECT_EQ(steps.size(), 1u);
  }
}

// The final stores of the purge and of the return on a full disk. The purge writes its "managed"
// state before it asks the coordinator, so a full disk refuses before the hold ends (nothing
// changed, the next run succeeds); a disk that fills while the coordinator answers cannot refuse
// the store, which is then only a move. The return's converged state likewise.
TEST_F(ManagedReturnTest, AFullDiskNeverStrandsThePurgeOrTheReturn) {
  auto disk = SmallDisk::over(cells_root());
  if (!disk) GTEST_SKIP() << "no tmpfs can be mounted here";
  // The Cell's files on the small disk: the drained copy, its secrets, the hold.
  ASSERT_TRUE(store_cell_secrets(kCellId, secrets));
  drain_here();
  // Built from scratch rather than loaded, because the small disk now lies over the folder in
  // which the fixture stored its state.
  records::CellSetupState state;
  state.schema = 1;
  state.phase = "managed_recovery_hold";
  state.host_id = "host_1";
  state.source_assignment.cell_id = kCellId;
  state.migration_id = "ret_1";
  ASSERT_TRUE(records::store_setup_state(state, clock));
  sign_in();

  const std::string before = setup_text();
  disk->fill();
  answer_with({{{"migration", migration("complete")}, {"next", "none"}}});
  auto full = cell_hosting_purge_managed_source(services(), base());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "write Cell setup state: There is not enough space on the disk. (os error 112)");
  // The refusal came while the new state was being written beside the old one, before the
  // coordinator could end the hold.
  EXPECT_TRUE(coordinator.requests().empty());
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(setup_text(), before);

  // The disk fills up while the coordinator ends the hold: the store still happens.
  disk->empty();
  // Replaces the fixture's handler, so `answers` no longer plays a part. It fills the disk before
  // replying, so no space is left by the time the purge learns of "complete". It refers to locals
  // of this test and is valid only while the test runs.
  coordinator.set([&](const StreamedRequest&) {
    disk->fill();
    return StreamedReply::json(200, json{{"migration", migration("complete")}, {"next", "none"}}.dump());
  });
  auto purged = cell_hosting_purge_managed_source(services(), base());
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_EQ(stored().phase, "managed");
  EXPECT_EQ(steps, std::vector<std::string>{"purge " + std::string(kCellId)});
  // One request over both purges, since the first was refused before it asked.
  EXPECT_EQ(coordinator.requests().size(), 1u);

  // The return: the disk fills while the coordinator answers after the drain proof.
  disk->empty();
  // Reuses the local `state`, which still has its migration id and no failure, and so overwrites
  // the "managed" record of the purge.
  state.phase = "recovery_hold";
  ASSERT_TRUE(records::store_setup_state(state, clock));
  // The purge needed a drained Cell; the return has to start from a serving one, so that the drain
  // and the proof really take place.
  ASSERT_TRUE(write_cell_supervisor_config(config));
  std::atomic<int> answered = 0;
  coordinator.set([&](const StreamedRequest&) {
    // The counter is compared before it is raised: request 0 asks for the drain, and request 1,
    // which follows the proof, fills the disk and then answers with the hold.
    if (answered++ == 0) return StreamedReply::json(200, json{{"migration", migration()}, {"next", "drain_source_locally"}}.dump());
    disk->fill();
    return StreamedReply::json(200, json{{"migration", migration("recovery_hold")}, {"next", "none"}}.dump());
  });
  auto returned = cell_hosting_return_to_managed(services(), base());
  ASSERT_TRUE(returned) << returned.error();
  EXPECT_EQ(stored().phase, "managed_recovery_hold");
  // A store that had failed for lack of space would show here as a recorded failure or above as
  // the earlier phase.
  EXPECT_FALSE(stored().error_code);
  disk->empty();
}

}  // namespace
}  // namespace quelby::cell
