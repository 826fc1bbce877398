/*
 * Connects viewers, over the room or a direct connection, with input control, clipboard, files,
 * semantic access, window fitting and the video track. A viewer's message enters through the room
 * callbacks, is checked and, where there are keys, opened; route then hands it to the router,
 * which calls the services set up in the ViewerFeatures constructor. Answers leave through
 * send_to_viewers, which seals them where needed, and send_plain, which picks the connection.
 * Callbacks installed later are copied under mu_ and called after it is released. List tasks run
 * on detached threads that use the object, so close waits for them.
 */
#include "publisher/viewer_wiring.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "host/foundation/unicode.hpp"
#include "platform/runtime.hpp"
#include "publisher/file_transport.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/window_fitter.hpp"

namespace quelby::publisher {

using json = nlohmann::json;

namespace {

constexpr const char* track_name = "desktop-target-v1";
// Window-list requests after joins and keyings run at most this many at a time; one in flight
// publishes the list to every viewer there is when it is done, so more would add nothing.
constexpr int max_list_tasks = 4;

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// A refused frame is logged with its cause once, then counted on a line at most this often.
constexpr auto refusal_log_interval = std::chrono::seconds(30);
constexpr const char* not_connected = "not connected";

// Whether the access unit's first slice is an IDR slice: the frame viewers wait for to show a
// picture again.
bool holds_key_frame(std::span<const std::uint8_t> access_unit) {
  // The slice's header byte is the last but one of the prefix, and the check for 2 keeps the index
  // from wrapping below zero. The low five bits of an H.264 header are the unit type, and 5 is an
  // IDR slice: 0x65 & 0x1f is 5, while 0x41 & 0x1f is 1. An access unit without a prefix counts as
  // no key frame.
  auto prefix = clear_prefix_length(access_unit);
  return prefix && *prefix >= 2 && (access_unit[*prefix - 2] & 0x1f) == 5;
}

}  // namespace

// The state must not be null, as its keys are read at once. They are read through state_, because
// the parameter has been moved from by then; members are initialised in the order the class
// declares them, so state_ has to stay declared before encryptor_.
EncryptingTrack::EncryptingTrack(std::shared_ptr<VideoTrack> inner, std::shared_ptr<ScreenE2EE> state,
                                 std::shared_ptr<WebRtcDirectHub> direct, std::function<void()> keyframe_request,
                                 RepeatedLogLine::Clock now)
    : inner_(std::move(inner)),
      state_(std::move(state)),
      encryptor_(state_->keys()),
      keyframe_request_(std::move(keyframe_request)),
      refusals_(refusal_log_interval, std::move(now)) {
  // The tap holds its own reference to the hub, so the hub lives at least as long as the tap does.
  if (direct) encryptor_.tap = [direct](std::span<const std::uint8_t> frame) { direct->write_frame(frame); };
}

// Encrypts one access unit and passes the result on with its duration and timestamp unchanged. A
// unit that cannot be encrypted is dropped and not sent in the clear.
std::expected<void, std::string> EncryptingTrack::write_sample(const VideoSample& sample) {
  auto frame = encryptor_.encrypt_frame(sample.access_unit);
  if (!frame) {
    refusals_.note("frame encryption: " + frame.error());
    // The key frame asked for may be refused too (an encoder that names the same set in each):
    // no second ask then until a key frame has gone out, so such an encoder is not driven on.
    if (keyframe_request_ && holds_key_frame(sample.access_unit) && !key_frame_asked_.exchange(true)) {
      // Reached for a refused key frame only, and only when the flag was still down. The exchange
      // stands last in the condition, so a refused frame of another kind does not raise the flag
      // without a request being made.
      keyframe_request_();
    }
    // The refusal is logged but reported as success, so the caller carries on with the next frame
    // as if this one had been written.
    return {};
  }
  // Cleared once the key frame is encrypted, before the inner track takes it: a failing write does
  // not stop a later refusal from asking again.
  if (holds_key_frame(sample.access_unit)) key_frame_asked_ = false;
  return inner_->write_sample({*frame, sample.duration_ns, sample.rtp_timestamp});
}

// std::function needs a callable that can be copied, so the handle sits behind a shared pointer,
// and every copy of the returned function cancels the same timer.
TimerFactory runtime_timers() {
  return [](std::chrono::milliseconds delay, std::function<void()> fn) {
    auto handle = std::make_shared<platform::TimerHandle>(platform::Runtime::global().run_after(delay, std::move(fn)));
    return std::function<void()>([handle] { handle->cancel(); });
  };
}

// Names the window only when the request holds it as an unsigned integer that fits 32 bits. A
// window of 5 is answered with 5; -1, 4294967296, the string "5" and a payload that does not parse
// are all answered with 0. Parsing is told not to throw, so a malformed request still gets its
// refusal.
std::string fit_status_refusal(const std::string& payload, const std::string& reason) {
  auto request = json::parse(payload, nullptr, false);
  std::uint32_t window = 0;
  if (request.is_object() && request.contains("window") && request["window"].is_number_unsigned() &&
      request["window"].get<std::uint64_t>() <= UINT32_MAX) {
    window = request["window"].get<std::uint32_t>();
  }
  return FitStatus{window, false, false, reason}.payload();
}

// The order of construction matters. The services copy the shared pointers of the semantic
// controller and the tracker, so both are made first, and the encryption hooks call router_, so
// they are set after it. Many of the callbacks capture this, so the object must stay in place
// while they can run.
ViewerFeatures::ViewerFeatures(const PublisherOptions& options, const EnvironmentReader& env,
                               const PublisherDependencies& deps, std::shared_ptr<ScreenE2EE> e2ee,
                               ViewerSource source)
    : options_(options),
      env_(env),
      deps_(deps),
      e2ee_(std::move(e2ee)),
      source_(std::move(source)),
      unsent_(refusal_log_interval) {
  // Windows are fitted on an agent-placed X11 desktop only; until a fitter is installed every
  // request is refused.
  const std::string fit_refusal = fit_placement(env) == "agent" ? "unsupported" : "host_native";
  fit_enqueue_ = [this, fit_refusal](const std::string& identity, const std::string& payload) {
    send_to_viewers(identity, fit_status_refusal(payload, fit_refusal), true);
    return true;
  };

  // Semantic access goes to the installed back end, under the owner's separate consent.
  semantic_ = std::make_shared<SemanticController>(
      std::strtoll(options_.semantic_consent_until.c_str(), nullptr, 10),
      [this](const json& command) -> std::expected<void, std::string> {
        SemanticController::SendBackend send;
        {
          // Only the copy is made under the lock. The back end runs without it and may take its
          // time or call into this object.
          std::lock_guard lock(mu_);
          send = semantic_send_;
        }
        if (!send) return std::unexpected("no semantic back end");
        return send(command);
      });
  semantic_->set_publisher(
      [this](const std::string& identity, const std::string& payload) { send_to_viewers(identity, payload, true); });

  // Human driving and the controller: a new controller ends what belonged to the previous one.
  tracker_ = std::make_shared<ControllerTracker>(
      [this](const std::string& identity) {
        // What other viewers still have running ends before the hook hears of the new controller.
        // The driving and the clipboard watch of the new controller itself are left alone.
        driving_->end_except(identity);
        if (auto controller = clipboard()) controller->stop_watch_except(identity);
        std::function<void(const std::string&)> hook;
        {
          std::lock_guard lock(mu_);
          hook = on_new_controller_;
        }
        if (hook) hook(identity);
      },
      [this](const std::string& identity) {
        driving_->end(identity);
        std::function<void(const std::string&)> hook;
        {
          std::lock_guard lock(mu_);
          hook = on_controller_end_;
        }
        if (hook) hook(identity);
      });

  ViewerServices services;
  services.input_enabled = options_.input_enabled;
  services.lease = lease_;
  services.caps = caps_;
  services.now = [] { return std::chrono::steady_clock::now(); };
  services.source_data = source_.data;
  services.resend_pointer_shape = source_.resend_pointer_shape;
  services.send = [this](const std::string& identity, const std::string& payload, bool reliable) {
    send_to_viewers(identity, payload, reliable);
  };
  // Stays empty on a screen without encryption.
  if (e2ee_) services.e2ee_forget = [e2ee = e2ee_](const std::string& identity) { e2ee->forget(identity); };
  services.semantic_handle = [semantic = semantic_](const std::string& identity, const std::string& payload) {
    // Semantic access is judged by wall-clock seconds since the Unix epoch, while the lease and
    // driving use the steady clock.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    semantic->handle(identity, payload, now.count());
  };
  services.semantic_disconnect = [semantic = semantic_](const std::string& identity) { semantic->disconnect(identity); };
  // The clipboard and file services are looked up at each call, because they start after the
  // router is built. Each call holds its own shared pointer, which keeps the controller alive
  // until the call returns.
  services.clipboard_ready = [this] { return clipboard() != nullptr; };
  services.clipboard_permitted = [this](const std::string& identity) {
    auto controller = clipboard();
    return controller && controller->permitted(identity);
  };
  services.clipboard_handle = [this](const std::string& identity, const std::string& payload) {
    if (auto controller = clipboard()) controller->handle(identity, payload);
  };
  services.clipboard_stop_watch = [this](const std::string& identity) {
    if (auto controller = clipboard()) controller->stop_watch(identity);
  };
  services.clipboard_forget = [this](const std::string& identity) {
    if (auto controller = clipboard()) controller->forget(identity);
  };
  services.files_on = [this] { return files() != nullptr; };
  services.files_handle = [this](const std::string& identity, const std::string& payload) {
    if (auto transfers = files()) transfers->handle(identity, payload);
  };
  services.files_observe = [this](const std::string& identity, const std::string& payload) {
    if (auto transfers = files()) transfers->observe_input(identity, data_kind(payload), payload);
  };
  services.controller_admit = [tracker = tracker_](const std::string& identity) { tracker->admit(identity); };
  services.controller_end = [tracker = tracker_](const std::string& identity) { tracker->end(identity); };
  // Returns the state read back after the change, so the viewer is told what holds now and not
  // merely what it asked for.
  services.driving_set = [driving = driving_](const std::string& identity, bool on) {
    driving->set(identity, on, std::chrono::steady_clock::now());
    return driving->on(identity);
  };
  services.driving_input = [driving = driving_](const std::string& identity, const std::string& kind,
                                                const std::string& action) {
    driving->input(identity, kind, action, std::chrono::steady_clock::now());
  };
  services.fit_enqueue = [this](const std::string& identity, const std::string& payload) {
    std::function<bool(const std::string&, const std::string&)> enqueue;
    {
      std::lock_guard lock(mu_);
      enqueue = fit_enqueue_;
    }
    return enqueue(identity, payload);
  };
  services.after = runtime_timers();
  services.held_input_silence = deps_.held_input_silence;
  router_ = std::make_unique<ViewerRouter>(std::move(services));

  if (e2ee_) {
    ScreenE2EE::Hooks hooks;
    // Passes the payload on as it is given. A failure is noted for reliable messages only; the
    // result goes back to the caller either way.
    hooks.send = [this](const std::string& identity, const std::string& payload, bool reliable) {
      auto sent = send_plain(identity, payload, reliable);
      if (!sent && reliable) note_unsent(identity, sent.error());
      return sent;
    };
    // A viewer whose keys went (its grant expired, or the relay held back or dropped some of its
    // sealed records) sends nothing more that opens: a direct viewer's connection is closed, and
    // the control, the clipboard watch and the input it held are let go.
    hooks.on_dropped = [this](const std::string& identity, const std::string& reason) {
      if (is_direct(identity)) {
        direct_->close(identity, reason);
      } else {
        viewer_gone(identity);
      }
    };
    hooks.on_control_ended = [this](const std::string& identity) { router_->control_ended(identity); };
    hooks.on_rekeyed_late = [this](const std::string& identity) { router_->input_lost(identity); };
    hooks.on_ready = [this](const std::string&) {
      request_list_later();
      publish_publisher_status();
      if (source_.keyed) source_.keyed();
    };
    e2ee_->set_hooks(std::move(hooks));
  }

  SpareTrack::Config spare_config;
  spare_config.publish = [this](const std::string& codec) { return publish_video_track(codec); };
  // A retirement may finish on its own task after this object is gone: only the room slot here.
  spare_config.drop = [joined = room_reader()](const std::shared_ptr<VideoTrack>& spare) {
    if (auto room = joined()) room->unpublish_track(spare->sid());
  };
  // A rule supplied by the dependencies takes the place of the check that all viewers handle
  // targets; the two are not combined.
  spare_config.allowed = [this] {
    if (deps_.viewers_follow_targets) return deps_.viewers_follow_targets();
    return caps_->all_targets();
  };
  spare_ = std::make_shared<SpareTrack>(spare_config);
}

// Runs close again if the owner has already called it, so each step of close has to bear being
// repeated.
ViewerFeatures::~ViewerFeatures() { close(); }

// Replaces the handler that refuses everything. The new one must be callable, since the fit
// service calls it without testing for empty.
void ViewerFeatures::set_fit_handler(std::function<bool(const std::string&, const std::string&)> enqueue) {
  std::lock_guard lock(mu_);
  fit_enqueue_ = std::move(enqueue);
}

// Both hooks change under one lock, and either may be empty, as they are tested before each call.
void ViewerFeatures::set_controller_hooks(std::function<void(const std::string&)> on_new_controller,
                                          std::function<void(const std::string&)> on_end) {
  std::lock_guard lock(mu_);
  on_new_controller_ = std::move(on_new_controller);
  on_controller_end_ = std::move(on_end);
}

void ViewerFeatures::set_semantic_backend(SemanticController::SendBackend send) {
  std::lock_guard lock(mu_);
  semantic_send_ = std::move(send);
}

void ViewerFeatures::semantic_message(const std::string& line) { semantic_->backend_message(line); }

// Asks for a window list on its own thread and returns at once. The task is counted under the same
// lock that checks closed_, so close either sees it and waits or keeps it from starting. While
// four are running a fifth request is dropped.
void ViewerFeatures::request_list_later() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || tasks_ >= max_list_tasks) return;
    ++tasks_;
  }
  std::thread([this] {
    source_.data(R"({"kind":"list"})");
    // The lock is held through the notification: otherwise close could see the count reach zero
    // and let the object be destroyed before notify_all has touched the condition variable.
    std::lock_guard lock(mu_);
    --tasks_;
    tasks_done_.notify_all();
  }).detach();
}

// A route supplied by the dependencies takes the message instead of the router, and it alone is
// given the topic.
void ViewerFeatures::route(const std::string& identity, const std::string& payload, const std::string& topic) {
  if (deps_.route_viewer_data) {
    deps_.route_viewer_data(identity, payload, topic);
    return;
  }
  router_->route(identity, payload);
}

void ViewerFeatures::viewer_gone(const std::string& identity) { router_->viewer_gone(identity); }

// Lets go of held input first and then renews the keys. An empty identity means that the sender is
// unknown, so every keyed viewer gets new keys, except those connected directly, whose messages
// did not come through the room.
void ViewerFeatures::input_lost(const std::string& identity) {
  router_->input_lost(identity);
  if (!e2ee_) return;
  // The drop was the publisher's own, not a relay's: the viewer is keyed again, so that what it
  // sends once it took the new keys opens, instead of the gap ending it without a word.
  std::vector<std::string> viewers = identity.empty() ? e2ee_->keyed() : std::vector<std::string>{identity};
  for (const auto& viewer : viewers) {
    if (!is_direct(viewer)) e2ee_->rekey(viewer, "publisher_dropped");
  }
}

// Set without a lock, and copied by start_clipboard, start_files and publish_video_track when they
// run. It therefore belongs before those calls and before room callbacks can arrive.
void ViewerFeatures::set_direct_hub(std::shared_ptr<WebRtcDirectHub> hub) { direct_ = std::move(hub); }

// An empty identity is no direct viewer: it stands for all viewers when sending and for an unknown
// sender when messages are lost.
bool ViewerFeatures::is_direct(const std::string& identity) const {
  return direct_ && !identity.empty() && direct_->has(identity);
}

RoomCallbacks ViewerFeatures::room_callbacks() {
  RoomCallbacks callbacks;
  callbacks.on_data = [this](const std::string& identity, const std::string& payload, const std::string& topic) {
    // A viewer connected directly speaks over its own connection only.
    if (is_direct(identity)) return;
    if (!e2ee_) {
      // Without keys the room's word on the sender is all there is: the identity must be present
      // in the room and pass the control rule with its attributes there, or the message is dropped
      // without an answer.
      auto joined = room();
      auto participant = joined ? joined->participant(identity) : std::nullopt;
      if (!participant || identity.empty() || participant->identity != identity ||
          !passes_control_rule(identity, participant->attributes)) {
        return;
      }
      route(identity, payload, topic);
      return;
    }
    // With keys the rule is judged by the attributes of the viewer's grant, not by those the room
    // reports. A record that does not open is dropped before it reaches route.
    if (!passes_control_rule(identity, e2ee_->grant_attributes(identity))) return;
    auto opened = e2ee_->open(identity, e2ee::to_bytes(payload));
    if (!opened) return;
    route(identity, std::string(opened->begin(), opened->end()), topic);
    // Keys dropped on another thread while this record was on its way (the grant ran out) let go
    // of what the viewer held before the record took the control: what it took is let go here.
    if (!e2ee_->holds_keys(identity)) viewer_gone(identity);
  };
  callbacks.on_data_lost = [this](const std::string& identity) {
    if (identity.empty() || !is_direct(identity)) input_lost(identity);
  };
  callbacks.on_participant_joined = [this](const RoomParticipant& participant) {
    // A viewer that joins the room gives up its direct connection. While that was open, on_data
    // would ignore whatever the viewer sent through the room.
    if (direct_) direct_->close(participant.identity, "livekit_join");
    if (e2ee_) e2ee_->observe(participant.identity, participant.attributes);
    publish_publisher_status();
    // The window list goes out again for the newcomer, off the room's callback.
    request_list_later();
  };
  callbacks.on_participant_left = [this](const std::string& identity) {
    // Leaving the room does not end a viewer that is connected directly; its control and clipboard
    // state stay.
    if (!is_direct(identity)) viewer_gone(identity);
  };
  return callbacks;
}

// The room goes into the slot before the participants are observed, because a message sent through
// the hooks while observing needs it and would otherwise be refused as not connected. With
// encryption on, the room must not be null.
void ViewerFeatures::attach_room(std::shared_ptr<Room> room) {
  {
    std::lock_guard lock(room_slot_->mu);
    room_slot_->room = room;
  }
  if (e2ee_) {
    for (const auto& participant : room->remote_participants()) {
      e2ee_->observe(participant.identity, participant.attributes);
    }
  }
}

std::shared_ptr<Room> ViewerFeatures::room() const {
  std::lock_guard lock(room_slot_->mu);
  return room_slot_->room;
}

// Captures the slot and not this, so the reader can be called after the object is gone and sees a
// room attached later.
std::function<std::shared_ptr<Room>()> ViewerFeatures::room_reader() const {
  return [slot = room_slot_] {
    std::lock_guard lock(slot->mu);
    return slot->room;
  };
}

// Adds no encryption: the payload must already be sealed where there are keys. A direct viewer is
// reached through the hub only, without falling back to the room when that fails.
std::expected<void, std::string> ViewerFeatures::send_plain(const std::string& identity, const std::string& payload,
                                                            bool reliable) {
  if (is_direct(identity)) return direct_->send(identity, direct_sealed, e2ee::to_bytes(payload), !reliable);
  auto joined = room();
  if (!joined) return std::unexpected(not_connected);
  return joined->publish_data(payload, reliable, identity);
}

void ViewerFeatures::send_to_viewers(const std::string& identity, const std::string& payload, bool reliable) {
  // Starts out as success. If sealing for a viewer fails, nothing is sent and nothing is noted,
  // and the same holds for a broadcast, whose failures the hooks report one by one.
  std::expected<void, std::string> sent;
  if (!e2ee_) {
    sent = send_plain(identity, payload, reliable);
  } else if (identity.empty()) {
    // Each viewer's record goes through the hooks' send, which says a refusal.
    e2ee_->broadcast(e2ee::to_bytes(payload), reliable);
  } else if (auto sealed = e2ee_->seal_to(identity, e2ee::to_bytes(payload), reliable ? 0 : 1)) {
    sent = send_plain(identity, std::string(sealed->begin(), sealed->end()), reliable);
  }
  if (!sent && reliable) note_unsent(identity, sent.error());
}

// Compares the text of the error, so send_plain has to keep returning not_connected for a missing
// room or the log fills before the join.
void ViewerFeatures::note_unsent(const std::string& identity, const std::string& why) {
  // Before a room is joined there is no viewer to tell: what matters goes out again at each join.
  if (why == not_connected) return;
  unsent_.note("a message to " + (identity.empty() ? std::string("the viewers") : identity) + " was not sent: " + why);
}

void ViewerFeatures::publish_publisher_status() {
  json clipboard_caps = nullptr, files_caps = nullptr;
  std::shared_ptr<ClipboardController> controller;
  {
    std::lock_guard lock(mu_);
    // Running but unannounced transfers are reported as null, just as if there were none.
    if (files_ && files_announced_) files_caps = files_->capabilities();
    controller = clipboard_;
  }
  // The clipboard is asked after the lock is released, and it may have no record to give; the
  // status then carries null.
  if (controller) {
    if (auto record = controller->capabilities()) clipboard_caps = *record;
  }
  // The bitrate option is in kilobits, so 4000 is reported as 4000000 bits per second.
  json status = {{"type", "publisher_status"},
                 {"target_bitrate_bps", options_.bitrate * 1000},
                 {"pacer_bitrate_bps", options_.pacer_rate_bps()},
                 {"pacer", options_.pacer},
                 {"files", files_caps},
                 {"clipboard", clipboard_caps}};
  send_to_viewers("", status.dump(), true);
}

// Does nothing when the clipboard or input is switched off, or when a controller exists. The test
// and the creation share one lock, so two callers cannot both create one. The status goes out
// after the lock is released, since publishing it takes mu_ again.
void ViewerFeatures::start_clipboard(std::shared_ptr<ClipboardBackend> backend) {
  if (!options_.clipboard || !options_.input_enabled) return;
  {
    std::lock_guard lock(mu_);
    if (clipboard_) return;
    auto viewer_sink = room_file_sink({room_reader(), e2ee_, direct_});
    ClipboardSink sink{viewer_sink.attributes, viewer_sink.send_to};
    ClipboardController::Options clipboard_options;
    clipboard_options.after = runtime_timers();
    clipboard_ = ClipboardController::create(std::move(backend), lease_, std::move(sink), clipboard_options);
  }
  publish_publisher_status();
}

std::shared_ptr<ClipboardController> ViewerFeatures::clipboard() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}

// Needs a room: called before attach_room it starts nothing and does not try again later. Without
// announce the transfers already serve requests, but the status leaves them out until
// announce_files is called.
void ViewerFeatures::start_files(std::shared_ptr<FileBackend> backend, bool announce) {
  if (!options_.files || !options_.input_enabled) return;
  auto joined = room();
  if (!joined) return;
  std::shared_ptr<FileTransfers> started =
      start_file_transfers(options_.files_root, lease_, {room_reader(), e2ee_, direct_}, std::move(backend), *joined);
  if (!started) return;
  {
    std::lock_guard lock(mu_);
    files_ = started;
  }
  if (announce) announce_files();
}

// Publishes the status on the first call only. The flag is set before that, because the status
// reads it.
void ViewerFeatures::announce_files() {
  {
    std::lock_guard lock(mu_);
    if (files_announced_) return;
    files_announced_ = true;
  }
  publish_publisher_status();
}

std::shared_ptr<FileTransfers> ViewerFeatures::files() const {
  std::lock_guard lock(mu_);
  return files_;
}

// Feedback goes to all viewers as unreliable messages, so one that cannot be sent is dropped
// without a log line.
std::function<void()> ViewerFeatures::start_feedback(std::function<FeedbackTarget(const std::string&)> target) {
  return start_agent_feedback(
      agent_state_dir(env_),
      {std::move(target), [this](const std::string& payload) { send_to_viewers("", payload, false); }, nullptr});
}

ViewerFeatures::TrackResult ViewerFeatures::publish_video_track(const std::string& codec) {
  auto joined = room();
  if (!joined) return std::unexpected("not connected");
  // Encryption relies on the H.264 layout, as holds_key_frame does when it reads the slice header,
  // so another codec is refused before anything is published.
  if (e2ee_ && codec != "h264") return std::unexpected("an encrypted screen publishes h264 only");
  TrackOptions track_options{e2ee_ ? std::string(track_name) + "+e2ee" : std::string(track_name),
                             codec,
                             source_.width,
                             source_.height,
                             e2ee_ != nullptr,
                             source_.keyframe_request};
  auto track = joined->publish_video_track(track_options);
  // The wrapper encrypts each frame and also hands it to the direct hub. Without keys the room's
  // own track is returned as it is.
  if (track && e2ee_) track = std::make_shared<EncryptingTrack>(*track, e2ee_, direct_, source_.keyframe_request);
  if (track) {
    publisher_event("track_published", {{"source", source_.name}, {"codec", codec}});
    publish_publisher_status();
  }
  return track;
}

void ViewerFeatures::unpublish(const std::shared_ptr<VideoTrack>& track) {
  if (auto joined = room()) joined->unpublish_track(track->sid());
}

// A spare comes from publish_video_track as well, through the spare's configuration, so it is
// already wrapped for encryption where that is on. Without a fitting spare the caller waits for a
// new publication.
ViewerFeatures::TrackResult ViewerFeatures::take_or_publish(const std::string& codec) {
  if (auto spare = spare_->take(codec)) return spare;
  return publish_video_track(codec);
}

// The next spare is asked for only now that the track in use has had its first sample.
void ViewerFeatures::first_sample(const std::string& codec, std::chrono::steady_clock::time_point start) {
  publisher_event("first_sample", {{"source", source_.name}, {"codec", codec}, {"elapsed_ms", elapsed_ms(start)}});
  spare_->refill_later(codec);
}

void ViewerFeatures::reset_spare(const std::string& codec) { spare_->reset(codec); }

// The pointer callback may be empty, but current_codec must be callable, as it is called whenever
// all viewers handle targets. The callback holds the spare weakly and does not keep it alive.
void ViewerFeatures::watch_capabilities(std::function<std::string()> current_codec,
                                        std::function<void(bool all_pointer)> pointer,
                                        std::function<void(bool older)> older) {
  caps_->set_on_change([spare = std::weak_ptr(spare_), current_codec = std::move(current_codec),
                        pointer = std::move(pointer)](bool all_pointer, bool all_targets) {
    if (pointer) pointer(all_pointer);
    // From here the shared pointer keeps the spare alive, and the thread below takes a copy, so
    // retiring can finish even if the owner lets go of it meanwhile.
    auto pool = spare.lock();
    if (!pool) return;
    if (all_targets) {
      pool->refill_later(current_codec());
    } else {
      // Unpublishing waits on the room: not on the caller's task.
      std::thread([pool] { pool->retire_idle(); }).detach();
    }
  });
  caps_->set_on_older(std::move(older));
}

// The capability callbacks go first, so that a change cannot ask the spare for a new track while
// it is being closed. Must not be called from a list task: it waits for the task count to reach
// zero and would be waiting for itself.
void ViewerFeatures::close() {
  caps_->set_on_change(nullptr);
  caps_->set_on_older(nullptr);
  spare_->close();
  std::shared_ptr<ClipboardController> controller;
  std::shared_ptr<FileTransfers> transfers;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    // Waiting releases mu_, which the tasks need to count themselves out. As closed_ is already
    // set, no new task can start meanwhile.
    tasks_done_.wait(lock, [this] { return tasks_ == 0; });
    controller = clipboard_;
    transfers = files_;
  }
  // Closed outside the lock, since closing may call back into functions that take mu_. The members
  // keep their pointers, so a late call still finds the closed object and not null.
  if (controller) controller->close();
  if (transfers) transfers->stop();
  if (e2ee_) e2ee_->stop_timers();
}

}  // namespace quelby::publisher
