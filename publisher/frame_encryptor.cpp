#include "publisher/frame_encryptor.hpp"

#include "publisher/h264_units.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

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
  // Read once per IV tried, so without allocating: unescaping never lengthens the bytes.
  std::array<std::uint8_t, 16> rbsp{};
  size_t size = 0;
  for (size_t i = 0; i < escaped.size();) {
    if (escaped.size() - i >= 3 && escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] == 3) {
      rbsp[size++] = 0;
      rbsp[size++] = 0;
      i += 3;
    } else {
      rbsp[size++] = escaped[i++];
    }
  }
  size_t bits = size * 8, bit = 0;
  // Bits past the end read as zero, as the receiver reads them.
  auto read_bit = [&]() -> std::uint32_t {
    std::uint32_t value = bit < bits ? (rbsp[bit >> 3] >> (7 - (bit & 7))) & 1 : 0;
    ++bit;
    return value;
  };
  // A code longer than any id's is read whole but its value held at a ceiling: wrapped, it could
  // read as a small id a decoder knows.
  constexpr std::uint64_t ceiling = std::uint64_t{1} << 33;
  auto read_ue = [&]() -> std::uint64_t {
    int zeros = 0;
    while (read_bit() == 0 && bit < bits) ++zeros;
    std::uint64_t value = 1;
    for (int i = 0; i < zeros; ++i) value = std::min(value * 2 + read_bit(), ceiling);
    return value - 1;
  };
  read_ue();  // first_mb_in_slice
  read_ue();  // slice_type
  auto pps = read_ue();
  if (bit > bits) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(pps, UINT32_MAX));
}

namespace {

// Tries of an IV for an IDR slice whose parameter-set id reaches into the sealed part. A random IV
// keeps an id whose code has b bits there one time in 2^b: the longest code (id 255, 17 bits, when
// the slice type fills the clear byte) misses this many tries about once in ten million key
// frames, every shorter one never in practice, and the worst frame costs this many first blocks.
constexpr std::uint32_t iv_tries = 1u << 21;
// The last picture parameter set id an H.264 stream may name: the longest code tried for.
constexpr std::uint32_t max_pps_id = 255;
// IVs the system's random source gives per call: a frame's first ones in one call (most frames
// take their first IV), a frame that goes on trying in larger ones.
constexpr std::size_t first_iv_batch = 16;
constexpr std::size_t largest_iv_batch = 4096;

// The frame as sent still reads as it means where a receiver reads it before decrypting: the
// first bytes of the sealed text as sent (at most 16, escaped) behind the slice's two clear bytes
// still read as an IDR slice's true parameter-set id, and, behind a clear byte of zero, they make
// no start code with it (the sealed text is escaped apart from the clear bytes, as the receiver
// unescapes it, so a zero there and two sealed bytes 00 0x would split the unit). Only the first
// cipher block is made: the whole frame is sealed once, for the IV that is taken. `sent` is
// scratch kept across tries.
std::expected<bool, std::string> iv_keeps_unit_readable(const e2ee::MediaKey& key,
                                                        const e2ee::GcmFirstBlock& first_block,
                                                        std::span<const std::uint8_t> iv,
                                                        std::span<const std::uint8_t> slice_head,
                                                        std::span<const std::uint8_t> plain,
                                                        std::span<const std::uint8_t> clear,
                                                        std::optional<std::uint32_t> pps,
                                                        std::vector<std::uint8_t>& sent) {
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
  if (slice_head.back() == 0 && start[0] == 0 && start[1] <= 2) return false;
  if (!pps) return true;
  sent.assign(slice_head.begin(), slice_head.end());
  EmulationPrevention().append(start, sent);
  return idr_slice_pps_id(sent) == pps;
}

// IVs from the owner's source one at a time, or from the system's random source a batch at a
// time (one call covers the first tries of a frame).
class IvDraws {
 public:
  explicit IvDraws(const std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>& source)
      : source_(source) {}

  std::expected<void, std::string> next(std::span<std::uint8_t, 12> iv) {
    if (source_) return source_(iv);
    if (taken_ == batch_.size()) {
      const std::size_t ivs = batch_.empty() ? first_iv_batch : std::min(batch_.size() / 12 * 8, largest_iv_batch);
      batch_.resize(12 * ivs);
      if (auto r = e2ee::random_bytes(batch_); !r) return r;
      taken_ = 0;
    }
    std::copy_n(batch_.begin() + static_cast<std::ptrdiff_t>(taken_), iv.size(), iv.begin());
    taken_ += iv.size();
    return {};
  }

 private:
  const std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>& source_;
  std::vector<std::uint8_t> batch_;
  std::size_t taken_ = 0;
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
  // until the bytes as sent still read as the true id (the receiver takes the IV from the trailer),
  // and likewise until no start code forms where the clear bytes meet the sealed ones.
  const auto slice_head = std::span<const std::uint8_t>(unit).subspan(*prefix - 2, 2);
  const auto pps = idr_slice_pps_id(std::span<const std::uint8_t>(unit).subspan(*prefix - 2));
  // An id past the last one a decoder keeps names no set any viewer knows: no IV makes it readable,
  // and a search for one would cost every try of every such frame (an encoder that names it in
  // each key frame would hold a core), so the frame is refused before any is drawn.
  if (pps && *pps > max_pps_id) {
    return std::unexpected("e2ee: the key frame names parameter set id " + std::to_string(*pps) +
                           ", past the last one a decoder knows (" + std::to_string(max_pps_id) + ")");
  }
  IvDraws draws(draw_iv);
  if (auto r = draws.next(iv); !r) return std::unexpected(r.error());
  if (pps || slice_head.back() == 0) {
    auto first_block = e2ee::GcmFirstBlock::create(*key);
    if (!first_block) return std::unexpected(first_block.error());
    std::vector<std::uint8_t> sent;
    sent.reserve(slice_head.size() + 24);
    // Every IV drawn is checked, the last one too: a frame that would go out misread is refused
    // rather than sent.
    for (std::uint32_t tried = 1;; ++tried) {
      auto kept = iv_keeps_unit_readable(*key, *first_block, iv, slice_head, plain, clear, pps, sent);
      if (!kept) return std::unexpected(kept.error());
      if (*kept) break;
      if (tried == iv_tries) {
        return std::unexpected("e2ee: no IV of " + std::to_string(iv_tries) + " tried keeps the slice readable (" +
                               (pps ? "parameter set id " + std::to_string(*pps) : std::string("a zero clear byte")) +
                               ")");
      }
      if (auto r = draws.next(iv); !r) return std::unexpected(r.error());
    }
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
