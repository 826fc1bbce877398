// The desktop's own update of the per-user host daemon on macOS: deliver the helpers, install the
// bundled daemon release when it differs from the installed one, and wait until the running daemon
// reports this application's provenance. The Windows program never takes this road (its installer
// updates the service), so every outside effect comes in through the tools and tests drive it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/foundation/native_error.hpp"
#include "host/records/provenance.hpp"

namespace quelby::service {

struct MacDaemonUpdateTools {
  // The host daemon's launch-agent file, or why its path cannot be formed.
  std::function<std::expected<std::filesystem::path, std::string>()> plist_path;
  std::function<std::optional<std::filesystem::path>()> home;
  // The agent package's source folder delivered with the application.
  std::function<std::optional<std::filesystem::path>()> source_root;
  // Whether a daemon-update failure is on record before this attempt.
  std::function<bool()> failure_recorded;
  // A text answer, or the failure text; may throw when the task itself ends abnormally.
  std::function<std::expected<std::string, std::string>()> deliver_helpers;
  // The provenance written (none when the application carries none), or the failure text.
  std::function<std::expected<std::optional<records::HostRuntimeManifest>, std::string>()> write_provenance;
  // Installs the release from the source folder with the health check skipped; the install text.
  std::function<std::expected<std::string, foundation::NativeError>(const std::filesystem::path& source,
                                                                    std::string_view revision)>
      install;
  // The host daemon's host facts (GET /info) as JSON text, or the request's failure text.
  std::function<std::expected<std::string, std::string>()> host_info;
  std::function<void(std::string_view code)> record_error;
  // Keeps the failure for the interface and gives its text (the owner's language).
  std::function<std::string(std::string_view revision, bool final_attempt, const foundation::NativeError& failure)>
      record_failure;
  // Removes the failure record; the failure text when it stays.
  std::function<std::optional<std::string>()> clear_failure;
  std::function<void()> emit_recovered;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(std::string_view line)> error_line;
};

// The success text or the failure text of one update attempt.
std::expected<std::string, std::string> update_host_service_macos(const MacDaemonUpdateTools& tools,
                                                                  bool final_attempt);

}  // namespace quelby::service
