#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "platform/environment_for_tests.hpp"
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

}  // namespace
}  // namespace quelby::platform
