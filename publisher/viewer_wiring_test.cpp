// The viewer features shared by both capture sources, over the recording room with a source that
// records what reaches it.
#include "publisher/viewer_wiring.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "publisher/recording_room_for_tests.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::publisher {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class ViewerWiring : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    record_ = std::make_shared<testing::RoomRecord>();
    record_->participants = {{"viewer-1", {}}, {"viewer-2", {}}};
    options_.source = "x11";
  }
  std::unique_ptr<ViewerFeatures> make(std::map<std::string, std::string> env = {}) {
    env_ = testing::environment_of(std::move(env));
    ViewerSource source;
    source.data = [this](const std::string& payload) {
      std::lock_guard lock(mu_);
      to_source_.push_back(payload);
    };
    source.name = "x11";
    source.width = 640;
    source.height = 480;
    auto features = std::make_unique<ViewerFeatures>(options_, env_, deps_, nullptr, std::move(source));
    callbacks_ = features->room_callbacks();
    features->attach_room(std::make_shared<testing::RecordingRoom>(record_));
    return features;
  }
  void send(const std::string& who, const json& message) { callbacks_.on_data(who, message.dump(), ""); }
  std::vector<json> sent_to(const std::string& who) {
    std::lock_guard lock(record_->mutex);
    std::vector<json> out;
    for (const auto& [to, payload] : record_->data) {
      if (to == who) out.push_back(json::parse(payload));
    }
    return out;
  }

  PublisherOptions options_;
  EnvironmentReader env_;
  PublisherDependencies deps_;
  std::shared_ptr<testing::RoomRecord> record_;
  RoomCallbacks callbacks_;
  std::mutex mu_;
  std::vector<std::string> to_source_;
};

TEST_F(ViewerWiring, FitRequestsAreRefusedUntilAFitterTakesThem) {
  struct Case {
    std::string placement, reason;
  } cases[] = {{"", "host_native"}, {" agent ", "unsupported"}, {"host", "host_native"}};
  for (const auto& c : cases) {
    record_->data.clear();
    auto features = make({{"K2K_DESKTOP_PLACEMENT", c.placement}});
    send("viewer-1", {{"kind", "fit"}, {"window", 42}});
    auto answers = sent_to("viewer-1");
    ASSERT_EQ(answers.size(), 1u) << c.placement;
    EXPECT_EQ(answers[0], (json{{"type", "fit_status"}, {"window", 42}, {"ok", false}, {"fitted", false},
                                {"reason", c.reason}}));
  }
  auto features = make();
  std::vector<std::string> queued;
  features->set_fit_handler([&](const std::string& identity, const std::string& payload) {
    queued.push_back(identity + " " + payload);
    return true;
  });
  record_->data.clear();
  send("viewer-1", {{"kind", "fit_restore"}, {"window", 7}});
  EXPECT_EQ(queued, (std::vector<std::string>{R"(viewer-1 {"kind":"fit_restore","window":7})"}));
  EXPECT_TRUE(sent_to("viewer-1").empty());
}

TEST_F(ViewerWiring, ControllerHooksFollowTheLease) {
  auto features = make();
  std::mutex mu;
  std::vector<std::string> calls;
  features->set_controller_hooks(
      [&](const std::string& identity) {
        std::lock_guard lock(mu);
        calls.push_back("new " + identity);
      },
      [&](const std::string& identity) {
        std::lock_guard lock(mu);
        calls.push_back("end " + identity);
      });
  const json down = {{"kind", "mouse"}, {"action", "down"}, {"button", 0}};
  send("viewer-1", down);
  send("viewer-1", down);  // the same controller again: no new one
  send("viewer-2", down);  // refused
  send("viewer-1", {{"kind", "control_release"}});
  send("viewer-2", down);
  callbacks_.on_participant_left("viewer-2");
  EXPECT_EQ(calls, (std::vector<std::string>{"new viewer-1", "end viewer-1", "new viewer-2", "end viewer-2"}));
  std::lock_guard lock(mu_);
  // Each press reached the source, the release-all messages came with each release of the lease.
  EXPECT_EQ(std::count(to_source_.begin(), to_source_.end(), std::string(release_all_message)), 2);
}

// A clipboard that holds one text.
class MemoryClipboard final : public ClipboardBackend {
 public:
  ClipboardCaps caps() override { return {true, true, false, {"clipboard"}}; }
  void close() override {}
  std::expected<std::string, ClipboardFailure> read(const std::string&, std::chrono::milliseconds) override {
    return text_;
  }
  std::expected<void, ClipboardFailure> set(const std::string& text, std::chrono::milliseconds) override {
    text_ = text;
    return {};
  }
  std::expected<void, ClipboardFailure> set_watch(bool, std::function<void()>, std::chrono::milliseconds) override {
    return std::unexpected(ClipboardFailure{"unsupported", {}});
  }

 private:
  std::string text_;
};

TEST_F(ViewerWiring, TheClipboardNeedsItsFlagAndInput) {
  struct Case {
    bool clipboard, input, offered;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  for (const auto& c : cases) {
    options_.clipboard = c.clipboard;
    options_.input_enabled = c.input;
    record_->data.clear();
    auto features = make();
    features->start_clipboard(std::make_shared<MemoryClipboard>());
    EXPECT_EQ(features->clipboard() != nullptr, c.offered) << c.clipboard << c.input;
    auto statuses = sent_to("");
    ASSERT_EQ(statuses.size(), c.offered ? 1u : 0u);
    if (c.offered) {
      EXPECT_EQ(statuses[0]["clipboard"]["watch"], false);
    }
  }
}

}  // namespace
}  // namespace quelby::publisher
