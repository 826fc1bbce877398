/*
 * Keeps the setup record of a Cell on disk and decides from it what a hosting start, a recovery, a
 * return to managed hosting or a discard may do. Loading reads the file privately, parses it,
 * repairs one old value, decodes it and checks it, stopping at the first step that fails. Saving
 * stamps the time, stages a new file beside the old one and then commits it, in one call or in
 * two. The plan functions touch no file: they weigh the loaded state, the caller's arguments and
 * the LocalCellHistory flags, and answer with an action or a refusal. The order of their checks
 * decides which answer wins.
 */
#include "host/records/cell_setup_state.hpp"

#include <array>

#include <openssl/crypto.h>

#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/private_files.hpp"
#include "platform/files.hpp"
#include "platform/security.hpp"

namespace quelby::records {

using foundation::field;
using foundation::NativeError;
using foundation::RecordSchema;

namespace {

// Joined to the cells root in setup_state_path(), which load, stage and flush all go through, so
// they agree on one file.
constexpr std::string_view kSetupFileName = "setup.json";
// Recognised on reading only; repair_setup_value() turns it into "managed" before the record is
// decoded.
constexpr std::string_view kLegacyProfile = "legacy_monolith";

// The refusals of a setup state name its file, in every language: a person is to look at it.
NativeError not_private(const std::filesystem::path& path) {
  return NativeError::coded("native.cell_setup.state_not_private",
                            "Vizavuru Dizo setup state is not a private regular file: {path}",
                            {{"path", NativeError::plain(path.string())}});
}

// For a record that decoded but breaks setup_state_valid(). Text that cannot be parsed or decoded
// gets the "parse Cell setup state" failure in load_setup_state() instead.
NativeError invalid_state(const std::filesystem::path& path) {
  return NativeError::coded("native.cell_setup.state_invalid", "Vizavuru Dizo setup state is invalid: {path}",
                            {{"path", NativeError::plain(path.string())}});
}

// Older files name the managed profile by its former word.
void repair_setup_value(nlohmann::json& value) {
  // A value of an unexpected shape is left as it is, here and in the tests below. The repair
  // reports nothing itself; the decoding that follows judges the shape.
  if (!value.is_object()) return;
  auto assignment = value.find("sourceAssignment");
  if (assignment == value.end() || !assignment->is_object()) return;
  auto profile = assignment->find("deployment_profile");
  if (profile != assignment->end() && profile->is_string() && profile->get<std::string>() == kLegacyProfile)
    *profile = "managed";
}

// Checks what the field types cannot: the schema number and the prefixes of the two ids. The phase
// is left out on purpose of the format, since a file may hold an unknown word; such a record
// loads, and the plan functions deal with the word. A record with schema 2 is refused here even if
// every field decodes.
bool setup_state_valid(const CellSetupState& state) {
  return state.schema == 1 && state.source_assignment.cell_id.starts_with("cell_") && state.host_id.starts_with("host_");
}

// Phases at which a step begins afresh, so an earlier failure no longer describes it.
bool clears_failure(std::string_view phase) {
  // A phase that is not listed keeps the failure. An error set in "elected", for example, stays
  // through "supervisor_ready", "base_transfer", "catching_up" and "cutting_over", and goes when
  // "recovery_hold" is entered.
  static constexpr std::array<std::string_view, 8> phases = {
      setup_phase::installing_runtime, setup_phase::recovery_installing_runtime, setup_phase::elected,
      setup_phase::recovery_elected,   setup_phase::recovery_hold,               setup_phase::moving_to_managed,
      setup_phase::managed_recovery_hold, setup_phase::managed};
  for (auto p : phases)
    if (p == phase) return true;
  return false;
}

}  // namespace

// The tag parameter carries no data; it only selects the overload for this record type.
const RecordSchema<CellSetupState>& json_schema(std::type_identity<CellSetupState>) {
  using S = CellSetupState;
  // Built once, on the first call, and shared by later calls, so the returned reference stays
  // valid. The quoted names are the file's format: renaming a required one makes existing files
  // fail to load. A member added later must not be marked required, or files written before it
  // would be refused; backupId, which older files lack, is an example.
  static const RecordSchema<S> schema{"CellSetupState",
                                      {
                                          field("schema", &S::schema).required(),
                                          field("phase", &S::phase).required(),
                                          field("hostId", &S::host_id).required(),
                                          field("sourceAssignment", &S::source_assignment).required(),
                                          field("cellPublicKey", &S::cell_public_key).required(),
                                          field("migrationPublicKey", &S::migration_public_key).required(),
                                          field("migrationId", &S::migration_id),
                                          field("readinessNonce", &S::readiness_nonce),
                                          field("supervisorConfigDigest", &S::supervisor_config_digest),
                                          field("error", &S::error),
                                          field("errorCode", &S::error_code).omit_when_none(),
                                          field("errorParams", &S::error_params).omit_when_empty(),
                                          field("localCopyToRemove", &S::local_copy_to_remove).omit_when_zero(),
                                          field("backupId", &S::backup_id).omit_when_none(),
                                          field("updatedAt", &S::updated_at).required(),
                                      }};
  return schema;
}

// Neither repairs the value nor applies setup_state_valid(); load_setup_state() does both around
// this call. A caller with a value from elsewhere has to do the same to get the same guarantees.
std::expected<CellSetupState, std::string> cell_setup_state_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<CellSetupState>(value);
}

std::string cell_setup_state_to_json(const CellSetupState& state) {
  return foundation::write_json_text(state, foundation::JsonLayout::pretty) + "\n";
}

// Works the path out anew on each call and creates nothing. The folder is made only when a state
// is staged.
std::expected<std::filesystem::path, NativeError> setup_state_path() {
  auto root = supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  return *root / kSetupFileName;
}

// The three outcomes must stay apart for callers: a state, none, or an error. The plan functions
// read none as no setup at all, and both start plans answer it with a fresh start.
std::expected<std::optional<CellSetupState>, NativeError> load_setup_state() {
  auto path = setup_state_path();
  if (!path) return std::unexpected(path.error());
  // Only a regular file of the owner's own, private to it, is a setup state: a link or a folder by
  // that name is not. Owner and access list are those of the descriptor the state is read from.
  auto bytes = read_file_private_to_current_user(*path);
  if (!bytes) {
    const auto code = bytes.error().code;
    // The one code that means there is no setup. Adding another code here would let a file that
    // exists but cannot be read pass for a missing one.
    if (code == platform::win_error::file_not_found) return std::nullopt;
    if (code == platform::win_error::access_denied || code == platform::file_error::reparse_point_encountered)
      return std::unexpected(not_private(*path));
    return std::unexpected(NativeError::plain("read Cell setup state: " + platform::failure_naming(bytes.error(), *path)));
  }
  // A file that reads but does not parse (cut short, emptied, another build's) is no "not hosting":
  // it is refused by its name and left for a person, never replaced by a fresh start.
  const auto torn = [&](const std::string& cause) {
    return std::unexpected(NativeError::plain("parse Cell setup state: " + cause + ": " + path->string()));
  };
  auto value = parse_json_value(*bytes);
  if (!value) return torn(value.error());
  // Has to come before decoding, which reads the assignment from this value. Only the value in
  // memory changes; the file keeps the older word until a state is next stored.
  repair_setup_value(*value);
  auto state = cell_setup_state_from_value(*value);
  if (!state) return torn(state.error());
  if (!setup_state_valid(*state)) return std::unexpected(invalid_state(*path));
  return std::optional<CellSetupState>(std::move(*state));
}

namespace {

// The folder made private and the file form staged beside `setup.json`.
std::expected<StagedPrivateFile, NativeError> stage_setup_file(const CellSetupState& state) {
  // The text is fixed here, so updated_at must be set before this function is called; both callers
  // do that. Later changes to the state do not reach the staged file.
  const std::string text = cell_setup_state_to_json(state);
  auto path = setup_state_path();
  if (!path) return std::unexpected(path.error());
  const std::filesystem::path parent = path->parent_path();
  // A bare file name such as "setup.json" has an empty parent path, which would leave no folder to
  // make private.
  if (parent.empty())
    return std::unexpected(NativeError::coded("native.cell_setup.state_no_parent", "Cell setup state has no parent"));
  // Comes before staging because the new file is written into this folder, which must exist and be
  // private by then.
  if (auto folder = make_private_folder(parent, "Cell setup directory"); !folder)
    return std::unexpected(NativeError::plain(folder.error()));
  // The existing setup.json is not replaced yet; that waits for commit() on the returned handle.
  auto staged = stage_private_file(*path, text, private_file_steps("Cell setup state"));
  if (!staged) return std::unexpected(NativeError::plain(staged.error()));
  return std::move(*staged);
}

}  // namespace

// Stamps the caller's own state, so its updated_at has moved on even when staging or the commit
// then fails.
std::expected<void, NativeError> store_setup_state(CellSetupState& state, const platform::Clock& clock) {
  state.updated_at = cell_time_seconds(clock);
  auto staged = stage_setup_file(state);
  if (!staged) return std::unexpected(staged.error());
  if (auto committed = staged->commit(); !committed) return std::unexpected(NativeError::plain(committed.error()));
  return {};
}

// Takes the state by value: the caller's object keeps its old updated_at, and the stamped copy is
// read through state() on the result. Use this form when the write should be done before some
// other action and the commit after it; store_setup_state() does both at once.
std::expected<StagedSetupState, NativeError> stage_setup_state(CellSetupState state, const platform::Clock& clock) {
  state.updated_at = cell_time_seconds(clock);
  auto staged = stage_setup_file(state);
  if (!staged) return std::unexpected(staged.error());
  return StagedSetupState(std::move(state), std::move(*staged));
}

std::expected<void, NativeError> StagedSetupState::commit() {
  if (auto committed = file_.commit(); !committed) return std::unexpected(NativeError::plain(committed.error()));
  return {};
}

// Takes no state and sets no updatedAt; it works on whatever setup.json holds at the time.
std::expected<void, NativeError> flush_setup_state() {
  auto path = setup_state_path();
  if (!path) return std::unexpected(path.error());
  if (auto flushed = flush_private_file(*path, "flush Cell setup state: "); !flushed)
    return std::unexpected(NativeError::plain(flushed.error()));
  return {};
}

// All three members are overwritten together, so the code or parameters of an earlier failure
// cannot remain beside the new text. Nothing is written to disk here.
void set_setup_error(CellSetupState& state, const NativeError& message) {
  state.error = message.text;
  state.error_code = message.code;
  state.error_params = message.params;
}

// Both failures travel as whole NativeError parameters rather than as joined text, so each keeps
// its own code and parameters. The keys "error" and "cause" must match the placeholders in the
// message.
NativeError failure_not_recorded(NativeError failure, NativeError cause) {
  return NativeError::coded("native.cell_setup.failure_not_recorded",
                            "{error}; the setup state could not record it: {cause}",
                            {{"error", std::move(failure)}, {"cause", std::move(cause)}});
}

NativeError record_setup_failure(CellSetupState& state, NativeError failure, const platform::Clock& clock) {
  // The failure is copied into the state, not moved, because it is still needed as the return
  // value. The state in memory therefore carries it even if the store below fails.
  set_setup_error(state, failure);
  auto stored = store_setup_state(state, clock);
  if (stored) return failure;
  return failure_not_recorded(std::move(failure), std::move(stored.error()));
}

// Changes memory only; the caller stores the state afterwards. The phase must not be a view into
// state.phase itself, because it is read again after that string has been replaced. A failure that
// should be kept has to be set after the move to a phase listed in clears_failure().
void set_setup_phase(CellSetupState& state, std::string_view phase) {
  state.phase = std::string(phase);
  // Only a managed Cell's record can say its local copy is to go.
  if (phase != setup_phase::managed) state.local_copy_to_remove = false;
  if (!clears_failure(phase)) return;
  state.error.reset();
  state.error_code.reset();
  state.error_params.clear();
}

// "elected" is already outside, and so are the recovery phases, including "recovery_prepared".
bool is_before_election(std::string_view phase) {
  return phase == setup_phase::prepared || phase == setup_phase::installing_runtime ||
         phase == setup_phase::runtime_installed;
}

// "recovery_hold" and "managed_recovery_hold" are not in the list in spite of their names; the
// plan functions handle both by themselves. "backup_restored" is in it, so plan_recovery_start()
// has to test for that phase before its general recovery branch.
bool is_recovery_phase(std::string_view phase) {
  static constexpr std::array<std::string_view, 6> phases = {
      setup_phase::recovery_prepared, setup_phase::recovery_installing_runtime,
      setup_phase::recovery_runtime_installed, setup_phase::recovery_elected, setup_phase::restoring_backup,
      setup_phase::backup_restored};
  for (auto p : phases)
    if (p == phase) return true;
  return false;
}

namespace {

// The election's phases in which the Cell here is at most a dark target.
bool is_election_phase(std::string_view phase) {
  static constexpr std::array<std::string_view, 7> phases = {
      setup_phase::prepared,         setup_phase::installing_runtime, setup_phase::runtime_installed,
      setup_phase::elected,          setup_phase::supervisor_ready,   setup_phase::base_transfer,
      setup_phase::catching_up};
  for (auto p : phases)
    if (p == phase) return true;
  return false;
}

// Refuses both a hosting start and a recovery while the phase is "moving_to_managed".
NativeError returning_to_managed() {
  return NativeError::coded("native.cell_setup.returning_to_managed",
                            "Your Vizavuru Dizo is moving to managed hosting; finish that move first");
}

NativeError recovery_copy_kept() {
  return NativeError::coded("native.cell_setup.recovery_copy_kept",
                            "This Host keeps a recovery copy of your Vizavuru Dizo; remove it before setting the "
                            "Vizavuru Dizo up here again");
}

// The text promises what plan_recovery_start() does: the same code resumes, and another code
// restarts as long as nothing has been restored. Change the two together. It also answers a return
// to managed hosting that meets a recovery.
NativeError recovery_under_way() {
  return NativeError::coded("native.cell_setup.recovery_under_way",
                            "A recovery of your Vizavuru Dizo from a backup is under way on this Host, and no new "
                            "setup begins over it; unless your Vizavuru Dizo has run here since, running the recovery "
                            "again with your recovery code goes on with it, and while nothing has been restored "
                            "another recovery code begins it anew");
}

// Given when replace_served is false. The confirmation the text describes corresponds to that
// flag, with which the same call can answer replace.
NativeError served_here() {
  return NativeError::coded("native.cell_setup.recovery_over_served_cell",
                            "Your Vizavuru Dizo has run on this Host since this setup began; a recovery from a "
                            "backup would replace what it holds, so none is started over it. To replace it with the "
                            "backup, choose \u201cReplace with this backup\u201d under Restore and confirm: everything it "
                            "saved since that backup was made is then lost");
}

// The two ways out named here lead to plan_recovery_start() and to the give_back answer of
// plan_recovery_discard().
NativeError replacement_unfinished() {
  return NativeError::coded("native.cell_setup.replacement_unfinished",
                            "A backup is replacing your Vizavuru Dizo on this Host and the restored one is not "
                            "finished yet. Run the restore again with the same recovery code to finish it, or choose "
                            "\u201cDiscard this restore\u201d under Restore to have the one that ran here back with "
                            "everything it saved");
}

// Names the backup recorded in the state, the one to be finished, not the one just asked for.
NativeError other_backup_restoring(std::string_view backup_id) {
  return NativeError::coded("native.cell_setup.other_backup_restoring",
                            "The backup {backup} has been restored on this Host and is still to be finished. Run its "
                            "restore again with the same recovery code, or choose \u201cDiscard this restore\u201d under "
                            "Restore, before restoring another backup",
                            {{"backup", NativeError::plain(std::string(backup_id))}});
}

NativeError nothing_to_discard() {
  return NativeError::coded("native.cell_setup.no_recovery_to_discard",
                            "This Host has no recovery of your Vizavuru Dizo that can be discarded");
}

NativeError unknown_phase(std::string_view phase) {
  return NativeError::coded("native.cell_setup.unknown_phase",
                            "Vizavuru Dizo setup is in a step this Host does not know: {phase}",
                            {{"phase", NativeError::plain(std::string(phase))}});
}

// The phases a served Cell may be recovered over once the owner confirmed it.
bool is_known_phase(std::string_view phase) {
  return is_election_phase(phase) || is_recovery_phase(phase) || phase == setup_phase::cutting_over ||
         phase == setup_phase::recovery_hold;
}

// No sealed key never matches, not even an empty typed one. The sizes are compared first because
// CRYPTO_memcmp reads typed.size() bytes from both sides; a different length therefore ends the
// comparison early, and only the content is compared in constant time.
bool same_key(const std::optional<std::string>& sealed, std::string_view typed) {
  // Key material is compared in constant time.
  return sealed && sealed->size() == typed.size() &&
         CRYPTO_memcmp(sealed->data(), typed.data(), typed.size()) == 0;
}

NativeError code_mismatch() {
  return NativeError::coded("native.cell_setup.recovery_code_mismatch",
                            "This in-progress Cell setup uses another recovery code");
}

}  // namespace

// With a matching host, "catching_up" gives resume, "cutting_over" gives finish or resume
// depending on activated_for_this_move, and "recovery_elected" is refused. No key is compared
// here, unlike in a recovery start.
std::expected<SetupStart, NativeError> plan_hosting_start(const std::optional<CellSetupState>& state,
                                                          std::string_view host_id, LocalCellHistory local) {
  if (!state) return SetupStart::fresh;
  if (state->host_id != host_id)
    return std::unexpected(NativeError::coded("native.cell_setup.setup_other_host",
                                              "Vizavuru Dizo setup belongs to another Host enrollment"));
  const std::string& phase = state->phase;
  if (phase == setup_phase::managed) return SetupStart::fresh;
  if (is_election_phase(phase)) return SetupStart::resume;
  // Once the Cell here was activated, only the cut-over's last reports are left.
  if (phase == setup_phase::cutting_over)
    return local.activated_for_this_move ? SetupStart::finish : SetupStart::resume;
  if (phase == setup_phase::recovery_hold) return SetupStart::hosted;
  if (phase == setup_phase::moving_to_managed) return std::unexpected(returning_to_managed());
  // Must stand before the general recovery refusal below, which would also match and would hide
  // that a copy of the served Cell is being kept.
  if (local.replacing && is_recovery_phase(phase)) return std::unexpected(replacement_unfinished());
  if (phase == setup_phase::managed_recovery_hold) return std::unexpected(recovery_copy_kept());
  // A recovery needs the owner's recovery code: an election over it would elect a Cell on
  // whatever key the recovery sealed.
  if (is_recovery_phase(phase)) return std::unexpected(recovery_under_way());
  // Reached only by a word outside the setup_phase constants, since each of those is answered
  // above. A newly added phase ends up here until it gets a branch.
  return std::unexpected(unknown_phase(phase));
}

std::expected<SetupStart, NativeError> plan_recovery_start(const std::optional<CellSetupState>& state,
                                                           std::string_view host_id,
                                                           const std::optional<std::string>& sealed_backup_root_key,
                                                           std::string_view recovery_backup_root_key,
                                                           LocalCellHistory local, bool replace_served,
                                                           std::string_view backup_id) {
  // A managed record counts as no setup. The test comes before the host check, so it starts fresh
  // whichever host the record names.
  if (!state || state->phase == setup_phase::managed) return SetupStart::fresh;
  if (state->host_id != host_id)
    return std::unexpected(NativeError::coded("native.cell_setup.recovery_other_host",
                                              "Vizavuru Dizo recovery belongs to another Host enrollment"));
  const std::string& phase = state->phase;
  // Worked out once for the branches below. The replace answer does not look at it, because a
  // replacement is a new recovery and does not continue on the sealed key.
  const bool key_matches = same_key(sealed_backup_root_key, recovery_backup_root_key);
  if (phase == setup_phase::moving_to_managed) return std::unexpected(returning_to_managed());
  if (phase == setup_phase::managed_recovery_hold) return std::unexpected(recovery_copy_kept());
  // Restored: only the steps after the restore are left, whether or not this recovery's own
  // activation had begun.
  if (phase == setup_phase::backup_restored) {
    // Refused only when both ids are known and differ. With "b1" recorded, a request for "b2" is
    // refused, while an empty id goes on to the key check. Testing the backup before the key lets
    // the refusal name the backup that is waiting.
    if (!backup_id.empty() && state->backup_id && *state->backup_id != backup_id)
      return std::unexpected(other_backup_restoring(*state->backup_id));
    if (!key_matches) return std::unexpected(code_mismatch());
    return SetupStart::finish;
  }
  // "recovery_hold" counts as served by itself, whatever the flags say. This must come before the
  // resume and restart branches, which would otherwise run a recovery over a Cell that has served
  // without the owner's confirmation.
  if (local.served || phase == setup_phase::recovery_hold) {
    if (!replace_served) return std::unexpected(served_here());
    // The confirmation does not cover a phase this code does not know: with replace_served set,
    // such a word is still refused.
    if (!is_known_phase(phase)) return std::unexpected(unknown_phase(phase));
    return SetupStart::replace;
  }
  // Nothing has been restored yet: another code begins the recovery again on that code's key.
  if (is_recovery_phase(phase)) return key_matches ? SetupStart::resume : SetupStart::restart;
  // Unlike a recovery, an election is not begun again with another code; a key that differs is
  // refused and the state stays as it is.
  if (is_election_phase(phase) || phase == setup_phase::cutting_over) {
    if (!key_matches) return std::unexpected(code_mismatch());
    return SetupStart::resume;
  }
  return std::unexpected(unknown_phase(phase));
}

// Decides from the recovery alone: no host is compared, and a phase outside the recovery list
// passes, an unknown word included.
std::expected<void, NativeError> plan_managed_return(const std::optional<CellSetupState>& state,
                                                     LocalCellHistory local) {
  if (!state) return {};
  // Tested without regard to the phase, so a kept copy of the served Cell blocks the return even
  // when the phase is not a recovery one.
  if (local.replacing) return std::unexpected(replacement_unfinished());
  if (is_recovery_phase(state->phase)) return std::unexpected(recovery_under_way());
  return {};
}

std::expected<DiscardStart, NativeError> plan_recovery_discard(const std::optional<CellSetupState>& state,
                                                               LocalCellHistory local) {
  if (!state) return std::unexpected(nothing_to_discard());
  // Tested before the plain discard because both conditions can hold at once. With replacing true
  // and served false in "restoring_backup", the other order would answer discard, and the served
  // Cell would not be put back.
  if (local.replacing && is_recovery_phase(state->phase)) return DiscardStart::give_back;
  // "backup_restored" is included, so a restored Cell can still be discarded as long as it has not
  // served here.
  if (is_recovery_phase(state->phase) && !local.served) return DiscardStart::discard;
  return std::unexpected(nothing_to_discard());
}

}  // namespace quelby::records
