#include "publisher/x11_publish.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "publisher/capture_control.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/publisher_room.hpp"
#include "publisher/viewer_input.hpp"
#include "publisher/x11_source.hpp"
#include "publisher/x11_window_fitter.hpp"

namespace quelby::publisher {

using json = nlohmann::json;

namespace {

constexpr const char* track_name = "desktop-target-v1";

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

std::string x11_effective_codec(const PublisherOptions& options, bool av1_available) {
  if (options.codec == "h264" || options.codec == "h265") return "h264";
  if (!options.screen_authority.empty()) return "h264";
  return av1_available ? "av1" : "h264";
}

std::expected<void, std::string> run_x11_publisher(const PublisherOptions& options, const std::string& url,
                                                   const std::string& token, const std::string& codec,
                                                   const EnvironmentReader& env, const PublisherDependencies& deps) {
  const auto start = std::chrono::steady_clock::now();
  if (!options.screen_authority.empty()) {
    return std::unexpected("x11 source: screen encryption is not available with the x11 source in this build");
  }
  X11SourceConfig config;
  config.display = options.display;
  config.width = static_cast<int>(options.w);
  config.height = static_cast<int>(options.h);
  config.fps = static_cast<int>(options.fps);
  config.kbps = static_cast<int>(options.bitrate);
  config.codec = codec;
  auto source = std::make_shared<X11Source>(config);

  std::mutex room_mu;
  std::shared_ptr<Room> room_slot;
  auto current_room = [&] {
    std::lock_guard lock(room_mu);
    return room_slot;
  };
  auto broadcast = [&](const std::string& payload, bool reliable) {
    if (auto room = current_room()) (void)room->publish_data(payload, reliable, "");
  };
  auto send_control_status = [&](const std::string& identity, bool granted, const char* reason) {
    if (auto room = current_room()) {
      (void)room->publish_data(json{{"type", "control_status"}, {"granted", granted}, {"reason", reason}}.dump(), true,
                               identity);
    }
  };
  auto lease = std::make_shared<ControlLease>();
  // Window fitting: requests of the controlling viewer, restores when control moves, when the run
  // ends (see FinishFitting below) and on the console signals.
  auto fitting = start_window_fitting(
      env, source, options.display,
      [&](const std::string& identity, const std::string& payload) {
        if (auto room = current_room()) (void)room->publish_data(payload, true, identity);
      },
      deps.exit_process ? deps.exit_process : [](int status) { std::_Exit(status); });
  auto route = [&](const std::string& identity, const std::string& payload, const std::string& topic) {
    if (deps.route_viewer_data) {
      deps.route_viewer_data(identity, payload, topic);
      return;
    }
    route_through_lease({*lease, options.input_enabled,
                         fitting->source_filter(identity, payload, [&](const std::string& data) { source->handle_data(data); }),
                         send_control_status},
                        identity, payload);
  };

  RoomCallbacks callbacks;
  callbacks.on_data = [&](const std::string& identity, const std::string& payload, const std::string& topic) {
    auto room = current_room();
    auto participant = room ? room->participant(identity) : std::nullopt;
    if (!participant || identity.empty() || participant->identity != identity ||
        !passes_control_rule(identity, participant->attributes)) {
      return;
    }
    route(identity, payload, topic);
  };
  // A controller that leaves lets go of every key and button it held.
  callbacks.on_participant_left = [&](const std::string& identity) {
    if (lease->release(identity)) source->handle_data(R"({"kind":"release_all","reason":"publisher_cleanup"})");
    fitting->control_ended(identity);
  };

  // Every hook above runs on the room's threads: the source stops and the room leaves before
  // they go out of scope.
  struct Teardown {
    std::shared_ptr<X11Source> source;
    std::function<std::shared_ptr<Room>()> room;
    ~Teardown() {
      source->stop();
      if (auto r = room()) r->disconnect();
    }
  } teardown{source, current_room};

  auto connected = connect_publisher_room(options, url, token, deps, callbacks);
  if (!connected) return std::unexpected(connected.error());
  {
    std::lock_guard lock(room_mu);
    room_slot = std::move(*connected);
  }
  auto room = current_room();
  announce_room_connected(options, codec);

  auto publish = [&, room](const std::string& track_codec) -> X11Source::TrackResult {
    TrackOptions track_options{track_name, track_codec, options.w, options.h, false, {}};
    auto track = room->publish_video_track(track_options);
    if (track) publisher_event("track_published", {{"source", options.source}, {"codec", track_codec}});
    return track;
  };
  std::string first_codec = codec;
  auto track = publish(first_codec);
  if (!track && first_codec != "h264") {
    log_line(first_codec + " publish failed (" + track.error() + ") — falling back to h264");
    first_codec = "h264";
    track = publish(first_codec);
  }
  if (!track) return std::unexpected("publish track: " + track.error());

  source->set_published(first_codec, *track);
  StopSignal& stop_signal = deps.stop_signal ? *deps.stop_signal : StopSignal::process();
  auto stop_pipe = watch_capture_signals(
      [source](bool paused) -> std::expected<void, std::string> {
        source->set_paused(paused);
        return {};
      },
      env("K2K_CAPTURE_CONTROL_PIPE").value_or(""), stop_signal);
  struct StopPipe {
    StopFunction stop;
    ~StopPipe() { stop(); }
  } stop_pipe_guard{stop_pipe};

  source->on_first_sample = [&](const std::string& sample_codec) {
    publisher_event("first_sample", {{"source", options.source}, {"codec", sample_codec}, {"elapsed_ms", elapsed_ms(start)}});
  };
  source->new_track = [&, source] { return publish(source->current_codec()); };
  source->drop_track = [room](const std::shared_ptr<VideoTrack>& old) { room->unpublish_track(old->sid()); };
  if (first_codec == "av1") {
    source->set_fallback_hook([&, source](const std::string& reason) {
      publisher_event("codec_fallback",
                      {{"source", options.source}, {"from_codec", "av1"}, {"to_codec", "h264"}, {"reason", reason}});
      log_line("av1 fallback (" + reason + ") — publishing h264");
      auto replacement = publish("h264");
      if (!replacement) {
        log_line("h264 fallback publish failed: " + replacement.error());
        return;
      }
      source->switch_to_h264(*replacement);
    });
  }
  source->publish_data = [&](const std::string& payload) { broadcast(payload, true); };
  source->publish_lossy = [&](const std::string& payload) { broadcast(payload, false); };
  // The capture binding: which target the publication carries, announced to every viewer and
  // again when one asks for the list.
  std::mutex binding_mu;
  std::string binding;
  source->activate_capture = [&](std::uint32_t window, const std::string& sid, std::uint64_t generation,
                                 bool cursor_local) {
    json message = {{"type", "capture_target"}, {"protocol", 1}, {"window", window}, {"track_sid", sid},
                    {"generation", generation}};
    if (cursor_local) message["cursor"] = "local";
    {
      std::lock_guard lock(binding_mu);
      binding = message.dump();
    }
    broadcast(message.dump(), true);
  };
  source->announce_capture = [&] {
    std::string payload;
    {
      std::lock_guard lock(binding_mu);
      payload = binding;
    }
    if (!payload.empty()) broadcast(payload, true);
  };

  // The pipe's "stop" ends an X11 run normally: nothing else would ever end it.
  std::atomic<bool> finished{false};
  std::thread stop_watch([&, source] {
    while (!finished.load()) {
      if (stop_signal.wait_for(std::chrono::milliseconds(200))) {
        source->stop();
        return;
      }
    }
  });
  source->start_input();
  std::thread lister([source] { source->request_list(); });
  // The hooks above use this function's locals: the room and the source's tasks end before
  // they go out of scope.
  struct Quiesce {
    X11Source& source;
    std::function<void()> leave;
    ~Quiesce() {
      leave();
      source.shutdown();
    }
  } quiesce{*source, [&] {
              std::shared_ptr<Room> leaving;
              {
                std::lock_guard lock(room_mu);
                leaving = std::exchange(room_slot, nullptr);
              }
              if (leaving) leaving->disconnect();
            }};
  // Fitted windows go back while the room and the source's hooks are still there.
  struct FinishFitting {
    WindowFitting& fitting;
    ~FinishFitting() { fitting.finish(); }
  } finish_fitting{*fitting};
  fitting->begin();
  auto ran = source->run(options.frame_interval_ns());
  finished = true;
  stop_watch.join();
  lister.join();
  if (!ran) return std::unexpected("publish loop ended: " + ran.error());
  return {};
}

}  // namespace quelby::publisher
