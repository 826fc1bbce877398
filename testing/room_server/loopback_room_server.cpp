#include "testing/room_server/loopback_room_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/socket.h>

#include "publisher/owned_websocket.hpp"
#include "publisher/room_streams.hpp"
#include "publisher/room_webrtc.hpp"
#include "room_protocol/room_protocol.pb.h"
#include "testing/sanitizer_waits.hpp"
#include "testing/eventually.hpp"

namespace quelby::testing {
namespace {

// The room's own peers give webrtcbin as long as a test waits for anything: the room stands in for
// a server on the network, and must not be the side that gives up first on a loaded machine.
const std::chrono::milliseconds peer_step_limit = sanitizer_scaled(eventually_limit);

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using publisher::WebRtcPeer;

constexpr auto answer_limit = quelby::testing::eventually_limit;
// A viewer's browser may be slow to answer on a loaded machine.
constexpr auto viewer_limit = quelby::testing::eventually_limit;
constexpr const char* publisher_identity = "publisher";
constexpr const char* publisher_sid = "PA_publisher";

// Each connection's reads, writes and the control frames its reads answer run on its own thread.
using Socket = publisher::OwnedWebSocket<websocket::stream<tcp::socket>>;

// Takes over an accepted connection.
std::shared_ptr<Socket> own(tcp::socket socket) {
  auto owned = std::make_shared<Socket>();
  const auto protocol = socket.local_endpoint().protocol();
  owned->socket().assign(protocol, socket.release());
  return owned;
}

bool write_signal(const std::shared_ptr<Socket>& socket, const livekit::SignalResponse& response) {
  if (!socket) return false;
  return !socket->write(response.SerializeAsString());
}

// Names each video m-line of an offer after the track it carries ("<participant sid>|<track sid>"
// as the stream, the track sid as the track), which is how a room client finds the publication.
std::string name_offered_tracks(const std::string& sdp, const std::string& participant_sid, const std::vector<std::string>& sids) {
  std::istringstream in(sdp);
  std::string out, line;
  bool video = false;
  size_t index = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      if (video) ++index;
      video = line.starts_with("m=video");
    }
    if (video && (line.starts_with("a=msid:") || (line.starts_with("a=ssrc:") && line.find(" msid:") != std::string::npos))) {
      continue;
    }
    out += line + "\r\n";
    if (video && line.starts_with("a=mid:") && index < sids.size() && !sids[index].empty()) {
      out += "a=msid:" + participant_sid + "|" + sids[index] + " " + sids[index] + "\r\n";
    }
  }
  return out;
}

bool addressed_to(const livekit::DataPacket& packet, const std::string& identity) {
  const auto& to = packet.destination_identities().empty() && packet.has_user() ? packet.user().destination_identities()
                                                                                 : packet.destination_identities();
  return to.empty() || std::find(to.begin(), to.end(), identity) != to.end();
}

}  // namespace

// A subscribing participant and its subscriber connection.
struct RoomViewer {
  RoomViewerSeat seat;
  std::shared_ptr<Socket> ws;
  std::mutex negotiating;  // one offer at a time; held while the peer is closed
  // Held from the viewer's entry in the room until its join response is written: a client takes a
  // first message that is not its join response for a failed join, so nothing else goes before it.
  std::mutex joining;
  // Set once the join response has gone (or its write failed, when nothing can follow it either):
  // what tell_viewer() holds every other message to.
  std::atomic<bool> join_sent = false;
  // Guarded by the room's mutex:
  std::shared_ptr<WebRtcPeer> peer;
  // The track of each sender, in the order of the offer's video lines; empty once withdrawn.
  std::vector<std::string> sender_sids;
  std::optional<std::string> answer;
  std::int64_t offers = 0;
  bool announced = false;  // to the publisher
  bool gone = false;
};

namespace {

// Every message to a viewer but its join response goes through here. A room client takes a first
// message that is not its join response for a failed join, so one about to go before it is a fault
// of this room, not of the program under test: it ends the program at once, saying so, rather
// than letting the test read the client's refusal as the program's.
bool tell_viewer(RoomViewer& viewer, const livekit::SignalResponse& response) {
  if (!viewer.join_sent) {
    std::fprintf(stderr, "loopback room: a message of kind %d was about to go to viewer %s before its join response\n",
                 static_cast<int>(response.message_case()), viewer.seat.identity.c_str());
    std::abort();
  }
  return write_signal(viewer.ws, response);
}

// The viewer's first message, after which tell_viewer() writes.
void send_viewer_join(RoomViewer& viewer, const livekit::SignalResponse& joined) {
  write_signal(viewer.ws, joined);
  viewer.join_sent = true;
}

}  // namespace

struct LoopbackRoomServer::State : std::enable_shared_from_this<State> {
  RoomServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::vector<std::thread> connection_threads;

  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::vector<std::string> events;
  std::vector<ReceivedAccessUnit> units;
  std::vector<ReceivedData> data;
  std::vector<ReceivedStream> streams;
  std::uint64_t data_arrivals = 0;
  std::map<std::string, size_t> stream_index;  // stream id -> place in `streams`
  std::map<std::string, std::map<std::string, std::string>> participants;
  std::vector<std::string> track_sids;  // in the order the publisher added them
  std::map<std::string, std::string> directions;  // sid -> last direction
  std::map<std::string, livekit::TrackInfo> track_infos;  // sid -> as published
  std::uint32_t publisher_version = 0;
  int next_track = 0;
  std::vector<std::shared_ptr<RoomViewer>> viewers;
  bool local_tracks = false;  // the server publishes tracks of its own

  // The connected publisher, and its connection once greeted (joined or resumed): nothing else
  // goes over a connection before its greeting, which a client reads first.
  std::shared_ptr<Socket> ws;
  std::shared_ptr<Socket> greeted;
  std::unique_ptr<WebRtcPeer> publisher_peer;
  std::unique_ptr<WebRtcPeer> subscriber_peer;
  std::optional<std::string> subscriber_answer;
  // A publisher coming back with "reconnect=1" resumes its session, unless the test refuses that.
  bool refuse_resume = false;
  // While set, a resumed publisher is recorded but its answer waits (until released or the server stops).
  bool hold_resume = false;
  // While set, an added track is recorded but its publication waits, and then goes over whichever
  // connection the publisher has at that time.
  bool hold_track_answers = false;
  // While set, the candidates of the publisher's own connection (its trickles and the server's) are
  // kept instead of being taken and sent, so that connection (and the data channels on it) cannot
  // open; a release hands them over in the order they came.
  bool hold_publisher_transport = false;
  std::vector<std::pair<int, std::string>> held_publisher_candidates;  // mline, candidate
  std::vector<livekit::SignalResponse> held_own_candidates;
  // Under `mutex`: waits while `held` is set, until released or the server stops.
  void wait_while(std::unique_lock<std::mutex>& lock, const bool& held) {
    changed.wait(lock, [&] { return !held || stopping; });
  }
  void greet_resume(const std::shared_ptr<Socket>& stream);

  void record_stream(const livekit::DataPacket& packet) {
    if (packet.has_stream_header()) {
      const auto& header = packet.stream_header();
      ReceivedStream stream;
      stream.destinations.assign(packet.destination_identities().begin(), packet.destination_identities().end());
      stream.topic = header.topic();
      stream.name = header.has_byte_header() ? header.byte_header().name() : "";
      stream.attributes.insert(header.attributes().begin(), header.attributes().end());
      if (header.has_total_length()) stream.size = static_cast<std::int64_t>(header.total_length());
      stream.arrival = ++data_arrivals;
      stream_index[header.stream_id()] = streams.size();
      streams.push_back(std::move(stream));
      return;
    }
    const std::string& id = packet.has_stream_chunk() ? packet.stream_chunk().stream_id() : packet.stream_trailer().stream_id();
    auto found = stream_index.find(id);
    if (found == stream_index.end()) return;
    auto& stream = streams[found->second];
    if (packet.has_stream_chunk()) {
      stream.bytes += packet.stream_chunk().content();
      stream.chunk_indexes.push_back(packet.stream_chunk().chunk_index());
    } else {
      stream.ended = true;
      stream.reason = packet.stream_trailer().reason();
    }
  }

  // Through the publisher's subscriber connection; its channel opens shortly after the answer.
  std::expected<void, std::string> send_reliable(const std::string& bytes);

  // A read that failed because the peer broke the WebSocket protocol (a control frame inside a
  // message, say) is recorded; connections that merely end are not.
  void note_violation(const beast::error_code& error) {
    if (error == websocket::condition::protocol_violation) record("signal_violation " + error.message());
  }

  // Sends the publisher's connection ping control frames until it is replaced or the server stops.
  void ping_while_current(const std::shared_ptr<Socket>& stream) {
    std::unique_lock lock(mutex);
    while (!stopping && ws == stream) {
      lock.unlock();
      stream->ping();
      lock.lock();
      changed.wait_for(lock, options.ping_interval, [&] { return stopping || ws != stream; });
    }
  }

  void record(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }

  bool send(const livekit::SignalResponse& response) {
    std::shared_ptr<Socket> socket;
    {
      std::lock_guard lock(mutex);
      if (ws == greeted) socket = ws;
    }
    return write_signal(socket, response);
  }
  void greet(const std::shared_ptr<Socket>& stream, const livekit::SignalResponse& response) {
    if (!write_signal(stream, response)) return;
    std::lock_guard lock(mutex);
    greeted = stream;
    changed.notify_all();
  }

  publisher::WebRtcPeerCallbacks callbacks(livekit::SignalTarget target) {
    publisher::WebRtcPeerCallbacks c;
    std::weak_ptr<State> weak = weak_from_this();
    c.on_ice_candidate = [weak, target](const std::string& candidate, const std::string& mid, int mline) {
      auto self = weak.lock();
      if (!self) return;
      livekit::SignalResponse response;
      response.mutable_trickle()->set_candidateinit(publisher::candidate_init_json(candidate, mid, mline));
      response.mutable_trickle()->set_target(target);
      if (target == livekit::PUBLISHER) {
        std::lock_guard lock(self->mutex);
        if (self->hold_publisher_transport) {
          self->held_own_candidates.push_back(std::move(response));
          return;
        }
      }
      self->send(response);
    };
    c.on_data = [weak, target](const std::string& label, std::span<const std::uint8_t> message) {
      auto self = weak.lock();
      livekit::DataPacket packet;
      if (!self || !packet.ParseFromArray(message.data(), static_cast<int>(message.size()))) return;
      if (target == livekit::PUBLISHER) self->relay_data(label, packet);
      if (packet.has_stream_header() || packet.has_stream_chunk() || packet.has_stream_trailer()) {
        std::lock_guard lock(self->mutex);
        self->record_stream(packet);
        self->changed.notify_all();
        return;
      }
      if (!packet.has_user()) return;
      ReceivedData received;
      received.destinations.assign(packet.user().destination_identities().begin(), packet.user().destination_identities().end());
      received.payload = packet.user().payload();
      received.reliable = label == "_reliable";
      std::lock_guard lock(self->mutex);
      received.arrival = ++self->data_arrivals;
      self->data.push_back(std::move(received));
      self->changed.notify_all();
    };
    c.on_video_access_unit = [weak](const std::string& mid, std::span<const std::uint8_t> unit, std::uint32_t timestamp) {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock lock(self->mutex);
      ReceivedAccessUnit received;
      received.track_sid = self->sid_of_mid(mid);
      received.bytes.assign(unit.begin(), unit.end());
      received.rtp_timestamp = timestamp;
      std::string sid = received.track_sid;
      if (self->options.kept_access_units > 0) {
        if (self->units.size() >= self->options.kept_access_units) self->units.erase(self->units.begin());
        self->units.push_back(std::move(received));
      }
      self->changed.notify_all();
      lock.unlock();
      self->relay_unit(sid, unit, timestamp);
    };
    return c;
  }

  // Video m-lines follow the order the tracks were added in; the mids are known from the offers.
  std::map<std::string, std::string> mid_to_sid;
  std::string sid_of_mid(const std::string& mid) {
    auto it = mid_to_sid.find(mid);
    return it == mid_to_sid.end() ? "" : it->second;
  }

  void take_offer(const livekit::SessionDescription& offer) {
    if (!publisher_peer) {
      publisher::WebRtcPeerOptions options;
      options.loopback_only = true;
      options.signalling_step_limit = peer_step_limit;
      auto peer = WebRtcPeer::create(options, callbacks(livekit::PUBLISHER));
      if (!peer) {
        record("peer failed: " + peer.error());
        return;
      }
      std::lock_guard lock(mutex);
      publisher_peer = std::move(*peer);
    }
    auto video = publisher::sdp_video_directions(offer.sdp());
    bool published = false, withdrawn = false;
    {
      std::lock_guard lock(mutex);
      for (size_t i = 0; i < video.size() && i < track_sids.size(); ++i) {
        const auto& [mid, direction] = video[i];
        const std::string& sid = track_sids[i];
        mid_to_sid[mid] = sid;
        auto& last = directions[sid];
        if (direction != last) {
          events.push_back((direction == "inactive" ? "unpublished " : "published ") + sid);
          published = published || direction != "inactive";
          withdrawn = withdrawn || direction == "inactive";
          last = direction;
        }
      }
      changed.notify_all();
    }
    auto answer = publisher_peer->answer_offer(offer.sdp());
    if (!answer) {
      record("answer failed: " + answer.error());
      return;
    }
    livekit::SignalResponse response;
    response.mutable_answer()->set_type("answer");
    response.mutable_answer()->set_sdp(*answer);
    response.mutable_answer()->set_id(offer.id());
    send(response);
    if (published || withdrawn) offer_tracks_to_viewers();
  }

  void take_add_track(const livekit::AddTrackRequest& add) {
    std::string sid;
    {
      std::lock_guard lock(mutex);
      sid = "TR_" + std::to_string(++next_track);
      track_sids.push_back(sid);
      events.push_back("add_track " + add.name() + " " + sid + " " + livekit::TrackSource_Name(add.source()) + " " +
                       livekit::Encryption_Type_Name(add.encryption()));
      changed.notify_all();
    }
    {
      std::unique_lock lock(mutex);
      wait_while(lock, hold_track_answers);
      // A held answer goes over the publisher's connection of the time, once that is resumed.
      changed.wait(lock, [&] { return stopping || (ws && ws == greeted); });
    }
    livekit::SignalResponse response;
    auto* published = response.mutable_track_published();
    published->set_cid(add.cid());
    auto* track = published->mutable_track();
    track->set_sid(sid);
    track->set_name(add.name());
    track->set_type(add.type());
    track->set_source(add.source());
    track->set_width(add.width());
    track->set_height(add.height());
    track->set_encryption(add.encryption());
    track->set_mime_type("video/H264");
    {
      std::lock_guard lock(mutex);
      track_infos[sid] = *track;
    }
    send(response);
  }

  void take_trickle(const livekit::TrickleRequest& trickle) {
    auto init = publisher::parse_candidate_init(trickle.candidateinit());
    if (!init) return;
    if (trickle.target() != livekit::SUBSCRIBER) {
      std::lock_guard lock(mutex);
      if (hold_publisher_transport) {
        held_publisher_candidates.emplace_back(init->mline_index, init->candidate);
        return;
      }
    }
    WebRtcPeer* peer = trickle.target() == livekit::SUBSCRIBER ? subscriber_peer.get() : publisher_peer.get();
    if (peer != nullptr) peer->add_ice_candidate(init->mline_index, init->candidate);
  }

  livekit::JoinResponse join_response() {
    livekit::JoinResponse join;
    join.mutable_room()->set_name("loopback");
    join.mutable_room()->set_sid("RM_loopback");
    join.mutable_participant()->set_sid("PA_publisher");
    join.mutable_participant()->set_identity("publisher");
    join.set_ping_interval(5);
    join.set_ping_timeout(15);
    join.set_server_version("loopback");
    std::lock_guard lock(mutex);
    add_scripted_participants(join);
    for (const auto& viewer : viewers) {
      if (viewer->announced && !viewer->gone) *join.add_other_participants() = viewer_info(*viewer, livekit::ParticipantInfo_State_ACTIVE);
    }
    return join;
  }

  static void answer_plainly(tcp::socket& socket, const http::request<http::string_body>& request, http::status status,
                             const std::string& body) {
    http::response<http::string_body> answer{status, request.version()};
    answer.body() = body;
    // Browsers read these answers across origins.
    answer.set(http::field::access_control_allow_origin, "*");
    answer.prepare_payload();
    beast::error_code ignored;
    http::write(socket, answer, ignored);
  }

  // Under `mutex`: the participants the test scripted.
  void add_scripted_participants(livekit::JoinResponse& join) {
    for (const auto& [identity, attributes] : participants) {
      auto* other = join.add_other_participants();
      other->set_identity(identity);
      other->set_sid("PA_" + identity);
      other->set_state(livekit::ParticipantInfo_State_ACTIVE);
      for (const auto& [k, v] : attributes) (*other->mutable_attributes())[k] = v;
    }
  }

  void serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    auto target = boost::urls::parse_origin_form(request.target());
    std::string token;
    std::string path;
    if (target) {
      path = std::string(target->path());
      auto found = target->params().find("access_token");
      if (found != target->params().end()) token = (*found).value;
    }
    // The room's newer single-connection join is not served: a client falls back to "/rtc"
    // when the path and its validation are not found.
    if (path == "/rtc/v1" || path == "/rtc/v1/validate") return answer_plainly(socket, request, http::status::not_found, "not found");
    auto seat = options.viewer_tokens.find(token);
    bool known = token == options.token || seat != options.viewer_tokens.end();
    if (path == "/rtc/validate" && known) return answer_plainly(socket, request, http::status::ok, "success");
    if (websocket::is_upgrade(request) && path == "/rtc" && seat != options.viewer_tokens.end()) {
      serve_viewer(std::move(socket), request, seat->second);
      return;
    }
    if (!websocket::is_upgrade(request) || path != "/rtc" || token != options.token) {
      answer_plainly(socket, request, http::status::unauthorized, "invalid token");
      record("refused 401");
      return;
    }
    auto stream = own(std::move(socket));
    stream->stream().accept(request, error);
    if (error) return;
    {
      std::lock_guard lock(mutex);
      ws = stream;
    }
    if (target && target->params().find("reconnect") != target->params().end()) {
      greet_resume(stream);
    } else {
      record("join");
      livekit::SignalResponse joined;
      *joined.mutable_join() = join_response();
      greet(stream, joined);
      tell_viewers_about_publisher();
    }
    if (options.ping_interval.count() > 0) spawn([this, stream] { ping_while_current(stream); });
    for (;;) {
      auto message = stream->read();
      if (!message) {
        note_violation(message.error());
        break;
      }
      livekit::SignalRequest signal;
      if (!signal.ParseFromString(*message)) continue;
      switch (signal.message_case()) {
        case livekit::SignalRequest::kOffer:
          take_offer(signal.offer());
          break;
        case livekit::SignalRequest::kAnswer: {
          std::lock_guard lock(mutex);
          subscriber_answer = signal.answer().sdp();
          changed.notify_all();
          break;
        }
        case livekit::SignalRequest::kTrickle:
          take_trickle(signal.trickle());
          break;
        case livekit::SignalRequest::kAddTrack:
          take_add_track(signal.add_track());
          break;
        case livekit::SignalRequest::kPingReq: {
          if (!options.answer_pings) break;
          livekit::SignalResponse pong;
          pong.mutable_pong_resp()->set_last_ping_timestamp(signal.ping_req().timestamp());
          send(pong);
          break;
        }
        case livekit::SignalRequest::kLeave:
          record("leave");
          break;
        default:
          break;
      }
    }
    {
      std::lock_guard lock(mutex);
      if (ws == stream) ws.reset();
    }
  }

  // ---- Viewers: subscribing participants with their own signalling and subscriber connection.

  // Under `mutex`.
  livekit::ParticipantInfo viewer_info(const RoomViewer& viewer, livekit::ParticipantInfo_State state) {
    livekit::ParticipantInfo info;
    info.set_identity(viewer.seat.identity);
    info.set_sid("PA_" + viewer.seat.identity);
    info.set_state(state);
    info.set_version(1);
    for (const auto& [k, v] : viewer.seat.attributes) (*info.mutable_attributes())[k] = v;
    return info;
  }

  // Under `mutex`: the publisher with the tracks it is sending.
  livekit::ParticipantInfo publisher_info() {
    livekit::ParticipantInfo info;
    info.set_identity(publisher_identity);
    info.set_sid(publisher_sid);
    info.set_state(livekit::ParticipantInfo_State_ACTIVE);
    info.set_version(++publisher_version);
    info.mutable_permission()->set_can_publish(true);
    info.mutable_permission()->set_can_publish_data(true);
    for (const auto& sid : track_sids) {
      auto direction = directions.find(sid);
      auto track = track_infos.find(sid);
      if (direction == directions.end() || direction->second == "inactive" || track == track_infos.end()) continue;
      *info.add_tracks() = track->second;
    }
    return info;
  }

  std::vector<std::shared_ptr<RoomViewer>> present_viewers() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<RoomViewer>> present;
    for (const auto& viewer : viewers) {
      if (!viewer->gone) present.push_back(viewer);
    }
    return present;
  }

  void tell_viewers_about_publisher() {
    livekit::SignalResponse update;
    {
      std::lock_guard lock(mutex);
      if (viewers.empty()) return;
      *update.mutable_update()->add_participants() = publisher_info();
    }
    record("viewers_told_of_publisher");
    for (const auto& viewer : present_viewers()) {
      // After the viewer's join response: a viewer still joining learns of the publisher from it or
      // from this update, after it.
      std::lock_guard joining(viewer->joining);
      tell_viewer(*viewer, update);
    }
  }

  // A thread that stop() joins; none once stopping.
  void spawn(std::function<void()> work) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    connection_threads.emplace_back(std::move(work));
  }

  void offer_tracks_to_viewers() {
    tell_viewers_about_publisher();
    for (const auto& viewer : present_viewers()) {
      spawn([this, viewer] { negotiate(viewer); });
    }
  }

  void forward_keyframe_request() {
    if (options.on_viewer_keyframe_request) options.on_viewer_keyframe_request();
    WebRtcPeer* peer = nullptr;
    {
      std::lock_guard lock(mutex);
      peer = publisher_peer.get();
    }
    if (peer != nullptr) peer->request_keyframe();
  }

  // Every viewer with a sender for the track gets the unit with its RTP timestamp.
  void relay_unit(const std::string& sid, std::span<const std::uint8_t> unit, std::uint32_t timestamp) {
    std::vector<std::pair<std::shared_ptr<WebRtcPeer>, int>> targets;
    {
      std::lock_guard lock(mutex);
      for (const auto& viewer : viewers) {
        if (viewer->gone || !viewer->peer) continue;
        for (size_t i = 0; i < viewer->sender_sids.size(); ++i) {
          if (viewer->sender_sids[i] == sid) targets.emplace_back(viewer->peer, static_cast<int>(i));
        }
      }
    }
    for (auto& [peer, sender] : targets) peer->push_access_unit(sender, unit, timestamp);
  }

  // The publisher's packets go to the viewers they are addressed to (all when none is named), on
  // a channel of the same reliability, with the publisher named as their sender.
  void relay_data(const std::string& label, livekit::DataPacket packet) {
    auto present = present_viewers();
    if (present.empty()) return;
    packet.set_participant_identity(publisher_identity);
    if (packet.has_user()) packet.mutable_user()->set_participant_identity(publisher_identity);
    std::string bytes = packet.SerializeAsString();
    std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    for (const auto& viewer : present) {
      if (!addressed_to(packet, viewer->seat.identity)) continue;
      std::shared_ptr<WebRtcPeer> peer;
      {
        std::lock_guard lock(mutex);
        peer = viewer->peer;
      }
      if (peer) peer->send_data(label, view);
    }
  }

  publisher::WebRtcPeerCallbacks viewer_callbacks(const std::shared_ptr<RoomViewer>& viewer) {
    publisher::WebRtcPeerCallbacks c;
    std::weak_ptr<RoomViewer> weak = viewer;
    c.on_ice_candidate = [weak](const std::string& candidate, const std::string& mid, int mline) {
      auto self = weak.lock();
      if (!self) return;
      livekit::SignalResponse response;
      response.mutable_trickle()->set_candidateinit(publisher::candidate_init_json(candidate, mid, mline));
      response.mutable_trickle()->set_target(livekit::SUBSCRIBER);
      tell_viewer(*self, response);
    };
    return c;
  }

  // Offers the viewer every published track it does not have yet (and the data channels on the
  // first offer), and withdraws the senders of tracks the publisher stopped (their lines go
  // inactive). Once the first answer is taken and its reliable channel is open, the viewer is
  // announced to the publisher, so nothing the publisher sends it can be lost to a channel not
  // yet open.
  void negotiate(const std::shared_ptr<RoomViewer>& viewer) {
    std::lock_guard negotiating(viewer->negotiating);
    // A publisher's tracks may be offered to a viewer still joining: the offer goes after its join.
    { std::lock_guard joined(viewer->joining); }
    const std::string& identity = viewer->seat.identity;
    auto fail = [&](const std::string& reason) { record("viewer_failed " + identity + ": " + reason); };
    std::shared_ptr<WebRtcPeer> peer;
    std::vector<std::string> fresh;
    std::vector<std::pair<int, std::string>> withdrawn;  // sender, track
    {
      std::lock_guard lock(mutex);
      if (viewer->gone || stopping) return;
      peer = viewer->peer;
      for (size_t i = 0; i < viewer->sender_sids.size(); ++i) {
        auto direction = directions.find(viewer->sender_sids[i]);
        if (direction != directions.end() && direction->second == "inactive") {
          withdrawn.emplace_back(static_cast<int>(i), viewer->sender_sids[i]);
          viewer->sender_sids[i].clear();  // relays nothing more
        }
      }
      for (const auto& sid : track_sids) {
        auto direction = directions.find(sid);
        if (direction == directions.end() || direction->second == "inactive") continue;
        if (std::find(viewer->sender_sids.begin(), viewer->sender_sids.end(), sid) == viewer->sender_sids.end()) {
          fresh.push_back(sid);
        }
      }
    }
    if (peer) {
      for (const auto& [sender, sid] : withdrawn) peer->stop_sender(sender);
    }
    if (peer && fresh.empty() && withdrawn.empty()) return;
    if (!peer) {
      publisher::WebRtcPeerOptions options;
      options.loopback_only = true;
      options.signalling_step_limit = peer_step_limit;
      auto made = WebRtcPeer::create(options, viewer_callbacks(viewer));
      if (!made) return fail(made.error());
      peer = std::move(*made);
      for (auto [label, reliable] : {std::pair{"_reliable", true}, std::pair{"_lossy", false}}) {
        if (auto channel = peer->create_data_channel(label, reliable); !channel) return fail(channel.error());
      }
      std::lock_guard lock(mutex);
      viewer->peer = peer;
    }
    std::weak_ptr<State> weak = weak_from_this();
    for (const auto& sid : fresh) {
      publisher::H264SenderOptions sender;
      sender.on_keyframe_request = [weak] {
        if (auto self = weak.lock()) self->forward_keyframe_request();
      };
      if (auto added = peer->add_h264_sender(sender); !added) return fail(added.error());
      std::lock_guard lock(mutex);
      viewer->sender_sids.push_back(sid);
    }
    auto offer = peer->create_offer();
    if (!offer) return fail(offer.error());
    livekit::SignalResponse response;
    {
      std::lock_guard lock(mutex);
      response.mutable_offer()->set_sdp(name_offered_tracks(*offer, publisher_sid, viewer->sender_sids));
      response.mutable_offer()->set_id(static_cast<std::uint32_t>(++viewer->offers));
      viewer->answer.reset();
    }
    response.mutable_offer()->set_type("offer");
    if (!tell_viewer(*viewer, response)) return fail("the offer could not be sent");
    std::string answer;
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, viewer_limit, [&] { return viewer->answer.has_value() || viewer->gone || stopping; });
      if (!viewer->answer) return fail("no answer");
      answer = *viewer->answer;
    }
    if (auto accepted = peer->accept_answer(answer); !accepted) return fail(accepted.error());
    bool announced = false;
    {
      std::lock_guard lock(mutex);
      announced = viewer->announced;
    }
    if (!announced) {
      auto until = std::chrono::steady_clock::now() + viewer_limit;
      while (!peer->data_channel_open("_reliable")) {
        std::unique_lock lock(mutex);
        if (viewer->gone || stopping) return;
        if (std::chrono::steady_clock::now() > until) return fail("the data channel did not open");
        changed.wait_for(lock, std::chrono::milliseconds(50));
      }
      livekit::SignalResponse update;
      {
        std::lock_guard lock(mutex);
        viewer->announced = true;
        *update.mutable_update()->add_participants() = viewer_info(*viewer, livekit::ParticipantInfo_State_ACTIVE);
      }
      send(update);
    }
    for (const auto& [sender, sid] : withdrawn) record("viewer_unsubscribed " + identity + " " + sid);
    for (const auto& sid : fresh) {
      record("viewer_subscribed " + identity + " " + sid);
      livekit::SignalResponse subscribed;
      subscribed.mutable_track_subscribed()->set_track_sid(sid);
      send(subscribed);
    }
  }

  livekit::JoinResponse viewer_join_response(const RoomViewer& viewer) {
    livekit::JoinResponse join;
    join.mutable_room()->set_name("loopback");
    join.mutable_room()->set_sid("RM_loopback");
    join.set_ping_interval(5);
    join.set_ping_timeout(30);
    join.set_server_version("1.9.0");
    join.mutable_server_info()->set_version("1.9.0");
    // The viewer only receives: its subscriber connection is the one that must come up.
    join.set_subscriber_primary(true);
    std::lock_guard lock(mutex);
    *join.mutable_participant() = viewer_info(viewer, livekit::ParticipantInfo_State_ACTIVE);
    join.mutable_participant()->mutable_permission()->set_can_subscribe(true);
    if (ws || local_tracks) *join.add_other_participants() = publisher_info();
    add_scripted_participants(join);
    return join;
  }

  void serve_viewer(tcp::socket socket, const http::request<http::string_body>& request, const RoomViewerSeat& seat) {
    auto viewer = std::make_shared<RoomViewer>();
    viewer->seat = seat;
    viewer->ws = own(std::move(socket));
    beast::error_code error;
    viewer->ws->stream().read_message_max(4u << 20);
    viewer->ws->stream().accept(request, error);
    if (error) return;
    std::unique_lock joining(viewer->joining);
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      viewers.push_back(viewer);
    }
    record("viewer_join " + seat.identity);
    if (options.before_viewer_join_sent) options.before_viewer_join_sent(seat.identity);
    livekit::SignalResponse joined;
    *joined.mutable_join() = viewer_join_response(*viewer);
    send_viewer_join(*viewer, joined);
    joining.unlock();
    spawn([this, viewer] { negotiate(viewer); });
    for (;;) {
      auto message = viewer->ws->read();
      if (!message) {
        note_violation(message.error());
        break;
      }
      livekit::SignalRequest signal;
      if (!signal.ParseFromString(*message)) continue;
      if (signal.has_answer()) {
        std::lock_guard lock(mutex);
        // An answer to an earlier offer is not the answer to the one in flight.
        if (signal.answer().id() != 0 && signal.answer().id() != static_cast<std::uint32_t>(viewer->offers)) continue;
        viewer->answer = signal.answer().sdp();
        changed.notify_all();
      } else if (signal.has_trickle() && signal.trickle().target() == livekit::SUBSCRIBER) {
        auto init = publisher::parse_candidate_init(signal.trickle().candidateinit());
        std::shared_ptr<WebRtcPeer> peer;
        {
          std::lock_guard lock(mutex);
          peer = viewer->peer;
        }
        if (init && peer) peer->add_ice_candidate(init->mline_index, init->candidate);
      } else if (signal.has_ping_req()) {
        livekit::SignalResponse pong;
        pong.mutable_pong_resp()->set_last_ping_timestamp(signal.ping_req().timestamp());
        pong.mutable_pong_resp()->set_timestamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
        tell_viewer(*viewer, pong);
      } else if (signal.has_ping()) {
        livekit::SignalResponse pong;
        pong.set_pong(signal.ping());
        tell_viewer(*viewer, pong);
      } else if (signal.has_leave()) {
        break;
      }
    }
    bool announced = false;
    {
      std::lock_guard lock(mutex);
      viewer->gone = true;
      announced = viewer->announced;
      std::erase(viewers, viewer);
      changed.notify_all();
    }
    record("viewer_leave " + seat.identity);
    if (announced) {
      livekit::SignalResponse update;
      {
        std::lock_guard lock(mutex);
        *update.mutable_update()->add_participants() = viewer_info(*viewer, livekit::ParticipantInfo_State_DISCONNECTED);
      }
      send(update);
    }
    // A negotiation in progress ends (it sees `gone`) before the peer is closed under it.
    std::lock_guard negotiating(viewer->negotiating);
    std::shared_ptr<WebRtcPeer> peer;
    {
      std::lock_guard lock(mutex);
      peer.swap(viewer->peer);
    }
    if (peer) peer->close();
  }

  std::expected<void, std::string> open_subscriber() {
    if (subscriber_peer) return {};
    publisher::WebRtcPeerOptions options;
    options.loopback_only = true;
    options.signalling_step_limit = peer_step_limit;
    auto peer = WebRtcPeer::create(options, callbacks(livekit::SUBSCRIBER));
    if (!peer) return std::unexpected(peer.error());
    subscriber_peer = std::move(*peer);
    for (auto [label, reliable] : {std::pair{"_reliable", true}, std::pair{"_lossy", false}}) {
      if (auto made = subscriber_peer->create_data_channel(label, reliable); !made) return made;
    }
    auto offer = subscriber_peer->create_offer();
    if (!offer) return std::unexpected(offer.error());
    {
      std::lock_guard lock(mutex);
      subscriber_answer.reset();
    }
    livekit::SignalResponse response;
    response.mutable_offer()->set_type("offer");
    response.mutable_offer()->set_sdp(*offer);
    response.mutable_offer()->set_id(1);
    if (!send(response)) return std::unexpected("no publisher connected");
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, answer_limit, [&] { return subscriber_answer.has_value(); })) {
      return std::unexpected("the publisher did not answer the subscriber offer in " + std::to_string(answer_limit.count()) +
                             " ms");
    }
    std::string answer = *subscriber_answer;
    lock.unlock();
    if (auto accepted = subscriber_peer->accept_answer(answer); !accepted) {
      return std::unexpected("the subscriber did not take the publisher's answer: " + accepted.error());
    }
    return {};
  }

  void stop() {
    std::vector<std::shared_ptr<RoomViewer>> present;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      present = viewers;
      changed.notify_all();
    }
    beast::error_code ignored;
    // Shutting wakes a blocked accept; the acceptor is closed only once its thread has ended.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    std::shared_ptr<Socket> socket;
    {
      std::lock_guard lock(mutex);
      socket = ws;
    }
    if (socket) socket->shut();
    for (const auto& viewer : present) viewer->ws->shut();
    if (accept_thread.joinable()) accept_thread.join();
    acceptor.close(ignored);
    // Threads may still be added while earlier ones end (a viewer's negotiation), until all see
    // `stopping`.
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mutex);
        threads.swap(connection_threads);
      }
      if (threads.empty()) break;
      for (auto& thread : threads) thread.join();
    }
    if (publisher_peer) publisher_peer->close();
    if (subscriber_peer) subscriber_peer->close();
  }
};

std::expected<std::unique_ptr<LoopbackRoomServer>, std::string> LoopbackRoomServer::start(RoomServerOptions options) {
  // The room's first peer would otherwise start the media library and make the process's DTLS key
  // inside its answer to the first offer: seconds of CPU on a loaded machine, spent within the
  // publisher's own limit for that answer (a publisher run as a child program keeps the limits it
  // has for rooms on the network). Done before the room listens, no publisher waits for it.
  WebRtcPeer::prepare();
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  beast::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state->acceptor.open(endpoint.protocol(), error);
  if (!error) state->acceptor.bind(endpoint, error);
  if (!error) state->acceptor.listen(8, error);
  if (error) return std::unexpected("room server: " + error.message());
  state->accept_thread = std::thread([raw = state.get()] {
    for (;;) {
      beast::error_code accept_error;
      tcp::socket socket = raw->acceptor.accept(accept_error);
      if (accept_error) return;
      std::lock_guard lock(raw->mutex);
      if (raw->stopping) return;
      raw->connection_threads.emplace_back([raw, s = std::move(socket)]() mutable { raw->serve(std::move(s)); });
    }
  });
  return std::unique_ptr<LoopbackRoomServer>(new LoopbackRoomServer(std::move(state)));
}

LoopbackRoomServer::~LoopbackRoomServer() { state_->stop(); }

std::string LoopbackRoomServer::url() const {
  return "ws://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

void LoopbackRoomServer::add_participant(const std::string& identity, const std::map<std::string, std::string>& attributes) {
  {
    std::lock_guard lock(state_->mutex);
    state_->participants[identity] = attributes;
  }
  livekit::SignalResponse response;
  auto* info = response.mutable_update()->add_participants();
  info->set_identity(identity);
  info->set_sid("PA_" + identity);
  info->set_state(livekit::ParticipantInfo_State_ACTIVE);
  for (const auto& [k, v] : attributes) (*info->mutable_attributes())[k] = v;
  state_->send(response);
}

void LoopbackRoomServer::remove_participant(const std::string& identity) {
  {
    std::lock_guard lock(state_->mutex);
    state_->participants.erase(identity);
  }
  livekit::SignalResponse response;
  auto* info = response.mutable_update()->add_participants();
  info->set_identity(identity);
  info->set_sid("PA_" + identity);
  info->set_state(livekit::ParticipantInfo_State_DISCONNECTED);
  state_->send(response);
}

std::expected<void, std::string> LoopbackRoomServer::send_data(const std::string& from, const std::string& payload,
                                                               const std::string& topic) {
  if (auto opened = state_->open_subscriber(); !opened) return opened;
  livekit::DataPacket packet;
  packet.set_kind(livekit::DataPacket_Kind_RELIABLE);
  packet.set_participant_identity(from);
  auto* user = packet.mutable_user();
  user->set_participant_identity(from);
  user->set_payload(payload);
  if (!topic.empty()) user->set_topic(topic);
  return state_->send_reliable(packet.SerializeAsString());
}

std::expected<void, std::string> LoopbackRoomServer::State::send_reliable(const std::string& bytes) {
  auto until = std::chrono::steady_clock::now() + answer_limit;
  for (;;) {
    auto sent = subscriber_peer->send_data("_reliable", {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (sent) return sent;
    if (std::chrono::steady_clock::now() > until) {
      return std::unexpected("the subscriber's reliable channel took no message in " + std::to_string(answer_limit.count()) +
                             " ms: " + sent.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::expected<void, std::string> LoopbackRoomServer::send_stream(const std::string& from, const std::string& topic,
                                                                 const std::string& name, const std::string& content,
                                                                 const std::map<std::string, std::string>& attributes,
                                                                 std::int64_t size) {
  if (auto opened = state_->open_subscriber(); !opened) return opened;
  publisher::RoomStreamHeader header{publisher::new_room_stream_id(), topic, name,
                                     size == -1 ? static_cast<std::int64_t>(content.size()) : size, attributes};
  if (size < -1) header.size = -1;
  if (auto sent = state_->send_reliable(publisher::room_stream_header(from, "", header)); !sent) return sent;
  std::uint64_t index = 0;
  for (size_t at = 0; at < content.size(); at += publisher::room_stream_chunk_bytes) {
    auto part = std::string_view(content).substr(at, publisher::room_stream_chunk_bytes);
    if (auto sent = state_->send_reliable(publisher::room_stream_chunk(from, "", header.stream_id, index++, part)); !sent) {
      return sent;
    }
  }
  return state_->send_reliable(publisher::room_stream_trailer(from, "", header.stream_id, ""));
}

std::expected<std::string, std::string> LoopbackRoomServer::open_stream(const std::string& from, const std::string& topic,
                                                                        const std::string& name) {
  if (auto opened = state_->open_subscriber(); !opened) return std::unexpected(opened.error());
  publisher::RoomStreamHeader header{publisher::new_room_stream_id(), topic, name, -1, {}};
  if (auto sent = state_->send_reliable(publisher::room_stream_header(from, "", header)); !sent) {
    return std::unexpected(sent.error());
  }
  return header.stream_id;
}

void LoopbackRoomServer::request_keyframe() {
  if (state_->publisher_peer) state_->publisher_peer->request_keyframe();
}

void LoopbackRoomServer::announce_subscription(const std::string& track_sid) {
  livekit::SignalResponse response;
  response.mutable_track_subscribed()->set_track_sid(track_sid);
  state_->send(response);
}

std::string LoopbackRoomServer::publish_local_track(const std::string& name) {
  std::string sid;
  {
    std::lock_guard lock(state_->mutex);
    sid = "TR_" + std::to_string(++state_->next_track);
    state_->local_tracks = true;
    state_->track_sids.push_back(sid);
    state_->directions[sid] = "sendonly";
    livekit::TrackInfo track;
    track.set_sid(sid);
    track.set_name(name);
    track.set_type(livekit::VIDEO);
    track.set_source(livekit::SCREEN_SHARE);
    track.set_mime_type("video/H264");
    state_->track_infos[sid] = track;
  }
  state_->offer_tracks_to_viewers();
  return sid;
}

void LoopbackRoomServer::push_local_unit(const std::string& track_sid, std::span<const std::uint8_t> unit,
                                         std::uint32_t rtp_timestamp) {
  state_->relay_unit(track_sid, unit, rtp_timestamp);
}

std::vector<std::string> LoopbackRoomServer::events() {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<ReceivedAccessUnit> LoopbackRoomServer::access_units() {
  std::lock_guard lock(state_->mutex);
  return state_->units;
}

std::vector<ReceivedStream> LoopbackRoomServer::streams() {
  std::lock_guard lock(state_->mutex);
  return state_->streams;
}

std::vector<ReceivedData> LoopbackRoomServer::data() {
  std::lock_guard lock(state_->mutex);
  return state_->data;
}

bool LoopbackRoomServer::wait_until(const std::function<bool(LoopbackRoomServer&)>& condition, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + sanitizer_scaled(limit);
  while (!condition(*this)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void LoopbackRoomServer::State::greet_resume(const std::shared_ptr<Socket>& stream) {
  livekit::SignalResponse response;
  {
    std::unique_lock lock(mutex);
    if (refuse_resume) {
      events.push_back("resume refused");
      response.mutable_leave()->set_action(livekit::LeaveRequest_Action_RECONNECT);
      response.mutable_leave()->set_reason(livekit::STATE_MISMATCH);
    } else {
      events.push_back("resume");
      response.mutable_reconnect();
    }
    changed.notify_all();
    wait_while(lock, hold_resume);
  }
  if (response.has_reconnect()) {
    greet(stream, response);
  } else {
    (void)write_signal(stream, response);
  }
}

void LoopbackRoomServer::drop_signal() {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(state_->mutex);
    socket = state_->ws;
  }
  if (socket) socket->shut();
}

void LoopbackRoomServer::refuse_resume(bool refuse) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_resume = refuse;
}

void LoopbackRoomServer::hold_resume(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold_resume = hold;
  state_->changed.notify_all();
}

void LoopbackRoomServer::hold_track_answers(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold_track_answers = hold;
  state_->changed.notify_all();
}

void LoopbackRoomServer::hold_publisher_transport(bool hold) {
  std::vector<std::pair<int, std::string>> theirs;
  std::vector<livekit::SignalResponse> ours;
  {
    std::lock_guard lock(state_->mutex);
    state_->hold_publisher_transport = hold;
    if (hold) return;
    theirs.swap(state_->held_publisher_candidates);
    ours.swap(state_->held_own_candidates);
  }
  if (state_->publisher_peer) {
    for (const auto& [mline, candidate] : theirs) state_->publisher_peer->add_ice_candidate(mline, candidate);
  }
  for (const auto& response : ours) (void)state_->send(response);
}

void LoopbackRoomServer::send_leave(bool resume) {
  livekit::SignalResponse response;
  response.mutable_leave()->set_action(resume ? livekit::LeaveRequest_Action_RESUME : livekit::LeaveRequest_Action_DISCONNECT);
  response.mutable_leave()->set_reason(resume ? livekit::SIGNAL_CLOSE : livekit::ROOM_DELETED);
  // The publisher may close the connection before the write reports back: only what it does counts.
  (void)state_->send(response);
}

}  // namespace quelby::testing
