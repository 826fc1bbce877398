/*
 * Splits an AV1 temporal unit into RTP payloads of bounded size, and gathers such payloads back
 * into units. av1_packetize first strips the OBUs of their size fields, then packs them, cutting
 * an OBU across packets when it does not fit. Av1Depacketizer does the reverse over successive
 * calls, keeping the half-built unit and the unfinished OBU between them. It expects packets in
 * sequence order and hands a unit out at the marker, or nothing once the unit is marked broken.
 */
#include "publisher/av1_rtp.hpp"

#include <optional>

namespace quelby::publisher {
namespace {

constexpr int obu_sequence_header = 1;
constexpr int obu_temporal_delimiter = 2;
constexpr int obu_tile_list = 8;
constexpr int obu_padding = 15;
constexpr std::uint8_t obu_has_size = 0x02;
constexpr std::uint8_t obu_has_extension = 0x04;

// Aggregation header bits.
constexpr std::uint8_t agg_continues_previous = 0x80;  // Z
constexpr std::uint8_t agg_continues_next = 0x40;      // Y
constexpr std::uint8_t agg_new_sequence = 0x08;        // N

std::size_t leb128_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Low 7 bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02. Zero still
// writes one byte, as leb128_size counts it; the packing arithmetic needs the two to agree.
void put_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

// A leb128 value of at most 8 bytes at `pos`; moves `pos` past it.
std::optional<std::uint64_t> read_leb128(std::span<const std::uint8_t> in, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= in.size()) return std::nullopt;
    std::uint8_t byte = in[pos++];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  // The eighth byte still asked for another. Stopping there keeps the largest shift at 49, so no
  // bits fall off the 64-bit value.
  return std::nullopt;
}

int obu_type(std::uint8_t header) { return (header >> 3) & 0x0f; }

}  // namespace

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> av1_packetize(std::span<const std::uint8_t> unit,
                                                                                 std::size_t max_payload) {
  // Eight leaves 7 bytes after the aggregation header, so a fresh packet has room for a length and
  // some data and the packing loop always advances.
  if (max_payload < 8) return std::unexpected("av1: packets this small cannot carry OBUs");
  // The OBUs that travel, each as header (size flag cleared) + payload.
  std::vector<std::vector<std::uint8_t>> elements;
  bool new_sequence = false;
  for (std::size_t pos = 0; pos < unit.size();) {
    std::uint8_t header = unit[pos];
    if ((header & 0x80) != 0) return std::unexpected("av1: an OBU header has its forbidden bit set");
    std::size_t header_size = (header & obu_has_extension) != 0 ? 2 : 1;
    if (pos + header_size > unit.size()) return std::unexpected("av1: an OBU header is cut short");
    std::size_t at = pos + header_size;
    // Without a size field the OBU runs to the end of the unit. With one, read_leb128 moves `at`
    // past it, so `at` is the payload's start either way.
    std::uint64_t size = unit.size() - at;
    if ((header & obu_has_size) != 0) {
      auto declared = read_leb128(unit, at);
      if (!declared || *declared > unit.size() - at) return std::unexpected("av1: an OBU is longer than its unit");
      size = *declared;
    }
    int type = obu_type(header);
    if (type != obu_temporal_delimiter && type != obu_tile_list && type != obu_padding) {
      std::vector<std::uint8_t> element;
      element.reserve(header_size + size);
      element.push_back(static_cast<std::uint8_t>(header & ~obu_has_size));
      if (header_size == 2) element.push_back(unit[pos + 1]);
      element.insert(element.end(), unit.begin() + static_cast<std::ptrdiff_t>(at),
                     unit.begin() + static_cast<std::ptrdiff_t>(at + size));
      elements.push_back(std::move(element));
      if (type == obu_sequence_header) new_sequence = true;
    }
    pos = at + size;
  }
  std::vector<std::vector<std::uint8_t>> packets;
  // The element count bits stay zero, so every element is written with its length, the last one
  // too. The new-sequence bit goes on the first packet only: flush starts later ones without it.
  std::vector<std::uint8_t> current{new_sequence ? agg_new_sequence : std::uint8_t{0}};
  auto flush = [&](bool continues) {
    if (continues) current[0] |= agg_continues_next;
    packets.push_back(std::move(current));
    current = {continues ? agg_continues_previous : std::uint8_t{0}};
  };
  for (const auto& element : elements) {
    std::size_t offset = 0;
    while (offset < element.size()) {
      std::size_t space = max_payload - current.size();
      std::size_t left = element.size() - offset;
      if (leb128_size(left) + left <= space) {
        put_leb128(current, left);
        current.insert(current.end(), element.begin() + static_cast<std::ptrdiff_t>(offset), element.end());
        break;
      }
      // The largest piece that fits with its length in front.
      std::size_t piece = space > 1 ? space - 1 : 0;
      while (piece > 0 && leb128_size(piece) + piece > space) --piece;
      // At most one byte is free, too little for a length and data. A continued element starts in
      // a fresh packet, so this happens only before an element's first byte, and the packet closes
      // without the continuation bit.
      if (piece == 0) {
        flush(false);
        continue;
      }
      // With 1199 bytes free and 5000 left, the search starts at 1198, whose length takes 2 bytes,
      // and settles on 1197. The piece is shorter than what is left, so another packet must
      // follow.
      put_leb128(current, piece);
      current.insert(current.end(), element.begin() + static_cast<std::ptrdiff_t>(offset),
                     element.begin() + static_cast<std::ptrdiff_t>(offset + piece));
      offset += piece;
      flush(true);
    }
  }
  if (current.size() > 1) packets.push_back(std::move(current));
  return packets;
}

std::vector<std::vector<std::uint8_t>> Av1Depacketizer::push(std::span<const std::uint8_t> payload, std::uint32_t timestamp,
                                                             bool marker, std::uint16_t sequence) {
  std::vector<std::vector<std::uint8_t>> done;
  if (started_ && timestamp != timestamp_) started_ = false;  // the unit's last packet never came
  if (!started_) {
    started_ = true;
    broken_ = false;
    timestamp_ = timestamp;
    obus_.clear();
    fragment_.clear();
    next_sequence_ = sequence;
  }
  // A gap or a reordered packet spoils the unit, and broken_ holds until the next unit starts. The
  // cast below lets 65535 be followed by 0.
  if (sequence != next_sequence_) broken_ = true;
  next_sequence_ = static_cast<std::uint16_t>(sequence + 1);
  if (payload.empty()) {
    broken_ = true;
  } else {
    std::uint8_t aggregation = payload[0];
    int count = (aggregation >> 4) & 0x03;  // 0: every element carries its length
    bool continues_previous = (aggregation & agg_continues_previous) != 0;
    bool continues_next = (aggregation & agg_continues_next) != 0;
    // A continuation needs a fragment waiting, and a waiting fragment needs a continuation; either
    // one alone means a piece is missing.
    if (continues_previous != !fragment_.empty()) broken_ = true;
    if (!continues_previous) fragment_.clear();
    std::size_t pos = 1;
    for (int index = 0; pos < payload.size() && !broken_; ++index) {
      std::uint64_t size = payload.size() - pos;
      // With a count, the last element has no length and takes the rest of the payload: for a
      // count of 2, that is index 1.
      bool last = count != 0 && index + 1 == count;
      if (!last) {
        auto declared = read_leb128(payload, pos);
        if (!declared || *declared > payload.size() - pos) {
          broken_ = true;
          break;
        }
        size = *declared;
      }
      if (obus_.size() + fragment_.size() + size > unit_limit) {
        // A unit that never ends is not gathered without bound.
        broken_ = true;
        obus_.clear();
        fragment_.clear();
        break;
      }
      fragment_.insert(fragment_.end(), payload.begin() + static_cast<std::ptrdiff_t>(pos),
                       payload.begin() + static_cast<std::ptrdiff_t>(pos + size));
      pos += size;
      bool at_end = pos >= payload.size() || last;
      if (at_end && continues_next) break;  // the element goes on in the next packet
      // A whole OBU: its header, then its size, then the rest.
      if (fragment_.empty()) continue;
      std::size_t header_size = (fragment_[0] & obu_has_extension) != 0 ? 2 : 1;
      if (fragment_.size() < header_size) {
        broken_ = true;
        break;
      }
      obus_.push_back(static_cast<std::uint8_t>(fragment_[0] | obu_has_size));
      if (header_size == 2) obus_.push_back(fragment_[1]);
      put_leb128(obus_, fragment_.size() - header_size);
      obus_.insert(obus_.end(), fragment_.begin() + static_cast<std::ptrdiff_t>(header_size), fragment_.end());
      fragment_.clear();
      if (last) break;
    }
  }
  if (marker) {
    std::vector<std::uint8_t> unit = finish();
    if (!unit.empty()) done.push_back(std::move(unit));
  }
  return done;
}

std::vector<std::uint8_t> Av1Depacketizer::finish() {
  // Cleared even when the unit is dropped, so the next push resets the buffers and broken_
  // whatever its timestamp.
  started_ = false;
  if (broken_ || !fragment_.empty() || obus_.empty()) return {};
  // The packetizer leaves temporal delimiters out, so an empty one, bytes 0x12 0x00, is put back
  // in front.
  std::vector<std::uint8_t> unit{static_cast<std::uint8_t>(obu_temporal_delimiter << 3 | obu_has_size), 0};
  unit.insert(unit.end(), obus_.begin(), obus_.end());
  return unit;
}

}  // namespace quelby::publisher
