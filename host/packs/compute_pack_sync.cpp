/*
 * The plain functions give a fixed answer or do nothing, while the self-managed ones do the real
 * work for hosts that install their own runtimes. A self-managed sync takes one process-wide lock,
 * restores interrupted installations, then runs the exo step and the training step, each of which
 * downloads, checks, installs and records its status on disk. A failure in one step does not stop
 * the other. The recorded statuses are then sent to the interface as an event, and the collected
 * messages or errors become the result.
 */
#include "host/packs/compute_pack_sync.hpp"

#include <iostream>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/common/company_setup.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/messages.hpp"
#include "host/packs/exo_runtime.hpp"
#include "host/packs/pack_install.hpp"
#include "host/packs/runtime_pack.hpp"
#include "host/packs/training_runtime.hpp"
#include "platform/bounded_log.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::packs {

std::expected<std::string, std::string> sync_compute_packs_here() {
  if (common::app_removing().load()) return std::unexpected(common::being_removed_error());
  // No lock, no file, no event: the host service owns the compute runtimes here.
  return std::string(windows_compute_answer);
}

std::expected<std::string, std::string> sync_compute_packs(common::AppHandle& app) {
  (void)app;
  return sync_compute_packs_here();
}

void sync_trained_model_releases_here() {}

void sync_trained_model_releases(common::AppHandle& app) {
  (void)app;
  sync_trained_model_releases_here();
}

namespace {

// Serialises synchronisations and the trained-model step: both use the training folder, its
// staging folder and the status temporaries.
std::mutex& compute_pack_lock() {
  // Created on first use and shared by every caller in the process. It is not recursive, so a
  // function that holds it must not call another that takes it.
  static std::mutex lock;
  return lock;
}

// The separator depends on whether anything has been written yet: {"a", "b"} gives "a; b", while
// {"", "b"} gives just "b".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

// The array has three entries in a fixed order: cell, exo, training. Without a cell callback a
// default record fills the first place, so the positions of the others do not shift.
std::string status_lines(const ComputePackHost& host) {
  records::RuntimePackStatus cell = host.cell_runtime_status ? host.cell_runtime_status() : records::RuntimePackStatus{};
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& line : {cell, exo_pack_status(), training_pack_status()})
    lines.push_back(nlohmann::json::parse(foundation::write_json_text(line)));
  return lines.dump();
}

// The inner function gathers every failure of fetching, checking and installing into one result,
// so the error status is written in a single place. Only a missing folder returns earlier, since
// there is then nowhere to write a status.
std::expected<std::string, foundation::NativeError> exo_step(const ComputePackHost& host) {
  auto folder = exo_folder();
  if (!folder) return std::unexpected(foundation::NativeError::plain(folder.error()));
  std::optional<records::exo_runtime::PackageManifest> package;
  auto installed = [&]() -> std::expected<std::string, foundation::NativeError> {
    // The archive is removed when `pack` goes, on success as on failure.
    auto pack = fetch_runtime_pack(host.base_url, host.token, exo_pack, std::string(exo_wanted_release), *folder);
    if (!pack) return std::unexpected(pack.error());
    auto read = records::exo_runtime::read_exo_package_manifest(pack->package());
    if (!read) return std::unexpected(foundation::NativeError::plain(read.error()));
    // The release, signing kind and team must all match what this build expects. The archive must
    // also be a bare name: "a/b" and "a..b" are both refused.
    bool qualified = read->release == exo_wanted_release && read->code_signing == "developer_id" &&
                     read->team_id == build::apple_team_id && !read->archive.empty() &&
                     read->archive.find('/') == std::string::npos && read->archive.find("..") == std::string::npos;
    if (!qualified)
      return std::unexpected(foundation::NativeError::plain("Exo runtime pack is not the qualified Developer-ID release"));
    // Installation has to happen inside this function, while `pack` still lives and its archive is
    // on disk.
    auto done = install_exo_runtime(*folder, pack->path(), *read);
    if (!done) return std::unexpected(foundation::NativeError::plain(done.error()));
    package = *read;
    return *done;
  }();
  if (!installed) {
    write_exo_status(*folder, "error", std::nullopt, installed.error());
    return std::unexpected(installed.error());
  }
  write_exo_status(*folder, "installed", package, foundation::NativeError::plain(""));
  return *installed;
}

// Has the same shape as the exo step, but the package is judged by qualify_training_package, and
// the status goes to a named file together with the built-in release.
std::expected<std::string, foundation::NativeError> training_step(const ComputePackHost& host) {
  auto folder = training_root();
  if (!folder) return std::unexpected(foundation::NativeError::plain(folder.error()));
  const std::string release(training_builtin_release);
  std::optional<TrainingPackage> package;
  auto installed = [&]() -> std::expected<std::string, foundation::NativeError> {
    auto pack = fetch_runtime_pack(host.base_url, host.token, training_pack, release, *folder);
    if (!pack) return std::unexpected(pack.error());
    auto qualified = qualify_training_package(pack->package(), release);
    if (!qualified) return std::unexpected(foundation::NativeError::plain(qualified.error()));
    auto done = install_training_runtime(*folder, pack->path(), *qualified, release);
    if (!done) return std::unexpected(foundation::NativeError::plain(done.error()));
    package = *qualified;
    return *done;
  }();
  if (!installed) {
    write_training_status(*folder, "runtime-status.json", release, "error", std::nullopt, installed.error());
    return std::unexpected(installed.error());
  }
  write_training_status(*folder, "runtime-status.json", release, "installed", package, foundation::NativeError::plain(""));
  return *installed;
}

}  // namespace

std::expected<std::string, std::string> sync_compute_packs_self_managed(common::AppHandle& app,
                                                                        const ComputePackHost& host) {
  if (common::app_removing().load()) return std::unexpected(common::being_removed_error());
  std::lock_guard lock(compute_pack_lock());
  // Waiting for sign-in is reported as a success, so no event is sent and no window opens. A host
  // without a token that already has its data home carries on.
  if (!host.token && !host.data_home_exists)
    return foundation::native_text("native.runtime_packs.waiting_for_sign_in", "waiting for sign-in; nothing installed yet");
  // A runtime whose installation was killed halfway is back in place before anything judges it.
  if (auto folder = exo_folder()) (void)restore_interrupted_pack_runtimes(*folder);
  // Training runtimes sit one level down, under "runtimes", whereas the exo folder is passed as it
  // is.
  if (auto folder = training_root()) (void)restore_interrupted_pack_runtimes(*folder / "runtimes");
  std::vector<std::string> messages, errors;
  if (!host.has_compute_packs) {
    messages.push_back("no exo/MLX runtime for this architecture");
  } else if (auto exo = exo_step(host)) {
    messages.push_back(*exo);
  } else {
    // The error is kept rather than returned, so the training step still gets its turn.
    errors.push_back(foundation::fill_placeholders(
        foundation::native_text("native.runtime_packs.exo_failed", "Exo private inference: {error}"),
        {{"error", foundation::localize_message(exo.error())}}));
  }
  std::optional<std::string> training_message;
  if (!host.has_compute_packs) {
    training_message = "no MLX training runtime for this architecture";
  } else if (auto training = training_step(host)) {
    training_message = *training;
  } else {
    errors.push_back(foundation::fill_placeholders(
        foundation::native_text("native.runtime_packs.training_failed", "MLX training: {error}"),
        {{"error", foundation::localize_message(training.error())}}));
  }
  // Empty only when the training step failed; the releases for trained models and the pruning are
  // then skipped. A host without packs does have a message and still comes through here.
  if (training_message) {
    if (auto root = training_root()) {
      std::string summary = install_wanted_training_releases(host.base_url, host.token, *root);
      if (!summary.empty()) *training_message += "; " + summary;
      (void)prune_training_runtimes(*root, unix_seconds_now());
    }
    messages.push_back(*training_message);
  }
  // Read after both steps, so the payload carries the statuses they have just written. The failure
  // event below reuses the same text.
  std::string payload = status_lines(host);
  (void)app.emit("runtime-pack://changed", payload);
  if (!errors.empty()) {
    (void)app.emit("runtime-pack://failed", payload);
    app.show_main_window();
    // Messages of a step that succeeded are left out here: if exo installs and training fails, the
    // caller sees only the training error.
    return std::unexpected(join(errors));
  }
  return join(messages);
}

// Takes the same lock as the full synchronisation, so the two never change the training folder at
// once. The result is empty when the folder is unknown or there is nothing to report.
std::string sync_trained_model_releases_self_managed(const ComputePackHost& host) {
  std::lock_guard lock(compute_pack_lock());
  auto root = training_root();
  if (!root) return {};
  std::string summary = install_wanted_training_releases(host.base_url, host.token, *root);
  if (!summary.empty())
    std::cerr << "MLX training releases for trained models: " << platform::outside_text(summary) << "\n";
  return summary;
}

void sync_packs_after_sign_in(common::AppHandle& app) {
  if (auto synced = sync_compute_packs(app); !synced)
    std::cerr << "runtime-pack sync after sign-in failed: " << platform::outside_text(synced.error()) << "\n";
}

void sync_packs_after_company_setup(common::AppHandle& app) {
  if (auto synced = sync_compute_packs(app); !synced)
    std::cerr << "runtime-pack sync after company setup failed: " << platform::outside_text(synced.error()) << "\n";
}

}  // namespace quelby::packs
