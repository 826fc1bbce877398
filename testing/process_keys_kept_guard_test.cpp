// What a process keeps of which process it is (a key, an id it compares with its own) is copied
// into every child it forks, and the child must not take it for its own: the first processes of
// nested PID namespaces all have id 1, and where no /proc can be read their namespaces read alike
// too. platform::this_process_key() tells them apart (the id, the namespace and a number every fork
// wipes). This test reads the shipped sources and fails when a variable that outlives a call (static,
// thread-local, at namespace scope, or a member) holds a process's key or id and is not listed here
// with how a forked child is told from the process that stored it.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// "<file>:<variable>", with how a forked child does not take what it holds for its own.
const std::map<std::string, std::string> listed = {
    {"platform/process_facts.cpp:read_by",
     "the key of this process's view of itself and its time offset, compared with key_of_what_is_kept (the id "
     "and the number a fork wipes, the namespace for id 1)"},
    {"platform/local_listener.cpp:asked_in",
     "with asked_in_namespace and asked_in_incarnation: every member of this_process_key, compared whole"},
    {"platform/process.cpp:holder", "the job marks' holder, compared with this_process_key"},
    {"sorvaned/internal/securefile.cpp:swept_by", "what this process swept, compared with this_process_key"},
    {"platform/process.cpp:subreaper_process",
     "getpid() of the process that became a subreaper, cleared by the fork handler in every child fork() makes; "
     "the children _Fork() makes (fork_reported_program) exec at once and never ask adopts_orphans"},
    {"platform/process.cpp:leader_parent",
     "another process: the job leader's parent, set in the forked leader alone and read by its death handler"},
};

// A declaration of such a variable, and its name: a key anywhere, an id static or thread-local
// anywhere or at namespace scope (a member id is some process's, never this one's own).
bool keeps_a_process(const std::string& code, std::string& name) {
  if (code.find("pid_t") == std::string::npos && code.find("ThisProcessKey") == std::string::npos) return false;
  static const std::regex kept(
      R"(^(\s*)((?:static|thread_local|inline)\s+)*(?:std::atomic<pid_t>|pid_t|(?:\w+::)*ThisProcessKey)\s+(\w+)\s*(?:\{[^}]*\}|=[^;]*)?;)");
  std::smatch match;
  if (!std::regex_search(code, match, kept)) return false;
  // A key at any depth (no function keeps one of its own in a local but as const); an id only where
  // it outlives a call for certain (a local id is a call's own).
  const bool key = match[0].str().find("ThisProcessKey") != std::string::npos;
  const bool lasting = match[2].matched || match[1].length() == 0 || key;
  if (!lasting) return false;
  name = match[3].str();
  return true;
}

TEST(ProcessKeysKept, TheReadingFindsWhatOutlivesACall) {
  std::string name;
  EXPECT_TRUE(keeps_a_process("  static pf::ThisProcessKey swept_by{};", name));
  EXPECT_EQ(name, "swept_by");
  EXPECT_TRUE(keeps_a_process("  thread_local ThisProcessKey read_by{};", name));
  EXPECT_TRUE(keeps_a_process("std::atomic<pid_t> subreaper_process{0};", name));
  EXPECT_TRUE(keeps_a_process("  static std::atomic<pid_t> asked_in{0};", name));
  EXPECT_TRUE(keeps_a_process("  ThisProcessKey holder{};", name));
  EXPECT_TRUE(keeps_a_process("pid_t leader_parent = 0;", name));
  EXPECT_FALSE(keeps_a_process("    pid_t parent = 0;", name));
  EXPECT_FALSE(keeps_a_process("  pid_t pid = -1;", name));
  EXPECT_FALSE(keeps_a_process("  if (const ThisProcessKey self = this_process_key(); holder != self) {", name));
  EXPECT_FALSE(keeps_a_process("ThisProcessKey this_process_key() {", name));
}

TEST(ProcessKeysKept, EveryKeptProcessKeyIsListedWithHowAForkedChildIsToldApart) {
  std::set<std::string> found;
  std::size_t read = 0;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, quelby::testing::shipped_folders, [&](const std::string& relative, const std::filesystem::path& file) {
        ++read;
        std::ifstream in(file);
        std::string name;
        for (std::string line; std::getline(in, line);)
          if (keeps_a_process(quelby::testing::code_of(line), name)) found.insert(relative + ":" + name);
      });
  EXPECT_GT(read, 100u) << "the guard read too few sources to be reading the tree";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, listed,
      " keeps a process's key or id past a call: compare it with the whole of platform::this_process_key() (a "
      "forked child can have its parent's id and, without /proc, its namespace's number), or list it with why "
      "a forked child does not take it for its own",
      " is listed but keeps no process's key or id any more"));
}

}  // namespace
