#include "host/records/runtime_pack_catalog.hpp"

#include "host/records/record_test_cases.hpp"

namespace quelby::records {
namespace {

using testing_support::expect_reads;
using testing_support::nested;

const std::string entry =
    R"({"signature":"sig","url":"https://api.quelby.example/app-updates/p/download/windows-x86_64?x",)"
    R"("archive_sha256":"ab","archive_bytes":1000,"package":{"release":"v1","archive_bytes":1000.0,"release":"v2"}})";

std::string catalog(const std::string& platforms, const std::string& extra = "") {
  return R"({"version":"v2",)" + extra + R"("platforms":)" + platforms + "}";
}

TEST(ReleaseManifest, ReadsEntriesAndKeepsPackagesWhole) {
  auto read = parse_release_manifest(catalog(R"({"windows-x86_64":)" + entry + "}", R"("sequence":null,)"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->sequence, std::nullopt);
  const auto& windows = read->platforms.at("windows-x86_64");
  EXPECT_EQ(windows.archive_bytes, 1000u);
  EXPECT_EQ(windows.package["release"], "v2");  // a repeated name keeps the later member
  EXPECT_TRUE(windows.package["archive_bytes"].is_number_float());

  auto later = parse_release_manifest(
      catalog(R"({"windows-x86_64":)" + entry + R"(,"windows-x86_64":["s","u","cd",7,null]})", R"("sequence":9,)"));
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->sequence, 9u);
  EXPECT_EQ(later->platforms.size(), 1u);
  EXPECT_EQ(later->platforms.at("windows-x86_64").archive_sha256, "cd");
  EXPECT_TRUE(later->platforms.at("windows-x86_64").package.is_null());

  auto array = parse_release_manifest(R"(["v2",null,{"macos":["s","u","a",0,{}]}])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->platforms.at("macos").url, "u");
}

TEST(ReleaseManifest, RefusalsFollowTheReadingRules) {
  expect_reads(parse_release_manifest,
               {
                   {catalog("{}"), ""},
                   {catalog("{}", R"("notes":[{"a":1}],)"), ""},
                   {catalog("{}", R"("sequence":18446744073709551615,)"), ""},
                   {catalog("{}", R"("sequence":-1,)"), "invalid value: integer `-1`, expected u64 for field `sequence`"},
                   {catalog("{}", R"("sequence":1.5,)"), "invalid type: floating point `1.5`, expected u64"},
                   {catalog("{}", R"("version":"v3",)"), "duplicate field `version`"},
                   {R"({"platforms":{}})", "missing field `version`"},
                   {R"({"version":"v"})", "missing field `platforms`"},
                   {catalog("null"), "invalid type: null, expected a map for field `platforms`"},
                   {catalog(R"({"macos":{"url":"u","archive_sha256":"a","archive_bytes":1,"package":{}}})"),
                    "missing field `signature`"},
                   {catalog(R"({"macos":{"signature":"s","url":"u","archive_sha256":"a","archive_bytes":1}})"),
                    "missing field `package`"},
                   {catalog(R"({"macos":{"signature":"s","url":"u","archive_sha256":"a","archive_bytes":-5,"package":{}}})"),
                    "invalid value: integer `-5`, expected u64 for field `archive_bytes`"},
                   {catalog(R"({"macos":["s","u","a",1,{},2]})"), "trailing characters"},
                   {R"(["v",null,{},4])", "trailing characters"},
                   {R"(["v",null])", "invalid length 2, expected struct ReleaseManifest with 3 elements"},
                   {catalog(R"({"macos":["s","u","a",1]})"), "invalid length 4, expected struct PlatformManifest with 5 elements"},
                   {catalog("{}") + "{}", "trailing characters"},
                   {catalog("{}") + " \t\r\n", ""},
                   {"[]", "invalid length 0, expected struct ReleaseManifest with 3 elements"},
                   {R"("v2")", "invalid type: string \"v2\", expected struct ReleaseManifest"},
               });
}

TEST(ReleaseManifest, PackagesNestWithinTheCap) {
  auto with_package = [](std::size_t levels) {
    return catalog(R"({"w":{"signature":"s","url":"u","archive_sha256":"a","archive_bytes":1,"package":)" +
                   nested(levels) + "}}");
  };
  // The catalog, its platform map and the entry take three levels.
  EXPECT_TRUE(parse_release_manifest(with_package(125)));
  auto deep = parse_release_manifest(with_package(126));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error(), ::testing::HasSubstr("recursion limit exceeded"));
}

}  // namespace
}  // namespace quelby::records
