// What the guards over the tree read of a source line: its code, without a trailing comment (a
// comment may name what the code never does).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelby::testing {

// The line without a trailing "//" comment; a "//" inside a text is the text's.
inline std::string code_of(const std::string& line) {
  bool in_text = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && in_text) {
      ++i;
      continue;
    }
    if (line[i] == '"') in_text = !in_text;
    if (!in_text && line.compare(i, 2, "//") == 0) return line.substr(0, i);
  }
  return line;
}

// A line's code without the blanks and tabs around it, as a guard names the place it found.
inline std::string trimmed(const std::string& code) {
  const auto first = code.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return code.substr(first, code.find_last_not_of(" \t") - first + 1);
}

// The code of a line without its comment and with the texts in it emptied (their quotes kept): a
// text may name a call the code never makes.
inline std::string code_outside_texts(const std::string& line) {
  const std::string code = code_of(line);
  std::string out;
  bool in_text = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (in_text && code[i] == '\\') {
      ++i;
      continue;
    }
    // A quote written as a character ('"') opens no text.
    if (code[i] == '"' && (in_text || i == 0 || code[i - 1] != '\'')) {
      in_text = !in_text;
      out += '"';
      continue;
    }
    if (!in_text) out += code[i];
  }
  return out;
}

// The code (outside texts and comments) of the statement that starts on line `at` (from 0): that
// line's, with the lines after it joined on (their breaks made blanks) while a parenthesis it opened
// is still open, at most `most` lines in all. A call whose arguments go on over several lines is
// read whole; one that starts on a later line is that line's. `line_end` is where line `at`'s own
// code ends in the text, so that a reader takes only the calls that start there.
struct JoinedStatement {
  std::string code;
  std::size_t line_end = 0;
};
inline JoinedStatement statement_from(const std::vector<std::string>& lines, std::size_t at, std::size_t most = 8) {
  JoinedStatement out;
  out.code = code_outside_texts(lines[at]);
  out.line_end = out.code.size();
  auto open_parentheses = [](const std::string& code) {
    int depth = 0;
    for (char c : code) depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    return depth;
  };
  int depth = open_parentheses(out.code);
  for (std::size_t next = at + 1; depth > 0 && next < lines.size() && next < at + most; ++next) {
    const std::string more = code_outside_texts(lines[next]);
    out.code += " " + more;
    depth += open_parentheses(more);
  }
  return out;
}

// The end (exclusive) of the braced body that opens on line `at` or after it: the line after the
// one whose "}" closes the first "{" (texts and comments left out), or the end of the lines.
inline std::size_t end_of_braces(const std::vector<std::string>& lines, std::size_t at) {
  int depth = 0;
  bool opened = false;
  for (std::size_t n = at; n < lines.size(); ++n) {
    for (const char c : code_outside_texts(lines[n])) {
      if (c == '{') {
        ++depth;
        opened = true;
      } else if (c == '}') {
        --depth;
      }
    }
    if (opened && depth <= 0) return n + 1;
  }
  return lines.size();
}

// A regular expression tried only on a text that holds one of the words every text it matches
// holds: a guard reads every line of the tree, and std::regex on each is minutes under the
// sanitizers where a search for a word is a blink. The words are the expression's own literal
// parts, so a text without any of them could never have matched.
struct WordedPattern {
  std::regex pattern;
  std::vector<std::string> words;

  bool may_match(const std::string& text) const {
    for (const std::string& word : words)
      if (text.find(word) != std::string::npos) return true;
    return false;
  }
  bool in(const std::string& text) const { return may_match(text) && std::regex_search(text, pattern); }
  bool in(const std::string& text, std::smatch& match) const {
    return may_match(text) && std::regex_search(text, match, pattern);
  }
  bool whole(const std::string& text) const { return may_match(text) && std::regex_match(text, pattern); }
  bool whole(const std::string& text, std::smatch& match) const {
    return may_match(text) && std::regex_match(text, match, pattern);
  }
};

// A wanted() of for_each_source: the C++ sources and headers of the tree (none under a build, the
// repository's own folder or installed packages) but the reading guard's own file, whose samples
// show the forms it finds.
inline std::function<bool(const std::filesystem::path&)> cpp_sources_but(std::filesystem::path own) {
  return [own = std::move(own)](const std::filesystem::path& relative) {
    if (relative == own) return false;
    for (const auto& part : relative)
      if (part == "build" || part == ".git" || part == "node_modules") return false;
    const auto extension = relative.extension();
    return extension == ".cpp" || extension == ".hpp" || extension == ".h";
  };
}

// Every file below `root` whose path relative to it `wanted` takes, as its lines; the build tree,
// node_modules and hidden folders are passed over. Returns the number of files read.
inline std::size_t for_each_source(
    const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& wanted,
    const std::function<void(const std::filesystem::path& relative, const std::vector<std::string>& lines)>& visit) {
  namespace fs = std::filesystem;
  std::size_t files = 0;
  for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
    const fs::path relative = entry->path().lexically_relative(root);
    const std::string name = entry->path().filename().string();
    if (entry->is_directory() && (name == "node_modules" || name == "build" || name.starts_with("."))) {
      entry.disable_recursion_pending();
      continue;
    }
    if (!entry->is_regular_file() || !wanted(relative)) continue;
    ++files;
    std::ifstream in(entry->path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    visit(relative, lines);
  }
  return files;
}

// The arguments of the call whose opening parenthesis is at `open`, split at its own commas (not
// those of a nested call, lambda or list), as far as the text goes.
inline std::vector<std::string> call_arguments(std::string_view code, std::size_t open) {
  std::vector<std::string> arguments(1);
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '(' || c == '{' || c == '[') {
      if (depth++ == 0) continue;
    } else if (c == ')' || c == '}' || c == ']') {
      if (--depth == 0) break;
    } else if (c == ',' && depth == 1) {
      arguments.emplace_back();
      continue;
    }
    arguments.back() += c;
  }
  return arguments;
}

// A top-level function of a source: its name and its code (trailing comments cut).
struct SourceFunction {
  std::string name;
  std::string code;
};

// The top-level functions of a source, as the tree writes them: a definition starts at the first
// column and ends at the first "}" there.
inline std::vector<SourceFunction> top_level_functions(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<SourceFunction> functions;
  std::optional<SourceFunction> current;
  for (std::string line; std::getline(in, line);) {
    const std::string code = code_of(line);
    if (current) {
      current->code += code + "\n";
      if (line.starts_with("}")) {
        functions.push_back(std::move(*current));
        current.reset();
      }
      continue;
    }
    if (code.empty() || code[0] == ' ' || code[0] == '#' || code[0] == '}' || code.starts_with("namespace") ||
        code.starts_with("using") || code.starts_with("//"))
      continue;
    const auto paren = code.find('(');
    if (paren == std::string::npos || code.ends_with(";")) continue;
    std::size_t start = code.find_last_of(" *&:", paren == 0 ? 0 : paren - 1);
    start = start == std::string::npos ? 0 : start + 1;
    current = SourceFunction{code.substr(start, paren - start), code + "\n"};
    if (code.ends_with("}")) {
      functions.push_back(std::move(*current));
      current.reset();
    }
  }
  return functions;
}

// The classes and structs of a source whose bodies start at the first column, each by its name and
// code: their member functions, written inside the body, are no top-level functions.
inline std::vector<SourceFunction> class_bodies(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<SourceFunction> bodies;
  std::optional<SourceFunction> current;
  for (std::string line; std::getline(in, line);) {
    const std::string code = quelby::testing::code_of(line);
    if (current) {
      current->code += code + "\n";
      if (line.starts_with("};")) {
        bodies.push_back(std::move(*current));
        current.reset();
      }
      continue;
    }
    for (const std::string kind : {"class ", "struct "}) {
      if (!code.starts_with(kind) || code.ends_with(";")) continue;
      const std::string rest = code.substr(kind.size());
      current = SourceFunction{rest.substr(0, rest.find_first_of(" :{")), code + "\n"};
    }
  }
  return bodies;
}

// Every shipped C++ source below the named top folders of `tree` (no test, test support, fuzz
// driver, end-to-end test or test client), by its path relative to the tree and its path.
inline void for_each_shipped_source(
    const std::filesystem::path& tree, std::initializer_list<const char*> folders,
    const std::function<void(const std::string& relative, const std::filesystem::path& file)>& visit) {
  namespace fs = std::filesystem;
  for (const char* folder : folders) {
    if (!fs::is_directory(tree / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(tree / folder)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || !name.ends_with(".cpp") || name.ends_with("_test.cpp") ||
          name.ends_with("_for_tests.cpp"))
        continue;
      const std::string relative = fs::relative(entry.path(), tree).generic_string();
      bool apart = false;
      for (const char* part : {"/fuzz/", "end_to_end/", "/testing/", "/test_client/"}) {
        apart = apart || relative.find(part) != std::string::npos;
      }
      if (!apart) visit(relative, entry.path());
    }
  }
}

// The shipped sources below `folders` with a line whose code `takes` takes, and how many sources
// were read.
struct FilesFound {
  std::set<std::string> found;
  std::size_t read = 0;
};
inline FilesFound shipped_files_that(const std::filesystem::path& tree, std::initializer_list<const char*> folders,
                                     const std::function<bool(const std::string& code)>& takes) {
  FilesFound out;
  for_each_shipped_source(tree, folders, [&](const std::string& relative, const std::filesystem::path& file) {
    ++out.read;
    std::ifstream in(file);
    bool found = false;
    for (std::string line; !found && std::getline(in, line);) found = takes(code_of(line));
    if (found) out.found.insert(relative);
  });
  return out;
}

// A guard's own list of the places of its kind ("<file>:<function>", a file, a test), each with why
// it may be one, held against the places its reading of the tree found: a place found and not
// listed fails, with `unlisted` after its name (what it does, and what to do instead), and so does a
// place listed and no longer found, with its why and `unused` after it (an entry nothing needs any
// more goes too). Every such place is named in the one failure. Where a listed place need only still
// be of a wider kind than those that must be listed (a function that reaches a port at all, of those
// that reach one unchecked, as the check itself does), `still` holds that wider kind.
template <typename Key, typename Why>
::testing::AssertionResult found_as_listed(const std::set<Key>& found, const std::map<Key, Why>& listed,
                                           std::string_view unlisted, std::string_view unused,
                                           const std::set<Key>& still) {
  auto name_of = [](const Key& key) {
    if constexpr (std::is_convertible_v<const Key&, std::string_view>) {
      return std::string(key);
    } else {
      return ::testing::PrintToString(key);
    }
  };
  std::string failures;
  for (const Key& key : found)
    if (!listed.contains(key)) failures += "\n  " + name_of(key) + std::string(unlisted);
  for (const auto& [key, why] : listed) {
    if (still.contains(key)) continue;
    failures += "\n  " + name_of(key);
    if constexpr (std::is_convertible_v<const Why&, std::string_view>) failures += " (" + std::string(why) + ")";
    failures += std::string(unused);
  }
  if (failures.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the places found differ from the guard's list:" << failures;
}
template <typename Key, typename Why>
::testing::AssertionResult found_as_listed(const std::set<Key>& found, const std::map<Key, Why>& listed,
                                           std::string_view unlisted, std::string_view unused) {
  return found_as_listed(found, listed, unlisted, unused, found);
}

// The top folders of the tree that hold the shipped programs and libraries.
inline const std::initializer_list<const char*> shipped_folders = {
    "host", "platform", "it-helper", "sorvaned", "publisher", "panestream-helper", "consent-prompt"};

// The functions ("<file>:<name>") of the shipped sources below `folders` whose code `flagged`
// takes, and of those the ones whose code calls none of `checks`. `functions` reads a source's
// functions as name and code.
struct FlaggedFunctions {
  std::set<std::string> found;
  std::set<std::string> unchecked;

  // Those found whose code calls one of the checks.
  std::set<std::string> checked() const {
    std::set<std::string> out;
    for (const auto& key : found)
      if (!unchecked.contains(key)) out.insert(key);
    return out;
  }
};
template <typename ReadFunctions>
FlaggedFunctions flagged_functions(const std::filesystem::path& tree, std::initializer_list<const char*> folders,
                                   ReadFunctions functions, const std::function<bool(const std::string&)>& flagged,
                                   const std::vector<std::string>& checks) {
  FlaggedFunctions out;
  for_each_shipped_source(tree, folders, [&](const std::string& relative, const std::filesystem::path& file) {
    for (const auto& function : functions(file)) {
      if (!flagged(function.code)) continue;
      const std::string key = relative + ":" + function.name;
      out.found.insert(key);
      bool checked = false;
      for (const auto& check : checks) checked = checked || function.code.find(check) != std::string::npos;
      if (!checked) out.unchecked.insert(key);
    }
  });
  return out;
}

// The functions `flagged` found are those `listed` (see found_as_listed), and each of them calls one of
// its checks but those `may_skip_checks` names; one that does not fails with `unchecked` after it.
inline void expect_flagged_as_listed(const FlaggedFunctions& flagged, const std::map<std::string, std::string>& listed,
                                     std::string_view unlisted, std::string_view unused, std::string_view unchecked,
                                     const std::set<std::string>& may_skip_checks = {}) {
  EXPECT_TRUE(found_as_listed(flagged.found, listed, unlisted, unused));
  for (const std::string& place : flagged.unchecked)
    EXPECT_TRUE(may_skip_checks.contains(place)) << place << unchecked;
}

// The functions ("<file>:<name>") of every shipped source whose code `flagged` takes.
inline std::set<std::string> shipped_functions_that(const std::filesystem::path& tree,
                                                    const std::function<bool(const std::string&)>& flagged) {
  return flagged_functions(tree, shipped_folders, top_level_functions, flagged, {}).found;
}

// The member functions defined inside the classes of a source, which the reader of top-level
// functions passes over, as the tree writes them: a definition at two spaces whose body ends at the
// first "  }" line; each named "<class>::<member>".
inline std::vector<SourceFunction> member_functions(const std::filesystem::path& file) {
  std::vector<SourceFunction> members;
  for (const auto& body : class_bodies(file)) {
    std::optional<SourceFunction> current;
    std::istringstream lines(body.code);
    for (std::string code; std::getline(lines, code);) {
      if (current) {
        current->code += code + "\n";
        if (code.starts_with("  }")) {
          members.push_back(std::move(*current));
          current.reset();
        }
        continue;
      }
      // A member written on one line ("  bool there() const { ... }") is whole at once.
      const bool one_line = code.ends_with("}") && code.find('{') != std::string::npos;
      if (!code.starts_with("  ") || code.starts_with("   ") || !(code.ends_with("{") || one_line)) continue;
      const auto paren = code.find('(');
      if (paren == std::string::npos || (one_line && paren > code.find('{'))) continue;
      std::size_t start = code.find_last_of(" *&:", paren == 0 ? 0 : paren - 1);
      start = start == std::string::npos ? 0 : start + 1;
      current = SourceFunction{body.name + "::" + code.substr(start, paren - start), code + "\n"};
      if (one_line) {
        members.push_back(std::move(*current));
        current.reset();
      }
    }
  }
  return members;
}

// The functions ("<file>:<name>") of every shipped source, top-level and members of classes, whose
// code `flagged` takes.
inline std::set<std::string> shipped_functions_and_members_that(const std::filesystem::path& tree,
                                                                const std::function<bool(const std::string&)>& flagged) {
  auto found = shipped_functions_that(tree, flagged);
  for_each_shipped_source(tree, shipped_folders, [&](const std::string& relative, const std::filesystem::path& file) {
    for (const auto& member : member_functions(file))
      if (flagged(member.code)) found.insert(relative + ":" + member.name);
  });
  return found;
}

// The functions `listed` names ("<file>:<name>") whose code in the shipped sources no longer holds
// the text `text_of` gives for its entry (what the guard holds each to still do), each with that
// text: every function of that name in the file holds it, and a listed function no longer there is
// among those without.
template <typename Why, typename TextOf>
std::map<std::string, std::string> listed_functions_without(const std::filesystem::path& tree,
                                                            const std::map<std::string, Why>& listed, TextOf text_of) {
  std::map<std::string, std::string> texts, without;
  for (const auto& [key, why] : listed) texts[key] = text_of(why);
  std::set<std::string> seen;
  for_each_shipped_source(tree, shipped_folders, [&](const std::string& relative, const std::filesystem::path& file) {
    for (const auto& function : top_level_functions(file)) {
      const std::string key = relative + ":" + function.name;
      const auto entry = texts.find(key);
      if (entry == texts.end()) continue;
      seen.insert(key);
      if (function.code.find(entry->second) == std::string::npos) without.insert(*entry);
    }
  });
  for (const auto& entry : texts)
    if (!seen.contains(entry.first)) without.insert(entry);
  return without;
}

// Whether a file of the tree (a path relative to its top) is test code: a test, test support beside
// the code, or anything under testing/; what is built or installed is not.
inline bool is_test_source(const std::filesystem::path& relative) {
  const std::string name = relative.filename().string();
  const auto extension = relative.extension();
  if (extension != ".cpp" && extension != ".hpp" && extension != ".h") return false;
  for (const auto& part : relative) {
    if (part == "node_modules" || part == "build" || part == ".git") return false;
  }
  return name.ends_with("_test.cpp") || name.find("_for_tests.") != std::string::npos ||
         *relative.begin() == "testing";
}

// The same, but for the guards' own sources, whose samples show what their readings find.
inline bool is_test_source_but_a_guard(const std::filesystem::path& relative) {
  return is_test_source(relative) && !relative.filename().string().ends_with("_guard_test.cpp");
}

// Whether a path relative to the tree lies in a folder of test programs and stand-ins (a program
// the tests start in a shipped one's stead, a client the tests drive it with).
inline bool is_in_a_test_program_folder(const std::filesystem::path& relative) {
  for (const auto& part : relative.parent_path()) {
    const std::string name = part.string();
    if (name == "testing" || name == "test_client" || name == "test_helper" || name == "test_service" ||
        name.ends_with("_stand_in"))
      return true;
  }
  return false;
}

// The test code of the tree beyond what is_test_source takes by its name: the sources of test
// programs and stand-ins, and the headers beside the code that only test code includes
// (`host/shell/test_page.hpp`), however they are named. A predicate on paths relative to the tree.
inline std::function<bool(const std::filesystem::path&)> test_code_of(const std::filesystem::path& tree) {
  namespace fs = std::filesystem;
  static const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  // Each header of the tree by the sources that include it (by its path from the tree's top).
  std::map<std::string, std::set<std::string>> includers;
  std::set<std::string> sources;
  for_each_source(
      tree,
      [](const fs::path& relative) {
        const auto extension = relative.extension();
        return extension == ".cpp" || extension == ".hpp" || extension == ".h" || extension == ".c";
      },
      [&](const fs::path& relative, const std::vector<std::string>& lines) {
        sources.insert(relative.generic_string());
        for (const auto& line : lines) {
          if (line.find("#") == std::string::npos || line.find("include") == std::string::npos) continue;
          std::smatch named;
          if (std::regex_search(line, named, include)) includers[named[1].str()].insert(relative.generic_string());
        }
      });
  std::set<std::string> test_code;
  for (const auto& source : sources)
    if (is_test_source(source) || is_in_a_test_program_folder(source)) test_code.insert(source);
  // A header only test code includes is test code; so is one only such headers include.
  for (bool grown = true; grown;) {
    grown = false;
    for (const auto& [header, by] : includers) {
      if (test_code.contains(header) || !sources.contains(header)) continue;
      bool only_tests = true;
      for (const auto& includer : by) only_tests = only_tests && test_code.contains(includer);
      if (only_tests) grown = test_code.insert(header).second || grown;
    }
  }
  return [test_code = std::move(test_code)](const fs::path& relative) {
    return test_code.contains(relative.generic_string());
  };
}

// Whether a path relative to the tree is a shipped C++ source of one of the programs or libraries
// (no test source): what the guards over the product's own code read.
inline bool is_shipped_product_source(const std::filesystem::path& relative) {
  if (relative.empty()) return false;
  const std::string top = relative.begin()->string();
  if (top != "platform" && top != "host" && top != "sorvaned" && top != "it-helper" && top != "publisher" &&
      top != "panestream-helper" && top != "consent-prompt")
    return false;
  if (relative.extension() != ".cpp" && relative.extension() != ".hpp") return false;
  return !is_test_source(relative);
}

// Whether a path relative to the tree is a source of a shipped program or library that may write
// what it is given to a person: no test program or stand-in, no fuzz driver (it prints the input it
// was given to the person running it), no tool the build runs on the project's own files.
inline bool is_shipped_program_source(const std::filesystem::path& relative) {
  if (!is_shipped_product_source(relative) || is_in_a_test_program_folder(relative)) return false;
  for (const auto& part : relative.parent_path())
    if (part == "fuzz" || part == "tools") return false;
  return true;
}

// A guard's `flag` for read_sources from a test of one line: the numbers (from 1) of the lines it takes.
inline std::function<std::vector<std::size_t>(const std::filesystem::path&, const std::vector<std::string>&)>
lines_taken_by(std::function<bool(const std::string&)> takes) {
  return [takes = std::move(takes)](const std::filesystem::path&, const std::vector<std::string>& lines) {
    std::vector<std::size_t> numbers;
    for (std::size_t n = 0; n < lines.size(); ++n)
      if (takes(lines[n])) numbers.push_back(n + 1);
    return numbers;
  };
}

// A guard's allowed places: a file of the tree and a text of the flagged line (empty: any line of
// the file), each with why it may stay.
using AllowedPlaces = std::map<std::pair<std::string, std::string>, std::string>;

struct GuardReading {
  std::vector<std::string> found;  // "file:line: text" of each flagged line no entry allows
  std::map<std::pair<std::string, std::string>, int> allowed_hits;
  std::size_t files = 0;  // test sources read
};

// Where an allowed place's text is looked for in a flagged line: anywhere in it, or in its code
// only (a trailing comment naming the text allows nothing).
enum class MatchIn { line, code };

// Hands the lines of every file under `tree` that `wanted` takes to `flag`, which answers the
// numbers (from 1) of the lines it finds; each found line is counted for the entries of `allowed`
// that name it, or else reported.
inline GuardReading read_sources(
    const std::filesystem::path& tree, const std::function<bool(const std::filesystem::path&)>& wanted,
    const AllowedPlaces& allowed,
    const std::function<std::vector<std::size_t>(const std::filesystem::path&, const std::vector<std::string>&)>& flag,
    MatchIn match_in = MatchIn::line) {
  GuardReading reading;
  reading.files = for_each_source(tree, wanted, [&](const std::filesystem::path& relative,
                                                    const std::vector<std::string>& lines) {
    for (const std::size_t number : flag(relative, lines)) {
      const std::string& line = lines[number - 1];
      const std::string matched = match_in == MatchIn::code ? code_of(line) : line;
      bool listed = false;
      for (const auto& [place, why] : allowed) {
        if (place.first == relative.generic_string() && matched.find(place.second) != std::string::npos) {
          ++reading.allowed_hits[place];
          listed = true;
        }
      }
      if (!listed) reading.found.push_back(relative.generic_string() + ":" + std::to_string(number) + ": " + line);
    }
  });
  return reading;
}

// read_sources over every test source of the tree.
inline GuardReading read_test_sources(const std::filesystem::path& tree, const AllowedPlaces& allowed,
                                      const std::function<std::vector<std::size_t>(const std::vector<std::string>&)>& flag) {
  return read_sources(tree, is_test_source, allowed,
                      [&](const std::filesystem::path&, const std::vector<std::string>& lines) { return flag(lines); });
}

// Whether a file is a shell script: named .sh, or without an extension and starting with a "#!" line
// that names a shell.
inline bool is_shell_script(const std::filesystem::path& file) {
  if (file.extension() == ".sh") return true;
  if (file.has_extension()) return false;
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  return first.starts_with("#!") && first.find("sh") != std::string::npos;
}

// Whether the text at `at` of `length` characters stands as a word of its own: no letter, digit or
// '_' right before or after it.
inline bool word_at(const std::string& code, std::size_t at, std::size_t length) {
  auto part_of_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  return (at == 0 || !part_of_word(code[at - 1])) && (at + length >= code.size() || !part_of_word(code[at + length]));
}

// Whether the code holds `word` as a word of its own.
inline bool has_word(const std::string& code, const std::string& word) {
  for (std::size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + 1)) {
    if (word_at(code, at, word.size())) return true;
  }
  return false;
}

// Whether the code makes a child process that goes on from the fork: a call of fork, _Fork or vfork,
// or the system call itself.
inline bool forks_a_child(const std::string& code) {
  for (const std::string call : {"fork", "_Fork", "vfork"}) {
    for (auto at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      if (!word_at(code, at, call.size())) continue;
      const auto next = code.find_first_not_of(' ', at + call.size());
      if (next != std::string::npos && code[next] == '(') return true;
    }
  }
  for (const std::string number : {"SYS_fork", "SYS_vfork", "SYS_clone", "SYS_clone3"})
    if (has_word(code, number)) return true;
  return false;
}

// The lines of a text, as a guard's reading gets a file's (a sample of its own test, say).
inline std::vector<std::string> lines_of_text(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A sample of a guard's own test: a piece of code and the numbers (from 1) of its lines the reading
// must take.
struct LinesSample {
  const char* name;
  const char* text;
  std::vector<std::size_t> found;
};

// A guard's reading tried on its own samples: each sample's lines, read by `reading`, give the
// numbers the sample names (a failure says which sample).
template <typename Reading>
void expect_samples_read(const Reading& reading, std::initializer_list<LinesSample> samples) {
  for (const LinesSample& sample : samples)
    EXPECT_EQ(reading(lines_of_text(sample.text)), sample.found) << sample.name;
}

}  // namespace quelby::testing
