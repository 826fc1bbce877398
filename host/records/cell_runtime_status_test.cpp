/*
 * Pins the text forms of the runtime status and of an installed release: which keys may be
 * missing, which values are refused and in which order keys are written. Texts made by status_text
 * go through the reader, and the writer's output is read back, so reader and writer are held to
 * each other. The last test takes the same path through a real file under the fixture's root and
 * replaces one report with another.
 */
#include "host/records/cell_runtime_status.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/machine_root_fixture.hpp"

namespace quelby::records {
namespace {

// Exactly 40 lower-case hexadecimal digits, so a row using it in the validity table can fail only
// by its other parts.
const std::string kStatusRevision(40, 'a');

// The extra text lands between "detail" and "updated_at" and must bring its own leading comma:
// `,"sequence":7` gives `"detail":"","sequence":7,"updated_at":5}`. The closing brace is already
// there, so whatever a caller appends to the result stands after the object.
std::string status_text(const std::string& extra) {
  return R"({"state":"installed","release":"cell-1","coordinator_revision":"r","coordinator_schema_version":"s",)"
         R"("archive_sha256":"a","manifest_sha256":"m","python_sha256":"p","code_signing":"minisign","team_id":"",)"
         R"("detail":"")" +
         extra + R"(,"updated_at":5})";
}

TEST(CellRuntimeStatusReading, DefaultsAndRefusals) {
  // A null detail_code reads as absent. The status has no pack_contract member, so its nested
  // value has to be skipped as an unknown key.
  auto plain = read_cell_runtime_status(status_text(R"(,"detail_code":null,"pack_contract":[1,{"x":2}])"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->detail_code);
  EXPECT_TRUE(plain->detail_params.empty());
  EXPECT_EQ(plain->platform, "");
  EXPECT_EQ(plain->sequence, 0u);
  // The largest 64-bit value; a reader that went through double would round it.
  EXPECT_EQ(read_cell_runtime_status(status_text(R"(,"sequence":18446744073709551615)"))->sequence,
            18446744073709551615ull);

  // In turn: a negative number, a fraction, a number in quotes, a second "state" key, a second
  // object after the first, a stray letter after it, and an object that lacks required keys.
  for (const std::string& bad : std::vector<std::string>{status_text(R"(,"sequence":-1)"), status_text(R"(,"sequence":1.5)"),
                                status_text(R"(,"sequence":"7")"), status_text(R"(,"state":"error")"),
                                status_text("") + R"({})", status_text("") + " x",
                                std::string(R"({"state":"installed"})")}) {
    EXPECT_FALSE(read_cell_runtime_status(bad)) << bad;
  }
  EXPECT_TRUE(read_cell_runtime_status(status_text("") + " \t\r\n"));
}

TEST(CellRuntimeStatusReading, WritesTheFixedOrderWithoutEmptyDetailKeys) {
  auto status = read_cell_runtime_status(status_text(""));
  ASSERT_TRUE(status);
  std::string text = cell_runtime_status_to_json(*status);
  // An absent code and an empty parameter map leave their keys out altogether; they are not
  // written as null or {}.
  EXPECT_EQ(text.find("detail_code"), std::string::npos);
  EXPECT_EQ(text.find("detail_params"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // Thirteen characters: the brace, the line break, two spaces of indent, the quoted key and ": ".
  EXPECT_EQ(text.substr(0, 13), "{\n  \"state\": ");
  EXPECT_LT(text.find("\"detail\""), text.find("\"platform\""));
  EXPECT_LT(text.find("\"min_release_level\""), text.find("\"updated_at\""));
  EXPECT_EQ(read_cell_runtime_status(text), status);
}

TEST(InstalledRuntimeReading, RequiredKeysAndFixedWriteOrder) {
  // Only these three keys are required; the numbers fall back to 0 and the facts to empty text.
  auto only = read_installed_runtime(nlohmann::json::parse(
      R"({"release":"cell-1","coordinator_revision":"r","coordinator_schema_version":"s","extra":[1,{"a":2}]})"));
  ASSERT_TRUE(only) << only.error();
  EXPECT_EQ(only->pack_contract, 0u);
  EXPECT_EQ(only->platform, "");
  EXPECT_FALSE(read_installed_runtime(nlohmann::json::parse(R"({"release":"cell-1","coordinator_revision":"r"})")));
  // A required key holding null is refused just like a missing one.
  EXPECT_FALSE(read_installed_runtime(
      nlohmann::json::parse(R"({"release":null,"coordinator_revision":"r","coordinator_schema_version":"s"})")));

  foundation::JsonTextSink sink(foundation::JsonLayout::compact);
  installed_runtime_to_json(*only, sink);
  // The identity's members come first, then the facts. Defaults are written out as 0 and "", so
  // the key set does not depend on the values.
  EXPECT_EQ(sink.take(),
            R"({"release":"cell-1","coordinator_revision":"r","coordinator_schema_version":"s","sequence":0,)"
            R"("release_level":0,"min_release_level":0,"pack_contract":0,"archive_sha256":"","manifest_sha256":"",)"
            R"("python_sha256":"","code_signing":"","team_id":"","platform":""})");
}

// Each row sets only the three texts and leaves the numbers 0, which the check accepts. An
// underscore is allowed in "cell-1.2_3" but cannot stand in for the hyphen after "cell", and the
// 65-character schema version is one over the limit.
TEST(CellReleaseValidity, Table) {
  struct Case {
    CellReleaseIdentity identity;
    bool valid;
  };
  const Case cases[] = {
      {{"cell-1.2_3", kStatusRevision, "2026-07-22.2"}, true},
      {{"cell-1..2", kStatusRevision, "s"}, false},
      {{"cell_1", kStatusRevision, "s"}, false},
      {{"cell-1", std::string(40, 'A'), "s"}, false},
      {{"cell-1", std::string(39, 'a'), "s"}, false},
      {{"cell-1", kStatusRevision, std::string(65, 's')}, false},
      {{"cell-1", kStatusRevision, "s"}, true},
      {{"cell-1", kStatusRevision, ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_cell_release(c.identity), c.valid) << c.identity.release;
  EXPECT_TRUE(is_valid_cell_release(builtin_cell_release()));
  // Pins the start of the built-in revision, so a change of the built-in release has to change
  // this line too.
  EXPECT_EQ(builtin_cell_release().coordinator_revision.substr(0, 12), "5fe18bf55390");
}

class CellRuntimeStatusFile : public testing::MachineRootTest {};

// The test makes no cells folder itself; the first write has to.
TEST_F(CellRuntimeStatusFile, ReportsCreateTheFolderAndReplaceTheFileWhole) {
  const auto cells = root() / "home" / "cells";
  InstalledRuntime installed;
  installed.release = "cell-9";
  installed.coordinator_revision = kStatusRevision;
  installed.coordinator_schema_version = "s";
  installed.archive_sha256 = "abc";
  installed.platform = "windows-x86_64";
  write_cell_runtime_status(cells, "installed", installed, StatusDetail::plain(""));
  auto read = [&] {
    std::ifstream in(cell_runtime_status_path(cells));
    std::stringstream s;
    s << in.rdbuf();
    return read_cell_runtime_status(s.str());
  };
  auto first = read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "installed");
  EXPECT_EQ(first->archive_sha256, "abc");
  EXPECT_EQ(first->detail, "");

  // The placeholder is filled when the error is made, so the detail below reads "failed here",
  // while the parameters travel beside it.
  auto error = foundation::NativeError::coded("native.cell_runtime.x", "failed {what}",
                                              {{"what", foundation::NativeError::plain("here")}});
  // The second report has no installed release, so the "abc" hash of the first must be gone: the
  // file is replaced, not merged.
  write_cell_runtime_status(cells, "error", std::nullopt, StatusDetail::from(error));
  auto second = read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->release, builtin_cell_release().release);
  EXPECT_EQ(second->archive_sha256, "");
  EXPECT_EQ(second->detail, "failed here");
  EXPECT_EQ(second->detail_code, "native.cell_runtime.x");
  EXPECT_EQ(second->detail_params.size(), 1u);
  // After two writes the folder may hold the status file alone, with no temporary file left beside
  // it.
  for (const auto& entry : std::filesystem::directory_iterator(cells))
    EXPECT_EQ(entry.path().filename(), "runtime-status.json");
}

}  // namespace
}  // namespace quelby::records
