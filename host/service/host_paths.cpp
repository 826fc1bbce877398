#include "host/service/host_paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <vector>

#include "host/service/path_security.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/security.hpp"

namespace quelby::service {
namespace {

bool is_not_found(uint32_t code) {
  return code == platform::win_error::file_not_found || code == platform::win_error::path_not_found;
}

platform::OsError errno_error(const std::error_code& ec) { return platform::os_error_from_errno(ec.value()); }

}  // namespace

std::expected<HostPaths, HostError> resolve_host_paths() {
  HostPaths paths;
  for (auto [folder, target] : {std::pair{platform::KnownFolder::ProgramFiles, &paths.install_dir},
                                std::pair{platform::KnownFolder::ProgramData, &paths.state_dir},
                                std::pair{platform::KnownFolder::Windows, &paths.windows_dir}}) {
    auto path = platform::known_folder_path(folder);
    if (!path) return std::unexpected(HostError{path.error(), 0});
    *target = *path;
  }
  paths.install_dir /= "Quelby Host";
  paths.state_dir = paths.state_dir / "Quelby" / "Host";
  return paths;
}

std::expected<std::vector<std::filesystem::path>, HostError> prepare_state_folders(const HostPaths& paths) {
  if (!paths.state_dir.has_parent_path() || paths.state_dir.parent_path() == paths.state_dir) {
    return std::unexpected(HostError{"state folder has no parent", 0});
  }
  std::vector<std::filesystem::path> asides;
  for (const auto& folder : {paths.state_dir.parent_path(), paths.state_dir, paths.state_dir / "logs",
                             paths.state_dir / "tmp"}) {
    auto moved = secure_system_dir(folder);
    if (!moved) return std::unexpected(moved.error());
    asides.insert(asides.end(), moved->begin(), moved->end());
  }
  return asides;
}

std::expected<std::vector<std::filesystem::path>, HostError> secure_system_dir(const std::filesystem::path& folder) {
  auto attributes = platform::query_file_attributes(folder);
  if (!attributes) {
    if (!is_not_found(attributes.error().code)) return std::unexpected(HostError::from(attributes.error()));
    if (auto made = create_protected_dir(folder); !made) return std::unexpected(HostError::from(made.error()));
    return std::vector<std::filesystem::path>{};
  }
  const bool real_folder = (*attributes & platform::file_attribute::directory) != 0 &&
                           (*attributes & platform::file_attribute::reparse_point) == 0;
  if (real_folder && owned_by_system_or_admins(folder)) {
    if (auto applied = set_protected_dacl(folder, protected_folder_sddl); !applied) {
      return std::unexpected(HostError::from(applied.error()));
    }
    std::vector<std::filesystem::path> entries;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
    if (ec) return std::unexpected(HostError::from(errno_error(ec)));
    auto foreign = foreign_owned_entries(entries);
    if (foreign.empty()) return std::vector<std::filesystem::path>{};
    auto aside = aside_path(folder);
    if (auto made = create_protected_dir(aside); !made) return std::unexpected(HostError::from(made.error()));
    for (const auto& entry : foreign) {
      std::filesystem::rename(entry, aside / entry.filename(), ec);
      if (ec) return std::unexpected(HostError::from(errno_error(ec)));
    }
    return std::vector<std::filesystem::path>{aside};
  }
  // A file, a link of any kind, or a folder someone else owns: the whole thing goes aside (a
  // rename moves a link itself, never its target) and a fresh protected folder takes its place.
  auto aside = aside_path(folder);
  std::error_code ec;
  std::filesystem::rename(folder, aside, ec);
  if (ec) return std::unexpected(HostError::from(errno_error(ec)));
  if (auto made = create_protected_dir(folder); !made) return std::unexpected(HostError::from(made.error()));
  return std::vector<std::filesystem::path>{aside};
}

platform::OsStatus create_protected_dir(const std::filesystem::path& folder) {
  // Created closed (0700) so nobody else can reach it before its list is in place.
  if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(platform::last_os_error());
  return platform::apply_protected_dacl(folder, protected_folder_sddl);
}

std::filesystem::path aside_path(const std::filesystem::path& path) {
  const uint64_t random = platform::default_random().next_u64() & 0xFFFFFF;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%06llx", static_cast<unsigned long long>(random));
  std::time_t now = std::chrono::system_clock::to_time_t(platform::default_clock().now_system());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string name = path.filename().string() + ".untrusted-" + stamp + "-" + hex;
  return path.parent_path() / name;
}

std::vector<std::filesystem::path> foreign_owned_entries(const std::vector<std::filesystem::path>& entries) {
  std::vector<std::filesystem::path> foreign;
  for (const auto& entry : entries) {
    if (!owned_by_system_or_admins(entry)) foreign.push_back(entry);
  }
  return foreign;
}

namespace {

// Moves the log to its one rotated copy ("<name>.1"), replacing the earlier copy.
void move_to_rotated(const std::filesystem::path& log_path) {
  auto rotated = log_path;
  rotated.replace_extension(log_path.extension().string() + ".1");
  std::error_code ec;
  std::filesystem::rename(log_path, rotated, ec);
}

// The creation mode only holds for a new file: a log an older build left readable by others is
// closed to them before anything more is written into it.
int open_log_descriptor(const std::filesystem::path& log_path) {
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void rotate_service_log(const std::filesystem::path& log_path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(log_path, ec);
  if (ec || size <= service_log_rotate_bytes) return;
  move_to_rotated(log_path);
}

std::FILE* open_service_log(const std::filesystem::path& log_path) {
  rotate_service_log(log_path);
  int fd = open_log_descriptor(log_path);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) ::close(fd);
  return file;
}

namespace {

// Writes as much of the text as the file takes; the count written.
std::size_t write_all(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    written += static_cast<std::size_t>(put);
  }
  return written;
}

}  // namespace

void pump_service_log(int pipe_fd, const std::filesystem::path& log_path, std::stop_token stop) {
  constexpr int stop_check_ms = 200;
  platform::FileHandle pipe(pipe_fd);
  platform::FileHandle log;
  std::uintmax_t size = 0;
  // Whether what was written last ends a line (a log found on disk is taken to).
  bool at_line_end = true;
  auto reopen = [&] {
    rotate_service_log(log_path);
    log = platform::FileHandle(open_log_descriptor(log_path));
    at_line_end = true;
    struct stat st {};
    size = log.get() >= 0 && ::fstat(log.get(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  };
  reopen();
  std::vector<char> buffer(64 * 1024);
  bool dropping_partial_line = false;
  bool stopping = false;
  // Once asked to stop, at most this much more is taken: a writer that outlived its job could
  // otherwise keep the pipe from ever being empty.
  constexpr std::size_t stop_drain_bytes = 1u << 20;
  std::size_t drained = 0;
  for (;;) {
    if (stopping && drained >= stop_drain_bytes) return;
    if (!stopping) {
      pollfd ready{pipe.get(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, stop_check_ms);
      if (polled < 0 && errno != EINTR) return;
      if (polled <= 0) {
        // Once asked to stop, only what the pipe already holds is taken.
        if (stop.stop_requested()) {
          stopping = true;
          ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
        }
        continue;
      }
    }
    const ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    if (stopping) drained += static_cast<std::size_t>(got);
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    // The log is rotated only where a line ends, so neither file holds a line cut in two (a secret
    // split there would be found by its value in neither): at the last line end that keeps the
    // old file within the bound, else where it already ends a line, else once the line that runs
    // on past the bound ends. A line longer than the allowance is cut after all; the new file
    // then starts at the next line.
    if (log.get() >= 0 && size > 0 && size + chunk.size() > service_log_rotate_bytes) {
      const std::size_t room = static_cast<std::size_t>(size < service_log_rotate_bytes ? service_log_rotate_bytes - size : 0);
      std::size_t line_end = chunk.substr(0, std::min(room, chunk.size())).rfind('\n');
      if (line_end == std::string_view::npos && !at_line_end) line_end = chunk.find('\n');
      if (line_end != std::string_view::npos) {
        const std::size_t put = write_all(log.get(), chunk.substr(0, line_end + 1));
        size += put;
        chunk.remove_prefix(line_end + 1);
        log = platform::FileHandle();
        move_to_rotated(log_path);
      } else if (at_line_end) {
        log = platform::FileHandle();
        move_to_rotated(log_path);
      } else if (size + chunk.size() > service_log_rotate_bytes + service_log_line_allowance_bytes) {
        log = platform::FileHandle();
        move_to_rotated(log_path);
        dropping_partial_line = true;
        reopen();
      }
    }
    if (dropping_partial_line) {
      const std::size_t line_end = chunk.find('\n');
      if (line_end == std::string_view::npos) continue;
      chunk.remove_prefix(line_end + 1);
      dropping_partial_line = false;
    }
    if (chunk.empty()) continue;
    if (log.get() < 0) reopen();
    if (log.get() < 0) continue;
    const std::size_t written = write_all(log.get(), chunk);
    size += written;
    if (written > 0) at_line_end = chunk[written - 1] == '\n';
    // A log that cannot be written is opened afresh for the next output.
    if (written < chunk.size()) log = platform::FileHandle();
  }
}

}  // namespace quelby::service
