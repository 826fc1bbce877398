#include "platform/abandoned_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/tree_removal.hpp"

namespace quelby::platform {
namespace {

// Far beyond any process id; a longer run of digits is not one.
constexpr std::size_t max_pid_digits = 10;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// How much later than a temporary's last change its writer's process may seem to have begun and
// still count as its writer: the two times come from different clocks read at different moments.
constexpr double start_slack_seconds = 2.0;

double seconds_of(const struct timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

}  // namespace

bool temporary_writer_runs(pid_t writer, const struct timespec& changed) {
  if (!process_alive(writer)) return false;
  const auto start_ticks = process_start_ticks(writer);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  struct timespec since_boot {}, wall {};
  // What cannot be learnt keeps the temporary: it may be a live writer's.
  if (!start_ticks || ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0 ||
      ::clock_gettime(CLOCK_REALTIME, &wall) != 0)
    return true;
  // The process's age is reckoned from the computer's start, which no setting of the wall clock
  // moves; the temporary's from the wall clock, as its time was stamped. The age of the temporary
  // is taken from its last change, never earlier than its making, so a process found to be younger
  // began after the temporary was made and cannot be its writer.
  const double process_age =
      seconds_of(since_boot) - static_cast<double>(*start_ticks) / static_cast<double>(ticks_per_second);
  const double temporary_age = seconds_of(wall) - seconds_of(changed);
  return process_age + start_slack_seconds >= temporary_age;
}

std::optional<pid_t> temporary_writer(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto separator = middle.find_first_of(".-");
  const std::string_view pid = middle.substr(0, separator);
  if (!all_digits(pid) || pid.size() > max_pid_digits) return std::nullopt;
  if (separator != std::string_view::npos && !all_digits(middle.substr(separator + 1))) return std::nullopt;
  const unsigned long long value = std::stoull(std::string(pid));
  if (value == 0 || value > 0x7fffffffULL) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::size_t remove_abandoned_temporaries(const std::filesystem::path& folder, std::string_view prefix,
                                         std::string_view suffix, OwnTemporaries own) {
  std::size_t removed = 0;
  const pid_t self = current_process_id();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto writer = temporary_writer(it->path().filename().native(), prefix, suffix);
    if (!writer) continue;
    if (*writer == self) {
      if (own == OwnTemporaries::kept) continue;
    } else {
      struct stat st {};
      // Gone meanwhile: nothing to sweep.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (temporary_writer_runs(*writer, st.st_mtim)) continue;
    }
    // Through the one tree walk: a temporary holding a mount loses nothing mounted, and one that
    // cannot go whole now is not counted and is met again by the next sweep.
    if (remove_tree(it->path()) == 0) ++removed;
  }
  return removed;
}

}  // namespace quelby::platform
