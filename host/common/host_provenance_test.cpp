/*
 * Runs the provenance writer against real files under a temporary root and checks its result, its
 * exact failure texts and what is left on disk. The fixture lays out the resource folder, ship()
 * fills it with a bundled record, and digests() stands in for the lookup of installed helpers.
 * Several tests call the writer repeatedly on the same folders, so the order of their steps
 * matters. The daemon folder search is tested apart, on plain strings.
 */
#include "host/common/host_provenance.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "host/common/launch_agent.hpp"
#include "host/common/recording_app.hpp"
#include "host/common/home_fixture_for_tests.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/torn_files.hpp"

namespace quelby::common {
namespace {
namespace fs = std::filesystem;

using Digests = std::map<std::string, std::string>;

class HostProvenanceTest : public test::HomeFolderTest {
 protected:
  void SetUp() override {
    HomeFolderTest::SetUp();
    app_.resources = root() / "resources";
    // Only the folders are made here. Without pyproject.toml the source lookup still answers none,
    // so a test that needs sources must call ship() first.
    fs::create_directories(sources() / agent_package_folder);
  }
  fs::path sources() const { return *app_.resources / "daemon-src"; }
  fs::path current() const { return home_ / ".k2k" / "host-app-runtime-manifest.json"; }
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // before the writer reads them. Calling it again truncates and rewrites them. Schema 1 and the
  // digest "old" differ from what the writer must produce, so a value merely copied through would
  // show.
  void ship(const std::string& commit = "d1") {
    std::ofstream(sources() / "pyproject.toml") << "";
    std::ofstream(sources() / agent_package_folder / "_host_runtime_manifest.json")
        << R"({"schema":1,"host_app_version":"0.2.557","host_app_commit":"c1","daemon_source_commit":")" << commit
        << R"(","built_at":"2026-12-01T00:00:00Z","sidecar_sha256":{"old":"00"}})";
  }
  static SidecarDigests digests(Digests value) {
    // Captured by value because the returned function outlives the parameter.
    return [value] { return std::expected<Digests, std::string>(value); };
  }

  test::RecordingApp app_;
  const Digests two{{"desk-publisher", "aa"}, {"panestream-helper", "bb"}};
};

TEST_F(HostProvenanceTest, NoPackagedSourcesWritesNothing) {
  auto result = write_current_host_provenance(app_, digests(two));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(fs::exists(current()));
}

TEST_F(HostProvenanceTest, WritesSchemaTwoWithInstalledDigests) {
  ship();
  auto result = write_current_host_provenance(app_, digests(two));
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->schema, 2);
  EXPECT_EQ((*result)->sidecar_sha256, two);
  EXPECT_EQ((*result)->built_at, "2026-12-01T00:00:00Z");
  std::ifstream in(current());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The record must end with a line feed after its closing brace.
  EXPECT_TRUE(text.ends_with("}\n"));
  auto reread = records::parse_host_runtime_manifest(text);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, **result);
}

TEST_F(HostProvenanceTest, Failures) {
  // A commit of spaces only must count as missing, though the field is present and parses.
  ship("   ");
  EXPECT_EQ(write_current_host_provenance(app_, digests(two)).error(), "bundled Host provenance is incomplete");
  ship();
  EXPECT_EQ(write_current_host_provenance(app_, digests({{"one", "1"}})).error(),
            "active Host sidecar provenance is incomplete (expected 2, found 1)");
  EXPECT_EQ(write_current_host_provenance(app_, digests({{"a", "1"}, {"b", "2"}, {"c", "3"}})).error(),
            "active Host sidecar provenance is incomplete (expected 2, found 3)");
  // The bundled record is valid at this point, so the error can only come from the digests, and it
  // must be passed on unchanged.
  SidecarDigests missing = [] { return std::expected<Digests, std::string>(std::unexpected("helper missing")); };
  EXPECT_EQ(write_current_host_provenance(app_, missing).error(), "helper missing");
  std::ofstream(sources() / agent_package_folder / "_host_runtime_manifest.json") << "{";
  EXPECT_TRUE(write_current_host_provenance(app_, digests(two)).error().starts_with("parse bundled Host provenance: "));
  fs::remove(sources() / agent_package_folder / "_host_runtime_manifest.json");
  EXPECT_TRUE(write_current_host_provenance(app_, digests(two)).error().starts_with("read bundled Host provenance: "));
  // Puts back the record removed above; otherwise the read failure would hide the folder failure
  // wanted next.
  ship();
  // A plain file can take this name only because none of the refused calls above got as far as
  // creating the folder.
  std::ofstream(home_ / ".k2k") << "file in the way";
  EXPECT_TRUE(write_current_host_provenance(app_, digests(two))
                  .error()
                  .starts_with("create current Host provenance directory: "));
}

// The bundled provenance is the build's own; the current one is made from it. A bundled file that
// reads but does not parse is answered as such: nothing is made from it, the current one an earlier
// run wrote stays, and the bundled file is left as it is.
TEST_F(HostProvenanceTest, ATornBundledProvenanceWritesNothing) {
  ship();
  // This good run leaves the earlier record that every refusal below must keep.
  ASSERT_TRUE(write_current_host_provenance(app_, digests(two)));
  const fs::path bundled = sources() / agent_package_folder / "_host_runtime_manifest.json";
  const std::string earlier = quelby::testing::bytes_of(current());
  // Well-formed JSON that lacks most of the fields: the parser has to refuse it too, not only text
  // cut short.
  const std::string another_shape = R"({"schema":1,"host_app_version":"0.2.557"})";
  // The range expression is evaluated once, so all variants derive from the intact bytes read
  // before the first one overwrites the file.
  for (const auto& torn : quelby::testing::torn_files(quelby::testing::bytes_of(bundled), another_shape)) {
    SCOPED_TRACE(torn.what);
    quelby::testing::put_torn(bundled, torn.bytes);
    auto refused = write_current_host_provenance(app_, digests(two));
    ASSERT_FALSE(refused) << "a torn bundled provenance was taken";
    EXPECT_TRUE(refused.error().starts_with("parse bundled Host provenance: ")) << refused.error();
    EXPECT_EQ(quelby::testing::bytes_of(bundled), torn.bytes);
    EXPECT_EQ(quelby::testing::bytes_of(current()), earlier);
  }
}

TEST(DaemonDirs, PlainSubstringSearch) {
  EXPECT_TRUE(is_inside_daemon_dirs("python at /opt/q/daemon/bin/python", "/opt/q"));
  EXPECT_TRUE(is_inside_daemon_dirs("/opt/q/daemon-releases/r1", "/opt/q"));
  // The search is case-sensitive: "/opt/Q/daemon" does not hold "/opt/q/daemon".
  EXPECT_FALSE(is_inside_daemon_dirs("/opt/Q/daemon", "/opt/q"));
  // A folder named "daemon" under another root does not count.
  EXPECT_FALSE(is_inside_daemon_dirs("/opt/other/daemon", "/opt/q"));
}

}  // namespace
}  // namespace quelby::common
