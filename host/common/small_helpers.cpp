#include "host/common/small_helpers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <expected>
#include <set>
#include <string>
#include <limits>
#include <system_error>

#include "host/foundation/unicode.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/tree_removal.hpp"

namespace quelby::common {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view seed_prefix = ".seed-";
constexpr std::string_view seed_iso_suffix = ".iso";

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A positive process id that fits the system's pid type.
std::optional<pid_t> parse_pid(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  pid_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string_view> version_like_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::string_view rest = foundation::trim_unicode_white_space_start(text.substr(pos));
    pos = text.size() - rest.size();
    std::size_t length = 0;
    while (length < rest.size()) {
      foundation::Utf8Step step = foundation::decode_utf8_step(rest.substr(length));
      if (step.valid && foundation::is_unicode_white_space(step.scalar)) break;
      length += std::max<std::size_t>(step.length, 1);
    }
    std::string_view token = rest.substr(0, length);
    pos += length;
    if (token.empty()) continue;
    while (token.starts_with('v')) token.remove_prefix(1);
    tokens.push_back(token);
  }
  return tokens;
}

std::string ascii_lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool has_slash(std::string_view text) { return text.find('/') != std::string_view::npos; }

bool same_runtime_identity(const CellRuntimeIdentity& a, const CellRuntimeIdentity& b) {
  return a.release == b.release && a.version == b.version && a.digest == b.digest;
}

std::optional<std::string> remove_temporary_path(const fs::path& path) {
  // The one walk that deletes a tree, shared with the programs beside the host: it never enters a
  // mount and answers what it could not remove.
  const int err = platform::remove_tree(path);
  if (err == 0) return std::nullopt;
  return "remove " + foundation::utf8_lossy(path.native()) + ": " + platform::os_error_from_errno(err).text();
}

fs::path removal_name(const fs::path& path) {
  fs::path aside = path;
  aside += ".removing";
  return aside;
}

std::optional<std::string> finish_removal(const fs::path& path) { return remove_temporary_path(removal_name(path)); }

namespace {

// Renames `path` aside under its removal name, or a spare one when a leftover that cannot be
// deleted now holds it: the name it took; none when it was already gone; the failure when it could
// not be renamed (it then stays whole under its name).
std::expected<std::optional<fs::path>, std::string> rename_aside(const fs::path& path) {
  // Nothing kept is a device, a FIFO or a socket: one named here is left as it is.
  if (auto refused = platform::refuse_special_file_at(path); !refused)
    return std::unexpected("remove " + foundation::utf8_lossy(path.native()) + ": " + refused.error().text());
  fs::path aside = removal_name(path);
  // An earlier removal's leftover holds the removal name: it goes first, or the rename could not.
  // One that cannot be deleted now (a file held open or read-only) keeps its name for a later run,
  // and this removal takes another, still ending in the removal suffix the sweeps look for.
  if (auto left = remove_temporary_path(aside)) {
    constexpr int spare_names = 8;
    int spare = 1;
    for (; spare <= spare_names; ++spare) {
      aside = path;
      aside += "." + std::to_string(spare) + ".removing";
      if (!remove_temporary_path(aside)) break;
    }
    if (spare > spare_names) return std::unexpected(*left);
  }
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return std::nullopt;
    const int err = errno;
    return std::unexpected("remove " + foundation::utf8_lossy(path.native()) + ": " +
                           platform::os_error_from_errno(err).text());
  }
  return aside;
}

bool flush_folder(const fs::path& folder) {
  bool flushed = false;
  if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    flushed = ::fsync(fd) == 0;
    ::close(fd);
  }
  return flushed;
}

fs::path parent_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

std::optional<std::string> remove_kept_path(const fs::path& path) { return remove_kept_paths({path})[0]; }

std::vector<std::optional<std::string>> remove_kept_paths(const std::vector<fs::path>& paths) {
  std::vector<std::optional<std::string>> failures(paths.size());
  std::vector<fs::path> aside;
  std::set<fs::path> folders;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // What is already under a removal name is aside: it is deleted where it is.
    if (paths[i].filename().native().ends_with(".removing")) {
      failures[i] = remove_temporary_path(paths[i]);
      continue;
    }
    auto renamed = rename_aside(paths[i]);
    if (!renamed) {
      failures[i] = renamed.error();
    } else if (*renamed) {
      aside.push_back(**renamed);
      folders.insert(parent_of(paths[i]));
    }
  }
  // The renames are the removals' steps that count; each is only as durable as its folder's entry.
  // Until the folders are known flushed (once each, however many went aside) nothing inside is
  // deleted: a power loss may yet bring an entry back under its own name, and then it must come back
  // whole. The next run deletes what stays aside.
  std::set<fs::path> flushed;
  for (const auto& folder : folders) {
    if (flush_folder(folder)) flushed.insert(folder);
  }
  // What cannot be deleted now stays under the removal name for the next run.
  for (const auto& path : aside) {
    if (flushed.contains(parent_of(path))) (void)remove_temporary_path(path);
  }
  return failures;
}

void finish_removals_in(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> left;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().native().ends_with(".removing")) left.push_back(it->path());
  }
  for (const auto& path : left) (void)remove_temporary_path(path);
}

TemporaryPathGuard::~TemporaryPathGuard() {
  if (path_) (void)remove_temporary_path(*path_);
}

TemporaryPathGuard& TemporaryPathGuard::operator=(TemporaryPathGuard&& other) noexcept {
  if (this != &other) {
    if (path_) (void)remove_temporary_path(*path_);
    path_ = std::exchange(other.path_, std::nullopt);
  }
  return *this;
}

void drop_temp_path_guard(TemporaryPathGuard guard) { (void)guard; }

std::string service_exit_code_text(ServiceExitCode exit_code) {
  std::string text = exit_code.kind == ServiceExitCode::Kind::win32 ? "Win32(" : "ServiceSpecific(";
  text.append(std::to_string(exit_code.code)).append(")");
  return text;
}

std::string with_line_feed(std::string bytes) {
  bytes.push_back('\n');
  return bytes;
}

std::optional<pid_t> seed_entry_owner_pid(std::string_view name) {
  if (!name.starts_with(seed_prefix)) return std::nullopt;
  std::string_view rest = name.substr(seed_prefix.size());
  if (rest.ends_with(seed_iso_suffix)) rest.remove_suffix(seed_iso_suffix.size());
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (!all_digits(rest.substr(dash + 1))) return std::nullopt;
  return parse_pid(rest.substr(0, dash));
}

std::optional<std::pair<fs::path, pid_t>> cleanup_candidate(const fs::path& entry) {
  const std::string name = entry.filename().native();
  if (!foundation::is_valid_utf8(name)) return std::nullopt;
  auto pid = seed_entry_owner_pid(name);
  if (!pid) return std::nullopt;
  return std::pair{entry, *pid};
}

bool is_removable_folder(const fs::path& folder) {
  if (!folder.is_absolute()) return false;
  return foundation::utf8_lossy(folder.native()).find('|') == std::string::npos;
}

std::optional<NamedVmSizes> find_vm_by_name(const std::map<std::string, VmSizes>& table, std::string_view name) {
  auto found = table.find(std::string(name));
  if (found == table.end()) return std::nullopt;
  return NamedVmSizes{found->first, found->second};
}

}  // namespace quelby::common
