// Byte streams as the room's data packets carry them: a header naming the stream, numbered
// chunks of content, and a trailer. Shared by the room client and the loopback room of the tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <span>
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

// A byte stream arriving from a participant, read by its handler on a thread of its own. The
// chunks wait here up to a limit; a sender that outruns its reader loses the stream.
class IncomingRoomStream {
 public:
  static constexpr std::size_t queue_limit = 4 << 20;
  // A stream idle this long is given up, and its slot freed, before a file drop waiting for it
  // gives up on its own (45 s without progress).
  static constexpr auto read_limit = std::chrono::seconds(30);
  static constexpr std::string_view stalled_error = "the stream stalled";
  explicit IncomingRoomStream(std::int64_t size) : size_(size) {}

  void push(std::uint64_t index, const std::string& content) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    if (index != next_index_) return fail_locked("the stream's chunks arrived out of order");
    if (size_ >= 0 && received_ + static_cast<std::int64_t>(content.size()) > size_) {
      return fail_locked("the stream is longer than announced");
    }
    if (queued_ + content.size() > queue_limit) return fail_locked("the stream outran its reader");
    ++next_index_;
    received_ += static_cast<std::int64_t>(content.size());
    queued_ += content.size();
    if (!content.empty()) chunks_.push_back(content);
    changed_.notify_all();
  }
  void end(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    if (!reason.empty()) return fail_locked("the sender gave the stream up");
    if (size_ >= 0 && received_ != size_) return fail_locked("the stream ended short");
    done_ = true;
    changed_.notify_all();
  }
  void fail(const std::string& why) {
    std::lock_guard lock(mutex_);
    fail_locked(why);
  }
  std::expected<size_t, std::string> read(std::span<std::uint8_t> out) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, read_limit, [&] { return !chunks_.empty() || done_; })) {
      return std::unexpected(std::string(stalled_error));
    }
    if (!error_.empty()) return std::unexpected(error_);
    if (chunks_.empty() || out.empty()) return 0;
    auto& front = chunks_.front();
    size_t n = std::min(out.size(), front.size() - offset_);
    std::memcpy(out.data(), front.data() + offset_, n);
    offset_ += n;
    queued_ -= n;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
    return n;
  }

 private:
  void fail_locked(const std::string& why) {
    if (done_) return;
    done_ = true;
    error_ = why;
    chunks_.clear();
    queued_ = 0;
    offset_ = 0;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  size_t offset_ = 0, queued_ = 0;
  std::int64_t size_, received_ = 0;
  std::uint64_t next_index_ = 0;
  bool done_ = false;
  std::string error_;
};

}  // namespace quelby::publisher
