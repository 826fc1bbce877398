/*
 * Gives samples 90 kHz RTP timestamps that advance by the largest usable of the frame duration,
 * the distance between presentation times and a pending gap. The first sample only sets the
 * starting point.
 */
#include "publisher/video_track.hpp"

namespace quelby::publisher {

namespace {

constexpr std::int64_t max_duration_ns = 10'000'000'000;
// Steps of 2^31 ticks or more would read as going backwards.
constexpr std::int64_t max_step_ticks = std::int64_t{1} << 31;

// Whole seconds are converted apart from the rest because ns * 90'000 would overflow 64 bits after
// about 28 hours. The result rounds down: 33'333'333 ns gives 2999 ticks.
std::int64_t ticks_of(std::int64_t ns) {
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  return seconds * 90'000 + rest * 90'000 / 1'000'000'000;
}

}  // namespace

SampleClock::Stamp SampleClock::sample(std::int64_t pts_ns, std::int64_t duration_ns,
                                       std::int64_t default_duration_ns) {
  std::int64_t duration =
      duration_ns >= 1 && duration_ns <= max_duration_ns ? duration_ns : default_duration_ns;
  if (!started_) {
    started_ = true;
    rtp_ = first_timestamp;
    last_pts_ns_ = pts_ns;
    pending_gap_ns_ = 0;
    return {duration, rtp_};
  }
  std::int64_t step = duration;
  if (pts_ns > 0 && last_pts_ns_ > 0 && pts_ns > last_pts_ns_) {
    std::int64_t diff = pts_ns - last_pts_ns_;
    if (diff > duration && ticks_of(diff) < max_step_ticks) step = diff;
  }
  if (pending_gap_ns_ > step && ticks_of(pending_gap_ns_) < max_step_ticks) step = pending_gap_ns_;
  pending_gap_ns_ = 0;
  std::int64_t ticks = ticks_of(step);
  // A step under one tick, such as 11'111 ns, still advances by 1, so neighbouring samples never
  // share a timestamp through rounding.
  rtp_ += ticks == 0 ? 1u : static_cast<std::uint32_t>(ticks);
  if (pts_ns > 0) last_pts_ns_ = pts_ns;
  return {duration, rtp_};
}

}  // namespace quelby::publisher
