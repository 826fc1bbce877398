// Every file the host and its programs read back later goes through the atomic writer (or, for a
// log, an append): this test reads the project's own sources and fails when one of them opens a
// file for writing another way (a stream, fopen for writing or appending, an open that truncates)
// or makes its own atomic writer (a temporary renamed into place), unless it is on the short lists
// below.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::call_arguments;

namespace fs = std::filesystem;

// The folders of the shipped code: the host's libraries, the platform layer and the programs.
const std::vector<std::string> scanned_folders = {"host",           "platform",  "sorvaned",         "it-helper",
                                                  "consent-prompt", "publisher", "panestream-helper"};

// The only places that may open a file for writing without the atomic writer, each with why.
const std::map<std::string, std::string> allowed = {
    // Not shipped: a build tool and programs that only tests start.
    {"host/manifest/tools/asset_pack.cpp", "build tool: writes the embedded asset pack at build time"},
    {"platform/test_service/test_service_main.cpp", "stand-in service that only tests start; records its runs"},
    {"publisher/test_helper/fake_helper.cpp", "stand-in helper that only tests start; records what it saw"},
};

// The only places that write a file through a temporary of their own and rename it into place,
// each with why the one writer (platform::write_file_atomic) does not do there.
const std::map<std::string, std::string> allowed_renames = {
    {"platform/files.cpp", "the one writer itself"},
    {"host/foundation/signal_records.cpp",
     "signals and panic files: the \"<name>.json.tmp-<writer>\" temporary, private from its first byte, whose "
     "gone writers' leftovers the platform's sweep removes"},
    {"host/records/private_files.cpp", "a staged private file that a caller commits after a check of its own"},
    {"sorvaned/internal/securefile.cpp", "sorvaned's files get their protected access list before their first byte"},
    {"sorvaned/internal/node_store.cpp", "a set of files written through sorvaned's writer, moved into place as one"},
    {"sorvaned/internal/dataplane.cpp", "the engine's file, written through sorvaned's writer and checked first"},
    {"host/packs/runtime_pack.cpp", "a checked download becomes the finished archive; not a state file"},
    {"platform/registry.cpp", "a hive's new lock file exchanged with the old one; it holds no content"},
    // A key made once: linked into place so that the first maker wins, where a rename would replace.
    {"platform/data_protection.cpp", "the data protection keys"},
    {"publisher/screen_e2ee.cpp", "the publisher's screen identity"},
    // Writers with a temporary name or failure texts of their own: each writes the whole file,
    // flushes it, renames it into place and flushes the folder, as the one writer does, and has a
    // fault test that walks its steps.
    {"host/service/host_config.cpp",
     "the per-user host configuration: private from its first byte, each step's failure told by its own text "
     "(stage, write, sync, commit)"},
    {"host/computers/linux_image_records.cpp",
     "the Ubuntu install record: a hidden temporary with a random name in the template folder, save and commit "
     "failures told apart"},
    {"host/update/update_files.cpp",
     "the update files: the fixed \"<name>.tmp-<pid>\" temporary, deleted first when a killed writer left it, and "
     "the access list the folder hands down (the owner reads its result)"},
    {"host/update/update_schedule.cpp",
     "the owner's update request: written by the owner's own process under a random hidden temporary in the folder "
     "the service reads; a refused create is told as the schedule's own text"},
    {"it-helper/state.cpp",
     "the helper's state: written by descriptor inside the folder it holds open, so a folder moved under it is never "
     "written through a path"},
};

bool shipped_source(const fs::path& path) {
  const std::string name = path.filename().string();
  if (path.extension() != ".cpp" && path.extension() != ".hpp" && path.extension() != ".h") return false;
  if (name.ends_with("_test.cpp") || name.find("_for_tests.") != std::string::npos) return false;
  for (const auto& part : path) {
    if (part == "fuzz" || part == "node_modules" || part == "build") return false;
  }
  return true;
}

using quelby::testing::code_of;

bool word_at(const std::string& code, std::size_t at, std::size_t length) {
  auto part_of_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  return (at == 0 || !part_of_word(code[at - 1])) && (at + length >= code.size() || !part_of_word(code[at + length]));
}

bool has_word(const std::string& code, const std::string& word) {
  for (std::size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + 1)) {
    if (word_at(code, at, word.size())) return true;
  }
  return false;
}

// An fopen/fdopen whose mode (the last text on the line) writes, appends or updates.
bool writing_fopen(const std::string& code) {
  for (const char* call : {"fopen", "fdopen"}) {
    for (std::size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      if (!word_at(code, at, std::string(call).size())) continue;
      const std::size_t close = code.rfind('"');
      const std::size_t open = close == std::string::npos || close == 0 ? std::string::npos : code.rfind('"', close - 1);
      if (open == std::string::npos || open < at) return true;  // a mode that is not a plain text: judge it writing
      const std::string mode = code.substr(open + 1, close - open - 1);
      if (mode.find_first_of("wa+") != std::string::npos) return true;
    }
  }
  return false;
}

// A rename (rename, renameat, renameat2, in any namespace) or a link whose source names a
// temporary: a hand-made atomic writer. A rename aside (a removal, a log turned over) names no
// temporary.
bool renames_a_temporary(const std::string& code) {
  for (const char* call : {"renameat2", "renameat", "rename", "linkat", "link"}) {
    const std::string name(call);
    for (std::size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
      if (!word_at(code, at, name.size())) continue;
      const std::size_t open = code.find_first_not_of(" \t", at + name.size());
      if (open == std::string::npos || code[open] != '(') continue;
      const auto arguments = call_arguments(code, open);
      // renameat's and linkat's first argument is a folder
      const std::size_t source = name == "rename" || name == "link" ? 0 : 1;
      if (arguments.size() <= source) continue;
      std::string text = arguments[source];
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      for (const char* temporary : {"temp", "tmp", "staged", "candidate", "sibling", "partial", "next"})
        if (text.find(temporary) != std::string::npos) return true;
    }
  }
  return false;
}

// What on the line opens a file for writing another way, or empty.
std::string other_writer(const std::string& line) {
  const std::string code = code_of(line);
  if (code.find_first_not_of(" \t") != std::string::npos && code[code.find_first_not_of(" \t")] == '#') return {};
  if (has_word(code, "ofstream")) return "std::ofstream";
  if (has_word(code, "fstream")) return "std::fstream";
  if (writing_fopen(code)) return "fopen for writing";
  if (has_word(code, "O_TRUNC")) return "open with O_TRUNC";
  if (has_word(code, "creat")) return "creat";
  if (renames_a_temporary(code)) return "a temporary renamed into place";
  return {};
}

bool is_rename(const std::string& what) { return what == "a temporary renamed into place"; }

fs::path source_root() { return fs::path(QUELBY_TREE); }

TEST(StateWriters, TheClassifierTellsWritersFromReaders) {
  struct Case {
    std::string line;
    bool writer;
  };
  const std::vector<Case> cases = {
      {R"(  std::ofstream out(path, std::ios::trunc);)", true},
      {R"(  std::fstream file(path);)", true},
      {R"(  std::FILE* f = std::fopen(path.c_str(), "w");)", true},
      {R"(  std::FILE* f = fopen(p, "ab");)", true},
      {R"(  std::FILE* f = ::fdopen(fd, "a");)", true},
      {R"(  std::FILE* f = fopen(p, "r+");)", true},
      {R"(  int fd = ::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0600);)", true},
      {R"(  int fd = creat(p, 0600);)", true},
      {R"(  std::ifstream in(path);)", false},
      {R"(  std::FILE* f = std::fopen(path.c_str(), "rb");)", false},
      {R"(  int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL, 0600);  // never O_TRUNC, never std::ofstream)", false},
      {R"(  text = "std::ofstream";)", true},  // judged on the code, texts included: kept strict
      {R"(#include <fstream>)", false},
      {R"(  auto created = create_private_file(p);)", false},
      {R"(  std::filesystem::rename(temporary, path, ec);)", true},
      {R"(  if (::rename(sibling.c_str(), target.c_str()) != 0) {)", true},
      {R"(  if (::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) {)", true},
      {R"(  fs::rename(dir / (name + ".tmp"), dir / name, ec);)", true},
      {R"(  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {)", true},
      {R"(  fs::rename(folder, aside, ec);)", false},  // a removal's rename aside
      {R"(  std::filesystem::rename(log_path, rotated, ec);)", false},  // a log turned over
      {R"(  if (::renameat2(AT_FDCWD, path.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE) == 0) {)", false},
      {R"(  auto moved = rename_kept_path(temporary_folder);)", false},
      {R"(  int linked = ::link(temp.c_str(), path.c_str());)", true},
      {R"(  if (::unlink(temp.c_str()) != 0) {)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!other_writer(c.line).empty(), c.writer) << c.line;
}

TEST(StateWriters, NoSourceOutsideTheWritersOpensAFileForWritingAnotherWay) {
  ASSERT_TRUE(fs::is_directory(source_root() / "host")) << source_root();
  std::vector<std::string> found;
  std::map<std::string, int> allowed_hits;
  std::map<std::string, int> allowed_rename_hits;
  std::size_t files = 0;
  for (const auto& folder : scanned_folders) {
    ASSERT_TRUE(fs::is_directory(source_root() / folder)) << folder;
    for (const auto& entry : fs::recursive_directory_iterator(source_root() / folder)) {
      if (!entry.is_regular_file() || !shipped_source(entry.path())) continue;
      ++files;
      const std::string relative = entry.path().lexically_relative(source_root()).generic_string();
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        const std::string what = other_writer(line);
        if (what.empty()) continue;
        const auto& list = is_rename(what) ? allowed_renames : allowed;
        if (list.contains(relative)) {
          ++(is_rename(what) ? allowed_rename_hits : allowed_hits)[relative];
          continue;
        }
        found.push_back(relative + ":" + std::to_string(number) + ": " + what + ": " + line);
      }
    }
  }
  EXPECT_GT(files, 100u);
  std::ostringstream listing;
  for (const auto& place : found) listing << "  " << place << "\n";
  EXPECT_TRUE(found.empty()) << "state files go through the atomic writer (platform::write_file_atomic), logs "
                                "through an append; these open a file for writing another way or write "
                                "through a temporary of their own:\n"
                             << listing.str();
  // The list stays short and true: every entry still names a place that needs it.
  for (const auto& [file, why] : allowed) EXPECT_GT(allowed_hits[file], 0) << file << " (" << why << ") needs no entry";
  for (const auto& [file, why] : allowed_renames)
    EXPECT_GT(allowed_rename_hits[file], 0) << file << " (" << why << ") needs no entry";
}

}  // namespace
