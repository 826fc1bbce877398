#include "publisher/room_webrtc.hpp"
#include "platform/environment.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/room_webrtc_for_tests.hpp"
#include "publisher/thread_hand_over.hpp"
#include "platform/pause.hpp"

#include "publisher/av1_rtp.hpp"
#include "platform/deadline.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video-event.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <openssl/crypto.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// The sanitizer runtime's own annotations (not declared in its header).
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace quelby::publisher {
namespace {

constexpr std::uint64_t queued_video_limit = 16u << 20;
// H.264 as the room and the browsers take it: packetization mode 1, loss and intra feedback; the
// profile comes from the stream's own parameter sets.
constexpr const char* h264_rtp_caps =
    "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
    "packetization-mode=(string)1,rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";
// Each codec has its own payload type (its retransmissions the next one): the m-lines of one
// connection share a bundle, where a type may name one codec only.
int payload_type_of(const std::string& codec) { return codec == "h265" ? 98 : codec == "av1" ? 100 : 96; }
constexpr const char* h265_rtp_caps =
    "application/x-rtp,media=video,encoding-name=H265,payload=98,clock-rate=90000,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";
constexpr const char* av1_rtp_caps =
    "application/x-rtp,media=video,encoding-name=AV1,payload=100,clock-rate=90000,"
    "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";

// The NAL units of an Annex-B access unit. Zero bytes before a start code are trailing padding and
// dropped, but not at the unit's end: an encrypted frame ends in its key index, which may be 0.
std::vector<std::span<const std::uint8_t>> annex_b_units(std::span<const std::uint8_t> au) {
  auto find_start = [&](size_t from) -> size_t {
    for (size_t i = from; i + 2 < au.size(); ++i) {
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) return i;
    }
    return au.size();
  };
  std::vector<std::span<const std::uint8_t>> units;
  size_t next = find_start(0);
  while (next < au.size()) {
    size_t begin = next + 3;
    next = find_start(begin);
    size_t end = next;
    if (next < au.size()) {
      while (end > begin && au[end - 1] == 0) --end;
    }
    if (end > begin) units.push_back(au.subspan(begin, end - begin));
  }
  return units;
}

// The decoder configuration record of a parameter-set pair.
std::vector<std::uint8_t> avc_configuration(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
  std::vector<std::uint8_t> record = {1, sps[1], sps[2], sps[3], 0xff, 0xe1};
  for (auto set : {sps, pps}) {
    record.push_back(static_cast<std::uint8_t>(set.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(set.size()));
    record.insert(record.end(), set.begin(), set.end());
    if (set.data() == sps.data()) record.push_back(1);  // one picture parameter set follows
  }
  return record;
}

// The media library's threads (the DTLS element's among them) use OpenSSL and are never joined:
// some still run, or are only ending, while the process exits. OpenSSL's own exit handler would
// free its state under them: a thread that uses it afterwards crashes, and one that ends afterwards
// leaves its per-thread state behind. A process that runs peer connections sets OpenSSL up before
// anything else runs, without that handler; the system takes the memory back when the process ends.
[[gnu::constructor(101)]] void keep_openssl_until_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

// The system clock's one thread, which runs every due wait of the process's clock (the DTLS
// connections' timers, and the lets-go below) one at a time: learnt from a wait of its own that is
// due as the media library starts, so it runs before any wait due later, a callback of a peer's
// included.
std::atomic<std::thread::id> system_clock_thread{};

void learn_the_clock_thread() {
  GstClock* clock = gst_system_clock_obtain();
  GstClockID due = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock));
  // A clock that takes no wait teaches nothing: a close made on its thread then waits out its
  // bound, which clock_releases_past_the_bound counts.
  if (gst_clock_id_wait_async(
          due,
          +[](GstClock*, GstClockTime, GstClockID, gpointer) -> gboolean {
            system_clock_thread.store(std::this_thread::get_id());
            return TRUE;
          },
          nullptr, nullptr) != GST_CLOCK_OK)
    system_clock_thread.store(std::thread::id());
  gst_clock_id_unref(due);
  gst_object_unref(clock);
}

void init_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The media library's start reads its variables (and its plugins' at a scan of them) with
    // getenv, and so does GLib at the first random number the DTLS element draws: held unchanged
    // meanwhile. A scan of the plugins may run in a helper process of the library that it waits
    // for; a change of the environment waits as long, and the product changes none once a program
    // has started (only reads go on beside a hold).
    quelby::platform::with_environment_unchanged([] {
      gst_init(nullptr, nullptr);
      // The first DTLS element of the process generates the key and certificate that all later
      // ones share; made here, that work is not counted against the limit of the first offer.
      if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
    });
    learn_the_clock_thread();
  });
}

// Every object `it` hands out, each with a reference of its own, and frees `it`; a change of
// what it walks over while it walks starts the walk again.
std::vector<GstObject*> iterated_objects(GstIterator* it) {
  std::vector<GstObject*> objects;
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        objects.push_back(GST_OBJECT(g_value_dup_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        for (GstObject* object : objects) gst_object_unref(object);
        objects.clear();
        gst_iterator_resync(it);
        break;
      default:
        done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return objects;
}

// The SCTP decoder adds the pad of a stream the other side opens, and starts that pad's task, on
// the thread that delivers the stream's first packet. Taking the decoder down removes its pads, one
// that thread has only just added among them; the task it then starts runs on a pad without its
// element and crashes (GStreamer 1.22). The encoder is fed, on each data channel's own streaming
// thread, through a pad per channel; taking it down while a channel sends frees the association
// under that thread. So the pipeline goes down only once no packet reaches a decoder and no message
// reaches an encoder any more: later ones are dropped, and one being delivered is waited for, as
// it is handed over under the input pad's stream lock. A message may wait inside the encoder for
// the other side to acknowledge earlier ones, which it no longer can once the decoder drops its
// packets (nor would a viewer that stopped answering): the encoder's inputs are flushed, which ends
// that wait at once.
void stop_sctp_input(GstElement* pipeline) {
  std::vector<std::pair<GstPad*, bool>> inputs;  // with whether it feeds an encoder
  for (GstObject* object : iterated_objects(gst_bin_iterate_recurse(GST_BIN(pipeline)))) {
    auto* element = GST_ELEMENT(object);
    GstElementFactory* factory = gst_element_get_factory(element);
    const std::string kind = factory != nullptr ? GST_OBJECT_NAME(factory) : "";
    if (kind == "sctpdec") {
      if (GstPad* sink = gst_element_get_static_pad(element, "sink")) inputs.emplace_back(sink, false);
    } else if (kind == "sctpenc") {
      // Through GStreamer's iterator, which hands each pad out under the element's lock: its
      // list of pads is GLib's memory, written by webrtcbin's thread under that lock.
      for (GstObject* pad : iterated_objects(gst_element_iterate_sink_pads(element)))
        inputs.emplace_back(GST_PAD(pad), true);
    }
    gst_object_unref(object);
  }
  for (auto [pad, encoder] : inputs) {
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        +[](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    if (encoder) gst_pad_send_event(pad, gst_event_new_flush_start());
    GST_PAD_STREAM_LOCK(pad);
    GST_PAD_STREAM_UNLOCK(pad);
    gst_object_unref(pad);
  }
}

// An element a streaming thread added while the pipeline went down (behind a pad the SCTP decoder
// added for a stream, say) may have taken its state from the pipeline after the stop had passed it:
// its task would run on, and the end of its pad, at the pipeline's last reference on the clock's
// thread, would wait for that task for good. Each element not down by now goes down here.
void stop_late_elements(GstElement* pipeline) {
  for (GstObject* object : iterated_objects(gst_bin_iterate_recurse(GST_BIN(pipeline)))) {
    GST_OBJECT_LOCK(object);
    const bool down = GST_STATE(object) == GST_STATE_NULL && GST_STATE_PENDING(object) == GST_STATE_VOID_PENDING;
    GST_OBJECT_UNLOCK(object);
    if (!down) gst_element_set_state(GST_ELEMENT(object), GST_STATE_NULL);
    gst_object_unref(object);
  }
}

// How long a close waits for the clock's thread to let a peer's objects go.
constexpr auto clock_release_limit = std::chrono::seconds(20);

// Whether this thread is the system clock's, letting go of a peer's objects (see below).
thread_local bool letting_go_on_the_clock = false;

// The lets-go that waited out the bound and let go on their caller's thread.
std::atomic<std::size_t> clock_release_overruns{0};

}  // namespace

std::size_t clock_releases_past_the_bound() { return clock_release_overruns.load(); }

// The DTLS encoder and decoder of a peer's transport share one connection object, and each timer
// that connection sets on the process's system clock holds a reference to it: its last reference
// is let go on the clock's thread, when the last of its timers comes due, a second or so after the
// pipeline stopped. That release tears down whatever signal handlers are still on the connection.
// The two elements keep theirs there until they are disposed, and the encoder keeps its handler
// without a reference of its own from the pipeline's stop on. Elements disposed on another thread
// while the clock lets the connection go would work on one handler list from two threads at once,
// and one disposed after it would take its handler off a connection already gone. The clock runs
// one due wait at a time: whatever may end a peer's elements (the pipeline, its channels and pads)
// is let go inside a wait of its own on that clock, so no timer of a connection comes due while
// its elements go, and they go whole before the connection does. Returns once all are let go.
void let_go_on_the_clock_thread(std::vector<void*> objects, std::shared_ptr<const void> keep) {
  let_go_on_the_clock_thread_within(std::move(objects), std::move(keep), clock_release_limit);
}

void let_go_on_the_clock_thread_within(std::vector<void*> objects, std::shared_ptr<const void> keep,
                                       std::chrono::milliseconds bound) {
  if (objects.empty()) return;
  // Already inside a wait of the clock's (a close made from a timer's callback, or a release there):
  // no timer comes due while they go here, and a wait of their own would only come after this one,
  // which would wait for it until its bound, every other close and DTLS timer behind it.
  if (letting_go_on_the_clock || std::this_thread::get_id() == system_clock_thread.load()) {
    for (void* object : objects) g_object_unref(object);
    return;
  }
  struct Release {
    std::mutex mutex;
    std::condition_variable done_changed;
    std::vector<void*> objects;
    // What the objects' handlers may reach as they go (a peer's state): held until all are gone,
    // whenever that is, and let go after them.
    std::shared_ptr<const void> keep;
    bool taken = false;
    bool done = false;
    // On the clock's thread in its wait, where the clock dropped the wait without running it, or on
    // the caller's past the bound; false when one of those took the objects already.
    bool let_go() {
      std::shared_ptr<const void> kept;
      std::vector<void*> held;
      {
        std::lock_guard lock(mutex);
        if (taken) return false;
        taken = true;
        held.swap(objects);
      }
      letting_go_on_the_clock = true;
      for (void* object : held) g_object_unref(object);
      letting_go_on_the_clock = false;
      std::lock_guard lock(mutex);
      kept.swap(keep);
      done = true;
      done_changed.notify_all();
      return true;
    }
  };
  auto release = std::make_shared<Release>();
  release->objects = std::move(objects);
  release->keep = std::move(keep);
  GstClock* clock = gst_system_clock_obtain();
  // Due at once: the clock's thread takes it up after the wait it is running, if any.
  GstClockID due = gst_clock_new_single_shot_id(clock, gst_clock_get_time(clock));
  auto* held = new std::shared_ptr<Release>(release);
  handed_over(held);
  const GstClockReturn scheduled = gst_clock_id_wait_async(
      due,
      +[](GstClock*, GstClockTime, GstClockID, gpointer data) -> gboolean {
        taken_over(data);
        (void)(*static_cast<std::shared_ptr<Release>*>(data))->let_go();
        handed_over(data);
        return TRUE;
      },
      held,
      +[](gpointer data) {
        taken_over(data);
        auto* release = static_cast<std::shared_ptr<Release>*>(data);
        (void)(*release)->let_go();
        delete release;
      });
  gst_clock_id_unref(due);
  gst_object_unref(clock);
  if (scheduled != GST_CLOCK_OK) {
    // Not taken by the clock: let go here (nothing is left where the clock dropped the wait
    // and let go already).
    (void)release->let_go();
    return;
  }
  // Bounded: a clock thread that never comes to the wait (stuck in a callback of another element)
  // would hold the close for good. Past the bound the objects not taken yet go here, as they went
  // before the clock took them, and the count of such lets-go says so.
  {
    std::unique_lock lock(release->mutex);
    if (release->done_changed.wait_until(lock, platform::deadline_after(bound), [&] { return release->done; })) return;
  }
  ++clock_release_overruns;
  if (release->let_go()) return;
  // The clock's thread is letting them go still: the caller goes on, and may free what it owns, while
  // what their handlers reach stays held by the release until the last is gone.
  log_line("peer connection: the clock's thread was still letting a closed peer's objects go after " +
           std::to_string(bound.count()) +
           " ms; the close returned before it ended, and the peer's state is kept until it does");
}

namespace {

// A data channel's message: the SCTP element allocated and filled its bytes on a thread of its own
// and handed them over through GLib's queues, and nothing else touches them. Under the sanitizer
// they are taken over as a copy of the project's own, so that every later use of the message is
// checked against the project's other threads.
template <class Deliver>
void received_bytes(const std::uint8_t* data, size_t size, Deliver&& deliver) {
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  std::vector<std::uint8_t> taken(data, data + size);
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  deliver(std::span<const std::uint8_t>(taken));
#else
  deliver(std::span<const std::uint8_t>(data, size));
#endif
}

// Waits at most `limit` for webrtcbin to answer a promise; the reply stays owned by the promise.
class PromiseWait {
 public:
  PromiseWait() : shared_(std::make_shared<Shared>()) {
    auto* held = new std::shared_ptr<Shared>(shared_);
    // webrtcbin calls the change function, and frees the data, on threads of its own.
    handed_over(held);
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          taken_over(data);
          auto& shared = *static_cast<std::shared_ptr<Shared>*>(data);
          {
            std::lock_guard lock(shared->mutex);
            shared->done = true;
            shared->changed.notify_all();
          }
          handed_over(data);
        },
        held, [](gpointer data) {
          taken_over(data);
          delete static_cast<std::shared_ptr<Shared>*>(data);
        });
  }
  ~PromiseWait() { gst_promise_unref(promise_); }
  GstPromise* get() { return promise_; }
  std::expected<const GstStructure*, std::string> wait(const char* what, std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->changed.wait_until(lock, platform::deadline_after(limit), [&] { return shared_->done; })) {
      lock.unlock();
      gst_promise_interrupt(promise_);
      return std::unexpected(std::string(what) + ": no answer from webrtcbin");
    }
    lock.unlock();
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
      return std::unexpected(std::string(what) + ": interrupted");
    }
    const GstStructure* reply = gst_promise_get_reply(promise_);
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
      GError* error = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
      std::string text = std::string(what) + ": " + (error != nullptr ? error->message : "failed");
      if (error != nullptr) g_error_free(error);
      return std::unexpected(text);
    }
    return reply;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  std::shared_ptr<Shared> shared_;
  GstPromise* promise_;
};

bool channel_is_open(GstWebRTCDataChannel* channel);
std::string channel_label(GstWebRTCDataChannel* channel);

bool is_loopback_candidate(const std::string& candidate) {
  // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ ..."
  std::istringstream in(candidate);
  std::string word;
  for (int i = 0; i < 5 && in >> word; ++i) {
  }
  return word == "127.0.0.1";
}

// What a signal handler, pad probe or sink callback of a peer is given: the peer's state, held
// weakly, and the part of it the call is about. GLib and GStreamer free that data only once the
// handler is gone and no call of it runs any more, and a call holds the state for its own length:
// the state is never freed under a call that began while the peer lived (webrtcbin's threads are
// not all stopped when the peer closes), and a call that begins later finds it gone.
template <class Part>
struct Held {
  std::weak_ptr<WebRtcPeer::State> state;
  Part* part;
};
template <class Part>
gpointer hold(const std::shared_ptr<WebRtcPeer::State>& state, Part* part) {
  auto* data = new Held<Part>{state, part};
  handed_over(data);
  return data;
}
template <class Part>
void drop_held(gpointer data) {
  // Freed once no call runs any more, on whichever thread let the handler go last.
  taken_over(data);
  delete static_cast<Held<Part>*>(data);
}
template <class Part>
void drop_held_closure(gpointer data, GClosure*) {
  drop_held<Part>(data);
}
// The state (null once it is gone) and the part of it a call is about.
template <class Part>
std::pair<std::shared_ptr<WebRtcPeer::State>, Part*> held(gpointer data) {
  taken_over(data);
  auto* h = static_cast<Held<Part>*>(data);
  auto state = h->state.lock();
  Part* part = state ? h->part : nullptr;
  handed_over(data);
  return {state, part};
}
template <class Part>
void connect_held(gpointer instance, const char* signal, GCallback handler, const std::shared_ptr<WebRtcPeer::State>& state,
                  Part* part) {
  g_signal_connect_data(instance, signal, handler, hold(state, part), drop_held_closure<Part>, GConnectFlags(0));
}

// The peers whose callbacks (those the owner gave, and its events) this thread runs now, the
// innermost last: a callback of one peer may call into another. A call of a peer that waits for a
// thread of the peer (its pipeline's stop waits for every streaming thread and for webrtcbin's own,
// a signalling step for webrtcbin's answer) would wait there for itself.
thread_local std::vector<const WebRtcPeer::State*> callbacks_running;

// Whether a callback of the owner's may begin (none once the peer is closed), counted while it
// runs; and its end.
bool callback_begins(WebRtcPeer::State& state);
void callback_ends(WebRtcPeer::State& state);

// Runs `callback` of the peer whose state is `state`, known to this thread while it runs; once the
// peer is closed it runs no more, and what it would answer is the empty answer (no channel taken).
template <class Callback, class... Args>
auto call_back(WebRtcPeer::State& state, Callback& callback, Args&&... args) {
  using Answer = decltype(callback(std::forward<Args>(args)...));
  if (!callback_begins(state)) return Answer();
  callbacks_running.push_back(&state);
  struct Done {
    WebRtcPeer::State& state;
    ~Done() {
      callbacks_running.pop_back();
      callback_ends(state);
    }
  } done{state};
  return callback(std::forward<Args>(args)...);
}

bool running_a_callback_of(const WebRtcPeer::State& state) {
  return std::ranges::find(callbacks_running, &state) != callbacks_running.end();
}

// What a signalling step asked from inside a callback of its own peer answers.
std::string asked_from_a_callback(const char* what) {
  return std::string(what) + ": asked from inside a callback of the peer itself, where webrtcbin cannot answer it "
                             "until that callback returns";
}

}  // namespace

struct WebRtcPeer::State : std::enable_shared_from_this<WebRtcPeer::State> {
  // Paces packets on the streaming thread: each packet leaves when the bucket has drained the
  // ones before it, and units that would wait past the latency limit are dropped whole.
  struct Pacer {
    std::int64_t rate_bps = 0;
    GstClockTime max_latency = GST_SECOND;
    GstClockTime next_free = 0;
    GstElement* pipeline = nullptr;
    GstClockTime running_time() {
      GstClock* clock = gst_element_get_clock(pipeline);
      if (clock == nullptr) return 0;
      GstClockTime now = gst_clock_get_time(clock);
      GstClockTime base = gst_element_get_base_time(pipeline);
      gst_object_unref(clock);
      return now > base ? now - base : 0;
    }
    // False when the unit handed over at `pts` must be dropped.
    bool admit(GstClockTime pts, std::size_t bytes) {
      GstClockTime now = running_time();
      GstClockTime start = std::max(next_free, now);
      if (GST_CLOCK_TIME_IS_VALID(pts) && start > pts && start - pts > max_latency) return false;
      if (start > now) quelby::platform::pause_for(std::chrono::nanoseconds(start - now));
      next_free = start + gst_util_uint64_scale(bytes * 8, GST_SECOND, static_cast<guint64>(rate_bps));
      return true;
    }
  };
  struct Sender {
    GstElement* source = nullptr;
    GstElement* payloader = nullptr;
    GstElement* filter = nullptr;
    GstPad* webrtc_pad = nullptr;
    std::function<void()> on_keyframe_request;
    bool stopped = false;
    Pacer pacer;
    // AV1 is packetised here (GStreamer 1.22 has no AV1 payloader): the packets' own numbering.
    std::string codec = "h264";
    guint32 ssrc = 0;
    guint16 sequence = 0;
    // The RTP timestamp each access unit was given, by the presentation time it is pushed with;
    // the packets leaving the payloader are stamped from it.
    std::mutex stamps_mutex;
    std::map<GstClockTime, std::uint32_t> stamps;
    GstClockTime last_pts = 0;
    // The configuration the payloader was last given (length-prefixed units: its byte-stream
    // reading would take an encrypted frame's final zero byte for padding).
    std::vector<std::uint8_t> avc_config;
    bool restamp(GstBuffer* buffer) {
      std::lock_guard lock(stamps_mutex);
      auto it = stamps.find(GST_BUFFER_PTS(buffer));
      if (it == stamps.end()) return false;
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      if (gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp)) {
        gst_rtp_buffer_set_timestamp(&rtp, it->second);
        gst_rtp_buffer_unmap(&rtp);
      }
      // Older units are done once a later one is being sent.
      stamps.erase(stamps.begin(), it);
      return true;
    }
  };
  struct Receiver {
    std::string mid;
    GstElement* depayloader = nullptr;
    GstElement* sink = nullptr;
    std::uint32_t current_timestamp = 0, previous_timestamp = 0;
    bool last_marker = false;
    // AV1 packets reach the sink as they are and are gathered here.
    std::unique_ptr<Av1Depacketizer> av1;
  };

  WebRtcPeerOptions options;
  WebRtcPeerCallbacks callbacks;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::atomic<int> retransmit_packets = 4096;
  std::mutex mutex;
  std::vector<std::unique_ptr<Sender>> senders;
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::map<std::string, GstWebRTCDataChannel*> channels;
  bool closed = false;
  // The owner's sends and pushes into the pipeline now running; close() lets them end first.
  int owner_calls = 0;
  std::condition_variable owner_calls_done;
  // The owner's callbacks now running: a close whose pipeline stop outlives its bound returns only
  // once they have ended (the stop would have waited for their threads), so that none runs into
  // what the owner frees after the close.
  int callbacks_in_flight = 0;
  std::condition_variable callbacks_done;

  // False once the peer is closed: a call that arrives then does nothing.
  bool open() {
    std::lock_guard lock(mutex);
    return !closed;
  }
  // One of the owner's calls into the pipeline, counted while it runs; refused once closed. A call
  // that takes a reference to a channel, transceiver or transport (each of which can hold the
  // transport's DTLS elements) is one, so that the reference is gone before close() lets the
  // pipeline go on the clock's thread.
  class OwnerCall {
   public:
    explicit OwnerCall(State& state) : state_(state) {
      std::lock_guard lock(state_.mutex);
      admitted_ = !state_.closed;
      if (admitted_) ++state_.owner_calls;
    }
    ~OwnerCall() {
      if (!admitted_) return;
      std::lock_guard lock(state_.mutex);
      if (--state_.owner_calls == 0) state_.owner_calls_done.notify_all();
    }
    OwnerCall(const OwnerCall&) = delete;
    OwnerCall& operator=(const OwnerCall&) = delete;
    explicit operator bool() const { return admitted_; }

   private:
    State& state_;
    bool admitted_ = false;
  };

  std::string mid_of(int mline) {
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc, "local-description", &local, nullptr);
    std::string mid;
    if (local != nullptr) {
      if (mline >= 0 && static_cast<guint>(mline) < gst_sdp_message_medias_len(local->sdp)) {
        const char* value = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(local->sdp, mline), "mid");
        if (value != nullptr) mid = value;
      }
      gst_webrtc_session_description_free(local);
    }
    return mid;
  }

  void watch_channel(GstWebRTCDataChannel* channel) {
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    std::string name = label != nullptr ? label : "";
    g_free(label);
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      auto [it, inserted] = channels.emplace(name, channel);
      if (!inserted) return;
      g_object_ref(channel);
    }
    connect_held(channel, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel* c, GBytes* bytes, gpointer data) {
                       auto self = held<State>(data).first;
                       if (!self || !self->open()) return;
                       gchar* l = nullptr;
                       g_object_get(c, "label", &l, nullptr);
                       std::string label_text = l != nullptr ? l : "";
                       g_free(l);
                       gsize size = 0;
                       const auto* bytes_data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
                       if (self->callbacks.on_data) {
                         received_bytes(bytes_data, size, [&](std::span<const std::uint8_t> message) {
                           call_back(*self, self->callbacks.on_data, label_text, message);
                         });
                       }
                     }),
                     shared_from_this(), this);
    connect_held(channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel* c, gpointer data) {
                       auto self = held<State>(data).first;
                       if (!self || !self->open() || !self->callbacks.on_channel_open) return;
                       call_back(*self, self->callbacks.on_channel_open, channel_label(c));
                     }),
                     shared_from_this(), this);
    connect_held(channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel* c, gpointer data) {
                       auto self = held<State>(data).first;
                       if (!self || !self->open() || !self->callbacks.on_channel_closed) return;
                       call_back(*self, self->callbacks.on_channel_closed, channel_label(c));
                     }),
                     shared_from_this(), this);
  }

  void discard(GstPad* pad) {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink == nullptr) return;
    g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sink_pad);
    gst_object_unref(sink_pad);
  }

  void add_receiver(GstPad* pad, const std::string& encoding) {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    gchar* mid = nullptr;
    if (transceiver != nullptr) {
      g_object_get(transceiver, "mid", &mid, nullptr);
      gst_object_unref(transceiver);
    }
    auto receiver = std::make_unique<Receiver>();
    receiver->mid = mid != nullptr ? mid : "";
    g_free(mid);
    const bool h265 = encoding == "H265";
    if (encoding == "AV1") receiver->av1 = std::make_unique<Av1Depacketizer>();
    receiver->depayloader =
        gst_element_factory_make(receiver->av1 ? "identity" : h265 ? "rtph265depay" : "rtph264depay", nullptr);
    receiver->sink = gst_element_factory_make("appsink", nullptr);
    if (receiver->depayloader == nullptr || receiver->sink == nullptr) return;
    GstCaps* caps = gst_caps_from_string(receiver->av1 ? "application/x-rtp"
                                         : h265       ? "video/x-h265,stream-format=byte-stream,alignment=au"
                                                      : "video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(receiver->sink, "caps", caps, "sync", FALSE, "emit-signals", FALSE, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(pipeline), receiver->depayloader, receiver->sink, nullptr);
    gst_element_link(receiver->depayloader, receiver->sink);
    Receiver* raw = receiver.get();
    GstPad* depay_sink = gst_element_get_static_pad(receiver->depayloader, "sink");
    gst_pad_add_probe(
        depay_sink, GST_PAD_PROBE_TYPE_BUFFER,
        +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto [self, r] = held<Receiver>(data);
          if (!self) return GST_PAD_PROBE_OK;
          GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
          if (gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) {
            std::uint32_t timestamp = gst_rtp_buffer_get_timestamp(&rtp);
            if (timestamp != r->current_timestamp) {
              r->previous_timestamp = r->current_timestamp;
              r->current_timestamp = timestamp;
            }
            r->last_marker = gst_rtp_buffer_get_marker(&rtp);
            gst_rtp_buffer_unmap(&rtp);
          }
          return GST_PAD_PROBE_OK;
        },
        hold(shared_from_this(), raw), drop_held<Receiver>);
    gst_object_unref(depay_sink);
    GstAppSinkCallbacks sink_callbacks{};
    sink_callbacks.new_sample = +[](GstAppSink* sink, gpointer data) -> GstFlowReturn {
      auto self = held<State>(data).first;
      // Nothing is called back once the peer is closed.
      if (!self || !self->open()) return GST_FLOW_FLUSHING;
      GstSample* sample = gst_app_sink_pull_sample(sink);
      if (sample == nullptr) return GST_FLOW_OK;
      Receiver* r = nullptr;
      {
        std::lock_guard lock(self->mutex);
        for (auto& each : self->receivers) {
          if (each->sink == GST_ELEMENT(sink)) r = each.get();
        }
      }
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (r != nullptr && r->av1 && buffer != nullptr) {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
          std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                                                gst_rtp_buffer_get_payload_len(&rtp));
          std::uint32_t timestamp = gst_rtp_buffer_get_timestamp(&rtp);
          auto units = r->av1->push(payload, timestamp, gst_rtp_buffer_get_marker(&rtp), gst_rtp_buffer_get_seq(&rtp));
          gst_rtp_buffer_unmap(&rtp);
          for (const auto& unit : units) {
            if (self->callbacks.on_video_access_unit)
              call_back(*self, self->callbacks.on_video_access_unit, r->mid, unit, timestamp);
          }
        }
      } else if (r != nullptr && buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        // An access unit leaves the depayloader on its last packet's marker, or when the next
        // unit's first packet arrives.
        std::uint32_t timestamp = r->last_marker ? r->current_timestamp : r->previous_timestamp;
        if (self->callbacks.on_video_access_unit)
          call_back(*self, self->callbacks.on_video_access_unit, r->mid,
                    std::span<const std::uint8_t>(map.data, map.size), timestamp);
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(receiver->sink), &sink_callbacks, hold(shared_from_this(), this),
                               drop_held<State>);
    {
      std::lock_guard lock(mutex);
      receivers.push_back(std::move(receiver));
    }
    gst_element_sync_state_with_parent(raw->depayloader);
    gst_element_sync_state_with_parent(raw->sink);
    GstPad* depay_sink_pad = gst_element_get_static_pad(raw->depayloader, "sink");
    gst_pad_link(pad, depay_sink_pad);
    gst_object_unref(depay_sink_pad);
  }

  // Answering side: the events of the viewer's channels and of the connection.
  std::shared_ptr<WebRtcPeer::Events> events;
  std::vector<std::string> opened_channels;
  bool admit_channel(GstWebRTCDataChannel* channel);
  void channel_opened(const std::string& label);
};

namespace {
void take_down(const std::shared_ptr<WebRtcPeer::State>& state);
}  // namespace

std::expected<std::unique_ptr<WebRtcPeer>, std::string> WebRtcPeer::create(const WebRtcPeerOptions& options,
                                                                           WebRtcPeerCallbacks callbacks) {
  init_gstreamer();
  auto state = std::make_shared<State>();
  state->options = options;
  state->callbacks = std::move(callbacks);
  state->pipeline = gst_pipeline_new(nullptr);
  state->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (state->webrtc == nullptr) {
    let_go_on_the_clock_thread({state->pipeline});
    return std::unexpected("webrtcbin is not available (gstreamer1.0-plugins-bad and gstreamer1.0-nice)");
  }
  gst_bin_add(GST_BIN(state->pipeline), state->webrtc);
  g_object_set(state->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (options.loopback_only) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(state->webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    if (ice != nullptr) g_object_get(ice, "agent", &agent, nullptr);
    if (agent == nullptr) {
      if (ice != nullptr) gst_object_unref(ice);
      let_go_on_the_clock_thread({state->pipeline});
      return std::unexpected("the ICE agent cannot be limited to the loopback address");
    }
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, "127.0.0.1");
    nice_agent_add_local_address(agent, &address);
    g_object_set(agent, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
    g_object_unref(agent);
    gst_object_unref(ice);
  } else if (!options.stun_servers.empty()) {
    g_object_set(state->webrtc, "stun-server", options.stun_servers.front().c_str(), nullptr);
  }
  State* raw = state.get();
  connect_held(state->webrtc, "on-ice-candidate",
                   G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer data) {
                     auto self = held<State>(data).first;
                     if (!self || !self->open()) return;
                     std::string text = candidate != nullptr ? candidate : "";
                     if (text.empty()) return;
                     if (self->options.loopback_only && !is_loopback_candidate(text)) return;
                     if (self->callbacks.on_ice_candidate) {
                       call_back(*self, self->callbacks.on_ice_candidate, text, self->mid_of(static_cast<int>(mline)),
                                 static_cast<int>(mline));
                     }
                   }),
                   state, raw);
  connect_held(state->webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
                     auto self = held<State>(data).first;
                     if (!self || !self->admit_channel(channel)) return;
                     self->watch_channel(channel);
                     // A channel announced already open has no opening left to signal.
                     if (channel_is_open(channel)) self->channel_opened(channel_label(channel));
                   }),
                   state, raw);
  connect_held(state->webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                     if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                     auto self = held<State>(data).first;
                     if (!self || !self->open()) return;
                     GstCaps* caps = gst_pad_get_current_caps(pad);
                     if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
                     const GstStructure* s = caps != nullptr && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
                     const char* encoding = s != nullptr ? gst_structure_get_string(s, "encoding-name") : nullptr;
                     std::string name = encoding != nullptr ? encoding : "";
                     for (auto& c : name) c = static_cast<char>(g_ascii_toupper(c));
                     if (caps != nullptr) gst_caps_unref(caps);
                     if (name == "H264" || name == "H265" || name == "AV1") {
                       self->add_receiver(pad, name);
                     } else {
                       self->discard(pad);  // media nobody here reads
                     }
                   }),
                   state, raw);
  // Keeps the retransmission history as deep as asked.
  connect_held(state->pipeline, "deep-element-added",
                   G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
                     auto self = held<State>(data).first;
                     if (!self) return;
                     GstElementFactory* factory = gst_element_get_factory(element);
                     if (factory != nullptr && std::string(GST_OBJECT_NAME(factory)) == "rtprtxsend") {
                       g_object_set(element, "max-size-packets", static_cast<guint>(self->retransmit_packets.load()), nullptr);
                     }
                   }),
                   state, raw);
  if (gst_element_set_state(state->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The elements that did start run their tasks: the pipeline goes down as a close takes it.
    {
      std::lock_guard lock(state->mutex);
      state->closed = true;
    }
    take_down(state);
    return std::unexpected("the peer connection could not start");
  }
  return std::unique_ptr<WebRtcPeer>(new WebRtcPeer(std::move(state)));
}

namespace {

bool callback_begins(WebRtcPeer::State& state) {
  std::lock_guard lock(state.mutex);
  if (state.closed) return false;
  ++state.callbacks_in_flight;
  return true;
}

void callback_ends(WebRtcPeer::State& state) {
  std::lock_guard lock(state.mutex);
  if (--state.callbacks_in_flight == 0) state.callbacks_done.notify_all();
}

}  // namespace

void WebRtcPeer::prepare() { init_gstreamer(); }

WebRtcPeer::~WebRtcPeer() { close(); }

namespace {

// The peers' closes that returned before their pipeline had stopped.
std::atomic<std::size_t> pipeline_stop_overruns{0};

// The objects of a stopped peer's pipeline that close() lets go: its channels, its senders' pads
// and the pipeline itself.
std::vector<void*> pipeline_objects(const std::shared_ptr<WebRtcPeer::State>& state,
                                    const std::map<std::string, GstWebRTCDataChannel*>& channels) {
  std::vector<void*> let_go;
  for (const auto& [label, channel] : channels) let_go.push_back(channel);
  for (auto& sender : state->senders) {
    if (sender->webrtc_pad != nullptr) let_go.push_back(sender->webrtc_pad);
  }
  let_go.push_back(state->pipeline);
  return let_go;
}

// Takes a closed peer's pipeline down and lets its objects go; the state is held until they are gone.
// The stop waits for every streaming thread of the pipeline, and one that never comes back (an
// element stuck in a send) would hold the close for good: it runs on a thread of its own, waited
// for within the peer's bound. Past it the close returns once no callback of the owner's runs any
// more (none begins once closed); the stopping thread holds the state and lets the objects go
// itself whenever the stop ends.
void take_down(const std::shared_ptr<WebRtcPeer::State>& state) {
  std::map<std::string, GstWebRTCDataChannel*> channels;
  {
    std::unique_lock lock(state->mutex);
    channels.swap(state->channels);
    // No send or push of the owner is inside the pipeline while it goes down; new ones are refused.
    state->owner_calls_done.wait(lock, [&] { return state->owner_calls == 0; });
  }
  struct Stop {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    bool given_up = false;  // the close returned first: the stopping thread lets go
  };
  auto stop = std::make_shared<Stop>();
  std::thread stopping([state, stop, channels] {
    // The handlers stay connected until their objects go: once closed they do nothing.
    stop_sctp_input(state->pipeline);
    gst_element_set_state(state->pipeline, GST_STATE_NULL);
    stop_late_elements(state->pipeline);
    {
      std::lock_guard lock(stop->mutex);
      stop->stopped = true;
      stop->changed.notify_all();
      if (!stop->given_up) return;
    }
    let_go_on_the_clock_thread(pipeline_objects(state, channels), state);
  });
  {
    std::unique_lock lock(stop->mutex);
    if (!stop->changed.wait_until(lock, platform::deadline_after(state->options.pipeline_stop_limit),
                                  [&] { return stop->stopped; })) {
      stop->given_up = true;
    }
  }
  if (!stop->given_up) {
    stopping.join();
    // Here rather than on the stopping thread: a close made on the clock's own thread lets go
    // right there, inside its wait.
    let_go_on_the_clock_thread(pipeline_objects(state, channels), state);
    return;
  }
  stopping.detach();
  ++pipeline_stop_overruns;
  // Told before the wait for the callbacks: one that never ends holds the close, and the log then
  // says where.
  log_line("peer connection: the pipeline of a closed peer had not stopped after " +
           std::to_string(state->options.pipeline_stop_limit.count()) +
           " ms (a streaming thread did not come back); the close returns once no callback of the owner's runs, "
           "and the peer's state is kept until the stop ends");
  std::unique_lock lock(state->mutex);
  state->callbacks_done.wait(lock, [&] { return state->callbacks_in_flight == 0; });
}

}  // namespace

std::size_t pipeline_stops_past_the_bound() { return pipeline_stop_overruns.load(); }

void WebRtcPeer::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
  }
  // Inside one of this peer's own callbacks the pipeline cannot go down here: its stop waits for the
  // thread the callback runs on. It goes down on a thread of its own, which holds the state till then.
  if (running_a_callback_of(*state_)) {
    std::thread([state = state_] { take_down(state); }).detach();
    return;
  }
  take_down(state_);
}

void PeerCloser::close(std::shared_ptr<WebRtcPeer> peer) {
  if (!peer) return;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->finished) {
      queue_->peers.push_back(std::move(peer));
      if (!thread_.joinable()) thread_ = std::thread([queue = queue_] { run(queue); });
      queue_->changed.notify_all();
      return;
    }
  }
  peer->close();
}

// The closing thread holds the queue: it may outlive the closer (see finish).
void PeerCloser::run(const std::shared_ptr<Queue>& queue) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->changed.wait(lock, [&] { return queue->finished || !queue->peers.empty(); });
    if (queue->peers.empty()) return;
    auto peer = std::move(queue->peers.front());
    queue->peers.pop_front();
    lock.unlock();
    peer->close();
    peer.reset();
    lock.lock();
  }
}

void PeerCloser::finish() {
  std::thread closing;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->finished = true;
    closing = std::move(thread_);
  }
  queue_->changed.notify_all();
  if (!closing.joinable()) return;
  // On the closing thread itself, or inside a callback of a peer (whose close, queued or running
  // there, waits for this very thread): the closing thread ends the queue on its own.
  if (closing.get_id() == std::this_thread::get_id() || !callbacks_running.empty()) {
    closing.detach();
  } else {
    closing.join();
  }
}

std::expected<int, std::string> WebRtcPeer::add_h264_sender(const H264SenderOptions& options) {
  State::OwnerCall call(*state_);
  if (!call) return std::unexpected("the peer connection is closed");
  auto sender = std::make_unique<State::Sender>();
  sender->on_keyframe_request = options.on_keyframe_request;
  state_->retransmit_packets = options.retransmit_packets;
  const std::string& codec = options.codec;
  if (codec != "h264" && codec != "h265" && codec != "av1") return std::unexpected("no RTP sender for codec " + codec);
  const std::string encoding = codec == "h264" ? "H264" : codec == "h265" ? "H265" : "AV1";
  sender->codec = codec;
  sender->source = gst_element_factory_make("appsrc", nullptr);
  // AV1 arrives here already in RTP packets and passes an element that only forwards them.
  sender->payloader = gst_element_factory_make(codec == "h264" ? "rtph264pay" : codec == "h265" ? "rtph265pay" : "identity", nullptr);
  sender->filter = gst_element_factory_make("capsfilter", nullptr);
  if (sender->source == nullptr || sender->payloader == nullptr || sender->filter == nullptr) {
    return std::unexpected("the " + encoding + " RTP elements are not available (gstreamer1.0-plugins-good)");
  }
  // The offer names the stream's SSRC, by which the receiving side finds the track.
  guint32 ssrc = g_random_int();
  sender->ssrc = ssrc;
  sender->sequence = static_cast<guint16>(g_random_int());
  // H.264 goes to the payloader length-prefixed: a byte-stream parser would take an encrypted
  // frame's final key index 0 for padding.
  GstCaps* source_caps = gst_caps_from_string(codec == "h264"   ? "video/x-h264,stream-format=avc,alignment=au"
                                              : codec == "h265" ? "video/x-h265,stream-format=byte-stream,alignment=au"
                                                                : "application/x-rtp,media=video,encoding-name=AV1,payload=100,clock-rate=90000");
  if (codec == "av1") gst_caps_set_simple(source_caps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  // Units waiting for the network (or the pacer) are bounded: beyond that, new ones are dropped.
  g_object_set(sender->source, "caps", source_caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "max-bytes",
               static_cast<guint64>(queued_video_limit), "leaky-type", GST_APP_LEAKY_TYPE_UPSTREAM, nullptr);
  gst_caps_unref(source_caps);
  if (codec == "h264") {
    // Parameter sets travel as the units carry them: copies the payloader put before a key slice
    // would change the authenticated clear header of an encrypted frame.
    g_object_set(sender->payloader, "config-interval", 0, "aggregate-mode", 1, "ssrc", ssrc, nullptr);
  } else if (codec == "h265") {
    g_object_set(sender->payloader, "config-interval", -1, "ssrc", ssrc, nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sender->payloader), "aggregate-mode") != nullptr) {
      gst_util_set_object_arg(G_OBJECT(sender->payloader), "aggregate-mode", "zero-latency");
    }
  }
  GstCaps* rtp_caps = gst_caps_from_string(codec == "h264" ? h264_rtp_caps : codec == "h265" ? h265_rtp_caps : av1_rtp_caps);
  gst_caps_set_simple(rtp_caps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  GstCaps* filter_caps = gst_caps_from_string(
      ("application/x-rtp,media=video,encoding-name=" + encoding + ",payload=" + std::to_string(payload_type_of(codec)) +
       ",clock-rate=90000")
          .c_str());
  g_object_set(sender->filter, "caps", filter_caps, nullptr);
  gst_caps_unref(filter_caps);
  gst_bin_add_many(GST_BIN(state_->pipeline), sender->source, sender->payloader, sender->filter, nullptr);
  if (!gst_element_link_many(sender->source, sender->payloader, sender->filter, nullptr)) {
    gst_caps_unref(rtp_caps);
    return std::unexpected("the " + encoding + " sender could not be linked");
  }
  sender->webrtc_pad = gst_element_request_pad_simple(state_->webrtc, "sink_%u");
  GstPad* filter_src = gst_element_get_static_pad(sender->filter, "src");
  GstPadLinkReturn linked = gst_pad_link(filter_src, sender->webrtc_pad);
  gst_object_unref(filter_src);
  if (linked != GST_PAD_LINK_OK) {
    gst_caps_unref(rtp_caps);
    return std::unexpected("the " + encoding + " sender could not reach the peer connection");
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sender->webrtc_pad, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                 "codec-preferences", rtp_caps, nullptr);
    gst_object_unref(transceiver);
  }
  gst_caps_unref(rtp_caps);
  GstPad* payloader_sink = gst_element_get_static_pad(sender->payloader, "sink");
  gst_pad_add_probe(
      payloader_sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto [state, s] = held<State::Sender>(data);
        if (!state || !state->open()) return GST_PAD_PROBE_OK;
        if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info)) && s->on_keyframe_request) {
          call_back(*state, s->on_keyframe_request);
        }
        return GST_PAD_PROBE_OK;
      },
      hold(state_, sender.get()), drop_held<State::Sender>);
  gst_object_unref(payloader_sink);
  GstPad* payloader_src = gst_element_get_static_pad(sender->payloader, "src");
  gst_pad_add_probe(
      payloader_src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto [state, s] = held<State::Sender>(data);
        if (!state) return GST_PAD_PROBE_OK;
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
          GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
          GST_PAD_PROBE_INFO_DATA(info) = buffer;
          s->restamp(buffer);
        } else {
          GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
          GST_PAD_PROBE_INFO_DATA(info) = list;
          gst_buffer_list_foreach(
              list,
              +[](GstBuffer** buffer, guint, gpointer d) -> gboolean {
                *buffer = gst_buffer_make_writable(*buffer);
                static_cast<State::Sender*>(d)->restamp(*buffer);
                return TRUE;
              },
              s);
        }
        return GST_PAD_PROBE_OK;
      },
      hold(state_, sender.get()), drop_held<State::Sender>);
  gst_object_unref(payloader_src);
  if (options.pacer_rate_bps > 0) {
    sender->pacer.rate_bps = options.pacer_rate_bps;
    sender->pacer.max_latency = static_cast<GstClockTime>(std::max<std::int64_t>(options.pacer_max_latency_ms, 0)) * GST_MSECOND;
    sender->pacer.pipeline = state_->pipeline;
    GstPad* filter_src = gst_element_get_static_pad(sender->filter, "src");
    gst_pad_add_probe(
        filter_src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto [state, s] = held<State::Sender>(data);
          if (!state) return GST_PAD_PROBE_OK;
          auto& pacer = s->pacer;
          if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            return pacer.admit(GST_BUFFER_PTS(buffer), gst_buffer_get_size(buffer)) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
          }
          GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
          std::size_t bytes = gst_buffer_list_calculate_size(list);
          GstClockTime pts = gst_buffer_list_length(list) > 0 ? GST_BUFFER_PTS(gst_buffer_list_get(list, 0)) : GST_CLOCK_TIME_NONE;
          return pacer.admit(pts, bytes) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
        },
        hold(state_, sender.get()), drop_held<State::Sender>);
    gst_object_unref(filter_src);
  }
  gst_element_sync_state_with_parent(sender->filter);
  gst_element_sync_state_with_parent(sender->payloader);
  gst_element_sync_state_with_parent(sender->source);
  std::lock_guard lock(state_->mutex);
  state_->senders.push_back(std::move(sender));
  return static_cast<int>(state_->senders.size() - 1);
}

std::expected<void, std::string> WebRtcPeer::push_access_unit(int index, std::span<const std::uint8_t> access_unit,
                                                              std::uint32_t rtp_timestamp) {
  State::OwnerCall call(*state_);
  if (!call) return std::unexpected("the peer connection is closed");
  GstElement* source = nullptr;
  State::Sender* sender = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected("the peer connection is closed");
    if (index < 0 || static_cast<size_t>(index) >= state_->senders.size()) return std::unexpected("no such video sender");
    sender = state_->senders[index].get();
    if (sender->stopped) return std::unexpected("the video sender is stopped");
    source = GST_ELEMENT(gst_object_ref(sender->source));
  }
  // Presentation times follow the pipeline clock and never repeat, so each one names its unit.
  GstClockTime pts = 0;
  if (GstClock* clock = gst_element_get_clock(state_->pipeline); clock != nullptr) {
    GstClockTime now = gst_clock_get_time(clock);
    GstClockTime base = gst_element_get_base_time(state_->pipeline);
    pts = now > base ? now - base : 0;
    gst_object_unref(clock);
  }
  // H.264 is handed over as length-prefixed units with its parameter sets in the caps.
  const bool avc = sender->codec == "h264";
  std::vector<std::span<const std::uint8_t>> units;
  if (avc) {
    units = annex_b_units(access_unit);
    if (units.empty()) {
      gst_object_unref(source);
      return {};  // nothing to send
    }
    std::span<const std::uint8_t> sps, pps;
    for (auto unit : units) {
      if ((unit[0] & 0x1f) == 7 && unit.size() >= 4) sps = unit;
      if ((unit[0] & 0x1f) == 8) pps = unit;
    }
    GstCaps* new_caps = nullptr;
    {
      std::lock_guard lock(sender->stamps_mutex);
      if (!sps.empty() && !pps.empty()) {
        auto config = avc_configuration(sps, pps);
        if (config != sender->avc_config) {
          sender->avc_config = std::move(config);
          GstBuffer* codec_data = gst_buffer_new_memdup(sender->avc_config.data(), sender->avc_config.size());
          new_caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "avc", "alignment", G_TYPE_STRING,
                                         "au", "codec_data", GST_TYPE_BUFFER, codec_data, nullptr);
          gst_buffer_unref(codec_data);
        }
      }
      // Nothing can be decoded before the first parameter sets.
      if (sender->avc_config.empty()) {
        gst_object_unref(source);
        return {};
      }
    }
    if (new_caps != nullptr) {
      g_object_set(source, "caps", new_caps, nullptr);
      gst_caps_unref(new_caps);
    }
  }
  {
    std::lock_guard lock(sender->stamps_mutex);
    pts = std::max(pts, sender->last_pts + 1);
    sender->last_pts = pts;
    sender->stamps[pts] = rtp_timestamp;
    // A unit the payloader never sent (dropped while not yet linked) is not kept for ever.
    while (sender->stamps.size() > 256) sender->stamps.erase(sender->stamps.begin());
  }
  GstFlowReturn flow = GST_FLOW_OK;
  if (sender->codec == "av1") {
    auto packets = av1_packetize(access_unit);
    if (!packets || packets->empty()) {
      gst_object_unref(source);
      // A unit of nothing but delimiters and padding has nothing to send.
      if (!packets) return std::unexpected(packets.error());
      return {};
    }
    guint16 sequence = 0;
    {
      std::lock_guard lock(sender->stamps_mutex);
      sequence = sender->sequence;
      sender->sequence = static_cast<guint16>(sender->sequence + packets->size());
    }
    GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(packets->size()));
    for (std::size_t i = 0; i < packets->size(); ++i) {
      const auto& payload = (*packets)[i];
      GstBuffer* packet = gst_rtp_buffer_new_allocate(static_cast<guint>(payload.size()), 0, 0);
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
      gst_rtp_buffer_set_payload_type(&rtp, static_cast<guint8>(payload_type_of("av1")));
      gst_rtp_buffer_set_ssrc(&rtp, sender->ssrc);
      gst_rtp_buffer_set_seq(&rtp, sequence++);
      gst_rtp_buffer_set_timestamp(&rtp, rtp_timestamp);
      gst_rtp_buffer_set_marker(&rtp, i + 1 == packets->size());
      std::copy(payload.begin(), payload.end(), static_cast<std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)));
      gst_rtp_buffer_unmap(&rtp);
      GST_BUFFER_PTS(packet) = pts;
      GST_BUFFER_DTS(packet) = pts;
      gst_buffer_list_add(list, packet);
    }
    flow = gst_app_src_push_buffer_list(GST_APP_SRC(source), list);
  } else if (avc) {
    std::vector<std::uint8_t> prefixed;
    prefixed.reserve(access_unit.size() + 4 * units.size());
    for (auto unit : units) {
      for (int shift : {24, 16, 8, 0}) prefixed.push_back(static_cast<std::uint8_t>(unit.size() >> shift));
      prefixed.insert(prefixed.end(), unit.begin(), unit.end());
    }
    GstBuffer* buffer = gst_buffer_new_memdup(prefixed.data(), prefixed.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    flow = gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
  } else {
    GstBuffer* buffer = gst_buffer_new_memdup(access_unit.data(), access_unit.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    flow = gst_app_src_push_buffer(GST_APP_SRC(source), buffer);
  }
  gst_object_unref(source);
  if (flow != GST_FLOW_OK) return std::unexpected(std::string("video sender: ") + gst_flow_get_name(flow));
  return {};
}

void WebRtcPeer::stop_sender(int index) {
  State::OwnerCall call(*state_);
  if (!call) return;
  GstPad* pad = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (index < 0 || static_cast<size_t>(index) >= state_->senders.size()) return;
    auto& sender = *state_->senders[index];
    if (sender.stopped) return;
    // No end-of-stream: the streams of a bundle share one session, which an end-of-stream would
    // close for the other senders too. The sender takes no more units instead.
    sender.stopped = true;
    pad = GST_PAD(gst_object_ref(sender.webrtc_pad));
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
    gst_object_unref(transceiver);
  }
  gst_object_unref(pad);
}

std::expected<void, std::string> WebRtcPeer::create_data_channel(const std::string& label, bool reliable) {
  State::OwnerCall call(*state_);
  if (!call) return std::unexpected("the peer connection is closed");
  GstStructure* options = reliable ? gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr)
                                   : gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, FALSE, "max-retransmits",
                                                       G_TYPE_INT, 0, nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(state_->webrtc, "create-data-channel", label.c_str(), options, &channel);
  gst_structure_free(options);
  if (channel == nullptr) return std::unexpected("data channel " + label + " could not be created");
  state_->watch_channel(channel);
  g_object_unref(channel);
  return {};
}

namespace {

// The channel of that label with a reference the caller drops; none once the peer is closed.
GstWebRTCDataChannel* ref_channel(WebRtcPeer::State& state, const std::string& label) {
  std::lock_guard lock(state.mutex);
  auto it = state.channels.find(label);
  if (state.closed || it == state.channels.end()) return nullptr;
  return GST_WEBRTC_DATA_CHANNEL(g_object_ref(it->second));
}

bool channel_is_open(GstWebRTCDataChannel* channel) {
  GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel, "ready-state", &ready, nullptr);
  return ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

}  // namespace

std::expected<void, std::string> WebRtcPeer::send_data(const std::string& label, std::span<const std::uint8_t> message) {
  State::OwnerCall call(*state_);
  if (!call) return std::unexpected("no data channel " + label);
  GstWebRTCDataChannel* channel = ref_channel(*state_, label);
  if (channel == nullptr) return std::unexpected("no data channel " + label);
  // Sending on a channel that is not open yet is refused here: webrtcbin itself would crash.
  if (!channel_is_open(channel)) {
    g_object_unref(channel);
    return std::unexpected("data channel " + label + " is not open");
  }
  GBytes* bytes = g_bytes_new(message.data(), message.size());
  GError* error = nullptr;
  gboolean sent = gst_webrtc_data_channel_send_data_full(channel, bytes, &error);
  g_bytes_unref(bytes);
  g_object_unref(channel);
  if (!sent) {
    std::string text = "data channel " + label + ": " + (error != nullptr ? error->message : "send failed");
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  return {};
}

bool WebRtcPeer::data_channel_open(const std::string& label) {
  State::OwnerCall call(*state_);
  if (!call) return false;
  GstWebRTCDataChannel* channel = ref_channel(*state_, label);
  if (channel == nullptr) return false;
  bool open = channel_is_open(channel);
  g_object_unref(channel);
  return open;
}

std::optional<std::uint64_t> WebRtcPeer::buffered_amount(const std::string& label) {
  State::OwnerCall call(*state_);
  if (!call) return std::nullopt;
  GstWebRTCDataChannel* channel = ref_channel(*state_, label);
  if (channel == nullptr) return std::nullopt;
  guint64 amount = 0;
  g_object_get(channel, "buffered-amount", &amount, nullptr);
  g_object_unref(channel);
  return amount;
}

namespace {

std::expected<std::string, std::string> describe_and_set_local(const WebRtcPeer::State& state, const char* action,
                                                               const char* field) {
  if (running_a_callback_of(state)) return std::unexpected(asked_from_a_callback(action));
  GstElement* webrtc = state.webrtc;
  const auto limit = state.options.signalling_step_limit;
  PromiseWait created;
  g_signal_emit_by_name(webrtc, action, nullptr, created.get());
  auto reply = created.wait(action, limit);
  if (!reply) return std::unexpected(reply.error());
  GstWebRTCSessionDescription* description = nullptr;
  if (*reply == nullptr || !gst_structure_get(*reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr)) {
    return std::unexpected(std::string(action) + ": no session description");
  }
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string sdp = text != nullptr ? text : "";
  g_free(text);
  PromiseWait set;
  g_signal_emit_by_name(webrtc, "set-local-description", description, set.get());
  gst_webrtc_session_description_free(description);
  if (auto done = set.wait("set-local-description", limit); !done) return std::unexpected(done.error());
  return sdp;
}

std::expected<void, std::string> set_remote(const WebRtcPeer::State& state, GstWebRTCSDPType type,
                                            const std::string& sdp) {
  if (running_a_callback_of(state)) return std::unexpected(asked_from_a_callback("set-remote-description"));
  GstElement* webrtc = state.webrtc;
  const auto limit = state.options.signalling_step_limit;
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), message) !=
      GST_SDP_OK) {
    gst_sdp_message_free(message);
    return std::unexpected("the session description does not parse");
  }
  GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(type, message);
  PromiseWait set;
  g_signal_emit_by_name(webrtc, "set-remote-description", description, set.get());
  gst_webrtc_session_description_free(description);
  if (auto done = set.wait("set-remote-description", limit); !done) return std::unexpected(done.error());
  return {};
}

}  // namespace

std::expected<std::string, std::string> WebRtcPeer::create_offer() {
  return describe_and_set_local(*state_, "create-offer", "offer");
}

std::expected<void, std::string> WebRtcPeer::accept_answer(const std::string& sdp) {
  return set_remote(*state_, GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
}

std::expected<std::string, std::string> WebRtcPeer::answer_offer(const std::string& sdp) {
  if (auto set = set_remote(*state_, GST_WEBRTC_SDP_TYPE_OFFER, sdp); !set) return std::unexpected(set.error());
  return describe_and_set_local(*state_, "create-answer", "answer");
}

void WebRtcPeer::add_ice_candidate(int mline_index, const std::string& candidate) {
  std::string text = candidate.starts_with("a=") ? candidate.substr(2) : candidate;
  if (text.empty() || mline_index < 0) return;
  if (state_->options.loopback_only && !is_loopback_candidate(text)) return;
  g_signal_emit_by_name(state_->webrtc, "add-ice-candidate", static_cast<guint>(mline_index), text.c_str());
}

void WebRtcPeer::request_keyframe() {
  std::vector<GstPad*> pads;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& receiver : state_->receivers) pads.push_back(gst_element_get_static_pad(receiver->depayloader, "src"));
  }
  for (GstPad* pad : pads) {
    gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
  }
}

std::string candidate_init_json(const std::string& candidate, const std::string& sdp_mid, int mline_index) {
  return nlohmann::json{{"candidate", candidate}, {"sdpMid", sdp_mid}, {"sdpMLineIndex", mline_index}}.dump();
}

std::optional<CandidateInit> parse_candidate_init(const std::string& json) {
  auto init = nlohmann::json::parse(json, nullptr, false);
  if (!init.is_object() || !init.contains("candidate") || !init["candidate"].is_string()) return std::nullopt;
  CandidateInit parsed{init["candidate"].get<std::string>(), 0};
  if (init.contains("sdpMLineIndex") && init["sdpMLineIndex"].is_number_integer()) {
    parsed.mline_index = init["sdpMLineIndex"].get<int>();
  }
  return parsed;
}

std::vector<std::pair<std::string, std::string>> sdp_video_directions(const std::string& sdp) {
  std::vector<std::pair<std::string, std::string>> result;
  std::istringstream in(sdp);
  std::string line;
  bool video = false;
  std::string mid, direction;
  auto flush = [&] {
    if (video) result.emplace_back(mid, direction.empty() ? "sendrecv" : direction);
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      flush();
      video = line.starts_with("m=video");
      mid.clear();
      direction.clear();
    } else if (line.starts_with("a=mid:")) {
      mid = line.substr(6);
    } else if (line == "a=sendonly" || line == "a=recvonly" || line == "a=sendrecv" || line == "a=inactive") {
      direction = line.substr(2);
    }
  }
  flush();
  return result;
}

namespace {

std::string channel_label(GstWebRTCDataChannel* channel) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  std::string name = label != nullptr ? label : "";
  g_free(label);
  return name;
}

const char* connection_state_name(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
  }
  return "unknown";
}

}  // namespace

bool WebRtcPeer::State::admit_channel(GstWebRTCDataChannel* channel) {
  std::shared_ptr<WebRtcPeer::Events> current;
  {
    std::lock_guard lock(mutex);
    if (closed) return false;
    current = events;
  }
  if (!current || !current->accept_channel) return true;
  std::string label = channel_label(channel);
  gboolean ordered = TRUE;
  g_object_get(channel, "ordered", &ordered, nullptr);
  bool taken = false;
  {
    std::lock_guard lock(mutex);
    taken = channels.contains(label);
  }
  if (taken || !call_back(*this, current->accept_channel, label, ordered != FALSE)) {
    gst_webrtc_data_channel_close(channel);
    return false;
  }
  connect_held(channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel* c, gpointer data) {
                     if (auto self = held<State>(data).first; self) self->channel_opened(channel_label(c));
                   }),
                   shared_from_this(), this);
  connect_held(channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel* c, gpointer data) {
                     auto self = held<State>(data).first;
                     if (!self) return;
                     std::shared_ptr<WebRtcPeer::Events> now;
                     {
                       std::lock_guard lock(self->mutex);
                       if (self->closed) return;
                       now = self->events;
                     }
                     if (now && now->on_channel_closed) call_back(*self, now->on_channel_closed, channel_label(c));
                   }),
                   shared_from_this(), this);
  return true;
}

void WebRtcPeer::State::channel_opened(const std::string& label) {
  std::shared_ptr<WebRtcPeer::Events> current;
  {
    std::lock_guard lock(mutex);
    if (closed || std::ranges::find(opened_channels, label) != opened_channels.end()) return;
    opened_channels.push_back(label);
    current = events;
  }
  if (current && current->on_channel_open) call_back(*this, current->on_channel_open, label);
}

void WebRtcPeer::set_events(Events events) {
  {
    std::lock_guard lock(state_->mutex);
    state_->events = std::make_shared<Events>(std::move(events));
  }
  connect_held(state_->webrtc, "notify::connection-state", G_CALLBACK(+[](GstElement* webrtc, GParamSpec*, gpointer data) {
                     auto self = held<State>(data).first;
                     if (!self) return;
                     GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
                     g_object_get(webrtc, "connection-state", &state, nullptr);
                     std::shared_ptr<WebRtcPeer::Events> current;
                     {
                       std::lock_guard lock(self->mutex);
                       if (self->closed) return;
                       current = self->events;
                     }
                     if (current && current->on_connection_state)
                       call_back(*self, current->on_connection_state, std::string(connection_state_name(state)));
                   }),
                   state_, state_.get());
}

std::expected<void, std::string> WebRtcPeer::add_h264_receiver(int payload_type) {
  State::OwnerCall call(*state_);
  if (!call) return std::unexpected("the peer connection is closed");
  std::string text = "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,packetization-mode=(string)1,"
                     "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,payload=" +
                     std::to_string(payload_type);
  GstCaps* caps = gst_caps_from_string(text.c_str());
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(state_->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                        &transceiver);
  gst_caps_unref(caps);
  if (transceiver == nullptr) return std::unexpected("the receiving transceiver could not be added");
  g_object_set(transceiver, "do-nack", TRUE, nullptr);
  gst_object_unref(transceiver);
  return {};
}

void WebRtcPeer::set_sender_payload_type(int index, int payload_type) {
  State::OwnerCall call(*state_);
  if (!call) return;
  GstElement* payloader = nullptr;
  GstElement* filter = nullptr;
  GstPad* pad = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    if (index < 0 || static_cast<size_t>(index) >= state_->senders.size()) return;
    auto& sender = *state_->senders[index];
    payloader = GST_ELEMENT(gst_object_ref(sender.payloader));
    filter = GST_ELEMENT(gst_object_ref(sender.filter));
    pad = GST_PAD(gst_object_ref(sender.webrtc_pad));
  }
  guint ssrc = 0;
  g_object_get(payloader, "ssrc", &ssrc, nullptr);
  g_object_set(payloader, "pt", static_cast<guint>(payload_type), nullptr);
  GstCaps* filter_caps = gst_caps_from_string("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000");
  gst_caps_set_simple(filter_caps, "payload", G_TYPE_INT, payload_type, nullptr);
  g_object_set(filter, "caps", filter_caps, nullptr);
  gst_caps_unref(filter_caps);
  GstCaps* rtp_caps = gst_caps_from_string(h264_rtp_caps);
  gst_caps_set_simple(rtp_caps, "payload", G_TYPE_INT, payload_type, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "codec-preferences", rtp_caps, nullptr);
    gst_object_unref(transceiver);
  }
  gst_caps_unref(rtp_caps);
  gst_object_unref(pad);
  gst_object_unref(filter);
  gst_object_unref(payloader);
}

std::expected<void, std::string> WebRtcPeer::take_offer(const std::string& sdp) {
  return set_remote(*state_, GST_WEBRTC_SDP_TYPE_OFFER, sdp);
}

std::expected<std::string, std::string> WebRtcPeer::answer_after_gathering(std::chrono::milliseconds gathering) {
  if (auto answered = describe_and_set_local(*state_, "create-answer", "answer"); !answered) {
    return std::unexpected(answered.error());
  }
  return local_description(gathering);
}

std::expected<std::string, std::string> WebRtcPeer::local_description(std::chrono::milliseconds gathering) {
  // Gathering goes on on webrtcbin's thread, which runs the peer's callbacks.
  if (running_a_callback_of(*state_)) return std::unexpected(asked_from_a_callback("local-description"));
  auto until = platform::deadline_after(gathering);
  for (;;) {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(state_->webrtc, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || std::chrono::steady_clock::now() >= until) break;
    quelby::platform::pause_for(std::chrono::milliseconds(20));
  }
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(state_->webrtc, "local-description", &local, nullptr);
  if (local == nullptr) return std::unexpected("no local description");
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string sdp = text != nullptr ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(local);
  return sdp;
}

void WebRtcPeer::close_data_channel(const std::string& label) {
  State::OwnerCall call(*state_);
  if (!call) return;
  GstWebRTCDataChannel* channel = ref_channel(*state_, label);
  if (channel == nullptr) return;
  gst_webrtc_data_channel_close(channel);
  g_object_unref(channel);
}

void WebRtcPeer::check_peer_presence() {
  GstWebRTCICE* ice = nullptr;
  g_object_get(state_->webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  NiceAgent* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr) {
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    g_object_unref(agent);
  }
  gst_object_unref(ice);
}

std::vector<std::string> WebRtcPeer::remote_certificates() {
  // Counted as an owner's call, the transports taken here are never the last references to their
  // DTLS elements: close() waits for the call before it lets the pipeline go.
  State::OwnerCall call(*state_);
  if (!call) return {};
  // Every DTLS transport of the connection, each once: the data channels' and each transceiver's.
  std::vector<GstWebRTCDTLSTransport*> transports;
  auto keep = [&](GstWebRTCDTLSTransport* transport) {
    if (transport == nullptr) return;
    if (std::find(transports.begin(), transports.end(), transport) != transports.end()) {
      gst_object_unref(transport);
      return;
    }
    transports.push_back(transport);
  };
  GObject* sctp = nullptr;
  g_object_get(state_->webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp != nullptr) {
    GstWebRTCDTLSTransport* transport = nullptr;
    g_object_get(sctp, "transport", &transport, nullptr);
    keep(transport);
    g_object_unref(sctp);
  }
  // One transceiver at a time, each handed out with a reference of its own under webrtcbin's lock,
  // rather than reading the array GLib made for them, whose memory its allocator hands between
  // webrtcbin's threads and this one.
  for (gint i = 0;; ++i) {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(state_->webrtc, "get-transceiver", i, &transceiver);
    if (transceiver == nullptr) break;
    for (const char* side : {"sender", "receiver"}) {
      GObject* end = nullptr;
      g_object_get(transceiver, side, &end, nullptr);
      if (end == nullptr) continue;
      GstWebRTCDTLSTransport* transport = nullptr;
      g_object_get(end, "transport", &transport, nullptr);
      keep(transport);
      g_object_unref(end);
    }
    gst_object_unref(transceiver);
  }
  std::vector<std::string> out;
  for (GstWebRTCDTLSTransport* transport : transports) {
    gchar* pem = nullptr;
    g_object_get(transport, "remote-certificate", &pem, nullptr);
    out.emplace_back(pem != nullptr ? pem : "");
    g_free(pem);
    gst_object_unref(transport);
  }
  return out;
}

std::optional<int> sdp_h264_payload_type(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  std::optional<int> best;
  int best_rank = -1;
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), message) ==
      GST_SDP_OK) {
    for (guint m = 0; m < gst_sdp_message_medias_len(message); ++m) {
      const GstSDPMedia* media = gst_sdp_message_get_media(message, m);
      if (std::string(gst_sdp_media_get_media(media)) != "video") continue;
      for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
        int pt = std::atoi(gst_sdp_media_get_format(media, f));
        GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
        if (caps == nullptr) continue;
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        const char* encoding = gst_structure_get_string(s, "encoding-name");
        const char* mode = gst_structure_get_string(s, "packetization-mode");
        const char* profile = gst_structure_get_string(s, "profile-level-id");
        if (encoding != nullptr && g_ascii_strcasecmp(encoding, "H264") == 0 && mode != nullptr && std::string(mode) == "1") {
          int rank = profile != nullptr && std::string(profile).starts_with("42e0") ? 2 : 1;
          if (rank > best_rank) {
            best_rank = rank;
            best = pt;
          }
        }
        gst_caps_unref(caps);
      }
      break;
    }
  }
  gst_sdp_message_free(message);
  return best;
}

}  // namespace quelby::publisher
