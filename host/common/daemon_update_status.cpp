/*
 * Stores, reads back and reports what is known of a failed daemon update, and writes or removes
 * the note that announces a restart. Recording a failure writes the file first and only then emits
 * the event, because a failed write changes both the text and whether a retry is announced.
 * Reading turns the same file back into a record, or into a substitute that describes why it was
 * of no use. The retry flag is shared with the synchronisation loop: recording may clear it, and
 * its value then decides whether the main window is shown.
 */
#include "host/common/daemon_update_status.hpp"
#include "host/common/own_paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "host/common/launch_agent.hpp"
#include "host/foundation/shown_detail.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/accounts.hpp"
#include "platform/bounded_log.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"

namespace quelby::common {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view restart_intent_file = "restart-intent.json";
constexpr std::string_view failure_file = "daemon-update-failure.json";
constexpr std::size_t failure_read_cap = 1 << 20;
// Counted in characters, not bytes, so text outside ASCII keeps the same length of excerpt.
constexpr std::size_t startup_log_tail_chars = 1600;

// A clock set before 1970 gives zero instead of a negative number, which also keeps
// now_whole_seconds valid: casting a negative double such as -5.0 to an unsigned type is
// undefined.
double now_unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  double seconds = std::chrono::duration<double>(since).count();
  return seconds < 0 ? 0 : seconds;
}

std::uint64_t now_whole_seconds() { return static_cast<std::uint64_t>(now_unix_seconds()); }

// For messages and records only: bytes that are not UTF-8 are replaced, so the text may no longer
// open the file.
std::string display(const fs::path& path) { return foundation::utf8_lossy(path.native()); }

// A substitute for a record that could not be used. The fields not set here keep their defaults,
// so it carries no detail code for a later translation; its text is already localized.
records::DaemonUpdateFailure status_error_record(foundation::NativeError message) {
  records::DaemonUpdateFailure record;
  record.revision = "unknown";
  record.detail = foundation::localize_message(std::move(message));
  return record;
}

std::expected<void, std::string> keep_failure(const records::DaemonUpdateFailure& record) {
  auto path = daemon_update_failure_path();
  if (!path) return std::unexpected(path.error());
  // The folder may not exist yet on a new account. Errors go back as text, not to the log, so that
  // the caller can add them to what the owner sees.
  std::error_code ec = common::create_folders_with_mode(path->parent_path(), 0755);
  if (ec) return std::unexpected("create update status directory: " + platform::os_error_from_errno(ec.value()).text());
  // The record writer ends the file with its line feed.
  std::string json = records::daemon_update_failure_to_json(record);
  // The atomic write keeps a reader in another process from meeting half a record.
  if (auto written = platform::write_file_atomic(*path, json); !written) {
    return std::unexpected("write update failure: " + written.error().text());
  }
  return {};
}

}  // namespace

std::atomic<bool>& daemon_update_retrying() {
  // Starts false, so a failure recorded before the loop has set it counts as having no retry left.
  static std::atomic<bool> retrying{false};
  return retrying;
}

std::optional<fs::path> restart_intent_path() {
  auto data = user_data_dir();
  if (!data) return std::nullopt;
  return *data / restart_intent_file;
}

std::string restart_intent_json(double unix_seconds) {
  // Ordered as written: "at" first.
  nlohmann::ordered_json intent;
  // Kept as a double, so a whole number still shows its fraction: 0 is written as 0.0.
  intent["at"] = unix_seconds;
  intent["reason"] = "host_app_install";
  return intent.dump();
}

void write_restart_intent() {
  auto path = restart_intent_path();
  if (!path) return;
  // Best effort: the folder is not created here, a failure is logged, and the caller is not told
  // of it.
  if (auto written = platform::write_file_atomic(*path, restart_intent_json(now_unix_seconds())); !written) {
    std::cerr << "daemon restart intent: " << platform::outside_text(written.error().text()) << "\n";
  }
}

void clear_restart_intent() {
  // A removal that fails is said, as a failed write is.
  // The intent lies under the home the environment names: only a file or link of its own goes.
  auto path = restart_intent_path();
  if (!path) return;
  // A file that is already gone counts as removed, so clearing twice is fine.
  auto removed = platform::remove_own_file(*path);
  if (removed) return;
  std::cerr << "daemon restart intent: remove " << platform::outside_text(path->string()) << ": "
            << platform::outside_text(removed.error().text()) << "\n";
}

std::expected<fs::path, std::string> daemon_update_failure_path() {
  auto data = user_data_dir();
  // An error here, where restart_intent_path answers none, because record_daemon_update_failure
  // shows the reason to the owner.
  if (!data) return std::unexpected("no $HOME");
  return *data / failure_file;
}

std::optional<records::DaemonUpdateFailure> read_daemon_update_failure() {
  auto path = daemon_update_failure_path();
  if (!path) return std::nullopt;
  auto text = platform::read_file_capped(*path, failure_read_cap, platform::Links::follow, platform::Owners::account_or_root(platform::current_account_uid()));
  if (!text) {
    std::uint32_t code = text.error().code;
    // Only these two codes mean that nothing is recorded. Any other read error, such as a folder
    // standing at the path, becomes a record, so an unreadable file is not mistaken for "no
    // failure".
    if (code == platform::win_error::file_not_found || code == platform::win_error::path_not_found) {
      return std::nullopt;
    }
    return status_error_record(foundation::NativeError::coded(
        "native.daemon_update.status_unreadable", "the Host service update status could not be read from {path}: {error}",
        {{"path", foundation::NativeError::plain(display(*path))},
         {"error", foundation::NativeError::plain(text.error().text())}}));
  }
  auto record = records::parse_daemon_update_failure(*text);
  if (!record) {
    return status_error_record(foundation::NativeError::coded(
        "native.daemon_update.status_invalid", "the Host service update status at {path} is invalid; retry the update",
        {{"path", foundation::NativeError::plain(display(*path))}}));
  }
  // The stored text is not passed on as it stands: shown_detail works out what to show from the
  // code, its parameters and that text.
  record->detail = foundation::shown_detail(record->detail_code, record->detail_params, record->detail);
  return std::move(*record);
}

std::string record_daemon_update_failure(AppHandle& app, std::string_view revision, bool final_attempt,
                                         const foundation::NativeError& failure) {
  // Without a home folder the path is empty and the report still goes ahead; only the log path
  // suffers.
  fs::path home = unicode_home_dir().value_or(fs::path());
  std::string log_path = display(daemon_log_paths(home) / daemon_launchd_error_log);
  auto record = records::DaemonUpdateFailure::from_message(std::string(revision), failure, now_whole_seconds(),
                                                          std::move(log_path));
  std::string shown = foundation::localize_in_language(failure, foundation::native_catalog(),
                                                       foundation::current_ui_language());
  auto& retrying = daemon_update_retrying();
  // A failure that could not be stored ends the retrying, even with attempts left, so the owner
  // hears of it now.
  if (auto kept = keep_failure(record); !kept) {
    retrying.store(false);
    shown.append("; the failure also could not be persisted: ").append(kept.error());
  }
  if (final_attempt) retrying.store(false);
  // Read once, after both places that may clear it, so the event and the window agree even if
  // another thread changes the flag meanwhile.
  bool will_retry = retrying.load();

  records::DaemonUpdateFailedEvent event{record, will_retry};
  // The file is already written at this point, so this changes what the interface receives and not
  // what is stored.
  event.failure.detail = foundation::localized_text(failure);
  (void)app.emit("daemon-update://failed", records::daemon_update_failed_event_to_json(event));
  if (!will_retry) app.show_main_window();
  return shown;
}

// A value means failure and none means success, so callers must not read the optional as a result.
std::optional<std::string> remove_file_reporting(const fs::path& path) {
  auto removed = platform::remove_own_file(path);
  if (removed) return std::nullopt;
  return "remove " + display(path) + ": " + removed.error().text();
}

std::string describe_startup_log(const fs::path& log_path, std::string_view log_text) {
  // Redacted whole as every log tail that can reach a report is, also when it fits: the error it
  // goes into is printed and logged before any report redacts it.
  const std::string cut = foundation::cut_redacted(foundation::redact_before_cut(log_text), startup_log_tail_chars, true);
  // Trimmed after the cut, so blank space at the log's end counts towards the limit. The view
  // points into `cut`, which has to outlive it.
  std::string_view tail = foundation::trim_unicode_white_space(cut);
  if (tail.empty()) return {};
  return "startup log " + display(log_path) + ":\n" + std::string(tail);
}

}  // namespace quelby::common
