// The x264 encoding transform: NV12 in, zero latency, no B-frames, constant bit rate, a key frame
// exactly every 2 × fps frames, High profile, BT.709 limited range, Annex-B with the parameter
// sets on every IDR picture, media time in 100-ns units.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "panestream-helper/encoder.hpp"

namespace quelby::panestream {

std::expected<std::unique_ptr<H264Transform>, std::string> open_x264_transform(const EncoderParams& params);

}  // namespace quelby::panestream
