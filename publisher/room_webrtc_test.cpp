// A process that runs peer connections keeps OpenSSL working until it has ended: the media
// library's threads that use it (the DTLS element's) are never joined, and may still be running,
// or only ending, while the process exits.
#include "publisher/room_webrtc.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "publisher/elements_added_for_tests.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/room_webrtc_for_tests.hpp"
#include "publisher/thread_hand_over.hpp"
#include "testing/bounded_wait.hpp"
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

// `answerer_data`, when given, takes the messages that reach the answerer.
void connect_peers(ConnectedPeers& peers,
                   std::function<void(const std::string&, std::span<const std::uint8_t>)> answerer_data = {},
                   std::chrono::milliseconds pipeline_stop_limit = WebRtcPeerOptions{}.pipeline_stop_limit) {
  WebRtcPeer::prepare();
  WebRtcPeerOptions options;
  options.loopback_only = true;
  options.pipeline_stop_limit = pipeline_stop_limit;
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
  answerer_side.on_data = std::move(answerer_data);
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

// Lets through what waits on `held` (a test's gate: its mutex, its condition and its let_through).
template <class Held>
void let_through(Held& held) {
  std::lock_guard lock(held.mutex);
  held.let_through = true;
  held.changed.notify_all();
}

// Lets the gate through at its end, however the test ends: no thread is left waiting on it.
template <class Held>
struct LetsThroughAtEnd {
  Held* held;
  ~LetsThroughAtEnd() { let_through(*held); }
};

// The lines the peer connections log while it stands; the log is put back at its end.
class LoggedLines {
 public:
  LoggedLines() {
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LoggedLines() { set_log_sink(nullptr); }
  LoggedLines(const LoggedLines&) = delete;
  LoggedLines& operator=(const LoggedLines&) = delete;
  bool any_with(std::string_view text) {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(lines_, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs `work` once on the system clock's thread, in a wait of its own, as a timer's callback runs.
void on_the_clock_thread(std::function<void()> work) {
  GstClock* clock = gst_system_clock_obtain();
  GstClockID due = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock));
  auto* held = new std::function<void()>(std::move(work));
  quelby::publisher::handed_over(held);
  const GstClockReturn scheduled = gst_clock_id_wait_async(
      due,
      +[](GstClock*, GstClockTime, GstClockID, gpointer data) -> gboolean {
        quelby::publisher::taken_over(data);
        (*static_cast<std::function<void()>*>(data))();
        quelby::publisher::handed_over(data);
        return TRUE;
      },
      held, +[](gpointer data) {
        quelby::publisher::taken_over(data);
        delete static_cast<std::function<void()>*>(data);
      });
  gst_clock_id_unref(due);
  gst_object_unref(clock);
  ASSERT_EQ(scheduled, GST_CLOCK_OK);
}

// The DTLS elements the media library made while a watch stood: how many, and the thread each
// ended on; and the system clock's thread, once a wait of the test's own noted it.
struct DtlsElementsSeen {
  std::mutex mutex;
  int made = 0;
  std::vector<std::thread::id> ended_on;
  std::optional<std::thread::id> clock_thread;
  std::size_t ended_count() {
    std::lock_guard lock(mutex);
    return ended_on.size();
  }
};

std::unique_ptr<quelby::publisher::testing::ElementsAdded> watch_dtls_elements(DtlsElementsSeen* seen) {
  return std::make_unique<quelby::publisher::testing::ElementsAdded>(
      std::set<std::string>{"dtlsenc", "dtlsdec"}, [seen](GstElement* element) {
        {
          std::lock_guard lock(seen->mutex);
          ++seen->made;
        }
        g_object_weak_ref(
            G_OBJECT(element),
            +[](gpointer data, GObject*) {
              quelby::publisher::taken_over(data);
              auto& s = *static_cast<DtlsElementsSeen*>(data);
              std::lock_guard lock(s.mutex);
              s.ended_on.push_back(std::this_thread::get_id());
            },
            seen);
      });
}

// Whatever may end a peer's DTLS elements is let go on the system clock's thread, where the last
// reference to their DTLS connection goes too (its timers hold it): the elements' teardown and the
// connection's never meet on two threads. Each element is watched from its making to its end.
TEST(PeerTeardown, APeersDtlsElementsAreLetGoOnTheSystemClocksThread) {
  WebRtcPeer::prepare();
  // Kept for the process: a late notify finds it whatever the test's end.
  static std::vector<std::unique_ptr<DtlsElementsSeen>> kept;
  DtlsElementsSeen* seen = kept.emplace_back(std::make_unique<DtlsElementsSeen>()).get();
  quelby::publisher::handed_over(seen);
  GstClock* clock = gst_system_clock_obtain();
  GstClockID due = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock));
  ASSERT_EQ(gst_clock_id_wait_async(
                due,
                +[](GstClock*, GstClockTime, GstClockID, gpointer data) -> gboolean {
                  quelby::publisher::taken_over(data);
                  auto& s = *static_cast<DtlsElementsSeen*>(data);
                  std::lock_guard lock(s.mutex);
                  s.clock_thread = std::this_thread::get_id();
                  return TRUE;
                },
                seen, nullptr),
            GST_CLOCK_OK);
  gst_clock_id_unref(due);
  gst_object_unref(clock);
  auto watch = watch_dtls_elements(seen);

  ConnectedPeers peers;
  connect_peers(peers);
  if (::testing::Test::HasFatalFailure()) return;
  peers.stop_trickling();
  peers.offerer->close();
  peers.answerer->close();
  watch->stop();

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

// A peer closed, or destroyed, from inside its own callback (here a message on its data channel,
// run on webrtcbin's thread) does not wait for the thread it runs on: the call returns, the peer
// refuses its owner's calls, and its pipeline goes down on a thread of its own, its DTLS elements
// ended while the other peer still runs. A signalling step asked there is refused at once, as
// webrtcbin could answer it only once the callback returned.
TEST(PeerTeardown, APeerClosedOrDestroyedFromInsideItsOwnCallbackGoesDownWithoutWaitingForItsOwnThread) {
  WebRtcPeer::prepare();
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "destroyed in its callback" : "closed in its callback");
    struct InCallback {
      std::mutex mutex;
      std::unique_ptr<WebRtcPeer> owned;  // what the callback destroys
      WebRtcPeer* peer = nullptr;
      bool destroy = false;
      bool returned = false;
      std::string offer_refusal;
    };
    // Kept for the process: a callback that never returned (the fault) still finds them.
    static std::vector<std::shared_ptr<InCallback>> kept_calls;
    static std::vector<std::unique_ptr<DtlsElementsSeen>> kept_seen;
    auto call = kept_calls.emplace_back(std::make_shared<InCallback>());
    call->destroy = destroyed;
    DtlsElementsSeen* seen = kept_seen.emplace_back(std::make_unique<DtlsElementsSeen>()).get();
    auto watch = watch_dtls_elements(seen);

    ConnectedPeers peers;
    connect_peers(peers, [call](const std::string&, std::span<const std::uint8_t>) {
      std::unique_ptr<WebRtcPeer> owned;
      WebRtcPeer* peer = nullptr;
      {
        std::lock_guard lock(call->mutex);
        if (call->returned || call->peer == nullptr) return;
        peer = call->peer;
        owned = std::move(call->owned);
      }
      auto offer = peer->create_offer();
      if (owned) {
        owned.reset();
      } else {
        peer->close();
      }
      std::lock_guard lock(call->mutex);
      call->offer_refusal = offer ? "an offer was made" : offer.error();
      call->returned = true;
    });
    if (::testing::Test::HasFatalFailure()) return;
    peers.stop_trickling();
    {
      std::lock_guard lock(call->mutex);
      call->peer = peers.answerer.get();
      if (destroyed) call->owned = std::move(peers.answerer);
    }
    const std::vector<std::uint8_t> message = {'b', 'y', 'e'};
    ASSERT_TRUE(peers.offerer->send_data("probe", message));
    const bool returned = quelby::testing::eventually([&] {
      std::lock_guard lock(call->mutex);
      return call->returned;
    });
    if (!returned) {
      // The callback waits for its own thread: what it holds is left as it is, never closed again here.
      (void)peers.offerer.release();
      (void)peers.answerer.release();
      watch->stop();
      (void)watch.release();
      FAIL() << "the peer's close, asked inside its own callback, never returned";
    }
    {
      std::lock_guard lock(call->mutex);
      EXPECT_NE(call->offer_refusal.find("inside a callback of the peer itself"), std::string::npos)
          << call->offer_refusal;
    }
    if (!destroyed) {
      EXPECT_FALSE(peers.answerer->send_data("probe", message)) << "a closed peer took a send";
    }
    EXPECT_TRUE(quelby::testing::eventually([&] { return seen->ended_count() >= 2u; }))
        << "the DTLS elements of the peer closed in its callback never went (" << seen->ended_count() << " of "
        << seen->made << " ended)";
    peers.offerer->close();
    peers.answerer.reset();
    watch->stop();
  }
}

// A release that the clock's thread is still making when its bound passes (held here inside the
// release itself) lets the caller go on, says so in the log and is counted; what its objects'
// handlers reach stays held by it until its last object is gone, and is let go there after them,
// never under the caller, who may free what it owns once the call returned.
TEST(PeerTeardown, AReleaseStillUnderWayPastItsBoundKeepsWhatItReachesUntilItEnds) {
  WebRtcPeer::prepare();
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id caller;
    std::optional<std::thread::id> released_on;
    bool let_through = false;
    std::optional<std::thread::id> kept_freed_on;
  };
  // Kept for the process, as a late release finds it.
  static std::vector<std::unique_ptr<Held>> kept;
  LoggedLines logged;
  // The clock's thread may come to the release only after a short bound: the bound grows until it
  // took it first.
  for (auto bound = std::chrono::milliseconds(50);; bound *= 2) {
    ASSERT_LE(bound, quelby::testing::eventually_limit) << "the clock's thread never took a release within its bound";
    Held* held = kept.emplace_back(std::make_unique<Held>()).get();
    held->caller = std::this_thread::get_id();
    const LetsThroughAtEnd<Held> lets_through{held};
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    // The object's end waits, on any thread but the caller's, until the test lets it through.
    g_object_weak_ref(
        object,
        +[](gpointer data, GObject*) {
          auto& h = *static_cast<Held*>(data);
          std::unique_lock lock(h.mutex);
          h.released_on = std::this_thread::get_id();
          h.changed.notify_all();
          if (h.released_on != h.caller)
            (void)quelby::testing::wait_within(h.changed, lock, [&] { return h.let_through; },
                                               "the test to let the release through");
        },
        held);
    std::shared_ptr<const void> reached(new int(0), [held](const int* value) {
      delete value;
      std::lock_guard lock(held->mutex);
      held->kept_freed_on = std::this_thread::get_id();
      held->changed.notify_all();
    });
    const std::size_t overruns = clock_releases_past_the_bound();
    let_go_on_the_clock_thread_within({object}, std::move(reached), bound);
    {
      std::lock_guard lock(held->mutex);
      // Let go on the caller's thread: the clock came to it only after its bound.
      if (held->released_on == held->caller) continue;
      ASSERT_TRUE(held->released_on.has_value()) << "the call returned before the object was let go anywhere";
      EXPECT_FALSE(held->kept_freed_on.has_value())
          << "what the release reaches was let go while its release was still under way";
    }
    EXPECT_EQ(clock_releases_past_the_bound(), overruns + 1) << "a release past its bound was not counted";
    EXPECT_TRUE(logged.any_with("still letting a closed peer's objects go")) << "nothing in the log told of the late release";
    let_through(*held);
    ASSERT_TRUE(quelby::testing::eventually([&] {
      std::lock_guard lock(held->mutex);
      return held->kept_freed_on.has_value();
    })) << "what the release reaches was never let go";
    std::lock_guard lock(held->mutex);
    EXPECT_EQ(*held->kept_freed_on, *held->released_on) << "what the release reaches went elsewhere than its objects";
    return;
  }
}

// A pipeline whose stop waits for a streaming thread that does not come back (held here inside a
// probe on each DTLS encoder's output, which every packet of a peer passes) holds its close no
// longer than the peer's bound: the close returns, says so in the log and is counted; the stop goes
// on with the peer's state, and its elements go once the thread comes back.
TEST(PeerTeardown, AStopHeldByAStreamingThreadReturnsAtItsBoundAndGoesOnLater) {
  WebRtcPeer::prepare();
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool let_through = false;
    int held = 0;
  };
  // Kept for the process: a thread the fault left held still finds them.
  static std::vector<std::unique_ptr<Held>> kept_held;
  static std::vector<std::unique_ptr<DtlsElementsSeen>> kept_seen;
  Held* held = kept_held.emplace_back(std::make_unique<Held>()).get();
  DtlsElementsSeen* seen = kept_seen.emplace_back(std::make_unique<DtlsElementsSeen>()).get();
  auto watch = watch_dtls_elements(seen);
  quelby::publisher::testing::ElementsAdded encoders({"dtlsenc"}, [held](GstElement* element) {
    GstPad* source = gst_element_get_static_pad(element, "src");
    if (source == nullptr) return;
    gst_pad_add_probe(
        source, GST_PAD_PROBE_TYPE_BUFFER,
        +[](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
          auto& h = *static_cast<Held*>(data);
          std::unique_lock lock(h.mutex);
          if (!h.armed) return GST_PAD_PROBE_OK;
          ++h.held;
          h.changed.notify_all();
          (void)quelby::testing::wait_within(h.changed, lock, [&] { return h.let_through; },
                                             "the test to let the streaming thread through");
          return GST_PAD_PROBE_OK;
        },
        held, nullptr);
    gst_object_unref(source);
  });
  LoggedLines logged;
  const LetsThroughAtEnd<Held> lets_through{held};

  ConnectedPeers peers;
  connect_peers(peers, {}, std::chrono::milliseconds(100));
  if (::testing::Test::HasFatalFailure()) return;
  peers.stop_trickling();
  encoders.stop();
  watch->stop();
  {
    std::lock_guard lock(held->mutex);
    held->armed = true;
  }
  // A message and its acknowledgement: each peer's encoder thread comes to the probe and stays.
  const std::vector<std::uint8_t> message = {'h', 'e', 'l', 'd'};
  ASSERT_TRUE(peers.offerer->send_data("probe", message));
  ASSERT_TRUE(quelby::testing::eventually([&] {
    std::lock_guard lock(held->mutex);
    return held->held >= 1;
  })) << "no packet of the peers reached a DTLS encoder's output";

  const std::size_t overruns = pipeline_stops_past_the_bound();
  const std::size_t ended_before = seen->ended_count();
  std::promise<void> closes_done;
  auto closed = closes_done.get_future();
  std::thread closing([offerer = peers.offerer.get(), answerer = peers.answerer.get(), done = std::move(closes_done)]() mutable {
    offerer->close();
    answerer->close();
    done.set_value();
  });
  if (!quelby::testing::future_ready_within(closed, "the peers' closes, held by a streaming thread")) {
    // The closes wait still: what they reach is left as it is.
    closing.detach();
    (void)peers.offerer.release();
    (void)peers.answerer.release();
    return;
  }
  closing.join();
  EXPECT_GE(pipeline_stops_past_the_bound(), overruns + 1) << "a close past its bound was not counted";
  EXPECT_TRUE(logged.any_with("had not stopped after 100 ms")) << "nothing in the log told of the held stop";
  EXPECT_FALSE(peers.offerer->send_data("probe", message)) << "a closed peer took a send";
  let_through(*held);
  EXPECT_TRUE(quelby::testing::eventually([&] { return seen->ended_count() >= ended_before + 4; }))
      << "the DTLS elements of the peers whose stop was held never went once it went on (" << seen->ended_count()
      << " of " << seen->made << " ended)";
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
