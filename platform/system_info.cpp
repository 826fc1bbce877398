#include "platform/environment.hpp"
#include "platform/system_info.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/trusted_paths.hpp"

namespace quelby::platform {
namespace {

// Where the system keeps its host-name program, which prints the machine's name and nothing else.
constexpr std::string_view system_hostname_programs[] = {"/usr/bin/hostname", "/bin/hostname"};

// Whether `program` is the very file of the system's host-name program (its links included),
// compared by identity rather than by name.
bool is_system_hostname_program(const std::filesystem::path& program) {
  struct stat found {};
  if (::stat(program.c_str(), &found) != 0 || !S_ISREG(found.st_mode)) return false;
  for (std::string_view candidate : system_hostname_programs) {
    struct stat system {};
    const std::string path(candidate);
    if (::stat(path.c_str(), &system) == 0 && system.st_dev == found.st_dev && system.st_ino == found.st_ino)
      return true;
  }
  return false;
}

// Whether no other account can have put or changed the program at `program`, found through an
// absolute folder of the search path: another account's `hostname` would run as this one. Every
// folder and link on the way to it, as written and where the links lead, is judged.
bool only_trusted_accounts_can_change(const std::filesystem::path& program) {
  return program.is_absolute() && is_trusted_path(program, PathKind::file);
}

// The first `hostname` on the search path that only root and this account can have put there;
// relative folders and folders others may write are passed over.
std::optional<std::filesystem::path> find_trusted_hostname_program() {
  const std::string search = environment_value("PATH").value_or("/usr/bin:/bin");
  std::string_view rest = search;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      const std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / "hostname";
      // As the system's own search: a folder the process may not search is passed over, any other
      // failed look ends the search, since a program past it may not be the one named first.
      const auto type = path_type(candidate);
      if (!type && type.error().code != win_error::access_denied) return std::nullopt;
      if (type && *type == std::filesystem::file_type::regular && ::access(candidate.c_str(), X_OK) == 0 &&
          only_trusted_accounts_can_change(candidate))
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

constexpr std::size_t hostname_output_cap = 4096;
constexpr std::chrono::seconds hostname_limit{10};

std::optional<std::string> run_hostname_program(const std::filesystem::path& program) {
  ProcessOptions options;
  options.program = program;
  options.argv0 = "hostname";
  options.env_set = {{"LC_ALL", "C"}, {"LANG", "C"}};
  options.stdout_target = StdioTarget::pipe();
  options.stderr_target = StdioTarget::null_device();
  // In a kill-on-close job, ended once the answer is in: what the program starts ends with it.
  Job job(/*kill_on_close=*/true);
  options.job = &job;
  auto process = start_process(options);
  if (!process) return std::nullopt;
  // A host name is one short line; a program that says more or takes long is ended.
  const auto deadline = std::chrono::steady_clock::now() + hostname_limit;
  auto output = read_to_end_bounded(process->stdout_pipe(), hostname_output_cap, deadline, process->wait_handle());
  auto status = output && output->finished() ? process->wait_for(hostname_limit) : OsResult<std::optional<ExitStatus>>();
  (void)job.terminate();
  if (!status || !*status) {
    (void)process->wait_for(hostname_limit);
    return std::nullopt;
  }
  if (!(*status)->success()) return std::nullopt;
  return output->text;
}

// Longest language name worth keeping; real ones ("zh-Hant-TW", "ca-ES-valencia") are far shorter,
// and the cap keeps a garbage environment from flowing into later lookups.
constexpr std::size_t max_language_name_length = 35;

std::string env_value(const char* name) { return environment_value(name).value_or(""); }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The locale name with its codeset (".UTF-8") and modifier ("@euro") removed.
std::string_view strip_codeset_and_modifier(std::string_view locale) {
  return locale.substr(0, locale.find_first_of(".@"));
}

bool is_c_locale(std::string_view locale) {
  const std::string_view base = strip_codeset_and_modifier(locale);
  return base == "C" || base == "POSIX";
}

// The first of LC_ALL, LC_MESSAGES, LANG that is set and not empty: the locale that decides the
// language of messages.
std::string messages_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string value = env_value(name);
    if (!value.empty()) return value;
  }
  return {};
}

void add_unique(std::vector<std::string>& names, std::string name) {
  if (name.empty()) return;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
}

}  // namespace

std::string language_name_from_locale(const std::string& locale) {
  if (is_c_locale(locale)) return {};
  const std::string_view base = strip_codeset_and_modifier(locale);
  if (base.empty() || base.size() > max_language_name_length) return {};
  std::string name;
  name.reserve(base.size());
  for (char c : base) {
    if (c == '_' || c == '-') {
      name.push_back('-');
    } else if (is_ascii_alnum(c)) {
      name.push_back(c);
    } else {
      return {};
    }
  }
  // Every subtag must hold something: "pt_" or "_BR" is not a language.
  if (name.front() == '-' || name.back() == '-' || name.find("--") != std::string::npos) return {};
  return name;
}

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> names;
  const std::string locale = messages_locale();
  if (!locale.empty() && is_c_locale(locale)) return names;

  const std::string language_list = env_value("LANGUAGE");
  std::string_view rest = language_list;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    add_unique(names, language_name_from_locale(std::string(rest.substr(0, colon))));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  add_unique(names, language_name_from_locale(locale));
  return names;
}

OsResult<std::string> host_name_from_system() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::unexpected(last_os_error());
  return std::string(buffer);
}

std::optional<std::string> hostname_command_output() {
  auto program = find_trusted_hostname_program();
  if (!program) return std::nullopt;
  if (!is_system_hostname_program(*program)) return run_hostname_program(*program);
  // The system's program prints what gethostname gives, then a line end; it fails when that fails.
  auto name = host_name_from_system();
  if (!name) return std::nullopt;
  return *name + "\n";
}

OsResult<uint64_t> total_physical_memory() {
  errno = 0;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) {
    return std::unexpected(errno != 0 ? last_os_error()
                                      : os_error_from_code(win_error::not_supported));
  }
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

OsResult<uint64_t> free_disk_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(last_os_error());
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

}  // namespace quelby::platform
