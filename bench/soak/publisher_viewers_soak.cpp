// Soak: the built desk-publisher, casting the fake helper's pictures into the loopback room,
// while viewers join and leave the room 1,000 times (`--cycles`). The publisher is the process
// under test. Each join is a request the publisher must answer with its status to the viewers;
// the viewer then asks for the window list and leaves. Answered: the status arrived; failed: it
// did not within 20 s. The publisher must keep casting throughout.
#include <unistd.h>

#include <csignal>

#include "bench/soak/soak.hpp"
#include "platform/process.hpp"
#include "testing/room_server/loopback_room_server.hpp"

namespace quelby::soak {
namespace {

using Clock = std::chrono::steady_clock;
using quelby::testing::LoopbackRoomServer;

std::size_t statuses(LoopbackRoomServer& server) {
  std::size_t count = 0;
  for (const auto& packet : server.data()) count += packet.payload.find("\"publisher_status\"") != std::string::npos;
  return count;
}

TEST(PublisherViewersSoak, ViewersJoinAndLeave) {
  auto started = LoopbackRoomServer::start();
  ASSERT_TRUE(started) << started.error();
  auto& server = **started;
  platform::ProcessOptions launch;
  launch.program = DESK_PUBLISHER_PATH;
  launch.args = {"--url", server.url(), "--token", "room-token", "--helper", FAKE_HELPER_PATH};
  const auto log = std::filesystem::temp_directory_path() / ("publisher-soak-" + std::to_string(::getpid()) + ".log");
  launch.stderr_target = platform::StdioTarget::file(log);
  auto publisher = platform::start_process(launch);
  ASSERT_TRUE(publisher) << publisher.error().text();
  // Its status goes out only once a viewer is there to hear it.
  ASSERT_TRUE(server.wait_until([](auto& s) { return !s.access_units().empty(); }, 120s))
      << "the publisher did not cast; its log: " << log;

  Tally tally;
  const auto start = Clock::now();
  Sampler sampler(publisher->pid());
  double slowest_s = 0;
  for (int cycle = 0; cycle < options().cycles; ++cycle) {
    const std::string viewer = "viewer-" + std::to_string(cycle);
    const std::size_t before = statuses(server);
    const auto asked = Clock::now();
    server.add_participant(viewer, {{"quelby.cid", "soak"}});
    if (server.wait_until([before](auto& s) { return statuses(s) > before; }, 20s)) {
      ++tally.answered;
      slowest_s = std::max(slowest_s, seconds_since(asked));
    } else {
      tally.fail(viewer + ": no status after the join");
    }
    (void)server.send_data(viewer, R"({"kind":"list"})", "quelby");
    server.remove_participant(viewer);
    // The joins can outrun the sampling period: every tenth of the run is sampled as well.
    if (const int tenth = std::max(1, options().cycles / 10); (cycle + 1) % tenth == 0) sampler.take();
  }
  const std::size_t units_before = server.access_units().size();
  const bool still_casting =
      server.wait_until([units_before](auto& s) { return s.access_units().size() > units_before + 10; }, 30s);
  const auto& samples = sampler.stop();
  auto running = publisher->wait_for(0ms);
  EXPECT_TRUE(running && !*running) << "the publisher ended during the soak"
                                     << (running ? std::string() : ": " + running.error().text());
  EXPECT_TRUE(still_casting);
  (void)publisher->kill(SIGTERM);
  if (auto ended = publisher->wait_for(20s); !ended || !*ended) {
    (void)publisher->kill(SIGKILL);
    (void)publisher->wait_for(10s);
  }
  std::filesystem::remove(log);
  report_and_check("publisher viewers", samples, tally,
                   "joins and leaves " + std::to_string(options().cycles) + " in " +
                       std::to_string(static_cast<int>(seconds_since(start))) + " s, slowest status " +
                       std::to_string(static_cast<int>(slowest_s * 1000)) + " ms");
}

}  // namespace
}  // namespace quelby::soak
