#include "it-helper/state.hpp"
#include "platform/pause.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/abandoned_files.hpp"
#include "platform/accounts.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/security.hpp"

namespace quelby::it_helper {

namespace fs = std::filesystem;
using platform::FileHandle;

namespace {

// FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_WRITE_EA, FILE_DELETE_CHILD, FILE_WRITE_ATTRIBUTES,
// DELETE, WRITE_DAC, WRITE_OWNER, GENERIC_ALL, GENERIC_WRITE.
constexpr uint32_t write_rights_mask = 0x500D0156;

std::string write_failure(int err) { return "write state: " + platform::os_error_from_errno(err).text(); }

bool is_trusted_sid(const std::string& sid) {
  return sid == platform::system_sid || sid == platform::administrators_sid;
}

}  // namespace

fs::path it_helper_state_dir() {
  fs::path program_data = platform::known_folder_location(platform::KnownFolder::ProgramData);
  return program_data / "Quelby" / "Host" / "it-helper";
}

bool is_root_only_descriptor(int fd) {
  auto security = platform::query_descriptor_security(fd);
  if (!security || !security->owner_sid || !is_trusted_sid(*security->owner_sid)) return false;
  if (!security->dacl) return false;
  for (const auto& ace : *security->dacl) {
    if (ace.type != platform::ace_type::access_allowed) continue;
    if (ace.flags & platform::ace_flag::inherit_only) continue;
    if ((ace.mask & write_rights_mask) != 0 && !is_trusted_sid(ace.sid)) return false;
  }
  return true;
}

bool is_root_only(const fs::path& path) {
  auto handle = platform::open_object_no_follow(path);
  if (!handle) return false;
  struct stat st{};
  if (::fstat(handle->get(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return is_root_only_descriptor(handle->get());
}

std::optional<FileHandle> open_safe_folder(const fs::path& folder) {
  auto handle = platform::open_folder_no_follow(folder);
  if (!handle) return std::nullopt;
  struct stat st{};
  if (::fstat(handle->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (!is_root_only_descriptor(handle->get())) return std::nullopt;
  return std::move(*handle);
}

std::expected<std::string, std::string> read_capped_descriptor(int fd, std::size_t cap) {
  std::string out;
  char buffer[8192];
  while (out.size() <= cap) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("state_file_unreadable");
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (out.size() > cap) return std::unexpected("state_file_too_large");
  return out;
}

namespace {

// Opens a plain file without following a link and without blocking on a special file.
std::optional<FileHandle> open_plain_file(const fs::path& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  FileHandle handle(fd);
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return handle;
}

}  // namespace

std::expected<std::string, std::string> read_capped_file(const fs::path& path, std::size_t cap) {
  struct stat st{};
  auto handle = open_plain_file(path, st);
  if (!handle || !S_ISREG(st.st_mode)) return std::unexpected("state_file_unreadable");
  return read_capped_descriptor(handle->get(), cap);
}

StateRead read_state_file(const fs::path& path, std::size_t cap, platform::JudgedFile* judged) {
  struct stat lst{};
  if (::lstat(path.c_str(), &lst) != 0) return std::optional<std::string>{};
  if (!S_ISREG(lst.st_mode)) return std::unexpected("state_file_unsafe");
  struct stat st{};
  auto handle = open_plain_file(path, st);
  if (!handle) return std::unexpected(errno == ELOOP ? "state_file_unsafe" : "state_file_unreadable");
  if (!S_ISREG(st.st_mode) || !is_root_only_descriptor(handle->get())) return std::unexpected("state_file_unsafe");
  if (judged != nullptr) {
    auto identity = platform::judged_file_of(handle->get());
    if (!identity) return std::unexpected("state_file_unreadable");
    *judged = *identity;
  }
  auto bytes = read_capped_descriptor(handle->get(), cap);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

namespace {

// The replacement in a folder already opened and found root-only.
std::expected<void, std::string> replace_state_file_in(const FileHandle& folder, const std::string& name,
                                                       std::string_view bytes, const std::string& temp_suffix,
                                                       bool flush) {
  std::string temp = "." + name + temp_suffix;
  ::unlinkat(folder.get(), temp.c_str(), 0);
  int fd = ::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(write_failure(errno));
  FileHandle file(fd);
  // From here every failure takes the temporary away again: on a full disk a temporary left behind
  // is space the next write needs.
  auto fail = [&](int err) {
    file = FileHandle();
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return std::unexpected(write_failure(err));
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (flush && ::fsync(fd) != 0) return fail(errno);
  if (auto closed = file.close(); !closed) {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return std::unexpected("write state: " + closed.error().text());
  }
  if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return std::unexpected(write_failure(err));
  }
  // The new name lasts a power cut only once the folder is flushed; until then the answer is not
  // stored, and the caller is told so.
  if (flush && ::fsync(folder.get()) != 0 && errno != EINVAL) return std::unexpected(write_failure(errno));
  return {};
}

std::expected<void, std::string> replace_state_file(const fs::path& path, std::string_view bytes,
                                                    const std::string& temp_suffix, bool flush) {
  if (!path.has_parent_path() || !path.has_filename()) return std::unexpected("no parent");
  auto dir = open_safe_folder(path.parent_path());
  if (!dir) return std::unexpected("state_dir_unsafe");
  std::string name = path.filename().string();
  if (name.empty()) name = "state";
  return replace_state_file_in(*dir, name, bytes, temp_suffix, flush);
}

}  // namespace

std::expected<void, std::string> write_state_file(const fs::path& path, std::string_view bytes) {
  // The writer's tag, not its bare id: a temporary a killed writer left is told from one of a later
  // process that took the id, so the journal's sweep takes it once its writer is gone.
  return replace_state_file(path, bytes, "." + platform::temporary_writer_tag() + ".tmp", true);
}

std::string locked_temporary_name(const std::string& name) { return "." + name + ".tmp"; }

std::expected<void, std::string> write_locked_state_file(const fs::path& path, std::string_view bytes, bool flush) {
  return replace_state_file(path, bytes, ".tmp", flush);
}

std::expected<void, std::string> write_locked_state_file_in(const FileHandle& folder, const std::string& name,
                                                            std::string_view bytes, bool flush) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::unexpected("no parent");
  }
  return replace_state_file_in(folder, name, bytes, ".tmp", flush);
}

std::expected<void, std::string> flush_state_folder(const fs::path& folder) {
  auto dir = open_safe_folder(folder);
  if (!dir) return std::unexpected("state_dir_unsafe");
  if (::syncfs(dir->get()) != 0 || (::fsync(dir->get()) != 0 && errno != EINVAL)) {
    return std::unexpected(write_failure(errno));
  }
  return {};
}

std::expected<void, std::string> overwrite_state_slot(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(write_failure(errno));
  FileHandle file(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !is_root_only_descriptor(fd)) {
    return std::unexpected("state_file_unsafe");
  }
  if (static_cast<uint64_t>(st.st_size) != bytes.size()) return std::unexpected("write state: the slot has another size");
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(write_failure(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return std::unexpected(write_failure(errno));
  if (auto closed = file.close(); !closed) return std::unexpected("write state: " + closed.error().text());
  return {};
}

std::expected<void, std::string> remove_state_file(const fs::path& path) {
  if (!path.has_parent_path() || !path.has_filename()) return std::unexpected("no parent");
  auto dir = open_safe_folder(path.parent_path());
  if (!dir) return std::unexpected("state_dir_unsafe");
  std::string name = path.filename().string();
  // The folder is the helper's alone: opened once without following a link and found writable by
  // root alone (open_safe_folder), so no other account could put a device, a FIFO or a socket at
  // the name, and the removal goes through that very folder.
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("remove state: " + platform::os_error_from_errno(errno).text());
  }
  if (::fsync(dir->get()) != 0 && errno != EINVAL) return std::unexpected("remove state: " + platform::os_error_from_errno(errno).text());
  return {};
}

std::expected<JournalLock, std::string> journal_lock(const fs::path& folder) {
  constexpr int attempts = 600;
  constexpr auto pause = std::chrono::milliseconds(100);
  const fs::path path = folder / "journal.lock";
  for (int i = 0; i < attempts; ++i) {
    auto lock = platform::FileLock::try_acquire(path, platform::LockKind::exclusive);
    if (lock) return JournalLock(std::move(*lock));
    // Only a lock another helper holds is waited for: a disk that fails the lock file's open (or a
    // file that is no lock of the helper's) fails every later try the same way, and is answered at
    // once with its own cause.
    if (lock.error().code != platform::win_error::lock_violation)
      return std::unexpected(platform::failure_naming(lock.error(), path));
    if (i + 1 < attempts) quelby::platform::pause_for(pause);
  }
  return std::unexpected(std::string(journal_lock_timed_out));
}

std::string format_log_time(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

namespace {

// Two helpers that both find the log full must not both rotate it: the second would move the
// first one's fresh log over the full one. The rotation runs with the log itself locked, and only
// while the name still holds that full log.
bool rotate_log(int dirfd, int log_fd, std::size_t line_size) {
  constexpr int attempts = 100;
  constexpr auto pause = std::chrono::milliseconds(10);
  bool locked = false;
  for (int i = 0; i < attempts && !locked; ++i) {
    locked = ::flock(log_fd, LOCK_EX | LOCK_NB) == 0;
    // Only a holder is waited for; a lock the file system refuses is refused the same way each time.
    if (!locked && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!locked) quelby::platform::pause_for(pause);
  }
  if (!locked) return false;
  struct stat held{};
  struct stat named{};
  if (::fstat(log_fd, &held) != 0) return false;
  if (::fstatat(dirfd, "it-helper.log", &named, AT_SYMLINK_NOFOLLOW) != 0) return true;  // rotated meanwhile
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return true;
  if (static_cast<uint64_t>(named.st_size) + line_size <= log_file_cap) return true;
  return ::renameat(dirfd, "it-helper.log", dirfd, "it-helper.log.1") == 0;
}

}  // namespace

void append_log_line(const fs::path& folder, int64_t unix_seconds, std::string_view a, std::string_view b,
                     const Outcome& outcome) {
  std::string line = format_log_time(unix_seconds);
  line += ' ';
  line += a.empty() ? std::string_view("-") : a;
  line += ' ';
  line += b.empty() ? std::string_view("-") : b;
  line += ' ';
  line += status_name(outcome.status);
  line += ' ';
  line += outcome.code;
  line += '\n';
  auto dir = open_safe_folder(folder);
  if (!dir) return;
  // The log is judged on the opened file itself; one another helper has just rotated away is simply
  // absent, and the line then starts the new log.
  FileHandle probe_handle;
  int probe = ::openat(dir->get(), "it-helper.log", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0 && errno != ENOENT) return;
  if (probe >= 0) {
    probe_handle = FileHandle(probe);
    struct stat st{};
    if (::fstat(probe, &st) != 0 || !S_ISREG(st.st_mode) || !is_root_only_descriptor(probe)) return;
    if (static_cast<uint64_t>(st.st_size) + line.size() > log_file_cap && !rotate_log(dir->get(), probe, line.size())) {
      return;
    }
  }
  int fd = ::openat(dir->get(), "it-helper.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  FileHandle log(fd);
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
}

}  // namespace quelby::it_helper
