#include "host/cell/runtime_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "host/foundation/unicode.hpp"
#include "platform/error.hpp"

namespace quelby::cell {
namespace {

using foundation::NativeError;

// The file is read, and member data copied, in pieces of this size.
constexpr std::size_t kStreamBlock = 8 * 1024;

NativeError unsafe_member() {
  return NativeError::coded("native.cell_runtime.archive_unsafe_member",
                            "Cell runtime archive contains an unsafe member path");
}

NativeError unsafe_member_named(const std::string& name) {
  return NativeError::coded("native.cell_runtime.archive_unsafe_member_named",
                            "Cell runtime archive contains an unsafe member path: {name}",
                            {{"name", NativeError::plain(name)}});
}

NativeError names_not_utf8() {
  return NativeError::coded("native.cell_runtime.archive_names_not_utf8",
                            "Cell runtime archive names are not UTF-8");
}

NativeError forbidden_entry() {
  return NativeError::coded("native.cell_runtime.archive_forbidden_entry",
                            "Cell runtime archive contains a forbidden entry type.");
}

NativeError inspect_failure(const std::string& cause) {
  return NativeError::plain("inspect Cell runtime archive: " + cause);
}

NativeError extract_failure(const std::string& cause) {
  return NativeError::plain("extract Cell runtime pack: " + cause);
}

std::string reader_error(archive* reader) {
  const char* text = archive_error_string(reader);
  return text ? std::string(text) : std::string("unknown archive reader error");
}

struct ReaderDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

// Closes the archive file on every path out.
struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Removes every trailing "/" and then leading "./" pairs one after another.
std::string_view trim_member_name(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  while (name.starts_with("./")) name.remove_prefix(2);
  return name;
}

enum class MemberKind { file, folder, forbidden };

MemberKind member_kind(archive_entry* entry) {
  // Hard links come back as regular files carrying a link target; sparse files as regular files
  // carrying a map of holes. Neither is a plain file.
  if (archive_entry_hardlink(entry) != nullptr) return MemberKind::forbidden;
  if (archive_entry_symlink(entry) != nullptr) return MemberKind::forbidden;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return archive_entry_sparse_count(entry) > 0 ? MemberKind::forbidden : MemberKind::file;
    case AE_IFDIR:
      return MemberKind::folder;
    default:
      return MemberKind::forbidden;
  }
}

std::string errno_text(int err) { return platform::os_error_from_errno(err).text(); }

std::expected<void, NativeError> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(extract_failure(errno_text(errno)));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

std::expected<void, NativeError> create_folders(const std::filesystem::path& folder) {
  if (std::error_code ec = create_runtime_folders(folder)) return std::unexpected(extract_failure(ec.message()));
  return {};
}

std::expected<void, NativeError> extract_member(archive* reader, archive_entry* entry,
                                                MemberKind kind, std::string_view name,
                                                const std::filesystem::path& destination) {
  std::string_view rest = trim_member_name(name);
  if (rest.empty() || rest == ".") return {};
  std::filesystem::path target = destination / std::filesystem::path(std::string(rest));
  if (kind == MemberKind::folder) return create_folders(target);

  if (auto made = create_folders(target.parent_path()); !made) return made;
  // Windows has no executable bit; here the runtime's programs need one, so a member marked
  // executable by any class is created executable. The member's other mode bits are not taken, and
  // the mode is set on the open file so that no umask (not even 0) leaves it writable by others.
  const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? kRuntimeProgramMode : kRuntimeFileMode;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(extract_failure(errno_text(errno)));
  FileCloser closer{fd};
  if (::fchmod(fd, mode) != 0) return std::unexpected(extract_failure(errno_text(errno)));
  std::array<char, kStreamBlock> buffer{};
  for (;;) {
    la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (got == ARCHIVE_RETRY) continue;
      return std::unexpected(extract_failure(reader_error(reader)));
    }
    if (auto wrote = write_all(fd, buffer.data(), static_cast<std::size_t>(got)); !wrote) return wrote;
  }
  closer.fd = -1;
  if (::close(fd) != 0) return std::unexpected(extract_failure(errno_text(errno)));
  return {};
}

// The name rules, in the order that decides which refusal a member with several faults gets.
std::expected<void, NativeError> judge_name(std::string_view name) {
  if (!foundation::is_valid_utf8(name)) return std::unexpected(names_not_utf8());
  if (name.empty() || name.size() > kArchiveMaxNameBytes || name.find('\0') != std::string_view::npos)
    return std::unexpected(unsafe_member_named(std::string(name)));
  std::string_view trimmed = trim_member_name(name);
  if (!trimmed.empty() && trimmed != "." && !is_safe_relative_path(trimmed))
    return std::unexpected(unsafe_member_named(std::string(name)));
  if (name.find_first_of("\\:") != std::string_view::npos)
    return std::unexpected(unsafe_member_named(std::string(name)));
  return {};
}

}  // namespace

std::error_code create_runtime_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), kRuntimeFolderMode) != 0) return {errno, std::generic_category()};
  // mkdir honours the umask; the folder just made is opened without following a link and given its
  // mode exactly.
  FileCloser made{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (made.fd < 0 || ::fchmod(made.fd, kRuntimeFolderMode) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code create_runtime_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (std::error_code failed = create_runtime_folders(parent)) return failed;
  }
  std::error_code made = create_runtime_folder(folder);
  // Another writer may have made it meanwhile; only a folder will do.
  if (made == std::errc::file_exists && std::filesystem::is_directory(folder, ec)) return {};
  return made;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  // A drive prefix ("C:", with or without a root) or a leading separator (root, UNC, device path).
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return false;
  if (is_separator(path[0])) return false;
  bool first = true;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    std::string_view component = path.substr(start, end - start);
    if (component == "..") return false;
    if (component == "." && first) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

std::expected<void, NativeError> extract_archive_safely(
    const std::filesystem::path& archive_path, const std::optional<std::filesystem::path>& destination) {
  FileCloser file{::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(inspect_failure(errno_text(errno)));

  Reader reader(archive_read_new());
  if (!reader) return std::unexpected(inspect_failure("out of memory"));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), file.fd, kStreamBlock) != ARCHIVE_OK)
    return std::unexpected(inspect_failure(reader_error(reader.get())));

  std::size_t members = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status == ARCHIVE_RETRY) continue;
    if (status < ARCHIVE_WARN) return std::unexpected(inspect_failure(reader_error(reader.get())));
    // A tar stream without gzip around it is not a runtime archive.
    if (members == 0 && archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
      return std::unexpected(inspect_failure("the archive is not gzip-compressed"));

    // The tar reader consumes global extended headers itself; every entry it returns is a member.
    if (++members > kArchiveMaxMembers) return std::unexpected(unsafe_member());
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return std::unexpected(names_not_utf8());
    std::string_view name(raw_name);
    if (auto judged = judge_name(name); !judged) return judged;
    MemberKind kind = member_kind(entry);
    if (kind == MemberKind::forbidden) return std::unexpected(forbidden_entry());
    if (destination) {
      if (auto extracted = extract_member(reader.get(), entry, kind, name, *destination); !extracted)
        return extracted;
    }
  }
  if (members == 0) return std::unexpected(unsafe_member());
  return {};
}

}  // namespace quelby::cell
