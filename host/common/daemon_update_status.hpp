// Two small per-user files about updates of the host daemon, in ".k2k" of the owner's home folder:
// "daemon-update-failure.json", the last failed update, which the host status keeps showing and
// the daemon synchronisation loop retries on; and "restart-intent.json", a note that the host
// itself is restarting the daemon to install a new release. Also the process-wide flag that says
// whether the synchronisation loop will try again, and the startup-log excerpt of install
// failures.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/common/app_handle.hpp"
#include "host/foundation/native_error.hpp"
#include "host/records/daemon_update.hpp"

namespace quelby::common {

// True from the start of each attempt of the daemon synchronisation loop until it stops, unless
// a failure that could not be kept (or the final one) cleared it.
std::atomic<bool>& daemon_update_retrying();

std::optional<std::filesystem::path> restart_intent_path();
void write_restart_intent();
void clear_restart_intent();
// The restart intent's JSON: {"at":<seconds with fraction>,"reason":"host_app_install"}.
std::string restart_intent_json(double unix_seconds);

std::expected<std::filesystem::path, std::string> daemon_update_failure_path();
// The recorded failure with its detail in the interface language; a file that cannot be read or
// parsed becomes a record that says so. None when nothing is recorded.
std::optional<records::DaemonUpdateFailure> read_daemon_update_failure();
// Records the failure, tells the interface ("daemon-update://failed") and, once no attempt
// remains, shows the main window. Returns the failure in the interface language, followed by why
// it could not be kept when it could not.
std::string record_daemon_update_failure(AppHandle& app, std::string_view revision, bool final_attempt,
                                         const foundation::NativeError& failure);

// Removes the file; none when it is gone afterwards (also when it never existed).
std::optional<std::string> remove_file_reporting(const std::filesystem::path& path);
// "startup log <path>:\n<last 1600 characters, trimmed>", or empty for a blank log; the text is
// redacted whole first (foundation::redact_before_cut), whether it is cut or not.
std::string describe_startup_log(const std::filesystem::path& log_path, std::string_view log_text);

}  // namespace quelby::common
