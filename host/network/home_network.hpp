// Home network protection keeps agents away from the owner's local network. This system has no
// such component, so its status says the protection is off unless its files are found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::network {

inline constexpr std::string_view home_network_label = "com.tarnholt.k2k.guest-network";

struct LocalNetworkStatus {
  bool supported = false;
  bool installed = false;
  bool ok = false;
  bool lan_access = false;
  bool outdated = false;
  std::optional<std::string> applied_at;
  std::string detail;
  bool operator==(const LocalNetworkStatus&) const = default;
};

LocalNetworkStatus home_network_status();
std::string local_network_status_to_json(const LocalNetworkStatus& status);
// The protection's launch-daemon file, then its folder.
std::vector<std::filesystem::path> home_network_paths();

}  // namespace quelby::network
