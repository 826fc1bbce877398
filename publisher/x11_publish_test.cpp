#include "publisher/x11_publish.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "publisher/helper_source.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/recording_room_for_tests.hpp"
#include "publisher/run_fixture_for_tests.hpp"
#include "publisher/run_publisher.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "publisher/test_viewer_for_tests.hpp"
#include "publisher/xclip_for_tests.hpp"
#include "publisher/x11_source.hpp"
#include "testing/eventually.hpp"
#include "testing/held_display.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/private_display.hpp"

namespace quelby::publisher {
namespace {

using namespace std::chrono_literals;

TEST(X11Publish, EffectiveCodec) {
  PublisherOptions options;
  for (auto [codec, av1, expected] : {std::tuple{"auto", true, "av1"}, std::tuple{"av1", true, "av1"},
                                      std::tuple{"auto", false, "h264"}, std::tuple{"h265", true, "h264"},
                                      std::tuple{"h264", true, "h264"}}) {
    options.codec = codec;
    EXPECT_EQ(x11_effective_codec(options, av1), expected) << codec;
  }
  options.codec = "auto";
  options.screen_authority = "authority";
  EXPECT_EQ(x11_effective_codec(options, true), "h264");
}

// Another program holds the display's server before the publisher connects, so that its capture's
// handshake goes unanswered: the built program ends within the display's bound, saying why,
// instead of waiting for as long as the hold lasts.
class X11PublishHeld : public quelby::testing::MachineRootTest {};

TEST_F(X11PublishHeld, ThePublisherEndsSayingWhyWhenAnotherProgramHoldsItsDisplay) {
  quelby::testing::PrivateDisplay display;
  if (!display.start_with("640x480x24", true)) GTEST_SKIP() << "no Xvfb";
  quelby::testing::ServerHolder holder(display.name());
  ASSERT_TRUE(holder.hold());
  platform::ProcessOptions options;
  options.program = DESK_PUBLISHER_PATH;
  options.args = {"--source", "x11", "--display", display.name(), "--url", "ws://127.0.0.1:9", "--token", "t",
                  "--w", "320", "--h", "240"};
  options.stdout_target = platform::StdioTarget::null_device();
  const auto run = quelby::testing::run_to_its_end(options, root() / "errors.txt");
  ASSERT_TRUE(run.ended) << "the publisher outlasted the hold:\n" << run.errors;
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.errors.find("desk-publisher" + quelby::testing::held_display_words()), std::string::npos)
      << run.errors;
}

// The program with --source x11 against a recording room, ended by the capture pipe's stop.
TEST(X11Publish, SourceX11PublishesTheDisplayUntilStopped) {
  quelby::testing::PrivateDisplay display;
  if (!display.start_with("640x480x24", true)) GTEST_SKIP() << "no Xvfb";
  std::mutex mu;
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  auto record = std::make_shared<testing::RoomRecord>();
  StopSignal stop;
  PublisherDependencies deps;
  deps.connect_room = [record](const std::string&, const std::string&, const RoomConnectOptions&,
                               RoomCallbacks callbacks) -> std::expected<std::unique_ptr<Room>, std::string> {
    record->add_event("connect");
    return std::make_unique<testing::RecordingRoom>(record, std::move(callbacks));
  };
  deps.stop_signal = &stop;
  const std::string display_name = std::getenv("DISPLAY");
  std::vector<std::string> args = {"--source", "x11", "--display", display_name, "--w", "640", "--h", "480", "--fps",
                                   "15", "--codec", "h264", "--url", "ws://u", "--token", "t"};
  std::expected<void, std::string> ran;
  std::thread runner([&] {
    auto options = parse_command_line(args, testing::environment_of({}));
    ASSERT_TRUE(options);
    ran = run_publisher(*options, testing::environment_of({}), deps);
  });
  EXPECT_TRUE(record->wait_for_samples(5, 60s));
  stop.raise();
  runner.join();
  set_log_sink(nullptr);
  ASSERT_TRUE(ran) << ran.error();
  {
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->events, (std::vector<std::string>{"connect", "publish TR_1 h264 desktop-target-v1", "disconnect"}));
    bool bound = false;
    for (const auto& [destination, payload] : record->data) {
      auto message = nlohmann::json::parse(payload, nullptr, false);
      bound = bound || (message.is_object() && message.value("type", "") == "capture_target" &&
                        message.value("track_sid", "") == "TR_1" && message.value("window", 1) == 0);
    }
    EXPECT_TRUE(bound);
  }
  std::vector<std::string> events;
  for (const auto& line : lines) {
    auto at = line.find("publisher-qoe ");
    if (at != std::string::npos) events.push_back(nlohmann::json::parse(line.substr(at + 14))["event"]);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"process_start", "token_ready", "room_connected", "track_published",
                                               "first_sample", "process_stop"}));
}

// --- The viewer features over the X11 source ----------------------------------------------------

using json = nlohmann::json;

class X11Features : public testing::PublisherRunTest {
 protected:
  void SetUp() override {
    PublisherRunTest::SetUp();
    if (!display_.start_with("640x480x24", true)) GTEST_SKIP() << "no Xvfb";
    name_ = std::getenv("DISPLAY");
    xclip_.emplace(name_);
  }
  void TearDown() override {
    if (running_.valid()) {
      stop_signal_.raise();
      running_.wait_for(quelby::testing::eventually_limit);
    }
    xclip_.reset();
    PublisherRunTest::TearDown();
  }
  void start(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {},
             std::string token = "t") {
    std::vector<std::string> args{"--source", "x11", "--display", name_, "--w", "640", "--h", "480",
                                  "--fps", "15", "--codec", codec_, "--url", "ws://u", "--token", token};
    args.insert(args.end(), extra.begin(), extra.end());
    running_ = std::async(std::launch::async, [this, args, env] { return run(args, env); });
    ASSERT_TRUE(record_->wait_for_samples(1, 60s));
    std::lock_guard lock(mutex_);
    room_ = callbacks_;
  }
  void stop() {
    stop_signal_.raise();
    ASSERT_EQ(running_.wait_for(60s), std::future_status::ready);
    auto ran = running_.get();
    EXPECT_TRUE(ran) << ran.error();
  }
  void join(const std::string& who, std::map<std::string, std::string> attributes = {}) {
    RoomParticipant participant{who, std::move(attributes)};
    {
      std::lock_guard lock(record_->mutex);
      record_->participants.push_back(participant);
    }
    room_.on_participant_joined(participant);
  }
  void leave(const std::string& who) {
    {
      std::lock_guard lock(record_->mutex);
      std::erase_if(record_->participants, [&](const RoomParticipant& p) { return p.identity == who; });
    }
    room_.on_participant_left(who);
  }
  void send(const std::string& who, const json& message) { room_.on_data(who, message.dump(), ""); }
  // Messages to `who` ("" for broadcasts) of one type that `accept` takes, waiting (bounded) for one.
  std::optional<json> wait_message(const std::string& who, const std::string& type,
                                   const std::function<bool(const json&)>& accept = nullptr,
                                   std::chrono::milliseconds limit = quelby::testing::eventually_limit) {
    std::optional<json> found;
    std::unique_lock lock(record_->mutex);
    record_->changed.wait_for(lock, limit, [&] {
      for (const auto& [to, payload] : record_->data) {
        auto message = json::parse(payload, nullptr, false);
        if (to == who && message.is_object() && message.value("type", "") == type && (!accept || accept(message))) {
          found = message;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool wait_room_event(const std::string& event, std::chrono::milliseconds limit = quelby::testing::eventually_limit) {
    std::unique_lock lock(record_->mutex);
    return record_->changed.wait_for(lock, limit, [&] {
      return std::find(record_->events.begin(), record_->events.end(), event) != record_->events.end();
    });
  }
  quelby::testing::PrivateDisplay display_;
  std::string name_;
  std::string codec_ = "h264";
  std::future<std::expected<void, std::string>> running_;
  RoomCallbacks room_;
  std::optional<testing::XclipOwner> xclip_;
};

const json mouse_down = {{"kind", "mouse"}, {"action", "down"}, {"button", 0}, {"x", 0.5}, {"y", 0.5}};

TEST_F(X11Features, LeaseRoutingPointerMessagesAndTheSpareTrackFollowTheViewers) {
  const auto state = root() / "state";
  start({}, {{"K2K_PUBLISHER_STATE_DIR", state.string()}});
  join("viewer-1");
  join("viewer-2");
  ASSERT_TRUE(wait_message("", "publisher_status"));

  // The agent's feedback lands on the captured display.
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto socket_path = state / "computer-feedback.sock";
  std::optional<json> feedback;
  // Sent again until the publisher, which opens its socket on its own time, has taken one.
  ASSERT_TRUE(quelby::testing::eventually([&] {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    auto text = json{{"type", "computer"}, {"event", "click"}, {"x", 320}, {"y", 240}, {"time_ms", now_ms()},
                     {"screen_width", 640}, {"screen_height", 480}, {"display_id", name_}}
                    .dump();
    (void)::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::close(fd);
    feedback = wait_message("", "agent_feedback", nullptr, 500ms);
    return feedback.has_value();
  }));
  EXPECT_EQ((*feedback)["track_sid"], "TR_1");
  EXPECT_EQ((*feedback)["window"], 0);
  EXPECT_EQ((*feedback)["nx"], 0.5);

  // The first viewer draws the pointer and follows target changes: pointer messages flow and a
  // spare track is published.
  send("viewer-1", {{"kind", "caps"}, {"pointer", 1}, {"targets", 1}});
  EXPECT_TRUE(wait_message("", "pointer_shape"));
  EXPECT_TRUE(wait_message("", "pointer", [](const json& m) { return m.value("visible", false); }));
  EXPECT_TRUE(wait_room_event("publish TR_2 h264 desktop-target-v1"));

  // The lease: the first to press holds it, the second is refused.
  send("viewer-1", mouse_down);
  EXPECT_TRUE(wait_message("viewer-1", "control_status", [](const json& m) { return m["reason"] == "granted"; }));
  send("viewer-2", mouse_down);
  EXPECT_TRUE(
      wait_message("viewer-2", "control_status", [](const json& m) { return m["reason"] == "another_viewer"; }));
  send("viewer-2", {{"kind", "release_all"}});  // not the holder: nothing changes

  // A viewer that cannot follow a change of track retires the spare; once it has gone the
  // spare is published again.
  send("viewer-2", {{"kind", "list"}});
  EXPECT_TRUE(wait_room_event("unpublish TR_2"));
  leave("viewer-2");
  EXPECT_TRUE(wait_room_event("publish TR_3 h264 desktop-target-v1"));

  send("viewer-1", {{"kind", "release_all"}});
  EXPECT_TRUE(wait_message("viewer-1", "control_status", [](const json& m) { return m["reason"] == "released"; }));
  {
    std::lock_guard lock(record_->mutex);
    for (const auto& [to, payload] : record_->data) {
      auto message = json::parse(payload, nullptr, false);
      EXPECT_FALSE(to == "viewer-2" && message.value("reason", "") == "released");
    }
  }
  stop();
  std::lock_guard lock(record_->mutex);
  // The spare goes when the run ends.
  EXPECT_NE(std::find(record_->events.begin(), record_->events.end(), "unpublish TR_3"), record_->events.end());
}

TEST_F(X11Features, ClipboardAndSemanticAdapterServeTheController) {
  auto script = root() / "adapter.py";
  {
    std::ofstream out(script);
    out << "import json, sys\n"
           "for line in sys.stdin:\n"
           "    c = json.loads(line)\n"
           "    print(json.dumps({'type': 'semantic_snapshot', 'protocol': 1, 'request_id': c['request_id'],\n"
           "                      'generation': c['generation'], 'target': {'window': c['window']},\n"
           "                      'nodes': [{'id': 'n1', 'role': 'button'}]}), flush=True)\n";
  }
  const auto until = std::to_string(std::time(nullptr) + 3600);
  start({"--semantic-consent-until", until, "--semantic-adapter", script.string(), "--semantic-python",
         "/usr/bin/python3"});
  const std::map<std::string, std::string> grant{
      {"quelby.cid", "c-1"}, {"quelby.control", "v1"}, {"quelby.clipboard", "v1"}};
  join("viewer-1", grant);
  join("viewer-2", {{"quelby.cid", "c-2"}, {"quelby.control", "v1"}});
  // The status lists the X11 clipboard, watching once the probe has found XFixes.
  auto status = wait_message("", "publisher_status", [](const json& m) {
    return m["clipboard"].is_object() && m["clipboard"].value("watch", false);
  });
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["clipboard"], (json{{"protocol", 1}, {"read", true}, {"write", true}, {"watch", true},
                                          {"max_bytes", 8192}, {"selections", {"clipboard", "primary"}}}));

  send("viewer-1", {{"kind", "clipboard_set"}, {"id", "s1"}, {"text", "from the viewer"}});
  auto set = wait_message("viewer-1", "clipboard_status");
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["ok"], true) << set->dump();
  EXPECT_EQ(xclip_->text(), "from the viewer");
  xclip_->offer("from the desk");
  send("viewer-1", {{"kind", "clipboard_read"}, {"id", "r1"}});
  auto read = wait_message("viewer-1", "clipboard");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["text"], "from the desk");
  EXPECT_EQ((*read)["id"], "r1");
  // Without the clipboard grant nothing is answered; without the lease the answer is a refusal.
  send("viewer-2", {{"kind", "clipboard_read"}, {"id", "r2"}});
  send("viewer-2", mouse_down);
  EXPECT_TRUE(
      wait_message("viewer-2", "control_status", [](const json& m) { return m["reason"] == "another_viewer"; }));
  EXPECT_FALSE(wait_message("viewer-2", "clipboard", nullptr, 0ms));

  // Semantic access goes to the adapter program and its answer to the viewer that asked.
  send("viewer-2", {{"kind", "semantic_subscribe"}, {"protocol", 1}, {"window", 5}});
  auto snapshot = wait_message("viewer-2", "semantic_snapshot");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["nodes"], (json::array({{{"id", "n1"}, {"role", "button"}}})));
  EXPECT_FALSE(snapshot->contains("request_id"));
  stop();
}

TEST_F(X11Features, AViewerThatCannotDecodeAv1MovesTheRoomToH264Once) {
  if (!ffmpeg_has_av1(testing::wide_step_limit())) GTEST_SKIP() << "ffmpeg has no SVT-AV1 encoder";
  codec_ = "auto";
  start();
  {
    std::lock_guard lock(record_->mutex);
    EXPECT_EQ(record_->events[1], "publish TR_1 av1 desktop-target-v1");
  }
  join("viewer-1");
  send("viewer-1", {{"kind", "codec"}, {"codec", "H264"}});
  send("viewer-1", {{"kind", "codec"}, {"codec", "H264"}});
  ASSERT_TRUE(wait_room_event("unpublish TR_1"));
  size_t before = 0;
  {
    std::lock_guard lock(record_->mutex);
    before = record_->samples.size();
  }
  ASSERT_TRUE(record_->wait_for_samples(before + 3, 60s));
  // Frames of the withdrawn track may still be on their way after it is withdrawn; the new track's
  // own frames follow them.
  for (int more = 0; more < 100; ++more) {
    size_t seen = 0;
    {
      std::lock_guard lock(record_->mutex);
      if (record_->samples.back().track_sid == "TR_2") break;
      seen = record_->samples.size();
    }
    ASSERT_TRUE(record_->wait_for_samples(seen + 1, 60s));
  }
  stop();
  auto names = events();
  EXPECT_EQ(std::count(names.begin(), names.end(), "codec_fallback"), 1);
  std::lock_guard lock(record_->mutex);
  EXPECT_EQ(std::count(record_->events.begin(), record_->events.end(), "publish TR_2 h264 desktop-target-v1"), 1);
  EXPECT_EQ(record_->samples.back().track_sid, "TR_2");
}

std::string jwt(const json& claims) {
  return "eyJhbGciOiJIUzI1NiJ9." + e2ee::base64url(e2ee::to_bytes(claims.dump())) + ".c2ln";
}

TEST_F(X11Features, EncryptedScreenPublishesSealedFramesAndMessages) {
  testing::Authority authority;
  const e2ee::Bytes seed(32, 7);
  auto identity = e2ee::signing_key_from_seed(seed)->public_key;
  const std::string room = "room-1", self = "pub-1";
  auto attestation = e2ee::base64url(authority.attest(room, self, identity));
  start({"--screen-authority", authority.public_text(), "--screen-attestation", attestation},
        {{"K2K_SCREEN_IDENTITY_SEED", e2ee::base64url(seed)}}, jwt({{"sub", self}, {"video", {{"room", room}}}}));
  {
    std::lock_guard lock(record_->mutex);
    EXPECT_EQ(record_->events[1], "publish TR_1 h264 desktop-target-v1+e2ee");
  }

  testing::Viewer viewer("viewer-1", 1);
  auto grant = authority.grant({{"v", 1}, {"room", room}, {"identity", viewer.identity},
                                {"epk", e2ee::base64url(viewer.epk)}, {"control", true}, {"clipboard", false},
                                {"files", false}, {"exp", std::time(nullptr) + 3600}});
  join("viewer-1", {{"quelby.screen_e2ee", grant}});
  std::optional<std::string> accept;
  {
    std::unique_lock lock(record_->mutex);
    record_->changed.wait_for(lock, quelby::testing::eventually_limit, [&] {
      for (const auto& [to, payload] : record_->data) {
        if (to == "viewer-1" && payload.find("e2ee_accept") != std::string::npos) accept = payload;
      }
      return accept.has_value();
    });
  }
  ASSERT_TRUE(accept);
  ASSERT_TRUE(viewer.take_accept(*accept, room, self, authority.key.public_key));

  // Frames are encrypted: the viewer's keys open them into access units.
  size_t seen = 0;
  {
    std::lock_guard lock(record_->mutex);
    seen = record_->samples.size();
  }
  ASSERT_TRUE(record_->wait_for_samples(seen + 20, 60s));
  size_t opened = 0;
  {
    std::lock_guard lock(record_->mutex);
    for (size_t i = seen; i < record_->samples.size(); ++i) {
      auto frame = viewer.decrypt_frame(record_->samples[i].bytes);
      if (!frame) continue;
      ++opened;
      EXPECT_TRUE(frame->size() > 4 && (*frame)[0] == 0 && (*frame)[1] == 0);
    }
  }
  EXPECT_GT(opened, 0u);

  // Messages both ways are sealed: a press is answered with a sealed grant.
  auto sealed = viewer.seal(mouse_down.dump(), self);
  room_.on_data("viewer-1", std::string(sealed.begin(), sealed.end()), "");
  bool granted = false;
  {
    std::unique_lock lock(record_->mutex);
    record_->changed.wait_for(lock, quelby::testing::eventually_limit, [&] {
      for (const auto& [to, payload] : record_->data) {
        if (to != "viewer-1") continue;
        auto plain = viewer.open(e2ee::to_bytes(payload), self);
        if (!plain) continue;
        auto message = json::parse(std::string(plain->begin(), plain->end()), nullptr, false);
        granted = granted || (message.is_object() && message.value("type", "") == "control_status" &&
                              message.value("reason", "") == "granted");
        EXPECT_EQ(payload.find("control_status"), std::string::npos);
      }
      return granted;
    });
  }
  EXPECT_TRUE(granted);
  // A plain message from the viewer is not opened and not routed.
  send("viewer-1", {{"kind", "release_all"}});
  stop();
}

}  // namespace
}  // namespace quelby::publisher
