// The helper's state folder and the four routines through which every private file there is read
// and written. A file or folder counts only when it is root-only, judged on the opened descriptor
// so that nothing can be swapped in between the check and the use; links are never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "it-helper/outcome.hpp"
#include "platform/files.hpp"

namespace quelby::it_helper {

inline constexpr std::size_t trust_file_cap = 65536;
inline constexpr std::size_t journal_file_cap = 8388608;
inline constexpr std::size_t system_file_cap = 1048576;
inline constexpr std::size_t log_file_cap = 1048576;

// <ProgramData>/Quelby/Host/it-helper.
std::filesystem::path it_helper_state_dir();

// Owner the service account or Administrators, a DACL, and no write-type right for anyone else.
bool is_root_only_descriptor(int fd);
bool is_root_only(const std::filesystem::path& path);

// The folder itself (no link followed) opened, a real folder, root-only; none otherwise.
std::optional<platform::FileHandle> open_safe_folder(const std::filesystem::path& folder);

// Absent when the path does not exist; "state_file_unsafe", "state_file_unreadable" or
// "state_file_too_large" on failure.
using StateRead = std::expected<std::optional<std::string>, std::string>;
// With `judged`, which file was read (platform::judged_file_of), for a caller that keeps a file that
// does not read as its own aside before it replaces it.
StateRead read_state_file(const std::filesystem::path& path, std::size_t cap, platform::JudgedFile* judged = nullptr);
// The bytes (cap included) or "state_file_unreadable" / "state_file_too_large"; no link followed.
std::expected<std::string, std::string> read_capped_file(const std::filesystem::path& path, std::size_t cap);
// The same through an already opened descriptor.
std::expected<std::string, std::string> read_capped_descriptor(int fd, std::size_t cap);

// Replaces the file whole through "." + name + "." + tag + ".tmp" (the tag platform::temporary_writer_tag
// gives: the writer's id and start) in a root-only folder and flushes
// the folder; a failure at any step removes the temporary. Errors: "no parent", "state_dir_unsafe",
// "write state: <text>".
std::expected<void, std::string> write_state_file(const std::filesystem::path& path, std::string_view bytes);

// For the files changed only while the journal lock is held: the same replacement through the
// fixed temporary "." + name + ".tmp" (locked_temporary_name). Only the lock holder writes it, so a
// temporary that a writer killed half-way left is known by its name and goes with the next pass
// that touches the file. Without `flush` neither the file nor the folder is flushed: a batch of
// such writes is made lasting at once by flush_state_folder.
std::expected<void, std::string> write_locked_state_file(const std::filesystem::path& path, std::string_view bytes,
                                                         bool flush = true);
// The same for a file of a folder that open_safe_folder opened once for a batch of writes (a name
// with a "/" is refused: "no parent").
std::expected<void, std::string> write_locked_state_file_in(const platform::FileHandle& folder, const std::string& name,
                                                            std::string_view bytes, bool flush = true);
std::string locked_temporary_name(const std::string& name);
// Flushes the whole file system of the folder, then the folder.
std::expected<void, std::string> flush_state_folder(const std::filesystem::path& folder);

// Rewrites an existing root-only file of exactly bytes.size() bytes in place and flushes it. The
// blocks are the file's own already, so a full disk cannot refuse it; a reader must tell a torn
// rewrite from a whole one by the content. Errors: "state_file_unsafe", "write state: <text>".
std::expected<void, std::string> overwrite_state_slot(const std::filesystem::path& path, std::string_view bytes);

// Removes the file (absent counts as removed) and flushes its folder. Errors: "no parent",
// "state_dir_unsafe", "remove state: <text>".
std::expected<void, std::string> remove_state_file(const std::filesystem::path& path);

// Holds "journal.lock" until destroyed.
class JournalLock {
 public:
  explicit JournalLock(platform::FileLock lock) : lock_(std::move(lock)) {}

 private:
  platform::FileLock lock_;
};

// Up to 600 attempts 100 ms apart while another holds the lock; journal_lock_timed_out when it is
// held throughout. Any other failure (the lock file's open failing on the disk, a lock file that is
// no lock of the helper's) ends the wait at once, answered with its own cause naming the file.
inline constexpr std::string_view journal_lock_timed_out = "lock timed out";
std::expected<JournalLock, std::string> journal_lock(const std::filesystem::path& folder);

// "<time> <A or -> <B or -> <status> <code>" appended to it-helper.log, rotated past 1 MiB.
// Every failure is silent.
void append_log_line(const std::filesystem::path& folder, int64_t unix_seconds, std::string_view a,
                     std::string_view b, const Outcome& outcome);
// The time as 2026-01-31T08:05:09Z.
std::string format_log_time(int64_t unix_seconds);

}  // namespace quelby::it_helper
