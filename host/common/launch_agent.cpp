#include "host/common/launch_agent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "host/common/command_runner.hpp"
#include "host/common/host_provenance.hpp"
#include "host/common/own_paths.hpp"
#include "quelby/build_settings.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace quelby::common {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t release_name_max_chars = 48;
constexpr std::size_t plist_read_cap = 1 << 20;
constexpr std::size_t source_file_read_cap = 4 << 20;
constexpr std::string_view logs_to_host_marker = "str(host / \"logs\")";
// A full disk, as the text of an operating-system error shows it (the POSIX number and the
// Windows one).
constexpr std::string_view disk_full_texts[] = {"(os error 28)", "(os error 112)"};

std::string shown_path(const fs::path& path) { return foundation::utf8_lossy(path.native()); }

std::string os_text(int err) { return platform::os_error_from_errno(err).text(); }

bool is_safe_release_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The first candidate that is a program this account may run as its own: it and every folder above
// it belong to the account or root and nobody else may write to them. A program in a prefix that
// another account owns (or may write to) counts as not found.
std::optional<fs::path> first_trusted_program(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    if (is_trusted_path(candidate, PathKind::file)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_tool(std::string_view name) {
  fs::path home = unicode_home_dir().value_or(fs::path("/"));
  return first_trusted_program({home / ".local" / "bin" / name, fs::path("/opt/homebrew/bin") / name,
                         fs::path("/usr/local/bin") / name});
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

struct Substitution {
  std::string_view placeholder;
  std::string value;
};

// Every placeholder replaced in one pass from left to right: what was put in is never looked at
// again, so a value that itself holds a placeholder's spelling stays as it is. At one place the
// first placeholder of the list that matches wins.
std::string substitute_once(std::string_view text, const std::vector<Substitution>& substitutions) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const Substitution* found = nullptr;
    for (const auto& substitution : substitutions) {
      if (text.substr(at).starts_with(substitution.placeholder)) {
        found = &substitution;
        break;
      }
    }
    if (found == nullptr) {
      out.push_back(text[at++]);
      continue;
    }
    out += found->value;
    at += found->placeholder.size();
  }
  return out;
}

// Where the rendering inserts values of its own, it first puts these marks, which no property
// list holds (a control character is not allowed in XML text), and fills them in the final pass.
constexpr std::string_view log_dir_mark = "\x01log-dir\x01";
constexpr std::string_view launcher_mark = "\x01launcher\x01";

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// XML character data with its entity and character references resolved; none when a reference
// is not one XML defines (or names no allowed character), or a "<" stands in it.
std::optional<std::string> xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '<') return std::nullopt;
    if (c != '&') {
      out.push_back(c);
      ++at;
      continue;
    }
    const std::size_t end = text.find(';', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(at + 1, end - at - 1);
    at = end + 1;
    if (name == "amp") out.push_back('&');
    else if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "quot") out.push_back('"');
    else if (name == "apos") out.push_back('\'');
    else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      std::uint32_t code = 0;
      for (char d : digits) {
        std::uint32_t value = 0;
        if (d >= '0' && d <= '9') value = static_cast<std::uint32_t>(d - '0');
        else if (hex && d >= 'a' && d <= 'f') value = static_cast<std::uint32_t>(d - 'a' + 10);
        else if (hex && d >= 'A' && d <= 'F') value = static_cast<std::uint32_t>(d - 'A' + 10);
        else return std::nullopt;
        code = code * (hex ? 16 : 10) + value;
      }
      const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
      if (!allowed) return std::nullopt;
      append_utf8(out, code);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool replace_first(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

bool is_regular_following_links(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder_following_links(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The log folders the host makes are its own alone, whatever the umask.
std::expected<void, std::string> create_folder_with_parents(const fs::path& folder) {
  if (std::error_code ec = create_folders_with_mode(folder, 0700)) return std::unexpected(os_text(ec.value()));
  return {};
}

// Creates the folder owner-only, or makes an existing one so; a link at the path is refused
// rather than followed, so that the owner-only mode never lands on somebody else's folder.
std::expected<void, std::string> make_private_folder(const fs::path& folder) {
  auto created = platform::create_private_folder(folder);
  if (!created) return std::unexpected(created.error().text());
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(os_text(errno));
  return {};
}

}  // namespace

bool is_development_build() {
#ifdef QUELBY_DEVELOPMENT_BUILD
  return true;
#else
  return false;
#endif
}

std::vector<std::string> daemon_log_names() {
  return {std::string(daemon_launchd_log), std::string(daemon_launchd_error_log), std::string(daemon_log)};
}

std::optional<fs::path> unicode_home_dir() {
  auto home = platform::user_home_dir();
  if (!home || !foundation::is_valid_utf8(home->native())) return std::nullopt;
  return home;
}

std::optional<fs::path> user_data_dir() {
  auto home = unicode_home_dir();
  if (!home) return std::nullopt;
  return *home / ".k2k";
}

fs::path user_logs_dir(const fs::path& home) { return home / "Library" / "Logs"; }

fs::path daemon_plist_path_in(const fs::path& home) {
  return home / "Library" / "LaunchAgents" / (std::string(host_daemon_launchd_label) + ".plist");
}

std::expected<fs::path, std::string> daemon_launchd_plist_path() {
  auto home = unicode_home_dir();
  if (!home) return std::unexpected("no $HOME");
  return daemon_plist_path_in(*home);
}

std::optional<fs::path> lume_daemon_plist_path() {
  auto home = unicode_home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents" / (std::string(lume_launchd_label) + ".plist");
}

bool data_home_exists() {
  auto data = user_data_dir();
  if (!data) return false;
  // Only "no such name" says there is none: a data home that cannot be looked at may hold data.
  struct stat st{};
  if (::lstat(data->c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

std::optional<fs::path> find_lume_binary() { return find_tool("lume"); }
std::optional<fs::path> find_uv_binary() { return find_tool("uv"); }

std::optional<fs::path> find_agent_source_root(const std::optional<fs::path>& resource_dir,
                                               const std::optional<fs::path>& executable, bool search_parents) {
  if (auto packaged = packaged_daemon_source_dir(resource_dir)) return packaged;
  // Walking up from the executable finds a developer's checkout; a delivered program must never
  // take its daemon sources from wherever it happens to be placed.
  if (!search_parents || !executable) return std::nullopt;
  for (fs::path folder = executable->parent_path();; folder = folder.parent_path()) {
    fs::path candidate = folder / agent_repository_folder;
    if (is_regular_following_links(candidate / "pyproject.toml")) return candidate;
    if (folder == folder.parent_path() || folder.empty()) break;
  }
  return std::nullopt;
}

std::string release_folder_name(std::string_view revision, std::uint64_t unix_millis) {
  std::string name;
  for (char c : revision) {
    if (name.size() == release_name_max_chars) break;
    if (is_safe_release_char(c)) name.push_back(c);
  }
  if (name.empty()) name = "unknown";
  return name + "-" + std::to_string(unix_millis);
}

std::expected<void, std::string> remove_file_if_present(const fs::path& path) {
  // A launch agent's list lies under the home the environment names: only a file or link goes.
  if (auto removed = platform::remove_own_file(path); !removed) return std::unexpected(removed.error().text());
  return {};
}

std::expected<void, std::string> check_dir_writable(const fs::path& folder, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    int fd = ::open((folder / name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(os_text(errno));
    }
    ::close(fd);
  }
  fs::path probe = folder / write_probe_name;
  struct stat st{};
  if (::lstat(probe.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (auto removed = remove_file_if_present(probe); !removed) return removed;
  }
  int fd = platform::open_with_mode(probe, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(os_text(errno));
  ::close(fd);
  if (auto removed = remove_file_if_present(probe); !removed) {
    return std::unexpected("removing " + std::string(write_probe_name) + ": " + removed.error());
  }
  return {};
}

bool daemon_source_logs_to_host(const fs::path& daemon_source) {
  auto text = platform::read_file_capped(daemon_source / agent_package_folder / "host_native_agent.py",
                                         source_file_read_cap);
  return text && text->find(logs_to_host_marker) != std::string::npos;
}

std::expected<fs::path, LogFolderFailure> prepare_daemon_log_dir(const fs::path& home, const fs::path& daemon_source) {
  const std::vector<std::string> names = daemon_log_names();
  fs::path library_logs = user_logs_dir(home);
  auto first = create_folder_with_parents(library_logs);
  if (first) first = check_dir_writable(library_logs, names);
  if (first) return library_logs;

  std::string details;
  if (!daemon_source_logs_to_host(daemon_source)) {
    details = shown_path(library_logs) + ": " + first.error() + "; this Host service release cannot keep its logs anywhere else";
  } else {
    fs::path host_logs = home / ".k2k" / "logs";
    auto second = create_folder_with_parents(host_logs.parent_path());
    if (second) second = make_private_folder(host_logs);
    if (second) second = check_dir_writable(host_logs, names);
    if (second) return host_logs;
    details = shown_path(library_logs) + ": " + first.error() + "; " + shown_path(host_logs) + ": " + second.error();
  }

  bool disk_full = std::any_of(std::begin(disk_full_texts), std::end(disk_full_texts),
                               [&](std::string_view text) { return details.find(text) != std::string::npos; });
  std::string code(disk_full ? "disk_full" : service_code::log_path_unwritable);
  std::string message = disk_full ? "prepare the host service logs: " + details
                                  : "the host service could not be started " +
                                        daemon_start_marker(service_code::log_path_unwritable) +
                                        " (its startup logs have nowhere to go: " + details + ")";
  return std::unexpected(LogFolderFailure{new_setup_report(code, daemon_source, {}), std::move(message)});
}

fs::path daemon_log_paths(const fs::path& home) {
  // Without a home folder every candidate would be relative to wherever the process runs.
  if (home.empty()) return user_logs_dir(home);
  if (auto plist = platform::read_file_capped(daemon_plist_path_in(home), plist_read_cap)) {
    constexpr std::string_view key = "<key>StandardErrorPath</key>";
    std::size_t at = plist->find(key);
    if (at != std::string::npos) {
      std::string_view rest = std::string_view(*plist).substr(at + key.size());
      rest = foundation::trim_unicode_white_space_start(rest);
      if (rest.starts_with("<string>")) {
        rest.remove_prefix(8);
        std::size_t end = rest.find("</string>");
        // The value was written escaped for XML ("Tom &amp; Jerry"); the path is what it means.
        std::optional<std::string> text =
            end == std::string_view::npos ? std::nullopt : xml_unescape(rest.substr(0, end));
        if (text) {
          fs::path error_path(*text);
          if (error_path.is_absolute() && error_path.has_parent_path() && error_path.parent_path() != error_path) {
            return error_path.parent_path();
          }
        }
      }
    }
  }
  fs::path library_logs = user_logs_dir(home);
  fs::path host_logs = home / ".k2k" / "logs";
  struct stat st{};
  if (is_folder_following_links(host_logs) && ::stat(library_logs.c_str(), &st) == 0 &&
      !check_dir_writable(library_logs, daemon_log_names())) {
    return host_logs;
  }
  return library_logs;
}

std::string render_daemon_launchd_plist(std::string_view template_text, const fs::path& python,
                                        const fs::path& repository_root, const fs::path& home, const fs::path& log_dir,
                                        const std::optional<fs::path>& launcher) {
  // The template's shape is changed first, with marks where values go; every value is then put in
  // by one pass that never reads what it inserted.
  std::string plist(template_text);
  if (log_dir != user_logs_dir(home)) {
    replace_all(plist, "__HOME__/Library/Logs/", std::string(log_dir_mark) + "/");
    std::string entry = "    <key>K2K_HOST_LOG_PATH</key>\n    <string>" + std::string(log_dir_mark) + "/" +
                        std::string(daemon_log) + "</string>\n";
    constexpr std::string_view env_key = "<key>EnvironmentVariables</key>";
    std::size_t key_at = plist.find(env_key);
    std::size_t dict_at = key_at == std::string::npos ? std::string::npos : plist.find("<dict>", key_at + env_key.size());
    if (dict_at != std::string::npos) {
      std::size_t after = dict_at + 6;
      std::size_t rest = after;
      while (rest < plist.size() && plist[rest] == '\n') ++rest;
      plist = plist.substr(0, after) + "\n" + entry + plist.substr(rest);
    } else {
      replace_first(plist, "  <key>ProgramArguments</key>",
                    "  <key>EnvironmentVariables</key>\n  <dict>\n" + entry + "  </dict>\n\n  <key>ProgramArguments</key>");
    }
  }
  if (launcher) {
    replace_first(plist, "<string>__PYTHON__</string>",
                  "<string>" + std::string(launcher_mark) + "</string>\n    <string>__PYTHON__</string>");
    replace_first(plist, "  <key>ProgramArguments</key>",
                  "  <key>AssociatedBundleIdentifiers</key>\n  <array>\n    <string>" +
                      xml_escape(build::app_identifier) + "</string>\n  </array>\n\n  <key>ProgramArguments</key>");
  }
  return substitute_once(plist, {{log_dir_mark, xml_escape(shown_path(log_dir))},
                                 {launcher_mark, launcher ? xml_escape(shown_path(*launcher)) : std::string()},
                                 {"__PYTHON__", xml_escape(shown_path(python))},
                                 {"__REPO_ROOT__", xml_escape(shown_path(repository_root))},
                                 {"__HOME__", xml_escape(shown_path(home))}});
}

bool check_install_dirs(const std::optional<fs::path>& first, const fs::path& second, const fs::path& third) {
  if (first && !is_regular_following_links(*first)) return true;
  if (!is_regular_following_links(second)) return true;
  return !is_folder_following_links(third);
}

std::expected<std::string, platform::OsError> read_file_tail_os(const fs::path& path, std::uint64_t floor,
                                                                std::uint64_t limit, std::optional<uid_t> owner) {
  platform::FileHandle file;
  if (owner) {
    auto opened = platform::open_no_follow(path, platform::FileAccess::read);
    if (!opened) return std::unexpected(opened.error());
    file = std::move(*opened);
  } else {
    file = platform::FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  }
  if (!file.valid()) return std::unexpected(platform::os_error_from_errno(errno));
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(platform::os_error_from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(platform::os_error_from_code(platform::win_error::access_denied));
  // The owner's file alone, written by no group or account its owner-checked readers do not trust
  // (what they may append reaches a report as the owner's), and known by one name: a second name (a
  // hard link made in the folder) is someone else's file too.
  if (owner) {
    if (auto checked = platform::check_file_owner(file.get(), platform::Owners::account_or_root(*owner)); !checked)
      return std::unexpected(checked.error());
    if (st.st_uid != *owner || st.st_nlink != 1)
      return std::unexpected(platform::os_error_from_code(platform::win_error::access_denied));
  }
  // A file cut short while it is read (a copy-truncate rotation between the size and the read)
  // would give a tail that starts inside its new content, taken for a whole file without the
  // context its first line needs: the read is taken again from the new size, and a file that
  // keeps shrinking is reported busy rather than read.
  constexpr int max_reads = 3;
  for (int attempt = 0; attempt < max_reads; ++attempt) {
    auto length = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t start = length > limit ? length - limit : 0;
    if (start < floor && length >= floor) start = floor;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(length - start));
    std::size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::pread(file.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(platform::os_error_from_errno(errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (::fstat(file.get(), &st) != 0) return std::unexpected(platform::os_error_from_errno(errno));
    if (got == bytes.size() && static_cast<std::uint64_t>(st.st_size) >= length) return bytes;
  }
  return std::unexpected(platform::os_error_from_code(32));  // a sharing violation: the file is busy
}

std::expected<std::string, std::string> read_file_tail(const fs::path& path, std::uint64_t floor, std::uint64_t limit) {
  auto bytes = read_file_tail_os(path, floor, limit);
  if (!bytes) return std::unexpected(platform::failure_naming(bytes.error(), path));
  return std::move(*bytes);
}

std::string read_file_tail_text(const fs::path& path, std::uint64_t floor, std::uint64_t limit) {
  auto bytes = read_file_tail(path, floor, limit);
  return bytes ? foundation::utf8_lossy(*bytes) : std::string();
}

std::vector<std::string_view> matching_error_lines(std::string_view text, std::string_view label) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.find(label) != std::string_view::npos &&
        (line.find("<Error>") != std::string_view::npos || line.find("exited due to") != std::string_view::npos)) {
      lines.push_back(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> launchd_error_lines(std::string_view text, std::string_view label, std::size_t count) {
  auto lines = matching_error_lines(text, label);
  std::size_t skip = lines.size() > count ? lines.size() - count : 0;
  return {lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end()};
}

LaunchctlPrint launchctl_print(std::string_view target, std::chrono::milliseconds limit, std::string_view launchctl) {
  using Answer = LaunchctlPrint::Answer;
  limit = std::min(limit, launchctl_print_limit);
  auto run = run_captured(launchctl, {"print", std::string(target)}, limit);
  if (!run || !run->has_value()) return {Answer::no_answer, std::nullopt, std::string(launchctl_no_answer)};
  const CapturedRun& done = **run;
  if (!done.status.success()) {
    // Only a failure code of launchctl's own says the job is not there; a print ended by a signal says nothing.
    const Answer answer = done.status.code ? Answer::not_there : Answer::no_answer;
    return {answer, std::nullopt,
            std::string(foundation::trim_unicode_white_space(foundation::utf8_lossy(done.standard_error)))};
  }
  return {Answer::printed, parse_launchctl_print(done.standard_output), foundation::utf8_lossy(done.standard_output)};
}

std::optional<std::uint8_t> background_item_status(const fs::path& plist) {
  (void)plist;
  return std::nullopt;
}

LaunchdProbe probe_launchd_job(std::string_view target, const fs::path& plist, std::chrono::milliseconds outer_limit) {
  return {launchctl_print(target, outer_limit), background_item_status(plist)};
}

}  // namespace quelby::common
