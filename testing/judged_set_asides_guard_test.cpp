// A guard over the moves of a file to a set-aside name. A store that judged a file torn (or
// unusable, or damaged) and then moves whatever its name holds by that name may move a good file
// another process, or a writer thread, saved there after the read: the good data is then taken for
// the torn one and looks lost to the owner. So a file read as torn is set aside through the one
// judged step (platform::set_torn_file_aside and its kin, which take the identity of the file that
// was read and move nothing else), and every other rename or second name to a set-aside name is
// listed here with why it cannot move a file other than the one judged (a descriptor's own file, a
// move checked and undone, a lock every writer of the name holds, a folder, a name of its own). A
// new one fails this guard until it is looked at and listed, and a listed one that is gone fails it
// too. The write that follows a set-aside is held to the same: once the name was emptied (or its torn
// file kept by a second name), a plain replace by the name lands over a good file saved there since,
// so each such write in a function that set a file aside is listed with why it replaces nothing
// saved since, or goes through the no-replace writes (platform::write_file_where_none,
// platform::replace_judged_file), which leave a file saved since to be read again.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

bool shipped(const std::filesystem::path& relative) {
  const std::string path = relative.generic_string();
  if (path.ends_with("_test.cpp") || path.starts_with("testing/") || path.starts_with("bench/")) return false;
  return path.ends_with(".cpp") || path.ends_with(".hpp");
}

// A call that moves a name or gives a file a second name, on a line that names a set-aside.
bool moves_to_an_aside_name(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  for (const char* move :
       {"rename(", "renameat(", "renameat2(", "link(", "linkat(", "create_hard_link(", "move_where_none("}) {
    for (auto at = code.find(move); at != std::string::npos; at = code.find(move, at + 1)) {
      // unlink( and readlink( are no moves.
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) continue;
      const std::string rest = code.substr(at);
      for (const char* aside : {"aside", "copy", "torn", "unusable", "untrusted", "kept", "damaged"}) {
        if (rest.find(aside) != std::string::npos) return true;
      }
    }
  }
  return false;
}

TEST(JudgedSetAsides, EveryMoveToASetAsideNameTakesOnlyTheFileJudgedOrIsListed) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"platform/files.cpp",
        "int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, taken_aside.c_str(), RENAME_NOREPLACE);"},
       "the judged set-aside itself: what the move took (to a copy, or to a hidden name of the writer's that the "
       "next set-aside keeps as a copy after a kill) is checked to be the judged file and put back when not"},
      {{"platform/files.cpp",
        "moved = ::rename(path.c_str(), taken_aside.c_str());"},
       "as above, to a new hidden name of the writer's own (nothing there to replace) on a file system without the "
       "no-replace flag (to a copy's or a replace's hidden name such a file system moves through a name of the "
       "writer's own, or by a second name first: take_judged's fallbacks)"},
      {{"platform/files.cpp", "if (move_where_none(from, numbered_copy) == 0) return numbered_copy;"},
       "a name the set-aside took and judged (or one a killed set-aside left) kept as the next copy, never over one"},
      {{"platform/files.cpp",
        "if (::rename(from.c_str(), last_copy.c_str()) != 0) return std::unexpected(set_aside_failure(last_os_error(), "
        "last_copy));"},
       "as above, over the newest tear's copy once every number is taken"},
      {{"platform/files.cpp", "if (::rename(staging.name().c_str(), last_copy.c_str()) != 0) {"},
       "the judged set-aside over the newest tear's copy: from the hidden name checked to be the judged file"},
      {{"platform/files.cpp", "if (::link(path.c_str(), copy_name.c_str()) != 0) {"},
       "the judged set-aside by a second name: the second name is checked to be the judged file and goes when not"},
      {{"platform/files.cpp", "if (::rename(copy_name.c_str(), last_copy.c_str()) != 0) {"},
       "the judged set-aside by a second name: a second name checked to be the judged file"},
      {{"platform/registry.cpp",
        "if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, copy.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};"},
       "a second name of the very descriptor that was read (/proc/self/fd), never of the name"},
      {{"platform/data_protection.cpp",
        "if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT) break;"},
       "the key is judged and set aside with the scope's folder locked, which every maker of the key holds"},
      {{"platform/pipe.cpp",
        "int moved_rc = ::renameat2(folder, name.c_str(), sweeps.get(), aside.c_str(), RENAME_NOREPLACE);"},
       "the moved name is checked to be the judged file and put back when not"},
      {{"platform/pipe.cpp",
        "if (moved_rc != 0 && errno == EINVAL) moved_rc = ::renameat(folder, name.c_str(), sweeps.get(), aside.c_str());"},
       "as above, on a file system without the no-replace flag"},
      {{"platform/pipe.cpp", "int back_rc = ::renameat2(sweeps.get(), aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE);"},
       "the put back of a name that was not the judged file"},
      {{"platform/pipe.cpp", "back_rc = ::linkat(sweeps.get(), aside.c_str(), folder, name.c_str(), 0);"},
       "as above, on a file system without the no-replace flag"},
      {{"host/update/windows_update.cpp", "fs::rename(folder, aside, ec);"},
       "a folder the installer alone writes, judged by what it is, not by bytes read from it"},
      {{"host/common/small_helpers.cpp", "if (::rename(path.c_str(), aside.c_str()) != 0) {"},
       "a removal of something kept: it goes whatever it holds, nothing was judged"},
      {{"host/service/host_paths.cpp", "std::filesystem::rename(entry, aside / entry.filename(), ec);"},
       "a folder's entries moved out of another account's reach: judged by owner, all moved"},
      {{"host/service/host_paths.cpp", "std::filesystem::rename(folder, aside, ec);"},
       "a folder another account could reach: judged by owner, moved whole"},
      {{"sorvaned/internal/node_store.cpp",
        "if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT) {"},
       "a kept answer and its CA, read good, set aside with the enrolment lock held, which every writer of them "
       "holds; the record is checked again before anything more goes (still_this_set_aside)"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, shipped, allowed, quelby::testing::lines_taken_by(moves_to_an_aside_name), 100,
      "a move to a set-aside name by the file's name may move a good file saved there after it was judged: set a "
      "file read as torn aside with platform::set_torn_file_aside (or set_torn_file_aside_by_a_second_name, "
      "set_judged_file_aside_as), passing the JudgedFile its read gave, or list it with why it takes only the "
      "file judged",
      quelby::testing::MatchIn::code);
}


// The writes that replace whatever a name holds, by its name: a plain rename over it, and the
// tree's whole-file writers (each one a temporary renamed over the name). Where a set-aside emptied
// the name (or its torn file is kept by a second name), such a write lands over a good file another
// writer saved there since.
const std::vector<std::string> replacing_writes = {
    "rename(",           "write_file_atomic(", "write_file_durable(",   "write_file_durable_with_mode(",
    "write_private_file(", "replace_update_file(", "write_json_value_atomic(", "write_config_file(",
    "write_state_file(",   "write_locked_state_file(", "write_locked_state_file_in(",
    // The registry stand-in's hive file and journal, and the IT helper's state files through its
    // system's seam.
    "write_hive_part(",    "write_file(",
};
// The calls that set a torn file aside (or read one and may).
const std::vector<std::string> set_aside_calls = {
    "set_torn_file_aside(",        "set_torn_file_aside_by_a_second_name(", "set_judged_file_aside_as(",
    "set_torn_file_aside_logged(", "read_own_file_keeping_oversize_aside(",
};

bool calls_one_of(const std::string& code, const std::set<std::string>& calls) {
  for (const std::string& call : calls) {
    for (auto at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) continue;
      return true;
    }
  }
  return false;
}

struct FunctionLines {
  std::string name;
  std::size_t first = 0, last = 0;  // indexes into the file's lines
};

// The top-level functions of a source as the tree writes them: from a line at the first column
// that opens a parameter list to the first "}" at the first column.
std::vector<FunctionLines> functions_in(const std::vector<std::string>& lines) {
  std::vector<FunctionLines> functions;
  std::optional<FunctionLines> current;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_of(lines[n]);
    if (current) {
      if (code.starts_with("}")) {
        current->last = n;
        functions.push_back(*current);
        current.reset();
      }
      continue;
    }
    if (code.empty() || std::isspace(static_cast<unsigned char>(code[0])) || code.starts_with("#") ||
        code.starts_with("namespace") || code.starts_with("}") || code.ends_with(";"))
      continue;
    const auto paren = code.find('(');
    if (paren == std::string::npos) continue;
    std::size_t start = paren;
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(code[start - 1])) || code[start - 1] == '_')) --start;
    current = FunctionLines{code.substr(start, paren - start), n, n};
  }
  return functions;
}

// In each function of a source that calls one of `firsts` (or a function of the same source that
// does), each replacing write on a line after it; a function of the source that writes whole is a
// replacing write too (one that also calls one of `firsts` is one of those, flagged inside itself).
std::vector<std::size_t> replaces_after_one_of(const std::vector<std::string>& lines,
                                               const std::vector<std::string>& firsts) {
  const auto functions = functions_in(lines);
  auto body_calls = [&](const FunctionLines& f, const std::set<std::string>& calls) {
    for (std::size_t n = f.first + 1; n <= f.last; ++n)
      if (calls_one_of(quelby::testing::code_of(lines[n]), calls)) return true;
    return false;
  };
  std::set<std::string> asides(firsts.begin(), firsts.end());
  std::set<std::string> writes(replacing_writes.begin(), replacing_writes.end());
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& f : functions) {
      if (f.name.empty()) continue;
      const std::string call = f.name + "(";
      if (!asides.contains(call) && body_calls(f, asides)) grew = asides.insert(call).second || grew;
      if (!writes.contains(call) && !asides.contains(call) && body_calls(f, writes))
        grew = writes.insert(call).second || grew;
    }
  }
  std::vector<std::size_t> numbers;
  for (const auto& f : functions) {
    bool set_aside = false;
    for (std::size_t n = f.first + 1; n <= f.last; ++n) {
      const std::string code = quelby::testing::code_of(lines[n]);
      if (set_aside && calls_one_of(code, writes) && code.find("RENAME_NOREPLACE") == std::string::npos &&
          code.find("RENAME_EXCHANGE") == std::string::npos)
        numbers.push_back(n + 1);
      if (calls_one_of(code, asides)) set_aside = true;
    }
  }
  return numbers;
}

std::vector<std::size_t> replaces_after_a_set_aside(const std::filesystem::path&, const std::vector<std::string>& lines) {
  return replaces_after_one_of(lines, set_aside_calls);
}

TEST(JudgedSetAsides, WhatAStoreWritesAfterASetAsideReplacesNoFileSavedSinceOrIsListed) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"host/update/update_files.cpp", ": replace_update_file(path, bytes);"},
       "only where the name holds no regular file (a link, a folder): nothing was read or kept aside there; over a "
       "result read, good or torn, the result goes through replace_judged_update_file"},
      {{"host/update/update_files.cpp", "const bool status = write_update_status(state_dir, result, document, log);"},
       "the status document, another file than the owner's result that was kept aside"},
      {{"host/update/update_files.cpp", "drop_status_due(state_dir, log);"},
       "the note of a status due, another file than the owner's result that was kept aside, made by this recording"},
      {{"host/update/update_files.cpp", "if (status) drop_status_due(state_dir, log);"},
       "the note of a status due, another file than the owner's result that was kept aside, made by this recording"},
      {{"host/update/update_schedule_store.cpp", "if (auto written = write_update_schedule(*folder, schedule); !written) {"},
       "the owner's new booking replaces any booking, the torn one's successor or one saved since alike, as it "
       "replaces one saved before the read: nothing another writer saved is taken for torn (a refused set-aside is "
       "read again)"},
      {{"publisher/window_fitter.cpp",
        "if (auto written = platform::write_file_durable(s_.path, foundation::write_json_text(file), true); !written) {"},
       "the fitter's own saved file, written whole from every record it holds at each save, in the fitter's lock; "
       "nothing else writes it"},
      {{"host/foundation/signals.cpp", "if (!flush_signals()) return;"},
       "the signals store's own file, written whole from the store (which merged the file when it opened), not the "
       "panic record set aside"},
      {{"host/foundation/signals.cpp", "(void)close_locked();"},
       "the signals store's own file, written whole from the store at its close"},
      {{"host/foundation/signals.cpp", "if (open && globals().closed) (void)flush_signals();"},
       "the signals store's own file, written whole from the store"},
      {{"host/foundation/signals.cpp", "write_signal_store_at_panic();"},
       "the signals store's own file at a panic, written whole from the store"},
      {{"host/foundation/app_log.cpp", "log_line(said ? *said : said.error());"},
       "the process's own log, appended to (turned over past its bound), never the file set aside"},
      {{"sorvaned/internal/node_store.cpp", "auto m = load_metadata(dir, &judged);"},
       "finishes a staged set of node files (renames of its own staged names) under the enrolment lock, which every "
       "writer of them holds"},
      {{"it-helper/trust.cpp",
        "if (auto written = write_state_file(trust_path, trust_to_json(*trust)); !written) return fail(err_fd, written.error());"},
       "the trust file over one kept by a second name, read, kept and replaced under the journal lock, which "
       "install-trust, its only writer, holds from before its read"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, shipped, allowed, replaces_after_a_set_aside, 100,
      "a write by the file's name after a torn file was set aside replaces a good file another writer saved there "
      "since: write with platform::write_file_where_none (where the set-aside emptied the name) or "
      "platform::replace_judged_file (over a torn file kept by a second name) and read the file again when one is "
      "there, or list it with why it replaces nothing saved since",
      quelby::testing::MatchIn::code);
}

// A set-aside moves a file the owner may still need; a kill or a failing disk at any of its steps
// must leave that file where the owner sees it (or where the next set-aside keeps it so). Every
// set-aside the platform offers (a function of platform/files.hpp taking the JudgedFile a read gave)
// and every write in place of a file set aside (those, and write_file_where_none) is walked by the
// kill and disk-fault tables of platform/files_test.cpp, which list them by name; a new form fails
// this guard until it is in those tables.
std::string text_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// What the first group of `pattern` matches, at each match in `text`.
std::set<std::string> first_groups(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.insert((*it)[1].str());
  return found;
}

// The text of the table of platform/files_test.cpp that `opening` opens, up to its end; empty when
// there is none.
std::string table_in_tests(const std::string& opening) {
  const std::string tests = text_of(std::filesystem::path(QUELBY_TREE) / "platform/files_test.cpp");
  const auto at = tests.find(opening);
  if (at == std::string::npos) return {};
  return tests.substr(at, tests.find("return forms;", at) - at);
}

TEST(JudgedSetAsides, EverySetAsideIsWalkedByTheKillAndDiskFaultTables) {
  const std::filesystem::path tree = QUELBY_TREE;
  const std::string header = text_of(tree / "platform/files.hpp");
  ASSERT_FALSE(header.empty());
  // A declaration "<answer> name(... const JudgedFile& ..." (over lines), not the read that fills one.
  std::set<std::string> set_asides = first_groups(header, std::regex(R"((\w+)\(([^;{)]*)const JudgedFile&)"));
  ASSERT_FALSE(set_asides.empty()) << "no set-aside found in platform/files.hpp: has this guard's reading gone stale?";
  const std::string table = table_in_tests("const std::vector<SetAsideForm>& set_aside_forms() {");
  ASSERT_FALSE(table.empty()) << "platform/files_test.cpp holds no set_aside_forms table";
  // The writes that put a new file where a torn one was set aside are walked the same way, each
  // in the sequence its callers make (the set-aside, a temporary, the write), by their own table.
  const std::string writes = table_in_tests("const std::vector<TornWriteForm>& torn_write_forms() {");
  ASSERT_FALSE(writes.empty()) << "platform/files_test.cpp holds no torn_write_forms table";
  set_asides.insert("write_file_where_none");
  // The removals of a file that was read, by theirs.
  const std::string removals_walked = table_in_tests("const std::vector<RemovalForm>& removal_forms() {");
  for (const std::string& name : set_asides) {
    const bool walked = table.find("{\"" + name) != std::string::npos ||
                        removals_walked.find("{\"" + name + "\"") != std::string::npos ||
                        writes.find("then " + name + "\"") != std::string::npos ||
                        writes.find("then " + name + " ") != std::string::npos;
    EXPECT_TRUE(walked) << name << " (platform/files.hpp) sets a judged file aside or writes in its place but is not "
                        << "walked by the kill and disk-fault tables: add it to set_aside_forms (or, for a write "
                        << "after a set-aside, to torn_write_forms, as \"..., then " << name
                        << "\") in platform/files_test.cpp";
  }
}

// Each rename flag the set-asides and the writes in place of a torn file ask for may be refused by
// a file system (a network or overlaid one, an older kernel), and each such refusal takes a fallback
// of its own (a second name, a plain move to a name of the writer's own, the judged file leaving its
// name first): a path a kill or a failing disk may cut like any other. So every flag platform/files.cpp
// asks renameat2 for is refused for the whole walk by a row of the torn_write_forms table; a new
// flag fails this guard until a row walks its fallback.
TEST(JudgedSetAsides, EveryRefusedRenameFlagsFallbackIsWalkedByTheKillAndDiskFaultTables) {
  const std::filesystem::path tree = QUELBY_TREE;
  const std::string source = text_of(tree / "platform/files.cpp");
  ASSERT_FALSE(source.empty());
  const std::set<std::string> flags = first_groups(source, std::regex(R"(renameat2\([^;]*?\b(RENAME_[A-Z]+)\b)"));
  ASSERT_FALSE(flags.empty()) << "no renameat2 flag found in platform/files.cpp: has this guard's reading gone stale?";
  const std::string writes = table_in_tests("const std::vector<TornWriteForm>& torn_write_forms() {");
  ASSERT_FALSE(writes.empty()) << "platform/files_test.cpp holds no torn_write_forms table";
  // A row: {"<name>", <refused flags>, <write>}.
  std::set<std::string> refused;
  for (const std::string& given : first_groups(writes, std::regex(R"re(\{"[^"]*",\s*([^,{}]*),)re"))) {
    refused.merge(first_groups(given, std::regex(R"((RENAME_[A-Z]+))")));
  }
  for (const std::string& flag : flags) {
    EXPECT_TRUE(refused.contains(flag))
        << "platform/files.cpp asks renameat2 for " << flag << ", but no row of torn_write_forms "
        << "(platform/files_test.cpp) refuses it for its walk: what the writes do where a file system refuses it "
        << "is walked by no kill or disk-fault table";
  }
}

// A store that moves a temporary of its own in place (replace_judged_file, or its own rename) sweeps
// the temporaries its killed writers left by the name it gives them. A whole-file writer that makes a
// sibling of its own to write through (write_file_durable and its kin: "<temporary>.tmp-<writer>-N",
// renamed over the temporary) leaves that sibling at a kill inside the write, a name no sweep of the
// store's knows. So a temporary is written in place under its own name (platform::write_new_file_whole,
// or a file the caller creates and writes itself); a call of those writers on a temporary's name fails
// this guard until it is looked at and listed.
bool writes_a_temporary_through_a_sibling(const std::string& line) {
  static const std::regex call(
      R"((^|[^\w])(write_file_durable|write_file_durable_with_mode|write_file_atomic|write_private_file|)"
      R"(write_json_value_atomic|write_config_file)\(\s*(\w*(temp|tmp|staged|staging|sibling)\w*)\s*[,)])",
      std::regex::icase);
  return std::regex_search(quelby::testing::code_of(line), call);
}

TEST(JudgedSetAsides, EveryTemporaryAStoreMovesInPlaceIsWrittenUnderItsOwnName) {
  const quelby::testing::AllowedPlaces allowed = {};
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, shipped, allowed, quelby::testing::lines_taken_by(writes_a_temporary_through_a_sibling), 100,
      "a temporary written through a whole-file writer that makes a sibling of its own leaves that sibling, which "
      "no sweep of the store knows, when the writer is killed inside the write: write the temporary in place with "
      "platform::write_new_file_whole (or list it with why a sweep knows its sibling)",
      quelby::testing::MatchIn::code);
}

}  // namespace

namespace QUELBY_FILE_SCOPE {

// The reads of a store's file: the readers of a file a store judges (which tell which file they
// read), and the plain whole-file reads where the call is told to learn it (a JudgedFile passed on
// the call's lines); the readers a source builds on them count too.
const std::vector<std::string> judged_store_reads = {
    "read_own_file_keeping_oversize_aside(",
    "read_signal_file_kept(",
    // Stores that keep their own readers: the IT helper's root-only state files (and its system's
    // seam over them) and the registry stand-in's hives, each read whole before it is changed.
    "read_state_file(",
    "read_text_file(",
    "read_hive(",
    "read_update_schedule_file(",  // the booking's own reader, under its compare
};
const std::vector<std::string> store_reads_when_judged = {
    "read_file_capped(",
    "read_own_file_if_there(",
};

// The argument text of the first call to one of `calls` on a line: its first argument, or a
// rename's second (where it lands).
std::optional<std::string> named_file_of(const std::string& code, const std::set<std::string>& calls) {
  for (const std::string& call : calls) {
    for (auto at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) continue;
      const bool lands_second = call == "rename(";
      std::vector<std::string> arguments(1);
      int depth = 0;
      for (std::size_t n = at + call.size(); n < code.size(); ++n) {
        const char c = code[n];
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
          if (depth == 0) break;
          --depth;
        }
        if (c == ',' && depth == 0) {
          arguments.emplace_back();
          continue;
        }
        arguments.back() += c;
      }
      if (lands_second && arguments.size() > 1) return arguments[1];
      return arguments[0];
    }
  }
  return std::nullopt;
}

// The names an argument is made of, each local name of the function followed to what it was made
// of ("path" of "const fs::path path = folder / preference_file;" is folder and preference_file too).
std::set<std::string> names_of(const std::string& text, const std::map<std::string, std::string>& made_of, int depth = 0) {
  static const std::set<std::string> no_names = {"std", "fs", "filesystem", "string", "c_str", "auto", "const",
                                                 "value", "get", "u8string", "generic_string"};
  std::set<std::string> names;
  static const std::regex name_pattern(R"([A-Za-z_][A-Za-z0-9_]*)");
  for (std::sregex_iterator it(text.begin(), text.end(), name_pattern), end; it != end; ++it) {
    const std::string name = it->str();
    if (no_names.contains(name) || std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    names.insert(name);
    if (const auto made = made_of.find(name); made != made_of.end() && depth < 4) {
      for (const std::string& inner : names_of(made->second, made_of, depth + 1)) names.insert(inner);
    }
  }
  return names;
}

// The calls a store's file is cleared by (clear_update_schedule(app), clear_journal_slot(...)):
// each named for what it clears, which a read of the same store names too (load_update_schedule).
std::vector<std::string> clears_in(const std::string& code) {
  static const std::regex clear(R"((^|[^\w])clear_(\w+)\()");
  std::vector<std::string> found;
  for (std::sregex_iterator it(code.begin(), code.end(), clear), end; it != end; ++it) found.push_back((*it)[2].str());
  return found;
}

// In each function of a source, each change of `changes` (the replacing writes above, or the
// removals below; a function of the same source making one is one too) on a line after a read of a
// store's file (or a call of a function of the same source that reads one) whose file is made of
// the same names as the file the change lands on. With `clears`, a clear_<store>( call is such a
// change of a store whose read's call names <store> as well.
std::vector<std::size_t> changes_after_a_read(const std::vector<std::string>& lines,
                                              const std::vector<std::string>& changes, bool clears,
                                              const std::function<bool(const std::string&)>& named_a_change) {
  const auto functions = functions_in(lines);
  auto body_calls = [&](const FunctionLines& f, const std::set<std::string>& calls) {
    for (std::size_t n = f.first + 1; n <= f.last; ++n)
      if (calls_one_of(quelby::testing::code_of(lines[n]), calls)) return true;
    return false;
  };
  const std::set<std::string> when_judged(store_reads_when_judged.begin(), store_reads_when_judged.end());
  auto reads_judged = [&](std::size_t n) {
    const std::string code = quelby::testing::code_of(lines[n]);
    if (!calls_one_of(code, when_judged)) return false;
    const std::string next = n + 1 < lines.size() ? quelby::testing::code_of(lines[n + 1]) : std::string();
    return code.find("judged") != std::string::npos || next.find("judged") != std::string::npos;
  };
  std::set<std::string> reads(judged_store_reads.begin(), judged_store_reads.end());
  std::set<std::string> writes(changes.begin(), changes.end());
  auto body_reads = [&](const FunctionLines& f) {
    for (std::size_t n = f.first + 1; n <= f.last; ++n)
      if (reads_judged(n)) return true;
    return body_calls(f, reads);
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& f : functions) {
      if (f.name.empty()) continue;
      const std::string call = f.name + "(";
      if (!reads.contains(call) && body_reads(f)) grew = reads.insert(call).second || grew;
      if (!writes.contains(call) && !reads.contains(call) && named_a_change(f.name) && body_calls(f, writes))
        grew = writes.insert(call).second || grew;
    }
  }
  static const std::regex local_name(R"(^\s*(?:const\s+)?[\w:<>]+[&*]?\s+(\w+)\s*=\s*(.+);)");
  std::vector<std::size_t> numbers;
  for (const auto& f : functions) {
    std::map<std::string, std::string> made_of;
    std::set<std::string> read_names;
    std::vector<std::string> read_calls;
    for (std::size_t n = f.first + 1; n <= f.last; ++n) {
      const std::string code = quelby::testing::code_of(lines[n]);
      std::smatch local;
      if (std::regex_search(code, local, local_name)) made_of[local[1].str()] = local[2].str();
      bool flagged = false;
      if (!read_names.empty() && calls_one_of(code, writes) && code.find("RENAME_NOREPLACE") == std::string::npos &&
          code.find("RENAME_EXCHANGE") == std::string::npos) {
        if (auto written = named_file_of(code, writes)) {
          for (const std::string& name : names_of(*written, made_of)) {
            if (read_names.contains(name)) {
              flagged = true;
              break;
            }
          }
        }
      }
      if (clears && !flagged) {
        for (const std::string& store : clears_in(code)) {
          for (const std::string& call : read_calls) flagged = flagged || call.find(store) != std::string::npos;
        }
      }
      if (flagged) numbers.push_back(n + 1);
      const bool judged_read = reads_judged(n);
      auto read = judged_read ? named_file_of(code, when_judged) : named_file_of(code, reads);
      if (read) {
        for (const std::string& name : names_of(*read, made_of)) read_names.insert(name);
      }
      for (const std::string& call : judged_read ? when_judged : reads) {
        if (calls_one_of(code, {call})) read_calls.push_back(call);
      }
    }
  }
  return numbers;
}

std::vector<std::size_t> replaces_after_a_read(const std::filesystem::path&, const std::vector<std::string>& lines) {
  return changes_after_a_read(lines, replacing_writes, false, [](const std::string&) { return true; });
}

// The removals of a name, whatever it holds by then.
const std::vector<std::string> removals = {
    "remove(",         "remove_all(",   "unlink(",       "unlinkat(",   "remove_file(",  "remove_file_if_present(",
    "remove_file_reporting(", "remove_state_file(", "remove_tree(", "remove_tree_at(", "remove_named(",
    "remove_own_file(",
};

// A function of the same source counts as a removal where its name says it removes: a writer that
// removes its own temporary on a failure is no removal of the store's file.
std::vector<std::size_t> removals_after_a_read(const std::filesystem::path&, const std::vector<std::string>& lines) {
  static const std::regex removes(R"(remove|delete|clear|forget|drop|unlink|erase|withdraw|discard)");
  return changes_after_a_read(lines, removals, true,
                              [](const std::string& name) { return std::regex_search(name, removes); });
}

// A store that reads its file, makes its change to what it read and then replaces the file by its
// name writes over a file another writer (another process, or a thread outside the store's own
// lock) saved at the name between the read and the write: that save is lost. So a change of a file
// that was read goes in only where that very file still is (platform::replace_judged_file, with the
// JudgedFile its read gave; platform::replace_read_file; replace_judged_update_file), or where
// there still is none (platform::write_file_where_none), and the caller reads again otherwise. Every
// other plain replace after a read in the same function is listed with why it loses no save: the
// file is another than the one read, written whole from a source of truth rather than from what was
// read, or written under a lock every writer of it holds (said which).
TEST(JudgedSetAsides, AStoreThatReadsItsFileReplacesOnlyTheFileItReadOrIsListed) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"host/update/update_files.cpp", ": replace_update_file(path, bytes);"},
       "only where the name holds no regular file (a link, a folder): nothing was read there"},
      {{"host/update/update_files.cpp", "const bool status = write_update_status(state_dir, result, document, log);"},
       "the status document, another file than the owner's result that was read, written whole from this result "
       "under the passes' lock (UpdatePassLock) that every pass and runner writing it holds"},
      {{"host/update/update_files.cpp", "drop_status_due(state_dir, log);"},
       "the note of a status due, another file than the owner's result that was read, which this recording made "
       "a moment before under the passes' lock (UpdatePassLock) that every recording holds"},
      {{"host/update/update_files.cpp", "if (status) drop_status_due(state_dir, log);"},
       "the note of a status due, another file than the owner's result that was read, which this recording made "
       "a moment before under the passes' lock (UpdatePassLock) that every recording holds"},
      {{"host/update/update_schedule_store.cpp", "if (auto written = write_update_schedule(*folder, schedule); !written) {"},
       "the owner's new booking, written whole from the owner's choice, not from what was read (the read only "
       "judges a torn or refused booking): it replaces a booking saved since as it replaces the one read"},
      {{"platform/scheduled_tasks.cpp",
        "if (auto changed = set_task_enabled(*name, enable); !changed) return os_failure(changed.error());"},
       "the command's /CHANGE branch; the judged read before it is the /DELETE branch's (delete_task_keeping_torn), "
       "never made in the same run"},
      {{"host/foundation/app_log.cpp",
        "if (!set_torn_file_aside_logged(path, read_from, over_the_cap_cause(max_bytes))) return text;"},
       "the judged set-aside of a file over its cap and the log's line about it: nothing replaces the file"},
      {{"host/update/update_schedule_store.cpp",
        "if (!kept_after_failure(write_update_schedule(folder, *replacement))) return false;"},
       "the booking's compare (if_current) in the booking's turn (take_booking_turn: a lock beside the booking, "
       "update-booking.lock, with a mutex of the process), which every writer of the booking in any process takes, "
       "two app starts that share the configuration folder and not the data folder among them"},
      {{"platform/registry.cpp", "if (auto stored = write_hive_part(file, file.path, text); !stored) return stored;"},
       "the hive's fold, read (read_hive) and written under the hive's lock (HiveLock, a flock of its .lock file) "
       "that every writer of the hive in any process holds"},
      {{"platform/registry.cpp",
        "if (auto fresh = write_hive_part(file, file.journal, journal_header(generation)); !fresh) {"},
       "the hive's fresh journal after a fold, under the hive's lock (HiveLock) every writer holds"},
      {{"platform/registry.cpp", "auto appended = append_line(file, line);"},
       "a line appended to the journal read, under the hive's lock (HiveLock); a line that could not be made "
       "durable is taken back to the journal's own bytes before it"},
      {{"it-helper/trust.cpp",
        "if (auto written = write_state_file(trust_path, trust_to_json(*trust)); !written) return fail(err_fd, written.error());"},
       "the trust file, read and replaced under the journal lock (journal_lock), which install-trust, its only "
       "writer, holds from before its read; a file that does not read as trust is kept by a second name first"},
      {{"it-helper/schedule.cpp", "if (!system.write_file(marker, std::to_string(now)) && !text) return std::nullopt;"},
       "the encryption mark, written whole from the clock (an old form counted from now), not from what was read"},
      {{"it-helper/schedule.cpp", "if (!given && !system.write_file(handed_out, digest)) {"},
       "the escrow record, written whole from this request and the volume's key: the key is handed to this request "
       "now, so a record of another request saved since is replaced on purpose (that request's escrowed copy is "
       "then refused and handed the key again)"},
      {{"it-helper/schedule.cpp", "system.write_file(marker, std::to_string(now));"},
       "the encryption mark, written whole from the clock once encryption was turned on"},
      {{"it-helper/schedule.cpp", "Outcome result = restart_with_notice(context, request.request_id, away_only, hours);"},
       "this request's own restart mark (restart-<request id>), written whole from the clock and the boot; the "
       "journal's running mark admits one run of a request at a time, so no other writer of it runs"},
      {{"it-helper/journal.cpp", "return !text || write_locked_state_file_in(*dir, name, *text, false).has_value();"},
       "an older helper's journal moved into its files, only from load_journal and claim_journal, both under the "
       "journal lock every writer of the journal's files holds"},
      {{"it-helper/journal.cpp", "write_locked_state_file(folder / swept_name, write_json(swept));"},
       "the sweep's mark, written whole from the clock and the boot under the journal lock"},
      {{"it-helper/journal.cpp", "if (!write_locked_state_file(slot_path, pending_slot_text())) return {std::nullopt, \"journal_unavailable\"};"},
       "the admitted request's answer slot, under the journal lock every writer of the journal's files holds"},
      {{"it-helper/journal.cpp", "if (!save_journal(folder, view, before, *journal)) {"},
       "the journal's files, read (load_journal) and written under the journal lock every writer holds"},
      {{"it-helper/journal.cpp", "return save_journal(folder, view, before, *journal);"},
       "the journal's files, read (load_journal) and written under the journal lock every writer holds"},
      {{"it-helper/journal.cpp", "if (!save_journal(folder, view, was, *journal)) return std::unexpected(\"journal_unavailable\");"},
       "the record revision, read (load_journal) and written under the journal lock every writer holds"},
      {{"it-helper/realsys.hpp", "bool write_file(const std::string& path, const std::string& bytes) const override;"},
       "the system seam's declaration beside its read's: no code"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, shipped, allowed, replaces_after_a_read, 100,
      "a plain replace of a file a function read earlier writes over a save another writer made between the read "
      "and the write: replace it with platform::replace_judged_file (platform::replace_read_file) passing the "
      "JudgedFile its read gave, or with platform::write_file_where_none where the read found none, and read again "
      "when the answer says it was saved meanwhile; or list it with why no other writer's save is lost (another "
      "file, written whole from a source of truth, or a lock every writer holds: say which)",
      quelby::testing::MatchIn::code);
}

// A store that reads its file and then removes whatever stands at its name (a cancel, a sweep, a
// withdrawal) removes a save another writer made between the read and the removal: that save is
// lost unseen. So a removal of a file that was read takes only that very file
// (platform::remove_read_file, with the JudgedFile its read gave), or acts only while the stored
// record is still the one read under a lock every writer of it holds (the booking's *_if_current),
// and keeps what changed meanwhile. Every other removal after a read in the same function is listed
// with why it loses no save: a lock every writer holds (said which), the caller's own temporary or
// mark, a file no other writer makes.
TEST(JudgedSetAsides, AStoreThatReadsItsFileRemovesOnlyTheFileItReadOrIsListed) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"host/update/update_files.cpp", "drop_status_due(state_dir, log);"},
       "the note of a status due, a file no other writer makes but a recording, which made it a moment before "
       "under the passes' lock (UpdatePassLock) every recording holds"},
      {{"host/update/update_files.cpp", "if (status) drop_status_due(state_dir, log);"},
       "the note of a status due, a file no other writer makes but a recording, which made it a moment before "
       "under the passes' lock (UpdatePassLock) every recording holds"},
      {{"platform/scheduled_tasks.cpp", "if (replaced) return remove_earlier_record(folder, task.name);"},
       "an earlier build's record under the whole escaped name, read by no step before: the stem's record now holds "
       "the definition, and the removal takes only a plain file of the principal's or root's (remove_own_task_file)"},
      {{"platform/service_manager.cpp", "return remove_files_beside_a_taken_record(*key, torn, *kept_out);"},
       "a deletion of a service whose entry read torn, once the set-aside took the very record read: it removes no "
       "name a record lands at (a service another process creates meanwhile stays) and not the status, only an "
       "earlier build's whole-key record beside the shortened one, which nothing writes any more, and the host's "
       "lock file while it holds its lock"},
      {{"platform/service_manager.cpp", "auto removed = remove_read_service_files(*key, read, *kept_out);"},
       "a deletion of the service, its host checked gone: the entry goes through remove_read_file, only the very "
       "record read (one another process saved since, a service made anew, stays and the deletion is answered)"},
      {{"it-helper/schedule.cpp", "system.remove_file(marker);"},
       "the encryption mark, written only by the helper's encryption action, from the clock: a mark a week old says "
       "encryption never began, and a new request starts over"},
      {{"it-helper/schedule.cpp", "system.remove_file(handed_out);"},
       "the escrow record this request just wrote, whose write failed after its rename: removed so that no digest "
       "nobody was given stays in place"},
      {{"it-helper/schedule.cpp", "system.remove_file(restart_marker_path(context, request.request_id));"},
       "this request's own restart mark (restart-<request id>); the journal's running mark admits one run of a "
       "request at a time, so no other writer of it runs"},
      {{"it-helper/journal.cpp", "if (!flush_state_folder(folder) || !remove_state_file(folder / \"journal.json\")) {"},
       "an older helper's journal, moved into its files under the journal lock (load_journal, claim_journal) that "
       "every writer of the journal's files holds; no writer of this build makes it"},
      {{"it-helper/journal.cpp",
        "if (*marker && !remove_state_file(folder / legacy_drop_marker_name)) return std::unexpected(\"journal_unavailable\");"},
       "an older helper's mark, read and removed under the journal lock; no writer of this build makes it"},
      {{"it-helper/journal.cpp", "if (rule.takes(name)) remove_state_file(folder / name);"},
       "the sweep's removal of a stale entry, judged again (rule.takes) under the journal lock every writer holds"},
      {{"it-helper/journal.cpp",
        "if (admitted && !overwrite_state_slot(slot_path, open_slot_text())) remove_state_file(slot_path);"},
       "the admitted request's answer slot, under the journal lock every writer of the journal's files holds"},
      {{"it-helper/journal.cpp", "if (slot_answered) remove_state_file(slot_path);"},
       "the request's answer slot once the journal holds its answer, under the journal lock every writer holds"},
      {{"it-helper/journal.cpp", "remove_state_file(slot_path);"},
       "this request's own answer slot once the journal took its answer: the journal's running mark admits one run "
       "of a request at a time, the slot's only other writer"},
      {{"it-helper/realsys.hpp", "bool remove_file(const std::string& path) const override;"},
       "the system seam's declaration beside its read's: no code"},
      {{"host/update/update_schedule_store.cpp", "return kept_after_failure(delete_schedule_file(folder));"},
       "the booking's compare (if_current) in the booking's turn, which every writer of the booking in any process "
       "takes"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, shipped, allowed, removals_after_a_read, 100,
      "a removal of a file a function read earlier removes a save another writer made between the read and the "
      "removal: remove it with platform::remove_read_file passing the JudgedFile its read gave (a file saved "
      "meanwhile stays, to be read again), or act under the record's compare (clear_schedule_if_current); or list "
      "it with why no other writer's save is lost (a lock every writer holds: say which; the caller's own "
      "temporary; a file no other writer makes)",
      quelby::testing::MatchIn::code);
}

// A store's writers take turns over the moves that land a file at its name (the store's turn: a
// lock of its folder, taken by the platform's judged writes and set-asides), since a set-aside that
// took a good save by mistake leaves the name empty until it gives it back, and a file landed there
// meanwhile would put that save out of its name. A move that never replaces (or a second name, which
// never replaces either) made by code of its own lands without that turn: each such place outside
// the platform's files is listed here with what holds it, and a new one fails this guard until it is
// looked at (platform::land_file_where_none lands a store's own temporary in the turn).
bool lands_without_replacing(const std::string& line) {
  static const std::regex call(R"((^|[^\w])(link|linkat|create_hard_link)\s*\(|RENAME_NOREPLACE)");
  return std::regex_search(quelby::testing::code_of(line), call);
}

TEST(JudgedSetAsides, EveryMoveThatNeverReplacesOutsideThePlatformsFilesIsListedWithWhatHoldsIt) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"platform/data_protection.cpp",
        "if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT) break;"},
       "an unusable key moved aside under the key folder's own lock, which every writer of the key holds; that lock "
       "is the same lock of the folder the store's turn takes, so a turn here would wait on itself"},
      {{"platform/data_protection.cpp", "int linked = ::link(temp.c_str(), path.c_str());"},
       "a new key lands under the key folder's lock (above); nothing sets a key aside through the judged steps"},
      {{"platform/pipe.cpp",
        "int moved_rc = ::renameat2(folder, name.c_str(), sweeps.get(), aside.c_str(), RENAME_NOREPLACE);"},
       "a pipe's name taken into the sweeps' folder to be judged there: no store, and nothing lands at a store's name"},
      {{"platform/pipe.cpp",
        "int back_rc = ::renameat2(sweeps.get(), aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE);"},
       "a pipe's name given back where it was: no store's file"},
      {{"platform/pipe.cpp", "back_rc = ::linkat(sweeps.get(), aside.c_str(), folder, name.c_str(), 0);"},
       "the same give back where the file system has no such rename"},
      {{"platform/registry.cpp",
        "if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, copy.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};"},
       "a damaged journal kept by a second name of its descriptor, under the hive's lock every writer holds"},
      {{"platform/tree_removal.cpp",
        "if (::renameat2(parent, name, walk.top_parent, up.c_str(), RENAME_NOREPLACE) == 0) {"},
       "a folder under removal moved up a level: no store"},
      {{"host/computers/linux_image_archive.cpp",
        "if (::renameat2(AT_FDCWD, vm.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {"},
       "a template folder activated: a folder, never set aside by a judged step"},
      {{"host/packs/pack_install.cpp",
        "if (::renameat2(AT_FDCWD, it->path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {"},
       "a runtime folder's rollback copy put back: a folder"},
      {{"host/packs/pack_install.cpp",
        "::renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {"},
       "the same, before an installation"},
      {{"it-helper/journal.cpp",
        "if (dir && ::renameat2(dir->get(), \"journal.json\", dir->get(), parked.c_str(), RENAME_NOREPLACE) == 0 &&"},
       "an unreadable journal parked under the helper's state lock, which every writer of the journal holds"},
      {{"sorvaned/internal/node_store.cpp",
        "if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT) {"},
       "a kept answer and its CA set aside under the enrolment lock, which every writer of them holds (the judged "
       "set-asides of the same folder among them)"},
      {{"sorvaned/internal/securefile.cpp",
        "if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) != 0) {"},
       "an untrusted entry moved aside: judged by owner, moved whatever it holds; lands at a new name of its own"},
      {{"sorvaned/internal/securefile.cpp",
        "if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0) return true;"},
       "a folder made whole lands at its name: a folder"},
      {{"publisher/screen_e2ee.cpp", "} else if (::link(temp.c_str(), path.c_str()) == 0) {"},
       "the screen identity made once, first writer wins; nothing sets it aside or replaces it"},
      {{"publisher/x11_files.cpp",
        "return ::renameat2(AT_FDCWD, path.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;"},
       "an owner's file moved into a folder of received files under a name of its own: no store"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE,
      [](const std::filesystem::path& relative) {
        return shipped(relative) && relative.generic_string() != "platform/files.cpp" &&
               !relative.filename().string().ends_with("_for_tests.hpp");
      },
      allowed, quelby::testing::lines_taken_by(lands_without_replacing), 100,
      "a move that never replaces, of code of its own, lands without the store's turn and may land while a "
      "set-aside gives a good save its name back: land a store's own temporary with "
      "platform::land_file_where_none (or list it with what holds every writer of that name)",
      quelby::testing::MatchIn::code);
}

}  // namespace
