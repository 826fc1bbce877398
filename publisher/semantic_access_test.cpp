/*
 * Runs the semantic controller against an in-memory back end, and the line back end against real
 * child processes. In the controller tests, requests go in through handle, the commands they cause
 * are recorded by a callback, and answers are put in through backend_message, so both directions
 * run on the test thread. Request numbers and generations count on through a test, so each step
 * depends on the ones before it. The process tests collect lines under a mutex and wait for them
 * with a limit.
 */
#include "publisher/semantic_access.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <fstream>

#include "testing/eventually.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::publisher {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A fixed clock: handle takes the time as an argument, so the end of the consent is tested without
// waiting.
constexpr std::int64_t now = 1'700'000'000;

// The recording members come before the controller, so they exist before it can call back and
// outlive it. Both callbacks capture this, so a bench must stay where it was built.
struct SemanticBench {
  std::vector<json> commands;
  std::vector<std::pair<std::string, json>> published;
  bool backend_up = true;
  SemanticController controller{now + 60, [this](const json& command) -> std::expected<void, std::string> {
                                  // A failed send is not recorded: commands holds just what the
                                  // back end took.
                                  if (!backend_up) return std::unexpected("closed");
                                  commands.push_back(command);
                                  return {};
                                }};
  SemanticBench() {
    controller.set_publisher([this](const std::string& id, const std::string& p) { published.emplace_back(id, json::parse(p)); });
  }
  void send(const std::string& id, const json& message, std::int64_t at = now) {
    // Refused requests must return true as well. A message of another kind has to go to the
    // controller directly.
    EXPECT_TRUE(controller.handle(id, message.dump(), at));
  }
  // The reason of the latest answer, whoever it went to; empty also when that answer carries none.
  std::string reason() { return published.empty() ? "" : published.back().second.value("reason", ""); }
};

json subscribe(std::uint32_t window, int protocol = 1) {
  return {{"kind", "semantic_subscribe"}, {"protocol", protocol}, {"window", window}};
}

TEST(SemanticAccess, SubscriptionsAndRefusals) {
  SemanticBench b;
  EXPECT_FALSE(b.controller.handle("viewer-a", R"({"kind":"mouse"})", now));
  // Window 0 names no single window. This refusal and the next use up neither a request number nor
  // a generation, as the s-1 and generation 1 below show.
  b.send("viewer-a", subscribe(0));
  EXPECT_EQ(b.reason(), "select_one_window");
  b.send("viewer-a", subscribe(5, 2));
  EXPECT_EQ(b.reason(), "invalid_request");
  b.send("viewer-a", subscribe(5));
  ASSERT_EQ(b.commands.size(), 1u);
  EXPECT_EQ(b.commands[0], (json{{"cmd", "snapshot"}, {"protocol", 1}, {"request_id", "s-1"}, {"window", 5},
                                 {"generation", 1}}));
  // The same window does not help: one viewer holds the subscription at a time.
  b.send("viewer-b", subscribe(5));
  EXPECT_EQ(b.reason(), "another_viewer");
  b.send("viewer-a", subscribe(6));
  EXPECT_EQ(b.reason(), "target_changed_release_required");
  // Subscribing again to the same window is allowed and raises the generation to 2, which makes
  // actions for generation 1 stale.
  b.send("viewer-a", subscribe(5));
  EXPECT_EQ(b.commands.back()["generation"], 2);

  b.send("viewer-a", {{"kind", "semantic_action"}, {"protocol", 1}, {"generation", 1}, {"node", "n1"}, {"action", "press"}});
  EXPECT_EQ(b.reason(), "stale_generation");
  // The generation is right here, so the node name of 65 characters is what gets refused.
  b.send("viewer-a", {{"kind", "semantic_action"}, {"protocol", 1}, {"generation", 2}, {"node", std::string(65, 'n')},
                      {"action", "press"}});
  EXPECT_EQ(b.reason(), "invalid_action");
  // Blanks alone count as no action.
  b.send("viewer-a", {{"kind", "semantic_action"}, {"protocol", 1}, {"generation", 2}, {"node", "n1"}, {"action", "   "}});
  EXPECT_EQ(b.reason(), "invalid_action");
  // Both fields are trimmed and the action is put in lower case. Snapshots and actions share one
  // counter, and the refused actions took no number: s-1, s-2, then a-3.
  b.send("viewer-a", {{"kind", "semantic_action"}, {"protocol", 1}, {"generation", 2}, {"node", " n1 "},
                      {"action", " Press "}});
  EXPECT_EQ(b.commands.back(), (json{{"cmd", "action"}, {"protocol", 1}, {"request_id", "a-3"}, {"window", 5},
                                     {"generation", 2}, {"node", "n1"}, {"action", "press"}}));
  b.send("viewer-b", {{"kind", "semantic_release"}});
  b.send("viewer-a", {{"kind", "semantic_release"}});
  EXPECT_EQ(b.reason(), "released");
  // With nobody subscribed the answer is about the missing subscription, not about the generation.
  b.send("viewer-b", {{"kind", "semantic_action"}, {"protocol", 1}, {"generation", 3}, {"node", "n"}, {"action", "x"}});
  EXPECT_EQ(b.reason(), "not_subscribed");

  // After the consent ends the owner is released; a release is still honoured.
  b.send("viewer-b", subscribe(7));
  // The consent runs until now + 60, and that very second is already outside it.
  b.send("viewer-b", subscribe(7), now + 60);
  EXPECT_EQ(b.reason(), "local_consent_required");
  auto answered = b.published.size();
  // Back inside the consent, viewer-c meets no refusal, so viewer-b no longer holds the
  // subscription.
  b.send("viewer-c", subscribe(7));
  EXPECT_EQ(b.published.size(), answered);  // a subscription is answered by the back end's snapshot
  EXPECT_EQ(b.commands.back()["window"], 7);
  b.backend_up = false;
  b.send("viewer-d", {{"kind", "semantic_release"}});
  // The request passes every check and fails at the send, which the viewer is told.
  b.send("viewer-c", subscribe(7));
  EXPECT_EQ(b.reason(), "adapter_unavailable");
}

// Each case subscribes afresh, because an answer uses up its request even when it is not passed
// on.
TEST(SemanticAccess, BackendAnswersAreFiltered) {
  SemanticBench b;
  b.send("viewer-a", subscribe(5));
  auto snapshot = [&](json nodes, std::uint64_t generation = 1, std::uint32_t window = 5) {
    return json{{"type", "semantic_snapshot"}, {"protocol", 1}, {"request_id", "s-1"}, {"generation", generation},
                {"target", {{"window", window}}}, {"nodes", nodes}, {"extra", "kept"}}
        .dump();
  };
  // A snapshot without nodes is not published, yet it consumes s-1.
  b.controller.backend_message(snapshot(json::array()));
  b.controller.backend_message(snapshot(json::array({1})));  // the request was consumed by the first answer
  EXPECT_TRUE(b.published.empty());
  b.send("viewer-a", subscribe(5));
  json nodes = json::array();
  // Request, generation and window all match below, so the 513 nodes are what keeps the answer
  // back.
  for (int i = 0; i < 513; ++i) nodes.push_back(i);
  b.controller.backend_message(
      json{{"type", "semantic_snapshot"}, {"protocol", 1}, {"request_id", "s-2"}, {"generation", 2},
           {"target", {{"window", 5}}}, {"nodes", nodes}}.dump());
  EXPECT_TRUE(b.published.empty());
  b.send("viewer-a", subscribe(5));
  // The list {1, 2} becomes a JSON array, since its elements are not key and value pairs.
  b.controller.backend_message(
      json{{"type", "semantic_snapshot"}, {"protocol", 1}, {"request_id", "s-3"}, {"generation", 3},
           {"target", {{"window", 5}}}, {"nodes", {1, 2}}, {"extra", "kept"}}.dump());
  ASSERT_EQ(b.published.size(), 1u);
  // The request id stays between controller and back end; fields the controller does not know pass
  // through.
  EXPECT_FALSE(b.published[0].second.contains("request_id"));
  EXPECT_EQ(b.published[0].second["extra"], "kept");
  // An answer after the release is dropped.
  b.send("viewer-a", {{"kind", "semantic_action"}, {"protocol", 1}, {"generation", 3}, {"node", "n"}, {"action", "x"}});
  // The action was the fourth request, hence a-4 below. The owner's disconnect counts as a
  // release.
  b.controller.disconnect("viewer-a");
  b.controller.backend_message(json{{"type", "semantic_action_result"}, {"protocol", 1}, {"request_id", "a-4"}}.dump());
  EXPECT_EQ(b.published.size(), 1u);
}

class SemanticLineBackend : public quelby::testing::MachineRootTest {};

TEST_F(SemanticLineBackend, AdapterAnswersComeBackAsLines) {
  auto script = root() / "adapter.py";
  // The temporary stream closes the file at the end of the statement, before the adapter starts.
  // Python buffers output to a pipe in blocks, so without the flush the answer would stay in the
  // adapter.
  std::ofstream(script) << "import sys, json\n"
                           "for line in sys.stdin:\n"
                           "    c = json.loads(line)\n"
                           "    print(json.dumps({'type': 'semantic_status', 'protocol': 1, 'request_id': c['request_id']}), flush=True)\n";
  // Declared before the backend, so these outlive it and the callback that uses them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  auto backend = LineSemanticBackend::start("/usr/bin/python3", script.string(), [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
    cv.notify_all();
  });
  ASSERT_TRUE(backend) << backend.error();
  ASSERT_TRUE((*backend)->send({{"cmd", "snapshot"}, {"request_id", "s-1"}}));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return !lines.empty(); }));
  EXPECT_EQ(json::parse(lines[0])["request_id"], "s-1");
  // The callback takes this mutex, so it must be free while the backend closes.
  lock.unlock();
  (*backend)->close();
  EXPECT_FALSE((*backend)->send({{"cmd", "snapshot"}}));
  EXPECT_FALSE(LineSemanticBackend::start("", "x", nullptr));
}

// What the adapter started and left holding its output does not hold the backend's close: it ends
// with the adapter.
TEST_F(SemanticLineBackend, ACloseEndsWhatTheAdapterLeftHoldingItsOutput) {
  auto script = root() / "adapter.sh";
  // The sleep inherits the script's output and its process id is the first line. Then cat replaces
  // the shell and keeps the adapter running until its input ends.
  std::ofstream(script) << "sleep 600 &\necho \"$!\"\nexec cat\n";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  auto backend = LineSemanticBackend::start("/bin/sh", script.string(), [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
    cv.notify_all();
  });
  ASSERT_TRUE(backend) << backend.error();
  pid_t left = 0;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, quelby::testing::eventually_limit, [&] { return !lines.empty(); }));
    left = static_cast<pid_t>(std::stol(lines[0]));
  }
  // Zero or a negative number would address a process group when signalled.
  ASSERT_GT(left, 0);
  // Held at the read, while the adapter that told it still runs and so keeps what it started.
  auto ends_the_leftover = quelby::testing::KillsAtExit::told(left, "sleep", "600");
  std::atomic<bool> closed{false};
  // Closing on a thread of its own lets the test notice a close that hangs.
  std::thread closing([&] {
    (*backend)->close();
    closed = true;
  });
  const bool in_time = quelby::testing::eventually([&] { return closed.load(); });
  // Let a close that waits on the leftover go.
  if (!in_time) ends_the_leftover.kill_now();
  // A std::thread destroyed while still joinable ends the whole program.
  closing.join();
  EXPECT_TRUE(in_time) << "the close waited on what the adapter left holding its output";
  EXPECT_TRUE(quelby::testing::eventually([&] { return !ends_the_leftover.runs(); })) << "the adapter's leftover lives on";
}

}  // namespace
}  // namespace quelby::publisher
