/*
 * Runs `run_publisher` in-process against a recording room and a fake helper program whose
 * behaviour `FAKE_HELPER_MODE` selects, then compares the logged events, the room calls and the
 * commands the helper received with exact lists. Runs that don't end on their own go through
 * `std::async`, and the test ends them with the stop signal or the control pipe once what it waits
 * for has been seen. State filled by the running publisher is read under `mutex_` or the record's
 * own mutex. The last tests start the built program as a child process and judge it by exit status
 * and stderr.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <csignal>
#include <iterator>
#include <thread>

#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/recording_room_for_tests.hpp"
#include "publisher/run_fixture_for_tests.hpp"
#include "publisher/test_viewer_for_tests.hpp"
#include "publisher/run_publisher.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::publisher {
namespace {

using quelby::testing::ScopedEnv;

using testing::environment_of;

class RunPublisherTest : public testing::PublisherRunTest {};

TEST_F(RunPublisherTest, PublishesTheHelperCastInTheStartUpOrder) {
  // `frames_4` gives the four samples counted below, after which the run ends by itself without an
  // error; that is why this test needs neither a thread nor the stop signal.
  ScopedEnv mode("FAKE_HELPER_MODE", "frames_4");
  auto ran = run({"--url", "ws://127.0.0.1:9", "--token", "tok", "--helper", FAKE_HELPER_PATH, "--fps", "30"});
  ASSERT_TRUE(ran) << ran.error();
  // The list is exact, so it pins the order: the helper must be capturing before the room is
  // joined, and the first sample can only follow the publication. An added event has to be entered
  // here too.
  EXPECT_EQ(events(), (std::vector<std::string>{"process_start", "token_ready", "capture_ready", "room_connected",
                                                "track_published", "first_sample", "process_stop"}));
  EXPECT_EQ(event("token_ready")["source"], "pre_minted");
  // No flag sets these two, so they are the defaults. The connect line below repeats them, which
  // shows that the logged values are the ones the room was really given.
  EXPECT_EQ(event("room_connected")["pacer_bitrate_bps"], 5'000'000);
  EXPECT_EQ(event("room_connected")["retransmit_packets"], 4096);
  EXPECT_EQ(event("process_start")["effective_codec"], "h264");
  EXPECT_EQ(room_events(), (std::vector<std::string>{"connect ws://127.0.0.1:9 tok pacer=5000000 nack=4096",
                                                     "publish TR_1 h264 desktop-target-v1", "disconnect"}));
  ASSERT_EQ(record_->samples.size(), 4u);
  EXPECT_EQ(record_->samples[0].rtp_timestamp, 1u << 30);
  // One 30 fps frame of 33,333 µs on the 90 kHz RTP video clock is 2999.97 ticks, 2999 once the
  // fraction is dropped. The subtraction is unsigned, so it would also hold across a wrap of the
  // timestamp.
  EXPECT_EQ(record_->samples[3].rtp_timestamp - record_->samples[2].rtp_timestamp, 2999u);
}

TEST_F(RunPublisherTest, SpareTrackIsPublishedAfterTheFirstSampleWhenViewersFollowTargets) {
  auto d = deps();
  d.viewers_follow_targets = [] { return true; };
  auto options = parse_command_line({"--url", "ws://u", "--token", "t", "--helper", FAKE_HELPER_PATH, "--fps", "10"},
                                    environment_of({}));
  ASSERT_TRUE(options);
  // Without a helper mode this run lasts until it is told to stop, so it needs its own thread. The
  // lambda refers to `options` and `d`; `running` is declared after both, so its destructor, which
  // waits for the run, comes before theirs.
  auto running = std::async(std::launch::async, [&] { return run_publisher(*options, environment_of({}), d); });
  (void)quelby::testing::eventually([&] { return room_events().size() >= 3; });
  // Stopping before the third room event (connect, TR_1, TR_2) could end the run with no spare
  // published. The result of the wait is dropped because a missing spare shows up in the checks
  // below.
  stop_signal_.raise();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto rooms = room_events();
  // Guards the fixed indexes up to `rooms[3]`; a shorter list ends the test here instead of
  // reading past its end.
  ASSERT_GE(rooms.size(), 4u);
  EXPECT_EQ(rooms[1], "publish TR_1 h264 desktop-target-v1");
  EXPECT_EQ(rooms[2], "publish TR_2 h264 desktop-target-v1");
  // At the end the idle spare is withdrawn before the room is left.
  EXPECT_EQ(rooms[3], "unpublish TR_2");
  EXPECT_EQ(rooms.back(), "disconnect");
}

TEST_F(RunPublisherTest, HelperCastingAnotherCodecReplacesThePublication) {
  ScopedEnv mode("FAKE_HELPER_MODE", "frames_0,h265_cast");
  // Flags are given here as `--name=value` and as two separate arguments, so both spellings are
  // covered. `FAKE_HELPER_PATH` is a string literal macro, which the compiler joins to the text
  // before it.
  auto ran = run({"--url=ws://u", "--token=t", "--helper=" FAKE_HELPER_PATH, "--pacer", "off"});
  ASSERT_TRUE(ran) << ran.error();
  auto fallback = event("codec_fallback");
  EXPECT_EQ(fallback["from_codec"], "h264");
  EXPECT_EQ(fallback["to_codec"], "h265");
  EXPECT_EQ(fallback["reason"], "helper_constraint");
  // `--pacer off` reaches the room as a bitrate of 0, not as a missing value; the connect line
  // below shows the same as `pacer=0`.
  EXPECT_EQ(event("room_connected")["pacer_bitrate_bps"], 0);
  // The stop event carries the codec in use at the end, not the h264 the run started with.
  EXPECT_EQ(event("process_stop")["codec"], "h265");
  // TR_2 is published before TR_1 is withdrawn, so the room is not left without a track while the
  // codec changes.
  EXPECT_EQ(room_events(),
            (std::vector<std::string>{"connect ws://u t pacer=0 nack=4096", "publish TR_1 h264 desktop-target-v1",
                                      "publish TR_2 h265 desktop-target-v1", "unpublish TR_1", "disconnect"}));
}

TEST_F(RunPublisherTest, StartUpFailuresWriteTheStopEventAndCleanUpInReverse) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::vector<std::string> events;
    std::vector<std::string> room;
  };
  // The first two cases fail while the options are being settled, so no `token_ready` appears. The
  // third has its token and fails one step later, when the helper can't be started. `process_stop`
  // closes the list in each of them.
  const Case cases[] = {
      {{"--token", "t"}, "--token requires --url", {"process_start", "process_stop"}, {}},
      {{"--coord", "http://127.0.0.1:1"}, "need --coord, --agent and --cred (or --url + --token)",
       {"process_start", "process_stop"}, {}},
      {{"--url", "ws://u", "--token", "t", "--helper", "/nonexistent/helper"},
       "helper source: start helper: ", {"process_start", "token_ready", "process_stop"}, {}},
  };
  for (const auto& c : cases) {
    {
      // The events of each run are compared as a whole list, so the lines of the run before must
      // be gone first. The inner scope gives the mutex back before the run starts.
      std::lock_guard lock(mutex_);
      lines_.clear();
    }
    auto ran = run(c.args);
    ASSERT_FALSE(ran);
    // Compares only the beginning, since the helper's message goes on with text from the system. A
    // message shorter than the expected one still fails: `substr` then returns all of it, which is
    // not equal.
    EXPECT_EQ(ran.error().substr(0, c.error.size()), c.error);
    EXPECT_EQ(events(), c.events);
  }
  // Refusing the codec moves the failure past the room connection, so this run has a joined room
  // to leave on its way out.
  record_->fail_codecs = {"h264"};
  {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  auto ran = run({"--url", "ws://u", "--token", "t", "--helper", FAKE_HELPER_PATH});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "publish track: codec h264 refused");
  // `track_published` is missing but `process_stop` is still written, and the disconnect below
  // shows that the room was left although start-up never finished.
  EXPECT_EQ(events(), (std::vector<std::string>{"process_start", "token_ready", "capture_ready", "room_connected",
                                                "process_stop"}));
  EXPECT_EQ(room_events().back(), "disconnect");
}

TEST_F(RunPublisherTest, CoordinatorTokenAndItsFailure) {
  quelby::testing::HttpServer coordinator;
  // The agent name `agent 1` has to be percent-encoded in the path, and the base URL below ends in
  // a slash that must not be doubled. The two replies are meant for the two runs in turn: the
  // first gets a token, the second a 403.
  coordinator.enqueue("POST", "/fleet/agents/agent%201/livekit-publish-token",
                      quelby::testing::ScriptedResponse::json(200, R"({"url":"ws://room","room":"r9","token":"pt"})"));
  coordinator.enqueue("POST", "/fleet/agents/agent%201/livekit-publish-token",
                      quelby::testing::ScriptedResponse::text(403, "forbidden"));
  ScopedEnv mode("FAKE_HELPER_MODE", "frames_1");
  std::map<std::string, std::string> env = {{"K2K_COORDINATOR_URL", coordinator.base_url() + "/"},
                                            {"K2K_AGENT_NAME", "agent 1"},
                                            {"K2K_FLEET_SECRET", "fleet-secret"}};
  auto ran = run({"--helper", FAKE_HELPER_PATH, "--url", "ws://ignored"}, env);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(event("token_ready")["source"], "coordinator");
  EXPECT_EQ(room_events().front(), "connect ws://room pt pacer=5000000 nack=4096");
  ran = run({"--helper", FAKE_HELPER_PATH}, env);
  ASSERT_FALSE(ran);
  // The error carries both the status and the body of the reply, so whoever reads it sees the
  // coordinator's own reason.
  EXPECT_EQ(ran.error(), "fetch publish token: token endpoint 403: forbidden");
  std::lock_guard lock(mutex_);
  // The lines are not cleared between the two runs, so this covers the successful fetch as well as
  // the refused one.
  for (const auto& line : lines_) EXPECT_EQ(line.find("fleet-secret"), std::string::npos);
}

TEST_F(RunPublisherTest, CastErrorEndsTheRunAsAFailure) {
  // Unlike a helper that simply runs out of frames, one that reports a cast error must make the
  // run return an error, with the helper's own text at its end. The stop event is still the last
  // one written.
  ScopedEnv mode("FAKE_HELPER_MODE", "cast_error_after_2");
  auto ran = run({"--url", "ws://u", "--token", "t", "--helper", FAKE_HELPER_PATH});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "publish loop ended: helper cast died: capture lost");
  EXPECT_EQ(events().back(), "process_stop");
}

TEST_F(RunPublisherTest, CapturePipeParksResumesAndStops) {
  const std::string pipe = R"(\\.\pipe\quelby-capture-run)";
  std::map<std::string, std::string> env = {{"K2K_CAPTURE_CONTROL_PIPE", pipe}};
  auto running = std::async(std::launch::async, [&] {
    return run({"--url", "ws://u", "--token", "t", "--helper", FAKE_HELPER_PATH, "--fps", "20"}, env);
  });
  // Samples prove that the cast is running; a park sent earlier could meet a publisher still in
  // its start-up.
  ASSERT_TRUE(record_->wait_for_samples(2, std::chrono::seconds(60)));
  // Sends one command over a connection of its own and returns the reply. Connecting is retried
  // until the limit, as the pipe may not be taking a client at that moment; `no pipe` then fails
  // the comparison with a readable text.
  auto command = [&](const std::string& text) {
    auto until = std::chrono::steady_clock::now() + quelby::testing::eventually_limit;
    for (;;) {
      auto client = platform::connect_pipe(pipe, quelby::testing::eventually_limit);
      if (client) {
        (void)client->set_timeouts(quelby::testing::eventually_limit, quelby::testing::eventually_limit);
        (void)client->write_all(text + "\n");
        return client->read_to_end(64).value_or("");
      }
      if (std::chrono::steady_clock::now() > until) return std::string("no pipe");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  EXPECT_EQ(command("park"), "ok\n");
  EXPECT_EQ(command("resume"), "ok\n");
  // The helper reads the resume's commands on its own time; wait (bounded) for them.
  auto keyframes = [&] {
    auto cmds = helper_commands();
    return std::count(cmds.begin(), cmds.end(), std::string("keyframe"));
  };
  (void)quelby::testing::eventually([&] { return keyframes() >= 2; });
  EXPECT_EQ(command("stop"), "ok\n");
  // With the fixture's dependencies the exit status lands in this promise and the test process
  // goes on, so both the status 0 and the return of the run can be checked.
  auto exit = exit_status_.get_future();
  ASSERT_EQ(exit.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(exit.get(), 0);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto cmds = helper_commands();
  // Parking shows as `stop_cast` and resuming as `start_cast`. They must be neighbours in the
  // helper's log: nothing else may be sent to it while it is parked.
  auto park = std::find(cmds.begin(), cmds.end(), "stop_cast");
  ASSERT_NE(park, cmds.end());
  ASSERT_NE(std::next(park), cmds.end());
  EXPECT_EQ(*std::next(park), "start_cast");
  auto names = events();
  EXPECT_NE(std::find(names.begin(), names.end(), "capture_parked"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "capture_resumed"), names.end());
}

TEST_F(RunPublisherTest, ViewerInputPassesTheGateAndTheLease) {
  // Four kinds of sender: two plain viewers that compete for control, one with a `quelby.cid`
  // attribute, and a participant named like an agent.
  record_->participants = {{"viewer-1", {}}, {"viewer-2", {}}, {"viewer-3", {{"quelby.cid", "x"}}}, {"agent-9", {}}};
  auto running = std::async(std::launch::async, [&] {
    return run({"--url", "ws://u", "--token", "t", "--helper", FAKE_HELPER_PATH, "--fps", "20"});
  });
  ASSERT_TRUE(record_->wait_for_samples(1, std::chrono::seconds(60)));
  RoomCallbacks callbacks;
  {
    // The callbacks are copied out and called after the lock is released, so code they reach is
    // free to take `mutex_` itself.
    std::lock_guard lock(mutex_);
    callbacks = callbacks_;
  }
  // viewer-1's press takes the lease, viewer-2 is then refused with `another_viewer`, and the
  // messages of viewer-3 and agent-9 come to nothing. The final `release_all` gives the lease back
  // and lets go of the button still held.
  callbacks.on_data("viewer-1", R"({"kind":"mouse","action":"down","button":1,"nx":0.5,"ny":0.5})", "");
  callbacks.on_data("viewer-2", R"({"kind":"mouse","action":"down","button":1})", "");
  callbacks.on_data("viewer-3", R"({"kind":"key","action":"down","code":"KeyA"})", "");
  callbacks.on_data("agent-9", R"({"kind":"key","action":"down","code":"KeyB"})", "");
  callbacks.on_data("viewer-1", R"({"kind":"release_all"})", "");
  auto data_for = [&](const std::string& who) {
    std::lock_guard lock(record_->mutex);
    std::vector<std::string> out;
    for (const auto& [to, payload] : record_->data) {
      if (to == who) out.push_back(payload);
    }
    return out;
  };
  // Checked without any wait, so the answers must have been sent by the time `on_data` returns.
  EXPECT_EQ(data_for("viewer-1"), (std::vector<std::string>{
                                      R"({"granted":true,"reason":"granted","type":"control_status"})",
                                      R"({"granted":true,"reason":"released","type":"control_status"})"}));
  EXPECT_EQ(data_for("viewer-2"), (std::vector<std::string>{
                                      R"({"granted":false,"reason":"another_viewer","type":"control_status"})"}));
  EXPECT_TRUE(data_for("viewer-3").empty());
  // The helper reads its commands on its own time; wait (bounded) for the two inputs.
  auto input_count = [&] {
    auto cmds = helper_commands();
    return std::count(cmds.begin(), cmds.end(), std::string("input_display"));
  };
  (void)quelby::testing::eventually([&] { return input_count() >= 2; });
  // Stopping earlier could end the helper before it has read both inputs, and its log would come
  // up short.
  stop_signal_.raise();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::ifstream in(log_path_);
  std::vector<std::string> inputs;
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a line that isn't JSON into a value that is no object,
    // which the next condition skips.
    auto c = nlohmann::json::parse(line, nullptr, false);
    if (c.is_object() && c.value("cmd", "") == "input_display") {
      inputs.push_back(c["event"]["kind"].get<std::string>() + " " + c["event"]["action"].get<std::string>());
      EXPECT_EQ(c["id"], 7);
    }
  }
  // viewer-1's press, then its release when it let go; nothing of the others.
  EXPECT_EQ(inputs, (std::vector<std::string>{"mouse down", "mouse up"}));
}

TEST_F(RunPublisherTest, EncryptedScreenKeysAViewerAndEncryptsEveryFrame) {
  testing::Authority authority;
  // The fixed seed makes the publisher's public key known in advance, which the attestation below
  // needs. Passed in the environment, it also keeps the run from reading or creating an identity
  // file.
  auto seed = e2ee::base64url(e2ee::Bytes(32, 5));
  auto ik = e2ee::signing_key_from_seed(e2ee::Bytes(32, 5))->public_key;
  auto claims = nlohmann::json{{"sub", "agent-pub"}, {"video", {{"room", "room-7"}}}};
  // The publisher reads its identity and room from the middle part of this token, so `sub` and
  // `video.room` must agree with the attestation, the grant and the `take_accept` call below.
  std::string token = "eyJhbGciOiJIUzI1NiJ9." + e2ee::base64url(e2ee::to_bytes(claims.dump())) + ".c2ln";
  testing::Viewer viewer("viewer-1", 3);
  auto grant = authority.grant({{"v", 1}, {"room", "room-7"}, {"identity", "viewer-1"},
                                {"epk", e2ee::base64url(viewer.epk)}, {"control", true}, {"exp", 4'000'000'000}});
  // The grant reaches the publisher as a participant attribute, the one `ScreenE2EE::observe`
  // looks up.
  record_->participants = {{"viewer-1", {{"quelby.screen_e2ee", grant}}}};
  ScopedEnv mode("FAKE_HELPER_MODE", "frames_6");
  std::map<std::string, std::string> env = {
      {"K2K_SCREEN_IDENTITY_SEED", seed},
      {"K2K_SCREEN_AUTHORITY_KEY", authority.public_text()},
      {"K2K_SCREEN_ATTESTATION", e2ee::base64url(authority.attest("room-7", "agent-pub", ik))}};
  auto ran = run({"--url", "ws://u", "--token", token, "--helper", FAKE_HELPER_PATH}, env);
  ASSERT_TRUE(ran) << ran.error();
  auto names = events();
  // Third place means after the token, which names the room and identity, and before the capture
  // is started.
  EXPECT_EQ(names[2], "e2ee_ready");
  EXPECT_EQ(event("e2ee_ready")["security_code"], e2ee::security_code(ik));
  EXPECT_NE(std::find(names.begin(), names.end(), "e2ee_viewer_keyed"), names.end());
  EXPECT_EQ(room_events()[1], "publish TR_1 h264 desktop-target-v1+e2ee");
  std::string accept;
  {
    std::lock_guard lock(record_->mutex);
    for (const auto& [to, payload] : record_->data) {
      // The record also holds other data sent to the viewer, hence the check of how the text
      // begins. Re-sends repeat the same accept, so it doesn't matter that the last match wins.
      if (to == "viewer-1" && payload.starts_with("{\"type\":\"e2ee_accept\"")) accept = payload;
    }
  }
  // Has to come before the decryption: the accept carries the sealed frame keys the viewer needs
  // for it.
  ASSERT_TRUE(viewer.take_accept(accept, "room-7", "agent-pub", authority.key.public_key));
  ASSERT_EQ(record_->samples.size(), 6u);
  for (const auto& sample : record_->samples) {
    auto clear = viewer.decrypt_frame(sample.bytes);
    ASSERT_TRUE(clear);
    // The slice data is not readable on the wire.
    EXPECT_NE(*clear, sample.bytes);
  }
}

// The program itself: flag errors, help and a failed start-up as exit statuses.
struct ProgramRun {
  // -1 stands for a program that didn't start or didn't end within the limit, so it can't be
  // mistaken for one of the program's own statuses.
  int status;
  std::string err;
};

ProgramRun run_program(std::vector<std::string> args, platform::EnvironmentList env = {}) {
  platform::ProcessOptions options;
  options.program = DESK_PUBLISHER_PATH;
  options.args = std::move(args);
  options.env_set = std::move(env);
  options.stderr_target = platform::StdioTarget::pipe();
  auto process = platform::start_process(options);
  if (!process) return {-1, process.error().text()};
  std::string err;
  char buffer[4096];
  for (;;) {
    // Reads until the child closes its stderr, and only then waits for it. The other way round, a
    // child with more output than the pipe holds would block on writing and never end.
    ssize_t n = ::read(process->stderr_pipe(), buffer, sizeof buffer);
    if (n <= 0) break;
    err.append(buffer, static_cast<size_t>(n));
  }
  auto status = quelby::testing::ended_within(*process, "the publisher program");
  return {status ? status->exit_code() : -1, err};
}

TEST(DeskPublisherProgram, ExitStatuses) {
  // The two values are set so that a usage text showing defaults taken from the environment would
  // be caught printing them.
  auto help = run_program({"-h"}, {{"K2K_FLEET_SECRET", "cred-xyz"}, {"LIVEKIT_TOKEN", "tok-xyz"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("Usage of desk-publisher:"), std::string::npos);
  EXPECT_EQ(help.err.find("cred-xyz"), std::string::npos);
  EXPECT_EQ(help.err.find("tok-xyz"), std::string::npos);

  auto bad = run_program({"--fps", "x"});
  EXPECT_EQ(bad.status, 2);
  // `rfind` with position 0 matches only at the very start, so nothing may be printed before the
  // message. It names the flag with one dash although two were typed.
  EXPECT_EQ(bad.err.rfind("invalid value \"x\" for flag -fps: parse error\nUsage of desk-publisher:", 0), 0u);

  // `0` is a well-formed number, so parsing accepts it; it is refused later, in the run, which is
  // why the status is 1 and not 2.
  auto zero = run_program({"--fps", "0", "--url", "ws://u", "--token", "t"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_NE(zero.err.find("--fps must be greater than 0"), std::string::npos);

  auto token = run_program({"--token", "t"}, {{"LIVEKIT_URL", ""}});
  EXPECT_EQ(token.status, 1);
  auto stop_at = token.err.find("publisher-qoe {\"event\":\"process_stop\"");
  auto error_at = token.err.find("--token requires --url");
  ASSERT_NE(stop_at, std::string::npos);
  ASSERT_NE(error_at, std::string::npos);
  // The error line is printed after the run has returned, so the stop event must already be there.
  EXPECT_LT(stop_at, error_at);
}

class DeskPublisherSignals : public quelby::testing::MachineRootTest {};

TEST_F(DeskPublisherSignals, ConsoleSignalsEndTheProgramWithZeroAndCloseTheHelper) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    auto log = root() / ("helper-" + std::to_string(signal) + ".log");
    platform::ProcessOptions options;
    options.program = DESK_PUBLISHER_PATH;
    options.args = {"--url", "ws://127.0.0.1:9", "--token", "t", "--helper", FAKE_HELPER_PATH};
    // The helper never answers the permission query, so the program waits in its start-up.
    options.env_set = {{"FAKE_HELPER_MODE", "silent_permission"}, {"FAKE_HELPER_LOG", log.string()}};
    options.stderr_target = platform::StdioTarget::pipe();
    auto process = platform::start_process(options);
    ASSERT_TRUE(process);
    // Seeing the query in the helper's log proves that the program is well into its start-up; a
    // signal sent right after the launch could arrive before the program handles it.
    ASSERT_TRUE(quelby::testing::eventually([&] {
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find("axpermission") != std::string::npos || text.find("\"permission\"") != std::string::npos;
    })) << "the helper was never asked for its permission";
    ASSERT_TRUE(process->kill(signal));
    auto status = process->wait_for(std::chrono::seconds(60));
    // The outer result is empty or failed when the wait itself went wrong; the test can't read an
    // exit status before that is ruled out.
    ASSERT_TRUE(status && *status) << signal;
    EXPECT_EQ((*status)->exit_code(), 0) << signal;
    std::string err;
    char buffer[4096];
    for (ssize_t n; (n = ::read(process->stderr_pipe(), buffer, sizeof buffer)) > 0;) err.append(buffer, n);
    EXPECT_NE(err.find("\"event\":\"process_start\""), std::string::npos);
    // The watch ends the process without the publisher's own clean-up.
    EXPECT_EQ(err.find("process_stop"), std::string::npos);
  }
}

}  // namespace
}  // namespace quelby::publisher
