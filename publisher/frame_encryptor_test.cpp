#include "publisher/frame_encryptor.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "publisher/e2ee_crypto.hpp"
#include "publisher/h264_units.hpp"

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

// Counted IVs: each draw is a fresh, known value.
struct CountedIvs {
  std::uint32_t drawn = 0;
  std::expected<void, std::string> operator()(std::span<std::uint8_t> iv) {
    ++drawn;
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(drawn * 37 + i * 11);
    return {};
  }
};

// The bytes sent for fixed keys and IVs, as the encryptor produced them before it was made fast;
// they decrypt in the browser viewer, so they may not change.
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

  std::vector<std::string> digests;
  std::vector<std::uint32_t> draws;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      keys->install(3, later);
      keys->activate(3);
    }
    for (const auto& au : access_units()) {
      auto frame = encryptor.encrypt_frame(au);
      ASSERT_TRUE(frame) << frame.error();
      EXPECT_EQ(tapped, *frame);
      digests.push_back(encryptor_hex(e2ee::sha256(*frame)).substr(0, 24) + ":" + std::to_string(frame->size()));
      draws.push_back(ivs->drawn);
    }
  }
  const std::vector<std::string> golden = {
      "67ea35b23d3eb8108826afe9:4058",   "c3531abb4cf84858f9c059ea:3653",   "442f831855f6ca2698789f25:41",
      "8d647e63740611c5c1ee64ce:45",     "bfd30546ed68a5f99a2be756:72093",  "5d240a1f6d8515b6418b831c:524324",
      "9dc27009c878cbdaf945a71c:316220", "0f54dcf418b58449c459d4ef:236",    "1659c30c73001f60ed0ad0b6:4058",
      "4fa9c27afbc87098c653947f:3653",   "56245311a4036d8e5f841f9e:41",     "b99a2e9fcad3134ed41cf7b9:45",
      "cc8164ddbad27aa99f34f24f:72093",  "8c5b30e066dc652a4ad061f5:524324", "c04e568714eddac9c6d5b736:316220",
      "2c16c43006bd676038b9adf7:236",
  };
  // IVs drawn in all after each frame: the first frame takes every one of its sixteen tries.
  const std::vector<std::uint32_t> golden_draws = {16, 17, 18, 20, 33, 34, 35, 36, 48, 49, 51, 52, 67, 68, 69, 70};
  EXPECT_EQ(digests, golden);
  EXPECT_EQ(draws, golden_draws);
}

}  // namespace
}  // namespace quelby::publisher
