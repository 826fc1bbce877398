// Byte streams as the room's data packets carry them: a header naming the stream, numbered
// chunks of content, and a trailer. Shared by the room client and the loopback room of the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "room_protocol/room_protocol.pb.h"

namespace quelby::publisher {

// Content bytes per chunk packet: well inside the data channel's message limit, as viewers send.
inline constexpr std::size_t room_stream_chunk_bytes = 15'000;

inline std::string new_room_stream_id() {
  static thread_local std::random_device device;
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id += digits[device() % 16];
  return id;
}

struct RoomStreamHeader {
  std::string stream_id, topic, name;
  std::int64_t size = -1;  // unknown when negative
  std::map<std::string, std::string> attributes;
};

inline livekit::DataPacket room_stream_packet(const std::string& from, const std::string& destination) {
  livekit::DataPacket packet;
  packet.set_kind(livekit::DataPacket_Kind_RELIABLE);
  if (!from.empty()) packet.set_participant_identity(from);
  if (!destination.empty()) packet.add_destination_identities(destination);
  return packet;
}

inline std::string room_stream_header(const std::string& from, const std::string& destination, const RoomStreamHeader& h) {
  auto packet = room_stream_packet(from, destination);
  auto* header = packet.mutable_stream_header();
  header->set_stream_id(h.stream_id);
  header->set_timestamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  header->set_topic(h.topic);
  header->set_mime_type("application/octet-stream");
  if (h.size >= 0) header->set_total_length(static_cast<std::uint64_t>(h.size));
  for (const auto& [key, value] : h.attributes) (*header->mutable_attributes())[key] = value;
  header->mutable_byte_header()->set_name(h.name);
  return packet.SerializeAsString();
}

inline std::string room_stream_chunk(const std::string& from, const std::string& destination, const std::string& stream_id,
                                     std::uint64_t index, std::string_view content) {
  auto packet = room_stream_packet(from, destination);
  auto* chunk = packet.mutable_stream_chunk();
  chunk->set_stream_id(stream_id);
  chunk->set_chunk_index(index);
  chunk->set_content(std::string(content));
  return packet.SerializeAsString();
}

// A non-empty reason tells the receiver the stream was given up.
inline std::string room_stream_trailer(const std::string& from, const std::string& destination, const std::string& stream_id,
                                       const std::string& reason) {
  auto packet = room_stream_packet(from, destination);
  auto* trailer = packet.mutable_stream_trailer();
  trailer->set_stream_id(stream_id);
  trailer->set_reason(reason);
  return packet.SerializeAsString();
}

}  // namespace quelby::publisher
