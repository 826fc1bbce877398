// Encode-to-display latency of the desk-publisher's screen track, as headless Chromium with the
// room client library shows it: the fake helper stamps each picture as it is handed to its
// encoder, the viewer page stamps each picture as it is presented (both on the wall clock of this
// machine), and the frame number in the picture pairs them. "room" sends the pictures through
// the built desk-publisher into the loopback room, which relays them to the page; "bare" pushes
// the same helper's units straight into a webrtcbin sender of the room to the same page.
// Counters: p50_ms, p95_ms, frames (pictures paired).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "bench/room_viewer_lines.hpp"
#include "platform/process.hpp"
#include "testing/room_server/loopback_room_server.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quelby::bench::line_of;
using quelby::testing::LoopbackRoomServer;
namespace platform = quelby::platform;

constexpr int pictures_wanted = 150;

struct Stopping {
  platform::Process process;
  ~Stopping() {
    if (process.kill(SIGKILL)) process.wait_for(10s);
  }
};

std::unique_ptr<Stopping> start(platform::ProcessOptions options) {
  auto process = platform::start_process(options);
  if (!process) return nullptr;
  return std::unique_ptr<Stopping>(new Stopping{std::move(*process)});
}

std::map<long, double> encode_stamps(const std::filesystem::path& path) {
  std::map<long, double> stamps;  // frame number (16 bits, as the picture carries it) -> ms
  std::ifstream in(path);
  long n = 0;
  long long us = 0;
  while (in >> n >> us) stamps[n & 0xffff] = static_cast<double>(us) / 1000.0;
  return stamps;
}

void report(benchmark::State& state, const std::string& pictures_text, const std::filesystem::path& stamps_path) {
  auto pictures = json::parse(pictures_text, nullptr, false);
  auto stamps = encode_stamps(stamps_path);
  std::vector<double> latencies;
  if (pictures.is_object()) {
    for (const auto& shown : pictures["shown"]) {
      auto it = stamps.find(shown["frame"].get<long>());
      if (it != stamps.end()) latencies.push_back(shown["at"].get<double>() - it->second);
    }
  }
  if (latencies.empty()) {
    state.SkipWithError("no picture could be paired with its encoding");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p95_ms"] = at(0.95);
  state.counters["frames"] = static_cast<double>(latencies.size());
}

std::unique_ptr<Stopping> start_viewer(LoopbackRoomServer& server) {
  platform::ProcessOptions options;
  options.program = QUELBY_NODE_PATH;
  options.args = {ROOM_VIEWER_SCRIPT, "--url", server.url(), "--token", "viewer-token", "--frames",
                  std::to_string(pictures_wanted), "--limit-s", "120"};
  options.stdin_target = platform::StdioTarget::pipe();
  options.stdout_target = platform::StdioTarget::pipe();
  return start(options);
}

std::filesystem::path scratch_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "publisher-latency-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

quelby::testing::RoomServerOptions room_options() {
  quelby::testing::RoomServerOptions options;
  options.viewer_tokens["viewer-token"] = {"viewer-1", {}};
  return options;
}

void BM_EncodeToDisplayThroughThePublisher(benchmark::State& state) {
  for (auto _ : state) {
    auto folder = scratch_folder();
    auto server = LoopbackRoomServer::start(room_options());
    if (folder.empty() || !server) return state.SkipWithError("no room server");
    platform::ProcessOptions options;
    options.program = DESK_PUBLISHER_PATH;
    options.args = {"--url", (*server)->url(), "--token", "room-token", "--helper", FAKE_HELPER_PATH};
    options.env_set = {{"FAKE_HELPER_STAMPS", (folder / "stamps").string()}};
    options.stderr_target = platform::StdioTarget::null_device();
    auto publisher = start(options);
    if (!publisher || !(*server)->wait_until([](auto& s) { return !s.access_units().empty(); }, 60s)) {
      return state.SkipWithError("the publisher did not cast");
    }
    auto viewer = start_viewer(**server);
    auto pictures = viewer ? line_of(viewer->process.stdout_pipe(), "pictures", 150s) : std::nullopt;
    if (!pictures) return state.SkipWithError("the viewer page read too few pictures");
    report(state, *pictures, folder / "stamps");
    std::filesystem::remove_all(folder);
  }
}

// The helper's own units, pushed into the room's sender as they come.
void BM_EncodeToDisplayFromABareSender(benchmark::State& state) {
  for (auto _ : state) {
    auto folder = scratch_folder();
    std::shared_ptr<Stopping> helper;
    auto options = room_options();
    // The viewer's key-frame requests go to the helper while it runs (and never to a descriptor
    // reused after it).
    std::mutex helper_mutex;
    int helper_stdin = -1;
    std::signal(SIGPIPE, SIG_IGN);
    options.on_viewer_keyframe_request = [&helper_mutex, &helper_stdin] {
      static constexpr char keyframe[] = "{\"cmd\":\"keyframe\"}\n";
      std::lock_guard lock(helper_mutex);
      if (helper_stdin >= 0) (void)!::write(helper_stdin, keyframe, sizeof keyframe - 1);
    };
    auto server = LoopbackRoomServer::start(options);
    if (folder.empty() || !server) return state.SkipWithError("no room server");
    auto sid = (*server)->publish_local_track("desktop-target-v1");
    platform::ProcessOptions helper_options;
    helper_options.program = FAKE_HELPER_PATH;
    helper_options.env_set = {{"FAKE_HELPER_STAMPS", (folder / "stamps").string()}};
    helper_options.stdin_target = platform::StdioTarget::pipe();
    helper_options.stdout_target = platform::StdioTarget::pipe();
    helper = start(helper_options);
    if (!helper) return state.SkipWithError("no helper");
    {
      std::lock_guard lock(helper_mutex);
      helper_stdin = helper->process.stdin_pipe();
    }
    static constexpr char cast[] = "{\"cmd\":\"start_cast\",\"fps\":30,\"id\":7}\n";
    (void)!::write(helper->process.stdin_pipe(), cast, sizeof cast - 1);
    std::atomic<bool> reading{true};
    std::thread reader([&] {
      FILE* in = ::fdopen(::dup(helper->process.stdout_pipe()), "r");
      if (in == nullptr) return;
      char* line = nullptr;
      size_t capacity = 0;
      while (reading && ::getline(&line, &capacity, in) > 0) {
        auto message = json::parse(line, nullptr, false);
        if (!message.is_object() || message.value("type", "") != "nal") continue;
        std::vector<std::uint8_t> unit(message.value("len", std::size_t{0}));
        if (unit.size() > (16u << 20) || std::fread(unit.data(), 1, unit.size(), in) != unit.size()) break;
        auto pts_ns = message.value("pts_ns", std::int64_t{0});
        (*server)->push_local_unit(sid, unit, static_cast<std::uint32_t>(pts_ns / 1'000'000 * 90));
      }
      std::free(line);
      std::fclose(in);
    });
    auto viewer = start_viewer(**server);
    auto pictures = viewer ? line_of(viewer->process.stdout_pipe(), "pictures", 150s) : std::nullopt;
    reading = false;
    {
      std::lock_guard lock(helper_mutex);
      helper_stdin = -1;
      helper.reset();  // its output ends, and with it the reader
    }
    reader.join();
    if (!pictures) return state.SkipWithError("the viewer page read too few pictures");
    report(state, *pictures, folder / "stamps");
    std::filesystem::remove_all(folder);
  }
}

}  // namespace

BENCHMARK(BM_EncodeToDisplayThroughThePublisher)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeToDisplayFromABareSender)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
