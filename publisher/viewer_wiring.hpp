// What both capture sources share with the viewers: the room slot and the sending functions
// (sealed under screen encryption), the control lease and the viewers' capabilities, the router
// with its services (clipboard, files, semantic access, human driving, the controller tracker),
// the publisher status, and the video publication with its spare track. A source hands in only
// what differs: its data handler, its pointer shape and what it does when a viewer gets keys.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "publisher/direct_hub.hpp"
#include "publisher/agent_feedback.hpp"
#include "publisher/clipboard_controller.hpp"
#include "publisher/file_transfers.hpp"
#include "publisher/frame_encryptor.hpp"
#include "publisher/human_driving.hpp"
#include "publisher/options.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/room.hpp"
#include "publisher/run_publisher.hpp"
#include "publisher/screen_e2ee.hpp"
#include "publisher/semantic_access.hpp"
#include "publisher/spare_track.hpp"
#include "publisher/viewer_caps.hpp"
#include "publisher/viewer_input.hpp"
#include "publisher/viewer_routing.hpp"

namespace quelby::publisher {

// The published track under screen encryption: every access unit is encrypted before it is
// packetised; one that cannot be is not sent, and the next one is tried afresh. A refused frame
// recurs at frame rate when the encoder keeps making it, so refusals are logged once and then
// counted; a refused key frame leaves the viewers without a picture, so it asks the encoder for
// another at once (`keyframe_request`, may be empty): once, and not again until a key frame went
// out, so an encoder whose every key frame is refused is asked once, not in a loop.
class EncryptingTrack final : public VideoTrack {
 public:
  // Viewers connected directly (`direct`, may be empty) receive the same encrypted frames.
  // `now` (empty: the steady clock) spaces the refusal counts.
  EncryptingTrack(std::shared_ptr<VideoTrack> inner, std::shared_ptr<ScreenE2EE> state,
                  std::shared_ptr<WebRtcDirectHub> direct = nullptr, std::function<void()> keyframe_request = nullptr,
                  RepeatedLogLine::Clock now = nullptr);
  std::string sid() const override { return inner_->sid(); }
  std::string codec() const override { return inner_->codec(); }
  std::expected<void, std::string> write_sample(const VideoSample& sample) override;

 private:
  std::shared_ptr<VideoTrack> inner_;
  std::shared_ptr<ScreenE2EE> state_;
  ScreenFrameEncryptor encryptor_;
  std::function<void()> keyframe_request_;
  // A key frame was asked for after a refused one, and none has been sent since.
  std::atomic<bool> key_frame_asked_{false};
  RepeatedLogLine refusals_;
};

// One-shot timers on the process runtime; the returned function cancels.
TimerFactory runtime_timers();

// The answer to a "fit" or "fit_restore" request that cannot be carried out here.
std::string fit_status_refusal(const std::string& payload, const std::string& reason);

// What differs between the capture sources.
struct ViewerSource {
  // The source's data handler (required).
  std::function<void(const std::string& payload)> data;
  std::function<void()> resend_pointer_shape;
  // An encrypted viewer got its keys: what the source does beyond the list and the status.
  std::function<void()> keyed;
  // Receiver feedback asking for a picture (none: the encoder's own key interval serves).
  std::function<void()> keyframe_request;
  // The "source" of the publication events.
  std::string name;
  // The layer size of every publication.
  std::int64_t width = 0, height = 0;
};

class ViewerFeatures {
 public:
  using TrackResult = std::expected<std::shared_ptr<VideoTrack>, std::string>;

  ViewerFeatures(const PublisherOptions& options, const EnvironmentReader& env, const PublisherDependencies& deps,
                 std::shared_ptr<ScreenE2EE> e2ee, ViewerSource source);
  ~ViewerFeatures();
  ViewerFeatures(const ViewerFeatures&) = delete;
  ViewerFeatures& operator=(const ViewerFeatures&) = delete;

  const std::shared_ptr<ControlLease>& lease() const { return lease_; }
  const std::shared_ptr<ViewerCaps>& caps() const { return caps_; }

  // Replaces the fixed fit refusal by the window fitter's queue (before the room connects).
  void set_fit_handler(std::function<bool(const std::string& identity, const std::string& payload)> enqueue);
  // Also told when a viewer becomes the controller and when a controller ends (the window
  // fitter restores what it fitted for others); before the room connects.
  void set_controller_hooks(std::function<void(const std::string& identity)> on_new_controller,
                            std::function<void(const std::string& identity)> on_end);
  // Viewers connected directly: their messages, streams and frames go over their own connection,
  // room data from them is dropped and their joining the room closes the direct peer. Before the
  // room connects.
  void set_direct_hub(std::shared_ptr<WebRtcDirectHub> hub);
  // Where the semantic controller's commands go (empty: no back end), and the back end's lines.
  void set_semantic_backend(SemanticController::SendBackend send);
  void semantic_message(const std::string& line);

  // The room: its callbacks (data, join, leave), the slot, and a reader of the slot that may be
  // held past this object (late clipboard reads and file transfers).
  RoomCallbacks room_callbacks();
  // An admitted viewer message (after the gates), and a viewer that has gone: for other
  // transports than the room.
  void route(const std::string& identity, const std::string& payload, const std::string& topic);
  void viewer_gone(const std::string& identity);
  // Some of a viewer's messages were dropped on the publisher's own way in (the room's queue or a
  // direct peer's was full); the empty identity: any viewer's. What the controller holds is let
  // go, and under screen encryption a room viewer is keyed again (the direct hub keys its own).
  void input_lost(const std::string& identity);
  void attach_room(std::shared_ptr<Room> room);
  std::shared_ptr<Room> room() const;
  std::function<std::shared_ptr<Room>()> room_reader() const;

  std::expected<void, std::string> send_plain(const std::string& identity, const std::string& payload, bool reliable);
  bool is_direct(const std::string& identity) const;
  // To one viewer, or to every viewer with the empty identity.
  void send_to_viewers(const std::string& identity, const std::string& payload, bool reliable);
  // Says that a reliable message was refused.
  void note_unsent(const std::string& identity, const std::string& why);
  void publish_publisher_status();

  // The clipboard controller over a back end, made once (only with --clipboard and input on);
  // the publisher status follows.
  void start_clipboard(std::shared_ptr<ClipboardBackend> backend);
  std::shared_ptr<ClipboardController> clipboard() const;
  // File transfers (only with --files and input on): staging, the room's stream handler and the
  // drag probe. `announce` puts the capability record in the publisher status at once; otherwise
  // `announce_files` does later.
  void start_files(std::shared_ptr<FileBackend> backend, bool announce);
  void announce_files();
  std::shared_ptr<FileTransfers> files() const;
  // Agent feedback for the source's current target; returns the stop.
  std::function<void()> start_feedback(std::function<FeedbackTarget(const std::string& display_id)> target);

  // A publication of the given codec (h264 only under encryption), with its event and a status.
  TrackResult publish_video_track(const std::string& codec);
  void unpublish(const std::shared_ptr<VideoTrack>& track);
  // The spare track: a switch takes it before it publishes afresh; it is refilled after the
  // first sample and whenever every viewer follows target changes again, and retired when not.
  TrackResult take_or_publish(const std::string& codec);
  void first_sample(const std::string& codec, std::chrono::steady_clock::time_point start);
  void reset_spare(const std::string& codec);
  // Makes the capability registry decide about the spare track (with the source's codec) and,
  // for the pointer, tell the source; the callbacks are removed by `close`.
  void watch_capabilities(std::function<std::string()> current_codec, std::function<void(bool all_pointer)> pointer,
                          std::function<void(bool older)> older);

  // Stops what the features started: spare track, clipboard, files, encryption timers, and
  // waits for the short tasks that ask the source for its window list.
  void close();

 private:
  // Gives the source {"kind":"list"} on a task of its own (never once closed).
  void request_list_later();

  const PublisherOptions& options_;
  const EnvironmentReader& env_;
  const PublisherDependencies& deps_;
  std::shared_ptr<ScreenE2EE> e2ee_;
  std::shared_ptr<WebRtcDirectHub> direct_;
  ViewerSource source_;
  std::shared_ptr<ControlLease> lease_ = std::make_shared<ControlLease>();
  std::shared_ptr<ViewerCaps> caps_ = std::make_shared<ViewerCaps>();
  struct RoomSlot {
    std::mutex mu;
    std::shared_ptr<Room> room;
  };
  std::shared_ptr<RoomSlot> room_slot_ = std::make_shared<RoomSlot>();
  mutable std::mutex mu_;
  std::shared_ptr<ClipboardController> clipboard_;
  std::shared_ptr<FileTransfers> files_;
  bool files_announced_ = false;
  SemanticController::SendBackend semantic_send_;
  std::function<bool(const std::string&, const std::string&)> fit_enqueue_;
  std::function<void(const std::string&)> on_new_controller_, on_controller_end_;
  std::shared_ptr<SemanticController> semantic_;
  std::shared_ptr<HumanDriving> driving_ = std::make_shared<HumanDriving>();
  std::shared_ptr<ControllerTracker> tracker_;
  std::unique_ptr<ViewerRouter> router_;
  std::shared_ptr<SpareTrack> spare_;
  std::condition_variable tasks_done_;
  int tasks_ = 0;
  bool closed_ = false;
  // Reliable messages to viewers that were refused (a channel closed, too many waiting for one to
  // open): no caller of send_to_viewers can do more than say so.
  RepeatedLogLine unsent_;
};

}  // namespace quelby::publisher
