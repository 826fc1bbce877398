#include "publisher/room_client.hpp"
#include "platform/pause.hpp"
#include "platform/environment.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>
#include <chrono>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "publisher/file_transport.hpp"
#include "publisher/owned_websocket.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/room_streams.hpp"
#include "publisher/room_webrtc.hpp"
#include "platform/loopback.hpp"
#include "room_protocol/room_protocol.pb.h"
#include "platform/deadline.hpp"

namespace quelby::publisher {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int signal_protocol_version = 15;
// Signalling messages are small; a larger one is refused rather than buffered.
constexpr std::size_t signal_message_limit = 4 << 20;
constexpr const char* reliable_label = "_reliable";
constexpr const char* lossy_label = "_lossy";

// A failed write of a signalling message. `undelivered`: the message certainly did not reach the
// room whole (the connection was already closed, or the kernel refused its bytes); otherwise the
// room may have taken it before the write failed.
struct SignalWriteError {
  std::string text;
  bool undelivered = false;
};

// The signalling socket: whole binary messages each way, reads bounded by a receive limit.
class SignalSocket {
 public:
  virtual ~SignalSocket() = default;
  virtual std::expected<void, SignalWriteError> write(const std::string& bytes) = 0;
  virtual std::expected<std::string, std::string> read() = 0;
  // Ends a blocked read from another thread.
  virtual void shut() = 0;
  // 0: reads wait without limit; writes keep the last non-zero limit.
  virtual void set_read_limit(std::chrono::seconds limit) = 0;
};

// Every operation on the stream runs on the socket's own thread (see owned_websocket.hpp): the
// reader, the pinger and the senders only hand their messages to it.
template <class Stream>
class BeastSignalSocket final : public SignalSocket {
 public:
  template <class... Args>
  explicit BeastSignalSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {}
  // Before the first read or write only.
  Stream& stream() { return ws_.stream(); }
  tcp::socket& socket() { return ws_.socket(); }
  // Connecting and the handshake are bounded by the socket's own time limits.
  void bound_steps(std::chrono::seconds limit) {
    timeval value{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
  }
  std::expected<void, SignalWriteError> write(const std::string& bytes) override {
    auto error = ws_.write(bytes, write_limit_.load());
    if (!error) return {};
    // A stream the reader already found closed sends nothing.
    if (error == websocket::error::closed) {
      return std::unexpected(SignalWriteError{"room signal: the signalling connection is closed", true});
    }
    // The kernel refusing the bytes leaves the message short at the room. Any other failure (the
    // stream closed by the reader while or after the bytes went out, say) may have come after the
    // whole message was sent.
    const bool refused = error == asio::error::broken_pipe || error == asio::error::connection_reset ||
                         error == asio::error::not_connected;
    return std::unexpected(SignalWriteError{"room signal: " + error.message(), refused});
  }
  std::expected<std::string, std::string> read() override {
    auto message = ws_.read(read_limit_.load());
    if (!message) return std::unexpected("room signal: " + message.error().message());
    return std::move(*message);
  }
  void shut() override { ws_.shut(); }
  void set_read_limit(std::chrono::seconds limit) override {
    read_limit_ = limit;
    // Writes stay bounded even when reads may wait for ever.
    if (limit.count() > 0) write_limit_ = limit;
  }

 private:
  OwnedWebSocket<Stream> ws_;
  // Set by the opener before the first read or write.
  std::atomic<std::chrono::milliseconds> read_limit_{std::chrono::milliseconds::zero()};
  std::atomic<std::chrono::milliseconds> write_limit_{std::chrono::milliseconds::zero()};
};

using PlainSocket = BeastSignalSocket<websocket::stream<tcp::socket>>;
using TlsSocket = BeastSignalSocket<websocket::stream<asio::ssl::stream<tcp::socket>>>;

struct SignalTarget {
  std::string host, port, target;
  bool tls = false;
  // A room on this machine is reached over the loopback interface alone, without STUN or TURN.
  bool loopback = false;
};

// With `resume_sid`, asks the room to resume that participant's session instead of joining anew.
std::expected<SignalTarget, std::string> signal_target(const std::string& url, const std::string& token,
                                                       const std::string& resume_sid = {}) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("room url is not a valid URL");
  boost::urls::url u = *parsed;
  std::string scheme(u.scheme());
  SignalTarget target;
  if (scheme == "wss" || scheme == "https") {
    target.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return std::unexpected("room url must use ws, wss, http or https");
  }
  target.host = std::string(u.host_address());
  if (target.host.empty()) return std::unexpected("room url has no host");
  // The host as this parser gives it is the host the resolver below is asked for.
  target.loopback = platform::is_loopback_host(target.host);
  // The room token travels in the request line: in clear only over the loopback interface.
  if (!target.tls && !target.loopback) return std::unexpected("room url must use wss (plain ws only to a loopback host)");
  target.port = u.has_port() ? std::string(u.port()) : (target.tls ? "443" : "80");
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_encoded_path(path + "/rtc");
  u.remove_query();
  u.params().append({"access_token", token});
  u.params().append({"auto_subscribe", "0"});  // the publisher receives no media
  u.params().append({"sdk", "cpp"});
  u.params().append({"protocol", std::to_string(signal_protocol_version)});
  u.params().append({"adaptive_stream", "0"});
  if (!resume_sid.empty()) {
    u.params().append({"reconnect", "1"});
    u.params().append({"sid", resume_sid});
  }
  target.target = std::string(u.encoded_resource());
  return target;
}

// Connects to the first endpoint that answers; each attempt is bounded by the socket's time limits.
template <class Socket>
std::expected<void, std::string> connect_bounded(Socket& signal, const tcp::resolver::results_type& endpoints,
                                                 std::chrono::seconds step_limit) {
  beast::error_code error = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    beast::error_code ignored;
    signal.socket().close(ignored);
    signal.socket().open(entry.endpoint().protocol(), error);
    if (error) continue;
    signal.bound_steps(step_limit);
    signal.socket().connect(entry.endpoint(), error);
    if (!error) return {};
  }
  return std::unexpected("room signal: connect: " + error.message());
}

// Each step (connecting, the handshake, later reads and writes) within `step_limit`.
std::expected<std::unique_ptr<SignalSocket>, std::string> open_signal(const SignalTarget& target,
                                                                      std::chrono::seconds step_limit) {
  static asio::io_context io;  // only used for name resolution
  beast::error_code error;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(target.host, target.port, error);
  if (error) return std::unexpected("room signal: resolve " + target.host + ": " + error.message());
  websocket::response_type response;
  auto handshake = [&](auto& socket, auto& ws) -> std::expected<void, std::string> {
    socket.bound_steps(step_limit);
    socket.set_read_limit(step_limit);
    ws.read_message_max(signal_message_limit);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(beast::http::field::user_agent, "desk-publisher"); }));
    ws.handshake(response, target.host, target.target, error);
    if (error) {
      if (response.result_int() != 0 && response.result_int() != 101) {
        return std::unexpected("room signal: the room answered HTTP " + std::to_string(response.result_int()));
      }
      return std::unexpected("room signal: " + error.message());
    }
    return {};
  };
  if (!target.tls) {
    auto socket = std::make_unique<PlainSocket>();
    if (auto connected = connect_bounded(*socket, endpoints, step_limit); !connected) {
      return std::unexpected(connected.error());
    }
    if (auto done = handshake(*socket, socket->stream()); !done) return std::unexpected(done.error());
    return socket;
  }
  static asio::ssl::context tls(asio::ssl::context::tls_client);
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL finds the system's certificates through SSL_CERT_FILE and SSL_CERT_DIR, read with
    // getenv; the paths are local, taken at once.
    platform::with_environment_unchanged([] { tls.set_default_verify_paths(); });
    tls.set_verify_mode(asio::ssl::verify_peer);
  });
  auto socket = std::make_unique<TlsSocket>(tls);
  auto& ssl = socket->stream().next_layer();
  SSL_set_tlsext_host_name(ssl.native_handle(), target.host.c_str());
  ssl.set_verify_callback(asio::ssl::host_name_verification(target.host));
  if (auto connected = connect_bounded(*socket, endpoints, step_limit); !connected) {
    return std::unexpected(connected.error());
  }
  ssl.handshake(asio::ssl::stream_base::client, error);
  if (error) return std::unexpected("room signal: tls: " + error.message());
  if (auto done = handshake(*socket, socket->stream()); !done) return std::unexpected(done.error());
  return socket;
}

// One answer awaited from the room, by key.
template <class Value>
class Awaited {
 public:
  void expect(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
    waiting_[key] = true;
  }
  void deliver(const std::string& key, Value value) {
    std::lock_guard lock(mutex_);
    if (!waiting_.contains(key)) return;
    values_[key] = std::move(value);
    changed_.notify_all();
  }
  void cancel_all() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  // Waits until `until` for the answer; the key is no longer awaited afterwards.
  std::optional<Value> wait(const std::string& key, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, until, [&] { return cancelled_ || values_.contains(key); });
    waiting_.erase(key);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    Value value = std::move(it->second);
    values_.erase(it);
    return value;
  }
  void forget(const std::string& key) {
    std::lock_guard lock(mutex_);
    waiting_.erase(key);
    values_.erase(key);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, bool> waiting_;
  std::map<std::string, Value> values_;
  bool cancelled_ = false;
};

// Runs the room's callbacks one after another on a thread of their own, so that a callback may
// itself talk to the room (publish, send) without holding up the signalling reader or the
// data channels. A sender's messages pass a budget of its own before they wait: a rate of
// messages and of bytes over time, and a ceiling of what may wait at once. Its excess is dropped
// (and said once), so a viewer that floods the room never drops or starves another viewer's
// messages; the sender's loss is then told as a room event, once until it is handled. The room's
// own events (who joined or left, the end of the session, a sender's loss) are never dropped.
// Who joined or left waits as one change per participant, whatever the room says meanwhile: the
// change runs at the place of the first of them and tells the program the room's latest state
// (a leave when it was told the participant is present, then a join with the latest attributes
// when it is present now), so a room that joins and leaves a participant without end keeps one
// change waiting for it and a leave is never lost.
class CallbackQueue {
 public:
  static constexpr std::size_t per_sender_limit = 256;
  static constexpr std::size_t per_sender_waiting_bytes = 2 << 20;
  // The room names the senders: however many names it makes up, this much waits at most.
  static constexpr std::size_t all_senders_limit = 16384;
  static constexpr std::size_t all_senders_waiting_bytes = 64 << 20;
  // Well above what a person's input and a viewer's requests make, far below a flood.
  static constexpr double messages_per_second = 500;
  static constexpr double message_burst = 1000;
  static constexpr double bytes_per_second = 512 << 10;
  static constexpr double byte_burst = 2 << 20;
  using Clock = std::chrono::steady_clock;
  // `on_loss` (may be empty) runs on the queue's thread when messages of a sender were dropped.
  explicit CallbackQueue(std::function<void(const std::string& sender)> on_loss = {})
      : on_loss_(std::move(on_loss)), thread_([this] { run(); }) {}
  ~CallbackQueue() { stop(); }
  // A room event.
  void post(std::function<void()> fn) { post_locked_free({}, 0, std::move(fn)); }
  // A room event that waits once: while one of `key` waits, another adds nothing.
  void post_once(const std::string& key, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (stopping_ || !once_.insert(key).second) return;
    queue_.push_back(Entry{key, 0, std::move(fn), false, Entry::Kind::once});
    changed_.notify_one();
  }
  // `identity` joined (`joined` true; `fn` tells the program of the join) or left (`fn` tells of
  // the leave). Joins and leaves of one participant alternate, as the room client sees them.
  void post_presence(const std::string& identity, bool joined, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    auto [it, first] = presence_.try_emplace(identity);
    auto& change = it->second;
    if (first) {
      // The program was last told the opposite of this first change.
      (joined ? change.join : change.leave) = std::move(fn);
      change.entry = queue_.insert(queue_.end(), Entry{identity, 0, nullptr, false, Entry::Kind::presence});
      changed_.notify_one();
      return;
    }
    change.join = joined ? std::move(fn) : nullptr;
    // Joined and left again before the program heard of the join: there is nothing to tell.
    if (!change.leave && !change.join) {
      queue_.erase(change.entry);
      presence_.erase(it);
    }
  }
  // A message of `sender` of `bytes` bytes; false when it was dropped.
  bool post_from(const std::string& sender, std::size_t bytes, std::function<void()> fn) {
    return post_locked_free(sender, bytes, std::move(fn));
  }
  // Drops what is queued and ends after the running callback; harmless from the queue's own thread.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
      presence_.clear();
      once_.clear();
      budgets_.clear();
      waiting_ = 0;
      waiting_bytes_ = 0;
      loss_of_any_told_ = false;
      changed_.notify_one();
    }
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

 private:
  struct Entry {
    enum class Kind { plain, presence, once };
    std::string sender;  // for a presence change the participant, for a waiting-once event its key
    std::size_t bytes = 0;
    std::function<void()> fn;
    bool loss = false;  // the room event telling of a sender's dropped messages
    Kind kind = Kind::plain;
  };
  // What the program is still to be told of one participant.
  struct Presence {
    std::function<void()> leave;  // set when it was told the participant is present
    std::function<void()> join;   // set when the participant is present now
    std::list<Entry>::iterator entry;
  };
  struct Budget {
    std::size_t waiting = 0, waiting_bytes = 0;
    double messages = message_burst, bytes = byte_burst;
    Clock::time_point refilled = Clock::now();
    bool loss_told = false;  // a loss event waits for this sender
  };
  bool post_locked_free(const std::string& sender, std::size_t bytes, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (!sender.empty()) {
      prune();
      auto& budget = budgets_[sender];
      refill(budget);
      if (waiting_ >= all_senders_limit || waiting_bytes_ + bytes > all_senders_waiting_bytes) {
        drop_any();
        return false;
      }
      const char* why = nullptr;
      if (budget.waiting >= per_sender_limit || budget.waiting_bytes + bytes > per_sender_waiting_bytes) {
        why = "too many of its messages are waiting";
      } else if (budget.messages < 1 || budget.bytes < static_cast<double>(bytes)) {
        why = "it sends faster than its budget";
      }
      if (why != nullptr) {
        drop(sender, budget, why);
        return false;
      }
      budget.messages -= 1;
      budget.bytes -= static_cast<double>(bytes);
      ++budget.waiting;
      budget.waiting_bytes += bytes;
      ++waiting_;
      waiting_bytes_ += bytes;
    }
    queue_.push_back({sender, bytes, std::move(fn)});
    changed_.notify_one();
    return true;
  }
  // Senders are named by the room: the budgets of idle ones go once there are many, so names
  // without end keep no memory.
  void prune() {
    if (told_.size() >= max_senders) told_.clear();
    if (budgets_.size() < max_senders) return;
    std::erase_if(budgets_, [](const auto& entry) { return entry.second.waiting == 0 && !entry.second.loss_told; });
  }
  static constexpr std::size_t max_senders = 4096;
  static void refill(Budget& budget) {
    auto now = Clock::now();
    double seconds = std::chrono::duration<double>(now - budget.refilled).count();
    budget.refilled = now;
    budget.messages = std::min(message_burst, budget.messages + seconds * messages_per_second);
    budget.bytes = std::min(byte_burst, budget.bytes + seconds * bytes_per_second);
  }
  // Under `mutex_`.
  void drop(const std::string& sender, Budget& budget, const char* why) {
    if (told_.insert(sender).second) log_line("room: dropping messages of " + sender + ": " + why);
    if (on_loss_ && !budget.loss_told) {
      budget.loss_told = true;
      queue_.push_back({sender, 0, nullptr, true});
      changed_.notify_one();
    }
  }
  // Under `mutex_`: the queue as a whole is full. The loss is told once for all senders (whose
  // names the room may make up without end), as the loss of an unnamed sender.
  void drop_any() {
    if (!any_said_) {
      any_said_ = true;
      log_line("room: dropping messages: too many messages of all senders are waiting");
    }
    if (on_loss_ && !loss_of_any_told_) {
      loss_of_any_told_ = true;
      queue_.push_back({{}, 0, nullptr, true});
      changed_.notify_one();
    }
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Entry entry = std::move(queue_.front());
      queue_.pop_front();
      if (entry.kind == Entry::Kind::presence) {
        // The change leaves the queue and the book together.
        auto it = presence_.find(entry.sender);
        if (it == presence_.end()) continue;
        auto change = std::move(it->second);
        presence_.erase(it);
        lock.unlock();
        if (change.leave) change.leave();
        if (change.join) change.join();
        lock.lock();
        continue;
      }
      if (entry.kind == Entry::Kind::once) {
        once_.erase(entry.sender);
      } else if (!entry.sender.empty()) {
        if (auto it = budgets_.find(entry.sender); it != budgets_.end()) {
          if (entry.loss) {
            it->second.loss_told = false;
          } else {
            --it->second.waiting;
            it->second.waiting_bytes -= entry.bytes;
          }
        }
        if (!entry.loss) {
          --waiting_;
          waiting_bytes_ -= entry.bytes;
        }
      } else if (entry.loss) {
        loss_of_any_told_ = false;
      }
      lock.unlock();
      if (entry.loss) {
        on_loss_(entry.sender);
      } else {
        entry.fn();
      }
      lock.lock();
    }
  }
  std::function<void(const std::string&)> on_loss_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Entry> queue_;
  std::map<std::string, Presence> presence_;  // by participant, each with its entry in the queue
  std::set<std::string> once_;                // keys of the waiting-once events that wait
  std::map<std::string, Budget> budgets_;  // by sender
  std::set<std::string> told_;             // senders whose drops were said
  std::size_t waiting_ = 0, waiting_bytes_ = 0;  // messages of all senders waiting
  bool loss_of_any_told_ = false;
  bool any_said_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

class RoomSession : public std::enable_shared_from_this<RoomSession> {
 public:
  RoomSession(std::unique_ptr<SignalSocket> socket, std::string url, std::string token, bool loopback,
              RoomConnectOptions options, RoomCallbacks callbacks)
      : socket_(std::move(socket)),
        url_(std::move(url)),
        token_(std::move(token)),
        loopback_(loopback),
        options_(options),
        callbacks_(std::move(callbacks)) {}

  std::expected<void, std::string> join() {
    auto first = socket_->read();
    if (!first) return std::unexpected(first.error());
    livekit::SignalResponse response;
    if (!response.ParseFromString(*first) || !response.has_join()) {
      return std::unexpected("room signal: the room did not answer with a join");
    }
    const auto& join = response.join();
    {
      std::lock_guard lock(mutex_);
      own_identity_ = join.participant().identity();
      own_sid_ = join.participant().sid();
      for (const auto& info : join.other_participants()) {
        if (info.identity() == own_identity_ || info.identity().empty()) continue;
        if (participants_.contains(info.identity()) || admit_participant(info.identity())) {
          participants_[info.identity()] = participant_of(info);
        }
      }
    }
    ping_interval_ = std::chrono::seconds(join.ping_interval() > 0 ? join.ping_interval() : 0);
    ping_timeout_ = std::chrono::seconds(join.ping_timeout() > 0 ? join.ping_timeout() : 15);
    WebRtcPeerOptions peer_options;
    peer_options.loopback_only = loopback_;
    peer_options.signalling_step_limit = options_.peer_step_limit;
    for (const auto& server : join.ice_servers()) {
      for (const auto& url : server.urls()) {
        if (!loopback_ && url.starts_with("stun:")) peer_options.stun_servers.push_back("stun://" + url.substr(5));
      }
    }
    peer_options_ = peer_options;
    auto publisher = WebRtcPeer::create(peer_options, peer_callbacks(livekit::PUBLISHER));
    if (!publisher) return std::unexpected(publisher.error());
    publisher_ = std::move(*publisher);
    for (auto [label, reliable] : {std::pair{reliable_label, true}, std::pair{lossy_label, false}}) {
      if (auto made = publisher_->create_data_channel(label, reliable); !made) return std::unexpected(made.error());
    }
    // Reads are unbounded from here; the pings find a silent room.
    signal()->set_read_limit(std::chrono::seconds(0));
    reader_ = std::thread([self = shared_from_this()] { self->read_loop(); });
    if (ping_interval_.count() > 0) pinger_ = std::thread([self = shared_from_this()] { self->ping_loop(); });
    if (auto negotiated = negotiate(); !negotiated) return negotiated;
    // What the program sends right after joining (its status to the viewers present) needs open
    // channels; they open shortly after the answer. A room whose channels stay shut still serves media.
    (void)wait_for_channel(
        [&] { return publisher_->data_channel_open(reliable_label) && publisher_->data_channel_open(lossy_label); },
        options_.channel_open_wait);
    return {};
  }

  std::vector<RoomParticipant> participants() {
    std::lock_guard lock(mutex_);
    std::vector<RoomParticipant> list;
    for (const auto& [identity, participant] : participants_) list.push_back(participant);
    return list;
  }
  std::optional<RoomParticipant> participant(const std::string& identity) {
    std::lock_guard lock(mutex_);
    auto it = participants_.find(identity);
    if (it == participants_.end()) return std::nullopt;
    return it->second;
  }

  std::expected<std::shared_ptr<VideoTrack>, std::string> publish(const TrackOptions& options);
  void unpublish(const std::string& sid) {
    int sender = -1;
    {
      std::lock_guard lock(mutex_);
      auto it = senders_.find(sid);
      if (it == senders_.end()) return;
      sender = it->second;
      senders_.erase(it);
    }
    publisher_->stop_sender(sender);
    (void)negotiate();
  }
  // A write after the room was lost names the loss: the publishing loop may meet it before the
  // program hears of the loss itself.
  std::string disconnected() {
    std::lock_guard lock(loss_mutex_);
    return loss_reason_ ? "room disconnected: " + *loss_reason_ : std::string("room disconnected");
  }

  std::expected<void, std::string> push(int sender, const VideoSample& sample) {
    if (closed_) return std::unexpected(disconnected());
    return publisher_->push_access_unit(sender, sample.access_unit, sample.rtp_timestamp);
  }

  std::expected<void, std::string> publish_data(const std::string& payload, bool reliable, const std::string& destination) {
    if (closed_) return std::unexpected(disconnected());
    livekit::DataPacket packet;
    packet.set_kind(reliable ? livekit::DataPacket_Kind_RELIABLE : livekit::DataPacket_Kind_LOSSY);
    auto* user = packet.mutable_user();
    user->set_payload(payload);
    if (!destination.empty()) {
      user->add_destination_identities(destination);
      packet.add_destination_identities(destination);
    }
    std::string bytes = packet.SerializeAsString();
    // A lossy message is worth nothing late: while its channel opens it is refused, and said so.
    if (!reliable) return send_on_channel(lossy_label, bytes);
    return send_reliable(std::move(bytes));
  }

  std::expected<void, std::string> register_stream_handler(const std::string& topic, RoomByteStreams::StreamHandler handler) {
    if (topic.empty() || !handler) return std::unexpected("a stream handler needs a topic and a function");
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected("room disconnected");
    if (stream_handlers_.contains(topic)) return std::unexpected("topic " + topic + " already has a stream handler");
    stream_handlers_[topic] = std::move(handler);
    return {};
  }

  void admit_streams(const std::string& topic, RoomByteStreams::StreamAdmission admit) {
    std::lock_guard lock(mutex_);
    stream_admissions_[topic] = std::move(admit);
  }

  std::expected<void, std::string> stream_to(const std::string& topic, const std::string& destination,
                                             const std::string& name, std::int64_t size,
                                             const std::map<std::string, std::string>& attributes,
                                             const RoomByteStreams::ChunkSource& chunks) {
    if (destination.empty()) return std::unexpected("a byte stream needs a destination");
    std::string own;
    {
      std::lock_guard lock(mutex_);
      own = own_identity_;
    }
    RoomStreamHeader header{new_room_stream_id(), topic, name, size, attributes};
    // The viewer learns only that the stream was given up, not the local reason.
    auto give_up = [&](const std::string& why) -> std::expected<void, std::string> {
      (void)send_stream_packet(room_stream_trailer(own, destination, header.stream_id, "aborted"));
      return std::unexpected(why);
    };
    if (auto sent = send_stream_packet(room_stream_header(own, destination, header)); !sent) return sent;
    std::uint64_t index = 0;
    std::int64_t sent_bytes = 0;
    for (;;) {
      auto chunk = chunks();
      if (!chunk) return give_up(chunk.error());
      if (chunk->empty()) break;
      sent_bytes += static_cast<std::int64_t>(chunk->size());
      if (size >= 0 && sent_bytes > size) return give_up("the stream is longer than announced");
      std::string_view content(reinterpret_cast<const char*>(chunk->data()), chunk->size());
      for (size_t at = 0; at < content.size(); at += room_stream_chunk_bytes) {
        auto part = content.substr(at, room_stream_chunk_bytes);
        if (auto sent = send_stream_packet(room_stream_chunk(own, destination, header.stream_id, index++, part)); !sent) {
          return give_up(sent.error());
        }
      }
      // Each chunk is taken by the channel before the next is read.
      if (auto drained = wait_for_channel([&] {
            auto amount = publisher_->buffered_amount(reliable_label);
            return !amount || *amount <= stream_low_water;
          });
          !drained) {
        return give_up(drained.error());
      }
    }
    if (size >= 0 && sent_bytes != size) return give_up("the stream ended short");
    return send_stream_packet(room_stream_trailer(own, destination, header.stream_id, ""));
  }

  void disconnect() {
    if (!closed_.exchange(true)) {
      livekit::SignalRequest request;
      request.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
      request.mutable_leave()->set_action(livekit::LeaveRequest_Action_DISCONNECT);
      (void)signal()->write(request.SerializeAsString());
    }
    stop();
  }

 private:
  WebRtcPeerCallbacks peer_callbacks(livekit::SignalTarget target) {
    WebRtcPeerCallbacks callbacks;
    std::weak_ptr<RoomSession> weak = weak_from_this();
    callbacks.on_ice_candidate = [weak, target](const std::string& candidate, const std::string& mid, int mline) {
      auto self = weak.lock();
      if (!self) return;
      livekit::SignalRequest request;
      request.mutable_trickle()->set_candidateinit(candidate_init_json(candidate, mid, mline));
      request.mutable_trickle()->set_target(target);
      self->post_signal(request.SerializeAsString());
    };
    callbacks.on_data = [weak](const std::string&, std::span<const std::uint8_t> message) {
      auto self = weak.lock();
      if (self) self->receive_data(message);
    };
    // Only the publishing connection's channels carry what the program sends.
    if (target == livekit::PUBLISHER) {
      callbacks.on_channel_open = [weak](const std::string& label) {
        if (auto self = weak.lock(); self && label == reliable_label) self->reliable_opened();
      };
      callbacks.on_channel_closed = [weak](const std::string& label) {
        if (auto self = weak.lock(); self && label == reliable_label) self->reliable_closed();
      };
    }
    return callbacks;
  }

  // The one send of a message on a channel; refused while the channel is not open.
  std::expected<void, std::string> send_on_channel(const char* label, const std::string& bytes) {
    return publisher_->send_data(label, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }

  // A reliable message goes at once while its channel is open and nothing waits before it. While
  // the channel is still opening (the join waits for it only a while, and a starved machine takes
  // longer) it waits, in order, and goes once the channel opens. What waits is bounded, in count
  // and bytes; past a bound, or once the channel closed, the message is refused.
  std::expected<void, std::string> send_reliable(std::string bytes) {
    std::lock_guard lock(held_mutex_);
    // The leave drops what waits once closed_ is set, under this lock: a message taken after that
    // would wait for good, unsaid.
    if (closed_) return std::unexpected(disconnected());
    if (reliable_closed_) return std::unexpected(std::string("data channel ") + reliable_label + " closed");
    // Opened and not yet told (or told while this waited for the lock): what waited goes first.
    if (publisher_->data_channel_open(reliable_label)) return send_after_held(bytes);
    if (held_.size() >= held_message_limit || held_bytes_ + bytes.size() > held_byte_limit) {
      return std::unexpected(std::string("data channel ") + reliable_label + " is not open yet and already holds " +
                             std::to_string(held_.size()) + " messages (" + std::to_string(held_bytes_) +
                             " bytes) to send once it opens");
    }
    held_bytes_ += bytes.size();
    held_.push_back(std::move(bytes));
    return {};
  }

  // Under held_mutex_, on an open channel: what waited goes, in order. A message the channel
  // refuses now was answered taken: its loss is said.
  void send_held() {
    for (; !held_.empty(); held_.pop_front()) {
      if (auto sent = send_on_channel(reliable_label, held_.front()); !sent) {
        log_line("room: a message that waited for its data channel to open was not sent: " + sent.error());
      }
      held_bytes_ -= held_.front().size();
    }
  }

  // Under held_mutex_, on an open channel: what waited goes first, then `bytes`. Everything on the
  // reliable channel goes this way (messages and stream packets), so that nothing sent later
  // overtakes what waited for the channel to open.
  std::expected<void, std::string> send_after_held(const std::string& bytes) {
    send_held();
    return send_on_channel(reliable_label, bytes);
  }

  void reliable_opened() {
    std::lock_guard lock(held_mutex_);
    if (!closed_) send_held();
  }

  void reliable_closed() {
    std::lock_guard lock(held_mutex_);
    reliable_closed_ = true;
    drop_held("the data channel closed before it opened");
  }

  // Under held_mutex_: what waits goes with the channel or the room, and that is said.
  void drop_held(const std::string& why) {
    if (!held_.empty()) {
      log_line("room: " + std::to_string(held_.size()) + " messages waiting for data channel " + reliable_label +
               " to open were not sent: " + why);
    }
    held_.clear();
    held_bytes_ = 0;
  }

  // What the program sends while its channel opens is a few small messages (its status, the
  // window list, a viewer's answers).
  static constexpr std::size_t held_message_limit = 256;
  static constexpr std::size_t held_byte_limit = 1 << 20;
  std::mutex held_mutex_;
  std::deque<std::string> held_;
  std::size_t held_bytes_ = 0;
  bool reliable_closed_ = false;

  static constexpr std::uint64_t stream_low_water = 256 * 1024;
  static constexpr auto stream_write_limit = std::chrono::seconds(45);
  static constexpr std::size_t incoming_stream_limit = 64;
  static constexpr std::size_t incoming_streams_per_sender = 2;
  // A stream that goes idle frees its slot while the drop waiting for it can still go on.
  static_assert(IncomingRoomStream::read_limit < file_drop_stall_limit);
  static_assert(IncomingRoomStream::stalled_error == byte_source_stalled);

  // Waits (at most the write limit) until `ready` holds; fails when the room is left meanwhile.
  template <class Ready>
  std::expected<void, std::string> wait_for_channel(Ready ready, std::chrono::milliseconds limit = stream_write_limit) {
    auto until = platform::deadline_after(limit);
    while (!ready()) {
      if (closed_) return std::unexpected("room disconnected");
      if (std::chrono::steady_clock::now() > until) return std::unexpected("byte stream stalled");
      quelby::platform::pause_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  std::expected<void, std::string> send_stream_packet(const std::string& bytes) {
    std::expected<void, std::string> sent = std::unexpected("room disconnected");
    auto waited = wait_for_channel([&] {
      if (closed_) return false;
      auto amount = publisher_->buffered_amount(reliable_label);
      if (amount && *amount > stream_queue_high_water) return false;
      {
        std::lock_guard lock(held_mutex_);
        if (publisher_->data_channel_open(reliable_label)) {
          sent = send_after_held(bytes);
        } else {
          sent = std::unexpected(std::string("data channel ") + reliable_label + " is not open");
        }
      }
      // Only a channel that is still opening is tried again.
      return sent.has_value() || !amount;
    });
    if (!waited) return waited;
    return sent;
  }
  static constexpr std::uint64_t stream_queue_high_water = 4 << 20;

  void receive_stream_packet(const std::string& sender, const livekit::DataPacket& packet) {
    if (sender.empty()) return;
    if (packet.has_stream_header()) {
      const auto& header = packet.stream_header();
      RoomByteStreams::StreamHandler handler;
      std::shared_ptr<IncomingRoomStream> stream;
      std::string key = sender + "\n" + header.stream_id();
      RoomByteStreams::StreamAdmission admit;
      {
        std::lock_guard lock(mutex_);
        if (auto found = stream_admissions_.find(header.topic()); found != stream_admissions_.end()) admit = found->second;
      }
      // A sender that may not send on the topic takes no slot (its chunks find no stream and go).
      if (admit && !admit(sender)) return;
      {
        std::lock_guard lock(mutex_);
        auto found = stream_handlers_.find(header.topic());
        // Each sender has a few open streams of its own, so one that opens many and never ends them
        // keeps no other sender's stream out.
        const auto from_sender = std::count_if(incoming_.begin(), incoming_.end(),
                                               [&](const auto& entry) { return entry.second.first == sender; });
        if (closed_ || found == stream_handlers_.end() || incoming_.contains(key) ||
            static_cast<std::size_t>(from_sender) >= incoming_streams_per_sender ||
            incoming_.size() >= incoming_stream_limit) {
          return;
        }
        handler = found->second;
        stream = std::make_shared<IncomingRoomStream>(
            header.has_total_length() && header.total_length() <= static_cast<std::uint64_t>(INT64_MAX)
                ? static_cast<std::int64_t>(header.total_length())
                : -1);
        incoming_[key] = {sender, stream};
      }
      std::map<std::string, std::string> attributes(header.attributes().begin(), header.attributes().end());
      // The handler may read for a long time and may itself send through the room.
      std::thread([weak = weak_from_this(), handler, sender, attributes, stream, key] {
        handler(sender, attributes, [stream](std::span<std::uint8_t> out) { return stream->read(out); });
        stream->fail("the reader stopped");
        if (auto self = weak.lock()) self->forget_incoming(key, stream);
      }).detach();
      return;
    }
    bool trailer = packet.has_stream_trailer();
    std::string key = sender + "\n" + (trailer ? packet.stream_trailer().stream_id() : packet.stream_chunk().stream_id());
    std::shared_ptr<IncomingRoomStream> stream;
    {
      std::lock_guard lock(mutex_);
      auto found = incoming_.find(key);
      if (found == incoming_.end()) return;
      stream = found->second.second;
      if (trailer) incoming_.erase(found);
    }
    if (trailer) {
      stream->end(packet.stream_trailer().reason());
    } else {
      stream->push(packet.stream_chunk().chunk_index(), packet.stream_chunk().content());
    }
  }

  void forget_incoming(const std::string& key, const std::shared_ptr<IncomingRoomStream>& stream) {
    std::lock_guard lock(mutex_);
    auto found = incoming_.find(key);
    if (found != incoming_.end() && found->second.second == stream) incoming_.erase(found);
  }

  // Streams from `identity`, or every stream when it is empty, end with an error for their readers.
  void fail_incoming(const std::string& identity, const std::string& why) {
    std::vector<std::shared_ptr<IncomingRoomStream>> failed;
    {
      std::lock_guard lock(mutex_);
      for (auto it = incoming_.begin(); it != incoming_.end();) {
        if (identity.empty() || it->second.first == identity) {
          failed.push_back(it->second.second);
          it = incoming_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& stream : failed) stream->fail(why);
  }

  void receive_data(std::span<const std::uint8_t> message) {
    if (message.size() > options_.data_message_limit) {
      if (!oversize_told_.exchange(true)) log_line("room: dropping a data message of " + std::to_string(message.size()) + " bytes");
      return;
    }
    livekit::DataPacket packet;
    if (!packet.ParseFromArray(message.data(), static_cast<int>(message.size()))) return;
    if (packet.has_stream_header() || packet.has_stream_chunk() || packet.has_stream_trailer()) {
      return receive_stream_packet(packet.participant_identity(), packet);
    }
    if (!packet.has_user()) return;
    const auto& user = packet.user();
    std::string sender = !packet.participant_identity().empty() ? packet.participant_identity() : user.participant_identity();
    if (callbacks_.on_data) {
      // A message names its sender; one without a name has a budget of its own, shared by all such.
      dispatch_.post_from(sender.empty() ? std::string("(unnamed)") : sender, user.payload().size(),
                          [this, sender, payload = user.payload(), topic = user.has_topic() ? user.topic() : ""] {
                            callbacks_.on_data(sender, payload, topic);
                          });
    }
  }

  std::expected<void, std::string> negotiate() {
    std::lock_guard negotiating(negotiation_mutex_);
    auto offer = publisher_->create_offer();
    if (!offer) return std::unexpected("publish offer: " + offer.error());
    livekit::SignalRequest request;
    request.mutable_offer()->set_type("offer");
    request.mutable_offer()->set_sdp(*offer);
    request.mutable_offer()->set_id(++offer_id_);
    auto answer = ask(request.SerializeAsString(), answers_, "publisher", "no answer to the publish offer");
    if (!answer) return std::unexpected(answer.error());
    if (auto accepted = publisher_->accept_answer(*answer); !accepted) return std::unexpected("publish answer: " + accepted.error());
    return {};
  }

  void read_loop() {
    while (!closed_) {
      auto message = signal()->read();
      if (closed_) break;
      if (!message) {
        // The room went away under us (or went silent): the session is resumed on a new signalling connection.
        if (!resume()) break;
        continue;
      }
      livekit::SignalResponse response;
      if (!response.ParseFromString(*message)) continue;
      if (response.has_leave()) {
        const auto& leave = response.leave();
        if (leave.action() == livekit::LeaveRequest_Action_RESUME) {
          signal()->shut();
          if (!resume()) break;
          continue;
        }
        lose("the room ended the session (" + livekit::DisconnectReason_Name(leave.reason()) + ")");
        break;
      }
      handle(response);
    }
    answers_.cancel_all();
    published_.cancel_all();
  }

  // Tries to resume the session on new signalling connections until the reconnect limit; the peer
  // connections stay as they are. False when the room is lost (or left meanwhile).
  bool resume() {
    set_resuming(true);
    auto until = platform::deadline_after(options_.reconnect_limit);
    // A room that drops every resumed connection at once is not called again at full speed: the
    // back-off goes on from the last resume when that was recent.
    auto delay = std::chrono::milliseconds(250);
    if (std::chrono::steady_clock::now() - last_resumed_ < std::chrono::seconds(10)) {
      delay = resume_delay_;
      std::unique_lock lock(ping_mutex_);
      ping_changed_.wait_for(lock, delay, [&] { return closed_.load(); });
      delay = std::min(delay * 2, std::chrono::milliseconds(5000));
    }
    std::string why = "the signalling connection could not be resumed";
    std::string sid;
    {
      std::lock_guard lock(mutex_);
      sid = own_sid_;
    }
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      auto target = signal_target(url_, token_, sid);
      if (!target) break;
      auto socket = open_signal(*target, options_.signal_step_limit);
      if (socket) {
        std::shared_ptr<SignalSocket> attempt = std::move(*socket);
        {
          // Installed before the first read, so that leaving the room can end that read.
          std::lock_guard lock(socket_mutex_);
          socket_ = attempt;
        }
        if (closed_) attempt->shut();
        auto first = attempt->read();
        livekit::SignalResponse response;
        if (first && response.ParseFromString(*first) && response.has_reconnect()) {
          attempt->set_read_limit(std::chrono::seconds(0));
          last_pong_ = std::chrono::steady_clock::now();
          last_resumed_ = std::chrono::steady_clock::now();
          resume_delay_ = delay;
          finish_resume(*attempt);
          return true;
        }
        if (first) {
          // The room answered, but does not know the session any more.
          why = "the room could not resume the session";
          break;
        }
        attempt->shut();
      } else if (socket.error().find("HTTP 401") != std::string::npos) {
        why = "the room refused the publish token";
        break;
      }
      std::unique_lock lock(ping_mutex_);
      if (ping_changed_.wait_for(lock, delay, [&] { return closed_.load(); })) break;
      delay = std::min(delay * 2, std::chrono::milliseconds(5000));
    }
    lose(why);
    return false;
  }

  // The room is gone for good (not left by us): nothing more is sent and the program hears of it once.
  void lose(const std::string& reason) {
    {
      std::lock_guard lock(loss_mutex_);
      if (closed_) return;
      loss_reason_ = reason;
    }
    if (closed_.exchange(true)) return;
    set_resuming(false);
    {
      std::lock_guard lock(ping_mutex_);
      ping_changed_.notify_all();
    }
    signal()->shut();
    fail_incoming("", "room disconnected");
    if (callbacks_.on_disconnected) dispatch_.post([this, reason] { callbacks_.on_disconnected(reason); });
  }

  void ping_loop() {
    // The room's silence is counted from the first ping, not from when the session was made: a
    // join that took long (a busy machine) is no silence.
    last_pong_ = std::chrono::steady_clock::now();
    std::unique_lock lock(ping_mutex_);
    while (!closed_) {
      if (ping_changed_.wait_until(lock, platform::deadline_after(ping_interval_), [&] { return closed_.load(); })) break;
      if (resuming_) continue;
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
      livekit::SignalRequest request;
      request.mutable_ping_req()->set_timestamp(now.count());
      auto socket = signal();
      (void)socket->write(request.SerializeAsString());
      if (std::chrono::steady_clock::now() - last_pong_.load() > ping_interval_ + ping_timeout_) {
        last_pong_ = std::chrono::steady_clock::now();
        socket->shut();  // the room went silent: the reader resumes on a new connection
      }
    }
  }

  void handle(const livekit::SignalResponse& response) {
    switch (response.message_case()) {
      case livekit::SignalResponse::kAnswer:
        answers_.deliver("publisher", response.answer().sdp());
        break;
      case livekit::SignalResponse::kOffer:
        answer_subscriber(response.offer());
        break;
      case livekit::SignalResponse::kTrickle:
        add_candidate(response.trickle());
        break;
      case livekit::SignalResponse::kTrackPublished:
        if (response.track_published().has_track()) {
          published_.deliver(response.track_published().cid(), response.track_published().track().sid());
        }
        break;
      case livekit::SignalResponse::kUpdate:
        for (const auto& info : response.update().participants()) update_participant(info);
        break;
      case livekit::SignalResponse::kTrackSubscribed:
        // However often the room says so, one of these waits at a time.
        if (callbacks_.on_local_track_subscribed) {
          dispatch_.post_once("track subscribed", [this] { callbacks_.on_local_track_subscribed(); });
        }
        break;
      case livekit::SignalResponse::kPongResp:
      case livekit::SignalResponse::kPong:
        last_pong_ = std::chrono::steady_clock::now();
        break;
      default:
        break;
    }
  }

  // Under `mutex_`: whether one more participant is taken in. The room names them: past the
  // ceiling, a participant it announces is not taken in (said once) until others left.
  bool admit_participant(const std::string& identity) {
    if (participants_.size() < options_.participant_limit) return true;
    if (!crowd_told_) {
      crowd_told_ = true;
      log_line("room: ignoring participant " + identity + " and later ones while " +
               std::to_string(participants_.size()) + " are present");
    }
    return false;
  }

  void update_participant(const livekit::ParticipantInfo& info) {
    if (info.identity().empty()) return;
    bool joined = false, left = false;
    RoomParticipant participant = participant_of(info);
    {
      std::lock_guard lock(mutex_);
      if (info.identity() == own_identity_) return;
      if (info.state() == livekit::ParticipantInfo_State_DISCONNECTED) {
        left = participants_.erase(info.identity()) > 0;
      } else {
        joined = !participants_.contains(info.identity());
        if (joined && !admit_participant(info.identity())) return;
        participants_[info.identity()] = participant;
      }
    }
    if (left) fail_incoming(info.identity(), "the sender left the room");
    if (left) {
      dispatch_.post_presence(info.identity(), false, [this, identity = info.identity()] {
        if (callbacks_.on_participant_left) callbacks_.on_participant_left(identity);
      });
    }
    if (joined) {
      dispatch_.post_presence(info.identity(), true, [this, participant] {
        if (callbacks_.on_participant_joined) callbacks_.on_participant_joined(participant);
      });
    }
  }

  WebRtcPeer* subscriber() {
    std::lock_guard lock(mutex_);
    if (!subscriber_) {
      if (closed_) return nullptr;
      auto made = WebRtcPeer::create(peer_options_, peer_callbacks(livekit::SUBSCRIBER));
      if (!made) return nullptr;
      subscriber_ = std::move(*made);
    }
    return subscriber_.get();
  }

  void answer_subscriber(const livekit::SessionDescription& offer) {
    WebRtcPeer* peer = subscriber();
    if (peer == nullptr) return;
    auto answer = peer->answer_offer(offer.sdp());
    if (!answer) return;
    livekit::SignalRequest request;
    request.mutable_answer()->set_type("answer");
    request.mutable_answer()->set_sdp(*answer);
    request.mutable_answer()->set_id(offer.id());
    post_signal(request.SerializeAsString());
  }

  void add_candidate(const livekit::TrickleRequest& trickle) {
    auto init = parse_candidate_init(trickle.candidateinit());
    if (!init) return;
    WebRtcPeer* peer = trickle.target() == livekit::SUBSCRIBER ? subscriber() : publisher_.get();
    if (peer != nullptr) peer->add_ice_candidate(init->mline_index, init->candidate);
  }

  void stop() {
    closed_ = true;
    if (stopped_.exchange(true)) return;
    set_resuming(false);
    {
      std::lock_guard lock(ping_mutex_);
      ping_changed_.notify_all();
    }
    signal()->shut();
    answers_.cancel_all();
    published_.cancel_all();
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    if (pinger_.joinable() && pinger_.get_id() != std::this_thread::get_id()) pinger_.join();
    {
      std::lock_guard lock(held_mutex_);
      drop_held("the room was left");
    }
    if (publisher_) publisher_->close();
    // The receiving peer's close waits for its callbacks, and a data callback takes mutex_ (a
    // stream's header or chunk): closed under it, the close and that callback would wait for each
    // other for good. The peer stays in place (a pointer to it may be in use); none is made anew
    // once the room is left.
    WebRtcPeer* receiving = nullptr;
    {
      std::lock_guard lock(mutex_);
      receiving = subscriber_.get();
    }
    if (receiving != nullptr) receiving->close();
    fail_incoming("", "room disconnected");
    // No callback runs once the room is left.
    dispatch_.stop();
  }

 public:
  ~RoomSession() {
    closed_ = true;
    if (reader_.joinable()) reader_.detach();
    if (pinger_.joinable()) pinger_.detach();
  }
  Awaited<std::string> published_;
  std::atomic<int> next_cid_{0};
  std::mutex mutex_;
  std::map<std::string, int> senders_;  // track sid -> sender

 private:
  std::shared_ptr<SignalSocket> signal() {
    std::lock_guard lock(socket_mutex_);
    return socket_;
  }

  void set_resuming(bool resuming) {
    std::lock_guard lock(socket_mutex_);
    resuming_ = resuming;
    if (!resuming) postponed_.clear();
    socket_changed_.notify_all();
  }

  // The resumed connection takes over: what was held back for it goes first, then the waiting
  // requests go on.
  void finish_resume(SignalSocket& resumed) {
    // A message held back while the earlier ones were being written is written in turn: the
    // resume ends only once none is left, so none waits for a resume that may never come.
    for (;;) {
      std::deque<std::string> postponed;
      {
        std::lock_guard lock(socket_mutex_);
        if (postponed_.empty()) {
          resuming_ = false;
          ++connection_;
          socket_changed_.notify_all();
          return;
        }
        postponed.swap(postponed_);
      }
      for (const auto& bytes : postponed) (void)resumed.write(bytes);
    }
  }

  // Sends one signalling message from a caller's own thread. A message that meets a resume waits
  // for the resumed connection and goes over it; a failed write ends the connection, so that the
  // reader resumes the session, and the message goes over the resumed one. Answers the connection
  // it went over, or the loss of the room, or (when `until` passes first) that the resume is slow.
  std::expected<std::uint64_t, std::string> send_signal(const std::string& bytes, std::chrono::steady_clock::time_point until) {
    for (;;) {
      std::shared_ptr<SignalSocket> socket;
      std::uint64_t connection = 0;
      {
        std::unique_lock lock(socket_mutex_);
        socket_changed_.wait_until(lock, until, [&] { return closed_ || !resuming_.load(); });
        if (closed_) return std::unexpected(disconnected());
        if (resuming_) return std::unexpected(std::string("room signal: the signalling connection is still being resumed"));
        socket = socket_;
        connection = connection_;
      }
      auto written = socket->write(bytes);
      if (written) return connection;
      socket->shut();
      // A message the room may have taken is not sent again (a second add-track would publish a
      // second track): its answer is awaited as for one that was written.
      if (!written.error().undelivered) return connection;
      std::unique_lock lock(socket_mutex_);
      socket_changed_.wait_until(lock, until, [&] { return closed_ || resuming_.load() || connection_.load() != connection; });
      if (closed_) return std::unexpected(disconnected());
      if (!resuming_ && connection_ == connection) return std::unexpected(written.error().text);
    }
  }

  // Sends one message without waiting, for the reader and the media threads: during a resume (or
  // when the write fails, which starts one) it is held back for the resumed connection.
  void post_signal(const std::string& bytes) {
    std::shared_ptr<SignalSocket> socket;
    {
      std::lock_guard lock(socket_mutex_);
      if (closed_) return;
      if (resuming_) return postpone(bytes);
      socket = socket_;
    }
    if (socket->write(bytes)) return;
    socket->shut();
    std::lock_guard lock(socket_mutex_);
    if (!closed_ && (resuming_ || socket_ == socket)) postpone(bytes);
  }
  // Under `socket_mutex_`.
  void postpone(const std::string& bytes) {
    if (postponed_.size() < postponed_limit) postponed_.push_back(bytes);
  }
  static constexpr std::size_t postponed_limit = 256;

  // A request and its answer, within the one limit of the request. A request that could not be
  // written goes over the resumed connection (`send_signal`); one that was written is never sent
  // again, since the room may have taken it before the connection dropped (a second add-track
  // would publish a second track): its answer is awaited on the resumed connection, and without
  // it the request fails and says why.
  template <class Value>
  std::expected<Value, std::string> ask(const std::string& bytes, Awaited<Value>& awaited, const std::string& key,
                                        const std::string& unanswered) {
    auto until = platform::deadline_after(options_.signal_step_limit);
    awaited.expect(key);
    auto connection = send_signal(bytes, until);
    if (!connection) {
      awaited.forget(key);
      return std::unexpected(connection.error());
    }
    if (auto value = awaited.wait(key, until)) return std::move(*value);
    if (closed_) return std::unexpected(disconnected());
    // Also while the session is still being resumed when the limit passes: the connection dropped.
    if (connection_.load() != *connection || resuming_.load()) {
      return std::unexpected("room signal: " + unanswered + " (asked before the signalling connection dropped)");
    }
    return std::unexpected("room signal: " + unanswered);
  }

  std::mutex socket_mutex_;
  std::condition_variable socket_changed_;
  std::shared_ptr<SignalSocket> socket_;  // replaced when the session resumes
  // While resuming, callers wait for the resumed connection; `connection_` counts the resumes.
  // Changed under `socket_mutex_`; atomic for the pinger and the askers, which only look.
  std::atomic<bool> resuming_{false};
  std::atomic<std::uint64_t> connection_{0};
  std::deque<std::string> postponed_;
  std::string url_, token_, own_sid_;
  std::atomic<bool> stopped_{false};
  // Only the reader touches these.
  std::chrono::steady_clock::time_point last_resumed_{};
  std::chrono::milliseconds resume_delay_{250};
  bool loopback_;
  RoomConnectOptions options_;
  RoomCallbacks callbacks_;
  WebRtcPeerOptions peer_options_;
  std::unique_ptr<WebRtcPeer> publisher_;
  std::unique_ptr<WebRtcPeer> subscriber_;
  std::map<std::string, RoomParticipant> participants_;
  bool crowd_told_ = false;  // under `mutex_`
  std::map<std::string, RoomByteStreams::StreamHandler> stream_handlers_;
  std::map<std::string, RoomByteStreams::StreamAdmission> stream_admissions_;
  // sender + "\n" + stream id -> (sender, stream)
  std::map<std::string, std::pair<std::string, std::shared_ptr<IncomingRoomStream>>> incoming_;
  std::string own_identity_;
  std::mutex negotiation_mutex_;
  std::uint32_t offer_id_ = 0;
  Awaited<std::string> answers_;
  std::thread reader_, pinger_;
  std::mutex ping_mutex_;
  std::condition_variable ping_changed_;
  std::chrono::seconds ping_interval_{0}, ping_timeout_{15};
  std::atomic<std::chrono::steady_clock::time_point> last_pong_{std::chrono::steady_clock::now()};
  std::atomic<bool> closed_{false};
  std::atomic<bool> oversize_told_{false};
  // Why the room was lost, when it was (not when we left it ourselves); set before `closed_`.
  std::mutex loss_mutex_;
  std::optional<std::string> loss_reason_;
  // Last member: its thread ends before the members the callbacks use go away.
  CallbackQueue dispatch_{[this](const std::string& sender) {
    if (callbacks_.on_data_lost) callbacks_.on_data_lost(sender);
  }};

  std::expected<int, std::string> add_sender(const TrackOptions& options) {
    H264SenderOptions sender;
    sender.codec = options.codec;
    sender.retransmit_packets = options_.retransmit_packets;
    sender.on_keyframe_request = options.on_keyframe_request;
    sender.pacer_rate_bps = options_.pacer_rate_bps;
    sender.pacer_max_latency_ms = options_.pacer_max_latency_ms;
    return publisher_->add_h264_sender(sender);
  }
  std::expected<void, std::string> renegotiate() { return negotiate(); }
};

class RoomVideoTrack final : public VideoTrack {
 public:
  RoomVideoTrack(std::weak_ptr<RoomSession> session, int sender, std::string sid, std::string codec)
      : session_(std::move(session)), sender_(sender), sid_(std::move(sid)), codec_(std::move(codec)) {}
  std::string sid() const override { return sid_; }
  std::string codec() const override { return codec_; }
  std::expected<void, std::string> write_sample(const VideoSample& sample) override {
    auto session = session_.lock();
    if (!session) return std::unexpected("room disconnected");
    return session->push(sender_, sample);
  }

 private:
  std::weak_ptr<RoomSession> session_;
  int sender_;
  std::string sid_, codec_;
};

std::expected<std::shared_ptr<VideoTrack>, std::string> RoomSession::publish(const TrackOptions& options) {
  // Other codecs fail so that the caller falls back.
  if (options.codec != "h264" && options.codec != "h265" && options.codec != "av1") {
    return std::unexpected("codec " + options.codec + " is not supported by the room client");
  }
  std::string cid = "desk-" + std::to_string(++next_cid_);
  livekit::SignalRequest request;
  auto* add = request.mutable_add_track();
  add->set_cid(cid);
  add->set_name(options.name);
  add->set_type(livekit::VIDEO);
  add->set_source(livekit::SCREEN_SHARE);
  add->set_width(static_cast<std::uint32_t>(options.width));
  add->set_height(static_cast<std::uint32_t>(options.height));
  if (options.encrypted) add->set_encryption(livekit::Encryption_Type_GCM);
  auto* layer = add->add_layers();
  layer->set_quality(livekit::HIGH);
  layer->set_width(static_cast<std::uint32_t>(options.width));
  layer->set_height(static_cast<std::uint32_t>(options.height));
  auto* simulcast = add->add_simulcast_codecs();
  simulcast->set_codec(options.codec);
  simulcast->set_cid(cid);
  *simulcast->add_layers() = *layer;
  auto sid = ask(request.SerializeAsString(), published_, cid, "the room did not publish the track");
  if (!sid) return std::unexpected(sid.error());
  auto sender = add_sender(options);
  if (!sender) return std::unexpected(sender.error());
  {
    std::lock_guard lock(mutex_);
    senders_[*sid] = *sender;
  }
  if (auto negotiated = renegotiate(); !negotiated) return std::unexpected(negotiated.error());
  return std::make_shared<RoomVideoTrack>(weak_from_this(), *sender, *sid, options.codec);
}

class LiveKitRoom final : public Room, public RoomByteStreams {
 public:
  explicit LiveKitRoom(std::shared_ptr<RoomSession> session) : session_(std::move(session)) {}
  ~LiveKitRoom() override { session_->disconnect(); }
  std::vector<RoomParticipant> remote_participants() override { return session_->participants(); }
  std::optional<RoomParticipant> participant(const std::string& identity) override { return session_->participant(identity); }
  std::expected<std::shared_ptr<VideoTrack>, std::string> publish_video_track(const TrackOptions& options) override {
    return session_->publish(options);
  }
  void unpublish_track(const std::string& track_sid) override { session_->unpublish(track_sid); }
  std::expected<void, std::string> publish_data(const std::string& payload, bool reliable,
                                                const std::string& destination) override {
    return session_->publish_data(payload, reliable, destination);
  }
  void disconnect() override { session_->disconnect(); }
  std::expected<void, std::string> register_stream_handler(const std::string& topic, StreamHandler handler) override {
    return session_->register_stream_handler(topic, std::move(handler));
  }
  void admit_streams(const std::string& topic, StreamAdmission admit) override {
    session_->admit_streams(topic, std::move(admit));
  }
  std::expected<void, std::string> stream_to(const std::string& topic, const std::string& destination,
                                             const std::string& name, std::int64_t size,
                                             const std::map<std::string, std::string>& attributes,
                                             ChunkSource chunks) override {
    return session_->stream_to(topic, destination, name, size, attributes, chunks);
  }

 private:
  std::shared_ptr<RoomSession> session_;
};

}  // namespace

RoomParticipant participant_of(const livekit::ParticipantInfo& info) {
  RoomParticipant participant;
  participant.identity = info.identity();
  for (const auto& [key, value] : info.attributes()) participant.attributes[key] = value;
  return participant;
}

std::expected<std::unique_ptr<Room>, std::string> connect_livekit_room(const std::string& url, const std::string& token,
                                                                       const RoomConnectOptions& options, RoomCallbacks callbacks) {
  auto target = signal_target(url, token);
  if (!target) return std::unexpected(target.error());
  // Before the room is reached: none of its time limits runs meanwhile.
  WebRtcPeer::prepare();
  auto socket = open_signal(*target, options.signal_step_limit);
  if (!socket) return std::unexpected(socket.error());
  auto session = std::make_shared<RoomSession>(std::move(*socket), url, token, target->loopback, options, std::move(callbacks));
  if (auto joined = session->join(); !joined) {
    session->disconnect();
    return std::unexpected(joined.error());
  }
  return std::make_unique<LiveKitRoom>(std::move(session));
}

}  // namespace quelby::publisher
