/*
 * Builds small tar.gz archives, byte by byte where a fixture cannot express the case, and checks
 * what extract_archive_safely refuses, what it writes and which error it answers with. Many tests
 * run the check-only pass, which needs no destination; tests about written files extract into a
 * new folder and read the tree back. Refusals carry an error code, while failures to read or write
 * have an empty code and are told apart by how their text begins. The folder makers and
 * is_safe_relative_path are tested directly, without an archive.
 */
#include "host/cell/runtime_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/machine_root_fixture.hpp"
#include "testing/tar_fixture.hpp"
#include "testing/scoped_umask.hpp"

namespace quelby::cell {
namespace {

namespace fs = std::filesystem;
using testing::TarMember;

// The code for a refusal that can show the offending name. An archive with no members or too many
// has no single name to blame and answers with the code that lacks the "_named" ending.
constexpr const char* kUnsafeNamed = "native.cell_runtime.archive_unsafe_member_named";

// Archives and destinations are made below the fixture's root() under numbered names, so one test
// can make several of either without a clash.
class RuntimeArchiveTest : public testing::MachineRootTest {
 protected:
  // The returned file is new on each call, so a loop may call this once per case.
  fs::path archive(const std::vector<TarMember>& members) {
    fs::path file = root() / ("archive-" + std::to_string(++count_) + ".tar.gz");
    testing::write_tar_gz(file, members);
    return file;
  }
  // The folder exists before extraction starts, so its own mode comes from this helper and not
  // from the extractor.
  fs::path fresh_destination() {
    fs::path dest = root() / ("dest-" + std::to_string(++count_));
    fs::create_directories(dest);
    return dest;
  }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file is there.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // Shared by archive() and fresh_destination() and raised before use: an archive made first is
  // number 1 and the destination after it number 2.
  int count_ = 0;
};

TEST_F(RuntimeArchiveTest, ExtractsFilesAndFoldersBelowTheDestination) {
  // "./" names the destination itself and "././a" must land as "a". The 150-byte name is longer
  // than the 100 bytes of a tar header's name field, and the 'g' member is a global extended
  // header, which describes the archive and is no file.
  fs::path file = archive({
      {.name = "./", .type = '5', .mode = 0755},
      {.name = "./python/", .type = '5', .mode = 0755},
      {.name = "./python/python.exe", .data = "#!/bin/sh\nexit 0\n", .mode = 0755},
      {.name = "././a", .data = "alpha"},
      {.name = "deep/er/file.txt", .data = std::string(20000, 'x')},
      {.name = std::string(150, 'n'), .data = "long"},
      {.name = "g", .type = 'g', .data = "19 comment=ignored\n"},
  });
  // The same archive must pass the check-only run too, so that both ways of calling agree on it.
  ASSERT_TRUE(extract_archive_safely(file, std::nullopt));
  fs::path dest = fresh_destination();
  auto result = extract_archive_safely(file, dest);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(read(dest / "python" / "python.exe"), "#!/bin/sh\nexit 0\n");
  EXPECT_NE(fs::status(dest / "python" / "python.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(dest / "a").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read(dest / "a"), "alpha");
  EXPECT_EQ(read(dest / "deep/er/file.txt"), std::string(20000, 'x'));
  EXPECT_EQ(read(dest / std::string(150, 'n')), "long");
  EXPECT_FALSE(fs::exists(dest / "g"));
}

using quelby::testing::ScopedUmask;

// Uses lstat, so a link reports itself and not its target. A failed look gives 07777, which equals
// none of the expected modes; the mask keeps the setuid, setgid and sticky bits, so a leftover
// 06000 would show.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

TEST_F(RuntimeArchiveTest, ExtractedModesDoNotFollowTheUmask) {
  // Members ask for every bit; folders and parents come both from members and implied by paths.
  fs::path file = archive({
      {.name = "./", .type = '5', .mode = 0777},
      {.name = "python/", .type = '5', .mode = 0777},
      {.name = "python/python.exe", .data = "run", .mode = 06777},
      {.name = "python/lib.txt", .data = "lib", .mode = 0666},
      {.name = "implied/deeper/data.bin", .data = "d", .mode = 0600},
      {.name = "tool", .data = "t", .mode = 0701},
  });
  // The member's mode decides between two results only: with execute bits a file becomes 0755
  // (06777 and 0701 do), without them 0644 (0666 and 0600 do). "implied" and "implied/deeper" have
  // no member of their own and still get the folder mode.
  const std::vector<std::pair<std::string, unsigned>> expected = {
      {"python", 0755},         {"python/python.exe", 0755}, {"python/lib.txt", 0644},
      {"implied", 0755},        {"implied/deeper", 0755},    {"implied/deeper/data.bin", 0644},
      {"tool", 0755},
  };
  // 0277 is the hardest mask: a folder asked for as 0755 would come out as 0500, and an ordinary
  // account could then create nothing inside it. Mask 0 shows the opposite fault, bits left open
  // that the member asked for.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::path dest = fresh_destination();
    {
      // The inner block confines the mask to the extraction; the destination is made before it and
      // the modes are read after it.
      ScopedUmask scoped(mask);
      auto result = extract_archive_safely(file, dest);
      ASSERT_TRUE(result) << result.error().text;
    }
    for (const auto& [name, mode] : expected) EXPECT_EQ(mode_of(dest / name), mode) << name;
    EXPECT_EQ(read(dest / "python/lib.txt"), "lib");
  }
}

TEST_F(RuntimeArchiveTest, RuntimeFoldersGetTheirModeExactly) {
  // With no umask to narrow a mode, the 0755 below has to come from the code itself.
  ScopedUmask scoped(0);
  fs::path top = root() / "made";
  // An error_code converts to true when it holds an error, so ASSERT_FALSE here means success.
  ASSERT_FALSE(create_runtime_folders(top / "a/b"));
  EXPECT_EQ(mode_of(top), 0755u);
  EXPECT_EQ(mode_of(top / "a/b"), 0755u);
  // Existing folders are taken as they are; a new single folder must be new.
  ASSERT_FALSE(create_runtime_folders(top / "a/b"));
  EXPECT_EQ(create_runtime_folder(top / "a"), std::errc::file_exists);
  // A file or a link in the way is not a folder.
  std::ofstream(top / "file") << "x";
  // Any error will do here, since the test does not fix which one a file in the middle of the path
  // gives.
  EXPECT_TRUE(create_runtime_folders(top / "file/below"));
  fs::create_directory_symlink(top / "a", top / "link");
  // The link leads to a real folder, yet the name is taken, so it is refused as existing and not
  // followed.
  EXPECT_EQ(create_runtime_folder(top / "link"), std::errc::file_exists);
}

TEST_F(RuntimeArchiveTest, CheckOnlyPassWritesNothing) {
  fs::path file = archive({{.name = "a", .data = "x"}});
  ASSERT_TRUE(extract_archive_safely(file, std::nullopt));
  // If a missing destination were taken as an empty path, "a" would be written relative to the
  // current folder.
  EXPECT_FALSE(fs::exists(fs::current_path() / "a"));
}

TEST_F(RuntimeArchiveTest, RefusesUnsafeNamesShowingThemUnchanged) {
  // The archive rule is stricter than is_safe_relative_path: "a:b" and "a\b" are refused here,
  // although that function accepts "ab:c" and "dir\file". The last name is one byte over
  // kArchiveMaxNameBytes.
  const std::vector<std::string> names = {
      "../a", "a/../b", "/a", "C:/a", "a:b", "a\\b", "\\\\server\\share\\a", "..", "./../x",
      ".\\a", "C:a", "x/..", std::string(4097, 'a')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto result = extract_archive_safely(archive({{.name = name, .data = "x"}}), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, kUnsafeNamed);
    // The name is appended whole, even the one of 4097 bytes.
    EXPECT_EQ(result.error().text, "Cell runtime archive contains an unsafe member path: " + name);
  }
}

TEST_F(RuntimeArchiveTest, NameLengthLimitIsInclusive) {
  // 2000 + 1 for the slash + 2095 = 4096, exactly the limit. The run is check-only because parts
  // this long exceed the 255 bytes that common Linux file systems allow for one name.
  std::string name = std::string(2000, 'a') + "/" + std::string(2095, 'b');
  ASSERT_EQ(name.size(), 4096u);
  auto result = extract_archive_safely(archive({{.name = name, .data = "x"}}), std::nullopt);
  EXPECT_TRUE(result) << result.error().text;
}

// A member that declares more than the disk holds (a run of zeros a few kilobytes of gzip make
// into terabytes) is refused before a byte of it is written; a check with no destination writes
// nothing and so is not bounded.
TEST_F(RuntimeArchiveTest, AMemberLargerThanTheFreeSpaceIsRefusedBeforeItIsWritten) {
  std::string tar = testing::tar_bytes({{.name = "ok", .data = "x"}, {.name = "huge", .data = "zeros"}});
  // The second header's size field in the binary form tar uses for large sizes: 2^50 bytes.
  char* header = tar.data() + 1024;
  ASSERT_EQ(std::string(header, 4), "huge");
  std::memset(header + 124, 0, 12);
  // The high bit of the size field's first byte says that the size is binary and not octal text.
  header[124] = static_cast<char>(0x80);
  // Six bytes follow index 5 in the 12-byte field, so 0x04 there is worth 4 * 2^48.
  header[124 + 5] = 0x04;  // 2^50 = 0x0004'0000'0000'0000 in the field's last eight bytes
  // The checksum is defined over the header with its own eight bytes read as spaces, so they are
  // blanked before summing. Without a correct sum the reader would reject the header and the size
  // would never be judged.
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(header[i]);
  // Six octal digits and a terminating zero fill bytes 148 to 154, and a space closes the field at
  // 155. The largest possible sum, 512 * 255 = 130560, is 377000 in octal and fits.
  std::snprintf(header + 148, 8, "%06o", sum);
  header[155] = ' ';
  const fs::path file = root() / "huge.tar.gz";
  {
    std::ofstream out(file, std::ios::binary);
    out << testing::gzip_bytes(tar);
  }
  const fs::path dest = fresh_destination();
  auto extracted = extract_archive_safely(file, dest);
  ASSERT_FALSE(extracted);
  // The number of free bytes differs by machine, so the text is matched only at its two ends.
  EXPECT_TRUE(extracted.error().text.starts_with("extract Cell runtime pack: the archive's files hold more than the "))
      << extracted.error().text;
  EXPECT_TRUE(extracted.error().text.ends_with(" bytes free")) << extracted.error().text;
  // The member before the refused one stays on disk, as clearing the destination is left to the
  // caller.
  EXPECT_EQ(read(dest / "ok"), "x");
  EXPECT_FALSE(fs::exists(dest / "huge"));
}

TEST_F(RuntimeArchiveTest, RefusesForbiddenMemberTypes) {
  // In tar these are hard link, symbolic link, character device, block device and FIFO. The link
  // target is the archive's own "ok", so the type alone causes the refusal.
  for (char type : {'1', '2', '3', '4', '6'}) {
    SCOPED_TRACE(std::string(1, type));
    auto result = extract_archive_safely(
        archive({{.name = "ok", .data = "x"}, {.name = "harmless", .type = type, .link_target = "ok"}}),
        std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "native.cell_runtime.archive_forbidden_entry");
    EXPECT_EQ(result.error().text, "Cell runtime archive contains a forbidden entry type.");
  }
}

// The reader would take these for regular files ("7", other digits, most letters) or a folder
// (GNU's "D"); the header's own flag decides, also behind extension headers.
TEST_F(RuntimeArchiveTest, RefusesEveryTypeFlagButFilesAndFolders) {
  // The loop below adds some of these letters a second time, which merely repeats their case. 'x'
  // and 'g' are absent because they mark extension headers and not members.
  std::vector<char> flags = {'7', '8', '9', 'D', 'S', 'V', 'X', 'A', 'M', 'N', 'I', 'E', 'Z', 'a', 'z', '!', '\x7f'};
  // "K" and "L" are GNU's long link and long name headers, joined to the member after them.
  for (char letter = 'B'; letter <= 'Z'; ++letter)
    if (letter != 'K' && letter != 'L') flags.push_back(letter);
  std::set<char> unreadable;
  for (char flag : flags) {
    for (bool extended : {false, true}) {
      SCOPED_TRACE(std::string("flag ") + std::to_string(static_cast<int>(flag)) + (extended ? " extended" : ""));
      // "ok" passes and may be written, while "after" shows that the call ended at the refused
      // member and did not skip over it.
      fs::path file = archive({{.name = "ok", .data = "x"},
                               {.name = "harmless", .type = flag, .data = "data", .extended_name = extended},
                               {.name = "after", .data = "y"}});
      fs::path dest = fresh_destination();
      auto checked = extract_archive_safely(file, std::nullopt);
      auto extracted = extract_archive_safely(file, dest);
      ASSERT_FALSE(checked);
      ASSERT_FALSE(extracted);
      // A header the reader cannot even follow (a GNU volume label carrying data) fails as unreadable.
      if (checked.error().code) {
        EXPECT_EQ(checked.error().code, "native.cell_runtime.archive_forbidden_entry");
        EXPECT_EQ(extracted.error().code, "native.cell_runtime.archive_forbidden_entry");
      } else {
        EXPECT_TRUE(checked.error().text.starts_with("inspect Cell runtime archive: ")) << checked.error().text;
        unreadable.insert(flag);
      }
      EXPECT_FALSE(fs::exists(dest / "harmless"));
      EXPECT_FALSE(fs::exists(dest / "after"));
    }
  }
  // Pins the unreadable branch to 'V': without this, another flag that began to fail as unreadable
  // would pass unnoticed.
  EXPECT_EQ(unreadable, std::set<char>{'V'});
}

TEST_F(RuntimeArchiveTest, AcceptsWhatRealTarWritesInEveryFormat) {
  fs::path tree = root() / "tree";
  // The last part alone has 120 bytes. ustar can split a name at a slash into a prefix and a name
  // of at most 100 bytes, so this one does not fit whichever way it is cut.
  const std::string long_name = std::string(120, 'l') + "/" + std::string(120, 'f');
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / std::string(120, 'l'));
  std::ofstream(tree / "bin" / "run") << "#!/bin/sh\n";
  std::ofstream(tree / long_name) << "long";
  for (const char* format : {"gnu", "oldgnu", "pax", "ustar", "v7"}) {
    SCOPED_TRACE(format);
    // Each format gets its own archive, made by the system's tar, which must therefore be
    // installed at /usr/bin/tar.
    fs::path file = root() / (std::string(format) + ".tar.gz");
    // ustar and v7 cannot hold the long name: those archives have the short members only.
    const bool short_only = std::string_view(format) == "ustar" || std::string_view(format) == "v7";
    std::string command = std::string("/usr/bin/tar --format=") + format + " -czf '" + file.string() + "' -C '" +
                          tree.string() + "' ./bin" + (short_only ? "" : " ./" + long_name);
    ASSERT_EQ(std::system(command.c_str()), 0);
    fs::path dest = fresh_destination();
    auto result = extract_archive_safely(file, dest);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(read(dest / "bin" / "run"), "#!/bin/sh\n");
    if (!short_only) {
      EXPECT_EQ(read(dest / long_name), "long");
    }
  }
}

TEST_F(RuntimeArchiveTest, NameRulesComeBeforeTheTypeRule) {
  // The member breaks two rules, a name that climbs out and a link type, so the code in the answer
  // shows which rule is judged first.
  auto result = extract_archive_safely(
      archive({{.name = "../escape", .type = '2', .link_target = "/etc/passwd"}}), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kUnsafeNamed);
}

TEST_F(RuntimeArchiveTest, RefusesNamesThatAreNotUtf8BeforeOtherRules) {
  // The byte 0xff never occurs in UTF-8. The name also climbs out with "..", and the encoding
  // error must win; its text leaves the name out.
  auto result = extract_archive_safely(archive({{.name = "../\xff", .data = "x"}}), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "native.cell_runtime.archive_names_not_utf8");
  EXPECT_EQ(result.error().text, "Cell runtime archive names are not UTF-8");
}

TEST_F(RuntimeArchiveTest, AcceptsUtf8NamesFromExtendedHeaders) {
  fs::path dest = fresh_destination();
  // The two- and three-byte characters travel in an extended header and must reach the disk byte
  // for byte, as the read below uses the same bytes.
  auto result = extract_archive_safely(
      archive({{.name = "caf\xc3\xa9/\xe6\x97\xa5.txt", .data = "u", .extended_name = true}}), dest);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(read(dest / "caf\xc3\xa9/\xe6\x97\xa5.txt"), "u");
}

TEST_F(RuntimeArchiveTest, RefusesArchivesWithoutMembers) {
  // A global header is not counted as a member, so the second archive is as empty as the first.
  for (const auto& members : std::vector<std::vector<TarMember>>{
           {}, {{.name = "g", .type = 'g', .data = "19 comment=ignored\n"}}}) {
    auto result = extract_archive_safely(archive(members), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "native.cell_runtime.archive_unsafe_member");
    EXPECT_EQ(result.error().text, "Cell runtime archive contains an unsafe member path");
  }
}

TEST_F(RuntimeArchiveTest, MemberCountIsCapped) {
  // The same folder is repeated, so repeats count towards the limit. 250,000 members pass and the
  // one added below is refused.
  std::vector<TarMember> members(kArchiveMaxMembers, TarMember{.name = "d/", .type = '5'});
  ASSERT_TRUE(extract_archive_safely(archive(members), std::nullopt));
  members.push_back({.name = "d/", .type = '5'});
  auto result = extract_archive_safely(archive(members), std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "native.cell_runtime.archive_unsafe_member");
}

TEST_F(RuntimeArchiveTest, DuplicateFilePassesTheCheckButFailsExtraction) {
  fs::path file = archive({{.name = "a", .data = "1"}, {.name = "a", .data = "2"}});
  // The check-only run does not look for repeated names; the clash appears when the second "a" is
  // to be written.
  ASSERT_TRUE(extract_archive_safely(file, std::nullopt));
  fs::path dest = fresh_destination();
  auto result = extract_archive_safely(file, dest);
  ASSERT_FALSE(result);
  // An empty code marks a failed write and not a refusal of the archive's contents.
  EXPECT_FALSE(result.error().code);
  EXPECT_TRUE(result.error().text.starts_with("extract Cell runtime pack: ")) << result.error().text;
  // The first file keeps its contents, so a later member cannot replace an earlier one.
  EXPECT_EQ(read(dest / "a"), "1");
}

TEST_F(RuntimeArchiveTest, DamagedOrMissingArchivesFailAsInspection) {
  fs::path missing = root() / "missing.tar.gz";
  fs::path truncated = root() / "truncated.tar.gz";
  fs::path plain = root() / "plain.tar";
  std::string whole = testing::gzip_bytes(testing::tar_bytes({{.name = "a", .data = std::string(100000, 'z')}}));
  // Half of the compressed bytes: the gzip stream starts properly and ends too early.
  std::ofstream(truncated, std::ios::binary) << whole.substr(0, whole.size() / 2);
  // A well-formed tar that was never compressed fails as well, as the format is gzip only.
  std::ofstream(plain, std::ios::binary) << testing::tar_bytes({{.name = "a", .data = "x"}});
  for (const fs::path& file : {missing, truncated, plain}) {
    SCOPED_TRACE(file.string());
    auto result = extract_archive_safely(file, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text.starts_with("inspect Cell runtime archive: ")) << result.error().text;
  }
}

TEST(SafeRelativePath, FollowsTheWindowsPathRules) {
  struct Case {
    const char* path;
    bool safe;
  };
  // A drive is one letter and a colon, so "ab:c" is an ordinary name while "C:a" is refused. "."
  // is refused only in front, hence "a/./b" passes, but ".." is refused anywhere, even in
  // "a/../b", which would resolve to a path inside the base.
  const Case cases[] = {
      {"a/./b", true}, {"a//b/", true}, {"a", true}, {"dir\\file", true}, {"ab:c", true},
      {"", false}, {"./a", false}, {".", false}, {"..", false}, {"a/../b", false},
      {"C:a", false}, {"\\a", false}, {"C:\\a", false}, {"/a", false}, {"\\\\srv\\share", false},
      {"a/..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << c.path;
}

}  // namespace
}  // namespace quelby::cell
