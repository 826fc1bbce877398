// The H.264 encoder of a cast. The encoding transform follows one contract (settings at creation,
// one NV12 picture in, access units out, answering "need more input", "not accepting" and
// "stream change", forced key frames), so the frame feeding, the draining and the writing of
// `nal` lines are written once over it; x264 is the transform the helper uses.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "panestream-helper/annexb.hpp"
#include "panestream-helper/output.hpp"

namespace quelby::panestream {

// Media time inside the helper is counted in 100-nanosecond units.
inline constexpr std::int64_t media_ticks_per_second = 10'000'000;

struct EncoderParams {
  std::uint32_t width = 0;   // even, at least 16
  std::uint32_t height = 0;  // even, at least 16
  std::uint32_t frame_rate = 30;
  std::uint32_t bit_rate = 4'000'000;
  // Encoder threads; 0 lets the encoder choose.
  int threads = 0;
};

// 1 for 0, else at most 60.
std::uint32_t effective_frame_rate(std::uint32_t requested);
// A key frame every two seconds of frames.
std::uint32_t key_frame_interval(std::uint32_t requested_frame_rate);
// 100-ns units per frame at the effective rate.
std::int64_t frame_duration(std::uint32_t requested_frame_rate);

enum class InputStatus { accepted, not_accepting };

enum class OutputStatus { sample, no_sample, need_more_input, stream_change };

struct TransformOutput {
  OutputStatus status = OutputStatus::need_more_input;
  Bytes bytes;                        // the sample's bytes, for `sample`
  std::optional<std::int64_t> time;   // 100-ns units
  bool clean_point = false;
};

class H264Transform {
 public:
  virtual ~H264Transform() = default;
  // The parameter sets the transform announces at creation (Annex-B bytes), if any.
  virtual std::optional<Bytes> creation_headers() = 0;
  // False when the transform takes no settings after creation; key frames are then not forced.
  virtual bool has_settings() const = 0;
  // Makes the next picture a key frame; a refusal is reported and the picture encoded as it comes.
  virtual std::expected<void, std::string> force_key_frame() = 0;
  virtual std::expected<InputStatus, std::string> process_input(std::span<const std::uint8_t> nv12,
                                                                std::int64_t time, std::int64_t duration) = 0;
  virtual std::expected<TransformOutput, std::string> process_output() = 0;
  // After a stream change: continue with the first output type the transform offers.
  virtual std::expected<void, std::string> use_first_available_output_type() = 0;
};

struct H264Encoder {
  ParameterSetStore parameter_sets;
  std::unique_ptr<H264Transform> transform;
  std::int64_t frame_duration = 0;
};

// An encoder over a given transform; its creation headers fill the parameter-set store.
H264Encoder make_h264_encoder(std::unique_ptr<H264Transform> transform, std::uint32_t requested_frame_rate);

// The x264 encoder for a cast; failures read "H.264 encoder: <cause>".
std::expected<H264Encoder, std::string> create_h264_encoder(const EncoderParams& params);

struct EncodedUnit {
  Bytes bytes;            // Annex-B, four-byte start codes
  std::int64_t time = 0;  // 100-ns units
  bool key = false;
};

// Feeds one NV12 picture and collects what the transform releases for it.
std::expected<std::vector<EncodedUnit>, std::string> encode_frame(H264Encoder& encoder,
                                                                  std::span<const std::uint8_t> nv12,
                                                                  std::int64_t time, bool force_key);
std::expected<std::vector<EncodedUnit>, std::string> drain_encoder_output(H264Encoder& encoder);

// Per capture thread: time bookkeeping and the reusable picture buffers. `nv12` holds the picture
// handed to the encoder last; `scratch` is the scaler's buffer for `bgra_to_nv12`.
struct EmitState {
  std::optional<std::int64_t> last_input_time;
  std::optional<std::int64_t> last_emitted_ns;
  bool encoded_once = false;
  Bytes nv12;
  Bytes scratch;
};

// Encodes the picture in `state.nv12` and writes one `nal` line with its bytes per access unit.
// An encoder failure writes nothing and is handed back.
std::expected<void, std::string> encode_and_emit(EmitState& state, H264Encoder& encoder, std::int64_t input_time,
                                                 bool key_request, OutputChannel& out = standard_output());

}  // namespace quelby::panestream
