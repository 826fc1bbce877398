// Fuzz target for the room's messages: each message of the input is read as a signalling answer of
// the room and as a data packet from a participant, as the room client reads them, and the parts the
// session takes from them are taken: the participants and their attributes, trickled candidates,
// session descriptions, and the byte streams that carry files put together chunk by chunk.
// Input: messages, each after a two-byte big-endian length (a short last one takes the rest).
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/room_signal.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "publisher/room_client.hpp"
#include "publisher/room_streams.hpp"
#include "publisher/room_webrtc.hpp"
#include "room_protocol/room_protocol.pb.h"

namespace {

using namespace quelby::publisher;

void take_participant(const livekit::ParticipantInfo& info) {
  auto participant = participant_of(info);
  (void)participant;
  (void)livekit::ParticipantInfo_State_Name(info.state());
}

void take_signal(const std::string& message) {
  livekit::SignalResponse response;
  if (!response.ParseFromString(message)) return;
  switch (response.message_case()) {
    case livekit::SignalResponse::kJoin: {
      const auto& join = response.join();
      take_participant(join.participant());
      for (const auto& info : join.other_participants()) take_participant(info);
      for (const auto& server : join.ice_servers()) {
        for (const auto& url : server.urls()) (void)url.starts_with("stun:");
      }
      break;
    }
    case livekit::SignalResponse::kAnswer:
      (void)sdp_video_directions(response.answer().sdp());
      break;
    case livekit::SignalResponse::kOffer:
      (void)sdp_video_directions(response.offer().sdp());
      break;
    case livekit::SignalResponse::kTrickle:
      (void)parse_candidate_init(response.trickle().candidateinit());
      break;
    case livekit::SignalResponse::kUpdate:
      for (const auto& info : response.update().participants()) take_participant(info);
      break;
    case livekit::SignalResponse::kLeave:
      (void)livekit::DisconnectReason_Name(response.leave().reason());
      break;
    default:
      break;
  }
}

// Streams by sender and id, fed as the room client feeds them; read back as far as they hold bytes.
struct Streams {
  std::map<std::string, std::shared_ptr<IncomingRoomStream>> open;

  static void drain(IncomingRoomStream& stream, std::size_t expected) {
    std::uint8_t buffer[4096];
    while (expected > 0) {
      auto got = stream.read(buffer);
      if (!got || *got == 0) return;
      expected -= std::min(expected, *got);
    }
  }

  void take(const std::string& message) {
    livekit::DataPacket packet;
    if (!packet.ParseFromString(message)) return;
    const std::string& sender = packet.participant_identity();
    if (packet.has_user()) {
      (void)packet.user().payload();
      return;
    }
    if (sender.empty()) return;
    if (packet.has_stream_header()) {
      const auto& header = packet.stream_header();
      std::string key = sender + "\n" + header.stream_id();
      if (open.contains(key) || open.size() >= 16) return;
      std::map<std::string, std::string> attributes(header.attributes().begin(), header.attributes().end());
      open[key] = std::make_shared<IncomingRoomStream>(
          header.has_total_length() && header.total_length() <= static_cast<std::uint64_t>(INT64_MAX)
              ? static_cast<std::int64_t>(header.total_length())
              : -1);
      return;
    }
    if (!packet.has_stream_chunk() && !packet.has_stream_trailer()) return;
    bool trailer = packet.has_stream_trailer();
    auto found = open.find(sender + "\n" + (trailer ? packet.stream_trailer().stream_id() : packet.stream_chunk().stream_id()));
    if (found == open.end()) return;
    auto stream = found->second;
    if (trailer) {
      open.erase(found);
      stream->end(packet.stream_trailer().reason());
      drain(*stream, SIZE_MAX);
    } else {
      const auto& content = packet.stream_chunk().content();
      stream->push(packet.stream_chunk().chunk_index(), content);
      drain(*stream, content.size());
    }
  }
};

void run_one(std::string_view input) {
  Streams streams;
  while (!input.empty()) {
    std::size_t length = input.size();
    if (input.size() >= 2) {
      length = std::min<std::size_t>((static_cast<std::uint8_t>(input[0]) << 8) | static_cast<std::uint8_t>(input[1]),
                                     input.size() - 2);
      input.remove_prefix(2);
    }
    std::string message(input.substr(0, length));
    input.remove_prefix(length);
    take_signal(message);
    streams.take(message);
  }
  for (auto& [key, stream] : streams.open) stream->fail("the participant left");
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
