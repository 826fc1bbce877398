// The media library reads its variables (and its plugins' and GLib's) with getenv as it starts, on
// whichever thread prepares the first peer, beside the publisher's other threads: a variable added
// on another thread meanwhile may move the C library's table to new memory and free the old one
// under such a read. Its start runs with the environment held unchanged. The loopback room starts it
// before it listens.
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
#include "testing/room_server/loopback_room_server.hpp"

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

// Whether the calling test runs in a process where the media library has not started and no other
// test ran. The library starts once per process, and an earlier test of the program may have
// started it (or left a thread resting that reads variables while the start runs); beside other
// tests, the test runs again alone in a new process, takes that run's verdict here and answers
// false.
bool in_a_process_of_its_own() {
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
    EXPECT_FALSE(gst_is_initialized()) << "the media library was started before any test of this program ran";
    return !gst_is_initialized();
  }
  const auto alone = quelby::testing::run_this_test_alone();
  EXPECT_TRUE(alone.ran) << "the test could not be run alone in a process of its own";
  EXPECT_EQ(alone.code, 0) << "run alone in a process of its own, the test failed:\n" << alone.output;
  return false;
}

TEST(MediaLibraryStart, EveryVariableItReadsAsItStartsItReadsWithTheEnvironmentHeld) {
  if (!in_a_process_of_its_own()) return;
  watching = true;
  WebRtcPeer::prepare();
  watching = false;
  std::lock_guard lock(names_mutex);
  std::string unheld;
  for (const auto& name : unheld_names) unheld += " " + name;
  EXPECT_FALSE(held_names.empty()) << "the start read no variable at all, so the watch saw nothing";
  EXPECT_TRUE(unheld_names.empty()) << "read with the environment not held:" << unheld;
}

// A publisher run as a child program waits for the loopback room's answer to its first offer with
// the limit it has for rooms on the network; the room has the library started (and the process's
// DTLS key made) before it listens, so that no answer carries that cold start.
TEST(MediaLibraryStart, TheLoopbackRoomHasItStartedBeforeItListens) {
  if (!in_a_process_of_its_own()) return;
  auto room = quelby::testing::LoopbackRoomServer::start();
  ASSERT_TRUE(room) << room.error();
  EXPECT_TRUE(gst_is_initialized());
}

}  // namespace
}  // namespace quelby::publisher
