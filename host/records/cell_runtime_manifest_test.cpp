/*
 * Checks the manifest reader on object and array text, first for what it accepts and then for the
 * exact refusals. The two builders produce valid text as plain strings, so a test can cut, insert
 * or replace characters to reach JSON that a JSON library would not write, such as repeated keys.
 */
#include "host/records/cell_runtime_manifest.hpp"

#include "host/records/record_test_cases.hpp"

namespace quelby::records {
namespace {

using testing_support::expect_reads;

// The ten required values in table order, without brackets, so a test can append optional values
// or cut the last one off.
const std::string ten =
    R"(1,"r1","rev","7","3.12.4","AB","cell",["a"],["python/python.exe","-m","coordinator"],{"x":"1"})";

// The extra text is inserted as it stands before "files" and must bring its own trailing comma.
// The schema version is raw text too, which allows 1.0 or -1.
std::string manifest(const std::string& extra, const std::string& schema_version = "1") {
  return R"({"schema_version":)" + schema_version +
         R"(,"release":"r1","coordinator_revision":"rev","coordinator_schema_version":"7","python_version":"3.12.4",)"
         R"("requirements_lock_sha256":"AB","role":"cell","conformance":["a","b"],)"
         R"("entrypoint":["python/python.exe","-m","coordinator"],)" +
         extra + R"("files":{"b":"2","a":"1","b":"3"}})";
}

TEST(CellRuntimeManifest, ReadsBothFormsWithOptionalNumbers) {
  auto read = parse_cell_runtime_manifest(manifest(R"("sequence":4,"pack_contract":null,"release_level":0,)"));
  ASSERT_TRUE(read) << read.error();
  // "b" comes twice in the text, and the later "3" replaces "2". Below, null reads as no value
  // while 0 stays a real 0.
  EXPECT_EQ(read->files, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(read->sequence, 4u);
  EXPECT_EQ(read->pack_contract, std::nullopt);
  EXPECT_EQ(read->release_level, 0u);
  EXPECT_EQ(read->min_release_level, std::nullopt);

  auto ten_values = parse_cell_runtime_manifest("[" + ten + "]");
  ASSERT_TRUE(ten_values) << ten_values.error();
  EXPECT_EQ(ten_values->sequence, std::nullopt);
  // The last of the fourteen is the largest 64-bit value, which must not lose digits through a
  // double.
  auto fourteen = parse_cell_runtime_manifest("[" + ten + ",1,null,3,18446744073709551615]");
  ASSERT_TRUE(fourteen) << fourteen.error();
  EXPECT_EQ(fourteen->min_release_level, 18446744073709551615u);
}

TEST(CellRuntimeManifest, RefusalsFollowTheReadingRules) {
  // The added role follows a valid one, so it is refused as a duplicate before its null matters.
  // 4294967296 is one more than a u32 holds. Cutting the files object off leaves nine values.
  expect_reads(parse_cell_runtime_manifest,
               {
                   {manifest("", "2"), ""},
                   {manifest("", "1.0"), "invalid type: floating point `1.0`, expected u32 for field `schema_version`"},
                   {manifest("", "-1"), "invalid value: integer `-1`, expected u32"},
                   {manifest("", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
                   {manifest(R"("role":null,)"), "duplicate field `role`"},
                   {manifest(R"("sequence":-1,)"), "invalid value: integer `-1`, expected u64 for field `sequence`"},
                   {manifest(R"("sequence":"1",)"), "invalid type: string \"1\", expected u64"},
                   {manifest(R"("unknown":{"deep":[[]]},)"), ""},
                   {R"({"release":"r"})", "missing field `schema_version`"},
                   {manifest("").substr(0, manifest("").find(",\"files\"")) + "}", "missing field `files`"},
                   {"[" + ten.substr(0, ten.rfind(",{")) + "]", "invalid length 9, expected struct RuntimeManifest with 14 elements"},
                   {"[" + ten + ",1,2,3,4,5]", "trailing characters"},
                   {manifest("") + "]", "trailing characters"},
                   {"true", "invalid type: boolean `true`, expected struct RuntimeManifest"},
               });
  // A list whose items are not all strings, or files whose digests are not strings.
  std::string list = manifest("");
  // The 9, and the 7 below, are the lengths of the text being replaced.
  list.replace(list.find(R"(["a","b"])"), 9, R"(["a",2])");
  EXPECT_THAT(parse_cell_runtime_manifest(list).error(), ::testing::HasSubstr("for field `conformance`"));
  std::string files = manifest("");
  files.replace(files.find(R"("a":"1")"), 7, R"("a":1)");
  EXPECT_THAT(parse_cell_runtime_manifest(files).error(), ::testing::HasSubstr("for field `files`"));
}

}  // namespace
}  // namespace quelby::records
