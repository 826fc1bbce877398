#include "host/cell/runtime_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "host/common/own_paths.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"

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

// The tar reader maps type flags it does not know to regular files ("7", other digits, most
// letters) and GNU's "D" to a folder, and joins extension headers to the member after them. What a
// member is is therefore judged on the header itself: the stream is decoded a second time, plainly,
// and the headers that introduced the member (from where the reader began it to where its data
// starts) are read back. Only local and global extended headers and GNU long names may come before
// the member's own header, and only that header's flag says what the member is.
constexpr std::size_t kTarBlock = 512;
constexpr std::size_t kTypeFlagOffset = 156;
constexpr std::size_t kSizeOffset = 124;
constexpr std::size_t kSizeWidth = 12;
// More headers than this before one member is no archive a writer makes.
constexpr int kMaxHeadersPerMember = 16;

bool is_extension_flag(char flag) { return flag == 'x' || flag == 'g' || flag == 'L' || flag == 'K'; }

// The size field: octal digits (leading blanks allowed, ended by a blank or NUL) or, with its top
// bit set, a big-endian binary number. None when it is neither or does not fit.
std::optional<std::uint64_t> header_size(const char* field) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(field);
  std::uint64_t value = 0;
  if ((bytes[0] & 0x80) != 0) {
    if (bytes[0] != 0x80) return std::nullopt;
    for (std::size_t i = 1; i < kSizeWidth; ++i) {
      if (value > (UINT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | bytes[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < kSizeWidth && bytes[i] == ' ') ++i;
  for (; i < kSizeWidth && bytes[i] >= '0' && bytes[i] <= '7'; ++i) value = value * 8 + (bytes[i] - '0');
  if (i < kSizeWidth && bytes[i] != ' ' && bytes[i] != '\0') return std::nullopt;
  return value;
}

// The archive file read at its own offset, so that the two readers never move each other.
struct RawSource {
  int fd = -1;
  off_t offset = 0;
  std::array<char, kStreamBlock> buffer{};
};

la_ssize_t read_at(archive* reader, void* data, const void** buffer) {
  auto* source = static_cast<RawSource*>(data);
  for (;;) {
    ssize_t got = ::pread(source->fd, source->buffer.data(), source->buffer.size(), source->offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      archive_set_error(reader, errno, "%s", platform::os_error_from_errno(errno).text().c_str());
      return -1;
    }
    source->offset += got;
    *buffer = source->buffer.data();
    return got;
  }
}

// The decoded tar stream as bytes, read forwards only.
class PlainStream {
 public:
  explicit PlainStream(int fd) { source_.fd = fd; }

  // The header block at `offset` (never before what was read already).
  std::expected<std::array<char, kTarBlock>, std::string> block_at(std::uint64_t offset) {
    if (!reader_) {
      if (auto opened = open(); !opened) return std::unexpected(opened.error());
    }
    if (offset < position_) return std::unexpected(std::string("the tar stream went back"));
    std::array<char, kStreamBlock> skipped{};
    while (position_ < offset) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - position_, skipped.size()));
      if (auto read = read_exactly(skipped.data(), want); !read) return std::unexpected(read.error());
    }
    std::array<char, kTarBlock> block{};
    if (auto read = read_exactly(block.data(), block.size()); !read) return std::unexpected(read.error());
    return block;
  }

 private:
  std::expected<void, std::string> open() {
    reader_.reset(archive_read_new());
    if (!reader_) return std::unexpected(std::string("out of memory"));
    archive_read_support_filter_gzip(reader_.get());
    archive_read_support_format_raw(reader_.get());
    if (archive_read_open(reader_.get(), &source_, nullptr, read_at, nullptr) != ARCHIVE_OK)
      return std::unexpected(reader_error(reader_.get()));
    archive_entry* entry = nullptr;
    if (archive_read_next_header(reader_.get(), &entry) != ARCHIVE_OK) return std::unexpected(reader_error(reader_.get()));
    return {};
  }

  std::expected<void, std::string> read_exactly(char* into, std::size_t size) {
    while (size > 0) {
      la_ssize_t got = archive_read_data(reader_.get(), into, size);
      if (got == ARCHIVE_RETRY) continue;
      if (got < 0) return std::unexpected(reader_error(reader_.get()));
      if (got == 0) return std::unexpected(std::string("the tar stream ended inside a header"));
      into += got;
      size -= static_cast<std::size_t>(got);
      position_ += static_cast<std::uint64_t>(got);
    }
    return {};
  }

  RawSource source_;
  Reader reader_;
  std::uint64_t position_ = 0;
};

// The type flag of the member whose headers span [start, end) of the decoded stream; none when
// those headers are not extension headers followed by exactly one member header.
std::expected<std::optional<char>, std::string> member_type_flag(PlainStream& plain, std::uint64_t start,
                                                                 std::uint64_t end) {
  std::uint64_t at = start;
  for (int headers = 0; headers < kMaxHeadersPerMember; ++headers) {
    if (end < at || end - at < kTarBlock) return std::optional<char>();
    auto block = plain.block_at(at);
    if (!block) return std::unexpected(block.error());
    const char flag = (*block)[kTypeFlagOffset];
    if (end - at == kTarBlock) return std::optional<char>(flag);
    auto size = header_size(block->data() + kSizeOffset);
    if (!is_extension_flag(flag) || !size || *size > end - at) return std::optional<char>();
    at += kTarBlock + (*size + kTarBlock - 1) / kTarBlock * kTarBlock;
  }
  return std::optional<char>();
}

MemberKind member_kind(archive_entry* entry, std::optional<char> flag) {
  // Hard links come back as regular files carrying a link target; sparse files as regular files
  // carrying a map of holes. Neither is a plain file.
  if (!flag) return MemberKind::forbidden;
  if (archive_entry_hardlink(entry) != nullptr) return MemberKind::forbidden;
  if (archive_entry_symlink(entry) != nullptr) return MemberKind::forbidden;
  const bool plain_file = *flag == '0' || *flag == '\0';
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return plain_file && archive_entry_sparse_count(entry) == 0 ? MemberKind::file : MemberKind::forbidden;
    case AE_IFDIR:
      // Old writers mark a folder as a file whose name ends in "/"; the reader takes it as one.
      return *flag == '5' || plain_file ? MemberKind::folder : MemberKind::forbidden;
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
  if (std::error_code ec = create_runtime_folders(folder))
    return std::unexpected(extract_failure(errno_text(ec.value())));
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
  // the mode is given on the new file before any content, so that no umask (not even 0) leaves it
  // writable by others.
  const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? kRuntimeProgramMode : kRuntimeFileMode;
  int fd = platform::open_with_mode(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(extract_failure(errno_text(errno)));
  FileCloser closer{fd};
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

// The bytes free where the extraction writes (at the nearest folder that exists), or none when
// they cannot be measured.
std::optional<std::uint64_t> free_bytes_at(std::filesystem::path folder) {
  std::error_code ec;
  while (!std::filesystem::exists(folder, ec) && folder.has_parent_path() && folder.parent_path() != folder) {
    folder = folder.parent_path();
  }
  const auto space = std::filesystem::space(folder, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(space.available);
}

}  // namespace

std::error_code create_runtime_folder(const std::filesystem::path& folder) {
  return common::create_folder_with_mode(folder, kRuntimeFolderMode);
}

std::error_code create_runtime_folders(const std::filesystem::path& folder) {
  // What is installed and run from here must be the account's own: a folder already there that
  // another account owns or may write to is not (the account's own below its home is closed).
  return common::make_own_folder(folder, kRuntimeFolderMode);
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

  PlainStream plain(file.fd);
  // A small archive can hold a long run of zeros: what the members declare they hold must fit in
  // the space there is, before a byte of them is written (the reader never yields more than a
  // member declares).
  std::optional<std::uint64_t> free_space;
  if (destination) {
    free_space = free_bytes_at(*destination);
    if (!free_space) return std::unexpected(extract_failure("could not measure the free space"));
  }
  std::uint64_t declared_bytes = 0;  // never more than *free_space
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
    auto flag = member_type_flag(plain, static_cast<std::uint64_t>(archive_read_header_position(reader.get())),
                                 static_cast<std::uint64_t>(archive_filter_bytes(reader.get(), 0)));
    if (!flag) return std::unexpected(inspect_failure(flag.error()));
    MemberKind kind = member_kind(entry, *flag);
    if (kind == MemberKind::forbidden) return std::unexpected(forbidden_entry());
    if (free_space && kind == MemberKind::file) {
      const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
      const std::uint64_t member_bytes = size > 0 ? static_cast<std::uint64_t>(size) : 0;
      if (member_bytes > *free_space - declared_bytes) {
        return std::unexpected(extract_failure("the archive's files hold more than the " + std::to_string(*free_space) +
                                               " bytes free"));
      }
      declared_bytes += member_bytes;
    }
    if (destination) {
      if (auto extracted = extract_member(reader.get(), entry, kind, name, *destination); !extracted)
        return extracted;
    }
  }
  if (members == 0) return std::unexpected(unsafe_member());
  return {};
}

}  // namespace quelby::cell
