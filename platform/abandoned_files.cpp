#include "platform/abandoned_files.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/process.hpp"
#include "platform/tree_removal.hpp"

namespace quelby::platform {
namespace {

// Far beyond any process id; a longer run of digits is not one.
constexpr std::size_t max_pid_digits = 10;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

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
                                         std::string_view suffix) {
  std::size_t removed = 0;
  const pid_t self = current_process_id();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto writer = temporary_writer(it->path().filename().native(), prefix, suffix);
    if (!writer || (*writer != self && process_alive(*writer))) continue;
    // Through the one tree walk: a temporary holding a mount loses nothing mounted, and one that
    // cannot go whole now is not counted and is met again by the next sweep.
    if (remove_tree(it->path()) == 0) ++removed;
  }
  return removed;
}

}  // namespace quelby::platform
