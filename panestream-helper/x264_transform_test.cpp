// Synthetic desktop pictures through the whole encode path (conversion, x264, re-framing, `nal`
// lines), checked by decoding the joined units with Debian's ffprobe and ffmpeg.
#include "panestream-helper/helper_program_for_tests.hpp"
#include "panestream-helper/x264_transform.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "panestream-helper/output_reader_for_tests.hpp"
#include "panestream-helper/pixels.hpp"
#include "platform/process.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/eventually.hpp"

namespace quelby::panestream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 800 must stay a multiple of bar_count: each bar is then 100 pixels wide and x / 100 ends at 7
// for x = 799. A width of 801 would index past the last colour.
constexpr std::uint32_t source_w = 800, source_h = 600;
constexpr std::uint32_t bar_count = 8;
// White, yellow, cyan, green, magenta, red, blue, black as red, green, blue.
constexpr std::uint8_t bar_rgb[bar_count][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                                {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

// Colour bars over the top two thirds, a white box moving over dark grey below.
std::vector<std::uint8_t> desktop_picture(int frame) {
  std::vector<std::uint8_t> px(std::size_t{source_w} * source_h * 4);
  // The box moves 9 pixels a frame, and the modulus of 760 keeps its 40 pixels inside the row.
  // Frame 79 puts it at 711, so it does not wrap within 80 frames.
  const std::uint32_t box_x = (static_cast<std::uint32_t>(frame) * 9) % (source_w - 40);
  for (std::uint32_t y = 0; y < source_h; ++y) {
    for (std::uint32_t x = 0; x < source_w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * source_w + x) * 4;
      std::uint8_t r, g, b;
      if (y < 400) {
        const auto* c = bar_rgb[x / (source_w / bar_count)];
        r = c[0], g = c[1], b = c[2];
      } else if (y >= 480 && y < 520 && x >= box_x && x < box_x + 40) {
        r = g = b = 255;
      } else {
        r = g = b = 64;
      }
      // Bytes go in blue, green, red, alpha order, as bgra_to_nv12 takes them, while bar_rgb holds
      // red first.
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  }
  return px;
}

TEST(X264TransformTest, EncodedCastDecodesAsHighProfileWithTheRightColours) {
  if (!fs::exists("/usr/bin/ffprobe") || !fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path dir = testing::make_temp_dir("panestream-x264");
  // A failed ASSERT returns from the test at once, so the folder is removed by a destructor. The
  // error_code overload keeps a failed removal from throwing there.
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_dir{dir};
  const fs::path lines_path = dir / "lines";
  const fs::path stream_path = dir / "cast.h264";

  const EncodeSize size = encode_size(source_w, source_h, 640);
  ASSERT_EQ(size, (EncodeSize{640, 480}));
  constexpr std::uint32_t fps = 30;
  constexpr int frames = 80;
  // The forced key frame restarts the two-second count: the next one falls at 5 + 60 = 65 instead
  // of 60. 80 frames reach that one and stop short of 125.
  constexpr int forced_frame = 5;
  auto encoder = create_h264_encoder({size.width, size.height, fps, 6'000'000, 2});
  ASSERT_TRUE(encoder) << encoder.error();
  EXPECT_TRUE(encoder->parameter_sets.sps && encoder->parameter_sets.pps);
  {
    const int fd = ::open(lines_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    OutputChannel out(fd);
    // One state serves the whole cast, so its scratch and NV12 buffers carry over from picture to
    // picture.
    EmitState state;
    for (int i = 0; i < frames; ++i) {
      const auto picture = desktop_picture(i);
      bgra_to_nv12({picture, source_w, source_h, std::size_t{source_w} * 4}, size.width, size.height, state.scratch,
                   state.nv12);
      ASSERT_TRUE(encode_and_emit(state, *encoder, i * frame_duration(fps), i == forced_frame, out));
    }
    ::close(fd);
  }

  const int fd = ::open(lines_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  test::OutputReader reader(fd);
  std::ofstream stream(stream_path, std::ios::binary);
  std::set<int> keys;
  int units = 0;
  while (auto message = reader.next(quelby::testing::eventually_limit)) {
    ASSERT_EQ(message->value["type"], "nal");
    ASSERT_EQ(message->value["len"].get<std::size_t>(), message->payload.size());
    // Zero latency without B-frames gives one unit per picture, in order, so the running count is
    // also the frame's index. Times are in 100-ns units, hence the factor 100 to nanoseconds.
    EXPECT_EQ(message->value["pts_ns"].get<std::int64_t>(), units * frame_duration(fps) * 100);
    if (message->value["key"].get<bool>()) {
      // Every key unit, the first included, opens with its sequence parameter set.
      keys.insert(units);
      // Checked first because the comparison below reads five bytes from the start of the payload.
      ASSERT_GE(message->payload.size(), 5u);
      EXPECT_EQ(std::vector<std::uint8_t>(message->payload.begin(), message->payload.begin() + 5),
                (std::vector<std::uint8_t>{0, 0, 0, 1, 0x67}))
          << "unit " << units;
    }
    stream.write(reinterpret_cast<const char*>(message->payload.data()),
                 static_cast<std::streamsize>(message->payload.size()));
    ++units;
  }
  ::close(fd);
  // Closing flushes the buffered tail; ffprobe and ffmpeg open the file by its path and would
  // otherwise miss the last units.
  stream.close();
  EXPECT_EQ(units, frames);
  // The first frame, the requested one, and two seconds of frames after it.
  EXPECT_EQ(keys, (std::set<int>{0, forced_frame, forced_frame + 2 * static_cast<int>(fps)}));

  // A raw H.264 stream carries no frame count, so -count_frames makes ffprobe decode it all. It
  // reports that count as a string, unlike width and height.
  auto probe = run_tool("/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                             "stream=codec_name,profile,width,height,nb_read_frames,color_range,color_space",
                                             "-of", "json", stream_path.string()});
  ASSERT_TRUE(probe);
  const auto info = nlohmann::json::parse(*probe)["streams"][0];
  EXPECT_EQ(info["codec_name"], "h264");
  EXPECT_EQ(info["profile"], "High");
  EXPECT_EQ(info["width"], 640);
  EXPECT_EQ(info["height"], 480);
  EXPECT_EQ(info["nb_read_frames"], std::to_string(frames));
  EXPECT_EQ(info["color_range"], "tv");
  EXPECT_EQ(info["color_space"], "bt709");

  auto decoded = run_tool("/usr/bin/ffmpeg", {"-v", "error", "-i", stream_path.string(), "-frames:v", "1", "-f",
                                              "rawvideo", "-pix_fmt", "yuv420p", "-"});
  ASSERT_TRUE(decoded);
  // Guards the plane pointers below: 307200 luma bytes, then 76800 each for U and V, 460800 in
  // all.
  ASSERT_EQ(decoded->size(), 640u * 480 * 3 / 2);
  const auto* y_plane = reinterpret_cast<const std::uint8_t*>(decoded->data());
  const auto* u_plane = y_plane + 640 * 480;
  const auto* v_plane = u_plane + 320 * 240;
  for (std::uint32_t bar = 0; bar < bar_count; ++bar) {
    // The value the conversion gives this colour, then what the decoder shows mid-bar.
    const std::uint8_t bgra[4] = {bar_rgb[bar][2], bar_rgb[bar][1], bar_rgb[bar][0], 255};
    std::vector<std::uint8_t> flat;
    for (int i = 0; i < 16 * 16; ++i) flat.insert(flat.end(), bgra, bgra + 4);
    std::vector<std::uint8_t> scratch, nv12;
    // The expected values come from the same conversion, so this loop checks what encoding and
    // decoding preserve, not the conversion's own matrix. In a 16x16 NV12 picture 256 luma bytes
    // come first, then interleaved chroma: U at 256, V at 257.
    bgra_to_nv12({flat, 16, 16, 64}, 16, 16, scratch, nv12);
    // Scaling from 800 to 640 makes each bar 80 pixels wide, so bar 3 is sampled at x = 280, away
    // from the blurred edges. Row 150 lies well inside the bars, which end at row 320 after
    // scaling.
    const std::uint32_t x = bar * 80 + 40, y = 150;
    EXPECT_NEAR(y_plane[y * 640 + x], nv12[0], 2) << "bar " << bar;
    EXPECT_NEAR(u_plane[(y / 2) * 320 + x / 2], nv12[256], 2) << "bar " << bar;
    EXPECT_NEAR(v_plane[(y / 2) * 320 + x / 2], nv12[257], 2) << "bar " << bar;
  }
}

// A rate of 0 must still open an encoder, and the duration it reports must agree with
// frame_duration for the same raw rate. 16x16 is the smallest size open_x264_transform accepts.
TEST(X264TransformTest, SmallestAndLargestFrameRates) {
  for (std::uint32_t fps : {0u, 1000u}) {
    auto encoder = create_h264_encoder({16, 16, fps, 100'000, 1});
    ASSERT_TRUE(encoder) << encoder.error();
    EXPECT_EQ(encoder->frame_duration, frame_duration(fps));
  }
}

TEST(X264TransformTest, UnusableSizesAreEncoderFailures) {
  // Each pair fails a different way: zero, an odd width, an even height below 16, and an even
  // width above 16384.
  for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {17, 16}, {16, 14}, {20000, 16}}) {
    auto encoder = create_h264_encoder({w, h, 30, 1'000'000, 1});
    ASSERT_FALSE(encoder);
    // The prefix is added by create_h264_encoder; the rest is open_x264_transform's own message,
    // returned before x264 is called.
    EXPECT_EQ(encoder.error(), "H.264 encoder: the picture size " + std::to_string(w) + "x" + std::to_string(h) +
                                   " cannot be encoded");
  }
}

}  // namespace
}  // namespace quelby::panestream
