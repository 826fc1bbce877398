/*
 * Tests the signal upload from the store to the wire: a scripted HTTP server or pipe daemon
 * answers, the real routes carry the requests, and a manual clock supplies the waits.
 * ObservedRoutes logs an attempt before it leaves, so tests can compare times and bodies with what
 * stays in the process-wide store. Simple cases run one attempt or the loop on the test's own
 * thread; the opening and closing cases let the store start its upload thread. Direct access to
 * the shared store takes signal_store_mutex, and a clock must outlive the thread that sleeps on
 * it.
 */
#include "host/clients/signal_routes.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/process_stores.hpp"

namespace quelby::foundation {
namespace {

using std::chrono::seconds;
using Kind = UploadOutcome::Kind;

// The fake coordinator's scripted answer type, whatever its name.
template <class>
struct HandlerResult;
// Picks the return type out of the server's handler signature. It matches a std::function with
// exactly one parameter; for another shape the primary template stays undefined and the alias
// below fails to compile.
template <class R, class A>
struct HandlerResult<std::function<R(A)>> {
  using type = R;
};
using Answer = HandlerResult<testing::HttpServer::Handler>::type;

// The number goes into the code, so different n give different groups, while a repeated n adds to
// the same group. Both timestamps start equal; a test that needs a span sets last_ts itself.
Signal group_signal(int n, double first_ts, std::uint64_t count = 1) {
  Signal signal;
  signal.code = "host_app.test.n" + std::to_string(n);
  signal.severity = SignalSeverity::error;
  signal.count = count;
  signal.first_ts = first_ts;
  signal.last_ts = first_ts;
  return signal;
}

// With 120 groups, n119 is the oldest at 9881 and n0 the newest at 10000. The lock is held for the
// whole loop, so callers must not hold it already.
void store_groups(int count) {
  std::lock_guard lock(signal_store_mutex());
  // Keys ascend with n while the times descend, so the oldest-first order is not the key order.
  for (int n = 0; n < count; ++n) add_signal_to_store(signal_store(), group_signal(n, 10'000.0 - n));
}

std::size_t store_size() {
  std::lock_guard lock(signal_store_mutex());
  return signal_store().groups.size();
}

using clients::DefaultSignalRoutes;

// The real routes, with a fixed key, a hook before each request, and the virtual time of every
// attempt; stops the loop after `attempts` requests.
class ObservedRoutes final : public SignalRoutes {
 public:
  // The clock is kept by reference and read at each request, so it must outlive these routes and
  // the thread that posts through them.
  ObservedRoutes(std::string base, std::optional<std::string> key, platform::Clock& clock)
      : inner_(std::move(base)), key_(std::move(key)), clock_(clock) {}

  std::optional<std::string> api_key() override { return key_; }
  std::expected<CoordinatorAnswer, std::string> post_coordinator(const std::string& key,
                                                                 const std::string& body) override {
    // Recording comes before the send, so an attempt is logged even when the server is stopped or
    // never answers.
    before(body);
    return inner_.post_coordinator(key, body);
  }
  std::expected<DaemonAnswer, std::string> post_daemon(const std::string& body) override {
    before(body);
    return inner_.post_daemon(body);
  }

  // Runs after the upload body was built and before it is sent, which lets a test change the store
  // while an upload is under way. It runs on the posting thread.
  std::function<void()> during;
  // Counts requests on both routes together. Left at 0, the first request already asks for a stop,
  // which matters only where the token is handed to the loop; a looping test must set it first.
  std::size_t stop_after = 0;
  std::stop_source stop;
  std::vector<platform::Clock::SteadyTime> times;
  std::vector<nlohmann::json> bodies;

 private:
  // A stop asked for here doesn't cancel the current request: with stop_after at 3, the third
  // request is still posted and its answer handled before the loop ends. Parsing throws if the
  // body isn't JSON, so a malformed upload can't pass unnoticed.
  void before(const std::string& body) {
    times.push_back(clock_.now_steady());
    bodies.push_back(nlohmann::json::parse(body));
    if (during) during();
    if (times.size() >= stop_after) stop.request_stop();
  }
  DefaultSignalRoutes inner_;
  std::optional<std::string> key_;
  platform::Clock& clock_;
};

// Gives the wait before each request, the first measured from start and the later ones from the
// request before. Times at 2, 62 and 182 seconds after start give 2, 60 and 120. Fractions of a
// second are cut off.
std::vector<seconds> gaps(const std::vector<platform::Clock::SteadyTime>& times, platform::Clock::SteadyTime start) {
  std::vector<seconds> out;
  for (auto t : times) {
    out.push_back(std::chrono::duration_cast<seconds>(t - start));
    start = t;
  }
  return out;
}

// Members are destroyed in reverse order: the process stores go first, while the server and the
// clock still exist, and the machine root of the base class goes last.
class SignalUploadTest : public testing::MachineRootTest {
 protected:
  platform::ManualClock clock_;
  platform::ScriptedRandom no_jitter_{{0}};
  testing::HttpServer coordinator_;

 private:
  testing::ScopedProcessStores stores_;
};

// An upload carries at most 50 groups, so 120 need three: n119 to n70, n69 to n20, then n19 to n0.
// Each wait is two seconds because groups are still left after the first two uploads.
TEST_F(SignalUploadTest, HundredTwentyGroupsGoOutAsFiftyFiftyTwentyOldestFirst) {
  store_groups(120);
  coordinator_.set_default("POST", "/v1/signals", Answer::json(202, "{}"));
  ObservedRoutes routes(coordinator_.base_url(), "host_abc.def", clock_);
  routes.stop_after = 3;
  auto start = clock_.now_steady();
  // The loop runs on this thread and returns once the third request has asked for the stop. Nobody
  // advances the clock here, so its default mode must let sleeps pass in virtual time by
  // themselves.
  send_signals(seconds(2), routes, clock_, no_jitter_, routes.stop.get_token());

  EXPECT_EQ(gaps(routes.times, start), (std::vector<seconds>{seconds(2), seconds(2), seconds(2)}));
  ASSERT_EQ(routes.bodies.size(), 3u);
  EXPECT_EQ(routes.bodies[0]["signals"].size(), 50u);
  EXPECT_EQ(routes.bodies[1]["signals"].size(), 50u);
  EXPECT_EQ(routes.bodies[2]["signals"].size(), 20u);
  EXPECT_EQ(routes.bodies[0]["signals"][0]["code"], "host_app.test.n119");
  // Index 19 is the last of the final 20, which makes n0, the newest group, the very last one
  // sent.
  EXPECT_EQ(routes.bodies[2]["signals"][19]["code"], "host_app.test.n0");
  EXPECT_EQ(store_size(), 0u);

  auto requests = coordinator_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("X-Host-Key"), "host_abc.def");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  UploadLoopState state;
  platform::ScriptedRandom most_jitter(platform::ScriptedRandom::from_units({0.999}));
  // With nothing left to send the pause is much longer than two seconds; a jitter draw close to
  // its upper end brings it to 75.
  EXPECT_EQ(next_upload_delay({Kind::sent, false}, state, most_jitter), seconds(75));
}

TEST_F(SignalUploadTest, FailuresBackOffAndAnAcceptedUploadResetsTheCount) {
  store_groups(1);
  // Answers are used up in order: three 503s, a 200, a 500. The sixth request finds the queue
  // empty, but its answer no longer matters because the loop stops after it.
  for (int i = 0; i < 3; ++i) coordinator_.enqueue("POST", "/v1/signals", Answer::status_only(503));
  coordinator_.enqueue("POST", "/v1/signals", Answer::status_only(200));
  coordinator_.enqueue("POST", "/v1/signals", Answer::status_only(500));
  ObservedRoutes routes(coordinator_.base_url(), "host_abc.def", clock_);
  // An occurrence arrives with every request, so the store never runs dry.
  routes.during = [] { record_signal(SignalComponent::host_app, "host_app.test.n0", SignalSeverity::error); };
  routes.stop_after = 6;
  auto start = clock_.now_steady();
  send_signals(seconds(2), routes, clock_, no_jitter_, routes.stop.get_token());
  // Three failures wait 60, 120 and 240 seconds. The fourth request is accepted, and the
  // occurrence added during it is still in the store, so the next follows after two seconds. The
  // 500 then waits 60 again, not 480, which shows that the count was reset.
  EXPECT_EQ(gaps(routes.times, start),
            (std::vector<seconds>{seconds(2), seconds(60), seconds(120), seconds(240), seconds(2), seconds(60)}));

  UploadLoopState state;
  std::vector<seconds> waits;
  // The wait doubles from 60 up to 960; the next doubling would be 1920 and is held at 1800 from
  // then on.
  for (int i = 0; i < 8; ++i) waits.push_back(next_upload_delay({Kind::failed}, state, no_jitter_));
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(60), seconds(120), seconds(240), seconds(480), seconds(960),
                                         seconds(1800), seconds(1800), seconds(1800)}));
  // An unhandled answer waits the basic 60 seconds and leaves the failure count at 8, so it
  // neither lengthens the back-off nor clears it.
  EXPECT_EQ(next_upload_delay({Kind::unhandled}, state, no_jitter_), seconds(60));
  EXPECT_EQ(state.consecutive_failures, 8u);
  // A delay named by the receiver is used as it is, even though eight failures in a row would
  // otherwise mean 1800.
  EXPECT_EQ(next_upload_delay({Kind::retry_after, false, seconds(30)}, state, no_jitter_), seconds(30));
  EXPECT_EQ(next_upload_delay({Kind::sent, true}, state, no_jitter_), seconds(2));
  EXPECT_EQ(state.consecutive_failures, 0u);
}

// A whole number, with an optional plus sign and blanks around it, is accepted and held between 1
// and 3600 seconds: 0 gives 1 and 7200 gives 3600. A date, a negative number, a bare sign, a
// number too large to hold or a missing header falls back to 60.
TEST_F(SignalUploadTest, RetryAfterIsReadInItsPlainFormOnly) {
  struct Case {
    std::optional<std::string> header;
    seconds wait;
  } cases[] = {
      {"0", seconds(1)},          {"+30", seconds(30)},
      {" 30 ", seconds(30)},      {"7200", seconds(3600)},
      {"Wed, 21 Oct 2026 07:28:00 GMT", seconds(60)},
      {"-5", seconds(60)},        {"99999999999999999999999", seconds(60)},
      {"+", seconds(60)},         {std::nullopt, seconds(60)},
  };
  DefaultSignalRoutes routes(coordinator_.base_url());
  for (const auto& c : cases) {
    auto answer = Answer::status_only(429);
    if (c.header) answer.with_header("Retry-After", *c.header);
    coordinator_.enqueue("POST", "/v1/signals", answer);
    // Goes through the real route and server, so the header is checked as it arrives over HTTP.
    // The upload itself is empty because just the answer counts here.
    auto result = read_coordinator_answer(routes.post_coordinator("host_a.b", R"({"signals":[]})"));
    EXPECT_EQ(result.verdict, RouteVerdict::retry_after) << c.header.value_or("<none>");
    EXPECT_EQ(result.delay, c.wait) << c.header.value_or("<none>");
  }
  // These two call the parser directly: a control character after the digit spoils the value and
  // gives the 60-second fallback, while a leading tab is skipped like a space.
  EXPECT_EQ(retry_after_seconds(std::string("3\x01")), seconds(60));
  EXPECT_EQ(retry_after_seconds(std::string("\t12")), seconds(12));
}

// 413 and 422 count as sent although the coordinator refused the upload: the group leaves the
// store and isn't offered again. 401 and 503 keep it for a later attempt.
TEST_F(SignalUploadTest, CoordinatorStatusesDecideWhatLeavesTheStore) {
  struct Case {
    int status;
    Kind kind;
    std::size_t left;
  } cases[] = {{200, Kind::sent, 0}, {413, Kind::sent, 0}, {422, Kind::sent, 0}, {401, Kind::failed, 1}, {503, Kind::failed, 1}};
  ObservedRoutes routes(coordinator_.base_url(), "host_abc.def", clock_);
  for (const auto& c : cases) {
    store_groups(1);
    coordinator_.enqueue("POST", "/v1/signals", Answer::status_only(c.status));
    auto outcome = run_upload_attempt(routes, "1.0.0", "windows-x86_64");
    EXPECT_EQ(outcome.kind, c.kind) << c.status;
    EXPECT_EQ(store_size(), c.left) << c.status;
    // Taken after store_size, which locks the same mutex, and released at the end of the round,
    // before store_groups locks it again. Clearing keeps a group left by one case from adding its
    // count to the next.
    std::lock_guard lock(signal_store_mutex());
    signal_store().groups.clear();
  }
  // With the server stopped there is no status at all; the route returns its error text, and the
  // attempt counts as failed just like a 503.
  coordinator_.stop();
  store_groups(1);
  EXPECT_EQ(run_upload_attempt(routes, "1.0.0", "windows-x86_64").kind, Kind::failed);
  std::lock_guard lock(signal_store_mutex());
  signal_store().groups.clear();
}

// The daemon wraps the coordinator's status, and a forwarded status is judged like a direct one:
// 202 and 422 empty the store, 503 and the impossible -1 are failures. "rejected" must be the
// boolean true; the string "true" is unhandled, as are forwarded:false, a body that isn't JSON and
// a 404. For 429 a missing retry_after gives 60 seconds, 0 gives 1 and 90000 gives 3600.
TEST_F(SignalUploadTest, DaemonAnswersAreForwardedRejectedOrUnhandled) {
  auto daemon = testing::PipeDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  struct Case {
    std::string answer;
    Kind kind;
    // Set for retry_after outcomes alone. A plain failure reports zero, since its back-off is
    // worked out later by next_upload_delay.
    seconds delay;
    std::size_t left;
  } cases[] = {
      {testing::http_answer(200, R"({"forwarded":true,"status":202})"), Kind::sent, seconds(0), 0},
      {testing::http_answer(200, R"({"forwarded":true,"status":422})"), Kind::sent, seconds(0), 0},
      {testing::http_answer(400, R"({"rejected":true})"), Kind::sent, seconds(0), 0},
      {testing::http_answer(400, R"({"rejected":"true"})"), Kind::unhandled, seconds(0), 1},
      {testing::http_answer(200, R"({"forwarded":true,"status":429})"), Kind::retry_after, seconds(60), 1},
      {testing::http_answer(200, R"({"forwarded":true,"status":429,"retry_after":0})"), Kind::retry_after, seconds(1), 1},
      {testing::http_answer(200, R"({"forwarded":true,"status":429,"retry_after":90000})"), Kind::retry_after, seconds(3600), 1},
      {testing::http_answer(200, R"({"forwarded":true,"status":503})"), Kind::failed, seconds(0), 1},
      {testing::http_answer(200, R"({"forwarded":true,"status":-1})"), Kind::failed, seconds(0), 1},
      {testing::http_answer(200, R"({"forwarded":false})"), Kind::unhandled, seconds(0), 1},
      {testing::http_answer(200, "not json"), Kind::unhandled, seconds(0), 1},
      {testing::http_answer(404, "{}", "Not Found"), Kind::unhandled, seconds(0), 1},
  };
  // Without a key the attempt goes to the daemon, so the coordinator address given here is never
  // contacted.
  ObservedRoutes routes("http://127.0.0.1:1", std::nullopt, clock_);
  for (const auto& c : cases) {
    store_groups(1);
    (*daemon)->set_answer(c.answer);
    auto outcome = run_upload_attempt(routes, "1.0.0", "windows-x86_64");
    EXPECT_EQ(outcome.kind, c.kind) << c.answer;
    EXPECT_EQ(outcome.delay, c.delay) << c.answer;
    EXPECT_EQ(store_size(), c.left) << c.answer;
    std::lock_guard lock(signal_store_mutex());
    signal_store().groups.clear();
  }
  auto requests = (*daemon)->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/signals");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["signals"].size(), 1u);

  (*daemon)->stop();
  // A daemon that can't be reached is a failure, which backs off further each time, and not an
  // unhandled answer, which always waits the basic time.
  store_groups(1);
  EXPECT_EQ(run_upload_attempt(routes, "1.0.0", "windows-x86_64").kind, Kind::failed);
}

// An accepted upload takes away the count it carried, not the whole group. The body is built with
// count 5, the hook raises the group to 8 while the request is on its way, and the acknowledgement
// leaves 8 - 5 = 3.
TEST_F(SignalUploadTest, GroupThatGrowsDuringTheUploadKeepsTheDifference) {
  {
    std::lock_guard lock(signal_store_mutex());
    add_signal_to_store(signal_store(), group_signal(1, 100, 5));
  }
  coordinator_.set_default("POST", "/v1/signals", Answer::status_only(200));
  ObservedRoutes routes(coordinator_.base_url(), "host_abc.def", clock_);
  routes.during = [] {
    // The hook takes the store's lock itself, so the upload must have released it before it posts.
    std::lock_guard lock(signal_store_mutex());
    Signal more = group_signal(1, 100, 3);
    more.last_ts = 250;
    add_signal_to_store(signal_store(), more);
  };
  routes.stop_after = 1;
  auto outcome = run_upload_attempt(routes, "1.0.0", "windows-x86_64");
  // The second member is true because the remainder still waits in the store; the loop would go on
  // after two seconds.
  EXPECT_EQ(outcome, (UploadOutcome{Kind::sent, true, seconds(0)}));
  std::lock_guard lock(signal_store_mutex());
  const Signal& group = signal_store().groups.begin()->second;
  EXPECT_EQ(group.count, 3u);
  // The start moves from 100 to 250: the occurrences up to 100 have been reported, so the
  // remainder must not claim their time again.
  EXPECT_EQ(group.first_ts, 250);
  EXPECT_EQ(group.last_ts, 250);
}

TEST_F(SignalUploadTest, FatalGroupAtOpeningGoesOutTwoSecondsLater) {
  auto home = *data_home_dir();
  std::filesystem::create_directories(home);
  // The panic file has to be there before the store opens, since the opening turns it into a
  // signal. The stream is a temporary, so the file is written out and closed at the end of this
  // statement; the directory must exist because a stream doesn't create it.
  std::ofstream(panic_file_path(home, SignalComponent::host_app)) << R"({"file":null,"line":0,"count":1})";
  coordinator_.set_default("POST", "/v1/signals", Answer::status_only(200));
  platform::ManualClock clock(platform::ManualClock::Mode::wait_for_advance);
  const platform::ScopedClockOverride use_clock(clock);
  // Declared after the clock: the upload thread it starts is stopped and waited for before the
  // clock goes, and before the fixture removes the machine root the thread writes into.
  const testing::ScopedProcessStores stores;
  SignalStoreOptions options;
  options.routes = std::make_shared<ObservedRoutes>(coordinator_.base_url(), "host_abc.def", clock);
  // options.routes points to the base class, hence the cast. The limit is a plain field read on
  // the upload thread, so it is set before the opening starts that thread.
  static_cast<ObservedRoutes&>(*options.routes).stop_after = 1000;
  open_signal_store(SignalComponent::host_app, "3.1.4", options);
  EXPECT_EQ(signal_store_first_delay(), seconds(2));

  // The clock is moved once the upload thread sleeps on it. After one second there must be no
  // request; the second step completes the two-second first delay and lets the upload go.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(60)));
  clock.advance(seconds(1));
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(60)));
  EXPECT_EQ(coordinator_.request_count(), 0u);
  clock.advance(seconds(1));
  ASSERT_TRUE(coordinator_.wait_for_requests(1, std::chrono::seconds(60)));
  auto body = nlohmann::json::parse(coordinator_.requests().at(0).body);
  EXPECT_EQ(body["signals"][0]["code"], "host_app.process.panic");
  EXPECT_EQ(body["signals"][0]["severity"], "fatal");
  // The panic file names no version; the one given at the opening is filled in.
  EXPECT_EQ(body["signals"][0]["version"], "3.1.4");
  EXPECT_EQ(body["signals"][0]["attrs"]["reason"], "dependency");
}

// The close stops the upload thread and waits for its end, so nothing it uses (the clock, the
// routes, the machine root) is needed after; the next open starts a thread again.
TEST_F(SignalUploadTest, AClosedStoresUploadThreadEndsAndTheNextOpenStartsAnother) {
  coordinator_.set_default("POST", "/v1/signals", Answer::status_only(200));
  platform::ManualClock clock(platform::ManualClock::Mode::wait_for_advance);
  const platform::ScopedClockOverride use_clock(clock);
  const testing::ScopedProcessStores stores;
  auto routes = std::make_shared<ObservedRoutes>(coordinator_.base_url(), "host_abc.def", clock);
  // High enough that the request hook never asks for a stop; ending the thread is left to the
  // close.
  routes->stop_after = 1000;
  for (int open = 1; open <= 2; ++open) {
    SignalStoreOptions options;
    options.routes = routes;
    open_signal_store(SignalComponent::host_app, "3.1.4", options);
    // Makes sure the thread has started and reached its first wait, so the close has a sleeping
    // thread to wake. The clock is never advanced, which is why no request may arrive in either
    // round.
    ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(60))) << "open " << open;
    record_signal(SignalComponent::host_app, "host_app.update.check_failed", SignalSeverity::error);
    EXPECT_TRUE(close_signal_store()) << "open " << open;
    EXPECT_EQ(clock.sleepers(), 0u) << "the upload thread still sleeps after the close";
  }
  EXPECT_EQ(coordinator_.request_count(), 0u);
  auto spool = read_spool(read_signal_file(signals_file_path(*data_home_dir(), SignalComponent::host_app)).value());
  ASSERT_TRUE(spool) << spool.error();
  ASSERT_EQ(spool->groups.size(), 1u);
  // Each round records one occurrence of the same code. The first close saves it, and the second
  // round adds to it, giving one group with count 2 and not two groups.
  EXPECT_EQ(spool->groups[0].count, 2u);
}

// The real routes, telling whether a request has come back.
class InFlightRoutes final : public SignalRoutes {
 public:
  explicit InFlightRoutes(std::string base) : inner_(std::move(base)) {}
  std::optional<std::string> api_key() override { return "host_abc.def"; }
  std::expected<CoordinatorAnswer, std::string> post_coordinator(const std::string& key,
                                                                 const std::string& body) override {
    auto answer = inner_.post_coordinator(key, body);
    returned = true;
    return answer;
  }
  std::expected<DaemonAnswer, std::string> post_daemon(const std::string& body) override {
    auto answer = inner_.post_daemon(body);
    returned = true;
    return answer;
  }
  // Set on the upload thread after the real request has returned and read on the test's thread,
  // hence atomic. It becomes true for an error as well as for an answer.
  std::atomic<bool> returned{false};

 private:
  DefaultSignalRoutes inner_;
};

// A close while an upload is on its way to a coordinator that answers late or never waits no
// longer than its limit: it returns with the request still unanswered and the signals the upload
// carries in the file. An answer after the close takes what it sent out of the file, so the next
// start does not send it again; none leaves the file as the close wrote it (sent again then).
TEST_F(SignalUploadTest, ACloseDuringAnUnansweredUploadWaitsItsLimitAndKeepsTheSignals) {
  struct Case {
    const char* what;
    Answer answer;
  };
  const Case cases[] = {
      {"answered after the close", Answer::status_only(200).with_delay(std::chrono::milliseconds(1500))},
      {"never answered", Answer::silent()},
  };
  const auto signals_path = signals_file_path(*data_home_dir(), SignalComponent::host_app);
  // Occurrences the file should hold after the close. The answered case sets it back to 0 because
  // its upload was acknowledged. The unanswered case leaves its occurrence in the file, so a case
  // added after it would start with a count of 1.
  std::uint64_t kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto coordinator = std::make_unique<testing::HttpServer>();
    coordinator->set_default("POST", "/v1/signals", c.answer);
    platform::ManualClock clock(platform::ManualClock::Mode::wait_for_advance);
    const platform::ScopedClockOverride use_clock(clock);
    auto routes = std::make_shared<InFlightRoutes>(coordinator->base_url());
    InFlightRoutes& seen = *routes;
    // Watches the routes without owning them. After the close has dropped the store's
    // configuration the upload thread is the last owner, so expiry shows that the thread has
    // ended.
    const std::weak_ptr<SignalRoutes> held_by_the_thread = routes;
    SignalStoreOptions options;
    // Moved, here and into the opening below: a shared pointer left in this scope would keep the
    // routes alive and the expiry check would never succeed.
    options.routes = std::move(routes);
    open_signal_store(SignalComponent::host_app, "3.1.4", std::move(options));
    record_signal(SignalComponent::host_app, "host_app.update.check_failed", SignalSeverity::error);
    ++kept;
    // Ticks go by until the upload is on its way (a tick given while the thread still wakes from
    // the last one only moves the time on).
    for (;;) {
      ASSERT_TRUE(testing::eventually([&] { return coordinator->request_count() > 0 || clock.sleepers() == 1; }));
      if (coordinator->request_count() > 0) break;
      clock.advance(upload_tick);
    }

    // True although the upload is still out: the signals were written to the file, and the thread
    // is left to finish by itself.
    ASSERT_TRUE(close_signal_store(std::chrono::milliseconds(200)));
    EXPECT_FALSE(seen.returned) << "the close waited for the answer";
    EXPECT_EQ(signal_store_config(), nullptr);
    auto spool = read_spool(read_signal_file(signals_path).value_or(""));
    ASSERT_TRUE(spool) << spool.error();
    ASSERT_EQ(spool->groups.size(), 1u);
    EXPECT_EQ(spool->groups[0].count, kept);

    // The upload comes back (the server answers, or goes) and the thread ends on its own.
    if (!c.answer.delay.count()) coordinator.reset();
    ASSERT_TRUE(testing::eventually([&] { return seen.returned.load(); }));
    ASSERT_TRUE(testing::eventually([&] { return held_by_the_thread.expired(); })) << "the upload thread never ended";
    // A zero delay marks the silent case. Its file must still match, byte for byte, what the close
    // wrote, so the failed upload may not touch it.
    if (!c.answer.delay.count()) {
      EXPECT_EQ(read_signal_file(signals_path), write_spool(*spool)) << "changed after the close";
      continue;
    }
    auto answered = read_spool(read_signal_file(signals_path).value_or(""));
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_TRUE(answered->groups.empty()) << "what the upload sent is sent again at the next start";
    // The late answer edits the file alone; it must not bring the closed store back.
    EXPECT_EQ(signal_store_config(), nullptr);
    kept = 0;
  }
}

// Overflow counts take places in the same limit of 50: two of them leave room for 48 groups, n59
// down to n12. The store is a local object, so neither the lock nor the fixture is needed.
TEST(SignalBatch, OverflowSignalsGoFirstThenTheOldestGroups) {
  SignalStore store;
  for (int n = 0; n < 60; ++n) add_signal_to_store(store, group_signal(n, 1000.0 - n));
  store.overflow[SignalComponent::host_app] = 7;
  store.overflow[SignalComponent::cell_supervisor] = 999'999;
  auto batch = build_upload_batch(store, "bad version!", "windows-x86_64", 5000);
  ASSERT_EQ(batch.signals.size(), 50u);
  EXPECT_EQ(batch.signals[0].code, "host_app.signals.overflow");
  EXPECT_EQ(batch.signals[0].severity, SignalSeverity::warning);
  EXPECT_EQ(batch.signals[0].count, 7u);
  // A version that isn't well formed is left out, and the signal is sent without it.
  EXPECT_FALSE(batch.signals[0].version);
  EXPECT_EQ(batch.signals[0].platform, "windows-x86_64");
  EXPECT_EQ(batch.signals[1].code, "cell_supervisor.signals.overflow");
  EXPECT_EQ(batch.signals[1].count, 999'999u);
  EXPECT_EQ(batch.signals[2].code, "host_app.test.n59");
  EXPECT_EQ(batch.signals[49].code, "host_app.test.n12");
  EXPECT_EQ(store.groups.size(), 60u);  // building changes nothing

  store.overflow[SignalComponent::cell_supervisor] = 1'000'000;  // grew while on its way
  // The acknowledgement subtracts what the batch carried. The first overflow drops from 7 to 0 and
  // its entry disappears; the second had grown by one, so 1,000,000 - 999,999 = 1 stays. Of the 60
  // groups, the 48 sent are removed.
  EXPECT_TRUE(acknowledge_batch(store, batch.acks));
  EXPECT_FALSE(store.overflow.contains(SignalComponent::host_app));
  EXPECT_EQ(store.overflow.at(SignalComponent::cell_supervisor), 1u);
  EXPECT_EQ(store.groups.size(), 12u);
}

// A key needs the host_ prefix and a dot. One containing a line break is refused too: the key is
// sent as a header value, where a break would end the line. The raw string holds JSON escapes,
// which become real line breaks when the file is parsed.
TEST_F(SignalUploadTest, ApiKeyCountsOnlyWithItsPrefixAndADot) {
  auto home = *data_home_dir();
  std::filesystem::create_directories(home);
  struct Case {
    std::string config;
    std::optional<std::string> key;
  } cases[] = {
      {R"({"api_key":"host_abc.def"})", "host_abc.def"},
      {R"({"api_key":"host_abcdef"})", std::nullopt},
      {R"({"api_key":"pkey_abc.def"})", std::nullopt},
      {R"({"api_key":"host_a.b\r\nX-Other: 1"})", std::nullopt},
      {R"({"api_key":7})", std::nullopt},
      {R"(["host_abc.def"])", std::nullopt},
  };
  for (const auto& c : cases) {
    // Replaces the file's content in each round; the temporary stream closes it before the key is
    // read. A new result per round also shows that the key isn't remembered from an earlier read.
    std::ofstream(home / "host_daemon.json") << c.config;
    EXPECT_EQ(configured_api_key(), c.key) << c.config;
  }
  std::filesystem::remove(home / "host_daemon.json");
  // A missing file means no key and is not an error, the same result as for a number or an array
  // in place of the expected object member.
  EXPECT_EQ(configured_api_key(), std::nullopt);
}

}  // namespace
}  // namespace quelby::foundation
