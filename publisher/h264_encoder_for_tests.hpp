// Real H.264 access units for tests, from x264.
#pragma once

#include <x264.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quelby::publisher::testing {

// Real H.264 access units (Annex-B), a key frame every ten pictures.
class Encoder {
 public:
  Encoder() {
    x264_param_t param;
    // The zerolatency tune turns off lookahead and B-frames, so each picture comes out of the call
    // that put it in.
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = 64;
    param.i_height = 64;
    param.i_csp = X264_CSP_I420;
    param.i_keyint_max = 10;
    // Repeats SPS and PPS at every key frame, so decoding can start at any of them.
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_threads = 1;
    x264_param_apply_profile(&param, "baseline");
    encoder_ = x264_encoder_open(&param);
    x264_picture_alloc(&picture_, X264_CSP_I420, 64, 64);
  }
  ~Encoder() {
    x264_picture_clean(&picture_);
    x264_encoder_close(encoder_);
  }
  std::vector<std::uint8_t> next() {
    for (int plane = 0; plane < 3; ++plane) {
      int size = plane == 0 ? 64 * 64 : 32 * 32;
      // Flat planes whose value changes with each picture and stays within 16 to 215: picture 30
      // gives 16 + 210 % 200 = 26.
      std::fill_n(picture_.img.plane[plane], size, static_cast<std::uint8_t>(16 + (count_ * 7) % 200));
    }
    picture_.i_pts = count_++;
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(encoder_, &nals, &nal_count, &picture_, &out);
    if (size <= 0) return {};
    // x264 lays the payloads of one call end to end, so size bytes from the first cover them all.
    // They are copied because the encoder reuses that memory.
    return {nals[0].p_payload, nals[0].p_payload + size};
  }

 private:
  x264_t* encoder_ = nullptr;
  x264_picture_t picture_;
  int count_ = 0;
};

}  // namespace quelby::publisher::testing
