// The room as the publisher uses it: connect with a publish token, publish and withdraw the one
// video track, send data to viewers, disconnect.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "publisher/video_track.hpp"

namespace quelby::publisher {

struct RoomConnectOptions {
  // Packets kept for retransmission on NACK.
  int retransmit_packets = 4096;
  // Leaky-bucket pacing; a rate of 0 turns it off.
  std::int64_t pacer_rate_bps = 0;
  std::int64_t pacer_max_latency_ms = 1000;
  // How long a dropped signalling connection is tried again (resuming the same session) before the
  // room counts as lost.
  std::chrono::milliseconds reconnect_limit{30'000};
  // The largest data message a viewer's data channel sends (a 256 KiB payload and its envelope);
  // a larger one is hostile and is dropped before it is parsed.
  std::size_t data_message_limit = 256 * 1024 + 4096;
  // A room of one desktop has a few viewers; a room that announces more than this many others at
  // once is not believed about the rest (they are not taken in until some left).
  std::size_t participant_limit = 1024;
  // How long the room may take over each step of its signalling (connecting, the handshake, the
  // join, the answer to a request), and webrtcbin over each step of an offer or an answer.
  std::chrono::seconds signal_step_limit{15};
  std::chrono::milliseconds peer_step_limit{10'000};
  // How long the join waits for its data channels to open: what the program sends right after
  // joining goes out at once then. A room whose channels are slower is joined all the same.
  std::chrono::milliseconds channel_open_wait{10'000};
};

struct TrackOptions {
  std::string name;  // "desktop-target-v1", "+e2ee" when encrypted
  std::string codec;
  std::int64_t width = 0, height = 0;
  bool encrypted = false;
  // Called for every picture-loss or full-intra request of a receiver.
  std::function<void()> on_keyframe_request;
};

struct RoomParticipant {
  std::string identity;
  std::map<std::string, std::string> attributes;
};

// What the room reports; set before connecting, called on the room client's own threads.
struct RoomCallbacks {
  // A user data packet: sender identity, payload, topic.
  std::function<void(const std::string& identity, const std::string& payload, const std::string& topic)> on_data;
  // Data of that sender was dropped (it sent more than its budget); told once until it ran, in
  // order with the sender's messages that were kept. An empty identity: messages of any sender may
  // have been dropped (too many of all senders were waiting).
  std::function<void(const std::string& identity)> on_data_lost;
  std::function<void(const RoomParticipant&)> on_participant_joined;
  std::function<void(const std::string& identity)> on_participant_left;
  // A viewer subscribed to a published track.
  std::function<void()> on_local_track_subscribed;
  // The room is lost for good: the room ended the session, or the signalling connection could not
  // be resumed in time. Called once, never after `disconnect`; tracks and data fail from then on.
  std::function<void(const std::string& reason)> on_disconnected;
};

class Room {
 public:
  virtual ~Room() = default;
  // The participants present when the room was joined.
  virtual std::vector<RoomParticipant> remote_participants() = 0;
  // The present participant of that identity, when there is one.
  virtual std::optional<RoomParticipant> participant(const std::string& identity) = 0;
  virtual std::expected<std::shared_ptr<VideoTrack>, std::string> publish_video_track(const TrackOptions& options) = 0;
  virtual void unpublish_track(const std::string& track_sid) = 0;
  // To one identity, or to everyone when `destination` is empty. A reliable message sent while its
  // channel is still opening waits (bounded) and goes, in order, once it opens; a refusal says it
  // was not sent. A lossy one is refused while its channel is not open.
  virtual std::expected<void, std::string> publish_data(const std::string& payload, bool reliable,
                                                        const std::string& destination) = 0;
  // Leaves with the client-initiated reason.
  virtual void disconnect() = 0;
};

using RoomConnector = std::function<std::expected<std::unique_ptr<Room>, std::string>(
    const std::string& url, const std::string& token, const RoomConnectOptions& options, RoomCallbacks callbacks)>;

}  // namespace quelby::publisher
