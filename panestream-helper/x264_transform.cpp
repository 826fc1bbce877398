#include "panestream-helper/x264_transform.hpp"
#include "platform/bounded_log.hpp"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <string>

extern "C" {
#include <x264.h>
}

namespace quelby::panestream {
namespace {

// The fastest presets leave out the 8×8 transform, which High profile is signalled for; it is
// switched back on below.
constexpr const char* speed_preset = "superfast";
constexpr int bt709 = 1;
// The largest picture edge H.264 levels describe.
constexpr std::uint32_t max_edge = 16384;

// x264's own diagnostics become single helper lines on standard error.
void log_to_stderr(void*, int level, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::cerr << "panestream-helper: x264 " << (level <= X264_LOG_ERROR ? "error" : "warning") << ": "
            << platform::outside_text(line) << '\n'
            << std::flush;
}

class X264Transform final : public H264Transform {
 public:
  X264Transform(x264_t* encoder, int width, int height) : encoder_(encoder), width_(width), height_(height) {}
  ~X264Transform() override { x264_encoder_close(encoder_); }

  std::optional<Bytes> creation_headers() override {
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_headers(encoder_, &nals, &count);
    if (size <= 0 || count <= 0) return std::nullopt;
    return Bytes(nals[0].p_payload, nals[0].p_payload + size);
  }

  bool has_settings() const override { return true; }

  std::expected<void, std::string> force_key_frame() override {
    force_key_ = true;
    return {};
  }

  std::expected<InputStatus, std::string> process_input(std::span<const std::uint8_t> nv12, std::int64_t time,
                                                        std::int64_t) override {
    // One picture at a time, as a transform that hands its output back before taking more.
    if (!pending_.empty()) return InputStatus::not_accepting;
    const std::size_t luma = static_cast<std::size_t>(width_) * height_;
    if (nv12.size() < luma * 3 / 2) return std::unexpected("the picture is smaller than the encode size");
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<std::uint8_t*>(nv12.data());
    in.img.plane[1] = const_cast<std::uint8_t*>(nv12.data()) + luma;
    in.img.i_stride[0] = width_;
    in.img.i_stride[1] = width_;
    in.i_pts = time;
    in.i_type = force_key_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
    force_key_ = false;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size < 0) return std::unexpected("encoding a picture failed");
    if (size > 0 && count > 0) {
      TransformOutput output;
      output.status = OutputStatus::sample;
      output.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
      output.time = out.i_pts;
      output.clean_point = out.b_keyframe != 0;
      pending_.push_back(std::move(output));
    }
    return InputStatus::accepted;
  }

  std::expected<TransformOutput, std::string> process_output() override {
    if (pending_.empty()) return TransformOutput{};
    TransformOutput output = std::move(pending_.front());
    pending_.pop_front();
    return output;
  }

  std::expected<void, std::string> use_first_available_output_type() override { return {}; }

 private:
  x264_t* encoder_;
  int width_;
  int height_;
  bool force_key_ = false;
  std::deque<TransformOutput> pending_;
};

}  // namespace

std::expected<std::unique_ptr<H264Transform>, std::string> open_x264_transform(const EncoderParams& params) {
  // x264 refuses these itself, but leaks on that path; encode sizes are always even and at least 16.
  if (params.width < 16 || params.height < 16 || params.width % 2 != 0 || params.height % 2 != 0 ||
      params.width > max_edge || params.height > max_edge) {
    return std::unexpected("the picture size " + std::to_string(params.width) + "x" + std::to_string(params.height) +
                           " cannot be encoded");
  }
  x264_param_t p;
  if (x264_param_default_preset(&p, speed_preset, "zerolatency") < 0) {
    return std::unexpected("the encoder preset is unknown");
  }
  const auto fps = static_cast<int>(effective_frame_rate(params.frame_rate));
  p.pf_log = log_to_stderr;
  p.i_log_level = X264_LOG_WARNING;
  p.i_threads = params.threads > 0 ? params.threads : X264_THREADS_AUTO;
  p.i_width = static_cast<int>(params.width);
  p.i_height = static_cast<int>(params.height);
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = static_cast<std::uint32_t>(fps);
  p.i_fps_den = 1;
  // Time stamps pass through in 100-ns units. Rate control counts frames at the nominal rate:
  // driven by time stamps it would hold every picture back until the next one arrives.
  p.b_vfr_input = 0;
  p.i_timebase_num = 1;
  p.i_timebase_den = static_cast<std::uint32_t>(media_ticks_per_second);
  // Key frames exactly every two seconds of frames, never at scene cuts.
  p.i_keyint_max = static_cast<int>(key_frame_interval(params.frame_rate));
  p.i_keyint_min = p.i_keyint_max;
  p.i_scenecut_threshold = 0;
  p.i_bframe = 0;
  // Constant bit rate: the buffer may never be filled faster than the mean rate.
  const int kbps = std::max(1, static_cast<int>(params.bit_rate / 1000));
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbps;
  p.rc.i_vbv_max_bitrate = kbps;
  p.rc.i_vbv_buffer_size = kbps;
  p.analyse.b_transform_8x8 = 1;
  p.vui.i_colorprim = bt709;
  p.vui.i_transfer = bt709;
  p.vui.i_colmatrix = bt709;
  p.vui.b_fullrange = 0;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;
  p.b_aud = 0;
  if (x264_param_apply_profile(&p, "high") < 0) {
    x264_param_cleanup(&p);
    return std::unexpected("High profile is refused");
  }
  // The encoder copies the settings; what the presets allocated in them is ours to free.
  x264_t* encoder = x264_encoder_open(&p);
  x264_param_cleanup(&p);
  if (encoder == nullptr) return std::unexpected("the encoder cannot be opened");
  return std::make_unique<X264Transform>(encoder, p.i_width, p.i_height);
}

std::expected<H264Encoder, std::string> create_h264_encoder(const EncoderParams& params) {
  auto transform = open_x264_transform(params);
  if (!transform) return std::unexpected("H.264 encoder: " + transform.error());
  return make_h264_encoder(std::move(*transform), params.frame_rate);
}

}  // namespace quelby::panestream
