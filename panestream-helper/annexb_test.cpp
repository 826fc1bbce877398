#include "panestream-helper/annexb.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelby::panestream {
namespace {

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

std::vector<Bytes> units_of(const Bytes& stream) {
  std::vector<Bytes> out;
  for (const auto nal : split_annexb(stream)) out.emplace_back(nal.begin(), nal.end());
  return out;
}

TEST(AnnexBTest, Splitting) {
  struct Case {
    Bytes stream;
    std::vector<Bytes> units;
  };
  const std::vector<Case> cases = {
      {bytes({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC}),
       {bytes({0x67, 0xAA}), bytes({0x68, 0xBB}), bytes({0x65, 0xCC})}},
      // Leading bytes ignored, trailing zeros kept in the last unit only.
      {bytes({9, 9, 0, 0, 1, 0x41, 0, 0, 0, 0, 0, 1, 0x41, 0x01, 0, 0}),
       {bytes({0x41}), bytes({0x41, 0x01, 0, 0})}},
      // A unit of nothing but zeros between start codes is skipped; an empty last unit too.
      {bytes({0, 0, 1, 0, 0, 0, 1, 0x65, 0, 0, 1}), {bytes({0x65})}},
      {bytes({0x65, 0x88, 0, 1}), {}},
      {bytes({}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(units_of(c.stream), c.units);
}

TEST(AnnexBTest, ReframingKeepsAndInsertsParameterSets) {
  ParameterSetStore store;
  const auto first = reframe_access_unit(store, bytes({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC}));
  EXPECT_TRUE(first.idr);
  EXPECT_EQ(first.bytes, bytes({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC}));

  const auto second = reframe_access_unit(store, bytes({0, 0, 0, 1, 0x65, 0xDD}));
  EXPECT_TRUE(second.idr);
  EXPECT_EQ(second.bytes, bytes({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xDD}));

  const auto plain = reframe_access_unit(store, bytes({0, 0, 0, 1, 0x41, 0xEE}));
  EXPECT_FALSE(plain.idr);
  EXPECT_EQ(plain.bytes, bytes({0, 0, 0, 1, 0x41, 0xEE}));

  // The last of several parameter sets in one string stays.
  remember_parameter_sets(store, bytes({0, 0, 1, 0x67, 1, 0, 0, 1, 0x67, 2, 0, 0, 1, 0x68, 3}));
  EXPECT_EQ(store.sps, bytes({0x67, 2}));
  EXPECT_EQ(store.pps, bytes({0x68, 3}));
}

TEST(AnnexBTest, ReframingEdgeCases) {
  ParameterSetStore empty;
  // An IDR picture before any parameter set is sent with its slices only.
  EXPECT_EQ(reframe_access_unit(empty, bytes({0, 0, 1, 0x65, 0x11})).bytes, bytes({0, 0, 0, 1, 0x65, 0x11}));
  // Three-byte start codes come out as four-byte ones; trailing zeros stay in the last unit.
  EXPECT_EQ(reframe_access_unit(empty, bytes({0, 0, 1, 0x41, 0x22, 0, 0, 1, 0x41, 0x33, 0, 0})).bytes,
            bytes({0, 0, 0, 1, 0x41, 0x22, 0, 0, 0, 1, 0x41, 0x33, 0, 0}));
  // Without any start code nothing is left to send.
  const auto nothing = reframe_access_unit(empty, bytes({0x65, 0x44, 0x55}));
  EXPECT_TRUE(nothing.bytes.empty());
  EXPECT_FALSE(nothing.idr);
  // Only a stored picture parameter set: it alone goes in front.
  ParameterSetStore pps_only;
  pps_only.pps = bytes({0x68, 0x77});
  EXPECT_EQ(reframe_access_unit(pps_only, bytes({0, 0, 1, 0x65, 0x11})).bytes,
            bytes({0, 0, 0, 1, 0x68, 0x77, 0, 0, 0, 1, 0x65, 0x11}));
}

}  // namespace
}  // namespace quelby::panestream
