#include "testing/room_server/loopback_room_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include "publisher/room_streams.hpp"
#include "publisher/room_webrtc.hpp"
#include "room_protocol/room_protocol.pb.h"

namespace quelby::testing {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using publisher::WebRtcPeer;

constexpr auto answer_limit = std::chrono::seconds(10);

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
  std::map<std::string, size_t> stream_index;  // stream id -> place in `streams`
  std::map<std::string, std::map<std::string, std::string>> participants;
  std::vector<std::string> track_sids;  // in the order the publisher added them
  std::map<std::string, std::string> directions;  // sid -> last direction
  int next_track = 0;

  // The connected publisher.
  std::shared_ptr<websocket::stream<tcp::socket>> ws;
  std::mutex write_mutex;
  std::unique_ptr<WebRtcPeer> publisher_peer;
  std::unique_ptr<WebRtcPeer> subscriber_peer;
  std::optional<std::string> subscriber_answer;
  // A publisher coming back with "reconnect=1" resumes its session, unless the test refuses that.
  bool refuse_resume = false;
  void greet_resume();

  void record_stream(const livekit::DataPacket& packet) {
    if (packet.has_stream_header()) {
      const auto& header = packet.stream_header();
      ReceivedStream stream;
      stream.destinations.assign(packet.destination_identities().begin(), packet.destination_identities().end());
      stream.topic = header.topic();
      stream.name = header.has_byte_header() ? header.byte_header().name() : "";
      stream.attributes.insert(header.attributes().begin(), header.attributes().end());
      if (header.has_total_length()) stream.size = static_cast<std::int64_t>(header.total_length());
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

  void record(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }

  bool send(const livekit::SignalResponse& response) {
    std::shared_ptr<websocket::stream<tcp::socket>> socket;
    {
      std::lock_guard lock(mutex);
      socket = ws;
    }
    if (!socket) return false;
    std::lock_guard lock(write_mutex);
    beast::error_code error;
    socket->binary(true);
    socket->write(asio::buffer(response.SerializeAsString()), error);
    return !error;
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
      self->send(response);
    };
    c.on_data = [weak](const std::string& label, std::span<const std::uint8_t> message) {
      auto self = weak.lock();
      livekit::DataPacket packet;
      if (!self || !packet.ParseFromArray(message.data(), static_cast<int>(message.size()))) return;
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
      self->data.push_back(std::move(received));
      self->changed.notify_all();
    };
    c.on_video_access_unit = [weak](const std::string& mid, std::span<const std::uint8_t> unit, std::uint32_t timestamp) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex);
      ReceivedAccessUnit received;
      received.track_sid = self->sid_of_mid(mid);
      received.bytes.assign(unit.begin(), unit.end());
      received.rtp_timestamp = timestamp;
      self->units.push_back(std::move(received));
      self->changed.notify_all();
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
      auto peer = WebRtcPeer::create(options, callbacks(livekit::PUBLISHER));
      if (!peer) {
        record("peer failed: " + peer.error());
        return;
      }
      publisher_peer = std::move(*peer);
    }
    auto video = publisher::sdp_video_directions(offer.sdp());
    {
      std::lock_guard lock(mutex);
      for (size_t i = 0; i < video.size() && i < track_sids.size(); ++i) {
        const auto& [mid, direction] = video[i];
        const std::string& sid = track_sids[i];
        mid_to_sid[mid] = sid;
        auto& last = directions[sid];
        if (direction != last) {
          events.push_back((direction == "inactive" ? "unpublished " : "published ") + sid);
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
    send(response);
  }

  void take_trickle(const livekit::TrickleRequest& trickle) {
    auto init = publisher::parse_candidate_init(trickle.candidateinit());
    if (!init) return;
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
    for (const auto& [identity, attributes] : participants) {
      auto* other = join.add_other_participants();
      other->set_identity(identity);
      other->set_sid("PA_" + identity);
      other->set_state(livekit::ParticipantInfo_State_ACTIVE);
      for (const auto& [k, v] : attributes) (*other->mutable_attributes())[k] = v;
    }
    return join;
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
    if (!websocket::is_upgrade(request) || path != "/rtc" || token != options.token) {
      http::response<http::string_body> refusal{http::status::unauthorized, request.version()};
      refusal.body() = "invalid token";
      refusal.prepare_payload();
      http::write(socket, refusal, error);
      record("refused 401");
      return;
    }
    auto stream = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
    stream->accept(request, error);
    if (error) return;
    {
      std::lock_guard lock(mutex);
      ws = stream;
    }
    if (target && target->params().find("reconnect") != target->params().end()) {
      greet_resume();
    } else {
      record("join");
      livekit::SignalResponse joined;
      *joined.mutable_join() = join_response();
      send(joined);
    }
    for (;;) {
      beast::flat_buffer message;
      stream->read(message, error);
      if (error) break;
      livekit::SignalRequest signal;
      if (!signal.ParseFromString(beast::buffers_to_string(message.data()))) continue;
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

  std::expected<void, std::string> open_subscriber() {
    if (subscriber_peer) return {};
    publisher::WebRtcPeerOptions options;
    options.loopback_only = true;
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
      return std::unexpected("the publisher did not answer the subscriber offer");
    }
    std::string answer = *subscriber_answer;
    lock.unlock();
    return subscriber_peer->accept_answer(answer);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    beast::error_code ignored;
    // Closing alone does not wake a blocked accept.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    acceptor.close(ignored);
    std::shared_ptr<websocket::stream<tcp::socket>> socket;
    {
      std::lock_guard lock(mutex);
      socket = ws;
    }
    if (socket) socket->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    if (accept_thread.joinable()) accept_thread.join();
    for (auto& thread : connection_threads) thread.join();
    if (publisher_peer) publisher_peer->close();
    if (subscriber_peer) subscriber_peer->close();
  }
};

std::expected<std::unique_ptr<LoopbackRoomServer>, std::string> LoopbackRoomServer::start(RoomServerOptions options) {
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
    if (sent || std::chrono::steady_clock::now() > until) return sent;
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

void LoopbackRoomServer::request_keyframe() {
  if (state_->publisher_peer) state_->publisher_peer->request_keyframe();
}

void LoopbackRoomServer::announce_subscription(const std::string& track_sid) {
  livekit::SignalResponse response;
  response.mutable_track_subscribed()->set_track_sid(track_sid);
  state_->send(response);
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
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition(*this)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void LoopbackRoomServer::State::greet_resume() {
  livekit::SignalResponse response;
  if (refuse_resume) {
    record("resume refused");
    response.mutable_leave()->set_action(livekit::LeaveRequest_Action_RECONNECT);
    response.mutable_leave()->set_reason(livekit::STATE_MISMATCH);
  } else {
    record("resume");
    response.mutable_reconnect();
  }
  send(response);
}

void LoopbackRoomServer::drop_signal() {
  std::shared_ptr<websocket::stream<tcp::socket>> socket;
  {
    std::lock_guard lock(state_->mutex);
    socket = state_->ws;
  }
  beast::error_code ignored;
  if (socket) socket->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

void LoopbackRoomServer::refuse_resume(bool refuse) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_resume = refuse;
}

void LoopbackRoomServer::send_leave(bool resume) {
  livekit::SignalResponse response;
  response.mutable_leave()->set_action(resume ? livekit::LeaveRequest_Action_RESUME : livekit::LeaveRequest_Action_DISCONNECT);
  response.mutable_leave()->set_reason(resume ? livekit::SIGNAL_CLOSE : livekit::ROOM_DELETED);
  // The publisher may close the connection before the write reports back: only what it does counts.
  (void)state_->send(response);
}

}  // namespace quelby::testing
