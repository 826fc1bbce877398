/*
 * Exercises the training pack's release checks, installation, wanted list, pruning and status line
 * against real files under the fixture's root(). The two plain tests pass in only names and JSON;
 * the others lay out a folder on disk, run one function and look at its result and at what is
 * left. Digests chain through the runtime the fixture builds: licence file into inventory,
 * inventory into manifest, manifest into package, so a change has to be written in that order for
 * a later check to be reached. The pruning tests take the built-in release as installed, pass the
 * time in as a number, and confine an injected file fault to a scope that ends before the results
 * are checked.
 */
#include "host/packs/training_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "testing/file_faults/file_faults.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <utime.h>

#include "host/packs/pack_install.hpp"
#include "testing/machine_root_fixture.hpp"
#include "platform/abandoned_files.hpp"

namespace quelby::packs {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Creates missing parent folders and truncates, so writing the same path twice leaves only the
// second content.
void training_write_all(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// value() throws when hashing fails, so a missing file ends the test instead of yielding a digest
// that happens to differ.
std::string sha(const fs::path& path) { return file_sha256(path).value(); }

TEST(TrainingChecks, ReleaseNamesAndPaths) {
  EXPECT_EQ(parse_training_release_name("mlx-training-0.32.2-0.7.12-quelby.14"),
            (std::pair<std::string, std::string>{"0.32.2", "0.7.12"}));
  // The name is checked for its shape, not for sensible versions: 1..2 has an empty component and
  // 3 has no dot, yet both pass, as does build number 0.
  EXPECT_TRUE(parse_training_release_name("mlx-training-1..2-3-quelby.0"));
  // In order: no build number, one version instead of two, an empty first version, an extra part
  // after the second version, and a prefix in upper case.
  for (std::string_view bad : {"mlx-training-0.32.2-0.7.12-quelby.", "mlx-training-0.32.2-quelby.3",
                               "mlx-training--0.7.12-quelby.3", "mlx-training-0.32.2-0.7.12-rc-quelby.3",
                               "MLX-training-0.32.2-0.7.12-quelby.14"})
    EXPECT_FALSE(parse_training_release_name(bad)) << bad;
  // A "." inside the path passes (a/./b) while a leading one does not (./x), and a doubled slash
  // is accepted.
  for (std::string_view good : {"a", "a/b", "a//b", "a/./b"}) EXPECT_TRUE(is_plain_relative_path(good)) << good;
  for (std::string_view bad : {"", "../x", "./x", "/x", "a/../b", "."}) EXPECT_FALSE(is_plain_relative_path(bad)) << bad;
}

// The two versions must agree with those in the release name, so the callers pass a 0.32.2 /
// 0.7.12 release. RuntimeFixture::write puts the real digests on the parsed package afterwards.
nlohmann::json package_json(const std::string& release) {
  return {{"release", release},          {"archive", "training.tar.gz"},   {"archive_sha256", std::string(64, 'a')},
          {"manifest_sha256", ""},       {"license_inventory_sha256", ""}, {"license_component_count", 1},
          {"python_sha256", ""},         {"mlx_lm_version", "0.32.2"},     {"mlx_vlm_version", "0.7.12"},
          {"code_signing", "developer_id"}, {"team_id", "TARNHLT042"}};
}

TEST(TrainingChecks, QualifiesOnlyTheDeveloperIdRelease) {
  const std::string release(training_builtin_release);
  EXPECT_TRUE(qualify_training_package(package_json(release), release));
  // Each entry spoils one member of an otherwise qualified package. The list is a vector of pairs
  // because "archive" occurs twice. "Developer_ID" differs from the accepted value only in case,
  // and quelby.13 carries the same two versions as quelby.14, so it is the release name itself
  // that must match.
  const std::vector<std::pair<std::string, nlohmann::json>> changes = {
      {"code_signing", "Developer_ID"}, {"archive", "../x"}, {"archive", "/x"}, {"team_id", "OTHER00000"},
      {"mlx_lm_version", "0.32.1"},     {"release", "mlx-training-0.32.2-0.7.12-quelby.13"}};
  for (const auto& [key, value] : changes) {
    auto p = package_json(release);
    p[key] = value;
    EXPECT_EQ(qualify_training_package(p, release).error(),
              "training runtime pack is not the qualified Developer-ID release")
        << key;
  }
  auto missing = package_json(release);
  // A missing member is caught while the JSON is parsed, before the qualification rules run, hence
  // the other message.
  missing.erase("team_id");
  EXPECT_THAT(qualify_training_package(missing, release).error(), StartsWith("parse training runtime package metadata: "));
}

// A complete runtime folder and the package that describes it.
struct RuntimeFixture {
  fs::path dir;
  std::string release = std::string(training_builtin_release);
  // Both documents stay JSON so that a case can edit single members in place. An edit reaches the
  // disk only once the document is written out again, by write() or by hand.
  nlohmann::json manifest;
  nlohmann::json inventory;
  // write() builds this afresh, so a case that changes the package has to do so after its last
  // write().
  TrainingPackage package;

  explicit RuntimeFixture(fs::path folder) : dir(std::move(folder)) {
    training_write_all(dir / "python/bin/python3.12", "python");
    // This text is 8 bytes long, the size_bytes the inventory states below; change the two
    // together.
    training_write_all(dir / "licenses/LICENSE", "MIT text");
    inventory = {{"schema_version", 1},
                 {"runtime_release", release},
                 {"python_version", "3.12.8"},
                 {"requirements_lock_sha256", std::string(64, 'b')},
                 {"component_count", 1},
                 {"components",
                  {{{"kind", "python-distribution"},
                    {"name", "MLX"},
                    {"normalized_name", "mlx"},
                    {"version", "0.1"},
                    {"declared_license_expression", "MIT"},
                    {"license_metadata_value", ""},
                    {"license_metadata_sha256", ""},
                    {"license_classifiers", nlohmann::json::array()},
                    {"license_files", {{{"path", "licenses/LICENSE"}, {"sha256", ""}, {"size_bytes", 8}}}},
                    {"metadata_sha256", std::string(64, 'c')}}}}};
    // write() does not refresh this digest, so a case that alters the licence file has to compute
    // it again here before writing.
    inventory["components"][0]["license_files"][0]["sha256"] = sha(dir / "licenses/LICENSE");
    // What the manifest and the inventory both state has to agree: release, lock digest, component
    // count, and the name, version and licence expression of the component. The Python versions
    // differ in length, 3.12 here and 3.12.8 in the inventory, and that pair verifies.
    manifest = {{"schema_version", 1},
                {"release", release},
                {"python_version", "3.12"},
                {"mlx_lm_version", "0.32.2"},
                {"mlx_vlm_version", "0.7.12"},
                {"requirements_lock_sha256", std::string(64, 'b')},
                {"license_inventory_path", "third-party-licenses.json"},
                {"license_inventory_sha256", ""},
                {"license_component_count", 1},
                {"dependencies",
                 {{{"name", "MLX"},
                   {"normalized_name", "mlx"},
                   {"version", "0.1"},
                   {"declared_license_expression", "MIT"},
                   {"license_classifiers", nlohmann::json::array()},
                   {"license_file_count", 1}}}},
                {"files", nlohmann::json::object()}};
    write();
  }
  // Writes inventory and manifest and refreshes every digest that covers them.
  void write() {
    // The inventory goes out first because the manifest records its digest, and the manifest
    // before the package because the package records the manifest's digest. In another order one
    // of them would hold the digest of older bytes.
    training_write_all(dir / "third-party-licenses.json", inventory.dump());
    std::string inventory_digest = sha(dir / "third-party-licenses.json");
    manifest["license_inventory_sha256"] = inventory_digest;
    // Replaces the whole file list, so an extra entry has to be added after write() and the
    // manifest then written and hashed by hand.
    manifest["files"] = {{"python/bin/python3.12", sha(dir / "python/bin/python3.12")},
                         {"licenses/LICENSE", sha(dir / "licenses/LICENSE")},
                         {"third-party-licenses.json", inventory_digest}};
    training_write_all(dir / "quelby-training-runtime.json", manifest.dump());
    package = qualify_training_package(package_json(release), release).value();
    package.manifest_sha256 = sha(dir / "quelby-training-runtime.json");
    package.license_inventory_sha256 = inventory_digest;
    package.python_sha256 = sha(dir / "python/bin/python3.12");
  }
};

class TrainingRuntimeTest : public quelby::testing::MachineRootTest {
 protected:
  // Packs the folder's content without the folder's own name, so members start at "./" and unpack
  // straight into the target. The archive lands beside the folder, not in it, and so is not packed
  // into itself. The path stands in single quotes and must not contain one.
  fs::path archive_of(const fs::path& folder) {
    fs::path archive = folder.string() + ".tar.gz";
    std::string command = "/usr/bin/tar -czf '" + archive.string() + "' -C '" + folder.string() + "' .";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return archive;
  }
};

TEST_F(TrainingRuntimeTest, VerifiesAnExtractedRuntime) {
  RuntimeFixture good(root() / "good");
  // The untouched fixture has to pass first; otherwise a failure in the cases below could come
  // from the fixture and not from their change.
  ASSERT_TRUE(verify_training_runtime(good.dir, good.package, good.release)) << verify_training_runtime(good.dir, good.package, good.release).error();
  struct Case {
    std::string name;
    // Runs on a fresh fixture and decides itself whether write() is called, since some changes
    // must survive it and others depend on it.
    std::function<void(RuntimeFixture&)> change;
    std::string message;
  };
  // The message is that of the first check to fail, so a case breaks one thing and keeps the
  // digests checked earlier correct. A changed manifest is therefore written and hashed again,
  // while "manifest digest" and "python altered" spoil only the package.
  const std::vector<Case> cases = {
      {"python 3.12.0", [](RuntimeFixture& f) { f.manifest["python_version"] = "3.12.0"; f.write(); },
       "training runtime manifest has an unqualified release"},
      {"manifest digest", [](RuntimeFixture& f) { f.package.manifest_sha256 = std::string(64, '0'); },
       "training runtime manifest checksum mismatch"},
      {"unsafe entry", [](RuntimeFixture& f) { f.manifest["files"]["../x"] = std::string(64, '0'); training_write_all(f.dir / "quelby-training-runtime.json", f.manifest.dump()); f.package.manifest_sha256 = sha(f.dir / "quelby-training-runtime.json"); },
       "unsafe runtime manifest entry ../x"},
      {"link out", [](RuntimeFixture& f) {
         // The target lies beside the runtime folder. The entry below records the digest of the
         // content the link leads to, so what is wrong is the place and not the bytes.
         training_write_all(f.dir.parent_path() / "outside", "x");
         fs::create_symlink(f.dir.parent_path() / "outside", f.dir / "escape");
         // Comes before the new entry is added, because write() would drop it from the list. The
         // manifest and its digest in the package are then redone by hand.
         f.write();
         f.manifest["files"]["escape"] = sha(f.dir / "escape");
         training_write_all(f.dir / "quelby-training-runtime.json", f.manifest.dump());
         f.package.manifest_sha256 = sha(f.dir / "quelby-training-runtime.json");
       },
       "runtime file escapes its root: escape"},
      {"python altered", [](RuntimeFixture& f) { f.package.python_sha256 = std::string(64, '1'); },
       "training Python checksum mismatch"},
      {"license size", [](RuntimeFixture& f) { f.inventory["components"][0]["license_files"][0]["size_bytes"] = 9; f.write(); },
       "training license file checksum mismatch: licenses/LICENSE"},
      {"duplicate dependency", [](RuntimeFixture& f) {
         // The doubled component is carried through the manifest, the inventory and all three
         // counts, so that the rule on duplicates fires and not a count that disagrees.
         f.manifest["dependencies"].push_back(f.manifest["dependencies"][0]);
         f.manifest["license_component_count"] = 2;
         f.inventory["component_count"] = 2;
         f.inventory["components"].push_back(f.inventory["components"][0]);
         f.write();
         // Has to follow write(), which builds the package again with a count of 1.
         f.package.license_component_count = 2;
       },
       "training runtime dependency inventory has duplicates"},
      {"inventory python", [](RuntimeFixture& f) { f.inventory["python_version"] = "3.120"; f.write(); },
       "training license inventory has an unqualified release"},
      {"no evidence", [](RuntimeFixture& f) {
         // The classifiers are an empty list from the start, so emptying the expression and the
         // file list leaves nothing that counts as evidence. Both documents change together, or
         // they would be refused for disagreeing.
         auto& c = f.inventory["components"][0];
         c["declared_license_expression"] = "";
         c["license_files"] = nlohmann::json::array();
         f.manifest["dependencies"][0]["declared_license_expression"] = "";
         f.manifest["dependencies"][0]["license_file_count"] = 0;
         f.write();
       },
       "training dependency MLX has no license evidence"},
  };
  // Numbers the folders so that each case has its own runtime and one case's files, such as the
  // link, do not reach the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f(root() / ("case" + std::to_string(n++)));
    c.change(f);
    auto verified = verify_training_runtime(f.dir, f.package, f.release);
    // error() may only be read on a failed result, so a runtime that verifies by mistake has to
    // stop the test here.
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.message);
  }
}

TEST_F(TrainingRuntimeTest, InstallsWithRollbackAndReportsTar) {
  fs::path folder = root() / "training";
  RuntimeFixture fixture(root() / "content");
  fs::path archive = archive_of(fixture.dir);
  // Three rounds cover three starting points: nothing installed, a runtime to move aside, and a
  // runtime together with a rollback copy that is already there and has to give way.
  for (int i = 0; i < 3; ++i) {
    auto installed = install_training_runtime(folder, archive, fixture.package, fixture.release);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, "installed signed MLX Training Runner " + fixture.release);
  }
  EXPECT_TRUE(fs::exists(folder / "runtimes" / fixture.release / "python/bin/python3.12"));
  EXPECT_TRUE(fs::exists(folder / "runtimes" / (fixture.release + ".previous")));
  training_write_all(root() / "bad.tar.gz", "not an archive");
  // Uses the release that is already installed, so the failure must leave that runtime standing,
  // which is checked at the end.
  auto failed = install_training_runtime(folder, root() / "bad.tar.gz", fixture.package, fixture.release);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("extract training runtime pack: "));
  // The message carries the output of tar, whose closing line break must be trimmed off.
  EXPECT_FALSE(failed.error().ends_with("\n"));
  // The staging folder is named after the writer tag. The test relies on the tag being the same
  // when asked for again in this process, so it can name the folder that must be gone.
  EXPECT_FALSE(fs::exists(folder / "runtimes" / (".install-" + platform::temporary_writer_tag())));
  EXPECT_TRUE(fs::exists(folder / "runtimes" / fixture.release));
}

TEST_F(TrainingRuntimeTest, WantedPendingAndPruned) {
  fs::path folder = root() / "training";
  const std::string first(training_older_releases[0]), second(training_older_releases[1]),
      third(training_older_releases[2]);
  // The list holds one good name twice, a number, the built-in release and an unknown name. Only
  // the good name comes back, and once.
  training_write_all(folder / "wanted-releases.json",
            nlohmann::json{{"releases", {first, 7, first, std::string(training_builtin_release), "other"}}}.dump());
  EXPECT_EQ(wanted_training_releases(folder), std::vector<std::string>{first});
  // The document with an empty pad gives the fixed length. Adding size minus that many x
  // characters, which JSON does not escape, makes the file exactly size bytes long.
  std::string padded = nlohmann::json{{"releases", {second}}, {"pad", ""}}.dump();
  auto sized = [&](std::size_t size) {
    nlohmann::json doc = {{"releases", {second}}, {"pad", std::string(size - padded.size(), 'x')}};
    training_write_all(folder / "wanted-releases.json", doc.dump());
    return wanted_training_releases(folder);
  };
  // 65536 bytes is the largest file that is read. One byte more makes the whole list count as
  // empty, with no error.
  EXPECT_EQ(sized(65536), std::vector<std::string>{second});
  EXPECT_TRUE(sized(65537).empty());

  // Nothing is pending until the built-in release is installed.
  training_write_all(folder / "wanted-releases.json", nlohmann::json{{"releases", {second}}}.dump());
  EXPECT_TRUE(pending_training_releases(folder).empty());
  // The status alone makes the built-in release count as installed here: no runtimes folder exists
  // yet.
  write_training_status(folder, "runtime-status.json", training_builtin_release, "installed", std::nullopt,
                        foundation::NativeError::plain(""));
  EXPECT_EQ(pending_training_releases(folder), std::vector<std::string>{second});
  // A fresh failure holds the release back although it is still wanted and not installed.
  write_training_release_status(folder, second, "error", std::nullopt, foundation::NativeError::plain("failed"));
  EXPECT_TRUE(pending_training_releases(folder).empty());
  // The hour counts from the time the failure was written, which a second may have passed since.
  const auto failure = read_training_status(folder / ("runtime-status-" + second + ".json"));
  ASSERT_TRUE(failure.has_value());
  // The hour is half open: after 3599 seconds the failure still counts as recent, at exactly 3600
  // it no longer does.
  EXPECT_TRUE(training_release_failed_recently(folder, second, failure->updated_at + 3599));
  EXPECT_FALSE(training_release_failed_recently(folder, second, failure->updated_at + 3600));
  std::uint64_t now = unix_seconds_now();

  // Pruning: needs the built-in interpreter; keeps position 0, wanted and recent releases.
  training_write_all(folder / "runtimes" / training_builtin_release / "python/bin/python3.12", "py");
  // The three stand for the three outcomes: first is kept for its position, second because it is
  // still in the wanted list, and third has only its age to protect it. Each also gets a rollback
  // copy.
  for (const auto& r : {first, second, third}) {
    training_write_all(folder / "runtimes" / r / "python/bin/python3.12", "py");
    training_write_all(folder / "runtimes" / (r + ".previous") / "x", "x");
  }
  // The status holds no time of its own, yet third counts as recent at now and as old 31 days
  // later.
  training_write_all(folder / ("runtime-status-" + third + ".json"), "{}");
  // 31 days are 2678400 seconds; the ull suffix keeps the product in 64 bits.
  std::uint64_t later = now + 31ull * 24 * 3600;
  EXPECT_EQ(prune_training_runtimes(folder, now), std::vector<std::string>{});
  // The result names pruned releases only: the rollback copy of first goes as well, as checked
  // below, without being told.
  EXPECT_EQ(prune_training_runtimes(folder, later), std::vector<std::string>{third});
  EXPECT_TRUE(fs::exists(folder / "runtimes" / first));
  EXPECT_FALSE(fs::exists(folder / "runtimes" / (first + ".previous")));
  EXPECT_TRUE(fs::exists(folder / "runtimes" / second));
  EXPECT_FALSE(fs::exists(folder / "runtimes" / third));
  EXPECT_FALSE(fs::exists(folder / ("runtime-status-" + third + ".json")));

  // A kept release whose runtime could not be put back is only its rollback copy: pruning keeps
  // it for the next start to put back.
  fs::remove_all(folder / "runtimes" / first);
  // This copy holds an interpreter, unlike the single file x used above, so it is a runtime that
  // could be put back.
  training_write_all(folder / "runtimes" / (first + ".previous") / "python/bin/python3.12", "py");
  EXPECT_EQ(prune_training_runtimes(folder, now), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(folder / "runtimes" / (first + ".previous") / "python/bin/python3.12"));
}

// A look at a release's status that fails (a failing disk) is no absence: the prune keeps the release
// whole, its status and runtime both, rather than removing the runtime the status still names.
TEST_F(TrainingRuntimeTest, APruneWhoseLookFailsKeepsTheRelease) {
  fs::path folder = root() / "training";
  const std::string third(training_older_releases[2]);
  write_training_status(folder, "runtime-status.json", training_builtin_release, "installed", std::nullopt,
                        foundation::NativeError::plain(""));
  training_write_all(folder / "runtimes" / training_builtin_release / "python/bin/python3.12", "py");
  training_write_all(folder / "runtimes" / third / "python/bin/python3.12", "py");
  const fs::path status = folder / ("runtime-status-" + third + ".json");
  training_write_all(status, "{}");
  // At this age third would be pruned, as WantedPendingAndPruned shows, so only the failed look
  // can be what keeps it.
  const std::uint64_t later = unix_seconds_now() + 31ull * 24 * 3600;
  std::vector<std::string> removed;
  {
    // The scope closes before the checks, because they look at the same status path and would run
    // into the fault themselves.
    quelby::testing::FileFaultScope failing(
        {.nth = 1, .text = status.string() + "$", .error = EIO, .sticky = true, .looks = true});
    removed = prune_training_runtimes(folder, later);
  }
  EXPECT_EQ(removed, std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(status));
  EXPECT_TRUE(fs::exists(folder / "runtimes" / third / "python/bin/python3.12"));
}

// A release whose interpreter cannot be looked at (a folder the Host may not search, a failing
// disk) may well be in place: it is not pending, so it is never downloaded and installed over; the
// next pass looks again.
TEST_F(TrainingRuntimeTest, AReleaseWhoseInterpreterCannotBeLookedAtIsNotInstalledOver) {
  fs::path folder = root() / "training";
  const std::string second(training_older_releases[1]);
  training_write_all(folder / "wanted-releases.json", nlohmann::json{{"releases", {second}}}.dump());
  write_training_status(folder, "runtime-status.json", training_builtin_release, "installed", std::nullopt,
                        foundation::NativeError::plain(""));
  // Takes the versions out of the name, so that the installed status agrees with whichever release
  // stands at this position.
  const auto versions = parse_training_release_name(second);
  ASSERT_TRUE(versions);
  TrainingPackage package;
  package.release = second;
  package.mlx_lm_version = versions->first;
  package.mlx_vlm_version = versions->second;
  write_training_release_status(folder, second, "installed", package, foundation::NativeError::plain(""));
  const fs::path interpreter = folder / "runtimes" / second / std::string(training_python);
  training_write_all(interpreter, "py");
  // With the status and the interpreter both in place nothing is pending; this is the state the
  // failed look must not change.
  ASSERT_TRUE(pending_training_releases(folder).empty());
  std::vector<std::string> pending;
  {
    quelby::testing::FileFaultScope failing(
        {.nth = 1, .text = interpreter.string() + "$", .error = EACCES, .sticky = true, .looks = true});
    pending = pending_training_releases(folder);
  }
  EXPECT_EQ(pending, std::vector<std::string>{});
  // The counterpart: once the interpreter is really absent the release is pending again, though
  // its status still says installed.
  fs::remove(interpreter);
  EXPECT_EQ(pending_training_releases(folder), std::vector<std::string>{second});
}

// A prune whose removal of a runtime fails (a file of it held open, or a failing disk) strands no
// half-removed runtime under its name: it goes aside whole and the next prune deletes it, or it
// stays whole, is said, and goes at a later prune.
TEST_F(TrainingRuntimeTest, APruneWhoseRemovalFailsStrandsNothing) {
  fs::path folder = root() / "training";
  const std::string third(training_older_releases[2]);
  write_training_status(folder, "runtime-status.json", training_builtin_release, "installed", std::nullopt,
                        foundation::NativeError::plain(""));
  training_write_all(folder / "runtimes" / training_builtin_release / "python/bin/python3.12", "py");
  const std::uint64_t later = unix_seconds_now() + 31ull * 24 * 3600;
  struct Case {
    const char* name;
    bool held_open;
    // What the prune returns. A runtime that went aside counts as removed even if deleting it then
    // fails; one that could not be moved does not.
    std::vector<std::string> told;
    const char* left;  // the runtime's name in the folder after the failed prune
  };
  const Case cases[] = {
      {"a failing disk", false, {third}, ".removing"},
      {"a file held open", true, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Laid out anew in each round, since the second prune of the round before has removed it.
    training_write_all(folder / "runtimes" / third / "python/bin/python3.12", "py");
    // A failing disk fails the deletion of what went aside; a file held open keeps the runtime
    // from going aside at all.
    const std::string model = (folder / "runtimes" / third).string() + (c.held_open ? "" : ".removing/");
    ::testing::internal::CaptureStderr();
    std::vector<std::string> removed;
    {
      quelby::testing::FileFaultScope fault(
          {.nth = 1, .text = model, .error = EIO, .sticky = true, .removals = true, .held_open = c.held_open});
      removed = prune_training_runtimes(folder, later);
      // Without this a fault text that matched no path would let the prune succeed undisturbed and
      // the round would prove nothing.
      EXPECT_GE(quelby::testing::file_faults_fired(), 1);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(removed, c.told);
    EXPECT_TRUE(fs::exists(folder / "runtimes" / (third + c.left) / "python/bin/python3.12"));
    if (c.held_open) {
      EXPECT_NE(said.find("training runtime " + third + " not removed yet: "), std::string::npos) << said;
    }
    // The fault is gone with its scope, so this prune has to finish either leftover: the folder
    // set aside in the first case, the runtime under its own name in the second.
    auto again = prune_training_runtimes(folder, later);
    EXPECT_FALSE(fs::exists(folder / "runtimes" / third));
    EXPECT_FALSE(fs::exists(folder / "runtimes" / (third + ".removing")));
  }
}

// A walk over a prune's removals, each failed once (EIO) and the prune killed at each: the built-in
// runtime and its rollback copy's absence stay as they are, no older runtime stands half removed
// under its name, and the next prune leaves none of them and no leftover.
TEST_F(TrainingRuntimeTest, EachRemovalOfAPruneFailedOrKilledStrandsNothing) {
  const fs::path folder = root() / "training";
  const std::uint64_t later = unix_seconds_now() + 31ull * 24 * 3600;
  // Starts from an empty folder each time, so that the nth removal of a disturbed prune is the
  // same one as in the counting run.
  auto arrange = [&] {
    fs::remove_all(folder);
    write_training_status(folder, "runtime-status.json", training_builtin_release, "installed", std::nullopt,
                          foundation::NativeError::plain(""));
    training_write_all(folder / "runtimes" / training_builtin_release / "python/bin/python3.12", "py");
    training_write_all(folder / "runtimes" / (std::string(training_builtin_release) + ".previous") / "python/bin/python3.12", "old");
    // Two of the older releases to prune, each with a rollback copy.
    for (std::size_t i = 1; i <= 2; ++i) {
      // Positions 1 and 2, because the prune keeps position 0 whatever its age.
      const std::string release(training_older_releases[i]);
      training_write_all(folder / "runtimes" / release / "python/bin/python3.12", "py " + release);
      // A second file makes deleting a runtime take several removals, so a fault can strike in the
      // middle.
      training_write_all(folder / "runtimes" / release / "lib/site.py", release);
      training_write_all(folder / "runtimes" / (release + ".previous") / "python/bin/python3.12", "previous " + release);
    }
  };
  const std::string text = (folder / "runtimes").string();
  arrange();
  // An undisturbed prune records its removals; the loop below then disturbs each of them in turn.
  const auto removals = quelby::testing::count_file_removals(text, [&] { (void)prune_training_runtimes(folder, later); });
  // Two runtimes and two rollback copies are to go, so a shorter list would mean the walk misses
  // some of them.
  ASSERT_GE(removals.size(), 4u);
  // Sorted because directory_iterator gives no fixed order and the lists are compared whole.
  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder / "runtimes")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  arrange();
  (void)prune_training_runtimes(folder, later);
  // The names an undisturbed prune leaves, which each disturbed one must reach after one more run.
  const auto pruned = left();
  for (const auto& [nth, kill, what] : quelby::testing::each_removal_failed_or_killed(removals)) {
    SCOPED_TRACE(what);
    arrange();
    ::testing::internal::CaptureStderr();
    if (kill) {
      EXPECT_TRUE(quelby::testing::run_killed_at_removal(nth, text, [&] { quelby::testing::tell_run_through(prune_training_runtimes(folder, later)); }));
    } else {
      // Not sticky, unlike the faults in the tests above: one removal fails and the prune goes on
      // with the rest.
      quelby::testing::FileFaultScope fault({.nth = nth, .text = text, .error = EIO, .removals = true});
      (void)prune_training_runtimes(folder, later);
    }
    (void)::testing::internal::GetCapturedStderr();
    for (const std::string& name : left()) {
      // A folder set aside may be half deleted, since it no longer stands under a release's name.
      if (name.ends_with(".removing")) continue;
      // arrange() gives each runtime and each rollback copy an interpreter, so a folder left
      // without one has been partly removed.
      std::ifstream python(folder / "runtimes" / name / "python/bin/python3.12");
      EXPECT_TRUE(python.good()) << name << " stands half removed";
    }
    EXPECT_TRUE(fs::exists(folder / "runtimes" / training_builtin_release / "python/bin/python3.12"));
    (void)prune_training_runtimes(folder, later);
    EXPECT_EQ(left(), pruned);
  }
}

TEST_F(TrainingRuntimeTest, StatusLineAndSignedOutTask) {
  // Without a token the task comes back with an empty text and no outcome for any release.
  EXPECT_EQ(install_wanted_training_releases("http://127.0.0.1:1", std::nullopt, root()), "");
  quelby::testing::ScopedEnv home("USERPROFILE", (root() / "home").string());
  auto line = training_pack_status();
  EXPECT_EQ(line.state, "unsupported");
  EXPECT_EQ(line.release, training_builtin_release);
  // The stored detail is only "x", yet the line read back shows the sentence about signing in: in
  // this state the text follows from the state and not from the file.
  write_training_status(training_root().value(), "runtime-status.json", training_builtin_release, "waiting_for_sign_in",
                        std::nullopt, foundation::NativeError::plain("x"));
  line = training_pack_status();
  EXPECT_EQ(line.detail, "Sign in to download the qualified MLX training runtime pack.");
}

}  // namespace
}  // namespace quelby::packs
