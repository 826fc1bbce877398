#include "host/records/cell_setup_state.hpp"

#include <array>

#include <openssl/crypto.h>

#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/private_files.hpp"
#include "platform/security.hpp"

namespace quelby::records {

using foundation::field;
using foundation::NativeError;
using foundation::RecordSchema;

namespace {

constexpr std::string_view kSetupFileName = "setup.json";
constexpr std::string_view kLegacyProfile = "legacy_monolith";

NativeError not_private() {
  return NativeError::coded("native.cell_setup.state_not_private",
                            "Vizavuru Dizo setup state is not a private regular file");
}

NativeError invalid_state() {
  return NativeError::coded("native.cell_setup.state_invalid", "Vizavuru Dizo setup state is invalid");
}

// Older files name the managed profile by its former word.
void repair_setup_value(nlohmann::json& value) {
  if (!value.is_object()) return;
  auto assignment = value.find("sourceAssignment");
  if (assignment == value.end() || !assignment->is_object()) return;
  auto profile = assignment->find("deployment_profile");
  if (profile != assignment->end() && profile->is_string() && profile->get<std::string>() == kLegacyProfile)
    *profile = "managed";
}

bool setup_state_valid(const CellSetupState& state) {
  return state.schema == 1 && state.source_assignment.cell_id.starts_with("cell_") && state.host_id.starts_with("host_");
}

// Phases at which a step begins afresh, so an earlier failure no longer describes it.
bool clears_failure(std::string_view phase) {
  static constexpr std::array<std::string_view, 8> phases = {
      setup_phase::installing_runtime, setup_phase::recovery_installing_runtime, setup_phase::elected,
      setup_phase::recovery_elected,   setup_phase::recovery_hold,               setup_phase::moving_to_managed,
      setup_phase::managed_recovery_hold, setup_phase::managed};
  for (auto p : phases)
    if (p == phase) return true;
  return false;
}

}  // namespace

const RecordSchema<CellSetupState>& json_schema(std::type_identity<CellSetupState>) {
  using S = CellSetupState;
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
                                          field("updatedAt", &S::updated_at).required(),
                                      }};
  return schema;
}

std::expected<CellSetupState, std::string> cell_setup_state_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<CellSetupState>(value);
}

std::string cell_setup_state_to_json(const CellSetupState& state) {
  return foundation::write_json_text(state, foundation::JsonLayout::pretty) + "\n";
}

std::expected<std::filesystem::path, NativeError> setup_state_path() {
  auto root = supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  return *root / kSetupFileName;
}

std::expected<std::optional<CellSetupState>, NativeError> load_setup_state() {
  auto path = setup_state_path();
  if (!path) return std::unexpected(path.error());
  auto attributes = platform::query_file_attributes(*path);
  if (!attributes) {
    if (attributes.error().code == platform::win_error::file_not_found) return std::nullopt;
    return std::unexpected(NativeError::plain("read Cell setup state: " + attributes.error().text()));
  }
  // Only a regular file of the owner's own is a setup state: a link or a folder by that name is not.
  if ((*attributes & platform::file_attribute::reparse_point) || (*attributes & platform::file_attribute::directory) ||
      !is_private_to_current_user(*path))
    return std::unexpected(not_private());
  auto bytes = read_private_file(*path);
  if (!bytes) return std::unexpected(NativeError::plain("read Cell setup state: " + bytes.error().text()));
  auto value = parse_json_value(*bytes);
  if (!value) return std::unexpected(NativeError::plain("parse Cell setup state: " + value.error()));
  repair_setup_value(*value);
  auto state = cell_setup_state_from_value(*value);
  if (!state) return std::unexpected(NativeError::plain("parse Cell setup state: " + state.error()));
  if (!setup_state_valid(*state)) return std::unexpected(invalid_state());
  return std::optional<CellSetupState>(std::move(*state));
}

std::expected<void, NativeError> store_setup_state(CellSetupState& state, const platform::Clock& clock) {
  state.updated_at = cell_time_seconds(clock);
  const std::string text = cell_setup_state_to_json(state);
  auto path = setup_state_path();
  if (!path) return std::unexpected(path.error());
  const std::filesystem::path parent = path->parent_path();
  if (parent.empty())
    return std::unexpected(NativeError::coded("native.cell_setup.state_no_parent", "Cell setup state has no parent"));
  if (auto folder = make_private_folder(parent, "Cell setup directory"); !folder)
    return std::unexpected(NativeError::plain(folder.error()));
  if (auto written = replace_private_file(*path, text, private_file_steps("Cell setup state")); !written)
    return std::unexpected(NativeError::plain(written.error()));
  return {};
}

void set_setup_error(CellSetupState& state, const NativeError& message) {
  state.error = message.text;
  state.error_code = message.code;
  state.error_params = message.params;
}

void set_setup_phase(CellSetupState& state, std::string_view phase) {
  state.phase = std::string(phase);
  if (!clears_failure(phase)) return;
  state.error.reset();
  state.error_code.reset();
  state.error_params.clear();
}

std::expected<SetupStart, NativeError> plan_hosting_start(const std::optional<CellSetupState>& state,
                                                          std::string_view host_id) {
  if (!state) return SetupStart::fresh;
  if (state->host_id != host_id)
    return std::unexpected(NativeError::coded("native.cell_setup.setup_other_host",
                                              "Vizavuru Dizo setup belongs to another Host enrollment"));
  return state->phase == setup_phase::managed ? SetupStart::fresh : SetupStart::resume;
}

std::expected<SetupStart, NativeError> plan_recovery_start(const std::optional<CellSetupState>& state,
                                                           std::string_view host_id,
                                                           const std::optional<std::string>& sealed_backup_root_key,
                                                           std::string_view recovery_backup_root_key) {
  if (!state) return SetupStart::fresh;
  if (state->host_id != host_id)
    return std::unexpected(NativeError::coded("native.cell_setup.recovery_other_host",
                                              "Vizavuru Dizo recovery belongs to another Host enrollment"));
  // Key material is compared in constant time.
  bool same_key = sealed_backup_root_key && sealed_backup_root_key->size() == recovery_backup_root_key.size() &&
                  CRYPTO_memcmp(sealed_backup_root_key->data(), recovery_backup_root_key.data(),
                                recovery_backup_root_key.size()) == 0;
  if (!same_key)
    return std::unexpected(NativeError::coded("native.cell_setup.recovery_code_mismatch",
                                              "This in-progress Cell setup uses another recovery code"));
  return SetupStart::resume;
}

}  // namespace quelby::records
