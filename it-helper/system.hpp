// Every machine access of the maintenance actions goes through System, so that the actions can run
// over a scripted stand-in as well as over the real machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelby::it_helper {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct ProcessOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool exited = false;
  int32_t exit_code = 0;
  bool timed_out = false;
  bool not_started = false;
  // Set when the program ended but how could not be learnt: why, in the wait's words (then it
  // neither exited nor timed out).
  std::string end_unknown;

  bool succeeded() const { return exited && exit_code == 0; }
};

struct CleanupTally {
  uint64_t files_removed = 0;
  uint64_t folders_removed = 0;
  uint64_t bytes_freed = 0;
  uint64_t skipped = 0;
  bool needs_permission = false;
  uint8_t user_outcome = 0;  // 0 done, 1 impersonation failed, 2 nobody signed in
};

enum class Platform { macos, linux, windows };

struct LocalTime {
  uint16_t minute_of_day = 0;  // 0..1439
  uint8_t weekday = 0;         // 0 Monday .. 6 Sunday
};

class System {
 public:
  virtual ~System() = default;
  virtual uint64_t now() const = 0;
  virtual std::optional<uint64_t> boot_time() const = 0;
  // The identity of the current start of the computer; none where the machine gives none.
  virtual std::optional<std::string> boot_id() const = 0;
  virtual void sleep(std::chrono::nanoseconds duration) const = 0;
  virtual LocalTime local_time() const = 0;
  virtual ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args,
                                    const EnvPairs& environment, std::chrono::nanoseconds timeout) const = 0;
  // False only when nothing is at the path; a look that failed for another cause counts as there.
  virtual bool path_exists(const std::string& path) const = 0;
  virtual std::optional<std::string> read_text_file(const std::string& path) const = 0;
  virtual bool remove_file(const std::string& path) const = 0;
  virtual bool rename_file(const std::string& from, const std::string& to) const = 0;
  virtual bool write_file(const std::string& path, const std::string& bytes) const = 0;
  virtual std::vector<std::string> list_folder(const std::string& path) const = 0;
  virtual std::optional<uint32_t> console_user_id() const = 0;
  virtual CleanupTally clean_user_files(Platform platform, std::optional<uint32_t> user) const = 0;
  virtual std::optional<uint64_t> clear_print_spool() const = 0;
  virtual std::string windows_folder() const = 0;
  virtual std::string state_file_path(const std::string& name) const = 0;
};

}  // namespace quelby::it_helper
