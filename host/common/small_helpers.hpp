// Small helpers that other features call from inside their own steps: list filters, a text check,
// an equality, a guard that removes a temporary path, the text of a service's exit code and a
// byte-list helper.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelby::common {

// The tokens of a text split at Unicode white space, with leading "v" characters removed (the
// form in which tools print their versions).
std::vector<std::string_view> version_like_tokens(std::string_view text);

// The text with ASCII letters lower-cased; every other byte kept.
std::string ascii_lowercase(std::string_view text);

// True when the text contains '/'.
bool has_slash(std::string_view text);

// The three texts that together identify one Cell runtime release in the supervisor's loop.
struct CellRuntimeIdentity {
  std::string release;
  std::string version;
  std::string digest;
};

// True when all three texts are equal, byte for byte.
bool same_runtime_identity(const CellRuntimeIdentity& a, const CellRuntimeIdentity& b);

// Removes a file, or a folder with everything in it, without following links: a link is removed
// itself, never what it points to. A path that is already gone is no error.
std::optional<std::string> remove_temporary_path(const std::filesystem::path& path);

// The name something the host keeps is renamed to before it is deleted: "<name>.removing" beside it.
std::filesystem::path removal_name(const std::filesystem::path& path);

// Removes something the host keeps (a kept copy, an instance, a release, a staged set) as one step
// the next run can finish: the entry is first renamed to its removal name (the folder flushed), so
// that it is gone from its own name whole or not at all, and only then deleted. A deletion cut
// short (a kill, a file that cannot be unlinked for a moment) leaves the removal name only, which
// finish_removal or the next removal of the same path deletes; it is never read as the kept entry.
// A leftover that cannot be deleted keeps its name and this removal takes a spare one
// ("<name>.<n>.removing"), which the same sweeps of "*.removing" delete.
// Fails only when the entry could not be renamed aside (it then stays whole under its name); an
// entry that is already gone is no error. An entry already under a removal name is deleted where
// it is, and its failure answered.
std::optional<std::string> remove_kept_path(const std::filesystem::path& path);

// remove_kept_path of each path, with each folder flushed once after every rename aside rather than
// once a path: thousands of entries of one folder go in the time of one. Each path's failure, in
// the order given.
std::vector<std::optional<std::string>> remove_kept_paths(const std::vector<std::filesystem::path>& paths);

// Deletes what a removal of `path` cut short left under its removal name; nothing when none is
// there. Its failure leaves the removal name for a later run.
std::optional<std::string> finish_removal(const std::filesystem::path& path);

// Deletes what removals cut short left directly in `folder` (the entries named "*.removing"); one
// that cannot be deleted now stays for a later run, since nothing reads those names.
void finish_removals_in(const std::filesystem::path& folder);

// Holds a temporary path; when dropped while it still holds one, the path is removed (failures
// ignored). A caller that wants to keep the path empties the guard first.
class TemporaryPathGuard {
 public:
  TemporaryPathGuard() = default;
  explicit TemporaryPathGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryPathGuard();
  TemporaryPathGuard(TemporaryPathGuard&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  TemporaryPathGuard& operator=(TemporaryPathGuard&& other) noexcept;
  TemporaryPathGuard(const TemporaryPathGuard&) = delete;
  TemporaryPathGuard& operator=(const TemporaryPathGuard&) = delete;

  const std::optional<std::filesystem::path>& path() const { return path_; }
  // Empties the guard and hands the path over, so that dropping removes nothing.
  std::optional<std::filesystem::path> release() { return std::exchange(path_, std::nullopt); }

 private:
  std::optional<std::filesystem::path> path_;
};

// Removes the held path now, ignoring failure.
void drop_temp_path_guard(TemporaryPathGuard guard);

// How a service reported its end: a Win32 exit code or a service-specific one.
struct ServiceExitCode {
  enum class Kind { win32, service_specific };
  Kind kind = Kind::win32;
  std::uint32_t code = 0;
};

// "Win32(1067)" or "ServiceSpecific(231)".
std::string service_exit_code_text(ServiceExitCode exit_code);

// The bytes with one line feed appended.
std::string with_line_feed(std::string bytes);

// The creating process id in the name of a seed entry: ".seed-<pid>-<digits>", optionally followed
// by ".iso"; none for any other name.
std::optional<pid_t> seed_entry_owner_pid(std::string_view name);

// The entry's full path with the process id its seed name carries; none when the name is not
// valid Unicode text or is no seed name.
std::optional<std::pair<std::filesystem::path, pid_t>> cleanup_candidate(const std::filesystem::path& entry);

// True when the path is absolute and its text holds no '|' (the folder list joins with it).
bool is_removable_folder(const std::filesystem::path& folder);

// A 64-bit and a 32-bit value kept per agent-computer name.
using VmSizes = std::pair<std::uint64_t, std::uint32_t>;

struct NamedVmSizes {
  std::string name;
  VmSizes sizes;
  bool operator==(const NamedVmSizes&) const = default;
};

// A copy of the entry's name with the table's pair when the table holds that name.
std::optional<NamedVmSizes> find_vm_by_name(const std::map<std::string, VmSizes>& table, std::string_view name);

}  // namespace quelby::common
