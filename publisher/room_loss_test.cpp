/*
 * Checks that a fallback gate admits one action at a time until one succeeds, and that the first
 * recorded room loss decides the error a run ends with.
 */
#include "publisher/room_loss.hpp"
#include "testing/bounded_wait.hpp"

#include <gtest/gtest.h>

#include <future>

namespace quelby::publisher {
namespace {

TEST(FallbackGate, OneActionAtATimeAndNoneAfterASuccess) {
  FallbackGate gate;
  std::promise<void> entered, release;
  // The async policy matters: a deferred action would start only when its value is asked for,
  // after the wait for its start below.
  auto first = std::async(std::launch::async, [&] {
    return gate.run([&] {
      entered.set_value();
      auto released = release.get_future();
      (void)quelby::testing::future_ready_within(released, "the test to let the first action go");
      return false;
    });
  });
  auto in_flight = entered.get_future();
  ASSERT_TRUE(quelby::testing::future_ready_within(in_flight, "the first action to start"));
  int runs = 0;
  // A call while one is in flight returns at once without running.
  EXPECT_FALSE(gate.run([&] { return ++runs, true; }));
  release.set_value();
  EXPECT_FALSE(quelby::testing::value_within(first, "the first action once let go"));

  // A failed fallback may be tried again; a successful one never runs again.
  EXPECT_TRUE(gate.run([&] { return ++runs, true; }));
  EXPECT_FALSE(gate.run([&] { return ++runs, true; }));
  // Of the three counting calls only the second ran: the first met the action in flight, the third
  // followed a success.
  EXPECT_EQ(runs, 1);
}

TEST(RoomLoss, TheFirstLossNamesTheRunsEnd) {
  std::expected<void, std::string> clean, failed = std::unexpected(std::string("helper cast died: x"));
  RoomLoss none;
  EXPECT_TRUE(none.outcome(clean));
  EXPECT_EQ(none.outcome(failed).error(), "publish loop ended: helper cast died: x");

  RoomLoss loss;
  int stops = 0;
  loss.lost("the room ended the session (ROOM_DELETED)", [&] { ++stops; });
  loss.lost("later", [&] { ++stops; });
  // The later loss still runs its stop, though its reason is dropped.
  EXPECT_EQ(stops, 2);
  // A recorded loss outranks the run's own result, clean or failed.
  for (const auto& ran : {clean, failed}) {
    EXPECT_EQ(loss.outcome(ran).error(), "room disconnected: the room ended the session (ROOM_DELETED)");
  }
}

}  // namespace
}  // namespace quelby::publisher
