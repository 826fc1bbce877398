// The capture helper's encode path on 1920 × 1080 desktop pictures, and the capture cast's path on
// an X display: BGRA → NV12 (scaled to the cast's largest edge), x264, Annex-B re-framing and
// `nal` lines into a pipe that a reader drains. Each frame also goes through raw x264 with the
// same settings on the same NV12 picture, so "ratio" is the whole path's time over the encoder's
// own. Both run on 2 encoder threads and the process is held to 2 CPUs. Arguments: largest edge
// (0 = none). Counters: "path_fps", "x264_fps", "ratio" (the path's time over the encoder's),
// "path_vs_x264" (the path's frame rate over the encoder's alone, the figure to keep near 1) and
// where a picture's path time goes: "nv12_ms" (the picture captured where the path captures and
// converted, and what the encoders' threads still do of the picture before: an encoder's call
// returns before all of them sleep) and "encode_ms". The capture cast's
// path runs on a private 1920 × 1080 Xvfb display of its own. The conversion and the box scaler
// alone are compared in the same run, on the same pictures, with libyuv on one thread
// ("vs_libyuv": how many times faster), the conversion also with the plain row converter
// ("vs_plain"), and the conversion on two threads ("two_thread_ms") with two threads that only read
// the pictures ("read_floor_ms": a bound no two-thread conversion of them can beat, since it
// writes nothing).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "panestream-helper/cast_session.hpp"
#include "panestream-helper/desktop.hpp"
#include "panestream-helper/encoder.hpp"
#include "panestream-helper/enumerate.hpp"
#include "panestream-helper/nv12_rows.hpp"
#include "panestream-helper/pixels.hpp"
#include "panestream-helper/x264_transform.hpp"
#include "testing/private_display.hpp"

#include "bench/interleaved_rounds.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

namespace bench_panestream {

using namespace quelby::panestream;

constexpr std::uint32_t width = 1920, height = 1080;
constexpr std::uint32_t fps = 30;
constexpr std::uint32_t bit_rate = 4'000'000;
constexpr int encoder_threads = 2;
constexpr int picture_count = 16;

void hold_to_two_cpus() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof two, &two);
}

// A desktop-like sequence: a static toolbar of colour bars, a gradient, text-like blocks that
// change a little every picture and a window-sized box that moves.
std::vector<std::vector<std::uint8_t>> desktop_pictures(std::uint32_t width = bench_panestream::width,
                                                       std::uint32_t height = bench_panestream::height) {
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int n = 0; n < picture_count; ++n) {
    std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
    const std::uint32_t box_x = 100 + static_cast<std::uint32_t>(n) * 40 * width / 1920;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* p = px.data() + (std::size_t{y} * width + x) * 4;
        std::uint8_t r, g, b;
        if (y < 60) {
          const std::uint32_t bar = x / 240;
          r = (bar & 1) ? 255 : 30, g = (bar & 2) ? 255 : 30, b = (bar & 4) ? 255 : 30;
        } else if (x >= box_x && x < box_x + 800 && y >= 200 && y < 800) {
          r = g = b = 245;
          if ((y / 18) % 2 == 0 && ((x * 7 + y * 3 + n) % 11) < 5) r = g = b = 20;  // lines of "text"
        } else {
          r = static_cast<std::uint8_t>(x * 255 / width), g = static_cast<std::uint8_t>(y * 255 / height), b = 120;
        }
        p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
      }
    }
    std::uniform_int_distribution<int> noise(0, 255);
    for (int i = 0; i < 2000; ++i) px[static_cast<std::size_t>(noise(rng)) * 4096 % px.size()] ^= 0x40;
    pictures.push_back(std::move(px));
  }
  return pictures;
}

// Makes frame `frame`'s NV12 picture in `nv12` (`scratch`: the scaler's working buffer); false
// when there is no picture.
using MakeNv12 = std::function<bool(std::size_t frame, std::vector<std::uint8_t>& scratch, std::vector<std::uint8_t>& nv12)>;

// Runs the whole path (picture → NV12 → x264 → `nal` lines into a drained pipe) once per
// iteration and raw x264 on the same NV12 picture after it. `change` runs untimed before each
// picture (it may alter the screen); `picture` runs inside the timed path (it may capture).

void compare_with_raw_x264(benchmark::State& state, EncodeSize size, const std::function<void(std::size_t)>& change,
                           const MakeNv12& picture) {
  const EncoderParams params{size.width, size.height, fps, bit_rate, encoder_threads};
  auto encoder = create_h264_encoder(params);
  auto raw = open_x264_transform(params);
  if (!encoder || !raw) {
    state.SkipWithError("the encoder cannot be opened");
    return;
  }

  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread reader([fd = fds[0]] {
    std::vector<char> sink(1 << 16);
    while (::read(fd, sink.data(), sink.size()) > 0) {
    }
  });
  OutputChannel out(fds[1]);

  EmitState emit;
  std::int64_t time = 0;
  double path_seconds = 0, raw_seconds = 0, nv12_seconds = 0;
  std::size_t frame = 0;
  for (auto _ : state) {
    change(frame);
    const auto start = std::chrono::steady_clock::now();
    if (!picture(frame, emit.scratch, emit.nv12)) {
      state.SkipWithError("no picture");
      break;
    }
    const auto converted = std::chrono::steady_clock::now();
    if (!encode_and_emit(emit, *encoder, time, false, out)) {
      state.SkipWithError("encoding failed");
      break;
    }
    const auto middle = std::chrono::steady_clock::now();
    if (!(*raw)->process_input(emit.nv12, time, frame_duration(fps))) {
      state.SkipWithError("raw encoding failed");
      break;
    }
    while (auto output = (*raw)->process_output()) {
      if (output->status == OutputStatus::need_more_input) break;
      benchmark::DoNotOptimize(output->bytes.data());
    }
    const auto end = std::chrono::steady_clock::now();
    const double path = std::chrono::duration<double>(middle - start).count();
    path_seconds += path;
    raw_seconds += std::chrono::duration<double>(end - middle).count();
    nv12_seconds += std::chrono::duration<double>(converted - start).count();
    state.SetIterationTime(path);
    time += frame_duration(fps);
    ++frame;
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  if (path_seconds > 0 && raw_seconds > 0) {
    const double frames = static_cast<double>(frame);
    state.counters["path_fps"] = frames / path_seconds;
    state.counters["x264_fps"] = frames / raw_seconds;
    state.counters["ratio"] = path_seconds / raw_seconds;
    state.counters["path_vs_x264"] = raw_seconds / path_seconds;
    state.counters["nv12_ms"] = nv12_seconds / frames * 1e3;
    state.counters["encode_ms"] = (path_seconds - nv12_seconds) / frames * 1e3;
  }
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}

void BM_CastEncodePath(benchmark::State& state) {
  hold_to_two_cpus();
  const auto largest_edge = static_cast<std::uint32_t>(state.range(0));
  const auto pictures = desktop_pictures();
  const EncodeSize size = encode_size(width, height, largest_edge);
  compare_with_raw_x264(state, size, [](std::size_t) {}, [&](std::size_t frame, auto& scratch, auto& nv12) {
    const auto& bytes = pictures[frame % pictures.size()];
    bgra_to_nv12({bytes, width, height, std::size_t{width} * 4}, size.width, size.height, scratch, nv12);
    return true;
  });
}
BENCHMARK(BM_CastEncodePath)->Arg(0)->Arg(1280)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The capture cast's path on a private 1920 × 1080 Xvfb display: between pictures a window-sized box of "text" moves
// over the desktop picture on the root window; each picture is captured from the monitor with
// the pointer drawn in, converted, encoded and written, against raw x264 on the same picture.
class RootPainter {
 public:
  RootPainter() : connection_(xcb_connect(nullptr, nullptr)) {}
  ~RootPainter() { xcb_disconnect(connection_); }

  bool ready() const { return xcb_connection_has_error(connection_) == 0; }

  void show(const std::vector<std::uint8_t>& picture) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, root_, 0, nullptr);
    constexpr std::uint32_t strip = 16;
    for (std::uint32_t y = 0; y < height; y += strip) {
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, width, strip, 0, static_cast<std::int16_t>(y), 0,
                    24, width * strip * 4, picture.data() + std::size_t{y} * width * 4);
    }
    sync();
  }

  void change(std::size_t frame) {
    const auto x = static_cast<std::int16_t>(100 + (frame * 37) % 900);
    set_colour(0xF5F5F5);
    const xcb_rectangle_t box = {x, 200, 800, 600};
    xcb_poly_fill_rectangle(connection_, root_, gc_, 1, &box);
    set_colour(0x141414);
    std::vector<xcb_rectangle_t> lines;
    for (int line = 0; line < 30; ++line) {
      lines.push_back({static_cast<std::int16_t>(x + 20 + (frame * 13 + line * 7) % 40),
                       static_cast<std::int16_t>(210 + line * 19), static_cast<std::uint16_t>(300 + (line * 53) % 400), 8});
    }
    xcb_poly_fill_rectangle(connection_, root_, gc_, static_cast<std::uint32_t>(lines.size()), lines.data());
    sync();
  }

 private:
  void set_colour(std::uint32_t colour) { xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour); }
  void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
};

void BM_CaptureCastPath(benchmark::State& state) {
  quelby::testing::PrivateDisplay private_display;
  if (!private_display.start_with("1920x1080x24")) {
    state.SkipWithError("Xvfb would not start");
    return;
  }
  hold_to_two_cpus();
  auto desktop = open_x11_desktop();
  RootPainter painter;
  if (!desktop || !painter.ready()) {
    state.SkipWithError("the private X display cannot be reached");
    return;
  }
  auto display = find_display(**desktop, 0, false);
  if (!display || display->rect.width != static_cast<std::int32_t>(width) ||
      display->rect.height != static_cast<std::int32_t>(height)) {
    state.SkipWithError("the display is not 1920x1080");
    return;
  }
  auto item = (*desktop)->capture_item_for_monitor(display->monitor);
  if (!item) {
    state.SkipWithError("the monitor cannot be captured");
    return;
  }
  painter.show(desktop_pictures().front());
  const auto largest_edge = static_cast<std::uint32_t>(state.range(0));
  const EncodeSize size = encode_size(width, height, largest_edge);
  compare_with_raw_x264(state, size, [&](std::size_t frame) { painter.change(frame); },
                        [&](std::size_t, auto& scratch, auto& nv12) {
                          // As the capture cast reads and converts its pictures.
                          auto read = lend_converted(**item, true, size, scratch, nv12);
                          return read && *read;
                        });
}
BENCHMARK(BM_CaptureCastPath)->Arg(0)->Arg(1280)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Per-frame seconds of `ours` and `theirs` over the same pictures: interleaved rounds, each side
// first in every other round, and the median round of each side.
struct Comparison {
  double ours = 0;
  double theirs = 0;
};

Comparison compare_per_frame(std::size_t frames, const std::function<void()>& ours, const std::function<void()>& theirs) {
  const auto timed = [](const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> our_rounds, their_rounds;
  const int rounds = quelby::bench::rounds(7);
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      our_rounds.push_back(timed(ours));
      their_rounds.push_back(timed(theirs));
    } else {
      their_rounds.push_back(timed(theirs));
      our_rounds.push_back(timed(ours));
    }
  }
  const auto n = static_cast<double>(frames);
  return {quelby::bench::median(our_rounds) / n, quelby::bench::median(their_rounds) / n};
}

// Two threads that only read: each picture split in two halves, one read by the calling thread
// and one by a thread kept waiting for it (spinning, so that no wake-up is counted but its start).
// What they take is less than any two-thread conversion of these pictures could take: the time to
// bring every byte of a picture from memory once, writing nothing.
class TwoThreadReader {
 public:
  TwoThreadReader() : thread_([this] { serve(); }) {}
  ~TwoThreadReader() {
    stop_.store(true);
    thread_.join();
  }
  TwoThreadReader(const TwoThreadReader&) = delete;
  TwoThreadReader& operator=(const TwoThreadReader&) = delete;

  void read(const std::vector<std::uint8_t>& picture) {
    const std::size_t half = picture.size() / 2 & ~std::size_t{63};
    job_begin_ = picture.data() + half;
    job_end_ = picture.data() + picture.size();
    posted_.fetch_add(1, std::memory_order_release);
    benchmark::DoNotOptimize(sum(picture.data(), picture.data() + half));
    while (done_.load(std::memory_order_acquire) != posted_.load(std::memory_order_relaxed)) {
    }
  }

 private:
  static std::uint64_t sum(const std::uint8_t* begin, const std::uint8_t* end) {
    const auto length = static_cast<std::size_t>(end - begin);
    std::uint64_t total = 0;
    for (std::size_t at = 0; at + 8 <= length; at += 8) {
      std::uint64_t word;
      std::memcpy(&word, begin + at, 8);
      total += word;
    }
    return total;
  }

  void serve() {
    std::uint64_t seen = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      if (posted_.load(std::memory_order_acquire) == seen) continue;
      ++seen;
      benchmark::DoNotOptimize(sum(job_begin_, job_end_));
      done_.store(seen, std::memory_order_release);
    }
  }

  const std::uint8_t* job_begin_ = nullptr;
  const std::uint8_t* job_end_ = nullptr;
  std::atomic<std::uint64_t> posted_{0};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The conversion alone, for the 1920 × 1080 → 1280 × 720 case and at equal size. The timed loop is
// the whole picture as the cast converts it (rows shared with the helper thread); after it, on the
// same pictures (scaled beforehand where the cast scales), the chosen row converter on one thread
// against libyuv's ARGBToNV12 on one thread ("vs_libyuv": libyuv's time over ours, at least 1 is
// the goal) and against the plain row converter ("vs_plain").
void BM_BgraToNv12(benchmark::State& state) {
  const auto largest_edge = static_cast<std::uint32_t>(state.range(0));
  const EncodeSize size = encode_size(width, height, largest_edge);
  const auto pictures = desktop_pictures();
  std::vector<std::uint8_t> scratch, nv12;
  std::size_t frame = 0;
  for (auto _ : state) {
    const auto& picture = pictures[frame++ % pictures.size()];
    bgra_to_nv12({picture, width, height, std::size_t{width} * 4}, size.width, size.height, scratch, nv12);
    benchmark::DoNotOptimize(nv12.data());
  }
  std::vector<std::vector<std::uint8_t>> contents;
  for (const auto& picture : pictures) {
    contents.emplace_back();
    scale_bgra_box({picture, width, height, std::size_t{width} * 4}, size.width, size.height, contents.back());
  }
  const std::size_t row = std::size_t{size.width} * 4;
  const std::size_t luma = std::size_t{size.width} * size.height;
  const auto convert_all = [&](Nv12RowConverter convert) {
    for (const auto& content : contents) {
      for (std::uint32_t r = 0; r < size.height / 2; ++r) {
        const std::uint8_t* top = content.data() + std::size_t{2 * r} * row;
        convert({top, top + row, size.width / 2, nv12.data() + std::size_t{2 * r} * size.width,
                 nv12.data() + std::size_t{2 * r + 1} * size.width, nv12.data() + luma + std::size_t{r} * size.width});
      }
      benchmark::DoNotOptimize(nv12.data());
    }
  };
  const auto libyuv_all = [&] {
    for (const auto& content : contents) {
      libyuv::ARGBToNV12(content.data(), static_cast<int>(row), nv12.data(), static_cast<int>(size.width),
                         nv12.data() + luma, static_cast<int>(size.width), static_cast<int>(size.width),
                         static_cast<int>(size.height));
      benchmark::DoNotOptimize(nv12.data());
    }
  };
  const Nv12RowConverter best = chosen_nv12_row_converter();
  const Comparison against_libyuv = compare_per_frame(contents.size(), [&] { convert_all(best); }, libyuv_all);
  const Comparison against_plain =
      compare_per_frame(contents.size(), [&] { convert_all(best); }, [&] { convert_all(convert_nv12_rows_plain); });
  // The whole conversion as timed above against two threads that only read the same pictures.
  // The reading thread lives only through its own rounds: spinning beside the conversion's
  // rounds, it would take a core from them.
  const Comparison against_reading = compare_per_frame(
      pictures.size(),
      [&] {
        for (const auto& picture : pictures) {
          bgra_to_nv12({picture, width, height, std::size_t{width} * 4}, size.width, size.height, scratch, nv12);
          benchmark::DoNotOptimize(nv12.data());
        }
      },
      [&] {
        TwoThreadReader reader;
        for (const auto& picture : pictures) reader.read(picture);
      });
  state.counters["two_thread_ms"] = against_reading.ours * 1e3;
  state.counters["read_floor_ms"] = against_reading.theirs * 1e3;
  state.counters["one_thread_ms"] = against_libyuv.ours * 1e3;
  state.counters["libyuv_ms"] = against_libyuv.theirs * 1e3;
  if (against_libyuv.ours > 0) state.counters["vs_libyuv"] = against_libyuv.theirs / against_libyuv.ours;
  if (against_plain.ours > 0) state.counters["vs_plain"] = against_plain.theirs / against_plain.ours;
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}
BENCHMARK(BM_BgraToNv12)->Arg(0)->Arg(1280)->Unit(benchmark::kMillisecond);

// The area-average scaler alone, from 2560 × 1440 and from 1920 × 1080 to 1280 × 720, on one thread;
// after the timed loop the same pictures through libyuv's ARGBScale with its box filter
// ("vs_libyuv": libyuv's time over ours).
void BM_ScaleBgraBox(benchmark::State& state) {
  const auto source_width = static_cast<std::uint32_t>(state.range(0));
  const auto source_height = static_cast<std::uint32_t>(state.range(1));
  constexpr std::uint32_t target_width = 1280, target_height = 720;
  const auto pictures = desktop_pictures(source_width, source_height);
  const std::size_t pitch = std::size_t{source_width} * 4;
  std::vector<std::uint8_t> scaled;
  std::size_t frame = 0;
  for (auto _ : state) {
    const auto& picture = pictures[frame++ % pictures.size()];
    scale_bgra_box({picture, source_width, source_height, pitch}, target_width, target_height, scaled);
    benchmark::DoNotOptimize(scaled.data());
  }
  const Comparison against_libyuv = compare_per_frame(
      pictures.size(),
      [&] {
        for (const auto& picture : pictures) {
          scale_bgra_box({picture, source_width, source_height, pitch}, target_width, target_height, scaled);
          benchmark::DoNotOptimize(scaled.data());
        }
      },
      [&] {
        for (const auto& picture : pictures) {
          libyuv::ARGBScale(picture.data(), static_cast<int>(pitch), static_cast<int>(source_width),
                            static_cast<int>(source_height), scaled.data(), static_cast<int>(target_width * 4),
                            static_cast<int>(target_width), static_cast<int>(target_height), libyuv::kFilterBox);
          benchmark::DoNotOptimize(scaled.data());
        }
      });
  state.counters["ours_ms"] = against_libyuv.ours * 1e3;
  state.counters["libyuv_ms"] = against_libyuv.theirs * 1e3;
  if (against_libyuv.ours > 0) state.counters["vs_libyuv"] = against_libyuv.theirs / against_libyuv.ours;
  state.SetLabel(std::to_string(source_width) + "x" + std::to_string(source_height) + "->1280x720");
}
BENCHMARK(BM_ScaleBgraBox)->Args({2560, 1440})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace bench_panestream
