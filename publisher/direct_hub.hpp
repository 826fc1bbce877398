// Viewers connected over peer connections of their own ("direct screens"): each rests on a screen
// grant bound to the viewer's certificate fingerprint, receives the same encrypted frames as the
// room, and exchanges sealed messages and file streams over its data channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "publisher/direct_signaling.hpp"
#include "publisher/file_transfers.hpp"
#include "publisher/file_transport.hpp"
#include "publisher/room_webrtc.hpp"
#include "publisher/screen_e2ee.hpp"

namespace quelby::publisher {

class WebRtcPeer;

inline constexpr const char* direct_channel_label = "quelby-screen-v1";
inline constexpr const char* direct_lossy_label = "quelby-screen-v1-lossy";

// Frame types of the direct data channels: the first byte of every message.
enum DirectFrame : std::uint8_t {
  direct_sealed = 0,
  direct_stream_header = 1,
  direct_stream_chunk = 2,
  direct_stream_trailer = 3,
  direct_notice = 4,
  direct_revoke = 5,
};

// Largest body of a stream chunk (length byte, id and data), and the buffered bytes on the
// reliable channel above which a stream waits.
inline constexpr size_t direct_chunk_body = 61440;
inline constexpr std::uint64_t direct_buffer_room = 1 << 20;
// What waits on a channel for a viewer that does not read: past it, the viewer is closed.
inline constexpr std::uint64_t direct_send_backlog = 8 << 20;
// What an incoming stream may hold that its reader has not taken yet; beyond it the stream ends.
inline constexpr size_t direct_stream_buffer = 4 << 20;

// "sha-256 " and 32 upper-case hexadecimal pairs split by colons; empty when the text is not one.
std::string normalize_fingerprint(const std::string& text);
// The one fingerprint of an SDP's "a=fingerprint:" lines; empty when there is none, one is
// invalid or two differ.
std::string sdp_fingerprint(const std::string& sdp);
// The SHA-256 fingerprint of a PEM certificate in the form `normalize_fingerprint` gives; empty when
// the text holds no certificate.
std::string certificate_fingerprint(const std::string& pem);
// The `identity` of a grant's payload, read without checking the grant; empty when unreadable.
std::string grant_identity(const std::string& grant);
// The grant of a renewal message {"kind":"direct_grant","grant":...}.
std::optional<std::string> renewal_grant(const std::string& message);
// A viewer's stream header (JSON): the stream's id and string attributes, when it names the files
// topic and an id of 1 to 64 bytes.
struct DirectStreamHeader {
  std::string id;
  std::map<std::string, std::string> attributes;
};
std::optional<DirectStreamHeader> read_direct_stream_header(std::span<const std::uint8_t> body);
// A viewer's stream chunk: a length byte, the stream's id, then data; none when the id overruns it.
struct DirectStreamChunk {
  std::string id;
  std::span<const std::uint8_t> data;
};
std::optional<DirectStreamChunk> read_direct_stream_chunk(std::span<const std::uint8_t> body);
// The chunk bodies that carry `data` of stream `id`.
std::vector<std::string> direct_chunk_bodies(const std::string& id, std::span<const std::uint8_t> data);
// How long a frame is shown: the time since the previous one within 1 ms .. 1 s, and 1/30 s for
// the first.
std::chrono::nanoseconds direct_frame_duration(std::optional<std::chrono::steady_clock::time_point> previous,
                                               std::chrono::steady_clock::time_point now);

struct DirectHubHooks {
  // An opened control message of a viewer.
  std::function<void(const std::string& identity, const std::string& payload)> on_data;
  // An incoming file stream; runs on a task of its own.
  std::function<void(const std::string& identity, const std::map<std::string, std::string>& attributes,
                      ByteSource reader)>
      on_stream;
  // A current peer went away.
  std::function<void(const std::string& identity)> on_gone;
  // A key frame is wanted.
  std::function<void()> on_keyframe;
  // The hub dropped messages of a current peer (it sent more than its queue holds): what it holds
  // is to be let go and its keys renewed. Runs in the peer's order, before its later messages.
  std::function<void(const std::string& identity)> on_lost;
};

struct DirectHubOptions {
  // ICE on 127.0.0.1 alone (no STUN, no other interface).
  bool loopback_only = false;
  ScreenE2EE::TimerFactory after;  // default: threads that sleep
  std::function<std::chrono::steady_clock::time_point()> now;
  // Seconds since 1970, the clock grants expire on.
  std::function<std::int64_t()> now_unix;
  // How long the answer waits for candidates.
  std::chrono::milliseconds gathering = std::chrono::milliseconds(2500);
  // How long webrtcbin may take over each step of taking an offer and making the answer.
  std::chrono::milliseconds peer_step_limit{10'000};
};

class WebRtcDirectHub final : public DirectHub, public RoomByteStreams,
                              public std::enable_shared_from_this<WebRtcDirectHub> {
 public:
  static std::expected<std::shared_ptr<WebRtcDirectHub>, std::string> create(std::shared_ptr<ScreenE2EE> e2ee,
                                                                            DirectHubOptions options);
  ~WebRtcDirectHub() override;

  void set_hooks(DirectHubHooks hooks);

  std::expected<std::string, DirectFailure> offer(const std::string& grant, const std::string& offer,
                                                  const std::vector<std::string>& ice) override;
  void revoke(const std::string& identity) override;
  std::vector<std::string> identities() override;
  bool send_on(const std::string& identity, int frame_type, const std::string& bytes) override;
  void set_on_viewers(std::function<void(int count)> callback) override;

  bool has(const std::string& identity);
  // How many messages the viewer's connection has delivered, those shed included.
  std::optional<size_t> messages_received(const std::string& identity);
  int count();
  // One message of `frame_type` on the viewer's reliable channel, or its lossy one when asked and open.
  std::expected<void, std::string> send(const std::string& identity, std::uint8_t frame_type,
                                        std::span<const std::uint8_t> body, bool lossy);
  void close(const std::string& identity, const std::string& reason);
  // Every peer (but those `keep` holds on to).
  void close_all(const std::string& reason, std::function<bool(const std::string&)> keep = nullptr);

  // Queues one encrypted frame for every peer; dropped (and a key frame asked for) when 16 wait.
  void write_frame(std::span<const std::uint8_t> frame);

  // Streams to one direct viewer (the topic is the files topic).
  std::expected<void, std::string> register_stream_handler(const std::string& topic, StreamHandler handler) override;
  std::expected<void, std::string> stream_to(const std::string& topic, const std::string& destination,
                                             const std::string& name, std::int64_t size,
                                             const std::map<std::string, std::string>& attributes,
                                             ChunkSource chunks) override;
  std::expected<void, std::string> wait_buffer(const std::string& identity);

  // Ends every peer ("shutdown") and the frame writer; nothing is called afterwards.
  void shutdown();

  struct Peer;
  class InStream;

 private:
  explicit WebRtcDirectHub(std::shared_ptr<ScreenE2EE> e2ee, DirectHubOptions options);
  void close_peer(const std::shared_ptr<Peer>& peer, const std::string& reason);
  // Closes the peer unless the certificate of its DTLS handshake is the one its grant names.
  bool check_certificate(const std::shared_ptr<Peer>& peer);
  void opened(const std::shared_ptr<Peer>& peer);
  void message(const std::shared_ptr<Peer>& peer, std::span<const std::uint8_t> bytes);
  // Messages of the peer were dropped from its queue.
  void messages_lost(const std::shared_ptr<Peer>& peer);
  bool renew(const std::shared_ptr<Peer>& peer, const std::string& grant);
  void stream_header(const std::shared_ptr<Peer>& peer, std::span<const std::uint8_t> body);
  void stream_chunk(const std::shared_ptr<Peer>& peer, std::span<const std::uint8_t> body);
  void stream_trailer(const std::shared_ptr<Peer>& peer, std::span<const std::uint8_t> body);
  void arm_expiry(const std::shared_ptr<Peer>& peer, std::int64_t exp);
  void write_frames();
  // Runs `fn` with the hooks unless they were closed; shutdown waits for calls in progress.
  void with_hooks(const std::function<void(const DirectHubHooks&)>& fn);
  void ask_keyframe();
  void report_viewers();

  std::shared_ptr<ScreenE2EE> e2ee_;
  DirectHubOptions options_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  std::uint64_t stream_seq_ = 0;
  DirectHubHooks hooks_;
  std::function<void(int)> on_viewers_;
  bool shut_ = false;
  bool hooks_closed_ = false;
  int hook_calls_ = 0;
  std::condition_variable hooks_idle_;

  std::mutex frames_mu_;
  std::condition_variable frames_cv_;
  std::deque<std::vector<std::uint8_t>> frames_;
  bool frames_closed_ = false;
  std::thread writer_;
  // Peers being taken down; shutdown waits for them.
  PeerCloser closer_;
};

}  // namespace quelby::publisher
