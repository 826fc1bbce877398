// The room client's other codecs (H.265 and its own AV1 packets) and what it does when the room
// goes away: resuming the session on a new signalling connection, or reporting the room lost.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "publisher/av1_rtp.hpp"
#include "publisher/room_client.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/room_server/loopback_room_server.hpp"

namespace quelby::publisher {
namespace {

using namespace std::chrono_literals;
using quelby::testing::LoopbackRoomServer;
using quelby::publisher::testing::connect_wide_room;
using Bytes = std::vector<std::uint8_t>;

// How long units are sent again until the room reads them back: a passing test sends only until
// the connection is up.
constexpr auto units_read_limit = 120s;

Bytes obu(int type, std::size_t size, int seed, bool extension = false) {
  Bytes out{static_cast<std::uint8_t>(type << 3 | 0x02 | (extension ? 0x04 : 0))};
  if (extension) out.push_back(0x28);
  std::size_t value = size;
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    out.push_back(static_cast<std::uint8_t>(byte | (value != 0 ? 0x80 : 0)));
  } while (value != 0);
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>((i * 13 + seed) % 256));
  return out;
}

Bytes codecs_concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes temporal_delimiter{0x12, 0x00};

// Packets of one unit through the depacketiser: what comes out.
std::vector<Bytes> through(Av1Depacketizer& depacketizer, const std::vector<Bytes>& packets, std::uint32_t timestamp,
                           std::uint16_t first_sequence, int skip = -1) {
  std::vector<Bytes> units;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (static_cast<int>(i) == skip) continue;
    for (auto& unit : depacketizer.push(packets[i], timestamp, i + 1 == packets.size(),
                                        static_cast<std::uint16_t>(first_sequence + i))) {
      units.push_back(std::move(unit));
    }
  }
  return units;
}

TEST(Av1Rtp, UnitsSurviveThePacketsWholeAndInPieces) {
  struct Case {
    const char* name;
    Bytes unit;
    std::size_t max_payload;
    bool new_sequence;
  };
  Bytes sequence_header = obu(1, 11, 1);
  Bytes frame = obu(6, 3000, 2);
  std::vector<Case> cases{
      {"small unit in one packet", codecs_concat({temporal_delimiter, sequence_header, obu(6, 40, 3)}), 1180, true},
      {"frame cut across packets", codecs_concat({temporal_delimiter, frame}), 1180, false},
      {"several OBUs and an extension header", codecs_concat({temporal_delimiter, sequence_header, obu(3, 200, 4, true),
                                                        obu(4, 700, 5, true), obu(4, 900, 6)}),
       300, true},
      {"lengths of two bytes at the packet edge", codecs_concat({temporal_delimiter, obu(6, 129, 7), obu(6, 127, 8)}), 131, false},
      {"tiny packets", codecs_concat({temporal_delimiter, obu(6, 60, 9)}), 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = av1_packetize(c.unit, c.max_payload);
    ASSERT_TRUE(packets) << packets.error();
    ASSERT_FALSE(packets->empty());
    for (std::size_t i = 0; i < packets->size(); ++i) {
      EXPECT_LE((*packets)[i].size(), c.max_payload);
      EXPECT_EQ(((*packets)[i][0] & 0x08) != 0, c.new_sequence && i == 0);
      // A piece that goes on in the next packet says so at both ends.
      if (i + 1 < packets->size()) {
        EXPECT_EQ(((*packets)[i][0] & 0x40) != 0, ((*packets)[i + 1][0] & 0x80) != 0);
      }
    }
    EXPECT_EQ((packets->front()[0] & 0x80), 0);
    EXPECT_EQ((packets->back()[0] & 0x40), 0);
    Av1Depacketizer depacketizer;
    auto units = through(depacketizer, *packets, 9000, 65530);  // the numbering wraps on the way
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0], c.unit);
  }
}

TEST(Av1Rtp, TemporalDelimitersTileListsAndPaddingStayHomeAndDamageIsRefused) {
  Bytes unit = codecs_concat({temporal_delimiter, obu(8, 20, 1), obu(6, 50, 2), obu(15, 9, 3)});
  auto packets = av1_packetize(unit);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  EXPECT_EQ((*packets)[0].size(), 1u + 1u + 1u + 50u);  // header, length, OBU header, payload
  Av1Depacketizer depacketizer;
  auto units = through(depacketizer, *packets, 0, 1);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0], codecs_concat({temporal_delimiter, obu(6, 50, 2)}));

  // A lost packet loses the unit, and the next unit comes through again.
  auto big = codecs_concat({temporal_delimiter, obu(6, 4000, 4)});
  auto many = av1_packetize(big);
  ASSERT_TRUE(many);
  ASSERT_GT(many->size(), 2u);
  EXPECT_TRUE(through(depacketizer, *many, 3000, 10, 1).empty());
  EXPECT_EQ(through(depacketizer, *many, 6000, 20), std::vector<Bytes>{big});

  // A unit past the gathering limit is dropped, and the next one comes through.
  auto huge = codecs_concat({temporal_delimiter, obu(6, Av1Depacketizer::unit_limit + 1, 5)});
  auto huge_packets = av1_packetize(huge);
  ASSERT_TRUE(huge_packets);
  EXPECT_TRUE(through(depacketizer, *huge_packets, 9000, 100).empty());
  EXPECT_EQ(through(depacketizer, *many, 12000, 7), std::vector<Bytes>{big});

  for (const auto& bad : std::vector<Bytes>{{0x80, 0x00}, {0x32, 0x05, 0x01}, {0x36}}) {
    EXPECT_FALSE(av1_packetize(bad));
  }
}

// Encoded units from a GStreamer pipeline whose last element is the appsink "out".
std::vector<Bytes> encode(const std::string& description, std::size_t count) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  if (pipeline == nullptr) return {};
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<Bytes> units;
  while (units.size() < count) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND);
    if (sample == nullptr) break;
    // Copied out by GStreamer itself, which took the buffer over from its streaming thread.
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    Bytes unit(buffer != nullptr ? gst_buffer_get_size(buffer) : 0);
    if (!unit.empty()) gst_buffer_extract(buffer, 0, unit.data(), unit.size());
    units.push_back(std::move(unit));
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return units;
}

// The coded-picture NAL units of an Annex-B H.265 unit (parameter sets left out: the payloader may
// repeat them).
std::vector<Bytes> h265_picture_nals(const Bytes& unit) {
  std::vector<Bytes> nals;
  std::size_t start = std::string::npos;
  auto flush = [&](std::size_t end) {
    while (end > start && unit[end - 1] == 0) --end;
    if (start != std::string::npos && end > start && ((unit[start] >> 1) & 0x3f) < 32) {
      nals.emplace_back(unit.begin() + static_cast<std::ptrdiff_t>(start), unit.begin() + static_cast<std::ptrdiff_t>(end));
    }
  };
  for (std::size_t i = 0; i + 2 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      flush(i);
      start = i + 3;
      i += 2;
    }
  }
  flush(unit.size());
  return nals;
}

TEST(RoomClient, PublishesH265AndAv1TracksTheRoomCanReadBack) {
  struct Case {
    std::string codec, encoder;
  };
  const std::string source = "videotestsrc pattern=ball num-buffers=40 ! video/x-raw,width=128,height=96,framerate=30/1 ! ";
  for (const auto& c : std::vector<Case>{
           {"h265", "x265enc speed-preset=ultrafast tune=zerolatency key-int-max=10 ! h265parse ! "
                    "video/x-h265,stream-format=byte-stream,alignment=au"},
           {"av1", "av1enc cpu-used=8 keyframe-max-dist=10 ! av1parse ! video/x-av1,stream-format=obu-stream,alignment=tu"},
       }) {
    SCOPED_TRACE(c.codec);
    auto units = encode(source + c.encoder + " ! appsink name=out sync=false", 30);
    ASSERT_GE(units.size(), 20u);
    auto server = LoopbackRoomServer::start();
    ASSERT_TRUE(server) << server.error();
    auto room = connect_wide_room((*server)->url(), "room-token", {}, {});
    ASSERT_TRUE(room) << room.error();
    auto track = (*room)->publish_video_track({"desktop-target-v1", c.codec, 128, 96, false, {}});
    ASSERT_TRUE(track) << track.error();
    EXPECT_EQ((*track)->codec(), c.codec);
    std::map<std::uint32_t, const Bytes*> sent;
    // Units go out until the room reads them (the first ones may go before the connection is up,
    // which a loaded machine brings up late): rounds until a generous deadline, not a count of them.
    bool read_back = false;
    const auto give_up = std::chrono::steady_clock::now() + units_read_limit;
    for (int round = 0; !read_back && std::chrono::steady_clock::now() < give_up; ++round) {
      for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t stamp = 0xfffff000u + static_cast<std::uint32_t>((round * units.size() + i) * 3000);
        sent[stamp] = &units[i];
        ASSERT_TRUE((*track)->write_sample({units[i], 33'333'333, stamp}));
        std::this_thread::sleep_for(10ms);
      }
      read_back = (*server)->wait_until([](auto& s) { return s.access_units().size() >= 10; }, 3s);
    }
    ASSERT_TRUE(read_back);
    for (const auto& unit : (*server)->access_units()) {
      auto it = sent.find(unit.rtp_timestamp);
      ASSERT_NE(it, sent.end()) << unit.rtp_timestamp;
      if (c.codec == "av1") {
        EXPECT_EQ(unit.bytes, *it->second);
      } else {
        EXPECT_EQ(h265_picture_nals(unit.bytes), h265_picture_nals(*it->second));
      }
    }
    (*room)->disconnect();
  }
}

// A replacement track of another codec (the fallback to h264) follows on the same connection.
TEST(RoomClient, ATrackOfAnotherCodecFollowsOnTheSameConnection) {
  const std::string source = "videotestsrc pattern=ball num-buffers=30 ! video/x-raw,width=128,height=96,framerate=30/1 ! ";
  auto av1_units = encode(source + "av1enc cpu-used=8 keyframe-max-dist=10 ! av1parse ! "
                                   "video/x-av1,stream-format=obu-stream,alignment=tu ! appsink name=out sync=false",
                          20);
  auto h264_units = encode(source + "openh264enc gop-size=10 ! h264parse ! "
                                    "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false",
                           20);
  ASSERT_GE(av1_units.size(), 10u);
  ASSERT_GE(h264_units.size(), 10u);
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto room = connect_wide_room((*server)->url(), "room-token", {}, {});
  ASSERT_TRUE(room) << room.error();
  auto send_until_read = [&](VideoTrack& track, const std::vector<Bytes>& units, const std::string& sid) {
    std::uint32_t stamp = 0;
    const auto give_up = std::chrono::steady_clock::now() + units_read_limit;
    while (std::chrono::steady_clock::now() < give_up) {
      for (const auto& unit : units) {
        EXPECT_TRUE(track.write_sample({unit, 33'333'333, stamp += 3000}));
        std::this_thread::sleep_for(10ms);
      }
      auto count = [&](LoopbackRoomServer& s) {
        std::size_t n = 0;
        for (const auto& unit : s.access_units()) n += unit.track_sid == sid ? 1 : 0;
        return n;
      };
      if ((*server)->wait_until([&](auto& s) { return count(s) >= 5; }, 3s)) return true;
    }
    return false;
  };
  auto first = (*room)->publish_video_track({"desktop-target-v1", "av1", 128, 96, false, {}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(send_until_read(**first, av1_units, "TR_1"));
  auto second = (*room)->publish_video_track({"desktop-target-v1", "h264", 128, 96, false, {}});
  ASSERT_TRUE(second) << second.error();
  (*room)->unpublish_track((*first)->sid());
  EXPECT_TRUE(send_until_read(**second, h264_units, "TR_2"));
  (*room)->disconnect();
}

struct Losses {
  std::mutex mutex;
  std::vector<std::string> reasons;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return reasons.size();
  }
};

RoomCallbacks noting_losses(const std::shared_ptr<Losses>& losses, const std::shared_ptr<std::atomic<int>>& data = {}) {
  RoomCallbacks callbacks;
  callbacks.on_disconnected = [losses](const std::string& reason) {
    std::lock_guard lock(losses->mutex);
    losses->reasons.push_back(reason);
  };
  callbacks.on_data = [data](const std::string&, const std::string&, const std::string&) {
    if (data) ++*data;
  };
  return callbacks;
}

std::size_t count_events(LoopbackRoomServer& server, const std::string& event) {
  auto events = server.events();
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

TEST(RoomClient, ResumesTheSessionWhenTheSignallingConnectionDrops) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  auto losses = std::make_shared<Losses>();
  auto received = std::make_shared<std::atomic<int>>(0);
  auto room =
      connect_wide_room(room_server.url(), "room-token", {}, noting_losses(losses, received));
  ASSERT_TRUE(room) << room.error();

  room_server.drop_signal();
  ASSERT_TRUE(room_server.wait_until([](auto& s) { return count_events(s, "resume") == 1; }, 60s));
  // The session goes on over the new connection: a track is negotiated on it, data flows both ways.
  auto track = (*room)->publish_video_track({"desktop-target-v1", "av1", 64, 64, false, {}});
  ASSERT_TRUE(track) << track.error();
  EXPECT_EQ(count_events(room_server, "add_track desktop-target-v1 TR_1 SCREEN_SHARE NONE"), 1u);
  ASSERT_TRUE((*room)->publish_data("after resume", true, ""));
  EXPECT_TRUE(room_server.wait_until(
      [](auto& s) {
        auto data = s.data();
        return !data.empty() && data.back().payload == "after resume";
      },
      60s));
  ASSERT_TRUE(room_server.send_data("viewer-1", "hello"));
  EXPECT_TRUE(room_server.wait_until([&](auto&) { return received->load() == 1; }, 60s));

  // The room may also ask for a resume itself.
  room_server.send_leave(true);
  EXPECT_TRUE(room_server.wait_until([](auto& s) { return count_events(s, "resume") == 2; }, 60s));
  auto second = (*room)->publish_video_track({"desktop-target-v1", "h264", 64, 64, false, {}});
  ASSERT_TRUE(second) << second.error();

  (*room)->disconnect();
  EXPECT_TRUE(room_server.wait_until([](auto& s) { return count_events(s, "leave") == 1; }, 60s));
  EXPECT_EQ(losses->count(), 0u);
}

TEST(RoomClient, ATrackPublishedWhileTheSessionResumesGoesOverTheResumedConnection) {
  auto server = LoopbackRoomServer::start();
  ASSERT_TRUE(server) << server.error();
  auto& room_server = **server;
  auto losses = std::make_shared<Losses>();
  auto room = connect_wide_room(room_server.url(), "room-token", {}, noting_losses(losses));
  ASSERT_TRUE(room) << room.error();

  // The room has taken the resume request but not answered it yet: the client is mid-resume.
  room_server.hold_resume(true);
  room_server.drop_signal();
  ASSERT_TRUE(room_server.wait_until([](auto& s) { return count_events(s, "resume") == 1; }, 60s));
  auto track = std::async(std::launch::async, [&] {
    return (*room)->publish_video_track({"desktop-target-v1", "h264", 64, 64, false, {}});
  });
  // Give the request a chance to meet the resume (a slow start only makes it meet it less).
  (void)track.wait_for(1s);
  room_server.hold_resume(false);
  auto published = track.get();
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(count_events(room_server, "add_track desktop-target-v1 TR_1 SCREEN_SHARE NONE"), 1u);

  // A resume that fails ends the waiting request with the loss, not with a cancelled operation.
  room_server.refuse_resume(true);
  room_server.hold_resume(true);
  room_server.drop_signal();
  ASSERT_TRUE(room_server.wait_until([](auto& s) { return count_events(s, "resume refused") == 1; }, 60s));
  auto refused = std::async(std::launch::async, [&] {
    return (*room)->publish_video_track({"desktop-target-v1", "h264", 64, 64, false, {}});
  });
  (void)refused.wait_for(1s);
  room_server.hold_resume(false);
  auto lost = refused.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "room disconnected: the room could not resume the session");
  EXPECT_TRUE(room_server.wait_until([&](auto&) { return losses->count() == 1; }, 60s));
}

// A track asked for just before the connection drops may have reached the room: it is not asked
// for again over the resumed connection, so the room publishes it at most once.
TEST(RoomClient, ATrackAskedForBeforeTheConnectionDropsIsPublishedAtMostOnce) {
  struct Case {
    std::string name;
    bool answered;
  };
  for (const auto& c : std::vector<Case>{{"the room answers over the resumed connection", true},
                                         {"the room never answers", false}}) {
    SCOPED_TRACE(c.name);
    auto server = LoopbackRoomServer::start();
    ASSERT_TRUE(server) << server.error();
    auto& room_server = **server;
    auto room = connect_wide_room(room_server.url(), "room-token", {}, {});
    ASSERT_TRUE(room) << room.error();

    room_server.hold_track_answers(true);
    auto track = std::async(std::launch::async, [&] {
      return (*room)->publish_video_track({"desktop-target-v1", "h264", 64, 64, false, {}});
    });
    const std::string first_add = "add_track desktop-target-v1 TR_1 SCREEN_SHARE NONE";
    ASSERT_TRUE(room_server.wait_until([&](auto& s) { return count_events(s, first_add) == 1; }, 60s));
    room_server.drop_signal();
    ASSERT_TRUE(room_server.wait_until([](auto& s) { return count_events(s, "resume") == 1; }, 60s));
    if (c.answered) room_server.hold_track_answers(false);
    // A room that never answers ends the publishing at its step limit, the long bound itself.
    auto published = quelby::testing::value_within(track, "the track's publishing across the resume",
                                                   2 * quelby::testing::eventually_limit);


    if (c.answered) {
      ASSERT_TRUE(published) << published.error();
      EXPECT_EQ((*published)->sid(), "TR_1");
    } else {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error(),
                "room signal: the room did not publish the track (asked before the signalling connection dropped)");
    }
    // The session goes on: the next track is the room's second one.
    room_server.hold_track_answers(false);
    auto next = (*room)->publish_video_track({"desktop-target-v1", "h264", 64, 64, false, {}});
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*next)->sid(), "TR_2");
    (*room)->disconnect();
  }
}

TEST(RoomClient, ALostRoomIsReportedOnceAndEndsTracksAndData) {
  struct Case {
    std::string name, reason;
    std::function<void(std::unique_ptr<LoopbackRoomServer>&)> lose;
  };
  std::vector<Case> cases{
      {"the room ends the session", "the room ended the session (ROOM_DELETED)",
       [](auto& server) { server->send_leave(false); }},
      {"the room no longer knows the session", "the room could not resume the session",
       [](auto& server) {
         server->refuse_resume(true);
         server->drop_signal();
       }},
      {"the room is gone", "the signalling connection could not be resumed", [](auto& server) { server.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = LoopbackRoomServer::start();
    ASSERT_TRUE(server) << server.error();
    auto losses = std::make_shared<Losses>();
    RoomConnectOptions options;
    // Only a room that is gone is given a short room to come back in, which it never does; one
    // that answers is given the program's own, so that a loaded machine's slow answer to the
    // resume is not read as no answer.
    if (c.name == "the room is gone") options.reconnect_limit = 2s;
    auto room = connect_wide_room((*server)->url(), "room-token", options, noting_losses(losses));
    ASSERT_TRUE(room) << room.error();
    auto track = (*room)->publish_video_track({"desktop-target-v1", "h264", 64, 64, false, {}});
    ASSERT_TRUE(track) << track.error();
    c.lose(*server);
    ASSERT_TRUE(quelby::testing::eventually([&] { return losses->count() > 0; }));
    ASSERT_EQ(losses->count(), 1u);
    EXPECT_EQ(losses->reasons[0], c.reason);
    auto written = (*track)->write_sample({Bytes{0, 0, 0, 1, 0x65}, 1, 1});
    // Writes after the loss name it: the publishing loop may meet one before the program hears of
    // the loss.
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "room disconnected: " + c.reason);
    auto sent = (*room)->publish_data("late", true, "");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "room disconnected: " + c.reason);
    (*room)->disconnect();
    EXPECT_EQ(losses->count(), 1u);
    if (*server) {
      EXPECT_EQ(count_events(**server, "leave"), 0u);
    }
  }
}

}  // namespace
}  // namespace quelby::publisher
