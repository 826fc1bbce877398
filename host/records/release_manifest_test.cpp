#include "host/records/release_manifest.hpp"

#include "host/records/record_test_cases.hpp"

namespace quelby::records::windows_update {
namespace {

using testing_support::expect_reads;

TEST(WindowsReleaseManifest, ReadsPlatformsLastWins) {
  auto read = parse_release_manifest(
      R"({"version":"0.2.560","notes":"x","platforms":{"darwin-aarch64":{"url":"u","signature":"s"},)"
      R"("windows-x86_64":{"url":"a","signature":"b"},"windows-x86_64":{"url":"c","signature":"d","date":1}}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->platforms.size(), 2u);
  EXPECT_EQ(read->platforms.at("windows-x86_64"), (Platform{"c", "d"}));
  auto bare = parse_release_manifest(R"({"version":"0.2.560"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->platforms.empty());
  expect_reads(parse_release_manifest,
               {
                   {R"({"platforms":{}})", "missing field `version`"},
                   {R"({"version":"1","platforms":{"w":{"url":"u"}}})", "missing field `signature`"},
                   {R"({"version":"1","platforms":null})", "invalid type: null, expected a map for field `platforms`"},
                   {R"({"version":null})", "invalid type: null, expected a string for field `version`"},
                   {R"({"version":"1","version":"1"})", "duplicate field `version`"},
                   {R"({"version":"1","platforms":{"w":{"url":"u","signature":"s","url":"u"}}})", "duplicate field `url`"},
                   {R"({"version":"1"}x)", "trailing characters"},
                   {R"([])", "invalid length 0, expected struct Manifest with 2 elements"},
               });
}

}  // namespace
}  // namespace quelby::records::windows_update
