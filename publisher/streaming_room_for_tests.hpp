// The recording room with byte streams: the publisher's stream handler is kept for the test to
// call, and streams to viewers are refused. Also the wait for recorded data messages.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "publisher/file_transport.hpp"
#include "publisher/recording_room_for_tests.hpp"
#include "publisher/run_publisher.hpp"

namespace quelby::publisher::testing {

// All calls but those for streams go straight to the inner room, so its record still shows what
// was published and sent.
class StreamingRoom final : public Room, public RoomByteStreams {
 public:
  explicit StreamingRoom(std::unique_ptr<RecordingRoom> inner) : inner_(std::move(inner)) {}
  std::vector<RoomParticipant> remote_participants() override { return inner_->remote_participants(); }
  std::optional<RoomParticipant> participant(const std::string& identity) override {
    return inner_->participant(identity);
  }
  std::expected<std::shared_ptr<VideoTrack>, std::string> publish_video_track(const TrackOptions& options) override {
    return inner_->publish_video_track(options);
  }
  void unpublish_track(const std::string& sid) override { inner_->unpublish_track(sid); }
  std::expected<void, std::string> publish_data(const std::string& payload, bool reliable,
                                                const std::string& destination) override {
    return inner_->publish_data(payload, reliable, destination);
  }
  void disconnect() override { inner_->disconnect(); }
  std::expected<void, std::string> register_stream_handler(const std::string& topic, StreamHandler handler) override {
    std::lock_guard lock(mu_);
    // A later handler for the same topic replaces the earlier one.
    handlers_[topic] = std::move(handler);
    return {};
  }
  std::expected<void, std::string> stream_to(const std::string&, const std::string&, const std::string&, std::int64_t,
                                             const std::map<std::string, std::string>&, ChunkSource) override {
    // The chunk source is not read; the caller gets the error at once.
    return std::unexpected("not recorded here");
  }
  StreamHandler handler(const std::string& topic) {
    std::lock_guard lock(mu_);
    // Returns a copy, so the test calls it without the lock. A topic nobody registered yields a
    // default-constructed handler.
    return handlers_[topic];
  }

 private:
  std::unique_ptr<RecordingRoom> inner_;
  std::mutex mu_;
  std::map<std::string, StreamHandler> handlers_;
};

// The dependencies with every joined room wrapped into a streaming room, handed to `joined`.
inline PublisherDependencies with_byte_streams(PublisherDependencies deps, std::function<void(StreamingRoom*)> joined) {
  // Kept before the member is overwritten; the wrapper would otherwise call itself.
  auto plain = deps.connect_room;
  deps.connect_room = [plain, joined](const std::string& url, const std::string& token,
                                      const RoomConnectOptions& options,
                                      RoomCallbacks callbacks) -> std::expected<std::unique_ptr<Room>, std::string> {
    auto room = plain(url, token, options, std::move(callbacks));
    // A failed connection is passed on as it is, and joined is not called.
    if (!room) return room;
    // The cast is unchecked: the wrapped connector must produce a RecordingRoom. Ownership moves
    // from the result to the new pointer.
    std::unique_ptr<RecordingRoom> inner(static_cast<RecordingRoom*>(room->release()));
    auto streaming = std::make_unique<StreamingRoom>(std::move(inner));
    // The pointer is lent: the room belongs to whoever connected, and the pointer ends with it.
    joined(streaming.get());
    return streaming;
  };
  return deps;
}

// Messages to `who` ("" for broadcasts) of one type, waiting (bounded) for at least `count`.
inline std::vector<nlohmann::json> wait_messages(RoomRecord& record, const std::string& who, const std::string& type,
                                                 size_t count, std::chrono::milliseconds limit) {
  std::vector<nlohmann::json> found;
  std::unique_lock lock(record.mutex);
  // On a timeout the result may hold fewer than count messages, so callers must check its size
  // before indexing.
  record.changed.wait_for(lock, limit, [&] {
    // Each wake-up searches the whole record again; without clearing, earlier finds would be
    // counted twice.
    found.clear();
    for (const auto& [to, payload] : record.data) {
      // With exceptions off, a payload that is not JSON gives a discarded value, which is no
      // object and is skipped.
      auto message = nlohmann::json::parse(payload, nullptr, false);
      if (to == who && message.is_object() && message.value("type", "") == type) found.push_back(message);
    }
    return found.size() >= count;
  });
  return found;
}

}  // namespace quelby::publisher::testing
