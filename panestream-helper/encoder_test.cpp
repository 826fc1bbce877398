// The encoder contract over a scriptable transform: time stamps, key frames, the answers a
// transform may give while taking input and handing out output, and the `nal` lines written.
#include "panestream-helper/encoder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <deque>

#include "panestream-helper/output_reader_for_tests.hpp"
#include "testing/eventually.hpp"

namespace quelby::panestream {
namespace {

using nlohmann::json;

Bytes encoder_bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TransformOutput sample(Bytes data, std::optional<std::int64_t> time, bool clean_point = false) {
  return TransformOutput{OutputStatus::sample, std::move(data), time, clean_point};
}
TransformOutput status(OutputStatus s) { return TransformOutput{s, {}, std::nullopt, false}; }

// Line feeds inside a unit: a driver that read payloads as lines would lose its place.
const Bytes slice = encoder_bytes({0, 0, 0, 1, 0x41, 0x0A, 0x9A, 0x0A});
const Bytes idr = encoder_bytes({0, 0, 0, 1, 0x65, 0x88});

// Answers input and output from scripts; an empty script accepts input, and hands out one
// non-key slice per input (stamped with its input time) before asking for more.
class ScriptedTransform final : public H264Transform {
 public:
  struct Input {
    std::int64_t time;
    std::int64_t duration;
    bool forced;
  };

  std::deque<std::expected<InputStatus, std::string>> input_script;
  std::deque<std::expected<TransformOutput, std::string>> output_script;
  std::optional<Bytes> headers;
  bool settings = true;
  bool refuse_force = false;
  std::vector<Input> inputs;
  int output_type_changes = 0;

  std::optional<Bytes> creation_headers() override { return headers; }
  bool has_settings() const override { return settings; }
  std::expected<void, std::string> force_key_frame() override {
    if (refuse_force) return std::unexpected("refused for the test");
    force_next_ = true;
    return {};
  }
  std::expected<InputStatus, std::string> process_input(std::span<const std::uint8_t>, std::int64_t time,
                                                        std::int64_t duration) override {
    if (!input_script.empty()) {
      auto answer = input_script.front();
      input_script.pop_front();
      if (!answer || *answer == InputStatus::not_accepting) return answer;
    }
    inputs.push_back({time, duration, std::exchange(force_next_, false)});
    if (output_script.empty()) {
      output_script.push_back(sample(slice, time));
      output_script.push_back(status(OutputStatus::need_more_input));
    }
    return InputStatus::accepted;
  }
  std::expected<TransformOutput, std::string> process_output() override {
    if (output_script.empty()) return status(OutputStatus::need_more_input);
    auto answer = output_script.front();
    output_script.pop_front();
    return answer;
  }
  std::expected<void, std::string> use_first_available_output_type() override {
    ++output_type_changes;
    return {};
  }

 private:
  bool force_next_ = false;
};

// Collects what the encoder writes, through a pipe as a driver reads it.
class Emitter {
 public:
  Emitter() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    channel_ = std::make_unique<OutputChannel>(write_fd_);
    reader_ = std::make_unique<test::OutputReader>(read_fd_);
  }
  ~Emitter() {
    ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
  }
  OutputChannel& channel() { return *channel_; }
  std::vector<test::OutputMessage> lines() {
    ::close(std::exchange(write_fd_, -1));
    std::vector<test::OutputMessage> out;
    while (auto m = reader_->next(quelby::testing::eventually_limit)) out.push_back(std::move(*m));
    return out;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::unique_ptr<OutputChannel> channel_;
  std::unique_ptr<test::OutputReader> reader_;
};

struct Harness {
  ScriptedTransform* transform;
  H264Encoder encoder;
  EmitState state;
  Emitter out;

  explicit Harness(std::uint32_t fps = 30, std::function<void(ScriptedTransform&)> setup = {}) {
    auto owned = std::make_unique<ScriptedTransform>();
    transform = owned.get();
    if (setup) setup(*owned);
    encoder = make_h264_encoder(std::move(owned), fps);
    state.nv12.assign(16 * 16 * 3 / 2, 16);
  }
  std::expected<void, std::string> emit(std::int64_t time, bool key_request = false) {
    return encode_and_emit(state, encoder, time, key_request, out.channel());
  }
};

TEST(EncoderTest, FrameRateRules) {
  struct Case {
    std::uint32_t requested, effective, interval;
    std::int64_t duration;
  };
  for (const auto& c : std::vector<Case>{{0, 1, 2, 10'000'000}, {1, 1, 2, 10'000'000}, {30, 30, 60, 333'333},
                                         {60, 60, 120, 166'666}, {61, 60, 120, 166'666}, {1000, 60, 120, 166'666}}) {
    EXPECT_EQ(effective_frame_rate(c.requested), c.effective) << c.requested;
    EXPECT_EQ(key_frame_interval(c.requested), c.interval) << c.requested;
    EXPECT_EQ(frame_duration(c.requested), c.duration) << c.requested;
  }
}

TEST(EncoderTest, InputTimesRiseStrictlyAndTheFirstFrameIsForcedKey) {
  Harness h(25);
  for (std::int64_t t : {1000, 1000, 500, 5000}) ASSERT_TRUE(h.emit(t));
  ASSERT_TRUE(h.emit(6000, /*key_request=*/true));
  const auto& in = h.transform->inputs;
  ASSERT_EQ(in.size(), 5u);
  EXPECT_EQ(in[0].time, 1000);
  EXPECT_EQ(in[1].time, 1001);
  EXPECT_EQ(in[2].time, 1002);
  EXPECT_EQ(in[3].time, 5000);
  EXPECT_EQ(in[4].time, 6000);
  for (const auto& i : in) EXPECT_EQ(i.duration, 400'000);
  EXPECT_TRUE(in[0].forced);
  EXPECT_FALSE(in[1].forced);
  EXPECT_FALSE(in[3].forced);
  EXPECT_TRUE(in[4].forced);
}

TEST(EncoderTest, KeyFlagTimesAndDurations) {
  Harness h(30, [](ScriptedTransform& t) {
    t.output_script = {
        sample(slice, 1000, /*clean_point=*/true),   // clean point → key
        sample(idr, 2000),                           // IDR slice → key
        sample(slice, -50),                          // negative time → 0, last time kept
        sample(slice, 3000),                         // 100 µs after 2000
        sample(slice, std::nullopt),                 // no time → 0
        sample(slice, 3000 + 100'000'001),           // more than ten seconds later
        sample(slice, 3000 + 100'000'001 + 1000),
        status(OutputStatus::need_more_input),
    };
  });
  ASSERT_TRUE(h.emit(0));
  const auto lines = h.out.lines();
  ASSERT_EQ(lines.size(), 7u);
  struct Want {
    bool key;
    std::int64_t pts, duration;
  };
  const std::vector<Want> want = {{true, 100'000, 0},          {true, 200'000, 100'000},
                                  {false, 0, 0},               {false, 300'000, 100'000},
                                  {false, 0, 0},               {false, 10'000'300'100, 0},
                                  {false, 10'000'400'100, 100'000}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& v = lines[i].value;
    EXPECT_EQ(v["type"], "nal");
    EXPECT_EQ(v["key"], want[i].key) << i;
    EXPECT_EQ(v["pts_ns"], want[i].pts) << i;
    EXPECT_EQ(v["duration_ns"], want[i].duration) << i;
    EXPECT_EQ(v["len"], lines[i].payload.size());
  }
  EXPECT_EQ(lines[0].line, R"({"duration_ns":0,"key":true,"len":8,"pts_ns":100000,"type":"nal"})");
  EXPECT_EQ(lines[0].payload, slice);
}

TEST(EncoderTest, CreationHeadersGoInFrontOfABareIdrPicture) {
  Harness h(30, [](ScriptedTransform& t) {
    t.headers = encoder_bytes({0, 0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x68, 0xEE, 0, 0, 1, 0x06, 0x05});
    t.output_script = {sample(idr, 10), status(OutputStatus::need_more_input)};
  });
  ASSERT_TRUE(h.emit(10));
  const auto lines = h.out.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].payload, encoder_bytes({0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1, 0x65, 0x88}));
  EXPECT_TRUE(lines[0].value["key"].get<bool>());
}

TEST(EncoderTest, NotAcceptingOnceDrainsAndRetries) {
  Harness h(30, [](ScriptedTransform& t) {
    t.input_script = {InputStatus::not_accepting};
    t.output_script = {sample(slice, 7), status(OutputStatus::need_more_input)};
  });
  ASSERT_TRUE(h.emit(20));
  const auto lines = h.out.lines();
  ASSERT_EQ(lines.size(), 2u);  // the drained unit, then the one for this frame
  EXPECT_EQ(lines[0].value["pts_ns"], 700);
  EXPECT_EQ(lines[1].value["pts_ns"], 2000);
}

TEST(EncoderTest, FailuresWriteNothing) {
  const std::vector<std::function<void(ScriptedTransform&)>> setups = {
      // Not accepting twice in a row: the units drained in between are dropped too.
      [](ScriptedTransform& t) {
        t.input_script = {InputStatus::not_accepting, InputStatus::not_accepting};
        t.output_script = {sample(slice, 7), status(OutputStatus::need_more_input)};
      },
      [](ScriptedTransform& t) { t.input_script = {std::unexpected("input refused")}; },
      [](ScriptedTransform& t) {
        t.output_script = {sample(slice, 7), std::unexpected("output refused")};
      },
  };
  for (const auto& setup : setups) {
    Harness h(30, setup);
    EXPECT_FALSE(h.emit(0));
    EXPECT_TRUE(h.state.encoded_once);
    EXPECT_TRUE(h.out.lines().empty());
  }
}

TEST(EncoderTest, StreamChangeKeepsEncoding) {
  Harness h(30, [](ScriptedTransform& t) {
    t.output_script = {status(OutputStatus::stream_change), status(OutputStatus::no_sample), sample(slice, 5),
                       status(OutputStatus::need_more_input)};
  });
  ASSERT_TRUE(h.emit(5));
  ASSERT_TRUE(h.emit(6));
  EXPECT_EQ(h.transform->output_type_changes, 1);
  EXPECT_EQ(h.out.lines().size(), 2u);
}

TEST(EncoderTest, OutputWithoutStartCodesIsAnEmptyUnit) {
  Harness h(30, [](ScriptedTransform& t) {
    t.output_script = {sample(encoder_bytes({0x65, 0x88, 0x01}), 5), sample({}, 6), sample(slice, 7),
                       status(OutputStatus::need_more_input)};
  });
  ASSERT_TRUE(h.emit(5));
  const auto lines = h.out.lines();
  ASSERT_EQ(lines.size(), 2u);  // an empty sample is skipped
  EXPECT_EQ(lines[0].line, R"({"duration_ns":0,"key":false,"len":0,"pts_ns":500,"type":"nal"})");
  EXPECT_TRUE(lines[0].payload.empty());
  EXPECT_EQ(lines[1].payload, slice);  // the next line follows at once
}

TEST(EncoderTest, KeyFrameIsNotForcedWithoutSettingsOrWhenRefused) {
  for (auto setup : {std::function<void(ScriptedTransform&)>([](ScriptedTransform& t) { t.settings = false; }),
                     std::function<void(ScriptedTransform&)>([](ScriptedTransform& t) { t.refuse_force = true; })}) {
    Harness h(30, setup);
    ASSERT_TRUE(h.emit(5));  // the frame is still encoded
    EXPECT_FALSE(h.transform->inputs.at(0).forced);
    EXPECT_EQ(h.out.lines().size(), 1u);
  }
}

TEST(EncoderTest, EndlessOutputIsAFailure) {
  Harness h(30, [](ScriptedTransform& t) {
    for (int i = 0; i < 5000; ++i) t.output_script.push_back(status(OutputStatus::no_sample));
  });
  EXPECT_FALSE(h.emit(5));
}

}  // namespace
}  // namespace quelby::panestream
