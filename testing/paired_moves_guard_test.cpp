// A run that moves several kept files (a key and the answer it goes with, a release and its
// rollback copy) can be killed between two moves. The next run must tell what the first move did:
// a copy numbered anew for what is left sat beside another set-aside's answer once, and the message
// said the key was gone. This test reads the shipped sources of sorvaned and the Host and fails when
// a function makes two or more moves (a rename of any kind, a set-aside, a kept removal, which is a
// rename aside first) and is not listed below with how a run cut short between them is finished
// without losing or mismatching a copy. A move a loop repeats is two. A listed function that no
// longer makes two moves fails too, so the list stays what the tree does. A call of the tree's own
// helper that moves the file it is handed (its parameter is what the rename takes away, as a
// set-aside's step does) is a move too, followed through helpers of helpers; a helper that only
// renames a temporary of its own over the path it is handed (an atomic write) moves nothing kept
// away and is no mover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::call_arguments;

namespace fs = std::filesystem;

const fs::path source_root = QUELBY_TREE;

// The calls that move a file or folder to another name.
const std::vector<std::string_view> move_calls = {
    "rename(",         "renameat(",           "renameat2(",           "keep_as(",
    "set_key_aside(",  "set_torn_file_aside(", "set_torn_file_aside_logged(",
    "set_torn_file_aside_by_a_second_name(", "remove_kept_path(", "remove_kept_paths(",
};
// The calls among them that move several, each by itself: one call is two or more moves.
const std::vector<std::string_view> many_move_calls = {"remove_kept_paths("};

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The end of the statement or block a loop header starting at `at` (its keyword) repeats; npos when
// `at` is not a loop header. A move in it is made once per turn: two or more moves.
std::size_t loop_body_end(std::string_view body, std::size_t at) {
  std::size_t open = at;
  for (const std::string_view keyword : {"for", "while"}) {
    if (body.substr(at, keyword.size()) != keyword) continue;
    open = at + keyword.size();
    while (open < body.size() && body[open] == ' ') ++open;
    if (open < body.size() && body[open] == '(' && (at + keyword.size() >= body.size() || !is_name_char(body[at + keyword.size()])))
      break;
    open = at;
  }
  if (open == at) return std::string_view::npos;
  int depth = 0;
  std::size_t i = open;
  for (; i < body.size(); ++i) {
    if (body[i] == '(') ++depth;
    if (body[i] == ')' && --depth == 0) break;
  }
  ++i;
  while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i]))) ++i;
  if (i >= body.size()) return body.size();
  if (body[i] != '{') return body.find(';', i);
  depth = 0;
  for (; i < body.size(); ++i) {
    if (body[i] == '{') ++depth;
    if (body[i] == '}' && --depth == 0) return i;
  }
  return body.size();
}

// Whether the call at `at` of a name of the tree's own (no move call of the C library or std) is
// one: not std::'s, nor a member of another object.
bool is_the_trees_call(std::string_view code, std::size_t at) {
  if (at > 0 && (code[at - 1] == '.' || (at > 1 && code.substr(at - 2, 2) == "->"))) return false;
  return !(at >= 5 && code.substr(at - 5, 5) == "std::");
}

bool is_base_move_call(std::string_view call) {
  return std::find(move_calls.begin(), move_calls.end(), call) != move_calls.end();
}

// How many moves a function's code makes, its own first line (where a mover names itself) aside;
// a call of any of `helpers` (the tree's own movers) counts as one of the move calls.
int moves_in(const std::string& code, const std::set<std::string>& helpers = {}) {
  const auto body_start = code.find('\n');
  const std::string_view body = body_start == std::string::npos ? std::string_view() : std::string_view(code).substr(body_start);
  std::vector<std::string> calls(move_calls.begin(), move_calls.end());
  for (const auto& helper : helpers) calls.push_back(helper + "(");
  // Code that holds none of the calls makes no move: passed over before the walk of its every
  // character, which over every function of the tree took most of the guard's limit under the
  // sanitizers.
  if (std::none_of(calls.begin(), calls.end(), [&](const std::string& call) { return body.find(call) != std::string_view::npos; }))
    return 0;
  int moves = 0;
  std::size_t loop_end = 0;  // the end of the outermost loop the reading is in
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i > 0 && is_name_char(body[i - 1])) continue;
    if (i >= loop_end) {
      if (const auto end = loop_body_end(body, i); end != std::string_view::npos) loop_end = end;
    }
    for (const auto& call : calls) {
      if (body.substr(i, call.size()) == call && (is_base_move_call(call) || is_the_trees_call(body, i))) {
        const bool many = std::find(many_move_calls.begin(), many_move_calls.end(), call) != many_move_calls.end();
        moves += i < loop_end || many ? 2 : 1;
        break;
      }
    }
  }
  return moves;
}

// The leading name of an argument ("*from", "path.c_str()", " key_path" → the name).
std::string leading_name(std::string_view argument) {
  std::size_t at = 0;
  while (at < argument.size() && (std::isspace(static_cast<unsigned char>(argument[at])) || argument[at] == '*')) ++at;
  std::size_t end = at;
  while (end < argument.size() && is_name_char(argument[end])) ++end;
  return std::string(argument.substr(at, end - at));
}

// Whether a function moves what one of its parameters names away: a move call (or a call of one of
// `helpers`) whose source is the parameter. The source is the first argument, the second of the
// calls that take a folder first (renameat, renameat2).
bool moves_its_argument(const quelby::testing::SourceFunction& function, const std::set<std::string>& helpers) {
  const std::string& code = function.code;
  const auto open = code.find('(');
  if (open == std::string::npos) return false;
  const auto body_start = code.find('{', open);
  if (body_start == std::string::npos) return false;
  std::vector<std::string> calls(move_calls.begin(), move_calls.end());
  for (const auto& helper : helpers) calls.push_back(helper + "(");
  if (std::none_of(calls.begin(), calls.end(), [&](const std::string& call) { return code.find(call, body_start) != std::string::npos; }))
    return false;
  std::set<std::string> parameters;
  for (const auto& parameter : call_arguments(code, open)) {
    std::string name;
    for (std::size_t i = 0; i < parameter.size(); ++i) {
      if (parameter[i] == '=') break;
      if (is_name_char(parameter[i]) && (i == 0 || !is_name_char(parameter[i - 1]))) name = leading_name(parameter.substr(i));
    }
    if (!name.empty()) parameters.insert(name);
  }
  // Each call is looked for where it stands, not tried at every character: the movers are read to
  // a fixed point, each round over every function of the tree.
  for (const auto& call : calls) {
    for (std::size_t i = code.find(call, body_start); i != std::string::npos; i = code.find(call, i + 1)) {
      if (i > 0 && is_name_char(code[i - 1])) continue;
      if (!is_base_move_call(call) && !is_the_trees_call(code, i)) continue;
      const auto arguments = call_arguments(code, i + call.size() - 1);
      const bool folder_first = call == "renameat(" || call == "renameat2(";
      const std::size_t source = folder_first ? 1 : 0;
      if (arguments.size() > source && parameters.contains(leading_name(arguments[source]))) return true;
    }
  }
  return false;
}

// Helpers that rename what they are handed but move nothing kept away, each with why.
const std::map<std::string, std::string> no_movers = {
    {"write_via_sibling",
     "the atomic write's last step: it renames the temporary its caller made over the target, the one name the file "
     "keeps"},
};

// The tree's own movers: functions that move what they are handed, and those that hand it on to
// one, to a fixed point.
std::set<std::string> movers_among(const std::vector<quelby::testing::SourceFunction>& functions) {
  std::set<std::string> movers;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& function : functions) {
      if (movers.contains(function.name) || no_movers.contains(function.name) || !moves_its_argument(function, movers))
        continue;
      // A name the move calls hold already is counted by them.
      if (std::find(move_calls.begin(), move_calls.end(), function.name + "(") != move_calls.end()) continue;
      movers.insert(function.name);
      grew = true;
    }
  }
  return movers;
}

// "file:function" of each function that makes two or more moves, with how a run cut short between
// them loses or mismatches nothing.
const std::map<std::string, std::string> paired_moves = {
    {"sorvaned/internal/node_store.cpp:set_aside_answer_of_a_lost_key",
     "the key, the node record, the controller CA and the enrolment record go under one number noted before the first "
     "move with the record it is for (enrollment.set-aside): the next run finishes under that number, the record last"},
    {"host/packs/pack_install.cpp:install_pack_runtime",
     "the release and its rollback copy have fixed names, no number: a kill between the two renames leaves the runtime "
     "only as '<release>.previous', which restore_interrupted_pack_runtimes puts back at the next start"},
    {"host/packs/training_runtime.cpp:prune_training_runtimes",
     "each removal is a rename aside under the removal name that finish_removals_in completes; a release's status goes "
     "first, so a release cut short is no longer wanted and its runtime and rollback copy go at the next prune"},
    {"host/cell/cell_runtime.cpp:place_release",
     "the old release goes by a rename aside that the next run finishes, then the staged one is renamed in; a kill "
     "between leaves no release under the name and the installation runs again from its archive"},
    {"host/service/host_paths.cpp:secure_system_dir",
     "another account's entries each go into the aside folder whole, unpaired with each other; one a kill left in the "
     "folder is still another's and goes aside at the next run"},
    {"host/service/uninstall_service.cpp:remove_host_service",
     "two folders removed one after the other, each by a rename aside the next uninstallation finishes; neither is read "
     "with the other"},
    // A move a loop repeats, one per entry: each entry goes by itself, none is read with another.
    {"sorvaned/internal/node_store.cpp:complete_file_set",
     "the staged files go into place only after the marker naming them is on disk: a run cut short between two "
     "renames leaves the marker, and the next reader of the state moves the rest (a staged file gone is one moved)"},
    {"host/service/temp_cleanup.cpp:sweep_folder",
     "each temporary of a gone writer goes by itself through the one tree walk, relative to its open folder; none is "
     "read with another, and one a kill leaves is met again by the next sweep"},
    {"host/cell/cell_runtime.cpp:prune_cell_runtimes",
     "each earlier release goes by its own rename aside that the next prune finishes; none is paired with another"},
    {"host/packs/pack_install.cpp:restore_interrupted_pack_runtimes",
     "each '<release>.previous' goes back under its own name, never over one there: a kill between two leaves the "
     "rest for the next start"},
    {"host/service/daemon_release.cpp:prune_other_releases",
     "each release no pointer names goes by its own rename aside; a kill leaves the rest, pruned again next time"},
    {"host/service/uninstall_service.cpp:empty_private_network_folder",
     "each entry of the folder goes by its own rename aside; the next uninstallation empties what is left"},
    {"host/packs/exo_runtime.cpp:remove_earlier_exo_releases",
     "each earlier runtime goes by its own rename aside, finished by finish_removals_in at the next installation"},
    {"host/update/windows_update.cpp:finish_runs_left_open_holding",
     "each torn run's folder goes aside by its own rename to \"<run>.torn\" (or the next such name left free) once "
     "its owner is told; a kill between two leaves the rest under their run names and the state unreadable, and the "
     "next pass tells them again (a told request is not recorded twice)"},
    {"host/update/windows_update.cpp:finish_interrupted_update_holding",
     "one move in one of two exclusive paths: a given-up run with a torn plan is set aside before the state is idle "
     "(a kill before leaves it in flight, given up again), and with no run in flight finish_runs_left_open sets "
     "each torn run aside by itself"},
    {"host/update/windows_update.cpp:remove_finished_run_folders",
     "each finished run folder goes by its own rename aside, finished by finish_removals_in at the next pass"},
    // One file kept aside in branches that exclude each other (too large, or torn once read): a run
    // makes one move of one file, which the torn-file step keeps as "<name>.torn".
    {"host/foundation/signals.cpp:import_panic_record", "the panic record alone, in one of two exclusive branches"},
    {"host/foundation/signals.cpp:open_locked", "the signals file alone, in one of two exclusive branches"},
    {"host/foundation/signals.cpp:refused_signals_file_taken_back",
     "the signals file alone: the second branch runs only when the first did not move it"},
    {"host/foundation/signals.cpp:write_panic_record", "the panic record alone, in one of two exclusive branches"},
    // Found by following moves through the tree's own helpers (a function that moves what it is
    // handed): each call below is a move, as read in the code.
    {"host/cell/served_cell_replacement.cpp:put_back_served_cell",
     "the replacing instance goes by a kept removal, then the kept instance is moved back under its name: a run cut "
     "between finds the kept instance still kept and does both again (removing an instance that is gone is nothing)"},
    {"host/cell/supervisor_install.cpp:install_cell_supervisor",
     "the earlier set is kept under its marker before anything changes, and dropped in one of two exclusive paths "
     "(its keeping failed: nothing changed; or after the run): a run cut short leaves the marked set for the next start"},
    {"host/cell/supervisor_refresh.cpp:remove_local_cell",
     "each entry of the local Cell goes by its own removal through the one tree walk; none is read with another, and "
     "what a kill left is removed by the next run"},
    {"host/cell/supervisor_refresh.cpp:reset_cancelled_target",
     "each entry of the cancelled target goes by its own removal; none is read with another, the rest go next time"},
    {"host/common/small_helpers.cpp:remove_kept_paths",
     "the kept removal itself: each path is renamed aside under its own removal name, which finish_removals_in "
     "completes; no path is paired with another"},
    {"host/foundation/signal_upload.cpp:send_signals",
     "each component's panic record is imported by itself (one file, kept aside when torn); none is read with another"},
    {"host/packs/voice_installer.cpp:fetch_and_stage",
     "a damaged release folder goes by a kept removal before a new one is staged and renamed in under the digest's "
     "name: cut between, the release is missing and is unpacked again from its pack"},
    {"host/service/host_paths.cpp:prepare_state_folders",
     "each state folder is secured by itself (another account's entries set aside into its aside folder); none is "
     "paired with another"},
    {"host/service/install_service.cpp:install_host_service",
     "other releases are pruned by their own renames aside, a new release no pointer names goes by a kept removal, the "
     "owner record keeps a torn one by a second name: each its own file, none read with another"},
    {"host/update/auto_update.cpp:change_preference",
     "the preference file alone, in one of two exclusive branches (over its cap, or torn once read), a round at a "
     "time: a round starts again only when the set-aside moved nothing or the file was saved since"},
    {"host/update/update_files.cpp:write_owner_result",
     "the owner's result file alone, kept by a second name (never moved) and replaced in one exchange, a round at a "
     "time: a round starts again only when the result was saved since, which stays at its name"},
    {"host/service/owner.cpp:record_desktop_owner",
     "repeats record_desktop_owner_once only when another writer saved the settings meanwhile; every round leaves "
     "the settings at their name"},
    {"host/update/update_schedule_store.cpp:refused_booking",
     "the booking file alone, in one of two exclusive branches (over its cap, or torn once read)"},
    {"host/update/windows_update.cpp:run_update_pass",
     "each update folder is secured or made by itself; none is paired with another"},
    {"sorvaned/internal/securefile.cpp:ensure_private_directory",
     "each folder on the way is secured by itself (one that fails its check moved aside and made anew); none is "
     "paired with another"},
    {"sorvaned/internal/securefile.cpp:secure_directory",
     "one folder that fails its check is moved aside per attempt and made anew; the aside name is its own, and a "
     "run cut short leaves a folder the next run checks again"},
    {"host/service/owner.cpp:record_desktop_owner_once",
     "the torn configuration is kept by a second name before the new one takes its place (an exchange of names; the "
     "plain rename is the other branch, where nothing was kept): the file never leaves its name, and a kill leaves "
     "at most the staging name the next run takes again"},
};

struct Found {
  std::set<std::string> places;  // the functions that make two or more moves
  std::size_t read = 0;
};

// The functions of the shipped sources below `folders`, by their place "<file>:<function>".
std::vector<std::pair<std::string, quelby::testing::SourceFunction>> functions_below(
    std::initializer_list<const char*> folders, std::size_t* read = nullptr) {
  std::vector<std::pair<std::string, quelby::testing::SourceFunction>> functions;
  quelby::testing::for_each_shipped_source(source_root, folders, [&](const std::string& relative, const fs::path& file) {
    if (read) ++*read;
    for (auto& function : quelby::testing::top_level_functions(file))
      functions.emplace_back(relative + ":" + function.name, std::move(function));
  });
  return functions;
}

// The functions of sorvaned and the Host that make two or more moves, the tree's own movers read
// from every shipped source they may call; each source is read once.
Found read_tree() {
  Found out;
  const auto below = functions_below({"sorvaned", "host", "platform"});
  std::vector<quelby::testing::SourceFunction> functions;
  for (const auto& [place, function] : below) functions.push_back(function);
  const auto helpers = movers_among(functions);
  const auto checked = [](const std::string& place) { return place.starts_with("sorvaned/") || place.starts_with("host/"); };
  quelby::testing::for_each_shipped_source(source_root, {"sorvaned", "host"}, [&](const std::string&, const fs::path&) { ++out.read; });
  for (const auto& [place, function] : below)
    if (checked(place) && moves_in(function.code, helpers) >= 2) out.places.insert(place);
  return out;
}

TEST(PairedMoves, TheReadingCountsEveryKindOfMoveAndNothingElse) {
  struct Row {
    const char* code;
    int moves;
  };
  const Row rows[] = {
      {"Status f() {\n  ::rename(a, b);\n  fs::rename(c, d, ec);\n}\n", 2},
      {"Status f() {\n  ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE);\n  keep_as(c, d);\n}\n", 2},
      {"Status f() {\n  set_key_aside(k, n);\n  platform::set_torn_file_aside(m);\n}\n", 2},
      {"Status f() {\n  common::remove_kept_path(a);\n  std::filesystem::rename(b, c);\n}\n", 2},
      {"Status f() {\n  set_torn_file_aside_by_a_second_name(a);\n  set_torn_file_aside_logged(b, why);\n}\n", 2},
      // A mover's own name on its first line is not a move; names that only end in a mover's are
      // other calls.
      {"Status keep_as(const fs::path& a) {\n  ::renameat2(AT_FDCWD, a, AT_FDCWD, b, 0);\n}\n", 1},
      {"void t() {\n  run_killed_at_rename(1, x, work);\n  torn_file_aside_said(a);\n}\n", 0},
      // A move a loop repeats is two or more, with or without braces; one after the loop is one.
      {"Status f() {\n  for (const auto& n : names) ::rename(a, b);\n}\n", 2},
      {"Status f() {\n  while (more()) {\n    if (x) { keep_as(a, b); }\n  }\n}\n", 2},
      {"Status f() {\n  for (int i = 0; i < 3; ++i) count();\n  ::rename(a, b);\n}\n", 1},
      {"Status f() {\n  remove_kept_paths(list);\n}\n", 2},
  };
  for (const auto& row : rows) EXPECT_EQ(moves_in(row.code), row.moves) << row.code;
}

// A helper that moves the file it is handed is a move wherever it is called, through helpers of
// helpers; one that renames a temporary of its own over the path it is handed is not.
TEST(PairedMoves, TheReadingFollowsAMoveThroughTheTreesOwnHelpers) {
  using quelby::testing::SourceFunction;
  const std::vector<SourceFunction> functions = {
      {"park", "Status park(const fs::path& from, unsigned n) {\n  if (::rename(from.c_str(), aside(n).c_str()) != 0) return fail();\n}\n"},
      {"park_in", "Status park_in(int folder, const std::string& name) {\n  ::renameat(folder, name.c_str(), folder, \"x\");\n}\n"},
      {"park_key", "Status park_key(const fs::path& dir) {\n  return park(dir / \"host.key\", 1);\n}\n"},
      {"park_twice", "Status park_twice(const fs::path& key) {\n  return park_key(key);\n}\n"},
      {"write_whole", "Status write_whole(const fs::path& path, std::string_view bytes) {\n"
                      "  const fs::path temp = path.string() + \".tmp\";\n  ::rename(temp.c_str(), path.c_str());\n}\n"},
  };
  const auto movers = movers_among(functions);
  EXPECT_EQ(movers, (std::set<std::string>{"park", "park_in", "park_key", "park_twice"}));
  EXPECT_EQ(moves_in("Status f() {\n  park(a, 1);\n  park_key(dir);\n}\n", movers), 2);
  EXPECT_EQ(moves_in("Status f() {\n  park(a, 1);\n  write_whole(p, b);\n}\n", movers), 1);
  EXPECT_EQ(moves_in("Status f() {\n  for (auto& d : dirs) park_twice(d);\n}\n", movers), 2);
}

TEST(PairedMoves, EveryFunctionThatMakesTwoMovesSaysHowARunCutShortBetweenThemIsFinished) {
  const Found found = read_tree();
  EXPECT_GT(found.read, 100u) << "the sources were not found under " << source_root;
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found.places, paired_moves,
      " makes two or more moves: say how a run killed between them is finished without losing or mismatching a copy "
      "(a name or number noted before the first move, fixed names the next run puts back), and list it",
      " is listed but no longer makes two moves"));
}

}  // namespace
