// A child made by _Fork, vfork or a raw clone still has glibc's list of the threads of the process
// it was made from (only glibc's own fork makes the list anew). glibc's setuid, setgid, setgroups
// and their kin hand the change to every listed thread and wait until each took it: in such a child
// they wait for threads it does not have, for good where one of them was still starting at the fork
// (the thread sanitizer's background thread in a job's keeper hung every start as another account
// so). Code of such a file changes a child's account by the system calls themselves, or the call is
// listed below with why it never runs in such a child. This test reads every source of the tree
// and fails on an unlisted call.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"platform/process_test.cpp", "return ::setgroups(0, nullptr) == 0 && ::setresgid(*account, *account, *account) == 0 &&"},
     "start_as_a_holder_in_the_unclaimed_range runs in children of run_in_forked_child (glibc's fork); the "
     "file's one raw clone (fork_as) runs the product's starts, which change no account"},
    {{"platform/process_test.cpp", "::setresuid(*account, *account, *account) == 0;"},
     "the same call's second line"},
    {{"platform/process_test.cpp", "return ::setgroups(0, nullptr) == 0 && ::setresgid(account, account, account) == 0 &&"},
     "a child of run_in_forked_child (glibc's fork)"},
    {{"platform/process_test.cpp", "::setresuid(account, account, account) == 0;"}, "the same call's second line"},
    {{"platform/process_attack_test.cpp", "bool become_nobody() {"},
     "called in children of fork_test_child and run_in_forked_child (glibc's fork) only; the file's clones "
     "(the keys of a child sharing memory) change no account"},
    {{"platform/process_attack_test.cpp", "if (::setresgid(nogroup, nogroup, nogroup) != 0 || ::setresuid(nobody, nobody, nobody) != 0)"},
     "a child of fork_test_child (glibc's fork)"},
    {{"platform/process_attack_test.cpp", "::setgroups(0, nullptr) != 0 || !become_nobody()"},
     "judge_as_another_account, a child of fork_test_child (glibc's fork)"},
};

constexpr const char* credential_calls[] = {"setuid",   "setgid",   "setgroups", "setresuid", "setresgid",
                                            "seteuid",  "setegid",  "setreuid",  "setregid",  "initgroups"};

// Whether the code calls `name` as a function of its own (a word, then its parenthesis): not a
// system call's number (SYS_setuid), nor a longer name that holds it.
bool calls(const std::string& code, const std::string& name) {
  for (auto at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
    if (!quelby::testing::word_at(code, at, name.size())) continue;
    const auto next = code.find_first_not_of(' ', at + name.size());
    if (next != std::string::npos && code[next] == '(') return true;
  }
  return false;
}

// Whether the code makes a child that keeps its parent's list of threads: _Fork, vfork, clone, or
// the system call by its number.
bool forks_keeping_the_thread_list(const std::string& code) {
  for (const char* call : {"_Fork", "vfork", "clone"})
    if (calls(code, call)) return true;
  for (const char* number : {"SYS_fork", "SYS_vfork", "SYS_clone", "SYS_clone3"})
    if (quelby::testing::has_word(code, number)) return true;
  return false;
}

// The lines (from 1) of a source that call a credential wrapper, where the source also makes such a
// child; none otherwise.
std::vector<std::size_t> changes_in_such_a_source(const std::vector<std::string>& lines) {
  bool forks = false;
  for (const auto& line : lines) forks = forks || forks_keeping_the_thread_list(quelby::testing::code_of(line));
  std::vector<std::size_t> found;
  if (!forks) return found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_of(lines[n]);
    for (const char* call : credential_calls) {
      if (calls(code, call)) {
        found.push_back(n + 1);
        break;
      }
    }
  }
  return found;
}

TEST(ForkedCredentialChanges, TheReadingFindsAWrapperBesideEveryForkThatKeepsTheThreadList) {
  quelby::testing::expect_samples_read(
      changes_in_such_a_source,
      {
          {"_Fork then glibc's wrappers", "pid_t pid = ::_Fork();\nif (::setgroups(n, g) != 0 || ::setgid(g) != 0)\n  ::setuid(u);",
           {2, 3}},
          {"a raw clone3", "long child = ::syscall(SYS_clone3, &args, sizeof args);\n::setresuid(u, u, u);", {2}},
          {"vfork", "if (vfork() == 0) { seteuid(u); }", {1}},
          {"clone sharing memory", "::clone(run, top, CLONE_VM | SIGCHLD, &arg);\nsetresgid(g, g, g);", {2}},
          {"the system calls themselves", "pid_t pid = ::_Fork();\n::syscall(SYS_setresuid, u, u, u);\n::syscall(SYS_setgroups, n, g);", {}},
          {"glibc's fork alone", "pid_t pid = ::fork();\n::setuid(u);", {}},
          {"in a comment", "// _Fork() here\n::setuid(u);", {}},
          {"a name that holds it", "pid_t pid = ::_Fork();\ntake_setuid(u);\nsetuid_bits = 1;", {}},
      });
}

TEST(ForkedCredentialChanges, NoChildThatKeepsTheThreadListChangesItsAccountThroughGlibc) {
  const fs::path tree(QUELBY_TREE);
  quelby::testing::expect_every_source_place_listed(
      tree,
      [](const fs::path& relative) {
        const auto extension = relative.extension();
        return (extension == ".cpp" || extension == ".hpp") &&
               relative != "testing/forked_credential_changes_guard_test.cpp";
      },
      allowed, [](const fs::path&, const std::vector<std::string>& lines) { return changes_in_such_a_source(lines); },
      300,
      "a source that makes a child by _Fork, vfork or clone changes an account there through glibc's wrappers, which "
      "wait for the threads the child does not have: use the system calls (syscall(SYS_setresuid, ...)) or say why "
      "the call runs in no such child",
      quelby::testing::MatchIn::code);
}

}  // namespace QUELBY_FILE_SCOPE
