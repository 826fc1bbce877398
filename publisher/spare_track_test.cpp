/*
 * Checks when the spare is published, handed out and dropped, using callbacks that write to one
 * list of events. Delayed refills are queued in the fixture and run by fire on the test thread, so
 * nothing waits on a clock. Tracks are numbered as they are published, so an expected list shows
 * both what happened and in which order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "publisher/recording_room_for_tests.hpp"
#include "publisher/spare_track.hpp"

namespace quelby::publisher {
namespace {

class SpareTrackTest : public ::testing::Test {
 protected:
  SpareTrack::Config config(std::chrono::milliseconds delay = std::chrono::milliseconds(2000)) {
    SpareTrack::Config c;
    c.publish = [this](const std::string& codec) -> std::expected<std::shared_ptr<VideoTrack>, std::string> {
      // Runs in the middle of a publication, when SpareTrack holds no lock, so a test can change
      // its state there.
      if (during_publish) during_publish();
      if (fail) return std::unexpected("refused");
      auto sid = "TR_" + std::to_string(++count);
      events.push_back("publish " + sid + " " + codec);
      return std::make_shared<testing::RecordingTrack>(record, sid, codec);
    };
    c.drop = [this](const std::shared_ptr<VideoTrack>& t) { events.push_back("drop " + t->sid()); };
    c.refill_delay = delay;
    c.allowed = [this] { return allowed; };
    c.after = [this](std::chrono::milliseconds d, std::function<void()> fn) {
      EXPECT_EQ(d, std::chrono::milliseconds(2000));
      pending.push_back(std::move(fn));
    };
    return c;
  }
  void fire() {
    // The queue is moved out first, so a function added during the loop waits for the next fire.
    auto due = std::move(pending);
    pending.clear();
    for (auto& fn : due) fn();
  }
  std::shared_ptr<testing::RoomRecord> record = std::make_shared<testing::RoomRecord>();
  std::vector<std::string> events;
  std::vector<std::function<void()>> pending;
  std::function<void()> during_publish;
  bool allowed = true, fail = false;
  int count = 0;
};

TEST_F(SpareTrackTest, TakeHandsOutTheSpareOfThatCodecAndRefillsLater) {
  SpareTrack spare(config());
  spare.refill("h264");
  EXPECT_EQ(spare.take("h264")->sid(), "TR_1");
  EXPECT_EQ(pending.size(), 1u);
  fire();
  EXPECT_EQ(spare.take("h265"), nullptr);  // the h264 spare is dropped
  fire();
  EXPECT_EQ(events, (std::vector<std::string>{"publish TR_1 h264", "publish TR_2 h264", "drop TR_2",
                                              "publish TR_3 h265"}));
  EXPECT_EQ(spare.take("h265")->sid(), "TR_3");
}

TEST_F(SpareTrackTest, PublicationsThatAreNoLongerWantedAreDropped) {
  SpareTrack spare(config());
  during_publish = [&] {
    during_publish = nullptr;
    spare.reset("h264");
  };
  spare.refill("h264");
  // The reset raised the generation during the publication, so TR_1 is dropped although its codec
  // is the one wanted.
  EXPECT_EQ(events, (std::vector<std::string>{"publish TR_1 h264", "drop TR_1"}));
  events.clear();
  allowed = false;
  spare.refill("h264");
  EXPECT_TRUE(events.empty());
  allowed = true;
  // Permission is asked before and after publishing; here it goes away in between.
  during_publish = [&] { allowed = false; };
  spare.refill("h264");
  EXPECT_EQ(events, (std::vector<std::string>{"publish TR_2 h264", "drop TR_2"}));
}

TEST_F(SpareTrackTest, CloseRetireAndZeroDelay) {
  SpareTrack now(config(std::chrono::milliseconds(0)));
  // With no delay the refill runs inside take and bypasses the fixture's queue.
  EXPECT_EQ(now.take("h264"), nullptr);
  EXPECT_EQ(events, std::vector<std::string>{"publish TR_1 h264"});  // published before take returned
  now.retire_idle();
  EXPECT_EQ(events.back(), "drop TR_1");
  now.refill("h264");
  now.close();
  EXPECT_EQ(events.back(), "drop TR_2");
  now.refill("h264");
  // Once closed, take finds nothing and its refill publishes nothing, so the last event stays.
  EXPECT_EQ(now.take("h264"), nullptr);
  EXPECT_EQ(events.back(), "drop TR_2");
  fail = true;
  SpareTrack failing(config());
  // A failed publication leaves no spare and adds no event.
  failing.refill("h264");
  EXPECT_EQ(failing.take("h264"), nullptr);
}

}  // namespace
}  // namespace quelby::publisher
