// The viewer features shared by both capture sources, over the recording room with a source that
// records what reaches it.
#include "publisher/viewer_wiring.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "publisher/recording_room_for_tests.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "publisher/test_viewer_for_tests.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::publisher {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct EncryptedRoom;

class ViewerWiring : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    record_ = std::make_shared<testing::RoomRecord>();
    record_->participants = {{"viewer-1", {}}, {"viewer-2", {}}};
    options_.source = "x11";
  }
  std::unique_ptr<ViewerFeatures> make(std::map<std::string, std::string> env = {},
                                       std::shared_ptr<ScreenE2EE> e2ee = nullptr) {
    env_ = testing::environment_of(std::move(env));
    ViewerSource source;
    source.data = [this](const std::string& payload) {
      std::lock_guard lock(mu_);
      to_source_.push_back(payload);
    };
    source.keyframe_request = [this] { ++keyframe_requests_; };
    source.name = "x11";
    source.width = 640;
    source.height = 480;
    auto features = std::make_unique<ViewerFeatures>(options_, env_, deps_, e2ee, std::move(source));
    callbacks_ = features->room_callbacks();
    features->attach_room(std::make_shared<testing::RecordingRoom>(record_));
    return features;
  }
  void send(const std::string& who, const json& message) { callbacks_.on_data(who, message.dump(), ""); }
  // Starts the features under the room's encryption and keys its viewer.
  bool key_room(EncryptedRoom& room, std::int64_t exp);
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
  std::atomic<int> keyframe_requests_{0};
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

// When the room dropped some of the controller's messages (over its budget), a key-up or a button
// release may be among them: what it holds is let go. Another viewer's loss changes nothing.
TEST_F(ViewerWiring, LostMessagesOfTheControllerLetGoOfWhatItHolds) {
  auto features = make();
  send("viewer-1", {{"kind", "mouse"}, {"action", "down"}, {"button", 0}});
  callbacks_.on_data_lost("viewer-2");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(std::count(to_source_.begin(), to_source_.end(), std::string(release_all_message)), 0);
  }
  callbacks_.on_data_lost("viewer-1");
  std::lock_guard lock(mu_);
  EXPECT_EQ(to_source_.back(), release_all_message);
  EXPECT_EQ(features->lease()->current_owner(), "viewer-1");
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

// A room under screen encryption with one keyed viewer ("viewer-1", with control) whose grant
// ends at `exp`.
struct EncryptedRoom {
  testing::Authority authority;
  std::string room = "room-1", self = "agent-publisher";
  std::shared_ptr<ScreenE2EE> e2ee;
  testing::Viewer viewer{"viewer-1", 1};
  std::unique_ptr<ViewerFeatures> features;
  std::string grant(std::int64_t exp) const {
    return authority.grant({{"v", 1}, {"room", room}, {"identity", viewer.identity},
                            {"epk", e2ee::base64url(viewer.epk)}, {"control", true}, {"clipboard", false},
                            {"files", false}, {"exp", exp}});
  }
};

bool ViewerWiring::key_room(EncryptedRoom& room, std::int64_t exp) {
  auto identity = *e2ee::signing_key_from_seed(e2ee::Bytes(32, 7));
  auto created = ScreenE2EE::create(identity, room.authority.key.public_key,
                                    room.authority.attest(room.room, room.self, identity.public_key), room.self, room.room);
  if (!created) return false;
  room.e2ee = std::move(*created);
  record_->participants = {{"viewer-1", {{"quelby.screen_e2ee", room.grant(exp)}}}};
  room.features = make({}, room.e2ee);
  std::optional<std::string> accept;
  {
    std::lock_guard lock(record_->mutex);
    for (const auto& [to, payload] : record_->data) {
      if (to == "viewer-1" && payload.starts_with(R"({"type":"e2ee_accept")")) accept = payload;
    }
  }
  return accept && room.viewer.take_accept(*accept, room.room, room.self, room.authority.key.public_key);
}

// Under screen encryption the room relays a controlling viewer's sealed keystrokes, and may hold
// some back, drop others and replay one. What reaches the desktop is what the viewer typed, in its
// order, up to the first gap; the gap drops the viewer and lets go of what it held.
TEST_F(ViewerWiring, ARelayThatReordersSealedKeystrokesComposesNothing) {
  EncryptedRoom encrypted;
  ASSERT_TRUE(key_room(encrypted, std::time(nullptr) + 3600));
  auto& e2ee = encrypted.e2ee;
  auto& viewer = encrypted.viewer;
  const std::string self = encrypted.self;
  // echo "rm -rf ~"<Enter>, a key-down and a key-up per key: records 0 to 31.
  const std::string typed = "echo \"rm -rf ~\"\n";
  std::vector<std::string> messages;
  std::vector<e2ee::Bytes> records;
  for (char c : typed) {
    for (const char* action : {"down", "up"}) {
      messages.push_back(json{{"kind", "key"}, {"action", action}, {"key", std::string(1, c)}}.dump());
      records.push_back(viewer.seal(messages.back(), self));
    }
  }
  ASSERT_EQ(records.size(), 32u);
  auto relay = [&](int seq) { callbacks_.on_data("viewer-1", std::string(records[seq].begin(), records[seq].end()), ""); };
  relay(0);
  relay(1);
  for (int seq = 12; seq <= 27; ++seq) relay(seq);
  for (int seq : {30, 31, 2, 3, 12}) relay(seq);

  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    for (const auto& payload : to_source_) {
      if (payload.find(R"("kind":"key")") != std::string::npos) keys.push_back(payload);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{messages[0], messages[1]}));
    EXPECT_EQ(to_source_.back(), release_all_message);
  }
  EXPECT_TRUE(e2ee->keyed().empty());
  // The dropped viewer's next record in order opens nothing either.
  relay(2);
  std::lock_guard lock(mu_);
  EXPECT_EQ(to_source_.back(), release_all_message);
}

// Under screen encryption the relay forwards a controlling viewer's sealed key-down and then
// nothing more, so no gap ever shows: once nothing has come from the viewer for the silence
// limit, the key is let go (the control stays with the viewer, whose next record still opens).
TEST_F(ViewerWiring, ARelayThatGoesSilentAfterAKeyDownHoldsTheKeyNoLongerThanTheSilenceLimit) {
  deps_.held_input_silence = 300ms;
  EncryptedRoom encrypted;
  ASSERT_TRUE(key_room(encrypted, std::time(nullptr) + 3600));
  const std::string down = json{{"kind", "key"}, {"action", "down"}, {"key", "Control"}, {"code", "ControlLeft"}}.dump();
  auto record = encrypted.viewer.seal(down, encrypted.self);
  callbacks_.on_data("viewer-1", std::string(record.begin(), record.end()), "");
  auto released_after_press = [&] {
    std::lock_guard lock(mu_);
    auto pressed = std::find(to_source_.begin(), to_source_.end(), down);
    return pressed != to_source_.end() && std::find(pressed, to_source_.end(), release_all_message) != to_source_.end();
  };
  ASSERT_TRUE(quelby::testing::eventually(released_after_press)) << "the key stayed held";
  EXPECT_EQ(encrypted.features->lease()->current_owner(), "viewer-1");
  EXPECT_FALSE(encrypted.e2ee->keyed().empty());
  const std::string up = json{{"kind", "key"}, {"action", "up"}, {"key", "Control"}, {"code", "ControlLeft"}}.dump();
  auto next = encrypted.viewer.seal(up, encrypted.self);
  callbacks_.on_data("viewer-1", std::string(next.begin(), next.end()), "");
  std::lock_guard lock(mu_);
  EXPECT_EQ(to_source_.back(), up);
}

// A room viewer whose grant runs out loses its keys, and with them the control it held: the
// input it held down is let go at once, not when the lease would have timed out.
TEST_F(ViewerWiring, AnExpiredRoomGrantLetsGoOfTheControlItHeld) {
  EncryptedRoom encrypted;
  ASSERT_TRUE(key_room(encrypted, std::time(nullptr) + 1));
  auto press = encrypted.viewer.seal(R"({"kind":"mouse","action":"down","button":0})", encrypted.self);
  callbacks_.on_data("viewer-1", std::string(press.begin(), press.end()), "");
  ASSERT_EQ(encrypted.features->lease()->current_owner(), "viewer-1");
  ASSERT_TRUE(quelby::testing::eventually([&] {
    // The window list asked for at keying may reach the desktop on its own thread, before or
    // after the release: what counts is a release after the press.
    std::lock_guard lock(mu_);
    auto pressed = std::find_if(to_source_.begin(), to_source_.end(),
                                [](const std::string& p) { return p.find(R"("action":"down")") != std::string::npos; });
    return pressed != to_source_.end() && std::find(pressed, to_source_.end(), release_all_message) != to_source_.end();
  })) << "the held input was never let go";
  EXPECT_TRUE(encrypted.e2ee->keyed().empty());
  EXPECT_EQ(encrypted.features->lease()->current_owner(), "");
}

// A renewal (as the direct hub takes one) or a new grant that drops control ends the control at
// once: from then on the viewer's messages are refused, its own button release among them, so the
// press it held is let go now and its lease is free for another viewer, not after the silence
// check or the lease's idle time. A renewal that keeps control changes nothing.
TEST_F(ViewerWiring, AGrantThatNoLongerGivesControlLetsGoOfWhatTheViewerHoldsAtOnce) {
  EncryptedRoom encrypted;
  ASSERT_TRUE(key_room(encrypted, std::time(nullptr) + 3600));
  auto& viewer = encrypted.viewer;
  auto press = viewer.seal(R"({"kind":"mouse","action":"down","button":1})", encrypted.self);
  callbacks_.on_data("viewer-1", std::string(press.begin(), press.end()), "");
  ASSERT_EQ(encrypted.features->lease()->current_owner(), "viewer-1");
  auto releases = [&] {
    std::lock_guard lock(mu_);
    return std::count(to_source_.begin(), to_source_.end(), std::string(release_all_message));
  };
  auto renewed = [&](bool control) {
    ScreenGrant grant;
    grant.v = 1;
    grant.room = encrypted.room;
    grant.identity = viewer.identity;
    grant.epk = e2ee::base64url(viewer.epk);
    grant.control = control;
    grant.exp = std::time(nullptr) + 7200;
    return grant;
  };
  encrypted.e2ee->update_permissions("viewer-1", renewed(true));
  EXPECT_EQ(releases(), 0);
  EXPECT_EQ(encrypted.features->lease()->current_owner(), "viewer-1");
  encrypted.e2ee->update_permissions("viewer-1", renewed(false));
  EXPECT_EQ(releases(), 1);
  EXPECT_EQ(encrypted.features->lease()->current_owner(), "");
  // The viewer's own release no longer passes; nothing more is pressed or let go.
  auto up = viewer.seal(R"({"kind":"mouse","action":"up","button":1})", encrypted.self);
  callbacks_.on_data("viewer-1", std::string(up.begin(), up.end()), "");
  EXPECT_EQ(releases(), 1);
  // Another viewer takes the control at once.
  auto [allowed, previous] = encrypted.features->lease()->allow("viewer-2", "mouse", std::chrono::steady_clock::now());
  EXPECT_TRUE(allowed);
  EXPECT_EQ(previous, "");
}

// The publisher sheds a room viewer's messages twice within a second (a burst of pointer moves, say,
// that leaves its reliable numbers whole): the first loss keys it again at once, the second waits for
// the pause to end. A press the viewer makes meanwhile under its second keys opens; the keying at
// the pause's end makes its release, sealed under those keys, open nothing more, so the press is let
// go then, not when the silence check would.
TEST_F(ViewerWiring, AKeyingAtThePausesEndLetsGoOfWhatTheViewerPressedBeforeIt) {
  EncryptedRoom encrypted;
  ASSERT_TRUE(key_room(encrypted, std::time(nullptr) + 3600));
  auto& viewer = encrypted.viewer;
  auto accepts = [&] {
    std::vector<std::string> out;
    std::lock_guard lock(record_->mutex);
    for (const auto& [to, payload] : record_->data) {
      if (to == "viewer-1" && payload.starts_with(R"({"type":"e2ee_accept")") &&
          std::find(out.begin(), out.end(), payload) == out.end()) {
        out.push_back(payload);
      }
    }
    return out;
  };
  auto releases_after_press = [&] {
    std::lock_guard lock(mu_);
    auto pressed = std::find_if(to_source_.begin(), to_source_.end(),
                                [](const std::string& p) { return p.find(R"("action":"down")") != std::string::npos; });
    return pressed == to_source_.end() ? 0 : std::count(pressed, to_source_.end(), std::string(release_all_message));
  };
  callbacks_.on_data_lost("viewer-1");
  ASSERT_EQ(accepts().size(), 2u);
  ASSERT_TRUE(viewer.take_accept(accepts().back(), encrypted.room, encrypted.self, encrypted.authority.key.public_key));
  callbacks_.on_data_lost("viewer-1");
  EXPECT_EQ(accepts().size(), 2u);
  auto press = viewer.seal(R"({"kind":"mouse","action":"down","button":0})", encrypted.self);
  callbacks_.on_data("viewer-1", std::string(press.begin(), press.end()), "");
  ASSERT_EQ(encrypted.features->lease()->current_owner(), "viewer-1");
  EXPECT_EQ(releases_after_press(), 0);
  ASSERT_TRUE(quelby::testing::eventually([&] { return accepts().size() >= 3; })) << "never keyed again at the pause's end";
  // The release the viewer sealed before it took the newest keys opens nothing.
  auto up = viewer.seal(R"({"kind":"mouse","action":"up","button":0})", encrypted.self);
  callbacks_.on_data("viewer-1", std::string(up.begin(), up.end()), "");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(std::count_if(to_source_.begin(), to_source_.end(),
                            [](const std::string& p) { return p.find(R"("action":"up")") != std::string::npos; }),
              0);
  }
  EXPECT_TRUE(quelby::testing::eventually([&] { return releases_after_press() > 0; }))
      << "the press stays held under keys that open nothing more";
}

// An access unit of one IDR slice naming picture parameter set 0 or 256 (past the last one a
// decoder keeps: no IV makes such a frame readable, so it is always refused).
std::vector<std::uint8_t> key_frame(bool knowable) {
  // first_mb_in_slice 0, slice_type 7, then the id in exp-Golomb code, then filler bits.
  std::vector<std::uint8_t> au = {0, 0, 0, 1, 0x65};
  if (knowable) {
    au.insert(au.end(), {0x88});
  } else {
    au.insert(au.end(), {0x88, 0x00, 0x80});
  }
  au.insert(au.end(), 40, 0xff);
  return au;
}

// What the publisher's log wrote about frame encryption, without the time stamps.
struct EncryptionLog {
  std::mutex mu;
  std::vector<std::string> lines;
  EncryptionLog() {
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mu);
      if (line.find("frame encryption") != std::string_view::npos) lines.emplace_back(line.substr(20));
    });
  }
  ~EncryptionLog() { set_log_sink(nullptr); }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// An encoder that names an unknowable parameter set in every key frame makes each one refused: the
// log tells the cause once and then counts, and the encoder is asked for a key frame once, not
// again until a key frame went out.
TEST_F(ViewerWiring, RefusedKeyFramesAreLoggedOnceThenCountedAndAskForOneKeyFrame) {
  EncryptedRoom encrypted;
  ASSERT_TRUE(key_room(encrypted, std::time(nullptr) + 3600));
  const auto refused = key_frame(false);
  ASSERT_EQ(idr_slice_pps_id(std::span(refused).subspan(4)), 256u);
  EncryptionLog log;
  auto now = std::chrono::steady_clock::time_point{};
  int asked = 0;
  EncryptingTrack track(std::make_shared<testing::RecordingTrack>(record_, "TR_1", "h264"), encrypted.e2ee, nullptr,
                        [&] { ++asked; }, [&] { return now; });
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(track.write_sample({refused, 16'666'667, 0}));
  auto lines = log.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("parameter set id 256"), std::string::npos) << lines[0];
  EXPECT_EQ(asked, 1);
  {
    std::lock_guard lock(record_->mutex);
    EXPECT_TRUE(record_->samples.empty());
  }

  // A key frame that goes out ends the run: the next refused one asks again, once.
  const auto knowable = key_frame(true);
  ASSERT_TRUE(track.write_sample({knowable, 16'666'667, 0}));
  {
    std::lock_guard lock(record_->mutex);
    EXPECT_EQ(record_->samples.size(), 1u);
  }
  now += std::chrono::seconds(30);
  ASSERT_TRUE(track.write_sample({refused, 16'666'667, 0}));
  ASSERT_TRUE(track.write_sample({refused, 16'666'667, 0}));
  EXPECT_EQ(asked, 2);
  lines = log.taken();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("(60 like it since the last line)"), std::string::npos) << lines[1];
}

// The published track under encryption asks the source's encoder itself.
TEST_F(ViewerWiring, ARefusedKeyFrameOfThePublishedTrackAsksTheSourceForOneKeyFrame) {
  EncryptedRoom encrypted;
  ASSERT_TRUE(key_room(encrypted, std::time(nullptr) + 3600));
  EncryptionLog log;
  auto track = encrypted.features->publish_video_track("h264");
  ASSERT_TRUE(track) << track.error();
  const auto refused = key_frame(false);
  ASSERT_TRUE((*track)->write_sample({refused, 16'666'667, 0}));
  EXPECT_EQ(keyframe_requests_.load(), 1);
  EXPECT_EQ(log.taken().size(), 1u);
}

}  // namespace
}  // namespace quelby::publisher
