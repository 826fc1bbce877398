/*
 * Checks the progress record, the resume notice, the byte arithmetic and the permit through their
 * public functions. The record and the stage are shared by the whole process, so tests that touch
 * them use a fixture that resets both first, while the others are plain tests. Where events
 * matter, a RecordingApp takes the place of the interface and lets them be read back.
 */
#include "host/computers/linux_image_progress.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "host/common/recording_app.hpp"

namespace quelby::computers {
namespace {

constexpr std::uint64_t mib = 1024ull * 1024;

class SetupProgressTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so what an earlier test left behind does not matter. The
  // permit is not part of this reset.
  void SetUp() override { reset_setup_progress_for_testing(); }
};

TEST_F(SetupProgressTest, FreshRecordHasTwelveKeysInOrder) {
  // Comparing the whole string pins the key order and the compact spacing as well as the defaults.
  EXPECT_EQ(setup_progress_json(linux_environment_status()),
            R"({"phase":"idle","operation":"install","receivedBytes":0,"totalBytes":0,"percent":0,"detail":"",)"
            R"("release":"","installedRelease":"","availableRelease":"","updateAvailable":false,"checkedAt":0,)"
            R"("blocked":""})");
  EXPECT_EQ(linux_image_stage(), "inspect");
}

TEST_F(SetupProgressTest, PercentIsCappedAndBlockedIsClearedByEveryProgress) {
  // One value above the cap, one below and one exactly on it; only 250 is changed.
  for (auto [given, stored] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{250, 100}, {40, 40}, {100, 100}}) {
    set_progress("refresh", "download", 1, 2, given, "d");
    EXPECT_EQ(linux_environment_status().percent, stored);
  }
  // The stage goes first because set_refresh_error reads it at the moment of the call.
  set_linux_image_stage("disk_space");
  set_refresh_error("no room");
  auto record = linux_environment_status();
  EXPECT_EQ(record.phase, "error");
  EXPECT_EQ(record.operation, "refresh");
  EXPECT_EQ(record.blocked, "disk_space");
  EXPECT_TRUE(linux_image_blocked_by_disk_space());
  set_progress("refresh", "checking", 0, 0, 0, "");
  EXPECT_EQ(linux_environment_status().blocked, "");
  EXPECT_FALSE(linux_image_blocked_by_disk_space());

  // The same error under another stage must not count as a lack of space.
  set_linux_image_stage("download");
  set_refresh_error("dropped");
  EXPECT_EQ(linux_environment_status().blocked, "");
  EXPECT_FALSE(linux_image_blocked_by_disk_space());
}

TEST_F(SetupProgressTest, BlockedByDiskSpaceNeedsErrorPhase) {
  set_linux_image_stage("disk_space");
  set_refresh_error("no room");
  set_refresh_done();  // leaves "blocked" as it was, phase "done"
  EXPECT_EQ(linux_environment_status().blocked, "disk_space");
  EXPECT_FALSE(linux_image_blocked_by_disk_space());
}

TEST_F(SetupProgressTest, ResumedBytesSetPercentOnlyWithATotal) {
  ResumeNotice notice;
  set_resume_notice(notice, "note", 0);
  // With a total of 0 no percent can be worked out, so finding 33 again shows that the stored
  // value was left alone.
  set_progress("install", "download", 0, 0, 33, "");
  set_resumed_bytes(100 * mib, notice);
  EXPECT_EQ(linux_environment_status().percent, 33u);
  EXPECT_EQ(linux_environment_status().detail, "note");
  set_progress("install", "download", 0, 200 * mib, 0, "");
  set_resumed_bytes(100 * mib, notice);
  EXPECT_EQ(linux_environment_status().percent, 50u);
  EXPECT_EQ(linux_environment_status().receivedBytes, 100 * mib);
  // A position past the total, even one whose percent would overflow, stays at 100.
  set_resumed_bytes(std::numeric_limits<std::uint64_t>::max(), notice);
  // The product saturates at 2^64-1; divided by 200 MiB that is still far above 100, so the cap
  // decides.
  EXPECT_EQ(linux_environment_status().percent, 100u);
}

TEST(ConnectionDroppedNotice, SizesInMegabytesBelowAGigabyteElseOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    const char* size;
  };
  // 734003200 is 700 × 1048576. 1073741823 is one byte short of a gibibyte and rounds down to 1023
  // MB, while 1610612736 is one and a half gibibytes.
  for (auto c : std::vector<Case>{{734003200, "700 MB"}, {0, "0 MB"}, {1073741823, "1023 MB"},
                                  {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"}}) {
    EXPECT_EQ(connection_dropped_notice(2, 5, c.bytes),
              std::string("The connection dropped. Resuming from ") + c.size + " (try 2 of 5)…");
  }
}

TEST_F(SetupProgressTest, NoticeStaysForEightMebibytesAfterTheResume) {
  common::test::RecordingApp app;
  ResumeNotice notice;
  const std::uint64_t r = 300 * mib;
  on_download_resumed(notice, 2, 5, r);
  EXPECT_EQ(linux_environment_status().detail, connection_dropped_notice(2, 5, r));
  // Exactly on the edge, at 308 MiB: the comparison is strict, so the notice stays.
  emit_install_download_progress(app, notice, r + resume_notice_span, 1000 * mib);
  EXPECT_EQ(linux_environment_status().detail, connection_dropped_notice(2, 5, r));
  // One byte further clears it.
  emit_install_download_progress(app, notice, r + resume_notice_span + 1, 1000 * mib);
  EXPECT_EQ(linux_environment_status().detail, "");
  // Back inside the span, yet the detail stays empty, because the text was erased and not just
  // hidden.
  emit_install_download_progress(app, notice, r + 1, 1000 * mib);
  EXPECT_EQ(linux_environment_status().detail, "");
}

TEST_F(SetupProgressTest, DownloadEventsCarryTheOperationOfARefreshOnly) {
  common::test::RecordingApp app;
  ResumeNotice notice;
  emit_install_download_progress(app, notice, 5, 0);
  EXPECT_EQ(linux_environment_status().percent, 100u);  // 500 %, capped; no division by zero
  // 50 × 100 / 200 gives 25, the same in the record and in the event, as no cap applies.
  emit_refresh_download_progress(app, notice, 50, 200);
  auto record = linux_environment_status();
  EXPECT_EQ(record.operation, "refresh");
  EXPECT_EQ(record.percent, 25u);
  auto events = app.events();
  // An ASSERT, since the lines below index both events and must not run when there are fewer.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "setup://environment-progress");
  EXPECT_EQ(events[0].payload, R"({"phase":"download","receivedBytes":5,"totalBytes":0,"percent":500})");
  EXPECT_EQ(events[1].payload,
            R"({"operation":"refresh","phase":"download","receivedBytes":50,"totalBytes":200,"percent":25})");
}

TEST(SaturatingArithmetic, SumsAndProductsStopAtTheTop) {
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add(top, 1), top);
  EXPECT_EQ(saturating_add(top - 1, 1), top);
  EXPECT_EQ(saturating_add(2, 3), 5u);
  // top / 2 + 1 is 2^63, and twice that is 2^64, one more than fits.
  EXPECT_EQ(saturating_mul(top / 2 + 1, 2), top);
  EXPECT_EQ(saturating_mul(0, top), 0u);
  // The product saturates before the division by 1, and the result is not capped at 100.
  EXPECT_EQ(download_percent(top, 1), top);
  EXPECT_EQ(download_percent(1, 3), 33u);
}

TEST(SetupPermitTest, OnePermitGivenBackWhenDropped) {
  auto first = try_take_setup_permit();
  ASSERT_TRUE(first);
  EXPECT_FALSE(try_take_setup_permit());
  // Resetting the optional runs the permit's destructor, which frees it for the next call.
  first.reset();
  // The permit taken here is a temporary and is given back by the end of the statement.
  EXPECT_TRUE(try_take_setup_permit());
}

}  // namespace
}  // namespace quelby::computers
