#include "publisher/x11_encoder.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace quelby::publisher {

namespace {

std::string size_text(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

std::vector<std::string> h264_encoder_tail(int fps, int kbps) {
  const std::string rate = std::to_string(kbps) + "k";
  const std::string f = std::to_string(fps);
  return {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
          "-profile:v", "baseline", "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-g", f, "-keyint_min", f,
          "-x264-params", "aud=1:keyint=" + f + ":min-keyint=" + f + ":scenecut=0:repeat-headers=1",
          "-f", "h264", "-"};
}

std::vector<std::string> joined(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Reads exactly `size` bytes; the count actually read tells an early end apart.
std::expected<std::size_t, std::string> read_full(const ByteReader& reader, std::uint8_t* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto got = reader(into + done, size - done);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

constexpr std::array<std::uint8_t, 5> delimiter = {0, 0, 0, 1, 9};

std::size_t find_delimiter(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  if (from >= bytes.size()) return std::string::npos;
  auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), delimiter.begin(), delimiter.end());
  return it == bytes.end() ? std::string::npos : static_cast<std::size_t>(it - bytes.begin());
}

}  // namespace

std::vector<std::string> ffmpeg_h264_args(const std::string& input, int width, int height, int fps, int kbps,
                                          bool draw_pointer) {
  return joined({"-loglevel", "warning", "-f", "x11grab", "-draw_mouse", draw_pointer ? "1" : "0", "-framerate",
                 std::to_string(fps), "-video_size", size_text(width, height), "-i", input},
                h264_encoder_tail(fps, kbps));
}

std::vector<std::string> ffmpeg_h264_raw_args(int width, int height, int fps, int kbps) {
  return joined({"-loglevel", "warning", "-f", "rawvideo", "-pixel_format", "bgra", "-video_size",
                 size_text(width, height), "-framerate", std::to_string(fps), "-i", "-"},
                h264_encoder_tail(fps, kbps));
}

std::vector<std::string> av1_encode_args(int fps, int kbps) {
  const std::string f = std::to_string(fps);
  return {"-c:v", "libsvtav1", "-preset", "10", "-svtav1-params", "tune=0:keyint=" + f + ":lp=2:pred-struct=1",
          "-pix_fmt", "yuv420p", "-b:v", std::to_string(kbps) + "k", "-maxrate", std::to_string(kbps * 3 / 2) + "k",
          "-bufsize", std::to_string(2 * kbps) + "k", "-g", f, "-f", "ivf", "-"};
}

std::vector<std::string> ffmpeg_av1_args(const std::string& display, int width, int height, int fps, int kbps,
                                         bool draw_pointer) {
  return joined({"-loglevel", "warning", "-f", "x11grab", "-draw_mouse", draw_pointer ? "1" : "0", "-framerate",
                 std::to_string(fps), "-video_size", size_text(width, height), "-i", display},
                av1_encode_args(fps, kbps));
}

std::vector<std::string> ffmpeg_av1_raw_args(int width, int height, int fps, int kbps) {
  return joined({"-loglevel", "warning", "-f", "rawvideo", "-pixel_format", "bgra", "-video_size",
                 size_text(width, height), "-framerate", std::to_string(fps), "-i", "-"},
                av1_encode_args(fps, kbps));
}

ByteReader descriptor_reader(int fd) {
  return [fd](std::uint8_t* into, std::size_t size) -> std::expected<std::size_t, std::string> {
    for (;;) {
      ssize_t got = ::read(fd, into, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      return std::unexpected(std::string("read: ") + std::strerror(errno));
    }
  };
}

std::uint32_t IntervalClock::next() {
  // 90 kHz from the elapsed nanoseconds, so rounding never accumulates.
  auto ticks = static_cast<std::uint64_t>(elapsed_ns_) * 9 / 100'000;
  elapsed_ns_ += interval_ns_;
  return SampleClock::first_timestamp + static_cast<std::uint32_t>(ticks);
}

std::expected<void, std::string> pump_annexb(const ByteReader& reader, VideoTrack& track, std::int64_t interval_ns,
                                             const std::function<void()>& first_sample) {
  constexpr std::size_t read_size = 64 * 1024;
  std::vector<std::uint8_t> pending;
  pending.reserve(1 << 20);
  std::array<std::uint8_t, read_size> chunk;
  IntervalClock clock(interval_ns);
  bool wrote = false;
  for (;;) {
    auto got = reader(chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    for (;;) {
      auto first = find_delimiter(pending, 0);
      if (first == std::string::npos) {
        // Keep the last four bytes: a delimiter may straddle two reads.
        if (pending.size() > 4) pending.erase(pending.begin(), pending.end() - 4);
        break;
      }
      auto second = find_delimiter(pending, first + 5);
      if (second == std::string::npos) {
        if (first > 0) pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(first));
        if (pending.size() > annexb_pending_limit) {
          // One unit that never ends: drop it and resynchronise on the next delimiter.
          pending.erase(pending.begin(), pending.end() - 4);
        }
        break;
      }
      std::vector<std::uint8_t> unit(pending.begin() + static_cast<std::ptrdiff_t>(first),
                                     pending.begin() + static_cast<std::ptrdiff_t>(second));
      if (auto written = track.write_sample({unit, interval_ns, clock.next()}); !written) {
        return std::unexpected(written.error());
      }
      if (!wrote) {
        wrote = true;
        if (first_sample) first_sample();
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(second));
    }
  }
}

std::expected<void, std::string> read_ivf_frames(
    const ByteReader& reader, const std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>& on_frame) {
  std::array<std::uint8_t, 32> header;
  auto got = read_full(reader, header.data(), header.size());
  if (!got) return std::unexpected(got.error());
  if (*got < header.size()) return std::unexpected(std::string("unexpected end of data"));
  if (std::memcmp(header.data(), "DKIF", 4) != 0) {
    return std::unexpected("not an IVF stream (bad signature \"" + std::string(header.begin(), header.begin() + 4) +
                           "\")");
  }
  std::vector<std::uint8_t> frame;
  for (;;) {
    std::array<std::uint8_t, 12> frame_header;
    auto head = read_full(reader, frame_header.data(), frame_header.size());
    if (!head) return std::unexpected(head.error());
    if (*head < frame_header.size()) return {};
    std::uint32_t size = frame_header[0] | (frame_header[1] << 8) | (frame_header[2] << 16) |
                         (static_cast<std::uint32_t>(frame_header[3]) << 24);
    if (size == 0) continue;
    if (size > ivf_frame_limit) return std::unexpected("ivf frame of " + std::to_string(size) + " bytes is too large");
    frame.resize(size);
    auto body = read_full(reader, frame.data(), size);
    if (!body) return std::unexpected(body.error());
    if (*body < size) return std::unexpected(std::string("unexpected end of data"));
    if (auto done = on_frame(frame); !done) return done;
  }
}

}  // namespace quelby::publisher
