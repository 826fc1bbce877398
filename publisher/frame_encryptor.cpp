#include "publisher/frame_encryptor.hpp"

#include "publisher/h264_units.hpp"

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
  if (auto r = e2ee::random_bytes(iv); !r) return std::unexpected(r.error());
  std::span<const std::uint8_t> clear(unit.data(), *prefix);
  auto sealed = e2ee::gcm_seal(*key, iv, std::span(unit).subspan(*prefix), clear);
  if (!sealed) return std::unexpected(sealed.error());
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
