// A thread a test started that outlives the test can touch what the test freed, or act in the next
// test (write into its files, answer its sockets, hold a lock its fork copies). Every test program's
// main installs this check: the threads that run as a test starts are noted, and at its end the
// check waits, within its budget, until every thread started since has ended; a test that leaves one
// fails, naming it by its name, its id, what started it and where it waits. Threads a library keeps
// for the rest of the process on purpose are told by name in one list, with why.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/eventually.hpp"
#include "testing/test_fork.hpp"
#include "testing/test_main/thread_starts.hpp"
#include "testing/time_budget.hpp"

namespace quelby::testing {

// A thread the process keeps to its end on purpose, by the name it carries (a name that ends in '*'
// stands for every name it begins).
struct KeptThread {
  std::string_view name;
  std::string_view why;
};

inline constexpr KeptThread threads_kept_for_the_process[] = {
    {"gmain", "GLib's worker context, started at the first use of GIO (a bus, a resolver) and kept to the end"},
    {"gdbus", "GLib's D-Bus worker: every bus connection of the process is served by it, for the rest of it"},
    {"dconf worker", "the settings back end GIO loads with its first settings object, kept to the end"},
    {"pool-*", "GLib's shared thread pool (named pool-<program>): GLib ends its idle threads after its own idle time"},
    {"pool-spawner", "GLib's thread pools start their threads from it; it runs once the first pool ran"},
    {"GstSystemClock", "the media library's system clock, one for the process: its thread serves every timed wait on "
                       "the clock from the first pipeline's on"},
    // The web engine's (the desktop shell's web view): started with the first view and kept by the
    // engine for the process, whatever views end; the names are cut to their last 15 bytes.
    {"PressureMonitor", "the web engine's memory pressure monitor, one for the process"},
    {"ebsiteDataStore", "the web engine's work queue of its website data store, kept for the process"},
    {"ReceiveQueue", "the web engine's queue of messages from its web processes, kept with its connection"},
    {"VBlankMonitor", "the web engine's display refresh monitor, kept per display for the process"},
    {"activity-watch", "the panestream helper's watch of a person's input, started at its first grant for the helper's "
                       "whole run (a person who comes back is told from any later grant)"},
    {"clip-timeout", "the panestream helper's clipboard timeout timer, made once and never destroyed, as in the helper"},
};

// Whether `name` is one of the threads kept for the process.
inline bool kept_for_the_process(std::string_view name) {
  return std::any_of(std::begin(threads_kept_for_the_process), std::end(threads_kept_for_the_process),
                     [&](const KeptThread& kept) {
                       if (kept.name.ends_with('*')) return name.starts_with(kept.name.substr(0, kept.name.size() - 1));
                       return name == kept.name;
                     });
}

// Where a thread waits in the kernel, as its wait channel tells it ("do_epoll_wait", "futex_wait_queue").
inline std::string wait_channel_of(long id) {
  std::ifstream in("/proc/self/task/" + std::to_string(id) + "/wchan");
  std::string channel;
  std::getline(in, channel);
  return channel.empty() || channel == "0" ? "running" : channel;
}

// How long the check waits at a test's end for the threads it started to end: the suite's long
// bound, or a quarter of the test's time limit where that is shorter, so that the verdict is the
// check's and not the launcher's.
inline std::chrono::milliseconds threads_left_wait() {
  return std::min<std::chrono::milliseconds>(eventually_limit, test_budget(0.25, eventually_limit));
}

class ThreadsLeftCheck : public ::testing::EmptyTestEventListener {
 public:
  // A thread a test program's code keeps between uses (a helper started at first use) that the
  // program ends at each test's end: run before the check looks, as the task pool is rested before it.
  static void rest_first(std::function<void()> rest) { rests().push_back(std::move(rest)); }

  void OnTestStart(const ::testing::TestInfo&) override { at_start_ = other_threads_of_this_process(); }

  // Runs before the printer of results hears of the test's end (see install), so a failure added
  // here is the test's own and printed with it.
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const auto& rest : rests()) rest();
    std::vector<ProcessThread> left;
    const bool ended = eventually(
        [&] {
          left = started_since_the_test_began();
          return left.empty();
        },
        threads_left_wait());
    if (ended) return;
    std::string named;
    for (const auto& thread : left) {
      named += "\n  '" + thread.name + "' (thread " + std::to_string(thread.id) + ", " +
               what_started_thread(thread.id).value_or("started by no pthread_create of this program") +
               ", waiting in " + wait_channel_of(thread.id) + ")";
    }
    ADD_FAILURE() << "this test left " << left.size() << " thread(s) running " << threads_left_wait().count() / 1000
                  << " s after its end: join what the test started, or have its owner end it when the test's "
                     "object ends (a thread kept for the process is listed by name in testing/threads_left.hpp)"
                  << named;
    // Blamed once: the next test is judged on the threads it starts itself.
    at_start_ = other_threads_of_this_process();
  }

  // Appended first of the checks, so that it hears of a test's end last (ends are told in the reverse
  // order), once the task pool is rested and what the test made is removed.
  static void install() { ::testing::UnitTest::GetInstance()->listeners().Append(new ThreadsLeftCheck); }

 private:
  static std::vector<std::function<void()>>& rests() {
    static std::vector<std::function<void()>> kept;
    return kept;
  }

  std::vector<ProcessThread> started_since_the_test_began() const {
    std::vector<ProcessThread> since;
    for (auto& thread : other_threads_of_this_process())
      if (std::find(at_start_.begin(), at_start_.end(), thread) == at_start_.end() && !kept_for_the_process(thread.name))
        since.push_back(std::move(thread));
    return since;
  }

  std::vector<ProcessThread> at_start_;
};

}  // namespace quelby::testing
