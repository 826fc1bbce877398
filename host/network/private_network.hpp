// What this computer's private overlay network looks like from its files, and whether the
// coordinator confirms that the overlay is really up (a confirmation is remembered for a minute).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/records/answers.hpp"

namespace quelby::network {

// Reads files only; never fails and never waits on anything else.
records::PrivateNetworkStatus private_network_runtime_status();

// A remembered confirmation stands for this long (whole seconds of age).
inline constexpr std::chrono::seconds overlay_confirmation_reuse{59};
// The coordinator's overlay report must be closer to now than this.
inline constexpr double overlay_report_max_skew_s = 600.0;

// What the confirmation asks of the outside world; every member has a working default.
struct OverlayDeps {
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // GET /fleet/hosts/{host_id} with the session.
  std::function<std::expected<nlohmann::json, std::string>(std::string_view base, std::string_view token,
                                                           std::string_view host_id)>
      fetch_host_detail;
  static OverlayDeps with_defaults(OverlayDeps given = {});
};

bool overlay_confirmed_by_coordinator(std::string_view base, std::string_view host_id,
                                      const records::PrivateNetworkStatus& status,
                                      const std::optional<std::string>& token, const OverlayDeps& deps = {});

// Forgets the remembered confirmation (tests only).
void reset_overlay_confirmation_for_testing();

}  // namespace quelby::network
