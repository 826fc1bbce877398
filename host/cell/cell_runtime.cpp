/*
 * Installs, verifies, activates and prunes the Cell runtime releases on this host, and answers the
 * status line about them. A catalog entry leads to a download, which is extracted into a staging
 * folder, checked file by file against its manifest and renamed to its release name. The pointer
 * files "current" and "previous" are then rewritten, unless a supervisor configuration exists and
 * the release stays staged. The target state, passed by reference, records what runs, what ran
 * before and the highest floor seen; callers store it after changing it. Staging, replacing and
 * pruning belong under the runtimes lock, which the install command takes first.
 */
#include "host/cell/cell_runtime.hpp"
#include "platform/bounded_log.hpp"
#include "platform/pause.hpp"
#include "host/foundation/app_log.hpp"
#include "host/foundation/shown_detail.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host/cell/runtime_archive.hpp"
#include "host/clients/daemon.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "host/packs/pack_http.hpp"
#include "host/packs/pack_install.hpp"
#include "host/packs/runtime_pack.hpp"
#include "host/records/cell_private_paths.hpp"
#include "host/records/cell_record_rules.hpp"
#include "platform/accounts.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::cell {

namespace fs = std::filesystem;
using records::CellPackageManifest;
using records::CellReleaseIdentity;
using records::CellRuntimeManifest;
using records::InstalledRuntime;
using records::TargetState;

namespace {

// What this process sweeps beside its staged downloads and installs: this account's own only; an
// entry another account made there is left, and not judged.
constexpr auto kOwnSwept = platform::OwnTemporaries::removed;
constexpr auto kThisAccountsOnly = platform::TemporaryOwners::this_account;

// The only code_signing value accepted, and it goes with an empty team_id. Both
// package_manifest_matches and verify_runtime_tree insist on the pair.
constexpr std::string_view kCodeSigning = "minisign";
// 1 MiB bounds the pointers, the status report, the runtime record and the supervisor's
// configuration. The manifest lists each file of a release with its digest and gets its own bound
// of 64 MiB.
constexpr std::size_t kSmallFileCap = 1u << 20;
constexpr std::size_t kManifestCap = 64u << 20;
// A manifest must name all seven. Further names in it do no harm, since manifest_qualifies only
// looks for these.
constexpr std::array<std::string_view, 7> kRequiredConformance = {
    "single_tenant_data_home", "cell_local_identity", "generation_fencing", "encrypted_backup_v1",
    "relay_http_v1",           "relay_websocket_v1",  "software_release_fetch_v1"};

// The key matters beyond translation: is_release_rejection decides by it whether a release is to
// blame. A failure that should count against the release needs a coded error, one of the host's
// own making a plain one.
NativeError coded(std::string key, std::string_view english,
                  std::vector<std::pair<std::string, NativeError>> params = {}) {
  return NativeError::coded(std::move(key), english, std::move(params));
}
NativeError plain(std::string text) { return NativeError::plain(std::move(text)); }
// A failed file step in the system's own words ("There is not enough space on the disk.").
std::string os_text(const std::error_code& ec) { return platform::os_error_from_errno(ec.value()).text(); }

std::uint64_t now_secs() { return records::cell_time_seconds(platform::default_clock()); }

// Stops at UINT64_MAX instead of wrapping, so a huge archive size asks for more room than there is
// and not for very little. With b = 10, an a of UINT64_MAX - 9 is above UINT64_MAX - 10 and yields
// UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Follows links, but asks for a file owned by this account or root and no larger than cap. Each
// failure is handed to the log and becomes nullopt, so a caller cannot tell an absent file from a
// refused one. Where that difference matters, unreadable_supervisor_config is asked.
std::optional<std::string> read_small(const fs::path& path, std::size_t cap = kSmallFileCap) {
  auto bytes = platform::read_file_capped(path, cap, platform::Links::follow, platform::Owners::account_or_root(platform::current_account_uid()));
  if (!bytes) {
    foundation::log_refused_read(bytes.error(), path);
    return std::nullopt;
  }
  return std::move(*bytes);
}

// The pointer files need this: write_runtime_pointer ends them with a newline, which
// is_valid_release_name would refuse.
std::string trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The shape of a SHA-256 in hexadecimal, in either letter case; 63 or 65 characters fail. The cast
// matters because isxdigit is undefined for a negative char.
bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A real folder (not a link) at the path.
bool is_plain_folder(const fs::path& path) {
  // symlink_status does not follow the last component, so a link to a folder answers false. So
  // does a path that is absent or cannot be looked at.
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(status);
}

// Holds an empty function until a test sets one; while it is empty, ensure_free_space asks the
// file system. Being a static, it is shared by the whole process.
FreeSpaceProbe& free_space_probe() {
  static FreeSpaceProbe probe;
  return probe;
}

// An absent report, a refused one and one that does not parse all come back as none.
std::optional<records::CellRuntimeStatus> read_status_report(const fs::path& cells_root) {
  auto text = read_small(records::cell_runtime_status_path(cells_root));
  if (!text) return std::nullopt;
  auto status = records::read_cell_runtime_status(*text);
  if (!status) return std::nullopt;
  return std::move(*status);
}

}  // namespace

// The download origin and the public key that packs are verified with are fixed at build time, so
// neither depends on a file on the host or on the channel's answer.
CellRuntimeSettings default_cell_runtime_settings() {
  CellRuntimeSettings settings;
  settings.download_origin = std::string(build::coordinator_url);
  settings.pack_public_key = std::string(build::runtime_pack_pubkey);
  for (auto wait : packs::download_retry_waits) settings.download_retry_waits.push_back(wait);
  return settings;
}

// ---- root, lock and resolution -------------------------------------------------------------------

std::expected<fs::path, NativeError> cells_root() {
  auto home = platform::user_home_dir();
  // A home path that is not valid UTF-8 is refused with the same error as a missing one.
  if (!home || !foundation::is_valid_utf8(home->native())) return std::unexpected(coded("native.cell_runtime.no_home", "no $HOME"));
  return *home / ".k2k" / "cells";
}

fs::path runtimes_dir(const fs::path& cells_root) { return cells_root / "runtimes"; }

// The name becomes a folder below runtimes, so separators and ".." must not get through.
// "cell-2026.07.22" passes, while "cell-a/b" fails on the slash and "cell-a..b" on the two dots.
// Names are 5 to 128 characters long.
bool is_valid_release_name(std::string_view name) {
  if (name.size() < 5 || name.size() > 128 || !name.starts_with("cell-") || name.find("..") != std::string_view::npos)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// Tries once and does not wait. A held lock, an empty optional when another holder has it, and an
// error are three different answers; run_cell_runtime_install tries again only on the second. The
// folder is created first because the lock file lives inside it.
std::expected<std::optional<platform::FileLock>, NativeError> try_runtime_lock(const fs::path& cells_root) {
  const fs::path runtimes = runtimes_dir(cells_root);
  if (std::error_code ec = create_runtime_folders(runtimes))
    return std::unexpected(plain("create Cell runtime root: " + os_text(ec)));
  auto lock = platform::FileLock::try_acquire(runtimes / ".runtimes.lock", platform::LockKind::exclusive);
  if (lock) return std::optional<platform::FileLock>(std::move(*lock));
  // Only this code means that someone else holds the lock. Treating other errors the same way
  // would have the caller wait out its whole lock_wait for nothing.
  if (lock.error().code == platform::win_error::lock_violation) return std::optional<platform::FileLock>();
  return std::unexpected(plain("lock Cell runtimes: " + lock.error().text()));
}

// Reads "current" as a pointer file: the text "cell-2026.07.22" gives the folder of that name.
// When there is no readable file or no valid name in it, the path of "current" itself is returned,
// which still serves where that is a folder or a link to one. The result is not checked for
// existence.
fs::path current_runtime_dir(const fs::path& runtimes) {
  if (auto text = read_small(runtimes / "current")) {
    std::string name = trim(*text);
    if (is_valid_release_name(name)) return runtimes / name;
  }
  return runtimes / "current";
}

// The recorded current release is preferred, as long as the manifest on disk still has its
// coordinator revision. Otherwise the identity is rebuilt from the folder that the pointer leads
// to, with the digests taken from the status report.
std::optional<InstalledRuntime> installed_runtime_from_disk(const fs::path& cells_root) {
  const fs::path runtimes = runtimes_dir(cells_root);
  TargetState state = records::load_target_state(cells_root);
  if (state.current && is_valid_release_name(state.current->release)) {
    auto manifest = read_runtime_manifest(runtimes / state.current->release);
    if (manifest && manifest->coordinator_revision == state.current->coordinator_revision) return state.current;
  }
  std::error_code ec;
  // canonical fails for a path that does not exist, so a pointer to a removed release ends as
  // nothing installed.
  fs::path folder = fs::canonical(current_runtime_dir(runtimes), ec);
  if (ec) return std::nullopt;
  auto manifest = read_runtime_manifest(folder);
  if (!manifest || manifest->role != "cell" || !is_valid_release_name(manifest->release)) return std::nullopt;
  auto status = read_status_report(cells_root);
  // A report about another release would lend this one foreign digests. Without it those fields
  // keep their defaults.
  if (status && status->release != manifest->release) status.reset();
  InstalledRuntime runtime;
  runtime.release = manifest->release;
  runtime.coordinator_revision = manifest->coordinator_revision;
  runtime.coordinator_schema_version = manifest->coordinator_schema_version;
  // A number that the manifest leaves out is recorded as 0, here and in the three fields below.
  runtime.sequence = manifest->sequence.value_or(0);
  runtime.release_level = manifest->release_level.value_or(0);
  runtime.min_release_level = manifest->min_release_level.value_or(0);
  runtime.pack_contract = manifest->pack_contract.value_or(0);
  if (status) {
    runtime.archive_sha256 = status->archive_sha256;
    runtime.manifest_sha256 = status->manifest_sha256;
    runtime.python_sha256 = status->python_sha256;
    runtime.code_signing = status->code_signing;
    runtime.team_id = status->team_id;
  }
  runtime.platform = std::string(records::kCellRuntimePlatform);
  return runtime;
}

std::optional<CellReleaseIdentity> current_cell_runtime() {
  auto root = cells_root();
  if (!root) return std::nullopt;
  auto installed = installed_runtime_from_disk(*root);
  if (!installed) return std::nullopt;
  return installed->identity();
}

// The supervisor's configuration decides before the pointer does. front() is runtimeRelease when
// that name is valid and otherwise the fallback, because referenced_releases adds them in that
// order.
std::expected<fs::path, NativeError> active_cell_runtime_dir() {
  auto root = cells_root();
  if (!root) return std::unexpected(root.error());
  auto referenced = referenced_releases(*root);
  if (!referenced.empty()) {
    fs::path folder = runtimes_dir(*root) / referenced.front();
    // A failed look at the release the supervisor runs is no release gone: another one taken in
    // its place would be one the supervisor does not run.
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    const auto there = platform::presence_from_look(fs::exists(status), ec);
    if (!there)
      return std::unexpected(plain("look at the Vizavuru Dizo runtime: " + platform::failure_naming(there.error(), folder)));
    // The pointer's release may stand in only once the look has succeeded and shown that the
    // referenced folder is not there.
    if (fs::is_directory(status)) return folder;
  }
  return current_runtime_dir(runtimes_dir(*root));
}

namespace {

// The supervisor's configuration when it is there but cannot be read (another account's, one others
// may write): the file and the cause. The releases it names are then unknown, so none is taken for
// unreferenced: a release it runs is neither replaced nor pruned for a configuration read as empty.
std::optional<std::string> unreadable_supervisor_config(const fs::path& cells_root) {
  const fs::path path = cells_root / "supervisor.json";
  // An absent file comes back as an empty value and not as an error, and then counts as a
  // configuration that names no release.
  auto bytes = foundation::read_own_file_if_there(path, kSmallFileCap, platform::Links::follow);
  if (!bytes) return platform::failure_naming(bytes.error(), path);
  // One that reads but is no configuration (torn, another build's) names no release either. It is
  // the supervisor's, not this program's: it stays as it is and the refusal names it.
  if (*bytes) {
    // Parsed without exceptions: broken text gives a discarded value, which is reported like a
    // value that is no object.
    auto value = nlohmann::json::parse(**bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object())
      return "the configuration does not read as one, so the releases it names are not known: " + path.string();
  }
  return std::nullopt;
}

}  // namespace

// Gives the configured release first and the fallback second, leaving out names that are not
// valid. An empty list can also mean that the configuration was not readable, so code that removes
// or replaces a release asks unreadable_supervisor_config first.
std::vector<std::string> referenced_releases(const fs::path& cells_root) {
  std::vector<std::string> names;
  auto text = read_small(cells_root / "supervisor.json");
  if (!text) return names;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return names;
  for (const char* key : {"runtimeRelease", "fallbackRuntimeRelease"}) {
    auto member = value.find(key);
    if (member != value.end() && member->is_string() && is_valid_release_name(member->get_ref<const std::string&>()))
      names.push_back(member->get<std::string>());
  }
  return names;
}

// A supervisor that is ready but runs on its previous runtime does not serve the configuration,
// which asked for another release. Comparing the generation keeps a status left from an earlier
// generation of the same Cell from counting.
bool supervisor_serves_config(const std::optional<records::CellSupervisorStatus>& status,
                              const records::CellSupervisorConfig& config) {
  return status && status->ready && !status->using_previous_runtime && status->cell_id == config.cell_id &&
         status->generation == config.generation && status->runtime_release == config.runtime_release;
}

// ---- changes -------------------------------------------------------------------------------------

std::expected<void, NativeError> write_runtime_pointer(const fs::path& runtimes, std::string_view pointer,
                                                       std::string_view release) {
  // Checked before writing, because current_runtime_dir ignores an invalid name and would fall
  // back to the bare path.
  if (!is_valid_release_name(release)) return std::unexpected(plain("invalid Vizavuru Dizo release name"));
  return records::write_private_file(runtimes / pointer, std::string(release) + "\n");
}

namespace {

// Gives a verified staging folder its release name. A folder already there gives way only when the
// supervisor's configuration was read and does not name that release; otherwise the staging folder
// is removed and the old one stays as it was.
std::expected<void, NativeError> place_release(const fs::path& cells_root, const fs::path& staging,
                                               const fs::path& target, const std::string& release) {
  std::error_code ec;
  // symlink_status counts a dangling link under the name as existing too, so it is cleared like a
  // folder instead of getting in the way of the rename.
  auto existing = fs::symlink_status(target, ec);
  if (!ec && fs::exists(existing)) {
    if (auto unreadable = unreadable_supervisor_config(cells_root)) {
      (void)common::remove_temporary_path(staging);
      return std::unexpected(plain("Vizavuru Dizo runtime " + release +
                                   " may be in use and is not replaced: the supervisor's configuration was not read: " +
                                   *unreadable));
    }
    auto referenced = referenced_releases(cells_root);
    if (std::find(referenced.begin(), referenced.end(), release) != referenced.end()) {
      (void)common::remove_temporary_path(staging);
      return std::unexpected(plain("Vizavuru Dizo runtime " + release + " is in use and cannot be replaced"));
    }
    // Renamed aside first: a release half removed never stands under its name.
    if (auto failed = common::remove_kept_path(target)) return std::unexpected(plain(*failed));
  }
  // The staging folder is a sibling of the target, so this is a rename within one folder, and the
  // release appears under its name whole or not at all.
  fs::rename(staging, target, ec);
  if (ec) {
    (void)common::remove_temporary_path(staging);
    return std::unexpected(plain("place Cell runtime: " + os_text(ec)));
  }
  return {};
}

// The ".install-" prefix is what the sweeps of abandoned installs look for, and because it is not
// "cell-", prune_cell_runtimes passes the folder over. The nanoseconds keep two installs of one
// process apart.
std::string staging_name() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which is written as 0 so that the name gets no
  // extra minus sign.
  return ".install-" + platform::temporary_writer_tag() + "-" + std::to_string(nanos < 0 ? 0 : nanos);
}

}  // namespace

// Turns a downloaded archive into a release folder. Verification runs on the staging folder,
// before place_release, so a tree that fails it does not get a release name or displace the folder
// already there.
std::expected<InstalledRuntime, NativeError> install_release_tree(const fs::path& cells_root, const fs::path& archive,
                                                                  const CellPackageManifest& package,
                                                                  const CellReleaseIdentity& identity, bool accepted) {
  if (!is_valid_release_name(identity.release)) return std::unexpected(plain("invalid Vizavuru Dizo release name"));
  const fs::path runtimes = runtimes_dir(cells_root);
  if (std::error_code ec = create_runtime_folders(runtimes))
    return std::unexpected(plain("create Cell runtime root: " + os_text(ec)));
  // A first pass without a destination, made before the staging folder exists, so an archive
  // refused here leaves nothing to clean up.
  if (auto checked = extract_archive_safely(archive, std::nullopt); !checked) return std::unexpected(checked.error());

  // The staging folder becomes the release folder: its mode must not depend on the umask either.
  const fs::path staging = runtimes / staging_name();
  if (std::error_code ec = create_runtime_folder(staging)) {
    return std::unexpected(plain("create Cell staging: " + (ec == std::errc::file_exists
                                                                ? std::string("the folder already exists")
                                                                : os_text(ec))));
  }
  // From here on, each early return removes the staging folder through this guard.
  common::TemporaryPathGuard guard(staging);
  if (auto extracted = extract_archive_safely(archive, staging); !extracted) return std::unexpected(extracted.error());
  auto manifest = verify_runtime_tree(staging, package, identity, accepted);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto placed = place_release(cells_root, staging, runtimes / identity.release, identity.release); !placed)
    return std::unexpected(placed.error());
  // The folder has been renamed to its release name by now, so there is nothing left for the guard
  // to remove.
  guard.release();
  return installed_runtime_from(*manifest, package, identity);
}

// Looks whether the wanted release is already on disk and spares a download. The package metadata
// is put together again from the manifest, fresh digests and the recorded archive digest, and then
// goes through the same verify_runtime_tree as a new install. A gap or a mismatch gives none, and
// the caller downloads.
std::optional<InstalledRuntime> reuse_installed_release(const fs::path& cells_root, const CellReleaseIdentity& identity,
                                                        bool accepted, const TargetState& state) {
  if (!is_valid_release_name(identity.release)) return std::nullopt;
  const fs::path folder = runtimes_dir(cells_root) / identity.release;
  auto manifest = read_runtime_manifest(folder);
  if (!manifest || manifest->release != identity.release ||
      manifest->coordinator_revision != identity.coordinator_revision)
    return std::nullopt;
  // The archive's digest cannot be worked out from the extracted tree. It comes from the runtime
  // record, or from a status report about this same release; with neither, the copy is not reused.
  std::optional<std::string> archive_sha256;
  if (auto recorded = records::find_recorded_runtime(state, identity)) {
    archive_sha256 = recorded->archive_sha256;
  } else if (auto status = read_status_report(cells_root); status && status->release == identity.release) {
    archive_sha256 = status->archive_sha256;
  }
  if (!archive_sha256) return std::nullopt;
  auto interpreter = python_executable(manifest->python_version);
  if (!interpreter) return std::nullopt;
  auto manifest_sha = sha256_file(folder / kRuntimeManifestName);
  auto python_sha = sha256_file(folder / *interpreter);
  if (!manifest_sha || !python_sha) return std::nullopt;

  // The archive path stays unset because verify_runtime_tree does not look at it, and team_id
  // stays empty because that function requires it to be.
  CellPackageManifest package;
  package.release = identity.release;
  package.coordinator_revision = identity.coordinator_revision;
  package.coordinator_schema_version = identity.coordinator_schema_version;
  package.sequence = manifest->sequence;
  package.pack_contract = manifest->pack_contract;
  package.release_level = manifest->release_level;
  package.min_release_level = manifest->min_release_level;
  package.archive_sha256 = *archive_sha256;
  package.manifest_sha256 = *manifest_sha;
  package.python_sha256 = *python_sha;
  package.code_signing = std::string(kCodeSigning);
  package.platform = std::string(records::kCellRuntimePlatform);
  auto verified = verify_runtime_tree(folder, package, identity, accepted);
  if (!verified) return std::nullopt;
  return installed_runtime_from(*verified, package, identity);
}

// Moves the pointers first and changes the state only after both writes have succeeded, so after a
// failed write the state still describes the earlier release. The caller has to store the state
// itself.
std::expected<void, NativeError> activate_cell_runtime(const fs::path& cells_root, const InstalledRuntime& release,
                                                       TargetState& state) {
  const fs::path runtimes = runtimes_dir(cells_root);
  if (!is_valid_release_name(release.release) || !is_plain_folder(runtimes / release.release))
    return std::unexpected(plain("the Vizavuru Dizo runtime to activate is not installed"));
  // Without a recorded current release, the one found on disk counts as the predecessor.
  std::optional<InstalledRuntime> previous = state.current ? state.current : installed_runtime_from_disk(cells_root);
  // Activating the running release again does not make it its own predecessor. With current A and
  // previous P, activating A keeps P, while activating B makes A the previous one.
  const bool replaces = previous && previous->release != release.release;
  // "previous" is written before "current": stopped between the two, the host still points at the
  // release that ran. A predecessor whose folder is gone gets no pointer, although the state
  // records it below.
  if (replaces && is_plain_folder(runtimes / previous->release)) {
    if (auto written = write_runtime_pointer(runtimes, "previous", previous->release); !written) return written;
  }
  if (auto written = write_runtime_pointer(runtimes, "current", release.release); !written) return written;
  if (replaces) state.previous = previous;
  state.current = release;
  return {};
}

// Makes the pointer files follow the record when the two disagree. activate_cell_runtime writes
// the pointers before its caller stores the state, so a stop in between leaves them ahead of it.
// Without a recorded current release that is on disk, nothing is touched.
std::expected<void, NativeError> align_runtime_pointers(const fs::path& cells_root, const TargetState& state) {
  const fs::path runtimes = runtimes_dir(cells_root);
  if (!state.current || !is_valid_release_name(state.current->release) ||
      !is_plain_folder(runtimes / state.current->release))
    return {};
  // A missing or refused pointer reads as an empty name, which differs from a recorded release and
  // gets the pointer rewritten.
  auto named = [&](const char* pointer) {
    auto text = read_small(runtimes / pointer);
    return text ? trim(*text) : std::string();
  };
  if (named("current") != state.current->release) {
    if (auto written = write_runtime_pointer(runtimes, "current", state.current->release); !written) return written;
  }
  const std::string previous = state.previous ? state.previous->release : std::string();
  // Equal names, or none on both sides, need no change. Otherwise the pointer is rewritten if the
  // recorded folder exists and removed if it does not, so that it does not go on naming a release
  // nobody recorded.
  if (named("previous") == previous) return {};
  if (!previous.empty() && is_plain_folder(runtimes / previous)) return write_runtime_pointer(runtimes, "previous", previous);
  if (auto removed = platform::remove_own_file(runtimes / "previous"); !removed)
    return std::unexpected(plain("remove the previous Vizavuru Dizo runtime pointer: " + removed.error().text()));
  return {};
}

// Answers true when the release was activated. False means that a supervisor configuration exists:
// the release stays installed, but the pointers, the state and the other releases are left alone.
std::expected<bool, NativeError> activate_if_unconfigured(const fs::path& cells_root, const InstalledRuntime& release,
                                                          TargetState& state) {
  // A configuration that could not be looked at may well be there: a release activated over it
  // would replace what the supervisor runs, and the prune would remove the release it names.
  const fs::path config = cells_root / "supervisor.json";
  std::error_code ec;
  const auto status = fs::status(config, ec);
  const auto there = platform::presence_from_look(fs::exists(status), ec);
  if (!there)
    return std::unexpected(
        plain("look at the Vizavuru Dizo supervisor's configuration: " + platform::failure_naming(there.error(), config)));
  if (fs::is_regular_file(status)) return false;
  if (auto activated = activate_cell_runtime(cells_root, release, state); !activated)
    return std::unexpected(activated.error());
  // Keeps the new release and its predecessor, which the two pointers name by now. Pruning adds
  // the releases that the supervisor's configuration refers to.
  std::vector<std::string> keep = {release.release};
  if (state.previous) keep.push_back(state.previous->release);
  prune_cell_runtimes(cells_root, keep);
  return true;
}

// Best effort: a release that cannot be removed is reported on the standard error and the next one
// is tried. With cell-b and cell-a in keep, a folder cell-c goes unless the configuration names
// it. Entries such as the pointers, the lock file and the staging folders lack the "cell-" prefix
// and are passed over.
void prune_cell_runtimes(const fs::path& cells_root, const std::vector<std::string>& keep) {
  if (auto unreadable = unreadable_supervisor_config(cells_root)) {
    std::cerr << "cell runtime follow: no earlier release is removed while the supervisor's configuration is not "
                 "read: "
              << platform::outside_text(*unreadable) << "\n";
    return;
  }
  const auto referenced = referenced_releases(cells_root);
  std::error_code ec;
  fs::directory_iterator it(runtimes_dir(cells_root), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().native();
    if (!foundation::is_valid_utf8(name) || name.size() < 5 || !name.starts_with("cell-")) continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end() ||
        std::find(referenced.begin(), referenced.end(), name) != referenced.end())
      continue;
    // A release goes by a rename aside; a leftover of one cut short ("<release>.removing") is
    // itself no release that anything keeps, and goes here too.
    // One that cannot go now is pruned again by the next install.
    if (!is_plain_folder(it->path())) continue;
    if (auto left = common::remove_kept_path(it->path()))
      std::cerr << "cell runtime follow: an earlier release is not removed yet: " << platform::outside_text(*left)
                << "\n";
  }
}

// An empty function brings the real measurement back. The probe stays set for the whole process,
// so a test that sets one has to clear it again.
void set_free_space_probe_for_tests(FreeSpaceProbe probe) { free_space_probe() = std::move(probe); }

// Asks for the reserve plus twice the archive's size, since the archive and the tree extracted
// from it stand side by side for a while. An archive of 300 MB with a reserve of 0 needs 600 MB,
// and exactly 600 MB free is enough. The message counts a megabyte as 1,000,000 bytes.
std::expected<void, NativeError> ensure_free_space(const fs::path& folder, std::uint64_t size, std::uint64_t reserve) {
  const std::uint64_t needed = saturating_add(reserve, saturating_add(size, size));
  std::optional<std::uint64_t> available;
  if (free_space_probe()) {
    available = free_space_probe()(folder);
  } else {
    // The folder may not exist yet; its volume is that of its nearest existing ancestor.
    fs::path probe = folder;
    std::error_code ec;
    // Climbs until something exists. The comparison with parent_path() ends the loop at the root,
    // which is its own parent.
    while (!probe.empty() && !fs::exists(probe, ec) && probe.has_parent_path() && probe != probe.parent_path())
      probe = probe.parent_path();
    // available is what an unprivileged process may use, which can be less than the free space of
    // the volume.
    auto info = fs::space(probe, ec);
    if (!ec) available = info.available;
  }
  // A size that cannot be measured refuses the install instead of letting it start.
  if (!available) return std::unexpected(plain("could not measure free space for the Vizavuru Dizo runtime"));
  if (*available >= needed) return {};
  return std::unexpected(plain("not enough free space for the Vizavuru Dizo runtime: " + std::to_string(needed / 1'000'000) +
                               " MB needed, " + std::to_string(*available / 1'000'000) + " MB free"));
}

// ---- verification --------------------------------------------------------------------------------

std::expected<std::string, std::string> sha256_file(const fs::path& path) { return packs::file_sha256(path); }

// Reads and parses only. Neither the manifest's own digest nor the files it lists are checked
// here, so a caller must compare what it relies on or go through verify_runtime_tree.
std::optional<CellRuntimeManifest> read_runtime_manifest(const fs::path& folder) {
  auto text = read_small(folder / kRuntimeManifestName, kManifestCap);
  if (!text) return std::nullopt;
  auto manifest = records::parse_cell_runtime_manifest(*text);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// Accepts 3.<minor>.<patch> with a minor from 12 to 99 and a patch of one to three digits.
// "3.12.4" splits into "12" and "4" and passes; "3.9.1" fails because 9 is below 12, and "3.12"
// because no second dot follows. The answer is the same interpreter path for each accepted
// version, so it also serves as a yes or no.
std::optional<std::string> python_executable(std::string_view version) {
  if (!version.starts_with("3.")) return std::nullopt;
  version.remove_prefix(2);
  auto dot = version.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view minor = version.substr(0, dot);
  std::string_view patch = version.substr(dot + 1);
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The order matters: digits() is true for empty text, so emptiness is asked first, and stoi sees
  // only one or two digits and cannot throw.
  if (minor.empty() || minor.size() > 2 || !digits(minor) || minor[0] == '0' || std::stoi(std::string(minor)) < 12)
    return std::nullopt;
  if (patch.empty() || patch.size() > 3 || !digits(patch)) return std::nullopt;
  return std::string(kRuntimeInterpreter);
}

// Compares the package metadata with the release that was chosen. During an install it is asked
// twice through checked_package, about the catalog's entry before the download and about the
// pack's own metadata after it.
bool package_manifest_matches(const CellPackageManifest& package, const CellReleaseIdentity& identity, bool accepted) {
  return accepted && package.sequence == identity.sequence && package.pack_contract == records::kCellPackContract &&
         package.release_level == identity.release_level && package.min_release_level == identity.min_release_level &&
         package.code_signing == kCodeSigning && package.team_id.empty() &&
         package.platform == records::kCellRuntimePlatform && package.release == identity.release &&
         package.coordinator_revision == identity.coordinator_revision &&
         package.coordinator_schema_version == identity.coordinator_schema_version &&
         is_safe_relative_path(package.archive);
}

// The manifest's numbers are optional, and an empty optional equals no number, so a manifest that
// leaves one out fails here instead of passing as 0. The last condition refuses a release below
// its own minimum, such as level 3 with a minimum of 4.
bool manifest_matches_identity(const CellRuntimeManifest& manifest, const CellReleaseIdentity& identity, bool accepted) {
  return accepted && manifest.sequence == identity.sequence && manifest.pack_contract == records::kCellPackContract &&
         identity.pack_contract == records::kCellPackContract && manifest.release_level == identity.release_level &&
         manifest.min_release_level == identity.min_release_level &&
         identity.release_level >= identity.min_release_level;
}

namespace {

// Shared by the manifest check and the closing check of the package in verify_runtime_tree. Its
// code is among those that is_release_rejection counts against the release.
NativeError not_qualified() {
  return coded("native.cell_runtime.manifest_not_qualified", "Cell runtime manifest is not the qualified release");
}

// Ties three descriptions together: the manifest inside the tree, the package metadata and the
// chosen identity must agree on release, revision and schema version. The result is a single yes
// or no, so the error does not tell which condition failed.
bool manifest_qualifies(const CellRuntimeManifest& m, const CellPackageManifest& package,
                        const CellReleaseIdentity& identity, bool accepted) {
  // Compared whole and in order, so one additional or changed argument disqualifies the manifest.
  const std::vector<std::string> entrypoint = {"python/python.exe", "-m", "coordinator"};
  return m.schema_version == 1 && records::is_valid_cell_release(identity) && m.release == identity.release &&
         m.coordinator_revision == identity.coordinator_revision &&
         m.coordinator_schema_version == identity.coordinator_schema_version && package.release == identity.release &&
         package.coordinator_revision == identity.coordinator_revision &&
         package.coordinator_schema_version == identity.coordinator_schema_version &&
         python_executable(m.python_version).has_value() && is_hex64(m.requirements_lock_sha256) && m.role == "cell" &&
         m.entrypoint == entrypoint &&
         std::all_of(kRequiredConformance.begin(), kRequiredConformance.end(),
                     [&](std::string_view need) {
                       return std::find(m.conformance.begin(), m.conformance.end(), need) != m.conformance.end();
                     }) &&
         manifest_matches_identity(m, identity, accepted);
}

// True when `inner` lies at or below `root`, compared component by component.
bool lies_within(const fs::path& inner, const fs::path& root) {
  // Comparing text would take /x/cell-10 for a path below /x/cell-1, whereas the components
  // "cell-10" and "cell-1" differ. ".." is not resolved here, so both paths must be canonical
  // already, as they are in verify_file_inventory.
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

}  // namespace

// Each check rests on the one before: the package's digest vouches for the manifest, the manifest
// for the files. Findings about the release carry a code, while a file that could not be read
// gives a plain error; is_release_rejection relies on that difference.
std::expected<CellRuntimeManifest, NativeError> verify_runtime_tree(const fs::path& folder,
                                                                    const CellPackageManifest& package,
                                                                    const CellReleaseIdentity& identity, bool accepted) {
  const fs::path manifest_path = folder / kRuntimeManifestName;
  auto manifest_sha = sha256_file(manifest_path);
  if (!manifest_sha) return std::unexpected(plain(manifest_sha.error()));
  if (*manifest_sha != package.manifest_sha256)
    return std::unexpected(coded("native.cell_runtime.manifest_checksum", "Cell runtime manifest checksum mismatch"));
  auto text = platform::read_file_capped(manifest_path, kManifestCap);
  if (!text) return std::unexpected(plain("read Cell runtime manifest: " + text.error().text()));
  auto manifest = records::parse_cell_runtime_manifest(*text);
  if (!manifest) return std::unexpected(plain("parse Cell runtime manifest: " + manifest.error()));
  if (!manifest_qualifies(*manifest, package, identity, accepted)) return std::unexpected(not_qualified());
  if (auto inventory = verify_file_inventory(folder, *manifest); !inventory) return std::unexpected(inventory.error());
  // The inventory has compared the interpreter with the manifest's digest already; this compares
  // it with the one that the package metadata gives.
  auto python_sha = sha256_file(folder / kRuntimeInterpreter);
  if (!python_sha) return std::unexpected(plain(python_sha.error()));
  if (*python_sha != package.python_sha256)
    return std::unexpected(coded("native.cell_runtime.python_checksum", "Cell Python checksum mismatch"));
  if (package.code_signing != kCodeSigning || package.platform != records::kCellRuntimePlatform ||
      !package.team_id.empty())
    return std::unexpected(not_qualified());
  return std::move(*manifest);
}

// Works in two passes. The first compares the names found with the names listed, the second hashes
// each listed file. A missing or extra file is therefore found before time is spent on hashing.
std::expected<void, NativeError> verify_file_inventory(const fs::path& folder, const CellRuntimeManifest& manifest) {
  // An empty inventory would agree with an empty tree, so it is refused here, as is one above the
  // limit, before the walk begins.
  if (manifest.files.empty() || manifest.files.size() > kMaxInventoryFiles)
    return std::unexpected(coded("native.cell_runtime.inventory_size", "Cell runtime file inventory has an invalid size"));
  std::error_code ec;
  // The root is resolved as the files are below. If the folder was reached through a link, its
  // resolved files would otherwise seem to lie outside it.
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::unexpected(plain("canonicalize Cell runtime: " + os_text(ec)));
  const NativeError incomplete =
      coded("native.cell_runtime.inventory_incomplete", "Cell runtime file inventory is incomplete");

  std::set<std::string> found;
  // An explicit stack instead of recursion, so a deeply nested tree does not use up the call
  // stack.
  std::vector<fs::path> stack = {folder};
  while (!stack.empty()) {
    fs::path current = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(current, ec);
    if (ec) return std::unexpected(plain("read Cell runtime directory: " + os_text(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(plain("read Cell runtime entry: " + os_text(ec)));
      const fs::path entry = it->path();
      // symlink_status shows a link as a link, so it is refused before a linked folder could lead
      // the walk out of the tree.
      auto status = fs::symlink_status(entry, ec);
      if (ec) return std::unexpected(plain("inspect Cell runtime entry: " + os_text(ec)));
      if (fs::is_symlink(status))
        return std::unexpected(coded("native.cell_runtime.symlink", "Cell runtime contains a symbolic link: {path}",
                                     {{"path", plain(entry.string())}}));
      if (fs::is_directory(status)) {
        stack.push_back(entry);
        continue;
      }
      // The manifest does not count as one of its own files; verify_runtime_tree has checked it
      // against the package's digest.
      if (entry == folder / kRuntimeManifestName) continue;
      fs::path relative = entry.lexically_relative(folder);
      if (relative.empty() || *relative.begin() == "..")
        return std::unexpected(coded("native.cell_runtime.entry_escaped", "Cell runtime entry escaped its root"));
      std::string text = relative.generic_string();
      // The inventory writes its paths with forward slashes, so the found path is brought to that
      // form before the two are compared.
      std::replace(text.begin(), text.end(), '\\', '/');
      found.insert(std::move(text));
      // More files than the inventory may list can only end in "incomplete"; stop counting early.
      if (found.size() > manifest.files.size()) return std::unexpected(incomplete);
    }
  }
  // With equal counts and each found path listed, the two sets are the same, and no separate
  // search for missing files is needed. Listed a and b but found a and c: the counts agree, yet c
  // is not listed, so the inventory is incomplete.
  if (found.size() != manifest.files.size()) return std::unexpected(incomplete);
  for (const auto& path : found)
    if (!manifest.files.contains(path)) return std::unexpected(incomplete);

  for (const auto& [path, digest] : manifest.files) {
    // Comes before the path is joined to the folder and resolved, so an entry such as "../x" is
    // refused by its text alone.
    if (!is_safe_relative_path(path) || !is_hex64(digest))
      return std::unexpected(coded("native.cell_runtime.unsafe_manifest_entry", "unsafe Cell runtime manifest entry {entry}",
                                   {{"entry", plain(path)}}));
    fs::path resolved = fs::canonical(folder / path, ec);
    if (ec) return std::unexpected(plain("resolve Cell runtime file " + path + ": " + os_text(ec)));
    const NativeError mismatch =
        coded("native.cell_runtime.checksum_mismatch", "Cell runtime checksum mismatch: {file}", {{"file", plain(path)}});
    // Looks at the resolved path, which shows where the file really is and not only how the
    // manifest spells it.
    if (!lies_within(resolved, root)) return std::unexpected(mismatch);
    // A file whose look failed says nothing of what the server sent: counted as a mismatch, a
    // failing disk would have the release refused as a bad one.
    const auto kind = fs::status(resolved, ec);
    const auto there = platform::presence_from_look(fs::exists(kind), ec);
    if (!there)
      return std::unexpected(plain("look at Cell runtime file " + path + ": " + platform::failure_naming(there.error(), resolved)));
    if (!fs::is_regular_file(kind)) return std::unexpected(mismatch);
    auto sha = sha256_file(resolved);
    if (!sha) return std::unexpected(plain(sha.error()));
    if (*sha != digest) return std::unexpected(mismatch);
  }
  return {};
}

// Takes the names from the identity, the numbers from the manifest and the digests from the
// package. Both callers pass a manifest that verify_runtime_tree returned, whose numbers already
// equal the identity's, so the fallback values do not come into play there.
InstalledRuntime installed_runtime_from(const CellRuntimeManifest& manifest, const CellPackageManifest& package,
                                        const CellReleaseIdentity& identity) {
  InstalledRuntime runtime;
  runtime.release = identity.release;
  runtime.coordinator_revision = identity.coordinator_revision;
  runtime.coordinator_schema_version = identity.coordinator_schema_version;
  runtime.sequence = manifest.sequence.value_or(identity.sequence);
  runtime.release_level = manifest.release_level.value_or(0);
  runtime.min_release_level = manifest.min_release_level.value_or(0);
  runtime.pack_contract = manifest.pack_contract.value_or(0);
  runtime.archive_sha256 = package.archive_sha256;
  runtime.manifest_sha256 = package.manifest_sha256;
  runtime.python_sha256 = package.python_sha256;
  runtime.code_signing = package.code_signing;
  runtime.team_id = package.team_id;
  runtime.platform = package.platform;
  return runtime;
}

// Tells a bad release from trouble on the host. "native.cell_runtime.checksum_mismatch" counts
// against the release. "native.cell_runtime.no_home" has the prefix but is not in the list, and a
// plain error such as a failed rename has no code at all, so both give false. A new coded finding
// about a release has to be added to the list to count.
bool is_release_rejection(const NativeError& error) {
  // std::less<> lets contains() look up a string_view without building a string for it.
  static const std::set<std::string, std::less<>> codes = {
      "archive_unsafe_member", "archive_unsafe_member_named", "archive_names_not_utf8", "archive_forbidden_entry",
      "manifest_checksum",     "manifest_not_qualified",      "python_checksum",        "inventory_size",
      "inventory_incomplete",  "symlink",                     "entry_escaped",          "unsafe_manifest_entry",
      "checksum_mismatch"};
  constexpr std::string_view prefix = "native.cell_runtime.";
  if (!error.code || !error.code->starts_with(prefix)) return false;
  return codes.contains(std::string_view(*error.code).substr(prefix.size()));
}

// ---- fetch and install ---------------------------------------------------------------------------

namespace {

// Parses and qualifies the metadata in one step for both places that need it. The second member of
// the failure is left at its default here, unlike for a failed integrity check.
std::expected<CellPackageManifest, InstallFailure> checked_package(const nlohmann::json& value,
                                                                   const CellReleaseIdentity& identity, bool accepted) {
  auto package = records::cell_package_manifest_from_value(value);
  if (!package) return std::unexpected(InstallFailure{plain("parse Cell runtime package metadata: " + package.error())});
  if (!package_manifest_matches(*package, identity, accepted))
    return std::unexpected(InstallFailure{
        coded("native.cell_runtime.pack_not_qualified", "Cell runtime pack is not the qualified platform release")});
  return std::move(*package);
}

}  // namespace

// Checks the catalog entry, clears leftovers, measures the space, downloads, checks the pack's own
// metadata and installs. The caller must hold the runtimes lock, because the sweeps count on no
// other install staging at the same time. The second member of the failure says whether the
// release itself is to blame.
std::expected<InstalledRuntime, InstallFailure> fetch_and_install_release(const FetchRequest& request,
                                                                          const CellRuntimeSettings& settings) {
  const std::string pack(records::kCellRuntimePack);
  auto entry = packs::verify_pack_catalog(request.catalog, request.catalog_origin, pack, request.identity.release,
                                          records::kCellRuntimePlatform);
  if (!entry) return std::unexpected(InstallFailure{plain(entry.error())});
  // Qualified from the catalog alone, so a release that does not fit costs neither a sweep nor a
  // download.
  auto package = checked_package(entry->package, request.identity, request.accepted);
  if (!package) return std::unexpected(package.error());
  std::error_code ec;
  if (std::error_code made = packs::create_download_folder(request.download_folder))
    return std::unexpected(InstallFailure{plain("create runtime-pack download directory: " +
                                                platform::os_error_from_errno(made.value()).text())});
  // What an install killed midway left: its whole download and its half-extracted tree. Installs
  // run under the store's lock, so none of those whose process is gone is in use. They go before
  // the free space is measured: they may be what takes it.
  platform::remove_abandoned_temporaries(request.download_folder, "." + pack + "-download-", ".tar.gz", kOwnSwept,
                                         kThisAccountsOnly);
  platform::remove_abandoned_temporaries(runtimes_dir(request.cells_root), ".install-", "", kOwnSwept, kThisAccountsOnly);
  // So may the part of another release that a stopped download left; the part of this one stays,
  // to be resumed, and a part another download holds is left alone.
  const fs::path resumable = packs::partial_download_path(request.download_folder, pack, entry->archive_sha256);
  packs::remove_stale_partial_downloads(request.download_folder, pack, resumable, std::nullopt);
  // And the blocks a killed download of this one reserved for the rest of the archive.
  packs::release_abandoned_reservations(request.download_folder, pack);
  if (auto room = ensure_free_space(request.cells_root, entry->archive_bytes, request.reserve); !room)
    return std::unexpected(InstallFailure{room.error()});
  // No overall limit is set, so a slow download that keeps moving may take as long as it needs;
  // the connection and a stall have limits of their own.
  auto client = packs::PackHttpClient::build(
      {.connect_timeout = packs::download_connect_timeout, .stall_timeout = packs::download_stall_timeout, .overall_timeout = {}});
  if (!client) return std::unexpected(InstallFailure{plain("create runtime download client: " + client.error())});

  // Retryable failures are repeated while attempt is at most 4, which makes five tries in all. The
  // single restart after a failed integrity check is not counted among them.
  std::uint32_t attempt = 1;
  bool restarted = false;
  std::optional<packs::DownloadedPack> downloaded;
  for (;;) {
    auto result = packs::download_runtime_pack(**client, request.catalog_origin, pack, request.catalog,
                                               request.identity.release, request.download_folder,
                                               settings.pack_public_key, nullptr);
    if (result) {
      downloaded.emplace(std::move(*result));
      break;
    }
    const packs::PackDownloadError& failure = result.error();
    using Kind = packs::PackDownloadError::Kind;
    if (failure.kind == Kind::Retryable && attempt <= 4) {
      // Later attempts reuse the last wait: with three configured, the indexes are 0, 1, 2 and 2.
      // For an empty list size() - 1 wraps to the largest value, but then the index is not used
      // and the next try follows at once.
      std::size_t index = std::min<std::size_t>(attempt - 1, settings.download_retry_waits.size() - 1);
      if (!settings.download_retry_waits.empty()) quelby::platform::pause_for(settings.download_retry_waits[index]);
      ++attempt;
      continue;
    }
    if (failure.kind == Kind::Integrity) {
      // A mismatch in a resumed download may come from the part fetched earlier, so it gets one
      // more try. A second one, or one in a download that was not resumed, is held against the
      // release through the flag set below.
      if (failure.resumed && !restarted) {
        restarted = true;
        continue;
      }
      return std::unexpected(InstallFailure{failure.message, true});
    }
    return std::unexpected(InstallFailure{failure.message});
  }
  // The catalog's metadata chose the download, but the metadata that came with the pack is what
  // the tree is verified against, so it has to qualify as well.
  auto confirmed = checked_package(downloaded->package(), request.identity, request.accepted);
  if (!confirmed) return std::unexpected(confirmed.error());
  auto installed = install_release_tree(request.cells_root, downloaded->path(), *confirmed, request.identity,
                                        request.accepted);
  if (!installed) {
    // Passes the verdict on, so that a full disk or a failed rename is not held against the
    // release.
    const bool bad = is_release_rejection(installed.error());
    return std::unexpected(InstallFailure{installed.error(), bad});
  }
  return std::move(*installed);
}

// ---- offer validation ----------------------------------------------------------------------------

namespace {

// Cuts by characters and not by bytes, so a shortened text does not end in the middle of a UTF-8
// sequence: "aéb" cut to two gives "aé", which is three bytes.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t taken = 0;
  while (!text.empty() && taken < count) {
    auto step = foundation::decode_utf8_step(text);
    // At least one byte is taken even if the step reports a length of 0, otherwise the loop would
    // not move on.
    std::size_t length = std::max<std::size_t>(1, step.length);
    out.append(text.substr(0, length));
    text.remove_prefix(std::min(length, text.size()));
    ++taken;
  }
  return out;
}

}  // namespace

// The size comes first, then the signature and only then the parsing, so text that fails the
// signature does not reach the JSON parser. The result is the lowest sequence that the signer
// allows for this pack.
std::expected<std::uint64_t, std::string> trusted_floor_sequence(const records::SignedFloor& floor,
                                                                 std::string_view pack, std::string_view public_key) {
  if (floor.body.size() > records::kMaxFloorFieldBytes || floor.signature.size() > records::kMaxFloorFieldBytes)
    return std::unexpected(std::string("Cell runtime floor is too large"));
  if (auto verified = packs::verify_pack_signature(floor.body, floor.signature, public_key); !verified)
    return std::unexpected(verified.error());
  // Parsed only now that its bytes are known to be the signer's.
  auto body = records::parse_json_value(floor.body);
  if (!body) return std::unexpected("parse Cell runtime floor: " + body.error());
  if (!body->is_object()) return std::unexpected(std::string("parse Cell runtime floor: the floor is not an object"));
  auto kind = body->find("kind");
  // The kind ties the signature to this use: another document signed with the same key does not
  // pass as a floor.
  if (kind == body->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "host-cell-runtime-floor")
    return std::unexpected(std::string("Cell runtime floor has the wrong kind"));
  auto min_sequence = body->find("min_sequence");
  if (min_sequence == body->end() || !min_sequence->is_object())
    return std::unexpected(std::string("Cell runtime floor has no min_sequence"));
  auto entry = min_sequence->find(std::string(pack));
  // A floor that does not mention this pack sets no limit for it. 0 leaves the stored value as it
  // is, because the caller takes the larger of the two.
  if (entry == min_sequence->end()) return 0;
  // Refuses negative numbers, fractions and numbers written as strings, which a conversion could
  // otherwise turn into a wrong sequence.
  if (!entry->is_number_unsigned()) return std::unexpected(std::string("Cell runtime floor sequence is invalid"));
  return entry->get<std::uint64_t>();
}

// Writes the channel's answer into the state without deciding about the offer; the caller stores
// the state. Without an answer only the time, the mode and the reason change, while the update
// policy and the floor stay as they were.
void apply_channel_answer(const std::optional<records::ChannelAnswer>& answer, TargetState& state,
                          std::string_view pack, std::string_view public_key) {
  state.checked_at = now_secs();
  if (!answer) {
    state.last_mode.clear();
    state.last_reason = "channel_unavailable";
    return;
  }
  // Both texts come from the channel and end up in the stored record, so their length is limited.
  state.last_mode = first_scalars(answer->mode, 32);
  state.last_reason = first_scalars(answer->reason, 64);
  // Cleared first, so an answer without a policy, or with one that does not parse, does not leave
  // the earlier window in force.
  state.update_policy.reset();
  if (answer->update_policy) {
    if (auto window = records::parse_update_window(*answer->update_policy))
      state.update_policy = records::update_policy_to_value(*window);
  }
  if (answer->floor) {
    auto floor = trusted_floor_sequence(*answer->floor, pack, public_key);
    // The floor only rises: with 40 stored, a signed 35 leaves 40 and a signed 45 makes it 45. One
    // that fails verification is logged and ignored, and the rest of the answer still counts.
    if (floor) state.floor_sequence = std::max(state.floor_sequence, *floor);
    else
      std::cerr << "cell runtime follow: ignoring an unverified floor: " << platform::outside_text(floor.error())
                << "\n";
  }
}

// Checks the offer's fields against this host first and then the catalog it carries, which must
// hold an entry for this pack, release and platform that agrees with the offer. Errors are short
// reason words and not messages; decide_offer compares them by name, so a renamed one changes its
// outcome.
std::expected<CellReleaseIdentity, std::string> validate_offer(const records::Offer& offer, const OfferCheck& check) {
  records::OfferContext context;
  context.pack = check.pack;
  context.mode = check.mode;
  context.refused_releases = check.rejected;
  if (check.running)
    context.running = records::RunningCellRelease{check.running->release, check.running->sequence,
                                                  check.running->release_level, check.running->min_release_level};
  context.floor_sequence = check.floor_sequence;
  context.disk_min_level = check.disk_min_level;
  // The install command leaves this flag, the last attempt and the backoff at their defaults,
  // since it fills in neither of the three in its check.
  context.follow_loop = check.rate_limited;
  context.last_switch_at = check.last_switch_at;
  context.last_attempt_at = check.last_attempt_at;
  context.attempt_backoff_seconds = check.retry_backoff_secs;
  context.now = check.now;
  if (auto fields = records::check_offer_fields(offer, context); !fields) return std::unexpected(fields.error());
  // The same dump is what later goes into the fetch request, where the catalog is verified once
  // more.
  const std::string catalog = offer.catalog.dump();
  auto entry = packs::verify_pack_catalog(catalog, check.download_origin, check.pack, offer.release, check.platform);
  if (!entry || !records::package_agrees_with_offer(entry->package, offer))
    return std::unexpected(std::string("catalog_mismatch"));
  CellReleaseIdentity identity;
  identity.release = offer.release;
  identity.coordinator_revision = offer.coordinator_revision;
  identity.coordinator_schema_version = offer.coordinator_schema_version;
  identity.sequence = offer.sequence;
  identity.release_level = offer.release_level;
  identity.min_release_level = offer.min_release_level;
  identity.pack_contract = offer.pack_contract;
  return identity;
}

// Goes from the cheapest answer to the dearest: no channel, paused, no offer, already running, and
// last the full validation. The test for the running release comes before it, so that the same
// release offered again ends as "current" and not as a refusal.
OfferDecision decide_offer(const std::optional<records::ChannelAnswer>& answer, const OfferCheck& check) {
  using Kind = OfferDecision::Kind;
  if (!answer) return {Kind::skip, "channel_unavailable", {}, {}};
  if (answer->mode.empty() || answer->mode == "paused") return {Kind::skip, "paused", {}, {}};
  if (!answer->offer) {
    if (answer->reason == "host_update_required") return {Kind::attention, "host_update_required", {}, {}};
    return {Kind::skip, answer->reason.empty() ? std::string("no_offer") : answer->reason, {}, {}};
  }
  const records::Offer& offer = *answer->offer;
  // Release, revision and schema version must all agree. The same release name with another
  // revision goes on to validation.
  if (check.running && offer.release == check.running->release &&
      offer.coordinator_revision == check.running->coordinator_revision &&
      offer.coordinator_schema_version == check.running->coordinator_schema_version)
    return {Kind::skip, "current", {}, {}};
  auto identity = validate_offer(offer, check);
  if (!identity) {
    // These two reasons are raised as attention; the other refusals are plain skips that keep
    // their reason word.
    const bool attention = identity.error() == "host_update_required" || identity.error() == "floor_crossing";
    return {attention ? Kind::attention : Kind::skip, identity.error(), {}, {}};
  }
  return {Kind::candidate, {}, *identity, offer.catalog.dump()};
}

// Asks through the daemon. No reply at all gives none, which apply_channel_answer records as
// "channel_unavailable".
std::optional<records::ChannelAnswer> ask_runtime_offer() {
  auto reply = clients::daemon_request("GET", records::cell_runtime_offer_target());
  if (!reply) return std::nullopt;
  return records::channel_answer_from_reply(reply->status, reply->body);
}

// ---- the owner's install command -----------------------------------------------------------------

namespace {

// Said in the owner's language, here and wherever the runtime's status shows it.
NativeError channel_unavailable() {
  return NativeError::coded("native.cell_runtime.channel_unavailable",
                            "Vudedo's Vizavuru Dizo runtime channel is unavailable; try again in a few minutes");
}
NativeError no_offer() {
  return NativeError::coded("native.cell_runtime.no_offer", "Vudedo offers no Vizavuru Dizo runtime for this computer yet");
}

// The failure the command answers, with the report of it that could not be written, if any: the
// window then still shows an earlier report, and the owner is told that much.
NativeError report_error(const fs::path& root, const TargetState& state, const NativeError& error) {
  // The current release goes into the report along with the error, so a failed install does not
  // hide what is installed.
  auto written = records::write_cell_runtime_status(root, "error", state.current, records::StatusDetail::from(error));
  if (written) return error;
  return plain(error.text + "; the Vizavuru Dizo runtime status could not be recorded: " + written.error().text());
}

// An install that succeeded but whose report could not be written is answered as that failure: the
// window would otherwise go on showing the earlier report under an answer of success.
std::expected<void, NativeError> report_installed(const fs::path& root, const records::InstalledRuntime& installed) {
  auto written = records::write_cell_runtime_status(root, "installed", installed, records::StatusDetail::plain(""));
  if (written) return {};
  return std::unexpected(plain("installed Vizavuru Dizo " + installed.release +
                               ", but its status could not be recorded: " + written.error().text()));
}

std::string filled(std::string_view key, std::string_view english, const std::string& release) {
  return foundation::fill_placeholders(foundation::native_text(key, english), {{"release", release}});
}

}  // namespace

std::expected<std::string, NativeError> run_cell_runtime_install(std::string_view base_url,
                                                                 const std::optional<std::string>& token) {
  return run_cell_runtime_install(base_url, token, default_cell_runtime_settings());
}

// Runs the owner's install from the lock to the answer. The record is stored before the status is
// written, because cell_runtime_status compares the two and goes by the record when they name
// different releases.
std::expected<std::string, NativeError> run_cell_runtime_install(std::string_view base_url,
                                                                 const std::optional<std::string>& /*token*/,
                                                                 const CellRuntimeSettings& settings) {
  auto root = cells_root();
  if (!root) return std::unexpected(root.error());
  std::error_code ec = create_runtime_folders(*root);
  if (ec) return std::unexpected(plain("create Cell root: " + os_text(ec)));

  // A steady clock, so a change of the system time neither shortens nor stretches the wait.
  const auto wait_began = std::chrono::steady_clock::now();
  // Declared outside the loop, so the lock is held until the function returns and covers the store
  // and the report as well.
  std::optional<platform::FileLock> lock;
  for (;;) {
    auto taken = try_runtime_lock(*root);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) {
      lock = std::move(*taken);
      break;
    }
    // Asked only after a failed try, so even a lock_wait of zero makes one attempt.
    if (std::chrono::steady_clock::now() - wait_began >= settings.lock_wait)
      return std::unexpected(plain("another Vizavuru Dizo runtime update is in progress; try again shortly"));
    quelby::platform::pause_for(settings.lock_retry);
  }
  // A whole release tree an install killed mid-extraction left behind; only an install holding
  // this lock stages, so none of those that go is in use.
  platform::remove_abandoned_temporaries(runtimes_dir(*root), ".install-", "", kOwnSwept, kThisAccountsOnly);

  TargetState state = records::load_target_state(*root);
  // A record that cannot be read could not be stored after the install either; stop before any
  // download rather than leave an installed release the record does not know.
  if (state.unreadable) {
    // Tried for the sake of its error, which says why the record cannot be used; the fixed
    // sentence stands in if the store does not refuse.
    auto refused = records::store_target_state(*root, state);
    NativeError error = plain(refused ? std::string("the Vizavuru Dizo runtime record is unreadable") : refused.error());
    return std::unexpected(report_error(*root, state, error));
  }
  auto answer = ask_runtime_offer();
  apply_channel_answer(answer, state, records::kCellRuntimePack, settings.pack_public_key);
  auto running = installed_runtime_from_disk(*root);

  std::optional<OfferDecision> offered;
  // Only the modes "follow" and "pinned" lead to an install. validate_offer is called directly and
  // not through decide_offer, so an offer of the running release is not stopped as "current"
  // before the reuse branch below can see it.
  if (answer && (answer->mode == "follow" || answer->mode == "pinned") && answer->offer) {
    OfferCheck check;
    check.download_origin = settings.download_origin;
    check.mode = answer->mode;
    check.rejected = state.rejected;
    check.running = running;
    check.floor_sequence = state.floor_sequence;
    check.disk_min_level = state.disk_min_level;
    check.last_switch_at = state.last_switch_at;
    check.now = now_secs();
    if (auto identity = validate_offer(*answer->offer, check))
      offered = OfferDecision{OfferDecision::Kind::candidate, {}, *identity, answer->offer->catalog.dump()};
  }
  // An offer that failed validation ends here too, with the same message as no offer at all. The
  // channel message is kept for the case of no answer.
  if (!offered) {
    NativeError error = answer ? no_offer() : channel_unavailable();
    return std::unexpected(report_error(*root, state, error));
  }
  const CellReleaseIdentity& identity = offered->identity;

  // A copy on disk that passes verification again is used without a download, and the command
  // answers that it is already current.
  if (auto copy = reuse_installed_release(*root, identity, true, state)) {
    auto activated = activate_if_unconfigured(*root, *copy, state);
    if (!activated) return std::unexpected(activated.error());
    if (auto stored = records::store_target_state(*root, state); !stored) return std::unexpected(plain(stored.error()));
    // Only an activation is reported as installed. When a supervisor configuration exists, the
    // status is left as it was.
    if (*activated) {
      if (auto reported = report_installed(*root, *copy); !reported) return std::unexpected(reported.error());
    }
    return filled("native.cell_runtime.already_current", "Vizavuru Dizo already current ({release})", identity.release);
  }

  // The reserve is 0, so the space asked for is just twice the archive, and the download goes to
  // the cells root itself.
  FetchRequest request{*root, identity, offered->catalog, std::string(base_url), 0, *root, true};
  auto installed = fetch_and_install_release(request, settings);
  // Begins as a failure without text. The text is not shown: with an installed release the value
  // is replaced before it is read, and without one the install's own error is used.
  std::expected<bool, NativeError> activated = std::unexpected(plain(""));
  if (installed) {
    activated = activate_if_unconfigured(*root, *installed, state);
    if (activated) {
      // A release that could not be recorded counts as a failed install, even though it is on disk
      // by now.
      if (auto stored = records::store_target_state(*root, state); !stored) activated = std::unexpected(plain(stored.error()));
    }
  }
  if (!installed || !activated) {
    NativeError error = installed ? activated.error() : installed.error().error;
    return std::unexpected(report_error(*root, state, error));
  }
  if (*activated) {
    if (auto reported = report_installed(*root, *installed); !reported) return std::unexpected(reported.error());
    return filled("native.cell_runtime.installed", "installed signed Vizavuru Dizo {release}", installed->release);
  }
  // Reached when a supervisor configuration exists: the release is on disk under its name, but
  // nothing points to it yet.
  return "staged Vizavuru Dizo " + installed->release;
}

// ---- the interface's line ------------------------------------------------------------------------

namespace {

// The release the runtime record says runs, read without a word on the standard error (the window
// asks often); none while a switch is under trial (its end is reported), or when the record cannot
// be read or its release is no longer on disk.
std::optional<records::InstalledRuntime> recorded_running_release(const fs::path& root) {
  // The backup is read only if the record itself cannot be read or parsed. The first one that
  // parses decides, even when it leads to none, so a switch under trial is not hidden by what the
  // backup says.
  for (const fs::path& path : {records::target_state_path(root), records::target_state_backup_path(root)}) {
    auto text = read_small(path);
    if (!text) continue;
    auto state = records::read_target_state(*text);
    if (!state) continue;
    if (state->pending || !state->current || !is_valid_release_name(state->current->release)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(runtimes_dir(root) / state->current->release, ec)) return std::nullopt;
    return state->current;
  }
  return std::nullopt;
}

}  // namespace

// Three outcomes: the record's release when no report names it, "not_installed" when there is
// neither, and otherwise the report. With a report about cell-a and a record that says cell-b, the
// line shows cell-b as installed.
records::RuntimePackStatus cell_runtime_status() {
  records::RuntimePackStatus entry;
  entry.name = foundation::native_text("native.cell_runtime.pack_name", "Workspace hosting software");
  auto root = cells_root();
  std::optional<records::CellRuntimeStatus> report;
  if (root) report = read_status_report(*root);
  // A report that names another release than the record is older than the record: its writing
  // failed after the release went in (a confirmed switch in the supervisor, say). The line is then
  // built from the record, never left on the earlier report.
  if (auto running = root ? recorded_running_release(*root) : std::nullopt;
      running && (!report || report->release != running->release)) {
    entry.state = "installed";
    entry.release = running->release;
    // The earlier report's time is carried over even though it names another release; without a
    // report it is 0.
    entry.updated_at = report ? report->updated_at : 0;
    return entry;
  }
  if (!report) {
    entry.state = "not_installed";
    // With nothing installed, the line names the release that this build carries as its own.
    entry.release = records::builtin_cell_release().release;
    return entry;
  }
  entry.state = report->state;
  entry.release = report->release;
  // Waiting for a sign-in has a fixed sentence of its own; for the other states the text is made
  // from the report's code, parameters and plain detail.
  entry.detail = report->state == "waiting_for_sign_in"
                     ? foundation::native_text("native.cell_runtime.waiting_for_sign_in",
                                               "Sign in to install the private Vizavuru Dizo runtime.")
                     : foundation::shown_detail(report->detail_code, report->detail_params, report->detail);
  entry.updated_at = report->updated_at;
  return entry;
}

}  // namespace quelby::cell
