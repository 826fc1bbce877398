#include "publisher/run_publisher.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "publisher/capture_control.hpp"
#include "publisher/direct_wiring.hpp"
#include "publisher/file_transport.hpp"
#include "publisher/helper_clipboard.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/publisher_room.hpp"
#include "publisher/room_loss.hpp"
#include "publisher/screen_e2ee.hpp"
#include "publisher/token.hpp"
#include "publisher/viewer_wiring.hpp"
#include "publisher/x11_publish.hpp"
#include "publisher/x11_source.hpp"

namespace quelby::publisher {

using json = nlohmann::json;

namespace {

std::string env_value(const EnvironmentReader& env, const char* name) { return env(name).value_or(""); }

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

std::expected<void, std::string> run_publisher(PublisherOptions options, const EnvironmentReader& env,
                                               const PublisherDependencies& deps) {
  const auto start = std::chrono::steady_clock::now();
  if (auto valid = validate_options(options); !valid) return valid;

  // Codec: the helper casts h264 whatever is asked, an encrypted screen is h264 only, and the
  // X11 source publishes AV1 when ffmpeg can encode it.
  const bool helper_mode = options.source == "helper";
  const bool av1_available = !helper_mode && options.codec != "h264" && options.codec != "h265" && ffmpeg_has_av1();
  std::string codec = helper_mode ? "h264" : x11_effective_codec(options, av1_available);
  if (!helper_mode && !options.screen_authority.empty()) {
    PublisherOptions unencrypted = options;
    unencrypted.screen_authority.clear();
    if (auto wanted = x11_effective_codec(unencrypted, av1_available); wanted != codec) {
      log_line(wanted + " requested but the screen is end-to-end encrypted — using h264");
    }
  }
  std::mutex codec_mu;
  auto effective_codec = [&] {
    std::lock_guard lock(codec_mu);
    return codec;
  };

  CleanupStack cleanup;
  publisher_event("process_start", {{"source", options.source},
                                    {"requested_codec", options.codec},
                                    {"effective_codec", codec},
                                    {"bitrate_kbps", options.bitrate},
                                    {"fps", options.fps},
                                    {"pacer", options.pacer}});
  cleanup.arrange([&] {
    publisher_event("process_stop",
                    {{"source", options.source}, {"codec", effective_codec()}, {"lifetime_ms", elapsed_ms(start)}});
  });
  if (helper_mode && options.codec == "av1") {
    log_line("av1 requested but macOS panestream-helper has no AV1 encoder — using h264");
  } else if (options.source == "x11" && options.codec == "h265") {
    log_line("h265 requested on x11 but Linux HEVC is not qualified — using h264");
  } else if (!helper_mode && options.codec == "av1" && !av1_available) {
    log_line("av1 requested but ffmpeg lacks libsvtav1 — using h264");
  }

  // Token.
  std::string url, token, room_name;
  if (!options.token.empty()) {
    if (options.url.empty()) return std::unexpected("--token requires --url");
    url = options.url;
    token = options.token;
    room_name = "(from token)";
    publisher_event("token_ready", {{"source", "pre_minted"}});
  } else {
    if (options.coord.empty() || options.agent.empty() || options.cred.empty()) {
      return std::unexpected("need --coord, --agent and --cred (or --url + --token)");
    }
    auto answer = fetch_token(options.coord, options.agent, options.cred);
    if (!answer) return std::unexpected("fetch publish token: " + answer.error());
    url = answer->url;
    token = answer->token;
    room_name = answer->room;
    publisher_event("token_ready", {{"source", "coordinator"}});
  }

  std::shared_ptr<ScreenE2EE> e2ee_state;
  if (!options.screen_authority.empty()) {
    auto started = start_screen_e2ee(token, options.screen_authority, options.screen_attestation, env);
    if (!started) return std::unexpected("screen encryption: " + started.error());
    e2ee_state = std::move(*started);
    publisher_event("e2ee_ready", {{"security_code", e2ee::security_code(e2ee_state->identity_key())}});
  }

  log_line("publishing to room=" + room_name + " via " + url + " (source=" + options.source + ", codec=" + codec + ")");

  if (!helper_mode) return run_x11_publisher(options, {url, token, codec, e2ee_state, start}, env, deps);

  // Direct screens: each source starts its own hub, shut before its viewer features go.
  std::shared_ptr<WebRtcDirectHub> direct_hub = start_direct_hub(e2ee_state, env, url);
  if (direct_hub) cleanup.arrange([direct_hub] { direct_hub->shutdown(); });

  HelperSourceConfig config;
  config.path = resolve_helper(options.helper, deps.own_executable);
  config.handles = options.helper_handles;
  config.max_px = options.max_px;
  config.fps = options.fps;
  config.bitrate_bps = options.bitrate * 1000;
  config.display_id = options.display_id;
  config.codec = codec;
  config.owner_sid = env_value(env, "K2K_DESKTOP_OWNER_SID");
  config.stage_limit = deps.helper_stage_limit;
  auto helper = std::make_shared<HelperSource>(config);
  cleanup.arrange([helper] { helper->close(); });
  StopSignal& stop_signal = deps.stop_signal ? *deps.stop_signal : StopSignal::process();
  auto exit_process = deps.exit_process ? deps.exit_process : [](int status) { std::_Exit(status); };
  auto stop_watch = watch_helper_termination(*helper, stop_signal, exit_process);
  cleanup.arrange(stop_watch);
  if (auto spawned = helper->spawn(); !spawned) return std::unexpected("helper source: " + spawned.error());
  publisher_event("capture_ready", {{"source", "helper"}, {"codec", codec}});

  // Viewers: the lease, the capabilities, the router and its services, the sending functions.
  ViewerSource source;
  source.data = [helper](const std::string& payload) { helper->handle_data(payload); };
  source.resend_pointer_shape = [helper] { helper->resend_pointer_shape(); };
  // The helper's track holds the encryption state: only a weak reference back to the helper.
  source.keyed = [weak = std::weak_ptr(helper)] {
    if (auto keyed = weak.lock()) {
      keyed->allow_next_keyframe();
      keyed->request_keyframe_rate_limited(false);
    }
  };
  // Held by the encrypting track too, which the helper's track holds: a weak reference, as above.
  source.keyframe_request = [weak = std::weak_ptr(helper)] {
    auto helper = weak.lock();
    if (!helper) return;
    // Receiver feedback asks for a picture off the network task.
    std::thread([helper] { helper->request_keyframe_rate_limited(false); }).detach();
  };
  source.name = options.source;
  source.width = std::max<std::int64_t>(options.max_px, 2);
  source.height = std::max<std::int64_t>(source.width * 9 / 16, 2);
  ViewerFeatures features(options, env, deps, e2ee_state, std::move(source));
  features.set_direct_hub(direct_hub);
  // Semantic access goes to the helper as its semantic_ commands.
  features.set_semantic_backend([weak = std::weak_ptr(helper)](const json& command) -> std::expected<void, std::string> {
    auto source = weak.lock();
    if (!source) return std::unexpected("helper closed");
    json to_helper = command;
    to_helper["cmd"] = "semantic_" + command.value("cmd", "");
    return source->send(to_helper);
  });
  helper->on_semantic = [&features](const std::string& line) { features.semantic_message(line); };

  RoomCallbacks callbacks = features.room_callbacks();
  callbacks.on_local_track_subscribed = [helper] {
    helper->publish_capture();
    helper->request_keyframe_rate_limited(true);
  };
  RoomLoss room_loss;
  callbacks.on_disconnected = [&room_loss, helper](const std::string& reason) {
    room_loss.lost(reason, [helper] { helper->close(); });
  };

  // From here on the room, the helper and the encryption timers call the functions above: the
  // clean-up runs before they go out of scope, whichever way the run ends.
  struct CleanupBeforeWiring {
    CleanupStack& cleanup;
    ~CleanupBeforeWiring() { cleanup.run(); }
  } cleanup_before_wiring{cleanup};

  // Room.
  auto connected = connect_publisher_room(options, url, token, deps, callbacks);
  if (!connected) return std::unexpected(connected.error());
  std::shared_ptr<Room> room = std::move(*connected);
  features.attach_room(room);
  cleanup.arrange([room] { room->disconnect(); });

  features.publish_publisher_status();

  auto helper_files = std::make_shared<HelperFiles>(helper);
  helper->on_files = [helper_files](const HelperMsg& msg) { helper_files->resolve(msg); };
  helper->on_files_ready = [&features] { features.announce_files(); };
  features.start_files(helper_files, false);
  // Direct viewers: their admitted messages go to the same router, their files to the same service.
  wire_direct_hub(direct_hub, e2ee_state,
                  {[&features](const std::string& identity, const std::string& payload) {
                     features.route(identity, payload, "");
                   },
                   [&features](const std::string& identity) { features.viewer_gone(identity); },
                   [weak = std::weak_ptr(helper)] {
                     if (auto source = weak.lock()) source->request_keyframe_rate_limited(false);
                   },
                   [&features] { return features.files(); }, 0, nullptr,
                   [&features](const std::string& identity) { features.input_lost(identity); }});

  cleanup.arrange(features.start_feedback(
      [helper](const std::string& display_id) { return helper->feedback_target(display_id); }));
  // The spare track, the clipboard and file transfers stop before the room goes.
  cleanup.arrange([&features] { features.close(); });

  announce_room_connected(options, codec);

  // The first publication, with one fallback to h264.
  auto track = features.publish_video_track(codec);
  if (!track && codec != "h264") {
    log_line(codec + " publish failed (" + track.error() + ") — falling back to h264");
    {
      std::lock_guard lock(codec_mu);
      codec = "h264";
    }
    helper->set_codec("h264");
    track = features.publish_video_track("h264");
  }
  if (!track) return std::unexpected("publish track: " + track.error());
  // A switch to a target of another size goes to a spare track or a new publication.
  helper->new_track = [&] { return features.take_or_publish(effective_codec()); };
  helper->drop_track = [weak_room = std::weak_ptr(room)](const std::shared_ptr<VideoTrack>& track) {
    if (auto joined = weak_room.lock()) joined->unpublish_track(track->sid());
  };
  helper->on_pointer = [&features](const std::string& line) { features.send_to_viewers("", line, false); };
  features.watch_capabilities(effective_codec, nullptr,
                              [helper](bool older) { helper->set_display_pointer_embed(older); });

  // The cast.
  // The helper calls its own hooks: no strong reference to it inside them.
  helper->on_windows = [&features, source = helper.get()](const std::string& line) {
    auto message = advertise_caps(line);
    if (source->clipboard_version() >= 1) message = advertise_paste_text(message);
    (void)source->set_feedback_windows(line);
    features.send_to_viewers("", message, true);
  };
  helper->on_status = [&features](const std::string& line) { features.send_to_viewers("", line, true); };
  auto helper_clipboard =
      std::make_shared<HelperClipboard>([weak = std::weak_ptr(helper)](const json& command) {
        // The helper holds this backend through its hook: no strong reference back.
        auto source = weak.lock();
        return source ? source->send(command) : std::unexpected(std::string("helper closed"));
      });
  helper->on_clipboard = [helper_clipboard](const HelperMsg& msg) { helper_clipboard->deliver(msg); };
  helper->on_clipboard_ready = [&features, helper_clipboard] { features.start_clipboard(helper_clipboard); };
  helper->publish_status();
  auto cast_codec = helper->begin_cast();
  if (!cast_codec) return std::unexpected("helper cast: " + cast_codec.error());
  if (*cast_codec != effective_codec()) {
    auto from = effective_codec();
    log_line("helper constrained codec " + from + " -> " + *cast_codec + "; replacing publication");
    publisher_event("codec_fallback",
                    {{"source", "helper"}, {"from_codec", from}, {"to_codec", *cast_codec}, {"reason", "helper_constraint"}});
    auto replacement = features.publish_video_track(*cast_codec);
    if (!replacement) return std::unexpected("publish helper fallback track: " + replacement.error());
    room->unpublish_track((*track)->sid());
    {
      std::lock_guard lock(codec_mu);
      codec = *cast_codec;
    }
    helper->set_codec(*cast_codec);
    track = replacement;
  }
  // An h265 room moves to h264 once a viewer says it cannot decode h265.
  auto h265_gate = std::make_shared<FallbackGate>();
  if (effective_codec() == "h265") {
    helper->h264_fallback = [&, h265_gate, weak = std::weak_ptr(helper)](const std::string& reason) {
      return h265_gate->run([&] {
        auto source = weak.lock();
        if (!source) return false;
        log_line("switching helper room to h264: " + reason);
        publisher_event("codec_fallback",
                        {{"source", "helper"}, {"from_codec", "h265"}, {"to_codec", "h264"}, {"reason", reason}});
        auto replacement = features.publish_video_track("h264");
        if (!replacement) {
          log_line("h264 fallback publish failed: " + replacement.error());
          return false;
        }
        {
          std::lock_guard lock(codec_mu);
          codec = "h264";
        }
        source->switch_codec("h264", *replacement);
        features.reset_spare("h264");
        return true;
      });
    };
  }
  helper->arm_first_sample_deadline();
  helper->on_first_sample = [&features, start](const std::string& sample_codec) {
    features.first_sample(sample_codec, start);
  };
  auto stop_pipe = watch_capture_signals([helper](bool paused) { return helper->set_paused(paused); },
                                         env_value(env, "K2K_CAPTURE_CONTROL_PIPE"), stop_signal);
  cleanup.arrange(stop_pipe);
  helper->request_keyframe_rate_limited(false);
  helper->request_list();
  // A loop that ended in error, or in the loss of the room, is a failed run, not a normal end.
  return room_loss.outcome(helper->run(*track, options.frame_interval_ns()));
}

int publisher_main(const std::vector<std::string>& args, const EnvironmentReader& env,
                   const PublisherDependencies& deps) {
  auto options = parse_command_line(args, env);
  if (!options) {
    // The problem and the usage go out as they are, without a time stamp.
    const std::string& text = options.error().text;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return options.error().status;
  }
  auto result = run_publisher(std::move(*options), env, deps);
  if (!result) {
    log_line(result.error());
    return 1;
  }
  return 0;
}

}  // namespace quelby::publisher
