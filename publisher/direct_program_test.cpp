// The built program with direct screens on: a viewer connects over the signalling on the
// program's standard input and output, keys itself, takes control, receives the cast, and is
// closed when it joins the room itself.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "platform/process.hpp"
#include "publisher/direct_viewer_for_tests.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/room_server/loopback_room_server.hpp"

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

class DeskPublisherDirect : public quelby::testing::MachineRootTest {};

TEST_F(DeskPublisherDirect, ADirectViewerTakesControlReceivesTheCastAndIsClosedWhenItJoinsTheRoom) {
  testing::Authority authority;
  auto seed = e2ee::base64url(Bytes(32, 5));
  auto ik = e2ee::signing_key_from_seed(Bytes(32, 5))->public_key;
  auto claims = json{{"sub", "agent-pub"}, {"video", {{"room", "room-7"}}}};
  std::string token = "eyJhbGciOiJIUzI1NiJ9." + e2ee::base64url(e2ee::to_bytes(claims.dump())) + ".c2ln";
  quelby::testing::RoomServerOptions server_options;
  server_options.token = token;
  auto server = LoopbackRoomServer::start(server_options);
  ASSERT_TRUE(server) << server.error();
  auto& room = **server;

  platform::ProcessOptions options;
  options.program = DESK_PUBLISHER_PATH;
  options.args = {"--url", room.url(), "--token", token, "--helper", FAKE_HELPER_PATH};
  options.env_set = {{"FAKE_HELPER_LOG", (root() / "helper.log").string()},
                     {"K2K_SCREEN_DIRECT", "1"},
                     {"K2K_SCREEN_IDENTITY_SEED", seed},
                     {"K2K_SCREEN_AUTHORITY_KEY", authority.public_text()},
                     {"K2K_SCREEN_ATTESTATION", e2ee::base64url(authority.attest("room-7", "agent-pub", ik))}};
  options.stdin_target = platform::StdioTarget::pipe();
  options.stdout_target = platform::StdioTarget::pipe();
  options.stderr_target = platform::StdioTarget::pipe();
  auto process = platform::start_process(options);
  ASSERT_TRUE(process);
  int to_program = process->take_stdin_pipe();
  LineCollector out(process->stdout_pipe());
  LineCollector err(process->stderr_pipe());
  auto answer_line = [&]() -> json {
    for (const auto& line : out.lines()) {
      auto message = json::parse(line, nullptr, false);
      if (message.is_object() && message.value("op", "") != "hello" && message.value("op", "") != "viewers") {
        return message;
      }
    }
    return nullptr;
  };
  auto stderr_has = [&](const std::string& text) { return err.all().find(text) != std::string::npos; };

  DirectViewer direct;
  Viewer viewer("viewer-u1-a", 9);
  std::string answer_sdp;
  bool keyed = false, granted = false, casting = false, closed = false;
  bool started = eventually([&] { return !out.lines().empty() && !room.access_units().empty(); });
  if (started) {
    auto grant = authority.grant({{"v", 1}, {"room", "room-7"}, {"identity", viewer.identity},
                                  {"epk", e2ee::base64url(viewer.epk)}, {"control", true}, {"files", false},
                                  {"exp", 4'000'000'000}, {"dtls", direct.fingerprint()}});
    std::string line = json{{"op", "offer"}, {"id", "o1"}, {"grant", grant}, {"offer", direct.offer()}}.dump() + "\n";
    EXPECT_EQ(::write(to_program, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_TRUE(eventually([&] { return !answer_line().is_null(); }));
    auto answer = answer_line();
    if (answer.value("op", "") == "answer") {
      answer_sdp = answer["answer"];
      EXPECT_TRUE(direct.pc().accept_answer(answer_sdp));
    }
    std::pair fingerprints{direct.fingerprint(), sdp_fingerprint(answer_sdp)};
    keyed = eventually([&] {
      for (const auto& record : direct.frames_of(direct_sealed)) {
        std::string text(record.begin(), record.end());
        if (viewer.take_accept(text, "room-7", "agent-pub", authority.key.public_key, fingerprints)) return true;
      }
      return false;
    });
    if (keyed) {
      // The press takes control: the answer comes back sealed on the viewer's own channel.
      (void)direct.send(direct_sealed, viewer.seal(R"({"kind":"mouse","action":"down","button":1,"nx":0.5,"ny":0.5})",
                                                   "agent-pub"));
      granted = eventually([&] {
        for (const auto& record : direct.frames_of(direct_sealed)) {
          auto opened = viewer.open(record, "agent-pub");
          if (opened && std::string(opened->begin(), opened->end()).find("\"granted\":true") != std::string::npos) {
            return true;
          }
        }
        return false;
      });
      // The helper's cast reaches the viewer encrypted with the room's frame key.
      casting = eventually([&] {
        size_t decrypted = 0;
        for (const auto& unit : direct.units()) decrypted += testing::decrypt_received_frame(viewer, unit) ? 1 : 0;
        return decrypted >= 3;
      });
      // The same viewer joining the room ends its direct connection.
      room.add_participant(viewer.identity);
      closed = eventually([&] { return stderr_has(R"("reason":"livekit_join")"); });
    }
  }
  ::close(to_program);
  std::optional<int> code;
  if (process->kill(SIGTERM)) {
    auto status = process->wait_for(15s);
    if (status && *status) code = (*status)->exit_code();
  }
  if (!code) {
    (void)process->kill(SIGKILL);
    (void)process->wait_for(15s);
  }
  ASSERT_TRUE(started) << err.all();
  EXPECT_EQ(json::parse(out.lines().front()), (json{{"op", "hello"}, {"direct", 1}, {"publisher", "agent-pub"}}));
  ASSERT_FALSE(answer_sdp.empty()) << out.all() << err.all();
  EXPECT_TRUE(keyed) << err.all();
  EXPECT_TRUE(granted) << err.all();
  EXPECT_TRUE(casting) << err.all();
  EXPECT_TRUE(closed) << err.all();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(stderr_has(R"("event":"direct_offer_answered")"));
  EXPECT_TRUE(stderr_has(R"("event":"direct_connected")"));
  EXPECT_FALSE(stderr_has("direct screens unavailable"));
  auto commands = testing::logged_helper_commands(root() / "helper.log");
  EXPECT_NE(std::find(commands.begin(), commands.end(), "input_display"), commands.end());
}

}  // namespace
}  // namespace quelby::publisher
