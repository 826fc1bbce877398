#include "host/packs/exo_runtime.hpp"
#include "host/packs/pack_install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <sys/mount.h>

#include "testing/forged_details.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"
#include "testing/tar_fixture.hpp"
#include "testing/scoped_umask.hpp"
#include "platform/abandoned_files.hpp"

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
  EXPECT_FALSE(fs::exists(folder_ / (".install-" + platform::temporary_writer_tag())));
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
    EXPECT_FALSE(fs::exists(folder_ / (".install-" + platform::temporary_writer_tag())));
  }
  // tar's complaint arrives trimmed, without its final line break.
  auto failed = install_exo_runtime(folder_, broken, package_for("good"));
  EXPECT_FALSE(failed.error().ends_with("\n"));
  EXPECT_GT(failed.error().size(), std::string("extract exo runtime pack: ").size());
}

struct LeftMode {
  unsigned mode = 07777;
  uid_t owner = 0;
  bool regular_or_folder = false;
};

LeftMode left_mode(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)};
}

using quelby::testing::ScopedUmask;

// A signed pack whose archive asks for a set-uid, world-writable program, a world-writable folder
// and members of another account, plus (in `extra`) what no runtime pack may hold.
fs::path hostile_archive(const fs::path& file, const std::string& executable,
                         const std::vector<quelby::testing::TarMember>& extra) {
  nlohmann::json manifest = {{"release", std::string(exo_wanted_release)}, {"runtime_sha256", ""}};
  write_all(file.string() + ".digest-input", executable);
  manifest["runtime_sha256"] = exo_file_sha256(file.string() + ".digest-input").value();
  std::vector<quelby::testing::TarMember> members = {
      {.name = "./", .type = '5', .mode = 0777},
      {.name = "./exo", .data = executable, .mode = 06777},
      {.name = "./" + std::string(exo_manifest_name), .data = manifest.dump(), .mode = 0666},
      {.name = "./lib/", .type = '5', .mode = 0777},
      {.name = "./lib/module.py", .data = "print(1)\n", .mode = 0666},
  };
  members.insert(members.end(), extra.begin(), extra.end());
  quelby::testing::write_tar_gz(file, members);
  return file;
}

// Whatever the umask and the archive say, the runtime is the installing account's, written by it
// alone; links, devices and pipes are refused and leave nothing behind.
TEST_F(ExoRuntimeTest, TheInstalledRuntimeHasFixedModesAndNoLinksDevicesOrPipes) {
  const std::string release(exo_wanted_release);
  const fs::path safe = hostile_archive(root() / "fixtures" / "modes.tar.gz", "signed", {});
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    ScopedUmask scoped(mask);
    const fs::path folder = root() / ("exo-umask-" + std::to_string(mask));
    auto installed = install_exo_runtime(folder, safe, package_for("signed"));
    ASSERT_TRUE(installed) << installed.error();
    const std::vector<std::pair<fs::path, unsigned>> expected = {
        {folder, 0755}, {folder / release, 0755}, {folder / release / "exo", 0755},
        {folder / release / exo_manifest_name, 0644}, {folder / release / "lib", 0755},
        {folder / release / "lib" / "module.py", 0644}};
    for (const auto& [path, mode] : expected) {
      EXPECT_EQ(left_mode(path).mode, mode) << path;
      EXPECT_EQ(left_mode(path).owner, ::geteuid()) << path;
    }
  }

  ASSERT_TRUE(install_exo_runtime(folder_, make_archive("good", "good", release), package_for("good")));
  const std::vector<quelby::testing::TarMember> refused = {
      {.name = "./lib/null", .type = '3'},
      {.name = "./lib/fifo", .type = '6'},
      {.name = "./lib/shadow", .type = '2', .link_target = "/etc/shadow"},
      {.name = "./lib/ssh", .type = '2', .link_target = "../../../../../.ssh"},
      {.name = "./lib/hard", .type = '1', .link_target = "./exo"},
      {.name = "./lib/contiguous", .type = '7', .data = "x"},
  };
  for (const auto& member : refused) {
    SCOPED_TRACE(member.name);
    const fs::path archive = hostile_archive(root() / "fixtures" / "refused.tar.gz", "signed", {member});
    auto installed = install_exo_runtime(folder_, archive, package_for("signed"));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "extract exo runtime pack: Cell runtime archive contains a forbidden entry type.");
    EXPECT_EQ(read_all(folder_ / release / "exo"), "good");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / (".install-" + platform::temporary_writer_tag()))));
  }
}

// An ordinary account under umask 000 gets the same fixed modes, and its runtimes folder is never
// one that another account owns or may write to.
TEST_F(ExoRuntimeTest, AnOrdinaryAccountUnderAnOpenUmaskGetsFixedModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
  const uid_t account = quelby::testing::other_account_uid;
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root() / "fixtures").c_str(), 0755), 0);
  const fs::path own = root() / "account";
  fs::create_directories(own);
  ASSERT_EQ(::chown(own.c_str(), account, account), 0);
  const std::string release(exo_wanted_release);
  const fs::path safe = hostile_archive(root() / "fixtures" / "modes.tar.gz", "signed", {});
  const fs::path linked = hostile_archive(root() / "fixtures" / "linked.tar.gz", "signed",
                                          {{.name = "./lib/ssh", .type = '2', .link_target = "../../../../../.ssh"}});
  ASSERT_EQ(::chmod(safe.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(linked.c_str(), 0644), 0);
  const auto package = package_for("signed");
  const fs::path folder = own / "exo";
  const fs::path open_folder = root() / "open";
  fs::create_directories(open_folder);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  // The account's home; its runtimes folder was made by an earlier run under umask 002.
  quelby::testing::ScopedEnv home("USERPROFILE", own.string());
  const int code = quelby::testing::run_as_account(account, [&] {
    if (::mkdir(folder.c_str(), 0775) != 0 || ::chmod(folder.c_str(), 0775) != 0) return 6;
    ::umask(0);
    if (!install_exo_runtime(folder, safe, package)) return 1;
    const std::vector<std::pair<fs::path, unsigned>> expected = {
        {folder, 0755}, {folder / release, 0755}, {folder / release / "exo", 0755},
        {folder / release / exo_manifest_name, 0644}, {folder / release / "lib", 0755},
        {folder / release / "lib" / "module.py", 0644}};
    for (const auto& [path, mode] : expected) {
      const LeftMode left = left_mode(path);
      if (left.mode != mode || left.owner != account || !left.regular_or_folder) return 2;
    }
    auto refused = install_exo_runtime(folder, linked, package);
    if (refused || refused.error() != "extract exo runtime pack: Cell runtime archive contains a forbidden entry type.")
      return 3;
    if (fs::exists(fs::symlink_status(folder / release / "lib" / "ssh"))) return 4;
    // A folder every account may write to is no place for the account's runtimes.
    if (install_exo_runtime(open_folder / "exo", safe, package)) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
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
  // The third rename is past the kill points: the walk, not each case, must have killed.
  quelby::testing::KillWalk kill_walk;
  for (const Case& c : {Case{1, true, "old"}, Case{2, true, "old"}, Case{3, false, "new"}}) {
    SCOPED_TRACE(c.nth);
    const fs::path folder = root() / ("exo-" + std::to_string(c.nth));
    ASSERT_TRUE(install_exo_runtime(folder, old_archive, package_for("old")));
    EXPECT_EQ(quelby::testing::run_killed_at_rename(
                  c.nth, release, [&] { quelby::testing::tell_run_through(install_exo_runtime(folder, new_archive, package_for("new"))); },
                  kill_walk),
              c.killed);

    // The next installation fails (here: a broken download) and leaves what runs in place.
    EXPECT_FALSE(install_exo_runtime(folder, broken, package_for("new")));
    EXPECT_EQ(read_all(folder / release / "exo"), c.running);
    EXPECT_TRUE(read_installed_exo_digest(folder / release, package_for(c.running)));
    EXPECT_THAT(strays(folder), ::testing::IsEmpty());
  }
}

// Every file under `folder` with its bytes, by its path inside the folder.
std::map<std::string, std::string> files_under(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_all(entry.path());
  return files;
}

// An upgrade on a disk that fails at each of its file steps in turn (full from there on, and at
// every fourth step also a failing disk at that step alone), its status record included. Either
// the new runtime is in place or the earlier one is, byte for byte, once the next start has put
// back what it kept; a failure names the disk's own cause, no staging or temporary is left, and
// the next upgrade with space back succeeds.
TEST_F(ExoRuntimeTest, AnUpgradeOnAFillingDiskKeepsTheEarlierRuntimeAtEveryStep) {
  const std::string release(exo_wanted_release);
  const fs::path old_archive = make_archive("old", "old build", release);
  const fs::path new_archive = make_archive("new", "new build", release);
  const auto old_package = package_for("old build");
  const auto new_package = package_for("new build");
  auto start = [&] {
    fs::remove_all(folder_);
    ASSERT_TRUE(install_exo_runtime(folder_, old_archive, old_package));
    write_exo_status(folder_, "installed", old_package, foundation::NativeError::plain(""));
  };
  // What the pack synchronisation does with a downloaded archive.
  auto upgrade = [&] {
    auto installed = install_exo_runtime(folder_, new_archive, new_package);
    if (installed) write_exo_status(folder_, "installed", new_package, foundation::NativeError::plain(""));
    else write_exo_status(folder_, "error", std::nullopt, foundation::NativeError::plain(installed.error()));
    return installed;
  };
  start();
  const auto earlier = files_under(folder_ / release);
  ASSERT_TRUE(upgrade());
  const auto upgraded = files_under(folder_ / release);
  ASSERT_NE(upgraded, earlier);

  start();
  const std::string text = folder_.string();
  const auto steps = quelby::testing::count_file_steps(text, [&] { ASSERT_TRUE(upgrade()); });
  ASSERT_GE(steps.size(), 8u);
  RecordProperty("file_steps", static_cast<int>(steps.size()));
  for (const auto& fault : quelby::testing::filling_disk_faults(steps.size(), text)) {
    SCOPED_TRACE("step " + std::to_string(fault.nth) + " of " + std::to_string(steps.size()) + ": " +
                 quelby::testing::describe(steps[fault.nth - 1]) + ", errno " + std::to_string(fault.error));
    start();
    std::expected<std::string, std::string> result;
    {
      quelby::testing::FileFaultScope scope(fault);
      result = upgrade();
      ASSERT_GE(quelby::testing::file_faults_fired(), 1);
    }
    if (!result) {
      EXPECT_THAT(result.error(), ::testing::HasSubstr(fault.error == ENOSPC ? "There is not enough space on the disk."
                                                                              : "Input/output error"));
      // Unless the error says the earlier runtime waits to go back, it never left its place.
      if (result.error().find("goes back at the next start") == std::string::npos) {
        EXPECT_EQ(files_under(folder_ / release), earlier) << result.error();
      }
    }
    EXPECT_EQ(quelby::testing::temporaries_left(text), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / (".install-" + platform::temporary_writer_tag()))));
    // The status record is whole: the new one or the one before.
    EXPECT_TRUE(nlohmann::json::accept(read_all(folder_ / "runtime-status.json")));

    // The next start puts back a runtime kept aside, then the upgrade succeeds.
    (void)restore_interrupted_pack_runtimes(folder_);
    EXPECT_EQ(files_under(folder_ / release), result ? upgraded : earlier) << (result ? *result : result.error());
    auto again = upgrade();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(files_under(folder_ / release), upgraded);
    EXPECT_EQ(nlohmann::json::parse(read_all(folder_ / "runtime-status.json"))["state"], "installed");
  }
  RecordProperty("file_steps_walked", static_cast<int>(steps.size()));
}

// What an earlier version of the host installed: its release, then the same release again, so it
// left a runtime and a rollback copy as the wanted one does.
void install_earlier_release(const fs::path& folder, const fs::path& archive, const std::string& release) {
  PackInstallTexts texts{"create", "clear staging", "create staging", "extract", "clear rollback", "stage", "activate"};
  auto accept = [](const fs::path&) -> std::expected<void, std::string> { return {}; };
  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(install_pack_runtime(folder, release, archive, accept, texts));
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Releases installed one after another leave only the wanted one and its rollback copy: the
// earlier releases and their rollback copies go once the wanted one is in place, never before it
// (a failed installation keeps them), and never what is not a runtime (a link, a folder without a
// runtime manifest, the status).
TEST_F(ExoRuntimeTest, AnInstallationRemovesTheReleasesThatEarlierVersionsInstalled) {
  const std::string wanted(exo_wanted_release);
  const std::string earlier = "v1.0.70-quelby.2", oldest = "v1.0.69-quelby.1";
  install_earlier_release(folder_, make_archive("oldest", "oldest", oldest), oldest);
  install_earlier_release(folder_, make_archive("earlier", "earlier", earlier), earlier);
  fs::create_directories(root() / "precious");
  write_all(root() / "precious" / std::string(exo_manifest_name), "{}");
  fs::create_directory_symlink(root() / "precious", folder_ / "v1.0.68-quelby.9");
  write_all(folder_ / "notes" / "keep", "keep");
  write_exo_status(folder_, "installed", std::nullopt, foundation::NativeError::plain(""));
  ASSERT_EQ(names_in(folder_).size(), 7u);

  // A download that fails its check changes nothing: an earlier release may be all there is.
  const auto failed = install_exo_runtime(folder_, make_archive("altered", "altered", wanted, package_for("signed").runtime_sha256),
                                          package_for("signed"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fs::exists(folder_ / earlier / "exo"));
  EXPECT_TRUE(fs::exists(folder_ / (oldest + ".previous") / "exo"));

  for (std::string build : {"first", "second"}) {
    auto installed = install_exo_runtime(folder_, make_archive(build, build, wanted), package_for(build));
    ASSERT_TRUE(installed) << installed.error();
  }
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"notes", "runtime-status.json", "v1.0.68-quelby.9", wanted,
                                                         wanted + ".previous"}));
  EXPECT_EQ(read_all(folder_ / wanted / "exo"), "second");
  EXPECT_EQ(read_all(folder_ / (wanted + ".previous") / "exo"), "first");
  EXPECT_EQ(read_all(root() / "precious" / std::string(exo_manifest_name)), "{}");
  EXPECT_EQ(read_all(folder_ / "notes" / "keep"), "keep");
}

// A sweep of many earlier releases flushes their folder once for all of them, not once a release:
// thousands left by years of updates then go in about the time their deletion takes.
TEST_F(ExoRuntimeTest, TheSweepFlushesTheFolderOnceForAllTheReleasesItRemoves) {
  std::vector<std::string> earlier;
  for (int i = 0; i < 8; ++i) {
    earlier.push_back("v1.0." + std::to_string(i) + "-quelby.1");
    write_all(folder_ / earlier.back() / std::string(exo_manifest_name), "{}");
    write_all(folder_ / earlier.back() / "exo", "old");
  }
  std::vector<std::string> removed;
  const auto steps = quelby::testing::count_file_steps(fs::canonical(folder_).string() + "$",
                                                       [&] { removed = remove_earlier_exo_releases(folder_); });
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, earlier);
  EXPECT_TRUE(fs::is_empty(folder_)) << fs::directory_iterator(folder_)->path();
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                          [](const auto& step) { return step.kind == quelby::testing::FileStepKind::sync; }),
            1);
}

// A removal the disk refuses leaves the earlier release whole under its name (its move aside
// refused) or aside under a removal name (its deletion refused), never half there as a runtime;
// the failure is logged, the installation still succeeds, and the next one finishes the removal.
TEST_F(ExoRuntimeTest, AnEarlierReleaseThatCannotBeRemovedStaysWholeOrAsideAndGoesNextTime) {
  const std::string wanted(exo_wanted_release);
  const std::string earlier = "v1.0.70-quelby.2";
  const fs::path earlier_archive = make_archive("earlier", "earlier", earlier);
  const fs::path wanted_archive = make_archive("wanted", "wanted", wanted);
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held open" : "deletion refused");
    fs::remove_all(folder_);
    install_earlier_release(folder_, earlier_archive, earlier);
    ::testing::internal::CaptureStderr();
    std::expected<std::string, std::string> installed;
    {
      quelby::testing::FileFault fault;
      fault.nth = 1;
      // Held: neither deleted nor moved. Otherwise only what lies aside cannot be deleted.
      fault.text = held ? earlier : std::string(".removing/");
      fault.error = EIO;
      fault.sticky = true;
      fault.removals = true;
      fault.held_open = held;
      quelby::testing::FileFaultScope scope(fault);
      installed = install_exo_runtime(folder_, wanted_archive, package_for("wanted"));
      EXPECT_GE(quelby::testing::file_faults_fired(), 1);
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_all(folder_ / wanted / "exo"), "wanted");
    for (const std::string& name : {earlier, earlier + ".previous"}) {
      if (held) {
        EXPECT_THAT(logged, ::testing::HasSubstr("earlier exo runtime " + name + " not removed yet: "));
        EXPECT_THAT(logged, ::testing::HasSubstr("Input/output error"));
        EXPECT_EQ(read_all(folder_ / name / "exo"), "earlier");
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / name)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(folder_ / (name + ".removing"))));
      }
    }
    ASSERT_TRUE(install_exo_runtime(folder_, wanted_archive, package_for("wanted")));
    EXPECT_EQ(names_in(folder_), (std::vector<std::string>{wanted, wanted + ".previous"}));
  }
}

// A folder mounted inside an earlier release (the owner's storage, a bind or FUSE mount, or the
// release folder itself mounted) is not the release's: the sweep leaves that release whole and
// never deletes what the mount shows.
TEST_F(ExoRuntimeTest, AnEarlierReleaseThatIsOrHoldsAMountIsLeftAndNothingInTheMountIsDeleted) {
  if (!quelby::testing::machine_can(quelby::testing::private_mount_namespace))
    GTEST_SKIP() << quelby::testing::no_private_mount_namespace;
  const std::string wanted(exo_wanted_release);
  const std::string earlier = "v1.0.70-quelby.2";
  for (bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "a mount inside the release" : "the release is a mount");
    fs::remove_all(folder_);
    fs::remove_all(root() / "owners");
    install_earlier_release(folder_, make_archive("earlier", "earlier", earlier), earlier);
    for (int pass = 0; pass < 2; ++pass)
      ASSERT_TRUE(install_exo_runtime(folder_, make_archive("wanted", "wanted", wanted), package_for("wanted")));
    // An earlier release put back (an earlier version installed it again): the mount is set on it.
    install_earlier_release(folder_, make_archive("earlier", "earlier", earlier), earlier);
    write_all(root() / "owners" / "photos" / "one.jpg", "photo");
    if (!inside) write_all(root() / "owners" / std::string(exo_manifest_name), "{}");
    const fs::path mount_point = inside ? folder_ / earlier / "models" : folder_ / earlier;
    fs::create_directories(mount_point);
    const int code = quelby::testing::run_in_forked_child(quelby::testing::private_mount_namespace, [&] {
      if (::mount((root() / "owners").c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) return 3;
      ::testing::internal::CaptureStderr();
      const auto removed = remove_earlier_exo_releases(folder_);
      const std::string logged = ::testing::internal::GetCapturedStderr();
      if (read_all(root() / "owners" / "photos" / "one.jpg") != "photo") return 4;
      if (std::find(removed.begin(), removed.end(), earlier) != removed.end()) return 5;
      if (read_all(mount_point / "photos" / "one.jpg") != "photo") return 6;
      if (logged.find("earlier exo runtime " + earlier + " not removed yet: ") == std::string::npos) return 7;
      return 0;
    });
    EXPECT_EQ(code, 0);
    // With the mount gone, the release goes at the next sweep, and the owner's files stay.
    EXPECT_EQ(read_all(root() / "owners" / "photos" / "one.jpg"), "photo");
    const auto removed = remove_earlier_exo_releases(folder_);
    EXPECT_NE(std::find(removed.begin(), removed.end(), earlier), removed.end());
    EXPECT_EQ(names_in(folder_), (std::vector<std::string>{wanted, wanted + ".previous"}));
  }
}

// Things planted beside the releases that look like one: a release folder whose manifest is a link
// to the owner's file is no installed runtime and stays; a release folder holding links and hard
// links to the owner's files goes, the links themselves and never what they name. A sweep killed at
// any of its removals leaves the wanted release untouched, and the next installation finishes it.
TEST_F(ExoRuntimeTest, TheSweepRemovesLinksNotWhatTheyNameAndAKilledSweepIsFinishedNextTime) {
  const std::string wanted(exo_wanted_release);
  const std::string earlier = "v1.0.70-quelby.2";
  const fs::path wanted_archive = make_archive("wanted", "wanted", wanted);
  const fs::path owners = root() / "owners";
  auto plant = [&] {
    fs::remove_all(owners);
    write_all(owners / "letter.txt", "letter");
    write_all(owners / "deep" / "diary.txt", "diary");
    const fs::path linked_manifest = folder_ / "v1.0.60-quelby.1";
    fs::create_directories(linked_manifest);
    fs::create_symlink(owners / "letter.txt", linked_manifest / std::string(exo_manifest_name));
    const fs::path holder = folder_ / "v1.0.61-quelby.1";
    write_all(holder / std::string(exo_manifest_name), "{}");
    fs::create_directory_symlink(owners / "deep", holder / "deep");
    fs::create_symlink(owners / "letter.txt", holder / "letter");
    fs::create_hard_link(owners / "letter.txt", holder / "hard");
  };
  auto owners_intact = [&] {
    return read_all(owners / "letter.txt") == "letter" && read_all(owners / "deep" / "diary.txt") == "diary";
  };
  // Killed at each removal in turn (of any name: the deletion works by names inside open folders).
  int removals = 0;
  // A round past the last step runs through; the walk, not each round, must have killed.
  quelby::testing::KillWalk kill_walk;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    fs::remove_all(folder_);
    install_earlier_release(folder_, make_archive("earlier", "earlier", earlier), earlier);
    ASSERT_TRUE(install_exo_runtime(folder_, wanted_archive, package_for("wanted")));
    plant();
    const bool killed =
        quelby::testing::run_killed_at_removal(nth, "", [&] { quelby::testing::tell_run_through(remove_earlier_exo_releases(folder_)); }, kill_walk);
    EXPECT_TRUE(owners_intact());
    EXPECT_EQ(read_all(folder_ / wanted / "exo"), "wanted");
    ASSERT_TRUE(install_exo_runtime(folder_, wanted_archive, package_for("wanted")));
    EXPECT_EQ(names_in(folder_),
              (std::vector<std::string>{"v1.0.60-quelby.1", wanted, wanted + ".previous"}));
    EXPECT_EQ(read_all(folder_ / wanted / "exo"), "wanted");
    EXPECT_TRUE(owners_intact());
    if (!killed) break;
    removals = nth;
  }
  EXPECT_GE(removals, 5);
  RecordProperty("removals_walked", removals);
}

TEST_F(ExoRuntimeTest, AStagingLinkIsRemovedNotFollowed) {
  fs::create_directories(folder_);
  fs::create_directories(root() / "precious");
  write_all(root() / "precious" / "keep", "keep");
  fs::create_directory_symlink(root() / "precious", folder_ / (".install-" + platform::temporary_writer_tag()));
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

// The pack's status file is the installer's writing, another process's: a detail in it is shown
// only as the installer's coded words or quoted as what it reported, cleaned and cut.
TEST_F(ExoRuntimeTest, ADetailOfTheStatusFileIsShownOnlyAsTheInstallersOwnWords) {
  quelby::testing::ScopedEnv home("USERPROFILE", (root() / "home").string());
  const fs::path exo = exo_folder().value();
  for (const auto& c : quelby::testing::forged_details()) {
    SCOPED_TRACE(c.what);
    write_exo_status(exo, "error", std::nullopt, c.stored);
    EXPECT_EQ(exo_pack_status().detail, c.shown);
  }
}

}  // namespace
}  // namespace quelby::packs
