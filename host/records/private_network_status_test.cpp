/*
 * Exercises the status reader through real files in a per-test folder, and the text reader
 * directly. Most tests start from daemon_status(), change or pad it, write it with the fixture and
 * compare the resulting code and message. Together they pin the size limit, the owner and link
 * refusal, the order of the checks and the exact wording that a refused status carries.
 */
#include "host/records/private_network_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"

namespace quelby::records {
namespace {

using ::testing::HasSubstr;

// The daemon's full status file, with the members the host skips.
nlohmann::json daemon_status() {
  // Holds members the schema does not list, such as realm_id and rtt_ms, so each test that reads
  // this document also shows that unknown members are skipped. peer_paths mixes an object, a
  // number and null because its elements are kept without a type check.
  return nlohmann::json::parse(R"({
    "schema_version": 1, "backend": "sorvane", "connected": true, "controller_ready": true,
    "realm_id": "r1", "node_id": "n1", "mode": "hybrid", "address": "100.64.0.7", "fingerprint": "ab",
    "profile_hash": "cd", "profile_generation": 12, "ca_generation": 3, "path": "direct",
    "relay_id": "relay-1", "lighthouse_ready": false, "last_handshake_at": "2024-01-01T00:00:00Z",
    "rtt_ms": 12.5, "packet_loss_percent": 0, "sanitized_error": null,
    "peer_paths": [{"peer_address": "100.64.0.8", "path": "direct", "relay_ids": []}, 1, null],
    "sorvane_version": "v0.1.36", "certificate_expires_at": "2025-01-01T00:00:00Z",
    "nebula_version": "1.12.0", "updated_at": "2024-01-01T00:00:00Z"
  })");
}

class SorvaneStatusFile : public testing::MachineRootTest {
 protected:
  std::filesystem::path write(const std::string& text) {
    auto path = root() / "status.json";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned. A second call in the same test replaces the earlier content.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(SorvaneStatusFile, ReadsTheDaemonsFile) {
  auto full = daemon_status();
  // An unknown member with a nested object must be skipped as well, not only plain values.
  full["something_new"] = {{"a", 1}};
  auto status = read_checked_sorvane_status(write(full.dump(2) + "\n"));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->connected);
  EXPECT_EQ(status->address, "100.64.0.7");
  EXPECT_EQ(status->peer_paths.size(), 3u);
  EXPECT_EQ(status->profile_generation, 12u);
  EXPECT_EQ(status->relay_id, "relay-1");
  EXPECT_EQ(status->nebula_version, "1.12.0");
}

TEST_F(SorvaneStatusFile, SizeCapOnTheFileAndOnTheRead) {
  std::string text = daemon_status().dump();
  // Pads the document with spaces to exactly the cap. White space after the object is allowed, so
  // the size is the only thing under test, and the one space added below tips it over.
  text.resize(kSorvaneStatusMaxBytes, ' ');
  EXPECT_TRUE(read_checked_sorvane_status(write(text)));
  text.push_back(' ');
  auto refused = read_checked_sorvane_status(write(text));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (SorvaneStatusError{"status_invalid", "Sorvane status exceeded 64 KiB"}));
}

// In a status folder left open to every account, a status another account wrote there, or a link it
// made to the daemon's own file, is never read.
TEST_F(SorvaneStatusFile, AFileAnotherAccountPutInTheFolderIsNeverRead) {
  // Only root can switch to another user id, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  const auto own = write(daemon_status().dump());
  const auto loose = root() / "loose";
  // The second account needs to pass through the root folder (0755) and to create entries in the
  // loose one (0777).
  std::filesystem::create_directories(loose);
  ::chmod(root().c_str(), 0755);
  ::chmod(loose.c_str(), 0777);
  const std::string planted = (loose / "status.json").string();
  const std::string linked = (loose / "linked.json").string();
  // The planted text is a valid status, so its content cannot be the reason for the refusal.
  const std::string text = daemon_status().dump();
  // The child's result is asserted, so a link that could not be made fails the test here instead
  // of passing later as a refused path.
  ASSERT_EQ(testing::run_as_account(testing::other_account_uid,
                                    [&] {
                                      std::ofstream(planted, std::ios::binary) << text;
                                      return ::symlink(own.c_str(), linked.c_str()) == 0 ? 0 : 1;
                                    }),
            0);
  for (const auto& path : {planted, linked}) {
    SCOPED_TRACE(path);
    auto refused = read_checked_sorvane_status(path);
    ASSERT_FALSE(refused);
    // The code is "status_unavailable", not "status_invalid": the refusal comes from opening the
    // file, before its content is judged.
    EXPECT_EQ(refused.error().code, "status_unavailable");
  }
  // The daemon's own file still reads when named directly, so the link to it was refused for being
  // a link and not for its target.
  EXPECT_TRUE(read_checked_sorvane_status(own));
}

TEST_F(SorvaneStatusFile, MissingFileIsUnavailable) {
  auto refused = read_checked_sorvane_status(root() / "absent.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "status_unavailable");
  EXPECT_THAT(refused.error().message, HasSubstr("Sorvane status is unavailable: "));
  // Error 2 is ENOENT; the system's error text has to reach the message.
  EXPECT_THAT(refused.error().message, HasSubstr("(os error 2)"));
}

TEST_F(SorvaneStatusFile, ChecksInOrder) {
  struct Case {
    std::function<void(nlohmann::json&)> change;
    const char* message;  // nullptr: passes
  };
  // Each entry changes one valid document. With mode and address both gone, the error names
  // address, because the schema lists it first. schema_version 2 fits the u8 field and fails in
  // the value rules, while 256 and -1 already fail in the reader, which gives the "is invalid: "
  // prefix. A null path counts as absent, but a null peer_paths is refused, since that field is a
  // plain vector and not an optional.
  const Case cases[] = {
      {[](auto& j) { j.erase("mode"); }, "Sorvane status is invalid: missing field `mode`"},
      {[](auto& j) { j.erase("mode"); j.erase("address"); }, "Sorvane status is invalid: missing field `address`"},
      {[](auto& j) { j.erase("path"); }, nullptr},
      {[](auto& j) { j["path"] = nullptr; j["relay_id"] = nullptr; j.erase("peer_paths"); }, nullptr},
      {[](auto& j) { j["schema_version"] = 2; }, "Sorvane status uses an unsupported schema"},
      {[](auto& j) { j["schema_version"] = 256; }, "Sorvane status is invalid: invalid value: integer `256`, expected u8"},
      {[](auto& j) { j["schema_version"] = -1; }, "Sorvane status is invalid: "},
      {[](auto& j) { j["backend"] = "Sorvane"; }, "Sorvane status uses an unsupported schema"},
      {[](auto& j) { j["address"] = "100.64.0.7/10"; }, "Sorvane status contains an invalid address"},
      {[](auto& j) { j["address"] = "fd00::1"; }, "Sorvane status contains an invalid address"},
      {[](auto& j) { j["address"] = "100.064.0.7"; }, "Sorvane status contains an invalid address"},
      {[](auto& j) { j["address"] = " 100.64.0.7"; }, "Sorvane status contains an invalid address"},
      {[](auto& j) { j["address"] = "256.1.1.1"; }, "Sorvane status contains an invalid address"},
      {[](auto& j) { j["address"] = "1.2.3"; }, "Sorvane status contains an invalid address"},
      {[](auto& j) { j["address"] = "0.0.0.0"; }, nullptr},
      {[](auto& j) { j["mode"] = "Hybrid"; }, "Sorvane status contains an invalid mode"},
      {[](auto& j) { j["nebula_version"] = "1.12.1"; }, "Sorvane status does not report the approved Nebula runtime"},
      {[](auto& j) { j.erase("nebula_version"); }, "Sorvane status does not report the approved Nebula runtime"},
      {[](auto& j) { j["nebula_version"] = "1.10.3"; }, nullptr},
      {[](auto& j) { j["path"] = "relay"; }, "Sorvane status contains an invalid path"},
      {[](auto& j) { j["mode"] = "local-only"; j["path"] = "customer-relay"; }, nullptr},
      {[](auto& j) { j["mode"] = "local-only"; j["path"] = "quelby-relay"; },
       "Local-only Sorvane status reported a prohibited cloud relay"},
      {[](auto& j) { j["path"] = "quelby-relay"; }, nullptr},
      {[](auto& j) { j["peer_paths"] = nullptr; }, "Sorvane status is invalid: invalid type: null"},
      {[](auto& j) { j["profile_generation"] = 1.5; }, "Sorvane status is invalid: "},
      {[](auto& j) { j["connected"] = "yes"; }, "Sorvane status is invalid: "},
  };
  for (const auto& c : cases) {
    // A fresh document for each case keeps one change from leaking into the next.
    auto doc = daemon_status();
    c.change(doc);
    auto status = read_checked_sorvane_status(write(doc.dump()));
    if (!c.message) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a status that holds a value.
      EXPECT_TRUE(status) << doc.dump() << ": " << status.error().message;
      continue;
    }
    // Has to be an ASSERT: the lines below call error(), which is valid only on a refused status.
    ASSERT_FALSE(status) << doc.dump();
    EXPECT_EQ(status.error().code, "status_invalid");
    EXPECT_THAT(status.error().message, HasSubstr(c.message)) << doc.dump();
  }
}

TEST(SorvaneProjection, ReaderRefusesOtherKindsAndTrailingValues) {
  const std::string doc = daemon_status().dump();
  EXPECT_TRUE(read_sorvane_projection(doc + "\n \t\r\n"));
  // In turn: a second object, stray text after the object, an array, null, and a repeated member.
  const std::string refused[] = {doc + doc, doc + "\nx", "[1,\"sorvane\"]", "null",
                                 R"({"schema_version":1,"schema_version":1})"};
  for (const std::string& text : refused)
    EXPECT_FALSE(read_sorvane_projection(text)) << text;
  // Every other required field is missing too, yet the duplicate is what gets reported, so repeats
  // are caught before missing fields are looked for.
  auto duplicate = read_sorvane_projection(R"({"mode":"hybrid","mode":"hybrid"})");
  ASSERT_FALSE(duplicate);
  EXPECT_THAT(duplicate.error(), HasSubstr("duplicate field `mode`"));
}

}  // namespace
}  // namespace quelby::records
