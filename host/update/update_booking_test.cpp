#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <nlohmann/json.hpp>

#include "host/records/cell_supervisor_config.hpp"
#include "host/service/host_paths.hpp"
#include "host/update/app_update.hpp"
#include "host/update/auto_update.hpp"
#include "host/update/update_files.hpp"
#include "host/update/update_schedule_store.hpp"
#include "host/update/update_for_tests.hpp"
#include "host/update/update_tick.hpp"
#include "platform/accounts.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/ready_within.hpp"
#include "testing/test_fork.hpp"
#include "testing/torn_files.hpp"

namespace quelby::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using records::Schedule;
using ::testing::HasSubstr;

// 2025-01-01T00:00:00Z, the virtual clock's start: midnight in the window's zone (UTC).
constexpr std::uint64_t midnight = 1735689600;
constexpr std::uint64_t hour = 3600;

class BookingTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    state_ = service::resolve_host_paths()->state_dir;
    fs::create_directories(update_requests_folder(state_));
    fs::create_directories(update_results_folder(state_));
    fs::create_directories(*records::supervisor_cells_root());
    sid_ = platform::current_account_sid();
    AppUpdateConfig config = default_app_update_config();
    config.running_version = "1.3.0";
    config.clock = &clock_;
    config.read_activity = [this]() -> std::optional<update_hold::Activity> { return activity_; };
    config.read_policy = [](const fs::path&) -> std::optional<json> {
      return json{{"mode", "window"}, {"window", {{"tz", "UTC"}}}};
    };
    set_app_update_config(config);
  }
  void TearDown() override {
    set_app_update_config(default_app_update_config());
    MachineRootTest::TearDown();
  }

  fs::path config_dir() const { return *app_config_dir(); }
  fs::path request_file() const { return update_requests_folder(state_) / (sid_ + ".json"); }
  std::optional<json> request() const {
    if (!fs::exists(request_file())) return std::nullopt;
    return json::parse(test::slurp(request_file()));
  }
  void answer(const json& result) const {
    test::spit(update_results_folder(state_) / (sid_ + ".json"), result.dump());
  }
  void see(std::uint64_t scheduled_at) const {
    test::spit(update_results_folder(state_) / (sid_ + ".seen.json"), json{{"request", scheduled_at}}.dump());
  }
  void advance_to(std::uint64_t instant) {
    clock_.advance(std::chrono::seconds(instant - desktop_unix_now()));
  }
  std::size_t scheduled_events() const { return app_.payloads(update_scheduled_event).size(); }

  fs::path state_;
  std::string sid_;
  platform::ManualClock clock_;
  std::optional<update_hold::Activity> activity_;
  test::UpdateApp app_;
};

TEST_F(BookingTest, AutomaticBookingThroughItsNights) {
  // Booked tonight: the window 01:00-05:00 UTC lies ahead.
  ASSERT_TRUE(auto_update_offered(app_, "1.4.0"));
  auto booked = load_update_schedule();
  ASSERT_TRUE(booked.has_value());
  EXPECT_EQ(schedule_to_json(*booked),
            R"({"version":"1.4.0","scheduledAt":1735689600,"installAt":1735693200,"windowEndAt":1735707600,)"
            R"("windowStart":"01:00","windowEnd":"05:00","tz":"UTC","retryAt":0,"auto":true})");
  // The request the host service will read.
  ASSERT_TRUE(request().has_value());
  EXPECT_EQ((*request())["scheduledAt"], midnight);
  EXPECT_EQ((*request())["installAt"], midnight + hour);

  // Before the window the tick keeps the request; the service's seen note names it.
  advance_to(midnight + 1800);
  run_scheduled_update(app_);
  EXPECT_TRUE(request().has_value());
  see(midnight);
  EXPECT_TRUE(request_seen(state_, *booked));

  // Waiting for the agent: the booking carries the busy message and the agent's name.
  activity_ = test::busy_activity("  Juniper  ");
  advance_to(midnight + 2 * hour);
  answer({{"request", midnight}, {"outcome", "waiting"}, {"state", "busy"}, {"reason", "agent_busy"},
          {"installed_version", "1.3.0"}, {"opening_end", 0}});
  std::size_t events = scheduled_events();
  run_scheduled_update(app_);
  auto waiting = load_update_schedule();
  ASSERT_TRUE(waiting.has_value());
  EXPECT_TRUE(waiting->busy.has_value());
  EXPECT_TRUE(waiting->agent_held);
  EXPECT_EQ(waiting->busy_agent, "Juniper");
  EXPECT_EQ(waiting->scheduled_at, midnight);
  EXPECT_EQ(scheduled_events(), events + 1);

  // The night failed: the automatic booking moves to the next night with a new request.
  advance_to(midnight + 6 * hour);
  answer({{"request", midnight}, {"outcome", "failed"}, {"state", "failed"}, {"reason", "installer_failed"},
          {"installed_version", "1.3.0"}, {"opening_end", 0}});
  run_scheduled_update(app_);
  auto moved = load_update_schedule();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->failed_nights, 1u);
  EXPECT_EQ(moved->scheduled_at, midnight + 6 * hour);
  EXPECT_EQ(moved->install_at, midnight + 25 * hour);
  EXPECT_FALSE(moved->busy.has_value());
  EXPECT_EQ((*request())["scheduledAt"], midnight + 6 * hour);

  // Installed the next night: cleared, and the older application asks to restart.
  advance_to(midnight + 26 * hour);
  answer({{"request", midnight + 6 * hour}, {"outcome", "installed"}, {"state", "installed"}, {"reason", ""},
          {"installed_version", "1.4.0"}, {"opening_end", 0}});
  run_scheduled_update(app_);
  EXPECT_FALSE(load_update_schedule().has_value());
  EXPECT_FALSE(request().has_value());
  EXPECT_EQ(app_.restarts, 1);
}

TEST_F(BookingTest, GivingUpAndPassedWindows) {
  // A booking of the owner's that fails is given up, without recording a declined version.
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  answer({{"request", midnight}, {"outcome", "failed"}, {"state", "failed"}, {"reason", "installer_failed"},
          {"installed_version", "1.3.0"}, {"opening_end", 0}});
  run_scheduled_update(app_);
  EXPECT_FALSE(load_update_schedule().has_value());
  ASSERT_EQ(app_.payloads(update_scheduled_failed_event).size(), 1u);
  EXPECT_FALSE(load_auto_update(config_dir()).skipped_version.has_value());

  // A rolled-back automatic booking is given up at once, and its version declined.
  ASSERT_TRUE(auto_update_offered(app_, "1.4.1"));
  answer({{"request", midnight}, {"outcome", "failed"}, {"state", "rolled_back"}, {"reason", "unhealthy"},
          {"installed_version", "1.3.0"}, {"opening_end", 0}});
  run_scheduled_update(app_);
  EXPECT_FALSE(load_update_schedule().has_value());
  EXPECT_EQ(load_auto_update(config_dir()).skipped_version, "1.4.1");

  // No result and the window passed: the next night, without a busy night.
  advance_to(midnight + 60);
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.2").has_value());
  advance_to(midnight + 5 * hour + 1);
  run_scheduled_update(app_);
  auto next = load_update_schedule();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->install_at, midnight + 25 * hour);
  EXPECT_EQ(next->busy_nights, 0u);
}

// A run the service's runner refused to go on with stays in flight: the owner sees it held up, and
// why, from the note the runner leaves, while the booking waits for how the run ends as before; an
// earlier night's note or a word the owner has no words for shows nothing, and the end told clears it.
TEST_F(BookingTest, ARunHeldUpInFlightIsShownUntilItsEndIsTold) {
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  advance_to(midnight + hour + 60);
  note_update_held_up(state_, sid_, midnight - 1, "runner", nullptr);
  run_scheduled_update(app_);
  ASSERT_TRUE(load_update_schedule().has_value());
  EXPECT_FALSE(load_update_schedule()->held_up) << "an earlier night's note";
  note_update_held_up(state_, sid_, midnight, "exitcode5bad", nullptr);
  run_scheduled_update(app_);
  EXPECT_FALSE(load_update_schedule()->held_up) << "a word without the owner's words";

  const std::size_t changes = scheduled_events();
  note_update_held_up(state_, sid_, midnight, "result_unreadable", nullptr);
  run_scheduled_update(app_);
  auto held = load_update_schedule();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->held_up, "The update hasn't finished: what the installation recorded couldn't be read back. "
                           "Quelby Host will try again.");
  EXPECT_GT(scheduled_events(), changes);
  EXPECT_THAT(scheduled_update_answer(), HasSubstr(R"("heldUp":"The update hasn't finished)"));
  EXPECT_TRUE(request().has_value()) << "the booking's request stays";
  EXPECT_EQ(app_.payloads(update_scheduled_failed_event).size(), 0u);

  // A resumed runner gives way to a busy host: the run ended waiting, and is no longer held up.
  answer({{"request", midnight}, {"outcome", "waiting"}, {"state", "deferred"}, {"reason", "vm_busy"},
          {"installed_version", "1.3.0"}, {"opening_end", midnight + 5 * hour}});
  run_scheduled_update(app_);
  ASSERT_TRUE(load_update_schedule().has_value());
  EXPECT_TRUE(load_update_schedule()->busy);
  EXPECT_FALSE(load_update_schedule()->held_up);

  // The service gives the run up: its end is told as before, and the booking goes.
  answer({{"request", midnight}, {"outcome", "failed"}, {"state", "failed"}, {"reason", "interrupted"},
          {"installed_version", "1.3.0"}, {"opening_end", 0}});
  run_scheduled_update(app_);
  EXPECT_FALSE(load_update_schedule().has_value());
  EXPECT_EQ(app_.payloads(update_scheduled_failed_event).size(), 1u);
}

TEST_F(BookingTest, ABookingSavedDuringATickIsNeverOverwritten) {
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  const Schedule held = *load_update_schedule();
  // The owner books another version while a tick holds the first one.
  advance_to(midnight + 60);
  ASSERT_TRUE(schedule_update_tonight(app_, "1.5.0").has_value());
  const Schedule owners = *load_update_schedule();
  const auto channel = *desktop_request_channel();
  Schedule replacement = held;
  replacement.busy = "waiting";
  EXPECT_FALSE(write_schedule_if_current(config_dir(), held, replacement));
  EXPECT_FALSE(store_schedule_if_current(config_dir(), held, replacement, channel));
  EXPECT_FALSE(swap_schedule_if_current(config_dir(), held, std::nullopt, channel));
  EXPECT_FALSE(clear_schedule_if_current(config_dir(), held, channel));
  EXPECT_FALSE(forget_schedule_if_current(config_dir(), held));
  EXPECT_FALSE(leave_request_if_current(config_dir(), held, channel, held));
  EXPECT_EQ(load_update_schedule(), owners);
  EXPECT_EQ((*request())["version"], "1.5.0");
}

TEST_F(BookingTest, UpdateNowAcknowledgedAndTimedOut) {
  // Acknowledged: the service's seen note names the booking.
  see(midnight);
  auto acknowledged = update_now_through_host_service(app_, "1.4.0");
  ASSERT_TRUE(acknowledged.has_value()) << acknowledged.error();
  EXPECT_EQ(*acknowledged, R"({"version":"1.4.0","scheduledAt":1735689600,"installAt":1735689600,)"
                           R"("windowEndAt":1735691400,"windowStart":"01:00","windowEnd":"05:00","tz":"UTC",)"
                           R"("retryAt":0,"immediate":true})");

  // Timed out: the earlier booking is back, with its request.
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  const Schedule earlier = *load_update_schedule();
  advance_to(midnight + hour / 2);
  auto timed_out = update_now_through_host_service(app_, "1.4.1");
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(),
            "On Windows, updates install when you choose Update now, because Windows asks for an administrator\u2019s "
            "approval.");
  EXPECT_EQ(load_update_schedule(), earlier);
  EXPECT_EQ((*request())["version"], "1.4.0");
}

// Turning automatic updates off or on rewrites the preference whole: one the readers refuse
// (every account may write it, here) answers the file and the cause, and the declined version it
// holds stays.
TEST_F(BookingTest, ASwitchOverARefusedPreferenceKeepsItAsItIs) {
  store_auto_update(config_dir(), {true, "2.0.1"}).value();
  const fs::path file = config_dir() / "auto-update.json";
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  const std::string before = test::slurp(file);
  for (const bool enabled : {false, true}) {
    auto answer = set_auto_update(app_, enabled);
    ASSERT_FALSE(answer) << enabled;
    EXPECT_EQ(answer.error(), "Access is denied. (os error 5): " + file.string());
    EXPECT_EQ(test::slurp(file), before);
  }
}

// A booking the readers refuse (every account may write it, here) is "no booking" to every reader:
// nothing that would replace or remove it unseen does so. Each change answers the file and the
// cause, and the booking and the request the host service holds stay as they were.
TEST_F(BookingTest, ARefusedBookingIsNeitherReplacedNorRemoved) {
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  const fs::path file = config_dir() / schedule_file_name;
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  const std::string booking = test::slurp(file);
  const std::string held_request = test::slurp(request_file());
  const std::string refusal =
      "Couldn't save the update schedule (Access is denied. (os error 5): " + file.string() + ").";
  struct Change {
    const char* what;
    std::function<std::expected<void, std::string>()> make;
  };
  const auto answer_of = [](auto answer) -> std::expected<void, std::string> {
    if (!answer) return std::unexpected(answer.error());
    return {};
  };
  const std::vector<Change> changes = {
      {"a booking for tonight", [&] { return answer_of(schedule_update_tonight(app_, "1.4.1")); }},
      {"update now", [&] { return answer_of(update_now_through_host_service(app_, "1.4.1")); }},
      {"an automatic booking", [&] { return answer_of(schedule_automatic_update(app_, "1.4.2")); }},
      {"a cancel", [&] { return cancel_scheduled_update(app_); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    auto answer = change.make();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), refusal);
    EXPECT_EQ(test::slurp(file), booking);
    EXPECT_EQ(test::slurp(request_file()), held_request);
  }
  EXPECT_FALSE(load_auto_update(config_dir()).skipped_version.has_value());
}

// A booking or a preference that reads but is none (torn, another build's, or larger than the store
// ever writes) is kept beside itself as "<name>.torn" before a change writes the file anew: nothing
// it held is lost unseen, and the owner's change is saved.
TEST_F(BookingTest, ATornBookingOrPreferenceIsKeptAsideBeforeAChangeWritesIt) {
  const fs::path booking = config_dir() / schedule_file_name;
  const fs::path preference = config_dir() / "auto-update.json";
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  const std::string whole_booking = test::slurp(booking);
  ASSERT_TRUE(cancel_scheduled_update(app_));
  ASSERT_TRUE(store_auto_update(config_dir(), {true, "2.0.1"}));
  const std::string whole_preference = test::slurp(preference);
  struct Store {
    const char* what;
    fs::path file;
    std::string whole;
    std::function<void()> change;
    std::function<void()> check;
  };
  const std::vector<Store> stores = {
      {"the booking", booking, whole_booking,
       [&] { ASSERT_TRUE(schedule_update_tonight(app_, "1.4.1").has_value()); },
       [&] { EXPECT_EQ(load_update_schedule()->version, "1.4.1"); }},
      {"the preference", preference, whole_preference, [&] { ASSERT_TRUE(set_auto_update(app_, false)); },
       [&] { EXPECT_EQ(load_auto_update(config_dir()), (records::Preference{false, std::nullopt})); }},
  };
  for (const auto& store : stores) {
    auto rows = testing::torn_files(store.whole, R"({"version":[1],"enabled":"yes"})");
    // One of this account's own larger than the store ever writes would stay refused for good.
    rows.push_back({"this account's, over the cap", store.whole + std::string(70000, ' ')});
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(store.what) + ", " + row.what);
      fs::remove(booking);
      // Each row's copy is read alone: an earlier row's stays beside it under the next number.
      fs::remove(fs::path(store.file.string() + ".torn"));
      std::ofstream(store.file, std::ios::binary | std::ios::trunc) << row.bytes;
      ASSERT_EQ(::chmod(store.file.c_str(), 0600), 0);
      store.change();
      EXPECT_EQ(test::slurp(fs::path(store.file.string() + ".torn")), row.bytes);
      store.check();
    }
  }
}

// A torn booking that another writer replaced with a good one between the read and the set-aside is
// no refusal: the good booking is read again and the owner's booking saved as over any other; the
// torn bytes stay kept.
TEST_F(BookingTest, ABookingSavedBeforeATornOneIsSetAsideIsReadAgainAndTheChangeSaved) {
  const fs::path booking = config_dir() / schedule_file_name;
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  const std::string good = test::slurp(booking);
  const std::string torn = good.substr(0, good.size() / 2);
  ASSERT_TRUE(platform::write_file_atomic(booking, torn));
  std::expected<std::string, std::string> saved;
  {
    testing::FileFaultScope saved_meanwhile({.nth = 1, .text = std::string(schedule_file_name) + ".torn", .at_step = [&] {
      EXPECT_TRUE(platform::write_file_atomic(booking, good));
    }});
    saved = schedule_update_tonight(app_, "1.4.1");
  }
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(load_update_schedule()->version, "1.4.1");
  for (const auto& entry : fs::directory_iterator(config_dir())) {
    if (entry.path().filename().string().starts_with(std::string(schedule_file_name) + ".torn")) {
      EXPECT_EQ(test::slurp(entry.path()), torn) << entry.path();
    }
  }
}

// A booking grown a hundred times its size, and one at the very cap of its store, reads as the
// booking it holds, is changed and written back whole, and leaves nothing aside; one byte past the
// cap reads as no booking, and the change that follows keeps those bytes aside before it writes.
TEST_F(BookingTest, ABookingAHundredTimesItsSizeOrAtItsCapIsReadAndChangedWholeAndOnePastItIsKeptAside) {
  const fs::path booking = config_dir() / schedule_file_name;
  const fs::path aside(booking.string() + ".torn");
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  const std::string whole = test::slurp(booking);
  const Schedule held = *load_update_schedule();
  ASSERT_LT(whole.size() * 100, schedule_file_limit) << "a booking a hundred times its size is over the cap";
  // White space after the value is all the reading contract lets grow a booking that still reads.
  auto grown_to = [&](std::size_t size) { return whole + std::string(size - whole.size(), ' '); };
  struct Row {
    const char* what;
    std::string bytes;
    bool within_the_cap;
  };
  const std::vector<Row> rows = {
      {"a hundred times its size", grown_to(whole.size() * 100), true},
      {"at its cap", grown_to(schedule_file_limit), true},
      {"one byte past its cap", grown_to(schedule_file_limit + 1), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(aside);
    ASSERT_TRUE(platform::write_file_atomic(booking, row.bytes));
    ASSERT_EQ(fs::file_size(booking), row.bytes.size());
    const auto read = load_update_schedule();
    if (row.within_the_cap) {
      ASSERT_TRUE(read.has_value()) << "a booking within the cap read as none";
      EXPECT_EQ(*read, held);
    } else {
      EXPECT_FALSE(read.has_value()) << "a booking past the cap was read";
    }
    auto changed = schedule_update_tonight(app_, "1.4.1");
    ASSERT_TRUE(changed.has_value()) << changed.error();
    const auto now = load_update_schedule();
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->version, "1.4.1");
    EXPECT_LE(fs::file_size(booking), schedule_file_limit);
    if (row.within_the_cap) {
      EXPECT_FALSE(fs::exists(aside)) << "a booking within the cap was set aside as torn";
    } else {
      ASSERT_TRUE(fs::exists(aside)) << "the bytes past the cap were replaced unkept";
      EXPECT_EQ(test::slurp(aside), row.bytes);
    }
    ASSERT_TRUE(cancel_scheduled_update(app_));
    ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  }
}

TEST_F(BookingTest, CommandAnswersAndRefusals) {
  EXPECT_EQ(scheduled_update_answer(), "null");
  for (const char* bad : {"", "1.4.2_1", "1.4.2 "}) {
    EXPECT_EQ(update_now_through_host_service(app_, bad).error(), "That update can't be scheduled.") << bad;
  }
  EXPECT_EQ(update_now_through_host_service(app_, std::string(65, '1')).error(), "That update can't be scheduled.");
  // Passes the first check, fails the request's stricter one; nothing is stored.
  EXPECT_EQ(schedule_update_tonight(app_, "1.2.3-beta").error(), "That update can't be scheduled.");
  EXPECT_FALSE(load_update_schedule().has_value());

  EXPECT_EQ(serialize_auto_update_status(read_auto_update_state()),
            R"({"enabled":true,"supported":true,"perAccount":false})");
  ASSERT_TRUE(auto_update_offered(app_, "1.4.0"));
  // Turning off removes the automatic booking and keeps a declined version.
  store_auto_update(config_dir(), {true, "2.0.1"}).value();
  EXPECT_EQ(*set_auto_update(app_, false), R"({"enabled":false,"supported":true,"perAccount":false})");
  EXPECT_FALSE(load_update_schedule().has_value());
  EXPECT_EQ(load_auto_update(config_dir()), (records::Preference{false, "2.0.1"}));
  // While off: the booked version answers true, others false.
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  // The stored file holds the eight members a new booking always has, and nothing else.
  const std::string stored = test::slurp(config_dir() / schedule_file_name);
  EXPECT_EQ(stored.substr(0, 4), "{\n  ");
  std::vector<std::string> keys;
  const json members = json::parse(stored);
  for (const auto& [key, value] : members.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"installAt", "retryAt", "scheduledAt", "tz", "version", "windowEnd",
                                            "windowEndAt", "windowStart"}));
  EXPECT_TRUE(auto_update_offered(app_, "1.4.0"));
  EXPECT_FALSE(auto_update_offered(app_, "1.4.5"));
  ASSERT_TRUE(cancel_scheduled_update(app_).has_value());
  EXPECT_EQ(scheduled_update_answer(), "null");
  EXPECT_EQ(load_auto_update(config_dir()).skipped_version, "1.4.0");

  // Without the host service's channel.
  fs::remove_all(update_requests_folder(state_));
  EXPECT_EQ(update_now_through_host_service(app_, "1.4.0").error(), schedule_windows_error());
  EXPECT_FALSE(auto_update_offered(app_, "1.4.9"));
  EXPECT_FALSE(read_auto_update_state().supported);
}

TEST_F(BookingTest, StartUpSteps) {
  ASSERT_TRUE(schedule_update_tonight(app_, "1.3.0").has_value());
  start_update_schedule(app_);
  EXPECT_FALSE(load_update_schedule().has_value());
  EXPECT_FALSE(request().has_value());
  // A version that is no triple and differs from the running one stays.
  UpdateWindow window;
  ASSERT_TRUE(write_update_schedule(config_dir(), make_schedule("beta", window, midnight, 0)).has_value());
  start_update_schedule(app_);
  EXPECT_TRUE(load_update_schedule().has_value());

  for (auto [skipped, kept] : std::vector<std::pair<std::string, bool>>{
           {"1.3.0", false}, {"1.2.9", false}, {"1.3.1", true}, {"beta", true}}) {
    store_auto_update(config_dir(), {true, skipped}).value();
    start_auto_update(app_);
    EXPECT_EQ(load_auto_update(config_dir()).skipped_version.has_value(), kept) << skipped;
  }
}

// A skipped version that cannot be forgotten at a start stays stored and is said with the disk's
// cause; the next start forgets it.
TEST_F(BookingTest, ASkippedVersionThatCannotBeForgottenIsSaidAndForgottenAtTheNextStart) {
  store_auto_update(config_dir(), {true, "1.3.0"}).value();
  const std::string file = (config_dir() / "auto-update.json").string();
  std::string said;
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = file, .error = EIO, .sticky = true});
    ::testing::internal::CaptureStderr();
    start_auto_update(app_);
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(quelby::testing::file_faults_fired(), 0);
  }
  EXPECT_THAT(said, HasSubstr("couldn't forget the skipped update version: "));
  EXPECT_THAT(said, HasSubstr("(os error"));
  EXPECT_EQ(load_auto_update(config_dir()).skipped_version, "1.3.0");
  EXPECT_TRUE(quelby::testing::temporaries_left(config_dir().string()).empty());
  start_auto_update(app_);
  EXPECT_FALSE(load_auto_update(config_dir()).skipped_version.has_value());
}

TEST_F(BookingTest, BusyGraceGaveUpNightsAndTheMissingChannel) {
  // An owner's booking that carries a busy message is left alone for 900 s after its window, then
  // given up with that message.
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  answer({{"request", midnight}, {"outcome", "waiting"}, {"state", "busy"}, {"reason", "vm_busy"},
          {"installed_version", "1.3.0"}, {"opening_end", 0}});
  advance_to(midnight + 5 * hour + 899);
  run_scheduled_update(app_);
  EXPECT_TRUE(load_update_schedule().has_value());
  advance_to(midnight + 5 * hour + 900);
  run_scheduled_update(app_);
  EXPECT_FALSE(load_update_schedule().has_value());
  ASSERT_EQ(app_.payloads(update_scheduled_failed_event).size(), 1u);

  // An automatic booking the service gave up on while the agent was busy: a busy night counts for a
  // window of at least an hour.
  advance_to(midnight + 6 * hour);
  ASSERT_TRUE(auto_update_offered(app_, "1.4.1"));
  const Schedule automatic = *load_update_schedule();
  answer({{"request", automatic.scheduled_at}, {"outcome", "failed"}, {"state", "failed"}, {"reason", "agent_busy"},
          {"installed_version", "1.3.0"}, {"opening_end", 0}, {"gave_up", true}});
  run_scheduled_update(app_);
  auto counted = load_update_schedule();
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->busy_nights, 1u);
  EXPECT_EQ(counted->failed_nights, 0u);

  // Without the host service's channel the booking is deleted and the interface told.
  fs::remove_all(update_requests_folder(state_));
  const std::size_t events = scheduled_events();
  run_scheduled_update(app_);
  EXPECT_FALSE(load_update_schedule().has_value());
  EXPECT_EQ(scheduled_events(), events + 1);
  // Without a booking a tick sends nothing.
  run_scheduled_update(app_);
  EXPECT_EQ(scheduled_events(), events + 1);
}

// Booked at 20:00 for 01:00, one tick with the clock some days ahead moves the booking that many
// nights on; the first tick after the clock is put back books it again for the real night, and the
// owner's view says when and why.
TEST_F(BookingTest, ABookingMovedByAClockRunAheadComesBackWhenTheClockIsCorrected) {
  const std::uint64_t evening = midnight + 20 * hour;
  const std::uint64_t tonight = midnight + 25 * hour;  // 01:00 the next day
  const std::uint64_t day = 24 * hour;
  advance_to(evening);
  for (std::uint64_t days : {1u, 5u, 6u, 8u}) {
    SCOPED_TRACE(std::to_string(days) + " days ahead");
    clock_.set_system_time(std::chrono::sys_seconds(std::chrono::seconds(evening)));
    ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
    ASSERT_EQ(load_update_schedule()->install_at, tonight);

    clock_.set_system_time(std::chrono::sys_seconds(std::chrono::seconds(evening + days * day)));
    run_scheduled_update(app_);
    auto pushed = load_update_schedule();
    ASSERT_TRUE(pushed.has_value());
    EXPECT_EQ(pushed->install_at, tonight + days * day);

    // The clock is put back five minutes after the booking.
    const std::uint64_t corrected = evening + 300;
    clock_.set_system_time(std::chrono::sys_seconds(std::chrono::seconds(corrected)));
    const std::size_t events = scheduled_events();
    run_scheduled_update(app_);
    auto back = load_update_schedule();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->install_at, tonight);
    EXPECT_EQ(back->window_end_at, tonight + 4 * hour);
    EXPECT_EQ(back->scheduled_at, corrected);
    EXPECT_EQ(back->moved_at, corrected);
    ASSERT_TRUE(back->moved.has_value());
    EXPECT_THAT(*back->moved, HasSubstr("clock was ahead"));
    EXPECT_THAT(*back->moved, HasSubstr("2025-01-01 20:05"));
    EXPECT_EQ(scheduled_events(), events + 1);
    EXPECT_EQ((*request())["installAt"], tonight);
    EXPECT_EQ((*request())["scheduledAt"], corrected);
    EXPECT_THAT(scheduled_update_answer(), HasSubstr(R"("movedAt":)" + std::to_string(corrected)));

    // The real night: the request stands in the window, and the booking is not moved again.
    clock_.set_system_time(std::chrono::sys_seconds(std::chrono::seconds(tonight + 1800)));
    run_scheduled_update(app_);
    EXPECT_EQ(load_update_schedule()->install_at, tonight);
    EXPECT_TRUE(request().has_value());
    ASSERT_TRUE(cancel_scheduled_update(app_).has_value());
  }
}

// A booking to install more than a day ahead of now is made again from now too; one the clock put
// back inside its window keeps that window.
TEST_F(BookingTest, ABookingTooFarAheadIsBookedAgainFromNow) {
  advance_to(midnight + 2 * hour);  // inside tonight's window 01:00-05:00
  UpdateWindow window;
  window.tz = "UTC";
  Schedule far = make_schedule("1.4.0", window, midnight + 2 * hour, 0);
  far.install_at += 3 * 24 * hour;
  far.window_end_at += 3 * 24 * hour;
  ASSERT_TRUE(write_update_schedule(config_dir(), far).has_value());
  run_scheduled_update(app_);
  auto back = load_update_schedule();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->install_at, midnight + hour);
  EXPECT_EQ(back->window_end_at, midnight + 5 * hour);
  EXPECT_TRUE(back->moved.has_value());
  // A booking from a right clock is left as it is, also after a small correction of the clock.
  const Schedule kept = *back;
  run_scheduled_update(app_);
  EXPECT_EQ(load_update_schedule(), kept);
  clock_.set_system_time(std::chrono::sys_seconds(std::chrono::seconds(kept.scheduled_at - 600)));
  run_scheduled_update(app_);
  EXPECT_EQ(load_update_schedule()->scheduled_at, kept.scheduled_at);
  EXPECT_EQ(load_update_schedule()->moved_at, kept.moved_at);

  // The service's answer to a booking made while the clock ran ahead is still read: installed, it
  // clears the booking instead of booking it again.
  ASSERT_TRUE(cancel_scheduled_update(app_).has_value());
  Schedule ahead = make_schedule("1.4.0", window, midnight + 50 * hour, 0);
  ASSERT_TRUE(write_update_schedule(config_dir(), ahead).has_value());
  answer({{"request", ahead.scheduled_at}, {"outcome", "installed"}, {"state", "installed"}, {"reason", ""},
          {"installed_version", "1.4.0"}, {"opening_end", 0}});
  run_scheduled_update(app_);
  EXPECT_FALSE(load_update_schedule().has_value());
  fs::remove(update_results_folder(state_) / (sid_ + ".json"));

  // "Update now" pressed while the clock ran a day ahead stays immediate from the corrected clock.
  Schedule now_booking = make_schedule("1.4.0", window, midnight + 26 * hour, 0);
  now_booking.install_at = midnight + 26 * hour;
  now_booking.window_end_at = now_booking.install_at + 3600;
  now_booking.immediate = true;
  ASSERT_TRUE(write_update_schedule(config_dir(), now_booking).has_value());
  clock_.set_system_time(std::chrono::sys_seconds(std::chrono::seconds(midnight + 2 * hour)));
  run_scheduled_update(app_);
  auto immediate = load_update_schedule();
  ASSERT_TRUE(immediate.has_value());
  EXPECT_TRUE(immediate->immediate);
  EXPECT_EQ(immediate->install_at, midnight + 2 * hour);
  EXPECT_EQ(immediate->window_end_at, midnight + 3 * hour);
  EXPECT_TRUE(immediate->moved.has_value());
}

TEST_F(BookingTest, StartUpDropsABookingTheRunningVersionPassed) {
  AppUpdateConfig config = app_update_config();
  config.running_version = "1.10.0";
  set_app_update_config(config);
  UpdateWindow window;
  ASSERT_TRUE(write_update_schedule(config_dir(), make_schedule("1.9.0", window, midnight, 0)).has_value());
  start_update_schedule(app_);
  EXPECT_FALSE(load_update_schedule().has_value());
}

// The start drops a booking of the release already running; a booking the owner saves after the
// start read the finished one (a window's choice on another thread) is the owner's, and stays with
// its request.
TEST_F(BookingTest, ABookingSavedWhileTheStartDropsAFinishedOneStays) {
  ASSERT_TRUE(schedule_update_tonight(app_, "1.3.0").has_value());
  {
    // The start's read of the finished booking has taken its bytes; its last read ends it.
    quelby::testing::FileFaultScope saved({.nth = 2, .text = std::string(schedule_file_name), .reads = true,
                                           .at_step = [&] {
                                             ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
                                           }});
    start_update_schedule(app_);
  }
  auto kept = load_update_schedule();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->version, "1.4.0");
  ASSERT_TRUE(request().has_value());
  EXPECT_EQ((*request())["version"], "1.4.0");
}

TEST(ScheduleRules, WindowsNightsAndVerdicts) {
  UpdateWindow window;  // 01:00-05:00
  window.tz = "UTC";
  auto at = [](int h, int m) { return midnight + std::uint64_t(h) * hour + std::uint64_t(m) * 60; };
  EXPECT_EQ(make_schedule("1.4.0", window, at(0, 30), 0).install_at, at(1, 0));
  EXPECT_EQ(make_schedule("1.4.0", window, at(1, 0), 0).install_at, at(25, 0));
  EXPECT_EQ(make_schedule("1.4.0", window, at(3, 0), 0).window_end_at, at(29, 0));
  auto automatic = make_automatic_schedule("1.4.0", window.tz, 60, 300, 0, at(3, 0));
  EXPECT_EQ(automatic.install_at, at(3, 0));
  EXPECT_EQ(automatic.window_end_at, at(5, 0));
  EXPECT_TRUE(automatic.auto_update);
  EXPECT_EQ(make_automatic_schedule("1.4.0", window.tz, 60, 300, 0, at(4, 40)).install_at, at(25, 0));

  Schedule s = automatic;
  auto first = schedule_after_failed_night(s, at(6, 0), 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->failed_nights, 1u);
  auto second = schedule_after_failed_night(*first, at(30, 0), 0);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->failed_nights, 2u);
  EXPECT_FALSE(schedule_after_failed_night(*second, at(54, 0), 0).has_value());
  s.auto_update = false;
  EXPECT_FALSE(schedule_after_failed_night(s, at(6, 0), 0).has_value());

  Schedule held = make_schedule("1.4.0", window, at(0, 0), 0);
  records::TimerResult waiting{midnight, "waiting", "busy", "agent_busy", "1.3.0", held.window_end_at + 1800, false};
  auto verdict = interpret_timer_result(held, waiting, "1.3.0");
  ASSERT_TRUE(std::holds_alternative<VerdictWaiting>(verdict));
  EXPECT_EQ(std::get<VerdictWaiting>(verdict).schedule.install_at, held.install_at + 1800);
  EXPECT_EQ(std::get<VerdictWaiting>(verdict).schedule.window_end_at, held.window_end_at + 1800);
  records::TimerResult newer{midnight, "failed", "failed", "x", "1.4.0", 0, false};
  ASSERT_TRUE(std::holds_alternative<VerdictInstalled>(interpret_timer_result(held, newer, "1.3.0")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(interpret_timer_result(held, std::nullopt, "1.3.0")));
  EXPECT_EQ(trimmed_agent_name(std::string("  a  ")), "a");
  EXPECT_FALSE(trimmed_agent_name(std::string(129, 'a')).has_value());
  EXPECT_FALSE(trimmed_agent_name(std::string("   ")).has_value());
}

// A cancel declines the release it read and removes that booking only: an automatic booking of
// another release saved between the read and the removal stays with its request, is not declined,
// and the owner is told another update is booked.
TEST_F(BookingTest, ACancelKeepsABookingOfAnotherReleaseSavedAfterItsRead) {
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  std::expected<void, std::string> cancelled;
  {
    // The decline's first change of the preference: the booking was read, not yet removed.
    testing::FileFaultScope booked_meanwhile({.nth = 1, .text = "auto-update.json", .at_step = [&] {
      ASSERT_TRUE(schedule_tonight(app_, "1.5.0", true).has_value());
    }});
    cancelled = cancel_scheduled_update(app_);
  }
  auto kept = load_update_schedule();
  ASSERT_TRUE(kept.has_value()) << "the booking saved after the cancel's read was removed";
  EXPECT_EQ(kept->version, "1.5.0");
  ASSERT_TRUE(request().has_value());
  EXPECT_EQ((*request())["version"], "1.5.0");
  EXPECT_EQ(load_auto_update(config_dir()).skipped_version, std::optional<std::string>("1.4.0"));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), schedule_booked_meanwhile_error());
  // A cancel of what now stands goes through.
  ASSERT_TRUE(cancel_scheduled_update(app_).has_value());
  EXPECT_FALSE(load_update_schedule().has_value());
  EXPECT_FALSE(request().has_value());
}

// Two starts of the app given other data folders (so that neither found the other's instance lock)
// and one configuration folder are two writers of one booking: while a cancel in one of them reads
// the booking and removes it, a booking the other saves waits for it, and then stays with its request.
TEST_F(BookingTest, ABookingAnotherStartSavesWhileACancelRemovesTheOneItReadStays) {
  int told[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  // The other start, forked before this one's threads run and let go when the cancel is at its
  // removal: it says when it comes to the booking's turn ('t') and when it saved ('y').
  testing::HeldChild other([&] {
    testing::FileFaultScope at_the_turn({.nth = 1, .text = std::string(booking_lock_name), .locks = true,
                                         .at_step = [&] { (void)!::write(told[1], "t", 1); },
                                         .may_not_fire = true});
    const bool saved = schedule_update_tonight(app_, "1.5.0").has_value();
    (void)!::write(told[1], saved ? "y" : "n", 1);
    return saved ? 0 : 1;
  });
  ASSERT_TRUE(other.forked());
  ::close(told[1]);
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  const auto next_word = [&] {
    char byte = 0;
    if (!testing::ready_within(told[0]) || ::read(told[0], &byte, 1) != 1) return '?';
    return byte;
  };
  char first = 0;
  std::expected<void, std::string> cancelled;
  {
    // The cancel read the booking and withdrew its request; its removal of the booking is next.
    testing::FileFaultScope saved_meanwhile({.nth = 1, .text = std::string(schedule_file_name) + "$", .removals = true,
                                             .at_step = [&] {
                                               ASSERT_TRUE(other.release());
                                               first = next_word();
                                             }});
    cancelled = cancel_scheduled_update(app_);
  }
  const char last = first == 't' ? next_word() : first;
  EXPECT_EQ(testing::ended_within(other, "the other start"), 0);
  ::close(told[0]);
  ASSERT_EQ(last, 'y') << "the other start's booking was not saved";
  EXPECT_TRUE(cancelled.has_value()) << cancelled.error();
  auto kept = load_update_schedule();
  ASSERT_TRUE(kept.has_value()) << "the booking the other start saved was removed";
  EXPECT_EQ(kept->version, "1.5.0");
  ASSERT_TRUE(request().has_value()) << "the other start's booking lost its request";
  EXPECT_EQ((*request())["version"], "1.5.0");
}

// An automatic booking is saved only where nothing was booked by the time it takes the booking's
// turn: a booking another start of the app saves between the automatic one's look and its save (the
// owner's choice of another release) stays with its request, and the automatic one is not made.
TEST_F(BookingTest, ABookingAnotherStartSavesWhileAnAutomaticOneIsMadeStays) {
  int told[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  // The other start, forked before this one's threads run and let go when the automatic booking
  // comes to the booking's turn: it says when it saved ('y').
  testing::HeldChild other([&] {
    const bool saved = schedule_update_tonight(app_, "1.5.0").has_value();
    (void)!::write(told[1], saved ? "y" : "n", 1);
    return saved ? 0 : 1;
  });
  ASSERT_TRUE(other.forked());
  ::close(told[1]);
  char word = 0;
  std::expected<bool, std::string> booked;
  {
    // The automatic booking looked and found nothing booked; its save takes the turn next.
    testing::FileFaultScope saved_meanwhile({.nth = 1, .text = std::string(booking_lock_name), .locks = true,
                                             .at_step = [&] {
                                               ASSERT_TRUE(other.release());
                                               ASSERT_TRUE(testing::ready_within(told[0]));
                                               ASSERT_EQ(::read(told[0], &word, 1), 1);
                                             }});
    booked = schedule_automatic_update(app_, "1.4.2");
  }
  EXPECT_EQ(testing::ended_within(other, "the other start"), 0);
  ::close(told[0]);
  ASSERT_EQ(word, 'y') << "the other start's booking was not saved";
  ASSERT_TRUE(booked.has_value()) << booked.error();
  EXPECT_FALSE(*booked) << "answered booked while the owner's booking of another release stands";
  auto kept = load_update_schedule();
  ASSERT_TRUE(kept.has_value()) << "the booking the other start saved is gone";
  EXPECT_EQ(kept->version, "1.5.0") << "the booking the other start saved was written over";
  EXPECT_FALSE(kept->auto_update);
  ASSERT_TRUE(request().has_value()) << "the other start's booking lost its request";
  EXPECT_EQ((*request())["version"], "1.5.0");
}

// Turning automatic updates off removes the automatic booking it read, only that one: a booking the
// owner saved between the read and the removal (a window's choice on another thread) stays with
// its request.
TEST_F(BookingTest, TurningAutomaticUpdatesOffKeepsABookingTheOwnerSavedAfterItsRead) {
  ASSERT_TRUE(auto_update_offered(app_, "1.4.0"));
  ASSERT_TRUE(load_update_schedule().has_value());
  ASSERT_TRUE(load_update_schedule()->auto_update);
  std::expected<std::string, std::string> turned;
  {
    // The read of the automatic booking has taken its bytes; its last read ends it.
    quelby::testing::FileFaultScope saved({.nth = 2, .text = std::string(schedule_file_name), .reads = true,
                                           .at_step = [&] {
                                             ASSERT_TRUE(schedule_update_tonight(app_, "1.5.0").has_value());
                                           }});
    turned = set_auto_update(app_, false);
  }
  ASSERT_TRUE(turned.has_value()) << turned.error();
  auto kept = load_update_schedule();
  ASSERT_TRUE(kept.has_value()) << "the owner's booking saved after the read was removed";
  EXPECT_EQ(kept->version, "1.5.0");
  EXPECT_FALSE(kept->auto_update);
  ASSERT_TRUE(request().has_value());
  EXPECT_EQ((*request())["version"], "1.5.0");
}

// A cancel whose request to the host service cannot be withdrawn (the removal refused) is not
// answered as done while the service still holds the request it would install tonight.
TEST_F(BookingTest, ACancelWhoseRequestCannotBeWithdrawnSaysSo) {
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
  ASSERT_TRUE(fs::exists(request_file()));
  std::expected<void, std::string> cancelled;
  {
    quelby::testing::FileFaultScope refused({.nth = 1, .text = request_file().string(), .error = EIO, .removals = true});
    cancelled = cancel_scheduled_update(app_);
    EXPECT_GE(quelby::testing::file_faults_fired(), 1);
  }
  if (cancelled) {
    EXPECT_FALSE(fs::exists(request_file())) << "answered cancelled while the service still holds the request";
  } else {
    EXPECT_THAT(cancelled.error(), HasSubstr(platform::os_error_from_errno(EIO).text()));
    EXPECT_TRUE(load_update_schedule().has_value());
  }
  // With the disk back the cancel goes through.
  ASSERT_TRUE(cancel_scheduled_update(app_).has_value());
  EXPECT_FALSE(fs::exists(request_file()));
  EXPECT_FALSE(load_update_schedule().has_value());

  // A tick giving up a failed booking whose request cannot be withdrawn keeps the booking and
  // tells nothing yet; the next tick gives it up, once.
  ASSERT_TRUE(schedule_update_tonight(app_, "1.4.2").has_value());
  answer({{"request", midnight}, {"outcome", "failed"}, {"state", "failed"}, {"reason", "installer_failed"},
          {"installed_version", "1.3.0"}, {"opening_end", 0}});
  const std::string booking = test::slurp(config_dir() / schedule_file_name);
  {
    quelby::testing::FileFaultScope refused({.nth = 1, .text = request_file().string(), .error = EIO, .removals = true});
    run_scheduled_update(app_);
    EXPECT_GE(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_EQ(test::slurp(config_dir() / schedule_file_name), booking);
  EXPECT_TRUE(app_.payloads(update_scheduled_failed_event).empty());
  run_scheduled_update(app_);
  EXPECT_FALSE(load_update_schedule().has_value());
  EXPECT_FALSE(fs::exists(request_file()));
  EXPECT_EQ(app_.payloads(update_scheduled_failed_event).size(), 1u);
}

// A booking whose schedule cannot be stored withdraws the request it handed to the host service,
// which would install it tonight; a request that cannot be withdrawn either is said in the answer
// with what the service may do with it, and the next check, with the disk back, withdraws it: no
// request stays behind without a booking for the service to install unrecorded.
TEST_F(BookingTest, ABookingNotStoredWithdrawsItsRequestOrSaysItCannot) {
  const std::string schedule = (config_dir() / schedule_file_name).string();
  const std::string texts = schedule + "|" + request_file().string();
  // The renames and removals of the booking's two files, in order.
  std::vector<quelby::testing::FileStep> steps;
  {
    quelby::testing::FileFaultScope counting({.nth = 0, .text = texts, .removals = true, .held_open = true});
    ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
    steps = quelby::testing::file_steps_seen();
  }
  ASSERT_TRUE(cancel_scheduled_update(app_).has_value());
  int stored = 0;
  for (std::size_t i = 0; i < steps.size() && stored == 0; ++i)
    if (steps[i].kind == quelby::testing::FileStepKind::rename && steps[i].path.ends_with(schedule))
      stored = static_cast<int>(i) + 1;
  ASSERT_GT(stored, 0);
  for (const bool withdrawal_refused : {false, true}) {
    SCOPED_TRACE(withdrawal_refused ? "the withdrawal refused too" : "the schedule alone refused");
    std::expected<std::string, std::string> booked;
    {
      quelby::testing::FileFaultScope held({.nth = stored,
                                            .text = texts,
                                            .error = EIO,
                                            .sticky = withdrawal_refused,
                                            .removals = true,
                                            .held_open = true});
      booked = schedule_update_tonight(app_, withdrawal_refused ? "1.4.2" : "1.4.1");
      EXPECT_GE(quelby::testing::file_faults_fired(), withdrawal_refused ? 2 : 1);
    }
    ASSERT_FALSE(booked.has_value());
    EXPECT_THAT(booked.error(), HasSubstr(platform::os_error_from_errno(EIO).text()));
    EXPECT_FALSE(load_update_schedule().has_value());
    if (withdrawal_refused) {
      EXPECT_THAT(booked.error(), HasSubstr("could not be withdrawn"));
      EXPECT_THAT(booked.error(), HasSubstr("may still install 1.4.2"));
      EXPECT_TRUE(fs::exists(request_file()));
      run_scheduled_update(app_);
      EXPECT_FALSE(fs::exists(request_file())) << "a request without a booking stayed for the service to install";
      EXPECT_FALSE(load_update_schedule().has_value());
    } else {
      EXPECT_FALSE(fs::exists(request_file())) << "the service holds a request the owner was told is not booked";
    }
  }
}

// A preference torn or emptied on disk reads as the defaults everywhere (an automatic booking is
// made from them): cancelling that booking, or giving up a failed one, still stores the declined
// version, over the torn file, instead of being refused for good.
// A preference that is there but cannot be read (torn, emptied, refused) may have held the owner's
// "off" or a declined version: nothing is booked on its own over it, and the window says off.
TEST_F(BookingTest, AnUnreadablePreferenceBooksNothingOnItsOwn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"torn", "{\"enabled\":fa"}, {"emptied", ""}, {"refused", R"({"enabled":false})"}};
  fs::create_directories(config_dir());
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    fs::remove(config_dir() / schedule_file_name);
    const fs::path preference = config_dir() / "auto-update.json";
    fs::remove(preference);
    test::spit(preference, text);
    if (name == "refused") {
      ASSERT_EQ(::chmod(preference.c_str(), 0666), 0);
    }
    EXPECT_FALSE(auto_update_offered(app_, "1.4.0"));
    EXPECT_FALSE(load_update_schedule().has_value());
    EXPECT_FALSE(request().has_value());
    EXPECT_FALSE(read_auto_update_state().enabled);
    ::chmod(preference.c_str(), 0600);
  }
}

TEST_F(BookingTest, ATornPreferenceNeitherBlocksACancelNorAGivingUp) {
  for (const std::string& torn : std::vector<std::string>{"", "{\"enabled\":fa", std::string(40, '\0')}) {
    SCOPED_TRACE("preference " + std::to_string(torn.size()) + " bytes");
    fs::remove(config_dir() / schedule_file_name);
    fs::remove(config_dir() / "auto-update.json");
    ASSERT_TRUE(auto_update_offered(app_, "1.4.0"));
    test::spit(config_dir() / "auto-update.json", torn);
    auto cancelled = cancel_scheduled_update(app_);
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_FALSE(load_update_schedule().has_value());
    EXPECT_EQ(load_auto_update(config_dir()).skipped_version, "1.4.0");
    EXPECT_FALSE(auto_update_offered(app_, "1.4.0"));

    fs::remove(config_dir() / "auto-update.json");
    const std::size_t failures = app_.payloads(update_scheduled_failed_event).size();
    ASSERT_TRUE(auto_update_offered(app_, "1.4.1"));
    test::spit(config_dir() / "auto-update.json", torn);
    answer({{"request", midnight}, {"outcome", "failed"}, {"state", "rolled_back"}, {"reason", "unhealthy"},
            {"installed_version", "1.3.0"}, {"opening_end", 0}});
    run_scheduled_update(app_);
    EXPECT_FALSE(load_update_schedule().has_value());
    EXPECT_EQ(load_auto_update(config_dir()).skipped_version, "1.4.1");
    EXPECT_EQ(app_.payloads(update_scheduled_failed_event).size(), failures + 1);
  }
}

}  // namespace
}  // namespace quelby::update

namespace quelby::update {
namespace {

// A tick on a full disk that would rewrite the booking (a passed window, a failed night of an
// automatic booking, a booking made again after the clock was corrected) keeps the earlier one and
// its request; with space back the service's install of the booked release still restarts the
// application.
TEST_F(BookingTest, ATickThatCannotRewriteTheBookingKeepsIt) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  UpdateWindow window;
  window.tz = "UTC";
  const std::vector<Case> cases = {
      {"window passed",
       [&] {
         ASSERT_TRUE(schedule_update_tonight(app_, "1.4.0").has_value());
         advance_to(midnight + 5 * hour + 1);
       }},
      {"failed night of an automatic booking",
       [&] {
         ASSERT_TRUE(auto_update_offered(app_, "1.4.0"));
         advance_to(midnight + 6 * hour);
         answer({{"request", midnight}, {"outcome", "failed"}, {"state", "failed"}, {"reason", "installer_failed"},
                 {"installed_version", "1.3.0"}, {"opening_end", 0}});
       }},
      {"booked while the clock ran ahead",
       [&] {
         Schedule ahead = make_schedule("1.4.0", window, midnight + 50 * hour, 0);
         ASSERT_TRUE(write_update_schedule(config_dir(), ahead).has_value());
         ASSERT_TRUE(leave_update_request(*desktop_request_channel(), ahead));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.set_system_time(std::chrono::sys_seconds(std::chrono::seconds(midnight)));
    fs::remove(config_dir() / schedule_file_name);
    fs::remove(request_file());
    fs::remove(update_results_folder(state_) / (sid_ + ".json"));
    fs::remove(config_dir() / "auto-update.json");
    const int restarts = app_.restarts;
    c.arrange();
    const Schedule held = *load_update_schedule();
    const std::string booking = test::slurp(config_dir() / schedule_file_name);
    const std::string request_before = test::slurp(request_file());
    const std::size_t failed_events = app_.payloads(update_scheduled_failed_event).size();
    {
      quelby::testing::FileFaultScope full({.nth = 1, .text = "update-schedule.", .error = ENOSPC, .sticky = true});
      run_scheduled_update(app_);
      EXPECT_GE(quelby::testing::file_faults_fired(), 1);
    }
    EXPECT_EQ(test::slurp(config_dir() / schedule_file_name), booking);
    EXPECT_EQ(test::slurp(request_file()), request_before);
    EXPECT_EQ(app_.payloads(update_scheduled_failed_event).size(), failed_events);
    EXPECT_TRUE(quelby::testing::temporaries_left(config_dir().string()).empty());
    // Space is back and the service installed the booked release.
    answer({{"request", held.scheduled_at}, {"outcome", "installed"}, {"state", "installed"}, {"reason", ""},
            {"installed_version", "1.4.0"}, {"opening_end", 0}});
    run_scheduled_update(app_);
    EXPECT_FALSE(load_update_schedule().has_value());
    EXPECT_EQ(app_.restarts, restarts + 1);
  }
}

// Cancelling on a disk that cannot store the declined version answers the disk's words and keeps
// the booking; with space back the cancel goes through and the same offer is not booked again.
TEST_F(BookingTest, ACancelThatCannotStoreTheDeclinedVersionKeepsTheBooking) {
  ASSERT_TRUE(auto_update_offered(app_, "1.4.0"));
  const std::string booking = test::slurp(config_dir() / schedule_file_name);
  const std::string text = "auto-update.";
  const auto steps = quelby::testing::count_file_steps(text, [&] {
    ASSERT_TRUE(cancel_scheduled_update(app_).has_value());
  });
  ASSERT_GE(steps.size(), 4u);
  for (const auto& fault : quelby::testing::filling_disk_faults(steps.size(), text)) {
    SCOPED_TRACE(quelby::testing::step_trace(fault, steps));
    fs::remove(config_dir() / "auto-update.json");
    test::spit(config_dir() / schedule_file_name, booking);
    ASSERT_TRUE(load_update_schedule().has_value());
    std::expected<void, std::string> cancelled;
    {
      quelby::testing::FileFaultScope armed(fault);
      cancelled = cancel_scheduled_update(app_);
      ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    }
    ASSERT_FALSE(cancelled);
    EXPECT_THAT(cancelled.error(), HasSubstr(platform::os_error_from_errno(fault.error).text()));
    EXPECT_EQ(test::slurp(config_dir() / schedule_file_name), booking);
    EXPECT_FALSE(load_auto_update(config_dir()).skipped_version.has_value());
  }
  ASSERT_TRUE(cancel_scheduled_update(app_).has_value());
  EXPECT_FALSE(load_update_schedule().has_value());
  EXPECT_FALSE(auto_update_offered(app_, "1.4.0"));
  EXPECT_FALSE(load_update_schedule().has_value());
}

// A rolled-back automatic booking is given up with its version declined; a decline the disk cannot
// store keeps the booking and sends no failure, and the next check gives it up for good.
TEST_F(BookingTest, AGivingUpWhoseDeclineCannotBeStoredKeepsTheBooking) {
  ASSERT_TRUE(auto_update_offered(app_, "1.4.1"));
  answer({{"request", midnight}, {"outcome", "failed"}, {"state", "rolled_back"}, {"reason", "unhealthy"},
          {"installed_version", "1.3.0"}, {"opening_end", 0}});
  const std::string booking = test::slurp(config_dir() / schedule_file_name);
  {
    quelby::testing::FileFaultScope full({.nth = 1, .text = "auto-update.", .error = ENOSPC, .sticky = true});
    run_scheduled_update(app_);
    EXPECT_GE(quelby::testing::file_faults_fired(), 1);
  }
  EXPECT_EQ(test::slurp(config_dir() / schedule_file_name), booking);
  EXPECT_TRUE(app_.payloads(update_scheduled_failed_event).empty());
  EXPECT_FALSE(load_auto_update(config_dir()).skipped_version.has_value());
  run_scheduled_update(app_);
  EXPECT_FALSE(load_update_schedule().has_value());
  EXPECT_EQ(load_auto_update(config_dir()).skipped_version, "1.4.1");
  EXPECT_EQ(app_.payloads(update_scheduled_failed_event).size(), 1u);
}

}  // namespace
}  // namespace quelby::update
