#include "publisher/clipboard_controller.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

#include "platform/deadline.hpp"
#include "publisher/helper_clipboard.hpp"
#include "publisher/test_viewer_for_tests.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"

namespace quelby::publisher {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The desktop's clipboard: reads can be held back to keep read slots busy.
class FakeClipboard final : public ClipboardBackend {
 public:
  ClipboardCaps caps_value{true, true, true, {"clipboard"}};
  std::mutex mu;
  std::condition_variable cv;
  std::string text = "host text";
  bool hold_reads = false;
  int reads_waiting = 0;
  int reads_ended = 0;
  bool closed = false;
  std::vector<std::string> sets;
  std::vector<bool> watch_calls;
  std::function<void()> on_change;

  ClipboardCaps caps() override { return caps_value; }
  void close() override {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  std::expected<std::string, ClipboardFailure> read(const std::string&, std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu);
    ++reads_waiting;
    cv.notify_all();
    bool released = cv.wait_until(lock, platform::deadline_after(limit), [&] { return !hold_reads; });
    --reads_waiting;
    ++reads_ended;
    cv.notify_all();
    if (!released) return std::unexpected(ClipboardFailure{"timeout", ""});
    return text;
  }
  std::expected<void, ClipboardFailure> set(const std::string& value, std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    sets.push_back(value);
    text = value;
    cv.notify_all();
    return {};
  }
  std::expected<void, ClipboardFailure> set_watch(bool on, std::function<void()> callback,
                                                  std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    watch_calls.push_back(on);
    on_change = on ? std::move(callback) : nullptr;
    cv.notify_all();
    return {};
  }
  template <typename P>
  bool wait(P predicate) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, quelby::testing::eventually_limit, predicate);
  }
};

struct ClipboardBench {
  testing::ManualTimers timers;
  ControlLease::Clock::time_point start = ControlLease::Clock::now();
  std::shared_ptr<FakeClipboard> backend = std::make_shared<FakeClipboard>();
  std::shared_ptr<ControlLease> lease = std::make_shared<ControlLease>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> sent;
  std::shared_ptr<ClipboardController> controller;

  // A read the fake holds ends at the call's limit as a timeout; the tests hold reads only to see
  // them busy, and a loaded machine must not end them first.
  explicit ClipboardBench(std::chrono::milliseconds call_limit =
                              quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit)) {
    ClipboardSink sink;
    sink.attributes = [](const std::string& identity) -> std::optional<std::map<std::string, std::string>> {
      if (identity == "viewer-plain") return std::map<std::string, std::string>{{"quelby.control", "v1"}};
      return std::map<std::string, std::string>{{"quelby.control", "v1"}, {"quelby.clipboard", "v1"}};
    };
    sink.send_to = [this](const std::string& identity, const std::string& bytes) -> std::expected<void, std::string> {
      std::lock_guard lock(mu);
      sent.emplace_back(identity, json::parse(bytes));
      cv.notify_all();
      return {};
    };
    ClipboardController::Options options;
    options.now = [this] { return start + std::chrono::milliseconds(timers.now_ms); };
    options.after = timers.factory();
    options.call_limit = call_limit;
    options.push_slot_wait = options.call_limit;
    controller = ClipboardController::create(backend, lease, std::move(sink), options);
  }
  ~ClipboardBench() { controller->close(); }
  void control(const std::string& identity) { lease->allow(identity, "mouse", start + std::chrono::milliseconds(timers.now_ms)); }
  void handle(const std::string& identity, const json& message) { controller->handle(identity, message.dump()); }
  bool wait_sent(size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, quelby::testing::eventually_limit, [&] { return sent.size() >= count; });
  }
  std::vector<json> messages() {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& [to, message] : sent) out.push_back(message);
    return out;
  }
  json last() { return messages().back(); }
};

json status(const json& id, const char* reason) {
  return {{"type", "clipboard_status"}, {"id", id}, {"ok", false}, {"reason", reason}};
}

TEST(ClipboardController, RefusedRequests) {
  ClipboardBench b;
  b.control("viewer-1");
  struct Case {
    json request;
    json answer;
  } cases[] = {
      {{{"kind", "clipboard_set"}, {"id", "a"}, {"text", std::string(8193, 'x')}}, status("a", "invalid")},
      {{{"kind", "clipboard_set"}, {"id", "b"}, {"text", ""}}, status("b", "invalid")},
      {{{"kind", "clipboard_set"}, {"id", "c"}}, status("c", "invalid")},
      {{{"kind", "clipboard_read"}, {"id", "d"}, {"selection", "primary"}}, status("d", "unsupported")},
      {{{"kind", "clipboard_read"}, {"id", 5}, {"selection", "primary"}}, status(nullptr, "unsupported")},
      {{{"kind", "clipboard_read"}, {"id", std::string(65, 'i')}, {"selection", "primary"}},
       status(nullptr, "unsupported")},
  };
  size_t count = 0;
  for (const auto& c : cases) {
    b.handle("viewer-1", c.request);
    ASSERT_TRUE(b.wait_sent(++count));
    EXPECT_EQ(b.last(), c.answer) << c.request.dump();
  }
  // A viewer that does not hold control hears nothing.
  b.handle("viewer-2", {{"kind", "clipboard_read"}, {"id", "e"}, {"selection", "primary"}});
  EXPECT_EQ(b.messages().size(), count);
  EXPECT_FALSE(b.controller->permitted("viewer-plain"));
  EXPECT_TRUE(b.controller->permitted("viewer-1"));
  EXPECT_EQ((*b.controller->capabilities())["selections"], json::array({"clipboard"}));
}

TEST(ClipboardController, ReadsSetsRatesAndBusySlots) {
  ClipboardBench b;
  b.control("viewer-1");
  b.handle("viewer-1", {{"kind", "clipboard_read"}, {"id", "r1"}});
  ASSERT_TRUE(b.wait_sent(1));
  EXPECT_EQ(b.last(), (json{{"type", "clipboard"}, {"id", "r1"}, {"seq", 1}, {"text", "host text"}}));

  {
    std::lock_guard lock(b.backend->mu);
    b.backend->hold_reads = true;
  }
  b.handle("viewer-1", {{"kind", "clipboard_read"}, {"id", "r2"}});
  b.handle("viewer-1", {{"kind", "clipboard_read"}, {"id", "r3"}});
  ASSERT_TRUE(b.backend->wait([&] { return b.backend->reads_waiting == 2; }));
  b.handle("viewer-1", {{"kind", "clipboard_read"}, {"id", "r4"}});
  ASSERT_TRUE(b.wait_sent(2));
  EXPECT_EQ(b.last(), status("r4", "busy"));
  // The busy read was counted: the fifth within the second is refused for its rate.
  b.handle("viewer-1", {{"kind", "clipboard_read"}, {"id", "r5"}});
  ASSERT_TRUE(b.wait_sent(3));
  EXPECT_EQ(b.last(), status("r5", "rate_limited"));
  {
    std::lock_guard lock(b.backend->mu);
    b.backend->hold_reads = false;
  }
  b.backend->cv.notify_all();
  ASSERT_TRUE(b.wait_sent(5));

  // Sets are counted apart from reads.
  b.handle("viewer-1", {{"kind", "clipboard_set"}, {"id", "s1"}, {"text", "from viewer"}});
  ASSERT_TRUE(b.wait_sent(6));
  EXPECT_EQ(b.last(), (json{{"type", "clipboard_status"}, {"id", "s1"}, {"ok", true}}));
  EXPECT_EQ(b.backend->sets, std::vector<std::string>{"from viewer"});
  b.timers.advance(1000);
  b.handle("viewer-1", {{"kind", "clipboard_read"}, {"id", "r6"}});
  ASSERT_TRUE(b.wait_sent(7));
  EXPECT_EQ(b.last()["text"], "from viewer");
}

// A close waits for a read in progress however far its call limit was set (a caller's "no end"):
// the limit and the close's margin make one deadline at the clock's end, never a sum that overflows
// and lets the close return while the read still runs towards a sink being taken down.
TEST(ClipboardController, ACloseWaitsForAReadInProgressWhateverItsCallLimit) {
  const struct {
    const char* what;
    std::chrono::milliseconds call_limit;
  } rows[] = {
      {"three centuries", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::years(300))},
      {"the widest milliseconds", std::chrono::milliseconds::max()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ClipboardBench b(row.call_limit);
    b.control("viewer-1");
    {
      std::lock_guard lock(b.backend->mu);
      b.backend->hold_reads = true;
    }
    b.handle("viewer-1", {{"kind", "clipboard_read"}, {"id", "r1"}});
    ASSERT_TRUE(b.backend->wait([&] { return b.backend->reads_waiting == 1; }));
    int ended_at_close = -1;
    std::thread closer([&] {
      b.controller->close();
      std::lock_guard lock(b.backend->mu);
      ended_at_close = b.backend->reads_ended;
    });
    // The held read is let go once the close has begun: the backend's own close is its last step
    // before the wait for reads in progress.
    EXPECT_TRUE(b.backend->wait([&] { return b.backend->closed; }));
    {
      std::lock_guard lock(b.backend->mu);
      b.backend->hold_reads = false;
    }
    b.backend->cv.notify_all();
    closer.join();
    EXPECT_EQ(ended_at_close, 1);
    EXPECT_TRUE(b.backend->wait([&] { return b.backend->reads_ended == 1; }));
  }
}

TEST(ClipboardController, WatchPushesBatchedSpacedWithoutEcho) {
  ClipboardBench b;
  b.control("viewer-1");
  b.handle("viewer-1", {{"kind", "clipboard_watch"}, {"id", "w"}, {"on", true}});
  ASSERT_TRUE(b.backend->wait([&] { return b.backend->on_change != nullptr; }));
  auto change = [&](const std::string& text) {
    std::function<void()> notify;
    {
      std::lock_guard lock(b.backend->mu);
      b.backend->text = text;
      notify = b.backend->on_change;
    }
    notify();
  };
  change("one");
  b.timers.advance(100);
  change("two");
  b.timers.advance(100);
  change("three");
  b.timers.advance(299);
  EXPECT_TRUE(b.messages().empty());
  b.timers.advance(1);
  ASSERT_EQ(b.messages().size(), 1u);
  EXPECT_EQ(b.last(), (json{{"type", "clipboard"}, {"id", nullptr}, {"seq", 1}, {"text", "three"}}));

  // The next push waits a full second after the previous one began.
  change("four");
  b.timers.advance(300);
  EXPECT_EQ(b.messages().size(), 1u);
  b.timers.advance(700);
  ASSERT_EQ(b.messages().size(), 2u);
  EXPECT_EQ(b.last()["text"], "four");

  // The viewer's own text does not come back.
  b.handle("viewer-1", {{"kind", "clipboard_set"}, {"text", "mine"}});
  ASSERT_TRUE(b.backend->wait([&] { return b.backend->sets.size() == 1; }));
  change("mine");
  b.timers.advance(1000);
  EXPECT_EQ(b.messages().size(), 2u);

  // Control passes on: the former controller hears nothing more.
  b.timers.advance(30'000);
  b.control("viewer-2");
  change("five");
  b.timers.advance(1000);
  EXPECT_EQ(b.messages().size(), 2u);

  b.controller->stop_watch("viewer-1");
  ASSERT_TRUE(b.backend->wait([&] { return b.backend->watch_calls == std::vector<bool>{true, false}; }));
}

TEST(HelperClipboard, RequestsMatchAnswersById) {
  std::mutex mu;
  std::vector<json> commands;
  HelperClipboard clipboard([&](const json& command) -> std::expected<void, std::string> {
    std::lock_guard lock(mu);
    commands.push_back(command);
    return {};
  });
  // Refused at once, before any request; a refusal that waited would end at the bound as a timeout.
  EXPECT_EQ(clipboard.read("primary", 60s).error().reason, "unsupported");
  EXPECT_TRUE(commands.empty());

  // The two wait for the answers this test hands over once it has seen both requests, however late
  // a loaded machine starts them: their limit is well past the test's own wait for the requests.
  constexpr auto answered_within = std::chrono::minutes(5);
  auto first = std::async(std::launch::async, [&] { return clipboard.read("clipboard", answered_within); });
  auto second = std::async(std::launch::async, [&] { return clipboard.set("x", answered_within); });
  quelby::testing::eventually([&] {
    std::lock_guard lock(mu);
    return commands.size() == 2;
  });
  std::string read_id, set_id;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(commands.size(), 2u);
    for (const auto& c : commands) (c["cmd"] == "clipboard_read" ? read_id : set_id) = c["request_id"];
  }
  EXPECT_NE(read_id, set_id);
  HelperMsg refused;
  refused.type = "clipboard_result";
  refused.request_id = set_id;
  refused.reason = "too_large";
  refused.help = "macos_paste_access";
  clipboard.deliver(refused);
  HelperMsg answer;
  answer.type = "clipboard_result";
  answer.request_id = read_id;
  answer.ok = true;
  answer.text = "desk";
  clipboard.deliver(answer);
  EXPECT_EQ(quelby::testing::value_within(first, "the clipboard read's answer").value(), "desk");
  auto set = quelby::testing::value_within(second, "the clipboard set's refusal");

  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().reason, "too_large");
  EXPECT_EQ(set.error().help, "macos_paste_access");

  // A late answer is dropped; a change notice while not watching is ignored.
  EXPECT_EQ(clipboard.read("clipboard", 20ms).error().reason, "timeout");
  answer.request_id = "clip-3";
  clipboard.deliver(answer);
  HelperMsg changed;
  changed.type = "clipboard_changed";
  clipboard.deliver(changed);

  HelperClipboard gone([](const json&) -> std::expected<void, std::string> { return std::unexpected("closed"); });
  int calls = 0;
  EXPECT_EQ(gone.set_watch(true, [&] { ++calls; }, 60s).error().reason, "unavailable");
  gone.deliver(changed);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quelby::publisher
