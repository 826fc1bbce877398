// A process that runs peer connections keeps OpenSSL working until it has ended: the media
// library's threads that use it (the DTLS element's) are never joined, and may still be running,
// or only ending, while the process exits.
#include "publisher/room_webrtc.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "publisher/elements_added_for_tests.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::publisher {
namespace {

class PeerProcessExitTest : public quelby::testing::MachineRootTest {};

// The probe's thread has used OpenSSL and goes on after main returned: it uses OpenSSL once more,
// or only ends. Either way the process ends with 0; under the leak checker, a thread's OpenSSL
// state left behind would end it with the checker's code instead.
TEST_F(PeerProcessExitTest, AThreadThatOutlivesMainUsesOpenSslAndEndsWithoutLeavingItsStateBehind) {
  for (const std::string mode : {"use", "end"}) {
    const auto errors = root() / ("probe-" + mode + ".err");
    platform::ProcessOptions probe;
    probe.program = EXIT_PROBE_PATH;
    probe.args = {mode};
    probe.stderr_target = platform::StdioTarget::file(errors);
    auto started = platform::start_process(probe);
    ASSERT_TRUE(started) << started.error().text();
    auto ended = started->wait_for(std::chrono::seconds(120));
    ASSERT_TRUE(ended && *ended) << mode << ": the probe did not end";
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ((**ended).exit_code(), 0) << mode << "\n" << text.str();
  }
}

// Two peers of this process, each trickling its candidates to the other.
struct PeerPair {
  std::mutex mutex;
  WebRtcPeer* offerer = nullptr;
  WebRtcPeer* answerer = nullptr;
};

// Two peers connected over the loopback address with a reliable data channel open between them:
// its DTLS handshake is done, so their connections have set their timers on the system clock.
struct ConnectedPeers {
  std::shared_ptr<PeerPair> pair = std::make_shared<PeerPair>();
  std::unique_ptr<WebRtcPeer> offerer, answerer;
  // Before either is closed: no candidate reaches a peer that is going.
  void stop_trickling() {
    std::lock_guard lock(pair->mutex);
    pair->offerer = pair->answerer = nullptr;
  }
};

void connect_peers(ConnectedPeers& peers) {
  WebRtcPeer::prepare();
  WebRtcPeerOptions options;
  options.loopback_only = true;
  options.signalling_step_limit = std::chrono::ceil<std::chrono::milliseconds>(quelby::testing::eventually_limit);
  WebRtcPeerCallbacks offerer_side, answerer_side;
  offerer_side.on_ice_candidate = [pair = peers.pair](const std::string& candidate, const std::string&, int mline) {
    std::lock_guard lock(pair->mutex);
    if (pair->answerer != nullptr) pair->answerer->add_ice_candidate(mline, candidate);
  };
  answerer_side.on_ice_candidate = [pair = peers.pair](const std::string& candidate, const std::string&, int mline) {
    std::lock_guard lock(pair->mutex);
    if (pair->offerer != nullptr) pair->offerer->add_ice_candidate(mline, candidate);
  };
  auto offerer = WebRtcPeer::create(options, offerer_side);
  ASSERT_TRUE(offerer) << offerer.error();
  auto answerer = WebRtcPeer::create(options, answerer_side);
  ASSERT_TRUE(answerer) << answerer.error();
  peers.offerer = std::move(*offerer);
  peers.answerer = std::move(*answerer);
  {
    std::lock_guard lock(peers.pair->mutex);
    peers.pair->offerer = peers.offerer.get();
    peers.pair->answerer = peers.answerer.get();
  }
  ASSERT_TRUE(peers.offerer->create_data_channel("probe", true));
  auto offer = peers.offerer->create_offer();
  ASSERT_TRUE(offer) << offer.error();
  auto answer = peers.answerer->answer_offer(*offer);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(peers.offerer->accept_answer(*answer));
  ASSERT_TRUE(quelby::testing::eventually([&] { return peers.offerer->data_channel_open("probe"); }));
}

// Runs `work` once on the system clock's thread, in a wait of its own, as a timer's callback runs.
void on_the_clock_thread(std::function<void()> work) {
  GstClock* clock = gst_system_clock_obtain();
  GstClockID due = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock));
  auto* held = new std::function<void()>(std::move(work));
  const GstClockReturn scheduled = gst_clock_id_wait_async(
      due,
      +[](GstClock*, GstClockTime, GstClockID, gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return TRUE;
      },
      held, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  gst_clock_id_unref(due);
  gst_object_unref(clock);
  ASSERT_EQ(scheduled, GST_CLOCK_OK);
}

// Whatever may end a peer's DTLS elements is let go on the system clock's thread, where the last
// reference to their DTLS connection goes too (its timers hold it): the elements' teardown and the
// connection's never meet on two threads. Each element is watched from its making to its end.
TEST(PeerTeardown, APeersDtlsElementsAreLetGoOnTheSystemClocksThread) {
  WebRtcPeer::prepare();
  struct Seen {
    std::mutex mutex;
    int made = 0;
    std::vector<std::thread::id> ended_on;
    std::optional<std::thread::id> clock_thread;
  };
  // Kept for the process: a late notify finds it whatever the test's end.
  static std::vector<std::unique_ptr<Seen>> kept;
  Seen* seen = kept.emplace_back(std::make_unique<Seen>()).get();
  GstClock* clock = gst_system_clock_obtain();
  GstClockID due = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock));
  ASSERT_EQ(gst_clock_id_wait_async(
                due,
                +[](GstClock*, GstClockTime, GstClockID, gpointer data) -> gboolean {
                  auto& s = *static_cast<Seen*>(data);
                  std::lock_guard lock(s.mutex);
                  s.clock_thread = std::this_thread::get_id();
                  return TRUE;
                },
                seen, nullptr),
            GST_CLOCK_OK);
  gst_clock_id_unref(due);
  gst_object_unref(clock);
  quelby::publisher::testing::ElementsAdded watch({"dtlsenc", "dtlsdec"}, [seen](GstElement* element) {
    {
      std::lock_guard lock(seen->mutex);
      ++seen->made;
    }
    g_object_weak_ref(
        G_OBJECT(element),
        +[](gpointer data, GObject*) {
          auto& s = *static_cast<Seen*>(data);
          std::lock_guard lock(s.mutex);
          s.ended_on.push_back(std::this_thread::get_id());
        },
        seen);
  });

  ConnectedPeers peers;
  connect_peers(peers);
  if (::testing::Test::HasFatalFailure()) return;
  peers.stop_trickling();
  peers.offerer->close();
  peers.answerer->close();
  watch.stop();

  std::lock_guard lock(seen->mutex);
  ASSERT_TRUE(seen->clock_thread) << "the system clock ran no wait";
  EXPECT_EQ(seen->made, 4) << "a DTLS encoder and decoder for each peer";
  EXPECT_EQ(seen->ended_on.size(), static_cast<size_t>(seen->made)) << "close() returned before its DTLS elements went";
  for (const auto& thread : seen->ended_on) {
    EXPECT_EQ(thread, *seen->clock_thread)
        << (thread == std::this_thread::get_id() ? "a DTLS element was let go on the closing thread"
                                                 : "a DTLS element was let go on a thread other than the clock's");
  }
}

// A peer closed from a callback on the system clock's thread (a DTLS timer's, or a release made
// there) lets its objects go right there, inside that wait: the clock runs no other one meanwhile.
// A close that waited for a wait of its own there would wait for itself until its bound, and every
// other peer's close and DTLS timer of the process would wait behind it.
TEST(PeerTeardown, APeerClosedOnTheClocksThreadLetsGoThereWithoutWaitingForIt) {
  ConnectedPeers peers;
  connect_peers(peers);
  if (::testing::Test::HasFatalFailure()) return;
  peers.stop_trickling();
  const std::size_t overruns = clock_releases_past_the_bound();
  struct Closed {
    std::mutex mutex;
    bool done = false;
  };
  auto closed = std::make_shared<Closed>();
  on_the_clock_thread([closed, offerer = peers.offerer.get()] {
    offerer->close();
    std::lock_guard lock(closed->mutex);
    closed->done = true;
  });
  // Another peer closed on another thread meanwhile.
  peers.answerer->close();
  ASSERT_TRUE(quelby::testing::eventually([&] {
    std::lock_guard lock(closed->mutex);
    return closed->done;
  }));
  EXPECT_EQ(clock_releases_past_the_bound(), overruns) << "a close waited out its bound for the clock's thread";
}

// The owner's calls made from another thread while the peer closes: each one either runs whole
// before the pipeline goes or is refused, and none touches what close() let go (the sanitizer
// build sees any that would).
TEST(PeerTeardown, OwnerCallsRacingCloseRunWholeOrAreRefused) {
  ConnectedPeers peers;
  connect_peers(peers);
  if (::testing::Test::HasFatalFailure()) return;
  peers.stop_trickling();
  WebRtcPeer* offerer = peers.offerer.get();
  std::atomic<bool> closed{false};
  std::atomic<int> calls_after_close{0}, admitted_after_close{0};
  std::vector<std::thread> callers;
  for (int n = 0; n < 3; ++n) {
    callers.emplace_back([&, n] {
      while (calls_after_close.load() < 50) {
        const bool after = closed.load();
        bool admitted = false;
        switch (n) {
          case 0:
            admitted = offerer->data_channel_open("probe") || offerer->buffered_amount("probe").has_value();
            break;
          case 1:
            admitted = !offerer->remote_certificates().empty();
            break;
          default:
            admitted = offerer->create_data_channel("extra", false).has_value();
            offerer->close_data_channel("extra");
            break;
        }
        if (after) {
          ++calls_after_close;
          if (admitted) ++admitted_after_close;
        }
      }
    });
  }
  // Some calls are made before the close.
  ASSERT_TRUE(quelby::testing::eventually([&] { return !offerer->remote_certificates().empty(); }));
  offerer->close();
  closed = true;
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(admitted_after_close.load(), 0) << "an owner's call ran after close() returned";
  peers.answerer->close();
}

}  // namespace
}  // namespace quelby::publisher
