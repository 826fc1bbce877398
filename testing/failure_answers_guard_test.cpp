// A filesystem read handed an error code answers a made-up value when it fails: -1 as a file's size,
// its count of names or a disk's free space, the earliest time as its stamp. A test that walked the
// state folder of a run and kept the largest size it met took the -1 of a file renamed away between
// the listing and the read for a file of 16 EiB, and failed on a loaded machine as if the run had
// flooded the folder. So every such read, in the shipped code and the tests alike, is the whole
// right side of a declaration or an assignment, and its error code is looked at in the lines right
// after it, before the value can be taken; a read inside a larger expression is flagged.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The names the file gives its error codes.
std::set<std::string> error_code_names(const std::vector<std::string>& lines) {
  static const std::regex declared(R"(\berror_code\s+(\w+)\s*[;{=(])");
  std::set<std::string> names;
  for (const auto& line : lines) {
    if (line.find("error_code") == std::string::npos) continue;
    const std::string code = quelby::testing::code_outside_texts(line);
    for (std::sregex_iterator it(code.begin(), code.end(), declared), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}

// Whether `code` looks at the error code `name` (tests it, or says it).
bool looks_at(const std::string& code, const std::string& name) {
  const std::regex look("!\\s*" + name + "\\b|\\(\\s*" + name + "\\s*[)?&|]|\\b" + name + "\\s*(\\?|&&|\\|\\||[!=]=)|(&&|\\|\\|)\\s*" +
                        name + "\\b|\\b" + name + "\\.(value|message)\\s*\\(|return\\s+" + name + "\\b");
  return code.find(name) != std::string::npos && std::regex_search(code, look);
}

// The numbers (from 1) of the lines, code only, where such a read's made-up value may be taken.
std::vector<std::size_t> reads_whose_failure_may_be_taken(const std::vector<std::string>& lines) {
  // Free functions of the library named as its own; the members of a directory entry.
  static const std::regex read(
      R"((?:(?:\bfs|\bstd::filesystem|\bfilesystem)::(file_size|hard_link_count|last_write_time|space)|(?:\.|->)(file_size|hard_link_count|last_write_time))\s*\()");
  static const std::regex whole_right_side(R"(^\s*(?:(?:const\s+)?(?:auto|[\w:]+)\s+)?\w+\s*=\s*$)");
  std::vector<std::size_t> found;
  std::set<std::string> error_codes;
  bool names_read = false;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    if (line.find("file_size") == std::string::npos && line.find("hard_link_count") == std::string::npos &&
        line.find("last_write_time") == std::string::npos && line.find("space") == std::string::npos)
      continue;
    const auto statement = quelby::testing::statement_from(lines, n);
    const std::string& code = statement.code;
    for (std::sregex_iterator it(code.begin(), code.end(), read), end; it != end; ++it) {
      const auto at = static_cast<std::size_t>(it->position());
      if (at >= statement.line_end) break;
      const bool member = (*it)[2].matched;
      const std::size_t open = at + static_cast<std::size_t>(it->length()) - 1;
      auto arguments = quelby::testing::call_arguments(code, open);
      for (auto& argument : arguments) argument = std::regex_replace(argument, std::regex(R"(^\s+|\s+$)"), "");
      if (arguments.size() == 1 && arguments[0].empty()) arguments.clear();
      if (arguments.size() != (member ? 1u : 2u)) continue;
      if (!names_read) {
        error_codes = error_code_names(lines);
        names_read = true;
      }
      const std::string& name = arguments.back();
      if (!error_codes.contains(name)) continue;  // the setter of a time, or a read that throws
      // Where the call's own parentheses close.
      std::size_t close = open;
      for (int depth = 0; close < code.size(); ++close) {
        if (code[close] == '(') ++depth;
        if (code[close] == ')' && --depth == 0) break;
      }
      // A member's call starts at its entry: what stands before the entry's name.
      std::string before = code.substr(0, at);
      if (member) before = std::regex_replace(before, std::regex(R"([\w()*]+$)"), "");
      const std::string after = close < code.size() ? code.substr(close + 1) : "";
      const auto semicolon = after.find_first_not_of(" \t");
      const bool alone = std::regex_match(before, whole_right_side) && semicolon != std::string::npos &&
                         after[semicolon] == ';';
      std::string next = alone ? after.substr(semicolon + 1) : "";
      for (std::size_t more = n + 1; alone && more < lines.size() && more <= n + 3; ++more)
        next += " " + quelby::testing::code_outside_texts(lines[more]);
      if (!alone || !looks_at(next, name)) {
        found.push_back(n + 1);
        break;
      }
    }
  }
  return found;
}

TEST(FailureAnswers, TheReadingFindsEveryReadWhoseMadeUpValueMayBeTaken) {
  quelby::testing::expect_samples_read(reads_whose_failure_may_be_taken, {
      {"a size kept before its error is looked at",
       "std::error_code size_ec;\n"
       "if (it->is_regular_file(size_ec)) largest = std::max(largest, it->file_size(size_ec));\n",
       {2}},
      {"a size compared in a wait",
       "std::error_code ec;\n"
       "return fs::exists(partial, ec) && fs::file_size(partial, ec) >= 16384;\n",
       {2}},
      {"a stamp returned", "std::error_code ec;\nreturn fs::last_write_time(p, ec);\n", {2}},
      {"a free space never looked at", "std::error_code ec;\nauto info = fs::space(p, ec);\nuse(info.available);\n", {2}},
      {"an error code handed on, not looked at",
       "std::error_code ec;\nconst auto size = std::filesystem::file_size(p, ec);\nfs::remove(p, ec);\n", {2}},
      {"a size then its error", "std::error_code ec;\nauto size = fs::file_size(p, ec);\nif (ec) return 0;\n", {}},
      {"the error with the size", "std::error_code missing;\nconst auto size = fs::file_size(p, missing);\nreturn !missing && size > 4;\n", {}},
      {"a member's stamp", "std::error_code ec;\nauto written = entry.last_write_time(ec);\nif (ec || old(written)) continue;\n", {}},
      {"a choice on the error", "std::error_code ec;\nauto size = fs::file_size(p, ec);\nreturn ec ? 0 : size;\n", {}},
      {"a read split over lines",
       "std::error_code ec;\nauto size = fs::file_size(\n    folder / name, ec);\nif (!ec) total += size;\n", {}},
      {"a time set", "std::error_code ec;\nfs::last_write_time(p, then);\n", {}},
      {"a read that throws", "auto size = fs::file_size(p);\n", {}},
      {"a function of the project's own", "std::error_code ec;\nreturn free_space(p, ec) > 5;\n", {}},
  });
}

TEST(FailureAnswers, EveryFilesystemReadLooksAtItsErrorBeforeItsValue) {
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE,
      [](const fs::path& relative) {
        const auto extension = relative.extension();
        return (extension == ".cpp" || extension == ".hpp") && !relative.filename().string().ends_with("_guard_test.cpp");
      },
      {}, [](const fs::path&, const std::vector<std::string>& lines) { return reads_whose_failure_may_be_taken(lines); },
      500,
      "a filesystem read handed an error code answers -1 or the earliest time when it fails: make the read the whole "
      "right side of a declaration and look at its error code in the lines after it, before the value is used",
      quelby::testing::MatchIn::code);
}

}  // namespace
