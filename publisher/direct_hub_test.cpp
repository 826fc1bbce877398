#include <gtest/gtest.h>

#include <fcntl.h>
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "publisher/direct_hub.hpp"
#include "publisher/direct_signaling.hpp"
#include "publisher/direct_viewer_for_tests.hpp"
#include "publisher/elements_added_for_tests.hpp"
#include "publisher/frame_encryptor.hpp"
#include "publisher/h264_encoder_for_tests.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/room_webrtc.hpp"
#include "publisher/test_viewer_for_tests.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/quiet_writes.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quelby::publisher {
namespace {

using namespace std::chrono_literals;
using testing::Authority;
using testing::DirectViewer;
using testing::Bytes;
using testing::Encoder;
using testing::ManualTimers;
using testing::Viewer;
using json = nlohmann::json;

using testing::eventually;

std::string text_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// What a test hands to a GLib hook that runs on GStreamer's threads, through GLib's own locks:
// told to the thread sanitizer, which does not see those.
void handed_to_hook([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(data);
#endif
}
void taken_in_hook([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(data);
#endif
}

// --- Fingerprints, grants, chunks and frame times ---------------------------------------------

TEST(DirectHubRules, FingerprintsAreNormalisedAndMustAgree) {
  const std::string upper =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  std::string lower = upper;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  struct Case {
    std::string text, normalised;
  };
  const Case cases[] = {
      {"sha-256 " + upper, "sha-256 " + upper},
      {"SHA-256 " + lower, "sha-256 " + upper},
      {"  sha-256   " + upper + " \r", "sha-256 " + upper},
      {"sha-1 " + upper, ""},
      {"sha-256 " + upper.substr(3), ""},
      {"sha-256 " + upper.substr(0, 94) + "G", ""},
      {"sha-256 " + std::string(upper).replace(2, 1, "-"), ""},
      {"sha-256", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_fingerprint(c.text), c.normalised) << c.text;

  std::string other = upper;
  other[0] = '0';
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n";
  EXPECT_EQ(sdp_fingerprint(head + "a=fingerprint:SHA-256 " + lower + "\r\n"), "sha-256 " + upper);
  EXPECT_EQ(sdp_fingerprint(head + "a=fingerprint:sha-256 " + upper + "\r\nm=video 9 x 96\r\na=fingerprint:sha-256 " +
                            lower + "\r\n"),
            "sha-256 " + upper);
  EXPECT_EQ(sdp_fingerprint(head + "a=fingerprint:sha-256 " + upper + "\r\na=fingerprint:sha-256 " + other + "\r\n"), "");
  EXPECT_EQ(sdp_fingerprint(head + "a=fingerprint:sha-256 nonsense\r\n"), "");
  EXPECT_EQ(sdp_fingerprint(head), "");
}

TEST(DirectHubRules, GrantIdentityRenewalsChunksAndFrameTimes) {
  Authority authority;
  EXPECT_EQ(grant_identity(authority.grant({{"identity", "viewer-7"}})), "viewer-7");
  EXPECT_EQ(grant_identity("not a grant"), "");
  EXPECT_EQ(grant_identity(e2ee::base64url(e2ee::to_bytes("[1]")) + ".x"), "");
  EXPECT_EQ(renewal_grant(R"({"kind":"direct_grant","grant":"abc"})"), "abc");
  EXPECT_EQ(renewal_grant(R"({"kind":"direct_grant"})"), std::nullopt);
  EXPECT_EQ(renewal_grant(R"({"kind":"key","grant":"abc"})"), std::nullopt);

  // 200,000 bytes of a stream with a two-letter id: three full chunks and the rest.
  Bytes block(200'000, 0x5a);
  auto bodies = direct_chunk_bodies("p1", block);
  ASSERT_EQ(bodies.size(), 4u);
  size_t total = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(bodies[i].substr(0, 3), std::string("\x02p1"));
    EXPECT_LE(bodies[i].size(), direct_chunk_body);
    total += bodies[i].size() - 3;
    EXPECT_EQ(bodies[i].size() - 3, i < 3 ? 61437u : 15689u);
  }
  EXPECT_EQ(total, block.size());
  EXPECT_TRUE(direct_chunk_bodies("p1", {}).empty());

  auto t0 = std::chrono::steady_clock::time_point(100s);
  EXPECT_EQ(direct_frame_duration(std::nullopt, t0), 33'333'333ns);
  EXPECT_EQ(direct_frame_duration(t0, t0 + 2s), 1s);
  EXPECT_EQ(direct_frame_duration(t0, t0 + 100us), 1ms);
  EXPECT_EQ(direct_frame_duration(t0, t0 + 40ms), 40ms);
}

// --- A direct viewer on its own webrtcbin, over the real signalling ---------------------------

class DirectHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      if (line.size() > 20 && line.substr(20).starts_with("publisher-qoe ")) {
        events_.push_back(json::parse(line.substr(34, line.size() - 35)));
      } else {
        logs_.emplace_back(line);
      }
    });
    auto identity = *e2ee::signing_key_from_seed(Bytes(32, 7));
    auto created = ScreenE2EE::create(identity, authority_.key.public_key,
                                      authority_.attest(room_, self_, identity.public_key), self_, room_);
    ASSERT_TRUE(created) << created.error();
    e2ee_ = std::move(*created);
    DirectHubOptions options;
    options.loopback_only = true;
    options.peer_step_limit = quelby::publisher::testing::wide_step_limit();
    options.after = timers_.factory();
    options.now_unix = [this] { return now_.load(); };
    auto hub = WebRtcDirectHub::create(e2ee_, options);
    ASSERT_TRUE(hub) << hub.error();
    hub_ = *hub;
    ScreenE2EE::Hooks hooks;
    hooks.send = [weak = std::weak_ptr(hub_)](const std::string& to, const std::string& payload,
                                              bool reliable) -> std::expected<void, std::string> {
      auto hub = weak.lock();
      if (!hub) return std::unexpected("gone");
      return hub->send(to, direct_sealed, e2ee::to_bytes(payload), !reliable);
    };
    hooks.after = timers_.factory();
    hooks.now_unix = [this] { return now_.load(); };
    hooks.on_control_ended = [this](const std::string& identity) {
      std::lock_guard lock(mu_);
      control_ended_.push_back(identity);
    };
    e2ee_->set_hooks(hooks);
    DirectHubHooks hub_hooks;
    hub_hooks.on_data = [this](const std::string& identity, const std::string& payload) {
      // Held at the first message while `hold_` is set, as a slow consumer would hold the peer,
      // until the test lets go (at the latest when it ends): however slowly the flood comes in,
      // the queue behind it fills.
      if (hold_ && !holding_.exchange(true)) released_.wait();
      std::lock_guard lock(mu_);
      data_.push_back(identity + " " + payload);
    };
    hub_hooks.on_lost = [this](const std::string& identity) {
      std::lock_guard lock(mu_);
      lost_.push_back(identity);
    };
    hub_hooks.on_gone = [this](const std::string& identity) {
      std::lock_guard lock(mu_);
      gone_.push_back(identity);
    };
    hub_hooks.on_keyframe = [this] { ++keyframes_; };
    hub_->set_hooks(hub_hooks);
    ASSERT_EQ(::pipe2(signal_pipe_, O_CLOEXEC), 0);
    signalling_ = std::async(std::launch::async, [this] {
      serve_direct_signaling(*hub_, self_, signal_pipe_[0], [this](const std::string& line) {
        std::lock_guard lock(mu_);
        lines_.push_back(json::parse(line));
      });
    });
  }
  void TearDown() override {
    release_held();
    if (signal_pipe_[1] >= 0) ::close(signal_pipe_[1]);
    if (signalling_.valid()) (void)quelby::testing::future_ready_within(signalling_, "the signalling thread to end");

    if (signal_pipe_[0] >= 0) ::close(signal_pipe_[0]);
    if (hub_) hub_->shutdown();
    e2ee_->stop_timers();
    set_log_sink(nullptr);
  }

  std::string grant_for(const Viewer& v, const std::string& dtls, bool control = true, std::int64_t exp = 2000,
                        std::string epk = "") {
    return authority_.grant({{"v", 1}, {"room", room_}, {"identity", v.identity},
                             {"epk", epk.empty() ? e2ee::base64url(v.epk) : epk}, {"control", control},
                             {"clipboard", true}, {"files", true}, {"exp", exp}, {"dtls", dtls}});
  }
  void write_line(const json& message) {
    std::string line = message.dump() + "\n";
    // A hub that stopped reading fails the write (EPIPE).
    ASSERT_TRUE(quelby::testing::write_all_without_sigpipe(signal_pipe_[1], line));
  }
  // The answer (or refusal) line of offer `id`.
  json offer(const std::string& id, const std::string& grant, const std::string& sdp,
             std::vector<std::string> ice = {}) {
    write_line({{"op", "offer"}, {"id", id}, {"grant", grant}, {"offer", sdp}, {"ice", ice}});
    json found;
    eventually([&] {
      std::lock_guard lock(mu_);
      for (const auto& line : lines_) {
        if (line.value("id", "") == id) found = line;
      }
      return !found.is_null();
    });
    return found;
  }
  std::vector<json> events_named(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& e : events_) {
      if (e.value("event", "") == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  std::vector<std::string> gone() {
    std::lock_guard lock(mu_);
    return gone_;
  }
  std::vector<json> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Connects `direct` as `v` and takes the publisher's keys from the accept on its channel.
  bool connect_and_key(DirectViewer& direct, Viewer& v, bool control = true, std::int64_t exp = 2000) {
    auto answer = offer("o-" + v.identity + "-" + std::to_string(++offers_), grant_for(v, direct.fingerprint(), control, exp),
                        direct.offer());
    if (answer.value("op", "") != "answer") {
      ADD_FAILURE() << answer.dump();
      return false;
    }
    std::string answer_sdp = answer["answer"];
    if (auto accepted = direct.pc().accept_answer(answer_sdp); !accepted) {
      ADD_FAILURE() << accepted.error();
      return false;
    }
    std::pair fingerprints{direct.fingerprint(), sdp_fingerprint(answer_sdp)};
    fingerprints_ = fingerprints;
    return eventually([&] {
      for (const auto& record : direct.frames_of(direct_sealed)) {
        if (v.take_accept(text_of(record), room_, self_, authority_.key.public_key, fingerprints)) return true;
      }
      return false;
    });
  }
  // The accepts the viewer received, each once, in their order.
  std::vector<std::string> accepts(DirectViewer& direct) {
    std::vector<std::string> out;
    for (const auto& record : direct.frames_of(direct_sealed)) {
      auto text = text_of(record);
      if (text.starts_with(R"({"type":"e2ee_accept")") && std::find(out.begin(), out.end(), text) == out.end()) {
        out.push_back(text);
      }
    }
    return out;
  }
  long dropping() {
    std::lock_guard lock(mu_);
    return std::count_if(logs_.begin(), logs_.end(), [](const std::string& line) {
      return line.find("direct: dropping messages of ") != std::string::npos;
    });
  }
  void release_held() {
    if (!released_once_.exchange(true)) release_.set_value();
  }

  Authority authority_;
  const std::string room_ = "room-1", self_ = "agent-publisher";
  ManualTimers timers_;
  std::atomic<std::int64_t> now_{1000};
  std::shared_ptr<ScreenE2EE> e2ee_;
  std::shared_ptr<WebRtcDirectHub> hub_;
  int signal_pipe_[2] = {-1, -1};
  std::future<void> signalling_;
  std::mutex mu_;
  std::vector<json> events_, lines_;
  std::vector<std::string> logs_, data_, gone_;
  std::atomic<int> keyframes_{0};
  int offers_ = 0;
  std::pair<std::string, std::string> fingerprints_;
  std::vector<std::string> control_ended_, lost_;
  std::atomic<bool> hold_{false}, holding_{false}, released_once_{false};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(DirectHubTest, AViewerKeysItselfExchangesSealedMessagesReceivesFramesAndIsRevoked) {
  DirectViewer direct({"stray"});
  Viewer v("viewer-u1-a", 0x31);
  ASSERT_TRUE(connect_and_key(direct, v));
  EXPECT_TRUE(eventually([&] { return keyframes_ > 0; }));
  EXPECT_EQ(hub_->identities(), std::vector<std::string>{"viewer-u1-a"});
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : lines()) {
      if (line == json{{"op", "viewers"}, {"count", 1}}) return true;
    }
    return false;
  }));
  ASSERT_EQ(events_named("direct_offer_answered").size(), 1u);
  EXPECT_EQ(events_named("direct_offer_answered")[0]["control"], true);
  EXPECT_EQ(lines().front(), (json{{"op", "hello"}, {"direct", 1}, {"publisher", self_}}));
  // A channel of another label is closed by the publisher.
  EXPECT_TRUE(eventually([&] { return !direct.pc().data_channel_open("stray"); }));

  // Viewer to publisher: a sealed control message reaches the data hook, opened.
  auto sealed = v.seal(R"({"kind":"list"})", self_);
  ASSERT_TRUE(direct.send(direct_sealed, sealed));
  EXPECT_TRUE(eventually([&] { return data() == std::vector<std::string>{R"(viewer-u1-a {"kind":"list"})"}; }));
  // A replayed record and a record for nobody are dropped.
  ASSERT_TRUE(direct.send(direct_sealed, sealed));
  ASSERT_TRUE(direct.send(9, e2ee::to_bytes("ignored")));
  auto second = v.seal(R"({"kind":"keyframe"})", self_, 1);
  ASSERT_TRUE(direct.send(direct_sealed, second, direct_lossy_label));
  EXPECT_TRUE(eventually([&] { return data().size() == 2; }));
  EXPECT_EQ(data().back(), R"(viewer-u1-a {"kind":"keyframe"})");

  // Publisher to viewer: sealed for it.
  auto to_viewer = e2ee_->seal_to(v.identity, e2ee::to_bytes(R"({"type":"status"})"), 0);
  ASSERT_TRUE(to_viewer);
  ASSERT_TRUE(hub_->send(v.identity, direct_sealed, *to_viewer, false));
  EXPECT_TRUE(eventually([&] {
    for (const auto& record : direct.frames_of(direct_sealed)) {
      if (auto opened = v.open(record, self_); opened && text_of(*opened) == R"({"type":"status"})") return true;
    }
    return false;
  }));

  // Frames: encrypted as for the room, decrypted by the viewer with its group key.
  Encoder encoder;
  ScreenFrameEncryptor encryptor(e2ee_->keys());
  std::vector<Bytes> sent;
  EXPECT_TRUE(eventually([&] {
    auto unit = encoder.next();
    if (unit.empty()) return false;
    sent.push_back(unit);
    auto frame = encryptor.encrypt_frame(unit);
    if (frame) hub_->write_frame(*frame);
    std::this_thread::sleep_for(30ms);  // the pace of a cast
    return direct.units().size() >= 5;
  }));
  size_t decrypted = 0;
  auto units = direct.units();
  for (const auto& unit : units) decrypted += testing::decrypt_received_frame(v, unit).has_value() ? 1 : 0;
  // Every unit arrives as it was sealed, key frames with their parameter sets included.
  EXPECT_EQ(decrypted, units.size());
  EXPECT_GE(decrypted, 5u);

  // Revoked with a notice: the notice, then the revoke, then the peer is gone.
  write_line({{"op", "revoke"}, {"identity", v.identity}, {"notice", {{"reason", "owner"}}}});
  EXPECT_TRUE(eventually([&] { return !direct.frames_of(direct_revoke).empty(); }));
  ASSERT_EQ(direct.frames_of(direct_notice).size(), 1u);
  EXPECT_EQ(text_of(direct.frames_of(direct_notice)[0]), R"({"reason":"owner"})");
  EXPECT_TRUE(eventually([&] { return hub_->count() == 0 && !gone().empty(); }));
  EXPECT_EQ(gone(), std::vector<std::string>{"viewer-u1-a"});
  EXPECT_TRUE(eventually([&] { return !events_named("direct_closed").empty(); }));
  EXPECT_EQ(events_named("direct_closed")[0]["reason"], "revoked");
  EXPECT_FALSE(hub_->send(v.identity, direct_sealed, *to_viewer, false));
  EXPECT_TRUE(e2ee_->keyed().empty());
}

TEST_F(DirectHubTest, OffersAreRefusedByGrantFingerprintAndTheLimitOfTwo) {
  DirectViewer a, b, c, d;
  Viewer va("viewer-u1-a", 1), vb("viewer-u1-b", 2), vc("viewer-u1-c", 3), room_only("guest-1", 4);
  auto refusal = [](const json& line) { return line.value("op", "") + " " + line.value("reason", ""); };
  // No fingerprint in the grant, an identity that is no viewer's, an expired grant, a grant of
  // another authority: all "grant".
  auto no_dtls = authority_.grant({{"v", 1}, {"room", room_}, {"identity", va.identity}, {"epk", e2ee::base64url(va.epk)},
                                   {"control", true}, {"exp", 2000}});
  EXPECT_EQ(refusal(offer("1", no_dtls, a.offer())), "refused grant");
  EXPECT_EQ(refusal(offer("2", grant_for(room_only, a.fingerprint()), a.offer())), "refused grant");
  EXPECT_EQ(refusal(offer("3", grant_for(va, a.fingerprint(), true, 999), a.offer())), "refused grant");
  Authority other;
  other.key = *e2ee::signing_key_from_seed(Bytes(32, 0x55));
  EXPECT_EQ(refusal(offer("4", other.grant(json::parse(R"({"identity":"viewer-u1-a"})")), a.offer())), "refused grant");
  // An SDP that does not parse, under a grant that matches its fingerprint line.
  const std::string elsewhere =
      "sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
  std::string broken = "a=fingerprint:" + a.fingerprint() + "\r\n";
  auto broken_refusal = refusal(offer("6", grant_for(va, a.fingerprint()), broken));
  EXPECT_TRUE(broken_refusal == "refused offer" || broken_refusal == "refused error") << broken_refusal;
  // The grant is bound to another certificate.
  EXPECT_EQ(refusal(offer("5", grant_for(va, elsewhere), a.offer())), "refused fingerprint");
  EXPECT_EQ(hub_->count(), 0);

  // Two viewers, one with control; a second one with control is refused, a third is refused.
  EXPECT_EQ(offer("7", grant_for(va, a.fingerprint(), true), a.offer(), {"turn:relay.example:3478"}).value("op", ""),
            "answer");
  EXPECT_EQ(refusal(offer("8", grant_for(vb, b.fingerprint(), true), b.offer())), "refused full");
  EXPECT_EQ(offer("9", grant_for(vb, b.fingerprint(), false), b.offer()).value("op", ""), "answer");
  EXPECT_EQ(refusal(offer("10", grant_for(vc, c.fingerprint(), false), c.offer())), "refused full");
  EXPECT_EQ(hub_->count(), 2);
  // A new offer of a present viewer replaces its peer and is not counted against the limit.
  EXPECT_EQ(offer("11", grant_for(va, d.fingerprint(), true), d.offer()).value("op", ""), "answer");
  EXPECT_EQ(hub_->count(), 2);
  EXPECT_TRUE(eventually([&] {
    auto closed = events_named("direct_closed");
    return std::any_of(closed.begin(), closed.end(), [](const json& e) { return e["reason"] == "replaced"; });
  }));
  // The broken offer's peer and the replaced one were each the viewer's current peer.
  EXPECT_EQ(gone(), (std::vector<std::string>{"viewer-u1-a", "viewer-u1-a"}));
  auto refused = events_named("direct_offer_refused");
  ASSERT_EQ(refused.size(), 8u);

  // Revoking every viewer but the user's own.
  write_line({{"op", "revoke"}, {"except_uid", "u2"}});
  EXPECT_TRUE(eventually([&] { return hub_->count() == 0 && gone().size() == 4; }));
}

// Whether `pad` belongs to no element (any more).
bool parentless(GstPad* pad) {
  GstObject* parent = gst_object_get_parent(GST_OBJECT(pad));
  if (parent != nullptr) gst_object_unref(parent);
  return parent == nullptr;
}

// The offer of `sdp` with its fingerprint lines naming `fingerprint` instead.
std::string with_fingerprint(const std::string& sdp, const std::string& fingerprint) {
  std::istringstream in(sdp);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.starts_with("a=fingerprint:")) line = "a=fingerprint:" + fingerprint + "\r";
    out += line + "\n";
  }
  return out;
}

TEST_F(DirectHubTest, AViewerWhoseHandshakeCertificateIsNotTheGrantsIsClosedUnkeyed) {
  // The offer and the grant name a certificate the peer does not hold: the handshake shows another
  // one, so the peer is closed once that is seen, before any key reaches it.
  const std::string named =
      "sha-256 0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0:0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0";
  DirectViewer a, impostor;
  Viewer v("viewer-u1-a", 0x41);
  const std::string forged = with_fingerprint(impostor.offer(), named);
  ASSERT_EQ(sdp_fingerprint(forged), named);
  ASSERT_NE(impostor.fingerprint(), named);
  auto answer = offer("forged", grant_for(v, named), forged);
  ASSERT_EQ(answer.value("op", ""), "answer") << answer.dump();
  ASSERT_TRUE(impostor.pc().accept_answer(answer["answer"].get<std::string>()));
  EXPECT_TRUE(eventually([&] {
    auto closed = events_named("direct_closed");
    return std::any_of(closed.begin(), closed.end(), [](const json& e) { return e["reason"] == "dtls_fingerprint"; });
  })) << "the peer was not closed for its certificate";
  EXPECT_EQ(hub_->count(), 0);
  EXPECT_TRUE(e2ee_->keyed().empty());
  EXPECT_TRUE(impostor.frames_of(direct_sealed).empty());
  ASSERT_EQ(events_named("direct_handshake_failed").size(), 1u);
  EXPECT_EQ(events_named("direct_handshake_failed")[0]["reason"], "dtls_fingerprint");

  // The honest viewer with the same grant is keyed as ever.
  ASSERT_TRUE(connect_and_key(a, v));
  EXPECT_EQ(e2ee_->keyed(), std::vector<std::string>{"viewer-u1-a"});
}

// A viewer closed while the publisher takes in the first packet of a channel the viewer opens:
// that packet's thread adds the new stream's pad to the SCTP decoder, and is held there until the
// teardown took the pad away or has had ample time to. The pad is taken down with its decoder only
// once that thread let go of it, its task stopped.
TEST_F(DirectHubTest, AViewerClosedWhileItOpensAChannelIsTakenDownWithTheChannel) {
  DirectViewer direct;
  Viewer v("viewer-u1-a", 0x51);
  ASSERT_TRUE(connect_and_key(direct, v));
  // Every stream the publisher sends on has reached the viewer (the lossy one may come last): the
  // first stream added after this is the publisher's, for the channel the viewer opens.
  const Bytes ping = e2ee::to_bytes("ping");
  ASSERT_TRUE(eventually([&] {
    (void)hub_->send(v.identity, direct_sealed, ping, true);
    auto messages = direct.messages();
    return std::any_of(messages.begin(), messages.end(), [](const auto& m) { return m.first == direct_lossy_label; });
  }));
  struct Held {
    WebRtcDirectHub* hub;
    std::string identity;
    std::atomic<bool> armed{true}, released{false};
    std::atomic<GstPad*> pad{nullptr};
    bool taken_while_held = false;
  } held{hub_.get(), v.identity};
  handed_to_hook(&held);
  const guint pad_added = g_signal_lookup("pad-added", GST_TYPE_ELEMENT);
  const gulong hook = g_signal_add_emission_hook(
      pad_added, 0,
      +[](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        taken_in_hook(data);
        auto& held = *static_cast<Held*>(data);
        GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(g_value_get_object(&params[0])));
        if (factory == nullptr || std::string(GST_OBJECT_NAME(factory)) != "sctpdec" || !held.armed.exchange(false)) return TRUE;
        auto* pad = GST_PAD(gst_object_ref(g_value_get_object(&params[1])));
        held.hub->close(held.identity, "revoked");
        held.taken_while_held = eventually([&] { return parentless(pad); }, 1s);
        held.pad = pad;
        held.released = true;
        return TRUE;
      },
      &held, nullptr);
  EXPECT_TRUE(direct.pc().create_data_channel("late", true));
  EXPECT_TRUE(eventually([&] { return held.released.load(); })) << "the new channel's stream was not added";
  g_signal_remove_emission_hook(pad_added, hook);
  EXPECT_TRUE(eventually([&] { return hub_->count() == 0 && !events_named("direct_closed").empty(); }));
  if (GstPad* pad = held.pad.load()) {
    EXPECT_FALSE(held.taken_while_held);
    EXPECT_TRUE(eventually([&] { return parentless(pad) && gst_pad_get_task_state(pad) == GST_TASK_STOPPED; }));
    gst_object_unref(pad);
  }
}

// A viewer closed while the publisher sends on both of its channels: each channel's streaming
// thread feeds the SCTP encoder until the teardown has stopped that input, so none is inside the
// encoder as it goes down.
TEST_F(DirectHubTest, AViewerClosedWhileThePublisherSendsOnItsChannelsGoesDownWhole) {
  const Bytes payload = e2ee::to_bytes(std::string(16 * 1024, 'p'));
  for (int round = 0; round < 3; ++round) {
    DirectViewer direct;
    Viewer v("viewer-u1-a", static_cast<std::uint8_t>(0x60 + round));
    ASSERT_TRUE(connect_and_key(direct, v)) << "round " << round;
    std::atomic<bool> sending{true};
    std::atomic<int> sent{0};
    std::thread sender([&] {
      while (sending) {
        if (hub_->send(v.identity, direct_sealed, payload, sent % 2 == 0)) ++sent;
      }
    });
    EXPECT_TRUE(eventually([&] { return sent.load() > 50; }));
    hub_->close(v.identity, "revoked");
    EXPECT_TRUE(eventually([&] { return hub_->count() == 0; })) << "round " << round;
    sending = false;
    sender.join();
  }
  EXPECT_EQ(events_named("direct_closed").size(), 3u);
}

// A viewer closed while the publisher sends on its channels, and the hub shut down at once: the
// shutdown returns only once the viewer's peer connection is down, so no teardown of it runs on
// after the publisher's parts are gone.
TEST_F(DirectHubTest, AShutDownLeavesNoClosedViewersConnectionRunning) {
  DirectViewer direct;
  Viewer v("viewer-u1-a", 0x68);
  // The publisher's side of the connection: the one webrtcbin added from here on.
  struct Seen {
    std::mutex mu;
    std::vector<GstElement*> bins;
  };
  auto seen_by_watch = std::make_shared<Seen>();
  Seen& seen = *seen_by_watch;
  testing::ElementsAdded watch({"webrtcbin"}, [seen_by_watch](GstElement* element) {
    std::lock_guard lock(seen_by_watch->mu);
    seen_by_watch->bins.push_back(GST_ELEMENT(gst_object_ref(element)));
  });
  const bool connected = connect_and_key(direct, v);
  watch.stop();
  ASSERT_TRUE(connected);
  const Bytes payload = e2ee::to_bytes(std::string(16 * 1024, 'p'));
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    while (sending) {
      if (hub_->send(v.identity, direct_sealed, payload, sent % 2 == 0)) ++sent;
    }
  });
  EXPECT_TRUE(eventually([&] { return sent.load() > 20; }));
  hub_->close(v.identity, "revoked");
  hub_->shutdown();
  sending = false;
  sender.join();
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.bins.size(), 1u);
  std::vector<void*> let_go;
  for (GstElement* bin : seen.bins) {
    GST_OBJECT_LOCK(bin);
    const GstState state = GST_STATE(bin);
    GST_OBJECT_UNLOCK(bin);
    EXPECT_EQ(state, GST_STATE_NULL) << "the closed viewer's connection was still being taken down";
    let_go.push_back(bin);
  }
  // The last reference to the connection's webrtcbin may be this one: it goes as the peer's own do.
  let_go_on_the_clock_thread(std::move(let_go));
}

TEST_F(DirectHubTest, FileStreamsGoBothWaysWithinTheirLimits) {
  struct Received {
    std::string identity, name;
    std::string content;
    std::string error;
  };
  std::mutex mu;
  std::vector<Received> received;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(hub_->register_stream_handler(
      files_topic, [&, released](const std::string& identity, const std::map<std::string, std::string>& attributes,
                                 ByteSource reader) {
        auto name = attributes.contains("name") ? attributes.at("name") : "";
        // Streams named "hold" wait until the test lets them go, so that they stay open.
        if (name.starts_with("hold")) released.wait();

        Received r{identity, name, {}, {}};
        Bytes buffer(4096);
        for (;;) {
          auto n = reader(buffer);
          if (!n) {
            r.error = n.error();
            break;
          }
          if (*n == 0) break;
          r.content.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        std::lock_guard lock(mu);
        received.push_back(r);
      }));
  EXPECT_FALSE(hub_->register_stream_handler("other.topic", nullptr));
  DirectViewer direct;
  Viewer v("viewer-u1-a", 0x31);
  ASSERT_TRUE(connect_and_key(direct, v));
  auto header = [](const std::string& id, const std::string& name, const std::string& topic = files_topic) {
    return e2ee::to_bytes(json{{"id", id}, {"topic", topic}, {"name", "x"}, {"size", 5},
                               {"attributes", {{"name", name}, {"n", 1}}}}
                              .dump());
  };
  auto chunk = [](const std::string& id, const std::string& data) {
    return e2ee::to_bytes(std::string(1, static_cast<char>(id.size())) + id + data);
  };
  // Four streams held open; a fifth is ignored; another topic and a long id are ignored.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(direct.send(direct_stream_header, header("s" + std::to_string(i), "hold" + std::to_string(i))));
  ASSERT_TRUE(direct.send(direct_stream_header, header("t", "other", "quelby.other")));
  ASSERT_TRUE(direct.send(direct_stream_header, header(std::string(65, 'l'), "long")));
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(direct.send(direct_stream_chunk, chunk("s" + std::to_string(i), "hello")));
    ASSERT_TRUE(direct.send(direct_stream_trailer, e2ee::to_bytes("s" + std::to_string(i))));
  }
  ASSERT_TRUE(direct.send(direct_stream_chunk, chunk("t", "lost")));
  ASSERT_TRUE(direct.send(direct_stream_chunk, e2ee::to_bytes(std::string("\x09short"))));
  release.set_value();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return received.size() == 4;
  }));
  {
    std::lock_guard lock(mu);
    for (const auto& r : received) {
      EXPECT_EQ(r.identity, "viewer-u1-a");
      EXPECT_EQ(r.content, "hello");
      EXPECT_EQ(r.error, "");
      EXPECT_NE(r.name, "hold5");
    }
  }

  // An open stream ends with an error when its viewer leaves.
  ASSERT_TRUE(direct.send(direct_stream_header, header("u", "open")));
  ASSERT_TRUE(direct.send(direct_stream_chunk, chunk("u", "part")));
  // The peer's messages are taken in order: once this one arrived, so did the chunk.
  ASSERT_TRUE(direct.send(direct_sealed, v.seal(R"({"kind":"list"})", self_)));
  EXPECT_TRUE(eventually([&] { return !data().empty(); }));
  // Publisher to viewer: header, chunks cut to size after buffer room, trailer.
  std::string content(150'000, 'c');
  size_t offered = 0;
  auto sent = hub_->stream_to(files_topic, v.identity, "file", static_cast<std::int64_t>(content.size()),
                              {{"sealed", "abc"}}, [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
                                if (offered >= content.size()) return std::vector<std::uint8_t>{};
                                size_t n = std::min<size_t>(100'000, content.size() - offered);
                                std::vector<std::uint8_t> block(content.begin() + offered, content.begin() + offered + n);
                                offered += n;
                                return block;
                              });
  ASSERT_TRUE(sent) << sent.error();
  // 150 kB over the loopback take long on a loaded machine under a sanitizer.
  ASSERT_TRUE(eventually([&] { return !direct.frames_of(direct_stream_trailer).empty(); }, std::chrono::seconds(120)));
  auto headers = direct.frames_of(direct_stream_header);
  ASSERT_EQ(headers.size(), 1u);
  auto h = json::parse(text_of(headers[0]));
  EXPECT_EQ(h, (json{{"id", "p1"}, {"topic", files_topic}, {"name", "file"}, {"size", 150000},
                     {"attributes", {{"sealed", "abc"}}}}));
  std::string arrived;
  for (const auto& body : direct.frames_of(direct_stream_chunk)) {
    ASSERT_GE(body.size(), 3u);
    EXPECT_EQ(text_of(std::span(body).first(3)), "\x02p1");
    arrived += text_of(std::span(body).subspan(3));
  }
  EXPECT_EQ(arrived, content);
  EXPECT_EQ(text_of(direct.frames_of(direct_stream_trailer)[0]), "p1");
  // A failing source ends the stream without a trailer.
  auto failed = hub_->stream_to(files_topic, v.identity, "file", 1, {},
                                []() -> std::expected<std::vector<std::uint8_t>, std::string> {
                                  return std::unexpected("disk gone");
                                });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk gone");
  auto nobody = hub_->stream_to(files_topic, "viewer-nobody", "f", 1, {}, nullptr);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "no direct channel");

  hub_->close(v.identity, "test");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return received.size() == 5;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(received.back().name, "open");
  EXPECT_EQ(received.back().content, "part");
  EXPECT_EQ(received.back().error, "viewer left");
}

TEST_F(DirectHubTest, RenewalsMoveTheExpiryAndBadOnesCloseThePeer) {
  DirectViewer direct;
  Viewer v("viewer-u1-a", 0x31);
  ASSERT_TRUE(connect_and_key(direct, v));
  auto renew = [&](const std::string& grant) {
    auto record = v.seal(json{{"kind", "direct_grant"}, {"grant", grant}}.dump(), self_);
    return direct.send(direct_sealed, record);
  };
  // A later grant for the same key and certificate is taken: the first expiry passes unharmed.
  ASSERT_TRUE(renew(grant_for(v, direct.fingerprint(), false, 3000)));
  EXPECT_TRUE(eventually([&] { return e2ee_->grant_attributes(v.identity).count("quelby.control") == 0; }));
  // The control the first grant gave ends with the renewal, once.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu_);
    return control_ended_ == std::vector<std::string>{v.identity};
  }));
  now_ = 2100;
  timers_.advance(1100 * 1000);
  EXPECT_TRUE(hub_->has(v.identity));
  EXPECT_TRUE(events_named("direct_renewal_refused").empty());

  // An earlier expiry is refused and ends the peer.
  ASSERT_TRUE(renew(grant_for(v, direct.fingerprint(), true, 2500)));
  EXPECT_TRUE(eventually([&] { return !hub_->has(v.identity); }));
  EXPECT_EQ(events_named("direct_renewal_refused").size(), 1u);
  EXPECT_TRUE(eventually([&] { return !events_named("direct_closed").empty(); }));
  EXPECT_EQ(events_named("direct_closed")[0]["reason"], "renewal_refused");

  // Reconnected, another viewer key in the renewal is refused too; then the grant runs out.
  DirectViewer again;
  Viewer w("viewer-u1-a", 0x32);
  ASSERT_TRUE(connect_and_key(again, w, true, 5000));
  auto record = w.seal(json{{"kind", "direct_grant"}, {"grant", grant_for(w, again.fingerprint(), true, 4000,
                                                                           e2ee::base64url(v.epk))}}
                           .dump(),
                       self_);
  ASSERT_TRUE(again.send(direct_sealed, record));
  EXPECT_TRUE(eventually([&] { return events_named("direct_closed").size() == 2; }));
  EXPECT_EQ(events_named("direct_closed")[1]["reason"], "renewal_refused");

  DirectViewer last;
  Viewer x("viewer-u1-a", 0x33);
  ASSERT_TRUE(connect_and_key(last, x, true, 3000));
  now_ = 3000;
  timers_.advance(1000 * 1000);
  EXPECT_TRUE(eventually([&] { return events_named("direct_closed").size() == 3; }));
  EXPECT_EQ(events_named("direct_closed")[2]["reason"], "grant_expired");
  EXPECT_FALSE(hub_->has(x.identity));
}

// A renewal is held to the limits an offer is: a second direct viewer cannot take control through
// its renewal while another one holds it.
TEST_F(DirectHubTest, ARenewalDoesNotGiveASecondViewerControl) {
  DirectViewer a, b;
  Viewer va("viewer-u1-a", 0x41), vb("viewer-u1-b", 0x42);
  ASSERT_TRUE(connect_and_key(a, va, true));
  ASSERT_TRUE(connect_and_key(b, vb, false));
  ASSERT_TRUE(eventually([&] { return e2ee_->grant_attributes(vb.identity).count("quelby.control") == 0; }));
  auto record = vb.seal(json{{"kind", "direct_grant"}, {"grant", grant_for(vb, b.fingerprint(), true, 3000)}}.dump(),
                        self_);
  ASSERT_TRUE(b.send(direct_sealed, record));
  EXPECT_TRUE(eventually([&] { return !hub_->has(vb.identity); }));
  EXPECT_EQ(events_named("direct_renewal_refused").size(), 1u);
  EXPECT_EQ(e2ee_->grant_attributes(vb.identity).count("quelby.control"), 0u);
  EXPECT_TRUE(hub_->has(va.identity));
  EXPECT_EQ(e2ee_->grant_attributes(va.identity).count("quelby.control"), 1u);
}

// The wall clock decides a grant's end even where the monotonic timer has not fired yet (the wall
// clock ran ahead, or the machine slept): the next message of an expired viewer closes it unheard.
TEST_F(DirectHubTest, AnExpiredGrantAdmitsNothingBeforeItsTimerFires) {
  DirectViewer direct;
  Viewer v("viewer-u1-a", 0x31);
  ASSERT_TRUE(connect_and_key(direct, v, true, 2000));
  ASSERT_TRUE(direct.send(direct_sealed, v.seal(R"({"kind":"hello"})", self_)));
  ASSERT_TRUE(eventually([&] { return data().size() == 1; }));
  now_ = 2001;  // no timer advanced
  ASSERT_TRUE(direct.send(direct_sealed, v.seal(R"({"kind":"pointer"})", self_)));
  // The viewer is forgotten before its closing is told.
  EXPECT_TRUE(eventually([&] { return !hub_->has(v.identity) && !events_named("direct_closed").empty(); }));
  auto closed = events_named("direct_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["reason"], "grant_expired");
  EXPECT_EQ(data().size(), 1u);
}

TEST_F(DirectHubTest, AViewerClosingItsChannelIsClosedAndForgotten) {
  auto direct = std::make_unique<DirectViewer>();
  Viewer v("viewer-u1-a", 0x31);
  ASSERT_TRUE(connect_and_key(*direct, v));
  ASSERT_EQ(e2ee_->keyed(), std::vector<std::string>{"viewer-u1-a"});
  // The viewer closes its channel as it leaves (a viewer gone without a word fails the
  // connection's keep-alives, which takes the better part of a minute).
  direct->pc().close_data_channel(direct_channel_label);
  EXPECT_TRUE(eventually([&] { return gone() == std::vector<std::string>{"viewer-u1-a"}; }));
  direct.reset();
  auto closed = events_named("direct_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["reason"], "channel_closed");
  EXPECT_TRUE(e2ee_->keyed().empty());
  EXPECT_TRUE(eventually([&] {
    auto all = lines();
    return !all.empty() && all.back() == json{{"op", "viewers"}, {"count", 0}};
  }));
}

// The hub sheds what a viewer sends beyond its queue while the viewer's messages are held up.
// That drop is the publisher's own: the viewer is keyed again with a fresh accept (never closed as
// if a relay had cut its sealed records), what it sealed under the old keys opens no more, and
// what it sends under the new keys arrives. Its connection's events are never shed: a close that
// comes while the queue is full still closes it.
TEST_F(DirectHubTest, AFloodThePublisherShedsKeysTheViewerAgainAndItsCloseStillArrives) {
  auto direct = std::make_unique<DirectViewer>();
  Viewer v("viewer-u1-a", 0x31);
  ASSERT_TRUE(connect_and_key(*direct, v));
  ASSERT_EQ(accepts(*direct).size(), 1u);
  auto received = [&] { return hub_->messages_received(v.identity).value_or(0); };
  size_t before = received();
  hold_ = true;
  ASSERT_TRUE(direct->send(direct_sealed, v.seal(R"({"kind":"mouse","action":"down","button":0})", self_)));
  ASSERT_TRUE(eventually([&] { return holding_.load(); }));
  constexpr int flood = 3000;
  for (int i = 0; i < flood; ++i) {
    ASSERT_TRUE(direct->send(direct_sealed, v.seal(json{{"kind", "mouse"}, {"action", "move"}, {"n", i}}.dump(), self_)));
  }
  // The whole flood is in before the hold ends: a rest still coming in as the queue drains could
  // fill it again, and a second shed is the machine's speed, not what this test holds to. Under the
  // sanitizers on a loaded machine a flood comes in slowly: its waits take the floods' bound.
  ASSERT_TRUE(eventually([&] { return received() == before + 1 + flood; }, 120s)) << "the flood did not arrive whole";
  ASSERT_TRUE(eventually([&] { return dropping() == 1; })) << "nothing was shed";
  release_held();
  ASSERT_TRUE(eventually([&] { return accepts(*direct).size() >= 2; })) << "not keyed again";
  // The keying is told once its accept is on its way: the event may follow the accept's arrival.
  ASSERT_TRUE(eventually([&] { return !events_named("e2ee_viewer_rekeyed").empty(); })) << "no keying again told";
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(lost_, std::vector<std::string>{v.identity});
  }
  EXPECT_TRUE(events_named("direct_closed").empty());
  EXPECT_TRUE(events_named("e2ee_viewer_dropped").empty());
  for (const auto& e : events_named("e2ee_viewer_rekeyed")) EXPECT_EQ(e["reason"], "publisher_dropped");
  auto shed = data().size();
  EXPECT_LT(shed, static_cast<size_t>(flood + 1));
  // A record under the old keys opens nothing; under the new ones the click arrives.
  ASSERT_TRUE(direct->send(direct_sealed, v.seal(R"({"kind":"old"})", self_)));
  ASSERT_TRUE(v.take_accept(accepts(*direct).back(), room_, self_, authority_.key.public_key, fingerprints_));
  ASSERT_TRUE(direct->send(direct_sealed, v.seal(R"({"kind":"mouse","action":"up","button":0})", self_)));
  EXPECT_TRUE(eventually([&] {
    auto all = data();
    return !all.empty() && all.back() == R"(viewer-u1-a {"kind":"mouse","action":"up","button":0})";
  }));
  for (const auto& d : data()) EXPECT_EQ(d.find("old"), std::string::npos);
  EXPECT_TRUE(hub_->has(v.identity));

  // Held again and flooded, the viewer closes its channel: the close is not shed with the flood.
  release_ = std::promise<void>();
  released_ = release_.get_future().share();
  released_once_ = false;
  holding_ = false;
  before = received();
  ASSERT_TRUE(direct->send(direct_sealed, v.seal(R"({"kind":"hello"})", self_)));
  ASSERT_TRUE(eventually([&] { return holding_.load(); }));
  for (int i = 0; i < flood; ++i) ASSERT_TRUE(direct->send(direct_sealed, v.seal(R"({"kind":"move"})", self_)));
  ASSERT_TRUE(eventually([&] { return received() == before + 1 + flood; }, 120s)) << "the flood did not arrive whole";
  ASSERT_TRUE(eventually([&] { return dropping() == 2; })) << "nothing was shed";
  direct->pc().close_data_channel(direct_channel_label);
  // Time for the close to reach the full queue; the outcome below holds however long it takes.
  std::this_thread::sleep_for(300ms);
  release_held();
  EXPECT_TRUE(eventually([&] { return gone() == std::vector<std::string>{v.identity}; }));
  auto closed = events_named("direct_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["reason"], "channel_closed");
}

// The publisher sheds a direct viewer's messages while one of its files streams in: the stream's
// later chunks and its trailer may be among the shed ones, so it can no longer end whole. It ends
// at the loss with an error (not after the read limit, and never as a whole file), and its place
// among the peer's few streams is free again.
TEST_F(DirectHubTest, AStreamWhoseMessagesThePublisherShedsEndsAtTheLoss) {
  // The reader outlives the test when the stream never ends.
  struct Ended {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> streams;  // content, error
  };
  auto shared = std::make_shared<Ended>();
  auto& mu = shared->mu;
  auto& ended = shared->streams;
  ASSERT_TRUE(hub_->register_stream_handler(
      files_topic, [shared](const std::string&, const std::map<std::string, std::string>&, ByteSource reader) {
        std::string content, error;
        Bytes buffer(4096);
        for (;;) {
          auto n = reader(buffer);
          if (!n) {
            error = n.error();
            break;
          }
          if (*n == 0) break;
          content.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        std::lock_guard lock(shared->mu);
        shared->streams.emplace_back(content, error);
      }));
  auto direct = std::make_unique<DirectViewer>();
  Viewer v("viewer-u1-a", 0x31);
  ASSERT_TRUE(connect_and_key(*direct, v));
  auto header = [](const std::string& id) {
    return e2ee::to_bytes(json{{"id", id}, {"topic", files_topic}, {"name", "x"}, {"size", 5}}.dump());
  };
  auto chunk = [](const std::string& id, const std::string& data) {
    return e2ee::to_bytes(std::string(1, static_cast<char>(id.size())) + id + data);
  };
  size_t before = hub_->messages_received(v.identity).value_or(0);
  hold_ = true;
  ASSERT_TRUE(direct->send(direct_sealed, v.seal(R"({"kind":"hello"})", self_)));
  ASSERT_TRUE(eventually([&] { return holding_.load(); }));
  ASSERT_TRUE(direct->send(direct_stream_header, header("s1")));
  ASSERT_TRUE(direct->send(direct_stream_chunk, chunk("s1", "hel")));
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(direct->send(direct_sealed, v.seal(R"({"kind":"move"})", self_)));
  ASSERT_TRUE(direct->send(direct_stream_chunk, chunk("s1", "lo")));
  ASSERT_TRUE(direct->send(direct_stream_trailer, e2ee::to_bytes("s1")));
  // The flood's waits take the floods' bound: under the sanitizers on a loaded machine it comes in slowly.
  ASSERT_TRUE(eventually([&] { return dropping() == 1; }, 120s)) << "nothing was shed";
  // The chunk and the trailer reached the full queue, so they were shed with the flood's rest.
  ASSERT_TRUE(eventually([&] { return hub_->messages_received(v.identity).value_or(0) == before + 3000 + 5; }, 120s))
      << "the flood did not arrive whole";
  release_held();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !ended.empty();
  }, 120s)) << "the stream waits for chunks that were shed";
  std::lock_guard lock(mu);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].second, "") << "ended whole with " << ended[0].first;
}

// The SCTP decoders of this process that open a stream while it is in scope: where each side of a
// direct connection takes in what the association carries. `stop_taking` has them drop every
// packet from then on, until the scope ends: nothing reaches either side's SCTP any more, so what
// one side sends waits unacknowledged, as beside a viewer that stopped reading its connection.
// Holding the viewer's message handler instead is no such stop: the decoder queues what arrives
// without bound behind it, and a publisher that sends no faster than the connection carries (a
// sending thread that a loaded machine slows) never has a backlog.
class SctpDecodersOpened {
 public:
  SctpDecodersOpened() : state_(std::make_shared<State>()) {
    handed_to_hook(state_.get());
    // The hook's own reference, let go by GLib once the hook is removed and no call of it runs.
    hook_ = g_signal_add_emission_hook(
        pad_added_, 0,
        +[](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
          auto& state = **static_cast<std::shared_ptr<State>*>(data);
          taken_in_hook(&state);
          auto* element = GST_ELEMENT(g_value_get_object(&params[0]));
          GstElementFactory* factory = gst_element_get_factory(element);
          if (factory == nullptr || std::string(GST_OBJECT_NAME(factory)) != "sctpdec") return TRUE;
          std::lock_guard lock(state.mu);
          if (std::ranges::find(state.decoders, element) == state.decoders.end())
            state.decoders.push_back(GST_ELEMENT(gst_object_ref(element)));
          return TRUE;
        },
        new std::shared_ptr<State>(state_), +[](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }
  ~SctpDecodersOpened() { g_signal_remove_emission_hook(pad_added_, hook_); }
  SctpDecodersOpened(const SctpDecodersOpened&) = delete;
  SctpDecodersOpened& operator=(const SctpDecodersOpened&) = delete;

  // How many decoders drop what they are given from now on.
  std::size_t stop_taking() {
    taken_in_hook(state_.get());
    std::lock_guard lock(state_->mu);
    for (GstElement* decoder : state_->decoders) {
      GstPad* sink = gst_element_get_static_pad(decoder, "sink");
      if (sink == nullptr) continue;
      gst_pad_add_probe(
          sink, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          +[](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
      gst_object_unref(sink);
    }
    return state_->decoders.size();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<GstElement*> decoders;
    ~State() {
      for (GstElement* decoder : decoders) gst_object_unref(decoder);
    }
  };
  const guint pad_added_ = g_signal_lookup("pad-added", GST_TYPE_ELEMENT);
  std::shared_ptr<State> state_;
  gulong hook_ = 0;
};

// A direct viewer that stops reading cannot make the publisher keep what it sends without end:
// past a backlog on its channel the viewer is closed and the sends fail, where before every send
// was taken and buffered.
TEST_F(DirectHubTest, AViewerThatStopsReadingIsClosedOnceItsBacklogIsFull) {
  SctpDecodersOpened decoders;
  DirectViewer direct;
  Viewer v("viewer-u1-a", 0x31);
  ASSERT_TRUE(connect_and_key(direct, v));
  // Both sides have opened streams by now: the viewer its channels, the publisher its accept.
  ASSERT_EQ(decoders.stop_taking(), 2u);
  const Bytes body(60000, 0x55);
  size_t taken = 0;
  for (int i = 0; i < 1000; ++i) {  // 60 MB
    if (!hub_->send(v.identity, direct_sealed, body, false)) break;
    ++taken;
  }
  EXPECT_LT(taken * body.size(), 2 * static_cast<size_t>(direct_send_backlog)) << taken << " sends taken";
  // The viewer is forgotten before its closing is told.
  EXPECT_TRUE(eventually([&] { return !hub_->has(v.identity) && !events_named("direct_closed").empty(); }));
  auto closed = events_named("direct_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["reason"], "send_backlog");
}

}  // namespace
}  // namespace quelby::publisher
