#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/environment_for_tests.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/forked_child.hpp"
#include "testing/gate.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

std::size_t place_of(const EnvironmentList& env, const std::string& name) {
  return static_cast<std::size_t>(
      std::ranges::find_if(env, [&](const auto& entry) { return entry.first == name; }) - env.begin());
}

std::string read_file_prefix(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

TEST(Environment, AValueIsReadSetAndRemovedAndANameSetAgainKeepsItsPlace) {
  const std::string name = "QUELBY_ENVIRONMENT_TEST_VALUE";
  testing::ScopedEnv scope(name, std::nullopt);
  EXPECT_EQ(environment_value(name), std::nullopt);
  scope.set("");
  EXPECT_EQ(environment_value(name), "");
  EXPECT_EQ(nonempty_environment_value(name), std::nullopt) << "an empty value reads as not set where asked so";
  scope.set("first");
  const auto before = current_environment();
  const auto place = place_of(before, name);
  ASSERT_LT(place, before.size());
  scope.set("second");
  const auto after = current_environment();
  EXPECT_EQ(place_of(after, name), place);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(after[place].second, "second");
  EXPECT_EQ(nonempty_environment_value(name), "second");
  scope.set(std::nullopt);
  EXPECT_EQ(environment_value(name), std::nullopt);
}

TEST(Environment, MatchingValuesAreRemovedAndTheRestStays) {
  testing::ScopedEnv secret("QUELBY_ENVIRONMENT_TEST_SECRET", "hidden");
  testing::ScopedEnv kept("QUELBY_ENVIRONMENT_TEST_KEPT", "shown");
  remove_environment_values([](std::string_view name) { return name.ends_with("_TEST_SECRET"); });
  EXPECT_EQ(environment_value("QUELBY_ENVIRONMENT_TEST_SECRET"), std::nullopt);
  EXPECT_EQ(environment_value("QUELBY_ENVIRONMENT_TEST_KEPT"), "shown");
}

// A name holds no '=' and is never empty: the C library's lookup of "A=B" matches the entry of A
// whose value starts "B=", so such a name would answer another variable's text, and setenv refuses
// it, so it is never set.
TEST(Environment, ANameThatIsEmptyOrHoldsAnEqualsSignIsNeverSetNorAnsweredWithAnothersText) {
  testing::ScopedEnv other("QUELBY_ENVIRONMENT_TEST_HOLDER", "PART=tail");
  EXPECT_EQ(environment_value("QUELBY_ENVIRONMENT_TEST_HOLDER"), "PART=tail");
  EXPECT_EQ(environment_value("QUELBY_ENVIRONMENT_TEST_HOLDER=PART"), std::nullopt);
  EXPECT_EQ(nonempty_environment_value("QUELBY_ENVIRONMENT_TEST_HOLDER=PART"), std::nullopt);
  EXPECT_EQ(environment_value(""), std::nullopt);
  testing::ScopedEnv refused("QUELBY_ENVIRONMENT_TEST_HOLDER=PART", "changed");
  EXPECT_EQ(environment_value("QUELBY_ENVIRONMENT_TEST_HOLDER"), "PART=tail");
}

// A variable set again since the start points the table at a new text; the text the program
// started with stays in the block /proc/<pid>/environ shows, and is cleared all the same. Tried in
// a child, which has the test's block as its own: PATH is in every block a test starts with.
TEST(Environment, AValueSetSinceTheStartIsClearedFromTheStartedBlockToo) {
  const int answer = testing::run_in_forked_child([] { return true; }, [] {
    auto started = read_file_prefix("/proc/self/environ");
    std::size_t at = started.starts_with("PATH=") ? 0 : started.find(std::string("\0PATH=", 6));
    if (at == std::string::npos) return 3;
    if (at != 0) ++at;
    const std::string value = started.substr(at + 5, started.find('\0', at) - at - 5);
    if (value.size() < 4) return 4;
    set_environment_value("PATH", std::string("/elsewhere"));
    remove_environment_values([](std::string_view name) { return name == "PATH"; });
    const auto after = read_file_prefix("/proc/self/environ");
    return after.find("PATH=" + value) == std::string::npos ? 0 : 1;
  });
  EXPECT_EQ(answer, 0) << "the value PATH started with is still in the block";
}

// A thread that reads the environment while another adds and removes names (the table moves as it
// grows) reads only whole copies: without the lock the walk read the freed table (the sanitizers
// report it at once; an optimised build reads garbage or crashes now and then).
TEST(Environment, ReadsOnOneThreadBesideChangesOnAnotherReadWholeCopies) {
  std::atomic<bool> done = false;
  std::atomic<std::size_t> reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      const auto env = current_environment();
      for (const auto& [name, value] : env) {
        if (name.starts_with("QUELBY_ENVIRONMENT_TEST_GROWN_")) {
          EXPECT_EQ(value, "grown") << name;
        }
      }
      (void)environment_value("PATH");
      ++reads;
    }
  });
  for (int round = 0; round < 400 || reads.load() < 50; ++round) {
    std::vector<std::unique_ptr<testing::ScopedEnv>> grown;
    for (int i = 0; i < 8; ++i) {
      grown.push_back(std::make_unique<testing::ScopedEnv>(
          "QUELBY_ENVIRONMENT_TEST_GROWN_" + std::to_string(round) + "_" + std::to_string(i), "grown"));
    }
  }
  done = true;
  reader.join();
}

// A read of a value inside a hold on the same thread (a library's call under the hold logs a
// message, and the message's writer reads a variable) while a change waits on another thread for
// the hold to end: the inner read takes no second lock, so it never waits behind the writer, which
// would wait for the outer hold in turn. Tried in a child, where a wait for ever would only end the
// child; the child's bound ends such a wait.
TEST(Environment, AReadInsideAHoldWithAChangeWaitingOnAnotherThreadEndsAndTheChangeThen) {
  const std::string name = "QUELBY_ENVIRONMENT_TEST_NESTED";
  testing::ScopedEnv scope(name, std::nullopt);
  const int answer = testing::run_in_forked_child([] { return true; }, [&] {
    std::atomic<bool> held = false;
    std::atomic<bool> writer_named = false;
    std::atomic<bool> changed = false;
    std::atomic<bool> inner_done = false;
    std::optional<std::string> inner;
    testing::Gate writer_waits;
    std::thread holder([&] {
      with_environment_unchanged([&] {
        held = true;
        writer_waits.pass();
        inner = environment_value(name);
        inner_done = true;
      });
    });
    std::thread writer;
    // A thread still waiting at the end is left to the child's end.
    const auto leave = [&](int code) {
      for (std::thread* thread : {&holder, &writer})
        if (thread->joinable()) thread->detach();
      return code;
    };
    if (!testing::eventually([&] { return held.load(); })) return leave(3);
    writer = std::thread([&] {
      ::pthread_setname_np(::pthread_self(), "env-writer");
      writer_named = true;
      set_environment_value(name, std::string("after"));
      changed = true;
    });
    // The writer is waiting for the hold once its thread sleeps in the kernel before it changed.
    const bool waiting = testing::eventually([&] {
      if (!writer_named.load()) return false;
      for (const auto& thread : testing::other_threads_of_this_process())
        if (thread.name == "env-writer") return thread.asleep && !changed.load();
      return false;
    });
    if (!waiting) {
      writer_waits.open();
      return leave(changed.load() ? 4 : 5);
    }
    writer_waits.open();
    if (!testing::eventually([&] { return inner_done.load() && changed.load(); })) return leave(6);
    holder.join();
    writer.join();
    if (inner.has_value()) return 7;
    return environment_value(name) == "after" ? 0 : 8;
  });
  EXPECT_EQ(answer, 0) << "3: the hold was never taken; 4: the change did not wait for the hold; 5: the writer never "
                          "waited; 6: the read inside the hold or the change never ended; 7: the inner read saw the "
                          "change; 8: the change was lost";
}

// How `child` ended (its code, or 128 + the signal), waited for within the long bound; none where it
// still ran then: it is killed and reaped, so that no test leaves it behind.
std::optional<int> end_of_child_within_bound(pid_t child) {
  int raw = 0;
  const bool ended = testing::eventually([&] { return ::waitpid(child, &raw, WNOHANG) == child; });
  if (!ended) {
    testing::signal_own_child(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

constexpr const char* forked_variable = "QUELBY_ENVIRONMENT_TEST_FORKED";

// What a child does after its fork: it gives itself a variable and runs a program that finds it,
// as the task host's half gives its action the account's HOME and PATH before the action runs.
[[noreturn]] void change_own_environment_and_exec() {
  set_environment_value(forked_variable, std::string("set"));
  const char* argv[] = {"sh", "-c", "[ \"$QUELBY_ENVIRONMENT_TEST_FORKED\" = set ]", nullptr};
  ::execv("/bin/sh", const_cast<char* const*>(argv));
  ::_exit(127);
}

// A child forked while a thread of its parent holds the environment (a lookup of a name on a
// resolver's thread) has only the forking thread: the holder is not there to let the hold go. The
// child starts with the lock free, so its own change before it execs goes through; and a child
// forked inside the forking thread's own hold holds it as the thread did, up to the hold's end.
TEST(Environment, AChildForkedWhileAThreadHoldsTheEnvironmentChangesItsOwnOnceItHoldsNone) {
  testing::ScopedEnv scope(forked_variable, std::nullopt);
  struct Row {
    const char* name;
    bool held_by_the_forking_thread;
  };
  for (const Row row : {Row{"another thread of the parent holds the environment", false},
                        Row{"the forking thread holds it and the child leaves that hold first", true}}) {
    SCOPED_TRACE(row.name);
    pid_t child = -1;
    if (row.held_by_the_forking_thread) {
      with_environment_unchanged([&] {
        child = testing::fork_test_child(testing::ChildRuns::test_code);
        // The child reads inside the hold it came with, then leaves it.
        if (child == 0 && !environment_value("PATH")) ::_exit(3);
      });
      if (child == 0) change_own_environment_and_exec();
      ASSERT_GT(child, 0);
      const auto end = end_of_child_within_bound(child);
      ASSERT_TRUE(end.has_value()) << "the child's change waited for ever once it left its hold";
      EXPECT_EQ(*end, 0) << "3: the child read nothing inside its hold; 127: no shell; 1: the variable was not set";
      continue;
    }
    std::atomic<bool> held = false;
    testing::Gate release;
    std::thread holder([&] {
      with_environment_unchanged([&] {
        held = true;
        release.pass();
      });
    });
    if (!testing::eventually([&] { return held.load(); })) {
      release.open();
      holder.join();
      FAIL() << "the hold was never taken";
    }
    // Forked as another thread of the product forks beside a lookup, which sleeps in the kernel
    // waiting on its name server as the holder here sleeps at its gate.
    child = testing::fork_test_child(testing::ChildRuns::test_code_beside_idle_threads);
    if (child == 0) change_own_environment_and_exec();
    const auto end = child > 0 ? end_of_child_within_bound(child) : std::nullopt;
    release.open();
    holder.join();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(end.has_value()) << "the child's change waited for ever for the hold of a thread it does not have";
    EXPECT_EQ(*end, 0) << "127: no shell; 1: the variable was not set";
  }
}

// The folder /proc shows the calling thread by ("<process>/task/<thread>"), as its own ids may be
// another namespace's than /proc's.
std::string this_threads_proc_folder() {
  char link[64] = {};
  const ssize_t length = ::readlink("/proc/thread-self", link, sizeof link - 1);
  return length > 0 ? std::string("/proc/") + link : std::string();
}

// Whether the thread /proc shows at `folder` sleeps in a wait on a lock (the kernel's futex call),
// as /proc tells the call a thread is in.
bool waits_on_a_lock(const std::string& folder) {
  if (folder.empty()) return false;
  const std::string text = read_file_prefix((folder + "/syscall").c_str());
  return !text.empty() && std::strtol(text.c_str(), nullptr, 10) == SYS_futex;
}

// A fork on one thread while another thread changes the environment (the C library's table half
// moved, its own lock of the table held) waits until the change is made: the child starts with the
// table whole and both locks free, and reads and changes its own. The change is held part way by
// the match it asks about its variable.
TEST(Environment, AForkBesideAChangeOnAnotherThreadWaitsForItsEndAndTheChildFindsItMade) {
  constexpr const char* removed = "QUELBY_ENVIRONMENT_TEST_REMOVED";
  testing::ScopedEnv scope(removed, "there");
  testing::ScopedEnv unset(forked_variable, std::nullopt);
  std::atomic<bool> in_change = false;
  testing::Gate change_goes_on;
  std::thread changer([&] {
    remove_environment_values([&](std::string_view name) {
      if (name != removed) return false;
      in_change = true;
      change_goes_on.pass();
      return true;
    });
  });
  if (!testing::eventually([&] { return in_change.load(); })) {
    change_goes_on.open();
    changer.join();
    FAIL() << "the change never asked about its variable";
  }
  std::string forker_folder;
  std::atomic<bool> forking = false;
  std::atomic<bool> forked = false;
  pid_t child = -1;
  std::thread forker([&] {
    forker_folder = this_threads_proc_folder();
    forking = true;
    child = testing::fork_test_child(testing::ChildRuns::test_code_beside_idle_threads);
    if (child == 0) {
      if (environment_value(removed).has_value()) ::_exit(2);
      change_own_environment_and_exec();
    }
    forked = true;
  });
  // The change goes on once the fork was made, or waits for the change.
  const bool fork_reached = testing::eventually(
      [&] { return forked.load() || (forking.load() && waits_on_a_lock(forker_folder)); });
  change_goes_on.open();
  changer.join();
  forker.join();
  ASSERT_TRUE(fork_reached) << "the forking thread neither forked nor waited";
  ASSERT_GT(child, 0);
  const auto end = end_of_child_within_bound(child);
  ASSERT_TRUE(end.has_value()) << "the child waited for ever for a change made on a thread it does not have";
  EXPECT_EQ(*end, 0) << "2: the child found the environment as it was before the change; 127: no shell; 1: the "
                        "variable was not set";
  EXPECT_EQ(environment_value(removed), std::nullopt);
}

// A change of the environment on a thread inside a hold of its own would wait for that hold, which
// ends only after the change: for ever (a change inside a change, on the change's own lock, as
// long). It is refused, the process ending with a message naming the cause. Tried in a child with
// the change on a thread of its own, so that a change that waits only ends the child at its bound.
TEST(Environment, AChangeOnAThreadThatHoldsTheEnvironmentEndsTheProcessSayingWhy) {
  struct Row {
    const char* name;
    std::function<void()> change;
  };
  // Each inside a hold that has read a value, but the last, inside a removal that asks a value as
  // it matches (a read that stays on the change's lock).
  const auto inside_a_hold = [](const std::function<void()>& change) {
    with_environment_unchanged([&] {
      (void)environment_value("PATH");
      change();
    });
  };
  const std::vector<Row> rows = {
      {"a value set", [&] { inside_a_hold([] { set_environment_value(forked_variable, std::string("set")); }); }},
      {"a value removed", [&] { inside_a_hold([] { set_environment_value(forked_variable, std::nullopt); }); }},
      {"the whole environment replaced", [&] { inside_a_hold([] { replace_environment(current_environment()); }); }},
      {"matching values removed",
       [&] { inside_a_hold([] { remove_environment_values([](std::string_view) { return false; }); }); }},
      {"a value set inside a removal's match", [] {
         remove_environment_values([](std::string_view name) {
           if (name == "PATH" && environment_value("PATH")) set_environment_value(forked_variable, std::string("set"));
           return false;
         });
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // What the child says: a few lines, which the pipe holds until the child has ended.
    int said[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    const int answer = testing::run_in_forked_child(
        [] { return true; },
        [&] {
          const rlimit no_core{0, 0};
          if (::dup2(said[1], STDERR_FILENO) != STDERR_FILENO || ::setrlimit(RLIMIT_CORE, &no_core) != 0) return 5;
          std::atomic<bool> changed = false;
          std::thread changer([&] {
            row.change();
            changed = true;
          });
          if (!testing::eventually([&] { return changed.load(); })) {
            changer.detach();
            return 3;
          }
          changer.join();
          return 4;
        });
    ::close(said[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(said[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    ::close(said[0]);
    EXPECT_EQ(answer, 128 + SIGABRT) << "3: the change waited for the thread's own hold; 4: it was made inside it; "
                                        "5: no standard error of the child's own";
    EXPECT_NE(text.find("changed on a thread that holds it unchanged"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quelby::platform
