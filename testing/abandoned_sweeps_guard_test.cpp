// Temporaries named after their writer's process id are swept, once the writer is gone, by the
// platform's one sweep (platform::remove_abandoned_temporaries): it tells a writer that is gone from
// a process that took its id later, and keeps the sweeper's own temporaries when its other threads
// write them. This test reads the project's own sources and fails when a function walks a folder,
// judges a process by its id and removes entries: a second sweep of its own, which the platform's
// next mend would miss. Such a function takes the platform's sweep, or is listed with why it is no
// sweep of that kind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool holds_any(const std::string& code, std::initializer_list<const char*> texts) {
  for (const char* text : texts)
    if (code.find(text) != std::string::npos) return true;
  return false;
}

// Whether a function walks a folder, judges whether a process runs by its id, and removes what it
// walked: a sweep of temporaries by their writer.
bool sweeps_by_writer(const std::string& code) {
  const bool walks = holds_any(code, {"directory_iterator", "readdir(", "scandir("});
  const bool judges = holds_any(code, {"process_alive(", "temporary_writer_runs(", "kill(pid, 0)", ", 0) == 0"});
  const bool removes =
      holds_any(code, {"remove(", "remove_all(", "unlink(", "unlinkat(", "rmdir(", "remove_tree("});
  return walks && judges && removes;
}

// The one sweep.
const std::string the_sweep = "platform/abandoned_files.cpp:remove_abandoned_temporaries";

// Each "<file>:<function>" that walks a folder, judges processes by id and removes, with why it is
// no second sweep of temporaries.
const std::map<std::string, std::string> listed = {
    {"platform/files.cpp:keep_what_set_asides_left_telling",
     "no temporaries: what a set-aside killed half-way took off a store's name, possibly the owner's good save; "
     "never removed but as a second name of the file still at the store's name or of a copy kept, everything "
     "else kept as the next copy the owner sees (the platform's sweep would remove it)"},
    {"platform/process.cpp:remove_abandoned_cgroups",
     "no temporaries: empty control groups of this account's jobs whose holder is gone, told by asking the "
     "kernel in the holder's own PID namespace, or, from the machine's first namespace only, by a count of "
     "the namespaces every process is in that the group is older than; this process's own groups none of "
     "its jobs holds; removed deepest first by rmdir only, which the kernel refuses for a group that still "
     "holds processes, a bounded number at each opening; a holder's id taken by a later process keeps an "
     "empty group, which costs nothing"},
};

TEST(AbandonedSweeps, TheReadingTellsASweepOfItsOwnFromATakingOfThePlatformsSweep) {
  // The daemon's own copy as it was.
  EXPECT_TRUE(sweeps_by_writer(
      "  for (const auto& entry : fs::directory_iterator(dir, ec)) {\n"
      "    if (pid <= 0 || pid == ::getpid() || pf::process_alive(pid)) continue;\n"
      "    fs::remove(entry.path(), ignored);\n  }\n"));
  EXPECT_FALSE(sweeps_by_writer(
      "  pf::remove_abandoned_temporaries(dir, temporary_prefix, \"\", pf::OwnTemporaries::kept);\n"));
  // A walk that only reads who runs removes nothing.
  EXPECT_FALSE(sweeps_by_writer(
      "  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {\n"
      "    if (!process_alive(*named)) continue;\n    entries.push_back(read(it->path()));\n  }\n"));
}

// The functions of the shipped sources that `flagged` takes, each checked against `listed`: one not
// listed fails with `advice`, and a listed one no longer taken fails too. Answers those found.
using ReadFunctions = std::function<std::vector<quelby::testing::SourceFunction>(const fs::path&)>;

std::set<std::string> expect_flagged_are_listed(const std::function<bool(const std::string&)>& flagged,
                                                const std::map<std::string, std::string>& listed,
                                                const std::set<std::string>& allowed, const std::string& advice,
                                                const ReadFunctions& read = quelby::testing::top_level_functions) {
  const auto found =
      quelby::testing::flagged_functions(fs::path(QUELBY_TREE), quelby::testing::shipped_folders, read, flagged, {}).found;
  std::set<std::string> to_list;
  std::ranges::set_difference(found, allowed, std::inserter(to_list, to_list.end()));
  EXPECT_TRUE(quelby::testing::found_as_listed(to_list, listed, advice, " is listed but is no such place now"));
  return found;
}

TEST(AbandonedSweeps, EveryRemovalOfTemporariesByTheirWritersIdIsThePlatformsOneSweepOrListed) {
  const auto found = expect_flagged_are_listed(
      sweeps_by_writer, listed, {the_sweep},
      " sweeps temporaries by their writer's process id itself: take the platform's one sweep "
      "(platform::remove_abandoned_temporaries, with OwnTemporaries::kept when other threads write them), or list "
      "it with why it is no such sweep");
  EXPECT_TRUE(found.contains(the_sweep)) << "the platform's sweep is not read as one; the reading is broken";
}

// Whether a function puts this process's bare id into a text (a name): directly, or through a
// name that holds it. A temporary named so keeps its writer's place for any later process that
// takes the id; a writer names it with platform::temporary_writer_tag instead.
bool writes_the_bare_process_id(const std::string& code) {
  // Both forms name the id's source; a function that never asks for it puts none in a text.
  if (code.find("getpid") == std::string::npos && code.find("current_process_id") == std::string::npos) return false;
  static const std::regex direct(R"(to_string\(\s*(::)?(platform::)?(getpid|current_process_id)\(\)\s*\))");
  if (std::regex_search(code, direct)) return true;
  static const std::regex kept(R"((\w+)\s*(=|\{)\s*(static_cast<[^>]*>\()?(::)?(platform::)?(getpid|current_process_id)\(\))");
  for (std::sregex_iterator it(code.begin(), code.end(), kept), end; it != end; ++it)
    if (code.find("to_string(" + (*it)[1].str() + ")") != std::string::npos) return true;
  return false;
}

// Each "<file>:<function>" that puts the bare id into a text, with why that text is no
// temporary's name (or why it is left).
const std::map<std::string, std::string> bare_ids = {
    {"host/packs/voice_supervisor.cpp:start_child", "the parent's id handed to the bundle, no name on disk"},
    {"platform/data_protection.cpp:load_or_create_key",
     "an unusable key set aside for whoever puts it right, never swept; its temporary carries the tag"},
    {"platform/process.cpp:make_job_cgroup",
     "a job's control group, judged by remove_abandoned_cgroups in the holder's PID namespace (listed above)"},
    {"host/foundation/app_log.cpp:log_line", "the id at the head of a log line, no name on disk"},
};

// The id is often made in one function and put into a name in another of the same source: a
// function that answers it ("return ::getpid();"), a member or static it is stored in, or a function
// handed it that puts its parameter into a text. The functions of a source are read with those
// carried over: each call of such a function, and each store, stands for the id where it is used.
bool returns_the_process_id(const std::string& code) {
  static const std::regex giving(R"(return\s+(static_cast<[^>]*>\()?(::)?(platform::)?(getpid|current_process_id)\(\))");
  return std::regex_search(code, giving);
}

// Names given the id by an assignment or a store that declares nothing (a member, a static, a
// field of a record): they hold it for the other functions of the source too.
std::set<std::string> names_stored_the_process_id(const std::string& code) {
  static const std::regex stored(
      R"((^|[;{(]|\n)\s*((\w+(\.|->))*(\w+))\s*(=\s*|\.store\(\s*)(static_cast<[^>]*>\()?(::)?(platform::)?(getpid|current_process_id)\(\))");
  std::set<std::string> names;
  for (std::sregex_iterator it(code.begin(), code.end(), stored), end; it != end; ++it) names.insert((*it)[2].str());
  return names;
}

// The parameters of a function (its first line up to the body) that its code puts into a text.
std::set<std::string> parameters_put_into_a_text(const quelby::testing::SourceFunction& function) {
  std::set<std::string> named;
  const auto open = function.code.find('(');
  const auto close = function.code.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return named;
  static const std::regex parameter(R"((\w+)\s*(,|$))");
  const std::string list = function.code.substr(open + 1, close - open - 1);
  for (std::sregex_iterator it(list.begin(), list.end(), parameter), end; it != end; ++it) {
    const std::string name = (*it)[1].str();
    if (function.code.find("to_string(" + name + ")") != std::string::npos) named.insert(name);
  }
  return named;
}

std::vector<quelby::testing::SourceFunction> functions_with_the_id_carried_over(const fs::path& file) {
  auto functions = quelby::testing::top_level_functions(file);
  std::set<std::string> giving, naming;
  std::set<std::string> stored;
  for (const auto& function : functions) {
    if (returns_the_process_id(function.code)) giving.insert(function.name);
    if (!parameters_put_into_a_text(function).empty()) naming.insert(function.name);
    for (const auto& name : names_stored_the_process_id(function.code)) stored.insert(name);
  }
  const auto replace_all = [](std::string& code, const std::string& from, const std::string& to) {
    for (auto at = code.find(from); at != std::string::npos; at = code.find(from, at + to.size()))
      if (at == 0 || !(std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_'))
        code.replace(at, from.size(), to);
  };
  for (auto& function : functions) {
    std::string carried;
    for (const auto& name : giving)
      if (name != function.name) replace_all(function.code, name + "()", "::getpid()");
    for (const auto& name : stored) replace_all(function.code, "to_string(" + name + ")", "to_string(::getpid())");
    for (const auto& name : naming) {
      static const std::regex handed_the_id(R"((getpid|current_process_id)\(\))");
      for (auto at = function.code.find(name + "("); name != function.name && at != std::string::npos;
           at = function.code.find(name + "(", at + 1)) {
        const auto line_end = function.code.find('\n', at);
        const std::string call = function.code.substr(at, line_end - at);
        if (quelby::testing::word_at(function.code, at, name.size()) && std::regex_search(call, handed_the_id))
          carried += "  std::to_string(::getpid()); // " + name + "(the id)\n";
      }
    }
    function.code += carried;
  }
  return functions;
}

TEST(AbandonedSweeps, TheReadingCarriesTheIdFromTheFunctionThatMakesItToTheOneThatNamesWithIt) {
  const fs::path folder = fs::temp_directory_path() / ("abandoned-sweeps-reading-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path source = folder / "sample.cpp";
  {
    std::ofstream out(source);
    out << "pid_t own_id() { return ::getpid(); }\n\n"
           "std::string staged_name() {\n  return \".stage-\" + std::to_string(own_id());\n}\n\n"
           "void remember() {\n  holder.pid = platform::current_process_id();\n}\n\n"
           "std::string held_name() {\n  return \".held-\" + std::to_string(holder.pid);\n}\n\n"
           "std::string name_for(pid_t writer, int n) {\n  return \".tmp-\" + std::to_string(writer) + std::to_string(n);\n}\n\n"
           "void write_one() {\n  auto name = name_for(::getpid(), 1);\n}\n\n"
           "void judge() {\n  if (own_id() == writer) return;\n}\n\n"
           "std::string tagged() {\n  return name_for(7, 1);\n}\n";
  }
  std::set<std::string> flagged;
  for (const auto& function : functions_with_the_id_carried_over(source))
    if (writes_the_bare_process_id(function.code)) flagged.insert(function.name);
  fs::remove_all(folder);
  EXPECT_EQ(flagged, (std::set<std::string>{"staged_name", "held_name", "write_one"}));
}

TEST(AbandonedSweeps, TheReadingFindsABareProcessIdPutIntoAName) {
  EXPECT_TRUE(writes_the_bare_process_id(
      "  const fs::path staging = runtimes / (\".install-\" + std::to_string(::getpid()));\n"));
  EXPECT_TRUE(writes_the_bare_process_id(
      "  return \".seed-\" + std::to_string(platform::current_process_id()) + \"-\" + std::to_string(ns);\n"));
  EXPECT_TRUE(writes_the_bare_process_id(
      "  const pid_t self = ::getpid();\n  auto name = \".tmp-\" + std::to_string(self);\n"));
  EXPECT_TRUE(writes_the_bare_process_id(
      "  const auto own = static_cast<std::uint32_t>(current_process_id());\n  x += std::to_string(own);\n"));
  EXPECT_FALSE(writes_the_bare_process_id(
      "  const fs::path staging = runtimes / (\".install-\" + platform::temporary_writer_tag());\n"));
  EXPECT_FALSE(writes_the_bare_process_id("  const pid_t self = ::getpid();\n  if (writer == self) continue;\n"));
}

TEST(AbandonedSweeps, NoTemporaryIsNamedWithTheWritersBareIdUnlisted) {
  expect_flagged_are_listed(writes_the_bare_process_id, bare_ids, {},
                            " puts this process's bare id into a text: a temporary named so is kept for any later "
                            "process that takes the id; name it with platform::temporary_writer_tag(), or list it "
                            "with why the text is no temporary's name",
                            functions_with_the_id_carried_over);
}

// Whether a function takes names from a folder and judges by an id whether a process runs, without
// reading the writer through the platform's one reader (platform::temporary_writer_of_tag,
// temporary_writer, or its sweep): a reader of its own, which reads neither the writer's start nor
// the forms the platform's next mend gives.
bool judges_writers_of_names_itself(const std::string& code) {
  const bool names = holds_any(code, {"directory_iterator", "readdir(", "scandir(", "filename()"});
  const bool judges = holds_any(code, {"process_alive(", "temporary_writer_runs(", "kill(pid, 0)", "is_running(",
                                       "running_pids", "process_start_ticks("});
  const bool through_the_reader =
      holds_any(code, {"temporary_writer_of_tag(", "temporary_writer(", "remove_abandoned_temporaries("});
  return names && judges && !through_the_reader;
}

// Each "<file>:<function>" that does, with why it reads no temporary's writer from its name.
const std::map<std::string, std::string> own_readers = {
    {"platform/power_requests.cpp:list_power_requests",
     "power requests' records, no temporaries: a record counts while the process its name gives runs as the "
     "record's owner and began at the start in ticks the record holds"},
    {"platform/process_facts.cpp:shown_of_owns_found_in_this_namespace",
     "the entries of /proc itself, no temporaries: finds the process of this namespace at an id where no pidfd "
     "may be had; its start is read only to tell it was the same process throughout"},
    {"host/service/temp_cleanup.cpp:temp_file_owners_from_lines",
     "reads the program names of the process snapshot for running tools and other copies of the Host; a "
     "temporary's own writer is judged from its name by the platform's reader"},
};

TEST(AbandonedSweeps, TheReadingFindsAReaderOfWritersInNamesOfItsOwn) {
  // The host's clean-up of its staged disk images as it was.
  EXPECT_TRUE(judges_writers_of_names_itself(
      "  for (fs::directory_iterator it(folder, ec); it != end; it.increment(ec)) listing.push_back(it->path());\n"
      "  for (const auto& [path, pid] : collect(listing)) {\n"
      "    if (owners->is_running(pid) && pid != own_pid) continue;\n    remove_temporary_path(path);\n  }\n"));
  EXPECT_TRUE(judges_writers_of_names_itself(
      "  auto pid = parse_owner_pid(path.filename().native().substr(8));\n  if (process_alive(*pid)) keep();\n"));
  EXPECT_FALSE(judges_writers_of_names_itself(
      "  auto named = platform::temporary_writer_of_tag(path.filename().native().substr(8));\n"
      "  if (named && platform::temporary_writer_runs(*named)) keep();\n"));
}

TEST(AbandonedSweeps, EveryReaderOfAWriterInANameIsThePlatformsOrListed) {
  expect_flagged_are_listed(judges_writers_of_names_itself, own_readers, {},
                            " reads names from a folder and judges by an id whether their process runs, on its own: "
                            "cut the writer's tag out of the name and read it with "
                            "platform::temporary_writer_of_tag (judged by platform::temporary_writer_runs), or list "
                            "it with why it reads no temporary's writer");
}


// Whether a function takes entries named like a writer's without asking whose they are: a call of
// the platform's sweep that does not name TemporaryOwners::this_account (the sweep then takes any
// account's), or a walk of its own that judges writers by their tag and takes what it found (moves
// or removes it) without is_this_accounts_entry. In a folder another account may make names in, it
// shapes names like a gone writer's: a sweep that takes them removes or moves what is not its own
// (a set-aside's sweep moved them over the newest torn copy).
bool takes_names_of_any_account(const std::string& code) {
  constexpr std::string_view call = "remove_abandoned_temporaries(";
  for (auto at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
    // The sweep's own definition names its parameters, not whose entries a caller takes.
    const auto body = code.find('{');
    if (!quelby::testing::word_at(code, at, call.size() - 1) || (body != std::string::npos && at < body)) continue;
    const auto arguments = quelby::testing::call_arguments(code, at + call.size() - 1);
    // A wrapper of a store's own that takes a folder alone is judged where it calls the sweep.
    if (arguments.size() < 3) continue;
    if (arguments.size() < 5 || (arguments[4].find("this_account") == std::string::npos &&
                                 arguments[4].find("ThisAccount") == std::string::npos))
      return true;
  }
  const bool walks = holds_any(code, {"directory_iterator", "readdir(", "scandir("});
  const bool judges_tags = holds_any(code, {"temporary_writer_of_tag(", "temporary_writer(", "named_writer("});
  const bool takes = holds_any(code, {"unlink(", "remove(", "rename(", "move_where_none(", "keep_as_next_copy("});
  return walks && judges_tags && takes && code.find("is_this_accounts_entry(") == std::string::npos &&
         code.find("TemporaryOwners::this_account") == std::string::npos;
}

// Each "<file>:<function>" that takes names of any account, with why that is right there.
const std::map<std::string, std::string> any_accounts_names = {};

TEST(AbandonedSweeps, TheReadingFindsASweepThatTakesAnotherAccountsNames) {
  EXPECT_TRUE(takes_names_of_any_account("  remove_abandoned_temporaries(folder, start, \".tmp\", OwnTemporaries::kept);\n"));
  EXPECT_FALSE(takes_names_of_any_account(
      "  remove_abandoned_temporaries(folder, start, \".tmp\", OwnTemporaries::kept,\n"
      "                               TemporaryOwners::this_account);\n"));
  EXPECT_TRUE(takes_names_of_any_account(
      "  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {\n"
      "    const auto writer = temporary_writer_of_tag(tag);\n    if (!writer) continue;\n"
      "    left.push_back(it->path());\n  }\n  for (const auto& staged : left) (void)keep_as_next_copy(staged, copy);\n"));
  EXPECT_FALSE(takes_names_of_any_account(
      "  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {\n"
      "    const auto writer = temporary_writer_of_tag(tag);\n    if (!writer || !is_this_accounts_entry(it->path())) continue;\n"
      "    left.push_back(it->path());\n  }\n  for (const auto& staged : left) (void)keep_as_next_copy(staged, copy);\n"));
}

TEST(AbandonedSweeps, EverySweepOfWritersLeftoversTakesOnlyThisAccountsNamesOrIsListed) {
  const auto found = quelby::testing::shipped_functions_that(fs::path(QUELBY_TREE), takes_names_of_any_account);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, any_accounts_names,
      " takes entries named like a writer's leftovers without asking whose they are: pass "
      "TemporaryOwners::this_account to the platform's sweep, or look with is_this_accounts_entry before a "
      "walk of its own judges or takes one, or list it with why another account's names are its to take",
      " is listed but is no such place now"));
}


// Whether a function keeps what a walk of a folder found as the next of a store's copies without
// putting it in the order it was saved: once every number is taken, each goes over the last copy,
// and the one left there is whichever the folder listed last (it lists in no order), not the newest.
bool keeps_listed_copies_unordered(const std::string& code) {
  const bool walks = holds_any(code, {"directory_iterator", "readdir(", "scandir("});
  return walks && code.find("keep_as_next_copy(") != std::string::npos && !holds_any(code, {"sort(", "sort_heap("});
}

TEST(AbandonedSweeps, TheReadingFindsCopiesKeptInTheOrderAFolderListsThem) {
  const std::string walk =
      "  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) left.push_back(it->path());\n";
  EXPECT_TRUE(keeps_listed_copies_unordered(walk + "  for (const auto& staged : left) (void)keep_as_next_copy(staged, copy);\n"));
  EXPECT_FALSE(keeps_listed_copies_unordered(walk + "  std::ranges::sort(oldest_first);\n"
                                                    "  for (const auto& at : oldest_first) (void)keep_as_next_copy(left[at], copy);\n"));
  EXPECT_FALSE(keeps_listed_copies_unordered("  auto kept = keep_as_next_copy(moved, copy);\n"));
}

TEST(AbandonedSweeps, EveryWalkThatKeepsWhatItFoundAsCopiesKeepsTheOldestFirst) {
  const auto found = quelby::testing::shipped_functions_that(fs::path(QUELBY_TREE), keeps_listed_copies_unordered);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, std::map<std::string, std::string>{},
      " keeps what it listed in a folder as a store's next copies in the order the folder lists them: sort them "
      "oldest save first, so that the last copy, which each goes over once every number is taken, is left "
      "holding the newest",
      " is listed but is no such place now"));
}

}  // namespace
