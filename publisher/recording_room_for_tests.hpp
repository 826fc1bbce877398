// A room for the publisher's in-process tests: it records every publication, sample and data
// message, as a room server would see them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "publisher/room.hpp"

namespace quelby::publisher::testing {

// Owns a copy of the bytes, so a test can read them after the write has returned.
struct RecordedSample {
  std::string track_sid;
  std::vector<std::uint8_t> bytes;
  std::int64_t duration_ns;
  std::uint32_t rtp_timestamp;
};

// Shared by the test, the room and its tracks, so it outlives whichever of them goes first. Other
// threads may be writing, so hold the mutex while reading or changing a field.
struct RoomRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // "publish <sid> <codec>", "unpublish <sid>", "disconnect"
  std::vector<RecordedSample> samples;
  std::vector<std::pair<std::string, std::string>> data;  // destination, payload
  std::vector<RoomParticipant> participants;
  std::vector<std::string> fail_codecs;  // publications of these codecs fail

  // Takes the mutex itself, which is not recursive: a caller already holding it would deadlock.
  void add_event(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  // Counts the samples of all tracks since the record was made, not since the call: with 3
  // recorded, waiting for 3 returns true at once. False means the time ran out first.
  bool wait_for_samples(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return samples.size() >= count; });
  }
};

class RecordingTrack final : public VideoTrack {
 public:
  RecordingTrack(std::shared_ptr<RoomRecord> record, std::string sid, std::string codec)
      : record_(std::move(record)), sid_(std::move(sid)), codec_(std::move(codec)) {}
  std::string sid() const override { return sid_; }
  std::string codec() const override { return codec_; }
  // Always succeeds, even after the track was unpublished or the room disconnected, since neither
  // changes the track.
  std::expected<void, std::string> write_sample(const VideoSample& sample) override {
    std::lock_guard lock(record_->mutex);
    record_->samples.push_back(
        {sid_, {sample.access_unit.begin(), sample.access_unit.end()}, sample.duration_ns, sample.rtp_timestamp});
    record_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<RoomRecord> record_;
  std::string sid_;
  std::string codec_;
};

class RecordingRoom final : public Room {
 public:
  // The room never calls these callbacks itself; a test plays the server by calling them through
  // callbacks().
  explicit RecordingRoom(std::shared_ptr<RoomRecord> record, RoomCallbacks callbacks = {})
      : record_(std::move(record)), callbacks_(std::move(callbacks)) {}
  std::vector<RoomParticipant> remote_participants() override {
    std::lock_guard lock(record_->mutex);
    return record_->participants;
  }
  std::optional<RoomParticipant> participant(const std::string& identity) override {
    std::lock_guard lock(record_->mutex);
    for (const auto& p : record_->participants) {
      if (p.identity == identity) return p;
    }
    return std::nullopt;
  }
  const RoomCallbacks& callbacks() const { return callbacks_; }
  std::expected<std::shared_ptr<VideoTrack>, std::string> publish_video_track(const TrackOptions& options) override {
    {
      // The lock ends with this block because add_event below locks the same mutex.
      std::lock_guard lock(record_->mutex);
      for (const auto& codec : record_->fail_codecs) {
        if (codec == options.codec) return std::unexpected("codec " + codec + " refused");
      }
    }
    // A refused codec uses up no number, so the first track that succeeds is TR_1. Each room
    // counts for itself: two rooms sharing one record would both start there.
    std::string sid = "TR_" + std::to_string(++count_);
    record_->add_event("publish " + sid + " " + options.codec + " " + options.name);
    return std::make_shared<RecordingTrack>(record_, sid, options.codec);
  }
  void unpublish_track(const std::string& sid) override { record_->add_event("unpublish " + sid); }
  // Whether the message was to be reliable is not recorded; an empty destination stands for
  // everyone.
  std::expected<void, std::string> publish_data(const std::string& payload, bool,
                                                const std::string& destination) override {
    std::lock_guard lock(record_->mutex);
    record_->data.emplace_back(destination, payload);
    record_->changed.notify_all();
    return {};
  }
  void disconnect() override { record_->add_event("disconnect"); }

 private:
  std::shared_ptr<RoomRecord> record_;
  RoomCallbacks callbacks_;
  std::atomic<int> count_{0};
};

}  // namespace quelby::publisher::testing
