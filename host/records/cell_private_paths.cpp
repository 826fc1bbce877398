#include "host/records/cell_private_paths.hpp"
#include "platform/fixed_mode_folders.hpp"

#include <system_error>

#include "host/records/private_files.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"

namespace quelby::records {

using foundation::NativeError;

namespace {

NativeError no_parent(const std::filesystem::path& path) {
  return NativeError::coded("native.cell_supervisor.no_parent", "{path} has no parent",
                            {{"path", NativeError::plain(path.string())}});
}

std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty() || parent == path || !path.has_filename()) return std::nullopt;
  return parent;
}

}  // namespace

std::expected<void, NativeError> ensure_private_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder, ec)) {
    auto self = std::filesystem::symlink_status(folder, ec);
    if (ec) return std::unexpected(NativeError::plain(platform::os_error_from_errno(ec.value()).text()));
    if (std::filesystem::is_symlink(self))
      return std::unexpected(NativeError::coded("native.cell_supervisor.symlink_directory",
                                                "refusing symbolic-link Cell directory {path}",
                                                {{"path", NativeError::plain(folder.string())}}));
  }
  if (auto made = make_private_folder(folder, folder.string()); !made)
    return std::unexpected(NativeError::plain(made.error()));
  return {};
}

std::expected<void, NativeError> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto parent = parent_folder(path);
  if (!parent) return std::unexpected(no_parent(path));
  if (auto dir = ensure_private_dir(*parent); !dir) return dir;
  if (auto written = replace_private_file(path, bytes, private_file_steps(path.string())); !written)
    return std::unexpected(NativeError::plain(written.error()));
  return {};
}

std::expected<void, NativeError> restore_file(const std::filesystem::path& path,
                                              const std::optional<std::string>& earlier, bool private_file) {
  if (!earlier) {
    // There was no file before: the one in its place goes, and a removal the disk refuses is
    // answered, never taken for a file put back.
    if (auto removed = platform::remove_own_file(path); !removed)
      return std::unexpected(NativeError::plain("remove " + path.string() + ": " + removed.error().text()));
    return {};
  }
  if (private_file) return write_private_file(path, *earlier);
  auto parent = parent_folder(path);
  if (!parent) return std::unexpected(no_parent(path));
  std::error_code ec = platform::create_folders_with_mode(*parent, 0755);
  if (ec)
    return std::unexpected(
        NativeError::plain("create " + parent->string() + ": " + platform::os_error_from_errno(ec.value()).text()));
  // The same staged replacement as a private file, in a folder whose access stays as it is.
  if (auto written = replace_private_file(path, *earlier, private_file_steps(path.string())); !written)
    return std::unexpected(NativeError::plain(written.error()));
  return {};
}

}  // namespace quelby::records
