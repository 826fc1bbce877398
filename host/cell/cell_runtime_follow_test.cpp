#include "host/cell/cell_runtime_follow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "host/cell/cell_runtime_for_tests.hpp"
#include "host/cell/cell_supervisor.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/foundation/signals.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/sanitizer/thread_sanitizer.hpp"
#include "testing/http_server.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/test_fork.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/process_stores.hpp"

namespace quelby::cell {
namespace {

// The wall clock's seconds as the product reads them. time() reads the kernel's coarse clock, which
// can still show the last second when the product's clock already shows the next one.
std::uint64_t wall_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::CellSupervisorStatus;
using test_support::kRevisionA;
using test_support::slurp;

// ---- the small parts ---------------------------------------------------------------------------------

TEST(FollowParts, LiveActivityTable) {
  struct Case {
    const char* health;
    ActivityKind kind;
    const char* reason;
  };
  const std::uint64_t now = 10'000;
  const Case cases[] = {
      {R"({"live_recordings":{"active":2}})", ActivityKind::busy, "live_sessions"},
      {R"({"activity":[]})", ActivityKind::unknown, ""},
      {R"({"activity":{"active_turns":0,"live_sessions":{"terminals":1}}})", ActivityKind::unknown, ""},
      {R"({"activity":{"active_turns":1,"live_sessions":{"talk":0}}})", ActivityKind::busy, "active_turns"},
      {R"({"activity":{"active_turns":0,"live_sessions":{"talk":0,"desktops":3}}})", ActivityKind::busy, "live_sessions"},
      {R"({"activity":{"active_turns":0,"live_sessions":{"talk":0},"last_turn_ended_at":9950}})", ActivityKind::busy, "recent_turn"},
      {R"({"activity":{"active_turns":0,"live_sessions":{"talk":0},"last_human_at":9900}})", ActivityKind::busy, "recent_person"},
      {R"({"activity":{"active_turns":0,"live_sessions":{"talk":0},"last_human_at":9400}})", ActivityKind::quiet, ""},
  };
  for (const Case& c : cases) {
    CellActivity activity = parse_live_activity(nlohmann::json::parse(c.health), now, 10);
    EXPECT_EQ(activity.kind, c.kind) << c.health;
    EXPECT_EQ(activity.reason, c.reason) << c.health;
  }
}

TEST(FollowParts, AwakeSecondsCarryTheRemainder) {
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(awake_seconds_elapsed(7001), 0u);
  std::this_thread::sleep_for(2700ms);
  const std::uint64_t first = awake_seconds_elapsed(7001);
  std::this_thread::sleep_for(400ms);
  const std::uint64_t second = awake_seconds_elapsed(7001);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_GE(first, 2u);
  // The part of a second left over by the first call is counted by the second, never lost.
  EXPECT_GE(first + second, 3u);
  EXPECT_LE(first + second, static_cast<std::uint64_t>(whole.count()));
  EXPECT_EQ(awake_seconds_elapsed(7002), 0u);
}

// Seconds handed out but given back (a store that failed) are handed out again by the next call,
// with those that passed meanwhile; a give-back for another key changes nothing.
TEST(FollowParts, AwakeSecondsGivenBackAreHandedOutAgain) {
  EXPECT_EQ(awake_seconds_elapsed(7101), 0u);
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < 1100ms) std::this_thread::sleep_for(50ms);
  const std::uint64_t first = awake_seconds_elapsed(7101);
  ASSERT_GE(first, 1u);
  give_back_awake_seconds(7101, first);
  give_back_awake_seconds(7102, 1000);
  const std::uint64_t again = awake_seconds_elapsed(7101);
  EXPECT_GE(again, first);
  EXPECT_LE(again, static_cast<std::uint64_t>(
                       std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()) +
                       1);
}

TEST(FollowParts, SnapshotIdsAndDelays) {
  EXPECT_TRUE(is_valid_snapshot_id("snap_01"));
  EXPECT_TRUE(is_valid_snapshot_id(std::string(128, 'a')));
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a-b"), std::string("../x"), std::string("a b")})
    EXPECT_FALSE(is_valid_snapshot_id(bad)) << bad;
  for (int i = 0; i < 50; ++i) {
    auto delay = next_follow_delay();
    EXPECT_GE(delay, 480u);
    EXPECT_LE(delay, 719u);
  }
  std::vector<records::SnapshotRecord> list = {{"a", 1, "r", 0, {}}, {"b", 2, "r", 0, {}}, {"a", 3, "r", 0, {}}};
  remove_named(list, "a");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "b");
}

TEST(FollowParts, UpdateWindowAndBackoff) {
  const std::uint32_t start = 22 * 60, end = 2 * 60;
  EXPECT_TRUE(update_window_open(start, end, 23 * 60 + 30));
  EXPECT_TRUE(update_window_open(start, end, 1 * 60 + 59));
  EXPECT_FALSE(update_window_open(start, end, 2 * 60));
  EXPECT_FALSE(update_window_open(300, 300, 300));
  EXPECT_TRUE(update_window_open(60, 300, 60));
  EXPECT_FALSE(update_window_open(60, 300, 300));
  std::vector<std::uint64_t> seen;
  std::uint64_t backoff = 0;
  for (int i = 0; i < 6; ++i) seen.push_back(backoff = next_retry_backoff(backoff));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1800, 3600, 7200, 14400, 21600, 21600}));
  EXPECT_EQ(next_retry_backoff(UINT64_MAX), 21600u);
}

TEST(FollowParts, TimesStoredWhileTheClockRanAheadComeBackToNow) {
  const std::uint64_t now = 1'800'000'000;
  records::TargetState state;
  state.last_switch_at = now - 5;
  state.last_attempt_at = now;
  state.update_waiting_since = now - 100;
  state.snapshots = {{"a", now - 10, "r", 0, now + kSnapshotKeepSeconds}, {"b", now - 10, "r", 0, std::nullopt}};
  const records::TargetState right = state;
  EXPECT_FALSE(bring_back_future_times(state, now));
  EXPECT_EQ(state, right);

  state.last_switch_at = now + 365 * 86400;
  state.last_attempt_at = now + 3600;
  state.update_waiting_since = now + 86400;
  state.snapshots = {{"a", now + 86400, "r", 0, now + 86400 + kSnapshotKeepSeconds}, {"b", now + 1, "r", 0, std::nullopt}};
  EXPECT_TRUE(bring_back_future_times(state, now));
  EXPECT_EQ(state.last_switch_at, now);
  EXPECT_EQ(state.last_attempt_at, now);
  EXPECT_EQ(state.update_waiting_since, now);
  EXPECT_EQ(state.snapshots[0].taken_at, now);
  EXPECT_EQ(state.snapshots[0].keep_until, now + kSnapshotKeepSeconds);
  EXPECT_EQ(state.snapshots[1].taken_at, now);
  EXPECT_FALSE(state.snapshots[1].keep_until);
}

class FollowHomeTest : public test_support::StandInCellTest {};

TEST_F(FollowHomeTest, DataSizeSkipsSnapshotsAndLinks) {
  const fs::path data = cells_root() / "data-size";
  fs::create_directories(data / "snapshots");
  fs::create_directories(data / "inner");
  std::ofstream(data / "snapshots" / "big") << std::string(5000, 'x');
  EXPECT_EQ(cell_data_size(data), 0u);
  std::ofstream(data / "inner" / "file") << std::string(300, 'x');
  fs::create_directory_symlink(data / "snapshots", data / "link");
  EXPECT_EQ(cell_data_size(data), 300u);
}

TEST_F(FollowHomeTest, ConfigStillCurrentNeedsNormalServiceAndNoTrial) {
  auto config = base_config();
  prepare(config);
  EXPECT_TRUE(config_still_current(config));
  auto trial = config;
  trial.switch_deadline = 5;
  ASSERT_TRUE(write_cell_supervisor_config(trial));
  EXPECT_FALSE(config_still_current(config));
  auto source = config;
  source.migration_mode = "source";
  ASSERT_TRUE(write_cell_supervisor_config(source));
  EXPECT_FALSE(config_still_current(config));
}

TEST_F(FollowHomeTest, TrialHandlingWaitsForTheStoreLock) {
  auto config = base_config();
  config.switch_deadline = 5;
  prepare(config);
  auto held = try_runtime_lock(cells_root());
  ASSERT_TRUE(held && *held);
  FollowContext context;
  EXPECT_EQ(follow_step(context), kShortFollowDelay);
  EXPECT_FALSE(fs::exists(cells_root() / "runtime-target.json"));
  EXPECT_TRUE(load_cell_supervisor_config()->switch_deadline);
  held->reset();
  // With the lock free, a trial without a record ends on the configured release.
  EXPECT_GE(follow_step(context), 480u);
  EXPECT_FALSE(load_cell_supervisor_config()->switch_deadline);
}

TEST_F(FollowHomeTest, ManagementClientErrorsAndTimeouts) {
  // The stand-in answers at once; the limit is only for a loaded machine's slow round trip.
  constexpr auto answered_within = std::chrono::seconds(60);
  testing::HttpServer cell;
  auto config = base_config();
  config.bind_port = cell.port();
  cell.set_default("POST", "/v1/cell/management/snapshots", testing::ScriptedResponse::json(409, "{}"));
  auto conflict = management_request(config, "tok", "/v1/cell/management/snapshots", nlohmann::json::object(),
                                     answered_within);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), "Cell management /v1/cell/management/snapshots returned 409 Conflict");
  EXPECT_EQ(cell.requests().back().header("X-Cell-Management-Token"), "tok");
  cell.set_default("POST", "/v1/cell/management/recordings/hold", testing::ScriptedResponse::text(200, "not json"));
  auto unparsed = management_request(config, "tok", "/v1/cell/management/recordings/hold", {{"seconds", 1200}},
                                     answered_within);
  ASSERT_FALSE(unparsed);
  EXPECT_TRUE(unparsed.error().starts_with("parse Cell management /v1/cell/management/recordings/hold: "));
  // An answer that never comes: the call's answer is its limit's.
  cell.set_default("POST", "/slow", testing::ScriptedResponse::silent());
  auto slow = management_request(config, "tok", "/slow", {}, 1s);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("Cell management /slow: ")) << slow.error();
}

// The Cell is down and another account took its port: that listener, and a configuration naming
// its port.
std::optional<testing::ForeignListener> another_account_on_a_cells_port(records::CellSupervisorConfig& config) {
  std::uint16_t port = 0;
  {
    testing::HttpServer own;
    port = own.port();
    own.stop();
  }
  auto other = testing::ForeignListener::start(testing::foreign_test_uid, port,
                                               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_TRUE(other) << "port " << port << " could not be taken again";
  config.bind_port = port;
  return other;
}

TEST_F(FollowHomeTest, ManagementCallsSendTheTokenOnlyToACellOfThisAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to start";
  auto config = base_config();
  auto other = another_account_on_a_cells_port(config);
  ASSERT_TRUE(other);
  const std::uint16_t port = config.bind_port;
  // Refused before anything is sent; the limit is only for a loaded machine's slow look at the port.
  auto answer = management_request(config, "management-secret", "/v1/cell/management/recordings/hold",
                                    {{"seconds", 0}}, std::chrono::seconds(60));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Cell management /v1/cell/management/recordings/hold: Vizavuru Dizo secrets not sent: port " +
                                std::to_string(port) + " is held by a program of another account (uid " +
                                std::to_string(testing::foreign_test_uid) + ").");
  EXPECT_EQ(other->stop().find("management-secret"), std::string::npos);
}

// The management calls refuse another account's listener on the Cell's port as the readiness proof
// and the transfers do, and say who holds it in the same words.
TEST_F(FollowHomeTest, AManagementCallRefusedForAnotherAccountsListenerSaysWhoHoldsThePort) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to start";
  auto config = base_config();
  auto other = another_account_on_a_cells_port(config);
  ASSERT_TRUE(other);
  auto answer = management_call(config, "management-secret", "GET", "/v1/cell/health", std::nullopt,
                                std::chrono::seconds(60));
  ASSERT_FALSE(answer);
  EXPECT_EQ(other->stop().find("management-secret"), std::string::npos);
  EXPECT_NE(answer.error().find("held by a program of another account (uid " + std::to_string(testing::foreign_test_uid)),
            std::string::npos)
      << answer.error();
}

// ---- end to end: the supervisor in this process, the stand-in Cell, a fake host daemon and a fake
// download server ------------------------------------------------------------------------------------------

// The reasons of the follow loop's signals with `code` recorded in this process, one for each time.
std::vector<std::string> follow_signal_reasons(std::string_view code) {
  std::lock_guard lock(foundation::signal_store_mutex());
  std::vector<std::string> reasons;
  for (const auto& [key, signal] : foundation::signal_store().groups) {
    if (signal.code != code) continue;
    auto reason = signal.attrs.find("reason");
    for (std::uint64_t n = 0; n < signal.count; ++n)
      reasons.push_back(reason != signal.attrs.end() && reason->second.is_string() ? reason->second.get<std::string>() : "");
  }
  return reasons;
}

void forget_signals() {
  std::lock_guard lock(foundation::signal_store_mutex());
  foundation::signal_store().groups.clear();
}

class FollowEndToEndTest : public test_support::StandInCellTest {
  // The follow records its signals in the process's store, which each test reads from empty.
  quelby::testing::ScopedProcessStores stores_;

 protected:
  // The kill walks' switches run beside the fixture's stand-in Cell and the follow's own threads, started
  // before the body.
  quelby::testing::KillChildrenRun kills_beside_fakes_{quelby::testing::ChildRuns::test_code_beside_idle_threads};
  // The first release in place as its install left it: its record, the current pointer and the
  // supervisor's configuration, with nothing of a later switch to cell-2.0.
  void put_release_back(const records::TargetState& initial, const records::CellSupervisorConfig& config) {
    const fs::path runtimes = cells_root() / "runtimes";
    ASSERT_TRUE(records::store_target_state(cells_root(), initial));
    ASSERT_TRUE(write_runtime_pointer(runtimes, "current", "cell-1.0"));
    fs::remove(runtimes / "previous");
    fs::remove(cells_root() / "runtime-status.json");
    fs::remove_all(runtimes / "cell-2.0");
    ASSERT_TRUE(write_cell_supervisor_config(config));
  }

  // What a start on the first release left in place: its configuration and the record of what runs.
  struct FirstRelease {
    records::CellSupervisorConfig config;
    records::TargetState initial;
  };
  void start_on_first_release(FirstRelease& first) {
    start("");
    auto config = load_cell_supervisor_config();
    ASSERT_TRUE(config);
    first.config = *config;
    first.initial.current = running_runtime_record(cells_root(), first.config, first.initial);
  }
  // After a pass that switched to cell-2.0: the first release back in place and serving, as if that
  // pass had not run.
  void serve_first_release_again(const FirstRelease& first) {
    ASSERT_TRUE(wait_status([](const CellSupervisorStatus& s) { return s.runtime_release == "cell-2.0"; }));
    stop_supervisor();
    put_release_back(first.initial, first.config);
    start_supervisor();
    ASSERT_TRUE(wait_status([](const CellSupervisorStatus& s) { return s.ready && s.runtime_release == "cell-1.0"; }));
  }
  // The follow run in the test's own thread, without the runtime thread.
  FollowContext inline_follow_context() const {
    FollowContext inline_context = context_;
    inline_context.runtime = nullptr;
    return inline_context;
  }

  void SetUp() override {
    StandInCellTest::SetUp();
    auto daemon = testing::PipeDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(*daemon);
    runtime_ = std::make_unique<platform::Runtime>(platform::Runtime::Options{
        .task_threads = 2, .blocking_threads = 2, .thread_name_prefix = "", .thread_name = std::string(kFollowThreadName)});
    context_.runtime = runtime_.get();
    context_.settings.download_origin = server_.base_url();
    context_.settings.pack_public_key = signer_.public_key_line();
    context_.quiet_poll = 100ms;
  }
  void TearDown() override {
    runner_.request_stop();
    if (runner_.joinable()) runner_.join();
    runtime_.reset();
    StandInCellTest::TearDown();
  }

  // The Cell on cell-1.0, supervised in this process, and a new release cell-2.0 on offer.
  void start(const std::string& new_behaviour, const std::string& running_behaviour = "") {
    auto config = base_config();
    config.runtime_sequence = 10;
    config.runtime_release_level = 14;
    config.runtime_min_release_level = 6;
    install_runtime("cell-1.0", kRevisionA, running_behaviour);
    prepare(config);
    release_ = test_support::make_release(test_support::release_identity("cell-2.0", 'b', 20),
                                          slurp(QUELBY_CELL_STAND_IN), new_behaviour, server_.base_url(), signer_);
    server_.set_default("GET", release_.download_path(), testing::ScriptedResponse::blob(release_.archive));
    daemon_->set_answer(testing::http_answer(200, test_support::offer_answer(release_).dump()));
    start_supervisor();
    ASSERT_TRUE(wait_status([](const CellSupervisorStatus& s) { return s.ready && s.runtime_release == "cell-1.0"; }));
  }

  // The supervisor of `supervisor.json` on its own thread, as a start of its process would run it.
  void start_supervisor() { runner_ = test_support::supervisor_thread(cells_root() / "supervisor.json"); }
  // Stops it and removes its last status, so that what is read next is the next supervisor's.
  void stop_supervisor() {
    runner_.request_stop();
    if (runner_.joinable()) runner_.join();
    fs::remove(cells_root() / "supervisor-status.json");
  }

  std::uint64_t pass() {
    return quelby::testing::value_within(runtime_->spawn([this] { return follow_step(context_); }), "a follow pass");
  }

  // Runs passes (as the loop would, with short pauses) until one returns the normal delay.
  std::uint64_t passes_until_settled(std::chrono::seconds limit) {
    std::uint64_t delay = 0;
    (void)quelby::testing::eventually([&] { return (delay = pass()) != kShortFollowDelay; }, limit, 300ms);
    return delay;
  }

  // The passes settle with `serving` ready and in line with the record, which holds no pending
  // switch and names `rejected` as refused.
  void expect_settled_on(const std::string& serving, const std::vector<std::string>& rejected,
                         std::chrono::seconds limit) {
    EXPECT_GE(passes_until_settled(limit), 480u);
    EXPECT_TRUE(wait_status([&](const CellSupervisorStatus& s) {
      return s.ready && s.runtime_release == serving && !s.using_previous_runtime;
    })) << slurp(cells_root() / "supervisor-status.json");
    auto state = records::load_target_state(cells_root());
    EXPECT_FALSE(state.pending);
    EXPECT_EQ(state.rejected, rejected);
    EXPECT_EQ(state.current ? state.current->release : "", serving);
  }

  std::string management_log() { return slurp(cells_root() / "instances/cell_stand1/data/stand-in-management.log"); }

  testing::MinisignTool signer_;
  testing::HttpServer server_;
  std::unique_ptr<testing::PipeDaemon> daemon_;
  std::unique_ptr<platform::Runtime> runtime_;
  FollowContext context_;
  test_support::ReleaseFixture release_;
  std::jthread runner_;
};

TEST_F(FollowEndToEndTest, OfferHoldSnapshotTrialConfirm) {
  start("");
  EXPECT_EQ(pass(), kShortFollowDelay);
  EXPECT_EQ(daemon_->requests().front().path, "/cell-runtime/offer?schema=2026-07-22.2&contract=1");
  EXPECT_EQ(management_log(), "POST /v1/cell/management/recordings/hold\nPOST /v1/cell/management/snapshots\n");
  auto state = records::load_target_state(cells_root());
  ASSERT_TRUE(state.pending);
  EXPECT_EQ(state.pending->to.release, "cell-2.0");
  EXPECT_EQ(state.pending->from.release, "cell-1.0");
  EXPECT_TRUE(state.pending->fallback);
  EXPECT_EQ(state.pending->deadline, state.pending->started_at + 600);
  ASSERT_EQ(state.snapshots.size(), 1u);
  EXPECT_FALSE(state.snapshots[0].keep_until);
  auto trial = load_cell_supervisor_config();
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->runtime_release, "cell-2.0");
  EXPECT_EQ(trial->fallback_runtime_release, "cell-1.0");
  EXPECT_TRUE(trial->switch_deadline);

  std::uint64_t settled = passes_until_settled(60s);
  EXPECT_GE(settled, 480u) << slurp(cells_root() / "supervisor-status.json");
  state = records::load_target_state(cells_root());
  EXPECT_FALSE(state.pending);
  EXPECT_TRUE(state.snapshots.back().keep_until);
  auto confirmed = load_cell_supervisor_config();
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->runtime_release, "cell-2.0");
  EXPECT_FALSE(confirmed->switch_deadline);
  EXPECT_TRUE(confirmed->fallback_runtime_release.empty());
  auto status = records::read_cell_runtime_status(slurp(cells_root() / "runtime-status.json"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "installed");
  EXPECT_EQ(status->release, "cell-2.0");
  EXPECT_NE(cell_env().find("CELL_RUNTIME_RELEASE=cell-2.0\n"), std::string::npos);
  EXPECT_EQ(slurp(cells_root() / "runtimes/current"), "cell-2.0\n");
}

// A confirmed switch whose report cannot be written leaves the earlier report on disk: the window's
// line is built from the record, which names the confirmed release.
TEST_F(FollowEndToEndTest, AConfirmWhoseReportCannotBeWrittenStillShowsTheConfirmedRelease) {
  start("");
  EXPECT_EQ(pass(), kShortFollowDelay);
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = "runtime-status.json", .error = EIO, .sticky = true});
    EXPECT_GE(passes_until_settled(120s), 480u) << slurp(cells_root() / "supervisor-status.json");
    ASSERT_GE(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_FALSE(records::load_target_state(cells_root()).pending);
  auto report = records::read_cell_runtime_status(slurp(cells_root() / "runtime-status.json"));
  EXPECT_TRUE(!report || report->release != "cell-2.0");
  auto line = cell_runtime_status();
  EXPECT_EQ(line.state, "installed");
  EXPECT_EQ(line.release, "cell-2.0");
}

std::string clock_text(std::uint64_t minute) {
  char text[6];
  std::snprintf(text, sizeof text, "%02u:%02u", static_cast<unsigned>(minute / 60 % 24), static_cast<unsigned>(minute % 60));
  return text;
}

TEST_F(FollowEndToEndTest, OutsideTheWindowAnUnknownCellWaitsThenAnytimeSwitches) {
  start("");
  const std::uint64_t minute = wall_seconds() / 60 % 1440;
  nlohmann::json closed = {{"mode", "quiet_or_window"},
                           {"window", {{"start", clock_text(minute + 120)}, {"end", clock_text(minute + 180)}, {"tz", "UTC"}}}};
  daemon_->set_answer(testing::http_answer(200, test_support::offer_answer(release_, "follow", closed).dump()));
  EXPECT_GE(pass(), 480u);
  auto state = records::load_target_state(cells_root());
  EXPECT_EQ(state.last_reason, "waiting_for_window");
  EXPECT_TRUE(state.update_waiting_since);
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(management_log(), "GET /v1/cell/health\n");
  EXPECT_EQ(server_.request_count(), 0u);

  daemon_->set_answer(
      testing::http_answer(200, test_support::offer_answer(release_, "follow", {{"mode", "anytime"}}).dump()));
  EXPECT_EQ(pass(), kShortFollowDelay);
  EXPECT_TRUE(records::load_target_state(cells_root()).pending);
}

// Times stored while the clock ran ahead: the switch and retry times a year and a day ahead.
void store_times_from_a_clock_run_ahead(const fs::path& cells_root, std::uint64_t floor) {
  const std::uint64_t now = wall_seconds();
  auto state = records::load_target_state(cells_root);
  state.floor_sequence = floor;
  state.last_switch_at = now + 365 * 86400;
  state.last_attempt_at = now + 86400;
  state.retry_backoff_secs = 21600;
  ASSERT_TRUE(records::store_target_state(cells_root, state));
}

TEST_F(FollowEndToEndTest, ARunningReleaseBelowTheFloorIsLeftWhateverTheStoredTimesSay) {
  start("");
  // cell-1.0 runs sequence 10; a signed floor of 15 stood before; cell-2.0 (20) is on offer.
  store_times_from_a_clock_run_ahead(cells_root(), 15);
  EXPECT_EQ(pass(), kShortFollowDelay);
  auto state = records::load_target_state(cells_root());
  EXPECT_NE(state.last_reason, "rate_limited");
  ASSERT_TRUE(state.pending) << state.last_reason;
  EXPECT_EQ(state.pending->to.release, "cell-2.0");
}

TEST_F(FollowEndToEndTest, TimesFromAClockRunAheadCountAsNow) {
  start("");
  store_times_from_a_clock_run_ahead(cells_root(), 0);
  EXPECT_GE(pass(), 480u);
  const std::uint64_t after = wall_seconds();
  auto state = records::load_target_state(cells_root());
  EXPECT_EQ(state.last_reason, "rate_limited");
  EXPECT_FALSE(state.pending);
  // Stored as now: the spacing ends half an hour and the back-off six hours from the correction.
  EXPECT_LE(state.last_switch_at, after);
  EXPECT_LE(state.last_attempt_at, after);
  EXPECT_GE(state.last_switch_at + 86400, after);

  // A future start of an update's wait holds off the deadline no longer than from now either.
  state.last_switch_at = 0;
  state.last_attempt_at = 0;
  state.retry_backoff_secs = 0;
  state.update_waiting_since = after + 365 * 86400;
  ASSERT_TRUE(records::store_target_state(cells_root(), state));
  const std::uint64_t minute = after / 60 % 1440;
  nlohmann::json closed = {{"mode", "window"},
                           {"force_hours", 168},
                           {"window", {{"start", clock_text(minute + 120)}, {"end", clock_text(minute + 180)}, {"tz", "UTC"}}}};
  daemon_->set_answer(testing::http_answer(200, test_support::offer_answer(release_, "follow", closed).dump()));
  EXPECT_GE(pass(), 480u);
  state = records::load_target_state(cells_root());
  EXPECT_EQ(state.last_reason, "waiting_for_window");
  ASSERT_TRUE(state.update_waiting_since);
  EXPECT_LE(*state.update_waiting_since, wall_seconds());
  // A week of waiting from there reaches the deadline.
  state.update_waiting_since = *state.update_waiting_since - 168 * 3600;
  ASSERT_TRUE(records::store_target_state(cells_root(), state));
  EXPECT_EQ(pass(), kShortFollowDelay);
  EXPECT_TRUE(records::load_target_state(cells_root()).pending);
}

// The recordings hold gives up after its 1,200 s of steady time, also when the wall clock was set
// back hours meanwhile (measured on the wall clock, it went on posting holds every poll).
TEST_F(FollowEndToEndTest, TheRecordingsHoldWaitRunsOnTheSteadyClock) {
  start("", "recordings-active 2\n");
  platform::ManualClock manual(platform::ManualClock::Mode::advance_on_sleep,
                               std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  platform::ScopedClockOverride overridden(manual);
  auto passed = runtime_->spawn([this] { return follow_step(context_); });
  auto logged = [&](const std::string& line) { return management_log().find(line) != std::string::npos; };
  auto wait_for = [&](const std::string& line, std::chrono::seconds limit) {
    return quelby::testing::eventually([&] { return logged(line); }, limit, 50ms);
  };
  // The Cell keeps answering that recordings go on: holds follow one another, no snapshot yet.
  ASSERT_TRUE(wait_for("POST /v1/cell/management/recordings/hold\nPOST /v1/cell/management/recordings/hold\n", 60s));
  ASSERT_FALSE(logged("POST /v1/cell/management/snapshots\n"));
  manual.set_system_time(manual.now_system() - std::chrono::hours(3));
  manual.advance(std::chrono::seconds(kRecordingsHoldSeconds + 1));
  const bool snapshot = wait_for("POST /v1/cell/management/snapshots\n", 60s);
  if (!snapshot) {
    // Ends the wait the old way, by a configuration that is no longer current.
    auto trial = *load_cell_supervisor_config();
    trial.switch_deadline = 5;
    ASSERT_TRUE(write_cell_supervisor_config(trial));
  }
  ASSERT_TRUE(quelby::testing::future_ready_within(passed, "the follow pass to end"));
  (void)passed.get();
  EXPECT_TRUE(snapshot) << management_log();

}

// The trial's awake count is stored with the trial after every pass that adds to it, so a supervisor
// process that starts during a trial goes on from the stored count (the count of a process is kept
// by the trial's start, which the new process has not seen: a trial with another start plays it).
TEST_F(FollowEndToEndTest, TheTrialsAwakeCountGoesOnFromWhatAnEarlierProcessStored) {
  start("not-ready\n");
  ASSERT_EQ(pass(), kShortFollowDelay);
  auto state = records::load_target_state(cells_root());
  ASSERT_TRUE(state.pending);
  state.pending->started_at += 1;
  state.pending->deadline += 1;
  state.pending->awake_secs = kTrialSeconds - 1;
  ASSERT_TRUE(records::store_target_state(cells_root(), state));
  // The new process's first pass counts nothing yet and keeps the stored count.
  EXPECT_EQ(pass(), kShortFollowDelay);
  state = records::load_target_state(cells_root());
  ASSERT_TRUE(state.pending);
  EXPECT_EQ(state.pending->awake_secs, kTrialSeconds - 1);
  // Two awake seconds later the stored count is past the trial's 600 s: rolled back.
  const auto counted_from = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - counted_from < 2100ms) std::this_thread::sleep_for(100ms);
  EXPECT_GE(pass(), 480u);
  state = records::load_target_state(cells_root());
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.rejected, std::vector<std::string>{"cell-2.0"});
}

TEST_F(FollowEndToEndTest, AFailingReleaseIsRolledBackAndRejected) {
  start("not-ready\nexit-after-ms 300 1\n");
  ASSERT_EQ(pass(), kShortFollowDelay);
  forget_signals();
  std::uint64_t settled = passes_until_settled(90s);
  EXPECT_GE(settled, 480u) << slurp(cells_root() / "supervisor-status.json");
  auto state = records::load_target_state(cells_root());
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.rejected, std::vector<std::string>{"cell-2.0"});
  EXPECT_EQ(state.current->release, "cell-1.0");
  ASSERT_TRUE(state.previous);
  EXPECT_EQ(state.previous->release, "cell-2.0");
  EXPECT_EQ(follow_signal_reasons("cell_supervisor.cell_runtime_rejected"), std::vector<std::string>{"rolled_back"});
  // The rolled-back switch's snapshot is kept a week, then deleted like a confirmed one's.
  ASSERT_EQ(state.snapshots.size(), 1u);
  ASSERT_TRUE(state.snapshots[0].keep_until);
  EXPECT_GE(*state.snapshots[0].keep_until, state.snapshots[0].taken_at + kSnapshotKeepSeconds);
  EXPECT_LE(*state.snapshots[0].keep_until, wall_seconds() + kSnapshotKeepSeconds);
  auto back = load_cell_supervisor_config();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->runtime_release, "cell-1.0");
  EXPECT_FALSE(back->switch_deadline);
  EXPECT_EQ(slurp(cells_root() / "runtimes/current"), "cell-1.0\n");
  ASSERT_TRUE(wait_status([](const CellSupervisorStatus& s) {
    return s.ready && s.runtime_release == "cell-1.0" && !s.using_previous_runtime;
  }));

  // The rejected release is not taken again.
  daemon_->set_answer(testing::http_answer(200, test_support::offer_answer(release_).dump()));
  EXPECT_GE(pass(), 480u);
  EXPECT_EQ(records::load_target_state(cells_root()).last_reason, "previously_rejected");

  // A snapshot some ended switch left without a keep time (a trial stopped before it began) gets one
  // at the next offer check, and is deleted once it is up.
  state = records::load_target_state(cells_root());
  state.snapshots.push_back({"snap_left", 1, "cell-1.0", 0, std::nullopt});
  state.snapshots[0].keep_until = 2;
  ASSERT_TRUE(records::store_target_state(cells_root(), state));
  EXPECT_GE(pass(), 480u);
  state = records::load_target_state(cells_root());
  ASSERT_EQ(state.snapshots.size(), 1u);
  EXPECT_EQ(state.snapshots[0].id, "snap_left");
  EXPECT_TRUE(state.snapshots[0].keep_until);
  EXPECT_NE(management_log().find("DELETE /v1/cell/management/snapshots/snap_"), std::string::npos);
}

// A file the rollback writes is made unwritable for a while: a folder with a file in it takes its
// place, so that writing it (through a temporary and a rename) fails.
class BlockedFile {
 public:
  explicit BlockedFile(fs::path path) : path_(std::move(path)) {
    fs::remove(path_);
    fs::create_directory(path_);
    std::ofstream(path_ / "in-the-way") << "x";
  }
  ~BlockedFile() { free(); }
  void free() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

 private:
  fs::path path_;
};

// The rollback of a failed trial whose writes fail for a while (the pointer back at the earlier
// release, or the record itself) ends with the earlier release running, the failed one rejected, and
// the record and pointers naming what runs once the writes succeed again.
TEST_F(FollowEndToEndTest, ARollbackWhosePointerCannotBeWrittenStillRecordsWhatRuns) {
  start("not-ready\nexit-after-ms 300 1\n");
  ASSERT_EQ(pass(), kShortFollowDelay);
  BlockedFile blocked(cells_root() / "runtimes" / "current");
  std::uint64_t settled = passes_until_settled(90s);
  EXPECT_GE(settled, 480u) << slurp(cells_root() / "supervisor-status.json");
  auto state = records::load_target_state(cells_root());
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.rejected, std::vector<std::string>{"cell-2.0"});
  ASSERT_TRUE(state.current);
  EXPECT_EQ(state.current->release, "cell-1.0");
  EXPECT_EQ(load_cell_supervisor_config()->runtime_release, "cell-1.0");
  // With the pointer writable again the next pass puts it in line with the record.
  blocked.free();
  EXPECT_GE(pass(), 480u);
  EXPECT_EQ(slurp(cells_root() / "runtimes/current"), "cell-1.0\n");
}

TEST_F(FollowEndToEndTest, ARollbackWhoseRecordCannotBeStoredKeepsTheRejection) {
  start("not-ready\nexit-after-ms 300 1\n");
  ASSERT_EQ(pass(), kShortFollowDelay);
  {
    BlockedFile blocked(records::target_state_path(cells_root()));
    // Passes until the trial ends and its rollback meets the blocked record a few times.
    auto fell_back = [&] {
      auto s = context_.supervisor.read_status();
      return s && s->runtime_release == "cell-2.0" && (s->using_previous_runtime || s->state == "rolled_back");
    };
    EXPECT_TRUE(quelby::testing::eventually(
        [&] {
          if (fell_back()) return true;
          (void)pass();
          return false;
        },
        90s, 300ms));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pass(), kShortFollowDelay);
  }
  std::uint64_t settled = passes_until_settled(90s);
  EXPECT_GE(settled, 480u) << slurp(cells_root() / "supervisor-status.json");
  auto state = records::load_target_state(cells_root());
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.rejected, std::vector<std::string>{"cell-2.0"});
  ASSERT_TRUE(state.current);
  EXPECT_EQ(state.current->release, "cell-1.0");
  EXPECT_EQ(load_cell_supervisor_config()->runtime_release, "cell-1.0");
  ASSERT_TRUE(wait_status([](const CellSupervisorStatus& s) {
    return s.ready && s.runtime_release == "cell-1.0" && !s.using_previous_runtime;
  }));
  // The failed release is not taken again.
  daemon_->set_answer(testing::http_answer(200, test_support::offer_answer(release_).dump()));
  EXPECT_GE(pass(), 480u);
  EXPECT_EQ(records::load_target_state(cells_root()).last_reason, "previously_rejected");
}

// What names a release in the store: the record's member, or a pointer file's line.
std::string release_of(const std::optional<records::InstalledRuntime>& runtime) { return runtime ? runtime->release : ""; }
std::string pointer(const fs::path& file) {
  std::string text = fs::exists(file) ? slurp(file) : "";
  if (text.ends_with("\n")) text.pop_back();
  return text;
}

// Entries of a folder that are not among the expected names.
std::vector<std::string> strays(const fs::path& folder, const std::vector<std::string>& expected) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) found.push_back(name);
  }
  return found;
}

// The temporaries, downloads and partial downloads a pass left in the Cells folder. The
// supervisor's status is written on while the passes go: a write of it caught in flight ends by
// itself, one left behind stays.
std::vector<std::string> half_written_in(const fs::path& cells) {
  std::vector<std::string> left;
  for (const std::string& name : strays(cells, {})) {
    if (!name.ends_with(".tmp") && name.find("-download-") == std::string::npos && name.find("-partial-") == std::string::npos)
      continue;
    if (name.find("supervisor-status.json") != std::string::npos &&
        quelby::testing::eventually([&] { return !fs::exists(cells / name); }))
      continue;
    left.push_back(name);
  }
  return left;
}

// A trial pass whose record cannot be stored does not lose the awake seconds it counted: they are
// stored by the next pass that can store. When the record itself was written and only its copy
// failed, the record holds them already and they are not counted again.
TEST_F(FollowEndToEndTest, ATrialPassWhoseCountCannotBeStoredKeepsItsSeconds) {
  start("not-ready\n");
  auto marked = std::chrono::steady_clock::now();
  ASSERT_EQ(pass(), kShortFollowDelay);
  const struct {
    const char* what;
    std::string text;
  } cases[] = {{"the record", "runtime-target.json"}, {"its copy", ".runtime-target.json.bak."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const records::TargetState before = records::load_target_state(cells_root());
    ASSERT_TRUE(before.pending);
    // The stored count took every awake second up to less than one before `marked`; more than two
    // whole ones pass before the failing pass counts.
    const auto waited_from = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - waited_from < 2100ms) std::this_thread::sleep_for(100ms);
    {
      quelby::testing::FileFaultScope fault({.nth = 1, .text = c.text, .error = EIO});
      EXPECT_EQ(pass(), kShortFollowDelay);
      ASSERT_EQ(quelby::testing::file_faults_fired(), 1) << "the pass stored nothing";
    }
    const auto next_mark = std::chrono::steady_clock::now();
    EXPECT_EQ(pass(), kShortFollowDelay);
    const auto counted_by = std::chrono::steady_clock::now();
    const records::TargetState after = records::load_target_state(cells_root());
    ASSERT_TRUE(after.pending);
    EXPECT_EQ(after.pending->started_at, before.pending->started_at);
    EXPECT_GE(after.pending->awake_secs, before.pending->awake_secs + 2);
    // Never more than the awake time that passed: no second counted twice.
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(counted_by - marked).count();
    EXPECT_LE(after.pending->awake_secs, before.pending->awake_secs + static_cast<std::uint64_t>(passed) + 1);
    marked = next_mark;
  }
}

// A rollback that put supervisor.json back at the earlier release but could not store its end is
// finished by a later pass as a rollback that stored at once: the failed release stays rejected
// and the previous one, its snapshot is kept a week, and the rejection is signalled once.
TEST_F(FollowEndToEndTest, ARollbackFinishedByALaterPassIsRecordedAsAnImmediateOne) {
  start("not-ready\nexit-after-ms 300 1\n");
  ASSERT_EQ(pass(), kShortFollowDelay);
  forget_signals();
  // The disk fills for the record right after the rollback put supervisor.json back.
  const auto real_set = context_.supervisor.set_supervisor_runtime;
  bool filled = false;
  context_.supervisor.set_supervisor_runtime = [&](const records::CellSupervisorConfig& expected,
                                                    const records::CellReleaseIdentity& release) {
    auto set = real_set(expected, release);
    if (set && release.release == "cell-1.0" && !filled) {
      filled = true;
      quelby::testing::arm_file_fault({.nth = 1, .text = "runtime-target.json", .sticky = true});
    }
    return set;
  };
  (void)quelby::testing::eventually(
      [&] {
        if (filled) return true;
        (void)pass();
        return filled;
      },
      90s, 300ms);
  ASSERT_TRUE(filled) << slurp(cells_root() / "supervisor-status.json");
  EXPECT_GE(quelby::testing::file_faults_fired(), 1);
  quelby::testing::disarm_file_fault();
  context_.supervisor.set_supervisor_runtime = real_set;
  const records::TargetState unfinished = records::load_target_state(cells_root());
  ASSERT_TRUE(unfinished.pending) << "the rollback's end was stored";
  EXPECT_EQ(unfinished.rejected, std::vector<std::string>{"cell-2.0"});
  EXPECT_EQ(load_cell_supervisor_config()->runtime_release, "cell-1.0");
  EXPECT_EQ(follow_signal_reasons("cell_supervisor.cell_runtime_rejected"), std::vector<std::string>{});

  expect_settled_on("cell-1.0", {"cell-2.0"}, 90s);
  const records::TargetState state = records::load_target_state(cells_root());
  ASSERT_TRUE(state.previous);
  EXPECT_EQ(state.previous->release, "cell-2.0");
  EXPECT_EQ(pointer(cells_root() / "runtimes" / "previous"), "cell-2.0");
  ASSERT_EQ(state.snapshots.size(), 1u);
  EXPECT_TRUE(state.snapshots[0].keep_until);
  EXPECT_EQ(follow_signal_reasons("cell_supervisor.cell_runtime_rejected"), std::vector<std::string>{"rolled_back"});
  EXPECT_EQ(follow_signal_reasons("cell_supervisor.cell_runtime_failed_no_fallback"), std::vector<std::string>{});
}

// A rollback whose reload never reached the supervisor (its read of supervisor.json failed once):
// supervisor.json names the earlier release again while the supervisor still holds the trial on its
// fallback. The next pass tells the supervisor again before it takes the trial off the record, and
// the earlier release serves as itself, not as a fallback.
TEST_F(FollowEndToEndTest, ARollbackWhoseReloadDidNotArriveIsToldAgainByTheNextPass) {
  start("not-ready\nexit-after-ms 300 1\n");
  ASSERT_EQ(pass(), kShortFollowDelay);
  ASSERT_TRUE(wait_status([](const CellSupervisorStatus& s) {
    return s.runtime_release == "cell-2.0" && (s.using_previous_runtime || s.state == "rolled_back");
  }, 90s));
  {
    // The pass reads supervisor.json to start, again to rewrite it, and the supervisor reads it to
    // reload: two reads each (the bytes, then the end). The supervisor's first one fails.
    quelby::testing::FileFaultScope fault({.nth = 5, .text = "supervisor.json", .error = EIO, .reads = true});
    EXPECT_EQ(pass(), kShortFollowDelay);
    EXPECT_EQ(quelby::testing::file_faults_fired(), 1);
  }
  ASSERT_EQ(load_cell_supervisor_config()->runtime_release, "cell-1.0");
  auto held = context_.supervisor.read_status();
  ASSERT_TRUE(held);
  ASSERT_EQ(held->runtime_release, "cell-2.0") << "the reload was not the read that failed";

  expect_settled_on("cell-1.0", {"cell-2.0"}, 90s);
}

// A switch whose reload never reached the supervisor (its read of supervisor.json failed once):
// supervisor.json holds the trial while the supervisor still runs the earlier release. The next
// pass tells it again, and the trial runs and is confirmed instead of waiting out its deadline and
// condemning a release that never ran.
TEST_F(FollowEndToEndTest, ASwitchWhoseReloadDidNotArriveIsToldAgainByTheNextPass) {
  FirstRelease first;
  ASSERT_NO_FATAL_FAILURE(start_on_first_release(first));
  const FollowContext inline_context = inline_follow_context();
  // The reads of supervisor.json in a switching pass; the supervisor's reload makes the last two
  // (the bytes, then the end).
  const auto reads = quelby::testing::count_file_reads("supervisor.json", [&] {
    ASSERT_EQ(follow_step(inline_context), kShortFollowDelay);
  });
  ASSERT_GE(reads.size(), 4u);
  ASSERT_NO_FATAL_FAILURE(serve_first_release_again(first));
  {
    quelby::testing::FileFaultScope fault({.nth = static_cast<int>(reads.size()) - 1, .text = "supervisor.json",
                                           .error = EIO, .reads = true});
    EXPECT_EQ(follow_step(inline_context), kShortFollowDelay);
    EXPECT_EQ(quelby::testing::file_faults_fired(), 1);
  }
  ASSERT_TRUE(load_cell_supervisor_config()->switch_deadline);
  auto held = context_.supervisor.read_status();
  ASSERT_TRUE(held);
  ASSERT_EQ(held->runtime_release, "cell-1.0") << "the reload was not the read that failed";

  expect_settled_on("cell-2.0", {}, 60s);
  EXPECT_FALSE(load_cell_supervisor_config()->switch_deadline);
}

// The trial moved into supervisor.json whose folder then could not be flushed: the switch stands
// as the configuration says, so the record follows the trial and the next passes confirm it,
// instead of a record put back at the earlier release under a trial no record follows.
TEST_F(FollowEndToEndTest, ATrialInPlaceWhoseFolderFlushFailedIsFollowedByTheRecord) {
  FirstRelease first;
  ASSERT_NO_FATAL_FAILURE(start_on_first_release(first));
  const FollowContext inline_context = inline_follow_context();
  // supervisor.json's steps and the flushes of its folder, none of the other files in it.
  const std::string text = "supervisor.json|" + cells_root().string() + "$";
  // The pass runs on this thread; the supervisor's own status writes flush the same folder from
  // another, at times the machine's load decides, so only this thread's steps are counted.
  const auto seen =
      quelby::testing::count_own_file_steps(text, [&] { ASSERT_EQ(follow_step(inline_context), kShortFollowDelay); });
  int flush = 0;
  for (std::size_t i = 1; i < seen.size() && !flush; ++i)
    if (seen[i - 1].kind == quelby::testing::FileStepKind::rename &&
        seen[i - 1].path.find("supervisor.json") != std::string::npos &&
        seen[i].kind == quelby::testing::FileStepKind::sync && seen[i].path == cells_root().string())
      flush = static_cast<int>(i) + 1;
  ASSERT_NE(flush, 0);
  ASSERT_NO_FATAL_FAILURE(serve_first_release_again(first));

  {
    quelby::testing::FileFaultScope fault({.nth = flush, .text = text, .error = EIO, .this_thread_only = true});
    follow_step(inline_context);
    EXPECT_EQ(quelby::testing::file_faults_fired(), 1);
  }
  ASSERT_TRUE(load_cell_supervisor_config()->switch_deadline);
  auto trial = records::load_target_state(cells_root());
  ASSERT_TRUE(trial.pending) << "the record does not follow the trial in place";
  EXPECT_EQ(trial.pending->to.release, "cell-2.0");

  expect_settled_on("cell-2.0", {}, 60s);
  EXPECT_EQ(load_cell_supervisor_config()->runtime_release, "cell-2.0");
  EXPECT_FALSE(load_cell_supervisor_config()->switch_deadline);
}

// A switching pass killed at each of its renames in turn (the download's placing, the pointers, the
// target state and its copy, the trial in supervisor.json, the status), then the supervisor started
// again and the following passes run with nothing on offer: the switch is finished or rolled back,
// the record, the pointers and supervisor.json name the release that serves, and a release that
// never ran is never recorded. Offered again later, the release is switched to and nothing
// half-written of the killed pass stays behind.
TEST_F(FollowEndToEndTest, ASwitchKilledAtAnyRenameIsFinishedOrRolledBackAfterTheNextStart) {
  QUELBY_SKIP_UNDER_THREAD_SANITIZER(quelby::testing::forked_child_starts_threads);
  start("");
  const auto first_config = load_cell_supervisor_config();
  ASSERT_TRUE(first_config);
  // The first release is on record, as its install left it.
  const fs::path runtimes = cells_root() / "runtimes";
  records::TargetState initial;
  initial.current = running_runtime_record(cells_root(), *first_config, initial);
  auto put_first_release_back = [&] { put_release_back(initial, *first_config); };
  put_first_release_back();
  const FollowContext inline_context = inline_follow_context();
  const auto offered = testing::http_answer(200, test_support::offer_answer(release_).dump());

  // The record, the pointers, supervisor.json and the supervisor agree on the release that serves.
  auto expect_in_line = [&](const std::string& stage) -> std::string {
    SCOPED_TRACE(stage);
    const auto state = records::load_target_state(cells_root());
    const auto config = load_cell_supervisor_config();
    if (!config) {
      ADD_FAILURE() << config.error().text;
      return "";
    }
    EXPECT_FALSE(state.pending);
    EXPECT_FALSE(config->switch_deadline);
    const std::string serving = config->runtime_release;
    EXPECT_TRUE(wait_status([&](const CellSupervisorStatus& s) {
      return s.ready && !s.using_previous_runtime && s.runtime_release == serving;
    })) << slurp(cells_root() / "supervisor-status.json");
    EXPECT_EQ(release_of(state.current), serving);
    EXPECT_EQ(pointer(runtimes / "current"), serving);
    EXPECT_EQ(pointer(runtimes / "previous"), release_of(state.previous));
    if (serving == "cell-1.0") {
      EXPECT_NE(release_of(state.previous), "cell-2.0") << "a release that never ran is recorded";
    } else {
      EXPECT_EQ(serving, "cell-2.0");
      EXPECT_EQ(release_of(state.previous), "cell-1.0");
    }
    return serving;
  };

  int killed = 0;
  // A round past the last step runs through; the walk, not each round, must have killed.
  quelby::testing::KillWalk kill_walk;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("killed at rename " + std::to_string(nth));
    ASSERT_LT(nth, 60) << "the pass never ran through";
    daemon_->set_answer(offered);
    const bool was_killed =
        quelby::testing::run_killed_at_rename(nth, "", [&] { quelby::testing::tell_run_through(follow_step(inline_context)); }, kill_walk);
    if (was_killed) ++killed;
    else EXPECT_TRUE(load_cell_supervisor_config()->switch_deadline) << "the pass did not arm the switch";

    // The next start: a new supervisor from what is on disk, then passes with nothing on offer.
    stop_supervisor();
    daemon_->set_answer(testing::http_answer(404, "{}", "Not Found"));
    start_supervisor();
    ASSERT_GE(passes_until_settled(120s), 480u) << slurp(cells_root() / "supervisor-status.json");
    expect_in_line("after the next start");

    // Offered again once the spacing between switches has passed, the release is taken.
    auto state = records::load_target_state(cells_root());
    state.last_switch_at = 0;
    ASSERT_TRUE(records::store_target_state(cells_root(), state));
    daemon_->set_answer(offered);
    ASSERT_GE(passes_until_settled(120s), 480u) << slurp(cells_root() / "supervisor-status.json");
    EXPECT_EQ(expect_in_line("after the next offer"), "cell-2.0");
    EXPECT_EQ(strays(runtimes, {"cell-1.0", "cell-2.0", "current", "previous", ".runtimes.lock"}),
              std::vector<std::string>{});
    EXPECT_EQ(half_written_in(cells_root()), std::vector<std::string>{});
    if (!was_killed) break;

    // Back to the first release for the next case.
    stop_supervisor();
    put_first_release_back();
    start_supervisor();
    ASSERT_TRUE(wait_status([](const CellSupervisorStatus& s) { return s.ready && s.runtime_release == "cell-1.0"; }));
  }
  EXPECT_GE(killed, 9);
}

// A switching pass on a disk that fails at each of the install's file steps in turn (the store
// lock, the record and its copy, the download, the release's extraction and placing, the pointers,
// the trial in supervisor.json), full from there on or failing once: the earlier release keeps
// serving with the record, the pointers and supervisor.json naming it, or the switch is armed; the
// pass says why it stopped in the system's words, leaves no temporary, and once there is space again
// the following passes take the release.
// The download's writes are alike but for their offset: every tenth of them is walked (with the
// first and the last). The steps are walked in slices that run as tests of their own: each step
// restarts the supervisor and switches the Cell once there is space, and all of them in one test
// outlast its limit.
struct FollowFillingDiskSlice {
  std::size_t first;  // from 1, over the walked faults
  std::size_t stride;
};
class FollowFillingDiskTest : public FollowEndToEndTest,
                              public ::testing::WithParamInterface<FollowFillingDiskSlice> {};

// The faults a slice walks over the pass's `steps` on `text`: the table of a filling disk, with the
// download's repetitive writes thinned to every tenth. How many writes the download makes follows how
// the answer arrives, so a step past the download is counted without the download's own steps (on
// `text_past_download`), and names the same step in every run.
bool is_download_step(const quelby::testing::FileStep& step) {
  return step.path.find("-partial-") != std::string::npos && step.path.find("-download-") == std::string::npos;
}

std::vector<quelby::testing::FileFault> walked_faults(const std::vector<quelby::testing::FileStep>& steps,
                                                      const std::string& text, const std::string& text_past_download) {
  auto download_only = [&](std::size_t n) { return is_download_step(steps[n - 1]); };
  auto is_download_write = [&](std::size_t n) {
    return steps[n - 1].kind == quelby::testing::FileStepKind::write && download_only(n);
  };
  std::vector<std::size_t> writes;
  std::size_t last_download_step = 0;
  for (std::size_t n = 1; n <= steps.size(); ++n) {
    if (is_download_write(n)) writes.push_back(n);
    if (download_only(n)) last_download_step = n;
  }
  std::vector<quelby::testing::FileFault> walked;
  for (quelby::testing::FileFault f : quelby::testing::filling_disk_faults(steps.size(), text)) {
    const std::size_t n = static_cast<std::size_t>(f.nth);
    if (is_download_write(n)) {
      const std::size_t index = static_cast<std::size_t>(std::find(writes.begin(), writes.end(), n) - writes.begin());
      if (index % 10 != 0 && index + 1 != writes.size()) continue;
    }
    if (n > last_download_step && last_download_step != 0) {
      std::size_t download_steps = 0;
      for (std::size_t k = 1; k < n; ++k) download_steps += download_only(k) ? 1 : 0;
      f.nth = static_cast<int>(n - download_steps);
      f.text = text_past_download;
    }
    walked.push_back(f);
  }
  return walked;
}

TEST_P(FollowFillingDiskTest, ASwitchOnAFillingDiskKeepsTheEarlierReleaseAndIsTakenOnceThereIsSpace) {
  const FollowFillingDiskSlice slice = GetParam();
  start("");
  const auto first_config = load_cell_supervisor_config();
  ASSERT_TRUE(first_config);
  const fs::path runtimes = cells_root() / "runtimes";
  records::TargetState initial;
  initial.current = running_runtime_record(cells_root(), *first_config, initial);
  auto put_first_release_back = [&] { put_release_back(initial, *first_config); };
  auto restart_on_first_release = [&] {
    stop_supervisor();
    put_first_release_back();
    start_supervisor();
    ASSERT_TRUE(wait_status([](const CellSupervisorStatus& s) { return s.ready && s.runtime_release == "cell-1.0"; }));
  };
  const FollowContext inline_context = inline_follow_context();
  daemon_->set_answer(testing::http_answer(200, test_support::offer_answer(release_).dump()));
  // What the install writes: the download beside the store, the store itself, the record and the
  // configuration; the supervisor's own status and the Cell's files are not the install's.
  const std::string text = "/runtimes/|runtime-target.json|-partial-|-download-|supervisor.json";
  const std::string text_past_download = "/runtimes/|runtime-target.json|-download-|supervisor.json";
  auto half_written = [&] {
    std::vector<std::string> left;
    for (std::string& name : half_written_in(cells_root())) left.push_back(std::move(name));
    for (const std::string& name : strays(runtimes, {"cell-1.0", "cell-2.0", "current", "previous", ".runtimes.lock"}))
      left.push_back("runtimes/" + name);
    for (const std::string& path : quelby::testing::temporaries_left(cells_root().string()))
      if (path.find("supervisor-status.json") == std::string::npos) left.push_back(path);
    return left;
  };
  // The record, the pointers, supervisor.json and the supervisor agree on the release that serves.
  auto expect_in_line = [&](const std::string& serving) {
    const auto state = records::load_target_state(cells_root());
    const auto config = load_cell_supervisor_config();
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_FALSE(state.pending);
    EXPECT_FALSE(config->switch_deadline);
    EXPECT_EQ(config->runtime_release, serving);
    EXPECT_TRUE(wait_status([&](const CellSupervisorStatus& s) {
      return s.ready && !s.using_previous_runtime && s.runtime_release == serving;
    })) << slurp(cells_root() / "supervisor-status.json");
    EXPECT_EQ(release_of(state.current), serving);
    EXPECT_EQ(pointer(runtimes / "current"), serving);
    EXPECT_EQ(pointer(runtimes / "previous"), release_of(state.previous));
    EXPECT_EQ(state.rejected, std::vector<std::string>{}) << "a full disk condemned the release";
  };
  // With space back, once the spacing after a failed attempt has passed, the following passes take
  // the release (or confirm the trial the pass armed).
  auto takes_the_release = [&] {
    for (int round = 0; round == 0 || (round < 2 && load_cell_supervisor_config()->runtime_release != "cell-2.0");
         ++round) {
      auto state = records::load_target_state(cells_root());
      state.last_switch_at = 0;
      state.last_attempt_at = 0;
      state.retry_backoff_secs = 0;
      ASSERT_TRUE(records::store_target_state(cells_root(), state));
      ASSERT_GE(passes_until_settled(120s), 480u) << slurp(cells_root() / "supervisor-status.json");
    }
  };

  restart_on_first_release();
  const auto steps = quelby::testing::count_file_steps(text, [&] { ASSERT_EQ(follow_step(inline_context), kShortFollowDelay); });
  ASSERT_GE(steps.size(), 40u);
  RecordProperty("file_steps", static_cast<int>(steps.size()));
  ASSERT_TRUE(load_cell_supervisor_config()->switch_deadline);
  const auto walked = walked_faults(steps, text, text_past_download);
  RecordProperty("walked_faults", static_cast<int>(walked.size()));
  auto steps_past_download = steps;
  std::erase_if(steps_past_download, is_download_step);

  for (std::size_t i = slice.first - 1; i < walked.size(); i += slice.stride) {
    const quelby::testing::FileFault& f = walked[i];
    SCOPED_TRACE(quelby::testing::step_trace(f, f.text == text ? steps : steps_past_download));
    restart_on_first_release();
    ::testing::internal::CaptureStderr();
    {
      quelby::testing::FileFaultScope fault(f);
      (void)follow_step(inline_context);
      EXPECT_GE(quelby::testing::file_faults_fired(), 1);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    const auto config = load_cell_supervisor_config();
    ASSERT_TRUE(config) << config.error().text;
    if (!config->switch_deadline) {
      // Not switched: the earlier release still serves, the pass said why, and what it left on record
      // is put in line with what serves by the next passes, nothing being on offer.
      EXPECT_EQ(*config, *first_config);
      EXPECT_NE(said.find(f.error == ENOSPC ? "There is not enough space on the disk." : "Input/output error"),
                std::string::npos)
          << said;
      EXPECT_EQ(said.find("No space left on device"), std::string::npos) << said;
      daemon_->set_answer(testing::http_answer(404, "{}", "Not Found"));
      ASSERT_GE(passes_until_settled(120s), 480u) << slurp(cells_root() / "supervisor-status.json");
      expect_in_line("cell-1.0");
      daemon_->set_answer(testing::http_answer(200, test_support::offer_answer(release_).dump()));
    }
    EXPECT_EQ(half_written(), std::vector<std::string>{});
    takes_the_release();
    expect_in_line("cell-2.0");
    EXPECT_EQ(half_written(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, FollowFillingDiskTest,
                         ::testing::Values(FollowFillingDiskSlice{1, 4}, FollowFillingDiskSlice{2, 4},
                                           FollowFillingDiskSlice{3, 4}, FollowFillingDiskSlice{4, 4}),
                         [](const ::testing::TestParamInfo<FollowFillingDiskSlice>& info) {
                           return "Slice" + std::to_string(info.param.first) + "Of" + std::to_string(info.param.stride);
                         });

TEST(FollowLoop, SleepsFirstThenBetweenPassesAndNamesItsThreads) {
  int passes = 0;
  std::vector<std::uint64_t> sleeps;
  // Without a home folder every pass ends at once with the normal delay.
  testing::ScopedEnv no_profile("USERPROFILE", "");
  testing::ScopedEnv no_home("HOME", "");
  FollowLoopTiming timing{.first_delay = [] { return std::uint64_t{75}; },
                          .sleep = [&](std::uint64_t s) { sleeps.push_back(s); },
                          .keep_going = [&] { return passes++ < 2; }};
  run_follow_loop(timing, FollowContext{});
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 75u);
  EXPECT_GE(sleeps[1], 480u);
  EXPECT_LE(sleeps[1], 719u);

  platform::Runtime runtime(platform::Runtime::Options{
      .task_threads = 2, .blocking_threads = 2, .thread_name_prefix = "", .thread_name = std::string(kFollowThreadName)});
  EXPECT_EQ(quelby::testing::value_within(runtime.spawn([] { return platform::current_thread_name(); }), "a task"),
            "cell-rt-follow");
  EXPECT_EQ(quelby::testing::value_within(runtime.spawn_blocking([] { return platform::current_thread_name(); }),
                                          "blocking work"),
            "cell-rt-follow");

}

}  // namespace
}  // namespace quelby::cell
