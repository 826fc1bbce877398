/*
 * Keeps the record of which Cell runtime is installed and publishes the state of the runtime as a
 * JSON file under the cells root. Two schema tables define how InstalledRuntime and
 * CellRuntimeStatus are read and written, and the small functions after them pass values through
 * the shared JSON code. write_cell_runtime_status brings the parts together: it makes the folder,
 * takes its identity from the installed runtime or the built-in release, fills a status and
 * replaces the file in one step.
 */
#include "host/records/cell_runtime_status.hpp"
#include "platform/fixed_mode_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "host/records/cell_record_rules.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::records {

using foundation::field;
using foundation::JsonLayout;
using foundation::JsonSink;
using foundation::RecordSchema;

namespace {

// The identity members are members of the base; the table names them on the derived record.
template <class M>
M InstalledRuntime::*installed(M CellReleaseIdentity::*member) {
  // Naming a base member through the derived class still gives a pointer typed to the base. The
  // cast gives it the record type the table needs, and it is valid because a pointer to a base
  // member converts to the derived class.
  return static_cast<M InstalledRuntime::*>(member);
}

// Accepts 1 to 64 ASCII letters, digits, dots, underscores and hyphens. "2026-07-22.2" passes and
// "2026 07" fails at the space.
bool is_schema_version_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (unsigned char c : text) {
    // The ranges are spelled out so the result does not depend on the locale, and bytes above 127
    // match none of them.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

const RecordSchema<InstalledRuntime>& json_schema(std::type_identity<InstalledRuntime>) {
  using R = InstalledRuntime;
  // Only the three identity texts are required. The numbers and the package details may be
  // missing, so a record without them still reads. The identity fields spell out their types
  // because their pointers come through installed().
  static const RecordSchema<R> schema =
      RecordSchema<R>{"InstalledRuntime",
                      {
                          field<R, std::string>("release", installed(&CellReleaseIdentity::release)).required(),
                          field<R, std::string>("coordinator_revision",
                                                installed(&CellReleaseIdentity::coordinator_revision))
                              .required(),
                          field<R, std::string>("coordinator_schema_version",
                                                installed(&CellReleaseIdentity::coordinator_schema_version))
                              .required(),
                          field<R, std::uint64_t>("sequence", installed(&CellReleaseIdentity::sequence)),
                          field<R, std::uint64_t>("release_level", installed(&CellReleaseIdentity::release_level)),
                          field<R, std::uint64_t>("min_release_level",
                                                  installed(&CellReleaseIdentity::min_release_level)),
                          field<R, std::uint64_t>("pack_contract", installed(&CellReleaseIdentity::pack_contract)),
                          field("archive_sha256", &R::archive_sha256),
                          field("manifest_sha256", &R::manifest_sha256),
                          field("python_sha256", &R::python_sha256),
                          field("code_signing", &R::code_signing),
                          field("team_id", &R::team_id),
                          field("platform", &R::platform),
                      }}
          .object_only();
  return schema;
}

const RecordSchema<CellRuntimeStatus>& json_schema(std::type_identity<CellRuntimeStatus>) {
  using S = CellRuntimeStatus;
  // detail_code and detail_params are left out of the written text when they hold nothing, so a
  // reader must accept their absence. The platform and the numbers are not required either, unlike
  // the digests, which must be present even when empty. A status has no pack_contract, so that
  // number cannot be recovered from the file.
  static const RecordSchema<S> schema = RecordSchema<S>{"CellRuntimeStatus",
                                                        {
                                                            field("state", &S::state).required(),
                                                            field("release", &S::release).required(),
                                                            field("coordinator_revision", &S::coordinator_revision)
                                                                .required(),
                                                            field("coordinator_schema_version",
                                                                  &S::coordinator_schema_version)
                                                                .required(),
                                                            field("archive_sha256", &S::archive_sha256).required(),
                                                            field("manifest_sha256", &S::manifest_sha256).required(),
                                                            field("python_sha256", &S::python_sha256).required(),
                                                            field("code_signing", &S::code_signing).required(),
                                                            field("team_id", &S::team_id).required(),
                                                            field("detail", &S::detail).required(),
                                                            field("detail_code", &S::detail_code).omit_when_none(),
                                                            field("detail_params", &S::detail_params)
                                                                .omit_when_empty(),
                                                            field("platform", &S::platform),
                                                            field("sequence", &S::sequence),
                                                            field("release_level", &S::release_level),
                                                            field("min_release_level", &S::min_release_level),
                                                            field("updated_at", &S::updated_at).required(),
                                                        }}
                                                            .object_only();
  return schema;
}

// Checks the three texts only; sequence, levels and contract pass unchecked.
bool is_valid_cell_release(const CellReleaseIdentity& identity) {
  // Two dots in a row get a check of their own, so "cell-1..2" is refused whatever the id rule
  // says about single dots. The revision must be 40 hex digits long.
  return is_valid_release_id(identity.release) && identity.release.find("..") == std::string::npos &&
         is_hex_text(identity.coordinator_revision, 40, false) &&
         is_schema_version_text(identity.coordinator_schema_version);
}

// The release to report when no runtime is installed. The revision comes from the build settings
// while the other values are written here, so a change of built-in release has to update both
// places together.
const CellReleaseIdentity& builtin_cell_release() {
  // Static, so the reference handed out stays valid until the program ends.
  static const CellReleaseIdentity identity{
      .release = "cell-573-g5fe18bf55390",
      .coordinator_revision = std::string(build::cell_coordinator_revision),
      .coordinator_schema_version = "2026-07-22.2",
      .sequence = 0,
      .release_level = 14,
      .min_release_level = 6,
      .pack_contract = 1,
  };
  return identity;
}

// Takes JSON that is already parsed, whereas read_cell_runtime_status starts from text. A failure
// in either comes back as a message, not an exception to catch.
std::expected<InstalledRuntime, std::string> read_installed_runtime(const nlohmann::json& value) {
  return foundation::read_json_value<InstalledRuntime>(value);
}

// Writes into the caller's sink, so the record can sit inside a larger document.
void installed_runtime_to_json(const InstalledRuntime& runtime, JsonSink& out) {
  json_schema(std::type_identity<InstalledRuntime>{}).write(out, runtime);
}

// Writes a key and then its value, so the caller must have an object open in the sink. An empty
// map is still written here, while the status table leaves it out.
void write_detail_params_field(const std::map<std::string, foundation::NativeError>& params, JsonSink& out) {
  out.key("detail_params");
  foundation::JsonCodec<std::map<std::string, foundation::NativeError>>::write(out, params);
}

std::expected<CellRuntimeStatus, std::string> read_cell_runtime_status(std::string_view text) {
  return foundation::read_json_text<CellRuntimeStatus>(text);
}

std::string cell_runtime_status_to_json(const CellRuntimeStatus& status) {
  return foundation::write_json_text(status, JsonLayout::pretty);
}

// The writer below takes its path from here; a reader that does the same cannot drift to another
// file name.
std::filesystem::path cell_runtime_status_path(const std::filesystem::path& cells_root) {
  return cells_root / "runtime-status.json";
}

// An empty installed means that nothing is installed, not that something failed. An error is
// returned if either the folder or the file cannot be written.
platform::OsStatus write_cell_runtime_status(const std::filesystem::path& cells_root, std::string_view state,
                                            const std::optional<InstalledRuntime>& installed,
                                            const StatusDetail& detail) {
  // The folder comes first because the file is written inside it. If that fails, the function
  // returns before any status is built and an earlier file stays as it was.
  if (std::error_code made = platform::create_folders_with_mode(cells_root, 0755))
    return std::unexpected(platform::os_error_from_errno(made.value()));

  // From here on the identity fields are filled the same way for both sources, so a status names a
  // release even before the first install.
  const CellReleaseIdentity& identity = installed ? installed->identity() : builtin_cell_release();
  CellRuntimeStatus status;
  status.state = std::string(state);
  status.release = identity.release;
  status.coordinator_revision = identity.coordinator_revision;
  status.coordinator_schema_version = identity.coordinator_schema_version;
  status.sequence = identity.sequence;
  status.release_level = identity.release_level;
  status.min_release_level = identity.min_release_level;
  // The built-in identity has no archive, digests or signing details, so without an installed
  // runtime these stay at their defaults. The text fields among them are still written, as the
  // table requires them on reading.
  if (installed) {
    status.archive_sha256 = installed->archive_sha256;
    status.manifest_sha256 = installed->manifest_sha256;
    status.python_sha256 = installed->python_sha256;
    status.code_signing = installed->code_signing;
    status.team_id = installed->team_id;
    status.platform = installed->platform;
  }
  status.detail = detail.text;
  status.detail_code = detail.code;
  status.detail_params = detail.params;
  // The clock is read on each call, so writing an unchanged state again still moves updated_at. It
  // tells when the status was written, not when the state began.
  status.updated_at = cell_time_seconds(platform::default_clock());

  // Written whole through the atomic writer: a reader or a crash sees the earlier status or the
  // new one, and a failing disk is answered rather than taken for written. Not a private file: it
  // holds no secrets and takes the cells root's access rights.
  return platform::write_file_atomic(cell_runtime_status_path(cells_root), cell_runtime_status_to_json(status));
}

}  // namespace quelby::records
