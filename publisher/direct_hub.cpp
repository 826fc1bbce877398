/*
 * Admits viewers' WebRTC offers, keeps one connection per viewer and carries screen video out and
 * control, data and file streams both ways. An offer passes when its grant and SDP fingerprint
 * agree; the peer is then recorded in peers_ and answered, and the certificate of the DTLS
 * handshake is checked before frames or messages flow. Incoming messages and connection state
 * changes run in order on a worker per peer, which hands opened data to the hooks and stream
 * pieces to an InStream read on another thread. Video goes its own way: write_frame queues it and
 * one writer thread pushes it to the connected peers. mu_ guards peers and hooks, and is released
 * before a hook runs or a peer is closed, since both paths take it again.
 */
#include "publisher/direct_hub.hpp"
#include "platform/pause.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <sstream>

#include "publisher/publisher_log.hpp"
#include "publisher/room_webrtc.hpp"
#include "publisher/viewer_wiring.hpp"

namespace quelby::publisher {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Counts viewers other than the one offering, so a viewer that reconnects while two are present is
// still admitted in place of its old peer.
constexpr size_t max_peers = 2;
constexpr size_t max_queued_frames = 16;
constexpr size_t max_incoming_streams = 4;
constexpr size_t max_stream_id = 64;
// Messages of one peer wait at most this many, and this many bytes, for the peer's worker.
constexpr size_t max_pending_messages = 1024;
// 16 << 20 is 16,777,216 bytes. This bound and the count above apply together: whichever is
// reached first starts the dropping.
constexpr size_t max_pending_bytes = 16 << 20;
// A reader waits this long for the next bytes of a stream before giving up on it.
constexpr auto stream_read_limit = 60s;
// Upper end of the delay given to the expiry timer: 315,360,000 seconds. A grant that runs longer
// is armed for this span.
constexpr std::int64_t max_grant_seconds = 10LL * 365 * 24 * 3600;

// Returns a copy, so the result does not depend on the viewed text. Blank input makes begin meet
// end and gives an empty string.
std::string trim_hub_text(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string base36(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The digit is taken before the test so that 0 gives "0" rather than an empty string. For 36 the
  // first pass puts down "0" and leaves 1, the second puts "1" in front: "10".
  do {
    out.insert(out.begin(), digits[value % 36]);
    value /= 36;
  } while (value != 0);
  return out;
}

}  // namespace

// Brings a fingerprint to one spelling, "sha-256 " and upper-case hex pairs with colons, so that
// callers can compare with ==. Anything else gives an empty string, which callers must test for
// before comparing: two malformed values would otherwise look equal.
std::string normalize_fingerprint(const std::string& text) {
  std::string trimmed = trim_hub_text(text);
  auto blank = trimmed.find(' ');
  if (blank == std::string::npos) return {};
  std::string algorithm = trimmed.substr(0, blank);
  std::transform(algorithm.begin(), algorithm.end(), algorithm.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (algorithm != "sha-256") return {};
  std::string value = trim_hub_text(std::string_view(trimmed).substr(blank + 1));
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // 32 digest bytes take 64 hex digits and 31 colons between them, 95 characters in all.
  if (value.size() != 95) return {};
  for (size_t i = 0; i < value.size(); ++i) {
    // Positions 2, 5, 8 and so on must be colons and the others hex digits, as in "AB:CD:".
    bool ok = i % 3 == 2 ? value[i] == ':' : std::isxdigit(static_cast<unsigned char>(value[i])) != 0;
    if (!ok) return {};
  }
  return "sha-256 " + value;
}

// Finds the one fingerprint an SDP stands for. Several lines are accepted if they agree after
// normalizing; no line, a malformed one or two that differ give an empty string, so no caller has
// to choose between them.
std::string sdp_fingerprint(const std::string& sdp) {
  std::istringstream in(sdp);
  std::string line, common;
  while (std::getline(in, line)) {
    // Trimming also removes the carriage return that getline leaves at the end of an SDP line.
    line = trim_hub_text(line);
    if (!line.starts_with("a=fingerprint:")) continue;
    // 14 is the length of "a=fingerprint:".
    auto value = normalize_fingerprint(line.substr(14));
    if (value.empty() || (!common.empty() && common != value)) return {};
    common = value;
  }
  return common;
}

// Hashes the first certificate in the PEM text and writes it in the form normalize_fingerprint
// returns, so the two compare directly. Empty means it could not be read or hashed.
std::string certificate_fingerprint(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio || pem.size() > (1u << 20)) return {};
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                          X509_free);
  if (!certificate) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1 || length != 32) return {};
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "sha-256 ";
  for (unsigned int i = 0; i < length; ++i) {
    if (i != 0) out += ':';
    // High half first: the byte 0x4F becomes "4F".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

// Reads the identity a grant claims, without verifying the grant. Callers use it to know which
// identity to pass to check_grant, which decides. The claims are the base64url text before the
// first dot, or the whole text when there is none; unreadable claims give an empty string.
std::string grant_identity(const std::string& grant) {
  auto dot = grant.find('.');
  auto payload = e2ee::from_base64url(std::string_view(grant).substr(0, dot));
  if (!payload) return {};
  // With exceptions turned off, bad JSON yields a discarded value, which is_object then rejects.
  auto claims = json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!claims.is_object() || !claims.contains("identity") || !claims["identity"].is_string()) return {};
  return claims["identity"].get<std::string>();
}

// Tells a grant renewal from ordinary data in an opened message. nullopt means "not a renewal",
// and the caller then passes the message on to the data hook.
std::optional<std::string> renewal_grant(const std::string& message) {
  auto parsed = json::parse(message, nullptr, false);
  // A missing kind becomes a JSON null and a kind of another type compares unequal, so neither
  // throws.
  if (!parsed.is_object() || parsed.value("kind", json()) != "direct_grant") return std::nullopt;
  auto grant = parsed.find("grant");
  if (grant == parsed.end() || !grant->is_string() || grant->get<std::string>().empty()) return std::nullopt;
  return grant->get<std::string>();
}

// Cuts data into bodies of one length byte, the id and a piece of the data, the layout
// read_direct_stream_chunk takes apart. Empty data gives no bodies.
std::vector<std::string> direct_chunk_bodies(const std::string& id, std::span<const std::uint8_t> data) {
  std::vector<std::string> bodies;
  // The length byte and the id count against the body limit: with the id "p1" each body carries
  // direct_chunk_body - 3 bytes of data. The id must be shorter than direct_chunk_body - 1, or
  // this unsigned difference is zero or wraps, and must fit its length in one byte.
  const size_t room = direct_chunk_body - 1 - id.size();
  for (size_t at = 0; at < data.size(); at += room) {
    size_t n = std::min(room, data.size() - at);
    std::string body;
    body.reserve(1 + id.size() + n);
    body.push_back(static_cast<char>(id.size()));
    body += id;
    body.append(reinterpret_cast<const char*>(data.data() + at), n);
    bodies.push_back(std::move(body));
  }
  return bodies;
}

// The time a frame adds to the RTP clock. The first frame has no predecessor and counts as a
// thirtieth of a second; later gaps are held between 1 ms and 1 s, so a screen idle for 5 s moves
// the clock by 1 s and two frames at the same instant still get different timestamps.
std::chrono::nanoseconds direct_frame_duration(std::optional<std::chrono::steady_clock::time_point> previous,
                                               std::chrono::steady_clock::time_point now) {
  if (!previous) return std::chrono::nanoseconds(33'333'333);
  return std::clamp<std::chrono::nanoseconds>(now - *previous, 1ms, 1s);
}

// The writing end of an incoming stream and the reader handed to the file service: bounded, so
// that a viewer cannot make the publisher hold more than its share.
class WebRtcDirectHub::InStream {
 public:
  // False when the bytes do not fit; the stream has then ended with an error.
  bool write(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    // Only unread bytes count against the limit: with 100 bytes stored and 40 of them read, 60 are
    // held. A chunk that does not fit is refused whole.
    if (buffer_.size() - offset_ + bytes.size() > direct_stream_buffer) {
      ended_ = true;
      error_ = "direct stream overflow";
      changed_.notify_all();
      return false;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    changed_.notify_all();
    return true;
  }
  // Ends the stream, cleanly when error is empty. The first ending stands: the consumer thread's
  // late "stream abandoned" does not overwrite a trailer or an overflow that came before.
  void finish(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    error_ = std::move(error);
    changed_.notify_all();
  }
  // Blocks until there are bytes, an ending or the time limit. Bytes already buffered are handed
  // out before an ending is reported, even an error. A return of 0 means a clean end, so out
  // should not be empty: it would give 0 as well.
  std::expected<size_t, std::string> read(std::span<std::uint8_t> out) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, stream_read_limit, [&] { return offset_ < buffer_.size() || ended_; })) {
      return std::unexpected("direct stream stalled");
    }
    if (offset_ == buffer_.size()) {
      if (error_) return std::unexpected(*error_);
      return 0;
    }
    size_t n = std::min(out.size(), buffer_.size() - offset_);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
    offset_ += n;
    // Reading moves offset_ instead of shifting the bytes; once all are read the buffer starts
    // over from the front.
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> buffer_;
  // Index of the first unread byte in buffer_; never greater than its size.
  size_t offset_ = 0;
  bool ended_ = false;
  std::optional<std::string> error_;
};

// One viewer's connection. The hub's mu_ guards the state that changes after the peer is recorded,
// except the queue in work, which has its own lock. Once closed is set it stays set, and a viewer
// that returns gets a new Peer.
struct WebRtcDirectHub::Peer {
  std::string identity;
  std::shared_ptr<WebRtcPeer> pc;
  // Stays -1 when the offer has no H.264; write_frames then passes this peer over.
  int sender = -1;
  bool has_channel = false, has_lossy = false;
  ScreenGrant grant;
  // The grant's text as received, kept beside the parsed form because observe_direct takes both. A
  // renewal replaces the two together.
  std::string grant_value;
  // viewer_fp is set before the peer is recorded and stays for its life. own_fp is empty until the
  // answer exists, and opened does nothing without it.
  std::string viewer_fp, own_fp;
  std::function<void()> cancel_expiry;
  // Lets one message at a time into the connection. It is separate from mu_ so that a slow send
  // does not hold up the rest of the hub.
  std::mutex send_mu;
  // Streams coming in, by the id the viewer chose. An entry leaves on its trailer, an overflow, a
  // loss of messages or the peer's closing, and until then takes one of the max_incoming_streams
  // places.
  std::map<std::string, std::shared_ptr<InStream>> streams;
  bool closed = false;
  bool connected = false;
  // It read nothing of a full backlog: its closing is under way.
  bool backlog_full = false;
  // The certificate the viewer presented in the DTLS handshake is the one its grant names.
  bool certificate_checked = false;
  // The peer's events, one after another off webrtcbin's threads.
  struct Work {
    std::mutex mu;
    std::condition_variable changed;
    struct Task {
      size_t bytes = 0;
      bool message = false;
      std::function<void()> run;
    };
    std::deque<Task> tasks;
    // Totals of what is queued now. A task leaves them when it is taken out to run, not when it
    // finishes.
    size_t bytes = 0, messages = 0;
    // Every message that came in, kept or shed: what a flood has delivered so far.
    size_t received = 0;
    // True while a worker thread drains the queue, which keeps it to one thread per peer and so
    // keeps the tasks in order.
    bool running = false;
    // A loss waits in the queue: more drops add nothing.
    bool loss_waiting = false;
  };
  // Shared because the worker thread holds the queue but not the peer: the peer can be destroyed
  // while the thread is still draining.
  std::shared_ptr<Work> work = std::make_shared<Work>();
};

namespace {

// Runs `task` after the tasks queued before it for the same peer. A peer's messages (`message`
// true) beyond what its queue holds are dropped; in their place `lost` runs once, in order, so that
// what the loss leaves behind is mended before the peer's later messages. The peer's connection
// and channel events are never dropped: they are few, and the close of a flooding peer among them
// must not be lost.
void queue_peer_task(const std::shared_ptr<WebRtcDirectHub::Peer>& peer, size_t bytes, std::function<void()> task,
                     bool message, const std::function<std::function<void()>()>& lost) {
  auto work = peer->work;
  std::lock_guard lock(work->mu);
  if (message) ++work->received;
  // With 1024 messages waiting, the next one is dropped whatever its size. Connection events have
  // message false and skip this test.
  if (message && (work->messages >= max_pending_messages || work->bytes + bytes > max_pending_bytes)) {
    if (work->loss_waiting || !lost) return;
    work->loss_waiting = true;
    log_line("direct: dropping messages of " + peer->identity + ": too many of them are waiting");
    // The flag is cleared before the mending starts, so a message dropped while it runs queues
    // another loss instead of going unnoticed.
    task = [work, mend = lost()] {
      {
        std::lock_guard lock(work->mu);
        work->loss_waiting = false;
      }
      mend();
    };
    bytes = 0;
    message = false;
  }
  work->bytes += bytes;
  if (message) ++work->messages;
  work->tasks.push_back({bytes, message, std::move(task)});
  // A running worker tests the queue under this same lock before it stops, so it is sure to find
  // the task just added.
  if (work->running) return;
  work->running = true;
  std::thread([work] {
    std::unique_lock lock(work->mu);
    while (!work->tasks.empty()) {
      auto next = std::move(work->tasks.front());
      work->tasks.pop_front();
      work->bytes -= next.bytes;
      if (next.message) --work->messages;
      // Tasks run unlocked: they may take long and take the hub's mu_, and new messages must still
      // be able to queue meanwhile.
      lock.unlock();
      next.run();
      // Destroys what the task captured, message bytes included, before the lock is taken again.
      next.run = nullptr;
      lock.lock();
    }
    // Set under the lock that saw the queue empty. A task added after this finds running false and
    // starts a new thread.
    work->running = false;
  }).detach();
}

}  // namespace

// Fills in the timers and clocks the caller left out. now paces video frames, while now_unix is
// compared with the expiry times in grants.
WebRtcDirectHub::WebRtcDirectHub(std::shared_ptr<ScreenE2EE> e2ee, DirectHubOptions options)
    : e2ee_(std::move(e2ee)), options_(std::move(options)) {
  if (!options_.after) options_.after = runtime_timers();
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  if (!options_.now_unix) {
    options_.now_unix = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
}

// Builds the hub and starts its writer thread. A failed probe is returned as the error, before a
// hub exists.
std::expected<std::shared_ptr<WebRtcDirectHub>, std::string> WebRtcDirectHub::create(std::shared_ptr<ScreenE2EE> e2ee,
                                                                                    DirectHubOptions options) {
  if (!e2ee) return std::unexpected("direct screens need screen encryption");
  // The peer connections are webrtcbin's: make sure it is there before any viewer offers.
  WebRtcPeerOptions probe_options;
  probe_options.loopback_only = true;
  auto probe = WebRtcPeer::create(probe_options, {});
  if (!probe) return std::unexpected(probe.error());
  (*probe)->close();
  auto hub = std::shared_ptr<WebRtcDirectHub>(new WebRtcDirectHub(std::move(e2ee), std::move(options)));
  // The writer gets a plain pointer: a shared one would keep the hub alive for as long as the
  // writer waits for frames, and the destructor that stops it would not run.
  hub->writer_ = std::thread([raw = hub.get()] { raw->write_frames(); });
  return hub;
}

WebRtcDirectHub::~WebRtcDirectHub() { shutdown(); }

// Replaces the whole set, on_stream included. A handler given earlier to register_stream_handler
// is gone unless the new hooks carry it, so register after this call.
void WebRtcDirectHub::set_hooks(DirectHubHooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

void WebRtcDirectHub::set_on_viewers(std::function<void(int count)> callback) {
  std::lock_guard lock(mu_);
  on_viewers_ = std::move(callback);
}

// Runs fn on a copy of the hooks with mu_ free, so a hook may call back into the hub. The call is
// counted while it runs so that shutdown can wait for it; once hooks are closed fn is not run at
// all.
void WebRtcDirectHub::with_hooks(const std::function<void(const DirectHubHooks&)>& fn) {
  DirectHubHooks current;
  {
    std::lock_guard lock(mu_);
    if (hooks_closed_) return;
    ++hook_calls_;
    current = hooks_;
  }
  fn(current);
  {
    std::lock_guard lock(mu_);
    --hook_calls_;
  }
  hooks_idle_.notify_all();
}

void WebRtcDirectHub::ask_keyframe() {
  // Asked for from streaming threads and the encoder's: the request goes out from a task.
  std::thread([hub = shared_from_this()] {
    hub->with_hooks([](const DirectHubHooks& h) {
      if (h.on_keyframe) h.on_keyframe();
    });
  }).detach();
}

// Tells the number of recorded peers, connected or not. Callers change peers_ first and call this
// without mu_.
void WebRtcDirectHub::report_viewers() {
  std::function<void(int)> callback;
  int n = 0;
  {
    std::lock_guard lock(mu_);
    callback = on_viewers_;
    n = static_cast<int>(peers_.size());
  }
  if (callback) callback(n);
}

bool WebRtcDirectHub::has(const std::string& identity) {
  std::lock_guard lock(mu_);
  return peers_.contains(identity);
}

// Returns how many messages the viewer has delivered, dropped ones included, or nullopt for an
// unknown viewer. The peer is copied out first so that the hub's lock and the queue's are not held
// together.
std::optional<size_t> WebRtcDirectHub::messages_received(const std::string& identity) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mu_);
    auto found = peers_.find(identity);
    if (found == peers_.end()) return std::nullopt;
    peer = found->second;
  }
  std::lock_guard lock(peer->work->mu);
  return peer->work->received;
}

int WebRtcDirectHub::count() {
  std::lock_guard lock(mu_);
  return static_cast<int>(peers_.size());
}

std::vector<std::string> WebRtcDirectHub::identities() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [identity, peer] : peers_) out.push_back(identity);
  return out;
}

// Checks the offer, records a new peer, then negotiates, in that order. Refusals by rule carry a
// short code; failures inside WebRTC carry an error text and no code. The call blocks while
// candidates are gathered, so mu_ is held only for short steps and the conditions are tested again
// after each gap.
std::expected<std::string, DirectFailure> WebRtcDirectHub::offer(const std::string& grant, const std::string& offer_sdp,
                                                                 const std::vector<std::string>& ice) {
  auto refuse = [](const char* code) {
    return std::unexpected(DirectFailure{std::string("direct offer refused: ") + code, std::string(code)});
  };
  const std::string identity = grant_identity(grant);
  std::optional<ScreenGrant> checked;
  // An identity without this prefix leaves checked empty and is refused like a bad grant.
  if (identity.starts_with("viewer-")) checked = e2ee_->check_grant(grant, identity);
  if (!checked || !checked->dtls || checked->dtls->empty()) return refuse("grant");
  const std::string viewer_fp = sdp_fingerprint(offer_sdp);
  // Both sides are in normalized form, so hex case makes no difference. The empty test comes first
  // because an unreadable fingerprint on both sides would compare equal.
  if (viewer_fp.empty() || viewer_fp != normalize_fingerprint(*checked->dtls)) return refuse("fingerprint");

  // At most two viewers, at most one of them in control; a viewer's new offer replaces its peer.
  auto full = [&] {  // under mu_
    size_t others = 0;
    bool other_control = false;
    for (const auto& [id, present] : peers_) {
      // The viewer's own peer is about to be replaced and takes no place: with A and B present a
      // new offer from A counts one other, an offer from C counts two and is refused.
      if (id == identity) continue;
      ++others;
      other_control = other_control || present->grant.control;
    }
    return others >= max_peers || (checked->control && other_control);
  };
  std::shared_ptr<Peer> replaced;
  {
    std::lock_guard lock(mu_);
    if (shut_) return refuse("closed");
    if (full()) return refuse("full");
    if (auto it = peers_.find(identity); it != peers_.end()) replaced = it->second;
  }
  // Closed before the new peer is recorded, so on_gone for the old connection is told while the
  // identity is absent from peers_.
  if (replaced) close_peer(replaced, "replaced");

  WebRtcPeerOptions peer_options;
  peer_options.loopback_only = options_.loopback_only;
  peer_options.signalling_step_limit = options_.peer_step_limit;
  if (!options_.loopback_only) {
    // STUN servers only: relayed candidates would take the screen through a third party.
    for (const auto& url : ice) {
      if (url.starts_with("stun:")) peer_options.stun_servers.push_back("stun://" + url.substr(5));
    }
  }
  auto peer = std::make_shared<Peer>();
  peer->identity = identity;
  peer->grant = *checked;
  peer->grant_value = grant;
  peer->viewer_fp = viewer_fp;
  // Weak references, because the connection keeps these callbacks and the peer keeps the
  // connection: strong ones would form a ring that is never freed.
  std::weak_ptr<WebRtcDirectHub> weak_hub = weak_from_this();
  std::weak_ptr<Peer> weak_peer = peer;
  // Runs `fn` with the hub and the peer, in the peer's order, while both live; a message of the
  // peer (`message` true) may be dropped, and the loss is then told in its place.
  auto on_peer = [weak_hub, weak_peer](std::function<void(WebRtcDirectHub&, const std::shared_ptr<Peer>&)> fn,
                                       size_t bytes = 0, bool message = false) {
    auto p = weak_peer.lock();
    if (!p) return;
    auto in_order = [weak_hub, weak_peer](std::function<void(WebRtcDirectHub&, const std::shared_ptr<Peer>&)> fn) {
      // Both are locked again when the task runs, since hub or peer may have gone while it waited
      // in the queue.
      return [weak_hub, weak_peer, fn = std::move(fn)] {
        auto hub = weak_hub.lock();
        auto p = weak_peer.lock();
        if (hub && p) fn(*hub, p);
      };
    };
    queue_peer_task(p, bytes, in_order(std::move(fn)), message, [&] {
      return in_order([](WebRtcDirectHub& hub, const std::shared_ptr<Peer>& p) { hub.messages_lost(p); });
    });
  };
  WebRtcPeerCallbacks callbacks;
  callbacks.on_data = [on_peer](const std::string&, std::span<const std::uint8_t> message) {
    // The task runs later on the worker, so it takes its own copy of the bytes.
    on_peer([bytes = std::vector<std::uint8_t>(message.begin(), message.end())](WebRtcDirectHub& hub,
                                                                                 const std::shared_ptr<Peer>& p) {
      hub.message(p, bytes);
    }, message.size(), true);
  };
  auto created = WebRtcPeer::create(peer_options, std::move(callbacks));
  if (!created) return std::unexpected(DirectFailure{created.error(), std::nullopt});
  peer->pc = std::shared_ptr<WebRtcPeer>(std::move(*created));
  WebRtcPeer::Events events;
  events.on_connection_state = [on_peer](const std::string& state) {
    on_peer([state](WebRtcDirectHub& hub, const std::shared_ptr<Peer>& p) {
      if (state == "connected") {
        // The certificate is checked before connected is set, and write_frames sends only to
        // connected peers, so no frame goes out on an unchecked handshake.
        if (!hub.check_certificate(p)) return;
        {
          std::lock_guard lock(hub.mu_);
          if (p->closed) return;
          p->connected = true;
        }
        publisher_event("direct_connected");
        // A decoder that joins midway needs a keyframe before it can show a picture.
        hub.with_hooks([](const DirectHubHooks& h) {
          if (h.on_keyframe) h.on_keyframe();
        });
      } else if (state == "failed" || state == "closed") {
        hub.close_peer(p, "ice_" + state);
      }
    });
  };
  // Answers at once instead of through the queue, because the caller needs the result. Each of the
  // two labels is accepted once per peer, and the main channel only if it is ordered. The
  // assignments in the returns record the channel and yield true.
  events.accept_channel = [weak_hub, weak_peer](const std::string& label, bool ordered) {
    auto hub = weak_hub.lock();
    auto p = weak_peer.lock();
    if (!hub || !p) return false;
    std::lock_guard lock(hub->mu_);
    if (p->closed) return false;
    if (label == direct_channel_label && ordered && !p->has_channel) return p->has_channel = true;
    if (label == direct_lossy_label && !p->has_lossy) return p->has_lossy = true;
    return false;
  };
  events.on_channel_open = [on_peer](const std::string& label) {
    if (label != direct_channel_label) return;
    on_peer([](WebRtcDirectHub& hub, const std::shared_ptr<Peer>& p) { hub.opened(p); });
  };
  events.on_channel_closed = [on_peer](const std::string& label) {
    // Losing the main channel ends the peer; losing the lossy one does not, as send falls back to
    // the main channel.
    if (label != direct_channel_label) return;
    on_peer([](WebRtcDirectHub& hub, const std::shared_ptr<Peer>& p) { hub.close_peer(p, "channel_closed"); });
  };
  peer->pc->set_events(std::move(events));
  peer->pc->check_peer_presence();
  std::shared_ptr<Peer> raced;
  const char* refusal = nullptr;
  {
    // Offers run at the same time: the limits hold again where the peer is recorded.
    std::lock_guard lock(mu_);
    // Gathering no locks since the first test means two offers could both have passed it; with one
    // place left, the second to arrive here is refused.
    refusal = shut_ ? "closed" : full() ? "full" : nullptr;
    if (refusal != nullptr) {
      // This peer was never recorded, so close_peer with its hooks is not used. The flag makes
      // events already queued for it do nothing.
      peer->closed = true;
    } else {
      if (auto it = peers_.find(identity); it != peers_.end()) raced = it->second;
      // Recorded before the offer is taken, so from here on each failure must go through
      // close_peer to remove the entry.
      peers_[identity] = peer;
    }
  }
  if (refusal != nullptr) {
    closer_.close(peer->pc);
    return refuse(refusal);
  }
  // Another offer of this viewer was recorded meanwhile: the newer one stands.
  if (raced) close_peer(raced, "replaced");

  if (auto taken = peer->pc->take_offer(offer_sdp); !taken) {
    close_peer(peer, "offer_failed");
    return refuse("offer");
  }
  auto answered = [&]() -> std::expected<std::string, std::string> {
    // An offer without H.264 is still answered: the viewer then has its channels but gets no
    // video.
    if (auto payload_type = sdp_h264_payload_type(offer_sdp)) {
      H264SenderOptions sender;
      sender.on_keyframe_request = [weak_hub] {
        if (auto hub = weak_hub.lock()) hub->ask_keyframe();
      };
      auto added = peer->pc->add_h264_sender(sender);
      if (!added) return std::unexpected(added.error());
      // The offer chose the payload type number for H.264, and the packets sent must carry that
      // number.
      peer->pc->set_sender_payload_type(*added, *payload_type);
      std::lock_guard lock(mu_);
      peer->sender = *added;
    }
    auto answer = peer->pc->answer_after_gathering(options_.gathering);
    if (!answer) return answer;
    // Without a local fingerprint own_fp would stay empty and opened could not set up the keys.
    if (sdp_fingerprint(*answer).empty()) return std::unexpected("no local fingerprint");
    return answer;
  }();
  if (!answered) {
    close_peer(peer, "offer_failed");
    return std::unexpected(DirectFailure{answered.error(), std::nullopt});
  }
  {
    std::lock_guard lock(mu_);
    // Gathering can take a while, and the peer may have been replaced, revoked or shut down in the
    // meantime. Its answer would lead nowhere.
    if (peer->closed) return refuse("closed");
    peer->own_fp = sdp_fingerprint(*answered);
  }
  arm_expiry(peer, peer->grant.exp);
  report_viewers();
  publisher_event("direct_offer_answered", {{"control", peer->grant.control}});
  return *answered;
}

// Starts or restarts the timer that closes the peer when its grant ends; used for the first grant
// and for renewals.
void WebRtcDirectHub::arm_expiry(const std::shared_ptr<Peer>& peer, std::int64_t exp) {
  std::int64_t now = options_.now_unix();
  // With exp 1000 and the clock at 940 the timer is set to 60 seconds; an exp already past gives
  // 0.
  std::int64_t left = std::clamp<std::int64_t>(exp - now, 0, max_grant_seconds);
  std::weak_ptr<WebRtcDirectHub> weak_hub = weak_from_this();
  std::weak_ptr<Peer> weak_peer = peer;
  auto cancel = options_.after(std::chrono::seconds(left), [weak_hub, weak_peer] {
    auto hub = weak_hub.lock();
    auto p = weak_peer.lock();
    if (hub && p) hub->close_peer(p, "grant_expired");
  });
  std::function<void()> previous;
  {
    std::lock_guard lock(mu_);
    // The timer was started without mu_, so the peer may have closed since. Then the new timer is
    // the one to cancel, otherwise the one it replaces. Either way the cancelling happens below,
    // after the lock is released.
    if (peer->closed) {
      previous = std::move(cancel);
    } else {
      previous = std::exchange(peer->cancel_expiry, std::move(cancel));
    }
  }
  if (previous) previous();
}

// Takes the peer apart once: the first caller sets closed, and later ones return without effect,
// whatever their reason. State is moved out under mu_ and acted on after it is released.
void WebRtcDirectHub::close_peer(const std::shared_ptr<Peer>& peer, const std::string& reason) {
  bool current = false;
  std::function<void()> cancel;
  std::map<std::string, std::shared_ptr<InStream>> streams;
  std::shared_ptr<WebRtcPeer> pc;
  {
    std::lock_guard lock(mu_);
    if (peer->closed) return;
    peer->closed = true;
    auto it = peers_.find(peer->identity);
    // The entry may already belong to a newer peer of the same identity, which must stay.
    if (it != peers_.end() && it->second == peer) {
      peers_.erase(it);
      current = true;
    }
    cancel = std::move(peer->cancel_expiry);
    streams.swap(peer->streams);
    pc = peer->pc;
  }
  if (cancel) cancel();
  // Wakes readers blocked on this viewer's streams, which would otherwise wait until the read
  // limit.
  for (auto& [id, stream] : streams) stream->finish("viewer left");
  closer_.close(std::move(pc));
  publisher_event("direct_closed", {{"reason", reason}});
  // When a newer peer holds the identity, its keys must not be forgotten and the viewer has not
  // gone, so nothing more is told.
  if (!current) return;
  e2ee_->forget(peer->identity);
  with_hooks([&](const DirectHubHooks& h) {
    if (h.on_gone) h.on_gone(peer->identity);
  });
  report_viewers();
}

// Closes whichever peer the identity has now; an unknown identity is ignored.
void WebRtcDirectHub::close(const std::string& identity, const std::string& reason) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(identity);
    if (it == peers_.end()) return;
    peer = it->second;
  }
  close_peer(peer, reason);
}

// Closes the peers that keep does not ask to keep, or all of them without keep. They are gathered
// first, because close_peer takes mu_ and erases from the map being walked.
void WebRtcDirectHub::close_all(const std::string& reason, std::function<bool(const std::string&)> keep) {
  std::vector<std::shared_ptr<Peer>> closing;
  {
    std::lock_guard lock(mu_);
    for (const auto& [identity, peer] : peers_) {
      if (!keep || !keep(identity)) closing.push_back(peer);
    }
  }
  for (const auto& peer : closing) close_peer(peer, reason);
}

// The order matters. New offers are refused first, then peers are closed while hooks still work,
// so on_gone is told. After that hooks are barred and running ones waited for, and the writer is
// stopped. Calling it again, as the destructor does, finds nothing left to close.
void WebRtcDirectHub::shutdown() {
  {
    std::lock_guard lock(mu_);
    shut_ = true;
  }
  close_all("shutdown");
  {
    // No hook runs after this: the publisher's parts behind them go away once it returns.
    std::unique_lock lock(mu_);
    hooks_closed_ = true;
    // Waits at most ten seconds, so a hook that hangs cannot block the shutdown for good. A
    // shutdown called from inside a hook waits them out, as that call is itself counted.
    hooks_idle_.wait_for(lock, std::chrono::seconds(10), [&] { return hook_calls_ == 0; });
    hooks_ = {};
    on_viewers_ = nullptr;
  }
  {
    std::lock_guard lock(frames_mu_);
    frames_closed_ = true;
    frames_.clear();
  }
  frames_cv_.notify_all();
  if (writer_.joinable()) {
    // A thread cannot join itself. If shutdown runs on the writer, the writer is let go instead.
    if (writer_.get_id() == std::this_thread::get_id()) {
      writer_.detach();
    } else {
      writer_.join();
    }
  }
  closer_.finish();
}

// GStreamer's DTLS accepts whatever certificate the other side presents, and the grant was checked
// against the offer's fingerprint line only: the certificate of the handshake must be that one too,
// else anyone holding a copy of the offer and the grant could be the viewer.
bool WebRtcDirectHub::check_certificate(const std::shared_ptr<Peer>& peer) {
  std::string expected;
  std::shared_ptr<WebRtcPeer> pc;
  {
    std::lock_guard lock(mu_);
    if (peer->closed) return false;
    // Both the connected state and the opening of the channel lead here, in either order; the
    // first success is remembered.
    if (peer->certificate_checked) return true;
    expected = peer->viewer_fp;
    pc = peer->pc;
  }
  const std::vector<std::string> presented = pc ? pc->remote_certificates() : std::vector<std::string>{};
  // all_of is true for an empty list, so a handshake without a certificate has to be excluded
  // separately.
  const bool matches = !expected.empty() && !presented.empty() &&
                       std::all_of(presented.begin(), presented.end(),
                                   [&](const std::string& pem) { return certificate_fingerprint(pem) == expected; });
  if (matches) {
    std::lock_guard lock(mu_);
    peer->certificate_checked = true;
    // The peer may have been closed while the certificates were compared; callers go on only with
    // a live one.
    return !peer->closed;
  }
  publisher_event("direct_handshake_failed", {{"reason", "dtls_fingerprint"}});
  close_peer(peer, "dtls_fingerprint");
  return false;
}

// Starts the key setup once the main channel is open, binding the grant to both DTLS fingerprints.
// The values are copied under mu_ and used after it, and a failure closes the peer.
void WebRtcDirectHub::opened(const std::shared_ptr<Peer>& peer) {
  if (!check_certificate(peer)) return;
  ScreenGrant grant;
  std::string grant_value, viewer_fp, own_fp;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer->identity);
    // A task queued for a peer that was since replaced must not set up keys in the name of its
    // successor.
    if (peer->closed || it == peers_.end() || it->second != peer || peer->own_fp.empty()) return;
    grant = peer->grant;
    grant_value = peer->grant_value;
    viewer_fp = peer->viewer_fp;
    own_fp = peer->own_fp;
  }
  if (auto keyed = e2ee_->observe_direct(peer->identity, grant_value, viewer_fp, own_fp, grant); !keyed) {
    publisher_event("direct_handshake_failed", {{"reason", keyed.error()}});
    close_peer(peer, "handshake");
  }
}

// Sorts one incoming message by its first byte; the rest is the body. Runs on the peer's worker,
// so the pieces of a stream arrive here in order. Messages before the certificate check, from a
// replaced peer or of an unknown type are ignored.
void WebRtcDirectHub::message(const std::shared_ptr<Peer>& peer, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  bool expired = false;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer->identity);
    if (peer->closed || !peer->certificate_checked || it == peers_.end() || it->second != peer) return;
    // The expiry timer counts on the monotonic clock from when it was armed, which a suspended
    // machine or a wall clock that ran ahead leaves behind: the grant's own time decides first.
    expired = peer->grant.exp < options_.now_unix();
  }
  if (expired) {
    close_peer(peer, "grant_expired");
    return;
  }
  auto body = bytes.subspan(1);
  switch (bytes[0]) {
    case direct_stream_header:
      stream_header(peer, body);
      return;
    case direct_stream_chunk:
      stream_chunk(peer, body);
      return;
    case direct_stream_trailer:
      stream_trailer(peer, body);
      return;
    case direct_sealed:
      break;
    default:
      return;
  }
  auto opened = e2ee_->open(peer->identity, body);
  // A message that does not open is dropped, and the connection stays.
  if (!opened) return;
  std::string payload(opened->begin(), opened->end());
  // Renewals are dealt with here and do not reach on_data. A refused one ends the connection, even
  // if the old grant still has time left.
  if (auto grant = renewal_grant(payload)) {
    if (!renew(peer, *grant)) close_peer(peer, "renewal_refused");
    return;
  }
  with_hooks([&](const DirectHubHooks& h) {
    if (h.on_data) h.on_data(peer->identity, payload);
  });
}

// Runs in the queue at the place where messages were dropped, ahead of the peer's later ones, and
// gives up what can no longer be complete: the open streams and the viewer's keys.
void WebRtcDirectHub::messages_lost(const std::shared_ptr<Peer>& peer) {
  std::map<std::string, std::shared_ptr<InStream>> streams;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer->identity);
    if (peer->closed || it == peers_.end() || it->second != peer) return;
    // A chunk or the trailer of a stream coming in may be among the dropped messages: it cannot
    // end whole, and would otherwise wait for them until the read limit, holding its place.
    streams = std::exchange(peer->streams, {});
  }
  for (auto& [id, stream] : streams) stream->finish("direct stream messages dropped");
  // The viewer's reliable numbers now have a gap the publisher made: what it holds is let go and
  // it is keyed again, rather than closed as if a relay had tampered with its records. What it
  // sealed under its old keys, still queued behind this, opens no more.
  with_hooks([&](const DirectHubHooks& h) {
    if (h.on_lost) h.on_lost(peer->identity);
  });
  e2ee_->rekey(peer->identity, "publisher_dropped");
}

// Replaces the peer's grant by a later one for the same viewer without a new connection. On false
// nothing has changed, and the caller closes the peer.
bool WebRtcDirectHub::renew(const std::shared_ptr<Peer>& peer, const std::string& grant_text) {
  // A grant for another identity is turned away before check_grant is asked.
  auto grant = grant_identity(grant_text) == peer->identity ? e2ee_->check_grant(grant_text, peer->identity)
                                                            : std::nullopt;
  bool accepted = false;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer->identity);
    // A renewal widens no limit an offer is held to: control stays with one direct viewer.
    bool other_control = false;
    for (const auto& [id, present] : peers_) {
      if (id != peer->identity) other_control = other_control || present->grant.control;
    }
    // The key and the fingerprint must be those of the present grant, since the connection was set
    // up with them. The end may not move back: with exp 1000 held, 1000 is accepted and 999
    // refused.
    accepted = grant && grant->dtls && !peer->closed && it != peers_.end() && it->second == peer &&
               grant->epk == peer->grant.epk && normalize_fingerprint(*grant->dtls) == peer->viewer_fp &&
               grant->exp >= peer->grant.exp && !(grant->control && other_control);
    if (accepted) {
      peer->grant = *grant;
      peer->grant_value = grant_text;
    }
  }
  if (!accepted) {
    publisher_event("direct_renewal_refused");
    return false;
  }
  // Arming also cancels the timer of the old grant, which would otherwise close the peer at the
  // earlier time.
  arm_expiry(peer, grant->exp);
  e2ee_->update_permissions(peer->identity, *grant);
  return true;
}

// Reads the JSON that opens a stream. A header for another topic, or with a missing, empty or
// overlong id, gives nullopt; attributes that are not strings are skipped and the rest kept.
std::optional<DirectStreamHeader> read_direct_stream_header(std::span<const std::uint8_t> body) {
  auto header = json::parse(body.begin(), body.end(), nullptr, false);
  if (!header.is_object()) return std::nullopt;
  auto id = header.value("id", json());
  auto topic = header.value("topic", json());
  if (!id.is_string() || !topic.is_string() || topic.get<std::string>() != files_topic) return std::nullopt;
  DirectStreamHeader read;
  read.id = id.get<std::string>();
  if (read.id.empty() || read.id.size() > max_stream_id) return std::nullopt;
  if (auto it = header.find("attributes"); it != header.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      if (value.is_string()) read.attributes[key] = value.get<std::string>();
    }
  }
  return read;
}

// Splits a chunk into id and data. The bytes 2, 'p', '1', x, y give the id "p1" and two bytes of
// data; with first byte 2, fewer than 3 bytes in all are refused. The data is a view into body and
// must not outlive it.
std::optional<DirectStreamChunk> read_direct_stream_chunk(std::span<const std::uint8_t> body) {
  if (body.empty() || body.size() < 1u + body[0]) return std::nullopt;
  return DirectStreamChunk{std::string(reinterpret_cast<const char*>(body.data() + 1), body[0]), body.subspan(1 + body[0])};
}

// Registers a stream and starts a thread for its consumer.
void WebRtcDirectHub::stream_header(const std::shared_ptr<Peer>& peer, std::span<const std::uint8_t> body) {
  auto header = read_direct_stream_header(body);
  if (!header) return;
  std::string stream_id = std::move(header->id);
  std::map<std::string, std::string> attributes = std::move(header->attributes);
  auto stream = std::make_shared<InStream>();
  {
    std::lock_guard lock(mu_);
    // A refused header is not answered. Its chunks and trailer then find no entry and are ignored
    // too, while a duplicate id leaves the running stream as it is.
    if (!hooks_.on_stream || peer->closed || peer->streams.size() >= max_incoming_streams ||
        peer->streams.contains(stream_id)) {
      return;
    }
    // Entered before the consumer starts, so the viewer's next message already finds the stream.
    peer->streams[stream_id] = stream;
  }
  // The consumer of a file never holds up the peer's messages.
  std::thread([hub = shared_from_this(), identity = peer->identity, attributes, stream] {
    // Running inside with_hooks makes shutdown wait for the consumer, and the closing of peers
    // before that ends the reads it may be blocked in.
    hub->with_hooks([&](const DirectHubHooks& h) {
      if (h.on_stream) h.on_stream(identity, attributes, [stream](std::span<std::uint8_t> out) { return stream->read(out); });
    });
    // What the consumer left unread is let go.
    stream->finish("stream abandoned");
  }).detach();
}

void WebRtcDirectHub::stream_chunk(const std::shared_ptr<Peer>& peer, std::span<const std::uint8_t> body) {
  auto chunk = read_direct_stream_chunk(body);
  if (!chunk) return;
  const std::string& id = chunk->id;
  std::shared_ptr<InStream> stream;
  {
    std::lock_guard lock(mu_);
    auto it = peer->streams.find(id);
    // Usual for chunks still under way after their stream overflowed or was given up.
    if (it == peer->streams.end()) return;
    stream = it->second;
  }
  if (stream->write(chunk->data)) return;
  // A reader that cannot keep up loses its stream, not the publisher's memory.
  std::lock_guard lock(mu_);
  // mu_ was free during the write, so the id may have gone or name a newer stream by now; only the
  // one that failed is removed.
  auto it = peer->streams.find(id);
  if (it != peer->streams.end() && it->second == stream) peer->streams.erase(it);
}

// Ends a stream cleanly. The whole body is the id, with no length byte. Bytes the reader has not
// fetched stay readable, and the clean end follows them.
void WebRtcDirectHub::stream_trailer(const std::shared_ptr<Peer>& peer, std::span<const std::uint8_t> body) {
  std::string id(body.begin(), body.end());
  std::shared_ptr<InStream> stream;
  {
    std::lock_guard lock(mu_);
    auto it = peer->streams.find(id);
    if (it == peer->streams.end()) return;
    stream = it->second;
    peer->streams.erase(it);
  }
  stream->finish(std::nullopt);
}

// Sends one message, type byte first, as message expects on the way in. An error means it was not
// sent: no channel, too much waiting, or the connection's own failure.
std::expected<void, std::string> WebRtcDirectHub::send(const std::string& identity, std::uint8_t frame_type,
                                                       std::span<const std::uint8_t> body, bool lossy) {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<WebRtcPeer> pc;
  bool has_lossy = false;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(identity);
    if (it == peers_.end() || it->second->closed) return std::unexpected("no direct channel");
    peer = it->second;
    pc = peer->pc;
    has_lossy = peer->has_lossy;
  }
  // Lossy is a wish: without an open lossy channel the message takes the reliable one.
  std::string label = lossy && has_lossy && pc->data_channel_open(direct_lossy_label) ? direct_lossy_label
                                                                                      : direct_channel_label;
  if (!pc->data_channel_open(label)) return std::unexpected("no direct channel");
  // Streams wait for room on the channel; other messages are few, unless the viewer stopped
  // reading: then what it is sent would pile up here without end, so it is closed instead.
  if (auto buffered = pc->buffered_amount(label); buffered && *buffered > direct_send_backlog) {
    // Many senders can meet the full backlog at once; the exchange lets only the first start the
    // closing.
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = !std::exchange(peer->backlog_full, true);
    }
    // Closing runs hooks, so it gets its own thread rather than running inside the caller's send.
    if (first) std::thread([hub = shared_from_this(), peer] { hub->close_peer(peer, "send_backlog"); }).detach();
    return std::unexpected("the direct viewer reads nothing");
  }
  std::vector<std::uint8_t> message;
  message.reserve(body.size() + 1);
  message.push_back(frame_type);
  message.insert(message.end(), body.begin(), body.end());
  std::lock_guard lock(peer->send_mu);
  return pc->send_data(label, message);
}

bool WebRtcDirectHub::send_on(const std::string& identity, int frame_type, const std::string& bytes) {
  // Without this test the cast would wrap, and 256 would go out as type 0.
  if (frame_type < 0 || frame_type > 255) return false;
  return send(identity, static_cast<std::uint8_t>(frame_type), e2ee::to_bytes(bytes), false).has_value();
}

// Tells the viewer, waits for the message to leave and then closes, even if the telling failed. It
// may block for about 1.1 seconds: 20 rounds of 50 ms and 100 ms more.
void WebRtcDirectHub::revoke(const std::string& identity) {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<WebRtcPeer> pc;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(identity);
    if (it == peers_.end()) return;
    peer = it->second;
    pc = peer->pc;
  }
  if (send(identity, direct_revoke, {}, false)) {
    // The revoke should reach the viewer before its connection goes.
    for (int i = 0; i < 20; ++i) {
      auto buffered = pc->buffered_amount(direct_channel_label);
      // Stops early when the channel is gone, has nothing waiting, or the viewer has left.
      if (!buffered || *buffered == 0 || !has(identity)) break;
      quelby::platform::pause_for(50ms);
    }
    quelby::platform::pause_for(100ms);
  }
  close_peer(peer, "revoked");
}

// Hands a frame to the writer thread without waiting. With no viewers it is dropped at once.
void WebRtcDirectHub::write_frame(std::span<const std::uint8_t> frame) {
  if (count() == 0) return;
  {
    std::lock_guard lock(frames_mu_);
    if (frames_closed_) return;
    // With 16 frames waiting, the next is dropped. Later frames may build on the missing one, so a
    // keyframe is asked for.
    if (frames_.size() < max_queued_frames) {
      frames_.emplace_back(frame.begin(), frame.end());
      frames_cv_.notify_one();
      return;
    }
  }
  ask_keyframe();
}

// Body of the writer thread: takes frames in order and sends each to the peers that are ready,
// until shutdown. Frames still queued at that point are not sent.
void WebRtcDirectHub::write_frames() {
  std::optional<std::chrono::steady_clock::time_point> previous;
  // RTP streams start at a random timestamp; all peers share this one clock.
  std::uint32_t rtp_timestamp = static_cast<std::uint32_t>(std::random_device()());
  for (;;) {
    std::vector<std::uint8_t> frame;
    {
      std::unique_lock lock(frames_mu_);
      frames_cv_.wait(lock, [&] { return frames_closed_ || !frames_.empty(); });
      if (frames_closed_) return;
      frame = std::move(frames_.front());
      frames_.pop_front();
    }
    auto now = options_.now();
    auto duration = direct_frame_duration(previous, now);
    previous = now;
    // Converts to the 90 kHz video clock, rounding down: 33,333,333 ns gives 2999 ticks and 1 s
    // gives 90,000. The sum wraps at 32 bits, as RTP timestamps do.
    rtp_timestamp += static_cast<std::uint32_t>(duration.count() * 90'000 / 1'000'000'000);
    // Copied so that the pushing happens without mu_; the shared pointers keep a connection alive
    // if its peer closes meanwhile.
    std::vector<std::pair<std::shared_ptr<WebRtcPeer>, int>> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& [identity, peer] : peers_) {
        if (!peer->closed && peer->connected && peer->sender >= 0) targets.emplace_back(peer->pc, peer->sender);
      }
    }
    for (const auto& [pc, sender] : targets) {
      // A failure is logged and the other viewers still get the frame.
      if (auto written = pc->push_access_unit(sender, frame, rtp_timestamp); !written) {
        log_line("direct: write sample: " + written.error());
      }
    }
  }
}

std::expected<void, std::string> WebRtcDirectHub::register_stream_handler(const std::string& topic,
                                                                         StreamHandler handler) {
  if (topic != files_topic) return std::unexpected("direct peers carry only " + std::string(files_topic) + " streams");
  std::lock_guard lock(mu_);
  // There is one handler: a second registration replaces the first.
  hooks_.on_stream = std::move(handler);
  return {};
}

// Waits until the reliable channel has less than direct_buffer_room queued, for up to 600 rounds
// of 50 ms, or 30 seconds. The peer is looked up anew each round, so a viewer that leaves ends the
// wait.
std::expected<void, std::string> WebRtcDirectHub::wait_buffer(const std::string& identity) {
  for (int i = 0; i < 600; ++i) {
    std::shared_ptr<WebRtcPeer> pc;
    {
      std::lock_guard lock(mu_);
      auto it = peers_.find(identity);
      if (it == peers_.end() || it->second->closed) return std::unexpected("no direct channel");
      pc = it->second->pc;
    }
    auto buffered = pc->buffered_amount(direct_channel_label);
    if (!buffered) return std::unexpected("no direct channel");
    if (*buffered < direct_buffer_room) return {};
    quelby::platform::pause_for(50ms);
  }
  return std::unexpected("direct channel stalled");
}

// Sends a file as a header, its chunks and a trailer, all on the reliable channel because the
// receiver joins them in order. It blocks at the viewer's pace and stops at the first error.
std::expected<void, std::string> WebRtcDirectHub::stream_to(const std::string& topic, const std::string& destination,
                                                            const std::string& name, std::int64_t size,
                                                            const std::map<std::string, std::string>& attributes,
                                                            ChunkSource chunks) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    // The count never repeats within a hub, so streams to one viewer stay apart: the 36th gets the
    // id "p10".
    id = "p" + base36(++stream_seq_);
  }
  json header = {{"id", id}, {"topic", topic}, {"name", name}, {"size", size}, {"attributes", attributes}};
  if (auto sent = send(destination, direct_stream_header, e2ee::to_bytes(header.dump()), false); !sent) return sent;
  for (;;) {
    auto block = chunks();
    if (!block) return std::unexpected(block.error());
    // An empty block is the source's sign that it is done; the trailer's body is the bare id.
    if (block->empty()) return send(destination, direct_stream_trailer, e2ee::to_bytes(id), false);
    for (const auto& body : direct_chunk_bodies(id, *block)) {
      // Room is awaited before each chunk, because send closes a viewer whose backlog passes
      // direct_send_backlog.
      if (auto room = wait_buffer(destination); !room) return room;
      if (auto sent = send(destination, direct_stream_chunk, e2ee::to_bytes(body), false); !sent) return sent;
    }
  }
}

}  // namespace quelby::publisher
