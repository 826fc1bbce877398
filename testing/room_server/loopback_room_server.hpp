// A room server on 127.0.0.1 for the publisher's tests: it speaks the room signalling over a
// WebSocket, answers the publisher's peer connection with webrtcbin (ICE on loopback only),
// records every received access unit with its RTP timestamp and every data packet, and lets a
// test script participants, data from them, picture-loss requests and subscriptions. Real
// viewers (a browser with the room's client library) join with a viewer token: the server
// offers them every published track and relays the track's access units, with their RTP
// timestamps, and the publisher's data addressed to them; their picture-loss requests reach
// the publisher.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quelby::testing {

// A participant that joins with a viewer token and subscribes to the room's tracks.
struct RoomViewerSeat {
  std::string identity;
  std::map<std::string, std::string> attributes;
};

struct RoomServerOptions {
  // The access token a client must present; others are refused with HTTP 401.
  std::string token = "room-token";
  // Tokens of subscribing viewers, and who each one is.
  std::map<std::string, RoomViewerSeat> viewer_tokens;
  // Called (on a streaming thread) when a viewer asks for a key frame, besides the publisher
  // being asked.
  std::function<void()> on_viewer_keyframe_request;
  // Called on a viewer's connection thread once the viewer is in the room and before its join
  // response is written (a test holds a viewer there while others act on the room).
  std::function<void(const std::string& identity)> before_viewer_join_sent;
  // How many received access units are kept for access_units(), the oldest dropped first: a room
  // that runs for hours keeps a few.
  std::size_t kept_access_units = SIZE_MAX;
  // When set, WebSocket ping control frames go to the connected publisher this often.
  std::chrono::microseconds ping_interval{0};
  // Whether the publisher's signalling pings are answered; a room that does not has gone silent.
  bool answer_pings = true;
};

struct ReceivedAccessUnit {
  std::string track_sid;
  std::vector<std::uint8_t> bytes;
  std::uint32_t rtp_timestamp = 0;
};

struct ReceivedData {
  std::vector<std::string> destinations;
  std::string payload;
  bool reliable = true;
  // Its place among every data packet the room took from the publisher (messages and streams).
  std::uint64_t arrival = 0;
};

// A byte stream the publisher sent, as far as it arrived.
struct ReceivedStream {
  std::vector<std::string> destinations;
  std::string topic, name;
  std::map<std::string, std::string> attributes;
  std::int64_t size = -1;  // as announced; -1 when not
  std::string bytes;
  std::vector<std::uint64_t> chunk_indexes;
  bool ended = false;
  std::string reason;  // the trailer's
  std::uint64_t arrival = 0;  // its header's place among every data packet the room took
};

class LoopbackRoomServer {
 public:
  static std::expected<std::unique_ptr<LoopbackRoomServer>, std::string> start(RoomServerOptions options = {});
  ~LoopbackRoomServer();

  // "ws://127.0.0.1:<port>"
  std::string url() const;

  // Present at the next join, and announced to a connected publisher.
  void add_participant(const std::string& identity, const std::map<std::string, std::string>& attributes = {});
  void remove_participant(const std::string& identity);
  // A data packet from a scripted participant, through the publisher's subscriber connection.
  std::expected<void, std::string> send_data(const std::string& from, const std::string& payload, const std::string& topic = {});
  // A byte stream from a scripted participant, in chunks of the room's chunk size; `size` -1
  // announces the content's own length, -2 none.
  std::expected<void, std::string> send_stream(const std::string& from, const std::string& topic, const std::string& name,
                                               const std::string& content,
                                               const std::map<std::string, std::string>& attributes = {},
                                               std::int64_t size = -1);
  // Only the header of a byte stream from a scripted participant, as a sender that never goes on
  // with it would: its stream id.
  std::expected<std::string, std::string> open_stream(const std::string& from, const std::string& topic,
                                                      const std::string& name);
  // A picture-loss indication to every received video track.
  void request_keyframe();
  // Tells the publisher that a viewer subscribed to its track.
  void announce_subscription(const std::string& track_sid);
  // A track the server itself sends to its viewers (as the publisher's, without a publisher
  // program): its sid. Units pushed to it reach the viewers with their RTP timestamps.
  std::string publish_local_track(const std::string& name);
  void push_local_unit(const std::string& track_sid, std::span<const std::uint8_t> unit, std::uint32_t rtp_timestamp);

  // "join", "viewers_told_of_publisher" (before the update goes to each viewer), "add_track <name> <sid> <source> <encryption>", "published <sid>", "unpublished <sid>", "leave",
  // "refused <status>", "resume", "resume refused"; of viewers: "viewer_join <identity>",
  // "viewer_subscribed <identity> <sid>", "viewer_unsubscribed <identity> <sid>", "viewer_leave <identity>",
  // "viewer_failed <identity>: <reason>"; "signal_violation <reason>" when a peer broke the WebSocket
  // protocol (a control frame inside a message, say)
  std::vector<std::string> events();
  std::vector<ReceivedAccessUnit> access_units();
  std::vector<ReceivedData> data();
  std::vector<ReceivedStream> streams();
  // Waits until the condition on the records holds, at most `limit`.
  bool wait_until(const std::function<bool(LoopbackRoomServer&)>& condition, std::chrono::milliseconds limit);

  // Drops the publisher's signalling connection without a word (its peer connections stay); a
  // publisher that comes back asking to resume is answered as the room would ("resume" event), or
  // sent away for a new connection once refused ("resume refused").
  void drop_signal();
  void refuse_resume(bool refuse);
  // Holds back the answer to a resume (the "resume" event is recorded at once) until released, so
  // that the publisher stays in the middle of resuming.
  void hold_resume(bool hold);
  // Holds back the room's answer to an added track (the "add_track" event is recorded at once)
  // until released; the answer then goes over the publisher's connection of that time.
  void hold_track_answers(bool hold);
  // Holds back the candidates of the publisher's connection, both ways, until released: that
  // connection, and so its data channels, stays opening while the signalling goes on.
  void hold_publisher_transport(bool hold);
  // Tells the publisher to leave: to resume on a new signalling connection, or for good (the room
  // was deleted).
  void send_leave(bool resume);

  struct State;

 private:
  explicit LoopbackRoomServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quelby::testing
