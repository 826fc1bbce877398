// The media library reads its variables (and its plugins' and GLib's) with getenv as it starts, on
// whichever thread prepares the first peer, beside the publisher's other threads: a variable added
// on another thread meanwhile may move the C library's table to new memory and free the old one
// under such a read. Its start runs with the environment held unchanged.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/environment_for_tests.hpp"
#include "publisher/room_webrtc.hpp"
#include "testing/alone_in_own_process.hpp"
#include "testing/environment_table.hpp"

namespace {

// Whether reads of variables are watched, and what was read with the environment held and not.
std::atomic<bool> watching{false};
std::mutex names_mutex;
std::vector<std::string> held_names;
std::vector<std::string> unheld_names;

}  // namespace

// This program's getenv, which the libraries it loads call in place of the C library's: it reads
// the table as the C library's does, and notes, while watching, each name read and whether the
// reading thread held the environment.
extern "C" char* getenv(const char* name) {
  if (watching.load()) {
    std::lock_guard lock(names_mutex);
    (quelby::platform::environment_held_on_this_thread() ? held_names : unheld_names).emplace_back(name);
  }
  return quelby::testing::value_in_environment_table(name);
}

namespace quelby::publisher {
namespace {

TEST(MediaLibraryStart, EveryVariableItReadsAsItStartsItReadsWithTheEnvironmentHeld) {
  const bool alone_in_its_process = ::testing::UnitTest::GetInstance()->test_to_run_count() == 1;
  if (gst_is_initialized() && alone_in_its_process)
    GTEST_FAIL() << "the media library was started before any test of this program ran";
  if (!alone_in_its_process) {
    // The library starts once per process, and an earlier test of the program may have started
    // it; and the watch sees every thread's reads, so a thread an earlier test left resting (a
    // pool, a library's own) that reads a variable while the start runs would be taken for the
    // start's. Beside other tests, the test runs again alone, in a process where no start has
    // been and no other test ran.
    const auto alone = quelby::testing::run_this_test_alone();
    ASSERT_TRUE(alone.ran) << "the test could not be run alone in a process of its own";
    EXPECT_EQ(alone.code, 0) << "run alone in a process of its own, the test failed:\n" << alone.output;
    return;
  }
  watching = true;
  WebRtcPeer::prepare();
  watching = false;
  std::lock_guard lock(names_mutex);
  std::string unheld;
  for (const auto& name : unheld_names) unheld += " " + name;
  EXPECT_FALSE(held_names.empty()) << "the start read no variable at all, so the watch saw nothing";
  EXPECT_TRUE(unheld_names.empty()) << "read with the environment not held:" << unheld;
}

}  // namespace
}  // namespace quelby::publisher
