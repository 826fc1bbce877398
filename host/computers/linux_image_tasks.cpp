/*
 * Installs, refreshes and removes the Ubuntu guest image as blocking tasks that report progress
 * and return the host service's JSON answer or an error text. Installing unpacks a download into
 * the template folder, then prepares and registers it; refreshing prepares a second image in a
 * staged folder and asks the daemon to switch to it. The install record inside a folder links one
 * run to the next: while it is there, a later run can continue without a new download. It is
 * therefore deleted on its own only once the service has the image.
 */
#include "host/computers/linux_image_tasks.hpp"

#include <type_traits>

#include "host/clients/daemon.hpp"
#include "host/common/small_helpers.hpp"
#include "host/computers/linux_image_archive.hpp"
#include "host/computers/linux_image_init.hpp"
#include "host/computers/linux_image_settings.hpp"
#include "host/computers/lume_vm.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/shown_detail.hpp"
#include "host/service/temp_cleanup.hpp"
#include "platform/files.hpp"

namespace quelby::computers {
namespace fs = std::filesystem;

namespace {

std::string tasks_text_of(std::string_view key, std::string_view english) { return foundation::native_text(key, english); }

// Fills one placeholder, named without its braces: the name "path" replaces {path} in the text.
std::string filled(std::string_view key, std::string_view english, std::string_view name, std::string value) {
  return foundation::fill_placeholders(tasks_text_of(key, english), {{std::string(name), std::move(value)}});
}

// Blocking work runs on the task's own thread; a failure that escapes it (an exception) is a lost
// worker, reported with its text like a worker that panicked.
template <typename F>
auto on_worker(F&& work) -> std::expected<std::invoke_result_t<F&>, std::string> {
  try {
    // Work that returns an expected of its own gives a nested result. Callers test the outer one
    // for an escaped exception, then the inner one for an error the work reported itself; testing
    // only the outer one would miss the second kind.
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the worker ended abnormally"));
  }
}

// A look that failed (a folder the host may not search, a failing disk) is an error, never "not
// there": an install would otherwise start over an image in place or skip the one staged.
std::expected<bool, std::string> exists_following_links(const fs::path& path) {
  const auto present = platform::path_present(path);
  if (!present) return std::unexpected(platform::failure_naming(present.error(), path));
  return *present;
}

// A failed delete is ignored. If the record of an image that is already active stays behind, the
// next refresh finds its digest equal to the installed one and tries the delete again.
void remove_record_file(const fs::path& folder) { (void)common::remove_temporary_path(folder / install_record_file); }

std::string package_release(const InstallRecord& record) { return string_member(record.package, "release"); }

// ---- installation ---------------------------------------------------------------------------

TaskResult install_flow(common::AppHandle& app, const std::string& base_url, const std::optional<std::string>& token) {
  auto settings = linux_image_settings();
  // The default settings leave this flag false, so with them the flow ends here, before the
  // template folder or the host service is touched.
  if (!settings->apple_silicon) return std::unexpected(requires_apple_silicon_text());

  auto home = home_path();
  if (!home) return std::unexpected(home.error());
  const fs::path folder = template_folder(*home);
  // What a removal cut short left aside goes first.
  (void)common::finish_removal(folder);
  // An interrupted installation is finished before the host service is asked anything: the
  // same test the sync step uses to decide that one needs finishing.
  if (has_unfinished_install_record()) return resume_and_register(folder);

  auto view = clients::list_environments();
  if (!view) return std::unexpected(view.error());
  const auto installed = exists_following_links(folder);
  if (!installed) return std::unexpected(installed.error());
  auto local = local_profile_package(*view, *installed);
  // The service's view and the folder on disk gave no usable answer. An install record in the
  // folder explains that as an unfinished installation, which is resumed; without one the first
  // error stands.
  if (!local) {
    auto record = read_install_record(folder);
    if (!record) return std::unexpected(record.error());
    if (*record) return resume_and_register(folder);
    return std::unexpected(local.error());
  }
  // Qualified means nothing is left to do, so the service's list is the answer. Adopt only
  // registers what is already there, with no download. Absent alone goes on to the download below.
  switch (local->kind) {
    case LocalProfile::Kind::Qualified:
      return *view;
    case LocalProfile::Kind::Adopt:
      set_install_progress("reconnecting", 0, 0, 0, "");
      return clients::register_environment(ubuntu_guest_profile, local->registration);
    case LocalProfile::Kind::Absent:
      break;
  }

  set_install_progress("download", 0, 0, 0, "");
  home = home_path();
  if (!home) return std::unexpected(home.error());
  // Both callbacks share this notice, so what a resumed attempt records is there for the next
  // progress report. The app is captured by reference, so the callbacks must not run after this
  // flow returns.
  auto notice = std::make_shared<ResumeNotice>();
  auto downloaded = settings->pack.download(
      base_url, token, image_download_folder(*home),
      [&app, notice](std::uint64_t received, std::uint64_t total) {
        emit_install_download_progress(app, *notice, received, total);
      },
      [notice](std::uint32_t attempt, std::uint32_t attempts, std::uint64_t resumed) {
        on_download_resumed(*notice, attempt, attempts, resumed);
      });
  if (!downloaded) return std::unexpected(foundation::localize_message(downloaded.error()));

  std::uint64_t bytes = 0;
  // The size counts only when the catalog gave it as an unsigned number: 5000 is taken, while
  // "5000" or -1 leaves bytes at 0. On JSON that is not an object, find returns end() and does not
  // throw, so it may run before the is_object test.
  if (auto it = downloaded->package.find("archive_bytes");
      downloaded->package.is_object() && it != downloaded->package.end() && it->is_number_unsigned()) {
    bytes = it->get<std::uint64_t>();
  }
  set_install_progress("preparing", bytes, bytes, 100, "");
  nlohmann::ordered_json payload{{"phase", "preparing"}, {"receivedBytes", bytes}, {"totalBytes", bytes}, {"percent", 100}};
  (void)app.emit(environment_progress_event, payload.dump());

  auto unpacked = on_worker(
      [&] { return unpack_image_archive(downloaded->path, downloaded->package, folder, downloaded->sequence); });
  if (!unpacked) {
    return std::unexpected(filled("native.linux_image.install_task_failed",
                                  "Linux image installation task failed: {error}", "error", unpacked.error()));
  }
  // The unpacking step's own error is passed on as it is; only an escaped exception gets the
  // task-failed wording above.
  if (!*unpacked) return std::unexpected(unpacked->error());
  // A fresh installation ends on the same path as an interrupted one, so a run that stops after
  // unpacking can be picked up from the record.
  return resume_and_register(folder);
}

// ---- refresh --------------------------------------------------------------------------------

TaskResult refresh_flow(common::AppHandle& app, const std::string& base_url, const std::optional<std::string>& token) {
  set_linux_image_stage("inspect");
  auto settings = linux_image_settings();
  if (!settings->apple_silicon) return std::unexpected(requires_apple_silicon_text());

  auto home = home_path();
  if (!home) return std::unexpected(home.error());
  const fs::path folder = template_folder(*home);
  const fs::path staged = staged_template_folder(*home);
  // The volume the templates live on; the home folder's while there is no Lume folder yet.
  const auto lume_there = exists_following_links(lume_folder(*home));
  if (!lume_there) return std::unexpected(lume_there.error());
  const fs::path space_folder = *lume_there ? lume_folder(*home) : *home;

  auto view = clients::list_environments();
  if (!view) return std::unexpected(view.error());
  auto profile = find_ubuntu_profile(*view);
  if (!profile) {
    return std::unexpected(
        tasks_text_of("native.linux_image.not_managed", "The Host service does not manage a Linux image on this Mac"));
  }
  // Only the JSON boolean true passes. A missing field, the number 1 or the string "true" all
  // count as not installed.
  if (!profile->is_object() || !profile->contains("qualified") || (*profile)["qualified"] != true) {
    return std::unexpected(
        tasks_text_of("native.linux_image.install_before_update", "Install the Linux image before updating it"));
  }
  // This digest is the yardstick for the rest of the flow: the record in the template folder, the
  // staged record and the downloaded package are each compared with it.
  const std::string installed_digest = profile_digest(*profile);

  if (service::is_safe_folder_under(*home, folder)) {
    auto record = read_install_record(folder);
    if (!record) return std::unexpected(record.error());
    // A record for another digest means the folder holds an image the service has not switched to.
    // With A installed, an initialized record for B goes straight to activation without a
    // download, an uninitialized one for B is refused, and a record for A is a leftover that is
    // dropped below.
    if (*record && record_archive_digest(**record) != installed_digest) {
      if (!(*record)->initialized) {
        return std::unexpected(tasks_text_of("native.linux_image.unfinished_record",
                                       "The Linux image on this Mac carries an unfinished install record. Remove the "
                                       "environment from Host settings and set it up again."));
      }
      set_progress_release(package_release(**record));
      return activate_staged_image(folder, **record);
    }
    if (*record) remove_record_file(folder);
  }

  std::optional<InstallRecord> staged_record;
  const auto staged_there = exists_following_links(staged);
  if (!staged_there) return std::unexpected(staged_there.error());
  const bool staged_exists = *staged_there;
  if (staged_exists) {
    // Checked before the record is read or anything is removed, so a path that fails the check is
    // left as it was found.
    if (!service::is_safe_folder_under(*home, staged)) {
      return std::unexpected(tasks_text_of("native.linux_image.staged_path_not_private",
                                     "The staged Linux image path is not a private Host directory; existing files "
                                     "were preserved"));
    }
    auto record = read_install_record(staged);
    if (!record) return std::unexpected(record.error());
    // Stays empty when the staged folder has no record; such a folder is refused further down and
    // not overwritten.
    staged_record = std::move(*record);
  }

  std::optional<InstallRecord> prepared;
  // With A installed, a staged B is used as it is and the download skipped. A staged A is of no
  // use, so it is removed before the catalog is asked. With no match, an existing folder is an
  // error and a missing one leads to the download.
  auto match = compare_staged_record(staged_record, installed_digest);
  if (match.kind == StagedRecordMatch::Kind::Other) {
    // The record is dereferenced below without another test, so the Other result must come only
    // with a record present.
    prepared = staged_record;
  } else {
    if (match.kind == StagedRecordMatch::Kind::SameAsInstalled) {
      set_linux_image_stage("discard_staged");
      if (auto removed = remove_staged_template(staged); !removed) return std::unexpected(removed.error());
    } else if (staged_exists) {
      return std::unexpected(filled("native.linux_image.untracked_staged_update",
                                    "{path} is not a tracked Linux image update; remove it before updating", "path",
                                    staged.string()));
    }
    auto downloaded = download_staged_update(app, base_url, token, *profile, space_folder, staged);
    if (!downloaded) return std::unexpected(downloaded.error());
    // Success without a record means there is nothing newer. The list read at the start is
    // returned, and neither preparation nor activation runs.
    if (!*downloaded) {
      set_release_check(string_member(*profile, "release"), "", false);
      return *view;
    }
    prepared = std::move(*downloaded);
  }

  set_progress_release(package_release(*prepared));
  set_progress("refresh", "preparing", 0, 0, 100,
               tasks_text_of("native.linux_image.preparing", "Preparing the new Linux image"));
  set_linux_image_stage("initialize");
  // Staged images from an earlier run pass through here as well as new ones, so the step has to
  // cope with a template that is already initialized. The record it returns, not the one passed
  // in, goes on to activation.
  auto ready = on_worker([&] { return ensure_staged_template_initialized(*prepared, staged); });
  if (!ready) return std::unexpected("prepare the new Linux image: " + ready.error());
  if (!*ready) return std::unexpected(ready->error());

  platform::Clock& clock = linux_image_clock();
  // Adoption is tried a limited number of times with a pause after each failure. Running out of
  // attempts is not an error here: activation is still requested, and its answer decides the
  // outcome.
  for (int attempt = 1; attempt <= adopt_attempts; ++attempt) {
    if (clients::adopt_vm(ubuntu_staged_template_name)) break;
    clock.sleep_for(adopt_pause);
  }
  return activate_staged_image(folder, **ready);
}

}  // namespace

std::string requires_apple_silicon_text() {
  return tasks_text_of("native.linux_image.requires_apple_silicon", "Ubuntu Lume environments require Apple-Silicon macOS");
}

// Wraps the flow with the progress states around it. The final state is written while the permit
// is still held, so whoever gets the permit next finds it in place; the inner block then ends the
// permit before the result is returned.
TaskResult linux_image_install_task(common::AppHandle& app, std::string base_url, std::optional<std::string> token,
                                    SetupPermit permit) {
  service::clean_temporary_files();
  set_install_progress("checking", 0, 0, 0, "");
  TaskResult result = install_flow(app, base_url, token);
  if (result) {
    set_install_progress("done", 0, 0, 100, "");
  } else {
    set_install_progress("error", 0, 0, 0, result.error());
  }
  { SetupPermit released = std::move(permit); }
  return result;
}

// Needs a folder that already holds an unpacked image and its record, whether from this run or an
// earlier one. It prepares the template, registers it, and only then drops the record.
TaskResult resume_and_register(const fs::path& folder) {
  auto home = home_path();
  if (!home) return std::unexpected(home.error());
  if (!service::is_safe_folder_under(*home, folder)) {
    return std::unexpected(tasks_text_of("native.linux_image.template_path_not_private",
                                   "Ubuntu template path is not a private Host directory; existing files were "
                                   "preserved"));
  }
  auto record = read_install_record(folder);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::unexpected(tasks_text_of("native.linux_image.progress_missing", "Ubuntu installation progress is missing"));
  // Built before the template is prepared, so a package that cannot be registered fails without
  // that work being started.
  auto registration = package_registration((*record)->package);
  if (!registration) return std::unexpected(registration.error());
  set_install_progress("preparing", 0, 0, 100,
                       tasks_text_of("native.linux_image.resuming", "Resuming the downloaded Ubuntu environment"));
  auto ready = on_worker([&] { return ensure_template_initialized(**record); });
  if (!ready) return std::unexpected("resume Ubuntu installation: " + ready.error());
  if (!*ready) return std::unexpected(ready->error());
  set_install_progress("reconnecting", 0, 0, 100, "");
  auto answer = clients::register_environment(ubuntu_guest_profile, *registration);
  // The record is still in the folder at this point, which is what lets a retry come back here and
  // skip the download.
  if (!answer) {
    return std::unexpected(filled("native.linux_image.register_failed_kept",
                                  "{error}. Your downloaded Ubuntu environment was kept; retry setup to finish "
                                  "without downloading again.",
                                  "error", answer.error()));
  }
  // Must follow a successful registration. Deleted any earlier, the record would be missing when a
  // failed registration is retried, and this function would answer that the installation progress
  // is missing.
  remove_record_file(folder);
  return *answer;
}

// Same frame as the installation task: cleanup, the flow, the final state, then the release of the
// permit. An update that finds nothing newer also ends as done.
TaskResult linux_image_refresh_task(common::AppHandle& app, std::string base_url, std::optional<std::string> token,
                                    SetupPermit permit) {
  service::clean_temporary_files();
  set_progress("refresh", "checking", 0, 0, 0, "");
  TaskResult result = refresh_flow(app, base_url, token);
  if (result) {
    set_refresh_done();
  } else {
    set_refresh_error(result.error());
  }
  { SetupPermit released = std::move(permit); }
  return result;
}

// Has three outcomes: an error, an empty optional when the installed image is current, or the
// record of an image now unpacked in the staged folder. The caller must have cleared that folder
// first.
std::expected<std::optional<InstallRecord>, std::string> download_staged_update(
    common::AppHandle& app, const std::string& base_url, const std::optional<std::string>& token,
    const nlohmann::json& profile, const fs::path& space_folder, const fs::path& staged_folder) {
  using Staged = std::optional<InstallRecord>;
  auto settings = linux_image_settings();
  const std::string installed_digest = profile_digest(profile);
  const std::string installed_release = string_member(profile, "release");

  set_linux_image_stage("fetch_catalog");
  auto release = settings->pack.fetch_release(base_url, token);
  if (!release) return std::unexpected(release.error());
  switch (linux_image_update_state(profile, *release)) {
    case UpdateState::NotInstalled:
      return std::unexpected(
          tasks_text_of("native.linux_image.install_before_update", "Install the Linux image before updating it"));
    case UpdateState::Current:
      return Staged{};
    case UpdateState::UpdateAvailable:
      break;
  }
  // Published before the download starts, so the available release is known even if a later step
  // fails.
  set_release_check(installed_release, release->release, true);
  set_progress_release(release->release);

  auto home = home_path();
  if (!home) return std::unexpected(home.error());
  const fs::path downloads = image_download_folder(*home);

  set_linux_image_stage("disk_space");
  // Bytes already on disk are passed along with the full size. For an archive of 1000 bytes with
  // 400 present, this check gets 1000 and 400; the one after the download gets the package's size
  // twice, since the whole archive is there by then.
  const std::uint64_t present = settings->pack.find_partial(downloads, release->archive_sha256).value_or(0);
  if (auto space = check_refresh_space(space_folder, release->archive_bytes, present); !space) {
    return std::unexpected(space.error());
  }
  set_progress("refresh", "download", 0, release->archive_bytes, 0, "");
  set_linux_image_stage("download");
  auto notice = std::make_shared<ResumeNotice>();
  auto downloaded = settings->pack.download(
      base_url, token, downloads,
      [&app, notice](std::uint64_t received, std::uint64_t total) {
        emit_refresh_download_progress(app, *notice, received, total);
      },
      [notice](std::uint32_t attempt, std::uint32_t attempts, std::uint64_t resumed) {
        on_download_resumed(*notice, attempt, attempts, resumed);
      });
  if (!downloaded) {
    std::string text = foundation::localize_message(downloaded.error());
    set_linux_image_stage(packs::download_failure_stage(text));
    return std::unexpected(text);
  }
  // Each early exit between here and a successful unpack calls this, so a rejected or failed
  // archive does not go on taking up disk space.
  auto drop_archive = [&] { (void)common::remove_temporary_path(downloaded->path); };

  // The download was given only the address and token, not the release fetched above, so its
  // package is compared again. If it is the installed image after all, the archive is dropped and
  // the answer is "nothing newer".
  if (string_member(downloaded->package, "archive_sha256") == installed_digest) {
    drop_archive();
    return Staged{};
  }
  std::uint64_t bytes = 0;
  if (auto it = downloaded->package.find("archive_bytes");
      downloaded->package.is_object() && it != downloaded->package.end() && it->is_number_unsigned()) {
    bytes = it->get<std::uint64_t>();
  }
  set_linux_image_stage("disk_space");
  // Checked a second time because free space may have changed during the download, and the size
  // now comes from the package itself. A package without a usable size is checked with 0 and 0.
  if (auto space = check_refresh_space(space_folder, bytes, bytes); !space) {
    drop_archive();
    return std::unexpected(space.error());
  }
  set_progress("refresh", "preparing", bytes, bytes, 100,
               tasks_text_of("native.linux_image.unpacking", "Unpacking the new Linux image"));
  set_linux_image_stage("unpack");
  auto unpacked = on_worker([&] {
    return unpack_image_archive(downloaded->path, downloaded->package, staged_folder, release->sequence);
  });
  if (!unpacked) {
    drop_archive();
    return std::unexpected(filled("native.linux_image.extraction_task_failed",
                                  "Linux image extraction task failed: {error}", "error", unpacked.error()));
  }
  if (!*unpacked) {
    drop_archive();
    return std::unexpected(unpacked->error());
  }
  // The record is read back from the folder because that is what a later run will see. A folder
  // without one could not be resumed, so it is an error here.
  auto record = read_install_record(staged_folder);
  if (!record) return std::unexpected(record.error());
  if (!*record) {
    return std::unexpected(
        tasks_text_of("native.linux_image.staged_record_lost", "the staged Linux image lost its install record"));
  }
  return std::move(*record);
}

// Asks the daemon to replace the current image with the staged one and waits while it is busy. The
// folder is the template folder, whose record is cleared at the end; the record passed in may have
// come from there or from the staged folder.
TaskResult activate_staged_image(const fs::path& folder, const InstallRecord& record) {
  set_linux_image_stage("import");
  auto body = package_registration(record.package);
  if (!body) return std::unexpected(body.error());
  (*body)["staged_template_name"] = ubuntu_staged_template_name;
  // Left out of the request when the record has no sequence, so the daemon gets no invented
  // number.
  if (record.sequence) (*body)["catalog_sequence"] = *record.sequence;
  // Used for failures from building the request text to the end of the wait. Up to there the image
  // and its record are untouched, so the promise to continue later holds.
  auto kept = [](const std::string& error) {
    return filled("native.linux_image.activation_failed_kept",
                  "{error}. The downloaded Linux image was kept; the next update attempt continues from here.",
                  "error", error);
  };
  std::string text;
  // dump throws when a string in the package is not valid UTF-8; caught here, that becomes an
  // ordinary error and does not escape the task.
  try {
    text = body->dump();
  } catch (const std::exception& e) {
    return std::unexpected(kept(e.what()));
  }
  set_progress("refresh", "activating", 0, 0, 100,
               tasks_text_of("native.linux_image.activating", "Switching new Agent computers to the new Linux image"));
  platform::Clock& clock = linux_image_clock();
  // Set once for all attempts and taken from the steady clock, so a change of the computer's date
  // neither shortens nor lengthens the wait.
  const auto deadline = clock.now_steady() + activation_deadline;
  const std::string path = "/environments/" + std::string(ubuntu_guest_profile) + "/replace";

  nlohmann::json answer;
  for (;;) {
    std::string retry_text;
    auto reply = clients::daemon_request("POST", path, text);
    // No reply at all is treated as temporary, like a busy daemon, and tried again until the
    // deadline.
    if (!reply) {
      retry_text = reply.error();
    } else {
      auto outcome = clients::environment_replace_error(reply->status, reply->body);
      // A refusal the daemon states outright ends the wait at once; only a busy answer goes on to
      // the retry below.
      if (!outcome) return std::unexpected(kept(outcome.error()));
      if (auto* replaced = std::get_if<clients::EnvironmentReplaced>(&*outcome)) {
        answer = std::move(replaced->value);
        break;
      }
      retry_text = std::get<clients::EnvironmentBusy>(*outcome).detail;
    }
    // Tested after a request, so at least one is made even with a deadline of zero. With a 10
    // second deadline, a 3 second pause and instant replies, requests go out at 0, 3, 6, 9 and 12
    // seconds, and the one at 12 is the last.
    if (clock.now_steady() >= deadline) return std::unexpected(kept(retry_text));
    set_progress("refresh", "waiting", 0, 0, 100, retry_text);
    clock.sleep_for(activation_pause);
  }

  // The switch is done, so the record no longer stands for pending work. Kept, it would make a
  // later refresh look at this image as a possible activation again.
  remove_record_file(folder);
  auto home = home_path();
  if (!home) return std::unexpected(home.error());
  service::clean_lume_linux_staging(*home);

  std::string detail;
  // Each level is tested because the answer comes from another process. The detail is filled only
  // when previous_removed is exactly false: {"replaced": {"previous_removed": false}} gives the
  // general sentence, a detail string beside it is quoted, and a missing or true flag leaves the
  // text empty.
  if (answer.is_object()) {
    auto replaced = answer.find("replaced");
    if (replaced != answer.end() && replaced->is_object()) {
      auto removed = replaced->find("previous_removed");
      if (removed != replaced->end() && removed->is_boolean() && !removed->get<bool>()) {
        auto said = replaced->find("detail");
        if (said != replaced->end() && said->is_string()) {
          // The daemon's words, quoted as what it reported, never as the Host's.
          detail = filled("native.linux_image.active_with_detail", "The new Linux image is active. {detail}", "detail",
                          foundation::shown_detail(std::nullopt, {}, said->get<std::string>()));
        } else {
          detail = tasks_text_of("native.linux_image.active_previous_kept",
                           "The new Linux image is active. The previous image could not be deleted yet; it will be "
                           "retried.");
        }
      }
    }
  }
  set_progress("refresh", "done", 0, 0, 100, detail);
  set_installed_release(package_release(record));
  return answer;
}

// ---- removal --------------------------------------------------------------------------------

namespace {

// Removes an installation that exists only as files and a record on this computer. The staged
// update goes first, then the machine is stopped, and the state is checked again before anything
// in the template folder is deleted.
TaskResult local_removal(const fs::path& folder) {
  if (auto discarded = discard_staged_update(); !discarded) return std::unexpected(discarded.error());
  auto stopped = on_worker([] { return stop_template_vm(ubuntu_template_name); });
  if (!stopped) return std::unexpected("stop unfinished Ubuntu environment: " + stopped.error());
  if (!*stopped) return std::unexpected(stopped->error());

  auto view = clients::list_environments();
  if (!view) return std::unexpected(view.error());
  // The caller tested this already, but discarding and stopping came in between. If the service
  // has taken on the environment since then, deleting its files would pull them from under it.
  if (!is_removable_unverified_profile(*view)) {
    return std::unexpected(tasks_text_of("native.linux_image.changed_during_removal",
                                   "Ubuntu environment changed while preparing removal; retry Remove"));
  }
  const std::string changed =
      tasks_text_of("native.linux_image.progress_changed", "Ubuntu installation progress changed; its files were preserved");
  auto home = home_path();
  if (!home) return std::unexpected(home.error());
  if (!service::is_safe_folder_under(*home, folder)) return std::unexpected(changed);
  auto record = read_install_record(folder);
  if (!record) return std::unexpected(record.error());
  // The record is the proof that the folder belongs to an unfinished installation. Without it the
  // files are kept.
  if (!*record) return std::unexpected(changed);
  // Renamed aside first: a removal cut short never leaves a template without its install record,
  // which both Remove and a new installation would refuse.
  if (auto warning = common::remove_kept_path(folder)) {
    return std::unexpected("remove unfinished Ubuntu environment: " + *warning);
  }
  home = home_path();
  if (!home) return std::unexpected(home.error());
  service::clean_lume_linux_staging(*home);

  auto answer = clients::list_environments();
  if (!answer) return std::unexpected(answer.error());
  // The caller reports this as a lost task, the progress record untouched.
  if (!answer->is_object()) throw std::runtime_error("the host service's environment list is not a JSON object");
  // The list may still show the profile as installed, so the flag is set to false in the copy that
  // is returned. This changes nothing in the service.
  if (auto profiles = answer->find("profiles"); profiles != answer->end() && profiles->is_array()) {
    for (auto& profile : *profiles) {
      if (profile.is_object() && profile.contains("guest_profile") && profile["guest_profile"] == ubuntu_guest_profile) {
        profile["installed"] = false;
      }
    }
  }
  return *answer;
}

// Chooses between two ways: files with an install record that the service has not verified are
// removed here, and everything else is left to the service. Partial downloads are cleared first in
// both cases.
TaskResult removal_flow() {
  auto home = home_path();
  if (!home) return std::unexpected(home.error());
  packs::remove_stale_partial_downloads(image_download_folder(*home), packs::linux_image_pack, std::nullopt,
                                        std::nullopt);
  home = home_path();
  if (!home) return std::unexpected(home.error());
  const fs::path folder = template_folder(*home);
  auto view = clients::list_environments();
  if (!view) return std::unexpected(view.error());

  bool local = false;
  if (is_removable_unverified_profile(*view)) {
    home = home_path();
    if (!home) return std::unexpected(home.error());
    if (service::is_safe_folder_under(*home, folder)) {
      auto record = read_install_record(folder);
      if (!record) return std::unexpected(record.error());
      // Local removal needs all three: a removable unverified profile, a private folder and a
      // record in it. If one is missing, the flag stays false and the service is asked.
      local = record->has_value();
    }
  }
  if (local) return local_removal(folder);

  auto answer = clients::remove_environment(ubuntu_guest_profile);
  if (!answer) return std::unexpected(answer.error());
  // Runs only after the service has removed the environment, so a refused removal leaves the
  // staged update ready for use.
  if (auto discarded = discard_staged_update(); !discarded) return std::unexpected(discarded.error());
  return *answer;
}

}  // namespace

// The permit moves into a local and is held until the function returns, past the progress update.
// A failed removal leaves the progress as it was, and the error travels only in the result.
TaskResult linux_image_removal_task(SetupPermit permit) {
  SetupPermit held = std::move(permit);
  TaskResult result = removal_flow();
  if (result) set_install_progress("idle", 0, 0, 0, "");
  return result;
}

std::expected<void, std::string> discard_staged_update() {
  auto home = home_path();
  if (!home) return std::unexpected(home.error());
  const fs::path staged = staged_template_folder(*home);
  home = home_path();
  if (!home) return std::unexpected(home.error());
  // A path that fails the check, or a record that is missing or unreadable, counts as nothing to
  // discard: the folder is left alone and removal goes on. remove_staged_template treats the same
  // cases as errors, because its callers need the folder gone.
  if (!service::is_safe_folder_under(*home, staged)) return {};
  auto record = read_install_record(staged);
  if (!record || !*record) return {};
  return remove_staged_template(staged);
}

// Success means the folder is gone or was never there. Anything without a readable install record
// is refused and kept.
std::expected<void, std::string> remove_staged_template(const fs::path& folder) {
  std::error_code error;
  // Looks at the path itself and not at a link's target, so a dangling link counts as present and
  // cannot pass for a missing folder.
  auto status = fs::symlink_status(folder, error);
  // Must come before the error test, since a missing path may set the error code too and would
  // then be reported as a failure.
  if (status.type() == fs::file_type::not_found) return {};
  // A folder that cannot be looked at may still hold a staged image: answered removed, the update
  // would go on to download into it.
  if (error)
    return std::unexpected(folder.string() + " could not be looked at: " +
                           platform::os_error_from_errno(error.value()).text());
  auto home = home_path();
  if (!home) return std::unexpected(home.error());
  const std::string untracked = filled("native.linux_image.untracked_staged_continue",
                                       "{path} is not a tracked Linux image update; remove it before continuing",
                                       "path", folder.string());
  if (!service::is_safe_folder_under(*home, folder)) return std::unexpected(untracked);
  auto record = read_install_record(folder);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::unexpected(untracked);
  // The machine is stopped before its folder is removed, so its files do not disappear while it
  // runs.
  auto stopped = on_worker([] { return stop_template_vm(ubuntu_staged_template_name); });
  if (!stopped) return std::unexpected("stop staged Ubuntu image: " + stopped.error());
  if (!*stopped) return std::unexpected(stopped->error());
  auto removed = on_worker([&] { return remove_staged_folder_step(folder); });
  if (!removed) return std::unexpected("remove staged Ubuntu image: " + removed.error());
  if (!*removed) return std::unexpected(removed->error());
  home = home_path();
  if (!home) return std::unexpected(home.error());
  service::clean_lume_linux_staging(*home);
  return {};
}

std::expected<void, std::string> remove_staged_folder_step(const fs::path& folder) {
  // remove_kept_path returns a value only when something went wrong, so an empty optional is the
  // success case.
  if (auto warning = common::remove_kept_path(folder)) return std::unexpected("remove staged Ubuntu image: " + *warning);
  return {};
}

}  // namespace quelby::computers
