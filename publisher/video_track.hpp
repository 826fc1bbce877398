// A published video track as the sources see it: samples go in with the RTP timestamp they carry,
// which the track keeps as given.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace quelby::publisher {

struct VideoSample {
  std::span<const std::uint8_t> access_unit;  // Annex-B
  std::int64_t duration_ns = 0;
  std::uint32_t rtp_timestamp = 0;
};

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // The publication's track identifier.
  virtual std::string sid() const = 0;
  virtual std::string codec() const = 0;
  virtual std::expected<void, std::string> write_sample(const VideoSample& sample) = 0;
};

// Turns the helper's presentation times into 90 kHz RTP timestamps; owned by one cast loop and
// reset when the track changes.
class SampleClock {
 public:
  void reset() { *this = SampleClock(); }
  void set_pending_gap(std::int64_t gap_ns) { pending_gap_ns_ = gap_ns; }
  struct Stamp {
    std::int64_t duration_ns;
    std::uint32_t rtp_timestamp;
  };
  Stamp sample(std::int64_t pts_ns, std::int64_t duration_ns, std::int64_t default_duration_ns);

  // The first sample after a reset carries this timestamp.
  static constexpr std::uint32_t first_timestamp = 1u << 30;

 private:
  bool started_ = false;
  std::int64_t last_pts_ns_ = 0;
  std::uint32_t rtp_ = 0;
  std::int64_t pending_gap_ns_ = 0;
};

}  // namespace quelby::publisher
