#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "platform/process.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/recording_room_for_tests.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::publisher {
namespace {

using quelby::testing::ScopedEnv;

// The helper beside the program is found by its two names in order. One that could not be looked at
// (a failing disk) is taken all the same, so that its start says the cause: never "not found", and
// never the other name's program in its place.
class HelperPath : public quelby::testing::MachineRootTest {};

TEST_F(HelperPath, AHelperThatCannotBeLookedAtIsTakenForItsStartToSayWhy) {
  namespace fs = std::filesystem;
  const fs::path folder = root() / "bin";
  fs::create_directories(folder);
  const fs::path own = folder / "desk-publisher";
  std::ofstream(folder / "panestream-helper") << "helper";
  EXPECT_EQ(resolve_helper("", own), folder / "panestream-helper");
  EXPECT_EQ(resolve_helper("/configured/helper", own), fs::path("/configured/helper"));
  fs::path taken;
  {
    quelby::testing::FileFaultScope failing({.nth = 1, .text = (folder / "panestream-helper.exe").string() + "$",
                                             .error = EIO, .sticky = true, .looks = true});
    taken = resolve_helper("", own);
  }
  EXPECT_EQ(taken, folder / "panestream-helper.exe");
  fs::remove_all(folder);
  EXPECT_EQ(resolve_helper("", own), fs::path());
}

TEST(HelperHandles, ParsesTwoDistinctDescriptors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"5,6", ""},
      {"56", "want <stdin>,<stdout>, got \"56\""},
      {"0,6", "bad stdin handle \"0\""},
      {"x,6", "bad stdin handle \"x\""},
      {"-1,6", "bad stdin handle \"-1\""},
      {"5,5", "bad stdout handle \"5\""},
      {"5,", "bad stdout handle \"\""},
      {"5,6,7", "bad stdout handle \"6,7\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_helper_handles(c.text);
    EXPECT_EQ(parsed ? std::string() : parsed.error(), c.error) << c.text;
  }
}

TEST(HelperSession, MatchesOnlyTheOwnersInteractiveSession) {
  auto answer = [](bool interactive, bool agent_screen, std::optional<std::uint32_t> session, std::string sid) {
    HelperMsg m;
    m.interactive = interactive;
    m.agent_screen = agent_screen;
    m.session_id = session;
    m.user_sid = std::move(sid);
    return m;
  };
  EXPECT_TRUE(session_matches("S-1-5-21-1", 1, answer(true, false, 1, "s-1-5-21-1")));
  EXPECT_FALSE(session_matches("S-1-5-21-1", 1, answer(true, false, 1, "S-1-5-21-2")));
  EXPECT_FALSE(session_matches("S-1-5-21-1", 1, answer(true, false, std::nullopt, "S-1-5-21-1")));
  EXPECT_FALSE(session_matches("S-1-5-21-1", 1, answer(false, false, 1, "S-1-5-21-1")));
  EXPECT_TRUE(session_matches("S-1-5-21-1", 0, answer(false, true, 0, "S-1-5-21-1")));
  EXPECT_FALSE(session_matches("S-1-5-21-1", 1, answer(false, true, 1, "S-1-5-21-1")));
  EXPECT_FALSE(session_matches("", 1, answer(true, false, 1, "")));
}

TEST(HelperCodec, NamesNormalise) {
  EXPECT_EQ(normalize_helper_codec(" HEVC "), "h265");
  EXPECT_EQ(normalize_helper_codec("video/h265"), "h265");
  EXPECT_EQ(normalize_helper_codec("vp9"), "h264");
  EXPECT_TRUE(is_helper_h264("Video/H264"));
  EXPECT_FALSE(is_helper_h264("h265"));
}

TEST(HelperLine, DecodesKnownMembersAndSkipsTheRest) {
  auto m = decode_helper_line(R"({"type":"session","session_id":3,"user_sid":"S","interactive":true,"extra":[1]})");
  EXPECT_EQ(m.type, "session");
  EXPECT_EQ(m.session_id, 3u);
  EXPECT_TRUE(m.interactive);
  EXPECT_EQ(decode_helper_line("not json").type, "_skip");
  EXPECT_EQ(decode_helper_line(R"({"type":"nal","len":"12"})").type, "_skip");
  EXPECT_EQ(decode_helper_line(R"({"type":"displays","displays":[{"id":4},{"id":9}]})").displays.size(), 2u);
}

TEST(SampleClock, StampsFollowThePresentationTimes) {
  struct Step {
    std::int64_t pts_ns, duration_ns;
    std::uint32_t advance;  // expected step of the timestamp (the first: absolute)
    std::int64_t duration;
  };
  const std::int64_t interval = 33'333'333;
  const Step steps[] = {
      {5'000'000'000, 0, SampleClock::first_timestamp, interval},  // first: 2^30 whatever the time
      {5'033'000'000, 33'333'333, 2999, 33'333'333},              // one frame interval: 2,999 ticks
      {10'033'000'000, -1, 450'000, interval},                    // 5 s later
      {9'000'000'000, 20'000'000'000, 2999, interval},            // backwards: one duration
      {9'000'000'100, 5, 1, 5},                                   // below one tick still advances
  };
  SampleClock clock;
  std::uint32_t previous = 0;
  bool first = true;
  for (const auto& s : steps) {
    auto stamp = clock.sample(s.pts_ns, s.duration_ns, interval);
    EXPECT_EQ(first ? stamp.rtp_timestamp : stamp.rtp_timestamp - previous, s.advance);
    EXPECT_EQ(stamp.duration_ns, s.duration);
    previous = stamp.rtp_timestamp;
    first = false;
  }
  clock.set_pending_gap(1'000'000'000);
  auto stamp = clock.sample(0, interval, interval);
  EXPECT_EQ(stamp.rtp_timestamp - previous, 90'000u);
}

class HelperSourceTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    log_path_ = root() / "helper-commands.log";
    log_env_ = std::make_unique<ScopedEnv>("FAKE_HELPER_LOG", log_path_.string());
  }
  void TearDown() override {
    log_env_.reset();
    MachineRootTest::TearDown();
  }
  HelperSourceConfig config() const {
    HelperSourceConfig c;
    c.path = FAKE_HELPER_PATH;
    c.fps = 30;
    return c;
  }
  std::vector<std::string> commands() const { return testing::logged_helper_commands(log_path_); }
  // The helper logs each command as it reads it; wait (bounded) until it has read `count`.
  std::vector<std::string> commands_after(size_t count) const {
    std::vector<std::string> lines;
    (void)quelby::testing::eventually([&] { return (lines = commands()).size() >= count; });
    return lines;
  }
  std::filesystem::path log_path_;
  std::unique_ptr<ScopedEnv> log_env_;
};

TEST_F(HelperSourceTest, PreflightAsksForTheDisplayAndPermissionsButNotTheSessionWithoutAnOwner) {
  HelperSource source(config());
  ASSERT_TRUE(source.spawn());
  EXPECT_EQ(source.display_id(), 7);
  source.close();
  EXPECT_EQ(commands(), (std::vector<std::string>{"list_displays", "permission", "axpermission"}));
}

TEST_F(HelperSourceTest, SessionCheckAgainstTheOwner) {
  auto c = config();
  c.owner_sid = "S-1-5-21-3623811015-3361044348-30300820-1000";
  c.display_id = 0;
  {
    ScopedEnv session("FAKE_HELPER_SESSION",
                      R"({"interactive":true,"session_id":1,"user_sid":"s-1-5-21-3623811015-3361044348-30300820-1000"})");
    HelperSource source(c);
    EXPECT_TRUE(source.spawn());
  }
  {
    ScopedEnv session("FAKE_HELPER_SESSION", R"({"interactive":true,"session_id":1,"user_sid":"S-1-5-21-9"})");
    HelperSource source(c);
    auto spawned = source.spawn();
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), "the capture helper is not in the desktop owner's session");
    EXPECT_TRUE(source.closed());
  }
}

TEST_F(HelperSourceTest, StartUpFailures) {
  auto c = config();
  c.path.clear();
  HelperSource missing(c);
  auto spawned = missing.spawn();
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "panestream-helper not found (set --helper or $K2K_PANESTREAM_HELPER)");

  c = config();
  c.stage_limit = std::chrono::milliseconds(300);
  ScopedEnv silent("FAKE_HELPER_MODE", "silent_permission");
  HelperSource slow(c);
  spawned = slow.spawn();
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "helper permission/display preflight timed out");
  spawned = slow.spawn();
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "helper closed before startup");
}

TEST_F(HelperSourceTest, CastWritesStampedSamplesUntilTheHelperEnds) {
  ScopedEnv mode("FAKE_HELPER_MODE", "frames_5");
  HelperSource source(config());
  ASSERT_TRUE(source.spawn());
  auto codec = source.begin_cast();
  ASSERT_TRUE(codec) << codec.error();
  EXPECT_EQ(*codec, "h264");
  source.arm_first_sample_deadline();
  auto record = std::make_shared<testing::RoomRecord>();
  auto track = std::make_shared<testing::RecordingTrack>(record, "TR_1", "h264");
  int first_samples = 0;
  source.on_first_sample = [&](const std::string&) { ++first_samples; };
  auto ran = source.run(track, 33'333'333);
  EXPECT_TRUE(ran) << ran.error();
  EXPECT_EQ(first_samples, 1);
  ASSERT_EQ(record->samples.size(), 5u);
  EXPECT_EQ(record->samples[0].rtp_timestamp, SampleClock::first_timestamp);
  for (size_t i = 1; i < record->samples.size(); ++i) {
    EXPECT_EQ(record->samples[i].rtp_timestamp - record->samples[i - 1].rtp_timestamp, 2999u);
  }
  // Annex-B with an IDR picture first.
  EXPECT_EQ(record->samples[0].bytes[0], 0);
  auto cmds = commands();
  auto start = std::find(cmds.begin(), cmds.end(), "start_cast");
  ASSERT_NE(start, cmds.end());
  EXPECT_EQ(*std::prev(start), "capabilities");
}

TEST_F(HelperSourceTest, CastErrorEndsTheLoopAndMissingCapabilitiesStillCast) {
  ScopedEnv mode("FAKE_HELPER_MODE", "no_capabilities,cast_error_after_2");
  HelperSource source(config());
  ASSERT_TRUE(source.spawn());
  ASSERT_TRUE(source.begin_cast());
  auto record = std::make_shared<testing::RoomRecord>();
  auto ran = source.run(std::make_shared<testing::RecordingTrack>(record, "TR_1", "h264"), 33'333'333);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "helper cast died: capture lost");
  EXPECT_EQ(record->samples.size(), 2u);
}

TEST_F(HelperSourceTest, HelperOutputEndingBeforeAnySampleIsANormalEnd) {
  ScopedEnv mode("FAKE_HELPER_MODE", "frames_0");
  HelperSource source(config());
  ASSERT_TRUE(source.spawn());
  ASSERT_TRUE(source.begin_cast());
  source.arm_first_sample_deadline();
  auto record = std::make_shared<testing::RoomRecord>();
  EXPECT_TRUE(source.run(std::make_shared<testing::RecordingTrack>(record, "TR_1", "h264"), 33'333'333));
}

TEST_F(HelperSourceTest, FirstSampleDeadlineClosesTheHelperAndEndsTheLoop) {
  // The program's own stage limit: the same limit bounds the helper's start and its cast, which
  // must come within it, and then its first sample, which never comes.
  ScopedEnv mode("FAKE_HELPER_MODE", "no_frames");
  HelperSource source(config());
  ASSERT_TRUE(source.spawn());
  ASSERT_TRUE(source.begin_cast());
  source.arm_first_sample_deadline();
  auto record = std::make_shared<testing::RoomRecord>();
  auto ran = source.run(std::make_shared<testing::RecordingTrack>(record, "TR_1", "h264"), 33'333'333);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "helper first video sample timed out");
  EXPECT_TRUE(source.closed());
}

TEST_F(HelperSourceTest, ParkAndResumeSendOneCommandEach) {
  HelperSource source(config());
  ASSERT_TRUE(source.spawn());
  EXPECT_TRUE(source.set_paused(true));
  EXPECT_TRUE(source.set_paused(true));
  EXPECT_TRUE(source.set_paused(false));
  EXPECT_EQ(commands_after(6), (std::vector<std::string>{"list_displays", "permission", "axpermission", "stop_cast",
                                                   "start_cast", "keyframe"}));
  source.close();
  EXPECT_FALSE(source.set_paused(true));
}

TEST_F(HelperSourceTest, KeyframeRequestsAreRateLimited) {
  HelperSource source(config());
  ASSERT_TRUE(source.spawn());
  source.request_keyframe_rate_limited(false);
  source.request_keyframe_rate_limited(false);  // within the second: dropped
  source.request_keyframe_rate_limited(true);   // forced: sent
  source.allow_next_keyframe();
  source.request_keyframe_rate_limited(false);  // bypass: sent
  auto cmds = commands_after(6);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "keyframe"), 3);
}

TEST_F(HelperSourceTest, TakesOverInheritedPipesWithoutOwningTheProcess) {
  int to_helper[2], from_helper[2];
  ASSERT_EQ(::pipe2(to_helper, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_helper, O_CLOEXEC), 0);
  platform::ProcessOptions options;
  options.program = FAKE_HELPER_PATH;
  options.stdin_target = platform::StdioTarget::descriptor(to_helper[0]);
  options.stdout_target = platform::StdioTarget::descriptor(from_helper[1]);
  auto helper = platform::start_process(options);
  ASSERT_TRUE(helper);
  ::close(to_helper[0]);
  ::close(from_helper[1]);
  auto c = config();
  c.path = "/nonexistent";
  c.handles = std::to_string(to_helper[1]) + "," + std::to_string(from_helper[0]);
  {
    HelperSource source(c);
    ASSERT_TRUE(source.spawn());
    EXPECT_EQ(source.display_id(), 7);
  }
  // Closing the source closed the helper's input: it ends by itself.
  auto status = helper->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
}

}  // namespace
}  // namespace quelby::publisher
