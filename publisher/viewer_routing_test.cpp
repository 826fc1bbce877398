/*
 * Checks how ViewerRouter decides, for each viewer message, whether it reaches the desktop source,
 * a service or nobody. Bench fills ViewerServices with functions that write into vectors, so a
 * test routes JSON messages, moves the clock and then compares what was recorded. The control
 * lease is shared by the bench and the router, which lets a test ask who owns it. Time stands
 * still unless a test moves it: adding to the clock runs no timers, while advance_to runs those
 * that fall due. Where only the effects of one message matter, the vectors are cleared first.
 */
#include "publisher/viewer_routing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace quelby::publisher {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A router over services that record what reaches them, on a manual clock.
struct Bench {
  // The router reads this through the now service and timers take their due time from it, so both
  // follow a change made by a test.
  ControlLease::Clock::time_point clock{};
  std::vector<std::string> source, log;
  std::vector<std::string> observed;  // what the drag watch of file transfers saw
  std::vector<std::pair<std::string, std::string>> sent;  // identity, payload
  bool clipboard_ready = true, files_on = true;
  int shape_resends = 0;
  std::shared_ptr<ControlLease> lease = std::make_shared<ControlLease>();
  std::unique_ptr<ViewerRouter> router;

  // The services capture this, so a Bench must stay where it was built. What is not set here,
  // held_input_silence among it, keeps the default of ViewerServices.
  explicit Bench(bool input_enabled = true) {
    ViewerServices s;
    s.input_enabled = input_enabled;
    s.lease = lease;
    s.caps = std::make_shared<ViewerCaps>();
    s.now = [this] { return clock; };
    s.source_data = [this](const std::string& p) { source.push_back(p); };
    s.resend_pointer_shape = [this] { ++shape_resends; };
    s.send = [this](const std::string& id, const std::string& p, bool) { sent.emplace_back(id, p); };
    s.semantic_handle = [this](const std::string& id, const std::string&) { log.push_back("semantic " + id); };
    s.clipboard_ready = [this] { return clipboard_ready; };
    s.clipboard_permitted = [](const std::string& id) { return id != "viewer-noclip"; };
    s.clipboard_handle = [this](const std::string& id, const std::string&) { log.push_back("clipboard " + id); };
    s.clipboard_stop_watch = [this](const std::string& id) { log.push_back("unwatch " + id); };
    s.clipboard_forget = [this](const std::string& id) { log.push_back("clipboard_forget " + id); };
    s.files_on = [this] { return files_on; };
    s.files_handle = [this](const std::string& id, const std::string&) { log.push_back("files " + id); };
    s.files_observe = [this](const std::string& id, const std::string& p) {
      observed.push_back(id + " " + json::parse(p).value("kind", ""));
    };
    s.controller_admit = [this](const std::string& id) { log.push_back("admit " + id); };
    s.controller_end = [this](const std::string& id) { log.push_back("end " + id); };
    // Answers with the state asked for, which is what the driving_status message to the viewer
    // then reports.
    s.driving_set = [this](const std::string& id, bool on) {
      log.push_back("driving " + id);
      return on;
    };
    // Only queues the function. The queue entry and the cancel function own the flag jointly, so
    // cancelling still writes to live memory when the entry has been run and erased, or when
    // timers, declared after router, is destroyed before it.
    s.after = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      auto cancelled = std::make_shared<bool>(false);
      timers.push_back({clock + delay, std::move(fn), cancelled});
      return std::function<void()>([cancelled] { *cancelled = true; });
    };
    router = std::make_unique<ViewerRouter>(std::move(s));
  }
  // Moves the manual clock on to `to`, running the timers that fall due on the way.
  void advance_to(ControlLease::Clock::time_point to) {
    // The earliest timer is looked up anew in every round, because a function that runs may queue
    // another one that also falls due by `to`. A timer due exactly at `to` still runs.
    for (;;) {
      auto due = std::min_element(timers.begin(), timers.end(), [](const Timer& a, const Timer& b) { return a.at < b.at; });
      if (due == timers.end() || due->at > to) break;
      // Taken out of the vector before it runs: the function may queue timers, and growing the
      // vector would invalidate the iterator.
      Timer timer = std::move(*due);
      timers.erase(due);
      // A timer can be overdue when a test has added to the clock directly; max keeps the clock
      // from stepping back to its due time.
      clock = std::max(clock, timer.at);
      if (!*timer.cancelled) timer.fn();
    }
    clock = to;
  }
  long releases() const { return std::count(source.begin(), source.end(), std::string(release_all_message)); }
  struct Timer {
    ControlLease::Clock::time_point at;
    std::function<void()> fn;
    std::shared_ptr<bool> cancelled;
  };
  std::vector<Timer> timers;
  void route(const std::string& id, const json& message) { router->route(id, message.dump()); }
  // Reasons of the control_status messages to one viewer, oldest first. Indexing a missing type on
  // the non-const parsed object yields null, which compares unequal instead of throwing.
  std::vector<std::string> statuses(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& [to, p] : sent) {
      auto m = json::parse(p);
      if (to == id && m["type"] == "control_status") out.push_back(m["reason"]);
    }
    return out;
  }
};

const json routing_mouse_down = {{"kind", "mouse"}, {"action", "down"}, {"button", 0}};

TEST(ViewerRouting, LeaseRefusalThenTakeoverReleasesFirst) {
  Bench b;
  b.route("viewer-1", routing_mouse_down);
  b.route("viewer-2", routing_mouse_down);
  EXPECT_EQ(b.statuses("viewer-1"), std::vector<std::string>{"granted"});
  EXPECT_EQ(b.statuses("viewer-2"), std::vector<std::string>{"another_viewer"});
  // Adding to the clock runs no timers, so the release seen below comes from the takeover and not
  // from the silence check. At 29 s the first viewer still keeps the lease, at 30 s it has been
  // idle long enough to lose it.
  b.clock += 29s;
  b.route("viewer-2", routing_mouse_down);
  EXPECT_EQ(b.statuses("viewer-2").back(), "another_viewer");
  b.clock += 1s;
  b.source.clear();
  b.route("viewer-2", routing_mouse_down);
  EXPECT_EQ(b.statuses("viewer-2").back(), "granted");
  // The release has to come before the new press: the other way round it would let go of the
  // button the new controller has just pressed.
  ASSERT_EQ(b.source.size(), 2u);
  EXPECT_EQ(b.source[0], release_all_message);
  EXPECT_EQ(json::parse(b.source[1]), routing_mouse_down);
  EXPECT_NE(std::find(b.log.begin(), b.log.end(), "unwatch viewer-1"), b.log.end());
}

TEST(ViewerRouting, ReleaseFromHolderAndNonHolder) {
  Bench b;
  b.route("viewer-1", routing_mouse_down);
  b.source.clear();
  // A viewer without the lease is ignored without an answer: no release reaches the source and no
  // refusal goes back.
  b.route("viewer-2", {{"kind", "release_all"}});
  EXPECT_TRUE(b.source.empty());
  EXPECT_TRUE(b.statuses("viewer-2").empty());
  // The holder's request reaches the source as the release message, not as the control_release it
  // sent.
  b.route("viewer-1", {{"kind", "control_release"}});
  EXPECT_EQ(b.source, std::vector<std::string>{release_all_message});
  EXPECT_EQ(b.statuses("viewer-1").back(), "released");
  EXPECT_NE(std::find(b.log.begin(), b.log.end(), "end viewer-1"), b.log.end());
  // The lease is free again at once.
  b.route("viewer-2", routing_mouse_down);
  EXPECT_EQ(b.statuses("viewer-2").back(), "granted");
}

TEST(ViewerRouting, InputDisabledKeepsViewOnlyKinds) {
  Bench b(false);
  // With input off the press gets no status either: the single "granted" below comes from the
  // select.
  b.route("viewer-1", routing_mouse_down);
  EXPECT_TRUE(b.source.empty());
  b.route("viewer-1", {{"kind", "select"}, {"window", 5}});
  EXPECT_EQ(b.statuses("viewer-1"), std::vector<std::string>{"granted"});
  b.route("viewer-2", {{"kind", "select"}, {"window", 6}});
  EXPECT_EQ(b.statuses("viewer-2"), std::vector<std::string>{"another_viewer"});
  b.route("viewer-2", {{"kind", "list"}});
  // The holder's select and the list of viewer-2. A list needs no lease, and the refused select
  // did not get through.
  EXPECT_EQ(b.source.size(), 2u);
  // Semantic messages pass before the input switch and the lease.
  b.route("viewer-2", {{"kind", "semantic_subscribe"}});
  EXPECT_EQ(b.log.back(), "semantic viewer-2");
}

TEST(ViewerRouting, TableOfServiceKinds) {
  // A driving message whose "on" is not a boolean is admitted but does not get as far as
  // driving_set, so the admit is its last log line. A codec message goes to the source without an
  // admit.
  struct Case {
    json message;
    std::string expected_log;  // last service call, empty for none
    bool to_source;
  } cases[] = {
      {{{"kind", "clipboard_read"}}, "clipboard viewer-1", false},
      {{{"kind", "file_drop_begin"}}, "files viewer-1", false},
      {{{"kind", "remote_file_fetch"}}, "files viewer-1", false},
      {{{"kind", "driving"}, {"on", true}}, "driving viewer-1", false},
      {{{"kind", "driving"}, {"on", "yes"}}, "admit viewer-1", false},
      {{{"kind", "scroll"}, {"dy", 1}}, "admit viewer-1", true},
      {{{"kind", "codec"}, {"codec", "h264"}}, "", true},
  };
  // Each row gets its own bench, so neither the lease nor the log carries over from the row
  // before.
  for (const auto& c : cases) {
    Bench b;
    b.route("viewer-1", c.message);
    EXPECT_EQ(b.log.empty() ? "" : b.log.back(), c.expected_log) << c.message.dump();
    EXPECT_EQ(b.source.size(), c.to_source ? 1u : 0u) << c.message.dump();
  }
  Bench driving;
  driving.route("viewer-1", {{"kind", "driving"}, {"on", true}});
  ASSERT_FALSE(driving.sent.empty());
  EXPECT_EQ(json::parse(driving.sent.back().second), (json{{"type", "driving_status"}, {"on", true}}));
}

TEST(ViewerRouting, ClipboardGates) {
  Bench b;
  // Permission is checked before control: not even an admit is logged.
  b.route("viewer-noclip", {{"kind", "clipboard_read"}});
  EXPECT_TRUE(b.log.empty());
  b.route("viewer-1", routing_mouse_down);
  // A watch turned off needs no lease.
  b.route("viewer-2", {{"kind", "clipboard_watch"}, {"on", false}});
  EXPECT_EQ(b.log.back(), "unwatch viewer-2");
  // Setting the clipboard, unlike turning a watch off, needs the lease, which viewer-1 has held
  // since its press.
  b.route("viewer-2", {{"kind", "clipboard_set"}, {"text", "x"}});
  EXPECT_EQ(b.statuses("viewer-2"), std::vector<std::string>{"another_viewer"});
  b.clipboard_ready = false;
  b.files_on = false;
  b.log.clear();
  // With both services off neither handler is reached. One admit for two requests shows that one
  // kind is turned away before control is taken and the other after.
  b.route("viewer-1", {{"kind", "clipboard_read"}});
  b.route("viewer-1", {{"kind", "file_drop_begin"}});
  EXPECT_EQ(b.log, std::vector<std::string>{"admit viewer-1"});
}

TEST(ViewerRouting, CapsResendShapeOnceAndGoneDropsState) {
  Bench b;
  // Only the first of two equal messages changes what is known of the viewer, so the pointer shape
  // goes out once. The message ends at the router and does not reach the source.
  b.route("viewer-1", {{"kind", "caps"}, {"pointer", 1}, {"targets", 1}});
  b.route("viewer-1", {{"kind", "caps"}, {"pointer", 1}, {"targets", 1}});
  EXPECT_EQ(b.shape_resends, 1);
  EXPECT_TRUE(b.source.empty());
  b.route("viewer-1", routing_mouse_down);
  b.source.clear();
  b.log.clear();
  b.router->viewer_gone("viewer-1");
  // The whole log is compared, so the order counts: the clipboard forgets the viewer before its
  // control ends.
  EXPECT_EQ(b.log, (std::vector<std::string>{"clipboard_forget viewer-1", "end viewer-1"}));
  EXPECT_EQ(b.source, std::vector<std::string>{release_all_message});
}

TEST(ViewerRouting, WindowListAdvertisements) {
  // The two functions nest, each adding its own field to the window list. Text that does not parse
  // comes back unchanged.
  auto caps = json::parse(advertise_paste_text(advertise_caps(R"({"type":"windows","windows":[]})")));
  EXPECT_EQ(caps["caps"], 1);
  EXPECT_EQ(caps["paste_text"], true);
  EXPECT_EQ(advertise_caps("[1"), "[1");
}

}  // namespace
}  // namespace quelby::publisher

namespace quelby::publisher {
namespace {

// Window lists cost the source a round of work: each viewer gets one a second, whatever it asks.
TEST(ViewerRouting, WindowListsAreLimitedPerViewer) {
  Bench bench;
  // All 50 fall on the same instant, so one passes; with the first request of viewer-2 that makes
  // 2.
  for (int i = 0; i < 50; ++i) bench.route("viewer-1", {{"kind", "list"}});
  bench.route("viewer-2", {{"kind", "list"}});
  EXPECT_EQ(bench.source.size(), 2u);
  bench.clock += 500ms;
  bench.route("viewer-1", {{"kind", "list"}});
  EXPECT_EQ(bench.source.size(), 2u);
  // Now 1100 ms after the request that passed but 600 ms after the refused one: a refusal does not
  // restart the second.
  bench.clock += 600ms;
  bench.route("viewer-1", {{"kind", "list"}});
  EXPECT_EQ(bench.source.size(), 3u);
  // A viewer that comes back starts afresh.
  bench.router->viewer_gone("viewer-2");
  bench.source.clear();
  bench.route("viewer-2", {{"kind", "list"}});
  EXPECT_EQ(bench.source, std::vector<std::string>{R"({"kind":"list"})"});
}

// Lost input of the controller lets go of what it holds; another viewer's loss changes nothing.
TEST(ViewerRouting, LostInputOfTheControllerReleasesWhatItHolds) {
  Bench bench;
  bench.route("viewer-1", routing_mouse_down);
  bench.source.clear();
  bench.router->input_lost("viewer-2");
  EXPECT_TRUE(bench.source.empty());
  bench.router->input_lost("viewer-1");
  EXPECT_EQ(bench.source, std::vector<std::string>{release_all_message});
  // Messages of any sender lost: the controller's among them, perhaps.
  bench.router->input_lost("");
  // The release goes out again although no press came in between.
  EXPECT_EQ(bench.source, (std::vector<std::string>{release_all_message, release_all_message}));
}

// Another viewer's release changes nothing of what the controller holds for a drag out of the
// desktop; the controller's own release does.
TEST(ViewerRouting, OnlyTheControllersReleaseReachesTheDragWatch) {
  Bench bench;
  bench.route("viewer-1", routing_mouse_down);
  // Drops what the press may have shown to the watch, so that only releases are compared.
  bench.observed.clear();
  bench.route("viewer-2", {{"kind", "release_all"}});
  bench.route("viewer-2", {{"kind", "control_release"}});
  EXPECT_TRUE(bench.observed.empty());
  bench.route("viewer-1", {{"kind", "release_all"}});
  EXPECT_EQ(bench.observed, std::vector<std::string>{"viewer-1 release_all"});
}

// A controller that holds a key or button down and is then heard from no more (a relay may hold
// back everything after a press) has what it holds let go once the silence lasts as long as the
// lease's idle time. Anything heard from it in between keeps the hold: a person's held key
// repeats its press, a held button moves the pointer, a viewer asks for pictures. Another
// viewer's messages do not, and what was already let go is not let go again.
TEST(ViewerRouting, AControllerHeardFromNoMoreWhileItHoldsInputHasItLetGo) {
  struct Step {
    std::chrono::milliseconds at;
    std::string who;
    json message;
  };
  // The count takes in every release message at the source, whether silence or the viewer itself
  // caused it. An empty owner means that the control was given up.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::chrono::milliseconds end;
    long releases;
    std::string owner = "viewer-1";  // of the lease at the end
  };
  const json key_down = {{"kind", "key"}, {"action", "down"}, {"key", "Shift"}, {"code", "ShiftLeft"}};
  const json key_up = {{"kind", "key"}, {"action", "up"}, {"key", "Shift"}, {"code", "ShiftLeft"}};
  const json move = {{"kind", "mouse"}, {"action", "move"}, {"x", 0.5}, {"y", 0.5}};
  // The last step falls on `to` or short of it. Repeats every 33 ms from 500 ms end at 500 + 3621
  // * 33 = 119993 ms, so 30 s of silence are full at 149993 ms: no release by 149000 ms, one by
  // 150100 ms.
  auto every = [](std::chrono::milliseconds from, std::chrono::milliseconds to, std::chrono::milliseconds step,
                  const std::string& who, const json& message) {
    std::vector<Step> steps;
    for (auto at = from; at <= to; at += step) steps.push_back({at, who, message});
    return steps;
  };
  auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In the row with two releases, the key pressed at 0 is let go at 30 s and the button pressed at
  // 40 s is let go at 70 s, both before the end at 71 s.
  const std::vector<Case> cases = {
      {"a key held, then silence", {{0ms, "viewer-1", key_down}}, 29'999ms, 0},
      {"a key held, then silence long enough", {{0ms, "viewer-1", key_down}}, 30'000ms, 1},
      {"a button held, then silence", {{0ms, "viewer-1", routing_mouse_down}}, 31'000ms, 1},
      {"a key auto-repeating for two minutes", join({{0ms, "viewer-1", key_down}}, every(500ms, 120'000ms, 33ms, "viewer-1", key_down)),
       149'000ms, 0},
      {"a key auto-repeating, then silence", join({{0ms, "viewer-1", key_down}}, every(500ms, 120'000ms, 33ms, "viewer-1", key_down)),
       150'100ms, 1},
      {"a button held while the pointer moves", join({{0ms, "viewer-1", routing_mouse_down}}, every(10s, 120s, 10s, "viewer-1", move)),
       149'000ms, 0},
      {"a key held while the viewer asks for pictures",
       join({{0ms, "viewer-1", key_down}}, every(20s, 100s, 20s, "viewer-1", {{"kind", "keyframe"}})), 129'000ms, 0},
      {"only another viewer heard from", join({{0ms, "viewer-1", key_down}}, every(5s, 60s, 5s, "viewer-2", {{"kind", "list"}})),
       31'000ms, 1},
      {"a key pressed and released", {{0ms, "viewer-1", key_down}, {100ms, "viewer-1", key_up}}, 120'000ms, 0},
      {"a paste lets go of the held keys itself",
       {{0ms, "viewer-1", key_down}, {100ms, "viewer-1", {{"kind", "paste"}, {"text", "x"}}}}, 120'000ms, 0},
      {"held again after a release", {{0ms, "viewer-1", key_down}, {40s, "viewer-1", routing_mouse_down}}, 71'000ms, 2},
      {"released by the controller itself", {{0ms, "viewer-1", key_down}, {1s, "viewer-1", {{"kind", "release_all"}}}},
       120'000ms, 1, ""},
  };
  for (const auto& c : cases) {
    Bench bench;
    const auto start = bench.clock;
    for (const auto& step : c.steps) {
      // Timers due before the step run first. Setting the clock and routing at once would skip a
      // silence that ran out in between.
      bench.advance_to(start + step.at);
      bench.route(step.who, step.message);
    }
    bench.advance_to(start + c.end);
    EXPECT_EQ(bench.releases(), c.releases) << c.name;
    // What the controller holds is let go; the control stays with it.
    EXPECT_EQ(bench.lease->current_owner(), c.owner) << c.name;
  }
}

// Once the router is gone, no silence check of it runs.
TEST(ViewerRouting, NoSilenceCheckRunsAfterTheRouterIsGone) {
  Bench bench;
  bench.route("viewer-1", routing_mouse_down);
  ASSERT_FALSE(bench.timers.empty());
  // The functions are called directly, without a look at the cancelled flag: they have to do
  // nothing by themselves once the router is gone, since a timer may already be under way when it
  // is cancelled.
  auto timers = std::move(bench.timers);
  bench.router.reset();
  for (auto& timer : timers) timer.fn();
  EXPECT_EQ(bench.releases(), 0);
}

}  // namespace
}  // namespace quelby::publisher
