/*
 * Covers the readers of the runtime status, the release manifest and the package metadata. Status
 * documents are assembled from a fixed run of required members plus a spliced fragment, so each
 * case shows only what differs. Besides the values read, the tests fix the wording of the errors,
 * including the lengths reported for arrays and the phrase put before package errors.
 */
#include "host/records/exo_runtime.hpp"

#include <nlohmann/json.hpp>

#include "host/records/record_test_cases.hpp"

namespace quelby::records::exo_runtime {
namespace {

using testing_support::expect_reads;
using testing_support::nested;

// A fragment and not a whole document: it has no braces and ends in a comma, because status()
// appends further members. updated_at is left out here so that each case can choose its own.
const std::string required_members =
    R"("engine":"exo_mlx","state":"installed","release":"v1.0.71-quelby.3","archive_sha256":"a",)"
    R"("runtime_sha256":"r","code_signing":"developer_id","detail":"",)";

// `extra` must be empty or end with a comma, as updated_at follows it directly. `updated_at` is
// inserted as raw JSON, not as a quoted string, which lets cases pass -1, 1.5 or a string with its
// own quotes.
std::string status(const std::string& extra, const std::string& updated_at = "1700000000") {
  return "{" + required_members + extra + R"("updated_at":)" + updated_at + "}";
}

TEST(ExoRuntimeStatus, ReadsTheRequiredMembersAndDefaultsTheRest) {
  auto read = parse_exo_runtime_status(status(""));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->team_id, "");
  EXPECT_EQ(read->detail_code, std::nullopt);
  EXPECT_TRUE(read->detail_params.empty());
  EXPECT_EQ(read->updated_at, 1700000000u);

  // The same values in reverse order must give an equal record, so reading does not depend on
  // member order.
  auto shuffled = parse_exo_runtime_status(
      R"({"updated_at":1700000000,"detail":"","code_signing":"developer_id","runtime_sha256":"r",)"
      R"("archive_sha256":"a","release":"v1.0.71-quelby.3","state":"installed","engine":"exo_mlx"})");
  ASSERT_TRUE(shuffled);
  EXPECT_EQ(*shuffled, *read);

  // "p" occurs twice inside detail_params, first as plain text and then as a coded error. Keys of
  // this map may repeat, whereas a repeated member of the record itself is refused.
  auto full = parse_exo_runtime_status(
      status(R"("team_id":"T","detail_code":"native.exo.x","detail_params":{"p":"a","p":{"code":"c","params":{},"text":"t"}},)"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->team_id, "T");
  EXPECT_EQ(full->detail_code, "native.exo.x");
  ASSERT_EQ(full->detail_params.size(), 1u);
  EXPECT_EQ(full->detail_params.at("p").code, "c");  // the later value wins
}

TEST(ExoRuntimeStatus, RefusalsFollowTheReadingRules) {
  // A short array is reported by the index of the first required element it lacks, not by its own
  // size. Eight elements fill 0 to 7, detail_code and detail_params at 8 and 9 can default, and
  // updated_at at 10 is missing, hence "invalid length 10". Six elements let team_id at 6 default
  // and fail on detail at 7. An array that is too long is reported by its real count, 12.
  expect_reads(parse_exo_runtime_status,
               {
                   {status(R"("detail_code":null,)"), ""},
                   {status(R"("team_id":null,)"), "invalid type: null, expected a string for field `team_id`"},
                   {status(R"("detail_params":null,)"), "expected a map for field `detail_params`"},
                   {status(R"("mlx_lm_version":{"a":[1,{}]},)"), ""},
                   {status(R"("state":"x",)"), "duplicate field `state`"},
                   {status(R"("Engine":"x",)"), ""},
                   {R"({"Engine":"exo_mlx"})", "missing field `engine`"},
                   {R"({"release":"r"})", "missing field `engine`"},
                   {R"({"engine":"e","state":"s","release":"r","archive_sha256":"a","runtime_sha256":"r",)"
                    R"("code_signing":"c","updated_at":1})",
                    "missing field `detail`"},
                   {status("", "0"), ""},
                   {status("", "18446744073709551615"), ""},
                   {status("", "-1"), "invalid value: integer `-1`, expected u64"},
                   {status("", "1.5"), "invalid type: floating point `1.5`, expected u64"},
                   {status("", "1e3"), "invalid type: floating point `1000.0`, expected u64"},
                   {status("", "\"1700000000\""), "invalid type: string \"1700000000\", expected u64"},
                   {status(R"("detail_params":{"p":5},)"), "data did not match any variant of untagged enum SavedForm"},
                   {status("") + "\n\n", ""},
                   {status("") + " {}", "trailing characters"},
                   {status("") + "x", "trailing characters"},
                   {"5", "invalid type: integer `5`, expected struct RuntimeStatus"},
                   {R"(["exo_mlx","installed","v","a","r","developer_id","T","d",null,{},7])", ""},
                   {R"(["exo_mlx","installed","v","a","r","developer_id","T","d"])",
                    "invalid length 10, expected struct RuntimeStatus with 11 elements"},
                   {R"(["exo_mlx","installed","v","a","r","developer_id"])",
                    "invalid length 7, expected struct RuntimeStatus with 11 elements"},
                   {R"(["exo_mlx","installed","v","a","r","developer_id","T","d",null,{},7,8])",
                    "invalid length 12, expected struct RuntimeStatus with 11 elements"},
               });
}

TEST(ExoRuntimeStatus, NestingStopsAt128Levels) {
  // The record's own braces count as one level: 127 inner levels make 128 and still read, while
  // 128 make 129 and hit the limit. The limit holds even though "extra" is an unknown member whose
  // value is skipped.
  auto inner = [](std::size_t levels) { return status(R"("extra":)" + nested(levels) + ","); };
  EXPECT_TRUE(parse_exo_runtime_status(inner(127)));
  auto deep = parse_exo_runtime_status(inner(128));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error(), ::testing::HasSubstr("recursion limit exceeded"));
}

TEST(ExoRuntimeManifest, ReadsBothFormsAndRequiresBothMembers) {
  auto array = parse_exo_runtime_manifest(R"(["v1.0.71-quelby.3","abc"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (RuntimeManifest{"v1.0.71-quelby.3", "abc"}));
  // Both members are required, so an array must have exactly two elements, while an object may
  // carry extra keys such as "x".
  expect_reads(parse_exo_runtime_manifest, {
                                               {R"({"release":"v","runtime_sha256":"x","x":[]})", ""},
                                               {R"({"release":"v"})", "missing field `runtime_sha256`"},
                                               {R"(["v"])", "invalid length 1, expected struct RuntimeManifest with 2 elements"},
                                               {R"(["v","x","y"])", "invalid length 3"},
                                               {R"("v")", "expected struct RuntimeManifest"},
                                           });
}

TEST(ExoPackageManifest, ReadsFromTheParsedPackageAndWrapsItsErrors) {
  // "built_at" is not in the schema and must not disturb the read.
  auto package = nlohmann::json::parse(
      R"({"release":"v1.0.71-quelby.3","archive":"exo.tar.gz","archive_sha256":"a","runtime_sha256":"r",)"
      R"("code_signing":"developer_id","team_id":"ABCDE12345","built_at":"2026-01-01"})");
  auto read = read_exo_package_manifest(package);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->archive, "exo.tar.gz");
  EXPECT_EQ(read->team_id, "ABCDE12345");

  package["team_id"] = nullptr;
  // A null does not count as missing. The error for a parsed value stops at "expected a string",
  // without the field name that the status cases expect from the text reader.
  auto null_team = read_exo_package_manifest(package);
  ASSERT_FALSE(null_team);
  EXPECT_EQ(null_team.error(), "parse Exo runtime package metadata: invalid type: null, expected a string");
  package.erase("team_id");
  package.erase("archive");
  // archive and team_id are both gone by now; archive comes first in the schema, so it is the one
  // named.
  EXPECT_EQ(read_exo_package_manifest(package).error(), "parse Exo runtime package metadata: missing field `archive`");
  EXPECT_EQ(read_exo_package_manifest(nlohmann::json("x")).error(),
            "parse Exo runtime package metadata: invalid type: string \"x\", expected struct PackageManifest");
  // Two elements fill release and archive, so the first one lacking is archive_sha256 at index 2,
  // which gives "invalid length 2".
  EXPECT_EQ(read_exo_package_manifest(nlohmann::json::array({"v", "a"})).error(),
            "parse Exo runtime package metadata: invalid length 2, expected struct PackageManifest with 6 elements");
}

}  // namespace
}  // namespace quelby::records::exo_runtime
