/*
 * Checks the golden image commands from both ends: what request reaches the scripted daemon, and
 * what JSON or error text comes back. The download progress tests need no daemon: they write a
 * small catalog and cache files under the test's own root and call merge_download_progress
 * directly.
 */
#include "host/computers/golden_commands.hpp"

#include <fstream>

#include "host/common/company_setup.hpp"
#include "host/computers/computers_fixture_for_tests.hpp"
#include "testing/forged_details.hpp"

namespace quelby::computers::test {
namespace {

using nlohmann::json;

class GoldenTest : public ComputersTest {
 protected:
  void TearDown() override {
    // The flag belongs to the process. Clearing it here also covers a test that stopped at a
    // failed ASSERT; otherwise later builds would be refused.
    common::app_removing().store(false);
    ComputersTest::TearDown();
  }
  std::filesystem::path resources() const { return root() / "resources"; }
  std::filesystem::path home() const { return root() / "home-golden"; }
  // Creates the parent folders and replaces an existing file. Binary mode keeps the size on disk
  // equal to the text's length, which the progress numbers rely on.
  void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The size given here is the total that the percentage is measured against.
  void write_catalog(std::uint64_t size) {
    json entry = {{"version", "15.2"}, {"build", "24C101"}, {"size", size},
                  {"url", "https://updates.cdn-apple.com/2024/UniversalMac_15.2_24C101_Restore.ipsw"}};
    write(resources() / "daemon-src" / "resources" / "macos-restore-catalog.json",
          json{{"entries", json::array({entry})}}.dump());
  }
  // The file name has to equal the last part of the catalog entry's URL.
  std::filesystem::path cached() const { return home() / ".k2k" / "cache" / "UniversalMac_15.2_24C101_Restore.ipsw"; }
  json building(std::string step = "download + verify Apple's macOS 15.2") {
    return {{"phase", "building"}, {"step", step}, {"guest_os_version", "15.2"}, {"guest_os_build", "24C101"}};
  }
  // Works on a copy, so a test can compare the result with the status it passed in.
  json merged(json status) {
    merge_download_progress(status, resources(), home());
    return status;
  }
};

TEST_F(GoldenTest, EachCommandSendsItsRequestAndAnswersTheDaemonsJson) {
  struct Case {
    std::function<JsonAnswer()> call;
    std::string route;
    std::string body;
  } cases[] = {
      {setup_build_golden, "POST /golden/build", ""},
      {setup_golden_permissions, "GET /golden/permissions", ""},
      {[] { return setup_golden_open_permission("Screen \"Recording\"}"); }, "POST /golden/permissions/open",
       R"({"pane":"Screen \"Recording\"}"})"},
      {setup_golden_credential, "GET /golden/credential", ""},
      {setup_golden_finalize, "POST /golden/finalize", ""},
      {setup_golden_requalify, "POST /golden/requalify", ""},
      {setup_golden_reset, "POST /golden/reset", ""},
      {setup_environments, "GET /environments", ""},
      {[] { return setup_golden_status(std::nullopt); }, "GET /golden/status", ""},
  };
  // A route not scripted so far answers 404, so a command that sends another method or path fails
  // before its body is compared.
  for (const auto& c : cases) {
    answer(c.route, 200, R"({"ok":[1,2]})");
    auto got = c.call();
    ASSERT_TRUE(got) << c.route << ": " << got.error();
    EXPECT_EQ(*got, R"({"ok":[1,2]})");
    auto last = daemon->requests().back();
    EXPECT_EQ(last.method + " " + last.path, c.route);
    EXPECT_EQ(last.body, c.body) << c.route;
  }
}

TEST_F(GoldenTest, ErrorTexts) {
  // A 204 is reported as a refusal although it is a 2xx status: these commands need a JSON answer.
  answer("POST /golden/build", 204, "");
  EXPECT_EQ(setup_build_golden().error(), "daemon /golden/build -> 204 [host_error:server_refused:204]");
  // The body holds a secret, and the expected text stops at the status. The environments error
  // below does carry the daemon's body.
  answer("GET /golden/credential", 401, R"({"secret":"hunter2"})");
  EXPECT_EQ(setup_golden_credential().error(), "daemon /golden/credential -> 401 [host_error:signed_out:401]");
  answer("GET /environments", 500, R"({"error_code":"busy"})");
  EXPECT_EQ(setup_environments().error(),
            "daemon environments -> 500: " + quelby::testing::answered_en("{'error_code':'busy'}") + " [host_error:busy:500]");
  answer("POST /golden/finalize", 503, "");
  EXPECT_EQ(setup_golden_finalize().error(), "daemon /golden/finalize -> 503 [host_error:server_error:503]");
  // A 200 with an empty body is no JSON and so counts as a failure too.
  answer("POST /golden/reset", 200, "");
  EXPECT_FALSE(setup_golden_reset());
}

// An answer cut short or spoiled anywhere names the place of the fault, never the text read there.
TEST_F(GoldenTest, AnUnreadableCredentialAnswerKeepsTheSecretOutOfTheError) {
  // The secret's 18 characters enter into the expected columns. In the first case 31 characters
  // come before it, so the text ends at column 31 + 18 = 49.
  const std::string secret = "S3cr3t-VM-passw0rd";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"username":"lume","password":")" + secret, "EOF while parsing a value at line 1 column 49"},
      {R"({"username":"lume","password":")" + secret + "\",}", "expected value at line 1 column 52"},
      {R"({"password":")" + secret + R"("} )" + secret, "trailing characters at line 1 column 35"},
      {"{\n\"password\": " + secret + "}", "expected value at line 2 column 13"},
  };
  for (const auto& c : cases) {
    answer("GET /golden/credential", 200, c.body);
    auto got = setup_golden_credential();
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error(), c.error) << c.body;
    EXPECT_EQ(got.error().find("S3cr3t"), std::string::npos) << got.error();
  }
}

TEST_F(GoldenTest, BuildIsRefusedWhileRemovingAndResetIsNot) {
  common::app_removing().store(true);
  answer("POST /golden/reset", 200, "{}");
  auto refused = setup_build_golden();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().ends_with("[host_error:removing]")) << refused.error();
  EXPECT_TRUE(setup_golden_reset());
  // The refused build must not have reached the daemon at all; only the reset is recorded.
  EXPECT_EQ(daemon_paths(), std::vector<std::string>{"POST /golden/reset"});
}

TEST_F(GoldenTest, DownloadProgressMerge) {
  write_catalog(1000);
  // With neither a partial nor a finished file, the progress is 0 of 1000 rather than missing.
  EXPECT_EQ(merged(building())["download_progress"], json({{"percent", 0}, {"receivedBytes", 0}, {"totalBytes", 1000}}));
  // 250 of 1000 bytes in the ".part" file make 25 percent.
  write(cached().string() + ".part", std::string(250, 'x'));
  EXPECT_EQ(merged(building())["download_progress"]["percent"], 25);
  // The finished file counts even though the 250-byte ".part" file is still there. Its 1200 bytes
  // exceed the catalog's 1000, so the received size is held at 1000 and the percentage at 100.
  write(cached(), std::string(1200, 'x'));
  json done = merged(building());
  EXPECT_EQ(done["download_progress"]["receivedBytes"], 1000);
  EXPECT_EQ(done["download_progress"]["percent"], 100);

  // Other phases and steps, and gaps, leave the status as sent, the daemon's own progress included.
  json other = building();
  other["phase"] = "Building";
  EXPECT_EQ(merged(other), other);
  json no_blank = building("download + verify Apple's macOS");
  // A progress of the daemon's own shows that a step which does not match leaves even this key
  // alone.
  no_blank["download_progress"] = {{"percent", 7}};
  EXPECT_EQ(merged(no_blank), no_blank);
  json unknown = building();
  unknown["guest_os_build"] = "nope";
  EXPECT_EQ(merged(unknown), unknown);
  // The cached image is still there, but without the catalog there is no total to measure it
  // against.
  std::filesystem::remove(resources() / "daemon-src" / "resources" / "macos-restore-catalog.json");
  EXPECT_EQ(merged(building()), building());
}

}  // namespace
}  // namespace quelby::computers::test
