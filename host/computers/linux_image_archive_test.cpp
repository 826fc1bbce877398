#include "host/computers/linux_image_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "platform/abandoned_files.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/forked_child.hpp"
#include "testing/other_account.hpp"
#include "testing/scoped_umask.hpp"
#include "testing/sorvane_controller.hpp"
#include "testing/tar_fixture.hpp"
#include "testing/torn_files.hpp"
#include "testing/working_folder.hpp"

#include "host/computers/linux_image_fixture_for_tests.hpp"

namespace quelby::computers::test {
namespace {

const std::string unsafe_path_text = "Linux image archive contains an unsafe path";
const std::string unsafe_entry_text = "Linux image archive contains a link, device, or other unsafe entry";

TEST(ArchiveListings, NameListingRefusesUnsafePaths) {
  const std::string base = "vm/\nvm/config.json\nvm/disk.img\nvm/nvram.bin\n";
  auto entries = check_name_listing("vm/\r\nvm/config.json\r\nvm/disk.img\r\n\r\nvm/nvram.bin");
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<std::string>{"vm/", "vm/config.json", "vm/disk.img", "vm/nvram.bin"}));
  for (const char* extra : {"/vm/x", "vm/../x", "vm/a/../../x", "..", "./vm/x", "extra.txt", "vm", "v", "vm/disk.img",
                            // One entry spelled another way is the same entry, never a second one.
                            "vm//disk.img", "vm/./disk.img", "vm/disk.img/", "vm/./", "vm//", "vm/a//b",
                            "vm/a/./b", "vm/."}) {
    EXPECT_EQ(check_name_listing(base + extra + "\n").error(), unsafe_path_text) << extra;
  }
  EXPECT_TRUE(check_name_listing(base + "vm/..x/y\nvm/a..\nvm/sub/\nvm/sub/file\nvm/.hidden\n"));
  EXPECT_EQ(check_name_listing("vm/config.json\nvm/disk.img\n").error(),
            "Linux image archive is missing its Lume config, disk, or NVRAM");
  EXPECT_EQ(check_name_listing(base + "vm/\xc3\n").error(), "Linux image archive has non-UTF-8 paths");
}

// A local extended header record: "<length> <key>=<value>\n", the length counting itself.
std::string pax_record(const std::string& key, const std::string& value) {
  const std::string rest = " " + key + "=" + value + "\n";
  std::size_t length = rest.size() + 1;
  while (std::to_string(length).size() + rest.size() != length) ++length;
  return std::to_string(length) + rest;
}

TEST(ArchiveEntries, FilesAndFoldersOnlyWithTheSizesTheyHold) {
  using quelby::testing::TarMember;
  const fs::path folder = quelby::testing::make_temp_dir("quelby-image-entries-");
  struct Case {
    std::string name;
    std::vector<TarMember> members;
    std::expected<std::uint64_t, std::string> expected;
  };
  const TarMember top{.name = "vm/", .type = '5'};
  const TarMember disk{.name = "vm/disk.img", .data = std::string(1000, 'd')};
  const std::vector<Case> cases{
      {"files and folders", {top, disk, TarMember{.name = "vm/a b", .data = "66"}}, 1002u},
      {"empty", {}, 0u},
      {"symbolic link", {top, TarMember{.name = "vm/l", .type = '2', .link_target = "/etc/passwd"}}, std::unexpected(unsafe_entry_text)},
      {"hard link", {top, disk, TarMember{.name = "vm/h", .type = '1', .link_target = "vm/disk.img"}}, std::unexpected(unsafe_entry_text)},
      {"device", {top, TarMember{.name = "vm/c", .type = '3'}}, std::unexpected(unsafe_entry_text)},
      {"fifo", {top, TarMember{.name = "vm/p", .type = '6'}}, std::unexpected(unsafe_entry_text)},
      // An owner name cannot hide a file's size: the listing tool prints it raw, with its line
      // feed, so that the real size would land on a line that reads as a folder's.
      {"owner name with a line feed",
       {top, TarMember{.name = "PaxHeaders/disk.img", .type = 'x', .data = pax_record("uname", "a 15\nd")},
        TarMember{.name = "vm/disk.img", .data = std::string(65536, 'z')}},
       65536u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = folder / (std::to_string(&c - cases.data()) + ".tar.gz");
    quelby::testing::write_tar_gz(archive, c.members);
    EXPECT_EQ(image_archive_file_bytes(archive), c.expected);
  }
  write_text(folder / "plain.tar", quelby::testing::tar_bytes({top, disk}));
  write_text(folder / "broken.tar.gz", "\x1f\x8b\x08\x00garbage");
  for (const char* name : {"plain.tar", "broken.tar.gz", "missing.tar.gz"}) {
    EXPECT_EQ(image_archive_file_bytes(folder / name), std::unexpected(std::string("Linux image archive could not be inspected")))
        << name;
  }
  fs::remove_all(folder);
}

class ArchiveUnpack : public LinuxImageTest {
 protected:
  fs::path staging() const { return home / ".lume" / (".k2k-template-ubuntu-2604-arm64-install-" +
                                                      platform::temporary_writer_tag()); }
  std::map<std::string, std::string> files(std::string config = R"({"os":"linux"})") {
    return {{"vm/", ""}, {"vm/config.json", config}, {"vm/disk.img", "disk"}, {"vm/nvram.bin", "nvram"}};
  }
};

TEST_F(ArchiveUnpack, GoodArchiveBecomesTheTemplateWithAnUnfinishedRecord) {
  ASSERT_TRUE(unpack_image_archive(good_archive(), image_package(), template_dir(), 8));
  EXPECT_EQ(read_text(template_dir() / "disk.img"), "disk");
  auto record = read_install_record(template_dir()).value();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->initialized);
  EXPECT_EQ(record->sequence, 8u);
  EXPECT_EQ(record->package, image_package());
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(has_unfinished_install_record());

  // The staged folder takes the same archive; an existing target is never replaced.
  ASSERT_TRUE(unpack_image_archive(good_archive(), image_package(), staged_dir(), std::nullopt));
  EXPECT_EQ(read_install_record(staged_dir()).value()->sequence, std::nullopt);
  EXPECT_EQ(unpack_image_archive(good_archive(), image_package(), staged_dir(), 1).error(),
            "A staged Ubuntu image is already present; the refresh resumes from it");
  EXPECT_EQ(unpack_image_archive(good_archive(), image_package(), template_dir(), 1).error(),
            "Ubuntu 26.04 is already installed; remove it before replacing it");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(ArchiveUnpack, RefusedArchivesWriteNothing) {
  struct Case {
    std::string name;
    fs::path archive;
    std::string error;
  };
  auto f = files();
  std::vector<Case> cases;
  cases.push_back({"symlink disk", make_archive("link", {{"vm/", ""}, {"vm/config.json", "{}"}, {"vm/nvram.bin", "n"}},
                                                 {{"vm/disk.img", "/etc/passwd"}}),
                   unsafe_entry_text});
  cases.push_back({"dot slash", make_archive("dot", f, {}, {"./vm/config.json", "./vm/disk.img", "./vm/nvram.bin"}),
                   unsafe_path_text});
  cases.push_back({"climbing", make_archive("climb", f, {}, {"-P", "--transform", "s,^vm/disk,vm/../vm/disk,", "vm/config.json",
                                                             "vm/disk.img", "vm/nvram.bin"}),
                   unsafe_path_text});
  cases.push_back({"absolute", make_archive("abs", f, {}, {"-P", "--transform", "s,^vm/n,/vm/n,", "vm/config.json",
                                                           "vm/disk.img", "vm/nvram.bin"}),
                   unsafe_path_text});
  cases.push_back({"twice", make_archive("twice", f, {}, {"--hard-dereference", "vm/config.json", "vm/disk.img",
                                                          "vm/nvram.bin", "vm/disk.img"}),
                   unsafe_path_text});
  auto top = f;
  top["extra.txt"] = "x";
  cases.push_back({"top level", make_archive("top", top), unsafe_path_text});
  auto missing = f;
  missing.erase("vm/nvram.bin");
  cases.push_back({"no nvram", make_archive("missing", missing),
                   "Linux image archive is missing its Lume config, disk, or NVRAM"});
  write_text(root() / "broken.tar.gz", "\x1f\x8b\x08\x00garbage");
  cases.push_back({"damaged gzip", root() / "broken.tar.gz", "Linux image archive could not be inspected"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unpacked = unpack_image_archive(c.archive, image_package(), template_dir(), 1);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), c.error);
    EXPECT_FALSE(fs::exists(home / ".lume"));
  }
  auto bad_package = image_package();
  bad_package.erase("release");
  EXPECT_EQ(unpack_image_archive(good_archive(), bad_package, template_dir(), 1).error(),
            "Linux image package metadata is incomplete");
}

TEST_F(ArchiveUnpack, ExtractedFilesAreCheckedAndRemovedWithTheStaging) {
  for (const char* config : {R"({"os":"Linux"})", R"({"os":1})", R"({})"}) {
    auto unpacked = unpack_image_archive(make_archive("os", files(config)), image_package(), template_dir(), 1);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), "Linux image archive does not describe a Linux computer");
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(template_dir()));
  }
  auto folder_disk = files();
  folder_disk.erase("vm/disk.img");
  folder_disk["vm/disk.img/"] = "";
  folder_disk["vm/disk.img/chunk"] = "p";
  auto unpacked = unpack_image_archive(make_archive("folder", folder_disk), image_package(), template_dir(), 1);
  ASSERT_FALSE(unpacked);
  // The folder is listed as "vm/disk.img/", so the disk itself is missing.
  EXPECT_EQ(unpacked.error(), "Linux image archive is missing its Lume config, disk, or NVRAM");
  EXPECT_FALSE(fs::exists(staging()));

  // A leftover staging folder of this process is cleared first.
  fs::create_directories(staging() / "vm" / "old");
  ASSERT_TRUE(unpack_image_archive(good_archive(), image_package(), template_dir(), 1));
  EXPECT_FALSE(fs::exists(template_dir() / "old"));
  EXPECT_FALSE(fs::exists(staging()));
}

// The configuration an archive unpacks is the archive's, read in its own staging folder: one torn
// (cut short, garbage, emptied, another build's shape) refuses the image, and nothing is written
// from it: no template, no record, no staging left, the downloaded archive as it was.
TEST_F(ArchiveUnpack, ATornConfigurationRefusesTheImageAndWritesNothing) {
  const std::string whole = R"({"os":"linux","macAddress":"aa:bb:cc:d:e:f"})";
  int n = 0;
  for (const auto& row : quelby::testing::torn_files(whole, R"(["linux"])")) {
    SCOPED_TRACE(row.what);
    const fs::path archive = make_archive("torn" + std::to_string(++n), files(row.bytes));
    const std::string before = read_text(archive);
    auto unpacked = unpack_image_archive(archive, image_package(), template_dir(), 1);
    ASSERT_FALSE(unpacked);
    if (row.bytes.starts_with("[")) {
      EXPECT_EQ(unpacked.error(), "Linux image archive does not describe a Linux computer");
    } else {
      EXPECT_TRUE(unpacked.error().starts_with("parse Linux image config: ")) << unpacked.error();
    }
    EXPECT_FALSE(fs::exists(template_dir()));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(read_text(archive), before);
  }
}

// The template is private to the account whatever modes the archive carries and whatever the umask.
TEST_F(ArchiveUnpack, TheTemplateIsPrivateWhateverTheArchiveAndUmaskSay) {
  using quelby::testing::TarMember;
  const fs::path archive = root() / "open.tar.gz";
  quelby::testing::write_tar_gz(archive, {
                                             TarMember{.name = "vm/", .type = '5', .mode = 0777},
                                             TarMember{.name = "vm/config.json", .data = R"({"os":"linux"})", .mode = 0666},
                                             TarMember{.name = "vm/disk.img", .data = "disk", .mode = 0666},
                                             TarMember{.name = "vm/nvram.bin", .data = "nvram", .mode = 0666},
                                             TarMember{.name = "vm/extra/", .type = '5', .mode = 0777},
                                             TarMember{.name = "vm/extra/tool", .data = "#!/bin/sh\n", .mode = 0777},
                                             TarMember{.name = "vm/locked/", .type = '5', .mode = 0000},
                                             TarMember{.name = "vm/locked/inner", .data = "x", .mode = 0000},
                                         });
  auto unpacked = [&] {
    const quelby::testing::ScopedUmask open_umask(0);
    return unpack_image_archive(archive, image_package(), template_dir(), 1);
  }();
  ASSERT_TRUE(unpacked) << unpacked.error();
  auto mode = [](const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; };
  const fs::perms folder = fs::perms::owner_all;
  const fs::perms file = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(mode(template_dir()), folder);
  for (const char* name : {"config.json", "disk.img", "nvram.bin", "locked/inner"}) EXPECT_EQ(mode(template_dir() / name), file) << name;
  for (const char* name : {"extra", "locked"}) EXPECT_EQ(mode(template_dir() / name), folder) << name;
  EXPECT_EQ(mode(template_dir() / "extra/tool"), fs::perms::owner_all);
  for (const auto& entry : fs::recursive_directory_iterator(template_dir())) {
    EXPECT_EQ(mode(entry.path()) & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << entry.path();
  }
}

// Another account's archive renamed over the verified one once the unpack began is never what the
// listings or the extraction read: they read the file that was opened and judged.
TEST_F(ArchiveUnpack, AnArchiveRenamedOverTheVerifiedOneIsNotRead) {
  const fs::path archive = good_archive();
  const fs::path theirs = make_archive("theirs", {{"vm/", ""},
                                                  {"vm/config.json", R"({"os":"linux"})"},
                                                  {"vm/disk.img", "UNSIGNED-DISK-OF-ANOTHER-ACCOUNT"},
                                                  {"vm/nvram.bin", "n"}});
  // The swap happens when the first tool starts, after the unpack opened the archive.
  const fs::path tar = tools / "tar";
  script("tar", "[ -f " + (tools / "swapped").string() + " ] || { mv '" + theirs.string() + "' '" + archive.string() +
                    "'; touch " + (tools / "swapped").string() + "; }\nexec tar \"$@\"\n");
  LinuxImageSettings swapping = *linux_image_settings();
  swapping.tar = tar.string();
  ScopedLinuxImageSettings scoped_tar(std::move(swapping));
  auto unpacked = unpack_image_archive(archive, image_package(), template_dir(), 1);
  ASSERT_TRUE(unpacked) << unpacked.error();
  ASSERT_TRUE(fs::exists(tools / "swapped"));
  EXPECT_EQ(read_text(template_dir() / "disk.img"), "disk");
}

// Under umask 0 the account's folders are still its own: the Lume folder is made owner-only, an
// archive another account owns (or may write to) is refused, and a Lume folder of another account
// is never used.
TEST_F(ArchiveUnpack, TheArchiveAndTheLumeFolderMustBeTheAccountsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  const uid_t other = quelby::testing::other_account_uid;
  const quelby::testing::ScopedUmask open_umask(0);
  const fs::path archive = good_archive();
  ASSERT_EQ(::chown(archive.c_str(), other, other), 0);
  EXPECT_EQ(unpack_image_archive(archive, image_package(), template_dir(), 1).error(),
            "open Linux image archive: Access is denied. (os error 5)");
  ASSERT_EQ(::chown(archive.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(archive.c_str(), 0666), 0);
  EXPECT_EQ(unpack_image_archive(archive, image_package(), template_dir(), 1).error(),
            "open Linux image archive: Access is denied. (os error 5)");
  ASSERT_EQ(::chmod(archive.c_str(), 0600), 0);
  EXPECT_FALSE(fs::exists(home / ".lume"));

  fs::create_directories(home / ".lume");
  ASSERT_EQ(::chown((home / ".lume").c_str(), other, other), 0);
  EXPECT_EQ(unpack_image_archive(archive, image_package(), template_dir(), 1).error(),
            "create Lume directory: Access is denied. (os error 5)");
  fs::remove_all(home / ".lume");
  auto unpacked = unpack_image_archive(archive, image_package(), template_dir(), 1);
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(fs::symlink_status(home / ".lume").permissions() & fs::perms::all, fs::perms::owner_all);
}

// A small archive may unpack to far more than its own size (a sparse disk of absurd size, a run of
// zeros): what its listing says it holds must fit in the free space before anything is written.
TEST_F(ArchiveUnpack, AnArchiveThatUnpacksToMoreThanTheFreeSpaceIsRefused) {
  const fs::path src = root() / "src-sparse";
  fs::create_directories(src / "vm");
  write_text(src / "vm" / "config.json", R"({"os":"linux"})");
  write_text(src / "vm" / "nvram.bin", "n");
  constexpr std::uint64_t absurd = 4ull << 40;
  {
    std::ofstream(src / "vm" / "disk.img") << "";
  }
  fs::resize_file(src / "vm" / "disk.img", absurd);
  const fs::path sparse = root() / "sparse.tar.gz";
  const std::string command = "tar -S -czf '" + sparse.string() + "' -C '" + src.string() + "' vm";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto unpacked = unpack_image_archive(sparse, image_package(), template_dir(), 1);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error(), "Linux image archive unpacks to " + std::to_string(absurd + 15) +
                                  " bytes, more than the " + std::to_string(104857600ull * 1024) + " bytes free");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(template_dir()));

  // The same bound for plain files, against what the disk has free now.
  write_text(tools / "df.out", "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 1 1 0 1% /\n");
  EXPECT_EQ(unpack_image_archive(good_archive(), image_package(), template_dir(), 1).error().rfind(
                "Linux image archive unpacks to ", 0),
            0u);
  write_text(tools / "df.out", "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 1 1 1 1% /\n");
  EXPECT_TRUE(unpack_image_archive(good_archive(), image_package(), template_dir(), 1));
}


// The free-space check counts what the entries hold, whatever their owner names print as.
TEST_F(ArchiveUnpack, AnOwnerNameCannotHideWhatTheArchiveUnpacksTo) {
  using quelby::testing::TarMember;
  const fs::path archive = root() / "steered.tar.gz";
  quelby::testing::write_tar_gz(archive, {TarMember{.name = "vm/", .type = '5'},
                                          TarMember{.name = "vm/config.json", .data = R"({"os":"linux"})"},
                                          TarMember{.name = "vm/nvram.bin", .data = "nvram"},
                                          TarMember{.name = "PaxHeaders/disk.img", .type = 'x',
                                                    .data = pax_record("uname", "a 15\nd")},
                                          TarMember{.name = "vm/disk.img", .data = std::string(65536, 'z')}});
  write_text(tools / "df.out", "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 1 1 1 1% /\n");
  auto unpacked = unpack_image_archive(archive, image_package(), template_dir(), 1);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error(), "Linux image archive unpacks to 65555 bytes, more than the 1024 bytes free");
  EXPECT_FALSE(fs::exists(template_dir()));
}

// Another account's folder first on the host's PATH, holding a gzip of its own: tar, which looks
// gzip up on the PATH it is given, never runs it, and what is installed is what the archive holds.
TEST_F(ArchiveUnpack, AnotherAccountsGzipOnThePathIsNeverRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another account";
  const uid_t other = quelby::testing::other_account_uid;
  const fs::path theirs = root() / "their-bin";
  const fs::path ran = root() / "their-gzip-ran";
  write_text(theirs / "gzip", "#!/bin/sh\ntouch " + ran.string() + "\nexec /bin/gzip \"$@\"\n");
  ASSERT_EQ(::chmod((theirs / "gzip").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  for (const auto& path : {theirs, theirs / "gzip"}) ASSERT_EQ(::chown(path.c_str(), other, other), 0);
  const char* earlier = std::getenv("PATH");
  for (const std::string& first : {theirs.string(), std::string(), std::string(".")}) {
    SCOPED_TRACE("first on PATH: '" + first + "'");
    quelby::testing::ScopedEnv path("PATH", first + ":" + (earlier != nullptr ? earlier : "/usr/bin:/bin"));
    // An empty or "." entry is the working folder: the gzip there is the other account's too.
    auto unpacked = [&] {
      const quelby::testing::ScopedWorkingFolder in_theirs(theirs);
      return unpack_image_archive(good_archive(), image_package(), template_dir(), 1);
    }();
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(read_text(template_dir() / "disk.img"), "disk");
    fs::remove_all(template_dir());
  }
}

// A disk that fills during the unpacking is said as a full disk, however tar put it: a write it
// could do only in part is "Wrote only 3072 of 10240 bytes", never the system's words.
TEST_F(ArchiveUnpack, ADiskThatFillsDuringTheUnpackingIsSaidAsFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk";
  std::string disk;
  for (int i = 0; i < 65536; ++i) disk += "block " + std::to_string(i) + "\n";
  // The big file comes last, so that nothing is written after the write that ran out of space.
  const fs::path archive = make_archive("big", {{"vm/", ""},
                                                {"vm/config.json", R"({"os":"linux"})"},
                                                {"vm/disk.img", "disk"},
                                                {"vm/nvram.bin", "nvram"},
                                                {"vm/zz-extra.img", disk}});
  // Where the space runs out within tar's writes decides whether one is cut short or fails whole:
  // several amounts of free space, each said as a full disk.
  const fs::path said = root() / "said.txt";
  if (!quelby::testing::machine_can(quelby::testing::private_mount_namespace, quelby::testing::ChildRuns::system_calls))
    GTEST_SKIP() << quelby::testing::no_private_mount_namespace;
  // The unpacking asks neither the daemon nor the coordinator: the fixture's fakes of them end here,
  // so the child that goes on with the test's code is forked as the process's only thread.
  daemon->stop();
  coordinator.stop();
  const int code = quelby::testing::run_in_forked_child(quelby::testing::private_mount_namespace, [&] {
    quelby::testing::SmallDisk small(home / ".lume", 4u << 20);
    if (!small.mounted()) return 3;
    std::ofstream out(said);
    for (std::size_t pages = 8; pages <= 24; ++pages) {
      small.free_all();
      small.leave_free(pages);
      auto unpacked = unpack_image_archive(archive, image_package(), template_dir(), 1);
      if (unpacked) return 4;
      out << unpacked.error() << "\n";
    }
    return 0;
  });
  ASSERT_EQ(code, 0) << "3: the small disk could not be mounted";
  const std::string text = read_text(said);
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 17u);
  for (const auto& line : lines) {
    EXPECT_EQ(line, "Linux image archive extraction failed: There is not enough space on the disk. (os error 112)");
  }
}

// Every file and folder under `folder`, a file with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    tree[fs::relative(entry.path(), folder).string()] = entry.is_regular_file() ? read_text(entry.path()) : "/";
  return tree;
}

// A refresh's unpacking of the next image beside the installed template, on a disk that fails at
// each of its file steps in turn: this process's own (the staging folder, the install record, the
// move into place) and those of the tar it runs. The disk is full from the failed step on, and at
// every fourth step it also fails once with an input/output error. The installed template stays
// byte for byte, nothing is half in place, the error names the disk's cause, no staging folder or
// temporary is left, and the next unpacking with space back succeeds.
TEST_F(ArchiveUnpack, AnUnpackOnAFillingDiskKeepsTheTemplateAtEveryStep) {
  ASSERT_TRUE(unpack_image_archive(good_archive(), image_package(), template_dir(), 8));
  const auto earlier = tree_of(template_dir());
  std::string disk;
  for (int i = 0; i < 4096; ++i) disk += "next disk block " + std::to_string(i) + "\n";
  const fs::path archive = make_archive("next", {{"vm/", ""},
                                                 {"vm/config.json", R"({"os":"linux"})"},
                                                 {"vm/disk.img", disk},
                                                 {"vm/nvram.bin", "next nvram"}});
  auto unpack = [&] { return unpack_image_archive(archive, image_package(), staged_dir(), std::nullopt); };
  // tar names the members it writes relative to the staging folder it changed into.
  const std::string text = (home / ".lume").string() + "|vm/";
  namespace ff = quelby::testing;

  const auto own = ff::count_file_steps(text, [&] { ASSERT_TRUE(unpack()); });
  ASSERT_GE(own.size(), 4u);
  fs::remove_all(staged_dir());
  const fs::path log = root() / "tar-steps.log";
  {
    ff::ScopedEnv preload("LD_PRELOAD", QUELBY_FILE_FAULTS_PRELOAD);
    ff::ScopedEnv armed(ff::fail_file_step_env, ff::ChildFileFault({.nth = 0, .text = text}).value());
    ff::ScopedEnv logged(ff::file_step_log_env, log.string());
    ASSERT_TRUE(unpack());
  }
  const auto tar_steps = ff::read_file_step_log(log.string());
  ASSERT_GE(tar_steps.size(), 4u);
  fs::remove_all(staged_dir());
  RecordProperty("file_steps", static_cast<int>(own.size() + tar_steps.size()));

  std::vector<std::pair<bool, ff::FileFault>> faults;
  for (bool in_tar : {false, true})
    for (const auto& fault : ff::filling_disk_faults((in_tar ? tar_steps : own).size(), text))
      faults.emplace_back(in_tar, fault);
  for (const auto& [in_tar, fault] : faults) {
    const auto& steps = in_tar ? tar_steps : own;
    SCOPED_TRACE(std::string(in_tar ? "tar's" : "own") + " step " + std::to_string(fault.nth) + " of " +
                 std::to_string(steps.size()) + ": " + ff::describe(steps[fault.nth - 1]) + ", errno " +
                 std::to_string(fault.error));
    std::expected<void, std::string> unpacked;
    if (in_tar) {
      ff::ChildFileFault in_child(fault);
      ff::ScopedEnv preload("LD_PRELOAD", QUELBY_FILE_FAULTS_PRELOAD);
      ff::ScopedEnv armed(ff::fail_file_step_env, in_child.value());
      unpacked = unpack();
    } else {
      ff::FileFaultScope scope(fault);
      unpacked = unpack();
    }
    ASSERT_FALSE(unpacked);
    const char* cause = fault.error == ENOSPC ? "There is not enough space on the disk." : "Input/output error";
    EXPECT_NE(unpacked.error().find(cause), std::string::npos) << unpacked.error();
    EXPECT_EQ(tree_of(template_dir()), earlier);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged_dir()))) << unpacked.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging()))) << unpacked.error();
    EXPECT_EQ(ff::temporaries_left((home / ".lume").string()), std::vector<std::string>{});

    auto again = unpack();
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(read_install_record(staged_dir()).value()->initialized);
    fs::remove_all(staged_dir());
  }
  RecordProperty("file_steps_walked", static_cast<int>(own.size() + tar_steps.size()));
}

}  // namespace
}  // namespace quelby::computers::test
