// A run that moves several kept files (a key and the answer it goes with, a release and its
// rollback copy) can be killed between two moves. The next run must tell what the first move did:
// a copy numbered anew for what is left sat beside another set-aside's answer once, and the message
// said the key was gone. This test reads the shipped sources of sorvaned and the Host and fails when
// a function makes two or more moves (a rename of any kind, a set-aside, a kept removal, which is a
// rename aside first) and is not listed below with how a run cut short between them is finished
// without losing or mismatching a copy. A move a loop repeats is two. A listed function that no
// longer makes two moves fails too, so the list stays what the tree does. Moves made through the
// tree's own helpers (an installation that calls a function which moves a set) are not counted: by
// name they would take in every caller of an atomic write.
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

namespace {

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

// How many moves a function's code makes, its own first line (where a mover names itself) aside.
int moves_in(const std::string& code) {
  const auto body_start = code.find('\n');
  const std::string_view body = body_start == std::string::npos ? std::string_view() : std::string_view(code).substr(body_start);
  int moves = 0;
  std::size_t loop_end = 0;  // the end of the outermost loop the reading is in
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (i > 0 && is_name_char(body[i - 1])) continue;
    if (i >= loop_end) {
      if (const auto end = loop_body_end(body, i); end != std::string_view::npos) loop_end = end;
    }
    for (const auto call : move_calls) {
      if (body.substr(i, call.size()) == call) {
        const bool many = std::find(many_move_calls.begin(), many_move_calls.end(), call) != many_move_calls.end();
        moves += i < loop_end || many ? 2 : 1;
        break;
      }
    }
  }
  return moves;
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
    {"host/update/windows_update.cpp:remove_finished_run_folders",
     "each finished run folder goes by its own rename aside, finished by finish_removals_in at the next pass"},
    // One file kept aside in branches that exclude each other (too large, or torn once read): a run
    // makes one move of one file, which the torn-file step keeps as "<name>.torn".
    {"host/foundation/signals.cpp:import_panic_record", "the panic record alone, in one of two exclusive branches"},
    {"host/foundation/signals.cpp:open_signal_store", "the signals file alone, in one of two exclusive branches"},
    {"host/foundation/signals.cpp:refused_signals_file_taken_back",
     "the signals file alone: the second branch runs only when the first did not move it"},
    {"host/foundation/signals.cpp:write_panic_record", "the panic record alone, in one of two exclusive branches"},
    {"host/service/owner.cpp:record_desktop_owner",
     "the torn configuration is kept by a second name before the new one is renamed over it: the file never leaves "
     "its name, and a kill leaves at most the staging name the next run takes again"},
};

struct Found {
  std::set<std::string> unlisted, listed_unused;
  std::size_t read = 0;
};

Found read_tree() {
  Found out;
  for (const auto& [place, why] : paired_moves) out.listed_unused.insert(place);
  quelby::testing::for_each_shipped_source(source_root, {"sorvaned", "host"}, [&](const std::string& relative,
                                                                                  const fs::path& file) {
    ++out.read;
    for (const auto& function : quelby::testing::top_level_functions(file)) {
      if (moves_in(function.code) < 2) continue;
      const std::string place = relative + ":" + function.name;
      out.listed_unused.erase(place);
      if (!paired_moves.contains(place)) out.unlisted.insert(place);
    }
  });
  return out;
}

std::string joined(const std::set<std::string>& places) {
  std::string text;
  for (const auto& place : places) text += "  " + place + "\n";
  return text;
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

TEST(PairedMoves, EveryFunctionThatMakesTwoMovesSaysHowARunCutShortBetweenThemIsFinished) {
  const Found found = read_tree();
  EXPECT_GT(found.read, 100u) << "the sources were not found under " << source_root;
  EXPECT_TRUE(found.unlisted.empty())
      << "these make two or more moves: say how a run killed between them is finished without losing or "
         "mismatching a copy (a name or number noted before the first move, fixed names the next run puts back), "
         "and list them:\n"
      << joined(found.unlisted);
  EXPECT_TRUE(found.listed_unused.empty()) << "listed, but no longer making two moves:\n" << joined(found.listed_unused);
}

}  // namespace
