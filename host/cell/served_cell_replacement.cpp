#include "host/cell/served_cell_replacement.hpp"

#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <system_error>
#include <vector>

#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/cell_setup.hpp"
#include "host/cell/supervisor_install.hpp"
#include "host/cell/supervisor_refresh.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/unicode.hpp"
#include "host/records/cell_private_paths.hpp"
#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_secrets.hpp"
#include "host/records/cell_setup_state.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/private_files.hpp"
#include "platform/files.hpp"

namespace quelby::cell {

namespace fs = std::filesystem;
using foundation::NativeError;

namespace {

constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::string_view kCellIdFile = "cell-id";
constexpr std::string_view kSetupFile = "setup.json";
constexpr std::string_view kSecretsFile = "identity.dpapi";
constexpr std::string_view kConfigFile = "supervisor.json";
constexpr std::string_view kInstanceFolder = "instance";
constexpr std::string_view kServedNote = "served-generation";
// Written into a copy that can be neither moved aside nor rid of its Cell's id: the copy is given
// up, and no start reads it as kept.
constexpr std::string_view kGivenUpMark = "given-up";
// The same mark beside the copy, in the cells root, for a copy in which nothing can be written (every
// name in it held): "<copy>.given-up". It stands for the copy under the copy's name only, so it goes
// before a new copy takes that name.
constexpr std::string_view kGivenUpSuffix = ".given-up";

struct Places {
  fs::path root;
  fs::path kept;
  fs::path partial;
  fs::path given_up_beside;
};

std::expected<Places, NativeError> places() {
  auto root = records::supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  fs::path kept = *root / std::string(kReplacedCellFolder);
  fs::path partial = kept;
  partial += std::string(kPartialSuffix);
  fs::path given_up_beside = kept;
  given_up_beside += std::string(kGivenUpSuffix);
  return Places{*root, std::move(kept), std::move(partial), std::move(given_up_beside)};
}

std::string path_text(const fs::path& path) { return foundation::utf8_lossy(path.native()); }

// What a set-aside or put-back cut short past its point of no return leaves, and what finishes it:
// the next start's settlement puts the kept Cell back, as a failed recovery's give-back does.

NativeError failure(std::string_view step, const std::string& cause) {
  return NativeError::plain(std::string(step) + ": " + cause);
}

// Whether a name is there (a link too), and what it is. A look that failed is its own answer: read
// as "not there" a kept copy would be taken for none and written over or never put back, read as
// "not a folder" it would be removed as cut short.
std::expected<fs::file_type, NativeError> kind_at(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  const auto there = platform::presence_from_look(fs::exists(status), ec);
  if (!there) return std::unexpected(failure("look at " + path_text(path), there.error().text()));
  return *there ? status.type() : fs::file_type::not_found;
}

std::expected<bool, NativeError> present(const fs::path& path) {
  auto kind = kind_at(path);
  if (!kind) return std::unexpected(kind.error());
  return *kind != fs::file_type::not_found;
}

std::expected<void, NativeError> remove_path(const fs::path& path, std::string_view step) {
  if (auto failed = common::remove_temporary_path(path)) return std::unexpected(failure(step, *failed));
  return {};
}

// Something kept goes by a rename aside first: a removal cut short never leaves a half of it under
// its own name to be read as whole.
std::expected<void, NativeError> remove_kept(const fs::path& path, std::string_view step) {
  if (auto failed = common::remove_kept_path(path)) return std::unexpected(failure(step, *failed));
  return {};
}

std::expected<bool, NativeError> is_plain_folder(const fs::path& path) {
  auto kind = kind_at(path);
  if (!kind) return std::unexpected(kind.error());
  return *kind == fs::file_type::directory;
}

// A rename is only as durable as the folder entry it changed.
std::expected<void, NativeError> sync_folder(const fs::path& folder) {
  if (auto synced = platform::sync_folder(folder); !synced)
    return std::unexpected(failure("flush " + path_text(folder), synced.error().text()));
  return {};
}

std::expected<void, NativeError> move(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec)
    return std::unexpected(failure("move " + path_text(from) + " to " + path_text(to),
                                   platform::os_error_from_errno(ec.value()).text()));
  if (auto synced = sync_folder(from.parent_path()); !synced) return synced;
  if (from.parent_path() != to.parent_path()) return sync_folder(to.parent_path());
  return {};
}

// The file's bytes, none when it is not there.
std::expected<std::optional<std::string>, NativeError> read_if_present(const fs::path& path) {
  auto there = present(path);
  if (!there) return std::unexpected(there.error());
  if (!*there) return std::optional<std::string>();
  auto bytes = records::read_private_file(path);
  if (!bytes) return std::unexpected(failure("read " + path_text(path), bytes.error().text()));
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<std::string, NativeError> read_kept_cell(const Places& at) {
  auto text = records::read_private_file(at.kept / std::string(kCellIdFile), 128);
  if (!text)
    return std::unexpected(
        failure("read the kept Vizavuru Dizo", platform::failure_naming(text.error(), at.kept / std::string(kCellIdFile))));
  std::string cell_id = *text;
  if (cell_id.ends_with('\n')) cell_id.pop_back();
  if (auto valid = records::check_cell_identifier(cell_id); !valid) return std::unexpected(valid.error());
  return cell_id;
}

// Removes the mark beside the copy; its failure answered.
std::expected<void, NativeError> drop_given_up_mark_beside(const Places& at) {
  auto there = present(at.given_up_beside);
  if (!there) return std::unexpected(there.error());
  if (!*there) return {};
  auto removed = platform::remove_own_file(at.given_up_beside);
  if (removed) return {};
  return std::unexpected(failure("remove the mark that a copy of the Vizavuru Dizo was given up " +
                                     path_text(at.given_up_beside),
                                 removed.error().text()));
}

}  // namespace

std::expected<std::optional<std::string>, NativeError> kept_served_cell() {
  auto at = places();
  if (!at) return std::unexpected(at.error());
  // A removal of the copy cut short is finished; a failure leaves it for a later run, since nothing
  // reads the removal name.
  (void)common::finish_removal(at->kept);
  auto copy = present(at->kept);
  if (!copy) return std::unexpected(copy.error());
  if (!*copy) {
    // A mark beside a copy that is gone marks nothing; the next copy removes it before it takes the
    // name, should it stay now.
    (void)drop_given_up_mark_beside(*at);
    return std::optional<std::string>();
  }
  // Only a folder of its own is a copy: a link there would have the parts read from wherever it
  // points. And a copy is made whole before it gets its name, its Cell's id last, so one without
  // the id is what a removal stopped short of deleting (by an earlier version, in place).
  auto folder = is_plain_folder(at->kept);
  if (!folder) return std::unexpected(folder.error());
  auto id = present(at->kept / std::string(kCellIdFile));
  if (!id) return std::unexpected(id.error());
  auto given_up = present(at->kept / std::string(kGivenUpMark));
  if (!given_up) return std::unexpected(given_up.error());
  auto given_up_beside = present(at->given_up_beside);
  if (!given_up_beside) return std::unexpected(given_up_beside.error());
  if (!*folder || !*id || *given_up || *given_up_beside) {
    if (!common::remove_kept_path(at->kept)) (void)drop_given_up_mark_beside(*at);
    return std::optional<std::string>();
  }
  auto cell_id = read_kept_cell(*at);
  if (!cell_id) return std::unexpected(cell_id.error());
  return std::optional<std::string>(std::move(*cell_id));
}

std::expected<void, NativeError> keep_served_cell(std::string_view cell_id) {
  if (auto valid = records::check_cell_identifier(cell_id); !valid) return std::unexpected(valid.error());
  auto at = places();
  if (!at) return std::unexpected(at.error());
  // A copy given up or cut short goes first; one that still cannot go holds the name.
  auto kept = kept_served_cell();
  if (!kept) return std::unexpected(kept.error());
  if (*kept) return std::unexpected(NativeError::plain("a copy of the Vizavuru Dizo on this Host is already kept"));
  auto earlier = present(at->kept);
  if (!earlier) return std::unexpected(earlier.error());
  if (*earlier)
    return std::unexpected(NativeError::plain("an earlier copy of the Vizavuru Dizo on this Host could not be removed "
                                              "yet (a file in " + path_text(at->kept) + " is held open)"));
  // A mark that a copy was given up would stand for this one.
  if (auto dropped = drop_given_up_mark_beside(*at); !dropped) return dropped;
  // A copy that was never finished is no copy.
  if (auto removed = remove_path(at->partial, "remove an unfinished copy of the Vizavuru Dizo"); !removed) return removed;
  if (auto folder = records::ensure_private_dir(at->partial); !folder) return folder;

  auto setup_path = records::setup_state_path();
  if (!setup_path) return std::unexpected(setup_path.error());
  auto setup = read_if_present(*setup_path);
  if (!setup) return std::unexpected(setup.error());
  if (!*setup) return std::unexpected(NativeError::plain("keep the Vizavuru Dizo on this Host: it has no setup state"));
  auto sealed = read_sealed_secrets(cell_id);
  if (!sealed) return std::unexpected(sealed.error());
  auto config = read_if_present(at->root / std::string(kConfigFile));
  if (!config) return std::unexpected(config.error());

  const std::pair<std::string_view, const std::optional<std::string>*> parts[] = {
      {kSetupFile, &*setup}, {kSecretsFile, &*sealed}, {kConfigFile, &*config}};
  for (const auto& [name, bytes] : parts) {
    if (!*bytes) continue;
    if (auto written = records::write_private_file(at->partial / std::string(name), **bytes); !written) return written;
  }
  if (auto written = records::write_private_file(at->partial / std::string(kCellIdFile), std::string(cell_id) + "\n");
      !written)
    return written;
  return move(at->partial, at->kept);
}

std::expected<void, NativeError> set_aside_served_cell() {
  auto at = places();
  if (!at) return std::unexpected(at.error());
  auto cell_id = read_kept_cell(*at);
  if (!cell_id) return std::unexpected(cell_id.error());
  if (auto stopped = stop_supervisor_before_reset(); !stopped) return stopped;
  // The configuration goes first: a supervisor started from it now would serve an empty data home.
  // Until it goes the Cell is whole and serves again on a failure.
  if (auto removed = remove_path(at->root / std::string(kConfigFile), "set aside the Vizavuru Dizo configuration");
      !removed)
    return std::unexpected(with_the_supervisor_task_given_back(removed.error()));
  const fs::path instance = at->root / "instances" / *cell_id;
  auto there = present(instance);
  if (!there) return std::unexpected(with_the_supervisor_left_stopped(there.error(), served_cell_kept_for_next_start()));
  if (!*there) return {};
  if (auto moved = move(instance, at->kept / std::string(kInstanceFolder)); !moved)
    return std::unexpected(with_the_supervisor_left_stopped(moved.error(), served_cell_kept_for_next_start()));
  return {};
}

std::expected<bool, NativeError> put_back_served_cell(platform::Clock& clock, bool restored_cell_unfinished) {
  auto kept = kept_served_cell();
  if (!kept) return std::unexpected(kept.error());
  auto at = places();
  if (!at) return std::unexpected(at.error());
  if (!*kept) {
    if (auto removed = remove_path(at->partial, "remove an unfinished copy of the Vizavuru Dizo"); !removed)
      return std::unexpected(removed.error());
    return false;
  }
  auto cell_id = read_kept_cell(*at);
  if (!cell_id) return std::unexpected(cell_id.error());
  const fs::path instance = at->root / "instances" / *cell_id;
  const fs::path kept_instance = at->kept / std::string(kInstanceFolder);
  // A link (or anything but a folder) where the instance is kept was never kept by this Host: it
  // goes itself, and nothing is moved from wherever it points.
  auto kept_kind = kind_at(kept_instance);
  if (!kept_kind) return std::unexpected(kept_kind.error());
  bool instance_kept = *kept_kind == fs::file_type::directory;
  if (*kept_kind != fs::file_type::not_found && !instance_kept) {
    if (auto removed = remove_path(kept_instance, "remove what stands for the kept instance"); !removed)
      return std::unexpected(removed.error());
  }
  // Only the replacement's own dark target gives way: a Cell whose data home has served is left
  // running as it is, unless the owner discards a restored Cell that the recovery never finished
  // (the coordinator never took it as the Cell's home).
  if (instance_kept && !restored_cell_unfinished) {
    auto served = present(instance / std::string(kServedNote));
    if (!served) return std::unexpected(served.error());
    if (*served)
      return std::unexpected(NativeError::coded(
          "native.cell_supervisor.target_has_served",
          "refusing to reset a Vizavuru Dizo whose data has served as the active Vizavuru Dizo on this Host"));
  }
  if (auto stopped = stop_supervisor_before_reset(); !stopped) return std::unexpected(stopped.error());
  // Until the replacing instance goes, what ran before the put-back is whole and runs again on a
  // failure. The kept parts are what goes back; an unfinished installation's own set would bring
  // the replacement's files back at the next start.
  if (auto dropped = drop_interrupted_supervisor_install(); !dropped)
    return std::unexpected(with_the_supervisor_task_given_back(dropped.error()));

  // The removal fails only when the instance could not be renamed aside: it stands whole. Past it,
  // the served Cell's parts are what the next start puts back from the copy.
  const auto left_stopped = [](const NativeError& failed) {
    return std::unexpected(with_the_supervisor_left_stopped(failed, served_cell_kept_for_next_start()));
  };
  if (instance_kept) {
    if (auto removed = remove_kept(instance, "remove the replacing Vizavuru Dizo"); !removed)
      return std::unexpected(with_the_supervisor_task_given_back(removed.error()));
    if (auto folder = records::ensure_private_dir(instance.parent_path()); !folder) return left_stopped(folder.error());
    if (auto moved = move(kept_instance, instance); !moved) return left_stopped(moved.error());
  }

  auto config = read_if_present(at->kept / std::string(kConfigFile));
  if (!config) return left_stopped(config.error());
  auto sealed = read_if_present(at->kept / std::string(kSecretsFile));
  if (!sealed) return left_stopped(sealed.error());
  auto setup = read_if_present(at->kept / std::string(kSetupFile));
  if (!setup) return left_stopped(setup.error());
  auto setup_path = records::setup_state_path();
  if (!setup_path) return left_stopped(setup_path.error());
  // The replacement's status must not stand for the Cell that comes back.
  if (auto removed = remove_path(at->root / "supervisor-status.json", "remove the replacing supervisor's status");
      !removed)
    return left_stopped(removed.error());
  if (auto put = records::restore_file(at->root / std::string(kConfigFile), *config, true); !put)
    return left_stopped(put.error());
  if (auto put = restore_cell_secrets(*cell_id, *sealed); !put) return left_stopped(put.error());
  if (*setup) {
    if (auto put = records::write_private_file(*setup_path, **setup); !put) return left_stopped(put.error());
  }
  // The copy goes only once its Cell serves again: a start that cannot bring it up is tried again
  // from the copy by the next run.
  // Every part is back: a start that failed has the task given back over them once more, and the
  // copy stays for the next start.
  if (*config) {
    if (auto started = refresh_cell_supervisor(clock); !started)
      return std::unexpected(with_the_supervisor_task_given_back(started.error()));
  }
  // The Cell serves again from its own parts: a copy that cannot go now is given up where it is and
  // removed by the next settlement, so the answer is that it is back. One that cannot even be given
  // up would be put back once more by a later start, over whatever the Cell changes until then:
  // that is answered.
  if (auto dropped = drop_kept_served_cell(); !dropped)
    return std::unexpected(served_cell_copy_not_given_up(dropped.error()));
  return true;
}

std::expected<void, NativeError> drop_kept_served_cell() {
  auto at = places();
  if (!at) return std::unexpected(at.error());
  auto removed = remove_kept(at->kept, "remove the kept copy of the Vizavuru Dizo");
  if (removed) return {};
  // A copy that cannot be renamed aside now (a file held open in it) is no longer wanted either: it
  // loses its Cell's id, one file's step, or, when that file is held too, gets the mark that it is
  // given up, so no later start reads it as kept and puts it back over what the Cell that serves
  // has changed since; the next settlement removes it as cut short.
  const fs::path id = at->kept / std::string(kCellIdFile);
  auto id_removed = platform::remove_own_file(id);
  if (id_removed) return {};
  const std::string id_left = id_removed.error().text();
  auto marked = records::write_private_file(at->kept / std::string(kGivenUpMark), "given up\n");
  if (marked) return {};
  // Nothing in the copy can be written either (every name in it held): the mark goes beside it, in
  // a folder that holds nothing of it.
  auto beside = records::write_private_file(at->given_up_beside, "given up\n");
  if (beside) return {};
  return std::unexpected(failure(removed.error().text + "; its Cell's id could not be removed (" + id_left +
                                     ") nor the copy marked as given up (" + marked.error().text + ")",
                                 beside.error().text));
}

bool copy_left_after_put_back(const NativeError& failed) { return failed.code == kCopyNotGivenUpKey; }

NativeError served_cell_copy_not_given_up(NativeError failure) {
  return NativeError::coded(std::string(kCopyNotGivenUpKey),
                            "the Vizavuru Dizo that ran here runs again, but its kept copy could not be given up, so a "
                            "later start would put it back once more: {failure}",
                            {{"failure", std::move(failure)}});
}

// The next start's settlement puts the kept Cell back, as a failed recovery's give-back does.
NativeError served_cell_kept_for_next_start() {
  return NativeError::coded("native.cell_supervisor.cell_kept_for_next_start",
                            "the Vizavuru Dizo that served here is kept in {folder} and is put back at the next start",
                            {{"folder", NativeError::plain(std::string(kReplacedCellFolder))}});
}

bool kept_copy_awaits_restored_cell(const records::CellSetupState& state, std::string_view kept_cell_id) {
  return state.source_assignment.cell_id == kept_cell_id && state.phase == records::setup_phase::backup_restored;
}

namespace {

// What removals cut short left under their removal names in the cells root and its instances
// folder goes; a failure leaves it for a later run, since nothing reads those names.
void finish_cut_short_removals(const fs::path& root) {
  for (const fs::path& folder : {root, root / "instances"}) common::finish_removals_in(folder);
}

}  // namespace

std::expected<void, NativeError> settle_kept_served_cell(platform::Clock& clock) {
  if (auto at = places()) finish_cut_short_removals(at->root);
  auto kept = kept_served_cell();
  if (!kept) return std::unexpected(kept.error());
  if (!*kept) {
    auto put = put_back_served_cell(clock);  // only an unfinished copy to clear
    if (!put) return std::unexpected(put.error());
    return {};
  }
  auto state = records::load_setup_state();
  if (!state) return std::unexpected(state.error());
  const bool same_cell = *state && (*state)->source_assignment.cell_id == **kept;
  auto at = places();
  if (!at) return std::unexpected(at.error());
  if (*state && kept_copy_awaits_restored_cell(**state, **kept)) {
    // The restored Cell waits with its own instance and the served one's kept beside it. Without
    // either, a discard's put-back was cut short after it began to move them: it is finished, or
    // a start would run the restored Cell's configuration over the served data or over none.
    auto restored_there = present(at->root / "instances" / **kept);
    if (!restored_there) return std::unexpected(restored_there.error());
    auto served_kept = present(at->kept / std::string(kInstanceFolder));
    if (!served_kept) return std::unexpected(served_kept.error());
    if (*restored_there && *served_kept) return {};
    auto put = put_back_served_cell(clock, true);
    if (!put) return std::unexpected(put.error());
    return {};
  }
  // The served Cell's own state in place: the replacement never began, or a put-back got that far
  // and is finished now (its supervisor started again).
  auto setup_path = records::setup_state_path();
  if (!setup_path) return std::unexpected(setup_path.error());
  auto current = read_if_present(*setup_path);
  if (!current) return std::unexpected(current.error());
  auto kept_setup = read_if_present(at->kept / std::string(kSetupFile));
  if (!kept_setup) return std::unexpected(kept_setup.error());
  const bool served_state_back = *current && *kept_setup && **current == **kept_setup;
  if (!served_state_back && same_cell) {
    // The replacement's own recovery reached its hold: the new Cell took over, and the copy goes. A
    // removal that fails now is tried again by the next settlement, the copy given up meanwhile; one
    // that cannot even be given up is answered, as a later phase would have it put back.
    if ((*state)->phase == records::setup_phase::recovery_hold) return drop_kept_served_cell();
    // Any other phase of the same Cell beside a copy is nothing a replacement writes: nothing shows
    // which Cell holds the owner's newer data, so the copy stays and the owner decides.
    if (!records::is_recovery_phase((*state)->phase)) return {};
  }
  // Nothing shows that a new Cell took over: the kept one is what this Host has.
  auto put = put_back_served_cell(clock);
  if (!put) return std::unexpected(put.error());
  return {};
}

std::expected<std::optional<records::CellSupervisorStatus>, NativeError> refresh_settled_cell_supervisor(
    platform::Clock& clock) {
  auto guard = lock_cell_setup();
  if (!guard) return std::unexpected(guard.error());
  if (auto settled = settle_kept_served_cell(clock); !settled) return std::unexpected(settled.error());
  return refresh_cell_supervisor(clock);
}

}  // namespace quelby::cell
