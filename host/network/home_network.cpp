/*
 * Reports the home network protection from the presence of its files below the drive root. A
 * status starts with every flag false, and only `installed` and `detail` are changed here, so `ok`
 * and `lan_access` stay false even when files are found.
 */
#include "host/network/home_network.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "host/foundation/messages.hpp"
#include "platform/machine_root.hpp"

namespace quelby::network {

namespace {

// The protection's places are absolute paths of the drive the program runs from.
std::filesystem::path drive_root() { return platform::machine_root().value_or(std::filesystem::path("/")); }

std::filesystem::path plist_path() {
  return drive_root() / "Library" / "LaunchDaemons" / (std::string(home_network_label) + ".plist");
}

std::filesystem::path protection_dir() { return drive_root() / "Library" / "Application Support" / "Quelby" / "GuestNetwork"; }

}  // namespace

// The launch-daemon file decides between off and installed. The error-code calls do not throw for
// a file system error: an unreadable place reads as not installed.
LocalNetworkStatus home_network_status() {
  LocalNetworkStatus status;
  std::error_code ec;
  status.installed = std::filesystem::is_regular_file(plist_path(), ec);
  if (!status.installed) {
    status.detail = foundation::native_text(
        "native.home_network.off", "Home network protection is off, so Agents on this Mac can reach your home network.");
    return status;
  }
  status.detail = foundation::native_text("native.home_network.not_reported", "Home network protection has not reported yet.");
  // Only whether the status file is there counts; its contents are never trusted here.
  const auto status_file = std::filesystem::status(protection_dir() / "status.json", ec);
  // A failed lookup keeps the "not reported" text; a file that is there gives "invalid status".
  if (!ec && std::filesystem::exists(status_file)) {
    status.detail = foundation::native_text("native.home_network.invalid_status",
                                            "Home network protection reported an invalid status.");
  }
  return status;
}

// Keys keep the order written here. A missing `applied_at` becomes null, and bytes that are not
// UTF-8 are replaced, where the default handling would throw.
std::string local_network_status_to_json(const LocalNetworkStatus& status) {
  nlohmann::ordered_json value;
  value["supported"] = status.supported;
  value["installed"] = status.installed;
  value["ok"] = status.ok;
  value["lanAccess"] = status.lan_access;
  value["outdated"] = status.outdated;
  value["appliedAt"] = status.applied_at ? nlohmann::ordered_json(*status.applied_at) : nlohmann::ordered_json();
  value["detail"] = status.detail;
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::filesystem::path> home_network_paths() { return {plist_path(), protection_dir()}; }

}  // namespace quelby::network
