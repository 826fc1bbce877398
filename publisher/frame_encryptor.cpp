#include "publisher/frame_encryptor.hpp"

#include "publisher/h264_units.hpp"

#include <algorithm>
#include <array>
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

namespace {

// Tries of an IV that keeps an IDR slice's parameter-set id readable before one is taken anyway.
constexpr int iv_tries = 16;

// The first bytes of the sealed text as sent (at most 16, escaped), behind the slice's two clear
// bytes, still read as the slice's true parameter-set id. Only the first cipher block is made:
// the whole frame is sealed once, for the IV that is taken.
std::expected<bool, std::string> iv_keeps_pps_id(const e2ee::MediaKey& key, const e2ee::GcmFirstBlock& first_block,
                                                  std::span<const std::uint8_t> iv,
                                                  std::span<const std::uint8_t> slice_head,
                                                  std::span<const std::uint8_t> plain,
                                                  std::span<const std::uint8_t> clear, std::uint32_t pps) {
  std::array<std::uint8_t, 16> start{};
  if (plain.size() >= start.size()) {
    auto block = first_block.seal(iv, plain.first<16>());
    if (!block) return std::unexpected(block.error());
    start = *block;
  } else {
    // Short slices reach into the tag, which needs the whole seal.
    auto sealed = e2ee::gcm_seal(key, iv, plain, clear);
    if (!sealed) return std::unexpected(sealed.error());
    std::copy_n(sealed->begin(), start.size(), start.begin());
  }
  std::vector<std::uint8_t> sent(slice_head.begin(), slice_head.end());
  EmulationPrevention().append(start, sent);
  return idr_slice_pps_id(sent) == pps;
}

// IVs from the owner's source one at a time, or from the system's random source a batch at a
// time (one call covers every try of a frame).
class IvDraws {
 public:
  explicit IvDraws(const std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>& source)
      : source_(source) {}

  std::expected<void, std::string> next(std::span<std::uint8_t, 12> iv) {
    if (source_) return source_(iv);
    if (taken_ == batch_.size()) {
      if (auto r = e2ee::random_bytes(batch_); !r) return r;
      taken_ = 0;
    }
    std::copy_n(batch_.begin() + static_cast<std::ptrdiff_t>(taken_), iv.size(), iv.begin());
    taken_ += iv.size();
    return {};
  }

 private:
  const std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>& source_;
  std::array<std::uint8_t, 12 * iv_tries> batch_{};
  std::size_t taken_ = 12 * iv_tries;
};

}  // namespace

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
  const std::span<const std::uint8_t> clear(unit.data(), *prefix);
  const std::span<std::uint8_t> plain = std::span(unit).subspan(*prefix);
  // Browsers read an IDR slice's picture parameter set id before decrypting and drop the key frame
  // when it names an unknown set; the id may lie in the encrypted part, so a fresh IV is drawn
  // until the bytes as sent still read as the true id (the receiver takes the IV from the trailer).
  const auto slice_head = std::span<const std::uint8_t>(unit).subspan(*prefix - 2, 2);
  const auto pps = idr_slice_pps_id(std::span<const std::uint8_t>(unit).subspan(*prefix - 2));
  IvDraws draws(draw_iv);
  std::optional<e2ee::GcmFirstBlock> first_block;
  for (int attempt = 1;; ++attempt) {
    if (auto r = draws.next(iv); !r) return std::unexpected(r.error());
    if (!pps || attempt == iv_tries) break;
    if (!first_block) {
      auto made = e2ee::GcmFirstBlock::create(*key);
      if (!made) return std::unexpected(made.error());
      first_block = std::move(*made);
    }
    auto kept = iv_keeps_pps_id(*key, *first_block, iv, slice_head, plain, clear, *pps);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) break;
  }
  // Sealed in place; the trailer (tag, IV, IV length, key index) is escaped as one with it.
  std::uint8_t trailer[16 + 12 + 2];
  if (auto sealed = e2ee::gcm_seal_in_place(*key, iv, plain, clear, std::span(trailer).first<16>()); !sealed) {
    return std::unexpected(sealed.error());
  }
  std::copy(std::begin(iv), std::end(iv), trailer + 16);
  trailer[28] = 12;
  trailer[29] = static_cast<std::uint8_t>(index);
  std::vector<std::uint8_t> out;
  out.reserve(unit.size() + unit.size() / 64 + sizeof trailer + 16);
  out.insert(out.end(), clear.begin(), clear.end());
  EmulationPrevention escape;
  escape.append(plain, out);
  escape.append(trailer, out);
  if (tap) tap(out);
  return out;
}

}  // namespace quelby::publisher
