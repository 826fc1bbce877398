// The loopback room's relay to subscribed viewers, seen from a viewer speaking the room's signalling
// on a websocket of its own with a webrtcbin subscriber connection: a track the publisher withdraws
// is withdrawn from the viewer by a new offer.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <sys/socket.h>

#include "publisher/h264_encoder_for_tests.hpp"
#include "publisher/room_client.hpp"
#include "publisher/room_webrtc.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "room_protocol/room_protocol.pb.h"
#include "testing/eventually.hpp"
#include "testing/room_server/loopback_room_server.hpp"

namespace quelby::publisher {
namespace {

using namespace std::chrono_literals;
using quelby::testing::LoopbackRoomServer;
using quelby::publisher::testing::connect_wide_room;
using quelby::publisher::testing::wide_step_limit;
using tcp = boost::asio::ip::tcp;
namespace websocket = boost::beast::websocket;

// A subscribing participant: answers every offer of the room, trickles both ways, and keeps what
// it was offered, the publisher's tracks as the room last described them and the units received.
class SignalViewer {
 public:
  struct Offer {
    std::vector<std::pair<std::string, std::string>> directions;  // mid, direction
    std::set<std::string> named_tracks;                           // from the msid lines
  };

  ~SignalViewer() {
    (void)::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (peer_) peer_->close();
    // The connection's threads have stopped, through GStreamer's own locks; what they last kept
    // is taken over under this lock, which the sanitizer sees.
    std::lock_guard lock(mu_);
  }

  bool join(const std::string& url, const std::string& token) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    WebRtcPeerOptions options;
    options.loopback_only = true;
    options.signalling_step_limit = wide_step_limit();
    WebRtcPeerCallbacks callbacks;
    callbacks.on_ice_candidate = [this](const std::string& candidate, const std::string& mid, int mline) {
      livekit::SignalRequest request;
      request.mutable_trickle()->set_candidateinit(candidate_init_json(candidate, mid, mline));
      request.mutable_trickle()->set_target(livekit::SUBSCRIBER);
      write(request);
    };
    callbacks.on_video_access_unit = [this](const std::string& mid, std::span<const std::uint8_t>, std::uint32_t) {
      std::lock_guard lock(mu_);
      ++records_.units[mid];
      changed_.notify_all();
    };
    auto peer = WebRtcPeer::create(options, callbacks);
    if (!peer) return false;
    peer_ = std::move(*peer);
    boost::system::error_code error;
    tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve(parsed->host(), parsed->port(), error), error);
    if (error) return false;
    ws_.handshake(parsed->host(), "/rtc?access_token=" + token, error);
    if (error) return false;
    ws_.binary(true);
    reader_ = std::thread([this] { read_loop(); });
    return true;
  }

  struct Records {
    std::vector<Offer> offers;
    std::set<std::string> publisher_tracks;
    std::map<std::string, size_t> units;  // by mid
  };
  // Waits (bounded) until the condition over the viewer's records holds; the records then.
  template <class Condition>
  std::optional<Records> wait(Condition condition) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, quelby::testing::eventually_limit, [&] { return condition(records_); })) return std::nullopt;
    return records_;
  }
  Records records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The kind of the first message the room sent, once one came.
  std::optional<livekit::SignalResponse::MessageCase> first_message() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, quelby::testing::eventually_limit, [&] { return first_.has_value(); });
    return first_;
  }

 private:
  void write(const livekit::SignalRequest& request) {
    std::lock_guard lock(write_mu_);
    boost::system::error_code error;
    ws_.write(boost::asio::buffer(request.SerializeAsString()), error);
  }

  void tracks_of(const livekit::ParticipantInfo& participant) {
    if (participant.identity() != "publisher") return;
    records_.publisher_tracks.clear();
    for (const auto& track : participant.tracks()) records_.publisher_tracks.insert(track.sid());
  }

  void read_loop() {
    for (;;) {
      boost::beast::flat_buffer buffer;
      boost::system::error_code error;
      ws_.read(buffer, error);
      if (error) break;
      livekit::SignalResponse response;
      if (!response.ParseFromString(boost::beast::buffers_to_string(buffer.data()))) continue;
      {
        std::lock_guard lock(mu_);
        if (!first_) first_ = response.message_case();
      }
      if (response.has_offer()) {
        Offer offer;
        offer.directions = sdp_video_directions(response.offer().sdp());
        std::istringstream lines(response.offer().sdp());
        for (std::string line; std::getline(lines, line);) {
          if (line.starts_with("a=msid:")) offer.named_tracks.insert(line.substr(line.find('|') + 1, line.find(' ') - line.find('|') - 1));
        }
        auto answer = peer_->answer_offer(response.offer().sdp());
        if (!answer) continue;
        livekit::SignalRequest request;
        request.mutable_answer()->set_type("answer");
        request.mutable_answer()->set_sdp(*answer);
        request.mutable_answer()->set_id(response.offer().id());
        write(request);
        std::lock_guard lock(mu_);
        records_.offers.push_back(std::move(offer));
      } else if (response.has_trickle()) {
        if (auto init = parse_candidate_init(response.trickle().candidateinit())) {
          peer_->add_ice_candidate(init->mline_index, init->candidate);
        }
      } else if (response.has_join()) {
        std::lock_guard lock(mu_);
        for (const auto& participant : response.join().other_participants()) tracks_of(participant);
      } else if (response.has_update()) {
        std::lock_guard lock(mu_);
        for (const auto& participant : response.update().participants()) tracks_of(participant);
      }
      std::lock_guard lock(mu_);
      changed_.notify_all();
    }
  }

  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  std::mutex write_mu_;
  std::unique_ptr<WebRtcPeer> peer_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  Records records_;
  std::optional<livekit::SignalResponse::MessageCase> first_;
};

bool relay_has_event(LoopbackRoomServer& server, const std::string& event) {
  auto events = server.events();
  return std::find(events.begin(), events.end(), event) != events.end();
}

TEST(RoomRelay, ATrackThePublisherWithdrawsIsWithdrawnFromASubscribedViewer) {
  quelby::testing::RoomServerOptions options;
  options.viewer_tokens["viewer-token"] = {"viewer-1", {}};
  auto server = LoopbackRoomServer::start(options);
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  auto room = connect_wide_room(room_server.url(), options.token, {}, {});
  ASSERT_TRUE(room) << room.error();
  auto first = (*room)->publish_video_track({"desktop-target-v1", "h264", 64, 64, false, {}});
  ASSERT_TRUE(first) << first.error();

  SignalViewer viewer;
  ASSERT_TRUE(viewer.join(room_server.url(), "viewer-token"));
  ASSERT_TRUE(room_server.wait_until([](auto& s) { return relay_has_event(s, "viewer_subscribed viewer-1 TR_1"); }, 60s));
  // The second track comes in beside the first (as a codec change does), then the first goes.
  auto second = (*room)->publish_video_track({"desktop-target-v1", "h264", 64, 64, false, {}});
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(room_server.wait_until([](auto& s) { return relay_has_event(s, "viewer_subscribed viewer-1 TR_2"); }, 60s));
  auto subscribed = viewer.wait([](auto& r) { return !r.offers.empty() && r.offers.back().directions.size() == 2; });
  ASSERT_TRUE(subscribed);
  const std::string second_mid = subscribed->offers.back().directions[1].first;
  // Units of the second track until the viewer has received `count` more of them.
  testing::Encoder encoder;
  std::uint32_t timestamp = 0;
  auto relayed = [&](size_t count) {
    const size_t before = viewer.records().units[second_mid];
    return quelby::testing::eventually([&] {
      (void)(*second)->write_sample({encoder.next(), 33'333'333, timestamp += 3000});
      return viewer.records().units[second_mid] >= before + count;
    });
  };
  EXPECT_TRUE(relayed(3));
  (*room)->unpublish_track("TR_1");

  ASSERT_TRUE(room_server.wait_until([](auto& s) { return relay_has_event(s, "viewer_unsubscribed viewer-1 TR_1"); }, 60s));
  auto withdrawn = viewer.wait([](auto& r) { return !r.publisher_tracks.contains("TR_1") && r.offers.size() >= 3; });
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->publisher_tracks, (std::set<std::string>{"TR_2"}));
  const auto& last = withdrawn->offers.back();
  EXPECT_EQ(last.named_tracks, (std::set<std::string>{"TR_2"}));
  ASSERT_EQ(last.directions.size(), 2u);
  EXPECT_EQ(last.directions[0].second, "inactive");
  EXPECT_EQ(last.directions[1].second, "sendonly");
  // The second track still reaches the viewer.
  EXPECT_TRUE(relayed(3));
  EXPECT_FALSE(relay_has_event(room_server, "viewer_unsubscribed viewer-1 TR_2"));
  (*room)->disconnect();
}

// A publisher that joins while a viewer is still joining is told to that viewer after its join
// response: a room client takes any other first message for a failed join ("did not receive join
// response, got update instead").
TEST(RoomRelay, AViewerStillJoiningWhenThePublisherJoinsGetsItsJoinResponseFirst) {
  quelby::testing::RoomServerOptions options;
  options.viewer_tokens["viewer-token"] = {"viewer-1", {}};
  std::promise<void> viewer_in_room, let_viewer_go;
  auto viewer_let_go = let_viewer_go.get_future().share();
  options.before_viewer_join_sent = [&](const std::string&) {
    viewer_in_room.set_value();
    (void)viewer_let_go.wait_for(quelby::testing::eventually_limit);
  };
  auto server = LoopbackRoomServer::start(options);
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  SignalViewer viewer;
  bool in_room = false;
  std::optional<std::expected<std::unique_ptr<Room>, std::string>> room;
  std::thread publisher;
  if (viewer.join(room_server.url(), "viewer-token") &&
      viewer_in_room.get_future().wait_for(quelby::testing::eventually_limit) == std::future_status::ready) {
    in_room = true;
    // The publisher joins, and the room turns to tell its viewers, while the viewer is held.
    publisher = std::thread(
        [&] { room = connect_wide_room(room_server.url(), options.token, {}, {}); });
    EXPECT_TRUE(room_server.wait_until([](auto& s) { return relay_has_event(s, "viewers_told_of_publisher"); }, 60s));
  }
  let_viewer_go.set_value();
  if (publisher.joinable()) publisher.join();
  ASSERT_TRUE(in_room) << "the viewer never came into the room";
  ASSERT_TRUE(room && *room) << (room ? room->error() : "no publisher");
  (**room)->disconnect();
  const auto first = viewer.first_message();
  ASSERT_TRUE(first.has_value()) << "the viewer was sent nothing";
  EXPECT_EQ(*first, livekit::SignalResponse::kJoin) << "the viewer's first message was of kind " << *first;
}

}  // namespace
}  // namespace quelby::publisher
