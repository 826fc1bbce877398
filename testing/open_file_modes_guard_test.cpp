// A file the programs make for themselves is created with a mode that lets no other account write
// it, whatever the umask: under umask 000 a creation mode of 0666 (std::ofstream's, too) leaves a
// file every account may rewrite, and the programs' own owner-checked readers then refuse it as
// nobody's own, so what was answered as saved is lost; under umask 002 a mode of 0664 does the same
// for the file's group (and for every entry the folder's list hands down). This test reads the
// shipped sources and fails when one creates a file with a mode that has the write bit for every
// account or for the group, or through std::ofstream, outside the short lists below.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"host/update/update_files.cpp", "O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)"},
     "made only in a folder whose inheritable list hands its entries down, which then decides the "
     "file's access in place of the umask (elsewhere the file is made private)"},
};

bool shipped_source(const fs::path& relative) {
  if (relative.empty()) return false;
  const std::string top = relative.begin()->string();
  if (top != "platform" && top != "host" && top != "sorvaned" && top != "it-helper" && top != "publisher" &&
      top != "panestream-helper")
    return false;
  if (relative.extension() != ".cpp" && relative.extension() != ".hpp") return false;
  const std::string text = relative.generic_string();
  const std::string name = relative.filename().string();
  return !name.ends_with("_test.cpp") && name.find("_for_tests.") == std::string::npos &&
         text.find("/test_helper/") == std::string::npos && text.find("/test_service/") == std::string::npos &&
         text.find("/tools/") == std::string::npos;
}

// Whether an octal mode written in the code gives write to the accounts of the digit at `from_end`
// (0: everyone, 1: the group), not counting one that masks a mode (`& 0777`).
bool has_mode_writable_by(const std::string& code, std::size_t from_end) {
  for (std::size_t at = 0; at < code.size(); ++at) {
    if (code[at] != '0' || (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')))
      continue;
    std::size_t end = at + 1;
    while (end < code.size() && code[end] >= '0' && code[end] <= '7') ++end;
    if (end - at < 4 || (end < code.size() && std::isalnum(static_cast<unsigned char>(code[end])))) continue;
    const auto before = code.find_last_not_of(' ', at == 0 ? 0 : at - 1);
    const bool masks = at > 0 && before != std::string::npos && code[before] == '&';
    if (!masks && ((code[end - 1 - from_end] - '0') & 2) != 0) return true;
  }
  return false;
}

bool has_mode_open_to_all(const std::string& code) { return has_mode_writable_by(code, 0); }

bool makes_files_open_to_all(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos || code[first] == '#') return false;
  if (quelby::testing::has_word(code, "ofstream")) return true;
  const bool creates = code.find("O_CREAT") != std::string::npos || code.find("file_mode") != std::string::npos;
  return creates && has_mode_open_to_all(code);
}

// A file a group may write is refused by the programs' own readers too (a group, or an entry its
// folder's list hands down, may rewrite it), and under umask 002 a creation mode with the group's
// write bit makes one.
const quelby::testing::AllowedPlaces group_allowed = {
    {{"host/update/update_files.cpp", "O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)"},
     "made only in a folder whose inheritable list hands its entries down, which then decides the "
     "file's access in place of the umask (elsewhere the file is made private)"},
};

bool makes_files_a_group_may_write(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos || code[first] == '#') return false;
  const bool creates = code.find("O_CREAT") != std::string::npos || code.find("file_mode") != std::string::npos;
  return creates && has_mode_writable_by(code, 1);
}

// Reads the shipped sources for the lines `makes` flags and fails for each that `listed` does not
// name (and for an entry that names none), saying who may write what they make.
void expect_no_creation_but_listed(const quelby::testing::AllowedPlaces& listed, bool (*makes)(const std::string&),
                                   const std::string& who) {
  const fs::path tree(QUELBY_TREE);
  ASSERT_TRUE(fs::is_directory(tree / "platform")) << tree;
  const auto reading = quelby::testing::read_sources(
      tree, shipped_source, listed, quelby::testing::lines_taken_by(makes));
  EXPECT_GT(reading.files, 100u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty()) << "a file the programs make is never one " << who
                                     << " may write (make it with 0644 or narrower); these are:\n"
                                     << listing.str();
  for (const auto& [place, why] : listed)
    EXPECT_TRUE(reading.allowed_hits.count(place)) << place.first << " (" << why << ") needs no entry";
}

TEST(OpenFileModes, TheClassifierTellsCreationModesAGroupMayWriteFromOthers) {
  EXPECT_TRUE(makes_files_a_group_may_write("constexpr mode_t default_file_mode = 0664;"));
  EXPECT_TRUE(makes_files_a_group_may_write("  int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL, 0660);"));
  EXPECT_FALSE(makes_files_a_group_may_write("constexpr mode_t default_file_mode = 0644;"));
  EXPECT_FALSE(makes_files_a_group_may_write("  int fd = ::open(p, O_WRONLY | O_CREAT, 0600);"));
  EXPECT_FALSE(makes_files_a_group_may_write("  if (::fchmod(fd, st.st_mode & 0775) != 0) return;  // O_CREAT"));
}

TEST(OpenFileModes, NoShippedSourceMakesAFileAGroupMayWrite) {
  expect_no_creation_but_listed(group_allowed, makes_files_a_group_may_write, "a group");
}

TEST(OpenFileModes, TheClassifierTellsCreationModesOpenToAllFromOthers) {
  EXPECT_TRUE(makes_files_open_to_all("  int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL, 0666);"));
  EXPECT_TRUE(makes_files_open_to_all("constexpr mode_t default_file_mode = 0666;"));
  EXPECT_TRUE(makes_files_open_to_all("  std::ofstream out(path);"));
  EXPECT_FALSE(makes_files_open_to_all("constexpr mode_t default_file_mode = 0664;"));
  EXPECT_FALSE(makes_files_open_to_all("constexpr mode_t default_file_mode = 0644;"));
  EXPECT_FALSE(makes_files_open_to_all("  int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL, 0600);"));
  EXPECT_FALSE(makes_files_open_to_all("  if (::fchmod(fd, st.st_mode & 0777) != 0) return;  // O_CREAT"));
  EXPECT_FALSE(makes_files_open_to_all("  // O_CREAT with 0666 would follow the umask"));
}

TEST(OpenFileModes, NoShippedSourceMakesAFileEveryAccountMayWrite) {
  expect_no_creation_but_listed(allowed, makes_files_open_to_all, "every account");
}

// What the shipped programs make for themselves gets its mode whatever the umask: the mode a
// creation asks for is only what the umask leaves of it (0644 under umask 077 is a file others
// cannot read; a folder made by create_directories is 0777 under umask 000, every account's, and its
// maker then refuses what it keeps there). Creations go through open_with_mode (files) or
// create_folder(s)_with_mode (folders), or give the exact mode on the new object before anything is
// put in it; each place listed says which.
bool in_a_shipped_program(const fs::path& relative) {
  if (!quelby::testing::is_shipped_product_source(relative)) return false;
  const std::string text = relative.generic_string();
  return text.find("/test_service/") == std::string::npos && text.find("/test_helper/") == std::string::npos &&
         text.find("/tools/") == std::string::npos;
}

bool makes_a_file_system_object(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos || code[first] == '#') return false;
  if (code.find("open_with_mode(") != std::string::npos || code.find("create_folder_with_mode(") != std::string::npos ||
      code.find("create_folders_with_mode(") != std::string::npos)
    return false;
  for (const char* call : {"mkdir(", "mkdirat(", "mkfifo(", "mknod(", "create_directories(", "create_directory(",
                           "fopen(", "::bind(", "::creat("})
    if (code.find(call) != std::string::npos) return true;
  return code.find("O_CREAT") != std::string::npos || quelby::testing::has_word(code, "ofstream");
}

const quelby::testing::AllowedPlaces exact_creations = {
    {{"platform/files.cpp", "if ((flags & O_CREAT) == 0) return open_retrying(path.c_str(), flags);"},
     "open_with_mode itself: creates nothing"},
    {{"platform/files.cpp", "open_retrying(path.c_str(), flags & ~O_CREAT);"},
     "open_with_mode itself: opens the file that was there, creating nothing"},
    {{"platform/files.cpp", "open_retrying(path.c_str(), base | O_CREAT | O_EXCL, private_file_mode);"},
     "create_private_file: given exactly 0600 (make_owner_only) on the descriptor before anything is written"},
    {{"platform/files.cpp", "if (::mkdir(path.c_str(), private_folder_mode) != 0) {"},
     "make_account_folder: given exactly its mode (make_owner_only) on the opened folder before it is handed out"},
    {{"platform/fixed_mode_folders.cpp", "if (::mkdir(folder.c_str(), mode) != 0)"},
     "create_folder_with_mode itself: the folder just made is given its mode exactly"},
    {{"sorvaned/internal/securefile.cpp", "if (::mkdir(fresh.c_str(), 0700) != 0)"},
     "sorvaned's state folder: made under a name of its own, given its protected access list (and with it its "
     "mode) before it is renamed in or anything is put in it"},
    {{"platform/pipe.cpp", "if (create && ::mkdirat(folder, sweep_folder_name, sweep_folder_mode) == 0"},
     "the sweep folder in an account's pipe folder: checked and given its mode exactly (fchmod) on the opened "
     "folder before anything is moved into it"},
    {{"platform/pipe.cpp", "return ::bind(state->listener.get(), address, length);"},
     "a pipe's socket in the account's own pipe folder: given its mode (chmod) before it listens, so nobody "
     "connects under the umask's mode"},
    {{"platform/service_manager.cpp", "return ::bind(listener_.get(), address, length);"},
     "a service host's control socket: made 0600 (chmod) before it listens"},
    {{"sorvaned/internal/dataplane.cpp", "bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&"},
     "an internet socket: no file is made"},
    {{"sorvaned/internal/dataplane.cpp", "bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0"},
     "an internet socket: no file is made"},
    {{"platform/scheduled_tasks.cpp", "FileHandle output(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND"},
     "left: a task's output log, 0600 (the umask can only take the owner's own bits away); another change "
     "owns the task starts"},
    {{"platform/scheduled_tasks.cpp", "if (::mkfifo(path.c_str(), 0600) != 0) return std::unexpected(last_os_error());"},
     "left: a running task's end channel, 0600 (the umask can only take the owner's own bits away); another "
     "change owns the task starts"},
    {{"publisher/agent_feedback.cpp", "int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));"},
     "the feedback socket, in a folder of the user's made 0700 (create_folders_with_mode): made 0600 (chmod) "
     "before it is used, and nobody else reaches into the folder meanwhile"},
    {{"it-helper/state.cpp", "::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);"},
     "the helper's state written through its folder's descriptor: 0600, which the umask can only narrow "
     "to the owner's own bits, never open to others"},
    {{"it-helper/state.cpp", "::openat(dir->get(), \"it-helper.log\", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);"},
     "the helper's log through its folder's descriptor: 0600, which the umask can only narrow to the "
     "owner's own bits"},
    {{"host/update/update_files.cpp", "O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);"},
     "made only in a folder whose inheritable list hands its entries down: the list, not the umask, then "
     "decides the file's access (elsewhere create_private_file makes it 0600 exactly)"},
    {{"host/shell/single_instance.cpp", "err = bind ? (::bind(fd, address, length) == 0 ? 0 : errno)"},
     "the single-instance socket, bound under umask 077 in a folder closed to others (0700, checked): "
     "srwx------ exactly"},
    {{"host/shell/test_page.hpp", "std::filesystem::create_directories(folder);"},
     "test support of the windowed tests, never shipped"},
    {{"host/service/macos_host_service.cpp", "const bool refused = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0"},
     "an internet socket: no file is made"},
    {{"host/clients/sign_in.cpp", "if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0"},
     "an internet socket: no file is made"},
};

TEST(OpenFileModes, TheReadingTellsACreationTheUmaskDecidesFromAFixedOne) {
  EXPECT_TRUE(makes_a_file_system_object("  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);"));
  EXPECT_TRUE(makes_a_file_system_object("  fs::create_directories(parent, ec);"));
  EXPECT_TRUE(makes_a_file_system_object("  if (::mkdir(path.c_str(), 0700) == 0) {"));
  EXPECT_TRUE(makes_a_file_system_object("  std::ofstream out(path);"));
  EXPECT_FALSE(makes_a_file_system_object("  int fd = open_with_mode(p, O_WRONLY | O_CREAT | O_EXCL, 0600);"));
  EXPECT_FALSE(makes_a_file_system_object("  if (auto ec = create_folders_with_mode(dir, 0755)) return ec;"));
  EXPECT_FALSE(makes_a_file_system_object("  // mkdir( honours the umask"));
}

TEST(OpenFileModes, EveryCreationOfTheShippedProgramsGivesItsModeWhateverTheUmask) {
  const auto reading = quelby::testing::read_sources(fs::path(QUELBY_TREE), in_a_shipped_program, exact_creations,
                                                     quelby::testing::lines_taken_by(makes_a_file_system_object),
                                                     quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 300u);
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty())
      << "the umask decides the mode of what is made here (use open_with_mode or create_folder(s)_with_mode, "
         "or give the exact mode on the new object before anything is put in it and list the place):\n"
      << listing.str();
  for (const auto& [place, why] : exact_creations)
    EXPECT_TRUE(reading.allowed_hits.count(place)) << place.first << " (" << why << ") needs no entry";
}

}  // namespace
