/*
 * Keeps at most one published video track in reserve. Taking or resetting it schedules a refill,
 * which publishes without the mutex and then checks again whether the result is still wanted. The
 * mutex guards the track, its codec, the flags and the generation. Publish and drop are called
 * outside it, but allowed is called under it and so must not call back into this object.
 */
#include "publisher/spare_track.hpp"
#include "platform/pause.hpp"

#include <thread>
#include <utility>

#include "publisher/publisher_log.hpp"

namespace quelby::publisher {

SpareTrack::SpareTrack(Config config) : config_(std::move(config)) {
  if (!config_.after) {
    config_.after = [](std::chrono::milliseconds delay, std::function<void()> fn) {
      std::thread([delay, fn = std::move(fn)] {
        quelby::platform::pause_for(delay);
        fn();
      }).detach();
    };
  }
}

// Call with mu_ held; the caller drops the track after unlocking.
std::shared_ptr<VideoTrack> SpareTrack::take_out_locked() {
  codec_.clear();
  return std::exchange(track_, nullptr);
}

std::shared_ptr<VideoTrack> SpareTrack::take(const std::string& codec) {
  std::shared_ptr<VideoTrack> spare;
  std::string spare_codec;
  {
    std::lock_guard lock(mu_);
    spare_codec = codec_;
    spare = take_out_locked();
  }
  if (spare && spare_codec != codec) {
    if (config_.drop) config_.drop(spare);
    spare.reset();
  }
  refill_later(codec);
  return spare;
}

void SpareTrack::reset(const std::string& codec) {
  std::shared_ptr<VideoTrack> dropped;
  {
    std::lock_guard lock(mu_);
    // Makes a publication in progress out of date, so refill drops its track even if the codec
    // matches.
    ++generation_;
    if (track_ && codec_ != codec) dropped = take_out_locked();
  }
  if (dropped && config_.drop) config_.drop(dropped);
  refill_later(codec);
}

void SpareTrack::refill_later(const std::string& codec) {
  if (config_.refill_delay.count() <= 0) {
    refill(codec);
    return;
  }
  auto weak = weak_from_this();
  if (weak.expired()) {
    config_.after(config_.refill_delay, [this, codec] { refill(codec); });
    return;
  }
  // A refill that comes due after the last owner has gone does nothing.
  config_.after(config_.refill_delay, [weak, codec] {
    if (auto self = weak.lock()) self->refill(codec);
  });
}

void SpareTrack::refill(const std::string& codec) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // filling_ admits one publication at a time, as the mutex is free while it runs.
    if (closed_ || filling_ || track_ || !config_.publish || (config_.allowed && !config_.allowed())) return;
    filling_ = true;
    generation = generation_;
  }
  auto published = config_.publish(codec);
  std::shared_ptr<VideoTrack> unwanted;
  {
    std::lock_guard lock(mu_);
    filling_ = false;
    filled_.notify_all();
    if (published) {
      // All of this may have changed during the publication.
      if (!closed_ && !track_ && generation_ == generation && (!config_.allowed || config_.allowed())) {
        track_ = *published;
        codec_ = codec;
      } else {
        unwanted = *published;
      }
    }
  }
  if (!published) {
    log_line("spare desktop track publish failed (switches publish on demand): " + published.error());
    return;
  }
  if (unwanted && config_.drop) config_.drop(unwanted);
}

void SpareTrack::retire_idle() {
  std::shared_ptr<VideoTrack> dropped;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    dropped = take_out_locked();
  }
  if (dropped && config_.drop) config_.drop(dropped);
}

void SpareTrack::close() {
  std::shared_ptr<VideoTrack> dropped;
  {
    std::unique_lock lock(mu_);
    // Set before the wait, which releases the mutex, so no new refill can start meanwhile.
    closed_ = true;
    filled_.wait(lock, [&] { return !filling_; });
    dropped = take_out_locked();
  }
  if (dropped && config_.drop) config_.drop(dropped);
}

}  // namespace quelby::publisher
