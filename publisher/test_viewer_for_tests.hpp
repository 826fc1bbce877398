// A viewer of an encrypted screen in test code: it checks the publisher's accept against the
// room authority, derives the pair keys, opens the key group and decrypts frames as the room
// client's frame decryptor does; with it the authority that signs attestations and grants, and
// timers driven by hand.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "publisher/e2ee_crypto.hpp"
#include "publisher/frame_encryptor.hpp"
#include "publisher/screen_e2ee.hpp"

namespace quelby::publisher::testing {

using e2ee::Bytes;
using e2ee::Key32;
using json = nlohmann::json;

inline Bytes test_bytes(std::string_view text) { return e2ee::to_bytes(text); }

struct Authority {
  e2ee::SigningKey key = *e2ee::signing_key_from_seed(Bytes(32, 0x42));
  std::string public_text() const { return e2ee::base64url(key.public_key); }
  Bytes attest(const std::string& room, const std::string& self, const Key32& ik) const {
    auto r = test_bytes(room), s = test_bytes(self);
    auto sig = *e2ee::sign(key, e2ee::signed_fields(e2ee::attestation_label, {r, s, ik}));
    return Bytes(sig.begin(), sig.end());
  }
  std::string grant(const json& grant) const {
    auto payload = e2ee::base64url(test_bytes(grant.dump()));
    auto sig = *e2ee::sign(key, test_bytes(std::string(e2ee::grant_label) + payload));
    return payload + "." + e2ee::base64url(sig);
  }
};

// Timers the test runs by hand: `advance` runs every timer due by then, in order, on the test's
// thread, while the code under test may set and cancel timers from its own threads.
struct ManualTimers {
  struct Entry {
    std::int64_t due;
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  std::mutex mutex;
  std::int64_t now_ms = 0;
  std::vector<Entry> entries;
  ScreenE2EE::TimerFactory factory() {
    return [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      auto cancelled = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lock(mutex);
      entries.push_back({now_ms + delay.count(), std::move(fn), cancelled});
      return std::function<void()>([cancelled] { *cancelled = true; });
    };
  }
  void advance(std::int64_t ms) {
    std::int64_t until = 0;
    {
      std::lock_guard lock(mutex);
      until = now_ms + ms;
    }
    for (;;) {
      Entry next;
      {
        std::lock_guard lock(mutex);
        auto it = std::min_element(entries.begin(), entries.end(),
                                   [](const Entry& a, const Entry& b) { return a.due < b.due; });
        if (it == entries.end() || it->due > until) break;
        next = *it;
        entries.erase(it);
        now_ms = next.due;
      }
      if (!*next.cancelled) next.fn();
    }
    std::lock_guard lock(mutex);
    now_ms = until;
  }
};

struct Viewer {
  std::string identity;
  Key32 secret{};
  Key32 epk{};
  Key32 to_publisher{}, to_viewer{};
  std::map<std::uint32_t, Key32> raw_keys;
  std::uint32_t current = 0;
  // Next sequence number per channel (reliable, lossy, stream attributes), from 0 for each keying.
  std::uint64_t seq[3] = {0, 0, 0};

  explicit Viewer(std::string id, std::uint8_t fill) : identity(std::move(id)) {
    secret.fill(fill);
    epk = *e2ee::x25519_public(secret);
  }
  // Checks the accept as a viewer would and takes its keys.
  // A direct viewer's transcript also binds both certificate fingerprints (the viewer's first).
  bool take_accept(const std::string& accept_text, const std::string& room, const std::string& publisher,
                   const Key32& authority,
                   const std::optional<std::pair<std::string, std::string>>& fingerprints = std::nullopt) {
    auto accept = json::parse(accept_text, nullptr, false);
    if (!accept.is_object() || accept.value("type", "") != "e2ee_accept") return false;
    auto ik = *e2ee::from_base64url(accept["ik"].get<std::string>());
    auto att = *e2ee::from_base64url(accept["att"].get<std::string>());
    auto pub_epk = *e2ee::from_base64url(accept["epk"].get<std::string>());
    auto sig = *e2ee::from_base64url(accept["sig"].get<std::string>());
    auto r = test_bytes(room), p = test_bytes(publisher), v = test_bytes(identity);
    if (!e2ee::verify(authority, e2ee::signed_fields(e2ee::attestation_label, {r, p, ik}), att)) return false;
    auto transcript = e2ee::signed_fields(e2ee::room_transcript_label, {r, p, v, epk, pub_epk});
    if (fingerprints) {
      auto vf = test_bytes(fingerprints->first), pf = test_bytes(fingerprints->second);
      transcript = e2ee::signed_fields(e2ee::direct_transcript_label, {r, p, v, epk, pub_epk, vf, pf});
    }
    if (!e2ee::verify(ik, transcript, sig)) return false;
    auto shared = *e2ee::x25519_shared(secret, pub_epk);
    auto okm = e2ee::hkdf_sha256(shared, e2ee::sha256(transcript), test_bytes(e2ee::pair_key_info), 64);
    std::copy(okm.begin(), okm.begin() + 32, to_publisher.begin());
    std::copy(okm.begin() + 32, okm.end(), to_viewer.begin());
    std::fill(std::begin(seq), std::end(seq), 0);
    auto group = *e2ee::from_base64url(accept["group"].get<std::string>());
    return take_group(group, publisher);
  }
  std::optional<Bytes> open(const Bytes& record, const std::string& publisher) {
    auto plain = e2ee::open_record(to_viewer, record, publisher, identity, {});
    if (!plain) return std::nullopt;
    return e2ee::unpad_message(*plain);
  }
  bool take_group(const Bytes& record, const std::string& publisher) {
    auto payload = open(record, publisher);
    if (!payload) return false;
    auto group = json::parse(*payload);
    current = group["current"];
    for (const auto& entry : group["keys"]) {
      auto key = *e2ee::from_base64url(entry["key"].get<std::string>());
      std::copy(key.begin(), key.end(), raw_keys[entry["index"]].begin());
    }
    return true;
  }
  // The next record of a channel, numbered as a viewer numbers them.
  Bytes seal(std::string_view message, const std::string& publisher, std::uint8_t channel = e2ee::channel_reliable) {
    return *e2ee::seal_record(to_publisher, e2ee::kind_viewer_message, channel, seq[channel]++, identity, publisher,
                              {}, e2ee::pad_message(test_bytes(message)));
  }
  // The sealed attributes of a byte stream to the publisher, numbered apart from the messages.
  Bytes seal_attributes(std::string_view attributes, const std::string& publisher) {
    return seal(attributes, publisher, e2ee::channel_stream_attributes);
  }
  // Decrypts one encrypted access unit as the room client's frame decryptor does.
  std::optional<Bytes> decrypt_frame(const Bytes& frame) {
    auto prefix = clear_prefix_length(frame);
    if (!prefix) return std::nullopt;
    Bytes body;
    int zeros = 0;
    for (size_t i = *prefix; i < frame.size(); ++i) {
      if (zeros >= 2 && frame[i] == 3) {
        zeros = 0;
        continue;
      }
      body.push_back(frame[i]);
      zeros = frame[i] == 0 ? zeros + 1 : 0;
    }
    if (body.size() < 16 + 14 || body[body.size() - 2] != 12) return std::nullopt;
    std::uint32_t index = body.back();
    auto known = raw_keys.find(index);
    if (known == raw_keys.end()) return std::nullopt;
    auto media = e2ee::derive_media_key(known->second);
    std::span<const std::uint8_t> iv(body.data() + body.size() - 14, 12);
    std::span<const std::uint8_t> sealed(body.data(), body.size() - 14);
    auto plain = e2ee::gcm_open(media, iv, sealed, std::span(frame.data(), *prefix));
    if (!plain) return std::nullopt;
    Bytes out(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(*prefix));
    out.insert(out.end(), plain->begin(), plain->end());
    return out;
  }
};


}  // namespace quelby::publisher::testing
