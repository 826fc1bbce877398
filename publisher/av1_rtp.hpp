// AV1 in RTP packets, as browsers send and take it: the OBUs of one temporal unit (without
// temporal delimiters and tile lists, their size fields dropped) aggregated into packets that
// each begin with the one-byte aggregation header; an OBU that does not fit is cut across packets.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quelby::publisher {

// The payloads (without RTP headers) of one temporal unit's packets, each at most `max_payload`
// bytes. Fails for a unit whose OBUs do not parse.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> av1_packetize(std::span<const std::uint8_t> temporal_unit,
                                                                                 std::size_t max_payload = 1180);

// Gathers the packets of temporal units back into OBU streams: each unit starts with a temporal
// delimiter and every OBU carries its size field again.
class Av1Depacketizer {
 public:
  // A unit growing past this is dropped.
  static constexpr std::size_t unit_limit = 16u << 20;
  // One packet's payload; `marker` ends the unit, a new timestamp starts another. Answers the
  // finished unit, when there is one; a unit with a lost or damaged packet is dropped whole.
  std::vector<std::vector<std::uint8_t>> push(std::span<const std::uint8_t> payload, std::uint32_t timestamp, bool marker,
                                              std::uint16_t sequence);

 private:
  std::vector<std::uint8_t> finish();
  std::vector<std::uint8_t> obus_;      // whole OBUs of the unit so far, with size fields
  std::vector<std::uint8_t> fragment_;  // an OBU element that continues in the next packet
  std::uint32_t timestamp_ = 0;
  std::uint16_t next_sequence_ = 0;
  bool started_ = false, broken_ = false;
};

}  // namespace quelby::publisher
