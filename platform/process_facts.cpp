#include "platform/process_facts.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace quelby::platform {
namespace {

std::optional<std::uint64_t> boot_time_seconds() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      std::uint64_t seconds = 0;
      if (stat >> seconds) return seconds;
      return std::nullopt;
    }
    stat.ignore(1 << 16, '\n');
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The target of one of a process's links in /proc ("exe", "cwd").
std::optional<std::string> process_link(pid_t pid, const char* name, std::size_t max_bytes) {
  if (pid <= 0) return std::nullopt;
  std::vector<char> buffer(max_bytes + 1);
  const std::string link = "/proc/" + std::to_string(pid) + "/" + name;
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) > max_bytes) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

std::optional<std::string> process_image_path(pid_t pid, std::size_t max_bytes) {
  return process_link(pid, "exe", max_bytes);
}

std::optional<std::string> process_working_folder(pid_t pid, std::size_t max_bytes) {
  return process_link(pid, "cwd", max_bytes);
}

namespace {

// The id (field 1) and the start in clock ticks (field 22) of a /proc/<…>/stat file.
std::optional<ProcessAsProcShowsIt> read_stat_of(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  ProcessAsProcShowsIt shown;
  const auto open = line.find(" (");
  if (open == std::string::npos || open == 0 || line.find_first_not_of("0123456789") != open) return std::nullopt;
  try {
    shown.pid = static_cast<pid_t>(std::stol(line.substr(0, open)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The command name may hold blanks and parentheses; the fields follow its last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index != 22) continue;
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    try {
      shown.start_ticks = std::stoull(field);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return shown;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto shown = read_stat_of("/proc/" + std::to_string(pid) + "/stat");
  if (!shown) return std::nullopt;
  return shown->start_ticks;
}

std::optional<ProcessAsProcShowsIt> this_process_as_proc_shows_it() { return read_stat_of("/proc/self/stat"); }

std::optional<std::uint64_t> process_creation_filetime(pid_t pid) {
  auto start_ticks = process_start_ticks(pid);
  auto boot = boot_time_seconds();
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (!start_ticks || !boot || ticks_per_second <= 0) return std::nullopt;
  const auto tps = static_cast<std::uint64_t>(ticks_per_second);
  return filetime_unix_epoch + *boot * 10'000'000ull + *start_ticks / tps * 10'000'000ull +
         (*start_ticks % tps) * 10'000'000ull / tps;
}

std::vector<pid_t> process_snapshot() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<uid_t> process_account_uid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      long uid = -1;
      if (fields >> uid && uid >= 0) return static_cast<uid_t>(uid);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace quelby::platform
