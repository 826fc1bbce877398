#include "host/packs/exo_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::packs {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_all(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class ExoRuntimeTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    folder_ = root() / "exo";
    fs::create_directories(root() / "fixtures");
  }

  // A pack archive made with the real tar: the manifest and the "exo" executable.
  fs::path make_archive(const std::string& name, const std::string& executable, std::string release,
                        std::optional<std::string> manifest_digest = std::nullopt) {
    fs::path content = root() / "fixtures" / name;
    write_all(content / "exo", executable);
    write_all(content / "exo.tmp", executable);
    std::string digest = exo_file_sha256(content / "exo.tmp").value();
    fs::remove(content / "exo.tmp");
    nlohmann::json manifest = {{"release", release}, {"runtime_sha256", manifest_digest.value_or(digest)}};
    write_all(content / std::string(exo_manifest_name), manifest.dump());
    fs::path archive = root() / "fixtures" / (name + ".tar.gz");
    std::string command = "/usr/bin/tar -czf '" + archive.string() + "' -C '" + content.string() + "' .";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return archive;
  }
  records::exo_runtime::PackageManifest package_for(const std::string& executable) {
    write_all(root() / "fixtures" / "digest-input", executable);
    records::exo_runtime::PackageManifest p;
    p.release = std::string(exo_wanted_release);
    p.archive = "exo.tar.gz";
    p.archive_sha256 = std::string(64, 'a');
    p.runtime_sha256 = exo_file_sha256(root() / "fixtures" / "digest-input").value();
    p.code_signing = "developer_id";
    p.team_id = "TARNHLT042";
    return p;
  }
  fs::path folder_;
};

TEST_F(ExoRuntimeTest, InstallsKeepsOneRollbackCopyAndLeavesNoStaging) {
  const std::string release(exo_wanted_release);
  for (std::string build : {"build one", "build two", "build three"}) {
    auto installed = install_exo_runtime(folder_, make_archive(build, build, release), package_for(build));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, "installed signed exo/MLX runtime v1.0.71-quelby.3");
  }
  EXPECT_EQ(read_all(folder_ / release / "exo"), "build three");
  EXPECT_EQ(read_all(folder_ / (release + ".previous") / "exo"), "build two");
  EXPECT_FALSE(fs::exists(folder_ / (".install-" + std::to_string(::getpid()))));
  EXPECT_EQ(read_installed_exo_digest(folder_ / release, package_for("build three")).value(),
            package_for("build three").runtime_sha256);
}

TEST_F(ExoRuntimeTest, FailedInstallationsLeaveTheOldRuntime) {
  const std::string release(exo_wanted_release);
  ASSERT_TRUE(install_exo_runtime(folder_, make_archive("good", "good", release), package_for("good")));
  fs::path broken = root() / "fixtures" / "broken.tar.gz";
  write_all(broken, "this is not gzip data");
  const std::vector<std::tuple<fs::path, std::string, std::string>> cases = {
      {make_archive("altered", "altered", release, package_for("signed").runtime_sha256), "signed",
       "exo executable checksum does not match the signed package"},
      {make_archive("other-digest", "x", release), "signed", "runtime manifest digest does not match the signed package"},
      {make_archive("old", "old", "v1.0.70"), "old", "runtime release v1.0.70 is not v1.0.71-quelby.3"},
      {broken, "good", "extract exo runtime pack: "},
  };
  for (const auto& [archive, signed_build, message] : cases) {
    auto installed = install_exo_runtime(folder_, archive, package_for(signed_build));
    ASSERT_FALSE(installed) << message;
    EXPECT_THAT(installed.error(), StartsWith(message));
    EXPECT_EQ(read_all(folder_ / release / "exo"), "good");
    EXPECT_FALSE(fs::exists(folder_ / (".install-" + std::to_string(::getpid()))));
  }
  // tar's complaint arrives trimmed, without its final line break.
  auto failed = install_exo_runtime(folder_, broken, package_for("good"));
  EXPECT_FALSE(failed.error().ends_with("\n"));
  EXPECT_GT(failed.error().size(), std::string("extract exo runtime pack: ").size());
}

// Names in the exo folder that are neither the runtime, its rollback copy nor the status.
std::vector<std::string> strays(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name != exo_wanted_release && name != std::string(exo_wanted_release) + ".previous") names.push_back(name);
  }
  return names;
}

// An upgrade killed right before each of its renames (moving the runtime aside, moving the new
// one in), or not at all: the next start finds a runtime in place that verifies, the earlier one
// or the new one, and no staging folder, even when the next installation fails.
TEST_F(ExoRuntimeTest, AnUpgradeKilledAtAnyRenameLeavesAWorkingRuntimeAtTheNextStart) {
  const std::string release(exo_wanted_release);
  const fs::path old_archive = make_archive("old", "old", release);
  const fs::path new_archive = make_archive("new", "new", release);
  fs::path broken = root() / "fixtures" / "broken.tar.gz";
  write_all(broken, "this is not gzip data");
  struct Case {
    int nth;
    bool killed;
    std::string running;
  };
  for (const Case& c : {Case{1, true, "old"}, Case{2, true, "old"}, Case{3, false, "new"}}) {
    SCOPED_TRACE(c.nth);
    const fs::path folder = root() / ("exo-" + std::to_string(c.nth));
    ASSERT_TRUE(install_exo_runtime(folder, old_archive, package_for("old")));
    EXPECT_EQ(quelby::testing::run_killed_at_rename(
                  c.nth, release, [&] { (void)install_exo_runtime(folder, new_archive, package_for("new")); }),
              c.killed);

    // The next installation fails (here: a broken download) and leaves what runs in place.
    EXPECT_FALSE(install_exo_runtime(folder, broken, package_for("new")));
    EXPECT_EQ(read_all(folder / release / "exo"), c.running);
    EXPECT_TRUE(read_installed_exo_digest(folder / release, package_for(c.running)));
    EXPECT_THAT(strays(folder), ::testing::IsEmpty());
  }
}

TEST_F(ExoRuntimeTest, AStagingLinkIsRemovedNotFollowed) {
  fs::create_directories(folder_);
  fs::create_directories(root() / "precious");
  write_all(root() / "precious" / "keep", "keep");
  fs::create_directory_symlink(root() / "precious", folder_ / (".install-" + std::to_string(::getpid())));
  const std::string release(exo_wanted_release);
  ASSERT_TRUE(install_exo_runtime(folder_, make_archive("good", "good", release), package_for("good")));
  EXPECT_EQ(read_all(root() / "precious" / "keep"), "keep");
}

TEST_F(ExoRuntimeTest, StatusFileAndLine) {
  write_exo_status(folder_, "error", std::nullopt, foundation::NativeError::plain("tar failed"));
  auto text = read_all(folder_ / "runtime-status.json");
  EXPECT_FALSE(text.ends_with("\n"));
  auto status = nlohmann::json::parse(text);
  EXPECT_EQ(status["engine"], "exo_mlx");
  EXPECT_EQ(status["release"], "v1.0.71-quelby.3");
  EXPECT_EQ(status["archive_sha256"], "");
  EXPECT_EQ(status["code_signing"], "");
  EXPECT_EQ(status["team_id"], "TARNHLT042");
  EXPECT_FALSE(status.contains("detail_code"));
  EXPECT_FALSE(status.contains("detail_params"));
  EXPECT_THAT(text, StartsWith("{\n  \"engine\": \"exo_mlx\",\n  \"state\": \"error\""));

  // With a package and an installed runtime that matches it, the installed digest is recorded.
  const std::string release(exo_wanted_release);
  auto package = package_for("good");
  ASSERT_TRUE(install_exo_runtime(folder_, make_archive("good", "good", release), package));
  write_exo_status(folder_, "installed", package, foundation::NativeError::coded("native.x.y", "Y {a}", {{"a", foundation::NativeError::plain("1")}}));
  status = nlohmann::json::parse(read_all(folder_ / "runtime-status.json"));
  EXPECT_EQ(status["runtime_sha256"], package.runtime_sha256);
  EXPECT_EQ(status["code_signing"], "developer_id");
  EXPECT_EQ(status["detail_code"], "native.x.y");
  EXPECT_TRUE(status["detail_params"].contains("a"));

  quelby::testing::ScopedEnv home("USERPROFILE", (root() / "home").string());
  auto line = exo_pack_status();
  EXPECT_EQ(line.state, "unsupported");
  EXPECT_EQ(line.release, "v1.0.71-quelby.3");
  EXPECT_EQ(line.updated_at, 0u);
  fs::path exo = exo_folder().value();
  EXPECT_EQ(exo, root() / "home" / ".k2k" / "llama" / "engines" / "exo");
  write_exo_status(exo, "waiting_for_sign_in", std::nullopt, foundation::NativeError::plain("stored"));
  line = exo_pack_status();
  EXPECT_EQ(line.state, "waiting_for_sign_in");
  EXPECT_EQ(line.detail, "Sign in to download the qualified Exo runtime pack.");
  EXPECT_GT(line.updated_at, 0u);
}

}  // namespace
}  // namespace quelby::packs
