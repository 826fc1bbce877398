#include "host/cell/cell_config_access.hpp"


#include "host/common/shell_helpers.hpp"
#include "host/records/cell_private_paths.hpp"
#include "host/records/cell_supervisor_config.hpp"
#include "host/records/private_files.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"

namespace quelby::cell {

using foundation::NativeError;
using records::CellSupervisorConfig;

namespace {

// A configuration is a few kilobytes; the cap only keeps a planted huge file from being read whole.
constexpr std::size_t kConfigReadCap = 16u << 20;

NativeError unexpected_config_path() {
  return NativeError::coded(std::string(kUnexpectedConfigPathCode),
                            "the service supplied an unexpected Vizavuru Dizo config path");
}

}  // namespace

std::expected<CellSupervisorConfig, NativeError> read_cell_supervisor_config_file(const std::filesystem::path& path) {
  auto expected_path = records::supervisor_config_path();
  if (!expected_path) return std::unexpected(expected_path.error());
  if (!records::same_path_components(path.string(), expected_path->string())) return std::unexpected(unexpected_config_path());
  if (!path.is_absolute()) return std::unexpected(unexpected_config_path());

  // Owner and access list are checked on the one descriptor the bytes are then read from: a file
  // renamed over the configuration after a check by name is never read for it.
  const auto not_private = [] {
    return NativeError::coded("native.cell_supervisor.config_not_private",
                              "Vizavuru Dizo config must be a private regular file");
  };
  // A link is no private file; a folder or a FIFO at the name is refused (access denied) unread.
  auto file = platform::open_no_follow(path, platform::FileAccess::read);
  if (!file) {
    if (file.error().code == platform::file_error::reparse_point_encountered) return std::unexpected(not_private());
    return std::unexpected(NativeError::plain(common::cell_config_read_error(platform::failure_naming(file.error(), path))));
  }
  if (!platform::check_file_owner(file->get(), platform::Owners::account_or_root(platform::current_account_uid())))
    return std::unexpected(not_private());
  if (!records::is_private_to_current_user(file->get())) return std::unexpected(not_private());
  auto bytes = platform::read_descriptor_capped(file->get(), kConfigReadCap);
  if (!bytes)
    return std::unexpected(NativeError::plain(common::cell_config_read_error(platform::failure_naming(bytes.error(), path))));
  auto config = records::read_cell_supervisor_config(*bytes);
  if (!config) return std::unexpected(NativeError::plain(common::cell_config_parse_error(config.error())));
  if (auto valid = records::validate_cell_supervisor_config(*config); !valid) return std::unexpected(valid.error());
  return std::move(*config);
}

std::expected<CellSupervisorConfig, NativeError> load_cell_supervisor_config() {
  auto path = records::supervisor_config_path();
  if (!path) return std::unexpected(path.error());
  return read_cell_supervisor_config_file(*path);
}

std::expected<void, NativeError> write_cell_supervisor_config(const CellSupervisorConfig& config) {
  if (auto valid = records::validate_cell_supervisor_config(config); !valid) return valid;
  auto text = records::cell_supervisor_config_to_json(config);
  if (!text) return std::unexpected(NativeError::plain("serialize Vizavuru Dizo configuration: " + text.error()));
  auto path = records::supervisor_config_path();
  if (!path) return std::unexpected(path.error());
  return records::write_private_file(*path, *text);
}

}  // namespace quelby::cell
