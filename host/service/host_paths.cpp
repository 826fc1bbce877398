/*
 * Resolves the service's install, state and Windows folders, brings the state folders under a
 * protected access list and writes the service log within a size bound. Preparing the state
 * folders secures them from the outside in; what is not owned by the system or administrators is
 * renamed to a timestamped sibling, and those new names travel back to the caller. The log
 * functions share one size limit and turn over an oversized log before writing to it.
 */
#include "host/service/host_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <vector>

#include "host/service/path_security.hpp"
#include "platform/bounded_log.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/security.hpp"
#include "platform/fixed_mode_folders.hpp"

namespace quelby::service {
namespace {

// Either the last name or a folder above it may be missing; both mean that nothing stands there
// yet.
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
  // The product folders are appended only once all three lookups have succeeded.
  paths.install_dir /= "Quelby Host";
  paths.state_dir = paths.state_dir / "Quelby" / "Host";
  return paths;
}

std::expected<std::vector<std::filesystem::path>, HostError> prepare_state_folders(const HostPaths& paths) {
  // A bare name such as "state" has no parent and "/" is its own parent; either would leave no
  // separate outer folder to secure.
  if (!paths.state_dir.has_parent_path() || paths.state_dir.parent_path() == paths.state_dir) {
    return std::unexpected(HostError{"state folder has no parent", 0});
  }
  std::vector<std::filesystem::path> asides;
  // Parents come before children: if the state folder itself is moved aside, "logs" and "tmp" are
  // then made inside its fresh replacement.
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
    // Only absence leads to creation. A folder that could not be examined is an error, not a
    // missing one.
    if (!is_not_found(attributes.error().code)) return std::unexpected(HostError::from(attributes.error()));
    if (auto made = create_protected_dir(folder); !made) return std::unexpected(HostError::from(made.error()));
    return std::vector<std::filesystem::path>{};
  }
  // A link to a folder can carry the directory bit too, so that bit alone does not prove a real
  // folder.
  const bool real_folder = (*attributes & platform::file_attribute::directory) != 0 &&
                           (*attributes & platform::file_attribute::reparse_point) == 0;
  if (real_folder && owned_by_system_or_admins(folder)) {
    if (auto applied = set_protected_dacl(folder, protected_folder_sddl); !applied) {
      return std::unexpected(HostError::from(applied.error()));
    }
    // Paths are gathered before anything is renamed, because changing a folder during its
    // iteration makes the listing unreliable. Only direct children are listed.
    std::vector<std::filesystem::path> entries;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
    // The loop also ends on a read error; going on with a partial list could miss foreign entries.
    if (ec) return std::unexpected(HostError::from(errno_error(ec)));
    auto foreign = foreign_owned_entries(entries);
    if (foreign.empty()) return std::vector<std::filesystem::path>{};
    auto aside = aside_path(folder);
    if (auto made = create_protected_dir(aside); !made) return std::unexpected(HostError::from(made.error()));
    for (const auto& entry : foreign) {
      // Entries of one folder have distinct names, so they cannot collide in the newly made aside
      // folder.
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

// The creation call yields an errno value only on failure, so a set value is the error branch.
platform::OsStatus create_protected_dir(const std::filesystem::path& folder) {
  // Created closed (0700) so nobody else can reach it before its list is in place.
  if (auto made = platform::create_folder_with_mode(folder, 0700))
    return std::unexpected(platform::os_error_from_errno(made.value()));
  return platform::apply_protected_dacl(folder, protected_folder_sddl);
}

std::filesystem::path aside_path(const std::filesystem::path& path) {
  // The mask keeps 24 bits, at most six hex digits: 0x1ab3f prints as "01ab3f", which with its
  // terminator fits the eight bytes. These digits tell apart names made within the same second.
  const uint64_t random = platform::default_random().next_u64() & 0xFFFFFF;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%06llx", static_cast<unsigned long long>(random));
  std::time_t now = std::chrono::system_clock::to_time_t(platform::default_clock().now_system());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string name = path.filename().string() + ".untrusted-" + stamp + "-" + hex;
  // Keeping the same parent makes the move a rename within one folder.
  return path.parent_path() / name;
}

std::vector<std::filesystem::path> foreign_owned_entries(const std::vector<std::filesystem::path>& entries) {
  std::vector<std::filesystem::path> foreign;
  for (const auto& entry : entries) {
    if (!owned_by_system_or_admins(entry)) foreign.push_back(entry);
  }
  return foreign;
}

void rotate_service_log(const std::filesystem::path& log_path) {
  platform::BoundedLog log(log_path, service_log_rotate_bytes);
  std::error_code ec;
  auto size = std::filesystem::file_size(log_path, ec);
  // A log exactly at the limit stays, and a missing one sets ec and is skipped. The turn-over's
  // result is dropped, so its failure does not keep the caller from going on to the log.
  if (!ec && size > service_log_rotate_bytes) (void)log.turn_over();
}

std::FILE* open_service_log(const std::filesystem::path& log_path) {
  rotate_service_log(log_path);
  return platform::open_bounded_log_stream(log_path, service_log_rotate_bytes);
}

void pump_service_log(int pipe_fd, const std::filesystem::path& log_path, std::stop_token stop) {
  rotate_service_log(log_path);
  platform::BoundedLog log(log_path, service_log_rotate_bytes);
  platform::pump_into_bounded_log(pipe_fd, log, service_log_line_allowance_bytes, std::move(stop));
}

}  // namespace quelby::service
