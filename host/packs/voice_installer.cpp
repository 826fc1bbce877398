// Setting up, updating and removing local voice from the desktop application: the preconditions,
// the download under a cancellation watch, unpacking into a digest-named runtime folder, the
// commit, the supervisor's restart and the wait for ready, recovery after a failure past the
// commit, and the voice commands with the start-up task.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <utility>

#include "host/cell/served_cell_replacement.hpp"
#include "host/cell/cell_config_access.hpp"
#include "host/cell/runtime_archive.hpp"
#include "host/cell/supervisor_client.hpp"
#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/clients/host_calls.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/json_record.hpp"
#include "host/foundation/messages.hpp"
#include "host/packs/voice_checks.hpp"
#include "host/packs/voice_runtime.hpp"
#include "host/records/cell_hosted_backup.hpp"
#include "host/records/cell_private_paths.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/private_files.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/system_info.hpp"

namespace quelby::packs {

namespace fs = std::filesystem;
using foundation::native_text;
using records::CellSupervisorConfig;

std::atomic<std::uint64_t>& voice_install_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::mutex& voice_operation_lock() {
  static std::mutex lock;
  return lock;
}

VoiceServices default_voice_services() {
  VoiceServices s;
  s.service_url = [] { return clients::default_service_url(); };
  s.session_token = [](std::string_view base) { return clients::stored_session_token(base); };
  s.load_config = []() -> std::expected<CellSupervisorConfig, std::string> {
    auto config = cell::load_cell_supervisor_config();
    if (!config) return std::unexpected(foundation::localize_message(std::move(config.error())));
    return std::move(*config);
  };
  s.get_me = [](std::string_view base, std::string_view token) { return clients::get_me(base, token); };
  s.get_host_info = [] { return clients::get_host_info(); };
  s.hosting_eligibility = [](std::string_view base, std::string_view token, std::string_view host_id) {
    return clients::cell_hosting_eligibility(base, token, host_id);
  };
  s.cell_runtime_dir = cell_runtime_dir_in_use;
  s.download = [](std::string_view base, const std::string& token, const fs::path& folder,
                  const ProgressCallback& progress) {
    return fetch_pack_catalog_and_download(base, token, voice_pack, std::nullopt, folder, progress);
  };
  s.current_release = [](std::string_view base, const std::string& token) {
    return fetch_runtime_pack_release(base, token, voice_pack);
  };
  s.extract_archive = [](const fs::path& archive, const fs::path& destination) -> std::expected<void, std::string> {
    auto extracted = cell::extract_archive_safely(archive, destination);
    // A refusal of what the archive holds goes by its code: its text quotes the archive (a member's
    // name), which must never read as this computer's disk failing.
    if (!extracted) return std::unexpected(extracted.error().code.value_or(extracted.error().text));
    return {};
  };
  // Makes sure this build's supervisor serves the Cell before the restart makes it read the new files.
  s.refresh_supervisor = []() -> std::expected<void, std::string> {
    auto refreshed = cell::refresh_settled_cell_supervisor();
    if (!refreshed) return std::unexpected(foundation::localize_message(std::move(refreshed.error())));
    return {};
  };
  s.restart_supervisor = []() -> std::expected<void, std::string> {
    auto answer = cell::supervisor_request("POST", "/restart");
    if (!answer) return std::unexpected(foundation::localize_message(std::move(answer.error())));
    return {};
  };
  s.physical_memory = []() -> std::optional<std::uint64_t> {
    auto memory = platform::total_physical_memory();
    return memory ? std::optional<std::uint64_t>(*memory) : std::nullopt;
  };
  s.free_space = [](const fs::path& folder) -> std::optional<std::uint64_t> {
    auto space = platform::free_disk_space(folder);
    return space ? std::optional<std::uint64_t>(*space) : std::nullopt;
  };
  s.clock = &platform::default_clock();
  return s;
}

VoiceServices& voice_services() {
  static VoiceServices services = default_voice_services();
  return services;
}

namespace {

platform::Clock& clock() {
  auto* c = voice_services().clock;
  return c ? *c : platform::default_clock();
}

std::string text(std::string_view key, std::string_view english) { return native_text(key, english); }

bool same_cell(const CellSupervisorConfig& a, const CellSupervisorConfig& b) {
  return a.cell_id == b.cell_id && a.generation == b.generation;
}

}  // namespace

// ---- preconditions ---------------------------------------------------------------------------

std::expected<CellSupervisorConfig, std::string> check_voice_preconditions(std::string_view base,
                                                                           std::string_view token) {
  auto& s = voice_services();
  auto config = s.load_config();
  if (!config) return std::unexpected(config.error());

  auto me = s.get_me(base, token);
  if (!me) return std::unexpected(me.error());
  const bool owner = me->is_object() && me->contains("role") && ((*me)["role"] == "owner" || (*me)["role"] == "admin") &&
                     me->contains("customer_id") && json_integer_equals((*me)["customer_id"], config->customer_id);
  if (!owner)
    return std::unexpected(text("native.voice.owner_required",
                                "Sign in as an owner or administrator of this computer’s workspace."));

  auto info = s.get_host_info();
  if (!info || !info->is_object() || !info->contains("host_id") || !(*info)["host_id"].is_string())
    return std::unexpected(text("native.voice.connect_first", "Connect this computer to your workspace first"));
  const std::string host_id = (*info)["host_id"].get<std::string>();

  auto answer = s.hosting_eligibility(base, token, host_id);
  if (!answer) return std::unexpected(answer.error());
  auto eligibility = foundation::read_json_value<records::CellHostingEligibility>(*answer);
  if (!eligibility) return std::unexpected("decode Vizavuru Dizo eligibility: " + eligibility.error());
  if (!eligibility->active_on_this_host || eligibility->active_generation != config->generation ||
      !config->accept_new_sessions || config->migration_mode != "off")
    return std::unexpected(text("native.voice.data_home_not_ready",
                                "Voice can be installed only on the computer that keeps your workspace, once it is "
                                "ready there."));

  if (auto voice = read_voice_config(*config); !voice) return std::unexpected(voice.error());

  auto runtime = s.cell_runtime_dir(*config);
  if (!runtime) return std::unexpected(runtime.error());
  // A script that could not be looked at is no outdated software: the owner would be sent to update
  // what may well be current, while the cause goes unsaid.
  const fs::path setup_script = *runtime / "app" / "coordinator" / "voice_setup.py";
  std::error_code ec;
  const auto script = fs::status(setup_script, ec);
  const auto there = platform::presence_from_look(fs::exists(script), ec);
  if (!there)
    return std::unexpected("look at the software that keeps your workspace: " +
                           platform::failure_naming(there.error(), setup_script));
  if (!fs::is_regular_file(script))
    return std::unexpected(text("native.voice.data_home_outdated",
                                "The software that keeps your workspace on this computer needs an update before "
                                "voice can be set up."));
  return std::move(*config);
}

// ---- helpers of the install ------------------------------------------------------------------------

std::expected<void, std::string> stage_voice_runtime(const fs::path& archive, const fs::path& staging,
                                                     std::string_view release, const fs::path& runtime_folder) {
  if (auto unpacked = unpack_voice_bundle(archive, staging); !unpacked) return unpacked;
  if (auto verified = verify_voice_bundle(staging, release); !verified) return verified;
  std::error_code ec;
  fs::rename(staging, runtime_folder, ec);
  if (ec) return std::unexpected(platform::os_error_from_errno(ec.value()).text());
  return {};
}

std::optional<Installation> parse_previous_voice_release(const std::expected<std::string, std::string>& read) {
  if (!read) return std::nullopt;
  auto installation = parse_installation(*read);
  if (!installation) return std::nullopt;
  return std::move(*installation);
}

std::optional<Installation> keep_matching_installation(const std::optional<Installation>& installation,
                                                       const CellSupervisorConfig& config) {
  if (installation && installation_matches_cell(*installation, config)) return installation;
  return std::nullopt;
}

Installation installation_or_disabled_copy(const std::optional<Installation>& kept, const Installation& fresh) {
  if (kept) return *kept;
  Installation copy = fresh;
  copy.enabled = false;
  return copy;
}

namespace {

// ---- the download under the cancellation watch --------------------------------------------------

struct DownloadRun {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  // The install answered before its abandoned download let go: the download then removes the
  // partial files itself once it has.
  bool answered_first = false;
  std::optional<std::expected<DownloadedPack, std::string>> result;
  std::stop_source stop;
};

// How long a cancelled install waits for its download to let go of its partial file. The download
// ends at its next step (a chunk, a second without one, a wait between attempts), which a loaded
// machine may take a while to reach; removing the partial before that would leave it behind, since
// a download holds its partial locked. Only a download stuck in the file system outlasts this.
constexpr std::chrono::seconds abandon_limit{60};

enum class Watched { finished, cancelled };

void remove_voice_partials(const fs::path& folder) {
  remove_stale_partial_downloads(folder, voice_pack, std::nullopt, std::nullopt);
}

Watched download_watched(const std::function<bool()>& cancelled, std::string_view base, const std::string& token,
                         const fs::path& folder, const ProgressCallback& progress,
                         std::optional<std::expected<DownloadedPack, std::string>>& out) {
  auto run = std::make_shared<DownloadRun>();
  auto download = voice_services().download;
  std::thread([run, download, base = std::string(base), token, folder, progress] {
    bool answered_first = false;
    {
      DownloadStopScope scope(run->stop.get_token());
      auto result = download(base, token, folder, progress);
      std::lock_guard lock(run->mutex);
      run->result.emplace(std::move(result));
      run->done = true;
      answered_first = run->answered_first;
      run->done_changed.notify_all();
    }
    if (answered_first) remove_voice_partials(folder);
  }).detach();

  std::unique_lock lock(run->mutex);
  for (;;) {
    if (cancelled()) break;
    if (run->done_changed.wait_for(lock, voice_cancel_watch, [&] { return run->done; })) {
      out = std::move(run->result);
      return Watched::finished;
    }
  }
  run->stop.request_stop();
  if (run->done_changed.wait_for(lock, abandon_limit, [&] { return run->done; })) {
    run->result.reset();
  } else {
    run->answered_first = true;
  }
  return Watched::cancelled;
}

// The voice state "downloading" with the whole percentage, for the Cell and the replaced revision.
ProgressCallback voice_progress(const CellSupervisorConfig& config, std::string revision) {
  auto copy = records::clone_supervisor_config(config);
  return std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(
      [copy = std::move(copy), revision = std::move(revision)](std::uint64_t received, std::uint64_t total) {
        // An abandoned download reports nothing more: the install has written its outcome.
        if (download_stop_requested()) return;
        note_voice_state(copy, revision, "downloading", received * 100 / std::max<std::uint64_t>(total, 1));
      });
}

struct InstallPlan {
  CellSupervisorConfig config;
  std::optional<Installation> kept;
  std::optional<nlohmann::json> earlier_config;
  Installation fresh;
};

// ---- the rollback record --------------------------------------------------------------------------
//
// Stored before the new installation record and dropped only once the update is ready or rolled
// back: what a rollback puts back (the installation and the configuration as they were), so that a
// rollback the disk did not let finish is finished by the next start or the next setup rather than
// lost. It applies while the installation it names is the installed one and switched on.

constexpr std::string_view rollback_record_name = "rollback.json";

struct RollbackRecord {
  std::string revision;  // of the update it would undo
  Installation restored;
  std::optional<nlohmann::json> earlier_config;
};

std::string rollback_record_text(const RollbackRecord& record) {
  nlohmann::json out = {{"revision", record.revision},
                        {"installation", nlohmann::json::parse(installation_to_json(record.restored))},
                        {"config", record.earlier_config ? *record.earlier_config : nlohmann::json()}};
  return out.dump();
}

std::optional<RollbackRecord> parse_rollback_record(std::string_view bytes) {
  const nlohmann::json value = nlohmann::json::parse(bytes, nullptr, false);
  if (!value.is_object() || !value.contains("revision") || !value["revision"].is_string() ||
      !value.contains("installation") || !value.contains("config"))
    return std::nullopt;
  auto restored = parse_installation(value["installation"].dump());
  if (!restored) return std::nullopt;
  RollbackRecord record{value["revision"].get<std::string>(), std::move(*restored), std::nullopt};
  if (value["config"].is_object()) record.earlier_config = value["config"];
  return record;
}

// Whether `candidate` is a runtime folder of this Cell's installation: a real folder (no link)
// inside `runtimes` holding the bundle's manifest. A look that failed is the cause: read as "not
// one", the runtime would stay on disk while its removal answers that voice is not installed.
std::expected<bool, std::string> is_runtime_folder_of_cell(const fs::path& candidate, const Installation& installation,
                                                           const CellSupervisorConfig& config) {
  if (!installation_matches_cell(installation, config)) return false;
  const fs::path manifest = candidate / voice_manifest_name;
  for (const auto& [path, kind] : {std::pair{candidate, fs::file_type::directory}, std::pair{manifest, fs::file_type::regular}}) {
    std::error_code ec;
    // The folder itself is never followed through a link; the manifest inside it may be one.
    const auto status = path == candidate ? fs::symlink_status(path, ec) : fs::status(path, ec);
    const auto there = platform::presence_from_look(fs::exists(status), ec);
    if (!there) return std::unexpected("look at the voice runtime: " + platform::failure_naming(there.error(), path));
    if (status.type() != kind) return false;
  }
  return true;
}

void remove_runtime_folder(const fs::path& runtimes, const Installation& installation,
                           const CellSupervisorConfig& config, std::optional<std::string>& failure) {
  const fs::path candidate = runtimes / installation.runtime;
  if (failure) return;
  auto ours = is_runtime_folder_of_cell(candidate, installation, config);
  if (!ours) failure = ours.error();
  if (!ours || !*ours) return;
  // Renamed aside first: a removal cut short never leaves part of a runtime under its digest,
  // which a later setup of that release would find and refuse.
  if (auto removed = common::remove_kept_path(candidate); removed) failure = *removed;
}

// Removing the record is what ends a rollback's claim: "remove <path>: <cause>" when it stays.
std::expected<void, std::string> drop_rollback_record(const fs::path& root) {
  const fs::path path = root / rollback_record_name;
  if (auto removed = platform::remove_own_file(path); !removed)
    return std::unexpected("remove " + path.string() + ": " + removed.error().text());
  return {};
}

// The configuration, then the installation record, as they were before the update.
std::expected<void, std::string> put_back(const CellSupervisorConfig& config, const Installation& restored,
                                          const std::optional<nlohmann::json>& earlier_config) {
  if (earlier_config) {
    auto written = records::write_private_file(voice_config_path(config), earlier_config->dump());
    if (!written) return std::unexpected(foundation::localize_message(std::move(written.error())));
  } else if (auto written = install_voice_config(config, restored); !written) {
    return written;
  }
  return write_voice_installation(restored);
}

std::string rollback_unfinished(const std::string& cause) {
  return foundation::fill_placeholders(
      text("native.voice.rollback_unfinished",
           "Putting the previous voice installation back failed: {error}. It is put back the next time Quelby Host "
           "starts or voice is set up. Your privacy choice is unchanged."),
      {{"error", cause}});
}

// The rollback record stayed although nothing is left for it to do: the next start removes it, and
// until then nothing is installed over it.
std::string rollback_record_left(bool put_back_now, const std::string& cause) {
  if (put_back_now)
    return foundation::fill_placeholders(
        text("native.voice.rollback_record_left",
             "The previous voice installation is put back, but the record of that rollback could not be removed: "
             "{error}. It is removed the next time Quelby Host starts or voice is set up. Your privacy choice is "
             "unchanged."),
        {{"error", cause}});
  return foundation::fill_placeholders(
      text("native.voice.stale_rollback_record_left",
           "A voice rollback record that no longer applies could not be removed: {error}. It is removed the next "
           "time Quelby Host starts or voice is set up. Your privacy choice is unchanged."),
      {{"error", cause}});
}

// A voice record as a start settles by it: none when it is not there or not a private regular file
// of this account's (no record this program wrote), and the disk's cause when it is there but could
// not be read, which says nothing of what it holds.
std::expected<std::optional<std::string>, std::string> read_record_to_settle(const fs::path& path) {
  // Owner, access list and size are those of the descriptor the record is read from.
  auto bytes = records::read_file_private_to_current_user(path, voice_file_cap);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  const auto code = bytes.error().code;
  if (code == platform::win_error::file_not_found || code == platform::win_error::access_denied ||
      code == platform::file_error::reparse_point_encountered || code == platform::file_error::file_too_large)
    return std::nullopt;
  return std::unexpected("read " + path.string() + ": " + bytes.error().text());
}

// The installation record, none when there is none of ours; the disk's cause when it is there but
// could not be read.
std::expected<std::optional<Installation>, std::string> read_installation_to_settle(const fs::path& root) {
  auto bytes = read_record_to_settle(root / "installation.json");
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto installation = parse_installation(**bytes);
  if (!installation) return std::nullopt;
  return std::optional<Installation>(std::move(*installation));
}

// Finishes a rollback that an earlier update could not finish; a record that no longer applies
// goes. The failure, when the files still cannot be read or put back, keeps the record; its text is
// the owner's, telling what was done and what is left for the next start.
std::expected<void, std::string> finish_unfinished_rollback() {
  auto root = voice_root();
  if (!root) return {};
  const fs::path path = *root / rollback_record_name;
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return {};
  auto bytes = read_record_to_settle(path);
  if (!bytes) return std::unexpected(rollback_unfinished(bytes.error()));
  auto record = *bytes ? parse_rollback_record(**bytes) : std::nullopt;
  auto current = read_installation_to_settle(*root);
  if (!current) return std::unexpected(rollback_unfinished(current.error()));
  auto config = voice_services().load_config();
  if (!config) return std::unexpected(rollback_unfinished(config.error()));
  const bool applies = record && *current && (*current)->revision == record->revision && (*current)->enabled &&
                       installation_matches_cell(record->restored, *config);
  if (applies) {
    if (auto put = put_back(*config, record->restored, record->earlier_config); !put)
      return std::unexpected(rollback_unfinished(put.error()));
  }
  // A record read back torn, empty or in a shape this program never wrote names nothing to put
  // back; the update it stood for stays installed, and the owner is told voice needs attention
  // rather than left with the update's own "installing" (both releases stay on disk).
  // The note goes first: when it cannot be stored the record stays for the next start.
  if (*bytes && !record && *current && (*current)->enabled && installation_matches_cell(**current, *config)) {
    if (auto noted = write_voice_state(*config, (*current)->revision, "needs_attention", std::nullopt); !noted)
      return std::unexpected(rollback_unfinished(noted.error()));
  }
  auto dropped = drop_rollback_record(*root);
  // What was put back is run whether or not its record could go: the record no longer applies to
  // the installation now in place, so it is only removed by a later start.
  if (applies) (void)voice_services().restart_supervisor();
  if (!dropped) return std::unexpected(rollback_record_left(applies, dropped.error()));
  return {};
}

std::string previous_revision(const InstallPlan& plan) { return plan.kept ? plan.kept->revision : std::string(); }

// A failure before the commit leaves the state "needs_attention"; when that cannot be written
// either, the answer says so beside the failure itself.
std::string with_attention_noted(const InstallPlan& plan, std::string error) {
  auto written = write_voice_state(plan.config, previous_revision(plan), "needs_attention", std::nullopt);
  if (!written) error += "; the voice state could not be recorded: " + written.error();
  return error;
}

// The stretch from the download to the new installation; a failure here leaves "needs_attention".
std::expected<Installation, std::string> fetch_and_stage(InstallPlan& plan, std::string_view base,
                                                         const std::string& token, bool automatic,
                                                         const fs::path& voice_folder,
                                                         const std::function<bool()>& cancelled) {
  const std::string cancelled_text = text("native.voice.setup_cancelled", "Voice setup was cancelled");
  std::optional<std::expected<DownloadedPack, std::string>> downloaded;
  if (download_watched(cancelled, base, token, voice_folder, voice_progress(plan.config, previous_revision(plan)),
                       downloaded) == Watched::cancelled) {
    remove_voice_partials(voice_folder);
    return std::unexpected(cancelled_text);
  }
  if (!*downloaded) {
    // A download that could not be stored here says why; one the network or the server stopped
    // keeps the general advice.
    if (auto cause = disk_failure_cause(downloaded->error()))
      return std::unexpected(foundation::fill_placeholders(
          text("native.voice.download_not_saved", "The voice download could not be saved on this computer: {error}"),
          {{"error", *cause}}));
    return std::unexpected(text("native.voice.download_unavailable",
                                "The voice download is unavailable. Check your connection and Quelby Host updates, "
                                "then try again."));
  }
  DownloadedPack pack = std::move(**downloaded);
  if (cancelled()) return std::unexpected(cancelled_text);

  auto again = check_voice_preconditions(base, token);
  if (!again) return std::unexpected(again.error());
  if (!same_cell(*again, plan.config))
    return std::unexpected(text("native.voice.data_home_changed_restart",
                                "Your workspace was moved or restored during setup. Start again on the computer "
                                "that keeps it now."));
  auto digest = file_sha256_hex(pack.path());
  if (!digest) return std::unexpected(digest.error());
  const nlohmann::json& package = pack.package();
  if (!package.is_object() || !package.contains("release") || !package["release"].is_string())
    return std::unexpected(text("native.voice.release_missing", "Voice release is missing"));
  const std::string release = package["release"].get<std::string>();
  note_voice_state(plan.config, "", "installing", std::nullopt);

  const fs::path runtimes = voice_folder / "runtimes";
  if (auto made = ensure_voice_directory(runtimes); !made) return std::unexpected(made.error());
  const fs::path runtime_folder = runtimes / *digest;
  // What earlier removals cut short left aside goes first.
  common::finish_removals_in(runtimes);
  // A look that failed is no "not unpacked yet": unpacking then would go over a release in place.
  const auto unpacked = platform::path_present(runtime_folder);
  if (!unpacked) return std::unexpected(platform::failure_naming(unpacked.error(), runtime_folder));
  bool unpack = !*unpacked;
  if (!unpack) {
    if (auto safe = ensure_voice_directory(runtime_folder); !safe) return std::unexpected(safe.error());
    // A folder under the release's digest that is not that release whole (damaged, or what an
    // older removal cut short) is moved aside and the release unpacked again.
    if (!verify_voice_bundle(runtime_folder, release)) {
      if (auto moved = common::remove_kept_path(runtime_folder)) return std::unexpected(*moved);
      unpack = true;
    }
  }
  if (unpack) {
    const fs::path staging = runtimes / (".stage-" + platform::temporary_writer_tag() + "-" + new_uuid_v4());
    // Made like the Cell runtime's staging folder: its mode must not follow the umask.
    if (std::error_code made = cell::create_runtime_folder(staging)) {
      return std::unexpected(made == std::errc::file_exists ? std::string("staging folder exists")
                                                            : platform::os_error_from_errno(made.value()).text());
    }
    auto staged = stage_voice_runtime(pack.path(), staging, release, runtime_folder);
    // A look that failed counts as a staging folder left, which the removal then meets for itself.
    std::error_code ec;
    if (fs::symlink_status(staging, ec).type() != fs::file_type::not_found) (void)common::remove_temporary_path(staging);
    if (!staged) return std::unexpected(staged.error());
  }

  auto third = check_voice_preconditions(base, token);
  if (!third) return std::unexpected(third.error());
  if (!same_cell(*third, plan.config) || cancelled())
    return std::unexpected(text("native.voice.cancelled_or_changed",
                                "Voice setup was cancelled, or your workspace was moved or restored"));
  Installation fresh;
  fresh.owner = std::string(voice_owner);
  fresh.cell_id = plan.config.cell_id;
  fresh.customer_id = plan.config.customer_id;
  fresh.generation = plan.config.generation;
  fresh.runtime = *digest;
  fresh.release = release;
  fresh.enabled = true;
  fresh.update_automatically = automatic;
  fresh.revision = new_uuid_v4();
  return fresh;  // the archive goes with `pack`
}

// Waits until `done` holds for the voice status, or the deadline passes; true when it held.
bool wait_for_status(const std::function<bool(const VoiceStatus&)>& done, std::chrono::seconds limit) {
  const auto deadline = clock().now_steady() + limit;
  for (;;) {
    if (clock().now_steady() >= deadline) return false;
    if (done(voice_status())) return true;
    clock().sleep_for(std::chrono::seconds(1));
  }
}

// Puts the previous installation back, or switches the new one off, and waits for that state.
std::string recover(const InstallPlan& plan, const std::string& first_error) {
  const std::string changed =
      text("native.voice.setup_stopped_changed",
           "Voice setup stopped because your workspace was moved or restored, or the installation changed. Your "
           "privacy choice is unchanged.");
  auto current = read_voice_installation();
  if (!current || current->revision != plan.fresh.revision) return changed;
  auto config = voice_services().load_config();
  if (!config || !same_cell(*config, plan.config)) return changed;
  const Installation restored = installation_or_disabled_copy(plan.kept, plan.fresh);
  // A put-back the disk does not let finish keeps the rollback record for the next start.
  if (auto put = put_back(plan.config, restored, plan.earlier_config); !put)
    return first_error + ". " + rollback_unfinished(put.error());
  // Put back: the record no longer applies, and a record left behind is dropped later.
  if (auto root = voice_root()) (void)drop_rollback_record(*root);
  (void)voice_services().restart_supervisor();
  const bool settled = wait_for_status(
      [&](const VoiceStatus& s) { return restored.enabled ? s.ready : s.state == "stopped"; }, voice_ready_wait);
  if (!settled)
    return first_error + ". " +
           text("native.voice.recovery_needs_attention",
                "Voice setup failed and recovery needs attention. Open Quelby Host and repair voice. Your privacy "
                "choice is unchanged.");
  const std::vector<std::pair<std::string, std::string>> params{{"error", first_error}};
  if (restored.enabled)
    return foundation::fill_placeholders(
        text("native.voice.failed_previous_running",
             "{error}. The previous voice installation is running. Your privacy choice is unchanged."),
        params);
  return foundation::fill_placeholders(
      text("native.voice.failed_voice_stopped", "{error}. Voice is stopped. Your privacy choice is unchanged."),
      params);
}

// From the stored installation to the services' ready; a failure here is handed to the recovery.
std::expected<VoiceStatus, std::string> commit_and_wait(const InstallPlan& plan,
                                                        const std::function<bool()>& cancelled) {
  if (auto written = install_voice_config(plan.config, plan.fresh); !written) return std::unexpected(written.error());
  note_voice_state(plan.config, plan.fresh.revision, "starting", std::nullopt);
  if (auto refreshed = voice_services().refresh_supervisor(); !refreshed) return std::unexpected(refreshed.error());
  if (auto restarted = voice_services().restart_supervisor(); !restarted) return std::unexpected(restarted.error());

  const auto deadline = clock().now_steady() + voice_ready_wait;
  for (;;) {
    if (clock().now_steady() >= deadline)
      return std::unexpected(text("native.voice.not_ready", "Voice did not become ready"));
    if (cancelled()) return std::unexpected(text("native.voice.setup_cancelled", "Voice setup was cancelled"));
    auto config = voice_services().load_config();
    if (!config) return std::unexpected(config.error());
    if (!same_cell(*config, plan.config))
      return std::unexpected(text("native.voice.data_home_changed", "Your workspace was moved or restored during setup"));
    VoiceStatus status = voice_status();
    if (status.ready) return status;
    clock().sleep_for(std::chrono::seconds(1));
  }
}

// The runtime folder of the release a replaced previous.json named, once nothing names it: neither
// the installation being replaced (now the previous one) nor the update. It is first renamed
// aside, so that a removal the disk or a kill cuts short leaves its removal name, which the next
// start or setup deletes, never a part of a runtime under the release's own name. A folder that
// cannot be renamed stays whole: it takes space but nothing reads it, and the update goes on.
void remove_replaced_runtime(const fs::path& runtimes, const Installation& replaced, const InstallPlan& plan) {
  if (!plan.kept || replaced.runtime == plan.kept->runtime || replaced.runtime == plan.fresh.runtime) return;
  const fs::path folder = runtimes / replaced.runtime;
  // One that cannot be looked at stays as well, as one that cannot be renamed does.
  if (auto ours = is_runtime_folder_of_cell(folder, replaced, plan.config); !ours || !*ours) return;
  (void)common::remove_kept_path(folder);
}

}  // namespace

std::expected<VoiceStatus, std::string> install_voice_runtime(std::string_view base, const std::string& token,
                                                              bool automatic_updates) {
  const std::uint64_t snapshot = voice_install_generation().load();
  std::lock_guard lock(voice_operation_lock());
  auto cancelled = [snapshot] { return voice_install_generation().load() != snapshot; };
  if (cancelled()) return std::unexpected(text("native.voice.setup_cancelled", "Voice setup was cancelled"));

  InstallPlan plan;
  auto config = check_voice_preconditions(base, token);
  if (!config) return std::unexpected(config.error());
  plan.config = std::move(*config);
  auto root = voice_root();
  if (!root) return std::unexpected(root.error());
  if (auto made = ensure_voice_directory(*root); !made) return std::unexpected(made.error());
  // What an earlier update left to put back goes back first: the installation it would restore is
  // the earlier one, not the update that failed.
  if (auto finished = finish_unfinished_rollback(); !finished) return std::unexpected(finished.error());
  if (auto capacity = check_voice_capacity(*root); !capacity) return std::unexpected(capacity.error());
  // An installation the disk does not let be read now is not a first one: an update over it would
  // have nothing to put back, and its rollback would switch voice off.
  auto installed = read_installation_to_settle(*root);
  if (!installed) return std::unexpected(installed.error());
  plan.kept = keep_matching_installation(*installed, plan.config);
  auto earlier = read_voice_config(plan.config);
  if (!earlier) return std::unexpected(earlier.error());
  plan.earlier_config = std::move(*earlier);

  note_voice_state(plan.config, previous_revision(plan), "downloading", 0);
  auto fresh = fetch_and_stage(plan, base, token, automatic_updates, *root, cancelled);
  if (!fresh) return std::unexpected(with_attention_noted(plan, fresh.error()));
  plan.fresh = std::move(*fresh);

  // Until the new installation is stored the earlier one stands as it was, and a failure is told
  // as it is: there is nothing for the recovery to put back.
  auto uncommitted = [&](std::string error) -> std::expected<VoiceStatus, std::string> {
    return std::unexpected(with_attention_noted(plan, std::move(error)));
  };
  if (plan.kept) {
    // The release the replaced record named is kept by nothing once the new record is stored.
    const auto replaced = parse_previous_voice_release(read_private_voice_file(*root / "previous.json"));
    auto written = records::write_private_file(*root / "previous.json", installation_to_json(*plan.kept));
    if (!written) return uncommitted(foundation::localize_message(std::move(written.error())));
    if (replaced) remove_replaced_runtime(*root / "runtimes", *replaced, plan);
  }
  const RollbackRecord record{plan.fresh.revision, installation_or_disabled_copy(plan.kept, plan.fresh),
                              plan.earlier_config};
  if (auto written = records::write_private_file(*root / rollback_record_name, rollback_record_text(record));
      !written) {
    // It may be in place with only its folder's flush failed; it names an update never installed.
    (void)drop_rollback_record(*root);
    return uncommitted(foundation::localize_message(std::move(written.error())));
  }
  if (auto written = write_voice_installation(plan.fresh); !written) {
    // The record can be in place with only its folder's flush failed: the update is then under way
    // on a disk that did not keep it safe, and is rolled back like any failure past this point.
    if (read_voice_installation() == plan.fresh) return std::unexpected(recover(plan, written.error()));
    (void)drop_rollback_record(*root);
    return uncommitted(written.error());
  }
  auto ready = commit_and_wait(plan, cancelled);
  if (!ready) return std::unexpected(recover(plan, ready.error()));
  // Ready: the rollback record goes. Were it to stay, the next start would undo this update, so it
  // is undone now instead and said so.
  if (auto dropped = drop_rollback_record(*root); !dropped) return std::unexpected(recover(plan, dropped.error()));
  return ready;
}

// ---- commands ----------------------------------------------------------------------------------

std::expected<VoiceStatus, std::string> remove_voice() {
  auto& s = voice_services();
  const std::string base = s.service_url();
  auto token = s.session_token(base);
  if (!token) return std::unexpected(text("native.voice.sign_in_to_remove", "Sign in to remove voice"));
  voice_install_generation().fetch_add(1);
  std::lock_guard lock(voice_operation_lock());

  auto config = check_voice_preconditions(base, *token);
  if (!config) return std::unexpected(config.error());
  auto installation = read_voice_installation();
  if (!installation || !installation_matches_cell(*installation, *config)) return voice_status();
  installation->enabled = false;
  installation->update_automatically = false;
  installation->revision = new_uuid_v4();
  if (auto written = install_voice_config(*config, *installation); !written) return std::unexpected(written.error());
  if (auto written = write_voice_installation(*installation); !written) return std::unexpected(written.error());

  const auto deadline = clock().now_steady() + voice_removal_wait;
  while (clock().now_steady() < deadline) {
    if (voice_status().state == "stopped") break;
    clock().sleep_for(std::chrono::milliseconds(250));
  }
  if (voice_status().state != "stopped")
    return std::unexpected(text("native.voice.removal_pending",
                                "Voice is disabled. Reopen Quelby Host to finish removing its models after the "
                                "service stops."));

  auto root = voice_root();
  if (!root) return std::unexpected(root.error());
  const fs::path runtimes = *root / "runtimes";
  // A runtimes folder that could not be looked at may hold the models: "not installed" is never
  // recorded over them.
  std::error_code ec;
  const auto runtimes_status = fs::symlink_status(runtimes, ec);
  const auto there = platform::presence_from_look(fs::exists(runtimes_status), ec);
  if (!there)
    return std::unexpected("look at the voice models: " + platform::failure_naming(there.error(), runtimes));
  if (fs::is_directory(runtimes_status)) {
    auto previous = parse_previous_voice_release(read_private_voice_file(*root / "previous.json"));
    std::optional<std::string> failure;
    remove_runtime_folder(runtimes, *installation, *config, failure);
    if (previous) remove_runtime_folder(runtimes, *previous, *config, failure);
    if (failure) return std::unexpected(*failure);
  }
  // The status is read from the state file: one that still holds the state before the removal
  // would answer the removal with it, so a failed write is the answer.
  if (auto written = write_voice_state(*config, installation->revision, "not_installed", std::nullopt); !written)
    return std::unexpected("Voice models were removed, but the voice state could not be recorded: " + written.error());
  return voice_status();
}

std::expected<void, std::string> set_voice_automatic_updates(bool enabled) {
  auto& s = voice_services();
  const std::string base = s.service_url();
  auto token = s.session_token(base);
  if (!token)
    return std::unexpected(text("native.voice.sign_in_to_change_updates", "Sign in to change voice updates"));
  std::lock_guard lock(voice_operation_lock());
  auto config = check_voice_preconditions(base, *token);
  if (!config) return std::unexpected(config.error());
  // The choice belongs to the installation that stays: an unfinished rollback is finished first.
  if (auto finished = finish_unfinished_rollback(); !finished) return std::unexpected(finished.error());
  auto installation = read_voice_installation();
  if (!installation || !installation_matches_cell(*installation, *config))
    return std::unexpected(text("native.voice.set_up_first", "Set up voice first"));
  installation->update_automatically = enabled;
  auto written = write_voice_installation(*installation);
  // The record can be in place with only its folder's flush failed: the choice then stands as the
  // disk holds it, and the answer says what the disk holds.
  if (!written && read_voice_installation() == *installation) return {};
  return written;
}

void voice_startup_task() {
  {
    // A rollback an earlier update could not finish is finished first, signed in or not; while the
    // disk still refuses, nothing is installed over it.
    std::lock_guard lock(voice_operation_lock());
    // What removals cut short left aside goes, in a real runtimes folder only (never through a link).
    std::error_code ec;
    if (auto root = voice_root(); root && fs::is_directory(fs::symlink_status(*root / "runtimes", ec)))
      common::finish_removals_in(*root / "runtimes");
    if (!finish_unfinished_rollback()) return;
  }
  auto& s = voice_services();
  const std::string base = s.service_url();
  auto token = s.session_token(base);
  if (!token) return;
  auto installation = read_voice_installation();
  if (!installation || !installation->enabled || !installation->update_automatically) return;
  auto release = s.current_release(base, *token);
  if (!release || release->release == installation->release) return;
  // Any other release, an older one too: the catalog decides which release this computer runs.
  (void)install_voice_runtime(base, *token, true);
}

}  // namespace quelby::packs
