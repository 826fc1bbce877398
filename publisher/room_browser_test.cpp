// The desk-publisher's screen track as a real viewer sees it: the built program casts the fake
// helper's pictures into the loopback room, and headless Chromium with the room client library
// subscribes through the room, decodes the track (decrypting it with the library's own frame
// decryption when the screen is encrypted) and reads each picture's frame number and colours.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "publisher/test_viewer_for_tests.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/browser_tmp.hpp"
#include "testing/room_server/loopback_room_server.hpp"
#include "testing/child_output.hpp"
#include "testing/eventually.hpp"
#include "testing/quiet_writes.hpp"

namespace quelby::publisher {
namespace {

using namespace std::chrono_literals;
using quelby::testing::LoopbackRoomServer;
using quelby::testing::RoomServerOptions;
using json = nlohmann::json;

constexpr int wanted_pictures = 20;

// The viewer page's run: its output lines as they come, with a deadline for each wait.
class BrowserViewer {
 public:
  // `scratch` is a folder the test removes, where the browser keeps what it leaves.
  static std::unique_ptr<BrowserViewer> start(const std::string& url, const std::string& token, bool encrypted,
                                              const std::filesystem::path& scratch) {
    platform::ProcessOptions options;
    options.program = QUELBY_NODE_PATH;
    options.args = {ROOM_VIEWER_SCRIPT, "--url", url, "--token", token, "--frames", std::to_string(wanted_pictures),
                    "--limit-s", "150"};
    if (encrypted) options.args.push_back("--encrypted");
    options.env_set = {quelby::testing::browser_tmp_in(scratch)};
    options.stdin_target = platform::StdioTarget::pipe();
    options.stdout_target = platform::StdioTarget::pipe();
    auto process = platform::start_process(options);
    if (!process) return nullptr;
    return std::unique_ptr<BrowserViewer>(new BrowserViewer(std::move(*process)));
  }
  // SIGTERM first: the driver then closes the browser it started, which SIGKILL would orphan.
  ~BrowserViewer() {
    if (!process_.kill(SIGTERM)) return;
    auto ended = process_.wait_for(60s);
    if (!ended || !*ended) {
      if (process_.kill(SIGKILL)) process_.wait_for(quelby::testing::eventually_limit);
    }
  }

  // The next line starting with one of `kinds` ("accept", "pictures", "problem"); none when the
  // run ends or the limit passes first.
  std::optional<std::pair<std::string, std::string>> next(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        return std::pair{line.substr(0, space), line.substr(space + 1)};
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd pfd{process_.stdout_pipe(), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(process_.stdout_pipe(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      // One page's report is bounded; a runaway one ends the wait.
      if (buffer_.size() > (8u << 20)) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool send(const std::string& line) {
    // A driver that has already ended fails the write (EPIPE).
    return quelby::testing::write_all_without_sigpipe(process_.stdin_pipe(), line + "\n");
  }

 private:
  explicit BrowserViewer(platform::Process process) : process_(std::move(process)) {}
  platform::Process process_;
  std::string buffer_;
};

class RoomBrowser : public quelby::testing::MachineRootTest {
 protected:
  // The program stops with the test, whichever way the test ends.
  struct Running {
    platform::Process process;
    ~Running() {
      if (process.kill(SIGKILL)) process.wait_for(quelby::testing::eventually_limit);
    }
    // SIGTERM as a user would stop it: its exit code.
    std::optional<int> stop() {
      if (!process.kill(SIGTERM)) return std::nullopt;
      auto status = process.wait_for(60s);
      if (!status || !*status) return std::nullopt;
      return (*status)->exit_code();
    }
  };
  std::unique_ptr<Running> start_program(LoopbackRoomServer& server, const std::string& token,
                                         platform::EnvironmentList env = {}) {
    platform::ProcessOptions options;
    options.program = DESK_PUBLISHER_PATH;
    options.args = {"--url", server.url(), "--token", token, "--helper", FAKE_HELPER_PATH};
    options.env_set = {{"FAKE_HELPER_LOG", (root() / "helper.log").string()}};
    options.env_set.insert(options.env_set.end(), env.begin(), env.end());
    options.stderr_target = platform::StdioTarget::file(root() / "publisher.err");
    auto process = platform::start_process(options);
    if (!process) return nullptr;
    return std::unique_ptr<Running>(new Running{std::move(*process)});
  }
  std::string publisher_errors() {
    std::ifstream in(root() / "publisher.err");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The publisher has a track on the wire.
  static bool casting(LoopbackRoomServer& server) {
    return server.wait_until([](auto& s) { return s.access_units().size() >= 3; }, 60s);
  }
};

bool near(const json& rgb, int r, int g, int b, int tolerance) {
  return rgb.is_array() && rgb.size() == 3 && std::abs(rgb[0].get<int>() - r) <= tolerance &&
         std::abs(rgb[1].get<int>() - g) <= tolerance && std::abs(rgb[2].get<int>() - b) <= tolerance;
}

// The pictures the page read: frame numbers always moving on, blocks black and white, the
// field dark red (R about 180, as BT.601 gives for the helper's chroma over black).
void expect_pictures(const std::string& text) {
  auto pictures = json::parse(text, nullptr, false);
  ASSERT_TRUE(pictures.is_object()) << text;
  auto frames = pictures["frames"].get<std::vector<int>>();
  ASSERT_GE(frames.size(), static_cast<size_t>(wanted_pictures)) << text;
  // A picture concealed after a loss on a loaded machine may read wrong; one in ten is allowed.
  size_t forward = 0, field = 0, blocks = 0;
  for (size_t i = 1; i < frames.size(); ++i) forward += frames[i] > frames[i - 1] ? 1 : 0;
  for (const auto& colour : pictures["colours"]) {
    field += near(colour["field"], 180, 0, 0, 45) ? 1 : 0;
    bool bright = colour["bright"].is_null() || near(colour["bright"], 255, 255, 255, 40);
    bool dark = colour["dark"].is_null() || near(colour["dark"], 0, 0, 0, 40);
    blocks += bright && dark ? 1 : 0;
  }
  size_t most = frames.size() - frames.size() / 10;
  EXPECT_GE(forward + 1, most) << text;
  EXPECT_GE(field, most) << text;
  EXPECT_GE(blocks, most) << text;
}

TEST_F(RoomBrowser, AViewerDecodesTheScreenTrackRelayedByTheRoom) {
  RoomServerOptions options;
  options.viewer_tokens["viewer-token"] = {"viewer-1", {}};
  auto server = LoopbackRoomServer::start(options);
  ASSERT_TRUE(server) << server.error();
  auto process = start_program(**server, options.token);
  ASSERT_TRUE(process);
  ASSERT_TRUE(casting(**server)) << publisher_errors();
  auto viewer = BrowserViewer::start((*server)->url(), "viewer-token", false, root());
  ASSERT_TRUE(viewer);
  std::optional<std::pair<std::string, std::string>> line;
  while ((line = viewer->next(180s)) && line->first == "accept") {
  }
  ASSERT_TRUE(line) << "the viewer page ended without a report";
  ASSERT_EQ(line->first, "pictures") << line->second;
  expect_pictures(line->second);
  auto events = (*server)->events();
  EXPECT_NE(std::find(events.begin(), events.end(), "viewer_subscribed viewer-1 TR_1"), events.end());
  EXPECT_EQ(process->stop(), 0);
}

TEST_F(RoomBrowser, AnEncryptedScreenIsDecryptedByTheLibraryWithTheKeyFromTheGroup) {
  testing::Authority authority;
  auto seed = e2ee::Bytes(32, 9);
  auto ik = e2ee::signing_key_from_seed(seed)->public_key;
  auto claims = json{{"sub", "agent-pub"}, {"video", {{"room", "room-7"}}}};
  testing::Viewer keys("viewer-1", 4);
  auto grant = authority.grant({{"v", 1}, {"room", "room-7"}, {"identity", "viewer-1"},
                                {"epk", e2ee::base64url(keys.epk)}, {"control", true}, {"exp", 4'000'000'000}});
  RoomServerOptions options;
  options.token = "eyJhbGciOiJIUzI1NiJ9." + e2ee::base64url(e2ee::to_bytes(claims.dump())) + ".c2ln";
  options.viewer_tokens["viewer-token"] = {"viewer-1", {{"quelby.screen_e2ee", grant}}};
  auto server = LoopbackRoomServer::start(options);
  ASSERT_TRUE(server) << server.error();
  auto process = start_program(**server, options.token,
                               {{"K2K_SCREEN_IDENTITY_SEED", e2ee::base64url(seed)},
                                {"K2K_SCREEN_AUTHORITY_KEY", authority.public_text()},
                                {"K2K_SCREEN_ATTESTATION", e2ee::base64url(authority.attest("room-7", "agent-pub", ik))}});
  ASSERT_TRUE(process);
  ASSERT_TRUE(casting(**server)) << publisher_errors();
  auto viewer = BrowserViewer::start((*server)->url(), "viewer-token", true, root());
  ASSERT_TRUE(viewer);
  // The accept reaches the page through the room; the key group it carries is opened here, as the
  // viewer's key agent would, and the raw key goes to the library.
  bool keyed = false;
  std::optional<std::pair<std::string, std::string>> line;
  while ((line = viewer->next(180s)) && line->first == "accept") {
    if (keyed) continue;
    ASSERT_TRUE(keys.take_accept(line->second, "room-7", "agent-pub", authority.key.public_key)) << line->second;
    ASSERT_TRUE(keys.raw_keys.contains(keys.current));
    ASSERT_TRUE(viewer->send("key " + e2ee::base64url(keys.raw_keys.at(keys.current))));
    keyed = true;
  }
  ASSERT_TRUE(line) << "the viewer page ended without a report\n" << publisher_errors();
  ASSERT_EQ(line->first, "pictures") << line->second;
  ASSERT_TRUE(keyed);
  expect_pictures(line->second);
  // What the room carried was encrypted: the units open with the group's key and differ from it.
  auto units = (*server)->access_units();
  ASSERT_FALSE(units.empty());
  auto clear = keys.decrypt_frame(units.back().bytes);
  ASSERT_TRUE(clear);
  EXPECT_NE(*clear, units.back().bytes);
  EXPECT_EQ(process->stop(), 0);
}

// A count or a time on the viewer's command line that is no number, or too small, is refused at
// once: a timer of no length fires at once, so a keep-watching viewer would take and write
// pictures as fast as the browser made them, for as long as it ran.
TEST(RoomViewerOptions, ACountOrTimeThatIsNoUsableNumberIsRefusedBeforeAnythingStarts) {
  struct Case {
    std::string flag, value;
  };
  for (const auto& c : std::vector<Case>{{"refresh-s", "0"},
                                         {"refresh-s", "2s"},
                                         {"refresh-s", "-1"},
                                         {"limit-s", "0"},
                                         {"limit-s", "soon"},
                                         {"frames", "0"},
                                         {"frames", "all"}}) {
    SCOPED_TRACE("--" + c.flag + " " + c.value);
    platform::ProcessOptions options;
    options.program = QUELBY_NODE_PATH;
    // No room listens there: a viewer that went on would try it until its own limit.
    options.args = {ROOM_VIEWER_SCRIPT, "--url", "ws://127.0.0.1:9", "--screen", "--keep-watching", "--limit-s", "60"};
    // The case's value comes first, so it is the one the viewer reads.
    options.args.insert(options.args.begin() + 1, {"--" + c.flag, c.value});
    options.stdout_target = platform::StdioTarget::pipe();
    options.env_set = {{"ROOM_TOKEN", "viewer-token"}};
    auto viewer = platform::start_process(options);
    ASSERT_TRUE(viewer) << viewer.error().text();
    auto said = quelby::testing::stdout_of(*viewer, 120s);
    auto ended = viewer->wait_for(120s);
    if (!ended || !*ended) {
      (void)viewer->kill(SIGTERM);
      (void)viewer->wait_for(quelby::testing::eventually_limit);
      FAIL() << "the viewer did not end";
    }
    EXPECT_EQ((**ended).exit_code(), 2);
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("problem --" + c.flag + " must be a number"), std::string::npos) << *said;
  }
}

// The viewer's token never reaches its output, whatever the page reports: the browser names the
// room's address with the token in it when the room cannot be reached, and the demo keeps that
// output in its logs.
TEST(RoomViewerOptions, TheTokenIsWithheldFromWhatTheViewerReports) {
  // A port that nothing listens on: the page's connection fails. The socket stays bound (not
  // listening) until the viewer has ended, so no other program can listen there meanwhile.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  const std::string token = "eyJhbGciOiJIUzI1NiJ9.withheld-viewer-token";
  // A folder of this run's own: a name another account could guess might be a link it made first.
  const std::filesystem::path folder = quelby::testing::make_temp_dir("room-viewer");
  struct RemoveFolder {
    const std::filesystem::path& folder;
    ~RemoveFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remove_folder{folder};
  const auto output = folder / "viewer.out";
  platform::ProcessOptions options;
  options.program = QUELBY_NODE_PATH;
  options.args = {ROOM_VIEWER_SCRIPT, "--url", "ws://127.0.0.1:" + std::to_string(port), "--screen", "--frames", "5",
                  "--limit-s", "60"};
  options.env_set = {{"ROOM_TOKEN", token}, quelby::testing::browser_tmp_in(folder)};
  options.stdout_target = platform::StdioTarget::file(output);
  options.stderr_target = options.stdout_target;
  auto viewer = platform::start_process(options);
  ASSERT_TRUE(viewer) << viewer.error().text();
  auto ended = viewer->wait_for(120s);
  if (!ended || !*ended) {
    (void)viewer->kill(SIGTERM);
    (void)viewer->wait_for(quelby::testing::eventually_limit);
  }
  ::close(probe);
  std::ifstream file(output);
  const std::string said((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(ended && *ended) << "the viewer did not end\n" << said;
  EXPECT_EQ((**ended).exit_code(), 1);
  EXPECT_NE(said.find("problem "), std::string::npos) << said;
  EXPECT_NE(said.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << said;
  EXPECT_EQ(said.find("withheld-viewer-token"), std::string::npos) << said;
}

}  // namespace
}  // namespace quelby::publisher
