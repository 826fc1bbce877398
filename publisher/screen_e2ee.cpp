/*
 * Keeps the end-to-end encryption of the screen between this publisher and each viewer. A viewer's
 * grant, signed by the authority, is verified, `handshake` derives a key for each direction, and
 * `install` stores them and sends the accept with the sealed frame keys; messages and streams are
 * then sealed and opened under those keys. Expiry, a gap in the records or a departure removes a
 * viewer and starts a rotation of the frame key. `mu_` guards the viewers, hooks and timers and is
 * released before a hook is called or a timer is scheduled, since both may need it.
 */
#include "publisher/screen_e2ee.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <shared_mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/runtime.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "publisher/publisher_log.hpp"

namespace quelby::publisher {

using json = nlohmann::json;
using e2ee::Bytes;
using e2ee::Key32;

namespace {

// Re-sends of an accept that may have been lost.
constexpr std::chrono::milliseconds accept_resends[] = {std::chrono::milliseconds(1000),
                                                       std::chrono::milliseconds(3000),
                                                       std::chrono::milliseconds(7000)};
// A 32-byte seed takes 43 characters of base64url plus a newline, so a real identity file is far
// below this.
constexpr size_t max_identity_file = 1024;
// Limits the opened attribute text before it is given to the JSON parser.
constexpr size_t max_attribute_json = 64 * 1024;
// A grant valid for longer than this is treated as ending then (keeps the timer arithmetic sane).
constexpr std::int64_t max_grant_wait_seconds = 10LL * 365 * 24 * 3600;
// The longest single wait of an expiry watch, and so about how late a grant that ran out during
// sleep is noticed after the wake-up.
constexpr std::chrono::milliseconds expiry_check{30'000};
// Far above any grant the authority issues; a longer attribute is not looked at.
constexpr size_t max_grant_token = 16 * 1024;

// The identity file ends in a newline, which must go before decoding. Text of nothing but blanks
// becomes empty and then fails the caller's check for 32 bytes.
std::string trim_e2ee_text(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Strict about types: one field of the wrong type refuses the whole grant. Parsing without
// exceptions turns malformed text into a value that is no object, so that ends in `nullopt` too.
std::optional<ScreenGrant> parse_grant(std::span<const std::uint8_t> json_bytes) {
  json doc = json::parse(json_bytes.begin(), json_bytes.end(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  ScreenGrant g;
  auto integer = [&](const char* key, std::int64_t& out) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
  };
  // A null counts as a missing field: refused when `required`, otherwise accepted with `out` left
  // as it was.
  auto text = [&](const char* key, std::string& out, bool required) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // A missing or null flag keeps the value `ScreenGrant` starts with. A flag such as `"control":
  // "yes"` is an error, not a false.
  auto flag = [&](const char* key, bool& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  std::string dtls;
  if (!integer("v", g.v) || !integer("exp", g.exp) || !text("room", g.room, true) ||
      !text("identity", g.identity, true) || !text("epk", g.epk, true) || !flag("control", g.control) ||
      !flag("clipboard", g.clipboard) || !flag("files", g.files) || !text("dtls", dtls, false)) {
    return std::nullopt;
  }
  // Set only if the grant really had the field, so an absent `dtls` stays distinguishable from an
  // empty one.
  if (doc.contains("dtls") && doc["dtls"].is_string()) g.dtls = dtls;
  return g;
}

// Whole seconds on the wall clock, the unit and clock a grant's `exp` is compared with.
std::int64_t system_now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

ScreenE2EE::TimerFactory system_timers() {
  return [](std::chrono::milliseconds delay, std::function<void()> fn) -> std::function<void()> {
    // The shared pointer lets the returned cancel function be copied, as `std::function` requires,
    // with the copies acting on one timer.
    auto handle = std::make_shared<platform::TimerHandle>(platform::Runtime::global().run_after(delay, std::move(fn)));
    return [handle] { handle->cancel(); };
  };
}

// Owner must be the effective user and no group or other bit may be set: mode 0600 passes, while
// 0640 leaves 040 after the mask and fails. Used for the key file and for its folder.
bool private_to_me(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// Looks at the open descriptor and not at the path, so the file that was checked is the file that
// is read, even if the name is pointed elsewhere meanwhile. The caller keeps ownership of `fd`.
std::expected<e2ee::SigningKey, std::string> read_identity_file(const std::filesystem::path& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("screen identity " + path.string() + " is unreadable");
  // Someone else's key, or one others could read, is not this publisher's identity.
  if (!private_to_me(st)) return std::unexpected("screen identity " + path.string() + " is not private to this user");
  // Asks for one byte more than allowed: a result of 1025 shows that the file is too long, where a
  // read of exactly 1024 could not tell.
  std::string text(max_identity_file + 1, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  if (n < 0 || static_cast<size_t>(n) > max_identity_file) {
    return std::unexpected("screen identity " + path.string() + " is unreadable");
  }
  text.resize(static_cast<size_t>(n));
  auto seed = e2ee::from_base64url(trim_e2ee_text(text));
  if (!seed || seed->size() != 32) return std::unexpected("screen identity " + path.string() + " is unreadable");
  return e2ee::signing_key_from_seed(*seed);
}

// Has three outcomes: an error, a key, or an empty optional when there is no such file. Only the
// last lets `load_screen_identity` create a new one; a damaged or foreign file is never replaced.
std::expected<std::optional<e2ee::SigningKey>, std::string> try_read_identity(const std::filesystem::path& path) {
  // `O_NOFOLLOW` makes a symbolic link in the last place of the path fail with `ELOOP`, reported
  // below as not private, since the link's target could be anyone's file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return std::unexpected("screen identity " + path.string() + " is not private to this user");
    return std::unexpected("open screen identity " + path.string() + ": " + std::strerror(errno));
  }
  auto key = read_identity_file(path, fd);
  ::close(fd);
  if (!key) return std::unexpected(key.error());
  return *key;
}

}  // namespace

// The token is `payload.signature`, and the signature covers the label followed by the payload
// text as received, still encoded. It is verified before the payload is decoded, so the JSON
// parser only sees what the authority signed.
std::optional<ScreenGrant> verify_grant(std::span<const std::uint8_t> authority, const std::string& token,
                                        const std::string& room, const std::string& identity, std::int64_t now_unix) {
  if (authority.size() != 32 || token.size() > max_grant_token) return std::nullopt;
  auto dot = token.find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string payload = token.substr(0, dot);
  auto signature = e2ee::from_base64url(std::string_view(token).substr(dot + 1));
  if (!signature) return std::nullopt;
  // The label in front keeps a signature the authority made for another purpose, such as an
  // attestation, from counting as one for a grant.
  auto message = e2ee::to_bytes(std::string(e2ee::grant_label) + payload);
  if (!e2ee::verify(authority, message, *signature)) return std::nullopt;
  auto decoded = e2ee::from_base64url(payload);
  if (!decoded) return std::nullopt;
  auto grant = parse_grant(*decoded);
  // Room and identity must be the ones at hand, or a participant could present a grant issued to
  // someone else or for another room.
  if (!grant || grant->v != 1 || grant->room != room || grant->identity != identity) return std::nullopt;
  // The second `exp` itself still counts: with `exp` 1000 the grant holds at 1000 and is refused
  // at 1001. `rekey`, `open_message` and the expiry watch draw the line at the same place.
  if (grant->exp < now_unix) return std::nullopt;
  return grant;
}

std::expected<std::filesystem::path, std::string> default_screen_identity_path() {
  auto folder = platform::known_folder_path(platform::KnownFolder::RoamingAppData);
  // No shared temporary folder in its place: another account could own the key there.
  if (!folder) return std::unexpected("no configuration folder for the screen identity");
  return *folder / "quelby" / "screen-identity-v1.key";
}

// Returns the stored key or makes one on first use. A new key is written in full to a temporary
// file and then linked to its final name, so a reader never finds half a key, and two publishers
// starting together end up with the same one.
std::expected<e2ee::SigningKey, std::string> load_screen_identity(const std::filesystem::path& path) {
  if (auto existing = try_read_identity(path); !existing) {
    return std::unexpected(existing.error());
  } else if (*existing) {
    return **existing;
  }
  auto folder = path.parent_path();
  // A folder that already exists is no error here; the check that follows applies to it just as to
  // a new one.
  if (auto made = platform::create_folder_with_mode(folder, 0700); made && made != std::errc::file_exists) {
    return std::unexpected("create " + folder.string() + ": " + made.message());
  }
  struct stat st {};
  // `lstat` doesn't follow a link, so a symbolic link in the folder's place fails the directory
  // test even if it leads to a private folder.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !private_to_me(st)) {
    return std::unexpected("screen identity folder " + folder.string() + " is not private to this user");
  }
  Key32 seed{};
  if (auto r = e2ee::random_bytes(seed); !r) return std::unexpected(r.error());
  // Lies in the same folder because a hard link can't cross file systems. `mkostemp` writes the
  // chosen name over the X's in this string, which the later `link` and `unlink` rely on.
  std::string temp = (folder / ".screen-identity-XXXXXX").string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected("create screen identity: " + std::string(std::strerror(errno)));
  std::string text = e2ee::base64url(seed) + "\n";
  // The steps run in this order and stop at the first failure. The content is flushed before the
  // name is published, so the final name can't outlive a power cut with nothing behind it; a short
  // write counts as a failure.
  bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd) == 0;
  // Kept now because the `close` below may change `errno`.
  int write_errno = errno;
  ::close(fd);
  // Each branch below assigns this, so the default value is not what the caller gets.
  std::expected<e2ee::SigningKey, std::string> result;
  if (!written) {
    result = std::unexpected("write screen identity: " + std::string(std::strerror(write_errno)));
  } else if (::link(temp.c_str(), path.c_str()) == 0) {
    // The name lasts a power cut only once its folder is flushed; until then the identity is not
    // stored, and a start that lost it would show viewers another key.
    if (auto flushed = platform::sync_folder(folder); !flushed)
      result = std::unexpected("publish screen identity: " + flushed.error().text());
    else
      result = e2ee::signing_key_from_seed(seed);
  } else if (errno == EEXIST) {
    // Another publisher made it first: both use that one.
    auto existing = try_read_identity(path);
    if (!existing) {
      result = std::unexpected(existing.error());
    } else if (*existing) {
      result = **existing;
    } else {
      // The name was taken when linking but gone when read, so someone removed it in between. That
      // is reported instead of tried again.
      result = std::unexpected("screen identity " + path.string() + " is unreadable");
    }
  } else {
    result = std::unexpected("publish screen identity: " + std::string(std::strerror(errno)));
  }
  ::unlink(temp.c_str());
  // The branches above come together here, so the temporary name goes on success and on failure.
  // After a successful link the key lives on under its final name.
  return result;
}

// The seed in the environment comes first, then the named file, then the default path; empty
// variables count as unset. A malformed seed is an error and doesn't fall through to a file, which
// would give the publisher another identity without notice.
std::expected<e2ee::SigningKey, std::string> screen_identity(const EnvironmentReader& env) {
  if (auto seed_text = env("K2K_SCREEN_IDENTITY_SEED"); seed_text && !seed_text->empty()) {
    auto seed = e2ee::from_base64url(*seed_text);
    if (!seed || seed->size() != 32) return std::unexpected("K2K_SCREEN_IDENTITY_SEED is not a base64url Ed25519 seed");
    return e2ee::signing_key_from_seed(*seed);
  }
  std::filesystem::path path;
  if (auto file = env("K2K_SCREEN_IDENTITY_FILE"); file && !file->empty()) {
    path = *file;
  } else {
    auto default_path = default_screen_identity_path();
    if (!default_path) return std::unexpected(default_path.error());
    path = *default_path;
  }
  return load_screen_identity(path);
}

// --- The state -----------------------------------------------------------------------------------

struct ScreenE2EE::Peer {
  // Separate keys for the two directions. They don't change during the life of a `Peer`: new keys
  // mean a new object, so comparing pointers tells whether a viewer was keyed again while the lock
  // was not held.
  Key32 to_publisher{};
  Key32 to_viewer{};
  // Kept as text so that re-sends repeat the same accept and don't need a new handshake.
  std::string accept;
  // The token as received; `observe` compares with it to notice a grant it has already dealt with.
  std::string grant;
  // Can change while the keys stay: `update_permissions` overwrites it, so it is read under `mu_`
  // once the peer is installed.
  ScreenGrant permissions;
  // A direct viewer's certificate fingerprints (the viewer's first), bound into its transcript.
  std::optional<std::pair<std::string, std::string>> fingerprints;
  // Keyed again by the publisher within `rekey_pause`: a further drop of the publisher's own waits
  // for that pause to end (`rekey_wanted`), and a gap meanwhile is taken for the publisher's own.
  bool rekey_pausing = false;
  bool rekey_wanted = false;
  // Per channel: reliable, lossy, stream attributes.
  std::uint64_t send_seq[3] = {0, 0, 0};
  // The reliable channel takes exactly the next number; the others a window each.
  std::uint64_t next_reliable = 0;
  // Records on these channels may arrive out of order or not at all, so only a repeated or too old
  // number is refused.
  e2ee::ReplayWindow lossy, stream_attributes;
};

// Keeps timers from running into a destroyed state.
struct ScreenE2EE::Lifetime {
  // Callbacks hold it shared while they run and `stop_timers` takes it exclusively, so stopping
  // waits for those already running. The object must therefore not be destroyed from inside one of
  // its own timer callbacks: that thread would wait for itself.
  std::shared_mutex mutex;
  bool alive = true;
};

// Wraps a timer callback so that it does nothing once `alive` is false. It holds the `Lifetime` by
// shared pointer, so the mutex still exists when a late timer fires after the object is gone.
std::function<void()> ScreenE2EE::guarded(std::function<void()> fn) const {
  return [life = life_, fn = std::move(fn)] {
    std::shared_lock lock(life->mutex);
    if (life->alive) fn();
  };
}

// Refuses to build a state whose attestation is not the authority's signature over this room, this
// identity and this public key, in that order. A wrong room or a changed key file thus shows at
// start-up and not first at the viewers.
std::expected<std::unique_ptr<ScreenE2EE>, std::string> ScreenE2EE::create(const e2ee::SigningKey& identity,
                                                                           std::span<const std::uint8_t> authority,
                                                                           std::span<const std::uint8_t> attestation,
                                                                           std::string self, std::string room) {
  if (authority.size() != 32) return std::unexpected("no screen authority key");
  auto r = e2ee::to_bytes(room), s = e2ee::to_bytes(self);
  auto fields = e2ee::signed_fields(e2ee::attestation_label, {r, s, identity.public_key});
  if (!e2ee::verify(authority, fields, attestation)) {
    return std::unexpected("the screen attestation doesn't match this publisher");
  }
  auto keys = e2ee::ScreenKeys::create();
  if (!keys) return std::unexpected(keys.error());
  std::unique_ptr<ScreenE2EE> state(new ScreenE2EE());
  state->identity_ = identity;
  state->authority_.assign(authority.begin(), authority.end());
  state->attestation_.assign(attestation.begin(), attestation.end());
  state->self_ = std::move(self);
  state->room_ = std::move(room);
  state->keys_ = std::move(*keys);
  // `after` and `now_unix` are never empty from here on, and `set_hooks` keeps it so; they are
  // called without a test. The other hooks may be empty and are tested before each call.
  state->hooks_.after = system_timers();
  state->hooks_.now_unix = system_now_unix;
  state->life_ = std::make_shared<Lifetime>();
  return state;
}

ScreenE2EE::~ScreenE2EE() { stop_timers(); }

// Turns callbacks off first, which waits for the running ones, and only then collects the timers:
// a callback still at work could otherwise add one after the list was taken.
void ScreenE2EE::stop_timers() {
  if (life_) {
    std::unique_lock lock(life_->mutex);
    life_->alive = false;
  }
  std::vector<Timer> timers;
  {
    std::lock_guard lock(mu_);
    timers.swap(timers_);
  }
  // Cancelled without `mu_`, so a cancel that waits for its callback can't be held up by a
  // callback waiting for this mutex.
  for (auto& timer : timers) timer.cancel();
}

// Must be called without `mu_`, which it takes itself after the timer is made. The `done` flag is
// shared by the callback and the list entry and is set before `fn` runs, so a callback that
// schedules its successor already has its own entry removed.
void ScreenE2EE::schedule(const TimerFactory& after, std::chrono::milliseconds delay, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto cancel = after(delay, guarded([fn = std::move(fn), done] {
    done->store(true);
    fn();
  }));
  std::lock_guard lock(mu_);
  // Timers that ran are let go, so a long session does not keep them all.
  std::erase_if(timers_, [](const Timer& timer) { return timer.done->load(); });
  timers_.push_back({std::move(cancel), done});
}

void ScreenE2EE::set_hooks(Hooks hooks) {
  std::lock_guard lock(mu_);
  if (!hooks.after) hooks.after = system_timers();
  if (!hooks.now_unix) hooks.now_unix = system_now_unix;
  hooks_ = std::move(hooks);
}

// Returns a copy so that callers can invoke the hooks after the lock is gone. As it takes `mu_`,
// it can't be called by code that holds it.
ScreenE2EE::Hooks ScreenE2EE::hooks() const {
  std::lock_guard lock(mu_);
  return hooks_;
}

// Makes a complete `Peer`, accept included, without touching the stored viewers, so it runs
// unlocked and a failure leaves the present keys in force. Each call does a new key exchange, so
// keying the same viewer twice gives unrelated keys.
std::expected<std::shared_ptr<ScreenE2EE::Peer>, std::string> ScreenE2EE::handshake(
    const std::string& identity, const ScreenGrant& grant,
    const std::optional<std::pair<std::string, std::string>>& fingerprints) {
  auto viewer_key = e2ee::from_base64url(grant.epk);
  if (!viewer_key || viewer_key->size() != 32) return std::unexpected("bad viewer key");
  auto exchange = e2ee::x25519_exchange(*viewer_key);
  if (!exchange) return std::unexpected("bad viewer key");
  auto room = e2ee::to_bytes(room_), self = e2ee::to_bytes(self_), viewer = e2ee::to_bytes(identity);
  // Lists what both sides must agree on: room, both identities and both public keys, plus the two
  // fingerprints for a direct connection. The labels differ, so a signature for one kind of
  // connection doesn't fit the other.
  Bytes transcript;
  if (fingerprints) {
    auto vf = e2ee::to_bytes(fingerprints->first), pf = e2ee::to_bytes(fingerprints->second);
    transcript = e2ee::signed_fields(e2ee::direct_transcript_label,
                                     {room, self, viewer, *viewer_key, exchange->public_key, vf, pf});
  } else {
    transcript =
        e2ee::signed_fields(e2ee::room_transcript_label, {room, self, viewer, *viewer_key, exchange->public_key});
  }
  // As the salt is the transcript's hash, a viewer that saw any different field derives other keys
  // and can open nothing.
  auto salt = e2ee::sha256(transcript);
  auto info = e2ee::to_bytes(e2ee::pair_key_info);
  // 64 bytes are split in two: bytes 0 to 31 for the viewer's messages, 32 to 63 for the
  // publisher's. The viewer has to split them the same way.
  auto okm = e2ee::hkdf_sha256(exchange->shared, salt, info, 64);
  auto peer = std::make_shared<Peer>();
  std::copy(okm.begin(), okm.begin() + 32, peer->to_publisher.begin());
  std::copy(okm.begin() + 32, okm.end(), peer->to_viewer.begin());
  peer->permissions = grant;
  peer->fingerprints = fingerprints;
  auto group = e2ee::to_bytes(keys_->group_message());
  auto sealed = e2ee::seal_record(peer->to_viewer, e2ee::kind_publisher_message, 0, 0, self_, identity, {},
                                  e2ee::pad_message(group));
  if (!sealed) return std::unexpected(sealed.error());
  // The group message above was sealed as number 0 on channel 0. Starting at 1 keeps `seal_to`
  // from using that number a second time under the same key.
  peer->send_seq[0] = 1;
  // The signature ties the exchange to the long-term identity, while the attestation in the accept
  // ties that identity to the authority.
  auto signature = e2ee::sign(identity_, transcript);
  if (!signature) return std::unexpected(signature.error());
  // The ordered type keeps the fields as written, so the text begins with `type`; plain `json`
  // would sort them by name.
  nlohmann::ordered_json accept = {{"type", "e2ee_accept"},
                                   {"v", 1},
                                   {"ik", e2ee::base64url(identity_.public_key)},
                                   {"att", e2ee::base64url(attestation_)},
                                   {"epk", e2ee::base64url(exchange->public_key)},
                                   {"sig", e2ee::base64url(*signature)},
                                   {"group", e2ee::base64url(*sealed)}};
  if (fingerprints) accept["direct"] = 1;
  peer->accept = accept.dump();
  return peer;
}

// Puts a peer in place and sends its accept. Without `replacing` it takes over whatever is stored;
// with it, it acts only if that very peer is still there and otherwise returns false, having sent
// and changed nothing.
bool ScreenE2EE::install(const std::string& identity, std::shared_ptr<Peer> peer,
                         const std::shared_ptr<Peer>& replacing) {
  Hooks h;
  bool control_ended = false;
  std::int64_t exp = 0;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(identity);
    if (replacing && (it == peers_.end() || it->second != replacing)) return false;
    // New keys under the same grant (a keying again, made outside the lock): a renewal that moved
    // the expiry or took control away while they were made stands.
    if (replacing) peer->permissions = replacing->permissions;
    // Copied under the lock because a renewal can change the stored permissions as soon as the
    // peer is in the map.
    exp = peer->permissions.exp;
    // A new grant without control ends the control the viewer's earlier one gave.
    control_ended = it != peers_.end() && it->second->permissions.control && !peer->permissions.control;
    peers_[identity] = peer;
    h = hooks_;
  }
  if (control_ended && h.on_control_ended) h.on_control_ended(identity);
  if (h.send) (void)h.send(identity, peer->accept, true);
  // Timers hold the peer weakly, so keys that were replaced or forgotten are not kept in memory
  // until the last re-send is due.
  std::weak_ptr<Peer> weak = peer;
  auto still_this_peer = [this, identity, weak] {
    std::lock_guard lock(mu_);
    auto it = peers_.find(identity);
    return it != peers_.end() && it->second == weak.lock();
  };
  // The three delays all count from now, giving re-sends after 1, 3 and 7 seconds. Each first
  // checks that the viewer still has this peer; an accept for replaced keys would lead the viewer
  // back to keys no longer in use.
  for (auto delay : accept_resends) {
    schedule(h.after, delay, [this, identity, weak, still_this_peer] {
      auto p = weak.lock();
      if (!p || !still_this_peer()) return;
      auto current = hooks();
      if (current.send) (void)current.send(identity, p->accept, true);
      // Told again after each re-send: if the first accept was lost, only now can the viewer make
      // use of what follows it.
      if (current.on_ready) current.on_ready(identity);
    });
  }
  arm_key_expiry(identity, peer, exp);
  publisher_event("e2ee_viewer_keyed");
  if (h.on_ready) h.on_ready(identity);
  return true;
}

// A viewer's keys last as long as its grant: at its expiry it is forgotten and the frame key moves
// on without it, unless a renewal moved the expiry meanwhile. The timer counts on the monotonic
// clock, which stands still while the machine sleeps, so the grant's time is also looked at on the
// wall clock at least every `expiry_check`: a grant that ran out during a sleep ends soon after the
// wake-up, also for a viewer that only watches and so sends nothing that would be refused.
void ScreenE2EE::arm_key_expiry(const std::string& identity, const std::shared_ptr<Peer>& peer, std::int64_t exp) {
  std::int64_t now = hooks().now_unix();
  // The extra second carries the timer past `exp`, which itself still counts: with `exp` 1000 at
  // time 990 it waits 11 s and fires at 1001. A grant already over gets 0, and the cap keeps the
  // multiplication by 1000 below within range.
  std::int64_t left = exp < now ? 0 : std::min(exp - now, max_grant_wait_seconds) + 1;
  watch_key_expiry(identity, peer, exp, std::chrono::milliseconds(left * 1000));
}

void ScreenE2EE::watch_key_expiry(const std::string& identity, const std::weak_ptr<Peer>& peer, std::int64_t exp,
                                  std::chrono::milliseconds left) {
  // Splits the remaining time into slices of at most 30 s: 70 s become waits of 30, 30 and 10.
  const auto wait = std::min(left, expiry_check);
  schedule(hooks().after, wait, [this, identity, peer, exp, left = left - wait] {
    const std::int64_t now = hooks().now_unix();
    std::unique_lock lock(mu_);
    auto it = peers_.find(identity);
    auto p = peer.lock();
    // Ends the watch when the viewer left, was keyed again or had its expiry moved. In the last
    // two cases a watch of its own was armed, so two don't go on for one grant.
    if (!p || it == peers_.end() || it->second != p || p->permissions.exp != exp) return;
    // Continues only while both clocks leave time. If the counted time is used up or the wall
    // clock has passed `exp`, the viewer is dropped.
    if (left.count() > 0 && exp >= now) {
      // `watch_key_expiry` schedules a timer, which takes `mu_`; keeping the lock would block this
      // thread on itself.
      lock.unlock();
      return watch_key_expiry(identity, peer, exp, left);
    }
    drop_locked(identity, "grant_expired", lock);
  });
}

// Turns a participant's attributes into keys. It can be called again with unchanged attributes:
// the same token returns early and makes no new keys. The publisher's own entry and those without
// a grant are passed over.
void ScreenE2EE::observe(const std::string& identity, const std::map<std::string, std::string>& attributes) {
  auto it = attributes.find("quelby.screen_e2ee");
  if (identity.empty() || identity == self_ || it == attributes.end() || it->second.empty()) return;
  const std::string& token = it->second;
  {
    std::lock_guard lock(mu_);
    auto peer = peers_.find(identity);
    if (peer != peers_.end() && peer->second->grant == token) return;
  }
  auto grant = verify_grant(authority_, token, room_, identity, hooks().now_unix());
  bool earlier = false;
  if (grant) {
    // The room may replay a grant it relayed before: one for the same viewer key that ends before
    // the one held is older, and would undo what a renewal narrowed (its control, say).
    std::lock_guard lock(mu_);
    // With a held `exp` of 2000, a grant for the same viewer key ending at 1500 is refused. One
    // with another `epk` goes through whatever its expiry, since it comes from a viewer that made
    // a new key.
    auto peer = peers_.find(identity);
    earlier = peer != peers_.end() && peer->second->permissions.epk == grant->epk &&
              grant->exp < peer->second->permissions.exp;
  }
  if (!grant || earlier) {
    publisher_event("e2ee_grant_refused");
    return;
  }
  auto peer = handshake(identity, *grant, std::nullopt);
  if (!peer) {
    publisher_event("e2ee_handshake_failed", {{"reason", peer.error()}});
    return;
  }
  (*peer)->grant = token;
  install(identity, *peer);
}

// Doesn't verify the token itself: `grant` must be the result of checking it, as `check_grant`
// gives. Unlike `observe` it reports a failed handshake to the caller, and it binds both
// fingerprints, the viewer's first.
std::expected<void, std::string> ScreenE2EE::observe_direct(const std::string& identity, const std::string& token,
                                                            const std::string& viewer_fingerprint,
                                                            const std::string& own_fingerprint,
                                                            const ScreenGrant& grant) {
  auto peer = handshake(identity, grant, std::pair{viewer_fingerprint, own_fingerprint});
  if (!peer) return std::unexpected(peer.error());
  (*peer)->grant = token;
  install(identity, *peer);
  return {};
}

// The same test `observe` makes, without storing anything or making keys.
std::optional<ScreenGrant> ScreenE2EE::check_grant(const std::string& token, const std::string& identity) const {
  return verify_grant(authority_, token, room_, identity, hooks().now_unix());
}

// Applies a renewed grant to a viewer that keeps its keys; an unknown viewer is ignored. Hook and
// peer are picked under the lock and used after it, as both follow-ups take `mu_` or leave this
// class.
void ScreenE2EE::update_permissions(const std::string& identity, const ScreenGrant& grant) {
  std::shared_ptr<Peer> renewed;
  std::function<void(const std::string&)> control_ended;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(identity);
    if (it == peers_.end()) return;
    // Only a moved expiry needs a new watch. The old one finds that `exp` no longer matches and
    // ends.
    if (grant.exp != it->second->permissions.exp) renewed = it->second;
    if (it->second->permissions.control && !grant.control) control_ended = hooks_.on_control_ended;
    it->second->permissions = grant;
  }
  if (renewed) arm_key_expiry(identity, renewed, grant.exp);
  // From here on the viewer's messages are refused, its own releases among them: what its control
  // left pressed is let go now, not when the silence check would.
  if (control_ended) control_ended(identity);
}

// Gives a viewer new keys under its present grant. True means that it has them or gets them at the
// end of the running pause; false means that it is gone or expired, the handshake failed, or
// another keying came first.
bool ScreenE2EE::rekey(const std::string& identity, const std::string& reason) {
  std::shared_ptr<Peer> old;
  ScreenGrant permissions;
  std::optional<std::pair<std::string, std::string>> fingerprints;
  std::string token;
  // Read before the lock because `hooks()` takes the same mutex.
  const std::int64_t now = hooks().now_unix();
  {
    std::unique_lock lock(mu_);
    auto it = peers_.find(identity);
    if (it == peers_.end()) return false;
    // Past its time on the wall clock (its timer counts on the monotonic one): new keys would hand
    // the frame key to a viewer no longer entitled to it.
    if (it->second->permissions.exp < now) {
      drop_locked(identity, "grant_expired", lock);
      return false;
    }
    // A viewer that keeps sending more than the publisher takes in would otherwise have it make
    // keys and accepts without end: at most one keying a pause, the last drop's at the pause's end.
    if (it->second->rekey_pausing) {
      it->second->rekey_wanted = true;
      return true;
    }
    // What the handshake needs is copied, as it runs without the lock. `old` also lets `install`
    // see whether the viewer was replaced in the meantime.
    old = it->second;
    permissions = old->permissions;
    fingerprints = old->fingerprints;
    token = old->grant;
  }
  auto peer = handshake(identity, permissions, fingerprints);
  if (!peer) {
    publisher_event("e2ee_handshake_failed", {{"reason", peer.error()}});
    return false;
  }
  (*peer)->grant = token;
  (*peer)->rekey_pausing = true;
  // Replaced meanwhile (a rejoin, a new connection): that keying stands.
  if (!install(identity, *peer, old)) return false;
  publisher_event("e2ee_viewer_rekeyed", {{"reason", reason}});
  schedule(hooks().after, rekey_pause, [this, identity, reason, weak = std::weak_ptr<Peer>(*peer)] {
    bool again = false;
    {
      std::lock_guard lock(mu_);
      auto p = weak.lock();
      auto it = peers_.find(identity);
      if (!p || it == peers_.end() || it->second != p) return;
      p->rekey_pausing = false;
      // Reads and clears the request in one step. However many drops happened during the pause,
      // they lead to one further keying, which starts a pause of its own.
      again = std::exchange(p->rekey_wanted, false);
    }
    // The loss that asked for this keying let go of what the viewer held then; what it pressed
    // since under the keys replaced here would stay pressed, its release opening nothing more.
    if (again && rekey(identity, reason)) {
      if (auto late = hooks().on_rekeyed_late) late(identity);
    }
  });
  return true;
}

// For a viewer that left by itself: it starts the rotation like a drop, but writes no event and
// doesn't call `on_dropped`.
void ScreenE2EE::forget(const std::string& identity) {
  std::unique_lock lock(mu_);
  forget_locked(identity, lock);
}

// Takes the lock held and returns with it released, so callers must leave afterwards and not use
// `peers_` or an iterator again.
void ScreenE2EE::drop_locked(const std::string& identity, const std::string& reason, std::unique_lock<std::mutex>& lock) {
  forget_locked(identity, lock);
  auto dropped = hooks_.on_dropped;
  lock.unlock();
  publisher_event("e2ee_viewer_dropped", {{"reason", reason}});
  if (dropped) dropped(identity, reason);
}

// Removes the viewer and arranges a new frame key. Departures while a rotation is pending share
// it. The lock is given up in the middle for `schedule`, so iterators taken before the call can't
// be relied on after it.
void ScreenE2EE::forget_locked(const std::string& identity, std::unique_lock<std::mutex>& lock) {
  if (peers_.erase(identity) == 0 || rotation_pending_) return;
  // Set before the lock is released, so a second departure in that gap doesn't schedule another
  // rotation.
  rotation_pending_ = true;
  auto after = hooks_.after;
  lock.unlock();
  schedule(after, rotate_in, [this] { rotate(); });
  lock.lock();
}

// Replaces the frame key in three steps: install it under the next index, send it to the viewers
// that remain, and activate it after `activate_in`. Activating at once would produce frames that
// viewers can't decrypt until the new key reaches them.
void ScreenE2EE::rotate() {
  std::uint32_t index = 0;
  {
    std::lock_guard lock(mu_);
    // Cleared at the start, so a viewer that leaves while this rotation is under way causes
    // another one; this key may already have been sent to it.
    rotation_pending_ = false;
    index = next_index_;
    // Indexes run from 0 to 15 and then start over, so 15 is followed by 0.
    next_index_ = (next_index_ + 1) % 16;
  }
  // On failure nothing is sent or activated, and frames go on under the key in use.
  if (auto installed = keys_->install(index); !installed) {
    publisher_event("e2ee_rotate_failed", {{"reason", installed.error()}});
    return;
  }
  auto group = e2ee::to_bytes(keys_->group_message());
  auto h = hooks();
  for (const auto& viewer : keyed()) {
    if (auto record = seal_to(viewer, group, 0); record && h.send) {
      (void)h.send(viewer, std::string(record->begin(), record->end()), true);
    }
  }
  schedule(h.after, activate_in, [this, index] {
    keys_->activate(index);
    publisher_event("e2ee_key_rotated", {{"index", index}});
  });
}

// Returns a copy, so callers can seal and send without the lock. A viewer that leaves during such
// a loop gets `nullopt` from `seal_to` and is skipped.
std::vector<std::string> ScreenE2EE::keyed() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [identity, peer] : peers_) out.push_back(identity);
  return out;
}

bool ScreenE2EE::holds_keys(const std::string& identity) const {
  std::lock_guard lock(mu_);
  return peers_.contains(identity);
}

std::map<std::string, std::string> ScreenE2EE::grant_attributes(const std::string& identity) const {
  std::map<std::string, std::string> attributes = {{"quelby.cid", "e2ee"}};
  std::lock_guard lock(mu_);
  auto it = peers_.find(identity);
  // Clipboard and files are extras to control: a grant with `files` but without `control` yields
  // just `quelby.cid`, as does a viewer without keys.
  if (it == peers_.end() || !it->second->permissions.control) return attributes;
  attributes["quelby.control"] = "v1";
  if (it->second->permissions.clipboard) attributes["quelby.clipboard"] = "v1";
  if (it->second->permissions.files) attributes["quelby.files"] = "v1";
  return attributes;
}

std::optional<Bytes> ScreenE2EE::seal_to(const std::string& identity, std::span<const std::uint8_t> payload,
                                         std::uint8_t channel) {
  // `channel` indexes `send_seq`, which has three entries, so a larger one must be turned away
  // before the lookup.
  if (channel > e2ee::channel_stream_attributes) return std::nullopt;
  Key32 key{};
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(identity);
    if (it == peers_.end()) return std::nullopt;
    // Number and key are taken under one lock, so they belong to the same peer and two threads
    // never get the same number. If sealing fails, the number is spent and not given out again.
    seq = it->second->send_seq[channel]++;
    key = it->second->to_viewer;
  }
  auto record = e2ee::seal_record(key, e2ee::kind_publisher_message, channel, seq, self_, identity, {},
                                  e2ee::pad_message(payload));
  if (!record) return std::nullopt;
  return *record;
}

// Sealed once per viewer because each has its own key and numbering. Reliable messages use channel
// 0 and lossy ones channel 1, matching the way they are sent.
void ScreenE2EE::broadcast(std::span<const std::uint8_t> payload, bool reliable) {
  auto h = hooks();
  for (const auto& viewer : keyed()) {
    auto record = seal_to(viewer, payload, reliable ? 0 : 1);
    if (record && h.send) (void)h.send(viewer, std::string(record->begin(), record->end()), reliable);
  }
}

std::optional<Bytes> ScreenE2EE::open(const std::string& identity, std::span<const std::uint8_t> record) {
  return open_message(identity, record, false);
}

// Opens one viewer record and applies the rules of its channel. Decryption runs without the lock,
// so the peer is looked up again afterwards. The counters move only for a record that did open;
// one made without the key can't shift them.
std::optional<Bytes> ScreenE2EE::open_message(const std::string& identity, std::span<const std::uint8_t> record,
                                              bool stream_attributes) {
  auto header = e2ee::record_header(record);
  if (!header || header->kind != e2ee::kind_viewer_message) return std::nullopt;
  // Stream attributes open only through `open_stream` and ordinary messages only through `open`,
  // so neither can be passed off as the other.
  if (stream_attributes ? header->channel != e2ee::channel_stream_attributes
                        : header->channel > e2ee::channel_lossy) {
    return std::nullopt;
  }
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(identity);
    if (it == peers_.end()) return std::nullopt;
    peer = it->second;
  }
  auto plain = e2ee::open_record(peer->to_publisher, record, identity, self_, {});
  if (!plain) return std::nullopt;
  auto payload = e2ee::unpad_message(*plain);
  if (!payload) return std::nullopt;
  const std::int64_t now = hooks().now_unix();
  std::unique_lock lock(mu_);
  auto it = peers_.find(identity);
  // If the viewer was keyed again or dropped during the decryption, the record belongs to old keys
  // and must not count against the new peer's numbers.
  if (it == peers_.end() || it->second != peer) return std::nullopt;
  // The key expiry runs on the monotonic clock from when it was armed, which a suspended machine or
  // a wall clock that ran ahead leaves behind: a grant past its time admits nothing more.
  if (peer->permissions.exp < now) {
    drop_locked(identity, "grant_expired", lock);
    return std::nullopt;
  }
  switch (header->channel) {
    case e2ee::channel_reliable:
      // A number behind the next one is a record seen before; one ahead means the relay held
      // records back (or dropped them), and what is left of the viewer's input would not be what
      // it sent: its keys go, and what it holds is let go.
      if (header->seq < peer->next_reliable) return std::nullopt;
      // The publisher dropped more of the viewer's messages while it paused between keyings: the
      // gap is its own, and new keys follow at the pause's end.
      if (header->seq > peer->next_reliable && peer->rekey_wanted) return std::nullopt;
      // With 5 expected, 4 was ignored above, 5 is taken and makes 6 the next, and 7 ends up here
      // and costs the viewer its keys.
      if (header->seq > peer->next_reliable) {
        drop_locked(identity, "record_gap", lock);
        return std::nullopt;
      }
      ++peer->next_reliable;
      return payload;
    case e2ee::channel_lossy:
      // `accept` both tests the number and remembers it, so it is called once for a record and
      // only after the record has opened.
      if (!peer->lossy.accept(header->seq)) return std::nullopt;
      return payload;
    default:
      if (!peer->stream_attributes.accept(header->seq)) return std::nullopt;
      return payload;
  }
}

// --- Sealed streams ------------------------------------------------------------------------------

namespace {

// The most plain data one sealed chunk may carry, applied when sealing and as the bound on
// incoming records.
constexpr size_t stream_chunk = 65536;
// Counted once per chunk in `sealed_size`. `seal_chunk` also puts four bytes of length before each
// record, so a change to that framing or to the record format must be matched here.
constexpr size_t chunk_overhead = 46;

// Binds chunks to one stream through its id, path and the number of its attribute record; a chunk
// moved to another stream fails to open. A missing id or path counts as an empty one, and both
// ends must treat it alike.
Bytes stream_context(const std::map<std::string, std::string>& attributes, std::uint64_t attributes_seq) {
  auto id = attributes.count("id") ? attributes.at("id") : std::string();
  auto path = attributes.count("path") ? attributes.at("path") : std::string();
  return e2ee::stream_context(id, path, attributes_seq);
}

}  // namespace

// Seals the attributes as one record and prepares a function that seals the content chunk by
// chunk. The attribute record comes first because its number is part of the context of each chunk.
std::optional<ScreenE2EE::OutgoingStream> ScreenE2EE::seal_stream(const std::string& identity,
                                                                  const std::map<std::string, std::string>& attributes,
                                                                  std::uint64_t size) {
  json encoded(attributes);
  auto record = seal_to(identity, e2ee::to_bytes(encoded.dump()), e2ee::channel_stream_attributes);
  if (!record) return std::nullopt;
  const std::uint64_t attributes_seq = e2ee::record_header(*record)->seq;
  Key32 key{};
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(identity);
    if (it == peers_.end()) return std::nullopt;
    key = it->second->to_viewer;
  }
  OutgoingStream out;
  out.attributes = {{"sealed", e2ee::base64url(*record)}};
  // The division rounds up: 65,536 bytes are one chunk and give 65,582, while 65,537 need two and
  // give 65,629. The figure holds if the caller fills each chunk but the last.
  out.sealed_size = size + chunk_overhead * ((size + stream_chunk - 1) / stream_chunk);
  // Shared, so copies of the function continue one count and don't reuse a number under the same
  // key. It is a plain integer: chunks must be sealed one after another, in the order they are
  // sent.
  auto seq = std::make_shared<std::uint64_t>(0);
  // The key is copied in, so a stream already begun goes on under it even if the viewer is keyed
  // again meanwhile.
  out.seal_chunk = [key, seq, self = self_, identity, context = stream_context(attributes, attributes_seq)](
                       std::span<const std::uint8_t> chunk) -> std::expected<Bytes, std::string> {
    if (chunk.size() > stream_chunk) return std::unexpected("stream chunk too large");
    auto sealed = e2ee::seal_record(key, e2ee::kind_publisher_chunk, 0, (*seq)++, self, identity, context, chunk);
    if (!sealed) return std::unexpected(sealed.error());
    Bytes framed(4);
    // The record's length goes in front, highest byte first: 300 becomes 0, 0, 1, 44. `Reader`
    // decodes the same layout for streams coming in.
    std::uint32_t n = static_cast<std::uint32_t>(sealed->size());
    framed[0] = static_cast<std::uint8_t>(n >> 24);
    framed[1] = static_cast<std::uint8_t>(n >> 16);
    framed[2] = static_cast<std::uint8_t>(n >> 8);
    framed[3] = static_cast<std::uint8_t>(n);
    framed.insert(framed.end(), sealed->begin(), sealed->end());
    return framed;
  };
  return out;
}

// The counterpart of `seal_stream`. The attributes are opened and checked here, while the content
// is pulled from `source` only as the returned `read` is called, so a damaged chunk shows up there
// and not as a `nullopt`.
std::optional<ScreenE2EE::IncomingStream> ScreenE2EE::open_stream(const std::string& identity,
                                                                  const std::map<std::string, std::string>& attributes,
                                                                  StreamSource source) {
  auto sealed_text = attributes.find("sealed");
  if (sealed_text == attributes.end()) return std::nullopt;
  auto record = e2ee::from_base64url(sealed_text->second);
  if (!record) return std::nullopt;
  // This also uses up the attribute record's number, so the same sealed attributes can't open a
  // second stream.
  auto plain = open_message(identity, *record, true);
  if (!plain || plain->size() > max_attribute_json) return std::nullopt;
  json decoded = json::parse(plain->begin(), plain->end(), nullptr, false);
  if (!decoded.is_object()) return std::nullopt;
  std::map<std::string, std::string> real;
  for (auto it = decoded.begin(); it != decoded.end(); ++it) {
    // One value that isn't a string refuses the stream; dropping it would leave the attributes
    // different from what the viewer sealed.
    if (!it->is_string()) return std::nullopt;
    real[it.key()] = it->get<std::string>();
  }
  Key32 key{};
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(identity);
    if (it == peers_.end()) return std::nullopt;
    key = it->second->to_publisher;
  }
  // Turns a sequence of framed records into plain bytes. `pending` holds the last opened record
  // and `offset` how much of it was handed out; the next record is fetched when the two meet.
  struct Reader {
    StreamSource source;
    Key32 key;
    std::string sender, recipient;
    Bytes context;
    std::uint64_t seq = 0;
    Bytes pending;
    size_t offset = 0;
    std::optional<std::string> error;
    bool ended = false;

    // Reads exactly n bytes; 0 when the stream ended before the first byte.
    std::expected<size_t, std::string> fill(std::uint8_t* out, size_t n) {
      // The source may deliver less than asked, so it is called until `n` bytes are there or it
      // ends. An end part-way returns the smaller count, which the caller must compare with `n`.
      size_t have = 0;
      while (have < n) {
        auto got = source(std::span(out + have, n - have));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        have += *got;
      }
      return have;
    }
    std::expected<size_t, std::string> read(std::span<std::uint8_t> buffer) {
      // An error is final: later reads repeat it, so nothing after a bad record is ever handed
      // out.
      if (error) return std::unexpected(*error);
      // A loop and not a single test: a record may open to no data at all, and returning 0 for it
      // would look like the end of the stream.
      while (offset == pending.size()) {
        if (ended) return 0;
        std::uint8_t length[4];
        auto got = fill(length, 4);
        if (!got) return fail(got.error());
        // An end is accepted only between records. One to three bytes of a length, or a record cut
        // short, is an error.
        if (*got == 0) {
          ended = true;
          return 0;
        }
        if (*got < 4) return fail("truncated sealed record");
        std::uint32_t n = (std::uint32_t{length[0]} << 24) | (length[1] << 16) | (length[2] << 8) | length[3];
        // Checked before the buffer is allocated; the four length bytes alone could ask for almost
        // 4 GiB.
        if (n < e2ee::record_min_size || n > stream_chunk + e2ee::record_min_size) return fail("bad sealed record length");
        Bytes record(n);
        got = fill(record.data(), n);
        if (!got) return fail(got.error());
        if (*got < n) return fail("truncated sealed record");
        auto header = e2ee::record_header(record);
        // Chunks must carry 0, 1, 2 and so on without a gap, so one left out, repeated or swapped
        // stops the stream here.
        if (!header || header->kind != e2ee::kind_viewer_chunk || header->seq != seq) {
          return fail("sealed record out of order");
        }
        auto plain = e2ee::open_record(key, record, sender, recipient, context);
        if (!plain) return fail("sealed record failed to open");
        ++seq;
        pending = std::move(*plain);
        offset = 0;
      }
      // Hands out at most what is left of one record: with 100 bytes pending and a buffer of 64,
      // two calls give 64 and 36. Callers must expect short reads.
      size_t take = std::min(buffer.size(), pending.size() - offset);
      std::copy(pending.begin() + static_cast<std::ptrdiff_t>(offset),
                pending.begin() + static_cast<std::ptrdiff_t>(offset + take), buffer.begin());
      offset += take;
      return take;
    }
    std::expected<size_t, std::string> fail(std::string text) {
      error = std::move(text);
      return std::unexpected(*error);
    }
  };
  // Shared so that the returned function can be copied, with the copies reading on from one
  // position.
  auto reader = std::make_shared<Reader>();
  reader->source = std::move(source);
  reader->key = key;
  reader->sender = identity;
  reader->recipient = self_;
  // Built from the opened attributes and not from the outer ones, which anyone relaying the stream
  // could have changed.
  reader->context = stream_context(real, e2ee::record_header(*record)->seq);
  IncomingStream in;
  in.attributes = std::move(real);
  in.read = [reader](std::span<std::uint8_t> buffer) { return reader->read(buffer); };
  return in;
}

// --- Start-up ------------------------------------------------------------------------------------

std::expected<std::pair<std::string, std::string>, std::string> publish_token_identity(const std::string& token) {
  auto first = token.find('.');
  auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  // A JWT has exactly three parts, so a missing second dot and a third one are both refused.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    return std::unexpected("publish token is not a JWT");
  }
  // Only the middle part is read and the signature is not looked at. The names found here are
  // later held against the attestation in `ScreenE2EE::create`.
  auto claims_bytes = e2ee::from_base64url(std::string_view(token).substr(first + 1, second - first - 1));
  if (!claims_bytes) return std::unexpected("publish token is not a JWT");
  json claims = json::parse(claims_bytes->begin(), claims_bytes->end(), nullptr, false);
  std::string sub, room;
  // Fields that are missing or of another type leave the strings empty, so one check at the end
  // covers these cases.
  if (claims.is_object()) {
    if (auto it = claims.find("sub"); it != claims.end() && it->is_string()) sub = *it;
    if (auto video = claims.find("video"); video != claims.end() && video->is_object()) {
      if (auto r = video->find("room"); r != video->end() && r->is_string()) room = *r;
    }
  }
  if (sub.empty() || room.empty()) return std::unexpected("publish token names no identity or room");
  return std::pair{sub, room};
}

// Decodes the token, authority key and attestation before asking for the identity, because that
// last step may create a key file; settings that can't be decoded leave nothing on disk.
std::expected<std::unique_ptr<ScreenE2EE>, std::string> start_screen_e2ee(const std::string& publish_token,
                                                                         const std::string& authority_text,
                                                                         const std::string& attestation_text,
                                                                         const EnvironmentReader& env) {
  auto claims = publish_token_identity(publish_token);
  if (!claims) return std::unexpected(claims.error());
  auto authority = e2ee::from_base64url(authority_text);
  if (!authority) return std::unexpected("screen authority key is not base64url");
  auto attestation = e2ee::from_base64url(attestation_text);
  if (!attestation) return std::unexpected("screen attestation is not base64url");
  auto identity = screen_identity(env);
  if (!identity) return std::unexpected(identity.error());
  return ScreenE2EE::create(*identity, *authority, *attestation, claims->first, claims->second);
}

}  // namespace quelby::publisher
