/*
 * Both classes lock their mutex only to touch their own state, so callbacks run unlocked and may
 * call back in.
 */
#include "publisher/room_loss.hpp"

namespace quelby::publisher {

bool FallbackGate::run(const std::function<bool()>& action) {
  {
    std::lock_guard lock(mu_);
    // A concurrent or nested call returns false at once instead of waiting.
    if (in_flight_ || done_) return false;
    in_flight_ = true;
  }
  bool succeeded = action();
  std::lock_guard lock(mu_);
  in_flight_ = false;
  done_ = succeeded;
  return succeeded;
}

void RoomLoss::lost(const std::string& reason, const std::function<void()>& stop_source) {
  {
    std::lock_guard lock(mu_);
    if (!reason_) reason_ = reason;
  }
  // The reason is stored first, so a loop ended by this stop finds it in outcome().
  if (stop_source) stop_source();
}

std::expected<void, std::string> RoomLoss::outcome(const std::expected<void, std::string>& ran) const {
  {
    std::lock_guard lock(mu_);
    if (reason_) return std::unexpected("room disconnected: " + *reason_);
  }
  if (!ran) return std::unexpected("publish loop ended: " + ran.error());
  return {};
}

}  // namespace quelby::publisher
