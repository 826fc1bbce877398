#include "host/service/daemon_release.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/common/small_helpers.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/accounts.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"

namespace quelby::service {
namespace {

constexpr std::size_t max_pointer_bytes = 4096;

std::string trim(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

std::string os_text(const std::error_code& ec) { return platform::os_error_from_errno(ec.value()).text(); }

}  // namespace

bool is_valid_release_name(std::string_view name) {
  if (name.empty() || name.size() > max_release_name_bytes || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path new_release_dir(const std::filesystem::path& daemon_root, std::string_view name) {
  return daemon_root / "releases" / std::string(name);
}

std::filesystem::path release_python_path(const std::filesystem::path& release_dir) {
  return release_dir / "venv" / "Scripts" / "python.exe";
}

namespace {

// The pointer file's bytes, none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_pointer_bytes(const std::filesystem::path& daemon_root,
                                                                          std::string_view pointer) {
  // The pointer names the release the service runs as the system: only the service's own counts.
  auto text = platform::read_file_capped(daemon_root / std::string(pointer), max_pointer_bytes, platform::Links::refuse,
                                         platform::Owners::account_or_root(platform::service_account_uid()));
  if (!text) {
    if (text.error().code == platform::win_error::file_not_found) return std::optional<std::string>{};
    return std::unexpected(platform::failure_naming(text.error(), daemon_root / std::string(pointer)));
  }
  return std::optional<std::string>(std::move(*text));
}

// The name the pointer holds; `unnamed_is_none` takes content that names no release for none.
std::expected<std::optional<std::string>, std::string> read_pointer(const std::filesystem::path& daemon_root,
                                                                    std::string_view pointer, bool unnamed_is_none) {
  auto bytes = read_pointer_bytes(daemon_root, pointer);
  if (!bytes || !*bytes) return bytes;
  auto unnamed = [&](std::string text) -> std::expected<std::optional<std::string>, std::string> {
    if (unnamed_is_none) return std::optional<std::string>{};
    return std::unexpected(std::string(pointer) + text);
  };
  if (!foundation::is_valid_utf8(**bytes)) return unnamed(" is not UTF-8 text");
  std::string name = trim(**bytes);
  if (!is_valid_release_name(name)) return unnamed(" names no valid release");
  return std::optional<std::string>(std::move(name));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_release_pointer(const std::filesystem::path& daemon_root,
                                                                            std::string_view pointer) {
  return read_pointer(daemon_root, pointer, /*unnamed_is_none=*/false);
}

std::expected<std::optional<std::string>, std::string> read_pointer_to_replace(const std::filesystem::path& daemon_root,
                                                                               std::string_view pointer) {
  return read_pointer(daemon_root, pointer, /*unnamed_is_none=*/true);
}

std::expected<void, std::string> write_release_pointer(const std::filesystem::path& daemon_root,
                                                       std::string_view pointer, std::string_view name) {
  if (!is_valid_release_name(name)) return std::unexpected(std::string("invalid release name"));
  // Temporaries of writers killed before their rename go with the next write of the pointer: the
  // durable write's own ("current.tmp-<pid>+<ticks>-<n>", a bare "<pid>" from earlier versions) and
  // the staged copies earlier versions made (".current.next-<pid>").
  constexpr auto own = platform::OwnTemporaries::removed;
  constexpr auto this_account = platform::TemporaryOwners::this_account;
  platform::remove_abandoned_temporaries(daemon_root, std::string(pointer) + ".tmp-", "", own, this_account);
  platform::remove_abandoned_temporaries(daemon_root, "." + std::string(pointer) + ".next-", "", own, this_account);
  // The durable write is whole or absent: it stages beside the pointer and renames.
  auto written = platform::write_file_durable(daemon_root / std::string(pointer), std::string(name) + "\n");
  if (!written) return std::unexpected(written.error().text());
  return {};
}

std::expected<std::optional<std::string>, std::string> switch_current_release(const std::filesystem::path& daemon_root,
                                                                              std::string_view name) {
  // A pointer that cannot be read is not an absent one: the release it names would not become the
  // one to go back to.
  auto old = read_pointer_to_replace(daemon_root, "current");
  if (!old) return std::unexpected("read the current release: " + old.error());
  // A current release that is still on trial never answered (its install was killed before the
  // daemon came up): the previous one stays the release to go back to.
  auto on_trial = read_pointer_to_replace(daemon_root, trial_pointer);
  if (!on_trial) return std::unexpected("read the trial release: " + on_trial.error());
  if (*old && **old != name && *on_trial != *old) {
    if (auto written = write_release_pointer(daemon_root, "previous", **old); !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto written = write_release_pointer(daemon_root, std::string(trial_pointer), name); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = write_release_pointer(daemon_root, "current", name); !written) {
    return std::unexpected(written.error());
  }
  return std::move(*old);
}

std::expected<void, std::string> mark_release_answered(const std::filesystem::path& daemon_root) {
  const auto pointer = daemon_root / std::string(trial_pointer);
  auto there = platform::name_present(pointer);
  if (!there) return std::unexpected("look at " + pointer.string() + ": " + there.error().text());
  if (!*there) return {};
  if (auto removed = platform::remove_own_file(pointer); !removed)
    return std::unexpected("remove " + pointer.string() + ": " + removed.error().text());
  if (auto flushed = platform::sync_folder(daemon_root); !flushed)
    return std::unexpected("flush " + daemon_root.string() + ": " + flushed.error().text());
  return {};
}

std::expected<bool, std::string> roll_back_release(const std::filesystem::path& daemon_root) {
  auto previous = read_release_pointer(daemon_root, "previous");
  if (!previous) return std::unexpected(previous.error());
  if (!*previous) return false;
  // Only a release surely without its interpreter is no roll-back target; a look that failed is an
  // error, never a silent "nothing to go back to" that keeps the failing release on.
  const auto python = release_python_path(new_release_dir(daemon_root, **previous));
  const auto type = platform::path_type(python);
  if (!type) return std::unexpected("look at " + python.string() + ": " + type.error().text());
  if (*type != std::filesystem::file_type::regular) return false;
  if (auto written = write_release_pointer(daemon_root, "current", **previous); !written) {
    return std::unexpected(written.error());
  }
  // The release on trial is left behind: current names one that answered again.
  if (auto marked = mark_release_answered(daemon_root); !marked) return std::unexpected(marked.error());
  return true;
}

std::expected<std::vector<std::string>, std::string> prune_other_releases(const std::filesystem::path& daemon_root) {
  auto current = read_release_pointer(daemon_root, "current");
  if (!current || !*current) return std::vector<std::string>{};
  std::vector<std::string> keep{**current};
  // An unreadable previous pointer leaves the roll-back target unknown: keep every release.
  auto previous = read_release_pointer(daemon_root, "previous");
  if (!previous) return std::vector<std::string>{};
  if (*previous) keep.push_back(**previous);
  // Nor does an unreadable trial pointer: it names the release an installation just switched to.
  auto trial = read_release_pointer(daemon_root, trial_pointer);
  if (!trial) return std::vector<std::string>{};
  if (*trial) keep.push_back(**trial);

  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(daemon_root / "releases", ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return removed;
    return std::unexpected(os_text(ec));
  }
  std::vector<std::string> doomed;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    std::error_code entry_ec;
    // Only real folders are releases; a link or file is left where it is.
    if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
    doomed.push_back(std::move(name));
  }
  // Renamed aside first: a release half removed never stands under its name, where a pointer put
  // back could name it. What a removal cut short left aside goes the same way.
  for (auto& name : doomed)
    if (!common::remove_kept_path(daemon_root / "releases" / name)) removed.push_back(std::move(name));
  return removed;
}

}  // namespace quelby::service
