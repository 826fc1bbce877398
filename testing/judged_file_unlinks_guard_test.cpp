// A guard over the removals of names where a judged file (one a store read intact or judged torn,
// possibly the owner's only copy of it) may be held: the file helpers themselves, and every shipped
// function that calls a judged write, removal or set-aside. A change that moved the judged file to a
// hidden name and then failed its next step removed that hidden name whatever happened once, and
// the file read was gone with nothing said. Each removal found is listed with what the name holds
// there and why removing it loses nothing; a new one fails this guard until it is listed so, and a
// listed one that is gone fails it too.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const fs::path source_root = QUELBY_TREE;

// "<file>:<function>: <removal>" of each place, and what the name removed holds there.
const std::map<std::string, std::string> listed = {
    {"host/service/owner.cpp:record_desktop_owner_once: std::filesystem::remove(temporary, ec)",
     "the writer's own temporary holding the new bytes, after the judged file's second name was refused: the judged file never left its name"},
    {"platform/files.cpp:copy_file_new: unlink(destination.c_str())",
     "the destination this copy made anew (never over a file) after its copy failed: the source stays"},
    {"platform/files.cpp:create_sibling: unlink(sibling.c_str())",
     "a stale temporary of the writer's own fixed name before it is made again: no store's file, never a judged one"},
    {"platform/files.cpp:give_back_what_a_replace_left_at: unlink(holding.c_str())",
     "the replace's hidden name only once it is a second name of the file at the name or of a copy kept already: that file keeps those names"},
    {"platform/files.cpp:give_judged_file_back: unlink(staging.c_str())",
     "the hidden name only once it is a second name of the file at the name or of a copy kept already: the judged file stays seen there"},
    {"platform/files.cpp:keep_what_set_asides_left_telling: unlink(staged.c_str())",
     "a leftover hidden name only when it is a second name of the store's file or of a kept copy; any other is kept as the next copy"},
    {"platform/files.cpp:move_where_none: unlink(from.c_str())",
     "the first name once the second one was made: the file is at `to`"},
    {"platform/files.cpp:note_made_fallback: remove_own_file(note_path(where->path, place))",
     "an account's fallback note, removed as asked: no store's file"},
    {"platform/files.cpp:open_with_mode: unlink(made_here.c_str())",
     "a file this very call created a moment before, whose mode could not be set: empty, nobody's"},
    {"platform/files.cpp:remove_own_file: unlink(path.c_str())",
     "a path that ends in a slash, \".\" or \"..\", a folder's, which the removal refuses: it takes nothing"},
    {"platform/files.cpp:remove_own_file: unlinkat(folder, name.c_str(), 0)",
     "a name a setting, an argument or the environment chose, removed as asked once a device, FIFO or socket "
     "there is refused: no store's judged file (a store removes what it read through remove_read_file)"},
    {"platform/files.cpp:remove_read_file: unlink(taken_to->c_str())",
     "the judged file itself, once taken aside and confirmed the one read: the removal the caller asked for, no failed step before it"},
    {"platform/files.cpp:replace_judged_file_in_turn: unlink(staged.c_str())",
     "the new file before it took the name, or after a failed landing (the judged file given back by give_judged_file_back); after an exchange, the judged file only once the new one holds the name, or the writer's own put in after a give back"},
    {"platform/files.cpp:replace_judged_file: unlink(temporary.c_str())",
     "the caller's temporary with the new bytes, when the store's turn could not be taken: the judged file never moved"},
    {"platform/files.cpp:replace_judged_file_in_turn: unlink(temporary.c_str())",
     "the caller's temporary with the new bytes, when its move to the hidden name failed: the judged file never moved"},
    {"platform/files.cpp:replace_judged_without_exchange: unlink(staging.c_str())",
     "the judged file (at the replace's own hidden name) only once the new one landed at the name; a failed landing gives it back (give_judged_file_back), and what a kill leaves there the next read gives back"},
    {"platform/files.cpp:take_judged_to_a_replace_hidden_name_by_a_second_name: unlink(own.name().c_str())",
     "this writer's own name of the judged file, once it is the very file the replace's hidden name holds too: the file keeps that name"},
    {"platform/files.cpp:take_judged_to_a_replace_hidden_name_by_a_second_name: unlink(to.c_str())",
     "the second name just made at the replace's hidden name, when the name no longer held the judged file: whoever took it off the name holds it under a name of its own, or a save landed over it"},
    {"platform/files.cpp:set_torn_file_aside_by_a_second_name: unlink(copy_name.c_str())",
     "a second name made by link: the file never left its name"},
    {"platform/files.cpp:create_file_where_none: unlink(temporary.c_str())",
     "the creator's own temporary with the new bytes after its landing failed: nothing judged moved"},
    {"platform/files.cpp:write_file_where_none: unlink(temporary.c_str())",
     "the writer's own temporary with the new bytes after its landing failed: nothing judged moved"},
    {"platform/files.cpp:write_new_file_replacing: unlink(path.c_str())",
     "the new file this call created, after its write failed: only new bytes"},
    {"platform/files.cpp:write_via_sibling: unlink(sibling.c_str())",
     "the writer's own sibling after a failed step: the file it replaces was never moved (a rename over it either landed or did nothing)"},
    {"platform/service_manager.cpp:write_entry_over_read: remove_own_file(read.path)",
     "an earlier build's whole-key record, once its entry landed under the shortened key: what it held is there"},
    {"sorvaned/internal/node_store.cpp:finish_enrollment: remove_state_file(dir / name)",
     "node files an interrupted installation of the kept answer left, written again from that answer next"},
    {"sorvaned/internal/node_store.cpp:finish_enrollment: remove_state_file(record)",
     "the pending enrolment record once its answer is installed as the node's files (read back and matched first)"},
    {"sorvaned/internal/node_store.cpp:set_aside_answer_of_a_lost_key: remove_state_file(dir / name)",
     "node files of an installation whose every byte is in the answer, which is kept as a copy next"},
    {"sorvaned/internal/node_store.cpp:set_aside_answer_of_a_lost_key: discard_state_file(note, \"the note of a finished "
     "set-aside stays; it names a record kept aside and is passed over\")",
     "the note of a finished set-aside, once the record it names is kept"},
};

// Functions whose removal of a name holding the judged file is sound only with the step that gives
// the file back after a failed landing: each must keep calling it.
const std::map<std::string, std::string> gives_back = {
    {"platform/files.cpp:replace_judged_without_exchange", "give_judged_file_back("},
};

// Every removal call of `code` ("unlink(x)", "fs::remove(x, ec)", "remove_state_file(x)" ...), as
// written, spaces squeezed.
std::vector<std::string> removals_in(const std::string& code) {
  // The platform's removal at a chosen name, and the daemon's over it, remove a name just as well.
  static const std::regex removal(
      R"((\bunlinkat|\bunlink|\bremove_all|\bremove_own_file|\bremove_state_file|\bdiscard_state_file|)"
      R"((?:::|\bfs::|\bstd::filesystem::)remove)\s*\()");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), removal); it != std::sregex_iterator(); ++it) {
    const std::size_t open = static_cast<std::size_t>(it->position(0) + it->length(0)) - 1;
    std::string call = it->str(1) + "(";
    const auto arguments = quelby::testing::call_arguments(code, open);
    for (std::size_t at = 0; at < arguments.size(); ++at) call += (at ? ", " : "") + arguments[at];
    call += ")";
    std::string squeezed;
    for (const char c : call) {
      if (c == ' ' && (squeezed.empty() || squeezed.back() == ' ' || squeezed.back() == '(')) continue;
      squeezed += c;
    }
    found.push_back(squeezed);
  }
  return found;
}

TEST(JudgedFileUnlinks, EveryRemovalWhereAJudgedFileMayBeHeldIsListedWithWhyItLosesNothing) {
  const std::regex judged_call(
      R"(\b(replace_read_file|remove_read_file|replace_judged_file|replace_judged_update_file|set_torn_file_aside|)"
      R"(set_torn_file_aside_by_a_second_name|set_judged_file_aside_as|take_judged)\s*\()");
  std::set<std::string> found;
  std::size_t read = 0;
  std::set<std::string> given_back;
  quelby::testing::for_each_shipped_source(
      source_root, quelby::testing::shipped_folders, [&](const std::string& relative, const fs::path& file) {
        ++read;
        auto functions = quelby::testing::top_level_functions(file);
        for (auto& member : quelby::testing::member_functions(file)) functions.push_back(std::move(member));
        for (const auto& function : functions) {
          if (const auto wanted = gives_back.find(relative + ":" + function.name);
              wanted != gives_back.end() && function.code.find(wanted->second) != std::string::npos)
            given_back.insert(wanted->first);
          if (relative != "platform/files.cpp" && !std::regex_search(function.code, judged_call)) continue;
          for (const auto& removal : removals_in(function.code)) {
            // A removal's own name, as its definition spells it, removes nothing.
            if (removal.starts_with(function.name + "(")) continue;
            found.insert(relative + ":" + function.name + ": " + removal);
          }
        }
      });
  EXPECT_GT(read, 100u) << "the tree's sources were not found under " << source_root;
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, listed,
      " (removes a name where a judged file may be held, possibly the owner's only copy: after a failed step put it "
      "back or keep it where the owner sees it, or list it with what the name holds there)",
      " (listed but not found)"));
  for (const auto& [function, call] : gives_back) {
    EXPECT_TRUE(given_back.contains(function))
        << function << " no longer calls " << call << ": a failed landing there removes the judged file";
  }
}

}  // namespace
