#include "publisher/x11_publish.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "publisher/capture_control.hpp"
#include "publisher/direct_wiring.hpp"
#include "publisher/file_transport.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/pointer_messages.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/publisher_room.hpp"
#include "publisher/room_loss.hpp"
#include "publisher/semantic_access.hpp"
#include "publisher/viewer_wiring.hpp"
#include "publisher/x11_files.hpp"
#include "publisher/x11_source.hpp"
#include "publisher/x11_window_fitter.hpp"
#include "platform/x11_reply_bound.hpp"

namespace quelby::publisher {

using json = nlohmann::json;

namespace {

ClipboardFailure clipboard_failure(std::string reason) { return {std::move(reason), {}}; }

// The pointer messages viewers share with the helper source's relay.
PointerFormats pointer_formats() {
  PointerFormats formats;
  formats.shape = [](std::uint32_t serial, const std::string& name, int width, int height, int hot_x, int hot_y,
                     const std::vector<std::uint32_t>& pixels) {
    return new_pointer_shape(serial, name, width, height, hot_x, hot_y, pixels).payload();
  };
  formats.position = [](const PointerRecord& record) {
    return PointerPosition{record.track_sid, record.generation, record.visible, record.serial, record.x, record.y}
        .payload();
  };
  formats.in_frame = [](int x, int y, int width, int height) { return pointer_in_frame(x, y, width, height); };
  return formats;
}

// What the optional features of an X11 run are started with.
struct X11Run {
  const PublisherOptions& options;
  const EnvironmentReader& env;
  const PublisherDependencies& deps;
  std::shared_ptr<X11Source> source;
  ViewerFeatures& features;
  CleanupStack& cleanup;
};

// Every optional viewer feature of the X11 source starts here, once the room is joined: the
// semantic line back end, the clipboard, agent feedback (and file transfers and window fitting
// beside them). Each arranges its own stop, to run before the room goes; one that cannot start
// only logs.
void start_optional_features(const X11Run& run) {
  const PublisherOptions& options = run.options;
  ViewerFeatures& features = run.features;
  // Semantic access through the adapter program, when one is configured.
  if (!options.semantic_adapter.empty()) {
    auto backend = LineSemanticBackend::start(options.semantic_python, options.semantic_adapter,
                                              [&features](const std::string& line) { features.semantic_message(line); });
    if (!backend) {
      log_line("remote semantics adapter unavailable: " + backend.error());
    } else {
      std::shared_ptr<LineSemanticBackend> adapter = std::move(*backend);
      features.set_semantic_backend([adapter](const json& command) { return adapter->send(command); });
      run.cleanup.arrange([&features, adapter] {
        features.set_semantic_backend(nullptr);
        adapter->close();
      });
    }
  }

  // The clipboard on its own X connections; whether it can watch is known after the probe, and
  // viewers hear it then.
  if (options.clipboard && options.input_enabled) {
    auto clipboard = std::make_shared<X11ClipboardBackend>(run.source->config().display);
    features.start_clipboard(clipboard);
    auto probe = std::make_shared<std::thread>([&features, clipboard] {
      if (clipboard->probe()) features.publish_publisher_status();
    });
    run.cleanup.arrange([probe] { probe->join(); });
  }

  // Files dropped by the controlling viewer go to the window under the drop point, or the desktop.
  features.start_files(std::make_shared<X11Files>(run.source), true);

  run.cleanup.arrange(features.start_feedback(
      [source = run.source](const std::string& display_id) { return source->feedback_target(display_id); }));
  // The spare track, the clipboard and file transfers stop before the room goes.
  run.cleanup.arrange([&features] { features.close(); });
}

}  // namespace

std::expected<std::string, ClipboardFailure> X11ClipboardBackend::read(const std::string& selection,
                                                                       std::chrono::milliseconds limit) {
  auto text = clipboard_.read(selection, limit);
  if (!text) return std::unexpected(clipboard_failure(text.error()));
  return *text;
}

std::expected<void, ClipboardFailure> X11ClipboardBackend::set(const std::string& text,
                                                               std::chrono::milliseconds limit) {
  auto done = clipboard_.set(text, limit);
  if (!done) return std::unexpected(clipboard_failure(done.error()));
  return {};
}

std::expected<void, ClipboardFailure> X11ClipboardBackend::set_watch(bool on, std::function<void()> on_change,
                                                                     std::chrono::milliseconds limit) {
  auto done = clipboard_.set_watch(on, std::move(on_change), limit);
  if (!done) return std::unexpected(clipboard_failure(done.error()));
  return {};
}

std::string x11_effective_codec(const PublisherOptions& options, bool av1_available) {
  if (options.codec == "h264" || options.codec == "h265") return "h264";
  if (!options.screen_authority.empty()) return "h264";
  return av1_available ? "av1" : "h264";
}

std::expected<void, std::string> run_x11_publisher(const PublisherOptions& options, const X11Session& session,
                                                   const EnvironmentReader& env, const PublisherDependencies& deps) {
  // Before the first connection to the display and for as long as the publication lasts: the
  // capture, the input, the clipboard and the files all wait for the display's answers, and
  // another program holding it would hold the publisher, its room and its viewers with them.
  const auto bound = platform::end_process_when_display_held(options.display, "desk-publisher", 1);
  X11SourceConfig config;
  config.display = options.display;
  config.width = static_cast<int>(options.w);
  config.height = static_cast<int>(options.h);
  config.fps = static_cast<int>(options.fps);
  config.kbps = static_cast<int>(options.bitrate);
  config.codec = session.codec;
  auto source = std::make_shared<X11Source>(config);
  source->start_input();

  ViewerSource viewer_source;
  viewer_source.data = [source](const std::string& payload) { source->handle_data(payload); };
  viewer_source.resend_pointer_shape = [source] { source->resend_pointer_shape(); };
  viewer_source.name = options.source;
  viewer_source.width = options.w;
  viewer_source.height = options.h;
  // Direct screens (with screen encryption): made before the viewer features that reach it.
  std::shared_ptr<WebRtcDirectHub> direct_hub = start_direct_hub(session.e2ee, env, session.url);
  ViewerFeatures features(options, env, deps, session.e2ee, std::move(viewer_source));
  features.set_direct_hub(direct_hub);

  // The capture binding: which target the publication carries, announced to every viewer and
  // again when one asks for the list or subscribes.
  std::mutex binding_mu;
  std::string binding;
  auto announce_binding = [&] {
    std::string payload;
    {
      std::lock_guard lock(binding_mu);
      payload = binding;
    }
    if (!payload.empty()) features.send_to_viewers("", payload, true);
  };
  // The source's hooks are in place before the room can call the source.
  source->on_first_sample = [&features, start = session.start](const std::string& sample_codec) {
    features.first_sample(sample_codec, start);
  };
  // The source calls its own hooks: no strong reference to it inside them.
  source->new_track = [&features, self = source.get()] { return features.take_or_publish(self->current_codec()); };
  source->drop_track = [&features](const std::shared_ptr<VideoTrack>& old) { features.unpublish(old); };
  source->publish_data = [&features](const std::string& payload) { features.send_to_viewers("", payload, true); };
  source->publish_lossy = [&features](const std::string& payload) { features.send_to_viewers("", payload, false); };
  source->activate_capture = [&](std::uint32_t window, const std::string& sid, std::uint64_t generation,
                                 bool cursor_local) {
    json message = {{"type", "capture_target"}, {"protocol", 1}, {"window", window}, {"track_sid", sid},
                    {"generation", generation}};
    if (cursor_local) message["cursor"] = "local";
    {
      std::lock_guard lock(binding_mu);
      binding = message.dump();
    }
    features.send_to_viewers("", message.dump(), true);
  };
  source->announce_capture = announce_binding;
  // Window fitting: requests of the controlling viewer, restores when control moves, when the run
  // ends and on the console signals. Installed before the room can deliver a request.
  auto fitting = start_window_fitting(
      env, source, options.display,
      [&features](const std::string& identity, const std::string& payload) {
        features.send_to_viewers(identity, payload, true);
      },
      deps.exit_process ? deps.exit_process : [](int status) { std::_Exit(status); });
  features.set_fit_handler(
      [fitting](const std::string& identity, const std::string& payload) { return fitting->enqueue(identity, payload); });
  features.set_controller_hooks([fitting](const std::string& identity) { fitting->new_controller(identity); },
                                [fitting](const std::string& identity) { fitting->control_ended(identity); });
  RoomCallbacks callbacks = features.room_callbacks();
  callbacks.on_local_track_subscribed = announce_binding;
  FallbackGate fallback_gate;
  // A room lost for good ends the run; it outlives the room, whose task reports the loss.
  RoomLoss room_loss;
  callbacks.on_disconnected = [&room_loss, weak = std::weak_ptr(source)](const std::string& reason) {
    room_loss.lost(reason, [weak] {
      if (auto source = weak.lock()) source->stop();
    });
  };

  // Every hook above runs on the room's or the source's tasks: the clean-up (which leaves the
  // room and ends the source's tasks) runs before they go out of scope.
  CleanupStack cleanup;
  cleanup.arrange([source] { source->shutdown(); });
  // The hub's hooks reach the viewer features: it is shut (waiting for hook calls in progress)
  // before they go.
  if (direct_hub) cleanup.arrange([direct_hub] { direct_hub->shutdown(); });
  struct RunCleanup {
    CleanupStack& cleanup;
    ~RunCleanup() { cleanup.run(); }
  } run_cleanup{cleanup};

  auto connected = connect_publisher_room(options, session.url, session.token, deps, callbacks);
  if (!connected) return std::unexpected(connected.error());
  std::shared_ptr<Room> room = std::move(*connected);
  features.attach_room(room);
  cleanup.arrange([room] { room->disconnect(); });

  start_optional_features({options, env, deps, source, features, cleanup});
  // Direct viewers: their admitted messages go to the same router, their files to the same service.
  // No key frame hook: the encoder's key interval is one second, so a new peer is keyed soon anyway.
  wire_direct_hub(direct_hub, session.e2ee,
                  {[&features](const std::string& identity, const std::string& payload) {
                     features.route(identity, payload, "");
                   },
                   [&features](const std::string& identity) { features.viewer_gone(identity); }, nullptr,
                   [&features] { return features.files(); }, 0, nullptr,
                   [&features](const std::string& identity) { features.input_lost(identity); }});
  // Fitted windows go back while the room and the source's hooks are still there.
  cleanup.arrange([fitting] { fitting->finish(); });
  fitting->begin();
  features.publish_publisher_status();
  announce_room_connected(options, session.codec);

  std::string first_codec = session.codec;
  auto track = features.publish_video_track(first_codec);
  if (!track && first_codec != "h264") {
    log_line(first_codec + " publish failed (" + track.error() + ") — falling back to h264");
    first_codec = "h264";
    track = features.publish_video_track(first_codec);
  }
  if (!track) return std::unexpected("publish track: " + track.error());

  source->set_published(first_codec, *track);
  StopSignal& stop_signal = deps.stop_signal ? *deps.stop_signal : StopSignal::process();
  cleanup.arrange(watch_capture_signals(
      [source](bool paused) -> std::expected<void, std::string> {
        source->set_paused(paused);
        return {};
      },
      env("K2K_CAPTURE_CONTROL_PIPE").value_or(""), stop_signal));

  if (first_codec == "av1") {
    source->set_fallback_hook([&, self = source.get()](const std::string& reason) {
      fallback_gate.run([&] {
        log_line("switching room to h264: " + reason);
        publisher_event("codec_fallback",
                        {{"source", options.source}, {"from_codec", "av1"}, {"to_codec", "h264"}, {"reason", reason}});
        auto replacement = features.publish_video_track("h264");
        if (!replacement) {
          log_line("h264 fallback publish failed: " + replacement.error());
          return false;
        }
        self->switch_to_h264(*replacement);
        features.reset_spare("h264");
        return true;
      });
    });
  }
  // Viewers that all draw the pointer get pointer messages; older viewers get it in the picture.
  features.watch_capabilities([source] { return source->current_codec(); },
                              [source](bool all_pointer) { source->set_pointer_viewers(all_pointer); },
                              [source](bool older) { source->set_display_pointer_embed(older); });

  // The pipe's "stop" ends an X11 run normally, and so do the console signals unless the window
  // fitter watches them (it restores the windows first): nothing else would ever end it.
  std::atomic<bool> finished{false};
  const bool watch_console = !fitting->fitter() || !fitting->fitter()->refusal().empty();
  std::thread stop_watch([&, source, watch_console] {
    while (!finished.load()) {
      const bool signalled = watch_console && take_console_signal(std::chrono::milliseconds(100));
      if (signalled || stop_signal.wait_for(std::chrono::milliseconds(watch_console ? 100 : 200))) {
        source->stop();
        return;
      }
    }
  });
  source->start_pointer(pointer_formats());
  std::thread lister([source] { source->request_list(); });
  auto ran = source->run(options.frame_interval_ns());
  finished = true;
  stop_watch.join();
  lister.join();
  return room_loss.outcome(ran);
}

}  // namespace quelby::publisher
