// A guard over the identities stores remember of a file they read (platform::JudgedFile) to find it
// again by its name once the read's descriptor is closed. A file system gives the number of a file
// removed meanwhile to the next file made (ext4 does so at once), so a device and a number alone take
// a file saved at the name since for the one that was read, and a change built on the old one lands
// over the new. The identity is made in one place, which adds the file's birth: a new place that
// builds one of fields fails this guard until it is looked at and listed, and a listed one that is
// gone fails it too.
// A second guard looks at every comparison of a file's number (its device and inode) in the
// shipped code: each is against a file held open meanwhile (whose number nobody else can be given),
// two looks of one moment, or an identity that carries the birth as well; a new one fails until it
// is looked at and listed with what it compares.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

bool shipped(const std::filesystem::path& relative) {
  const std::string path = relative.generic_string();
  if (path.ends_with("_test.cpp") || path.starts_with("testing/") || path.starts_with("bench/")) return false;
  return path.ends_with(".cpp") || path.ends_with(".hpp");
}

TEST(JudgedIdentities, EveryRememberedIdentityOfAFileIsMadeWithItsBirthOrIsListed) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"platform/files.cpp", "JudgedFile judged{makedev(st.stx_dev_major, st.stx_dev_minor)"},
       "the one place identities are made: the birth is added wherever the file system keeps one"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, shipped, allowed, quelby::testing::lines_taken_by([](const std::string& line) {
        const std::string code = quelby::testing::code_of(line);
        for (const char* made : {"JudgedFile{", "JudgedFile(", "JudgedFile judged{", ".inode = ", ".device = "}) {
          if (code.find(made) == std::string::npos) continue;
          // Another record's fields of the same names are no file's identity.
          if (std::string(made).starts_with(".") && code.find("judged") == std::string::npos) continue;
          return true;
        }
        return false;
      }),
      100, "a file's identity remembered past its descriptor takes a later file that got its number for it: make it "
           "with platform::judged_file_of or platform::judged_file_at, or list it with why its number cannot be "
           "given again meanwhile",
      quelby::testing::MatchIn::code);
}

// A file's number compared where it is taken from a file that is held or just looked at, or with the
// birth besides; the comparisons of a number only (st_ino, stx_ino, an inode field) and the helpers
// that make one.
bool compares_a_files_number(const std::string& code) {
  static const std::regex compared(
      R"re(\b(st_ino|stx_ino|\w*inode)\b\s*(==|!=)(?!\s*(0\b|nullptr|"0"))|(==|!=)\s*(static_cast<[^>]*>\()?[\w.>\-]*\b(st_ino|stx_ino|\w*inode)\b|\bsame_(file|inode|object|file_state)\()re");
  // Every form names "_ino", "inode" or "same_": code with none is passed over before the
  // expression, which over every function of the tree took most of the guard's limit under the
  // sanitizers.
  if (code.find("_ino") == std::string::npos && code.find("inode") == std::string::npos &&
      code.find("same_") == std::string::npos)
    return false;
  return std::regex_search(code, compared);
}

TEST(JudgedIdentities, EveryComparisonOfAFilesNumberIsOfAHeldFileOrItsBirthOrIsListed) {
  const std::string held = "against a descriptor held open: while it is held its number is given to no other file";
  const std::string now = "two looks of one moment, neither remembered past it";
  const quelby::testing::AllowedPlaces allowed = {
      {{"platform/files.cpp", "bool same_file(const struct stat& a"}, "the comparison its callers (listed) make"},
      {{"platform/files.cpp", "::lstat(path.c_str(), &other) == 0 && same_file(st, other)"},
       "a set-aside's hidden name against the store's name, both looked at just now"},
      {{"platform/files.cpp", "if (::lstat(holding.c_str(), &st) != 0 || !same_file(opened, st)) return {};"},
       "the file at a replace's hidden name against the descriptor held open on it all along"},
      {{"platform/files.cpp",
        "if (::lstat(own.name().c_str(), &taken) == 0 && ::lstat(to.c_str(), &held) == 0 && same_file(taken, held)) {"},
       "two names looked at one after the other while the first, this writer's own, keeps its file: its number is "
       "not given again meanwhile"},
      {{"platform/files.cpp", "::lstat(numbered_torn_copy(copy, n).c_str(), &other) == 0 && same_file(st, other)"},
       "a set-aside's hidden name against each copy, both looked at just now"},
      {{"platform/files.cpp", "return device == other.device && inode == other.inode && modified.tv_sec == other.modified.tv_sec &&"},
       "a store's folder against its look at the last walk, its modification and change times besides: a folder "
       "made since under the number has the change time of its making, which no call sets back"},
      {{"platform/files.cpp", "now.st_dev != st.st_dev || now.st_ino != st.st_ino"},
       "a folder's look against the descriptor opened on it right after"},
      {{"platform/files.cpp", "held.st_ino == named.st_ino"}, held + " (a lock file)"},
      {{"platform/process_facts.cpp", "theirs.st_ino != mine.st_ino"},
       "pid namespaces, this process's own held by its living in it; " + now},
      {{"platform/registry.cpp", "bool same_file_state(const struct stat& a"}, "the comparison its callers (listed) make"},
      {{"platform/registry.cpp", "return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size"},
       "the comparison its callers (listed) make"},
      {{"platform/registry.cpp", "bool same_inode(const struct stat& a"}, "the comparison its callers (listed) make"},
      {{"platform/registry.cpp", "cached->file.get() >= 0 && same_file_state(cached->identity, st)"},
       held + " (the cached hive's file), size and times besides"},
      {{"platform/registry.cpp", "same_file_state(st, after)"}, "two looks of one descriptor"},
      {{"platform/registry.cpp", "cached->journal.get() >= 0 && same_inode(cached->journal_identity, st)"},
       held + " (the cached journal), its tail read again besides"},
      {{"platform/registry.cpp", "held.st_ino == named.st_ino"}, held + " (the hive's lock)"},
      {{"platform/registry.cpp", "same_inode(there, held)"}, held + " (the journal being kept)"},
      {{"platform/system_info.cpp", "system.st_ino == found.st_ino"}, now},
      {{"platform/bounded_log.cpp", "open_st.st_ino == named_st.st_ino"}, held + " (the log)"},
      {{"platform/accounts.cpp", "inode == other.inode && size == other.size"},
       "the accounts file's version for a cache: size and change and modification times besides, so a file made "
       "anew in its place reads again"},
      {{"platform/pipe.cpp", "socket.socket_inode != socket_inode"}, "sockets the kernel lists as open now, not files"},
      {{"platform/pipe.cpp", "st.st_ino != wanted.st_ino) return std::nullopt"}, now + " (a pipe folder)"},
      {{"platform/pipe.cpp", "socket.file_inode != static_cast<uint32_t>(st.st_ino)"},
       "a file a socket the kernel lists now is bound to: the bound socket holds it"},
      {{"platform/pipe.cpp", "there.st_ino != held.st_ino"}, held + " (the pipe folder)"},
      {{"platform/pipe.cpp", "&now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, held) ||"},
       held + " (the stale-name check holds the socket file by an O_PATH descriptor)"},
      {{"platform/pipe.cpp", "bool same_file(const struct stat& a"}, "the comparison its callers (listed) make"},
      {{"platform/pipe.cpp", "if (!born) return ::fstatat(folder, name.c_str(), &seen"},
       "without a birth the caller holds the file by an O_PATH descriptor"},
      {{"platform/pipe.cpp", "(looked.stx_mask & STATX_BTIME) != 0 && same_file(seen, judged)"}, "with the birth"},
      {{"platform/pipe.cpp", "pipe.file.folder_inode != folder.st_ino"},
       "a kept leftover's pipe folder against the folder a sweep holds open; each leftover is then judged again at "
       "its name, and a folder made anew there is the same account's pipe folder"},
      {{"platform/pipe.cpp", "!same_file(held_stat, judged)"}, held + " (an O_PATH one)"},
      {{"platform/pipe.cpp", "!same_file(held_stat, *expected)"},
       held + "; the name is one of the sweep's own in its private folder, made for that file alone"},
      {{"platform/pipe.cpp", "!same_file(st, kept_file)"},
       "a leftover a removal failed on (a failing disk), by its number alone: a socket file bound at its name since "
       "and let go too may be taken for it, and goes as what it is, a file no socket holds (it is held and asked "
       "again before it goes)"},
      {{"platform/pipe.cpp", "st.st_ino != name.folder_inode)"},
       "a pipe folder opened again: one made anew at its path is the same account's pipe folder, and each name in it "
       "is judged again"},
      {{"platform/pipe.cpp", "held_stat.st_ino != name->inode)"},
       held + ", against a name found from a socket the kernel listed in the same call"},
      {{"platform/pipe.cpp", "n.inode == name->inode && n.name == name->name"}, "names of one listing told apart"},
      {{"platform/pipe.cpp", "look->st.st_ino != name.inode)"}, "with the birth, where the file system keeps one"},
      {{"platform/pipe.cpp", "now.st_ino != inode)"}, held + " (the server's listening socket holds its file)"},
      {{"platform/pipe.cpp", "!same_file(held_stat, existing)"}, held + " (an O_PATH one), against a look of just now"},
      {{"platform/pipe.cpp", "same_file(reached, held_stat)"},
       held + " (an O_PATH one), against the file its /proc path reaches just now"},
      {{"it-helper/state.cpp", "named.st_ino != held.st_ino"}, held + " (the log)"},
      {{"host/cell/hosted_backup.cpp", "facts.st_ino != held.st_ino"}, held + " (the staged file, until its upload)"},
      {{"host/service/temp_cleanup.cpp", "bool same_object(const struct stat& a"}, "the comparison its callers (listed) make"},
      {{"host/service/temp_cleanup.cpp", "!same_object(listed.about, there)"},
       held + " (the listed folder's handle)"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, shipped, allowed,
      quelby::testing::lines_taken_by(
          [](const std::string& line) { return compares_a_files_number(quelby::testing::code_of(line)); }),
      100, "a file's number compared with one remembered after its descriptor closed takes a later file that got "
           "the number for it: hold the descriptor, compare a platform::JudgedFile (its birth), or list it with why "
           "its number cannot be given again meanwhile",
      quelby::testing::MatchIn::code);
}

}  // namespace
