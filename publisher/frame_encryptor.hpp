// Per-frame encryption of the published H.264 track in the room client's end-to-end encryption
// frame format: the slice header stays clear, the rest is AES-128-GCM under the current frame key,
// followed by the IV, its length and the key index, escaped against start-code emulation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "publisher/e2ee_crypto.hpp"

namespace quelby::publisher {

class ScreenFrameEncryptor {
 public:
  explicit ScreenFrameEncryptor(const e2ee::ScreenKeys& keys) : keys_(keys) {}
  // Receives every encrypted access unit (the direct viewers' copy of the track).
  std::function<void(std::span<const std::uint8_t>)> tap;
  // Draws each IV; empty: the system's random source.
  std::function<std::expected<void, std::string>(std::span<std::uint8_t>)> draw_iv;

  std::expected<std::vector<std::uint8_t>, std::string> encrypt_frame(std::span<const std::uint8_t> access_unit) const;

 private:
  const e2ee::ScreenKeys& keys_;
};

// The clear prefix's length: up to two bytes after the start code of the first slice unit; none
// when the unit holds no slice.
std::optional<size_t> clear_prefix_length(std::span<const std::uint8_t> access_unit);

// The picture parameter set an IDR slice names, read as a receiver reads it before decrypting
// (from at most 16 escaped bytes after the unit header); none for other units or when the field
// ends past them. A code whose value passes 32 bits reads as the largest value, not as what it
// would wrap to.
std::optional<std::uint32_t> idr_slice_pps_id(std::span<const std::uint8_t> nal);

}  // namespace quelby::publisher
