// The real machine behind System: clocks, the process runner, the helper's state files, and the
// folder clean-ups. Also the pure path-text and command-line rules they rest on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "it-helper/system.hpp"
#include "platform/console_user.hpp"

namespace quelby::it_helper {

// Path components, split at "\" and "/", empty ones dropped.
std::vector<std::string_view> path_components(std::string_view path);
// The path is the folder or lies below it, compared component by component as spelled.
bool path_inside(std::string_view path, std::string_view folder);
// The path's parent is the folder.
bool path_directly_in(std::string_view path, std::string_view folder);
// The program in quotes, then each argument after a space, quoted when empty or holding a space
// or tab; quotes escaped and backslashes before a quote doubled.
std::string build_command_line(std::string_view program, const std::vector<std::string>& args);
// Names compared without case: a later pair replaces the value and keeps the first spelling; the
// result is ordered by the case-folded name.
EnvPairs merge_environment(const EnvPairs& pairs);

inline constexpr std::size_t max_stream_bytes = 1048576;

// Runs one program: exact environment, null standard input, both outputs captured (1 MiB each,
// the rest drained), polled every 100 ms until the time-out, after which its whole process group
// is ended.
ProcessOutput run_process_real(const std::string& program, const std::vector<std::string>& args,
                               const EnvPairs& environment, std::chrono::nanoseconds timeout);

using ConsoleUserProvider = std::function<std::optional<platform::ConsoleUser>()>;

// How long the clean-up child, which runs as the console user, may take to report and end.
inline constexpr std::chrono::seconds user_child_limit{600};

// The clean-ups, over folders given by path, in a child that has taken on that user's uid, gid and
// groups. A child that has not reported and ended by `limit` is killed, and the tally says the
// clean-up failed (user_outcome 1).
CleanupTally clean_user_files_as(const platform::ConsoleUser& user, const std::string& drive, uint64_t now,
                                 std::chrono::steady_clock::duration limit = user_child_limit);
// In a child about to take on another account: standard streams on the null device, `keep` moved
// to descriptor 3 and every other descriptor of the helper closed. Returns 3, or -1 on failure.
int keep_only_descriptor(int keep);
std::optional<uint64_t> clear_print_spool_in(const std::string& windows);

class RealSystem final : public System {
 public:
  explicit RealSystem(std::string state_dir, ConsoleUserProvider console = platform::console_user);

  uint64_t now() const override;
  std::optional<uint64_t> boot_time() const override;
  std::optional<std::string> boot_id() const override;
  void sleep(std::chrono::nanoseconds duration) const override;
  LocalTime local_time() const override;
  ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args,
                            const EnvPairs& environment, std::chrono::nanoseconds timeout) const override;
  bool path_exists(const std::string& path) const override;
  std::optional<std::string> read_text_file(const std::string& path) const override;
  bool remove_file(const std::string& path) const override;
  bool rename_file(const std::string& from, const std::string& to) const override;
  bool write_file(const std::string& path, const std::string& bytes) const override;
  std::vector<std::string> list_folder(const std::string& path) const override;
  std::optional<uint32_t> console_user_id() const override;
  CleanupTally clean_user_files(Platform platform, std::optional<uint32_t> user) const override;
  std::optional<uint64_t> clear_print_spool() const override;
  std::string windows_folder() const override;
  std::string state_file_path(const std::string& name) const override;

 private:
  std::string state_dir_;
  ConsoleUserProvider console_;
};

}  // namespace quelby::it_helper
