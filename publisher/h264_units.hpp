// H.264 access units as the encrypted screen sends them: delimiters and filler dropped, every
// unit after a four-byte start code, and each sequence parameter set rewritten so that its video
// usability information declares that frames are never reordered.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quelby::publisher {

using ByteVector = std::vector<std::uint8_t>;

ByteVector normalize_h264(std::span<const std::uint8_t> access_unit);
// The unit with its VUI rewritten, or the unit unchanged when it is no SPS, cannot be parsed or
// already declares no reordering.
ByteVector rewrite_sps_vui(std::span<const std::uint8_t> nal);

// Inserts 03 before any byte 00..03 that follows two zero bytes.
ByteVector add_emulation_prevention(std::span<const std::uint8_t> bytes);

// The same escaping over bytes that arrive in pieces, appended to `out`.
class EmulationPrevention {
 public:
  void append(std::span<const std::uint8_t> bytes, ByteVector& out);

 private:
  int zeros_ = 0;
};

}  // namespace quelby::publisher
