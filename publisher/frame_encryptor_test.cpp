#include "publisher/frame_encryptor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "publisher/e2ee_crypto.hpp"
#include "publisher/h264_units.hpp"
#include "publisher/test_viewer_for_tests.hpp"

namespace quelby::publisher {
namespace {

using e2ee::Bytes;

std::string encryptor_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char pair[3];
  for (auto b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

Bytes unit(std::initializer_list<std::uint8_t> start_code, std::initializer_list<std::uint8_t> head, const Bytes& body) {
  Bytes out(start_code);
  out.insert(out.end(), head);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A slice body as an encoder writes it: random bits, escaped against start codes. `zeros` makes
// runs of zero bytes common, so that escapes occur in the input and in the cipher text's trailer.
Bytes slice_body(std::mt19937& rng, std::size_t size, bool zeros) {
  Bytes raw(size);
  for (auto& b : raw) b = static_cast<std::uint8_t>(zeros && rng() % 3 == 0 ? 0 : rng());
  raw.back() |= 1;  // a slice never ends in a zero byte
  return add_emulation_prevention(raw);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Access units that reach every branch: parameter sets (one rewritten), delimiters and filler
// dropped, three- and four-byte start codes, IDR slices whose parameter-set id lies in the
// encrypted part (redrawn IVs), P slices, several slices, a slice shorter than one cipher block,
// zero runs, and large frames.
std::vector<Bytes> access_units() {
  std::mt19937 rng(54);
  const Bytes sps = {0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x47, 0xfe, 0xc8};
  const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
  std::vector<Bytes> units;
  units.push_back(concat({unit({0, 0, 0, 1}, {}, sps), unit({0, 0, 0, 1}, {}, pps),
                          unit({0, 0, 0, 1}, {0x65, 0x88}, slice_body(rng, 4000, false))}));
  units.push_back(concat({unit({0, 0, 1}, {0x09, 0xf0}, {}), unit({0, 0, 1}, {0x41, 0x9a}, slice_body(rng, 3000, true)),
                          unit({0, 0, 0, 1}, {0x0c, 0xff, 0xff}, {}), unit({0, 0, 1}, {0x41, 0x9b}, slice_body(rng, 500, true))}));
  units.push_back(unit({0, 0, 0, 1}, {0x65, 0x88, 0x84, 0x21}, {0x55, 0x66, 0x77}));
  units.push_back(unit({0, 0, 1}, {0x65, 0x88}, slice_body(rng, 9, true)));
  units.push_back(concat({unit({0, 0, 0, 1}, {}, pps), unit({0, 0, 0, 1}, {0x65, 0x88, 0x40}, slice_body(rng, 70000, true))}));
  units.push_back(unit({0, 0, 0, 1}, {0x65, 0x88}, slice_body(rng, 512 << 10, false)));
  units.push_back(unit({0, 0, 0, 1}, {0x41, 0x9a}, slice_body(rng, 300 << 10, true)));
  units.push_back(unit({0, 0, 0, 1}, {0x65, 0x80}, Bytes(200, 0)));
  return units;
}

// Bits written most significant first, with Exp-Golomb codes, as a slice header is written.
struct SliceBits {
  Bytes bytes;
  int used = 8;
  void bit(std::uint32_t b) {
    if (used == 8) {
      bytes.push_back(0);
      used = 0;
    }
    bytes.back() |= static_cast<std::uint8_t>((b & 1) << (7 - used++));
  }
  void ue(std::uint64_t value) {
    const std::uint64_t code = value + 1;
    int width = 0;
    while ((code >> (width + 1)) != 0) ++width;
    for (int i = 0; i < width; ++i) bit(0);
    for (int i = width; i >= 0; --i) bit(static_cast<std::uint32_t>(code >> i));
  }
};

// An access unit of parameter sets and one slice: the unit header, first_mb_in_slice, the slice
// type and the picture parameter set id, then random slice data, escaped.
Bytes unit_with_slice(std::uint8_t header, std::uint32_t first_mb, std::uint32_t slice_type, std::uint64_t pps,
                      std::mt19937& rng) {
  SliceBits bits;
  bits.ue(first_mb);
  bits.ue(slice_type);
  bits.ue(pps);
  while (bits.bytes.size() < 48) bits.bit(rng());
  bits.bytes.back() |= 1;
  Bytes nal = {header};
  auto escaped = add_emulation_prevention(bits.bytes);
  nal.insert(nal.end(), escaped.begin(), escaped.end());
  return concat({unit({0, 0, 0, 1}, {}, {0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x47, 0xfe, 0xc8}),
                 unit({0, 0, 0, 1}, {}, {0x68, 0xce, 0x3c, 0x80}), unit({0, 0, 0, 1}, {}, nal)});
}

// An IDR access unit whose slice names the picture parameter set `pps` (an encoder may use any id
// up to 255).
Bytes key_frame_naming(std::uint32_t slice_type, std::uint64_t pps, std::mt19937& rng) {
  return unit_with_slice(0x65, 0, slice_type, pps, rng);
}

// The parameter-set id a receiver reads from an encrypted frame before decrypting it.
std::optional<std::uint32_t> sent_pps_id(const Bytes& frame) {
  auto prefix = clear_prefix_length(frame);
  if (!prefix) return std::nullopt;
  return idr_slice_pps_id(std::span(frame).subspan(*prefix - 2));
}

// An encryptor under one raw key, and a viewer that holds it.
struct Keyed {
  e2ee::Key32 raw;
  std::unique_ptr<e2ee::ScreenKeys> keys;
  ScreenFrameEncryptor encryptor;
  quelby::publisher::testing::Viewer viewer;

  explicit Keyed(std::uint8_t fill)
      : raw(filled(fill)), keys(e2ee::ScreenKeys::create(raw)), encryptor(*keys), viewer("viewer-1", 1) {
    viewer.raw_keys[0] = raw;
  }
  static e2ee::Key32 filled(std::uint8_t fill) {
    e2ee::Key32 out;
    out.fill(fill);
    return out;
  }
};

// Key frames under every kind of parameter-set id, with the system's random IVs: each one sent
// still names its own set, so no viewer drops it, and decrypts to the unit that went in. Ids 1
// and 2 keep their code through a random IV one time in eight, ids past 126 one time in 2^15 or
// 2^17; a slice type of 2 leaves part of the id in the clear byte.
TEST(ScreenFrames, KeyFramesAlwaysNameTheirParameterSetAsSent) {
  Keyed keyed(0x17);
  auto& [raw, keys, encryptor, viewer] = keyed;
  struct Case {
    std::uint32_t slice_type, pps;
    int frames;
  };
  const Case cases[] = {{7, 0, 300}, {7, 1, 300}, {7, 2, 300}, {7, 5, 200}, {7, 14, 100}, {2, 1, 100},
                        {2, 30, 60}, {7, 100, 20}, {7, 254, 4},  {7, 255, 3}, {2, 255, 3}};
  std::mt19937 rng(31);
  for (const auto& c : cases) {
    int misnamed = 0, unreadable = 0;
    for (int i = 0; i < c.frames; ++i) {
      const auto au = key_frame_naming(c.slice_type, c.pps, rng);
      ASSERT_EQ(sent_pps_id(au), c.pps);
      auto frame = encryptor.encrypt_frame(au);
      ASSERT_TRUE(frame) << frame.error();
      if (sent_pps_id(*frame) != c.pps) ++misnamed;
      auto plain = viewer.decrypt_frame(*frame);
      if (!plain || *plain != normalize_h264(au)) ++unreadable;
    }
    EXPECT_EQ(misnamed, 0) << "slice type " << c.slice_type << ", id " << c.pps << ": of " << c.frames;
    EXPECT_EQ(unreadable, 0) << "slice type " << c.slice_type << ", id " << c.pps;
  }
}

// A key frame that no IV keeps readable as its own set is refused, not sent under another set's
// id: an owner's source that gives one IV only, which misses, is tried to the end.
TEST(ScreenFrames, AKeyFrameNoIvKeepsIsRefused) {
  auto keys = e2ee::ScreenKeys::create();
  ASSERT_TRUE(keys);
  ScreenFrameEncryptor encryptor(**keys);
  std::mt19937 rng(5);
  const auto au = key_frame_naming(7, 5, rng);
  // One IV that misses the id, found among a few.
  std::array<std::uint8_t, 12> missing{};
  for (std::uint8_t fill = 0;; ++fill) {
    missing.fill(fill);
    std::uint32_t drawn = 0;
    encryptor.draw_iv = [&](std::span<std::uint8_t> iv) -> std::expected<void, std::string> {
      std::copy(missing.begin(), missing.end(), iv.begin());
      if (++drawn > 1) return std::unexpected("one IV only");
      return {};
    };
    if (!encryptor.encrypt_frame(au)) break;
    ASSERT_LT(fill, 64) << "no IV missed the id";
  }
  std::uint32_t drawn = 0;
  encryptor.draw_iv = [&](std::span<std::uint8_t> iv) -> std::expected<void, std::string> {
    ++drawn;
    std::copy(missing.begin(), missing.end(), iv.begin());
    return {};
  };
  bool tapped = false;
  encryptor.tap = [&](std::span<const std::uint8_t>) { tapped = true; };
  auto frame = encryptor.encrypt_frame(au);
  ASSERT_FALSE(frame);
  EXPECT_NE(frame.error().find("parameter set id 5"), std::string::npos) << frame.error();
  EXPECT_FALSE(tapped);
  EXPECT_GT(drawn, 16u);
  // A source that fails is a failure of the frame too.
  encryptor.draw_iv = [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected("no randomness");
  };
  frame = encryptor.encrypt_frame(au);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), "no randomness");
}

// Counted IVs: each draw is a fresh, known value.
struct CountedIvs {
  std::uint32_t drawn = 0;
  std::expected<void, std::string> operator()(std::span<std::uint8_t> iv) {
    ++drawn;
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(drawn * 37 + i * 11);
    return {};
  }
};

// A slice that starts past macroblock 254 has a clear byte of zero; the sealed bytes behind it are
// escaped on their own (as the receiver unescapes them), so an IV whose first sealed bytes are
// 00 00..02 would make a start code with it and split the unit wherever it is read. Such an IV,
// drawn first, is passed over for the next.
TEST(ScreenFrames, NoStartCodeFormsBehindAZeroClearByte) {
  Keyed keyed(0x29);
  auto& [raw, keys, encryptor, viewer] = keyed;
  auto media = keys->get_key(0);
  ASSERT_TRUE(media);
  auto first_block = e2ee::GcmFirstBlock::create(*media);
  ASSERT_TRUE(first_block);
  std::mt19937 rng(8);
  for (std::uint8_t header : {std::uint8_t{0x41}, std::uint8_t{0x65}}) {
    const auto au = unit_with_slice(header, 300, header == 0x65 ? 7 : 0, 0, rng);
    const auto normal = normalize_h264(au);
    const auto prefix = clear_prefix_length(normal);
    ASSERT_TRUE(prefix);
    ASSERT_EQ(normal[*prefix - 1], 0);
    const auto plain = std::span(normal).subspan(*prefix).first<16>();
    // An IV whose first sealed bytes are 00 00, 00 01 or 00 02 (three in 65,536 are).
    std::array<std::uint8_t, 12> splitting{};
    for (std::uint32_t n = 0;; ++n) {
      ASSERT_LT(n, 1u << 24) << "no IV found";
      std::memcpy(splitting.data(), &n, sizeof n);
      auto block = first_block->seal(splitting, plain);
      ASSERT_TRUE(block);
      if ((*block)[0] == 0 && (*block)[1] <= 2) break;
    }
    CountedIvs counted;
    std::uint32_t drawn = 0;
    encryptor.draw_iv = [&](std::span<std::uint8_t> iv) -> std::expected<void, std::string> {
      if (drawn++ == 0) {
        std::copy(splitting.begin(), splitting.end(), iv.begin());
        return {};
      }
      return counted(iv);
    };
    auto frame = encryptor.encrypt_frame(au);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_GE(drawn, 2u);
    // The parameter sets and the slice, no more units.
    std::size_t starts = 0;
    for (std::size_t i = 0; i + 2 < frame->size(); ++i) {
      if ((*frame)[i] == 0 && (*frame)[i + 1] == 0 && (*frame)[i + 2] <= 2) {
        ++starts;
        i += 2;
      }
    }
    EXPECT_EQ(starts, 3u) << "unit " << int{header};
    auto opened = viewer.decrypt_frame(*frame);
    EXPECT_TRUE(opened && *opened == normal) << "unit " << int{header};
  }
}

// The bytes sent for fixed keys and IVs, as the encryptor produced them before it was made fast;
// they decrypt in the browser viewer, so they may not change. Each frame's IVs go on from a fixed
// count (where the encryptor that first made these bytes had left it), so a frame's bytes depend
// on its own IVs alone.
TEST(ScreenFrames, EncryptedFramesAreTheGoldenBytes) {
  e2ee::Key32 raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 5 + 1);
  auto keys = e2ee::ScreenKeys::create(raw);
  e2ee::Key32 later{};
  later.fill(0x42);
  ScreenFrameEncryptor encryptor(*keys);
  auto ivs = std::make_shared<CountedIvs>();
  encryptor.draw_iv = [ivs](std::span<std::uint8_t> iv) { return (*ivs)(iv); };
  Bytes tapped;
  encryptor.tap = [&](std::span<const std::uint8_t> frame) { tapped.assign(frame.begin(), frame.end()); };

  const std::uint32_t first_counts[] = {0, 16, 17, 18, 20, 33, 34, 35, 36, 48, 49, 51, 52, 67, 68, 69};
  std::vector<std::string> digests;
  std::vector<std::uint32_t> draws;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      keys->install(3, later);
      keys->activate(3);
    }
    for (const auto& au : access_units()) {
      ivs->drawn = first_counts[digests.size()];
      auto frame = encryptor.encrypt_frame(au);
      ASSERT_TRUE(frame) << frame.error();
      EXPECT_EQ(tapped, *frame);
      // A key frame names its own parameter set as sent (a unit whose id cannot be read at all
      // has none to keep).
      if (auto pps = sent_pps_id(au)) {
        EXPECT_EQ(sent_pps_id(*frame), pps) << "frame " << digests.size();
      }
      draws.push_back(ivs->drawn - first_counts[digests.size()]);
      digests.push_back(encryptor_hex(e2ee::sha256(*frame)).substr(0, 24) + ":" + std::to_string(frame->size()));
    }
  }
  // The first frame's slice names set 2 (3 bits in the sealed part): none of its first sixteen IVs
  // keeps that, and it was once sent under the sixteenth, read as set 6; its 33rd IV keeps it.
  const std::vector<std::string> golden = {
      "fe8e0a025cf66b4a2561ee6b:4058",   "c3531abb4cf84858f9c059ea:3653",   "442f831855f6ca2698789f25:41",
      "8d647e63740611c5c1ee64ce:45",     "bfd30546ed68a5f99a2be756:72093",  "5d240a1f6d8515b6418b831c:524324",
      "9dc27009c878cbdaf945a71c:316220", "0f54dcf418b58449c459d4ef:236",    "1659c30c73001f60ed0ad0b6:4058",
      "4fa9c27afbc87098c653947f:3653",   "56245311a4036d8e5f841f9e:41",     "b99a2e9fcad3134ed41cf7b9:45",
      "cc8164ddbad27aa99f34f24f:72093",  "8c5b30e066dc652a4ad061f5:524324", "c04e568714eddac9c6d5b736:316220",
      "2c16c43006bd676038b9adf7:236",
  };
  // IVs drawn for each frame.
  const std::vector<std::uint32_t> golden_draws = {33, 1, 1, 2, 13, 1, 1, 1, 12, 1, 2, 1, 15, 1, 1, 1};
  EXPECT_EQ(digests, golden);
  EXPECT_EQ(draws, golden_draws);
}

// A key frame naming a set past id 255 names none a decoder keeps, so no IV could make it read as
// a known one: it is refused before any IV is drawn, never searched for over every try (an encoder
// naming such an id in each key frame held a core at about 0.1 s a frame). A code too long for
// 32 bits is not read as the small id it would wrap to.
TEST(ScreenFrames, AKeyFrameNamingNoKnowableSetIsRefusedAtOnce) {
  Keyed keyed(0x33);
  auto& encryptor = keyed.encryptor;
  std::mt19937 rng(9);
  struct Case {
    std::uint64_t pps;
    std::string said;
  };
  const Case cases[] = {{256, "id 256,"}, {4095, "id 4095,"}, {1u << 20, "id 1048576,"},
                        {(std::uint64_t{1} << 32) + 2, "id 4294967295,"}};
  for (const auto& c : cases) {
    CountedIvs ivs;
    encryptor.draw_iv = std::ref(ivs);
    const auto au = key_frame_naming(7, c.pps, rng);
    auto frame = encryptor.encrypt_frame(au);
    ASSERT_FALSE(frame) << "id " << c.pps;
    EXPECT_NE(frame.error().find(c.said), std::string::npos) << frame.error();
    EXPECT_EQ(ivs.drawn, 0u) << "id " << c.pps;
  }
  // The last id a decoder knows is still tried for (with the system's random IVs), and sent named so.
  encryptor.draw_iv = nullptr;
  const auto au = key_frame_naming(7, 255, rng);
  auto frame = encryptor.encrypt_frame(au);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(sent_pps_id(*frame), 255u);
}

}  // namespace
}  // namespace quelby::publisher
