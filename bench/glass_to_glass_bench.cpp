// Glass to glass on loopback: a window on a private Xvfb display shows the wall clock as a time
// code (bench/glass_to_glass/time_code_window.cpp); each leg turns the screen into decoded
// pictures, and every picture's age is the clock when it is shown minus the time code it shows.
// Reported as p50_ms and p95_ms:
//   FfmpegAlone      ffmpeg grabs and encodes the screen exactly as the X11 source's encoder
//                    does, and a second ffmpeg decodes it at once: the floor.
//   X11SourceToRoom  desk-publisher --source x11 publishes the screen into the loopback room
//                    server over WebRTC; what the server receives is decoded by the same decoder.
//   X11SourceToChromium  the same publication, relayed by the room to the room viewer page
//                    (publisher/browser) in headless Chromium, which decodes it with the room
//                    client library and reads the code of every presented picture.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/room_viewer_lines.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "publisher/x11_encoder.hpp"
#include "publisher/x11_tools.hpp"
#include "testing/private_display.hpp"
#include "testing/room_server/loopback_room_server.hpp"

namespace {

using namespace std::chrono_literals;
using quelby::platform::Process;
using quelby::platform::ProcessOptions;
using quelby::platform::StdioTarget;

constexpr int screen_width = 640, screen_height = 480, fps = 30, kbps = 2000;
constexpr int cell = 16, bits = 32;
constexpr std::size_t strip_bytes = static_cast<std::size_t>(cell * bits * cell);  // gray, one byte a pixel
constexpr std::size_t warm_up_pictures = 2 * fps;
constexpr std::size_t measured_pictures = 10 * fps;
constexpr auto leg_limit = 90s;
// A decoded code further from the clock than this is a picture of something else.
constexpr std::uint32_t plausible_age_ms = 10'000;

// Keeps the ages that belong to the screen (wrapping arithmetic: both are low 32 bits).
void add_age(std::vector<double>& ages, std::uint32_t seen, std::uint32_t code) {
  const std::uint32_t age = seen - code;
  if (age < plausible_age_ms) ages.push_back(age);
}

std::uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000);
}

// The time code in the top-left strip: the middle of each square, white for one.
std::optional<std::uint32_t> read_code(const std::uint8_t* strip) {
  std::uint32_t code = 0;
  for (int bit = 0; bit < bits; ++bit) {
    const std::uint8_t v = strip[(cell / 2) * cell * bits + bit * cell + cell / 2];
    if (v > 64 && v < 192) return std::nullopt;  // neither black nor white
    code = (code << 1) | (v >= 128 ? 1u : 0u);
  }
  return code;
}

// The display and the time-code window, shared by every leg of one run.
struct Scene {
  quelby::testing::PrivateDisplay display;
  std::string name;
  std::optional<Process> clock;

  ~Scene() {
    if (clock) {
      clock->close_stdin();
      (void)clock->wait_for(5s);
    }
  }

  // Started on first use; the display stops when the program ends.
  static Scene* get() {
    static Scene scene;
    static const bool ready = scene.start();
    return ready ? &scene : nullptr;
  }

 private:
  bool start() {
    if (!display.start_with(std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24")) return false;
    name = std::getenv("DISPLAY");
    ProcessOptions options;
    options.program = GLASS_TO_GLASS_CLOCK_PATH;
    options.args = {"0", "0"};
    options.stdin_target = StdioTarget::pipe();
    options.stdout_target = StdioTarget::pipe();
    auto launched = quelby::platform::start_process(options);
    if (!launched) return false;
    clock.emplace(std::move(*launched));
    // The window is on the screen once it says its id.
    char id[32];
    pollfd pfd{clock->stdout_pipe(), POLLIN, 0};
    return ::poll(&pfd, 1, 20'000) > 0 && ::read(clock->stdout_pipe(), id, sizeof id) > 0;
  }
};

// ffmpeg decoding H.264 from `input` into the gray time-code strip, as fast as it can.
class StripDecoder {
 public:
  explicit StripDecoder(StdioTarget input) {
    auto options = quelby::publisher::tool_options(
        "ffmpeg",
        {"-loglevel", "error", "-fflags", "nobuffer", "-flags", "low_delay", "-probesize", "32", "-analyzeduration", "0",
         "-f", "h264", "-i", "-", "-vf", "crop=" + std::to_string(cell * bits) + ":" + std::to_string(cell) + ":0:0",
         "-f", "rawvideo", "-pix_fmt", "gray", "-"},
        Scene::get()->name);
    if (!options) return;
    options->stdin_target = input;
    options->stdout_target = StdioTarget::pipe();
    auto started = quelby::platform::start_process(*options);
    if (started) process_.emplace(std::move(*started));
  }
  ~StripDecoder() { stop(); }
  // Ends the decoder; a writer blocked on its input then fails.
  void stop() {
    if (process_ && !stopped_) {
      stopped_ = true;
      (void)process_->kill();
      (void)process_->wait_for(10s);
    }
  }
  bool running() const { return process_.has_value(); }
  int stdin_pipe() { return process_->stdin_pipe(); }

  // The ages of the pictures after the warm-up; fewer when the limit passes first.
  std::vector<double> ages() {
    std::vector<double> out;
    std::vector<std::uint8_t> strip(strip_bytes);
    std::size_t pictures = 0, filled = 0;
    const auto until = std::chrono::steady_clock::now() + leg_limit;
    while (out.size() < measured_pictures && std::chrono::steady_clock::now() < until) {
      pollfd pfd{process_->stdout_pipe(), POLLIN, 0};
      if (::poll(&pfd, 1, 500) <= 0) continue;
      ssize_t got = ::read(process_->stdout_pipe(), strip.data() + filled, strip_bytes - filled);
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
      if (filled < strip_bytes) continue;
      filled = 0;
      const std::uint32_t seen = now_ms();
      if (++pictures <= warm_up_pictures) continue;
      auto code = read_code(strip.data());
      if (!code) continue;
      add_age(out, seen, *code);
    }
    return out;
  }

 private:
  std::optional<Process> process_;
  bool stopped_ = false;
};

void report(benchmark::State& state, std::vector<double> ages) {
  if (ages.empty()) {
    state.SkipWithError("no decodable pictures");
    return;
  }
  std::sort(ages.begin(), ages.end());
  auto at = [&](double q) { return ages[std::min(ages.size() - 1, static_cast<std::size_t>(q * ages.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
  state.counters["pictures"] = static_cast<double>(ages.size());
}

void FfmpegAlone(benchmark::State& state) {
  auto* scene = Scene::get();
  if (!scene) {
    state.SkipWithError("no Xvfb");
    return;
  }
  for (auto _ : state) {
    auto options = quelby::publisher::tool_options(
        "ffmpeg", quelby::publisher::ffmpeg_h264_args(scene->name, screen_width, screen_height, fps, kbps, false),
        scene->name);
    if (!options) {
      state.SkipWithError("no ffmpeg");
      return;
    }
    options->stdout_target = StdioTarget::pipe();
    auto grabber = quelby::platform::start_process(*options);
    if (!grabber) {
      state.SkipWithError("ffmpeg did not start");
      return;
    }
    StripDecoder decoder(StdioTarget::descriptor(grabber->stdout_pipe()));
    auto ages = decoder.running() ? decoder.ages() : std::vector<double>{};
    (void)grabber->kill();
    (void)grabber->wait_for(10s);
    report(state, std::move(ages));
  }
}

// desk-publisher with the X11 source, publishing into `server`.
std::optional<Process> start_publisher(const std::string& url) {
  ProcessOptions options;
  options.program = DESK_PUBLISHER_PATH;
  options.args = {"--source", "x11", "--display", Scene::get()->name, "--w", std::to_string(screen_width), "--h",
                  std::to_string(screen_height), "--fps", std::to_string(fps), "--bitrate", std::to_string(kbps),
                  "--codec", "h264", "--url", url, "--token", "room-token"};
  options.stderr_target = StdioTarget::null_device();
  auto started = quelby::platform::start_process(options);
  if (!started) return std::nullopt;
  return std::move(*started);
}

// One run of desk-publisher --source x11 into a fresh loopback room, which also seats the viewer
// page; `watch` turns what the room gets into the pictures' ages, or says why it could not.
template <typename Watch>
void through_the_room(benchmark::State& state, Watch watch) {
  if (!Scene::get()) return state.SkipWithError("no Xvfb");
  ::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    quelby::testing::RoomServerOptions room;
    room.viewer_tokens["viewer-token"] = {"viewer-1", {}};
    auto server = quelby::testing::LoopbackRoomServer::start(room);
    if (!server) return state.SkipWithError("no room server");
    auto publisher = start_publisher((*server)->url());
    if (!publisher) return state.SkipWithError("desk-publisher did not start");
    std::expected<std::vector<double>, std::string> ages = watch(**server);
    (void)publisher->kill();
    (void)publisher->wait_for(10s);
    if (!ages) return state.SkipWithError(ages.error().c_str());
    report(state, std::move(*ages));
  }
}

void X11SourceToRoom(benchmark::State& state) {
  through_the_room(state, [](quelby::testing::LoopbackRoomServer& server)
                              -> std::expected<std::vector<double>, std::string> {
    StripDecoder decoder(StdioTarget::pipe());
    if (!decoder.running()) return std::unexpected("no ffmpeg");
    std::atomic<bool> done{false};
    // What the room receives goes to the decoder as soon as it is there.
    std::thread feeder([&] {
      std::size_t sent = 0;
      while (!done) {
        auto units = server.access_units();
        for (; sent < units.size(); ++sent) {
          const auto& bytes = units[sent].bytes;
          if (!quelby::platform::write_all(decoder.stdin_pipe(),
                                           std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
                   .has_value()) {
            return;
          }
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    auto ages = decoder.ages();
    done = true;
    decoder.stop();
    feeder.join();
    return ages;
  });
}

// The room viewer page's driver; stopped with SIGTERM first so that it closes its browser.
struct ViewerPage {
  Process process;
  ~ViewerPage() {
    if (!process.kill(SIGTERM)) return;
    auto ended = process.wait_for(20s);
    if (!ended || !*ended) {
      if (process.kill(SIGKILL)) (void)process.wait_for(10s);
    }
  }
};

// The ages of the pictures the page read after the warm-up, from its "pictures" line.
std::vector<double> page_ages(const std::string& text) {
  std::vector<double> ages;
  auto pictures = nlohmann::json::parse(text, nullptr, false);
  if (!pictures.is_object() || !pictures["shown"].is_array()) return ages;
  std::size_t count = 0;
  for (const auto& shown : pictures["shown"]) {
    if (ages.size() == measured_pictures) break;
    if (++count <= warm_up_pictures || !shown.is_object() || !shown["frame"].is_number_unsigned() ||
        !shown["at"].is_number()) {
      continue;
    }
    const auto at = static_cast<std::uint64_t>(shown["at"].get<double>());
    add_age(ages, static_cast<std::uint32_t>(at), shown["frame"].get<std::uint32_t>());
  }
  return ages;
}

void X11SourceToChromium(benchmark::State& state) {
  through_the_room(state, [](quelby::testing::LoopbackRoomServer& server)
                              -> std::expected<std::vector<double>, std::string> {
    if (!server.wait_until([](auto& s) { return !s.access_units().empty(); }, 60s)) {
      return std::unexpected("the publisher did not cast");
    }
    ProcessOptions options;
    options.program = QUELBY_NODE_PATH;
    options.args = {ROOM_VIEWER_SCRIPT, "--url", server.url(), "--token", "viewer-token", "--time-code", "--frames",
                    std::to_string(warm_up_pictures + measured_pictures), "--limit-s", std::to_string(leg_limit.count())};
    options.stdout_target = StdioTarget::pipe();
    auto started = quelby::platform::start_process(options);
    if (!started) return std::unexpected("no node");
    ViewerPage page{std::move(*started)};
    auto pictures = quelby::bench::line_of(page.process.stdout_pipe(), "pictures", leg_limit + 30s);
    if (!pictures) return std::unexpected("the viewer page read too few pictures");
    return page_ages(*pictures);
  });
}

}  // namespace

BENCHMARK(FfmpegAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(X11SourceToRoom)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(X11SourceToChromium)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
