// How a publishing run reacts to the room: a room lost for good ends the run, and each run-time
// fallback to h264 passes a gate of its own.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quelby::publisher {

// Lets one run-time fallback to h264 run at a time, and none after one succeeded; a failed one may
// be tried again by a later call.
class FallbackGate {
 public:
  // The action's result, or false when it did not run.
  bool run(const std::function<bool()>& action);

 private:
  std::mutex mu_;
  bool in_flight_ = false, done_ = false;
};

// A room lost for good (the room client gave up resuming, or the room ended the session) ends the
// publishing: the source is stopped and the run ends as a failed one, naming the loss.
class RoomLoss {
 public:
  // The first loss is kept; every call stops the source.
  void lost(const std::string& reason, const std::function<void()>& stop_source);
  // The run's result: the loss when there was one, else the loop's own end.
  std::expected<void, std::string> outcome(const std::expected<void, std::string>& ran) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> reason_;
};

}  // namespace quelby::publisher
