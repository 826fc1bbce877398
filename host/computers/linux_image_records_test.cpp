/*
 * Exercises the install record against real files in a test home folder, then the profile and
 * digest logic against JSON built in memory. The file tests start from a complete template, damage
 * or fault one thing, and check the answer along with what is left in the folder. The profile
 * tests change one member at a time, so each condition is seen to matter on its own. Names and
 * messages are mostly spelled out here instead of being taken from the header, so changing a
 * constant makes a test fail.
 */
#include "host/computers/linux_image_records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "host/computers/linux_image_fixture_for_tests.hpp"
#include "platform/error.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/special_files.hpp"

namespace quelby::computers::test {
namespace {

// Gives each test a template folder below the fixture's home, at the same place template_folder
// would compute.
class InstallRecordFiles : public common::test::HomeFolderTest {
 protected:
  fs::path folder() const { return home_ / ".lume" / "k2k-template-ubuntu-2604-arm64"; }
};

TEST_F(InstallRecordFiles, SavedRecordReadsBackAndIsCompact) {
  make_template(folder(), std::nullopt);
  // A complete template without a record is a normal state and gives an empty optional, not an
  // error.
  EXPECT_EQ(read_install_record(folder()).value(), std::nullopt);
  // The second round saves over the record of the first, so replacing an existing record is
  // covered as well as creating one.
  for (std::optional<std::uint64_t> sequence : {std::optional<std::uint64_t>(7), std::optional<std::uint64_t>()}) {
    auto record = image_record(false, sequence);
    ASSERT_TRUE(save_install_record(folder(), record));
    EXPECT_EQ(read_install_record(folder()).value(), record);
    const std::string text = read_text(folder() / ".quelby-ubuntu-install.json");
    // These 22 characters pin the key order and the absence of spaces; parsing the text back would
    // not notice a change in either.
    EXPECT_EQ(text.substr(0, 22), R"({"schema":1,"package":)");
    EXPECT_TRUE(text.ends_with(sequence ? R"("initialized":false,"sequence":7})" : R"("initialized":false,"sequence":null})"))
        << text;
  }
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& entry : fs::directory_iterator(folder())) ++entries;
  // config.json, disk.img, nvram.bin and the record: two saves add just one entry.
  EXPECT_EQ(entries, 4u);
}

// The search for a record comes before the template checks, so an empty folder is not reported as
// an incomplete template.
TEST_F(InstallRecordFiles, NoRecordEvenWithoutTemplateFiles) {
  fs::create_directories(folder());
  EXPECT_EQ(read_install_record(folder()).value(), std::nullopt);
}

TEST_F(InstallRecordFiles, ReadRefusals) {
  const std::string valid = records::install_record_to_json(image_record(false));
  nlohmann::json upper = nlohmann::json::parse(valid);
  // Only the case of the digest is changed; everything else in the record stays valid, so the
  // package check is what refuses it.
  upper["package"]["archive_sha256"] = std::string(64, 'A');
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string error;
  };
  // Each case starts from a good template and spoils one thing. The messages show which check
  // answered: schema 2 carries an empty package yet is called unsupported, and the oversized
  // record is valid JSON padded with spaces to 65537 bytes, one over the limit.
  const std::vector<Case> cases = {
      {"schema 2", [&](const fs::path& f) { write_text(f / ".quelby-ubuntu-install.json", R"({"schema":2,"package":{},"initialized":false})"); },
       "Unsupported Ubuntu installation progress; existing files were preserved"},
      {"no initialized", [&](const fs::path& f) { write_text(f / ".quelby-ubuntu-install.json", R"({"schema":1,"package":{}})"); },
       "Ubuntu installation progress is incomplete; existing files were preserved"},
      {"duplicate key", [&](const fs::path& f) { write_text(f / ".quelby-ubuntu-install.json", R"({"schema":1,"schema":1,"package":{},"initialized":false})"); },
       "Ubuntu installation progress is incomplete; existing files were preserved"},
      {"upper-case digest", [&](const fs::path& f) { write_text(f / ".quelby-ubuntu-install.json", upper.dump()); },
       "Linux image package metadata is incomplete"},
      {"too large", [&](const fs::path& f) { write_text(f / ".quelby-ubuntu-install.json", valid + std::string(65537 - valid.size(), ' ')); },
       "Ubuntu installation progress is invalid; existing files were preserved"},
      {"link", [&](const fs::path& f) {
         // The link's target is a valid record, so the refusal can come only from the link itself.
         write_text(f / "real.json", valid);
         fs::create_symlink(f / "real.json", f / ".quelby-ubuntu-install.json");
       }, "Ubuntu installation progress is invalid; existing files were preserved"},
      {"folder", [&](const fs::path& f) { fs::create_directories(f / ".quelby-ubuntu-install.json"); },
       "Ubuntu installation progress is invalid; existing files were preserved"},
      {"disk is a folder", [&](const fs::path& f) {
         // The record is valid here, which takes the read past it and on to the template files.
         write_text(f / ".quelby-ubuntu-install.json", valid);
         fs::remove(f / "disk.img");
         fs::create_directories(f / "disk.img");
       }, "Ubuntu template is incomplete; existing files were preserved"},
      {"capital Linux", [&](const fs::path& f) {
         write_text(f / ".quelby-ubuntu-install.json", valid);
         write_text(f / "config.json", R"({"os":"Linux"})");
       }, "Ubuntu template config is invalid; existing files were preserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the folder so that links and folders made by one case do not reach the next.
    fs::remove_all(folder());
    make_template(folder(), std::nullopt);
    c.prepare(folder());
    auto read = read_install_record(folder());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }

  // A record of exactly 64 KiB is read; a missing disk reports the system's text.
  fs::remove_all(folder());
  make_template(folder(), std::nullopt);
  // Trailing spaces are legal JSON, so padding changes the size and nothing else. This is the
  // largest size accepted.
  write_text(folder() / ".quelby-ubuntu-install.json", valid + std::string(65536 - valid.size(), ' '));
  EXPECT_TRUE(read_install_record(folder()).value());
  fs::remove(folder() / "disk.img");
  auto missing = read_install_record(folder());
  ASSERT_FALSE(missing);
  // A missing file gets the system's cause after a fixed prefix, unlike a folder in its place,
  // which gets the "incomplete" message. Only the prefix is compared.
  EXPECT_TRUE(missing.error().starts_with("inspect Ubuntu template: ")) << missing.error();
}

// A save that fails at any of its file steps (a disk that fills up there, or fails once) is
// answered with the disk's cause; the folder holds the earlier record or the new one whole, and
// no temporary is left.
TEST_F(InstallRecordFiles, ASaveThatFailsAtAnyStepIsAnsweredAndLeavesNoTemporary) {
  make_template(folder(), std::nullopt);
  ASSERT_TRUE(save_install_record(folder(), image_record(false, 1)));
  const fs::path file = folder() / ".quelby-ubuntu-install.json";
  const std::string earlier = read_text(file);
  // The record, its temporary and the folder's own flush.
  const std::string text = "quelby-ubuntu-install.json|" + folder().string() + "$";
  // A good save is run first to count its file steps; the count then sets how many faults are
  // tried. It also leaves the sequence 2 record behind, whose text is kept as the later state.
  const auto steps =
      quelby::testing::count_file_steps(text, [&] { ASSERT_TRUE(save_install_record(folder(), image_record(false, 2))); });
  // With fewer steps than this the filter would have missed part of the save, and the loop below
  // would prove little.
  ASSERT_GE(steps.size(), 3u);
  const std::string later = read_text(file);
  for (const auto& fault : quelby::testing::filling_disk_faults(steps.size(), text)) {
    SCOPED_TRACE(quelby::testing::step_trace(fault, steps));
    // Puts the sequence 1 record back before each fault, since an earlier round may have left the
    // new one in place.
    ASSERT_TRUE(save_install_record(folder(), image_record(false, 1)));
    std::expected<void, std::string> saved;
    {
      // The fault is active only within this block, so the checks that follow read the folder
      // undisturbed.
      quelby::testing::FileFaultScope scope(fault);
      saved = save_install_record(folder(), image_record(false, 2));
    }
    ASSERT_FALSE(saved);
    // The leading space lets both the "save" and the "commit" message match, depending on the step
    // that failed.
    EXPECT_NE(saved.error().find(" Ubuntu installation progress: "), std::string::npos) << saved.error();
    EXPECT_NE(saved.error().find(platform::os_error_from_errno(fault.error).text()), std::string::npos) << saved.error();
    const std::string now = read_text(file);
    // Both texts are allowed because a failed folder flush is reported after the rename has
    // already put the new record in place.
    EXPECT_TRUE(now == earlier || now == later) << now;
    EXPECT_EQ(quelby::testing::temporaries_left(folder().string()), std::vector<std::string>{});
  }
}

// The image's folder lies under the home the environment names: a device, a FIFO or a socket
// standing at the record's name is refused, the save says so naming it, the node stays as it was
// and no temporary is left. Before, the record was renamed over it.
TEST_F(InstallRecordFiles, ASaveNeverReplacesADeviceAFifoOrASocketAtTheRecord) {
  make_template(folder(), std::nullopt);
  const fs::path file = folder() / ".quelby-ubuntu-install.json";
  for (const std::string kind : quelby::testing::special_file_kinds) {
    SCOPED_TRACE(kind);
    // Clears the node of the previous kind; in the first round there is nothing to remove and the
    // call does no harm.
    fs::remove(file);
    // Skipping ends the whole test, so the kinds after this one are not tried either.
    if (!quelby::testing::make_special_file(kind, file)) GTEST_SKIP() << "this machine lets the test make no " << kind;
    // Taken before the save, so that the later comparison can show that the node was not replaced
    // by another one.
    const auto before = quelby::testing::node_at(file);
    const auto saved = save_install_record(folder(), image_record(false, 3));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find(file.string()), std::string::npos) << saved.error();
    quelby::testing::expect_node_stays(file, before);
    EXPECT_EQ(quelby::testing::temporaries_left(folder().string()), std::vector<std::string>{});
  }
}

TEST_F(InstallRecordFiles, SaveRefusesBadPackageAndMissingFolder) {
  auto bad = image_record(false);
  bad.package["archive_sha256"] = std::string(64, 'A');
  make_template(folder(), std::nullopt);
  // The package is refused before a temporary is created, which is why no record appears below.
  EXPECT_EQ(save_install_record(folder(), bad).error(), "Linux image package metadata is incomplete");
  EXPECT_FALSE(fs::exists(folder() / ".quelby-ubuntu-install.json"));
  // Saving does not create the folder: making the temporary fails first, and the path must still
  // be absent afterwards.
  auto missing = save_install_record(home_ / "nowhere", image_record(false));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("save Ubuntu installation progress: ")) << missing.error();
  EXPECT_FALSE(fs::exists(home_ / "nowhere"));
}

TEST(PackageRegistration, BuildsTheRegistrationOrRefuses) {
  auto registration = package_registration(image_package()).value();
  // Shows the renaming between the two shapes: archive_sha256 becomes sha256 and archive_bytes
  // becomes size_bytes. The empty sorvane_revision must still be present as a member.
  EXPECT_EQ(registration, (nlohmann::json{{"guest_profile", "ubuntu-26.04-arm64"},
                                          {"template_name", "k2k-template-ubuntu-2604-arm64"},
                                          {"release", "26.04.1"},
                                          {"sha256", sha_a},
                                          {"size_bytes", 1000},
                                          {"qualification", {{"passed", true}}},
                                          {"source_revision", "src1"},
                                          {"sorvane_revision", ""}}));
  // Each pair replaces one member of a valid package. The sizes cover zero, a negative number and
  // a fraction, and the digest is one digit short of 64.
  for (auto [key, value] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"archive_bytes", 0}, {"archive_bytes", -1}, {"archive_bytes", 1.5}, {"release", ""},
           {"archive_sha256", std::string(63, 'a')}, {"guest_profile", "other"}, {"template_name", 1}}) {
    auto package = image_package();
    package[key] = value;
    EXPECT_FALSE(package_registration(package)) << key << "=" << value;
  }
}

TEST(ProfileView, LocalProfilePackage) {
  // The inner braces make a list with one profile, the array shape that find_ubuntu_profile looks
  // for.
  auto view = [](nlohmann::json profile) { return nlohmann::json{{"profiles", {std::move(profile)}}}; };
  using K = LocalProfile::Kind;
  // Qualified wins although a template folder exists as well.
  EXPECT_EQ(local_profile_package(view(ubuntu_profile(true, true, "r", sha_a)), true)->kind, K::Qualified);
  auto adopt = local_profile_package(view(ubuntu_profile(false, true, "r1", "sha256:" + sha_b)), false);
  ASSERT_TRUE(adopt);
  EXPECT_EQ(adopt->kind, K::Adopt);
  // The registration carries the digest without the prefix that the profile had. Size 0 and the
  // empty revisions are fixed values in an adopted registration.
  EXPECT_EQ(adopt->registration["sha256"], sha_b);
  EXPECT_EQ(adopt->registration["size_bytes"], 0);
  EXPECT_EQ(adopt->registration["source_revision"], "");
  // With 63 digits the digest is one short. The profile still says installed, so the answer is an
  // error and not Absent. Only the first 37 characters of the message are compared.
  EXPECT_EQ(local_profile_package(view(ubuntu_profile(false, true, "r1", "sha256:" + std::string(63, 'b'))), false)
                .error()
                .substr(0, 37),
            "Ubuntu 26.04 is already on this Mac, ");
  // The view names no profile but a template folder exists, which must not be taken for a free
  // place to install.
  EXPECT_EQ(local_profile_package(nlohmann::json::object(), true).error().substr(0, 40),
            "Ubuntu 26.04 already exists locally, but");
  EXPECT_EQ(local_profile_package(nlohmann::json{{"profiles", nlohmann::json::array()}}, false)->kind, K::Absent);
}

TEST(ProfileView, RemovableUnverifiedProfile) {
  // A profile with neither release nor digest, and not qualified, is the one shape that may be
  // removed.
  auto leftover = ubuntu_profile(false, false, "", "");
  EXPECT_TRUE(is_removable_unverified_profile({{"profiles", {leftover}}}));
  // Each change breaks one condition. The null is there to show that "qualified" has to be false
  // itself and not merely something other than true.
  for (auto [key, value] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"qualified", nullptr}, {"in_use", true}, {"removable", false}, {"release", "r"}, {"sha256", "x"}}) {
    auto changed = leftover;
    changed[key] = value;
    EXPECT_FALSE(is_removable_unverified_profile({{"profiles", {changed}}})) << key;
  }
  auto missing = leftover;
  // An erased member takes a different path from a null one, since the lookup then finds nothing,
  // but the answer must be the same.
  missing.erase("qualified");
  EXPECT_FALSE(is_removable_unverified_profile({{"profiles", {missing}}}));
  EXPECT_FALSE(is_removable_unverified_profile(nlohmann::json::object()));
}

TEST(ProfileView, DigestsLoseEveryPrefix) {
  // Two prefixes are used because removing just one would leave "sha256:" in front and no
  // comparison would match.
  EXPECT_EQ(profile_digest({{"sha256", "sha256:sha256:" + sha_a}}), sha_a);
  // A number in place of the digest reads as unknown and does not throw.
  EXPECT_EQ(profile_digest({{"sha256", 5}}), "");
  EXPECT_EQ(record_archive_digest(image_record(true)), sha_a);
  using K = StagedRecordMatch::Kind;
  EXPECT_EQ(compare_staged_record(std::nullopt, sha_a).kind, K::NoRecord);
  EXPECT_EQ(compare_staged_record(image_record(true), sha_a).kind, K::SameAsInstalled);
  // The digests differ, so the record's own sequence and initialized flag must come through.
  auto other = compare_staged_record(image_record(true, 9), sha_b);
  EXPECT_EQ(other.kind, K::Other);
  EXPECT_EQ(other.sequence, 9u);
  EXPECT_TRUE(other.initialized);
}

TEST(ProfileView, UpdateState) {
  using S = UpdateState;
  auto profile = [](bool qualified, std::string sha, std::optional<std::uint64_t> sequence) {
    return std::optional(ubuntu_profile(qualified, true, "r", sha, sequence));
  };
  // The release name and size stay fixed because the state depends only on the sequence and the
  // digest.
  auto release = [](std::optional<std::uint64_t> sequence, std::string sha) {
    return packs::RuntimePackRelease{"r2", sequence, std::move(sha), 10};
  };
  struct Case {
    std::optional<nlohmann::json> profile;
    packs::RuntimePackRelease release;
    S state;
  };
  // The rows follow the order of the checks: no profile, not qualified, no digest, same digest,
  // then the sequences. Equal sequences give Current and 8 over 7 an update. A release without a
  // sequence is no update for an installed 7, but it is one when the installed sequence is unknown
  // too.
  const std::vector<Case> cases = {
      {std::nullopt, release(8, sha_b), S::NotInstalled},
      {profile(false, sha_a, 7), release(8, sha_b), S::NotInstalled},
      {profile(true, "", 7), release(8, sha_b), S::Current},
      {profile(true, "sha256:" + sha_b, 7), release(8, sha_b), S::Current},
      {profile(true, sha_a, 7), release(7, sha_b), S::Current},
      {profile(true, sha_a, 7), release(8, sha_b), S::UpdateAvailable},
      {profile(true, sha_a, 7), release(std::nullopt, sha_b), S::Current},
      {profile(true, sha_a, std::nullopt), release(std::nullopt, sha_b), S::UpdateAvailable},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The row's index is printed on failure, as the rows have no names.
    EXPECT_EQ(linux_image_update_state(cases[i].profile, cases[i].release), cases[i].state) << i;
  }
}

// What orders guest images is the catalog's sequence, which no signature covers (the signature is
// over the archive's bytes alone). So a service that serves an older signed archive under a new
// release name with a higher sequence gets it installed as an update, and one sequence near the
// top of the range, once installed, makes every later release look older: updates stop for good.
// Both need the catalog to lie; the archive itself stays one the key signed.
TEST(ProfileView, TheUnsignedCatalogSequenceAloneOrdersReleases) {
  // The installed digest stays sha_a, so within these checks only the installed sequence varies.
  auto installed = [](std::uint64_t sequence) { return std::optional(ubuntu_profile(true, true, "r", sha_a, sequence)); };
  // An old archive (sha_b, signed long ago) offered as release "r9" with a higher sequence.
  EXPECT_EQ(linux_image_update_state(installed(7), packs::RuntimePackRelease{"r9", 8, sha_b, 10}),
            UpdateState::UpdateAvailable);
  // After a sequence at the top of the range, a real newer release is never taken.
  EXPECT_EQ(linux_image_update_state(installed(std::numeric_limits<std::uint64_t>::max()),
                                     packs::RuntimePackRelease{"r10", 9, "c" + std::string(63, '0'), 10}),
            UpdateState::Current);
}

}  // namespace
}  // namespace quelby::computers::test
