// The built program with direct screens on: viewers connect over the signalling on the program's
// standard input and output. One on webrtcbin keys itself, takes control, drops a sealed file,
// receives the cast and is closed when it joins the room itself; a plain page in headless
// Chromium decrypts the cast in an encoded transform.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/process.hpp"
#include "testing/browser_tmp.hpp"
#include "testing/checked_signals.hpp"
#include "testing/http_server.hpp"
#include "publisher/direct_viewer_for_tests.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/private_display.hpp"
#include "testing/room_server/loopback_room_server.hpp"
#include "testing/eventually.hpp"
#include "testing/quiet_writes.hpp"

namespace quelby::publisher {
namespace {

using namespace std::chrono_literals;
using quelby::testing::LoopbackRoomServer;
using testing::Bytes;
using testing::DirectViewer;
using testing::Viewer;
using json = nlohmann::json;

using testing::eventually;

// Lines of a descriptor, read on a task of their own until it ends.
class LineCollector {
 public:
  explicit LineCollector(int fd) : fd_(fd), reader_([this] { run(); }) {}
  ~LineCollector() { reader_.join(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }

 private:
  void run() {
    std::string pending;
    char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::lock_guard lock(mu_);
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  }
  int fd_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

// The built program casting the fake helper into a loopback room, with screen encryption and
// direct screens on; its standard input and output carry the direct signalling.
class DeskPublisherDirect : public quelby::testing::MachineRootTest {
 protected:
  // The helper source by default; `source_args` name another source instead.
  void start(std::vector<std::string> source_args = {}) {
    auto claims = json{{"sub", "agent-pub"}, {"video", {{"room", "room-7"}}}};
    std::string token = "eyJhbGciOiJIUzI1NiJ9." + e2ee::base64url(e2ee::to_bytes(claims.dump())) + ".c2ln";
    quelby::testing::RoomServerOptions server_options;
    server_options.token = token;
    auto server = LoopbackRoomServer::start(server_options);
    ASSERT_TRUE(server) << server.error();
    room_ = std::move(*server);
    auto ik = e2ee::signing_key_from_seed(Bytes(32, 5))->public_key;
    platform::ProcessOptions options;
    options.program = DESK_PUBLISHER_PATH;
    options.args = {"--url", room_->url(), "--token", token};
    if (source_args.empty()) {
      source_args = {"--helper", FAKE_HELPER_PATH, "--files", "--files-root", (root() / "drops").string()};
    }
    options.args.insert(options.args.end(), source_args.begin(), source_args.end());
    options.env_set = {{"FAKE_HELPER_LOG", (root() / "helper.log").string()},
                       {"FAKE_HELPER_MODE", "files"},
                       {"K2K_SCREEN_DIRECT", "1"},
                       {"K2K_SCREEN_IDENTITY_SEED", e2ee::base64url(Bytes(32, 5))},
                       {"K2K_SCREEN_AUTHORITY_KEY", authority_.public_text()},
                       {"K2K_SCREEN_ATTESTATION", e2ee::base64url(authority_.attest("room-7", "agent-pub", ik))}};
    options.env_set.insert(options.env_set.end(), extra_env_.begin(), extra_env_.end());
    options.stdin_target = platform::StdioTarget::pipe();
    options.stdout_target = platform::StdioTarget::pipe();
    options.stderr_target = platform::StdioTarget::pipe();
    auto process = platform::start_process(options);
    ASSERT_TRUE(process);
    process_ = std::move(*process);
    to_program_ = process_->take_stdin_pipe();
    out_ = std::make_unique<LineCollector>(process_->stdout_pipe());
    err_ = std::make_unique<LineCollector>(process_->stderr_pipe());
  }
  // Ends the program with SIGTERM: its exit code, none when it did not end.
  std::optional<int> stop() {
    if (to_program_ >= 0) ::close(std::exchange(to_program_, -1));
    if (!process_) return std::nullopt;
    std::optional<int> code;
    if (process_->kill(SIGTERM)) {
      auto status = process_->wait_for(60s);
      if (status && *status) code = (*status)->exit_code();
    }
    if (!code) {
      (void)process_->kill(SIGKILL);
      (void)process_->wait_for(quelby::testing::eventually_limit);
    }
    out_.reset();
    err_.reset();
    process_.reset();
    return code;
  }
  void TearDown() override {
    stop();
    MachineRootTest::TearDown();
  }
  // More of the fake helper's environment, for the next start.
  std::vector<std::pair<std::string, std::string>> extra_env_;
  bool casting() {
    return eventually([&] { return !out_->lines().empty() && !room_->access_units().empty(); });
  }
  // Hands the program an offer under a grant bound to `fingerprint`; the answer line.
  json offer(const Viewer& viewer, const std::string& fingerprint, const std::string& sdp) {
    auto grant = authority_.grant({{"v", 1}, {"room", "room-7"}, {"identity", viewer.identity},
                                   {"epk", e2ee::base64url(viewer.epk)}, {"control", true}, {"files", true},
                                   {"exp", 4'000'000'000}, {"dtls", fingerprint}});
    std::string line = json{{"op", "offer"}, {"id", "o1"}, {"grant", grant}, {"offer", sdp}}.dump() + "\n";
    // A program that ended fails the write (EPIPE).
    EXPECT_TRUE(quelby::testing::write_all_without_sigpipe(to_program_, line));
    json answer;
    eventually([&] {
      for (const auto& text : out_->lines()) {
        auto message = json::parse(text, nullptr, false);
        if (message.is_object() && message.value("id", "") == "o1") answer = message;
      }
      return !answer.is_null();
    });
    return answer;
  }
  bool stderr_has(const std::string& text) { return err_->all().find(text) != std::string::npos; }
  // How far a direct viewer's session went.
  struct Served {
    bool started = false;
    std::string answer_sdp;
    bool keyed = false, granted = false, decrypting = false, closed = false;
  };
  // What every served viewer sees: the hello first, the answer, its keys, control, the cast, the
  // close when it joins the room, and the program's normal end.
  void expect_served(const std::string& out, const std::string& err, const Served& served, std::optional<int> code) {
    ASSERT_TRUE(served.started) << err;
    EXPECT_EQ(json::parse(out.substr(0, out.find('\n'))),
              (json{{"op", "hello"}, {"direct", 1}, {"publisher", "agent-pub"}}));
    ASSERT_FALSE(served.answer_sdp.empty()) << out << err;
    EXPECT_TRUE(served.keyed) << err;
    EXPECT_TRUE(served.granted) << err;
    EXPECT_TRUE(served.decrypting) << err;
    EXPECT_TRUE(served.closed) << err;
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(err.find(R"("event":"direct_connected")"), std::string::npos);
  }
  // Offers under a grant bound to the viewer's certificate and takes the answer; whether the
  // viewer was keyed by the accept bound to both fingerprints. `answer_sdp` is empty without an answer.
  bool connect_and_key(DirectViewer& direct, Viewer& viewer, std::string& answer_sdp) {
    auto answer = offer(viewer, direct.fingerprint(), direct.offer());
    if (answer.value("op", "") == "answer") {
      answer_sdp = answer["answer"];
      EXPECT_TRUE(direct.pc().accept_answer(answer_sdp));
    }
    std::pair fingerprints{direct.fingerprint(), sdp_fingerprint(answer_sdp)};
    return eventually([&] {
      for (const auto& record : direct.frames_of(direct_sealed)) {
        std::string text(record.begin(), record.end());
        if (viewer.take_accept(text, "room-7", "agent-pub", authority_.key.public_key, fingerprints)) return true;
      }
      return false;
    });
  }
  // A press takes control: the answer comes back sealed on the viewer's own channel.
  static bool press_granted(DirectViewer& direct, Viewer& viewer) {
    (void)direct.send(direct_sealed, viewer.seal(R"({"kind":"mouse","action":"down","button":1,"nx":0.5,"ny":0.5})",
                                                 "agent-pub"));
    return eventually([&] {
      for (const auto& record : direct.frames_of(direct_sealed)) {
        auto opened = viewer.open(record, "agent-pub");
        if (opened && std::string(opened->begin(), opened->end()).find("\"granted\":true") != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }
  // The cast reaches the viewer encrypted with the room's frame key.
  static bool cast_decrypts(DirectViewer& direct, Viewer& viewer) {
    return eventually([&] {
      size_t decrypted = 0;
      for (const auto& unit : direct.units()) decrypted += testing::decrypt_received_frame(viewer, unit) ? 1 : 0;
      return decrypted >= 3;
    });
  }

  testing::Authority authority_;
  std::unique_ptr<LoopbackRoomServer> room_;
  std::optional<platform::Process> process_;
  int to_program_ = -1;
  std::unique_ptr<LineCollector> out_, err_;
};

TEST_F(DeskPublisherDirect, ADirectViewerTakesControlDropsASealedFileReceivesTheCastAndIsClosedOnJoiningTheRoom) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto& room = *room_;
  DirectViewer direct;
  Viewer viewer("viewer-u1-a", 9);
  Served served;
  bool dropped = false;
  served.started = casting();
  if (served.started) {
    served.keyed = connect_and_key(direct, viewer, served.answer_sdp);
    if (served.keyed) {
      served.granted = press_granted(direct, viewer);
      // A file dropped over the direct connection, sealed, lands in staging and is delivered.
      auto statuses = [&] {
        std::vector<std::string> states;
        for (const auto& record : direct.frames_of(direct_sealed)) {
          auto opened = viewer.open(record, "agent-pub");
          auto message = opened ? json::parse(opened->begin(), opened->end(), nullptr, false) : json();
          if (message.is_object() && message.value("type", "") == "file_drop_status") states.push_back(message["state"]);
        }
        return states;
      };
      auto files_offered = eventually([&] {
        for (const auto& record : direct.frames_of(direct_sealed)) {
          auto opened = viewer.open(record, "agent-pub");
          auto message = opened ? json::parse(opened->begin(), opened->end(), nullptr, false) : json();
          if (message.is_object() && message.value("type", "") == "publisher_status" && message["files"].is_object()) {
            return true;
          }
        }
        return false;
      });
      EXPECT_TRUE(files_offered);
      (void)direct.send(direct_sealed,
                        viewer.seal(R"({"kind":"file_drop_begin","id":"drop-0001","nx":0.5,"ny":0.5,)"
                                    R"("items":[{"path":"hello.txt","size":5}]})",
                                    "agent-pub"));
      if (eventually([&] { return !statuses().empty(); })) {
        // Bound to the stream's attributes record, the viewer's first.
        auto record = *e2ee::seal_record(viewer.to_publisher, e2ee::kind_viewer_chunk, 0, 0, viewer.identity, "agent-pub",
                                         e2ee::stream_context("drop-0001", "hello.txt", 0), e2ee::to_bytes("hello"));
        Bytes chunk = {1, 's', 0, 0, static_cast<std::uint8_t>(record.size() >> 8), static_cast<std::uint8_t>(record.size())};
        chunk.insert(chunk.end(), record.begin(), record.end());
        auto sealed = e2ee::base64url(viewer.seal_attributes(R"({"id":"drop-0001","path":"hello.txt"})", "agent-pub"));
        json header = {{"id", "s"}, {"topic", "quelby.files.v1"}, {"name", "file"}, {"size", chunk.size() - 2},
                       {"attributes", {{"sealed", sealed}}}};
        (void)direct.send(direct_stream_header, e2ee::to_bytes(header.dump()));
        (void)direct.send(direct_stream_chunk, chunk);
        (void)direct.send(direct_stream_trailer, e2ee::to_bytes("s"));
        dropped = eventually([&] { return statuses().size() >= 2; });
      }
      EXPECT_EQ(statuses(), (std::vector<std::string>{"accepted", "delivered"}));
      // The helper's cast reaches the viewer encrypted with the room's frame key.
      served.decrypting = cast_decrypts(direct, viewer);
      // The same viewer joining the room ends its direct connection.
      room.add_participant(viewer.identity);
      served.closed = eventually([&] { return stderr_has(R"("reason":"livekit_join")"); });
    }
  }
  std::string out = out_->all(), err = err_->all();
  auto code = stop();
  ASSERT_NO_FATAL_FAILURE(expect_served(out, err, served, code));
  EXPECT_TRUE(dropped) << err;
  size_t staged = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root() / "drops")) {
    if (entry.path().filename() != "hello.txt") continue;
    ++staged;
    std::ifstream in(entry.path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
  }
  EXPECT_EQ(staged, 1u);
  EXPECT_NE(err.find(R"("event":"direct_offer_answered")"), std::string::npos);
  EXPECT_EQ(err.find("direct screens unavailable"), std::string::npos);
  auto commands = testing::logged_helper_commands(root() / "helper.log");
  EXPECT_NE(std::find(commands.begin(), commands.end(), "input_display"), commands.end());
}

// The X11 source serves direct viewers the same way: keyed, control granted on a press, its
// cast decrypting, closed when the viewer joins the room.
// A relay between a direct viewer and the program cannot drop one of the viewer's sealed records
// unseen: the next one after the gap closes the viewer, and the control it held goes.
TEST_F(DeskPublisherDirect, ADirectViewerWhoseSealedRecordsArriveWithAGapIsClosed) {
  ASSERT_NO_FATAL_FAILURE(start());
  DirectViewer direct;
  Viewer viewer("viewer-u3-a", 13);
  bool started = casting(), keyed = false, granted = false, closed = false;
  if (started) {
    std::string answer_sdp;
    keyed = connect_and_key(direct, viewer, answer_sdp);
    if (keyed) {
      granted = press_granted(direct, viewer);
      ++viewer.seq[e2ee::channel_reliable];  // held back by the relay
      (void)direct.send(direct_sealed, viewer.seal(R"({"kind":"mouse","action":"up","button":1,"nx":0.5,"ny":0.5})",
                                                   "agent-pub"));
      closed = eventually([&] { return stderr_has(R"("event":"direct_closed","reason":"record_gap")"); });
    }
  }
  std::string err = err_->all();
  auto code = stop();
  ASSERT_TRUE(started) << err;
  EXPECT_TRUE(keyed) << err;
  EXPECT_TRUE(granted) << err;
  EXPECT_TRUE(closed) << err;
  EXPECT_NE(err.find(R"("event":"e2ee_viewer_dropped","reason":"record_gap")"), std::string::npos) << err;
  EXPECT_EQ(code, 0) << err;
}

// A room viewer under screen encryption sends a burst beyond what the publisher takes in from one
// sender, as a backlog after a network stall does: the publisher sheds the excess itself. It does
// not take its own drop for a relay's tampering: what the viewer holds is let go, the viewer is
// keyed again with a fresh accept, and its click under the new keys reaches the desktop. The helper
// takes no input from the burst's first press until the shed was seen, so the burst waits in the
// publisher's queue past its bound however fast or slow the machine sends and takes it.
TEST_F(DeskPublisherDirect, ARoomViewerWhoseBurstThePublisherShedsIsKeyedAgainAndHeard) {
  const std::filesystem::path let_input_go = root() / "let-input-go";
  extra_env_ = {{"FAKE_HELPER_HOLD_INPUT", let_input_go.string()}};
  ASSERT_NO_FATAL_FAILURE(start());
  Viewer viewer("viewer-r1", 21);
  auto grant = authority_.grant({{"v", 1}, {"room", "room-7"}, {"identity", viewer.identity},
                                 {"epk", e2ee::base64url(viewer.epk)}, {"control", true}, {"exp", 4'000'000'000}});
  // The accepts sent to the viewer, each once (the re-sends of one are the same text).
  auto accepts = [&] {
    std::vector<std::string> out;
    for (const auto& d : room_->data()) {
      if (d.destinations == std::vector<std::string>{viewer.identity} &&
          d.payload.starts_with(R"({"type":"e2ee_accept")") && std::find(out.begin(), out.end(), d.payload) == out.end()) {
        out.push_back(d.payload);
      }
    }
    return out;
  };
  auto send_sealed = [&](const std::string& message) {
    auto record = viewer.seal(message, "agent-pub");
    return room_->send_data(viewer.identity, std::string(record.begin(), record.end())).has_value();
  };
  auto helper_lines = [&] {
    std::ifstream in(root() / "helper.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  auto helper_has = [&](const std::string& a, const std::string& b) {
    for (const auto& line : helper_lines()) {
      if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    }
    return false;
  };
  bool started = casting(), keyed = false, shed = false, rekeyed = false, released = false, heard = false;
  if (started) {
    room_->add_participant(viewer.identity, {{"quelby.screen_e2ee", grant}});
    keyed = eventually([&] {
      auto all = accepts();
      return !all.empty() && viewer.take_accept(all[0], "room-7", "agent-pub", authority_.key.public_key);
    });
    if (keyed) {
      EXPECT_TRUE(send_sealed(R"({"kind":"mouse","action":"down","button":0,"nx":0.5,"ny":0.5})"));
      for (int i = 0; i < 1300; ++i) {
        EXPECT_TRUE(send_sealed(json{{"kind", "mouse"}, {"action", "move"}, {"nx", i / 1300.0}, {"ny", 0.5}}.dump()));
      }
      // The burst comes in, and its queue drains, slowly under the sanitizers on a loaded machine:
      // what waits for either takes the floods' bound.
      shed = eventually([&] { return stderr_has("room: dropping messages of viewer-r1"); }, 120s);
      std::ofstream(let_input_go).put('\n');
      rekeyed = eventually([&] { return accepts().size() >= 2; }, 120s);
      // The held button goes up (the source turns the release of everything into its button-up).
      released = eventually([&] { return helper_has(R"("action":"up")", R"("button":0)"); }, 120s);
      if (rekeyed) {
        // Each stretch of the burst that was shed keys the viewer again: it clicks under the
        // latest keys it has, and again when newer ones come.
        std::string taken;
        heard = eventually([&] {
          if (auto latest = accepts().back(); latest != taken) {
            taken = latest;
            EXPECT_TRUE(viewer.take_accept(taken, "room-7", "agent-pub", authority_.key.public_key));
            EXPECT_TRUE(send_sealed(R"({"kind":"mouse","action":"down","button":2,"nx":0.25,"ny":0.25})"));
          }
          return helper_has("input_display", R"("button":2)");
        }, 120s);
      }
    }
  }
  std::string err = err_->all();
  auto code = stop();
  ASSERT_TRUE(started) << err;
  ASSERT_TRUE(keyed) << err;
  EXPECT_TRUE(shed) << err;
  EXPECT_TRUE(rekeyed) << err;
  EXPECT_TRUE(released) << err;
  EXPECT_TRUE(heard) << err;
  EXPECT_EQ(err.find("record_gap"), std::string::npos) << err;
  EXPECT_EQ(err.find("e2ee_viewer_dropped"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("event":"e2ee_viewer_rekeyed","reason":"publisher_dropped")"), std::string::npos) << err;
  EXPECT_EQ(code, 0) << err;
}

TEST_F(DeskPublisherDirect, TheX11SourceServesADirectViewer) {
  quelby::testing::PrivateDisplay display;
  if (!display.start_with("320x240x24", false)) GTEST_SKIP() << "no Xvfb";
  ASSERT_NO_FATAL_FAILURE(start({"--source", "x11", "--display", std::getenv("DISPLAY"), "--w", "320", "--h", "240",
                                 "--fps", "15", "--codec", "h264"}));
  DirectViewer direct;
  Viewer viewer("viewer-u2-a", 11);
  Served served;
  served.started = casting();
  if (served.started) {
    served.keyed = connect_and_key(direct, viewer, served.answer_sdp);
    if (served.keyed) {
      served.granted = press_granted(direct, viewer);
      (void)direct.send(direct_sealed, viewer.seal(R"({"kind":"mouse","action":"up","button":1,"nx":0.5,"ny":0.5})",
                                                   "agent-pub"));
      served.decrypting = cast_decrypts(direct, viewer);
      room_->add_participant(viewer.identity);
      served.closed = eventually([&] { return stderr_has(R"("reason":"livekit_join")"); });
    }
  }
  std::string out = out_->all(), err = err_->all();
  auto code = stop();
  expect_served(out, err, served, code);
}

// --- A plain page in headless Chromium as the direct viewer ------------------------------------

// The page offers a receive-only video track and the screen channel under a certificate of its
// own, hands the channel's messages to the test, takes the frame key the test derived from the
// publisher's accept, decrypts every frame in an encoded transform and reads the frame number
// and a colour of each decoded picture.
constexpr const char* direct_page = R"page(<!doctype html>
<html><body><video id="v" autoplay muted playsinline></video><canvas id="c"></canvas>
<script>
const post = (path, body) => fetch(path, { method: 'POST', body });
const hex = (bytes) => Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const worker = new Worker('/worker.js');
const frames = [], colours = [];
let reported = false, decrypted = 0, failed = 0;
worker.onmessage = (e) => { decrypted = e.data.decrypted; failed = e.data.failed; };
function sample() {
  const v = document.getElementById('v'), c = document.getElementById('c');
  const w = v.videoWidth, h = v.videoHeight;
  if (w >= 128 && h >= 16) {
    c.width = w; c.height = h;
    const ctx = c.getContext('2d', { willReadFrequently: true });
    ctx.drawImage(v, 0, 0);
    const row = ctx.getImageData(0, 4, 128, 1).data;
    let n = 0;
    for (let bit = 0; bit < 16; bit++) if (row[(bit * 8 + 4) * 4] > 128) n |= 1 << bit;
    const mid = ctx.getImageData(w >> 1, h >> 1, 1, 1).data;
    frames.push(n);
    colours.push([mid[0], mid[1], mid[2]]);
    if (frames.length >= 15 && !reported) {
      reported = true;
      post('/pictures', JSON.stringify({ frames, colours, decrypted, failed }));
    }
  }
  v.requestVideoFrameCallback(sample);
}
(async () => {
  try {
    const certificate = await RTCPeerConnection.generateCertificate({ name: 'ECDSA', namedCurve: 'P-256' });
    const legacy = 'createEncodedStreams' in RTCRtpReceiver.prototype;
    const pc = new RTCPeerConnection(legacy ? { certificates: [certificate], encodedInsertableStreams: true }
                                            : { certificates: [certificate] });
    pc.addTransceiver('video', { direction: 'recvonly' });
    const channel = pc.createDataChannel('quelby-screen-v1', { ordered: true });
    channel.binaryType = 'arraybuffer';
    channel.onmessage = (e) => post('/message', hex(e.data));
    pc.ontrack = (e) => {
      if (legacy) {
        const { readable, writable } = e.receiver.createEncodedStreams();
        worker.postMessage({ readable, writable }, [readable, writable]);
      } else {
        e.receiver.transform = new RTCRtpScriptTransform(worker, {});
      }
      const v = document.getElementById('v');
      v.srcObject = new MediaStream([e.track]);
      v.play().catch(() => {});
      v.requestVideoFrameCallback(sample);
    };
    setInterval(() => {
      const v = document.getElementById('v');
      post('/state', JSON.stringify({ connection: pc.connectionState, channel: channel.readyState, legacy,
                                      width: v.videoWidth, height: v.videoHeight, frames: frames.length,
                                      decrypted, failed }));
    }, 1000);
    await pc.setLocalDescription();
    for (let i = 0; i < 100 && pc.iceGatheringState !== 'complete'; i++) await sleep(50);
    await post('/offer', pc.localDescription.sdp);
    let answer = '';
    while (!(answer = await (await fetch('/answer')).text())) await sleep(100);
    await pc.setRemoteDescription({ type: 'answer', sdp: answer });
    let key = '';
    while (!(key = await (await fetch('/key')).text())) await sleep(100);
    worker.postMessage({ key });
  } catch (error) {
    post('/problem', String(error && error.stack || error));
  }
})();
</script></body></html>
)page";

// The encoded transform: a frame is its clear slice header, then the escaped sealed rest with
// the IV, the IV's length and the key index at its end.
constexpr const char* direct_worker = R"worker(
let key = null, index = -1, decrypted = 0, failed = 0;
const unhex = (text) => new Uint8Array(text.match(/../g).map((b) => parseInt(b, 16)));
function clearPrefix(u) {
  for (let i = 0; i + 3 < u.length; i++) {
    if (u[i] === 0 && u[i + 1] === 0 && u[i + 2] === 1) {
      const header = i + 3, type = u[header] & 0x1f;
      if (type === 1 || type === 5) return header + 2;
      i = header - 1;
    }
  }
  return -1;
}
function unescapeBody(u) {
  const out = [];
  let zeros = 0;
  for (const b of u) {
    if (zeros >= 2 && b === 3) { zeros = 0; continue; }
    out.push(b);
    zeros = b === 0 ? zeros + 1 : 0;
  }
  // A packetiser may drop the final zero byte of key index 0.
  if (index === 0 && out.length > 0 && out[out.length - 1] === 12) out.push(0);
  return new Uint8Array(out);
}
async function decrypt(frame, controller) {
  if (!key) return;
  try {
    const data = new Uint8Array(frame.data);
    const prefix = clearPrefix(data);
    if (prefix < 0) return;
    const body = unescapeBody(data.subarray(prefix));
    if (body.length < 30 || body[body.length - 2] !== 12 || body[body.length - 1] !== index) return;
    const iv = body.subarray(body.length - 14, body.length - 2);
    const plain = new Uint8Array(await crypto.subtle.decrypt(
        { name: 'AES-GCM', iv, additionalData: data.subarray(0, prefix) }, key, body.subarray(0, body.length - 14)));
    const out = new Uint8Array(prefix + plain.length);
    out.set(data.subarray(0, prefix));
    out.set(plain, prefix);
    frame.data = out.buffer;
    decrypted++;
    controller.enqueue(frame);
  } catch (error) {
    failed++;
  }
  postMessage({ decrypted, failed });
}
function pipe(readable, writable) {
  readable.pipeThrough(new TransformStream({ transform: decrypt })).pipeTo(writable);
}
onmessage = async (e) => {
  if (e.data.readable) pipe(e.data.readable, e.data.writable);
  if (e.data.key) {
    const [i, raw] = e.data.key.split(' ');
    key = await crypto.subtle.importKey('raw', unhex(raw), 'AES-GCM', false, ['decrypt']);
    index = Number(i);
  }
};
onrtctransform = (e) => pipe(e.transformer.readable, e.transformer.writable);
)worker";

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<Bytes> bytes_of_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto value = std::stoi(text.substr(i, 2), nullptr, 16);
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

TEST_F(DeskPublisherDirect, APlainPageConnectsUnderItsCertificateAndDecryptsInAnEncodedTransform) {
  const std::filesystem::path chromium = "/usr/bin/chromium";
  if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "no chromium";
  ASSERT_NO_FATAL_FAILURE(start());
  // What the page and the test hand each other.
  struct Exchange {
    std::mutex mu;
    std::string offer, answer, key, pictures, problem, state;
    std::vector<Bytes> messages;
  };
  auto exchange = std::make_shared<Exchange>();
  quelby::testing::HttpServer http;
  using quelby::testing::ScriptedResponse;
  http.set_default("GET", "/", ScriptedResponse::text(200, direct_page).with_header("Content-Type", "text/html"));
  http.set_default("GET", "/worker.js",
                   ScriptedResponse::text(200, direct_worker).with_header("Content-Type", "text/javascript"));
  auto store = [exchange](std::string Exchange::*field) {
    return [exchange, field](const quelby::testing::RecordedHttpRequest& request) {
      std::lock_guard lock(exchange->mu);
      (*exchange).*field = request.body;
      return ScriptedResponse::status_only(204);
    };
  };
  auto serve = [exchange](std::string Exchange::*field) {
    return [exchange, field](const quelby::testing::RecordedHttpRequest&) {
      std::lock_guard lock(exchange->mu);
      return ScriptedResponse::text(200, (*exchange).*field);
    };
  };
  http.set_handler("POST", "/offer", store(&Exchange::offer));
  http.set_handler("POST", "/pictures", store(&Exchange::pictures));
  http.set_handler("POST", "/problem", store(&Exchange::problem));
  http.set_handler("POST", "/state", store(&Exchange::state));
  http.set_handler("GET", "/answer", serve(&Exchange::answer));
  http.set_handler("GET", "/key", serve(&Exchange::key));
  http.set_handler("POST", "/message", [exchange](const quelby::testing::RecordedHttpRequest& request) {
    std::lock_guard lock(exchange->mu);
    if (auto bytes = bytes_of_hex(request.body)) exchange->messages.push_back(*bytes);
    return ScriptedResponse::status_only(204);
  });
  auto field = [exchange](std::string Exchange::*member) {
    std::lock_guard lock(exchange->mu);
    return (*exchange).*member;
  };

  ASSERT_TRUE(casting());
  platform::ProcessOptions browser_options;
  browser_options.program = chromium;
  browser_options.args = {"--headless=new",
                          "--no-sandbox",
                          "--disable-gpu",
                          "--no-first-run",
                          "--user-data-dir=" + (root() / "chromium").string(),
                          // ICE stays on loopback, with plain addresses in the candidates.
                          "--allow-loopback-in-peer-connection",
                          "--disable-features=WebRtcHideLocalIpsWithMdns",
                          "--autoplay-policy=no-user-gesture-required",
                          http.base_url() + "/"};
  // The browser's helper processes go with it.
  browser_options.new_process_group = true;
  browser_options.env_set = {quelby::testing::browser_tmp_in(root())};
  browser_options.stdout_target = platform::StdioTarget::file(root() / "chromium.out");
  browser_options.stderr_target = platform::StdioTarget::file(root() / "chromium.err");
  auto browser = platform::start_process(browser_options);
  ASSERT_TRUE(browser);
  struct KillBrowser {
    platform::Process& process;
    ~KillBrowser() {
      quelby::testing::signal_own_childs_group(process.pid(), SIGKILL);
      (void)process.kill(SIGKILL);
      (void)process.wait_for(quelby::testing::eventually_limit);
    }
  } kill_browser{*browser};

  ASSERT_TRUE(eventually([&] { return !field(&Exchange::offer).empty() || !field(&Exchange::problem).empty(); }, 60s))
      << "the page made no offer";
  ASSERT_EQ(field(&Exchange::problem), "");
  std::string page_offer = field(&Exchange::offer);
  Viewer viewer("viewer-u1-page", 21);
  auto answer = offer(viewer, sdp_fingerprint(page_offer), page_offer);
  ASSERT_EQ(answer.value("op", ""), "answer") << answer.dump() << err_->all();
  std::string answer_sdp = answer["answer"];
  {
    std::lock_guard lock(exchange->mu);
    exchange->answer = answer_sdp;
  }
  // The accept arrives on the page's channel; the test keys the page with the frame key in it.
  std::pair fingerprints{sdp_fingerprint(page_offer), sdp_fingerprint(answer_sdp)};
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(exchange->mu);
    for (const auto& message : exchange->messages) {
      if (message.empty() || message[0] != direct_sealed) continue;
      std::string text(message.begin() + 1, message.end());
      if (viewer.take_accept(text, "room-7", "agent-pub", authority_.key.public_key, fingerprints)) return true;
    }
    return false;
  })) << err_->all();
  auto media = e2ee::derive_media_key(viewer.raw_keys.at(viewer.current));
  {
    std::lock_guard lock(exchange->mu);
    exchange->key = std::to_string(viewer.current) + " " + hex_of(media);
  }
  bool pictured = eventually([&] { return !field(&Exchange::pictures).empty(); }, 90s);
  auto err = err_->all();
  ASSERT_TRUE(pictured) << field(&Exchange::problem) << " " << field(&Exchange::state) << "\n" << err;
  auto pictures = json::parse(field(&Exchange::pictures));
  std::vector<int> numbers = pictures["frames"];
  ASSERT_GE(numbers.size(), 15u);
  // Frame numbers of the helper's cast: they go up (a picture may be shown twice).
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_GE(numbers[i], numbers[i - 1]) << pictures.dump();
  EXPECT_GT(numbers.back(), numbers.front()) << pictures.dump();
  // The helper's background is dark red (its chroma over video black). A picture shown before the
  // first decoded one, or concealed after a loss on a loaded machine, may read wrong: one in ten.
  std::size_t red = 0;
  for (const auto& colour : pictures["colours"]) {
    red += colour.size() == 3 && std::abs(colour[0].get<int>() - 180) <= 45 && colour[1].get<int>() < 48 &&
                   colour[2].get<int>() < 48
               ? 1
               : 0;
  }
  EXPECT_GE(red, pictures["colours"].size() - pictures["colours"].size() / 10) << pictures.dump();
  EXPECT_GT(pictures["decrypted"].get<int>(), 0);
  EXPECT_NE(err.find(R"("event":"direct_connected")"), std::string::npos);
}

}  // namespace
}  // namespace quelby::publisher
