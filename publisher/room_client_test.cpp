#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "platform/process.hpp"
#include "publisher/file_transport.hpp"
#include "publisher/h264_encoder_for_tests.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/room_client.hpp"
#include "publisher/room_webrtc.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/room_server/loopback_room_server.hpp"

// The sanitizer build's leak suppressions (testing/sanitizer/leak_suppressions.txt) find library
// constructors, GLib's among them, by the loader's frame, which needs the full stack of each allocation.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// The thread sanitizer sees the memory calls of GLib, GStreamer and OpenSSL (not built with it)
// race by the million while data flows, and the suppressions drop each one. Before that, by
// default, it looks the race's address up in a list of every racy address it has met, which grows
// with each of them: a flood of messages then costs time by the square of its length. The lookup
// only keeps a second report of a race at one address with other stacks from being printed;
// reports of the same stacks are still printed once.
extern "C" const char* __tsan_default_options() { return "suppress_equal_addresses=0"; }

namespace quelby::publisher {
namespace {

// A callback the test holds (a slow reader) waits until the test lets it go, never for a time, so
// a loaded machine that sends the test's flood slowly still finds it held. However the test ends,
// this lets it go before the room is ended (it is declared after the room).
struct LetGoAtEnd {
  std::shared_ptr<std::promise<void>> held;
  ~LetGoAtEnd() {
    try {
      held->set_value();
    } catch (const std::future_error&) {
    }
  }
};

using namespace std::chrono_literals;
using quelby::testing::LoopbackRoomServer;

using testing::Encoder;
using quelby::publisher::testing::connect_wide_room;
using quelby::publisher::testing::done;

struct Seen {
  std::mutex mutex;
  std::vector<std::string> data;  // "<sender> <topic> <payload>"
  std::vector<std::string> joined, left;
  std::atomic<int> keyframe_requests{0};
  std::atomic<int> subscriptions{0};
};

RoomCallbacks callbacks_into(const std::shared_ptr<Seen>& seen) {
  RoomCallbacks callbacks;
  callbacks.on_data = [seen](const std::string& identity, const std::string& payload, const std::string& topic) {
    std::lock_guard lock(seen->mutex);
    seen->data.push_back(identity + " " + topic + " " + payload);
  };
  callbacks.on_participant_joined = [seen](const RoomParticipant& p) {
    std::lock_guard lock(seen->mutex);
    seen->joined.push_back(p.identity);
  };
  callbacks.on_participant_left = [seen](const std::string& identity) {
    std::lock_guard lock(seen->mutex);
    seen->left.push_back(identity);
  };
  callbacks.on_local_track_subscribed = [seen] { ++seen->subscriptions; };
  return callbacks;
}

// Every log line from here on, until the sink is put back.
std::shared_ptr<Seen> capture_logs() {
  auto logs = std::make_shared<Seen>();
  set_log_sink([logs](std::string_view line) {
    std::lock_guard lock(logs->mutex);
    logs->data.emplace_back(line);
  });
  return logs;
}

bool has_event(LoopbackRoomServer& server, const std::string& event) {
  auto events = server.events();
  return std::find(events.begin(), events.end(), event) != events.end();
}

using quelby::testing::eventually;

TEST(RoomClient, PublishesTrackDataAndParticipantsThroughTheRoom) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  room_server.add_participant("viewer-1", {{"quelby.cid", "e2ee"}});
  auto seen = std::make_shared<Seen>();
  auto room = connect_wide_room(room_server.url(), "room-token", {}, callbacks_into(seen));
  ASSERT_TRUE(room) << room.error();

  auto present = (*room)->participant("viewer-1");
  ASSERT_TRUE(present);
  EXPECT_EQ(present->attributes.at("quelby.cid"), "e2ee");
  EXPECT_EQ((*room)->remote_participants().size(), 1u);

  TrackOptions options{"desktop-target-v1", "h264", 64, 64, false, [seen] { ++seen->keyframe_requests; }};
  auto track = (*room)->publish_video_track(options);
  ASSERT_TRUE(track) << track.error();
  EXPECT_EQ((*track)->sid(), "TR_1");
  EXPECT_TRUE(has_event(room_server, "add_track desktop-target-v1 TR_1 SCREEN_SHARE NONE"));
  EXPECT_TRUE(has_event(room_server, "published TR_1"));

  // Samples keep their RTP timestamps on the wire, across the 32-bit wrap.
  Encoder encoder;
  std::set<std::uint32_t> sent;
  std::uint32_t timestamp = 0xFFFFFFFFu - 3000 * 5;
  std::string refused;
  (void)quelby::testing::eventually(
      [&] {
        if (room_server.access_units().size() >= 15) return true;
        auto unit = encoder.next();
        if (unit.empty()) refused = "the encoder gave no unit";
        else if (!(*track)->write_sample({unit, 33'333'333, timestamp})) refused = "a sample was refused";
        if (!refused.empty()) return true;
        sent.insert(timestamp);
        timestamp += 3000;
        return false;
      },
      quelby::testing::eventually_limit, 10ms);
  ASSERT_EQ(refused, "");
  auto units = room_server.access_units();
  ASSERT_GE(units.size(), 15u);
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_TRUE(sent.contains(units[i].rtp_timestamp)) << units[i].rtp_timestamp;
    EXPECT_EQ(units[i].track_sid, "TR_1");
    if (i > 0) {
      EXPECT_EQ(units[i].rtp_timestamp - units[i - 1].rtp_timestamp, 3000u);
    }
  }

  // A picture-loss indication reaches the publication's hook.
  EXPECT_TRUE(eventually([&] {
    room_server.request_keyframe();
    return seen->keyframe_requests > 0;
  }));

  // Data to one identity and to everyone, reliable and lossy.
  EXPECT_TRUE(eventually([&] { return (*room)->publish_data("to-one", true, "viewer-1").has_value(); }));
  ASSERT_TRUE((*room)->publish_data("to-all", false, ""));
  ASSERT_TRUE(room_server.wait_until([](auto& s) { return s.data().size() >= 2; }, 60s));
  auto data = room_server.data();
  // The two channels do not keep an order between them.
  if (data[0].payload != "to-one") std::swap(data[0], data[1]);
  EXPECT_EQ(data[0].payload, "to-one");
  EXPECT_EQ(data[0].destinations, std::vector<std::string>{"viewer-1"});
  EXPECT_TRUE(data[0].reliable);
  EXPECT_EQ(data[1].payload, "to-all");
  EXPECT_TRUE(data[1].destinations.empty());
  EXPECT_FALSE(data[1].reliable);

  // Data from a viewer, subscriptions and departures come back through the callbacks.
  ASSERT_TRUE(done(room_server.send_data("viewer-1", R"({"type":"list"})", "quelby")));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mutex);
    return !seen->data.empty();
  }));
  {
    std::lock_guard lock(seen->mutex);
    ASSERT_FALSE(seen->data.empty());
    EXPECT_EQ(seen->data[0], R"(viewer-1 quelby {"type":"list"})");
  }
  room_server.announce_subscription("TR_1");
  EXPECT_TRUE(eventually([&] { return seen->subscriptions > 0; }));
  room_server.add_participant("viewer-2");
  room_server.remove_participant("viewer-1");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->joined == std::vector<std::string>{"viewer-2"} && seen->left == std::vector<std::string>{"viewer-1"};
  }));
  EXPECT_FALSE((*room)->participant("viewer-1"));

  (*room)->unpublish_track("TR_1");
  EXPECT_TRUE(room_server.wait_until([](auto& s) { return has_event(s, "unpublished TR_1"); }, 60s));
  (*room)->disconnect();
  EXPECT_TRUE(room_server.wait_until([](auto& s) { return has_event(s, "leave"); }, 60s));
}

// A viewer that floods the room with messages uses up only its own budget: another viewer's
// message, and who joins and leaves, still get through, and the drop is said once.
TEST(RoomClient, AFloodingViewerDropsOnlyItsOwnMessages) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  room_server.add_participant("viewer-1");
  room_server.add_participant("viewer-2");
  auto logs = capture_logs();
  auto seen = std::make_shared<Seen>();
  // The callback thread is held at the flooder's first message, as a slow reader would be.
  auto held = std::make_shared<std::promise<void>>();
  auto release = held->get_future().share();
  auto holding = std::make_shared<std::atomic<bool>>(false);
  RoomCallbacks callbacks = callbacks_into(seen);
  auto record = callbacks.on_data;
  callbacks.on_data = [record, release, holding](const std::string& identity, const std::string& payload,
                                                 const std::string& topic) {
    if (identity == "viewer-2" && !holding->exchange(true)) release.wait();
    record(identity, payload, topic);
  };
  auto room = connect_wide_room(room_server.url(), "room-token", {}, callbacks);
  LetGoAtEnd let_go{held};
  ASSERT_TRUE(room) << room.error();

  ASSERT_TRUE(done(room_server.send_data("viewer-2", "first")));
  ASSERT_TRUE(eventually([&] { return holding->load(); }));
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(done(room_server.send_data("viewer-2", "flood " + std::to_string(i))));
  ASSERT_TRUE(done(room_server.send_data("viewer-1", R"({"kind":"mouse","action":"up","button":0})")));
  room_server.add_participant("viewer-3");
  room_server.remove_participant("viewer-2");
  auto dropping = [&] {
    std::lock_guard lock(logs->mutex);
    return std::count_if(logs->data.begin(), logs->data.end(), [](const std::string& line) {
      return line.find("room: dropping messages of viewer-2") != std::string::npos;
    });
  };
  // The flood comes in, and then drains, at the client's pace: a flood's bound, as below.
  EXPECT_TRUE(eventually([&] { return dropping() > 0; }, 120s));
  held->set_value();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mutex);
    return std::find(seen->data.begin(), seen->data.end(), R"(viewer-1  {"kind":"mouse","action":"up","button":0})") !=
               seen->data.end() &&
           seen->left == std::vector<std::string>{"viewer-2"} &&
           std::find(seen->joined.begin(), seen->joined.end(), "viewer-3") != seen->joined.end();
  }, 120s));
  EXPECT_EQ(dropping(), 1);
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_LT(std::count_if(seen->data.begin(), seen->data.end(),
                            [](const std::string& d) { return d.starts_with("viewer-2 "); }),
              5001);
  }
  (*room)->disconnect();
  set_log_sink(nullptr);
}

// A viewer that sends faster than a person's input ever does is held to a rate of messages and of
// bytes over time, even while the callbacks keep up: its excess is dropped before it waits, the
// loss is told as a room event (so that what the viewer holds can be let go), and another
// viewer's messages all arrive. The bounds are checked against the time the flood took to arrive.
TEST(RoomClient, AFloodingViewerIsHeldToARateAndAByteBudgetOverTime) {
  struct Case {
    int count;
    std::size_t size;
    double burst, rate;  // of what the case measures: messages or bytes
    bool bytes;
  };
  const Case cases[] = {{20'000, 1, 1000, 500, false}, {200, 48 * 1024, 2 << 20, 512 << 10, true}};
  for (const auto& c : cases) {
    auto server = LoopbackRoomServer::start();
    ASSERT_TRUE(server) << server.error();
    auto& room_server = **server;
    room_server.add_participant("viewer-1");
    room_server.add_participant("viewer-2");
    auto seen = std::make_shared<Seen>();
    RoomCallbacks callbacks = callbacks_into(seen);
    auto lost = std::make_shared<std::vector<std::string>>();
    callbacks.on_data_lost = [seen, lost](const std::string& identity) {
      std::lock_guard lock(seen->mutex);
      lost->push_back(identity);
    };
    auto room = connect_wide_room(room_server.url(), "room-token", {}, callbacks);
    ASSERT_TRUE(room) << room.error();
    const std::string filler(c.size, 'x');
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < c.count; ++i) {
      ASSERT_TRUE(done(room_server.send_data("viewer-2", filler)));
      if (i % 100 == 0) {
        ASSERT_TRUE(done(room_server.send_data("viewer-1", "steady " + std::to_string(i))));
      }
    }
    ASSERT_TRUE(done(room_server.send_data("viewer-1", "last")));
    auto count_from = [&](const std::string& prefix) {
      std::lock_guard lock(seen->mutex);
      return std::count_if(seen->data.begin(), seen->data.end(),
                           [&](const std::string& d) { return d.starts_with(prefix); });
    };
    ASSERT_TRUE(eventually([&] { return count_from("viewer-1  last") == 1; }, 120s));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(count_from("viewer-1  steady"), (c.count + 99) / 100);
    const auto kept = count_from("viewer-2  ");
    const double measured = c.bytes ? static_cast<double>(kept) * static_cast<double>(c.size) : static_cast<double>(kept);
    EXPECT_LE(measured, c.burst + c.rate * (seconds + 1)) << kept << " kept in " << seconds << " s";
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(kept < c.count, !lost->empty());
      EXPECT_EQ(std::count(lost->begin(), lost->end(), "viewer-1"), 0);
    }
    (*room)->disconnect();
  }
}

// A message larger than the largest a viewer's page sends is dropped before it is read: its
// sender is told in the log once, and the messages around it, its sender's own included, still
// arrive. (The room's own data channel refuses to carry a message as large as the real limit, so
// the limit is lowered here.)
TEST(RoomClient, AMessageLargerThanAViewerSendsIsDroppedUnread) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  room_server.add_participant("viewer-1");
  auto logs = capture_logs();
  auto seen = std::make_shared<Seen>();
  RoomConnectOptions options;
  options.data_message_limit = 16 * 1024;
  auto room = connect_wide_room(room_server.url(), "room-token", options, callbacks_into(seen));
  ASSERT_TRUE(room) << room.error();

  const std::string largest(15 * 1024, 'a');
  const std::string oversize(40 * 1024, 'b');
  for (const std::string* payload : {&largest, &oversize, &oversize}) {
    auto sent = room_server.send_data("viewer-1", *payload);
    ASSERT_TRUE(sent) << sent.error();
  }
  ASSERT_TRUE(done(room_server.send_data("viewer-1", "after")));
  auto arrived = [&](const std::string& entry) {
    std::lock_guard lock(seen->mutex);
    return std::count(seen->data.begin(), seen->data.end(), entry);
  };
  ASSERT_TRUE(eventually([&] { return arrived("viewer-1  after") == 1; }, 60s));
  EXPECT_EQ(arrived("viewer-1  " + largest), 1);
  EXPECT_EQ(arrived("viewer-1  " + oversize), 0);
  {
    std::lock_guard lock(logs->mutex);
    EXPECT_EQ(std::count_if(logs->data.begin(), logs->data.end(),
                            [](const std::string& line) {
                              return line.find("room: dropping a data message of 409") != std::string::npos;
                            }),
              1);
  }
  (*room)->disconnect();
  set_log_sink(nullptr);
}

// A room may name senders without end: each name's budget is fresh, but what waits for the
// callbacks stays within one ceiling for all, and the loss is told once, for any sender.
TEST(RoomClient, ARoomThatMakesUpSendersKeepsNoMoreWaitingThanItsCeiling) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  room_server.add_participant("viewer-1");
  auto seen = std::make_shared<Seen>();
  auto held = std::make_shared<std::promise<void>>();
  auto release = held->get_future().share();
  auto holding = std::make_shared<std::atomic<bool>>(false);
  RoomCallbacks callbacks = callbacks_into(seen);
  auto record = callbacks.on_data;
  callbacks.on_data = [record, release, holding](const std::string& identity, const std::string& payload,
                                                 const std::string& topic) {
    if (!holding->exchange(true)) release.wait();
    record(identity, payload, topic);
  };
  auto lost = std::make_shared<std::vector<std::string>>();
  callbacks.on_data_lost = [seen, lost](const std::string& identity) {
    std::lock_guard lock(seen->mutex);
    lost->push_back(identity);
  };
  auto logs = capture_logs();
  auto room = connect_wide_room(room_server.url(), "room-token", {}, callbacks);
  LetGoAtEnd let_go{held};
  ASSERT_TRUE(room) << room.error();
  ASSERT_TRUE(done(room_server.send_data("viewer-1", "first")));
  ASSERT_TRUE(eventually([&] { return holding->load(); }));
  constexpr int names = 20'000;
  for (int i = 0; i < names; ++i) ASSERT_TRUE(done(room_server.send_data("made-up-" + std::to_string(i), "x")));
  auto ceiling_said = [&] {
    std::lock_guard lock(logs->mutex);
    return std::count_if(logs->data.begin(), logs->data.end(), [](const std::string& line) {
      return line.find("room: dropping messages: too many messages of all senders are waiting") != std::string::npos;
    });
  };
  // The client takes the flood in (and then runs it) at its own pace, which under the sanitizers on a
  // loaded machine is over a minute for the 16,384 that fill the ceiling: a flood's bound, as above.
  EXPECT_TRUE(eventually([&] { return ceiling_said() > 0; }, 120s));
  held->set_value();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mutex);
    return std::count(lost->begin(), lost->end(), "") == 1;
  }, 120s));
  (*room)->disconnect();
  set_log_sink(nullptr);
  EXPECT_EQ(ceiling_said(), 1);
  // Some of the flood was dropped while the ceiling was reached; the rest ran once it drained.
  std::lock_guard lock(seen->mutex);
  EXPECT_LT(seen->data.size(), names + 1u);
}

// A room that joins and leaves participants without end, while the callbacks are held, keeps at
// most one change waiting per participant: once they run, the program hears only what it needs
// to reach the room's latest state (a leave it was owed, a join with the latest attributes), and
// nothing of participants that came and went unseen. Its repeated subscriptions wait as one.
TEST(RoomClient, ARoomFloodingJoinsAndLeavesKeepsOneChangeWaitingPerParticipant) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  room_server.add_participant("viewer-1");
  room_server.add_participant("viewer-2");
  struct Told {
    std::mutex mutex;
    std::vector<std::string> events;  // "+<identity> <round>" or "-<identity>"
  };
  auto told = std::make_shared<Told>();
  auto held = std::make_shared<std::promise<void>>();
  auto release = held->get_future().share();
  auto holding = std::make_shared<std::atomic<bool>>(false);
  RoomCallbacks callbacks;
  callbacks.on_participant_joined = [told, release, holding](const RoomParticipant& p) {
    if (p.identity == "viewer-hold" && !holding->exchange(true)) release.wait();
    auto round = p.attributes.find("round");
    std::lock_guard lock(told->mutex);
    told->events.push_back("+" + p.identity + " " + (round == p.attributes.end() ? "-" : round->second));
  };
  callbacks.on_participant_left = [told](const std::string& identity) {
    std::lock_guard lock(told->mutex);
    told->events.push_back("-" + identity);
  };
  auto subscriptions = std::make_shared<std::atomic<int>>(0);
  callbacks.on_local_track_subscribed = [subscriptions] { ++*subscriptions; };
  auto room = connect_wide_room(room_server.url(), "room-token", {}, callbacks);
  LetGoAtEnd let_go{held};
  ASSERT_TRUE(room) << room.error();
  room_server.add_participant("viewer-hold");
  ASSERT_TRUE(eventually([&] { return holding->load(); }));

  struct Case {
    std::string identity;
    bool present_before, present_after;
    std::vector<std::string> expected;  // what the program hears once the callbacks run
  };
  constexpr int rounds = 1500;
  const std::string last = std::to_string(rounds - 1);
  const std::vector<Case> cases = {
      {"viewer-1", true, true, {"-viewer-1", "+viewer-1 " + last}},  // left and came back
      {"viewer-2", true, false, {"-viewer-2"}},
      {"viewer-3", false, true, {"+viewer-3 final"}},
      {"viewer-4", false, false, {}},
  };
  auto put = [&](const std::string& identity, bool present, const std::string& round) {
    if (present) {
      room_server.add_participant(identity, {{"round", round}});
    } else {
      room_server.remove_participant(identity);
    }
  };
  for (int round = 0; round < rounds; ++round) {
    // Each flips and flips back.
    for (const auto& c : cases) {
      put(c.identity, !c.present_before, std::to_string(round));
      put(c.identity, c.present_before, std::to_string(round));
    }
    // Participants the room makes up and takes away again.
    put("viewer-made-up-" + std::to_string(round), true, "-");
    put("viewer-made-up-" + std::to_string(round), false, "-");
    // The room says again and again that a viewer subscribed.
    room_server.announce_subscription("TR_1");
  }
  for (const auto& c : cases) {
    if (c.present_after != c.present_before) put(c.identity, c.present_after, "final");
  }
  room_server.add_participant("viewer-last");
  // The client has read the whole flood once the last join is in its list.
  ASSERT_TRUE(eventually([&] { return (*room)->participant("viewer-last").has_value(); }, 120s));
  for (const auto& c : cases) EXPECT_EQ((*room)->participant(c.identity).has_value(), c.present_after) << c.identity;
  EXPECT_EQ((*room)->participant("viewer-1")->attributes.at("round"), last);
  held->set_value();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(told->mutex);
    return std::find(told->events.begin(), told->events.end(), "+viewer-last -") != told->events.end();
  }, 60s));
  std::lock_guard lock(told->mutex);
  for (const auto& c : cases) {
    std::vector<std::string> of_participant;
    for (const auto& event : told->events) {
      if (event.substr(1, event.find(' ') - 1) == c.identity) of_participant.push_back(event);
    }
    EXPECT_EQ(of_participant, c.expected) << c.identity;
  }
  EXPECT_EQ(std::count_if(told->events.begin(), told->events.end(),
                          [](const std::string& e) { return e.find("made-up") != std::string::npos; }),
            0);
  // The held join, the three changes owed and the last join.
  EXPECT_EQ(told->events.size(), 1u + 4u + 1u);
  // The subscriptions told while the callbacks were held wait as one.
  EXPECT_EQ(subscriptions->load(), 1);
  (*room)->disconnect();
}

// A room that announces more participants than one desktop's room ever has is not believed about
// the rest: they are not taken in (said once), what the program holds stays bounded, and a
// participant is taken in again once others left.
TEST(RoomClient, ARoomThatMakesUpParticipantsTakesInNoMoreThanItsCeiling) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  for (int i = 0; i < 6; ++i) room_server.add_participant("viewer-at-join-" + std::to_string(i));
  auto logs = capture_logs();
  auto seen = std::make_shared<Seen>();
  RoomConnectOptions options;
  options.participant_limit = 8;
  auto room = connect_wide_room(room_server.url(), "room-token", options, callbacks_into(seen));
  ASSERT_TRUE(room) << room.error();
  EXPECT_EQ((*room)->remote_participants().size(), 6u);
  for (int i = 0; i < 500; ++i) room_server.add_participant("viewer-made-up-" + std::to_string(i));
  room_server.remove_participant("viewer-at-join-0");
  room_server.add_participant("viewer-real");
  // Behind the 500 joins the client takes in at its own pace: a flood's bound.
  ASSERT_TRUE(eventually([&] { return (*room)->participant("viewer-real").has_value(); }, 120s));
  EXPECT_FALSE((*room)->participant("viewer-made-up-2"));
  EXPECT_EQ((*room)->remote_participants().size(), 8u);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->left == std::vector<std::string>{"viewer-at-join-0"} && seen->joined.size() == 3u &&
           seen->joined.back() == "viewer-real";
  }));
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->joined, (std::vector<std::string>{"viewer-made-up-0", "viewer-made-up-1", "viewer-real"}));
  }
  (*room)->disconnect();
  set_log_sink(nullptr);
  std::lock_guard lock(logs->mutex);
  EXPECT_EQ(std::count_if(logs->data.begin(), logs->data.end(),
                          [](const std::string& line) { return line.find("room: ignoring participant") != std::string::npos; }),
            1);
}

// The room answers its own pings on the signalling connection; they never land inside a large
// request the client is writing at the time.
TEST(RoomClient, ControlFramesFromTheRoomNeverLandInsideARequest) {
  quelby::testing::RoomServerOptions options;
  options.ping_interval = 50us;
  auto server = LoopbackRoomServer::start(options);
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  auto room = connect_wide_room(room_server.url(), "room-token", {}, {});
  ASSERT_TRUE(room) << room.error();
  // Each add-track request carries a name of 3 MB, written in many pieces while pings arrive.
  for (int i = 0; i < 12; ++i) {
    std::string name(3 << 20, static_cast<char>('a' + i));
    auto track = (*room)->publish_video_track({name, "h264", 64, 64, false, {}});
    ASSERT_TRUE(track) << track.error();
  }
  for (const auto& event : room_server.events()) {
    EXPECT_FALSE(event.starts_with("signal_violation")) << event;
    EXPECT_FALSE(event.starts_with("resume")) << event.substr(0, 80);
  }
  (*room)->disconnect();
  EXPECT_TRUE(eventually([&] { return has_event(room_server, "leave"); })) << [&] {
    std::string seen;
    for (const auto& event : room_server.events()) seen += "\n  " + event.substr(0, 80);
    return "the room saw:" + seen;
  }();
}

// A room that stops answering the client's pings has gone silent: once the ping interval and its
// time limit have passed (5 s and 15 s, as the room's join gave them) since the pinging began, the
// client resumes the session on a new connection.
TEST(RoomClient, ARoomThatAnswersNoPingIsLeftForANewConnection) {
  quelby::testing::RoomServerOptions options;
  options.answer_pings = false;
  auto server = LoopbackRoomServer::start(options);
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  auto room = connect_wide_room(room_server.url(), "room-token", {}, {});
  ASSERT_TRUE(room) << room.error();
  EXPECT_TRUE(eventually([&] { return has_event(room_server, "resume"); }, 60s));
  (*room)->disconnect();
}

TEST(RoomClient, RefusalsAreClearErrors) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto refused = connect_wide_room((*server)->url(), "secret-wrong-token", {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "room signal: the room answered HTTP 401");

  struct Case {
    std::string url, error;
  };
  const std::string clear = "room url must use wss (plain ws only to a loopback host)";
  for (const auto& c : std::vector<Case>{{"ftp://127.0.0.1/", "room url must use ws, wss, http or https"},
                                         {"not a url", "room url is not a valid URL"},
                                         // The token would travel in clear: refused before any connection.
                                         {"ws://room.example:7880", clear},
                                         {"http://room.example", clear},
                                         {"ws://127.attacker.example:7880", clear},
                                         {"ws://127.0.0.1@attacker.example", clear},
                                         {"ws://localhost.attacker.example", clear},
                                         {"ws://127.1:7880", clear}}) {
    auto result = connect_wide_room(c.url, "t", {}, {});
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error(), c.error) << c.url;
  }

  auto room = connect_wide_room((*server)->url(), "room-token", {}, {});
  ASSERT_TRUE(room) << room.error();
  auto vp8 = (*room)->publish_video_track({"desktop-target-v1", "vp8", 64, 64, false, {}});
  ASSERT_FALSE(vp8);
  EXPECT_EQ(vp8.error(), "codec vp8 is not supported by the room client");
  auto encrypted = (*room)->publish_video_track({"desktop-target-v1+e2ee", "h264", 64, 64, true, {}});
  ASSERT_TRUE(encrypted) << encrypted.error();
  EXPECT_TRUE(has_event(**server, "add_track desktop-target-v1+e2ee TR_1 SCREEN_SHARE GCM"));
}

// What a stream handler read: one line per stream, "identity name=<attr> <bytes or error>".
struct ReadStreams {
  std::mutex mutex;
  std::vector<std::string> identities, errors;
  std::vector<std::map<std::string, std::string>> attributes;
  std::vector<std::string> contents;
};

std::string pattern(size_t size, int seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + seed) % 251);
  return text;
}

// A room joined on a fake room where `viewers` sit, with the room's byte streams; the room goes
// before its server.
struct StreamsRoom {
  std::unique_ptr<LoopbackRoomServer> server;
  std::unique_ptr<Room> room;
  RoomByteStreams* streams = nullptr;
};

// A failure to join is the calling test's (it checks HasFatalFailure).
void join_streams_room(StreamsRoom& joined, std::initializer_list<std::string> viewers) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  joined.server = std::move(*server);
  for (const std::string& viewer : viewers) joined.server->add_participant(viewer);
  auto room = connect_wide_room(joined.server->url(), "room-token", {}, {});
  ASSERT_TRUE(room) << room.error();
  joined.room = std::move(*room);
  joined.streams = dynamic_cast<RoomByteStreams*>(joined.room.get());
  ASSERT_NE(joined.streams, nullptr);
}

TEST(RoomClient, CarriesByteStreamsBothWays) {
  StreamsRoom joined;
  join_streams_room(joined, {"viewer-1"});
  if (HasFatalFailure()) return;
  auto& room_server = *joined.server;
  RoomByteStreams* streams = joined.streams;

  auto read = std::make_shared<ReadStreams>();
  ASSERT_TRUE(streams->register_stream_handler(
      "quelby.files.v1", [read](const std::string& identity, const std::map<std::string, std::string>& attributes,
                                ByteSource reader) {
        std::string content, error;
        std::vector<std::uint8_t> buffer(4096);
        for (;;) {
          auto n = reader(buffer);
          if (!n) {
            error = n.error();
            break;
          }
          if (*n == 0) break;
          content.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
        std::lock_guard lock(read->mutex);
        read->identities.push_back(identity);
        read->attributes.push_back(attributes);
        read->contents.push_back(content);
        read->errors.push_back(error);
      }));
  EXPECT_FALSE(streams->register_stream_handler("quelby.files.v1", [](auto&, auto&, ByteSource) {}));
  auto streams_read = [&] {
    std::lock_guard lock(read->mutex);
    return read->contents.size();
  };

  // From a viewer: a whole stream in several chunks; one on a topic nobody handles; one that
  // ends before its announced length.
  const std::string dropped = pattern(40'000, 1);
  ASSERT_TRUE(done(room_server.send_stream("viewer-1", "quelby.files.v1", "a.bin", dropped, {{"quelby.transfer", "t1"}})));
  ASSERT_TRUE(done(room_server.send_stream("viewer-1", "other.topic", "x", "ignored")));
  ASSERT_TRUE(done(room_server.send_stream("viewer-1", "quelby.files.v1", "b.bin", pattern(20'000, 2), {{"quelby.transfer", "t-short"}},
                                      50'000)));
  ASSERT_TRUE(eventually([&] { return streams_read() >= 2; }));
  {
    std::lock_guard lock(read->mutex);
    EXPECT_EQ(read->identities, (std::vector<std::string>{"viewer-1", "viewer-1"}));
    // Each stream has a reader of its own, so they may finish in either order.
    size_t whole = read->attributes[0].at("quelby.transfer") == "t1" ? 0 : 1;
    EXPECT_EQ(read->attributes[whole].at("quelby.transfer"), "t1");
    EXPECT_TRUE(read->contents[whole] == dropped);
    EXPECT_EQ(read->errors[whole], "");
    EXPECT_EQ(read->errors[1 - whole], "the stream ended short");
  }

  // To a viewer: 65,536-byte chunks leave in numbered pieces within the channel's message limit.
  const std::string sent = pattern(100'000, 3);
  size_t at = 0;
  auto chunks = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
    size_t n = std::min<size_t>(file_stream_chunk, sent.size() - at);
    std::vector<std::uint8_t> chunk(sent.begin() + static_cast<std::ptrdiff_t>(at),
                                    sent.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return chunk;
  };
  ASSERT_TRUE(streams->stream_to("quelby.files.v1", "viewer-1", "c.bin", 100'000, {{"quelby.transfer", "t2"}}, chunks));
  ASSERT_TRUE(room_server.wait_until([](auto& s) { return !s.streams().empty() && s.streams()[0].ended; }, 60s));
  auto out = room_server.streams()[0];
  EXPECT_EQ(out.destinations, std::vector<std::string>{"viewer-1"});
  EXPECT_EQ(out.topic, "quelby.files.v1");
  EXPECT_EQ(out.name, "c.bin");
  EXPECT_EQ(out.size, 100'000);
  EXPECT_EQ(out.attributes.at("quelby.transfer"), "t2");
  EXPECT_TRUE(out.bytes == sent);
  EXPECT_EQ(out.chunk_indexes, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(out.reason, "");

  // A source that fails, or ends short of the announced size, gives the stream up.
  struct Case {
    std::string failure;
    RoomByteStreams::ChunkSource chunks;
  };
  std::vector<Case> cases = {
      {"disk gone", []() -> std::expected<std::vector<std::uint8_t>, std::string> { return std::unexpected("disk gone"); }},
      {"the stream ended short", [] { return std::expected<std::vector<std::uint8_t>, std::string>{}; }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto done = streams->stream_to("quelby.files.v1", "viewer-1", "d.bin", 10, {}, cases[i].chunks);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), cases[i].failure);
    ASSERT_TRUE(room_server.wait_until([&](auto& s) { return s.streams().size() >= i + 2 && s.streams()[i + 1].ended; }, 60s));
    EXPECT_EQ(room_server.streams()[i + 1].reason, "aborted");
  }
  EXPECT_FALSE(streams->stream_to("quelby.files.v1", "", "e.bin", 0, {}, chunks));
  joined.room->disconnect();
}

// A viewer that opens byte streams and never ends them holds only its own few: another viewer's
// file still arrives.
TEST(RoomClient, AViewerHoldingStreamsOpenKeepsNoOtherViewersStreamOut) {
  StreamsRoom joined;
  join_streams_room(joined, {"viewer-1", "viewer-2"});
  if (HasFatalFailure()) return;
  auto& room_server = *joined.server;
  RoomByteStreams* streams = joined.streams;
  auto read = std::make_shared<ReadStreams>();
  ASSERT_TRUE(streams->register_stream_handler(
      "quelby.files.v1", [read](const std::string& identity, const std::map<std::string, std::string>&, ByteSource reader) {
        std::string content;
        std::vector<std::uint8_t> buffer(4096);
        for (;;) {
          auto n = reader(buffer);
          if (!n || *n == 0) break;
          content.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
        std::lock_guard lock(read->mutex);
        read->identities.push_back(identity);
        read->contents.push_back(content);
      }));
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(room_server.open_stream("viewer-2", "quelby.files.v1", "held.bin"));
  const std::string dropped = pattern(30'000, 5);
  ASSERT_TRUE(done(room_server.send_stream("viewer-1", "quelby.files.v1", "a.bin", dropped)));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(read->mutex);
    return std::find(read->identities.begin(), read->identities.end(), "viewer-1") != read->identities.end();
  }, 60s));
  {
    std::lock_guard lock(read->mutex);
    for (size_t i = 0; i < read->identities.size(); ++i) {
      if (read->identities[i] == "viewer-1") {
        EXPECT_TRUE(read->contents[i] == dropped);
      }
    }
  }
  joined.room->disconnect();
}

// Streams from a sender the topic refuses (no files grant, no control) are dropped at their
// header: their handler never runs and they take no slot, so an admitted viewer's file arrives.
TEST(RoomClient, StreamsFromASenderTheTopicRefusesAreDroppedAtTheirHeader) {
  StreamsRoom joined;
  join_streams_room(joined, {"viewer-1", "viewer-2"});
  if (HasFatalFailure()) return;
  auto& room_server = *joined.server;
  RoomByteStreams* streams = joined.streams;
  auto read = std::make_shared<ReadStreams>();
  auto asked = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(streams->register_stream_handler(
      "quelby.files.v1", [read](const std::string& identity, const std::map<std::string, std::string>&, ByteSource reader) {
        std::string content;
        std::vector<std::uint8_t> buffer(4096);
        for (;;) {
          auto n = reader(buffer);
          if (!n || *n == 0) break;
          content.append(reinterpret_cast<const char*>(buffer.data()), *n);
        }
        std::lock_guard lock(read->mutex);
        read->identities.push_back(identity);
        read->contents.push_back(content);
      }));
  streams->admit_streams("quelby.files.v1", [asked](const std::string& identity) {
    ++*asked;
    return identity == "viewer-1";
  });
  ASSERT_TRUE(done(room_server.send_stream("viewer-2", "quelby.files.v1", "b.bin", pattern(20'000, 3))));
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(room_server.open_stream("viewer-2", "quelby.files.v1", "held.bin"));
  const std::string dropped = pattern(30'000, 5);
  ASSERT_TRUE(done(room_server.send_stream("viewer-1", "quelby.files.v1", "a.bin", dropped)));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(read->mutex);
    return !read->identities.empty();
  }, 60s));
  {
    std::lock_guard lock(read->mutex);
    EXPECT_EQ(read->identities, std::vector<std::string>{"viewer-1"});
    EXPECT_TRUE(read->contents.size() == 1 && read->contents[0] == dropped);
  }
  EXPECT_EQ(asked->load(), 72);
  joined.room->disconnect();
}

// A leave while a data callback of the room's receiving peer is still under way: the peer's close
// waits for that callback, so the leave holds nothing the callback goes on to take. Here the
// callback is held in the stream's admission until the close is past its bound for the pipeline's
// stop, and then goes on into the room.
TEST(RoomClient, ALeaveEndsWhileADataCallbackItWaitsForGoesOn) {
  StreamsRoom joined;
  join_streams_room(joined, {"viewer-1"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(joined.streams->register_stream_handler("quelby.files.v1", [](auto&, auto&, ByteSource) {}));
  auto entered = std::make_shared<std::promise<void>>();
  auto held = std::make_shared<std::promise<void>>();
  const LetGoAtEnd lets_go{held};
  joined.streams->admit_streams("quelby.files.v1", [entered, go = held->get_future().share()](const std::string&) {
    try {
      entered->set_value();
    } catch (const std::future_error&) {
      return false;
    }
    go.wait();
    return true;
  });
  ASSERT_TRUE(joined.server->open_stream("viewer-1", "quelby.files.v1", "held.bin"));
  auto in_admission = entered->get_future();
  ASSERT_TRUE(quelby::testing::future_ready_within(in_admission, "the stream's admission"));

  const std::size_t past_before = pipeline_stops_past_the_bound();
  std::promise<void> left;
  auto leave_done = left.get_future();
  std::thread leaving([r = joined.room.get(), done_leaving = std::move(left)]() mutable {
    r->disconnect();
    done_leaving.set_value();
  });
  // The receiving peer's stop waits for the held callback; past its bound the close waits for it.
  const bool past_the_bound = eventually([&] { return pipeline_stops_past_the_bound() > past_before; });
  held->set_value();
  if (!quelby::testing::future_ready_within(leave_done, "the leave, beside a data callback it waited for")) {
    // The leave waits still: what it reaches is left as it is.
    leaving.detach();
    (void)joined.room.release();
    return;
  }
  leaving.join();
  EXPECT_TRUE(past_the_bound) << "the receiving peer's close never waited past its bound for the held callback";
}

TEST(RoomClient, ACallbackMayPublishThroughTheRoom) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto room_holder = std::make_shared<std::atomic<Room*>>(nullptr);
  auto published = std::make_shared<std::atomic<bool>>(false);
  RoomCallbacks callbacks;
  // A viewer's request switching the track publishes from inside the data callback.
  callbacks.on_data = [room_holder, published](const std::string&, const std::string&, const std::string&) {
    if (Room* room = room_holder->load()) {
      *published = room->publish_video_track({"desktop-target-v1", "h264", 64, 64, false, {}}).has_value();
    }
  };
  auto room = connect_wide_room((*server)->url(), "room-token", {}, callbacks);
  ASSERT_TRUE(room) << room.error();
  *room_holder = room->get();
  ASSERT_TRUE((*server)->send_data("viewer-1", R"({"type":"select"})"));
  EXPECT_TRUE(eventually([&] { return published->load(); }, 60s));
  EXPECT_TRUE(has_event(**server, "published TR_1"));
  (*room)->disconnect();
}

// The payloads of the reliable messages the room took, in the order they came.
std::vector<std::string> reliable_payloads(LoopbackRoomServer& server) {
  std::vector<std::string> payloads;
  for (const auto& received : server.data())
    if (received.reliable) payloads.push_back(received.payload);
  return payloads;
}

// A join on a room whose connection cannot open yet: the join's wait for the data channels has run
// out (it is none here) while the channels are still opening.
std::expected<std::unique_ptr<Room>, std::string> join_before_the_channels_open(LoopbackRoomServer& server) {
  server.hold_publisher_transport(true);
  RoomConnectOptions options;
  options.channel_open_wait = 0ms;
  return connect_wide_room(server.url(), "room-token", options, {});
}

// What the program sends right after a join (its status, the window list) may meet channels still
// opening: a reliable message is kept and goes out, in order, once its channel opens; a lossy one
// is refused at once and says so, never taken and dropped.
TEST(RoomClient, AReliableMessageSentWhileItsChannelOpensArrivesOnceItOpens) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  room_server.add_participant("viewer-1");
  auto room = join_before_the_channels_open(room_server);
  ASSERT_TRUE(room) << room.error();

  const std::vector<std::string> sent = {R"({"type":"publisher_status"})", R"({"type":"windows","windows":[]})",
                                         R"({"type":"cursor"})"};
  for (const auto& payload : sent) {
    auto taken = (*room)->publish_data(payload, true, payload == sent[1] ? "viewer-1" : "");
    EXPECT_TRUE(taken) << payload << ": " << taken.error();
  }
  auto lossy = (*room)->publish_data(R"({"type":"pointer"})", false, "");
  ASSERT_FALSE(lossy) << "a lossy message was answered sent while its channel was still opening";
  EXPECT_EQ(lossy.error(), "data channel _lossy is not open");

  room_server.hold_publisher_transport(false);
  ASSERT_TRUE(room_server.wait_until([&](LoopbackRoomServer& s) { return reliable_payloads(s).size() >= sent.size(); },
                                     quelby::testing::eventually_limit))
      << "the messages sent while the channel was opening never arrived";
  EXPECT_EQ(reliable_payloads(room_server), sent);
  const auto received = room_server.data();
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_EQ(received[1].destinations, std::vector<std::string>{"viewer-1"});
  EXPECT_TRUE(received[0].destinations.empty());

  // Once open, a message goes at once, after those that waited.
  ASSERT_TRUE((*room)->publish_data("after", true, ""));
  ASSERT_TRUE(room_server.wait_until([&](LoopbackRoomServer& s) { return reliable_payloads(s).size() > sent.size(); },
                                     quelby::testing::eventually_limit));
  EXPECT_EQ(reliable_payloads(room_server).back(), "after");
  (*room)->disconnect();
}

// What waits for an opening channel is bounded in count and in bytes: past either bound a message
// is refused with a clear error, and every message taken before it still arrives, in order.
TEST(RoomClient, MessagesPastTheBoundOfThoseWaitingForTheChannelAreRefused) {
  struct Case {
    const char* name;
    std::size_t payload_bytes;
  };
  for (const Case& c : {Case{"small messages meet the count", 16}, Case{"large messages meet the bytes", 12'000}}) {
    SCOPED_TRACE(c.name);
    auto server = LoopbackRoomServer::start();
    ASSERT_TRUE(server) << server.error();
    auto& room_server = **server;
    auto room = join_before_the_channels_open(room_server);
    ASSERT_TRUE(room) << room.error();

    std::vector<std::string> taken;
    std::optional<std::string> refusal;
    for (int i = 0; i < 100'000 && !refusal; ++i) {
      std::string payload = std::to_string(i) + ":" + std::string(c.payload_bytes, 'x');
      if (auto sent = (*room)->publish_data(payload, true, ""); sent) {
        taken.push_back(std::move(payload));
      } else {
        refusal = sent.error();
      }
    }
    ASSERT_TRUE(refusal) << "no bound held the messages waiting for the channel";
    EXPECT_TRUE(refusal->starts_with("data channel _reliable is not open yet and already holds")) << *refusal;
    ASSERT_FALSE(taken.empty());

    room_server.hold_publisher_transport(false);
    ASSERT_TRUE(room_server.wait_until(
        [&](LoopbackRoomServer& s) { return reliable_payloads(s).size() >= taken.size(); }, quelby::testing::eventually_limit))
        << "of " << taken.size() << " messages taken, " << reliable_payloads(room_server).size() << " arrived";
    EXPECT_TRUE(reliable_payloads(room_server) == taken) << "the messages taken did not arrive as they were sent";
    (*room)->disconnect();
  }
}

// A byte stream and the messages go over one reliable channel: a stream begun while messages wait
// for that channel to open goes after them, never in among them as the channel opens.
TEST(RoomClient, AByteStreamGoesAfterTheMessagesWaitingForTheChannel) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  room_server.add_participant("viewer-1");
  auto room = join_before_the_channels_open(room_server);
  ASSERT_TRUE(room) << room.error();
  auto* streams = dynamic_cast<RoomByteStreams*>(room->get());
  ASSERT_NE(streams, nullptr);

  // Enough waiting bytes that sending them all, once the channel opens, takes a while.
  constexpr std::size_t waiting = 200;
  for (std::size_t i = 0; i < waiting; ++i) {
    ASSERT_TRUE((*room)->publish_data(std::to_string(i) + ":" + std::string(4000, 'x'), true, ""));
  }
  auto streamed = std::async(std::launch::async, [&] {
    bool given = false;
    auto chunks = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
      if (given) return std::vector<std::uint8_t>{};
      given = true;
      return std::vector<std::uint8_t>(100, 7);
    };
    return streams->stream_to("quelby.files.v1", "viewer-1", "a.bin", 100, {}, chunks);
  });
  room_server.hold_publisher_transport(false);
  ASSERT_TRUE(quelby::testing::future_ready_within(streamed, "the stream begun while the channel opened"));
  auto sent = streamed.get();
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(room_server.wait_until(
      [&](LoopbackRoomServer& s) { return reliable_payloads(s).size() >= waiting && !s.streams().empty() && s.streams()[0].ended; },
      quelby::testing::eventually_limit));
  std::uint64_t last_message = 0;
  for (const auto& received : room_server.data()) last_message = std::max(last_message, received.arrival);
  EXPECT_GT(room_server.streams()[0].arrival, last_message) << "the stream's header went in among the messages waiting before it";
  (*room)->disconnect();
}

TEST(RoomClient, ThePacerDropsUnitsThatWouldWaitPastItsLatencyLimit) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  RoomConnectOptions options;
  options.pacer_rate_bps = 16'000;
  options.pacer_max_latency_ms = 500;
  auto room = connect_wide_room((*server)->url(), "room-token", options, {});
  ASSERT_TRUE(room) << room.error();
  auto track = (*room)->publish_video_track({"desktop-target-v1", "h264", 64, 64, false, {}});
  ASSERT_TRUE(track) << track.error();
  Encoder encoder;
  std::uint32_t timestamp = 0;
  // Until the connection carries media, slower than the pacer's rate.
  ASSERT_TRUE(eventually(
      [&] {
        (void)(*track)->write_sample({encoder.next(), 33'333'333, timestamp += 3000});
        std::this_thread::sleep_for(100ms);
        return !(*server)->access_units().empty();
      },
      60s));
  std::this_thread::sleep_for(1s);
  // A burst of 120 units is about three times what the bucket drains within its latency limit.
  // They are encoded first, so that the burst is handed over at once however slow the encoder is
  // on a loaded machine.
  std::vector<std::vector<std::uint8_t>> units;
  size_t bytes = 0;
  for (int i = 0; i < 120; ++i) {
    units.push_back(encoder.next());
    bytes += units.back().size();
  }
  ASSERT_GT(bytes * 8, 16'000u * 2);
  std::set<std::uint32_t> burst;
  for (const auto& unit : units) {
    ASSERT_TRUE((*track)->write_sample({unit, 33'333'333, timestamp += 3000}));
    burst.insert(timestamp);
  }
  auto received = [&] {
    size_t count = 0;
    for (const auto& unit : (*server)->access_units()) count += burst.contains(unit.rtp_timestamp) ? 1 : 0;
    return count;
  };
  EXPECT_TRUE(eventually([&] { return received() > 0; }));
  // What the pacer keeps goes out within its latency limit; later arrivals would only add to the
  // count below, never take from it.
  std::this_thread::sleep_for(3s);
  EXPECT_LT(received(), 100u);
}

class DeskPublisherRoom : public quelby::testing::MachineRootTest {
 protected:
  std::filesystem::path helper_log() { return root() / "helper.log"; }
  // The built program casting the fake helper into `server`.
  platform::OsResult<platform::Process> start_program(LoopbackRoomServer& server, std::vector<std::string> args = {},
                                                      platform::EnvironmentList env = {}) {
    platform::ProcessOptions options;
    options.program = DESK_PUBLISHER_PATH;
    options.args = {"--url", server.url(), "--token", "room-token", "--helper", FAKE_HELPER_PATH};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env_set = {{"FAKE_HELPER_LOG", helper_log().string()}};
    options.env_set.insert(options.env_set.end(), env.begin(), env.end());
    options.stderr_target = platform::StdioTarget::pipe();
    return platform::start_process(options);
  }
  // Ends the program with SIGTERM: its exit code (none when it did not end) and its standard error.
  std::pair<std::optional<int>, std::string> stop_program(platform::Process& process) {
    std::optional<int> code;
    if (process.kill(SIGTERM)) {
      auto status = process.wait_for(60s);
      if (status && *status) code = (*status)->exit_code();
    }
    std::string err;
    char buffer[4096];
    for (ssize_t n; (n = ::read(process.stderr_pipe(), buffer, sizeof buffer)) > 0;) err.append(buffer, n);
    return {code, err};
  }
};

TEST_F(DeskPublisherRoom, TheProgramPublishesTheHelperCastIntoTheRoom) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  auto log = helper_log();
  auto process = start_program(room_server);
  ASSERT_TRUE(process);
  bool received = room_server.wait_until([](auto& s) { return s.access_units().size() >= 10; }, 60s);
  if (received) {
    EXPECT_TRUE(has_event(room_server, "add_track desktop-target-v1 TR_1 SCREEN_SHARE NONE"));
    auto units = room_server.access_units();
    // The helper's pictures are 30 per second: a third of a second apart on the 90 kHz clock.
    for (size_t i = 1; i < units.size(); ++i) {
      auto step = units[i].rtp_timestamp - units[i - 1].rtp_timestamp;
      EXPECT_TRUE(step == 2999u || step == 3000u) << step;
    }
    // A picture-loss indication becomes a key-frame command to the helper.
    EXPECT_TRUE(eventually(
        [&] {
          room_server.request_keyframe();
          auto commands = testing::logged_helper_commands(log);
          return std::count(commands.begin(), commands.end(), "keyframe") > 0;
        },
        60s));
  }
  auto [code, err] = stop_program(*process);
  ASSERT_TRUE(received) << err;
  EXPECT_EQ(code, 0);
  EXPECT_NE(err.find("\"event\":\"room_connected\""), std::string::npos) << err;
  EXPECT_NE(err.find("\"event\":\"first_sample\""), std::string::npos) << err;
  EXPECT_EQ(err.find("room-token"), std::string::npos);
}

TEST_F(DeskPublisherRoom, AViewersInputTakesControlThroughTheRoom) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  room_server.add_participant("viewer-1");
  room_server.add_participant("viewer-2");
  auto log = helper_log();
  auto process = start_program(room_server);
  ASSERT_TRUE(process);
  auto answers_to = [&](const std::string& identity) {
    std::vector<std::string> out;
    for (const auto& data : room_server.data()) {
      if (data.destinations == std::vector<std::string>{identity} && data.payload.find("control_status") != std::string::npos) {
        out.push_back(data.payload);
      }
    }
    return out;
  };
  bool casting = room_server.wait_until([](auto& s) { return !s.access_units().empty(); }, 60s);
  bool granted = false, refused = false;
  if (casting) {
    // The first press takes control; the helper receives it; a second viewer is refused.
    ASSERT_TRUE(done(room_server.send_data("viewer-1", R"({"kind":"mouse","action":"down","button":1,"nx":0.5,"ny":0.5})")));
    granted = room_server.wait_until([&](auto&) { return !answers_to("viewer-1").empty(); }, 60s);
    ASSERT_TRUE(done(room_server.send_data("viewer-2", R"({"kind":"mouse","action":"down","button":1})")));
    refused = room_server.wait_until([&](auto&) { return !answers_to("viewer-2").empty(); }, 60s);
    EXPECT_TRUE(eventually(
        [&] {
          auto commands = testing::logged_helper_commands(log);
          return std::count(commands.begin(), commands.end(), "input_display") == 1;
        },
        60s));
  }
  auto [code, err] = stop_program(*process);
  ASSERT_TRUE(casting) << err;
  ASSERT_TRUE(granted) << err;
  ASSERT_TRUE(refused) << err;
  EXPECT_EQ(answers_to("viewer-1"), std::vector<std::string>{R"({"granted":true,"reason":"granted","type":"control_status"})"});
  EXPECT_EQ(answers_to("viewer-2"),
            std::vector<std::string>{R"({"granted":false,"reason":"another_viewer","type":"control_status"})"});
  EXPECT_EQ(code, 0);
}

TEST_F(DeskPublisherRoom, AFileDroppedByAViewerArrivesAsARoomByteStream) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  room_server.add_participant("viewer-1", {{"quelby.files", "v1"}});
  auto staging = root() / "drops";
  auto process = start_program(room_server, {"--files", "--files-root", staging.string()}, {{"FAKE_HELPER_MODE", "files"}});
  ASSERT_TRUE(process);
  auto drop_states = [&] {
    std::vector<std::string> states;
    for (const auto& data : room_server.data()) {
      auto message = nlohmann::json::parse(data.payload, nullptr, false);
      if (data.destinations == std::vector<std::string>{"viewer-1"} && message.is_object() &&
          message.value("type", "") == "file_drop_status") {
        states.push_back(message.value("state", ""));
      }
    }
    return states;
  };
  // Files are offered once the helper has announced them in the publisher status.
  bool offered = room_server.wait_until(
      [](auto& s) {
        for (const auto& data : s.data()) {
          if (data.payload.find("publisher_status") != std::string::npos &&
              data.payload.find(R"("backend":"helper")") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      60s);
  bool accepted = false, delivered = false;
  if (offered) {
    ASSERT_TRUE(done(room_server.send_data("viewer-1", R"({"kind":"mouse","action":"down","button":0})")));
    ASSERT_TRUE(done(room_server.send_data(
        "viewer-1",
        R"({"kind":"file_drop_begin","id":"drop-0001","nx":0.5,"ny":0.5,"items":[{"path":"hello.txt","size":5}]})")));
    accepted = room_server.wait_until([&](auto&) { return !drop_states().empty(); }, 60s);
    if (accepted) {
      ASSERT_TRUE(done(room_server.send_stream("viewer-1", "quelby.files.v1", "hello.txt", "hello",
                                          {{"id", "drop-0001"}, {"path", "hello.txt"}})));
      delivered = room_server.wait_until([&](auto&) { return drop_states().size() >= 2; }, 60s);
    }
  }
  auto [code, err] = stop_program(*process);
  std::string seen_data;
  for (const auto& data : room_server.data()) seen_data += data.payload + "\n";
  ASSERT_TRUE(offered) << err << seen_data;
  ASSERT_TRUE(accepted) << err;
  ASSERT_TRUE(delivered) << err;
  EXPECT_EQ(drop_states(), (std::vector<std::string>{"accepted", "delivered"}));
  size_t staged = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(staging)) {
    if (entry.path().filename() == "hello.txt") {
      ++staged;
      std::ifstream in(entry.path());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
    }
  }
  EXPECT_EQ(staged, 1u);
  auto commands = testing::logged_helper_commands(helper_log());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "file_drop"), commands.end());
  EXPECT_EQ(code, 0);
}

TEST_F(DeskPublisherRoom, ARefusedTokenEndsStartUpWithStatusOne) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  platform::ProcessOptions options;
  options.program = DESK_PUBLISHER_PATH;
  options.args = {"--url", (*server)->url(), "--token", "stale-token", "--helper", FAKE_HELPER_PATH};
  options.env_set = {{"FAKE_HELPER_LOG", (root() / "helper.log").string()}};
  options.stderr_target = platform::StdioTarget::pipe();
  auto process = platform::start_process(options);
  ASSERT_TRUE(process);
  std::string err;
  char buffer[4096];
  for (ssize_t n; (n = ::read(process->stderr_pipe(), buffer, sizeof buffer)) > 0;) err.append(buffer, n);
  auto status = process->wait_for(60s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->exit_code(), 1);
  EXPECT_NE(err.find("connect to room: room signal: the room answered HTTP 401"), std::string::npos) << err;
  EXPECT_EQ(err.find("stale-token"), std::string::npos);
}

// A room that ends the session ends the program as a failed run, after its clean-up.
TEST_F(DeskPublisherRoom, ARoomThatEndsTheSessionEndsTheProgramWithStatusOne) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  auto process = start_program(room_server);
  ASSERT_TRUE(process);
  bool received = room_server.wait_until([](auto& s) { return s.access_units().size() >= 3; }, 60s);
  std::optional<int> code;
  if (received) {
    room_server.send_leave(false);
    auto status = process->wait_for(60s);
    if (status && *status) code = (*status)->exit_code();
  }
  auto [unused, err] = stop_program(*process);
  ASSERT_TRUE(received) << err;
  EXPECT_EQ(code, 1) << err;
  auto stop = err.find("\"event\":\"process_stop\"");
  auto lost = err.find("room disconnected: the room ended the session (ROOM_DELETED)");
  EXPECT_NE(stop, std::string::npos) << err;
  EXPECT_NE(lost, std::string::npos) << err;
  EXPECT_LT(stop, lost);
}

}  // namespace
}  // namespace quelby::publisher
