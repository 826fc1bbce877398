#include "panestream-helper/pixels.hpp"

#include "panestream-helper/nv12_rows.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <thread>
#include <vector>
#include "testing/checked_signals.hpp"
#include "testing/test_fork.hpp"
#include "testing/threads_left.hpp"

namespace quelby::panestream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every test of this program that converts a large picture, here or through the encoder, starts the
// thread that shares its rows; left running, it is a thread of the process in every later test, and
// one that forks a child to run its own code fails there (testing/test_fork.hpp). So the thread is
// rested at each test's end, before the check of threads a test left looks (testing/threads_left.hpp),
// and the next large picture starts it.
[[maybe_unused]] const bool row_helper_rest_installed = [] {
  quelby::testing::ThreadsLeftCheck::rest_first(rest_row_helper_thread);
  return true;
}();

// A frame of one colour, with `padding` spare bytes at the end of each row.
struct PixelFrame {
  Bytes bytes;
  BgraFrame frame;
};

PixelFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                 std::uint8_t a = 255, std::size_t padding = 0) {
  PixelFrame f;
  const std::size_t pitch = std::size_t{w} * 4 + padding;
  f.bytes.assign(pitch * h, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.bytes.data() + y * pitch + x * 4;
      p[0] = b, p[1] = g, p[2] = r, p[3] = a;
    }
  }
  f.frame = {f.bytes, w, h, pitch};
  return f;
}

PixelFrame random_frame(std::mt19937& rng, std::uint32_t w, std::uint32_t h, std::size_t padding) {
  PixelFrame f;
  const std::size_t pitch = std::size_t{w} * 4 + padding;
  f.bytes.resize(pitch * h);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& v : f.bytes) v = static_cast<std::uint8_t>(byte(rng));
  f.frame = {f.bytes, w, h, pitch};
  return f;
}

// The scaler and converter written plainly, pixel by pixel, as the reference for the fast ones.
Bytes reference_scale(const BgraFrame& s, std::uint32_t tw, std::uint32_t th) {
  Bytes out(std::size_t{tw} * th * 4, 0);
  if (s.width == 0 || s.height == 0) return out;
  auto span = [](std::uint64_t i, std::uint64_t m, std::uint64_t n) {
    const std::uint64_t start = i * m / n;
    return std::pair{start, std::min(std::max(start + 1, (i + 1) * m / n), m)};
  };
  for (std::uint32_t y = 0; y < th; ++y) {
    const auto [y0, y1] = span(y, s.height, th);
    for (std::uint32_t x = 0; x < tw; ++x) {
      const auto [x0, x1] = span(x, s.width, tw);
      for (int c = 0; c < 4; ++c) {
        std::uint64_t sum = 0, count = 0;
        for (auto sy = y0; sy < y1; ++sy) {
          for (auto sx = x0; sx < x1; ++sx, ++count) sum += s.pixels[sy * s.row_pitch + sx * 4 + c];
        }
        out[(std::size_t{y} * tw + x) * 4 + c] = static_cast<std::uint8_t>((sum + count / 2) / count);
      }
    }
  }
  return out;
}

Bytes reference_nv12(const BgraFrame& s, std::uint32_t w, std::uint32_t h) {
  Bytes out(std::size_t{w} * h * 3 / 2, 128);
  std::fill(out.begin(), out.begin() + std::size_t{w} * h, 16);
  if (s.width == 0 || s.height == 0) return out;
  const auto place = fit_content(s.width, s.height, w, h);
  const Bytes scaled = reference_scale(s, place.width, place.height);
  for (std::uint32_t y = 0; y < place.height; y += 2) {
    for (std::uint32_t x = 0; x < place.width; x += 2) {
      int us = 0, vs = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const std::uint8_t* p = &scaled[((y + dy) * place.width + x + dx) * 4];
          const int b = p[0], g = p[1], r = p[2];
          out[(place.y + y + dy) * w + place.x + x + dx] = static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
          us += (112 * b - 26 * r - 86 * g + 128) >> 8;
          vs += (112 * r - 102 * g - 10 * b + 128) >> 8;
        }
      }
      const std::size_t chroma = std::size_t{w} * h + (place.y + y) / 2 * w + place.x + x;
      out[chroma] = static_cast<std::uint8_t>(((us + 2) >> 2) + 128);
      out[chroma + 1] = static_cast<std::uint8_t>(((vs + 2) >> 2) + 128);
    }
  }
  return out;
}

TEST(PixelsTest, EncodeSize) {
  struct Case {
    std::uint32_t w, h, edge;
    EncodeSize size;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 1280, {1280, 720}}, {1366, 768, 1280, {1280, 720}}, {1281, 721, 0, {1280, 720}},
      {3000, 10, 1280, {1280, 16}},    {0, 0, 1280, {16, 16}},          {17, 17, 0, {16, 16}},
      {18, 19, 0, {18, 18}},           {1080, 1920, 1280, {720, 1280}}, {1280, 720, 1280, {1280, 720}},
      {4294967295u, 2, 0, {4294967294u, 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_size(c.w, c.h, c.edge), c.size) << c.w << "x" << c.h << "/" << c.edge;
}

TEST(PixelsTest, BoxSpans) {
  using Spans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  EXPECT_EQ(box_spans(4, 2), (Spans{{0, 2}, {2, 4}}));
  EXPECT_EQ(box_spans(3, 2), (Spans{{0, 1}, {1, 3}}));
  EXPECT_EQ(box_spans(2, 4), (Spans{{0, 1}, {0, 1}, {1, 2}, {1, 2}}));
  EXPECT_EQ(box_spans(1, 3), (Spans{{0, 1}, {0, 1}, {0, 1}}));
  EXPECT_EQ(box_spans(5, 1), (Spans{{0, 5}}));
  EXPECT_TRUE(box_spans(5, 0).empty());
}

TEST(PixelsTest, ScaleEdgeCases) {
  Bytes out;
  const auto one = solid(1, 1, 10, 20, 30, 40);
  scale_bgra_box(one.frame, 4, 4, out);
  ASSERT_EQ(out.size(), 64u);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(Bytes(out.begin() + i * 4, out.begin() + i * 4 + 4), (Bytes{10, 20, 30, 40}));

  // 4 × 4 → 1 × 1: the rounded mean of all sixteen pixels (0..15 → 7.5 → 8).
  Bytes grid(64);
  for (int i = 0; i < 16; ++i) std::fill_n(grid.begin() + i * 4, 4, static_cast<std::uint8_t>(i));
  scale_bgra_box({grid, 4, 4, 16}, 1, 1, out);
  EXPECT_EQ(out, (Bytes{8, 8, 8, 8}));

  // Equal size copies the rows past their padding.
  const auto padded = solid(3, 2, 1, 2, 3, 4, 8);
  scale_bgra_box(padded.frame, 3, 2, out);
  EXPECT_EQ(out, reference_scale(padded.frame, 3, 2));
  EXPECT_EQ(out.size(), 24u);

  scale_bgra_box({{}, 0, 5, 0}, 2, 2, out);
  EXPECT_EQ(out, Bytes(16, 0));
}

// A source size and the size it is converted or scaled to.
struct Sizes {
  std::uint32_t sw, sh, tw, th;
};

TEST(PixelsTest, FastScalerAndConverterMatchThePlainOnes) {
  std::mt19937 rng(31);
  const std::vector<Sizes> sizes = {
      {1920, 1080, 1280, 720}, {1366, 768, 1280, 720}, {640, 480, 1280, 720}, {37, 23, 16, 16},
      {1000, 1000, 1280, 720}, {301, 17, 96, 64},      {3, 200, 32, 16},      {1280, 720, 1280, 720},
      {1000, 1000, 16, 16},  // boxes of more than 257 pixels take the general path
  };
  for (const auto& s : sizes) {
    const auto source = random_frame(rng, s.sw, s.sh, (s.sw % 3) * 4);
    Bytes scaled;
    scale_bgra_box(source.frame, s.tw, s.th, scaled);
    EXPECT_EQ(scaled, reference_scale(source.frame, s.tw, s.th)) << s.sw << "x" << s.sh << "->" << s.tw << "x" << s.th;
    Bytes scratch, nv12;
    bgra_to_nv12(source.frame, s.tw, s.th, scratch, nv12);
    EXPECT_EQ(nv12, reference_nv12(source.frame, s.tw, s.th)) << s.sw << "x" << s.sh << "->" << s.tw << "x" << s.th;
  }
}

// A picture converted as its rows arrive gives the bytes of one converted at once, and no step
// reads a row before it was given: the rows still to come hold other bytes until they are copied
// in, so a read too early would leave those bytes in the result. Scaled down and up, at the
// source's own size, with bars, the general scaler's boxes, pictures large enough to share their
// rows with the second thread; a row at a time, seven at a time and in the capture's four pieces.
TEST(PixelsTest, APictureConvertedAsItsRowsArriveIsThePictureConvertedAtOnce) {
  std::mt19937 rng(34);
  const std::vector<Sizes> cases = {
      {1920, 1080, 1280, 720}, {1920, 1080, 1920, 1080}, {640, 480, 1280, 720}, {301, 17, 96, 64},
      {37, 23, 16, 16},        {1000, 1000, 16, 16},     {3, 200, 32, 16},
  };
  std::uniform_int_distribution<int> byte(0, 255);
  for (const auto& c : cases) {
    const auto source = random_frame(rng, c.sw, c.sh, (c.sw % 3) * 4);
    Bytes scratch, whole;
    bgra_to_nv12(source.frame, c.tw, c.th, scratch, whole);
    for (const std::uint32_t step : {1u, 7u, (c.sh + 3) / 4}) {
      Bytes arriving(source.bytes.size());
      for (auto& v : arriving) v = static_cast<std::uint8_t>(byte(rng));
      const BgraFrame frame{arriving, c.sw, c.sh, source.frame.row_pitch};
      Bytes parts_scratch, parts(whole.size(), 0x5A);
      Nv12Conversion conversion(frame, c.tw, c.th, parts_scratch, parts);
      for (std::uint32_t ready = 0; ready < c.sh;) {
        const std::uint32_t next = std::min(c.sh, ready + step);
        std::memcpy(arriving.data() + ready * frame.row_pitch, source.bytes.data() + ready * frame.row_pitch,
                    (next - ready) * frame.row_pitch);
        conversion.rows_ready(next);
        ready = next;
      }
      EXPECT_EQ(parts, whole) << c.sw << "x" << c.sh << "->" << c.tw << "x" << c.th << ", " << step << " rows at a time";
    }
  }
}

// Large pictures share their rows with a second thread, one caller at a time: casts converting
// at the same moment each get their own picture's bytes, whether they had that thread or not.
TEST(PixelsTest, CastsConvertingAtOnceGetTheirOwnBytes) {
  std::mt19937 rng(33);
  struct Cast {
    PixelFrame source;
    std::uint32_t width, height;
    Bytes expected;
  };
  std::vector<Cast> casts;
  for (const auto& [sw, sh, tw, th] : std::vector<std::array<std::uint32_t, 4>>{
           {1280, 720, 1280, 720}, {1920, 1080, 1280, 720}, {640, 480, 960, 720}, {800, 600, 800, 600}}) {
    Cast cast{random_frame(rng, sw, sh, 8), tw, th, {}};
    cast.expected = reference_nv12(cast.source.frame, tw, th);
    casts.push_back(std::move(cast));
  }
  std::vector<int> mismatches(casts.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < casts.size(); ++i) {
    threads.emplace_back([&, i] {
      Bytes scratch, nv12;
      for (int round = 0; round < 20; ++round) {
        bgra_to_nv12(casts[i].source.frame, casts[i].width, casts[i].height, scratch, nv12);
        if (nv12 != casts[i].expected) ++mismatches[i];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(casts.size(), 0));
}

// A process forked from one whose conversions already had their helper thread has no such thread:
// its large pictures are converted on its own thread alone, not handed to one that is not there.
TEST(PixelsTest, AForkedChildConvertsLargePicturesWithoutTheParentsHelperThread) {
  std::mt19937 rng(34);
  const auto source = random_frame(rng, 1920, 1080, 0);
  const Bytes expected = reference_nv12(source.frame, 1280, 720);
  Bytes scratch, nv12;
  bgra_to_nv12(source.frame, 1280, 720, scratch, nv12);  // the parent's helper thread is running
  ASSERT_EQ(nv12, expected);
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code_beside_idle_threads);
  ASSERT_GE(child, 0);
  if (child == 0) {
    Bytes child_scratch, child_nv12;
    bgra_to_nv12(source.frame, 1280, 720, child_scratch, child_nv12);
    ::_exit(child_nv12 == expected ? 0 : 1);
  }
  // A child that waits for a thread it does not have never ends: it is given long enough on a busy
  // machine, then ended.
  int status = 0;
  pid_t done = 0;
  (void)quelby::testing::eventually([&] { return (done = ::waitpid(child, &status, WNOHANG)) != 0; });
  if (done == 0) {
    quelby::testing::signal_own_child(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the forked child did not finish its conversion";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the forked child's picture differs";
}

TEST(PixelsTest, BoxesOfMoreThan2To24PixelsAreAveragedExactly) {
  std::mt19937 rng(32);
  const auto source = random_frame(rng, 4097, 4096, 0);
  Bytes scaled;
  scale_bgra_box(source.frame, 1, 1, scaled);
  EXPECT_EQ(scaled, reference_scale(source.frame, 1, 1));
}

TEST(PixelsTest, FitAndBars) {
  EXPECT_EQ(fit_content(1000, 1000, 1280, 720), (ContentPlacement{720, 720, 280, 0}));
  EXPECT_EQ(fit_content(1920, 1080, 1280, 720), (ContentPlacement{1280, 720, 0, 0}));
  EXPECT_EQ(fit_content(3000, 10, 1280, 16), (ContentPlacement{1280, 4, 0, 6}));
  EXPECT_EQ(fit_content(1, 1000, 64, 64), (ContentPlacement{2, 64, 30, 0}));
  EXPECT_EQ(fit_content(1440, 1000, 1280, 720), (ContentPlacement{1036, 720, 122, 0}));

  const auto white = solid(1000, 1000, 255, 255, 255);
  Bytes scratch, nv12;
  bgra_to_nv12(white.frame, 1280, 720, scratch, nv12);
  ASSERT_EQ(nv12.size(), 1280u * 720 * 3 / 2);
  for (std::uint32_t y : {0u, 359u, 719u}) {
    EXPECT_EQ(nv12[y * 1280 + 0], 16);       // left bar
    EXPECT_EQ(nv12[y * 1280 + 279], 16);
    EXPECT_EQ(nv12[y * 1280 + 280], 235);    // content
    EXPECT_EQ(nv12[y * 1280 + 999], 235);
    EXPECT_EQ(nv12[y * 1280 + 1000], 16);    // right bar
  }
  const std::size_t chroma = 1280u * 720;
  EXPECT_TRUE(std::all_of(nv12.begin() + chroma, nv12.end(), [](std::uint8_t v) { return v == 128; }));

  const auto empty = BgraFrame{{}, 0, 100, 0};
  bgra_to_nv12(empty, 64, 32, scratch, nv12);
  ASSERT_EQ(nv12.size(), 64u * 32 * 3 / 2);
  EXPECT_TRUE(std::all_of(nv12.begin(), nv12.begin() + 64 * 32, [](std::uint8_t v) { return v == 16; }));
  EXPECT_TRUE(std::all_of(nv12.begin() + 64 * 32, nv12.end(), [](std::uint8_t v) { return v == 128; }));
}

TEST(PixelsTest, Colours) {
  struct Case {
    std::uint8_t r, g, b;
    std::uint8_t y, u, v;
  };
  const std::vector<Case> cases = {
      {255, 0, 0, 63, 102, 240},    {0, 0, 0, 16, 128, 128},   {255, 255, 255, 235, 128, 128},
      {128, 128, 128, 126, 128, 128}, {0, 255, 0, 172, 42, 26}, {0, 0, 255, 32, 240, 118},
  };
  for (const auto& c : cases) {
    const auto frame = solid(32, 32, c.b, c.g, c.r);
    Bytes scratch, nv12;
    bgra_to_nv12(frame.frame, 32, 32, scratch, nv12);
    EXPECT_EQ(nv12[0], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    EXPECT_EQ(nv12[32 * 32], c.u);
    EXPECT_EQ(nv12[32 * 32 + 1], c.v);
  }
}

TEST(PixelsTest, FramesThatDoNotHoldTheirRowsAreNotRead) {
  Bytes short_pixels(3 * 4 * 2 - 1, 200);
  const BgraFrame too_short{short_pixels, 3, 2, 12};
  const BgraFrame narrow_pitch{short_pixels, 3, 2, 8};
  Bytes fits(2 * 12 + 12, 200);  // a padded last row is not required
  EXPECT_TRUE(bgra_frame_fits({fits, 3, 3, 12}));
  EXPECT_TRUE(bgra_frame_fits({fits, 3, 2, 20}));
  EXPECT_TRUE(bgra_frame_fits({{}, 0, 0, 0}));
  EXPECT_FALSE(bgra_frame_fits({fits, 3, 3, 13}));
  EXPECT_FALSE(bgra_frame_fits({fits, 3, 0xFFFFFFFFu, std::size_t{1} << 62}));
  for (const auto& frame : {too_short, narrow_pitch}) {
    EXPECT_FALSE(bgra_frame_fits(frame));
    Bytes scaled, scratch, nv12;
    scale_bgra_box(frame, 2, 2, scaled);
    EXPECT_EQ(scaled, Bytes(16, 0));
    bgra_to_nv12(frame, 16, 16, scratch, nv12);
    EXPECT_TRUE(std::all_of(nv12.begin(), nv12.begin() + 256, [](std::uint8_t v) { return v == 16; }));
    EXPECT_EQ(bgra_to_rgba(frame, true), Bytes(24, 0));
  }
}

// The vector paths this processor runs, each with its row converter; the plain one first.
std::vector<std::pair<VectorPath, const char*>> paths_here() {
  std::vector<std::pair<VectorPath, const char*>> paths = {{VectorPath::plain, "plain"}};
#if defined(__x86_64__)
  paths.emplace_back(VectorPath::sse2, "sse2");
  if (best_vector_path() == VectorPath::avx2) paths.emplace_back(VectorPath::avx2, "avx2");
#endif
  return paths;
}

// Gives the pixel routines back their best path when a test ends, however it ends.
struct BestPathAfterwards {
  ~BestPathAfterwards() { limit_vector_path(VectorPath::avx2); }
};

// Each row converter against the plain one, on random rows and on rows made only of the values
// where rounding and the floor divisions turn (0, 1, 127, 128, 254, 255 …), for every width up to
// a few vector steps so that each tail length is met, and with the rows and the outputs starting at
// every byte offset of a vector.
TEST(PixelsTest, VectorRowConvertersGiveThePlainBytes) {
  std::mt19937 rng(54);
  const std::vector<std::uint8_t> edges = {0, 1, 2, 3, 126, 127, 128, 129, 252, 253, 254, 255};
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> edge(0, edges.size() - 1);
  constexpr std::size_t offsets = 32;
  for (std::uint32_t blocks = 1; blocks <= 70; ++blocks) {
    for (bool edge_values : {false, true}) {
      Bytes top(std::size_t{blocks} * 8 + offsets), bottom(top.size());
      for (auto* row : {&top, &bottom}) {
        for (auto& v : *row) v = static_cast<std::uint8_t>(edge_values ? edges[edge(rng)] : byte(rng));
      }
      auto run = [&](Nv12RowConverter convert, std::size_t in, std::size_t at) {
        Bytes out(std::size_t{blocks} * 6 + offsets, 0xAA);
        convert({top.data() + in, bottom.data() + in, blocks, out.data() + at, out.data() + at + 2 * blocks,
                 out.data() + at + 4 * blocks});
        return out;
      };
      for (std::size_t in = 0; in < offsets; ++in) {
        const std::size_t at = (in * 7 + blocks) % offsets;
        const Bytes expected = run(convert_nv12_rows_plain, in, at);
        for (const auto& [path, name] : paths_here()) {
          ASSERT_EQ(run(nv12_row_converter(path), in, at), expected)
              << name << ", " << blocks << " blocks, rows at +" << in << ", out at +" << at
              << (edge_values ? ", edge values" : "");
        }
      }
    }
  }
  // Every colour of a coarse cube with every alpha, through whole frames of each path.
  BestPathAfterwards restore;
  Bytes cube;
  for (int b : {0, 1, 127, 128, 254, 255})
    for (int g : {0, 1, 127, 128, 254, 255})
      for (int r : {0, 1, 127, 128, 254, 255})
        for (int a : {0, 255}) cube.insert(cube.end(), {std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), std::uint8_t(a)});
  const BgraFrame frame{cube, 48, 9, 48 * 4};
  for (const auto& [path, name] : paths_here()) {
    ASSERT_EQ(limit_vector_path(path), path);
    Bytes scratch, nv12;
    bgra_to_nv12(frame, 48, 8, scratch, nv12);
    EXPECT_EQ(nv12, reference_nv12(frame, 48, 8)) << name;
  }
}

// Every one of the 2^24 colours in the top row of a block, beside its complement in the bottom
// row, through each row converter against the plain one: the vector kernels' byte arithmetic holds
// for every input value, not only for the ones a random picture meets. The width is no whole
// number of vector steps, so the kernels' tails run too.
TEST(PixelsTest, EveryColourConvertsAsThePlainConverterDoesOnEveryPath) {
  constexpr std::uint32_t blocks = 4096 + 7;
  Bytes top(std::size_t{blocks} * 8), bottom(top.size());
  const auto run = [&](Nv12RowConverter convert) {
    Bytes out(std::size_t{blocks} * 6);
    convert({top.data(), bottom.data(), blocks, out.data(), out.data() + 2 * blocks, out.data() + 4 * blocks});
    return out;
  };
  const auto put = [](std::uint8_t* p, std::uint32_t colour) {
    p[0] = static_cast<std::uint8_t>(colour);
    p[1] = static_cast<std::uint8_t>(colour >> 8);
    p[2] = static_cast<std::uint8_t>(colour >> 16);
    p[3] = static_cast<std::uint8_t>(colour * 31);  // alpha weighs nothing, whatever it is
  };
  for (std::uint32_t first = 0; first < (1u << 24); first += blocks) {
    for (std::uint32_t c = 0; c < blocks; ++c) {
      const std::uint32_t colour = (first + c) & 0xFFFFFF;
      // The block's right-hand pixels are its left-hand ones with the channels turned round.
      const std::uint32_t turned = (colour >> 16 & 0xFF) | (colour & 0xFF00) | (colour & 0xFF) << 16;
      put(top.data() + std::size_t{c} * 8, colour);
      put(top.data() + std::size_t{c} * 8 + 4, turned);
      put(bottom.data() + std::size_t{c} * 8, colour ^ 0xFFFFFF);
      put(bottom.data() + std::size_t{c} * 8 + 4, turned ^ 0xFFFFFF);
    }
    const Bytes plain = run(convert_nv12_rows_plain);
    for (const auto& [path, name] : paths_here()) {
      if (path == VectorPath::plain) continue;
      ASSERT_EQ(run(nv12_row_converter(path)), plain) << name << ", colours from " << first;
    }
  }
}

// Whole pictures through each path, scaled and converted, against the pixel-by-pixel reference:
// odd sizes, rows longer than their pixels, and the picture starting at every byte offset of a
// vector (so that the rows start at many different ones). The outputs are reused, holding other
// bytes before each call.
TEST(PixelsTest, EveryVectorPathScalesAndConvertsAsThePlainOne) {
  BestPathAfterwards restore;
  std::mt19937 rng(58);
  struct Case {
    std::uint32_t sw, sh, tw, th;
    std::size_t padding;
    std::size_t offsets;  // the picture starts at each of 0 … offsets − 1 bytes into its buffer
  };
  const std::vector<Case> cases = {
      {2560, 1440, 1280, 720, 0, 1},  {1920, 1080, 1280, 720, 0, 1}, {1366, 768, 1280, 720, 12, 2},
      {37, 23, 29, 17, 4, 32},        {101, 77, 51, 39, 28, 32},     {33, 9, 17, 5, 8, 32},
      {64, 64, 64, 48, 60, 32},       {17, 5, 40, 11, 0, 32},        {300, 200, 161, 101, 36, 8},
      {15, 15, 9, 9, 4, 32},          {3, 200, 32, 16, 0, 4},        {1000, 1000, 16, 16, 0, 2},
      {34, 9, 17, 5, 4, 32},          {74, 21, 37, 11, 12, 32},      {64, 32, 32, 32, 0, 32},
      {81, 13, 60, 10, 1, 4},         {67, 11, 67, 11, 3, 4},        {20, 3, 200, 7, 0, 4},  // rows of odd pitch; enlarging
  };
  for (const auto& c : cases) {
    const std::size_t pitch = std::size_t{c.sw} * 4 + c.padding;
    Bytes buffer(pitch * c.sh + c.offsets);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& v : buffer) v = static_cast<std::uint8_t>(byte(rng));
    for (std::size_t offset = 0; offset < c.offsets; ++offset) {
      const BgraFrame frame{std::span(buffer).subspan(offset, pitch * c.sh), c.sw, c.sh, pitch};
      const Bytes scaled_reference = reference_scale(frame, c.tw, c.th);
      const Bytes nv12_reference = reference_nv12(frame, c.tw, c.th);
      for (const auto& [path, name] : paths_here()) {
        ASSERT_EQ(limit_vector_path(path), path);
        Bytes scaled(7, 0x5A), scratch(99, 0x33), nv12(c.tw * 3u, 0x77);
        scale_bgra_box(frame, c.tw, c.th, scaled);
        ASSERT_EQ(scaled, scaled_reference) << name << ": " << c.sw << "x" << c.sh << "->" << c.tw << "x" << c.th
                                            << " at +" << offset;
        bgra_to_nv12(frame, c.tw, c.th, scratch, nv12);
        ASSERT_EQ(nv12, nv12_reference) << name << ": " << c.sw << "x" << c.sh << "->" << c.tw << "x" << c.th
                                        << " at +" << offset;
      }
    }
  }
}

// On a processor without the vector paths the plain ones are taken: a path above the best one
// this processor runs is never taken, and the plain path can be asked for anywhere.
TEST(PixelsTest, ThePathTakenIsNeverAboveTheProcessorsBest) {
  BestPathAfterwards restore;
  EXPECT_EQ(limit_vector_path(VectorPath::plain), VectorPath::plain);
  EXPECT_EQ(vector_path(), VectorPath::plain);
  EXPECT_EQ(chosen_nv12_row_converter(), &convert_nv12_rows_plain);
  EXPECT_EQ(limit_vector_path(VectorPath::avx2), best_vector_path());
  EXPECT_EQ(vector_path(), best_vector_path());
  EXPECT_EQ(nv12_row_converter(VectorPath::avx2), nv12_row_converter(best_vector_path()));
#if defined(__x86_64__)
  EXPECT_NE(best_vector_path(), VectorPath::plain);  // every x86-64 processor has SSE2
  EXPECT_EQ(best_vector_path() == VectorPath::avx2, __builtin_cpu_supports("avx2") != 0);
#else
  EXPECT_EQ(best_vector_path(), VectorPath::plain);
#endif
}

// The plain converter is the formula the reference spells out pixel by pixel.
TEST(PixelsTest, PlainRowConverterIsTheFormula) {
  std::mt19937 rng(55);
  const auto source = random_frame(rng, 64, 2, 0);
  Bytes out(64 * 3, 0);
  convert_nv12_rows_plain({source.bytes.data(), source.bytes.data() + 256, 32, out.data(), out.data() + 64, out.data() + 128});
  const Bytes expected = reference_nv12(source.frame, 64, 2);
  EXPECT_EQ(out, expected);
}

// Frames of odd height keep the chroma rows past the last full one neutral.
TEST(PixelsTest, OddHeightsLeaveNoByteUnset) {
  std::mt19937 rng(56);
  const auto source = random_frame(rng, 40, 21, 4);
  for (std::uint32_t h : {17u, 21u}) {
    Bytes scratch, nv12(40 * 30, 0x5A);
    bgra_to_nv12(source.frame, 40, h, scratch, nv12);
    EXPECT_EQ(nv12, reference_nv12(source.frame, 40, h)) << h;
  }
}

// Frames narrower or lower than one 2 × 2 block hold no content: they come out black, and nothing
// is written or read past either buffer.
TEST(PixelsTest, FramesBelowOneBlockComeOutBlack) {
  std::mt19937 rng(57);
  const auto source = random_frame(rng, 6, 6, 0);
  for (const auto& [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 6}, {6, 1}, {1, 1}, {1, 2}, {3, 1}}) {
    Bytes scratch, nv12;
    bgra_to_nv12(source.frame, w, h, scratch, nv12);
    const std::size_t luma = std::size_t{w} * h;
    ASSERT_EQ(nv12.size(), luma * 3 / 2) << w << "x" << h;
    EXPECT_TRUE(std::all_of(nv12.begin(), nv12.begin() + static_cast<std::ptrdiff_t>(luma), [](auto v) { return v == 16; }))
        << w << "x" << h;
    EXPECT_TRUE(std::all_of(nv12.begin() + static_cast<std::ptrdiff_t>(luma), nv12.end(), [](auto v) { return v == 128; }))
        << w << "x" << h;
  }
}

TEST(PixelsTest, BgraToRgba) {
  const auto frame = solid(2, 2, 10, 20, 30, 40, 4);
  EXPECT_EQ(bgra_to_rgba(frame.frame, false), (Bytes{30, 20, 10, 40, 30, 20, 10, 40, 30, 20, 10, 40, 30, 20, 10, 40}));
  EXPECT_EQ(bgra_to_rgba(frame.frame, true), (Bytes{30, 20, 10, 255, 30, 20, 10, 255, 30, 20, 10, 255, 30, 20, 10, 255}));
  EXPECT_TRUE(bgra_to_rgba({{}, 0, 0, 0}, true).empty());
}

}  // namespace
}  // namespace quelby::panestream
