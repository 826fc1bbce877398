/*
 * Pins the written form of the build record byte for byte, then the forms the readers accept and
 * refuse, and last what counts as the same build. Changing the order or the required marks of the
 * schema's fields breaks these tests.
 */
#include "host/records/provenance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quelby::records {
namespace {

using ::testing::HasSubstr;

TEST(HostRuntimeManifest, WritesThePrettyFileForm) {
  // The quote inside the commit checks escaping. The helpers are given out of name order and must
  // come out sorted, which std::map does by itself.
  HostRuntimeManifest manifest{7, "0.2.557", "abc\"1", "def", "2024-05-01T10:00:00Z",
                               {{"panestream-helper", "bb"}, {"desk-publisher", "aa"}}};
  EXPECT_EQ(host_runtime_manifest_to_json(manifest),
            "{\n"
            "  \"schema\": 7,\n"
            "  \"host_app_version\": \"0.2.557\",\n"
            "  \"host_app_commit\": \"abc\\\"1\",\n"
            "  \"daemon_source_commit\": \"def\",\n"
            "  \"built_at\": \"2024-05-01T10:00:00Z\",\n"
            "  \"sidecar_sha256\": {\n"
            "    \"desk-publisher\": \"aa\",\n"
            "    \"panestream-helper\": \"bb\"\n"
            "  }\n"
            "}");
  // An empty map is still written, as {}, and not left out.
  manifest.sidecar_sha256.clear();
  EXPECT_THAT(host_runtime_manifest_to_json(manifest), ::testing::EndsWith("\"sidecar_sha256\": {}\n}"));
}

TEST(HostRuntimeManifest, ReadsBothFormsAndRoundTrips) {
  // Repeating a helper name inside the map is allowed and the last digest wins, so
  // "desk-publisher" ends as "c". The unknown member "other" is skipped, and a schema of 0 is
  // accepted.
  const char* full = R"({"sidecar_sha256":{"panestream-helper":"b","desk-publisher":"a","desk-publisher":"c"},
      "built_at":"t","schema":0,"host_app_version":"v","host_app_commit":"c","daemon_source_commit":"d",
      "other":[{"x":null}]})"
                     "\n\t ";
  auto manifest = parse_host_runtime_manifest(full);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->schema, 0);
  EXPECT_EQ(manifest->sidecar_sha256.at("desk-publisher"), "c");
  auto back = parse_host_runtime_manifest(host_runtime_manifest_to_json(*manifest));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *manifest);

  // Five elements are enough in the array form because the sixth field is optional; 255 is the
  // largest schema value a u8 holds.
  auto five = parse_host_runtime_manifest(R"([255,"v","c","d","t"])");
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->schema, 255);
  EXPECT_TRUE(five->sidecar_sha256.empty());

  auto from_value = host_runtime_manifest_from_value(
      nlohmann::json::parse(R"({"schema":1,"host_app_version":"v","host_app_commit":"c","daemon_source_commit":"d","built_at":"t"})"));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_TRUE(from_value->sidecar_sha256.empty());
}

TEST(HostRuntimeManifest, RefusesWhatTheRulesRefuse) {
  const std::string base = R"("host_app_version":"v","host_app_commit":"c","daemon_source_commit":"d")";
  // A repeated field of the record is refused, unlike a repeated helper name. The array form fails
  // with four elements, which leaves out built_at, and with seven, one more than the schema has
  // fields.
  const std::pair<std::string, const char*> cases[] = {
      {"{\"schema\":256," + base + ",\"built_at\":\"t\"}", "expected u8"},
      {"{\"schema\":-1," + base + ",\"built_at\":\"t\"}", "expected u8"},
      {"{\"schema\":1," + base + "}", "missing field `built_at`"},
      {"{" + base + "}", "missing field `schema`"},
      {"{\"schema\":1,\"schema\":1," + base + ",\"built_at\":\"t\"}", "duplicate field `schema`"},
      {"{\"schema\":1," + base + ",\"built_at\":\"t\",\"sidecar_sha256\":{\"a\":1}}", "invalid type"},
      {"{\"schema\":1," + base + ",\"built_at\":\"t\",\"sidecar_sha256\":[]}", "expected a map"},
      {"{\"schema\":1," + base + ",\"built_at\":\"t\"} {}", ""},
      {"{\"schema\":1," + base + ",\"built_at\":\"t\"}x", ""},
      {R"([1,"v","c","d"])", "invalid length 4, expected struct HostRuntimeManifest with 6 elements"},
      {R"([1,"v","c","d","t",{},null])", "invalid length 7, expected struct HostRuntimeManifest with 6 elements"},
      {R"("manifest")", "expected struct HostRuntimeManifest"},
  };
  for (const auto& [input, message] : cases) {
    auto manifest = parse_host_runtime_manifest(input);
    // Ends the test at the first text that wrongly reads, before error() is called on a record.
    ASSERT_FALSE(manifest) << input;
    EXPECT_THAT(manifest.error(), HasSubstr(message)) << input;
  }
}

TEST(HostRuntimeManifest, SameProvenanceIgnoresSchemaAndBuildTime) {
  HostRuntimeManifest a{1, "v", "c", "d", "t1", {{"desk-publisher", "aa"}}};
  HostRuntimeManifest b = a;
  b.schema = 2;
  b.built_at = "t2";
  EXPECT_TRUE(same_runtime_manifest(a, b));
  b.sidecar_sha256["panestream-helper"] = "bb";
  EXPECT_FALSE(same_runtime_manifest(a, b));
  // Starts again from a, since the extra helper added above would make the comparison false
  // whatever the commit was.
  b = a;
  b.daemon_source_commit = "e";
  EXPECT_FALSE(same_runtime_manifest(a, b));
}

}  // namespace
}  // namespace quelby::records
