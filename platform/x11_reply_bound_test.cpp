#include "platform/x11_reply_bound.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/x11_connection.hpp"
#include "testing/eventually.hpp"
#include "testing/held_display.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/private_display.hpp"

namespace quelby::platform {
namespace {

// A short bound, so that a test that is told waits little.
constexpr std::chrono::milliseconds short_limit{400};

using quelby::testing::ServerHolder;

// What the watch told, kept for the test's thread.
struct Told {
  std::mutex mutex;
  std::optional<X11ReplyBoundEnd> end;
  int times = 0;
  X11ReplyBound::OnEnd callback() {
    return [this](const X11ReplyBoundEnd& how) {
      std::lock_guard lock(mutex);
      end = how;
      ++times;
    };
  }
  bool told() {
    std::lock_guard lock(mutex);
    return end.has_value();
  }
};

// Another program holds the server, from before the watch opens its connection (its handshake is
// unanswered) or after it had answers: the watch tells it as held, once, after the bound.
TEST(X11ReplyBound, AServerHeldByAnotherProgramIsToldAsHeldOnce) {
  quelby::testing::PrivateDisplay display;
  ASSERT_TRUE(display.start());
  for (const bool before_the_watch : {true, false}) {
    SCOPED_TRACE(before_the_watch ? "held before the watch opened" : "held after answers");
    ServerHolder holder(display.name());
    ASSERT_TRUE(holder.usable());
    if (before_the_watch) {
      ASSERT_TRUE(holder.hold());
    }
    Told told;
    {
      X11ReplyBound bound(display.name(), short_limit, told.callback());
      if (!before_the_watch) {
        ASSERT_TRUE(quelby::testing::eventually([&] { return bound.answers() > 0; }));
        ASSERT_TRUE(holder.hold());
      }
      ASSERT_TRUE(quelby::testing::eventually([&] { return told.told(); })) << "a held server was never told";
      holder.let_go();
      // Ended while its connection may still be waiting: the end is not held up by the server.
    }
    std::lock_guard lock(told.mutex);
    EXPECT_EQ(told.end->kind, X11ReplyBoundEnd::Kind::held);
    EXPECT_EQ(told.end->why, "the X display answered nothing for 400 ms");
    EXPECT_EQ(told.times, 1);
  }
}

// A server that answers, however long the watch runs past its bound, is never told; the watch's
// end comes at once.
TEST(X11ReplyBound, AServerThatAnswersIsNeverToldHeld) {
  quelby::testing::PrivateDisplay display;
  ASSERT_TRUE(display.start());
  Told told;
  {
    X11ReplyBound bound(display.name(), short_limit, told.callback());
    // Ten questions take five bounds' time at least.
    ASSERT_TRUE(quelby::testing::eventually([&] { return bound.answers() >= 10; }));
  }
  EXPECT_FALSE(told.told());
}

// The watch takes what it needs of the environment before its constructor returns: the display it
// was made for is the one it asks, though the variable is gone by the time its thread connects.
TEST(X11ReplyBound, AWatchOfTheDisplayInTheEnvironmentAsksItAfterTheVariableIsGone) {
  quelby::testing::PrivateDisplay display;
  ASSERT_TRUE(display.start());
  Told told;
  std::optional<X11ReplyBound> bound;
  {
    const quelby::testing::ScopedEnv shown("DISPLAY", display.name());
    bound.emplace("", short_limit, told.callback());
  }
  const quelby::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  EXPECT_TRUE(quelby::testing::eventually([&] { return bound->answers() > 0 || told.told(); }));
  EXPECT_GT(bound->answers(), 0u) << "the watch read $DISPLAY on its own thread";
  bound.reset();
  EXPECT_FALSE(told.told());
}

// The watch cannot ask (nobody serves the display; the server ends under it): the bound can no
// longer be kept, and that is told, each as what it is, not as a hold.
TEST(X11ReplyBound, AWatchThatCannotAskIsToldAsLost) {
  {
    Told told;
    X11ReplyBound bound(":" + std::to_string(6000 + ::getpid() % 1000), short_limit, told.callback());
    ASSERT_TRUE(quelby::testing::eventually([&] { return told.told(); }));
    std::lock_guard lock(told.mutex);
    EXPECT_EQ(told.end->kind, X11ReplyBoundEnd::Kind::not_opened);
    EXPECT_EQ(told.end->why, "cannot open a connection of its own to the X display");
  }
  quelby::testing::PrivateDisplay display;
  ASSERT_TRUE(display.start());
  Told told;
  X11ReplyBound bound(display.name(), short_limit, told.callback());
  ASSERT_TRUE(quelby::testing::eventually([&] { return bound.answers() > 0; }));
  display.stop();
  ASSERT_TRUE(quelby::testing::eventually([&] { return told.told(); }));
  std::lock_guard lock(told.mutex);
  EXPECT_EQ(told.end->kind, X11ReplyBoundEnd::Kind::closed);
  EXPECT_EQ(told.end->why, "its connection to the X display was closed");
}

}  // namespace
}  // namespace quelby::platform
