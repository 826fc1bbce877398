#include "host/cell/cell_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>

#include "host/cell/cell_runtime_for_tests.hpp"
#include "host/cell/runtime_archive.hpp"
#include "host/packs/partial_reservation_for_tests.hpp"
#include "host/packs/runtime_pack.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "testing/forged_details.hpp"
#include "testing/scoped_umask.hpp"
#include "testing/torn_files.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/http_server.hpp"
#include "testing/pipe_daemon.hpp"

namespace quelby::cell {
namespace {

namespace fs = std::filesystem;
using test_support::make_release;
using test_support::release_identity;
using test_support::ReleaseFixture;
using testing::ScriptedResponse;

constexpr std::string_view kNoOfferText = "Vudedo offers no Vizavuru Dizo runtime for this computer yet";

std::string runtime_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CellRuntimeStoreTest : public records::test_support::CellHomeTest {
 protected:
  void SetUp() override {
    CellHomeTest::SetUp();
    settings_ = default_cell_runtime_settings();
    settings_.download_origin = server_.base_url();
    settings_.pack_public_key = signer_.public_key_line();
    settings_.download_retry_waits = {std::chrono::milliseconds(10)};
    fs::create_directories(cells_root());
  }
  void TearDown() override {
    set_free_space_probe_for_tests(nullptr);
    CellHomeTest::TearDown();
  }

  ReleaseFixture release(const std::string& name, char revision, std::uint64_t sequence,
                         std::vector<testing::TarMember> extra = {}) {
    return make_release(release_identity(name, revision, sequence), "interpreter-" + name, "ready-after-ms 0\n",
                        server_.base_url(), signer_, std::move(extra));
  }
  fs::path archive_file(const ReleaseFixture& r) {
    fs::path file = root() / (r.identity.release + ".tar.gz");
    std::ofstream(file, std::ios::binary) << r.archive;
    return file;
  }
  records::CellPackageManifest package(const ReleaseFixture& r) {
    return *records::cell_package_manifest_from_value(r.package);
  }
  std::expected<records::InstalledRuntime, NativeError> install(const ReleaseFixture& r) {
    return install_release_tree(cells_root(), archive_file(r), package(r), r.identity, true);
  }
  std::vector<std::string> runtime_entries() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(cells_root() / "runtimes")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool staging_left() {
    for (auto& name : runtime_entries())
      if (name.starts_with(".install-")) return true;
    return false;
  }
  void serve(const ReleaseFixture& r) {
    server_.set_default("GET", r.download_path(), ScriptedResponse::blob(r.archive));
  }

  testing::MinisignTool signer_;
  testing::HttpServer server_;
  CellRuntimeSettings settings_;
};

TEST_F(CellRuntimeStoreTest, InstallsAVerifiedReleaseAndLeavesNoStaging) {
  ReleaseFixture r = release("cell-2.0", 'b', 20);
  auto installed = install(r);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(installed->identity(), r.identity);
  EXPECT_EQ(installed->archive_sha256, r.archive_sha256);
  EXPECT_EQ(installed->code_signing, "minisign");
  EXPECT_EQ(installed->platform, "windows-x86_64");
  EXPECT_EQ(runtime_slurp(cells_root() / "runtimes/cell-2.0/python/python.exe"), "interpreter-cell-2.0");
  EXPECT_NE(fs::status(cells_root() / "runtimes/cell-2.0/python/python.exe").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_FALSE(staging_left());
}

TEST_F(CellRuntimeStoreTest, AnInstalledTreeIsWritableByNoOneElseUnderAnyUmask) {
  ReleaseFixture r = release("cell-2.0", 'b', 20);
  auto installed = [&] {
    const quelby::testing::ScopedUmask open_umask(0);
    return install(r);
  }();
  ASSERT_TRUE(installed) << installed.error().text;
  const fs::path tree = cells_root() / "runtimes/cell-2.0";
  std::vector<fs::path> paths = {cells_root() / "runtimes", tree};
  for (auto& entry : fs::recursive_directory_iterator(tree)) paths.push_back(entry.path());
  ASSERT_GT(paths.size(), 4u);
  for (const fs::path& path : paths) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 022, 0u) << path;
    if (S_ISDIR(info.st_mode)) {
      EXPECT_EQ(info.st_mode & 07777, 0755u) << path;
    }
  }
  EXPECT_EQ(fs::status(tree / "python/python.exe").permissions(), fs::perms(0755));
}

TEST_F(CellRuntimeStoreTest, RefusedReleasesLeaveNoStagingAndCountAsBadPacks) {
  struct Case {
    const char* label;
    std::vector<testing::TarMember> extra;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"climbing name", {{.name = "../evil", .data = "x"}}, "native.cell_runtime.archive_unsafe_member_named"},
      {"symbolic link", {{.name = "app/link", .type = '2', .link_target = "/etc"}}, "native.cell_runtime.archive_forbidden_entry"},
      {"unlisted file", {{.name = "app/extra.txt", .data = "x"}}, "native.cell_runtime.inventory_incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = install(release("cell-3.0", 'c', 30, c.extra));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_TRUE(is_release_rejection(result.error()));
    EXPECT_FALSE(staging_left());
    EXPECT_FALSE(fs::exists(cells_root() / "runtimes/cell-3.0"));
  }
}

// A file of the inventory whose look fails (a failing disk, a folder the Host may not search) is no
// file that differs from the release: the installation fails with the look's cause, and the release
// is not counted as a bad one the server sent.
TEST_F(CellRuntimeStoreTest, AFileWhoseLookFailsIsNoChecksumMismatch) {
  const std::string file = "/app/coordinator/stand-in.txt$";
  const auto looks = quelby::testing::count_file_looks(file, [&] { ASSERT_TRUE(install(release("cell-2.0", 'b', 20))); });
  ASSERT_FALSE(looks.empty());
  for (const int error : {EIO, EACCES}) {
    SCOPED_TRACE(error);
    std::expected<records::InstalledRuntime, NativeError> result;
    {
      // The last look at the file is the one that checks it is a plain file before its digest.
      quelby::testing::FileFaultScope failing(
          {.nth = static_cast<int>(looks.size()), .text = file, .error = error, .looks = true});
      result = install(release(error == EIO ? "cell-3.0" : "cell-3.1", 'c', 30));
    }
    ASSERT_FALSE(result);
    EXPECT_FALSE(is_release_rejection(result.error())) << result.error().text;
    EXPECT_NE(result.error().text.find(platform::os_error_from_errno(error).text()), std::string::npos)
        << result.error().text;
    EXPECT_FALSE(staging_left());
  }
}

// A walk over every look an installation of a release makes under the Cells' folder, one failed a
// round (alone or with every look after it, the causes taken in turn): a failure is never counted
// against the release, leaves no staging, and a release answered installed is whole.
TEST_F(CellRuntimeStoreTest, NoLookThatFailsCountsTheReleaseAsBad) {
  const std::string text = cells_root().string();
  const auto looks = quelby::testing::count_file_looks(text, [&] { ASSERT_TRUE(install(release("cell-2.0", 'b', 20))); });
  ASSERT_GE(looks.size(), 3u);
  const auto& causes = quelby::testing::look_failure_causes;
  int refused = 0;
  // A round may pass its look (an earlier failure ends the run first); the walk must fail some.
  quelby::testing::FileFaultWalk walk;
  for (std::size_t nth = 1; nth <= looks.size(); ++nth) {
    const int error = causes[nth % 4];
    const bool sticky = nth % 8 >= 4;
    SCOPED_TRACE(quelby::testing::describe(looks[nth - 1]) + " " + std::to_string(error) + (sticky ? " and after" : ""));
    const std::string name = "cell-2." + std::to_string(nth);
    std::expected<records::InstalledRuntime, NativeError> result;
    {
      quelby::testing::FileFaultScope failing(
          {.nth = static_cast<int>(nth), .text = text, .error = error, .sticky = sticky, .looks = true}, walk);
      result = install(release(name, 'b', 20));
    }
    EXPECT_FALSE(staging_left());
    if (result) {
      EXPECT_EQ(runtime_slurp(cells_root() / "runtimes" / name / "python/python.exe"), "interpreter-" + name);
      continue;
    }
    ++refused;
    EXPECT_FALSE(is_release_rejection(result.error())) << "a failed look was counted against the release: " << result.error().text;
  }
  RecordProperty("looks", static_cast<int>(looks.size()));
  RecordProperty("refused", refused);
}

TEST_F(CellRuntimeStoreTest, VerificationNamesTheFirstFault) {
  ReleaseFixture r = release("cell-2.0", 'b', 20);
  auto wrong_manifest = package(r);
  wrong_manifest.manifest_sha256 = std::string(64, '0');
  auto result = install_release_tree(cells_root(), archive_file(r), wrong_manifest, r.identity, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "native.cell_runtime.manifest_checksum");

  auto wrong_python = package(r);
  wrong_python.python_sha256 = std::string(64, '0');
  result = install_release_tree(cells_root(), archive_file(r), wrong_python, r.identity, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "native.cell_runtime.python_checksum");

  result = install_release_tree(cells_root(), archive_file(r), package(r), r.identity, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "native.cell_runtime.manifest_not_qualified");
  EXPECT_FALSE(staging_left());
}

TEST_F(CellRuntimeStoreTest, ReuseVerifiesTheWholeInventory) {
  ReleaseFixture r = release("cell-2.0", 'b', 20);
  auto installed = install(r);
  ASSERT_TRUE(installed);
  records::TargetState state;
  state.current = *installed;
  ASSERT_TRUE(reuse_installed_release(cells_root(), r.identity, true, state));

  // A file that is neither the manifest nor the interpreter changed: only the inventory sees it.
  std::ofstream(cells_root() / "runtimes/cell-2.0/app/coordinator/stand-in.txt") << "tampered";
  EXPECT_FALSE(reuse_installed_release(cells_root(), r.identity, true, state));
  // Without a recorded archive digest nothing is reused either.
  EXPECT_FALSE(reuse_installed_release(cells_root(), r.identity, true, records::TargetState{}));
}

TEST_F(CellRuntimeStoreTest, ActivationMovesPointersAndPruneKeepsWhatIsNeeded) {
  auto first = install(release("cell-1.0", 'a', 10));
  auto second = install(release("cell-2.0", 'b', 20));
  auto third = install(release("cell-3.0", 'c', 30));
  ASSERT_TRUE(first && second && third);
  records::TargetState state;
  ASSERT_TRUE(activate_cell_runtime(cells_root(), *first, state));
  EXPECT_EQ(runtime_slurp(cells_root() / "runtimes/current"), "cell-1.0\n");
  EXPECT_FALSE(state.previous);
  ASSERT_TRUE(activate_cell_runtime(cells_root(), *second, state));
  EXPECT_EQ(runtime_slurp(cells_root() / "runtimes/previous"), "cell-1.0\n");
  EXPECT_EQ(state.previous->release, "cell-1.0");
  EXPECT_EQ(state.current->release, "cell-2.0");
  // Activating the current release again keeps "previous".
  ASSERT_TRUE(activate_cell_runtime(cells_root(), *second, state));
  EXPECT_EQ(state.previous->release, "cell-1.0");
  EXPECT_EQ(installed_runtime_from_disk(cells_root())->release, "cell-2.0");

  records::InstalledRuntime missing = *second;
  missing.release = "cell-9.9";
  auto refused = activate_cell_runtime(cells_root(), missing, state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "the Vizavuru Dizo runtime to activate is not installed");

  fs::create_directories(cells_root() / "runtimes/.install-1-2");
  std::ofstream(cells_root() / "supervisor.json") << R"({"runtimeRelease":"cell-3.0"})";
  prune_cell_runtimes(cells_root(), {"cell-2.0"});
  EXPECT_EQ(runtime_entries(), (std::vector<std::string>{".install-1-2", "cell-2.0", "cell-3.0",
                                                         "current", "previous"}));

  // A release the configuration runs is never replaced; a staged copy is dropped.
  auto again = install(release("cell-3.0", 'c', 30));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "Vizavuru Dizo runtime cell-3.0 is in use and cannot be replaced");
}

// A supervisor configuration that cannot be read (every account may write it, here) names
// releases nobody can tell: none is pruned or replaced for it, and each step says why.
TEST_F(CellRuntimeStoreTest, NoReleaseGoesWhileTheSupervisorsConfigurationCannotBeRead) {
  auto first = install(release("cell-1.0", 'a', 10));
  auto second = install(release("cell-2.0", 'b', 20));
  ASSERT_TRUE(first && second);
  const fs::path config = cells_root() / "supervisor.json";
  std::ofstream(config) << R"({"runtimeRelease":"cell-1.0"})";
  ASSERT_EQ(::chmod(config.c_str(), 0666), 0);
  ::testing::internal::CaptureStderr();
  prune_cell_runtimes(cells_root(), {"cell-2.0"});
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("no earlier release is removed while the supervisor's configuration is not read: Access is "
                      "denied. (os error 5): " +
                      config.string()),
            std::string::npos)
      << said;
  EXPECT_TRUE(fs::is_directory(cells_root() / "runtimes" / "cell-1.0"));
  auto again = install(release("cell-1.0", 'a', 10));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text,
            "Vizavuru Dizo runtime cell-1.0 may be in use and is not replaced: the supervisor's configuration was not "
            "read: Access is denied. (os error 5): " +
                config.string());
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  prune_cell_runtimes(cells_root(), {"cell-2.0"});
  EXPECT_TRUE(fs::is_directory(cells_root() / "runtimes" / "cell-1.0"));  // the configuration runs it
}

// A supervisor configuration that reads but is none (torn, another build's) names no release
// either: none is pruned for it, the prune names the file, and the file, the supervisor's, stays.
TEST_F(CellRuntimeStoreTest, NoReleaseGoesForATornSupervisorConfiguration) {
  auto first = install(release("cell-1.0", 'a', 10));
  auto second = install(release("cell-2.0", 'b', 20));
  ASSERT_TRUE(first && second);
  const fs::path config = cells_root() / "supervisor.json";
  for (const auto& row : quelby::testing::torn_files(R"({"runtimeRelease":"cell-1.0"})", R"(["cell-1.0"])")) {
    SCOPED_TRACE(row.what);
    std::ofstream(config, std::ios::binary | std::ios::trunc) << row.bytes;
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
    ::testing::internal::CaptureStderr();
    prune_cell_runtimes(cells_root(), {"cell-2.0"});
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("the configuration does not read as one, so the releases it names are not known: " +
                        config.string()),
              std::string::npos)
        << said;
    EXPECT_TRUE(fs::is_directory(cells_root() / "runtimes" / "cell-1.0"));
    std::ifstream in(config, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), row.bytes);
  }
}

// An earlier release whose folder can be neither moved nor deleted (held open) stays whole under
// its name, the prune says so with the cause, and the next prune removes it.
TEST_F(CellRuntimeStoreTest, AnEarlierReleaseThatCannotBePrunedIsSaidAndPrunedNextTime) {
  auto first = install(release("cell-1.0", 'a', 10));
  auto second = install(release("cell-2.0", 'b', 20));
  ASSERT_TRUE(first && second);
  const fs::path earlier = cells_root() / "runtimes" / "cell-1.0";
  const auto files_before = std::distance(fs::recursive_directory_iterator(earlier), fs::recursive_directory_iterator());
  std::string said;
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = earlier.string(), .error = EIO, .sticky = true,
                                           .removals = true, .held_open = true});
    ::testing::internal::CaptureStderr();
    prune_cell_runtimes(cells_root(), {"cell-2.0"});
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(quelby::testing::file_faults_fired(), 0);
  }
  EXPECT_NE(said.find("cell runtime follow: an earlier release is not removed yet: remove " + earlier.string()),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("(os error"), std::string::npos) << said;
  ASSERT_TRUE(fs::is_directory(earlier));
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(earlier), fs::recursive_directory_iterator()), files_before);
  prune_cell_runtimes(cells_root(), {"cell-2.0"});
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_TRUE(fs::is_directory(cells_root() / "runtimes" / "cell-2.0"));
}

TEST_F(CellRuntimeStoreTest, PointersAndLockRules) {
  fs::create_directories(cells_root() / "runtimes/cell-2.0");
  const fs::path runtimes = cells_root() / "runtimes";
  for (auto [text, folder] : std::vector<std::pair<std::string, std::string>>{
           {"cell-2.0\n  ", "cell-2.0"}, {"cell-..x", "current"}, {"", "current"}, {"other-1", "current"}}) {
    std::ofstream(runtimes / "current", std::ios::trunc) << text;
    EXPECT_EQ(current_runtime_dir(runtimes), runtimes / folder) << text;
  }
  EXPECT_FALSE(write_runtime_pointer(runtimes, "current", "../cell-x"));

  auto held = try_runtime_lock(cells_root());
  ASSERT_TRUE(held && *held);
  auto second = try_runtime_lock(cells_root());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  held->reset();
  auto third = try_runtime_lock(cells_root());
  ASSERT_TRUE(third && *third);
}

TEST_F(CellRuntimeStoreTest, FreeSpaceNeedsTwiceTheArchivePlusTheReserve) {
  set_free_space_probe_for_tests([](const fs::path&) { return std::optional<std::uint64_t>(6'499'999'999); });
  auto short_of = ensure_free_space(cells_root(), 3'000'000'000, 500'000'000);
  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.error().text, "not enough free space for the Vizavuru Dizo runtime: 6500 MB needed, 6499 MB free");
  set_free_space_probe_for_tests([](const fs::path&) { return std::optional<std::uint64_t>(6'500'000'000); });
  EXPECT_TRUE(ensure_free_space(cells_root(), 3'000'000'000, 500'000'000));
  set_free_space_probe_for_tests([](const fs::path&) { return std::optional<std::uint64_t>(); });
  EXPECT_EQ(ensure_free_space(cells_root(), 1, 0).error().text, "could not measure free space for the Vizavuru Dizo runtime");
}

TEST(CellRuntimeRules, InterpreterVersionsAndRejectionCodes) {
  for (const char* ok : {"3.12.4", "3.13.10", "3.99.001"}) EXPECT_TRUE(python_executable(ok)) << ok;
  for (const char* bad : {"3.11.9", "3.9.18", "3.012.1", "3.12", "3.12.1234", "4.12.1", "3.12.4a"})
    EXPECT_FALSE(python_executable(bad)) << bad;
  EXPECT_FALSE(is_release_rejection(NativeError::coded("native.cell_runtime.no_home", "no $HOME")));
  EXPECT_TRUE(is_release_rejection(NativeError::coded("native.cell_runtime.checksum_mismatch", "x")));
  EXPECT_FALSE(is_release_rejection(NativeError::plain("native.cell_runtime.symlink")));
  for (const char* good : {"cell-1", "cell-2026.07.22_1"}) EXPECT_TRUE(is_valid_release_name(good)) << good;
  for (const char* bad : {"cell", "cell-..1", "cello", "cell-a/b", "cell-a b"}) EXPECT_FALSE(is_valid_release_name(bad)) << bad;
}

// ---- the owner's install command, against a fake host daemon and a fake download server -----------

class CellRuntimeInstallTest : public CellRuntimeStoreTest {
 protected:
  void SetUp() override {
    CellRuntimeStoreTest::SetUp();
    auto daemon = testing::PipeDaemon::start();
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(*daemon);
  }
  void offer(const nlohmann::json& answer, int status = 200) {
    daemon_->set_answer(testing::http_answer(status, answer.dump()));
  }
  std::optional<records::CellRuntimeStatus> status_file() {
    auto text = runtime_slurp(cells_root() / "runtime-status.json");
    auto status = records::read_cell_runtime_status(text);
    if (!status) return std::nullopt;
    return *status;
  }
  std::unique_ptr<testing::PipeDaemon> daemon_;
};

TEST_F(CellRuntimeInstallTest, InstallsActivatesAndThenFindsTheReleaseCurrent) {
  ReleaseFixture r = release("cell-2.0", 'b', 20);
  serve(r);
  offer(test_support::offer_answer(r));
  auto answer = run_cell_runtime_install(server_.base_url(), std::nullopt, settings_);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, "installed signed Vizavuru Dizo cell-2.0");
  EXPECT_EQ(daemon_->requests().front().path, "/cell-runtime/offer?schema=2026-07-22.2&contract=1");
  EXPECT_EQ(status_file()->state, "installed");
  EXPECT_EQ(runtime_slurp(cells_root() / "runtimes/current"), "cell-2.0\n");
  EXPECT_EQ(records::load_target_state(cells_root()).current->archive_sha256, r.archive_sha256);
  EXPECT_FALSE(staging_left());

  const auto downloads = server_.request_count();
  answer = run_cell_runtime_install(server_.base_url(), std::nullopt, settings_);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, "Vizavuru Dizo already current (cell-2.0)");
  EXPECT_EQ(server_.request_count(), downloads);
}

// A supervisor configuration that cannot be looked at (a folder the Host may not search, a failing
// disk) may well be there: the release installed beside it is not activated over what the
// supervisor runs, and the release it runs is not pruned; the install says why.
TEST_F(CellRuntimeInstallTest, AConfigurationWhoseLookFailsIsNeverTakenForNone) {
  ReleaseFixture first = release("cell-1.0", 'a', 10);
  serve(first);
  offer(test_support::offer_answer(first));
  ASSERT_TRUE(run_cell_runtime_install(server_.base_url(), std::nullopt, settings_));
  const fs::path config = cells_root() / "supervisor.json";
  std::ofstream(config) << R"({"runtimeRelease":"cell-1.0"})";
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);

  ReleaseFixture second = release("cell-2.0", 'b', 20);
  serve(second);
  offer(test_support::offer_answer(second));
  std::expected<std::string, NativeError> answer;
  {
    quelby::testing::FileFaultScope failing(
        {.nth = 1, .text = config.string() + "$", .error = EIO, .sticky = true, .looks = true});
    answer = run_cell_runtime_install(server_.base_url(), std::nullopt, settings_);
  }
  ASSERT_FALSE(answer) << "answered " << *answer;
  EXPECT_NE(answer.error().text.find(config.string()), std::string::npos) << answer.error().text;
  EXPECT_EQ(runtime_slurp(cells_root() / "runtimes/current"), "cell-1.0\n");
  EXPECT_TRUE(fs::is_directory(cells_root() / "runtimes" / "cell-1.0"));
}

// A release's manifest is a member of its signed archive, never a store of the host's: one torn on
// the disk (cut short, garbage, emptied, another build's) makes the release unusable, so the next
// install fetches the same release again and puts the verified copy in its place, manifest whole.
TEST_F(CellRuntimeInstallTest, ATornManifestOfAnInstalledReleaseIsFetchedAgainWhole) {
  ReleaseFixture r = release("cell-2.0", 'b', 20);
  serve(r);
  offer(test_support::offer_answer(r));
  ASSERT_TRUE(run_cell_runtime_install(server_.base_url(), std::nullopt, settings_));
  const fs::path manifest = cells_root() / "runtimes/cell-2.0" / kRuntimeManifestName;
  const std::string whole = runtime_slurp(manifest);
  ASSERT_FALSE(whole.empty());
  for (const auto& row : testing::torn_files(whole, R"({"release":"cell-2.0","files":[]})")) {
    SCOPED_TRACE(row.what);
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << row.bytes;
    const auto downloads = server_.request_count();
    auto answer = run_cell_runtime_install(server_.base_url(), std::nullopt, settings_);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, "installed signed Vizavuru Dizo cell-2.0");
    EXPECT_GT(server_.request_count(), downloads);
    EXPECT_EQ(runtime_slurp(manifest), whole);
    EXPECT_EQ(runtime_slurp(cells_root() / "runtimes/current"), "cell-2.0\n");
    EXPECT_FALSE(staging_left());
  }
}

// A download that was killed could not give back the blocks it reserved for the rest of the
// archive: they are given back before the free space is measured, which they would otherwise fill.
TEST_F(CellRuntimeInstallTest, AKilledDownloadsReservationIsGivenBackBeforeTheFreeSpaceIsMeasured) {
  ReleaseFixture r = release("cell-2.0", 'b', 20);
  serve(r);
  offer(test_support::offer_answer(r));
  const fs::path partial = packs::partial_download_path(cells_root(), records::kCellRuntimePack, r.archive_sha256);
  if (!packs::test_support::leave_killed_partial(partial, "", r.archive.size()))
    GTEST_SKIP() << "this file system reserves no blocks";
  ASSERT_GT(packs::test_support::bytes_reserved_past_end(partial), 0u);
  std::optional<std::uint64_t> reserved_when_measured;
  set_free_space_probe_for_tests([&](const fs::path&) {
    reserved_when_measured = packs::test_support::bytes_reserved_past_end(partial);
    return std::optional<std::uint64_t>(100ull << 30);
  });
  auto answer = run_cell_runtime_install(server_.base_url(), std::nullopt, settings_);
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_TRUE(reserved_when_measured.has_value());
  EXPECT_EQ(*reserved_when_measured, 0u);
}

TEST_F(CellRuntimeInstallTest, NoChannelOrNoOfferIsReported) {
  daemon_->stop();
  auto answer = run_cell_runtime_install(server_.base_url(), std::nullopt, settings_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "Vudedo's Vizavuru Dizo runtime channel is unavailable; try again in a few minutes");
  // Coded, so the window says it in the owner's language, as the status it leaves does.
  EXPECT_EQ(answer.error().code, "native.cell_runtime.channel_unavailable");
  EXPECT_EQ(status_file()->state, "error");
  EXPECT_EQ(status_file()->detail_code, "native.cell_runtime.channel_unavailable");
  EXPECT_FALSE(fs::exists(cells_root() / "runtime-target.json"));
}

TEST_F(CellRuntimeInstallTest, PausedChannelOffersNothing) {
  ReleaseFixture r = release("cell-2.0", 'b', 20);
  offer(test_support::offer_answer(r, "paused"));
  auto answer = run_cell_runtime_install(server_.base_url(), std::nullopt, settings_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "Vudedo offers no Vizavuru Dizo runtime for this computer yet");
  EXPECT_EQ(answer.error().code, "native.cell_runtime.no_offer");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(CellRuntimeInstallTest, UnreadableTargetStateFailsBeforeAnyDownload) {
  ReleaseFixture r = release("cell-2.0", 'b', 20);
  serve(r);
  offer(test_support::offer_answer(r));
  std::ofstream(cells_root() / "runtime-target.json") << "{broken";
  auto answer = run_cell_runtime_install(server_.base_url(), std::nullopt, settings_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(daemon_->requests().empty());
  EXPECT_EQ(status_file()->state, "error");
}

TEST_F(CellRuntimeInstallTest, ATamperedDownloadIsRefusedWithoutLeftovers) {
  ReleaseFixture r = release("cell-2.0", 'b', 20);
  std::string tampered = r.archive;
  tampered[tampered.size() / 2] ^= 0x5a;
  server_.set_default("GET", r.download_path(), ScriptedResponse::blob(tampered));
  offer(test_support::offer_answer(r));
  auto answer = run_cell_runtime_install(server_.base_url(), std::nullopt, settings_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(status_file()->state, "error");
  EXPECT_FALSE(fs::exists(cells_root() / "runtimes/cell-2.0"));
  EXPECT_FALSE(staging_left());
}

// The whole download a killed install left may be what takes the room: it goes before the free
// space is measured, or an install stopped by the measure would never remove it.
TEST_F(CellRuntimeInstallTest, AKilledInstallsDownloadGoesBeforeTheFreeSpaceIsMeasured) {
  ReleaseFixture r = release("cell-2.0", 'b', 20);
  serve(r);
  offer(test_support::offer_answer(r));
  const fs::path left = cells_root() / ("." + std::string(records::kCellRuntimePack) + "-download-" +
                                        std::to_string(::getpid()) + "-1.tar.gz");
  std::ofstream(left) << "the archive a killed install downloaded";
  set_free_space_probe_for_tests([left](const fs::path&) {
    return std::optional<std::uint64_t>(fs::exists(left) ? 0 : std::numeric_limits<std::uint64_t>::max());
  });
  auto answer = run_cell_runtime_install(server_.base_url(), std::nullopt, settings_);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, "installed signed Vizavuru Dizo cell-2.0");
  EXPECT_FALSE(fs::exists(left));
}

// So may the part of another release that a stopped download left; the part of the release asked
// for stays, to be resumed.
TEST_F(CellRuntimeInstallTest, AnotherReleasesPartialDownloadGoesBeforeTheFreeSpaceIsMeasured) {
  ReleaseFixture r = release("cell-2.0", 'b', 20);
  serve(r);
  offer(test_support::offer_answer(r));
  const fs::path other = cells_root() / ("." + std::string(records::kCellRuntimePack) + "-partial-" +
                                         std::string(32, 'e') + ".tar.gz");
  std::ofstream(other) << "the first bytes of an earlier release";
  set_free_space_probe_for_tests([other](const fs::path&) {
    return std::optional<std::uint64_t>(fs::exists(other) ? 0 : std::numeric_limits<std::uint64_t>::max());
  });
  auto answer = run_cell_runtime_install(server_.base_url(), std::nullopt, settings_);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_FALSE(fs::exists(other));
}

// A report that cannot be written is answered, never taken for shown: an install that succeeded
// says its status was not recorded, and the window's line follows the runtime record rather than
// the earlier report.
TEST_F(CellRuntimeInstallTest, AReportThatCannotBeWrittenIsAnsweredAndTheLineFollowsTheRecord) {
  ReleaseFixture r = release("cell-2.0", 'b', 20);
  serve(r);
  offer(test_support::offer_answer(r, "paused"));
  ASSERT_FALSE(run_cell_runtime_install(server_.base_url(), std::nullopt, settings_));
  ASSERT_EQ(cell_runtime_status().state, "error");

  offer(test_support::offer_answer(r));
  const std::string text = "runtime-status.json";
  // The steps of one report: the rename onto the status file is the one to fail.
  const auto steps = quelby::testing::count_file_steps(text, [&] {
    records::write_cell_runtime_status(cells_root(), "error", std::nullopt, records::StatusDetail::plain("probe"));
  });
  const int rename = quelby::testing::first_step_of_kind(steps, quelby::testing::FileStepKind::rename);
  ASSERT_GT(rename, 0);
  records::write_cell_runtime_status(cells_root(), "error", std::nullopt, records::StatusDetail::plain(std::string(kNoOfferText)));
  std::expected<std::string, NativeError> answer;
  {
    quelby::testing::FileFaultScope fault({.nth = rename, .text = text, .error = EIO});
    answer = run_cell_runtime_install(server_.base_url(), std::nullopt, settings_);
    ASSERT_EQ(quelby::testing::file_faults_fired(), 1);
  }
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "installed Vizavuru Dizo cell-2.0, but its status could not be recorded: " +
                                     platform::os_error_from_errno(EIO).text());
  EXPECT_EQ(status_file()->state, "error");
  auto line = cell_runtime_status();
  EXPECT_EQ(line.state, "installed");
  EXPECT_EQ(line.release, "cell-2.0");
  EXPECT_EQ(line.detail, "");

  // A failure whose report cannot be written says so too.
  daemon_->stop();
  {
    quelby::testing::FileFaultScope fault({.nth = rename, .text = text, .error = EIO});
    answer = run_cell_runtime_install(server_.base_url(), std::nullopt, settings_);
  }
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text,
            "Vudedo's Vizavuru Dizo runtime channel is unavailable; try again in a few minutes; the Vizavuru Dizo "
            "runtime status could not be recorded: " + platform::os_error_from_errno(EIO).text());
}

TEST_F(CellRuntimeInstallTest, StatusLineForTheInterface) {
  auto entry = cell_runtime_status();
  EXPECT_EQ(entry.state, "not_installed");
  EXPECT_EQ(entry.release, "cell-573-g5fe18bf55390");
  EXPECT_EQ(entry.updated_at, 0u);
  records::write_cell_runtime_status(cells_root(), "waiting_for_sign_in", std::nullopt,
                                     records::StatusDetail::plain("other"));
  entry = cell_runtime_status();
  EXPECT_EQ(entry.state, "waiting_for_sign_in");
  EXPECT_EQ(entry.detail, "Sign in to install the private Vizavuru Dizo runtime.");
  std::ofstream(cells_root() / "runtime-status.json", std::ios::app) << "x";
  EXPECT_EQ(cell_runtime_status().state, "not_installed");
}

// The runtime's install report is the installer's writing (the supervisor's, another process's): a
// detail in it is shown only as its coded words or quoted as what it reported, cleaned and cut.
TEST_F(CellRuntimeInstallTest, ADetailOfTheReportIsShownOnlyAsTheInstallersOwnWords) {
  for (const auto& c : quelby::testing::forged_details()) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(records::write_cell_runtime_status(cells_root(), "error", std::nullopt, records::StatusDetail::from(c.stored)));
    EXPECT_EQ(cell_runtime_status().detail, c.shown);
  }
}

}  // namespace
}  // namespace quelby::cell
