/*
 * Runs small shell scripts in the helper's place and checks which output, exit status and running
 * time count as a version, then how presence and version meet in the status. The fixture makes an
 * install folder under a temporary root, and each script replaces the one before it at the path
 * the code under test derives from the executable.
 */
#include "host/care/it_helper.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::care {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ItHelperTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    install_dir = root() / "Program Files" / "Quelby Host";
    fs::create_directories(install_dir);
  }
  // The executable itself is never created; only its folder matters for finding the helper.
  foundation::ExePathSource exe() const {
    return [dir = install_dir]() -> std::expected<fs::path, std::string> { return dir / "Quelby Host"; };
  }
  fs::path helper() const { return install_dir / std::string(it_helper_file_name); }
  void write_helper(const std::string& body) {
    // Also clears a folder standing under the helper's name, which the status test leaves there
    // before it writes a script.
    fs::remove_all(helper());
    std::ofstream(helper()) << "#!/bin/sh\n" << body << "\n";
    ::chmod(helper().c_str(), 0755);
  }

  fs::path install_dir;
};

TEST(ItHelperVersion, ValidVersionTexts) {
  for (const std::string& good : {std::string("1"), std::string("0.2.557"), std::string("1.0.0-beta+build_7"),
                                  std::string(32, '9')}) {
    EXPECT_TRUE(is_valid_helper_version(good)) << good;
  }
  // The limit is 32 bytes, so 33 digits fail where 32 pass. White space is refused inside a
  // version; trimming its ends is left to the caller.
  for (const std::string& bad : {std::string(), std::string("1.0 beta"), std::string("1.0\n2"), std::string("v1/2"),
                                 std::string("1.0\xef\xbf\xbd"), std::string(33, '9')}) {
    EXPECT_FALSE(is_valid_helper_version(bad)) << bad;
  }
}

TEST_F(ItHelperTest, TheVersionIsWhatTheHelperPrints) {
  struct Case {
    std::string script;
    std::optional<std::string> version;
  } cases[] = {
      {R"(printf '0.2.557\n')", "0.2.557"},
      {R"(printf '  1.4.0_rc1 \r\n\n')", "1.4.0_rc1"},
      {"printf %s " + std::string(32, '7'), std::string(32, '7')},
      {"exit 0", std::nullopt},
      {"printf %s " + std::string(33, '7'), std::nullopt},
      {R"(printf '1.0 beta\n')", std::nullopt},
      {R"(printf '1.0\n2.0\n')", std::nullopt},
      {R"(printf '1.0\377\n')", std::nullopt},
      {R"(printf '1.0\n'; exit 1)", std::nullopt},
      {R"(printf '1.0\n' >&2)", std::nullopt},
      // Only "--version" is asked; anything else is no version.
      {R"([ "$1" = "--version" ] && [ $# -eq 1 ] && printf '3.1\n')", "3.1"},
      // Nothing of the host's environment is passed on.
      {R"([ -z "$QUELBY_SECRET$HOME" ] && printf '3.2\n')", "3.2"},
      // Nothing on standard input.
      {R"(read line && exit 1; printf '3.3\n')", "3.3"},
  };
  // Set in this process so that the script testing for an empty environment would fail if the
  // variable were handed down.
  quelby::testing::ScopedEnv secret("QUELBY_SECRET", "token-123");
  for (const auto& c : cases) {
    write_helper(c.script);
    EXPECT_EQ(it_helper_version(helper(), quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit)), c.version) << c.script;
  }
}

TEST_F(ItHelperTest, AHelperThatNeverEndsIsEndedWithWhatItStarted) {
  write_helper("/bin/sleep 600 & /bin/sleep 600; printf '1.0\\n'");
  EXPECT_EQ(it_helper_version(helper(), 300ms), std::nullopt);
  // One that ends but leaves a child holding its output open is answered when it ends, not at the
  // bound (which would answer none).
  write_helper("/bin/sleep 600 & printf '1.0\\n'");
  EXPECT_EQ(it_helper_version(helper(), 60s), "1.0");
  // With exec the helper itself becomes the sleeper, so the limit must end the started process and
  // not just a child of it.
  write_helper("exec /bin/sleep 600");
  EXPECT_EQ(it_helper_version(helper(), 300ms), std::nullopt);
}

TEST_F(ItHelperTest, StatusReportsPresenceAndBothVersions) {
  EXPECT_EQ(records::it_helper_status_to_json(it_helper_status(exe())),
            R"({"installed":false,"installedVersion":null,"bundledVersion":null})");

  // A folder with the right name exists here, yet it is neither a path nor installed.
  fs::create_directories(helper());
  EXPECT_FALSE(it_helper_path(exe()));
  EXPECT_FALSE(it_helper_status(exe()).installed);

  write_helper(R"(printf '0.2.557\n')");
  EXPECT_EQ(it_helper_path(exe()), helper());
  EXPECT_EQ(records::it_helper_status_to_json(it_helper_status(exe())),
            R"({"installed":true,"installedVersion":"0.2.557","bundledVersion":"0.2.557"})");

  // Presence and version are separate: a helper that fails is still installed, with both versions
  // null.
  write_helper("exit 1");
  EXPECT_EQ(records::it_helper_status_to_json(it_helper_status(exe())),
            R"({"installed":true,"installedVersion":null,"bundledVersion":null})");

  auto no_exe = []() -> std::expected<fs::path, std::string> { return std::unexpected("no link"); };
  EXPECT_FALSE(it_helper_status(no_exe).installed);
  // A bare file name has no parent folder, so nothing is looked up, not even in the current
  // folder.
  auto bare = []() -> std::expected<fs::path, std::string> { return fs::path("Quelby Host"); };
  EXPECT_FALSE(it_helper_path(bare));
}

}  // namespace
}  // namespace quelby::care
