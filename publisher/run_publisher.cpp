#include "publisher/run_publisher.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "host/foundation/unicode.hpp"
#include "publisher/agent_feedback.hpp"
#include "publisher/capture_control.hpp"
#include "publisher/direct_wiring.hpp"
#include "publisher/file_transfers.hpp"
#include "publisher/file_transport.hpp"
#include "publisher/human_driving.hpp"
#include "platform/runtime.hpp"
#include "publisher/clipboard_controller.hpp"
#include "publisher/helper_clipboard.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/frame_encryptor.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/publisher_room.hpp"
#include "publisher/screen_e2ee.hpp"
#include "publisher/semantic_access.hpp"
#include "publisher/spare_track.hpp"
#include "publisher/token.hpp"
#include "publisher/viewer_input.hpp"
#include "publisher/viewer_routing.hpp"
#include "publisher/x11_publish.hpp"
#include "publisher/x11_source.hpp"

namespace quelby::publisher {

using json = nlohmann::json;

namespace {

constexpr const char* track_name = "desktop-target-v1";

// The published track under screen encryption: every access unit is encrypted before it is
// packetised; one that cannot be is not sent, and the next one is tried afresh.
class EncryptingTrack final : public VideoTrack {
 public:
  EncryptingTrack(std::shared_ptr<VideoTrack> inner, std::shared_ptr<ScreenE2EE> state,
                  std::shared_ptr<WebRtcDirectHub> direct = nullptr)
      : inner_(std::move(inner)), state_(std::move(state)), encryptor_(state_->keys()) {
    // Direct viewers receive the same encrypted frames as the room.
    if (direct) encryptor_.tap = [direct](std::span<const std::uint8_t> frame) { direct->write_frame(frame); };
  }
  std::string sid() const override { return inner_->sid(); }
  std::string codec() const override { return inner_->codec(); }
  std::expected<void, std::string> write_sample(const VideoSample& sample) override {
    auto frame = encryptor_.encrypt_frame(sample.access_unit);
    if (!frame) {
      log_line("frame encryption: " + frame.error());
      return {};
    }
    return inner_->write_sample({*frame, sample.duration_ns, sample.rtp_timestamp});
  }

 private:
  std::shared_ptr<VideoTrack> inner_;
  std::shared_ptr<ScreenE2EE> state_;
  ScreenFrameEncryptor encryptor_;
};

// Actions arranged for exit run in reverse order of arrangement, whichever way start-up or the
// loop ends.
class CleanupStack {
 public:
  ~CleanupStack() { run(); }
  void arrange(std::function<void()> action) { actions_.push_back(std::move(action)); }
  void run() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      action();
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

std::string env_value(const EnvironmentReader& env, const char* name) { return env(name).value_or(""); }

// The answer to a "fit" or "fit_restore" request that cannot be carried out here.
std::string fit_status_refusal(const std::string& payload, const std::string& reason) {
  auto request = json::parse(payload, nullptr, false);
  std::uint32_t window = 0;
  if (request.is_object() && request.contains("window") && request["window"].is_number_unsigned() &&
      request["window"].get<std::uint64_t>() <= UINT32_MAX) {
    window = request["window"].get<std::uint32_t>();
  }
  return json{{"type", "fit_status"}, {"window", window}, {"ok", false}, {"fitted", false}, {"reason", reason}}.dump();
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// One-shot timers on the process runtime; the returned function cancels.
TimerFactory runtime_timers() {
  return [](std::chrono::milliseconds delay, std::function<void()> fn) {
    auto handle = std::make_shared<platform::TimerHandle>(platform::Runtime::global().run_after(delay, std::move(fn)));
    return std::function<void()>([handle] { handle->cancel(); });
  };
}

}  // namespace

std::expected<void, std::string> run_publisher(PublisherOptions options, const EnvironmentReader& env,
                                               const PublisherDependencies& deps) {
  const auto start = std::chrono::steady_clock::now();
  if (auto valid = validate_options(options); !valid) return valid;

  // Codec: the helper casts h264 whatever is asked, an encrypted screen is h264 only, and the
  // X11 source publishes AV1 when ffmpeg can encode it.
  const bool helper_mode = options.source == "helper";
  std::string codec = helper_mode ? "h264" : x11_effective_codec(options, ffmpeg_has_av1());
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
  } else if (!helper_mode && options.codec == "av1" && codec != "av1") {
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
  std::shared_ptr<WebRtcDirectHub> direct_hub;
  if (!options.screen_authority.empty()) {
    auto started = start_screen_e2ee(token, options.screen_authority, options.screen_attestation, env);
    if (!started) return std::unexpected("screen encryption: " + started.error());
    e2ee_state = std::move(*started);
    publisher_event("e2ee_ready", {{"security_code", e2ee::security_code(e2ee_state->identity_key())}});
    direct_hub = start_direct_hub(e2ee_state, env, url);
    if (direct_hub) cleanup.arrange([direct_hub] { direct_hub->shutdown(); });
  }

  log_line("publishing to room=" + room_name + " via " + url + " (source=" + options.source + ", codec=" + codec + ")");

  if (!helper_mode) return run_x11_publisher(options, url, token, codec, env, deps);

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

  // Viewers: the control lease, the sending functions and the room callbacks.
  auto lease = std::make_shared<ControlLease>();
  // Held by value in what may outlive this call (reads and transfers finishing late).
  struct RoomSlot {
    std::mutex mu;
    std::shared_ptr<Room> room;
  };
  auto room_holder = std::make_shared<RoomSlot>();
  auto current_room = [room_holder] {
    std::lock_guard lock(room_holder->mu);
    return room_holder->room;
  };
  auto send_plain = [&](const std::string& identity, const std::string& payload,
                        bool reliable) -> std::expected<void, std::string> {
    if (direct_hub && !identity.empty() && direct_hub->has(identity)) {
      return direct_hub->send(identity, direct_sealed, e2ee::to_bytes(payload), !reliable);
    }
    auto room = current_room();
    if (!room) return std::unexpected("not connected");
    return room->publish_data(payload, reliable, identity);
  };
  auto send_to_viewers = [&](const std::string& identity, const std::string& payload, bool reliable) {
    if (!e2ee_state) {
      (void)send_plain(identity, payload, reliable);
    } else if (identity.empty()) {
      e2ee_state->broadcast(e2ee::to_bytes(payload), reliable);
    } else if (auto sealed = e2ee_state->seal_to(identity, e2ee::to_bytes(payload), reliable ? 0 : 1)) {
      (void)send_plain(identity, std::string(sealed->begin(), sealed->end()), reliable);
    }
  };
  // The clipboard controller, made once the helper reports clipboard support.
  std::mutex clipboard_mu;
  std::shared_ptr<ClipboardController> clipboard_slot;
  // File transfers, on when asked for and the staging folder is usable; advertised once the
  // helper reports files support.
  std::mutex files_mu;
  std::shared_ptr<FileTransfers> files_slot;
  bool files_ready = false;
  auto current_files = [&] {
    std::lock_guard lock(files_mu);
    return files_slot;
  };
  cleanup.arrange([&] {
    if (auto files = current_files()) files->stop();
  });
  auto current_clipboard = [&] {
    std::lock_guard lock(clipboard_mu);
    return clipboard_slot;
  };
  cleanup.arrange([&] {
    if (auto controller = current_clipboard()) controller->close();
  });
  auto publish_publisher_status = [&] {
    json clipboard_caps = nullptr, files_caps = nullptr;
    {
      std::lock_guard lock(files_mu);
      if (files_slot && files_ready) files_caps = files_slot->capabilities();
    }
    if (auto controller = current_clipboard()) {
      if (auto caps = controller->capabilities()) clipboard_caps = *caps;
    }
    json status = {{"type", "publisher_status"},
                   {"target_bitrate_bps", options.bitrate * 1000},
                   {"pacer_bitrate_bps", options.pacer_rate_bps()},
                   {"pacer", options.pacer},
                   {"files", files_caps},
                   {"clipboard", clipboard_caps}};
    send_to_viewers("", status.dump(), true);
  };
  // The one entry for admitted viewer messages.
  auto caps = std::make_shared<ViewerCaps>();
  ViewerServices services;
  services.input_enabled = options.input_enabled;
  services.lease = lease;
  services.caps = caps;
  services.now = [] { return std::chrono::steady_clock::now(); };
  services.source_data = [helper](const std::string& payload) { helper->handle_data(payload); };
  services.resend_pointer_shape = [helper] { helper->resend_pointer_shape(); };
  services.send = send_to_viewers;
  if (e2ee_state) services.e2ee_forget = [e2ee_state](const std::string& identity) { e2ee_state->forget(identity); };
  // Semantic access goes to the helper, under the owner's separate consent.
  auto semantic = std::make_shared<SemanticController>(
      std::strtoll(options.semantic_consent_until.c_str(), nullptr, 10),
      [weak = std::weak_ptr(helper)](const json& command) -> std::expected<void, std::string> {
        auto source = weak.lock();
        if (!source) return std::unexpected("helper closed");
        json to_helper = command;
        to_helper["cmd"] = "semantic_" + command.value("cmd", "");
        return source->send(to_helper);
      });
  semantic->set_publisher([&](const std::string& identity, const std::string& payload) {
    send_to_viewers(identity, payload, true);
  });
  helper->on_semantic = [semantic](const std::string& line) { semantic->backend_message(line); };
  services.semantic_handle = [semantic](const std::string& identity, const std::string& payload) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    semantic->handle(identity, payload, now.count());
  };
  services.semantic_disconnect = [semantic](const std::string& identity) { semantic->disconnect(identity); };
  services.clipboard_ready = [&] { return current_clipboard() != nullptr; };
  services.files_on = [&] { return current_files() != nullptr; };
  services.files_handle = [&](const std::string& identity, const std::string& payload) {
    if (auto files = current_files()) files->handle(identity, payload);
  };
  services.files_observe = [&](const std::string& identity, const std::string& payload) {
    if (auto files = current_files()) files->observe_input(identity, data_kind(payload), payload);
  };
  services.clipboard_permitted = [&](const std::string& identity) {
    auto controller = current_clipboard();
    return controller && controller->permitted(identity);
  };
  services.clipboard_handle = [&](const std::string& identity, const std::string& payload) {
    if (auto controller = current_clipboard()) controller->handle(identity, payload);
  };
  services.clipboard_stop_watch = [&](const std::string& identity) {
    if (auto controller = current_clipboard()) controller->stop_watch(identity);
  };
  services.clipboard_forget = [&](const std::string& identity) {
    if (auto controller = current_clipboard()) controller->forget(identity);
  };
  // Human driving and the controller: a new controller ends what belonged to the previous one.
  auto driving = std::make_shared<HumanDriving>();
  auto tracker = std::make_shared<ControllerTracker>(
      [&, driving](const std::string& identity) {
        driving->end_except(identity);
        if (auto controller = current_clipboard()) controller->stop_watch_except(identity);
      },
      [driving](const std::string& identity) { driving->end(identity); });
  services.controller_admit = [tracker](const std::string& identity) { tracker->admit(identity); };
  services.controller_end = [tracker](const std::string& identity) { tracker->end(identity); };
  services.driving_set = [driving](const std::string& identity, bool on) {
    driving->set(identity, on, std::chrono::steady_clock::now());
    return driving->on(identity);
  };
  services.driving_input = [driving](const std::string& identity, const std::string& kind, const std::string& action) {
    driving->input(identity, kind, action, std::chrono::steady_clock::now());
  };
  // Windows are fitted on an agent-placed X11 desktop only; here every request is refused.
  const std::string placement = env_value(env, "K2K_DESKTOP_PLACEMENT");
  const std::string fit_refusal =
      foundation::trim_unicode_white_space(placement) == "agent" ? "unsupported" : "host_native";
  services.fit_enqueue = [&, fit_refusal](const std::string& identity, const std::string& payload) {
    send_to_viewers(identity, fit_status_refusal(payload, fit_refusal), true);
    return true;
  };
  auto router = std::make_shared<ViewerRouter>(std::move(services));
  auto route_viewer_data = [&](const std::string& identity, const std::string& payload, const std::string& topic) {
    if (deps.route_viewer_data) {
      deps.route_viewer_data(identity, payload, topic);
      return;
    }
    router->route(identity, payload);
  };
  auto viewer_gone = [&](const std::string& identity) { router->viewer_gone(identity); };
  if (e2ee_state) {
    ScreenE2EE::Hooks hooks;
    hooks.send = send_plain;
    // The helper's track holds the encryption state: only a weak reference back to the helper.
    hooks.on_ready = [&, weak = std::weak_ptr(helper)](const std::string&) {
      auto source = weak.lock();
      if (!source) return;
      std::thread([source] { source->handle_data(R"({"kind":"list"})"); }).detach();
      publish_publisher_status();
      source->allow_next_keyframe();
      source->request_keyframe_rate_limited(false);
    };
    e2ee_state->set_hooks(std::move(hooks));
    cleanup.arrange([e2ee_state] { e2ee_state->stop_timers(); });
  }
  RoomCallbacks callbacks;
  callbacks.on_data = [&](const std::string& identity, const std::string& payload, const std::string& topic) {
    if (!e2ee_state) {
      auto room = current_room();
      auto participant = room ? room->participant(identity) : std::nullopt;
      if (!participant || identity.empty() || participant->identity != identity ||
          !passes_control_rule(identity, participant->attributes)) {
        return;
      }
      route_viewer_data(identity, payload, topic);
      return;
    }
    // A viewer connected directly speaks over its own connection only.
    if (direct_hub && direct_hub->has(identity)) return;
    if (!passes_control_rule(identity, e2ee_state->grant_attributes(identity))) return;
    auto opened = e2ee_state->open(identity, e2ee::to_bytes(payload));
    if (!opened) return;
    route_viewer_data(identity, std::string(opened->begin(), opened->end()), topic);
  };
  callbacks.on_participant_joined = [&, helper](const RoomParticipant& participant) {
    if (direct_hub) direct_hub->close(participant.identity, "livekit_join");
    if (e2ee_state) e2ee_state->observe(participant.identity, participant.attributes);
    publish_publisher_status();
    // The window list goes out again for the newcomer, off the room's callback.
    std::thread([helper] { helper->handle_data(R"({"kind":"list"})"); }).detach();
  };
  callbacks.on_participant_left = [&](const std::string& identity) {
    if (!direct_hub || !direct_hub->has(identity)) viewer_gone(identity);
  };
  callbacks.on_local_track_subscribed = [helper] {
    helper->publish_capture();
    helper->request_keyframe_rate_limited(true);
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
  {
    std::lock_guard lock(room_holder->mu);
    room_holder->room = std::move(*connected);
  }
  auto room = current_room();
  cleanup.arrange([room] { room->disconnect(); });
  if (e2ee_state) {
    for (const auto& participant : room->remote_participants()) {
      e2ee_state->observe(participant.identity, participant.attributes);
    }
  }

  publish_publisher_status();

  auto helper_files = std::make_shared<HelperFiles>(helper);
  helper->on_files = [helper_files](const HelperMsg& msg) { helper_files->resolve(msg); };
  helper->on_files_ready = [&] {
    {
      std::lock_guard lock(files_mu);
      if (files_ready) return;
      files_ready = true;
    }
    publish_publisher_status();
  };
  if (options.files && options.input_enabled) {
    auto transfers = FileTransfers::create(options.files_root, lease, room_file_sink({current_room, e2ee_state, direct_hub}),
                                           helper_files, {});
    if (!transfers) {
      log_line("files: staging unavailable: " + transfers.error());
    } else {
      std::shared_ptr<FileTransfers> files = *transfers;
      std::expected<void, std::string> registered = std::unexpected("this room carries no byte streams");
      if (auto* streams = dynamic_cast<RoomByteStreams*>(room.get())) {
        registered = streams->register_stream_handler(
            // The room keeps this handler and file transfers reach the room: only a weak reference here.
            files_topic, [weak_files = std::weak_ptr(files), e2ee_state](
                             const std::string& identity, const std::map<std::string, std::string>& attributes,
                             ByteSource reader) {
              receive_file_stream(weak_files.lock(), e2ee_state, identity, attributes, std::move(reader));
            });
      }
      if (!registered) {
        log_line("files: " + registered.error());
        files->stop();
      } else {
        files->start_probe();
        std::lock_guard lock(files_mu);
        files_slot = files;
      }
    }
  }

  wire_direct_hub(direct_hub, e2ee_state,
                  {[&](const std::string& identity, const std::string& payload) { route_viewer_data(identity, payload, ""); },
                   viewer_gone, [weak = std::weak_ptr(helper)] {
                     if (auto source = weak.lock()) source->request_keyframe_rate_limited(false);
                   },
                   current_files, 0, nullptr});
  auto stop_feedback = start_agent_feedback(
      agent_state_dir(env), {[helper](const std::string& display_id) { return helper->feedback_target(display_id); },
                             [&](const std::string& payload) { send_to_viewers("", payload, false); }, nullptr});
  cleanup.arrange(stop_feedback);

  announce_room_connected(options, codec);

  // The first publication, with one fallback to h264.
  std::int64_t layer_w = std::max<std::int64_t>(options.max_px, 2);
  std::int64_t layer_h = std::max<std::int64_t>(layer_w * 9 / 16, 2);
  auto publish_video_track = [&](const std::string& track_codec) -> std::expected<std::shared_ptr<VideoTrack>, std::string> {
    if (e2ee_state && track_codec != "h264") return std::unexpected("an encrypted screen publishes h264 only");
    TrackOptions track_options{e2ee_state ? std::string(track_name) + "+e2ee" : std::string(track_name), track_codec,
                               layer_w, layer_h, e2ee_state != nullptr, [helper] {
                                 // Receiver feedback asks for a picture off the network task.
                                 std::thread([helper] { helper->request_keyframe_rate_limited(false); }).detach();
                               }};
    auto track = room->publish_video_track(track_options);
    if (track && e2ee_state) track = std::make_shared<EncryptingTrack>(*track, e2ee_state, direct_hub);
    if (track) {
      publisher_event("track_published", {{"source", options.source}, {"codec", track_codec}});
      publish_publisher_status();
    }
    return track;
  };
  auto track = publish_video_track(codec);
  if (!track && codec != "h264") {
    log_line(codec + " publish failed (" + track.error() + ") — falling back to h264");
    {
      std::lock_guard lock(codec_mu);
      codec = "h264";
    }
    helper->set_codec("h264");
    track = publish_video_track("h264");
  }
  if (!track) return std::unexpected("publish track: " + track.error());
  SpareTrack::Config spare_config;
  spare_config.publish = publish_video_track;
  spare_config.drop = [room](const std::shared_ptr<VideoTrack>& spare) { room->unpublish_track(spare->sid()); };
  spare_config.allowed = [&deps, caps] {
    if (deps.viewers_follow_targets) return deps.viewers_follow_targets();
    return caps->all_targets();
  };
  auto spare_pool = std::make_shared<SpareTrack>(spare_config);
  // A switch to a target of another size goes to a spare track or a new publication.
  // The room holds the helper through its callbacks: the helper's hooks hold the room and the
  // spare pool only weakly.
  helper->new_track = [&, weak_pool = std::weak_ptr(spare_pool)]()
      -> std::expected<std::shared_ptr<VideoTrack>, std::string> {
    auto current = effective_codec();
    if (auto pool = weak_pool.lock()) {
      if (auto spare = pool->take(current)) return spare;
    }
    return publish_video_track(current);
  };
  helper->drop_track = [weak_room = std::weak_ptr(room)](const std::shared_ptr<VideoTrack>& track) {
    if (auto joined = weak_room.lock()) joined->unpublish_track(track->sid());
  };
  helper->on_pointer = [&](const std::string& line) { send_to_viewers("", line, false); };
  caps->set_on_change([spare_pool](bool, bool all_targets) {
    if (!all_targets) spare_pool->retire_idle();
  });
  caps->set_on_older([helper](bool older) { helper->set_display_pointer_embed(older); });
  cleanup.arrange([caps] {
    caps->set_on_change(nullptr);
    caps->set_on_older(nullptr);
  });
  cleanup.arrange([spare_pool] { spare_pool->close(); });

  // The cast.
  helper->on_windows = [&](const std::string& line) {
    auto message = advertise_caps(line);
    if (helper->clipboard_version() >= 1) message = advertise_paste_text(message);
    (void)helper->set_feedback_windows(line);
    send_to_viewers("", message, true);
  };
  helper->on_status = [&](const std::string& line) { send_to_viewers("", line, true); };
  auto helper_clipboard =
      std::make_shared<HelperClipboard>([weak = std::weak_ptr(helper)](const json& command) {
        // The helper holds this backend through its hook: no strong reference back.
        auto source = weak.lock();
        return source ? source->send(command) : std::unexpected(std::string("helper closed"));
      });
  helper->on_clipboard = [helper_clipboard](const HelperMsg& msg) { helper_clipboard->deliver(msg); };
  helper->on_clipboard_ready = [&, helper_clipboard] {
    {
      std::lock_guard lock(clipboard_mu);
      if (clipboard_slot) return;
      if (!options.clipboard) return;
      auto viewer_sink = room_file_sink({current_room, e2ee_state, direct_hub});
      ClipboardSink sink{viewer_sink.attributes, viewer_sink.send_to};
      ClipboardController::Options clipboard_options;
      clipboard_options.after = runtime_timers();
      clipboard_slot = ClipboardController::create(helper_clipboard, lease, std::move(sink), clipboard_options);
    }
    publish_publisher_status();
  };
  helper->publish_status();
  auto cast_codec = helper->begin_cast();
  if (!cast_codec) return std::unexpected("helper cast: " + cast_codec.error());
  if (*cast_codec != effective_codec()) {
    auto from = effective_codec();
    log_line("helper constrained codec " + from + " -> " + *cast_codec + "; replacing publication");
    publisher_event("codec_fallback",
                    {{"source", "helper"}, {"from_codec", from}, {"to_codec", *cast_codec}, {"reason", "helper_constraint"}});
    auto replacement = publish_video_track(*cast_codec);
    if (!replacement) return std::unexpected("publish helper fallback track: " + replacement.error());
    room->unpublish_track((*track)->sid());
    {
      std::lock_guard lock(codec_mu);
      codec = *cast_codec;
    }
    helper->set_codec(*cast_codec);
    track = replacement;
  }
  helper->arm_first_sample_deadline();
  helper->on_first_sample = [&](const std::string& sample_codec) {
    publisher_event("first_sample", {{"source", "helper"}, {"codec", sample_codec}, {"elapsed_ms", elapsed_ms(start)}});
    spare_pool->refill_later(sample_codec);
  };
  auto stop_pipe = watch_capture_signals([helper](bool paused) { return helper->set_paused(paused); },
                                         env_value(env, "K2K_CAPTURE_CONTROL_PIPE"), stop_signal);
  cleanup.arrange(stop_pipe);
  helper->request_keyframe_rate_limited(false);
  helper->request_list();
  // A loop that ended in error is a failed run, not a normal end.
  if (auto ran = helper->run(*track, options.frame_interval_ns()); !ran) {
    return std::unexpected("publish loop ended: " + ran.error());
  }
  return {};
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
