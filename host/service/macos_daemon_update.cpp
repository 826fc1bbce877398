/*
 * Runs one update attempt for an installed launch-agent daemon, with one attempt at a time in the
 * process. The helpers are delivered and the provenance written first, then the bundled revision
 * is compared with the installed one and installed when they differ. A daemon that is not managed
 * ends the attempt there with a success text. For a managed one, a failed delivery gets a second
 * try, and the running daemon is then asked until it reports the provenance just written. A marker
 * file in the data folder spans the install, so that an interrupted one is repeated by the next
 * attempt.
 */
#include "host/service/macos_daemon_update.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>
#include <system_error>

#include "host/common/host_provenance.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/files.hpp"
#include "platform/fixed_mode_folders.hpp"

namespace quelby::service {
namespace fs = std::filesystem;
using foundation::NativeError;

namespace {

using namespace std::chrono_literals;

constexpr std::size_t revision_file_cap = 4096;
constexpr std::size_t plist_cap = 1 << 20;
// The first check comes at once and each later one after 250 ms, so a daemon that never matches
// costs 39 pauses, 9.75 seconds, plus the requests themselves.
constexpr int provenance_checks = 40;

// The update lock: the start-up sync and the interface's retry never update at the same time.
std::mutex& update_lock() {
  // Built on first use and shared by every caller. It is not recursive, so no tool may call the
  // update again from the same thread.
  static std::mutex lock;
  return lock;
}

std::string shown(const fs::path& path) { return foundation::utf8_lossy(path.native()); }

// Trimming makes " rev-new \n" and "rev-new" equal. A blank file gives an empty string, not an
// error, so callers that need a revision must check for that.
std::expected<std::string, std::string> read_revision(const fs::path& folder) {
  auto text = platform::read_file_capped(folder / ".bundle-revision", revision_file_cap);
  if (!text) return std::unexpected(text.error().text());
  return std::string(foundation::trim_unicode_white_space(*text));
}

// A release whose interpreter could not be looked at is an error, never "not installed".
std::expected<bool, NativeError> has_python(const fs::path& release) {
  const fs::path python = release / ".venv" / "bin" / "python";
  const auto present = platform::path_present(python);
  if (!present) return std::unexpected(NativeError::plain("look at " + shown(python) + ": " + present.error().text()));
  return *present;
}

// How the synchronisation of the release ended; a managed daemon goes on to the provenance check.
struct Synced {
  std::string text;
  // False makes the caller return the text as its success at once, with no second delivery and no
  // provenance check.
  bool managed = false;
};

std::expected<Synced, NativeError> sync_daemon_release(const MacDaemonUpdateTools& tools) {
  auto home = tools.home();
  if (!home) return std::unexpected(NativeError::plain("no $HOME"));
  auto source = tools.source_root();
  if (!source) return Synced{"no bundled daemon source", false};
  const fs::path data = *home / ".k2k";
  std::string plist;
  if (auto path = tools.plist_path()) {
    if (auto text = platform::read_file_capped(*path, plist_cap)) plist = std::move(*text);
  }
  if (!common::is_inside_daemon_dirs(plist, data)) return Synced{"developer daemon left unchanged", false};

  fs::path installed;
  const auto in_current = has_python(data / "daemon-current");
  if (!in_current) return std::unexpected(in_current.error());
  // A release in daemon-current wins. The true result is then only copied here, so the older
  // folder is not looked at and a fault there cannot fail the update.
  const auto in_older = *in_current ? in_current : has_python(data / "daemon");
  if (!in_older) return std::unexpected(in_older.error());
  if (*in_current) {
    installed = data / "daemon-current";
  } else if (*in_older) {
    installed = data / "daemon";
  } else {
    return Synced{"managed daemon not installed yet", false};
  }
  auto revision = read_revision(*source);
  if (!revision) return std::unexpected(NativeError::plain("read bundled daemon revision: " + revision.error()));
  // Without this check an empty bundled revision would equal a blank installed one and pass as
  // current.
  if (revision->empty()) return std::unexpected(NativeError::plain("bundled daemon revision is empty"));

  // A marker left by a failed install means the last install did not finish: install again even
  // when the revisions match, and when the marker cannot even be looked at.
  const fs::path marker = data / "daemon-update.pending";
  std::error_code ec;
  auto current = read_revision(installed);
  // An installed revision that cannot be read counts as different. The existence test must run
  // before the error code is read: a marker that links to itself gives "not there" with an error
  // set, and that leads to an install.
  if (current && *current == *revision && !fs::exists(marker, ec) && !ec) {
    return Synced{"daemon already current (" + *revision + ")", true};
  }
  ec = platform::create_folders_with_mode(data, 0700);
  if (ec) return std::unexpected(NativeError::plain("mkdir " + shown(data) + ": " + platform::os_error_from_errno(ec.value()).text()));
  // The marker must be in place before the install changes anything. When the install fails, the
  // return below leaves it behind. Only its presence is tested later, not the revision in it.
  if (auto written = platform::write_file_atomic(marker, *revision + "\n"); !written) {
    return std::unexpected(NativeError::plain("write daemon update marker: " + written.error().text()));
  }
  auto done = tools.install(*source, *revision);
  if (!done) return std::unexpected(done.error());
  if (auto removed = platform::remove_own_file(marker); !removed) {
    return std::unexpected(NativeError::plain("clear daemon update marker: " + removed.error().text()));
  }
  return Synced{"daemon updated to " + *revision + ": " + *done, true};
}

std::expected<std::string, std::string> deliver(const MacDaemonUpdateTools& tools) {
  // An exception becomes an ordinary failure text here, so the caller's second try covers it too.
  try {
    return tools.deliver_helpers();
  } catch (const std::exception& e) {
    return std::unexpected("host sidecar delivery task failed: " + std::string(e.what()));
  }
}

std::string app_and_commit(const records::HostRuntimeManifest& m) {
  return m.host_app_version + " (" + m.host_app_commit + ")";
}

// Waits until the running daemon reports the provenance just written; the last reason otherwise.
std::optional<std::string> provenance_gap(const MacDaemonUpdateTools& tools, const records::HostRuntimeManifest& ours) {
  // Every check that does not match replaces this text, so the caller learns the state seen last,
  // not the first one.
  std::string reason = "host service did not expose runtime provenance";
  for (int attempt = 0; attempt < provenance_checks; ++attempt) {
    if (attempt > 0) tools.sleep(250ms);
    auto info = tools.host_info();
    if (!info) {
      reason = info.error();
      continue;
    }
    // With exceptions turned off, malformed JSON gives a discarded value. That is no object, so it
    // ends as "did not report" below.
    auto value = nlohmann::json::parse(*info, nullptr, false);
    std::optional<records::HostRuntimeManifest> theirs;
    if (value.is_object() && value.contains("runtime_manifest")) {
      if (auto read = records::host_runtime_manifest_from_value(value["runtime_manifest"])) theirs = std::move(*read);
    }
    if (!theirs) {
      reason = "host service is healthy but did not report current app provenance";
      continue;
    }
    if (records::same_runtime_manifest(*theirs, ours)) return std::nullopt;
    reason = "host service reports app " + app_and_commit(*theirs) + " while this app is " + app_and_commit(ours);
  }
  return reason;
}

}  // namespace

std::expected<std::string, std::string> update_host_service_macos(const MacDaemonUpdateTools& tools,
                                                                  bool final_attempt) {
  // Held to the end, through the install and the provenance pauses, so a second caller waits for
  // the whole attempt.
  std::lock_guard hold(update_lock());
  auto plist = tools.plist_path();
  if (!plist) return std::unexpected(plist.error());
  // Only a definition that is surely absent means "not installed": a look that failed says nothing
  // of it, and an update skipped then would leave an installed service on its old release unsaid.
  const auto installed = platform::path_present(*plist);
  if (!installed) return std::unexpected("look at host service definition " + shown(*plist) + ": " + installed.error().text());
  if (!*installed) return std::string("host service not installed yet; nothing to update");
  // Read before the attempt can clear the record, as the answer is needed after that to decide on
  // the recovery signal.
  const bool had_failure = tools.failure_recorded();

  std::string source_revision = "unknown";
  if (auto source = tools.source_root()) {
    if (auto text = read_revision(*source); text && !text->empty()) source_revision = *text;
  }
  // The caller gets the text that the recorder returns, not the raw failure. Failures before this
  // point are returned without being recorded.
  auto fail = [&](const NativeError& failure) -> std::expected<std::string, std::string> {
    return std::unexpected(tools.record_failure(source_revision, final_attempt, failure));
  };

  // A failed delivery is not acted on yet, because a daemon that is not managed must still end
  // with its own success text.
  auto delivered = deliver(tools);
  auto manifest = tools.write_provenance();

  auto synced = sync_daemon_release(tools);
  if (!synced) return fail(synced.error());
  if (!synced->managed) return synced->text;

  if (!delivered) {
    tools.error_line("[sidecar-sync] trying delivery again after: " + delivered.error());
    delivered = deliver(tools);
    // Written again so that the result checked below belongs to the latest delivery.
    manifest = tools.write_provenance();
  }
  if (!delivered) {
    tools.record_error("host_app.sidecar.sync_failed");
    return fail(NativeError::coded("native.daemon_update.sidecars_failed",
                                   "a Host helper program could not be updated: {error}",
                                   {{"error", NativeError::plain(delivered.error())}}));
  }
  if (!manifest) {
    tools.record_error("host_app.runtime_manifest.invalid");
    return fail(NativeError::plain(manifest.error()));
  }
  if (!*manifest) return synced->text;

  if (auto gap = provenance_gap(tools, **manifest)) {
    return fail(NativeError::coded("native.daemon_update.provenance_not_converged",
                                   "Host provenance did not converge: {error}", {{"error", NativeError::plain(*gap)}}));
  }
  // Here a value means failure: it is the reason why the record stayed.
  if (auto kept = tools.clear_failure()) {
    return fail(NativeError::coded("native.daemon_update.marker_not_cleared",
                                   "host service updated, but its previous failure marker could not be cleared: {error}",
                                   {{"error", NativeError::plain(*kept)}}));
  }
  if (had_failure) tools.emit_recovered();
  return synced->text;
}

}  // namespace quelby::service
