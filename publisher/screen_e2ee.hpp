// Screen end-to-end encryption: the publisher's identity key and its attestation, viewer grants,
// the per-viewer key agreement, sealed messages with replay windows, and the frame key ring that
// rotates when a viewer leaves or its grant expires.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "publisher/e2ee_crypto.hpp"
#include "publisher/options.hpp"

namespace quelby::publisher {

struct ScreenGrant {
  std::int64_t v = 0;
  std::string room, identity, epk;
  bool control = false, clipboard = false, files = false;
  std::int64_t exp = 0;
  std::optional<std::string> dtls;
};

// The grant of `token` when its signature, version, room, identity and expiry hold.
std::optional<ScreenGrant> verify_grant(std::span<const std::uint8_t> authority, const std::string& token,
                                        const std::string& room, const std::string& identity, std::int64_t now_unix);

// The identity key: from K2K_SCREEN_IDENTITY_SEED, else from the key file (K2K_SCREEN_IDENTITY_FILE
// or the user's roaming configuration folder), made on first use. The folder and the file must be
// the user's own and private.
std::expected<e2ee::SigningKey, std::string> screen_identity(const EnvironmentReader& env);
std::expected<e2ee::SigningKey, std::string> load_screen_identity(const std::filesystem::path& path);
std::expected<std::filesystem::path, std::string> default_screen_identity_path();

class ScreenE2EE {
 public:
  // Runs `fn` after `delay`; the returned function cancels it.
  using TimerFactory = std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fn)>;
  using Send = std::function<std::expected<void, std::string>(const std::string& identity, const std::string& payload,
                                                              bool reliable)>;

  struct Hooks {
    Send send;
    std::function<void(const std::string& identity)> on_ready;
    TimerFactory after;
    std::function<std::int64_t()> now_unix;
    // The state itself forgot a viewer's keys: its grant expired ("grant_expired") or its
    // reliable records arrived with a gap ("record_gap"). What the viewer held is to be let go.
    std::function<void(const std::string& identity, const std::string& reason)> on_dropped;
    // A viewer that had control has it no more (a renewal or a new grant without it): what it
    // holds is to be let go, and its lease given up, at once.
    std::function<void(const std::string& identity)> on_control_ended;
    // A viewer was keyed again at the end of a pause, apart from its messages' order: what it
    // pressed under the keys it had meanwhile can no longer be released by it, and is to be let go.
    std::function<void(const std::string& identity)> on_rekeyed_late;
  };

  static std::expected<std::unique_ptr<ScreenE2EE>, std::string> create(const e2ee::SigningKey& identity,
                                                                       std::span<const std::uint8_t> authority,
                                                                       std::span<const std::uint8_t> attestation,
                                                                       std::string self, std::string room);
  ~ScreenE2EE();

  void set_hooks(Hooks hooks);
  // Ends every timer (waiting for one that runs); no hook runs from a timer afterwards.
  void stop_timers();

  void observe(const std::string& identity, const std::map<std::string, std::string>& attributes);
  // A direct viewer whose grant the direct hub verified.
  std::expected<void, std::string> observe_direct(const std::string& identity, const std::string& token,
                                                  const std::string& viewer_fingerprint,
                                                  const std::string& own_fingerprint, const ScreenGrant& grant);
  void update_permissions(const std::string& identity, const ScreenGrant& grant);
  // The publisher itself dropped messages of `identity` (its queues were full): the viewer's
  // reliable numbers have a gap that no relay made. The viewer is keyed again under the same grant
  // with a fresh accept, so that what it sends after it took the new keys opens; what it sealed
  // under the old keys opens no more. At most once in `rekey_pause`: a drop within it is keyed for
  // at the pause's end. False when it holds no keys.
  bool rekey(const std::string& identity, const std::string& reason);
  // The grant of `token` for `identity` when it verifies against the authority, the room and the
  // current time.
  std::optional<ScreenGrant> check_grant(const std::string& token, const std::string& identity) const;
  void forget(const std::string& identity);
  std::vector<std::string> keyed() const;
  bool holds_keys(const std::string& identity) const;
  std::map<std::string, std::string> grant_attributes(const std::string& identity) const;

  std::optional<e2ee::Bytes> seal_to(const std::string& identity, std::span<const std::uint8_t> payload,
                                     std::uint8_t channel);
  void broadcast(std::span<const std::uint8_t> payload, bool reliable);
  // A message of channel 0 or 1. On the reliable channel only the next number opens; a gap
  // forgets the viewer and runs `on_dropped`.
  std::optional<e2ee::Bytes> open(const std::string& identity, std::span<const std::uint8_t> record);

  // Sealed byte streams (files).
  struct OutgoingStream {
    std::map<std::string, std::string> attributes;  // {"sealed": ...}
    std::function<std::expected<e2ee::Bytes, std::string>(std::span<const std::uint8_t> chunk)> seal_chunk;
    std::uint64_t sealed_size = 0;
  };
  std::optional<OutgoingStream> seal_stream(const std::string& identity,
                                            const std::map<std::string, std::string>& attributes, std::uint64_t size);
  struct IncomingStream {
    std::map<std::string, std::string> attributes;
    // Reads up to the buffer's size; 0 at the end of the stream.
    std::function<std::expected<size_t, std::string>(std::span<std::uint8_t>)> read;
  };
  using StreamSource = std::function<std::expected<size_t, std::string>(std::span<std::uint8_t>)>;
  std::optional<IncomingStream> open_stream(const std::string& identity,
                                            const std::map<std::string, std::string>& attributes, StreamSource source);

  e2ee::ScreenKeys& keys() { return *keys_; }
  const e2ee::Key32& identity_key() const { return identity_.public_key; }
  const std::string& self() const { return self_; }

  // Delay between a departure and the rotation it causes; a rotation's key becomes current this
  // much later.
  static constexpr std::chrono::milliseconds rotate_in{500};
  static constexpr std::chrono::milliseconds activate_in{1500};
  // A viewer is keyed again for the publisher's own drops at most once in this time.
  static constexpr std::chrono::milliseconds rekey_pause{1000};

 private:
  struct Peer;
  struct Lifetime;
  ScreenE2EE() = default;
  // Runs `fn` only while this state lives.
  std::function<void()> guarded(std::function<void()> fn) const;
  std::expected<std::shared_ptr<Peer>, std::string> handshake(const std::string& identity, const ScreenGrant& grant,
                                                              const std::optional<std::pair<std::string, std::string>>&
                                                                  fingerprints);
  // Stores the peer and sends its accept. With `replacing`, only while that peer is still the
  // viewer's (false otherwise, and nothing is sent).
  bool install(const std::string& identity, std::shared_ptr<Peer> peer, const std::shared_ptr<Peer>& replacing = nullptr);
  std::optional<e2ee::Bytes> open_message(const std::string& identity, std::span<const std::uint8_t> record,
                                          bool stream_attributes);
  void arm_key_expiry(const std::string& identity, const std::shared_ptr<Peer>& peer, std::int64_t exp);
  void watch_key_expiry(const std::string& identity, const std::weak_ptr<Peer>& peer, std::int64_t exp,
                        std::chrono::milliseconds left);
  void rotate();
  void forget_locked(const std::string& identity, std::unique_lock<std::mutex>& lock);
  // Forgets the viewer and tells `on_dropped`; the lock is released.
  void drop_locked(const std::string& identity, const std::string& reason, std::unique_lock<std::mutex>& lock);
  Hooks hooks() const;

  e2ee::SigningKey identity_;
  e2ee::Bytes authority_;
  e2ee::Bytes attestation_;
  std::string self_;
  std::string room_;
  std::unique_ptr<e2ee::ScreenKeys> keys_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  std::function<void()> rotating_;
  bool rotation_pending_ = false;
  std::uint32_t next_index_ = 1;
  Hooks hooks_;
  struct Timer {
    std::function<void()> cancel;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Starts a timer that runs `fn` while this state lives; call without `mu_`.
  void schedule(const TimerFactory& after, std::chrono::milliseconds delay, std::function<void()> fn);
  std::vector<Timer> timers_;
  std::shared_ptr<Lifetime> life_;
};

// The publish token's claims `sub` and `video.room` (the token is not verified here).
std::expected<std::pair<std::string, std::string>, std::string> publish_token_identity(const std::string& token);

// Start-up: identity, authority key and attestation from their texts.
std::expected<std::unique_ptr<ScreenE2EE>, std::string> start_screen_e2ee(const std::string& publish_token,
                                                                         const std::string& authority_text,
                                                                         const std::string& attestation_text,
                                                                         const EnvironmentReader& env);

}  // namespace quelby::publisher
