#include "publisher/x11_encoder.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "publisher/recording_room_for_tests.hpp"

namespace quelby::publisher {
namespace {

using EncoderBytes = std::vector<std::uint8_t>;

// Hands out the bytes in reads of at most `step` bytes, then an optional error instead of the end.
ByteReader bytes_reader(EncoderBytes bytes, std::size_t step = 65536, std::string error = {}) {
  auto offset = std::make_shared<std::size_t>(0);
  auto data = std::make_shared<EncoderBytes>(std::move(bytes));
  return [=](std::uint8_t* into, std::size_t size) -> std::expected<std::size_t, std::string> {
    std::size_t n = std::min({size, step, data->size() - *offset});
    if (n == 0 && !error.empty()) return std::unexpected(error);
    std::memcpy(into, data->data() + *offset, n);
    *offset += n;
    return n;
  };
}

struct EncoderRecorder {
  std::shared_ptr<testing::RoomRecord> record = std::make_shared<testing::RoomRecord>();
  testing::RecordingTrack track{record, "TR_1", "h264"};
};

TEST(X11Encoder, ArgumentLists) {
  auto display = ffmpeg_h264_args(":5", 1280, 800, 30, 4000, false);
  ASSERT_EQ(display.size(), 37u);
  EXPECT_EQ(display[4], "-draw_mouse");
  EXPECT_EQ(display[5], "0");
  EXPECT_EQ(display[9], "1280x800");
  EXPECT_EQ(display[11], ":5");
  EXPECT_EQ(display[23], "4000k");
  EXPECT_EQ(display[33], "aud=1:keyint=30:min-keyint=30:scenecut=0:repeat-headers=1");
  EXPECT_EQ(display.back(), "-");

  auto raw = ffmpeg_h264_raw_args(640, 480, 25, 1000);
  ASSERT_EQ(raw.size(), 37u);
  EXPECT_EQ((std::vector<std::string>(raw.begin() + 2, raw.begin() + 12)),
            (std::vector<std::string>{"-f", "rawvideo", "-pixel_format", "bgra", "-video_size", "640x480",
                                      "-framerate", "25", "-i", "-"}));
  auto grab = ffmpeg_h264_args(":0", 640, 480, 25, 1000, true);
  EXPECT_EQ((std::vector<std::string>(raw.begin() + 12, raw.end())),
            (std::vector<std::string>(grab.begin() + 12, grab.end())));

  auto av1 = av1_encode_args(30, 2500);
  ASSERT_EQ(av1.size(), 19u);
  EXPECT_EQ(av1[5], "tune=0:keyint=30:lp=2:pred-struct=1");
  EXPECT_EQ(av1[9], "2500k");
  EXPECT_EQ(av1[11], "3750k");
  EXPECT_EQ(av1[13], "5000k");
  EXPECT_EQ(av1[15], "30");
  EXPECT_EQ(ffmpeg_av1_args(":1", 800, 600, 30, 2500, true).size(), 12u + 19u);
  EXPECT_EQ(ffmpeg_av1_args(":1", 800, 600, 30, 2500, true)[5], "1");
  EXPECT_EQ(ffmpeg_av1_raw_args(800, 600, 30, 2500)[7], "800x600");
}

TEST(X11Encoder, PumpCutsAtFourByteDelimitersOnly) {
  // Garbage, a unit holding a three-byte delimiter, a second unit, an unfinished third one.
  EncoderBytes input = {0xAA, 0xBB, 0, 0, 0, 1, 9, 'A', 0, 0, 1, 9, 'a', 0, 0, 0, 1, 9, 'B', 0, 0, 0, 1, 9, 'C'};
  for (std::size_t step : {1u, 3u, 65536u}) {
    EncoderRecorder r;
    int firsts = 0;
    ASSERT_TRUE(pump_annexb(bytes_reader(input, step), r.track, 33'000'000, [&] { ++firsts; }));
    ASSERT_EQ(r.record->samples.size(), 2u) << step;
    EXPECT_EQ(r.record->samples[0].bytes, (EncoderBytes{0, 0, 0, 1, 9, 'A', 0, 0, 1, 9, 'a'}));
    EXPECT_EQ(r.record->samples[1].bytes, (EncoderBytes{0, 0, 0, 1, 9, 'B'}));
    EXPECT_EQ(r.record->samples[0].duration_ns, 33'000'000);
    EXPECT_EQ(r.record->samples[1].rtp_timestamp - r.record->samples[0].rtp_timestamp, 2970u);
    EXPECT_EQ(firsts, 1);
  }
}

TEST(X11Encoder, PumpReturnsReadErrorsAndDropsAnEndlessUnit) {
  EncoderRecorder r;
  EXPECT_EQ(pump_annexb(bytes_reader({0, 0, 0, 1, 9, 1}, 65536, "boom"), r.track, 1).error(), "boom");

  EncoderBytes endless = {0, 0, 0, 1, 9};
  endless.resize(annexb_pending_limit + 200'000, 0x55);
  for (auto b : EncoderBytes{0, 0, 0, 1, 9, 'X', 0, 0, 0, 1, 9}) endless.push_back(b);
  EncoderRecorder big;
  ASSERT_TRUE(pump_annexb(bytes_reader(endless), big.track, 1));
  ASSERT_EQ(big.record->samples.size(), 1u);
  EXPECT_EQ(big.record->samples[0].bytes, (EncoderBytes{0, 0, 0, 1, 9, 'X'}));
}

EncoderBytes ivf(std::initializer_list<EncoderBytes> frames) {
  EncoderBytes out = {'D', 'K', 'I', 'F'};
  out.resize(32, 0);
  for (const auto& frame : frames) {
    auto n = static_cast<std::uint32_t>(frame.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.resize(out.size() + 8, 0);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

TEST(X11Encoder, IvfFrames) {
  std::vector<EncoderBytes> seen;
  auto collect = [&](std::span<const std::uint8_t> f) -> std::expected<void, std::string> {
    seen.emplace_back(f.begin(), f.end());
    return {};
  };
  ASSERT_TRUE(read_ivf_frames(bytes_reader(ivf({{1, 2}, {}, {3}}), 5), collect));
  EXPECT_EQ(seen, (std::vector<EncoderBytes>{{1, 2}, {3}}));

  seen.clear();
  ASSERT_TRUE(read_ivf_frames(bytes_reader(ivf({})), collect));
  EXPECT_TRUE(seen.empty());

  auto cut_header = ivf({{1}});
  cut_header.resize(32 + 6);
  EXPECT_TRUE(read_ivf_frames(bytes_reader(cut_header), collect));
  auto cut_frame = ivf({{1, 2, 3}});
  cut_frame.pop_back();
  EXPECT_EQ(read_ivf_frames(bytes_reader(cut_frame), collect).error(), "unexpected end of data");

  auto bad = ivf({});
  bad[0] = 'X';
  EXPECT_EQ(read_ivf_frames(bytes_reader(bad), collect).error(), "not an IVF stream (bad signature \"XKIF\")");

  EncoderBytes huge = ivf({});
  for (auto b : EncoderBytes{0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}) huge.push_back(b);
  EXPECT_NE(read_ivf_frames(bytes_reader(huge), collect).error().find("too large"), std::string::npos);

  EXPECT_EQ(read_ivf_frames(bytes_reader(ivf({{7}})),
                            [](std::span<const std::uint8_t>) -> std::expected<void, std::string> {
                              return std::unexpected(std::string("write failed"));
                            })
                .error(),
            "write failed");
}

}  // namespace
}  // namespace quelby::publisher
