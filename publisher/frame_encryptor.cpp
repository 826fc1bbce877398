#include "publisher/frame_encryptor.hpp"

#include "publisher/h264_units.hpp"

#include <algorithm>
#include <cstring>

namespace quelby::publisher {

std::optional<size_t> clear_prefix_length(std::span<const std::uint8_t> au) {
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    const void* zero = std::memchr(au.data() + i, 0, au.size() - 3 - i);
    if (!zero) break;
    i = static_cast<size_t>(static_cast<const std::uint8_t*>(zero) - au.data());
    if (!(au[i + 1] == 0 && au[i + 2] == 1)) continue;
    size_t header = i + 3;
    if (header >= au.size()) break;
    std::uint8_t type = au[header] & 0x1f;
    if (type == 1 || type == 5) return header + 2;
    i = header - 1;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> idr_slice_pps_id(std::span<const std::uint8_t> nal) {
  if (nal.empty() || (nal[0] & 0x1f) != 5) return std::nullopt;
  auto escaped = nal.subspan(1, std::min<size_t>(16, nal.size() - 1));
  std::vector<std::uint8_t> rbsp;
  for (size_t i = 0; i < escaped.size();) {
    if (escaped.size() - i >= 3 && escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] == 3) {
      rbsp.push_back(0);
      rbsp.push_back(0);
      i += 3;
    } else {
      rbsp.push_back(escaped[i++]);
    }
  }
  size_t bits = rbsp.size() * 8, bit = 0;
  // Bits past the end read as zero, as the receiver reads them.
  auto read_bit = [&]() -> std::uint32_t {
    std::uint32_t value = bit < bits ? (rbsp[bit >> 3] >> (7 - (bit & 7))) & 1 : 0;
    ++bit;
    return value;
  };
  auto read_ue = [&]() -> std::uint64_t {
    int zeros = 0;
    while (read_bit() == 0 && bit < bits) ++zeros;
    std::uint64_t value = 1;
    for (int i = 0; i < zeros; ++i) value = value * 2 + read_bit();
    return value - 1;
  };
  read_ue();  // first_mb_in_slice
  read_ue();  // slice_type
  auto pps = read_ue();
  if (bit > bits) return std::nullopt;
  return static_cast<std::uint32_t>(pps);
}

std::expected<std::vector<std::uint8_t>, std::string> ScreenFrameEncryptor::encrypt_frame(
    std::span<const std::uint8_t> access_unit) const {
  auto unit = normalize_h264(access_unit);
  if (unit.empty()) return std::unexpected("e2ee: empty access unit");
  std::uint32_t index = keys_.current_key_index();
  auto key = keys_.get_key(index);
  if (!key) return std::unexpected(key.error());
  auto prefix = clear_prefix_length(unit);
  // An access unit is never sent in the clear.
  if (unit.size() < 4 || !prefix || *prefix >= unit.size()) {
    return std::unexpected("e2ee: access unit has no slice to encrypt");
  }
  std::uint8_t iv[12];
  std::span<const std::uint8_t> clear(unit.data(), *prefix);
  // Browsers read an IDR slice's picture parameter set id before decrypting and drop the key frame
  // when it names an unknown set; the id may lie in the encrypted part, so a fresh IV is drawn
  // until the bytes as sent still read as the true id (the receiver takes the IV from the trailer).
  auto slice = std::span(unit).subspan(*prefix - 2);
  auto pps = idr_slice_pps_id(slice);
  std::expected<std::vector<std::uint8_t>, std::string> sealed;
  for (int attempt = 1;; ++attempt) {
    if (auto r = draw_iv ? draw_iv(iv) : e2ee::random_bytes(iv); !r) return std::unexpected(r.error());
    sealed = e2ee::gcm_seal(*key, iv, std::span(unit).subspan(*prefix), clear);
    if (!sealed) return std::unexpected(sealed.error());
    if (!pps || attempt == 16) break;
    std::vector<std::uint8_t> sent(slice.begin(), slice.begin() + 2);
    auto start = add_emulation_prevention(std::span(*sealed).first(std::min<size_t>(16, sealed->size())));
    sent.insert(sent.end(), start.begin(), start.end());
    if (idr_slice_pps_id(sent) == pps) break;
  }
  sealed->insert(sealed->end(), std::begin(iv), std::end(iv));
  sealed->push_back(12);
  sealed->push_back(static_cast<std::uint8_t>(index));
  auto escaped = add_emulation_prevention(*sealed);
  std::vector<std::uint8_t> out(clear.begin(), clear.end());
  out.insert(out.end(), escaped.begin(), escaped.end());
  if (tap) tap(out);
  return out;
}

}  // namespace quelby::publisher
