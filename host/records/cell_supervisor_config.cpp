/*
 * Decides whether a Cell supervisor's configuration is acceptable and builds the paths it has to
 * agree with. Reading and validating are separate steps: read_cell_supervisor_config only turns
 * text into a structure, and validate_cell_supervisor_config applies the rules and returns the
 * first failure. The validation takes the cells root from the user's home, derives the data folder
 * from the cell id, and compares it with the configured one by path components. No state is kept
 * between calls, and failures come back as values.
 */
#include "host/records/cell_supervisor_config.hpp"

#include <optional>
#include <vector>

#include "host/records/cell_record_rules.hpp"
#include "platform/known_folders.hpp"

namespace quelby::records {

using foundation::NativeError;

namespace {

// Shared by the identity and the fallback checks, so the error does not tell which field was
// wrong.
NativeError invalid_config() {
  return NativeError::coded("native.cell_supervisor.invalid_config", "Vizavuru Dizo supervisor configuration is invalid");
}
NativeError invalid_routes() {
  return NativeError::coded("native.cell_supervisor.invalid_routes", "Vizavuru Dizo route configuration is invalid");
}

// The names are views into the text that was split, so they are valid only as long as that text
// lives.
struct PathParts {
  bool absolute = false;
  bool has_parent_step = false;
  std::vector<std::string_view> names;
};

// Splits at both kinds of slash and drops empty and "." steps: "/a//b/./c/" gives absolute with a,
// b, c. A ".." is flagged and not resolved.
PathParts path_parts(std::string_view text) {
  PathParts parts;
  parts.absolute = !text.empty() && (text.front() == '/' || text.front() == '\\');
  std::size_t start = 0;
  // The bound includes the size, so a trailing slash leads to one last pass with an empty name,
  // which is dropped. After that pass `start` is past the end and the loop stops before substr
  // could throw.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(start, end - start);
    if (name == "..") parts.has_parent_step = true;
    if (!name.empty() && name != ".") parts.names.push_back(name);
    start = end + 1;
  }
  return parts;
}

// Without a partition the revision must be 0; with one, a relay URL and a non-zero revision are
// required too.
bool relay_partition_valid(const CellSupervisorConfig& c) {
  if (c.relay_partition_id.empty()) return c.relay_route_revision == 0;
  return !c.relay_url.empty() && c.relay_route_revision != 0 && is_relay_partition_id(c.relay_partition_id);
}

bool identity_valid(const CellSupervisorConfig& c) {
  // Only the two flags may be used below, since the names would point into a temporary string.
  // Further on, the digest's prefix is tested before `substr(7)`, so a shorter text never reaches
  // that call.
  PathParts home = path_parts(c.data_home.string());
  return c.schema == 1 && is_cell_identifier(c.cell_id) && c.customer_id >= 1 && c.generation != 0 &&
         is_valid_release_id(c.runtime_release) && is_hex_text(c.coordinator_revision, 40, true) &&
         !c.coordinator_schema_version.empty() && c.supervisor_config_digest.starts_with("sha256:") &&
         is_hex_text(std::string_view(c.supervisor_config_digest).substr(7), 64, true) && home.absolute &&
         !home.has_parent_step && c.bind_host == "127.0.0.1" && c.bind_port >= 1024 &&
         (c.migration_mode == "off" || c.migration_mode == "source" || c.migration_mode == "target") &&
         is_global_url(c.global_url);
}

bool routes_valid(const CellSupervisorConfig& c) {
  // The relay URL and its audience are either both set or both empty. The public URL is checked in
  // either case.
  return c.relay_url.empty() == c.relay_audience.empty() && relay_partition_valid(c) &&
         (c.relay_url.empty() || is_relay_url(c.relay_url)) && is_public_url(c.public_url);
}

bool fallback_valid(const CellSupervisorConfig& c) {
  // With no fallback release named, the other fallback fields are not looked at.
  if (c.fallback_runtime_release.empty()) return true;
  return c.switch_deadline.has_value() && is_valid_release_id(c.fallback_runtime_release) &&
         is_hex_text(c.fallback_coordinator_revision, 40, true) && !c.fallback_coordinator_schema_version.empty();
}

}  // namespace

std::expected<std::filesystem::path, NativeError> supervisor_cells_root() {
  auto home = platform::user_home_dir();
  if (!home) return std::unexpected(NativeError::coded("native.cell_supervisor.no_home", "no $HOME for Vizavuru Dizo"));
  return *home / ".k2k" / "cells";
}

std::expected<std::filesystem::path, NativeError> supervisor_config_path() {
  auto root = supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  return *root / "supervisor.json";
}

std::filesystem::path cell_data_home(const std::filesystem::path& cells_root, std::string_view cell_id) {
  return cells_root / "instances" / std::string(cell_id) / "data";
}

// Compares text only and asks nothing of the file system: "/a//b/" equals "/a/b", but a ".." on
// either side makes the answer false even for identical paths.
bool same_path_components(std::string_view a, std::string_view b) {
  PathParts left = path_parts(a);
  PathParts right = path_parts(b);
  return left.absolute == right.absolute && !left.has_parent_step && !right.has_parent_step &&
         left.names == right.names;
}

std::expected<CellSupervisorConfig, std::string> read_cell_supervisor_config(std::string_view text) {
  auto config = foundation::read_json_text<CellSupervisorConfig>(text);
  // An empty file is a configuration that is missing, and says so like any other wrong document.
  if (!config && text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return std::unexpected(config.error() + ", expected struct CellSupervisorConfig");
  return config;
}

CellSupervisorConfig clone_supervisor_config(const CellSupervisorConfig& config) { return config; }

// The order matters: the identity check vets the cell id before a path is built from it, and the
// first failing group decides the error.
std::expected<void, NativeError> validate_cell_supervisor_config(const CellSupervisorConfig& c) {
  if (!identity_valid(c)) return std::unexpected(invalid_config());
  auto root = supervisor_cells_root();
  if (!root) return std::unexpected(root.error());
  if (!same_path_components(c.data_home.string(), cell_data_home(*root, c.cell_id).string()))
    return std::unexpected(NativeError::coded("native.cell_supervisor.data_home_outside_root",
                                              "Vizavuru Dizo data directory is outside its private root"));
  if (!routes_valid(c)) return std::unexpected(invalid_routes());
  if (!fallback_valid(c)) return std::unexpected(invalid_config());
  auto keys = parse_json_value(c.global_signing_keys_json);
  if (!keys) return std::unexpected(NativeError::plain("parse Vudedo signing keys: " + keys.error()));
  // Valid JSON is not enough: `[]` and `{}` both end here, while text that cannot be parsed was
  // reported just above.
  if (!keys->is_object() || keys->empty())
    return std::unexpected(NativeError::coded("native.cell_supervisor.no_signing_key",
                                              "Vizavuru Dizo has no trusted Vudedo signing key"));
  return {};
}

}  // namespace quelby::records
