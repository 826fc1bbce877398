// One idle video track kept published, so that a switch of the capture target does not wait for
// a publication round trip; handed out once, refilled later, retired when viewers cannot follow
// a change of track.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "publisher/video_track.hpp"

namespace quelby::publisher {

// Held through a shared pointer, a pending refill never outlives the holder.
class SpareTrack : public std::enable_shared_from_this<SpareTrack> {
 public:
  using Publish = std::function<std::expected<std::shared_ptr<VideoTrack>, std::string>(const std::string& codec)>;
  using Drop = std::function<void(const std::shared_ptr<VideoTrack>&)>;
  // Runs `fn` after `delay` on a task of its own.
  using After = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

  struct Config {
    Publish publish;
    Drop drop;
    std::chrono::milliseconds refill_delay{2000};
    std::function<bool()> allowed;
    After after;
  };

  explicit SpareTrack(Config config);

  // The spare when it was published with `codec`; a refill for `codec` is scheduled in any case.
  std::shared_ptr<VideoTrack> take(const std::string& codec);
  void reset(const std::string& codec);
  void refill_later(const std::string& codec);
  void refill(const std::string& codec);
  void retire_idle();
  // Waits for a publication in progress, so that nothing is published through a room that is
  // going away.
  void close();

 private:
  std::shared_ptr<VideoTrack> take_out_locked();

  Config config_;
  std::mutex mu_;
  std::condition_variable filled_;
  std::shared_ptr<VideoTrack> track_;
  std::string codec_;
  bool filling_ = false;
  bool closed_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace quelby::publisher
