// The X11 source's encoder side: the ffmpeg argument lists for H.264 and AV1, the pump that cuts
// an Annex-B stream into access units at the encoder's delimiters, and the IVF frame reader.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "publisher/video_track.hpp"

namespace quelby::publisher {

// Screen grab by ffmpeg itself (x11grab), H.264 with a delimiter in front of every access unit.
std::vector<std::string> ffmpeg_h264_args(const std::string& input, int width, int height, int fps, int kbps,
                                          bool draw_pointer);
// Raw BGRA frames on standard input, otherwise the same encoder settings.
std::vector<std::string> ffmpeg_h264_raw_args(int width, int height, int fps, int kbps);

std::vector<std::string> av1_encode_args(int fps, int kbps);
std::vector<std::string> ffmpeg_av1_args(const std::string& display, int width, int height, int fps, int kbps,
                                         bool draw_pointer);
std::vector<std::string> ffmpeg_av1_raw_args(int width, int height, int fps, int kbps);

// Reads up to `size` bytes; 0 at the end of the input, an error text on failure.
using ByteReader = std::function<std::expected<std::size_t, std::string>(std::uint8_t* into, std::size_t size)>;
// A reader over a descriptor (retries interrupted reads).
ByteReader descriptor_reader(int fd);

// Stamps samples with a steadily advancing 90 kHz timestamp of one frame interval each.
class IntervalClock {
 public:
  explicit IntervalClock(std::int64_t interval_ns) : interval_ns_(interval_ns) {}
  std::uint32_t next();

 private:
  std::int64_t interval_ns_;
  std::int64_t elapsed_ns_ = 0;
};

// A stream that never delimits is not buffered forever: past this many pending bytes they are
// dropped and the pump waits for the next delimiter.
inline constexpr std::size_t annexb_pending_limit = 8u << 20;

// Writes one sample per access unit, each from one delimiter up to the next. Returns at the end
// of the input (the unfinished last unit is not sent), on a read error and on a write error.
std::expected<void, std::string> pump_annexb(const ByteReader& reader, VideoTrack& track, std::int64_t interval_ns,
                                             const std::function<void()>& first_sample = {});

// No single encoded frame is larger than this; a frame header that claims more fails the reader.
inline constexpr std::uint32_t ivf_frame_limit = 64u << 20;

// Calls `on_frame` for every IVF frame in order; no error at the end of the stream.
std::expected<void, std::string> read_ivf_frames(
    const ByteReader& reader, const std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>& on_frame);

}  // namespace quelby::publisher
