// A look at a name through the standard library with an error code (exists, status and their kin)
// answers "not there" when the look itself failed: a folder the host may not search, a loop of
// links, a failing disk. A step taken on that answer installs over what is in place, says "not
// installed", removes, or skips a kept copy. So the code of such a look is read in the function
// that makes it (platform::name_present and path_present read it for the caller); a function that
// never reads it is allowed only where it is listed here, with why its reading is the safe one.
// This test fails on a new function of that kind, and on an entry whose function reads its code now.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Whether `code` makes a look with an error code whose code it never reads: every use of the
// code's name is its declaration or an error-code argument of a call.
bool leaves_a_look_unread(const std::string& code) {
  // The free looks take the code after the name; a directory entry's own looks take it alone.
  static const std::regex look(
      R"(((?:fs|filesystem)::|\.)(exists|is_directory|is_regular_file|is_symlink|status|symlink_status)\s*\()");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), look); it != std::sregex_iterator(); ++it) {
    const std::size_t open = static_cast<std::size_t>(it->position(0) + it->length(0) - 1);
    const auto arguments = quelby::testing::call_arguments(code, open);
    const bool of_an_entry = (*it)[1].str() == ".";
    if (arguments.size() != (of_an_entry ? 1u : 2u)) continue;
    std::string name = arguments.back();
    name.erase(0, name.find_first_not_of(" \n"));
    name.erase(name.find_last_not_of(" \n") + 1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_name_char)) continue;
    // Only a use after the look reads what the look left: the same name read before it (a code
    // used again from an earlier step) says nothing of this look.
    bool read = false;
    for (std::size_t at = code.find(name, open); at != std::string::npos && !read; at = code.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      if ((at > 0 && is_name_char(code[at - 1])) || (end < code.size() && is_name_char(code[end]))) continue;
      const std::size_t before = code.find_last_not_of(" \n", at == 0 ? 0 : at - 1);
      const std::size_t after = code.find_first_not_of(" \n", end);
      // Given after another argument, or alone to a call (an entry's own look): `if (ec)` and
      // `return (ec)` read it, `entry.is_directory(ec)` does not.
      const bool alone_to_a_call = before != std::string::npos && code[before] == '(' && before > 0 &&
                                   is_name_char(code[before - 1]) && !code.substr(0, before).ends_with("if") &&
                                   !code.substr(0, before).ends_with("while") && !code.substr(0, before).ends_with("return");
      const bool passed = before != std::string::npos && (code[before] == ',' || alone_to_a_call) &&
                          after != std::string::npos && code[after] == ')';
      const bool declared = code.substr(0, at).ends_with("error_code ");
      // A code taken by a call (remove, create_directories) is no reading of it either, except by
      // the one that reads it for the caller.
      const std::size_t reader = code.rfind("presence_from_look(", at);
      const bool given_to_reader = reader != std::string::npos && code.find(';', reader) > at;
      read = (!passed || given_to_reader) && !declared;
    }
    if (!read) return true;
  }
  return false;
}

// The functions of the shipped sources, top-level and members of classes, that leave a look unread.
std::set<std::string> functions_leaving_a_look_unread() {
  return quelby::testing::shipped_functions_and_members_that(QUELBY_TREE, leaves_a_look_unread);
}

// Each listed function, with why the failed look is read the safe way, or "not converted yet".
const std::map<std::string, std::string> allowed_unread_looks{
    {"host/cell/cell_runtime.cpp:recorded_running_release",
     "the window's line names only a release surely on disk: one whose folder cannot be looked at is shown as none, as an unreadable record is, and nothing is done on that answer"},
    {"host/cell/supervisor_install.cpp:present_copies",
     "a copy whose look failed counts as there, so the read that follows fails and names the cause: the kept set is never taken for smaller than it is"},
    {"host/cell/supervisor_refresh.cpp:exists_no_follow",
     "a failed look answers \"there\", so the read that follows names its cause: a configuration is never taken for absent"},
    {"host/computers/agent_computer_capacity.cpp:estimate_vm_capacity",
     "a state folder that cannot be looked at only moves where free space is measured (the home folder); the estimate is advice, and nothing is installed or removed on it"},
    {"host/computers/lume_install.cpp:trusted_agent_source_root",
     "a failed look counts as an entry there, which the trust check then refuses (its own look fails too): a failed look never lets a script run untrusted"},
    {"host/packs/exo_runtime.cpp:is_installed_runtime_folder",
     "an earlier release whose folder or manifest cannot be looked at is not taken for one: it stays on disk, and the next prune looks again"},
    {"host/packs/pack_install.cpp:restore_interrupted_pack_runtimes",
     "a rollback copy goes back only where its target is surely absent (a failed look is no `not_found`); one left the installation then refuses to remove"},
    {"host/packs/pack_install.cpp:install_pack_runtime",
     "a rollback copy is put back only when the runtime is surely absent and the copy surely a folder; a failed look at the staging name leaves its making to fail and say why"},
    {"host/packs/voice_installer.cpp:fetch_and_stage",
     "a failed look at the staging folder counts as one left, and its removal meets the failure itself"},
    {"host/packs/voice_installer.cpp:finish_unfinished_rollback",
     "a failed look at the record counts as one there: its read then fails and keeps it, answered as a rollback still to finish"},
    {"host/packs/voice_installer.cpp:voice_startup_task",
     "a runtimes folder that cannot be looked at only leaves what removals cut short for a later start; nothing reads those names"},
    {"host/packs/voice_supervisor.cpp:start_child",
     "a runtime folder that cannot be looked at fails the start, as a missing one does, and the loop tries again; nothing is written on that answer"},
    {"platform/signer.cpp:load_root_store",
     "a root certificate file whose look failed is left out of the store: a connection then fails its trust check, and nothing is trusted more"},
    {"host/shell/command_router.cpp:apply_default_path",
     "only where a file dialog starts: a default that could not be looked at is offered as a name in its folder, and the person still chooses where to open or save"},
};

TEST(UnreadLooks, EveryLookWithAnErrorCodeReadsTheCode) {
  const auto found = functions_leaving_a_look_unread();
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, allowed_unread_looks,
      ": looks at a name with an error code it never reads, so a failed look passes for \"not there\"; look "
      "through platform::name_present or path_present (an error unless the name is surely absent), or list it "
      "here with why its reading is the safe one",
      ": reads the code of its looks now"));
}

TEST(UnreadLooks, TheReadingTellsAReadCodeFromAnUnreadOne) {
  EXPECT_TRUE(leaves_a_look_unread("  std::error_code ec;\n  return fs::exists(p, ec);\n"));
  EXPECT_TRUE(leaves_a_look_unread("  std::error_code ec;\n  if (fs::exists(fs::symlink_status(p, ec))) fs::remove(p, ec);\n"));
  EXPECT_FALSE(leaves_a_look_unread("  std::error_code ec;\n  return fs::exists(p, ec) && !ec;\n"));
  EXPECT_FALSE(leaves_a_look_unread("  std::error_code ec;\n  bool there = fs::exists(p, ec);\n  if (ec) fail();\n"));
  EXPECT_FALSE(leaves_a_look_unread("  return fs::exists(p);\n"));
  EXPECT_FALSE(leaves_a_look_unread(
      "  std::error_code ec;\n  auto s = fs::status(p, ec);\n  auto there = platform::presence_from_look(fs::exists(s), ec);\n"));
  EXPECT_TRUE(leaves_a_look_unread(
      "  std::error_code ec;\n  auto s = fs::status(p, ec);\n  (void)platform::presence_from_look(true, {});\n  use(1, ec);\n"));
  // A directory entry's own look, and a code given alone to another look, are no readings.
  EXPECT_TRUE(leaves_a_look_unread("  std::error_code ec;\n  if (!entry.is_directory(ec)) continue;\n"));
  EXPECT_TRUE(leaves_a_look_unread(
      "  std::error_code ec;\n  if (entry.symlink_status(ec).type() != t) return false;\n  return fs::exists(q, ec);\n"));
  EXPECT_FALSE(leaves_a_look_unread("  std::error_code ec;\n  if (!entry.is_directory(ec)) return false;\n  if (ec) fail();\n"));
  EXPECT_FALSE(leaves_a_look_unread("  std::error_code ec;\n  bool there = fs::exists(p, ec);\n  return (ec);\n"));
  // A code used again, read for its earlier step only.
  EXPECT_TRUE(leaves_a_look_unread(
      "  std::error_code ec;\n  fs::create_directories(d, ec);\n  if (ec) return;\n  return fs::exists(p, ec);\n"));
}

// A member defined inside a class is read as a function of its own, as a top-level one is.
TEST(UnreadLooks, TheMembersOfAClassAreReadToo) {
  const auto file = std::filesystem::path(::testing::TempDir()) / "unread_looks_members.cpp";
  std::ofstream(file) << "class Host {\n public:\n  void serve() {\n    std::error_code ec;\n"
                         "    if (!fs::exists(p, ec)) stop();\n  }\n  int other() {\n    return 1;\n  }\n"
                         "  bool there() const { std::error_code ec; return fs::exists(p_, ec); }\n"
                         "  std::vector<int> list_{1, 2};\n};\n";
  const auto members = quelby::testing::member_functions(file);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "Host::serve");
  EXPECT_TRUE(leaves_a_look_unread(members[0].code));
  EXPECT_EQ(members[1].name, "Host::other");
  EXPECT_EQ(members[2].name, "Host::there");
  EXPECT_TRUE(leaves_a_look_unread(members[2].code));
  std::filesystem::remove(file);
}

}  // namespace
