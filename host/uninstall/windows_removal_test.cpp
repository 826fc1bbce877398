/*
 * Exercises the removal of the host program from a Windows computer, on Linux, with shell scripts
 * standing in for the Windows tools. The tests follow the removal's own path: readiness rules
 * choose an answer, run_windows_factory_uninstall takes the personal or company road and hands
 * over to a watcher, and watch_elevated_removal judges the elevated run, cleans up the account and
 * ends the application or gives it back. Progress is read from the JSON events a RecordingApp
 * keeps. The flags app_removing, stop_waiting and removal_finished outlive a single test, so they
 * have to be cleared around each use.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/common/recording_app.hpp"
#include "host/service/service_for_tests.hpp"
#include "host/uninstall/windows_uninstall.hpp"
#include "platform/accounts.hpp"
#include "platform/credentials.hpp"
#include "platform/known_folders.hpp"
#include "platform/machine_root.hpp"
#include "platform/scheduled_tasks.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_windows_tools.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/shown_language.hpp"
#include "testing/torn_files.hpp"

namespace quelby::uninstall {
namespace {

using ::testing::HasSubstr;
using common::test::RecordingApp;
using service::test::InstalledHostTest;
using Outcome = service::ElevatedRunResult;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the "stage" of each recorded event in the order the events were sent, so comparing the
// result with a list checks order and repeats as well as presence. A payload that is not JSON, or
// has no "stage", throws and fails the calling test instead of being skipped.
std::vector<std::string> removal_stages(const RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& event : app.events()) out.push_back(nlohmann::json::parse(event.payload).at("stage").get<std::string>());
  return out;
}

// Gives the "detail" of the newest event, or an empty string when nothing was sent, so that a test
// on a silent run fails on its comparison rather than by calling back() on an empty list. The
// events are copied into a local first, which keeps the payload alive while it is parsed.
std::string removal_last_detail(const RecordingApp& app) {
  auto events = app.events();
  return events.empty() ? "" : nlohmann::json::parse(events.back().payload).at("detail").get<std::string>();
}

// These flags belong to the process, not to a test: a start that succeeds leaves app_removing set,
// and the next start would then be refused as already being removed. Tests without a fixture call
// this by hand, at their beginning and, where they end with a flag set, at their end too.
void clear_flags() {
  app_removing().store(false);
  stop_waiting().store(false);
  removal_finished().store(false);
}

// ---- readiness -------------------------------------------------------------------------------------

// Which copy runs, told apart as the plan needs: the installed program with and without its
// uninstaller, and any other copy.
TEST_F(InstalledHostTest, TheInstalledCopyWithoutItsUninstallerIsToldAsSuch) {
  const fs::path installed = paths_.install_dir / std::string(service::installed_exe_name);
  // At this point the file under the installed name is not the running test program, so the answer
  // is another_copy even though the path is the right one. What counts is which program runs, not
  // that a file has the installed name.
  EXPECT_EQ(installed_copy(), InstalledCopy::another_copy);
  // The running test program becomes the installed one: the same file under the installed name.
  fs::remove(installed);
  std::error_code linked;
  // The hard link gives the running binary a second name inside the install folder, so both names
  // lead to one file. The /proc entry is resolved first because it is itself a symbolic link. Hard
  // links cannot cross file systems, so the test is skipped, not failed, when the machine root
  // lies on another one.
  fs::create_hard_link(fs::read_symlink("/proc/self/exe"), installed, linked);
  if (linked) GTEST_SKIP() << "the test program cannot be linked into the machine root: " << linked.message();
  fs::remove(paths_.install_dir / "uninstall.exe");
  EXPECT_EQ(installed_copy(), InstalledCopy::uninstaller_missing);
  testing::install_fake_windows_tools(paths_.windows_dir, paths_.install_dir, root() / "records");
  EXPECT_EQ(installed_copy(), InstalledCopy::installed);
  // An uninstaller that could not be looked at (a failing disk) is neither there nor missing: the
  // plan is not ready and says so, and the start of the uninstaller says the cause.
  InstalledCopy unseen = InstalledCopy::installed;
  // Both results start as the answer that would be wrong here: unseen as installed, and started as
  // a success, which is what a default std::expected<void, ...> holds. If the calls in the block
  // did not set them, the checks after it would fail.
  std::expected<void, std::string> started;
  {
    // The fault lives as long as the inner block. Both calls have to run inside it, since the
    // check and the start look at the uninstaller separately, while the expectations run after it
    // with the disk answering again.
    quelby::testing::FileFaultScope failing({.nth = 1, .text = (paths_.install_dir / "uninstall.exe").string() + "$",
                                             .error = EIO, .sticky = true, .looks = true});
    unseen = installed_copy();
    started = start_uninstaller(paths_, installed, std::nullopt);
  }
  EXPECT_EQ(unseen, InstalledCopy::uninstaller_unseen);
  ASSERT_FALSE(started);
  // The expected cause is built from EIO by the platform's own error text, so the check follows
  // that wording instead of repeating it. The start has to pass on the cause of the failed look,
  // not just say that the uninstaller did not start.
  EXPECT_NE(started.error().find(platform::os_error_from_errno(EIO).text()), std::string::npos) << started.error();
}

// Only sc's own two answers say whether the private network's service is installed: one that could
// not start, was killed or failed for another cause says nothing, and the plan then lists the service
// among what the removal takes away rather than telling the owner there is none.
TEST_F(InstalledHostTest, AnScThatGivesNoAnswerNeverSaysThePrivateNetworkIsNotInstalled) {
  const fs::path sc = paths_.windows_dir / "System32" / "sc.exe";
  struct Row {
    const char* what;
    std::optional<std::string> program;  // none: no sc at all
    // Three answers are told apart: true for installed, false for not installed, and nullopt when
    // sc gave no usable answer. A nullopt never compares equal to false, so a row fails if "don't
    // know" is turned into "not there".
    std::optional<bool> present;
  };
  // A POSIX exit status keeps the low eight bits, so a script cannot end with 1060: 1060 - 4 * 256
  // = 36, which is why the "no such service" script exits with 36 and carries the full number in
  // its text. The refused script also exits with a failure, yet must give no answer. The killed
  // one ends by a signal and so has no exit code of its own.
  const Row rows[] = {
      {"the service is there", "#!/bin/sh\necho 'STATE : 4 RUNNING'\nexit 0\n", true},
      {"sc's own no such service",
       "#!/bin/sh\necho '[SC] EnumQueryServicesStatus:OpenService FAILED 1060:'\necho\n"
       "echo 'The specified service does not exist as an installed service.'\nexit 36\n",
       false},
      {"sc refused", "#!/bin/sh\necho '[SC] OpenSCManager FAILED 5:'\necho\necho 'Access is denied.'\nexit 5\n",
       std::nullopt},
      {"sc killed", "#!/bin/sh\nkill -9 $$\n", std::nullopt},
      {"no sc to run", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code gone;
    // The program of the previous row has to go first, or the last row, which writes none, would
    // run the killed sc again. The error_code overload keeps a failed removal from throwing.
    fs::remove(sc, gone);
    if (row.program) testing::fake_tools_detail::write_program(sc, *row.program);
    EXPECT_EQ(std::optional<bool>(private_network_service_present()), row.present);
  }
}

// Several rows set two facts that would each give a message, to pin which one wins. With installed
// and uninstall_allowed both false the answer is about the copy, not the company; with
// cell_needs_saving and an unanswering service it asks for a sign-in, not about the service. A
// change in the order of the rules shows up here even if each message still exists.
TEST(Readiness, FirstRuleThatAppliesDecides) {
  ReadinessFacts base;
  // The base is a healthy, unregistered, personal installation: the last row changes nothing and
  // is ready. Each row therefore needs to name just the facts that lead away from it.
  base.installed = true;
  base.service_answered = true;
  base.service_state = HostServiceState::Active;
  struct Case {
    std::function<void(ReadinessFacts&)> change;
    bool ready;
    std::string starts;
  };
  // A service that does not answer splits by its state. Active, as in the base, and Unknown block
  // the removal, because the service may still be at work; Stopped and NotInstalled let it go on,
  // also on a company computer. For an enrolled company computer that has an answering service,
  // request_reachable decides between asking an Admin from here and being told to ask an Owner.
  const Case cases[] = {
      {[](ReadinessFacts& f) { f.installed = false; f.uninstall_allowed = false; }, false, "This copy of Quelby Host isn't"},
      // The installed copy whose uninstaller is gone is told that, not that it is another copy.
      {[](ReadinessFacts& f) { f.installed = false; f.uninstaller_missing = true; }, false,
       "Quelby Host's uninstaller (uninstall.exe) is missing"},
      {[](ReadinessFacts& f) { f.installed = false; f.uninstaller_unseen = true; }, false,
       "Quelby Host couldn't check its folder in Program Files for its uninstaller"},
      {[](ReadinessFacts& f) { f.uninstall_allowed = false; }, false, "Your company doesn't allow"},
      {[](ReadinessFacts& f) { f.cell_needs_saving = true; f.service_answered = false; }, false, "Sign in first so Quelby can safely"},
      {[](ReadinessFacts& f) { f.service_answered = false; }, false, "Quelby Host's service isn't answering"},
      {[](ReadinessFacts& f) { f.service_answered = false; f.service_state = HostServiceState::Unknown; }, false,
       "Quelby Host's service isn't answering"},
      {[](ReadinessFacts& f) { f.service_answered = false; f.service_state = HostServiceState::Stopped; }, true,
       "Quelby Host's background service isn't running"},
      {[](ReadinessFacts& f) { f.service_answered = false; f.service_state = HostServiceState::NotInstalled; f.company_computer = true; },
       true, "Quelby Host's background service isn't running"},
      {[](ReadinessFacts& f) { f.company_computer = true; f.request_reachable = true; f.enrolled = true; }, true,
       "This is a company computer, so an Admin"},
      {[](ReadinessFacts& f) { f.company_computer = true; f.enrolled = true; }, false, "This is a company computer. Ask an Owner"},
      {[](ReadinessFacts& f) { f.enrolled = true; }, false, "Sign in first so Quelby can save your Agents"},
      {[](ReadinessFacts& f) { f.enrolled = true; f.registration_rejected = true; }, true, "Quelby no longer accepts"},
      {[](ReadinessFacts& f) { f.enrolled = true; f.signed_in = true; }, true, "Ready to back up"},
      {[](ReadinessFacts&) {}, true, "This computer isn't registered with Quelby"},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy of the base, so a fact set by one row cannot reach the next.
    // The rows hold just the beginning of the sentence, and the rest of the wording is left open.
    ReadinessFacts facts = base;
    c.change(facts);
    auto verdict = uninstall_readiness_message(facts);
    EXPECT_EQ(verdict.ready, c.ready) << c.starts;
    EXPECT_TRUE(verdict.detail.starts_with(c.starts)) << verdict.detail;
  }
}

// ---- the road over stand-in services ---------------------------------------------------------------

struct World {
  // Separate from the service state below, because a service can be Active and still not answer.
  // When this is false, host_info fails with "no pipe" whatever `service` says.
  bool service_answers = true;
  HostServiceState service = HostServiceState::Active;
  std::optional<std::string> token = "token";
  // Without a value host_info answers an empty object, as for a computer that is not registered.
  // The host list dereferences this id, so it has to hold a value in a test whose plan asks for
  // the hosts.
  std::optional<std::string> host_id = "host_1";
  bool company = false;
  // The scripted answers to uninstall requests, used from the front, one for each call. When they
  // run out the call answers UninstallFailed with "nothing scripted", so a road that asks more
  // often than the test expects ends with a visible error rather than a repeated last answer.
  std::deque<clients::UninstallRequestAnswer> requests;
  // One entry for each request sent, holding the reason it carried. An empty vector thus proves
  // that no request went out.
  std::vector<std::optional<std::string>> reasons;
  std::expected<void, std::string> compute = {};
  int unenrolled = 0;
  // Counts hand-overs to the watcher. The task passed to start_task is counted and dropped, never
  // run, so road tests end at the hand-over and the flags stay as the road itself left them.
  int watchers = 0;
  bool cell_ok = true;

  // The callbacks capture this World by pointer and read its fields when called, so a test may
  // change a field between two starts and see the effect. The World and the clock must therefore
  // outlive the services made here. Assigning a new World{} into the same variable keeps the
  // address and is fine.
  RunServices services(platform::Clock& clock) {
    RunServices s;
    s.clock = &clock;
    auto info = [this]() -> std::expected<nlohmann::json, std::string> {
      if (!service_answers) return std::unexpected(std::string("no pipe"));
      return host_id ? nlohmann::json{{"host_id", *host_id}} : nlohmann::json::object();
    };
    s.plan.host_info = info;
    s.plan.service_state = [this] { return service; };
    s.plan.session_token = [this] { return token; };
    s.plan.host_vms = [] { return std::vector<records::Vm>{}; };
    s.plan.cell_hosting = [this]() -> std::expected<HostingState, foundation::NativeError> {
      if (!cell_ok) return std::unexpected(foundation::NativeError::plain("setup.json is unreadable"));
      return HostingState{};
    };
    // The one listed host has this computer's own id, and its kind, "workspace" or "person", comes
    // from `company`. That is how a test chooses between the company road and the personal one.
    s.plan.hosts = [this](const std::string&) {
      return std::expected<std::vector<clients::AccountHost>, std::string>(
          std::vector<clients::AccountHost>{{*host_id, {}, false, company ? "workspace" : "person", {}}});
    };
    s.plan.enrollment = [] { return std::optional<records::CompanyEnrollment>{}; };
    // The status "none" means no earlier request is waiting, so the company road has to send its
    // own and the first scripted answer belongs to that request.
    s.plan.request_status = [](std::chrono::milliseconds) {
      return std::optional<clients::UninstallRequestAnswer>(clients::UninstallAnswered{"none", {}});
    };
    s.plan.host_detail = [](const std::string&, const std::string&) {
      return std::expected<nlohmann::json, std::string>(nlohmann::json::object());
    };
    s.plan.controls_allow_uninstall = [] { return std::optional<bool>(true); };
    s.plan.policy_allows_uninstall = [] { return true; };
    s.plan.installed_copy = [] { return InstalledCopy::installed; };
    s.plan.private_network_present = [] { return false; };
    s.plan.decommission.auth_state = [] { return std::optional<std::string>(); };
    s.decommission.host_id = [this] { return host_id; };
    s.decommission.session_token = [this] { return token; };
    // The decommission is accepted with 200 and the detail below reports it "done" at the first
    // look, so a road that goes this way has nothing to wait for. The waiting is tested through
    // the scripted request answers instead.
    s.decommission.send_decommission = [](const std::string&, const std::string&) {
      return std::expected<std::pair<std::uint16_t, std::string>, std::string>(std::pair<std::uint16_t, std::string>{200, "{}"});
    };
    s.decommission.host_detail = [](const std::string&, const std::string&) {
      return std::expected<nlohmann::json, std::string>(nlohmann::json{{"decommission_state", "done"}});
    };
    s.decommission.unenroll = [this]() -> std::expected<void, std::string> {
      ++unenrolled;
      return {};
    };
    // Copies the callback set on the plan, so it has to come after that assignment; earlier it
    // would copy an empty std::function. The plan and the later cell step then both see the same
    // cell_ok.
    s.cell.hosting_state = s.plan.cell_hosting;
    s.uninstall_request = [this](const std::optional<std::string>& reason) -> clients::UninstallRequestAnswer {
      reasons.push_back(reason);
      if (requests.empty()) return clients::UninstallFailed{"nothing scripted"};
      auto next = requests.front();
      requests.pop_front();
      return next;
    };
    s.stop_local_compute = [this] { return compute; };
    s.start_task = [this](std::function<void()>) { ++watchers; };
    return s;
  }
};

// Holds one application, clock and World per test. The recorded events add up over several starts
// in the same test, which lets a test show that a refused start sent nothing. Clearing the flags
// on both sides keeps a successful start from blocking the next test and shields this one from
// what ran before.
class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_flags(); }
  void TearDown() override { clear_flags(); }
  RecordingApp app;
  platform::ManualClock clock;
  World world;
  // The default phrase has a leading space, mixed case and a line end on purpose: each start that
  // gets through also shows that the typed words are trimmed and compared without regard to case.
  // A failure comes back as std::unexpected, which equals an expected just when that holds an
  // error with the same text.
  std::expected<records::UninstallStartResult, std::string> start(bool delete_unsaved = false,
                                                                   std::string phrase = " Uninstall Quelby HOST\n") {
    return run_windows_factory_uninstall(app, RemovalRequest{std::move(phrase), delete_unsaved, std::nullopt},
                                         RunServices::with_defaults(world.services(clock)));
  }
};

TEST_F(RoadTest, ConfirmationAndAlreadyRemoving) {
  // Trimming applies to the ends alone. Two spaces inside the phrase, or a no-break space (the
  // bytes C2 A0 are U+00A0 in UTF-8) where a plain one belongs, are refused just as a phrase with
  // its last word missing is.
  for (const char* wrong : {"uninstall  quelby host", "uninstall\xC2\xA0quelby host", "uninstall quelby"}) {
    EXPECT_EQ(start(false, wrong), std::unexpected(std::string("Type \"uninstall quelby host\" to confirm")));
  }
  // Set by hand to stand for a removal under way. The phrase is right this time, so the refusal
  // can come from the flag alone. The event check after it covers the refusals above as well: none
  // of them may reach the window as progress.
  app_removing().store(true);
  EXPECT_EQ(start(), std::unexpected(std::string("Quelby Host is already being removed")));
  EXPECT_TRUE(app.events().empty());
}

// Work is stopped, the Agents are saved and the registration is given up before the components go,
// as nothing could be saved afterwards. The flag stays set at the end because the watcher now owns
// the removal; clearing it is left to the watcher's failure path.
TEST_F(RoadTest, PersonalRoadSavesThenHandsOver) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->started);
  EXPECT_EQ(started->outcome, "started");
  EXPECT_EQ(removal_stages(app), (std::vector<std::string>{"stopping_compute", "parking_agents", "removing_components"}));
  EXPECT_EQ(world.unenrolled, 1);
  EXPECT_EQ(world.watchers, 1);
  EXPECT_TRUE(app_removing().load());
}

TEST_F(RoadTest, PersonalRoadWithTheServiceDown) {
  world.service_answers = false;
  world.service = HostServiceState::Stopped;
  // With the service stopped nothing can be saved, so the owner's consent to lose the work is
  // required. The refusal must leave app_removing clear, or the second start with that consent
  // would be turned away as a removal already going on.
  EXPECT_EQ(start(false), std::unexpected(std::string(
                              "Confirm that the Agent computers on this computer will be deleted without saving their work")));
  EXPECT_FALSE(app_removing().load());
  auto started = start(true);
  ASSERT_TRUE(started) << started.error();
  // The list covers both starts, so this also shows that the refused one sent no stage. The
  // compute and parking stages are absent, and unenroll is not called on this road.
  EXPECT_EQ(removal_stages(app), std::vector<std::string>{"removing_components"});
  EXPECT_EQ(world.unenrolled, 0);

  // The start above succeeded and left app_removing set; without clearing it the next one would
  // fail for that reason and never reach the readiness check. An Active service that does not
  // answer blocks the removal even though delete_unsaved is true: consent covers lost work, not a
  // service that may still be running.
  clear_flags();
  world.service = HostServiceState::Active;
  auto refused = start(true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Quelby Host's service isn't answering")) << refused.error();
}

TEST_F(RoadTest, AFailureAfterTheFlagClearsIt) {
  // Stopping the local compute happens after the flag is raised, so an error there has to lower it
  // again, or the owner could not try again until the program was restarted. No watcher may be
  // started either, since nothing machine-wide should be removed after this failure.
  world.compute = std::unexpected(std::string("the controls were refused"));
  EXPECT_EQ(start(), std::unexpected(std::string("the controls were refused")));
  EXPECT_FALSE(app_removing().load());
  EXPECT_EQ(world.watchers, 0);
}

TEST_F(RoadTest, PlanFailureIsTheAnswer) {
  // The hosting state is read while the plan is made, and its error text reaches the caller word
  // for word, without a general sentence around it.
  world.cell_ok = false;
  EXPECT_EQ(start(), std::unexpected(std::string("setup.json is unreadable")));
}

TEST_F(RoadTest, CompanyRoadWaitsForTheAdmin) {
  world.company = true;
  // Traced through the script: "pending" gives waiting_for_admin, the first "approved" gives
  // approved, the two "draining" answers keep the road waiting, and "done" lets it go on to the
  // components. The repeated "draining" must not send its stage twice, which the exact list below
  // checks. The manual clock lets the waits pass without real time.
  world.requests = {clients::UninstallAnswered{"pending", {}}, clients::UninstallAnswered{"approved", "draining"},
                    clients::UninstallAnswered{"approved", "draining"}, clients::UninstallAnswered{"approved", "done"}};
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(removal_stages(app), (std::vector<std::string>{"requesting", "waiting_for_admin", "approved", "stopping_compute",
                                                   "parking_agents", "removing_components"}));
  // The start gives std::nullopt as the last field of its RemovalRequest, yet the first request
  // carries a present, empty string. Comparing with an optional that holds "" tells that apart
  // from no reason at all.
  EXPECT_EQ(world.reasons.front(), std::optional<std::string>(""));
  EXPECT_EQ(world.unenrolled, 1);
  EXPECT_EQ(world.watchers, 1);
}

TEST_F(RoadTest, CompanyRoadAnswers) {
  struct Case {
    std::deque<clients::UninstallRequestAnswer> requests;
    // A value is the outcome word of a run that ended in order, and an error is the beginning of
    // the failure text. "declined" is such a value: the Admin's refusal is an answer, not a
    // failure.
    std::expected<std::string, std::string> outcome;  // outcome word, or failure start
    bool removing_after;
  };
  // The same answer means different things before and after the approval. A revoked host key after
  // "approved" counts as the removal having gone through and the run is started; as the very first
  // answer it proves nothing and is an error. Once approved, falling back to "pending" or
  // "declined" ends the run. The flag stays set just in the rows that end in "started".
  const Case cases[] = {
      {{clients::UninstallAnswered{"declined", {}}}, "declined", false},
      {{clients::UninstallAnswered{"approved", "done"}}, "started", true},
      {{clients::UninstallAnswered{"approved", {}}, clients::UninstallAnswered{"pending", {}}},
       std::unexpected(std::string("Quelby couldn't start removing this computer")), false},
      {{clients::UninstallAnswered{"approved", {}}, clients::UninstallAnswered{"declined", {}}},
       std::unexpected(std::string("The request to remove this computer changed to declined")), false},
      {{clients::UninstallAnswered{"approved", {}}, clients::UninstallUnavailable{"Busy."}},
       std::unexpected(std::string("Busy. Local components were kept.")), false},
      {{clients::UninstallAnswered{"approved", {}}, clients::UninstallHostKeyRevoked{}}, "started", true},
      {{clients::UninstallHostKeyRevoked{}}, std::unexpected(std::string("Quelby couldn't confirm what happened")), false},
  };
  for (const auto& c : cases) {
    clear_flags();
    // Replaces the World in place so that no answers, counters or recorded reasons pass from one
    // row to the next. The application is not replaced, so its events cover several rows and are
    // not checked here.
    world = World{};
    world.company = true;
    world.requests = c.requests;
    auto result = start();
    if (c.outcome) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->outcome, *c.outcome);
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.outcome.error())) << result.error();
    }
    EXPECT_EQ(app_removing().load(), c.removing_after) << (c.outcome ? *c.outcome : c.outcome.error());
  }
}

TEST_F(RoadTest, ParkingTimesOutAfterSixHundredWaits) {
  world.company = true;
  // The script is longer than the limit: with 700 answers ready, the road gives up after 600 waits
  // before the queue is empty. A shorter script would end in "nothing scripted" and hide the
  // timeout. The answers are approved but carry no progress, so each one leads to another wait.
  world.requests.assign(700, clients::UninstallAnswered{"approved", {}});
  auto result = start();
  EXPECT_EQ(result, std::unexpected(std::string("Timed out waiting for hosted agents to park; local components were kept")));
  const auto sleeps = clock.sleeps();
  // 600 waits of 3 seconds are 1800 seconds, half an hour, which the manual clock records rather
  // than sleeps. Counting just the 3-second entries leaves other pauses on the road free to
  // change.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(3s)), 600);
  EXPECT_FALSE(app_removing().load());
}

TEST_F(RoadTest, CompanyRoadWithoutAHostIdSendsNothing) {
  world.company = true;
  auto services = RunServices::with_defaults(world.services(clock));
  // Only the sending step loses the id. The plan still reads host_1 from the World, finds a
  // company host and takes the company road; clearing world.host_id instead would change the plan
  // as well and never reach the point under test. The run is called directly because start()
  // builds its own services.
  services.decommission.host_id = [] { return std::optional<std::string>(); };
  auto result = run_windows_factory_uninstall(app, RemovalRequest{"uninstall quelby host", false, std::nullopt}, services);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Quelby couldn't take a request")) << result.error();
  EXPECT_TRUE(world.reasons.empty());
}

// ---- the watcher ----------------------------------------------------------------------------------------

TEST(RemovalMessage, NamesEachOutcome) {
  // The last number is the exit code of the elevated run and matters for the kind `exited`. Code 3
  // has a sentence of its own, other failures are shown by number, and the number is shown as
  // signed 32 bits: 0xFFFFFFFF is 4294967295, and minus 2^32 that is -1. For end_unknown the cause
  // and the log path are joined with a semicolon.
  const std::pair<Outcome, std::string> cases[] = {
      {{Outcome::Kind::declined, {}, {}, 0}, "Windows didn't get an administrator's approval"},
      {{Outcome::Kind::launch_failed, "no process was started", {}, 0},
       "Couldn't ask Windows for an administrator's approval (no process was started). Open Uninstall again to finish."},
      {{Outcome::Kind::exited, {}, "/x/factory-uninstall.log", 3}, "This computer is still registered with Quelby"},
      {{Outcome::Kind::exited, {}, "/x/factory-uninstall.log", 1},
       "Removal stopped (error 1). Open Uninstall again to finish. Details: /x/factory-uninstall.log."},
      {{Outcome::Kind::exited, {}, "/x/l", 0xFFFFFFFFu}, "Removal stopped (error -1)."},
      {{Outcome::Kind::end_unknown, "the end of process 7 could not be learnt: why", "/x/factory-uninstall.log", 0},
       "Couldn't tell whether the removal finished. If Quelby Host's system parts are still here, open Uninstall "
       "again to finish. Details: the end of process 7 could not be learnt: why; /x/factory-uninstall.log."},
  };
  for (const auto& [outcome, starts] : cases) {
    EXPECT_TRUE(windows_removal_message(outcome).starts_with(starts)) << windows_removal_message(outcome);
  }
}

// A removal whose end could not be learnt may have done its work: the owner is told that its end is
// not known and what to do, never that it stopped, in each language. In Hebrew the English details
// stand isolated where their ends would give punctuation to the sentence around them.
TEST_F(InstalledHostTest, AnUnknownEndOfTheRemovalIsSaidAsNotKnownInTheOwnersLanguage) {
  const Outcome with_log{Outcome::Kind::end_unknown, "the end of process 7 could not be learnt: why",
                         "/x/factory-uninstall.log", 0};
  // Ends with a bracket and has no log, so nothing is appended and the bracket would touch the
  // sentence's full stop. In the Hebrew row it is wrapped in U+2068 and U+2069, while with_log,
  // whose details begin and end with letters, stands there unwrapped.
  const Outcome bracketed{Outcome::Kind::end_unknown, "the end of process 7 could not be learnt (os error 10)", {}, 0};
  const std::string details = "the end of process 7 could not be learnt: why; /x/factory-uninstall.log";
  const std::string he = "לא ניתן היה לדעת אם ההסרה הסתיימה. אם רכיבי המערכת של Quelby Host עדיין כאן, יש לפתוח "
                         "שוב את \"הסרת התקנה\" כדי לסיים. פרטים: ";
  const struct {
    const char* language;
    Outcome outcome;
    std::string said;
  } cases[] = {
      {"en", with_log,
       "Couldn't tell whether the removal finished. If Quelby Host's system parts are still here, open Uninstall "
       "again to finish. Details: " + details + "."},
      {"de", with_log,
       "Es ließ sich nicht feststellen, ob das Entfernen abgeschlossen wurde. Wenn die Systemkomponenten von Quelby "
       "Host noch vorhanden sind, öffnen Sie „Deinstallieren“ erneut, um den Vorgang abzuschließen. Details: " +
           details + "."},
      {"he", with_log, he + details + "."},
      {"he", bracketed, he + "\u2068the end of process 7 could not be learnt (os error 10)\u2069."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language + (": " + c.outcome.text));
    // Lives for one pass of the loop, so each message is made under its own language and the
    // setting does not outlast the row.
    const quelby::testing::ScopedShownLanguage shown(c.language);
    EXPECT_EQ(windows_removal_message(c.outcome), c.said);
  }
}

// A removal that stopped names its error and its log in the owner's language; in Hebrew the log's
// path, which starts with punctuation, stands isolated, so that its slash is drawn with it.
TEST_F(InstalledHostTest, AStoppedRemovalNamesItsLogInTheOwnersLanguage) {
  const Outcome stopped{Outcome::Kind::exited, {}, "/x/factory-uninstall.log", 1};
  const struct {
    const char* language;
    std::string said;
  } cases[] = {
      {"en", "Removal stopped (error 1). Open Uninstall again to finish. Details: /x/factory-uninstall.log."},
      {"de", "Das Entfernen wurde abgebrochen (Fehler 1). Öffnen Sie „Deinstallieren“ erneut, um den Vorgang "
             "abzuschließen. Details: /x/factory-uninstall.log."},
      {"he", "ההסרה נעצרה (שגיאה 1). כדי לסיים, יש לפתוח שוב את \"הסרת התקנה\". פרטים: "
             "\u2068/x/factory-uninstall.log\u2069."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const quelby::testing::ScopedShownLanguage shown(c.language);
    // The whole sentence is compared, not just its start, so the place of the closing isolate
    // before the final full stop is checked too. The path begins with a slash, and that alone is
    // enough for it to be isolated, although it ends with a letter.
    EXPECT_EQ(windows_removal_message(stopped), c.said);
  }
}

TEST(Watcher, SuccessFinishesAndClosesAfterTwentySeconds) {
  clear_flags();
  app_removing().store(true);
  RecordingApp app;
  platform::ManualClock clock;
  // Records the steps as they happen, because their order is the point of this test:
  // registrations, then the folder cleanup, then the exit.
  std::vector<std::string> order;
  WatcherServices s;
  s.clock = &clock;
  // Stands for the elevated run and returns a default Outcome, which the watcher takes as success.
  // The arguments are checked here because the elevated run needs this process's id and the
  // owner's choice about unsaved work exactly as given to the watcher.
  s.launch = [&](pid_t pid, bool delete_unsaved) {
    EXPECT_EQ(pid, platform::current_process_id());
    EXPECT_TRUE(delete_unsaved);
    return Outcome{};
  };
  s.remove_user_registrations = [&] {
    // Looks at the flag at the moment of the call. If removal_finished were raised after the
    // registrations are removed, "too early" would appear in the list and the comparison below
    // would fail.
    order.push_back(removal_finished().load() ? "registrations" : "too early");
    return service::Leftovers{service::left_open_at_login()};
  };
  s.start_user_data_cleanup = [&]() -> std::expected<void, std::string> {
    order.push_back("cleanup");
    // A cleanup that fails to start does not undo the success: the watcher still sends "removed"
    // and exits with 0, and the failure becomes one more item in the closing sentence.
    return std::unexpected(std::string("no PowerShell"));
  };
  s.exit_app = [&](int code) { order.push_back("exit " + std::to_string(code)); };
  watch_elevated_removal(app, true, WatcherServices::with_defaults(s));
  EXPECT_EQ(order, (std::vector<std::string>{"registrations", "cleanup", "exit 0"}));
  EXPECT_EQ(removal_stages(app), std::vector<std::string>{"removed"});
  // What was left is the owner's sentence, not a report's detail.
  EXPECT_EQ(removal_last_detail(app),
            "This window closes in 20 seconds, then Windows removes the Quelby Host app. Not everything was removed: "
            "Quelby Host still opens when you sign in; Quelby Host's folders in your account weren't removed, "
            "because their cleanup didn't start (no PowerShell). You can remove what's left yourself in Windows, or "
            "install Quelby Host again and uninstall it once more.");
  // Exactly one wait, of 20 seconds, matching the number the message promises. The flag is still
  // set afterwards, since a removed program must not start another removal, and so the test clears
  // it itself.
  EXPECT_EQ(clock.sleeps(), std::vector<platform::Clock::Duration>{std::chrono::seconds(20)});
  EXPECT_TRUE(app_removing().load());
  clear_flags();
}

// What the removal left is said on standard error too, where a terminal or the log of it shows it:
// a credential named by someone else with ESC sequences and a line end would clear that screen and
// forge a line of the program's. Its control characters are shown escaped, its other text as it is.
TEST(Watcher, ALeftoverNamedWithControlCharactersIsSaidEscapedOnStandardError) {
  clear_flags();
  app_removing().store(true);
  RecordingApp app;
  platform::ManualClock clock;
  WatcherServices s;
  s.clock = &clock;
  s.launch = [](pid_t, bool) { return Outcome{}; };
  // Holds what a terminal would act on (ESC sequences, a BEL and a line end) next to letters
  // outside ASCII. The second kind has to come through unchanged, so escaping every byte that is
  // not ASCII would fail this test as well.
  const std::string named = "Grüße-שלום\x1b[2J\x1b]0;owned\x07\nERROR fake.com.tarnholt.k2k.host";
  s.remove_user_registrations = [&] { return service::Leftovers{service::left_credential(named)}; };
  s.start_user_data_cleanup = []() -> std::expected<void, std::string> { return {}; };
  s.exit_app = [](int) {};
  ::testing::internal::CaptureStderr();
  watch_elevated_removal(app, true, WatcherServices::with_defaults(s));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
  EXPECT_EQ(said.find('\x07'), std::string::npos) << said;
  EXPECT_THAT(said, HasSubstr("factory uninstall: left behind: "));
  // The doubled backslashes make the expected text contain a backslash, an x and the digits as
  // visible characters, not the control bytes themselves.
  EXPECT_THAT(said, HasSubstr("Grüße-שלום\\x1b[2J\\x1b]0;owned\\x07\\nERROR fake.com.tarnholt.k2k.host"));
  // The one line end is the message's own. A second would mean that the name broke the line, and
  // the text after it would stand as a line of its own. It also means the run wrote nothing else
  // to standard error.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  clear_flags();
}

// Each kind of thing a removal leaves is a catalog message with its names, paths and causes apart:
// the sentence is the owner's language, the values stay as they are, and in Hebrew a value with
// punctuation at an end stands isolated, so its stop and brackets stay with it.
TEST(RemovalLeftovers, EachKindIsToldInTheOwnersLanguage) {
  using foundation::NativeError;
  // Ends with a full stop, so wherever this cause is used the Hebrew text must isolate it. Causes
  // such as "no PowerShell", which begin and end with letters, stand without isolates in the rows
  // below.
  const NativeError denied = NativeError::plain("ERROR: Access is denied.");
  const std::string task = "Quelby Vizavuru Dizo S-1-5-21-1000";
  // U+2068 opens an isolate whose direction follows its first strong character and U+2069 closes
  // it. Text between the two is laid out on its own, so a slash, bracket or full stop at its edge
  // is not moved by the Hebrew around it. They are written as escapes because they cannot be seen
  // in the source.
  const std::string lri = "\u2068", pdi = "\u2069";
  struct Case {
    NativeError left;
    std::string en, de, he;
  };
  const Case cases[] = {
      {service::left_guest_network(denied),
       "the Agent computers' network (the Quelby switch, its NAT and firewall rules) is still set up (ERROR: Access is "
       "denied.)",
       "das Netzwerk der Agenten-Computer (der Quelby-Switch, seine NAT- und Firewallregeln) ist noch eingerichtet "
       "(ERROR: Access is denied.)",
       "הרשת של מחשבי הסוכנים (מתג Quelby, כללי ה-NAT וחומת האש שלו) עדיין מוגדרת (" + lri + "ERROR: Access is denied." +
           pdi + ")"},
      {service::left_private_network_service(denied), "the private network's service is still installed (ERROR: Access is denied.)",
       "der Dienst des privaten Netzwerks ist noch installiert (ERROR: Access is denied.)",
       "השירות של הרשת הפרטית עדיין מותקן (" + lri + "ERROR: Access is denied." + pdi + ")"},
      {service::left_firewall_rule("Quelby Sorvane", denied),
       "the firewall rule “Quelby Sorvane” is still there (ERROR: Access is denied.)",
       "die Firewallregel „Quelby Sorvane“ ist noch vorhanden (ERROR: Access is denied.)",
       "כלל חומת האש \"Quelby Sorvane\" עדיין קיים (" + lri + "ERROR: Access is denied." + pdi + ")"},
      {service::left_updater_folder("/x/Quelby Host Updater", denied),
       "the updater's folder /x/Quelby Host Updater is still there (ERROR: Access is denied.)",
       "der Ordner des Updaters /x/Quelby Host Updater ist noch vorhanden (ERROR: Access is denied.)",
       "התיקייה של תוכנית העדכון " + lri + "/x/Quelby Host Updater" + pdi + " עדיין קיימת (" + lri +
           "ERROR: Access is denied." + pdi + ")"},
      {service::left_update_task(denied),
       "the scheduled task that finishes an interrupted update is still there (ERROR: Access is denied.)",
       "die geplante Aufgabe, die ein unterbrochenes Update abschließt, ist noch vorhanden (ERROR: Access is denied.)",
       "המשימה המתוזמנת שמסיימת עדכון שנקטע עדיין קיימת (" + lri + "ERROR: Access is denied." + pdi + ")"},
      {service::left_credential("coordinator.com.tarnholt.k2k.host"),
       "the saved credential coordinator.com.tarnholt.k2k.host is still there",
       "die gespeicherten Anmeldedaten coordinator.com.tarnholt.k2k.host sind noch vorhanden",
       "פרטי הכניסה השמורים coordinator.com.tarnholt.k2k.host עדיין קיימים"},
      {service::left_credentials_unreadable(denied),
       "Windows' saved credentials couldn't be read, so some of Quelby Host's may still be there (ERROR: Access is "
       "denied.)",
       "die gespeicherten Anmeldedaten von Windows konnten nicht gelesen werden, daher sind einige von Quelby Host "
       "möglicherweise noch vorhanden (ERROR: Access is denied.)",
       "לא ניתן היה לקרוא את פרטי הכניסה השמורים של Windows, ולכן ייתכן שחלק מאלה של Quelby Host עדיין קיימים (" + lri +
           "ERROR: Access is denied." + pdi + ")"},
      {service::left_credential_file("/x/Credentials/a.cred", denied),
       "a saved credential file couldn't be read, so it may be one of Quelby Host's: /x/Credentials/a.cred (ERROR: "
       "Access is denied.)",
       "eine Datei mit gespeicherten Anmeldedaten konnte nicht gelesen werden und gehört möglicherweise zu Quelby Host: "
       "/x/Credentials/a.cred (ERROR: Access is denied.)",
       "לא ניתן היה לקרוא קובץ של פרטי כניסה שמורים, ולכן ייתכן שהוא של Quelby Host: " + lri + "/x/Credentials/a.cred" +
           pdi + " (" + lri + "ERROR: Access is denied." + pdi + ")"},
      {service::left_open_at_login(), "Quelby Host still opens when you sign in",
       "Quelby Host wird weiterhin beim Anmelden geöffnet", "Quelby Host עדיין נפתח בכל התחברות"},
      {service::left_task_running(task, denied),
       "the scheduled task " + task + " may still be running (ERROR: Access is denied.)",
       "die geplante Aufgabe " + task + " läuft möglicherweise noch (ERROR: Access is denied.)",
       "ייתכן שהמשימה המתוזמנת " + task + " עדיין פועלת (" + lri + "ERROR: Access is denied." + pdi + ")"},
      {service::left_task(task, denied), "the scheduled task " + task + " is still there (ERROR: Access is denied.)",
       "die geplante Aufgabe " + task + " ist noch vorhanden (ERROR: Access is denied.)",
       "המשימה המתוזמנת " + task + " עדיין קיימת (" + lri + "ERROR: Access is denied." + pdi + ")"},
      {service::left_removal_stopped(NativeError::plain("remove /x/daemon: Input/output error")),
       "the removal stopped at a step that failed, so more may still be here (remove /x/daemon: Input/output error)",
       "das Entfernen hat bei einem fehlgeschlagenen Schritt angehalten, daher kann noch mehr vorhanden sein (remove "
       "/x/daemon: Input/output error)",
       "ההסרה נעצרה בשלב שנכשל, ולכן ייתכן שנשאר עוד (remove /x/daemon: Input/output error)"},
      {service::left_cleanup_not_started(NativeError::plain("no PowerShell")),
       "Quelby Host's folders in your account weren't removed, because their cleanup didn't start (no PowerShell)",
       "die Ordner von Quelby Host in Ihrem Konto wurden nicht entfernt, weil ihre Bereinigung nicht gestartet ist (no "
       "PowerShell)",
       "התיקיות של Quelby Host בחשבון שלך לא הוסרו, כי הניקוי שלהן לא התחיל (no PowerShell)"},
  };
  const foundation::Table& catalog = foundation::native_catalog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.code.value_or("(no code)"));
    // The code is what the catalog is searched by, so a leftover without one could not be
    // translated. The assertion stops the test here, before the comparisons that need it.
    ASSERT_TRUE(c.left.code && c.left.code->starts_with("native.removal_left."));
    // The message's own text and its English catalog entry have to agree. They are kept in two
    // places, and a change to one alone would make the log and the window say different things.
    EXPECT_EQ(c.left.text, c.en) << "the English the log keeps";
    EXPECT_EQ(foundation::localize_in_language(c.left, catalog, "en"), c.en);
    EXPECT_EQ(foundation::localize_in_language(c.left, catalog, "de"), c.de);
    EXPECT_EQ(foundation::localize_in_language(c.left, catalog, "he"), c.he);
  }
}

// The owner reads the first few things left one by one and how many more there are, and what to do;
// the exit code and the log stay in the log.
TEST(RemovalLeftovers, TheListNamesTheFirstFewAndCountsTheRest) {
  using foundation::NativeError;
  const NativeError denied = NativeError::plain("ERROR: Access is denied.");
  const service::Leftovers two = {service::left_open_at_login(), service::left_update_task(denied)};
  // Copies the first two and adds three, which keeps the order the list is shown in. With two
  // items each is named and no count appears; with five the first three are named and 5 - 3 = 2
  // are given as a number.
  service::Leftovers five = two;
  five.push_back(service::left_firewall_rule("Quelby Sorvane", denied));
  five.push_back(service::left_guest_network(denied));
  five.push_back(service::left_private_network_service(denied));
  const foundation::Table& catalog = foundation::native_catalog();
  // The list is passed as a parameter of the outer message, so each item inside it has to be put
  // into the asked language too. The German and Hebrew rows would show English items if just the
  // outer sentence were translated.
  auto shown = [&](const service::Leftovers& left, std::string_view language) {
    return foundation::localize_in_language(
        NativeError::coded("native.windows_uninstall.removal_left", "", {{"left", service::leftovers_list(left)}}),
        catalog, language);
  };
  const std::string lri = "\u2068", pdi = "\u2069";
  EXPECT_EQ(shown(two, "en"),
            "Removal stopped before it finished, and these are still here: Quelby Host still opens when you sign in; "
            "the scheduled task that finishes an interrupted update is still there (ERROR: Access is denied.). Open "
            "Uninstall again to finish.");
  EXPECT_EQ(shown(five, "en"),
            "Removal stopped before it finished, and these are still here: Quelby Host still opens when you sign in; "
            "the scheduled task that finishes an interrupted update is still there (ERROR: Access is denied.); the "
            "firewall rule “Quelby Sorvane” is still there (ERROR: Access is denied.); and 2 more. Open Uninstall "
            "again to finish.");
  EXPECT_EQ(shown(five, "de"),
            "Das Entfernen wurde vor dem Ende abgebrochen, und dies ist noch vorhanden: Quelby Host wird weiterhin beim "
            "Anmelden geöffnet; die geplante Aufgabe, die ein unterbrochenes Update abschließt, ist noch vorhanden "
            "(ERROR: Access is denied.); die Firewallregel „Quelby Sorvane“ ist noch vorhanden (ERROR: Access is "
            "denied.); und 2 weitere. Öffnen Sie „Deinstallieren“ erneut, um den Vorgang abzuschließen.");
  // The Hebrew list carries right-to-left marks (U+200F) ahead of its first two items, invisible
  // in an editor and therefore written as escapes. They are part of the expected text, so an edit
  // that drops one fails the comparison.
  EXPECT_EQ(shown(five, "he"),
            "ההסרה נעצרה לפני שהסתיימה, ואלה עדיין כאן: \u200f\u200fQuelby Host עדיין נפתח בכל התחברות; "
            "\u200fהמשימה המתוזמנת שמסיימת עדכון שנקטע עדיין קיימת (" + lri + "ERROR: Access is denied." + pdi +
                "); כלל חומת האש \"Quelby Sorvane\" עדיין קיים (" + lri + "ERROR: Access is denied." + pdi +
                "); ועוד 2. כדי לסיים, יש לפתוח שוב את \"הסרת התקנה\".");
}

TEST(Watcher, FailureGivesTheProgramBack) {
  clear_flags();
  app_removing().store(true);
  RecordingApp app;
  WatcherServices s;
  bool exited = false;
  // An exception from the launch must not leave the watcher, or the application would stay in its
  // removing state with nobody to end it. It is turned into a "failed" event with its text in
  // brackets, app_removing is lowered, and exit_app is not called.
  s.launch = [](pid_t, bool) -> Outcome { throw std::runtime_error("the blocking call broke down"); };
  s.exit_app = [&](int) { exited = true; };
  watch_elevated_removal(app, false, WatcherServices::with_defaults(s));
  EXPECT_FALSE(app_removing().load());
  EXPECT_FALSE(removal_finished().load());
  EXPECT_FALSE(exited);
  EXPECT_EQ(removal_stages(app), std::vector<std::string>{"failed"});
  EXPECT_THAT(removal_last_detail(app), HasSubstr("(the blocking call broke down)"));
}

// A run that never ends is waited for only so long: the program is given back with a message that
// says what it waited for, and another attempt while that run still goes starts no second one.
TEST(Watcher, AnElevatedRunThatNeverEndsIsWaitedForOnlySoLong) {
  clear_flags();
  // Holds the elevated run back until the test opens it. The shared future is made from the
  // promise, so the promise has to be declared first. The launch counter is atomic because the run
  // goes on beside the test after the watcher has stopped waiting.
  struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> launches{0};
  };
  // Shared ownership, because the launch can outlast the call that began it: the watcher returns
  // while the run still waits at the gate. The launch callback keeps its own reference, so the
  // gate cannot vanish under it.
  auto gate = std::make_shared<Gate>();
  WatcherServices s;
  // Short enough for the test to really wait it out. The message tells it as "1 min", so the text
  // does not show the limit in its own unit.
  s.run_limit = 200ms;
  s.launch = [gate](pid_t, bool) {
    ++gate->launches;
    (void)quelby::testing::future_ready_within(gate->opened, "the test to let the elevated run end");

    return Outcome{};
  };
  bool exited = false;
  s.exit_app = [&](int) { exited = true; };
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The first attempt lowers the flag when it gives up, so it has to be raised again as a real
    // start would. The new RecordingApp keeps the two attempts' events apart, and each must
    // consist of one "failed".
    app_removing().store(true);
    RecordingApp app;
    watch_elevated_removal(app, false, WatcherServices::with_defaults(s));
    EXPECT_FALSE(app_removing().load()) << attempt;
    EXPECT_FALSE(removal_finished().load()) << attempt;
    EXPECT_EQ(removal_stages(app), std::vector<std::string>{"failed"}) << attempt;
    // The two attempts fail for different reasons: the first waited its time out, the second found
    // the earlier run still going and did not launch. Both name the log, since that is where the
    // run's end will be written about.
    EXPECT_THAT(removal_last_detail(app), HasSubstr(attempt == 0 ? "waited 1 min for its removal with administrator rights "
                                                           "(--factory-uninstall), and it hasn't ended"
                                                         : "An earlier removal with administrator rights "
                                                           "(--factory-uninstall) is still running"));
    EXPECT_THAT(removal_last_detail(app), HasSubstr("factory-uninstall.log"));
  }
  EXPECT_EQ(gate->launches.load(), 1) << "no second elevated run while the first still goes";
  EXPECT_FALSE(exited);
  gate->open.set_value();
  // The run has to end before the test does, or it would go on into the next one, where
  // elevated_run_going would still refuse a launch. The limit is on the waiting, not on the
  // result: a run that has already ended passes at once.
  EXPECT_TRUE(quelby::testing::eventually([] { return !elevated_run_going().load(); }, quelby::testing::eventually_limit, 5ms))
      << "the run ended once it was let go";
  clear_flags();
}

// The preview names the Windows tools that hold what the removal takes (the saved credentials, the
// scheduled tasks) in the owner's language, their patterns apart as values.
TEST_F(InstalledHostTest, TheRemovalTargetsNameTheWindowsToolsInTheOwnersLanguage) {
  const std::string lri = "\u2068", pdi = "\u2069";
  const struct {
    const char* language;
    std::string credentials, tasks;
  } cases[] = {
      {"en", "Credential Manager: *.com.tarnholt.k2k.host", "Task Scheduler: Quelby Vizavuru Dizo *"},
      {"de", "Anmeldeinformationsverwaltung: *.com.tarnholt.k2k.host", "Aufgabenplanung: Quelby Vizavuru Dizo *"},
      {"he", "מנהל האישורים: " + lri + "*.com.tarnholt.k2k.host" + pdi,
       "מתזמן המשימות: " + lri + "Quelby Vizavuru Dizo *" + pdi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const quelby::testing::ScopedShownLanguage shown(c.language);
    const auto account = removal_targets();
    // The sizes are asserted before the elements are read, because back() or an index past the end
    // would be undefined. They also fix the positions: the credentials come last of the account's
    // five targets, and the tasks stand at index 5 of the machine's eight.
    ASSERT_EQ(account.size(), 5u);
    EXPECT_EQ(account.back(), c.credentials);
    const auto machine = system_removal_targets();
    ASSERT_EQ(machine.size(), 8u);
    EXPECT_EQ(machine[5], c.tasks);
  }
}

// The list the elevated run hands over is read back only from a file of the service account's or
// root's, never through a link, and shown as the catalog says it: a file another account put there,
// a link, or a line that is no message gives nothing, and a cause of the writer's own is cleaned.
TEST_F(InstalledHostTest, TheHandedOverListIsReadOnlyAsTheElevatedRunWroteIt) {
  using foundation::NativeError;
  const fs::path file = service::removal_leftovers_file(paths_.install_dir);
  // The cause carries U+202E, which would make the text after it run from right to left on screen.
  // Reading the list back replaces it with a question mark, as the expected text shows, while the
  // sentence and the rest of the cause stay as written.
  const service::Leftovers left = {service::left_update_task(NativeError::plain("ERROR: Access\u202e is denied.")),
                                   service::left_open_at_login()};
  ASSERT_TRUE(service::keep_removal_leftovers(paths_.install_dir, left));
  const service::Leftovers shown = service::read_removal_leftovers(paths_.install_dir);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "the scheduled task that finishes an interrupted update is still there (ERROR: Access? is "
                           "denied.)")
      << "a direction mark of the writer's cause is not shown";
  EXPECT_EQ(shown[1].text, "Quelby Host still opens when you sign in");

  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::string kept = service::test::read_text(file);
  // Each case begins with a good list and breaks one thing. The link leads to the unchanged list,
  // so it is refused for being a link and not for its content. The broken line follows lines that
  // are good, which shows that one bad line discards the whole list instead of being skipped.
  // Giving a file to another account needs root rights.
  const Case cases[] = {
      {"another account's file", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }},
      {"a link to the list", [&] {
         fs::rename(file, paths_.install_dir / "elsewhere.json");
         fs::create_symlink(paths_.install_dir / "elsewhere.json", file);
       }},
      {"a line that is no message", [&] { service::test::write_text(file, kept + "{\"code\":\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing comes before writing: after the link case a plain write would go through the link
    // into elsewhere.json, and after the ownership case it would keep the other account as owner.
    // remove() takes the link itself, not what it leads to.
    fs::remove(file);
    fs::remove(paths_.install_dir / "elsewhere.json");
    service::test::write_text(file, kept);
    c.spoil();
    EXPECT_TRUE(service::read_removal_leftovers(paths_.install_dir).empty());
  }
  // An empty list takes the file away: an earlier run's list is no word about the next.
  ASSERT_TRUE(service::keep_removal_leftovers(paths_.install_dir, {}));
  // Asks about the entry itself without following it, so a link left behind that leads nowhere
  // would still count as there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_TRUE(service::read_removal_leftovers(paths_.install_dir).empty());
  fs::remove(paths_.install_dir / "elsewhere.json");
}

// The watcher starts the installed program through the elevation stand-in and the elevated run
// removes the machine-wide parts with the stand-in tools.
class WatcherEndToEnd : public service::test::InstalledHostTest {
 protected:
  // The base fixture runs first because it sets the paths the tools are installed under. TearDown
  // goes the other way round and clears the flags before the installation is taken down.
  void SetUp() override {
    InstalledHostTest::SetUp();
    clear_flags();
    records_ = root() / "records";
    testing::install_fake_windows_tools(paths_.windows_dir, paths_.install_dir, records_);
  }
  void TearDown() override {
    clear_flags();
    InstalledHostTest::TearDown();
  }
  // Runs the watcher over the installed program, the elevation prompt answering as `prompt` says,
  // with nothing of the account's left; the code the application was ended with, -1 when it was not.
  int watch_through_the_prompt(RecordingApp& app, const std::string& prompt) {
    app_removing().store(true);
    fs::create_directories(platform::stand_in_state_dir());
    service::test::write_text(platform::stand_in_state_dir() / "elevation-prompt", prompt);
    platform::ManualClock clock;
    // Stays at -1 unless exit_app is called, so a test can tell an exit with code 0 from no exit
    // at all.
    int exit_code = -1;
    WatcherServices s;
    s.clock = &clock;
    s.exit_app = [&](int code) { exit_code = code; };
    s.remove_user_registrations = [] { return service::Leftovers{}; };
    s.start_user_data_cleanup = [] { return std::expected<void, std::string>(); };
    watch_elevated_removal(app, false, WatcherServices::with_defaults(s));
    return exit_code;
  }
  fs::path records_;
};

TEST_F(WatcherEndToEnd, ElevatedRunThroughThePrompt) {
  struct Case {
    std::string prompt;
    std::string host_daemon_json;
    std::string stage;
    std::string detail_starts;
  };
  // The successful row must be last, as it takes the installation away and the other two need it
  // whole. The middle row's host_daemon.json holds a host id, which makes the elevated run stop
  // with the "still registered" answer; the file is deleted after the row so that the last one
  // finds the computer unregistered.
  const Case cases[] = {
      {"decline", "", "failed", "Windows didn't get an administrator's approval"},
      {"", R"({"host_id":"h1"})", "failed", "This computer is still registered with Quelby"},
      {"", "", "removed", "This window closes in 20 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail_starts);
    clear_flags();
    if (!c.host_daemon_json.empty()) service::test::write_text(paths_.state_dir / "host_daemon.json", c.host_daemon_json);
    RecordingApp app;
    const int exit_code = watch_through_the_prompt(app, c.prompt);
    EXPECT_EQ(removal_stages(app), std::vector<std::string>{c.stage});
    EXPECT_TRUE(removal_last_detail(app).starts_with(c.detail_starts)) << removal_last_detail(app);
    // The flags and the exit code have to agree with the stage: success sets both flags and exits
    // with 0, while the other two rows leave both clear and the application running, ready for
    // another attempt.
    EXPECT_EQ(removal_finished().load(), c.stage == "removed");
    EXPECT_EQ(app_removing().load(), c.stage == "removed");
    EXPECT_EQ(exit_code, c.stage == "removed" ? 0 : -1);
    fs::remove(paths_.state_dir / "host_daemon.json");
  }
  EXPECT_FALSE(fs::exists(paths_.state_dir));
}

// The services' removal that could not take the firewall rules stops the elevated run with what it
// left kept for the application: the owner reads each of them in their language (German here) and
// what to do, instead of an exit code and a log that the removal took away with the data.
TEST_F(WatcherEndToEnd, WhatTheServicesRemovalLeftIsToldInTheOwnersLanguage) {
  const fs::path netsh = paths_.windows_dir / "System32" / "netsh.exe";
  ASSERT_TRUE(fs::exists(netsh));
  fs::remove(netsh);
  // This netsh fails whatever it is asked, so neither firewall rule can be removed. Its line on
  // standard output becomes the cause shown for the rules, which the check for "requires
  // elevation" finds again in the owner's message.
  service::test::write_text(netsh, "#!/bin/sh\necho 'The requested operation requires elevation.'\nexit 1\n", true);
  const quelby::testing::ScopedShownLanguage german("de");
  RecordingApp app;
  const int exit_code = watch_through_the_prompt(app, "");
  EXPECT_EQ(removal_stages(app), std::vector<std::string>{"failed"});
  const std::string detail = removal_last_detail(app);
  EXPECT_TRUE(detail.starts_with("Das Entfernen wurde vor dem Ende abgebrochen, und dies ist noch vorhanden: die "
                                 "Firewallregel „Quelby Sorvane“ ist noch vorhanden ("))
      << detail;
  EXPECT_THAT(detail, HasSubstr("die Firewallregel „Quelby screen sharing“ ist noch vorhanden ("));
  EXPECT_THAT(detail, HasSubstr("The requested operation requires elevation"));
  EXPECT_TRUE(detail.ends_with("Öffnen Sie „Deinstallieren“ erneut, um den Vorgang abzuschließen.")) << detail;
  // "Fehler" would come from the general sentence with an exit code, and the bracketed tag from a
  // log line. Neither may appear once the list of what was left is known.
  EXPECT_THAT(detail, ::testing::Not(HasSubstr("Fehler")));
  EXPECT_THAT(detail, ::testing::Not(HasSubstr("[host_diagnostics]")));
  EXPECT_FALSE(removal_finished().load());
  EXPECT_FALSE(app_removing().load());
  EXPECT_EQ(exit_code, -1);
  // One entry for each of the two rules named above. The list can still be read after the watcher
  // has told the owner about it.
  EXPECT_EQ(service::read_removal_leftovers(paths_.install_dir).size(), 2u);
}

}  // namespace
}  // namespace quelby::uninstall

namespace quelby::uninstall {
namespace {

// A credential file of the vault that does not open (damaged, or open to every account's writes)
// tells no name and is passed over by the listing: the still-saved check names it rather than
// answering that nothing is left.
TEST_F(WatcherEndToEnd, ACredentialFileThatCannotBeReadIsSaidStillThere) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  };
  std::vector<Case> cases = {
      {"damaged", [](const fs::path& file) { fs::resize_file(file, 7); }},
      {"open to every account", [](const fs::path& file) { fs::permissions(file, fs::perms(0666)); }},
  };
  const std::string target = "coordinator.com.tarnholt.k2k.host";
  // Every form a torn file takes, another entry's sealed file in its place among them.
  const auto sealed_file = [this] {
    // Returns the bytes of the .cred file under the test root; if there were several, the last one
    // met would win. So exactly one credential may exist when this is called, which is why each
    // one below is deleted again before the next is written.
    std::string bytes;
    for (const auto& entry : fs::recursive_directory_iterator(root()))
      if (entry.path().extension() == ".cred") bytes = quelby::testing::bytes_of(entry.path());
    return bytes;
  };
  ASSERT_TRUE(platform::write_credential({"other.com.tarnholt.k2k.host", "u", {3}, ""}));
  // Bytes sealed for another target, used to put one entry's intact file in another entry's place.
  // Such a file is whole and still must not be taken for the credential that belongs there.
  const std::string another = sealed_file();
  ASSERT_TRUE(platform::delete_credential("other.com.tarnholt.k2k.host"));
  ASSERT_TRUE(platform::write_credential({target, "u", {1, 2}, ""}));
  const std::string whole = sealed_file();
  ASSERT_TRUE(platform::delete_credential(target));
  for (auto& torn : quelby::testing::torn_files(whole, another)) {
    // Copied so that the callback owns its bytes: the torn files live just for this loop, while
    // the callbacks run in the next one.
    const std::string bytes = torn.bytes;
    cases.push_back({torn.what, [bytes](const fs::path& file) { quelby::testing::put_torn(file, bytes); }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::write_credential({target, "u", {1, 2}, ""}));
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root()))
      if (entry.path().extension() == ".cred") files.push_back(entry.path());
    // More than one file would mean that an earlier case left its own behind, and files[0] might
    // then be the wrong one to spoil.
    ASSERT_EQ(files.size(), 1u);
    c.spoil(files[0]);
    const auto left = remove_user_registrations();
    ASSERT_EQ(left.size(), 1u) << service::leftovers_logged(left);
    EXPECT_EQ(left[0].code, "native.removal_left.credential_file");
    EXPECT_THAT(left[0].text, HasSubstr("a saved credential file couldn't be read, so it may be one of Quelby Host's"));
    // The message names the full path of the very file that was spoiled, so the owner can find it.
    // A file that tells no name is reported and kept, as it may belong to another program; the
    // test then removes it itself to leave one file for the next case.
    EXPECT_EQ(left[0].params.at("path").text, files[0].string());
    EXPECT_TRUE(fs::exists(files[0]));
    fs::remove(files[0]);
  }
}

// The account's Cell task, left by a delete that failed, would start its supervisor again, and a
// run its end left going runs on without it: each is said among what is left; a task that was not
// there, or not running, has nothing left.
TEST_F(WatcherEndToEnd, ACellTaskTheDeleteLeftIsSaidStillThere) {
  const fs::path schtasks = paths_.windows_dir / "System32" / "schtasks.exe";
  struct Case {
    const char* name;
    const char* operation;  // the one that fails; every other succeeds
    // Pasted unquoted after `echo` in the script, so each entry brings its own quotes: single ones
    // for fixed text, double ones where $3 has to be replaced. The arguments are the operation,
    // /TN and the name, which makes the name the third. The signal case uses this to end the echo
    // and kill the shell before `exit 1` is reached.
    const char* said;       // as a shell word: "$3" is the task's name
    std::string left;       // empty: nothing is left
  };
  const std::string refused = "schtasks /Delete failed (exit code: 1): ERROR: Access is denied.";
  for (const Case& c :
       {Case{"delete refused", "/Delete", "'ERROR: Access is denied.'", "is still there (" + refused},
        Case{"no such task", "/Delete", "'ERROR: The system cannot find the file specified.'", ""},
        Case{"end refused", "/End", "'ERROR: Access is denied.'",
             "may still be running (schtasks /End failed (exit code: 1): ERROR: Access is denied."},
        Case{"end ended by a signal", "/End", "x; kill -9 $$", "may still be running (schtasks /End failed (exit code: "},
        Case{"not running", "/End", "\"ERROR: The scheduled task \\\"$3\\\" is not running.\"", ""}}) {
    SCOPED_TRACE(c.name);
    fs::remove(schtasks);
    // The script exits with 0 unless its first argument is the row's operation, so one step fails
    // at a time and what is left can be traced to it. The error text goes to standard error, as
    // the redirection at the end of the echo says.
    service::test::write_text(schtasks,
                              std::string("#!/bin/sh\n[ \"$1\" = ") + c.operation + " ] || exit 0\necho " + c.said +
                                  " >&2\nexit 1\n",
                              true);
    const auto left = remove_user_registrations();
    // Two refusals mean that the goal is already reached: a delete that finds no task and an end
    // of a task that is not running. Both exit with 1 like the real failures, so it is their text
    // that tells them apart.
    if (c.left.empty()) {
      EXPECT_TRUE(left.empty()) << service::leftovers_logged(left);
      continue;
    }
    ASSERT_EQ(left.size(), 1u) << service::leftovers_logged(left);
    EXPECT_THAT(left[0].text, HasSubstr("the scheduled task Quelby Vizavuru Dizo S-"));
    EXPECT_THAT(left[0].text, HasSubstr(c.left));
  }
}

// The account's Cell task is ended and deleted on the machine it is on: the task tool keeps the
// machine it runs on, or it would look at another machine's tasks, find none there, and the owner be
// told nothing is left over a task that starts the supervisor again at the next sign-in.
TEST_F(WatcherEndToEnd, TheCellTaskIsDeletedOnTheMachineItIsOn) {
  fs::remove(paths_.windows_dir / "System32" / "schtasks.exe");
  ASSERT_TRUE(platform::install_schtasks_stand_in());
  const std::string sid = platform::current_account_sid();
  // The name ends with the account's own SID. It has to be built just as the removal builds it, or
  // the delete would look for another task and the last check would find this one still there.
  const std::string task = "Quelby Vizavuru Dizo " + sid;
  ASSERT_TRUE(platform::create_task(task, platform::simple_task_definition(sid, "/bin/true", false), false));
  const auto left = remove_user_registrations();
  EXPECT_TRUE(left.empty()) << service::leftovers_logged(left);
  EXPECT_FALSE(platform::query_task(task)) << "the Cell task was told gone and is there";
}

TEST_F(WatcherEndToEnd, AccountRegistrationsAndDataFolders) {
  const std::string id = "com.tarnholt.k2k.host";
  // The pattern needs a name before the dot. "coordinator." plus the id is removed, while a target
  // that is just the dot and the id has nothing in front and stays, like the unrelated third one.
  for (const std::string& target : std::vector<std::string>{"." + id, "coordinator." + id, "other.example"}) {
    ASSERT_TRUE(platform::write_credential({target, "u", {1, 2}, ""}));
  }
  EXPECT_TRUE(remove_user_registrations().empty());
  std::vector<std::string> left;
  auto listed = platform::enumerate_credentials();
  ASSERT_TRUE(listed) << listed.error().text();
  for (const auto& credential : *listed) left.push_back(credential.target_name);
  EXPECT_EQ(left, (std::vector<std::string>{"." + id, "other.example"}));
  EXPECT_THAT(service::test::read_text(records_ / "tool-calls"), HasSubstr("schtasks.exe /Delete /TN Quelby Vizavuru Dizo S-"));

  // No data folder: nothing is started.
  EXPECT_TRUE(start_user_data_cleanup());
  EXPECT_FALSE(fs::exists(records_ / "ps-0.script"));

  const auto local = platform::known_folder_location(platform::KnownFolder::LocalAppData) / id;
  const auto roaming = platform::known_folder_location(platform::KnownFolder::RoamingAppData) / id;
  const auto keep = root() / "not-ours";
  fs::create_directories(local / "logs");
  fs::create_directories(keep);
  fs::create_directories(roaming.parent_path());
  // The roaming folder is a link to a folder outside the program's own data. The cleanup must
  // neither follow it nor take it away, as the checks on the link and on its target show below.
  fs::create_directory_symlink(keep, roaming);
  service::test::write_text(records_ / "no-wait", "");
  ASSERT_TRUE(start_user_data_cleanup());
  // The cleanup runs in a process of its own after the start has returned, so its end is waited
  // for before the folders are looked at.
  quelby::testing::eventually([&] { return fs::exists(records_ / "cleanup-done"); });
  EXPECT_FALSE(fs::exists(local));
  EXPECT_TRUE(fs::is_symlink(roaming));
  EXPECT_TRUE(fs::exists(keep));
  // The cleanup gets the id of this process and the folders to remove through its environment.
  // Just the local folder is listed: the linked roaming folder is left out before the script
  // starts, not skipped by it.
  EXPECT_EQ(service::test::read_text(records_ / "ps-0.env"),
            "QUELBY_APP_PID=" + std::to_string(platform::current_process_id()) + "\nQUELBY_REMOVE=" + local.string() + "\n");
}

// A data folder whose look fails may well be there: the cleanup is not started as if it were gone,
// and the owner is told which folder could not be looked at.
TEST_F(WatcherEndToEnd, ADataFolderThatCannotBeLookedAtIsNeverTakenForGone) {
  const auto local =
      platform::known_folder_location(platform::KnownFolder::LocalAppData) / "com.tarnholt.k2k.host";
  fs::create_directories(local / "logs");
  // Neither a failing disk nor a refused access shows that the folder is gone; that takes an
  // answer that nothing is there. Each cause gets a new fault, which ends with the inner block, so
  // the checks after it see the real folder.
  for (const int cause : {EIO, EACCES}) {
    SCOPED_TRACE(cause);
    std::expected<void, std::string> started;
    {
      quelby::testing::FileFaultScope fault({.nth = 1, .text = local.string() + "$", .error = cause, .looks = true});
      started = start_user_data_cleanup();
    }
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find(local.string()), std::string::npos) << started.error();
    EXPECT_NE(started.error().find("could not be looked at"), std::string::npos) << started.error();
  }
  // The folder is still whole and no script was recorded, so the failed look stopped the cleanup
  // before it started for either cause.
  EXPECT_TRUE(fs::exists(local / "logs"));
  EXPECT_FALSE(fs::exists(records_ / "ps-0.script"));
}

}  // namespace
}  // namespace quelby::uninstall
