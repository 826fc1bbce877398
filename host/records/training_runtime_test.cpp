/*
 * Pins down how the three training records are read and how a status is written, down to the
 * wording of errors. Small builders produce a valid JSON text with a slot for extra members, and
 * the tests vary one thing at a time: a missing, repeated, unknown or mistyped member, a number at
 * the edge of its range, or an array of the wrong length. Tables of cases pair an input with a
 * piece of the expected error, where an empty piece means that the read must succeed.
 */
#include "host/records/training_runtime.hpp"

#include <nlohmann/json.hpp>

#include "host/records/record_test_cases.hpp"

namespace quelby::records::training_runtime {
namespace {

using testing_support::expect_reads;
using testing_support::nested;

// The required members of a status apart from `updated_at`. The text ends in a comma, so another
// member must follow before the object is closed.
const std::string twelve =
    R"("engine":"mlx_training","state":"installed","release":"mlx-training-0.32.2-0.7.12-quelby.14",)"
    R"("mlx_lm_version":"0.32.2","mlx_vlm_version":"0.7.12","archive_sha256":"a","manifest_sha256":"m",)"
    R"("python_sha256":"p","code_signing":"developer_id","team_id":"T","detail":"",)";

// `extra` is either empty or a run of members ending in a comma. `updated_at` is raw JSON text
// rather than a number, so cases can pass `1.5`, `-1` or a quoted string.
std::string status(const std::string& extra, const std::string& updated_at = "5") {
  return "{" + twelve + extra + R"("updated_at":)" + updated_at + "}";
}

// Changes the first match and leaves later ones alone. `from` has to occur in the text: otherwise
// `find` yields `npos` and `replace` throws `std::out_of_range`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// The first eleven values of the array form, with the bracket left open. Adding `,null,{},9]`
// gives the full fourteen.
const std::string array_prefix = R"(["e","s","r","0.32.2","0.7.12","a","m","p","c","T","d")";

// A plain status leaves both optional members at their defaults; the table then goes through the
// departures from it.
TEST(TrainingRuntimeStatus, ReadingFollowsTheRules) {
  auto read = parse_training_runtime_status(status(""));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->detail_code, std::nullopt);
  EXPECT_TRUE(read->detail_params.empty());
  // Unknown keys are ignored and names are case-sensitive, so `Engine` does not count as a second
  // `engine`. `null` is accepted for `detail_code` but not for `detail` or `detail_params`. In the
  // array form, the length in an error is the place of the first value that could not be filled:
  // eleven values still report 13, because places 11 and 12 fall back to their defaults and
  // `updated_at` at place 13 does not.
  expect_reads(parse_training_runtime_status,
               {
                   {status(R"("detail_code":null,)"), ""},
                   {status(R"("runtime_sha256":[{"a":null}],)"), ""},
                   {replaced(status(""), R"("team_id":"T")", R"("team_id":null)"),
                    "invalid type: null, expected a string for field `team_id`"},
                   {replaced(status(""), R"("detail":"")", R"("detail":null)"), "for field `detail`"},
                   {status(R"("detail_params":null,)"), "for field `detail_params`"},
                   {status(R"("state":"installed",)"), "duplicate field `state`"},
                   {"{" + twelve.substr(twelve.find("\"release\"")) + R"("updated_at":1})", "missing field `engine`"},
                   {"{" + twelve + R"("x":0})", "missing field `updated_at`"},
                   {R"({"engine":"e","state":"s","release":"r","mlx_lm_version":"","mlx_vlm_version":"",)"
                    R"("archive_sha256":"","manifest_sha256":"","python_sha256":"","code_signing":"","detail":"","updated_at":1})",
                    "missing field `team_id`"},
                   {status("", "0"), ""},
                   {status("", "18446744073709551615"), ""},
                   {status("", "-1"), "invalid value: integer `-1`"},
                   {status("", "1.5"), "invalid type: floating point `1.5`"},
                   {status("", "1e3"), "invalid type: floating point"},
                   {status("", "\"5\""), "invalid type: string \"5\""},
                   {status(R"("Engine":"x",)"), ""},
                   {status(R"("detail_params":{"n":7},)"), "data did not match any variant of untagged enum SavedForm"},
                   {status("") + "\r\n", ""},
                   {status("") + "[]", "trailing characters"},
                   {"", "EOF while parsing a value"},
                   {"true", "invalid type: boolean `true`, expected struct RuntimeStatus"},
                   {array_prefix + ",null,{},9]", ""},
                   {array_prefix + ",null,{}]", "invalid length 13, expected struct RuntimeStatus with 14 elements"},
                   {array_prefix + "]", "invalid length 13, expected struct RuntimeStatus with 14 elements"},
                   {array_prefix + ",null,{},9,0]", "invalid length 15, expected struct RuntimeStatus with 14 elements"},
               });
}

// Covers the parameters of a status, whose values are messages that can hold further messages.
TEST(TrainingRuntimeStatus, SavedMessagesAndLastWinsParameters) {
  // `error` appears twice inside `detail_params`. That is a map, so the later value replaces the
  // earlier one, whereas a repeated member of the record itself is an error.
  auto read = parse_training_runtime_status(status(
      R"("detail_code":"native.training.failed","detail_params":{"error":"old","error":{"code":"native.x","params":{"p":"q"},"text":"T"}},)"));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->detail_params.size(), 1u);
  const auto& error = read->detail_params.at("error");
  EXPECT_EQ(error.code, "native.x");
  EXPECT_EQ(error.params.at("p").text, "q");
  // Saved messages nest up to the depth cap and no further.
  std::string deep_param = "\"x\"";
  // Each round wraps the text in two objects, the message and its `params`. After 63 rounds that
  // is 126 levels, and the status and `detail_params` objects bring it to 128, which must still be
  // read.
  for (int i = 0; i < 63; ++i) deep_param = R"({"code":"c","params":{"p":)" + deep_param + "}}";
  EXPECT_TRUE(parse_training_runtime_status(status(R"("detail_params":{"e":)" + deep_param + "},")));
  // One more round makes 130 levels, which has to fail as an error value.
  deep_param = R"({"code":"c","params":{"p":)" + deep_param + "}}";
  auto too_deep = parse_training_runtime_status(status(R"("detail_params":{"e":)" + deep_param + "},"));
  ASSERT_FALSE(too_deep);
  EXPECT_THAT(too_deep.error(), ::testing::HasSubstr("recursion limit exceeded"));
}

// Compares the whole text, so a change to the field order, the indent or the end of the output
// shows up here.
TEST(TrainingRuntimeStatus, WrittenFormIsPrettyInTableOrder) {
  // The values are given by position and follow the order of the struct's members. The zero
  // `updated_at` and the blank strings must still be written, while the two unset optional members
  // must not.
  RuntimeStatus s{"mlx_training", "error", "r", "", "", "", "", "", "", "", "failed", std::nullopt, {}, 0};
  EXPECT_EQ(training_runtime_status_to_json(s),
            "{\n  \"engine\": \"mlx_training\",\n  \"state\": \"error\",\n  \"release\": \"r\",\n"
            "  \"mlx_lm_version\": \"\",\n  \"mlx_vlm_version\": \"\",\n  \"archive_sha256\": \"\",\n"
            "  \"manifest_sha256\": \"\",\n  \"python_sha256\": \"\",\n  \"code_signing\": \"\",\n"
            "  \"team_id\": \"\",\n  \"detail\": \"failed\",\n  \"updated_at\": 0\n}");
  s.detail_code = "native.training.x";
  // A message with neither code nor parameters is written as a bare string, not as an object.
  s.detail_params = {{"error", foundation::NativeError{"boom", std::nullopt, {}}}};
  std::string written = training_runtime_status_to_json(s);
  EXPECT_NE(written.find("  \"detail_code\": \"native.training.x\",\n  \"detail_params\": {\n    \"error\": \"boom\"\n  },\n"),
            std::string::npos)
      << written;
  auto back = parse_training_runtime_status(written);
  ASSERT_TRUE(back);
  // The bare string must read back as an equal message, so saving and loading a status loses
  // nothing.
  EXPECT_EQ(*back, s);
}

// `extra` goes in just before `files` and must end in a comma when it is not empty. `files`
// repeats the key `b` on purpose, to show which value is kept.
std::string manifest(const std::string& extra, const std::string& schema_version = "1") {
  return R"({"schema_version":)" + schema_version +
         R"(,"release":"r","python_version":"3.12","mlx_lm_version":"a","mlx_vlm_version":"b",)"
         R"("requirements_lock_sha256":"l","license_inventory_path":"third-party-licenses.json",)"
         R"("license_inventory_sha256":"i","license_component_count":1,)"
         R"("dependencies":[{"name":"n","normalized_name":"n","version":"1","declared_license_expression":"MIT",)"
         R"("license_classifiers":["c"],"license_file_count":1}],)" +
         extra + R"("files":{"b":"2","a":"1","b":"3"}})";
}

TEST(TrainingRuntimeManifest, ReadingFollowsTheRules) {
  auto read = parse_training_runtime_manifest(manifest(""));
  ASSERT_TRUE(read) << read.error();
  // The second `b` wins, so its value is `3` and not `2`.
  EXPECT_EQ(read->files, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  ASSERT_EQ(read->dependencies.size(), 1u);
  EXPECT_EQ(read->dependencies[0].license_classifiers, std::vector<std::string>{"c"});
  // Versions 2 and 4294967295 are both read, since the reader checks the range of `schema_version`
  // and not its meaning. The repeated `license_component_count` holds `3.0`, which is no valid
  // count, yet the duplicate is what gets reported. The `substr` cases cut the text at `files` to
  // drop that member or give it another value.
  expect_reads(parse_training_runtime_manifest,
               {
                   {manifest(R"("build":{"x":[1]},)"), ""},
                   {manifest("", "2"), ""},
                   {manifest("", "4294967295"), ""},
                   {manifest("", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
                   {manifest("", "-1"), "invalid value: integer `-1`, expected u32"},
                   {manifest("", "1.0"), "invalid type: floating point `1.0`, expected u32"},
                   {manifest(R"("license_component_count":3.0,)"), "duplicate field `license_component_count`"},
                   {R"({"files":{}})", "missing field `schema_version`"},
                   {manifest("").substr(0, manifest("").find(",\"files\"")) + "}", "missing field `files`"},
                   {manifest("").substr(0, manifest("").find("\"files\"")) + R"("files":{}})", ""},
                   {manifest("").substr(0, manifest("").find("\"files\"")) + R"("files":{"a":1}})",
                    "expected a string for field `files`"},
                   {manifest(R"("schema_version":1,)"), "duplicate field `schema_version`"},
                   {manifest("") + " ", ""},
                   {manifest("") + ",", "trailing characters"},
                   {R"([1,"r","3.12","a","b","l","p","i",0,[],{}])", ""},
                   {R"([1,"r","3.12","a","b","l","p","i",0,[]])", "invalid length 10, expected struct RuntimeManifest with 11 elements"},
                   {R"([1,"r","3.12","a","b","l","p","i",0,[],{},1])", "invalid length 12, expected struct RuntimeManifest with 11 elements"},
                   {R"([1,"r","3.12","a","b","l","p","i",3.0,[],{}])", "invalid type: floating point `3.0`, expected u64"},
                   {R"([1,"r","3.12","a","b","l","p","i",0,null,{}])", "expected a sequence for field `dependencies`"},
                   {R"([1,"r","3.12","a","b","l","p","i",0,[{"name":"n"}],{}])", "missing field `normalized_name`"},
               });
}

const std::string training_package =
    R"({"release":"mlx-training-0.32.2-0.7.12-quelby.14","archive":"runtime.tar.gz","archive_sha256":"a",)"
    R"("manifest_sha256":"m","license_inventory_sha256":"l","license_component_count":0,"python_sha256":"p",)"
    R"("mlx_lm_version":"0.32.2","mlx_vlm_version":"0.7.12","code_signing":"developer_id","team_id":"T"})";

// All edits are made to one parsed package, so their order matters: the count is first a string,
// then negative, and finally erased.
TEST(TrainingPackageManifest, ReadsFromTheParsedPackageAndWrapsItsErrors) {
  auto package = nlohmann::json::parse(training_package);
  auto read = read_training_package_manifest(package);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->license_component_count, 0u);
  package["license_component_count"] = "12";
  // A number in quotes is not converted, even though its digits would fit.
  EXPECT_EQ(read_training_package_manifest(package).error(),
            "parse training runtime package metadata: invalid type: string \"12\", expected u64");
  package["license_component_count"] = -1;
  EXPECT_EQ(read_training_package_manifest(package).error(),
            "parse training runtime package metadata: invalid value: integer `-1`, expected u64");
  package.erase("license_component_count");
  EXPECT_EQ(read_training_package_manifest(package).error(),
            "parse training runtime package metadata: missing field `license_component_count`");
  // An array is taken as the positional form, so one value fills `release` and the error names
  // place 1, where `archive` is missing.
  EXPECT_EQ(read_training_package_manifest(nlohmann::json::array({"r"})).error(),
            "parse training runtime package metadata: invalid length 1, expected struct PackageManifest with 11 elements");
  // A JSON `null` is an error, not an empty package.
  EXPECT_EQ(read_training_package_manifest(nlohmann::json(nullptr)).error(),
            "parse training runtime package metadata: invalid type: null, expected struct PackageManifest");
}

}  // namespace
}  // namespace quelby::records::training_runtime
