/*
 * Exercises the removal of the host end to end against fakes: the wait for an Admin, the
 * decommission through the coordinator, the settlement of the Cell, and the smaller helpers. Fakes
 * fill the function members of the two service structs, manual clocks stand in for real waiting,
 * and a recording app keeps the progress events. Most cases come as tables that give the fake's
 * answers and then compare the outcome, the order of the calls and the stages sent. The removal
 * flags are shared by the whole process, so the fixture clears them around its tests. The
 * settlement cases also write and read the real setup record under the fixture's machine root, and
 * the last one makes its file steps fail in turn.
 */
#include "host/uninstall/factory_uninstall.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/cell/cell_setup.hpp"
#include "host/cell/hosted_backup.hpp"
#include "host/cell/supervisor_refresh.hpp"
#include "host/common/recording_app.hpp"
#include "host/uninstall/windows_uninstall.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/paused_process.hpp"

namespace quelby::uninstall {
namespace {

using namespace std::chrono_literals;
using common::test::RecordingApp;
using Kind = ApprovalDecision::Kind;

// Returns the stage words in the order they were sent. The name check inside means that an event
// on another channel fails the test that asks for the stages, even when the list itself would
// match.
std::vector<std::string> stages(const RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& event : app.events()) {
    EXPECT_EQ(event.name, "factory-uninstall://progress");
    out.push_back(nlohmann::json::parse(event.payload).at("stage").get<std::string>());
  }
  return out;
}

std::string last_detail(const RecordingApp& app) {
  auto events = app.events();
  return events.empty() ? "" : nlohmann::json::parse(events.back().payload).at("detail").get<std::string>();
}

// The three flags outlive a test because they belong to the process. One left set would end the
// next test's approval wait early or make a claim test pass without a claim, so both SetUp and
// TearDown clear them.
class UninstallTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    // The base class goes first here and last in TearDown, so the flags are touched only while the
    // machine root is in place.
    MachineRootTest::SetUp();
    app_removing().store(false);
    stop_waiting().store(false);
    removal_finished().store(false);
  }
  void TearDown() override {
    app_removing().store(false);
    stop_waiting().store(false);
    removal_finished().store(false);
    MachineRootTest::TearDown();
  }
  RecordingApp app;
  // In its default mode this clock moves on by itself when the code sleeps, so half an hour of
  // polling passes without real waiting, and it keeps the length of each sleep for the test to
  // read.
  platform::ManualClock clock;
};

// ---- approval wait ------------------------------------------------------------------------------

TEST(PollInterval, GrowsByHalfUpToThirtySeconds) {
  std::vector<std::chrono::nanoseconds> seen;
  // Eight readings are taken before the cap is reached twice, which shows that the interval stays
  // at the cap and doesn't grow past it or start again.
  std::chrono::nanoseconds interval = first_poll_interval;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(interval);
    interval = next_poll_interval(interval);
  }
  // Each step is exact, since the interval is kept in nanoseconds: 10.125 s gives 15.1875 s, then
  // 22.78125 s. The next product would be 34.171875 s, which the cap cuts to 30 s.
  const std::vector<std::chrono::nanoseconds> expected{3s, 4500ms, 6750ms, 10125ms, 15187500us, 22781250us, 30s, 30s};
  EXPECT_EQ(seen, expected);
}

// Builds the answer of a coordinator that did reply. Without a second argument the decommission
// state is none, which an approval reports as not yet done.
clients::UninstallRequestAnswer status(std::string state, std::optional<std::string> decommission = std::nullopt) {
  return clients::UninstallAnswered{std::move(state), std::move(decommission)};
}

// The wait gets its first answer as an argument and asks for the later ones, so a case's list is
// one answer longer than the number of asks it expects.
TEST_F(UninstallTest, ApprovalWaitDecidesEachAnswer) {
  struct Case {
    // Must hold at least one answer and end with one that decides. The fake takes the front of the
    // remainder without a check, so a list that leaves the wait undecided would read from an empty
    // queue.
    std::vector<clients::UninstallRequestAnswer> answers;
    ApprovalDecision decision;
    // One event is expected however many times the wait polls, and none when the first answer
    // already decides.
    int waiting_events;
  };
  const std::string no_request = "Quelby has no request to remove this computer. Try again; nothing has been removed.";
  // The decommission word is compared exactly, so "Done" with a capital does not count as done.
  // Five failed asks in a row do not end the wait either: the sixth answer, a decline, still
  // decides it. A revoked host key, a computer that isn't the company's and an unavailable service
  // each end it at once.
  const Case cases[] = {
      {{status("approved", "done")}, {Kind::approved, true, {}}, 0},
      {{status("approved", "Done")}, {Kind::approved, false, {}}, 0},
      {{status("approved", "draining")}, {Kind::approved, false, {}}, 0},
      {{status("none")}, {Kind::failed, false, no_request}, 0},
      {{status("pending"), status("pending"), status("pending"), status("approved")}, {Kind::approved, false, {}}, 1},
      {{clients::UninstallFailed{"x"}, clients::UninstallFailed{"x"}, clients::UninstallFailed{"x"},
        clients::UninstallFailed{"x"}, clients::UninstallFailed{"x"}, status("declined")},
       {Kind::declined, false, {}},
       1},
      {{status("pending"), status("pending"), clients::UninstallHostKeyRevoked{}}, {Kind::revoked, false, {}}, 1},
      {{clients::UninstallNotCompanyComputer{"not company"}}, {Kind::failed, false, "not company"}, 0},
      {{clients::UninstallUnavailable{"unavailable"}}, {Kind::failed, false, "unavailable"}, 0},
  };
  for (const auto& c : cases) {
    RecordingApp local;
    platform::ManualClock local_clock;
    std::deque<clients::UninstallRequestAnswer> rest(c.answers.begin() + 1, c.answers.end());
    auto decision = wait_for_admin_decision(c.answers.front(), local, [&] {
      auto next = rest.front();
      rest.pop_front();
      return next;
    }, local_clock);
    // Compares the kind, the decommission flag and the text together, so a stray text on an
    // approval would also fail. The number printed is the length of the answer list, which helps
    // to find the case.
    EXPECT_EQ(decision, c.decision) << c.answers.size();
    EXPECT_EQ(static_cast<int>(local.events().size()), c.waiting_events);
    // An empty remainder proves that the wait went on asking up to the deciding answer and didn't
    // settle early on one before it.
    EXPECT_TRUE(rest.empty());
  }
}

TEST_F(UninstallTest, ApprovalWaitAsksAfterGrowingIntervals) {
  // The answer passed in is pending too, so three asks follow and the gaps between them show the
  // growth of the interval from its first value.
  std::deque<clients::UninstallRequestAnswer> rest{status("pending"), status("pending"), status("approved")};
  std::vector<platform::Clock::SteadyTime> asked;
  auto start = clock.now_steady();
  auto decision = wait_for_admin_decision(status("pending"), app, [&] {
    // The time is noted when the ask is made. The fake answers without moving the clock, so the
    // differences below are pure waiting time.
    asked.push_back(clock.now_steady());
    auto next = rest.front();
    rest.pop_front();
    return next;
  }, clock);
  EXPECT_EQ(decision.kind, Kind::approved);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0] - start, 3s);
  EXPECT_EQ(asked[1] - asked[0], 4500ms);
  EXPECT_EQ(asked[2] - asked[1], 6750ms);
  // The long waits are cut into slices so that a stop is noticed soon. The first 3 s alone takes
  // at least twelve sleeps of 250 ms.
  for (auto slept : clock.sleeps()) EXPECT_LE(slept, stop_check_slice);
  EXPECT_EQ(stages(app), std::vector<std::string>{"waiting_for_admin"});
  EXPECT_EQ(last_detail(app), "Waiting for an Admin to approve removing Quelby Host");
}

TEST_F(UninstallTest, StopEndsTheWaitWithinOneSlice) {
  // In this mode a sleeper blocks until the test moves the time, which lets the test set the stop
  // flag at a known moment in the middle of an interval.
  platform::ManualClock waiting(platform::ManualClock::Mode::wait_for_advance);
  int asked = 0;
  ApprovalDecision decision;
  std::thread run([&] {
    decision = wait_for_admin_decision(status("pending"), app, [&] {
      ++asked;
      return status("pending");
    }, waiting);
  });
  // Time may only be moved once the other thread is asleep. Advancing earlier would be lost on a
  // wait that has not yet begun to sleep.
  ASSERT_TRUE(waiting.wait_for_sleepers(1, 60s));
  // One second is well short of the first 3 s interval, so the wait is still in its slices and has
  // not asked yet.
  waiting.advance(1s);
  // Set before the next advance, so that the thread finds the flag when this slice wakes it.
  stop_waiting().store(true);
  waiting.advance(stop_check_slice);
  // The join comes before the reads below, because the decision and the counter are written by the
  // other thread without a lock.
  run.join();
  EXPECT_EQ(decision.kind, Kind::stopped);
  // Only 1.25 s have passed by now. An ask here would mean that the stop was noticed only after
  // the interval had run out.
  EXPECT_EQ(asked, 0);
  // A stop given while the first answer approves does not undo the approval.
  EXPECT_EQ(wait_for_admin_decision(status("approved"), app, [] { return status("pending"); }, clock).kind, Kind::approved);
}

// ---- decommission -------------------------------------------------------------------------------

struct FakeCoordinator {
  // Defaults describe a host that is registered and signed in and whose decommission request is
  // accepted. A case changes just the members it is about.
  std::optional<std::string> host_id = "host_1";
  std::optional<std::string> token = "token";
  std::pair<std::uint16_t, std::string> decommission{200, "{}"};
  // Read front first, and the last one is repeated without end. A single "draining" therefore
  // stands for a host that does not finish, while "draining" followed by "done" finishes on the
  // second read.
  std::deque<std::expected<nlohmann::json, std::string>> details;
  std::optional<std::string> auth;
  // Handed out once each. When they run out the fake answers none, which is what a check that
  // passed its time limit looks like, and that counts as a registration not known to be rejected.
  std::deque<std::optional<clients::UninstallRequestAnswer>> statuses;
  int unenrolled = 0;
  int decommissions = 0;
  int detail_reads = 0;

  // The functions hold a pointer to this fake, so it must outlive the services. In return a test
  // can change the answers or read the counters after handing them over.
  DecommissionServices services() {
    DecommissionServices s;
    s.host_id = [this] { return host_id; };
    s.session_token = [this] { return token; };
    s.send_decommission = [this](const std::string&, const std::string&)
        -> std::expected<std::pair<std::uint16_t, std::string>, std::string> {
      ++decommissions;
      return decommission;
    };
    s.host_detail = [this](const std::string&, const std::string&) -> std::expected<nlohmann::json, std::string> {
      ++detail_reads;
      if (details.size() > 1) {
        auto next = details.front();
        details.pop_front();
        return next;
      }
      // With nothing set up the detail is an empty object, so the decommission state is missing.
      // The "no state" case relies on this to reach the unexpected state error.
      return details.empty() ? nlohmann::json::object() : details.front();
    };
    s.auth_state = [this] { return auth; };
    s.request_status = [this](std::chrono::milliseconds) -> std::optional<clients::UninstallRequestAnswer> {
      if (statuses.empty()) return std::nullopt;
      auto next = statuses.front();
      statuses.pop_front();
      return next;
    };
    s.unenroll = [this]() -> std::expected<void, std::string> {
      ++unenrolled;
      return {};
    };
    return s;
  }
};

// Covers which answers end in success, which in an error, and whether the enrolment is cleared. It
// must be cleared on the successful roads that found a host id and left alone on the failures,
// since a host still registered would otherwise lose its tie to the coordinator.
TEST_F(UninstallTest, DecommissionAnswers) {
  struct Case {
    std::string name;
    std::function<void(FakeCoordinator&)> setup;
    bool delete_unsaved;
    // When none, the run must succeed. Otherwise the text need only begin this way, because the
    // real message may carry further detail after it.
    std::optional<std::string> failure;  // starts with
    int unenrolled;
    std::vector<std::string> events;
  };
  // Being signed out is fatal without the consent to delete unsaved work. With it, a rejected
  // registration is enough to go on. A 404 leads to the same registration check without that
  // consent. The "404 and accepted" case lists no status answers, so the check finds nothing out,
  // and that too is treated as not rejected. A detail read that fails with "gone" counts as done.
  const Case cases[] = {
      {"no host id", [](FakeCoordinator& f) { f.host_id.reset(); }, false, std::nullopt, 0, {}},
      {"signed out, no consent", [](FakeCoordinator& f) { f.token.reset(); }, false, "Your sign-in ended", 0, {}},
      {"signed out, revoked", [](FakeCoordinator& f) { f.token.reset(); f.auth = "revoked"; }, true, std::nullopt, 1,
       {"parking_agents"}},
      {"signed out, still accepted",
       [](FakeCoordinator& f) {
         f.token.reset();
         // One revoked answer is not proof enough. The check asks a second time, gets a pending
         // request, and so keeps the registration, with no parking event sent.
         f.statuses = {clients::UninstallHostKeyRevoked{}, status("pending")};
       },
       true, "Quelby still accepts", 0, {}},
      {"404 and rejected",
       [](FakeCoordinator& f) {
         f.decommission = {404, ""};
         // Both asks agree that the key is revoked, so the 404 is taken as a host already gone.
         // The stage is sent twice on this road: for the request and again for the clearing that
         // follows.
         f.statuses = {clients::UninstallHostKeyRevoked{}, clients::UninstallHostKeyRevoked{}};
       },
       false, std::nullopt, 1, {"parking_agents", "parking_agents"}},
      {"404 and accepted", [](FakeCoordinator& f) { f.decommission = {404, ""}; }, false, "This Mac is registered to a different",
       0, {"parking_agents"}},
      {"401", [](FakeCoordinator& f) { f.decommission = {401, ""}; }, false, "session expired — sign in again", 0,
       {"parking_agents"}},
      {"500", [](FakeCoordinator& f) { f.decommission = {500, "boom"}; }, false, "", 0, {"parking_agents"}},
      {"no state", [](FakeCoordinator&) {}, false, "Host decommission entered unexpected state none", 0, {"parking_agents"}},
      {"gone is done", [](FakeCoordinator& f) { f.details = {std::unexpected(std::string("gone"))}; }, false, std::nullopt, 1,
       {"parking_agents"}},
      {"draining then done",
       [](FakeCoordinator& f) {
         // The first read finds the Agents still being parked and the second finds them done. Only
         // then is the enrolment cleared.
         f.details = {nlohmann::json{{"decommission_state", "draining"}}, nlohmann::json{{"decommission_state", "done"}}};
       },
       false, std::nullopt, 1, {"parking_agents"}},
      {"draining forever", [](FakeCoordinator& f) { f.details = {nlohmann::json{{"decommission_state", "draining"}}}; },
       false, "Timed out waiting for hosted agents to park", 0, {"parking_agents"}},
  };
  for (const auto& c : cases) {
    // Fresh objects for each case, so the counters start at zero and the clock has the full
    // deadline ahead of it.
    FakeCoordinator fake;
    c.setup(fake);
    RecordingApp local;
    platform::ManualClock local_clock;
    auto done = decommission_host(local, c.delete_unsaved, fake.services(), local_clock);
    if (c.failure) {
      ASSERT_FALSE(done) << c.name;
      EXPECT_TRUE(done.error().starts_with(*c.failure)) << c.name << ": " << done.error();
    } else {
      EXPECT_TRUE(done) << c.name << ": " << done.error();
    }
    EXPECT_EQ(fake.unenrolled, c.unenrolled) << c.name;
    EXPECT_EQ(stages(local), c.events) << c.name;
  }
}

TEST_F(UninstallTest, DecommissionReadsTheDetailEveryTwoSecondsUntilTheDeadline) {
  FakeCoordinator fake;
  fake.details = {nlohmann::json{{"decommission_state", "draining"}}};
  // The result is not looked at here, because the table above already checks the timeout's text.
  // This test is about how often and how far apart the reads come.
  decommission_host(app, false, fake.services(), clock);
  // One read at once and one after each gap: 1800 s divided by 2 s makes 900 gaps, so 901 reads.
  // The state is therefore still read when the deadline is reached, and a host that finishes at
  // the last moment is noticed.
  EXPECT_EQ(fake.detail_reads, 901);
  for (auto slept : clock.sleeps()) EXPECT_EQ(slept, 2s);
}

TEST_F(UninstallTest, RegistrationCheck) {
  struct Case {
    std::optional<std::string> auth;
    std::vector<std::optional<clients::UninstallRequestAnswer>> answers;
    std::uint32_t attempts;
    bool rejected;
    std::size_t sleeps;
  };
  // A revoked auth state settles it with no ask and no sleep. Otherwise each attempt must answer
  // revoked, with a gap between two of them, and the first other answer ends the check as not
  // rejected. Zero attempts still ask once: a second ask would find the list empty and turn the
  // result false.
  const Case cases[] = {
      {"revoked", {}, 2, true, 0},
      {std::nullopt, {clients::UninstallHostKeyRevoked{}, clients::UninstallHostKeyRevoked{}}, 2, true, 1},
      {std::nullopt, {clients::UninstallHostKeyRevoked{}}, 0, true, 0},
      {std::nullopt, {clients::UninstallHostKeyRevoked{}, status("pending")}, 2, false, 1},
      {std::nullopt, {std::nullopt}, 2, false, 0},  // the 5 s limit passed
      {std::nullopt, {clients::UninstallFailed{"down"}}, 1, false, 0},
  };
  for (const auto& c : cases) {
    FakeCoordinator fake;
    fake.auth = c.auth;
    fake.statuses.assign(c.answers.begin(), c.answers.end());
    platform::ManualClock local_clock;
    EXPECT_EQ(registration_rejected(c.attempts, fake.services(), local_clock), c.rejected);
    EXPECT_EQ(local_clock.sleeps().size(), c.sleeps);
  }
}

// ---- Cell settlement ----------------------------------------------------------------------------

struct FakeCell {
  std::filesystem::path backups;
  // The views the settlement reads, in order, the last one repeated. Two entries model a phase
  // that changes during the run, such as "recovery_hold" and later "managed". It must not be empty
  // when a view is read, since the front is taken unchecked.
  std::deque<HostingState> hosting;
  // No earlier verified backup, so a move that was already under way is refused unless a case
  // records one.
  HostedBackupState recorded{"not_configured", {}, {}};
  std::optional<std::string> token = "token";
  // State, id and time are all filled in, which is what verified() asks for. Without the time the
  // same answer counts as unverified and the settlement stops before the move.
  std::expected<HostedBackupState, std::string> backup = HostedBackupState{"verified", "b1", 17};
  std::expected<HostingState, std::string> returned = HostingState{true, "managed_recovery_hold"};
  // Written to the Cell setup record by `record()`; the settlement reads and stages the real one.
  std::optional<records::CellSetupState> setup;
  // A default-built result is a success, so the drain check and the purge pass unless a case puts
  // an error here.
  std::expected<void, foundation::NativeError> drained;
  std::optional<foundation::NativeError> stage_refused;
  std::expected<void, foundation::NativeError> purged;
  std::expected<std::string, foundation::NativeError> advanced = std::string("complete");
  // One word per outside step, in the order taken. Comparing the whole list shows both that the
  // steps came in the right order and that nothing ran after a failure.
  std::vector<std::string> calls;
  std::optional<std::filesystem::path> staged_seen;
  // What names the settling process in its temporaries.
  std::string writer = "42+7";

  // The two locks and the loading of the setup record are not replaced, so settlement_defaults
  // fills in the real ones. The tests of locking and of the stored record depend on that.
  CellSettlementServices services() {
    CellSettlementServices s;
    s.hosting_state = [this]() -> std::expected<HostingState, foundation::NativeError> {
      // Copied before it is removed, because the removal would end the life of the entry.
      auto next = hosting.front();
      if (hosting.size() > 1) hosting.pop_front();
      return next;
    };
    s.load_backup_status = [this] { return recorded; };
    s.session_token = [this] { return token; };
    // The settlement passes the secrets and the key on without looking inside, so plain numbers
    // are enough to stand for them.
    s.load_config_and_secrets = [] { return std::expected<std::any, foundation::NativeError>(std::any(1)); };
    s.load_recovery_key = [](const std::any&) { return std::expected<std::any, foundation::NativeError>(std::any(2)); };
    s.backups_dir = [this] { return std::expected<std::filesystem::path, std::string>(backups); };
    // Fixed, so the fake backup below can work out the same staging name for itself and compare it
    // with the path it is given.
    s.unix_now = [] { return std::uint64_t{1700000000}; };
    s.writer_tag = [this] { return writer; };
    s.create_hosted_backup = [this](const std::any&, const std::string&, const std::any&,
                                    const std::filesystem::path& staged, int fd) {
      calls.push_back("backup");
      staged_seen = staged_ciphertext_path(backups, writer, 1700000000);
      EXPECT_EQ(staged, *staged_seen);
      // The settlement has to create the file before it calls the backup, which receives an open
      // descriptor along with the path.
      EXPECT_TRUE(std::filesystem::exists(*staged_seen));
      EXPECT_GE(fd, 0);
      ::close(fd);
      return backup;
    };
    s.return_to_managed = [this] {
      calls.push_back("return");
      return returned;
    };
    s.check_local_cell_drained = [this](const std::string& cell_id) {
      calls.push_back("check " + cell_id);
      return drained;
    };
    // The call is noted before a refusal is returned, so a failed staging still appears in the
    // list. Otherwise the real staging runs, and the tests can look at what it leaves on disk.
    s.stage_setup_state = [this](const records::CellSetupState& state)
        -> std::expected<records::StagedSetupState, foundation::NativeError> {
      calls.push_back("stage " + state.phase);
      if (stage_refused) return std::unexpected(*stage_refused);
      return records::stage_setup_state(state);
    };
    s.purge_local_cell = [this](const std::string& cell_id) {
      calls.push_back("purge " + cell_id);
      return purged;
    };
    s.complete_recovery_hold = [this](const std::string&, const std::string& migration) {
      calls.push_back("advance " + migration);
      return advanced;
    };
    return settlement_defaults(std::move(s));
  }
  // Runs after a case has changed the state. When the case has taken the state away nothing is
  // written, which gives a host without a record.
  void record() {
    if (setup) {
      ASSERT_TRUE(records::store_setup_state(*setup));
    }
  }
};

std::filesystem::path setup_path() { return *records::setup_state_path(); }

// The setup record's bytes and the names beside it ("" and none when there is none yet).
std::pair<std::string, std::vector<std::string>> setup_files() {
  // Taken before and after a run, the pair shows changes to the record and leftover temporaries
  // beside it. A missing folder only sets the error code and yields no names.
  std::pair<std::string, std::vector<std::string>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(setup_path().parent_path(), ec))
    out.second.push_back(entry.path().filename().string());
  // The order in which a folder lists its entries is not fixed, so the names are sorted to make
  // two snapshots comparable.
  std::sort(out.second.begin(), out.second.end());
  std::ifstream in(setup_path(), std::ios::binary);
  out.first.assign(std::istreambuf_iterator<char>(in), {});
  return out;
}

// A record in the middle of the hold, carrying an old error and its code on purpose: the tests can
// then see that storing the "managed" phase clears both.
records::CellSetupState held_setup() {
  records::CellSetupState state;
  state.schema = 1;
  state.host_id = "host_1";
  state.phase = "managed_recovery_hold";
  state.migration_id = "mig_1";
  state.source_assignment.cell_id = "cell_abc";
  state.error = "old";
  state.error_code = "native.x";
  return state;
}

TEST_F(UninstallTest, CellSettlementByPhase) {
  const std::string unverified = "The workspace backup couldn't be verified, so nothing has been removed";
  const std::string copy_left = "The recovery copy of your workspace wasn't fully removed from this computer";
  // The copy goes last: drained, the "managed" state staged, the hold ended, the state recorded;
  // then the state is told the copy is gone.
  const std::vector<std::string> purge_tried{"check cell_abc", "stage managed", "advance mig_1", "purge cell_abc"};
  const std::vector<std::string> full_purge{"check cell_abc", "stage managed", "advance mig_1", "purge cell_abc",
                                            "stage managed"};
  // The hold was not ended, so the staged record is dropped, the purge is not called, and the
  // record on disk keeps its old bytes.
  const std::vector<std::string> refused{"check cell_abc", "stage managed", "advance mig_1"};
  struct Case {
    std::string name;
    std::function<void(FakeCell&)> setup;
    std::optional<std::string> failure;
    std::vector<std::string> calls;
    std::vector<std::string> events;
    // The setup record after the run: as it was when empty, else in this phase.
    std::string phase_after = {};
  };
  // The phase decides where the run joins the road. "recovery_hold" begins with the backup,
  // "moving_to_managed" with the return, "managed_recovery_hold" with the purge, and "managed" has
  // at most a leftover copy to remove. Other phases are refused with no call and no event.
  const Case cases[] = {
      {"not configured", [](FakeCell& f) { f.hosting = {{false, "recovery_hold"}}; }, std::nullopt, {}, {}},
      {"managed", [](FakeCell& f) { f.hosting = {{true, "managed"}}; }, std::nullopt, {}, {}},
      // A purge an earlier run stopped after the hold ended: only the removal is left, no session needed.
      {"managed with the copy still to go",
       [](FakeCell& f) {
         f.hosting = {{true, "managed"}};
         // The state can be changed in place because the loop fills it in before it runs this
         // setup.
         f.setup->phase = "managed";
         f.setup->local_copy_to_remove = true;
         f.setup->error.reset();
         f.setup->error_code.reset();
         f.token.reset();
       },
       std::nullopt, {"check cell_abc", "purge cell_abc", "stage managed"}, {"purging_cell"}, "managed"},
      {"busy", [](FakeCell& f) { f.hosting = {{true, "installing_runtime"}}; }, "Your workspace is partway through moving to this",
       {}, {}},
      // A restore is finished by running it again or given up by discarding it, which the text says,
      // not by Resume setup.
      {"restore under way", [](FakeCell& f) { f.hosting = {{true, "backup_restored"}}; },
       "Your workspace is partway through being restored from a backup on this computer. Finish the restore first "
       "(under Restore, \u201CRestore this backup\u201D again with the same recovery code) or discard it "
       "(\u201CDiscard this restore\u201D under Restore), then remove Quelby Host",
       {}, {}},
      {"full road", [](FakeCell& f) { f.hosting = {{true, "recovery_hold"}, {true, "managed"}}; }, std::nullopt,
       {"backup", "return", "check cell_abc", "stage managed", "advance mig_1", "purge cell_abc", "stage managed"},
       {"backing_up_cell", "moving_cell", "purging_cell"}, "managed"},
      {"no session",
       [](FakeCell& f) {
         f.hosting = {{true, "recovery_hold"}};
         // The missing session is found after the first stage is sent but before the backup is
         // called, so there is an event and no call.
         f.token.reset();
       },
       unverified + " [host_diagnostics] Sign in before creating a hosted Cell backup", {}, {"backing_up_cell"}},
      {"upload fails",
       [](FakeCell& f) {
         f.hosting = {{true, "recovery_hold"}};
         f.backup = std::unexpected(std::string("upload refused"));
       },
       unverified + " [host_diagnostics] upload refused", {"backup"}, {"backing_up_cell"}},
      {"verified without time",
       [](FakeCell& f) {
         f.hosting = {{true, "recovery_hold"}};
         f.backup = HostedBackupState{"verified", "b1", std::nullopt};
       },
       unverified, {"backup"}, {"backing_up_cell"}},
      {"resumed move unverified", [](FakeCell& f) { f.hosting = {{true, "moving_to_managed"}}; },
       "Your workspace is partway through moving back", {}, {}},
      {"resumed move",
       [](FakeCell& f) {
         f.hosting = {{true, "moving_to_managed"}, {true, "managed"}};
         // This earlier verified backup is what lets the move be resumed. It is accepted without a
         // new upload, so the calls begin with "return".
         f.recorded = {"verified", "b1", 5};
       },
       std::nullopt, {"return", "check cell_abc", "stage managed", "advance mig_1", "purge cell_abc", "stage managed"},
       {"moving_cell", "purging_cell"}, "managed"},
      {"return ends elsewhere",
       [](FakeCell& f) {
         f.hosting = {{true, "recovery_hold"}};
         // The call itself succeeded, but the phase it reports is not the managed hold. The
         // settlement goes by the phase, so the local copy is not touched.
         f.returned = HostingState{true, "moving_to_managed"};
       },
       "Your workspace didn't finish moving back to Quelby Cloud", {"backup", "return"}, {"backing_up_cell", "moving_cell"}},
      {"advance incomplete",
       [](FakeCell& f) {
         f.hosting = {{true, "managed_recovery_hold"}};
         // A successful reply is not enough: the state word must be "complete" before the copy may
         // go.
         f.advanced = std::string("recovery_hold");
       },
       copy_left + " [host_diagnostics] Managed Vizavuru Dizo recovery hold did not complete", refused, {"purging_cell"}},
      {"advance refused",
       [](FakeCell& f) {
         f.hosting = {{true, "managed_recovery_hold"}};
         f.advanced = std::unexpected(foundation::NativeError::plain("advance returned 409: managed_target_not_ready"));
       },
       copy_left + " [host_diagnostics] advance returned 409: managed_target_not_ready", refused, {"purging_cell"}},
      {"copy not drained",
       [](FakeCell& f) {
         f.hosting = {{true, "managed_recovery_hold"}};
         f.drained = std::unexpected(foundation::NativeError::plain("Vizavuru Dizo must be drained before local data removal"));
       },
       copy_left + " [host_diagnostics] Vizavuru Dizo must be drained before local data removal",
       {"check cell_abc"}, {"purging_cell"}},
      {"disk full before the advance",
       [](FakeCell& f) {
         f.hosting = {{true, "managed_recovery_hold"}};
         // The disk fills up before the coordinator is asked. The hold therefore stays in force on
         // both sides and the run can be repeated from the same point.
         f.stage_refused = foundation::NativeError::plain("write Cell setup state: There is not enough space on the disk.");
       },
       copy_left + " [host_diagnostics] write Cell setup state: There is not enough space on the disk.",
       {"check cell_abc", "stage managed"}, {"purging_cell"}},
      {"no purge session",
       [](FakeCell& f) {
         f.hosting = {{true, "managed_recovery_hold"}};
         f.token.reset();
       },
       copy_left + " [host_diagnostics] Sign in before removing the local Cell copy", {}, {"purging_cell"}},
      {"no setup", [](FakeCell& f) { f.hosting = {{true, "managed_recovery_hold"}}; f.setup.reset(); },
       copy_left + " [host_diagnostics] This Host has no Vizavuru Dizo recovery copy", {}, {"purging_cell"}},
      {"purge fails",
       [](FakeCell& f) {
         f.hosting = {{true, "managed_recovery_hold"}};
         // The hold has ended and the "managed" record is stored by the time the removal fails.
         // The run reports the error, yet the record stays "managed", so a later run has just the
         // copy left to remove.
         f.purged = std::unexpected(foundation::NativeError::plain("remove C:\\cells\\x: access denied"));
       },
       copy_left + " [host_diagnostics] remove C:\\cells\\x: access denied",
       purge_tried, {"purging_cell"}, "managed"},
      {"hold ends", [](FakeCell& f) { f.hosting = {{true, "managed_recovery_hold"}, {true, "managed"}}; }, std::nullopt,
       full_purge, {"purging_cell"}, "managed"},
  };
  for (const auto& c : cases) {
    FakeCell fake;
    fake.backups = root() / "backups";
    std::filesystem::create_directories(fake.backups);
    // Removes what the previous case stored, so that a case without a record doesn't find an older
    // one.
    std::filesystem::remove_all(setup_path().parent_path());
    fake.setup = held_setup();
    c.setup(fake);
    fake.record();
    // Must come after the record is written and before the settlement runs, since it is the
    // baseline for both comparisons below.
    const auto before = setup_files();
    RecordingApp local;
    auto settled = settle_cell_for_uninstall(local, fake.services());
    if (c.failure) {
      ASSERT_FALSE(settled) << c.name;
      EXPECT_EQ(settled.error().substr(0, c.failure->size()), *c.failure) << c.name << ": " << settled.error();
    } else {
      EXPECT_TRUE(settled) << c.name << ": " << settled.error();
    }
    EXPECT_EQ(fake.calls, c.calls) << c.name;
    EXPECT_EQ(stages(local), c.events) << c.name;
    // Holds for failed uploads as well as good ones: the settlement removes the staging file
    // itself, and the fake backup has closed only the descriptor.
    if (fake.staged_seen) {
      EXPECT_FALSE(std::filesystem::exists(*fake.staged_seen)) << c.name;
    }
    if (c.phase_after.empty()) {
      // Refused before the coordinator ended the hold: the record byte for byte, nothing staged beside it.
      EXPECT_EQ(setup_files(), before) << c.name;
    } else {
      auto after = records::load_setup_state();
      ASSERT_TRUE(after && *after) << c.name;
      EXPECT_EQ((*after)->phase, c.phase_after) << c.name;
      EXPECT_FALSE((*after)->error) << c.name;
      EXPECT_FALSE((*after)->error_code) << c.name;
      // Only the names are compared here, as the contents are meant to change. An extra name would
      // be a staged record that was neither moved into place nor removed.
      EXPECT_EQ(setup_files().second, before.second) << c.name;
    }
  }
}

TEST_F(UninstallTest, ALeftoverStagingFileStopsTheBackupAndStays) {
  FakeCell fake;
  fake.backups = root() / "backups";
  std::filesystem::create_directories(fake.backups);
  fake.hosting = {{true, "recovery_hold"}};
  // Of a writer that still runs (a temporary of a gone one is swept first), under the very name
  // this settlement would stage.
  const quelby::testing::PausedProcess live;
  ASSERT_GT(live.pid, 0);
  // The tag has to name a process that is running, or the sweep before the backup would delete the
  // file and the clash would not happen.
  fake.writer = quelby::testing::writer_tag(live.shown());
  // The fake's clock is fixed at the same second and its writer is the same tag, so the settlement
  // arrives at exactly this name.
  const auto leftover = staged_ciphertext_path(fake.backups, fake.writer, 1700000000);
  std::ofstream(leftover) << "earlier";
  auto settled = settle_cell_for_uninstall(app, fake.services());
  ASSERT_FALSE(settled);
  EXPECT_THAT(settled.error(), ::testing::HasSubstr("[host_diagnostics] stage encrypted Cell backup: "));
  // The clash stops the run before the upload and the move, so the Cell stays where it is.
  EXPECT_TRUE(fake.calls.empty());
  std::ifstream in(leftover);
  // Unchanged contents show that the existing file was neither truncated nor reused.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
  EXPECT_EQ(leftover.filename(), ".backup-" + fake.writer + "-1700000000.ciphertext");
}

// ---- preview helpers -------------------------------------------------------------------------------

records::Vm vm(std::string name, std::string role, bool managed, std::optional<std::string> owner,
               std::optional<std::string> agent, std::string state) {
  records::Vm v;
  v.name = std::move(name);
  v.role = std::move(role);
  v.managed = managed;
  v.owner_host_id = std::move(owner);
  v.agent_name = std::move(agent);
  v.vm_state = std::move(state);
  return v;
}

// Sorts six computers into templates, this host's Agents and others. With the id "host_1",
// computer b belongs here and c, owned by "host_2", does not. A computer with no recorded owner
// counts as this host's own, while an unmanaged one goes to the others.
TEST(AgentClassification, SortsOwnTemplatesAndOthers) {
  const std::vector<records::Vm> list{
      vm("k2k-golden", "agent", true, std::nullopt, std::nullopt, "running"),
      vm("t", "template", true, std::nullopt, std::nullopt, "stopped"),
      vm("a", "agent", true, std::nullopt, "ada", "running"),
      vm("b", "agent", true, "host_1", "bob", "stopped"),
      vm("c", "agent", true, "host_2", std::nullopt, "running"),
      vm("d", "agent", false, std::nullopt, std::nullopt, "running"),
  };
  const std::map<std::string, std::string> names{{"ada", "Ada L."}};
  auto with_id = classify_agent_computers(list, "host_1", names);
  // The "k2k-golden" computer counts as a template although its role says agent. The other one is
  // t, by its role.
  EXPECT_EQ(with_id.template_count, 2u);
  EXPECT_EQ(with_id.other_count, 2u);
  // Ada's name comes from the map. Bob has no entry there, so his computer is listed without a
  // name rather than left out, and the second value tells whether it is running.
  EXPECT_EQ(with_id.entries, (std::vector<records::UninstallAgentEntry>{{"Ada L.", true}, {std::nullopt, false}}));
  auto without_id = classify_agent_computers(list, std::nullopt, {});
  EXPECT_EQ(without_id.entries.size(), 1u);
  // Without a host id the owner "host_1" can't be matched, so b moves from the entries to the
  // others and joins c and d. The two templates are not affected.
  EXPECT_EQ(without_id.other_count, 3u);
}

TEST(AgentClassification, DisplayNames) {
  const std::vector<clients::AccountAgent> agents{
      {"ada", "", "  ADA ", std::nullopt, false}, {"bob", "", " Bobby ", std::nullopt, false},
      {"cy", "", "   ", std::nullopt, false},     {"dee", "", std::nullopt, std::nullopt, false},
      {"bob", "", "Robert", std::nullopt, false},
  };
  // Names are trimmed first. "ADA" then differs from "ada" only in case and adds nothing, and
  // blank or missing names are dropped. Bob appears twice, and the later "Robert" replaces
  // "Bobby".
  EXPECT_EQ(agent_display_names(agents), (std::map<std::string, std::string>{{"bob", "Robert"}}));
}

// ---- host service steps -------------------------------------------------------------------------

TEST(HostId, OnlyANonEmptyText) {
  using Info = std::expected<nlohmann::json, std::string>;
  // A failed answer, a missing field, a number and an empty text all come out as no id, so callers
  // have a single case to handle.
  EXPECT_EQ(host_id_from_info(Info(nlohmann::json{{"host_id", "h1"}})), "h1");
  EXPECT_EQ(host_id_from_info(Info(nlohmann::json{{"host_id", ""}})), std::nullopt);
  EXPECT_EQ(host_id_from_info(Info(nlohmann::json{{"host_id", 7}})), std::nullopt);
  EXPECT_EQ(host_id_from_info(Info(nlohmann::json::object())), std::nullopt);
  EXPECT_EQ(host_id_from_info(Info(std::unexpected(std::string("down")))), std::nullopt);
}

// The end of each inner block destroys the claim, and that is where the flag is cleared or kept.
// The second block leaves it set on purpose, and the fixture's TearDown clears it.
TEST_F(UninstallTest, RemovingClaimClearsOnlyWhatItSet) {
  {
    RemovingClaim claim;
    claim.claim();
    EXPECT_TRUE(app_removing().load());
  }
  EXPECT_FALSE(app_removing().load());
  {
    RemovingClaim claim;
    claim.claim();
    claim.release();
  }
  EXPECT_TRUE(app_removing().load());
}

}  // namespace
}  // namespace quelby::uninstall

namespace quelby::uninstall {
namespace {

TEST_F(UninstallTest, HostingViewOfTheCellLibraryRefusesAnUnrecordedCell) {
  // The default member is called directly, so this reads the real record and configuration under
  // the test's machine root.
  auto view = settlement_defaults().hosting_state;
  auto none = view();
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(none->configured);
  EXPECT_EQ(none->phase, "not_configured");

  auto path = records::setup_state_path();
  ASSERT_TRUE(path);
  std::filesystem::create_directories(path->parent_path());
  // A supervisor configuration alone must be an error and not "not configured". The removal would
  // otherwise skip the settlement while a Cell still lives on this computer.
  std::ofstream(path->parent_path() / "supervisor.json") << "{}";
  EXPECT_FALSE(view());  // a Cell runs here without a record of where it is hosted

  records::CellSetupState state = held_setup();
  state.schema = 1;
  state.host_id = "host_1";
  state.phase = "recovery_hold";
  // With the record in place beside the same configuration file, the view is accepted again and
  // reports the recorded phase.
  auto stored = records::store_setup_state(state);
  ASSERT_TRUE(stored) << stored.error().text;
  auto held = view();
  ASSERT_TRUE(held) << held.error().text;
  EXPECT_TRUE(held->configured);
  EXPECT_EQ(held->phase, "recovery_hold");
}

// The settlement shares the Cell commands' locks: while a move of the Cell holds the setup lock
// the purge does not run beside it, and the backup lock is the hosted backups' own.
TEST_F(UninstallTest, SettlementTakesTheCellCommandsLocks) {
  // Compared by address: an equal but separate mutex would let a settlement and a Cell command run
  // two backups at once.
  EXPECT_EQ(&settlement_defaults().backup_lock(), &cell::cell_backup_lock());

  FakeCell fake;
  fake.backups = root() / "backups";
  fake.setup = held_setup();
  fake.record();
  fake.hosting = {{true, "managed_recovery_hold"}, {true, "managed"}};
  {
    auto move = cell::lock_cell_setup();
    ASSERT_TRUE(move) << move.error().text;
    RecordingApp local;
    // This thread already holds the lock, so the purge is refused at once instead of waiting on itself.
    auto settled = settle_cell_for_uninstall(local, fake.services());
    ASSERT_FALSE(settled);
    EXPECT_THAT(settled.error(), ::testing::HasSubstr("Vizavuru Dizo setup is already running in this step"));
    // The lock is taken before the drain check, so a refused purge has looked at nothing and
    // changed nothing.
    EXPECT_TRUE(fake.calls.empty());
  }
  // Set again because the reading of a view uses up the first entry. The stored record needs no
  // reset, as the refused run left it alone.
  fake.hosting = {{true, "managed_recovery_hold"}, {true, "managed"}};
  RecordingApp local;
  auto settled = settle_cell_for_uninstall(local, fake.services());
  EXPECT_TRUE(settled) << settled.error();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"check cell_abc", "stage managed", "advance mig_1", "purge cell_abc",
                                                   "stage managed"}));
}

// The Cell library's own backup, return and recovery-key loading stand behind the settlement: with
// no Cell and no session here each refuses before any request.
TEST_F(UninstallTest, SettlementDefaultsAreTheCellLibrarys) {
  auto s = settlement_defaults();
  auto material = s.load_config_and_secrets();
  EXPECT_FALSE(material);
  // The value is not the kind of material the loader expects, and it answers with an error instead
  // of throwing a bad cast out of the settlement.
  EXPECT_FALSE(s.load_recovery_key(std::any(1)));
  auto returned = s.return_to_managed();
  ASSERT_FALSE(returned);
  EXPECT_EQ(returned.error(), "Sign in before moving your Vizavuru Dizo to Quelby");

  // Material that is not the Cell's is refused, and the descriptor handed over is closed.
  const auto staged = root() / "staged";
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(s.create_hosted_backup(std::any(1), "token", std::any(2), staged, fd));
  // Asking for the flags of a closed descriptor fails with -1, which shows that it was closed even
  // on this early refusal.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  auto folder = s.backups_dir();
  ASSERT_TRUE(folder) << folder.error();
  auto setup = records::setup_state_path();
  ASSERT_TRUE(setup);
  EXPECT_EQ(*folder, setup->parent_path() / "backups");

  // The purge command's own drain check and staging: a staged state dropped unused leaves no record.
  EXPECT_EQ(s.check_local_cell_drained("../cell").error().code, "native.cell_supervisor.invalid_identifier");
  {
    // Kept in its own block so that the staged state is destroyed without a commit before the
    // folder is checked.
    auto staged = s.stage_setup_state(held_setup());
    ASSERT_TRUE(staged) << staged.error().text;
  }
  EXPECT_FALSE(std::filesystem::exists(*setup));
  for (const auto& entry : std::filesystem::directory_iterator(setup->parent_path())) {
    // The backups folder is the one entry allowed beside the missing record. Anything else is a
    // temporary that the dropped staging failed to remove.
    if (entry.path() != *folder) ADD_FAILURE() << "left beside the record: " << entry.path();
  }
}

// The settlement of a Cell in the managed recovery hold on a disk that fails at each of the
// settlement's own file steps in turn (the "managed" record staged, moved into place and its folder
// flushed, then told the copy is gone), full from there on or failing once. The copy goes only once
// the record that says it is no longer needed is in place and flushed; a failure names its cause
// and leaves no temporary; and the next run, with the disk back, finishes: the record "managed",
// the copy gone.
TEST_F(UninstallTest, ASettlementOnAFailingDiskRemovesTheCopyOnlyAfterTheManagedRecordIsStored) {
  const std::filesystem::path cells = setup_path().parent_path();
  // The copy lies under the folder that also holds the setup record, so clearing that folder in
  // start() resets both.
  const std::filesystem::path copy = cells / "instances" / "cell_abc";
  FakeCell fake;
  fake.backups = root() / "backups";
  int advances = 0;
  // The fake's list of hosting views is left empty. That is fine here because the real view
  // replaces the function that would read it.
  auto settlement = [&] {
    CellSettlementServices s = fake.services();
    // The Cell library's own view, drain check and record; the removal takes the copy's folder.
    s.hosting_state = settlement_defaults().hosting_state;
    s.check_local_cell_drained = [](const std::string& cell_id) { return cell::check_local_cell_drained(cell_id); };
    s.complete_recovery_hold = [&](const std::string&, const std::string&) {
      // Counted because asking the coordinator twice has to be justified: the checks below tie the
      // number of asks to what the record says.
      ++advances;
      return std::expected<std::string, foundation::NativeError>("complete");
    };
    s.purge_local_cell = [&](const std::string&) -> std::expected<void, foundation::NativeError> {
      std::filesystem::remove_all(copy);
      return {};
    };
    return s;
  };
  // Brings back the held record and a copy with one file in it, so each fault meets the same
  // starting point.
  auto start = [&] {
    std::filesystem::remove_all(cells);
    records::CellSetupState held = held_setup();
    ASSERT_TRUE(records::store_setup_state(held));
    std::filesystem::create_directories(copy / "data");
    std::ofstream(copy / "data" / "owner.db") << "the owner's data";
  };
  auto settle = [&] {
    RecordingApp local;
    return settle_cell_for_uninstall(local, settlement());
  };
  // Both value() calls throw when the record can't be read or is missing, so the test fails there
  // instead of going on with an empty state.
  auto stored = [] { return records::load_setup_state().value().value(); };
  // The flag for a copy still to remove is left out on purpose. A fault in the very last write can
  // leave it set after a successful run, so it is checked separately where the disk was healthy.
  auto finished = [&] {
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(stored().phase, "managed");
    EXPECT_FALSE(stored().error);
  };

  // The same text goes to the counting run and to the faults, so the nth step counted is also the
  // nth step made to fail.
  const std::string text = cells.string();
  // The hold's record as each start stored it: it carries the second it was stored at.
  std::string held_bytes;
  auto start_held = [&] {
    start();
    held_bytes = setup_files().first;
  };
  start_held();
  // A run with no fault gives the number of steps to fail later, so the loop follows the
  // settlement when its file steps change.
  const auto steps = quelby::testing::count_file_steps(text, [&] {
    auto settled = settle();
    ASSERT_TRUE(settled) << settled.error();
  });
  finished();
  EXPECT_FALSE(stored().local_copy_to_remove);
  // At least the "managed" record's: staged (open, write, flush), moved, its folder flushed.
  ASSERT_GE(steps.size(), 5u);
  RecordProperty("file_steps", static_cast<int>(steps.size()));

  // Every step with the disk full from there on, and every step failing once.
  std::vector<quelby::testing::FileFault> faults;
  // Steps are numbered from one, and each gets two faults. Five steps, the least accepted above,
  // make ten runs.
  for (int n = 1; n <= static_cast<int>(steps.size()); ++n) {
    faults.push_back({.nth = n, .text = text, .error = ENOSPC, .sticky = true});
    faults.push_back({.nth = n, .text = text, .error = EIO});
  }
  for (const quelby::testing::FileFault& f : faults) {
    SCOPED_TRACE(quelby::testing::step_trace(f, steps) + (f.sticky ? ", disk stays full" : ", once"));
    start_held();
    advances = 0;
    // Despite its name this holds the result of the run, so it is true when the settlement
    // succeeded in spite of the fault. It is declared outside the scope so that it can be read
    // once the disk works again.
    std::expected<void, std::string> failed;
    {
      quelby::testing::FileFaultScope fault(f);
      failed = settle();
      // A fault that did not fire would leave an ordinary successful run, and the case would prove
      // nothing.
      ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    }
    // Read after the fault scope has closed, since a fault that stays on could spoil this read as
    // well.
    const records::CellSetupState after = stored();
    if (failed) {
      finished();
    } else {
      EXPECT_THAT(failed.error(), ::testing::HasSubstr(f.error == ENOSPC ? "There is not enough space on the disk."
                                                                         : "Input/output error"));
      // The owner's copy stays until the record that lets it go is stored: it is the hold as it
      // was, byte for byte, or "managed" with the copy still to be removed.
      EXPECT_TRUE(std::filesystem::exists(copy / "data" / "owner.db"));
      // Here the new record was moved into place but a later step failed. Its flag keeps the copy
      // on the list for the next run, and the error says so.
      if (after.phase == "managed") {
        EXPECT_TRUE(after.local_copy_to_remove);
        EXPECT_THAT(failed.error(), ::testing::HasSubstr("the local recovery copy is removed when this is run again"));
      } else {
        EXPECT_EQ(setup_files().first, held_bytes);
      }
    }
    EXPECT_EQ(quelby::testing::temporaries_left(text), std::vector<std::string>{});

    // With the disk back the next run finishes, asking the coordinator again only if the hold
    // was not recorded as ended.
    const int advances_before = advances;
    auto again = settle();
    ASSERT_TRUE(again) << again.error();
    finished();
    EXPECT_FALSE(stored().local_copy_to_remove);
    // A stored "managed" phase means that the hold is known to have ended, so there is no further
    // ask. With the held record still in place there is exactly one, even if the failed run had
    // already got "complete" and then could not store it. The coordinator must therefore accept
    // the same request twice.
    EXPECT_EQ(advances - advances_before, after.phase == "managed" ? 0 : 1);
    EXPECT_EQ(quelby::testing::temporaries_left(text), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quelby::uninstall
