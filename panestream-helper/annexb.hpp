// H.264 Annex-B access units: splitting an encoder's output into NAL units, keeping the latest
// sequence and picture parameter sets, and rebuilding each unit with four-byte start codes and the
// parameter sets in front of an IDR picture that lacks its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quelby::panestream {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t nal_type_idr = 5;
inline constexpr std::uint8_t nal_type_sps = 7;
inline constexpr std::uint8_t nal_type_pps = 8;

inline std::uint8_t nal_type(std::span<const std::uint8_t> nal) { return nal[0] & 0x1F; }

// The NAL units of a byte string, in order, each a view into it (never empty).
std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> bytes);

struct ParameterSetStore {
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
};

// Keeps the last sequence and picture parameter set found in the bytes.
void remember_parameter_sets(ParameterSetStore& store, std::span<const std::uint8_t> bytes);

struct AccessUnit {
  Bytes bytes;
  bool idr = false;
};

// The access unit to send for one encoder output sample; updates the store first.
AccessUnit reframe_access_unit(ParameterSetStore& store, std::span<const std::uint8_t> sample);

}  // namespace quelby::panestream
