/*
 * Runs the signalling loop against a fake hub over a real pipe and checks the JSON lines it writes
 * and the calls the hub receives. A session feeds its whole input, closes the pipe to end the
 * loop, and returns once all tasks are done, so the tests then read the results without locking.
 * Since tasks finish in any order, results are sorted before they are compared.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "publisher/direct_signaling.hpp"
#include "publisher/publisher_log.hpp"
#include "testing/quiet_writes.hpp"

namespace quelby::publisher {
namespace {

using json = nlohmann::json;

// The grant picks the outcome: "bad" fails with a refusal word, "boom" fails without one, and the
// rest succeed. The answer carries the offer and the number of ICE servers, so a test can see that
// both arrived.
class FakeHub : public DirectHub {
 public:
  std::expected<std::string, DirectFailure> offer(const std::string& grant, const std::string& offer,
                                                  const std::vector<std::string>& ice) override {
    if (grant == "bad") return std::unexpected(DirectFailure{"grant refused", "grant"});
    if (grant == "boom") return std::unexpected(DirectFailure{"peer connection failed", std::nullopt});
    return "answer-to-" + offer + "-" + std::to_string(ice.size());
  }
  void revoke(const std::string& identity) override {
    // Hub calls come from several tasks at once, so both records are kept under the lock.
    std::lock_guard lock(mutex);
    revoked.push_back(identity);
  }
  std::vector<std::string> identities() override { return {"viewer-u1-a", "viewer-u1-b", "viewer-u2-a"}; }
  bool send_on(const std::string& identity, int type, const std::string& bytes) override {
    std::lock_guard lock(mutex);
    notices.push_back(identity + " " + std::to_string(type) + " " + bytes);
    return true;
  }
  void set_on_viewers(std::function<void(int)> callback) override { on_viewers = std::move(callback); }

  std::mutex mutex;
  std::vector<std::string> revoked, notices;
  std::function<void(int)> on_viewers;
};

struct Session {
  FakeHub hub;
  std::mutex mutex;
  std::vector<json> lines;

  // Returns void because ASSERT_EQ needs that.
  void run(const std::string& input) {
    set_log_sink([](std::string_view) {});
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A reader that stops at a refused line returns before the rest is written (EPIPE).
    std::thread writer([&] {
      (void)quelby::testing::write_all_without_sigpipe(fds[1], input);
      ::close(fds[1]);
    });
    // Input is written from a second thread because it can exceed what a pipe holds; writing it
    // all first would block with nobody reading.
    serve_direct_signaling(hub, "agent-pub", fds[0], [this](const std::string& line) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(line.back(), '\n');
      lines.push_back(json::parse(line));
    });
    writer.join();
    ::close(fds[0]);
    set_log_sink(nullptr);
  }
  std::vector<json> with_op(const std::string& op) {
    std::vector<json> out;
    for (const auto& l : lines) {
      if (l["op"] == op) out.push_back(l);
    }
    return out;
  }
};

TEST(DirectSignaling, HelloThenAnswersAndRefusals) {
  Session s;
  // Only the first three lines get a reply. The second has no id and is refused with an empty one,
  // and the third also shows that "\r\n" is accepted. The numeric id and the number among the ICE
  // servers each make their line skipped whole, and the unknown op is ignored.
  s.run(R"({"op":"offer","id":"1","grant":"g","offer":"o1","ice":["stun:x"]})" "\n"
        R"({"op":"offer","grant":"bad","offer":"o2"})" "\n"
        R"({"op":"offer","id":"3","grant":"boom","offer":"o3"})" "\r\n"
        "not json\n"
        R"({"op":"offer","id":7,"grant":"g","offer":"o7"})" "\n"
        R"({"op":"offer","id":"8","grant":"g","offer":"o8","ice":["stun:x",1]})" "\n"
        R"({"op":"other"})" "\n");
  ASSERT_FALSE(s.lines.empty());
  EXPECT_EQ(s.lines[0], (json{{"op", "hello"}, {"direct", 1}, {"publisher", "agent-pub"}}));
  auto answers = s.with_op("answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["answer"], "answer-to-o1-1");
  auto refused = s.with_op("refused");
  ASSERT_EQ(refused.size(), 2u);
  std::sort(refused.begin(), refused.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(refused[0], (json{{"op", "refused"}, {"id", ""}, {"reason", "grant"}}));
  EXPECT_EQ(refused[1], (json{{"op", "refused"}, {"id", "3"}, {"reason", "error"}}));
  // The session is over, yet the stored callback must still write.
  s.hub.on_viewers(2);
  EXPECT_EQ(s.lines.back(), (json{{"op", "viewers"}, {"count", 2}}));
}

TEST(DirectSignaling, LongLinesAreDiscardedAndTheNextIsRead) {
  // Pads the offer so that the line has exactly `size` bytes before its line feed.
  auto line_of = [](size_t size, const std::string& id) {
    std::string head = R"({"op":"offer","id":")" + id + R"(","grant":"g","offer":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail + "\n";
  };
  Session s;
  // 131072 bytes is the longest line kept; one byte more becomes "{}", which has no op and gets no
  // reply. The last line has no grant, which the fake hub accepts.
  s.run(line_of(131072, "fits") + line_of(131073, "too-long") + R"({"op":"offer","id":"after","offer":"o"})" "\n");
  std::vector<std::string> ids;
  for (const auto& a : s.with_op("answer")) ids.push_back(a["id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"after", "fits"}));
}

TEST(DirectSignaling, RevocationTargets) {
  Session s;
  // Sparing u1 leaves viewer-u2-a as the one target. "all" set to false selects nobody, and the
  // numeric identity voids its line although "all" is true. The last notice is 5002 bytes with its
  // quotes, over the 4096 limit, so u8 is revoked without one.
  s.run(R"({"op":"revoke","except_uid":"u1"})" "\n"
        R"({"op":"revoke","all":false})" "\n"
        R"({"op":"revoke","identity":5,"all":true})" "\n"
        R"({"op":"revoke","identity":"viewer-u9-z","notice":{"reason":"ended"}})" "\n"
        R"({"op":"revoke","identity":"viewer-u8-z","notice":")" + std::string(5000, 'n') + "\"}\n");
  std::sort(s.hub.revoked.begin(), s.hub.revoked.end());
  EXPECT_EQ(s.hub.revoked, (std::vector<std::string>{"viewer-u2-a", "viewer-u8-z", "viewer-u9-z"}));
  EXPECT_EQ(s.hub.notices, (std::vector<std::string>{R"(viewer-u9-z 4 {"reason":"ended"})"}));
}

}  // namespace
}  // namespace quelby::publisher
