// One WebRTC peer connection on GStreamer's webrtcbin, as both the room client and the loopback
// room server of the tests use it: H.264 senders fed with access units that keep their RTP
// timestamps, H.264 receivers, data channels, offers, answers and trickled candidates.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace quelby::publisher {

struct WebRtcPeerOptions {
  // Gathers host candidates on 127.0.0.1 only (no other interface, no STUN or TURN).
  bool loopback_only = false;
  // "stun://host:port" servers the room handed out; ignored with loopback_only.
  std::vector<std::string> stun_servers;
  // How long webrtcbin may take to answer each step of an offer or answer (making a description,
  // setting one) before the step fails.
  std::chrono::milliseconds signalling_step_limit{10'000};
  // How long close() waits for the pipeline to stop: a streaming thread that never comes back (an
  // element stuck in a send) would hold the close for good. Past it the close returns, says so in
  // the log, and the stop goes on with the peer's state on a thread of its own.
  std::chrono::milliseconds pipeline_stop_limit{20'000};
};

struct WebRtcPeerCallbacks {
  // A local candidate to trickle to the other side.
  std::function<void(const std::string& candidate, const std::string& sdp_mid, int mline_index)> on_ice_candidate;
  // A message on a data channel (opened by either side), by the channel's label.
  std::function<void(const std::string& label, std::span<const std::uint8_t> message)> on_data;
  // A data channel (opened by either side) opened, or closed, by its label.
  std::function<void(const std::string& label)> on_channel_open;
  std::function<void(const std::string& label)> on_channel_closed;
  // An access unit of a received H.264, H.265 or AV1 track, with the RTP timestamp of its packets.
  std::function<void(const std::string& mid, std::span<const std::uint8_t> access_unit, std::uint32_t rtp_timestamp)>
      on_video_access_unit;
};

struct H264SenderOptions {
  // "h264", "h265" or "av1" (packetised by the peer itself); units are Annex-B for the first
  // two and AV1 temporal units (OBUs with size fields) for the last.
  std::string codec = "h264";
  int retransmit_packets = 4096;
  // Leaky-bucket pacing of the RTP packets at this rate (0: off); a packet that would wait longer
  // than the latency limit since its access unit was handed over is dropped with its unit.
  std::int64_t pacer_rate_bps = 0;
  std::int64_t pacer_max_latency_ms = 1000;
  // Called (on a streaming thread) for every picture-loss or full-intra request of the receiver.
  std::function<void()> on_keyframe_request;
};

class WebRtcPeer {
 public:
  // Sets GStreamer up and has the process's DTLS key and certificate made, which the first peer
  // would otherwise make inside its first offer (seconds of CPU on a busy machine). `create` does
  // it too; a caller that has a time-limited exchange ahead (a room's signalling) calls it before.
  static void prepare();
  static std::expected<std::unique_ptr<WebRtcPeer>, std::string> create(const WebRtcPeerOptions& options,
                                                                        WebRtcPeerCallbacks callbacks);
  ~WebRtcPeer();
  WebRtcPeer(const WebRtcPeer&) = delete;
  WebRtcPeer& operator=(const WebRtcPeer&) = delete;

  // Adds a send-only H.264 track; answers its sender's number for the calls below. Renegotiate after.
  std::expected<int, std::string> add_h264_sender(const H264SenderOptions& options);
  // One Annex-B access unit; its packets carry `rtp_timestamp` unchanged.
  std::expected<void, std::string> push_access_unit(int sender, std::span<const std::uint8_t> access_unit,
                                                    std::uint32_t rtp_timestamp);
  // Stops the sender's media and marks its transceiver inactive. Renegotiate after.
  void stop_sender(int sender);
  // Ordered and reliable, or unordered without retransmissions.
  std::expected<void, std::string> create_data_channel(const std::string& label, bool reliable);
  std::expected<void, std::string> send_data(const std::string& label, std::span<const std::uint8_t> message);
  bool data_channel_open(const std::string& label);
  // Bytes handed to the channel and not yet sent; none when the channel is gone.
  std::optional<std::uint64_t> buffered_amount(const std::string& label);

  std::expected<std::string, std::string> create_offer();
  std::expected<void, std::string> accept_answer(const std::string& sdp);
  std::expected<std::string, std::string> answer_offer(const std::string& sdp);
  void add_ice_candidate(int mline_index, const std::string& candidate);
  // Asks every remote video sender for a key frame (a picture-loss indication).
  void request_keyframe();
  // Takes the connection down: once it returns (or the peer's own callback that called it returns),
  // nothing of the peer is called back and the owner's calls are refused. It returns once the
  // pipeline is down and its objects are let go; called from inside one of the peer's own callbacks
  // (or the peer destroyed there), where the pipeline's stop would wait for the very thread it runs
  // on, it returns at once and the pipeline goes down on a thread of its own. A stop held past
  // pipeline_stop_limit by a streaming thread that does not come back returns once no callback of
  // the owner's runs, says so in the log, and the pipeline goes down whenever that thread comes back.
  void close();

  // The answering side of a peer connection the viewer offers (direct viewers).
  struct Events {
    // "new", "connecting", "connected", "disconnected", "failed" or "closed".
    std::function<void(const std::string& state)> on_connection_state;
    // A channel the other side opened; false closes it at once.
    std::function<bool(const std::string& label, bool ordered)> accept_channel;
    std::function<void(const std::string& label)> on_channel_open;
    std::function<void(const std::string& label)> on_channel_closed;
  };
  // Set before the offer is taken; the events run on webrtcbin's threads.
  // The signalling steps (create_offer, accept_answer, answer_offer, take_offer,
  // answer_after_gathering, local_description) are refused at once when asked from inside one of the
  // peer's own callbacks or events: webrtcbin answers them on a thread that runs those callbacks, so
  // they would wait out their limit there.
  void set_events(Events events);
  // A receive-only H.264 transceiver (the offering viewer's side).
  std::expected<void, std::string> add_h264_receiver(int payload_type);
  // The payload type the sender's packets carry (the one the offer gave H.264).
  void set_sender_payload_type(int sender, int payload_type);
  std::expected<void, std::string> take_offer(const std::string& sdp);
  // Creates the answer and sets it; waits until gathering completes or `gathering` passed, then
  // gives the local description with the candidates found so far.
  std::expected<std::string, std::string> answer_after_gathering(std::chrono::milliseconds gathering);
  // The local description once gathering completed or `gathering` passed (an offerer that sends
  // its candidates inside its offer).
  std::expected<std::string, std::string> local_description(std::chrono::milliseconds gathering);
  void close_data_channel(const std::string& label);
  // Keep-alives that expect answers, so that a peer gone without a word fails the connection.
  void check_peer_presence();
  // The certificate (PEM) the other side presented on each DTLS transport of the connection, an
  // empty text for a transport whose handshake has not given one.
  std::vector<std::string> remote_certificates();

  struct State;

 private:
  explicit WebRtcPeer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Takes peer connections down on a thread of its own, one after another, so that whoever ends a
// peer (a timer, a viewer's message) is not held by the teardown. finish() waits until every peer
// handed over is down; later ones are closed on the caller's thread. Called on the closing thread,
// or from inside a callback of a peer (whose close may wait for that very thread), it waits for
// nothing: the closing thread ends the peers handed over on its own, and may outlive the closer.
class PeerCloser {
 public:
  PeerCloser() = default;
  ~PeerCloser() { finish(); }
  PeerCloser(const PeerCloser&) = delete;
  PeerCloser& operator=(const PeerCloser&) = delete;

  void close(std::shared_ptr<WebRtcPeer> peer);
  void finish();

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<WebRtcPeer>> peers;
    bool finished = false;
  };
  static void run(const std::shared_ptr<Queue>& queue);
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::thread thread_;  // under queue_->mutex
};

// Lets go of references to objects of peer connections' pipelines (each a GObject: the pipeline,
// webrtcbin, its channels and pads) on the media library's system clock thread, and returns once
// all are let go: the DTLS connections of those pipelines are let go on that thread too, and are
// never taken down beside their own elements (see room_webrtc.cpp). `keep` (a peer's state: what the
// objects' handlers reach as they go) is held until all are gone and let go after them: a release
// the clock's thread is still making past the bound, when this returns (saying so in the log), keeps
// it till its end.
void let_go_on_the_clock_thread(std::vector<void*> objects, std::shared_ptr<const void> keep = {});
// How many of those waited out their bound for the clock's thread and let go on the caller's own
// (the process's count): a clock thread held that long stalls every peer's close and DTLS timer.
std::size_t clock_releases_past_the_bound();
// How many peers' closes returned before their pipeline had stopped (the process's count).
std::size_t pipeline_stops_past_the_bound();

// A trickled candidate as the room signalling carries it: the JSON of an RTCIceCandidateInit.
std::string candidate_init_json(const std::string& candidate, const std::string& sdp_mid, int mline_index);
struct CandidateInit {
  std::string candidate;
  int mline_index = 0;
};
std::optional<CandidateInit> parse_candidate_init(const std::string& json);

// The media direction the SDP gives each video m-line, by mid ("sendonly", "inactive", ...).
std::vector<std::pair<std::string, std::string>> sdp_video_directions(const std::string& sdp);

// The H.264 payload type an offer gives for packetization mode 1 (the constrained baseline
// profile first); none when it offers no such H.264.
std::optional<int> sdp_h264_payload_type(const std::string& sdp);

}  // namespace quelby::publisher
