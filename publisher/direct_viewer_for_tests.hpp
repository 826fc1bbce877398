// A direct viewer in test code on its own webrtcbin: it offers a receive-only H.264 track and the
// two screen channels with its candidates inside the offer, and keeps what it receives.
#pragma once

#include <chrono>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "publisher/direct_hub.hpp"
#include "publisher/room_webrtc.hpp"
#include "testing/eventually.hpp"
#include "publisher/test_viewer_for_tests.hpp"
#include "publisher/test_support_for_tests.hpp"

namespace quelby::publisher::testing {

// The shared wait: whether a condition came true within a generous bound.
using quelby::testing::eventually;

// The viewer side: offers a receive-only video track and the two channels, keeps every message
// and every access unit it receives.
class DirectViewer {
 public:
  explicit DirectViewer(std::vector<std::string> extra_channels = {}) {
    WebRtcPeerOptions options;
    options.loopback_only = true;
    options.signalling_step_limit = quelby::publisher::testing::wide_step_limit();
    WebRtcPeerCallbacks callbacks;
    callbacks.on_data = [this](const std::string& label, std::span<const std::uint8_t> message) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(label, Bytes(message.begin(), message.end()));
    };
    callbacks.on_video_access_unit = [this](const std::string&, std::span<const std::uint8_t> unit, std::uint32_t) {
      std::lock_guard lock(mu_);
      units_.emplace_back(unit.begin(), unit.end());
    };
    auto created = WebRtcPeer::create(options, std::move(callbacks));
    if (!created) throw std::runtime_error(created.error());
    pc_ = std::move(*created);
    if (auto added = pc_->add_h264_receiver(102); !added) throw std::runtime_error(added.error());
    (void)pc_->create_data_channel(direct_channel_label, true);
    (void)pc_->create_data_channel(direct_lossy_label, false);
    for (const auto& label : extra_channels) (void)pc_->create_data_channel(label, true);
    if (!pc_->create_offer()) throw std::runtime_error("no offer");
    // The offer is taken once the peer has gathered its loopback candidates, which it does at
    // once on an idle machine and late on a loaded one: an offer taken at a short limit would lack
    // them and the connection would never come up.
    auto offer = pc_->local_description(quelby::testing::eventually_limit);
    if (!offer) throw std::runtime_error(offer.error());
    offer_ = *offer;
  }
  ~DirectViewer() {
    pc_->close();
    // The connection's threads have stopped, through GStreamer's own locks; what they last kept
    // is taken over under this lock, which the sanitizer sees.
    std::lock_guard lock(mu_);
  }

  const std::string& offer() const { return offer_; }
  std::string fingerprint() const { return sdp_fingerprint(offer_); }
  WebRtcPeer& pc() { return *pc_; }

  std::vector<std::pair<std::string, Bytes>> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The bodies of the messages of one frame type.
  std::vector<Bytes> frames_of(std::uint8_t type) {
    std::vector<Bytes> out;
    for (const auto& [label, message] : messages()) {
      if (!message.empty() && message[0] == type) out.emplace_back(message.begin() + 1, message.end());
    }
    return out;
  }
  std::vector<Bytes> units() {
    std::lock_guard lock(mu_);
    return units_;
  }
  bool send(std::uint8_t type, std::span<const std::uint8_t> body, const std::string& label = direct_channel_label) {
    Bytes message{type};
    message.insert(message.end(), body.begin(), body.end());
    return pc_->send_data(label, message).has_value();
  }

 private:
  std::unique_ptr<WebRtcPeer> pc_;
  std::string offer_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Bytes>> messages_;
  std::vector<Bytes> units_;
};

// Decrypts a frame the RTP packetiser delivered: it drops the zero bytes that end a unit (key
// index 0 ends a frame), which the viewer puts back.
inline std::optional<Bytes> decrypt_received_frame(Viewer& viewer, Bytes unit) {
  if (auto plain = viewer.decrypt_frame(unit)) return plain;
  if (unit.empty() || unit.back() == 0) return std::nullopt;
  unit.push_back(0);
  return viewer.decrypt_frame(unit);
}

}  // namespace quelby::publisher::testing
